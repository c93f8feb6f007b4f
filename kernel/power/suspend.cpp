// System suspend: freeze tasks, suspend devices in phases, take the other
// processor offline and let the board sleep; on wake-up or failure undo
// every step that was done, in reverse order. "freeze" stops after the
// device phases and idles until a wake-up event.
#include <vexlo/cpu.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/freezer.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/mutex.h>
#include <vexlo/pm.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>

extern "C" void pm_restore_gfp_mask(void);
extern "C" const char *pm_states[PM_SUSPEND_MAX];

extern "C" {

const char *const pm_labels[] = {"mem", "standby", "freeze", nullptr};

const struct platform_suspend_ops *suspend_ops;
const struct platform_freeze_ops *freeze_ops;
DECLARE_WAIT_QUEUE_HEAD(suspend_freeze_wait_head);

enum freeze_state { FREEZE_STATE_NONE, FREEZE_STATE_ENTER, FREEZE_STATE_WAKE };
int suspend_freeze_state;  // guarded by suspend_freeze_lock
DEFINE_SPINLOCK(suspend_freeze_lock);
bool relative_states;

// Taken with a try by suspend; installers wait for it as skippers of the
// freezer.
DEFINE_MUTEX(pm_mutex);

// The installer may wait for a whole suspend: the freezer does not wait
// for it meanwhile.
void lock_system_sleep(void)
{
    current->flags |= PF_FREEZER_SKIP;
    mutex_lock(&pm_mutex);
    current->flags &= ~PF_FREEZER_SKIP;
}

void unlock_system_sleep(void) { mutex_unlock(&pm_mutex); }

bool valid_state(suspend_state_t state)
{
    return suspend_ops && suspend_ops->valid && suspend_ops->valid(state);
}

void freeze_enter(void)
{
    spin_lock_irq(&suspend_freeze_lock);
    if (pm_wakeup_pending())
        goto out;
    suspend_freeze_state = FREEZE_STATE_ENTER;
    spin_unlock_irq(&suspend_freeze_lock);
    get_online_cpus();
    wake_up_all_idle_cpus();
    wait_event(suspend_freeze_wait_head, READ_ONCE(suspend_freeze_state) == FREEZE_STATE_WAKE);
    put_online_cpus();
    spin_lock_irq(&suspend_freeze_lock);
out:
    suspend_freeze_state = FREEZE_STATE_NONE;
    spin_unlock_irq(&suspend_freeze_lock);
}

int platform_suspend_prepare(suspend_state_t state)
{
    return state != PM_SUSPEND_FREEZE && suspend_ops->prepare ? suspend_ops->prepare() : 0;
}

int platform_suspend_prepare_late(suspend_state_t state)
{
    return state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->prepare ? freeze_ops->prepare() : 0;
}

int platform_suspend_prepare_noirq(suspend_state_t state)
{
    return state != PM_SUSPEND_FREEZE && suspend_ops->prepare_late ? suspend_ops->prepare_late() : 0;
}

void platform_resume_noirq(suspend_state_t state)
{
    if (state != PM_SUSPEND_FREEZE && suspend_ops->wake)
        suspend_ops->wake();
}

void platform_resume_early(suspend_state_t state)
{
    if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->restore)
        freeze_ops->restore();
}

void platform_resume_finish(suspend_state_t state)
{
    if (state != PM_SUSPEND_FREEZE && suspend_ops->finish)
        suspend_ops->finish();
}

int platform_suspend_begin(suspend_state_t state)
{
    if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->begin)
        return freeze_ops->begin();
    if (suspend_ops && suspend_ops->begin)
        return suspend_ops->begin(state);
    return 0;
}

void platform_resume_end(suspend_state_t state)
{
    if (state == PM_SUSPEND_FREEZE && freeze_ops && freeze_ops->end)
        freeze_ops->end();
    else if (suspend_ops && suspend_ops->end)
        suspend_ops->end();
}

void platform_recover(suspend_state_t state)
{
    if (state != PM_SUSPEND_FREEZE && suspend_ops->recover)
        suspend_ops->recover();
}

bool platform_suspend_again(suspend_state_t state)
{
    return state != PM_SUSPEND_FREEZE && suspend_ops->suspend_again ? suspend_ops->suspend_again() : false;
}

// One pass of the final steps; *wakeup tells whether a wake-up event was
// pending at the last check.
int suspend_enter(suspend_state_t state, bool *wakeup)
{
    int error = platform_suspend_prepare(state);
    if (error)
        goto Platform_finish;
    error = dpm_suspend_late(PMSG_SUSPEND);
    if (error) {
        printk(KERN_ERR "PM: late suspend of devices failed\n");
        goto Platform_finish;
    }
    error = platform_suspend_prepare_late(state);
    if (error)
        goto Devices_early_resume;
    error = dpm_suspend_noirq(PMSG_SUSPEND);
    if (error) {
        printk(KERN_ERR "PM: noirq suspend of devices failed\n");
        goto Platform_early_resume;
    }
    error = platform_suspend_prepare_noirq(state);
    if (error)
        goto Platform_wake;
    if (state == PM_SUSPEND_FREEZE) {
        freeze_enter();
        goto Platform_wake;
    }
    error = disable_nonboot_cpus();
    if (!error) {
        arch_suspend_disable_irqs();
        error = syscore_suspend();
        if (!error) {
            *wakeup = pm_wakeup_pending();
            if (!*wakeup) {
                error = suspend_ops->enter(state);
                events_check_enabled = false;
            }
            syscore_resume();
        }
        // The clock jumps by the time asleep at the first tick: a grace
        // period begun before the sleep is not a stall.
        rcu_cpu_stall_reset();
        arch_suspend_enable_irqs();
    }
    enable_nonboot_cpus();
Platform_wake:
    platform_resume_noirq(state);
    dpm_resume_noirq(PMSG_RESUME);
Platform_early_resume:
    platform_resume_early(state);
Devices_early_resume:
    dpm_resume_early(PMSG_RESUME);
Platform_finish:
    platform_resume_finish(state);
    return error;
}

int suspend_devices_and_enter(suspend_state_t state)
{
    int error;
    bool wakeup = false;
    if (state != PM_SUSPEND_FREEZE && !suspend_ops->enter)
        return -ENOSYS;
    error = platform_suspend_begin(state);
    if (error)
        goto Close;
    suspend_console();
    error = dpm_suspend_start(PMSG_SUSPEND);
    if (error) {
        printk(KERN_ERR "PM: Some devices failed to suspend, or early wake event detected\n");
        platform_recover(state);
        goto Resume_devices;
    }
    do {
        error = suspend_enter(state, &wakeup);
    } while (!error && !wakeup && platform_suspend_again(state));
Resume_devices:
    dpm_resume_end(PMSG_RESUME);
    resume_console();
Close:
    platform_resume_end(state);
    return error;
}

int suspend_prepare(suspend_state_t state)
{
    if (state != PM_SUSPEND_FREEZE && (!suspend_ops || !suspend_ops->enter))
        return -EPERM;
    int error = pm_notifier_call_chain(PM_SUSPEND_PREPARE);
    if (error)
        goto Finish;
    error = freeze_processes();
    if (!error) {
        error = freeze_kernel_threads();
        if (error)
            thaw_processes();
    }
    if (!error)
        return 0;
    suspend_stats.failed_freeze++;
    suspend_stats.failed_steps[suspend_stats.last_failed_step] = SUSPEND_FREEZE;
    suspend_stats.last_failed_step = (suspend_stats.last_failed_step + 1) % REC_FAILED_NUM;
Finish:
    pm_notifier_call_chain(PM_POST_SUSPEND);
    return error;
}

int enter_state(suspend_state_t state)
{
    int error;
    if (state == PM_SUSPEND_FREEZE) {
        // Nothing to check: every box can idle.
    } else if (!valid_state(state)) {
        return -EINVAL;
    }
    if (!mutex_trylock(&pm_mutex))
        return -EBUSY;
    if (state == PM_SUSPEND_FREEZE) {
        spin_lock_irq(&suspend_freeze_lock);
        suspend_freeze_state = FREEZE_STATE_NONE;
        spin_unlock_irq(&suspend_freeze_lock);
    }
    printk(KERN_INFO "PM: Syncing filesystems ... ");
    sys_sync();
    printk(KERN_CONT "done.\n");
    error = suspend_prepare(state);
    if (error)
        goto Unlock;
    pm_restrict_gfp_mask();
    error = suspend_devices_and_enter(state);
    pm_restore_gfp_mask();
    thaw_processes();
    pm_notifier_call_chain(PM_POST_SUSPEND);
Unlock:
    mutex_unlock(&pm_mutex);
    return error;
}

int sleep_states_setup(char *str)
{
    relative_states = !strncmp(str, "1", 1);
    pm_states[PM_SUSPEND_FREEZE] = pm_labels[relative_states ? 0 : 2];
    return 1;
}

}  // extern "C"

__setup("relative_sleep_states=", sleep_states_setup);

extern "C" {

const char *pm_states[PM_SUSPEND_MAX];

void freeze_wake(void)
{
    unsigned long flags;
    spin_lock_irqsave(&suspend_freeze_lock, flags);
    if (suspend_freeze_state > FREEZE_STATE_NONE) {
        suspend_freeze_state = FREEZE_STATE_WAKE;
        wake_up(&suspend_freeze_wait_head);
    }
    spin_unlock_irqrestore(&suspend_freeze_lock, flags);
}

void freeze_set_ops(const struct platform_freeze_ops *ops)
{
    lock_system_sleep();
    freeze_ops = ops;
    unlock_system_sleep();
}

void suspend_set_ops(const struct platform_suspend_ops *ops)
{
    lock_system_sleep();
    suspend_ops = ops;
    unsigned int j = 0;
    for (suspend_state_t i = PM_SUSPEND_MEM; i >= PM_SUSPEND_STANDBY; i--) {
        if (valid_state(i)) {
            pm_states[i] = pm_labels[j++];
        } else {
            pm_states[i] = nullptr;
            if (!relative_states)
                j++;
        }
    }
    pm_states[PM_SUSPEND_FREEZE] = pm_labels[j];
    unlock_system_sleep();
}

int suspend_valid_only_mem(suspend_state_t state) { return state == PM_SUSPEND_MEM; }

void arch_suspend_disable_irqs(void) { local_irq_disable(); }
void arch_suspend_enable_irqs(void) { local_irq_enable(); }

int pm_suspend(suspend_state_t state)
{
    if (state <= PM_SUSPEND_ON || state >= PM_SUSPEND_MAX)
        return -EINVAL;
    int error = enter_state(state);
    if (error) {
        suspend_stats.fail++;
        suspend_stats.errno_[suspend_stats.last_failed_errno] = error;
        suspend_stats.last_failed_errno = (suspend_stats.last_failed_errno + 1) % REC_FAILED_NUM;
    } else {
        suspend_stats.success++;
    }
    return error;
}

}  // extern "C"
