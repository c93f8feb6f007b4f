/* Stand-ins for the services the emulator takes from subsystems that do not
 * exist yet: signals, rescheduling, processor numbers and the processor
 * identification record, and the running task's FP context. User memory and
 * the signal-trampoline flush use the real services.
 * Each one goes when its owner provides the real thing. */
#include <asm/cacheflush.h>
#include <asm/fpu_emulator.h>
#include <asm/uaccess.h>
#include <asm/ieee754.h>
#include <vexlo/errno.h>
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
extern "C" void fpu_emu_force_sigbus(void) { force_sig(SIGBUS, current_thread_info()->task); }
extern "C" void fpu_emu_cond_resched(void) {}
extern "C" unsigned int fpu_emu_cpu(void)
{
    return 0;
}

/* The no-FPU values of a release-1 processor: single and double formats,
 * every FCSR bit writable. */
extern "C" u32 fpu_emu_fpu_id(void)
{
    return 0x30000;
}
extern "C" u32 fpu_emu_fpu_msk31(void)
{
    return 0;
}

/* The running task's FCSR for the library's C entry points. */
static u32 boot_fcr31;
extern "C" u32 *ieee754_fcr31(void)
{
    return &boot_fcr31;
}
