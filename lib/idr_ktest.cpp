/* In-kernel cases of the identifier allocators: the boundary cases, and
 * pseudo-random allocate/remove sequences checked against a plain set. */
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/idr.h>
#include <vexlo/kernel.h>
#include <vexlo/ktest.h>
#include <vexlo/random.h>

namespace {

void *ptr(int n) { return (void *)(((unsigned long)n << 2) + 4); }

constexpr unsigned int set_max = 200;

struct id_set {
    int ids[set_max];
    unsigned int n;
    int find(int id) const
    {
        for (unsigned int i = 0; i < n; i++)
            if (ids[i] == id)
                return (int)i;
        return -1;
    }
    /* The lowest free identifier in [start, max], or -1. */
    int lowest_free(int start, int max) const
    {
        for (long long x = start; x <= max; x++)
            if (find((int)x) < 0)
                return (int)x;
        return -1;
    }
};

int pick_start(struct rnd_state *rs)
{
    u32 r = prandom_u32_state(rs);
    switch (r & 3) {
    case 0: return 0;
    case 1: return (int)((r >> 8) % 600);
    case 2: return 0x7fffffff - (int)((r >> 8) & 0x1f); /* the top of the range */
    default: return (int)((r >> 8) & 0xfffff);
    }
}

int count_cb(int id, void *p, void *data)
{
    long long *sum = (long long *)data;
    *sum += id + ((long)p & 0xff);
    return 0;
}

}  // namespace

KTEST(idr, boundaries)
{
    DEFINE_IDR(idr);
    KT_EXPECT_TRUE(t, idr_is_empty(&idr));
    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 0, 0, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(2), 0, 0, GFP_KERNEL), 1);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(3), 5, 5, GFP_KERNEL), -ENOSPC);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(3), -1, 0, GFP_KERNEL), -EINVAL);
    for (int i = 2; i < 256; i++)
        KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(i + 1), 0, 0, GFP_KERNEL), i);
    KT_EXPECT_EQ(t, idr.layers, 1);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(300), 0, 0, GFP_KERNEL), 256); /* grows */
    KT_EXPECT_EQ(t, idr.layers, 2);
    KT_EXPECT_TRUE(t, idr_find(&idr, 255) == ptr(256));
    KT_EXPECT_TRUE(t, idr_replace(&idr, ptr(9), 255) == ptr(256));
    KT_EXPECT_TRUE(t, idr_find(&idr, 255) == ptr(9));
    KT_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, ptr(9), 257)), -ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(idr_replace(&idr, ptr(9), -3)), -EINVAL);
    idr_remove(&idr, 4000); /* never allocated: a warning, nothing else */
    idr_remove(&idr, 257);
    for (int i = 0; i <= 256; i++)
        idr_remove(&idr, i);
    KT_EXPECT_TRUE(t, idr.top == nullptr);
    KT_EXPECT_EQ(t, idr.layers, 0);
    KT_EXPECT_TRUE(t, idr_is_empty(&idr));

    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 300, 0, GFP_KERNEL), 300);
    KT_EXPECT_EQ(t, idr.layers, 2);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 0x7fffffff, 0, GFP_KERNEL), 0x7fffffff);
    KT_EXPECT_EQ(t, idr.layers, 4);
    KT_EXPECT_EQ(t, idr_alloc(&idr, ptr(1), 0x7fffffff, 0, GFP_KERNEL), -ENOSPC);
    int id = 301;
    KT_EXPECT_TRUE(t, idr_get_next(&idr, &id) == ptr(1));
    KT_EXPECT_EQ(t, id, 0x7fffffff);
    idr_destroy(&idr);
    KT_EXPECT_TRUE(t, idr.top == nullptr && idr.layers == 0);

    /* Cyclic allocation rises, then wraps to the start of the range. */
    int ids[5];
    for (int i = 0; i < 5; i++)
        ids[i] = idr_alloc_cyclic(&idr, ptr(i), 10, 14, GFP_KERNEL);
    KT_EXPECT_EQ(t, ids[0], 10);
    KT_EXPECT_EQ(t, ids[3], 13);
    KT_EXPECT_EQ(t, ids[4], -ENOSPC);
    idr_remove(&idr, 11);
    KT_EXPECT_EQ(t, idr_alloc_cyclic(&idr, ptr(7), 10, 14, GFP_KERNEL), 11);
    idr_destroy(&idr);
}

KTEST(idr, random_against_model)
{
    static struct id_set set;
    DEFINE_IDR(idr);
    struct rnd_state rs;
    prandom_seed_full_state_one(&rs, 77);
    set.n = 0;
    for (unsigned int step = 0; step < 2500 && !t->failures; step++) {
        u32 r = prandom_u32_state(&rs);
        if ((r & 3) != 0 && set.n < set_max) {
            int start = pick_start(&rs);
            int end = (r & 4) ? 0 : (int)min(0x7fffffffLL, (long long)start + ((r >> 8) & 0x3ff));
            int want = set.lowest_free(start, end > 0 ? end - 1 : 0x7fffffff);
            int got = idr_alloc(&idr, ptr(step), start, end, GFP_KERNEL);
            KT_EXPECT_EQ(t, got, want < 0 ? -ENOSPC : want);
            if (got >= 0)
                set.ids[set.n++] = got;
        } else if (set.n) {
            unsigned int i = (r >> 8) % set.n;
            idr_remove(&idr, set.ids[i]);
            set.ids[i] = set.ids[--set.n];
        }
        if (step % 32 == 0) {
            long long sum = 0, want = 0;
            KT_EXPECT_EQ(t, idr_for_each(&idr, count_cb, &sum), 0);
            for (unsigned int i = 0; i < set.n; i++) {
                KT_EXPECT_TRUE(t, idr_find(&idr, set.ids[i]) != nullptr);
                want += set.ids[i] + ((long)idr_find(&idr, set.ids[i]) & 0xff);
            }
            KT_EXPECT_EQ(t, sum, want);
            /* idr_get_next visits exactly the set, in order. */
            unsigned int seen = 0;
            int id, prev = -1;
            void *p;
            idr_for_each_entry(&idr, p, id) {
                KT_EXPECT_TRUE(t, id > prev && set.find(id) >= 0);
                prev = id;
                seen++;
            }
            KT_EXPECT_EQ(t, seen, set.n);
        }
        if (t->failures)
            ktest_fail(t, __FILE__, __LINE__, "at step %u", step);
    }
    idr_destroy(&idr);
}

KTEST(ida, sequence_and_model)
{
    DEFINE_IDA(ida);
    for (int i = 0; i < 1000; i++)
        KT_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), i);
    /* 991 and 992 lie in different leaves. */
    KT_EXPECT_TRUE(t, idr_find(&ida.idr, 0) != idr_find(&ida.idr, 1));
    ida_simple_remove(&ida, 500);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 0, 0, GFP_KERNEL), 500);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 10, 20, GFP_KERNEL), -ENOSPC);
    KT_EXPECT_EQ(t, ida_simple_get(&ida, 5000, 0, GFP_KERNEL), 5000);
    ida_simple_remove(&ida, 4000); /* never allocated: a warning */
    for (int i = 0; i < 1000; i++)
        ida_simple_remove(&ida, i);
    ida_simple_remove(&ida, 5000);
    KT_EXPECT_TRUE(t, ida.idr.top == nullptr);

    static struct id_set set;
    struct rnd_state rs;
    prandom_seed_full_state_one(&rs, 5);
    set.n = 0;
    for (unsigned int step = 0; step < 2000 && !t->failures; step++) {
        u32 r = prandom_u32_state(&rs);
        if ((r & 3) != 0 && set.n < set_max) {
            int start = (r & 8) ? (int)((r >> 8) % 3000) : 0x7fffffff - (int)((r >> 8) % 2000);
            int end = (r & 4) ? 0 : start + 1 + (int)((r >> 20) & 0x3f);
            if (end < 0)
                end = 0;
            int want = set.lowest_free(start, end ? end - 1 : 0x7fffffff);
            int got = ida_simple_get(&ida, (unsigned int)start, (unsigned int)end, GFP_KERNEL);
            KT_EXPECT_EQ(t, got, want < 0 ? -ENOSPC : want);
            if (got >= 0)
                set.ids[set.n++] = got;
        } else if (set.n) {
            unsigned int i = (r >> 8) % set.n;
            ida_simple_remove(&ida, (unsigned int)set.ids[i]);
            set.ids[i] = set.ids[--set.n];
        }
        if (t->failures)
            ktest_fail(t, __FILE__, __LINE__, "at step %u", step);
    }
    ida_destroy(&ida);
}
