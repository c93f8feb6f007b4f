// The processor stopper: one thread per processor ("migration/N") in the
// stop class, so nothing else runs there while it works through its queue
// of stop works. On it: running a function on one processor, on two in
// lock-step, on several, and stop_machine, which holds every online
// processor with interrupts off while the function runs.
#include <vexlo/atomic.h>
#include <asm/processor.h>
#include <vexlo/bug.h>
#include <vexlo/completion.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/lglock.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/smpboot.h>
#include <vexlo/spinlock.h>
#include <vexlo/stop_machine.h>

extern "C" void sched_set_stop_task(int cpu, struct task_struct *stop);

struct cpu_stop_done {
    atomic_t nr_todo;
    bool executed;
    int ret;
    struct completion completion;
};

namespace {

// Works queue while `enabled`; both guarded by `lock` with interrupts off.
struct cpu_stopper {
    raw_spinlock_t lock;
    bool enabled;
    struct list_head works;
};

struct cpu_stopper stoppers[NR_CPUS];
struct task_struct *cpu_stopper_task[NR_CPUS];
struct cpu_stop_work stop_cpus_work[NR_CPUS];

DEFINE_MUTEX(stop_cpus_mutex);  // one multi-processor stop at a time
DEFINE_STATIC_LGLOCK(stop_cpus_lock);

enum multi_stop_state {
    MULTI_STOP_NONE,
    MULTI_STOP_PREPARE,
    MULTI_STOP_DISABLE_IRQ,
    MULTI_STOP_RUN,
    MULTI_STOP_EXIT,
};

struct multi_stop_data {
    cpu_stop_fn_t fn;
    void *data;
    unsigned int num_threads;
    const struct cpumask *active_cpus;
    enum multi_stop_state state;
    atomic_t thread_ack;
};

void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
    done->executed = false;
    done->ret = 0;
    atomic_set(&done->nr_todo, nr_todo);
    init_completion(&done->completion);
}

void cpu_stop_signal_done(struct cpu_stop_done *done, bool executed)
{
    if (!done)
        return;
    if (executed)
        done->executed = true;
    if (atomic_dec_and_test(&done->nr_todo))
        complete(&done->completion);
}

void cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
    struct cpu_stopper *stopper = &stoppers[cpu];
    struct task_struct *p = cpu_stopper_task[cpu];
    unsigned long flags;
    raw_spin_lock_irqsave(&stopper->lock, flags);
    if (stopper->enabled) {
        list_add_tail(&work->list, &stopper->works);
        wake_up_process(p);
    } else {
        cpu_stop_signal_done(work->done, false);
    }
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
}

void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
    atomic_set(&msdata->thread_ack, msdata->num_threads);
    smp_wmb();
    WRITE_ONCE(msdata->state, newstate);
}

void ack_state(struct multi_stop_data *msdata)
{
    if (atomic_dec_and_test(&msdata->thread_ack))
        set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

// Every participating processor runs this: they meet, all turn interrupts
// off, the active ones run the function while the rest spin, and all
// leave together.
int multi_cpu_stop(void *data)
{
    auto *msdata = static_cast<struct multi_stop_data *>(data);
    enum multi_stop_state curstate = MULTI_STOP_NONE;
    int cpu = smp_processor_id(), err = 0;
    unsigned long flags = arch_local_save_flags();
    bool is_active;
    if (!msdata->active_cpus)
        is_active = cpu == (int)cpumask_next_and(-1, cpu_online_mask, cpu_all_mask);
    else
        is_active = cpumask_test_cpu(cpu, msdata->active_cpus);
    do {
        cpu_relax();
        enum multi_stop_state s = READ_ONCE(msdata->state);
        if (s != curstate) {
            curstate = s;
            switch (curstate) {
            case MULTI_STOP_DISABLE_IRQ:
                local_irq_disable();
                break;
            case MULTI_STOP_RUN:
                if (is_active)
                    err = msdata->fn(msdata->data);
                break;
            default:
                break;
            }
            ack_state(msdata);
        }
    } while (curstate != MULTI_STOP_EXIT);
    arch_local_irq_restore(flags);
    return err;
}

struct irq_cpu_stop_queue_work_info {
    int cpu1, cpu2;
    struct cpu_stop_work *work1, *work2;
};

void irq_cpu_stop_queue_work(void *arg)
{
    auto *info = static_cast<struct irq_cpu_stop_queue_work_info *>(arg);
    cpu_stop_queue_work(info->cpu1, info->work1);
    cpu_stop_queue_work(info->cpu2, info->work2);
}

void queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
                          struct cpu_stop_done *done)
{
    unsigned int cpu;
    for_each_cpu(cpu, cpumask) {
        struct cpu_stop_work *work = &stop_cpus_work[cpu];
        work->fn = fn;
        work->arg = arg;
        work->done = done;
    }
    // Globally, so that stop_two_cpus (which holds it locally) queues its
    // pair in the same order on both processors as this does.
    lg_global_lock(&stop_cpus_lock);
    for_each_cpu(cpu, cpumask)
        cpu_stop_queue_work(cpu, &stop_cpus_work[cpu]);
    lg_global_unlock(&stop_cpus_lock);
}

int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    cpu_stop_init_done(&done, __builtin_popcountl(cpumask->bits[0]));
    queue_stop_cpus_work(cpumask, fn, arg, &done);
    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

// ---- the per-processor thread

int cpu_stop_should_run(unsigned int cpu)
{
    struct cpu_stopper *stopper = &stoppers[cpu];
    unsigned long flags;
    raw_spin_lock_irqsave(&stopper->lock, flags);
    int run = !list_empty(&stopper->works);
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
    return run;
}

void cpu_stopper_thread(unsigned int cpu)
{
    struct cpu_stopper *stopper = &stoppers[cpu];
    for (;;) {
        struct cpu_stop_work *work = nullptr;
        raw_spin_lock_irq(&stopper->lock);
        if (!list_empty(&stopper->works)) {
            work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
            list_del_init(&work->list);
        }
        raw_spin_unlock_irq(&stopper->lock);
        if (!work)
            return;
        struct cpu_stop_done *done = work->done;
        int before = preempt_count();
        int ret = work->fn(work->arg);
        if (ret && done)
            done->ret = ret;
        WARN_ONCE(preempt_count() != before, "cpu_stop: %ps(%p) leaked preempt count\n",
                  (void *)work->fn, work->arg);
        cpu_stop_signal_done(done, true);
    }
}

void cpu_stop_create(unsigned int cpu) { sched_set_stop_task(cpu, cpu_stopper_task[cpu]); }

void cpu_stop_park(unsigned int cpu)
{
    struct cpu_stopper *stopper = &stoppers[cpu];
    struct cpu_stop_work *work;
    unsigned long flags;
    raw_spin_lock_irqsave(&stopper->lock, flags);
    list_for_each_entry(work, &stopper->works, list)
        cpu_stop_signal_done(work->done, false);
    stopper->enabled = false;
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
}

void cpu_stop_unpark(unsigned int cpu)
{
    struct cpu_stopper *stopper = &stoppers[cpu];
    unsigned long flags;
    raw_spin_lock_irqsave(&stopper->lock, flags);
    stopper->enabled = true;
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
}

struct smp_hotplug_thread cpu_stop_threads = {
    .store = cpu_stopper_task,
    .list = {nullptr, nullptr},
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = cpu_stop_unpark,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .pre_unpark = cpu_stop_unpark,
    .selfparking = true,
    .thread_comm = "migration/%u",
};

int cpu_stop_init(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        raw_spin_lock_init(&stoppers[cpu].lock);
        INIT_LIST_HEAD(&stoppers[cpu].works);
    }
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_initialized = true;
    return 0;
}
early_initcall(cpu_stop_init);

}  // namespace

extern "C" {

bool stop_machine_initialized;

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work = {{nullptr, nullptr}, fn, arg, &done};
    cpu_stop_init_done(&done, 1);
    cpu_stop_queue_work(cpu, &work);
    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
    *work_buf = (struct cpu_stop_work){{nullptr, nullptr}, fn, arg, nullptr};
    cpu_stop_queue_work(cpu, work_buf);
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
    struct cpu_stop_done done;
    struct cpu_stop_work work1, work2;
    struct irq_cpu_stop_queue_work_info call_args;
    struct cpumask active = {{1ul << cpu1}};
    struct multi_stop_data msdata;
    msdata.fn = fn;
    msdata.data = arg;
    msdata.num_threads = 2;
    msdata.active_cpus = &active;

    work1 = work2 = (struct cpu_stop_work){{nullptr, nullptr}, multi_cpu_stop, &msdata, &done};
    call_args = {(int)cpu1, (int)cpu2, &work1, &work2};
    cpu_stop_init_done(&done, 2);
    set_state(&msdata, MULTI_STOP_PREPARE);

    if (!cpu_active(cpu1) || !cpu_active(cpu2))
        return -ENOENT;
    lg_local_lock(&stop_cpus_lock);
    smp_call_function_single(cpu1 < cpu2 ? cpu1 : cpu2, irq_cpu_stop_queue_work, &call_args, 1);
    lg_local_unlock(&stop_cpus_lock);
    wait_for_completion(&done.completion);
    return done.executed ? done.ret : -ENOENT;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    mutex_lock(&stop_cpus_mutex);
    int ret = __stop_cpus(cpumask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
    if (!mutex_trylock(&stop_cpus_mutex))
        return -EAGAIN;
    int ret = __stop_cpus(cpumask, fn, arg);
    mutex_unlock(&stop_cpus_mutex);
    return ret;
}

int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata;
    msdata.fn = fn;
    msdata.data = data;
    msdata.num_threads = __builtin_popcountl(cpu_online_mask->bits[0]);
    msdata.active_cpus = cpus;
    if (!stop_machine_initialized) {
        // Before the stoppers exist only this processor runs.
        unsigned long flags;
        WARN_ON_ONCE(msdata.num_threads != 1);
        local_irq_save(flags);
        int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }
    set_state(&msdata, MULTI_STOP_PREPARE);
    return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    get_online_cpus();
    int ret = __stop_machine(fn, data, cpus);
    put_online_cpus();
    return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    struct multi_stop_data msdata;
    msdata.fn = fn;
    msdata.data = data;
    msdata.active_cpus = cpus;
    struct cpu_stop_done done;
    BUG_ON(cpu_active(raw_smp_processor_id()));
    msdata.num_threads = __builtin_popcountl(cpu_active_mask->bits[0]) + 1;
    while (!mutex_trylock(&stop_cpus_mutex))
        cpu_relax();
    set_state(&msdata, MULTI_STOP_PREPARE);
    cpu_stop_init_done(&done, __builtin_popcountl(cpu_active_mask->bits[0]));
    queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
    int ret = multi_cpu_stop(&msdata);
    while (!completion_done(&done.completion))
        cpu_relax();
    mutex_unlock(&stop_cpus_mutex);
    return ret ?: done.ret;
}

// The take-down step parks its own processor's stopper at its end.
void stop_machine_park(int cpu)
{
    struct cpu_stopper *stopper = &stoppers[cpu];
    unsigned long flags;
    raw_spin_lock_irqsave(&stopper->lock, flags);
    stopper->enabled = false;
    raw_spin_unlock_irqrestore(&stopper->lock, flags);
    kthread_park(cpu_stopper_task[cpu]);
}

}  // extern "C"
