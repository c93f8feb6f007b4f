// The task freezer. Before the system sleeps every user task and every
// kernel thread that declared itself freezable parks in the refrigerator
// at a safe point of its own: user tasks get there through a fake signal
// wake-up and the signal path, kernel threads through `try_to_freeze`.
// The passes here ask, count and wait; thawing wakes the parked tasks,
// which leave once `freezing` is false for them again.
#include <vexlo/bug.h>
#include <vexlo/freezer.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/kthread.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/sched/signal.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

extern "C" {
bool pm_wakeup_pending(void);
void pm_wakeup_clear(void);
bool oom_killer_disable(void);
void oom_killer_enable(void);
int __usermodehelper_disable(int depth);
int __usermodehelper_set_disable_depth(int depth);
}

extern "C" void sched_show_task(struct task_struct *p);

namespace {

// User-mode helper disable depths.
constexpr int UMH_ENABLED = 0;
constexpr int UMH_FREEZING = 1;
constexpr int UMH_DISABLED = 2;

DEFINE_SPINLOCK(freezer_lock);  // orders PF_FROZEN against freeze_task and __thaw_task

// The out-of-memory killer's victim mark.
inline bool oom_victim(struct task_struct *p) { return test_tsk_thread_flag(p, TIF_MEMDIE); }

void fake_signal_wake_up(struct task_struct *p)
{
    unsigned long flags;
    if (__lock_task_sighand(p, &flags)) {
        signal_wake_up_state(p, 0);
        spin_unlock_irqrestore(&p->sighand->siglock, flags);
    }
}


int try_to_freeze_tasks(bool user_only)
{
    unsigned int todo = 0;
    bool wq_busy = false;
    bool wakeup = false;
    unsigned long sleep_usecs = 1000;
    ktime_t start = ktime_get();
    unsigned long end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);

    if (!user_only)
        freeze_workqueues_begin();

    for (;;) {
        todo = 0;
        read_lock(&tasklist_lock);
        struct task_struct *g, *p;
        for_each_process(g)
        {
            for_each_thread(g, p)
            {
                if (p == current || !freeze_task(p))
                    continue;
                if (!(p->flags & PF_FREEZER_SKIP))
                    todo++;
            }
        }
        read_unlock(&tasklist_lock);

        if (!user_only) {
            wq_busy = freeze_workqueues_busy();
            todo += wq_busy;
        }
        if (!todo || time_after(jiffies, end_time))
            break;
        if (pm_wakeup_pending()) {
            wakeup = true;
            break;
        }
        usleep_range(sleep_usecs / 2, sleep_usecs);
        if (sleep_usecs < 8000)
            sleep_usecs *= 2;
    }

    u64 elapsed_ns = (u64)(ktime_get() - start);
    unsigned int elapsed_msecs = (unsigned int)div_u64(elapsed_ns, NSEC_PER_MSEC);

    if (todo) {
        printk(KERN_CONT "\n");
        printk(KERN_ERR "Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
               wakeup ? "aborted" : "failed", elapsed_msecs / 1000, elapsed_msecs % 1000, todo - wq_busy,
               wq_busy);
        if (!wakeup) {
            read_lock(&tasklist_lock);
            struct task_struct *g, *p;
            for_each_process(g)
            {
                for_each_thread(g, p)
                {
                    if (p != current && !(p->flags & PF_FREEZER_SKIP) && freezing(p) && !frozen(p))
                        sched_show_task(p);
                }
            }
            read_unlock(&tasklist_lock);
        }
        return -EBUSY;
    }
    printk(KERN_CONT "(elapsed %d.%03d seconds) ", elapsed_msecs / 1000, elapsed_msecs % 1000);
    return 0;
}

}  // namespace

extern "C" {

atomic_t system_freezing_cnt = ATOMIC_INIT(0);
bool pm_freezing;
bool pm_nosig_freezing;
unsigned int freeze_timeout_msecs = 20 * MSEC_PER_SEC;

bool freezing_slow_path(struct task_struct *p)
{
    if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
        return false;
    if (oom_victim(p))
        return false;
    if (pm_nosig_freezing)
        return true;
    if (pm_freezing && !(p->flags & PF_KTHREAD))
        return true;
    return false;
}

bool freezing(struct task_struct *p)
{
    if (likely(!atomic_read(&system_freezing_cnt)))
        return false;
    return freezing_slow_path(p);
}

bool __refrigerator(bool check_kthr_stop)
{
    bool was_frozen = false;
    long save = current->state;
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock_irq(&freezer_lock);
        current->flags |= PF_FROZEN;
        if (!freezing(current) || (check_kthr_stop && kthread_should_stop()))
            current->flags &= ~PF_FROZEN;
        spin_unlock_irq(&freezer_lock);
        if (!(current->flags & PF_FROZEN))
            break;
        was_frozen = true;
        schedule();
    }
    set_current_state(save);
    return was_frozen;
}

bool try_to_freeze(void)
{
    if (likely(!freezing(current)))
        return false;
    return __refrigerator(false);
}

bool set_freezable(void)
{
    spin_lock_irq(&freezer_lock);
    current->flags &= ~PF_NOFREEZE;
    spin_unlock_irq(&freezer_lock);
    return try_to_freeze();
}

bool freeze_task(struct task_struct *p)
{
    // A task blocked where it cannot do harm counts as frozen without a
    // wake-up.
    if (p->flags & PF_FREEZER_SKIP)
        return false;
    unsigned long flags;
    spin_lock_irqsave(&freezer_lock, flags);
    if (!freezing(p) || frozen(p)) {
        spin_unlock_irqrestore(&freezer_lock, flags);
        return false;
    }
    if (!(p->flags & PF_KTHREAD))
        fake_signal_wake_up(p);
    else
        wake_up_state(p, TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&freezer_lock, flags);
    return true;
}

void __thaw_task(struct task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&freezer_lock, flags);
    if (frozen(p))
        wake_up_process(p);
    spin_unlock_irqrestore(&freezer_lock, flags);
}

int freeze_processes(void)
{
    int error = __usermodehelper_disable(UMH_FREEZING);
    if (error)
        return error;
    current->flags |= PF_SUSPEND_TASK;
    if (!pm_freezing)
        atomic_inc(&system_freezing_cnt);
    pm_wakeup_clear();
    printk(KERN_INFO "Freezing user space processes ... ");
    pm_freezing = true;
    error = try_to_freeze_tasks(true);
    if (!error) {
        __usermodehelper_set_disable_depth(UMH_DISABLED);
        printk(KERN_CONT "done.");
    }
    printk(KERN_CONT "\n");
    if (!error && !oom_killer_disable())
        error = -EBUSY;
    if (error)
        thaw_processes();
    return error;
}

int freeze_kernel_threads(void)
{
    printk(KERN_INFO "Freezing remaining freezable tasks ... ");
    pm_nosig_freezing = true;
    int error = try_to_freeze_tasks(false);
    if (!error)
        printk(KERN_CONT "done.");
    printk(KERN_CONT "\n");
    if (error)
        thaw_kernel_threads();
    return error;
}

void thaw_processes(void)
{
    struct task_struct *curr = current;
    if (pm_freezing)
        atomic_dec(&system_freezing_cnt);
    pm_freezing = false;
    pm_nosig_freezing = false;
    oom_killer_enable();
    printk(KERN_INFO "Restarting tasks ... ");
    __usermodehelper_set_disable_depth(UMH_FREEZING);
    thaw_workqueues();

    read_lock(&tasklist_lock);
    struct task_struct *g, *p;
    for_each_process(g)
    {
        for_each_thread(g, p)
        {
            // Only the task that runs the suspend is never frozen.
            WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
            __thaw_task(p);
        }
    }
    read_unlock(&tasklist_lock);

    WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
    curr->flags &= ~PF_SUSPEND_TASK;
    __usermodehelper_set_disable_depth(UMH_ENABLED);
    schedule();
    printk(KERN_CONT "done.\n");
}

void thaw_kernel_threads(void)
{
    pm_nosig_freezing = false;
    printk(KERN_INFO "Restarting kernel threads ... ");
    thaw_workqueues();
    read_lock(&tasklist_lock);
    struct task_struct *g, *p;
    for_each_process(g)
    {
        for_each_thread(g, p)
        {
            if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
                __thaw_task(p);
        }
    }
    read_unlock(&tasklist_lock);
    schedule();
    printk(KERN_CONT "done.\n");
}

}  // extern "C"
