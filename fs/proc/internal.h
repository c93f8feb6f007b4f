/* What the /proc files share: the inode record, the entry helpers and the
 * start-up steps of the parts of the tree. */
#pragma once

#include <vexlo/proc_fs.h>
#include <vexlo/fs.h>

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
void make_empty_dir_inode(struct inode *inode);
void sysctl_head_put(struct ctl_table_header *head);
void proc_info_init(void);
void proc_tty_init(void);
void proc_net_init(void);
__END_C
