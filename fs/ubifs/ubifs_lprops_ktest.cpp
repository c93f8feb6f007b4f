/* LEB-property categories, heaps, statistics and the space finders, on a
 * mount record made in memory (no flash is touched: every path that would
 * unmap a LEB runs with the mount in error state or hands out a LEB whose
 * front is in use). */
#include "ubifs_test.h"

#include <vexlo/ktest.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

constexpr int LEB = 126976;

/* The record of main-area LEB index i; every node is in memory. */
struct ubifs_lprops *rec(struct ubifs_info *c, int i) { return ubifs_lpt_lookup(c, c->main_first + i); }

/* A whole LEB-properties tree built in memory, as if every node had been
 * read from flash: lookups never reach the (absent) flash. */
struct ubifs_nnode *build_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip, int level, int col)
{
    auto *n = static_cast<struct ubifs_nnode *>(kzalloc(sizeof(struct ubifs_nnode), GFP_KERNEL));
    if (!n)
        return nullptr;
    n->parent = parent;
    n->iip = iip;
    n->level = level;
    n->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int child = col * UBIFS_LPT_FANOUT + i;
        if ((static_cast<long long>(child) << (2 * (level - 1))) >= c->pnode_cnt)
            break;
        if (level > 1) {
            n->nbranch[i].nnode = build_nnode(c, n, i, level - 1, child);
            continue;
        }
        auto *p = static_cast<struct ubifs_pnode *>(kzalloc(sizeof(struct ubifs_pnode), GFP_KERNEL));
        if (!p)
            continue;
        p->parent = n;
        p->iip = i;
        p->num = child;
        for (int j = 0; j < UBIFS_LPT_FANOUT; j++) {
            int lnum = c->main_first + child * UBIFS_LPT_FANOUT + j;
            if (lnum < c->leb_cnt) {
                p->lprops[j].lnum = lnum;
                p->lprops[j].free = LEB;
            }
        }
        n->nbranch[i].pnode = p;
    }
    return n;
}

struct fake_fs {
    struct ubifs_info *c = nullptr;
    struct ubifs_debug_info dbg = {};

    explicit fake_fs(int lebs)
    {
        c = static_cast<struct ubifs_info *>(kzalloc(sizeof(*c), GFP_KERNEL));
        if (!c)
            return;
        spin_lock_init(&c->space_lock);
        mutex_init(&c->lp_mutex);
        INIT_LIST_HEAD(&c->idx_gc_list);
        INIT_LIST_HEAD(&c->uncat_list);
        INIT_LIST_HEAD(&c->empty_list);
        INIT_LIST_HEAD(&c->freeable_list);
        INIT_LIST_HEAD(&c->frdi_idx_list);
        c->leb_size = LEB;
        c->half_leb_size = LEB / 2;
        c->min_io_size = 2048;
        c->main_first = 10;
        c->main_lebs = lebs;
        c->leb_cnt = c->main_first + lebs;
        c->max_leb_cnt = c->leb_cnt;
        c->lpt_lebs = 2;
        c->dark_wm = UBIFS_ALIGN(UBIFS_MAX_INO_NODE_SZ, c->min_io_size);
        c->dead_wm = UBIFS_ALIGN(8 + UBIFS_DATA_NODE_SZ, c->min_io_size);
        c->min_idx_node_sz = UBIFS_ALIGN(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + 8, 8);
        c->lsave_cnt = 256;
        do_calc_lpt_geom(c);
        dbg.chk_lprops = 1;
        c->dbg = &dbg;
        /* The records are in memory and set for writing, so they may
         * change and the space finders may hand LEBs out. */
        c->ltab = static_cast<struct ubifs_lpt_lprops *>(vzalloc(sizeof(struct ubifs_lpt_lprops) * c->lpt_lebs));
        c->lpt_leb_buf = vmalloc(PAGE_SIZE);
        c->lpt_root_node = build_nnode(c, nullptr, 0, c->lpt_hght, 0);
        c->pnodes_in_memory = c->pnode_cnt;
        for (auto &h : c->lpt_heaps) {
            h.entries = static_cast<struct ubifs_lprops **>(kcalloc(LPT_HEAP_SZ, sizeof(void *), GFP_KERNEL));
            h.capacity = LPT_HEAP_SZ;
        }
        c->dirty_idx_lnums.entries =
            static_cast<union ubifs_dirty_idx_ent *>(kcalloc(LPT_HEAP_SZ, sizeof(union ubifs_dirty_idx_ent), GFP_KERNEL));
        c->dirty_idx_lnums.capacity = LPT_HEAP_SZ;
    }
    ~fake_fs()
    {
        if (!c)
            return;
        ubifs_lpt_free(c, 0);
        kfree(c);
    }
    struct ubifs_lprops *lp(int lnum) { return ubifs_lpt_lookup(c, lnum); }
    /* Sets a LEB's space and flags and sorts every record afresh. */
    void set(int lnum, int free, int dirty, int flags)
    {
        lp(lnum)->free = free;
        lp(lnum)->dirty = dirty;
        lp(lnum)->flags = flags;
    }
    /* Every record sorted into its category afresh and the statistics
     * recomputed, as after reading them all. */
    void settle();
    int change(int lnum, int free, int dirty, int flags_set, int flags_clean)
    {
        return ubifs_change_one_lp(c, lnum, free, dirty, flags_set, flags_clean, 0);
    }
};

/* The statistics recomputed from every record. */
struct ubifs_lp_stats recompute(const struct ubifs_info *c)
{
    struct ubifs_lp_stats s = {};
    for (int i = 0; i < c->main_lebs; i++) {
        const struct ubifs_lprops *lp = rec(const_cast<struct ubifs_info *>(c), i);
        s.total_free += lp->free;
        s.total_dirty += lp->dirty;
        if (lp->free == c->leb_size) {
            s.empty_lebs++;
            if (lp->flags & LPROPS_TAKEN)
                s.taken_empty_lebs++;
        }
        if (lp->flags & LPROPS_INDEX) {
            s.idx_lebs++;
            continue;
        }
        int spc = lp->free + lp->dirty;
        s.total_used += c->leb_size - spc;
        if (spc < c->dead_wm)
            s.total_dead += spc;
        else
            s.total_dark += ubifs_calc_dark(c, spc);
    }
    return s;
}

void fake_fs::settle()
{
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    c->freeable_cnt = 0;
    c->categorized_cnt = 0;
    for (auto &h : c->lpt_heaps)
        h.count = 0;
    for (int i = 0; i < c->main_lebs; i++) {
        struct ubifs_lprops *p = rec(c, i);
        p->flags &= ~LPROPS_CAT_MASK;
        ubifs_add_to_cat(c, p, ubifs_categorize_lprops(c, p));
    }
    struct ubifs_lp_stats s = recompute(c);
    vx::spin_guard g(c->space_lock);
    c->lp_stats = s;
}

int heap_key(const struct ubifs_lprops *lp, int cat)
{
    return cat == LPROPS_FREE ? lp->free : cat == LPROPS_DIRTY_IDX ? lp->free + lp->dirty : lp->dirty;
}

/* Everything the categories promise, checked from the outside. */
void expect_consistent(struct ktest *t, struct ubifs_info *c)
{
    struct ubifs_lp_stats s = recompute(c), cur;
    ubifs_get_lp_stats(c, &cur);
    KT_EXPECT_EQ(t, s.empty_lebs, cur.empty_lebs);
    KT_EXPECT_EQ(t, s.taken_empty_lebs, cur.taken_empty_lebs);
    KT_EXPECT_EQ(t, s.idx_lebs, cur.idx_lebs);
    KT_EXPECT_EQ(t, s.total_free, cur.total_free);
    KT_EXPECT_EQ(t, s.total_dirty, cur.total_dirty);
    KT_EXPECT_EQ(t, s.total_used, cur.total_used);
    KT_EXPECT_EQ(t, s.total_dead, cur.total_dead);
    KT_EXPECT_EQ(t, s.total_dark, cur.total_dark);
    KT_EXPECT_EQ(t, c->categorized_cnt, c->main_lebs);
    unsigned chk = c->dbg->chk_lprops;
    c->dbg->chk_lprops = 1;
    KT_EXPECT_EQ(t, dbg_check_cats(c), 0);
    c->dbg->chk_lprops = chk;
    for (int cat = 1; cat <= LPROPS_HEAP_CNT; cat++) {
        struct ubifs_lpt_heap *h = &c->lpt_heaps[cat - 1];
        for (int p = 1; p < h->count; p++)
            KT_EXPECT_TRUE(t, heap_key(h->entries[(p - 1) / 2], cat) >= heap_key(h->entries[p], cat));
    }
    /* Only a heap (once full) leaves a record uncategorized that has a
     * category; lists never do. */
    for (int i = 0; i < c->main_lebs; i++) {
        const struct ubifs_lprops *lp = rec(c, i);
        int have = lp->flags & LPROPS_CAT_MASK, want = ubifs_categorize_lprops(c, lp);
        if (have != want)
            KT_EXPECT_TRUE(t, have == LPROPS_UNCAT && want >= LPROPS_DIRTY && want <= LPROPS_FREE);
    }
}

}  // namespace

KTEST(ubifs, lprops_categories_and_dark_space)
{
    fake_fs f(8);
    struct ubifs_info *c = f.c;
    if (!c)
        return;
    const int dead = c->dead_wm, idx = c->min_idx_node_sz;
    static const struct {
        int free, dirty, flags, cat;
    } cases[] = {
        {LEB, 0, LPROPS_TAKEN, LPROPS_UNCAT},
        {100 * 8, 5000 * 8, LPROPS_TAKEN, LPROPS_UNCAT},
        {LEB, 0, 0, LPROPS_EMPTY},
        {LEB - 4096, 4096, 0, LPROPS_FREEABLE},
        {0, LEB, LPROPS_INDEX, LPROPS_FRDI_IDX},
        {0, 0, LPROPS_INDEX, LPROPS_UNCAT},
        {8, 0, 0, LPROPS_FREE},
        {0, 0, 0, LPROPS_UNCAT},
        {4096, 4096, 0, LPROPS_FREE},  /* dirty must exceed free */
        {4096, 4104, 0, LPROPS_DIRTY},
        {0, 8, 0, LPROPS_UNCAT},       /* below the dead watermark */
    };
    for (const auto &k : cases) {
        struct ubifs_lprops lp = {k.free, k.dirty, k.flags, 11, {}};
        KT_EXPECT_EQ(t, ubifs_categorize_lprops(c, &lp), k.cat);
    }
    struct ubifs_lprops lp = {0, dead, 0, 11, {}};
    KT_EXPECT_EQ(t, ubifs_categorize_lprops(c, &lp), LPROPS_DIRTY);
    lp = {8, dead - 8, 0, 11, {}};
    KT_EXPECT_EQ(t, ubifs_categorize_lprops(c, &lp), LPROPS_FREE);
    lp = {idx - 8, 0, LPROPS_INDEX, 11, {}};
    KT_EXPECT_EQ(t, ubifs_categorize_lprops(c, &lp), LPROPS_UNCAT);
    lp = {idx - 8, 8, LPROPS_INDEX, 11, {}};
    KT_EXPECT_EQ(t, ubifs_categorize_lprops(c, &lp), LPROPS_DIRTY_IDX);

    const int dk = c->dark_wm;
    static const struct {
        int add, dark_less;
    } darks[] = {{-8, 8}, {0, 56}, {48, 8}, {56, 0}, {4096, 0}};
    for (const auto &d : darks) {
        int spc = dk + d.add;
        int want = d.add < 0 ? spc : dk - d.dark_less;
        KT_EXPECT_EQ(t, ubifs_calc_dark(c, spc), want);
    }
}

/* Random changes keep the heaps ordered, the lists right and the
 * statistics equal to a recount; with more than a heap's worth of free
 * LEBs the heap overflows into the uncategorized list. */
KTEST(ubifs, lprops_change_keeps_categories)
{
    fake_fs f(800);
    struct ubifs_info *c = f.c;
    if (!c)
        return;
    /* The heap self-check after every move is quadratic in the heap's
     * size: the checks below cover the same ground. */
    f.dbg.chk_lprops = 0;
    for (int i = 0; i < c->main_lebs; i++) {
        int lnum = c->main_first + i;
        switch (i % 5) {
        case 0: f.set(lnum, 8 * (i + 1), 8 * i, 0); break;
        case 1: f.set(lnum, 0, 8 * 700 + i * 8, 0); break;
        case 2: f.set(lnum, 4096, 8 * i, LPROPS_INDEX); break;
        case 3: f.set(lnum, LEB - 8 * i - 4096, 8 * i, 0); break;
        default: break; /* empty */
        }
    }
    f.settle();
    KT_EXPECT_EQ(t, c->lpt_heaps[LPROPS_FREE - 1].count, LPT_HEAP_SZ);
    expect_consistent(t, c);

    struct rnd_state rnd;
    prandom_seed_full_state_one(&rnd, 0x5eed);
    for (int n = 0; n < 3000; n++) {
        int lnum = c->main_first + static_cast<int>(prandom_u32_state(&rnd) % c->main_lebs);
        int free = static_cast<int>(prandom_u32_state(&rnd) % (LEB / 8)) * 8;
        int dirty = static_cast<int>(prandom_u32_state(&rnd) % ((LEB - free) / 8 + 1)) * 8;
        int kind = static_cast<int>(prandom_u32_state(&rnd) % 8);
        const struct ubifs_lprops *lp = f.lp(lnum);
        int idx = lp->flags & LPROPS_INDEX;
        if (kind == 0)
            free = LEB, dirty = 0;
        else if (kind == 1)
            dirty = LEB - free;
        if (free == LEB && idx) {
            KT_EXPECT_EQ(t, f.change(lnum, free, dirty, 0, LPROPS_INDEX), 0);
        } else if (kind == 2) {
            KT_EXPECT_EQ(t, f.change(lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0), 0);
        } else if (kind == 3) {
            KT_EXPECT_EQ(t, f.change(lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN), 0);
        } else if (kind == 4 && free != LEB && lp->free != LEB) {
            KT_EXPECT_EQ(t, f.change(lnum, free, dirty, LPROPS_INDEX, 0), 0);
        } else if (kind == 5) {
            KT_EXPECT_EQ(t, ubifs_update_one_lp(c, lnum, LPROPS_NC, 64, 0, 0), 0);
        } else {
            KT_EXPECT_EQ(t, f.change(lnum, free, dirty, 0, 0), 0);
        }
        if (n % 100 == 0)
            expect_consistent(t, c);
    }
    expect_consistent(t, c);

    /* Free space that becomes the whole LEB is one more empty LEB, once. */
    int lnum = c->main_first + 1;
    KT_EXPECT_EQ(t, f.change(lnum, 0, 8, 0, LPROPS_TAKEN | LPROPS_INDEX), 0);
    int empty = c->lp_stats.empty_lebs;
    KT_EXPECT_EQ(t, f.change(lnum, LEB, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, f.change(lnum, LEB, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, c->lp_stats.empty_lebs, empty + 1);
    /* No change at all still recomputes the category and counts GC'd
     * index LEBs. */
    f.lp(lnum)->flags &= ~LPROPS_CAT_MASK;
    list_del(&f.lp(lnum)->list);
    list_add(&f.lp(lnum)->list, &c->uncat_list);
    KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, 0, 1), 0);
    KT_EXPECT_EQ(t, f.lp(lnum)->flags & LPROPS_CAT_MASK, LPROPS_EMPTY);
    KT_EXPECT_EQ(t, c->idx_gc_cnt, 1);
    c->idx_gc_cnt = 0;
    expect_consistent(t, c);
}

/* A full heap takes a new record only if its key beats the one at the
 * chosen position; otherwise the record stays uncategorized. */
KTEST(ubifs, lprops_full_heap_replacement)
{
    fake_fs f(LPT_HEAP_SZ + 2);
    struct ubifs_info *c = f.c;
    if (!c)
        return;
    for (int i = 0; i < c->main_lebs; i++)
        f.set(c->main_first + i, 4096, 0, 0);
    f.set(c->main_first + LPT_HEAP_SZ, 0, 0, 0);
    f.set(c->main_first + LPT_HEAP_SZ + 1, 0, 0, 0);
    f.settle();
    struct ubifs_lpt_heap *h = &c->lpt_heaps[LPROPS_FREE - 1];
    KT_EXPECT_EQ(t, h->count, LPT_HEAP_SZ);
    int eq = c->main_first + LPT_HEAP_SZ, big = eq + 1;
    KT_EXPECT_EQ(t, f.change(eq, 4096, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, f.lp(eq)->flags & LPROPS_CAT_MASK, LPROPS_UNCAT);
    KT_EXPECT_EQ(t, h->count, LPT_HEAP_SZ);
    KT_EXPECT_EQ(t, f.change(big, 8192, 0, 0, 0), 0);
    KT_EXPECT_EQ(t, f.lp(big)->flags & LPROPS_CAT_MASK, LPROPS_FREE);
    KT_EXPECT_EQ(t, h->entries[0], f.lp(big));
    /* The record it displaced went to the uncategorized list. */
    int uncat = 0;
    for (int i = 0; i < c->main_lebs; i++)
        uncat += (rec(c, i)->flags & LPROPS_CAT_MASK) == LPROPS_UNCAT;
    KT_EXPECT_EQ(t, uncat, 2);
    expect_consistent(t, c);
}

namespace {

/* One finder scenario: LEB layouts, the index reserve, and what comes
 * out. */
struct find_case {
    const char *what;
    struct {
        int free, dirty, flags;
    } lebs[6];
    int reserve; /* 1: the index reserve takes every empty and freeable LEB */
    int finder;       /* 0 GC (pick_free 1), 1 GC (pick_free 2), 2 GC (pick_free 0), 3 journal, 4 journal squeeze */
    int min_space;
    int want;  /* LEB index 0-5 or a negative error */
    int taken; /* the LEB left taken when want is an error, or -1 */
};

int run_finder(struct ubifs_info *c, int finder, int min_space)
{
    if (finder <= 2) {
        struct ubifs_lprops lp;
        int pick = finder == 0 ? 1 : finder == 1 ? 2 : 0;
        int err = ubifs_find_dirty_leb(c, &lp, min_space, pick);
        return err ? err : lp.lnum;
    }
    int offs;
    return ubifs_find_free_space(c, min_space, &offs, finder == 4);
}

}  // namespace

KTEST(ubifs, find_space_choices)
{
    const int D = 61440, H = LEB / 2;
    /* LEB 5 is a used-up data LEB everywhere, so the index sits apart. */
    static const find_case cases[] = {
        {"GC, pick_free 2: an empty LEB, never the dirtier index LEB",
         {{0, LEB - 4096, LPROPS_INDEX}, {LEB, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 1, 2048, 1, -1},
        {"GC: the reserve holds the empty LEB back",
         {{LEB, 0, 0}, {0, D, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 1, 0, 2048, 1, -1},
        {"GC: a dirty index LEB below half a LEB is passed over",
         {{0, H - 8, LPROPS_INDEX}, {0, D, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 2, 2048, 1, -1},
        {"GC: equal space on both heap tops goes to the index LEB",
         {{0, 0, 0}, {0, D + 8192, 0}, {0, D + 8192, LPROPS_INDEX}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 2, 2048, 2, -1},
        {"GC: nothing dirty enough",
         {{0, 8, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 2, 2048, -ENOSPC, -1},
        {"journal: squeeze prefers the free heap's top over an empty LEB",
         {{LEB, 0, 0}, {8192, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 4, 4096, 1, -1},
        {"journal: without squeeze the empty LEB comes first, to be unmapped",
         {{8192, 0, 0}, {LEB, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 3, 4096, -EROFS, 1},
        {"journal: the reserve holds the empty LEB back",
         {{LEB, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 1, 3, 4096, -ENOSPC, -1},
        {"journal: never a LEB all free or dirty with some dirt",
         {{LEB - 4096, 4096, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 3, 4096, -ENOSPC, -1},
        {"journal: the dirty heap offers free space too",
         {{8192, D, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 0, 3, 4096, 0, -1},
    };
    for (const auto &k : cases) {
        fake_fs f(6);
        struct ubifs_info *c = f.c;
        if (!c)
        return;
        for (int i = 0; i < 6; i++)
            f.set(c->main_first + i, k.lebs[i].free, k.lebs[i].dirty, k.lebs[i].flags);
        f.settle();
        /* Without a reserve the index may take LEBs (its need is below
         * what it has). */
        c->budg.min_idx_lebs = c->lp_stats.idx_lebs - 1;
        if (k.reserve)
            c->budg.min_idx_lebs = c->lp_stats.idx_lebs + c->lp_stats.empty_lebs + c->freeable_cnt;
        /* A LEB handed out at offset 0 is unmapped first: here that fails. */
        c->ro_error = 1;
        int got = run_finder(c, k.finder, k.min_space);
        int want = k.want >= 0 ? c->main_first + k.want : k.want;
        if (got != want)
            ktest_fail(t, __FILE__, __LINE__, "%s: got %d want %d", k.what, got, want);
        if (got >= 0)
            KT_EXPECT_TRUE(t, f.lp(got)->flags & LPROPS_TAKEN);
        for (int i = 0; i < 6; i++) {
            int taken = !!(f.lp(c->main_first + i)->flags & LPROPS_TAKEN);
            if (c->main_first + i != got)
                KT_EXPECT_EQ(t, taken, i == k.taken);
        }
        expect_consistent(t, c);
    }
}

/* An empty LEB is unmapped before it is handed out; when that fails the
 * error comes back and the LEB stays taken. The index finder gives the LEB
 * back instead. */
KTEST(ubifs, find_space_unmap_failure)
{
    fake_fs f(4);
    struct ubifs_info *c = f.c;
    if (!c)
        return;
    f.set(c->main_first, 0, 0, 0);
    f.set(c->main_first + 1, 0, 0, 0);
    f.settle();
    c->ro_error = 1;
    int offs;
    KT_EXPECT_EQ(t, ubifs_find_free_space(c, 4096, &offs, 0), -EROFS);
    int taken = 0;
    for (int i = 2; i < 4; i++)
        taken += !!(f.lp(c->main_first + i)->flags & LPROPS_TAKEN);
    KT_EXPECT_EQ(t, taken, 1);
    KT_EXPECT_EQ(t, c->lp_stats.taken_empty_lebs, 1);
    KT_EXPECT_EQ(t, ubifs_find_free_leb_for_idx(c), -EROFS);
    for (int i = 2; i < 4; i++)
        KT_EXPECT_EQ(t, f.lp(c->main_first + i)->flags & LPROPS_INDEX, 0);
    expect_consistent(t, c);
}

/* The dirty index LEBs saved at commit start come out dirtiest first,
 * then the heap, then the LEBs GC collected since the last commit. */
KTEST(ubifs, find_dirty_idx_order)
{
    fake_fs f(6);
    struct ubifs_info *c = f.c;
    if (!c)
        return;
    f.set(c->main_first, 4096, 8192, LPROPS_INDEX);
    f.set(c->main_first + 1, 4096, 40960, LPROPS_INDEX);
    f.set(c->main_first + 2, 4096, 20480, LPROPS_INDEX);
    f.set(c->main_first + 3, 0, 0, 0);
    f.set(c->main_first + 4, LEB, 0, LPROPS_TAKEN);
    f.set(c->main_first + 5, 0, 0, 0);
    f.settle();
    KT_EXPECT_EQ(t, ubifs_save_dirty_idx_lnums(c), 0);
    KT_EXPECT_EQ(t, ubifs_find_dirty_idx_leb(c), c->main_first + 1);
    /* A saved LEB taken meanwhile is skipped. */
    KT_EXPECT_EQ(t, f.change(c->main_first + 2, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0), 0);
    KT_EXPECT_EQ(t, ubifs_find_dirty_idx_leb(c), c->main_first);
    KT_EXPECT_EQ(t, c->dirty_idx_lnums.count, 0);
    /* Out of saved and heap LEBs: one GC collected. */
    auto *g = static_cast<struct ubifs_gced_idx_leb *>(kmalloc(sizeof(struct ubifs_gced_idx_leb), GFP_KERNEL));
    g->lnum = c->main_first + 4;
    g->unmap = 0;
    list_add(&g->list, &c->idx_gc_list);
    c->idx_gc_cnt = 1;
    KT_EXPECT_EQ(t, ubifs_find_dirty_idx_leb(c), c->main_first + 4);
    KT_EXPECT_EQ(t, c->idx_gc_cnt, 0);
    KT_EXPECT_TRUE(t, f.lp(c->main_first + 4)->flags & LPROPS_INDEX);
    KT_EXPECT_EQ(t, ubifs_find_dirty_idx_leb(c), -ENOSPC);
    KT_EXPECT_EQ(t, ubifs_get_idx_gc_leb(c), -ENOSPC);
}
