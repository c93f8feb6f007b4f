// The stop class: the per-processor stopper task, which nothing starts in
// this build, so it holds no task.
#include "sched.h"

#include <vexlo/bug.h>

namespace {
struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev)
{
    struct task_struct *stop = rq->stop;
    if (!stop || !task_on_rq_queued(stop))
        return nullptr;
    prev->sched_class->put_prev_task(rq, prev);
    stop->se.run_start = rq->clock_task;
    return stop;
}
void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags) { rq->nr_running++; }
void dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags) { rq->nr_running--; }
void yield_task_stop(struct rq *rq) { BUG(); }
void check_preempt_curr_stop(struct rq *rq, struct task_struct *p, int flags) {}
// Charges the stop task's run time.
void put_prev_task_stop(struct rq *rq, struct task_struct *prev)
{
    s64 delta = rq->clock_task - prev->se.run_start;
    if (delta < 0)
        delta = 0;
    prev->se.total_runtime += delta;
    account_group_exec_runtime(prev, delta);
    prev->se.run_start = rq->clock_task;
}
int select_task_rq_stop(struct task_struct *p, int cpu, int sd_flag, int flags) { return task_cpu(p); }
void set_curr_task_stop(struct rq *rq) { rq->stop->se.run_start = rq->clock_task; }
void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued) {}
void switched_to_stop(struct rq *rq, struct task_struct *p) { BUG(); }
void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }
unsigned int get_rr_interval_stop(struct rq *rq, struct task_struct *task) { return 0; }
void update_curr_stop(struct rq *rq) {}
}  // namespace

extern "C" const struct sched_class stop_sched_class = {
    .next = &dl_sched_class,
    .enqueue_task = enqueue_task_stop,
    .dequeue_task = dequeue_task_stop,
    .yield_task = yield_task_stop,
    .check_preempt_curr = check_preempt_curr_stop,
    .pick_next_task = pick_next_task_stop,
    .put_prev_task = put_prev_task_stop,
    .select_task_rq = select_task_rq_stop,
    .set_curr_task = set_curr_task_stop,
    .task_tick = task_tick_stop,
    .switched_to = switched_to_stop,
    .prio_changed = prio_changed_stop,
    .get_rr_interval = get_rr_interval_stop,
    .update_curr = update_curr_stop,
};

// Installs or removes a processor's stop task. Policies other than the
// fair one have no tasks in this build, so the task only changes class.
extern "C" void sched_set_stop_task(int cpu, struct task_struct *stop)
{
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *old_stop = rq->stop;
    if (stop) {
        stop->policy = SCHED_FIFO;
        stop->rt_priority = 99;
        stop->sched_class = &stop_sched_class;
    }
    rq->stop = stop;
    if (old_stop)
        old_stop->sched_class = &rt_sched_class;
}
