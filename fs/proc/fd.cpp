/* /proc/<pid>/fd and fdinfo: one link per open descriptor, opening which
 * reopens that very file, and one text file per descriptor with its
 * position, flags and mount. */
#include <vexlo/filelock.h>
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include "../mount.h"
#include "internal.h"

extern "C" {

/* The open file of a descriptor, under the table's lock. */
static struct file *fd_file_locked(struct files_struct *files, unsigned int fd)
{
    struct fdtable *fdt = files->fdt;
    if (fd >= fdt->max_fds)
        return nullptr;
    return fdt->fd[fd];
}

static int seq_show(struct seq_file *m, void *v)
{
    auto *inode = static_cast<struct inode *>(m->private_);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);
    if (!files)
        return -ENOENT;
    unsigned int fd = static_cast<unsigned int>(PROC_I(inode)->fd);
    int f_flags = 0;
    struct file *file;
    spin_lock(&files->file_lock);
    file = fd_file_locked(files, fd);
    if (file) {
        f_flags = static_cast<int>(file->f_flags);
        if (test_bit(fd, files->fdt->close_on_exec))
            f_flags |= O_CLOEXEC;
        get_file(file);
    }
    spin_unlock(&files->file_lock);
    if (!file) {
        put_files_struct(files);
        return -ENOENT;
    }
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", static_cast<long long>(file->f_pos), f_flags,
               real_mount(file->f_path.mnt)->mnt_id);
    show_fd_locks(m, file, files);
    if (!seq_has_overflowed(m) && file->f_op->show_fdinfo)
        file->f_op->show_fdinfo(m, file);
    fput(file);
    put_files_struct(files);
    return 0;
}

static int seq_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, seq_show, inode); }

static const struct file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

/* Ownership follows the task, a link's mode the file's open mode; the
 * dentry goes once the descriptor is closed. */
static int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = get_proc_task(inode);
    unsigned int fd = static_cast<unsigned int>(PROC_I(inode)->fd);
    if (task) {
        struct files_struct *files = get_files_struct(task);
        if (files) {
            spin_lock(&files->file_lock);
            struct file *file = fd_file_locked(files, fd);
            fmode_t f_mode = file ? file->f_mode : 0;
            spin_unlock(&files->file_lock);
            put_files_struct(files);
            if (file) {
                if (task_dumpable(task)) {
                    task_dump_owner(task, &inode->i_uid, &inode->i_gid);
                } else {
                    inode->i_uid = GLOBAL_ROOT_UID;
                    inode->i_gid = GLOBAL_ROOT_GID;
                }
                if (S_ISLNK(inode->i_mode)) {
                    umode_t mode = S_IFLNK;
                    if (f_mode & FMODE_READ)
                        mode |= S_IRUSR | S_IXUSR;
                    if (f_mode & FMODE_WRITE)
                        mode |= S_IWUSR | S_IXUSR;
                    inode->i_mode = mode;
                }
                put_task_struct(task);
                return 1;
            }
        }
        put_task_struct(task);
    }
    d_drop(dentry);
    return 0;
}

static const struct dentry_operations tid_fd_dentry_operations = {
    .revalidate = tid_fd_revalidate,
    .delete_dentry = pid_delete_dentry,
};

static int proc_fd_link(struct dentry *dentry, struct path *path)
{
    int ret = -ENOENT;
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return ret;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);
    if (files) {
        unsigned int fd = static_cast<unsigned int>(PROC_I(dentry->d_inode)->fd);
        spin_lock(&files->file_lock);
        struct file *file = fd_file_locked(files, fd);
        if (file) {
            *path = file->f_path;
            path_get(path);
            ret = 0;
        }
        spin_unlock(&files->file_lock);
        put_files_struct(files);
    }
    return ret;
}

static int fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr,
                          bool link)
{
    unsigned int fd = static_cast<unsigned int>(reinterpret_cast<unsigned long>(ptr));
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    ei->fd = static_cast<int>(fd);
    if (link) {
        inode->i_mode = S_IFLNK;
        inode->i_op = &proc_pid_link_inode_operations;
        inode->i_size = 64;
        ei->op = reinterpret_cast<void *>(proc_fd_link);
    } else {
        inode->i_mode = S_IFREG | S_IRUSR;
        inode->i_fop = &proc_fdinfo_file_operations;
    }
    d_set_d_op(dentry, &tid_fd_dentry_operations);
    d_add(dentry, inode);
    return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    return fd_instantiate(dir, dentry, task, ptr, true);
}

static int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task,
                                   const void *ptr)
{
    return fd_instantiate(dir, dentry, task, ptr, false);
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate)
{
    struct task_struct *task = get_proc_task(dir);
    int result = -ENOENT;
    unsigned int fd = name_to_int(&dentry->d_name);
    if (task) {
        if (fd != ~0U)
            result = instantiate(dir, dentry, task, reinterpret_cast<const void *>(static_cast<unsigned long>(fd)));
        put_task_struct(task);
    }
    return result ? static_cast<struct dentry *>(ERR_PTR(result)) : nullptr;
}

static int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate)
{
    struct task_struct *p = get_proc_task(file_inode(file));
    if (!p)
        return -ENOENT;
    if (!dir_emit_dots(file, ctx))
        goto out;
    {
        struct files_struct *files = get_files_struct(p);
        if (!files)
            goto out;
        for (unsigned int fd = static_cast<unsigned int>(ctx->pos - 2);; fd++, ctx->pos++) {
            spin_lock(&files->file_lock);
            if (fd >= files->fdt->max_fds) {
                spin_unlock(&files->file_lock);
                break;
            }
            bool open = fd_file_locked(files, fd) != nullptr;
            spin_unlock(&files->file_lock);
            if (!open)
                continue;
            char name[13];
            int len = snprintf(name, sizeof(name), "%u", fd);
            if (!proc_fill_cache(file, ctx, name, len, instantiate, p,
                                 reinterpret_cast<const void *>(static_cast<unsigned long>(fd))))
                break;
        }
        put_files_struct(files);
    }
out:
    put_task_struct(p);
    return 0;
}

static int proc_readfd(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

/* A process may always list its own descriptors. */
static int proc_fd_permission(struct inode *inode, int mask)
{
    int rv = generic_permission(inode, mask);
    if (rv == 0)
        return 0;
    if (current->tgid == pid_nr(proc_pid(inode)))
        rv = 0;
    return rv;
}

const struct file_operations proc_fd_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfd,
};

const struct inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

static int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

const struct inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};

const struct file_operations proc_fdinfo_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfdinfo,
};

}  // extern "C"
