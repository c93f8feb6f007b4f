/* Writing the LEB-properties tree: the commit lays the dirty nodes out in
 * the LPT area's free space under lp_mutex and then writes them while the
 * tree may change again (changed nodes are copied first). Space is won
 * back by taking LPT LEBs that hold only dirty and free space (trivial
 * GC), by rewriting the whole tree (small model), or by moving the live
 * nodes out of the dirtiest LPT LEB (big model). */
#include "ubifs.h"

#include <vexlo/bitops.h>
#include <vexlo/crc16.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

enum { CRC_BYTES = 2, CRC_BITS = 16, TYPE_BITS = 4 };

bool chk_lprops_on(const struct ubifs_info *c) { return ubifs_dbg.chk_lprops || (c->dbg && c->dbg->chk_lprops); }
bool chk_gen_on(const struct ubifs_info *c) { return ubifs_dbg.chk_gen || (c->dbg && c->dbg->chk_gen); }

int node_len(const struct ubifs_info *c, int type)
{
    switch (type) {
    case UBIFS_LPT_PNODE: return c->pnode_sz;
    case UBIFS_LPT_NNODE: return c->nnode_sz;
    case UBIFS_LPT_LTAB: return c->ltab_sz;
    case UBIFS_LPT_LSAVE: return c->lsave_sz;
    default: return 0;
    }
}

int node_type(const u8 *buf)
{
    const u8 *addr = buf + CRC_BYTES;
    int pos = 0;
    return static_cast<int>(ubifs_unpack_bits(&addr, &pos, TYPE_BITS));
}

/* The number stored after the type (meaningful in the big model). */
int node_num(const struct ubifs_info *c, const u8 *buf)
{
    const u8 *addr = buf + CRC_BYTES;
    int pos = 0;
    (void)ubifs_unpack_bits(&addr, &pos, TYPE_BITS);
    return c->pcnt_bits ? static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits)) : 0;
}

/* Bytes from offset offs to the next write unit, 0 when already there. */
int pad_len(const struct ubifs_info *c, int offs)
{
    if (c->min_io_size == 1 || !(offs & (c->min_io_size - 1)))
        return 0;
    return UBIFS_ALIGN(offs, c->min_io_size) - offs;
}

struct ubifs_cnode *first_dirty_cnode(struct ubifs_nnode *nnode)
{
    for (;;) {
        struct ubifs_cnode *next = nullptr;
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
            struct ubifs_cnode *cnode = nnode->nbranch[i].cnode;
            if (cnode && test_bit(CNODE_DIRTY, &cnode->flags)) {
                if (cnode->level == 0)
                    return cnode;
                next = cnode;
                break;
            }
        }
        if (!next)
            return reinterpret_cast<struct ubifs_cnode *>(nnode);
        nnode = reinterpret_cast<struct ubifs_nnode *>(next);
    }
}

struct ubifs_cnode *next_dirty_cnode(struct ubifs_cnode *cnode)
{
    struct ubifs_nnode *nnode = cnode->parent;
    if (!nnode)
        return nullptr;
    for (int iip = cnode->iip + 1; iip < UBIFS_LPT_FANOUT; iip++) {
        struct ubifs_cnode *cn = nnode->nbranch[iip].cnode;
        if (cn && test_bit(CNODE_DIRTY, &cn->flags)) {
            if (cn->level == 0)
                return cn;
            return first_dirty_cnode(reinterpret_cast<struct ubifs_nnode *>(cn));
        }
    }
    return reinterpret_cast<struct ubifs_cnode *>(nnode);
}

/* Links the dirty nodes, children before parents, into the commit list
 * and marks them as being committed. */
int get_cnodes_to_commit(struct ubifs_info *c)
{
    int cnt = 0;
    if (!c->lpt_root_node || !test_bit(CNODE_DIRTY, &c->lpt_root_node->flags))
        return 0;
    struct ubifs_cnode *cnode = first_dirty_cnode(c->lpt_root_node);
    c->lpt_commit_list = cnode;
    for (;;) {
        ubifs_assert(!test_bit(CNODE_COW, &cnode->flags));
        __set_bit(CNODE_COW, &cnode->flags);
        cnt += 1;
        struct ubifs_cnode *cnext = next_dirty_cnode(cnode);
        if (!cnext) {
            cnode->cnext = c->lpt_commit_list;
            break;
        }
        cnode->cnext = cnext;
        cnode = cnext;
    }
    ubifs_assert(cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
    return cnt;
}

void dump_no_space(struct ubifs_info *c, const char *what, int lnum, int offs, int len, int done_ltab,
                   int done_lsave)
{
    ubifs_err(c, "LPT out of space %sat LEB %d:%d needing %d, done_ltab %d, done_lsave %d", what, lnum, offs, len,
              done_ltab, done_lsave);
    ubifs_dump_lpt_info(c);
    ubifs_dump_lpt_lebs(c);
    dump_stack();
}

/* Where the commit's nodes go: each node's new position is put in its
 * parent's branch (the root's in the master fields), and the LEBs used
 * are accounted in the ltab. */
int layout_cnodes(struct ubifs_info *c)
{
    int lnum, offs, len, alen, done_lsave, done_ltab, err;
    err = dbg_chk_lpt_sz(c, 0, 0);
    if (err)
        return err;
    lnum = c->nhead_lnum;
    offs = c->nhead_offs;
    done_lsave = !c->big_lpt;
    done_ltab = 0;
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        done_lsave = 1;
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
        (void)dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    }
    if (offs + c->ltab_sz <= c->leb_size) {
        done_ltab = 1;
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
        (void)dbg_chk_lpt_sz(c, 1, c->ltab_sz);
    }

    /* Closes the current LEB and opens the next one. */
    auto next_leb = [&](int need) -> int {
        alen = UBIFS_ALIGN(offs, c->min_io_size);
        upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
        (void)dbg_chk_lpt_sz(c, 2, c->leb_size - offs);
        if (alloc_lpt_leb(c, &lnum)) {
            dump_no_space(c, "", lnum, offs, need, done_ltab, done_lsave);
            return -ENOSPC;
        }
        offs = 0;
        ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
        return 0;
    };
    auto place_lsave = [&]() {
        done_lsave = 1;
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
        (void)dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    };
    auto place_ltab = [&]() {
        done_ltab = 1;
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
        (void)dbg_chk_lpt_sz(c, 1, c->ltab_sz);
    };

    struct ubifs_cnode *cnode = c->lpt_commit_list;
    do {
        if (cnode->level) {
            len = c->nnode_sz;
            c->dirty_nn_cnt -= 1;
        } else {
            len = c->pnode_sz;
            c->dirty_pn_cnt -= 1;
        }
        while (offs + len > c->leb_size) {
            err = next_leb(len);
            if (err)
                return err;
            if (!done_lsave) {
                place_lsave();
                continue;
            }
            if (!done_ltab) {
                place_ltab();
                continue;
            }
            break;
        }
        if (cnode->parent) {
            cnode->parent->nbranch[cnode->iip].lnum = lnum;
            cnode->parent->nbranch[cnode->iip].offs = offs;
        } else {
            c->lpt_lnum = lnum;
            c->lpt_offs = offs;
        }
        offs += len;
        (void)dbg_chk_lpt_sz(c, 1, len);
        cnode = cnode->cnext;
    } while (cnode && cnode != c->lpt_commit_list);

    if (!done_lsave) {
        if (offs + c->lsave_sz > c->leb_size) {
            err = next_leb(c->lsave_sz);
            if (err)
                return err;
        }
        place_lsave();
    }
    if (!done_ltab) {
        if (offs + c->ltab_sz > c->leb_size) {
            err = next_leb(c->ltab_sz);
            if (err)
                return err;
        }
        place_ltab();
    }
    alen = UBIFS_ALIGN(offs, c->min_io_size);
    upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
    (void)dbg_chk_lpt_sz(c, 4, alen - offs);
    err = dbg_chk_lpt_sz(c, 3, alen);
    return err ? -EINVAL : 0;
}

/* Packs and writes the commit list the way the layout placed it. */
int write_cnodes(struct ubifs_info *c)
{
    int lnum, offs, len, from, err, done_lsave, done_ltab;
    u8 *buf = static_cast<u8 *>(c->lpt_leb_buf);
    lnum = c->nhead_lnum;
    offs = from = c->nhead_offs;
    if (!offs) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    done_lsave = !c->big_lpt;
    done_ltab = 0;
    auto put_lsave = [&]() {
        done_lsave = 1;
        ubifs_pack_lsave(c, buf + offs, c->lsave);
        offs += c->lsave_sz;
        (void)dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    };
    auto put_ltab = [&]() {
        done_ltab = 1;
        ubifs_pack_ltab(c, buf + offs, c->ltab_commit_copy);
        offs += c->ltab_sz;
        (void)dbg_chk_lpt_sz(c, 1, c->ltab_sz);
    };
    /* Writes what was packed since the range start, padded. */
    auto flush = [&]() -> int {
        int wlen = offs - from;
        if (wlen <= 0)
            return 0;
        int alen = UBIFS_ALIGN(wlen, c->min_io_size);
        memset(buf + offs, 0xff, alen - wlen);
        return ubifs_leb_write(c, lnum, buf + from, from, alen);
    };
    auto next_leb = [&](int need) -> int {
        int e = flush();
        if (e)
            return e;
        (void)dbg_chk_lpt_sz(c, 2, c->leb_size - offs);
        if (realloc_lpt_leb(c, &lnum)) {
            dump_no_space(c, "mismatch ", lnum, offs, need, done_ltab, done_lsave);
            return -ENOSPC;
        }
        offs = from = 0;
        ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
        return ubifs_leb_unmap(c, lnum);
    };

    if (!done_lsave && offs + c->lsave_sz <= c->leb_size)
        put_lsave();
    if (offs + c->ltab_sz <= c->leb_size)
        put_ltab();

    struct ubifs_cnode *cnode = c->lpt_commit_list;
    do {
        len = cnode->level ? c->nnode_sz : c->pnode_sz;
        while (offs + len > c->leb_size) {
            err = next_leb(len);
            if (err)
                return err;
            if (!done_lsave) {
                put_lsave();
                continue;
            }
            if (!done_ltab) {
                put_ltab();
                continue;
            }
            break;
        }
        if (cnode->level)
            ubifs_pack_nnode(c, buf + offs, reinterpret_cast<struct ubifs_nnode *>(cnode));
        else
            ubifs_pack_pnode(c, buf + offs, reinterpret_cast<struct ubifs_pnode *>(cnode));
        /* Clean before no longer being committed: whoever sees the
         * copy-on-write bit clear also sees the node clean. */
        clear_bit(CNODE_DIRTY, &cnode->flags);
        smp_mb__before_atomic();
        clear_bit(CNODE_COW, &cnode->flags);
        smp_mb__after_atomic();
        offs += len;
        (void)dbg_chk_lpt_sz(c, 1, len);
        cnode = cnode->cnext;
    } while (cnode && cnode != c->lpt_commit_list);

    if (!done_lsave) {
        if (offs + c->lsave_sz > c->leb_size) {
            err = next_leb(c->lsave_sz);
            if (err)
                return err;
        }
        put_lsave();
    }
    if (!done_ltab) {
        if (offs + c->ltab_sz > c->leb_size) {
            err = next_leb(c->ltab_sz);
            if (err)
                return err;
        }
        put_ltab();
    }
    err = flush();
    if (err)
        return err;
    int alen = UBIFS_ALIGN(offs, c->min_io_size);
    (void)dbg_chk_lpt_sz(c, 4, alen - offs);
    err = dbg_chk_lpt_sz(c, 3, alen);
    if (err)
        return -EINVAL;
    c->nhead_lnum = lnum;
    c->nhead_offs = alen;
    return 0;
}

void do_make_pnode_dirty(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
    if (test_and_set_bit(CNODE_DIRTY, &pnode->flags))
        return;
    c->dirty_pn_cnt += 1;
    ubifs_add_lpt_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
    for (struct ubifs_nnode *nnode = pnode->parent; nnode; nnode = nnode->parent) {
        if (test_and_set_bit(CNODE_DIRTY, &nnode->flags))
            break;
        c->dirty_nn_cnt += 1;
        ubifs_add_nnode_dirt(c, nnode);
    }
}

/* The next pnode to the right that is on flash, loading the path. */
struct ubifs_pnode *next_pnode_to_dirty(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
    struct ubifs_nnode *nnode = pnode->parent;
    int iip;
    for (iip = pnode->iip + 1; iip < UBIFS_LPT_FANOUT; iip++)
        if (nnode->nbranch[iip].lnum)
            return ubifs_get_pnode(c, nnode, iip);
    for (;;) {
        iip = nnode->iip + 1;
        nnode = nnode->parent;
        if (!nnode)
            return nullptr;
        for (; iip < UBIFS_LPT_FANOUT; iip++)
            if (nnode->nbranch[iip].lnum)
                break;
        if (iip < UBIFS_LPT_FANOUT)
            break;
    }
    nnode = ubifs_get_nnode(c, nnode, iip);
    if (IS_ERR(nnode))
        return static_cast<struct ubifs_pnode *>(static_cast<void *>(nnode));
    for (;;) {
        for (iip = 0; iip < UBIFS_LPT_FANOUT; iip++)
            if (nnode->nbranch[iip].lnum)
                break;
        if (iip >= UBIFS_LPT_FANOUT)
            iip = 0;
        if (nnode->level == 1)
            return ubifs_get_pnode(c, nnode, iip);
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return static_cast<struct ubifs_pnode *>(static_cast<void *>(nnode));
    }
}

/* Small model out of room: every pnode on flash becomes dirty, so the
 * whole tree is written anew and every old LEB can be taken back. */
int make_tree_dirty(struct ubifs_info *c)
{
    struct ubifs_pnode *pnode = pnode_lookup(c, 0);
    while (pnode) {
        if (IS_ERR(pnode))
            return static_cast<int>(PTR_ERR(pnode));
        do_make_pnode_dirty(c, pnode);
        pnode = next_pnode_to_dirty(c, pnode);
    }
    return 0;
}

/* Big model: the LEBs whose pnodes a later mount loads first. */
void populate_lsave(struct ubifs_info *c)
{
    if (!(c->lpt_dirty_flags & LSAVE_DIRTY)) {
        c->lpt_dirty_flags |= LSAVE_DIRTY;
        ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
    }
    static const int heap_cats[] = {LPROPS_DIRTY_IDX, LPROPS_DIRTY, LPROPS_FREE};
    struct list_head *lists[] = {&c->empty_list, &c->freeable_list, &c->frdi_idx_list};
    struct ubifs_lprops *lprops;
    if (chk_gen_on(c) && (prandom_u32() & 3) == 0) {
        /* Now and then, a scattered list to exercise the loading. */
        for (int i = 0; i < c->lsave_cnt; i++)
            c->lsave[i] = c->main_first;
        for (auto *list : lists)
            list_for_each_entry(lprops, list, list) c->lsave[prandom_u32() % c->lsave_cnt] = lprops->lnum;
        for (int cat : heap_cats) {
            struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
            for (int i = 0; i < heap->count; i++)
                c->lsave[prandom_u32() % c->lsave_cnt] = heap->entries[i]->lnum;
        }
        return;
    }
    int cnt = 0;
    for (auto *list : lists) {
        list_for_each_entry(lprops, list, list) {
            c->lsave[cnt++] = lprops->lnum;
            if (cnt >= c->lsave_cnt)
                return;
        }
    }
    for (int cat : heap_cats) {
        struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
        for (int i = 0; i < heap->count; i++) {
            c->lsave[cnt++] = heap->entries[i]->lnum;
            if (cnt >= c->lsave_cnt)
                return;
        }
    }
    for (; cnt < c->lsave_cnt; cnt++)
        c->lsave[cnt] = c->main_first;
}

struct ubifs_nnode *nnode_lookup(struct ubifs_info *c, int i)
{
    if (!c->lpt_root_node) {
        int err = ubifs_read_nnode(c, nullptr, 0);
        if (err)
            return static_cast<struct ubifs_nnode *>(ERR_PTR(err));
    }
    struct ubifs_nnode *nnode = c->lpt_root_node;
    for (;;) {
        int iip = i & (UBIFS_LPT_FANOUT - 1);
        i >>= UBIFS_LPT_FANOUT_SHIFT;
        if (!i)
            return nnode;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return nnode;
    }
}

/* Marks the node at lnum:offs dirty if it is still the current copy, so
 * that the next commit moves it. */
int make_node_dirty(struct ubifs_info *c, int type, int num, int lnum, int offs)
{
    switch (type) {
    case UBIFS_LPT_NNODE: {
        struct ubifs_nnode *nnode = nnode_lookup(c, num);
        if (IS_ERR(nnode))
            return static_cast<int>(PTR_ERR(nnode));
        if (nnode->parent) {
            const struct ubifs_nbranch *branch = &nnode->parent->nbranch[nnode->iip];
            if (branch->lnum != lnum || branch->offs != offs)
                return 0;
        } else if (c->lpt_lnum != lnum || c->lpt_offs != offs) {
            return 0;
        }
        for (; nnode; nnode = nnode->parent) {
            if (test_and_set_bit(CNODE_DIRTY, &nnode->flags))
                break;
            c->dirty_nn_cnt += 1;
            ubifs_add_nnode_dirt(c, nnode);
        }
        return 0;
    }
    case UBIFS_LPT_PNODE: {
        struct ubifs_pnode *pnode = pnode_lookup(c, num);
        if (IS_ERR(pnode))
            return static_cast<int>(PTR_ERR(pnode));
        const struct ubifs_nbranch *branch = &pnode->parent->nbranch[pnode->iip];
        if (branch->lnum == lnum && branch->offs == offs)
            do_make_pnode_dirty(c, pnode);
        return 0;
    }
    case UBIFS_LPT_LTAB:
        if (lnum == c->ltab_lnum && offs == c->ltab_offs && !(c->lpt_dirty_flags & LTAB_DIRTY)) {
            c->lpt_dirty_flags |= LTAB_DIRTY;
            ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
        }
        return 0;
    case UBIFS_LPT_LSAVE:
        if (lnum == c->lsave_lnum && offs == c->lsave_offs && !(c->lpt_dirty_flags & LSAVE_DIRTY)) {
            c->lpt_dirty_flags |= LSAVE_DIRTY;
            ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
        }
        return 0;
    default:
        return -EINVAL;
    }
}

int lpt_gc_lnum(struct ubifs_info *c, int lnum)
{
    u8 *buf = static_cast<u8 *>(c->lpt_leb_buf);
    int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        return err;
    int offs = 0;
    for (;;) {
        if (!is_a_node(c, buf + offs, c->leb_size - offs)) {
            int pad = pad_len(c, offs);
            if (!pad)
                return 0;
            offs += pad;
            continue;
        }
        int type = node_type(buf + offs);
        int num = node_num(c, buf + offs);
        int len = node_len(c, type);
        ubifs_assert(len != 0);
        {
            vx::mutex_guard g(c->lp_mutex);
            err = make_node_dirty(c, type, num, lnum, offs);
        }
        if (err)
            return err;
        offs += len;
    }
}

bool all_ff(const u8 *p, int len)
{
    for (int i = 0; i < len; i++)
        if (p[i] != 0xff)
            return false;
    return true;
}

/* Whether the node at lnum:offs is not the current clean copy. */
int dbg_is_node_dirty(struct ubifs_info *c, int type, int lnum, int offs)
{
    switch (type) {
    case UBIFS_LPT_NNODE: {
        int hght;
        for (struct ubifs_nnode *nnode = ubifs_first_nnode(c, &hght); nnode; nnode = next_nnode(c, nnode, &hght)) {
            int nl, no;
            if (nnode->parent) {
                nl = nnode->parent->nbranch[nnode->iip].lnum;
                no = nnode->parent->nbranch[nnode->iip].offs;
            } else {
                nl = c->lpt_lnum;
                no = c->lpt_offs;
            }
            if (nl == lnum && no == offs)
                return !!test_bit(CNODE_DIRTY, &nnode->flags);
        }
        return 1;
    }
    case UBIFS_LPT_PNODE:
        for (int i = 0; i < c->pnode_cnt; i++) {
            struct ubifs_pnode *pnode = pnode_lookup(c, i);
            if (IS_ERR(pnode))
                return static_cast<int>(PTR_ERR(pnode));
            const struct ubifs_nbranch *branch = &pnode->parent->nbranch[pnode->iip];
            cond_resched();
            if (branch->lnum == lnum && branch->offs == offs)
                return !!test_bit(CNODE_DIRTY, &pnode->flags);
        }
        return 1;
    case UBIFS_LPT_LTAB:
        if (lnum != c->ltab_lnum || offs != c->ltab_offs)
            return 1;
        return !!(c->lpt_dirty_flags & LTAB_DIRTY);
    case UBIFS_LPT_LSAVE:
        if (lnum != c->lsave_lnum || offs != c->lsave_offs)
            return 1;
        return !!(c->lpt_dirty_flags & LSAVE_DIRTY);
    default:
        return 1;
    }
}

int dbg_check_ltab_lnum(struct ubifs_info *c, int lnum)
{
    u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for ltab checking");
        return 0;
    }
    int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        goto out;
    {
        int offs = 0, dirty = 0;
        for (;;) {
            if (!is_a_node(c, buf + offs, c->leb_size - offs)) {
                int pad = pad_len(c, offs);
                if (pad) {
                    offs += pad;
                    dirty += pad;
                    continue;
                }
                if (!all_ff(buf + offs, c->leb_size - offs)) {
                    ubifs_err(c, "invalid empty space in LEB %d at %d", lnum, offs);
                    err = -EINVAL;
                    goto out;
                }
                break;
            }
            int type = node_type(buf + offs);
            int len = node_len(c, type);
            int ret = dbg_is_node_dirty(c, type, lnum, offs);
            if (ret < 0) {
                err = ret;
                goto out;
            }
            if (ret)
                dirty += len;
            offs += len;
        }
        int i = lnum - c->lpt_first;
        if (c->leb_size - offs != c->ltab[i].free) {
            ubifs_err(c, "invalid free space in LEB %d (free %d, expected %d)", lnum, c->leb_size - offs,
                      c->ltab[i].free);
            err = -EINVAL;
        } else if (dirty != c->ltab[i].dirty) {
            ubifs_err(c, "invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty, c->ltab[i].dirty);
            err = -EINVAL;
        }
    }
out:
    vfree(buf);
    return err;
}

}  // namespace

extern "C" {

int is_a_node(const struct ubifs_info *c, const u8 *buf, int len)
{
    if (len < CRC_BYTES + 1)
        return 0;
    int type = node_type(buf);
    if (type == UBIFS_LPT_NOT_A_NODE)
        return 0;
    int nlen = node_len(c, type);
    if (!nlen || len < nlen)
        return 0;
    const u8 *addr = buf;
    int pos = 0;
    u16 crc = static_cast<u16>(ubifs_unpack_bits(&addr, &pos, CRC_BITS));
    return crc == crc16(0xFFFF, buf + CRC_BYTES, nlen - CRC_BYTES);
}

void upd_ltab(struct ubifs_info *c, int lnum, int free, int dirty)
{
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].free = free;
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

int alloc_lpt_leb(struct ubifs_info *c, int *lnum)
{
    int n = *lnum - c->lpt_first + 1;
    for (int k = 0; k < c->lpt_lebs; k++) {
        int i = (n + k) % c->lpt_lebs;
        struct ubifs_lpt_lprops *l = &c->ltab[i];
        if (l->tgc || l->cmt)
            continue;
        if (l->free == c->leb_size) {
            l->cmt = 1;
            *lnum = i + c->lpt_first;
            return 0;
        }
    }
    return -ENOSPC;
}

int realloc_lpt_leb(struct ubifs_info *c, int *lnum)
{
    int n = *lnum - c->lpt_first + 1;
    for (int k = 0; k < c->lpt_lebs; k++) {
        int i = (n + k) % c->lpt_lebs;
        if (c->ltab[i].cmt) {
            c->ltab[i].cmt = 0;
            *lnum = i + c->lpt_first;
            return 0;
        }
    }
    return -ENOSPC;
}

int need_write_all(struct ubifs_info *c)
{
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (i + c->lpt_first == c->nhead_lnum)
            free += c->leb_size - c->nhead_offs;
        else if (c->ltab[i].free == c->leb_size || c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
            free += c->leb_size;
    }
    return free <= c->lpt_sz * 2;
}

void lpt_tgc_start(struct ubifs_info *c)
{
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (i + c->lpt_first == c->nhead_lnum)
            continue;
        if (c->ltab[i].dirty > 0 && c->ltab[i].free + c->ltab[i].dirty == c->leb_size) {
            c->ltab[i].tgc = 1;
            c->ltab[i].free = c->leb_size;
            c->ltab[i].dirty = 0;
        }
    }
}

int lpt_gc(struct ubifs_info *c)
{
    int lnum = -1, dirty = 0;
    {
        vx::mutex_guard g(c->lp_mutex);
        for (int i = 0; i < c->lpt_lebs; i++) {
            ubifs_assert(!c->ltab[i].tgc);
            if (i + c->lpt_first == c->nhead_lnum || c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
                continue;
            if (c->ltab[i].dirty > dirty) {
                dirty = c->ltab[i].dirty;
                lnum = i + c->lpt_first;
            }
        }
    }
    if (lnum == -1)
        return -ENOSPC;
    return lpt_gc_lnum(c, lnum);
}

void free_obsolete_cnodes(struct ubifs_info *c)
{
    struct ubifs_cnode *cnode = c->lpt_commit_list;
    if (!cnode)
        return;
    struct ubifs_cnode *cnext;
    do {
        cnext = cnode->cnext;
        if (test_bit(CNODE_OBSOLETE, &cnode->flags))
            kfree(cnode);
        else
            cnode->cnext = nullptr;
        cnode = cnext;
    } while (cnode != c->lpt_commit_list);
    c->lpt_commit_list = nullptr;
}

int ubifs_lpt_start_commit(struct ubifs_info *c)
{
    int err;
    mutex_lock(&c->lp_mutex);
    err = dbg_chk_lpt_free_spc(c);
    if (err)
        goto out;
    err = dbg_check_ltab(c);
    if (err)
        goto out;
    if (c->lpt_free_check_due) {
        /* The first commit of a big-model mount: make room for two
         * copies of the tree before writing. */
        c->lpt_free_check_due = 0;
        while (need_write_all(c)) {
            mutex_unlock(&c->lp_mutex);
            err = lpt_gc(c);
            if (err)
                return err;
            mutex_lock(&c->lp_mutex);
        }
    }
    lpt_tgc_start(c);
    if (!c->dirty_pn_cnt) {
        err = 0;
        goto out;
    }
    if (!c->big_lpt && need_write_all(c)) {
        err = make_tree_dirty(c);
        if (err)
            goto out;
        lpt_tgc_start(c);
    }
    if (c->big_lpt)
        populate_lsave(c);
    {
        int cnt = get_cnodes_to_commit(c);
        ubifs_assert(cnt != 0);
    }
    err = layout_cnodes(c);
    if (err)
        goto out;
    memcpy(c->ltab_commit_copy, c->ltab, sizeof(struct ubifs_lpt_lprops) * c->lpt_lebs);
    c->lpt_dirty_flags &= ~(LTAB_DIRTY | LSAVE_DIRTY);
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

int ubifs_lpt_end_commit(struct ubifs_info *c)
{
    if (!c->lpt_commit_list)
        return 0;
    int err = write_cnodes(c);
    if (err)
        return err;
    vx::mutex_guard g(c->lp_mutex);
    free_obsolete_cnodes(c);
    return 0;
}

int ubifs_lpt_post_commit(struct ubifs_info *c)
{
    int err = 0;
    mutex_lock(&c->lp_mutex);
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (c->ltab[i].tgc) {
            err = ubifs_leb_unmap(c, i + c->lpt_first);
            if (err)
                goto out;
            c->ltab[i].tgc = 0;
        }
    }
    if (c->big_lpt) {
        while (need_write_all(c)) {
            mutex_unlock(&c->lp_mutex);
            err = lpt_gc(c);
            if (err)
                return err;
            mutex_lock(&c->lp_mutex);
        }
    }
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

/* ---- self-checks ---- */

int dbg_chk_lpt_free_spc(struct ubifs_info *c)
{
    if (!chk_lprops_on(c))
        return 0;
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (c->ltab[i].tgc || c->ltab[i].cmt)
            continue;
        if (i + c->lpt_first == c->nhead_lnum)
            free += c->leb_size - c->nhead_offs;
        else if (c->ltab[i].free == c->leb_size)
            free += c->leb_size;
    }
    if (free < c->lpt_sz) {
        ubifs_err(c, "LPT space error: free %lld lpt_sz %lld", free, c->lpt_sz);
        ubifs_dump_lpt_info(c);
        ubifs_dump_lpt_lebs(c);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

int dbg_check_ltab(struct ubifs_info *c)
{
    if (!chk_lprops_on(c))
        return 0;
    for (int i = 0; i < c->pnode_cnt; i++) {
        struct ubifs_pnode *pnode = pnode_lookup(c, i);
        if (IS_ERR(pnode))
            return static_cast<int>(PTR_ERR(pnode));
        cond_resched();
    }
    if (dbg_check_lpt_nodes(c, reinterpret_cast<struct ubifs_cnode *>(c->lpt_root_node), 0, 0))
        return -EINVAL;
    for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
        int err = dbg_check_ltab_lnum(c, lnum);
        if (err) {
            ubifs_err(c, "failed at LEB %d", lnum);
            return err;
        }
    }
    return 0;
}

int dbg_chk_lpt_sz(struct ubifs_info *c, int action, int len)
{
    struct ubifs_debug_info *d = c->dbg;
    if (!chk_lprops_on(c) || !d)
        return 0;
    long long chk_lpt_sz, lpt_sz;
    int err = 0;
    switch (action) {
    case 0:
        d->chk_lpt_sz = 0;
        d->chk_lpt_sz2 = 0;
        d->chk_lpt_lebs = 0;
        d->chk_lpt_wastage = 0;
        if (c->dirty_pn_cnt > c->pnode_cnt) {
            ubifs_err(c, "dirty pnodes %d exceed max %d", c->dirty_pn_cnt, c->pnode_cnt);
            err = -EINVAL;
        }
        if (c->dirty_nn_cnt > c->nnode_cnt) {
            ubifs_err(c, "dirty nnodes %d exceed max %d", c->dirty_nn_cnt, c->nnode_cnt);
            err = -EINVAL;
        }
        return err;
    case 1:
        d->chk_lpt_sz += len;
        return 0;
    case 2:
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        d->chk_lpt_lebs += 1;
        return 0;
    case 3:
        chk_lpt_sz = static_cast<long long>(c->leb_size) * d->chk_lpt_lebs + len - c->nhead_offs;
        if (d->chk_lpt_sz != chk_lpt_sz) {
            ubifs_err(c, "LPT wrote %lld but space used was %lld", d->chk_lpt_sz, chk_lpt_sz);
            err = -EINVAL;
        }
        if (d->chk_lpt_sz > c->lpt_sz) {
            ubifs_err(c, "LPT wrote %lld but lpt_sz is %lld", d->chk_lpt_sz, c->lpt_sz);
            err = -EINVAL;
        }
        if (d->chk_lpt_sz2 && d->chk_lpt_sz != d->chk_lpt_sz2) {
            ubifs_err(c, "LPT layout size %lld but wrote %lld", d->chk_lpt_sz, d->chk_lpt_sz2);
            err = -EINVAL;
        }
        if (d->chk_lpt_sz2 && d->new_nhead_offs != len) {
            ubifs_err(c, "LPT new nhead offs: expected %d was %d", d->new_nhead_offs, len);
            err = -EINVAL;
        }
        lpt_sz = static_cast<long long>(c->pnode_sz) * c->pnode_cnt +
                 static_cast<long long>(c->nnode_sz) * c->nnode_cnt + c->ltab_sz;
        if (c->big_lpt)
            lpt_sz += c->lsave_sz;
        if (d->chk_lpt_sz - d->chk_lpt_wastage > lpt_sz) {
            ubifs_err(c, "LPT chk_lpt_sz %lld + waste %lld exceeds %lld", d->chk_lpt_sz, d->chk_lpt_wastage,
                      lpt_sz);
            err = -EINVAL;
        }
        if (err) {
            ubifs_dump_lpt_info(c);
            ubifs_dump_lpt_lebs(c);
            dump_stack();
        }
        d->chk_lpt_sz2 = d->chk_lpt_sz;
        d->chk_lpt_sz = 0;
        d->chk_lpt_wastage = 0;
        d->chk_lpt_lebs = 0;
        d->new_nhead_offs = len;
        return err;
    case 4:
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        return 0;
    default:
        return -EINVAL;
    }
}

/* ---- dumps of the LPT area ---- */

static void dump_lpt_leb(const struct ubifs_info *c, int lnum)
{
    printk(KERN_ERR "(pid %d) start dumping LEB %d\n", current->pid, lnum);
    u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to dump LPT");
        return;
    }
    if (ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1)) {
        vfree(buf);
        return;
    }
    int offs = 0;
    while (offs < c->leb_size) {
        int len = c->leb_size - offs;
        if (!is_a_node(c, buf + offs, len)) {
            int pad = pad_len(c, offs);
            if (pad) {
                printk(KERN_ERR "LEB %d:%d, pad %d bytes\n", lnum, offs, pad);
                offs += pad;
                continue;
            }
            if (len)
                printk(KERN_ERR "LEB %d:%d, free %d bytes\n", lnum, offs, len);
            break;
        }
        int type = node_type(buf + offs);
        int num = node_num(c, buf + offs);
        switch (type) {
        case UBIFS_LPT_PNODE:
            if (c->big_lpt)
                printk(KERN_ERR "LEB %d:%d, pnode num %d\n", lnum, offs, num);
            else
                printk(KERN_ERR "LEB %d:%d, pnode\n", lnum, offs);
            offs += c->pnode_sz;
            break;
        case UBIFS_LPT_NNODE: {
            if (c->big_lpt)
                printk(KERN_ERR "LEB %d:%d, nnode num %d, ", lnum, offs, num);
            else
                printk(KERN_ERR "LEB %d:%d, nnode, ", lnum, offs);
            struct ubifs_nnode nnode = {};
            int err = ubifs_unpack_nnode(c, buf + offs, &nnode);
            if (err) {
                printk(KERN_CONT "failed to unpack_node, error %d\n", err);
            } else {
                for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
                    printk(KERN_CONT "%d:%d", nnode.nbranch[i].lnum, nnode.nbranch[i].offs);
                    if (i != UBIFS_LPT_FANOUT - 1)
                        printk(KERN_CONT ", ");
                }
                printk(KERN_CONT "\n");
            }
            offs += c->nnode_sz;
            break;
        }
        case UBIFS_LPT_LTAB:
            printk(KERN_ERR "LEB %d:%d, ltab\n", lnum, offs);
            offs += c->ltab_sz;
            break;
        case UBIFS_LPT_LSAVE:
            printk(KERN_ERR "LEB %d:%d, lsave len\n", lnum, offs);
            offs += c->lsave_sz;
            break;
        default:
            ubifs_err(c, "LPT node type %d not recognized", type);
            vfree(buf);
            return;
        }
    }
    printk(KERN_ERR "(pid %d) finish dumping LEB %d\n", current->pid, lnum);
    vfree(buf);
}

void ubifs_dump_lpt_lebs(const struct ubifs_info *c)
{
    printk(KERN_ERR "(pid %d) start dumping all LPT LEBs\n", current->pid);
    for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++)
        dump_lpt_leb(c, lnum);
    printk(KERN_ERR "(pid %d) finish dumping all LPT LEBs\n", current->pid);
}
}
