// The idle class (one task per processor, picked when nothing else runs)
// and the idle loop, which waits for an interrupt with WAIT.
#include "sched.h"

#include <vexlo/rcupdate.h>

#include <asm/cpu-info.h>
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>

namespace {

struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev)
{
    prev->sched_class->put_prev_task(rq, prev);
    return rq->idle;
}

void dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags)
{
    raw_spin_unlock(&rq->lock);
    local_irq_enable();
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    local_irq_disable();
    raw_spin_lock(&rq->lock);
}

void check_preempt_curr_idle(struct rq *rq, struct task_struct *p, int flags) { resched_curr(rq); }
void put_prev_task_idle(struct rq *rq, struct task_struct *prev) {}
int select_task_rq_idle(struct task_struct *p, int cpu, int sd_flag, int flags) { return cpu; }
void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}
void set_curr_task_idle(struct rq *rq) {}
void switched_to_idle(struct rq *rq, struct task_struct *p) { BUG(); }
void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio) { BUG(); }
unsigned int get_rr_interval_idle(struct rq *rq, struct task_struct *task) { return 0; }
void update_curr_idle(struct rq *rq) {}

}  // namespace

extern "C" {

const struct sched_class idle_sched_class = {
    .next = nullptr,
    .dequeue_task = dequeue_task_idle,
    .check_preempt_curr = check_preempt_curr_idle,
    .pick_next_task = pick_next_task_idle,
    .put_prev_task = put_prev_task_idle,
    .select_task_rq = select_task_rq_idle,
    .set_curr_task = set_curr_task_idle,
    .task_tick = task_tick_idle,
    .switched_to = switched_to_idle,
    .prio_changed = prio_changed_idle,
    .get_rr_interval = get_rr_interval_idle,
    .update_curr = update_curr_idle,
};

// The tick's idle hooks.
void tick_nohz_idle_enter(void);
void tick_nohz_idle_exit(void);

// The processor's wait instruction; it returns with interrupts enabled.
static void arch_cpu_idle(void)
{
    if (cpu_wait)
        cpu_wait();
    else
        local_irq_enable();
}

// The processor's idle task runs this for ever: wait for an interrupt
// until a task is woken, then let the scheduler switch to it.
void cpu_idle_report_dead(void);
int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
void arch_cpu_idle_dead(void);

void cpu_startup_entry(int state)
{
    for (;;) {
        tick_nohz_idle_enter();
        while (!need_resched()) {
            rmb();
            // A processor taken down ends here: it reports itself dead to
            // the processor that took it down and parks.
            if (!cpu_online(smp_processor_id())) {
                local_irq_disable();
                tick_nohz_idle_exit();
                // Grace periods from the next one on stop waiting for it.
                rcu_cpu_notify(nullptr, CPU_DYING_IDLE, (void *)(long)smp_processor_id());
                cpu_idle_report_dead();
                arch_cpu_idle_dead();
            }
            local_irq_disable();
            if (need_resched()) {
                local_irq_enable();
                continue;
            }
            rcu_idle_enter();
            if (need_resched()) {
                local_irq_enable();
            } else {
                arch_cpu_idle();
                if (irqs_disabled()) {
                    WARN_ON_ONCE(1);
                    local_irq_enable();
                }
            }
            rcu_idle_exit();
        }
        tick_nohz_idle_exit();
        schedule_preempt_disabled();
    }
}

}  // extern "C"
