// Stand-ins for what program execution needs of capabilities and thread
// groups before those layers exist (weak: the real ones replace them).
#include <vexlo/binfmts.h>
#include <vexlo/cred.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

__weak int cap_bprm_set_creds(struct binprm *bprm) { return 0; }
// A task is alone in its thread group; nothing to leave.
__weak int de_thread(struct task_struct *tsk) { return 0; }

}  // extern "C"
