/* In-kernel cases of the tag allocator. */
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/percpu_ida.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/timer.h>

namespace {
int count_free(unsigned tag, void *data)
{
    ++*(unsigned *)data;
    return 0;
}
int stop_at_five(unsigned tag, void *data)
{
    return tag == 5 ? 42 : 0;
}
struct late_free {
    struct percpu_ida *pool;
    unsigned tag;
};
int free_later(void *arg)
{
    auto *lf = static_cast<late_free *>(arg);
    msleep(2);
    percpu_ida_free(lf->pool, lf->tag);
    return 0;
}
}  // namespace

// Every tag comes out once, the pool runs dry with -ENOSPC for a caller
// that may not wait, frees refill the cache and spill a batch back to the
// shared pool when it fills, and the walk sees every free tag once.
KTEST(percpu_ida, alloc_free_and_walk)
{
    struct percpu_ida pool;
    KT_EXPECT_EQ(t, __percpu_ida_init(&pool, 40, 8, 4), 0);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, nr_cpu_ids), 40u);

    static bool seen[40];
    int tags[40];
    for (int i = 0; i < 40; i++) {
        tags[i] = percpu_ida_alloc(&pool, TASK_RUNNING);
        KT_EXPECT_TRUE(t, tags[i] >= 0 && tags[i] < 40 && !seen[tags[i]]);
        if (tags[i] >= 0 && tags[i] < 40)
            seen[tags[i]] = true;
    }
    KT_EXPECT_EQ(t, percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);

    int cpu = smp_processor_id();
    for (int i = 0; i < 7; i++)
        percpu_ida_free(&pool, tags[i]);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 7u);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, nr_cpu_ids), 0u);
    percpu_ida_free(&pool, tags[7]);  // the cache is full: a batch of 4 spills
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, cpu), 4u);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, nr_cpu_ids), 4u);

    unsigned n = 0;
    KT_EXPECT_EQ(t, percpu_ida_for_each_free(&pool, count_free, &n), 0);
    KT_EXPECT_EQ(t, n, 8u);
    // A walk stops at the first callback that says so.
    int extra = 0;
    for (int i = 8; i < 40; i++)
        if (tags[i] == 5) {
            percpu_ida_free(&pool, 5);
            extra = 1;
        }
    KT_EXPECT_EQ(t, percpu_ida_for_each_free(&pool, stop_at_five, nullptr), 42);

    // What was freed comes back before the pool is dry again.
    int got = 0;
    while (percpu_ida_alloc(&pool, TASK_RUNNING) >= 0)
        got++;
    KT_EXPECT_EQ(t, got, 8 + extra);
    percpu_ida_destroy(&pool);
}

KTEST(percpu_ida, refuses_too_many_tags)
{
    struct percpu_ida pool;
    KT_EXPECT_EQ(t, __percpu_ida_init(&pool, 0x80000001UL, 8, 4), -EINVAL);
}

// A caller that may sleep waits for a tag another task frees.
KTEST(percpu_ida, waits_for_a_freed_tag)
{
    static struct percpu_ida pool;
    KT_EXPECT_EQ(t, __percpu_ida_init(&pool, 2, 2, 1), 0);
    int a = percpu_ida_alloc(&pool, TASK_RUNNING);
    int b = percpu_ida_alloc(&pool, TASK_RUNNING);
    KT_EXPECT_TRUE(t, a >= 0 && b >= 0 && a != b);
    static late_free lf;
    lf = {&pool, (unsigned)b};
    KT_EXPECT_TRUE(t, kernel_thread(free_later, &lf, 0) > 0);
    KT_EXPECT_EQ(t, percpu_ida_alloc(&pool, TASK_UNINTERRUPTIBLE), b);
    percpu_ida_free(&pool, a);
    percpu_ida_free(&pool, b);
    percpu_ida_destroy(&pool);
}
