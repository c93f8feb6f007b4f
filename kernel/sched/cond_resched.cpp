// The voluntary reschedule point as a function, for code that does not
// see the scheduler's header (where it is a macro over _cond_resched).
#include <vexlo/sched.h>

#undef cond_resched

extern "C" void cond_resched(void) { _cond_resched(); }
