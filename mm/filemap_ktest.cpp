// The page cache's lock-free lookups, shadow entries, and truncation of
// boundary pages; a lookup on the second processor racing with insertion
// and removal on the first.
#include <asm/processor.h>
#include <vexlo/atomic.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/uio.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/workingset.h>

#define KT_ASSERT_TRUE(t, cond)     \
    do {                            \
        bool ok_ = (cond);          \
        KT_EXPECT_TRUE(t, ok_);     \
        if (!ok_)                   \
            return;                 \
    } while (0)

namespace {

struct cache_file {
    struct path path;
    struct address_space *mapping = nullptr;

    bool open(const char *name)
    {
        long fd = sys_open(name, O_RDWR | O_CREAT, 0644);
        if (fd < 0)
            return false;
        sys_close(fd);
        if (kern_path(name, 0, &path))
            return false;
        mapping = path.dentry->d_inode->i_mapping;
        return true;
    }
    // A page of the given byte at index i, up to date and unlocked.
    bool fill(unsigned long i, int byte)
    {
        struct page *p = find_or_create_page(mapping, i, GFP_KERNEL);
        if (!p)
            return false;
        memset(page_address(p), byte, PAGE_SIZE);
        SetPageUptodate(p);
        unlock_page(p);
        put_page(p);
        return true;
    }
    void close(const char *name)
    {
        truncate_inode_pages(mapping, 0);
        i_size_write(mapping->host, 0);
        path_put(&path);
        sys_unlink(name);
    }
};

constexpr unsigned long kShadow = 0x1000 | 2;  // bit 1: not a page

void put_shadow(struct address_space *m, unsigned long index)
{
    spin_lock_irq(&m->tree_lock);
    struct radix_tree_node *node;
    void **slot;
    if (!__radix_tree_create(&m->page_tree, (radix_index_t)index, &node, &slot)) {
        radix_tree_replace_slot(slot, (void *)kShadow);
        if (node)
            node->count += WORKINGSET_SHADOW_UNIT;  // shadows count above the pages
        m->nrshadows++;
    }
    spin_unlock_irq(&m->tree_lock);
}

void take_shadow(struct address_space *m, unsigned long index)
{
    struct radix_tree_node *node;
    void **slot;
    spin_lock_irq(&m->tree_lock);
    if (__radix_tree_lookup(&m->page_tree, (radix_index_t)index, &node, &slot)) {
        radix_tree_replace_slot(slot, nullptr);
        m->nrshadows--;
        if (node) {
            node->count -= WORKINGSET_SHADOW_UNIT;
            // A node the page cache listed for the shadow shrinker leaves
            // the list with its last shadow.
            if (!workingset_node_shadows(node) && !list_empty(&node->private_list))
                list_lru_del(&workingset_shadow_nodes, &node->private_list);
            __radix_tree_delete_node(&m->page_tree, node);
        }
    }
    spin_unlock_irq(&m->tree_lock);
}

}  // namespace

KTEST(pagecache, lookups_shadows_and_flags)
{
    cache_file f;
    KT_ASSERT_TRUE(t, f.open("/pc_lookup"));
    struct address_space *m = f.mapping;
    KT_EXPECT_TRUE(t, f.fill(0, 'a') && f.fill(1, 'b') && f.fill(3, 'd'));
    KT_EXPECT_EQ(t, m->nrpages, 3u);

    // A shadow is returned by find_get_entry, never as a page.
    put_shadow(m, 2);
    KT_EXPECT_EQ(t, (unsigned long)find_get_entry(m, 2), kShadow);
    KT_EXPECT_TRUE(t, find_get_page(m, 2) == nullptr);
    struct page *pages[8];
    KT_EXPECT_EQ(t, find_get_pages(m, 0, 8, pages), 3u);
    for (int i = 0; i < 3; i++)
        put_page(pages[i]);
    KT_EXPECT_EQ(t, find_get_pages_contig(m, 0, 8, pages), 2u);  // stops at the shadow
    put_page(pages[0]);
    put_page(pages[1]);
    KT_EXPECT_EQ(t, find_get_pages_contig(m, 4, 8, pages), 0u);  // starts at a hole
    struct page *entries[8];
    unsigned long indices[8];
    unsigned n = find_get_entries(m, 1, 8, entries, indices);
    KT_EXPECT_EQ(t, n, 3u);
    if (n == 3) {
        KT_EXPECT_EQ(t, indices[1], 2ul);
        KT_EXPECT_EQ(t, (unsigned long)entries[1], kShadow);
        put_page(entries[0]);
        put_page(entries[2]);
    }
    KT_EXPECT_EQ(t, page_cache_next_hole(m, 0, 10), 2ul);

    // Creation consumes the shadow.
    struct page *p = pagecache_get_page(m, 2, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
    KT_ASSERT_TRUE(t, p != nullptr);
    KT_EXPECT_TRUE(t, PageLocked(p));
    KT_EXPECT_EQ(t, m->nrshadows, 0u);
    KT_EXPECT_EQ(t, m->nrpages, 4u);

    // A locked page with FGP_NOWAIT: none, and no reference left behind.
    int count = page_count(p);
    KT_EXPECT_TRUE(t, pagecache_get_page(m, 2, FGP_LOCK | FGP_NOWAIT, 0) == nullptr);
    KT_EXPECT_EQ(t, page_count(p), count);
    unlock_page(p);
    put_page(p);

    // Nothing tagged: 0, index untouched.
    unsigned long idx = 1;
    KT_EXPECT_EQ(t, find_get_pages_tag(m, &idx, PAGECACHE_TAG_TOWRITE, 8, pages), 0u);
    KT_EXPECT_EQ(t, idx, 1ul);
    KT_EXPECT_EQ(t, page_cache_next_hole(m, 0, 4), 4ul);

    // Truncation clears shadows as well as pages; tmpfs leaves its own
    // entries to itself, and truncation still ends.
    put_shadow(m, 9);
    truncate_inode_pages(m, 0);
    KT_EXPECT_EQ(t, m->nrpages, 0u);
    if (!shmem_mapping(m)) {
        KT_EXPECT_EQ(t, m->nrshadows, 0u);
        KT_EXPECT_TRUE(t, find_get_entry(m, 9) == nullptr);
    } else {
        KT_EXPECT_EQ(t, (unsigned long)find_get_entry(m, 9), kShadow);
        take_shadow(m, 9);
    }
    f.close("/pc_lookup");
}

KTEST(pagecache, truncation_zeroes_boundaries_and_invalidates)
{
    cache_file f;
    KT_ASSERT_TRUE(t, f.open("/pc_trunc"));
    struct address_space *m = f.mapping;
    struct {
        loff_t start, end;               // byte range removed
        unsigned long left;              // pages left
        unsigned zero_page, zero_from, zero_to;  // zeroed span, if any
    } cases[] = {
        {5000, -1, 2, 1, 904, 4096},    // truncate to 5000: page 2 goes
        {100, 199, 3, 0, 100, 200},      // within one page: nothing goes
        {4096, 8191, 2, 9, 0, 0},        // exactly page 1
    };
    for (auto &c : cases) {
        for (unsigned long i = 0; i < 3; i++)
            KT_EXPECT_TRUE(t, f.fill(i, 'x'));
        i_size_write(m->host, 3 * PAGE_SIZE);
        truncate_inode_pages_range(m, c.start, c.end);
        KT_EXPECT_EQ(t, m->nrpages, c.left);
        if (c.zero_page < 3) {
            struct page *p = find_get_page(m, c.zero_page);
            KT_ASSERT_TRUE(t, p != nullptr);
            const char *d = static_cast<const char *>(page_address(p));
            bool ok = d[c.zero_from - 1] == 'x' && (c.zero_to == PAGE_SIZE || d[c.zero_to] == 'x');
            for (unsigned b = c.zero_from; b < c.zero_to; b++)
                ok &= d[b] == 0;
            KT_EXPECT_TRUE(t, ok);
            put_page(p);
        }
        truncate_inode_pages(m, 0);
    }

    // Invalidation drops clean unused pages only and counts them.
    for (unsigned long i = 0; i < 4; i++)
        KT_EXPECT_TRUE(t, f.fill(i, 'y'));
    lru_add_drain();  // pages waiting for the lists hold a reference
    struct page *held = find_get_page(m, 1);
    struct page *locked = find_lock_page(m, 2);
    KT_EXPECT_EQ(t, invalidate_mapping_pages(m, 0, 10), 2ul);
    KT_EXPECT_EQ(t, m->nrpages, 2u);
    unlock_page(locked);
    put_page(locked);
    put_page(held);
    KT_EXPECT_EQ(t, invalidate_inode_pages2(m), 0);
    KT_EXPECT_EQ(t, m->nrpages, 0u);
    f.close("/pc_trunc");
}

// A page-cache page written while its file has no user mapping is only
// marked; the mark is cleared when the page gets mapped.
KTEST(pagecache, kernel_writes_mark_unmapped_pages)
{
    cache_file f;
    KT_ASSERT_TRUE(t, f.open("/pc_dcache"));
    KT_ASSERT_TRUE(t, f.fill(0, 'z'));
    struct page *p = find_get_page(f.mapping, 0);
    KT_ASSERT_TRUE(t, p != nullptr);
    clear_bit(PG_arch_1, &p->flags);
    flush_dcache_page(p);
    KT_EXPECT_TRUE(t, test_bit(PG_arch_1, &p->flags));
    put_page(p);
    f.close("/pc_dcache");
}

namespace {

constexpr unsigned long kRacePages = 8;
constexpr int kRaceRounds = 300;

struct race {
    struct address_space *mapping;
    atomic_t stop;
    atomic_t done;
    int wrong;  // pages returned that were never at the index asked for
    int found;
};

int race_reader(void *arg)
{
    auto *r = static_cast<race *>(arg);
    while (!atomic_read(&r->stop)) {
        for (unsigned long i = 0; i < kRacePages; i++) {
            struct page *p = find_get_page(r->mapping, i);
            if (!p)
                continue;
            r->found++;
            // Removal keeps index, and our reference keeps the page from
            // being reused: it must be the page of this index.
            if (p->index != i || (p->mapping && p->mapping != r->mapping))
                r->wrong++;
            put_page(p);
        }
        struct page *batch[kRacePages];
        unsigned n = find_get_pages(r->mapping, 0, kRacePages, batch);
        for (unsigned j = 0; j < n; j++) {
            if (batch[j]->index >= kRacePages)
                r->wrong++;
            put_page(batch[j]);
        }
    }
    atomic_set(&r->done, 1);
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (!kthread_should_stop())
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

}  // namespace

KTEST(pagecache, lookups_race_with_removal_on_the_other_cpu)
{
    if (!cpu_online(1))
        return;
    cache_file f;
    KT_ASSERT_TRUE(t, f.open("/pc_race"));
    race r = {};
    r.mapping = f.mapping;
    struct task_struct *k = kthread_create_on_cpu(race_reader, &r, 1, "pcrace/%u");
    KT_ASSERT_TRUE(t, !IS_ERR(k));
    kthread_unpark(k);
    bool filled = true;
    for (int round = 0; round < kRaceRounds; round++) {
        for (unsigned long i = 0; i < kRacePages; i++)
            filled &= f.fill(i, round);
        truncate_inode_pages(f.mapping, (loff_t)(round % kRacePages) << PAGE_SHIFT);
        truncate_inode_pages(f.mapping, 0);
    }
    atomic_set(&r.stop, 1);
    for (long i = 0; i < 20000000 && !atomic_read(&r.done); i++)
        cpu_relax();
    KT_EXPECT_EQ(t, atomic_read(&r.done), 1);
    kthread_stop(k);
    KT_EXPECT_TRUE(t, filled);
    KT_EXPECT_EQ(t, r.wrong, 0);
    KT_EXPECT_EQ(t, f.mapping->nrpages, 0u);
    f.close("/pc_race");
}

// The file-size limit and the non-large-file limit shorten or refuse a
// write at the position it would start from.
KTEST(pagecache, write_checks_limits)
{
    struct file *file = filp_open("/pc_limits", O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    KT_ASSERT_TRUE(t, !IS_ERR(file));
    static char buf[8192];
    struct {
        unsigned long fsize;
        unsigned flags;
        loff_t pos;
        ssize_t want;
    } cases[] = {
        {4096, O_LARGEFILE, 4000, 96},
        {4096, O_LARGEFILE, 4096, -EFBIG},
        {RLIM_INFINITY, 0, 0x80000000LL - 10, 9},
        {RLIM_INFINITY, 0, 0x7fffffffLL, -EFBIG},
        {RLIM_INFINITY, O_LARGEFILE, 0, 8192},
    };
    unsigned long saved = current->signal->rlim[RLIMIT_FSIZE].rlim_cur;
    unsigned saved_flags = file->f_flags;
    for (auto &c : cases) {
        current->signal->rlim[RLIMIT_FSIZE].rlim_cur = c.fsize;
        file->f_flags = (saved_flags & ~O_LARGEFILE) | c.flags;
        struct kiocb kiocb = {};
        kiocb.ki_filp = file;
        kiocb.ki_pos = c.pos;
        struct kvec kv = {buf, sizeof(buf)};
        struct iov_iter it;
        iov_iter_kvec(&it, WRITE | ITER_KVEC, &kv, 1, sizeof(buf));
        KT_EXPECT_EQ(t, generic_write_checks(&kiocb, &it), c.want);
    }
    current->signal->rlim[RLIMIT_FSIZE].rlim_cur = saved;
    file->f_flags = saved_flags;
    fput(file);
    sys_unlink("/pc_limits");
}
