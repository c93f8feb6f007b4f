// The automounter's kernel half: the per-mount state, the per-entry state
// and the calls its files share.
#pragma once

#include <uapi/asm/auto_fs.h>
#include <vexlo/completion.h>
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/pid.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>

#define AUTOFS_SBI_MAGIC 0x6d4a556d

// Entry flags, under the mount's fs_lock.
#define AUTOFS_INF_EXPIRING (1 << 0)
#define AUTOFS_INF_NO_RCU (1 << 1)
#define AUTOFS_INF_PENDING (1 << 2)

// Wait kinds of autofs4_wait.
enum autofs_notify {
    NFY_NONE = 0,
    NFY_MOUNT = 1,
    NFY_EXPIRE = 2,
};

struct autofs_sbi;

struct autofs_entry_info {
    struct dentry *dentry;
    struct inode *inode;
    int flags;  // AUTOFS_INF_*, under sbi->fs_lock
    struct completion expire_done;
    struct list_head active;  // on sbi->active_list, under lookup_lock
    int active_count;
    struct list_head expiring;  // on sbi->expiring_list, under lookup_lock
    struct autofs_sbi *sbi;
    unsigned long last_used;
    atomic_t count;  // references the daemon's tree holds
    kuid_t uid;  // who last had it mounted (fs_lock)
    kgid_t gid;
};

struct autofs_request {
    wait_queue_head_t queue;
    struct autofs_request *next;  // on sbi->queues (wq_mutex)
    u32 token;
    struct qstr name;  // text freed and cleared once answered
    u32 dev;
    u64 ino;
    kuid_t uid;
    kgid_t gid;
    int pid;
    int tgid;
    int status;
    int wait_count;  // under wq_mutex; freed at 0
};

struct autofs_sbi {
    u32 magic;
    int pipefd;  // wq_mutex
    struct file *pipe;  // wq_mutex
    struct pid *daemon_pgrp;
    int catatonic;  // wq_mutex
    int version;
    int sub_version;
    int min_proto;
    int max_proto;
    unsigned long expire_timeout;  // jiffies; 0: no timed expiry
    unsigned int type;
    struct super_block *sb;
    struct mutex wq_mutex;
    struct mutex pipe_mutex;  // one packet at a time on the pipe
    spinlock_t fs_lock;  // entry flags and requesters
    struct autofs_request *queues;  // wq_mutex
    spinlock_t lookup_lock;  // active_list, expiring_list
    struct list_head active_list;
    struct list_head expiring_list;
    struct rcu_head rcu;
};

static inline struct autofs_sbi *autofs4_sbi(struct super_block *sb)
{
    return static_cast<struct autofs_sbi *>(sb->s_fs_info);
}

static inline struct autofs_entry_info *autofs4_dentry_ino(struct dentry *dentry)
{
    return static_cast<struct autofs_entry_info *>(dentry->d_fsdata);
}

static inline bool autofs_type_trigger(unsigned int type)
{
    return type == AUTOFS_TYPE_DIRECT || type == AUTOFS_TYPE_OFFSET;
}

// The daemon, or nobody while no daemon is attached: such callers build
// the tree instead of triggering mounts in it.
static inline bool autofs4_oz_mode(struct autofs_sbi *sbi)
{
    return sbi->catatonic || task_pgrp(current) == sbi->daemon_pgrp;
}

static inline u32 autofs4_get_dev(struct autofs_sbi *sbi) { return new_encode_dev(sbi->sb->s_dev); }
static inline u64 autofs4_get_ino(struct autofs_sbi *sbi) { return sbi->sb->s_root->d_inode->i_ino; }

__BEGIN_C
extern const struct inode_operations autofs4_dir_inode_operations;
extern const struct inode_operations autofs4_symlink_inode_operations;
extern const struct file_operations autofs4_dir_operations;
extern const struct file_operations autofs4_root_operations;
extern const struct dentry_operations autofs4_dentry_operations;

struct autofs_entry_info *autofs4_new_ino(struct autofs_sbi *sbi);
void autofs4_clean_ino(struct autofs_entry_info *ino);
void autofs4_free_ino(struct autofs_entry_info *ino);
struct inode *autofs4_get_inode(struct super_block *sb, umode_t mode);
int autofs4_fill_super(struct super_block *s, void *data, int silent);
void autofs4_kill_sb(struct super_block *sb);

[[nodiscard]] int autofs4_wait(struct autofs_sbi *sbi, struct dentry *dentry, enum autofs_notify notify);
int autofs4_wait_release(struct autofs_sbi *sbi, u32 token, int status);
void autofs4_catatonic_mode(struct autofs_sbi *sbi);
struct autofs_request *autofs4_find_wait(struct autofs_sbi *sbi, const struct qstr *qstr);

bool is_autofs4_dentry(struct dentry *dentry);
int autofs4_expire_wait(struct dentry *dentry, int rcu_walk);
void autofs4_del_expiring(struct dentry *dentry);

struct dentry *autofs4_expire_direct(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi,
                                     int how);
struct dentry *autofs4_expire_indirect(struct super_block *sb, struct vfsmount *mnt,
                                       struct autofs_sbi *sbi, int how);
int autofs4_do_expire_multi(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi, int how);
int autofs4_expire_multi(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi,
                         int *arg);
int autofs4_expire_run(struct super_block *sb, struct vfsmount *mnt, struct autofs_sbi *sbi,
                       struct autofs_pkt_expire *pkt_p);

int autofs_dev_ioctl_init(void);
void autofs_dev_ioctl_exit(void);
__END_C

// Marks a dentry as a trigger (or no longer one): the walk calls the
// automount and manage hooks on it.
static inline void __managed_dentry_set_managed(struct dentry *dentry)
{
    dentry->d_flags |= (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT);
}
static inline void managed_dentry_set_managed(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    __managed_dentry_set_managed(dentry);
    spin_unlock(&dentry->d_lock);
}
static inline void __managed_dentry_clear_managed(struct dentry *dentry)
{
    dentry->d_flags &= ~(DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT);
}
static inline void managed_dentry_clear_managed(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    __managed_dentry_clear_managed(dentry);
    spin_unlock(&dentry->d_lock);
}
