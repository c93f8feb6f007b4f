// Advice and queries on ranges of an address space: madvise, mincore and
// msync.
#include <vexlo/swapops.h>
#include "as_internal.h"

#include <asm/uaccess.h>
#include <uapi/asm/mman.h>

extern "C" {
__weak int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                                      unsigned long nr_to_read);
}

namespace {

bool madvise_behavior_valid(int behavior)
{
    return behavior >= 0 && behavior < 18 && ((0x30e1fu >> behavior) & 1);
}

bool need_mmap_sem_read(int behavior)
{
    return behavior == MADV_REMOVE || behavior == MADV_WILLNEED || behavior == MADV_DONTNEED;
}

long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                      unsigned long end, int behavior)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long new_flags = vma->vm_flags;
    int error = 0;
    switch (behavior) {
    case MADV_NORMAL:
        new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
        break;
    case MADV_SEQUENTIAL:
        new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
        break;
    case MADV_RANDOM:
        new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
        break;
    case MADV_DONTFORK:
        new_flags |= VM_DONTCOPY;
        break;
    case MADV_DOFORK:
        if (vma->vm_flags & VM_IO)
            return -EINVAL;
        new_flags &= ~VM_DONTCOPY;
        break;
    case MADV_DONTDUMP:
        new_flags |= VM_DONTDUMP;
        break;
    case MADV_DODUMP:
        if (new_flags & VM_SPECIAL)
            return -EINVAL;
        new_flags &= ~VM_DONTDUMP;
        break;
    }
    if (new_flags == vma->vm_flags) {
        *prev = vma;
        return 0;
    }
    unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
    *prev = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
    if (*prev) {
        vma = *prev;
        goto success;
    }
    *prev = vma;
    if (start != vma->vm_start) {
        error = split_vma(mm, vma, start, 1);
        if (error)
            return error == -ENOMEM ? -EAGAIN : error;
    }
    if (end != vma->vm_end) {
        error = split_vma(mm, vma, end, 0);
        if (error)
            return error == -ENOMEM ? -EAGAIN : error;
    }
success:
    vma->vm_flags = new_flags;
    return 0;
}

long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                 unsigned long end, int behavior)
{
    switch (behavior) {
    case MADV_REMOVE: {
        *prev = nullptr;
        if (vma->vm_flags & VM_LOCKED)
            return -EINVAL;
        struct file *f = vma->vm_file;
        if (!f || !f->f_mapping || !f->f_mapping->host)
            return -EINVAL;
        if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
            return -EACCES;
        loff_t offset = ((loff_t)(start - vma->vm_start)) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
        struct mm_struct *mm = vma->vm_mm;
        get_file(f);
        up_read(&mm->mmap_sem);
        int error = vfs_fallocate(f, 3, offset, (loff_t)(end - start));
        fput(f);
        down_read(&mm->mmap_sem);
        return error;
    }
    case MADV_WILLNEED:
        *prev = vma;
        if (vma->vm_file && force_page_cache_readahead) {
            unsigned long s = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
            unsigned long e = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
            force_page_cache_readahead(vma->vm_file->f_mapping, vma->vm_file, s, e - s);
        }
        return 0;
    case MADV_DONTNEED:
        *prev = vma;
        if (vma->vm_flags & (VM_LOCKED | VM_PFNMAP))
            return -EINVAL;
        zap_page_range(vma, start, end - start, nullptr);
        return 0;
    default:
        return madvise_behavior(vma, prev, start, end, behavior);
    }
}

// ---- mincore ----

struct mincore_state {
    unsigned char *vec;
};

unsigned char mincore_page(struct address_space *mapping, unsigned long pgoff)
{
    struct page *page = find_get_page(mapping, pgoff);
    if (!page)
        return 0;
    unsigned char present = PageUptodate(page) ? 1 : 0;
    put_page(page);
    return present;
}

void mincore_unmapped(struct vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
    unsigned long nr = (end - addr) >> PAGE_SHIFT;
    if (vma && vma->vm_file) {
        unsigned long pgoff = linear_page_index(vma, addr);
        for (unsigned long i = 0; i < nr; i++)
            vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff + i);
    } else {
        for (unsigned long i = 0; i < nr; i++)
            vec[i] = 0;
    }
}

int mincore_unmapped_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *st = static_cast<mincore_state *>(walk->private_);
    mincore_unmapped(walk->vma, addr, end, st->vec);
    st->vec += (end - addr) >> PAGE_SHIFT;
    return 0;
}

int mincore_pte_range(pgd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
    auto *st = static_cast<mincore_state *>(walk->private_);
    struct mm_struct *mm = walk->mm;
    spin_lock(&mm->page_table_lock);
    pte_t *pte = pte_offset(pmd, addr);
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pte_t p = *pte;
        if (pte_none(p))
            mincore_unmapped(walk->vma, addr, addr + PAGE_SIZE, st->vec);
        else if (pte_present(p))
            *st->vec = 1;
        else {
            // A swap entry: in core while its page is still in the swap cache.
            struct swap_entry entry = pte_to_swp_entry(p);
            struct page *page = find_get_page(swap_address_space(entry), swp_offset(entry));
            *st->vec = page ? PageUptodate(page) : 0;
            if (page)
                put_page(page);
        }
        st->vec++;
    }
    spin_unlock(&mm->page_table_lock);
    cond_resched();
    return 0;
}

long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || addr < vma->vm_start)
        return -ENOMEM;
    unsigned long end = vma->vm_end < addr + (pages << PAGE_SHIFT) ? vma->vm_end : addr + (pages << PAGE_SHIFT);
    mincore_state st = {vec};
    struct mm_walk walk = {};
    walk.pmd_entry = mincore_pte_range;
    walk.pte_hole = mincore_unmapped_range;
    walk.mm = mm;
    walk.private_ = &st;
    int err = walk_page_range(addr, end, &walk);
    if (err < 0)
        return err;
    return (long)((end - addr) >> PAGE_SHIFT);
}

}  // namespace

extern "C" {

long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (!madvise_behavior_valid(behavior))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len_in)
        return 0;
    size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
    if (!len)
        return -EINVAL;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    bool write = !need_mmap_sem_read(behavior);
    if (write)
        down_write(&mm->mmap_sem);
    else
        down_read(&mm->mmap_sem);
    struct vm_area_struct *prev, *vma = find_vma_prev(mm, start, &prev);
    if (vma && start > vma->vm_start)
        prev = vma;
    long error = -ENOMEM, unmapped_error = 0;
    for (;;) {
        if (!vma)
            goto out;
        if (start < vma->vm_start) {
            unmapped_error = -ENOMEM;
            start = vma->vm_start;
            if (start >= end)
                goto out;
        }
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        error = madvise_vma(vma, &prev, start, tmp, behavior);
        if (error)
            goto out;
        start = tmp;
        if (prev && start < prev->vm_end)
            start = prev->vm_end;
        error = unmapped_error;
        if (start >= end)
            goto out;
        if (prev)
            vma = prev->vm_next;
        else
            vma = find_vma(mm, start);
    }
out:
    if (write)
        up_write(&mm->mmap_sem);
    else
        up_read(&mm->mmap_sem);
    return error;
}

long sys_mincore(unsigned long start, size_t len, unsigned char *vec)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (len > TASK_SIZE || start > TASK_SIZE - len)
        return -ENOMEM;
    unsigned long pages = len >> PAGE_SHIFT;
    pages += (len & ~PAGE_MASK) != 0;
    if (!access_ok(VERIFY_WRITE, vec, pages))
        return -EFAULT;
    unsigned char *tmp = (unsigned char *)__get_free_page(GFP_MASK_USER);
    if (!tmp)
        return -EAGAIN;
    long retval = 0;
    while (pages) {
        down_read(&mm->mmap_sem);
        retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
        up_read(&mm->mmap_sem);
        if (retval <= 0)
            break;
        if (copy_to_user(vec, tmp, (unsigned long)retval)) {
            retval = -EFAULT;
            break;
        }
        pages -= (unsigned long)retval;
        vec += retval;
        start += (unsigned long)retval << PAGE_SHIFT;
        retval = 0;
    }
    free_page((unsigned long)tmp);
    return retval;
}

long sys_msync(unsigned long start, size_t len, int flags)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if ((flags & MS_ASYNC) && (flags & MS_SYNC))
        return -EINVAL;
    len = (len + ~PAGE_MASK) & PAGE_MASK;
    unsigned long end = start + len;
    if (end < start)
        return -ENOMEM;
    if (end == start)
        return 0;
    long error = -ENOMEM;
    int unmapped_error = 0;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, start);
    for (;;) {
        if (!vma)
            goto out_unlock;
        if (start < vma->vm_start) {
            start = vma->vm_start;
            if (start >= end)
                goto out_unlock;
            unmapped_error = -ENOMEM;
        }
        if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
            error = -EBUSY;
            goto out_unlock;
        }
        struct file *file = vma->vm_file;
        loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
        loff_t fend = fstart + (loff_t)((vma->vm_end < end ? vma->vm_end : end) - start) - 1;
        start = vma->vm_end;
        if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
            get_file(file);
            up_read(&mm->mmap_sem);
            error = vfs_fsync_range(file, fstart, fend, 1);
            fput(file);
            if (error || start >= end)
                goto out;
            down_read(&mm->mmap_sem);
            vma = find_vma(mm, start);
        } else {
            if (start >= end) {
                error = 0;
                goto out_unlock;
            }
            vma = vma->vm_next;
        }
    }
out_unlock:
    up_read(&mm->mmap_sem);
out:
    return error ? error : unmapped_error;
}

}  // extern "C"
