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

namespace {
DEFINE_WW_CLASS(test_ww_class);
struct ww_mutex lock_x, lock_y;
struct ww_acquire_ctx ctx_old, ctx_young;
struct completion old_has_y, old_done;
int old_result_x;

int old_context_task(void *arg)
{
    __ww_mutex_lock(&lock_y, &ctx_old);
    complete(&old_has_y);
    old_result_x = __ww_mutex_lock(&lock_x, &ctx_old);  // waits for the younger holder
    ww_mutex_unlock(&lock_x);
    ww_mutex_unlock(&lock_y);
    complete(&old_done);
    return 0;
}
}  // namespace

// The younger context meeting a lock of the older one backs off with
// -EDEADLK; the older one waits and gets the lock once the younger one
// releases. Taking a lock the context already holds gives -EALREADY.
KTEST(sleeplock, ww_mutex_backoff)
{
    ww_mutex_init(&lock_x, &test_ww_class);
    ww_mutex_init(&lock_y, &test_ww_class);
    init_completion(&old_has_y);
    init_completion(&old_done);
    ww_acquire_init(&ctx_old, &test_ww_class, nullptr);
    ww_acquire_init(&ctx_young, &test_ww_class, current);
    KT_EXPECT_EQ(t, __ww_mutex_lock(&lock_x, &ctx_young), 0);
    KT_EXPECT_EQ(t, __ww_mutex_lock(&lock_x, &ctx_young), -EALREADY);
    KT_EXPECT_EQ(t, ctx_young.acquired, 1u);
    kernel_thread(old_context_task, nullptr, 0);
    wait_for_completion(&old_has_y);
    msleep(2);  // the older context now waits for lock_x
    KT_EXPECT_EQ(t, __ww_mutex_lock(&lock_y, &ctx_young), -EDEADLK);
    ww_mutex_unlock(&lock_x);
    KT_EXPECT_EQ(t, ctx_young.acquired, 0u);
    wait_for_completion(&old_done);
    KT_EXPECT_EQ(t, old_result_x, 0);
    KT_EXPECT_EQ(t, ctx_old.acquired, 0u);
    // With nothing held, a context waits instead of backing off.
    KT_EXPECT_EQ(t, __ww_mutex_lock(&lock_y, &ctx_young), 0);
    ww_mutex_unlock(&lock_y);
    KT_EXPECT_EQ(t, mutex_is_locked(&lock_y.base), 0);
    // Without a context the lock is taken plainly and no count moves.
    KT_EXPECT_EQ(t, __ww_mutex_lock(&lock_y, nullptr), 0);
    KT_EXPECT_TRUE(t, mutex_is_locked(&lock_y.base) && lock_y.ctx == nullptr);
    ww_mutex_unlock(&lock_y);
    KT_EXPECT_EQ(t, __ww_mutex_lock_interruptible(&lock_y, nullptr), 0);
    ww_mutex_unlock(&lock_y);
    KT_EXPECT_EQ(t, mutex_is_locked(&lock_y.base), 0);
    KT_EXPECT_EQ(t, ctx_young.acquired, 0u);
}
