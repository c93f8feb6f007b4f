/* Credentials: the identities and capabilities a task acts with, the
 * per-user records they are charged to and the supplementary groups. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/types.h>

typedef u32 kuid_t;
typedef u32 kgid_t;
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)
#define INVALID_UID ((kuid_t)-1)
#define INVALID_GID ((kgid_t)-1)
#define uid_valid(u) ((u) != INVALID_UID)
#define gid_valid(g) ((g) != INVALID_GID)
#define overflowuid 65534
#define overflowgid 65534

#define CAP_CHOWN            0
#define CAP_DAC_OVERRIDE     1
#define CAP_DAC_READ_SEARCH  2
#define CAP_FOWNER           3
#define CAP_FSETID           4
#define CAP_KILL             5
#define CAP_SETGID           6
#define CAP_SETUID           7
#define CAP_SETPCAP          8
#define CAP_IMMUTABLE  9
#define CAP_IPC_LOCK         14
#define CAP_IPC_OWNER        15
#define CAP_NET_ADMIN        12
#define CAP_SYS_MODULE       16
#define CAP_SYS_RAWIO        17
#define CAP_SYS_CHROOT       18
#define CAP_SYS_PTRACE       19
#define CAP_SYS_ADMIN        21
#define CAP_SYS_NICE         23
#define CAP_SYS_RESOURCE     24
#define CAP_SYS_TIME         25
#define CAP_SYS_TTY_CONFIG   26
#define CAP_MKNOD            27
#define CAP_LEASE            28
#define CAP_SETFCAP          31
#define CAP_WAKE_ALARM       35
#define CAP_BLOCK_SUSPEND    36
#define CAP_LAST_CAP         37
#define cap_valid(c) ((unsigned)(c) <= CAP_LAST_CAP)

/* A capability set: bit n is capability n (low word first in the user
 * records); bits above CAP_LAST_CAP are always clear. */
typedef u64 kernel_cap_t;
#define CAP_FULL_SET ((kernel_cap_t)0x3FFFFFFFFFull)
#define CAP_FS_SET   ((kernel_cap_t)0x10800021Full)
#define cap_raised(c, flag) ((((c) >> (flag)) & 1) != 0)
#define cap_issubset(a, set) (((a) & ~(set)) == 0)
__BEGIN_C
extern const kernel_cap_t __cap_empty_set;
__END_C

/* Secure bits. */
#define SECURE_NOROOT                 0x01
#define SECURE_NOROOT_LOCKED          0x02
#define SECURE_NO_SETUID_FIXUP        0x04
#define SECURE_NO_SETUID_FIXUP_LOCKED 0x08
#define SECURE_KEEP_CAPS              0x10
#define SECURE_KEEP_CAPS_LOCKED       0x20
#define SECURE_ALL_BITS               0x15
#define SECURE_ALL_LOCKS              0x2A

struct key;
struct user_namespace {
    int level;
};

/* One per user id with something charged to it; in uidhash_table while
 * count > 0 (uidhash_lock). The counters are atomic and lock-free. */
struct user_struct {
    atomic_t count;
    atomic_t processes;
    atomic_t sigpending;
    atomic_t inotify_watches, inotify_devs;
    atomic_t fanotify_listeners;
    atomic_t epoll_watches;
    u32 mq_bytes;
    u32 locked_shm;
    u32 unix_inflight;
    struct key *uid_keyring, *user_session_keyring;
    struct hlist_node uidhash_node;
    kuid_t uid;
};

#define NGROUPS_SMALL     32
#define NGROUPS_PER_BLOCK 1024
#define NGROUPS_MAX       65536

/* Supplementary groups, sorted ascending once installed; immutable while
 * shared. */
struct group_info {
    atomic_t usage;
    int ngroups;
    int nblocks;
    kgid_t small_block[NGROUPS_SMALL];
    kgid_t *blocks[];
};
#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

/* A credential set. Private while being prepared, immutable once
 * committed; freed one RCU grace period after the last reference. */
struct cred {
    atomic_t usage;
    kuid_t uid;
    kgid_t gid;
    kuid_t suid;
    kgid_t sgid;
    kuid_t euid;
    kgid_t egid;
    kuid_t fsuid;
    kgid_t fsgid;
    unsigned int securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    unsigned char jit_keyring;
    struct key *session_keyring, *process_keyring, *thread_keyring;
    struct key *request_key_auth;
    struct user_struct *user;
    struct user_namespace *user_ns;
    struct group_info *group_info;
    struct rcu_head rcu;
};

struct task_struct;
struct inode;
struct file;
struct dentry;

__BEGIN_C
extern struct cred init_cred;
extern struct user_struct root_user;
extern struct group_info init_groups;
extern struct user_namespace init_user_ns;

void __put_cred(struct cred *cred);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *p);
const struct cred *get_task_cred(struct task_struct *task);
int set_create_files_as(struct cred *new_cred, struct inode *inode);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);

struct user_struct *alloc_uid(kuid_t uid);
struct user_struct *find_user(kuid_t uid);
void free_uid(struct user_struct *up);

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *gi);
void set_groups(struct cred *new_cred, struct group_info *gi);
int set_current_groups(struct group_info *gi);
int groups_search(const struct group_info *gi, kgid_t grp);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool may_setgroups(void);

bool capable(int cap);
bool ns_capable(struct user_namespace *ns, int cap);
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap);
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
bool has_capability(struct task_struct *t, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
bool has_capability_noaudit(struct task_struct *t, int cap);
bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap);
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);
__END_C

static inline const struct cred *get_cred(const struct cred *cred)
{
    atomic_inc(&const_cast<struct cred *>(cred)->usage);
    return cred;
}
static inline struct cred *get_new_cred(struct cred *cred)
{
    atomic_inc(&cred->usage);
    return cred;
}
static inline void put_cred(const struct cred *cred)
{
    struct cred *c = const_cast<struct cred *>(cred);
    if (c && atomic_dec_and_test(&c->usage))
        __put_cred(c);
}
static inline struct group_info *get_group_info(struct group_info *gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
static inline void put_group_info(struct group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}
static inline struct user_struct *get_uid(struct user_struct *u)
{
    atomic_inc(&u->count);
    return u;
}

/* The running task's subjective credentials. */
#define current_cred() (current->cred)
#define current_real_cred() (current->real_cred)
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_user() (current_cred()->user)
#define task_cred_xxx(t, field) ((t)->real_cred->field)
#define task_uid(t) task_cred_xxx((t), uid)
#define task_euid(t) task_cred_xxx((t), euid)
