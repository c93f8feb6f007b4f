// Borrowed address spaces: a kernel thread adopts a process's address
// space for a while so that its user-memory copies act on that process.
#include "as_internal.h"

extern "C" {

void use_mm(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    spin_lock(&tsk->alloc_lock);
    struct mm_struct *active_mm = (struct mm_struct *)tsk->active_mm;
    if (active_mm != mm) {
        atomic_inc(&mm->mm_count);
        tsk->active_mm = mm;
    }
    tsk->mm = mm;
    switch_mm(active_mm, mm, tsk);
    spin_unlock(&tsk->alloc_lock);
    if (active_mm && active_mm != mm)
        mmdrop(active_mm);
}

void unuse_mm(struct mm_struct *mm)
{
    struct task_struct *tsk = current;
    spin_lock(&tsk->alloc_lock);
    tsk->mm = nullptr;
    spin_unlock(&tsk->alloc_lock);
}

}  // extern "C"
