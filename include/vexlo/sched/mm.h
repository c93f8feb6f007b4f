/* The address space's lifetime as process creation and exit see it. */
#pragma once

#include <vexlo/compiler.h>

struct task_struct;

__BEGIN_C
/* Memory-area layer: share, duplicate and drop a task's address space. */
struct mm_struct;
void mmget(struct mm_struct *mm);
void mmput(struct mm_struct *mm);
struct mm_struct *dup_mm(struct task_struct *tsk);
/* The task leaves its address space: wake a vfork parent, clear the
 * child-tid word. */
void mm_release(struct task_struct *tsk, void *mm);
bool current_is_single_threaded(void);
__END_C
