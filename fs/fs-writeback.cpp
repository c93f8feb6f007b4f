// Inode dirtying and the writeback of dirty inodes: which inodes are dirty
// and since when, kept in time order on their backing device's lists, and
// the device's flusher, which runs queued requests (sync, reclaim, a super
// block's writeback) and the periodic and background passes.
#include <vexlo/backing-dev.h>
#include <vexlo/writeback.h>
#include <vexlo/completion.h>
#include <vexlo/dcache.h>
#include <vexlo/device.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sysctl.h>
#include <vexlo/vmstat.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>
#include "internal.h"

#define I_SYNC_BIT 7  // I_SYNC as a bit number, for the bit waits
#define PF_SWAPWRITE 0x00800000  // the flusher may write pages during reclaim

// The smallest slice of pages one inode gets per visit (4 MB).
#define MIN_WRITEBACK_PAGES 1024L
// A pass goes back to its work loop after this long once it wrote
// something, so thresholds and queued requests are looked at again.
#define WRITEBACK_SLICE (HZ / 10)

// A request to a device's flusher. Fire-and-forget items are allocated
// and freed by the flusher; waited-for items live on the caller's stack.
struct writeback_work {
    long nr_pages;
    struct super_block *sb;
    unsigned long *older_than;
    enum writeback_sync_modes sync_mode;
    unsigned tagged : 1;
    unsigned periodic : 1;
    unsigned range_cyclic : 1;
    unsigned background : 1;
    unsigned for_sync : 1;
    enum wb_reason reason;
    struct list_head list;  // on bdi->work_list, under bdi->wb_lock
    struct completion *done;
};

extern "C" {

int dirtytime_expire_interval = 12 * 60 * 60;  // seconds

static void wakeup_dirtytime_writeback(struct work_struct *w);
static struct delayed_work dirtytime_work;  // set up by start_dirtytime_writeback

static inline struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_wb_list); }

static unsigned long dirtytime_expire_jiffies(void) { return (unsigned long)dirtytime_expire_interval * HZ; }

static unsigned long expire_interval_jiffies(void)
{
    return msecs_to_jiffies((unsigned)dirty_expire_interval * 10);
}

void inode_wb_list_del(struct inode *inode)
{
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    spin_lock(&bdi->wb.list_lock);
    list_del_init(&inode->i_wb_list);
    spin_unlock(&bdi->wb.list_lock);
}

// Sleeps while the inode is being written (the sync bit). Called and
// returning with i_lock held.
void inode_wait_for_writeback(struct inode *inode)
{
    while (inode->i_state & I_SYNC) {
        spin_unlock(&inode->i_lock);
        out_of_line_wait_on_bit(&inode->i_state, I_SYNC_BIT, bit_wait, TASK_UNINTERRUPTIBLE);
        spin_lock(&inode->i_lock);
    }
}

// One sleep until the writer of the inode wakes the bit's waiters; called
// with i_lock held, returns without it. The waiter is queued before the
// lock is dropped, so the inode is not touched after it may be freed.
static void inode_sleep_on_writeback(struct inode *inode)
{
    struct wait_bit_queue wbq = {{&inode->i_state, I_SYNC_BIT, 0},
                                 {0, current, wake_bit_function, {nullptr, nullptr}}};
    INIT_LIST_HEAD(&wbq.wait.task_list);
    wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, I_SYNC_BIT);
    prepare_to_wait(wqh, &wbq.wait, TASK_UNINTERRUPTIBLE);
    bool sleep = inode->i_state & I_SYNC;
    spin_unlock(&inode->i_lock);
    if (sleep)
        schedule();
    finish_wait(wqh, &wbq.wait);
}

static void inode_sync_complete(struct inode *inode)
{
    inode->i_state &= ~I_SYNC;
    inode_add_lru(inode);
    smp_mb();
    wake_up_bit(&inode->i_state, I_SYNC_BIT);
}

static void block_dump_dirtied(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    if (inode->i_ino == 0 && strcmp(sb->s_id, "bdev") == 0)
        return;
    struct dentry *dentry = d_find_alias(inode);
    const char *name = "?";
    if (dentry) {
        spin_lock(&dentry->d_lock);
        name = (const char *)dentry->d_name.name;
    }
    printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid, inode->i_ino, name,
           sb->s_id);
    if (dentry) {
        spin_unlock(&dentry->d_lock);
        dput(dentry);
    }
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
    struct super_block *sb = inode->i_sb;
    if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_TIME)) {
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(inode, flags);
    }
    if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))
        flags &= ~I_DIRTY_TIME;
    int dirtytime = flags & I_DIRTY_TIME;
    smp_mb();
    if (((inode->i_state & flags) == (unsigned long)flags) ||
        (dirtytime && (inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))))
        return;
    if (unlikely(block_dump))
        block_dump_dirtied(inode);
    spin_lock(&inode->i_lock);
    if (dirtytime && (inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))) {
        spin_unlock(&inode->i_lock);
        return;
    }
    if ((inode->i_state & flags) == (unsigned long)flags) {
        spin_unlock(&inode->i_lock);
        return;
    }
    bool was_dirty = inode->i_state & I_DIRTY;
    if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC))
        inode->i_state &= ~I_DIRTY_TIME;
    inode->i_state |= flags;
    // A writer requeues it when done; an unhashed inode is not written;
    // an already dirty one keeps its place in time.
    if ((inode->i_state & I_SYNC) || (!S_ISBLK(inode->i_mode) && inode_unhashed(inode)) ||
        (inode->i_state & I_FREEING) || was_dirty) {
        spin_unlock(&inode->i_lock);
        return;
    }
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    spin_unlock(&inode->i_lock);
    spin_lock(&bdi->wb.list_lock);
    bool wakeup_bdi = false;
    if (bdi_cap_writeback_dirty(bdi)) {
        WARN(!test_bit(BDI_registered, &bdi->state), "bdi-%s not registered\n", bdi->name);
        if (!bdi_has_dirty_io(bdi))
            wakeup_bdi = true;
    }
    inode->dirtied_when = jiffies;
    if (dirtytime)
        inode->dirtied_time_when = jiffies;
    if (inode->i_state & I_DIRTY)
        list_move(&inode->i_wb_list, &bdi->wb.b_dirty);
    else
        list_move(&inode->i_wb_list, &bdi->wb.b_dirty_time);
    spin_unlock(&bdi->wb.list_lock);
    if (wakeup_bdi)
        bdi_wakeup_thread_delayed(bdi);
}

/* ---- Requests to a device's flusher ---- */

static void finish_writeback_work(struct writeback_work *work)
{
    if (work->done)
        complete(work->done);
    else
        kfree(work);
}

static void bdi_queue_work(struct backing_dev_info *bdi, struct writeback_work *work)
{
    spin_lock_bh(&bdi->wb_lock);
    if (!test_bit(BDI_registered, &bdi->state)) {
        // Nobody would run it: release the waiter, or drop the item.
        spin_unlock_bh(&bdi->wb_lock);
        finish_writeback_work(work);
        return;
    }
    list_add_tail(&work->list, &bdi->work_list);
    mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    spin_unlock_bh(&bdi->wb_lock);
}

static void bdi_wakeup_now(struct backing_dev_info *bdi)
{
    spin_lock_bh(&bdi->wb_lock);
    if (test_bit(BDI_registered, &bdi->state))
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    spin_unlock_bh(&bdi->wb_lock);
}

static void __bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, bool range_cyclic,
                                  enum wb_reason reason)
{
    // The laptop-mode timer queues from timer context: atomic allocation.
    auto *work = static_cast<struct writeback_work *>(kzalloc(sizeof(struct writeback_work), GFP_ATOMIC));
    if (!work) {
        bdi_wakeup_now(bdi);
        return;
    }
    work->sync_mode = WB_SYNC_NONE;
    work->nr_pages = nr_pages;
    work->range_cyclic = range_cyclic;
    work->reason = reason;
    bdi_queue_work(bdi, work);
}

void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, int reason)
{
    __bdi_start_writeback(bdi, nr_pages, true, (enum wb_reason)reason);
}

// The flusher decides itself whether the device is over its threshold.
void bdi_start_background_writeback(struct backing_dev_info *bdi) { bdi_wakeup_now(bdi); }

static long get_nr_dirty_pages(void)
{
    return (long)(global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS)) +
           get_nr_dirty_inodes();
}

void wakeup_flusher_threads(long nr_pages, enum wb_reason reason)
{
    if (!nr_pages)
        nr_pages = get_nr_dirty_pages();
    struct backing_dev_info *bdi;
    rcu_read_lock();
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
        if (!bdi_has_dirty_io(bdi))
            continue;
        __bdi_start_writeback(bdi, nr_pages, false, reason);
    }
    rcu_read_unlock();
}

/* ---- Picking inodes for a pass ---- */

// Whether the inode was dirtied after t. One stamped in the future (the
// clock wrapped, or it was set by hand) counts as old, so it cannot hide
// from writeback.
static bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
    bool after = time_after(inode->dirtied_when, t);
    if (after && time_after(inode->dirtied_when, jiffies))
        after = false;
    return after;
}

// The block-device file system may not be in the image: then no inode is
// one of its own.
#pragma weak blockdev_superblock
static bool sb_is_blkdev_sb(struct super_block *sb) { return &blockdev_superblock && sb == blockdev_superblock; }

// Moves the expired inodes of one list (oldest, from its tail) to the head
// of dispatch, grouped by super block when they belong to several.
static int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
                               bool dirty_time, struct writeback_work *work)
{
    unsigned long *older_than = nullptr;
    unsigned long expire_time;
    if (!dirty_time) {
        older_than = work->older_than;
    } else if (!work->for_sync) {
        expire_time = jiffies - dirtytime_expire_jiffies();
        older_than = &expire_time;
    }
    LIST_HEAD(tmp);
    struct super_block *sb = nullptr;
    bool several_sbs = false;
    int moved = 0;
    while (!list_empty(delaying_queue)) {
        struct inode *inode = wb_inode(delaying_queue->prev);
        if (older_than && inode_dirtied_after(inode, *older_than))
            break;
        list_move(&inode->i_wb_list, &tmp);
        moved++;
        if (dirty_time) {
            spin_lock(&inode->i_lock);
            inode->i_state |= I_DIRTY_TIME_EXPIRED;
            spin_unlock(&inode->i_lock);
        }
        if (sb_is_blkdev_sb(inode->i_sb))
            continue;
        if (sb && sb != inode->i_sb)
            several_sbs = true;
        sb = inode->i_sb;
    }
    if (!several_sbs) {
        list_splice(&tmp, dispatch_queue);
        return moved;
    }
    // Several super blocks: take them group by group, the group of the
    // oldest remaining inode first, so each lock is taken once per group.
    while (!list_empty(&tmp)) {
        sb = wb_inode(tmp.prev)->i_sb;
        struct list_head *pos, *prev;
        for (pos = tmp.prev, prev = pos->prev; pos != &tmp; pos = prev, prev = pos->prev) {
            struct inode *inode = wb_inode(pos);
            if (inode->i_sb == sb)
                list_move(&inode->i_wb_list, dispatch_queue);
        }
    }
    return moved;
}

// Refills b_io: leftovers of b_more_io first, then the expired dirty
// inodes, then the expired lazily dirtied ones. List lock held.
static void queue_io(struct bdi_writeback *wb, struct writeback_work *work)
{
    assert_spin_locked(&wb->list_lock);
    list_splice_init(&wb->b_more_io, &wb->b_io);
    move_expired_inodes(&wb->b_dirty, &wb->b_io, false, work);
    move_expired_inodes(&wb->b_dirty_time, &wb->b_io, true, work);
}

// Back to the dirty list. Its time stamp is refreshed only when keeping it
// would put it out of order before the newest inode.
static void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
    assert_spin_locked(&wb->list_lock);
    if (!list_empty(&wb->b_dirty)) {
        struct inode *newest = wb_inode(wb->b_dirty.next);
        if (time_before(inode->dirtied_when, newest->dirtied_when))
            inode->dirtied_when = jiffies;
    }
    list_move(&inode->i_wb_list, &wb->b_dirty);
}

static void requeue_io(struct inode *inode, struct bdi_writeback *wb)
{
    assert_spin_locked(&wb->list_lock);
    list_move(&inode->i_wb_list, &wb->b_more_io);
}

/* ---- Writing one inode ---- */

// Writes one inode's pages (as the control says) and then its metadata.
// The caller has set the inode's sync bit.
static int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct address_space *mapping = inode->i_mapping;
    WARN_ON(!(inode->i_state & I_SYNC));
    int ret = do_writepages(mapping, wbc);
    // A sync of the whole system waits for the pages later, all at once.
    if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
        int err = filemap_fdatawait(mapping);
        if (ret == 0)
            ret = err;
    }
    spin_lock(&inode->i_lock);
    if ((inode->i_state & I_DIRTY_TIME) &&
        ((inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) || (inode->i_state & I_DIRTY_TIME_EXPIRED) ||
         time_after(jiffies, inode->dirtied_time_when + dirtytime_expire_jiffies()))) {
        // Expired time stamps become ordinary metadata, written below.
        // Made so before the bits are cleared, so that the write leaves
        // the inode clean rather than dirty again with its own stamps.
        spin_unlock(&inode->i_lock);
        mark_inode_dirty_sync(inode);
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_DIRTY_TIME;
    }
    if (!(inode->i_state & I_DIRTY_TIME))
        inode->i_state &= ~I_DIRTY_TIME_EXPIRED;
    unsigned dirty = inode->i_state & I_DIRTY;
    inode->i_state &= ~dirty;
    // Pairs with the barrier of __mark_inode_dirty: a page dirtied while
    // the bits were cleared is seen here by its tag.
    smp_mb();
    if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
        inode->i_state |= I_DIRTY_PAGES;
    spin_unlock(&inode->i_lock);
    if ((dirty & ~I_DIRTY_PAGES) && inode->i_sb->s_op->write_inode && !is_bad_inode(inode)) {
        int err = inode->i_sb->s_op->write_inode(inode, wbc);
        if (ret == 0)
            ret = err;
    }
    return ret;
}

static int writeback_single_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
    spin_lock(&inode->i_lock);
    if (!atomic_read(&inode->i_count))
        WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
    else
        WARN_ON(inode->i_state & I_WILL_FREE);
    if (inode->i_state & I_SYNC) {
        if (wbc->sync_mode != WB_SYNC_ALL) {
            spin_unlock(&inode->i_lock);
            return 0;
        }
        inode_wait_for_writeback(inode);
        WARN_ON(inode->i_state & I_SYNC);
    }
    if (!(inode->i_state & I_DIRTY_ALL) &&
        (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK))) {
        spin_unlock(&inode->i_lock);
        return 0;
    }
    inode->i_state |= I_SYNC;
    spin_unlock(&inode->i_lock);
    int ret = __writeback_single_inode(inode, wbc);
    spin_lock(&wb->list_lock);
    spin_lock(&inode->i_lock);
    // Still dirty: it keeps its place on whichever list it is.
    if (!(inode->i_state & I_DIRTY_ALL))
        list_del_init(&inode->i_wb_list);
    spin_unlock(&wb->list_lock);
    inode_sync_complete(inode);
    spin_unlock(&inode->i_lock);
    return ret;
}

int write_inode_now(struct inode *inode, int sync)
{
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    struct writeback_control wbc = {};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    if (!bdi_cap_writeback_dirty(bdi))
        wbc.nr_to_write = 0;
    return writeback_single_inode(inode, &bdi->wb, &wbc);
}

int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
    return writeback_single_inode(inode, &inode_to_bdi(inode)->wb, wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0;  // metadata only
    return sync_inode(inode, &wbc);
}

/* ---- Writing the io list ---- */

// Pages one inode may write per visit: enough to keep the device busy
// for about half a second, at least MIN_WRITEBACK_PAGES, in whole slices.
static long writeback_chunk_size(struct backing_dev_info *bdi, struct writeback_work *work)
{
    if (work->sync_mode == WB_SYNC_ALL || work->tagged)
        return LONG_MAX;
    unsigned long bg, dirty;
    global_dirty_limits(&bg, &dirty);
    long pages = (long)min(bdi->avg_write_bandwidth / 2, dirty / DIRTY_SCOPE);
    pages = min(pages, work->nr_pages);
    return (pages + MIN_WRITEBACK_PAGES) / MIN_WRITEBACK_PAGES * MIN_WRITEBACK_PAGES;
}

// Where a written inode goes next. List lock and inode lock held.
static void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
    if (inode->i_state & I_FREEING)
        return;
    // A sync does not pick it again for the pages dirtied meanwhile.
    if ((inode->i_state & I_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
        inode->dirtied_when = jiffies;
    if (wbc->pages_skipped) {
        redirty_tail(inode, wb);
        return;
    }
    if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
        if (wbc->nr_to_write <= 0)
            requeue_io(inode, wb);  // its slice was used up: more in this round
        else
            redirty_tail(inode, wb);  // the writer stalled: try it later
    } else if (inode->i_state & I_DIRTY) {
        redirty_tail(inode, wb);
    } else if (inode->i_state & I_DIRTY_TIME) {
        inode->dirtied_when = jiffies;
        list_move(&inode->i_wb_list, &wb->b_dirty_time);
    } else {
        list_del_init(&inode->i_wb_list);
    }
}

// Writes the inodes of one super block from the tail of b_io. List lock
// held (dropped around each inode). Returns pages written plus inodes made
// clean.
static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct writeback_work *work)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = work->sync_mode;
    wbc.tagged_writepages = work->tagged;
    wbc.for_kupdate = work->periodic;
    wbc.for_background = work->background;
    wbc.for_sync = work->for_sync;
    wbc.range_cyclic = work->range_cyclic;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    unsigned long start_time = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        struct inode *inode = wb_inode(wb->b_io.prev);
        if (inode->i_sb != sb) {
            if (work->sb) {
                // Not ours: out of the way, or the same super block would
                // be picked for ever.
                redirty_tail(inode, wb);
                continue;
            }
            break;  // the caller takes the next super block's lock
        }
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            redirty_tail(inode, wb);
            continue;
        }
        if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
            // Someone else writes it; look again later in this round.
            spin_unlock(&inode->i_lock);
            requeue_io(inode, wb);
            continue;
        }
        spin_unlock(&wb->list_lock);
        if (inode->i_state & I_SYNC) {
            // Integrity writeback waits for the other writer first.
            inode_sleep_on_writeback(inode);
            spin_lock(&wb->list_lock);
            continue;
        }
        inode->i_state |= I_SYNC;
        spin_unlock(&inode->i_lock);

        long write_chunk = writeback_chunk_size(wb->bdi, work);
        wbc.nr_to_write = write_chunk;
        wbc.pages_skipped = 0;
        __writeback_single_inode(inode, &wbc);
        long written = write_chunk - wbc.nr_to_write;
        work->nr_pages -= written;
        wrote += written;

        spin_lock(&wb->list_lock);
        spin_lock(&inode->i_lock);
        if (!(inode->i_state & I_DIRTY_ALL))
            wrote++;
        requeue_inode(inode, wb, &wbc);
        inode_sync_complete(inode);
        spin_unlock(&inode->i_lock);
        if (need_resched()) {
            spin_unlock(&wb->list_lock);
            cond_resched();
            spin_lock(&wb->list_lock);
        }
        if (wrote) {
            if (time_is_before_jiffies(start_time + WRITEBACK_SLICE))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

// Writes b_io across super blocks, each under its unmount lock taken
// without waiting. List lock held.
static long __writeback_inodes_wb(struct bdi_writeback *wb, struct writeback_work *work)
{
    unsigned long start_time = jiffies;
    long wrote = 0;
    while (!list_empty(&wb->b_io)) {
        struct inode *inode = wb_inode(wb->b_io.prev);
        struct super_block *sb = inode->i_sb;
        if (!down_read_trylock(&sb->s_umount)) {
            // Being mounted or unmounted: back to the dirty list for later.
            redirty_tail(inode, wb);
            continue;
        }
        wrote += writeback_sb_inodes(sb, wb, work);
        up_read(&sb->s_umount);
        if (wrote) {
            if (time_is_before_jiffies(start_time + WRITEBACK_SLICE))
                break;
            if (work->nr_pages <= 0)
                break;
        }
    }
    return wrote;
}

/* ---- Thresholds and the work loop ---- */

static bool over_bground_thresh(struct backing_dev_info *bdi)
{
    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) > background_thresh)
        return true;
    if ((unsigned long)bdi_stat(bdi, BDI_RECLAIMABLE) > bdi_dirty_limit(bdi, background_thresh))
        return true;
    return false;
}

// Runs one request; returns the pages written.
static long wb_writeback(struct bdi_writeback *wb, struct writeback_work *work)
{
    unsigned long wb_start = jiffies;
    long nr_pages = work->nr_pages;
    // Inodes dirtied after the request began are not picked by it, so a
    // busy dirtier cannot keep it going for ever.
    unsigned long older_than = jiffies;
    work->older_than = &older_than;
    spin_lock(&wb->list_lock);
    for (;;) {
        if (work->nr_pages <= 0)
            break;
        // Queued requests (a sync) go first; the periodic and background
        // checks run again after them.
        if ((work->periodic || work->background) && !list_empty(&wb->bdi->work_list))
            break;
        if (work->background && !over_bground_thresh(wb->bdi))
            break;
        if (work->periodic)
            older_than = jiffies - expire_interval_jiffies();
        else if (work->background)
            older_than = jiffies;
        if (list_empty(&wb->b_io))
            queue_io(wb, work);
        long progress;
        if (work->sb)
            progress = writeback_sb_inodes(work->sb, wb, work);
        else
            progress = __writeback_inodes_wb(wb, work);
        __bdi_update_bandwidth(wb->bdi, 0, 0, 0, 0, 0, wb_start);
        if (progress)
            continue;
        if (list_empty(&wb->b_more_io))
            break;
        // Nothing written but an inode is busy: wait for its writer
        // rather than spin on it.
        struct inode *inode = wb_inode(wb->b_more_io.prev);
        spin_lock(&inode->i_lock);
        spin_unlock(&wb->list_lock);
        inode_sleep_on_writeback(inode);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
    return nr_pages - work->nr_pages;
}

static struct writeback_work *get_next_work_item(struct backing_dev_info *bdi)
{
    struct writeback_work *work = nullptr;
    spin_lock_bh(&bdi->wb_lock);
    if (!list_empty(&bdi->work_list)) {
        work = list_entry(bdi->work_list.next, struct writeback_work, list);
        list_del_init(&work->list);
    }
    spin_unlock_bh(&bdi->wb_lock);
    return work;
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
    if (!over_bground_thresh(wb->bdi))
        return 0;
    struct writeback_work work = {};
    work.nr_pages = LONG_MAX;
    work.sync_mode = WB_SYNC_NONE;
    work.background = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_BACKGROUND;
    return wb_writeback(wb, &work);
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
    if (!dirty_writeback_interval)
        return 0;
    unsigned long expired = wb->last_old_flush + msecs_to_jiffies((unsigned)dirty_writeback_interval * 10);
    if (time_before(jiffies, expired))
        return 0;
    wb->last_old_flush = jiffies;
    long nr_pages = get_nr_dirty_pages();
    if (!nr_pages)
        return 0;
    struct writeback_work work = {};
    work.nr_pages = nr_pages;
    work.sync_mode = WB_SYNC_NONE;
    work.periodic = 1;
    work.range_cyclic = 1;
    work.reason = WB_REASON_PERIODIC;
    return wb_writeback(wb, &work);
}

static long wb_do_writeback(struct bdi_writeback *wb)
{
    struct backing_dev_info *bdi = wb->bdi;
    long wrote = 0;
    set_bit(BDI_writeback_running, &bdi->state);
    while (struct writeback_work *work = get_next_work_item(bdi)) {
        wrote += wb_writeback(wb, work);
        finish_writeback_work(work);
    }
    wrote += wb_check_old_data_flush(wb);
    wrote += wb_check_background_flush(wb);
    clear_bit(BDI_writeback_running, &bdi->state);
    return wrote;
}

void bdi_writeback_workfn(struct work_struct *w)
{
    struct bdi_writeback *wb = container_of(to_delayed_work(w), struct bdi_writeback, dwork);
    struct backing_dev_info *bdi = wb->bdi;
    set_worker_desc("flush-%s", bdi->dev ? dev_name(bdi->dev) : bdi->name);
    unsigned int saved_flags = current->flags & PF_SWAPWRITE;
    current->flags |= PF_SWAPWRITE;
    if (likely(!current_is_workqueue_rescuer() || !test_bit(BDI_registered, &bdi->state))) {
        // The normal worker drains every request, then the periodic and
        // background checks, until nothing new was queued meanwhile.
        do {
            wb_do_writeback(wb);
        } while (!list_empty(&bdi->work_list));
    } else {
        // The emergency worker serves every queue when memory is short:
        // one bounded pass so it is free again soon.
        struct writeback_work work = {};
        work.nr_pages = MIN_WRITEBACK_PAGES;
        work.sync_mode = WB_SYNC_NONE;
        work.range_cyclic = 1;
        work.reason = WB_REASON_FORKER_THREAD;
        spin_lock(&wb->list_lock);
        if (list_empty(&wb->b_io))
            queue_io(wb, &work);
        __writeback_inodes_wb(wb, &work);
        spin_unlock(&wb->list_lock);
    }
    if (!list_empty(&bdi->work_list))
        mod_delayed_work(bdi_wq, &wb->dwork, 0);
    else if (bdi_has_dirty_io(bdi) && dirty_writeback_interval)
        bdi_wakeup_thread_delayed(bdi);
    current->flags = (current->flags & ~PF_SWAPWRITE) | saved_flags;
}

/* ---- Super-block requests ---- */

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
    if (sb->s_bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    DECLARE_COMPLETION(done);
    struct writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_NONE;
    work.tagged = 1;
    work.nr_pages = (long)nr;
    work.reason = reason;
    work.done = &done;
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

int try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
    if (writeback_in_progress(sb->s_bdi))
        return 1;
    if (!down_read_trylock(&sb->s_umount))
        return 0;
    writeback_inodes_sb_nr(sb, nr, reason);
    up_read(&sb->s_umount);
    return 1;
}

int try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    return try_to_writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

// Waits for every page of the super block that is under writeback: the
// integrity pass above started them without waiting.
static void wait_sb_inodes(struct super_block *sb)
{
    struct inode *inode, *old_inode = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
        struct address_space *mapping = inode->i_mapping;
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (I_FREEING | I_WILL_FREE | I_NEW)) || mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        // Our reference keeps this inode on the list, so the walk can go
        // on from it; the previous one is released outside the lock.
        if (old_inode)
            iput(old_inode);
        old_inode = inode;
        filemap_fdatawait(mapping);
        cond_resched();
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    if (old_inode)
        iput(old_inode);
}

// Data-integrity writeback of every inode of a super block, through its
// device's flusher, then a wait for all its pages.
void sync_inodes_sb(struct super_block *sb)
{
    if (!sb->s_bdi || sb->s_bdi == &noop_backing_dev_info)
        return;
    WARN_ON(!rwsem_is_locked(&sb->s_umount));
    DECLARE_COMPLETION(done);
    struct writeback_work work = {};
    work.sb = sb;
    work.sync_mode = WB_SYNC_ALL;
    work.nr_pages = LONG_MAX;
    work.range_cyclic = 0;
    work.for_sync = 1;
    work.reason = WB_REASON_SYNC;
    work.done = &done;
    bdi_queue_work(sb->s_bdi, &work);
    wait_for_completion(&done);
    wait_sb_inodes(sb);
}

/* ---- Lazily dirtied time stamps ---- */

// Kicks every device holding lazily dirtied inodes; its next pass writes
// those that expired.
static void wakeup_dirtytime_writeback(struct work_struct *w)
{
    struct backing_dev_info *bdi;
    rcu_read_lock();
    list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
        if (list_empty(&bdi->wb.b_dirty_time))
            continue;
        bdi_wakeup_now(bdi);
    }
    rcu_read_unlock();
    // With an interval of 0 every pass expires them anyway; a pause of a
    // second keeps this work from occupying a worker.
    unsigned long delay = dirtytime_expire_jiffies();
    schedule_delayed_work(&dirtytime_work, delay ? delay : HZ);
}

static int __init start_dirtytime_writeback(void)
{
    INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
    schedule_delayed_work(&dirtytime_work, dirtytime_expire_jiffies());
    return 0;
}
device_initcall(start_dirtytime_writeback);

int dirtytime_interval_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        mod_delayed_work(system_wq, &dirtytime_work, 0);
    return ret;
}

}  // extern "C"
