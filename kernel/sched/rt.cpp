// The real-time class: no real-time task exists yet, so it holds none. A
// run queue on line still shows its level in the root domain's priority
// map (normal while no real-time task is queued), invalid off line.
#include "sched.h"
#include "topology.h"

namespace {
struct task_struct *pick_next_none(struct rq *rq, struct task_struct *prev) { return nullptr; }
void enqueue_none(struct rq *rq, struct task_struct *p, int flags) {}
void dequeue_none(struct rq *rq, struct task_struct *p, int flags) {}
void yield_none(struct rq *rq) {}
void check_preempt_none(struct rq *rq, struct task_struct *p, int flags) {}
void put_prev_none(struct rq *rq, struct task_struct *prev) {}
int select_none(struct task_struct *p, int cpu, int sd_flag, int flags) { return task_cpu(p); }
void set_curr_none(struct rq *rq) {}
void task_tick_none(struct rq *rq, struct task_struct *curr, int queued) {}
void switched_to_none(struct rq *rq, struct task_struct *p) {}
void prio_changed_none(struct rq *rq, struct task_struct *p, int oldprio) {}
unsigned int get_rr_interval_none(struct rq *rq, struct task_struct *task) { return 0; }
void update_curr_none(struct rq *rq) {}
void rq_online_rt(struct rq *rq) { cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio); }
void rq_offline_rt(struct rq *rq) { cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID); }
}  // namespace

extern "C" const struct sched_class rt_sched_class = {
    .next = &fair_sched_class,
    .enqueue_task = enqueue_none,
    .dequeue_task = dequeue_none,
    .yield_task = yield_none,
    .check_preempt_curr = check_preempt_none,
    .pick_next_task = pick_next_none,
    .put_prev_task = put_prev_none,
    .select_task_rq = select_none,
    .rq_online = rq_online_rt,
    .rq_offline = rq_offline_rt,
    .set_curr_task = set_curr_none,
    .task_tick = task_tick_none,
    .switched_to = switched_to_none,
    .prio_changed = prio_changed_none,
    .get_rr_interval = get_rr_interval_none,
    .update_curr = update_curr_none,
};
