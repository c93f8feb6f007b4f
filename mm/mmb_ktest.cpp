// In-kernel cases for shared memory areas (shared anonymous and tmpfs
// mappings, write seals against pinned pages), copies between address
// spaces, file advice, and the LRU lists with their page batches.
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <uapi/asm/fcntl.h>
#include <uapi/asm/mman.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/pagevec.h>
#include <vexlo/sched.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/uio.h>
#include <vexlo/vmalloc.h>
#include <vexlo/vmstat.h>

extern "C" ssize_t process_vm_rw_mm(struct task_struct *task, struct mm_struct *mm, struct iov_iter *iter,
                                    const struct iovec *rvec, unsigned long riovcnt, int vm_write);
extern "C" long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
extern "C" long sys_process_vm_readv(int pid, const struct iovec *lvec, unsigned long liovcnt,
                                     const struct iovec *rvec, unsigned long riovcnt, unsigned long flags);

namespace {

// The test thread borrows a fresh address space for the life of the
// fixture, then gives it back and lets it go.
class Space {
  public:
    Space()
    {
        mm = mm_alloc();
        if (!mm)
            return;
        mm->mmap_base = 0x2aaab000;
        mm->get_unmapped_area = arch_get_unmapped_area;
        old_fs_ = get_fs();
        set_fs(USER_DS);
        use_mm(mm);
    }
    ~Space()
    {
        if (!mm)
            return;
        set_fs(old_fs_);
        unuse_mm(mm);
        current->active_mm = nullptr;
        tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
        mm->cpu_vm_mask = 0;
        local_flush_tlb_mm(mm);
        mmdrop(mm);
        mmput(mm);
    }
    struct mm_struct *mm = nullptr;

  private:
    unsigned long old_fs_ = 0;
};

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *d = pgd_offset(mm, addr);
    if (pgd_none(*d))
        return nullptr;
    pte_t *p = pte_offset(d, addr);
    if (!pte_present(*p))
        return nullptr;
    return pfn_to_page(pte_pfn(*p));
}

// A file whose pages are filled by a pattern and stay clean.
int pat_readpage(struct file *, struct page *page)
{
    memset(page_address(page), (int)(0x40 + page->index), PAGE_SIZE);
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}
const struct address_space_operations pat_aops = {.readpage = pat_readpage};
const struct file_operations pat_fops = {};

struct PatFile {
    struct super_block sb;
    struct inode inode;
    struct file file;
    explicit PatFile(loff_t size)
    {
        memset(&sb, 0, sizeof sb);
        init_waitqueue_head(&sb.s_writers.wait);
        init_waitqueue_head(&sb.s_writers.wait_unfrozen);
        memset(&inode, 0, sizeof inode);
        memset(&file, 0, sizeof file);
        inode.i_sb = &sb;
        address_space_init_once(&inode.i_data);
        inode.i_data.host = &inode;
        inode.i_data.a_ops = &pat_aops;
        inode.i_data.flags = GFP_MASK_HIGHUSER_MOVABLE;
        inode.i_mapping = &inode.i_data;
        inode.i_size = size;
        inode.i_mode = S_IFREG | 0644;
        file.f_inode = &inode;
        file.f_mapping = &inode.i_data;
        file.f_op = &pat_fops;
        file.f_mode = FMODE_READ;
        spin_lock_init(&file.f_lock);
        atomic_long_set(&file.f_count, 100);  // the test holds it
    }
    ~PatFile() { truncate_inode_pages(&inode.i_data, 0); }
};

unsigned long zone_count(struct page *page, enum zone_stat_item item) { return zone_counter_snapshot(page_zone(page), item); }

}  // namespace

KTEST(sharedmem, shared_anonymous_is_shared_after_fork_copy)
{
    Space parent;
    if (!parent.mm)
        return;
    unsigned long a = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    if (IS_ERR_VALUE(a))
        return;
    struct vm_area_struct *vma = find_vma(parent.mm, a);
    KT_EXPECT_TRUE(t, vma && vma->vm_file && vma->vm_ops);
    u32 w = 0x1234;
    KT_EXPECT_EQ(t, copy_to_user((void *)(a + PAGE_SIZE), &w, 4), 0);
    struct mm_struct *child = mm_alloc();
    KT_EXPECT_TRUE(t, child != nullptr);
    if (!child)
        return;
    KT_EXPECT_EQ(t, dup_mmap(child, parent.mm), 0);
    u32 v = 0;
    KT_EXPECT_EQ(t, access_remote_vm(child, a + PAGE_SIZE, &v, 4, 0), 4);
    KT_EXPECT_EQ(t, v, 0x1234u);
    // The child's store (no copy-on-write: one page for both) shows in the
    // parent, also in a page the parent has not touched yet.
    v = 0xbeef;
    KT_EXPECT_EQ(t, access_remote_vm(child, a, &v, 4, 1), 4);
    KT_EXPECT_EQ(t, access_remote_vm(child, a + PAGE_SIZE + 4, &v, 4, 1), 4);
    KT_EXPECT_EQ(t, copy_from_user(&w, (void *)a, 4), 0);
    KT_EXPECT_EQ(t, w, 0xbeefu);
    KT_EXPECT_EQ(t, copy_from_user(&w, (void *)(a + PAGE_SIZE + 4), 4), 0);
    KT_EXPECT_EQ(t, w, 0xbeefu);
    KT_EXPECT_TRUE(t, page_at(parent.mm, a) && page_at(parent.mm, a) == page_at(child, a));
    mmput(child);
    KT_EXPECT_EQ(t, vm_munmap(a, 2 * PAGE_SIZE), 0);
}

KTEST(sharedmem, tmpfs_mapping_and_write_seal_waits_for_pins)
{
    Space s;
    if (!s.mm)
        return;
    struct file *f = shmem_file_setup("ktest-seal", 2 * PAGE_SIZE, VM_NORESERVE);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    SHMEM_I(file_inode(f))->seals &= ~F_SEAL_SEAL;
    unsigned long a = vm_mmap(f, 0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT_EQ(t, IS_ERR_VALUE(a) ? (long)a : 0L, 0L);
    char c = 'q';
    KT_EXPECT_EQ(t, copy_to_user((void *)(a + 10), &c, 1), 0);
    struct page *cp = find_get_page(f->f_mapping, 0);
    KT_EXPECT_TRUE(t, cp && ((char *)page_address(cp))[10] == 'q' && PageSwapBacked(cp));
    if (cp)
        put_page(cp);
    // Writable shared mapping present: the write seal is refused.
    KT_EXPECT_EQ(t, shmem_add_seals(f, F_SEAL_WRITE), -EBUSY);
    KT_EXPECT_EQ(t, vm_munmap(a, 2 * PAGE_SIZE), 0);

    // A page pinned by get_user_pages and then unmapped: the seal waits
    // for the pin and then gives up.
    a = vm_mmap(f, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    struct page *pinned = nullptr;
    KT_EXPECT_EQ(t, get_user_pages_unlocked(current, s.mm, a, 1, 0, 0, &pinned), 1);
    KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, shmem_add_seals(f, F_SEAL_WRITE), -EBUSY);
    KT_EXPECT_EQ(t, shmem_get_seals(f) & F_SEAL_WRITE, 0);
    if (pinned)
        put_page(pinned);
    // Pin gone: the seal holds, and new writable shared mappings fail.
    KT_EXPECT_EQ(t, shmem_add_seals(f, F_SEAL_WRITE), 0);
    KT_EXPECT_EQ(t, (long)vm_mmap(f, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0), -EPERM);
    fput(f);
}

KTEST(sharedmem, process_vm_copies_between_spaces)
{
    Space local;
    if (!local.mm)
        return;
    struct mm_struct *remote = mm_alloc();
    if (!remote)
        return;
    // Build the remote space's content through a fork copy of a private
    // area: three pages, the third unmapped afterwards in the remote.
    const unsigned long base = 0x50000000;
    KT_EXPECT_EQ(t, vm_mmap(nullptr, base, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                            0),
                 base);
    char fill[64];
    memset(fill, 'r', sizeof fill);
    KT_EXPECT_EQ(t, copy_to_user((void *)(base + PAGE_SIZE - 32), fill, 64), 0);
    KT_EXPECT_EQ(t, dup_mmap(remote, local.mm), 0);
    KT_EXPECT_EQ(t, do_munmap(remote, base + 2 * PAGE_SIZE, PAGE_SIZE), 0);

    // Read across a page boundary into two local pieces.
    char k1[40] = {}, k2[40] = {};
    struct kvec lv[2] = {{k1, 40}, {k2, 40}};
    struct iovec rv[1] = {{(void *)(base + PAGE_SIZE - 40), 80}};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_KVEC | READ, lv, 2, 80);
    KT_EXPECT_EQ(t, process_vm_rw_mm(current, remote, &it, rv, 1, 0), 80);
    KT_EXPECT_EQ(t, k1[0], 0);
    KT_EXPECT_EQ(t, k1[8], 'r');
    KT_EXPECT_EQ(t, k2[31], 'r');
    KT_EXPECT_EQ(t, k2[32], 0);

    // Write into the remote: the remote gets a private copy, ours stays.
    char msg[] = "hello";
    struct kvec wv = {msg, 5};
    struct iovec rw1 = {(void *)(base + 100), 5};
    iov_iter_kvec(&it, ITER_KVEC | WRITE, &wv, 1, 5);
    KT_EXPECT_EQ(t, process_vm_rw_mm(current, remote, &it, &rw1, 1, 1), 5);
    char back[6] = {};
    KT_EXPECT_EQ(t, access_remote_vm(remote, base + 100, back, 5, 0), 5);
    KT_EXPECT_EQ(t, strcmp(back, "hello"), 0);
    KT_EXPECT_EQ(t, copy_from_user(back, (void *)(base + 100), 5), 0);
    KT_EXPECT_EQ(t, back[0], 0);

    // A remote range running into the hole copies what lies before it.
    const size_t big_len = 2 * PAGE_SIZE;
    char *big = static_cast<char *>(kmalloc(big_len, GFP_KERNEL));
    if (!big)
        return;
    struct kvec bv = {big, big_len};
    struct iovec rh = {(void *)(base + PAGE_SIZE + 96), big_len};
    iov_iter_kvec(&it, ITER_KVEC | READ, &bv, 1, big_len);
    KT_EXPECT_EQ(t, process_vm_rw_mm(current, remote, &it, &rh, 1, 0), (long)(PAGE_SIZE - 96));
    // Starting in the hole: nothing copied, a fault.
    struct iovec rh2 = {(void *)(base + 2 * PAGE_SIZE), 8};
    iov_iter_kvec(&it, ITER_KVEC | READ, &bv, 1, 8);
    KT_EXPECT_EQ(t, process_vm_rw_mm(current, remote, &it, &rh2, 1, 0), -EFAULT);
    kfree(big);
    mmput(remote);

    // The call's own checks.
    KT_EXPECT_EQ(t, sys_process_vm_readv(1, nullptr, 0, nullptr, 0, 1), -EINVAL);
}

KTEST(sharedmem, fadvise_drops_clean_cached_pages)
{
    PatFile f(4 * PAGE_SIZE);
    int fd = get_unused_fd_flags(0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    get_file(&f.file);
    fd_install(fd, &f.file);
    for (unsigned long i = 0; i < 4; i++) {
        struct page *p = read_mapping_page(&f.inode.i_data, i, nullptr);
        KT_EXPECT_TRUE(t, !IS_ERR(p));
        if (!IS_ERR(p))
            put_page(p);
    }
    KT_EXPECT_EQ(t, f.inode.i_data.nrpages, 4ul);
    // The page the range starts inside stays: pages 1 and 2 of [100, 3 * 4096).
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 100, 3 * PAGE_SIZE - 100, 4), 0);
    KT_EXPECT_EQ(t, f.inode.i_data.nrpages, 2ul);
    struct page *p0 = find_get_page(&f.inode.i_data, 0);
    struct page *p1 = find_get_page(&f.inode.i_data, 1);
    KT_EXPECT_TRUE(t, p0 && !p1);
    if (p0)
        put_page(p0);
    // Length 0 means to the end of the file.
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, 4), 0);
    KT_EXPECT_EQ(t, f.inode.i_data.nrpages, 0ul);

    // Modes of the open file, and the errors.
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, 1), 0);
    KT_EXPECT_TRUE(t, f.file.f_mode & FMODE_RANDOM);
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, 2), 0);
    KT_EXPECT_TRUE(t, !(f.file.f_mode & FMODE_RANDOM));
    KT_EXPECT_EQ(t, f.file.f_ra.ra_pages, 64u);
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, 5), 0);
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, 6), -EINVAL);
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, -1, 4), -EINVAL);
    sys_close(fd);
    KT_EXPECT_EQ(t, sys_fadvise64_64(fd, 0, 0, 4), -EBADF);
}

KTEST(lru, faults_and_cache_fill_the_lists_through_batches)
{
    Space s;
    if (!s.mm)
        return;
    lru_add_drain();
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    u32 w = 7;
    KT_EXPECT_EQ(t, copy_to_user((void *)a, &w, 4), 0);
    struct page *ap = page_at(s.mm, a);
    KT_EXPECT_TRUE(t, ap != nullptr);
    if (!ap)
        return;
    // Waiting in this processor's batch (which holds a reference) until
    // drained; then on the active anonymous list.
    KT_EXPECT_TRUE(t, !PageLRU(ap));
    KT_EXPECT_EQ(t, page_count(ap), 2);
    unsigned long active_anon = zone_count(ap, NR_ACTIVE_ANON);
    lru_add_drain();
    KT_EXPECT_TRUE(t, PageLRU(ap) && PageActive(ap) && PageSwapBacked(ap));
    KT_EXPECT_EQ(t, page_count(ap), 1);
    KT_EXPECT_EQ(t, zone_count(ap, NR_ACTIVE_ANON), active_anon + 1);

    // Isolation takes it off (with a reference); put-back returns it.
    KT_EXPECT_EQ(t, isolate_lru_page(ap), 0);
    KT_EXPECT_TRUE(t, !PageLRU(ap));
    KT_EXPECT_EQ(t, zone_count(ap, NR_ACTIVE_ANON), active_anon);
    KT_EXPECT_EQ(t, isolate_lru_page(ap), -EBUSY);
    putback_lru_page(ap);
    lru_add_drain();
    KT_EXPECT_TRUE(t, PageLRU(ap) && PageActive(ap));
    KT_EXPECT_EQ(t, page_count(ap), 1);

    // The last reference takes the page off its list.
    KT_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, zone_count(ap, NR_ACTIVE_ANON), active_anon);

    // Page-cache pages enter the inactive file list; the second access
    // promotes them, also while still in the batch.
    PatFile f(16 * PAGE_SIZE);
    struct page *fp = read_mapping_page(&f.inode.i_data, 0, nullptr);
    KT_EXPECT_TRUE(t, !IS_ERR(fp));
    if (IS_ERR(fp))
        return;
    unsigned long inactive_file = zone_count(fp, NR_INACTIVE_FILE);
    lru_add_drain();
    KT_EXPECT_TRUE(t, PageLRU(fp) && !PageActive(fp) && !PageSwapBacked(fp));
    KT_EXPECT_EQ(t, zone_count(fp, NR_INACTIVE_FILE), inactive_file + 1);
    ClearPageReferenced(fp);
    mark_page_accessed(fp);
    KT_EXPECT_TRUE(t, PageReferenced(fp) && !PageActive(fp));
    mark_page_accessed(fp);
    lru_add_drain();
    KT_EXPECT_TRUE(t, PageActive(fp) && !PageReferenced(fp));
    KT_EXPECT_EQ(t, zone_count(fp, NR_INACTIVE_FILE), inactive_file);
    put_page(fp);

    // A full batch goes onto the lists at the next addition.
    struct page *pages[PAGEVEC_SIZE + 1];
    for (unsigned long i = 0; i < PAGEVEC_SIZE + 1; i++) {
        pages[i] = read_mapping_page(&f.inode.i_data, i + 1, nullptr);
        KT_EXPECT_TRUE(t, !IS_ERR(pages[i]));
        if (IS_ERR(pages[i]))
            return;
    }
    for (unsigned long i = 0; i < PAGEVEC_SIZE; i++)
        KT_EXPECT_TRUE(t, PageLRU(pages[i]));
    KT_EXPECT_TRUE(t, !PageLRU(pages[PAGEVEC_SIZE]));
    release_pages(pages, PAGEVEC_SIZE + 1, false);
    lru_add_drain_all();
    KT_EXPECT_TRUE(t, PageLRU(pages[PAGEVEC_SIZE]));

    // Deactivation moves an unmapped clean page to the inactive tail.
    deactivate_file_page(fp);
    lru_add_drain();
    KT_EXPECT_TRUE(t, !PageActive(fp));
    struct zone *z = page_zone(fp);
    KT_EXPECT_TRUE(t, z->lruvec.lists[LRU_INACTIVE_FILE].prev == &fp->lru);
}

extern "C" long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
                                     unsigned long pgoff, unsigned long flags);

// Lockless pinning walks the current page tables from the page holding
// the start: it stops at the first absent page, or at a read-only one when
// writing, pins nothing for a range reaching the kernel half, and leaves
// each page it pins with one more reference and marked referenced.
KTEST(lru, fast_pinning_stops_early_and_marks_pages_referenced)
{
    Space s;
    if (!s.mm)
        return;
    unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    u32 w = 7;
    KT_EXPECT_EQ(t, copy_to_user((void *)a, &w, 4), 0);
    KT_EXPECT_EQ(t, copy_to_user((void *)(a + PAGE_SIZE), &w, 4), 0);
    KT_EXPECT_EQ(t, sys_mprotect(a + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
    struct page *mapped[2] = {page_at(s.mm, a), page_at(s.mm, a + PAGE_SIZE)};
    KT_EXPECT_TRUE(t, mapped[0] && mapped[1] && !page_at(s.mm, a + 2 * PAGE_SIZE));
    if (!mapped[0] || !mapped[1])
        return;
    const struct {
        unsigned long start;
        int nr, write, want, first;  // first: the mapped page pinned first
    } cases[] = {
        {a + 100, 3, 0, 2, 0},              // the third page was never touched
        {a, 3, 1, 1, 0},                    // the second is read-only
        {a + PAGE_SIZE + 8, 1, 0, 1, 1},    // reading the read-only one is fine
        {0x7fffe000, 3, 0, 0, 0},           // reaches the kernel half
    };
    for (const auto &c : cases) {
        unsigned long start = c.start;
        int first = c.first;
        int before[2];
        for (int i = 0; i < 2; i++) {
            ClearPageReferenced(mapped[i]);
            before[i] = page_count(mapped[i]);
        }
        struct page *pages[3] = {};
        int got = __get_user_pages_fast(start, c.nr, c.write, pages);
        KT_EXPECT_EQ(t, got, c.want);
        for (int i = 0; i < 2; i++) {
            bool pinned = got > 0 && i >= first && i < first + got;
            KT_EXPECT_EQ(t, page_count(mapped[i]), before[i] + (pinned ? 1 : 0));
            KT_EXPECT_EQ(t, (bool)PageReferenced(mapped[i]), pinned);
        }
        for (int i = 0; i < got && i < 3; i++) {
            KT_EXPECT_TRUE(t, pages[i] == mapped[first + i]);
            put_page(pages[i]);
        }
    }
    KT_EXPECT_EQ(t, vm_munmap(a, 3 * PAGE_SIZE), 0);
}

// The pinning entry that may sleep takes the locked walk every time: it
// faults in pages never touched, runs up to the end of user space and stops
// there rather than refusing the whole range, and keeps only the low 20
// bits of the page count.
KTEST(lru, pinning_entry_always_takes_the_locked_walk)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long top = TASK_SIZE - 2 * PAGE_SIZE;
    unsigned long a = vm_mmap(nullptr, top, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
    KT_EXPECT_EQ(t, a, top);
    if (a != top)
        return;
    const struct {
        unsigned long start;
        int nr, write, want;
    } cases[] = {
        {top + 100, 2, 1, 2},        // neither page was touched yet
        {top + 8, 3, 0, 2},          // runs past the end of user space
        {top, 0x100002, 0, 2},       // the count wraps at 20 bits
        {top, 0x100000, 0, 0},
    };
    for (const auto &c : cases) {
        struct page *pages[3] = {};
        int got = get_user_pages_fast(c.start, c.nr, c.write, pages);
        KT_EXPECT_EQ(t, got, c.want);
        for (int i = 0; i < got && i < 3; i++) {
            KT_EXPECT_TRUE(t, pages[i] && pages[i] == page_at(s.mm, top + i * PAGE_SIZE));
            if (pages[i])
                put_page(pages[i]);
        }
    }
    KT_EXPECT_EQ(t, vm_munmap(top, 2 * PAGE_SIZE), 0);
}

KTEST(sharedmem, remap_file_pages_reorders_pages)
{
    Space s;
    if (!s.mm)
        return;
    // Pages move by whole cache colours (a fixed shared mapping keeps the
    // colour of its file offset).
    const unsigned long stride = shm_align_mask + 1, np = stride / PAGE_SIZE;
    struct file *f = shmem_file_setup("ktest-remap", 3 * stride, VM_NORESERVE);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    unsigned long a = vm_mmap(f, 0, 3 * stride, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    for (unsigned long i = 0; i < 3; i++) {
        char c = (char)('A' + i);
        KT_EXPECT_EQ(t, copy_to_user((void *)(a + i * stride), &c, 1), 0);
    }
    // The middle stretch now shows the file's third, the first the second.
    KT_EXPECT_EQ(t, sys_remap_file_pages(a + stride, stride, 0, 2 * np, 0), 0);
    KT_EXPECT_EQ(t, sys_remap_file_pages(a + 100, stride, 0, np, 0), 0);
    char c[3] = {};
    for (unsigned long i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, copy_from_user(&c[i], (void *)(a + i * stride), 1), 0);
    KT_EXPECT_EQ(t, c[0], 'B');
    KT_EXPECT_EQ(t, c[1], 'C');
    KT_EXPECT_EQ(t, c[2], 'C');
    // The first two stretches now continue each other in the file and
    // merge into one area; the third stays apart.
    struct vm_area_struct *v = find_vma(s.mm, a);
    KT_EXPECT_TRUE(t, v && v->vm_file == f && v->vm_pgoff == np && v->vm_end == a + 2 * stride);

    // Errors: protection given, a private area, a range past the areas.
    KT_EXPECT_EQ(t, sys_remap_file_pages(a, PAGE_SIZE, PROT_READ, 0, 0), -EINVAL);
    unsigned long p = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT_EQ(t, sys_remap_file_pages(p, PAGE_SIZE, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_remap_file_pages(a + 2 * stride, 2 * stride, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, vm_munmap(a, 3 * stride), 0);
    fput(f);
}

extern "C" void arch_pick_mmap_layout(struct mm_struct *mm);
extern "C" unsigned long arch_mmap_rnd(void);
extern "C" unsigned long arch_randomize_brk(void *mm, unsigned long brk);
extern "C" int __virt_addr_valid(const volatile void *kaddr);

KTEST(layout, mmap_bases_and_randomisation)
{
    struct mm_struct m = {};
    auto old_flags = current->flags, old_pers = current->personality;
    current->flags &= ~PF_RANDOMIZE;
    current->personality = 0;
    arch_pick_mmap_layout(&m);
    // An 8 MB stack limit is below the least gap of 128 MB.
    KT_EXPECT_EQ(t, m.mmap_base, 0x78000000ul);
    KT_EXPECT_TRUE(t, m.get_unmapped_area == arch_get_unmapped_area_topdown);
    current->personality = 0x0200000;
    arch_pick_mmap_layout(&m);
    KT_EXPECT_EQ(t, m.mmap_base, 0x2aaab000ul);
    KT_EXPECT_TRUE(t, m.get_unmapped_area == arch_get_unmapped_area);
    current->personality = 0;
    current->flags |= PF_RANDOMIZE;
    bool moved = false;
    for (int i = 0; i < 8; i++) {
        arch_pick_mmap_layout(&m);
        KT_EXPECT_TRUE(t, m.mmap_base <= 0x78000000ul && m.mmap_base > 0x77000000ul);
        KT_EXPECT_EQ(t, m.mmap_base & ~PAGE_MASK, 0ul);
        moved |= m.mmap_base != 0x78000000ul;
        unsigned long r = arch_mmap_rnd();
        KT_EXPECT_TRUE(t, r < 0x1000000ul && !(r & ~PAGE_MASK));
        unsigned long b = arch_randomize_brk(nullptr, 0x10000123);
        KT_EXPECT_TRUE(t, b >= 0x10000123ul && b < 0x10801000ul && !(b & ~PAGE_MASK));
    }
    KT_EXPECT_TRUE(t, moved);
    // Near the top of the space the heap start stays where it was.
    KT_EXPECT_EQ(t, arch_randomize_brk(nullptr, 0xfffff000ul), 0xfffff000ul);
    current->flags = old_flags;
    current->personality = old_pers;

    KT_EXPECT_EQ(t, __virt_addr_valid((void *)0x7fffffff), 0);
    KT_EXPECT_EQ(t, __virt_addr_valid((void *)0x80000000), 1);
}

KTEST(layout, top_down_search_and_colour)
{
    Space s;
    if (!s.mm)
        return;
    s.mm->mmap_base = 0x60000000;
    s.mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    unsigned long a = vm_mmap(nullptr, 0, 3 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT_EQ(t, a, 0x60000000ul - 3 * PAGE_SIZE);
    unsigned long b = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KT_EXPECT_EQ(t, b, a - PAGE_SIZE);
    // A shared mapping's hint is moved to the colour of its offset.
    unsigned long c = vm_mmap(nullptr, 0x10001000, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, 0);
    KT_EXPECT_EQ(t, c & shm_align_mask, 0ul);
    KT_EXPECT_TRUE(t, c >= 0x10001000ul);
    // Fixed shared mappings must match colours; private ones need not.
    if (shm_align_mask > PAGE_SIZE - 1) {
        KT_EXPECT_EQ(t, (long)vm_mmap(nullptr, 0x20001000, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, 0),
                     -EINVAL);
        KT_EXPECT_EQ(t, vm_mmap(nullptr, 0x20001000, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
                     0x20001000ul);
    }
    KT_EXPECT_EQ(t, (long)arch_get_unmapped_area_topdown(nullptr, 0, 0x80000001ul, 0, 0), -ENOMEM);
}

extern "C" int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);

KTEST(sharedmem, remap_vmalloc_range_maps_user_buffers_only)
{
    Space s;
    if (!s.mm)
        return;
    char *buf = static_cast<char *>(vmalloc_user(3 * PAGE_SIZE));
    char *plain = static_cast<char *>(vmalloc(PAGE_SIZE));
    KT_EXPECT_TRUE(t, buf && plain);
    if (!buf || !plain)
        return;
    buf[PAGE_SIZE + 3] = 'v';
    unsigned long a = vm_mmap(nullptr, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    struct vm_area_struct *vma = find_vma(s.mm, a);
    down_write(&s.mm->mmap_sem);
    KT_EXPECT_EQ(t, remap_vmalloc_range(vma, plain, 0), -EINVAL);
    KT_EXPECT_EQ(t, remap_vmalloc_range(vma, buf, 2), -EINVAL);  // runs past the buffer
    KT_EXPECT_EQ(t, remap_vmalloc_range(vma, buf, 0), 0);
    up_write(&s.mm->mmap_sem);
    KT_EXPECT_TRUE(t, (vma->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP)) == (VM_DONTEXPAND | VM_DONTDUMP));
    char c = 0;
    KT_EXPECT_EQ(t, copy_from_user(&c, (void *)(a + PAGE_SIZE + 3), 1), 0);
    KT_EXPECT_EQ(t, c, 'v');
    KT_EXPECT_EQ(t, vm_munmap(a, 2 * PAGE_SIZE), 0);
    vfree(buf);
    vfree(plain);
}

KTEST(sharedmem, locked_shared_memory_is_charged_to_the_user)
{
    struct user_struct *u = current_user();
    u32 before = u->locked_shm;
    int refs = atomic_read(&u->count);
    KT_EXPECT_EQ(t, user_shm_lock(PAGE_SIZE + 1, u), 1);
    KT_EXPECT_EQ(t, u->locked_shm, before + 2);
    KT_EXPECT_EQ(t, atomic_read(&u->count), refs + 1);
    user_shm_unlock(PAGE_SIZE + 1, u);
    KT_EXPECT_EQ(t, u->locked_shm, before);
    KT_EXPECT_EQ(t, atomic_read(&u->count), refs);

    struct file *f = shmem_file_setup("ktest-lock", 3 * PAGE_SIZE, VM_NORESERVE);
    KT_EXPECT_TRUE(t, !IS_ERR(f));
    if (IS_ERR(f))
        return;
    KT_EXPECT_EQ(t, shmem_lock(f, 1, u), 0);
    KT_EXPECT_TRUE(t, test_bit(AS_UNEVICTABLE, &f->f_mapping->flags));
    KT_EXPECT_EQ(t, u->locked_shm, before + 3);
    KT_EXPECT_EQ(t, shmem_lock(f, 1, u), 0);  // already locked: no second charge
    KT_EXPECT_EQ(t, u->locked_shm, before + 3);
    KT_EXPECT_EQ(t, shmem_lock(f, 0, u), 0);
    KT_EXPECT_TRUE(t, !test_bit(AS_UNEVICTABLE, &f->f_mapping->flags));
    KT_EXPECT_EQ(t, u->locked_shm, before);
    fput(f);
}
