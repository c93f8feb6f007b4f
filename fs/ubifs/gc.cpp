/* Garbage collection: the still-valid nodes of a dirty LEB are copied to
 * the GC journal head, the index is pointed at the copies and the whole
 * LEB becomes free. One empty LEB is kept in reserve (gc_lnum) for the GC
 * head to move into. An index LEB is emptied differently: its index nodes
 * are only made dirty in the tree, the next commit writes them elsewhere,
 * and the LEB is usable once that commit is over. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sort.h>

namespace {

/* Space left in the GC head's LEB. */
int gc_head_room(const struct ubifs_info *c)
{
    const struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
    if (wbuf->lnum == -1)
        return 0;
    return c->leb_size - wbuf->offs - wbuf->used_len;
}

/* The GC head moves to the reserved LEB; the rest of its LEB is wasted. */
int switch_gc_head(struct ubifs_info *c)
{
    int err, gc_lnum = c->gc_lnum;
    struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;

    ubifs_assert(gc_lnum != -1);
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (err)
        return err;
    err = ubifs_leb_unmap(c, gc_lnum);
    if (err)
        return err;
    err = ubifs_add_bud_to_log(c, GCHD, gc_lnum, 0);
    if (err)
        return err;
    c->gc_lnum = -1;
    {
        vx::spin_guard g(wbuf->state_lock);
        wbuf->lnum = -1;
    }
    return ubifs_wbuf_seek_nolock(wbuf, gc_lnum, 0);
}

int data_nodes_cmp(void *priv, struct list_head *a, struct list_head *b)
{
    (void)priv;
    cond_resched();
    if (a == b)
        return 0;
    const auto *sa = list_entry(a, struct ubifs_scan_node, list);
    const auto *sb = list_entry(b, struct ubifs_scan_node, list);
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib)
        return ia > ib ? 1 : -1;
    u32 ba = key_block(&sa->key), bb = key_block(&sb->key);
    if (ba != bb)
        return ba > bb ? 1 : -1;
    return 0;
}

/* Inode nodes first, longer before shorter; then entries by inode number
 * and name hash. */
int nondata_nodes_cmp(void *priv, struct list_head *a, struct list_head *b)
{
    (void)priv;
    cond_resched();
    if (a == b)
        return 0;
    const auto *sa = list_entry(a, struct ubifs_scan_node, list);
    const auto *sb = list_entry(b, struct ubifs_scan_node, list);
    if (sa->type == UBIFS_INO_NODE) {
        if (sb->type == UBIFS_INO_NODE)
            return sb->len - sa->len;
        return -1;
    }
    if (sb->type == UBIFS_INO_NODE)
        return 1;
    u32 ia = key_inum(&sa->key), ib = key_inum(&sb->key);
    if (ia != ib)
        return ia > ib ? 1 : -1;
    u32 ha = key_hash_val(&sa->key), hb = key_hash_val(&sb->key);
    if (ha != hb)
        return ha > hb ? 1 : -1;
    return 0;
}

void free_snod(struct ubifs_scan_node *snod)
{
    list_del(&snod->list);
    kfree(snod);
}

/* Drops obsolete nodes and truncation nodes, separates the data nodes
 * (left in sleb->nodes) from the rest (nondata), and sorts both. */
int sort_nodes(struct ubifs_info *c, struct ubifs_scan_leb *sleb, struct list_head *nondata, int *min)
{
    struct ubifs_scan_node *snod, *tmp;
    int err;

    *min = INT_MAX;
    list_for_each_entry_safe(snod, tmp, &sleb->nodes, list)
    {
        ubifs_assert(snod->type == UBIFS_INO_NODE || snod->type == UBIFS_DATA_NODE ||
                     snod->type == UBIFS_DENT_NODE || snod->type == UBIFS_XENT_NODE ||
                     snod->type == UBIFS_TRUN_NODE);
        if (snod->type != UBIFS_INO_NODE && snod->type != UBIFS_DATA_NODE && snod->type != UBIFS_DENT_NODE &&
            snod->type != UBIFS_XENT_NODE) {
            /* Truncation nodes are needed only by the replay of the
             * journal they were written in. */
            free_snod(snod);
            continue;
        }
        ubifs_assert(key_type(&snod->key) == UBIFS_DATA_KEY || key_type(&snod->key) == UBIFS_INO_KEY ||
                     key_type(&snod->key) == UBIFS_DENT_KEY || key_type(&snod->key) == UBIFS_XENT_KEY);
        err = ubifs_tnc_has_node(c, &snod->key, 0, sleb->lnum, snod->offs, 0);
        if (err < 0)
            return err;
        if (!err) {
            free_snod(snod);
            continue;
        }
        if (snod->len < *min)
            *min = snod->len;
        if (key_type(&snod->key) != UBIFS_DATA_KEY)
            list_move_tail(&snod->list, nondata);
    }
    list_sort(nullptr, &sleb->nodes, data_nodes_cmp);
    list_sort(nullptr, nondata, nondata_nodes_cmp);
    err = dbg_check_data_nodes_order(c, &sleb->nodes);
    if (err)
        return err;
    return dbg_check_nondata_nodes_order(c, nondata);
}

int move_node(struct ubifs_info *c, struct ubifs_scan_leb *sleb, struct ubifs_scan_node *snod,
              struct ubifs_wbuf *wbuf)
{
    int err, new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used_len;

    cond_resched();
    err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
    if (err)
        return err;
    err = ubifs_tnc_replace(c, &snod->key, sleb->lnum, snod->offs, new_lnum, new_offs, snod->len);
    free_snod(snod);
    return err;
}

/* Moves the valid nodes to the GC head, first fit: data nodes in order,
 * never reordered; other nodes fill what is left. */
int move_nodes(struct ubifs_info *c, struct ubifs_scan_leb *sleb)
{
    int err, min;
    LIST_HEAD(nondata);
    struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;

    if (wbuf->lnum == -1) {
        /* The first GC since mount: the GC head has no LEB yet. */
        err = switch_gc_head(c);
        if (err)
            return err;
    }
    err = sort_nodes(c, sleb, &nondata, &min);
    if (err)
        goto out;
    for (;;) {
        int avail;
        struct ubifs_scan_node *snod, *tmp;

        list_for_each_entry_safe(snod, tmp, &sleb->nodes, list)
        {
            avail = gc_head_room(c);
            if (snod->len > avail)
                break;
            err = move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }
        list_for_each_entry_safe(snod, tmp, &nondata, list)
        {
            avail = gc_head_room(c);
            if (avail < min)
                break;
            if (snod->len > avail) {
                /* An entry or an inode without inline data is as short
                 * as anything left can be. */
                if (key_type(&snod->key) == UBIFS_DENT_KEY || snod->len == UBIFS_INO_NODE_SZ)
                    break;
                continue;
            }
            err = move_node(c, sleb, snod, wbuf);
            if (err)
                goto out;
        }
        if (list_empty(&sleb->nodes) && list_empty(&nondata))
            break;
        err = switch_gc_head(c);
        if (err)
            goto out;
    }
    return 0;
out:
    list_splice_tail(&nondata, &sleb->nodes);
    return err;
}

/* Every journal head but the GC head writes its buffer out, so that
 * nothing still to be written refers to the LEB being freed. */
int gc_sync_wbufs(struct ubifs_info *c)
{
    for (int i = 0; i < c->jhead_cnt; i++) {
        if (i == GCHD)
            continue;
        struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
        int err;
        {
            vx::mutex_guard g(wbuf->io_mutex);
            err = ubifs_wbuf_sync_nolock(wbuf);
        }
        if (err)
            return err;
    }
    return 0;
}

}  // namespace

extern "C" {

int ubifs_garbage_collect_leb(struct ubifs_info *c, struct ubifs_lprops *lp)
{
    struct ubifs_scan_leb *sleb;
    struct ubifs_scan_node *snod;
    struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
    int err = 0, lnum = lp->lnum;

    ubifs_assert(c->gc_lnum != -1 || wbuf->offs + wbuf->used_len == 0 || c->need_recovery);
    ubifs_assert(c->gc_lnum != lnum);
    ubifs_assert(wbuf->lnum != lnum);

    if (lp->free + lp->dirty == c->leb_size) {
        /* Nothing valid in it: no need to read it. */
        ubifs_assert(!(lp->flags & LPROPS_INDEX));
        if (lp->free != c->leb_size) {
            err = gc_sync_wbufs(c);
            if (err)
                return err;
            err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
            if (err)
                return err;
        }
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            return LEB_RETAINED;
        }
        return LEB_FREED;
    }

    sleb = ubifs_scan(c, lnum, 0, c->leb_buf, 0);
    if (IS_ERR(sleb))
        return static_cast<int>(PTR_ERR(sleb));
    ubifs_assert(!list_empty(&sleb->nodes));
    snod = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);

    if (snod->type == UBIFS_IDX_NODE) {
        struct ubifs_gced_idx_leb *idx_gc;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            auto *idx = static_cast<struct ubifs_idx_node *>(snod->node);
            int level = idx->level;
            ubifs_assert(snod->type == UBIFS_IDX_NODE);
            union ubifs_key key;
            key_read(reinterpret_cast<struct ubifs_branch *>(idx->branches)->key, &key);
            err = ubifs_dirty_idx_node(c, &key, level, lnum, snod->offs);
            if (err)
                goto out;
        }
        idx_gc = static_cast<struct ubifs_gced_idx_leb *>(kmalloc(sizeof(*idx_gc), GFP_NOFS));
        if (!idx_gc) {
            err = -ENOMEM;
            goto out;
        }
        idx_gc->lnum = lnum;
        idx_gc->unmap = 0;
        list_add(&idx_gc->list, &c->idx_gc_list);
        /* Taken until the end of the next commit, counted in idx_gc_cnt
         * meanwhile. */
        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LPROPS_INDEX, 1);
        if (err)
            goto out;
        err = LEB_FREED_IDX;
    } else {
        err = move_nodes(c, sleb);
        if (err)
            goto out_inc_seq;
        err = gc_sync_wbufs(c);
        if (err)
            goto out_inc_seq;
        err = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, 0, 0);
        if (err)
            goto out_inc_seq;
        /* Readers of the index that raced with the move notice it and
         * look again. */
        c->last_gced_lnum = lnum;
        smp_wmb();
        c->gc_sequence += 1;
        smp_wmb();
        if (c->gc_lnum == -1) {
            c->gc_lnum = lnum;
            err = LEB_RETAINED;
        } else {
            err = ubifs_wbuf_sync_nolock(wbuf);
            if (err)
                goto out;
            err = ubifs_leb_unmap(c, lnum);
            if (err)
                goto out;
            err = LEB_FREED;
        }
    }
out:
    ubifs_scan_destroy(sleb);
    return err;

out_inc_seq:
    c->last_gced_lnum = lnum;
    smp_wmb();
    c->gc_sequence += 1;
    smp_wmb();
    goto out;
}

int ubifs_garbage_collect(struct ubifs_info *c, int anyway)
{
    int i, err, ret, min_space = c->dead_wm;
    struct ubifs_lprops lp = {};
    struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;

    if (!rwsem_is_locked(&c->commit_sem)) {
        printk(KERN_CRIT "commit lock is not locked!\n");
        ubifs_assert(0);
    }
    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (!ubifs_lpt_writable(c) || !c->leb_buf)
        return -ENOSPC;
    if (ubifs_gc_should_commit(c))
        return -EAGAIN;

    mutex_lock(&wbuf->io_mutex);
    if (c->ro_error) {
        ret = -EROFS;
        goto out_unlock;
    }
    ubifs_assert(!wbuf->used_len);

    for (i = 0;; i++) {
        int space_before, space_after;

        cond_resched();
        if (ubifs_gc_should_commit(c)) {
            ret = -EAGAIN;
            break;
        }
        if (i > 4 && !list_empty(&c->idx_gc_list)) {
            /* Collected index LEBs only come back with a commit. */
            ubifs_commit_required(c);
            ret = -EAGAIN;
            break;
        }
        if (i > 32) {
            ret = -ENOSPC;
            break;
        }
        ret = ubifs_find_dirty_leb(c, &lp, min_space, anyway ? 0 : 1);
        if (ret)
            break;

        space_before = gc_head_room(c);
        ret = ubifs_garbage_collect_leb(c, &lp);
        if (ret < 0) {
            if (ret == -EAGAIN) {
                /* The log is full: hand the LEB back and commit first. */
                err = ubifs_change_one_lp(c, lp.lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
                if (err)
                    ret = err;
                break;
            }
            goto out;
        }
        if (ret == LEB_FREED) {
            ret = lp.lnum;
            break;
        }
        if (ret == LEB_FREED_IDX)
            continue;
        ubifs_assert(ret == LEB_RETAINED);
        space_after = gc_head_room(c);
        if (space_after > space_before) {
            min_space >>= 1;
            if (min_space < c->dead_wm)
                min_space = c->dead_wm;
            continue;
        }
        if (i < 4)
            continue;
        /* No progress for a while: ask for dirtier LEBs. */
        min_space <<= 1;
        if (min_space > c->dark_wm)
            min_space = c->dark_wm;
    }

    if (ret == -ENOSPC && !list_empty(&c->idx_gc_list)) {
        ubifs_commit_required(c);
        ret = -EAGAIN;
    }
    err = ubifs_wbuf_sync_nolock(wbuf);
    if (!err && c->gc_lnum != -1)
        err = ubifs_leb_unmap(c, c->gc_lnum);
    if (err) {
        ret = err;
        goto out;
    }
out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return ret;

out:
    ubifs_assert(ret < 0);
    ubifs_assert(ret != -ENOSPC && ret != -EAGAIN);
    (void)ubifs_wbuf_sync_nolock(wbuf);
    ubifs_ro_mode(c, ret);
    mutex_unlock(&wbuf->io_mutex);
    (void)ubifs_change_one_lp(c, lp.lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    return ret;
}

int ubifs_gc_start_commit(struct ubifs_info *c)
{
    struct ubifs_gced_idx_leb *idx_gc;
    const struct ubifs_lprops *lp;
    int err = 0, flags;

    if (!ubifs_lpt_writable(c))
        return 0;
    mutex_lock(&c->lp_mutex);
    /* Freeable data LEBs: the write-buffers were synchronised by the
     * commit, nothing still to be written refers to them. */
    for (;;) {
        lp = ubifs_fast_find_freeable(c);
        if (!lp)
            break;
        ubifs_assert(!(lp->flags & LPROPS_TAKEN));
        ubifs_assert(!(lp->flags & LPROPS_INDEX));
        err = ubifs_leb_unmap(c, lp->lnum);
        if (err)
            goto out;
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, lp->flags, 0);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            goto out;
        }
        ubifs_assert(!(lp->flags & LPROPS_TAKEN));
        ubifs_assert(!(lp->flags & LPROPS_INDEX));
    }
    /* LEBs collected before this commit are free once it is over. */
    list_for_each_entry(idx_gc, &c->idx_gc_list, list) idx_gc->unmap = 1;
    /* So are index LEBs that hold nothing the new index refers to. */
    for (;;) {
        lp = ubifs_fast_find_frdi_idx(c);
        if (!lp)
            break;
        idx_gc = static_cast<struct ubifs_gced_idx_leb *>(kmalloc(sizeof(*idx_gc), GFP_NOFS));
        if (!idx_gc) {
            err = -ENOMEM;
            goto out;
        }
        ubifs_assert(!(lp->flags & LPROPS_TAKEN));
        ubifs_assert(lp->flags & LPROPS_INDEX);
        flags = (lp->flags | LPROPS_TAKEN) ^ LPROPS_INDEX;
        lp = ubifs_change_lp(c, lp, c->leb_size, 0, flags, 1);
        if (IS_ERR(lp)) {
            err = static_cast<int>(PTR_ERR(lp));
            kfree(idx_gc);
            goto out;
        }
        ubifs_assert(lp->flags & LPROPS_TAKEN);
        ubifs_assert(!(lp->flags & LPROPS_INDEX));
        idx_gc->lnum = lp->lnum;
        idx_gc->unmap = 1;
        list_add(&idx_gc->list, &c->idx_gc_list);
    }
out:
    ubifs_release_lprops(c);
    return err;
}

int ubifs_gc_end_commit(struct ubifs_info *c)
{
    struct ubifs_gced_idx_leb *idx_gc, *tmp;
    struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
    int err = 0;

    vx::mutex_guard g(wbuf->io_mutex);
    list_for_each_entry_safe(idx_gc, tmp, &c->idx_gc_list, list)
    {
        if (!idx_gc->unmap)
            continue;
        err = ubifs_leb_unmap(c, idx_gc->lnum);
        if (err)
            return err;
        err = ubifs_change_one_lp(c, idx_gc->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, -1);
        if (err)
            return err;
        list_del(&idx_gc->list);
        kfree(idx_gc);
    }
    return err;
}

int ubifs_get_idx_gc_leb(struct ubifs_info *c)
{
    if (list_empty(&c->idx_gc_list))
        return -ENOSPC;
    auto *idx_gc = list_first_entry(&c->idx_gc_list, struct ubifs_gced_idx_leb, list);
    int lnum = idx_gc->lnum;
    list_del(&idx_gc->list);
    kfree(idx_gc);
    return lnum;
}

void ubifs_destroy_idx_gc(struct ubifs_info *c)
{
    while (!list_empty(&c->idx_gc_list)) {
        auto *idx_gc = list_first_entry(&c->idx_gc_list, struct ubifs_gced_idx_leb, list);
        c->idx_gc_cnt -= 1;
        list_del(&idx_gc->list);
        kfree(idx_gc);
    }
}
}
