// File locks: POSIX record locks owned by a file table, open-file-
// description locks and flock locks owned by an open file, and leases; the
// per-inode lock lists, blocking with deadlock detection, the cleanup on
// close, /proc/locks and the "lock:" lines of fdinfo.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/fasync.h>
#include <vexlo/fdtable.h>
#include <vexlo/filelock.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kdev_t.h>
#include <vexlo/lglock.h>
#include <vexlo/pid.h>
#include <vexlo/printk.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>

extern "C" {

int lease_break_time = 45;
int leases_enable = 1;

static struct kmem_cache *flctx_cache;
static struct kmem_cache *filelock_cache;

// Every applied lock, on the list of the processor that applied it.
static DEFINE_PER_CPU(struct hlist_head, file_lock_list);
DEFINE_STATIC_LGLOCK(file_lock_lglock);

// Blocked POSIX requests by owner, for deadlock detection; this lock also
// guards every fl_block list and fl_next.
#define BLOCKED_HASH_BITS 7
static struct hlist_head blocked_hash[1 << BLOCKED_HASH_BITS];
static DEFINE_SPINLOCK(blocked_lock_lock);

#define FLOCK_VERIFY_WRITE 2

static inline struct pid *task_tgid(struct task_struct *task)
{
    return task->group_leader->pids[PIDTYPE_PID].pid;
}

static bool is_posix(const struct file_lock *fl)
{
    return fl->fl_flags & FL_POSIX;
}
static bool is_flock(const struct file_lock *fl)
{
    return fl->fl_flags & FL_FLOCK;
}
static bool is_lease(const struct file_lock *fl)
{
    return fl->fl_flags & (FL_LEASE | FL_DELEG | FL_LAYOUT);
}
static bool is_ofd(const struct file_lock *fl)
{
    return fl->fl_flags & FL_OFDLCK;
}
static bool lease_breaking(const struct file_lock *fl)
{
    return fl->fl_flags & (FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
}

static bool mandatory_lock(struct inode *inode)
{
    return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

static struct file_lock_context *locks_get_lock_context(struct inode *inode, int type)
{
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (ctx || type == F_UNLCK)
        return ctx;
    auto *nctx = static_cast<struct file_lock_context *>(kmem_cache_alloc(flctx_cache, GFP_KERNEL));
    if (!nctx)
        return READ_ONCE(inode->i_flctx);
    spin_lock_init(&nctx->flc_lock);
    INIT_LIST_HEAD(&nctx->flc_flock);
    INIT_LIST_HEAD(&nctx->flc_posix);
    INIT_LIST_HEAD(&nctx->flc_lease);
    if (cmpxchg(&inode->i_flctx, (struct file_lock_context *)nullptr, nctx))
        kmem_cache_free(flctx_cache, nctx);
    return READ_ONCE(inode->i_flctx);
}

void locks_free_lock_context(struct file_lock_context *ctx)
{
    if (!ctx)
        return;
    static bool warned;
    if ((!list_empty(&ctx->flc_flock) || !list_empty(&ctx->flc_posix) ||
         !list_empty(&ctx->flc_lease)) &&
        !warned) {
        warned = true;
        WARN(1, "locks_free_lock_context: locks remain on a destroyed inode\n");
    }
    kmem_cache_free(flctx_cache, ctx);
}

static void locks_init_lock_heads(struct file_lock *fl)
{
    INIT_HLIST_NODE(&fl->fl_link);
    INIT_LIST_HEAD(&fl->fl_list);
    INIT_LIST_HEAD(&fl->fl_block);
    init_waitqueue_head(&fl->fl_wait);
}

struct file_lock *locks_alloc_lock(void)
{
    auto *fl = static_cast<struct file_lock *>(kmem_cache_zalloc(filelock_cache, GFP_KERNEL));
    if (fl)
        locks_init_lock_heads(fl);
    return fl;
}

void locks_release_private(struct file_lock *fl)
{
    if (fl->fl_ops) {
        if (fl->fl_ops->fl_release_private)
            fl->fl_ops->fl_release_private(fl);
        fl->fl_ops = nullptr;
    }
    if (fl->fl_lmops) {
        if (fl->fl_lmops->put_owner) {
            fl->fl_lmops->put_owner(fl->fl_owner);
            fl->fl_owner = nullptr;
        }
        fl->fl_lmops = nullptr;
    }
}

void locks_free_lock(struct file_lock *fl)
{
    BUG_ON(waitqueue_active(&fl->fl_wait));
    BUG_ON(!list_empty(&fl->fl_list));
    BUG_ON(!list_empty(&fl->fl_block));
    BUG_ON(!hlist_unhashed(&fl->fl_link));
    locks_release_private(fl);
    kmem_cache_free(filelock_cache, fl);
}

static void locks_dispose_list(struct list_head *dispose)
{
    while (!list_empty(dispose)) {
        struct file_lock *fl = list_first_entry(dispose, struct file_lock, fl_list);
        list_del_init(&fl->fl_list);
        locks_free_lock(fl);
    }
}

void locks_init_lock(struct file_lock *fl)
{
    memset(fl, 0, sizeof(*fl));
    locks_init_lock_heads(fl);
}

void locks_copy_conflock(struct file_lock *n, struct file_lock *fl)
{
    n->fl_owner = fl->fl_owner;
    n->fl_pid = fl->fl_pid;
    n->fl_file = nullptr;
    n->fl_flags = fl->fl_flags;
    n->fl_type = fl->fl_type;
    n->fl_start = fl->fl_start;
    n->fl_end = fl->fl_end;
    n->fl_lmops = fl->fl_lmops;
    n->fl_ops = nullptr;
    if (fl->fl_lmops && fl->fl_lmops->get_owner)
        fl->fl_lmops->get_owner(fl->fl_owner);
}

void locks_copy_lock(struct file_lock *n, struct file_lock *fl)
{
    WARN_ON_ONCE(n->fl_ops);
    locks_copy_conflock(n, fl);
    n->fl_file = fl->fl_file;
    n->fl_ops = fl->fl_ops;
    if (fl->fl_ops && fl->fl_ops->fl_copy_lock)
        fl->fl_ops->fl_copy_lock(n, fl);
}

static int posix_same_owner(struct file_lock *a, struct file_lock *b)
{
    if (a->fl_lmops && a->fl_lmops->same_owner)
        return b->fl_lmops == a->fl_lmops && a->fl_lmops->same_owner(a, b);
    return a->fl_owner == b->fl_owner;
}

static unsigned long posix_owner_key(struct file_lock *fl)
{
    if (fl->fl_lmops && fl->fl_lmops->owner_key)
        return fl->fl_lmops->owner_key(fl);
    return (unsigned long)fl->fl_owner;
}

static unsigned int blocked_bucket(unsigned long key)
{
    return (u32)(key * 0x9e370001u) >> (32 - BLOCKED_HASH_BITS);
}

static void locks_insert_global_locks(struct file_lock *fl)
{
    lg_local_lock(&file_lock_lglock);
    fl->fl_link_cpu = smp_processor_id();
    hlist_add_head(&fl->fl_link, this_cpu_ptr(&file_lock_list));
    lg_local_unlock(&file_lock_lglock);
}

static void locks_delete_global_locks(struct file_lock *fl)
{
    if (hlist_unhashed(&fl->fl_link))
        return;
    lg_local_lock_cpu(&file_lock_lglock, fl->fl_link_cpu);
    hlist_del_init(&fl->fl_link);
    lg_local_unlock_cpu(&file_lock_lglock, fl->fl_link_cpu);
}

static void __locks_delete_block(struct file_lock *waiter)
{
    if (!hlist_unhashed(&waiter->fl_link))
        hlist_del_init(&waiter->fl_link);
    list_del_init(&waiter->fl_block);
    waiter->fl_next = nullptr;
}

static void locks_delete_block(struct file_lock *waiter)
{
    vx::spin_guard g(blocked_lock_lock);
    __locks_delete_block(waiter);
}

static void __locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
    BUG_ON(!list_empty(&waiter->fl_block));
    waiter->fl_next = blocker;
    list_add_tail(&waiter->fl_block, &blocker->fl_block);
    if (is_posix(blocker) && !is_ofd(blocker))
        hlist_add_head(&waiter->fl_link, &blocked_hash[blocked_bucket(posix_owner_key(waiter))]);
}

static void locks_insert_block(struct file_lock *blocker, struct file_lock *waiter)
{
    vx::spin_guard g(blocked_lock_lock);
    __locks_insert_block(blocker, waiter);
}

static void locks_wake_up_blocks(struct file_lock *blocker)
{
    if (list_empty(&blocker->fl_block))
        return;
    vx::spin_guard g(blocked_lock_lock);
    while (!list_empty(&blocker->fl_block)) {
        struct file_lock *waiter = list_first_entry(&blocker->fl_block, struct file_lock, fl_block);
        __locks_delete_block(waiter);
        if (waiter->fl_lmops && waiter->fl_lmops->notify_blocked)
            waiter->fl_lmops->notify_blocked(waiter);
        else
            wake_up(&waiter->fl_wait);
    }
}

static void locks_insert_lock_ctx(struct file_lock *fl, struct list_head *before)
{
    fl->fl_nspid = get_pid(task_tgid(current));
    list_add_tail(&fl->fl_list, before);
    locks_insert_global_locks(fl);
}

static void locks_unlink_lock_ctx(struct file_lock *fl)
{
    locks_delete_global_locks(fl);
    list_del_init(&fl->fl_list);
    if (fl->fl_nspid) {
        put_pid(fl->fl_nspid);
        fl->fl_nspid = nullptr;
    }
    locks_wake_up_blocks(fl);
}

static void locks_delete_lock_ctx(struct file_lock *fl, struct list_head *dispose)
{
    locks_unlink_lock_ctx(fl);
    if (dispose)
        list_add(&fl->fl_list, dispose);
    else
        locks_free_lock(fl);
}

static bool locks_overlap(const struct file_lock *a, const struct file_lock *b)
{
    return a->fl_end >= b->fl_start && b->fl_end >= a->fl_start;
}

static bool posix_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
    if (posix_same_owner(caller, sys))
        return false;
    if (!locks_overlap(caller, sys))
        return false;
    return caller->fl_type == F_WRLCK || sys->fl_type == F_WRLCK;
}

static bool flock_locks_conflict(struct file_lock *caller, struct file_lock *sys)
{
    if (caller->fl_file == sys->fl_file)
        return false;
    if ((caller->fl_type & LOCK_MAND) || (sys->fl_type & LOCK_MAND))
        return false;
    return caller->fl_type == F_WRLCK || sys->fl_type == F_WRLCK;
}

void posix_test_lock(struct file *filp, struct file_lock *fl)
{
    struct file_lock_context *ctx = READ_ONCE(file_inode(filp)->i_flctx);
    if (!ctx || list_empty(&ctx->flc_posix)) {
        fl->fl_type = F_UNLCK;
        return;
    }
    vx::spin_guard g(ctx->flc_lock);
    struct file_lock *cfl;
    list_for_each_entry(cfl, &ctx->flc_posix, fl_list)
    {
        if (posix_locks_conflict(fl, cfl)) {
            locks_copy_conflock(fl, cfl);
            if (cfl->fl_nspid)
                fl->fl_pid = pid_vnr(cfl->fl_nspid);
            return;
        }
    }
    fl->fl_type = F_UNLCK;
}

// Follows the chain owner -> request it blocks with -> lock that request
// waits on; reaching the new request's owner closes a cycle. The walk is
// cut after a bounded number of owners.
#define MAX_DEADLK_ITERATIONS 10

static struct file_lock *what_owner_is_waiting_for(struct file_lock *block_fl)
{
    struct file_lock *fl;
    hlist_for_each_entry(fl, &blocked_hash[blocked_bucket(posix_owner_key(block_fl))], fl_link)
    {
        if (posix_same_owner(fl, block_fl))
            return fl->fl_next;
    }
    return nullptr;
}

static bool posix_locks_deadlock(struct file_lock *caller_fl, struct file_lock *block_fl)
{
    if (is_ofd(caller_fl))
        return false;
    int i = 0;
    while ((block_fl = what_owner_is_waiting_for(block_fl))) {
        if (i++ > MAX_DEADLK_ITERATIONS)
            return false;
        if (posix_same_owner(caller_fl, block_fl))
            return true;
    }
    return false;
}

static int __posix_lock_file(struct inode *inode, struct file_lock *request,
                             struct file_lock *conflock)
{
    struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
    if (!ctx)
        return (request->fl_type == F_UNLCK) ? 0 : -ENOMEM;

    struct file_lock *new_fl = nullptr, *new_fl2 = nullptr;
    if (!(request->fl_flags & FL_ACCESS) &&
        (request->fl_type != F_UNLCK || request->fl_start != 0 || request->fl_end != OFFSET_MAX)) {
        new_fl = locks_alloc_lock();
        new_fl2 = locks_alloc_lock();
    }

    LIST_HEAD(dispose);
    int error = 0;
    {
        vx::spin_guard g(ctx->flc_lock);
        struct file_lock *fl, *tmp;
        if (request->fl_type != F_UNLCK) {
            bool conflict = false;
            list_for_each_entry(fl, &ctx->flc_posix, fl_list)
            {
                if (!posix_locks_conflict(request, fl))
                    continue;
                conflict = true;
                if (conflock)
                    locks_copy_conflock(conflock, fl);
                error = -EAGAIN;
                if (!(request->fl_flags & FL_SLEEP))
                    break;
                vx::spin_guard b(blocked_lock_lock);
                if (posix_locks_deadlock(request, fl)) {
                    error = -EDEADLK;
                } else {
                    error = FILE_LOCK_DEFERRED;
                    __locks_insert_block(fl, request);
                }
                break;
            }
            if (conflict)
                goto out;
        }
        if (request->fl_flags & FL_ACCESS)
            goto out;

        {
            // The owner's run of locks, in ascending order.
            struct list_head *pos = &ctx->flc_posix;
            list_for_each_entry(fl, &ctx->flc_posix, fl_list)
            {
                if (posix_same_owner(request, fl)) {
                    pos = &fl->fl_list;
                    break;
                }
            }
            bool added = false;
            struct file_lock *left = nullptr, *right = nullptr;
            for (; pos != &ctx->flc_posix; pos = pos->next) {
                fl = list_entry(pos, struct file_lock, fl_list);
                if (!posix_same_owner(request, fl))
                    break;
                if (request->fl_type == fl->fl_type) {
                    // Compared as start - 1 so that OFFSET_MAX never overflows.
                    if (fl->fl_end < request->fl_start - 1)
                        continue;
                    if (fl->fl_start - 1 > request->fl_end)
                        break;
                    if (fl->fl_start > request->fl_start)
                        fl->fl_start = request->fl_start;
                    else
                        request->fl_start = fl->fl_start;
                    if (fl->fl_end < request->fl_end)
                        fl->fl_end = request->fl_end;
                    else
                        request->fl_end = fl->fl_end;
                    if (added) {
                        pos = pos->prev;
                        locks_delete_lock_ctx(fl, &dispose);
                        continue;
                    }
                    request = fl;
                    added = true;
                } else {
                    if (fl->fl_end < request->fl_start)
                        continue;
                    if (fl->fl_start > request->fl_end)
                        break;
                    if (request->fl_type == F_UNLCK)
                        added = true;
                    if (fl->fl_start < request->fl_start)
                        left = fl;
                    if (fl->fl_end > request->fl_end) {
                        right = fl;
                        break;
                    }
                    if (fl->fl_start >= request->fl_start) {
                        // The lock lies inside the request: replace it.
                        if (added) {
                            pos = pos->prev;
                            locks_delete_lock_ctx(fl, &dispose);
                            continue;
                        }
                        if (!new_fl) {
                            error = -ENOLCK;
                            goto out;
                        }
                        locks_copy_lock(new_fl, request);
                        request = new_fl;
                        new_fl = nullptr;
                        locks_insert_lock_ctx(request, &fl->fl_list);
                        pos = &request->fl_list;
                        locks_delete_lock_ctx(fl, &dispose);
                        added = true;
                    }
                }
            }

            // A split needs its second record before anything changes.
            if (right && left == right && !new_fl2) {
                error = -ENOLCK;
                goto out;
            }
            error = 0;
            if (!added) {
                if (request->fl_type == F_UNLCK) {
                    if (request->fl_flags & FL_EXISTS)
                        error = -ENOENT;
                    goto out;
                }
                if (!new_fl) {
                    error = -ENOLCK;
                    goto out;
                }
                locks_copy_lock(new_fl, request);
                locks_insert_lock_ctx(new_fl, pos);
                request = new_fl;
                new_fl = nullptr;
            }
            if (right) {
                if (left == right) {
                    left = new_fl2;
                    new_fl2 = nullptr;
                    locks_copy_lock(left, right);
                    locks_insert_lock_ctx(left, added && request->fl_type != F_UNLCK
                                                    ? &request->fl_list
                                                    : &right->fl_list);
                }
                right->fl_start = request->fl_end + 1;
                locks_wake_up_blocks(right);
            }
            if (left) {
                left->fl_end = request->fl_start - 1;
                locks_wake_up_blocks(left);
            }
        }
    out:;
        (void)tmp;
    }
    if (new_fl)
        locks_free_lock(new_fl);
    if (new_fl2)
        locks_free_lock(new_fl2);
    locks_dispose_list(&dispose);
    return error;
}

int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock)
{
    return __posix_lock_file(file_inode(filp), fl, conflock);
}

// Sleeps until a blocked request is let go; a signal takes it off its
// blocker and ends the wait.
static int wait_unblocked(struct file_lock *fl)
{
    if (wait_event_interruptible(fl->fl_wait, !fl->fl_next)) {
        locks_delete_block(fl);
        return -ERESTARTSYS;
    }
    return 0;
}

int posix_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
    for (;;) {
        int error = __posix_lock_file(inode, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = wait_unblocked(fl);
        if (error)
            return error;
    }
}

int vfs_test_lock(struct file *filp, struct file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_GETLK, fl);
    posix_test_lock(filp, fl);
    return 0;
}

int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, cmd, fl);
    return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(struct file *filp, struct file_lock *fl)
{
    if (filp->f_op->lock)
        return filp->f_op->lock(filp, F_CANCELLK, fl);
    return 0;
}

int posix_unblock_lock(struct file_lock *waiter)
{
    vx::spin_guard g(blocked_lock_lock);
    if (!waiter->fl_next)
        return -ENOENT;
    __locks_delete_block(waiter);
    return 0;
}

int locks_mandatory_locked(struct file *file)
{
    struct inode *inode = file_inode(file);
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (!ctx || list_empty(&ctx->flc_posix))
        return 0;
    fl_owner_t owner = current->files;
    vx::spin_guard g(ctx->flc_lock);
    struct file_lock *fl;
    list_for_each_entry(fl, &ctx->flc_posix, fl_list)
    {
        if (fl->fl_owner != owner && fl->fl_owner != (fl_owner_t)file)
            return -EAGAIN;
    }
    return 0;
}

int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
                         size_t count)
{
    struct file_lock fl;
    locks_init_lock(&fl);
    fl.fl_pid = current->tgid;
    fl.fl_file = filp;
    fl.fl_flags = FL_POSIX | FL_ACCESS;
    if (filp && !(filp->f_flags & O_NONBLOCK))
        fl.fl_flags |= FL_SLEEP;
    fl.fl_type = (read_write == FLOCK_VERIFY_WRITE) ? F_WRLCK : F_RDLCK;
    fl.fl_start = offset;
    fl.fl_end = offset + count - 1;
    for (;;) {
        int error;
        if (filp) {
            fl.fl_owner = (fl_owner_t)filp;
            fl.fl_flags &= ~FL_SLEEP;
            error = __posix_lock_file(inode, &fl, nullptr);
            if (!error)
                return 0;
            if (!(filp->f_flags & O_NONBLOCK))
                fl.fl_flags |= FL_SLEEP;
        }
        fl.fl_owner = current->files;
        error = __posix_lock_file(inode, &fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = wait_unblocked(&fl);
        if (error)
            return error;
        // Only the mode is looked at again, not the mount flag.
        if ((inode->i_mode & (S_ISGID | S_IXGRP)) != S_ISGID) {
            locks_delete_block(&fl);
            return 0;
        }
    }
}

// The user's range, already widened to 64 bits.
static int flock64_to_posix_lock(struct file *filp, struct file_lock *fl, struct flock64 *l)
{
    loff_t base;
    switch (l->l_whence) {
    case SEEK_SET:
        base = 0;
        break;
    case SEEK_CUR:
        base = filp->f_pos;
        break;
    case SEEK_END:
        base = i_size_read(file_inode(filp));
        break;
    default:
        return -EINVAL;
    }
    if (l->l_whence != SEEK_SET && l->l_start > OFFSET_MAX - base)
        return -EOVERFLOW;
    fl->fl_start = base + l->l_start;
    if (fl->fl_start < 0)
        return -EINVAL;
    if (l->l_len > 0) {
        if (l->l_len - 1 > OFFSET_MAX - fl->fl_start)
            return -EOVERFLOW;
        fl->fl_end = fl->fl_start + l->l_len - 1;
    } else if (l->l_len < 0) {
        if (fl->fl_start + l->l_len < 0)
            return -EINVAL;
        fl->fl_end = fl->fl_start - 1;
        fl->fl_start += l->l_len;
    } else {
        fl->fl_end = OFFSET_MAX;
    }
    fl->fl_owner = current->files;
    fl->fl_pid = current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_POSIX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = nullptr;
    if (l->l_type > F_UNLCK || l->l_type < 0)
        return -EINVAL;
    fl->fl_type = l->l_type;
    return 0;
}

static void flock_to_flock64(const struct flock *l, struct flock64 *w)
{
    w->l_type = l->l_type;
    w->l_whence = l->l_whence;
    w->l_start = l->l_start;
    w->l_len = l->l_len;
    w->l_pid = l->l_pid;
}

static int posix_lock_to_flock64(struct flock64 *l, struct file_lock *fl)
{
    l->l_pid = is_ofd(fl) ? -1 : fl->fl_pid;
    l->l_start = fl->fl_start;
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = 0;
    l->l_type = fl->fl_type;
    return 0;
}

static int posix_lock_to_flock(struct flock *l, struct file_lock *fl)
{
    if (fl->fl_start > 0x7fffffff || (fl->fl_end != OFFSET_MAX && fl->fl_end > 0x7fffffff))
        return -EOVERFLOW;
    l->l_pid = is_ofd(fl) ? -1 : fl->fl_pid;
    l->l_start = fl->fl_start;
    l->l_len = fl->fl_end == OFFSET_MAX ? 0 : fl->fl_end - fl->fl_start + 1;
    l->l_whence = 0;
    l->l_type = fl->fl_type;
    return 0;
}

// The test common to both record sizes; the answer is left in fl.
static int getlk_common(struct file *filp, unsigned int cmd, struct flock64 *l,
                        struct file_lock *fl)
{
    if (l->l_type != F_RDLCK && l->l_type != F_WRLCK)
        return -EINVAL;
    int error = flock64_to_posix_lock(filp, fl, l);
    if (error)
        return error;
    if (cmd == F_OFD_GETLK) {
        if (l->l_pid != 0)
            return -EINVAL;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = (fl_owner_t)filp;
    }
    return vfs_test_lock(filp, fl);
}

int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *user)
{
    struct flock flock;
    if (copy_from_user(&flock, user, sizeof(flock)))
        return -EFAULT;
    struct flock64 wide;
    flock_to_flock64(&flock, &wide);
    struct file_lock fl;
    locks_init_lock(&fl);
    int error = getlk_common(filp, cmd, &wide, &fl);
    if (!error) {
        flock.l_type = fl.fl_type;
        if (fl.fl_type != F_UNLCK)
            error = posix_lock_to_flock(&flock, &fl);
        if (!error && copy_to_user(user, &flock, sizeof(flock)))
            error = -EFAULT;
    }
    locks_release_private(&fl);
    return error;
}

int fcntl_getlk64(struct file *filp, unsigned int cmd, struct flock64 *user)
{
    struct flock64 flock;
    if (copy_from_user(&flock, user, sizeof(flock)))
        return -EFAULT;
    struct file_lock fl;
    locks_init_lock(&fl);
    int error = getlk_common(filp, cmd, &flock, &fl);
    if (!error) {
        flock.l_type = fl.fl_type;
        if (fl.fl_type != F_UNLCK)
            posix_lock_to_flock64(&flock, &fl);
        if (copy_to_user(user, &flock, sizeof(flock)))
            error = -EFAULT;
    }
    locks_release_private(&fl);
    return error;
}

static int do_lock_file_wait(struct file *filp, unsigned int cmd, struct file_lock *fl)
{
    for (;;) {
        int error = vfs_lock_file(filp, cmd, fl, nullptr);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = wait_unblocked(fl);
        if (error)
            return error;
    }
}

static bool fd_still_refers(unsigned int fd, struct file *filp)
{
    struct files_struct *files = current->files;
    vx::spin_guard g(files->file_lock);
    struct fdtable *fdt = files->fdt;
    return fd < fdt->max_fds && fdt->fd[fd] == filp;
}

static int setlk_common(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *l,
                        struct file_lock *fl)
{
    struct inode *inode = file_inode(filp);
    if (mandatory_lock(inode) && mapping_writably_mapped(filp->f_mapping))
        return -EAGAIN;
    int error = flock64_to_posix_lock(filp, fl, l);
    if (error)
        return error;
    if ((l->l_type == F_RDLCK && !(filp->f_mode & FMODE_READ)) ||
        (l->l_type == F_WRLCK && !(filp->f_mode & FMODE_WRITE)))
        return -EBADF;
    switch (cmd) {
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
        if (l->l_pid != 0)
            return -EINVAL;
        fl->fl_flags |= FL_OFDLCK;
        fl->fl_owner = (fl_owner_t)filp;
        if (cmd == F_OFD_SETLKW)
            fl->fl_flags |= FL_SLEEP;
        cmd = cmd == F_OFD_SETLKW ? F_SETLKW64 : F_SETLK64;
        break;
    case F_SETLKW:
    case F_SETLKW64:
        fl->fl_flags |= FL_SLEEP;
        break;
    }
    error = do_lock_file_wait(filp, cmd, fl);
    // A close that raced with the lock would leave it behind with no
    // descriptor to drop it: take it back.
    if (!error && fl->fl_type != F_UNLCK && !fd_still_refers(fd, filp)) {
        fl->fl_type = F_UNLCK;
        WARN_ON_ONCE(do_lock_file_wait(filp, cmd, fl));
        error = -EBADF;
    }
    return error;
}

// Either user record, read into the 64-bit form; false on a fault.
static bool read_flock(const void *user, struct flock64 *wide)
{
    struct flock flock;
    if (copy_from_user(&flock, user, sizeof(flock)))
        return false;
    flock_to_flock64(&flock, wide);
    return true;
}

static bool read_flock64(const void *user, struct flock64 *wide)
{
    return !copy_from_user(wide, user, sizeof(*wide));
}

static int setlk_user(unsigned int fd, struct file *filp, unsigned int cmd, const void *user,
                      bool (*read)(const void *, struct flock64 *))
{
    struct file_lock *fl = locks_alloc_lock();
    if (!fl)
        return -ENOLCK;
    struct flock64 wide;
    int error = read(user, &wide) ? setlk_common(fd, filp, cmd, &wide, fl) : -EFAULT;
    locks_free_lock(fl);
    return error;
}

int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *user)
{
    return setlk_user(fd, filp, cmd, user, read_flock);
}

int fcntl_setlk64(unsigned int fd, struct file *filp, unsigned int cmd, struct flock64 *user)
{
    return setlk_user(fd, filp, cmd, user, read_flock64);
}

static int flock_lock_inode(struct inode *inode, struct file_lock *request)
{
    struct file_lock_context *ctx = locks_get_lock_context(inode, request->fl_type);
    if (!ctx) {
        if (request->fl_type != F_UNLCK)
            return -ENOMEM;
        return (request->fl_flags & FL_EXISTS) ? -ENOENT : 0;
    }
    struct file_lock *new_fl = nullptr;
    if (!(request->fl_flags & FL_ACCESS) && request->fl_type != F_UNLCK) {
        new_fl = locks_alloc_lock();
        if (!new_fl)
            return -ENOMEM;
    }
    LIST_HEAD(dispose);
    int error = 0;
    {
        vx::spin_guard g(ctx->flc_lock);
        struct file_lock *fl;
        bool found = false;
        if (!(request->fl_flags & FL_ACCESS)) {
            list_for_each_entry(fl, &ctx->flc_flock, fl_list)
            {
                if (request->fl_file != fl->fl_file)
                    continue;
                if (request->fl_type == fl->fl_type)
                    goto out;
                // A conversion gives the old lock up before the conflict
                // check.
                found = true;
                locks_delete_lock_ctx(fl, &dispose);
                break;
            }
        }
        if (request->fl_type == F_UNLCK) {
            if ((request->fl_flags & FL_EXISTS) && !found)
                error = -ENOENT;
            goto out;
        }
        list_for_each_entry(fl, &ctx->flc_flock, fl_list)
        {
            if (!flock_locks_conflict(request, fl))
                continue;
            error = -EAGAIN;
            if (!(request->fl_flags & FL_SLEEP))
                goto out;
            error = FILE_LOCK_DEFERRED;
            locks_insert_block(fl, request);
            goto out;
        }
        if (request->fl_flags & FL_ACCESS)
            goto out;
        locks_copy_lock(new_fl, request);
        locks_insert_lock_ctx(new_fl, &ctx->flc_flock);
        new_fl = nullptr;
        error = 0;
    out:;
    }
    if (new_fl)
        locks_free_lock(new_fl);
    locks_dispose_list(&dispose);
    return error;
}

int flock_lock_inode_wait(struct inode *inode, struct file_lock *fl)
{
    for (;;) {
        int error = flock_lock_inode(inode, fl);
        if (error != FILE_LOCK_DEFERRED)
            return error;
        error = wait_unblocked(fl);
        if (error)
            return error;
    }
}

long sys_flock(unsigned int fd, unsigned int cmd)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    bool can_sleep = !(cmd & LOCK_NB);
    cmd &= ~LOCK_NB;
    long error;
    unsigned char type;
    if (cmd == LOCK_UN) {
        type = F_UNLCK;
    } else if (cmd & LOCK_MAND) {
        type = cmd & (LOCK_MAND | LOCK_READ | LOCK_WRITE);
    } else if (!(f.file->f_mode & (FMODE_READ | FMODE_WRITE))) {
        fdput(f);
        return -EBADF;
    } else if (cmd == LOCK_SH) {
        type = F_RDLCK;
    } else if (cmd == LOCK_EX) {
        type = F_WRLCK;
    } else {
        fdput(f);
        return -EINVAL;
    }
    struct file_lock *lock = locks_alloc_lock();
    if (!lock) {
        fdput(f);
        return -ENOMEM;
    }
    lock->fl_file = f.file;
    lock->fl_owner = (fl_owner_t)f.file;
    lock->fl_pid = current->tgid;
    lock->fl_flags = FL_FLOCK | (can_sleep ? FL_SLEEP : 0);
    lock->fl_type = type;
    lock->fl_end = OFFSET_MAX;
    if (f.file->f_op->flock)
        error = f.file->f_op->flock(f.file, can_sleep ? F_SETLKW : F_SETLK, lock);
    else
        error = flock_lock_inode_wait(file_inode(f.file), lock);
    locks_free_lock(lock);
    fdput(f);
    return error;
}

void locks_remove_posix(struct file *filp, fl_owner_t owner)
{
    struct file_lock_context *ctx = READ_ONCE(file_inode(filp)->i_flctx);
    if (!ctx || list_empty(&ctx->flc_posix))
        return;
    struct file_lock lock;
    locks_init_lock(&lock);
    lock.fl_type = F_UNLCK;
    lock.fl_flags = FL_POSIX | FL_CLOSE;
    lock.fl_end = OFFSET_MAX;
    lock.fl_owner = owner;
    lock.fl_pid = current->tgid;
    lock.fl_file = filp;
    (void)vfs_lock_file(filp, F_SETLK, &lock, nullptr);
    if (lock.fl_ops && lock.fl_ops->fl_release_private)
        lock.fl_ops->fl_release_private(&lock);
}

static void locks_remove_flock(struct file *filp, struct file_lock_context *ctx)
{
    if (list_empty(&ctx->flc_flock))
        return;
    struct file_lock fl;
    locks_init_lock(&fl);
    fl.fl_owner = (fl_owner_t)filp;
    fl.fl_pid = current->tgid;
    fl.fl_file = filp;
    fl.fl_flags = FL_FLOCK;
    fl.fl_type = F_UNLCK;
    fl.fl_end = OFFSET_MAX;
    if (filp->f_op->flock)
        filp->f_op->flock(filp, F_SETLKW, &fl);
    else
        (void)flock_lock_inode(file_inode(filp), &fl);
    if (fl.fl_ops && fl.fl_ops->fl_release_private)
        fl.fl_ops->fl_release_private(&fl);
}

static void locks_remove_lease(struct file *filp, struct file_lock_context *ctx)
{
    if (list_empty(&ctx->flc_lease))
        return;
    LIST_HEAD(dispose);
    {
        vx::spin_guard g(ctx->flc_lock);
        struct file_lock *fl, *tmp;
        list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list)
        {
            if (filp == fl->fl_file)
                (void)lease_modify(fl, F_UNLCK, &dispose);
        }
    }
    locks_dispose_list(&dispose);
}

void locks_remove_file(struct file *filp)
{
    struct file_lock_context *ctx = READ_ONCE(file_inode(filp)->i_flctx);
    if (!ctx)
        return;
    locks_remove_posix(filp, (fl_owner_t)filp);
    locks_remove_flock(filp, ctx);
    locks_remove_lease(filp, ctx);
}

// Leases.

static bool lease_break_callback(struct file_lock *fl)
{
    kill_fasync(&fl->fl_fasync, SIGIO_SIGNAL, POLL_MSG);
    return false;
}

static void lease_setup(struct file_lock *fl, void **priv)
{
    struct file *filp = fl->fl_file;
    auto *fa = static_cast<struct fasync_struct *>(*priv);
    if (!fasync_insert_entry(fa->fa_fd, filp, &fl->fl_fasync, fa))
        *priv = nullptr;
    __f_setown(filp, task_pid(current), PIDTYPE_PID, 0);
}

static const struct lock_manager_operations lease_manager_ops = {
    .break_callback = lease_break_callback,
    .modify = lease_modify,
    .setup = lease_setup,
};

static int lease_init(struct file *filp, long type, struct file_lock *fl)
{
    if (type > F_UNLCK || type < 0)
        return -EINVAL;
    fl->fl_owner = (fl_owner_t)filp;
    fl->fl_pid = current->tgid;
    fl->fl_file = filp;
    fl->fl_flags = FL_LEASE;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    fl->fl_ops = nullptr;
    fl->fl_lmops = &lease_manager_ops;
    fl->fl_type = type;
    return 0;
}

static struct file_lock *lease_alloc(struct file *filp, long type)
{
    struct file_lock *fl = locks_alloc_lock();
    if (!fl)
        return (struct file_lock *)ERR_PTR(-ENOMEM);
    int error = lease_init(filp, type, fl);
    if (error) {
        locks_free_lock(fl);
        return (struct file_lock *)ERR_PTR(error);
    }
    return fl;
}

int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose)
{
    if (arg > F_UNLCK || arg < 0)
        return -EINVAL;
    fl->fl_type = arg;
    if (arg == F_UNLCK)
        fl->fl_flags &= ~(FL_UNLOCK_PENDING | FL_DOWNGRADE_PENDING);
    else if (arg == F_RDLCK)
        fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
    locks_wake_up_blocks(fl);
    if (arg == F_UNLCK) {
        struct file *filp = fl->fl_file;
        f_delown(filp);
        filp->f_owner.signum = 0;
        fasync_helper(0, fl->fl_file, 0, &fl->fl_fasync);
        if (fl->fl_fasync) {
            pr_err("locks_delete_lock: fasync == %p\n", fl->fl_fasync);
            fl->fl_fasync = nullptr;
        }
        locks_delete_lock_ctx(fl, dispose);
    }
    return 0;
}

static bool past_time(unsigned long then)
{
    return then && time_after(jiffies, then);
}

static void time_out_leases(struct inode *inode, struct list_head *dispose)
{
    struct file_lock_context *ctx = inode->i_flctx;
    struct file_lock *fl, *tmp;
    list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list)
    {
        if (past_time(fl->fl_downgrade_time)) {
            fl->fl_type = F_RDLCK;
            fl->fl_flags &= ~FL_DOWNGRADE_PENDING;
            locks_wake_up_blocks(fl);
        }
        if (past_time(fl->fl_break_time))
            (void)lease_modify(fl, F_UNLCK, dispose);
    }
}

static bool leases_conflict(struct file_lock *lease, struct file_lock *breaker)
{
    if ((breaker->fl_flags & FL_LAYOUT) != (lease->fl_flags & FL_LAYOUT))
        return false;
    if ((breaker->fl_flags & FL_DELEG) && (lease->fl_flags & FL_LEASE))
        return false;
    return breaker->fl_type == F_WRLCK || lease->fl_type == F_WRLCK;
}

static bool any_leases_conflict(struct inode *inode, struct file_lock *breaker)
{
    struct file_lock *fl;
    list_for_each_entry(fl, &inode->i_flctx->flc_lease, fl_list)
    {
        if (leases_conflict(fl, breaker))
            return true;
    }
    return false;
}

int __break_lease(struct inode *inode, unsigned int mode, unsigned int type)
{
    bool want_write = (mode & O_ACCMODE) != O_RDONLY;
    struct file_lock *new_fl = lease_alloc(nullptr, want_write ? F_WRLCK : F_RDLCK);
    if (IS_ERR(new_fl))
        return PTR_ERR(new_fl);
    new_fl->fl_flags = type;
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (!ctx) {
        WARN_ON_ONCE(1);
        locks_free_lock(new_fl);
        return 0;
    }
    LIST_HEAD(dispose);
    int error = 0;
    spin_lock(&ctx->flc_lock);
    time_out_leases(inode, &dispose);
    if (any_leases_conflict(inode, new_fl)) {
        unsigned long break_time = 0;
        if (lease_break_time > 0) {
            break_time = jiffies + lease_break_time * HZ;
            if (break_time == 0)
                break_time++;
        }
        struct file_lock *fl, *tmp;
        list_for_each_entry_safe(fl, tmp, &ctx->flc_lease, fl_list)
        {
            if (!leases_conflict(fl, new_fl))
                continue;
            if (want_write) {
                if (fl->fl_flags & FL_UNLOCK_PENDING)
                    continue;
                fl->fl_flags |= FL_UNLOCK_PENDING;
                fl->fl_break_time = break_time;
            } else {
                if (lease_breaking(fl))
                    continue;
                fl->fl_flags |= FL_DOWNGRADE_PENDING;
                fl->fl_downgrade_time = break_time;
            }
            if (fl->fl_lmops->break_callback(fl))
                locks_delete_lock_ctx(fl, &dispose);
        }
        while (!list_empty(&ctx->flc_lease)) {
            if (mode & O_NONBLOCK) {
                error = -EWOULDBLOCK;
                break;
            }
            fl = list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
            long timeout = fl->fl_break_time ? (long)(fl->fl_break_time - jiffies) : 0;
            if (timeout <= 0)
                timeout = 1;
            locks_insert_block(fl, new_fl);
            spin_unlock(&ctx->flc_lock);
            locks_dispose_list(&dispose);
            long left =
                wait_event_interruptible_timeout(new_fl->fl_wait, !new_fl->fl_next, timeout);
            spin_lock(&ctx->flc_lock);
            locks_delete_block(new_fl);
            if (left < 0) {
                error = -ERESTARTSYS;
                break;
            }
            if (left == 0)
                time_out_leases(inode, &dispose);
            if (!any_leases_conflict(inode, new_fl))
                break;
        }
    }
    spin_unlock(&ctx->flc_lock);
    locks_dispose_list(&dispose);
    locks_free_lock(new_fl);
    return error;
}

void lease_get_mtime(struct inode *inode, struct timespec *time)
{
    bool has_write = false;
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (ctx && !list_empty(&ctx->flc_lease)) {
        vx::spin_guard g(ctx->flc_lock);
        if (!list_empty(&ctx->flc_lease)) {
            struct file_lock *fl = list_first_entry(&ctx->flc_lease, struct file_lock, fl_list);
            has_write = fl->fl_type == F_WRLCK;
        }
    }
    *time = has_write ? current_fs_time(inode->i_sb) : inode->i_mtime;
}

int fcntl_getlease(struct file *filp)
{
    struct inode *inode = file_inode(filp);
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    int type = F_UNLCK;
    if (!ctx || list_empty(&ctx->flc_lease))
        return type;
    LIST_HEAD(dispose);
    {
        vx::spin_guard g(ctx->flc_lock);
        time_out_leases(inode, &dispose);
        struct file_lock *fl;
        list_for_each_entry(fl, &ctx->flc_lease, fl_list)
        {
            if (fl->fl_file != filp)
                continue;
            if (fl->fl_flags & FL_UNLOCK_PENDING)
                type = F_UNLCK;
            else if (fl->fl_flags & FL_DOWNGRADE_PENDING)
                type = F_RDLCK;
            else
                type = fl->fl_type;
            break;
        }
    }
    locks_dispose_list(&dispose);
    return type;
}

// Whether an open elsewhere conflicts with a lease of this type.
static int check_conflicting_open(struct dentry *dentry, long arg, unsigned int flags)
{
    if (flags & FL_LAYOUT)
        return 0;
    struct inode *inode = dentry->d_inode;
    if (arg == F_RDLCK && atomic_read(&inode->i_writecount) > 0)
        return -EAGAIN;
    if (arg == F_WRLCK && (d_count(dentry) > 1 || atomic_read(&inode->i_count) > 1))
        return -EAGAIN;
    return 0;
}

static int generic_add_lease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
    struct dentry *dentry = filp->f_path.dentry;
    struct inode *inode = dentry->d_inode;
    struct file_lock *lease = *flp;
    bool is_deleg = lease->fl_flags & FL_DELEG;
    struct file_lock_context *ctx = locks_get_lock_context(inode, arg);
    if (!ctx)
        return -ENOMEM;
    if (is_deleg) {
        if (!mutex_trylock(&inode->i_mutex))
            return -EAGAIN;
        if (arg == F_WRLCK) {
            mutex_unlock(&inode->i_mutex);
            WARN_ON_ONCE(1);
            return -EINVAL;
        }
    }
    LIST_HEAD(dispose);
    int error;
    struct file_lock *my_fl = nullptr, *fl;
    spin_lock(&ctx->flc_lock);
    time_out_leases(inode, &dispose);
    error = check_conflicting_open(dentry, arg, lease->fl_flags);
    if (error)
        goto out;
    list_for_each_entry(fl, &ctx->flc_lease, fl_list)
    {
        if (fl->fl_file == filp && fl->fl_owner == lease->fl_owner) {
            my_fl = fl;
            continue;
        }
        error = -EAGAIN;
        if (arg == F_WRLCK)
            goto out;
        if (fl->fl_flags & FL_UNLOCK_PENDING)
            goto out;
    }
    error = 0;
    if (my_fl) {
        error = lease->fl_lmops->modify(my_fl, arg, &dispose);
        if (error)
            goto out;
        goto out_setup;
    }
    error = -EINVAL;
    if (!leases_enable)
        goto out;
    locks_insert_lock_ctx(lease, &ctx->flc_lease);
    // An opener either sees the new lease and breaks it, or we see the
    // opener here and take the lease back.
    smp_mb();
    error = check_conflicting_open(dentry, arg, lease->fl_flags);
    if (error) {
        locks_unlink_lock_ctx(lease);
        goto out;
    }
out_setup:
    if (lease->fl_lmops->setup)
        lease->fl_lmops->setup(my_fl ? my_fl : lease, priv);
    if (!my_fl)
        *flp = nullptr;
out:
    spin_unlock(&ctx->flc_lock);
    locks_dispose_list(&dispose);
    if (is_deleg)
        mutex_unlock(&inode->i_mutex);
    return error;
}

static int generic_delete_lease(struct file *filp, void *owner)
{
    struct inode *inode = file_inode(filp);
    struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
    if (!ctx)
        return -EAGAIN;
    LIST_HEAD(dispose);
    int error = -EAGAIN;
    {
        vx::spin_guard g(ctx->flc_lock);
        struct file_lock *fl;
        list_for_each_entry(fl, &ctx->flc_lease, fl_list)
        {
            if (fl->fl_file == filp && fl->fl_owner == owner) {
                error = fl->fl_lmops->modify(fl, F_UNLCK, &dispose);
                break;
            }
        }
    }
    locks_dispose_list(&dispose);
    return error;
}

int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
    struct inode *inode = file_inode(filp);
    if (current_fsuid() != inode->i_uid && !capable(CAP_LEASE))
        return -EACCES;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;
    switch (arg) {
    case F_UNLCK:
        return generic_delete_lease(filp, *priv);
    case F_RDLCK:
    case F_WRLCK:
        if (!(*flp)->fl_lmops->break_callback) {
            WARN_ON_ONCE(1);
            return -ENOLCK;
        }
        return generic_add_lease(filp, arg, flp, priv);
    default:
        return -EINVAL;
    }
}

int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv)
{
    if (filp->f_op->setlease)
        return filp->f_op->setlease(filp, arg, lease, priv);
    return generic_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, struct file *filp, long arg)
{
    if (arg == F_UNLCK) {
        void *owner = filp;
        return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
    }
    struct file_lock *fl = lease_alloc(filp, arg);
    if (IS_ERR(fl))
        return PTR_ERR(fl);
    struct fasync_struct *nw = fasync_alloc();
    if (!nw) {
        locks_free_lock(fl);
        return -ENOMEM;
    }
    nw->fa_fd = fd;
    void *priv = nw;
    int error = vfs_setlease(filp, arg, &fl, &priv);
    if (fl)
        locks_free_lock(fl);
    if (priv)
        fasync_free(static_cast<struct fasync_struct *>(priv));
    return error;
}

// Text of /proc/locks and fdinfo.

static void lock_get_status(struct seq_file *f, struct file_lock *fl, loff_t id, const char *pfx)
{
    struct inode *inode = fl->fl_file ? file_inode(fl->fl_file) : nullptr;
    seq_printf(f, "%lld:%s ", (long long)id, pfx);
    if (is_posix(fl)) {
        if (fl->fl_flags & FL_ACCESS)
            seq_puts(f, "ACCESS");
        else if (is_ofd(fl))
            seq_puts(f, "OFDLCK");
        else
            seq_puts(f, "POSIX ");
        seq_printf(f, " %s ",
                   !inode                  ? "*NOINODE*"
                   : mandatory_lock(inode) ? "MANDATORY"
                                           : "ADVISORY ");
    } else if (is_flock(fl)) {
        seq_puts(f, (fl->fl_type & LOCK_MAND) ? "FLOCK  MSNFS     " : "FLOCK  ADVISORY  ");
    } else if (is_lease(fl)) {
        seq_puts(f, (fl->fl_flags & FL_DELEG) ? "DELEG  " : "LEASE  ");
        seq_puts(f, lease_breaking(fl) ? "BREAKING  " : fl->fl_file ? "ACTIVE    " : "BREAKER   ");
    } else {
        seq_puts(f, "UNKNOWN UNKNOWN  ");
    }
    const char *type;
    if (fl->fl_type & LOCK_MAND) {
        type = (fl->fl_type & LOCK_READ) ? ((fl->fl_type & LOCK_WRITE) ? "RW   " : "READ ")
                                         : ((fl->fl_type & LOCK_WRITE) ? "WRITE" : "NONE ");
    } else if (lease_breaking(fl)) {
        type = fl->fl_type == F_UNLCK ? "UNLCK" : "READ ";
    } else {
        type = fl->fl_type == F_WRLCK ? "WRITE" : "READ ";
    }
    seq_printf(f, "%s ", type);
    int pid = fl->fl_nspid ? pid_vnr(fl->fl_nspid) : (int)fl->fl_pid;
    if (inode) {
        dev_t dev = inode->i_sb->s_dev;
        seq_printf(f, "%d %02x:%02x:%ld ", pid, MAJOR(dev), MINOR(dev), (long)inode->i_ino);
    } else {
        seq_printf(f, "%d <none>:0 ", pid);
    }
    if (is_posix(fl)) {
        if (fl->fl_end == OFFSET_MAX)
            seq_printf(f, "%lld EOF\n", (long long)fl->fl_start);
        else
            seq_printf(f, "%lld %lld\n", (long long)fl->fl_start, (long long)fl->fl_end);
    } else {
        seq_puts(f, "0 EOF\n");
    }
}

static void show_fd_locks_list(struct seq_file *f, struct file *filp, struct list_head *head,
                               fl_owner_t owner, int *id)
{
    struct file_lock *fl;
    list_for_each_entry(fl, head, fl_list)
    {
        if (filp != fl->fl_file)
            continue;
        if (fl->fl_owner != owner && fl->fl_owner != (fl_owner_t)filp)
            continue;
        (*id)++;
        seq_puts(f, "lock:\t");
        lock_get_status(f, fl, *id, "");
    }
}

void show_fd_locks(struct seq_file *f, struct file *filp, struct files_struct *files)
{
    struct file_lock_context *ctx = READ_ONCE(file_inode(filp)->i_flctx);
    if (!ctx)
        return;
    int id = 0;
    vx::spin_guard g(ctx->flc_lock);
    show_fd_locks_list(f, filp, &ctx->flc_flock, files, &id);
    show_fd_locks_list(f, filp, &ctx->flc_posix, files, &id);
    show_fd_locks_list(f, filp, &ctx->flc_lease, files, &id);
}

struct locks_iterator {
    int li_cpu;
    loff_t li_pos;
};

// The entry at index pos (from 0) across the processors' lists.
static struct file_lock *locks_seek(struct locks_iterator *iter, loff_t pos)
{
    loff_t i = 0;
    int cpu;
    for_each_possible_cpu(cpu)
    {
        struct file_lock *fl;
        hlist_for_each_entry(fl, per_cpu_ptr(&file_lock_list, cpu), fl_link)
        {
            if (i++ == pos) {
                iter->li_cpu = cpu;
                return fl;
            }
        }
    }
    return nullptr;
}

static void *locks_start(struct seq_file *f, loff_t *pos)
{
    auto *iter = static_cast<struct locks_iterator *>(f->private_);
    iter->li_pos = *pos + 1;
    lg_global_lock(&file_lock_lglock);
    spin_lock(&blocked_lock_lock);
    return locks_seek(iter, *pos);
}

// Steps on from the entry just shown, into the next processor's list at
// the end of one: a long listing costs one pass, not one per line.
static void *locks_next(struct seq_file *f, void *v, loff_t *pos)
{
    auto *iter = static_cast<struct locks_iterator *>(f->private_);
    auto *fl = static_cast<struct file_lock *>(v);
    ++iter->li_pos;
    ++*pos;
    struct hlist_node *n = fl->fl_link.next;
    for (;;) {
        if (n)
            return hlist_entry(n, struct file_lock, fl_link);
        iter->li_cpu = (int)cpumask_next_and(iter->li_cpu, cpu_possible_mask, cpu_all_mask);
        if (iter->li_cpu >= nr_cpu_ids)
            return nullptr;
        n = per_cpu_ptr(&file_lock_list, iter->li_cpu)->first;
    }
}

static void locks_stop(struct seq_file *f, void *v)
{
    spin_unlock(&blocked_lock_lock);
    lg_global_unlock(&file_lock_lglock);
}

static int locks_show(struct seq_file *f, void *v)
{
    auto *iter = static_cast<struct locks_iterator *>(f->private_);
    auto *fl = static_cast<struct file_lock *>(v);
    lock_get_status(f, fl, iter->li_pos, "");
    struct file_lock *bfl;
    list_for_each_entry(bfl, &fl->fl_block, fl_block) lock_get_status(f, bfl, iter->li_pos, " ->");
    return 0;
}

static const struct seq_operations locks_seq_operations = {
    .start = locks_start,
    .stop = locks_stop,
    .next = locks_next,
    .show = locks_show,
};

static int locks_open(struct inode *inode, struct file *filp)
{
    return seq_open_private(filp, &locks_seq_operations, sizeof(struct locks_iterator));
}

static const struct file_operations proc_locks_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = locks_open,
    .release = seq_release_private,
};

static int __init proc_locks_init(void)
{
    proc_create_data("locks", 0, nullptr, &proc_locks_operations, nullptr);
    return 0;
}
device_initcall(proc_locks_init);

static int __init filelock_init(void)
{
    flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(struct file_lock_context), 0,
                                    SLAB_PANIC, nullptr);
    filelock_cache =
        kmem_cache_create("file_lock_cache", sizeof(struct file_lock), 0, SLAB_PANIC, nullptr);
    lg_lock_init(&file_lock_lglock, "file_lock_lglock");
    int cpu;
    for_each_possible_cpu(cpu) INIT_HLIST_HEAD(per_cpu_ptr(&file_lock_list, cpu));
    return 0;
}
core_initcall(filelock_init);

} // extern "C"
