// Growing, shrinking and moving areas: page-table entries move with their
// pages, so nothing is copied.
#include "as_internal.h"

#include <asm/cacheflush.h>
#include <uapi/asm/mman.h>
#include <vexlo/cred.h>

namespace {

constexpr unsigned long LATENCY_LIMIT = 64 * PAGE_SIZE;

void move_ptes(struct vm_area_struct *vma, pgd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
               struct vm_area_struct *new_vma, pgd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
    struct mm_struct *mm = vma->vm_mm;
    struct address_space *mapping = nullptr;
    struct anon_vma *anon_vma = nullptr;
    if (need_rmap_locks) {
        if (vma->vm_file) {
            mapping = vma->vm_file->f_mapping;
            down_write(&mapping->i_mmap_rwsem);
        }
        if (vma->anon_vma) {
            anon_vma = vma->anon_vma;
            down_write(&anon_vma->root->rwsem);
        }
    }
    spin_lock(&mm->page_table_lock);
    pte_t *old_pte = pte_offset(old_pmd, old_addr), *new_pte = pte_offset(new_pmd, new_addr);
    for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
        if (pte_none(*old_pte))
            continue;
        pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
        set_pte_at(mm, new_addr, new_pte, pte);
    }
    spin_unlock(&mm->page_table_lock);
    if (anon_vma)
        up_write(&anon_vma->root->rwsem);
    if (mapping)
        up_write(&mapping->i_mmap_rwsem);
}

unsigned long vma_to_resize_check(unsigned long addr, unsigned long old_len, unsigned long new_len,
                                  struct vm_area_struct **out, unsigned long *p)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr)
        return -EFAULT;
    if (old_len > vma->vm_end - addr)
        return -EFAULT;
    if (new_len > old_len) {
        if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
            return -EFAULT;
        unsigned long pgoff = (addr - vma->vm_start) >> PAGE_SHIFT;
        pgoff += vma->vm_pgoff;
        if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
            return -EINVAL;
    }
    if (vma->vm_flags & VM_LOCKED) {
        unsigned long lim = rlimit_cur(RLIMIT_MEMLOCK);
        unsigned long long locked = ((unsigned long long)mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
        if (lim != RLIM_INFINITY && locked > lim && !capable(CAP_IPC_LOCK))
            return -EAGAIN;
    }
    if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT))
        return -ENOMEM;
    if (vma->vm_flags & VM_ACCOUNT) {
        unsigned long charged = (new_len - old_len) >> PAGE_SHIFT;
        if (new_len > old_len && security_vm_enough_memory_mm(mm, (long)charged))
            return -ENOMEM;
        if (new_len > old_len)
            *p = charged;
    }
    *out = vma;
    return 0;
}

unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
                       unsigned long new_len, unsigned long new_addr, bool *locked)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long vm_flags = vma->vm_flags;
    unsigned long excess = 0, err = 0;
    bool split = false, need_rmap_locks;
    if (mm->map_count >= sysctl_max_map_count - 3)
        return -ENOMEM;
    unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
    struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
    if (!new_vma)
        return -ENOMEM;
    unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
    if (moved_len < old_len) {
        err = -ENOMEM;
    } else if (vma->vm_file && vma->vm_file->f_op && vma->vm_file->f_op->mremap) {
        err = (unsigned long)(long)vma->vm_file->f_op->mremap(vma->vm_file, new_vma);
    }
    if (err) {
        move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
        vma = new_vma;
        old_len = new_len;
        old_addr = new_addr;
        new_addr = err;
    }
    if (vm_flags & VM_ACCOUNT) {
        vma->vm_flags &= ~VM_ACCOUNT;
        excess = vma->vm_end - vma->vm_start - old_len;
        if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
            split = true;
    }
    unsigned long hiwater_vm = mm->hiwater_vm;
    vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));
    if (do_munmap(mm, old_addr, old_len) < 0) {
        vm_unacct_memory((long)(excess >> PAGE_SHIFT));
        excess = 0;
    }
    mm->hiwater_vm = hiwater_vm;
    if (excess) {
        vma->vm_flags |= VM_ACCOUNT;
        if (split)
            vma->vm_next->vm_flags |= VM_ACCOUNT;
    }
    if (vm_flags & VM_LOCKED) {
        mm->locked_vm += new_len >> PAGE_SHIFT;
        *locked = true;
    }
    return new_addr;
}

}  // namespace

extern "C" {

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
                               struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len,
                               bool need_rmap_locks)
{
    unsigned long old_end = old_addr + len, extent, next;
    unsigned long old_start = old_addr;
    if (flush_cache_range)
        flush_cache_range(vma, old_addr, old_end);
    for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
        cond_resched();
        next = (old_addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
        extent = next - old_addr;
        if (extent > old_end - old_addr)
            extent = old_end - old_addr;
        pgd_t *old_pmd = mm_find_pmd(vma->vm_mm, old_addr);
        if (!old_pmd)
            continue;
        pgd_t *new_pmd = pgd_offset(vma->vm_mm, new_addr);
        if (pgd_none(*new_pmd) && __pte_alloc(new_vma->vm_mm, new_vma, new_pmd, new_addr))
            break;
        next = (new_addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
        if (extent > next - new_addr)
            extent = next - new_addr;
        if (extent > LATENCY_LIMIT)
            extent = LATENCY_LIMIT;
        move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr, need_rmap_locks);
    }
    if (old_addr > old_start)
        flush_tlb_range(vma, old_start, old_addr);
    return len + old_addr - old_end;
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
                unsigned long new_addr)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    struct vm_area_struct *vma;
    unsigned long ret = -EINVAL, charged = 0;
    bool locked = false;
    if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
        return (long)ret;
    if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
        return (long)ret;
    if (addr & ~PAGE_MASK)
        return (long)ret;
    old_len = PAGE_ALIGN(old_len);
    new_len = PAGE_ALIGN(new_len);
    if (!new_len)
        return (long)ret;

    down_write(&mm->mmap_sem);
    if (flags & MREMAP_FIXED) {
        ret = -EINVAL;
        if ((new_addr & ~PAGE_MASK) || new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
            goto out;
        if (addr + old_len > new_addr && new_addr + new_len > addr)
            goto out;
        ret = (unsigned long)do_munmap(mm, new_addr, new_len);
        if (ret)
            goto out;
        if (old_len >= new_len) {
            ret = (unsigned long)do_munmap(mm, addr + new_len, old_len - new_len);
            if (ret && old_len != new_len)
                goto out;
            old_len = new_len;
        }
        ret = vma_to_resize_check(addr, old_len, new_len, &vma, &charged);
        if (ret)
            goto out;
        unsigned long map_flags = MAP_FIXED | ((vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0);
        ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
                                vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
        if (ret & ~PAGE_MASK)
            goto out1;
        ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
        if (!(ret & ~PAGE_MASK))
            goto out;
        goto out1;
    }
    if (old_len >= new_len) {
        ret = (unsigned long)do_munmap(mm, addr + new_len, old_len - new_len);
        if (ret && old_len != new_len)
            goto out;
        ret = addr;
        goto out;
    }
    ret = vma_to_resize_check(addr, old_len, new_len, &vma, &charged);
    if (ret)
        goto out;
    if (old_len == vma->vm_end - addr) {
        unsigned long max_addr = vma->vm_next ? vma->vm_next->vm_start : TASK_SIZE;
        if (addr + new_len <= max_addr && addr + new_len > addr &&
            !(get_unmapped_area(nullptr, vma->vm_start, addr + new_len - vma->vm_start, 0, MAP_FIXED) &
              ~PAGE_MASK)) {
            long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
            if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
                ret = -ENOMEM;
                goto out1;
            }
            vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
            if (vma->vm_flags & VM_LOCKED) {
                mm->locked_vm += pages;
                locked = true;
                new_addr = addr;
            }
            ret = addr;
            goto out;
        }
    }
    ret = -ENOMEM;
    if (flags & MREMAP_MAYMOVE) {
        unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
        new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
                                     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
        if (new_addr & ~PAGE_MASK) {
            ret = new_addr;
            goto out1;
        }
        ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
        if (!(ret & ~PAGE_MASK))
            goto out;
    }
out1:
    vm_unacct_memory((long)charged);
    locked = false;
out:
    up_write(&mm->mmap_sem);
    if (locked && new_len > old_len)
        __mm_populate(new_addr + old_len, new_len - old_len, 1);
    return (long)ret;
}

}  // extern "C"
