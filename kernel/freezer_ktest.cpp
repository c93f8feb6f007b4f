// Freezer cases: a freezable kernel thread parks in the refrigerator and
// comes back at thaw, one that never declared itself freezable keeps
// running, a kthread worker freezes between records, and a freezable
// workqueue holds items queued during the freeze until the thaw.
#include <vexlo/completion.h>
#include <vexlo/freezer.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/sched.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

namespace {

struct spinner {
    bool freezable;
    int turns;  // read by the test while the thread runs
    int times_frozen;
};

int spinner_fn(void *arg)
{
    auto *s = static_cast<spinner *>(arg);
    if (s->freezable)
        set_freezable();
    for (;;) {
        bool was_frozen = false;
        if (kthread_freezable_should_stop(&was_frozen))
            break;
        if (was_frozen)
            WRITE_ONCE(s->times_frozen, s->times_frozen + 1);
        WRITE_ONCE(s->turns, s->turns + 1);
        schedule_timeout_interruptible(1);
    }
    return 0;
}

struct item {
    struct work_struct work;
    int order;
};
int item_seq;

void item_fn(struct work_struct *work) { container_of(work, item, work)->order = ++item_seq; }

}  // namespace

KTEST(freezer, freezable_threads_park_and_thaw)
{
    spinner fz = {true, 0, 0}, free_runner = {false, 0, 0};
    struct task_struct *a = kthread_run(spinner_fn, &fz, "kt_freezable");
    struct task_struct *b = kthread_run(spinner_fn, &free_runner, "kt_nofreeze");
    msleep(5);
    KT_EXPECT_TRUE(t, READ_ONCE(fz.turns) > 0 && READ_ONCE(free_runner.turns) > 0);

    // Kernel threads do not freeze with user space alone.
    KT_EXPECT_EQ(t, freeze_processes(), 0);
    msleep(5);
    KT_EXPECT_TRUE(t, !frozen(a));

    KT_EXPECT_EQ(t, freeze_kernel_threads(), 0);
    KT_EXPECT_TRUE(t, frozen(a));
    KT_EXPECT_TRUE(t, !frozen(b));
    KT_EXPECT_TRUE(t, !freezing(current));  // the suspending task itself
    int parked_turns = READ_ONCE(fz.turns), other_turns = READ_ONCE(free_runner.turns);
    msleep(10);
    KT_EXPECT_EQ(t, READ_ONCE(fz.turns), parked_turns);
    KT_EXPECT_TRUE(t, READ_ONCE(free_runner.turns) > other_turns);
    // Asking a frozen task again finds nothing to do.
    KT_EXPECT_TRUE(t, !freeze_task(a));

    thaw_processes();
    msleep(5);
    KT_EXPECT_TRUE(t, !frozen(a));
    KT_EXPECT_TRUE(t, READ_ONCE(fz.turns) > parked_turns);
    KT_EXPECT_EQ(t, READ_ONCE(fz.times_frozen), 1);
    KT_EXPECT_EQ(t, READ_ONCE(free_runner.times_frozen), 0);
    KT_EXPECT_TRUE(t, !(current->flags & PF_SUSPEND_TASK));
    kthread_stop(a);
    kthread_stop(b);
}

// A frozen thread asked to stop leaves the refrigerator and stops.
KTEST(freezer, stop_reaches_a_frozen_thread)
{
    spinner fz = {true, 0, 0};
    struct task_struct *a = kthread_run(spinner_fn, &fz, "kt_frozenstop");
    msleep(2);
    KT_EXPECT_EQ(t, freeze_processes(), 0);
    KT_EXPECT_EQ(t, freeze_kernel_threads(), 0);
    KT_EXPECT_TRUE(t, frozen(a));
    KT_EXPECT_EQ(t, kthread_stop(a), 0);
    thaw_processes();
}

// Items queued on a freezable workqueue while frozen wait on the delayed
// list and run after the thaw, in queueing order; an ordinary workqueue
// goes on running.
KTEST(freezer, freezable_workqueue_holds_items)
{
    struct workqueue_struct *wq = alloc_workqueue("kt_freezable", WQ_FREEZABLE, 0);
    KT_EXPECT_TRUE(t, wq != nullptr);
    if (!wq)
        return;
    item_seq = 0;
    item items[3] = {};
    item plain = {};
    for (auto &it : items)
        INIT_WORK(&it.work, item_fn);
    INIT_WORK(&plain.work, item_fn);

    KT_EXPECT_EQ(t, freeze_processes(), 0);
    KT_EXPECT_EQ(t, freeze_kernel_threads(), 0);
    for (auto &it : items)
        queue_work(wq, &it.work);
    queue_work(system_wq, &plain.work);
    flush_work(&plain.work);
    msleep(5);
    KT_EXPECT_EQ(t, plain.order, 1);
    for (auto &it : items)
        KT_EXPECT_EQ(t, it.order, 0);
    KT_EXPECT_TRUE(t, !freeze_workqueues_busy());

    thaw_processes();
    flush_workqueue(wq);
    KT_EXPECT_EQ(t, items[0].order, 2);
    KT_EXPECT_EQ(t, items[1].order, 3);
    KT_EXPECT_EQ(t, items[2].order, 4);
    destroy_workqueue(wq);
}
