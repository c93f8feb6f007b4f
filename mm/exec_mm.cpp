// The address-space side of program execution: the new space with its
// stack area at the top of the user range, the argument pages written
// through it before it is installed, the move of the finished stack to its
// final top, and the switch from the old space to the new one.
#include "as_internal.h"

#include <vexlo/binfmts.h>
#include <vexlo/sched/signal.h>

extern "C" {

namespace {

constexpr unsigned long stack_top = STACK_TOP_MAX;
// The stack area gets this much room below the arguments at once, so a
// program's first calls do not fault the area larger page by page.
constexpr unsigned long stack_expand = 128ul * 1024;
constexpr int EXSTACK_DISABLE_X = 1, EXSTACK_ENABLE_X = 2;

struct vm_area_struct *stack_area(struct binprm *bprm)
{
    struct mm_struct *mm = bprm->new_mm;
    return mm ? find_vma(mm, stack_top - 1) : nullptr;
}

}  // namespace

// A fresh space holding one page of stack at the very top; the strings are
// copied into it downward from there.
int exec_mm_create(struct binprm *bprm)
{
    struct mm_struct *mm = mm_alloc();
    if (!mm)
        return -ENOMEM;
    struct vm_area_struct *vma = vm_area_alloc();
    if (!vma) {
        mmput(mm);
        return -ENOMEM;
    }
    vma->vm_mm = mm;
    vma->vm_end = stack_top;
    vma->vm_start = stack_top - PAGE_SIZE;
    vma->vm_flags = VM_STACK_FLAGS;
    vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
    down_write(&mm->mmap_sem);
    int err = insert_vm_struct(mm, vma);
    if (!err) {
        mm->stack_vm = mm->total_vm = 1;
        mm->start_stack = mm->arg_start = stack_top;
    }
    up_write(&mm->mmap_sem);
    if (err) {
        vm_area_free(vma);
        mmput(mm);
        return err;
    }
    bprm->new_mm = mm;
    bprm->arg_pos = stack_top - sizeof(void *);
    return 0;
}

// The stack page holding pos, faulted into the new space (a write below the
// area grows it like a user fault would). The page stays mapped there, so
// the caller holds no reference of its own.
struct page *exec_stack_page(struct binprm *bprm, unsigned long pos, int write)
{
    struct mm_struct *mm = bprm->new_mm;
    if (!mm || pos >= stack_top)
        return nullptr;
    if (!write) {
        struct vm_area_struct *vma = stack_area(bprm);
        if (!vma || pos < vma->vm_start)
            return nullptr;
    }
    struct page *page = nullptr;
    down_read(&mm->mmap_sem);
    long n = get_user_pages(current, mm, pos, 1, write, 1, &page, nullptr);
    up_read(&mm->mmap_sem);
    if (n <= 0)
        return nullptr;
    put_page(page);
    return page;
}

unsigned long exec_stack_size(struct binprm *bprm)
{
    struct vm_area_struct *vma = stack_area(bprm);
    return vma ? vma->vm_end - vma->vm_start : 0;
}

// Moves the stack area down by shift (page tables and all, the pages keep
// their offsets in the area), settles its protections and gives it room to
// grow. Runs on the installed space.
int exec_stack_relocate(struct binprm *bprm, unsigned long shift, int executable_stack)
{
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (!mm)
        return -EFAULT;
    down_write(&mm->mmap_sem);
    struct vm_area_struct *vma = find_vma(mm, stack_top - 1);
    int ret = -EFAULT;
    if (!vma || !(vma->vm_flags & VM_GROWSDOWN))
        goto out;
    {
        unsigned long vm_flags = vma->vm_flags;
        if (executable_stack == EXSTACK_ENABLE_X)
            vm_flags |= VM_EXEC;
        else if (executable_stack == EXSTACK_DISABLE_X)
            vm_flags &= ~VM_EXEC;
        vma->vm_flags = vm_flags;
        vma_set_page_prot(vma);
    }
    if (shift) {
        unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
        unsigned long length = old_end - old_start;
        unsigned long new_start = old_start - shift, new_end = old_end - shift;
        if (new_start < mmap_min_addr || (vma->vm_prev && vma->vm_prev->vm_end > new_start)) {
            ret = -ENOMEM;
            goto out;
        }
        // Cover both ranges, move the entries, then drop the old top.
        ret = vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr);
        if (ret)
            goto out;
        if (length != move_page_tables(vma, old_start, vma, new_start, length, false)) {
            ret = -ENOMEM;
            goto out;
        }
        // The tables of the old top are empty now: give them back, or
        // they outlive the space.
        {
            struct mmu_gather tlb;
            unsigned long ceiling = vma->vm_next ? vma->vm_next->vm_start : 0;
            tlb_gather_mmu(&tlb, mm, old_start, old_end);
            if (new_end > old_start)
                free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
            else
                free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
            tlb_finish_mmu(&tlb, old_start, old_end);
        }
        ret = vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
        if (ret)
            goto out;
    }
    {
        unsigned long rlim = rlimit_cur(RLIMIT_STACK);
        unsigned long size = vma->vm_end - vma->vm_start;
        unsigned long grow = stack_expand;
        if (rlim != RLIM_INFINITY && size + grow > rlim)
            grow = rlim > size ? (rlim - size) & PAGE_MASK : 0;
        if (grow && vma->vm_start - grow >= mmap_min_addr)
            ret = expand_stack(vma, vma->vm_start - grow);
        else
            ret = 0;
        if (ret)
            ret = -EFAULT;
    }
    mm->start_stack = bprm->arg_pos;
out:
    up_write(&mm->mmap_sem);
    return ret;
}

// The point of no return: the task leaves its old space (a kernel thread
// only borrowed one) and runs on the new one.
int exec_mmap(struct binprm *bprm)
{
    struct mm_struct *mm = bprm->new_mm;
    struct task_struct *tsk = current;
    if (!mm)
        return -EINVAL;
    struct mm_struct *old_mm = (struct mm_struct *)tsk->mm;
    spin_lock(&tsk->alloc_lock);
    struct mm_struct *active_mm = (struct mm_struct *)tsk->active_mm;
    tsk->mm = mm;
    tsk->active_mm = mm;
    // Areas the thread looked up recently are the old space's.
    tsk->vmacache_seqnum = mm->vmacache_seqnum;
    for (auto &slot : tsk->vmacache)
        slot = nullptr;
    switch_mm(active_mm, mm, tsk);
    spin_unlock(&tsk->alloc_lock);
    if (old_mm) {
        // The process's peak resident size outlives the space it was reached in.
        unsigned long hiwater = old_mm->hiwater_rss;
        if (hiwater < get_mm_rss(old_mm))
            hiwater = get_mm_rss(old_mm);
        if (tsk->signal->maxrss < hiwater)
            tsk->signal->maxrss = hiwater;
        mmput(old_mm);
    }
    else if (active_mm)
        mmdrop(active_mm);
    return 0;
}

void exec_mm_drop(struct binprm *bprm)
{
    if (bprm->new_mm)
        mmput(bprm->new_mm);
    bprm->new_mm = nullptr;
}

unsigned long exec_stack_rlimit(void) { return rlimit_cur(RLIMIT_STACK); }

}  // extern "C"
