/* The processor's share of a context switch, before the registers move. */
#pragma once

#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <vexlo/bitops.h>
#include <vexlo/sched.h>

/* The DSP accumulators 1 to 3 and the DSP control register into t's
 * context; only where cpu_has_dsp. */
static inline void save_dsp(struct task_struct *t)
{
    struct mips_dsp_state *d = &t->thread.dsp;
    __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                         "mfhi %0, $ac1\n\tmflo %1, $ac1\n\t"
                         "mfhi %2, $ac2\n\tmflo %3, $ac2\n\t"
                         "mfhi %4, $ac3\n\tmflo %5, $ac3\n\t"
                         "rddsp %6, 0x3f\n\t.set pop"
                         : "=r"(d->dspr[0]), "=r"(d->dspr[1]), "=r"(d->dspr[2]), "=r"(d->dspr[3]),
                           "=r"(d->dspr[4]), "=r"(d->dspr[5]), "=r"(d->dspcontrol));
}

/* Zeroes the live DSP accumulators 1 to 3 and the DSP control register. */
static inline void clear_dsp(void)
{
    __asm__ __volatile__(".set push\n\t.set dsp\n\t"
                         "mthi $zero, $ac1\n\tmtlo $zero, $ac1\n\t"
                         "mthi $zero, $ac2\n\tmtlo $zero, $ac2\n\t"
                         "mthi $zero, $ac3\n\tmtlo $zero, $ac3\n\t"
                         "wrdsp $zero, 0x3f\n\t.set pop");
}

/* Saves prev's DSP state, drops any load-linked reservation (so a
 * store-conditional of the next task cannot succeed on prev's link) and
 * takes the FPU or vector unit from prev. The result is resume's fp_save:
 * 1 when prev owned the FPU in this slice, -1 for the vector unit (never
 * on this processor), else 0. */
static inline int mips_switch_prepare(struct task_struct *prev)
{
    if (unlikely(cpu_has_dsp))
        save_dsp(prev);
    if (cpu_data[0].options & MIPS_CPU_RW_LLB)
        __write_32bit_c0_register(17, 0, 0);
    else
        ll_bit = 0;
    unsigned long *flags = &task_thread_info(prev)->flags;
    int fp_save = test_and_clear_bit(TIF_USEDFPU, flags) ? 1 : 0;
    if (unlikely(*flags & (1UL << TIF_USEDMSA)) && test_and_clear_bit(TIF_USEDMSA, flags))
        fp_save = -1;
    return fp_save;
}
