// Mounts: the mount tree, its hash of (parent, mount point), references and
// write access, kernel-internal mounts and the initial namespace.
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/kernfs.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sysfs.h>
#include "internal.h"
#include "mount.h"

extern "C" {

DECLARE_RWSEM(namespace_sem);
static DEFINE_SPINLOCK(mount_lock);  // the mount hash, mnt_count, mnt_writers, s_mounts
static struct hlist_head *mount_hashtable;
static unsigned int m_hash_mask, m_hash_shift;
static struct kmem_cache *mnt_cache;
static int mnt_id_next;
static struct mnt_namespace init_mnt_ns_storage;

void path_get(const struct path *path)
{
    mntget(path->mnt);
    dget(path->dentry);
}

void path_put(const struct path *path)
{
    dput(path->dentry);
    mntput(path->mnt);
}

static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)mnt / 32);
    tmp += ((unsigned long)dentry / 32);
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

static struct mount *alloc_vfsmnt(const char *name)
{
    struct mount *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!mnt)
        return nullptr;
    mnt->mnt_id = ++mnt_id_next;
    if (name) {
        mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!mnt->mnt_devname) {
            kmem_cache_free(mnt_cache, mnt);
            return nullptr;
        }
    }
    mnt->mnt_count = 1;
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    return mnt;
}

static void free_vfsmnt(struct mount *mnt)
{
    kfree(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
    struct mount *mnt = alloc_vfsmnt(name);
    if (!mnt)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENOMEM));
    if (flags & MS_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;
    struct dentry *root = mount_fs(type, flags, name, data);
    if (IS_ERR(root)) {
        free_vfsmnt(mnt);
        return static_cast<struct vfsmount *>(ERR_CAST(root));
    }
    mnt->mnt.mnt_root = root;
    mnt->mnt.mnt_sb = root->d_sb;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    spin_lock(&mount_lock);
    list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
    spin_unlock(&mount_lock);
    return &mnt->mnt;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
    struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = reinterpret_cast<struct mnt_namespace *>(-1L);
    return mnt;
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt) {
        vx::spin_guard g(mount_lock);
        real_mount(mnt)->mnt_count++;
    }
    return mnt;
}

static void cleanup_mnt(struct mount *mnt)
{
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    free_vfsmnt(mnt);
}

void mntput(struct vfsmount *m)
{
    if (!m)
        return;
    struct mount *mnt = real_mount(m);
    spin_lock(&mount_lock);
    if (--mnt->mnt_count) {
        spin_unlock(&mount_lock);
        return;
    }
    list_del(&mnt->mnt_instance);
    spin_unlock(&mount_lock);
    cleanup_mnt(mnt);
}

void kern_unmount(struct vfsmount *mnt)
{
    if (!IS_ERR_OR_NULL(mnt)) {
        real_mount(mnt)->mnt_ns = nullptr;
        synchronize_rcu();
        mntput(mnt);
    }
}

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    struct hlist_head *head = m_hash(mnt, dentry);
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct mount *p = container_of(n, struct mount, mnt_hash);
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    }
    return nullptr;
}

struct vfsmount *lookup_mnt(const struct path *path)
{
    vx::spin_guard g(mount_lock);
    struct mount *child = __lookup_mnt(path->mnt, path->dentry);
    if (!child)
        return nullptr;
    child->mnt_count++;
    return &child->mnt;
}

int follow_up(struct path *path)
{
    struct mount *mnt = real_mount(path->mnt);
    spin_lock(&mount_lock);
    struct mount *parent = mnt->mnt_parent;
    if (parent == mnt) {
        spin_unlock(&mount_lock);
        return 0;
    }
    parent->mnt_count++;
    struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
    spin_unlock(&mount_lock);
    dput(path->dentry);
    path->dentry = mountpoint;
    mntput(path->mnt);
    path->mnt = &parent->mnt;
    return 1;
}

int follow_down_one(struct path *path)
{
    struct vfsmount *mounted = lookup_mnt(path);
    if (!mounted)
        return 0;
    dput(path->dentry);
    mntput(path->mnt);
    path->mnt = mounted;
    path->dentry = dget(mounted->mnt_root);
    return 1;
}

static void attach_mnt(struct mount *mnt, struct mount *parent, struct dentry *mp)
{
    mnt->mnt_parent = parent;
    parent->mnt_count++;
    mnt->mnt_mountpoint = dget(mp);
    hlist_add_head(&mnt->mnt_hash, m_hash(&parent->mnt, mp));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

static int graft_tree(struct mount *mnt, const struct path *path)
{
    if (d_is_dir(path->dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    if (cant_mount(path->dentry))
        return -ENOENT;
    int err = d_set_mounted(path->dentry);
    if (err)
        return err;
    struct mount *parent = real_mount(path->mnt);
    down_write(&namespace_sem);
    spin_lock(&mount_lock);
    attach_mnt(mnt, parent, path->dentry);
    mnt->mnt_ns = parent->mnt_ns;
    if (parent->mnt_ns && parent->mnt_ns != reinterpret_cast<struct mnt_namespace *>(-1L))
        list_add_tail(&mnt->mnt_list, &parent->mnt_ns->list);
    spin_unlock(&mount_lock);
    up_write(&namespace_sem);
    return 0;
}

int do_new_mount_at(const struct path *path, const char *fstype, int flags, const char *name, void *data)
{
    struct file_system_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    struct vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
    put_filesystem(type);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    // Mounting the same instance on the same place again is refused.
    struct path top = *path;
    path_get(&top);
    while (d_mountpoint(top.dentry) && follow_down_one(&top))
        ;
    int err = graft_tree(real_mount(mnt), &top);
    path_put(&top);
    if (err)
        mntput(mnt);
    return err;
}

// Moves the mount at old_path (its root) onto path.
int do_move_mount_path(const struct path *path, const struct path *old_path)
{
    struct mount *old = real_mount(old_path->mnt);
    if (old_path->dentry != old_path->mnt->mnt_root)
        return -EINVAL;
    if (!mnt_has_parent(old))
        return -EINVAL;
    if (d_is_dir(path->dentry) != d_is_dir(old_path->dentry))
        return -EINVAL;
    struct path top = *path;
    path_get(&top);
    while (d_mountpoint(top.dentry) && follow_down_one(&top))
        ;
    for (struct mount *p = real_mount(top.mnt); mnt_has_parent(p); p = p->mnt_parent)
        if (p == old) {
            path_put(&top);
            return -ELOOP;
        }
    int err = d_set_mounted(top.dentry);
    if (err) {
        path_put(&top);
        return err;
    }
    down_write(&namespace_sem);
    spin_lock(&mount_lock);
    struct mount *old_parent = old->mnt_parent;
    struct dentry *old_mp = old->mnt_mountpoint;
    hlist_del_init(&old->mnt_hash);
    list_del_init(&old->mnt_child);
    attach_mnt(old, real_mount(top.mnt), top.dentry);
    spin_unlock(&mount_lock);
    up_write(&namespace_sem);
    spin_lock(&old_mp->d_lock);
    if (!__lookup_mnt(&old_parent->mnt, old_mp))
        old_mp->d_flags &= ~DCACHE_MOUNTED;
    spin_unlock(&old_mp->d_lock);
    dput(old_mp);
    mntput(&old_parent->mnt);
    path_put(&top);
    return 0;
}

int do_umount_path(const struct path *path, int flags)
{
    struct mount *mnt = real_mount(path->mnt);
    if (path->dentry != path->mnt->mnt_root || !mnt_has_parent(mnt))
        return -EINVAL;
    down_write(&namespace_sem);
    spin_lock(&mount_lock);
    // the path holds one reference, the tree another; a detach goes ahead
    if ((!(flags & MNT_DETACH) && mnt->mnt_count > 2) || !list_empty(&mnt->mnt_mounts)) {
        spin_unlock(&mount_lock);
        up_write(&namespace_sem);
        return -EBUSY;
    }
    struct mount *parent = mnt->mnt_parent;
    struct dentry *mp = mnt->mnt_mountpoint;
    hlist_del_init(&mnt->mnt_hash);
    list_del_init(&mnt->mnt_child);
    list_del_init(&mnt->mnt_list);
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_ns = nullptr;
    mnt->mnt_count--;
    spin_unlock(&mount_lock);
    up_write(&namespace_sem);
    spin_lock(&mp->d_lock);
    if (!__lookup_mnt(&parent->mnt, mp))
        mp->d_flags &= ~DCACHE_MOUNTED;
    spin_unlock(&mp->d_lock);
    dput(mp);
    mntput(&parent->mnt);
    return 0;
}

// Detaches every mount on a dentry that went away behind this kernel's back.
void detach_mounts(struct dentry *dentry)
{
    for (unsigned i = 0; i <= m_hash_mask; i++) {
        struct hlist_node *n = mount_hashtable[i].first;
        while (n) {
            struct mount *mnt = container_of(n, struct mount, mnt_hash);
            n = n->next;
            if (mnt->mnt_mountpoint != dentry)
                continue;
            struct path p = {&mnt->mnt, mnt->mnt.mnt_root};
            mntget(p.mnt);
            do_umount_path(&p, MNT_DETACH);
            mntput(p.mnt);
        }
    }
}

int may_umount_tree(struct vfsmount *m) { return real_mount(m)->mnt_count <= 2; }
int may_umount(struct vfsmount *m) { return may_umount_tree(m); }

int __mnt_is_readonly(struct vfsmount *mnt)
{
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY) ||
           mnt->mnt_sb->s_readonly_remount;
}

int __mnt_want_write(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    spin_lock(&mount_lock);
    mnt->mnt_writers++;
    spin_unlock(&mount_lock);
    if (__mnt_is_readonly(m)) {
        spin_lock(&mount_lock);
        mnt->mnt_writers--;
        spin_unlock(&mount_lock);
        return -EROFS;
    }
    return 0;
}

int mnt_want_write(struct vfsmount *m)
{
    sb_start_write(m->mnt_sb);
    int ret = __mnt_want_write(m);
    if (ret)
        sb_end_write(m->mnt_sb);
    return ret;
}

void __mnt_drop_write(struct vfsmount *mnt)
{
    vx::spin_guard g(mount_lock);
    real_mount(mnt)->mnt_writers--;
}

void mnt_drop_write(struct vfsmount *mnt)
{
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

int mnt_want_write_file(struct file *file) { return mnt_want_write(file->f_path.mnt); }

void mnt_drop_write_file(struct file *file) { mnt_drop_write(file->f_path.mnt); }

int sb_prepare_remount_readonly(struct super_block *sb)
{
    if (atomic_long_read(&sb->s_remove_count))
        return -EBUSY;
    vx::spin_guard g(mount_lock);
    struct mount *mnt;
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) if (mnt->mnt_writers) return -EBUSY;
    return 0;
}

struct vfsmount *mnt_clone_internal(const struct path *path) { return mntget(path->mnt); }

static void init_mount_tree(void)
{
    struct file_system_type *type = get_fs_type("rootfs");
    if (!type)
        panic("Can't find rootfs type");
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
    put_filesystem(type);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");
    struct mnt_namespace *ns = &init_mnt_ns_storage;
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    struct mount *m = real_mount(mnt);
    m->mnt_ns = ns;
    ns->root = m;
    list_add(&m->mnt_list, &ns->list);
    struct path root = {mnt, mnt->mnt_root};
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
    mntput(mnt);  // the namespace keeps its reference through the task's root
    mntget(mnt);
}

void mnt_init(void)
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    m_hash_shift = 8;
    m_hash_mask = (1u << m_hash_shift) - 1;
    mount_hashtable = static_cast<struct hlist_head *>(
        kcalloc(1u << m_hash_shift, sizeof(struct hlist_head), GFP_KERNEL));
    if (!mount_hashtable)
        panic("Failed to allocate mount hash table\n");
    kernfs_init();
    int err = sysfs_init();
    if (err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
    init_rootfs();
    init_mount_tree();
}

}  // extern "C"
