// Load averages, the per-CPU load history and CPU-time charging.
//
// Load averages: every 5 s (plus one tick) each CPU folds its count of
// runnable and uninterruptible tasks into calc_load_tasks; 10 ticks later
// the CPU that advances jiffies decays the three averages (1, 5 and 15
// minutes) toward it, in fixed point with 11 fraction bits.
#include "sched.h"

#include <vexlo/math64.h>
#include <vexlo/preempt.h>

namespace {

constexpr unsigned long FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;
constexpr unsigned long EXP_1 = 1884, EXP_5 = 2014, EXP_15 = 2037;

unsigned long avenrun[3];
atomic_t calc_load_tasks;
unsigned long calc_load_update = INITIAL_JIFFIES + LOAD_FREQ;
int calc_load_idx;
atomic_t calc_load_idle[2];

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    return (load * exp + active * (FIXED_1 - exp) + FIXED_1 / 2) >> FSHIFT;
}

// x^n in the same fixed point, each product rounded.
unsigned long fixed_power_int(unsigned long x, unsigned int n)
{
    unsigned long result = FIXED_1;
    while (n) {
        if (n & 1)
            result = (result * x + FIXED_1 / 2) >> FSHIFT;
        n >>= 1;
        if (n)
            x = (x * x + FIXED_1 / 2) >> FSHIFT;
    }
    return result;
}

long calc_load_fold_active(struct rq *rq)
{
    long nr_active = rq->nr_running + rq->nr_uninterruptible;
    long delta = 0;
    if (nr_active != rq->calc_load_active) {
        delta = nr_active - rq->calc_load_active;
        rq->calc_load_active = nr_active;
    }
    return delta;
}

// Missed-tick decay of the load history, index 1 to 4.
const unsigned char degrade_zero_ticks[5] = {0, 8, 32, 64, 128};
const unsigned char degrade_factor[5][7] = {
    {0, 0, 0, 0, 0, 0, 0},           {64, 32, 8, 0, 0, 0, 0},        {96, 72, 40, 12, 1, 0, 0},
    {112, 98, 75, 43, 15, 1, 0},     {120, 112, 98, 76, 45, 16, 2},
};

unsigned long decay_load_missed(unsigned long load, unsigned long missed, int idx)
{
    if (!missed)
        return load;
    if (missed >= degrade_zero_ticks[idx])
        return 0;
    if (idx == 1)
        return load >> missed;
    for (int j = 0; missed; j++, missed >>= 1)
        if (missed & 1)
            load = (load * degrade_factor[idx][j]) >> 7;
    return load;
}

void __update_cpu_load(struct rq *rq, unsigned long this_load, unsigned long pending)
{
    rq->nr_load_updates++;
    rq->cpu_load[0] = this_load;
    for (int i = 1, scale = 2; i < 5; i++, scale += scale) {
        unsigned long old = decay_load_missed(rq->cpu_load[i], pending - 1, i);
        unsigned long nw = this_load;
        if (nw > old)
            nw += scale - 1;
        rq->cpu_load[i] = (old * (scale - 1) + nw) >> i;
    }
    while (rq->clock - rq->age_stamp > 500000000ull) {
        rq->age_stamp += 500000000ull;
        rq->rt_avg /= 2;
    }
}

void account_user_time(struct task_struct *p, unsigned long t)
{
    p->utime += t;
    p->utimescaled += t;
    account_group_user_time(p, t);
    int idx = PRIO_TO_NICE(p->static_prio) > 0 ? CPUTIME_NICE : CPUTIME_USER;
    kernel_cpustat[smp_processor_id()].cpustat[idx] += t;
}

void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long t)
{
    int idx;
    if ((preempt_count() & HARDIRQ_MASK) - hardirq_offset)
        idx = CPUTIME_IRQ;
    else if (in_serving_softirq())
        idx = CPUTIME_SOFTIRQ;
    else
        idx = CPUTIME_SYSTEM;
    p->stime += t;
    p->stimescaled += t;
    account_group_system_time(p, t);
    kernel_cpustat[smp_processor_id()].cpustat[idx] += t;
}

void account_idle_time(unsigned long t)
{
    struct rq *rq = this_rq();
    int idx = atomic_read(&rq->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE;
    kernel_cpustat[smp_processor_id()].cpustat[idx] += t;
}

// Raises *prev to v, never lowering it.
void raise_only(unsigned long *prev, unsigned long v)
{
    for (;;) {
        unsigned long old = READ_ONCE(*prev);
        if (v <= old || cmpxchg(prev, old, v) == old)
            return;
    }
}

}  // namespace

extern "C" {

struct kernel_cpustat kernel_cpustat[NR_CPUS];

void calc_global_load(unsigned long ticks)
{
    if (time_before(jiffies, calc_load_update + 10))
        return;
    int idx = calc_load_idx & 1;
    if (atomic_read(&calc_load_idle[idx]))
        atomic_add(atomic_xchg(&calc_load_idle[idx], 0), &calc_load_tasks);
    long active = atomic_read(&calc_load_tasks);
    unsigned long a = active > 0 ? active * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, a);
    avenrun[1] = calc_load(avenrun[1], EXP_5, a);
    avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    calc_load_update += LOAD_FREQ;
    if (!time_before(jiffies, calc_load_update + 10)) {
        // The tick was stopped across several samples: catch up at once.
        unsigned int n = 1 + (jiffies - calc_load_update - 10) / LOAD_FREQ;
        avenrun[0] = calc_load(avenrun[0], fixed_power_int(EXP_1, n), a);
        avenrun[1] = calc_load(avenrun[1], fixed_power_int(EXP_5, n), a);
        avenrun[2] = calc_load(avenrun[2], fixed_power_int(EXP_15, n), a);
        calc_load_update += n * LOAD_FREQ;
    }
    smp_wmb();
    calc_load_idx++;
}

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (avenrun[i] + offset) << shift;
}

// A processor coming up takes its next fold time from the global sample.
void calc_load_prepare_cpu(struct rq *rq) { rq->calc_load_update = calc_load_update; }

// What a dead processor still counted goes to the global count.
void calc_load_migrate(struct rq *rq)
{
    long delta = calc_load_fold_active(rq);
    if (delta)
        atomic_add(delta, &calc_load_tasks);
}

void calc_load_enter_idle(void)
{
    long delta = calc_load_fold_active(this_rq());
    if (delta) {
        int idx = (calc_load_idx + (time_before(jiffies, calc_load_update) ? 0 : 1)) & 1;
        atomic_add(delta, &calc_load_idle[idx]);
    }
}

void calc_load_exit_idle(void)
{
    struct rq *rq = this_rq();
    if (time_before(jiffies, rq->calc_load_update))
        return;
    rq->calc_load_update = calc_load_update;
    if (time_before(jiffies, rq->calc_load_update + 10))
        rq->calc_load_update += LOAD_FREQ;
}

void update_cpu_load_active(struct rq *rq)
{
    rq->last_load_update_tick = jiffies;
    __update_cpu_load(rq, rq->cfs.runnable_load, 1);
    if (!time_before(jiffies, rq->calc_load_update)) {
        long delta = calc_load_fold_active(rq);
        if (delta)
            atomic_add(delta, &calc_load_tasks);
        rq->calc_load_update += LOAD_FREQ;
    }
}

// An idle processor balanced for by another: its history decays for the
// ticks it slept through (run-queue lock held).
void update_idle_cpu_load(struct rq *rq)
{
    unsigned long curr_jiffies = READ_ONCE(jiffies);
    if (rq->cfs.runnable_load || curr_jiffies == rq->last_load_update_tick)
        return;
    unsigned long pending = curr_jiffies - rq->last_load_update_tick;
    rq->last_load_update_tick = curr_jiffies;
    __update_cpu_load(rq, 0, pending);
}

void update_cpu_load_nohz(void)
{
    struct rq *rq = this_rq();
    unsigned long curr_jiffies = READ_ONCE(jiffies);
    if (curr_jiffies == rq->last_load_update_tick)
        return;
    unsigned long flags = arch_local_irq_save();
    raw_spin_lock(&rq->lock);
    unsigned long pending = curr_jiffies - rq->last_load_update_tick;
    if (pending) {
        rq->last_load_update_tick = curr_jiffies;
        __update_cpu_load(rq, 0, pending);
    }
    raw_spin_unlock(&rq->lock);
    arch_local_irq_restore(flags);
}

void account_process_tick(struct task_struct *p, int user_tick)
{
    struct rq *rq = this_rq();
    if (user_tick)
        account_user_time(p, 1);
    else if (p == rq->idle && (preempt_count() & HARDIRQ_MASK) == HARDIRQ_OFFSET &&
             !(preempt_count() & SOFTIRQ_MASK))
        account_idle_time(1);
    else
        account_system_time(p, HARDIRQ_OFFSET, 1);
}

void account_idle_ticks(unsigned long ticks) { account_idle_time(ticks); }

// Tasks of this processor sleeping on I/O (idle time is split by it).
unsigned long nr_iowait_cpu(int cpu) { return (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait); }

void cputime_adjust(unsigned long utime, unsigned long stime, u64 runtime_ns, unsigned long *prev_u,
                    unsigned long *prev_s, unsigned long *ut, unsigned long *st)
{
    unsigned long rtime = nsecs_to_jiffies(runtime_ns);
    if (*prev_u + *prev_s < rtime) {
        if (utime == 0) {
            stime = rtime;
        } else if (stime == 0) {
            utime = rtime;
        } else {
            stime = (unsigned long)div_u64((u64)stime * rtime, (u32)(stime + utime));
            utime = rtime - stime;
        }
        raise_only(prev_s, stime);
        raise_only(prev_u, utime);
    }
    *ut = *prev_u;
    *st = *prev_s;
}

void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
    extern u64 task_sched_runtime(struct task_struct *p);
    cputime_adjust(p->utime, p->stime, task_sched_runtime(p), &p->prev_cputime.utime,
                   &p->prev_cputime.stime, ut, st);
}

}  // extern "C"
