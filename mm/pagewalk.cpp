// A generic walk over the page tables of a range of an address space,
// calling the caller's functions per table, per entry and per hole.
#include "as_internal.h"

namespace {

int walk_pgd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    if (!walk->pmd_entry && !walk->pte_entry)
        return 0;
    int err = 0;
    while (addr < end) {
        unsigned long next = pgd_addr_end(addr, end);
        pgd_t *pmd = pgd_offset(walk->mm, addr);
        if (pgd_none(*pmd) || pgd_bad(*pmd) || !walk->vma) {
            if (walk->pte_hole)
                err = walk->pte_hole(addr, next, walk);
            if (err)
                return err;
            addr = next;
            continue;
        }
        if (walk->pmd_entry) {
            err = walk->pmd_entry(pmd, addr, next, walk);
            if (err)
                return err;
        }
        if (walk->pte_entry) {
            pte_t *pte = pte_offset(pmd, addr);
            for (; addr < next; addr += PAGE_SIZE, pte++) {
                err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
                if (err)
                    return err;
            }
        }
        addr = next;
    }
    return 0;
}

int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    struct vm_area_struct *vma = walk->vma;
    if (walk->test_walk)
        return walk->test_walk(start, end, walk);
    if (vma->vm_flags & VM_PFNMAP) {
        int err = 1;
        if (walk->pte_hole)
            err = walk->pte_hole(start, end, walk);
        return err ? err : 1;
    }
    return 0;
}

}  // namespace

extern "C" {

int walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
    if (start >= end || !walk->mm)
        return -EINVAL;
    struct vm_area_struct *vma = find_vma(walk->mm, start);
    int err = 0;
    do {
        unsigned long next;
        if (!vma) {
            walk->vma = nullptr;
            next = end;
        } else if (start < vma->vm_start) {
            walk->vma = nullptr;
            next = vma->vm_start < end ? vma->vm_start : end;
        } else {
            walk->vma = vma;
            next = vma->vm_end < end ? vma->vm_end : end;
            vma = vma->vm_next;
            err = walk_page_test(start, next, walk);
            if (err > 0) {
                err = 0;
                start = next;
                continue;
            }
            if (err < 0)
                break;
        }
        if (walk->vma || walk->pte_hole)
            err = walk_pgd_range(start, next, walk);
        if (err)
            break;
        start = next;
    } while (start < end);
    return err;
}

int walk_page_vma(struct vm_area_struct *vma, struct mm_walk *walk)
{
    if (!walk->mm)
        return -EINVAL;
    walk->vma = vma;
    int err = walk_page_test(vma->vm_start, vma->vm_end, walk);
    if (err > 0)
        return 0;
    if (err < 0)
        return err;
    return walk_pgd_range(vma->vm_start, vma->vm_end, walk);
}

}  // extern "C"
