/* UBI wear levelling: every good PEB's erase counter and place, handing
 * out erased PEBs, erasing returned ones in the background, and moving
 * data out of PEBs that showed bit-flips or wear much less than the rest.
 * The slow work runs in the device's thread "ubi_bgt%dd", or in a caller
 * that needs a free PEB at once.
 *
 * Each known PEB has one entry, kept in exactly one place: the used, free,
 * scrub or erroneous tree (ordered by erase counter, then PEB number), a
 * list of the protection queue, the move slots, or a pending erase work. */
#include "ubi.h"

#include <vexlo/freezer.h>
#include <vexlo/kthread.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#define WL_FREE_MAX_DIFF (2 * UBI_WL_THRESHOLD)
#define WL_MAX_FAILURES 32
/* Entries served out of one protection list per hold of wl_spin. */
#define WL_PROT_BATCH 34

namespace {

inline struct ubi_wl_entry *wl_of(struct rb_node *n) { return rb_entry(n, struct ubi_wl_entry, u.rb); }

inline bool wl_before(const struct ubi_wl_entry *a, const struct ubi_wl_entry *b)
{
    return a->ec < b->ec || (a->ec == b->ec && a->pnum < b->pnum);
}

void wl_tree_add(struct ubi_wl_entry *e, struct rb_root *root)
{
    struct rb_node **p = &root->rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct ubi_wl_entry *e1 = wl_of(parent);
        if (e1 == e) {
            /* Linking a node under itself would wreck the tree. */
            ubi_assert(0);
            return;
        }
        if (wl_before(e, e1)) {
            p = &parent->rb_left;
        } else {
            ubi_assert(e->pnum != e1->pnum);
            p = &parent->rb_right;
        }
    }
    rb_link_node(&e->u.rb, parent, p);
    rb_insert_color(&e->u.rb, root);
}

int in_wl_tree(const struct ubi_wl_entry *e, const struct rb_root *root)
{
    if (!e)
        return 0;
    const struct rb_node *p = root->rb_node;
    while (p) {
        const struct ubi_wl_entry *e1 = wl_of(const_cast<struct rb_node *>(p));
        if (e1->pnum == e->pnum) {
            ubi_assert(e1 == e);
            return 1;
        }
        p = wl_before(e, e1) ? p->rb_left : p->rb_right;
    }
    return 0;
}

int self_check_in_wl_tree(const struct ubi_device *ubi, struct ubi_wl_entry *e, struct rb_root *root)
{
    if (!ubi->dbg.chk_gen || in_wl_tree(e, root))
        return 0;
    ubi_err(ubi, "self-check failed for PEB %d, EC %d, RB-tree %p ", e->pnum, e->ec, static_cast<void *>(root));
    dump_stack();
    return -EINVAL;
}

int self_check_in_pq(const struct ubi_device *ubi, struct ubi_wl_entry *e)
{
    if (!ubi->dbg.chk_gen)
        return 0;
    for (const auto &head : ubi->prot_queue) {
        struct ubi_wl_entry *p;
        list_for_each_entry(p, &head, u.list)
        {
            if (p == e)
                return 0;
        }
    }
    ubi_err(ubi, "self-check failed for PEB %d, EC %d, Protect queue", e->pnum, e->ec);
    dump_stack();
    return -EINVAL;
}

inline struct ubi_wl_entry *lowest(struct rb_root *root) { return wl_of(rb_first(root)); }

/* The entry with the largest erase counter below the lowest one plus
 * diff: one walk down the tree. */
struct ubi_wl_entry *find_wl_entry(struct ubi_device *, struct rb_root *root, int diff)
{
    struct ubi_wl_entry *e = lowest(root);
    int max = e->ec + diff;
    for (struct rb_node *p = root->rb_node; p;) {
        struct ubi_wl_entry *e1 = wl_of(p);
        if (e1->ec >= max) {
            p = p->rb_left;
        } else {
            p = p->rb_right;
            e = e1;
        }
    }
    return e;
}

/* A free PEB for a move, taken out of the free tree; wl_spin held. */
struct ubi_wl_entry *get_peb_for_wl(struct ubi_device *ubi)
{
    struct ubi_wl_entry *e = find_wl_entry(ubi, &ubi->free_tree, WL_FREE_MAX_DIFF);
    (void)self_check_in_wl_tree(ubi, e, &ubi->free_tree);
    rb_erase(&e->u.rb, &ubi->free_tree);
    ubi->free_pebs--;
    ubi_assert(ubi->free_pebs >= 0);
    return e;
}

/* Into the list served last, so the PEB stays out of wear levelling for
 * a full round of erasures. wl_spin held. */
void prot_queue_add(struct ubi_device *ubi, struct ubi_wl_entry *e)
{
    int tail = ubi->prot_head - 1;
    if (tail < 0)
        tail = UBI_PROT_QUEUE_LEN - 1;
    list_add_tail(&e->u.list, &ubi->prot_queue[tail]);
}

int prot_queue_del(struct ubi_device *ubi, int pnum)
{
    struct ubi_wl_entry *e = ubi->peb_entries[pnum];
    if (!e)
        return -ENODEV;
    if (self_check_in_pq(ubi, e))
        return -ENODEV;
    list_del(&e->u.list);
    return 0;
}

/* Forget a PEB: WL no longer knows it until the next attach. */
void wl_entry_destroy(struct ubi_device *ubi, struct ubi_wl_entry *e)
{
    ubi->peb_entries[e->pnum] = nullptr;
    kmem_cache_free(ubi_wl_entry_slab, e);
}

void __schedule_ubi_work(struct ubi_device *ubi, struct ubi_work *wrk)
{
    vx::spin_guard g(ubi->wl_spin);
    list_add_tail(&wrk->list, &ubi->work_list);
    ubi_assert(ubi->work_count >= 0);
    ubi->work_count++;
    if (ubi->bgt_enabled && !ubi->dbg.disable_bgt && ubi->bgt_task)
        wake_up_process(ubi->bgt_task);
}

/* Workers already hold work_sem shared: taking it again could wait behind
 * a flush that is itself waiting for this worker. */
void schedule_ubi_work(struct ubi_device *ubi, struct ubi_work *wrk, bool nested)
{
    if (nested) {
        __schedule_ubi_work(ubi, wrk);
        return;
    }
    ubi_internal::read_hold ws(ubi->work_sem);
    __schedule_ubi_work(ubi, wrk);
}

int erase_worker(struct ubi_device *ubi, struct ubi_work *wl_wrk, int shutdown);
int wear_leveling_worker(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown);

/* A work that erases e; the LEB it last held lets a flush find it. */
struct ubi_work *new_erase_work(struct ubi_wl_entry *e, int vol_id, int lnum, int torture)
{
    auto *wl_wrk = static_cast<struct ubi_work *>(kmalloc(sizeof(struct ubi_work), GFP_NOFS));
    if (wl_wrk) {
        wl_wrk->func = erase_worker;
        wl_wrk->e = e;
        wl_wrk->vol_id = vol_id;
        wl_wrk->lnum = lnum;
        wl_wrk->torture = torture;
    }
    return wl_wrk;
}

[[nodiscard]] int schedule_erase(struct ubi_device *ubi, struct ubi_wl_entry *e, int vol_id, int lnum, int torture,
                                 bool nested)
{
    ubi_assert(e);
    struct ubi_work *wl_wrk = new_erase_work(e, vol_id, lnum, torture);
    if (!wl_wrk)
        return -ENOMEM;
    schedule_ubi_work(ubi, wl_wrk, nested);
    return 0;
}

/* Erase at once, in the caller, through a work of its own. */
int do_sync_erase(struct ubi_device *ubi, struct ubi_wl_entry *e, int vol_id, int lnum, int torture)
{
    struct ubi_work *wl_wrk = new_erase_work(e, vol_id, lnum, torture);
    if (!wl_wrk)
        return -ENOMEM;
    return erase_worker(ubi, wl_wrk, 0);
}

int do_work(struct ubi_device *ubi)
{
    cond_resched();
    ubi_internal::read_hold ws(ubi->work_sem);
    struct ubi_work *wrk;
    {
        vx::spin_guard g(ubi->wl_spin);
        if (list_empty(&ubi->work_list))
            return 0;
        wrk = list_first_entry(&ubi->work_list, struct ubi_work, list);
        list_del(&wrk->list);
        ubi->work_count--;
        ubi_assert(ubi->work_count >= 0);
    }
    int err = wrk->func(ubi, wrk, 0);
    if (err)
        ubi_err(ubi, "work failed with error code %d", err);
    return err;
}

/* Queue a move when bit-flips asked for one, or when a free PEB is worn
 * far more than the least worn used one. */
int ensure_wear_leveling(struct ubi_device *ubi, int nested)
{
    {
        vx::spin_guard g(ubi->wl_spin);
        if (ubi->wl_pending)
            return 0;
        if (RB_EMPTY_ROOT(&ubi->scrub_tree)) {
            if (RB_EMPTY_ROOT(&ubi->used_tree) || RB_EMPTY_ROOT(&ubi->free_tree))
                return 0;
            struct ubi_wl_entry *e1 = lowest(&ubi->used_tree);
            struct ubi_wl_entry *e2 = find_wl_entry(ubi, &ubi->free_tree, WL_FREE_MAX_DIFF);
            if (e2->ec - e1->ec < UBI_WL_THRESHOLD)
                return 0;
        }
        ubi->wl_pending = 1;
    }
    auto *wrk = static_cast<struct ubi_work *>(kmalloc(sizeof(struct ubi_work), GFP_NOFS));
    if (!wrk) {
        vx::spin_guard g(ubi->wl_spin);
        ubi->wl_pending = 0;
        return -ENOMEM;
    }
    wrk->func = wear_leveling_worker;
    wrk->e = nullptr;
    wrk->vol_id = -1;
    wrk->lnum = -1;
    wrk->torture = 0;
    schedule_ubi_work(ubi, wrk, nested);
    return 0;
}

/* Each successful erasure releases one protection list to the used tree. */
void serve_prot_queue(struct ubi_device *ubi)
{
    for (;;) {
        int count = 0;
        bool more = false;
        {
            vx::spin_guard g(ubi->wl_spin);
            struct ubi_wl_entry *e, *tmp;
            list_for_each_entry_safe(e, tmp, &ubi->prot_queue[ubi->prot_head], u.list)
            {
                list_del(&e->u.list);
                wl_tree_add(e, &ubi->used_tree);
                if (++count == WL_PROT_BATCH) {
                    more = true;
                    break;
                }
            }
            if (!more) {
                ubi->prot_head++;
                if (ubi->prot_head == UBI_PROT_QUEUE_LEN)
                    ubi->prot_head = 0;
                ubi_assert(ubi->prot_head >= 0 && ubi->prot_head < UBI_PROT_QUEUE_LEN);
                return;
            }
        }
        cond_resched();
    }
}

/* The stored counter may run at most one erasure ahead of ours (an erase
 * cut short by a power loss after the header was written). */
int self_check_ec(struct ubi_device *ubi, int pnum, int ec)
{
    if (!ubi->dbg.chk_gen)
        return 0;
    auto *ec_hdr = static_cast<struct ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_bytes, GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_read_ec_hdr(ubi, pnum, ec_hdr, 0);
    int ret = 0;
    if (!err || err == UBI_IO_BITFLIPS) {
        long long read_ec = static_cast<long long>(ubi_be64(ec_hdr->ec));
        if (ec != read_ec && read_ec - ec > 1) {
            ubi_err(ubi, "self-check failed for PEB %d", pnum);
            ubi_err(ubi, "read EC is %lld, should be %d", read_ec, ec);
            dump_stack();
            ret = 1;
        }
    }
    kfree(ec_hdr);
    return ret;
}

int sync_erase(struct ubi_device *ubi, struct ubi_wl_entry *e, int torture)
{
    if (self_check_ec(ubi, e->pnum, e->ec))
        return -EINVAL;
    auto *ec_hdr = static_cast<struct ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_bytes, GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_sync_erase(ubi, e->pnum, torture);
    if (err >= 0) {
        long long ec = static_cast<long long>(e->ec) + err;
        if (ec > UBI_MAX_ERASECOUNTER) {
            ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, static_cast<unsigned long long>(ec));
            err = -EINVAL;
        } else {
            ec_hdr->ec = ubi_be64(static_cast<u64>(ec));
            err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
            if (!err) {
                e->ec = static_cast<int>(ec);
                vx::spin_guard g(ubi->wl_spin);
                if (e->ec > ubi->max_ec)
                    ubi->max_ec = e->ec;
            }
        }
    }
    kfree(ec_hdr);
    return err;
}

int erase_worker(struct ubi_device *ubi, struct ubi_work *wl_wrk, int shutdown)
{
    struct ubi_wl_entry *e = wl_wrk->e;
    int pnum = e->pnum, vol_id = wl_wrk->vol_id, lnum = wl_wrk->lnum;
    if (shutdown) {
        kfree(wl_wrk);
        wl_entry_destroy(ubi, e);
        return 0;
    }
    int err = sync_erase(ubi, e, wl_wrk->torture);
    kfree(wl_wrk);
    if (!err) {
        {
            vx::spin_guard g(ubi->wl_spin);
            wl_tree_add(e, &ubi->free_tree);
            ubi->free_pebs++;
        }
        serve_prot_queue(ubi);
        return ensure_wear_leveling(ubi, 1);
    }
    ubi_err(ubi, "failed to erase PEB %d, error %d", pnum, err);
    if (err == -EINTR || err == -ENOMEM || err == -EAGAIN || err == -EBUSY) {
        if (schedule_erase(ubi, e, vol_id, lnum, 0, true)) {
            /* The entry is nowhere now: forget it rather than leak it. */
            wl_entry_destroy(ubi, e);
            ubi_ro_mode(ubi);
            return -ENOMEM;
        }
        return err;
    }
    wl_entry_destroy(ubi, e);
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
                available_consumed = -1;
            } else {
                ubi->pebs_available--;
                available_consumed = 1;
            }
        }
    }
    if (available_consumed < 0) {
        ubi_ro_mode(ubi);
        return -EIO;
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
    return 0;
}

/* Where the source of a move goes when it was not moved. */
enum class src_back { protect, scrub, used, erroneous };

/* Move one LEB: out of a PEB that showed bit-flips, or out of the least
 * worn used PEB into a much more worn free one. */
int wear_leveling_worker(struct ubi_device *ubi, struct ubi_work *wrk, int shutdown)
{
    kfree(wrk);
    if (shutdown)
        return 0;
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr) {
        /* No move was queued after all: let a later erasure queue one. */
        vx::spin_guard g(ubi->wl_spin);
        ubi->wl_pending = 0;
        return -ENOMEM;
    }
    mutex_lock(&ubi->move_mutex);
    struct ubi_wl_entry *e1 = nullptr, *e2 = nullptr;
    int scrubbing = 0;
    bool cancel;
    {
        vx::spin_guard g(ubi->wl_spin);
        ubi_assert(!ubi->move_src && !ubi->move_dst);
        ubi_assert(!ubi->move_dst_put);
        cancel = RB_EMPTY_ROOT(&ubi->free_tree) ||
                      (RB_EMPTY_ROOT(&ubi->used_tree) && RB_EMPTY_ROOT(&ubi->scrub_tree));
        if (!cancel && RB_EMPTY_ROOT(&ubi->scrub_tree)) {
            e1 = lowest(&ubi->used_tree);
            e2 = get_peb_for_wl(ubi);
            if (e2->ec - e1->ec < UBI_WL_THRESHOLD) {
                wl_tree_add(e2, &ubi->free_tree);
                ubi->free_pebs++;
                cancel = true;
            } else {
                (void)self_check_in_wl_tree(ubi, e1, &ubi->used_tree);
                rb_erase(&e1->u.rb, &ubi->used_tree);
            }
        } else if (!cancel) {
            scrubbing = 1;
            e1 = lowest(&ubi->scrub_tree);
            e2 = get_peb_for_wl(ubi);
            (void)self_check_in_wl_tree(ubi, e1, &ubi->scrub_tree);
            rb_erase(&e1->u.rb, &ubi->scrub_tree);
        }
        if (cancel) {
            ubi->wl_pending = 0;
        } else {
            ubi->move_src = e1;
            ubi->move_dst = e2;
        }
    }
    if (cancel) {
        mutex_unlock(&ubi->move_mutex);
        ubi_free_vid_hdr(ubi, vid_hdr);
        return 0;
    }

    int vol_id = -1, lnum = -1, torture = 0;
    src_back back = scrubbing ? src_back::scrub : src_back::used;
    bool moved = false, failed = false;
    int err = ubi_io_read_vid_hdr(ubi, e1->pnum, vid_hdr, 0);
    if (err && err != UBI_IO_BITFLIPS) {
        if (err == UBI_IO_FF) {
            /* Mapped but not yet written: the writer still holds it. */
            back = src_back::protect;
        } else if (err == UBI_IO_FF_BITFLIPS) {
            back = src_back::scrub;
        } else {
            ubi_err(ubi, "error %d while reading VID header from PEB %d", err, e1->pnum);
            failed = true;
        }
    } else {
        vol_id = static_cast<int>(ubi_be32(vid_hdr->vol_id));
        lnum = static_cast<int>(ubi_be32(vid_hdr->lnum));
        err = ubi_eba_copy_leb(ubi, e1->pnum, e2->pnum, vid_hdr);
        switch (err) {
        case 0:
            moved = true;
            break;
        case COPY_RACE:
            back = src_back::protect;
            break;
        case COPY_BUSY:
            back = src_back::scrub;
            break;
        case COPY_DST_BITFLIPS:
        case COPY_DST_WRITE_ERR:
        case COPY_DST_READ_ERR:
            torture = 1;
            break;
        case COPY_SRC_READ_ERR:
            if (ubi->erroneous_pebs > ubi->erroneous_limit) {
                ubi_err(ubi, "too many erroneous eraseblocks (%d)", ubi->erroneous_pebs);
                failed = true;
            } else {
                back = src_back::erroneous;
            }
            break;
        default:
            if (err < 0) {
                failed = true;
            } else {
                ubi_assert(0);
                moved = true;
            }
            break;
        }
    }

    if (moved) {
        if (scrubbing)
            ubi_msg(ubi, "scrubbed PEB %d (LEB %d:%d), data moved to PEB %d", e1->pnum, vol_id, lnum, e2->pnum);
        ubi_free_vid_hdr(ubi, vid_hdr);
        {
            vx::spin_guard g(ubi->wl_spin);
            if (!ubi->move_dst_put) {
                wl_tree_add(e2, &ubi->used_tree);
                e2 = nullptr;
            }
            ubi->move_src = ubi->move_dst = nullptr;
            ubi->move_dst_put = 0;
            ubi->wl_pending = 0;
        }
        err = do_sync_erase(ubi, e1, vol_id, lnum, 0);
        if (err) {
            if (e2)
                wl_entry_destroy(ubi, e2);
        } else if (e2) {
            /* The target was put while the move ran. */
            err = do_sync_erase(ubi, e2, vol_id, lnum, 0);
        }
        if (!err) {
            mutex_unlock(&ubi->move_mutex);
            return 0;
        }
    } else if (!failed) {
        {
            vx::spin_guard g(ubi->wl_spin);
            switch (back) {
            case src_back::protect: prot_queue_add(ubi, e1); break;
            case src_back::scrub: wl_tree_add(e1, &ubi->scrub_tree); break;
            case src_back::used: wl_tree_add(e1, &ubi->used_tree); break;
            case src_back::erroneous:
                wl_tree_add(e1, &ubi->erroneous_tree);
                ubi->erroneous_pebs++;
                break;
            }
            ubi_assert(!ubi->move_dst_put);
            ubi->move_src = ubi->move_dst = nullptr;
            ubi->wl_pending = 0;
        }
        ubi_free_vid_hdr(ubi, vid_hdr);
        err = do_sync_erase(ubi, e2, vol_id, lnum, torture);
        if (!err) {
            mutex_unlock(&ubi->move_mutex);
            return 0;
        }
    } else {
        if (vol_id != -1)
            ubi_err(ubi, "error %d while moving PEB %d (LEB %d:%d) to PEB %d", err, e1->pnum, vol_id, lnum,
                    e2->pnum);
        else
            ubi_err(ubi, "error %d while moving PEB %d to PEB %d", err, e1->pnum, e2->pnum);
        {
            vx::spin_guard g(ubi->wl_spin);
            ubi->move_src = ubi->move_dst = nullptr;
            ubi->move_dst_put = 0;
            ubi->wl_pending = 0;
        }
        ubi_free_vid_hdr(ubi, vid_hdr);
        wl_entry_destroy(ubi, e1);
        wl_entry_destroy(ubi, e2);
    }
    ubi_ro_mode(ubi);
    mutex_unlock(&ubi->move_mutex);
    return err < 0 ? err : -EIO;
}

void shutdown_work(struct ubi_device *ubi)
{
    while (!list_empty(&ubi->work_list)) {
        struct ubi_work *wrk = list_first_entry(&ubi->work_list, struct ubi_work, list);
        list_del(&wrk->list);
        wrk->func(ubi, wrk, 1);
        ubi->work_count--;
        ubi_assert(ubi->work_count >= 0);
    }
}

void tree_destroy(struct ubi_device *ubi, struct rb_root *root)
{
    struct rb_node *n = rb_first_postorder(root);
    while (n) {
        struct rb_node *next = rb_next_postorder(n);
        wl_entry_destroy(ubi, wl_of(n));
        n = next;
    }
    *root = RB_ROOT;
}

void protection_queue_destroy(struct ubi_device *ubi)
{
    for (auto &head : ubi->prot_queue) {
        struct ubi_wl_entry *e, *tmp;
        list_for_each_entry_safe(e, tmp, &head, u.list)
        {
            list_del(&e->u.list);
            wl_entry_destroy(ubi, e);
        }
    }
}

}  // namespace

struct kmem_cache *ubi_wl_entry_slab;

int ubi_wl_get_peb(struct ubi_device *ubi)
{
    down_read(&ubi->fm_eba_sem);
    struct ubi_wl_entry *e;
    for (;;) {
        {
            vx::spin_guard g(ubi->wl_spin);
            if (!RB_EMPTY_ROOT(&ubi->free_tree)) {
                /* While the free PEBs' counters are close, the root is as
                 * good as any; otherwise avoid the most worn ones. */
                struct ubi_wl_entry *first = lowest(&ubi->free_tree);
                struct ubi_wl_entry *last = wl_of(rb_last(&ubi->free_tree));
                if (last->ec - first->ec < WL_FREE_MAX_DIFF)
                    e = wl_of(ubi->free_tree.rb_node);
                else
                    e = find_wl_entry(ubi, &ubi->free_tree, WL_FREE_MAX_DIFF / 2);
                (void)self_check_in_wl_tree(ubi, e, &ubi->free_tree);
                rb_erase(&e->u.rb, &ubi->free_tree);
                ubi->free_pebs--;
                prot_queue_add(ubi, e);
                break;
            }
            if (!ubi->work_count) {
                ubi_err(ubi, "no free eraseblocks");
                ubi_assert(list_empty(&ubi->work_list));
                return -ENOSPC;
            }
        }
        /* Run pending works until one frees a PEB. */
        for (;;) {
            int err = do_work(ubi);
            if (err)
                return err;
            vx::spin_guard g(ubi->wl_spin);
            if (!RB_EMPTY_ROOT(&ubi->free_tree) || !ubi->work_count)
                break;
        }
        up_read(&ubi->fm_eba_sem);
        down_read(&ubi->fm_eba_sem);
    }
    int err = ubi_self_check_all_ff(ubi, e->pnum, ubi->vid_hdr_aligned, ubi->peb_bytes - ubi->vid_hdr_aligned);
    if (err) {
        ubi_err(ubi, "new PEB %d does not contain all 0xFF bytes", e->pnum);
        return err;
    }
    return e->pnum;
}

int ubi_wl_put_peb(struct ubi_device *ubi, int vol_id, int lnum, int pnum, int torture)
{
    ubi_assert(pnum >= 0);
    ubi_assert(pnum < ubi->peb_total);
    ubi_internal::read_hold fp(ubi->fm_protect);
    struct ubi_wl_entry *e;
    for (;;) {
        {
            vx::spin_guard g(ubi->wl_spin);
            e = ubi->peb_entries[pnum];
            if (!e || e != ubi->move_src) {
                if (e && e == ubi->move_dst) {
                    /* The move has remapped the LEB already; the worker
                     * erases the target once it has filed it. */
                    ubi_assert(!ubi->move_dst_put);
                    ubi->move_dst_put = 1;
                    return 0;
                }
                if (in_wl_tree(e, &ubi->used_tree)) {
                    (void)self_check_in_wl_tree(ubi, e, &ubi->used_tree);
                    rb_erase(&e->u.rb, &ubi->used_tree);
                } else if (in_wl_tree(e, &ubi->scrub_tree)) {
                    (void)self_check_in_wl_tree(ubi, e, &ubi->scrub_tree);
                    rb_erase(&e->u.rb, &ubi->scrub_tree);
                } else if (in_wl_tree(e, &ubi->erroneous_tree)) {
                    (void)self_check_in_wl_tree(ubi, e, &ubi->erroneous_tree);
                    rb_erase(&e->u.rb, &ubi->erroneous_tree);
                    ubi->erroneous_pebs--;
                    ubi_assert(ubi->erroneous_pebs >= 0);
                    torture = 1;
                } else {
                    int err = prot_queue_del(ubi, pnum);
                    if (err) {
                        ubi_err(ubi, "PEB %d not found", pnum);
                        ubi_ro_mode(ubi);
                        return err;
                    }
                }
                break;
            }
        }
        /* The PEB is being moved: wait for the move to end. */
        mutex_lock(&ubi->move_mutex);
        mutex_unlock(&ubi->move_mutex);
    }
    int err = schedule_erase(ubi, e, vol_id, lnum, torture, false);
    if (err) {
        vx::spin_guard g(ubi->wl_spin);
        wl_tree_add(e, &ubi->used_tree);
    }
    return err;
}

int ubi_wl_scrub_peb(struct ubi_device *ubi, int pnum)
{
    ubi_msg(ubi, "schedule PEB %d for scrubbing", pnum);
    for (;;) {
        {
            vx::spin_guard g(ubi->wl_spin);
            struct ubi_wl_entry *e = ubi->peb_entries[pnum];
            if ((e && e == ubi->move_src) || in_wl_tree(e, &ubi->scrub_tree) ||
                in_wl_tree(e, &ubi->erroneous_tree))
                return 0;
            if (!e || e != ubi->move_dst) {
                if (in_wl_tree(e, &ubi->used_tree)) {
                    (void)self_check_in_wl_tree(ubi, e, &ubi->used_tree);
                    rb_erase(&e->u.rb, &ubi->used_tree);
                } else {
                    int err = prot_queue_del(ubi, pnum);
                    if (err) {
                        ubi_err(ubi, "PEB %d not found", pnum);
                        ubi_ro_mode(ubi);
                        return err;
                    }
                }
                wl_tree_add(e, &ubi->scrub_tree);
                break;
            }
        }
        /* The target of the running move: it is filed shortly. */
        yield();
    }
    return ensure_wear_leveling(ubi, 0);
}

int ubi_wl_flush(struct ubi_device *ubi, int vol_id, int lnum)
{
    /* A wear-levelling work belongs to no LEB (-1, -1): only a flush of
     * everything runs it. */
    for (bool found = true; found;) {
        found = false;
        ubi_internal::read_hold ws(ubi->work_sem);
        struct ubi_work *wrk = nullptr;
        {
            vx::spin_guard g(ubi->wl_spin);
            struct ubi_work *w;
            list_for_each_entry(w, &ubi->work_list, list)
            {
                if ((vol_id == -1 || w->vol_id == vol_id) && (lnum == -1 || w->lnum == lnum)) {
                    wrk = w;
                    break;
                }
            }
            if (wrk) {
                list_del(&wrk->list);
                ubi->work_count--;
                ubi_assert(ubi->work_count >= 0);
            }
        }
        if (wrk) {
            int err = wrk->func(ubi, wrk, 0);
            if (err)
                return err;
            found = true;
        }
    }
    /* Works that others are running (the thread, or a task that needed a
     * free PEB) finish before the flush returns. */
    down_write(&ubi->work_sem);
    up_write(&ubi->work_sem);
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
            idle = list_empty(&ubi->work_list) || ubi->read_only || !ubi->bgt_enabled || ubi->dbg.disable_bgt;
            if (idle)
                set_current_state(TASK_INTERRUPTIBLE);
        }
        if (idle) {
            schedule();
            continue;
        }
        int err = do_work(ubi);
        if (err) {
            ubi_err(ubi, "%s: work failed with error code %d", ubi->bgt_label, err);
            if (failures++ > WL_MAX_FAILURES) {
                /* Too many in a row: the flash is failing; stop changing it. */
                ubi_msg(ubi, "%s: %d consecutive failures", ubi->bgt_label, WL_MAX_FAILURES);
                ubi_ro_mode(ubi);
                ubi->bgt_enabled = 0;
            }
        } else {
            failures = 0;
        }
        cond_resched();
    }
    return 0;
}

int ubi_wl_init(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
    ubi->used_tree = ubi->free_tree = ubi->scrub_tree = ubi->erroneous_tree = RB_ROOT;
    spin_lock_init(&ubi->wl_spin);
    mutex_init(&ubi->move_mutex);
    init_rwsem(&ubi->work_sem);
    INIT_LIST_HEAD(&ubi->work_list);
    ubi->work_count = 0;
    ubi->move_src = ubi->move_dst = nullptr;
    ubi->move_dst_put = 0;
    ubi->wl_pending = 0;
    ubi->max_ec = ai->max_ec;
    ubi->peb_entries =
        static_cast<struct ubi_wl_entry **>(kcalloc(ubi->peb_total, sizeof(struct ubi_wl_entry *), GFP_KERNEL));
    if (!ubi->peb_entries)
        return -ENOMEM;
    for (auto &head : ubi->prot_queue)
        INIT_LIST_HEAD(&head);
    ubi->prot_head = 0;

    auto new_entry = [&](const struct ubi_ainf_peb *aeb) -> struct ubi_wl_entry * {
        auto *e = static_cast<struct ubi_wl_entry *>(kmem_cache_alloc(ubi_wl_entry_slab, GFP_KERNEL));
        if (!e)
            return nullptr;
        e->pnum = aeb->pnum;
        e->ec = aeb->ec;
        ubi->peb_entries[e->pnum] = e;
        return e;
    };
    int found_pebs = 0;
    struct ubi_ainf_peb *aeb;
    list_for_each_entry(aeb, &ai->erase_list, u.list)
    {
        cond_resched();
        struct ubi_wl_entry *e = new_entry(aeb);
        if (!e)
            goto out_free;
        if (schedule_erase(ubi, e, aeb->vol_id, aeb->lnum, 0, false)) {
            wl_entry_destroy(ubi, e);
            goto out_free;
        }
        found_pebs++;
    }
    ubi->free_pebs = 0;
    list_for_each_entry(aeb, &ai->free_list, u.list)
    {
        cond_resched();
        struct ubi_wl_entry *e = new_entry(aeb);
        if (!e)
            goto out_free;
        ubi_assert(e->ec >= 0);
        wl_tree_add(e, &ubi->free_tree);
        ubi->free_pebs++;
        found_pebs++;
    }
    struct ubi_ainf_volume *av;
    ubi_rb_for_each_entry(av, &ai->vol_tree, rb) ubi_rb_for_each_entry(aeb, &av->leb_tree, u.rb)
    {
        cond_resched();
        struct ubi_wl_entry *e = new_entry(aeb);
        if (!e)
            goto out_free;
        wl_tree_add(e, aeb->scrub ? &ubi->scrub_tree : &ubi->used_tree);
        found_pebs++;
    }
    /* Corrupted PEBs and foreign internal volumes' PEBs stay as found:
     * WL never hands them out. */
    ubi_assert(ubi->good_pebs - ubi->corrupted_pebs - ai->foreign_count == found_pebs);

    if (ubi->pebs_available < UBI_WL_RESERVED_PEBS) {
        ubi_warn(ubi, "WARNING: not enough physical eraseblocks (%d < %d), continuing anyway!",
                 ubi->pebs_available, UBI_WL_RESERVED_PEBS);
        if (ubi->corrupted_pebs)
            ubi_warn(ubi, "%d PEBs are corrupted and not used", ubi->corrupted_pebs);
    }
    {
        int reserved = ubi->pebs_available < UBI_WL_RESERVED_PEBS ? ubi->pebs_available : UBI_WL_RESERVED_PEBS;
        ubi->pebs_available -= reserved;
        ubi->pebs_reserved += reserved;
    }
    if (ensure_wear_leveling(ubi, 0))
        goto out_free;
    return 0;

out_free:
    shutdown_work(ubi);
    tree_destroy(ubi, &ubi->used_tree);
    tree_destroy(ubi, &ubi->free_tree);
    tree_destroy(ubi, &ubi->scrub_tree);
    kfree(ubi->peb_entries);
    ubi->peb_entries = nullptr;
    return -ENOMEM;
}

void ubi_wl_close(struct ubi_device *ubi)
{
    if (!ubi->peb_entries)
        return;
    shutdown_work(ubi);
    protection_queue_destroy(ubi);
    tree_destroy(ubi, &ubi->used_tree);
    tree_destroy(ubi, &ubi->free_tree);
    tree_destroy(ubi, &ubi->scrub_tree);
    tree_destroy(ubi, &ubi->erroneous_tree);
    kfree(ubi->peb_entries);
    ubi->peb_entries = nullptr;
}
