// Stand-in until signal-driven I/O reaches its owners: a file with an
// owner sends it no SIGIO.
#include <vexlo/compiler.h>
#include <vexlo/fasync.h>
#include <vexlo/sched.h>

extern "C" {

__weak void send_sigio_to_pid(struct pid *pid, int type, struct fown_struct *fown, int fd, int band) {}

}  // extern "C"
