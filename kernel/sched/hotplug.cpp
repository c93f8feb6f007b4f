// The scheduler's side of the second processor: the reschedule interrupt,
// the active mask around a take-down, the dead processor's report from its
// idle loop, and moving the tasks left on a dead processor's run queue.
#include "sched.h"
#include "topology.h"

#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/mm_area.h>

extern "C" {
int select_fallback_rq(int cpu, struct task_struct *p);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
void calc_load_prepare_cpu(struct rq *rq);
void calc_load_migrate(struct rq *rq);
}

namespace {

// Set by a processor's idle loop once the processor is offline; read and
// cleared by the processor taking it down.
int cpu_dead_idle[NR_CPUS];

// The previous task a take-down's pick is given: it has nothing to put
// back, so the pick accounts no one.
void put_prev_task_fake(struct rq *, struct task_struct *) {}

}  // namespace

extern "C" const struct sched_class fake_sched_class = {
    .next = nullptr,
    .enqueue_task = nullptr,
    .dequeue_task = nullptr,
    .yield_task = nullptr,
    .yield_to_task = nullptr,
    .check_preempt_curr = nullptr,
    .pick_next_task = nullptr,
    .put_prev_task = put_prev_task_fake,
};

namespace {

// Moves the tasks queued on rq, in the order the classes would run them,
// to processors still up, until only `keep` tasks are left (the caller
// itself on the dying processor). Called and returns with rq's lock held
// and interrupts off; drops it around each move. Gives the number moved,
// and the first one in *first.
int migrate_tasks(struct rq *rq, unsigned int keep, struct task_struct **first)
{
    static struct task_struct fake_prev;
    fake_prev.sched_class = &fake_sched_class;
    fake_prev.prio = MAX_PRIO;  // below every class: the pick pulls nothing in
    // The caller on the dying processor is its stop task: the pick must not
    // return it.
    struct task_struct *stop = rq->stop;
    rq->stop = nullptr;
    int moved = 0;
    while (rq->nr_running > keep) {
        update_rq_clock(rq);
        struct task_struct *p = pick_next_task(rq, &fake_prev);
        BUG_ON(!p || p == rq->idle);
        p->sched_class->put_prev_task(rq, p);
        int dest = select_fallback_rq(rq->cpu, p);
        deactivate_task(rq, p, 0);
        p->on_rq = TASK_ON_RQ_MIGRATING;
        set_task_cpu(p, dest);
        raw_spin_unlock(&rq->lock);
        struct rq *drq = cpu_rq(dest);
        raw_spin_lock(&drq->lock);
        update_rq_clock(drq);
        activate_task(drq, p, 0);
        p->on_rq = TASK_ON_RQ_QUEUED;
        check_preempt_curr(drq, p, 0);
        raw_spin_unlock(&drq->lock);
        raw_spin_lock(&rq->lock);
        if (!moved++ && first)
            *first = p;
    }
    rq->stop = stop;
    return moved;
}

// The run queue's part in a processor's coming and going: its load-average
// sample, its place in the root domain, and at the dying step the tasks
// still queued on it.
int migration_call(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (long)hcpu;
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        calc_load_prepare_cpu(rq);
        break;
    case CPU_ONLINE:
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd) {
            BUG_ON(!((rq->rd->span.bits[0] >> cpu) & 1));
            set_rq_online(rq);
        }
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    case CPU_DYING:
        // On the dying processor inside the machine stop: nothing else runs
        // here or there. Every task but the caller goes, whatever its class.
        sched_ttwu_pending();
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd) {
            BUG_ON(!((rq->rd->span.bits[0] >> cpu) & 1));
            set_rq_offline(rq);
        }
        (void)migrate_tasks(rq, 1, nullptr);
        BUG_ON(rq->nr_running != 1);
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    case CPU_DEAD:
        calc_load_migrate(rq);
        break;
    }
    update_max_interval();
    return NOTIFY_OK;
}

// First at start-up and online, so that every later callback can already
// place tasks on the processor.
int sched_cpu_active(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_STARTING:
        cpu_rq(cpu)->age_stamp = sched_clock_cpu(cpu);
        return NOTIFY_OK;
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
        set_cpu_active(cpu, true);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

// Last at down-prepare: new tasks stop coming here before the processor goes.
int sched_cpu_inactive(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DOWN_PREPARE)
        return NOTIFY_DONE;
    set_cpu_active((int)(long)hcpu, false);
    return NOTIFY_OK;
}

struct notifier_block migration_notifier = {.notifier_call = migration_call, .next = nullptr, .priority = 10};
struct notifier_block sched_cpu_active_nb = {.notifier_call = sched_cpu_active, .next = nullptr, .priority = INT_MAX};
struct notifier_block sched_cpu_inactive_nb = {
    .notifier_call = sched_cpu_inactive, .next = nullptr, .priority = -INT_MAX};

int sched_hotplug_init(void)
{
    register_cpu_notifier(&sched_cpu_active_nb);
    register_cpu_notifier(&sched_cpu_inactive_nb);
    register_cpu_notifier(&migration_notifier);
    return 0;
}
early_initcall(sched_hotplug_init);

}  // namespace

extern "C" {

// An idle-balance kick counts only while this processor is idle with
// nothing to switch to; otherwise it is dropped.
static bool got_nohz_idle_kick(struct rq *rq)
{
    if (!test_bit(1, &rq->nohz_flags))
        return false;
    if (idle_cpu(rq->cpu) && !need_resched())
        return true;
    clear_bit(1, &rq->nohz_flags);
    return false;
}

// The reschedule interrupt: a running task the sender marked switches on
// the way out; tasks other processors woke for this one are activated
// here; a kicked idle processor balances from its softirq.
void scheduler_ipi(void)
{
    struct rq *rq = cpu_rq(smp_processor_id());
    if (!READ_ONCE(rq->wake_list) && !got_nohz_idle_kick(rq))
        return;
    irq_enter();
    sched_ttwu_pending();
    if (got_nohz_idle_kick(rq)) {
        rq->idle_balance = 1;
        raise_softirq_irqoff(SCHED_SOFTIRQ);
    }
    irq_exit();
}

// The idle task of a processor going offline may be running on an
// address space it borrowed from the last task there; held while the
// processor is down, that would keep the space (and its page tables)
// alive for as long. It moves to the kernel's own, holding a reference
// on that instead, which the next switch after a restart drops as usual.
void idle_task_exit(void)
{
    struct task_struct *idle = current;
    auto *mm = (struct mm_struct *)idle->active_mm;
    BUG_ON(cpu_online(smp_processor_id()));
    if (mm == &init_mm)
        return;
    atomic_inc(&init_mm.mm_count);
    switch_mm(mm, &init_mm, idle);
    idle->active_mm = &init_mm;
    if (mm)
        mmdrop(mm);
}

void cpu_idle_report_dead(void)
{
    smp_mb();
    WRITE_ONCE(cpu_dead_idle[smp_processor_id()], 1);
}

bool cpu_dead_idle_reported(unsigned int cpu)
{
    if (!READ_ONCE(cpu_dead_idle[cpu]))
        return false;
    smp_mb();
    WRITE_ONCE(cpu_dead_idle[cpu], 0);
    return true;
}

// Tasks a processor going down hands on are moved off it at its dying
// step; a task still queued once it is dead would never run again. It is
// moved now, and that it was left behind is reported once.
void sched_cpu_dead_migrate(unsigned int dead_cpu)
{
    struct rq *rq = cpu_rq(dead_cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    struct task_struct *p = nullptr;
    int moved = migrate_tasks(rq, 0, &p);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    WARN_ONCE(moved, "sched: %d task(s) stranded on offline cpu%u, first %d (%s) policy %u, moved\n", moved,
              dead_cpu, p ? p->pid : 0, p ? p->comm : "", p ? p->policy : 0);
}

}  // extern "C"
