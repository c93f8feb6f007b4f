// fanotify from user space: an instance is a listener group behind a
// "[fanotify]" descriptor; marks name inodes or whole mounts; every record
// read comes with a fresh descriptor for the file it is about.
#include <asm/uaccess.h>
#include <uapi/asm/ioctls.h>
#include <vexlo/anon_inodes.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/fanotify.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify_backend.h>
#include <vexlo/init.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include "../mount.h"

extern "C" {

#define FANOTIFY_CLOEXEC 0x01
#define FANOTIFY_NONBLOCK 0x02
#define FANOTIFY_CLASS_NOTIF 0x00
#define FANOTIFY_CLASS_CONTENT 0x04
#define FANOTIFY_CLASS_PRE_CONTENT 0x08
#define FANOTIFY_CLASS_BITS 0x0c
#define FANOTIFY_UNLIMITED_QUEUE 0x10
#define FANOTIFY_UNLIMITED_MARKS 0x20
#define FANOTIFY_ALL_INIT_FLAGS 0x3fu
#define FANOTIFY_EVENT_FLAGS 0x000c609bu

#define FANOTIFY_MARK_ADD 0x001
#define FANOTIFY_MARK_REMOVE 0x002
#define FANOTIFY_MARK_DONT_FOLLOW 0x004
#define FANOTIFY_MARK_ONLYDIR 0x008
#define FANOTIFY_MARK_MOUNT 0x010
#define FANOTIFY_MARK_IGNORED_MASK 0x020
#define FANOTIFY_MARK_IGNORED_SURV_MODIFY 0x040
#define FANOTIFY_MARK_FLUSH 0x080
#define FANOTIFY_MARK_ONDIR 0x100
#define FANOTIFY_ALL_MARK_FLAGS 0xffu
#define FANOTIFY_MARK_BITS 0x0800003bu

#define FANOTIFY_DEFAULT_MAX_EVENTS 16384
#define FANOTIFY_DEFAULT_MAX_MARKS 8192
#define FANOTIFY_DEFAULT_MAX_LISTENERS 128
#define FANOTIFY_METADATA_VERSION 3

// The record user space reads.
struct fanotify_event_metadata {
    u32 event_len;
    u8 vers;
    u8 reserved;
    u16 metadata_len;
    u64 mask;
    s32 fd;
    s32 pid;
} __attribute__((aligned(8)));
static_assert(sizeof(struct fanotify_event_metadata) == 24);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, vers) == 4);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, metadata_len) == 6);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, mask) == 8);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, fd) == 16);
static_assert(__builtin_offsetof(struct fanotify_event_metadata, pid) == 20);

#define FAN_EVENT_METADATA_LEN sizeof(struct fanotify_event_metadata)

static struct kmem_cache *fanotify_mark_cache;

extern const struct file_operations fanotify_fops;

// The oldest record, or an error pointer when it does not fit, or null.
// Called with queue_mutex held.
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    if (FAN_EVENT_METADATA_LEN > count)
        return (struct fsnotify_event *)ERR_PTR(-EINVAL);
    return fsnotify_remove_first_event(group);
}

// A descriptor number for the record's file, with the file opened behind it;
// the caller installs it once the record reached user space.
static int create_fd(struct fsnotify_group *group, struct fanotify_event_info *event,
                     struct file **file)
{
    unsigned int flags = group->fanotify_data.event_f_flags;
    int client_fd = get_unused_fd_flags(flags);
    if (client_fd < 0)
        return client_fd;
    if (!event->path.dentry) {
        put_unused_fd(client_fd);
        return -EOVERFLOW;
    }
    // Opened without notification, so the listener's use of it reports nothing.
    struct file *new_file = dentry_open(&event->path, flags | FMODE_NONOTIFY, current_cred());
    if (IS_ERR(new_file)) {
        put_unused_fd(client_fd);
        return PTR_ERR(new_file);
    }
    *file = new_file;
    return client_fd;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fse,
                                  char *buf)
{
    struct fanotify_event_info *event = FANOTIFY_E(fse);
    struct fanotify_event_metadata rec = {};
    rec.event_len = FAN_EVENT_METADATA_LEN;
    rec.vers = FANOTIFY_METADATA_VERSION;
    rec.metadata_len = FAN_EVENT_METADATA_LEN;
    rec.mask = fse->mask & FANOTIFY_OUTGOING_EVENTS;
    rec.pid = pid_vnr(event->tgid);
    struct file *f = nullptr;
    int fd = -1;
    if (!(fse->mask & FSN_Q_OVERFLOW)) {
        fd = create_fd(group, event, &f);
        if (fd < 0)
            return fd;
    }
    rec.fd = fd;
    if (copy_to_user(buf, &rec, sizeof(rec))) {
        if (fd >= 0) {
            put_unused_fd(fd);
            fput(f);
        }
        return -EFAULT;
    }
    if (fd >= 0)
        fd_install(fd, f);
    return FAN_EVENT_METADATA_LEN;
}

static ssize_t fanotify_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    return fsnotify_read_events(file, buf, count, get_one_event, copy_event_to_user);
}

static ssize_t fanotify_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    return -EINVAL;
}

static unsigned int fanotify_poll(struct file *file, poll_table *wait)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    poll_wait(file, &group->queue_waitq, wait);
    vx::mutex_guard g(group->queue_mutex);
    return fsnotify_notify_queue_is_empty(group) ? 0 : (POLLIN | POLLRDNORM);
}

static long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *group = static_cast<struct fsnotify_group *>(file->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    {
        vx::mutex_guard g(group->queue_mutex);
        struct fsnotify_event *fse;
        list_for_each_entry(fse, &group->queue, list) send_len += FAN_EVENT_METADATA_LEN;
    }
    return copy_to_user(reinterpret_cast<int *>(arg), &send_len, sizeof(send_len)) ? -EFAULT : 0;
}

static int fanotify_release(struct inode *ignored, struct file *file)
{
    fsnotify_destroy_group(static_cast<struct fsnotify_group *>(file->private_data));
    return 0;
}

void fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
    auto *group = static_cast<struct fsnotify_group *>(f->private_data);
    unsigned int flags = 0;
    if (group->priority == 1)
        flags |= FANOTIFY_CLASS_CONTENT;
    else if (group->priority == 2)
        flags |= FANOTIFY_CLASS_PRE_CONTENT;
    if (group->max_events == 0xffffffffu)
        flags |= FANOTIFY_UNLIMITED_QUEUE;
    if (group->fanotify_data.max_marks == 0xffffffffu)
        flags |= FANOTIFY_UNLIMITED_MARKS;
    seq_printf(m, "fanotify flags:%x event-flags:%x\n", flags, group->fanotify_data.event_f_flags);
    vx::mutex_guard g(group->mark_mutex);
    struct fsnotify_mark *mark;
    list_for_each_entry(mark, &group->marks, group_link)
    {
        if (!(mark->flags & MARK_FLAG_ALIVE) || !mark->object)
            continue;
        unsigned int mflags =
            (mark->flags & MARK_FLAG_IGNORED_SURV_MODIFY) ? FANOTIFY_MARK_IGNORED_SURV_MODIFY : 0;
        if (mark->flags & MARK_FLAG_INODE) {
            struct inode *inode = mark->inode;
            seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ",
                       (unsigned long)inode->i_ino, (unsigned)inode->i_sb->s_dev, mflags,
                       mark->mask, mark->ignored_mask);
            show_mark_fhandle(m, inode);
            seq_putc(m, '\n');
        } else if (mark->flags & MARK_FLAG_MOUNT) {
            seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
                       real_mount(mark->mnt)->mnt_id, mflags, mark->mask, mark->ignored_mask);
        }
        if (seq_has_overflowed(m))
            break;
    }
}

const struct file_operations fanotify_fops = {
    .llseek = noop_llseek,
    .read = fanotify_read,
    .write = fanotify_write,
    .poll = fanotify_poll,
    .unlocked_ioctl = fanotify_ioctl,
    .compat_ioctl = fanotify_ioctl,
    .release = fanotify_release,
    .show_fdinfo = fanotify_show_fdinfo,
};

static void fanotify_free_mark(struct fsnotify_mark *fsn_mark)
{
    kmem_cache_free(fanotify_mark_cache, fsn_mark);
}

// Bits added to or removed from one of a mark's masks; the result is what
// the object's combined mask may need to take in or give up.
static u32 fanotify_mark_add_to_mask(struct fsnotify_mark *mark, u32 mask, unsigned int flags)
{
    if (flags & FANOTIFY_MARK_ONDIR)
        mask |= FSN_ISDIR;
    vx::spin_guard g(mark->lock);
    if (!(flags & FANOTIFY_MARK_IGNORED_MASK)) {
        u32 old = mark->mask;
        fsnotify_set_mark_mask_locked(mark, old | mask);
        return mask & ~old;
    }
    fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask | mask);
    if (flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY)
        mark->flags |= MARK_FLAG_IGNORED_SURV_MODIFY;
    return 0;
}

static u32 fanotify_mark_remove_from_mask(struct fsnotify_mark *mark, u32 mask, unsigned int flags,
                                          bool *destroy)
{
    if (flags & FANOTIFY_MARK_ONDIR)
        mask |= FSN_ISDIR;
    u32 removed = 0;
    vx::spin_guard g(mark->lock);
    if (!(flags & FANOTIFY_MARK_IGNORED_MASK)) {
        u32 old = mark->mask;
        fsnotify_set_mark_mask_locked(mark, old & ~mask);
        removed = old & mask;
    } else {
        fsnotify_set_mark_ignored_mask_locked(mark, mark->ignored_mask & ~mask);
    }
    *destroy = !(mark->mask | mark->ignored_mask);
    return removed;
}

static struct fsnotify_mark *fanotify_find_mark(struct fsnotify_group *group, struct inode *inode,
                                                struct vfsmount *mnt)
{
    return inode ? fsnotify_find_inode_mark(group, inode) : fsnotify_find_vfsmount_mark(group, mnt);
}

static u32 object_mask(struct inode *inode, struct vfsmount *mnt)
{
    return inode ? inode->i_fsnotify_mask : real_mount(mnt)->mnt_fsnotify_mask;
}

static void recalc_object(struct inode *inode, struct vfsmount *mnt)
{
    if (inode)
        fsnotify_recalc_inode_mask(inode);
    else
        fsnotify_recalc_vfsmount_mask(mnt);
}

static int fanotify_add_mark(struct fsnotify_group *group, struct inode *inode,
                             struct vfsmount *mnt, u32 mask, unsigned int flags)
{
    // An ignore that the next write would clear is pointless while the file
    // is open for writing.
    if (inode && (flags & FANOTIFY_MARK_IGNORED_MASK) &&
        !(flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY) && atomic_read(&inode->i_writecount) > 0)
        return 0;
    u32 added;
    {
        vx::mutex_guard g(group->mark_mutex);
        struct fsnotify_mark *fsn_mark = fanotify_find_mark(group, inode, mnt);
        if (!fsn_mark) {
            if ((unsigned int)atomic_read(&group->mark_count) > group->fanotify_data.max_marks)
                return -ENOSPC;
            fsn_mark = static_cast<struct fsnotify_mark *>(
                kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL));
            if (!fsn_mark)
                return -ENOMEM;
            fsnotify_init_mark(fsn_mark, fanotify_free_mark);
            int ret = fsnotify_add_mark_locked(fsn_mark, group, inode, mnt, 0);
            if (ret) {
                fsnotify_put_mark(fsn_mark);
                return ret;
            }
        }
        added = fanotify_mark_add_to_mask(fsn_mark, mask, flags);
        fsnotify_put_mark(fsn_mark);
    }
    if (added & ~object_mask(inode, mnt))
        recalc_object(inode, mnt);
    return 0;
}

static int fanotify_remove_mark(struct fsnotify_group *group, struct inode *inode,
                                struct vfsmount *mnt, u32 mask, unsigned int flags)
{
    u32 removed;
    {
        vx::mutex_guard g(group->mark_mutex);
        struct fsnotify_mark *fsn_mark = fanotify_find_mark(group, inode, mnt);
        if (!fsn_mark)
            return -ENOENT;
        bool destroy = false;
        removed = fanotify_mark_remove_from_mask(fsn_mark, mask, flags, &destroy);
        if (destroy)
            fsnotify_destroy_mark_locked(fsn_mark, group);
        fsnotify_put_mark(fsn_mark);
    }
    if (removed & object_mask(inode, mnt))
        recalc_object(inode, mnt);
    return 0;
}

// The object a mark call names: dfd itself without a pathname, else the
// pathname resolved from dfd. The caller must be able to read it.
static int fanotify_find_path(int dfd, const char *filename, struct path *path, unsigned int flags)
{
    int ret;
    if (!filename) {
        struct fd f = fdget(dfd);
        if (!f.file)
            return -EBADF;
        ret = -ENOTDIR;
        if ((flags & FANOTIFY_MARK_ONLYDIR) && !S_ISDIR(file_inode(f.file)->i_mode)) {
            fdput(f);
            return ret;
        }
        *path = f.file->f_path;
        path_get(path);
        fdput(f);
    } else {
        unsigned int lookup_flags = 0;
        if (!(flags & FANOTIFY_MARK_DONT_FOLLOW))
            lookup_flags |= LOOKUP_FOLLOW;
        if (flags & FANOTIFY_MARK_ONLYDIR)
            lookup_flags |= LOOKUP_DIRECTORY;
        ret = user_path_at(dfd, filename, lookup_flags, path);
        if (ret)
            return ret;
    }
    ret = inode_permission(path->dentry->d_inode, MAY_READ);
    if (ret)
        path_put(path);
    return ret;
}

long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & ~FANOTIFY_ALL_INIT_FLAGS) || (event_f_flags & ~FANOTIFY_EVENT_FLAGS) ||
        (event_f_flags & O_ACCMODE) == O_ACCMODE)
        return -EINVAL;
    struct user_struct *user = get_uid(current_user());
    if (atomic_read(&user->fanotify_listeners) >= FANOTIFY_DEFAULT_MAX_LISTENERS) {
        free_uid(user);
        return -EMFILE;
    }
    int f_flags = O_RDWR | FMODE_NONOTIFY;
    if (flags & FANOTIFY_CLOEXEC)
        f_flags |= O_CLOEXEC;
    if (flags & FANOTIFY_NONBLOCK)
        f_flags |= O_NONBLOCK;
    struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
    if (IS_ERR(group)) {
        free_uid(user);
        return PTR_ERR(group);
    }
    group->fanotify_data.user = user;
    atomic_inc(&user->fanotify_listeners);
    long fd;
    struct fanotify_event_info *oevent = fanotify_alloc_event(nullptr, FSN_Q_OVERFLOW, nullptr);
    if (!oevent) {
        fd = -ENOMEM;
        goto out_destroy_group;
    }
    group->overflow_event = &oevent->fse;
    group->fanotify_data.event_f_flags = event_f_flags;
    switch (flags & FANOTIFY_CLASS_BITS) {
    case FANOTIFY_CLASS_NOTIF:
        group->priority = 0;
        break;
    case FANOTIFY_CLASS_CONTENT:
        group->priority = 1;
        break;
    case FANOTIFY_CLASS_PRE_CONTENT:
        group->priority = 2;
        break;
    default:
        fd = -EINVAL;
        goto out_destroy_group;
    }
    if (flags & FANOTIFY_UNLIMITED_QUEUE) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
        group->max_events = 0xffffffffu;
    } else {
        group->max_events = FANOTIFY_DEFAULT_MAX_EVENTS;
    }
    if (flags & FANOTIFY_UNLIMITED_MARKS) {
        fd = -EPERM;
        if (!capable(CAP_SYS_ADMIN))
            goto out_destroy_group;
        group->fanotify_data.max_marks = 0xffffffffu;
    } else {
        group->fanotify_data.max_marks = FANOTIFY_DEFAULT_MAX_MARKS;
    }
    fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
    if (fd < 0)
        goto out_destroy_group;
    return fd;
out_destroy_group:
    fsnotify_destroy_group(group);
    return fd;
}

long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd,
                       const char *pathname)
{
    if (mask >> 32)
        return -EINVAL;
    if (flags & ~FANOTIFY_ALL_MARK_FLAGS)
        return -EINVAL;
    u32 bits = (u32)mask;
    switch (flags & (FANOTIFY_MARK_ADD | FANOTIFY_MARK_REMOVE | FANOTIFY_MARK_FLUSH)) {
    case FANOTIFY_MARK_ADD:
    case FANOTIFY_MARK_REMOVE:
        if (!bits)
            return -EINVAL;
        break;
    case FANOTIFY_MARK_FLUSH:
        if (flags & ~(FANOTIFY_MARK_MOUNT | FANOTIFY_MARK_FLUSH))
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if (bits & FSN_ISDIR) {
        flags |= FANOTIFY_MARK_ONDIR;
        bits &= ~FSN_ISDIR;
    }
    if (bits & ~FANOTIFY_MARK_BITS)
        return -EINVAL;
    struct fd f = fdget(fanotify_fd);
    if (!f.file)
        return -EBADF;
    long ret = -EINVAL;
    if (f.file->f_op != &fanotify_fops) {
        fdput(f);
        return ret;
    }
    auto *group = static_cast<struct fsnotify_group *>(f.file->private_data);
    if (flags & FANOTIFY_MARK_FLUSH) {
        if (flags & FANOTIFY_MARK_MOUNT)
            fsnotify_clear_vfsmount_marks_by_group(group);
        else
            fsnotify_clear_inode_marks_by_group(group);
        fdput(f);
        return 0;
    }
    struct path path;
    ret = fanotify_find_path(dfd, pathname, &path, flags);
    if (ret) {
        fdput(f);
        return ret;
    }
    struct inode *inode = nullptr;
    struct vfsmount *mnt = nullptr;
    if (flags & FANOTIFY_MARK_MOUNT)
        mnt = path.mnt;
    else
        inode = path.dentry->d_inode;
    if (flags & FANOTIFY_MARK_ADD)
        ret = fanotify_add_mark(group, inode, mnt, bits, flags);
    else
        ret = fanotify_remove_mark(group, inode, mnt, bits, flags);
    path_put(&path);
    fdput(f);
    return ret;
}

static int __init fanotify_user_setup(void)
{
    fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0,
                                            SLAB_PANIC, nullptr);
    fanotify_event_cachep = kmem_cache_create(
        "fanotify_event_info", sizeof(struct fanotify_event_info), 0, SLAB_PANIC, nullptr);
    return 0;
}
device_initcall(fanotify_user_setup);

} // extern "C"
