// The key service is not built: no keyring ever exists, so references are
// never taken and the credential hooks have nothing to re-own.
#include "key_services.h"

extern "C" {

__weak struct key *key_get(struct key *key) { return key; }
__weak void key_put(struct key *key) {}
__weak void key_fsuid_changed(struct task_struct *tsk) {}
__weak void key_fsgid_changed(struct task_struct *tsk) {}
__weak int install_thread_keyring_to_cred(struct cred *cred) { return 0; }

}  // extern "C"
