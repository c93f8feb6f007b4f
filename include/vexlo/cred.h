/* Credentials: the identities and capabilities a task acts with. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

typedef u32 kuid_t;
typedef u32 kgid_t;
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)
#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)

#define CAP_CHOWN            0
#define CAP_DAC_OVERRIDE     1
#define CAP_DAC_READ_SEARCH  2
#define CAP_FOWNER           3
#define CAP_FSETID           4
#define CAP_LINUX_IMMUTABLE  9
#define CAP_SYS_CHROOT       18
#define CAP_SYS_ADMIN        21
#define CAP_MKNOD            27

struct cred {
    atomic_t usage;
    kuid_t uid, euid, suid, fsuid;
    kgid_t gid, egid, sgid, fsgid;
    u64 cap_effective;
};

__BEGIN_C
extern struct cred init_cred;
const struct cred *current_cred(void);
const struct cred *get_cred(const struct cred *cred);
void put_cred(const struct cred *cred);
bool capable(int cap);
bool in_group_p(kgid_t grp);
struct task_struct;
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
__END_C

#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
