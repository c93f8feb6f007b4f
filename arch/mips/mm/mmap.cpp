// Where new user mappings go: the free-range search with the data cache's
// colour respected for shared and file mappings, so that every user
// mapping of a page has the same colour.
#include <uapi/asm/mman.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched.h>

namespace {

enum mmap_allocation_direction { UP, DOWN };

unsigned long colour_align(unsigned long addr, unsigned long pgoff)
{
    return ((addr + shm_align_mask) & ~shm_align_mask) + ((pgoff << PAGE_SHIFT) & shm_align_mask);
}

unsigned long arch_get_unmapped_area_common(struct file *filp, unsigned long addr0, unsigned long len,
                                            unsigned long pgoff, unsigned long flags,
                                            enum mmap_allocation_direction dir)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long addr = addr0;
    if (len > TASK_SIZE)
        return -ENOMEM;
    if (flags & MAP_FIXED) {
        if (TASK_SIZE - len < addr)
            return -EINVAL;
        if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & shm_align_mask))
            return -EINVAL;
        return addr;
    }
    bool do_colour_align = filp || (flags & MAP_SHARED);
    if (addr) {
        addr = do_colour_align ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
        struct vm_area_struct *vma = find_vma(mm, addr);
        if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
            return addr;
    }
    struct vm_unmapped_area_info info = {};
    info.length = len;
    info.align_mask = do_colour_align ? (PAGE_MASK & shm_align_mask) : 0;
    info.align_offset = pgoff << PAGE_SHIFT;
    if (dir == DOWN) {
        info.flags = VM_UNMAPPED_AREA_TOPDOWN;
        info.low_limit = PAGE_SIZE;
        info.high_limit = mm->mmap_base;
        addr = unmapped_area_topdown(&info);
        if (!(addr & ~PAGE_MASK))
            return addr;
    }
    info.flags = 0;
    info.low_limit = mm->mmap_base;
    info.high_limit = TASK_SIZE;
    return unmapped_area(&info);
}

}  // namespace

extern "C" {

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr0, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    return arch_get_unmapped_area_common(filp, addr0, len, pgoff, flags, UP);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    return arch_get_unmapped_area_common(filp, addr0, len, pgoff, flags, DOWN);
}

}  // extern "C"
