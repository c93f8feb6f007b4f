// Dirty accounting and writeback passes on a file whose device accounts
// dirty pages and whose pages are "written" by a recording writepage;
// backing-device registration, ratios and the dirty limits.
#include <vexlo/backing-dev.h>
#include <vexlo/device.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/kthread.h>
#include <vexlo/sched.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>
#include <vexlo/writeback.h>

namespace {

enum class wp_mode { write, fail_at, activate };
wp_mode mode;
unsigned long fail_index;
unsigned long written[16];
unsigned nr_written;

int recording_writepage(struct page *page, struct writeback_control *wbc)
{
    if (nr_written < ARRAY_SIZE(written))
        written[nr_written++] = page->index;
    if (mode == wp_mode::activate) {
        redirty_page_for_writepage(wbc, page);
        return AOP_WRITEPAGE_ACTIVATE;
    }
    if (mode == wp_mode::fail_at && page->index == fail_index) {
        unlock_page(page);
        return -EIO;
    }
    set_page_writeback(page);
    unlock_page(page);
    end_page_writeback(page);
    return 0;
}

const struct address_space_operations recording_aops = {
    .writepage = recording_writepage,
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

struct backing_dev_info test_bdi;

// /wb1 is a ramfs instance whose super block points at test_bdi; /wb1/f
// uses the recording operations.
struct wb_fixture {
    struct path mnt, file;
    struct address_space *mapping;
    const struct address_space_operations *saved;

    bool setup()
    {
        if (bdi_setup_and_register(&test_bdi, "vxwb"))
            return false;
        long err = sys_mkdir("/wb1", 0755);  // left by an earlier case
        if ((err && err != -EEXIST) || kern_path("/wb1", LOOKUP_FOLLOW, &mnt))
            return false;
        if (do_new_mount_at(&mnt, "ramfs", 0, "ramfs", nullptr))
            return false;
        path_put(&mnt);
        if (kern_path("/wb1", LOOKUP_FOLLOW, &mnt))
            return false;
        mnt.dentry->d_sb->s_bdi = &test_bdi;
        long fd = sys_open("/wb1/f", O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            return false;
        sys_close(fd);
        if (kern_path("/wb1/f", 0, &file))
            return false;
        mapping = file.dentry->d_inode->i_mapping;
        saved = mapping->a_ops;
        mapping->a_ops = &recording_aops;
        return true;
    }
    void dirty(unsigned pages)
    {
        static char buf[4096];
        memset(buf, 'w', sizeof(buf));
        // Reset first: a flusher may write the pages as soon as they are dirty.
        nr_written = 0;
        mode = wp_mode::write;
        long fd = sys_open("/wb1/f", O_WRONLY, 0);
        for (unsigned i = 0; i < pages; i++)
            sys_write(fd, buf, sizeof(buf));
        sys_close(fd);
    }
    long pass(enum writeback_sync_modes sync, long nr, bool cyclic, long *left = nullptr)
    {
        struct writeback_control wbc = {};
        wbc.sync_mode = sync;
        wbc.nr_to_write = nr;
        wbc.range_end = LLONG_MAX;
        wbc.range_cyclic = cyclic;
        long ret = do_writepages(mapping, &wbc);
        if (left)
            *left = wbc.nr_to_write;
        return ret;
    }
    void teardown()
    {
        truncate_inode_pages(mapping, 0);
        mapping->a_ops = saved;
        path_put(&file);
        sys_unlink("/wb1/f");
        mnt.dentry->d_sb->s_bdi = &noop_backing_dev_info;
        do_umount_path(&mnt, 0);
        path_put(&mnt);
        bdi_destroy(&test_bdi);
    }
};

// Whether the pages written so far were exactly first, first + 1, ...
bool wrote_run(unsigned long first, unsigned count)
{
    if (nr_written != count)
        return false;
    for (unsigned i = 0; i < count; i++)
        if (written[i] != first + i)
            return false;
    return true;
}

}  // namespace

KTEST(writeback, accounting_and_passes)
{
    wb_fixture fx;
    KT_EXPECT_TRUE(t, fx.setup());
    s64 reclaimable = bdi_stat_sum(&test_bdi, BDI_RECLAIMABLE);
    fx.dirty(4);
    KT_EXPECT_EQ(t, bdi_stat_sum(&test_bdi, BDI_RECLAIMABLE), reclaimable + 4);
    KT_EXPECT_TRUE(t, mapping_tagged(fx.mapping, PAGECACHE_TAG_DIRTY));
    // Dirtying a dirty page is no new event.
    struct page *p0 = find_get_page(fx.mapping, 0);
    KT_EXPECT_EQ(t, set_page_dirty(p0), 0);
    KT_EXPECT_EQ(t, bdi_stat_sum(&test_bdi, BDI_RECLAIMABLE), reclaimable + 4);

    // A one-page budget writes one page and the next cyclic pass resumes
    // after it and wraps.
    fx.mapping->writeback_index = 0;
    KT_EXPECT_EQ(t, fx.pass(WB_SYNC_NONE, 1, true), 0);
    KT_EXPECT_TRUE(t, wrote_run(0, 1));
    KT_EXPECT_EQ(t, fx.mapping->writeback_index, 1UL);
    KT_EXPECT_EQ(t, fx.pass(WB_SYNC_NONE, 10, true), 0);
    KT_EXPECT_TRUE(t, written[0] == 0 && wrote_run(0, 4));
    KT_EXPECT_EQ(t, bdi_stat_sum(&test_bdi, BDI_RECLAIMABLE), reclaimable);
    KT_EXPECT_TRUE(t, !(mapping_tagged(fx.mapping, PAGECACHE_TAG_DIRTY)));
    KT_EXPECT_TRUE(t, bdi_stat_sum(&test_bdi, BDI_WRITTEN) >= 4);

    // A failing page stops the pass, parks the error and is where the
    // next pass starts after.
    fx.dirty(4);
    fx.mapping->writeback_index = 0;
    mode = wp_mode::fail_at;
    fail_index = 1;
    KT_EXPECT_EQ(t, fx.pass(WB_SYNC_NONE, 10, true), -EIO);
    KT_EXPECT_TRUE(t, wrote_run(0, 2));
    KT_EXPECT_EQ(t, fx.mapping->writeback_index, 2UL);
    KT_EXPECT_EQ(t, filemap_check_errors(fx.mapping), -EIO);
    KT_EXPECT_EQ(t, filemap_check_errors(fx.mapping), 0);

    // Kept-active pages are unlocked and still count against the budget.
    fx.dirty(4);
    mode = wp_mode::activate;
    long left;
    KT_EXPECT_EQ(t, fx.pass(WB_SYNC_ALL, 100, false, &left), 0);
    KT_EXPECT_EQ(t, left, 96);
    KT_EXPECT_TRUE(t, !(PageLocked(p0)));

    // write_one_page of a clean page only unlocks it.
    mode = wp_mode::write;
    KT_EXPECT_EQ(t, fx.pass(WB_SYNC_ALL, 100, false), 0);
    lock_page(p0);
    nr_written = 0;
    KT_EXPECT_EQ(t, write_one_page(p0, 1), 0);
    KT_EXPECT_EQ(t, nr_written, 0U);
    KT_EXPECT_TRUE(t, !(PageLocked(p0)));
    put_page(p0);

    // A dirty hashed inode waits on its device's list until written.
    fx.dirty(1);
    struct inode *inode = fx.mapping->host;
    insert_inode_hash(inode);
    spin_lock(&inode->i_lock);
    inode->i_state &= ~I_DIRTY_ALL;
    spin_unlock(&inode->i_lock);
    __mark_inode_dirty(inode, I_DIRTY_PAGES);
    KT_EXPECT_EQ(t, test_bdi.wb.b_dirty.next, &inode->i_wb_list);
    KT_EXPECT_TRUE(t, bdi_has_dirty_io(&test_bdi));
    KT_EXPECT_EQ(t, write_inode_now(inode, 1), 0);
    KT_EXPECT_TRUE(t, !(bdi_has_dirty_io(&test_bdi)));
    KT_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, 0UL);
    remove_inode_hash(inode);
    fx.teardown();
}

KTEST(writeback, device_names_ratios_and_limits)
{
    static struct backing_dev_info a, b;
    KT_EXPECT_EQ(t, bdi_setup_and_register(&a, "cifs"), 0);
    KT_EXPECT_EQ(t, bdi_setup_and_register(&b, "a-name-of-forty-characters-cut-to-28-chars"), 0);
    char expect[48];
    int n = 0;
    const char *an = dev_name(a.dev);
    KT_EXPECT_EQ(t, strncmp(an, "cifs-", 5), 0);
    for (const char *c = an + 5; *c; c++)
        n = n * 10 + (*c - '0');
    snprintf(expect, sizeof(expect), "a-name-of-forty-characters-c-%d", n + 1);
    KT_EXPECT_STREQ(t, dev_name(b.dev), expect);
    KT_EXPECT_TRUE(t, test_bit(BDI_registered, &a.state));

    KT_EXPECT_EQ(t, bdi_set_max_ratio(&a, 101), -EINVAL);
    KT_EXPECT_EQ(t, bdi_set_max_ratio(&a, 50), 0);
    KT_EXPECT_EQ(t, bdi_set_min_ratio(&a, 60), -EINVAL);
    KT_EXPECT_EQ(t, bdi_set_min_ratio(&a, 50), 0);
    KT_EXPECT_EQ(t, bdi_set_min_ratio(&b, 50), -EINVAL);  // the minimums would reach 100
    KT_EXPECT_EQ(t, bdi_set_min_ratio(&b, 49), 0);
    // Without writeouts a device still gets its guaranteed share.
    KT_EXPECT_EQ(t, bdi_dirty_limit(&a, 1000), 500UL);
    bdi_destroy(&b);
    bdi_destroy(&a);
    KT_EXPECT_EQ(t, bdi_set_min_ratio(&a, 0), 0);

    int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
    unsigned long bg, dirty;
    dirty_background_ratio = 30;
    global_dirty_limits(&bg, &dirty);
    KT_EXPECT_EQ(t, bg, dirty / 2);
    vm_dirty_bytes = 8192;
    dirty_background_bytes = 1;
    global_dirty_limits(&bg, &dirty);
    KT_EXPECT_EQ(t, dirty, 2UL);
    KT_EXPECT_EQ(t, bg, 1UL);
    vm_dirty_bytes = 0;
    dirty_background_bytes = 0;
    vm_dirty_ratio = ratio;
    dirty_background_ratio = bg_ratio;
    // At the hard limit the throttle stops a dirtier completely.
    global_dirty_limits(&bg, &dirty);
    unsigned long limit = dirty > global_dirty_limit ? dirty : global_dirty_limit;
    KT_EXPECT_EQ(t, bdi_position_ratio(&noop_backing_dev_info, dirty, bg, limit, dirty, dirty), 0UL);
}

namespace {
int locker_state;

int page_locker(void *data)
{
    struct page *page = static_cast<struct page *>(data);
    locker_state = 1;
    lock_page(page);  // sleeps until the test unlocks
    locker_state = 2;
    unlock_page(page);
    return 0;
}
}  // namespace

// A task that finds a page locked sleeps until it is unlocked.
KTEST(writeback, page_lock_waits_sleep)
{
    struct page *page = alloc_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, page && trylock_page(page));
    locker_state = 0;
    struct task_struct *k = kthread_run(page_locker, page, "ktest-pagelock");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    schedule_timeout_uninterruptible(3);
    KT_EXPECT_EQ(t, locker_state, 1);
    // The sleeper waits on its zone's hashed queue, not in the page.
    struct zone *zone = page_zone(page);
    wait_queue_head_t *q = page_waitqueue(page);
    wait_queue_head_t *table = static_cast<wait_queue_head_t *>(zone->wait_table);
    KT_EXPECT_TRUE(t, q >= table && q < table + zone->wait_table_hash_nr_entries && waitqueue_active(q));
    unlock_page(page);
    for (int i = 0; i < 50 && locker_state != 2; i++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, locker_state, 2);
    wait_on_page_locked(page);
    // A bit that stays set ends a timed wait with -EAGAIN.
    KT_EXPECT_TRUE(t, trylock_page(page));
    KT_EXPECT_EQ(t, wait_on_page_bit_killable_timeout(page, PG_locked, 2), -EAGAIN);
    // A failed read completes with the error flag and the lock released.
    page_endio(page, 0, -EIO);
    KT_EXPECT_TRUE(t, !PageLocked(page) && !PageUptodate(page) && PageError(page));
    put_page(page);
}

namespace {

// The flusher's tunables, put back after each case.
struct saved_tunables {
    int writeback = dirty_writeback_interval, expire = dirty_expire_interval;
    int dirtytime = dirtytime_expire_interval;
    unsigned long bg_bytes = dirty_background_bytes;
    int bg_ratio = dirty_background_ratio;
    ~saved_tunables()
    {
        dirty_writeback_interval = writeback;
        dirty_expire_interval = expire;
        dirtytime_expire_interval = dirtytime;
        dirty_background_bytes = bg_bytes;
        dirty_background_ratio = bg_ratio;
    }
};

// Puts the fixture's file, dirtied while unhashed (so no flusher saw it),
// on its device's dirty list as if all its pages were dirtied just now.
struct inode *list_dirty(wb_fixture &fx)
{
    struct inode *inode = fx.mapping->host;
    spin_lock(&inode->i_lock);
    inode->i_state &= ~I_DIRTY_ALL;
    spin_unlock(&inode->i_lock);
    if (inode_unhashed(inode))
        insert_inode_hash(inode);
    __mark_inode_dirty(inode, I_DIRTY_PAGES);
    return inode;
}

// Sleeps in steps of one jiffy until cond holds or limit jiffies passed;
// answers the jiffies waited.
template <typename F> unsigned long wait_for(F cond, unsigned long limit)
{
    unsigned long start = jiffies;
    while (!cond() && time_before(jiffies, start + limit))
        schedule_timeout_uninterruptible(1);
    return jiffies - start;
}

}  // namespace

// Periodic writeback: the flusher armed by the first dirty inode writes it
// only once it is older than the expiry interval; an inode stamped in the
// future counts as expired.
KTEST(writeback, periodic_pass_writes_expired_inodes)
{
    saved_tunables saved;
    wb_fixture fx;
    KT_EXPECT_TRUE(t, fx.setup());
    dirty_writeback_interval = 10;  // 100 ms
    dirty_expire_interval = 50;     // 500 ms
    fx.dirty(3);
    unsigned long t0 = jiffies;
    struct inode *inode = list_dirty(fx);
    KT_EXPECT_EQ(t, test_bdi.wb.b_dirty.next, &inode->i_wb_list);
    KT_EXPECT_TRUE(t, delayed_work_pending(&test_bdi.wb.dwork));
    // Passes at 100 ms steps leave it alone while it is young.
    schedule_timeout_uninterruptible(250);
    KT_EXPECT_EQ(t, nr_written, 0U);
    KT_EXPECT_TRUE(t, bdi_has_dirty_io(&test_bdi));
    wait_for([] { return nr_written >= 3; }, 1000);
    unsigned long took = jiffies - t0;
    KT_EXPECT_EQ(t, nr_written, 3U);
    KT_EXPECT_TRUE(t, took >= 500 && took <= 700);
    wait_for([&] { return !bdi_has_dirty_io(&test_bdi); }, 100);
    KT_EXPECT_TRUE(t, !bdi_has_dirty_io(&test_bdi));
    KT_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, 0UL);

    // A stamp in the future is taken as old, not as young for ever.
    dirty_expire_interval = 30000;
    fx.dirty(1);
    spin_lock(&test_bdi.wb.list_lock);
    inode->dirtied_when = jiffies + 100000;
    spin_unlock(&test_bdi.wb.list_lock);
    wait_for([] { return nr_written >= 1; }, 300);
    KT_EXPECT_EQ(t, nr_written, 1U);
    wait_for([&] { return !bdi_has_dirty_io(&test_bdi); }, 100);
    remove_inode_hash(inode);
    fx.teardown();
}

extern "C" int refresh_cpu_vm_stats(void);

namespace {
void fold_vm_stats(struct work_struct *) { refresh_cpu_vm_stats(); }
}  // namespace

// With periodic writeback off, dirtying still starts the flusher at once,
// and its background check writes everything above the threshold.
KTEST(writeback, background_threshold_without_periodic)
{
    saved_tunables saved;
    wb_fixture fx;
    KT_EXPECT_TRUE(t, fx.setup());
    dirty_writeback_interval = 0;
    dirty_expire_interval = 30000;
    dirty_background_bytes = 4096;  // one page
    fx.dirty(4);
    // The limits read the zone and global counters, which lag the
    // processors' differentials by up to their thresholds (more pages than
    // this file dirties on large zones): fold them so the four pages count.
    KT_EXPECT_EQ(t, schedule_on_each_cpu(fold_vm_stats), 0);
    // Page allocation for writing skips a zone over its share of the limit.
    struct page *p0 = find_get_page(fx.mapping, 0);
    unsigned long dirty_bytes = vm_dirty_bytes;
    vm_dirty_bytes = 8192;
    KT_EXPECT_TRUE(t, !zone_dirty_ok(page_zone(p0)));
    vm_dirty_bytes = dirty_bytes;
    KT_EXPECT_TRUE(t, zone_dirty_ok(page_zone(p0)));
    put_page(p0);
    list_dirty(fx);
    struct inode *inode = fx.mapping->host;
    unsigned long took = wait_for([] { return nr_written >= 4; }, 200);
    KT_EXPECT_EQ(t, nr_written, 4U);
    KT_EXPECT_TRUE(t, took < 50);
    wait_for([&] { return !bdi_has_dirty_io(&test_bdi); }, 100);
    KT_EXPECT_TRUE(t, !bdi_has_dirty_io(&test_bdi));
    // Nothing re-arms the flusher afterwards.
    KT_EXPECT_TRUE(t, !delayed_work_pending(&test_bdi.wb.dwork));
    remove_inode_hash(inode);
    fx.teardown();
}

// Requests that wait: a super block's writeback and its integrity sync
// return with the pages written; the non-blocking form backs off while the
// flusher runs; lazily dirtied time stamps wait for sync or expiry.
KTEST(writeback, sync_requests_wait_and_dirty_time)
{
    saved_tunables saved;
    wb_fixture fx;
    KT_EXPECT_TRUE(t, fx.setup());
    dirty_writeback_interval = 0;
    dirty_expire_interval = 30000;
    struct super_block *sb = fx.mnt.dentry->d_sb;
    fx.dirty(2);
    struct inode *inode = list_dirty(fx);
    down_read(&sb->s_umount);
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    KT_EXPECT_EQ(t, nr_written, 2U);
    fx.dirty(2);
    sync_inodes_sb(sb);
    KT_EXPECT_EQ(t, nr_written, 2U);
    KT_EXPECT_TRUE(t, !bdi_has_dirty_io(&test_bdi));
    KT_EXPECT_TRUE(t, !mapping_tagged(fx.mapping, PAGECACHE_TAG_WRITEBACK));
    up_read(&sb->s_umount);

    fx.dirty(1);
    set_bit(BDI_writeback_running, &test_bdi.state);
    KT_EXPECT_EQ(t, try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE), 1);
    KT_EXPECT_EQ(t, nr_written, 0U);
    clear_bit(BDI_writeback_running, &test_bdi.state);
    KT_EXPECT_EQ(t, try_to_writeback_inodes_sb(sb, WB_REASON_FS_FREE_SPACE), 1);
    KT_EXPECT_EQ(t, nr_written, 1U);

    // Time stamps only: their own list, not counted as dirty I/O.
    wait_for([&] { return !bdi_has_dirty_io(&test_bdi); }, 100);
    __mark_inode_dirty(inode, I_DIRTY_TIME);
    KT_EXPECT_EQ(t, test_bdi.wb.b_dirty_time.next, &inode->i_wb_list);
    KT_EXPECT_TRUE(t, !bdi_has_dirty_io(&test_bdi));
    // Metadata on top moves it to the dirty list and drops the time bit.
    __mark_inode_dirty(inode, I_DIRTY_SYNC);
    KT_EXPECT_EQ(t, test_bdi.wb.b_dirty.next, &inode->i_wb_list);
    KT_EXPECT_EQ(t, inode->i_state & (I_DIRTY_TIME | I_DIRTY_SYNC), (unsigned long)I_DIRTY_SYNC);
    // ...and time stamps on dirty metadata change nothing.
    __mark_inode_dirty(inode, I_DIRTY_TIME);
    KT_EXPECT_EQ(t, inode->i_state & I_DIRTY_TIME, 0UL);
    down_read(&sb->s_umount);
    sync_inodes_sb(sb);
    KT_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, 0UL);
    // A periodic or background pass leaves young time stamps alone; a
    // sync writes them.
    __mark_inode_dirty(inode, I_DIRTY_TIME);
    writeback_inodes_sb(sb, WB_REASON_SYNC);
    KT_EXPECT_TRUE(t, inode->i_state & I_DIRTY_TIME);
    sync_inodes_sb(sb);
    KT_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, 0UL);
    KT_EXPECT_TRUE(t, list_empty(&inode->i_wb_list));
    up_read(&sb->s_umount);

    // With the expiry at 0 the next pass writes lazily dirtied inodes.
    __mark_inode_dirty(inode, I_DIRTY_TIME);
    dirtytime_expire_interval = 0;
    bdi_start_writeback(&test_bdi, 100, WB_REASON_SYNC);
    wait_for([&] { return list_empty(&inode->i_wb_list); }, 100);
    KT_EXPECT_EQ(t, inode->i_state & I_DIRTY_ALL, 0UL);
    KT_EXPECT_TRUE(t, list_empty(&inode->i_wb_list));
    remove_inode_hash(inode);
    fx.teardown();
}

// A fire-and-forget request to a device that is not registered is dropped
// (and freed) without running.
KTEST(writeback, request_to_unregistered_device)
{
    static struct backing_dev_info bdi;
    KT_EXPECT_EQ(t, bdi_init(&bdi), 0);
    bdi_start_writeback(&bdi, 100, WB_REASON_SYNC);
    KT_EXPECT_TRUE(t, list_empty(&bdi.work_list));
    KT_EXPECT_TRUE(t, !delayed_work_pending(&bdi.wb.dwork));
    bdi_destroy(&bdi);
}

extern "C" long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
extern "C" long sys_bdflush(int func, long data);

// sync_file_range checks its arguments before the descriptor, and writes
// only the pages of its range.
KTEST(writeback, sync_file_range_writes_its_range)
{
    wb_fixture fx;
    KT_EXPECT_TRUE(t, fx.setup());
    static const struct {
        loff_t offset, nbytes;
        unsigned flags;
        long ret;
    } bad[] = {
        {0, 0, 8, -EINVAL},                 // unknown flag, before the lookup
        {-1, 0, 2, -EINVAL},                // negative offset
        {1, LLONG_MAX, 2, -EINVAL},         // end overflows
        {1LL << 44, 4096, 2, 0},            // past any page index: nothing
    };
    for (auto &c : bad)
        KT_EXPECT_EQ(t, sys_sync_file_range(-1, c.offset, c.nbytes, c.flags), c.ret);
    KT_EXPECT_EQ(t, sys_sync_file_range(1000, 0, 0, 2), (long)-EBADF);

    fx.dirty(4);
    long fd = sys_open("/wb1/f", O_RDWR, 0);
    // Pages 1 and 2 only; then from page 3 to the end (count 0).
    KT_EXPECT_EQ(t, sys_sync_file_range((int)fd, 4096, 8192, 2 | 4), 0);
    KT_EXPECT_TRUE(t, wrote_run(1, 2));
    nr_written = 0;
    KT_EXPECT_EQ(t, sys_sync_file_range((int)fd, 3 * 4096, 0, 1 | 2 | 4), 0);
    KT_EXPECT_TRUE(t, wrote_run(3, 1));
    sys_close(fd);

    // The obsolete daemon call only warns (function 1 would end the caller).
    KT_EXPECT_EQ(t, sys_bdflush(0, 0), 0);
    fx.teardown();
}
