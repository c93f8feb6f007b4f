// Start-up steps of asynchronous calls, before they exist. Stand-ins.
#include <vexlo/sched.h>

extern "C" {
void async_synchronize_full(void) {}
}
