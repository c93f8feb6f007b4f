/* Processor masks: bit n for hardware thread n. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/smp.h>

struct cpumask {
    unsigned long bits[1];
};

__BEGIN_C
extern struct cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
extern const struct cpumask __cpu_all_mask;
extern int nr_cpu_ids;
extern unsigned int setup_max_cpus;
void set_cpu_possible(unsigned int cpu, bool possible);
void set_cpu_present(unsigned int cpu, bool present);
void set_cpu_online(unsigned int cpu, bool online);
void set_cpu_active(unsigned int cpu, bool active);
void setup_nr_cpu_ids(void);
__END_C

#define cpu_possible_mask (&__cpu_possible_mask)
#define cpu_online_mask (&__cpu_online_mask)
#define cpu_present_mask (&__cpu_present_mask)
#define cpu_active_mask (&__cpu_active_mask)
#define cpu_all_mask (&__cpu_all_mask)
#define cpu_possible(cpu) ((__cpu_possible_mask.bits[0] >> (cpu)) & 1)
#define cpu_online(cpu) ((__cpu_online_mask.bits[0] >> (cpu)) & 1)
#define cpumask_clear(m) ((m)->bits[0] = 0)
