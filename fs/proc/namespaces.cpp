/* /proc/<pid>/ns: one link per namespace kind, reading "kind:[inode]" and
 * leading to the namespace's file. */
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/namei.h>
#include <vexlo/pid.h>
#include <vexlo/proc_ns.h>
#include <vexlo/ptrace_access.h>
#include <vexlo/sched.h>
#include <vexlo/string.h>
#include <asm/uaccess.h>
#include "internal.h"

extern "C" {

static const struct proc_ns_operations *const ns_entries[] = {
    &mntns_operations,
};

static void *proc_ns_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct inode *inode = dentry->d_inode;
    auto *ns_ops = static_cast<const struct proc_ns_operations *>(PROC_I(inode)->ns_ops);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return ERR_PTR(-EACCES);
    void *error = ERR_PTR(-EACCES);
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        struct path ns_path;
        error = ns_get_path(&ns_path, task, ns_ops);
        if (!error)
            nd_jump_link(nd, &ns_path);
    }
    put_task_struct(task);
    return error;
}

static int proc_ns_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    auto *ns_ops = static_cast<const struct proc_ns_operations *>(PROC_I(inode)->ns_ops);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -EACCES;
    int res = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
        char name[50];
        res = ns_get_name(name, sizeof(name), task, ns_ops);
        if (res >= 0)
            res = readlink_copy(buffer, buflen, name);
    }
    put_task_struct(task);
    return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
    .follow_link = proc_ns_follow_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &proc_ns_link_inode_operations;
    PROC_I(inode)->ns_ops = ptr;
    d_set_d_op(dentry, &pid_dentry_operations);
    d_add(dentry, inode);
    return pid_revalidate(dentry, 0) ? 0 : -ENOENT;
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (dir_emit_dots(file, ctx) && ctx->pos < static_cast<loff_t>(2 + ARRAY_SIZE(ns_entries))) {
        for (auto *entry = ns_entries + (ctx->pos - 2); entry < ns_entries + ARRAY_SIZE(ns_entries); entry++) {
            const struct proc_ns_operations *ops = *entry;
            if (!proc_fill_cache(file, ctx, ops->name, static_cast<int>(strlen(ops->name)), proc_ns_instantiate,
                                 task, ops))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

const struct file_operations proc_ns_dir_operations = {
    .read = generic_read_dir,
    .iterate = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct task_struct *task = get_proc_task(dir);
    int error = -ENOENT;
    if (!task)
        return static_cast<struct dentry *>(ERR_PTR(error));
    for (auto *entry = ns_entries; entry < ns_entries + ARRAY_SIZE(ns_entries); entry++) {
        const struct proc_ns_operations *ops = *entry;
        if (strlen(ops->name) != dentry->d_name.len)
            continue;
        if (!memcmp(dentry->d_name.name, ops->name, dentry->d_name.len)) {
            error = proc_ns_instantiate(dir, dentry, task, ops);
            break;
        }
    }
    put_task_struct(task);
    return error ? static_cast<struct dentry *>(ERR_PTR(error)) : nullptr;
}

const struct inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

}  // extern "C"
