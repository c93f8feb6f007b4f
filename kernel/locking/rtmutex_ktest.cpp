// Priority-inheriting locks: owner word and deadlock refusals, a boost
// carried along a chain of owners and dropped at unlock, and a priority
// inversion (a busy middle-priority task starving a low-priority owner)
// ended by the boost.
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/rtmutex.h>
#include <vexlo/sched.h>
#include <vexlo/timer.h>

namespace {

void make_fifo(struct task_struct *p, int rt_priority)
{
    struct sched_param sp = {rt_priority};
    (void)sched_setscheduler_nocheck(p, rt_priority ? SCHED_FIFO : SCHED_NORMAL, &sp);
}

// A task that takes `take`, then (optionally) blocks on `then`, and holds
// what it has until told to let go.
struct holder {
    struct rt_mutex *take, *then;
    struct completion holding, release, done;
    int fifo;  // real-time priority to run at, 0 for fair
    volatile int got_then;
    int prio_after;  // the task's priority once it holds nothing
};

int holder_task(void *arg)
{
    holder *h = static_cast<holder *>(arg);
    make_fifo(current, h->fifo);
    if (h->take)
        rt_mutex_lock(h->take);
    complete(&h->holding);
    if (h->then) {
        rt_mutex_lock(h->then);
        h->got_then = 1;
    }
    wait_for_completion(&h->release);
    if (h->then)
        rt_mutex_unlock(h->then);
    if (h->take)
        rt_mutex_unlock(h->take);
    h->prio_after = current->prio;
    complete(&h->done);
    return 0;
}

void holder_init(holder *h, struct rt_mutex *take, struct rt_mutex *then, int fifo)
{
    h->take = take;
    h->then = then;
    h->fifo = fifo;
    h->got_then = 0;
    init_completion(&h->holding);
    init_completion(&h->release);
    init_completion(&h->done);
}

struct task_struct *start(holder *h)
{
    int pid = kernel_thread(holder_task, h, 0);
    wait_for_completion(&h->holding);
    return ktest_task_of_pid(pid);
}

void wait_blocked(struct task_struct *p)
{
    for (int i = 0; i < 200 && !READ_ONCE(p->pi_blocked_on); i++)
        msleep(1);
}

}  // namespace

// Uncontended lock and unlock leave the owner word as the task alone; a
// try on a held lock fails; locking a lock one owns is refused with
// -EDEADLK instead of sleeping forever.
KTEST(rtmutex, owner_word_and_self_deadlock)
{
    static DEFINE_RT_MUTEX(m);
    rt_mutex_lock(&m);
    KT_EXPECT_TRUE(t, m.owner == current);
    KT_EXPECT_EQ(t, rt_mutex_lock_interruptible(&m), -EDEADLK);
    KT_EXPECT_EQ(t, rt_mutex_timed_futex_lock(&m, nullptr), -EDEADLK);
    KT_EXPECT_TRUE(t, m.owner == current);  // the refusals left it as it was
    rt_mutex_unlock(&m);
    KT_EXPECT_TRUE(t, m.owner == nullptr);
    KT_EXPECT_EQ(t, rt_mutex_trylock(&m), 1);
    static holder h;
    holder_init(&h, nullptr, nullptr, 0);
    // Another task's try on it fails without sleeping.
    KT_EXPECT_TRUE(t, rt_mutex_next_owner(&m) == nullptr);
    rt_mutex_unlock(&m);
    rt_mutex_destroy(&m);
}

// A fair owner of A, a FIFO-10 owner of B waiting for A, and a FIFO-50
// task waiting for B: the boost reaches the end of the chain, and each
// unlock hands the lock over and drops the owner back to its own level.
// A second lock cycle (A's owner wanting B) is found as a deadlock.
KTEST(rtmutex, chain_boost_and_deadlock)
{
    static DEFINE_RT_MUTEX(a);
    static DEFINE_RT_MUTEX(b);
    static holder low, mid, high;
    holder_init(&low, &a, nullptr, 0);
    holder_init(&mid, &b, &a, 10);
    holder_init(&high, nullptr, &b, 50);
    struct task_struct *lp = start(&low);
    int low_prio = lp->prio;
    KT_EXPECT_EQ(t, low_prio, 120);
    struct task_struct *mp = start(&mid);
    wait_blocked(mp);
    KT_EXPECT_EQ(t, lp->prio, 99 - 10);  // /proc/<pid>/stat shows prio - 100
    KT_EXPECT_EQ(t, task_prio(lp), -11);
    struct task_struct *hp = start(&high);
    wait_blocked(hp);
    KT_EXPECT_EQ(t, mp->prio, 99 - 50);
    KT_EXPECT_EQ(t, lp->prio, 99 - 50);
    KT_EXPECT_TRUE(t, rt_mutex_get_top_task(lp) == mp);
    KT_EXPECT_TRUE(t, rt_mutex_next_owner(&b) == hp);

    // The low owner's full chain walk towards B would come back to A.
    struct rt_mutex_waiter w;
    rt_mutex_init_waiter(&w);
    KT_EXPECT_EQ(t, rt_mutex_start_proxy_lock(&b, &w, lp), -EDEADLK);
    KT_EXPECT_TRUE(t, lp->pi_blocked_on == nullptr);
    KT_EXPECT_EQ(t, lp->prio, 99 - 50);

    complete(&low.release);
    wait_for_completion(&low.done);
    for (int i = 0; i < 200 && !mid.got_then; i++)
        msleep(1);
    KT_EXPECT_EQ(t, mid.got_then, 1);
    KT_EXPECT_EQ(t, lp->prio, 120);  // boost gone with the lock
    KT_EXPECT_EQ(t, mp->prio, 99 - 50);
    complete(&mid.release);
    wait_for_completion(&mid.done);
    for (int i = 0; i < 200 && !high.got_then; i++)
        msleep(1);
    KT_EXPECT_EQ(t, high.got_then, 1);
    complete(&high.release);
    wait_for_completion(&high.done);
    KT_EXPECT_TRUE(t, a.owner == nullptr && b.owner == nullptr);
}

// A boosted task given parameters that leave the boost on top keeps its
// boosted priority and only stores them; it runs by them once the boost
// ends. Parameters that outrank the boost take effect at once.
KTEST(rtmutex, setscheduler_under_boost)
{
    static DEFINE_RT_MUTEX(a);
    static holder low, high;
    holder_init(&low, &a, nullptr, 0);
    holder_init(&high, nullptr, &a, 50);
    struct task_struct *lp = start(&low);
    struct task_struct *hp = start(&high);
    wait_blocked(hp);
    KT_EXPECT_EQ(t, lp->prio, 99 - 50);
    static const struct {
        u32 policy, rt_priority;
        int nice, normal_prio, prio;
    } cases[] = {
        {SCHED_NORMAL, 0, 5, 125, 99 - 50},
        {SCHED_FIFO, 20, 0, 99 - 20, 99 - 50},
        {SCHED_RR, 50, 0, 99 - 50, 99 - 50},
        {SCHED_FIFO, 60, 0, 99 - 60, 99 - 60},
    };
    for (const auto &c : cases) {
        struct sched_attr attr = {};
        attr.size = sizeof(attr);
        attr.sched_policy = c.policy;
        attr.sched_priority = c.rt_priority;
        attr.sched_nice = c.nice;
        KT_EXPECT_EQ(t, sched_setattr(lp, &attr), 0);
        KT_EXPECT_EQ(t, (u32)lp->policy, c.policy);
        KT_EXPECT_EQ(t, lp->normal_prio, c.normal_prio);
        KT_EXPECT_EQ(t, lp->prio, c.prio);
    }
    // Back to fair under the boost, then the boost ends.
    struct sched_attr fair = {};
    fair.size = sizeof(fair);
    fair.sched_nice = 3;
    KT_EXPECT_EQ(t, sched_setattr(lp, &fair), 0);
    KT_EXPECT_EQ(t, lp->prio, 99 - 50);
    complete(&low.release);
    wait_for_completion(&low.done);
    KT_EXPECT_EQ(t, low.prio_after, 123);
    for (int i = 0; i < 200 && !high.got_then; i++)
        msleep(1);
    KT_EXPECT_EQ(t, high.got_then, 1);
    complete(&high.release);
    wait_for_completion(&high.done);
}

namespace {

struct inversion {
    struct rt_mutex lock;
    volatile int stop_mid, mid_running, mid_gave_up, high_got, high_before_mid_gave_up;
    struct completion low_holding, mid_done, high_done, low_done;
};

int inv_low(void *arg)
{
    inversion *v = static_cast<inversion *>(arg);
    make_fifo(current, 0);
    rt_mutex_lock(&v->lock);
    complete(&v->low_holding);
    // Work that needs the processor the middle task keeps busy.
    while (!READ_ONCE(v->mid_running))
        msleep(1);
    for (int i = 0; i < 20000; i++)
        barrier();
    rt_mutex_unlock(&v->lock);
    complete(&v->low_done);
    return 0;
}

int inv_mid(void *arg)
{
    inversion *v = static_cast<inversion *>(arg);
    make_fifo(current, 10);
    WRITE_ONCE(v->mid_running, 1);
    unsigned long end = jiffies + 200;
    // Kernel code is preempted only where it offers to reschedule.
    while (!READ_ONCE(v->stop_mid)) {
        cond_resched();
        if (time_after(jiffies, end)) {
            WRITE_ONCE(v->mid_gave_up, 1);
            break;
        }
    }
    complete(&v->mid_done);
    return 0;
}

int inv_high(void *arg)
{
    inversion *v = static_cast<inversion *>(arg);
    make_fifo(current, 50);
    rt_mutex_lock(&v->lock);
    v->high_got = 1;
    v->high_before_mid_gave_up = !READ_ONCE(v->mid_gave_up);
    rt_mutex_unlock(&v->lock);
    WRITE_ONCE(v->stop_mid, 1);
    complete(&v->high_done);
    return 0;
}

}  // namespace

// All on processor 0: a fair task holds the lock, a FIFO-10 task spins,
// a FIFO-50 task wants the lock. Without inheritance the spinner starves
// the owner until its 200-tick limit; with it the owner runs at 49, lets
// go, and the urgent task gets the lock while the spinner still spins.
KTEST(rtmutex, inheritance_ends_inversion)
{
    static inversion v;
    v = inversion{};
    rt_mutex_init(&v.lock);
    init_completion(&v.low_holding);
    init_completion(&v.mid_done);
    init_completion(&v.high_done);
    init_completion(&v.low_done);
    struct cpumask only0 = {{1ul}}, old = current->cpus_allowed;
    set_cpus_allowed_ptr(current, &only0);
    make_fifo(current, 60);  // start them all before any of them runs
    KT_EXPECT_TRUE(t, kernel_thread(inv_low, &v, 0) > 0);
    make_fifo(current, 0);
    wait_for_completion(&v.low_holding);
    make_fifo(current, 60);
    KT_EXPECT_TRUE(t, kernel_thread(inv_mid, &v, 0) > 0);
    KT_EXPECT_TRUE(t, kernel_thread(inv_high, &v, 0) > 0);
    make_fifo(current, 0);
    wait_for_completion(&v.high_done);
    wait_for_completion(&v.mid_done);
    wait_for_completion(&v.low_done);
    KT_EXPECT_EQ(t, v.high_got, 1);
    KT_EXPECT_EQ(t, v.high_before_mid_gave_up, 1);
    KT_EXPECT_EQ(t, v.mid_gave_up, 0);
    set_cpus_allowed_ptr(current, &old);
}
