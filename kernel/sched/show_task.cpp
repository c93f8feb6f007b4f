// Task listings for diagnostic reports: one line and a stack trace per
// task, filtered listings of every thread, and the task a processor runs.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/workqueue.h>

#include "sched.h"

extern "C" {
unsigned long thread_saved_pc(struct task_struct *tsk);
void show_stack(struct task_struct *task, unsigned long *sp);
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);
}

namespace {

constexpr char stat_nam[] = "RSDTtXZxKWP";

char task_state_letter(const task_struct *p)
{
    unsigned long state = p->state;
    unsigned idx = state ? static_cast<unsigned>(__builtin_ctzl(state)) + 1 : 0;
    return idx < sizeof(stat_nam) - 1 ? stat_nam[idx] : '?';
}

// The task's kernel stack from where it was switched out.
void show_task_stack(task_struct *p)
{
    if (p == current) {
        show_stack(p, nullptr);
        return;
    }
    struct pt_regs regs = {};
    regs.regs[29] = p->thread.reg29;
    regs.regs[31] = p->thread.reg31;
    regs.cp0_epc = thread_saved_pc(p);
    unsigned long old = current_thread_info()->addr_limit;
    current_thread_info()->addr_limit = KERNEL_ADDR_LIMIT;
    show_stacktrace(p, &regs);
    current_thread_info()->addr_limit = old;
}

}  // namespace

extern "C" {

void sched_show_task(struct task_struct *p)
{
    printk(KERN_INFO "%-15.15s %c", p->comm, task_state_letter(p));
    if (p->state == TASK_RUNNING)
        printk(KERN_CONT " running  ");
    else
        printk(KERN_CONT " %08lx ", thread_saved_pc(p));
    int ppid = 0;
    rcu_read_lock();
    if (pid_alive(p))
        ppid = task_pid_nr(rcu_dereference(p->real_parent));
    rcu_read_unlock();
    printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0ul, task_pid_nr(p), ppid,
           static_cast<unsigned long>(task_thread_info(p)->flags));
    print_worker_info(KERN_INFO, p);
    show_task_stack(p);
}

void show_state_filter(unsigned long state_filter)
{
    printk(KERN_INFO "  task                PC stack   pid father\n");
    rcu_read_lock();
    struct task_struct *g, *p;
    for_each_process(g)
    {
        for_each_thread(g, p)
        {
            if (!state_filter || (p->state & state_filter))
                sched_show_task(p);
        }
    }
    rcu_read_unlock();
}

void dump_cpu_task(int cpu)
{
    printk(KERN_INFO "Task dump for CPU %d:\n", cpu);
    sched_show_task(cpu_rq(cpu)->curr);
}

}  // extern "C"
