/* Guest-instruction counts for the in-kernel benchmarks: the model retires
 * one instruction per cycle and Count runs at half the cycle rate. */
#pragma once

#include <asm/mipsregs.h>
#include <vexlo/printk.h>

static inline unsigned long kbench_now(void) { return read_c0_count(); }

/* Prints "bench: NAME N guest instructions" for the instructions since
 * start, divided by the number of repetitions. */
static inline void kbench_report(const char *name, unsigned long start, unsigned long reps)
{
    unsigned long insns = (read_c0_count() - start) * 2;
    printk(KERN_NOTICE "bench: %-28s %10lu guest instructions\n", name, insns / reps);
}
