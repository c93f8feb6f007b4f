// Locking pages in memory: the area flag VM_LOCKED and the page flag
// "mlocked". Pages of locked areas are faulted in by population and kept
// off reclaim (on the unevictable list when the LRU code is present).
#include "as_internal.h"

#include <uapi/asm/mman.h>
#include <vexlo/cred.h>
#include <vexlo/vmstat.h>

extern "C" {
__weak void inc_zone_page_state(struct page *page, enum zone_stat_item item);
__weak void dec_zone_page_state(struct page *page, enum zone_stat_item item);
}

namespace {

void mlock_stat(struct page *page, int delta)
{
    if (delta > 0 && inc_zone_page_state)
        inc_zone_page_state(page, NR_MLOCK);
    else if (delta < 0 && dec_zone_page_state)
        dec_zone_page_state(page, NR_MLOCK);
}

void reevaluate_lru(struct page *page)
{
    if (!isolate_lru_page(page))
        putback_lru_page(page);
}

int mlock_fixup(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
                unsigned long end, unsigned long newflags)
{
    struct mm_struct *mm = vma->vm_mm;
    int ret = 0;
    if (newflags == vma->vm_flags || (vma->vm_flags & VM_SPECIAL))
        goto out;
    {
        unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
        *prev = vma_merge(mm, *prev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
        if (*prev) {
            vma = *prev;
            goto success;
        }
        if (start != vma->vm_start) {
            ret = split_vma(mm, vma, start, 1);
            if (ret)
                goto out;
        }
        if (end != vma->vm_end) {
            ret = split_vma(mm, vma, end, 0);
            if (ret)
                goto out;
        }
    }
success:
    {
        long nr_pages = (long)((end - start) >> PAGE_SHIFT);
        bool lock = newflags & VM_LOCKED;
        if (!lock)
            nr_pages = -nr_pages;
        mm->locked_vm += nr_pages;
        if (lock)
            vma->vm_flags = newflags;
        else
            munlock_vma_pages_range(vma, start, end);
    }
out:
    *prev = vma;
    return ret;
}

int do_mlock(unsigned long start, size_t len, int on)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    unsigned long end = start + len;
    if (end < start)
        return -EINVAL;
    if (end == start)
        return 0;
    struct vm_area_struct *vma = find_vma(mm, start), *prev;
    if (!vma || vma->vm_start > start)
        return -ENOMEM;
    prev = vma->vm_prev;
    if (start > vma->vm_start)
        prev = vma;
    for (unsigned long nstart = start;;) {
        unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
        if (on)
            newflags |= VM_LOCKED;
        unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
        int error = mlock_fixup(vma, &prev, nstart, tmp, newflags);
        if (error)
            return error;
        nstart = tmp;
        if (nstart < prev->vm_end)
            nstart = prev->vm_end;
        if (nstart >= end)
            return 0;
        vma = prev->vm_next;
        if (!vma || vma->vm_start != nstart)
            return -ENOMEM;
    }
}

int do_mlockall(int flags)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (flags & MCL_FUTURE)
        mm->def_flags |= VM_LOCKED;
    else
        mm->def_flags &= ~VM_LOCKED;
    if (flags == MCL_FUTURE)
        return 0;
    struct vm_area_struct *prev = nullptr;
    for (struct vm_area_struct *vma = mm->mmap; vma; vma = prev->vm_next) {
        unsigned long newflags = vma->vm_flags & ~VM_LOCKED;
        if (flags & MCL_CURRENT)
            newflags |= VM_LOCKED;
        mlock_fixup(vma, &prev, vma->vm_start, vma->vm_end, newflags);
        cond_resched();
    }
    return 0;
}

}  // namespace

extern "C" {

int can_do_mlock(void)
{
    if (rlimit_cur(RLIMIT_MEMLOCK) != 0)
        return 1;
    return capable(CAP_IPC_LOCK);
}

void mlock_vma_page(struct page *page)
{
    if (!PageLocked(page))
        __builtin_trap();
    if (!test_and_set_bit(PG_mlocked, &page->flags)) {
        mlock_stat(page, 1);
        reevaluate_lru(page);
    }
}

unsigned int munlock_vma_page(struct page *page)
{
    if (!PageLocked(page))
        __builtin_trap();
    if (test_and_clear_bit(PG_mlocked, &page->flags)) {
        mlock_stat(page, -1);
        // Still locked by another area? Reverse mapping sets the flag again.
        if (page_mapcount(page) > 1)
            try_to_munlock(page);
        reevaluate_lru(page);
    }
    return 0;
}

void clear_page_mlock(struct page *page)
{
    if (!test_and_clear_bit(PG_mlocked, &page->flags))
        return;
    mlock_stat(page, -1);
    reevaluate_lru(page);
}

void munlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    vma->vm_flags &= ~VM_LOCKED;
    while (start < end) {
        unsigned int page_mask;
        struct page *page = follow_page_mask(vma, start, FOLL_GET | FOLL_DUMP, &page_mask);
        if (page && !IS_ERR(page)) {
            if (!is_zero_pfn(page_to_pfn(page))) {
                lock_page(page);
                munlock_vma_page(page);
                unlock_page(page);
            }
            put_page(page);
        }
        start += PAGE_SIZE;
        cond_resched();
    }
}

long sys_mlock(unsigned long start, size_t len)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (!can_do_mlock())
        return -EPERM;
    lru_add_drain_all();
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    unsigned long lock_limit = rlimit_cur(RLIMIT_MEMLOCK);
    int error = -ENOMEM;
    down_write(&mm->mmap_sem);
    unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
    if (lock_limit == RLIM_INFINITY || locked <= (lock_limit >> PAGE_SHIFT) || capable(CAP_IPC_LOCK))
        error = do_mlock(start, len, 1);
    up_write(&mm->mmap_sem);
    if (error)
        return error;
    error = __mm_populate(start, len, 0);
    if (error == -EFAULT)
        return -ENOMEM;
    if (error == -ENOMEM)
        return -EAGAIN;
    return error;
}

long SyS_mlock(unsigned long start, size_t len) __attribute__((alias("sys_mlock")));

long sys_munlock(unsigned long start, size_t len)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    len = PAGE_ALIGN(len + (start & ~PAGE_MASK));
    start &= PAGE_MASK;
    down_write(&mm->mmap_sem);
    int ret = do_mlock(start, len, 0);
    up_write(&mm->mmap_sem);
    return ret;
}

long sys_mlockall(int flags)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (!flags || (flags & ~(MCL_CURRENT | MCL_FUTURE)))
        return -EINVAL;
    if (!can_do_mlock())
        return -EPERM;
    if ((flags & MCL_CURRENT) && lru_add_drain_all)
        lru_add_drain_all();
    unsigned long lock_limit = rlimit_cur(RLIMIT_MEMLOCK);
    int ret = -ENOMEM;
    down_write(&mm->mmap_sem);
    if (!(flags & MCL_CURRENT) || lock_limit == RLIM_INFINITY ||
        mm->total_vm <= (lock_limit >> PAGE_SHIFT) || capable(CAP_IPC_LOCK))
        ret = do_mlockall(flags);
    up_write(&mm->mmap_sem);
    if (!ret && (flags & MCL_CURRENT))
        __mm_populate(0, TASK_SIZE, 1);
    return ret;
}

long sys_munlockall(void)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    down_write(&mm->mmap_sem);
    int ret = do_mlockall(0);
    up_write(&mm->mmap_sem);
    return ret;
}

// Locked shared memory (SHM_LOCK, locked tmpfs files) is charged to the
// user rather than to one address space, under the user's RLIMIT_MEMLOCK.
static DEFINE_SPINLOCK(shmlock_user_lock);

int user_shm_lock(size_t size, struct user_struct *user)
{
    unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long lock_limit = rlimit_cur(RLIMIT_MEMLOCK);
    int allowed = 0;
    if (lock_limit == RLIM_INFINITY)
        allowed = 1;
    lock_limit >>= PAGE_SHIFT;
    spin_lock(&shmlock_user_lock);
    if (!allowed && locked + user->locked_shm > lock_limit && !capable(CAP_IPC_LOCK))
        goto out;
    get_uid(user);
    user->locked_shm += locked;
    allowed = 1;
out:
    spin_unlock(&shmlock_user_lock);
    return allowed;
}

void user_shm_unlock(size_t size, struct user_struct *user)
{
    spin_lock(&shmlock_user_lock);
    user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    spin_unlock(&shmlock_user_lock);
    free_uid(user);
}

}  // extern "C"
