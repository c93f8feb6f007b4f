// Per-processor kernel threads that follow their processor through
// hotplug (created parked, unparked when it comes online, parked when it
// goes down), the idle threads of the secondary processors, and the
// up/down hand-over states a processor and its killer may use.
#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/smpboot.h>

extern "C" {
struct task_struct *fork_idle(int cpu);
void udelay(unsigned long usecs);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);
}

namespace {

// Newest first; guarded, with the per-processor stores, by
// smpboot_threads_lock.
LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

struct task_struct *idle_threads[NR_CPUS];

enum { HP_THREAD_NONE = 0, HP_THREAD_ACTIVE, HP_THREAD_PARKED };

struct smpboot_thread_data {
    unsigned int cpu;
    int status;
    struct smp_hotplug_thread *ht;
};

int smpboot_thread_fn(void *data)
{
    auto *td = static_cast<smpboot_thread_data *>(data);
    struct smp_hotplug_thread *ht = td->ht;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            if (ht->cleanup)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != smp_processor_id());
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }
        BUG_ON(td->cpu != smp_processor_id());
        switch (td->status) {
        case HP_THREAD_NONE:
            __set_current_state(TASK_RUNNING);
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        case HP_THREAD_PARKED:
            __set_current_state(TASK_RUNNING);
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }
        if (!ht->thread_should_run(td->cpu)) {
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            ht->thread_fn(td->cpu);
        }
    }
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = ht->store[cpu];
    if (tsk)
        return 0;
    auto *td = static_cast<smpboot_thread_data *>(kzalloc(sizeof(smpboot_thread_data), GFP_KERNEL));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;
    tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return PTR_ERR(tsk);
    }
    atomic_inc(&tsk->usage);
    ht->store[cpu] = tsk;
    if (ht->create) {
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    if (ht->pre_unpark)
        ht->pre_unpark(cpu);
    kthread_unpark(ht->store[cpu]);
}

void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct task_struct *tsk = ht->store[cpu];
        if (tsk) {
            kthread_stop(tsk);
            atomic_dec(&tsk->usage);
            ht->store[cpu] = nullptr;
        }
    }
}

// Unparks the per-processor threads of a processor that came online.
int smpboot_thread_call(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    unsigned int cpu = (long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        smpboot_unpark_threads(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block smpboot_thread_notifier = {
    .notifier_call = smpboot_thread_call,
    .next = nullptr,
    .priority = 9,
};

}  // namespace

extern "C" {

int smpboot_create_threads(unsigned int cpu)
{
    int ret = 0;
    mutex_lock(&smpboot_threads_lock);
    struct smp_hotplug_thread *cur;
    list_for_each_entry(cur, &hotplug_threads, list) {
        ret = __smpboot_create_thread(cur, cpu);
        if (ret)
            break;
    }
    mutex_unlock(&smpboot_threads_lock);
    return ret;
}

void smpboot_unpark_threads(unsigned int cpu)
{
    mutex_lock(&smpboot_threads_lock);
    struct smp_hotplug_thread *cur;
    list_for_each_entry(cur, &hotplug_threads, list)
        smpboot_unpark_thread(cur, cpu);
    mutex_unlock(&smpboot_threads_lock);
}

void smpboot_park_threads(unsigned int cpu)
{
    mutex_lock(&smpboot_threads_lock);
    struct smp_hotplug_thread *cur;
    list_for_each_entry_reverse(cur, &hotplug_threads, list) {
        struct task_struct *tsk = cur->store[cpu];
        if (tsk && !cur->selfparking)
            kthread_park(tsk);
    }
    mutex_unlock(&smpboot_threads_lock);
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    unsigned int cpu;
    int ret = 0;
    get_online_cpus();
    mutex_lock(&smpboot_threads_lock);
    for_each_online_cpu(cpu) {
        ret = __smpboot_create_thread(plug_thread, cpu);
        if (ret) {
            smpboot_destroy_threads(plug_thread);
            goto out;
        }
        smpboot_unpark_thread(plug_thread, cpu);
    }
    list_add(&plug_thread->list, &hotplug_threads);
out:
    mutex_unlock(&smpboot_threads_lock);
    put_online_cpus();
    return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    get_online_cpus();
    mutex_lock(&smpboot_threads_lock);
    list_del(&plug_thread->list);
    smpboot_destroy_threads(plug_thread);
    mutex_unlock(&smpboot_threads_lock);
    put_online_cpus();
}

void smpboot_thread_init(void) { register_cpu_notifier(&smpboot_thread_notifier); }

// ---- idle threads

struct task_struct *idle_thread_get(unsigned int cpu)
{
    struct task_struct *tsk = idle_threads[cpu];
    if (!tsk)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    init_idle(tsk, cpu);
    return tsk;
}

void idle_thread_set_boot_cpu(void) { idle_threads[smp_processor_id()] = current; }

void idle_threads_init(void)
{
    unsigned int boot_cpu = smp_processor_id(), cpu;
    if (!idle_threads[boot_cpu])
        idle_threads[boot_cpu] = current;
    for_each_possible_cpu(cpu) {
        if (cpu == boot_cpu || idle_threads[cpu])
            continue;
        struct task_struct *tsk = fork_idle(cpu);
        if (IS_ERR_OR_NULL(tsk))
            printk(KERN_ERR "SMP: fork_idle() failed for CPU %u\n", cpu);
        else
            idle_threads[cpu] = tsk;
    }
}

// ---- hand-over states (offered to the processor code)

enum { CPU_HS_ONLINE = 2, CPU_HS_UP_PREPARE = 3, CPU_HS_DEAD = 7, CPU_HS_POST_DEAD = 9,
       CPU_HS_BROKEN = 12, CPU_HS_DEAD_FROZEN = 23 };
static atomic_t cpu_hotplug_state[NR_CPUS] = {ATOMIC_INIT(CPU_HS_POST_DEAD),
                                              ATOMIC_INIT(CPU_HS_POST_DEAD)};

int cpu_report_state(int cpu) { return atomic_read(&cpu_hotplug_state[cpu]); }

int cpu_check_up_prepare(int cpu)
{
    switch (atomic_read(&cpu_hotplug_state[cpu])) {
    case CPU_HS_POST_DEAD:
        atomic_set(&cpu_hotplug_state[cpu], CPU_HS_UP_PREPARE);
        return 0;
    case CPU_HS_DEAD_FROZEN:
        return -EBUSY;
    case CPU_HS_BROKEN:
        return -EAGAIN;
    default:
        return -EIO;
    }
}

void cpu_set_state_online(int cpu) { (void)atomic_xchg(&cpu_hotplug_state[cpu], CPU_HS_ONLINE); }

bool cpu_wait_death(unsigned int cpu, int seconds)
{
    long jf_left = seconds * HZ, sleep_jf = 1;
    int oldstate;
    bool ret = true;
    if (atomic_read(&cpu_hotplug_state[cpu]) == CPU_HS_DEAD)
        goto update_state;
    udelay(5);
    while (atomic_read(&cpu_hotplug_state[cpu]) != CPU_HS_DEAD) {
        schedule_timeout_uninterruptible(sleep_jf);
        jf_left -= sleep_jf;
        if (jf_left <= 0)
            break;
        sleep_jf = (sleep_jf * 11 + 9) / 10;
    }
update_state:
    oldstate = atomic_read(&cpu_hotplug_state[cpu]);
    if (oldstate == CPU_HS_DEAD) {
        smp_mb();
        atomic_set(&cpu_hotplug_state[cpu], CPU_HS_POST_DEAD);
    } else {
        while (atomic_cmpxchg(&cpu_hotplug_state[cpu], oldstate, CPU_HS_BROKEN) != oldstate) {
            oldstate = atomic_read(&cpu_hotplug_state[cpu]);
            if (oldstate == CPU_HS_DEAD) {
                smp_mb();
                atomic_set(&cpu_hotplug_state[cpu], CPU_HS_POST_DEAD);
                return true;
            }
        }
        ret = false;
    }
    return ret;
}

bool cpu_report_death(void)
{
    int oldstate, newstate;
    int cpu = smp_processor_id();
    do {
        oldstate = atomic_read(&cpu_hotplug_state[cpu]);
        newstate = oldstate != CPU_HS_BROKEN ? CPU_HS_DEAD : CPU_HS_DEAD_FROZEN;
    } while (atomic_cmpxchg(&cpu_hotplug_state[cpu], oldstate, newstate) != oldstate);
    return newstate == CPU_HS_DEAD;
}

}  // extern "C"
