// Scheduler cases: tasks hand a completion back and forth, a woken task
// runs, and the fair class picks by virtual runtime.
#include "sched.h"
#include "topology.h"

#include <vexlo/blkdev.h>
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/stop_machine.h>
#include <vexlo/timer.h>
#include <vexlo/wait.h>

extern "C" void udelay(unsigned long usecs);

namespace {

struct pingpong {
    struct completion ping, pong, done;
    int log[8];
    int n;
};

int pong_task(void *arg)
{
    pingpong *pp = static_cast<pingpong *>(arg);
    for (int i = 0; i < 3; i++) {
        wait_for_completion(&pp->ping);
        pp->log[pp->n++] = 2;
        complete(&pp->pong);
    }
    complete(&pp->done);
    return 0;
}

struct sleeper {
    wait_queue_head_t wq;
    int flag;
    int woke;
    struct completion done;
};

int sleeper_task(void *arg)
{
    sleeper *s = static_cast<sleeper *>(arg);
    wait_event(s->wq, READ_ONCE(s->flag));
    s->woke = 1;
    complete(&s->done);
    return 0;
}

}  // namespace

// Two tasks take turns through a pair of completions: each waits for the
// other's signal, so the log alternates exactly.
KTEST(sched, completion_handover)
{
    static pingpong pp;
    init_completion(&pp.ping);
    init_completion(&pp.pong);
    init_completion(&pp.done);
    pp.n = 0;
    u64 switches = nr_context_switches();
    KT_EXPECT_TRUE(t, kernel_thread(pong_task, &pp, 0) > 0);
    for (int i = 0; i < 3; i++) {
        pp.log[pp.n++] = 1;
        complete(&pp.ping);
        wait_for_completion(&pp.pong);
    }
    wait_for_completion(&pp.done);
    static const int want[] = {1, 2, 1, 2, 1, 2};
    KT_EXPECT_EQ(t, pp.n, 6);
    for (int i = 0; i < 6; i++)
        KT_EXPECT_EQ(t, pp.log[i], want[i]);
    KT_EXPECT_TRUE(t, nr_context_switches() - switches >= 6);
}

// A task sleeping on a wait queue stays asleep until its condition holds
// and a wake-up comes; a timed completion wait with no signal times out.
KTEST(sched, wait_queue_and_timeout)
{
    static sleeper s;
    init_waitqueue_head(&s.wq);
    init_completion(&s.done);
    s.flag = 0;
    s.woke = 0;
    kernel_thread(sleeper_task, &s, 0);
    msleep(5);
    KT_EXPECT_EQ(t, s.woke, 0);
    wake_up(&s.wq);  // condition still false: it sleeps again
    msleep(5);
    KT_EXPECT_EQ(t, s.woke, 0);
    s.flag = 1;
    wake_up(&s.wq);
    wait_for_completion(&s.done);
    KT_EXPECT_EQ(t, s.woke, 1);

    struct completion never;
    init_completion(&never);
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, wait_for_completion_timeout(&never, 10), 0);
    KT_EXPECT_TRUE(t, time_after_eq(jiffies, before + 10));
    complete(&never);
    KT_EXPECT_TRUE(t, wait_for_completion_timeout(&never, 10) > 0);
    KT_EXPECT_TRUE(t, !try_wait_for_completion(&never));
}

// An interruptible sleeper with a signal pending does not sleep at all.
KTEST(sched, signal_pending_keeps_running)
{
    struct thread_info *ti = current_thread_info();
    set_bit(TIF_SIGPENDING, &ti->flags);
    set_current_state(TASK_INTERRUPTIBLE);
    schedule();
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    struct completion never;
    init_completion(&never);
    KT_EXPECT_EQ(t, wait_for_completion_interruptible(&never), -ERESTARTSYS);
    clear_bit(TIF_SIGPENDING, &ti->flags);
}

// Load tracking arithmetic: decays halve every 32 periods and vanish past
// 63 halvings; full-period contributions saturate at the series' limit.
KTEST(sched, load_tracking_decay_and_contrib)
{
    static const struct {
        u64 val, n, want;
    } decays[] = {
        {1000, 0, 1000}, {1024, 32, 511}, {1024, 64, 255}, {47742, 1, 46718},
        {1ull << 40, 2016, 0}, {1000, 2017, 0},
    };
    for (const auto &c : decays)
        KT_EXPECT_EQ(t, decay_load(c.val, c.n), c.want);
    static const struct {
        u64 n;
        u32 want;
    } contribs[] = {{0, 0}, {1, 1002}, {32, 23371}, {345, 47742}, {100000, 47742}};
    for (const auto &c : contribs)
        KT_EXPECT_EQ(t, __compute_runnable_contrib(c.n), c.want);
    // Between the table and the limit the value grows with n.
    KT_EXPECT_TRUE(t, __compute_runnable_contrib(64) > 23371 && __compute_runnable_contrib(64) < 47742);
    KT_EXPECT_TRUE(t, __compute_runnable_contrib(300) < __compute_runnable_contrib(344));
}

// The running task keeps a load contribution near its full weight, and
// the queue's runnable load holds it while it is queued.
KTEST(sched, runnable_load_follows_running_task)
{
    struct rq *rq = this_rq();
    msleep(1);
    unsigned long j = jiffies;
    while (jiffies - j < 50)
        ;  // run for 50 ms
    u32 contrib = current->se.avg.load_contrib;
    KT_EXPECT_TRUE(t, contrib > 800 && contrib <= 1024);
    KT_EXPECT_TRUE(t, rq->cfs.runnable_load >= contrib);
}

extern "C" void cputime_adjust(unsigned long utime, unsigned long stime, u64 runtime_ns,
                               unsigned long *prev_u, unsigned long *prev_s, unsigned long *ut,
                               unsigned long *st);

// Ticks are charged to the running task, or to idle while the processor
// waits; the reported split scales the tick counts to the precise run
// time and never goes backwards.
KTEST(sched, cpu_time_charging)
{
    int cpu = smp_processor_id();
    u64 idle0 = kernel_cpustat[cpu].cpustat[CPUTIME_IDLE];
    unsigned long st0 = current->stime;
    msleep(20);
    KT_EXPECT_TRUE(t, kernel_cpustat[cpu].cpustat[CPUTIME_IDLE] >= idle0 + 18);
    unsigned long j = jiffies;
    while (jiffies - j < 10)
        ;
    KT_EXPECT_TRUE(t, current->stime >= st0 + 9);

    static const struct {
        unsigned long u, s;
        u64 ns;
        unsigned long prev_u, prev_s, want_u, want_s;
    } cases[] = {
        {0, 10, 20000000, 0, 0, 0, 20},   // all system
        {10, 0, 20000000, 0, 0, 20, 0},   // all user
        {10, 30, 80000000, 0, 0, 20, 60}, // split in proportion
        {10, 30, 30000000, 20, 20, 20, 20}, // run time behind the previous report
    };
    for (const auto &c : cases) {
        unsigned long pu = c.prev_u, ps = c.prev_s, u, s;
        cputime_adjust(c.u, c.s, c.ns, &pu, &ps, &u, &s);
        KT_EXPECT_EQ(t, u, c.want_u);
        KT_EXPECT_EQ(t, s, c.want_s);
    }
}

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state);
extern "C" int get_nohz_timer_target(int pinned);

namespace {
struct completion parked_c, release_c;
int park_task(void *arg)
{
    complete(&parked_c);
    wait_for_completion(&release_c);
    return 0;
}
}  // namespace

// Affinity needs an active processor; a sleeping task is found inactive in
// the state it sleeps in, and not in another.
KTEST(sched, affinity_and_inactive_wait)
{
    struct cpumask only1 = {{2}}, only0 = {{1}}, both = {{3}};
    struct cpumask none = {{0}};
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &none), -22);
    // The running task moves to the other processor through its stopper.
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &only1), 0);
    KT_EXPECT_EQ(t, (int)smp_processor_id(), 1);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &only0), 0);
    KT_EXPECT_EQ(t, (int)smp_processor_id(), 0);
    KT_EXPECT_EQ(t, current->nr_cpus_allowed, 1);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &both), 0);
    KT_EXPECT_EQ(t, current->nr_cpus_allowed, 2);
    KT_EXPECT_EQ(t, get_nohz_timer_target(1), (int)smp_processor_id());
    // Back on the boot processor, where the cases run.
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &only0), 0);

    init_completion(&parked_c);
    init_completion(&release_c);
    int pid = kernel_thread(park_task, nullptr, 0);
    wait_for_completion(&parked_c);
    struct task_struct *p = find_task_by_pid_ns(pid, nullptr);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p) {
        KT_EXPECT_TRUE(t, wait_task_inactive(p, TASK_UNINTERRUPTIBLE) != 0);
        KT_EXPECT_EQ(t, wait_task_inactive(p, TASK_INTERRUPTIBLE), 0);
        KT_EXPECT_EQ(t, task_curr(p), 0);
    }
    complete(&release_c);
}

// A task starting a program goes to the idle processor when it may, and
// stays where its affinity keeps it.
KTEST(sched, exec_balances_to_idle_cpu)
{
    struct cpumask only0 = {{1}}, both = {{3}};
    struct {
        const struct cpumask *allowed;
        int cpu;
    } const cases[] = {{&only0, 0}, {&both, 1}};
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, c.allowed), 0);
        KT_EXPECT_EQ(t, (int)smp_processor_id(), 0);
        sched_exec();
        KT_EXPECT_EQ(t, (int)smp_processor_id(), c.cpu);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &only0), 0);
    }
}

// The stopper moves a sleeping task by giving it the destination as its
// processor, without queueing it anywhere; one no longer allowed there
// stays put. Either way it wakes and runs.
KTEST(sched, migration_stop_of_sleeping_task)
{
    struct cpumask only1 = {{2}}, both = {{3}};
    const struct {
        const struct cpumask *allowed;
        int cpu_after;
    } cases[] = {{&both, 0}, {&only1, 1}};
    for (const auto &c : cases) {
        init_completion(&parked_c);
        init_completion(&release_c);
        int pid = kernel_thread(park_task, nullptr, 0);
        struct task_struct *p = find_task_by_pid_ns(pid, nullptr);
        KT_EXPECT_TRUE(t, p != nullptr);
        if (!p)
            return;
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &only1), 0);
        wait_for_completion(&parked_c);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, c.allowed), 0);
        KT_EXPECT_TRUE(t, wait_task_inactive(p, TASK_UNINTERRUPTIBLE) != 0);
        KT_EXPECT_EQ(t, (int)task_cpu(p), 1);
        struct migration_arg arg = {p, 0};
        KT_EXPECT_EQ(t, stop_one_cpu(1, migration_cpu_stop, &arg), 0);
        KT_EXPECT_EQ(t, (int)task_cpu(p), c.cpu_after);
        KT_EXPECT_EQ(t, p->on_rq, 0);
        complete(&release_c);
        msleep(2);
    }
}

namespace {
volatile int spin_stop;
struct completion spin_done;
int spinner(void *arg)
{
    long nice = (long)arg;
    set_user_nice(current, nice);
    while (!READ_ONCE(spin_stop))
        cond_resched();
    complete(&spin_done);
    return 0;
}
}  // namespace

// Two busy tasks share the processor by weight: equal at equal nice, about
// 1024 : 335 (3 : 1) between nice 0 and nice 5. The tick asks the running
// task to give way once it used its slice; it does at cond_resched.
KTEST(sched, fair_share_by_weight)
{
    static const struct {
        long nice_a, nice_b;
        int ratio_min_pct, ratio_max_pct;  // runtime of a over b, in percent
    } cases[] = {{0, 0, 80, 125}, {0, 5, 230, 400}};
    for (const auto &c : cases) {
        spin_stop = 0;
        init_completion(&spin_done);
        int a = kernel_thread(spinner, (void *)c.nice_a, 0);
        int b = kernel_thread(spinner, (void *)c.nice_b, 0);
        struct task_struct *ta = find_task_by_pid_ns(a, nullptr), *tb = find_task_by_pid_ns(b, nullptr);
        msleep(300);
        u64 ra = task_sched_runtime(ta), rb = task_sched_runtime(tb);
        spin_stop = 1;
        wait_for_completion(&spin_done);
        wait_for_completion(&spin_done);
        KT_EXPECT_TRUE(t, rb > 0);
        if (rb) {
            u64 pct = div64_u64(ra * 100, rb);
            KT_EXPECT_TRUE(t, pct >= (u64)c.ratio_min_pct && pct <= (u64)c.ratio_max_pct);
            if (pct < (u64)c.ratio_min_pct || pct > (u64)c.ratio_max_pct)
                printk(KERN_NOTICE "ktest: # runtime ratio %llu%%\n", pct);
        }
    }
}

namespace {
unsigned long bit_word;
atomic_t counter_word;
struct completion bit_waiter_done, atomic_waiter_done;
int atomic_action(atomic_t *p)
{
    schedule();
    return 0;
}
int bit_waiter(void *arg)
{
    out_of_line_wait_on_bit(&bit_word, 3, bit_wait, TASK_UNINTERRUPTIBLE);
    complete(&bit_waiter_done);
    out_of_line_wait_on_atomic_t(&counter_word, atomic_action, TASK_UNINTERRUPTIBLE);
    complete(&atomic_waiter_done);
    return 0;
}
}  // namespace

// A bit waiter sleeps until the bit is cleared and its waker names it; an
// atomic-counter waiter until the counter reaches 0.
KTEST(sched, bit_and_counter_waits)
{
    bit_word = 1ul << 3;
    atomic_set(&counter_word, 2);
    init_completion(&bit_waiter_done);
    init_completion(&atomic_waiter_done);
    kernel_thread(bit_waiter, nullptr, 0);
    msleep(2);
    KT_EXPECT_TRUE(t, !try_wait_for_completion(&bit_waiter_done));
    wake_up_bit(&bit_word, 3);  // bit still set: the waiter sleeps on
    msleep(2);
    KT_EXPECT_TRUE(t, !try_wait_for_completion(&bit_waiter_done));
    clear_bit(3, &bit_word);
    wake_up_bit(&bit_word, 3);
    wait_for_completion(&bit_waiter_done);
    atomic_sub(1, &counter_word);
    wake_up_atomic_t(&counter_word);
    msleep(2);
    KT_EXPECT_TRUE(t, !try_wait_for_completion(&atomic_waiter_done));
    atomic_sub(1, &counter_word);
    wake_up_atomic_t(&counter_word);
    wait_for_completion(&atomic_waiter_done);
}

namespace {
unsigned long timed_bit_word;
void clear_timed_bit(unsigned long)
{
    clear_bit(0, &timed_bit_word);
    wake_up_bit(&timed_bit_word, 0);
}
}  // namespace

// A timed bit wait ends with -EAGAIN once its deadline has passed, with 0
// as soon as the bit is cleared before it, and at once when the bit is
// already clear; the plain and the I/O sleep behave alike.
KTEST(sched, bit_wait_with_deadline)
{
    static struct timer_list clearer;
    struct {
        int (*action)(struct wait_bit_key *);
        bool set;
        unsigned long clear_after, timeout;  // clear_after 0: nobody clears it
        int result;
    } const cases[] = {
        {bit_wait_timeout, true, 0, 5, -EAGAIN},   {bit_wait_io_timeout, true, 0, 5, -EAGAIN},
        {bit_wait_timeout, true, 3, 200, 0},       {bit_wait_io_timeout, true, 3, 200, 0},
        {bit_wait_io_timeout, false, 0, 5, 0},
    };
    setup_timer(&clearer, clear_timed_bit, 0);
    for (const auto &c : cases) {
        timed_bit_word = c.set ? 1 : 0;
        if (c.clear_after)
            mod_timer(&clearer, jiffies + c.clear_after);
        unsigned long start = jiffies;
        int ret = out_of_line_wait_on_bit_timeout(&timed_bit_word, 0, c.action, TASK_UNINTERRUPTIBLE, c.timeout);
        unsigned long waited = jiffies - start;
        KT_EXPECT_EQ(t, ret, c.result);
        if (c.result == -EAGAIN)
            KT_EXPECT_TRUE(t, waited >= c.timeout && waited < c.timeout + 5);
        else if (c.clear_after)
            KT_EXPECT_TRUE(t, waited >= c.clear_after && waited < c.timeout);
        else
            KT_EXPECT_TRUE(t, waited <= 1);
        del_timer_sync(&clearer);
    }
}

// A reschedule point that lets a held spinlock go only when a switch is
// due, and takes it back.
KTEST(sched, cond_resched_lock)
{
    static DEFINE_SPINLOCK(l);
    spin_lock(&l);
    clear_tsk_need_resched(current);
    KT_EXPECT_EQ(t, __cond_resched_lock(&l), 0);
    set_tsk_need_resched(current);
    KT_EXPECT_EQ(t, __cond_resched_lock(&l), 1);
    KT_EXPECT_TRUE(t, spin_is_locked(&l) && !need_resched());
    spin_unlock(&l);
}

namespace {

// A task that sleeps on processor 1 until told to go, then notes where it
// ran.
struct remote_sleeper {
    volatile int go;
    volatile int ran_on;
    struct completion done;
};

int remote_sleeper_task(void *arg)
{
    auto *s = static_cast<remote_sleeper *>(arg);
    struct cpumask only1 = {{2}};
    set_cpus_allowed_ptr(current, &only1);
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(s->go))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    s->ran_on = (int)smp_processor_id();
    complete(&s->done);
    return 0;
}

// Keeps processor 1 with interrupts off (for at most a second) until
// released, so that wake-ups sent to it wait on its list.
struct cpu_hold {
    volatile int held, release;
};

int hold_cpu(void *arg)
{
    auto *h = static_cast<cpu_hold *>(arg);
    unsigned long flags;
    local_irq_save(flags);
    WRITE_ONCE(h->held, 1);
    for (int i = 0; i < 100000 && !READ_ONCE(h->release); i++)
        udelay(10);
    local_irq_restore(flags);
    return 0;
}

bool asleep_on_cpu1(struct task_struct *p)
{
    return READ_ONCE(p->state) == TASK_INTERRUPTIBLE && !READ_ONCE(p->on_rq) && !READ_ONCE(p->on_cpu) &&
           task_cpu(p) == 1;
}

}  // namespace

// Wake-ups for a processor that shares no cache with the waker go on its
// wake list: the tasks stay waking and off every run queue, the later one
// first on the list, until that processor takes its reschedule interrupt
// and activates both.
KTEST(sched, remote_wakeup_goes_through_wake_list)
{
    struct cpumask old = current->cpus_allowed, only0 = {{1}};
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &only0), 0);
    KT_EXPECT_TRUE(t, !cpus_share_cache(0, 1));
    static remote_sleeper a, b;
    remote_sleeper *ss[] = {&a, &b};
    struct task_struct *ps[2] = {};
    for (int i = 0; i < 2; i++) {
        *ss[i] = remote_sleeper{};
        init_completion(&ss[i]->done);
        int pid = kernel_thread(remote_sleeper_task, ss[i], 0);
        ps[i] = pid > 0 ? ktest_task_of_pid(pid) : nullptr;
    }
    KT_EXPECT_TRUE(t, ps[0] && ps[1]);
    if (!ps[0] || !ps[1])
        return;
    for (int i = 0; i < 500 && !(asleep_on_cpu1(ps[0]) && asleep_on_cpu1(ps[1])); i++)
        msleep(1);
    KT_EXPECT_TRUE(t, asleep_on_cpu1(ps[0]) && asleep_on_cpu1(ps[1]));

    static cpu_hold h;
    static struct cpu_stop_work work;
    h = cpu_hold{};
    stop_one_cpu_nowait(1, hold_cpu, &h, &work);
    for (int i = 0; i < 500 && !READ_ONCE(h.held); i++)
        msleep(1);
    KT_EXPECT_TRUE(t, READ_ONCE(h.held));

    struct rq *rq1 = cpu_rq(1);
    for (int i = 0; i < 2; i++) {
        WRITE_ONCE(ss[i]->go, 1);
        KT_EXPECT_EQ(t, wake_up_process(ps[i]), 1);
    }
    // Processor 1 cannot have taken its interrupt yet.
    KT_EXPECT_TRUE(t, rq1->wake_list == ps[1]);
    KT_EXPECT_TRUE(t, ps[1]->wake_entry == ps[0] && ps[0]->wake_entry == nullptr);
    for (struct task_struct *p : ps) {
        KT_EXPECT_EQ(t, (long)p->state, (long)TASK_WAKING);
        KT_EXPECT_EQ(t, p->on_rq, 0);
    }
    KT_EXPECT_EQ(t, idle_cpu(1), 0);

    WRITE_ONCE(h.release, 1);
    for (remote_sleeper *s : ss) {
        KT_EXPECT_TRUE(t, wait_for_completion_timeout(&s->done, 1000) > 0);
        KT_EXPECT_EQ(t, s->ran_on, 1);
    }
    KT_EXPECT_TRUE(t, READ_ONCE(rq1->wake_list) == nullptr);
    set_cpus_allowed_ptr(current, &old);
}
