// Stand-ins for what program execution needs of credentials, signals and
// thread groups before those layers exist (weak: the real ones replace them).
#include <vexlo/binfmts.h>
#include <vexlo/cred.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

// The new program's credentials start as a private copy of the caller's.
__weak struct cred *prepare_exec_creds(void)
{
    struct cred *c = static_cast<struct cred *>(kmalloc(sizeof(struct cred), GFP_KERNEL));
    if (c) {
        memcpy(c, current_cred(), sizeof(*c));
        atomic_set(&c->usage, 1);
    }
    return c;
}
// Every task acts with the initial credentials; a committed set is dropped.
__weak void commit_creds(struct cred *c) { kfree(c); }
__weak void abort_creds(struct cred *c) { kfree(c); }
__weak int cap_bprm_set_creds(struct binprm *bprm) { return 0; }
// A task is alone in its thread group; nothing to leave.
__weak int de_thread(struct task_struct *tsk) { return 0; }
__weak void flush_signal_handlers(struct task_struct *tsk, int force_default) {}
__weak int force_sigsegv(int sig, struct task_struct *p) { return 0; }

}  // extern "C"
