// Pages behind a user address range: look each one up in the page tables,
// fault it in when absent or not writable enough, optionally take a
// reference, and retry when a fault dropped mmap_sem. Also population of
// locked and MAP_POPULATE ranges, and fault fix-ups for futexes.
#include "as_internal.h"

#include <asm/cacheflush.h>
#include <vexlo/printk.h>

extern "C" {
__weak int bmem_get_page(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start,
                         struct page **page);
}

namespace {

// Permission checks of a walk over one area: 0 or -EFAULT.
int check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags)
{
    unsigned long vm_flags = vma->vm_flags;
    if (vm_flags & (VM_IO | VM_PFNMAP))
        return -EFAULT;
    if (gup_flags & FOLL_WRITE) {
        if (!(vm_flags & VM_WRITE)) {
            if (!(gup_flags & FOLL_FORCE))
                return -EFAULT;
            if (!(vm_flags & VM_MAYWRITE))
                return -EFAULT;
            if (vm_flags & VM_SHARED) {
                static bool warned;
                if (!warned) {
                    warned = true;
                    pr_warn("WARNING: at mm/gup:347\n");
                }
                return -EFAULT;
            }
        }
    } else if (!(vm_flags & VM_READ)) {
        if (!(gup_flags & FOLL_FORCE))
            return -EFAULT;
        if (!(vm_flags & VM_MAYREAD))
            return -EFAULT;
    }
    return 0;
}

// The reserved-media shortcut hands out a page without faulting, so it may
// only do so where the ordinary lookup would hand out the same page: the
// area must allow the access (bmem pages live in VM_IO/VM_PFNMAP areas, so
// that check alone is not made), and a write needs an entry that is
// writable already; a copy-on-write or read-only entry takes the normal
// path, which breaks copy-on-write or refuses.
bool bmem_shortcut(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long start,
                   unsigned int gup_flags, struct page **pages, long i)
{
    if (!bmem_get_page || !vma)
        return false;
    unsigned int f = gup_flags;
    struct vm_area_struct tmp = *vma;
    tmp.vm_flags &= ~(VM_IO | VM_PFNMAP);
    if (check_vma_flags(&tmp, f))
        return false;
    if (gup_flags & FOLL_WRITE) {
        if (!(vma->vm_flags & VM_WRITE))
            return false;
        pte_t *pte = pte_lookup(mm, start);
        if (!pte || !pte_present(*pte) || !pte_write(*pte))
            return false;
    }
    return bmem_get_page(mm, vma, start, pages ? &pages[i] : nullptr) == 0;
}

int faultin_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address,
                 unsigned int *flags, int *nonblocking)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned int fault_flags = 0;
    if ((*flags & FOLL_MLOCK) && (vma->vm_flags & VM_GROWSDOWN) && (address & PAGE_MASK) == vma->vm_start &&
        !(vma->vm_prev && vma->vm_prev->vm_end == vma->vm_start && (vma->vm_prev->vm_flags & VM_GROWSDOWN)))
        return -ENOENT;
    // A lost private copy is made again by another forced write fault.
    if (*flags & (FOLL_WRITE | FOLL_COW))
        fault_flags |= FAULT_FLAG_WRITE;
    if (nonblocking)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY;
    if (*flags & FOLL_NOWAIT)
        fault_flags |= FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_RETRY_NOWAIT;
    if (*flags & FOLL_TRIED)
        fault_flags |= FAULT_FLAG_TRIED;
    int ret = handle_mm_fault(mm, vma, address, fault_flags);
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
            return (*flags & FOLL_HWPOISON) ? -168 : -EFAULT;
        if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
            return -EFAULT;
        __builtin_trap();
    }
    if (tsk) {
        if (ret & VM_FAULT_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    if (ret & VM_FAULT_RETRY) {
        if (nonblocking)
            *nonblocking = 0;
        return -EBUSY;
    }
    // A forced write broke copy-on-write in an area without VM_WRITE: the
    // retry accepts the read-only private copy, and only that copy.
    if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
        *flags = (*flags & ~FOLL_WRITE) | FOLL_COW;
    return 0;
}

}  // namespace

extern "C" {

struct page *follow_page_mask(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
                              unsigned int *page_mask)
{
    struct mm_struct *mm = vma->vm_mm;
    *page_mask = 0;
    auto no_page = [&]() -> struct page * {
        if ((flags & FOLL_DUMP) && (!vma->vm_ops || !vma->vm_ops->fault))
            return (struct page *)ERR_PTR(-EFAULT);
        return nullptr;
    };
    pgd_t *pmd = pgd_offset(mm, address);
    if (pgd_none(*pmd) || pgd_bad(*pmd))
        return no_page();
    pte_t *ptep = pte_offset(pmd, address);
    spin_lock(&mm->page_table_lock);
    pte_t pte = *ptep;
    struct page *page;
    if (!pte_present(pte)) {
        spin_unlock(&mm->page_table_lock);
        if (!pte_none(pte))
            return nullptr;
        return no_page();
    }
    if ((flags & FOLL_WRITE) && !pte_write(pte)) {
        spin_unlock(&mm->page_table_lock);
        return nullptr;
    }
    page = vm_normal_page(vma, address, pte);
    if (!page) {
        if ((flags & FOLL_DUMP) || !is_zero_pfn(pte_pfn(pte))) {
            spin_unlock(&mm->page_table_lock);
            return (struct page *)ERR_PTR(-EFAULT);
        }
        page = pfn_to_page(pte_pfn(pte));
    }
    // After a broken copy-on-write only the private copy will do; a page
    // that is not anonymous (the file's page, or a zero page) means the
    // copy was lost meanwhile: fault again.
    if ((flags & FOLL_COW) && !PageAnon(page)) {
        spin_unlock(&mm->page_table_lock);
        return nullptr;
    }
    if (flags & FOLL_GET)
        get_page(page);
    if (flags & FOLL_TOUCH) {
        if ((flags & FOLL_WRITE) && !pte_dirty(pte) && !PageDirty(page))
            set_page_dirty(page);
        mark_page_accessed(page);
    }
    if ((flags & FOLL_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
        if (page->mapping && trylock_page(page)) {
            lru_add_drain();
            mlock_vma_page(page);
            unlock_page(page);
        }
    }
    spin_unlock(&mm->page_table_lock);
    return page;
}

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                      unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                      struct vm_area_struct **vmas, int *nonblocking)
{
    long i = 0;
    struct vm_area_struct *vma = nullptr;
    if (!nr_pages)
        return 0;
    if (!(gup_flags & FOLL_FORCE))
        gup_flags |= FOLL_NUMA;
    do {
        struct page *page = nullptr;
        unsigned int foll_flags = gup_flags;
        unsigned int page_mask;
        if (!vma || start >= vma->vm_end) {
            vma = find_extend_vma(mm, start);
            if (bmem_shortcut(mm, vma, start, gup_flags, pages, i))
                goto next_page_found;
            if (!vma || check_vma_flags(vma, gup_flags))
                return i ? i : -EFAULT;
        } else if (bmem_shortcut(mm, vma, start, gup_flags, pages, i)) {
            goto next_page_found;
        }
    retry:
        if (fatal_signal_pending(current))
            return i ? i : -ERESTARTSYS;
        cond_resched();
        page = follow_page_mask(vma, start, foll_flags, &page_mask);
        if (!page) {
            int ret = faultin_page(tsk, vma, start, &foll_flags, nonblocking);
            switch (ret) {
            case 0:
                goto retry;
            case -EFAULT:
            case -ENOMEM:
            case -168:
                return i ? i : ret;
            case -EBUSY:
                return i;
            case -ENOENT:
                goto next_page;
            }
            __builtin_trap();
        }
        if (IS_ERR(page))
            return i ? i : PTR_ERR(page);
        if (pages) {
            pages[i] = page;
            if (PageAnon(page) && flush_cache_page)
                flush_cache_page(vma, start, page_to_pfn(page));
            flush_dcache_page(page);
        }
    next_page_found:
        if (vmas)
            vmas[i] = vma;
    next_page:
        i++;
        start += PAGE_SIZE;
        nr_pages--;
    } while (nr_pages);
    return i;
}

long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                    unsigned long nr_pages, int write, int force, struct page **pages,
                    struct vm_area_struct **vmas)
{
    unsigned int flags = FOLL_TOUCH;
    if (pages)
        flags |= FOLL_GET;
    if (write)
        flags |= FOLL_WRITE;
    if (force)
        flags |= FOLL_FORCE;
    return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, nullptr);
}

static long __get_user_pages_locked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                                    unsigned long nr_pages, int write, int force, struct page **pages,
                                    struct vm_area_struct **vmas, int *locked, bool notify_drop,
                                    unsigned int flags)
{
    if (pages)
        flags |= FOLL_GET;
    if (write)
        flags |= FOLL_WRITE;
    if (force)
        flags |= FOLL_FORCE;
    long pages_done = 0;
    bool lock_dropped = false;
    for (;;) {
        long ret = __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas, locked);
        if (!locked)
            return ret;
        if (ret > 0) {
            nr_pages -= ret;
            pages_done += ret;
            if (!nr_pages)
                break;
        }
        if (*locked) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        if (pages)
            pages += ret;
        start += ret << PAGE_SHIFT;
        *locked = 1;
        lock_dropped = true;
        down_read(&mm->mmap_sem);
        ret = __get_user_pages(tsk, mm, start, 1, flags | FOLL_TRIED, pages, nullptr, nullptr);
        if (ret != 1) {
            if (!pages_done)
                pages_done = ret;
            break;
        }
        nr_pages--;
        pages_done++;
        if (!nr_pages)
            break;
        if (pages)
            pages++;
        start += PAGE_SIZE;
    }
    if (notify_drop && lock_dropped && *locked) {
        up_read(&mm->mmap_sem);
        *locked = 0;
    }
    return pages_done;
}

long get_user_pages_locked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                           unsigned long nr_pages, int write, int force, struct page **pages, int *locked)
{
    if (*locked != 1)
        __builtin_trap();
    return __get_user_pages_locked(tsk, mm, start, nr_pages, write, force, pages, nullptr, locked, true,
                                   FOLL_TOUCH);
}

long __get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                               unsigned long nr_pages, int write, int force, struct page **pages,
                               unsigned int gup_flags)
{
    int locked = 1;
    down_read(&mm->mmap_sem);
    long ret = __get_user_pages_locked(tsk, mm, start, nr_pages, write, force, pages, nullptr, &locked, false,
                                       gup_flags);
    if (locked)
        up_read(&mm->mmap_sem);
    return ret;
}

long get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                             unsigned long nr_pages, int write, int force, struct page **pages)
{
    if (!mm)
        return -EFAULT;
    return __get_user_pages_unlocked(tsk, mm, start, nr_pages, write, force, pages, FOLL_TOUCH);
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags)
{
    struct vm_area_struct *vma = find_extend_vma(mm, address);
    if (!vma || address < vma->vm_start)
        return -EFAULT;
    unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
    if (!(vma->vm_flags & need))
        return -EFAULT;
    int ret = handle_mm_fault(mm, vma, address, fault_flags);
    if (ret & VM_FAULT_ERROR) {
        if (ret & VM_FAULT_OOM)
            return -ENOMEM;
        if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
            return -168;
        if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
            return -EFAULT;
        __builtin_trap();
    }
    if (tsk) {
        if (ret & VM_FAULT_MAJOR)
            tsk->maj_flt++;
        else
            tsk->min_flt++;
    }
    return 0;
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                             int *nonblocking)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long nr_pages = (end - start) >> PAGE_SHIFT;
    unsigned int gup_flags = FOLL_TOUCH | FOLL_MLOCK;
    if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
        gup_flags |= FOLL_WRITE;
    if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
        gup_flags |= FOLL_FORCE;
    return __get_user_pages(current, mm, start, nr_pages, gup_flags, nullptr, nullptr, nonblocking);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long end = start + len, nstart, nend;
    struct vm_area_struct *vma = nullptr;
    int locked = 0;
    long ret = 0;
    for (nstart = start; nstart < end; nstart = nend) {
        if (!locked) {
            locked = 1;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, nstart);
        } else if (nstart >= vma->vm_end) {
            vma = vma->vm_next;
        }
        if (!vma || vma->vm_start >= end)
            break;
        nend = vma->vm_end < end ? vma->vm_end : end;
        if (vma->vm_flags & (VM_IO | VM_PFNMAP))
            continue;
        if (nstart < vma->vm_start)
            nstart = vma->vm_start;
        ret = populate_vma_page_range(vma, nstart, nend, &locked);
        if (ret < 0) {
            if (ignore_errors) {
                ret = 0;
                continue;
            }
            break;
        }
        nend = nstart + ((unsigned long)ret << PAGE_SHIFT);
        ret = 0;
    }
    if (locked)
        up_read(&mm->mmap_sem);
    return (int)ret;
}

}  // extern "C"
