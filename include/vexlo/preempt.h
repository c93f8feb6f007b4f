/* The preemption count of the running thread (in its thread_info). There
 * is no kernel preemption; the count records atomic sections (spinlocks,
 * softirq and hard-interrupt nesting) for the checks that need it. */
#pragma once

#include <asm/thread_info.h>
#include <vexlo/compiler.h>

#define PREEMPT_MASK   0x000000ffu
#define SOFTIRQ_OFFSET 0x00000100u
#define SOFTIRQ_MASK   0x0000ff00u
#define HARDIRQ_OFFSET 0x00010000u
#define HARDIRQ_MASK   0x000f0000u
#define NMI_OFFSET     0x00100000u
#define NMI_MASK       0x00100000u
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)

static inline int preempt_count(void) { return READ_ONCE(current_thread_info()->preempt_count); }
static inline void preempt_count_set(int c) { WRITE_ONCE(current_thread_info()->preempt_count, c); }
static inline void preempt_count_add(int v) { current_thread_info()->preempt_count += v; barrier(); }
static inline void preempt_count_sub(int v) { barrier(); current_thread_info()->preempt_count -= v; }

#define preempt_disable() preempt_count_add(1)
#define preempt_enable() preempt_count_sub(1)
#define preempt_enable_no_resched() preempt_count_sub(1)

#define in_irq() (preempt_count() & HARDIRQ_MASK)
#define in_softirq() (preempt_count() & SOFTIRQ_MASK)
#define in_serving_softirq() (preempt_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_interrupt() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_atomic() (preempt_count() != 0)

#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

/* Bottom halves: a counted section; leaving the last one runs the
 * softirqs that were raised meanwhile. */
__BEGIN_C
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void _local_bh_enable(void);
__END_C
#define local_bh_disable() preempt_count_add(SOFTIRQ_DISABLE_OFFSET)
#define local_bh_enable() __local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET)
