// Address-space life for callers that need one before processes exist:
// creation, user references and the final release. Weak, so the process
// code's own versions take their place.
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/sched/mm.h>

extern "C" {

__weak struct mm_struct *mm_alloc(void)
{
    auto *mm = static_cast<struct mm_struct *>(kmalloc(sizeof(struct mm_struct), GFP_KERNEL));
    if (!mm)
        return nullptr;
    memset(mm, 0, sizeof(*mm));
    mm->mm_rb = RB_ROOT;
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_sem);
    spin_lock_init(&mm->page_table_lock);
    INIT_LIST_HEAD(&mm->mmlist);
    mm->task_size = TASK_SIZE;
    mm->mmap_base = 0x2aaab000;
    mm->get_unmapped_area = arch_get_unmapped_area;
    mm->pgd = pgd_alloc(mm);
    if (!mm->pgd) {
        kfree(mm);
        return nullptr;
    }
    return mm;
}

__weak void __mmdrop(struct mm_struct *mm)
{
    if (mm == &init_mm)
        __builtin_trap();
    pgd_free(mm, mm->pgd);
    for (int i = 0; i < NR_MM_COUNTERS; i++) {
        long x = atomic_read(&mm->rss_stat[i]);
        if (x)
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
    }
    if (atomic_read(&mm->nr_ptes))
        printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", (long)atomic_read(&mm->nr_ptes));
    kfree(mm);
}

__weak void mmput(struct mm_struct *mm)
{
    if (atomic_dec_and_test(&mm->mm_users)) {
        exit_mmap(mm);
        mmdrop(mm);
    }
}

void mmget(struct mm_struct *mm) { atomic_inc(&mm->mm_users); }

// The child's copy of the caller's address space: a new record with the
// caller's layout and limits, then its areas copied copy-on-write.
struct mm_struct *dup_mm(struct task_struct *tsk)
{
    struct mm_struct *oldmm = static_cast<struct mm_struct *>(current->mm);
    struct mm_struct *mm = mm_alloc();
    if (!mm)
        return nullptr;
    auto *pgd = mm->pgd;
    memcpy(mm, oldmm, sizeof(*mm));
    mm->pgd = pgd;
    mm->mmap = nullptr;
    mm->mm_rb = RB_ROOT;
    mm->map_count = 0;
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_sem);
    spin_lock_init(&mm->page_table_lock);
    INIT_LIST_HEAD(&mm->mmlist);
    for (int i = 0; i < NR_MM_COUNTERS; i++)
        atomic_set(&mm->rss_stat[i], 0);
    atomic_set(&mm->nr_ptes, 0);
    // The child's space gets address-space numbers of its own: sharing the
    // parent's would let it hit the parent's (writable) TLB entries.
    for (auto &asid : mm->context_asid)
        asid = 0;
    mm->cpu_vm_mask = 0;
    if (dup_mmap(mm, oldmm)) {
        mm->total_vm = 0;
        mmput(mm);
        return nullptr;
    }
    return mm;
}

__weak struct mm_struct *get_task_mm(struct task_struct *task)
{
    spin_lock(&task->alloc_lock);
    auto *mm = static_cast<struct mm_struct *>(task->mm);
    if (mm && !(task->flags & 0x00200000 /* PF_KTHREAD */))
        atomic_inc(&mm->mm_users);
    else
        mm = nullptr;
    spin_unlock(&task->alloc_lock);
    return mm;
}

}  // extern "C"
