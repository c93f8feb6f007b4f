// Credentials before processes have their own: every task acts with the
// initial (root, all capabilities) credentials.
#include <vexlo/cred.h>

extern "C" {

struct cred init_cred = {
    .usage = ATOMIC_INIT(4),
    .uid = 0, .euid = 0, .suid = 0, .fsuid = 0,
    .gid = 0, .egid = 0, .sgid = 0, .fsgid = 0,
    .cap_effective = ~0ull,
};

const struct cred *current_cred(void) { return &init_cred; }

const struct cred *get_cred(const struct cred *cred)
{
    atomic_inc(&const_cast<struct cred *>(cred)->usage);
    return cred;
}

void put_cred(const struct cred *cred)
{
    if (cred)
        atomic_dec(&const_cast<struct cred *>(cred)->usage);
}

bool capable(int cap) { return (current_cred()->cap_effective >> cap) & 1; }

bool in_group_p(kgid_t grp)
{
    const struct cred *c = current_cred();
    return grp == c->fsgid;
}

}  // extern "C"

// Every task shares the initial credentials: nothing to copy or drop.
extern "C" {
__weak int copy_creds(struct task_struct *p, unsigned long clone_flags) { return 0; }
__weak void exit_creds(struct task_struct *tsk) {}
}

extern "C" __weak void cred_init(void) {}
