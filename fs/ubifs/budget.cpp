/* UBIFS budgeting: every change accepted into memory must be writable and
 * indexable later, so operations reserve the worst-case space up front
 * and give back what they did not use once their nodes are written. */
#include "ubifs.h"

#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/writeback.h>

namespace {

/* Tries GC, commit and the rest at most this many times before giving up. */
constexpr int MAX_MKSPC_RETRIES = 3;

void check_req_limits(const struct ubifs_budget_req *req)
{
    ubifs_assert(req->new_ino_d <= UBIFS_MAX_INO_DATA);
    ubifs_assert(req->dirtied_ino <= 4);
    ubifs_assert(req->dirtied_ino_d <= UBIFS_MAX_INO_DATA * 4);
    ubifs_assert(!(req->new_ino_d & 7));
    ubifs_assert(!(req->dirtied_ino_d & 7));
}

long long calc_idx_growth(const struct ubifs_info *c, const struct ubifs_budget_req *req)
{
    int znodes = req->new_ino + req->new_page + req->new_dent;
    return static_cast<long long>(znodes) * c->max_idx_node_sz;
}

int calc_data_growth(const struct ubifs_info *c, const struct ubifs_budget_req *req)
{
    int growth = 0;
    if (req->new_ino)
        growth += c->budg.inode_budget;
    if (req->new_page)
        growth += c->budg.page_budget;
    if (req->new_dent)
        growth += c->budg.dent_budget;
    return growth + req->new_ino_d;
}

int calc_dd_growth(const struct ubifs_info *c, const struct ubifs_budget_req *req)
{
    int growth = 0;
    if (req->dirtied_page)
        growth = c->budg.page_budget;
    /* 1, 2, 4 or 8 inode budgets for 1 to 4 dirtied inodes. */
    if (req->dirtied_ino)
        growth += c->budg.inode_budget << (req->dirtied_ino - 1);
    if (req->mod_dent)
        growth += c->budg.dent_budget;
    return growth + req->dirtied_ino_d;
}

/* Whether the caller may take from the reserved pool. */
bool can_use_rp(const struct ubifs_info *c)
{
    if (current_fsuid() == c->rp_uid || capable(CAP_SYS_RESOURCE) || (c->rp_gid != 0 && in_group_p(c->rp_gid)))
        return true;
    return false;
}

/* Whether the outstanding budgets still fit, under space_lock. Stores the
 * index's LEB need on success. */
int do_budget_space(struct ubifs_info *c)
{
    int lebs, rsvd_idx_lebs, min_idx_lebs = ubifs_calc_min_idx_lebs(c);

    if (min_idx_lebs > c->lp_stats.idx_lebs)
        rsvd_idx_lebs = min_idx_lebs - c->lp_stats.idx_lebs;
    else
        rsvd_idx_lebs = 0;
    /* The index can only grow into empty LEBs or LEBs GC can free. */
    lebs = c->lp_stats.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lp_stats.taken_empty_lebs;
    if (unlikely(rsvd_idx_lebs > lebs))
        return -ENOSPC;
    long long available = ubifs_calc_available(c, min_idx_lebs);
    long long outstanding = c->budg.budg_data_growth + c->budg.budg_dd_growth;
    if (unlikely(available < outstanding))
        return -ENOSPC;
    if (available - outstanding <= c->rp_size && !can_use_rp(c))
        return -ENOSPC;
    c->budg.min_idx_lebs = min_idx_lebs;
    return 0;
}

/* Forces write-back of the file system's dirty data: budgets of written
 * pages and inodes are replaced by the real node sizes. */
void shrink_liability(struct ubifs_info *c)
{
    down_read(&c->vfs_sb->s_umount);
    writeback_inodes_sb(c->vfs_sb, WB_REASON_FS_FREE_SPACE);
    up_read(&c->vfs_sb->s_umount);
}

/* Garbage-collects one LEB and hands it back to the free space: 0 when
 * something was freed, -EAGAIN when a commit should come first. */
int run_gc(struct ubifs_info *c)
{
    int lnum;
    down_read(&c->commit_sem);
    lnum = ubifs_garbage_collect(c, 1);
    up_read(&c->commit_sem);
    if (lnum < 0)
        return lnum;
    return ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
}

long long get_liability(struct ubifs_info *c)
{
    vx::spin_guard g(c->space_lock);
    return c->budg.budg_idx_growth + c->budg.budg_data_growth + c->budg.budg_dd_growth;
}

/* Makes room: forced write-back first, then GC, then commit. 0 means try
 * the budget again. */
int make_free_space(struct ubifs_info *c)
{
    int err, retries = 0;
    long long liab1, liab2;

    do {
        liab1 = get_liability(c);
        shrink_liability(c);
        liab2 = get_liability(c);
        if (liab2 < liab1)
            return -EAGAIN;

        err = run_gc(c);
        if (!err)
            return -EAGAIN;
        if (err != -EAGAIN && err != -ENOSPC)
            return err; /* a real error */

        err = ubifs_run_commit(c);
        if (err)
            return err;
    } while (retries++ < MAX_MKSPC_RETRIES);
    return -ENOSPC;
}

}  // namespace

extern "C" {

int ubifs_calc_min_idx_lebs(struct ubifs_info *c)
{
    long long idx_size = static_cast<long long>(c->budg.old_idx_sz) + c->budg.budg_idx_growth + c->budg.uncommitted_idx;
    /* The index may be written three times over before old copies are
     * freed: the old one, the one being written and the next. */
    idx_size = idx_size + (idx_size << 1);
    int idx_lebs = static_cast<int>(div_u64(static_cast<u64>(idx_size) + c->idx_leb_size - 1, c->idx_leb_size));
    idx_lebs += 1; /* one extra for the index head */
    if (idx_lebs < 2)
        idx_lebs = 2;
    return idx_lebs;
}

long long ubifs_calc_available(const struct ubifs_info *c, int min_idx_lebs)
{
    long long available = c->main_bytes - c->lp_stats.total_used - c->lp_stats.total_dead - c->lp_stats.total_dark;
    /* The index's reserve, one LEB per journal head, one for GC and one
     * for deletions, which run without a budget. */
    available -= static_cast<long long>(min_idx_lebs + c->jhead_cnt + 1) * c->leb_size;
    /* Index LEBs beyond the need may hold dark space that cannot be used. */
    if (c->lp_stats.idx_lebs > min_idx_lebs)
        available -= static_cast<long long>(c->lp_stats.idx_lebs - min_idx_lebs) * c->dark_wm;
    return available > 0 ? available : 0;
}

long long ubifs_reported_space(const struct ubifs_info *c, long long free)
{
    int divisor, factor, f;
    /* Each block of data costs a data node and its share of the index:
     * three index copies over an effective fan-out of fanout / 2. */
    f = c->fanout > 3 ? c->fanout >> 1 : 2;
    factor = UBIFS_BLOCK_SIZE;
    divisor = UBIFS_MAX_DATA_NODE_SZ;
    divisor += (c->max_idx_node_sz * 3) / (f - 1);
    free *= factor;
    return div_u64(static_cast<u64>(free), divisor);
}

int ubifs_budget_space(struct ubifs_info *c, struct ubifs_budget_req *req)
{
    int err, idx_growth, data_growth, dd_growth, retried = 0;

    check_req_limits(req);
    data_growth = calc_data_growth(c, req);
    dd_growth = calc_dd_growth(c, req);
    if (!data_growth && !dd_growth)
        return 0;
    idx_growth = static_cast<int>(calc_idx_growth(c, req));

again:
    {
        vx::spin_guard g(c->space_lock);
        ubifs_assert(c->budg.budg_idx_growth >= 0 && c->budg.budg_data_growth >= 0 && c->budg.budg_dd_growth >= 0);
        if (unlikely(c->budg.nospace) && (c->budg.nospace_rp || !can_use_rp(c)))
            return -ENOSPC;
        c->budg.budg_idx_growth += idx_growth;
        c->budg.budg_data_growth += data_growth;
        c->budg.budg_dd_growth += dd_growth;
        err = do_budget_space(c);
        if (likely(!err)) {
            req->idx_growth = idx_growth;
            req->data_growth = data_growth;
            req->dd_growth = dd_growth;
            return 0;
        }
        /* Restore the totals. */
        c->budg.budg_idx_growth -= idx_growth;
        c->budg.budg_data_growth -= data_growth;
        c->budg.budg_dd_growth -= dd_growth;
    }

    if (req->no_writeback)
        return -ENOSPC;

    err = make_free_space(c);
    cond_resched();
    if (err == -EAGAIN)
        goto again;
    if (err == -ENOSPC) {
        if (!retried) {
            retried = 1;
            goto again;
        }
        c->budg.nospace = 1;
        if (can_use_rp(c) || c->rp_size == 0)
            c->budg.nospace_rp = 1;
        smp_wmb();
    } else {
        ubifs_err(c, "cannot budget space, error %d", err);
    }
    return err;
}

void ubifs_release_budget(struct ubifs_info *c, struct ubifs_budget_req *req)
{
    check_req_limits(req);
    if (!req->recompute) {
        ubifs_assert(req->idx_growth >= 0 && req->data_growth >= 0 && req->dd_growth >= 0);
    } else {
        req->idx_growth = static_cast<int>(calc_idx_growth(c, req));
        req->data_growth = calc_data_growth(c, req);
        req->dd_growth = calc_dd_growth(c, req);
    }
    if (!req->data_growth && !req->dd_growth)
        return;

    c->budg.nospace = c->budg.nospace_rp = 0;
    smp_wmb();

    vx::spin_guard g(c->space_lock);
    c->budg.budg_idx_growth -= req->idx_growth;
    c->budg.uncommitted_idx += req->idx_growth;
    c->budg.budg_data_growth -= req->data_growth;
    c->budg.budg_dd_growth -= req->dd_growth;
    c->budg.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    ubifs_assert(c->budg.budg_idx_growth >= 0 && c->budg.budg_data_growth >= 0 && c->budg.budg_dd_growth >= 0);
    ubifs_assert(c->budg.min_idx_lebs < c->main_lebs);
    ubifs_assert(!(c->budg.budg_idx_growth & 7) && !(c->budg.budg_data_growth & 7) && !(c->budg.budg_dd_growth & 7));
}

void ubifs_convert_page_budget(struct ubifs_info *c)
{
    vx::spin_guard g(c->space_lock);
    /* The page exists on the flash: no new index entry, a changed node. */
    c->budg.budg_idx_growth -= c->max_idx_node_sz;
    c->budg.budg_data_growth -= c->budg.page_budget;
    c->budg.budg_dd_growth += c->budg.page_budget;
    c->budg.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
}

void ubifs_release_dirty_inode_budget(struct ubifs_info *c, struct ubifs_inode *ui)
{
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.dd_growth = c->budg.inode_budget + UBIFS_ALIGN(ui->data_len, 8);
    ubifs_release_budget(c, &req);
}

long long ubifs_get_free_space_nolock(struct ubifs_info *c)
{
    int rsvd_idx_lebs, lebs;
    long long available, outstanding, free;

    ubifs_assert(c->budg.min_idx_lebs == ubifs_calc_min_idx_lebs(c));
    outstanding = c->budg.budg_data_growth + c->budg.budg_dd_growth;
    available = ubifs_calc_available(c, c->budg.min_idx_lebs);

    if (c->budg.min_idx_lebs > c->lp_stats.idx_lebs)
        rsvd_idx_lebs = c->budg.min_idx_lebs - c->lp_stats.idx_lebs;
    else
        rsvd_idx_lebs = 0;
    /* Empty LEBs carry their overhead rather than dark space. */
    lebs = c->lp_stats.empty_lebs + c->freeable_cnt + c->idx_gc_cnt - c->lp_stats.taken_empty_lebs - rsvd_idx_lebs;
    available += static_cast<long long>(lebs) * (c->dark_wm - c->leb_overhead);

    if (available > outstanding)
        free = ubifs_reported_space(c, available - outstanding);
    else
        free = 0;
    return free;
}

long long ubifs_get_free_space(struct ubifs_info *c)
{
    vx::spin_guard g(c->space_lock);
    return ubifs_get_free_space_nolock(c);
}
}
