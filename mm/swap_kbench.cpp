// The swap round trip per page through a loop device over a ramfs file:
// a page written out to its slot and dropped from memory, then read back
// into the swap cache from the slot and the slot freed.
#include <vexlo/fs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/swapops.h>
#include <vexlo/writeback.h>
#include <uapi/asm/blkdev.h>

namespace {

constexpr int kSlots = 64;

// Write one page out to a new slot, keep the slot as a page table would,
// and drop the page. Returns the slot, or 0.
struct swap_entry swap_out_one(void)
{
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page)
        return {0};
    memset(page_address(page), 0x6b, PAGE_SIZE);
    __set_bit(PG_locked, &page->flags);
    SetPageSwapBacked(page);
    SetPageUptodate(page);
    if (!add_to_swap(page, nullptr)) {
        unlock_page(page);
        put_page(page);
        return {0};
    }
    struct swap_entry entry = {page_private(page)};
    (void)swap_duplicate(entry);
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    ClearPageDirty(page);
    swap_writepage(page, &wbc);
    wait_on_page_writeback(page);
    lock_page(page);
    delete_from_swap_cache(page);
    unlock_page(page);
    ClearPageSwapBacked(page);
    put_page(page);
    return entry;
}

// Read a slot back and free it, as a fault that maps the page would.
bool swap_in_one(struct swap_entry entry)
{
    struct page *page = read_swap_cache_async(entry, GFP_KERNEL, nullptr, 0);
    if (!page)
        return false;
    lock_page(page);
    bool ok = PageUptodate(page) && static_cast<unsigned char *>(page_address(page))[123] == 0x6b;
    swap_free(entry);
    try_to_free_swap(page);
    unlock_page(page);
    put_page(page);
    return ok;
}

}  // namespace

KTEST(swap_bench, round_trip_per_page)
{
    static char header[4096];
    long img = sys_open("/swap_bench.img", O_RDWR | O_CREAT, 0644);
    KT_EXPECT_TRUE(t, img >= 0);
    if (img < 0)
        return;
    memset(header, 0, sizeof(header));
    for (int i = 1; i <= kSlots; i++)
        sys_pwrite64(img, header, sizeof(header), (loff_t)i * 4096);
    *reinterpret_cast<u32 *>(header + 1024) = 1;       // version
    *reinterpret_cast<u32 *>(header + 1028) = kSlots;  // last page
    memcpy(header + 4086, "SWAPSPACE2", 10);
    sys_pwrite64(img, header, sizeof(header), 0);
    KT_EXPECT_EQ(t, sys_mknod("/swap_bench.loop", S_IFBLK | 0600, new_encode_dev(MKDEV(7, 6))), 0);
    long fd = sys_open("/swap_bench.loop", O_RDWR, 0);
    KT_EXPECT_TRUE(t, fd >= 0 && sys_ioctl(fd, LOOP_SET_FD, img) == 0);
    KT_EXPECT_EQ(t, sys_swapon("/swap_bench.loop", 0), 0L);

    struct swap_entry entries[kSlots / 2];
    const int reps = kSlots / 2;
    unsigned long start = kbench_now();
    for (auto &e : entries)
        e = swap_out_one();
    kbench_report("swap-out 4 KB (loop)", start, reps);
    bool ok = true;
    for (auto &e : entries)
        ok = ok && e.val;
    KT_EXPECT_TRUE(t, ok);
    if (ok) {
        start = kbench_now();
        for (auto &e : entries)
            ok = swap_in_one(e) && ok;
        kbench_report("swap-in 4 KB (loop)", start, reps);
        KT_EXPECT_TRUE(t, ok);
    }

    KT_EXPECT_EQ(t, sys_swapoff("/swap_bench.loop"), 0L);
    KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_CLR_FD, 0), 0);
    sys_close(fd);
    sys_close(img);
    sys_unlink("/swap_bench.loop");
    sys_unlink("/swap_bench.img");
}
