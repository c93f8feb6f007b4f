// Process-wide processor-time totals kept up to date by the scheduler's
// accounting while a process-wide timer, interval timer or RLIMIT_CPU
// needs them, so the per-tick check reads one record instead of walking
// every thread of the group. Each call does nothing while the group's
// totals are not being kept.
#pragma once

#include <vexlo/compiler.h>

struct task_struct;

__BEGIN_C
void account_group_user_time(struct task_struct *tsk, unsigned long cputime);
void account_group_system_time(struct task_struct *tsk, unsigned long cputime);
void account_group_exec_runtime(struct task_struct *tsk, unsigned long long ns);
__END_C
