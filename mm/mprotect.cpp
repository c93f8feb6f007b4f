// Changing the protection of areas: split or merge the areas, store the
// new flags and rewrite the present entries of the range.
#include "as_internal.h"

#include <asm/cacheflush.h>
#include <uapi/asm/mman.h>
#include <vexlo/cred.h>

extern "C" {

unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                                u32 newprot, int dirty_accountable, int prot_numa)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long pages = 0, addr = start;
    if (start >= end)
        __builtin_trap();
    if (flush_cache_range)
        flush_cache_range(vma, start, end);
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t *pmd = pgd_offset(mm, addr);
        if (pgd_none(*pmd)) {
            addr = next;
            continue;
        }
        if (pgd_bad(*pmd)) {
            pmd->pgd = (u32)(unsigned long)invalid_pte_table;
            addr = next;
            continue;
        }
        spin_lock(&mm->page_table_lock);
        pte_t *pte = pte_offset(pmd, addr);
        for (; addr < next; addr += PAGE_SIZE, pte++) {
            if (!pte_present(*pte))
                continue;
            pte_t ptent = pte_modify(ptep_get_and_clear(mm, addr, pte), newprot);
            if (dirty_accountable && pte_dirty(ptent))
                ptent = pte_mkwrite(ptent);
            ptent = pte_fixhw(ptent);
            set_pte_at(mm, addr, pte, ptent);
            pages++;
        }
        spin_unlock(&mm->page_table_lock);
    }
    if (pages)
        flush_tlb_range(vma, start, end);
    return pages;
}

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
                   unsigned long end, unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long oldflags = vma->vm_flags;
    long nrpages = (long)((end - start) >> PAGE_SHIFT);
    unsigned long charged = 0, uncharged = 0;
    int error;

    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    if (newflags & VM_WRITE) {
        if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_SHARED | VM_NORESERVE))) {
            charged = (unsigned long)nrpages;
            if (security_vm_enough_memory_mm(mm, (long)charged))
                return -ENOMEM;
            newflags |= VM_ACCOUNT;
        }
    } else if ((oldflags & VM_ACCOUNT) && !(oldflags & VM_SHARED)) {
        // A private range that becomes read-only gives its charge back
        // (the flags below apply to this range alone, after the splits):
        // it can no longer dirty private pages, and becoming writable
        // again charges it again.
        uncharged = (unsigned long)nrpages;
        newflags &= ~VM_ACCOUNT;
    }

    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    *pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
    if (*pprev) {
        vma = *pprev;
        goto success;
    }
    *pprev = vma;
    if (start != vma->vm_start) {
        error = split_vma(mm, vma, start, 1);
        if (error)
            goto fail;
    }
    if (end != vma->vm_end) {
        error = split_vma(mm, vma, end, 0);
        if (error)
            goto fail;
    }
success:
    vma->vm_flags = newflags;
    if (uncharged)
        vm_unacct_memory((long)uncharged);
    {
        int dirty_accountable = vma_wants_writenotify(vma);
        vma_set_page_prot(vma);
        change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
    }
    vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
    vm_stat_account(mm, newflags, vma->vm_file, nrpages);
    return 0;
fail:
    vm_unacct_memory((long)charged);
    return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
    const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    len = PAGE_ALIGN(len);
    unsigned long end = start + len;
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM | PROT_GROWSDOWN | PROT_GROWSUP))
        return -EINVAL;
    unsigned long reqprot = prot;
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        prot |= PROT_EXEC;
    unsigned long vm_flags = prot & (PROT_READ | PROT_WRITE | PROT_EXEC);
    (void)reqprot;

    long error;
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, start), *prev;
    error = -ENOMEM;
    if (!vma)
        goto out;
    prev = vma->vm_prev;
    if (grows & PROT_GROWSDOWN) {
        if (vma->vm_start >= end)
            goto out;
        start = vma->vm_start;
        error = -EINVAL;
        if (!(vma->vm_flags & VM_GROWSDOWN))
            goto out;
    } else {
        if (vma->vm_start > start)
            goto out;
        if (grows & PROT_GROWSUP) {
            error = -EINVAL;
            goto out;
        }
    }
    if (start > vma->vm_start)
        prev = vma;
    for (unsigned long nstart = start;;) {
        unsigned long newflags = vm_flags | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
        if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
            error = -EACCES;
            goto out;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            goto out;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            goto out;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart) {
            error = -ENOMEM;
            goto out;
        }
    }
out:
    up_write(&mm->mmap_sem);
    return error;
}

long SyS_mprotect(unsigned long start, size_t len, unsigned long prot) __attribute__((alias("sys_mprotect")));

}  // extern "C"
