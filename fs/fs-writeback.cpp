// Inode dirtying and the writeback of dirty inodes: which inodes are dirty
// and since when, kept in time order on their backing device's lists, and
// the device's flusher work that writes them.
#include <vexlo/backing-dev.h>
#include <vexlo/writeback.h>
#include <vexlo/fs.h>
#include <vexlo/jiffies.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/wait.h>

#define I_SYNC_BIT 7  // I_SYNC as a bit number, for the bit waits

extern "C" {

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

static void inode_sync_complete(struct inode *inode)
{
    inode->i_state &= ~I_SYNC;
    smp_mb();
    wake_up_bit(&inode->i_state, I_SYNC_BIT);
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
        printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid,
               inode->i_ino, "?", sb->s_id);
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

// Writes one inode's pages (as the control says) and then its metadata.
static int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct address_space *mapping = inode->i_mapping;
    int ret = do_writepages(mapping, wbc);
    if (wbc->sync_mode == WB_SYNC_ALL) {
        int err = filemap_fdatawait(mapping);
        if (ret == 0)
            ret = err;
    }
    spin_lock(&inode->i_lock);
    unsigned dirty = inode->i_state & I_DIRTY_ALL;
    inode->i_state &= ~(I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_TIME);
    if (!mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
        inode->i_state &= ~I_DIRTY_PAGES;
    spin_unlock(&inode->i_lock);
    if (dirty & I_DIRTY_TIME)
        mark_inode_dirty_sync(inode);
    if ((dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_TIME)) && inode->i_sb->s_op->write_inode) {
        int err = inode->i_sb->s_op->write_inode(inode, wbc);
        if (ret == 0)
            ret = err;
    }
    return ret;
}

static int writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    spin_lock(&inode->i_lock);
    if (inode->i_state & I_SYNC) {
        if (wbc->sync_mode != WB_SYNC_ALL) {
            spin_unlock(&inode->i_lock);
            return 0;
        }
        inode_wait_for_writeback(inode);
    }
    if (!(inode->i_state & I_DIRTY_ALL) &&
        (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK))) {
        spin_unlock(&inode->i_lock);
        return 0;
    }
    inode->i_state |= I_SYNC;
    spin_unlock(&inode->i_lock);
    int ret = __writeback_single_inode(inode, wbc);
    struct backing_dev_info *bdi = inode_to_bdi(inode);
    spin_lock(&bdi->wb.list_lock);
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & I_DIRTY_ALL))
        list_del_init(&inode->i_wb_list);
    inode_sync_complete(inode);
    spin_unlock(&inode->i_lock);
    spin_unlock(&bdi->wb.list_lock);
    return ret;
}

int write_inode_now(struct inode *inode, int sync)
{
    struct writeback_control wbc = {};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    if (!bdi_cap_writeback_dirty(inode_to_bdi(inode)))
        wbc.nr_to_write = 0;
    return writeback_single_inode(inode, &wbc);
}

int sync_inode(struct inode *inode, struct writeback_control *wbc) { return writeback_single_inode(inode, wbc); }

int sync_inode_metadata(struct inode *inode, int wait)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0;  // metadata only
    return sync_inode(inode, &wbc);
}

/* The flusher: each pass writes every inode on the device's lists, oldest
 * first. */
static long writeback_all(struct backing_dev_info *bdi, enum writeback_sync_modes mode)
{
    struct bdi_writeback *wb = &bdi->wb;
    long wrote = 0;
    spin_lock(&wb->list_lock);
    list_splice_init(&wb->b_more_io, &wb->b_io);
    list_splice_init(&wb->b_dirty, &wb->b_io);
    while (!list_empty(&wb->b_io)) {
        struct inode *inode = list_entry(wb->b_io.prev, struct inode, i_wb_list);
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE | I_SYNC)) {
            list_move(&inode->i_wb_list, &wb->b_more_io);
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        inode->i_state |= I_SYNC;
        spin_unlock(&inode->i_lock);
        spin_unlock(&wb->list_lock);
        struct writeback_control wbc = {};
        wbc.sync_mode = mode;
        wbc.nr_to_write = LONG_MAX;
        wbc.range_end = LLONG_MAX;
        wbc.range_cyclic = mode == WB_SYNC_NONE;
        __writeback_single_inode(inode, &wbc);
        wrote++;
        spin_lock(&wb->list_lock);
        spin_lock(&inode->i_lock);
        if (!(inode->i_state & I_DIRTY_ALL))
            list_del_init(&inode->i_wb_list);
        else if (inode->i_state & I_DIRTY)
            list_move(&inode->i_wb_list, &wb->b_dirty);
        else
            list_move(&inode->i_wb_list, &wb->b_dirty_time);
        inode_sync_complete(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&wb->list_lock);
        iput(inode);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
    return wrote;
}

void bdi_writeback_workfn(struct work_struct *work)
{
    struct delayed_work *dwork = container_of(work, struct delayed_work, work);
    struct bdi_writeback *wb = container_of(dwork, struct bdi_writeback, dwork);
    struct backing_dev_info *bdi = wb->bdi;
    set_bit(BDI_writeback_running, &bdi->state);
    wb->last_old_flush = jiffies;
    writeback_all(bdi, WB_SYNC_NONE);
    clear_bit(BDI_writeback_running, &bdi->state);
    if (bdi_has_dirty_io(bdi) && dirty_writeback_interval)
        bdi_wakeup_thread_delayed(bdi);
}

static void bdi_wakeup_now(struct backing_dev_info *bdi)
{
    spin_lock_bh(&bdi->wb_lock);
    if (test_bit(BDI_registered, &bdi->state))
        mod_delayed_work(bdi_wq, &bdi->wb.dwork, 0);
    spin_unlock_bh(&bdi->wb_lock);
}

void bdi_start_background_writeback(struct backing_dev_info *bdi) { bdi_wakeup_now(bdi); }

void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, int reason) { bdi_wakeup_now(bdi); }

// Data-integrity writeback of every inode of a super block.
void sync_inodes_sb(struct super_block *sb)
{
    struct backing_dev_info *bdi = sb->s_bdi;
    if (!bdi || !bdi_cap_writeback_dirty(bdi))
        return;
    struct bdi_writeback *wb = &bdi->wb;
    LIST_HEAD(mine);
    spin_lock(&wb->list_lock);
    struct inode *inode, *next;
    list_for_each_entry_safe(inode, next, &wb->b_dirty, i_wb_list)
        if (inode->i_sb == sb)
            list_move(&inode->i_wb_list, &mine);
    list_for_each_entry_safe(inode, next, &wb->b_dirty_time, i_wb_list)
        if (inode->i_sb == sb)
            list_move(&inode->i_wb_list, &mine);
    while (!list_empty(&mine)) {
        inode = list_entry(mine.prev, struct inode, i_wb_list);
        list_move(&inode->i_wb_list, &wb->b_dirty);
        spin_lock(&inode->i_lock);
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&wb->list_lock);
        write_inode_now(inode, 1);
        iput(inode);
        spin_lock(&wb->list_lock);
    }
    spin_unlock(&wb->list_lock);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
    struct backing_dev_info *bdi = sb->s_bdi;
    if (bdi && bdi_cap_writeback_dirty(bdi))
        writeback_all(bdi, WB_SYNC_NONE);
}

}  // extern "C"
