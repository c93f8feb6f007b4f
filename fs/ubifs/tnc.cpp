/* The tree node cache: the in-memory image of the on-flash index (a
 * B+tree of index nodes ordered by key). Index nodes are read on first
 * use and kept; leaf branches give the flash position of each inode,
 * data, entry and extended-attribute node. Everything here runs under
 * tnc_mutex. */
#include "ubifs.h"

#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

static struct ubifs_znode *alloc_znode(const struct ubifs_info *c)
{
    return static_cast<struct ubifs_znode *>(kzalloc(c->max_znode_sz, GFP_NOFS));
}

/* Reads and checks the index node zbr points at and makes its znode. */
static struct ubifs_znode *load_znode(struct ubifs_info *c, struct ubifs_zbranch *zbr, struct ubifs_znode *parent,
                                      int iip)
{
    auto *idx = static_cast<struct ubifs_idx_node *>(kmalloc(c->max_idx_node_sz, GFP_NOFS));
    struct ubifs_znode *znode = nullptr;
    int err = -ENOMEM, bsz = UBIFS_BRANCH_SZ + c->key_len;

    if (!idx)
        goto out;
    if (zbr->len < c->min_idx_node_sz - 7 || zbr->len > c->max_idx_node_sz) {
        err = -EINVAL;
        goto bad;
    }
    err = ubifs_read_node(c, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
    if (err)
        goto out;
    err = -EINVAL;
    if (idx->child_cnt < 1 || idx->child_cnt > c->fanout ||
        UBIFS_IDX_NODE_SZ + idx->child_cnt * bsz != zbr->len)
        goto bad;
    if (parent && idx->level != parent->level - 1)
        goto bad;
    znode = alloc_znode(c);
    if (!znode) {
        err = -ENOMEM;
        goto out;
    }
    znode->parent = parent;
    znode->iip = iip;
    znode->level = idx->level;
    znode->child_cnt = idx->child_cnt;
    for (int i = 0; i < znode->child_cnt; i++) {
        auto *br = reinterpret_cast<const struct ubifs_branch *>(idx->branches + i * bsz);
        struct ubifs_zbranch *z = &znode->zbranch[i];
        key_read(br->key, &z->key);
        z->lnum = static_cast<int>(br->lnum);
        z->offs = static_cast<int>(br->offs);
        z->len = static_cast<int>(br->len);
        z->znode = nullptr;
        int type = key_type(&z->key);
        if (z->lnum < c->main_first || z->lnum >= c->leb_cnt || z->offs < 0 || (z->offs & 7) ||
            z->len < UBIFS_CH_SZ || z->offs + z->len > c->leb_size || type >= UBIFS_TRUN_KEY ||
            (znode->level == 0 && type != UBIFS_INO_KEY && type != UBIFS_DATA_KEY &&
             type != UBIFS_DENT_KEY && type != UBIFS_XENT_KEY))
            goto bad;
        if (i > 0 && keys_cmp(&znode->zbranch[i - 1].key, &z->key) > 0)
            goto bad;
        if (znode->level == 0) {
            int nt = type == UBIFS_INO_KEY ? UBIFS_INO_NODE : type == UBIFS_DATA_KEY ? UBIFS_DATA_NODE
                     : type == UBIFS_DENT_KEY ? UBIFS_DENT_NODE : UBIFS_XENT_NODE;
            if (z->len < c->node_len_ranges[nt][0] || z->len > c->node_len_ranges[nt][1])
                goto bad;
        } else if (z->len < c->node_len_ranges[UBIFS_IDX_NODE][0] ||
                   z->len > c->node_len_ranges[UBIFS_IDX_NODE][1]) {
            goto bad;
        }
    }
    kfree(idx);
    c->clean_zn_cnt++;
    return znode;

bad:
    ubifs_err(c, "bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, err);
    if (idx)
        ubifs_dump_node(c, idx, zbr->len <= c->max_idx_node_sz ? zbr->len : c->max_idx_node_sz);
    err = -EINVAL;
out:
    kfree(znode);
    kfree(idx);
    return static_cast<struct ubifs_znode *>(ERR_PTR(err));
}

static struct ubifs_znode *get_znode(struct ubifs_info *c, struct ubifs_znode *znode, int n)
{
    struct ubifs_zbranch *zbr = &znode->zbranch[n];
    if (!zbr->znode) {
        struct ubifs_znode *child = load_znode(c, zbr, znode, n);
        if (IS_ERR(child))
            return child;
        zbr->znode = child;
    }
    return zbr->znode;
}

int ubifs_tnc_init_root(struct ubifs_info *c)
{
    struct ubifs_znode *root = load_znode(c, &c->zroot, nullptr, 0);
    if (IS_ERR(root))
        return PTR_ERR(root);
    c->zroot.znode = root;
    return 0;
}

static void free_subtree(struct ubifs_znode *znode)
{
    if (!znode)
        return;
    if (znode->level > 0)
        for (int i = 0; i < znode->child_cnt; i++)
            free_subtree(znode->zbranch[i].znode);
    kfree(znode);
}

void ubifs_tnc_close(struct ubifs_info *c)
{
    free_subtree(c->zroot.znode);
    c->zroot.znode = nullptr;
    c->clean_zn_cnt = 0;
}

/* Index of the last branch whose key is at most key (-1 if none); sets
 * *exact when that branch's key equals key. */
static int search_zbranch(const struct ubifs_znode *znode, const union ubifs_key *key, int *exact)
{
    int beg = 0, end = znode->child_cnt;
    *exact = 0;
    while (end > beg) {
        int mid = (beg + end) >> 1;
        int cmp = keys_cmp(key, &znode->zbranch[mid].key);
        if (cmp > 0) {
            beg = mid + 1;
        } else if (cmp < 0) {
            end = mid;
        } else {
            *exact = 1;
            /* The last of equal keys, so that collisions are found by
             * stepping back. */
            beg = mid + 1;
        }
    }
    int n = end - 1;
    if (n >= 0 && keys_eq(key, &znode->zbranch[n].key))
        *exact = 1;
    else
        *exact = 0;
    return n;
}

/* Finds the level-0 position of key: the last branch with a key at most
 * key. Returns 1 if it is equal, 0 if not, or an error. */
static int lookup_level0(struct ubifs_info *c, const union ubifs_key *key, struct ubifs_znode **zn, int *n)
{
    struct ubifs_znode *znode = c->zroot.znode;
    int exact;
    if (!znode)
        return -EINVAL;
    for (;;) {
        *n = search_zbranch(znode, key, &exact);
        if (znode->level == 0)
            break;
        struct ubifs_znode *child = get_znode(c, znode, *n < 0 ? 0 : *n);
        if (IS_ERR(child))
            return PTR_ERR(child);
        znode = child;
    }
    *zn = znode;
    return exact;
}

/* Steps to the next level-0 branch in key order; -ENOENT past the end. */
static int tnc_next(struct ubifs_info *c, struct ubifs_znode **zn, int *n)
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
static int tnc_read_node(struct ubifs_info *c, const struct ubifs_zbranch *zbr, void *node)
{
    int err = ubifs_read_node(c, node, key_node_type(&zbr->key), zbr->len, zbr->lnum, zbr->offs);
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

int ubifs_tnc_locate(struct ubifs_info *c, const union ubifs_key *key, void *node, int *lnum, int *offs)
{
    struct ubifs_znode *znode;
    int n;
    vx::mutex_guard g(c->tnc_mutex);
    int found = lookup_level0(c, key, &znode, &n);
    if (found < 0)
        return found;
    if (!found)
        return -ENOENT;
    const struct ubifs_zbranch *zbr = &znode->zbranch[n];
    if (lnum) {
        *lnum = zbr->lnum;
        *offs = zbr->offs;
    }
    return tnc_read_node(c, zbr, node);
}

int ubifs_tnc_lookup(struct ubifs_info *c, const union ubifs_key *key, void *node)
{
    return ubifs_tnc_locate(c, key, node, nullptr, nullptr);
}

/* Positions at the first of the branches with key (hash collisions give
 * several); returns 1 if there is one, 0 if not. */
static int first_of_key(struct ubifs_info *c, const union ubifs_key *key, struct ubifs_znode **zn, int *n)
{
    int found = lookup_level0(c, key, zn, n);
    if (found <= 0)
        return found;
    for (;;) {
        struct ubifs_znode *pz = *zn;
        int pn = *n;
        int err = tnc_prev(c, &pz, &pn);
        if (err == -ENOENT)
            return 1;
        if (err)
            return err;
        if (!keys_eq(&pz->zbranch[pn].key, key))
            return 1;
        *zn = pz;
        *n = pn;
    }
}

/* Finds the entry of key whose name is nm among colliding entries; leaves
 * the entry node in node and the position in *zn, *n. */
static int find_entry_nm(struct ubifs_info *c, const union ubifs_key *key, void *node, const char *nm, int nlen,
                         struct ubifs_znode **zn, int *n)
{
    int found = first_of_key(c, key, zn, n);
    if (found < 0)
        return found;
    if (!found)
        return -ENOENT;
    for (;;) {
        const struct ubifs_zbranch *zbr = &(*zn)->zbranch[*n];
        int err = tnc_read_node(c, zbr, node);
        if (err)
            return err;
        auto *dent = static_cast<const struct ubifs_dent_node *>(node);
        if (dent->nlen == nlen && !memcmp(dent->name, nm, nlen))
            return 0;
        err = tnc_next(c, zn, n);
        if (err)
            return err;
        if (!keys_eq(&(*zn)->zbranch[*n].key, key))
            return -ENOENT;
    }
}

int ubifs_tnc_lookup_nm(struct ubifs_info *c, const union ubifs_key *key, void *node, const char *name, int nlen)
{
    struct ubifs_znode *znode;
    int n;
    vx::mutex_guard g(c->tnc_mutex);
    return find_entry_nm(c, key, node, name, nlen, &znode, &n);
}

/* The entry after (key, name), or the first entry at or after key when
 * name is none, of the same inode and key type. Returns a node the caller
 * frees, or an error pointer (-ENOENT at the end). */
struct ubifs_dent_node *ubifs_tnc_next_ent(struct ubifs_info *c, union ubifs_key *key, const char *name, int nlen)
{
    struct ubifs_znode *znode;
    int n, err, type = key_type(key);
    auto *dent = static_cast<struct ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent)
        return static_cast<struct ubifs_dent_node *>(ERR_PTR(-ENOMEM));
    ubifs_assert(is_hash_key(key));
    {
        vx::mutex_guard g(c->tnc_mutex);
        if (name) {
            err = find_entry_nm(c, key, dent, name, nlen, &znode, &n);
            if (err)
                goto out;
            err = tnc_next(c, &znode, &n);
            if (err)
                goto out;
        } else {
            int found = first_of_key(c, key, &znode, &n);
            if (found < 0) {
                err = found;
                goto out;
            }
            if (!found || n < 0) {
                if (n < 0) {
                    n = -1;
                }
                err = tnc_next(c, &znode, &n);
                if (err)
                    goto out;
            }
        }
        const struct ubifs_zbranch *zbr = &znode->zbranch[n];
        if (key_inum(&zbr->key) != key_inum(key) || key_type(&zbr->key) != type) {
            err = -ENOENT;
            goto out;
        }
        err = tnc_read_node(c, zbr, dent);
        if (err)
            goto out;
        *key = zbr->key;
    }
    return dent;
out:
    kfree(dent);
    return static_cast<struct ubifs_dent_node *>(ERR_PTR(err));
}
}

extern "C" {

/* Sums the aligned lengths of every index node below zbr (loading what is
 * not in memory yet) and checks the key order across neighbours: each
 * child's first key is at least its branch key, and below the next
 * branch's key. */
static int check_subtree(struct ubifs_info *c, struct ubifs_znode *znode, long long *size,
                         const union ubifs_key *upper)
{
    for (int i = 0; i < znode->child_cnt; i++) {
        const struct ubifs_zbranch *zbr = &znode->zbranch[i];
        const union ubifs_key *next = i + 1 < znode->child_cnt ? &znode->zbranch[i + 1].key : upper;
        if (next && keys_cmp(&zbr->key, next) > 0)
            return -EINVAL;
        if (znode->level == 0)
            continue;
        struct ubifs_znode *child = get_znode(c, znode, i);
        if (IS_ERR(child))
            return PTR_ERR(child);
        *size += UBIFS_ALIGN(zbr->len, 8);
        if (keys_cmp(&child->zbranch[0].key, &zbr->key) < 0)
            return -EINVAL;
        int err = check_subtree(c, child, size, next);
        if (err)
            return err;
    }
    return 0;
}

int dbg_check_idx_size(struct ubifs_info *c, long long idx_size)
{
    long long calc = UBIFS_ALIGN(c->zroot.len, 8);
    vx::mutex_guard g(c->tnc_mutex);
    if (!c->zroot.znode)
        return -EINVAL;
    int err = check_subtree(c, c->zroot.znode, &calc, nullptr);
    if (err) {
        ubifs_err(c, "error %d while walking the index", err);
        return err;
    }
    if (calc != idx_size) {
        ubifs_err(c, "index size check failed: calculated size is %lld, should be %lld", calc, idx_size);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}
}
