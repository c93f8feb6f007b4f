/* UBI wear levelling: every good PEB's erase counter and state, handing
 * out erased PEBs, erasing returned ones in the background, and moving
 * data out of PEBs that showed bit-flips or wear much less than the rest.
 * The slow work runs in the device's thread "ubi_bgt%dd", or in a caller
 * that needs a free PEB at once. */
#include "ubi.h"

#include <vexlo/freezer.h>
#include <vexlo/kthread.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

#define WL_FREE_MAX_DIFF (2 * UBI_WL_THRESHOLD)
#define WL_MAX_FAILURES 32

namespace {

/* The entry in state `st` with the largest erase counter below the
 * lowest plus `diff`, or -1 when none is in that state. */
int find_wl_entry(const struct ubi_device *ubi, u8 st, int diff)
{
    int lowest = -1;
    for (int p = 0; p < ubi->peb_total; p++)
        if (ubi->peb_entries[p].state == st && (lowest < 0 || ubi->peb_entries[p].ec < ubi->peb_entries[lowest].ec))
            lowest = p;
    if (lowest < 0)
        return -1;
    int max = ubi->peb_entries[lowest].ec + diff, best = lowest;
    for (int p = 0; p < ubi->peb_total; p++) {
        const struct ubi_wl_entry &e = ubi->peb_entries[p];
        if (e.state == st && e.ec < max && e.ec > ubi->peb_entries[best].ec)
            best = p;
    }
    return best;
}

int lowest_in(const struct ubi_device *ubi, u8 st)
{
    int lowest = -1;
    for (int p = 0; p < ubi->peb_total; p++)
        if (ubi->peb_entries[p].state == st && (lowest < 0 || ubi->peb_entries[p].ec < ubi->peb_entries[lowest].ec))
            lowest = p;
    return lowest;
}

void wake_bgt(struct ubi_device *ubi)
{
    if (ubi->bgt_enabled && ubi->bgt_task)
        wake_up_process(ubi->bgt_task);
}

/* Queue an erase: the PEB waits in state ERASE for a worker, with the
 * LEB that last used it so that a flush of that LEB can find it. */
void schedule_erase(struct ubi_device *ubi, int pnum, int vol_id, int lnum, int torture)
{
    vx::spin_guard g(ubi->wl_spin);
    ubi->peb_entries[pnum].state = UBI_PEB_ERASE;
    ubi->peb_entries[pnum].torture = torture;
    ubi->peb_entries[pnum].vol_id = vol_id;
    ubi->peb_entries[pnum].lnum = lnum;
    ubi->work_count++;
    wake_bgt(ubi);
}

int ensure_wear_leveling(struct ubi_device *ubi)
{
    vx::spin_guard g(ubi->wl_spin);
    if (ubi->wl_pending)
        return 0;
    if (lowest_in(ubi, UBI_PEB_SCRUB) < 0) {
        int e1 = lowest_in(ubi, UBI_PEB_USED);
        int e2 = find_wl_entry(ubi, UBI_PEB_FREE, WL_FREE_MAX_DIFF);
        if (e1 < 0 || e2 < 0)
            return 0;
        if (ubi->peb_entries[e2].ec - ubi->peb_entries[e1].ec < UBI_WL_THRESHOLD)
            return 0;
    }
    ubi->wl_pending = 1;
    ubi->work_count++;
    wake_bgt(ubi);
    return 0;
}

int erase_worker(struct ubi_device *ubi, int pnum, int torture)
{
    struct ubi_wl_entry *e = &ubi->peb_entries[pnum];
    int err;
    auto *ec_hdr = static_cast<struct ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_bytes, GFP_NOFS));
    if (!ec_hdr) {
        err = -ENOMEM;
    } else {
        err = ubi_io_sync_erase(ubi, pnum, torture);
        if (err >= 0) {
            long long ec = static_cast<long long>(e->ec) + err;
            if (ec > UBI_MAX_ERASECOUNTER) {
                ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", pnum, static_cast<unsigned long long>(ec));
                err = -EINVAL;
            } else {
                ec_hdr->ec = ubi_be64(static_cast<u64>(ec));
                err = ubi_io_write_ec_hdr(ubi, pnum, ec_hdr);
                if (!err) {
                    vx::spin_guard g(ubi->wl_spin);
                    e->ec = static_cast<int>(ec);
                    if (e->ec > ubi->max_ec)
                        ubi->max_ec = e->ec;
                }
            }
        }
        kfree(ec_hdr);
    }
    if (!err) {
        {
            vx::spin_guard g(ubi->wl_spin);
            e->state = UBI_PEB_FREE;
            ubi->free_pebs++;
        }
        return ensure_wear_leveling(ubi);
    }
    ubi_err(ubi, "failed to erase PEB %d, error %d", pnum, err);
    if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
        schedule_erase(ubi, pnum, e->vol_id, e->lnum, 0);
        return err;
    }
    {
        vx::spin_guard g(ubi->wl_spin);
        e->state = UBI_PEB_NONE;
    }
    if (err != -EIO) {
        ubi_ro_mode(ubi);
        return err;
    }
    if (!ubi->bad_blocks_possible) {
        ubi_err(ubi, "bad physical eraseblock %d detected", pnum);
        ubi_ro_mode(ubi);
        return -EIO;
    }
    int available_consumed = 0;
    {
        vx::spin_guard g(ubi->vols_lock);
        if (ubi->beb_reserved == 0) {
            if (ubi->pebs_available == 0) {
                ubi_err(ubi, "no reserved/available physical eraseblocks");
                goto out_ro;
            }
            ubi->pebs_available--;
            available_consumed = 1;
        }
    }
    ubi_msg(ubi, "mark PEB %d as bad", pnum);
    err = ubi_io_mark_bad(ubi, pnum);
    if (err) {
        if (available_consumed) {
            vx::spin_guard g(ubi->vols_lock);
            ubi->pebs_available++;
        }
        ubi_ro_mode(ubi);
        return err;
    }
    {
        vx::spin_guard g(ubi->vols_lock);
        if (ubi->beb_reserved > 0) {
            if (available_consumed) {
                ubi->pebs_available++;
                available_consumed = 0;
            }
            ubi->beb_reserved--;
        }
        ubi->bad_peb_count++;
        ubi->good_pebs--;
        ubi_calculate_reserved(ubi);
    }
    if (available_consumed)
        ubi_warn(ubi, "no PEBs in the reserved pool, used an available PEB");
    else if (ubi->beb_reserved)
        ubi_msg(ubi, "%d PEBs left in the reserve", ubi->beb_reserved);
    else
        ubi_warn(ubi, "last PEB from the reserve was used");
    return err;
out_ro:
    ubi_ro_mode(ubi);
    return -EIO;
}

/* Move one LEB: out of a PEB that showed bit-flips, or out of the least
 * worn used PEB into a much more worn free one. */
int wear_leveling_worker(struct ubi_device *ubi)
{
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr) {
        vx::spin_guard g(ubi->wl_spin);
        ubi->wl_pending = 0;
        return -ENOMEM;
    }
    ubi_internal::hold mv(ubi->move_mutex);
    int from, to, scrubbing = 0;
    {
        vx::spin_guard g(ubi->wl_spin);
        from = lowest_in(ubi, UBI_PEB_SCRUB);
        to = find_wl_entry(ubi, UBI_PEB_FREE, WL_FREE_MAX_DIFF);
        if (to < 0 || (from < 0 && lowest_in(ubi, UBI_PEB_USED) < 0)) {
            ubi->wl_pending = 0;
            ubi_free_vid_hdr(ubi, vid_hdr);
            return 0;
        }
        if (from >= 0) {
            scrubbing = 1;
        } else {
            from = lowest_in(ubi, UBI_PEB_USED);
            if (ubi->peb_entries[to].ec - ubi->peb_entries[from].ec < UBI_WL_THRESHOLD) {
                ubi->wl_pending = 0;
                ubi_free_vid_hdr(ubi, vid_hdr);
                return 0;
            }
        }
        ubi->peb_entries[from].state = UBI_PEB_MOVING;
        ubi->peb_entries[to].state = UBI_PEB_MOVING;
        ubi->free_pebs--;
        ubi->move_src = from;
        ubi->move_dst = to;
        ubi->move_dst_put = 0;
    }
    int err = ubi_io_read_vid_hdr(ubi, from, vid_hdr, 0);
    int src_state = scrubbing ? UBI_PEB_SCRUB : UBI_PEB_USED;
    int result = 0;
    bool erase_src = false, erase_dst = false, src_back = true;
    if (err && err != UBI_IO_BITFLIPS) {
        /* No VID header yet: the LEB is being written; try later. */
        if (err != UBI_IO_FF && err != UBI_IO_FF_BITFLIPS)
            ubi_err(ubi, "error %d while reading VID header from PEB %d", err, from);
        erase_dst = true;
        if (err < 0)
            result = err;
    } else {
        err = ubi_eba_copy_leb(ubi, from, to, vid_hdr);
        if (err == 0) {
            erase_src = true;
            src_back = false;
            if (scrubbing)
                ubi_msg(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", from,
                        static_cast<int>(ubi_be32(vid_hdr->vol_id)), static_cast<int>(ubi_be32(vid_hdr->lnum)), to);
        } else if (err == MOVE_CANCEL_RACE || err == MOVE_RETRY || err == MOVE_TARGET_BITFLIPS ||
                   err == MOVE_TARGET_WR_ERR || err == MOVE_TARGET_RD_ERR) {
            erase_dst = true;
        } else if (err == MOVE_SOURCE_RD_ERR) {
            erase_dst = true;
            src_state = UBI_PEB_ERRONEOUS;
            ubi->erroneous_pebs++;
            if (ubi->erroneous_pebs > ubi->erroneous_limit) {
                ubi_err(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_pebs);
                ubi_ro_mode(ubi);
            }
        } else {
            int vol_id = static_cast<int>(ubi_be32(vid_hdr->vol_id));
            int lnum = static_cast<int>(ubi_be32(vid_hdr->lnum));
            if (vol_id >= 0 && lnum >= 0)
                ubi_err(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, from, vol_id, lnum, to);
            else
                ubi_err(ubi, "error %d while moving PEB %d to PEB %d", err, from, to);
            erase_dst = true;
            ubi_ro_mode(ubi);
            result = err < 0 ? err : -EIO;
        }
    }
    bool dst_put;
    {
        vx::spin_guard g(ubi->wl_spin);
        dst_put = ubi->move_dst_put;
        if (src_back)
            ubi->peb_entries[from].state = src_state;
        if (!erase_dst && !dst_put)
            ubi->peb_entries[to].state = UBI_PEB_USED;
        ubi->move_src = ubi->move_dst = -1;
        ubi->move_dst_put = 0;
        ubi->wl_pending = 0;
    }
    int vol_id = -1, lnum = -1;
    if (erase_src) {
        vol_id = static_cast<int>(ubi_be32(vid_hdr->vol_id));
        lnum = static_cast<int>(ubi_be32(vid_hdr->lnum));
    }
    if (erase_src)
        schedule_erase(ubi, from, vol_id, lnum, 0);
    if (erase_dst || dst_put)
        schedule_erase(ubi, to, -1, -1, err == MOVE_TARGET_WR_ERR);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return result;
}

/* Run one pending work: the first erase of a PEB that last held LEB
 * vol_id:lnum (-1 matches any), else, when both are -1, a pending move.
 * 1 when there was no such work. */
int do_work(struct ubi_device *ubi, int vol_id = -1, int lnum = -1)
{
    cond_resched();
    ubi_internal::read_hold ws(ubi->work_sem);
    int pnum = -1, torture = 0;
    bool wl = false;
    {
        vx::spin_guard g(ubi->wl_spin);
        if (!ubi->work_count)
            return 1;
        for (int p = 0; p < ubi->peb_total; p++) {
            const struct ubi_wl_entry &e = ubi->peb_entries[p];
            if (e.state == UBI_PEB_ERASE && (vol_id == -1 || e.vol_id == vol_id) && (lnum == -1 || e.lnum == lnum)) {
                pnum = p;
                break;
            }
        }
        if (pnum >= 0) {
            torture = ubi->peb_entries[pnum].torture;
            ubi->peb_entries[pnum].state = UBI_PEB_NONE;
        } else if (ubi->wl_pending == 1 && vol_id == -1 && lnum == -1) {
            ubi->wl_pending = 2;  // running
            wl = true;
        } else {
            return 1;
        }
        ubi->work_count--;
    }
    int err = wl ? wear_leveling_worker(ubi) : erase_worker(ubi, pnum, torture);
    if (err)
        ubi_err(ubi, "work failed with error code %d", err);
    return err;
}

}  // namespace

int ubi_wl_get_peb(struct ubi_device *ubi)
{
    for (;;) {
        {
            vx::spin_guard g(ubi->wl_spin);
            if (ubi->free_pebs) {
                /* The least worn free PEB: erasures spread evenly over
                 * the free pool. */
                int p = lowest_in(ubi, UBI_PEB_FREE);
                ubi->peb_entries[p].state = UBI_PEB_USED;
                ubi->free_pebs--;
                return p;
            }
            if (!ubi->work_count) {
                ubi_err(ubi, "no free eraseblocks");
                return -ENOSPC;
            }
        }
        int err = do_work(ubi);
        if (err < 0)
            return err;
    }
}

int ubi_wl_put_peb(struct ubi_device *ubi, int vol_id, int lnum, int pnum, int torture)
{
    for (;;) {
        {
            vx::spin_guard g(ubi->wl_spin);
            struct ubi_wl_entry *e = &ubi->peb_entries[pnum];
            if (ubi->move_dst == pnum) {
                ubi->move_dst_put = 1;
                return 0;
            }
            if (ubi->move_src != pnum) {
                if (e->state == UBI_PEB_ERRONEOUS) {
                    ubi->erroneous_pebs--;
                    torture = 1;
                } else if (e->state != UBI_PEB_USED && e->state != UBI_PEB_SCRUB) {
                    ubi_err(ubi, "PEB %d not found", pnum);
                    ubi_ro_mode(ubi);
                    return -ENODEV;
                }
                break;
            }
        }
        /* The PEB is being moved: wait for the move to end. */
        ubi_internal::hold wait(ubi->move_mutex);
    }
    schedule_erase(ubi, pnum, vol_id, lnum, torture);
    return 0;
}

int ubi_wl_scrub_peb(struct ubi_device *ubi, int pnum)
{
    ubi_msg(ubi, "schedule PEB %d for scrubbing", pnum);
    {
        vx::spin_guard g(ubi->wl_spin);
        struct ubi_wl_entry *e = &ubi->peb_entries[pnum];
        if (e->state != UBI_PEB_USED)
            return 0;
        e->state = UBI_PEB_SCRUB;
    }
    return ensure_wear_leveling(ubi);
}

int ubi_wl_flush(struct ubi_device *ubi, int vol_id, int lnum)
{
    for (;;) {
        int err = do_work(ubi, vol_id, lnum);
        if (err < 0)
            return err;
        if (err)
            break;
    }
    /* Works that others are running (the thread, or a task that needed a
     * free PEB) finish before the flush returns. */
    down_write(&ubi->work_sem);
    up_write(&ubi->work_sem);
    if (vol_id == -1 && lnum == -1) {
        /* A flush of everything also runs what those works queued. */
        bool more;
        {
            vx::spin_guard g(ubi->wl_spin);
            more = ubi->work_count != 0;
        }
        if (more)
            return ubi_wl_flush(ubi, vol_id, lnum);
    }
    return 0;
}

int ubi_thread(void *u)
{
    auto *ubi = static_cast<struct ubi_device *>(u);
    int failures = 0;
    ubi_msg(ubi, "background thread \"%s\" started, PID %d", ubi->bgt_label, task_pid_nr(current));
    set_freezable();
    for (;;) {
        if (kthread_should_stop())
            break;
        if (try_to_freeze())
            continue;
        bool idle;
        {
            vx::spin_guard g(ubi->wl_spin);
            idle = !ubi->work_count || !ubi->bgt_enabled || ubi->read_only || ubi->dbg.disable_bgt;
            if (idle)
                set_current_state(TASK_INTERRUPTIBLE);
        }
        if (idle) {
            schedule();
            continue;
        }
        int err = do_work(ubi);
        if (err < 0) {
            ubi_err(ubi, "%s: work failed with error code %d", ubi->bgt_label, err);
            if (failures++ > WL_MAX_FAILURES) {
                ubi_msg(ubi, "%s: %d consecutive failures", ubi->bgt_label, WL_MAX_FAILURES);
                ubi_ro_mode(ubi);
                ubi->bgt_enabled = 0;
                continue;
            }
        } else {
            failures = 0;
        }
        cond_resched();
    }
    ubi->bgt_enabled = 0;
    return 0;
}

int ubi_wl_init(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    spin_lock_init(&ubi->wl_spin);
    mutex_init(&ubi->move_mutex);
    init_rwsem(&ubi->work_sem);
    ubi->move_src = ubi->move_dst = -1;
    ubi->max_ec = ai->max_ec;
    ubi->peb_entries = static_cast<struct ubi_wl_entry *>(vzalloc(ubi->peb_total * sizeof(struct ubi_wl_entry)));
    if (!ubi->peb_entries)
        return -ENOMEM;
    struct ubi_ainf_peb *aeb;
    list_for_each_entry(aeb, &ai->erase_list, list)
    {
        ubi->peb_entries[aeb->pnum].ec = aeb->ec;
        ubi->peb_entries[aeb->pnum].state = UBI_PEB_ERASE;
        ubi->peb_entries[aeb->pnum].vol_id = aeb->vol_id;
        ubi->peb_entries[aeb->pnum].lnum = aeb->lnum;
        ubi->work_count++;
    }
    list_for_each_entry(aeb, &ai->free_list, list)
    {
        ubi->peb_entries[aeb->pnum].ec = aeb->ec;
        ubi->peb_entries[aeb->pnum].state = UBI_PEB_FREE;
        ubi->free_pebs++;
    }
    struct ubi_ainf_volume *av;
    list_for_each_entry(av, &ai->volumes, list) list_for_each_entry(aeb, &av->lebs, list)
    {
        ubi->peb_entries[aeb->pnum].ec = aeb->ec;
        ubi->peb_entries[aeb->pnum].state = aeb->scrub ? UBI_PEB_SCRUB : UBI_PEB_USED;
    }
    list_for_each_entry(aeb, &ai->corrupted_list, list)
    {
        ubi->peb_entries[aeb->pnum].ec = aeb->ec;
        ubi->peb_entries[aeb->pnum].state = UBI_PEB_CORRUPTED;
    }
    int reserved = UBI_WL_RESERVED_PEBS;
    if (ubi->pebs_available < reserved) {
        ubi_err(ubi, "no enough physical eraseblocks (%d, need %d)", ubi->pebs_available, reserved);
        if (ubi->corrupted_pebs)
            ubi_err(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_pebs);
        vfree(ubi->peb_entries);
        ubi->peb_entries = nullptr;
        return -ENOSPC;
    }
    ubi->pebs_available -= reserved;
    ubi->pebs_reserved += reserved;
    return ensure_wear_leveling(ubi);
}

void ubi_wl_close(struct ubi_device *ubi)
{
    vfree(ubi->peb_entries);
    ubi->peb_entries = nullptr;
}
