/* What credentials need of the key service. */
#pragma once

#include <vexlo/compiler.h>

struct key;
struct cred;
struct task_struct;

__BEGIN_C
struct key *key_get(struct key *key);
void key_put(struct key *key);
void key_fsuid_changed(struct task_struct *tsk);
void key_fsgid_changed(struct task_struct *tsk);
int install_thread_keyring_to_cred(struct cred *cred);
__END_C
