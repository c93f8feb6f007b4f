// The mount listings of a process: mounts, mountinfo and mountstats, each a
// sequential text file over the namespace's mount list as seen from the
// root directory the reader had when it opened the file.
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/mnt_namespace.h>
#include <vexlo/poll.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "mount.h"

namespace {

struct proc_mounts {
    struct seq_file m;  // first: the file's private data is both
    struct mnt_namespace *ns;
    struct path root;
    int (*show)(struct seq_file *, struct vfsmount *);
    struct list_head *cached_mount;
    loff_t cached_index;
    u64 cached_event;
};

struct proc_fs_info {
    int flag;
    const char *str;
};

constexpr proc_fs_info fs_info[] = {
    {MS_SYNCHRONOUS, ",sync"},
    {MS_DIRSYNC, ",dirsync"},
    {MS_MANDLOCK, ",mand"},
    {MS_LAZYTIME, ",lazytime"},
};

constexpr proc_fs_info mnt_info[] = {
    {MNT_NOSUID, ",nosuid"},     {MNT_NODEV, ",nodev"},           {MNT_NOEXEC, ",noexec"},
    {MNT_NOATIME, ",noatime"},   {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
};

const char mangle_set[] = " \t\n\\";

proc_mounts *proc_mounts_of(struct seq_file *m) { return container_of(m, proc_mounts, m); }

}  // namespace

extern "C" {

static struct task_struct *(*mounts_task_lookup)(struct inode *);
static void (*mounts_task_release)(struct task_struct *);

void proc_mounts_register(struct task_struct *(*get_task)(struct inode *), void (*put_task)(struct task_struct *))
{
    mounts_task_release = put_task;
    mounts_task_lookup = get_task;
}

/* Option text kept for file systems that print their mount options back. */

int generic_show_options(struct seq_file *m, struct dentry *root)
{
    rcu_read_lock();
    const char *options = READ_ONCE(root->d_sb->s_options);
    if (options && options[0]) {
        seq_putc(m, ',');
        seq_escape(m, options, mangle_set);
    }
    rcu_read_unlock();
    return 0;
}

void save_mount_options(struct super_block *sb, char *options)
{
    BUG_ON(sb->s_options);
    sb->s_options = options ? kstrdup(options, GFP_KERNEL) : nullptr;
}

void replace_mount_options(struct super_block *sb, char *options)
{
    char *old = sb->s_options;
    WRITE_ONCE(sb->s_options, options);
    if (old) {
        // Readers look at the text under RCU only.
        synchronize_rcu();
        kfree(old);
    }
}

/* Iteration, linear while the namespace does not change. */

static void *m_start(struct seq_file *m, loff_t *pos)
{
    proc_mounts *p = proc_mounts_of(m);
    down_read(&namespace_sem);
    if (p->cached_event == (u64)p->ns->event) {
        void *v = p->cached_mount;
        if (*pos == p->cached_index)
            return v;
        if (*pos == p->cached_index + 1) {
            v = seq_list_next(v, &p->ns->list, &p->cached_index);
            return p->cached_mount = static_cast<struct list_head *>(v);
        }
    }
    p->cached_event = p->ns->event;
    p->cached_mount = seq_list_start(&p->ns->list, *pos);
    p->cached_index = *pos;
    return p->cached_mount;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    proc_mounts *p = proc_mounts_of(m);
    p->cached_mount = seq_list_next(v, &p->ns->list, pos);
    p->cached_index = *pos;
    return p->cached_mount;
}

static void m_stop(struct seq_file *, void *) { up_read(&namespace_sem); }

static int m_show(struct seq_file *m, void *v)
{
    proc_mounts *p = proc_mounts_of(m);
    struct mount *r = list_entry(static_cast<struct list_head *>(v), struct mount, mnt_list);
    return p->show(m, &r->mnt);
}

const struct seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};
const struct seq_operations mountinfo_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};
const struct seq_operations mountstats_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

/* The lines. */

static void show_options_of(struct seq_file *m, int flags, const proc_fs_info *table, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (flags & table[i].flag)
            seq_puts(m, table[i].str);
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
    seq_escape(m, sb->s_type->name, mangle_set);
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        seq_escape(m, sb->s_subtype, mangle_set);
    }
}

static void show_devname_plain(struct seq_file *m, struct mount *r, const char *none)
{
    if (r->mnt_devname)
        seq_escape(m, r->mnt_devname, mangle_set);
    else
        seq_puts(m, none);
}

static int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
    proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err;

    if (sb->s_op->show_devname) {
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        show_devname_plain(m, r, "none");
    }
    seq_putc(m, ' ');
    err = seq_path_root(m, &mnt_path, &p->root, mangle_set);
    if (err)
        return err;  // SEQ_SKIP for a mount outside the reader's root
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    show_options_of(m, sb->s_flags, fs_info, ARRAY_SIZE(fs_info));
    show_options_of(m, mnt->mnt_flags, mnt_info, ARRAY_SIZE(mnt_info));
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_puts(m, " 0 0\n");
    return err;
}

int get_dominating_id(struct mount *mnt, const struct path *root);

static int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
    proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err;

    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, (unsigned)(sb->s_dev >> 20),
               (unsigned)(sb->s_dev & 0xfffff));
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_dentry(m, mnt->mnt_root, mangle_set);
    }
    seq_putc(m, ' ');
    err = seq_path_root(m, &mnt_path, &p->root, mangle_set);
    if (err)
        return err;
    seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
    show_options_of(m, mnt->mnt_flags, mnt_info, ARRAY_SIZE(mnt_info));
    if (mnt->mnt_flags & MNT_SHARED)
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (r->mnt_master) {
        int master = r->mnt_master->mnt_group_id;
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (mnt->mnt_flags & MNT_UNBINDABLE)
        seq_puts(m, " unbindable");
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    if (sb->s_op->show_devname) {
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        show_devname_plain(m, r, "none");
    }
    seq_puts(m, (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
    show_options_of(m, sb->s_flags, fs_info, ARRAY_SIZE(fs_info));
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
    return err;
}

static int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
    proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = {mnt, mnt->mnt_root};
    int err = 0;

    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            return err;
    } else if (r->mnt_devname) {
        seq_puts(m, "device ");
        seq_escape(m, r->mnt_devname, mangle_set);
    } else {
        seq_puts(m, "no device");
    }
    seq_puts(m, " mounted on ");
    err = seq_path_root(m, &mnt_path, &p->root, mangle_set);
    if (err)
        return err;
    seq_putc(m, ' ');
    seq_puts(m, "with fstype ");
    show_type(m, sb);
    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = sb->s_op->show_stats(m, mnt->mnt_root);
    }
    seq_putc(m, '\n');
    return err;
}

/* Open, poll, release. */

static int mounts_open_common(struct inode *inode, struct file *file,
                              int (*show)(struct seq_file *, struct vfsmount *))
{
    struct task_struct *task = mounts_task_lookup ? mounts_task_lookup(inode) : current;
    if (!task)
        return -EINVAL;
    int ret = -EINVAL;
    struct path root;
    struct mnt_namespace *ns = get_task_mnt_ns(task);
    if (ns) {
        ret = -ENOENT;
        task_lock(task);
        if (task->fs) {
            get_fs_root(task->fs, &root);
            ret = 0;
        }
        task_unlock(task);
    }
    if (mounts_task_lookup && mounts_task_release)
        mounts_task_release(task);
    if (ret) {
        if (ns)
            put_mnt_ns(ns);
        return ret;
    }
    ret = -ENOMEM;
    auto *p = static_cast<proc_mounts *>(kzalloc(sizeof(proc_mounts), GFP_KERNEL));
    if (!p)
        goto err_put_path;
    file->private_data = &p->m;
    ret = seq_open(file, &mounts_op);
    if (ret)
        goto err_free;
    p->ns = ns;
    p->root = root;
    p->m.event_seq = ns->event;
    p->show = show;
    p->cached_event = ~0ULL;
    return 0;
err_free:
    kfree(p);
    file->private_data = nullptr;
err_put_path:
    path_put(&root);
    put_mnt_ns(ns);
    return ret;
}

static int mounts_release(struct inode *inode, struct file *file)
{
    proc_mounts *p = proc_mounts_of(static_cast<struct seq_file *>(file->private_data));
    path_put(&p->root);
    put_mnt_ns(p->ns);
    return seq_release(inode, file);
}

static int mounts_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_vfsmnt);
}

static int mountinfo_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_mountinfo);
}

static int mountstats_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_vfsstat);
}

// Each change of the mount table is reported once per open file.
static unsigned int mounts_poll(struct file *file, poll_table *wait)
{
    proc_mounts *p = proc_mounts_of(static_cast<struct seq_file *>(file->private_data));
    struct mnt_namespace *ns = p->ns;
    unsigned int res = POLLIN | POLLRDNORM;
    poll_wait(file, &ns->poll, wait);
    int event = READ_ONCE(ns->event);
    if (p->m.event_seq != event) {
        p->m.event_seq = event;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

const struct file_operations proc_mounts_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mounts_open,
    .release = mounts_release,
};

const struct file_operations proc_mountinfo_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .poll = mounts_poll,
    .open = mountinfo_open,
    .release = mounts_release,
};

const struct file_operations proc_mountstats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

}  // extern "C"
