// What signals need of subsystems not built yet: POSIX timers. Weak, so
// the real ones replace them.
#include <vexlo/sched/signal.h>

extern "C" {

__weak void do_schedule_next_timer(struct siginfo *info) {}

// A finite CPU-time limit re-arms the process CPU-time timer; with no
// CPU-time timers there is nothing to arm.
__weak void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new) {}

}  // extern "C"
