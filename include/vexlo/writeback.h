/* Writeback: the control record of a writeback pass, the dirty-memory
 * tunables and the operations that account and throttle dirty pages. */
#pragma once

#include <vexlo/fs.h>

enum writeback_sync_modes {
    WB_SYNC_NONE = 0,  // do not wait on anything
    WB_SYNC_ALL = 1,   // data integrity: wait for pages already under I/O
};

enum wb_reason {
    WB_REASON_BACKGROUND,
    WB_REASON_TRY_TO_FREE_PAGES,
    WB_REASON_SYNC,
    WB_REASON_PERIODIC,
    WB_REASON_LAPTOP_TIMER,
    WB_REASON_FREE_MORE_MEM,
    WB_REASON_FS_FREE_SPACE,
    WB_REASON_FORKER_THREAD,
};

struct writeback_control {
    long nr_to_write;
    long pages_skipped;
    loff_t range_start;
    loff_t range_end;
    enum writeback_sync_modes sync_mode;
    unsigned for_kupdate : 1;
    unsigned for_background : 1;
    unsigned tagged_writepages : 1;
    unsigned for_reclaim : 1;
    unsigned range_cyclic : 1;
    unsigned for_sync : 1;
};

#define DIRTY_SCOPE 8
#define DIRTY_FULL_SCOPE (DIRTY_SCOPE / 2)

__BEGIN_C
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern int dirty_writeback_interval;
extern int dirty_expire_interval;
extern int laptop_mode;
extern int block_dump;
extern unsigned long global_dirty_limit;
extern unsigned long ratelimit_pages;

void account_page_cleaned(struct page *page, struct address_space *mapping);
void account_page_redirty(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int __test_set_page_writeback(struct page *page, bool keep_write);
int test_clear_page_writeback(struct page *page);
int mapping_tagged(struct address_space *mapping, int tag);
void wait_for_stable_page(struct page *page);
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int write_one_page(struct page *page, int wait);
int set_page_dirty_lock(struct page *page);
bool zone_dirty_ok(struct zone *zone);
void throttle_vm_writeout(gfp_t gfp_mask);
void writeback_set_ratelimit(void);
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(unsigned long data);
struct ctl_table;
int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
                                      loff_t *ppos);
unsigned long bdi_position_ratio(struct backing_dev_info *bdi, unsigned long thresh, unsigned long bg_thresh,
                                 unsigned long dirty, unsigned long bdi_thresh, unsigned long bdi_dirty);
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
void page_writeback_init(void);
__END_C

static inline void set_page_writeback(struct page *page) { __test_set_page_writeback(page, false); }
static inline void set_page_writeback_keepwrite(struct page *page) { __test_set_page_writeback(page, true); }
