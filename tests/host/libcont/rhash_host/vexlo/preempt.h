/* Host section counts for the hash table's host tests: one thread. */
#pragma once
extern int host_preempt_count;
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define preempt_count() host_preempt_count
#define in_atomic() (host_preempt_count != 0)
#define local_bh_disable() (host_preempt_count += SOFTIRQ_DISABLE_OFFSET)
#define local_bh_enable() (host_preempt_count -= SOFTIRQ_DISABLE_OFFSET)
