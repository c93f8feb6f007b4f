// Processor masks and the processor-hotplug read lock. Stand-in: hotplug
// never happens at this stage, so the lock is a no-op.
#include <vexlo/cpumask.h>
#include <vexlo/bitops.h>

extern "C" {

struct cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
const struct cpumask __cpu_all_mask = {{(1UL << NR_CPUS) - 1}};
int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;

static void assign(struct cpumask *m, unsigned int cpu, bool on)
{
    if (on)
        set_bit(cpu, m->bits);
    else
        clear_bit(cpu, m->bits);
}

void set_cpu_possible(unsigned int cpu, bool v) { assign(&__cpu_possible_mask, cpu, v); }
void set_cpu_present(unsigned int cpu, bool v) { assign(&__cpu_present_mask, cpu, v); }
void set_cpu_online(unsigned int cpu, bool v) { assign(&__cpu_online_mask, cpu, v); }
void set_cpu_active(unsigned int cpu, bool v) { assign(&__cpu_active_mask, cpu, v); }

void setup_nr_cpu_ids(void) { nr_cpu_ids = fls(__cpu_possible_mask.bits[0]); }

void get_online_cpus(void) {}
void put_online_cpus(void) {}

}  // extern "C"
