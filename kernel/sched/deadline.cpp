// The deadline class: no deadline task exists yet, so it holds none. A
// run queue on line counts as free in the root domain's deadline heap.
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
void rq_online_dl(struct rq *rq)
{
    cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
    if (rq->dl.dl_nr_running)
        cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl, 1);
}
void rq_offline_dl(struct rq *rq)
{
    cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
    cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}
}  // namespace

extern "C" const struct sched_class dl_sched_class = {
    .next = &rt_sched_class,
    .enqueue_task = enqueue_none,
    .dequeue_task = dequeue_none,
    .yield_task = yield_none,
    .check_preempt_curr = check_preempt_none,
    .pick_next_task = pick_next_none,
    .put_prev_task = put_prev_none,
    .select_task_rq = select_none,
    .rq_online = rq_online_dl,
    .rq_offline = rq_offline_dl,
    .set_curr_task = set_curr_none,
    .task_tick = task_tick_none,
    .switched_to = switched_to_none,
    .prio_changed = prio_changed_none,
    .get_rr_interval = get_rr_interval_none,
    .update_curr = update_curr_none,
};
