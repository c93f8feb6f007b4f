// Scheduling-class cases: handing the processor to a chosen task, a
// parameter change that leaves the priority alone keeping the task's
// place, deadline tasks pushed to the idle processor and moved off a
// processor taken down while they were throttled, and the tick inside a
// slice armed here and on the other processor, and a processor taken
// down handing on the tasks of every class.
#include "sched.h"

#include <asm/processor.h>
#include <vexlo/blkdev.h>
#include <vexlo/completion.h>
#include <vexlo/cpu.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/slab.h>
#include <vexlo/ktest.h>
#include <vexlo/timer.h>

extern "C" unsigned long get_wchan(struct task_struct *task);

namespace {

bool wait_until(bool (*cond)(void *), void *arg, int ms)
{
    for (int i = 0; i < ms; i++) {
        if (cond(arg))
            return true;
        msleep(1);
    }
    return cond(arg);
}

// A busy task that counts its turns and notes the processors it ran on.
struct busy {
    struct completion go, done;
    volatile int stop;
    volatile unsigned long turns;
    volatile unsigned long seen;  // bit per processor it ran on
    volatile int cpu;
};

int busy_task(void *arg)
{
    busy *b = static_cast<busy *>(arg);
    wait_for_completion(&b->go);
    while (!READ_ONCE(b->stop)) {
        int cpu = (int)smp_processor_id();
        b->cpu = cpu;
        b->seen = b->seen | (1ul << cpu);
        b->turns = b->turns + 1;
        cond_resched();
    }
    complete(&b->done);
    return 0;
}

// The same, napping a tick every few: a real-time task that never sleeps
// would keep the processor's kernel threads from running at all.
int napping_task(void *arg)
{
    busy *b = static_cast<busy *>(arg);
    wait_for_completion(&b->go);
    unsigned long since = jiffies;
    while (!READ_ONCE(b->stop)) {
        int cpu = (int)smp_processor_id();
        b->cpu = cpu;
        b->seen = b->seen | (1ul << cpu);
        b->turns = b->turns + 1;
        if (time_after(jiffies, since + 4)) {
            msleep(1);
            since = jiffies;
        }
        cond_resched();
    }
    complete(&b->done);
    return 0;
}

struct task_struct *start_busy(busy *b, bool go, int (*fn)(void *) = busy_task)
{
    *b = busy{};
    init_completion(&b->go);
    init_completion(&b->done);
    if (go)
        complete(&b->go);
    int pid = kernel_thread(fn, b, 0);
    return pid > 0 ? ktest_task_of_pid(pid) : nullptr;
}

void stop_busy(busy *b)
{
    WRITE_ONCE(b->stop, 1);
    complete(&b->go);
    wait_for_completion(&b->done);
}

const struct cpumask only0 = {{1ul}}, only1 = {{2ul}}, both = {{3ul}};

void set_fifo(struct task_struct *p, int prio)
{
    struct sched_param sp = {prio};
    (void)sched_setscheduler_nocheck(p, prio ? SCHED_FIFO : SCHED_NORMAL, &sp);
}

int set_deadline(struct task_struct *p, u64 runtime_ms, u64 period_ms)
{
    struct sched_attr a = {};
    a.size = sizeof(a);
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = runtime_ms * 1000000ull;
    a.sched_deadline = a.sched_period = period_ms * 1000000ull;
    return sched_setattr(p, &a);
}

}  // namespace

// A fair task hands the rest of its slice to another queued fair task,
// which runs before the caller goes on; a task of another class is
// refused; with each queue holding only its running task there is
// nothing to hand over.
KTEST(sched_class, yield_to_hands_over)
{
    static busy b;
    struct cpumask old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only0);
    struct task_struct *p = start_busy(&b, true);
    KT_EXPECT_TRUE(t, p != nullptr);
    // This task offers the processor nowhere else: without the hand-over
    // the target would never run. The offer is a hint the fair order may
    // overrule while the target is too far ahead, so the caller runs a
    // tick between offers until it is taken.
    unsigned long start = READ_ONCE(b.turns);
    for (int round = 0; round < 100 && READ_ONCE(b.turns) == start; round++) {
        unsigned long j = jiffies;
        while (READ_ONCE(jiffies) == j)
            cpu_relax();
        KT_EXPECT_EQ(t, yield_to(p, true), 1);
    }
    KT_EXPECT_TRUE(t, READ_ONCE(b.turns) > start);
    // Real-time caller, fair target: refused, and the caller keeps running.
    set_fifo(current, 10);
    unsigned long before = READ_ONCE(b.turns);
    KT_EXPECT_EQ(t, yield_to(p, true), 0);
    KT_EXPECT_EQ(t, READ_ONCE(b.turns), before);
    set_fifo(current, 0);
    // The target alone on the other processor, the caller alone here.
    set_cpus_allowed_ptr(p, &only1);
    KT_EXPECT_TRUE(t, wait_until([](void *) { return READ_ONCE(b.cpu) == 1; }, nullptr, 200));
    KT_EXPECT_EQ(t, yield_to(p, true), -ESRCH);
    stop_busy(&b);
    set_cpus_allowed_ptr(current, &old);
}

namespace {

struct order_log {
    struct completion done[2];
    int order[2];
    int n;
};

order_log olog;

int log_task(void *arg)
{
    int id = (int)(long)arg;
    olog.order[olog.n++] = id;
    complete(&olog.done[id]);
    return 0;
}

}  // namespace

// Two FIFO-10 tasks queued behind a FIFO-99 caller on one processor,
// task 1 at the head (each was lowered from 99, which queues at the
// head); task 0 is then given new parameters. A change that leaves its
// priority where it is keeps its place (1 runs first); one that raises it
// moves it ahead.
KTEST(sched_class, unchanged_priority_keeps_queue_place)
{
    static const struct {
        int policy, rt_priority;
        u64 flags;
        int first;
    } cases[] = {
        {SCHED_RR, 10, 0, 1},                            // new policy, same priority
        {SCHED_FIFO, 10, SCHED_FLAG_RESET_ON_FORK, 1},  // same parameters
        {SCHED_FIFO, 20, 0, 0},                          // more urgent
    };
    struct cpumask old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only0);
    for (const auto &c : cases) {
        olog = order_log{};
        init_completion(&olog.done[0]);
        init_completion(&olog.done[1]);
        set_fifo(current, 99);  // neither runs until this task sleeps
        struct task_struct *p[2];
        for (int i = 0; i < 2; i++) {
            p[i] = ktest_task_of_pid(kernel_thread(log_task, (void *)(long)i, 0));
            set_fifo(p[i], 10);
        }
        struct sched_attr a = {};
        a.size = sizeof(a);
        a.sched_policy = (u32)c.policy;
        a.sched_priority = (u32)c.rt_priority;
        a.sched_flags = c.flags;
        KT_EXPECT_EQ(t, sched_setattr(p[0], &a), 0);
        KT_EXPECT_EQ(t, (int)p[0]->policy, c.policy);
        wait_for_completion(&olog.done[0]);
        wait_for_completion(&olog.done[1]);
        set_fifo(current, 0);
        KT_EXPECT_EQ(t, olog.order[0], c.first);
    }
    set_cpus_allowed_ptr(current, &old);
}

// Two deadline tasks held on processor 0 and then let free: processor 0
// is overloaded, and the later deadline is pushed (or pulled) to the idle
// processor 1, so both run at once.
KTEST(sched_class, deadline_push_to_idle)
{
    static busy a, b;
    struct cpumask old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only0);
    struct task_struct *pa = start_busy(&a, false), *pb = start_busy(&b, false);
    set_cpus_allowed_ptr(current, &only1);
    // Admission wants the whole domain allowed; then hold them on 0.
    struct task_struct *ps[] = {pa, pb};
    for (struct task_struct *p : ps) {
        set_cpus_allowed_ptr(p, &both);
        KT_EXPECT_EQ(t, set_deadline(p, 20, 100), 0);
        set_cpus_allowed_ptr(p, &only0);
    }
    complete(&a.go);
    complete(&b.go);
    KT_EXPECT_TRUE(t, wait_until([](void *) { return a.turns && b.turns; }, nullptr, 300));
    KT_EXPECT_EQ(t, a.seen | b.seen, 1ul);  // both held on processor 0
    set_cpus_allowed_ptr(pa, &both);
    set_cpus_allowed_ptr(pb, &both);
    KT_EXPECT_TRUE(t, wait_until([](void *) { return ((a.seen | b.seen) & 2) != 0; }, nullptr, 1000));
    stop_busy(&a);
    stop_busy(&b);
    set_cpus_allowed_ptr(current, &old);
}

// A deadline task throttled on processor 1 when that processor is taken
// down: its replenishment timer finds the run queue off line and moves
// it to processor 0, where it runs again.
KTEST(sched_class, deadline_timer_leaves_offline_cpu)
{
    static busy d;
    struct cpumask old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only1);
    struct task_struct *p = start_busy(&d, false);
    set_cpus_allowed_ptr(current, &only0);
    set_cpus_allowed_ptr(p, &both);
    KT_EXPECT_EQ(t, set_deadline(p, 10, 1000), 0);
    complete(&d.go);
    KT_EXPECT_TRUE(t, wait_until([](void *x) { return READ_ONCE(static_cast<task_struct *>(x)->dl.dl_throttled) != 0; },
                                 p, 300));
    KT_EXPECT_EQ(t, d.seen, 2ul);
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    KT_EXPECT_TRUE(t, wait_until([](void *) { return (d.seen & 1) != 0; }, nullptr, 3000));
    KT_EXPECT_EQ(t, (int)task_cpu(p), 0);
    stop_busy(&d);
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    set_cpus_allowed_ptr(current, &old);
}

// The tick inside a slice: started here it runs once and does not rearm;
// asked for the other processor it is started there by a cross call.
KTEST(sched_class, hrtick_local_and_remote)
{
    struct rq *here = this_rq(), *there = cpu_rq(1 - here->cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&here->lock, flags);
    hrtick_start(here, 2000000);
    KT_EXPECT_TRUE(t, hrtimer_active(&here->hrtick_timer));
    raw_spin_unlock_irqrestore(&here->lock, flags);
    msleep(10);
    KT_EXPECT_TRUE(t, !hrtimer_active(&here->hrtick_timer));

    raw_spin_lock_irqsave(&there->lock, flags);
    hrtick_start(there, 5000000);
    KT_EXPECT_EQ(t, there->hrtick_csd_pending, 1);
    raw_spin_unlock_irqrestore(&there->lock, flags);
    KT_EXPECT_TRUE(t, wait_until([](void *x) { return READ_ONCE(static_cast<struct rq *>(x)->hrtick_csd_pending) == 0; },
                                 there, 100));
    msleep(20);
    KT_EXPECT_TRUE(t, !hrtimer_active(&there->hrtick_timer));
}

// The scheduling and lock functions are what a sleeping task's stack walk
// passes over; the place it waits from is reported instead.
KTEST(sched_class, sched_functions_skipped_in_wchan)
{
    static const struct {
        unsigned long addr;
        int in;
    } cases[] = {
        {(unsigned long)schedule, 1},
        {(unsigned long)io_schedule_timeout, 1},
        {(unsigned long)yield_to, 1},
        {(unsigned long)_raw_spin_lock, 1},
        {(unsigned long)msleep, 0},
        {(unsigned long)kernel_thread, 0},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, in_sched_functions(c.addr), c.in);
    static busy b;
    struct task_struct *p = start_busy(&b, false);  // asleep on its completion
    msleep(5);
    unsigned long w = get_wchan(p);
    KT_EXPECT_TRUE(t, w != 0 && !in_sched_functions(w));
    stop_busy(&b);
}

// A task waiting for I/O sends what its plug holds first, even when it
// waits without leaving the running state: the requests it waits for may
// be among them.
KTEST(sched_class, io_wait_flushes_plug)
{
    static int calls, from_schedule;
    calls = from_schedule = 0;
    struct blk_plug plug;
    blk_start_plug(&plug);
    struct blk_plug_cb *cb = blk_check_plugged(
        [](struct blk_plug_cb *c, bool fs) {
            calls++;
            from_schedule = fs;
            kfree(c);
        },
        &calls, sizeof(struct blk_plug_cb));
    KT_EXPECT_TRUE(t, cb != nullptr);
    __set_current_state(TASK_RUNNING);
    (void)io_schedule_timeout(1);
    KT_EXPECT_EQ(t, calls, 1);
    KT_EXPECT_EQ(t, from_schedule, 1);
    blk_finish_plug(&plug);
    KT_EXPECT_EQ(t, calls, 1);
}

// A processor taken down hands on what is queued on it, whatever its
// class: a deadline, a real-time and a fair task held there all run on
// the other processor afterwards.
KTEST(sched_takedown, moves_every_class)
{
    static busy d, r, f;
    struct cpumask old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only1);
    struct task_struct *pd = start_busy(&d, false), *pr = start_busy(&r, false, napping_task),
                       *pf = start_busy(&f, false);
    set_cpus_allowed_ptr(current, &only0);
    // The deadline task stays allowed on both: the other two are held on
    // processor 1 and let free only by its going down.
    set_cpus_allowed_ptr(pd, &both);
    KT_EXPECT_EQ(t, set_deadline(pd, 20, 100), 0);
    set_fifo(pr, 10);
    complete(&d.go);
    complete(&r.go);
    complete(&f.go);
    KT_EXPECT_TRUE(t, wait_until([](void *) { return d.turns && r.turns && f.turns; }, nullptr, 1000));
    KT_EXPECT_EQ(t, d.seen | r.seen | f.seen, 2ul);
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    KT_EXPECT_TRUE(t, wait_until([](void *) { return ((d.seen & r.seen & f.seen) & 1) != 0; }, nullptr, 3000));
    struct task_struct *ps[] = {pd, pr, pf};
    for (struct task_struct *p : ps)
        KT_EXPECT_EQ(t, (int)task_cpu(p), 0);
    KT_EXPECT_TRUE(t, pd->policy == SCHED_DEADLINE && pr->policy == SCHED_FIFO);
    stop_busy(&d);
    stop_busy(&r);
    stop_busy(&f);
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    set_cpus_allowed_ptr(current, &old);
}

extern "C" {
void sched_cpu_dead_migrate(unsigned int dead_cpu);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
}

// A real-time task found queued on a processor already down is moved to
// one that runs it, with one warning.
KTEST(sched_takedown, stranded_task_moved)
{
    static busy r;
    struct cpumask old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only0);
    struct task_struct *p = start_busy(&r, false);
    set_fifo(p, 10);
    set_fifo(current, 50);
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    // Queue it on processor 0, then by hand on the dead one's queue.
    unsigned long flags;
    local_irq_save(flags);
    complete(&r.go);
    raw_spin_lock(&p->pi_lock);
    struct rq *rq0 = cpu_rq(0), *rq1 = cpu_rq(1);
    raw_spin_lock(&rq0->lock);
    bool queued = task_on_rq_queued(p) && task_cpu(p) == 0 && !p->on_cpu;
    if (queued) {
        deactivate_task(rq0, p, 0);
        p->on_rq = TASK_ON_RQ_MIGRATING;
        set_task_cpu(p, 1);
    }
    raw_spin_unlock(&rq0->lock);
    if (queued) {
        raw_spin_lock(&rq1->lock);
        activate_task(rq1, p, 0);
        p->on_rq = TASK_ON_RQ_QUEUED;
        raw_spin_unlock(&rq1->lock);
    }
    raw_spin_unlock(&p->pi_lock);
    local_irq_restore(flags);
    KT_EXPECT_TRUE(t, queued);
    printk("stranded task # expect fault\n");
    sched_cpu_dead_migrate(1);
    printk("stranded task # expect fault end\n");
    KT_EXPECT_EQ(t, (int)task_cpu(p), 0);
    KT_EXPECT_EQ(t, rq1->nr_running, 0u);
    KT_EXPECT_TRUE(t, wait_until([](void *) { return r.turns != 0; }, nullptr, 300));
    stop_busy(&r);
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    set_cpus_allowed_ptr(current, &old);
    set_fifo(current, 0);
}
