// In-kernel cases for process address spaces: a borrowed address space of
// the test thread, areas made with the mapping calls, pages faulted in
// through the user-copy routines or handle_mm_fault, copy-on-write after a
// fork copy, area surgery (munmap splits, mprotect merges, mremap moves,
// brk), pinning and reverse mapping. Also the fault-path benchmark.
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <uapi/asm/mman.h>
#include <vexlo/fs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/pagemap.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>
#include <vexlo/vmstat.h>

extern "C" int fault_around_bytes_set(unsigned long long val);
extern "C" atomic_long_t vm_committed_as;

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
        leave();
        mmput(mm);
    }
    // Gives the processor back to the kernel directory (for a second space).
    void leave()
    {
        if (left_)
            return;
        left_ = true;
        unuse_mm(mm);
        current->active_mm = nullptr;
        tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
        mm->cpu_vm_mask = 0;
        local_flush_tlb_mm(mm);
        mmdrop(mm);  // the lazy reference use_mm took
    }
    struct mm_struct *mm = nullptr;

  private:
    unsigned long old_fs_ = 0;
    bool left_ = false;
};

unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags = 0)
{
    return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, 0);
}

int count_areas(struct mm_struct *mm)
{
    int n = 0;
    for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
        n++;
    return n;
}

pte_t *pte_of(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *d = pgd_offset(mm, addr);
    return pgd_none(*d) ? nullptr : pte_offset(d, addr);
}

struct page *page_at(struct mm_struct *mm, unsigned long addr)
{
    pte_t *p = pte_of(mm, addr);
    if (!p || !pte_present(*p))
        return nullptr;
    return pfn_to_page(pte_pfn(*p));
}

// ---- A small in-memory file whose pages live in its page cache ----

int mem_readpage(struct file *, struct page *page)
{
    u8 *k = (u8 *)page_address(page);
    for (unsigned i = 0; i < PAGE_SIZE; i++)
        k[i] = (u8)(page->index * 16 + (i & 15));
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}
int mem_set_page_dirty(struct page *page)
{
    if (!PageDirty(page))
        SetPageDirty(page);
    return 1;
}
int mem_mmap(struct file *file, struct vm_area_struct *vma) { return generic_file_mmap(file, vma); }
int failing_mmap(struct file *, struct vm_area_struct *) { return -ENODEV; }

const struct address_space_operations mem_aops = {
    .readpage = mem_readpage,
    .set_page_dirty = mem_set_page_dirty,
};
const struct file_operations mem_fops = {.mmap = mem_mmap};
const struct file_operations failing_fops = {.mmap = failing_mmap};

struct MemFile {
    struct super_block sb;  // never frozen
    struct inode inode;
    struct file file;
    explicit MemFile(loff_t size, fmode_t mode = FMODE_READ | FMODE_WRITE, const struct file_operations *fops = &mem_fops)
    {
        memset(&sb, 0, sizeof sb);
        init_waitqueue_head(&sb.s_writers.wait);
        init_waitqueue_head(&sb.s_writers.wait_unfrozen);
        memset(&inode, 0, sizeof inode);
        memset(&file, 0, sizeof file);
        inode.i_sb = &sb;
        inode.i_flags = S_NOCMTIME;
        address_space_init_once(&inode.i_data);
        inode.i_data.host = &inode;
        inode.i_data.a_ops = &mem_aops;
        inode.i_data.flags = GFP_MASK_HIGHUSER_MOVABLE;
        inode.i_mapping = &inode.i_data;
        inode.i_size = size;
        inode.i_mode = S_IFREG | 0644;
        file.f_inode = &inode;
        file.f_mapping = &inode.i_data;
        file.f_op = fops;
        file.f_mode = mode;
        file.f_flags = O_NOATIME;
        file.f_ra.ra_pages = 32;
        atomic_long_set(&file.f_count, 100);  // the test holds it; areas add to it
    }
    ~MemFile() { truncate_inode_pages(&inode.i_data, 0); }
};

}  // namespace

KTEST(addrspace, anonymous_faults_zero_page_then_private_copy)
{
    Space s;
    KT_EXPECT_TRUE(t, s.mm != nullptr);
    if (!s.mm)
        return;
    unsigned long a = map_anon(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    KT_EXPECT_EQ(t, a & ~PAGE_MASK, 0);

    // A read maps the zero page; nothing is allocated.
    u32 v = 1;
    KT_EXPECT_EQ(t, copy_from_user(&v, (void *)(a + 8), 4), 0);
    KT_EXPECT_EQ(t, v, 0);
    pte_t *p = pte_of(s.mm, a);
    KT_EXPECT_TRUE(t, p && pte_present(*p) && is_zero_pfn(pte_pfn(*p)));
    KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 0);

    // A write replaces it with a private zeroed page.
    u32 w = 0x12345678;
    KT_EXPECT_EQ(t, copy_to_user((void *)(a + 8), &w, 4), 0);
    KT_EXPECT_TRUE(t, !is_zero_pfn(pte_pfn(*p)) && pte_write(*p));
    KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 1);
    v = 0;
    KT_EXPECT_EQ(t, copy_from_user(&v, (void *)(a + 8), 4), 0);
    KT_EXPECT_EQ(t, v, 0x12345678);
    struct page *pg = page_at(s.mm, a);
    KT_EXPECT_TRUE(t, pg && PageAnon(pg) && page_mapcount(pg) == 1);

    // A copy that runs off the end of the area stops at the hole.
    static u8 buf[2 * PAGE_SIZE];
    KT_EXPECT_EQ(t, copy_from_user(buf, (void *)(a + 3 * PAGE_SIZE), 2 * PAGE_SIZE), PAGE_SIZE);
}

// Faults are counted for the task and in the event counters; the zone's
// anonymous-page count follows first mappings and last unmappings through
// a copy-on-write and the teardown of both spaces.
KTEST(addrspace, faults_and_anonymous_pages_are_counted)
{
    Space s;
    if (!s.mm)
        return;
    auto anon_pages = [] {
        long n = 0;
        struct zone *z;
        for_each_populated_zone(z) n += (long)zone_counter_snapshot(z, NR_ANON_PAGES);
        return n;
    };
    const unsigned long a = map_anon(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    const long anon0 = anon_pages();
    const unsigned long events0 = sum_vm_event(PGFAULT), minor0 = current->min_flt;
    u32 w = 7;
    for (unsigned i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, copy_to_user((void *)(a + i * PAGE_SIZE), &w, 4), 0);
    KT_EXPECT_EQ(t, current->min_flt - minor0, 3);
    KT_EXPECT_TRUE(t, sum_vm_event(PGFAULT) - events0 >= 3);
    KT_EXPECT_EQ(t, anon_pages() - anon0, 3);

    struct mm_struct *child = mm_alloc();
    KT_EXPECT_TRUE(t, child != nullptr);
    if (!child)
        return;
    KT_EXPECT_EQ(t, dup_mmap(child, s.mm), 0);
    KT_EXPECT_EQ(t, anon_pages() - anon0, 3);  // shared, not new
    KT_EXPECT_EQ(t, copy_to_user((void *)a, &w, 4), 0);  // copies
    KT_EXPECT_EQ(t, current->min_flt - minor0, 4);
    KT_EXPECT_EQ(t, anon_pages() - anon0, 4);
    mmput(child);  // the old first page loses its last mapping
    KT_EXPECT_EQ(t, anon_pages() - anon0, 3);
    KT_EXPECT_EQ(t, vm_munmap(a, 3 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, anon_pages(), anon0);
}

KTEST(addrspace, fault_handler_results)
{
    Space s;
    if (!s.mm)
        return;
    unsigned long a = map_anon(0, 2 * PAGE_SIZE, PROT_READ);
    down_read(&s.mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(s.mm, a);
    KT_EXPECT_TRUE(t, vma && vma->vm_start == a);
    KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vma, a, 0), 0);
    up_read(&s.mm->mmap_sem);
    // A write to a read-only area is refused by the fault handler's checks.
    u32 w = 1;
    KT_EXPECT_EQ(t, copy_to_user((void *)a, &w, 4), 4);

    // An area with operations but no fault operation gives SIGBUS; a shared
    // anonymous area without operations too.
    static const struct vm_operations_struct no_fault_ops = {};
    unsigned long b = map_anon(0, PAGE_SIZE, PROT_READ);
    down_write(&s.mm->mmap_sem);
    struct vm_area_struct *vb = find_vma(s.mm, b);
    vb->vm_ops = &no_fault_ops;
    KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vb, b, 0), VM_FAULT_SIGBUS);
    vb->vm_ops = nullptr;
    vb->vm_flags |= VM_SHARED;
    KT_EXPECT_EQ(t, handle_mm_fault(s.mm, vb, b, 0), VM_FAULT_SIGBUS);
    vb->vm_flags &= ~VM_SHARED;
    up_write(&s.mm->mmap_sem);
}

KTEST(addrspace, areas_merge_split_and_unmap)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long base = 0x10000000;
    // Two adjacent private anonymous mappings with equal flags are one area.
    KT_EXPECT_EQ(t, map_anon(base, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED), base);
    KT_EXPECT_EQ(t, map_anon(base + 2 * PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED),
                 base + 2 * PAGE_SIZE);
    KT_EXPECT_EQ(t, count_areas(s.mm), 1);
    KT_EXPECT_EQ(t, s.mm->total_vm, 4);

    // find_vma: a hole gives the next area; above the last, none.
    KT_EXPECT_TRUE(t, find_vma(s.mm, base - PAGE_SIZE) == s.mm->mmap);
    KT_EXPECT_TRUE(t, find_vma(s.mm, base + 4 * PAGE_SIZE) == nullptr);

    u32 w = 7;
    for (int i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, copy_to_user((void *)(base + i * PAGE_SIZE), &w, 4), 0);
    KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 4);

    // Unmapping the middle leaves two areas and frees the pages.
    KT_EXPECT_EQ(t, vm_munmap(base + PAGE_SIZE, 2 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, count_areas(s.mm), 2);
    KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_ANONPAGES), 2);
    KT_EXPECT_EQ(t, s.mm->total_vm, 2);
    u32 v;
    KT_EXPECT_EQ(t, copy_from_user(&v, (void *)(base + PAGE_SIZE), 4), 4);
    KT_EXPECT_EQ(t, copy_from_user(&v, (void *)(base + 3 * PAGE_SIZE), 4), 0);
    KT_EXPECT_EQ(t, v, 7);

    // With the area limit reached a middle unmap fails, a tail one works.
    int saved = sysctl_max_map_count;
    sysctl_max_map_count = s.mm->map_count;
    KT_EXPECT_EQ(t, map_anon(base + 8 * PAGE_SIZE, 4 * PAGE_SIZE, PROT_READ, MAP_FIXED), base + 8 * PAGE_SIZE);
    sysctl_max_map_count = s.mm->map_count;
    KT_EXPECT_EQ(t, vm_munmap(base + 9 * PAGE_SIZE, PAGE_SIZE), -ENOMEM);
    KT_EXPECT_EQ(t, vm_munmap(base + 11 * PAGE_SIZE, PAGE_SIZE), 0);
    sysctl_max_map_count = saved;

    // Argument checks.
    KT_EXPECT_EQ(t, (long)map_anon(0, 0, PROT_READ), -EINVAL);
    KT_EXPECT_EQ(t, (long)map_anon(0, 0xfffff001, PROT_READ), -ENOMEM);
    KT_EXPECT_EQ(t, vm_munmap(base + 1, PAGE_SIZE), -EINVAL);
    KT_EXPECT_EQ(t, vm_munmap(0x60000000, PAGE_SIZE), 0);
    // A non-fixed hint below the lowest address is raised.
    unsigned long low = map_anon(0x100, PAGE_SIZE, PROT_READ);
    KT_EXPECT_TRUE(t, low >= PAGE_SIZE && !IS_ERR_VALUE(low));
}

KTEST(addrspace, mprotect_splits_and_merges_back)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long base = 0x20000000;
    KT_EXPECT_EQ(t, map_anon(base, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED), base);
    long committed = atomic_long_read(&vm_committed_as);
    KT_EXPECT_EQ(t, sys_mprotect(base + PAGE_SIZE, PAGE_SIZE, PROT_READ), 0);
    KT_EXPECT_EQ(t, count_areas(s.mm), 3);
    // The read-only middle gave its charge back.
    KT_EXPECT_EQ(t, atomic_long_read(&vm_committed_as), committed - 1);
    u32 w = 1;
    KT_EXPECT_EQ(t, copy_to_user((void *)(base + PAGE_SIZE), &w, 4), 4);
    KT_EXPECT_EQ(t, copy_to_user((void *)base, &w, 4), 0);
    KT_EXPECT_EQ(t, sys_mprotect(base + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE), 0);
    KT_EXPECT_EQ(t, count_areas(s.mm), 1);
    KT_EXPECT_EQ(t, atomic_long_read(&vm_committed_as), committed);
    KT_EXPECT_EQ(t, copy_to_user((void *)(base + PAGE_SIZE), &w, 4), 0);

    // Argument and range errors.
    KT_EXPECT_EQ(t, sys_mprotect(0x70000000, 0, PROT_READ), 0);
    KT_EXPECT_EQ(t, sys_mprotect(base + 1, PAGE_SIZE, PROT_READ), -EINVAL);
    KT_EXPECT_EQ(t, sys_mprotect(base, PAGE_SIZE, 0x100), -EINVAL);
    KT_EXPECT_EQ(t, sys_mprotect(base, 5 * PAGE_SIZE, PROT_READ), -ENOMEM);
    // The part before the hole was changed.
    KT_EXPECT_EQ(t, copy_to_user((void *)base, &w, 4), 4);
    // Making the page table entries read-only took effect at once.
    pte_t *p = pte_of(s.mm, base);
    KT_EXPECT_TRUE(t, p && !pte_write(*p));
}

KTEST(addrspace, mremap_grows_shrinks_and_moves)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long base = 0x30000000;
    KT_EXPECT_EQ(t, map_anon(base, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED), base);
    u32 w = 0xabcd;
    KT_EXPECT_EQ(t, copy_to_user((void *)(base + PAGE_SIZE), &w, 4), 0);
    // Growing in place into free space.
    KT_EXPECT_EQ(t, sys_mremap(base, 2 * PAGE_SIZE, 4 * PAGE_SIZE, 0, 0), (long)base);
    KT_EXPECT_EQ(t, s.mm->mmap->vm_end, base + 4 * PAGE_SIZE);
    // Shrinking returns the same address.
    KT_EXPECT_EQ(t, sys_mremap(base, 4 * PAGE_SIZE, 3 * PAGE_SIZE, 0, 0), (long)base);
    // Blocked growth without MAYMOVE fails; with it the area moves and its
    // pages go along.
    KT_EXPECT_EQ(t, map_anon(base + 3 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_FIXED), base + 3 * PAGE_SIZE);
    KT_EXPECT_EQ(t, sys_mremap(base, 3 * PAGE_SIZE, 6 * PAGE_SIZE, 0, 0), -ENOMEM);
    struct page *before = page_at(s.mm, base + PAGE_SIZE);
    long moved = sys_mremap(base, 3 * PAGE_SIZE, 6 * PAGE_SIZE, MREMAP_MAYMOVE, 0);
    KT_EXPECT_TRUE(t, moved > 0 && (unsigned long)moved != base);
    if (moved > 0) {
        KT_EXPECT_TRUE(t, page_at(s.mm, moved + PAGE_SIZE) == before);
        u32 v = 0;
        KT_EXPECT_EQ(t, copy_from_user(&v, (void *)(moved + PAGE_SIZE), 4), 0);
        KT_EXPECT_EQ(t, v, 0xabcd);
    }
    KT_EXPECT_TRUE(t, find_vma(s.mm, base) && find_vma(s.mm, base)->vm_start == base + 3 * PAGE_SIZE);
    // Argument checks.
    KT_EXPECT_EQ(t, sys_mremap(base + 3 * PAGE_SIZE, PAGE_SIZE, 2 * PAGE_SIZE, MREMAP_FIXED, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_mremap(base + 3 * PAGE_SIZE, PAGE_SIZE, PAGE_SIZE, MREMAP_MAYMOVE | MREMAP_FIXED,
                               base + 3 * PAGE_SIZE),
                 -EINVAL);
    KT_EXPECT_EQ(t, sys_mremap(base + 3 * PAGE_SIZE, 2 * PAGE_SIZE, 3 * PAGE_SIZE, MREMAP_MAYMOVE, 0), -EFAULT);
}

KTEST(addrspace, brk_grows_and_shrinks_the_heap)
{
    Space s;
    if (!s.mm)
        return;
    s.mm->start_brk = s.mm->brk = s.mm->end_data = s.mm->start_data = 0x00800000;
    KT_EXPECT_EQ(t, sys_brk(0x00800000 + 3 * PAGE_SIZE + 10), 0x00800000 + 3 * PAGE_SIZE + 10);
    u32 w = 5;
    KT_EXPECT_EQ(t, copy_to_user((void *)(0x00800000 + 3 * PAGE_SIZE), &w, 4), 0);
    KT_EXPECT_EQ(t, sys_brk(0x00800000 + PAGE_SIZE), 0x00800000 + PAGE_SIZE);
    KT_EXPECT_EQ(t, copy_to_user((void *)(0x00800000 + 3 * PAGE_SIZE), &w, 4), 4);
    // Below the data end, or up to a page from the next mapping: unchanged.
    KT_EXPECT_EQ(t, sys_brk(0x00700000), 0x00800000 + PAGE_SIZE);
    KT_EXPECT_EQ(t, map_anon(0x00810000, PAGE_SIZE, PROT_READ, MAP_FIXED), 0x00810000);
    KT_EXPECT_EQ(t, sys_brk(0x00810000 - 100), 0x00800000 + PAGE_SIZE);
}

KTEST(addrspace, copy_on_write_after_fork_copy)
{
    Space parent;
    if (!parent.mm)
        return;
    const unsigned long base = 0x40000000;
    KT_EXPECT_EQ(t, map_anon(base, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED), base);
    u32 w = 111;
    KT_EXPECT_EQ(t, copy_to_user((void *)base, &w, 4), 0);
    struct mm_struct *child = mm_alloc();
    KT_EXPECT_TRUE(t, child != nullptr);
    if (!child)
        return;
    KT_EXPECT_EQ(t, dup_mmap(child, parent.mm), 0);
    struct page *shared = page_at(parent.mm, base);
    KT_EXPECT_TRUE(t, shared && page_at(child, base) == shared);
    KT_EXPECT_EQ(t, page_mapcount(shared), 2);
    KT_EXPECT_TRUE(t, !pte_write(*pte_of(parent.mm, base)));
    KT_EXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), 1);

    // Reverse mapping finds both mappers: the parent's entry was used, the
    // child's copy starts old; a second look finds neither used.
    unsigned long flags;
    KT_EXPECT_EQ(t, page_referenced(shared, 1, nullptr, &flags), 1);
    KT_EXPECT_EQ(t, page_referenced(shared, 1, nullptr, &flags), 0);


    // The parent's write copies; the child keeps the old contents.
    w = 222;
    KT_EXPECT_EQ(t, copy_to_user((void *)base, &w, 4), 0);
    KT_EXPECT_TRUE(t, page_at(parent.mm, base) != shared);
    KT_EXPECT_EQ(t, page_mapcount(shared), 1);
    u32 v = 0;
    KT_EXPECT_EQ(t, access_remote_vm(child, base, &v, 4, 0), 4);
    KT_EXPECT_EQ(t, v, 111);

    // The child's write to its now exclusive page reuses it (no copy).
    v = 333;
    KT_EXPECT_EQ(t, access_remote_vm(child, base, &v, 4, 1), 4);
    KT_EXPECT_TRUE(t, page_at(child, base) == shared);
    KT_EXPECT_EQ(t, copy_from_user(&v, (void *)base, 4), 0);
    KT_EXPECT_EQ(t, v, 222);

    // anon_vma family: the child's area has its own anon_vma under the
    // parent's root.
    struct vm_area_struct *pv = find_vma(parent.mm, base);
    struct vm_area_struct *cv = child->mmap;
    KT_EXPECT_TRUE(t, cv && cv->anon_vma && cv->anon_vma != pv->anon_vma);
    KT_EXPECT_TRUE(t, cv && cv->anon_vma->root == pv->anon_vma);
    mmput(child);
    KT_EXPECT_EQ(t, pv->anon_vma->degree, 2);
}

KTEST(addrspace, file_mappings_fault_through_the_page_cache)
{
    Space s;
    if (!s.mm)
        return;
    MemFile f(3 * PAGE_SIZE + 100);
    fault_around_bytes_set(65536);
    unsigned long a = vm_mmap(&f.file, 0, 5 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(a));
    KT_EXPECT_EQ(t, a & (shm_align_mask & PAGE_MASK), 0);
    u8 b = 0;
    KT_EXPECT_EQ(t, copy_from_user(&b, (void *)(a + 2 * PAGE_SIZE + 5), 1), 0);
    KT_EXPECT_EQ(t, b, 2 * 16 + 5);
    // The last page holding file data maps; the next one is beyond the end.
    KT_EXPECT_EQ(t, copy_from_user(&b, (void *)(a + 3 * PAGE_SIZE + 99), 1), 0);
    KT_EXPECT_EQ(t, copy_from_user(&b, (void *)(a + 4 * PAGE_SIZE), 1), 1);
    // Fault-around mapped the cached neighbours.
    struct page *fp = page_at(s.mm, a + 2 * PAGE_SIZE);
    KT_EXPECT_TRUE(t, fp && !PageAnon(fp) && fp->mapping == &f.inode.i_data);
    KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES) >= 2, 1);

    // The mapping is in the file's tree.
    struct vm_area_struct *vma;
    int found = 0;
    vma_interval_tree_foreach(vma, &f.inode.i_data.i_mmap, 2, 2) found++;
    KT_EXPECT_EQ(t, found, 1);

    // A private write copies the page; the file page stays clean.
    long file_before = get_mm_counter(s.mm, MM_FILEPAGES);
    b = 0xee;
    KT_EXPECT_EQ(t, copy_to_user((void *)(a + 2 * PAGE_SIZE), &b, 1), 0);
    struct page *np = page_at(s.mm, a + 2 * PAGE_SIZE);
    KT_EXPECT_TRUE(t, np && PageAnon(np) && np != fp);
    KT_EXPECT_EQ(t, ((u8 *)page_address(fp))[0], 2 * 16);
    KT_EXPECT_TRUE(t, !PageDirty(fp));
    KT_EXPECT_EQ(t, get_mm_counter(s.mm, MM_FILEPAGES), file_before - 1);

    // Shared writable mapping: writes reach the page cache and dirty it.
    unsigned long sh = vm_mmap(&f.file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, PAGE_SIZE);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(sh));
    b = 0x5a;
    KT_EXPECT_EQ(t, copy_to_user((void *)(sh + 7), &b, 1), 0);
    struct page *cp = find_get_page(&f.inode.i_data, 1);
    KT_EXPECT_TRUE(t, cp && ((u8 *)page_address(cp))[7] == 0x5a && PageDirty(cp));
    // unmap_mapping_range without even_cows keeps private copies.
    unmap_mapping_range(&f.inode.i_data, 0, 0, 0);
    KT_EXPECT_TRUE(t, page_at(s.mm, sh) == nullptr);
    KT_EXPECT_TRUE(t, page_at(s.mm, a + 2 * PAGE_SIZE) == np);
    if (cp) {
        // page_mkclean skips private mappings.
        lock_page(cp);
        KT_EXPECT_EQ(t, page_mkclean(cp), 0);
        unlock_page(cp);
        put_page(cp);
    }
    KT_EXPECT_EQ(t, vm_munmap(a, 5 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, vm_munmap(sh, PAGE_SIZE), 0);

    // File-mode checks.
    MemFile ro(PAGE_SIZE, FMODE_READ);
    KT_EXPECT_EQ(t, (long)vm_mmap(&ro.file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0), -EACCES);
    unsigned long priv = vm_mmap(&ro.file, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(priv));
    unsigned long rosh = vm_mmap(&ro.file, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(rosh));
    KT_EXPECT_EQ(t, sys_mprotect(rosh, PAGE_SIZE, PROT_READ | PROT_WRITE), -EACCES);
    KT_EXPECT_EQ(t, (long)vm_mmap_pgoff(&ro.file, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, 0xffffffff), -EOVERFLOW);
    KT_EXPECT_EQ(t, (long)vm_mmap(&ro.file, 0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 100), -EINVAL);
}

KTEST(addrspace, failed_file_mmap_returns_its_charge)
{
    Space s;
    if (!s.mm)
        return;
    MemFile f(PAGE_SIZE, FMODE_READ | FMODE_WRITE, &failing_fops);
    long committed = atomic_long_read(&vm_committed_as);
    KT_EXPECT_EQ(t, (long)vm_mmap(&f.file, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0), -ENODEV);
    KT_EXPECT_EQ(t, atomic_long_read(&vm_committed_as), committed);
    KT_EXPECT_EQ(t, count_areas(s.mm), 0);
}

KTEST(addrspace, pinning_honours_protections_and_copy_on_write)
{
    Space s;
    if (!s.mm)
        return;
    MemFile f(2 * PAGE_SIZE);
    unsigned long ro = vm_mmap(&f.file, 0, 2 * PAGE_SIZE, PROT_READ, MAP_PRIVATE, 0);
    unsigned long rosh = vm_mmap(&f.file, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, 0);
    KT_EXPECT_TRUE(t, !IS_ERR_VALUE(ro) && !IS_ERR_VALUE(rosh));

    struct page *pages[4] = {};
    down_read(&s.mm->mmap_sem);
    // A plain write pin of a read-only area fails; a read pin works.
    KT_EXPECT_EQ(t, get_user_pages(current, s.mm, ro, 1, 1, 0, pages, nullptr), -EFAULT);
    KT_EXPECT_EQ(t, get_user_pages(current, s.mm, ro, 1, 0, 0, pages, nullptr), 1);
    struct page *filepage = pages[0];
    KT_EXPECT_TRUE(t, filepage && !PageAnon(filepage));
    if (pages[0])
        put_page(pages[0]);
    // A forced write into the private read-only mapping copies the page:
    // the pin returns the private copy, never the page-cache page.
    pages[0] = nullptr;
    KT_EXPECT_EQ(t, get_user_pages(current, s.mm, ro, 1, 1, 1, pages, nullptr), 1);
    KT_EXPECT_TRUE(t, pages[0] && PageAnon(pages[0]) && pages[0] != filepage);
    if (pages[0])
        put_page(pages[0]);
    // A forced write into a read-only shared mapping fails.
    KT_EXPECT_EQ(t, get_user_pages(current, s.mm, rosh, 1, 1, 1, pages, nullptr), -EFAULT);
    up_read(&s.mm->mmap_sem);
    // A range that runs into a hole returns the pages before it; one that
    // starts in a hole fails.
    unsigned long a = map_anon(0x50000000, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
    KT_EXPECT_EQ(t, a, 0x50000000);
    unsigned long b = map_anon(0x50100000, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
    down_read(&s.mm->mmap_sem);
    KT_EXPECT_EQ(t, get_user_pages(current, s.mm, a, 4, 1, 0, pages, nullptr), 2);
    put_page(pages[0]);
    put_page(pages[1]);
    KT_EXPECT_EQ(t, get_user_pages(current, s.mm, a + 2 * PAGE_SIZE, 1, 0, 0, pages, nullptr), -EFAULT);
    // With FOLL_DUMP an untouched anonymous page is a hole.
    KT_EXPECT_EQ(t, __get_user_pages(current, s.mm, b, 1, FOLL_DUMP | FOLL_GET, pages, nullptr, nullptr),
                 -EFAULT);
    up_read(&s.mm->mmap_sem);
    // The file itself is unchanged by the forced write through ptrace-style access.
    u8 byte = 0x77;
    KT_EXPECT_EQ(t, access_remote_vm(s.mm, ro + 1, &byte, 1, 1), 1);
    KT_EXPECT_EQ(t, ((u8 *)page_address(filepage))[1], 1);
    KT_EXPECT_EQ(t, access_remote_vm(s.mm, rosh + 1, &byte, 1, 1), 0);
}

KTEST(addrspace, locking_populates_and_counts)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long base = 0x60000000;
    KT_EXPECT_EQ(t, map_anon(base, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED), base);
    KT_EXPECT_EQ(t, sys_mlock(base + PAGE_SIZE, 2 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, s.mm->locked_vm, 2);
    KT_EXPECT_EQ(t, count_areas(s.mm), 3);
    struct page *p = page_at(s.mm, base + PAGE_SIZE);
    KT_EXPECT_TRUE(t, p && PageMlocked(p));
    KT_EXPECT_TRUE(t, page_at(s.mm, base) == nullptr);
    KT_EXPECT_EQ(t, sys_munlock(base, 4 * PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, s.mm->locked_vm, 0);
    KT_EXPECT_TRUE(t, p && !PageMlocked(p));
    KT_EXPECT_EQ(t, count_areas(s.mm), 1);
    KT_EXPECT_EQ(t, sys_mlock(base, 8 * PAGE_SIZE), -ENOMEM);
    KT_EXPECT_EQ(t, sys_mlockall(0), -EINVAL);
    KT_EXPECT_EQ(t, sys_mlockall(4), -EINVAL);
}

KTEST(addrspace, madvise_and_mincore)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long base = 0x61000000;
    KT_EXPECT_EQ(t, map_anon(base, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED), base);
    u32 w = 9;
    KT_EXPECT_EQ(t, copy_to_user((void *)base, &w, 4), 0);
    u32 r;
    KT_EXPECT_EQ(t, copy_from_user(&r, (void *)(base + PAGE_SIZE), 4), 0);
    // The result vector lives in user memory.
    auto *uvec = (unsigned char *)map_anon(0x61100000, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
    unsigned char vec[3] = {9, 9, 9};
    KT_EXPECT_EQ(t, sys_mincore(base, 3 * PAGE_SIZE, uvec), 0);
    KT_EXPECT_EQ(t, copy_from_user(vec, uvec, 3), 0);
    KT_EXPECT_EQ(t, vec[0], 1);
    KT_EXPECT_EQ(t, vec[1], 1);  // the zero page is mapped
    KT_EXPECT_EQ(t, vec[2], 0);
    KT_EXPECT_EQ(t, sys_mincore(base + 8 * PAGE_SIZE, PAGE_SIZE, uvec), -ENOMEM);
    KT_EXPECT_EQ(t, sys_mincore(base, PAGE_SIZE, (unsigned char *)0x80001000), -EFAULT);

    KT_EXPECT_EQ(t, sys_madvise(base, PAGE_SIZE, MADV_DONTNEED), 0);
    KT_EXPECT_EQ(t, copy_from_user(&r, (void *)base, 4), 0);
    KT_EXPECT_EQ(t, r, 0);
    static const int kBad[] = {5, 12, 14, 15, 18};
    for (int bad : kBad)
        KT_EXPECT_EQ(t, sys_madvise(base, PAGE_SIZE, bad), -EINVAL);
    KT_EXPECT_EQ(t, sys_madvise(base + PAGE_SIZE, PAGE_SIZE, MADV_DONTFORK), 0);
    KT_EXPECT_EQ(t, count_areas(s.mm), 4);
    KT_EXPECT_EQ(t, sys_madvise(base + PAGE_SIZE, PAGE_SIZE, MADV_DOFORK), 0);
    KT_EXPECT_EQ(t, count_areas(s.mm), 2);
    KT_EXPECT_EQ(t, sys_madvise(base, PAGE_SIZE, MADV_REMOVE), -EINVAL);
    KT_EXPECT_EQ(t, sys_msync(base, PAGE_SIZE, MS_ASYNC | MS_SYNC), -EINVAL);
    KT_EXPECT_EQ(t, sys_msync(base, 0, MS_SYNC), 0);
    KT_EXPECT_EQ(t, sys_msync(base, 4 * PAGE_SIZE, MS_SYNC), -ENOMEM);
}

KTEST(addrspace, stack_growth_keeps_a_guard_page)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long top = 0x70000000;
    unsigned long st = vm_mmap(nullptr, top - 2 * PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_GROWSDOWN, 0);
    KT_EXPECT_EQ(t, st, top - 2 * PAGE_SIZE);
    u32 w = 1;
    // Touching the lowest page grows the area by one more page below.
    KT_EXPECT_EQ(t, copy_to_user((void *)st, &w, 4), 0);
    KT_EXPECT_EQ(t, find_vma(s.mm, st)->vm_start, st - PAGE_SIZE);
    // A fault below the area grows it through the fault handler.
    KT_EXPECT_EQ(t, copy_to_user((void *)(st - 3 * PAGE_SIZE), &w, 4), 0);
    KT_EXPECT_EQ(t, find_vma(s.mm, st)->vm_start, st - 4 * PAGE_SIZE);
    // It never grows into contact with another area below it.
    unsigned long below = map_anon(st - 6 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_FIXED);
    KT_EXPECT_EQ(t, below, st - 6 * PAGE_SIZE);
    KT_EXPECT_EQ(t, copy_to_user((void *)(st - 5 * PAGE_SIZE), &w, 4), 4);
}

KTEST(addrspace, walker_reports_holes_and_areas)
{
    Space s;
    if (!s.mm)
        return;
    const unsigned long base = 0x62000000;
    KT_EXPECT_EQ(t, map_anon(base + PAGE_SIZE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED),
                 base + PAGE_SIZE);
    u32 w = 1;
    KT_EXPECT_EQ(t, copy_to_user((void *)(base + PAGE_SIZE), &w, 4), 0);
    struct counts {
        int holes, ptes, present;
        bool hole_without_vma;
    } c = {};
    struct mm_walk walk = {};
    walk.mm = s.mm;
    walk.private_ = &c;
    walk.pte_hole = [](unsigned long, unsigned long, struct mm_walk *wk) {
        auto *cc = static_cast<counts *>(wk->private_);
        cc->holes++;
        if (!wk->vma)
            cc->hole_without_vma = true;
        return 0;
    };
    walk.pte_entry = [](pte_t *pte, unsigned long, unsigned long, struct mm_walk *wk) {
        auto *cc = static_cast<counts *>(wk->private_);
        cc->ptes++;
        if (pte_present(*pte))
            cc->present++;
        return 0;
    };
    down_read(&s.mm->mmap_sem);
    KT_EXPECT_EQ(t, walk_page_range(base, base + 3 * PAGE_SIZE, &walk), 0);
    KT_EXPECT_EQ(t, walk_page_range(base, base, &walk), -EINVAL);
    up_read(&s.mm->mmap_sem);
    KT_EXPECT_TRUE(t, c.holes >= 1 && c.hole_without_vma);
    KT_EXPECT_EQ(t, c.ptes, 2);
    KT_EXPECT_EQ(t, c.present, 1);
}

KTEST(addrspace, interval_tree_query_order)
{
    // Areas keyed [0,9], [5,14], [10,19]: a query for 10 finds the second
    // and third in that order.
    static struct vm_area_struct v[3];
    struct rb_root root = RB_ROOT;
    const unsigned long starts[3] = {0, 5, 10};
    for (int i = 0; i < 3; i++) {
        memset(&v[i], 0, sizeof v[i]);
        v[i].vm_pgoff = starts[i];
        v[i].vm_start = 0x1000000 + i * 0x100000;
        v[i].vm_end = v[i].vm_start + 10 * PAGE_SIZE;
        vma_interval_tree_insert(&v[i], &root);
    }
    struct vm_area_struct *it = vma_interval_tree_iter_first(&root, 10, 10);
    KT_EXPECT_TRUE(t, it == &v[1]);
    if (it)
        it = vma_interval_tree_iter_next(it, 10, 10);
    KT_EXPECT_TRUE(t, it == &v[2]);
    if (it)
        KT_EXPECT_TRUE(t, vma_interval_tree_iter_next(it, 10, 10) == nullptr);
    for (auto &x : v)
        vma_interval_tree_remove(&x, &root);
    KT_EXPECT_TRUE(t, RB_EMPTY_ROOT(&root));
}

// ---- Benchmarks: guest instructions per fault, kernel-driven ----

KTEST(addrspace_bench, page_faults)
{
    Space s;
    if (!s.mm)
        return;
    constexpr unsigned kPages = 64;
    const unsigned long base = 0x63000000;
    KT_EXPECT_EQ(t, map_anon(base, kPages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED), base);
    // Warm the table page and the caches.
    u32 w = 1;
    KT_EXPECT_EQ(t, copy_to_user((void *)base, &w, 4), 0);
    unsigned long start = kbench_now();
    for (unsigned i = 1; i < kPages; i++)
        __put_user(w, (u32 *)(base + i * PAGE_SIZE));
    unsigned long anon = (kbench_now() - start) * 2 / (kPages - 1);

    struct mm_struct *child = mm_alloc();
    if (!child)
        return;
    KT_EXPECT_EQ(t, dup_mmap(child, s.mm), 0);
    start = kbench_now();
    for (unsigned i = 1; i < kPages; i++)
        __put_user(w, (u32 *)(base + i * PAGE_SIZE));
    unsigned long cow = (kbench_now() - start) * 2 / (kPages - 1);
    mmput(child);
    printk(KERN_NOTICE "fault-bench: anonymous first touch (write): %lu guest instructions per fault\n", anon);
    printk(KERN_NOTICE "fault-bench: copy-on-write (write after fork copy): %lu guest instructions per fault\n",
           cow);
    KT_EXPECT_TRUE(t, anon > 0 && cow > 0);
}
