// Stand-in for what program execution needs of thread groups before that
// layer exists (weak: the real one replaces it).
#include <vexlo/binfmts.h>
#include <vexlo/cred.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

// A task is alone in its thread group; nothing to leave.
__weak int de_thread(struct task_struct *tsk) { return 0; }

}  // extern "C"
