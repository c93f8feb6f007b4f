/* Processor numbers. Two hardware threads; the running one's number is in
 * its thread_info. */
#pragma once

#include <asm/thread_info.h>

#define NR_CPUS 2
#define raw_smp_processor_id() (current_thread_info()->cpu)
#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()
