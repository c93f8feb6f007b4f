// Services the file-system core calls before their own subsystems exist.
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/page-flags.h>

extern "C" {

// Timer files are not built: nothing waits on a change of the wall clock.
__weak void timerfd_clock_was_set(void) {}
}  // extern "C"
