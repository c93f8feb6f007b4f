/* UBIFS commit state: requests for a commit from writers that filled the
 * log or the journal, and for a background commit. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

extern "C" {

void ubifs_commit_required(struct ubifs_info *c)
{
    vx::spin_guard g(c->commit_state_lock);
    switch (c->commit_state) {
    case CS_RESTING:
    case CS_BG_REQUESTED:
        c->commit_state = CS_REQUIRED;
        break;
    case CS_BG_RUNNING:
        c->commit_state = CS_RUNNING_REQUIRED;
        break;
    default:
        break;
    }
}

/* Whether garbage collection should give way to a commit; a requested
 * background commit becomes a required one. */
int ubifs_gc_should_commit(struct ubifs_info *c)
{
    vx::spin_guard g(c->commit_state_lock);
    if (c->commit_state == CS_BG_REQUESTED) {
        c->commit_state = CS_REQUIRED;
        return 1;
    }
    return c->commit_state == CS_REQUIRED;
}

void ubifs_request_bg_commit(struct ubifs_info *c)
{
    vx::spin_guard g(c->commit_state_lock);
    if (c->commit_state != CS_RESTING)
        return;
    c->commit_state = CS_BG_REQUESTED;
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
static void fill_master(struct ubifs_info *c, const struct ubifs_zbranch *zroot, const struct ubifs_lp_stats *lst)
{
    struct ubifs_mst_node *m = c->mst_node;
    m->cmt_no = c->cmt_no;
    m->root_lnum = static_cast<u32>(zroot->lnum);
    m->root_offs = static_cast<u32>(zroot->offs);
    m->root_len = static_cast<u32>(zroot->len);
    m->gc_lnum = static_cast<u32>(c->gc_lnum);
    m->ihead_lnum = static_cast<u32>(c->ihead_lnum);
    m->ihead_offs = static_cast<u32>(c->ihead_offs);
    m->index_size = static_cast<u64>(c->budg.old_idx_sz);
    m->lpt_lnum = static_cast<u32>(c->lpt_lnum);
    m->lpt_offs = static_cast<u32>(c->lpt_offs);
    m->nhead_lnum = static_cast<u32>(c->nhead_lnum);
    m->nhead_offs = static_cast<u32>(c->nhead_offs);
    m->ltab_lnum = static_cast<u32>(c->ltab_lnum);
    m->ltab_offs = static_cast<u32>(c->ltab_offs);
    m->lsave_lnum = static_cast<u32>(c->lsave_lnum);
    m->lsave_offs = static_cast<u32>(c->lsave_offs);
    m->lscan_lnum = static_cast<u32>(c->lscan_lnum);
    m->total_free = static_cast<u64>(lst->total_free);
    m->total_dirty = static_cast<u64>(lst->total_dirty);
    m->total_used = static_cast<u64>(lst->total_used);
    m->total_dead = static_cast<u64>(lst->total_dead);
    m->total_dark = static_cast<u64>(lst->total_dark);
    m->empty_lebs = static_cast<u32>(lst->empty_lebs);
    m->idx_lebs = static_cast<u32>(lst->idx_lebs);
    m->leb_cnt = static_cast<u32>(c->leb_cnt);
    if (c->no_orphans)
        m->flags |= UBIFS_MST_NO_ORPHS;
    else
        m->flags &= ~UBIFS_MST_NO_ORPHS;
}

/* Whether the index or the LEB properties changed since the last commit. */
static bool nothing_to_commit(struct ubifs_info *c)
{
    if (c->zroot.znode && test_bit(ZNODE_DIRTY, &c->zroot.znode->flags))
        return false;
    if (c->lpt_root_node && test_bit(CNODE_DIRTY, &c->lpt_root_node->flags))
        return false;
    ubifs_assert(c->dirty_zn_cnt == 0);
    ubifs_assert(c->dirty_pn_cnt == 0);
    ubifs_assert(c->dirty_nn_cnt == 0);
    return true;
}

static void set_state_and_wake(struct ubifs_info *c, int state)
{
    vx::spin_guard g(c->commit_state_lock);
    c->commit_state = state;
    wake_up(&c->cmt_wq);
}

/* One commit: the journal so far goes into the index and the LPT, the log
 * restarts after a commit-start node, and the master node names the new
 * index, LPT and log tail. Called with the commit lock held for writing
 * and a running state; journal writers are shut out only while the commit
 * gathers what it writes, and run again while it writes the index. */
static int do_commit(struct ubifs_info *c)
{
    int err, new_ltail_lnum, old_ltail_lnum;
    struct ubifs_zbranch zroot;
    struct ubifs_lp_stats lst;
    bool sem_held = true;

    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (c->ro_error) {
        err = -EROFS;
        goto out_up;
    }
    if (!c->is_mounting && !c->is_remounting_rw && nothing_to_commit(c)) {
        up_write(&c->commit_sem);
        set_state_and_wake(c, CS_RESTING);
        return 0;
    }
    err = ubifs_sync_all_wbufs(c);
    if (err)
        goto out_up;
    c->cmt_no += 1;
    err = ubifs_gc_start_commit(c);
    if (err)
        goto out_up;
    err = dbg_check_lprops(c);
    if (err)
        goto out_up;
    {
        vx::mutex_guard g(c->log_mutex);
        err = ubifs_log_start_commit(c, &new_ltail_lnum);
    }
    if (err)
        goto out_up;
    err = ubifs_tnc_start_commit(c, &zroot);
    if (err)
        goto out_up;
    err = ubifs_lpt_start_commit(c);
    if (err)
        goto out_up;
    err = ubifs_orphan_start_commit(c);
    if (err)
        goto out_up;
    {
        vx::spin_guard g(c->space_lock);
        lst = c->lp_stats;
    }
    up_write(&c->commit_sem);
    sem_held = false;

    err = ubifs_tnc_end_commit(c);
    if (err)
        goto out;
    err = ubifs_lpt_end_commit(c);
    if (err)
        goto out;
    err = ubifs_orphan_end_commit(c);
    if (err)
        goto out;
    err = dbg_check_old_index(c, &zroot);
    if (err)
        goto out;
    c->bi_idx_size = static_cast<long long>(c->budg.old_idx_sz);
    fill_master(c, &zroot, &lst);
    old_ltail_lnum = c->log_tail_lnum;
    err = ubifs_log_end_commit(c, new_ltail_lnum);
    if (err)
        goto out;
    err = ubifs_log_post_commit(c, old_ltail_lnum);
    if (err)
        goto out;
    err = ubifs_gc_end_commit(c);
    if (err)
        goto out;
    err = ubifs_lpt_post_commit(c);
    if (err)
        goto out;
    set_state_and_wake(c, CS_RESTING);
    return 0;

out_up:
    if (sem_held)
        up_write(&c->commit_sem);
out:
    ubifs_err(c, "commit failed, error %d", err);
    set_state_and_wake(c, CS_BROKEN);
    ubifs_ro_mode(c, err);
    return err;
}

/* Sleeps until the running commit ends. */
static int wait_for_commit(struct ubifs_info *c)
{
    wait_event(c->cmt_wq, READ_ONCE(c->commit_state) != CS_BG_RUNNING &&
                              READ_ONCE(c->commit_state) != CS_RUNNING_REQUIRED);
    return 0;
}

int ubifs_run_commit(struct ubifs_info *c)
{
    int err = 0;

    if (c->ro_mounted || c->ro_medium || !c->jnl_ready)
        return -EROFS;
    spin_lock(&c->commit_state_lock);
    if (c->commit_state == CS_BROKEN) {
        err = -EROFS;
        goto out;
    }
    if (c->commit_state == CS_BG_RUNNING)
        c->commit_state = CS_RUNNING_REQUIRED;
    if (c->commit_state == CS_RUNNING_REQUIRED) {
        spin_unlock(&c->commit_state_lock);
        return wait_for_commit(c);
    }
    spin_unlock(&c->commit_state_lock);

    /* Every writer in the middle of a journal operation finishes first. */
    down_write(&c->commit_sem);
    spin_lock(&c->commit_state_lock);
    if (c->commit_state == CS_BROKEN) {
        err = -EROFS;
        goto out_cmt_unlock;
    }
    if (c->commit_state == CS_BG_RUNNING)
        c->commit_state = CS_RUNNING_REQUIRED;
    if (c->commit_state == CS_RUNNING_REQUIRED) {
        up_write(&c->commit_sem);
        spin_unlock(&c->commit_state_lock);
        return wait_for_commit(c);
    }
    c->commit_state = CS_RUNNING_REQUIRED;
    spin_unlock(&c->commit_state_lock);
    return do_commit(c);

out_cmt_unlock:
    up_write(&c->commit_sem);
out:
    spin_unlock(&c->commit_state_lock);
    return err;
}

/* The background thread's commit: runs a requested commit, unless another
 * commit got there first. */
int ubifs_bg_commit(struct ubifs_info *c)
{
    int state;
    {
        vx::spin_guard g(c->commit_state_lock);
        state = c->commit_state;
    }
    if (state != CS_BG_REQUESTED && state != CS_REQUIRED)
        return 0;
    if (c->ro_mounted || c->ro_medium || !c->jnl_ready)
        return 0;
    down_write(&c->commit_sem);
    spin_lock(&c->commit_state_lock);
    if (c->commit_state == CS_REQUIRED) {
        c->commit_state = CS_RUNNING_REQUIRED;
    } else if (c->commit_state == CS_BG_REQUESTED) {
        c->commit_state = CS_BG_RUNNING;
    } else {
        spin_unlock(&c->commit_state_lock);
        up_write(&c->commit_sem);
        return 0;
    }
    spin_unlock(&c->commit_state_lock);
    return do_commit(c);
}
}
