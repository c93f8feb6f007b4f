// Idle tasks of the secondary processors from static records until
// process creation exists. Stand-in (weak).
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/mm.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>

namespace {
task_struct idle_tasks[NR_CPUS];
union thread_union idle_stacks[NR_CPUS] __aligned(THREAD_SIZE);
}  // namespace

extern "C" __weak struct task_struct *fork_idle(int cpu)
{
    if (cpu <= 0 || cpu >= NR_CPUS)
        return (struct task_struct *)ERR_PTR(-EINVAL);
    task_struct *p = &idle_tasks[cpu];
    memset(p, 0, sizeof(*p));
    p->stack = &idle_stacks[cpu];
    struct thread_info *ti = &idle_stacks[cpu].thread_info;
    memset(ti, 0, sizeof(*ti));
    ti->task = p;
    ti->addr_limit = KERNEL_ADDR_LIMIT;
    set_task_stack_end_magic(p);
    p->flags = PF_KTHREAD;
    p->fs = init_task.fs;
    p->files = init_task.files;
    atomic_set(&p->usage, 1);
    raw_spin_lock_init(&p->pi_lock);
    init_idle(p, cpu);
    return p;
}
