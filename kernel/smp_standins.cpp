// Start-up steps of cross-processor calls, per-processor threads, the
// second processor, asynchronous calls and user-mode helpers, before they
// exist. Stand-ins.
#include <vexlo/sched.h>

extern "C" {
void call_function_init(void) {}
void smpboot_thread_init(void) {}
void smp_init(void) {}
void async_synchronize_full(void) {}
void usermodehelper_init(void) {}
int __usermodehelper_set_disable_depth(int depth) { return 0; }
}
