// What signals need of the process layer before it exists: process and
// process-group lookups, group exit, task work, the freezer and POSIX
// timers. Weak, so the real ones replace them.
#include <vexlo/sched/signal.h>

extern "C" {

__weak DEFINE_RWLOCK(tasklist_lock);

__weak struct task_struct *pid_task(struct pid *pid, int type) { return nullptr; }
__weak struct task_struct *find_task_by_vpid(int nr) { return find_task_by_pid_ns(nr, &init_pid_ns); }
__weak struct pid *task_session(struct task_struct *t) { return nullptr; }
__weak struct pid *task_pgrp(struct task_struct *t) { return nullptr; }
__weak struct pid *find_vpid_pgrp(int nr) { return nullptr; }
__weak void for_each_pgrp_task(struct pid *pgrp, int (*fn)(struct task_struct *, void *), void *data) {}
__weak int is_current_pgrp_orphaned(void) { return 0; }
__weak bool try_to_freeze(void) { return false; }
__weak void task_work_run(void) {}
__weak void do_schedule_next_timer(struct siginfo *info) {}

__weak void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
    wake_up_interruptible_sync(&parent->signal->wait_chldexit);
}

// The whole group ends: with one thread per group, the caller's thread.
__weak void do_group_exit(int exit_code)
{
    struct signal_struct *sig = current->signal;
    spin_lock_irq(&current->sighand->siglock);
    if (!(sig->flags & SIGNAL_GROUP_EXIT)) {
        sig->group_exit_code = exit_code;
        sig->flags = SIGNAL_GROUP_EXIT;
        zap_other_threads(current);
    }
    spin_unlock_irq(&current->sighand->siglock);
    exit_signals(current);
    do_exit_standin(exit_code);
}

}  // extern "C"
