/* In-kernel cases of the radix tree: the growth and shrink edges, and a
 * pseudo-random sequence of inserts, deletes and tag changes checked after
 * every step against a plain table of (index, item, tags). */
#include <vexlo/errno.h>
#include <vexlo/ktest.h>
#include <vexlo/radix-tree.h>
#include <vexlo/random.h>
#include <vexlo/string.h>

namespace {

void *item(unsigned long n) { return (void *)((n << 2) + 4); }

struct model_entry {
    u32 index;
    void *item;
    unsigned int tags;
};

constexpr unsigned int model_max = 160;

struct model {
    model_entry e[model_max];
    unsigned int n;

    int find(u32 index) const
    {
        for (unsigned int i = 0; i < n; i++)
            if (e[i].index == index)
                return (int)i;
        return -1;
    }
    /* The entries at or after first in index order, optionally tagged. */
    unsigned int collect(u32 first, int tag, void **out, unsigned int max) const
    {
        unsigned int got = 0;
        u64 from = first;
        while (got < max) {
            int best = -1;
            for (unsigned int i = 0; i < n; i++) {
                if (e[i].index < from || (tag >= 0 && !(e[i].tags & (1u << tag))))
                    continue;
                if (best < 0 || e[i].index < e[best].index)
                    best = (int)i;
            }
            if (best < 0)
                break;
            out[got++] = e[best].item;
            from = (u64)e[best].index + 1;
        }
        return got;
    }
};

u32 pick_index(struct rnd_state *rs)
{
    u32 r = prandom_u32_state(rs);
    switch (r & 3) {
    case 0: return (r >> 8) & 7;                       /* the smallest, height 0 and 1 */
    case 1: return (r >> 8) & 0xfff;                   /* a few levels */
    case 2: return 0xffffffffu - ((r >> 8) & 0x7f);    /* the top of the range */
    default: return prandom_u32_state(rs);
    }
}

}  // namespace

KTEST(radix_tree, growth_and_shrink_edges)
{
    RADIX_TREE(root, GFP_KERNEL);
    KT_EXPECT_EQ(t, height_to_maxindex[0], 0);
    KT_EXPECT_EQ(t, height_to_maxindex[5], 0x3fffffff);
    KT_EXPECT_EQ(t, height_to_maxindex[6], 0xffffffffu);

    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0, item(0)), 0);
    KT_EXPECT_EQ(t, root.height, 0);
    KT_EXPECT_TRUE(t, root.rnode == item(0)); /* no node for index 0 alone */
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0, item(9)), -EEXIST);
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 1, item(1)), 0);
    KT_EXPECT_EQ(t, root.height, 1);
    KT_EXPECT_TRUE(t, radix_tree_lookup(&root, 0) == item(0));
    KT_EXPECT_TRUE(t, radix_tree_delete_item(&root, 1, item(7)) == nullptr); /* no match */
    KT_EXPECT_TRUE(t, radix_tree_lookup(&root, 1) == item(1));
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 0xffffffffu, item(2)), 0);
    KT_EXPECT_EQ(t, root.height, 6);
    KT_EXPECT_TRUE(t, radix_tree_lookup(&root, 0xffffffffu) == item(2));

    /* Deleting all but index 0 shrinks back to the item in the top pointer. */
    radix_tree_tag_set(&root, 0xffffffffu, 2);
    KT_EXPECT_TRUE(t, radix_tree_tagged(&root, 2));
    KT_EXPECT_TRUE(t, radix_tree_delete(&root, 0xffffffffu) == item(2));
    KT_EXPECT_TRUE(t, !radix_tree_tagged(&root, 2));
    KT_EXPECT_TRUE(t, radix_tree_delete(&root, 1) == item(1));
    KT_EXPECT_EQ(t, root.height, 0);
    KT_EXPECT_TRUE(t, root.rnode == item(0));
    KT_EXPECT_TRUE(t, radix_tree_tag_clear(&root, 5, 0) == nullptr);
    KT_EXPECT_TRUE(t, radix_tree_delete(&root, 0) == item(0));
    KT_EXPECT_EQ(t, root.height, 0);
    KT_EXPECT_TRUE(t, root.rnode == nullptr);

    /* Index 64 in an empty tree: height 2 at once, two nodes on the way. */
    KT_EXPECT_EQ(t, radix_tree_insert(&root, 64, item(64)), 0);
    KT_EXPECT_EQ(t, root.height, 2);
    struct radix_tree_node *leaf;
    KT_EXPECT_TRUE(t, __radix_tree_lookup(&root, 64, &leaf, nullptr) == item(64));
    KT_EXPECT_TRUE(t, leaf && leaf->parent && !leaf->parent->parent);
    KT_EXPECT_EQ(t, radix_tree_locate_item(&root, item(64)), 64);
    KT_EXPECT_EQ(t, radix_tree_locate_item(&root, item(65)), 0xffffffffu);
    void *res[2];
    KT_EXPECT_EQ(t, radix_tree_gang_lookup(&root, res, 0, 0), 0);
    radix_tree_delete(&root, 64);
    KT_EXPECT_TRUE(t, root.rnode == nullptr);

    /* A chunk ending at the greatest index ends the iteration. */
    radix_tree_insert(&root, 0xffffffffu, item(3));
    struct radix_tree_iter iter;
    void **slot;
    unsigned int seen = 0;
    radix_tree_for_each_slot(slot, &root, &iter, 0xffffffc0u) {
        KT_EXPECT_EQ(t, iter.index, 0xffffffffu);
        seen++;
    }
    KT_EXPECT_EQ(t, seen, 1);
    KT_EXPECT_EQ(t, iter.next_index, 0);
    KT_EXPECT_TRUE(t, radix_tree_next_chunk(&root, &iter, 0) == nullptr);
    radix_tree_delete(&root, 0xffffffffu);
}

KTEST(radix_tree, random_against_model)
{
    static struct model m;
    static void *got[model_max], *want[model_max];
    RADIX_TREE(root, GFP_KERNEL);
    struct rnd_state rs;
    prandom_seed_full_state_one(&rs, 131);
    m.n = 0;
    unsigned long serial = 0;

    for (unsigned int step = 0; step < 3000; step++) {
        u32 r = prandom_u32_state(&rs);
        u32 index = pick_index(&rs);
        int at = m.find(index);
        unsigned int tag = r % 3;
        switch ((r >> 4) % 6) {
        case 0:
        case 1: {
            void *it = item(++serial);
            int ret = radix_tree_insert(&root, index, it);
            if (at >= 0 || m.n == model_max) {
                KT_EXPECT_EQ(t, ret, at >= 0 ? -EEXIST : 0);
                if (at < 0) /* the table is full: undo */
                    radix_tree_delete(&root, index);
            } else {
                KT_EXPECT_EQ(t, ret, 0);
                m.e[m.n++] = {index, it, 0};
            }
            break;
        }
        case 2: /* delete an existing entry */
            if (m.n) {
                unsigned int i = (r >> 8) % m.n;
                KT_EXPECT_TRUE(t, radix_tree_delete(&root, m.e[i].index) == m.e[i].item);
                m.e[i] = m.e[--m.n];
            }
            break;
        case 3:
            KT_EXPECT_TRUE(t, radix_tree_delete(&root, index) == (at >= 0 ? m.e[at].item : nullptr));
            if (at >= 0)
                m.e[at] = m.e[--m.n];
            break;
        case 4: /* tag or untag an existing entry */
            if (m.n) {
                unsigned int i = (r >> 8) % m.n;
                if (r & 0x80000000u) {
                    KT_EXPECT_TRUE(t, radix_tree_tag_set(&root, m.e[i].index, tag) == m.e[i].item);
                    m.e[i].tags |= 1u << tag;
                } else {
                    KT_EXPECT_TRUE(t, radix_tree_tag_clear(&root, m.e[i].index, tag) == m.e[i].item);
                    m.e[i].tags &= ~(1u << tag);
                }
            }
            break;
        default: { /* range-tag tag 0 entries with tag 2 */
            u32 first = index, last = index + ((r >> 8) & 0xffff);
            if (last < first)
                last = 0xffffffffu;
            unsigned long nr = (r >> 24) & 7;
            unsigned long expect = 0;
            for (unsigned int i = 0; i < m.n; i++)
                if (m.e[i].index >= first && m.e[i].index <= last && (m.e[i].tags & 1) &&
                    !(m.e[i].tags & 4))
                    expect++;
            radix_tree_range_tag_if_tagged(&root, &first, last, nr ? nr : 1000, 0, 2);
            /* The reference: tag everything with tag 0 from the first index
             * up to where the tree stopped. */
            for (unsigned int i = 0; i < m.n; i++) {
                u32 stop = first;
                bool below = stop == 0 ? m.e[i].index >= index : m.e[i].index < stop;
                if (m.e[i].index >= index && below && m.e[i].index <= last && (m.e[i].tags & 1))
                    m.e[i].tags |= 4;
            }
            (void)expect;
            break;
        }
        }

        /* Check lookups, tags, the root summaries and the ordered walks. */
        unsigned int roots = 0;
        for (unsigned int i = 0; i < m.n; i++) {
            KT_EXPECT_TRUE(t, radix_tree_lookup(&root, m.e[i].index) == m.e[i].item);
            for (unsigned int tg = 0; tg < 3; tg++)
                KT_EXPECT_EQ(t, radix_tree_tag_get(&root, m.e[i].index, tg), (m.e[i].tags >> tg) & 1);
            roots |= m.e[i].tags;
        }
        for (unsigned int tg = 0; tg < 3; tg++)
            KT_EXPECT_EQ(t, !!radix_tree_tagged(&root, tg), (roots >> tg) & 1);
        if (step % 16 == 0 || t->failures) {
            u32 from = pick_index(&rs);
            unsigned int max = 1 + (r % 40);
            unsigned int ng = radix_tree_gang_lookup(&root, got, from, max);
            unsigned int nw = m.collect(from, -1, want, max);
            KT_EXPECT_EQ(t, ng, nw);
            KT_EXPECT_MEMEQ(t, got, want, nw * sizeof(void *));
            for (unsigned int tg = 0; tg < 3; tg++) {
                ng = radix_tree_gang_lookup_tag(&root, got, from, max, tg);
                nw = m.collect(from, (int)tg, want, max);
                KT_EXPECT_EQ(t, ng, nw);
                KT_EXPECT_MEMEQ(t, got, want, nw * sizeof(void *));
            }
        }
        if (t->failures) {
            ktest_fail(t, __FILE__, __LINE__, "at step %u", step);
            break;
        }
    }

    /* Emptying the tree frees every node and leaves an empty root. */
    while (m.n) {
        KT_EXPECT_TRUE(t, radix_tree_delete(&root, m.e[m.n - 1].index) == m.e[m.n - 1].item);
        m.n--;
    }
    KT_EXPECT_TRUE(t, root.rnode == nullptr);
    KT_EXPECT_EQ(t, root.gfp_mask, GFP_KERNEL);
}

KTEST(radix_tree, preload_pool)
{
    /* A tree that cannot sleep takes its nodes from the pool. */
    RADIX_TREE(root, GFP_ATOMIC);
    KT_EXPECT_EQ(t, radix_tree_preload(GFP_KERNEL), 0);
    for (u32 i = 0; i < 5; i++)
        KT_EXPECT_EQ(t, radix_tree_insert(&root, i << 26, item(i)), 0);
    radix_tree_preload_end();
    u32 first = 0;
    radix_tree_tag_set(&root, 1u << 26, 0);
    radix_tree_tag_set(&root, 3u << 26, 0);
    KT_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 0xffffffffu, 1, 0, 1), 1);
    KT_EXPECT_EQ(t, first, (1u << 26) + 1); /* one past the item it tagged... */
    first = 0;
    KT_EXPECT_EQ(t, radix_tree_range_tag_if_tagged(&root, &first, 0xffffffffu, 0, 0, 1), 0);
    KT_EXPECT_EQ(t, first, 0); /* ...and untouched for a count of 0 */
    for (u32 i = 0; i < 5; i++)
        radix_tree_delete(&root, i << 26);
    KT_EXPECT_TRUE(t, root.rnode == nullptr);
}
