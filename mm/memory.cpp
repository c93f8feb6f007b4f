// User page tables: entry helpers, table allocation, the page-fault
// handler (anonymous and file faults, fault-around, copy-on-write), the
// fork copy, unmapping with batched TLB flushes and page freeing, page-table
// teardown, driver insertions, and byte access to another address space.
#include "as_internal.h"

#include <asm/cacheflush.h>
#include <asm/page-gen.h>
#include <asm/tlbflush.h>
#include <asm/uaccess.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/vmstat.h>
#include <vexlo/swapops.h>
#include <vexlo/pagemap.h>

extern "C" {
extern unsigned long empty_zero_page, zero_page_mask;
unsigned long zero_pfn;
unsigned long fault_around_bytes = 65536;
// Stack, mmap base and position-independent load addresses are randomised;
// the heap start only at 2.
int randomize_va_space = 1;
__weak void inc_zone_page_state(struct page *page, enum zone_stat_item item);
__weak void dec_zone_page_state(struct page *page, enum zone_stat_item item);
}

namespace {

// ---- Cache colour ----

bool colours_differ(unsigned long a, unsigned long b) { return ((a ^ b) & shm_align_mask & PAGE_MASK) != 0; }

void clear_user_highpage(struct page *page, unsigned long vaddr)
{
    void *k = page_address(page);
    clear_page(k);
    if (colours_differ((unsigned long)k, vaddr) && flush_data_cache_page)
        flush_data_cache_page((unsigned long)k);
}

void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr)
{
    void *kt = page_address(to);
    copy_page(kt, page_address(from));
    if (colours_differ((unsigned long)kt, vaddr) && flush_data_cache_page)
        flush_data_cache_page((unsigned long)kt);
}

void zone_stat(struct page *page, enum zone_stat_item item, int delta)
{
    if (delta > 0 && inc_zone_page_state)
        inc_zone_page_state(page, item);
    else if (delta < 0 && dec_zone_page_state)
        dec_zone_page_state(page, item);
}

unsigned long bad_resume, bad_nr_shown, bad_nr_unshown;

}  // namespace

// ---- Bad entries ----

void print_bad_pte(struct vm_area_struct *vma, unsigned long addr, pte_t pte, struct page *page)
{
    if (bad_nr_shown == 60) {
        if (time_before(jiffies, bad_resume)) {
            bad_nr_unshown++;
            return;
        }
        if (bad_nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page map: %lu messages suppressed\n", bad_nr_unshown);
            bad_nr_unshown = 0;
        }
        bad_nr_shown = 0;
    }
    if (bad_nr_shown++ == 0)
        bad_resume = jiffies + 60 * HZ;
    pgd_t *pmd = pgd_offset(vma->vm_mm, addr);
    printk(KERN_ALERT "BUG: Bad page map in process %s  pte:%08llx pmd:%08llx\n", current->comm,
           (unsigned long long)pte_val(pte), (unsigned long long)pmd->pgd);
    if (page)
        dump_page(page, "bad pte");
    printk(KERN_ALERT "addr:%p vm_flags:%08lx anon_vma:%p mapping:%p index:%lx\n", (void *)addr,
           vma->vm_flags, vma->anon_vma, vma->vm_file ? vma->vm_file->f_mapping : nullptr,
           linear_page_index(vma, addr));
    // Which code put the entry there: the area's file and the operations
    // that fill its pages.
    struct file *file = vma->vm_file;
    const struct address_space *mapping = file ? file->f_mapping : nullptr;
    printk(KERN_ALERT "file:%s fault:%pf mmap:%pf readpage:%pf\n",
           file ? (const char *)file->f_path.dentry->d_name.name : "(null)",
           vma->vm_ops ? (void *)vma->vm_ops->fault : nullptr,
           file && file->f_op ? (void *)file->f_op->mmap : nullptr,
           mapping && mapping->a_ops ? (void *)mapping->a_ops->readpage : nullptr);
    dump_stack();
    add_taint(5, 0);
}

namespace {

// ---- Fault-time helpers ----

inline void page_table_lock(struct mm_struct *mm) { spin_lock(&mm->page_table_lock); }
inline void page_table_unlock(struct mm_struct *mm) { spin_unlock(&mm->page_table_lock); }

void lru_add(struct page *page, struct vm_area_struct *vma)
{
    lru_cache_add_active_or_unevictable(page, vma);
}

struct page *alloc_user_page(struct vm_area_struct *vma, unsigned long addr, bool zero)
{
    struct page *p = alloc_page(GFP_MASK_HIGHUSER_MOVABLE);
    if (p && zero)
        clear_user_highpage(p, addr);
    return p;
}

int do_anonymous_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                      pte_t *page_table, unsigned int flags)
{
    if (vma->vm_flags & VM_SHARED)
        return VM_FAULT_SIGBUS;
    // Keep one mapped page below the lowest touched page of a stack.
    if ((vma->vm_flags & VM_GROWSDOWN) && (address & PAGE_MASK) == vma->vm_start) {
        struct vm_area_struct *prev = vma->vm_prev;
        if (prev && prev->vm_end == vma->vm_start) {
            if (!(prev->vm_flags & VM_GROWSDOWN))
                return VM_FAULT_SIGSEGV;
        } else if (expand_downwards(vma, (address & PAGE_MASK) - PAGE_SIZE)) {
            return VM_FAULT_SIGSEGV;
        }
    }
    // Both entries are made young at once: the access that faulted would
    // otherwise trap a second time only to set the accessed bit.
    if (!(flags & FAULT_FLAG_WRITE)) {
        pte_t entry = pte_mkyoung(pfn_pte(my_zero_pfn(address), vma->vm_page_prot));
        page_table_lock(mm);
        if (pte_none(*page_table)) {
            set_pte_at(mm, address, page_table, entry);
            update_mmu_cache(vma, address, page_table);
        }
        page_table_unlock(mm);
        return 0;
    }
    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    struct page *page = alloc_user_page(vma, address, true);
    if (!page)
        return VM_FAULT_OOM;
    SetPageUptodate(page);
    pte_t entry = pte_mkyoung(pfn_pte(page_to_pfn(page), vma->vm_page_prot));
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(pte_mkdirty(entry));
    page_table_lock(mm);
    if (!pte_none(*page_table)) {
        page_table_unlock(mm);
        put_page(page);
        return 0;
    }
    add_mm_counter(mm, MM_ANONPAGES, 1);
    page_add_new_anon_rmap(page, vma, address);
    lru_add(page, vma);
    set_pte_at(mm, address, page_table, entry);
    update_mmu_cache(vma, address, page_table);
    page_table_unlock(mm);
    return 0;
}

int __do_fault(struct vm_area_struct *vma, unsigned long address, unsigned long pgoff, unsigned int flags,
               struct page *cow_page, struct page **page)
{
    struct vm_fault vmf = {};
    vmf.virtual_address = (void *)(address & PAGE_MASK);
    vmf.pgoff = pgoff;
    vmf.flags = flags;
    vmf.cow_page = cow_page;
    int ret = vma->vm_ops->fault(vma, &vmf);
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
        return ret;
    if (!vmf.page)
        goto out;
    if (!(ret & VM_FAULT_LOCKED))
        lock_page(vmf.page);
out:
    *page = vmf.page;
    return ret;
}

int do_page_mkwrite(struct vm_area_struct *vma, struct page *page, unsigned long address)
{
    struct vm_fault vmf = {};
    vmf.virtual_address = (void *)(address & PAGE_MASK);
    vmf.pgoff = page->index;
    vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
    vmf.page = page;
    int ret = vma->vm_ops->page_mkwrite(vma, &vmf);
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))
        return ret;
    if (!(ret & VM_FAULT_LOCKED)) {
        lock_page(page);
        if (!page->mapping) {
            unlock_page(page);
            return 0;
        }
        ret |= VM_FAULT_LOCKED;
    }
    return ret;
}

void do_fault_around(struct vm_area_struct *vma, unsigned long address, pte_t *pte, unsigned long pgoff,
                     unsigned int flags)
{
    unsigned long nr_pages = fault_around_bytes >> PAGE_SHIFT;
    unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long start_addr = address & mask;
    if (start_addr < vma->vm_start)
        start_addr = vma->vm_start;
    unsigned long off = ((address - start_addr) >> PAGE_SHIFT) & (PTRS_PER_PTE - 1);
    pte -= off;
    pgoff -= off;
    unsigned long max_pgoff = pgoff - ((start_addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1)) + PTRS_PER_PTE - 1;
    unsigned long area_last = vma_pages(vma) + vma->vm_pgoff - 1;
    if (area_last < max_pgoff)
        max_pgoff = area_last;
    if (pgoff + nr_pages - 1 < max_pgoff)
        max_pgoff = pgoff + nr_pages - 1;
    while (!pte_none(*pte)) {
        if (++pgoff > max_pgoff)
            return;
        start_addr += PAGE_SIZE;
        if (start_addr >= vma->vm_end)
            return;
        pte++;
    }
    struct vm_fault vmf = {};
    vmf.virtual_address = (void *)start_addr;
    vmf.pte = pte;
    vmf.pgoff = pgoff;
    vmf.max_pgoff = max_pgoff;
    vmf.flags = flags;
    vma->vm_ops->map_pages(vma, &vmf);
}

int do_read_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte,
                  unsigned long pgoff, unsigned int flags)
{
    if (vma->vm_ops->map_pages && fault_around_bytes >> PAGE_SHIFT > 1) {
        page_table_lock(mm);
        do_fault_around(vma, address, pte, pgoff, flags);
        if (!pte_none(*pte)) {
            page_table_unlock(mm);
            return 0;
        }
        page_table_unlock(mm);
    }
    struct page *fault_page = nullptr;
    int ret = __do_fault(vma, address, pgoff, flags, nullptr, &fault_page);
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
        return ret;
    page_table_lock(mm);
    if (!pte_none(*pte)) {
        page_table_unlock(mm);
        unlock_page(fault_page);
        put_page(fault_page);
        return ret;
    }
    do_set_pte(vma, address, fault_page, pte, false, false);
    page_table_unlock(mm);
    unlock_page(fault_page);
    return ret;
}

int do_cow_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte,
                 unsigned long pgoff, unsigned int flags)
{
    if (anon_vma_prepare(vma))
        return VM_FAULT_OOM;
    struct page *new_page = alloc_user_page(vma, address, false);
    if (!new_page)
        return VM_FAULT_OOM;
    struct page *fault_page = nullptr;
    int ret = __do_fault(vma, address, pgoff, flags, new_page, &fault_page);
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY)) {
        put_page(new_page);
        return ret;
    }
    if (fault_page)
        copy_user_highpage(new_page, fault_page, address);
    SetPageUptodate(new_page);
    page_table_lock(mm);
    if (!pte_none(*pte)) {
        page_table_unlock(mm);
        if (fault_page) {
            unlock_page(fault_page);
            put_page(fault_page);
        }
        put_page(new_page);
        return ret;
    }
    do_set_pte(vma, address, new_page, pte, true, true);
    lru_add(new_page, vma);
    page_table_unlock(mm);
    if (fault_page) {
        unlock_page(fault_page);
        put_page(fault_page);
    } else if (vma->vm_file) {
        up_read(&vma->vm_file->f_mapping->i_mmap_rwsem);
    }
    return ret;
}

int do_shared_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte,
                    unsigned long pgoff, unsigned int flags)
{
    struct page *fault_page = nullptr;
    int ret = __do_fault(vma, address, pgoff, flags, nullptr, &fault_page);
    if (ret & (VM_FAULT_ERROR | VM_FAULT_NOPAGE | VM_FAULT_RETRY))
        return ret;
    if (vma->vm_ops->page_mkwrite) {
        unlock_page(fault_page);
        int tmp = do_page_mkwrite(vma, fault_page, address);
        if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
            put_page(fault_page);
            return tmp;
        }
    }
    page_table_lock(mm);
    if (!pte_none(*pte)) {
        page_table_unlock(mm);
        unlock_page(fault_page);
        put_page(fault_page);
        return ret;
    }
    do_set_pte(vma, address, fault_page, pte, true, false);
    page_table_unlock(mm);
    bool dirtied = set_page_dirty(fault_page);
    struct address_space *mapping = fault_page->mapping ? (struct address_space *)fault_page->mapping : nullptr;
    unlock_page(fault_page);
    if ((dirtied || vma->vm_ops->page_mkwrite) && mapping)
        balance_dirty_pages_ratelimited(mapping);
    if (!vma->vm_ops->page_mkwrite && vma->vm_file)
        file_update_time(vma->vm_file);
    return ret;
}

int do_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *pte,
             unsigned int flags)
{
    unsigned long pgoff = linear_page_index(vma, address & PAGE_MASK);
    if (!(flags & FAULT_FLAG_WRITE))
        return do_read_fault(mm, vma, address, pte, pgoff, flags);
    if (!(vma->vm_flags & VM_SHARED))
        return do_cow_fault(mm, vma, address, pte, pgoff, flags);
    return do_shared_fault(mm, vma, address, pte, pgoff, flags);
}

// Entry made writable in place (the page is ours alone, or shared writable).
int wp_page_reuse(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *ptep,
                  pte_t orig, struct page *page, bool dirty_shared, bool page_mkwrite)
{
    if (page && flush_cache_page)
        flush_cache_page(vma, address, pte_pfn(orig));
    pte_t entry = pte_mkyoung(orig);
    entry = pte_mkdirty(entry);
    if (vma->vm_flags & VM_WRITE)
        entry = pte_mkwrite(entry);
    entry = pte_fixhw(entry);
    if (ptep_set_access_flags(vma, address, ptep, entry, 1))
        update_mmu_cache(vma, address, ptep);
    page_table_unlock(mm);
    if (dirty_shared) {
        if (!page_mkwrite)
            lock_page(page);
        bool dirtied = set_page_dirty(page);
        struct address_space *mapping = (struct address_space *)page->mapping;
        unlock_page(page);
        put_page(page);
        if ((dirtied || page_mkwrite) && mapping)
            balance_dirty_pages_ratelimited(mapping);
        if (!page_mkwrite && vma->vm_file)
            file_update_time(vma->vm_file);
    }
    return VM_FAULT_WRITE;
}

int wp_page_copy(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
                 pte_t orig_pte, struct page *old_page)
{
    if (anon_vma_prepare(vma))
        goto oom;
    {
        struct page *new_page;
        if (is_zero_pfn(pte_pfn(orig_pte))) {
            new_page = alloc_user_page(vma, address, true);
        } else {
            new_page = alloc_user_page(vma, address, false);
            if (new_page) {
                if (old_page) {
                    copy_user_highpage(new_page, old_page, address);
                } else {
                    void *k = page_address(new_page);
                    if (__copy_from_user_inatomic(k, (void *)(address & PAGE_MASK), PAGE_SIZE))
                        clear_page(k);
                }
            }
        }
        if (!new_page)
            goto oom;
        SetPageUptodate(new_page);
        int page_copied = 0;
        page_table_lock(mm);
        if (pte_val(*page_table) == pte_val(orig_pte)) {
            if (old_page) {
                if (!PageAnon(old_page)) {
                    add_mm_counter(mm, MM_FILEPAGES, -1);
                    add_mm_counter(mm, MM_ANONPAGES, 1);
                }
            } else {
                add_mm_counter(mm, MM_ANONPAGES, 1);
            }
            if (flush_cache_page)
                flush_cache_page(vma, address, pte_pfn(orig_pte));
            pte_t entry = pfn_pte(page_to_pfn(new_page), vma->vm_page_prot);
            entry = pte_mkdirty(entry);
            if (vma->vm_flags & VM_WRITE)
                entry = pte_mkwrite(entry);
            entry = pte_fixhw(pte_mkyoung(entry));
            ptep_clear_flush(vma, address, page_table);
            page_add_new_anon_rmap(new_page, vma, address);
            lru_add(new_page, vma);
            set_pte_at(mm, address, page_table, entry);
            update_mmu_cache(vma, address, page_table);
            if (old_page)
                page_remove_rmap(old_page);
            new_page = old_page;
            page_copied = 1;
        }
        page_table_unlock(mm);
        if (new_page)
            put_page(new_page);
        if (old_page) {
            if (page_copied && (vma->vm_flags & VM_LOCKED)) {
                lock_page(old_page);
                if (PageMlocked(old_page))
                    munlock_vma_page(old_page);
                unlock_page(old_page);
            }
            put_page(old_page);
        }
        return page_copied ? VM_FAULT_WRITE : 0;
    }
oom:
    if (old_page)
        put_page(old_page);
    return VM_FAULT_OOM;
}

// Write fault on a present entry without the writable bit; called with the
// page-table lock held, which it releases.
int do_wp_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
               pte_t orig_pte)
{
    struct page *old_page = vm_normal_page(vma, address, orig_pte);
    if (!old_page) {
        if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
            if (vma->vm_ops && vma->vm_ops->pfn_mkwrite) {
                page_table_unlock(mm);
                struct vm_fault vmf = {};
                vmf.virtual_address = (void *)(address & PAGE_MASK);
                vmf.pgoff = linear_page_index(vma, address);
                vmf.flags = FAULT_FLAG_WRITE | FAULT_FLAG_MKWRITE;
                int ret = vma->vm_ops->pfn_mkwrite(vma, &vmf);
                if (ret & VM_FAULT_ERROR)
                    return ret;
                page_table_lock(mm);
                if (pte_val(*page_table) != pte_val(orig_pte)) {
                    page_table_unlock(mm);
                    return 0;
                }
            }
            return wp_page_reuse(mm, vma, address, page_table, orig_pte, nullptr, false, false);
        }
        page_table_unlock(mm);
        return wp_page_copy(mm, vma, address, page_table, orig_pte, nullptr);
    }

    if (PageAnon(old_page)) {
        if (!trylock_page(old_page)) {
            get_page(old_page);
            page_table_unlock(mm);
            lock_page(old_page);
            page_table_lock(mm);
            if (pte_val(*page_table) != pte_val(orig_pte)) {
                unlock_page(old_page);
                page_table_unlock(mm);
                put_page(old_page);
                return 0;
            }
            put_page(old_page);
        }
        if (reuse_swap_page(old_page)) {
            page_move_anon_rmap(old_page, vma, address);
            unlock_page(old_page);
            return wp_page_reuse(mm, vma, address, page_table, orig_pte, old_page, false, false);
        }
        unlock_page(old_page);
    } else if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == (VM_WRITE | VM_SHARED)) {
        get_page(old_page);
        bool mkwrite = vma->vm_ops && vma->vm_ops->page_mkwrite;
        if (mkwrite) {
            page_table_unlock(mm);
            int tmp = do_page_mkwrite(vma, old_page, address);
            if (!tmp || (tmp & (VM_FAULT_ERROR | VM_FAULT_NOPAGE))) {
                put_page(old_page);
                return tmp;
            }
            page_table_lock(mm);
            if (pte_val(*page_table) != pte_val(orig_pte)) {
                unlock_page(old_page);
                page_table_unlock(mm);
                put_page(old_page);
                return 0;
            }
        }
        return wp_page_reuse(mm, vma, address, page_table, orig_pte, old_page, true, mkwrite);
    }
    get_page(old_page);
    page_table_unlock(mm);
    return wp_page_copy(mm, vma, address, page_table, orig_pte, old_page);
}

}  // namespace

extern "C" {

// ---- Entry helpers ----

void set_pte_at(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
    *ptep = pte;
    if (pte.pte & _PAGE_GLOBAL) {
        pte_t *buddy = (pte_t *)((unsigned long)ptep ^ sizeof(pte_t));
        if (pte_none(*buddy))
            buddy->pte |= _PAGE_GLOBAL;
    }
}

void pte_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    pte_t *buddy = (pte_t *)((unsigned long)ptep ^ sizeof(pte_t));
    ptep->pte = (buddy->pte & _PAGE_GLOBAL) ? _PAGE_GLOBAL : 0;
}

pte_t ptep_get_and_clear(struct mm_struct *mm, unsigned long addr, pte_t *ptep)
{
    pte_t old = *ptep;
    pte_clear(mm, addr, ptep);
    return old;
}

void update_mmu_cache(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    // A page-cache page the kernel wrote while nobody mapped it is written
    // back now, before user space can see it at another cache colour.
    __update_cache(vma, address, pte_val(*ptep));
    __update_tlb(vma, address, pte_val(*ptep));
}

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry,
                          int dirty)
{
    if (pte_val(*ptep) == pte_val(entry))
        return 0;
    *ptep = entry;
    flush_tlb_page(vma, address);
    return 1;
}

int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    if (!pte_young(*ptep))
        return 0;
    *ptep = pte_mkold(*ptep);
    flush_tlb_page(vma, address);
    return 1;
}

pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    pte_t old = ptep_get_and_clear(vma->vm_mm, address, ptep);
    flush_tlb_page(vma, address);
    return old;
}

bool is_zero_pfn(unsigned long pfn) { return pfn - zero_pfn <= (zero_page_mask >> PAGE_SHIFT); }

unsigned long my_zero_pfn(unsigned long addr)
{
    return (__pa(empty_zero_page + (addr & zero_page_mask))) >> PAGE_SHIFT;
}

// ---- Tables ----

int __pte_alloc(struct mm_struct *mm, struct vm_area_struct *vma, pgd_t *pmd, unsigned long address)
{
    struct page *new_page = alloc_page(GFP_MASK_KERNEL | GFP_RETRY_COSTLY | GFP_ZERO_FILL);
    if (!new_page)
        return -ENOMEM;
    zone_stat(new_page, NR_PAGETABLE, 1);
    page_table_lock(mm);
    if (pgd_none(*pmd)) {
        atomic_inc(&mm->nr_ptes);
        pmd->pgd = (u32)(unsigned long)page_address(new_page);
        new_page = nullptr;
    }
    page_table_unlock(mm);
    if (new_page) {
        zone_stat(new_page, NR_PAGETABLE, -1);
        __free_page(new_page);
    }
    return 0;
}

int __pte_alloc_kernel(pgd_t *pmd, unsigned long address)
{
    struct page *new_page = alloc_page(GFP_MASK_KERNEL | GFP_ZERO_FILL);
    if (!new_page)
        return -ENOMEM;
    spin_lock(&init_mm.page_table_lock);
    if (pgd_none(*pmd)) {
        pmd->pgd = (u32)(unsigned long)page_address(new_page);
        new_page = nullptr;
    }
    spin_unlock(&init_mm.page_table_lock);
    if (new_page)
        __free_page(new_page);
    return 0;
}

struct page *vm_normal_page(struct vm_area_struct *vma, unsigned long addr, pte_t pte)
{
    unsigned long pfn = pte_pfn(pte);
    if (vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) {
        if (vma->vm_flags & VM_MIXEDMAP) {
            if (!pfn_valid(pfn))
                return nullptr;
            goto out;
        }
        unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
        if (pfn == vma->vm_pgoff + off)
            return nullptr;
        if (!((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE))
            return nullptr;
    }
    if (is_zero_pfn(pfn))
        return nullptr;
    if (pfn > highest_memmap_pfn) {
        print_bad_pte(vma, addr, pte, nullptr);
        return nullptr;
    }
out:
    return pfn_to_page(pfn);
}

void do_set_pte(struct vm_area_struct *vma, unsigned long address, struct page *page, pte_t *pte, bool write,
                bool anon)
{
    if ((vma->vm_flags & VM_EXEC) && test_and_clear_bit(PG_arch_1, &page->flags) && flush_icache_range) {
        unsigned long k = (unsigned long)page_address(page);
        flush_icache_range(k, k + PAGE_SIZE);
    }
    pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
    if (write) {
        entry = pte_mkdirty(entry);
        if (vma->vm_flags & VM_WRITE)
            entry = pte_mkwrite(entry);
        entry = pte_fixhw(pte_mkyoung(entry));
    }
    if (anon) {
        add_mm_counter(vma->vm_mm, MM_ANONPAGES, 1);
        page_add_new_anon_rmap(page, vma, address);
    } else {
        add_mm_counter(vma->vm_mm, MM_FILEPAGES, 1);
        page_add_file_rmap(page);
    }
    set_pte_at(vma->vm_mm, address, pte, entry);
    update_mmu_cache(vma, address, pte);
}

// ---- The swap fault ----

namespace {

int do_swap_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *page_table,
                 pte_t orig_pte, unsigned int flags)
{
    struct swap_entry entry = pte_to_swp_entry(orig_pte);
    int ret = 0;
    struct page *page = lookup_swap_cache(entry);
    if (!page) {
        page = swapin_readahead(entry, GFP_MASK_HIGHUSER_MOVABLE, vma, address);
        if (!page) {
            // Gone meanwhile (another thread took it in): just retry.
            page_table_lock(mm);
            bool same = pte_val(*page_table) == pte_val(orig_pte);
            page_table_unlock(mm);
            return same ? VM_FAULT_OOM : 0;
        }
        ret = VM_FAULT_MAJOR;
        count_vm_event(PGMAJFAULT);
    }
    if (!__lock_page_or_retry(page, mm, flags)) {
        put_page(page);
        return ret | VM_FAULT_RETRY;
    }
    if (!PageSwapCache(page) || page_private(page) != entry.val) {
        unlock_page(page);
        put_page(page);
        return ret;
    }
    page_table_lock(mm);
    if (pte_val(*page_table) != pte_val(orig_pte))
        goto out_nomap;
    if (!PageUptodate(page)) {
        ret = VM_FAULT_SIGBUS;
        goto out_nomap;
    }
    {
        add_mm_counter(mm, MM_ANONPAGES, 1);
        add_mm_counter(mm, MM_SWAPENTS, -1);
        pte_t pte = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
        bool exclusive = false;
        if ((flags & FAULT_FLAG_WRITE) && reuse_swap_page(page)) {
            pte = pte_mkdirty(pte);
            if (vma->vm_flags & VM_WRITE)
                pte = pte_mkwrite(pte);
            flags &= ~FAULT_FLAG_WRITE;
            ret |= VM_FAULT_WRITE;
            exclusive = true;
        }
        pte = pte_mkyoung(pte);
        set_pte_at(mm, address, page_table, pte);
        do_page_add_anon_rmap(page, vma, address, exclusive);
        swap_free(entry);
        if (atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages || (vma->vm_flags & VM_LOCKED) ||
            PageMlocked(page))
            try_to_free_swap(page);
        unlock_page(page);
        if (flags & FAULT_FLAG_WRITE) {
            // Shared with another mapping or slot user: copy on write.
            int wp = do_wp_page(mm, vma, address, page_table, pte);
            if (wp & VM_FAULT_ERROR)
                ret |= wp & VM_FAULT_ERROR;
            return ret;
        }
        // The lookup's reference is now the page table's.
        update_mmu_cache(vma, address, page_table);
        page_table_unlock(mm);
        return ret;
    }
out_nomap:
    page_table_unlock(mm);
    unlock_page(page);
    put_page(page);
    return ret;
}

}  // namespace

// ---- The fault handler ----

int handle_mm_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address,
                    unsigned int flags)
{
    current->state = 0;
    count_vm_event(PGFAULT);
    pgd_t *pmd = pgd_offset(mm, address);
    // A corrupt directory entry is reported and emptied; the fault then
    // goes on with a fresh page table like any first touch of the span.
    if (pgd_bad(*pmd))
        pmd_clear_bad(pmd);
    if (pgd_none(*pmd) && __pte_alloc(mm, vma, pmd, address))
        return VM_FAULT_OOM;
    pte_t *pte = pte_offset(pmd, address);
    pte_t entry = *pte;
    if (!pte_present(entry)) {
        if (pte_none(entry)) {
            if (vma->vm_ops) {
                if (!vma->vm_ops->fault)
                    return VM_FAULT_SIGBUS;
                return do_fault(mm, vma, address, pte, flags);
            }
            return do_anonymous_page(mm, vma, address, pte, flags);
        }
        return do_swap_page(mm, vma, address, pte, entry, flags);
    }
    page_table_lock(mm);
    if (pte_val(*pte) != pte_val(entry)) {
        page_table_unlock(mm);
        return 0;
    }
    if ((flags & FAULT_FLAG_WRITE) && !pte_write(entry))
        return do_wp_page(mm, vma, address, pte, entry);
    if (flags & FAULT_FLAG_WRITE)
        entry = pte_mkdirty(entry);
    entry = pte_mkyoung(entry);
    if (ptep_set_access_flags(vma, address, pte, entry, flags & FAULT_FLAG_WRITE))
        update_mmu_cache(vma, address, pte);
    else if (flags & FAULT_FLAG_WRITE)
        flush_tlb_page(vma, address);
    page_table_unlock(mm);
    return 0;
}

// ---- Fork copy ----

int copy_page_range(struct mm_struct *dst_mm, struct mm_struct *src_mm, struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) && !vma->anon_vma)
        return 0;
    bool cow = (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE;
    unsigned long addr = vma->vm_start, end = vma->vm_end;
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t *src_pmd = pgd_offset(src_mm, addr);
        if (pgd_none(*src_pmd)) {
            addr = next;
            continue;
        }
        if (pgd_bad(*src_pmd)) {
            pmd_clear_bad(src_pmd);
            addr = next;
            continue;
        }
        pgd_t *dst_pmd = pgd_offset(dst_mm, addr);
        if (pgd_none(*dst_pmd) && __pte_alloc(dst_mm, vma, dst_pmd, addr))
            return -ENOMEM;
        int rss[2] = {0, 0};
        struct swap_entry cont_entry = {0};
        spin_lock(&dst_mm->page_table_lock);
        spin_lock(&src_mm->page_table_lock);
        pte_t *src = pte_offset(src_pmd, addr), *dst = pte_offset(dst_pmd, addr);
        for (unsigned long a = addr; a < next; a += PAGE_SIZE, src++, dst++) {
            pte_t pte = *src;
            if (pte_none(pte))
                continue;
            if (pte_present(pte)) {
                if (cow) {
                    *src = pte_wrprotect(pte);
                    pte = pte_wrprotect(pte);
                }
                if (vma->vm_flags & VM_SHARED)
                    pte = pte_mkclean(pte);
                pte = pte_mkold(pte);
                struct page *page = vm_normal_page(vma, a, pte);
                if (page) {
                    get_page(page);
                    atomic_inc(&page->_mapcount);
                    rss[PageAnon(page) ? 1 : 0]++;
                }
            } else if (swap_duplicate(pte_to_swp_entry(pte)) < 0) {
                // The slot's count needs a continuation page and none could
                // be had without sleeping: get one outside the locks and
                // copy the rest of this range from here.
                cont_entry = pte_to_swp_entry(pte);
                next = a;
                break;
            } else {
                if (unlikely(list_empty(&dst_mm->mmlist))) {
                    spin_lock(&mmlist_lock);
                    if (list_empty(&dst_mm->mmlist))
                        list_add(&dst_mm->mmlist, &src_mm->mmlist);
                    spin_unlock(&mmlist_lock);
                }
                add_mm_counter(dst_mm, MM_SWAPENTS, 1);
            }
            set_pte_at(dst_mm, a, dst, pte);
        }
        spin_unlock(&src_mm->page_table_lock);
        spin_unlock(&dst_mm->page_table_lock);
        add_mm_counter(dst_mm, MM_FILEPAGES, rss[0]);
        add_mm_counter(dst_mm, MM_ANONPAGES, rss[1]);
        if (cont_entry.val && add_swap_count_continuation(cont_entry, GFP_KERNEL) < 0)
            return -ENOMEM;
        addr = next;
    }
    return 0;
}

// ---- Unmapping batches ----

static bool tlb_next_batch(struct mmu_gather *tlb)
{
    struct mmu_gather_batch *batch = tlb->active;
    if (batch->next) {
        tlb->active = batch->next;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    batch = (struct mmu_gather_batch *)__get_free_pages(GFP_NOWAIT | GFP_QUIET, 0);
    if (!batch)
        return false;
    tlb->batch_count++;
    batch->next = nullptr;
    batch->nr = 0;
    batch->max = MAX_GATHER_BATCH;
    tlb->active->next = batch;
    tlb->active = batch;
    return true;
}

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end)
{
    tlb->mm = mm;
    tlb->fullmm = !(start | (end + 1));
    tlb->need_flush_all = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
    if (tlb->fullmm) {
        tlb->start = ~0UL;
        tlb->end = ~0UL;
    } else {
        tlb->start = TASK_SIZE;
        tlb->end = 0;
    }
}

static void tlb_flush_range(struct mmu_gather *tlb)
{
    if (tlb->end || tlb->fullmm) {
        flush_tlb_mm(tlb->mm);
        if (!tlb->fullmm) {
            tlb->start = TASK_SIZE;
            tlb->end = 0;
        }
    }
}

static void tlb_free_pages(struct mmu_gather *tlb)
{
    for (struct mmu_gather_batch *b = &tlb->local; b && b->nr; b = b->next) {
        free_pages_and_swap_cache(b->pages, (int)b->nr);
        b->nr = 0;
    }
    tlb->active = &tlb->local;
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
    tlb_flush_range(tlb);
    tlb_free_pages(tlb);
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
    tlb_flush_mmu(tlb);
    struct mmu_gather_batch *next;
    for (struct mmu_gather_batch *b = tlb->local.next; b; b = next) {
        next = b->next;
        free_pages((unsigned long)b, 0);
    }
    tlb->local.next = nullptr;
}

int __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
    struct mmu_gather_batch *batch = tlb->active;
    batch->pages[batch->nr++] = page;
    if (batch->nr == batch->max) {
        if (!tlb_next_batch(tlb))
            return 0;
        batch = tlb->active;
    }
    return (int)(batch->max - batch->nr);
}

static inline void tlb_widen(struct mmu_gather *tlb, unsigned long addr)
{
    if (tlb->fullmm)
        return;
    if (addr < tlb->start)
        tlb->start = addr;
    if (addr + PAGE_SIZE > tlb->end)
        tlb->end = addr + PAGE_SIZE;
}

// ---- Unmapping ----

void unmap_page_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long addr,
                      unsigned long end, struct zap_details *details)
{
    struct mm_struct *mm = tlb->mm;
    if (details && !details->check_mapping)
        details = nullptr;
    if (addr >= end)
        __builtin_trap();
    if (!tlb->fullmm && flush_cache_range)
        flush_cache_range(vma, vma->vm_start, vma->vm_end);
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t *pmd = pgd_offset(mm, addr);
        if (pgd_none(*pmd)) {
            addr = next;
            continue;
        }
        if (pgd_bad(*pmd)) {
            pmd_clear_bad(pmd);
            addr = next;
            continue;
        }
    again:
        int rss[2] = {0, 0};
        bool force_flush = false;
        page_table_lock(mm);
        pte_t *pte = pte_offset(pmd, addr);
        for (; addr < next; addr += PAGE_SIZE, pte++) {
            pte_t ptent = *pte;
            if (pte_none(ptent))
                continue;
            if (pte_present(ptent)) {
                struct page *page = vm_normal_page(vma, addr, ptent);
                if (details && page && page->mapping != details->check_mapping)
                    continue;
                pte_clear(mm, addr, pte);
                tlb_widen(tlb, addr);
                if (!page)
                    continue;
                if (PageAnon(page)) {
                    rss[1]--;
                } else {
                    if (pte_dirty(ptent)) {
                        force_flush = true;
                        set_page_dirty(page);
                    }
                    if (pte_young(ptent) && !(vma->vm_flags & VM_SEQ_READ) && mark_page_accessed)
                        mark_page_accessed(page);
                    rss[0]--;
                }
                page_remove_rmap(page);
                if (page_mapcount(page) < 0)
                    print_bad_pte(vma, addr, ptent, page);
                if (!__tlb_remove_page(tlb, page)) {
                    force_flush = true;
                    addr += PAGE_SIZE;
                    break;
                }
                continue;
            }
            if (details)
                continue;
            add_mm_counter(mm, MM_SWAPENTS, -1);
            if (!free_swap_and_cache(pte_to_swp_entry(ptent)))
                print_bad_pte(vma, addr, ptent, nullptr);
            pte_clear(mm, addr, pte);
        }
        add_mm_counter(mm, MM_FILEPAGES, rss[0]);
        add_mm_counter(mm, MM_ANONPAGES, rss[1]);
        if (force_flush)
            tlb_flush_range(tlb);
        page_table_unlock(mm);
        if (force_flush) {
            tlb_free_pages(tlb);
            if (addr < next)
                goto again;
        }
        addr = next;
    }
}

void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start_addr,
                unsigned long end_addr)
{
    for (; vma && vma->vm_start < end_addr; vma = vma->vm_next) {
        unsigned long start = vma->vm_start > start_addr ? vma->vm_start : start_addr;
        unsigned long end = vma->vm_end < end_addr ? vma->vm_end : end_addr;
        if (start < end)
            unmap_page_range(tlb, vma, start, end, nullptr);
    }
}

void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
                    struct zap_details *details)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = start + size;
    struct mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, start, end);
    if (get_mm_rss(mm) > mm->hiwater_rss)
        mm->hiwater_rss = get_mm_rss(mm);
    for (; vma && vma->vm_start < end; vma = vma->vm_next) {
        unsigned long s = vma->vm_start > start ? vma->vm_start : start;
        unsigned long e = vma->vm_end < end ? vma->vm_end : end;
        if (s < e)
            unmap_page_range(&tlb, vma, s, e, details);
    }
    tlb_finish_mmu(&tlb, start, end);
}

void zap_page_range_single(struct vm_area_struct *vma, unsigned long address, unsigned long size,
                           struct zap_details *details)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = address + size;
    struct mmu_gather tlb;
    lru_add_drain();
    tlb_gather_mmu(&tlb, mm, address, end);
    if (get_mm_rss(mm) > mm->hiwater_rss)
        mm->hiwater_rss = get_mm_rss(mm);
    unsigned long s = vma->vm_start > address ? vma->vm_start : address;
    unsigned long e = vma->vm_end < end ? vma->vm_end : end;
    if (s < e)
        unmap_page_range(&tlb, vma, s, e, details);
    tlb_finish_mmu(&tlb, address, end);
}

int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size)
{
    if (address < vma->vm_start || address + size > vma->vm_end || !(vma->vm_flags & VM_PFNMAP))
        return -1;
    zap_page_range_single(vma, address, size, nullptr);
    return 0;
}

void unmap_mapping_range(struct address_space *mapping, loff_t const holebegin, loff_t const holelen,
                         int even_cows)
{
    unsigned long first = (unsigned long)(holebegin >> PAGE_SHIFT);
    unsigned long long pages = ((unsigned long long)holelen + PAGE_SIZE - 1) >> PAGE_SHIFT;
    if ((unsigned long long)first + pages > (1ULL << 32))
        pages = (1ULL << 32) - first;
    unsigned long last = pages ? first + (unsigned long)pages - 1 : ~0UL;
    if (!holelen)
        last = ~0UL;
    struct zap_details details = {};
    details.check_mapping = even_cows ? nullptr : mapping;
    details.first_index = first;
    details.last_index = last;
    down_write(&mapping->i_mmap_rwsem);
    struct vm_area_struct *vma;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, first, last)
    {
        unsigned long vba = vma->vm_pgoff, vea = vba + vma_pages(vma) - 1;
        unsigned long zba = first < vba ? vba : first, zea = last > vea ? vea : last;
        zap_page_range_single(vma, ((zba - vba) << PAGE_SHIFT) + vma->vm_start, (zea - zba + 1) << PAGE_SHIFT,
                              &details);
    }
    up_write(&mapping->i_mmap_rwsem);
}

// ---- Page-table teardown ----

void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    addr &= ~(PGDIR_SIZE - 1);
    if (addr < floor) {
        addr += PGDIR_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= ~(PGDIR_SIZE - 1);
        if (!ceiling)
            return;
    }
    if (end - 1 > ceiling - 1)
        end -= PGDIR_SIZE;
    if (addr > end - 1)
        return;
    struct mm_struct *mm = tlb->mm;
    // Counted, not compared: the first directory slot starts at address 0
    // and the last one ends at the top of the address space.
    unsigned long slots = ((end - 1 - addr) / PGDIR_SIZE) + 1;
    for (; slots; slots--, addr += PGDIR_SIZE) {
        pgd_t *pmd = pgd_offset(mm, addr);
        if (pgd_none(*pmd))
            continue;
        if (pgd_bad(*pmd)) {
            pmd_clear_bad(pmd);
            continue;
        }
        struct page *table = virt_to_page((void *)(unsigned long)pmd->pgd);
        pmd->pgd = (u32)(unsigned long)invalid_pte_table;
        if (!tlb->fullmm) {
            if (addr < tlb->start)
                tlb->start = addr;
            if (addr + PGDIR_SIZE > tlb->end || tlb->end == 0)
                tlb->end = addr + PGDIR_SIZE;
        }
        zone_stat(table, NR_PAGETABLE, -1);
        atomic_dec(&mm->nr_ptes);
        /* The table page goes with the batch, after the flush. */
        if (!__tlb_remove_page(tlb, table))
            tlb_flush_mmu(tlb);
    }
}

void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling)
{
    while (vma) {
        struct vm_area_struct *next = vma->vm_next;
        unsigned long addr = vma->vm_start;
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);
        while (next && next->vm_start <= vma->vm_end + PGDIR_SIZE) {
            vma = next;
            next = vma->vm_next;
            unlink_anon_vmas(vma);
            unlink_file_vma(vma);
        }
        free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        vma = next;
    }
}

// ---- Driver insertion ----

pte_t *get_locked_pte(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pmd = pgd_offset(mm, addr);
    if (pgd_none(*pmd) && __pte_alloc(mm, nullptr, pmd, addr))
        return nullptr;
    page_table_lock(mm);
    return pte_offset(pmd, addr);
}

static int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, u32 prot)
{
    if (PageAnon(page))
        return -EINVAL;
    flush_dcache_page(page);
    struct mm_struct *mm = vma->vm_mm;
    pte_t *pte = get_locked_pte(mm, addr);
    if (!pte)
        return -ENOMEM;
    int retval = -EBUSY;
    if (pte_none(*pte)) {
        get_page(page);
        add_mm_counter(mm, MM_FILEPAGES, 1);
        page_add_file_rmap(page);
        set_pte_at(mm, addr, pte, pfn_pte(page_to_pfn(page), prot));
        retval = 0;
    }
    page_table_unlock(mm);
    return retval;
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (!page_count(page))
        return -EINVAL;
    if (!(vma->vm_flags & VM_MIXEDMAP)) {
        if (vma->vm_flags & VM_PFNMAP)
            __builtin_trap();
        vma->vm_flags |= VM_MIXEDMAP;
    }
    return insert_page(vma, addr, page, vma->vm_page_prot);
}

static int insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, u32 prot)
{
    struct mm_struct *mm = vma->vm_mm;
    pte_t *pte = get_locked_pte(mm, addr);
    if (!pte)
        return -ENOMEM;
    int retval = -EBUSY;
    if (pte_none(*pte)) {
        set_pte_at(mm, addr, pte, pfn_pte(pfn, prot));
        update_mmu_cache(vma, addr, pte);
        retval = 0;
    }
    page_table_unlock(mm);
    return retval;
}

int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    bool pfnmap = vma->vm_flags & VM_PFNMAP, mixed = vma->vm_flags & VM_MIXEDMAP;
    if (pfnmap == mixed)
        __builtin_trap();
    if (pfnmap && (vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE)
        __builtin_trap();
    if (mixed && pfn_valid(pfn))
        __builtin_trap();
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    if (!(vma->vm_flags & VM_MIXEDMAP))
        __builtin_trap();
    if (addr < vma->vm_start || addr >= vma->vm_end)
        return -EFAULT;
    if (pfn_valid(pfn))
        return insert_page(vma, addr, pfn_to_page(pfn), vma->vm_page_prot);
    return insert_pfn(vma, addr, pfn, vma->vm_page_prot);
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    u32 prot)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long end = addr + PAGE_ALIGN(size);
    if ((vma->vm_flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE) {
        if (addr != vma->vm_start || end != vma->vm_end)
            return -EINVAL;
        vma->vm_pgoff = pfn;
    }
    vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
    if (addr >= end)
        __builtin_trap();
    if (flush_cache_range)
        flush_cache_range(vma, addr, end);
    pfn -= addr >> PAGE_SHIFT;
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t *pmd = pgd_offset(mm, addr);
        if (pgd_none(*pmd) && __pte_alloc(mm, vma, pmd, addr))
            return -ENOMEM;
        page_table_lock(mm);
        pte_t *pte = pte_offset(pmd, addr);
        for (; addr < next; addr += PAGE_SIZE, pte++) {
            if (!pte_none(*pte))
                __builtin_trap();
            set_pte_at(mm, addr, pte, pfn_pte(pfn + (addr >> PAGE_SHIFT), prot));
        }
        page_table_unlock(mm);
    }
    return 0;
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
    if (start + len < start)
        return -EINVAL;
    len += start & ~PAGE_MASK;
    unsigned long pfn = start >> PAGE_SHIFT;
    unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
    if (pfn + pages < pfn)
        return -EINVAL;
    if (vma->vm_pgoff > pages)
        return -EINVAL;
    pfn += vma->vm_pgoff;
    pages -= vma->vm_pgoff;
    unsigned long vm_len = vma->vm_end - vma->vm_start;
    if (vm_len >> PAGE_SHIFT > pages)
        return -EINVAL;
    return remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
                        void *data)
{
    if (!size)
        __builtin_trap();
    unsigned long end = addr + size;
    bool kernel = mm == &init_mm;
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t *pmd = kernel ? (pgd_t *)swapper_pg_dir + (addr >> PGDIR_SHIFT) : pgd_offset(mm, addr);
        if (pgd_none(*pmd)) {
            int err = kernel ? __pte_alloc_kernel(pmd, addr) : __pte_alloc(mm, nullptr, pmd, addr);
            if (err)
                return -ENOMEM;
        }
        struct page *table = virt_to_page((void *)(unsigned long)pmd->pgd);
        if (!kernel)
            page_table_lock(mm);
        pte_t *pte = pte_offset(pmd, addr);
        int err = 0;
        for (; addr < next; addr += PAGE_SIZE, pte++) {
            err = fn(pte, table, addr, data);
            if (err)
                break;
        }
        if (!kernel)
            page_table_unlock(mm);
        if (err)
            return err;
    }
    return 0;
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
    if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
        return -EINVAL;
    struct mm_struct *mm = vma->vm_mm;
    pte_t *pte = pte_lookup(mm, address);
    if (!pte)
        return -EINVAL;
    int ret = -EINVAL;
    page_table_lock(mm);
    if (pte_present(*pte)) {
        *pfn = pte_pfn(*pte);
        ret = 0;
    }
    page_table_unlock(mm);
    return ret;
}

// ---- Access to another address space ----

static int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf,
                              int len, int write)
{
    void *old_buf = buf;
    down_read(&mm->mmap_sem);
    while (len) {
        struct page *page = nullptr;
        struct vm_area_struct *vma = nullptr;
        long ret = get_user_pages(tsk, mm, addr, 1, write, 1, &page, &vma);
        if (ret <= 0)
            break;
        int offset = (int)(addr & (PAGE_SIZE - 1));
        int bytes = len;
        if (bytes > (int)PAGE_SIZE - offset)
            bytes = (int)PAGE_SIZE - offset;
        char *maddr = (char *)page_address(page);
        if (write) {
            memcpy(maddr + offset, buf, bytes);
            if (flush_cache_page)
                flush_cache_page(vma, addr, page_to_pfn(page));
            if (flush_data_cache_page)
                flush_data_cache_page((unsigned long)maddr);
            if (set_page_dirty_lock)
                set_page_dirty_lock(page);
            else
                set_page_dirty(page);
        } else {
            if (flush_cache_page)
                flush_cache_page(vma, addr, page_to_pfn(page));
            memcpy(buf, maddr + offset, bytes);
        }
        put_page(page);
        len -= bytes;
        buf = (char *)buf + bytes;
        addr += bytes;
    }
    up_read(&mm->mmap_sem);
    return (int)((char *)buf - (char *)old_buf);
}

int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write)
{
    return __access_remote_vm(nullptr, mm, addr, buf, len, write);
}

int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write)
{
    struct mm_struct *mm = get_task_mm(tsk);
    if (!mm)
        return 0;
    int ret = __access_remote_vm(tsk, mm, addr, buf, len, write);
    mmput(mm);
    return ret;
}

void print_vma_addr(const char *prefix, unsigned long ip)
{
    if (preempt_count())
        return;
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (!mm)
        return;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, ip);
    if (vma && vma->vm_file) {
        const char *name = "?";
        struct dentry *d = vma->vm_file->f_path.dentry;
        if (d)
            name = (const char *)d->d_name.name;
        printk("%s%s[%lx+%lx]", prefix, name, vma->vm_start, vma->vm_end - vma->vm_start);
    }
    up_read(&mm->mmap_sem);
}

int fault_around_bytes_set(unsigned long long val)
{
    if (val / PAGE_SIZE > PTRS_PER_PTE)
        return -EINVAL;
    if (val > PAGE_SIZE)
        fault_around_bytes = 1UL << (63 - __builtin_clzll(val));
    else
        fault_around_bytes = PAGE_SIZE;
    return 0;
}

}  // extern "C"

namespace {

int init_zero_pfn()
{
    zero_pfn = __pa(empty_zero_page) >> PAGE_SHIFT;
    return 0;
}

int disable_randmaps(char *)
{
    randomize_va_space = 0;
    return 1;
}

}  // namespace

core_initcall(init_zero_pfn);
__setup("norandmaps", disable_randmaps);
