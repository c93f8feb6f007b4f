/* Work a task runs for itself on its way back to user mode or at exit. */
#pragma once

#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>

typedef void (*task_work_func_t)(struct rcu_head *);

static inline void init_task_work(struct rcu_head *twork, task_work_func_t func) { twork->func = func; }

__BEGIN_C
int task_work_add(struct task_struct *task, struct rcu_head *work, bool notify);
struct rcu_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
void task_work_run(void);
__END_C

static inline void exit_task_work(struct task_struct *task) { task_work_run(); }
