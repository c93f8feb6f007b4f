/* The tree node cache: the in-memory image of the on-flash index (a
 * B+tree of index nodes ordered by key). Index nodes are read on first
 * use and stay until the shrinker frees old clean ones; leaf branches
 * give the flash position of each inode, data, entry and
 * extended-attribute node. Everything here runs under tnc_mutex. */
#include "ubifs.h"

#include <vexlo/crc32.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/time.h>

/* Results of comparing an entry's name with a sought one. */
enum { NM_LESS, NM_MATCH, NM_GREATER, NM_ABSENT };

extern "C" {

atomic_t ubifs_clean_zn_cnt = ATOMIC_INIT(0);

/* Deepest index level a znode read from flash may claim. */
#define UBIFS_MAX_LEVELS 512

static struct ubifs_znode *alloc_znode(const struct ubifs_info *c)
{
    return static_cast<struct ubifs_znode *>(kzalloc(c->max_znode_sz, GFP_NOFS));
}

/* Reads the index node zbr points at into znode and checks every branch;
 * on a bad node the number of the first failed check is reported. */
static int read_znode(struct ubifs_info *c, const struct ubifs_zbranch *zbr, struct ubifs_znode *znode)
{
    int err, bsz = UBIFS_BRANCH_SZ + c->key_len;

    /* The length comes from the parent on flash: it must fit the node
     * buffer before anything is read into it. */
    if (zbr->len < c->node_len_ranges[UBIFS_IDX_NODE][0] || zbr->len > c->max_idx_node_sz) {
        ubifs_err(c, "bad indexing node length %d at LEB %d:%d", zbr->len, zbr->lnum, zbr->offs);
        return -EINVAL;
    }
    auto *idx = static_cast<struct ubifs_idx_node *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    if (!idx)
        return -ENOMEM;
    err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
    if (err < 0) {
        kfree(idx);
        return err;
    }

    znode->child_cnt = idx->child_cnt;
    znode->level = idx->level;
    err = 1;
    if (znode->child_cnt > c->fanout || znode->level > UBIFS_MAX_LEVELS) {
        ubifs_err(c, "current fanout %d, branch count %d", c->fanout, znode->child_cnt);
        ubifs_err(c, "max levels %d, znode level %d", UBIFS_MAX_LEVELS, znode->level);
        goto out_dump;
    }
    /* A node without branches, with branches beyond its length, or not
     * one level below its parent cannot be a piece of this index. */
    if (znode->child_cnt < 1 || UBIFS_IDX_NODE_SZ + znode->child_cnt * bsz != zbr->len ||
        (znode->parent && znode->level != znode->parent->level - 1)) {
        ubifs_err(c, "bad branch count %d or level %d", znode->child_cnt, znode->level);
        goto out_dump;
    }

    for (int i = 0; i < znode->child_cnt; i++) {
        auto *br = reinterpret_cast<const struct ubifs_branch *>(idx->branches + i * bsz);
        struct ubifs_zbranch *zb = &znode->zbranch[i];

        key_read(br->key, &zb->key);
        zb->lnum = static_cast<int>(br->lnum);
        zb->offs = static_cast<int>(br->offs);
        zb->len = static_cast<int>(br->len);
        zb->znode = nullptr;

        if (zb->lnum < c->main_first || zb->lnum >= c->leb_cnt || zb->offs < 0 ||
            zb->offs + zb->len > c->leb_size || zb->offs & 7) {
            ubifs_err(c, "bad branch %d", i);
            err = 2;
            goto out_dump;
        }
        int type = key_type(&zb->key);
        if (type >= UBIFS_TRUN_KEY) {
            ubifs_err(c, "bad key type at slot %d: %d", i, type);
            err = 3;
            goto out_dump;
        }
        if (znode->level)
            continue;
        /* Key types 0-3 are the node types of the leaves they index. */
        if (c->node_len_ranges[type][1] == 0) {
            if (zb->len != c->node_len_ranges[type][0]) {
                ubifs_err(c, "bad target node (type %d) length (%d)", type, zb->len);
                ubifs_err(c, "have to be %d", c->node_len_ranges[type][0]);
                err = 4;
                goto out_dump;
            }
        } else if (zb->len < c->node_len_ranges[type][0] || zb->len > c->node_len_ranges[type][1]) {
            ubifs_err(c, "bad target node (type %d) length (%d)", type, zb->len);
            ubifs_err(c, "have to be in range of %d-%d", c->node_len_ranges[type][0],
                      c->node_len_ranges[type][1]);
            err = 5;
            goto out_dump;
        }
    }

    for (int i = 0; i < znode->child_cnt - 1; i++) {
        const union ubifs_key *key1 = &znode->zbranch[i].key, *key2 = &znode->zbranch[i + 1].key;
        int cmp = keys_cmp(key1, key2);
        if (cmp > 0) {
            ubifs_err(c, "bad key order (keys %d and %d)", i, i + 1);
            err = 6;
            goto out_dump;
        }
        if (cmp == 0 && !is_hash_key(key1)) {
            ubifs_err(c, "keys %d and %d are not hashed but equivalent", i, i + 1);
            err = 7;
            goto out_dump;
        }
    }
    kfree(idx);
    return 0;

out_dump:
    ubifs_err(c, "bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
    ubifs_dump_node(c, idx, zbr->len);
    kfree(idx);
    return -EINVAL;
}

struct ubifs_znode *ubifs_load_znode(struct ubifs_info *c, struct ubifs_zbranch *zbr, struct ubifs_znode *parent,
                                     int iip)
{
    ubifs_assert(!zbr->znode);
    struct ubifs_znode *znode = alloc_znode(c);
    if (!znode)
        return static_cast<struct ubifs_znode *>(ERR_PTR(-ENOMEM));
    znode->parent = parent;
    int err = read_znode(c, zbr, znode);
    if (err) {
        kfree(znode);
        return static_cast<struct ubifs_znode *>(ERR_PTR(err));
    }
    ubifs_add_clean_zn(c, 1);
    zbr->znode = znode;
    znode->iip = iip;
    znode->last_used = static_cast<u32>(get_seconds());
    return znode;
}

static struct ubifs_znode *get_znode(struct ubifs_info *c, struct ubifs_znode *znode, int n)
{
    struct ubifs_zbranch *zbr = &znode->zbranch[n];
    if (zbr->znode)
        return zbr->znode;
    return ubifs_load_znode(c, zbr, znode, n);
}

int ubifs_tnc_init_root(struct ubifs_info *c)
{
    vx::mutex_guard g(c->tnc_mutex);
    if (c->zroot.znode)
        return 0;
    struct ubifs_znode *root = ubifs_load_znode(c, &c->zroot, nullptr, 0);
    return IS_ERR(root) ? static_cast<int>(PTR_ERR(root)) : 0;
}

void ubifs_tnc_close(struct ubifs_info *c)
{
    vx::mutex_guard g(c->tnc_mutex);
    if (c->cmt_list) {
        /* A failed commit leaves its list: the copies it replaced are in
         * no tree. */
        ubifs_assert(c->commit_state == CS_BROKEN);
        struct ubifs_znode *first = c->cmt_list, *znode = first;
        do {
            struct ubifs_znode *cnext = znode->cnext;
            if (test_bit(ZNODE_OBSOLETE, &znode->flags))
                kfree(znode);
            znode = cnext;
        } while (znode != first);
        c->cmt_list = nullptr;
    }
    kfree(c->gap_leb_list);
    c->gap_leb_list = nullptr;
    kfree(c->new_idx_lebs);
    c->new_idx_lebs = nullptr;
    if (c->zroot.znode) {
        long n = c->clean_zn_cnt;
        long freed = ubifs_destroy_tnc_subtree(c->zroot.znode);
        ubifs_assert(freed == n);
        atomic_sub(static_cast<int>(n), &ubifs_clean_zn_cnt);
    }
    c->zroot.znode = nullptr;
    c->clean_zn_cnt = 0;
    /* A read-only mount's replay dirtied znodes that are gone now too. */
    c->dirty_zn_cnt = 0;
    destroy_old_idx(c);
}

/* The first child of znode at or after slot n that is in memory. */
static struct ubifs_znode *first_loaded_child(struct ubifs_znode *znode, int n)
{
    if (znode->level == 0)
        return nullptr;
    for (; n < znode->child_cnt; n++)
        if (znode->zbranch[n].znode)
            return znode->zbranch[n].znode;
    return nullptr;
}

struct ubifs_znode *ubifs_tnc_levelorder_next(struct ubifs_znode *zr, struct ubifs_znode *znode)
{
    ubifs_assert(zr);
    if (unlikely(!zr))
        return nullptr;
    if (!znode)
        return zr;
    if (znode == zr)
        return first_loaded_child(zr, 0);

    int level = znode->level, moved_down = 0;
    struct ubifs_znode *cur = znode, *next;
    for (;;) {
        ubifs_assert(cur->level <= zr->level);
        /* Climb until a parent has an in-memory child right of cur. */
        next = nullptr;
        while (cur != zr) {
            next = first_loaded_child(cur->parent, cur->iip + 1);
            if (next)
                break;
            cur = cur->parent;
        }
        if (cur == zr) {
            /* This level is done: the next one starts at the left. */
            level -= 1;
            if (moved_down || level < 0)
                return nullptr;
            moved_down = 1;
            next = first_loaded_child(zr, 0);
            ubifs_assert(next);
            if (!next)
                return nullptr;
        }
        /* Down the leftmost in-memory path to the level sought; a path
         * that ends above it is passed over. */
        while (next->level > level) {
            struct ubifs_znode *child = first_loaded_child(next, 0);
            if (!child)
                break;
            next = child;
        }
        if (next->level == level) {
            ubifs_assert(next->level >= 0);
            return next;
        }
        cur = next;
    }
}

struct ubifs_znode *ubifs_tnc_postorder_first(struct ubifs_znode *znode)
{
    if (!znode)
        return nullptr;
    for (;;) {
        struct ubifs_znode *child = first_loaded_child(znode, 0);
        if (!child)
            return znode;
        znode = child;
    }
}

struct ubifs_znode *ubifs_tnc_postorder_next(struct ubifs_znode *znode)
{
    ubifs_assert(znode);
    if (unlikely(!znode) || !znode->parent)
        return nullptr;
    struct ubifs_znode *zn = first_loaded_child(znode->parent, znode->iip + 1);
    if (!zn)
        return znode->parent;
    return ubifs_tnc_postorder_first(zn);
}

long ubifs_destroy_tnc_subtree(struct ubifs_znode *znode)
{
    struct ubifs_znode *zn = ubifs_tnc_postorder_first(znode);
    long clean_freed = 0;

    ubifs_assert(zn);
    if (unlikely(!zn))
        return 0;
    for (;;) {
        /* Children go with their parent, after their own children; at
         * level 0 the pointers are cached leaf copies. */
        for (int n = 0; n < zn->child_cnt; n++) {
            if (!zn->zbranch[n].znode)
                continue;
            if (zn->level > 0 && !test_bit(ZNODE_DIRTY, &zn->zbranch[n].znode->flags))
                clean_freed += 1;
            cond_resched();
            kfree(zn->zbranch[n].znode);
        }
        if (zn == znode) {
            if (!test_bit(ZNODE_DIRTY, &zn->flags))
                clean_freed += 1;
            kfree(zn);
            return clean_freed;
        }
        zn = ubifs_tnc_postorder_next(zn);
    }
}

int ubifs_search_zbranch(const struct ubifs_znode *znode, const union ubifs_key *key, int *n)
{
    int beg = 0, end = znode->child_cnt, mid, cmp;
    const struct ubifs_zbranch *zbr = &znode->zbranch[0];

    ubifs_assert(end > beg);
    while (end > beg) {
        mid = (beg + end) >> 1;
        cmp = keys_cmp(key, &zbr[mid].key);
        if (cmp > 0) {
            beg = mid + 1;
        } else if (cmp < 0) {
            end = mid;
        } else {
            *n = mid;
            return 1;
        }
    }
    *n = end - 1;

    ubifs_assert(*n >= -1 && *n < znode->child_cnt);
    if (*n == -1)
        ubifs_assert(keys_cmp(key, &zbr[0].key) < 0);
    else
        ubifs_assert(keys_cmp(key, &zbr[*n].key) > 0);
    if (*n + 1 < znode->child_cnt)
        ubifs_assert(keys_cmp(key, &zbr[*n + 1].key) < 0);
    return 0;
}

/* Steps to the next level-0 branch in key order; -ENOENT past the end. */
int tnc_next(struct ubifs_info *c, struct ubifs_znode **zn, int *n)
{
    struct ubifs_znode *znode = *zn;
    int nn = *n + 1;
    if (nn < znode->child_cnt) {
        *n = nn;
        return 0;
    }
    for (;;) {
        struct ubifs_znode *zp = znode->parent;
        if (!zp)
            return -ENOENT;
        nn = znode->iip + 1;
        znode = zp;
        if (nn < znode->child_cnt)
            break;
    }
    for (;;) {
        struct ubifs_znode *child = get_znode(c, znode, nn);
        if (IS_ERR(child))
            return PTR_ERR(child);
        znode = child;
        nn = 0;
        if (znode->level == 0)
            break;
    }
    *zn = znode;
    *n = 0;
    return 0;
}

/* Steps to the previous level-0 branch; -ENOENT before the start. */
static int tnc_prev(struct ubifs_info *c, struct ubifs_znode **zn, int *n)
{
    struct ubifs_znode *znode = *zn;
    int nn = *n - 1;
    if (nn >= 0) {
        *n = nn;
        return 0;
    }
    for (;;) {
        struct ubifs_znode *zp = znode->parent;
        if (!zp)
            return -ENOENT;
        nn = znode->iip - 1;
        znode = zp;
        if (nn >= 0)
            break;
    }
    for (;;) {
        struct ubifs_znode *child = get_znode(c, znode, nn);
        if (IS_ERR(child))
            return PTR_ERR(child);
        znode = child;
        nn = znode->child_cnt - 1;
        if (znode->level == 0)
            break;
    }
    *zn = znode;
    *n = nn;
    return 0;
}

/* Finds the level-0 position of key: the last branch with a key at most
 * key. Returns 1 if it is equal, 0 if not, or an error. Every znode on
 * the way is stamped as used. */
int ubifs_lookup_level0(struct ubifs_info *c, const union ubifs_key *key, struct ubifs_znode **zn, int *n)
{
    struct ubifs_znode *znode = c->zroot.znode;
    u32 time = static_cast<u32>(get_seconds());
    int exact;

    ubifs_assert(key_type(key) < UBIFS_TRUN_KEY);
    if (unlikely(!znode)) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return static_cast<int>(PTR_ERR(znode));
    }
    znode->last_used = time;
    for (;;) {
        exact = ubifs_search_zbranch(znode, key, n);
        if (znode->level == 0)
            break;
        if (*n < 0)
            *n = 0;
        struct ubifs_zbranch *zbr = &znode->zbranch[*n];
        if (zbr->znode) {
            znode->last_used = time;
            znode = zbr->znode;
            continue;
        }
        znode = ubifs_load_znode(c, zbr, znode, *n);
        if (IS_ERR(znode))
            return static_cast<int>(PTR_ERR(znode));
    }
    *zn = znode;
    if (exact || !is_hash_key(key) || *n != -1)
        return exact;

    /* A branch key only bounds its subtree from below: entries of this
     * hashed key may end the level-0 znode to the left. */
    struct ubifs_znode *pz = znode;
    int pn = *n;
    int err = tnc_prev(c, &pz, &pn);
    if (err == -ENOENT) {
        *n = -1;
        return 0;
    }
    if (unlikely(err < 0))
        return err;
    if (keys_cmp(key, &pz->zbranch[pn].key)) {
        *n = -1;
        return 0;
    }
    *zn = pz;
    *n = pn;
    return 1;
}

/* The znode at the same level immediately left of znode, or nullptr. */
static struct ubifs_znode *left_znode(struct ubifs_info *c, struct ubifs_znode *znode)
{
    int level = znode->level;
    for (;;) {
        int n = znode->iip - 1;
        znode = znode->parent;
        if (!znode)
            return nullptr;
        if (n >= 0) {
            znode = get_znode(c, znode, n);
            if (IS_ERR(znode))
                return znode;
            while (znode->level != level) {
                znode = get_znode(c, znode, znode->child_cnt - 1);
                if (IS_ERR(znode))
                    return znode;
            }
            return znode;
        }
    }
}

/* The znode at the same level immediately right of znode, or nullptr. */
static struct ubifs_znode *right_znode(struct ubifs_info *c, struct ubifs_znode *znode)
{
    int level = znode->level;
    for (;;) {
        int n = znode->iip + 1;
        znode = znode->parent;
        if (!znode)
            return nullptr;
        if (n < znode->child_cnt) {
            znode = get_znode(c, znode, n);
            if (IS_ERR(znode))
                return znode;
            while (znode->level != level) {
                znode = get_znode(c, znode, 0);
                if (IS_ERR(znode))
                    return znode;
            }
            return znode;
        }
    }
}

static int key_node_type(const union ubifs_key *key)
{
    switch (key_type(key)) {
    case UBIFS_INO_KEY: return UBIFS_INO_NODE;
    case UBIFS_DATA_KEY: return UBIFS_DATA_NODE;
    case UBIFS_DENT_KEY: return UBIFS_DENT_NODE;
    default: return UBIFS_XENT_NODE;
    }
}

/* Reads the leaf node a branch points at and checks that it carries the
 * branch's key. */
int ubifs_tnc_read_node(struct ubifs_info *c, const struct ubifs_zbranch *zbr, void *node)
{
    /* A node of a bud may still be in its head's write-buffer. */
    struct ubifs_wbuf *wbuf = ubifs_get_wbuf(c, zbr->lnum);
    int err = wbuf ? ubifs_read_node_wbuf(wbuf, node, key_node_type(&zbr->key), zbr->len, zbr->lnum, zbr->offs)
                   : ubifs_read_node(c, node, key_node_type(&zbr->key), zbr->len, zbr->lnum, zbr->offs);
    if (err)
        return err;
    union ubifs_key k;
    key_read(static_cast<const u8 *>(node) + UBIFS_CH_SZ, &k);
    if (!keys_eq(&k, &zbr->key)) {
        ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        ubifs_dump_node(c, node, zbr->len);
        return -EINVAL;
    }
    if (key_node_type(&zbr->key) == UBIFS_DENT_NODE || key_node_type(&zbr->key) == UBIFS_XENT_NODE) {
        auto *dent = static_cast<const struct ubifs_dent_node *>(node);
        int nlen = dent->nlen;
        if (nlen > UBIFS_MAX_NLEN || UBIFS_DENT_NODE_SZ + nlen + 1 != zbr->len || dent->name[nlen] != 0 ||
            strnlen(reinterpret_cast<const char *>(dent->name), nlen) != static_cast<size_t>(nlen)) {
            ubifs_err(c, "bad directory entry node at LEB %d:%d", zbr->lnum, zbr->offs);
            ubifs_dump_node(c, node, zbr->len);
            return -EINVAL;
        }
    }
    return 0;
}

/* Reads the node of zbr straight from flash: 1 if a whole node of the
 * given type and length with a good CRC is there, 0 if not, or a read
 * error. */
static int try_read_node(const struct ubifs_info *c, void *buf, int type, const struct ubifs_zbranch *zbr)
{
    const struct ubifs_ch *ch = static_cast<const struct ubifs_ch *>(buf);
    int err = ubifs_leb_read(c, zbr->lnum, buf, zbr->offs, zbr->len, 1);
    if (err) {
        ubifs_err(c, "cannot read node type %d from LEB %d:%d, error %d", type, zbr->lnum, zbr->offs, err);
        return err;
    }
    if (ch->magic != UBIFS_NODE_MAGIC || ch->node_type != type || static_cast<int>(ch->len) != zbr->len)
        return 0;
    if (type == UBIFS_DATA_NODE && c->no_chk_data_crc && !c->is_mounting && !c->is_remounting_rw)
        return 1;
    u32 crc = crc32_le(0xFFFFFFFFu, static_cast<const u8 *>(buf) + 8, zbr->len - 8);
    return crc == ch->crc;
}

/* Reads the node of key at zbr where it may not be at all (a branch the
 * last commit left to a place since reused, or a read racing with GC): 1
 * with a valid node of that key in node, 0 if there is none, or a read
 * error. */
static int fallible_read_node(struct ubifs_info *c, const union ubifs_key *key, const struct ubifs_zbranch *zbr,
                              void *node)
{
    int ret = try_read_node(c, node, key_node_type(key), zbr);
    if (ret == 1) {
        union ubifs_key node_key;
        key_read(static_cast<const u8 *>(node) + UBIFS_CH_SZ, &node_key);
        if (!keys_eq(key, &node_key))
            ret = 0;
    }
    if (ret >= 0)
        ubifs_assert(ret == 0 || ret == 1);
    return ret;
}

/* Whether GC may have moved LEB lnum's nodes (and the LEB been written
 * again) since gc_sequence read gc_seq. GC stores the LEB it emptied before
 * it advances the sequence. */
static bool leb_may_have_moved(const struct ubifs_info *c, int lnum, int gc_seq)
{
    int gced_lnum = READ_ONCE(c->last_gced_lnum);
    smp_rmb();
    int seq = READ_ONCE(c->gc_sequence);
    if (seq == gc_seq)
        return false;
    if (seq != gc_seq + 1)
        return true;
    /* One collection: it matters only if it was this LEB. */
    smp_rmb();
    if (READ_ONCE(c->last_gced_lnum) != gced_lnum)
        return true;
    return gced_lnum == lnum;
}

/* Keeps a copy of the entry node of zbr, which the caller read into node,
 * on the branch. A bad entry is never kept; failing to copy is no error. */
static int lnc_add(struct ubifs_info *c, struct ubifs_zbranch *zbr, const void *node)
{
    ubifs_assert(!zbr->leaf);
    ubifs_assert(zbr->len != 0);
    ubifs_assert(is_hash_key(&zbr->key));
    int err = ubifs_validate_entry(c, static_cast<const struct ubifs_dent_node *>(node));
    if (err) {
        dump_stack();
        ubifs_dump_node(c, node, zbr->len);
        return err;
    }
    zbr->leaf = kmemdup(node, zbr->len, GFP_NOFS);
    return 0;
}

/* As lnc_add, the branch taking over the caller's buffer. */
static int lnc_add_directly(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *node)
{
    ubifs_assert(!zbr->leaf);
    ubifs_assert(zbr->len != 0);
    int err = ubifs_validate_entry(c, static_cast<const struct ubifs_dent_node *>(node));
    if (err) {
        dump_stack();
        ubifs_dump_node(c, node, zbr->len);
        return err;
    }
    zbr->leaf = node;
    return 0;
}

/* Reads the entry node of a hashed key's branch through the leaf node
 * cache. */
static int tnc_read_node_nm(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *node)
{
    ubifs_assert(is_hash_key(&zbr->key));
    if (zbr->leaf) {
        ubifs_assert(zbr->len != 0);
        memcpy(node, zbr->leaf, zbr->len);
        return 0;
    }
    int err = ubifs_tnc_read_node(c, zbr, node);
    if (err)
        return err;
    return lnc_add(c, zbr, node);
}

/* Compares the name of the entry at zbr with nm, reading the entry into
 * the leaf node cache if it is not there; fallible: a missing entry gives
 * NM_ABSENT. */
static int compare_entry_name(struct ubifs_info *c, struct ubifs_zbranch *zbr, const char *nm, int nlen,
                              bool fallible)
{
    if (!zbr->leaf) {
        void *node = kmalloc(zbr->len, GFP_NOFS);
        if (!node)
            return -ENOMEM;
        int err = fallible ? fallible_read_node(c, &zbr->key, zbr, node) : ubifs_tnc_read_node(c, zbr, node);
        if (fallible && err == 1)
            err = 0;
        else if (fallible && err == 0)
            err = NM_ABSENT;
        if (!err)
            err = lnc_add_directly(c, zbr, node);
        if (err) {
            kfree(node);
            return err;
        }
    }
    auto *dent = static_cast<const struct ubifs_dent_node *>(zbr->leaf);
    int len = min_t(int, dent->nlen, nlen);
    int cmp = memcmp(dent->name, nm, len);
    if (cmp)
        return cmp < 0 ? NM_LESS : NM_GREATER;
    if (dent->nlen == nlen)
        return NM_MATCH;
    return dent->nlen < nlen ? NM_LESS : NM_GREATER;
}

static int matches_name(struct ubifs_info *c, struct ubifs_zbranch *zbr, const char *nm, int nlen)
{
    return compare_entry_name(c, zbr, nm, nlen, false);
}

static int fallible_matches_name(struct ubifs_info *c, struct ubifs_zbranch *zbr, const char *nm, int nlen)
{
    return compare_entry_name(c, zbr, nm, nlen, true);
}

/* Stepping left found (*zn, *n) holding a key below the collision run:
 * the run starts right after it. At the end of its znode, that is before
 * slot 0 of the next one. */
static int run_start_after(struct ubifs_info *c, struct ubifs_znode **zn, int *n)
{
    if (*n != (*zn)->child_cnt - 1)
        return 0;
    int err = tnc_next(c, zn, n);
    if (err) {
        ubifs_assert(0);
        return err == -ENOENT ? -EINVAL : err;
    }
    ubifs_assert(*n == 0);
    *n = -1;
    return 0;
}

/* Among the entries of key, from a position (*zn, *n) holding one of them:
 * 1 with (*zn, *n) at the entry named nm; 0 with (*zn, *n) at the entry
 * after which an entry named nm belongs (*n -1: before the first of *zn). */
static int resolve_collision(struct ubifs_info *c, const union ubifs_key *key, struct ubifs_znode **zn, int *n,
                             const char *nm, int nlen)
{
    int err = matches_name(c, &(*zn)->zbranch[*n], nm, nlen);
    if (unlikely(err < 0))
        return err;
    if (err == NM_MATCH)
        return 1;

    if (err == NM_GREATER) {
        for (;;) {
            err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(*n == 0);
                *n = -1;
                return 0;
            }
            if (err < 0)
                return err;
            if (keys_cmp(&(*zn)->zbranch[*n].key, key))
                return run_start_after(c, zn, n);
            err = matches_name(c, &(*zn)->zbranch[*n], nm, nlen);
            if (err < 0)
                return err;
            if (err == NM_LESS)
                return 0;
            if (err == NM_MATCH)
                return 1;
        }
    }

    /* NM_LESS: the name lies to the right. */
    struct ubifs_znode *znode = *zn;
    int nn = *n;
    for (;;) {
        err = tnc_next(c, &znode, &nn);
        if (err == -ENOENT)
            return 0;
        if (err < 0)
            return err;
        if (keys_cmp(&znode->zbranch[nn].key, key))
            return 0;
        err = matches_name(c, &znode->zbranch[nn], nm, nlen);
        if (err < 0)
            return err;
        if (err == NM_GREATER)
            return 0;
        *zn = znode;
        *n = nn;
        if (err == NM_MATCH)
            return 1;
    }
}

/* resolve_collision for replay and recovery, where the last committed
 * index may hold branches whose nodes are gone from the medium. Without
 * the name, a removal takes such a dangling branch of the key instead
 * (1, positioned at it); an addition never does. */
static int fallible_resolve_collision(struct ubifs_info *c, const union ubifs_key *key, struct ubifs_znode **zn,
                                      int *n, const char *nm, int nlen, int adding)
{
    struct ubifs_znode *o_znode = nullptr, *znode = *zn;
    int o_n = 0, nn = *n, unsure = 0;
    int cmp = fallible_matches_name(c, &znode->zbranch[nn], nm, nlen);
    if (unlikely(cmp < 0))
        return cmp;
    if (cmp == NM_MATCH)
        return 1;
    if (cmp == NM_ABSENT) {
        o_znode = znode;
        o_n = nn;
        unsure = 1;
    } else if (!adding) {
        unsure = 1;
    }

    if (cmp == NM_GREATER || unsure) {
        /* Look left. */
        for (;;) {
            int err = tnc_prev(c, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(*n == 0);
                *n = -1;
                break;
            }
            if (err < 0)
                return err;
            if (keys_cmp(&(*zn)->zbranch[*n].key, key)) {
                err = run_start_after(c, zn, n);
                if (err)
                    return err;
                break;
            }
            err = fallible_matches_name(c, &(*zn)->zbranch[*n], nm, nlen);
            if (err < 0)
                return err;
            if (err == NM_MATCH)
                return 1;
            if (err == NM_ABSENT) {
                o_znode = *zn;
                o_n = *n;
                continue;
            }
            if (!adding)
                continue;
            if (err == NM_LESS)
                break;
            unsure = 0;
        }
    }

    if (cmp == NM_LESS || unsure) {
        /* Look right, from where the search started. */
        *zn = znode;
        *n = nn;
        for (;;) {
            int err = tnc_next(c, &znode, &nn);
            if (err == -ENOENT)
                break;
            if (err < 0)
                return err;
            if (keys_cmp(&znode->zbranch[nn].key, key))
                break;
            err = fallible_matches_name(c, &znode->zbranch[nn], nm, nlen);
            if (err < 0)
                return err;
            if (err == NM_GREATER)
                break;
            *zn = znode;
            *n = nn;
            if (err == NM_MATCH)
                return 1;
            if (err == NM_ABSENT) {
                o_znode = znode;
                o_n = nn;
            }
        }
    }

    if (adding || !o_znode)
        return 0;
    *zn = o_znode;
    *n = o_n;
    return 1;
}

int ubifs_tnc_locate(struct ubifs_info *c, const union ubifs_key *key, void *node, int *lnum, int *offs)
{
    struct ubifs_znode *znode;
    struct ubifs_zbranch zbr, *zt;
    int n, found, err, gc_seq;

    {
        vx::mutex_guard g(c->tnc_mutex);
        found = ubifs_lookup_level0(c, key, &znode, &n);
        if (found < 0)
            return found;
        if (!found)
            return -ENOENT;
        zt = &znode->zbranch[n];
        if (lnum) {
            *lnum = zt->lnum;
            *offs = zt->offs;
        }
        if (is_hash_key(key))
            return tnc_read_node_nm(c, zt, node);
        /* Inode and data nodes are read without the lock; GC may move
         * them meanwhile, which the sequence tells. */
        zbr = *zt;
        gc_seq = READ_ONCE(c->gc_sequence);
    }

    if (ubifs_get_wbuf(c, zbr.lnum))
        return ubifs_tnc_read_node(c, &zbr, node);
    err = fallible_read_node(c, key, &zbr, node);
    if (err == 1 && !leb_may_have_moved(c, zbr.lnum, gc_seq))
        return 0;

    /* Unreadable, not there, or maybe moved: look again under the lock. */
    vx::mutex_guard g(c->tnc_mutex);
    found = ubifs_lookup_level0(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (!found)
        return -ENOENT;
    zt = &znode->zbranch[n];
    if (lnum) {
        *lnum = zt->lnum;
        *offs = zt->offs;
    }
    return ubifs_tnc_read_node(c, zt, node);
}

int ubifs_tnc_lookup(struct ubifs_info *c, const union ubifs_key *key, void *node)
{
    return ubifs_tnc_locate(c, key, node, nullptr, nullptr);
}

/* The entry named nm among the colliding entries of key, into node. */
static int do_lookup_nm(struct ubifs_info *c, const union ubifs_key *key, void *node, const char *nm, int nlen)
{
    struct ubifs_znode *znode;
    int n;
    vx::mutex_guard g(c->tnc_mutex);
    int found = ubifs_lookup_level0(c, key, &znode, &n);
    if (!found)
        return -ENOENT;
    if (found < 0)
        return found;
    ubifs_assert(n >= 0);
    found = resolve_collision(c, key, &znode, &n, nm, nlen);
    if (found < 0)
        return found;
    if (!found)
        return -ENOENT;
    return tnc_read_node_nm(c, &znode->zbranch[n], node);
}

int ubifs_tnc_lookup_nm(struct ubifs_info *c, const union ubifs_key *key, void *node, const char *name, int nlen)
{
    /* Most hashes name one entry: try the entry the key finds first. */
    int err = ubifs_tnc_lookup(c, key, node);
    if (err)
        return err;
    auto *dent = static_cast<const struct ubifs_dent_node *>(node);
    if (dent->nlen == nlen && !memcmp(dent->name, name, nlen))
        return 0;
    return do_lookup_nm(c, key, node, name, nlen);
}

/* The entry after (key, name), or the first entry at or after key when
 * name is none, of the same inode and key type. Returns a node the caller
 * frees with its key in *key, or an error pointer (-ENOENT at the end). */
struct ubifs_dent_node *ubifs_tnc_next_ent(struct ubifs_info *c, union ubifs_key *key, const char *name, int nlen)
{
    struct ubifs_znode *znode;
    int n, err, type = key_type(key);
    struct ubifs_zbranch *zbr;
    struct ubifs_dent_node *dent;

    ubifs_assert(is_hash_key(key));
    vx::mutex_guard g(c->tnc_mutex);
    err = ubifs_lookup_level0(c, key, &znode, &n);
    if (unlikely(err < 0))
        return static_cast<struct ubifs_dent_node *>(ERR_PTR(err));
    if (name && nlen > 0) {
        if (err == 1) {
            err = resolve_collision(c, key, &znode, &n, name, nlen);
            if (unlikely(err < 0))
                return static_cast<struct ubifs_dent_node *>(ERR_PTR(err));
        }
        err = tnc_next(c, &znode, &n);
        if (unlikely(err))
            return static_cast<struct ubifs_dent_node *>(ERR_PTR(err));
    } else if (err == 0) {
        err = tnc_next(c, &znode, &n);
        if (unlikely(err))
            return static_cast<struct ubifs_dent_node *>(ERR_PTR(err));
    } else {
        /* The first entry of the key: the search may have landed inside
         * a run of colliding ones. */
        for (;;) {
            struct ubifs_znode *pz = znode;
            int pn = n;
            err = tnc_prev(c, &pz, &pn);
            if (err == -ENOENT)
                break;
            if (unlikely(err))
                return static_cast<struct ubifs_dent_node *>(ERR_PTR(err));
            if (!keys_eq(&pz->zbranch[pn].key, key))
                break;
            znode = pz;
            n = pn;
        }
    }

    zbr = &znode->zbranch[n];
    dent = static_cast<struct ubifs_dent_node *>(kmalloc(zbr->len, GFP_NOFS));
    if (unlikely(!dent))
        return static_cast<struct ubifs_dent_node *>(ERR_PTR(-ENOMEM));
    if (key_inum(&zbr->key) != key_inum(key) || key_type(&zbr->key) != type) {
        err = -ENOENT;
        goto out_free;
    }
    err = tnc_read_node_nm(c, zbr, dent);
    if (unlikely(err))
        goto out_free;
    *key = zbr->key;
    return dent;

out_free:
    kfree(dent);
    return static_cast<struct ubifs_dent_node *>(ERR_PTR(err));
}
}

/* ---- changing the tree ---- */

namespace {

/* Entries of bottom_up_buf allocated at first use; deeper trees get one
 * per level. */
constexpr int BOTTOM_UP_HEIGHT = 64;


/* The committed node at (lnum, len) is garbage now. */
int add_dirt(struct ubifs_info *c, int lnum, int dirt)
{
    return ubifs_update_one_lp(c, lnum, LPROPS_NC, dirt, 0, 0);
}

int add_idx_dirt(struct ubifs_info *c, int lnum, int dirt)
{
    c->calc_idx_sz -= UBIFS_ALIGN(dirt, 8);
    return add_dirt(c, lnum, dirt);
}

int insert_old_idx(struct ubifs_info *c, int lnum, int offs)
{
    auto *old_idx = static_cast<struct ubifs_old_idx *>(kmalloc(sizeof(struct ubifs_old_idx), GFP_NOFS));
    if (unlikely(!old_idx))
        return -ENOMEM;
    old_idx->lnum = lnum;
    old_idx->offs = offs;

    struct rb_node **p = &c->old_idx.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *o = rb_entry(parent, struct ubifs_old_idx, rb);
        if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs)) {
            p = &(*p)->rb_left;
        } else if (lnum > o->lnum || offs > o->offs) {
            p = &(*p)->rb_right;
        } else {
            ubifs_err(c, "old idx added twice!");
            kfree(old_idx);
            return 0;
        }
    }
    rb_link_node(&old_idx->rb, parent, p);
    rb_insert_color(&old_idx->rb, &c->old_idx);
    return 0;
}

/* As insert_old_idx_znode, and the branch forgets the place. */
int ins_clr_old_idx_znode(struct ubifs_info *c, struct ubifs_znode *znode)
{
    struct ubifs_zbranch *zbr = committed_branch(c, znode);
    if (!zbr->len)
        return 0;
    int err = insert_old_idx(c, zbr->lnum, zbr->offs);
    if (err)
        return err;
    zbr->lnum = zbr->offs = zbr->len = 0;
    return 0;
}

/* A writable copy of a znode the running commit holds. */
struct ubifs_znode *copy_znode(struct ubifs_info *c, struct ubifs_znode *znode)
{
    auto *zn = static_cast<struct ubifs_znode *>(kmalloc(c->max_znode_sz, GFP_NOFS));
    if (unlikely(!zn))
        return static_cast<struct ubifs_znode *>(ERR_PTR(-ENOMEM));
    memcpy(zn, znode, c->max_znode_sz);
    zn->cnext = nullptr;
    __set_bit(ZNODE_DIRTY, &zn->flags);
    __clear_bit(ZNODE_COW, &zn->flags);
    ubifs_assert(!test_bit(ZNODE_OBSOLETE, &znode->flags));
    __set_bit(ZNODE_OBSOLETE, &znode->flags);
    if (znode->level != 0) {
        for (int i = 0; i < zn->child_cnt; i++)
            if (zn->zbranch[i].znode)
                zn->zbranch[i].znode->parent = zn;
    }
    c->dirty_zn_cnt++;
    return zn;
}

/* Makes the znode of branch zbr writable: dirty, and copied first if the
 * commit holds it. */
struct ubifs_znode *dirty_cow_znode(struct ubifs_info *c, struct ubifs_zbranch *zbr)
{
    struct ubifs_znode *znode = zbr->znode;
    int err;

    if (!test_bit(ZNODE_COW, &znode->flags)) {
        if (!__test_and_set_bit(ZNODE_DIRTY, &znode->flags)) {
            c->dirty_zn_cnt++;
            ubifs_add_clean_zn(c, -1);
            /* Its committed index node is garbage now. */
            err = add_idx_dirt(c, zbr->lnum, zbr->len);
            if (unlikely(err))
                return static_cast<struct ubifs_znode *>(ERR_PTR(err));
        }
        return znode;
    }

    struct ubifs_znode *zn = copy_znode(c, znode);
    if (IS_ERR(zn))
        return zn;
    err = 0;
    if (zbr->len) {
        err = insert_old_idx(c, zbr->lnum, zbr->offs);
        if (unlikely(err))
            return static_cast<struct ubifs_znode *>(ERR_PTR(err));
        err = add_idx_dirt(c, zbr->lnum, zbr->len);
    }
    zbr->znode = zn;
    zbr->lnum = zbr->offs = zbr->len = 0;
    if (unlikely(err))
        return static_cast<struct ubifs_znode *>(ERR_PTR(err));
    return zn;
}

/* Makes znode and every znode above it writable; returns the (possibly
 * copied) znode. */
struct ubifs_znode *dirty_cow_bottom_up(struct ubifs_info *c, struct ubifs_znode *znode)
{
    int *path = c->bottom_up_buf, p = 0;
    int height = c->zroot.znode->level;

    ubifs_assert(c->zroot.znode);
    if (!path || height > BOTTOM_UP_HEIGHT) {
        int want = height > BOTTOM_UP_HEIGHT ? height : BOTTOM_UP_HEIGHT;
        kfree(c->bottom_up_buf);
        c->bottom_up_buf = static_cast<int *>(kmalloc(want * sizeof(int), GFP_NOFS));
        if (!c->bottom_up_buf)
            return static_cast<struct ubifs_znode *>(ERR_PTR(-ENOMEM));
        path = c->bottom_up_buf;
    }
    if (c->zroot.znode->level) {
        /* Climb while the path above needs work. */
        for (;;) {
            struct ubifs_znode *zp = znode->parent;
            if (!zp)
                break;
            ubifs_assert(p < height);
            path[p++] = znode->iip;
            if (!zp->cnext && test_bit(ZNODE_DIRTY, &znode->flags))
                break;
            znode = zp;
        }
    }
    /* Come down again, making each branch on the path writable. */
    for (;;) {
        struct ubifs_znode *zp = znode->parent;
        if (zp) {
            ubifs_assert(path[p - 1] >= 0 && path[p - 1] < zp->child_cnt);
            znode = dirty_cow_znode(c, &zp->zbranch[path[--p]]);
        } else {
            ubifs_assert(znode == c->zroot.znode);
            znode = dirty_cow_znode(c, &c->zroot);
        }
        if (IS_ERR(znode) || !p)
            break;
        ubifs_assert(path[p - 1] >= 0 && path[p - 1] < znode->child_cnt);
        znode = znode->zbranch[path[p - 1]].znode;
    }
    return znode;
}

bool needs_cow_bottom_up(const struct ubifs_znode *znode)
{
    return znode->cnext || !test_bit(ZNODE_DIRTY, &znode->flags);
}

/* As ubifs_lookup_level0, making every znode on the path writable. */
int lookup_level0_dirty(struct ubifs_info *c, const union ubifs_key *key, struct ubifs_znode **zn, int *n)
{
    struct ubifs_znode *znode;
    u32 time = static_cast<u32>(get_seconds());
    int exact;

    if (!c->zroot.znode) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }
    znode = dirty_cow_znode(c, &c->zroot);
    if (IS_ERR(znode))
        return PTR_ERR(znode);
    znode->last_used = time;
    for (;;) {
        exact = ubifs_search_zbranch(znode, key, n);
        if (znode->level == 0)
            break;
        if (*n < 0)
            *n = 0;
        struct ubifs_zbranch *zbr = &znode->zbranch[*n];
        if (zbr->znode) {
            znode->last_used = time;
        } else {
            struct ubifs_znode *child = ubifs_load_znode(c, zbr, znode, *n);
            if (IS_ERR(child))
                return PTR_ERR(child);
        }
        znode = dirty_cow_znode(c, zbr);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }
    *zn = znode;
    if (exact || !is_hash_key(key) || *n != -1)
        return exact;

    /* Entries of one hashed key may end in the znode to the left. */
    int nn = *n;
    int err = tnc_prev(c, &znode, &nn);
    if (err == -ENOENT) {
        *n = -1;
        return 0;
    }
    if (unlikely(err < 0))
        return err;
    if (keys_cmp(key, &znode->zbranch[nn].key)) {
        *n = -1;
        return 0;
    }
    if (needs_cow_bottom_up(znode)) {
        znode = dirty_cow_bottom_up(c, znode);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }
    *zn = znode;
    *n = nn;
    return 1;
}

void insert_zbranch(struct ubifs_znode *znode, const struct ubifs_zbranch *zbr, int n)
{
    ubifs_assert(test_bit(ZNODE_DIRTY, &znode->flags));
    if (znode->level) {
        for (int i = znode->child_cnt; i > n; i--) {
            znode->zbranch[i] = znode->zbranch[i - 1];
            if (znode->zbranch[i].znode)
                znode->zbranch[i].znode->iip = i;
        }
        if (zbr->znode)
            zbr->znode->iip = n;
    } else {
        for (int i = znode->child_cnt; i > n; i--)
            znode->zbranch[i] = znode->zbranch[i - 1];
    }
    znode->zbranch[n] = *zbr;
    znode->child_cnt += 1;
    /* A new first key: the committed node's place must be kept by the
     * old-index tree if this znode is split before the next commit. */
    if (n == 0)
        znode->key_changed = 1;
}

/* Pulls the lowered first key of znode up into its ancestors. */
void correct_parent_keys(const struct ubifs_info *c, struct ubifs_znode *znode)
{
    (void)c;
    ubifs_assert(znode->parent && znode->iip == 0);
    union ubifs_key *key = &znode->zbranch[0].key;
    union ubifs_key *key1 = &znode->parent->zbranch[0].key;
    while (keys_cmp(key, key1) < 0) {
        *key1 = *key;
        znode = znode->parent;
        znode->key_changed = 1;
        if (!znode->parent || znode->iip)
            break;
        key1 = &znode->parent->zbranch[0].key;
    }
}

bool is_data_of(const union ubifs_key *k, u32 inum)
{
    return key_type(k) == UBIFS_DATA_KEY && key_inum(k) == inum;
}

/* Inserts branch zbr at slot n of level-0 znode, splitting full znodes up
 * to the root. */
int tnc_insert(struct ubifs_info *c, struct ubifs_znode *znode, struct ubifs_zbranch *zbr, int n)
{
    struct ubifs_znode *zn, *zi, *zp;
    int i, keep, move, appending = 0;
    union ubifs_key *key = &zbr->key, *key1;

    ubifs_assert(n >= 0 && n <= c->fanout);

again:
    zp = znode->parent;
    if (znode->child_cnt < c->fanout) {
        ubifs_assert(n != c->fanout);
        insert_zbranch(znode, zbr, n);
        if (n == 0 && zp && znode->iip == 0)
            correct_parent_keys(c, znode);
        return 0;
    }

    /* Full: split. A znode whose first key changed keeps its committed
     * node's place in the old-index tree. */
    if (znode->key_changed)
        (void)ins_clr_old_idx_znode(c, znode);

    zn = alloc_znode(c);
    if (!zn)
        return -ENOMEM;
    zn->parent = zp;
    zn->level = znode->level;

    /* Where to split: a run of one file's data appended at the end starts
     * a new znode; a znode starting with a run of one file's data splits
     * at the end of it. */
    bool run_check = false;
    if (znode->level == 0 && key_type(key) == UBIFS_DATA_KEY) {
        if (n == c->fanout) {
            key1 = &znode->zbranch[n - 1].key;
            if (is_data_of(key1, key_inum(key)))
                appending = 1;
        } else {
            run_check = true;
        }
    } else if (appending && n != c->fanout) {
        appending = 0;
        run_check = true;
    }
    bool placed = false;
    if (run_check && n >= (c->fanout + 1) / 2) {
        key1 = &znode->zbranch[0].key;
        if (is_data_of(key1, key_inum(key))) {
            key1 = &znode->zbranch[n].key;
            if (!is_data_of(key1, key_inum(key))) {
                keep = n;
                move = c->fanout - keep;
                zi = znode;
                placed = true;
            }
        }
    }
    if (!placed) {
        if (appending) {
            keep = c->fanout;
            move = 0;
        } else {
            keep = (c->fanout + 1) / 2;
            move = c->fanout - keep;
        }
        if (n < keep) {
            /* The new branch stays in the old znode. */
            zi = znode;
            move += 1;
            keep -= 1;
        } else {
            zi = zn;
            n -= keep;
            if (zn->level != 0)
                zbr->znode->parent = zn;
        }
    }

    __set_bit(ZNODE_DIRTY, &zn->flags);
    c->dirty_zn_cnt++;
    zn->child_cnt = move;
    znode->child_cnt = keep;
    for (i = 0; i < move; i++) {
        zn->zbranch[i] = znode->zbranch[keep + i];
        if (zn->level != 0 && zn->zbranch[i].znode) {
            zn->zbranch[i].znode->parent = zn;
            zn->zbranch[i].znode->iip = i;
        }
    }
    insert_zbranch(zi, zbr, n);

    if (zp) {
        if (n == 0 && zi == znode && znode->iip == 0)
            correct_parent_keys(c, znode);
        /* One level up goes a branch to the new znode. */
        n = znode->iip + 1;
        zbr->key = zn->zbranch[0].key;
        zbr->znode = zn;
        zbr->lnum = zbr->offs = zbr->len = 0;
        znode = zp;
        key = &zbr->key;
        goto again;
    }

    /* The root was split: a new root above both halves. */
    zi = alloc_znode(c);
    if (!zi)
        return -ENOMEM;
    zi->child_cnt = 2;
    zi->level = znode->level + 1;
    __set_bit(ZNODE_DIRTY, &zi->flags);
    c->dirty_zn_cnt++;
    zi->zbranch[0].key = znode->zbranch[0].key;
    zi->zbranch[0].znode = znode;
    zi->zbranch[0].lnum = c->zroot.lnum;
    zi->zbranch[0].offs = c->zroot.offs;
    zi->zbranch[0].len = c->zroot.len;
    zi->zbranch[1].key = zn->zbranch[0].key;
    zi->zbranch[1].znode = zn;
    c->zroot.lnum = c->zroot.offs = c->zroot.len = 0;
    c->zroot.znode = zi;
    zn->parent = zi;
    zn->iip = 1;
    znode->parent = zi;
    znode->iip = 0;
    return 0;
}

/* Frees a dirty znode that leaves the tree, or hands it to the running
 * commit to free. */
void drop_znode(struct ubifs_info *c, struct ubifs_znode *znode)
{
    ubifs_assert(test_bit(ZNODE_DIRTY, &znode->flags) && !test_bit(ZNODE_OBSOLETE, &znode->flags));
    c->dirty_zn_cnt--;
    if (znode->cnext) {
        __set_bit(ZNODE_OBSOLETE, &znode->flags);
        ubifs_add_clean_zn(c, 1);
    } else {
        kfree(znode);
    }
}

/* Removes slot n of level-0 znode, removing znodes left empty and
 * collapsing a root with one branch. */
int tnc_delete(struct ubifs_info *c, struct ubifs_znode *znode, int n)
{
    struct ubifs_zbranch *zbr;
    struct ubifs_znode *zp;
    int i, err;

    ubifs_assert(znode->level == 0 && n >= 0 && n < c->fanout);
    zbr = &znode->zbranch[n];
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
    err = add_dirt(c, zbr->lnum, zbr->len);
    if (err) {
        ubifs_dump_znode(c, znode);
        return err;
    }
    for (i = n; i < znode->child_cnt - 1; i++)
        znode->zbranch[i] = znode->zbranch[i + 1];
    znode->child_cnt -= 1;
    if (znode->child_cnt > 0)
        return 0;

    /* Empty: it and every ancestor left empty go. */
    do {
        zp = znode->parent;
        n = znode->iip;
        err = insert_old_idx_znode(c, znode);
        if (err)
            return err;
        drop_znode(c, znode);
        znode = zp;
    } while (znode->child_cnt == 1);

    znode->child_cnt -= 1;
    ubifs_assert(znode->level != 0);
    for (i = n; i < znode->child_cnt; i++) {
        znode->zbranch[i] = znode->zbranch[i + 1];
        if (znode->zbranch[i].znode)
            znode->zbranch[i].znode->iip = i;
    }

    /* A root with one branch gives way to its child. */
    if (!znode->parent) {
        while (znode->child_cnt == 1 && znode->level != 0) {
            zp = znode;
            zbr = &znode->zbranch[0];
            znode = get_znode(c, znode, 0);
            if (IS_ERR(znode))
                return PTR_ERR(znode);
            znode = dirty_cow_znode(c, zbr);
            if (IS_ERR(znode))
                return PTR_ERR(znode);
            znode->parent = nullptr;
            znode->iip = 0;
            if (c->zroot.len) {
                err = insert_old_idx(c, c->zroot.lnum, c->zroot.offs);
                if (err)
                    return err;
            }
            c->zroot.lnum = zbr->lnum;
            c->zroot.offs = zbr->offs;
            c->zroot.len = zbr->len;
            c->zroot.znode = znode;
            drop_znode(c, zp);
        }
    }
    return 0;
}

/* The leaf of zbr was written anew at (lnum, offs): the old copy is
 * garbage. The new place is stored even if accounting the dirt failed. */
int move_leaf(struct ubifs_info *c, struct ubifs_zbranch *zbr, int lnum, int offs, int len)
{
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
    int err = add_dirt(c, zbr->lnum, zbr->len);
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
    return err;
}

}  // namespace

extern "C" {

int ubifs_tnc_add(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len)
{
    struct ubifs_znode *znode;
    int found, n, err = 0;

    vx::mutex_guard g(c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (!found) {
        struct ubifs_zbranch zbr;
        memset(&zbr, 0, sizeof(zbr));
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        err = tnc_insert(c, znode, &zbr, n + 1);
    } else if (found == 1) {
        err = move_leaf(c, &znode->zbranch[n], lnum, offs, len);
    } else {
        err = found;
    }
    return dbg_check_tnc_after(c, err);
}

int ubifs_tnc_add_nm(struct ubifs_info *c, const union ubifs_key *key, int lnum, int offs, int len,
                     const char *name, int nlen)
{
    struct ubifs_znode *znode;
    int found, n;

    {
        vx::mutex_guard g(c->tnc_mutex);
        found = lookup_level0_dirty(c, key, &znode, &n);
        if (found < 0)
            return found;
        if (found == 1) {
            found = c->replaying ? fallible_resolve_collision(c, key, &znode, &n, name, nlen, 1)
                                 : resolve_collision(c, key, &znode, &n, name, nlen);
            if (found < 0)
                return found;
            if (needs_cow_bottom_up(znode)) {
                znode = dirty_cow_bottom_up(c, znode);
                if (IS_ERR(znode))
                    return PTR_ERR(znode);
            }
            if (found == 1)
                return dbg_check_tnc_after(c, move_leaf(c, &znode->zbranch[n], lnum, offs, len));
        }
        struct ubifs_zbranch zbr;
        memset(&zbr, 0, sizeof(zbr));
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        if (tnc_insert(c, znode, &zbr, n + 1))
            return -ENOMEM;
        if (!c->replaying)
            return dbg_check_tnc_after(c, 0);
    }
    /* The last committed index may still hold a branch of this key whose
     * entry is gone from the medium: no name matches it, so it goes now. */
    return ubifs_tnc_remove_nm(c, key, "", 0);
}

int ubifs_tnc_replace(struct ubifs_info *c, const union ubifs_key *key, int old_lnum, int old_offs, int lnum,
                      int offs, int len)
{
    struct ubifs_znode *znode;
    int found, n, err = 0;
    auto at_old = [&](const struct ubifs_zbranch *z) { return z->lnum == old_lnum && z->offs == old_offs; };
    auto update = [&](struct ubifs_zbranch *z) {
        kfree(z->leaf);
        z->leaf = nullptr;
        int e = add_dirt(c, z->lnum, z->len);
        if (!e) {
            z->lnum = lnum;
            z->offs = offs;
            z->len = len;
        }
        return e;
    };

    vx::mutex_guard g(c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (found) {
        if (at_old(&znode->zbranch[n]))
            return dbg_check_tnc_after(c, update(&znode->zbranch[n]));
        if (is_hash_key(key)) {
            /* Another entry of the same key may be the moved one. */
            for (int dir = 0; dir < 2; dir++) {
                struct ubifs_znode *zn = znode;
                int nn = n;
                for (;;) {
                    err = dir == 0 ? tnc_prev(c, &zn, &nn) : tnc_next(c, &zn, &nn);
                    if (err == -ENOENT)
                        break;
                    if (err)
                        return err;
                    if (keys_cmp(&zn->zbranch[nn].key, key))
                        break;
                    if (at_old(&zn->zbranch[nn])) {
                        if (needs_cow_bottom_up(zn)) {
                            zn = dirty_cow_bottom_up(c, zn);
                            if (IS_ERR(zn))
                                return PTR_ERR(zn);
                        }
                        return dbg_check_tnc_after(c, update(&zn->zbranch[nn]));
                    }
                }
            }
        }
    }
    /* Nothing points at the old place: the moved copy is garbage. */
    return dbg_check_tnc_after(c, add_dirt(c, lnum, len));
}

int ubifs_tnc_remove(struct ubifs_info *c, const union ubifs_key *key)
{
    struct ubifs_znode *znode;
    int found, n;

    vx::mutex_guard g(c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (found == 1)
        return dbg_check_tnc_after(c, tnc_delete(c, znode, n));
    return dbg_check_tnc_after(c, 0);
}

int ubifs_tnc_remove_nm(struct ubifs_info *c, const union ubifs_key *key, const char *name, int nlen)
{
    struct ubifs_znode *znode;
    int found, n;

    vx::mutex_guard g(c->tnc_mutex);
    found = lookup_level0_dirty(c, key, &znode, &n);
    if (found <= 0)
        return dbg_check_tnc_after(c, found);
    found = c->replaying ? fallible_resolve_collision(c, key, &znode, &n, name, nlen, 0)
                         : resolve_collision(c, key, &znode, &n, name, nlen);
    if (found <= 0)
        return dbg_check_tnc_after(c, found);
    if (needs_cow_bottom_up(znode)) {
        znode = dirty_cow_bottom_up(c, znode);
        if (IS_ERR(znode))
            return PTR_ERR(znode);
    }
    return dbg_check_tnc_after(c, tnc_delete(c, znode, n));
}

int ubifs_tnc_remove_range(struct ubifs_info *c, const union ubifs_key *from_key, const union ubifs_key *to_key)
{
    struct ubifs_znode *znode;
    int i, n, k, err;

    vx::mutex_guard g(c->tnc_mutex);
    for (;;) {
        err = ubifs_lookup_level0(c, from_key, &znode, &n);
        if (err < 0)
            return err;
        if (!err) {
            err = tnc_next(c, &znode, &n);
            if (err == -ENOENT)
                return dbg_check_tnc_after(c, 0);
            if (err < 0)
                return err;
            if (keys_cmp(&znode->zbranch[n].key, to_key) > 0)
                return dbg_check_tnc_after(c, 0);
        }
        if (needs_cow_bottom_up(znode)) {
            znode = dirty_cow_bottom_up(c, znode);
            if (IS_ERR(znode))
                return PTR_ERR(znode);
        }
        /* The rest of the range in this znode goes in one sweep. */
        for (i = n + 1, k = 0; i < znode->child_cnt; i++, k++) {
            if (keys_cmp(&znode->zbranch[i].key, to_key) > 0)
                break;
            kfree(znode->zbranch[i].leaf);
            znode->zbranch[i].leaf = nullptr;
            err = add_dirt(c, znode->zbranch[i].lnum, znode->zbranch[i].len);
            if (err) {
                ubifs_dump_znode(c, znode);
                return err;
            }
        }
        if (k) {
            for (i = n + 1 + k; i < znode->child_cnt; i++)
                znode->zbranch[i - k] = znode->zbranch[i];
            znode->child_cnt -= k;
        }
        err = tnc_delete(c, znode, n);
        if (err)
            return err;
    }
}

int ubifs_tnc_remove_ino(struct ubifs_info *c, ino_t inum)
{
    union ubifs_key key1, key2;
    struct ubifs_dent_node *xent, *pxent = nullptr;
    const char *nm = nullptr;
    int nlen = 0;

    xent_key_init_hash(&key1, static_cast<u32>(inum), 0);
    for (;;) {
        xent = ubifs_tnc_next_ent(c, &key1, nm, nlen);
        if (IS_ERR(xent)) {
            int err = static_cast<int>(PTR_ERR(xent));
            kfree(pxent);
            if (err == -ENOENT)
                break;
            return err;
        }
        u32 xattr_inum = static_cast<u32>(xent->inum);
        int err = ubifs_tnc_remove_nm(c, &key1, reinterpret_cast<const char *>(xent->name), xent->nlen);
        if (!err) {
            ino_key_init(&key1, xattr_inum);
            ino_key_init(&key2, xattr_inum);
            key2.u32[1] = 0xFFFFFFFFu;
            err = ubifs_tnc_remove_range(c, &key1, &key2);
        }
        if (err) {
            kfree(pxent);
            kfree(xent);
            return err;
        }
        kfree(pxent);
        pxent = xent;
        key_read(xent->key, &key1);
        nm = reinterpret_cast<const char *>(xent->name);
        nlen = xent->nlen;
    }
    ino_key_init(&key1, static_cast<u32>(inum));
    ino_key_init(&key2, static_cast<u32>(inum));
    key2.u32[1] = 0xFFFFFFFFu;
    return ubifs_tnc_remove_range(c, &key1, &key2);
}

}  // extern "C"


extern "C" {

/* The branch that holds znode's committed place: its parent's, or the
 * root branch. */
struct ubifs_zbranch *committed_branch(struct ubifs_info *c, struct ubifs_znode *znode)
{
    return znode->parent ? &znode->parent->zbranch[znode->iip] : &c->zroot;
}

int insert_old_idx_znode(struct ubifs_info *c, struct ubifs_znode *znode)
{
    struct ubifs_zbranch *zbr = committed_branch(c, znode);
    if (zbr->len)
        return insert_old_idx(c, zbr->lnum, zbr->offs);
    return 0;
}

/* The znode made from the committed index node of the given level and
 * first key at lnum:offs, loaded if needed; nullptr when the tree does not
 * refer to it. Entries of one hashed key may spread over several branches:
 * the neighbours holding that key are tried too. */
struct ubifs_znode *lookup_znode(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs)
{
    struct ubifs_znode *znode, *zn;
    int n, nn;
    auto at = [&](const struct ubifs_znode *z, int i) { return z->zbranch[i].lnum == lnum && z->zbranch[i].offs == offs; };

    ubifs_assert(key_type(key) < UBIFS_TRUN_KEY);
    if (level < 0)
        return static_cast<struct ubifs_znode *>(ERR_PTR(-EINVAL));
    znode = c->zroot.znode;
    if (!znode) {
        znode = ubifs_load_znode(c, &c->zroot, nullptr, 0);
        if (IS_ERR(znode))
            return znode;
    }
    if (c->zroot.lnum == lnum && c->zroot.offs == offs)
        return znode;
    if (level >= znode->level)
        return nullptr;
    for (;;) {
        (void)ubifs_search_zbranch(znode, key, &n);
        if (n < 0) {
            /* Everything here is above the key: it can only lie left. */
            znode = left_znode(c, znode);
            if (!znode || IS_ERR(znode))
                return znode;
            (void)ubifs_search_zbranch(znode, key, &n);
            ubifs_assert(n >= 0);
            if (n < 0)
                return nullptr;
        }
        if (znode->level == level + 1)
            break;
        znode = get_znode(c, znode, n);
        if (IS_ERR(znode))
            return znode;
    }
    if (at(znode, n))
        return get_znode(c, znode, n);
    if (!is_hash_key(key))
        return nullptr;

    zn = znode;
    nn = n;
    for (;;) {
        if (nn) {
            nn -= 1;
        } else {
            zn = left_znode(c, zn);
            if (!zn)
                break;
            if (IS_ERR(zn))
                return zn;
            nn = zn->child_cnt - 1;
        }
        if (at(zn, nn))
            return get_znode(c, zn, nn);
        if (keys_cmp(&zn->zbranch[nn].key, key) < 0)
            break;
    }
    zn = znode;
    nn = n;
    for (;;) {
        if (++nn >= zn->child_cnt) {
            zn = right_znode(c, zn);
            if (!zn)
                break;
            if (IS_ERR(zn))
                return zn;
            nn = 0;
        }
        if (at(zn, nn))
            return get_znode(c, zn, nn);
        if (keys_cmp(&zn->zbranch[nn].key, key) > 0)
            break;
    }
    return nullptr;
}

int is_idx_node_in_tnc(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs)
{
    struct ubifs_znode *znode = lookup_znode(c, key, level, lnum, offs);
    if (!znode)
        return 0;
    if (IS_ERR(znode))
        return static_cast<int>(PTR_ERR(znode));
    return test_bit(ZNODE_DIRTY, &znode->flags) ? 1 : 2;
}

void destroy_old_idx(struct ubifs_info *c)
{
    struct rb_node *node = rb_first_postorder(&c->old_idx);
    while (node) {
        struct rb_node *next = rb_next_postorder(node);
        kfree(rb_entry(node, struct ubifs_old_idx, rb));
        node = next;
    }
    c->old_idx = RB_ROOT;
}

/* Whether the index points at the leaf node of key at (lnum, offs): a
 * node found there is live. Entries of one hash are all checked. */
int ubifs_tnc_has_node(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs, int is_idx)
{
    struct ubifs_znode *znode;
    int n;

    vx::mutex_guard g(c->tnc_mutex);
    if (is_idx) {
        /* A dirty znode's committed node is garbage already. */
        int ret = is_idx_node_in_tnc(c, key, level, lnum, offs);
        return ret < 0 ? ret : ret == 2;
    }
    /* Truncation nodes are never in the index. */
    if (key_type(key) >= UBIFS_TRUN_KEY)
        return 0;
    int found = ubifs_lookup_level0(c, key, &znode, &n);
    if (found <= 0)
        return found;
    auto at = [&](const struct ubifs_znode *z, int i) { return z->zbranch[i].lnum == lnum && z->zbranch[i].offs == offs; };
    if (at(znode, n))
        return 1;
    if (!is_hash_key(key))
        return 0;
    /* Another entry of the same hash may be the one. */
    struct ubifs_znode *zn = znode;
    int nn = n;
    for (;;) {
        int err = tnc_prev(c, &zn, &nn);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        if (keys_cmp(key, &zn->zbranch[nn].key))
            break;
        if (at(zn, nn))
            return 1;
    }
    zn = znode;
    nn = n;
    for (;;) {
        int err = tnc_next(c, &zn, &nn);
        if (err)
            return err == -ENOENT ? 0 : err;
        if (keys_cmp(key, &zn->zbranch[nn].key))
            return 0;
        if (at(zn, nn))
            return 1;
    }
}

/* Makes the znode of the committed index node at lnum:offs dirty, so that
 * the next commit writes it elsewhere. An index node the tree no longer
 * refers to needs nothing. */
int ubifs_dirty_idx_node(struct ubifs_info *c, const union ubifs_key *key, int level, int lnum, int offs)
{
    vx::mutex_guard g(c->tnc_mutex);
    struct ubifs_znode *znode = lookup_znode(c, key, level, lnum, offs);
    if (!znode)
        return 0;
    if (IS_ERR(znode))
        return static_cast<int>(PTR_ERR(znode));
    znode = dirty_cow_bottom_up(c, znode);
    if (IS_ERR(znode))
        return static_cast<int>(PTR_ERR(znode));
    return 0;
}
}

/* ---- bulk read ---- */

extern "C" {

int ubifs_tnc_get_bu_keys(struct ubifs_info *c, struct bu_info *bu)
{
    struct ubifs_znode *znode;
    struct ubifs_zbranch *zbr;
    int n, err, lnum = -1, offs = 0, len = 0;
    unsigned int block = key_block(&bu->key);

    bu->zbr_cnt = 0;
    bu->block_cnt = 0;
    bu->at_end = 0;
    {
        vx::mutex_guard g(c->tnc_mutex);
        err = ubifs_lookup_level0(c, &bu->key, &znode, &n);
        if (err < 0)
            goto out;
        if (err) {
            zbr = &znode->zbranch[n];
            len = zbr->len;
            if (len > bu->buf_len) {
                err = -EINVAL;
                goto out;
            }
            bu->branches[bu->zbr_cnt++] = *zbr;
            bu->block_cnt += 1;
            lnum = zbr->lnum;
            offs = UBIFS_ALIGN(zbr->offs + zbr->len, 8);
        }
        for (;;) {
            err = tnc_next(c, &znode, &n);
            if (err)
                goto out;
            zbr = &znode->zbranch[n];
            const union ubifs_key *key = &zbr->key;
            if (key_inum(key) != key_inum(&bu->key) || key_type(key) != UBIFS_DATA_KEY) {
                err = -ENOENT;
                goto out;
            }
            if (lnum < 0) {
                lnum = zbr->lnum;
                offs = UBIFS_ALIGN(zbr->offs + zbr->len, 8);
                len = zbr->len;
                if (len > bu->buf_len) {
                    err = -EINVAL;
                    goto out;
                }
            } else {
                /* Only nodes back to back in one LEB go in one read. */
                if (zbr->lnum != lnum || zbr->offs != offs)
                    goto out;
                offs += UBIFS_ALIGN(zbr->len, 8);
                len = UBIFS_ALIGN(len, 8) + zbr->len;
                if (len > bu->buf_len)
                    goto out;
            }
            /* Holes count: one bulk read never covers more pages. */
            unsigned int next_block = key_block(key);
            bu->block_cnt += next_block - block - 1;
            if (bu->block_cnt >= UBIFS_MAX_BULK_READ)
                goto out;
            block = next_block;
            bu->branches[bu->zbr_cnt++] = *zbr;
            bu->block_cnt += 1;
            if (bu->zbr_cnt >= UBIFS_MAX_BULK_READ || bu->block_cnt >= UBIFS_MAX_BULK_READ)
                goto out;
        }
    out:
        if (err == -ENOENT) {
            bu->at_end = 1;
            err = 0;
        }
        bu->gc_seq_seen = c->gc_sequence;
    }
    if (err)
        return err;
    if (bu->block_cnt > UBIFS_MAX_BULK_READ)
        bu->block_cnt = UBIFS_MAX_BULK_READ;
    return 0;
}

/* Reads len bytes at lnum:offs, taking the part still in the write-buffer
 * from its memory. */
static int read_wbuf(struct ubifs_wbuf *wbuf, void *buf, int len, int lnum, int offs)
{
    const struct ubifs_info *c = wbuf->c;
    int rlen;

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);
    ubifs_assert(offs + len <= c->leb_size);
    {
        vx::spin_guard g(wbuf->state_lock);
        if (wbuf->lnum != lnum || offs + len <= wbuf->offs)
            goto from_flash;
        rlen = wbuf->offs - offs;
        if (rlen < 0)
            rlen = 0;
        memcpy(static_cast<u8 *>(buf) + rlen, static_cast<const u8 *>(wbuf->buf) + offs + rlen - wbuf->offs,
               len - rlen);
    }
    if (rlen > 0)
        return ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
    return 0;
from_flash:
    return ubifs_leb_read(c, lnum, buf, offs, len, 0);
}

/* Checks one data node of a bulk read against its branch. */
static int validate_data_node(struct ubifs_info *c, void *buf, const struct ubifs_zbranch *zbr)
{
    const struct ubifs_ch *ch = static_cast<const struct ubifs_ch *>(buf);
    union ubifs_key key1;
    int err, len;

    if (ch->node_type != UBIFS_DATA_NODE) {
        ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, UBIFS_DATA_NODE);
        goto out_err;
    }
    /* The node must end inside the read: its CRC covers its whole length. */
    if (ch->len > static_cast<u32>(zbr->len)) {
        ubifs_err(c, "bad node length %d, expected %d", static_cast<int>(ch->len), zbr->len);
        goto out_err;
    }
    err = ubifs_check_node(c, buf, zbr->lnum, zbr->offs, 0, 0);
    if (err) {
        ubifs_err(c, "expected node type %d", UBIFS_DATA_NODE);
        goto out;
    }
    len = static_cast<int>(ch->len);
    if (len != zbr->len) {
        ubifs_err(c, "bad node length %d, expected %d", len, zbr->len);
        goto out_err;
    }
    key_read(static_cast<const u8 *>(buf) + UBIFS_CH_SZ, &key1);
    if (!keys_eq(&zbr->key, &key1)) {
        ubifs_err(c, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        goto out_err;
    }
    return 0;

out_err:
    err = -EINVAL;
out:
    ubifs_err(c, "bad node at LEB %d:%d", zbr->lnum, zbr->offs);
    ubifs_dump_node(c, buf, zbr->len);
    dump_stack();
    return err;
}

int ubifs_tnc_bulk_read(struct ubifs_info *c, struct bu_info *bu)
{
    int lnum = bu->branches[0].lnum, offs = bu->branches[0].offs, err;
    const struct ubifs_zbranch *last = &bu->branches[bu->zbr_cnt - 1];
    int len = last->offs + last->len - offs;

    if (len > bu->buf_len) {
        ubifs_err(c, "buffer too small %d vs %d", bu->buf_len, len);
        return -EINVAL;
    }
    struct ubifs_wbuf *wbuf = ubifs_get_wbuf(c, lnum);
    if (wbuf)
        err = read_wbuf(wbuf, bu->buf, len, lnum, offs);
    else
        err = ubifs_leb_read(c, lnum, bu->buf, offs, len, 0);

    /* GC may have moved the nodes and the LEB been written again. */
    if (leb_may_have_moved(c, lnum, bu->gc_seq_seen))
        return -EAGAIN;
    if (err && err != -EBADMSG) {
        ubifs_err(c, "failed to read from LEB %d:%d, error %d", lnum, offs, err);
        dump_stack();
        return err;
    }
    u8 *buf = static_cast<u8 *>(bu->buf);
    for (int i = 0; i < bu->zbr_cnt; i++) {
        err = validate_data_node(c, buf, &bu->branches[i]);
        if (err)
            return err;
        buf += UBIFS_ALIGN(bu->branches[i].len, 8);
    }
    return 0;
}
}
