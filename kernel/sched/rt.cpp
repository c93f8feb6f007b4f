// The real-time class: FIFO and round-robin tasks at priorities 0 to 99,
// one FIFO list per priority. Surplus tasks are pushed to a processor
// running something less urgent and pulled back when a processor's
// priority drops; the class as a whole may use 950 ms of every second.
#include "sched.h"
#include "topology.h"

#include <vexlo/bug.h>
#include <vexlo/hrtimer.h>
#include <vexlo/math64.h>
#include <uapi/asm/resource.h>
#include <vexlo/ktime.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>

extern "C" {

void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
int sched_rr_timeslice = RR_TIMESLICE;
unsigned int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
struct rt_bandwidth def_rt_bandwidth;

void add_nr_running(struct rq *rq, unsigned int n)
{
    unsigned int before = rq->nr_running;
    rq->nr_running += n;
    if (before < 2 && rq->nr_running >= 2 && rq->rd && !rq->rd->overload)
        rq->rd->overload = true;
}

// Takes the second run-queue lock with the first held; true when the
// first was released meanwhile (the caller re-checks what it saw).
bool double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
    if (raw_spin_trylock(&busiest->lock))
        return false;
    if (busiest < this_rq) {
        raw_spin_unlock(&this_rq->lock);
        raw_spin_lock(&busiest->lock);
        raw_spin_lock(&this_rq->lock);
        return true;
    }
    raw_spin_lock(&busiest->lock);
    return false;
}

void move_task_locked(struct rq *src_rq, struct rq *dst_rq, struct task_struct *p)
{
    deactivate_task(src_rq, p, 0);
    set_task_cpu(p, dst_rq->cpu);
    activate_task(dst_rq, p, 0);
}

int push_task_to(struct rq *rq, struct rq *target, struct task_struct *p)
{
    move_task_locked(rq, target, p);
    resched_curr(target);
    raw_spin_unlock(&target->lock);
    atomic_dec(&p->usage);
    return 1;
}

bool push_retry_with(struct rq *rq, struct task_struct **next, struct task_struct *first)
{
    struct task_struct *p = *next;
    atomic_dec(&p->usage);
    if (!first || (task_cpu(p) == (unsigned)rq->cpu && first == p))
        return false;
    *next = first;
    return true;
}

}  // extern "C"

namespace {

constexpr u64 RUNTIME_INF = ~0ull;

inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
    return container_of(rt_se, struct task_struct, rt);
}
inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }
inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }
inline bool is_rt_or_dl(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }
inline bool rt_overloaded(struct rq *rq) { return atomic_read(&rq->rd->rto_count); }

int first_set_prio(const struct rt_prio_array *a)
{
    for (int w = 0; w < 4; w++)
        if (a->bitmap[w])
            return w * 32 + __builtin_ctz(a->bitmap[w]);
    return MAX_RT_PRIO;
}

void dequeue_top_rt_rq(struct rt_rq *rt_rq, struct rq *rq)
{
    if (!rt_rq->rt_queued)
        return;
    BUG_ON(!rq->nr_running);
    rq->nr_running -= rt_rq->rt_nr_running;
    rt_rq->rt_queued = 0;
}

void enqueue_top_rt_rq(struct rt_rq *rt_rq, struct rq *rq)
{
    if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
        return;
    add_nr_running(rq, rt_rq->rt_nr_running);
    rt_rq->rt_queued = 1;
}

void update_rt_migration(struct rt_rq *rt_rq, struct rq *rq)
{
    rt_rq->overloaded = rd_overload_update(rq->cpu, rq->online, rt_rq->overloaded,
                                           rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1,
                                           &rq->rd->rto_mask, &rq->rd->rto_count);
}

void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    plist_node_init(&p->pushable_tasks, p->prio);
    plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (p->prio < rq->rt.next_prio)
        rq->rt.next_prio = p->prio;
}

void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
    plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
    if (!plist_head_empty(&rq->rt.pushable_tasks))
        rq->rt.next_prio = plist_first(&rq->rt.pushable_tasks)->prio;
    else
        rq->rt.next_prio = MAX_RT_PRIO;
}

inline bool has_pushable_tasks(struct rq *rq) { return !plist_head_empty(&rq->rt.pushable_tasks); }

void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
    if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
        return;
    if (hrtimer_active(&rt_b->rt_period_timer))
        return;
    raw_spin_lock(&rt_b->rt_runtime_lock);
    start_bandwidth_timer(&rt_b->rt_period_timer, (ktime_t)rt_b->rt_period);
    raw_spin_unlock(&rt_b->rt_runtime_lock);
}

// Borrows spare budget from the other processors of the root domain, up
// to a whole period.
void balance_runtime(struct rt_rq *rt_rq, struct rq *rq)
{
    if (rt_rq->rt_time <= rt_rq->rt_runtime)
        return;
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
    struct rt_bandwidth *rt_b = &def_rt_bandwidth;
    raw_spin_lock(&rt_b->rt_runtime_lock);
    u64 period = rt_b->rt_period;
    unsigned int weight = __builtin_popcountl(rq->rd->span.bits[0]);
    for (int i = 0; i < NR_CPUS; i++) {
        if (!((rq->rd->span.bits[0] >> i) & 1))
            continue;
        struct rt_rq *iter = &cpu_rq(i)->rt;
        if (iter == rt_rq)
            continue;
        raw_spin_lock(&iter->rt_runtime_lock);
        if (iter->rt_runtime != RUNTIME_INF) {
            s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
            if (diff > 0) {
                diff = (s64)div64_u64((u64)diff, weight ? weight : 1);
                if (rt_rq->rt_runtime + (u64)diff > period)
                    diff = (s64)(period - rt_rq->rt_runtime);
                iter->rt_runtime -= (u64)diff;
                rt_rq->rt_runtime += (u64)diff;
            }
        }
        bool full = rt_rq->rt_runtime == period;
        raw_spin_unlock(&iter->rt_runtime_lock);
        if (full)
            break;
    }
    raw_spin_unlock(&rt_b->rt_runtime_lock);
    raw_spin_lock(&rt_rq->rt_runtime_lock);
}

bool sched_rt_runtime_exceeded(struct rt_rq *rt_rq, struct rq *rq)
{
    if (rt_rq->rt_throttled)
        return true;
    if (rt_rq->rt_runtime >= def_rt_bandwidth.rt_period)
        return false;
    balance_runtime(rt_rq, rq);
    if (rt_rq->rt_runtime == RUNTIME_INF)
        return false;
    if (rt_rq->rt_time > rt_rq->rt_runtime) {
        if (def_rt_bandwidth.rt_runtime) {
            rt_rq->rt_throttled = 1;
            static bool once;
            if (!once) {
                once = true;
                printk_deferred("sched: RT throttling activated\n");
            }
        } else {
            rt_rq->rt_time = 0;
        }
    }
    if (rt_rq->rt_throttled) {
        dequeue_top_rt_rq(rt_rq, rq);
        return true;
    }
    return false;
}

void update_curr_rt(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (curr->sched_class != &rt_sched_class)
        return;
    s64 delta = (s64)(rq->clock_task - curr->se.run_start);
    if (delta <= 0)
        return;
    curr->se.total_runtime += (u64)delta;
    account_group_exec_runtime(curr, (u64)delta);
    curr->se.run_start = rq->clock_task;
    rq->rt_avg += (u64)delta * SCHED_CAPACITY_SCALE;
    struct rt_rq *rt_rq = &rq->rt;
    if (!rt_bandwidth_enabled() || rt_rq->rt_runtime == RUNTIME_INF)
        return;
    raw_spin_lock(&rt_rq->rt_runtime_lock);
    rt_rq->rt_time += (u64)delta;
    if (sched_rt_runtime_exceeded(rt_rq, rq))
        resched_curr(rq);
    raw_spin_unlock(&rt_rq->rt_runtime_lock);
}

void inc_rt_tasks(struct task_struct *p, struct rq *rq)
{
    struct rt_rq *rt_rq = &rq->rt;
    int prio = p->prio;
    WARN_ON(!rt_prio(prio));
    rt_rq->rt_nr_running++;
    if (prio < rt_rq->highest_prio) {
        rt_rq->highest_prio = prio;
        if (rq->online)
            cpupri_set(&rq->rd->cpupri, rq->cpu, prio);
    }
    rt_rq->rt_nr_total++;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory++;
    update_rt_migration(rt_rq, rq);
    start_rt_bandwidth(&def_rt_bandwidth);
}

void dec_rt_tasks(struct task_struct *p, struct rq *rq)
{
    struct rt_rq *rt_rq = &rq->rt;
    int prio = p->prio, old = rt_rq->highest_prio;
    WARN_ON(!rt_prio(prio) || !rt_rq->rt_nr_running);
    rt_rq->rt_nr_running--;
    if (!rt_rq->rt_nr_running)
        rt_rq->highest_prio = MAX_RT_PRIO;
    else if (prio == rt_rq->highest_prio)
        rt_rq->highest_prio = first_set_prio(&rt_rq->active);
    if (rt_rq->highest_prio != old && rq->online)
        cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio);
    rt_rq->rt_nr_total--;
    if (p->nr_cpus_allowed > 1)
        rt_rq->rt_nr_migratory--;
    update_rt_migration(rt_rq, rq);
}

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct rt_rq *rt_rq = &rq->rt;
    struct sched_rt_entity *rt_se = &p->rt;
    if (flags & ENQUEUE_WAKEUP)
        rt_se->timeout = 0;
    dequeue_top_rt_rq(rt_rq, rq);
    struct list_head *queue = &rt_rq->active.queue[p->prio];
    if (flags & ENQUEUE_HEAD)
        list_add(&rt_se->run_list, queue);
    else
        list_add_tail(&rt_se->run_list, queue);
    rt_rq->active.bitmap[p->prio / 32] |= 1u << (p->prio % 32);
    inc_rt_tasks(p, rq);
    enqueue_top_rt_rq(rt_rq, rq);
    if (rq->curr != p && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
    struct rt_rq *rt_rq = &rq->rt;
    update_curr_rt(rq);
    dequeue_top_rt_rq(rt_rq, rq);
    list_del_init(&p->rt.run_list);
    if (list_empty(&rt_rq->active.queue[p->prio]))
        rt_rq->active.bitmap[p->prio / 32] &= ~(1u << (p->prio % 32));
    dec_rt_tasks(p, rq);
    enqueue_top_rt_rq(rt_rq, rq);
    dequeue_pushable_task(rq, p);
}

void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
    struct list_head *queue = &rq->rt.active.queue[p->prio];
    if (head)
        list_move(&p->rt.run_list, queue);
    else
        list_move_tail(&p->rt.run_list, queue);
}

void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

// The first CPU of the lowest priority level below p's that p may use.
int find_lowest_rq(struct task_struct *task)
{
    struct cpumask lowest_mask;
    if (task->nr_cpus_allowed == 1)
        return -1;
    if (!cpupri_find(&task_rq(task)->rd->cpupri, task, &lowest_mask))
        return -1;
    int cpu = task_cpu(task);
    if ((lowest_mask.bits[0] >> cpu) & 1)
        return cpu;
    int this_cpu = smp_processor_id();
    if ((lowest_mask.bits[0] >> this_cpu) & 1)
        return this_cpu;
    return lowest_mask.bits[0] ? __builtin_ctzl(lowest_mask.bits[0]) : -1;
}

int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    if (!(sd_flag & (SD_BALANCE_WAKE | SD_BALANCE_FORK)))
        return cpu;
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (curr && is_rt_or_dl(curr) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
        int target = find_lowest_rq(p);
        if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio)
            cpu = target;
    }
    return cpu;
}

void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->prio < rq->curr->prio)
        resched_curr(rq);
}

struct task_struct *pick_next_rt_task(struct rq *rq)
{
    int idx = first_set_prio(&rq->rt.active);
    BUG_ON(idx >= MAX_RT_PRIO);
    return rt_task_of(list_first_entry(&rq->rt.active.queue[idx], struct sched_rt_entity, run_list));
}

int pull_rt_task(struct rq *this_rq);

// Moves the most urgent waiting task of rq to a processor running
// something less urgent: 1 when one moved.
int push_rt_task(struct rq *rq)
{
    if (!rq->rt.overloaded || !has_pushable_tasks(rq))
        return 0;
    struct task_struct *next_task =
        container_of(plist_first(&rq->rt.pushable_tasks), struct task_struct, pushable_tasks);
retry:
    if (WARN_ON(next_task == rq->curr))
        return 0;
    if (next_task->prio < rq->curr->prio) {
        resched_curr(rq);
        return 0;
    }
    atomic_inc(&next_task->usage);
    struct rq *lowest_rq = nullptr;
    for (int tries = 0; tries < 3; tries++) {
        int cpu = find_lowest_rq(next_task);
        if (cpu == -1 || cpu == rq->cpu)
            break;
        struct rq *l = cpu_rq(cpu);
        if (l->rt.highest_prio <= next_task->prio)
            break;
        if (double_lock_balance(rq, l)) {
            if (task_rq(next_task) != rq || !((next_task->cpus_allowed.bits[0] >> cpu) & 1) ||
                task_running(rq, next_task) || !task_on_rq_queued(next_task)) {
                raw_spin_unlock(&l->lock);
                break;
            }
        }
        if (l->rt.highest_prio > next_task->prio) {
            lowest_rq = l;
            break;
        }
        raw_spin_unlock(&l->lock);
    }
    if (!lowest_rq) {
        struct task_struct *first =
            has_pushable_tasks(rq) ? container_of(plist_first(&rq->rt.pushable_tasks), struct task_struct, pushable_tasks)
                                   : nullptr;
        if (push_retry_with(rq, &next_task, first))
            goto retry;
        return 0;
    }
    return push_task_to(rq, lowest_rq, next_task);
}

constexpr int RT_PUSH_IPI_EXECUTING = 1;
constexpr int RT_PUSH_IPI_RESTART = 2;

// The next overloaded processor after the request's current one (once
// round, ending before the asking processor) with a waiting task more
// urgent than what the asker runs; NR_CPUS when there is none.
int find_next_push_cpu(struct rq *rq)
{
    int this_cpu = rq->cpu, cpu = rq->rt.push_cpu;
    bool wrapped = false;
    for (;;) {
        if (++cpu >= NR_CPUS) {
            if (wrapped)
                return NR_CPUS;
            wrapped = true;
            cpu = 0;
        }
        if (cpu == this_cpu)
            return NR_CPUS;
        if (!((rq->rd->rto_mask.bits[0] >> cpu) & 1))
            continue;
        if (READ_ONCE(cpu_rq(cpu)->rt.next_prio) < rq->rt.highest_prio) {
            rq->rt.push_cpu = cpu;
            return cpu;
        }
    }
}

// Instead of taking another processor's lock to pull, ask the overloaded
// processors in turn to push their waiting tasks here.
void tell_cpu_to_push(struct rq *rq)
{
    struct rt_rq *rt_rq = &rq->rt;
    if (READ_ONCE(rt_rq->push_flags) & RT_PUSH_IPI_EXECUTING) {
        raw_spin_lock(&rt_rq->push_lock);
        if (rt_rq->push_flags & RT_PUSH_IPI_EXECUTING) {
            // The travelling request starts its round again when done.
            rt_rq->push_flags |= RT_PUSH_IPI_RESTART;
            raw_spin_unlock(&rt_rq->push_lock);
            return;
        }
        raw_spin_unlock(&rt_rq->push_lock);
    }
    rt_rq->push_cpu = rq->cpu;
    int cpu = find_next_push_cpu(rq);
    if (cpu >= NR_CPUS)
        return;
    rt_rq->push_flags = RT_PUSH_IPI_EXECUTING;
    irq_work_queue_on(&rt_rq->push_work, cpu);
}

// Interrupt work on an overloaded processor: push, then hand the request
// on to the next one.
void push_irq_work_func(struct irq_work *work)
{
    struct rt_rq *rt_rq = container_of(work, struct rt_rq, push_work);
    struct rq *src_rq = container_of(rt_rq, struct rq, rt);
    int this_cpu = (int)smp_processor_id();
    for (;;) {
        WARN_ON_ONCE(rt_rq->push_cpu != this_cpu);
        struct rq *rq = cpu_rq(this_cpu);
        if (!plist_head_empty(&rq->rt.pushable_tasks)) {
            raw_spin_lock(&rq->lock);
            push_rt_task(rq);
            raw_spin_unlock(&rq->lock);
        }
        raw_spin_lock(&rt_rq->push_lock);
        if (rt_rq->push_flags & RT_PUSH_IPI_RESTART) {
            rt_rq->push_flags &= ~RT_PUSH_IPI_RESTART;
            rt_rq->push_cpu = src_rq->cpu;
        }
        int cpu = find_next_push_cpu(src_rq);
        if (cpu >= NR_CPUS)
            rt_rq->push_flags &= ~RT_PUSH_IPI_EXECUTING;
        raw_spin_unlock(&rt_rq->push_lock);
        if (cpu >= NR_CPUS)
            return;
        if (cpu != this_cpu) {
            irq_work_queue_on(&rt_rq->push_work, cpu);
            return;
        }
    }
}

// This processor's priority dropped: take over a more urgent waiting task
// from an overloaded processor.
int pull_rt_task(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu, ret = 0;
    if (!rt_overloaded(this_rq))
        return 0;
    smp_rmb();
    if (sched_feat(12)) {
        tell_cpu_to_push(this_rq);
        return 0;
    }
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == this_cpu || !((this_rq->rd->rto_mask.bits[0] >> cpu) & 1))
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        if (src_rq->rt.next_prio >= this_rq->rt.highest_prio)
            continue;
        double_lock_balance(this_rq, src_rq);
        struct task_struct *p = nullptr, *q;
        plist_for_each_entry(q, &src_rq->rt.pushable_tasks, pushable_tasks)
        {
            if (!task_running(src_rq, q) && ((q->cpus_allowed.bits[0] >> this_cpu) & 1)) {
                p = q;
                break;
            }
        }
        if (p && p->prio < this_rq->rt.highest_prio && p->prio >= src_rq->curr->prio && task_on_rq_queued(p)) {
            ret = 1;
            move_task_locked(src_rq, this_rq, p);
        }
        raw_spin_unlock(&src_rq->lock);
    }
    return ret;
}

struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
    struct rt_rq *rt_rq = &rq->rt;
    if (rt_rq->highest_prio > prev->prio) {
        pull_rt_task(rq);
        if ((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running)
            return RETRY_TASK;
    }
    if (prev->sched_class == &rt_sched_class)
        update_curr_rt(rq);
    if (!rt_rq->rt_queued)
        return nullptr;
    prev->sched_class->put_prev_task(rq, prev);
    struct task_struct *p = pick_next_rt_task(rq);
    p->se.run_start = rq->clock_task;
    dequeue_pushable_task(rq, p);
    rq->post_schedule = has_pushable_tasks(rq);
    return p;
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
    update_curr_rt(rq);
    if (task_on_rq_queued(p) && p->nr_cpus_allowed > 1)
        enqueue_pushable_task(rq, p);
}

void post_schedule_rt(struct rq *rq)
{
    while (push_rt_task(rq))
        ;
}

void task_woken_rt(struct rq *rq, struct task_struct *p)
{
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_tasks(rq) &&
        p->nr_cpus_allowed > 1 && is_rt_or_dl(rq->curr) &&
        (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
        while (push_rt_task(rq))
            ;
}

void set_cpus_allowed_rt(struct task_struct *p, const struct cpumask *new_mask)
{
    if (!task_on_rq_queued(p))
        return;
    int weight = __builtin_popcountl(new_mask->bits[0]);
    if ((p->nr_cpus_allowed > 1) == (weight > 1))
        return;
    struct rq *rq = task_rq(p);
    if (weight <= 1) {
        if (!task_current(rq, p))
            dequeue_pushable_task(rq, p);
        BUG_ON(!rq->rt.rt_nr_migratory);
        rq->rt.rt_nr_migratory--;
    } else {
        if (!task_current(rq, p))
            enqueue_pushable_task(rq, p);
        rq->rt.rt_nr_migratory++;
    }
    update_rt_migration(&rq->rt, rq);
}

void set_curr_task_rt(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.run_start = rq->clock_task;
    dequeue_pushable_task(rq, p);
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
    update_curr_rt(rq);
    // The real-time run limit: count the ticks run since the last sleep
    // and, past the limit, make the next processor-time check see it.
    unsigned long soft = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_cur);
    if (soft != RLIM_INFINITY) {
        unsigned long hard = READ_ONCE(p->signal->rlim[RLIMIT_RTTIME].rlim_max);
        unsigned long max = (min(soft, hard) + USEC_PER_SEC / HZ - 1) / (USEC_PER_SEC / HZ);
        p->rt.timeout++;
        if (p->rt.timeout > max)
            p->cputime_expires.sched_exp = p->se.total_runtime;
    }
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt.time_slice)
        return;
    p->rt.time_slice = sched_rr_timeslice;
    if (p->rt.run_list.prev != p->rt.run_list.next) {
        requeue_task_rt(rq, p, 0);
        resched_curr(rq);
    }
}

void switched_from_rt(struct rq *rq, struct task_struct *p)
{
    if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
        return;
    if (pull_rt_task(rq))
        resched_curr(rq);
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
    if (!task_on_rq_queued(p) || task_current(rq, p))
        return;
    if (p->nr_cpus_allowed > 1 && rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p))
        return;
    if (p->prio < rq->curr->prio)
        resched_curr(rq);
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!task_on_rq_queued(p))
        return;
    if (task_current(rq, p)) {
        if (oldprio < p->prio)
            pull_rt_task(rq);
        if (p->prio > rq->rt.highest_prio && rq->curr == p)
            resched_curr(rq);
    } else if (p->prio < rq->curr->prio) {
        resched_curr(rq);
    }
}

unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
    return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

void rq_online_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rd_overload_set(rq->cpu, &rq->rd->rto_mask, &rq->rd->rto_count);
    if (scheduler_running) {
        raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
        raw_spin_lock(&rq->rt.rt_runtime_lock);
        rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
        rq->rt.rt_time = 0;
        rq->rt.rt_throttled = 0;
        raw_spin_unlock(&rq->rt.rt_runtime_lock);
        raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
    }
    cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio);
}

void rq_offline_rt(struct rq *rq)
{
    if (rq->rt.overloaded)
        rd_overload_clear(rq->cpu, &rq->rd->rto_mask, &rq->rd->rto_count);
    if (scheduler_running) {
        struct rt_rq *rt_rq = &rq->rt;
        raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        // Take back what this queue lent, or give back what it borrowed.
        if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != def_rt_bandwidth.rt_runtime) {
            s64 want = (s64)(def_rt_bandwidth.rt_runtime - rt_rq->rt_runtime);
            for (int i = 0; i < NR_CPUS && want; i++) {
                if (!((rq->rd->span.bits[0] >> i) & 1) || i == rq->cpu)
                    continue;
                struct rt_rq *iter = &cpu_rq(i)->rt;
                raw_spin_lock(&iter->rt_runtime_lock);
                if (iter->rt_runtime != RUNTIME_INF) {
                    s64 diff = want > 0 ? min((s64)iter->rt_runtime, want) : want;
                    iter->rt_runtime -= (u64)diff;
                    want -= diff;
                }
                raw_spin_unlock(&iter->rt_runtime_lock);
            }
            WARN_ON(want);
        }
        rt_rq->rt_runtime = RUNTIME_INF;
        rt_rq->rt_throttled = 0;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
        raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
        if (rt_rq->rt_nr_running) {
            enqueue_top_rt_rq(rt_rq, rq);
            resched_curr(rq);
        }
    }
    cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

// Each period the used time of every queue is aged by a budget's worth;
// throttled queues whose use fell below their budget run again.
int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, int overrun)
{
    int idle = 1, throttled = 0;
    for (int i = 0; i < NR_CPUS; i++) {
        if (!cpu_online(i))
            continue;
        struct rq *rq = cpu_rq(i);
        struct rt_rq *rt_rq = &rq->rt;
        int enqueue = 0;
        raw_spin_lock(&rq->lock);
        if (rt_rq->rt_time) {
            raw_spin_lock(&rt_rq->rt_runtime_lock);
            if (rt_rq->rt_throttled)
                balance_runtime(rt_rq, rq);
            u64 runtime = rt_rq->rt_runtime;
            rt_rq->rt_time -= min(rt_rq->rt_time, (u64)overrun * runtime);
            if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
                rt_rq->rt_throttled = 0;
                enqueue = 1;
                if (rt_rq->rt_nr_running && rq->curr == rq->idle)
                    rq->clock_skip_update = 0;
            }
            if (rt_rq->rt_time || rt_rq->rt_nr_running)
                idle = 0;
            raw_spin_unlock(&rt_rq->rt_runtime_lock);
        } else if (rt_rq->rt_nr_running) {
            idle = 0;
            if (!rt_rq->rt_throttled)
                enqueue = 1;
        }
        if (rt_rq->rt_throttled)
            throttled = 1;
        if (enqueue && rt_rq->rt_nr_running) {
            enqueue_top_rt_rq(rt_rq, rq);
            resched_curr(rq);
        }
        raw_spin_unlock(&rq->lock);
    }
    if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
        return 1;
    return idle;
}

enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
    struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
    int idle = 0;
    for (;;) {
        ktime_t now = hrtimer_cb_get_time(timer);
        int overrun = (int)hrtimer_forward(timer, now, (ktime_t)rt_b->rt_period);
        if (!overrun)
            break;
        idle = do_sched_rt_period_timer(rt_b, overrun);
    }
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

}  // namespace

extern "C" {

const struct sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_task_rt,
    .dequeue_task = dequeue_task_rt,
    .yield_task = yield_task_rt,
    .check_preempt_curr = check_preempt_curr_rt,
    .pick_next_task = pick_next_task_rt,
    .put_prev_task = put_prev_task_rt,
    .select_task_rq = select_task_rq_rt,
    .post_schedule = post_schedule_rt,
    .task_woken = task_woken_rt,
    .set_cpus_allowed = set_cpus_allowed_rt,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_task_rt,
    .task_tick = task_tick_rt,
    .switched_from = switched_from_rt,
    .switched_to = switched_to_rt,
    .prio_changed = prio_changed_rt,
    .get_rr_interval = get_rr_interval_rt,
    .update_curr = update_curr_rt,
};

void init_rt_rq(struct rt_rq *rt_rq)
{
    for (int i = 0; i < MAX_RT_PRIO; i++)
        INIT_LIST_HEAD(&rt_rq->active.queue[i]);
    for (int w = 0; w < 4; w++)
        rt_rq->active.bitmap[w] = 0;
    rt_rq->active.bitmap[MAX_RT_PRIO / 32] |= 1u << (MAX_RT_PRIO % 32);
    rt_rq->highest_prio = rt_rq->next_prio = MAX_RT_PRIO;
    rt_rq->rt_nr_running = rt_rq->rt_nr_migratory = rt_rq->rt_nr_total = 0;
    rt_rq->overloaded = 0;
    plist_head_init(&rt_rq->pushable_tasks);
    rt_rq->rt_queued = rt_rq->rt_throttled = 0;
    rt_rq->push_flags = 0;
    rt_rq->push_cpu = NR_CPUS;
    raw_spin_lock_init(&rt_rq->push_lock);
    init_irq_work(&rt_rq->push_work, push_irq_work_func);
    rt_rq->rt_time = 0;
    rt_rq->rt_runtime = 0;
    raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
    rt_b->rt_period = period;
    rt_b->rt_runtime = runtime;
    raw_spin_lock_init(&rt_b->rt_runtime_lock);
    hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rt_b->rt_period_timer.function = sched_rt_period_timer;
}

void start_bandwidth_timer(struct hrtimer *period_timer, ktime_t period)
{
    while (!hrtimer_active(period_timer)) {
        ktime_t now = hrtimer_cb_get_time(period_timer);
        hrtimer_forward(period_timer, now, period);
        ktime_t soft = period_timer->_softexpires, hard = period_timer->node.expires;
        __hrtimer_start_range_ns(period_timer, soft, (u64)(hard - soft), HRTIMER_MODE_ABS_PINNED, 0);
    }
}

bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
    return hrtimer_active(&def_rt_bandwidth.rt_period_timer) || rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

}  // extern "C"
