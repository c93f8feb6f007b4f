// The task freezer: tasks park themselves in the refrigerator at safe
// points while the system suspends.
#pragma once
#include <vexlo/atomic.h>
#include <vexlo/sched.h>

#define PF_SUSPEND_TASK 0x80000000u

__BEGIN_C
extern atomic_t system_freezing_cnt;
extern bool pm_freezing;
extern bool pm_nosig_freezing;
extern unsigned int freeze_timeout_msecs;

bool freezing_slow_path(struct task_struct *p);
bool freezing(struct task_struct *p);
bool __refrigerator(bool check_kthr_stop);
bool try_to_freeze(void);
bool set_freezable(void);
bool freeze_task(struct task_struct *p);
void __thaw_task(struct task_struct *p);
int freeze_processes(void);
int freeze_kernel_threads(void);
void thaw_processes(void);
void thaw_kernel_threads(void);
__END_C

static inline bool frozen(const struct task_struct *p) { return p->flags & PF_FROZEN; }
