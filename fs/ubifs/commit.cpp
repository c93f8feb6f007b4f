/* UBIFS commit state: requests for a commit from writers that filled the
 * log or the journal, and for a background commit. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

extern "C" {

void ubifs_commit_required(struct ubifs_info *c)
{
    vx::spin_guard g(c->cs_lock);
    switch (c->cmt_state) {
    case COMMIT_RESTING:
    case COMMIT_BACKGROUND:
        c->cmt_state = COMMIT_REQUIRED;
        break;
    case COMMIT_RUNNING_BACKGROUND:
        c->cmt_state = COMMIT_RUNNING_REQUIRED;
        break;
    default:
        break;
    }
}

/* Whether garbage collection should give way to a commit; a requested
 * background commit becomes a required one. */
int ubifs_gc_should_commit(struct ubifs_info *c)
{
    vx::spin_guard g(c->cs_lock);
    if (c->cmt_state == COMMIT_BACKGROUND) {
        c->cmt_state = COMMIT_REQUIRED;
        return 1;
    }
    return c->cmt_state == COMMIT_REQUIRED;
}

void ubifs_request_bg_commit(struct ubifs_info *c)
{
    vx::spin_guard g(c->cs_lock);
    if (c->cmt_state != COMMIT_RESTING)
        return;
    c->cmt_state = COMMIT_BACKGROUND;
    if (c->bg_thread && !READ_ONCE(c->bg_thread_wanted)) {
        WRITE_ONCE(c->bg_thread_wanted, 1);
        wake_up_process(c->bg_thread);
    }
}
}

extern "C" {

/* Synchronises the write-buffers of every journal head. */
int ubifs_sync_all_wbufs(struct ubifs_info *c)
{
    if (!c->jheads)
        return 0;
    for (int i = 0; i < c->jhead_cnt; i++) {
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

/* Fills the master node from the state the commit leaves. */
static void fill_master(struct ubifs_info *c)
{
    struct ubifs_mst_node *m = c->mst_node;
    m->cmt_no = c->cmt_no;
    m->root_lnum = static_cast<u32>(c->zroot.lnum);
    m->root_offs = static_cast<u32>(c->zroot.offs);
    m->root_len = static_cast<u32>(c->zroot.len);
    m->gc_lnum = static_cast<u32>(c->gc_lnum);
    m->ihead_lnum = static_cast<u32>(c->ihead_lnum);
    m->ihead_offs = static_cast<u32>(c->ihead_offs);
    m->index_size = static_cast<u64>(c->bi_idx_size);
    m->lpt_lnum = static_cast<u32>(c->lpt_lnum);
    m->lpt_offs = static_cast<u32>(c->lpt_offs);
    m->nhead_lnum = static_cast<u32>(c->nhead_lnum);
    m->nhead_offs = static_cast<u32>(c->nhead_offs);
    m->ltab_lnum = static_cast<u32>(c->ltab_lnum);
    m->ltab_offs = static_cast<u32>(c->ltab_offs);
    m->lsave_lnum = static_cast<u32>(c->lsave_lnum);
    m->lsave_offs = static_cast<u32>(c->lsave_offs);
    m->lscan_lnum = static_cast<u32>(c->lscan_lnum);
    vx::spin_guard g(c->space_lock);
    m->total_free = static_cast<u64>(c->lp_stats.total_free);
    m->total_dirty = static_cast<u64>(c->lp_stats.total_dirty);
    m->total_used = static_cast<u64>(c->lp_stats.total_used);
    m->total_dead = static_cast<u64>(c->lp_stats.total_dead);
    m->total_dark = static_cast<u64>(c->lp_stats.total_dark);
    m->empty_lebs = static_cast<u32>(c->lp_stats.empty_lebs);
    m->idx_lebs = static_cast<u32>(c->lp_stats.idx_lebs);
    m->leb_cnt = static_cast<u32>(c->leb_cnt);
    if (c->no_orphans)
        m->flags |= UBIFS_MST_NO_ORPHS;
    else
        m->flags &= ~UBIFS_MST_NO_ORPHS;
}

/* One commit: the journal so far goes into the index and the LPT, the log
 * restarts after a commit-start node, and the master node names the new
 * index, LPT and log tail. Runs with the commit lock held for writing, so
 * no journal operation is between writing and indexing. */
static int do_commit(struct ubifs_info *c)
{
    int err, new_ltail_lnum, old_ltail_lnum;

    if (c->ro_error)
        return -EROFS;
    err = ubifs_sync_all_wbufs(c);
    if (err)
        goto out;
    c->cmt_no += 1;
    err = ubifs_gc_start_commit(c);
    if (err)
        goto out;
    err = dbg_check_lprops(c);
    if (err)
        goto out;
    err = ubifs_orphan_start_commit(c);
    if (err)
        goto out;
    {
        vx::mutex_guard g(c->log_mutex);
        err = ubifs_log_start_commit(c, &new_ltail_lnum);
    }
    if (err)
        goto out;
    err = ubifs_tnc_commit(c);
    if (err)
        goto out;
    err = ubifs_orphan_end_commit(c);
    if (err)
        goto out;
    c->bi_idx_size = c->calc_idx_sz;
    {
        vx::spin_guard g(c->space_lock);
        c->bi.old_idx_sz = static_cast<unsigned long long>(c->calc_idx_sz);
        c->bi.uncommitted_idx = 0;
        c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    }
    err = ubifs_lpt_start_commit(c);
    if (err)
        goto out;
    err = ubifs_lpt_end_commit(c);
    if (err)
        goto out;
    fill_master(c);
    old_ltail_lnum = c->log_tail_lnum;
    err = ubifs_log_end_commit(c, new_ltail_lnum);
    if (err)
        goto out;
    err = ubifs_log_post_commit(c, old_ltail_lnum);
    if (err)
        goto out;
    err = ubifs_lpt_post_commit(c);
    if (err)
        goto out;
    err = ubifs_gc_end_commit(c);
    if (err)
        goto out;
    {
        vx::spin_guard g(c->cs_lock);
        c->cmt_state = COMMIT_RESTING;
    }
    return 0;
out:
    ubifs_err(c, "commit failed, error %d", err);
    {
        vx::spin_guard g(c->cs_lock);
        c->cmt_state = COMMIT_BROKEN;
    }
    ubifs_ro_mode(c, err);
    return err;
}

int ubifs_run_commit(struct ubifs_info *c)
{
    if (c->ro_mounted || c->ro_medium || !c->jnl_ready)
        return -EROFS;
    {
        vx::spin_guard g(c->cs_lock);
        if (c->cmt_state == COMMIT_BROKEN)
            return -EROFS;
    }
    down_write(&c->commit_sem);
    int err = do_commit(c);
    up_write(&c->commit_sem);
    return err;
}
}
