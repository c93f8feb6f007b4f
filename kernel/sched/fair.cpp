// The fair class: tasks ordered by virtual runtime on a red-black
// timeline; each runs for a slice of the latency period in proportion to
// its weight.
#include "sched.h"
#include "topology.h"

#include <vexlo/bug.h>
#include <vexlo/kernel.h>
#include <vexlo/math64.h>

extern "C" unsigned int sysctl_sched_child_runs_first;

namespace {

constexpr unsigned int sched_nr_latency = 8;

inline bool entity_before(const sched_entity *a, const sched_entity *b)
{
    return (s64)(a->vruntime - b->vruntime) < 0;
}
inline u64 max_vruntime(u64 a, u64 b) { return (s64)(b - a) > 0 ? b : a; }
inline u64 min_vruntime(u64 a, u64 b) { return (s64)(b - a) < 0 ? b : a; }

inline struct task_struct *task_of(sched_entity *se) { return container_of(se, struct task_struct, se); }

void update_load_add(load_weight *lw, unsigned long inc)
{
    lw->weight += inc;
    lw->inv_weight = 0;
}
void update_load_sub(load_weight *lw, unsigned long dec)
{
    lw->weight -= dec;
    lw->inv_weight = 0;
}

// delta * weight / lw->weight, through the inverse weight.
u64 __calc_delta(u64 delta_exec, unsigned long weight, load_weight *lw)
{
    if (!lw->inv_weight)
        lw->inv_weight = lw->weight ? (u32)(0xffffffffu / lw->weight) : 0xffffffffu;
    u64 fact = weight;
    int shift = 32;
    if (fact >> 32) {
        while (fact >> 32) {
            fact >>= 1;
            shift--;
        }
    }
    fact = (u64)(u32)fact * lw->inv_weight;
    while (fact >> 32) {
        fact >>= 1;
        shift--;
    }
    // delta_exec * fact >> shift without a 128-bit product.
    u64 lo = (delta_exec & 0xffffffffu) * fact;
    u64 hi = (delta_exec >> 32) * fact;
    return (hi << (32 - shift)) + (lo >> shift);
}

inline u64 calc_delta_fair(u64 delta, sched_entity *se)
{
    if (se->load.weight != 1024) {
        load_weight nice0 = {1024, 0};
        (void)nice0;
        load_weight w = se->load;
        return __calc_delta(delta, 1024, &w);
    }
    return delta;
}

u64 __sched_period(unsigned long nr_running)
{
    if (nr_running > sched_nr_latency)
        return (u64)nr_running * sysctl_sched_min_granularity;
    return sysctl_sched_latency;
}

u64 sched_slice(cfs_rq *cfs, sched_entity *se)
{
    u64 slice = __sched_period(cfs->nr_running + !se->queued);
    load_weight load = cfs->load;
    if (!se->queued)
        update_load_add(&load, se->load.weight);
    return __calc_delta(slice, se->load.weight, &load);
}

u64 sched_vslice(cfs_rq *cfs, sched_entity *se) { return calc_delta_fair(sched_slice(cfs, se), se); }

sched_entity *__pick_first_entity(cfs_rq *cfs)
{
    return cfs->leftmost ? rb_entry(cfs->leftmost, sched_entity, timeline_node) : nullptr;
}

sched_entity *__pick_next_entity(sched_entity *se)
{
    rb_node *next = rb_next(&se->timeline_node);
    return next ? rb_entry(next, sched_entity, timeline_node) : nullptr;
}

void update_min_vruntime(cfs_rq *cfs)
{
    u64 vruntime = cfs->min_vruntime;
    if (cfs->curr)
        vruntime = cfs->curr->vruntime;
    if (cfs->leftmost) {
        sched_entity *se = rb_entry(cfs->leftmost, sched_entity, timeline_node);
        vruntime = cfs->curr ? min_vruntime(vruntime, se->vruntime) : se->vruntime;
    }
    cfs->min_vruntime = max_vruntime(cfs->min_vruntime, vruntime);
    smp_wmb();
    cfs->min_vruntime_copy = cfs->min_vruntime;
}

void __enqueue_entity(cfs_rq *cfs, sched_entity *se)
{
    rb_node **link = &cfs->timeline.rb_node, *parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        sched_entity *entry = rb_entry(parent, sched_entity, timeline_node);
        if (entity_before(se, entry)) {
            link = &parent->rb_left;
        } else {
            link = &parent->rb_right;
            leftmost = false;
        }
    }
    if (leftmost)
        cfs->leftmost = &se->timeline_node;
    rb_link_node(&se->timeline_node, parent, link);
    rb_insert_color(&se->timeline_node, &cfs->timeline);
}

void __dequeue_entity(cfs_rq *cfs, sched_entity *se)
{
    if (cfs->leftmost == &se->timeline_node)
        cfs->leftmost = rb_next(&se->timeline_node);
    rb_erase(&se->timeline_node, &cfs->timeline);
    RB_CLEAR_NODE(&se->timeline_node);
}

void update_curr(cfs_rq *cfs, struct rq *rq)
{
    sched_entity *curr = cfs->curr;
    if (!curr)
        return;
    u64 now = rq->clock_task;
    s64 delta_exec = now - curr->run_start;
    if (delta_exec <= 0)
        return;
    curr->run_start = now;
    curr->total_runtime += delta_exec;
    account_group_exec_runtime(task_of(curr), delta_exec);
    curr->vruntime += calc_delta_fair(delta_exec, curr);
    update_min_vruntime(cfs);
}

void place_entity(cfs_rq *cfs, sched_entity *se, bool initial)
{
    u64 vruntime = cfs->min_vruntime;
    if (initial)
        vruntime += sched_vslice(cfs, se);  // a new task starts one slice behind
    else
        vruntime -= sysctl_sched_latency / 2;  // sleepers get half a latency of credit
    se->vruntime = max_vruntime(se->vruntime, vruntime);
}

// -1 when curr is not behind se, 1 when its lead exceeds the wake-up
// granularity of se, else 0.
int wakeup_preempt_entity(sched_entity *curr, sched_entity *se)
{
    s64 vdiff = curr->vruntime - se->vruntime;
    if (vdiff <= 0)
        return -1;
    s64 gran = (s64)calc_delta_fair(sysctl_sched_wakeup_granularity, se);
    return vdiff > gran ? 1 : 0;
}

void clear_buddies(cfs_rq *cfs, sched_entity *se)
{
    if (cfs->last_buddy == se)
        cfs->last_buddy = nullptr;
    if (cfs->next_buddy == se)
        cfs->next_buddy = nullptr;
    if (cfs->skip_buddy == se)
        cfs->skip_buddy = nullptr;
}

void set_next_entity(cfs_rq *cfs, sched_entity *se, struct rq *rq)
{
    if (se->queued) {
        __dequeue_entity(cfs, se);
        update_entity_load_avg_queued(rq, se);
    }
    se->run_start = rq->clock_task;
    cfs->curr = se;
    se->slice_start_runtime = se->total_runtime;
}

void put_prev_entity(cfs_rq *cfs, sched_entity *prev, struct rq *rq)
{
    if (prev->queued) {
        update_curr(cfs, rq);
        __enqueue_entity(cfs, prev);
        update_entity_load_avg_queued(rq, prev);
    }
    cfs->curr = nullptr;
}

// Arms the tick inside a slice for the end of p's slice (when that
// feature is on): a late wake-up then preempts on time, not a tick late.
void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &p->se;
    WARN_ON(task_rq(p) != rq);
    if (cfs->nr_running <= 1)
        return;
    u64 slice = sched_slice(cfs, se);
    u64 ran = se->total_runtime - se->slice_start_runtime;
    s64 delta = (s64)(slice - ran);
    if (delta < 0) {
        if (rq->curr == p)
            resched_curr(rq);
        return;
    }
    hrtick_start(rq, (u64)delta);
}

// The slice changed with the queue: rearm for the running fair task.
void hrtick_update(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (!hrtick_enabled(rq) || curr->sched_class != &fair_sched_class)
        return;
    if (rq->cfs.nr_running < sched_nr_latency)
        hrtick_start_fair(rq, curr);
}

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &p->se;
    // The stored vruntime is relative to a queue's minimum unless this is
    // a local wake-up that skipped task_waking_fair.
    if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING))
        se->vruntime += cfs->min_vruntime;
    update_curr(cfs, rq);
    enqueue_entity_load_avg(rq, se, flags & ENQUEUE_WAKEUP);
    if (flags & ENQUEUE_WAKEUP)
        place_entity(cfs, se, false);
    update_load_add(&cfs->load, se->load.weight);
    update_load_add(&rq->load, se->load.weight);
    list_add(&se->tasks_link, &rq->cfs_tasks);
    cfs->nr_running++;
    cfs->task_count++;
    if (se != cfs->curr)
        __enqueue_entity(cfs, se);
    se->queued = 1;
    // A second task on this processor: the balancer has something to pull.
    if (++rq->nr_running == 2 && rq->rd && !rq->rd->overload)
        rq->rd->overload = true;
    hrtick_update(rq);
}

void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &p->se;
    update_curr(cfs, rq);
    dequeue_entity_load_avg(rq, se, flags & DEQUEUE_SLEEP);
    clear_buddies(cfs, se);
    if (se != cfs->curr)
        __dequeue_entity(cfs, se);
    se->queued = 0;
    update_load_sub(&cfs->load, se->load.weight);
    update_load_sub(&rq->load, se->load.weight);
    list_del_init(&se->tasks_link);
    cfs->nr_running--;
    if (!(flags & DEQUEUE_SLEEP))
        se->vruntime -= cfs->min_vruntime;
    update_min_vruntime(cfs);
    cfs->task_count--;
    rq->nr_running--;
    hrtick_update(rq);
}

void yield_task_fair(struct rq *rq)
{
    cfs_rq *cfs = &rq->cfs;
    struct task_struct *curr = rq->curr;
    if (rq->nr_running == 1)
        return;
    clear_buddies(cfs, cfs->curr);
    if (curr->policy != SCHED_BATCH) {
        update_rq_clock(rq);
        update_curr(cfs, rq);
        rq->clock_skip_update |= 1;
    }
    cfs->skip_buddy = cfs->curr;
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool preempt)
{
    if (!p->se.queued)
        return false;
    if (p->policy != SCHED_IDLE)
        rq->cfs.next_buddy = &p->se;
    yield_task_fair(rq);
    return true;
}

void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    struct task_struct *curr = rq->curr;
    sched_entity *se = &curr->se, *pse = &p->se;
    if (se == pse)
        return;
    bool scale = rq->cfs.nr_running >= sched_nr_latency;
    if (test_tsk_need_resched(curr))
        return;
    if (!(curr->policy == SCHED_IDLE && p->policy != SCHED_IDLE)) {
        if (p->policy != SCHED_NORMAL)
            return;
        update_curr(&rq->cfs, rq);
        if (wakeup_preempt_entity(se, pse) != 1)
            return;
        if (p->policy != SCHED_IDLE)
            rq->cfs.next_buddy = pse;
    }
    resched_curr(rq);
    if (se->queued && curr != rq->idle && scale && curr->policy != SCHED_IDLE)
        rq->cfs.last_buddy = se;
}

// The leftmost entity, unless a yield asked to skip it, a wake-up
// preemption left a last buddy, or a next buddy was named, each within
// the wake-up granularity of the leftmost.
sched_entity *pick_next_entity(cfs_rq *cfs)
{
    sched_entity *left = __pick_first_entity(cfs);
    sched_entity *se = left;
    if (cfs->skip_buddy == se) {
        sched_entity *second = __pick_next_entity(se);
        if (second && wakeup_preempt_entity(second, left) < 1)
            se = second;
    }
    if (cfs->last_buddy && wakeup_preempt_entity(cfs->last_buddy, left) < 1)
        se = cfs->last_buddy;
    if (cfs->next_buddy && wakeup_preempt_entity(cfs->next_buddy, left) < 1)
        se = cfs->next_buddy;
    clear_buddies(cfs, se);
    return se;
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
    cfs_rq *cfs = &rq->cfs;
    while (!cfs->nr_running) {
        // Out of fair work: pull some from a busier processor first.
        int new_tasks = idle_balance(rq);
        if (new_tasks < 0)
            return RETRY_TASK;
        if (!new_tasks)
            return nullptr;
    }
    prev->sched_class->put_prev_task(rq, prev);
    sched_entity *se = pick_next_entity(cfs);
    set_next_entity(cfs, se, rq);
    if (hrtick_enabled(rq))
        hrtick_start_fair(rq, task_of(se));
    return task_of(se);
}

void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
    put_prev_entity(&rq->cfs, &prev->se, rq);
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
    cfs_rq *cfs = &rq->cfs;
    sched_entity *se = &curr->se;
    update_curr(cfs, rq);
    update_entity_load_avg_queued(rq, se);
    update_cfs_rq_blocked_load(rq, 1);
    // From the tick inside the slice: the slice is over.
    if (queued) {
        resched_curr(rq);
        return;
    }
    // That tick is armed for the slice's end; the periodic one defers.
    if (!sched_feat(8) && hrtimer_active(&rq->hrtick_timer))
        return;
    if (cfs->nr_running <= 1)
        return;
    u64 ideal_runtime = sched_slice(cfs, se);
    u64 delta_exec = se->total_runtime - se->slice_start_runtime;
    if (delta_exec > ideal_runtime) {
        resched_curr(rq);
        clear_buddies(cfs, se);
        return;
    }
    if (delta_exec < sysctl_sched_min_granularity)
        return;
    sched_entity *first = __pick_first_entity(cfs);
    if (first && (s64)(se->vruntime - first->vruntime) > (s64)ideal_runtime)
        resched_curr(rq);
}

void task_fork_fair(struct task_struct *p)
{
    struct rq *rq = this_rq();
    cfs_rq *cfs = &rq->cfs;
    unsigned long flags = arch_local_irq_save();
    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    task_thread_info(p)->cpu = rq->cpu;
    p->wake_cpu = rq->cpu;
    update_curr(cfs, rq);
    sched_entity *curr = cfs->curr;
    if (curr)
        p->se.vruntime = curr->vruntime;
    place_entity(cfs, &p->se, true);
    if (sysctl_sched_child_runs_first && curr && entity_before(curr, &p->se)) {
        u64 v = curr->vruntime;
        curr->vruntime = p->se.vruntime;
        p->se.vruntime = v;
        resched_curr(rq);
    }
    p->se.vruntime -= cfs->min_vruntime;  // relative until the first enqueue
    raw_spin_unlock(&rq->lock);
    arch_local_irq_restore(flags);
}

void set_curr_task_fair(struct rq *rq) { set_next_entity(&rq->cfs, &rq->curr->se, rq); }
void switched_to_fair(struct rq *rq, struct task_struct *p)
{
    if (!p->se.queued)
        return;
    if (rq->curr == p)
        resched_curr(rq);
    else
        check_preempt_curr(rq, p, 0);
}

void switched_from_fair(struct rq *rq, struct task_struct *p)
{
    sched_entity *se = &p->se;
    if (!se->queued && p->state != TASK_RUNNING) {
        place_entity(&rq->cfs, se, false);
        se->vruntime -= rq->cfs.min_vruntime;
    }
    switched_from_fair_load(rq, se);
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
    if (!p->se.queued)
        return;
    if (rq->curr == p) {
        if (p->prio > oldprio)
            resched_curr(rq);
    } else {
        check_preempt_curr(rq, p, 0);
    }
}

// The waker counts how often the task it wakes changes (decayed every
// second); wake placement uses it to spot one-to-many wakers.
void task_waking_fair(struct task_struct *p)
{
    cfs_rq *cfs = &task_rq(p)->cfs;
    u64 min_vruntime, copy;
    do {
        copy = READ_ONCE(cfs->min_vruntime_copy);
        smp_rmb();
        min_vruntime = READ_ONCE(cfs->min_vruntime);
    } while (min_vruntime != copy);
    p->se.vruntime -= min_vruntime;
    struct task_struct *waker = current;
    if (time_after(jiffies, waker->wakee_flip_decay_ts + HZ)) {
        waker->wakee_flips >>= 1;
        waker->wakee_flip_decay_ts = jiffies;
    }
    if (waker->last_wakee != p) {
        waker->last_wakee = p;
        waker->wakee_flips++;
    }
}
void rq_online_fair(struct rq *rq) { update_sysctl(); }
void rq_offline_fair(struct rq *rq) { update_sysctl(); }
void update_curr_fair(struct rq *rq) { update_curr(&rq->cfs, rq); }
// A task asleep keeps its vruntime on its old queue's scale (the wake-up
// takes the new queue's minimum off it): moved while asleep, it is carried
// over to the new queue's scale, or it would wait (or jump ahead) there by
// the difference of the two minimums. Queued and waking tasks are already
// relative here.
void migrate_task_rq_fair(struct task_struct *p, int next_cpu)
{
    if (!p->on_rq && p->state != TASK_RUNNING && p->state != TASK_WAKING) {
        p->se.vruntime -= READ_ONCE(task_rq(p)->cfs.min_vruntime);
        p->se.vruntime += READ_ONCE(cpu_rq(next_cpu)->cfs.min_vruntime);
    }
    migrate_entity_load_avg(task_rq(p), &p->se);
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *p)
{
    if (!rq->cfs.load.weight)
        return 0;
    return (unsigned int)div64_u64(sched_slice(&rq->cfs, &p->se), NSEC_PER_JIFFY);
}

}  // namespace

extern "C" {

unsigned int sysctl_sched_child_runs_first;

u64 sched_slice_of(struct cfs_rq *cfs, struct sched_entity *se) { return sched_slice(cfs, se); }

unsigned int sysctl_sched_latency = 6000000;
unsigned int sysctl_sched_min_granularity = 750000;
unsigned int sysctl_sched_wakeup_granularity = 1000000;
unsigned int normalized_sysctl_sched_latency = 6000000;
unsigned int normalized_sysctl_sched_min_granularity = 750000;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000;
unsigned int sysctl_sched_tunable_scaling = 1;

// The latency and granularities grow with the processors online: more
// processors share the load, so each may run longer slices.
void update_sysctl(void)
{
    unsigned int cpus = min((unsigned int)__builtin_popcountl(cpu_online_mask->bits[0]), 8u), factor;
    switch (sysctl_sched_tunable_scaling) {
    case 0: factor = 1; break;
    case 2: factor = cpus; break;
    default: factor = 1 + (cpus ? 31 - __builtin_clz(cpus) : 0); break;
    }
    sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
    sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
    sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

const int sched_prio_to_weight[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

const struct sched_class fair_sched_class = {
    .next = &idle_sched_class,
    .enqueue_task = enqueue_task_fair,
    .dequeue_task = dequeue_task_fair,
    .yield_task = yield_task_fair,
    .yield_to_task = yield_to_task_fair,
    .check_preempt_curr = check_preempt_wakeup,
    .pick_next_task = pick_next_task_fair,
    .put_prev_task = put_prev_task_fair,
    .select_task_rq = select_task_rq_fair,
    .migrate_task_rq = migrate_task_rq_fair,
    .task_waking = task_waking_fair,
    .rq_online = rq_online_fair,
    .rq_offline = rq_offline_fair,
    .set_curr_task = set_curr_task_fair,
    .task_tick = task_tick_fair,
    .task_fork = task_fork_fair,
    .switched_from = switched_from_fair,
    .switched_to = switched_to_fair,
    .prio_changed = prio_changed_fair,
    .get_rr_interval = get_rr_interval_fair,
    .update_curr = update_curr_fair,
};

void set_load_weight(struct task_struct *p)
{
    int prio = p->static_prio - MAX_RT_PRIO;
    if (prio < 0 || prio >= 40)
        prio = 20;
    unsigned long w = p->policy == SCHED_IDLE ? 3 : sched_prio_to_weight[prio];
    p->se.load.weight = w;
    p->se.load.inv_weight = (u32)(0xffffffffu / w);
}

void init_cfs_rq(struct cfs_rq *cfs)
{
    cfs->timeline = RB_ROOT;
    cfs->leftmost = nullptr;
    cfs->min_vruntime = (u64)(-(1LL << 20));
    cfs->min_vruntime_copy = cfs->min_vruntime;
    cfs->decay_counter = 1;
    atomic_set(&cfs->removed_load, 0);
}

void init_sched_fair_class(void) { init_sched_fair_balance(); }

void sched_init_granularity(void)
{
    update_sysctl();
    update_max_interval();
}

}  // extern "C"
