/* File locks: POSIX record locks (owned by a file table), open-file-
 * description locks and flock locks (owned by an open file), leases, the
 * per-inode lock lists, and the grace periods of lock-recovery services. */
#pragma once

#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <vexlo/wait.h>

#define OFFSET_MAX ((loff_t)0x7fffffffffffffffLL)

#define FL_POSIX 0x1
#define FL_FLOCK 0x2
#define FL_DELEG 0x4
#define FL_ACCESS 0x8
#define FL_EXISTS 0x10
#define FL_LEASE 0x20
#define FL_CLOSE 0x40
#define FL_SLEEP 0x80
#define FL_DOWNGRADE_PENDING 0x100
#define FL_UNLOCK_PENDING 0x200
#define FL_OFDLCK 0x400
#define FL_LAYOUT 0x800

#define FILE_LOCK_DEFERRED 1
#define F_CANCELLK 1029

struct fasync_struct;
struct pid;
struct seq_file;
struct net;
struct file_lock;

struct file_lock_operations {
    void (*fl_copy_lock)(struct file_lock *, struct file_lock *);
    void (*fl_release_private)(struct file_lock *);
};

struct lock_manager_operations {
    int (*same_owner)(struct file_lock *, struct file_lock *);
    unsigned long (*owner_key)(struct file_lock *);
    void (*get_owner)(fl_owner_t);
    void (*put_owner)(fl_owner_t);
    void (*notify_blocked)(struct file_lock *);
    int (*grant_deferred)(struct file_lock *, int);
    bool (*break_callback)(struct file_lock *);
    int (*modify)(struct file_lock *, int, struct list_head *);
    void (*setup)(struct file_lock *, void **);
};

/* One applied lock, one request, or one lease. Fields on a context's
 * lists are guarded by its flc_lock; fl_next and fl_block by
 * blocked_lock_lock. */
struct file_lock {
    struct file_lock *fl_next;
    struct list_head fl_list;
    struct hlist_node fl_link;
    struct list_head fl_block;
    fl_owner_t fl_owner;
    unsigned int fl_flags;
    unsigned char fl_type;
    unsigned int fl_pid;
    int fl_link_cpu;
    struct pid *fl_nspid;
    wait_queue_head_t fl_wait;
    struct file *fl_file;
    loff_t fl_start;
    loff_t fl_end;
    struct fasync_struct *fl_fasync;
    unsigned long fl_break_time;
    unsigned long fl_downgrade_time;
    const struct file_lock_operations *fl_ops;
    const struct lock_manager_operations *fl_lmops;
    union {
        void *fl_private;
    } fl_u;
};

struct file_lock_context {
    spinlock_t flc_lock; // the three lists and the locks on them
    struct list_head flc_flock;
    struct list_head flc_posix;
    struct list_head flc_lease;
};

/* A lock manager in its grace period: on its namespace's list while in
 * grace. */
struct lock_manager {
    struct list_head list;
};

struct flock;
struct flock64;

__BEGIN_C
extern int lease_break_time;
extern int leases_enable;

struct file_lock *locks_alloc_lock(void);
void locks_free_lock(struct file_lock *fl);
void locks_init_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *n, struct file_lock *fl);
void locks_copy_lock(struct file_lock *n, struct file_lock *fl);
void locks_free_lock_context(struct file_lock_context *ctx);

void posix_test_lock(struct file *filp, struct file_lock *fl);
[[nodiscard]] int vfs_test_lock(struct file *filp, struct file_lock *fl);
[[nodiscard]] int posix_lock_file(struct file *filp, struct file_lock *fl,
                                  struct file_lock *conflock);
[[nodiscard]] int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl,
                                struct file_lock *conf);
[[nodiscard]] int posix_lock_inode_wait(struct inode *inode, struct file_lock *fl);
[[nodiscard]] int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int posix_unblock_lock(struct file_lock *waiter);
[[nodiscard]] int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp,
                                       loff_t offset, size_t count);
[[nodiscard]] int locks_mandatory_locked(struct file *file);

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *l);
int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *l);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *l);
int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *l);

int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv);
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec *time);
int fcntl_getlease(struct file *filp);
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);

void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files);

void locks_start_grace(struct net *net, struct lock_manager *lm);
void locks_end_grace(struct lock_manager *lm);
bool locks_in_grace(struct net *net);
__END_C

/* Mandatory locking applies to an inode of a file system mounted for it
 * whose mode is set-group-ID without group execute. */
static inline bool mandatory_locking(const struct inode *inode)
{
    return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

/* A truncation checks the stretch between the old and the new size. */
[[nodiscard]] static inline int locks_verify_truncate(struct inode *inode, struct file *filp,
                                                      loff_t size)
{
    if (!inode->i_flctx || !mandatory_locking(inode))
        return 0;
    loff_t old = i_size_read(inode);
    if (size < old)
        return locks_mandatory_area(2, inode, filp, size, old - size);
    return locks_mandatory_area(2, inode, filp, old, size - old);
}

/* A shared mapping or a truncating open of a mandatory-locked file must
 * not get past another owner's lock. */
[[nodiscard]] static inline int locks_verify_locked(struct file *file)
{
    if (mandatory_locking(file_inode(file)))
        return locks_mandatory_locked(file);
    return 0;
}

/* Opens break conflicting leases; the cheap test keeps them off the slow
 * path when the inode has none. */
static inline int break_lease(struct inode *inode, unsigned int mode)
{
    smp_mb();
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (ctx && !list_empty(&ctx->flc_lease))
        return __break_lease(inode, mode, FL_LEASE);
    return 0;
}

/* Changes of attributes and names break delegations: first without waiting
 * under the caller's locks, then, with the inode handed back, waiting
 * outside them. */
static inline int break_deleg(struct inode *inode, unsigned int mode)
{
    smp_mb();
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (ctx && !list_empty(&ctx->flc_lease))
        return __break_lease(inode, mode, FL_DELEG);
    return 0;
}

static inline int try_break_deleg(struct inode *inode, struct inode **delegated_inode)
{
    int ret = break_deleg(inode, O_WRONLY | O_NONBLOCK);
    if (ret == -EWOULDBLOCK && delegated_inode) {
        *delegated_inode = inode;
        ihold(inode);
    }
    return ret;
}

static inline int break_deleg_wait(struct inode **delegated_inode)
{
    int ret = break_deleg(*delegated_inode, O_WRONLY);
    iput(*delegated_inode);
    *delegated_inode = nullptr;
    return ret;
}
