/* What the /proc files share: the inode record, the entry helpers and the
 * start-up steps of the parts of the tree. */
#pragma once

#include <vexlo/proc_fs.h>
#include <vexlo/fs.h>
#include <vexlo/signal_types.h>

struct ctl_table_header;
struct ctl_table;

struct proc_inode {
    void *pid;
    int fd;
    void *op;
    struct proc_dir_entry *pde;
    struct ctl_table_header *sysctl_head;
    struct ctl_table *sysctl_entry;
    const void *ns_ops;
    struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
    return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }

/* Mount options of the one process-number space. */
struct proc_ns_options {
    kgid_t proc_gid;
    int hidepid;
};
extern struct proc_ns_options proc_ns_opts;

__BEGIN_C
/* The root entry, with room for its name. */
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-variable-sized-type-not-at-end"
struct proc_root_record {
    struct proc_dir_entry de;
    char name[6];
};
#pragma clang diagnostic pop
extern struct proc_root_record proc_root_rec;
#define proc_root (proc_root_rec.de)
extern const struct inode_operations proc_root_inode_operations;
extern const struct file_operations proc_root_operations;
extern const struct inode_operations proc_link_inode_operations;
extern const struct dentry_operations proc_simple_dentry_operations;

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
    atomic_inc(&pde->ref_count);
    return pde;
}
void pde_put(struct proc_dir_entry *pde);
static inline bool is_empty_pde(const struct proc_dir_entry *pde)
{
    return S_ISDIR(pde->mode) && !pde->inode_ops;
}

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_entry_rundown(struct proc_dir_entry *de);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);

void proc_sys_init(void);
void sysctl_head_put(struct ctl_table_header *head);
void proc_info_init(void);
void proc_tty_init(void);
void proc_net_init(void);
__END_C

/* Process directories. */
struct pid;
struct pid_namespace;
struct task_struct;
struct mm_struct;
struct seq_file;
struct path;

typedef int (*proc_get_link_t)(struct dentry *, struct path *);
typedef int (*proc_show_t)(struct seq_file *, struct pid_namespace *, struct pid *, struct task_struct *);
typedef int instantiate_t(struct inode *, struct dentry *, struct task_struct *, const void *);

/* One entry of a process or thread directory. */
struct pid_entry {
    const char *name;
    int len;
    umode_t mode;
    const struct inode_operations *iop;
    const struct file_operations *fop;
    void *op;  // link resolver or show routine
};

static inline struct pid *proc_pid(const struct inode *inode)
{
    return static_cast<struct pid *>(PROC_I(inode)->pid);
}

__BEGIN_C
extern unsigned int self_inum, thread_self_inum;
extern const struct dentry_operations pid_dentry_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_net_inode_operations;
extern const struct file_operations proc_net_operations;
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct file_operations proc_pid_maps_operations, proc_tid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations, proc_tid_smaps_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;

struct task_struct *get_proc_task(const struct inode *inode);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len,
                     instantiate_t instantiate, struct task_struct *task, const void *ptr);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
bool task_dumpable(struct task_struct *task);
void task_dump_owner(struct task_struct *task, kuid_t *uid, kgid_t *gid);
unsigned int name_to_int(const struct qstr *qstr);
bool proc_fd_access_allowed(struct inode *inode);
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
int dir_emit_dots(struct file *file, struct dir_context *ctx);

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set);

struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
int proc_nr_processes(void);
int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr);
__END_C
