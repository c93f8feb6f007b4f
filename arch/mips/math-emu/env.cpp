/* The emulator's ties to the rest of the kernel: user memory, signals,
 * rescheduling, the processor number and identification, and the running
 * task's FP context. The emulator reaches them only through these calls, so
 * the host tests can build it with their own. */
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/ieee754.h>
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <uapi/asm/signal.h>

/* User memory through the kernel's user-access primitives: the range is
 * checked against the thread's address limit, and a fault ends at the
 * access's fix-up with -EFAULT instead of an oops. */
extern "C" bool fpu_emu_access_ok(u32 addr, u32 size)
{
    return size <= 0x80000000u && __access_ok(addr, size);
}

extern "C" int fpu_emu_get_user(u32 *val, u32 addr)
{
    if (addr & 3)
        return -EFAULT;
    return __get_user(*val, (const u32 *)(unsigned long)addr) ? -EFAULT : 0;
}

extern "C" int fpu_emu_put_user(u32 val, u32 addr)
{
    if (addr & 3)
        return -EFAULT;
    return __put_user(val, (u32 *)(unsigned long)addr) ? -EFAULT : 0;
}

extern "C" void fpu_emu_flush_sigtramp(u32 addr)
{
    if (flush_cache_sigtramp)
        flush_cache_sigtramp(addr);
}

extern "C" void force_sig(int sig, struct task_struct *p);

extern "C" void fpu_emu_force_sigbus(void)
{
    force_sig(SIGBUS, current);
}

extern "C" void fpu_emu_cond_resched(void)
{
    _cond_resched();
}

extern "C" unsigned int fpu_emu_cpu(void)
{
    return smp_processor_id();
}

/* What CFC1 $0 reads and which FCSR bits CTC1 leaves alone: the values the
 * processor probe synthesised for the FPU-less processor 0. */
extern "C" u32 fpu_emu_fpu_id(void)
{
    return cpu_data[0].fpu_id;
}
extern "C" u32 fpu_emu_fpu_msk31(void)
{
    return cpu_data[0].fpu_msk31;
}

/* The library's C entry points work on the running task's FCSR. */
extern "C" u32 *ieee754_fcr31(void)
{
    return &current->thread.fpu.fcr31;
}

/* The trap handlers' view of the running task's FP context. */
extern "C" struct mips_fpu_struct *current_fpu_context(void)
{
    return &current->thread.fpu;
}

/* A task's first FP instruction finds every register holding the quiet NaN
 * pattern 0x7ff80000 in both words; from then on the context is the
 * task's (saved in signal frames, inherited across fork). */
extern "C" void init_fp_context_if_unused(void)
{
    struct task_struct *t = current;
    if (t->flags & PF_USED_MATH)
        return;
    for (u64 &r : t->thread.fpu.fpr)
        r = 0x7ff800007ff80000ull;
    t->flags |= PF_USED_MATH;
}
