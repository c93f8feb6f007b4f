// Start-up step of the jump-label service. Stand-in: does nothing until
// its subsystem exists.
#include <vexlo/sched.h>

extern "C" {
void jump_label_init(void) {}
// Start-up step of the key service. Stand-in: it does nothing until its
// subsystem exists.
#include <vexlo/sched.h>

extern "C" {
void key_init(void) {}
}
