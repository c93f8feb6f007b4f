// Swap on scratch areas that no device backs: counts past the map byte's
// 62 carry into continuation pages and come back exactly; the cache mark
// refuses a free or already-marked slot; a swap file's extents follow its
// block map; a frontswap back end keeps, returns and drops pages; free swap
// counts toward the commit heuristic.
#include <vexlo/blkdev.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/workqueue.h>
#include <uapi/asm/blkdev.h>
#include "../drivers/block/ramq.h"
#include <vexlo/frontswap.h>
#include <vexlo/pagemap.h>
#include <vexlo/string.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/slab.h>
#include <vexlo/swap.h>
#include <vexlo/swapops.h>
#include <vexlo/vmalloc.h>
#include <vexlo/vmstat.h>
#include <vexlo/writeback.h>

extern "C" int page_cluster;  // log2 of the largest swap read-ahead window

namespace {

// A used, not writable area of `slots` slots appended to swap_info.
struct swap_info_struct *scratch_area(unsigned long slots)
{
    if (nr_swapfiles >= MAX_SWAPFILES)
        return nullptr;
    auto *si = static_cast<struct swap_info_struct *>(kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL));
    if (!si)
        return nullptr;
    si->swap_map = static_cast<unsigned char *>(vzalloc(slots));
    if (!si->swap_map) {
        kfree(si);
        return nullptr;
    }
    spin_lock_init(&si->lock);
    INIT_LIST_HEAD(&si->first_swap_extent.link);
    si->max = (unsigned)slots;
    si->pages = (unsigned)slots - 1;
    si->flags = SWP_USED;
    si->swap_map[0] = SWAP_MAP_BAD;
    si->type = (signed char)nr_swapfiles;
    swap_info[nr_swapfiles] = si;
    smp_wmb();
    nr_swapfiles++;
    return si;
}

void scratch_area_free(struct swap_info_struct *si)
{
    free_swap_count_continuations(si);
    if (swap_info[nr_swapfiles - 1] == si)
        nr_swapfiles--;
    vfree(si->swap_map);
    kfree(si);
}

// Make a slot used with one reference, as a page-table entry would hold it.
struct swap_entry take_slot(struct swap_info_struct *si, unsigned long offset)
{
    si->swap_map[offset] = 1;
    si->inuse_pages++;
    atomic_long_dec(&nr_swap_pages);  // the free that ends the test gives it back
    return swp_entry((unsigned long)si->type, offset);
}

}  // namespace

KTEST(swap, count_continuations_carry_and_borrow)
{
    // Two map pages' worth: slots in the first and second page keep their
    // digits apart, and neighbours in one page share continuation pages.
    struct swap_info_struct *si = scratch_area(PAGE_SIZE + 64);
    KT_EXPECT_TRUE(t, si != nullptr);
    if (!si)
        return;
    struct swap_entry a = take_slot(si, 5), b = take_slot(si, 6), c = take_slot(si, PAGE_SIZE + 3);

    for (int i = 1; i < SWAP_MAP_MAX; i++)
        KT_EXPECT_EQ(t, swap_duplicate(a), 0);
    KT_EXPECT_EQ(t, (int)si->swap_map[5], SWAP_MAP_MAX);
    KT_EXPECT_TRUE(t, !(si->flags & SWP_CONTINUED));
    // The 63rd reference needs the first continuation page.
    KT_EXPECT_EQ(t, swap_duplicate(a), 0);
    KT_EXPECT_EQ(t, (int)si->swap_map[5], COUNT_CONTINUED);
    KT_EXPECT_TRUE(t, si->flags & SWP_CONTINUED);
    swap_free(a);
    KT_EXPECT_EQ(t, (int)si->swap_map[5], SWAP_MAP_MAX);

    // Fill the first continuation digit (62 + 63 * 127), then one more
    // takes a second page. Slot b gets a different count alongside.
    const int full_first = SWAP_MAP_MAX + 63 * 127;
    for (int i = SWAP_MAP_MAX; i < full_first; i++)
        KT_EXPECT_EQ(t, swap_duplicate(a), 0);
    for (int i = 1; i < 200; i++)
        KT_EXPECT_EQ(t, swap_duplicate(b), 0);
    for (int i = 1; i < 70; i++)
        KT_EXPECT_EQ(t, swap_duplicate(c), 0);
    KT_EXPECT_EQ(t, (int)si->swap_map[5], SWAP_MAP_MAX | COUNT_CONTINUED);
    KT_EXPECT_EQ(t, swap_duplicate(a), 0);
    KT_EXPECT_EQ(t, (int)si->swap_map[5], COUNT_CONTINUED);
    struct page *head = vmalloc_to_page(si->swap_map);
    int pages = 0;
    struct page *p;
    list_for_each_entry(p, &head->lru, lru) pages++;
    KT_EXPECT_EQ(t, pages, 2);

    // Every reference comes back off exactly: the slot is free after the
    // last one and not before.
    struct {
        struct swap_entry e;
        unsigned long offset;
        int refs;
    } const cases[] = {{a, 5, full_first + 1}, {b, 6, 200}, {c, PAGE_SIZE + 3, 70}};
    for (const auto &k : cases) {
        for (int i = 1; i < k.refs; i++)
            swap_free(k.e);
        KT_EXPECT_EQ(t, (int)si->swap_map[k.offset], 1);
        swap_free(k.e);
        KT_EXPECT_EQ(t, (int)si->swap_map[k.offset], 0);
    }
    KT_EXPECT_EQ(t, si->inuse_pages, 0u);
    scratch_area_free(si);
}

KTEST(swap, cache_mark_and_bad_entries)
{
    struct swap_info_struct *si = scratch_area(64);
    KT_EXPECT_TRUE(t, si != nullptr);
    if (!si)
        return;
    struct swap_entry free_slot = swp_entry((unsigned long)si->type, 9);
    KT_EXPECT_EQ(t, swapcache_prepare(free_slot), -ENOENT);
    struct swap_entry e = take_slot(si, 7);
    KT_EXPECT_EQ(t, swapcache_prepare(e), 0);
    KT_EXPECT_EQ(t, swapcache_prepare(e), -EEXIST);
    KT_EXPECT_EQ(t, (int)si->swap_map[7], SWAP_HAS_CACHE | 1);
    // A bad slot takes no reference; an offset past the end and an
    // unknown area are refused.
    si->swap_map[10] = SWAP_MAP_BAD;
    KT_EXPECT_EQ(t, swapcache_prepare(swp_entry((unsigned long)si->type, 10)), -ENOENT);
    si->swap_map[10] = 0;
    KT_EXPECT_EQ(t, swapcache_prepare(swp_entry((unsigned long)si->type, 64)), -EINVAL);
    KT_EXPECT_EQ(t, swapcache_prepare(swp_entry(MAX_SWAPFILES - 1, 1)), -EINVAL);
    swap_free(e);
    KT_EXPECT_EQ(t, (int)si->swap_map[7], SWAP_HAS_CACHE);
    swapcache_free(e);
    KT_EXPECT_EQ(t, (int)si->swap_map[7], 0);
    // A shared-memory mark goes on a slot only the cache holds, and one
    // reference drop clears it; entries outside any area are refused
    // without touching memory.
    struct swap_entry s = take_slot(si, 12);
    KT_EXPECT_EQ(t, swapcache_prepare(s), 0);
    swap_free(s);
    swap_shmem_alloc(s);
    KT_EXPECT_EQ(t, (int)si->swap_map[12], SWAP_HAS_CACHE | SWAP_MAP_SHMEM);
    swap_shmem_alloc(swp_entry((unsigned long)si->type, 64));
    swap_shmem_alloc(swp_entry(MAX_SWAPFILES - 1, 1));
    swap_free(s);
    KT_EXPECT_EQ(t, (int)si->swap_map[12], SWAP_HAS_CACHE);
    swapcache_free(s);
    KT_EXPECT_EQ(t, (int)si->swap_map[12], 0);
    scratch_area_free(si);
}

namespace {

// A file of 1 kB blocks whose block map is a table (0: a hole).
sector_t fake_blocks[32];
sector_t fake_bmap(struct address_space *, sector_t block)
{
    return block < 32 ? fake_blocks[block] : 0;
}
const struct address_space_operations fake_aops = {.bmap = fake_bmap};

void free_extents(struct swap_info_struct *si)
{
    while (!list_empty(&si->first_swap_extent.link)) {
        struct swap_extent *se = list_first_entry(&si->first_swap_extent.link, struct swap_extent, link);
        list_del(&se->link);
        kfree(se);
    }
}

}  // namespace

KTEST(swap, swap_file_extents_from_the_block_map)
{
    auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL));
    auto *mapping = static_cast<struct address_space *>(kzalloc(sizeof(struct address_space), GFP_KERNEL));
    auto *file = static_cast<struct file *>(kzalloc(sizeof(struct file), GFP_KERNEL));
    auto *si = static_cast<struct swap_info_struct *>(kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL));
    KT_EXPECT_TRUE(t, inode && mapping && file && si);
    if (!inode || !mapping || !file || !si)
        goto out;
    inode->i_blkbits = 10;
    inode->i_size = 8 * PAGE_SIZE;
    inode->i_mapping = mapping;
    mapping->host = inode;
    mapping->a_ops = &fake_aops;
    file->f_mapping = mapping;
    {
        // Each case: the device block of every file block, then the pages
        // found, the extents and the span. Device blocks are 1 kB, so a
        // page's run must start at a multiple of 4.
        enum layout { CONTIGUOUS, TWO_RUNS, MISALIGNED, SCATTERED, HOLE };
        struct {
            layout kind;
            int pages, extents;
            sector_t span;
        } const cases[] = {
            {CONTIGUOUS, 8, 1, 7},   // pages 0-7 at device pages 100-107
            {TWO_RUNS, 8, 2, 203},   // pages 0-3 at 100.., pages 4-7 at 300..
            {MISALIGNED, 7, 2, 7},   // a page's worth of blocks goes to realigning
            {SCATTERED, 8, 3, 200},  // page 3 elsewhere on the device: an extent of its own
            {HOLE, 0, -EINVAL, 0},
        };
        for (const auto &c : cases) {
            for (sector_t b = 0; b < 32; b++)
                fake_blocks[b] = 400 + b;
            if (c.kind == TWO_RUNS)
                for (sector_t b = 16; b < 32; b++)
                    fake_blocks[b] = 1200 + (b - 16);
            if (c.kind == MISALIGNED)
                for (sector_t b = 8; b < 32; b++)
                    fake_blocks[b] = 401 + b;  // from file block 8 on, one device block late
            if (c.kind == SCATTERED) {
                fake_blocks[12] = 1200;  // page 3 alone at device page 300
                fake_blocks[13] = 1201;
                fake_blocks[14] = 1202;
                fake_blocks[15] = 1203;
            }
            if (c.kind == HOLE)
                fake_blocks[9] = 0;
            memset(si, 0, sizeof(*si));
            INIT_LIST_HEAD(&si->first_swap_extent.link);
            si->max = 64;
            sector_t span = 0;
            int r = generic_swapfile_activate(si, file, &span);
            KT_EXPECT_EQ(t, r, c.extents);
            if (r >= 0) {
                KT_EXPECT_EQ(t, (int)si->max, c.pages);
                KT_EXPECT_EQ(t, (int)si->pages, c.pages - 1);
                KT_EXPECT_EQ(t, (long long)span, (long long)c.span);
                // The extents cover pages 0 .. max-1 in order.
                struct swap_extent *se = &si->first_swap_extent;
                unsigned long next_page = 0;
                int n = 0;
                do {
                    KT_EXPECT_EQ(t, (unsigned long)se->start_page, next_page);
                    next_page += se->nr_pages;
                    n++;
                    se = list_next_entry(se, link);
                } while (se != &si->first_swap_extent);
                KT_EXPECT_EQ(t, n, c.extents);
                KT_EXPECT_EQ(t, next_page, (unsigned long)c.pages);
                KT_EXPECT_EQ(t, (long long)si->first_swap_extent.start_block, 100LL);
            }
            free_extents(si);
        }
    }
out:
    kfree(si);
    kfree(file);
    kfree(mapping);
    kfree(inode);
}

namespace {

// A back end keeping copies in memory for one slot of one area; inert
// (refusing everything) outside the test, as a back end cannot go away.
struct {
    bool active, fail_store;
    unsigned inits[4];
    int nr_inits, invalidated_pages, invalidated_areas;
    unsigned long offset;
    unsigned char copy[PAGE_SIZE];
} fsb;

void fsb_init(unsigned type)
{
    if (fsb.active && fsb.nr_inits < 4)
        fsb.inits[fsb.nr_inits++] = type;
}
int fsb_store(unsigned, unsigned long offset, struct page *page)
{
    if (!fsb.active || fsb.fail_store)
        return -1;
    fsb.offset = offset;
    memcpy(fsb.copy, page_address(page), PAGE_SIZE);
    return 0;
}
int fsb_load(unsigned, unsigned long offset, struct page *page)
{
    if (!fsb.active || offset != fsb.offset)
        return -1;
    memcpy(page_address(page), fsb.copy, PAGE_SIZE);
    return 0;
}
void fsb_invalidate_page(unsigned, unsigned long)
{
    if (fsb.active)
        fsb.invalidated_pages++;
}
void fsb_invalidate_area(unsigned)
{
    if (fsb.active)
        fsb.invalidated_areas++;
}
struct frontswap_ops fsb_ops = {fsb_init, fsb_store, fsb_load, fsb_invalidate_page, fsb_invalidate_area};

}  // namespace

KTEST(swap, frontswap_store_load_and_invalidate)
{
    struct swap_info_struct *a = scratch_area(64), *b = scratch_area(64);
    struct page *page = alloc_page(GFP_KERNEL);
    auto *map_a = static_cast<unsigned long *>(vzalloc(PAGE_SIZE)), *map_b = static_cast<unsigned long *>(vzalloc(PAGE_SIZE));
    KT_EXPECT_TRUE(t, a && b && page && map_a && map_b);
    if (!a || !b || !page || !map_a || !map_b)
        return;
    fsb.active = true;
    __frontswap_init((unsigned)a->type, map_a);
    __frontswap_init((unsigned)b->type, map_b);

    // A swap-cache page of slot 3 in area a, locked as writeback has it.
    struct swap_entry e = take_slot(a, 3);
    KT_EXPECT_TRUE(t, trylock_page(page));
    SetPageSwapCache(page);
    set_page_private(page, e.val);
    memset(page_address(page), 0x5a, PAGE_SIZE);
    KT_EXPECT_EQ(t, __frontswap_store(page), -1);  // no back end yet: the device gets it

    // A back end registered later learns of both areas, in type order.
    struct frontswap_ops *old = frontswap_register_ops(&fsb_ops);
    KT_EXPECT_TRUE(t, old == nullptr);
    KT_EXPECT_EQ(t, fsb.nr_inits, 2);
    KT_EXPECT_EQ(t, fsb.inits[0], (unsigned)a->type);
    KT_EXPECT_EQ(t, fsb.inits[1], (unsigned)b->type);

    KT_EXPECT_EQ(t, __frontswap_store(page), 0);
    KT_EXPECT_TRUE(t, test_bit(3, map_a) && atomic_read(&a->frontswap_pages) == 1);
    memset(page_address(page), 0, PAGE_SIZE);
    KT_EXPECT_EQ(t, __frontswap_load(page), 0);
    KT_EXPECT_EQ(t, (int)static_cast<unsigned char *>(page_address(page))[100], 0x5a);

    // A failed store over a copy the back end holds drops that copy.
    fsb.fail_store = true;
    KT_EXPECT_TRUE(t, __frontswap_store(page) != 0);
    KT_EXPECT_TRUE(t, !test_bit(3, map_a) && atomic_read(&a->frontswap_pages) == 0);
    KT_EXPECT_EQ(t, fsb.invalidated_pages, 1);
    KT_EXPECT_EQ(t, __frontswap_load(page), -1);
    fsb.fail_store = false;

    // Writethrough reports failure so the device is written too, yet the
    // back end serves the read; an exclusive load takes the copy back.
    frontswap_writethrough(true);
    KT_EXPECT_EQ(t, __frontswap_store(page), -1);
    frontswap_writethrough(false);
    KT_EXPECT_TRUE(t, test_bit(3, map_a));
    frontswap_tmem_exclusive_gets(true);
    ClearPageDirty(page);
    KT_EXPECT_EQ(t, __frontswap_load(page), 0);
    frontswap_tmem_exclusive_gets(false);
    KT_EXPECT_TRUE(t, PageDirty(page) && !test_bit(3, map_a) && atomic_read(&a->frontswap_pages) == 0);

    // Freeing the slot drops the back end's copy; so does removing the area.
    KT_EXPECT_EQ(t, __frontswap_store(page), 0);
    swap_free(e);
    KT_EXPECT_EQ(t, fsb.invalidated_pages, 2);
    KT_EXPECT_TRUE(t, !test_bit(3, map_a) && atomic_read(&a->frontswap_pages) == 0);
    __frontswap_invalidate_area((unsigned)b->type);
    KT_EXPECT_EQ(t, fsb.invalidated_areas, 1);

    fsb.active = false;
    ClearPageDirty(page);
    ClearPageSwapCache(page);
    set_page_private(page, 0);
    unlock_page(page);
    __free_page(page);
    scratch_area_free(b);
    scratch_area_free(a);
    vfree(map_a);
    vfree(map_b);
}

KTEST(swap, free_swap_counts_toward_the_commit_heuristic)
{
    // More than memory and the page cache can ever hold: refused until as
    // many slots of swap are free.
    int mode = sysctl_overcommit_memory;
    sysctl_overcommit_memory = 0;
    long big = (long)totalram_pages * 2;
    KT_EXPECT_EQ(t, __vm_enough_memory(nullptr, big, 1), -ENOMEM);
    atomic_long_add(2 * big, &nr_swap_pages);
    int ok = __vm_enough_memory(nullptr, big, 1);
    atomic_long_sub(2 * big, &nr_swap_pages);
    KT_EXPECT_EQ(t, ok, 0);
    if (!ok)
        vm_unacct_memory(big);
    sysctl_overcommit_memory = mode;
}

// ---- Solid-state areas: clusters and their discard ----

namespace {

// A swap header for an area of `slots` slots at the start of the file.
void write_swap_header(long fd, unsigned slots)
{
    static char header[PAGE_SIZE];
    memset(header, 0, sizeof(header));
    *reinterpret_cast<u32 *>(header + 1024) = 1;
    *reinterpret_cast<u32 *>(header + 1028) = slots - 1;
    memcpy(header + 4086, "SWAPSPACE2", 10);
    sys_pwrite64((unsigned)fd, header, sizeof(header), 0);
}

// A RAM disk of `slots` pages behind the device node `path`, with a swap
// header; it says it is not rotational.
struct ramq_dev *swap_ramdisk(struct ktest *t, const char *path, unsigned slots, bool discard)
{
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 16;
    cfg.flags = BLK_MQ_F_SHOULD_MERGE;
    cfg.discard = discard;
    cfg.sectors = slots * (PAGE_SIZE >> 9);
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return nullptr;
    KT_EXPECT_EQ(t, sys_mknod(path, S_IFBLK | 0600, new_encode_dev(MKDEV(dev->disk->major, dev->disk->first_minor))), 0);
    long fd = sys_open(path, O_RDWR, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0) {
        write_swap_header(fd, slots);
        sys_fsync((unsigned)fd);
        sys_close((unsigned)fd);
    }
    return dev;
}

// The writable area on the RAM disk.
struct swap_info_struct *area_on(struct ramq_dev *dev)
{
    for (unsigned i = 0; i < nr_swapfiles; i++)
        if ((swap_info[i]->flags & SWP_WRITEOK) && swap_info[i]->bdev && swap_info[i]->bdev->bd_disk == dev->disk)
            return swap_info[i];
    return nullptr;
}

}  // namespace

KTEST(swap, ssd_clusters_and_discard)
{
    // A RAM disk that takes discards: two clusters of slots, the first
    // holding the header.
    const unsigned slots = 2 * SWAPFILE_CLUSTER;
    struct ramq_dev *dev = swap_ramdisk(t, "/swap_ssd", slots, true);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, sys_swapon("/swap_ssd", SWAP_FLAG_DISCARD | SWAP_FLAG_DISCARD_PAGES), 0L);
    struct swap_info_struct *si = area_on(dev);
    KT_EXPECT_TRUE(t, si != nullptr);
    if (si) {
        const unsigned long want = SWP_SOLIDSTATE | SWP_DISCARDABLE | SWP_PAGE_DISCARD;
        KT_EXPECT_EQ(t, si->flags & (want | SWP_AREA_DISCARD), want);
        // Every slot, one processor's cluster after the other: the first
        // cluster handed out is used up before the second is touched.
        static struct swap_entry got[slots];
        unsigned n = 0;
        preempt_disable();
        while (n < slots && (got[n] = get_swap_page()).val)
            n++;
        preempt_enable();
        KT_EXPECT_EQ(t, n, slots - 1);
        unsigned long c0 = swp_offset(got[0]) / SWAPFILE_CLUSTER;
        unsigned run = 0;
        while (run < n && swp_offset(got[run]) / SWAPFILE_CLUSTER == c0)
            run++;
        KT_EXPECT_EQ(t, run, c0 == 0 ? SWAPFILE_CLUSTER - 1 : SWAPFILE_CLUSTER);
        // Full: off the list of areas with room until a slot is freed.
        KT_EXPECT_EQ(t, si->highest_bit, 0u);
        swapcache_free(got[0]);
        KT_EXPECT_EQ(t, (unsigned long)si->highest_bit, swp_offset(got[0]));
        KT_EXPECT_EQ(t, get_swap_page().val, got[0].val);
        // Emptying the second cluster sends it to the device as a discard
        // before its slots can be had again.
        dev->nr_log = 0;
        for (unsigned i = 0; i < n; i++)
            swapcache_free(got[i]);
        flush_work(&si->discard_work);
        bool discarded = false;
        for (unsigned i = 0; i < dev->nr_log && i < RAMQ_LOG_MAX; i++)
            if ((dev->log[i].flags & REQ_DISCARD) && dev->log[i].sector == SWAPFILE_CLUSTER * (PAGE_SIZE >> 9))
                discarded = true;
        KT_EXPECT_TRUE(t, discarded);
        unsigned used = 0;
        for (unsigned long o = 1; o < slots; o++)
            used += si->swap_map[o] != 0;
        KT_EXPECT_EQ(t, used, 0u);
        KT_EXPECT_EQ(t, si->inuse_pages, 0u);
    }
    KT_EXPECT_EQ(t, sys_swapoff("/swap_ssd"), 0L);
    sys_unlink("/swap_ssd");
    ramq_destroy(dev);
}

namespace {

// A file system that maps its swap file itself: the slots' bytes live in
// `store` and move through its direct I/O and read-page operations.
struct {
    const struct address_space_operations *orig;
    struct address_space_operations aops;
    unsigned char store[8][PAGE_SIZE];
    int activated, deactivated, writes, reads;
    bool fail_writes;
} sfs;

int sfs_swap_activate(struct swap_info_struct *, struct file *, sector_t *)
{
    sfs.activated++;
    return 0;
}
void sfs_swap_deactivate(struct file *) { sfs.deactivated++; }
ssize_t sfs_direct_IO(struct kiocb *iocb, struct iov_iter *iter, loff_t pos)
{
    if (sfs.fail_writes)
        return -EIO;
    unsigned long slot = (unsigned long)(pos >> PAGE_SHIFT);
    if (slot >= 8 || iocb->ki_complete)
        return -EINVAL;
    sfs.writes++;
    return (ssize_t)copy_from_iter(sfs.store[slot], PAGE_SIZE, iter);
}
int sfs_readpage(struct file *file, struct page *page)
{
    if (!PageSwapCache(page))
        return sfs.orig->readpage(file, page);
    unsigned long slot = __page_file_index(page);
    sfs.reads++;
    memcpy(page_address(page), sfs.store[slot < 8 ? slot : 0], PAGE_SIZE);
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

struct swap_info_struct *area_of(struct address_space *mapping)
{
    for (unsigned i = 0; i < nr_swapfiles; i++)
        if ((swap_info[i]->flags & SWP_WRITEOK) && swap_info[i]->swap_file &&
            swap_info[i]->swap_file->f_mapping == mapping)
            return swap_info[i];
    return nullptr;
}

}  // namespace

KTEST(swap, swap_file_through_its_file_system)
{
    // A swap file whose file system activates it: one extent over the whole
    // area, writes through the file's direct path at slot x page size,
    // reads through its read-page operation, and a failed write keeps the
    // page dirty in memory.
    long fd = sys_open("/swap_fsfile", O_CREAT | O_RDWR, 0600);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    write_swap_header(fd, 8);
    KT_EXPECT_EQ(t, sys_ftruncate((unsigned)fd, 8 * PAGE_SIZE), 0L);
    struct file *file = fget((unsigned)fd);
    struct address_space *mapping = file->f_mapping;
    memset(&sfs, 0, sizeof(sfs));
    sfs.orig = mapping->a_ops;
    sfs.aops = *sfs.orig;
    sfs.aops.swap_activate = sfs_swap_activate;
    sfs.aops.swap_deactivate = sfs_swap_deactivate;
    sfs.aops.direct_IO = sfs_direct_IO;
    sfs.aops.readpage = sfs_readpage;
    mapping->a_ops = &sfs.aops;

    KT_EXPECT_EQ(t, sys_swapon("/swap_fsfile", 0), 0L);
    struct swap_info_struct *si = area_of(mapping);
    KT_EXPECT_TRUE(t, si != nullptr);
    if (si) {
        KT_EXPECT_EQ(t, sfs.activated, 1);
        KT_EXPECT_TRUE(t, (si->flags & SWP_FILE) != 0);
        KT_EXPECT_EQ(t, (unsigned long)si->first_swap_extent.nr_pages, (unsigned long)si->max);
        KT_EXPECT_TRUE(t, list_empty(&si->first_swap_extent.link));

        struct swap_entry e = get_swap_page_of_type(si->type);
        KT_EXPECT_TRUE(t, e.val != 0);
        struct page *page = alloc_page(GFP_KERNEL);
        if (e.val && page) {
            unsigned long slot = swp_offset(e);
            // The slot's reference as a page-table entry holds it, then the
            // cache's page.
            KT_EXPECT_EQ(t, swapcache_prepare(e), 0);
            memset(page_address(page), 0x6b, PAGE_SIZE);
            trylock_page(page);  // a fresh page: nobody else can hold it
            SetPageUptodate(page);
            SetPageSwapBacked(page);
            KT_EXPECT_EQ(t, add_to_swap_cache(page, e, GFP_KERNEL), 0);
            SetPageDirty(page);
            struct writeback_control wbc = {};
            wbc.sync_mode = WB_SYNC_NONE;
            unsigned long out = sum_vm_event(PSWPOUT);
            KT_EXPECT_EQ(t, swap_writepage(page, &wbc), 0);
            KT_EXPECT_EQ(t, sfs.writes, 1);
            KT_EXPECT_EQ(t, sum_vm_event(PSWPOUT), out + 1);
            KT_EXPECT_EQ(t, sfs.store[slot][0], 0x6b);
            KT_EXPECT_EQ(t, sfs.store[slot][PAGE_SIZE - 1], 0x6b);
            KT_EXPECT_TRUE(t, !PageLocked(page) && !PageWriteback(page));

            // A write the file system refuses: the page stays dirty, with
            // no error mark (such errors may pass).
            sfs.fail_writes = true;
            lock_page(page);
            ClearPageDirty(page);
            KT_EXPECT_EQ(t, swap_writepage(page, &wbc), -EIO);
            KT_EXPECT_TRUE(t, PageDirty(page) && !PageError(page) && !PageWriteback(page));
            sfs.fail_writes = false;

            // Out of the cache, then read back through the file.
            lock_page(page);
            ClearPageDirty(page);
            delete_from_swap_cache(page);
            unlock_page(page);
            put_page(page);
            unsigned long in = sum_vm_event(PSWPIN);
            struct page *back = read_swap_cache_async(e, GFP_KERNEL, nullptr, 0);
            KT_EXPECT_TRUE(t, back != nullptr);
            if (back) {
                wait_on_page_locked(back);
                KT_EXPECT_TRUE(t, PageUptodate(back));
                KT_EXPECT_EQ(t, static_cast<unsigned char *>(page_address(back))[100], 0x6b);
                KT_EXPECT_EQ(t, sfs.reads, 1);
                KT_EXPECT_EQ(t, sum_vm_event(PSWPIN), in + 1);
                put_page(back);
            }
            free_swap_and_cache(e);
        }
    }
    KT_EXPECT_EQ(t, sys_swapoff("/swap_fsfile"), 0L);
    KT_EXPECT_EQ(t, sfs.deactivated, 1);
    mapping->a_ops = sfs.orig;
    fput(file);
    sys_close((unsigned)fd);
    sys_unlink("/swap_fsfile");
}

KTEST(swap, read_ahead_window_follows_hits)
{
    // A RAM disk area whose every slot is in use and holds its own number;
    // what a fault reads shows in the swap cache.
    const unsigned slots = 2 * SWAPFILE_CLUSTER;
    struct ramq_dev *dev = swap_ramdisk(t, "/swap_ra", slots, false);
    if (!dev)
        return;
    long fd = sys_open("/swap_ra", O_RDWR, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0) {
        static u32 fill[PAGE_SIZE / 4];
        for (u32 o = 1; o < 40; o++) {
            for (auto &w : fill)
                w = o;
            sys_pwrite64((unsigned)fd, reinterpret_cast<char *>(fill), PAGE_SIZE, (loff_t)o * PAGE_SIZE);
        }
        sys_fsync((unsigned)fd);
        sys_close((unsigned)fd);
    }
    KT_EXPECT_EQ(t, sys_swapon("/swap_ra", 0), 0L);
    struct swap_info_struct *si = area_on(dev);
    KT_EXPECT_TRUE(t, si != nullptr);
    int saved_cluster = page_cluster;
    if (si) {
        // Every slot gets one reference, as if page tables held them.
        static struct swap_entry got[slots];
        unsigned n = 0;
        preempt_disable();
        while (n < slots && (got[n] = get_swap_page_of_type(si->type)).val)
            n++;
        preempt_enable();
        KT_EXPECT_EQ(t, n, slots - 1);
        const int type = si->type;
        auto cached = [type](unsigned long o) {
            struct swap_entry e = swp_entry((unsigned long)type, o);
            struct page *p = find_get_page(swap_address_space(e), o);
            if (p)
                put_page(p);
            return p != nullptr;
        };
        auto fault = [&](unsigned long o) {
            struct page *p = swapin_readahead(swp_entry((unsigned long)type, o), GFP_KERNEL, nullptr, 0);
            KT_EXPECT_TRUE(t, p != nullptr);
            if (p) {
                wait_on_page_locked(p);
                if (o < 40)  // the slots that were given contents
                    KT_EXPECT_EQ(t, *static_cast<u32 *>(page_address(p)), (u32)o);
                put_page(p);
            }
        };
        auto use = [type](unsigned long o) {  // a later fault finds a read-ahead page
            struct page *p = lookup_swap_cache(swp_entry((unsigned long)type, o));
            if (p)
                put_page(p);
        };
        // With a zero cluster a fault reads its own slot only.
        page_cluster = 0;
        fault(20);
        KT_EXPECT_TRUE(t, cached(20) && !cached(21) && !cached(19));
        // Faults far apart with nothing used shrink the window to one page.
        page_cluster = 3;
        const unsigned long far_apart[] = {100, 200, 300, 400, 500};
        for (unsigned long o : far_apart)
            fault(o);
        fault(2);
        KT_EXPECT_TRUE(t, cached(2) && !cached(1) && !cached(3));
        // The next slot right after: the aligned pair.
        fault(3);
        KT_EXPECT_TRUE(t, cached(3) && !cached(4));
        // Each step: read-ahead pages a later fault used, then a fault and
        // the window it reads, all of it now cached and the slots around it
        // not. One page used gives four, three give eight; a window at the
        // area's start leaves the header slot alone.
        const struct {
            unsigned long used[3];
            unsigned long fault, lo, hi, outside[2];
        } steps[] = {
            {{2}, 9, 8, 11, {7, 12}},
            {{8, 10, 11}, 13, 8, 15, {7, 16}},
            {{12, 14, 15}, 5, 1, 7, {0, 16}},
        };
        for (const auto &step : steps) {
            for (unsigned long o : step.used)
                if (o)
                    use(o);
            fault(step.fault);
            for (unsigned long o = step.lo; o <= step.hi; o++)
                KT_EXPECT_TRUE(t, cached(o));
            for (unsigned long o : step.outside)
                KT_EXPECT_TRUE(t, !cached(o));
        }
        for (unsigned i = 0; i < n; i++)
            free_swap_and_cache(got[i]);
    }
    page_cluster = saved_cluster;
    KT_EXPECT_EQ(t, sys_swapoff("/swap_ra"), 0L);
    sys_unlink("/swap_ra");
    ramq_destroy(dev);
}

namespace {

// A page in the swap cache for a slot get_swap_page gave, with one
// page-table reference to the slot and the page mapped once.
struct page *mapped_swap_page(struct ktest *t, struct swap_entry e)
{
    struct page *page = alloc_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, page != nullptr);
    if (!page)
        return nullptr;
    trylock_page(page);  // a fresh page: nobody else can hold it
    SetPageSwapBacked(page);
    KT_EXPECT_EQ(t, add_to_swap_cache(page, e, GFP_KERNEL), 0);
    KT_EXPECT_EQ(t, swap_duplicate(e), 0);
    atomic_set(&page->_mapcount, 0);
    unlock_page(page);
    return page;
}

void drop_swap_page(struct page *page)
{
    lock_page(page);
    if (PageSwapCache(page))
        delete_from_swap_cache(page);
    atomic_set(&page->_mapcount, -1);
    ClearPageDirty(page);
    ClearPageSwapBacked(page);
    unlock_page(page);
    put_page(page);
}

}  // namespace

KTEST(swap, two_areas_by_priority)
{
    // A small area of high priority and a larger one below it.
    const unsigned small = 16, big = 2 * SWAPFILE_CLUSTER;
    struct ramq_dev *dev_hi = swap_ramdisk(t, "/swap_hi", small, false);
    struct ramq_dev *dev_lo = swap_ramdisk(t, "/swap_lo", big, false);
    if (!dev_hi || !dev_lo)
        return;
    KT_EXPECT_EQ(t, sys_swapon("/swap_hi", SWAP_FLAG_PREFER | 10), 0L);
    KT_EXPECT_EQ(t, sys_swapon("/swap_lo", SWAP_FLAG_PREFER | 5), 0L);
    struct swap_info_struct *hi = area_on(dev_hi), *lo = area_on(dev_lo);
    KT_EXPECT_TRUE(t, hi && lo);
    if (hi && lo) {
        // The high area is used up first; the walk then goes on to the low
        // one instead of giving up on the first.
        static struct swap_entry got[small + big];
        unsigned n = 0;
        while (n < small + big && (got[n] = get_swap_page()).val)
            n++;
        KT_EXPECT_EQ(t, n, small - 1 + big - 1);
        unsigned from_hi = 0;
        while (from_hi < n && swp_type(got[from_hi]) == (unsigned long)hi->type)
            from_hi++;
        KT_EXPECT_EQ(t, from_hi, small - 1);
        KT_EXPECT_EQ(t, swp_type(got[n - 1]), (unsigned long)lo->type);
        KT_EXPECT_EQ(t, hi->highest_bit, 0u);
        // A slot freed in the full high area brings it back ahead of the
        // low one.
        swapcache_free(got[3]);
        KT_EXPECT_EQ(t, get_swap_page().val, got[3].val);

        // Swap is full: a mapped page whose last slot reference goes leaves
        // the swap cache, so its slot is free again.
        struct swap_entry e = got[n - 1];
        struct page *page = mapped_swap_page(t, e);
        if (page) {
            KT_EXPECT_EQ(t, free_swap_and_cache(e), 1);
            KT_EXPECT_TRUE(t, !PageSwapCache(page) && PageDirty(page));
            KT_EXPECT_EQ(t, (int)lo->swap_map[swp_offset(e)], 0);
            drop_swap_page(page);
            got[--n].val = 0;
        }
        // Swap mostly free: the mapped page keeps its cached copy.
        for (unsigned i = 0; i < n; i++)
            swapcache_free(got[i]);
        e = get_swap_page();
        page = e.val ? mapped_swap_page(t, e) : nullptr;
        if (page) {
            KT_EXPECT_EQ(t, free_swap_and_cache(e), 1);
            KT_EXPECT_TRUE(t, PageSwapCache(page));
            // While storage is suspended for sleep, the cached copy is all
            // there is: it is not dropped.
            lock_page(page);
            pm_restrict_gfp_mask();
            KT_EXPECT_EQ(t, try_to_free_swap(page), 0);
            pm_restore_gfp_mask();
            KT_EXPECT_TRUE(t, PageSwapCache(page));
            KT_EXPECT_EQ(t, try_to_free_swap(page), 1);
            KT_EXPECT_TRUE(t, !PageSwapCache(page) && PageDirty(page));
            unlock_page(page);
            drop_swap_page(page);
        }
        // A listed area that may not be written is dropped from the list
        // with a warning, and the slot comes from the next one.
        spin_lock(&hi->lock);
        hi->flags &= ~SWP_WRITEOK;
        spin_unlock(&hi->lock);
        e = get_swap_page();
        KT_EXPECT_EQ(t, swp_type(e), (unsigned long)lo->type);
        KT_EXPECT_TRUE(t, plist_node_empty(&hi->avail_list));
        swapcache_free(e);
        spin_lock(&hi->lock);
        hi->flags |= SWP_WRITEOK;
        spin_unlock(&hi->lock);
    }
    KT_EXPECT_EQ(t, sys_swapoff("/swap_hi"), 0L);
    KT_EXPECT_EQ(t, sys_swapoff("/swap_lo"), 0L);
    sys_unlink("/swap_hi");
    sys_unlink("/swap_lo");
    ramq_destroy(dev_hi);
    ramq_destroy(dev_lo);
}
