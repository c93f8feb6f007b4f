/* Changes of the in-memory index: insertion with splits, replacement,
 * removal with collapsing, ranges, and copy-on-write of znodes held by a
 * commit. Leaf positions only: no flash behind them. */
#include "ubifs.h"

#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

constexpr int FANOUT = 4;
constexpr int MAXK = 400;

struct leaf {
    union ubifs_key key;
    int lnum, offs, len;
};

struct walk {
    struct leaf out[MAXK];
    int cnt;
    int znodes;
    bool ok;
};

/* Checks the shape below znode and collects its leaves in order. */
void check_subtree(struct ktest *t, const struct ubifs_info *c, struct ubifs_znode *znode, walk &w,
                   const union ubifs_key *upper)
{
    w.znodes++;
    if (znode->child_cnt < 1 || znode->child_cnt > c->fanout) {
        ktest_fail(t, __FILE__, __LINE__, "znode with %d branches", znode->child_cnt);
        w.ok = false;
        return;
    }
    for (int i = 0; i < znode->child_cnt; i++) {
        const struct ubifs_zbranch *zbr = &znode->zbranch[i];
        if (i && keys_cmp(&znode->zbranch[i - 1].key, &zbr->key) >= 0)
            w.ok = false;
        if (upper && keys_cmp(&zbr->key, upper) >= 0)
            w.ok = false;
        if (znode->level == 0) {
            if (w.cnt < MAXK)
                w.out[w.cnt++] = {zbr->key, zbr->lnum, zbr->offs, zbr->len};
            continue;
        }
        struct ubifs_znode *child = zbr->znode;
        if (!child || child->parent != znode || child->iip != i || child->level != znode->level - 1 ||
            keys_cmp(&zbr->key, &child->zbranch[0].key) > 0) {
            ktest_fail(t, __FILE__, __LINE__, "bad link at level %d slot %d", znode->level, i);
            w.ok = false;
            continue;
        }
        const union ubifs_key *up = i + 1 < znode->child_cnt ? &znode->zbranch[i + 1].key : upper;
        check_subtree(t, c, child, w, up);
    }
}

void sort_leaves(leaf *v, int n)
{
    for (int i = 1; i < n; i++)
        for (int j = i; j > 0 && keys_cmp(&v[j - 1].key, &v[j].key) > 0; j--) {
            leaf tmp = v[j];
            v[j] = v[j - 1];
            v[j - 1] = tmp;
        }
}

/* The tree holds exactly the leaves of want (any order), correctly
 * shaped, with every znode counted dirty. */
void expect_tree(struct ktest *t, struct ubifs_info *c, leaf *want, int n)
{
    walk *w = static_cast<walk *>(vzalloc(sizeof(walk)));
    w->ok = true;
    check_subtree(t, c, c->zroot.znode, *w, nullptr);
    KT_EXPECT_TRUE(t, w->ok);
    KT_EXPECT_TRUE(t, c->zroot.znode->parent == nullptr);
    KT_EXPECT_EQ(t, w->znodes, c->dirty_zn_cnt);
    sort_leaves(want, n);
    KT_EXPECT_EQ(t, w->cnt, n);
    for (int i = 0; i < n && i < w->cnt; i++) {
        if (!keys_eq(&w->out[i].key, &want[i].key) || w->out[i].lnum != want[i].lnum ||
            w->out[i].offs != want[i].offs || w->out[i].len != want[i].len) {
            ktest_fail(t, __FILE__, __LINE__, "leaf %d differs", i);
            break;
        }
    }
    vfree(w);
}

struct ubifs_info *tnc_mount(void)
{
    auto *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(struct ubifs_info), GFP_KERNEL));
    c->fanout = FANOUT;
    c->max_znode_sz = sizeof(struct ubifs_znode) + FANOUT * sizeof(struct ubifs_zbranch);
    mutex_init(&c->tnc_mutex);
    c->old_idx = RB_ROOT;
    /* The index of an empty file system: the root inode alone. */
    auto *root = static_cast<struct ubifs_znode *>(kzalloc(c->max_znode_sz, GFP_KERNEL));
    __set_bit(ZNODE_DIRTY, &root->flags);
    root->child_cnt = 1;
    ino_key_init(&root->zbranch[0].key, UBIFS_ROOT_INO);
    root->zbranch[0].lnum = 5;
    root->zbranch[0].len = 160;
    c->zroot.znode = root;
    c->dirty_zn_cnt = 1;
    return c;
}

int old_idx_count(const struct ubifs_info *c)
{
    int n = 0;
    for (struct rb_node *r = rb_first(&c->old_idx); r; r = rb_next(r))
        n++;
    return n;
}

}  // namespace

KTEST(ubifs, tnc_insert_and_remove)
{
    struct ubifs_info *c = tnc_mount();
    leaf *want = static_cast<leaf *>(vmalloc(MAXK * sizeof(leaf)));
    int n = 0;
    want[n++] = {c->zroot.znode->zbranch[0].key, 5, 0, 160};

    /* Inodes, data blocks and entries of several files in a scrambled
     * order: the index keeps them sorted and balanced. */
    u32 x = 12345;
    for (int i = 0; i < 200; i++) {
        x = x * 1103515245u + 12345u;
        union ubifs_key k;
        u32 inum = 2 + (x >> 16) % 9;
        switch ((x >> 8) % 3) {
        case 0: ino_key_init(&k, inum); break;
        case 1: data_key_init(&k, inum, (x >> 20) % 64); break;
        default: dent_key_init_hash(&k, inum, (x >> 4) & 0xFFFFFF); break;
        }
        int dup = -1;
        for (int j = 0; j < n; j++)
            if (keys_eq(&want[j].key, &k))
                dup = j;
        leaf l = {k, 10 + i % 40, i * 8, 48 + i};
        KT_EXPECT_EQ(t, ubifs_tnc_add(c, &k, l.lnum, l.offs, l.len), 0);
        /* An existing key moves to the new place. */
        if (dup >= 0)
            want[dup] = l;
        else
            want[n++] = l;
    }
    expect_tree(t, c, want, n);
    KT_EXPECT_TRUE(t, c->zroot.znode->level >= 3);

    /* A file's data appended in order fills whole znodes: the split
     * starts a new znode instead of halving the full one. */
    int before = static_cast<int>(c->dirty_zn_cnt);
    for (int b = 0; b < 40; b++) {
        union ubifs_key k;
        data_key_init(&k, 100, b);
        KT_EXPECT_EQ(t, ubifs_tnc_add(c, &k, 60, b * 4096, 4144), 0);
        want[n++] = {k, 60, b * 4096, 4144};
    }
    expect_tree(t, c, want, n);
    struct ubifs_znode *prev = nullptr, *first = nullptr;
    int not_full = 0;
    for (int b = 0; b < 40; b++) {
        union ubifs_key k;
        struct ubifs_znode *zn;
        int slot;
        data_key_init(&k, 100, b);
        KT_EXPECT_EQ(t, ubifs_lookup_level0(c, &k, &zn, &slot), 1);
        if (!first)
            first = zn;
        if (zn != prev && prev && prev != first && prev->child_cnt != FANOUT)
            not_full++;
        prev = zn;
    }
    KT_EXPECT_EQ(t, not_full, 0);
    KT_EXPECT_TRUE(t, c->dirty_zn_cnt - before <= 40 / FANOUT + 6);

    /* Removing a range: everything of inode 100 and inode 5's data. */
    union ubifs_key from, to;
    ino_key_init(&from, 100);
    ino_key_init(&to, 100);
    to.u32[1] = 0xFFFFFFFFu;
    KT_EXPECT_EQ(t, ubifs_tnc_remove_range(c, &from, &to), 0);
    data_key_init(&from, 5, 0);
    data_key_init(&to, 5, UBIFS_S_KEY_BLOCK_MASK);
    KT_EXPECT_EQ(t, ubifs_tnc_remove_range(c, &from, &to), 0);
    int m = 0;
    for (int i = 0; i < n; i++) {
        const union ubifs_key *k = &want[i].key;
        if (key_inum(k) == 100 || (key_inum(k) == 5 && key_type(k) == UBIFS_DATA_KEY))
            continue;
        want[m++] = want[i];
    }
    n = m;
    expect_tree(t, c, want, n);

    /* Removing single keys (absent ones are no error) down to one: the
     * emptied znodes go and the root collapses to level 0. */
    union ubifs_key absent;
    ino_key_init(&absent, 77777);
    KT_EXPECT_EQ(t, ubifs_tnc_remove(c, &absent), 0);
    while (n > 1) {
        int i = (n * 7) % n;
        KT_EXPECT_EQ(t, ubifs_tnc_remove(c, &want[i].key), 0);
        want[i] = want[--n];
        if (n % 25 == 0)
            expect_tree(t, c, want, n);
    }
    expect_tree(t, c, want, n);
    KT_EXPECT_EQ(t, c->zroot.znode->level, 0);
    KT_EXPECT_EQ(t, c->dirty_zn_cnt, 1);
    ubifs_tnc_close(c);
    destroy_old_idx(c);
    vfree(want);
    kfree(c);
}

/* A znode the running commit holds is copied before it changes; its
 * committed place goes to the old-index tree. */
KTEST(ubifs, tnc_copy_on_write)
{
    struct ubifs_info *c = tnc_mount();
    for (u32 i = 2; i < 6; i++) {
        union ubifs_key k;
        ino_key_init(&k, i);
        KT_EXPECT_EQ(t, ubifs_tnc_add(c, &k, 20, i * 160, 160), 0);
    }
    struct ubifs_znode *root = c->zroot.znode;
    KT_EXPECT_TRUE(t, root->level == 1);
    /* As if committed: the first child has a place on flash and is in
     * the commit list. */
    struct ubifs_znode *old = root->zbranch[0].znode;
    root->zbranch[0].lnum = 30;
    root->zbranch[0].offs = 512;
    root->zbranch[0].len = 100;
    __set_bit(ZNODE_COW, &old->flags);
    old->cnext = old;
    int cnt = old->child_cnt;
    union ubifs_key k;
    ino_key_init(&k, UBIFS_ROOT_INO);
    KT_EXPECT_EQ(t, ubifs_tnc_add(c, &k, 21, 0, 160), 0);

    struct ubifs_znode *copy = root->zbranch[0].znode;
    KT_EXPECT_TRUE(t, copy != old);
    KT_EXPECT_TRUE(t, test_bit(ZNODE_OBSOLETE, &old->flags));
    KT_EXPECT_TRUE(t, !test_bit(ZNODE_COW, &copy->flags) && test_bit(ZNODE_DIRTY, &copy->flags));
    KT_EXPECT_EQ(t, old->zbranch[0].lnum, 5); /* the commit still sees the old contents */
    KT_EXPECT_EQ(t, copy->zbranch[0].lnum, 21);
    KT_EXPECT_EQ(t, copy->child_cnt, cnt);
    KT_EXPECT_EQ(t, root->zbranch[0].len, 0);
    KT_EXPECT_EQ(t, old_idx_count(c), 1);
    auto *o = rb_entry(rb_first(&c->old_idx), struct ubifs_old_idx, rb);
    KT_EXPECT_EQ(t, o->lnum, 30);
    KT_EXPECT_EQ(t, o->offs, 512);
    c->dirty_zn_cnt--; /* the commit would free the old one */
    kfree(old);
    ubifs_tnc_close(c);
    destroy_old_idx(c);
    kfree(c);
}

namespace {

/* The in-memory znodes of one level, left to right, found by recursion:
 * what a level-order walk must give for that level. */
int collect_level(struct ubifs_znode *znode, int level, struct ubifs_znode **out, int n)
{
    if (znode->level == level) {
        out[n] = znode;
        return n + 1;
    }
    for (int i = 0; i < znode->child_cnt; i++)
        if (znode->zbranch[i].znode)
            n = collect_level(znode->zbranch[i].znode, level, out, n);
    return n;
}

void mark_clean(struct ubifs_znode *znode)
{
    __clear_bit(ZNODE_DIRTY, &znode->flags);
    if (znode->level)
        for (int i = 0; i < znode->child_cnt; i++)
            if (znode->zbranch[i].znode)
                mark_clean(znode->zbranch[i].znode);
}

}  // namespace

/* Branch search at and between the keys, the level-order and post-order
 * walks over a tree only partly in memory, and freeing a subtree. */
KTEST(ubifs, tnc_search_walks_and_destroy)
{
    struct ubifs_info *c = tnc_mount();
    for (u32 i = 2; i < 120; i++) {
        union ubifs_key k;
        data_key_init(&k, 7, i * 2);
        KT_EXPECT_EQ(t, ubifs_tnc_add(c, &k, 20, (i % 64) * 8, 48), 0);
    }
    struct ubifs_znode *root = c->zroot.znode;
    KT_EXPECT_TRUE(t, root->level >= 3);

    /* Search in one level-0 znode: below, at, between and above. */
    struct ubifs_znode *zn;
    int slot;
    union ubifs_key k;
    data_key_init(&k, 7, 100);
    KT_EXPECT_EQ(t, ubifs_lookup_level0(c, &k, &zn, &slot), 1);
    KT_EXPECT_TRUE(t, zn->child_cnt >= 2);
    const union ubifs_key first = zn->zbranch[0].key, last = zn->zbranch[zn->child_cnt - 1].key;
    struct {
        union ubifs_key key;
        int found, slot;
    } cases[] = {
        {{{first.u32[0], first.u32[1] - 1}}, 0, -1},
        {first, 1, 0},
        {{{first.u32[0], first.u32[1] + 1}}, 0, 0},
        {last, 1, zn->child_cnt - 1},
        {{{last.u32[0], last.u32[1] + 1}}, 0, zn->child_cnt - 1},
    };
    for (auto &cs : cases) {
        int n = -5;
        KT_EXPECT_EQ(t, ubifs_search_zbranch(zn, &cs.key, &n), cs.found);
        KT_EXPECT_EQ(t, n, cs.slot);
    }

    /* Drop a few subtrees from memory: the walks see what is left. */
    struct ubifs_znode *gone[3] = {root->zbranch[0].znode->zbranch[1].znode,
                                   root->zbranch[root->child_cnt - 1].znode->zbranch[0].znode,
                                   root->zbranch[1].znode};
    for (auto *g : gone) {
        g->parent->zbranch[g->iip].znode = nullptr;
        (void)ubifs_destroy_tnc_subtree(g);
    }

    auto **want = static_cast<struct ubifs_znode **>(vmalloc(512 * sizeof(void *)));
    int total = 0;
    for (int level = root->level; level >= 0; level--)
        total = collect_level(root, level, want, total);
    int i = 0;
    bool same = true;
    for (struct ubifs_znode *z = ubifs_tnc_levelorder_next(root, nullptr); z;
         z = ubifs_tnc_levelorder_next(root, z), i++)
        if (i >= total || want[i] != z)
            same = false;
    KT_EXPECT_TRUE(t, same);
    KT_EXPECT_EQ(t, i, total);

    /* Post order: every znode once, each after all of its children. */
    int seen = 0;
    same = true;
    for (struct ubifs_znode *z = ubifs_tnc_postorder_first(root); z; z = ubifs_tnc_postorder_next(z)) {
        seen++;
        if (z->level)
            for (int b = 0; b < z->child_cnt; b++)
                if (z->zbranch[b].znode && !test_bit(ZNODE_OBSOLETE, &z->zbranch[b].znode->flags))
                    same = false;
        __set_bit(ZNODE_OBSOLETE, &z->flags);
    }
    KT_EXPECT_TRUE(t, same);
    KT_EXPECT_EQ(t, seen, total);
    KT_EXPECT_TRUE(t, ubifs_tnc_postorder_first(nullptr) == nullptr);

    /* Freeing counts the clean znodes only. */
    mark_clean(root);
    __set_bit(ZNODE_DIRTY, &root->flags);
    KT_EXPECT_EQ(t, ubifs_destroy_tnc_subtree(root), total - 1);
    c->zroot.znode = nullptr;
    c->dirty_zn_cnt = 0;
    vfree(want);
    destroy_old_idx(c);
    kfree(c->bottom_up_buf);
    kfree(c);
}
