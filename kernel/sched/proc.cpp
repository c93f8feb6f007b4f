// Load averages: every 5 seconds the number of runnable and
// uninterruptible tasks is folded into three decaying averages (1, 5 and
// 15 minutes) in fixed point with 11 fraction bits.
#include "sched.h"

#include <vexlo/jiffies.h>

namespace {

constexpr unsigned long FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;

unsigned long avenrun[3];
unsigned long calc_load_update = INITIAL_JIFFIES + LOAD_FREQ;

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

}  // namespace

extern "C" {

void calc_global_load(unsigned long ticks)
{
    if (time_before(jiffies, calc_load_update + 10))
        return;
    long active = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        struct rq *rq = cpu_rq(cpu);
        active += rq->nr_running + rq->nr_uninterruptible;
    }
    if (active < 0)
        active = 0;
    unsigned long a = (unsigned long)active * FIXED_1;
    avenrun[0] = calc_load(avenrun[0], EXP_1, a);
    avenrun[1] = calc_load(avenrun[1], EXP_5, a);
    avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    calc_load_update += LOAD_FREQ;
}

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (avenrun[i] + offset) << shift;
}

}  // extern "C"
