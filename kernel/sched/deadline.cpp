// The deadline class: earliest deadline first over constant-bandwidth
// servers. A task may use its runtime within each period; once it is used
// up the task is throttled until its replenishment timer fires at the
// deadline. Processors of a root domain push and pull deadline tasks so
// that the earliest deadlines run, guided by the deadline heap.
#include "sched.h"
#include "topology.h"

#include <vexlo/bug.h>
#include <vexlo/hrtimer.h>
#include <vexlo/printk.h>

extern "C" {
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
struct dl_bandwidth def_dl_bandwidth;
}

namespace {

struct cpumask local_cpu_mask_dl[NR_CPUS];

inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
    return container_of(dl_se, struct task_struct, dl);
}
inline struct rq *rq_of_dl_se(struct sched_dl_entity *dl_se) { return task_rq(dl_task_of(dl_se)); }
inline bool on_dl_rq(struct sched_dl_entity *dl_se) { return !RB_EMPTY_NODE(&dl_se->rb_node); }
inline bool is_leftmost(struct task_struct *p, struct dl_rq *dl_rq) { return dl_rq->rb_leftmost == &p->dl.rb_node; }
inline bool migratory(const struct task_struct *p) { return p->nr_cpus_allowed > 1; }
inline bool dl_overloaded(struct rq *rq) { return atomic_read(&rq->rd->dlo_count); }
inline bool allows(const struct task_struct *p, int cpu) { return cpumask_test_cpu(cpu, &p->cpus_allowed); }
inline bool dl_entity_preempt(struct sched_dl_entity *a, struct sched_dl_entity *b)
{
    return a->dl_boosted || dl_time_before(a->deadline, b->deadline);
}

// The two deadline-ordered trees a task can be in: its queue's and the
// pushable one.
struct dl_tree {
    struct rb_node *(*node)(struct task_struct *);
    struct task_struct *(*owner)(struct rb_node *);
};
constexpr dl_tree queue_tree = {
    [](struct task_struct *p) { return &p->dl.rb_node; },
    [](struct rb_node *n) { return container_of(n, struct task_struct, dl.rb_node); },
};
constexpr dl_tree pushable_tree = {
    [](struct task_struct *p) { return &p->pushable_dl_tasks; },
    [](struct rb_node *n) { return container_of(n, struct task_struct, pushable_dl_tasks); },
};

// Inserts by deadline, keeping the cached leftmost node.
void tree_insert(const dl_tree &t, struct rb_root *root, struct rb_node **leftmost, struct task_struct *p)
{
    struct rb_node **link = &root->rb_node, *parent = nullptr;
    bool left = true;
    while (*link) {
        parent = *link;
        if (dl_time_before(p->dl.deadline, t.owner(parent)->dl.deadline)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            left = false;
        }
    }
    if (left)
        *leftmost = t.node(p);
    rb_link_node(t.node(p), parent, link);
    rb_insert_color(t.node(p), root);
}

void tree_erase(const dl_tree &t, struct rb_root *root, struct rb_node **leftmost, struct task_struct *p)
{
    if (*leftmost == t.node(p))
        *leftmost = rb_next(t.node(p));
    rb_erase(t.node(p), root);
    RB_CLEAR_NODE(t.node(p));
}

// ---- Pushable tasks ----

inline bool has_pushable_dl_tasks(struct rq *rq) { return !RB_EMPTY_ROOT(&rq->dl.pushable_dl_tasks_root); }

void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
    tree_insert(pushable_tree, &rq->dl.pushable_dl_tasks_root, &rq->dl.pushable_dl_tasks_leftmost, p);
}

void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
    if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
        return;
    tree_erase(pushable_tree, &rq->dl.pushable_dl_tasks_root, &rq->dl.pushable_dl_tasks_leftmost, p);
}

struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
    if (!has_pushable_dl_tasks(rq))
        return nullptr;
    struct task_struct *p = container_of(rq->dl.pushable_dl_tasks_leftmost, struct task_struct, pushable_dl_tasks);
    BUG_ON(task_cpu(p) != (unsigned)rq->cpu || task_running(rq, p) || !migratory(p) || !task_on_rq_queued(p) ||
           !dl_task(p));
    return p;
}

// ---- Counting and overload marking ----

void update_dl_migration(struct dl_rq *dl_rq, struct rq *rq)
{
    dl_rq->overloaded = rd_overload_update(rq->cpu, rq->online, dl_rq->overloaded,
                                           dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1,
                                           &rq->rd->dlo_mask, &rq->rd->dlo_count);
}

// The earliest queued deadline another processor could take from here.
u64 next_earliest_dl(struct rq *rq)
{
    if (!rq->dl.rb_leftmost)
        return 0;
    for (struct rb_node *n = rb_next(rq->dl.rb_leftmost); n; n = rb_next(n)) {
        struct task_struct *p = container_of(n, struct task_struct, dl.rb_node);
        if (!task_running(rq, p) && allows(p, rq->cpu))
            return dl_task(p) ? p->dl.deadline : 0;
    }
    return 0;
}

void inc_dl_tasks(struct task_struct *p, struct rq *rq)
{
    struct dl_rq *dl_rq = &rq->dl;
    u64 deadline = p->dl.deadline;
    WARN_ON(!dl_prio(p->prio));
    dl_rq->dl_nr_running++;
    add_nr_running(rq, 1);
    if (dl_rq->earliest_dl == 0 || dl_time_before(deadline, dl_rq->earliest_dl)) {
        dl_rq->next_dl = dl_rq->earliest_dl;
        dl_rq->earliest_dl = deadline;
        cpudl_set(&rq->rd->cpudl, rq->cpu, deadline, 1);
    } else if (dl_rq->next_dl == 0 || dl_time_before(deadline, dl_rq->next_dl)) {
        dl_rq->next_dl = next_earliest_dl(rq);
    }
    if (migratory(p))
        dl_rq->dl_nr_migratory++;
    update_dl_migration(dl_rq, rq);
}

void dec_dl_tasks(struct task_struct *p, struct rq *rq)
{
    struct dl_rq *dl_rq = &rq->dl;
    WARN_ON(!dl_prio(p->prio));
    WARN_ON(!dl_rq->dl_nr_running);
    dl_rq->dl_nr_running--;
    rq->nr_running--;
    if (!dl_rq->dl_nr_running) {
        dl_rq->earliest_dl = dl_rq->next_dl = 0;
        cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
    } else {
        struct task_struct *first = container_of(dl_rq->rb_leftmost, struct task_struct, dl.rb_node);
        dl_rq->earliest_dl = first->dl.deadline;
        dl_rq->next_dl = next_earliest_dl(rq);
        cpudl_set(&rq->rd->cpudl, rq->cpu, dl_rq->earliest_dl, 1);
    }
    if (migratory(p))
        dl_rq->dl_nr_migratory--;
    update_dl_migration(dl_rq, rq);
}

// ---- Constant-bandwidth server ----

void setup_new_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
    struct rq *rq = rq_of_dl_se(dl_se);
    WARN_ON(dl_se->dl_throttled);
    dl_se->deadline = rq->clock + pi_se->dl_deadline;
    dl_se->runtime = (s64)pi_se->dl_runtime;
    dl_se->dl_new = 0;
}

// May the entity keep its deadline at wake-up? Not when its remaining
// runtime over the time left exceeds its bandwidth. Both sides are
// shifted by 10 (about a microsecond) so the products fit.
bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t)
{
    u64 left = (pi_se->dl_period >> 10) * ((u64)dl_se->runtime >> 10);
    u64 right = ((dl_se->deadline - t) >> 10) * (pi_se->dl_runtime >> 10);
    return dl_time_before(right, left);
}

void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
    struct rq *rq = rq_of_dl_se(dl_se);
    BUG_ON(pi_se->dl_runtime <= 0);
    // A task boosted without deadline parameters of its own starts an
    // instance with the donor's.
    if (dl_se->dl_deadline == 0) {
        dl_se->deadline = rq->clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
    // An overrun is repaid by as many whole periods as it takes.
    while (dl_se->runtime <= 0) {
        dl_se->deadline += pi_se->dl_period;
        dl_se->runtime += (s64)pi_se->dl_runtime;
    }
    if (dl_time_before(dl_se->deadline, rq->clock)) {
        static bool lag_once;
        if (!lag_once) {
            lag_once = true;
            printk_deferred("sched: DL replenish lagged to much\n");
        }
        dl_se->deadline = rq->clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
    dl_se->dl_yielded = 0;
    dl_se->dl_throttled = 0;
}

void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
    struct rq *rq = rq_of_dl_se(dl_se);
    if (dl_time_before(dl_se->deadline, rq->clock) || dl_entity_overflow(dl_se, pi_se, rq->clock)) {
        dl_se->deadline = rq->clock + pi_se->dl_deadline;
        dl_se->runtime = (s64)pi_se->dl_runtime;
    }
}

// Arms the replenishment timer for the current deadline; false when that
// moment has already passed (the caller replenishes at once).
bool start_dl_timer(struct sched_dl_entity *dl_se, bool boosted)
{
    if (boosted)
        return false;
    struct rq *rq = rq_of_dl_se(dl_se);
    ktime_t now = hrtimer_cb_get_time(&dl_se->dl_timer);
    ktime_t act = (ktime_t)dl_se->deadline + (now - (ktime_t)rq->clock);
    if ((act - now) / 1000 < 0)
        return false;
    hrtimer_start_range_ns(&dl_se->dl_timer, act, 0, HRTIMER_MODE_ABS);
    return hrtimer_active(&dl_se->dl_timer);
}

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);
void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags);
void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags);
int push_dl_task(struct rq *rq);
int find_later_rq(struct task_struct *task);


void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
    struct task_struct *p = dl_task_of(dl_se);
    struct rq *rq = task_rq(p);
    BUG_ON(on_dl_rq(dl_se));
    tree_insert(queue_tree, &rq->dl.rb_root, &rq->dl.rb_leftmost, p);
    inc_dl_tasks(p, rq);
}

void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
    if (!on_dl_rq(dl_se))
        return;
    struct task_struct *p = dl_task_of(dl_se);
    struct rq *rq = task_rq(p);
    tree_erase(queue_tree, &rq->dl.rb_root, &rq->dl.rb_leftmost, p);
    dec_dl_tasks(p, rq);
}

void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, int flags)
{
    BUG_ON(on_dl_rq(dl_se));
    if (dl_se->dl_new || flags & ENQUEUE_WAKEUP) {
        if (dl_se->dl_new)
            setup_new_dl_entity(dl_se, pi_se);
        else
            update_dl_entity(dl_se, pi_se);
    } else if (flags & ENQUEUE_REPLENISH) {
        replenish_dl_entity(dl_se, pi_se);
    }
    __enqueue_dl_entity(dl_se);
}

void update_curr_dl(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    struct sched_dl_entity *dl_se = &curr->dl;
    if (!dl_task(curr) || !on_dl_rq(dl_se))
        return;
    s64 delta = (s64)(rq->clock_task - curr->se.run_start);
    if (delta <= 0)
        return;
    curr->se.total_runtime += (u64)delta;
    account_group_exec_runtime(curr, (u64)delta);
    curr->se.run_start = rq->clock_task;
    rq->rt_avg += (u64)delta * SCHED_CAPACITY_SCALE;
    if (!dl_se->dl_yielded)
        dl_se->runtime -= delta;
    if (dl_se->runtime <= 0) {
        dl_se->dl_throttled = 1;
        __dequeue_dl_entity(dl_se);
        dequeue_pushable_dl_task(rq, curr);
        if (!start_dl_timer(dl_se, dl_se->dl_boosted))
            enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
        if (!is_leftmost(curr, &rq->dl))
            resched_curr(rq);
    }
    // Deadline time counts against the real-time bandwidth as well.
    if (sysctl_sched_rt_runtime >= 0) {
        struct rt_rq *rt_rq = &rq->rt;
        raw_spin_lock(&rt_rq->rt_runtime_lock);
        if (sched_rt_bandwidth_account(rt_rq))
            rt_rq->rt_time += (u64)delta;
        raw_spin_unlock(&rt_rq->rt_runtime_lock);
    }
}

// ---- Class slots ----

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    struct task_struct *pi_task = rt_mutex_get_top_task(p);
    struct sched_dl_entity *pi_se = &p->dl;
    if (pi_task && p->dl.dl_boosted && dl_prio(pi_task->normal_prio)) {
        pi_se = &pi_task->dl;
    } else if (!dl_prio(p->normal_prio)) {
        // Only a task losing its boost gets here, with the replenish flag.
        WARN_ON_ONCE(flags != ENQUEUE_REPLENISH);
        return;
    }
    if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH))
        return;
    enqueue_dl_entity(&p->dl, pi_se, flags);
    if (!task_current(rq, p) && migratory(p))
        enqueue_pushable_dl_task(rq, p);
}

void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
    update_curr_dl(rq);
    __dequeue_dl_entity(&p->dl);
    dequeue_pushable_dl_task(rq, p);
}

// A yielding task gives up what is left of this instance and waits for
// the next one, keeping its deadline.
void yield_task_dl(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    if (p->dl.runtime > 0) {
        rq->curr->dl.dl_yielded = 1;
        p->dl.runtime = 0;
    }
    update_rq_clock(rq);
    update_curr_dl(rq);
    rq->clock_skip_update |= 1;
}

void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
    if (rq->curr->nr_cpus_allowed == 1 || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1)
        return;
    if (migratory(p) && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1)
        return;
    resched_curr(rq);
}

void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags)
{
    if (dl_entity_preempt(&p->dl, &rq->curr->dl)) {
        resched_curr(rq);
        return;
    }
    if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
        check_preempt_equal_dl(rq, p);
}

struct task_struct *pick_next_earliest_dl_task(struct rq *rq, int cpu)
{
    if (!rq->dl.rb_leftmost)
        return nullptr;
    for (struct rb_node *n = rb_next(rq->dl.rb_leftmost); n; n = rb_next(n)) {
        struct task_struct *p = container_of(n, struct task_struct, dl.rb_node);
        if (!task_running(rq, p) && allows(p, cpu))
            return p;
    }
    return nullptr;
}

// This processor's deadline work shrank: take an earlier deadline over
// from an overloaded processor.
int pull_dl_task(struct rq *this_rq)
{
    int this_cpu = this_rq->cpu, ret = 0;
    u64 dmin = ~0ull;
    if (!dl_overloaded(this_rq))
        return 0;
    smp_rmb();
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu == this_cpu || !cpumask_test_cpu(cpu, &this_rq->rd->dlo_mask))
            continue;
        struct rq *src_rq = cpu_rq(cpu);
        if (this_rq->dl.dl_nr_running && dl_time_before(this_rq->dl.earliest_dl, src_rq->dl.next_dl))
            continue;
        double_lock_balance(this_rq, src_rq);
        if (src_rq->dl.dl_nr_running > 1) {
            struct task_struct *p = pick_next_earliest_dl_task(src_rq, this_cpu);
            if (p && (dmin == ~0ull || dl_time_before(p->dl.deadline, dmin)) &&
                (!this_rq->dl.dl_nr_running || dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl))) {
                WARN_ON(p == src_rq->curr);
                WARN_ON(!task_on_rq_queued(p));
                if (!dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline)) {
                    ret = 1;
                    move_task_locked(src_rq, this_rq, p);
                    dmin = p->dl.deadline;
                }
            }
        }
        raw_spin_unlock(&src_rq->lock);
    }
    return ret;
}

struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev)
{
    if (dl_task(prev))
        pull_dl_task(rq);
    // The pull may have dropped this queue's lock: a stop task that
    // arrived meanwhile goes first.
    if (rq->stop && task_on_rq_queued(rq->stop))
        return RETRY_TASK;
    if (dl_task(prev))
        update_curr_dl(rq);
    if (!rq->dl.dl_nr_running)
        return nullptr;
    prev->sched_class->put_prev_task(rq, prev);
    BUG_ON(!rq->dl.rb_leftmost);
    struct task_struct *p = container_of(rq->dl.rb_leftmost, struct task_struct, dl.rb_node);
    p->se.run_start = rq->clock_task;
    dequeue_pushable_dl_task(rq, p);
    if (hrtick_enabled(rq))
        hrtick_start(rq, (u64)p->dl.runtime);
    rq->post_schedule = has_pushable_dl_tasks(rq);
    return p;
}

void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
    update_curr_dl(rq);
    if (on_dl_rq(&p->dl) && migratory(p))
        enqueue_pushable_dl_task(rq, p);
}

void set_curr_task_dl(struct rq *rq)
{
    struct task_struct *p = rq->curr;
    p->se.run_start = rq->clock_task;
    dequeue_pushable_dl_task(rq, p);
}

void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
    update_curr_dl(rq);
    // Rearm the tick inside the slice for what is left of the runtime.
    if (hrtick_enabled(rq) && queued && p->dl.runtime > 0 && is_leftmost(p, &rq->dl))
        hrtick_start(rq, (u64)p->dl.runtime);
}

int find_later_rq(struct task_struct *task)
{
    struct cpumask *later_mask = &local_cpu_mask_dl[smp_processor_id()];
    int this_cpu = smp_processor_id(), cpu = task_cpu(task);
    if (task->nr_cpus_allowed == 1)
        return -1;
    int best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
    if (best_cpu == -1)
        return -1;
    if (cpumask_test_cpu(cpu, later_mask))
        return cpu;
    if (!cpumask_test_cpu(this_cpu, later_mask))
        this_cpu = -1;
    rcu_read_lock();
    for (struct sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd); sd; sd = sd->parent) {
        if (sd->flags & SD_WAKE_AFFINE) {
            if (this_cpu != -1 && cpumask_test_cpu(this_cpu, &sd->span)) {
                rcu_read_unlock();
                return this_cpu;
            }
            if (cpumask_test_cpu(best_cpu, &sd->span)) {
                rcu_read_unlock();
                return best_cpu;
            }
        }
    }
    rcu_read_unlock();
    if (this_cpu != -1)
        return this_cpu;
    for (int c = 0; c < NR_CPUS; c++)
        if (cpumask_test_cpu(c, later_mask))
            return c;
    return -1;
}

struct rq *find_lock_later_rq(struct task_struct *task, struct rq *rq)
{
    for (int tries = 0; tries < 3; tries++) {
        int cpu = find_later_rq(task);
        if (cpu == -1 || cpu == rq->cpu)
            return nullptr;
        struct rq *later_rq = cpu_rq(cpu);
        if (double_lock_balance(rq, later_rq)) {
            if (task_rq(task) != rq || !allows(task, cpu) || task_running(rq, task) || !task_on_rq_queued(task)) {
                raw_spin_unlock(&later_rq->lock);
                return nullptr;
            }
        }
        if (!later_rq->dl.dl_nr_running || dl_time_before(task->dl.deadline, later_rq->dl.earliest_dl))
            return later_rq;
        raw_spin_unlock(&later_rq->lock);
    }
    return nullptr;
}

int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int flags)
{
    if (!(sd_flag & SD_BALANCE_WAKE))
        return cpu;
    struct task_struct *curr = READ_ONCE(cpu_rq(cpu)->curr);
    if (curr && dl_task(curr) && (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)) &&
        migratory(p)) {
        int target = find_later_rq(p);
        if (target != -1)
            return target;
    }
    return cpu;
}

// Moves the earliest waiting task of rq to a processor whose work is due
// later: 1 when one moved.
int push_dl_task(struct rq *rq)
{
    if (!rq->dl.overloaded)
        return 0;
    struct task_struct *next_task = pick_next_pushable_dl_task(rq);
    if (!next_task)
        return 0;
retry:
    if (WARN_ON(next_task == rq->curr))
        return 0;
    if (dl_task(rq->curr) && dl_time_before(next_task->dl.deadline, rq->curr->dl.deadline) &&
        rq->curr->nr_cpus_allowed > 1) {
        resched_curr(rq);
        return 0;
    }
    atomic_inc(&next_task->usage);
    struct rq *later_rq = find_lock_later_rq(next_task, rq);
    if (!later_rq) {
        if (push_retry_with(rq, &next_task, pick_next_pushable_dl_task(rq)))
            goto retry;
        return 0;
    }
    return push_task_to(rq, later_rq, next_task);
}

void post_schedule_dl(struct rq *rq)
{
    while (push_dl_task(rq))
        ;
}

void task_woken_dl(struct rq *rq, struct task_struct *p)
{
    if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_dl_tasks(rq) && migratory(p) &&
        dl_task(rq->curr) && (rq->curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &rq->curr->dl)))
        while (push_dl_task(rq))
            ;
}

void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
    struct rq *rq = task_rq(p);
    struct root_domain *src_rd = rq->rd;
    // Leaving the root domain takes the task's bandwidth out of it.
    if (!(new_mask->bits[0] & src_rd->span.bits[0])) {
        struct dl_bw *src_dl_b = &src_rd->dl_bw;
        raw_spin_lock(&src_dl_b->lock);
        src_dl_b->total_bw -= p->dl.dl_bw;
        raw_spin_unlock(&src_dl_b->lock);
    }
    if (!on_dl_rq(&p->dl))
        return;
    int weight = __builtin_popcountl(new_mask->bits[0]);
    if ((p->nr_cpus_allowed > 1) == (weight > 1))
        return;
    if (weight <= 1) {
        if (!task_current(rq, p))
            dequeue_pushable_dl_task(rq, p);
        BUG_ON(!rq->dl.dl_nr_migratory);
        rq->dl.dl_nr_migratory--;
    } else {
        if (!task_current(rq, p))
            enqueue_pushable_dl_task(rq, p);
        rq->dl.dl_nr_migratory++;
    }
    update_dl_migration(&rq->dl, rq);
}

void rq_online_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        rd_overload_set(rq->cpu, &rq->rd->dlo_mask, &rq->rd->dlo_count);
    cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
    if (rq->dl.dl_nr_running)
        cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl, 1);
}

void rq_offline_dl(struct rq *rq)
{
    if (rq->dl.overloaded)
        rd_overload_clear(rq->cpu, &rq->rd->dlo_mask, &rq->rd->dlo_count);
    cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
    cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

void task_dead_dl(struct task_struct *p)
{
    struct dl_bw *dl_b = &task_rq(p)->rd->dl_bw;
    unsigned long flags;
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    dl_b->total_bw -= p->dl.dl_bw;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    hrtimer_cancel(&p->dl.dl_timer);
}

void switched_from_dl(struct rq *rq, struct task_struct *p)
{
    // A callback already running waits for the task's locks, held here,
    // and then finds the task no longer a deadline one: no need to wait.
    if (hrtimer_active(&p->dl.dl_timer))
        (void)hrtimer_try_to_cancel(&p->dl.dl_timer);
    __dl_clear_params(p);
    if (!task_on_rq_queued(p) || rq->dl.dl_nr_running)
        return;
    if (pull_dl_task(rq))
        resched_curr(rq);
}

void switched_to_dl(struct rq *rq, struct task_struct *p)
{
    if (!task_on_rq_queued(p) || task_current(rq, p))
        return;
    if (migratory(p) && rq->dl.overloaded && push_dl_task(rq) && rq != task_rq(p))
        return;
    if (dl_task(rq->curr))
        check_preempt_curr_dl(rq, p, 0);
    else
        resched_curr(rq);
}

void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (task_on_rq_queued(p) || task_current(rq, p)) {
        if (!rq->dl.overloaded)
            pull_dl_task(rq);
        if (dl_time_before(rq->dl.earliest_dl, p->dl.deadline) && task_current(rq, p))
            resched_curr(rq);
    } else {
        switched_to_dl(rq, p);
    }
}

// The replenishment timer: the throttled task gets a new instance and is
// queued again; on a processor gone off line it moves elsewhere first.
enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
    struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
    struct task_struct *p = dl_task_of(dl_se);
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    struct rq *rq = lock_task_rq(p);
    if (!dl_task(p) || dl_se->dl_new || dl_se->dl_boosted || !dl_se->dl_throttled)
        goto unlock;
    update_rq_clock(rq);
    if (!rq->online) {
        // Keep the task runnable: a later run queue, or any active
        // processor it allows (warning once if there is none).
        struct rq *later_rq = find_lock_later_rq(p, rq);
        bool found = later_rq != nullptr;
        if (!later_rq) {
            int cpu = -1;
            for (int c = 0; c < NR_CPUS; c++)
                if (cpu_active(c) && allows(p, c)) {
                    cpu = c;
                    break;
                }
            if (cpu == -1) {
                WARN_ONCE(sysctl_sched_rt_runtime >= 0, "sched: deadline task %d has no active processor\n",
                          p->pid);
                for (int c = 0; c < NR_CPUS && cpu == -1; c++)
                    if (cpu_active(c))
                        cpu = c;
            }
            if (cpu == -1 || cpu == rq->cpu) {
                // Nowhere else to go: stay runnable here.
                if (task_on_rq_queued(p))
                    enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
                else
                    replenish_dl_entity(dl_se, dl_se);
                goto unlock;
            }
            later_rq = cpu_rq(cpu);
            double_lock_balance(rq, later_rq);
        }
        if (task_on_rq_queued(p) || on_dl_rq(dl_se)) {
            deactivate_task(rq, p, 0);
            set_task_cpu(p, later_rq->cpu);
            activate_task(later_rq, p, ENQUEUE_REPLENISH);
        } else {
            replenish_dl_entity(dl_se, dl_se);
        }
        if (found)
            resched_curr(later_rq);
        raw_spin_unlock(&later_rq->lock);
        goto unlock;
    }
    if (!task_on_rq_queued(p)) {
        // Throttled while going to sleep: the wake-up queues it.
        replenish_dl_entity(dl_se, dl_se);
        goto unlock;
    }
    enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
    if (dl_task(rq->curr))
        check_preempt_curr_dl(rq, p, 0);
    else
        resched_curr(rq);
    if (has_pushable_dl_tasks(rq))
        push_dl_task(rq);
unlock:
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return HRTIMER_NORESTART;
}

}  // namespace

extern "C" {

const struct sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_task_dl,
    .dequeue_task = dequeue_task_dl,
    .yield_task = yield_task_dl,
    .check_preempt_curr = check_preempt_curr_dl,
    .pick_next_task = pick_next_task_dl,
    .put_prev_task = put_prev_task_dl,
    .select_task_rq = select_task_rq_dl,
    .post_schedule = post_schedule_dl,
    .task_woken = task_woken_dl,
    .set_cpus_allowed = set_cpus_allowed_dl,
    .rq_online = rq_online_dl,
    .rq_offline = rq_offline_dl,
    .set_curr_task = set_curr_task_dl,
    .task_tick = task_tick_dl,
    .task_dead = task_dead_dl,
    .switched_from = switched_from_dl,
    .switched_to = switched_to_dl,
    .prio_changed = prio_changed_dl,
    .update_curr = update_curr_dl,
};

void init_dl_rq(struct dl_rq *dl_rq)
{
    dl_rq->rb_root = RB_ROOT;
    dl_rq->rb_leftmost = nullptr;
    dl_rq->dl_nr_running = 0;
    dl_rq->earliest_dl = dl_rq->next_dl = 0;
    dl_rq->dl_nr_migratory = 0;
    dl_rq->overloaded = 0;
    dl_rq->pushable_dl_tasks_root = RB_ROOT;
    dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
    raw_spin_lock_init(&dl_b->dl_runtime_lock);
    dl_b->dl_period = period;
    dl_b->dl_runtime = runtime;
}

void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
    hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    dl_se->dl_timer.function = dl_task_timer;
}

void init_sched_dl_class(void)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        cpumask_clear(&local_cpu_mask_dl[cpu]);
}

void __dl_clear_params(struct task_struct *p)
{
    struct sched_dl_entity *dl_se = &p->dl;
    dl_se->dl_runtime = dl_se->dl_deadline = dl_se->dl_period = 0;
    dl_se->dl_bw = 0;
    dl_se->flags = 0;
    dl_se->dl_throttled = dl_se->dl_yielded = 0;
    dl_se->dl_new = 1;
}

}  // extern "C"

extern "C" void init_dl_bw(struct dl_bw *dl_b)
{
    raw_spin_lock_init(&dl_b->lock);
    raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
    if (sysctl_sched_rt_runtime < 0)
        dl_b->bw = ~0ull;
    else
        dl_b->bw = to_ratio(def_dl_bandwidth.dl_period, def_dl_bandwidth.dl_runtime);
    raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
    dl_b->total_bw = 0;
}
