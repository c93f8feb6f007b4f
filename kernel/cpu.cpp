// Processor masks and processor hotplug: the notifier chain, the map
// mutex and the reader-counted hotplug lock, bringing a processor up and
// taking it down, the suspend helpers and the idle threads of the
// secondary processors.
#include <asm/smp-ops.h>
#include <vexlo/bitops.h>
#include <asm/processor.h>
#include <vexlo/bug.h>
#include <vexlo/clockchips.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/mm_types.h>
#include <vexlo/sched/signal.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/smpboot.h>
#include <vexlo/stop_machine.h>
#include <vexlo/wait.h>

extern "C" {
void sched_cpu_dead_migrate(unsigned int cpu);
bool cpu_dead_idle_reported(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);
}

extern "C" {

struct cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask;
const struct cpumask __cpu_all_mask = {{(1UL << NR_CPUS) - 1}};
int nr_cpu_ids = NR_CPUS;
unsigned int setup_max_cpus = NR_CPUS;

static void assign(struct cpumask *m, unsigned int cpu, bool on)
{
    if (on)
        set_bit(cpu, m->bits);
    else
        clear_bit(cpu, m->bits);
}

void set_cpu_possible(unsigned int cpu, bool v) { assign(&__cpu_possible_mask, cpu, v); }
void set_cpu_present(unsigned int cpu, bool v) { assign(&__cpu_present_mask, cpu, v); }
void set_cpu_active(unsigned int cpu, bool v) { assign(&__cpu_active_mask, cpu, v); }
// Coming online makes a processor active too; going offline leaves that
// to the scheduler's notifier, which cleared it before.
void set_cpu_online(unsigned int cpu, bool v)
{
    if (v) {
        set_bit(cpu, __cpu_online_mask.bits);
        set_bit(cpu, __cpu_active_mask.bits);
    } else {
        clear_bit(cpu, __cpu_online_mask.bits);
    }
}
void init_cpu_possible(const struct cpumask *m) { __cpu_possible_mask = *m; }
void init_cpu_present(const struct cpumask *m) { __cpu_present_mask = *m; }
void init_cpu_online(const struct cpumask *m) { __cpu_online_mask = *m; }

void setup_nr_cpu_ids(void) { nr_cpu_ids = fls(__cpu_possible_mask.bits[0]); }

// ---- locks

// Serialises cpu_up, cpu_down, notifier registration, the disable flag
// and the suspend helpers. Taken before the hotplug writer lock.
static DEFINE_MUTEX(cpu_add_remove_lock);
static RAW_NOTIFIER_HEAD(cpu_chain);
int cpu_hotplug_disabled;
struct cpumask frozen_cpus;

// Readers hold only the count; the writer waits until it is 0 and then
// keeps the mutex, which holds new readers off.
static struct {
    struct task_struct *active_writer;
    wait_queue_head_t wq;
    struct mutex lock;
    atomic_t refcount;
} cpu_hotplug = {nullptr, __WAIT_QUEUE_HEAD_INITIALIZER(cpu_hotplug.wq),
                 __MUTEX_INITIALIZER(cpu_hotplug.lock), ATOMIC_INIT(0)};

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

void get_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    mutex_lock(&cpu_hotplug.lock);
    atomic_inc(&cpu_hotplug.refcount);
    mutex_unlock(&cpu_hotplug.lock);
}

bool try_get_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return true;
    if (!mutex_trylock(&cpu_hotplug.lock))
        return false;
    atomic_inc(&cpu_hotplug.refcount);
    mutex_unlock(&cpu_hotplug.lock);
    return true;
}

void put_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    int refcount = atomic_dec_return(&cpu_hotplug.refcount);
    if (WARN_ON(refcount < 0))
        atomic_inc(&cpu_hotplug.refcount);
    if (refcount <= 0 && waitqueue_active(&cpu_hotplug.wq))
        wake_up(&cpu_hotplug.wq);
}

void cpu_hotplug_begin(void)
{
    DEFINE_WAIT(wait);
    cpu_hotplug.active_writer = current;
    for (;;) {
        mutex_lock(&cpu_hotplug.lock);
        prepare_to_wait(&cpu_hotplug.wq, &wait, TASK_UNINTERRUPTIBLE);
        if (likely(!atomic_read(&cpu_hotplug.refcount)))
            break;
        mutex_unlock(&cpu_hotplug.lock);
        schedule();
    }
    finish_wait(&cpu_hotplug.wq, &wait);
}

void cpu_hotplug_done(void)
{
    cpu_hotplug.active_writer = nullptr;
    mutex_unlock(&cpu_hotplug.lock);
}

void cpu_hotplug_disable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 1;
    cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 0;
    cpu_maps_update_done();
}

// ---- the notifier chain

int register_cpu_notifier(struct notifier_block *nb)
{
    cpu_maps_update_begin();
    int ret = raw_notifier_chain_register(&cpu_chain, nb);
    cpu_maps_update_done();
    return ret;
}
int __register_cpu_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&cpu_chain, nb); }
void unregister_cpu_notifier(struct notifier_block *nb)
{
    cpu_maps_update_begin();
    raw_notifier_chain_unregister(&cpu_chain, nb);
    cpu_maps_update_done();
}
void __unregister_cpu_notifier(struct notifier_block *nb) { raw_notifier_chain_unregister(&cpu_chain, nb); }

static int __cpu_notify(unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
    int ret = __raw_notifier_call_chain(&cpu_chain, val, v, nr_to_call, nr_calls);
    return notifier_to_errno(ret);
}
static int cpu_notify(unsigned long val, void *v) { return __cpu_notify(val, v, -1, nullptr); }
static void cpu_notify_nofail(unsigned long val, void *v) { BUG_ON(cpu_notify(val, v)); }

void notify_cpu_starting(unsigned int cpu)
{
    unsigned long val = CPU_STARTING;
    if (cpumask_test_cpu(cpu, &frozen_cpus))
        val |= CPU_TASKS_FROZEN;
    cpu_notify(val, (void *)(long)cpu);
}

// ---- bring-up

static int _cpu_up(unsigned int cpu, int tasks_frozen)
{
    int ret, nr_calls = 0;
    void *hcpu = (void *)(long)cpu;
    unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
    struct task_struct *idle;

    cpu_hotplug_begin();
    if (cpu_online(cpu) || !cpumask_test_cpu(cpu, cpu_present_mask)) {
        ret = -EINVAL;
        goto out;
    }
    idle = idle_thread_get(cpu);
    if (IS_ERR(idle)) {
        ret = PTR_ERR(idle);
        goto out;
    }
    ret = smpboot_create_threads(cpu);
    if (ret)
        goto out;
    ret = __cpu_notify(CPU_UP_PREPARE | mod, hcpu, -1, &nr_calls);
    if (ret) {
        nr_calls--;
        printk(KERN_WARNING "%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
        __cpu_notify(CPU_UP_CANCELED | mod, hcpu, nr_calls, nullptr);
        goto out;
    }
    ret = __cpu_up(cpu, idle);
    if (ret) {
        cpu_notify(CPU_UP_CANCELED | mod, hcpu);
        goto out;
    }
    BUG_ON(!cpu_online(cpu));
    cpu_notify(CPU_ONLINE | mod, hcpu);
out:
    cpu_hotplug_done();
    return ret;
}

int cpu_up(unsigned int cpu)
{
    if (!cpu_possible(cpu)) {
        printk(KERN_ERR "can't online cpu %d because it is not configured as may-hotadd at boot time\n",
               cpu);
        return -EINVAL;
    }
    cpu_maps_update_begin();
    int err = cpu_hotplug_disabled ? -EBUSY : _cpu_up(cpu, 0);
    cpu_maps_update_done();
    return err;
}

// ---- take-down

struct take_cpu_down_param {
    unsigned long mod;
    void *hcpu;
};

// Runs on the dying processor with the other one stopped.
static int take_cpu_down(void *_param)
{
    auto *param = (struct take_cpu_down_param *)_param;
    int err = __cpu_disable();
    if (err < 0)
        return err;
    cpu_notify(CPU_DYING | param->mod, param->hcpu);
    tick_handover_do_timer();
    stop_machine_park((long)param->hcpu);
    return 0;
}

static int _cpu_down(unsigned int cpu, int tasks_frozen)
{
    int err, nr_calls = 0;
    void *hcpu = (void *)(long)cpu;
    unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
    struct take_cpu_down_param tcd_param = {mod, hcpu};

    // A processor that is already down is an invalid request, whether or
    // not it would be the last one.
    if (!cpu_online(cpu))
        return -EINVAL;
    if (__builtin_popcountl(cpu_online_mask->bits[0]) == 1)
        return -EBUSY;

    cpu_hotplug_begin();
    err = __cpu_notify(CPU_DOWN_PREPARE | mod, hcpu, -1, &nr_calls);
    if (err) {
        nr_calls--;
        __cpu_notify(CPU_DOWN_FAILED | mod, hcpu, nr_calls, nullptr);
        printk(KERN_WARNING "%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
        goto out_release;
    }
    // Every user of the old active mask is gone after a grace period.
    synchronize_sched();
    smpboot_park_threads(cpu);

    {
        struct cpumask one = {{1ul << cpu}};
        err = __stop_machine(take_cpu_down, &tcd_param, &one);
    }
    if (err) {
        smpboot_unpark_threads(cpu);
        cpu_notify_nofail(CPU_DOWN_FAILED | mod, hcpu);
        goto out_release;
    }
    BUG_ON(cpu_online(cpu));

    // The dead processor's idle loop reports itself before it parks.
    while (!cpu_dead_idle_reported(cpu))
        cpu_relax();
    __cpu_die(cpu);
    tick_cleanup_dead_cpu(cpu);
    sched_cpu_dead_migrate(cpu);
    cpu_notify_nofail(CPU_DEAD | mod, hcpu);

out_release:
    cpu_hotplug_done();
    if (!err)
        cpu_notify_nofail(CPU_POST_DEAD | mod, hcpu);
    return err;
}

int cpu_down(unsigned int cpu)
{
    cpu_maps_update_begin();
    int err = cpu_hotplug_disabled ? -EBUSY : _cpu_down(cpu, 0);
    cpu_maps_update_done();
    return err;
}

// ---- suspend

int disable_nonboot_cpus(void)
{
    int cpu, first_cpu, error = 0;
    cpu_maps_update_begin();
    first_cpu = __builtin_ctzl(cpu_online_mask->bits[0]);
    cpumask_clear(&frozen_cpus);
    printk(KERN_INFO "Disabling non-boot CPUs ...\n");
    for_each_online_cpu(cpu) {
        if (cpu == first_cpu)
            continue;
        error = _cpu_down(cpu, 1);
        if (!error) {
            cpumask_set_cpu(cpu, &frozen_cpus);
        } else {
            printk(KERN_ERR "Error taking CPU%d down: %d\n", cpu, error);
            break;
        }
    }
    if (!error) {
        BUG_ON(__builtin_popcountl(cpu_online_mask->bits[0]) > 1);
        cpu_hotplug_disabled = 1;
    } else {
        printk(KERN_ERR "Non-boot CPUs are not disabled\n");
    }
    cpu_maps_update_done();
    return error;
}

__weak void arch_enable_nonboot_cpus_begin(void) {}
__weak void arch_enable_nonboot_cpus_end(void) {}

void enable_nonboot_cpus(void)
{
    int cpu, error;
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 0;
    if (!frozen_cpus.bits[0])
        goto out;
    printk(KERN_INFO "Enabling non-boot CPUs ...\n");
    arch_enable_nonboot_cpus_begin();
    for_each_cpu(cpu, &frozen_cpus) {
        error = _cpu_up(cpu, 1);
        if (!error)
            printk(KERN_INFO "CPU%d is up\n", cpu);
        else
            printk(KERN_WARNING "Error taking CPU%d up: %d\n", cpu, error);
    }
    arch_enable_nonboot_cpus_end();
    cpumask_clear(&frozen_cpus);
out:
    cpu_maps_update_done();
}

// Suspend and hibernation hold hotplug off from their prepare step to
// their end.
static int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *ptr)
{
    switch (action) {
    case 1:
    case 3:
        cpu_hotplug_disable();
        return 1;
    case 2:
    case 4:
        cpu_hotplug_enable();
        return 1;
    default:
        return 0;
    }
}
extern "C" int register_pm_notifier(struct notifier_block *nb);
static struct notifier_block cpu_hotplug_pm_nb = {.notifier_call = cpu_hotplug_pm_callback, .next = nullptr, .priority = 0};
static int cpu_hotplug_pm_sync_init(void)
{
    register_pm_notifier(&cpu_hotplug_pm_nb);
    return 0;
}
core_initcall(cpu_hotplug_pm_sync_init);

// After a processor went away: no address space may still count it as a
// place its translations live. One thread per process is enough, all of
// them sharing the process's address space.
void clear_tasks_mm_cpumask(int cpu)
{
    WARN_ON(cpu_online(cpu));
    rcu_read_lock();
    struct task_struct *p;
    for_each_process(p)
    {
        struct task_struct *t;
        struct task_struct *found = nullptr;
        for_each_thread(p, t)
        {
            task_lock(t);
            if (t->mm) {
                found = t;
                break;
            }
            task_unlock(t);
        }
        if (!found)
            continue;
        static_cast<struct mm_struct *>(found->mm)->cpu_vm_mask &= ~(1UL << cpu);
        task_unlock(found);
    }
    rcu_read_unlock();
}

}  // extern "C"
