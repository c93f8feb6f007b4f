// Readahead windows on a file whose pages are "read" by a counting
// readpage: the sizes, positions and marks the on-demand algorithm
// chooses, forced reads and their limits.
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>

namespace {

int pages_read;

int counting_readpage(struct file *file, struct page *page)
{
    pages_read++;
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

const struct address_space_operations counting_aops = {.readpage = counting_readpage};

// A file of the given number of pages whose reads are counted.
struct test_file {
    struct path path;
    struct address_space *mapping;
    const struct address_space_operations *saved;

    bool open(const char *name, unsigned long pages)
    {
        long fd = sys_open(name, O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            return false;
        sys_close(fd);
        if (kern_path(name, 0, &path))
            return false;
        struct inode *inode = path.dentry->d_inode;
        mapping = inode->i_mapping;
        saved = mapping->a_ops;
        mapping->a_ops = &counting_aops;
        i_size_write(inode, (loff_t)pages << PAGE_SHIFT);
        return true;
    }
    void reset(unsigned long pages)
    {
        truncate_inode_pages(mapping, 0);
        i_size_write(mapping->host, (loff_t)pages << PAGE_SHIFT);
        pages_read = 0;
    }
    void close()
    {
        truncate_inode_pages(mapping, 0);
        i_size_write(mapping->host, 0);
        mapping->a_ops = saved;
        path_put(&path);
    }
    bool cached(unsigned long i)
    {
        struct page *p = find_get_page(mapping, i);
        if (p)
            put_page(p);
        return p != nullptr;
    }
    bool marked(unsigned long i)
    {
        struct page *p = find_get_page(mapping, i);
        bool m = p && test_bit(PG_reclaim, &p->flags);
        if (p)
            put_page(p);
        return m;
    }
};

void fresh_state(struct file_ra_state *ra)
{
    *ra = {};
    ra->ra_pages = 32;
    ra->prev_pos = -1;
}

}  // namespace

KTEST(readahead, sequential_windows_grow_and_carry_marks)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ra1", 0755), 0);
    test_file f;
    KT_EXPECT_TRUE(t, f.open("/ra1/seq", 1024));
    f.reset(1024);
    struct file_ra_state ra;
    fresh_state(&ra);
    struct {
        unsigned long start;
        unsigned size, async_size, mark;
    } expected[] = {{0, 4, 3, 1}, {4, 8, 8, 4}, {12, 16, 16, 12}, {28, 32, 32, 28}, {60, 32, 32, 60}, {92, 32, 32, 92}};
    unsigned seen = 0;
    for (unsigned long i = 0; i < 64; i++) {
        struct page *page = find_get_page(f.mapping, i);
        unsigned long before = ra.start;
        unsigned before_size = ra.size;
        if (!page)
            page_cache_sync_readahead(f.mapping, &ra, nullptr, i, 1);
        else if (test_bit(PG_reclaim, &page->flags))
            page_cache_async_readahead(f.mapping, &ra, nullptr, page, i, 1);
        if (page)
            put_page(page);
        if (ra.start == before && ra.size == before_size && i)
            continue;
        if (seen < ARRAY_SIZE(expected)) {
            auto &e = expected[seen];
            if (ra.start != e.start || ra.size != e.size || ra.async_size != e.async_size || !f.marked(e.mark))
                ktest_fail(t, __FILE__, __LINE__, "window %u is %lu+%u (async %u), expected %lu+%u (async %u, mark %u)",
                           seen, ra.start, ra.size, ra.async_size, e.start, e.size, e.async_size, e.mark);
        }
        seen++;
    }
    KT_EXPECT_EQ(t, seen, ARRAY_SIZE(expected));
    KT_EXPECT_EQ(t, pages_read, 124);
    f.close();
}

KTEST(readahead, large_random_and_forced_reads)
{
    KT_EXPECT_EQ(t, sys_mkdir("/ra2", 0755), 0);
    test_file f;
    KT_EXPECT_TRUE(t, f.open("/ra2/f", 2048));
    struct file_ra_state ra;

    // An oversized request takes two maximal windows at once.
    f.reset(2048);
    fresh_state(&ra);
    page_cache_sync_readahead(f.mapping, &ra, nullptr, 200, 600);
    KT_EXPECT_EQ(t, pages_read, 64);
    KT_EXPECT_TRUE(t, f.cached(200) && f.cached(263) && !f.cached(264));
    KT_EXPECT_TRUE(t, f.marked(232) && !f.marked(200));

    // A random read with nothing cached before it reads just itself and
    // leaves the window alone.
    f.reset(2048);
    fresh_state(&ra);
    ra.start = 5;
    ra.size = 7;
    ra.prev_pos = 0;
    page_cache_sync_readahead(f.mapping, &ra, nullptr, 1000, 2);
    KT_EXPECT_EQ(t, pages_read, 2);
    KT_EXPECT_EQ(t, ra.start, 5UL);
    KT_EXPECT_EQ(t, ra.size, 7U);

    // Forced reads stop at 512 pages, at the end of the file, and read
    // nothing from an empty file.
    f.reset(2048);
    KT_EXPECT_EQ(t, force_page_cache_readahead(f.mapping, nullptr, 0, 1000), 0);
    KT_EXPECT_EQ(t, pages_read, 512);
    f.reset(10);
    KT_EXPECT_EQ(t, force_page_cache_readahead(f.mapping, nullptr, 0, 100), 0);
    KT_EXPECT_EQ(t, pages_read, 10);
    f.reset(0);
    KT_EXPECT_EQ(t, __do_page_cache_readahead(f.mapping, nullptr, 0, 8, 0), 0);

    // readahead(2) needs a descriptor open for reading.
    f.reset(16);
    long fd = sys_open("/ra2/f", O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_readahead((int)fd, 0, 4096), -EBADF);
    sys_close(fd);
    fd = sys_open("/ra2/f", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_readahead((int)fd, 4096, 3 * 4096), 0);
    KT_EXPECT_EQ(t, pages_read, 3);
    KT_EXPECT_TRUE(t, f.cached(1) && f.cached(3) && !f.cached(0) && !f.cached(4));
    sys_close(fd);
    f.close();
}
