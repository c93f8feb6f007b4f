// Signal frames built for a made-up register frame on a kernel buffer
// standing in for the user stack: their layout, the registers the handler
// starts with, the restart decisions, and sigreturn's restore.
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <uapi/asm/sigcontext.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>

#include "signal_frame.h"

namespace {

alignas(8) unsigned char ustack[8192];
alignas(8) unsigned char altstack[4096];

constexpr unsigned long kHandler = 0x00400800, kEpc = 0x00400104, kTramp = 0x7ffff000;

void fake_regs(pt_regs *r)
{
    memset(r, 0, sizeof(*r));
    for (int i = 1; i < 32; i++)
        r->regs[i] = 0x1000 + i;
    r->regs[29] = (unsigned long)(ustack + sizeof(ustack));
    r->hi = 0xabc;
    r->lo = 0xdef;
    r->cp0_epc = kEpc;
}

u32 lo32(u64 v) { return (u32)v; }

struct child {
    void (*fn)(ktest *);
    ktest *t;
    completion done;
};
int child_main(void *d)
{
    child *c = static_cast<child *>(d);
    c->fn(c->t);
    complete(&c->done);
    return 0;
}
void in_child(ktest *t, void (*fn)(ktest *))
{
    child c{fn, t, {}};
    init_completion(&c.done);
    KT_EXPECT_TRUE(t, kernel_thread(child_main, &c, 0) > 0);
    wait_for_completion(&c.done);
}

void plain_frame(ktest *t)
{
    pt_regs r;
    fake_regs(&r);
    ksignal ks;
    memset(&ks, 0, sizeof(ks));
    ks.sig = SIGUSR1;
    ks.ka.sa.sa_handler = (__sighandler_t)kHandler;
    sigset_t old = {{0x5, 0, 0, 0x80000000u}};
    current->flags &= ~PF_USED_MATH;
    memset(ustack, 0xee, sizeof(ustack));
    KT_EXPECT_EQ(t, setup_frame((void *)kTramp, &ks, &r, &old), 0);

    unsigned long sp = (unsigned long)(ustack + sizeof(ustack));
    unsigned long frame = (sp - 32 - SF_SIZE) & ~7ul;
    KT_EXPECT_EQ(t, r.regs[29], frame);
    KT_EXPECT_EQ(t, r.regs[4], SIGUSR1);
    KT_EXPECT_EQ(t, r.regs[5], 0);
    KT_EXPECT_EQ(t, r.regs[6], frame + SF_SC);
    KT_EXPECT_EQ(t, r.regs[31], kTramp);
    KT_EXPECT_EQ(t, r.regs[25], kHandler);
    KT_EXPECT_EQ(t, r.cp0_epc, kHandler);

    sigframe *f = reinterpret_cast<sigframe *>(frame);
    KT_EXPECT_EQ(t, f->sf_sc.pc, kEpc);
    KT_EXPECT_EQ(t, f->sf_sc.gregs[0], 0);
    KT_EXPECT_EQ(t, f->sf_sc.gregs[5], 0x1005);
    KT_EXPECT_EQ(t, f->sf_sc.gregs[29], sp);
    KT_EXPECT_EQ(t, f->sf_sc.mdhi, 0xabc);
    KT_EXPECT_EQ(t, f->sf_sc.mdlo, 0xdef);
    KT_EXPECT_EQ(t, f->sf_sc.used_math, 0);
    KT_EXPECT_EQ(t, f->sf_sc.regmask, 0xeeeeeeeeu);  // not written
    KT_EXPECT_MEMEQ(t, &f->sf_mask, &old, sizeof(old));

    // The handler changes v0 and r0 in its context: v0 comes back, the
    // frame's r0 (the restart marker) is left alone.
    f->sf_sc.gregs[2] = 0x777;
    f->sf_sc.gregs[0] = 0x999;
    r.regs[0] = 0x4242;
    do_sigreturn(&r);
    KT_EXPECT_EQ(t, r.regs[2], 0x777);
    KT_EXPECT_EQ(t, r.regs[0], 0x4242);
    KT_EXPECT_EQ(t, r.regs[29], sp);
    KT_EXPECT_EQ(t, r.regs[31], 0x101f);
    KT_EXPECT_EQ(t, r.cp0_epc, kEpc);
    KT_EXPECT_EQ(t, r.hi, 0xabc);
    KT_EXPECT_EQ(t, current->blocked.sig[0], 0x5u);
    KT_EXPECT_EQ(t, current->blocked.sig[3], 0x80000000u);
    KT_EXPECT_TRUE(t, current->restart_block.fn == do_no_restart_syscall);
}

KTEST(sigframe, plain_frame_and_sigreturn) { in_child(t, plain_frame); }

void rt_frame(ktest *t)
{
    pt_regs r;
    fake_regs(&r);
    ksignal ks;
    memset(&ks, 0, sizeof(ks));
    ks.sig = SIGRTMIN;
    ks.ka.sa.sa_handler = (__sighandler_t)kHandler;
    ks.ka.sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ks.info.si_signo = SIGRTMIN;
    ks.info.si_code = SI_QUEUE;
    ks.info.si_pid = 9;
    ks.info.si_int = 1234;
    sigset_t old = {{0x1, 0x2, 0x3, 0x4}};
    current->sas_ss_sp = (unsigned long)altstack;
    current->sas_ss_size = sizeof(altstack);
    KT_EXPECT_EQ(t, setup_rt_frame((void *)(kTramp + 8), &ks, &r, &old), 0);

    // Not on the alternate stack yet: the frame goes at its top.
    unsigned long frame = ((unsigned long)altstack + sizeof(altstack) - RTSF_SIZE) & ~7ul;
    KT_EXPECT_EQ(t, r.regs[29], frame);
    KT_EXPECT_EQ(t, r.regs[5], frame + RTSF_INFO);
    KT_EXPECT_EQ(t, r.regs[6], frame + RTSF_UC);
    KT_EXPECT_EQ(t, r.regs[31], kTramp + 8);
    rt_sigframe *f = reinterpret_cast<rt_sigframe *>(frame);
    KT_EXPECT_EQ(t, f->rs_info.si_int, 1234);
    KT_EXPECT_EQ(t, f->rs_info.si_code, SI_QUEUE);
    KT_EXPECT_EQ(t, f->rs_uc.uc_flags, 0);
    KT_EXPECT_TRUE(t, f->rs_uc.uc_link == nullptr);
    KT_EXPECT_EQ(t, (unsigned long)f->rs_uc.uc_stack.ss_sp, (unsigned long)altstack);
    KT_EXPECT_EQ(t, f->rs_uc.uc_stack.ss_size, sizeof(altstack));
    KT_EXPECT_EQ(t, f->rs_uc.uc_stack.ss_flags, 0);
    KT_EXPECT_EQ(t, f->rs_uc.uc_mcontext.pc, kEpc);
    KT_EXPECT_MEMEQ(t, &f->rs_uc.uc_sigmask, &old, sizeof(old));

    // Already on the alternate stack: below the current sp instead.
    pt_regs r2;
    fake_regs(&r2);
    r2.regs[29] = (unsigned long)altstack + 2048;
    KT_EXPECT_EQ(t, setup_rt_frame((void *)(kTramp + 8), &ks, &r2, &old), 0);
    KT_EXPECT_EQ(t, r2.regs[29], ((unsigned long)altstack + 2048 - 32 - RTSF_SIZE) & ~7ul);

    // rt_sigreturn restores the registers and the mask from the first.
    f->rs_uc.uc_mcontext.gregs[4] = 0x55;
    do_rt_sigreturn(&r);
    KT_EXPECT_EQ(t, r.regs[4], 0x55);
    KT_EXPECT_EQ(t, r.regs[29], (unsigned long)(ustack + sizeof(ustack)));
    KT_EXPECT_EQ(t, current->blocked.sig[2], 0x3u);
    current->sas_ss_sp = 0;
    current->sas_ss_size = 0;
}

KTEST(sigframe, rt_frame_alternate_stack_and_rt_sigreturn) { in_child(t, rt_frame); }

void fp_and_faults(ktest *t)
{
    pt_regs r;
    fake_regs(&r);
    ksignal ks;
    memset(&ks, 0, sizeof(ks));
    ks.sig = SIGUSR2;
    ks.ka.sa.sa_handler = (__sighandler_t)kHandler;
    sigset_t old = {};
    current->flags |= PF_USED_MATH;
    for (int i = 0; i < 32; i++)
        current->thread.fpu.fpr[i] = 0x100000000ull * i + i;
    current->thread.fpu.fcr31 = 0;
    KT_EXPECT_EQ(t, setup_frame((void *)kTramp, &ks, &r, &old), 0);
    sigframe *f = reinterpret_cast<sigframe *>(r.regs[29]);
    KT_EXPECT_EQ(t, f->sf_sc.used_math, 1);
    KT_EXPECT_EQ(t, f->sf_sc.fpregs[7], 0x700000007ull);
    // The handler leaves an enabled exception's cause set (invalid
    // operation): it is cleared in the context and SIGFPE follows.
    f->sf_sc.fpc_csr = 0x00000800 | 0x00010000;
    KT_EXPECT_EQ(t, restore_sigcontext(&r, &f->sf_sc), SIGFPE);
    KT_EXPECT_EQ(t, f->sf_sc.fpc_csr, 0x800u);
    KT_EXPECT_EQ(t, current->thread.fpu.fcr31, 0x800u);
    current->flags &= ~PF_USED_MATH;

    // A frame that would straddle the user limit cannot be built.
    fake_regs(&r);
    r.regs[29] = 0x80000100;
    unsigned long limit = get_fs();
    set_fs(USER_DS);
    int err = setup_frame((void *)kTramp, &ks, &r, &old);
    set_fs(limit);
    KT_EXPECT_EQ(t, err, -EFAULT);
}

KTEST(sigframe, fp_context_and_unwritable_frame) { in_child(t, fp_and_faults); }

struct restart_case {
    long code;
    unsigned int sa_flags;  // ~0u: no handler runs
    unsigned long v0;
    unsigned long epc;
};

void restarts(ktest *t)
{
    const restart_case cases[] = {
        {ERESTARTSYS, ~0u, 4003, kEpc - 4},
        {ERESTARTNOINTR, ~0u, 4003, kEpc - 4},
        {ERESTARTNOHAND, ~0u, 4003, kEpc - 4},
        {ERESTART_RESTARTBLOCK, ~0u, 4253, kEpc - 4},
        {EINTR, ~0u, EINTR, kEpc},
        {ERESTARTSYS, 0, EINTR, kHandler},
        {ERESTARTSYS, SA_RESTART, 4003, kHandler},
        {ERESTARTNOINTR, 0, 4003, kHandler},
        {ERESTARTNOHAND, SA_RESTART, EINTR, kHandler},
        {ERESTART_RESTARTBLOCK, SA_RESTART, EINTR, kHandler},
    };
    for (const restart_case &c : cases) {
        pt_regs r;
        fake_regs(&r);
        r.regs[0] = 4003;  // the call number: a failed call may restart
        r.regs[2] = c.code;
        r.regs[7] = 1;
        r.regs[26] = 0x33;
        sigset_t none = {};
        set_current_blocked(&none);
        if (c.sa_flags != ~0u) {
            k_sigaction ka;
            memset(&ka, 0, sizeof(ka));
            ka.sa.sa_handler = (__sighandler_t)kHandler;
            ka.sa.sa_flags = c.sa_flags;
            KT_EXPECT_EQ(t, do_sigaction(SIGUSR1, &ka, nullptr), 0);
            KT_EXPECT_EQ(t, send_sig(SIGUSR1, current, 1), 0);
        }
        do_signal(&r);
        KT_EXPECT_EQ(t, r.regs[0], 0);
        KT_EXPECT_EQ(t, r.cp0_epc, c.epc);
        if (c.sa_flags == ~0u) {
            KT_EXPECT_EQ(t, r.regs[2], c.v0);
            if (c.epc != kEpc)
                KT_EXPECT_EQ(t, r.regs[7], 0x33);
            continue;
        }
        // The interrupted state as the handler's frame keeps it.
        sigframe *f = reinterpret_cast<sigframe *>(r.regs[29]);
        KT_EXPECT_EQ(t, lo32(f->sf_sc.gregs[2]), c.v0);
        KT_EXPECT_TRUE(t, sigismember(&current->blocked, SIGUSR1));
        do_sigreturn(&r);
        KT_EXPECT_TRUE(t, !sigismember(&current->blocked, SIGUSR1));
        KT_EXPECT_EQ(t, r.regs[2], c.v0);
    }
}

KTEST(sigframe, restart_decisions) { in_child(t, restarts); }

}  // namespace
