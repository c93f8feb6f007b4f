// The scheduler's side of the second processor: the reschedule interrupt,
// the active mask around a take-down, the dead processor's report from its
// idle loop, and moving the tasks left on a dead processor's run queue.
#include "sched.h"
#include "topology.h"

#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>

extern "C" {
int select_fallback_rq(int cpu, struct task_struct *p);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
}

namespace {

// Set by a processor's idle loop once the processor is offline; read and
// cleared by the processor taking it down.
int cpu_dead_idle[NR_CPUS];

int sched_cpu_active(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_STARTING:
    case CPU_ONLINE: {
        set_cpu_active(cpu, true);
        struct rq *rq = cpu_rq(cpu);
        unsigned long flags;
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd)
            set_rq_online(rq);
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    }
    case CPU_DOWN_FAILED:
        set_cpu_active(cpu, true);
        break;
    case CPU_DOWN_PREPARE:
        // New tasks stop coming here before the processor goes.
        set_cpu_active(cpu, false);
        break;
    case CPU_DEAD: {
        struct rq *rq = cpu_rq(cpu);
        unsigned long flags;
        raw_spin_lock_irqsave(&rq->lock, flags);
        if (rq->rd)
            set_rq_offline(rq);
        rq->online = 0;
        raw_spin_unlock_irqrestore(&rq->lock, flags);
        break;
    }
    }
    return NOTIFY_OK;
}

struct notifier_block sched_cpu_nb = {.notifier_call = sched_cpu_active, .next = nullptr, .priority = 20};

int sched_hotplug_init(void)
{
    register_cpu_notifier(&sched_cpu_nb);
    return 0;
}
early_initcall(sched_hotplug_init);

}  // namespace

extern "C" {

// The sender already marked the running task; the interrupt only brings
// the processor out of its wait and through the interrupt exit.
// A kicked idle processor balances from its softirq on the way out of
// the interrupt.
void scheduler_ipi(void)
{
    struct rq *rq = cpu_rq(smp_processor_id());
    if (test_bit(1, &rq->nohz_flags) && idle_cpu(rq->cpu)) {
        rq->idle_balance = 1;
        raise_softirq_irqoff(SCHED_SOFTIRQ);
    } else {
        clear_bit(1, &rq->nohz_flags);
    }
}

void idle_task_exit(void) {}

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

// Moves every task still queued on a dead processor to a live one.
void sched_cpu_dead_migrate(unsigned int dead_cpu)
{
    struct rq *rq = cpu_rq(dead_cpu);
    for (;;) {
        unsigned long flags;
        raw_spin_lock_irqsave(&rq->lock, flags);
        struct task_struct *p = nullptr;
        if (!list_empty(&rq->cfs_tasks)) {
            struct sched_entity *se = list_first_entry(&rq->cfs_tasks, struct sched_entity, tasks_link);
            p = container_of(se, struct task_struct, se);
        }
        if (!p) {
            raw_spin_unlock_irqrestore(&rq->lock, flags);
            return;
        }
        update_rq_clock(rq);
        deactivate_task(rq, p, 0);
        p->on_rq = TASK_ON_RQ_MIGRATING;
        int dest = select_fallback_rq(dead_cpu, p);
        set_task_cpu(p, dest);
        raw_spin_unlock(&rq->lock);
        struct rq *drq = cpu_rq(dest);
        raw_spin_lock(&drq->lock);
        activate_task(drq, p, 0);
        p->on_rq = TASK_ON_RQ_QUEUED;
        check_preempt_curr(drq, p, 0);
        raw_spin_unlock_irqrestore(&drq->lock, flags);
    }
}

}  // extern "C"
