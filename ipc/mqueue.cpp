// POSIX message queues: named, priority-ordered queues, each a file of the
// "mqueue" file system (one internal mount per IPC namespace), with the six
// calls that open, unlink, send, receive, notify and change attributes.
// A blocked sender or receiver is served by direct hand-over.
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/hrtimer.h>
#include <vexlo/init.h>
#include <vexlo/ipc.h>
#include <vexlo/ktime.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/rbtree.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/time.h>
#include <vexlo/wait.h>

#include "msgutil.h"
#include "ns_sysctl.h"

#define MQUEUE_MAGIC 0x19800202
#define DIRENT_SIZE 20
#define FILENT_SIZE 80
#define SEND 0
#define RECV 1
#define STATE_NONE 0
#define STATE_PENDING 1
#define STATE_READY 2

#define MQ_PRIO_MAX 32768
#define HARD_MSGMAX 65536
#define HARD_MSGSIZEMAX (16 * 1024 * 1024)
#define MIN_MSGMAX 1
#define MIN_MSGSIZEMAX 128
#define DFLT_QUEUESMAX 256
#define DFLT_MSG 10
#define DFLT_MSGMAX 10
#define DFLT_MSGSIZE 8192
#define DFLT_MSGSIZEMAX 8192

// Notification kinds of a sigevent.
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define NOTIFY_COOKIE_LEN 32
#define NOTIFY_WOKENUP 1
#define NOTIFY_REMOVED 2

#ifndef RLIMIT_MSGQUEUE
#define RLIMIT_MSGQUEUE 12
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x80
#endif

struct sock;

namespace {

// The user's queue attributes: 32 bytes.
struct mq_attr {
    s32 mq_flags;
    s32 mq_maxmsg;
    s32 mq_msgsize;
    s32 mq_curmsgs;
    s32 __reserved[4];
};
static_assert(sizeof(struct mq_attr) == 32);

// The part of the user's 64-byte sigevent a queue reads.
struct mq_sigevent {
    s32 sigev_value;
    s32 sigev_signo;
    s32 sigev_notify;
    s32 __pad[13];
};
static_assert(sizeof(struct mq_sigevent) == 64);

struct posix_msg_tree_node {
    struct rb_node rb_node;
    struct list_head msg_list;  // one priority, oldest first
    int priority;
};

// A blocked sender or receiver, on its own stack.
struct ext_wait_queue {
    struct task_struct *task;
    struct list_head list;
    struct msg_msg *msg;
    volatile int state;
};

}  // namespace

// One queue or directory inode; lock guards everything but the inode.
struct mqueue_inode_info {
    spinlock_t lock;
    struct inode vfs_inode;
    wait_queue_head_t wait_q;
    struct rb_root msg_tree;
    struct posix_msg_tree_node *node_cache;  // the spare node
    struct mq_attr attr;
    struct mq_sigevent notify;
    struct pid *notify_owner;
    struct user_struct *user;
    struct sock *notify_sock;
    struct sk_buff *notify_cookie;
    struct ext_wait_queue e_wait_q[2];  // list heads: senders, receivers
    unsigned long qsize;
};

namespace {

struct kmem_cache *mqueue_inode_cachep;
spinlock_t mq_lock = __SPIN_LOCK_UNLOCKED(mq_lock);  // per-user bytes and the queue count
bool warned_no_tree, warned_empty_leaf;

inline struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
    return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

inline struct ipc_namespace *__get_ns_from_inode(struct inode *inode)
{
    return static_cast<struct ipc_namespace *>(inode->i_sb->s_fs_info);
}

// Bytes a queue charges its creator: the messages and, per slot, a header
// and a possible priority node.
inline unsigned long mq_bytes_of(const struct mq_attr &attr)
{
    unsigned long mq_treesize = attr.mq_maxmsg * sizeof(struct msg_msg) +
                                (attr.mq_maxmsg < MQ_PRIO_MAX ? attr.mq_maxmsg : MQ_PRIO_MAX) *
                                    sizeof(struct posix_msg_tree_node);
    return mq_treesize + (unsigned long)attr.mq_maxmsg * attr.mq_msgsize;
}
static_assert(sizeof(struct posix_msg_tree_node) == 24);

// The process (thread group) of a task, as notification owners are kept.
inline struct pid *task_tgid_pid(struct task_struct *t) { return t->group_leader->pids[PIDTYPE_PID].pid; }

}  // namespace

extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct file_operations mqueue_file_operations;
extern const struct super_operations mqueue_super_ops;
extern struct file_system_type mqueue_fs_type;

extern "C" {

struct sock *netlink_getsockbyfilp(struct file *filp);
void sock_put(struct sock *sk);
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);

int msg_insert(struct msg_msg *msg, struct mqueue_inode_info *info)
{
    struct rb_node **p = &info->msg_tree.rb_node, *parent = nullptr;
    struct posix_msg_tree_node *leaf;
    while (*p) {
        parent = *p;
        leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
        if (leaf->priority == msg->m_type)
            goto insert_msg;
        else if (msg->m_type < leaf->priority)
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    if (info->node_cache) {
        leaf = info->node_cache;
        info->node_cache = nullptr;
    } else {
        leaf = static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(*leaf), GFP_ATOMIC));
        if (!leaf)
            return -ENOMEM;
    }
    INIT_LIST_HEAD(&leaf->msg_list);
    leaf->priority = (int)msg->m_type;
    rb_link_node(&leaf->rb_node, parent, p);
    rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
    info->attr.mq_curmsgs++;
    info->qsize += msg->m_ts;
    list_add_tail(&msg->m_list, &leaf->msg_list);
    return 0;
}

static void drop_leaf(struct mqueue_inode_info *info, struct posix_msg_tree_node *leaf)
{
    rb_erase(&leaf->rb_node, &info->msg_tree);
    if (info->node_cache)
        kfree(leaf);
    else
        info->node_cache = leaf;
}

// The highest-priority, oldest message, or null.
static struct msg_msg *msg_get(struct mqueue_inode_info *info)
{
    for (;;) {
        struct rb_node *parent = rb_last(&info->msg_tree);
        if (!parent) {
            if (info->attr.mq_curmsgs) {
                if (!warned_no_tree) {
                    warned_no_tree = true;
                    pr_warn("Inconsistency in POSIX message queue, no tree element, but supposedly messages "
                            "should exist!\n");
                }
                info->attr.mq_curmsgs = 0;
            }
            return nullptr;
        }
        auto *leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
        if (list_empty(&leaf->msg_list)) {
            if (!warned_empty_leaf) {
                warned_empty_leaf = true;
                pr_warn("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy "
                        "leaf delete!\n");
            }
            drop_leaf(info, leaf);
            continue;
        }
        struct msg_msg *msg = list_first_entry(&leaf->msg_list, struct msg_msg, m_list);
        list_del(&msg->m_list);
        if (list_empty(&leaf->msg_list))
            drop_leaf(info, leaf);
        info->attr.mq_curmsgs--;
        info->qsize -= msg->m_ts;
        return msg;
    }
}

static struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ipc_ns, umode_t mode,
                                      struct mq_attr *attr)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_mtime = inode->i_ctime = inode->i_atime = current_kernel_time();

    if (S_ISREG(mode)) {
        struct mqueue_inode_info *info = MQUEUE_I(inode);
        inode->i_fop = &mqueue_file_operations;
        inode->i_size = FILENT_SIZE;
        spin_lock_init(&info->lock);
        init_waitqueue_head(&info->wait_q);
        INIT_LIST_HEAD(&info->e_wait_q[0].list);
        INIT_LIST_HEAD(&info->e_wait_q[1].list);
        info->notify_owner = nullptr;
        info->notify_sock = nullptr;
        info->notify_cookie = nullptr;
        info->qsize = 0;
        info->user = nullptr;
        info->msg_tree = RB_ROOT;
        info->node_cache = nullptr;
        memset(&info->attr, 0, sizeof(info->attr));
        memset(&info->notify, 0, sizeof(info->notify));
        info->attr.mq_maxmsg = (int)(ipc_ns->mq_msg_max < ipc_ns->mq_msg_default ? ipc_ns->mq_msg_max
                                                                                  : ipc_ns->mq_msg_default);
        info->attr.mq_msgsize = (int)(ipc_ns->mq_msgsize_max < ipc_ns->mq_msgsize_default
                                          ? ipc_ns->mq_msgsize_max
                                          : ipc_ns->mq_msgsize_default);
        if (attr) {
            info->attr.mq_maxmsg = attr->mq_maxmsg;
            info->attr.mq_msgsize = attr->mq_msgsize;
        }
        unsigned long mq_bytes = mq_bytes_of(info->attr);
        struct user_struct *u = current_user();
        spin_lock(&mq_lock);
        if (u->mq_bytes + mq_bytes < u->mq_bytes || u->mq_bytes + mq_bytes > rlimit(RLIMIT_MSGQUEUE)) {
            spin_unlock(&mq_lock);
            iput(inode);  // evicts with no user charged
            return static_cast<struct inode *>(ERR_PTR(-EMFILE));
        }
        u->mq_bytes += (u32)mq_bytes;
        spin_unlock(&mq_lock);
        info->user = get_uid(u);
    } else if (S_ISDIR(mode)) {
        inc_nlink(inode);
        inode->i_size = 2 * DIRENT_SIZE;
        inode->i_op = &mqueue_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
    }
    return inode;
}

static int mqueue_fill_super(struct super_block *sb, void *data, int silent)
{
    auto *ns = static_cast<struct ipc_namespace *>(sb->s_fs_info);
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = MQUEUE_MAGIC;
    sb->s_op = &mqueue_super_ops;
    struct inode *inode = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | S_IRWXUGO, nullptr);
    if (IS_ERR(inode))
        return (int)PTR_ERR(inode);
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

static int mqueue_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

static int mqueue_set_super(struct super_block *sb, void *data)
{
    int err = set_anon_super(sb, nullptr);
    if (!err)
        sb->s_fs_info = data;
    return err;
}

static struct dentry *mqueue_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    if (!(flags & MS_KERNMOUNT)) {
        struct ipc_namespace *ns = current_ipc_ns();
        if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
            return static_cast<struct dentry *>(ERR_PTR(-EPERM));
        data = ns;
    }
    struct super_block *sb = sget(fs_type, mqueue_test_super, mqueue_set_super, flags, data);
    if (IS_ERR(sb))
        return static_cast<struct dentry *>(ERR_CAST(sb));
    if (!sb->s_root) {
        int err = mqueue_fill_super(sb, data, flags & MS_SILENT ? 1 : 0);
        if (err) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(err));
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

static void init_once(void *foo)
{
    auto *p = static_cast<struct mqueue_inode_info *>(foo);
    inode_init_once(&p->vfs_inode);
}

static struct inode *mqueue_alloc_inode(struct super_block *sb)
{
    auto *ei = static_cast<struct mqueue_inode_info *>(kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL));
    return ei ? &ei->vfs_inode : nullptr;
}

static void mqueue_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode));
}

// Lock-free path walks may still look at the inode for a grace period.
static void mqueue_destroy_inode(struct inode *inode) { call_rcu_sched(&inode->i_rcu, mqueue_i_callback); }

static void mqueue_evict_inode(struct inode *inode)
{
    clear_inode(inode);
    if (S_ISDIR(inode->i_mode))
        return;
    struct ipc_namespace *ipc_ns = __get_ns_from_inode(inode);
    struct mqueue_inode_info *info = MQUEUE_I(inode);
    struct list_head tmp_msg;
    INIT_LIST_HEAD(&tmp_msg);
    spin_lock(&info->lock);
    struct msg_msg *msg;
    while ((msg = msg_get(info)) != nullptr)
        list_add_tail(&msg->m_list, &tmp_msg);
    kfree(info->node_cache);
    info->node_cache = nullptr;
    spin_unlock(&info->lock);

    struct msg_msg *nmsg;
    list_for_each_entry_safe(msg, nmsg, &tmp_msg, m_list) {
        list_del(&msg->m_list);
        free_msg(msg);
    }

    struct user_struct *user = info->user;
    if (user) {
        unsigned long mq_bytes = mq_bytes_of(info->attr);
        spin_lock(&mq_lock);
        user->mq_bytes -= (u32)mq_bytes;
        if (ipc_ns)
            ipc_ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        free_uid(user);
    }
}

static int mqueue_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    auto *attr = static_cast<struct mq_attr *>(dentry->d_fsdata);
    struct ipc_namespace *ipc_ns;
    int error;
    spin_lock(&mq_lock);
    ipc_ns = __get_ns_from_inode(dir);
    if (!ipc_ns) {
        spin_unlock(&mq_lock);
        return -EACCES;
    }
    if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
        spin_unlock(&mq_lock);
        return -ENOSPC;
    }
    ipc_ns->mq_queues_count++;
    spin_unlock(&mq_lock);

    struct inode *inode = mqueue_get_inode(dir->i_sb, ipc_ns, mode, attr);
    if (IS_ERR(inode)) {
        error = (int)PTR_ERR(inode);
        spin_lock(&mq_lock);
        ipc_ns->mq_queues_count--;
        spin_unlock(&mq_lock);
        return error;
    }
    dir->i_size += DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = dir->i_atime = current_kernel_time();
    d_instantiate(dentry, inode);
    dget(dentry);
    return 0;
}

static int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = d_inode(dentry);
    dir->i_ctime = dir->i_mtime = dir->i_atime = current_kernel_time();
    dir->i_size -= DIRENT_SIZE;
    drop_nlink(inode);
    dput(dentry);
    return 0;
}

static ssize_t mqueue_read_file(struct file *filp, char *u_data, size_t count, loff_t *off)
{
    struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    char buffer[FILENT_SIZE];
    spin_lock(&info->lock);
    snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
             info->notify_owner ? info->notify.sigev_notify : 0,
             (info->notify_owner && info->notify.sigev_notify == SIGEV_SIGNAL) ? info->notify.sigev_signo : 0,
             pid_vnr(info->notify_owner));
    spin_unlock(&info->lock);
    buffer[sizeof(buffer) - 1] = '\0';
    size_t len = strlen(buffer);
    loff_t pos = *off;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= len || !count)
        return 0;
    size_t n = len - (size_t)pos < count ? len - (size_t)pos : count;
    if (copy_to_user(u_data, buffer + pos, n))
        return -EFAULT;
    *off = pos + (loff_t)n;
    file_inode(filp)->i_atime = file_inode(filp)->i_ctime = current_kernel_time();
    return (ssize_t)n;
}

static void remove_notification(struct mqueue_inode_info *info);

static int mqueue_flush_file(struct file *filp, fl_owner_t id)
{
    struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    spin_lock(&info->lock);
    if (task_tgid_pid(current) == info->notify_owner)
        remove_notification(info);
    spin_unlock(&info->lock);
    return 0;
}

static unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
    struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
    unsigned int retval = 0;
    poll_wait(filp, &info->wait_q, poll_tab);
    spin_lock(&info->lock);
    if (info->attr.mq_curmsgs)
        retval = POLLIN | POLLRDNORM;
    if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
        retval |= POLLOUT | POLLWRNORM;
    spin_unlock(&info->lock);
    return retval;
}

// Queues the waiter in front of the first one of the same or higher static
// priority: the last waiter of the list is served first.
static int wq_sleep(struct mqueue_inode_info *info, int sr, ktime_t *timeout, struct ext_wait_queue *ewp)
{
    struct ext_wait_queue *walk;
    ewp->task = current;
    list_for_each_entry(walk, &info->e_wait_q[sr].list, list) {
        if (walk->task->static_prio <= current->static_prio) {
            list_add_tail(&ewp->list, &walk->list);
            goto out_loop;
        }
    }
    list_add_tail(&ewp->list, &info->e_wait_q[sr].list);
out_loop:
    int retval;
    for (;;) {
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&info->lock);
        int time = 1;
        if (timeout) {
            // The timeout is on the wall clock: sleep until the same point
            // of the monotonic clock.
            ktime_t mono = *timeout - (ktime_get_real() - ktime_get());
            time = schedule_hrtimeout_range(&mono, 0, HRTIMER_MODE_ABS);
        } else {
            schedule();
        }
        while (ewp->state == STATE_PENDING)
            cpu_relax();
        if (ewp->state == STATE_READY) {
            retval = 0;
            goto out;
        }
        spin_lock(&info->lock);
        if (ewp->state == STATE_READY) {
            retval = 0;
            goto out_unlock;
        }
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        if (time == 0) {
            retval = -ETIMEDOUT;
            break;
        }
    }
    list_del(&ewp->list);
out_unlock:
    spin_unlock(&info->lock);
out:
    return retval;
}

// The waiter to serve next: the last of its list.
static struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
    struct list_head *ptr = info->e_wait_q[sr].list.prev;
    if (ptr == &info->e_wait_q[sr].list)
        return nullptr;
    return list_entry(ptr, struct ext_wait_queue, list);
}

static inline void set_cookie(struct sk_buff *skb, char code) { skb->data[NOTIFY_COOKIE_LEN - 1] = code; }

static void __do_notify(struct mqueue_inode_info *info)
{
    if (info->notify_owner && info->attr.mq_curmsgs == 1) {
        switch (info->notify.sigev_notify) {
        case SIGEV_NONE:
            break;
        case SIGEV_SIGNAL: {
            siginfo_t sig_i;
            memset(&sig_i, 0, sizeof(sig_i));
            sig_i.si_signo = info->notify.sigev_signo;
            sig_i.si_errno = 0;
            sig_i.si_code = SI_MESGQ;
            sig_i.si_value.sival_int = info->notify.sigev_value;
            sig_i.si_pid = task_tgid_vnr(current);
            kuid_t uid = current_uid();
            sig_i.si_uid = uid_valid(uid) ? uid : overflowuid;
            kill_pid_info(info->notify.sigev_signo, &sig_i, info->notify_owner);
            break;
        }
        case SIGEV_THREAD:
            set_cookie(info->notify_cookie, NOTIFY_WOKENUP);
            netlink_sendskb(info->notify_sock, info->notify_cookie);
            break;
        }
        put_pid(info->notify_owner);
        info->notify_owner = nullptr;
    }
    wake_up(&info->wait_q);
}

static void remove_notification(struct mqueue_inode_info *info)
{
    if (info->notify_owner && info->notify.sigev_notify == SIGEV_THREAD) {
        set_cookie(info->notify_cookie, NOTIFY_REMOVED);
        netlink_sendskb(info->notify_sock, info->notify_cookie);
    }
    put_pid(info->notify_owner);
    info->notify_owner = nullptr;
}

static int mq_attr_ok(struct ipc_namespace *ipc_ns, struct mq_attr *attr)
{
    if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0)
        return -EINVAL;
    if (capable(CAP_SYS_RESOURCE)) {
        if (attr->mq_maxmsg > HARD_MSGMAX || attr->mq_msgsize > HARD_MSGSIZEMAX)
            return -EINVAL;
    } else {
        if ((unsigned)attr->mq_maxmsg > ipc_ns->mq_msg_max || (unsigned)attr->mq_msgsize > ipc_ns->mq_msgsize_max)
            return -EINVAL;
    }
    u64 total = (u64)attr->mq_maxmsg * (u64)attr->mq_msgsize;
    if (total > 0xffffffffull)
        return -EOVERFLOW;
    u64 mq_treesize = (u64)attr->mq_maxmsg * sizeof(struct msg_msg) +
                      (u64)(attr->mq_maxmsg < MQ_PRIO_MAX ? attr->mq_maxmsg : MQ_PRIO_MAX) *
                          sizeof(struct posix_msg_tree_node);
    if (total + mq_treesize > 0xffffffffull)
        return -EOVERFLOW;
    return 0;
}

// Creates the queue file; attr may be null for the defaults.
static struct file *do_create(struct ipc_namespace *ipc_ns, struct inode *dir, struct path *path, int oflag,
                              umode_t mode, struct mq_attr *attr)
{
    const struct cred *cred = current_cred();
    int ret;
    if (attr) {
        ret = mq_attr_ok(ipc_ns, attr);
        if (ret)
            return static_cast<struct file *>(ERR_PTR(ret));
        path->dentry->d_fsdata = attr;
    } else {
        struct mq_attr def_attr;
        memset(&def_attr, 0, sizeof(def_attr));
        def_attr.mq_maxmsg = (int)(ipc_ns->mq_msg_max < ipc_ns->mq_msg_default ? ipc_ns->mq_msg_max
                                                                                : ipc_ns->mq_msg_default);
        def_attr.mq_msgsize = (int)(ipc_ns->mq_msgsize_max < ipc_ns->mq_msgsize_default
                                        ? ipc_ns->mq_msgsize_max
                                        : ipc_ns->mq_msgsize_default);
        ret = mq_attr_ok(ipc_ns, &def_attr);
        if (ret)
            return static_cast<struct file *>(ERR_PTR(ret));
    }
    mode &= ~current_umask();
    ret = vfs_create(dir, path->dentry, mode, true);
    path->dentry->d_fsdata = nullptr;
    if (ret)
        return static_cast<struct file *>(ERR_PTR(ret));
    return dentry_open(path, oflag, cred);
}

static struct file *do_open(struct path *path, int oflag)
{
    static const int oflag2acc[3] = {MAY_READ, MAY_WRITE, MAY_WRITE | MAY_READ};
    if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    int acc = oflag2acc[oflag & O_ACCMODE];
    if (inode_permission(d_inode(path->dentry), acc))
        return static_cast<struct file *>(ERR_PTR(-EACCES));
    return dentry_open(path, oflag, current_cred());
}

long sys_mq_open(const char *u_name, int oflag, umode_t mode, struct mq_attr *u_attr)
{
    struct mq_attr attr;
    if (u_attr && copy_from_user(&attr, u_attr, sizeof(struct mq_attr)))
        return -EFAULT;
    struct filename *name = getname(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);

    struct ipc_namespace *ipc_ns = current_ipc_ns();
    struct vfsmount *mnt = ipc_ns->mq_mnt;
    struct dentry *root = mnt->mnt_root;
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        putname(name);
        return fd;
    }
    int ro = mnt_want_write(mnt);
    inode_lock(d_inode(root));
    struct path path;
    path.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
    long error;
    if (IS_ERR(path.dentry)) {
        error = PTR_ERR(path.dentry);
        goto out_putfd;
    }
    path.mnt = mntget(mnt);
    {
        struct file *filp;
        if (oflag & O_CREAT) {
            if (d_really_is_positive(path.dentry)) {
                if (oflag & O_EXCL) {
                    error = -EEXIST;
                    path_put(&path);
                    goto out_putfd;
                }
                filp = do_open(&path, oflag);
            } else {
                if (ro) {
                    error = ro;
                    path_put(&path);
                    goto out_putfd;
                }
                filp = do_create(ipc_ns, d_inode(root), &path, oflag, mode, u_attr ? &attr : nullptr);
            }
        } else {
            if (d_really_is_negative(path.dentry)) {
                error = -ENOENT;
                path_put(&path);
                goto out_putfd;
            }
            filp = do_open(&path, oflag);
        }
        if (IS_ERR(filp)) {
            error = PTR_ERR(filp);
            path_put(&path);
            goto out_putfd;
        }
        fd_install(fd, filp);
        path_put(&path);
        error = fd;
        goto out_unlock;
    }
out_putfd:
    put_unused_fd(fd);
out_unlock:
    inode_unlock(d_inode(root));
    if (!ro)
        mnt_drop_write(mnt);
    putname(name);
    return error;
}

long sys_mq_unlink(const char *u_name)
{
    struct ipc_namespace *ipc_ns = current_ipc_ns();
    struct vfsmount *mnt = ipc_ns->mq_mnt;
    struct filename *name = getname(u_name);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int err = mnt_want_write(mnt);
    if (err) {
        putname(name);
        return err;
    }
    inode_lock(d_inode(mnt->mnt_root));
    struct dentry *dentry = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
    struct inode *inode = nullptr;
    if (IS_ERR(dentry)) {
        err = (int)PTR_ERR(dentry);
        goto out_unlock;
    }
    inode = d_inode(dentry);
    if (!inode) {
        err = -ENOENT;
    } else {
        ihold(inode);
        err = vfs_unlink(d_inode(dentry->d_parent), dentry, nullptr);
    }
    dput(dentry);
out_unlock:
    inode_unlock(d_inode(mnt->mnt_root));
    if (inode)
        iput(inode);
    mnt_drop_write(mnt);
    putname(name);
    return err;
}

// The absolute wall-clock time of a user timespec, after its checks.
static int prepare_timeout(const struct timespec *u_abs_timeout, ktime_t *expires)
{
    struct timespec ts;
    if (copy_from_user(&ts, u_abs_timeout, sizeof(ts)))
        return -EFAULT;
    if (ts.tv_sec < 0 || (unsigned long)ts.tv_nsec >= 1000000000ul)
        return -EINVAL;
    *expires = ktime_set(ts.tv_sec, ts.tv_nsec);
    return 0;
}

// Hands a message to a blocked receiver: state pending, the message, the
// wake-up, a barrier, then ready.
static inline void pipelined_send(struct mqueue_inode_info *info, struct msg_msg *message,
                                  struct ext_wait_queue *receiver)
{
    receiver->msg = message;
    list_del(&receiver->list);
    receiver->state = STATE_PENDING;
    wake_up_process(receiver->task);
    smp_wmb();
    receiver->state = STATE_READY;
}

// A receive freed a slot: the first blocked sender's message goes in.
static inline void pipelined_receive(struct mqueue_inode_info *info)
{
    struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);
    if (!sender) {
        wake_up_interruptible(&info->wait_q);
        return;
    }
    if (msg_insert(sender->msg, info))
        return;
    list_del(&sender->list);
    sender->state = STATE_PENDING;
    wake_up_process(sender->task);
    smp_wmb();
    sender->state = STATE_READY;
}

// The queue behind a descriptor opened with the access it needs (any with
// need 0), or null with -EBADF.
static struct mqueue_inode_info *mq_file_info(struct file *file, fmode_t need)
{
    if (!file || file->f_op != &mqueue_file_operations || (file->f_mode & need) != need)
        return nullptr;
    return MQUEUE_I(file_inode(file));
}

// A priority node allocated before the queue's lock: under the lock it
// becomes the queue's spare when there is none, else it is freed.
static struct posix_msg_tree_node *spare_node_alloc(struct mqueue_inode_info *info)
{
    return info->node_cache ? nullptr
                            : static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(struct posix_msg_tree_node), GFP_KERNEL));
}

static void spare_node_keep(struct mqueue_inode_info *info, struct posix_msg_tree_node *new_leaf)
{
    if (!info->node_cache && new_leaf) {
        INIT_LIST_HEAD(&new_leaf->msg_list);
        info->node_cache = new_leaf;
    } else {
        kfree(new_leaf);
    }
}

long sys_mq_timedsend(int mqdes, const char *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
                      const struct timespec *u_abs_timeout)
{
    ktime_t expires, *timeout = nullptr;
    if (u_abs_timeout) {
        int res = prepare_timeout(u_abs_timeout, &expires);
        if (res)
            return res;
        timeout = &expires;
    }
    if (msg_prio >= (unsigned long)MQ_PRIO_MAX)
        return -EINVAL;

    struct fd f = fdget(mqdes);
    long ret;
    struct inode *inode = f.file ? file_inode(f.file) : nullptr;
    {
        struct mqueue_inode_info *info = mq_file_info(f.file, FMODE_WRITE);
        if (!info) {
            ret = -EBADF;
            goto out_fput;
        }
        if (msg_len > (size_t)info->attr.mq_msgsize) {
            ret = -EMSGSIZE;
            goto out_fput;
        }
        struct msg_msg *msg_ptr = load_msg(u_msg_ptr, msg_len);
        if (IS_ERR(msg_ptr)) {
            ret = PTR_ERR(msg_ptr);
            goto out_fput;
        }
        msg_ptr->m_ts = msg_len;
        msg_ptr->m_type = msg_prio;

        struct posix_msg_tree_node *new_leaf = spare_node_alloc(info);
        spin_lock(&info->lock);
        spare_node_keep(info, new_leaf);

        if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
            if (f.file->f_flags & O_NONBLOCK) {
                ret = -EAGAIN;
            } else {
                struct ext_wait_queue wait;
                wait.task = current;
                wait.msg = msg_ptr;
                wait.state = STATE_NONE;
                ret = wq_sleep(info, SEND, timeout, &wait);  // drops the lock
                if (ret)
                    free_msg(msg_ptr);
                goto out_fput;
            }
        } else {
            struct ext_wait_queue *receiver = wq_get_first_waiter(info, RECV);
            if (receiver) {
                pipelined_send(info, msg_ptr, receiver);
                ret = 0;
            } else {
                ret = msg_insert(msg_ptr, info);
                if (!ret)
                    __do_notify(info);
            }
            if (!ret)
                inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
        }
        spin_unlock(&info->lock);
        if (ret)
            free_msg(msg_ptr);
    }
out_fput:
    fdput(f);
    return ret;
}

long sys_mq_timedreceive(int mqdes, char *u_msg_ptr, size_t msg_len, unsigned int *u_msg_prio,
                         const struct timespec *u_abs_timeout)
{
    ktime_t expires, *timeout = nullptr;
    if (u_abs_timeout) {
        int res = prepare_timeout(u_abs_timeout, &expires);
        if (res)
            return res;
        timeout = &expires;
    }
    struct fd f = fdget(mqdes);
    long ret;
    struct inode *inode = f.file ? file_inode(f.file) : nullptr;
    {
        struct mqueue_inode_info *info = mq_file_info(f.file, FMODE_READ);
        if (!info) {
            ret = -EBADF;
            goto out_fput;
        }
        if (msg_len < (size_t)info->attr.mq_msgsize) {
            ret = -EMSGSIZE;
            goto out_fput;
        }
        struct posix_msg_tree_node *new_leaf = spare_node_alloc(info);
        spin_lock(&info->lock);
        spare_node_keep(info, new_leaf);

        struct msg_msg *msg_ptr = nullptr;
        if (info->attr.mq_curmsgs == 0) {
            if (f.file->f_flags & O_NONBLOCK) {
                spin_unlock(&info->lock);
                ret = -EAGAIN;
            } else {
                struct ext_wait_queue wait;
                wait.task = current;
                wait.msg = nullptr;
                wait.state = STATE_NONE;
                ret = wq_sleep(info, RECV, timeout, &wait);  // drops the lock
                msg_ptr = wait.msg;
            }
        } else {
            msg_ptr = msg_get(info);
            inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
            pipelined_receive(info);
            spin_unlock(&info->lock);
            // Counted messages but an empty tree: nothing to hand out, so
            // the caller is told to try again.
            ret = msg_ptr ? 0 : -EAGAIN;
        }
        if (ret == 0) {
            ret = (long)msg_ptr->m_ts;
            if ((u_msg_prio && put_user((unsigned int)msg_ptr->m_type, u_msg_prio)) ||
                store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
                ret = -EFAULT;
            free_msg(msg_ptr);
        }
    }
out_fput:
    fdput(f);
    return ret;
}

long sys_mq_notify(int mqdes, const void *u_notification)
{
    struct mq_sigevent notification;
    // The cookie and the netlink socket reference stay ours until the queue
    // takes them; whatever is left is released on every way out.
    struct notify_refs {
        struct sk_buff *nc = nullptr;
        struct sock *sock = nullptr;
        ~notify_refs()
        {
            if (nc)
                kfree_skb(nc);
            if (sock)
                sock_put(sock);
        }
    } refs;
    struct sk_buff *&nc = refs.nc;
    long ret;
    if (u_notification) {
        if (copy_from_user(&notification, u_notification, sizeof(notification)))
            return -EFAULT;
        if (notification.sigev_notify != SIGEV_NONE && notification.sigev_notify != SIGEV_SIGNAL &&
            notification.sigev_notify != SIGEV_THREAD)
            return -EINVAL;
        if (notification.sigev_notify == SIGEV_SIGNAL &&
            (unsigned)notification.sigev_signo > 128)
            return -EINVAL;
        if (notification.sigev_notify == SIGEV_THREAD) {
            nc = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
            if (!nc)
                return -ENOMEM;
            if (copy_from_user(nc->data, reinterpret_cast<const void *>((unsigned long)notification.sigev_value),
                               NOTIFY_COOKIE_LEN))
                return -EFAULT;
            skb_put(nc, NOTIFY_COOKIE_LEN);
            // The netlink socket the cookie goes to.
            struct fd f = fdget(notification.sigev_signo);
            if (!f.file)
                return -EBADF;
            struct sock *sock = netlink_getsockbyfilp(f.file);
            fdput(f);
            if (IS_ERR(sock))
                return PTR_ERR(sock);
            refs.sock = sock;
        }
    }

    struct fd f = fdget(mqdes);
    if (!f.file) {
        ret = -EBADF;
        goto out;
    }
    {
        struct inode *inode = file_inode(f.file);
        if (f.file->f_op != &mqueue_file_operations) {
            ret = -EBADF;
            goto out_fput;
        }
        struct mqueue_inode_info *info = MQUEUE_I(inode);
        ret = 0;
        spin_lock(&info->lock);
        if (!u_notification) {
            if (info->notify_owner == task_tgid_pid(current)) {
                remove_notification(info);
                inode->i_atime = inode->i_ctime = current_kernel_time();
            }
        } else if (info->notify_owner) {
            ret = -EBUSY;
        } else {
            switch (notification.sigev_notify) {
            case SIGEV_NONE:
                info->notify.sigev_notify = SIGEV_NONE;
                break;
            case SIGEV_THREAD:
                info->notify_sock = refs.sock;
                info->notify_cookie = nc;
                refs.sock = nullptr;
                nc = nullptr;
                info->notify.sigev_notify = SIGEV_THREAD;
                break;
            case SIGEV_SIGNAL:
                info->notify.sigev_signo = notification.sigev_signo;
                info->notify.sigev_value = notification.sigev_value;
                info->notify.sigev_notify = SIGEV_SIGNAL;
                break;
            }
            info->notify_owner = get_pid(task_tgid_pid(current));
            inode->i_atime = inode->i_ctime = current_kernel_time();
        }
        spin_unlock(&info->lock);
    }
out_fput:
    fdput(f);
out:
    return ret;
}

long sys_mq_getsetattr(int mqdes, const struct mq_attr *u_mqstat, struct mq_attr *u_omqstat)
{
    struct mq_attr mqstat, omqstat;
    if (u_mqstat) {
        if (copy_from_user(&mqstat, u_mqstat, sizeof(struct mq_attr)))
            return -EFAULT;
        if (mqstat.mq_flags & ~O_NONBLOCK)
            return -EINVAL;
    }
    struct fd f = fdget(mqdes);
    if (!f.file)
        return -EBADF;
    long ret = 0;
    struct inode *inode = file_inode(f.file);
    if (f.file->f_op != &mqueue_file_operations) {
        ret = -EBADF;
        goto out;
    }
    {
        struct mqueue_inode_info *info = MQUEUE_I(inode);
        spin_lock(&info->lock);
        omqstat = info->attr;
        omqstat.mq_flags = f.file->f_flags & O_NONBLOCK;
        if (u_mqstat) {
            spin_lock(&f.file->f_lock);
            if (mqstat.mq_flags & O_NONBLOCK)
                f.file->f_flags |= O_NONBLOCK;
            else
                f.file->f_flags &= ~O_NONBLOCK;
            spin_unlock(&f.file->f_lock);
            inode->i_atime = inode->i_ctime = current_kernel_time();
        }
        spin_unlock(&info->lock);
        if (u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(struct mq_attr)))
            ret = -EFAULT;
    }
out:
    fdput(f);
    return ret;
}

// ---- sysctl ----

static int msg_max_limit_min = MIN_MSGMAX;
static int msg_max_limit_max = HARD_MSGMAX;
static int msg_maxsize_limit_min = MIN_MSGSIZEMAX;
static int msg_maxsize_limit_max = HARD_MSGSIZEMAX;

int proc_mq_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table t = ipc_ns_ctl_table(table);
    return proc_dointvec(&t, write, buffer, lenp, ppos);
}

int proc_mq_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    struct ctl_table t = ipc_ns_ctl_table(table);
    return proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
}

static struct ctl_table mq_sysctls[] = {
    {.procname = "queues_max", .data = &init_ipc_ns.mq_queues_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_mq_dointvec},
    {.procname = "msg_max", .data = &init_ipc_ns.mq_msg_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_max_limit_min, .extra2 = &msg_max_limit_max},
    {.procname = "msgsize_max", .data = &init_ipc_ns.mq_msgsize_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
     .extra2 = &msg_maxsize_limit_max},
    {.procname = "msg_default", .data = &init_ipc_ns.mq_msg_default, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_max_limit_min, .extra2 = &msg_max_limit_max},
    {.procname = "msgsize_default", .data = &init_ipc_ns.mq_msgsize_default, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
     .extra2 = &msg_maxsize_limit_max},
    {},
};

static struct ctl_table mq_sysctl_dir[] = {
    {.procname = "mqueue", .mode = 0555, .child = mq_sysctls},
    {},
};

static struct ctl_table mq_sysctl_root[] = {
    {.procname = "fs", .mode = 0555, .child = mq_sysctl_dir},
    {},
};

struct ctl_table_header *mq_register_sysctl_table(void) { return register_sysctl_table(mq_sysctl_root); }

// ---- start-up ----

int mq_init_ns(struct ipc_namespace *ns)
{
    ns->mq_queues_count = 0;
    ns->mq_queues_max = DFLT_QUEUESMAX;
    ns->mq_msg_max = DFLT_MSGMAX;
    ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
    ns->mq_msg_default = DFLT_MSG;
    ns->mq_msgsize_default = DFLT_MSGSIZE;
    ns->mq_mnt = kern_mount_data(&mqueue_fs_type, ns);
    if (IS_ERR(ns->mq_mnt)) {
        int err = (int)PTR_ERR(ns->mq_mnt);
        ns->mq_mnt = nullptr;
        return err;
    }
    return 0;
}

void mq_clear_sbinfo(struct ipc_namespace *ns) { ns->mq_mnt->mnt_sb->s_fs_info = nullptr; }

void mq_put_mnt(struct ipc_namespace *ns) { kern_unmount(ns->mq_mnt); }

static int __init init_mqueue_fs(void)
{
    mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(struct mqueue_inode_info), 0,
                                            SLAB_HWCACHE_ALIGN, init_once);
    if (!mqueue_inode_cachep)
        return -ENOMEM;
    struct ctl_table_header *mq_sysctl_table = mq_register_sysctl_table();
    int error = register_filesystem(&mqueue_fs_type);
    if (error)
        goto out_sysctl;
    spin_lock_init(&mq_lock);
    error = mq_init_ns(&init_ipc_ns);
    if (error)
        goto out_filesystem;
    return 0;

out_filesystem:
    unregister_filesystem(&mqueue_fs_type);
out_sysctl:
    if (mq_sysctl_table)
        unregister_sysctl_table(mq_sysctl_table);
    kmem_cache_destroy(mqueue_inode_cachep);
    return error;
}
device_initcall(init_mqueue_fs);

}  // extern "C"

const struct inode_operations mqueue_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = mqueue_create,
    .unlink = mqueue_unlink,
};

const struct file_operations mqueue_file_operations = {
    .llseek = default_llseek,
    .read = mqueue_read_file,
    .poll = mqueue_poll_file,
    .flush = mqueue_flush_file,
};

const struct super_operations mqueue_super_ops = {
    .alloc_inode = mqueue_alloc_inode,
    .destroy_inode = mqueue_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = mqueue_evict_inode,
    .statfs = simple_statfs,
};

struct file_system_type mqueue_fs_type = {
    .name = "mqueue",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = mqueue_mount,
    .kill_sb = kill_litter_super,
};
