// Reclaim's view of one page: a block device's page whose buffers are
// dirty or under I/O is counted as such even while the page's own flags
// say it is clean, and it stays in memory.
#include <vexlo/buffer_head.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/swap.h>
#include "../drivers/block/ramq.h"
#include "vmscan_internal.h"

KTEST(vmscan, buffer_state_seen_through_the_mapping)
{
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 16;
    cfg.sectors = 64;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    struct address_space *mapping = dev->bdev->bd_inode->i_mapping;
    struct page *page = read_mapping_page(mapping, 0, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(page) && PagePrivate(page));
    if (IS_ERR(page)) {
        ramq_destroy(dev);
        return;
    }
    struct buffer_head *bh = page_buffers(page);
    const struct {
        bool locked, dirty;
        unsigned long nr_dirty, nr_unqueued;
    } cases[] = {
        {true, false, 1, 0},  // I/O in flight on a buffer: as if under writeback
        {false, true, 1, 1},  // a dirty buffer: dirty, and nobody is writing it
    };
    for (const auto &c : cases) {
        lru_add_drain();
        KT_EXPECT_EQ(t, isolate_lru_page(page), 0);
        if (c.locked)
            lock_buffer(bh);
        if (c.dirty)
            set_buffer_dirty(bh);
        KT_EXPECT_TRUE(t, !PageDirty(page) && !PageWriteback(page));
        struct reclaim_control rc = {};
        rc.gfp = GFP_KERNEL;
        rc.priority = 12;
        rc.allow_unmap = 1;
        rc.allow_swap = 1;
        unsigned long nr_dirty = 0, nr_unqueued = 0, nr_congested = 0, nr_writeback = 0, nr_immediate = 0;
        LIST_HEAD(list);
        list_add(&page->lru, &list);
        unsigned long freed = shrink_page_list(&list, page_zone(page), &rc, TTU_UNMAP, &nr_dirty, &nr_unqueued,
                                               &nr_congested, &nr_writeback, &nr_immediate, false);
        KT_EXPECT_EQ(t, freed, 0ul);
        KT_EXPECT_EQ(t, nr_dirty, c.nr_dirty);
        KT_EXPECT_EQ(t, nr_unqueued, c.nr_unqueued);
        // The busy buffers cannot be released, so the page stays cached.
        KT_EXPECT_TRUE(t, list_first_entry(&list, struct page, lru) == page && page->mapping == mapping);
        list_del(&page->lru);
        if (c.locked)
            unlock_buffer(bh);
        if (c.dirty)
            clear_buffer_dirty(bh);
        putback_lru_page(page);
    }
    put_page(page);
    ramq_destroy(dev);
}
