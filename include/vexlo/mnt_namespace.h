/* Mount namespaces as the rest of the kernel sees them, and the mount
 * listings the /proc code puts into each process directory. */
#pragma once

#include <vexlo/compiler.h>

struct mnt_namespace;
struct inode;
struct task_struct;
struct seq_operations;
struct file_operations;
struct super_block;
struct seq_file;
struct dentry;

__BEGIN_C
/* Iterators over the namespace's mounts and the three files built on them. */
extern const struct seq_operations mounts_op;
extern const struct seq_operations mountinfo_op;
extern const struct seq_operations mountstats_op;
extern const struct file_operations proc_mounts_fops;
extern const struct file_operations proc_mountinfo_fops;
extern const struct file_operations proc_mountstats_fops;

/* The /proc code registers how a per-process file finds its task (with a
 * reference that put_task drops; NULL when the task is gone). Until then
 * the files describe the opening task. */
void proc_mounts_register(struct task_struct *(*get_task)(struct inode *), void (*put_task)(struct task_struct *));

/* The task's mount namespace with a reference, or NULL. */
struct mnt_namespace *get_task_mnt_ns(struct task_struct *task);
void get_mnt_ns(struct mnt_namespace *ns);
void put_mnt_ns(struct mnt_namespace *ns);
/* The namespace for a new task or an unsharer: ns itself, counted once
 * more, or with CLONE_NEWNS a copy of its tree, fs moving onto the copies. */
struct user_namespace;
struct fs_struct;
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *fs);

int generic_show_options(struct seq_file *m, struct dentry *root);
void save_mount_options(struct super_block *sb, char *options);
void replace_mount_options(struct super_block *sb, char *options);
__END_C
