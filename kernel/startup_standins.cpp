// Start-up steps of the key and jump-label services. Stand-ins: each
// does nothing until its subsystem exists.
#include <vexlo/sched.h>

extern "C" {
void key_init(void) {}
void jump_label_init(void) {}
}
