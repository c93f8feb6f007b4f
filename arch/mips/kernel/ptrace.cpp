// Register access for tracing: the processor's own trace requests (user
// area, register blocks, thread pointer, watch registers), the register
// sets, and the system-call trace stops.
//
// A tracee is stopped while its tracer works on it, so its register frame
// and FP context change here without locks.
#include <asm/cpu-info.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <uapi/asm/ptrace.h>
#include <vexlo/errno.h>
#include <vexlo/mm_area.h>
#include <vexlo/ptrace.h>
#include <vexlo/regset.h>
#include <vexlo/string.h>

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state);

namespace {

constexpr unsigned EM_MIPS = 8;
constexpr u32 FCSR_CAUSE_BITS = 0x0003f000u;  // bits 17..12

// The user frame at the top of the task's kernel stack.
pt_regs *tregs(task_struct *t)
{
    return reinterpret_cast<pt_regs *>(static_cast<char *>(t->stack) + THREAD_SIZE - 32) - 1;
}

// A task that never used FP gets a fresh context (all ones) before a write.
void init_fp_ctx(task_struct *t)
{
    if (t->flags & PF_USED_MATH)
        return;
    memset(t->thread.fpu.fpr, 0xff, sizeof(t->thread.fpu.fpr));
    t->thread.fpu.fcr31 = 0;
    t->flags |= PF_USED_MATH;
}

// The general set as 45 words.
void gpr32_words(task_struct *t, u32 w[MIPS_GPR32_WORDS])
{
    const pt_regs *r = tregs(t);
    memset(w, 0, MIPS_GPR32_WORDS * 4);
    for (int i = 1; i < 32; i++)
        if (i != 26 && i != 27)
            w[MIPS_GPR32_R0 + i] = r->regs[i];
    w[MIPS_GPR32_LO] = r->lo;
    w[MIPS_GPR32_HI] = r->hi;
    w[MIPS_GPR32_EPC] = r->cp0_epc;
    w[MIPS_GPR32_BADVADDR] = r->cp0_badvaddr;
    w[MIPS_GPR32_STATUS] = r->cp0_status;
    w[MIPS_GPR32_CAUSE] = r->cp0_cause;
}

int copy_out(unsigned pos, unsigned count, void *kbuf, void *ubuf, const void *src, unsigned size)
{
    if (pos > size || count > size - pos)
        return -EIO;
    if (kbuf) {
        memcpy(kbuf, static_cast<const char *>(src) + pos, count);
        return 0;
    }
    return copy_to_user(ubuf, static_cast<const char *>(src) + pos, count) ? -EFAULT : 0;
}

int copy_in(unsigned pos, unsigned count, const void *kbuf, const void *ubuf, void *dst, unsigned size)
{
    if (pos > size || count > size - pos)
        return -EIO;
    if (kbuf) {
        memcpy(static_cast<char *>(dst) + pos, kbuf, count);
        return 0;
    }
    return copy_from_user(static_cast<char *>(dst) + pos, ubuf, count) ? -EFAULT : 0;
}

// The FP register a PEEKUSR/POKEUSR address names: in the 32-bit register
// mode odd registers are the high words of the even slots.
u32 *fpr_word(task_struct *t, unsigned n)
{
    auto *slots = reinterpret_cast<u32 *>(t->thread.fpu.fpr);
    if (test_tsk_thread_flag(t, TIF_32BIT_FPREGS))
        return &slots[(n & ~1u) * 2 + (n & 1)];
    return &slots[n * 2];
}

int ptrace_peekusr(task_struct *child, unsigned long addr, u32 *out)
{
    const pt_regs *r = tregs(child);
    u32 tmp;
    if (addr < 32) {
        tmp = r->regs[addr];
    } else if (addr < 64) {
        tmp = (child->flags & PF_USED_MATH) ? *fpr_word(child, addr - FPR_BASE) : 0xffffffffu;
    } else {
        switch (addr) {
        case PC: tmp = r->cp0_epc; break;
        case CAUSE: tmp = r->cp0_cause; break;
        case BADVADDR: tmp = r->cp0_badvaddr; break;
        case MMHI: tmp = r->hi; break;
        case MMLO: tmp = r->lo; break;
        case FPC_CSR: tmp = child->thread.fpu.fcr31; break;
        case FPC_EIR: tmp = cpu_data[0].fpu_id; break;
        default: return -EIO;  // no DSP extension on this processor
        }
    }
    *out = tmp;
    return 0;
}

int ptrace_pokeusr(task_struct *child, unsigned long addr, u32 data)
{
    pt_regs *r = tregs(child);
    if (addr < 32) {
        r->regs[addr] = data;
        return 0;
    }
    if (addr < 64) {
        init_fp_ctx(child);
        if (test_tsk_thread_flag(child, TIF_32BIT_FPREGS))
            *fpr_word(child, addr - FPR_BASE) = data;
        else
            child->thread.fpu.fpr[addr - FPR_BASE] = data;
        return 0;
    }
    switch (addr) {
    case PC: r->cp0_epc = data; return 0;
    case MMHI: r->hi = data; return 0;
    case MMLO: r->lo = data; return 0;
    case FPC_CSR: child->thread.fpu.fcr31 = data & ~FCSR_CAUSE_BITS; return 0;
    default: return -EIO;
    }
}

bool have_watch() { return (cpu_data[0].options & MIPS_CPU_WATCH) && cpu_data[0].watch_reg_use_cnt; }

}  // namespace

extern "C" {

int gpr32_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
              void *kbuf, void *ubuf)
{
    u32 w[MIPS_GPR32_WORDS];
    gpr32_words(target, w);
    return copy_out(pos, count, kbuf, ubuf, w, sizeof(w));
}

int gpr32_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
              const void *kbuf, const void *ubuf)
{
    u32 w[MIPS_GPR32_WORDS];
    if (pos / 4 + count / 4 > MIPS_GPR32_WORDS)
        return -EIO;
    gpr32_words(target, w);
    int err = copy_in(pos, count, kbuf, ubuf, w, sizeof(w));
    if (err)
        return err;
    pt_regs *r = tregs(target);
    for (unsigned i = pos / 4; i < pos / 4 + count / 4; i++) {
        if (i >= MIPS_GPR32_R0 + 1 && i < MIPS_GPR32_R0 + 32) {
            unsigned reg = i - MIPS_GPR32_R0;
            if (reg != 26 && reg != 27)  // k0, k1 belong to the kernel
                r->regs[reg] = w[i];
        } else if (i == MIPS_GPR32_LO) {
            r->lo = w[i];
        } else if (i == MIPS_GPR32_HI) {
            r->hi = w[i];
        } else if (i == MIPS_GPR32_EPC) {
            r->cp0_epc = w[i];
        }
    }
    return 0;
}

int fpr_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
            void *kbuf, void *ubuf)
{
    return copy_out(pos, count, kbuf, ubuf, &target->thread.fpu, sizeof(target->thread.fpu));
}

int fpr_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
            const void *kbuf, const void *ubuf)
{
    init_fp_ctx(target);
    return copy_in(pos, count, kbuf, ubuf, &target->thread.fpu, sizeof(target->thread.fpu));
}

static const struct user_regset mips_regsets[] = {
    {.get = gpr32_get, .set = gpr32_set, .n = MIPS_GPR32_WORDS, .size = 4, .align = 4, .core_note_type = NT_PRSTATUS},
    {.get = fpr_get, .set = fpr_set, .n = 33, .size = 8, .align = 8, .core_note_type = NT_PRFPREG},
};

static const struct user_regset_view user_mips_view = {
    .name = "mips", .regsets = mips_regsets, .n = 2, .e_machine = EM_MIPS};

const struct user_regset_view *task_user_regset_view(struct task_struct *) { return &user_mips_view; }

int ptrace_getregs(struct task_struct *child, struct user_pt_regs *data)
{
    if (!access_ok(VERIFY_WRITE, data, sizeof(*data)))
        return -EIO;
    const pt_regs *r = tregs(child);
    auto put = [](unsigned long v, unsigned long long *dst) {
        long long sx = static_cast<s32>(v);
        (void)__copy_to_user(dst, &sx, sizeof(sx));  // a fault on one element is ignored
    };
    for (int i = 0; i < 32; i++)
        put(r->regs[i], &data->regs[i]);
    put(r->lo, &data->lo);
    put(r->hi, &data->hi);
    put(r->cp0_epc, &data->cp0_epc);
    put(r->cp0_badvaddr, &data->cp0_badvaddr);
    put(r->cp0_status, &data->cp0_status);
    put(r->cp0_cause, &data->cp0_cause);
    return 0;
}

int ptrace_setregs(struct task_struct *child, struct user_pt_regs *data)
{
    if (!access_ok(VERIFY_READ, data, sizeof(*data)))
        return -EIO;
    pt_regs *r = tregs(child);
    auto get = [](const unsigned long long *src, unsigned long *dst) {
        u32 low;
        if (!__copy_from_user(&low, src, sizeof(low)))  // the low word of each element
            *dst = low;
    };
    for (int i = 0; i < 32; i++)
        get(&data->regs[i], &r->regs[i]);
    get(&data->lo, &r->lo);
    get(&data->hi, &r->hi);
    get(&data->cp0_epc, &r->cp0_epc);
    return 0;
}

int ptrace_getfpregs(struct task_struct *child, u32 *data)
{
    if (!access_ok(VERIFY_WRITE, data, 33 * 8))
        return -EIO;
    static const u64 ones = ~0ull;
    for (int i = 0; i < 32; i++) {
        const u64 *src = (child->flags & PF_USED_MATH) ? &child->thread.fpu.fpr[i] : &ones;
        (void)__copy_to_user(data + 2 * i, src, 8);
    }
    u32 tail[2] = {child->thread.fpu.fcr31, cpu_data[0].fpu_id};
    (void)__copy_to_user(data + 64, tail, sizeof(tail));
    return 0;
}

int ptrace_setfpregs(struct task_struct *child, u32 *data)
{
    if (!access_ok(VERIFY_READ, data, 33 * 8))
        return -EIO;
    init_fp_ctx(child);
    for (int i = 0; i < 32; i++)
        (void)__copy_from_user(&child->thread.fpu.fpr[i], data + 2 * i, 8);
    u32 fcsr;
    if (!__copy_from_user(&fcsr, data + 64, 4))
        child->thread.fpu.fcr31 = fcsr & ~FCSR_CAUSE_BITS;
    return 0;
}

int ptrace_get_watch_regs(struct task_struct *child, struct pt_watch_regs *addr)
{
    if (!have_watch() || !access_ok(VERIFY_WRITE, addr, sizeof(*addr)))
        return -EIO;
    struct pt_watch_regs w;
    memset(&w, 0, sizeof(w));
    int n = cpu_data[0].watch_reg_use_cnt;
    w.style = 0;
    w.num_valid = static_cast<unsigned>(n);
    for (int i = 0; i < n && i < 4; i++) {
        w.watchlo[i] = child->ptrace_watch.watchlo[i];
        w.watchhi[i] = child->ptrace_watch.watchhi[i] & 0xfff;
        w.watch_masks[i] = cpu_data[0].watch_reg_masks[i];
    }
    return __copy_to_user(addr, &w, sizeof(w)) ? -EIO : 0;
}

int ptrace_set_watch_regs(struct task_struct *child, struct pt_watch_regs *addr)
{
    if (!have_watch() || !access_ok(VERIFY_READ, addr, sizeof(*addr)))
        return -EIO;
    struct pt_watch_regs w;
    if (__copy_from_user(&w, addr, sizeof(w)))
        return -EIO;
    int n = cpu_data[0].watch_reg_use_cnt;
    if (n > 4)
        n = 4;
    // Only user addresses, and only the mask bits of watchhi.
    for (int i = 0; i < n; i++)
        if ((w.watchlo[i] & 0x80000000u) || (w.watchhi[i] & 0xf007))
            return -EINVAL;
    bool enabled = false;
    for (int i = 0; i < n; i++) {
        child->ptrace_watch.watchlo[i] = w.watchlo[i];
        child->ptrace_watch.watchhi[i] = w.watchhi[i];
        if (w.watchlo[i] & 7)
            enabled = true;
    }
    if (enabled)
        set_tsk_thread_flag(child, TIF_LOAD_WATCH);
    else
        clear_tsk_thread_flag(child, TIF_LOAD_WATCH);
    return 0;
}

struct mips_watch_state *current_watch_state(void) { return &current->ptrace_watch; }

void ptrace_disable(struct task_struct *child) { clear_tsk_thread_flag(child, TIF_LOAD_WATCH); }

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    auto *udata = reinterpret_cast<u32 *>(data);
    switch (request) {
    case PTRACE_PEEKTEXT:
    case PTRACE_PEEKDATA:
        return generic_ptrace_peekdata(child, addr, data);
    case PTRACE_PEEKUSR: {
        u32 tmp;
        int ret = ptrace_peekusr(child, addr, &tmp);
        if (ret)
            return ret;
        return put_user(tmp, udata) ? -EFAULT : 0;
    }
    case PTRACE_POKETEXT:
    case PTRACE_POKEDATA:
        return generic_ptrace_pokedata(child, addr, data);
    case PTRACE_POKEUSR:
        return ptrace_pokeusr(child, addr, static_cast<u32>(data));
    case PTRACE_GETREGS:
        return ptrace_getregs(child, reinterpret_cast<user_pt_regs *>(data));
    case PTRACE_SETREGS:
        return ptrace_setregs(child, reinterpret_cast<user_pt_regs *>(data));
    case PTRACE_GETFPREGS:
        return ptrace_getfpregs(child, udata);
    case PTRACE_SETFPREGS:
        return ptrace_setfpregs(child, udata);
    case PTRACE_GET_THREAD_AREA:
        return put_user(static_cast<u32>(task_thread_info(child)->tp_value), udata) ? -EFAULT : 0;
    case PTRACE_GET_WATCH_REGS:
        return ptrace_get_watch_regs(child, reinterpret_cast<pt_watch_regs *>(addr));
    case PTRACE_SET_WATCH_REGS:
        return ptrace_set_watch_regs(child, reinterpret_cast<pt_watch_regs *>(addr));
    default:
        return ptrace_request(child, request, addr, data);
    }
}

static void syscall_trace(void)
{
    if (!test_tsk_thread_flag(current, TIF_SYSCALL_TRACE) || !(current->ptrace & PT_PTRACED))
        return;
    // The tracer can tell system-call stops apart when it asked to.
    ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
    // A signal the tracer left for the task is sent to it now.
    if (current->exit_code) {
        send_sig(current->exit_code, current, 1);
        current->exit_code = 0;
    }
}

long syscall_trace_enter(struct pt_regs *regs, long syscall)
{
    current_thread_info()->syscall = syscall;
    syscall_trace();
    return syscall;
}

void syscall_trace_leave(struct pt_regs *regs) { syscall_trace(); }

/* The call a task sits in, read from the user frame at the top of its
 * kernel stack: a frame saved by the system-call exception (cause code 8)
 * still holds the number in v0 until the call returns. */
int collect_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                    unsigned long *sp, unsigned long *pc)
{
    if (!target->stack)
        return -EAGAIN;
    const pt_regs *r = tregs(target);
    *sp = r->regs[29];
    *pc = r->cp0_epc;
    *callno = ((r->cp0_cause >> 2) & 0x1f) == 8 ? static_cast<long>(r->regs[2]) : -1;
    if (*callno == -1 || !maxargs)
        return 0;
    // The indirect call carries the real number as its first argument.
    unsigned first = r->regs[2] == 4000 ? 1 : 0;
    for (unsigned i = 0; i < maxargs; i++) {
        unsigned n = i + first;
        if (n < 4) {
            args[i] = r->regs[4 + n];
            continue;
        }
        u32 word = 0;
        unsigned long addr = r->regs[29] + 4 * n;
        if (target == current) {
            if (get_user(word, reinterpret_cast<u32 *>(addr)))
                word = 0;
        } else if (access_process_vm(target, addr, &word, 4, 0) != 4) {
            word = 0;
        }
        args[i] = word;
    }
    return 0;
}

int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long *sp, unsigned long *pc)
{
    if (maxargs > 6)
        return -EINVAL;
    if (target == current)
        return collect_syscall(target, callno, args, maxargs, sp, pc);
    long state = READ_ONCE(target->state);
    if (unlikely(!state))
        return -EAGAIN;
    unsigned long ncsw = wait_task_inactive(target, state);
    if (unlikely(!ncsw) || unlikely(collect_syscall(target, callno, args, maxargs, sp, pc)) ||
        unlikely(wait_task_inactive(target, state) != ncsw))
        return -EAGAIN;
    return 0;
}

}  // extern "C"
