// remap_file_pages: once a way to map file pages in any order inside one
// area; now emulated by mapping the file again over the range, which gives
// the same view with ordinary areas.
#include <uapi/asm/mman.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/printk.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>

#include "as_internal.h"

__BEGIN_C
long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags);
__END_C

long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
                          unsigned long flags)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long populate = 0;
    unsigned long ret = -EINVAL;
    pr_warn_once("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See "
                 "Documentation/vm/remap_file_pages.txt.\n",
                 current->comm, task_pid_nr(current));
    if (prot)
        return ret;
    start &= PAGE_MASK;
    size &= PAGE_MASK;
    if (start + size <= start)
        return ret;
    if (pgoff + (size >> PAGE_SHIFT) < pgoff)
        return ret;
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, start);
    if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start)
        goto out;
    // The range may run over following areas only when they continue the
    // first one: adjacent, same file, same flags.
    if (start + size > vma->vm_end) {
        for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_end < start + size; tmp = tmp->vm_next) {
            struct vm_area_struct *next = tmp->vm_next;
            if (!next || next->vm_start != tmp->vm_end || next->vm_file != vma->vm_file ||
                next->vm_flags != vma->vm_flags)
                goto out;
        }
    }
    {
        unsigned long prot2 = ((vma->vm_flags & VM_READ) ? PROT_READ : 0) |
                              ((vma->vm_flags & VM_WRITE) ? PROT_WRITE : 0) |
                              ((vma->vm_flags & VM_EXEC) ? PROT_EXEC : 0);
        unsigned long mflags = MAP_SHARED | MAP_FIXED | MAP_POPULATE | (flags & MAP_NONBLOCK);
        if (vma->vm_flags & VM_LOCKED)
            mflags |= MAP_LOCKED;
        struct file *file = get_file(vma->vm_file);
        ret = do_mmap_pgoff(file, start, size, prot2, mflags, pgoff, &populate);
        fput(file);
    }
out:
    up_write(&mm->mmap_sem);
    if (populate)
        __mm_populate(ret, populate, 1);
    if (!IS_ERR_VALUE(ret))
        ret = 0;
    return (long)ret;
}
