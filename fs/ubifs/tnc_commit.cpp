/* Committing the index. Every dirty znode becomes a new index node,
 * children before parents and the root last. New nodes go only where no
 * node of the committed index still needed lies: after the index head,
 * into LEBs taken for the index, or into the gaps of index LEBs full of
 * obsolete nodes. So the index the master node names stays whole until
 * the master node names the new one.
 *
 * The commit has two halves. The first, under tnc_mutex, picks the dirty
 * znodes, lays out where each goes and writes at once the ones that fill
 * gaps. The second writes the rest while the tree changes again: the
 * znodes it writes are copy-on-write, so their contents stay as laid out. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

namespace {

bool chk_index_on(const struct ubifs_info *c)
{
    return ubifs_dbg.chk_index || (c->dbg && c->dbg->chk_index);
}

int idx_node_sz(const struct ubifs_info *c, int child_cnt)
{
    return UBIFS_IDX_NODE_SZ + child_cnt * (UBIFS_BRANCH_SZ + c->key_len);
}

/* The next znode of the commit list, or nullptr past its end. */
struct ubifs_znode *list_next(const struct ubifs_info *c, const struct ubifs_znode *znode)
{
    return znode->cnext == c->cmt_list ? nullptr : znode->cnext;
}

/* Builds the index node of znode in idx; a branch without a place is
 * reported and written as it is. Returns the node's length. */
int build_idx_node(struct ubifs_info *c, struct ubifs_idx_node *idx, struct ubifs_znode *znode, const char *who)
{
    int bsz = UBIFS_BRANCH_SZ + c->key_len;
    int len = idx_node_sz(c, znode->child_cnt);

    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = static_cast<u16>(znode->child_cnt);
    idx->level = static_cast<u16>(znode->level);
    for (int i = 0; i < znode->child_cnt; i++) {
        auto *br = reinterpret_cast<struct ubifs_branch *>(idx->branches + i * bsz);
        const struct ubifs_zbranch *zbr = &znode->zbranch[i];
        memcpy(br->key, &zbr->key, UBIFS_SK_LEN);
        if (c->key_len > UBIFS_SK_LEN)
            memset(br->key + UBIFS_SK_LEN, 0, c->key_len - UBIFS_SK_LEN);
        br->lnum = static_cast<u32>(zbr->lnum);
        br->offs = static_cast<u32>(zbr->offs);
        br->len = static_cast<u32>(zbr->len);
        if (!zbr->lnum || !zbr->len) {
            printk(KERN_ERR "UBIFS error (ubi%d:%d pid %d): %s: bad ref in znode\n", c->vi.ubi_num,
                   c->vi.vol_id, current->pid, who);
            ubifs_dump_znode(c, znode);
            if (znode->level && zbr->znode)
                ubifs_dump_znode(c, zbr->znode);
        }
    }
    ubifs_prepare_node(c, idx, len, 0);
    return len;
}

/* Records the place laid out for znode in it and in the branch that
 * points at it. */
void set_place(struct ubifs_info *c, struct ubifs_znode *znode, int lnum, int offs, int len)
{
    znode->lnum = lnum;
    znode->offs = offs;
    znode->len = len;
    struct ubifs_zbranch *zbr = committed_branch(c, znode);
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
    c->calc_idx_sz += UBIFS_ALIGN(len, 8);
    c->dirty_zn_cnt -= 1;
}

/* Builds znode's index node at a gap position of index_leb_buf; it is
 * written with the rest of the LEB. */
int make_idx_node(struct ubifs_info *c, struct ubifs_idx_node *idx, struct ubifs_znode *znode, int lnum, int offs,
                  int len)
{
    (void)build_idx_node(c, idx, znode, __func__);
    /* The previous place stays protected until this commit ends. */
    int err = insert_old_idx_znode(c, znode);
    set_place(c, znode, lnum, offs, len);
    ubifs_assert(test_bit(ZNODE_DIRTY, &znode->flags));
    ubifs_assert(test_bit(ZNODE_COW, &znode->flags));
    __clear_bit(ZNODE_DIRTY, &znode->flags);
    __clear_bit(ZNODE_COW, &znode->flags);
    return err;
}

}  // namespace

extern "C" {

/* The first dirty znode in post-order at or below znode. */
struct ubifs_znode *find_first_dirty(struct ubifs_znode *znode)
{
    if (!znode)
        return nullptr;
    for (;;) {
        if (znode->level == 0)
            return test_bit(ZNODE_DIRTY, &znode->flags) ? znode : nullptr;
        struct ubifs_znode *next = nullptr;
        for (int i = 0; i < znode->child_cnt; i++) {
            struct ubifs_znode *child = znode->zbranch[i].znode;
            if (child && test_bit(ZNODE_DIRTY, &child->flags)) {
                next = child;
                break;
            }
        }
        if (!next)
            return test_bit(ZNODE_DIRTY, &znode->flags) ? znode : nullptr;
        znode = next;
    }
}

}  // extern "C"

namespace {

/* The successor of a dirty znode in the post-order of dirty znodes. */
struct ubifs_znode *find_next_dirty(struct ubifs_znode *znode)
{
    struct ubifs_znode *parent = znode->parent;
    if (!parent)
        return nullptr;
    for (int i = znode->iip + 1; i < parent->child_cnt; i++) {
        struct ubifs_znode *child = parent->zbranch[i].znode;
        if (child && test_bit(ZNODE_DIRTY, &child->flags))
            return find_first_dirty(child);
    }
    return parent;
}

/* Links every dirty znode into the circular commit list; returns how
 * many there are. */
int get_znodes_to_commit(struct ubifs_info *c)
{
    struct ubifs_znode *znode = find_first_dirty(c->zroot.znode), *cnext;
    int cnt = 0;

    c->cmt_list = c->cmt_next = znode;
    if (!znode)
        return 0;
    for (;;) {
        ubifs_assert(!test_bit(ZNODE_COW, &znode->flags));
        __set_bit(ZNODE_COW, &znode->flags);
        znode->key_changed = 0;
        cnt += 1;
        cnext = find_next_dirty(znode);
        if (!cnext) {
            znode->cnext = c->cmt_list;
            break;
        }
        znode->cnext = cnext;
        znode = cnext;
    }
    ubifs_assert(cnt == c->dirty_zn_cnt);
    return cnt;
}

/* LEBs needed for cnt nodes beyond what fits at the index head, every
 * node counted at its largest. */
int get_leb_cnt(const struct ubifs_info *c, int cnt)
{
    int d = c->leb_size / c->max_idx_node_sz;
    int n = cnt - (c->leb_size - c->ihead_offs) / c->max_idx_node_sz;
    if (n < 0)
        n = 0;
    return DIV_ROUND_UP(n, d);
}

/* Takes the LEBs the new index needs. -ENOSPC switches to filling gaps,
 * with whatever was taken. */
int alloc_idx_lebs(struct ubifs_info *c, int cnt)
{
    int leb_cnt = get_leb_cnt(c, cnt);

    c->new_idx_leb_cnt = 0;
    c->new_idx_leb_next = 0;
    if (leb_cnt == 0)
        return 0;
    c->new_idx_lebs = static_cast<int *>(kmalloc_array(leb_cnt, sizeof(int), GFP_NOFS));
    if (!c->new_idx_lebs)
        return -ENOMEM;
    for (int i = 0; i < leb_cnt; i++) {
        int lnum = ubifs_find_free_leb_for_idx(c);
        if (lnum < 0)
            return lnum;
        c->new_idx_lebs[c->new_idx_leb_cnt++] = lnum;
    }
    /* Index checks exercise the gap filling now and then. */
    if (chk_index_on(c) && !(prandom_u32() & 7))
        return -ENOSPC;
    return 0;
}

bool in_old_idx(const struct ubifs_info *c, int lnum, int offs)
{
    const struct rb_node *p = c->old_idx.rb_node;
    while (p) {
        auto *o = rb_entry(p, struct ubifs_old_idx, rb);
        if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs))
            p = p->rb_left;
        else if (lnum > o->lnum || offs > o->offs)
            p = p->rb_right;
        else
            return true;
    }
    return false;
}

/* Places laid-out znodes in the gap [gap_start, gap_end) of the LEB image
 * in index_leb_buf and pads the rest; padding counts as dirt. Returns the
 * number of nodes placed. */
int fill_gap_in(struct ubifs_info *c, int lnum, int gap_start, int gap_end, int *dirt)
{
    int gap_pos = gap_start, placed = 0, pad_len;
    auto *buf = static_cast<u8 *>(c->index_leb_buf);

    ubifs_assert((gap_start & 7) == 0);
    ubifs_assert(gap_end >= gap_start);
    if (gap_end <= gap_start)
        return 0;
    while (c->cmt_next) {
        struct ubifs_znode *znode = c->cmt_next;
        int len = idx_node_sz(c, znode->child_cnt);
        if (len >= gap_end - gap_pos)
            break;
        int err = make_idx_node(c, reinterpret_cast<struct ubifs_idx_node *>(buf + gap_pos), znode, lnum,
                                gap_pos, len);
        if (err)
            return err;
        gap_pos += UBIFS_ALIGN(len, 8);
        placed += 1;
        c->cmt_next = list_next(c, znode);
    }
    if (gap_end == c->leb_size) {
        c->idx_leb_len = UBIFS_ALIGN(gap_pos, c->min_io_size);
        pad_len = c->idx_leb_len - gap_pos;
    } else {
        pad_len = gap_end - gap_pos;
    }
    if (pad_len > 0) {
        ubifs_pad(c, buf + gap_pos, pad_len);
        *dirt += pad_len;
    }
    return placed;
}

/* Rewrites one index LEB with obsolete space, laid-out nodes in its gaps.
 * The LEB number goes to *p. Returns the number of nodes placed. */
int layout_leb_in_gaps(struct ubifs_info *c, int *p)
{
    int lnum = ubifs_find_dirty_idx_leb(c);
    if (lnum < 0)
        return lnum;
    *p = lnum;

    c->idx_leb_len = 0;
    struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->index_leb_buf, 0);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));

    int gap_start = 0, dirt = 0, placed = 0, err;
    struct ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        ubifs_assert(snod->type == UBIFS_IDX_NODE);
        auto *idx = static_cast<struct ubifs_idx_node *>(snod->node);
        int level = idx->level;
        int in_use = is_idx_node_in_tnc(c, &snod->key, level, lnum, snod->offs);
        if (in_use < 0) {
            ubifs_scan_destroy(sleb);
            return in_use;
        }
        if (in_use) {
            /* A dirty znode's node is written anew by this commit. */
            if (in_use == 1)
                dirt += UBIFS_ALIGN(snod->len, 8);
        } else if (in_old_idx(c, lnum, snod->offs)) {
            /* The committed index may still need it. */
            dirt += UBIFS_ALIGN(snod->len, 8);
        } else {
            continue;
        }
        err = fill_gap_in(c, lnum, gap_start, snod->offs, &dirt);
        if (err < 0) {
            ubifs_scan_destroy(sleb);
            return err;
        }
        placed += err;
        gap_start = UBIFS_ALIGN(snod->offs + snod->len, 8);
    }
    ubifs_scan_destroy(sleb);
    c->idx_leb_len = c->leb_size;
    err = fill_gap_in(c, lnum, gap_start, c->leb_size, &dirt);
    if (err < 0)
        return err;
    placed += err;

    if (placed == 0) {
        /* An index LEB collected by GC is recorded as all free: its
         * contents say otherwise. */
        struct ubifs_lprops lp;
        err = ubifs_read_one_lp(c, lnum, &lp);
        if (err)
            return err;
        if (lp.free == c->leb_size)
            err = ubifs_change_one_lp(c, lnum, c->leb_size - c->idx_leb_len, dirt, 0, 0, 0);
        return err;
    }
    err = ubifs_change_one_lp(c, lnum, c->leb_size - c->idx_leb_len, dirt, 0, 0, 0);
    if (err)
        return err;
    err = ubifs_leb_change(c, lnum, c->index_leb_buf, c->idx_leb_len);
    if (err)
        return err;
    return placed;
}

/* Fills the gaps of dirty index LEBs until the nodes left fit in the LEBs
 * taken. */
int layout_in_gaps(struct ubifs_info *c, int cnt)
{
    int cap = c->lp_stats.idx_lebs + 1;
    int *p;

    c->gap_leb_list = static_cast<int *>(kmalloc_array(cap, sizeof(int), GFP_NOFS));
    if (!c->gap_leb_list)
        return -ENOMEM;
    p = c->gap_leb_list;
    for (;;) {
        /* Each LEB is handed out once and is an index LEB. */
        if (p - c->gap_leb_list >= cap - 1)
            break;
        int placed = layout_leb_in_gaps(c, p);
        if (placed < 0) {
            if (placed != -ENOSPC) {
                kfree(c->gap_leb_list);
                c->gap_leb_list = nullptr;
                return placed;
            }
            if (!chk_index_on(c)) {
                ubifs_warn(c, "out of space");
                ubifs_dump_budg(c, &c->budg);
                ubifs_dump_lprops(c);
            }
            break;
        }
        p++;
        cnt -= placed;
        if (get_leb_cnt(c, cnt) <= c->new_idx_leb_cnt)
            break;
    }
    *p = -1;
    return 0;
}

/* Lays out the znodes left after the index head and in the LEBs taken,
 * exactly as write_index will fill and write its buffer. */
int layout_in_empty_space(struct ubifs_info *c)
{
    struct ubifs_znode *znode = c->cmt_next;
    if (!znode)
        return 0;

    int lnum = c->ihead_lnum, buf_offs = c->ihead_offs;
    int buf_len = UBIFS_ALIGN(c->max_idx_node_sz, c->min_io_size);
    int used = 0, avail = buf_len, err;

    if (buf_offs + idx_node_sz(c, znode->child_cnt) > c->leb_size)
        lnum = -1;
    for (;;) {
        int len = idx_node_sz(c, znode->child_cnt);
        if (lnum == -1) {
            if (c->new_idx_leb_next >= c->new_idx_leb_cnt) {
                ubifs_err(c, "out of space");
                return -ENOSPC;
            }
            lnum = c->new_idx_lebs[c->new_idx_leb_next++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        set_place(c, znode, lnum, buf_offs + used, len);

        int wlen = used + len;
        used += UBIFS_ALIGN(len, 8);
        avail -= UBIFS_ALIGN(len, 8);
        znode = list_next(c, znode);
        int next_len = znode ? idx_node_sz(c, znode->child_cnt) : 0;
        bool next_fits = next_len && buf_offs + used + next_len <= c->leb_size;
        if (next_fits && avail > 0)
            continue;
        int blen = next_fits ? buf_len : UBIFS_ALIGN(wlen, c->min_io_size);
        buf_offs += blen;
        if (next_len) {
            if (!next_fits) {
                err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
                if (err)
                    return err;
                lnum = -1;
            }
            used -= blen;
            if (used < 0)
                used = 0;
            avail = buf_len - used;
            continue;
        }
        err = ubifs_update_one_lp(c, lnum, c->leb_size - buf_offs, blen - used, 0, 0);
        if (err)
            return err;
        break;
    }
    c->dbg->new_ihead_lnum = lnum;
    c->dbg->new_ihead_offs = buf_offs;
    return 0;
}

/* Writes the znodes of the commit list the layout put after the index head
 * and in the LEBs taken. Runs without tnc_mutex. */
int write_index(struct ubifs_info *c)
{
    struct ubifs_znode *cnext = c->cmt_next;
    if (!cnext)
        return 0;

    int lnum = c->ihead_lnum, buf_offs = c->ihead_offs;
    int buf_len = UBIFS_ALIGN(c->max_idx_node_sz, c->min_io_size);
    int used = 0, avail = buf_len, nxt = 0, err;
    auto *buf = static_cast<u8 *>(c->commit_buf);

    if (buf_offs + idx_node_sz(c, cnext->child_cnt) > c->leb_size) {
        err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
        if (err)
            return err;
        lnum = -1;
    }
    for (;;) {
        cond_resched();
        struct ubifs_znode *znode = cnext;
        int len = build_idx_node(c, reinterpret_cast<struct ubifs_idx_node *>(buf + used), znode, "write_index");
        if (lnum == -1) {
            lnum = c->new_idx_lebs[nxt++];
            buf_offs = 0;
            used = 0;
            avail = buf_len;
        }
        if (lnum != znode->lnum || buf_offs + used != znode->offs || len != znode->len) {
            ubifs_err(c, "inconsistent znode posn");
            return -EINVAL;
        }
        cnext = list_next(c, znode);
        ubifs_assert(test_bit(ZNODE_DIRTY, &znode->flags));
        ubifs_assert(test_bit(ZNODE_COW, &znode->flags));
        /* Dirty first, then copy-on-write: whoever sees the znode without
         * COW sees it clean and dirties and accounts it anew. */
        smp_mb__before_atomic();
        clear_bit(ZNODE_DIRTY, &znode->flags);
        smp_mb__after_atomic();
        clear_bit(ZNODE_COW, &znode->flags);
        smp_mb__after_atomic();

        int wlen = used + len;
        used += UBIFS_ALIGN(len, 8);
        avail -= UBIFS_ALIGN(len, 8);
        int next_len = cnext ? idx_node_sz(c, cnext->child_cnt) : 0;
        bool next_fits = next_len && buf_offs + used + next_len <= c->leb_size;
        int blen;
        if (next_fits) {
            if (avail > 0)
                continue;
            blen = buf_len;
        } else {
            wlen = UBIFS_ALIGN(wlen, 8);
            blen = UBIFS_ALIGN(wlen, c->min_io_size);
            if (blen > wlen)
                ubifs_pad(c, buf + wlen, blen - wlen);
        }
        err = ubifs_leb_write(c, lnum, buf, buf_offs, blen);
        if (err)
            return err;
        buf_offs += blen;
        if (!next_len)
            break;
        if (!next_fits) {
            err = ubifs_update_one_lp(c, lnum, LPROPS_NC, 0, 0, LPROPS_TAKEN);
            if (err)
                return err;
            lnum = -1;
        }
        used -= blen;
        if (used < 0)
            used = 0;
        avail = buf_len - used;
        memmove(buf, buf + blen, used);
    }
    if (lnum != c->dbg->new_ihead_lnum || buf_offs != c->dbg->new_ihead_offs) {
        ubifs_err(c, "inconsistent ihead");
        return -EINVAL;
    }
    c->ihead_lnum = lnum;
    c->ihead_offs = buf_offs;
    return 0;
}

}  // namespace

extern "C" {

int fill_gap(struct ubifs_info *c, int lnum, int gap_start, int gap_end, int *dirt)
{
    return fill_gap_in(c, lnum, gap_start, gap_end, dirt);
}

int free_unused_idx_lebs(struct ubifs_info *c)
{
    int ret = 0;
    for (int i = c->new_idx_leb_next; i < c->new_idx_leb_cnt; i++) {
        int err = ubifs_change_one_lp(c, c->new_idx_lebs[i], LPROPS_NC, LPROPS_NC, 0,
                                      LPROPS_TAKEN | LPROPS_INDEX, 0);
        if (err && !ret)
            ret = err;
    }
    return ret;
}

int ubifs_tnc_start_commit(struct ubifs_info *c, struct ubifs_zbranch *zroot)
{
    int err = 0, cnt;

    vx::mutex_guard g(c->tnc_mutex);
    err = dbg_check_tnc(c, 1);
    if (err)
        return err;
    cnt = get_znodes_to_commit(c);
    if (cnt != 0) {
        int no_space = 0;
        err = alloc_idx_lebs(c, cnt);
        if (err == -ENOSPC)
            no_space = 1;
        else if (err)
            goto out_free;
        if (no_space) {
            err = layout_in_gaps(c, cnt);
            if (err)
                goto out_free;
        }
        err = layout_in_empty_space(c);
        if (err)
            goto out_free;
        ubifs_assert(c->dirty_zn_cnt == 0);
        err = free_unused_idx_lebs(c);
        if (err)
            return err;
    }
    destroy_old_idx(c);
    memcpy(zroot, &c->zroot, sizeof(struct ubifs_zbranch));

    err = ubifs_save_dirty_idx_lnums(c);
    if (err)
        return err;

    {
        vx::spin_guard sg(c->space_lock);
        ubifs_assert(c->budg.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
        c->budg.old_idx_sz = static_cast<unsigned long long>(c->calc_idx_sz);
        c->budg.uncommitted_idx = 0;
        c->budg.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    }
    return 0;

out_free:
    (void)free_unused_idx_lebs(c);
    kfree(c->new_idx_lebs);
    c->new_idx_lebs = nullptr;
    return err;
}

int ubifs_tnc_end_commit(struct ubifs_info *c)
{
    int err;

    if (!c->cmt_list)
        return 0;
    if (c->gap_leb_list) {
        for (int *p = c->gap_leb_list; *p != -1; p++) {
            err = ubifs_change_one_lp(c, *p, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
            if (err)
                return err;
        }
        kfree(c->gap_leb_list);
        c->gap_leb_list = nullptr;
    }
    err = write_index(c);
    if (err)
        return err;

    vx::mutex_guard g(c->tnc_mutex);
    struct ubifs_znode *first = c->cmt_list, *znode = first;
    do {
        struct ubifs_znode *cnext = znode->cnext;
        if (test_bit(ZNODE_OBSOLETE, &znode->flags)) {
            kfree(znode);
        } else {
            znode->cnext = nullptr;
            ubifs_add_clean_zn(c, 1);
        }
        znode = cnext;
    } while (znode != first);
    c->cmt_list = nullptr;
    kfree(c->new_idx_lebs);
    c->new_idx_lebs = nullptr;
    return 0;
}
}
