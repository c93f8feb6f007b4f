// The VFS face of a kernfs tree: mounts (one super block per root and
// namespace tag), inodes made on demand from nodes, attributes kept on the
// node so they outlive the inode cache, and symbolic links whose targets
// are relative paths between nodes.
#include <vexlo/bug.h>
#include <vexlo/dcache.h>
#include <vexlo/gfp.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "kernfs_internal.h"

extern "C" {

static DEFINE_MUTEX(kernfs_iattr_mutex);

static const struct address_space_operations kernfs_aops = {
    .readpage = simple_readpage,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

static const struct inode_operations kernfs_iops = {
    .permission = kernfs_iop_permission,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

struct kernfs_iattrs *kernfs_iattrs_of(struct kernfs_node *kn)
{
    mutex_lock(&kernfs_iattr_mutex);
    if (!kn->iattr) {
        auto *attrs = static_cast<struct kernfs_iattrs *>(kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL));
        if (attrs) {
            struct iattr *ia = &attrs->ia_iattr;
            ia->ia_mode = kn->mode;
            ia->ia_uid = GLOBAL_ROOT_UID;
            ia->ia_gid = GLOBAL_ROOT_GID;
            ia->ia_atime = ia->ia_mtime = ia->ia_ctime = current_kernel_time();
            simple_xattrs_init(&attrs->xattrs);
            kn->iattr = attrs;
        }
    }
    struct kernfs_iattrs *ret = kn->iattr;
    mutex_unlock(&kernfs_iattr_mutex);
    return ret;
}

int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kn);
    if (!attrs)
        return -ENOMEM;
    struct iattr *ia = &attrs->ia_iattr;
    unsigned int valid = iattr->ia_valid;
    if (valid & ATTR_UID)
        ia->ia_uid = iattr->ia_uid;
    if (valid & ATTR_GID)
        ia->ia_gid = iattr->ia_gid;
    if (valid & ATTR_ATIME)
        ia->ia_atime = iattr->ia_atime;
    if (valid & ATTR_MTIME)
        ia->ia_mtime = iattr->ia_mtime;
    if (valid & ATTR_CTIME)
        ia->ia_ctime = iattr->ia_ctime;
    if (valid & ATTR_MODE) {
        ia->ia_mode = iattr->ia_mode;
        kn->mode = iattr->ia_mode;
    }
    return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
    mutex_lock(&kernfs_mutex);
    int ret = __kernfs_setattr(kn, iattr);
    mutex_unlock(&kernfs_mutex);
    return ret;
}

int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    struct kernfs_node *kn = kernfs_dentry_node(dentry);
    if (!kn)
        return -EINVAL;
    mutex_lock(&kernfs_mutex);
    int error = inode_change_ok(inode, iattr);
    if (!error)
        error = __kernfs_setattr(kn, iattr);
    if (!error) {
        // Attribute files have no size of their own to change.
        struct iattr copy = *iattr;
        copy.ia_valid &= ~ATTR_SIZE;
        setattr_copy(inode, &copy);
    }
    mutex_unlock(&kernfs_mutex);
    return error;
}

static void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode)
{
    inode->i_mode = kn->mode;
    if (kn->iattr) {
        struct iattr *ia = &kn->iattr->ia_iattr;
        inode->i_uid = ia->ia_uid;
        inode->i_gid = ia->ia_gid;
        inode->i_atime = ia->ia_atime;
        inode->i_mtime = ia->ia_mtime;
        inode->i_ctime = ia->ia_ctime;
    }
    if (kernfs_type(kn) == KNODE_DIR)
        set_nlink(inode, kn->dir.subdirs + 2);
}

int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    mutex_lock(&kernfs_mutex);
    kernfs_refresh_inode(static_cast<struct kernfs_node *>(inode->i_private), inode);
    mutex_unlock(&kernfs_mutex);
    generic_fillattr(inode, stat);
    return 0;
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    mutex_lock(&kernfs_mutex);
    kernfs_refresh_inode(static_cast<struct kernfs_node *>(inode->i_private), inode);
    mutex_unlock(&kernfs_mutex);
    return generic_permission(inode, mask);
}

static const struct file_operations kernfs_empty_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
};

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
{
    struct inode *inode = iget_locked(sb, kn->ino);
    if (!inode || !(inode->i_state & I_NEW))
        return inode;
    kernfs_get(kn);
    inode->i_private = kn;
    inode->i_mapping->a_ops = &kernfs_aops;
    inode->i_op = &kernfs_iops;
    inode->i_mode = kn->mode;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    kernfs_refresh_inode(kn, inode);
    switch (kernfs_type(kn)) {
    case KNODE_DIR:
        inode->i_op = &kernfs_dir_iops;
        // A mount point's directory can never hold anything, so it needs
        // no listing of the tree.
        inode->i_fop = (kn->flags & KNODE_EMPTY_DIR) ? &kernfs_empty_dir_fops : &kernfs_dir_fops;
        break;
    case KNODE_FILE:
        inode->i_size = kn->attr.size;
        inode->i_fop = &kernfs_file_fops;
        break;
    case KNODE_LINK:
        inode->i_op = &kernfs_symlink_iops;
        break;
    default:
        BUG();
    }
    unlock_new_inode(inode);
    return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
    struct kernfs_node *kn = static_cast<struct kernfs_node *>(inode->i_private);
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    kernfs_put(kn);
}

/* Mounts. */

static int kernfs_sop_remount_fs(struct super_block *sb, int *flags, char *data)
{
    struct kernfs_root *root = kernfs_info(sb)->root;
    struct kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->remount_fs)
        return scops->remount_fs(root, flags, data);
    return 0;
}

static int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
    struct kernfs_root *root = kernfs_root_of(kernfs_dentry_node(dentry));
    struct kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->show_options)
        return scops->show_options(sf, root);
    return 0;
}

const struct super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = kernfs_sop_remount_fs,
    .show_options = kernfs_sop_show_options,
};

const void *kernfs_super_ns(struct super_block *sb) { return kernfs_info(sb)->ns; }

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

static int kernfs_fill_super(struct super_block *sb, unsigned long magic)
{
    struct kernfs_super_info *info = kernfs_info(sb);
    info->sb = sb;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = magic;
    sb->s_op = &kernfs_sops;
    sb->s_time_gran = 1;
    mutex_lock(&kernfs_mutex);
    struct inode *inode = kernfs_get_inode(sb, info->root->kn);
    mutex_unlock(&kernfs_mutex);
    if (!inode)
        return -ENOMEM;
    struct dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    kernfs_get(info->root->kn);
    root->d_fsdata = info->root->kn;
    sb->s_root = root;
    sb->s_d_op = &kernfs_dops;
    return 0;
}

static int kernfs_test_super(struct super_block *sb, void *data)
{
    struct kernfs_super_info *sb_info = kernfs_info(sb);
    struct kernfs_super_info *info = static_cast<struct kernfs_super_info *>(data);
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(struct super_block *sb, void *data)
{
    int error = set_anon_super(sb, data);
    if (!error)
        sb->s_fs_info = data;
    return error;
}

struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns)
{
    auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
    if (!info)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    info->root = root;
    info->ns = ns;
    struct super_block *sb = sget(fs_type, kernfs_test_super, kernfs_set_super, flags, info);
    if (IS_ERR(sb) || sb->s_fs_info != info)
        kfree(info);
    if (IS_ERR(sb))
        return static_cast<struct dentry *>(ERR_CAST(sb));
    if (new_sb_created)
        *new_sb_created = !sb->s_root;
    if (!sb->s_root) {
        int error = kernfs_fill_super(sb, magic);
        if (error) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(error));
        }
        sb->s_flags |= MS_ACTIVE;
        struct kernfs_super_info *si = kernfs_info(sb);
        mutex_lock(&kernfs_mutex);
        list_add(&si->node, &root->supers);
        mutex_unlock(&kernfs_mutex);
    }
    return dget(sb->s_root);
}

void kernfs_kill_sb(struct super_block *sb)
{
    struct kernfs_super_info *info = kernfs_info(sb);
    struct kernfs_node *root_kn = sb->s_root ? kernfs_dentry_node(sb->s_root) : nullptr;
    mutex_lock(&kernfs_mutex);
    if (info->node.next)
        list_del(&info->node);
    mutex_unlock(&kernfs_mutex);
    kill_anon_super(sb);
    kfree(info);
    kernfs_put(root_kn);
}

struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns)
{
    struct super_block *sb = nullptr;
    mutex_lock(&kernfs_mutex);
    struct kernfs_super_info *info;
    list_for_each_entry(info, &root->supers, node) {
        if (info->ns == ns) {
            sb = info->sb;
            if (!atomic_inc_not_zero(&info->sb->s_active))
                sb = static_cast<struct super_block *>(ERR_PTR(-EINVAL));
            break;
        }
    }
    mutex_unlock(&kernfs_mutex);
    return sb;
}

/* Symbolic links. */

struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
                                       struct kernfs_node *target)
{
    struct kernfs_node *kn = kernfs_new_node(parent, name, S_IFLNK | 0777, KNODE_LINK);
    if (!kn)
        return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target);
    int error = kernfs_add_one(kn);
    if (!error)
        return kn;
    kernfs_put(kn);
    return static_cast<struct kernfs_node *>(ERR_PTR(error));
}

static int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path)
{
    char *s = path;
    struct kernfs_node *base = parent;
    // Climb from the link's directory to the lowest ancestor it shares with
    // the target, one "../" per level.
    while (base->parent) {
        struct kernfs_node *kn = target->parent;
        while (kn->parent && base != kn)
            kn = kn->parent;
        if (base == kn)
            break;
        if ((s - path) + 3 >= PATH_MAX)
            return -ENAMETOOLONG;
        strcpy(s, "../");
        s += 3;
        base = base->parent;
    }
    int len = 0;
    for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
        len += strlen(kn->name) + 1;
    if (len < 2)
        return -EINVAL;
    len--;
    if ((s - path) + len >= PATH_MAX)
        return -ENAMETOOLONG;
    for (struct kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
        int slen = strlen(kn->name);
        len -= slen;
        memcpy(s + len, kn->name, slen);
        if (len)
            s[--len] = '/';
    }
    return 0;
}

static void *kernfs_iop_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    char *page = reinterpret_cast<char *>(get_zeroed_page(GFP_KERNEL));
    int error = -ENOMEM;
    if (page) {
        struct kernfs_node *kn = kernfs_dentry_node(dentry);
        mutex_lock(&kernfs_mutex);
        error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, page);
        mutex_unlock(&kernfs_mutex);
        if (error) {
            free_page(reinterpret_cast<unsigned long>(page));
            page = nullptr;
        }
    }
    nd_set_link(nd, error ? static_cast<char *>(ERR_PTR(error)) : page);
    return nullptr;
}

static void kernfs_iop_put_link(struct dentry *dentry, struct walk_state *nd, void *cookie)
{
    char *page = nd_get_link(nd);
    if (!IS_ERR(page))
        free_page(reinterpret_cast<unsigned long>(page));
}

// Without a security module there is nowhere to keep labels; trusted
// attributes are the only ones a node stores.
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kernfs_dentry_node(dentry));
    if (!attrs)
        return -ENOMEM;
    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
        return -EOPNOTSUPP;
    if (!strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
        return simple_xattr_set(&attrs->xattrs, name, value, size, flags);
    return -EINVAL;
}

ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kernfs_dentry_node(dentry));
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_get(&attrs->xattrs, name, buf, size);
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kernfs_dentry_node(dentry));
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_list(&attrs->xattrs, buf, size);
}

int kernfs_iop_removexattr(struct dentry *dentry, const char *name)
{
    struct kernfs_iattrs *attrs = kernfs_iattrs_of(kernfs_dentry_node(dentry));
    if (!attrs)
        return -ENOMEM;
    return simple_xattr_remove(&attrs->xattrs, name);
}

const struct inode_operations kernfs_symlink_iops = {
    .follow_link = kernfs_iop_follow_link,
    .permission = kernfs_iop_permission,
    .readlink = generic_readlink,
    .put_link = kernfs_iop_put_link,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .setxattr = kernfs_iop_setxattr,
    .getxattr = kernfs_iop_getxattr,
    .listxattr = kernfs_iop_listxattr,
    .removexattr = kernfs_iop_removexattr,
};

}  // extern "C"
