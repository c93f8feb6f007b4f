/* Process tracing: the links between tracer and tracee, the requests, and
 * the event reports the process layer makes to a tracer. */
#pragma once

#include <uapi/asm/ptrace.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>

/* ptrace word of a task (PT_PTRACED, PT_TRACESYSGOOD, PT_SEIZED in
 * sched/signal.h): option bits sit three places up. */
#define PT_PTRACE_CAP      0x00000004
#define PT_OPT_FLAG_SHIFT  3
#define PT_EVENT_FLAG(ev)  (1u << (PT_OPT_FLAG_SHIFT + (ev)))
#define PT_TRACE_EXEC      PT_EVENT_FLAG(PTRACE_EVENT_EXEC)
#define PT_EXITKILL        (PTRACE_O_EXITKILL << PT_OPT_FLAG_SHIFT)

#define PTRACE_MODE_ATTACH_REALCREDS (PTRACE_MODE_ATTACH | PTRACE_MODE_REALCREDS)
#define PTRACE_MODE_READ_REALCREDS   (PTRACE_MODE_READ | PTRACE_MODE_REALCREDS)

struct pt_regs;

__BEGIN_C
long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data);
void __ptrace_link(struct task_struct *child, struct task_struct *new_parent);
void __ptrace_unlink(struct task_struct *child);
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p);
void exit_ptrace(struct task_struct *tracer, struct list_head *dead);
int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data);
int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len);
int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len);
/* The processor's part: its own requests first, the rest to ptrace_request. */
long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data);
void ptrace_disable(struct task_struct *child);
long syscall_trace_enter(struct pt_regs *regs, long syscall);
void syscall_trace_leave(struct pt_regs *regs);
/* The system call a task is blocked in: number, arguments, stack pointer
 * and program counter; 0, or -EAGAIN when it is running. */
int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6], unsigned int maxargs,
                         unsigned long *sp, unsigned long *pc);
__END_C

static inline bool ptrace_event_enabled(struct task_struct *task, int event)
{
    return task->ptrace & PT_EVENT_FLAG(event);
}

/* Reports an event to the current task's tracer when it asked for it; an
 * exec of a task traced the old way without the exec event gets SIGTRAP. */
static inline void ptrace_event(int event, unsigned long message)
{
    if (unlikely(ptrace_event_enabled(current, event))) {
        current->ptrace_message = message;
        ptrace_notify((event << 8) | SIGTRAP);
    } else if (event == PTRACE_EVENT_EXEC && (current->ptrace & (PT_PTRACED | PT_SEIZED)) == PT_PTRACED) {
        send_sig(SIGTRAP, current, 0);
    }
}
