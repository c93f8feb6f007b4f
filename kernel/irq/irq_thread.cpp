// Handler threads: a handler with a thread function runs it in a kernel
// thread of its own, "irq/N-name", woken by the hard handler. On a
// one-shot line the line stays masked until every woken thread finished.
#include "internals.h"

#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/kthread.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/wait.h>

#ifndef PF_EXITING
#define PF_EXITING 0x00000004
#endif

namespace {

// Sleepers in synchronize_irq waiting for a line's threads to finish.
DECLARE_WAIT_QUEUE_HEAD(irq_threads_done);

void wake_threads_waitq(struct irq_desc *desc)
{
    if (atomic_dec_and_test(&desc->threads_active))
        wake_up(&irq_threads_done);
}

void unmask_threaded_irq(struct irq_desc *desc)
{
    const struct irq_chip *chip = desc->irq_data.chip;
    if (chip->flags & IRQCHIP_EOI_THREADED)
        chip->irq_eoi(&desc->irq_data);
    unmask_irq(desc);
}

// Unmasks a one-shot line when the last of its woken threads is done.
void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
    if (!(desc->core_state & IRQS_ONESHOT))
        return;
    const struct irq_chip *chip = desc->irq_data.chip;
    for (;;) {
        if (chip->irq_bus_lock)
            chip->irq_bus_lock(&desc->irq_data);
        raw_spin_lock_irq(&desc->lock);
        // The hard handler runs on the other processor: it may be about to
        // set our bit again; let it finish.
        if (!irqd_irq_inprogress(&desc->irq_data))
            break;
        raw_spin_unlock_irq(&desc->lock);
        if (chip->irq_bus_sync_unlock)
            chip->irq_bus_sync_unlock(&desc->irq_data);
        cpu_relax();
    }
    // Woken again meanwhile: the line stays masked for the next run.
    if (!test_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
        desc->threads_oneshot &= ~action->thread_mask;
        if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) &&
            irqd_irq_masked(&desc->irq_data))
            unmask_threaded_irq(desc);
    }
    raw_spin_unlock_irq(&desc->lock);
    if (chip->irq_bus_sync_unlock)
        chip->irq_bus_sync_unlock(&desc->irq_data);
}

irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    return ret;
}

irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
    local_bh_disable();
    irqreturn_t ret = action->thread_fn(action->irq, action->dev_id);
    irq_finalize_oneshot(desc, action);
    local_bh_enable();
    return ret;
}

void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
    if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
        return;
    struct cpumask mask;
    raw_spin_lock_irq(&desc->lock);
    mask.bits[0] = desc->irq_data.affinity.bits;
    raw_spin_unlock_irq(&desc->lock);
    if (mask.bits[0])
        set_cpus_allowed_ptr(current, &mask);
}

// Returns false when the thread is to stop.
bool irq_wait_for_interrupt(struct irqaction *action)
{
    set_current_state(TASK_INTERRUPTIBLE);
    while (!kthread_should_stop()) {
        if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
            __set_current_state(TASK_RUNNING);
            return true;
        }
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    return false;
}

int irq_thread(void *data)
{
    struct irqaction *action = static_cast<struct irqaction *>(data);
    struct irq_desc *desc = irq_to_desc(action->irq);
    irqreturn_t (*handler_fn)(struct irq_desc *, struct irqaction *) =
        force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags) ? irq_forced_thread_fn
                                                                                  : irq_thread_fn;
    irq_thread_check_affinity(desc, action);
    while (irq_wait_for_interrupt(action)) {
        irq_thread_check_affinity(desc, action);
        if (handler_fn(desc, action) == IRQ_HANDLED)
            atomic_inc(&desc->threads_handled);
        wake_threads_waitq(desc);
    }
    return 0;
}

}  // namespace

extern "C" {

// From the hard handler (line's descriptor not locked, IRQD_INPROGRESS
// set): marks the thread to run and keeps a one-shot line masked for it.
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
    if (action->thread->flags & PF_EXITING)
        return;
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

int irq_setup_thread(struct irqaction *act, unsigned int irq)
{
    struct task_struct *t = kthread_create(irq_thread, act, "irq/%u-%s", irq, act->name);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    // Interrupt threads run ahead of every fair task.
    static const struct sched_param param = {50};
    (void)sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
    // The action keeps the task until its thread is stopped.
    get_task_struct(t);
    act->thread = t;
    // The thread takes the line's affinity on its first run.
    set_bit(IRQTF_AFFINITY, &act->thread_flags);
    return 0;
}

void irq_stop_thread(struct irqaction *act)
{
    if (!act->thread)
        return;
    kthread_stop(act->thread);
    put_task_struct(act->thread);
    act->thread = nullptr;
}

void irq_wait_for_threads(struct irq_desc *desc)
{
    wait_event(irq_threads_done, !atomic_read(&desc->threads_active));
}

void irq_set_thread_affinity(struct irq_desc *desc)
{
    for (struct irqaction *a = desc->action; a; a = a->next)
        if (a->thread)
            set_bit(IRQTF_AFFINITY, &a->thread_flags);
}

}  // extern "C"
