// Scheduler cases: tasks hand a completion back and forth, a woken task
// runs, and the fair class picks by virtual runtime.
#include "sched.h"

#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/timer.h>
#include <vexlo/wait.h>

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
