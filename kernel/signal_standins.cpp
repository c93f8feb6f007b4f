// What signals need of subsystems not built yet: POSIX timers. Weak, so
// the real ones replace them.
#include <vexlo/sched/signal.h>

extern "C" {

__weak void do_schedule_next_timer(struct siginfo *info) {}

}  // extern "C"
