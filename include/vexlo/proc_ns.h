/* Namespace files: each namespace carries an ns_common that nsfs turns into
 * an inode, found through /proc/<pid>/ns and passed to setns. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>

struct task_struct;
struct nsproxy;
struct path;
struct file;
struct proc_ns_operations;

struct ns_common {
    atomic_long_t stashed;  // the nsfs dentry standing for the namespace, or 0
    const struct proc_ns_operations *ops;
    unsigned int inum;      // proc inode number
};

struct proc_ns_operations {
    const char *name;
    int type;  // clone flag of the namespace kind
    struct ns_common *(*get)(struct task_struct *task);
    void (*put)(struct ns_common *ns);
    int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
};

#define NSFS_MAGIC 0x6e736673

__BEGIN_C
extern const struct proc_ns_operations mntns_operations;
extern const struct file_operations ns_file_operations;
extern struct vfsmount *nsfs_mnt;
void *ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
struct file *proc_ns_fget(int fd);
void nsfs_init(void);
__END_C
