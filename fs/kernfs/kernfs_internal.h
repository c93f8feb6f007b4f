// What the parts of kernfs share: the mount record, the attribute record
// and the operation tables.
#pragma once

#include <vexlo/fs.h>
#include <vexlo/kernfs.h>
#include <vexlo/spinlock.h>
#include <vexlo/xattr.h>

struct kernfs_iattrs {
    struct iattr ia_iattr;
    void *ia_secdata;
    u32 ia_secdata_len;
    struct simple_xattrs xattrs;
};

struct kernfs_super_info {
    struct super_block *sb;
    struct kernfs_root *root;
    const void *ns;
    struct list_head node;  // in root->supers, under kernfs_mutex
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
    return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_root *kernfs_root_of(struct kernfs_node *kn)
{
    if (kn->parent)
        kn = kn->parent;
    return kn->dir.root;
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
    return static_cast<struct kernfs_node *>(dentry->d_fsdata);
}

__BEGIN_C
extern spinlock_t kernfs_rename_lock;
extern const struct super_operations kernfs_sops;
extern const struct dentry_operations kernfs_dops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_file_fops;
extern const struct inode_operations kernfs_symlink_iops;

bool kernfs_active(struct kernfs_node *kn);
struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, umode_t mode,
                                      unsigned flags);
struct kernfs_iattrs *kernfs_iattrs_of(struct kernfs_node *kn);
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
void kernfs_evict_inode(struct inode *inode);
void kernfs_file_init(void);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat);
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
int kernfs_iop_removexattr(struct dentry *dentry, const char *name);
__END_C
