// Address spaces at fork and exit before the memory-area layer: no task
// owns one yet, so there is nothing to share, copy or drop (weak: the
// memory-area layer replaces them).
#include <vexlo/sched.h>
#include <vexlo/sched/mm.h>

extern "C" {
__weak void mmget(void *mm) {}
__weak void mmput(void *mm) {}
__weak void *dup_mm(struct task_struct *tsk) { return nullptr; }
}
