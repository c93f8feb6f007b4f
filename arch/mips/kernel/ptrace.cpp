// Register access for tracing: the system-call trace stops.
#include <asm/ptrace.h>
#include <vexlo/sched/signal.h>

extern "C" {

static void syscall_trace(void)
{
    if (!test_tsk_thread_flag(current, TIF_SYSCALL_TRACE) || !(current->ptrace & PT_PTRACED))
        return;
    // The tracer can tell system-call stops apart when it asked to.
    ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
    // A signal the tracer left for the task is sent to it now.
    if (current->exit_code) {
        send_sig(current->exit_code, current, 1);
        current->exit_code = 0;
    }
}

long syscall_trace_enter(struct pt_regs *regs, long syscall)
{
    current_thread_info()->syscall = syscall;
    syscall_trace();
    return syscall;
}

void syscall_trace_leave(struct pt_regs *regs) { syscall_trace(); }

}  // extern "C"
