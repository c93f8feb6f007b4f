// System calls of this processor: the thread pointer, cache control and
// the sysmips multiplexer.
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/sched.h>

#define MIPS_FIXADE      7
#define FLUSH_CACHE      3
#define MIPS_ATOMIC_SET  2001

extern "C" {

long sys_set_thread_area(unsigned long addr)
{
    task_thread_info(current)->tp_value = addr;
    // Where user mode reads the pointer from UserLocal without a trap.
    if (cpu_data[0].options & MIPS_CPU_ULRI)
        __write_32bit_c0_register(4, 2, addr);
    return 0;
}

long sys_cachectl(char *addr, int nbytes, int op) { return -ENOSYS; }

// Replaces the user word at addr with nv and gives back the old value, or
// -EFAULT; the load-linked/store-conditional pair makes it atomic against
// other tasks and the other hardware thread.
static long atomic_set_user(unsigned long addr, unsigned long nv, unsigned long *old)
{
    long err = 0;
    if (!cpu_has_llsc) {
        // The software link: a context switch in between clears ll_bit,
        // and the exchange is tried again.
        do {
            ll_bit = 1;
            ll_task = current;
            u32 prev;
            if (get_user(prev, (u32 *)addr) || put_user((u32)nv, (u32 *)addr))
                return -EFAULT;
            *old = prev;
            smp_mb();
        } while (!ll_bit);
        return 0;
    }
    unsigned long prev, tmp;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noreorder\n"
        "1:	ll	%[prev], 0(%[addr])\n"
        "	move	%[tmp], %[nv]\n"
        "2:	sc	%[tmp], 0(%[addr])\n"
        "	beqz	%[tmp], 1b\n"
        "	nop\n"
        "3:\n"
        "	.section .fixup, \"ax\"\n"
        "4:	li	%[err], %[efault]\n"
        "	j	3b\n"
        "	nop\n"
        "	.previous\n"
        "	.section __ex_table, \"a\"\n"
        "	.balign 4\n"
        "	.word	1b, 4b\n"
        "	.word	2b, 4b\n"
        "	.previous\n"
        "	.set	pop\n"
        : [prev] "=&r"(prev), [tmp] "=&r"(tmp), [err] "+r"(err)
        : [addr] "r"(addr), [nv] "r"(nv), [efault] "i"(-EFAULT)
        : "memory");
    *old = prev;
    return err;
}

// The atomic set returns any word as a success, even one that looks like
// an error number, so it stores the result into the frame itself; the
// entry stub saved the callee-saved registers so the full return path
// can be taken.
void mips_syscall_return(struct pt_regs *regs) __noreturn;

long mips_sysmips(long cmd, long arg1, long arg2)
{
    switch (cmd) {
    case MIPS_ATOMIC_SET: {
        unsigned long addr = (unsigned long)arg1;
        if ((addr & 3) || ((addr | (addr + 4)) & task_thread_info(current)->addr_limit))
            return -EINVAL;
        unsigned long old;
        if (atomic_set_user(addr, (unsigned long)arg2, &old))
            return -EFAULT;
        struct pt_regs *regs = reinterpret_cast<struct pt_regs *>(
                                   static_cast<char *>(current->stack) + THREAD_SIZE - 32) -
                               1;
        regs->regs[2] = old;
        regs->regs[7] = 0;
        mips_syscall_return(regs);
    }
    case MIPS_FIXADE:
        if ((unsigned long)arg1 & ~3ul)
            return -EINVAL;
        if (arg1 & 1)
            set_bit(TIF_FIXADE, &task_thread_info(current)->flags);
        else
            clear_bit(TIF_FIXADE, &task_thread_info(current)->flags);
        if (arg1 & 2)
            set_bit(TIF_LOGADE, &task_thread_info(current)->flags);
        else
            clear_bit(TIF_LOGADE, &task_thread_info(current)->flags);
        return 0;
    case FLUSH_CACHE:
        __flush_cache_all();
        return 0;
    }
    return -EINVAL;
}

}  // extern "C"
