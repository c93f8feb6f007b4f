/* Backing devices: what holds a file system's data, as far as the page
 * cache cares (readahead window, capabilities, congestion, dirty share,
 * write bandwidth, writeback lists and work). */
#pragma once

#include <vexlo/flex_proportions.h>
#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/percpu_counter.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>

struct device;
struct dentry;

enum bdi_state {
    BDI_async_congested = 0,
    BDI_sync_congested = 1,
    BDI_registered = 2,
    BDI_writeback_running = 3,
};

enum bdi_stat_item {
    BDI_RECLAIMABLE,
    BDI_WRITEBACK,
    BDI_DIRTIED,
    BDI_WRITTEN,
    NR_BDI_STAT_ITEMS
};

#define BDI_STAT_BATCH (8 * (1 + 1))  // per-processor slack of the counters (log2 of 2 processors + 1)

#define BDI_CAP_NO_ACCT_DIRTY 0x00000001
#define BDI_CAP_NO_WRITEBACK 0x00000002
#define BDI_CAP_NO_ACCT_WB 0x00000004
#define BDI_CAP_STABLE_WRITES 0x00000008
#define BDI_CAP_STRICTLIMIT 0x00000010
#define BDI_CAP_NO_ACCT_AND_WRITEBACK (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

#define VM_MAX_READAHEAD 128  // kilobytes
#define BLK_RW_ASYNC 0
#define BLK_RW_SYNC 1

struct backing_dev_info;

struct bdi_writeback {
    struct backing_dev_info *bdi;
    unsigned long last_old_flush;  // jiffies of the last periodic pass
    struct delayed_work dwork;
    struct list_head b_dirty;       // dirty inodes, newest first
    struct list_head b_io;          // picked for the current pass
    struct list_head b_more_io;     // for another pass
    struct list_head b_dirty_time;  // only time stamps dirty
    spinlock_t list_lock;           // the four lists
};

typedef int(congested_fn)(void *, int);

struct backing_dev_info {
    struct list_head bdi_list;  // on bdi_list while registered (read under RCU)
    unsigned long ra_pages;
    unsigned long state;
    unsigned int capabilities;
    congested_fn *congested_fn;
    void *congested_data;
    const char *name;
    struct percpu_counter bdi_stat[NR_BDI_STAT_ITEMS];
    unsigned long bw_time_stamp;
    unsigned long dirtied_stamp;
    unsigned long written_stamp;
    unsigned long write_bandwidth;
    unsigned long avg_write_bandwidth;
    unsigned long dirty_ratelimit;
    unsigned long balanced_dirty_ratelimit;
    struct fprop_local_percpu completions;
    int dirty_exceeded;
    unsigned int min_ratio;
    unsigned int max_ratio, max_prop_frac;
    struct bdi_writeback wb;
    spinlock_t wb_lock;  // work_list and the queueing of wb.dwork against teardown
    struct list_head work_list;
    struct device *dev;
    struct timer_list laptop_mode_wb_timer;
    struct dentry *debug_dir;
    struct dentry *debug_stats;
};

__BEGIN_C
extern struct backing_dev_info noop_backing_dev_info;
extern spinlock_t bdi_lock;
extern struct list_head bdi_list;
extern struct workqueue_struct *bdi_wq;

int bdi_init(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);
int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...);
int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name);
void set_bdi_congested(struct backing_dev_info *bdi, int sync);
void clear_bdi_congested(struct backing_dev_info *bdi, int sync);
long congestion_wait(int sync, long timeout);
struct zone;
long wait_iff_congested(struct zone *zone, int sync, long timeout);
int bdi_has_dirty_io(struct backing_dev_info *bdi);
void bdi_wakeup_thread_delayed(struct backing_dev_info *bdi);
struct ctl_table;
int pdflush_proc_obsolete(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
struct backing_dev_info *inode_to_bdi(struct inode *inode);
int writeback_in_progress(struct backing_dev_info *bdi);
void bdi_writeback_workfn(struct work_struct *work);
void bdi_start_background_writeback(struct backing_dev_info *bdi);
void bdi_start_writeback(struct backing_dev_info *bdi, long nr_pages, int reason);

/* Dirty limits (page-writeback). */
int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
unsigned long bdi_dirty_limit(struct backing_dev_info *bdi, unsigned long dirty);
void bdi_writeout_inc(struct backing_dev_info *bdi);
__END_C

static inline void __add_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item, s64 amount)
{
    __percpu_counter_add(&bdi->bdi_stat[item], amount, BDI_STAT_BATCH);
}
static inline void __inc_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    __add_bdi_stat(bdi, item, 1);
}
static inline void __dec_bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    __add_bdi_stat(bdi, item, -1);
}
static inline s64 bdi_stat(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    return percpu_counter_read_positive(&bdi->bdi_stat[item]);
}
static inline s64 bdi_stat_sum(struct backing_dev_info *bdi, enum bdi_stat_item item)
{
    s64 v = percpu_counter_sum(&bdi->bdi_stat[item]);
    return v < 0 ? 0 : v;
}
static inline bool bdi_cap_writeback_dirty(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(const struct backing_dev_info *bdi)
{
    return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
    return bdi_cap_account_dirty(inode_to_bdi(mapping->host));
}
static inline int bdi_congested(struct backing_dev_info *bdi, int bdi_bits)
{
    if (bdi->congested_fn)
        return bdi->congested_fn(bdi->congested_data, bdi_bits);
    return (int)(bdi->state & bdi_bits);
}
static inline int bdi_write_congested(struct backing_dev_info *bdi)
{
    return bdi_congested(bdi, 1 << BDI_async_congested);
}
static inline int bdi_read_congested(struct backing_dev_info *bdi)
{
    return bdi_congested(bdi, 1 << BDI_sync_congested);
}
