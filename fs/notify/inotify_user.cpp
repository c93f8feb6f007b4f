// inotify: watches on single files and directories, read as a stream of
// variable-length records. Each instance is one listener group behind an
// anonymous descriptor; each watch is one inode mark, known to user space
// by its watch descriptor.
#include <asm/uaccess.h>
#include <uapi/asm/ioctls.h>
#include <vexlo/anon_inodes.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify_backend.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/namei.h>
#include <vexlo/poll.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>

extern "C" {

#define INOTIFY_ONLYDIR 0x01000000
#define INOTIFY_DONT_FOLLOW 0x02000000
#define INOTIFY_MASK_ADD 0x20000000
#define INOTIFY_ALL_BITS 0xe700efffu
#define INOTIFY_USER_BITS 0x4000efffu

int inotify_max_user_instances;
int inotify_max_user_watches;
int inotify_max_queued_events;

static struct kmem_cache *inotify_inode_mark_cachep;

struct inotify_inode_mark {
    struct fsnotify_mark fsn_mark;
    int wd;
};

struct inotify_event_info {
    struct fsnotify_event fse;
    int wd;
    u32 sync_cookie;
    int name_len;
    char name[];
};

// The record user space reads.
struct inotify_event {
    s32 wd;
    u32 mask;
    u32 cookie;
    u32 len;
};
static_assert(sizeof(struct inotify_event) == 16);
static_assert(__builtin_offsetof(struct inotify_event, len) == 12);

static struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
    return container_of(fse, struct inotify_event_info, fse);
}

static size_t round_event_name_len(struct fsnotify_event *fse)
{
    struct inotify_event_info *event = INOTIFY_E(fse);
    return event->name_len ? (event->name_len + 1 + 15) & ~15u : 0;
}

static void inotify_free_event(struct fsnotify_event *fse)
{
    kfree(INOTIFY_E(fse));
}

static void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    kmem_cache_free(inotify_inode_mark_cachep,
                    container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}

// A repeat of the last queued record is folded into it.
static int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
    struct fsnotify_event *last = list_entry(list->prev, struct fsnotify_event, list);
    struct inotify_event_info *old = INOTIFY_E(last), *nw = INOTIFY_E(event);
    if (last->mask & FSN_IGNORED)
        return 0;
    if (last->mask == event->mask && last->inode == event->inode && old->name_len == nw->name_len &&
        (!old->name_len || !strcmp(old->name, nw->name)))
        return 1;
    return 0;
}

static int inotify_handle_event(struct fsnotify_group *group, struct inode *inode,
                                struct fsnotify_mark *inode_mark, struct fsnotify_mark *mount_mark,
                                u32 mask, void *data, int data_kind, const unsigned char *file_name,
                                u32 cookie)
{
    BUG_ON(mount_mark || !inode_mark);
    if ((inode_mark->mask & FSN_EXCL_UNLINK) && data_kind == FSN_DATA_PATH &&
        d_unlinked(static_cast<const struct path *>(data)->dentry))
        return 0;
    auto *i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
    size_t len = file_name ? strlen((const char *)file_name) : 0;
    size_t alloc_len = sizeof(struct inotify_event_info) + (len ? len + 1 : 0);
    auto *event = static_cast<struct inotify_event_info *>(kmalloc(alloc_len, GFP_KERNEL));
    if (!event)
        return -ENOMEM;
    fsnotify_init_event(&event->fse, inode, mask);
    event->wd = i_mark->wd;
    event->sync_cookie = cookie;
    event->name_len = len;
    if (len)
        memcpy(event->name, file_name, len + 1);
    if (fsnotify_add_event(group, &event->fse, inotify_merge))
        fsnotify_destroy_event(group, &event->fse);
    if (inode_mark->mask & FSN_ONESHOT)
        fsnotify_destroy_mark(inode_mark, group);
    return 0;
}

static void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
    static bool warned_unmapped, warned_other;
    spinlock_t *idr_lock = &group->inotify_data.idr_lock;
    struct inotify_inode_mark *found = nullptr;
    {
        vx::spin_guard g(*idr_lock);
        int wd = i_mark->wd;
        if (wd != -1) {
            found = static_cast<struct inotify_inode_mark *>(idr_find(&group->inotify_data.idr, wd));
            if (found)
                fsnotify_get_mark(&found->fsn_mark);
        }
        if (!found) {
            if (!warned_unmapped) {
                warned_unmapped = true;
                WARN(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n", __func__,
                     i_mark, i_mark->wd, i_mark->fsn_mark.group, i_mark->fsn_mark.inode);
            }
            if (wd == -1)
                return;
        } else if (found != i_mark) {
            if (!warned_other) {
                warned_other = true;
                WARN(1,
                     "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p mark->inode=%p "
                     "found_i_mark=%p found_i_mark->wd=%d found_i_mark->group=%p "
                     "found_i_mark->inode=%p\n",
                     __func__, i_mark, i_mark->wd, i_mark->fsn_mark.group, i_mark->fsn_mark.inode,
                     found, found->wd, found->fsn_mark.group, found->fsn_mark.inode);
            }
        } else {
            // The map's reference, the caller's and the lookup's.
            if (atomic_read(&i_mark->fsn_mark.refcount) < 3) {
                printk(KERN_ERR "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p i_mark->inode=%p\n",
                       __func__, i_mark, i_mark->wd, i_mark->fsn_mark.group,
                       i_mark->fsn_mark.inode);
                BUG();
            }
            idr_remove(&group->inotify_data.idr, wd);
            fsnotify_put_mark(&i_mark->fsn_mark);
        }
        i_mark->wd = -1;
    }
    if (found)
        fsnotify_put_mark(&found->fsn_mark);
}

static void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
    inotify_handle_event(group, nullptr, fsn_mark, nullptr, FSN_IGNORED, nullptr, FSN_DATA_NONE,
                         nullptr, 0);
    auto *i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);
    inotify_remove_from_idr(group, i_mark);
    atomic_dec(&group->inotify_data.user->inotify_watches);
}

static int idr_callback(int id, void *p, void *data)
{
    static bool warned;
    if (warned)
        return 0;
    warned = true;
    WARN(1,
         "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking "
         "memory\n",
         id, p, data);
    if (p) {
        auto *fsn_mark = static_cast<struct fsnotify_mark *>(p);
        printk(KERN_WARNING "fsn_mark->group=%p inode=%p wd=%d\n", fsn_mark->group,
               fsn_mark->inode, container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd);
    }
    return 0;
}

static void inotify_free_group_priv(struct fsnotify_group *group)
{
    idr_for_each(&group->inotify_data.idr, idr_callback, group);
    idr_destroy(&group->inotify_data.idr);
    if (group->inotify_data.user) {
        atomic_dec(&group->inotify_data.user->inotify_devs);
        free_uid(group->inotify_data.user);
    }
}

static const struct fsnotify_ops inotify_fsnotify_ops = {
    .handle_event = inotify_handle_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event = inotify_free_event,
};

static unsigned int inotify_poll(struct file *file, poll_table *wait)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    poll_wait(file, &group->queue_waitq, wait);
    vx::mutex_guard g(group->queue_mutex);
    return fsnotify_notify_queue_is_empty(group) ? 0 : (POLLIN | POLLRDNORM);
}

// The oldest record when it fits in count bytes; an error pointer when it
// does not; null when the queue is empty. Called with queue_mutex held.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    struct fsnotify_event *event = fsnotify_peek_first_event(group);
    if (sizeof(struct inotify_event) + round_event_name_len(event) > count)
        return (struct fsnotify_event *)ERR_PTR(-EINVAL);
    fsnotify_remove_first_event(group);
    return event;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fse,
                                  char *buf)
{
    struct inotify_event_info *event = INOTIFY_E(fse);
    size_t name_len = round_event_name_len(fse);
    struct inotify_event rec = {event->wd, fse->mask & INOTIFY_USER_BITS, event->sync_cookie,
                                (u32)name_len};
    if (copy_to_user(buf, &rec, sizeof(rec)))
        return -EFAULT;
    buf += sizeof(rec);
    if (name_len) {
        size_t pad = name_len - event->name_len;
        if (copy_to_user(buf, event->name, event->name_len))
            return -EFAULT;
        buf += event->name_len;
        static const char zeros[16] = {};
        if (copy_to_user(buf, zeros, pad))
            return -EFAULT;
    }
    return sizeof(rec) + name_len;
}

static ssize_t inotify_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    return fsnotify_read_events(file, buf, count, get_one_event, copy_event_to_user);
}

static int inotify_release(struct inode *ignored, struct file *file)
{
    fsnotify_destroy_group(static_cast<struct fsnotify_group *>(file->private_data));
    return 0;
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    {
        vx::mutex_guard g(group->queue_mutex);
        struct fsnotify_event *fse;
        list_for_each_entry(fse, &group->queue, list) send_len +=
            sizeof(struct inotify_event) + round_event_name_len(fse);
    }
    return copy_to_user(reinterpret_cast<int *>(arg), &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

void inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *group = static_cast<struct fsnotify_group *>(f->private_data);
    vx::mutex_guard g(group->mark_mutex);
    struct fsnotify_mark *mark;
    list_for_each_entry(mark, &group->marks, group_link)
    {
        if (!(mark->flags & MARK_FLAG_INODE) || !(mark->flags & MARK_FLAG_ALIVE) || !mark->inode)
            continue;
        auto *i_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
        struct inode *inode = mark->inode;
        seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ", i_mark->wd,
                   (unsigned long)inode->i_ino, (unsigned)inode->i_sb->s_dev, mark->mask,
                   mark->ignored_mask);
        show_mark_fhandle(m, inode);
        seq_putc(m, '\n');
        if (seq_has_overflowed(m))
            break;
    }
}

static const struct file_operations inotify_fops = {
    .llseek = noop_llseek,
    .read = inotify_read,
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .compat_ioctl = inotify_ioctl,
    .release = inotify_release,
    .fasync = fsnotify_fasync,
    .show_fdinfo = inotify_show_fdinfo,
};

static u32 inotify_arg_to_mask(u32 arg)
{
    return (arg & 0x84000fffu) | 0x0800a000u;
}

static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    struct fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(group, inode);
    if (!fsn_mark)
        return -ENOENT;
    u32 mask = inotify_arg_to_mask(arg);
    bool add = arg & INOTIFY_MASK_ADD;
    u32 old_mask, new_mask;
    {
        vx::spin_guard g(fsn_mark->lock);
        old_mask = fsn_mark->mask;
        fsnotify_set_mark_mask_locked(fsn_mark, add ? (old_mask | mask) : mask);
        new_mask = fsn_mark->mask;
    }
    if (old_mask != new_mask) {
        u32 dropped = old_mask & ~new_mask;
        u32 do_inode = new_mask & ~inode->i_fsnotify_mask;
        if (dropped || do_inode)
            fsnotify_recalc_inode_mask(inode);
    }
    int ret = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd;
    fsnotify_put_mark(fsn_mark);
    return ret;
}

static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    auto *tmp = static_cast<struct inotify_inode_mark *>(
        kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    fsnotify_init_mark(&tmp->fsn_mark, inotify_free_mark);
    tmp->fsn_mark.mask = inotify_arg_to_mask(arg);
    tmp->wd = -1;
    int ret = -ENOSPC;
    if (atomic_read(&group->inotify_data.user->inotify_watches) >= inotify_max_user_watches)
        goto out;
    idr_preload(GFP_KERNEL);
    {
        vx::spin_guard g(group->inotify_data.idr_lock);
        ret = idr_alloc_cyclic(&group->inotify_data.idr, tmp, 1, 0, GFP_NOWAIT);
        if (ret >= 0) {
            tmp->wd = ret;
            fsnotify_get_mark(&tmp->fsn_mark); // the map's
        }
    }
    idr_preload_end();
    if (ret < 0)
        goto out;
    ret = fsnotify_add_mark_locked(&tmp->fsn_mark, group, inode, nullptr, 0);
    if (ret) {
        inotify_remove_from_idr(group, tmp);
        goto out;
    }
    atomic_inc(&group->inotify_data.user->inotify_watches);
    ret = tmp->wd;
out:
    fsnotify_put_mark(&tmp->fsn_mark);
    return ret;
}

static int inotify_update_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
    vx::mutex_guard g(group->mark_mutex);
    int ret = inotify_update_existing_watch(group, inode, arg);
    if (ret == -ENOENT)
        ret = inotify_new_watch(group, inode, arg);
    return ret;
}

static struct fsnotify_group *inotify_new_group(unsigned int max_events)
{
    struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
    if (IS_ERR(group))
        return group;
    auto *oevent = static_cast<struct inotify_event_info *>(
        kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL));
    if (!oevent) {
        fsnotify_destroy_group(group);
        return (struct fsnotify_group *)ERR_PTR(-ENOMEM);
    }
    group->overflow_event = &oevent->fse;
    fsnotify_init_event(group->overflow_event, nullptr, FSN_Q_OVERFLOW);
    oevent->wd = -1;
    oevent->sync_cookie = 0;
    oevent->name_len = 0;
    group->max_events = max_events;
    spin_lock_init(&group->inotify_data.idr_lock);
    idr_init(&group->inotify_data.idr);
    group->inotify_data.user = get_uid(current_user());
    if (atomic_inc_return(&group->inotify_data.user->inotify_devs) > inotify_max_user_instances) {
        fsnotify_destroy_group(group);
        return (struct fsnotify_group *)ERR_PTR(-EMFILE);
    }
    return group;
}

long sys_inotify_init1(int flags)
{
    if (flags & ~(O_NONBLOCK | O_CLOEXEC))
        return -EINVAL;
    struct fsnotify_group *group = inotify_new_group(inotify_max_queued_events);
    if (IS_ERR(group))
        return PTR_ERR(group);
    int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
    if (ret < 0)
        fsnotify_destroy_group(group);
    return ret;
}

long sys_inotify_init(void)
{
    return sys_inotify_init1(0);
}

long sys_inotify_add_watch(int fd, const char *pathname, u32 mask)
{
    if (!(mask & INOTIFY_ALL_BITS))
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = -EINVAL;
    if (f.file->f_op == &inotify_fops) {
        unsigned int flags = 0;
        if (!(mask & INOTIFY_DONT_FOLLOW))
            flags |= LOOKUP_FOLLOW;
        if (mask & INOTIFY_ONLYDIR)
            flags |= LOOKUP_DIRECTORY;
        struct path path;
        ret = user_path_at(AT_FDCWD, pathname, flags, &path);
        if (!ret) {
            ret = inode_permission(path.dentry->d_inode, MAY_READ);
            if (!ret)
                ret =
                    inotify_update_watch(static_cast<struct fsnotify_group *>(f.file->private_data),
                                         path.dentry->d_inode, mask);
            path_put(&path);
        }
    }
    fdput(f);
    return ret;
}

long sys_inotify_rm_watch(int fd, s32 wd)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long ret = -EINVAL;
    if (f.file->f_op == &inotify_fops) {
        auto *group = static_cast<struct fsnotify_group *>(f.file->private_data);
        struct inotify_inode_mark *i_mark;
        {
            vx::spin_guard g(group->inotify_data.idr_lock);
            i_mark =
                static_cast<struct inotify_inode_mark *>(idr_find(&group->inotify_data.idr, wd));
            if (i_mark)
                fsnotify_get_mark(&i_mark->fsn_mark);
        }
        if (i_mark) {
            fsnotify_destroy_mark(&i_mark->fsn_mark, group);
            fsnotify_put_mark(&i_mark->fsn_mark);
            ret = 0;
        }
    }
    fdput(f);
    return ret;
}

static int __init inotify_user_setup(void)
{
    inotify_inode_mark_cachep = kmem_cache_create(
        "inotify_inode_mark", sizeof(struct inotify_inode_mark), 0, SLAB_PANIC, nullptr);
    inotify_max_queued_events = 16384;
    inotify_max_user_instances = 128;
    inotify_max_user_watches = 8192;
    return 0;
}
device_initcall(inotify_user_setup);

} // extern "C"
