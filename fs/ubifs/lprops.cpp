/* LEB properties of the main area kept in memory: the free and dirty
 * space and the flags of every LEB, loaded from the LPT at mount, changed
 * by the journal, the index and garbage collection, and written back by
 * the LPT commit. Also the space finder the journal and the index commit
 * take new LEBs from, and garbage collection. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

struct ubifs_lprops *lp_of(struct ubifs_info *c, int lnum)
{
    if (!c->lprops || lnum < c->main_first || lnum >= c->leb_cnt)
        return nullptr;
    return &c->lprops[lnum - c->main_first];
}

/* Space below this is not worth a LEB: dead space. Space between it and
 * the dark watermark may not hold a whole node: dark space. */
long long dead_of(const struct ubifs_info *c, const struct ubifs_lprops *lp)
{
    int spc = lp->free + lp->dirty;
    return spc < c->dead_wm ? spc : 0;
}

long long dark_of(const struct ubifs_info *c, const struct ubifs_lprops *lp)
{
    int spc = lp->free + lp->dirty;
    if (spc < c->dead_wm)
        return 0;
    return spc < c->dark_wm ? spc : c->dark_wm;
}

/* A LEB with nothing live left; index LEBs only count once the commit
 * that dropped their nodes is over. */
bool is_freeable(const struct ubifs_info *c, const struct ubifs_lprops *lp)
{
    return !(lp->flags & LPROPS_TAKEN) && lp->free + lp->dirty == c->leb_size && lp->free != c->leb_size;
}

}  // namespace

extern "C" {

int ubifs_lprops_load(struct ubifs_info *c)
{
    c->lprops = static_cast<struct ubifs_lprops *>(vzalloc(sizeof(struct ubifs_lprops) * c->main_lebs));
    if (!c->lprops)
        return -ENOMEM;
    struct ubifs_lpt_totals t;
    int err = ubifs_lpt_totals(c, &t);
    if (err) {
        ubifs_lprops_free(c);
        return err;
    }
    ubifs_lprops_totals(c);
    return 0;
}

void ubifs_lprops_free(struct ubifs_info *c)
{
    vfree(c->lprops);
    c->lprops = nullptr;
}

/* Recomputes the master node's space statistics from the records. */
void ubifs_lprops_totals(struct ubifs_info *c)
{
    long long fr = 0, di = 0, us = 0, dead = 0, dark = 0;
    int empty = 0, idx = 0, freeable = 0, idx_gc = 0;
    if (!c->lprops)
        return;
    for (int i = 0; i < c->main_lebs; i++) {
        const struct ubifs_lprops *lp = &c->lprops[i];
        fr += lp->free;
        di += lp->dirty;
        if (lp->flags & LPROPS_INDEX) {
            idx++;
            if (is_freeable(c, lp))
                idx_gc++;
            continue;
        }
        us += c->leb_size - lp->free - lp->dirty;
        if (lp->free == c->leb_size && !(lp->flags & LPROPS_TAKEN))
            empty++;
        if (is_freeable(c, lp))
            freeable++;
        dead += dead_of(c, lp);
        dark += dark_of(c, lp);
    }
    vx::spin_guard g(c->space_lock);
    c->lst_total_free = fr;
    c->lst_total_dirty = di;
    c->lst_total_used = us;
    c->lst_total_dead = dead;
    c->lst_total_dark = dark;
    c->lst_empty_lebs = empty;
    c->lst_idx_lebs = idx;
    c->freeable_cnt = freeable;
    c->idx_gc_cnt = idx_gc;
}

const struct ubifs_lprops *ubifs_change_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set,
                                               int flags_clean, int idx_gc_cnt)
{
    (void)idx_gc_cnt;
    struct ubifs_lprops *lp;
    if (!c->lprops)
        return nullptr; /* a read-only mount keeps no records */
    {
        vx::mutex_guard g(c->lp_mutex);
        lp = lp_of(c, lnum);
        if (!lp)
            return c->lprops ? static_cast<const struct ubifs_lprops *>(ERR_PTR(-EINVAL)) : nullptr;
        if (free != static_cast<int>(LPROPS_NC))
            lp->free = free;
        if (dirty != static_cast<int>(LPROPS_NC))
            lp->dirty = dirty;
        lp->flags = (lp->flags | flags_set) & ~flags_clean;
        if (lp->free + lp->dirty > c->leb_size) {
            ubifs_err(c, "LEB %d: free %d + dirty %d over the LEB size", lnum, lp->free, lp->dirty);
            lp->dirty = c->leb_size - lp->free;
        }
        c->lp_dirty = 1;
    }
    ubifs_lprops_totals(c);
    return lp;
}

/* As ubifs_change_one_lp, but dirty is added to the LEB's dirty space. */
int ubifs_update_one_lp(struct ubifs_info *c, int lnum, int free, int dirty, int flags_set, int flags_clean)
{
    if (!c->lprops)
        return 0;
    {
        vx::mutex_guard g(c->lp_mutex);
        struct ubifs_lprops *lp = lp_of(c, lnum);
        if (!lp)
            return c->lprops ? -EINVAL : 0;
        if (free != static_cast<int>(LPROPS_NC))
            lp->free = free;
        if (dirty != static_cast<int>(LPROPS_NC))
            lp->dirty += UBIFS_ALIGN(dirty, 8); /* nodes take whole 8-byte units */
        lp->flags = (lp->flags | flags_set) & ~flags_clean;
        if (lp->free + lp->dirty > c->leb_size) {
            /* Dirt counted twice (a replay over a LEB reused since the
             * last commit): the LEB cannot be dirtier than it is full. */
            lp->dirty = c->leb_size - lp->free;
        }
        c->lp_dirty = 1;
    }
    ubifs_lprops_totals(c);
    return 0;
}

/* A LEB with at least min_space free at its end for a journal head; it is
 * taken until the commit after it stops being a bud. squeeze prefers
 * partly used LEBs. Returns the LEB and sets *offs, or -ENOSPC. */
int ubifs_find_free_space(struct ubifs_info *c, int min_space, int *offs, int squeeze)
{
    int best = -1;
    {
        vx::mutex_guard g(c->lp_mutex);
        if (!c->lprops)
            return -ENOSPC;
        for (int i = 0; i < c->main_lebs; i++) {
            struct ubifs_lprops *lp = &c->lprops[i];
            if (lp->flags & (LPROPS_TAKEN | LPROPS_INDEX) || lp->free < min_space)
                continue;
            if (lp->lnum == c->gc_lnum)
                continue;
            if (best < 0) {
                best = i;
                continue;
            }
            struct ubifs_lprops *b = &c->lprops[best];
            bool empty = lp->free == c->leb_size, bempty = b->free == c->leb_size;
            if (squeeze) {
                if ((bempty && !empty) || (bempty == empty && lp->free < b->free))
                    best = i;
            } else if (empty && !bempty) {
                best = i;
            }
        }
        if (best < 0)
            return -ENOSPC;
        c->lprops[best].flags |= LPROPS_TAKEN;
        *offs = c->leb_size - c->lprops[best].free;
        c->lp_dirty = 1;
    }
    ubifs_lprops_totals(c);
    return best + c->main_first;
}

/* An empty LEB for the index commit, flagged as an index LEB: an empty
 * one if there is one, else a data LEB with nothing live left. The
 * journal may have used up every empty LEB between two commits while
 * deletions left whole LEBs dirty; those are as good as empty once
 * erased, and the commit cannot run GC to get them. */
int ubifs_find_free_leb_for_idx(struct ubifs_info *c)
{
    int lnum = -ENOSPC;
    {
        vx::mutex_guard g(c->lp_mutex);
        struct ubifs_lprops *pick = nullptr;
        for (int i = 0; i < c->main_lebs; i++) {
            struct ubifs_lprops *lp = &c->lprops[i];
            if (lp->flags & (LPROPS_TAKEN | LPROPS_INDEX) || lp->lnum == c->gc_lnum)
                continue;
            if (lp->free == c->leb_size) {
                pick = lp;
                break;
            }
            if (!pick && is_freeable(c, lp))
                pick = lp;
        }
        if (pick) {
            pick->free = c->leb_size;
            pick->dirty = 0;
            pick->flags |= LPROPS_TAKEN | LPROPS_INDEX;
            lnum = pick->lnum;
            c->lp_dirty = 1;
        }
    }
    if (lnum < 0)
        return lnum;
    ubifs_lprops_totals(c);
    /* It may hold old data from before it was emptied. */
    int err = ubifs_leb_unmap(c, lnum);
    if (err) {
        const struct ubifs_lprops *lp = ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN | LPROPS_INDEX, 0);
        (void)lp;
        return err;
    }
    return lnum;
}

/* Right after a commit nothing on flash still refers to a LEB without
 * live nodes: such LEBs are erased and become empty. */
int ubifs_reclaim_freeable(struct ubifs_info *c)
{
    for (int i = 0; i < c->main_lebs; i++) {
        struct ubifs_lprops *lp = &c->lprops[i];
        int lnum;
        {
            vx::mutex_guard g(c->lp_mutex);
            if (!is_freeable(c, lp) || lp->lnum == c->gc_lnum)
                continue;
            lnum = lp->lnum;
        }
        int err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
        const struct ubifs_lprops *r = ubifs_change_one_lp(c, lnum, c->leb_size, 0, 0, LPROPS_INDEX, 0);
        if (IS_ERR(r))
            return static_cast<int>(PTR_ERR(r));
    }
    return 0;
}

/* Moves the live nodes of the dirtiest data LEB into the GC head and
 * hands the emptied LEB to the caller (taken). -EAGAIN means only a commit
 * can free space now, -ENOSPC that nothing can. */
int ubifs_garbage_collect(struct ubifs_info *c, int anyway)
{
    (void)anyway;
    int victim = -1, commit_helps = 0;
    {
        vx::mutex_guard g(c->lp_mutex);
        if (!c->lprops)
            return -ENOSPC;
        for (int i = 0; i < c->main_lebs; i++) {
            struct ubifs_lprops *lp = &c->lprops[i];
            if (lp->lnum == c->gc_lnum)
                continue;
            if (lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)) {
                if (lp->dirty >= c->dead_wm)
                    commit_helps = 1;
                continue;
            }
            if (lp->free == c->leb_size || lp->dirty < c->dead_wm)
                continue;
            if (victim < 0 || lp->free + lp->dirty > c->lprops[victim].free + c->lprops[victim].dirty)
                victim = i;
        }
        if (victim >= 0)
            c->lprops[victim].flags |= LPROPS_TAKEN;
    }
    if (victim < 0)
        return commit_helps ? -EAGAIN : -ENOSPC;
    int lnum = victim + c->main_first;
    struct ubifs_wbuf *wbuf = &c->jheads[GCHD].wbuf;
    void *sbuf = vmalloc(c->leb_size);
    if (!sbuf)
        return -ENOMEM;
    struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, sbuf, 0);
    int err = 0;
    if (IS_ERR(sleb)) {
        err = static_cast<int>(PTR_ERR(sleb));
        goto out_free;
    }
    {
        vx::mutex_guard g(wbuf->io_mutex);
        struct ubifs_scan_node *snod;
        int live = 0;
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            if (snod->type > UBIFS_XENT_NODE || snod->type == UBIFS_PAD_NODE)
                continue;
            int r = ubifs_tnc_has_node(c, &snod->key, lnum, snod->offs);
            if (r < 0) {
                err = r;
                break;
            }
            snod->type = r ? snod->type : -1;
            if (r)
                live += UBIFS_ALIGN(snod->len, 8);
        }
        if (!err && live && (wbuf->lnum == -1 || c->leb_size - wbuf->offs - wbuf->used_len < live)) {
            /* The GC head moves to the reserved empty LEB. */
            err = ubifs_wbuf_sync_nolock(wbuf);
            if (!err)
                err = ubifs_add_bud_to_log(c, GCHD, c->gc_lnum, 0);
            if (!err) {
                const struct ubifs_lprops *r = ubifs_change_one_lp(c, c->gc_lnum, LPROPS_NC, LPROPS_NC,
                                                                   LPROPS_TAKEN, 0, 0);
                if (IS_ERR(r))
                    err = static_cast<int>(PTR_ERR(r));
            }
            if (!err) {
                if (wbuf->lnum != -1)
                    wbuf->lnum = -1;
                err = ubifs_wbuf_seek_nolock(wbuf, c->gc_lnum, 0);
                c->gc_lnum = -1;
            }
        }
        list_for_each_entry(snod, &sleb->nodes, list)
        {
            if (err)
                break;
            if (snod->type < 0 || snod->type > UBIFS_XENT_NODE)
                continue;
            int new_lnum = wbuf->lnum, new_offs = wbuf->offs + wbuf->used_len;
            err = ubifs_wbuf_write_nolock(wbuf, snod->node, snod->len);
            if (!err)
                err = ubifs_tnc_replace(c, &snod->key, lnum, snod->offs, new_lnum, new_offs, snod->len);
        }
        /* The copies must be on flash before the original goes. */
        if (!err)
            err = ubifs_wbuf_sync_nolock(wbuf);
    }
    ubifs_scan_destroy(sleb);
    if (!err)
        err = ubifs_leb_unmap(c, lnum);
    if (!err) {
        const struct ubifs_lprops *r = ubifs_change_one_lp(c, lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
        if (IS_ERR(r))
            err = static_cast<int>(PTR_ERR(r));
    }
    if (!err && c->gc_lnum == -1) {
        /* The emptied LEB becomes the reserve; the caller waits for the
         * next round. */
        c->gc_lnum = lnum;
        vfree(sbuf);
        return -EAGAIN;
    }
out_free:
    vfree(sbuf);
    if (err) {
        (void)ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err != -EAGAIN && err != -ENOSPC)
            ubifs_ro_mode(c, err);
        return err;
    }
    return lnum;
}
}
