// The scheduler core: run queues, the class dispatch, __schedule and the
// context switch, wake-ups, the tick's scheduler part and start-up.
#include "sched.h"
#include "topology.h"

#include <asm/cpu-info.h>
#include <asm/switch_to.h>
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/irqflags.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm_area.h>
#include <vexlo/module.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/workqueue.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" struct task_struct *resume(struct task_struct *prev, struct task_struct *next,
                                      struct thread_info *next_ti, int fp_save);
extern "C" u64 sched_clock(void);
extern "C" void smp_send_reschedule(int cpu);

extern "C" {
int scheduler_running;
}

namespace {

bool sched_clock_running;

// The run-queue lock is passed from the task that takes it in __schedule
// to the one that releases it after the switch, so it is taken at the
// architecture level: the owner's preemption count must not change.
inline void rq_lock_irq(struct rq *rq)
{
    local_irq_disable();
    raw_spin_lock(&rq->lock);
}
inline void rq_unlock_irq(struct rq *rq)
{
    raw_spin_unlock(&rq->lock);
    local_irq_enable();
}
inline unsigned long rq_lock_irqsave(struct rq *rq)
{
    unsigned long flags = arch_local_irq_save();
    raw_spin_lock(&rq->lock);
    return flags;
}
inline void rq_unlock_irqrestore(struct rq *rq, unsigned long flags)
{
    raw_spin_unlock(&rq->lock);
    arch_local_irq_restore(flags);
}

void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
    update_rq_clock(rq);
    p->sched_class->enqueue_task(rq, p, flags);
}

void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
    update_rq_clock(rq);
    p->sched_class->dequeue_task(rq, p, flags);
}

int task_contributes_to_load(struct task_struct *p)
{
    return (p->state & TASK_UNINTERRUPTIBLE) && !(p->flags & PF_FROZEN);
}

void __schedule_bug(struct task_struct *prev)
{
    // While an oops is being reported, its own path may sleep: stay quiet.
    if (oops_in_progress)
        return;
    printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
           preempt_count());
    print_modules();
    dump_stack();
    add_taint(TAINT_WARN, 0);
}

struct rq *finish_task_switch(struct task_struct *prev)
{
    struct rq *rq = this_rq();
    struct mm_struct *mm = (struct mm_struct *)rq->prev_mm;
    rq->prev_mm = nullptr;
    long prev_state = prev->state;
    smp_mb();
    WRITE_ONCE(prev->on_cpu, 0);
    rq_unlock_irq(rq);
    if (mm)
        mmdrop(mm);
    if (prev_state == TASK_DEAD) {
        if (prev->sched_class->task_dead)
            prev->sched_class->task_dead(prev);
        put_task_struct(prev);  // the scheduler's reference to a dead task
    }
    return rq;
}

void post_schedule(struct rq *rq)
{
    if (rq->post_schedule) {
        unsigned long flags = rq_lock_irqsave(rq);
        if (rq->curr->sched_class->post_schedule)
            rq->curr->sched_class->post_schedule(rq);
        rq_unlock_irqrestore(rq, flags);
        rq->post_schedule = 0;
    }
}

}  // namespace

// Also the pick that empties a processor being taken down.
extern "C" struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
    if (prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.task_count) {
        struct task_struct *p = fair_sched_class.pick_next_task(rq, prev);
        if (p != RETRY_TASK) {
            if (!p)
                p = idle_sched_class.pick_next_task(rq, prev);
            return p;
        }
    }
again:
    for (const struct sched_class *c = sched_class_highest; c; c = c->next) {
        struct task_struct *p = c->pick_next_task(rq, prev);
        if (p == RETRY_TASK)
            goto again;
        if (p)
            return p;
    }
    BUG();
}

namespace {

void ttwu_do_wakeup_local(struct rq *rq, struct task_struct *p);

// Wakes a task of this run queue while its lock is held (from __schedule).
void try_to_wake_up_local(struct task_struct *p)
{
    struct rq *rq = task_rq(p);
    if (WARN_ON_ONCE(rq != this_rq()) || WARN_ON_ONCE(p == current))
        return;
    if (!raw_spin_trylock(&p->pi_lock)) {
        raw_spin_unlock(&rq->lock);
        raw_spin_lock(&p->pi_lock);
        raw_spin_lock(&rq->lock);
    }
    if (p->state & TASK_NORMAL) {
        if (!task_on_rq_queued(p)) {
            activate_task(rq, p, ENQUEUE_WAKEUP);
            p->on_rq = TASK_ON_RQ_QUEUED;
            if (p->flags & PF_WQ_WORKER)
                wq_worker_waking_up(p, rq->cpu);
        }
        ttwu_do_wakeup_local(rq, p);
    }
    raw_spin_unlock(&p->pi_lock);
}

}  // namespace

extern "C" noinline __sched void __schedule(void)
{
    int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    rcu_note_context_switch();
    struct task_struct *prev = rq->curr;
    // Spinlocks of this build count in the low byte; they do not make a
    // sleep an atomic-context bug.
    if ((preempt_count() & ~(PREEMPT_ACTIVE | PREEMPT_MASK)) && prev->state != TASK_DEAD)
        __schedule_bug(prev);
    smp_mb();
    rq_lock_irq(rq);
    rq->clock_skip_update <<= 1;
    unsigned long *switch_count = &prev->nivcsw;
    if (prev->state && !(preempt_count() & PREEMPT_ACTIVE)) {
        if (signal_pending_state(prev->state, prev)) {
            prev->state = TASK_RUNNING;
        } else {
            deactivate_task(rq, prev, DEQUEUE_SLEEP);
            prev->on_rq = 0;
            // A work-queue worker going to sleep may hand its pool's work
            // to an idle worker of the same processor.
            if (prev->flags & PF_WQ_WORKER) {
                struct task_struct *to_wakeup = wq_worker_sleeping(prev, cpu);
                if (to_wakeup)
                    try_to_wake_up_local(to_wakeup);
            }
        }
        switch_count = &prev->nvcsw;
    }
    if (task_on_rq_queued(prev))
        update_rq_clock(rq);
    struct task_struct *next = pick_next_task(rq, prev);
    clear_tsk_need_resched(prev);
    rq->clock_skip_update = 0;
    if (prev != next) {
        rq->nr_switches++;
        rq->curr = next;
        ++*switch_count;
        next->on_cpu = 1;
        // A kernel thread runs lazily on the address space it finds (with a
        // reference on it); a task with its own switches to it.
        struct mm_struct *oldmm = (struct mm_struct *)prev->active_mm;
        if (!next->mm) {
            next->active_mm = oldmm;
            if (oldmm)
                atomic_inc(&oldmm->mm_count);
        } else {
            switch_mm(oldmm, (struct mm_struct *)next->mm, next);
        }
        if (!prev->mm) {
            rq->prev_mm = prev->active_mm;
            prev->active_mm = nullptr;
        }
        int fp_save = mips_switch_prepare(prev);
        prev = resume(prev, next, task_thread_info(next), fp_save);
        rq = finish_task_switch(prev);
    } else {
        rq_unlock_irq(rq);
    }
    post_schedule(rq);
}

extern "C" {

struct rq runqueues[NR_CPUS];

void update_rq_clock(struct rq *rq)
{
    if (rq->clock_skip_update & 2)
        return;
    u64 now = sched_clock_cpu(rq->cpu);
    if ((s64)(now - rq->clock) < 0)
        return;
    rq->clock_task += now - rq->clock;
    rq->clock = now;
}

void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (task_contributes_to_load(p))
        rq->nr_uninterruptible--;
    enqueue_task(rq, p, flags);
}

void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
    if (task_contributes_to_load(p))
        rq->nr_uninterruptible++;
    dequeue_task(rq, p, flags);
}

void resched_curr(struct rq *rq)
{
    struct task_struct *curr = rq->curr;
    if (test_tsk_need_resched(curr))
        return;
    set_tsk_need_resched(curr);
    // Another processor sees the mark at its next interrupt; send one.
    int cpu = rq->cpu;
    if (cpu == (int)smp_processor_id())
        return;
    smp_mb();
    if (cpu_online(cpu))
        smp_send_reschedule(cpu);
}

void resched_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags = arch_local_irq_save();
    if (raw_spin_trylock(&rq->lock)) {
        resched_curr(rq);
        raw_spin_unlock(&rq->lock);
    }
    arch_local_irq_restore(flags);
}

void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
    if (p->sched_class == rq->curr->sched_class) {
        rq->curr->sched_class->check_preempt_curr(rq, p, flags);
    } else {
        for (const struct sched_class *c = sched_class_highest; c; c = c->next) {
            if (c == rq->curr->sched_class)
                break;
            if (c == p->sched_class) {
                resched_curr(rq);
                break;
            }
        }
    }
    if (task_on_rq_queued(rq->curr) && test_tsk_need_resched(rq->curr))
        rq->clock_skip_update |= 1;
}

void blk_schedule_flush_plug(struct task_struct *tsk);
bool blk_needs_flush_plug(struct task_struct *tsk);

__sched void schedule(void)
{
    // A task going to sleep first sends the block requests its plug holds
    // back: what it is about to wait for may be among them.
    struct task_struct *tsk = current;
    // A task blocked on an rt_mutex keeps its plug: flushing could need
    // the very lock it waits for.
    if (tsk->state && !tsk->pi_blocked_on && blk_needs_flush_plug(tsk))
        blk_schedule_flush_plug(tsk);
    do {
        __schedule();
    } while (need_resched());
}

__sched void schedule_preempt_disabled(void) { schedule(); }

__sched void preempt_schedule_common(void)
{
    do {
        preempt_count_add(PREEMPT_ACTIVE);
        __schedule();
        preempt_count_sub(PREEMPT_ACTIVE);
    } while (need_resched());
}

__sched void preempt_schedule_irq(void)
{
    BUG_ON(preempt_count() || !irqs_disabled());
    do {
        preempt_count_add(PREEMPT_ACTIVE);
        local_irq_enable();
        __schedule();
        local_irq_disable();
        preempt_count_sub(PREEMPT_ACTIVE);
    } while (need_resched());
}

int _cond_resched(void)
{
    if (!(preempt_count() & ~PREEMPT_MASK) && need_resched()) {
        preempt_schedule_common();
        return 1;
    }
    return 0;
}

// As _cond_resched, but a spinlock the caller holds is let go around the
// switch so that others can have it meanwhile.
int __cond_resched_lock(spinlock_t *lock)
{
    if (preempt_count() || !need_resched())
        return 0;
    spin_unlock(lock);
    preempt_schedule_common();
    spin_lock(lock);
    return 1;
}

// From code running with bottom halves off: let pending softirqs and
// other tasks run, then turn them off again.
int __cond_resched_softirq(void)
{
    BUG_ON(!softirq_count());
    if (preempt_count() != SOFTIRQ_DISABLE_OFFSET || !need_resched())
        return 0;
    __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
    preempt_schedule_common();
    preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
    return 1;
}

// Hands the rest of the caller's slice to p: 1 when given (and the caller
// has switched away), 0 when refused, -ESRCH when both queues hold one task
// each (nothing to gain).
__sched int yield_to(struct task_struct *p, bool preempt)
{
    unsigned long flags;
    int yielded = 0;
    local_irq_save(flags);
    struct rq *rq = this_rq(), *p_rq;
again:
    p_rq = task_rq(p);
    if (rq->nr_running == 1 && p_rq->nr_running == 1) {
        local_irq_restore(flags);
        return -ESRCH;
    }
    {
        struct rq *first = rq < p_rq ? rq : p_rq, *second = rq < p_rq ? p_rq : rq;
        raw_spin_lock(&first->lock);
        if (second != first)
            raw_spin_lock(&second->lock);
        if (task_rq(p) != p_rq) {
            if (second != first)
                raw_spin_unlock(&second->lock);
            raw_spin_unlock(&first->lock);
            goto again;
        }
        const struct sched_class *cls = current->sched_class;
        if (cls->yield_to_task && cls == p->sched_class && !p->on_cpu && p->state == TASK_RUNNING) {
            if (cls->yield_to_task(rq, p, preempt)) {
                yielded = 1;
                if (preempt && rq != p_rq)
                    resched_curr(p_rq);
            }
        }
        if (second != first)
            raw_spin_unlock(&second->lock);
        raw_spin_unlock(&first->lock);
    }
    local_irq_restore(flags);
    if (yielded)
        schedule();
    return yielded;
}

void schedule_tail(struct task_struct *prev)
{
    struct rq *rq = finish_task_switch(prev);
    post_schedule(rq);
    // A child cloned with CLONE_CHILD_SETTID finds its id in place before
    // its first user instruction; a bad address stores nothing, silently.
    if (current->set_child_tid)
        (void)put_user(task_pid_vnr(current), current->set_child_tid);
}

// The wake-up tail: preempt if due, mark running, and fold the idle
// period just ended into the average.
static void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
    check_preempt_curr(rq, p, wake_flags);
    p->state = TASK_RUNNING;
    if (p->sched_class->task_woken)
        p->sched_class->task_woken(rq, p);
    if (rq->idle_stamp) {
        u64 delta = rq->clock - rq->idle_stamp;
        u64 max = 2 * rq->max_idle_balance_cost;
        rq->avg_idle += (s64)(delta - rq->avg_idle) >> 3;
        if (rq->avg_idle > max)
            rq->avg_idle = max;
        rq->idle_stamp = 0;
    }
}

namespace {
void ttwu_do_wakeup_local(struct rq *rq, struct task_struct *p) { ttwu_do_wakeup(rq, p, 0); }
}  // namespace

void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
    if (task_cpu(p) != new_cpu) {
        if (p->sched_class->migrate_task_rq)
            p->sched_class->migrate_task_rq(p, new_cpu);
        p->se.migrations++;
    }
    smp_wmb();
    task_thread_info(p)->cpu = new_cpu;
    p->wake_cpu = new_cpu;
}

void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    if (p->sched_class->set_cpus_allowed)
        p->sched_class->set_cpus_allowed(p, new_mask);
    p->cpus_allowed = *new_mask;
    p->nr_cpus_allowed = __builtin_popcountl(new_mask->bits[0]);
}

// A processor for a task whose choice is not allowed or not online.
int select_fallback_rq(int cpu, struct task_struct *p)
{
    unsigned long usable = cpu_online_mask->bits[0] & cpu_active_mask->bits[0];
    unsigned long ok = usable & p->cpus_allowed.bits[0];
    if (ok)
        return __builtin_ctzl(ok);
    // Nothing allowed is usable: widen the task to every processor.
    do_set_cpus_allowed(p, cpu_possible_mask);
    ok = usable & p->cpus_allowed.bits[0];
    BUG_ON(!ok);
    int dest = __builtin_ctzl(ok);
    if (p->mm && printk_ratelimit())
        printk_deferred("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
    return dest;
}

static int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
    if (p->nr_cpus_allowed > 1)
        cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
    if (!((p->cpus_allowed.bits[0] >> cpu) & 1) || !cpu_online(cpu))
        cpu = select_fallback_rq(task_cpu(p), p);
    return cpu;
}

namespace {

// Activation of a woken task, its run queue locked.
__always_inline void ttwu_do_activate(struct rq *rq, struct task_struct *p)
{
    if (p->sched_contributes_to_load)
        rq->nr_uninterruptible--;
    activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
    p->on_rq = TASK_ON_RQ_QUEUED;
    if (p->flags & PF_WQ_WORKER)
        wq_worker_waking_up(p, rq->cpu);
    ttwu_do_wakeup(rq, p, 0);
}

// A processor that does not share this one's cache activates the task
// itself: the waker pushes it on that processor's wake list and never
// spins on its run-queue lock. Only the first task on an empty list
// interrupts it; later ones ride on the same interrupt.
void ttwu_queue_remote(struct task_struct *p, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *head = READ_ONCE(rq->wake_list), *seen;
    for (;;) {
        p->wake_entry = head;
        seen = cmpxchg(&rq->wake_list, head, p);
        if (seen == head)
            break;
        head = seen;
    }
    if (!head)
        smp_send_reschedule(cpu);
}

__always_inline void ttwu_queue(struct task_struct *p, int cpu)
{
    if (!cpus_share_cache(smp_processor_id(), cpu)) {
        // The target's clock is brought up to date before it activates.
        (void)sched_clock_cpu(cpu);
        ttwu_queue_remote(p, cpu);
        return;
    }
    struct rq *rq = cpu_rq(cpu);
    raw_spin_lock(&rq->lock);
    ttwu_do_activate(rq, p);
    raw_spin_unlock(&rq->lock);
}

}  // namespace

// Activates the tasks other processors queued for this one, the most
// recently queued first.
void sched_ttwu_pending(void)
{
    struct rq *rq = this_rq();
    struct task_struct *list = xchg(&rq->wake_list, nullptr);
    if (!list)
        return;
    unsigned long flags = rq_lock_irqsave(rq);
    while (list) {
        struct task_struct *p = list;
        list = p->wake_entry;
        ttwu_do_activate(rq, p);
    }
    rq_unlock_irqrestore(rq, flags);
}

int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
    int success = 0;
    unsigned long flags;
    smp_mb();
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    if (!(p->state & state))
        goto out;
    success = 1;
    if (p->on_rq) {
        // Still queued: it never got as far as sleeping.
        struct rq *rq = lock_task_rq(p);
        if (task_on_rq_queued(p)) {
            update_rq_clock(rq);
            ttwu_do_wakeup(rq, p, wake_flags);
            raw_spin_unlock(&rq->lock);
            goto out;
        }
        raw_spin_unlock(&rq->lock);
    }
    while (READ_ONCE(p->on_cpu))
        barrier();
    smp_rmb();
    p->sched_contributes_to_load = !!task_contributes_to_load(p);
    p->state = TASK_WAKING;
    if (p->sched_class->task_waking)
        p->sched_class->task_waking(p);
    {
        int cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
        if ((unsigned int)cpu != task_cpu(p))
            set_task_cpu(p, cpu);
        ttwu_queue(p, cpu);
    }
out:
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return success;
}

int wake_up_process(struct task_struct *p)
{
    WARN_ON(p->state & (__TASK_STOPPED | __TASK_TRACED));
    return try_to_wake_up(p, TASK_NORMAL, 0);
}


void kick_process(struct task_struct *p)
{
    int cpu = task_cpu(p);
    if ((unsigned int)cpu != smp_processor_id() && task_curr(p))
        smp_send_reschedule(cpu);
}

void wake_up_if_idle(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    if (!is_idle_task(rq->curr))
        return;
    unsigned long flags = rq_lock_irqsave(rq);
    if (is_idle_task(rq->curr))
        smp_send_reschedule(cpu);
    rq_unlock_irqrestore(rq, flags);
}

void wake_up_nohz_cpu(int cpu)
{
    if ((unsigned int)cpu == smp_processor_id())
        return;
    set_tsk_need_resched(cpu_rq(cpu)->idle);
    smp_send_reschedule(cpu);
}


int get_nohz_timer_target(int pinned)
{
    int cpu = smp_processor_id();
    if (pinned || !idle_cpu(cpu))
        return cpu;
    for (int i = 0; i < NR_CPUS; i++)
        if (i != cpu && cpu_online(i) && !idle_cpu(i))
            return i;
    return cpu;
}

unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
    for (;;) {
        struct rq *rq = task_rq(p);
        while (task_running(rq, p)) {
            if (match_state && READ_ONCE(p->state) != match_state)
                return 0;
            barrier();
        }
        unsigned long flags = rq_lock_irqsave(rq);
        int running = task_running(rq, p);
        int queued = task_on_rq_queued(p);
        unsigned long ncsw = 0;
        if (!match_state || p->state == match_state)
            ncsw = p->nvcsw | 0x80000000ul;
        rq_unlock_irqrestore(rq, flags);
        if (!ncsw)
            return 0;
        if (running)
            continue;
        if (queued) {
            ktime_t to = NSEC_PER_MSEC;
            set_current_state(TASK_UNINTERRUPTIBLE);
            schedule_hrtimeout(&to, HRTIMER_MODE_REL);
            continue;
        }
        return ncsw;
    }
}
int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
    memset(&p->se, 0, sizeof(p->se));
    RB_CLEAR_NODE(&p->se.timeline_node);
    INIT_LIST_HEAD(&p->se.tasks_link);
    p->on_rq = 0;
    p->state = TASK_RUNNING;
    RB_CLEAR_NODE(&p->dl.rb_node);
    init_dl_task_timer(&p->dl);
    __dl_clear_params(p);
    INIT_LIST_HEAD(&p->rt.run_list);
    p->rt.timeout = 0;
    p->rt.time_slice = sched_rr_timeslice;
    plist_node_init(&p->pushable_tasks, MAX_PRIO);
    RB_CLEAR_NODE(&p->pushable_dl_tasks);
    // The child runs at its parent's own priority, not at a boost it holds;
    // with reset-on-fork it starts as a plain task of nice 0 or above.
    p->prio = current->normal_prio;
    if (p->sched_reset_on_fork) {
        if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
            p->policy = SCHED_NORMAL;
            p->static_prio = NICE_TO_PRIO(0);
            p->rt_priority = 0;
        } else if (PRIO_TO_NICE(p->static_prio) < 0) {
            p->static_prio = NICE_TO_PRIO(0);
        }
        p->prio = p->normal_prio = p->policy == SCHED_FIFO || p->policy == SCHED_RR
                                       ? MAX_RT_PRIO - 1 - (int)p->rt_priority
                                       : p->static_prio;
        p->sched_reset_on_fork = 0;
    }
    // A deadline task cannot fork: its bandwidth was admitted for one.
    if (dl_prio(p->prio))
        return -EAGAIN;
    if (p->prio >= MAX_PRIO) {
        // A child of an idle task starts as a normal task.
        p->policy = SCHED_NORMAL;
        p->prio = p->normal_prio = p->static_prio = DEFAULT_PRIO;
    }
    p->sched_class = p->prio < MAX_RT_PRIO ? &rt_sched_class : &fair_sched_class;
    set_load_weight(p);
    // A child keeps its parent's processors; only the idle tasks, pinned
    // to their own processor, hand out all of them.
    if (!current->pid) {
        p->cpus_allowed = *cpu_possible_mask;
        p->nr_cpus_allowed = NR_CPUS;
    }
    raw_spin_lock_init(&p->pi_lock);
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    task_thread_info(p)->cpu = smp_processor_id();
    p->wake_cpu = smp_processor_id();
    if (p->sched_class->task_fork)
        p->sched_class->task_fork(p);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    p->on_cpu = 0;
    task_thread_info(p)->preempt_count = 0;
    return 0;
}

void wake_up_new_task(struct task_struct *p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    init_task_runnable_average(p);
    // A new task starts on the idlest processor it may use.
    set_task_cpu(p, select_task_rq(p, task_cpu(p), SD_BALANCE_FORK_, 0));
    struct rq *rq = task_rq(p);
    raw_spin_lock(&rq->lock);
    activate_task(rq, p, 0);
    p->on_rq = TASK_ON_RQ_QUEUED;
    check_preempt_curr(rq, p, WF_FORK);
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

void scheduler_tick(void)
{
    int cpu = smp_processor_id();
    struct rq *rq = cpu_rq(cpu);
    struct task_struct *curr = rq->curr;
    raw_spin_lock(&rq->lock);
    update_rq_clock(rq);
    curr->sched_class->task_tick(rq, curr, 0);
    update_cpu_load_active(rq);
    raw_spin_unlock(&rq->lock);
    rq->idle_balance = idle_cpu(cpu);
    trigger_load_balance(rq);
}

u64 task_sched_runtime(struct task_struct *p)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    struct rq *rq = lock_task_rq(p);
    if (task_curr(p) && task_on_rq_queued(p)) {
        update_rq_clock(rq);
        p->sched_class->update_curr(rq);
    }
    u64 ns = p->se.total_runtime;
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return ns;
}

void set_user_nice(struct task_struct *p, long nice)
{
    if (nice < -20 || nice > 19 || PRIO_TO_NICE(p->static_prio) == nice)
        return;
    unsigned long flags = arch_local_irq_save();
    struct rq *rq = lock_task_rq(p);
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE) {
        // Nice matters to them only once they return to the fair class.
        p->static_prio = NICE_TO_PRIO(nice);
        rq_unlock_irqrestore(rq, flags);
        return;
    }
    bool queued = task_on_rq_queued(p);
    if (queued)
        dequeue_task(rq, p, 0);
    p->static_prio = NICE_TO_PRIO(nice);
    set_load_weight(p);
    int old_prio = p->prio;
    p->prio = p->normal_prio = p->static_prio;
    if (queued) {
        enqueue_task(rq, p, 0);
        if (p->prio < old_prio || task_running(rq, p))
            resched_curr(rq);
    }
    rq_unlock_irqrestore(rq, flags);
}

__sched void yield(void)
{
    __set_current_state(TASK_RUNNING);
    struct rq *rq = this_rq();
    rq_lock_irq(rq);
    if (current->sched_class->yield_task)
        current->sched_class->yield_task(rq);
    rq_unlock_irq(rq);
    schedule();
}

__sched long io_schedule_timeout(long timeout)
{
    int old_iowait = current->in_iowait;
    current->in_iowait = 1;
    // What the task is about to wait for may still sit in its plug, and a
    // sleep that starts in the running state would not send it.
    blk_schedule_flush_plug(current);
    struct rq *rq = this_rq();
    atomic_add(1, &rq->nr_iowait);
    long ret = schedule_timeout(timeout);
    current->in_iowait = old_iowait;
    atomic_sub(1, &rq->nr_iowait);
    return ret;
}

__sched void io_schedule(void) { io_schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

int task_curr(const struct task_struct *p) { return cpu_rq(task_cpu(p))->curr == p; }

int idle_cpu(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    return rq->curr == rq->idle && !rq->nr_running && !rq->wake_list;
}

struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

unsigned long nr_running(void)
{
    unsigned long sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_online(cpu))
            sum += cpu_rq(cpu)->nr_running;
    return sum;
}

unsigned long nr_iowait(void)
{
    unsigned long sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait);
    return sum;
}

bool single_task_running(void) { return this_rq()->nr_running == 1; }

unsigned long long nr_context_switches(void)
{
    unsigned long long sum = 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        sum += cpu_rq(cpu)->nr_switches;
    return sum;
}

u64 sched_clock_cpu(int cpu) { return sched_clock_running ? sched_clock() : 0; }
u64 local_clock(void) { return sched_clock_cpu(0); }
u64 cpu_clock(int cpu) { return sched_clock_cpu(cpu); }
void sched_clock_init(void) { sched_clock_running = true; }

void init_idle(struct task_struct *idle, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&idle->pi_lock, flags);
    raw_spin_lock(&rq->lock);
    memset(&idle->se, 0, sizeof(idle->se));
    RB_CLEAR_NODE(&idle->se.timeline_node);
    INIT_LIST_HEAD(&idle->se.tasks_link);
    idle->state = TASK_RUNNING;
    idle->cpus_allowed.bits[0] = 1ul << cpu;
    idle->nr_cpus_allowed = 1;
    task_thread_info(idle)->cpu = cpu;
    idle->wake_cpu = cpu;
    rq->curr = rq->idle = idle;
    idle->on_rq = TASK_ON_RQ_QUEUED;
    idle->on_cpu = 1;
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&idle->pi_lock, flags);
    task_thread_info(idle)->preempt_count = 0;
    idle->sched_class = &idle_sched_class;
    idle->static_prio = idle->normal_prio = idle->prio = MAX_PRIO;
    snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

// ---- Preemption tick inside a slice ----
// A class that wants the processor back before the next periodic tick
// arms this one-shot timer; it ticks the running task's class with the
// queued flag set and does not rearm itself.

static enum hrtimer_restart hrtick(struct hrtimer *timer)
{
    struct rq *rq = container_of(timer, struct rq, hrtick_timer);
    WARN_ON_ONCE(rq->cpu != (int)smp_processor_id());
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    update_rq_clock(rq);
    rq->curr->sched_class->task_tick(rq, rq->curr, 1);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    return HRTIMER_NORESTART;
}

// Runs on the run queue's own processor for a start asked from another.
static void __hrtick_start(void *arg)
{
    struct rq *rq = static_cast<struct rq *>(arg);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    hrtimer_start(&rq->hrtick_timer, hrtimer_get_expires(&rq->hrtick_timer), HRTIMER_MODE_ABS_PINNED);
    rq->hrtick_csd_pending = 0;
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

static void hrtick_clear(struct rq *rq)
{
    if (hrtimer_active(&rq->hrtick_timer))
        hrtimer_cancel(&rq->hrtick_timer);
}

// A processor going away takes no armed tick with it.
static int hotplug_hrtick(struct notifier_block *, unsigned long action, void *hcpu)
{
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_CANCELED:
    case CPU_DOWN_PREPARE:
    case CPU_DEAD:
        hrtick_clear(cpu_rq((long)hcpu));
        return NOTIFY_OK;
    }
    return NOTIFY_DONE;
}

static struct notifier_block hrtick_nb = {.notifier_call = hotplug_hrtick, .next = nullptr, .priority = 0};

// Run-queue lock held.
void hrtick_start(struct rq *rq, u64 delay)
{
    // Shorter than this the timer costs more than the precision gains.
    s64 delta = max((s64)delay, (s64)10000);
    ktime_t time = ktime_add_ns(hrtimer_cb_get_time(&rq->hrtick_timer), (u64)delta);
    hrtimer_set_expires(&rq->hrtick_timer, time);
    if (rq->cpu == (int)smp_processor_id()) {
        hrtimer_start(&rq->hrtick_timer, (ktime_t)delta, HRTIMER_MODE_REL_PINNED);
    } else if (!rq->hrtick_csd_pending) {
        rq->hrtick_csd_pending = 1;
        smp_call_function_single_async(rq->cpu, &rq->hrtick_csd);
    }
}

void init_rq_hrtick(struct rq *rq)
{
    rq->hrtick_csd_pending = 0;
    rq->hrtick_csd.flags = 0;
    rq->hrtick_csd.func = __hrtick_start;
    rq->hrtick_csd.info = rq;
    hrtimer_init(&rq->hrtick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rq->hrtick_timer.function = hrtick;
}

void init_idle_bootup_task(struct task_struct *idle) { idle->sched_class = &idle_sched_class; }

void sched_init(void)
{
    init_rt_bandwidth(&def_rt_bandwidth, (u64)sysctl_sched_rt_period * NSEC_PER_USEC,
                      sysctl_sched_rt_runtime < 0 ? ~0ull : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC);
    init_dl_bandwidth(&def_dl_bandwidth, (u64)sysctl_sched_rt_period * NSEC_PER_USEC,
                      sysctl_sched_rt_runtime < 0 ? ~0ull : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC);
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        struct rq *rq = cpu_rq(cpu);
        raw_spin_lock_init(&rq->lock);
        init_cfs_rq(&rq->cfs);
        rq->cpu = cpu;
        rq->online = 0;
        rq->last_load_update_tick = jiffies;
        rq->next_balance = jiffies;
        init_rt_rq(&rq->rt);
        rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
        init_dl_rq(&rq->dl);
        rq->cpu_load[0] = 0;
        rq->avg_idle = 2 * 500000ull;
        rq->cpu_capacity = rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
        rq->max_idle_balance_cost = 500000ull;
        rq->calc_load_update = jiffies + 5 * HZ + 1;
        INIT_LIST_HEAD(&rq->cfs_tasks);
        atomic_set(&rq->nr_iowait, 0);
        init_rq_hrtick(rq);
    }
    init_defrootdomain();
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        rq_attach_root(cpu_rq(cpu), &def_root_domain);
    set_load_weight(&init_task);
    raw_spin_lock_init(&init_task.pi_lock);
    RB_CLEAR_NODE(&init_task.dl.rb_node);
    RB_CLEAR_NODE(&init_task.pushable_dl_tasks);
    init_dl_task_timer(&init_task.dl);
    init_task.active_mm = nullptr;
    init_task.sched_class = &fair_sched_class;
    init_idle(current, smp_processor_id());
    cpu_rq(smp_processor_id())->age_stamp = sched_clock_cpu(smp_processor_id());
    init_sched_dl_class();
    init_sched_fair_class();
    scheduler_running = 1;
}

// The boot processor's run queue comes on line (its load-average sample
// follows the global one).
static int migration_init(void)
{
    struct rq *rq = this_rq();
    rq->calc_load_update = jiffies + 5 * HZ + 1;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    set_rq_online(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    return 0;
}
early_initcall(migration_init);

struct cpumask cpu_isolated_map;

static int isolated_cpu_setup(char *str)
{
    cpu_isolated_map.bits[0] = 0;
    // A list of processor numbers and ranges, such as "1" or "0-1".
    while (*str) {
        unsigned int a = 0, b;
        while (*str >= '0' && *str <= '9')
            a = a * 10 + (*str++ - '0');
        b = a;
        if (*str == '-') {
            str++;
            b = 0;
            while (*str >= '0' && *str <= '9')
                b = b * 10 + (*str++ - '0');
        }
        for (unsigned int c = a; c <= b && c < NR_CPUS; c++)
            cpu_isolated_map.bits[0] |= 1ul << c;
        if (*str != ',')
            break;
        str++;
    }
    return 1;
}
__setup("isolcpus=", isolated_cpu_setup);

void sched_init_smp(void)
{
    struct cpumask non_isolated = {{cpu_possible_mask->bits[0] & ~cpu_isolated_map.bits[0]}};
    if (!non_isolated.bits[0])
        non_isolated.bits[0] = 1ul << smp_processor_id();
    sched_init_domains();
    register_cpu_notifier(&hrtick_nb);
    if (set_cpus_allowed_ptr(current, &non_isolated) < 0)
        BUG();
    sched_init_granularity();
}

int in_sched_functions(unsigned long addr)
{
    return in_lock_functions(addr) ||
           (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

// Moves a queued task off the run queue whose lock is held (with the
// task's pi_lock) onto cpu's; while it is between the two, on_rq says so
// to those looking without the locks. Gives cpu's run queue, locked.
static struct rq *move_queued_task(struct task_struct *p, int new_cpu)
{
    struct rq *rq = task_rq(p);
    dequeue_task(rq, p, 0);
    p->on_rq = TASK_ON_RQ_MIGRATING;
    set_task_cpu(p, new_cpu);
    raw_spin_unlock(&rq->lock);
    rq = cpu_rq(new_cpu);
    raw_spin_lock(&rq->lock);
    BUG_ON(task_cpu(p) != (unsigned)new_cpu);
    p->on_rq = TASK_ON_RQ_QUEUED;
    enqueue_task(rq, p, 0);
    check_preempt_curr(rq, p, 0);
    return rq;
}

// Only a task still where the request found it, and still allowed on the
// destination, moves. This kernel does not preempt: a caller moving
// itself (exec, an affinity change) is asleep waiting for the stopper by
// the time it runs, so a task not queued gets the destination as its
// processor, where its wake-up then starts from.
static void __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu)
{
    if (!cpu_active(dest_cpu))
        return;
    raw_spin_lock(&p->pi_lock);
    struct rq *rq = cpu_rq(src_cpu);
    raw_spin_lock(&rq->lock);
    if (task_cpu(p) == (unsigned)src_cpu && ((p->cpus_allowed.bits[0] >> dest_cpu) & 1)) {
        if (task_on_rq_queued(p))
            rq = move_queued_task(p, dest_cpu);
        else
            set_task_cpu(p, dest_cpu);
    }
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock(&p->pi_lock);
}

// Run by the stopper of the task's processor, where nothing else runs: the
// task is not running there, so it can move.
int migration_cpu_stop(void *data)
{
    auto *arg = static_cast<struct migration_arg *>(data);
    local_irq_disable();
    // A wake-up queued for this processor is carried out before the move.
    sched_ttwu_pending();
    __migrate_task(arg->task, smp_processor_id(), arg->dest_cpu);
    local_irq_enable();
    return 0;
}

int stop_one_cpu(unsigned int cpu, int (*fn)(void *), void *arg);

// A task starting a new program has the least state to carry: the class
// may place it on another processor now, the move done by the stopper of
// the one it runs on.
void sched_exec(void)
{
    struct task_struct *p = current;
    if (!p->sched_class->select_task_rq)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    int dest_cpu = p->sched_class->select_task_rq(p, task_cpu(p), SD_BALANCE_EXEC, 0);
    if (dest_cpu != smp_processor_id() && cpu_active(dest_cpu)) {
        struct migration_arg arg = {p, dest_cpu};
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
        return;
    }
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

// Queued tasks move directly; a running one is moved off its processor by
// that processor's stopper.
int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&p->pi_lock, flags);
    struct rq *rq = lock_task_rq(p);
    int ret = 0;
    if (new_mask->bits[0] == p->cpus_allowed.bits[0])
        goto out;
    if (!(new_mask->bits[0] & cpu_active_mask->bits[0])) {
        ret = -22;
        goto out;
    }
    do_set_cpus_allowed(p, new_mask);
    if ((new_mask->bits[0] >> task_cpu(p)) & 1)
        goto out;
    if (task_running(rq, p) || p->state == TASK_WAKING) {
        struct migration_arg arg = {p, __builtin_ctzl(new_mask->bits[0] & cpu_active_mask->bits[0])};
        raw_spin_unlock(&rq->lock);
        raw_spin_unlock_irqrestore(&p->pi_lock, flags);
        stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
        return 0;
    }
    {
        int dest = __builtin_ctzl(new_mask->bits[0] & cpu_active_mask->bits[0]);
        if (task_on_rq_queued(p)) {
            rq = move_queued_task(p, dest);
        } else {
            set_task_cpu(p, dest);
        }
    }
out:
    raw_spin_unlock(&rq->lock);
    raw_spin_unlock_irqrestore(&p->pi_lock, flags);
    return ret;
}

}  // extern "C"
