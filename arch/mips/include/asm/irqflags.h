/* Interrupt enable through Status.IE. Release 1 has no DI/EI, so the flag
 * is changed with a read-modify-write of Status; an interrupt taken in the
 * middle restores Status on return, so the sequence is still safe. */
#pragma once

#include <asm/mipsregs.h>

static inline unsigned long arch_local_save_flags(void) { return read_c0_status(); }

static inline unsigned long arch_local_irq_save(void)
{
    unsigned long flags = read_c0_status();
    write_c0_status(flags & ~(unsigned long)ST0_IE);
    irq_disable_hazard();
    return flags;
}

static inline void arch_local_irq_disable(void)
{
    write_c0_status(read_c0_status() & ~(unsigned long)ST0_IE);
    irq_disable_hazard();
}

/* Sets IE and clears EXL, ERL and KSU, as the kernel's enable does. */
static inline void arch_local_irq_enable(void)
{
    // The section's memory accesses must all come before the write that
    // lets interrupts in; the compiler would otherwise be free to sink a
    // store past it.
    __asm__ __volatile__("" ::: "memory");
    write_c0_status((read_c0_status() | 0x1f) ^ 0x1e);
    irq_enable_hazard();
}

static inline void arch_local_irq_restore(unsigned long flags)
{
    __asm__ __volatile__("" ::: "memory");  // as in arch_local_irq_enable
    unsigned long s = read_c0_status();
    write_c0_status((s & ~(unsigned long)ST0_IE) | (flags & ST0_IE));
    irq_disable_hazard();
}

static inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & ST0_IE); }
static inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(arch_local_save_flags()); }
