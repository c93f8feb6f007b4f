/* Stopping processors: a function run by a processor's stopper thread with
 * nothing else running there, and stop_machine, which holds every online
 * processor with interrupts off while a function runs. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/cpumask.h>
#include <vexlo/list.h>

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;

struct cpu_stop_work {
    struct list_head list;
    cpu_stop_fn_t fn;
    void *arg;
    struct cpu_stop_done *done;
};

__BEGIN_C
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg,
                         struct cpu_stop_work *work_buf);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
void stop_machine_park(int cpu);
extern bool stop_machine_initialized;
__END_C
