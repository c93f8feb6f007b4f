// Signal delivery, the processor's half: the restart decision for an
// interrupted call, the o32 signal frames on the user stack, the return
// from a handler through sigreturn/rt_sigreturn, and the trampoline page.
// The frames are user ABI (see uapi/asm/sigcontext.h).
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <uapi/asm/sigcontext.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/preempt.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>
#include <vexlo/task_work.h>

#include "signal_frame.h"

namespace {

// FCSR fields (the FP emulator's layout).
constexpr unsigned int kFcsrEnables = 0x00000f80, kFcsrUnimplemented = 0x00020000;

inline pt_regs *task_regs(task_struct *t)
{
    return reinterpret_cast<pt_regs *>(static_cast<char *>(t->stack) + THREAD_SIZE - 32) - 1;
}

// Writes one 32-bit register into a 64-bit slot: value low, 0 high.
inline int put_reg(u64 *slot, unsigned long v)
{
    u64 w = (u32)v;
    return __copy_to_user(slot, &w, 8) ? -EFAULT : 0;
}
inline int get_reg(unsigned long *v, const u64 *slot)
{
    u32 w;
    if (__copy_from_user(&w, slot, 4))
        return -EFAULT;
    *v = w;
    return 0;
}

int restore_hw_fp_state(sigcontext *sc, bool save);

}  // namespace

extern "C" {

// No processor of this chip has an FPU: the frames carry the thread's
// saved copy of the emulated registers.
int copy_fp_to_sigcontext(struct sigcontext *sc)
{
    int err = 0;
    for (int i = 0; i < 32; i++)
        err |= __copy_to_user(&sc->fpregs[i], &current->thread.fpu.fpr[i], 8) ? -EFAULT : 0;
    err |= __copy_to_user(&sc->fpc_csr, &current->thread.fpu.fcr31, 4) ? -EFAULT : 0;
    return err;
}

int copy_fp_from_sigcontext(struct sigcontext *sc)
{
    int err = 0;
    for (int i = 0; i < 32; i++)
        err |= __copy_from_user(&current->thread.fpu.fpr[i], &sc->fpregs[i], 8) ? -EFAULT : 0;
    err |= __copy_from_user(&current->thread.fpu.fcr31, &sc->fpc_csr, 4) ? -EFAULT : 0;
    return err;
}

int _save_fp_context(struct sigcontext *sc);
int _restore_fp_context(struct sigcontext *sc);

// A processor with an FPU moves its live registers; this chip's, which
// have none, move the thread's saved copy of the emulated ones.
int smp_save_fp_context(struct sigcontext *sc)
{
    return cpu_has_fpu ? _save_fp_context(sc) : copy_fp_to_sigcontext(sc);
}
int smp_restore_fp_context(struct sigcontext *sc)
{
    return cpu_has_fpu ? _restore_fp_context(sc) : copy_fp_from_sigcontext(sc);
}

int (*save_fp_context)(struct sigcontext *sc);
int (*restore_fp_context)(struct sigcontext *sc);

static int signal_setup(void)
{
    save_fp_context = smp_save_fp_context;
    restore_fp_context = smp_restore_fp_context;
    return 0;
}
arch_initcall(signal_setup);

unsigned long current_user_sp(void) { return task_regs(current)->regs[29]; }

// Moves the FP state, touching the context's first and last slots and the
// control word to bring its pages in when the move faulted.
static int move_fp_context(struct sigcontext *sc, bool save)
{
    for (;;) {
        // Live registers only while this task owns a hardware FPU; the
        // ownership cannot change between the test and the move.
        int err;
        preempt_disable();
        if (cpu_has_fpu && test_tsk_thread_flag(current, TIF_USEDFPU)) {
            err = save ? save_fp_context(sc) : restore_fp_context(sc);
            preempt_enable();
        } else {
            preempt_enable();
            err = save ? copy_fp_to_sigcontext(sc) : copy_fp_from_sigcontext(sc);
        }
        if (!err)
            return 0;
        u64 z = 0;
        u32 zw = 0;
        if (save) {
            err = (__copy_to_user(&sc->fpregs[0], &z, 8) | __copy_to_user(&sc->fpregs[31], &z, 8) |
                   __copy_to_user(&sc->fpc_csr, &zw, 4)) ? -EFAULT : 0;
        } else {
            err = (__copy_from_user(&z, &sc->fpregs[0], 8) | __copy_from_user(&z, &sc->fpregs[31], 8) |
                   __copy_from_user(&zw, &sc->fpc_csr, 4)) ? -EFAULT : 0;
        }
        if (err)
            return err;
    }
}

int setup_sigcontext(struct pt_regs *regs, struct sigcontext *sc)
{
    int err = put_reg(&sc->pc, regs->cp0_epc);
    err |= put_reg(&sc->gregs[0], 0);
    for (int i = 1; i < 32; i++)
        err |= put_reg(&sc->gregs[i], regs->regs[i]);
    err |= put_reg(&sc->mdhi, regs->hi);
    err |= put_reg(&sc->mdlo, regs->lo);
    u32 used_math = (current->flags & PF_USED_MATH) ? 1 : 0;
    err |= __copy_to_user(&sc->used_math, &used_math, 4) ? -EFAULT : 0;
    if (used_math && !err)
        err |= move_fp_context(sc, true);
    return err;
}

// A handler that left an enabled exception's cause set would trap at once
// on the next FP instruction: clear it and report SIGFPE instead.
int fpcsr_pending(unsigned int *fpcsr)
{
    unsigned int csr;
    if (__copy_from_user(&csr, fpcsr, 4))
        return -EFAULT;
    unsigned int enabled = ((csr & kFcsrEnables) << 5) | kFcsrUnimplemented;
    if (csr & enabled) {
        csr &= ~enabled;
        return __copy_to_user(fpcsr, &csr, 4) ? -EFAULT : SIGFPE;
    }
    return 0;
}

int restore_sigcontext(struct pt_regs *regs, struct sigcontext *sc)
{
    current->restart_block.fn = do_no_restart_syscall;
    int err = get_reg(&regs->cp0_epc, &sc->pc);
    err |= get_reg(&regs->hi, &sc->mdhi);
    err |= get_reg(&regs->lo, &sc->mdlo);
    for (int i = 1; i < 32; i++)
        err |= get_reg(&regs->regs[i], &sc->gregs[i]);
    u32 used_math = 0;
    err |= __copy_from_user(&used_math, &sc->used_math, 4) ? -EFAULT : 0;
    current->flags &= ~PF_USED_MATH;
    if (used_math)
        current->flags |= PF_USED_MATH;
    if (used_math) {
        if (err)
            return err;
        int sig = fpcsr_pending(&sc->fpc_csr);
        if (sig < 0)
            return sig;
        err = move_fp_context(sc, false);
        return err ? err : sig;
    }
    // The handler may have used the FPU: give it up.
    if (test_tsk_thread_flag(current, TIF_USEDFPU))
        write_c0_status(read_c0_status() & ~ST0_CU1);
    regs->cp0_status &= ~ST0_CU1;
    clear_tsk_thread_flag(current, TIF_USEDFPU);
    return err;
}

unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size)
{
    // Room for the FP emulator's delay-slot trampoline below the user sp.
    unsigned long sp = regs->regs[29] - 32;
    if ((ksig->ka.sa.sa_flags & SA_ONSTACK) && current->sas_ss_size && !on_sig_stack(sp))
        sp = current->sas_ss_sp + current->sas_ss_size;
    return (sp - frame_size) & ~7ul;
}

static inline bool frame_ok(unsigned long frame, size_t size)
{
    return ((frame | (frame + size)) & get_addr_limit()) == 0;
}

int setup_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set)
{
    unsigned long addr = get_sigframe(ksig, regs, sizeof(struct sigframe));
    if (!frame_ok(addr, sizeof(struct sigframe)))
        return -EFAULT;
    sigframe *frame = reinterpret_cast<sigframe *>(addr);
    int err = setup_sigcontext(regs, &frame->sf_sc);
    err |= __copy_to_user(&frame->sf_mask, set, sizeof(*set)) ? -EFAULT : 0;
    if (err)
        return -EFAULT;
    regs->regs[4] = ksig->sig;
    regs->regs[5] = 0;
    regs->regs[6] = (unsigned long)&frame->sf_sc;
    regs->regs[29] = addr;
    regs->regs[31] = (unsigned long)sig_return;
    regs->regs[25] = regs->cp0_epc = (unsigned long)ksig->ka.sa.sa_handler;
    return 0;
}

int setup_rt_frame(void *sig_return, struct ksignal *ksig, struct pt_regs *regs, sigset_t *set)
{
    unsigned long addr = get_sigframe(ksig, regs, sizeof(struct rt_sigframe));
    if (!frame_ok(addr, sizeof(struct rt_sigframe)))
        return -EFAULT;
    rt_sigframe *frame = reinterpret_cast<rt_sigframe *>(addr);
    int err = copy_siginfo_to_user(&frame->rs_info, &ksig->info);
    u32 zero = 0;
    err |= __copy_to_user(&frame->rs_uc.uc_flags, &zero, 4) ? -EFAULT : 0;
    err |= __copy_to_user(&frame->rs_uc.uc_link, &zero, 4) ? -EFAULT : 0;
    err |= __save_altstack(&frame->rs_uc.uc_stack, regs->regs[29]);
    err |= setup_sigcontext(regs, &frame->rs_uc.uc_mcontext);
    err |= __copy_to_user(&frame->rs_uc.uc_sigmask, set, sizeof(*set)) ? -EFAULT : 0;
    if (err)
        return -EFAULT;
    regs->regs[4] = ksig->sig;
    regs->regs[5] = (unsigned long)&frame->rs_info;
    regs->regs[6] = (unsigned long)&frame->rs_uc;
    regs->regs[29] = addr;
    regs->regs[31] = (unsigned long)sig_return;
    regs->regs[25] = regs->cp0_epc = (unsigned long)ksig->ka.sa.sa_handler;
    return 0;
}

const struct mips_abi mips_abi = {
    .setup_frame = setup_frame,
    .signal_return_offset = SIGRETURN_TRAMPOLINE_OFFSET,
    .setup_rt_frame = setup_rt_frame,
    .rt_signal_return_offset = RT_SIGRETURN_TRAMPOLINE_OFFSET,
    .restart = 4253,
};

// Where the trampoline page sits in the current address space; the
// program loader records it when it maps the page.
unsigned long mips_vdso_base(void);

static void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
    sigset_t *oldset = sigmask_to_save();
    if (regs->regs[0]) {
        switch (regs->regs[2]) {
        case ERESTART_RESTARTBLOCK:
        case ERESTARTNOHAND:
            regs->regs[2] = EINTR;
            break;
        case ERESTARTSYS:
            if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
                regs->regs[2] = EINTR;
                break;
            }
            [[fallthrough]];
        case ERESTARTNOINTR:
            regs->regs[7] = regs->regs[26];
            regs->regs[2] = regs->regs[0];
            regs->cp0_epc -= 4;
            break;
        }
        regs->regs[0] = 0;
    }
    const struct mips_abi *abi = &::mips_abi;
    unsigned long vdso = mips_vdso_base();
    int ret;
    if (ksig->ka.sa.sa_flags & SA_SIGINFO)
        ret = abi->setup_rt_frame((void *)(vdso + abi->rt_signal_return_offset), ksig, regs, oldset);
    else
        ret = abi->setup_frame((void *)(vdso + abi->signal_return_offset), ksig, regs, oldset);
    signal_setup_done(ret, ksig, 0);
}

void do_signal(struct pt_regs *regs)
{
    struct ksignal ksig;
    if (get_signal(&ksig)) {
        handle_signal(&ksig, regs);
        return;
    }
    if (regs->regs[0]) {
        switch (regs->regs[2]) {
        case ERESTARTNOHAND:
        case ERESTARTSYS:
        case ERESTARTNOINTR:
            regs->regs[2] = regs->regs[0];
            regs->regs[7] = regs->regs[26];
            regs->cp0_epc -= 4;
            break;
        case ERESTART_RESTARTBLOCK:
            regs->regs[2] = ::mips_abi.restart;
            regs->regs[7] = regs->regs[26];
            regs->cp0_epc -= 4;
            break;
        }
        regs->regs[0] = 0;
    }
    if (test_and_clear_restore_sigmask())
        __set_current_blocked(&current->saved_sigmask);
}

void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags)
{
    local_irq_enable();
    if (thread_info_flags & (1u << TIF_SIGPENDING))
        do_signal(regs);
    if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
        clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
        task_work_run();
    }
}

// The C halves of sigreturn and rt_sigreturn: regs is the system call's
// frame; the assembly entry leaves through syscall_exit with it whole.
void do_sigreturn(struct pt_regs *regs)
{
    unsigned long addr = regs->regs[29];
    sigframe *frame = reinterpret_cast<sigframe *>(addr);
    sigset_t blocked;
    if (!frame_ok(addr, sizeof(*frame)) || __copy_from_user(&blocked, &frame->sf_mask, sizeof(blocked))) {
        force_sig(SIGSEGV, current);
        return;
    }
    set_current_blocked(&blocked);
    int sig = restore_sigcontext(regs, &frame->sf_sc);
    if (sig < 0) {
        force_sig(SIGSEGV, current);
        return;
    }
    if (sig)
        force_sig(sig, current);
}

void do_rt_sigreturn(struct pt_regs *regs)
{
    unsigned long addr = regs->regs[29];
    rt_sigframe *frame = reinterpret_cast<rt_sigframe *>(addr);
    sigset_t set;
    if (!frame_ok(addr, sizeof(*frame)) ||
        __copy_from_user(&set, &frame->rs_uc.uc_sigmask, sizeof(set))) {
        force_sig(SIGSEGV, current);
        return;
    }
    set_current_blocked(&set);
    int sig = restore_sigcontext(regs, &frame->rs_uc.uc_mcontext);
    if (sig < 0) {
        force_sig(SIGSEGV, current);
        return;
    }
    if (sig)
        force_sig(sig, current);
    if (restore_altstack(&frame->rs_uc.uc_stack))
        force_sig(SIGSEGV, current);
}

long sys_sigaction(int sig, const struct sigaction *act, struct sigaction *oact)
{
    struct k_sigaction new_ka, old_ka;
    if (act) {
        if (!access_ok(VERIFY_READ, act, sizeof(*act)))
            return -EFAULT;
        u32 w[3];
        if (__copy_from_user(w, act, 12))
            return -EFAULT;
        new_ka.sa.sa_flags = w[0];
        new_ka.sa.sa_handler = (__sighandler_t)(unsigned long)w[1];
        siginitset(&new_ka.sa.sa_mask, w[2]);
    }
    int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
    if (!ret && oact) {
        if (!access_ok(VERIFY_WRITE, oact, sizeof(*oact)))
            return -EFAULT;
        u32 w[6] = {old_ka.sa.sa_flags, (u32)(unsigned long)old_ka.sa.sa_handler, old_ka.sa.sa_mask.sig[0],
                    0, 0, 0};
        if (__copy_to_user(oact, w, sizeof(w)))
            return -EFAULT;
    }
    return ret;
}

long sys_sigsuspend(sigset_t *uset) { return sys_rt_sigsuspend(uset, sizeof(sigset_t)); }

// The trampoline page: sigreturn at 0, rt_sigreturn at 8.
struct page *vdso_page;

static int init_vdso(void)
{
    vdso_page = alloc_page(GFP_KERNEL);
    if (!vdso_page)
        panic("Cannot allocate vdso");
    u32 *code = static_cast<u32 *>(page_address(vdso_page));
    memset(code, 0, PAGE_SIZE);
    code[0] = 0x24020000u | 4119;  // addiu v0, zero, sigreturn
    code[1] = 0x0000000cu;         // syscall
    code[2] = 0x24020000u | 4193;  // addiu v0, zero, rt_sigreturn
    code[3] = 0x0000000cu;
    flush_icache_range((unsigned long)code, (unsigned long)code + 16);
    return 0;
}
subsys_initcall(init_vdso);

}  // extern "C"
