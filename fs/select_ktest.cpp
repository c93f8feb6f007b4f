// Cases for ppoll and pselect6: the temporary signal mask is checked,
// installed for the wait and taken back afterwards.
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/string.h>

KTEST(poll, ppoll_and_pselect6_with_masks)
{
    int p[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, 0), 0);
    sigset_t before = current->blocked;
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGKILL);  // never blocked, even when asked
    struct timespec zero = {0, 0};
    struct pollfd pfd = {p[0], POLLIN, 0};

    KT_EXPECT_EQ(t, sys_ppoll(&pfd, 1, &zero, &mask, 8), -EINVAL);
    KT_EXPECT_EQ(t, sys_ppoll(&pfd, 1, &zero, &mask, sizeof(sigset_t)), 0);
    KT_EXPECT_EQ(t, sys_write(p[1], "x", 1), 1);
    struct timespec tenth = {0, 100000000};
    KT_EXPECT_EQ(t, sys_ppoll(&pfd, 1, &tenth, &mask, sizeof(sigset_t)), 1);
    KT_EXPECT_EQ(t, pfd.revents, POLLIN);
    // Time left is written back; the mask is the old one again.
    KT_EXPECT_TRUE(t, tenth.tv_sec == 0 && tenth.tv_nsec > 0 && tenth.tv_nsec <= 100000000);
    KT_EXPECT_MEMEQ(t, &current->blocked, &before, sizeof(before));
    KT_EXPECT_TRUE(t, !test_restore_sigmask());
    struct timespec bad = {0, 1000000000};
    KT_EXPECT_EQ(t, sys_ppoll(&pfd, 1, &bad, nullptr, 0), -EINVAL);

    // pselect6's sixth argument is a (set, size) pair.
    u32 pair[2] = {(u32)(unsigned long)&mask, 8};
    u32 in[8] = {};
    KT_EXPECT_TRUE(t, p[0] < 256);
    in[p[0] / 32] = 1u << (p[0] % 32);
    KT_EXPECT_EQ(t, sys_pselect6(p[0] + 1, in, nullptr, nullptr, &zero, pair), -EINVAL);
    pair[1] = sizeof(sigset_t);
    KT_EXPECT_EQ(t, sys_pselect6(p[0] + 1, in, nullptr, nullptr, &zero, pair), 1);
    KT_EXPECT_EQ(t, in[p[0] / 32], 1u << (p[0] % 32));
    KT_EXPECT_MEMEQ(t, &current->blocked, &before, sizeof(before));
    sys_close(p[0]);
    sys_close(p[1]);
}

// The wake-up slack of a timed wait: 0.1% of the time left, capped at
// 100 ms, and never below the task's own timer slack.
KTEST(poll, slack_follows_the_task_timer_slack)
{
    struct timespec end;
    unsigned long saved = current->timer_slack_ns;
    current->timer_slack_ns = 0;
    KT_EXPECT_EQ(t, poll_select_set_timeout(&end, 10, 0), 0);
    long ten_s = select_estimate_accuracy(&end);
    KT_EXPECT_TRUE(t, ten_s > 9900000 && ten_s <= 10000000);
    current->timer_slack_ns = 30000000;
    KT_EXPECT_EQ(t, select_estimate_accuracy(&end), 30000000);
    KT_EXPECT_EQ(t, poll_select_set_timeout(&end, 200, 0), 0);
    KT_EXPECT_EQ(t, select_estimate_accuracy(&end), 100000000);
    current->timer_slack_ns = saved;
}
