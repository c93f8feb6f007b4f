/* Processor numbers. Two hardware threads; the running one's number is in
 * its thread_info. */
#pragma once

#include <asm/thread_info.h>

#define NR_CPUS 2
#define raw_smp_processor_id() (current_thread_info()->cpu)
#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() ({ preempt_disable(); smp_processor_id(); })
#define put_cpu() preempt_enable()

/* Cross-processor function calls. */
#include <vexlo/compiler.h>
#include <vexlo/llist.h>

struct cpumask;
typedef void (*smp_call_func_t)(void *info);

struct call_single_data {
    struct llist_node llist;
    smp_call_func_t func;
    void *info;
    unsigned int flags;
};

__BEGIN_C
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, struct call_single_data *csd);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
int smp_call_function(smp_call_func_t func, void *info, int wait);
int on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), smp_call_func_t func, void *info,
                      bool wait, unsigned int gfp_flags);
void kick_all_cpus_sync(void);
void wake_up_all_idle_cpus(void);
void generic_smp_call_function_single_interrupt(void);
void smp_announce(void);
void arch_disable_smp_support(void);
__END_C
