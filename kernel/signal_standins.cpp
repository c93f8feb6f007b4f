// What signals need of subsystems not built yet: the freezer and POSIX
// timers. Weak, so the real ones replace them.
#include <vexlo/sched/signal.h>

extern "C" {

__weak bool try_to_freeze(void) { return false; }
__weak void do_schedule_next_timer(struct siginfo *info) {}

}  // extern "C"
