// In-kernel cases of the block-mapped page helpers and multi-page I/O: a
// small file on a ramfs inode whose blocks (1 KiB) live on the test image's
// RAM-backed device, with holes, mapping failures and a zeroed-bytes
// counter chosen per case. The device's command log shows what was read
// and written.
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mm_area.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/string.h>
#include <vexlo/writeback.h>

#include "../drivers/block/ramq.h"

namespace {

// File block n lives on device block kFirst + n.
constexpr sector_t kFirst = 16;

struct tfs_state {
    struct block_device *bdev;
    u32 holes;       // file blocks without a disk block (allocated on create)
    int err_block;   // the mapping of this block fails, -1 for none
    loff_t *bytes;   // zeroed-bytes counter advanced on allocation, or none
    int calls;
    int locked_calls;  // calls made with the inode's mutex held
};
tfs_state tfs;

int tfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    tfs.calls++;
    if (mutex_is_locked(&inode->i_mutex))
        tfs.locked_calls++;
    if ((int)iblock == tfs.err_block)
        return -EIO;
    if (iblock < 32 && (tfs.holes & (1u << iblock))) {
        if (!create)
            return 0;
        tfs.holes &= ~(1u << iblock);
        set_buffer_new(bh);
        if (tfs.bytes && *tfs.bytes < (loff_t)(iblock + 1) << 10)
            *tfs.bytes = (loff_t)(iblock + 1) << 10;
    }
    // An extent as long as asked for, up to the next hole.
    unsigned want = bh->b_size >> 10, n = 1;
    while (n < want && iblock + n < 32 && !(tfs.holes & (1u << (iblock + n))))
        n++;
    if (want)
        bh->b_size = n << 10;
    bh->b_bdev = tfs.bdev;
    bh->b_blocknr = kFirst + iblock;
    set_buffer_mapped(bh);
    return 0;
}

int tfs_readpage(struct file *, struct page *page) { return block_read_full_page(page, tfs_get_block); }
int tfs_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, tfs_get_block, wbc);
}
int tfs_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                    struct page **pagep, void **fsdata)
{
    if (tfs.bytes)
        return cont_write_begin(file, mapping, pos, len, flags, pagep, fsdata, tfs_get_block, tfs.bytes);
    return block_write_begin(mapping, pos, len, flags, pagep, tfs_get_block);
}

const struct address_space_operations tfs_aops = {
    .writepage = tfs_writepage,
    .readpage = tfs_readpage,
    .writepages = nullptr,
    .set_page_dirty = __set_page_dirty_buffers,
    .readpages = nullptr,
    .write_begin = tfs_write_begin,
    .write_end = generic_write_end,
    .bmap = nullptr,
    .invalidatepage = block_invalidatepage,
    .releasepage = nullptr,
    .freepage = nullptr,
    .direct_IO = nullptr,
    .migratepage = nullptr,
    .launder_page = nullptr,
    .is_partially_uptodate = block_is_partially_uptodate,
    .error_remove_page = nullptr,
};

struct fixture {
    struct ktest *t;
    struct file_system_type *type = nullptr;
    struct vfsmount *mnt = nullptr;
    struct ramq_dev *dev = nullptr;
    struct inode *inode = nullptr;

    fixture(struct ktest *kt, loff_t size) : t(kt)
    {
        struct ramq_config cfg = {};
        cfg.nr_hw_queues = 1;
        cfg.queue_depth = 16;
        dev = ramq_create(&cfg);
        type = get_fs_type("ramfs");
        if (type)
            mnt = vfs_kern_mount(type, 0, "ramfs", nullptr);
        KT_EXPECT_TRUE(t, dev && type && !IS_ERR_OR_NULL(mnt));
        if (!dev || IS_ERR_OR_NULL(mnt))
            return;
        // Device block b (1 KiB) reads as bytes 0x40 + b. The device makes
        // its pages on first use; these are made here.
        for (unsigned i = 0; i < 16; i++)
            if (!dev->pages[i])
                dev->pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
        for (unsigned b = 0; b < 64; b++)
            memset((char *)page_address(dev->pages[b / 4]) + (b % 4) * 1024, 0x40 + b, 1024);
        inode = new_inode(mnt->mnt_sb);
        inode->i_mode = S_IFREG | 0600;
        inode->i_blkbits = 10;
        inode->i_mapping->a_ops = &tfs_aops;
        i_size_write(inode, size);
        tfs = {};
        tfs.bdev = dev->bdev;
        tfs.err_block = -1;
        dev->nr_log = 0;
    }
    ~fixture()
    {
        if (inode) {
            truncate_inode_pages(inode->i_mapping, 0);
            iput(inode);
        }
        if (!IS_ERR_OR_NULL(mnt))
            kern_unmount(mnt);
        if (type)
            put_filesystem(type);
        if (dev)
            ramq_destroy(dev);
    }
    bool ok() const { return inode != nullptr; }
    struct page *locked_page(unsigned long index)
    {
        return find_or_create_page(inode->i_mapping, index, GFP_KERNEL);
    }
    // The device's bytes at device block b.
    const unsigned char *disk(unsigned b) { return (unsigned char *)page_address(dev->pages[b / 4]) + (b % 4) * 1024; }
};

bool all_bytes(const void *p, unsigned char v, unsigned n)
{
    for (unsigned i = 0; i < n; i++)
        if (((const unsigned char *)p)[i] != v)
            return false;
    return true;
}

}  // namespace

KTEST(buffer, read_full_page_holes_errors_and_eof)
{
    // A page past the end of file: zeroed, up to date, no I/O.
    {
        fixture f(t, 4096);
        if (!f.ok())
            return;
        struct page *page = f.locked_page(3);
        block_read_full_page(page, tfs_get_block);
        wait_on_page_locked(page);
        KT_EXPECT_TRUE(t, PageUptodate(page));
        KT_EXPECT_TRUE(t, all_bytes(page_address(page), 0, PAGE_SIZE));
        KT_EXPECT_EQ(t, f.dev->nr_log, 0u);
        put_page(page);
    }
    // A hole reads as zeros; a failed mapping leaves the page in error,
    // and the other blocks are still read.
    {
        fixture f(t, 8192);
        if (!f.ok())
            return;
        tfs.holes = 1u << 1;
        tfs.err_block = 6;
        struct page *page = f.locked_page(0);
        block_read_full_page(page, tfs_get_block);
        wait_on_page_locked(page);
        const unsigned char *p = (const unsigned char *)page_address(page);
        KT_EXPECT_TRUE(t, PageUptodate(page));
        KT_EXPECT_TRUE(t, all_bytes(p, 0x40 + kFirst, 1024));
        KT_EXPECT_TRUE(t, all_bytes(p + 1024, 0, 1024));
        KT_EXPECT_TRUE(t, all_bytes(p + 3072, 0x40 + kFirst + 3, 1024));
        KT_EXPECT_TRUE(t, !PageMappedToDisk(page));
        put_page(page);
        page = f.locked_page(1);
        block_read_full_page(page, tfs_get_block);
        wait_on_page_locked(page);
        p = (const unsigned char *)page_address(page);
        KT_EXPECT_TRUE(t, !PageUptodate(page));
        KT_EXPECT_TRUE(t, PageError(page));
        KT_EXPECT_TRUE(t, all_bytes(p, 0x40 + kFirst + 4, 1024));
        KT_EXPECT_TRUE(t, all_bytes(p + 3072, 0x40 + kFirst + 7, 1024));
        put_page(page);
    }
}

KTEST(buffer, write_begin_reads_only_partial_edges)
{
    fixture f(t, 16384);
    if (!f.ok())
        return;
    struct page *page;
    void *fsdata;
    // 100 bytes in the middle of block 1 of a page not up to date: that
    // block is read first.
    KT_EXPECT_EQ(t, tfs_write_begin(nullptr, f.inode->i_mapping, 1024 + 300, 100, 0, &page, &fsdata), 0);
    KT_EXPECT_EQ(t, f.dev->nr_log, 1u);
    KT_EXPECT_EQ(t, f.dev->log[0].sector, (kFirst + 1) * 2);
    KT_EXPECT_EQ(t, f.dev->log[0].bytes, 1024u);
    // A copy that faulted after 10 bytes into a page not up to date is
    // not taken.
    KT_EXPECT_EQ(t, generic_write_end(nullptr, f.inode->i_mapping, 1024 + 300, 100, 10, page, fsdata), 0);
    // Whole blocks read nothing.
    f.dev->nr_log = 0;
    KT_EXPECT_EQ(t, tfs_write_begin(nullptr, f.inode->i_mapping, 4096 + 1024, 2048, 0, &page, &fsdata), 0);
    KT_EXPECT_EQ(t, f.dev->nr_log, 0u);
    memset((char *)page_address(page) + 1024, 0x11, 2048);
    KT_EXPECT_EQ(t, generic_write_end(nullptr, f.inode->i_mapping, 4096 + 1024, 2048, 2048, page, fsdata), 2048);
    // Only the written blocks are up to date, so the page is not.
    page = find_get_page(f.inode->i_mapping, 1);
    KT_EXPECT_TRUE(t, page && !PageUptodate(page) && PageDirty(page));
    KT_EXPECT_EQ(t, block_is_partially_uptodate(page, 1024, 2048), 1);
    KT_EXPECT_EQ(t, block_is_partially_uptodate(page, 1024, 2049), 0);
    KT_EXPECT_EQ(t, block_is_partially_uptodate(page, 0, 4096), 0);
    if (page)
        put_page(page);
}

KTEST(buffer, cont_write_begin_zero_fills_up_to_the_write)
{
    fixture f(t, 5000);
    if (!f.ok())
        return;
    loff_t bytes = 5000;
    tfs.bytes = &bytes;
    tfs.holes = ~0u << 5;  // blocks 5 and up are not allocated yet
    // Stale bytes in the cache past the counter must come out as zeros.
    struct page *page = f.locked_page(1);
    memset(page_address(page), 0x77, PAGE_SIZE);
    unlock_page(page);
    put_page(page);
    struct page *wpage;
    void *fsdata;
    KT_EXPECT_EQ(t, tfs_write_begin(nullptr, f.inode->i_mapping, 20000, 10, 0, &wpage, &fsdata), 0);
    // Rounded up to 5120 first, then advanced by every allocation.
    KT_EXPECT_EQ(t, bytes, (loff_t)20 * 1024);
    page = find_get_page(f.inode->i_mapping, 1);
    KT_EXPECT_TRUE(t, page && all_bytes((char *)page_address(page) + (5000 - 4096), 0, 8192 - 5000));
    // The block the counter ended in was read before its tail was zeroed.
    KT_EXPECT_TRUE(t, page && all_bytes(page_address(page), 0x40 + kFirst + 4, 5000 - 4096));
    if (page)
        put_page(page);
    for (unsigned long i = 2; i < 4; i++) {
        page = find_get_page(f.inode->i_mapping, i);
        KT_EXPECT_TRUE(t, page && PageUptodate(page) && all_bytes(page_address(page), 0, PAGE_SIZE));
        if (page)
            put_page(page);
    }
    KT_EXPECT_TRUE(t, all_bytes(page_address(wpage), 0, 19999 - 16384 + 1));
    KT_EXPECT_EQ(t, generic_write_end(nullptr, f.inode->i_mapping, 20000, 10, 10, wpage, fsdata), 10);
    KT_EXPECT_EQ(t, i_size_read(f.inode), (loff_t)20010);
}

KTEST(buffer, truncate_invalidate_and_bmap)
{
    fixture f(t, 8192);
    if (!f.ok())
        return;
    // A size on a block boundary touches no page.
    KT_EXPECT_EQ(t, block_truncate_page(f.inode->i_mapping, 3072, tfs_get_block), 0);
    KT_EXPECT_TRUE(t, find_get_page(f.inode->i_mapping, 0) == nullptr);
    // Otherwise the tail of the block is read and zeroed.
    KT_EXPECT_EQ(t, block_truncate_page(f.inode->i_mapping, 1024 + 100, tfs_get_block), 0);
    struct page *page = find_lock_page(f.inode->i_mapping, 0);
    KT_EXPECT_TRUE(t, page && page_has_buffers(page));
    if (!page)
        return;
    const unsigned char *p = (const unsigned char *)page_address(page);
    KT_EXPECT_TRUE(t, all_bytes(p + 1024, 0x40 + kFirst + 1, 100));
    KT_EXPECT_TRUE(t, all_bytes(p + 1124, 0, 924));
    KT_EXPECT_TRUE(t, buffer_dirty(page_buffers(page)->b_this_page));
    // Invalidating from 1024 keeps the first buffer and the ring.
    struct buffer_head *head = page_buffers(page);
    set_buffer_mapped(head);
    block_invalidatepage(page, 1024, PAGE_SIZE - 1024);
    KT_EXPECT_TRUE(t, page_has_buffers(page) && buffer_mapped(head));
    for (struct buffer_head *bh = head->b_this_page; bh != head; bh = bh->b_this_page)
        KT_EXPECT_TRUE(t, !buffer_mapped(bh) && !buffer_dirty(bh));
    unlock_page(page);
    put_page(page);
    tfs.holes = 1u << 2;
    KT_EXPECT_EQ(t, generic_block_bmap(f.inode->i_mapping, 1, tfs_get_block), kFirst + 1);
    KT_EXPECT_EQ(t, generic_block_bmap(f.inode->i_mapping, 2, tfs_get_block), (sector_t)0);
}

KTEST(buffer, write_full_page_tail_and_busy_buffers)
{
    fixture f(t, 4096 + 1500);
    if (!f.ok())
        return;
    // The page straddling the end: every block dirty, bytes past the end
    // written as zeros. Without data integrity a locked buffer is skipped
    // and the page stays dirty for later.
    struct page *page = f.locked_page(1);
    memset(page_address(page), 0x33, PAGE_SIZE);
    SetPageUptodate(page);
    create_empty_buffers(page, 1024, (1 << BH_Uptodate) | (1 << BH_Dirty));
    __set_page_dirty_nobuffers(page);
    struct buffer_head *busy = page_buffers(page);
    lock_buffer(busy);
    clear_page_dirty_for_io(page);
    struct writeback_control wbc = {};
    wbc.nr_to_write = 1;
    wbc.sync_mode = WB_SYNC_NONE;
    KT_EXPECT_EQ(t, block_write_full_page(page, tfs_get_block, &wbc), 0);
    wait_on_page_writeback(page);
    KT_EXPECT_TRUE(t, PageDirty(page) && buffer_dirty(busy));
    KT_EXPECT_EQ(t, f.dev->nr_log, 1u);
    KT_EXPECT_EQ(t, f.dev->log[0].sector, (kFirst + 5) * 2);
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 5), 0x33, 1500 - 1024));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 5) + 1500 - 1024, 0, 2048 - 1500));
    // The blocks wholly past the end were cleaned, not written.
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 6), 0x40 + kFirst + 6, 1024));
    unlock_buffer(busy);
    put_page(page);
}

KTEST(buffer, page_mkwrite_past_4gib_stops_at_the_end)
{
    // A file of 4 GiB + 100 bytes: the fault on its last page prepares
    // only the 100 bytes, so only the first block is mapped and dirtied.
    fixture f(t, (4LL << 30) + 100);
    if (!f.ok())
        return;
    struct file file = {};
    file.f_inode = f.inode;
    struct vm_area_struct vma = {};
    vma.vm_file = &file;
    struct vm_fault vmf = {};
    struct page *page = f.locked_page(1ul << 20);
    SetPageUptodate(page);
    unlock_page(page);
    vmf.page = page;
    KT_EXPECT_EQ(t, __block_page_mkwrite(&vma, &vmf, tfs_get_block), 0);
    KT_EXPECT_TRUE(t, PageLocked(page) && PageDirty(page));
    KT_EXPECT_EQ(t, tfs.calls, 1);
    struct buffer_head *head = page_buffers(page);
    KT_EXPECT_TRUE(t, buffer_mapped(head) && buffer_dirty(head));
    for (struct buffer_head *bh = head->b_this_page; bh != head; bh = bh->b_this_page)
        KT_EXPECT_TRUE(t, !buffer_mapped(bh));
    // Dropped with the page: nothing of it reaches the device.
    struct buffer_head *bh = head;
    do
        clear_buffer_dirty(bh);
    while ((bh = bh->b_this_page) != head);
    clear_page_dirty_for_io(page);
    unlock_page(page);
    put_page(page);
}

KTEST(mpage, read_one_bio_or_buffers)
{
    fixture f(t, 3 * 4096);
    if (!f.ok())
        return;
    // Contiguous pages of a read-ahead batch go out as one command.
    LIST_HEAD(pages);
    for (unsigned long i = 0; i < 3; i++) {
        struct page *page = alloc_page(GFP_KERNEL);
        page->index = i;
        list_add(&page->lru, &pages);
    }
    KT_EXPECT_EQ(t, mpage_readpages(f.inode->i_mapping, &pages, 3, tfs_get_block), 0);
    for (unsigned long i = 0; i < 3; i++) {
        struct page *page = find_get_page(f.inode->i_mapping, i);
        KT_EXPECT_TRUE(t, page != nullptr);
        if (!page)
            continue;
        wait_on_page_locked(page);
        KT_EXPECT_TRUE(t, PageUptodate(page) && !page_has_buffers(page));
        KT_EXPECT_TRUE(t, all_bytes((char *)page_address(page) + 2048, 0x40 + kFirst + i * 4 + 2, 1024));
        put_page(page);
    }
    KT_EXPECT_EQ(t, f.dev->nr_log, 1u);
    KT_EXPECT_EQ(t, f.dev->log[0].bytes, 3u * 4096);
    // A hole followed by data goes through buffer heads.
    truncate_inode_pages(f.inode->i_mapping, 0);
    tfs.holes = 1u << 0;
    struct page *page = f.locked_page(0);
    mpage_readpage(page, tfs_get_block);
    wait_on_page_locked(page);
    KT_EXPECT_TRUE(t, PageUptodate(page) && page_has_buffers(page));
    KT_EXPECT_TRUE(t, all_bytes(page_address(page), 0, 1024));
    KT_EXPECT_TRUE(t, all_bytes((char *)page_address(page) + 1024, 0x40 + kFirst + 1, 1024));
    put_page(page);
    // A page wholly in a hole is zeroed without I/O.
    tfs.holes = 0xf0;
    f.dev->nr_log = 0;
    page = f.locked_page(1);
    mpage_readpage(page, tfs_get_block);
    KT_EXPECT_TRUE(t, !PageLocked(page) && PageUptodate(page) && all_bytes(page_address(page), 0, PAGE_SIZE));
    KT_EXPECT_EQ(t, f.dev->nr_log, 0u);
    put_page(page);
}

KTEST(mpage, writepages_merges_and_zeroes_the_tail)
{
    fixture f(t, 5000);
    if (!f.ok())
        return;
    // Two dirty pages without buffers, the second straddling the end.
    for (unsigned long i = 0; i < 2; i++) {
        struct page *page = f.locked_page(i);
        memset(page_address(page), 0x21 + i, PAGE_SIZE);
        SetPageUptodate(page);
        __set_page_dirty_nobuffers(page);
        unlock_page(page);
        put_page(page);
    }
    struct writeback_control wbc = {};
    wbc.nr_to_write = 16;
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.range_end = LLONG_MAX;
    KT_EXPECT_EQ(t, mpage_writepages(f.inode->i_mapping, &wbc, tfs_get_block), 0);
    KT_EXPECT_EQ(t, filemap_fdatawait(f.inode->i_mapping), 0);
    // One command for both pages, up to the file's last block; the bytes
    // past the end went out as zeros.
    KT_EXPECT_EQ(t, f.dev->nr_log, 1u);
    KT_EXPECT_EQ(t, f.dev->log[0].bytes, 4096u + 1024);
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst), 0x21, 1024));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 4), 0x22, 904));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 4) + 904, 0, 120));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 5), 0x40 + kFirst + 5, 1024));
    // A page with a clean mapped buffer is written by the mapping's own
    // writepage, not as part of a bio; the single-page form refuses it.
    struct page *page = f.locked_page(0);
    create_empty_buffers(page, 1024, (1 << BH_Uptodate) | (1 << BH_Mapped) | (1 << BH_Dirty));
    unsigned i = 0;
    for (struct buffer_head *bh = page_buffers(page); i < 4; bh = bh->b_this_page, i++) {
        bh->b_bdev = f.dev->bdev;
        bh->b_blocknr = kFirst + i;
    }
    clear_buffer_dirty(page_buffers(page)->b_this_page);
    KT_EXPECT_EQ(t, mpage_writepage(page, tfs_get_block, &wbc), -EAGAIN);
    f.dev->nr_log = 0;
    KT_EXPECT_EQ(t, nobh_writepage(page, tfs_get_block, &wbc), 0);
    wait_on_page_writeback(page);
    // The buffer path wrote the three dirty blocks, never the whole page.
    KT_EXPECT_TRUE(t, f.dev->nr_log >= 2u);
    for (unsigned n = 0; n < f.dev->nr_log; n++)
        KT_EXPECT_TRUE(t, f.dev->log[n].bytes < 4096u);
    put_page(page);
}

namespace {

// A direct request over kernel pages, through a file on the test inode.
struct dio_call {
    struct file file = {};
    struct kiocb iocb = {};
    struct bio_vec bv[2] = {};
    struct iov_iter iter = {};

    ssize_t run(fixture &f, int rw, struct page *page, unsigned offset, unsigned len, loff_t pos, int flags)
    {
        file.f_mapping = f.inode->i_mapping;
        iocb.ki_filp = &file;
        iocb.ki_pos = pos;
        bv[0] = {page, len, offset};
        iov_iter_bvec(&iter, rw | ITER_BVEC, bv, 1, len);
        return __blockdev_direct_IO(&iocb, f.inode, f.dev->bdev, &iter, pos, tfs_get_block, nullptr, nullptr, flags);
    }
};

}  // namespace

KTEST(dio, alignment_holes_and_end_of_file)
{
    fixture f(t, 6144 + 100);
    if (!f.ok())
        return;
    struct page *page = alloc_page(GFP_KERNEL);
    dio_call c;
    // Offsets need the device's 512-byte alignment at least.
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 1024, 1000, 0), -EINVAL);
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 0, 1024, 0), 0);
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 1024, 7168, 0), 0);
    // A hole reads as zeros; blocks around it come from the disk.
    tfs.holes = 1u << 1;
    memset(page_address(page), 0xee, PAGE_SIZE);
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 4096, 0, 0), 4096);
    const unsigned char *p = (const unsigned char *)page_address(page);
    KT_EXPECT_TRUE(t, all_bytes(p, 0x40 + kFirst, 1024));
    KT_EXPECT_TRUE(t, all_bytes(p + 1024, 0, 1024));
    KT_EXPECT_TRUE(t, all_bytes(p + 3072, 0x40 + kFirst + 3, 1024));
    // A read past the end is cut at the size; at 512-byte alignment
    // (block factor 1) it starts in the middle of a file block.
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 4096, 4096, 0), 2048 + 100);
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 1024, 4096 + 512, 0), 1024);
    KT_EXPECT_TRUE(t, all_bytes(p, 0x40 + kFirst + 4, 512));
    KT_EXPECT_TRUE(t, all_bytes(p + 512, 0x40 + kFirst + 5, 512));
    // Skipping holes: a write stops at the first hole inside the file.
    tfs.holes = 1u << 2;
    memset(page_address(page), 0x99, PAGE_SIZE);
    KT_EXPECT_EQ(t, c.run(f, WRITE, page, 0, 4096, 0, DIO_SKIP_HOLES), 2048);
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 1), 0x99, 1024));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 2), 0x40 + kFirst + 2, 1024));
    __free_page(page);
}

KTEST(dio, new_blocks_zeroed_around_partial_writes)
{
    fixture f(t, 8192);
    if (!f.ok())
        return;
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 0x5a, PAGE_SIZE);
    dio_call c;
    // 512 bytes into the second half of a new block, then into the first
    // half of another: the rest of each block is written with zeros.
    tfs.holes = (1u << 1) | (1u << 3);
    KT_EXPECT_EQ(t, c.run(f, WRITE, page, 0, 512, 1024 + 512, 0), 512);
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 1), 0, 512));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 1) + 512, 0x5a, 512));
    KT_EXPECT_EQ(t, c.run(f, WRITE, page, 0, 512, 3072, 0), 512);
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 3), 0x5a, 512));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 3) + 512, 0, 512));
    // An existing block keeps what the write does not cover.
    KT_EXPECT_EQ(t, c.run(f, WRITE, page, 0, 512, 4096 + 512, 0), 512);
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 4), 0x40 + kFirst + 4, 512));
    KT_EXPECT_TRUE(t, all_bytes(f.disk(kFirst + 4) + 512, 0x5a, 512));
    __free_page(page);
}

KTEST(dio, locking_read_flushes_the_cache_and_maps_under_the_mutex)
{
    fixture f(t, 8192);
    if (!f.ok())
        return;
    // A dirty cached block reaches the disk before the direct read (the
    // file's super block writes back through the device for this case).
    struct backing_dev_info *saved_bdi = f.inode->i_sb->s_bdi;
    f.inode->i_sb->s_bdi = &f.dev->q->backing_dev_info;
    struct page *cached;
    void *fsdata;
    KT_EXPECT_EQ(t, tfs_write_begin(nullptr, f.inode->i_mapping, 0, 1024, 0, &cached, &fsdata), 0);
    memset(page_address(cached), 0x77, 1024);
    KT_EXPECT_EQ(t, generic_write_end(nullptr, f.inode->i_mapping, 0, 1024, 1024, cached, fsdata), 1024);
    struct page *page = alloc_page(GFP_KERNEL);
    dio_call c;
    tfs.calls = tfs.locked_calls = 0;
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 2048, 0, DIO_LOCKING), 2048);
    f.inode->i_sb->s_bdi = saved_bdi;
    KT_EXPECT_TRUE(t, all_bytes(page_address(page), 0x77, 1024));
    KT_EXPECT_TRUE(t, tfs.calls > 0 && tfs.locked_calls == tfs.calls);
    KT_EXPECT_TRUE(t, !mutex_is_locked(&f.inode->i_mutex));
    // Without the flag nothing is locked.
    tfs.calls = tfs.locked_calls = 0;
    KT_EXPECT_EQ(t, c.run(f, READ, page, 0, 1024, 0, 0), 1024);
    KT_EXPECT_EQ(t, tfs.locked_calls, 0);
    __free_page(page);
}
