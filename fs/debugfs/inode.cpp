// debugfs: one shared in-memory instance whose dentries are its entries,
// pinned internally by every entry kernel code creates.
#include <vexlo/debugfs.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify.h>
#include <vexlo/init.h>
#include <vexlo/kobject.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/parser.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>
#include <crypto/internal/services.h>

#define DEBUGFS_MAGIC 0x64626720
#define DEBUGFS_DEFAULT_MODE 0700

extern "C" {

static struct vfsmount *debugfs_mount;
static int debugfs_mount_count;  // under debugfs_pin_lock
static DEFINE_SPINLOCK(debugfs_pin_lock);
static bool debugfs_registered;

struct debugfs_mount_opts {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
};

struct debugfs_fs_info {
    struct debugfs_mount_opts mount_opts;
};

extern struct file_system_type debug_fs_type;

// Holds the internal mount for one more entry, mounting it on first use.
static int debugfs_pin_fs(void)
{
    struct vfsmount *mnt = nullptr;
    spin_lock(&debugfs_pin_lock);
    if (!debugfs_mount) {
        spin_unlock(&debugfs_pin_lock);
        mnt = vfs_kern_mount(&debug_fs_type, MS_KERNMOUNT, debug_fs_type.name, nullptr);
        if (IS_ERR(mnt))
            return PTR_ERR(mnt);
        spin_lock(&debugfs_pin_lock);
        if (!debugfs_mount)
            debugfs_mount = mnt;
    }
    mntget(debugfs_mount);
    ++debugfs_mount_count;
    spin_unlock(&debugfs_pin_lock);
    mntput(mnt);
    return 0;
}

static void debugfs_release_fs(void)
{
    struct vfsmount *mnt;
    spin_lock(&debugfs_pin_lock);
    mnt = debugfs_mount;
    if (!--debugfs_mount_count)
        debugfs_mount = nullptr;
    spin_unlock(&debugfs_pin_lock);
    mntput(mnt);
}

static struct inode *debugfs_get_inode(struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    }
    return inode;
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };
static const match_table_t tokens = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

static int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts)
{
    substring_t args[MAX_OPT_ARGS];
    int option;
    char *p;
    opts->mode = DEBUGFS_DEFAULT_MODE;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        switch (match_token(p, tokens, args)) {
        case Opt_uid:
            if (match_int(&args[0], &option) || option == -1)
                return -EINVAL;
            opts->uid = option;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option) || option == -1)
                return -EINVAL;
            opts->gid = option;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = option & S_IALLUGO;
            break;
        default:
            break;  // other options are someone else's
        }
    }
    return 0;
}

static void debugfs_apply_options(struct super_block *sb)
{
    struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    struct inode *inode = sb->s_root->d_inode;
    struct debugfs_mount_opts *opts = &fsi->mount_opts;
    inode->i_mode &= ~S_IALLUGO;
    inode->i_mode |= opts->mode;
    inode->i_uid = opts->uid;
    inode->i_gid = opts->gid;
}

static int debugfs_remount(struct super_block *sb, int *flags, char *data)
{
    struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    char *copy = data ? kstrdup(data, GFP_KERNEL) : nullptr;
    int err = debugfs_parse_options(copy, &fsi->mount_opts);
    kfree(copy);
    if (err)
        return err;
    debugfs_apply_options(sb);
    return 0;
}

static int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
    struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(root->d_sb->s_fs_info);
    struct debugfs_mount_opts *opts = &fsi->mount_opts;
    if (opts->uid)
        seq_printf(m, ",uid=%u", static_cast<unsigned>(opts->uid));
    if (opts->gid)
        seq_printf(m, ",gid=%u", static_cast<unsigned>(opts->gid));
    if (opts->mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", opts->mode);
    return 0;
}

static void debugfs_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_private);
}

static const struct super_operations debugfs_super_operations = {
    .evict_inode = debugfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

static struct vfsmount *debugfs_automount(struct path *path)
{
    struct vfsmount *(*f)(void *) = reinterpret_cast<struct vfsmount *(*)(void *)>(path->dentry->d_fsdata);
    return f(path->dentry->d_inode->i_private);
}

static const struct dentry_operations debugfs_dops = {
    .delete_dentry = always_delete_dentry,
    .d_automount = debugfs_automount,
};

static int debug_fill_super(struct super_block *sb, void *data, int silent)
{
    save_mount_options(sb, static_cast<char *>(data));
    auto *fsi = static_cast<struct debugfs_fs_info *>(kzalloc(sizeof(struct debugfs_fs_info), GFP_KERNEL));
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;
    char *copy = data ? kstrdup(static_cast<char *>(data), GFP_KERNEL) : nullptr;
    int err = debugfs_parse_options(copy, &fsi->mount_opts);
    kfree(copy);
    if (err)
        goto fail;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = DEBUGFS_MAGIC;
    sb->s_op = &debugfs_super_operations;
    sb->s_time_gran = 1;
    {
        struct inode *inode = debugfs_get_inode(sb);
        if (!inode) {
            err = -ENOMEM;
            goto fail;
        }
        inode->i_mode = S_IFDIR | 0755;
        inode->i_op = &simple_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        set_nlink(inode, 2);
        sb->s_root = d_make_root(inode);
        if (!sb->s_root) {
            err = -ENOMEM;
            goto fail;
        }
    }
    sb->s_d_op = &debugfs_dops;
    debugfs_apply_options(sb);
    return 0;
fail:
    kfree(fsi);
    sb->s_fs_info = nullptr;
    return err;
}

static struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_single(fs_type, flags, data, debug_fill_super);
}

static void debugfs_kill_sb(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

struct file_system_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = debugfs_kill_sb,
};

static struct dentry *start_creating(const char *name, struct dentry *parent)
{
    if (IS_ERR(parent))
        return parent;
    int error = debugfs_pin_fs();
    if (error)
        return static_cast<struct dentry *>(ERR_PTR(error));
    if (!parent)
        parent = debugfs_mount->mnt_root;
    inode_lock(parent->d_inode);
    struct dentry *dentry = lookup_one_len(name, parent, strlen(name));
    if (!IS_ERR(dentry) && dentry->d_inode) {
        dput(dentry);
        dentry = static_cast<struct dentry *>(ERR_PTR(-EEXIST));
    }
    if (IS_ERR(dentry)) {
        inode_unlock(parent->d_inode);
        debugfs_release_fs();
    }
    return dentry;
}

static struct dentry *failed_creating(struct dentry *dentry)
{
    inode_unlock(dentry->d_parent->d_inode);
    dput(dentry);
    debugfs_release_fs();
    return nullptr;
}

static struct dentry *end_creating(struct dentry *dentry)
{
    inode_unlock(dentry->d_parent->d_inode);
    return dentry;
}

extern const struct file_operations debugfs_file_operations;

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops)
{
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode)
        return failed_creating(dentry);
    inode->i_mode = mode;
    inode->i_private = data;
    inode->i_fop = fops ? fops : &debugfs_file_operations;
    d_instantiate(dentry, inode);
    fsnotify_create(dentry->d_parent->d_inode, dentry);
    return end_creating(dentry);
}

struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent, void *data,
                                        const struct file_operations *fops, loff_t file_size)
{
    struct dentry *de = debugfs_create_file(name, mode, parent, data, fops);
    if (de)
        de->d_inode->i_size = file_size;
    return de;
}

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode)
        return failed_creating(dentry);
    inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    inc_nlink(inode);
    d_instantiate(dentry, inode);
    inc_nlink(dentry->d_parent->d_inode);
    fsnotify_mkdir(dentry->d_parent->d_inode, dentry);
    return end_creating(dentry);
}

struct dentry *debugfs_create_automount(const char *name, struct dentry *parent,
                                        struct vfsmount *(*f)(void *), void *data)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode)
        return failed_creating(dentry);
    inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    inode->i_flags |= S_AUTOMOUNT;
    inode->i_private = data;
    inode->i_op = &simple_dir_inode_operations;
    dentry->d_fsdata = reinterpret_cast<void *>(f);
    inc_nlink(inode);
    d_instantiate(dentry, inode);
    inc_nlink(dentry->d_parent->d_inode);
    fsnotify_mkdir(dentry->d_parent->d_inode, dentry);
    return end_creating(dentry);
}

static void *debugfs_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    nd_set_link(nd, static_cast<char *>(dentry->d_inode->i_private));
    return nullptr;
}

static const struct inode_operations debugfs_link_operations = {
    .follow_link = debugfs_follow_link,
    .readlink = generic_readlink,
};

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
    char *link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return nullptr;
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry)) {
        kfree(link);
        return nullptr;
    }
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode) {
        kfree(link);
        return failed_creating(dentry);
    }
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &debugfs_link_operations;
    inode->i_private = link;
    d_instantiate(dentry, inode);
    fsnotify_create(dentry->d_parent->d_inode, dentry);
    return end_creating(dentry);
}

static int __debugfs_remove(struct dentry *dentry, struct dentry *parent)
{
    int ret = 0;
    if (dentry->d_inode && !d_unhashed(dentry)) {
        dget(dentry);
        if (S_ISDIR(dentry->d_inode->i_mode))
            ret = simple_rmdir(parent->d_inode, dentry);
        else
            ret = simple_unlink(parent->d_inode, dentry);
        if (!ret)
            d_delete(dentry);
        dput(dentry);
    }
    return ret;
}

void debugfs_remove(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    if (!parent || !parent->d_inode)
        return;
    inode_lock(parent->d_inode);
    int ret = __debugfs_remove(dentry, parent);
    inode_unlock(parent->d_inode);
    if (!ret)
        debugfs_release_fs();
}

// Whether dir has any entry left.
static bool first_entry_nonempty(struct dentry *dir);

// The first child of dir that is still an entry, with a reference.
static struct dentry *first_entry(struct dentry *dir)
{
    struct dentry *found = nullptr;
    spin_lock(&dir->d_lock);
    struct dentry *child;
    list_for_each_entry(child, &dir->d_subdirs, d_child) {
        if (child->d_inode && !d_unhashed(child)) {
            found = dget(child);
            break;
        }
    }
    spin_unlock(&dir->d_lock);
    return found;
}

static bool first_entry_nonempty(struct dentry *dir)
{
    struct dentry *child = first_entry(dir);
    dput(child);
    return child != nullptr;
}

void debugfs_remove_recursive(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    if (!parent || !parent->d_inode)
        return;
    // Depth first: empty each directory before removing it, one directory
    // lock at a time.
    struct dentry *dir = dentry;
    for (;;) {
        inode_lock(dir->d_inode);
        struct dentry *child = first_entry(dir);
        if (child && S_ISDIR(child->d_inode->i_mode) && first_entry_nonempty(child)) {
            inode_unlock(dir->d_inode);
            dput(child);
            dir = child;
            continue;
        }
        if (child) {
            if (!__debugfs_remove(child, dir))
                debugfs_release_fs();
            dput(child);
            inode_unlock(dir->d_inode);
            continue;
        }
        inode_unlock(dir->d_inode);
        if (dir == dentry)
            break;
        dir = dir->d_parent;
    }
    inode_lock(parent->d_inode);
    if (!__debugfs_remove(dentry, parent))
        debugfs_release_fs();
    inode_unlock(parent->d_inode);
}

struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
                              const char *new_name)
{
    struct dentry *trap = lock_rename(new_dir, old_dir);
    struct dentry *dentry = nullptr;
    if (!old_dir->d_inode || !new_dir->d_inode || !old_dentry->d_inode || old_dentry == trap ||
        d_mountpoint(old_dentry))
        goto exit;
    dentry = lookup_one_len(new_name, new_dir, strlen(new_name));
    if (IS_ERR(dentry) || dentry == trap || dentry->d_inode)
        goto exit;
    {
        // Watchers of either directory see the move under the old name.
        unsigned char old_name[256];
        size_t old_len = min_t(size_t, old_dentry->d_name.len, sizeof(old_name) - 1);
        memcpy(old_name, old_dentry->d_name.name, old_len);
        old_name[old_len] = 0;
        if (simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry))
            goto exit;
        d_move(old_dentry, dentry);
        fsnotify_move(old_dir->d_inode, new_dir->d_inode, old_name, d_is_dir(old_dentry), nullptr, old_dentry);
    }
    unlock_rename(new_dir, old_dir);
    dput(dentry);
    return old_dentry;
exit:
    if (dentry && !IS_ERR(dentry))
        dput(dentry);
    unlock_rename(new_dir, old_dir);
    return nullptr;
}

bool debugfs_initialized(void) { return debugfs_registered; }

static int __init debugfs_init(void)
{
    int retval = kernel_kobj ? sysfs_create_mount_point(kernel_kobj, "debug") : 0;
    if (retval)
        return retval;
    retval = register_filesystem(&debug_fs_type);
    if (retval) {
        if (kernel_kobj)
            sysfs_remove_mount_point(kernel_kobj, "debug");
    } else {
        debugfs_registered = true;
    }
    return retval;
}
core_initcall(debugfs_init);

}  // extern "C"
