// Kernel-thread cases: creation through kthreadd, stop before and after the
// first run, names, parking, and a kthread worker running records in order.
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

namespace {

int never_called;
int never_fn(void *) { return ++never_called; }

int loop_until_stopped(void *arg)
{
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 42;
}

int parker_fn(void *arg)
{
    auto *parked_seen = static_cast<int *>(arg);
    while (!kthread_should_stop()) {
        if (kthread_should_park()) {
            (*parked_seen)++;
            kthread_parkme();
        } else {
            schedule_timeout_interruptible(1);
        }
    }
    return 0;
}

}  // namespace

// Stopped before it was ever woken: -EINTR and the function never runs.
KTEST(kthread, stop_before_first_run)
{
    never_called = 0;
    struct task_struct *k = kthread_create(never_fn, nullptr, "ktest-never");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    KT_EXPECT_EQ(t, kthread_stop(k), -EINTR);
    KT_EXPECT_EQ(t, never_called, 0);
}

// A running thread returns its function's result through kthread_stop; a
// long name keeps 15 characters.
KTEST(kthread, stop_returns_result_and_name_is_cut)
{
    struct task_struct *k = kthread_run(loop_until_stopped, nullptr, "ktest-%s", "abcdefghijklmnop");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    KT_EXPECT_STREQ(t, k->comm, "ktest-abcdefghi");
    KT_EXPECT_TRUE(t, k->flags & PF_KTHREAD);
    schedule_timeout_uninterruptible(2);  // let it reach its loop
    KT_EXPECT_EQ(t, kthread_stop(k), 42);
}

// Parking: the thread sleeps parked, a second park answers 0 at once,
// unparking lets it run again, and a stop ends a parked thread.
KTEST(kthread, park_and_unpark)
{
    static int parked_seen;
    parked_seen = 0;
    struct task_struct *k = kthread_run(parker_fn, &parked_seen, "ktest-park");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    schedule_timeout_uninterruptible(2);  // let it reach its loop
    KT_EXPECT_EQ(t, kthread_park(k), 0);
    KT_EXPECT_EQ(t, parked_seen, 1);
    KT_EXPECT_EQ(t, READ_ONCE(k->state), TASK_PARKED);
    KT_EXPECT_EQ(t, kthread_park(k), 0);
    KT_EXPECT_EQ(t, parked_seen, 1);
    kthread_unpark(k);
    schedule_timeout_uninterruptible(3);
    KT_EXPECT_TRUE(t, READ_ONCE(k->state) != TASK_PARKED);
    KT_EXPECT_EQ(t, kthread_park(k), 0);
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
    // Not a kernel thread made by kthreadd (any longer): refused.
    KT_EXPECT_EQ(t, kthread_park(current), -ENOSYS);
}

namespace {

struct kw_rec {
    struct kthread_work work;
    int id;
};
int kw_log[8], kw_n;

void kw_fn(struct kthread_work *work)
{
    kw_log[kw_n++] = container_of(work, kw_rec, work)->id;
    schedule_timeout_uninterruptible(1);
}

}  // namespace

// A kthread worker runs queued records in order; a record already queued is
// not queued twice; flushing an idle record returns at once.
KTEST(kthread, worker_runs_records_in_order)
{
    static struct kthread_worker worker;
    static kw_rec recs[3];
    init_kthread_worker(&worker);
    kw_n = 0;
    for (int i = 0; i < 3; i++) {
        init_kthread_work(&recs[i].work, kw_fn);
        recs[i].id = i + 1;
    }
    flush_kthread_work(&recs[0].work);  // never queued
    for (auto &r : recs)
        KT_EXPECT_TRUE(t, queue_kthread_work(&worker, &r.work));
    KT_EXPECT_TRUE(t, !queue_kthread_work(&worker, &recs[0].work));
    struct task_struct *k = kthread_run(kthread_worker_fn, &worker, "ktest-kworker");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    flush_kthread_work(&recs[1].work);
    KT_EXPECT_TRUE(t, kw_n >= 2);
    flush_kthread_worker(&worker);
    KT_EXPECT_EQ(t, kw_n, 3);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, kw_log[i], i + 1);
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
    KT_EXPECT_TRUE(t, worker.task == nullptr);
}
