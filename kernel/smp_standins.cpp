// Start-up steps of asynchronous calls and user-mode helpers, before they
// exist. Stand-ins.
#include <vexlo/sched.h>

extern "C" {
void async_synchronize_full(void) {}
void usermodehelper_init(void) {}
int __usermodehelper_set_disable_depth(int depth) { return 0; }
}
