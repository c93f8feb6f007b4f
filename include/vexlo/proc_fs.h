/* The /proc file system: registered entries (files, directories, links,
 * mount points) and the calls that make and remove them. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/compiler.h>
#include <vexlo/fs.h>
#include <vexlo/list.h>
#include <vexlo/rbtree.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct completion;

struct proc_dir_entry {
    unsigned int inode_no;
    umode_t mode;
    unsigned int nlink;
    kuid_t uid;
    kgid_t gid;
    loff_t size;
    const struct inode_operations *inode_ops;
    const struct file_operations *file_ops;
    struct proc_dir_entry *parent;
    struct rb_root children;        // under proc_subdir_lock
    struct rb_node sibling_node;    // under proc_subdir_lock
    void *data;
    atomic_t ref_count;
    atomic_t use_count;             // calls inside file_ops; negative once run down
    struct completion *unload_done;
    struct list_head openers;       // pdeo records, under unload_lock
    spinlock_t unload_lock;
    u8 name_len;
    char name[];
};

__BEGIN_C
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data);
static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode,
                                                 struct proc_dir_entry *parent,
                                                 const struct file_operations *proc_fops)
{
    return proc_create_data(name, mode, parent, proc_fops, NULL);
}
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                       void *data);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
struct proc_dir_entry *proc_create_mount_point(const char *name);
void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
void proc_root_init(void);
__END_C
