// Mapping a user-mappable vmalloc buffer (made by vmalloc_user and
// friends) into a process's memory area, page by page; and window ranges
// whose page tables a caller fills itself.
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/vmalloc.h>

__BEGIN_C
int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr,
                                unsigned long size);
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff);
__END_C

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size)
{
    size = PAGE_ALIGN(size);
    if ((uaddr & ~PAGE_MASK) || ((unsigned long)kaddr & ~PAGE_MASK))
        return -EINVAL;
    struct vm_struct *area = find_vm_area(kaddr);
    // Only buffers made to be mapped: others may hold kernel data next to
    // what the caller means to show.
    if (!area || !(area->flags & VM_USERMAP))
        return -EINVAL;
    if ((unsigned long)kaddr + size > (unsigned long)area->addr + area->size - PAGE_SIZE)
        return -EINVAL;
    char *k = static_cast<char *>(kaddr);
    for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
        int ret = vm_insert_page(vma, uaddr + done, vmalloc_to_page(k + done));
        if (ret)
            return ret;
    }
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, static_cast<char *>(addr) + (pgoff << PAGE_SHIFT),
                                       vma->vm_end - vma->vm_start);
}

namespace {

// Hands out each leaf entry in address order; the tables exist by now.
int note_pte(pte_t *pte, struct page *, unsigned long, void *data)
{
    auto **next = static_cast<u32 ***>(data);
    if (*next)
        *(*next)++ = &pte->pte;
    return 0;
}

}  // namespace

// An I/O range with its page tables built and no pages behind it; the
// caller writes the entries through `ptes` when it gives an array.
struct vm_struct *alloc_vm_area(size_t size, u32 **ptes)
{
    struct vm_struct *area = get_vm_area_caller(size, VM_IOREMAP, __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (apply_to_page_range(&init_mm, (unsigned long)area->addr, size, note_pte, &ptes)) {
        free_vm_area(area);
        return nullptr;
    }
    return area;
}
