// The automounter's directories and mount triggers: ordinary processes
// only look names up, and walking onto a trigger asks the daemon to mount
// there; the daemon builds the tree with mkdir, symlink, rmdir and unlink.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "autofs_i.h"

extern "C" {

static struct dentry *autofs4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
static int autofs4_dir_symlink(struct inode *dir, struct dentry *dentry, const char *symname);
static int autofs4_dir_unlink(struct inode *dir, struct dentry *dentry);
static int autofs4_dir_rmdir(struct inode *dir, struct dentry *dentry);
static int autofs4_dir_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
static int autofs4_dir_open(struct inode *inode, struct file *file);
static long autofs4_root_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
static void *autofs4_follow_link(struct dentry *dentry, struct walk_state *nd);
static void autofs4_dentry_release(struct dentry *de);
static struct vfsmount *autofs4_d_automount(struct path *path);
static int autofs4_d_manage(struct dentry *dentry, bool rcu_walk);

const struct file_operations autofs4_root_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .unlocked_ioctl = autofs4_root_ioctl,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
};

const struct file_operations autofs4_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = autofs4_dir_open,
    .release = dcache_dir_close,
};

const struct inode_operations autofs4_dir_inode_operations = {
    .lookup = autofs4_lookup,
    .unlink = autofs4_dir_unlink,
    .symlink = autofs4_dir_symlink,
    .mkdir = autofs4_dir_mkdir,
    .rmdir = autofs4_dir_rmdir,
};

const struct inode_operations autofs4_symlink_inode_operations = {
    .follow_link = autofs4_follow_link,
    .readlink = generic_readlink,
};

const struct dentry_operations autofs4_dentry_operations = {
    .release = autofs4_dentry_release,
    .d_automount = autofs4_d_automount,
    .d_manage = autofs4_d_manage,
};

} // extern "C"

namespace {

void autofs4_add_active(struct dentry *dentry)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!ino)
        return;
    vx::spin_guard g(sbi->lookup_lock);
    if (!ino->active_count && list_empty(&ino->active))
        list_add(&ino->active, &sbi->active_list);
    ino->active_count++;
}

void autofs4_del_active(struct dentry *dentry)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!ino)
        return;
    vx::spin_guard g(sbi->lookup_lock);
    if (ino->active_count > 0)
        ino->active_count--;
    if (!ino->active_count && !list_empty(&ino->active))
        list_del_init(&ino->active);
}

bool same_name(struct dentry *d, struct dentry *parent, const struct qstr *name)
{
    return d->d_name.hash == name->hash && d->d_parent == parent && d->d_name.len == name->len &&
           !memcmp(d->d_name.name, name->name, name->len);
}

// A still referenced, unhashed entry of the same name: a lookup racing
// with an earlier one for the same key ends on the same dentry.
struct dentry *autofs4_lookup_active(struct dentry *dentry)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct dentry *parent = dentry->d_parent;
    vx::spin_guard g(sbi->lookup_lock);
    struct autofs_entry_info *ino;
    list_for_each_entry(ino, &sbi->active_list, active)
    {
        struct dentry *active = ino->dentry;
        vx::spin_guard dg(active->d_lock);
        if (d_count(active) && same_name(active, parent, &dentry->d_name) && d_unhashed(active))
            return dget_dlock(active);
    }
    return nullptr;
}

// A positive entry the daemon removed, of the same name: an expiry of it
// may still be running.
struct dentry *autofs4_lookup_expiring(struct dentry *dentry, bool rcu_walk)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct dentry *parent = dentry->d_parent;
    vx::spin_guard g(sbi->lookup_lock);
    if (list_empty(&sbi->expiring_list))
        return nullptr;
    if (rcu_walk)
        return static_cast<struct dentry *>(ERR_PTR(-ECHILD));
    struct autofs_entry_info *ino;
    list_for_each_entry(ino, &sbi->expiring_list, expiring)
    {
        struct dentry *expiring = ino->dentry;
        vx::spin_guard dg(expiring->d_lock);
        if (d_really_is_positive(expiring) && same_name(expiring, parent, &dentry->d_name) && d_unhashed(expiring))
            return dget_dlock(expiring);
    }
    return nullptr;
}

void __autofs4_add_expiring(struct dentry *dentry)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (ino && list_empty(&ino->expiring))
        list_add(&ino->expiring, &sbi->expiring_list);
}

int do_expire_wait(struct dentry *dentry, bool rcu_walk)
{
    struct dentry *expiring = autofs4_lookup_expiring(dentry, rcu_walk);
    if (IS_ERR(expiring))
        return PTR_ERR(expiring);
    if (!expiring)
        return autofs4_expire_wait(dentry, rcu_walk);
    // A walker that met a removed entry waits for its expiry to end
    // before asking for a new mount of the name.
    int unused = autofs4_expire_wait(expiring, 0);
    (void)unused;
    autofs4_del_expiring(expiring);
    dput(expiring);
    return 0;
}

// Waits for a pending mount of the entry, if there is one.
int autofs4_mount_wait(struct dentry *dentry, bool rcu_walk)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    int status = 0;
    if (ino->flags & AUTOFS_INF_PENDING) {
        if (rcu_walk)
            return -ECHILD;
        status = autofs4_wait(sbi, dentry, NFY_MOUNT);
    }
    ino->last_used = jiffies;
    return status;
}

// After an expire race an indirect key may have been removed and made
// again: the walk goes on with the current dentry of the name.
struct dentry *autofs4_mountpoint_changed(struct path *path)
{
    struct dentry *dentry = path->dentry;
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    if (sbi->type == AUTOFS_TYPE_INDIRECT && d_unhashed(dentry)) {
        struct dentry *parent = dentry->d_parent;
        struct dentry *new_dentry = d_lookup(parent, &dentry->d_name);
        if (!new_dentry)
            return nullptr;
        struct autofs_entry_info *ino = autofs4_dentry_ino(new_dentry);
        if (ino)
            ino->last_used = jiffies;
        dput(path->dentry);
        path->dentry = new_dentry;
    }
    return path->dentry;
}

// Protocol 3 and 4 daemons mount on leaf directories two or more levels
// down: those, not their parents, are the triggers.
void autofs_set_leaf_automount_flags(struct dentry *dentry)
{
    if (IS_ROOT(dentry->d_parent))
        return;
    managed_dentry_set_managed(dentry);
    struct dentry *parent = dentry->d_parent;
    if (IS_ROOT(parent->d_parent))
        return;
    managed_dentry_clear_managed(parent);
}

void autofs_clear_leaf_automount_flags(struct dentry *dentry)
{
    if (IS_ROOT(dentry->d_parent))
        return;
    managed_dentry_clear_managed(dentry);
    struct dentry *parent = dentry->d_parent;
    if (IS_ROOT(parent->d_parent))
        return;
    struct list_head *d_child = &dentry->d_child;
    if (d_child->next == &parent->d_subdirs && d_child->prev == &parent->d_subdirs)
        managed_dentry_set_managed(parent);
}

// The daemon's tree holds one count on an entry it made and one on the
// entry's parent.
void take_tree_counts(struct dentry *dentry)
{
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    dget(dentry);
    atomic_inc(&ino->count);
    struct autofs_entry_info *p_ino = autofs4_dentry_ino(dentry->d_parent);
    if (p_ino && !IS_ROOT(dentry))
        atomic_inc(&p_ino->count);
}

void drop_tree_counts(struct dentry *dentry)
{
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (atomic_dec_and_test(&ino->count)) {
        struct autofs_entry_info *p_ino = autofs4_dentry_ino(dentry->d_parent);
        if (p_ino && dentry->d_parent != dentry)
            atomic_dec(&p_ino->count);
    }
    dput(ino->dentry);
}

} // namespace

extern "C" {

void autofs4_del_expiring(struct dentry *dentry)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!ino)
        return;
    vx::spin_guard g(sbi->lookup_lock);
    if (!list_empty(&ino->expiring))
        list_del_init(&ino->expiring);
}

bool is_autofs4_dentry(struct dentry *dentry)
{
    return dentry && d_really_is_positive(dentry) && dentry->d_op == &autofs4_dentry_operations &&
           dentry->d_fsdata != nullptr;
}

static int autofs4_dir_open(struct inode *inode, struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    if (!autofs4_oz_mode(sbi)) {
        // An empty directory nothing is mounted on is a mount that failed.
        vx::spin_guard g(sbi->lookup_lock);
        if (!d_mountpoint(dentry) && simple_empty(dentry))
            return -ENOENT;
    }
    return dcache_dir_open(inode, file);
}

static void autofs4_dentry_release(struct dentry *de)
{
    struct autofs_entry_info *ino = autofs4_dentry_ino(de);
    struct autofs_sbi *sbi = autofs4_sbi(de->d_sb);
    if (!ino)
        return;
    if (sbi) {
        vx::spin_guard g(sbi->lookup_lock);
        if (!list_empty(&ino->active))
            list_del(&ino->active);
        if (!list_empty(&ino->expiring))
            list_del(&ino->expiring);
    }
    de->d_fsdata = nullptr;
    autofs4_free_ino(ino);
}

static struct vfsmount *autofs4_d_automount(struct path *path)
{
    struct dentry *dentry = path->dentry;
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    // The daemon never triggers a mount.
    if (autofs4_oz_mode(sbi))
        return nullptr;
    int status = do_expire_wait(dentry, false);
    if (status && status != -EAGAIN)
        return nullptr;

    spin_lock(&sbi->fs_lock);
    if (ino->flags & AUTOFS_INF_PENDING) {
        spin_unlock(&sbi->fs_lock);
        status = autofs4_mount_wait(dentry, false);
        if (status)
            return static_cast<struct vfsmount *>(ERR_PTR(status));
        goto done;
    }
    // A symbolic link the daemon made is a mount already done.
    if (d_really_is_positive(dentry) && d_is_symlink(dentry)) {
        spin_unlock(&sbi->fs_lock);
        goto done;
    }
    if (!d_mountpoint(dentry)) {
        // A multi-mount without a mount at its top: the walk goes on
        // into what the daemon mounted below it.
        bool done_already = sbi->version > 4 ? have_submounts(dentry) : !simple_empty(dentry);
        if (done_already) {
            spin_unlock(&sbi->fs_lock);
            goto done;
        }
        ino->flags |= AUTOFS_INF_PENDING;
        spin_unlock(&sbi->fs_lock);
        status = autofs4_mount_wait(dentry, false);
        spin_lock(&sbi->fs_lock);
        ino->flags &= ~AUTOFS_INF_PENDING;
        if (status) {
            spin_unlock(&sbi->fs_lock);
            return static_cast<struct vfsmount *>(ERR_PTR(status));
        }
    }
    spin_unlock(&sbi->fs_lock);
done:
    if (!autofs4_mountpoint_changed(path))
        return static_cast<struct vfsmount *>(ERR_PTR(-ENOENT));
    return nullptr;
}

static int autofs4_d_manage(struct dentry *dentry, bool rcu_walk)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    // The daemon walks into its own mount points and builds the
    // directories below them.
    if (autofs4_oz_mode(sbi))
        return d_mountpoint(dentry) ? 0 : -EISDIR;
    if (do_expire_wait(dentry, rcu_walk) == -ECHILD)
        return -ECHILD;
    int status = autofs4_mount_wait(dentry, rcu_walk);
    if (status)
        return status;
    if (rcu_walk) {
        // Nothing here may sleep: decide from what can be read now.
        if (ino->flags & (AUTOFS_INF_EXPIRING | AUTOFS_INF_NO_RCU))
            return 0;
        if (d_mountpoint(dentry))
            return 0;
        struct inode *inode = READ_ONCE(dentry->d_inode);
        if (inode && S_ISLNK(inode->i_mode))
            return -EISDIR;
        if (list_empty(&dentry->d_subdirs))
            return 0;
        if (!simple_empty(dentry))
            return -EISDIR;
        return 0;
    }
    vx::spin_guard g(sbi->fs_lock);
    // Selected for expiry while this walker slept: the automount hook
    // deals with it.
    if (ino->flags & AUTOFS_INF_EXPIRING)
        return 0;
    if ((!d_mountpoint(dentry) && !simple_empty(dentry)) ||
        (d_really_is_positive(dentry) && d_is_symlink(dentry)))
        return -EISDIR;
    return 0;
}

static struct dentry *autofs4_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (dentry->d_name.len > NAME_MAX)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    struct autofs_sbi *sbi = autofs4_sbi(dir->i_sb);
    struct dentry *active = autofs4_lookup_active(dentry);
    if (active)
        return active;
    // Only the daemon creates names below the top level.
    if (!autofs4_oz_mode(sbi) && !IS_ROOT(dentry->d_parent))
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    if (IS_ROOT(dentry->d_parent) && sbi->type == AUTOFS_TYPE_INDIRECT)
        managed_dentry_set_managed(dentry);
    struct autofs_entry_info *ino = autofs4_new_ino(sbi);
    if (!ino)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    dentry->d_fsdata = ino;
    ino->dentry = dentry;
    autofs4_add_active(dentry);
    // Left unhashed: the next lookup of the name comes here and finds
    // this dentry on the active list.
    d_instantiate(dentry, nullptr);
    return nullptr;
}

static int autofs4_dir_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    struct autofs_sbi *sbi = autofs4_sbi(dir->i_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!autofs4_oz_mode(sbi))
        return -EACCES;
    if (!ino)
        return -ENOENT;
    autofs4_clean_ino(ino);
    autofs4_del_active(dentry);
    size_t size = strlen(symname);
    auto *cp = static_cast<char *>(kmalloc(size + 1, GFP_KERNEL));
    if (!cp)
        return -ENOMEM;
    memcpy(cp, symname, size + 1);
    struct inode *inode = autofs4_get_inode(dir->i_sb, S_IFLNK | 0555);
    if (!inode) {
        kfree(cp);
        return -ENOMEM;
    }
    inode->i_private = cp;
    inode->i_size = size;
    d_add(dentry, inode);
    take_tree_counts(dentry);
    dir->i_mtime = current_kernel_time();
    return 0;
}

static int autofs4_dir_unlink(struct inode *dir, struct dentry *dentry)
{
    struct autofs_sbi *sbi = autofs4_sbi(dir->i_sb);
    if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    drop_tree_counts(dentry);
    d_inode(dentry)->i_size = 0;
    clear_nlink(d_inode(dentry));
    dir->i_mtime = current_kernel_time();
    vx::spin_guard g(sbi->lookup_lock);
    __autofs4_add_expiring(dentry);
    d_drop(dentry);
    return 0;
}

static int autofs4_dir_rmdir(struct inode *dir, struct dentry *dentry)
{
    struct autofs_sbi *sbi = autofs4_sbi(dir->i_sb);
    if (!autofs4_oz_mode(sbi))
        return -EACCES;
    {
        vx::spin_guard g(sbi->lookup_lock);
        if (!simple_empty(dentry))
            return -ENOTEMPTY;
        __autofs4_add_expiring(dentry);
        d_drop(dentry);
    }
    if (sbi->version < 5)
        autofs_clear_leaf_automount_flags(dentry);
    drop_tree_counts(dentry);
    d_inode(dentry)->i_size = 0;
    clear_nlink(d_inode(dentry));
    if (dir->i_nlink)
        drop_nlink(dir);
    return 0;
}

static int autofs4_dir_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    struct autofs_sbi *sbi = autofs4_sbi(dir->i_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (!autofs4_oz_mode(sbi))
        return -EACCES;
    if (!ino)
        return -ENOENT;
    autofs4_clean_ino(ino);
    autofs4_del_active(dentry);
    struct inode *inode = autofs4_get_inode(dir->i_sb, S_IFDIR | 0555);
    if (!inode)
        return -ENOMEM;
    d_add(dentry, inode);
    if (sbi->version < 5)
        autofs_set_leaf_automount_flags(dentry);
    take_tree_counts(dentry);
    inc_nlink(dir);
    dir->i_mtime = current_kernel_time();
    return 0;
}

static void *autofs4_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct autofs_sbi *sbi = autofs4_sbi(dentry->d_sb);
    struct autofs_entry_info *ino = autofs4_dentry_ino(dentry);
    if (ino && !autofs4_oz_mode(sbi))
        ino->last_used = jiffies;
    nd_set_link(nd, static_cast<char *>(d_inode(dentry)->i_private));
    return nullptr;
}

// The old timeout in seconds out, the new one in.
static int autofs4_get_set_timeout(struct autofs_sbi *sbi, unsigned long *p)
{
    unsigned long ntimeout;
    if (get_user(ntimeout, p) || put_user(sbi->expire_timeout / HZ, p))
        return -EFAULT;
    if (ntimeout > ~0ul / HZ)
        sbi->expire_timeout = 0;
    else
        sbi->expire_timeout = ntimeout * HZ;
    return 0;
}

static long autofs4_root_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    struct autofs_sbi *sbi = autofs4_sbi(inode->i_sb);
    auto *p = reinterpret_cast<int *>(arg);
    unsigned nr = cmd & 0xff;
    if (((cmd >> 8) & 0xff) != AUTOFS_IOC_TYPE || nr < 0x60 || nr > 0x7f)
        return -ENOTTY;
    if (!autofs4_oz_mode(sbi) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    switch (cmd) {
    case AUTOFS_IOC_READY:
        return autofs4_wait_release(sbi, (u32)arg, 0);
    case AUTOFS_IOC_FAIL:
        return autofs4_wait_release(sbi, (u32)arg, -ENOENT);
    case AUTOFS_IOC_CATATONIC:
        autofs4_catatonic_mode(sbi);
        return 0;
    case AUTOFS_IOC_PROTOVER:
        return put_user(sbi->version, p);
    case AUTOFS_IOC_PROTOSUBVER:
        return put_user(sbi->sub_version, p);
    case AUTOFS_IOC_SETTIMEOUT:
        return autofs4_get_set_timeout(sbi, reinterpret_cast<unsigned long *>(arg));
    case AUTOFS_IOC_ASKUMOUNT:
        return put_user(may_umount(filp->f_path.mnt) ? 1 : 0, p);
    case AUTOFS_IOC_EXPIRE:
        return autofs4_expire_run(inode->i_sb, filp->f_path.mnt, sbi,
                                  reinterpret_cast<struct autofs_pkt_expire *>(arg));
    case AUTOFS_IOC_EXPIRE_MULTI:
        return autofs4_expire_multi(inode->i_sb, filp->f_path.mnt, sbi, p);
    default:
        return -ENOSYS;
    }
}

} // extern "C"
