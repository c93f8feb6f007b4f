// Sleeping locks: waiters of a mutex, a semaphore and a read-write
// semaphore get the lock in the order the rules give.
#include <vexlo/completion.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/mutex.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>
#include <vexlo/semaphore.h>
#include <vexlo/timer.h>

namespace {

struct order_log {
    int ids[8];
    int n;
    struct completion done;
};

struct waiter_arg {
    int id;
    order_log *log;
    struct mutex *m;
    struct rw_semaphore *rw;
    bool write;
};

int mutex_waiter(void *p)
{
    waiter_arg *a = static_cast<waiter_arg *>(p);
    mutex_lock(a->m);
    a->log->ids[a->log->n++] = a->id;
    msleep(1);  // hold it a while so the others stay queued
    mutex_unlock(a->m);
    complete(&a->log->done);
    return 0;
}

int rwsem_waiter(void *p)
{
    waiter_arg *a = static_cast<waiter_arg *>(p);
    if (a->write) {
        down_write(a->rw);
        a->log->ids[a->log->n++] = a->id;
        msleep(1);
        up_write(a->rw);
    } else {
        down_read(a->rw);
        a->log->ids[a->log->n++] = a->id;
        msleep(1);
        up_read(a->rw);
    }
    complete(&a->log->done);
    return 0;
}

}  // namespace

// Three tasks queue on a held mutex; each unlock wakes the oldest waiter,
// so they take it in arrival order.
KTEST(sleeplock, mutex_wake_order)
{
    static DEFINE_MUTEX(m);
    static order_log log;
    static waiter_arg args[3];
    log.n = 0;
    init_completion(&log.done);
    mutex_lock(&m);
    KT_EXPECT_EQ(t, mutex_trylock(&m), 0);
    for (int i = 0; i < 3; i++) {
        args[i] = {i + 1, &log, &m, nullptr, false};
        kernel_thread(mutex_waiter, &args[i], 0);
        msleep(2);  // let it queue before the next one
    }
    KT_EXPECT_EQ(t, log.n, 0);
    mutex_unlock(&m);
    for (int i = 0; i < 3; i++)
        wait_for_completion(&log.done);
    KT_EXPECT_EQ(t, log.n, 3);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, log.ids[i], i + 1);
    KT_EXPECT_EQ(t, mutex_trylock(&m), 1);
    mutex_unlock(&m);
    KT_EXPECT_EQ(t, mutex_is_locked(&m), 0);
}

// A writer holds; a reader, a writer and a reader queue. Releasing the
// write lock grants the first reader only (the second stays behind the
// queued writer), then the writer, then the last reader.
KTEST(sleeplock, rwsem_wake_order)
{
    static DECLARE_RWSEM(rw);
    static order_log log;
    static waiter_arg args[3];
    log.n = 0;
    init_completion(&log.done);
    down_write(&rw);
    KT_EXPECT_EQ(t, down_read_trylock(&rw), 0);
    static const bool writes[3] = {false, true, false};
    for (int i = 0; i < 3; i++) {
        args[i] = {i + 1, &log, nullptr, &rw, writes[i]};
        kernel_thread(rwsem_waiter, &args[i], 0);
        msleep(2);
    }
    KT_EXPECT_EQ(t, log.n, 0);
    up_write(&rw);
    for (int i = 0; i < 3; i++)
        wait_for_completion(&log.done);
    KT_EXPECT_EQ(t, log.n, 3);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, log.ids[i], i + 1);
    // Downgrading keeps the lock as a reader: other readers pass, writers not.
    down_write(&rw);
    downgrade_write(&rw);
    KT_EXPECT_EQ(t, down_read_trylock(&rw), 1);
    KT_EXPECT_EQ(t, down_write_trylock(&rw), 0);
    up_read(&rw);
    up_read(&rw);
    KT_EXPECT_EQ(t, rwsem_is_locked(&rw), 0);
}

// A semaphore counts; a timed down on an empty one gives -ETIME after the
// timeout, and up hands the semaphore to a waiter.
KTEST(sleeplock, semaphore_count_and_timeout)
{
    static struct semaphore sem;
    sema_init(&sem, 2);
    KT_EXPECT_EQ(t, down_trylock(&sem), 0);
    KT_EXPECT_EQ(t, down_trylock(&sem), 0);
    KT_EXPECT_EQ(t, down_trylock(&sem), 1);
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, down_timeout(&sem, 5), -ETIME);
    KT_EXPECT_TRUE(t, time_after_eq(jiffies, before + 5));
    up(&sem);
    KT_EXPECT_EQ(t, down_timeout(&sem, 5), 0);
    up(&sem);
    up(&sem);
    KT_EXPECT_EQ(t, sem.count, 2u);
}
