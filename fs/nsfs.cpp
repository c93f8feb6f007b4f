// Namespace files: every namespace gets an inode on the internal nsfs mount
// whose number is the namespace's proc inode number. The dentry standing for
// a namespace lives only while someone uses it; the inode holds a reference
// on the namespace until it is evicted.
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/printk.h>
#include <vexlo/proc_ns.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include "internal.h"

extern "C" {

struct vfsmount *nsfs_mnt;

// A dentry already on its way out (negative count) is not revived.
static bool dget_not_dead(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    bool ok = dentry->d_lockref.count >= 0;
    if (ok)
        dentry->d_lockref.count++;
    spin_unlock(&dentry->d_lock);
    return ok;
}

static loff_t ns_no_llseek(struct file *file, loff_t offset, int whence) { return no_llseek(file, offset, whence); }

const struct file_operations ns_file_operations = {
    .llseek = ns_no_llseek,
};

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    auto *ns_ops = static_cast<const struct proc_ns_operations *>(dentry->d_fsdata);
    // Path builders expect the name at the end of the buffer.
    char temp[48];
    int sz = snprintf(temp, sizeof(temp), "%s:[%lu]", ns_ops->name, inode->i_ino) + 1;
    if (sz > (int)sizeof(temp) || sz > buflen)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, sz));
}

// The namespace forgets its dentry when the dentry leaves the cache.
static void ns_prune_dentry(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (inode) {
        auto *ns = static_cast<struct ns_common *>(inode->i_private);
        atomic_long_set(&ns->stashed, 0);
    }
}

static int ns_delete_dentry(const struct dentry *) { return 1; }

const struct dentry_operations ns_dentry_operations = {
    .delete_dentry = ns_delete_dentry,
    .prune_dentry = ns_prune_dentry,
    .dname = ns_dname,
};

static void nsfs_evict(struct inode *inode)
{
    auto *ns = static_cast<struct ns_common *>(inode->i_private);
    clear_inode(inode);
    ns->ops->put(ns);
}

static const struct super_operations nsfs_ops = {
    .evict_inode = nsfs_evict,
    .statfs = simple_statfs,
};

void *ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
    struct vfsmount *mnt = mntget(nsfs_mnt);
    for (;;) {
        struct ns_common *ns = ns_ops->get(task);
        if (!ns) {
            mntput(mnt);
            return ERR_PTR(-ENOENT);
        }
        rcu_read_lock();
        auto *dentry = reinterpret_cast<struct dentry *>(atomic_long_read(&ns->stashed));
        if (dentry && dget_not_dead(dentry)) {
            rcu_read_unlock();
            ns_ops->put(ns);
            path->mnt = mnt;
            path->dentry = dentry;
            return nullptr;
        }
        rcu_read_unlock();
        struct inode *inode = new_inode_pseudo(mnt->mnt_sb);
        if (!inode) {
            ns_ops->put(ns);
            mntput(mnt);
            return ERR_PTR(-ENOMEM);
        }
        inode->i_ino = ns->inum;
        inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(mnt->mnt_sb);
        inode->i_flags |= S_IMMUTABLE;
        inode->i_mode = S_IFREG | S_IRUGO;
        inode->i_fop = &ns_file_operations;
        inode->i_private = ns;  // the inode keeps the namespace reference
        struct qstr empty = {};
        dentry = d_alloc_pseudo(mnt->mnt_sb, &empty);
        if (!dentry) {
            iput(inode);
            mntput(mnt);
            return ERR_PTR(-ENOMEM);
        }
        d_instantiate(dentry, inode);
        dentry->d_fsdata = const_cast<struct proc_ns_operations *>(ns_ops);
        long old = atomic_long_cmpxchg(&ns->stashed, 0, (long)dentry);
        if (old) {
            // Another task published its dentry first: use that one.
            d_delete(dentry);
            dput(dentry);
            continue;
        }
        path->mnt = mnt;
        path->dentry = dentry;
        return nullptr;
    }
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
    struct ns_common *ns = ns_ops->get(task);
    if (!ns)
        return -ENOENT;
    int res = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
    ns_ops->put(ns);
    return res;
}

struct file *proc_ns_fget(int fd)
{
    struct file *file = fget(fd);
    if (!file)
        return static_cast<struct file *>(ERR_PTR(-EBADF));
    if (file->f_op != &ns_file_operations) {
        fput(file);
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    }
    return file;
}

static struct dentry *nsfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_pseudo_flags(fs_type, flags, &nsfs_ops, &ns_dentry_operations, NSFS_MAGIC);
}

static struct file_system_type nsfs = {
    .name = "nsfs",
    .mount = nsfs_mount,
    .kill_sb = kill_anon_super,
};

void nsfs_init(void)
{
    nsfs_mnt = kern_mount(&nsfs);
    if (IS_ERR(nsfs_mnt))
        panic("can't set nsfs up\n");
    // Namespace files may be bind-mounted to keep a namespace alive.
    nsfs_mnt->mnt_sb->s_flags &= ~MS_NOUSER;
}

}  // extern "C"
