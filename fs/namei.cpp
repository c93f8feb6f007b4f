// Path lookup in reference mode and the name-space operations: names
// copied in, walked component by component through the dentry cache,
// mounts crossed, symbolic links followed within fixed limits; creation,
// removal, linking and renaming; opening by name.
#include <asm/uaccess.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/seqcount.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/filelock.h>
#include <vexlo/fsnotify.h>
#include "internal.h"
#include "mount.h"

#define EMBEDDED_NAME_MAX (PATH_MAX - sizeof(struct filename))
#define MAX_NESTED_LINKS 8

struct walk_state {
    struct path path;
    struct qstr last;
    struct path root;
    struct inode *inode;
    unsigned int flags;
    unsigned seq;
    int last_type;
    unsigned depth;
    int total_link_count;
    char *saved_names[MAX_NESTED_LINKS + 1];
    unsigned m_seq;           // mount tree count sampled at the start
    struct file *base_file;   // pins a lock-free walk's starting directory
};

extern "C" {

int lockref_get_not_dead(struct lockref *lockref);

int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;
static struct kmem_cache *names_cachep;

static struct kmem_cache *names_cache(void)
{
    if (!names_cachep)
        names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    return names_cachep;
}

void nd_set_link(struct walk_state *nd, char *path) { nd->saved_names[nd->depth] = path; }
char *nd_get_link(struct walk_state *nd) { return nd->saved_names[nd->depth]; }

/* Names */
struct filename *getname_flags(const char *filename, int flags, int *empty)
{
    struct filename *result = static_cast<struct filename *>(kmem_cache_alloc(names_cache(), GFP_KERNEL));
    if (!result)
        return static_cast<struct filename *>(ERR_PTR(-ENOMEM));
    char *kname = (char *)result->iname;
    result->name = kname;
    long len = strncpy_from_user(kname, filename, EMBEDDED_NAME_MAX);
    if (unlikely(len < 0)) {
        kmem_cache_free(names_cachep, result);
        return static_cast<struct filename *>(ERR_PTR(len));
    }
    if (unlikely(len == (long)EMBEDDED_NAME_MAX)) {
        // The text takes the whole object; the record lives apart.
        kname = (char *)result;
        result = static_cast<struct filename *>(kzalloc(sizeof(*result), GFP_KERNEL));
        if (!result) {
            kmem_cache_free(names_cachep, kname);
            return static_cast<struct filename *>(ERR_PTR(-ENOMEM));
        }
        result->name = kname;
        len = strncpy_from_user(kname, filename, PATH_MAX);
        if (unlikely(len < 0)) {
            kmem_cache_free(names_cachep, kname);
            kfree(result);
            return static_cast<struct filename *>(ERR_PTR(len));
        }
        if (unlikely(len == PATH_MAX)) {
            kmem_cache_free(names_cachep, kname);
            kfree(result);
            return static_cast<struct filename *>(ERR_PTR(-ENAMETOOLONG));
        }
    }
    result->refcnt = 1;
    if (unlikely(!len)) {
        if (empty)
            *empty = 1;
        if (!(flags & LOOKUP_EMPTY)) {
            putname(result);
            return static_cast<struct filename *>(ERR_PTR(-ENOENT));
        }
    }
    result->uptr = filename;
    result->aname = nullptr;
    return result;
}

struct filename *getname(const char *filename) { return getname_flags(filename, 0, nullptr); }

struct filename *getname_kernel(const char *filename)
{
    size_t len = strlen(filename) + 1;
    struct filename *result = static_cast<struct filename *>(kmem_cache_alloc(names_cache(), GFP_KERNEL));
    if (!result)
        return static_cast<struct filename *>(ERR_PTR(-ENOMEM));
    if (len <= EMBEDDED_NAME_MAX) {
        result->name = (char *)result->iname;
    } else if (len <= PATH_MAX) {
        struct filename *tmp = static_cast<struct filename *>(kmalloc(sizeof(*tmp), GFP_KERNEL));
        if (!tmp) {
            kmem_cache_free(names_cachep, result);
            return static_cast<struct filename *>(ERR_PTR(-ENOMEM));
        }
        tmp->name = (char *)result;
        result = tmp;
    } else {
        kmem_cache_free(names_cachep, result);
        return static_cast<struct filename *>(ERR_PTR(-ENAMETOOLONG));
    }
    memcpy((char *)result->name, filename, len);
    result->uptr = nullptr;
    result->aname = nullptr;
    result->refcnt = 1;
    return result;
}

void putname(struct filename *name)
{
    BUG_ON(name->refcnt <= 0);
    if (--name->refcnt > 0)
        return;
    if (name->name != name->iname) {
        kmem_cache_free(names_cachep, (void *)name->name);
        kfree(name);
    } else {
        kmem_cache_free(names_cachep, name);
    }
}

/* Permissions */
int generic_permission(struct inode *inode, int mask)
{
    unsigned int mode = inode->i_mode;
    mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
    if (current_fsuid() == inode->i_uid)
        mode >>= 6;
    else if (in_group_p(inode->i_gid))
        mode >>= 3;
    if ((mask & ~mode & 7) == 0)
        return 0;
    if (S_ISDIR(inode->i_mode)) {
        if (capable(CAP_DAC_OVERRIDE))
            return 0;
        if (!(mask & MAY_WRITE) && capable(CAP_DAC_READ_SEARCH))
            return 0;
        return -EACCES;
    }
    if (!(mask & MAY_EXEC) || (inode->i_mode & 0111))
        if (capable(CAP_DAC_OVERRIDE))
            return 0;
    if (mask == MAY_READ && capable(CAP_DAC_READ_SEARCH))
        return 0;
    return -EACCES;
}

int __inode_permission(struct inode *inode, int mask)
{
    if ((mask & MAY_WRITE) && IS_IMMUTABLE(inode))
        return -EACCES;
    if (likely(inode->i_opflags & IOP_FASTPERM))
        return generic_permission(inode, mask);
    if (inode->i_op->permission)
        return inode->i_op->permission(inode, mask);
    spin_lock(&inode->i_lock);
    inode->i_opflags |= IOP_FASTPERM;
    spin_unlock(&inode->i_lock);
    return generic_permission(inode, mask);
}

int inode_permission(struct inode *inode, int mask)
{
    if ((mask & MAY_WRITE) && IS_RDONLY(inode)) {
        umode_t mode = inode->i_mode;
        if (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode))
            return -EROFS;
    }
    return __inode_permission(inode, mask);
}

static bool atomic_inc_unless_negative(atomic_t *p)
{
    for (int v = atomic_read(p); v >= 0;) {
        int old = atomic_cmpxchg(p, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
    return false;
}

static bool atomic_dec_unless_positive(atomic_t *p)
{
    for (int v = atomic_read(p); v <= 0;) {
        int old = atomic_cmpxchg(p, v, v - 1);
        if (old == v)
            return true;
        v = old;
    }
    return false;
}

int get_write_access(struct inode *inode)
{
    return atomic_inc_unless_negative(&inode->i_writecount) ? 0 : -ETXTBSY;
}

void put_write_access(struct inode *inode) { atomic_dec(&inode->i_writecount); }

int deny_write_access(struct file *file)
{
    return atomic_dec_unless_positive(&file_inode(file)->i_writecount) ? 0 : -ETXTBSY;
}

void allow_write_access(struct file *file)
{
    if (file)
        atomic_inc(&file_inode(file)->i_writecount);
}

/* The walk. It starts lock-free (LOOKUP_RCU): no references and no locks,
 * every step checked against the sequence counts of the dentries, of the
 * mount tree and of the task's root and working directory. What cannot be
 * done that way switches the walk to references (unlazy_walk), which
 * always completes; a lock-free walk that had to give up entirely
 * (-ECHILD) is repeated with references by its caller. */
static inline bool walk_rcu(const struct walk_state *nd) { return nd->flags & LOOKUP_RCU; }

// Leaves lock-free mode holding nothing; the position is forgotten.
static void drop_rcu(struct walk_state *nd)
{
    nd->flags &= ~LOOKUP_RCU;
    if (!(nd->flags & LOOKUP_ROOT))
        nd->root.mnt = nullptr;
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
    rcu_read_unlock();
}

static void path_put_conditional(struct path *path, struct walk_state *nd)
{
    dput(path->dentry);
    if (path->mnt != nd->path.mnt)
        mntput(path->mnt);
}

static void path_to_walk(struct path *path, struct walk_state *nd)
{
    if (!walk_rcu(nd)) {
        dput(nd->path.dentry);
        if (nd->path.mnt != path->mnt)
            mntput(nd->path.mnt);
    }
    nd->path.mnt = path->mnt;
    nd->path.dentry = path->dentry;
}

// Ends a failed walk; safe to call again.
static void terminate_walk(struct walk_state *nd)
{
    if (walk_rcu(nd)) {
        drop_rcu(nd);
        return;
    }
    path_put(&nd->path);
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
}

static void set_root(struct walk_state *nd)
{
    if (!nd->root.mnt)
        get_fs_root(current->fs, &nd->root);
}

// The task's root without references, read consistently; nd->seq is
// the root dentry's count.
static unsigned set_root_rcu(struct walk_state *nd)
{
    struct fs_struct *fs = current->fs;
    unsigned seq, res;
    do {
        seq = raw_seqcount_begin(&fs->seq);
        nd->root = fs->root;
        res = raw_seqcount_begin(&nd->root.dentry->d_seq);
    } while (read_seqcount_retry(&fs->seq, seq));
    return res;
}

/* Switches a lock-free walk to references: on the position (and on the
 * child about to become it), and on the root it read. -ECHILD when what
 * was read has changed meanwhile; the walk is then in reference mode
 * (or still lock-free when even the mount could not be kept) and the
 * caller ends it. */
static int unlazy_walk(struct walk_state *nd, struct dentry *dentry)
{
    struct dentry *parent = nd->path.dentry;
    if (legitimize_mnt(nd->path.mnt, nd->m_seq))
        return -ECHILD;
    nd->flags &= ~LOOKUP_RCU;
    bool ok = true, got_child = false;
    if (!lockref_get_not_dead(&parent->d_lockref)) {
        nd->path.dentry = nullptr;
        ok = false;
    } else if (!dentry) {
        ok = !read_seqcount_retry(&parent->d_seq, nd->seq);
    } else if (!lockref_get_not_dead(&dentry->d_lockref)) {
        ok = false;
    } else {
        got_child = true;
        ok = !read_seqcount_retry(&dentry->d_seq, nd->seq);
    }
    if (ok && nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
        struct fs_struct *fs = current->fs;
        spin_lock(&fs->lock);
        if (nd->root.mnt != fs->root.mnt || nd->root.dentry != fs->root.dentry)
            ok = false;
        else
            path_get(&nd->root);
        spin_unlock(&fs->lock);
    }
    rcu_read_unlock();
    if (ok)
        return 0;
    if (got_child)
        dput(dentry);
    if (!(nd->flags & LOOKUP_ROOT))
        nd->root.mnt = nullptr;
    return -ECHILD;
}

// The final position gets its references; a failure leaves nothing held.
static int complete_walk(struct walk_state *nd)
{
    struct dentry *dentry = nd->path.dentry;
    if (walk_rcu(nd)) {
        struct vfsmount *mnt = nd->path.mnt;
        if (!(nd->flags & LOOKUP_ROOT))
            nd->root.mnt = nullptr;
        if (legitimize_mnt(mnt, nd->m_seq)) {
            drop_rcu(nd);
            return -ECHILD;
        }
        nd->flags &= ~LOOKUP_RCU;
        bool got = lockref_get_not_dead(&dentry->d_lockref);
        bool ok = got && !read_seqcount_retry(&dentry->d_seq, nd->seq);
        rcu_read_unlock();
        if (!ok) {
            if (got)
                dput(dentry);
            mntput(mnt);
            nd->path.mnt = nullptr;
            nd->path.dentry = nullptr;
            return -ECHILD;
        }
    }
    if (likely(!(nd->flags & LOOKUP_JUMPED)))
        return 0;
    if (likely(!(dentry->d_flags & DCACHE_OP_WEAK_REVALIDATE)))
        return 0;
    int status = dentry->d_op->weak_revalidate(dentry, nd->flags);
    if (status > 0)
        return 0;
    if (!status)
        status = -ESTALE;
    terminate_walk(nd);
    return status;
}

static int may_lookup(struct walk_state *nd)
{
    if (walk_rcu(nd)) {
        struct inode *inode = nd->inode;
        // Permission operations are asked only with references held.
        if (likely(inode->i_opflags & IOP_FASTPERM) || !inode->i_op->permission) {
            int err = inode_permission(inode, MAY_EXEC | MAY_NOT_BLOCK);
            if (err != -ECHILD)
                return err;
        }
        if (unlazy_walk(nd, nullptr))
            return -ECHILD;
    }
    return inode_permission(nd->inode, MAY_EXEC);
}

static struct dentry *lookup_dcache(struct qstr *name, struct dentry *dir, unsigned int flags, bool *need_lookup)
{
    *need_lookup = false;
    struct dentry *dentry = d_lookup(dir, name);
    if (dentry) {
        if (dentry->d_flags & DCACHE_OP_REVALIDATE) {
            int error = dentry->d_op->revalidate(dentry, flags);
            if (unlikely(error <= 0)) {
                if (error < 0) {
                    dput(dentry);
                    return static_cast<struct dentry *>(ERR_PTR(error));
                }
                d_invalidate(dentry);
                dput(dentry);
                dentry = nullptr;
            }
        }
    }
    if (!dentry) {
        dentry = d_alloc(dir, name);
        if (unlikely(!dentry))
            return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
        *need_lookup = true;
    }
    return dentry;
}

static struct dentry *lookup_real(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (unlikely(IS_DEADDIR(dir))) {
        dput(dentry);
        return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
    }
    struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
    if (unlikely(old)) {
        dput(dentry);
        dentry = old;
    }
    return dentry;
}

static struct dentry *__lookup_hash(struct qstr *name, struct dentry *base, unsigned int flags)
{
    bool need_lookup;
    struct dentry *dentry = lookup_dcache(name, base, flags, &need_lookup);
    if (!need_lookup || IS_ERR(dentry))
        return dentry;
    return lookup_real(base->d_inode, dentry, flags);
}

// An automount point: the file system makes the mount, which is then put
// on the point. 0 means go on with the (possibly new) position.
static int follow_automount(struct path *path, struct walk_state *nd, bool *need_mntput)
{
    if (!path->dentry->d_op || !path->dentry->d_op->d_automount)
        return -EREMOTE;
    // A plain stat of the point itself does not mount.
    if (!(nd->flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE |
                       LOOKUP_AUTOMOUNT)) &&
        path->dentry->d_inode)
        return -EISDIR;
    nd->total_link_count++;
    if (nd->total_link_count >= MAXSYMLINKS)
        return -ELOOP;
    struct vfsmount *mnt = path->dentry->d_op->d_automount(path);
    if (IS_ERR(mnt)) {
        if (PTR_ERR(mnt) == -EISDIR && (nd->flags & LOOKUP_PARENT))
            return -EREMOTE;
        return PTR_ERR(mnt);
    }
    if (!mnt) // another task mounted there
        return 0;
    if (!*need_mntput) {
        mntget(path->mnt);
        *need_mntput = true;
    }
    int err = finish_automount(mnt, path);
    switch (err) {
    case -EBUSY: // someone else mounted first
        return 0;
    case 0:
        path_put(path);
        path->mnt = mnt;
        path->dentry = dget(mnt->mnt_root);
        return 0;
    default:
        return err;
    }
}

// Crosses the mounts stacked on a path, triggering automounts; 1 when it
// moved to another mount.
static int follow_managed(struct path *path, struct walk_state *nd)
{
    struct vfsmount *mnt = path->mnt;
    bool need_mntput = false;
    int ret = 0;
    unsigned managed;
    while (managed = READ_ONCE(path->dentry->d_flags), managed &= DCACHE_MANAGED_DENTRY, unlikely(managed != 0)) {
        if (managed & DCACHE_MANAGE_TRANSIT) {
            ret = path->dentry->d_op->d_manage(path->dentry, false);
            if (ret < 0)
                break;
        }
        if (managed & DCACHE_MOUNTED) {
            struct vfsmount *mounted = lookup_mnt(path);
            if (mounted) {
                dput(path->dentry);
                if (need_mntput)
                    mntput(path->mnt);
                path->mnt = mounted;
                path->dentry = dget(mounted->mnt_root);
                need_mntput = true;
                continue;
            }
        }
        if (managed & DCACHE_NEED_AUTOMOUNT) {
            ret = follow_automount(path, nd, &need_mntput);
            if (ret < 0)
                break;
            continue;
        }
        break;
    }
    if (need_mntput && path->mnt == mnt)
        mntput(path->mnt);
    if (ret == -EISDIR)
        ret = 0;
    return ret < 0 ? ret : need_mntput;
}

static void follow_mount(struct path *path)
{
    while (d_mountpoint(path->dentry)) {
        struct vfsmount *mounted = lookup_mnt(path);
        if (!mounted)
            break;
        dput(path->dentry);
        mntput(path->mnt);
        path->mnt = mounted;
        path->dentry = dget(mounted->mnt_root);
    }
}

// Lock-free crossing of the mounts stacked on *path; false when it has to
// be done with references.
static bool __follow_mount_rcu(struct walk_state *nd, struct path *path, struct inode **inode)
{
    for (;;) {
        unsigned flags = READ_ONCE(path->dentry->d_flags);
        if (unlikely(flags & DCACHE_MANAGE_TRANSIT))
            return false;
        if (!(flags & DCACHE_MOUNTED))
            break;
        struct mount *mounted = __lookup_mnt(path->mnt, path->dentry);
        if (!mounted)
            break;
        path->mnt = &mounted->mnt;
        path->dentry = READ_ONCE(mounted->mnt.mnt_root);
        nd->flags |= LOOKUP_JUMPED;
        nd->seq = raw_seqcount_begin(&path->dentry->d_seq);
        *inode = READ_ONCE(path->dentry->d_inode);
    }
    return !mount_seq_retry(nd->m_seq) && !(READ_ONCE(path->dentry->d_flags) & DCACHE_NEED_AUTOMOUNT);
}

static int follow_dotdot_rcu(struct walk_state *nd)
{
    struct inode *inode = nd->inode;
    if (!nd->root.mnt)
        set_root_rcu(nd);
    for (;;) {
        if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            struct dentry *old = nd->path.dentry;
            struct dentry *parent = READ_ONCE(old->d_parent);
            unsigned seq = raw_seqcount_begin(&parent->d_seq);
            inode = READ_ONCE(parent->d_inode);
            if (read_seqcount_retry(&old->d_seq, nd->seq))
                goto failed;
            nd->path.dentry = parent;
            nd->seq = seq;
            // Whether a bind mount of a subdirectory still reaches it is
            // decided with references.
            if (unlikely(nd->path.mnt->mnt_root != nd->path.mnt->mnt_sb->s_root))
                goto failed;
            break;
        }
        struct mount *mnt = real_mount(nd->path.mnt);
        struct mount *mparent = READ_ONCE(mnt->mnt_parent);
        struct dentry *mountpoint = READ_ONCE(mnt->mnt_mountpoint);
        struct inode *inode2 = READ_ONCE(mountpoint->d_inode);
        unsigned seq = raw_seqcount_begin(&mountpoint->d_seq);
        if (mount_seq_retry(nd->m_seq))
            goto failed;
        if (&mparent->mnt == nd->path.mnt)
            break;
        nd->path.dentry = mountpoint;
        nd->path.mnt = &mparent->mnt;
        inode = inode2;
        nd->seq = seq;
    }
    while (unlikely(d_mountpoint(nd->path.dentry))) {
        struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
        if (!mounted)
            break;
        nd->path.mnt = &mounted->mnt;
        nd->path.dentry = READ_ONCE(mounted->mnt.mnt_root);
        inode = READ_ONCE(nd->path.dentry->d_inode);
        nd->seq = raw_seqcount_begin(&nd->path.dentry->d_seq);
        if (mount_seq_retry(nd->m_seq))
            goto failed;
    }
    nd->inode = inode;
    return 0;
failed:
    drop_rcu(nd);
    return -ECHILD;
}

static int follow_dotdot(struct walk_state *nd)
{
    set_root(nd);
    for (;;) {
        struct dentry *old = nd->path.dentry;
        if (old == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (old != nd->path.mnt->mnt_root) {
            nd->path.dentry = dget_parent(nd->path.dentry);
            dput(old);
            if (nd->path.mnt->mnt_root != nd->path.mnt->mnt_sb->s_root &&
                !is_subdir(nd->path.dentry, nd->path.mnt->mnt_root))
                return -ENOENT;
            break;
        }
        if (!follow_up(&nd->path))
            break;
    }
    follow_mount(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
    return 0;
}

static int handle_dots(struct walk_state *nd, int type)
{
    if (type == LAST_DOTDOT)
        return walk_rcu(nd) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
    return 0;
}

// 0 with the path and inode of the component, 1 when it is not cached
// (the walk is then in reference mode), or an error.
static int lookup_fast(struct walk_state *nd, struct path *path, struct inode **inode)
{
    struct dentry *parent = nd->path.dentry;
    struct dentry *dentry;
    if (walk_rcu(nd)) {
        unsigned seq;
        dentry = __d_lookup_rcu(parent, &nd->last, &seq);
        if (!dentry) {
            if (unlazy_walk(nd, nullptr))
                return -ECHILD;
            return 1;
        }
        struct inode *child_inode = READ_ONCE(dentry->d_inode);
        bool negative = d_is_negative(dentry);
        if (read_seqcount_retry(&dentry->d_seq, seq))
            return -ECHILD;
        if (read_seqcount_retry(&parent->d_seq, nd->seq))
            return -ECHILD;
        nd->seq = seq;
        // Revalidation is left to reference mode, where every file
        // system's operation may sleep.
        if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE))
            goto unlazy;
        if (negative)
            return -ENOENT;
        {
            struct path p = {nd->path.mnt, dentry};
            unsigned jumped = nd->flags & LOOKUP_JUMPED;
            struct inode *i = child_inode;
            if (likely(__follow_mount_rcu(nd, &p, &i))) {
                *path = p;
                *inode = i;
                return 0;
            }
            nd->flags = (nd->flags & ~LOOKUP_JUMPED) | jumped;
            nd->seq = seq;
        }
    unlazy:
        if (unlazy_walk(nd, dentry))
            return -ECHILD;
    } else {
        dentry = __d_lookup(parent, &nd->last);
        if (!dentry)
            return 1;
    }
    if (unlikely(dentry->d_flags & DCACHE_OP_REVALIDATE)) {
        int status = dentry->d_op->revalidate(dentry, nd->flags);
        if (unlikely(status <= 0)) {
            if (status < 0) {
                dput(dentry);
                return status;
            }
            d_invalidate(dentry);
            dput(dentry);
            return 1;
        }
    }
    if (unlikely(d_is_negative(dentry))) {
        dput(dentry);
        return -ENOENT;
    }
    path->mnt = nd->path.mnt;
    path->dentry = dentry;
    int err = follow_managed(path, nd);
    if (unlikely(err < 0)) {
        path_put_conditional(path, nd);
        return err;
    }
    if (err)
        nd->flags |= LOOKUP_JUMPED;
    *inode = path->dentry->d_inode;
    return 0;
}

static int lookup_slow(struct walk_state *nd, struct path *path)
{
    struct dentry *parent = nd->path.dentry;
    inode_lock(parent->d_inode);
    struct dentry *dentry = __lookup_hash(&nd->last, parent, nd->flags);
    inode_unlock(parent->d_inode);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    path->mnt = nd->path.mnt;
    path->dentry = dentry;
    int err = follow_managed(path, nd);
    if (unlikely(err < 0)) {
        path_put_conditional(path, nd);
        return err;
    }
    if (err)
        nd->flags |= LOOKUP_JUMPED;
    return 0;
}

enum { WALK_FOLLOW = 1 };

// A symbolic link is followed with references: the walk switches to them
// here if it has not already. -ECHILD when it cannot.
static int link_to_follow(struct walk_state *nd, struct path *path, struct inode *inode, struct path *link)
{
    if (walk_rcu(nd)) {
        if (path->mnt != nd->path.mnt || unlazy_walk(nd, path->dentry))
            return -ECHILD;
        if (unlikely(path->dentry->d_inode != inode)) {
            dput(path->dentry);
            return -ECHILD;
        }
    }
    if (nd->path.mnt == path->mnt)
        mntget(path->mnt);
    *link = *path;
    return 1;
}

// 0 with the position moved, 1 with a symbolic link left in *link, or an
// error with the walk ended.
static int walk_component(struct walk_state *nd, struct path *link, int flags)
{
    struct path path;
    struct inode *inode;
    int err;
    if (unlikely(nd->last_type != LAST_NORM)) {
        err = handle_dots(nd, nd->last_type);
        if (err)
            terminate_walk(nd);
        return err;
    }
    err = lookup_fast(nd, &path, &inode);
    if (unlikely(err)) {
        if (err < 0)
            goto out_err;
        err = lookup_slow(nd, &path);
        if (err < 0)
            goto out_err;
        inode = path.dentry->d_inode;
        err = -ENOENT;
        if (d_is_negative(path.dentry)) {
            path_to_walk(&path, nd);
            goto out_err;
        }
    }
    if ((flags & WALK_FOLLOW) && d_is_symlink(path.dentry)) {
        err = link_to_follow(nd, &path, inode, link);
        if (err < 0)
            goto out_err;
        return err;
    }
    path_to_walk(&path, nd);
    nd->inode = inode;
    return 0;
out_err:
    terminate_walk(nd);
    return err;
}

static int link_path_walk(const char *name, struct walk_state *nd);

// Follows the link at *link: moves the position to where its text leads,
// leaving the last component of the text for the caller. *cookie is
// released with put_link. Reference mode only.
static int follow_link(struct path *link, struct walk_state *nd, void **cookie)
{
    struct dentry *dentry = link->dentry;
    *cookie = nullptr;
    if (nd->total_link_count >= MAXSYMLINKS) {
        path_put(link);
        terminate_walk(nd);
        return -ELOOP;
    }
    cond_resched();
    nd->total_link_count++;
    touch_atime(link);
    nd_set_link(nd, nullptr);
    nd->last_type = LAST_BIND;
    void *c = dentry->d_inode->i_op->follow_link(dentry, nd);
    if (IS_ERR(c)) {
        path_put(link);
        terminate_walk(nd);
        return PTR_ERR(c);
    }
    *cookie = c;
    char *s = nd_get_link(nd);
    int error = 0;
    if (s) {
        if (IS_ERR(s)) {
            error = PTR_ERR(s);
        } else {
            if (*s == '/') {
                set_root(nd);
                path_put(&nd->path);
                nd->path = nd->root;
                path_get(&nd->root);
                nd->flags |= LOOKUP_JUMPED;
            }
            nd->inode = nd->path.dentry->d_inode;
            error = link_path_walk(s, nd);
        }
    }
    if (error) {
        struct inode *inode = dentry->d_inode;
        if (inode->i_op->put_link)
            inode->i_op->put_link(dentry, nd, c);
        path_put(link);
        terminate_walk(nd);
        *cookie = nullptr;
        return error;
    }
    return 0;
}

static void put_link(struct walk_state *nd, struct path *link, void *cookie)
{
    struct inode *inode = link->dentry->d_inode;
    if (inode->i_op->put_link)
        inode->i_op->put_link(link->dentry, nd, cookie);
    path_put(link);
}

// A link met before the last component: follow it and the links its last
// component leads to.
static int nested_symlink(struct path *path, struct walk_state *nd)
{
    if (nd->depth >= MAX_NESTED_LINKS) {
        path_put(path);
        terminate_walk(nd);
        return -ELOOP;
    }
    nd->depth++;
    int res;
    do {
        struct path link = *path;
        void *cookie;
        res = follow_link(&link, nd, &cookie);
        if (res)
            break;
        res = walk_component(nd, path, WALK_FOLLOW);
        put_link(nd, &link, cookie);
    } while (res > 0);
    nd->depth--;
    return res;
}

// Walks every component but the last; leaves the last in nd->last. On an
// error the walk has been ended.
static int link_path_walk(const char *name, struct walk_state *nd)
{
    while (*name == '/')
        name++;
    if (!*name)
        return 0;
    for (;;) {
        int err = may_lookup(nd);
        if (err) {
            terminate_walk(nd);
            return err;
        }
        unsigned long hash = 0;
        unsigned len = 0;
        unsigned char c;
        while ((c = name[len]) != 0 && c != '/') {
            hash = (hash + (c << 4) + (c >> 4)) * 11;
            len++;
        }
        int type = LAST_NORM;
        if (name[0] == '.') {
            if (len == 2 && name[1] == '.') {
                type = LAST_DOTDOT;
                nd->flags |= LOOKUP_JUMPED;
            } else if (len == 1) {
                type = LAST_DOT;
            }
        }
        if (likely(type == LAST_NORM)) {
            struct dentry *parent = nd->path.dentry;
            nd->flags &= ~LOOKUP_JUMPED;
            if (unlikely(parent->d_flags & DCACHE_OP_HASH)) {
                struct qstr q = {(u32)hash, len, (const unsigned char *)name};
                err = parent->d_op->hash(parent, &q);
                if (err < 0) {
                    terminate_walk(nd);
                    return err;
                }
                hash = q.hash;
                len = q.len;
            }
        }
        nd->last.hash = (u32)hash;
        nd->last.len = len;
        nd->last.name = (const unsigned char *)name;
        nd->last_type = type;
        name += len;
        if (!*name)
            return 0;
        do {
            name++;
        } while (unlikely(*name == '/'));
        if (!*name)
            return 0;  // trailing slashes: the caller sees a character after last
        struct path link;
        err = walk_component(nd, &link, WALK_FOLLOW);
        if (err < 0)
            return err;
        if (err) {
            err = nested_symlink(&link, nd);
            if (err)
                return err;
        }
        if (!d_can_lookup(nd->path.dentry)) {
            terminate_walk(nd);
            return -ENOTDIR;
        }
    }
}

static int path_init(int dfd, const char *s, unsigned int flags, struct walk_state *nd)
{
    nd->last_type = LAST_ROOT;
    nd->flags = flags | LOOKUP_JUMPED | LOOKUP_PARENT;
    nd->depth = 0;
    nd->total_link_count = 0;
    nd->base_file = nullptr;
    if (flags & LOOKUP_ROOT) {
        struct dentry *root = nd->root.dentry;
        if (*s) {
            if (!d_can_lookup(root))
                return -ENOTDIR;
            int retval = inode_permission(root->d_inode, MAY_EXEC);
            if (retval)
                return retval;
        }
        nd->path = nd->root;
        nd->inode = root->d_inode;
        if (flags & LOOKUP_RCU) {
            rcu_read_lock();
            nd->seq = raw_seqcount_begin(&root->d_seq);
            nd->m_seq = read_mount_seq();
        } else {
            path_get(&nd->path);
        }
        return 0;
    }
    nd->root.mnt = nullptr;
    nd->root.dentry = nullptr;
    nd->m_seq = read_mount_seq();
    if (*s == '/') {
        if (flags & LOOKUP_RCU) {
            rcu_read_lock();
            nd->seq = set_root_rcu(nd);
            nd->path = nd->root;
        } else {
            set_root(nd);
            nd->path = nd->root;
            path_get(&nd->path);
        }
    } else if (dfd == AT_FDCWD) {
        if (flags & LOOKUP_RCU) {
            struct fs_struct *fs = current->fs;
            unsigned seq;
            rcu_read_lock();
            do {
                seq = raw_seqcount_begin(&fs->seq);
                nd->path = fs->pwd;
                nd->seq = raw_seqcount_begin(&nd->path.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(current->fs, &nd->path);
        }
    } else {
        struct fd f = fdget_raw(dfd);
        if (!f.file)
            return -EBADF;
        struct dentry *dentry = f.file->f_path.dentry;
        if (*s && !d_can_lookup(dentry)) {
            fdput(f);
            return -ENOTDIR;
        }
        nd->path = f.file->f_path;
        if (flags & LOOKUP_RCU) {
            // The descriptor's reference (if one was taken) pins the
            // starting point until the walk ends.
            if (f.flags & FDPUT_FPUT)
                nd->base_file = f.file;
            rcu_read_lock();
            nd->seq = raw_seqcount_begin(&nd->path.dentry->d_seq);
        } else {
            path_get(&nd->path);
            fdput(f);
        }
    }
    nd->inode = nd->path.dentry->d_inode;
    if (!(flags & LOOKUP_RCU))
        return 0;
    if (likely(!read_seqcount_retry(&nd->path.dentry->d_seq, nd->seq)))
        return 0;
    drop_rcu(nd);
    return -ECHILD;
}

// Releases what the walk itself took: the starting file and its own root.
static void path_cleanup(struct walk_state *nd)
{
    if (nd->root.mnt && !(nd->flags & LOOKUP_ROOT)) {
        path_put(&nd->root);
        nd->root.mnt = nullptr;
    }
    if (nd->base_file) {
        fput(nd->base_file);
        nd->base_file = nullptr;
    }
}

static int lookup_last(struct walk_state *nd, struct path *path)
{
    if (nd->last_type == LAST_NORM && nd->last.name[nd->last.len])
        nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
    nd->flags &= ~LOOKUP_PARENT;
    return walk_component(nd, path, (nd->flags & LOOKUP_FOLLOW) ? WALK_FOLLOW : 0);
}

// Called in reference mode with a link to follow at the last component.
static int may_follow_link(struct path *link, struct walk_state *nd)
{
    if (!sysctl_protected_symlinks)
        return 0;
    struct inode *inode = link->dentry->d_inode;
    if (current_fsuid() == inode->i_uid)
        return 0;
    struct inode *parent = nd->path.dentry->d_inode;
    if ((parent->i_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return 0;
    if (parent->i_uid == inode->i_uid)
        return 0;
    path_put(link);  // a link to follow holds its own mount reference
    path_put(&nd->path);
    return -EACCES;
}

static int path_lookupat(int dfd, const struct filename *name, unsigned int flags, struct walk_state *nd)
{
    int err = path_init(dfd, name->name, flags, nd);
    if (!err)
        err = link_path_walk(name->name, nd);
    if (!err && !(flags & LOOKUP_PARENT)) {
        struct path path;
        err = lookup_last(nd, &path);
        while (err > 0) {
            void *cookie;
            struct path link = path;
            err = may_follow_link(&link, nd);
            if (unlikely(err))
                break;
            nd->flags |= LOOKUP_PARENT;
            err = follow_link(&link, nd, &cookie);
            if (err)
                break;
            err = lookup_last(nd, &path);
            put_link(nd, &link, cookie);
        }
    }
    if (!err)
        err = complete_walk(nd);
    if (!err && (nd->flags & LOOKUP_DIRECTORY)) {
        if (!d_can_lookup(nd->path.dentry)) {
            path_put(&nd->path);
            err = -ENOTDIR;
        }
    }
    path_cleanup(nd);
    return err;
}

// Walks that gave up lock-free and ran again with references.
unsigned long walk_restarts;

// Lock-free first; again with references when that gave up; once more
// with strict revalidation when the file system found its cache stale.
static int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct walk_state *nd)
{
    int retval = path_lookupat(dfd, name, flags | LOOKUP_RCU, nd);
    if (unlikely(retval == -ECHILD)) {
        walk_restarts++;
        retval = path_lookupat(dfd, name, flags, nd);
    }
    if (unlikely(retval == -ESTALE))
        retval = path_lookupat(dfd, name, flags | LOOKUP_REVAL, nd);
    return retval;
}

/* Naming a mount point: the walk stops on the dentry the name leads to and
 * crosses only mounts stacked on it, never an automount, and uses a cached
 * entry as it is (unmount must reach a mount on a stale name). */
static int mountpoint_last(struct walk_state *nd, struct path *path)
{
    if (walk_rcu(nd) && unlazy_walk(nd, nullptr)) {
        terminate_walk(nd);
        return -ECHILD;
    }
    nd->flags &= ~LOOKUP_PARENT;
    struct dentry *dir = nd->path.dentry, *dentry;
    if (unlikely(nd->last_type != LAST_NORM)) {
        int error = handle_dots(nd, nd->last_type);
        if (error) {
            terminate_walk(nd);
            return error;
        }
        dentry = dget(nd->path.dentry);
    } else {
        inode_lock(dir->d_inode);
        dentry = d_lookup(dir, &nd->last);
        if (!dentry) {
            dentry = d_alloc(dir, &nd->last);
            if (!dentry) {
                inode_unlock(dir->d_inode);
                terminate_walk(nd);
                return -ENOMEM;
            }
            dentry = lookup_real(dir->d_inode, dentry, nd->flags);
            if (IS_ERR(dentry)) {
                inode_unlock(dir->d_inode);
                terminate_walk(nd);
                return PTR_ERR(dentry);
            }
        }
        inode_unlock(dir->d_inode);
    }
    if (d_is_negative(dentry)) {
        dput(dentry);
        terminate_walk(nd);
        return -ENOENT;
    }
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    mntget(path->mnt);
    if ((nd->flags & LOOKUP_FOLLOW) && d_is_symlink(dentry))
        return 1;
    follow_mount(path);
    return 0;
}

static int path_mountpoint(int dfd, const struct filename *name, struct path *path, unsigned int flags)
{
    struct walk_state nd;
    int err = path_init(dfd, name->name, flags, &nd);
    if (!err)
        err = link_path_walk(name->name, &nd);
    if (!err) {
        err = mountpoint_last(&nd, path);
        while (err > 0) {
            void *cookie;
            struct path link = *path;
            err = may_follow_link(&link, &nd);
            if (unlikely(err))
                break;
            nd.flags |= LOOKUP_PARENT;
            err = follow_link(&link, &nd, &cookie);
            if (err)
                break;
            err = mountpoint_last(&nd, path);
            put_link(&nd, &link, cookie);
        }
        // The walk's own position goes; the result is the caller's.
        if (err >= 0)
            terminate_walk(&nd);
    }
    path_cleanup(&nd);
    return err;
}

static int filename_mountpoint(int dfd, struct filename *name, struct path *path, unsigned int flags)
{
    if (IS_ERR(name))
        return PTR_ERR(name);
    int error = path_mountpoint(dfd, name, path, flags | LOOKUP_RCU);
    if (unlikely(error == -ECHILD)) {
        walk_restarts++;
        error = path_mountpoint(dfd, name, path, flags);
    }
    if (unlikely(error == -ESTALE))
        error = path_mountpoint(dfd, name, path, flags | LOOKUP_REVAL);
    putname(name);
    return error;
}

int user_path_mountpoint_at(int dfd, const char *name, unsigned int flags, struct path *path)
{
    return filename_mountpoint(dfd, getname(name), path, flags);
}

int kern_path_mountpoint(int dfd, const char *name, struct path *path, unsigned int flags)
{
    return filename_mountpoint(dfd, getname_kernel(name), path, flags);
}

static int do_path_lookup(int dfd, const char *name, unsigned int flags, struct walk_state *nd)
{
    struct filename *filename = getname_kernel(name);
    if (IS_ERR(filename))
        return PTR_ERR(filename);
    int retval = filename_lookup(dfd, filename, flags, nd);
    putname(filename);
    return retval;
}

int kern_path(const char *name, unsigned int flags, struct path *path)
{
    struct walk_state nd;
    int res = do_path_lookup(AT_FDCWD, name, flags, &nd);
    if (!res)
        *path = nd.path;
    return res;
}

int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path)
{
    struct walk_state nd;
    nd.root.dentry = dentry;
    nd.root.mnt = mnt;
    BUG_ON(flags & LOOKUP_PARENT);
    int err = do_path_lookup(AT_FDCWD, name, flags | LOOKUP_ROOT, &nd);
    if (!err)
        *path = nd.path;
    return err;
}

int user_path_at_empty(int dfd, const char *name, unsigned flags, struct path *path, int *empty)
{
    struct filename *tmp = getname_flags(name, flags, empty);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);
    struct walk_state nd;
    BUG_ON(flags & LOOKUP_PARENT);
    int err = filename_lookup(dfd, tmp, flags, &nd);
    putname(tmp);
    if (!err)
        *path = nd.path;
    return err;
}

int user_path_at(int dfd, const char *name, unsigned flags, struct path *path)
{
    return user_path_at_empty(dfd, name, flags, path, nullptr);
}

static int user_path_parent(int dfd, struct filename *name, struct walk_state *nd, unsigned int flags)
{
    return filename_lookup(dfd, name, flags | LOOKUP_PARENT, nd);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    struct qstr this_;
    this_.name = (const unsigned char *)name;
    this_.len = len;
    this_.hash = full_name_hash(this_.name, len);
    if (!len)
        return static_cast<struct dentry *>(ERR_PTR(-EACCES));
    if (unlikely(name[0] == '.')) {
        if (len < 2 || (len == 2 && name[1] == '.'))
            return static_cast<struct dentry *>(ERR_PTR(-EACCES));
    }
    while (len--) {
        unsigned int c = *(const unsigned char *)name++;
        if (c == '/' || c == '\0')
            return static_cast<struct dentry *>(ERR_PTR(-EACCES));
    }
    if (base->d_flags & DCACHE_OP_HASH) {
        int err = base->d_op->hash(base, &this_);
        if (err < 0)
            return static_cast<struct dentry *>(ERR_PTR(err));
    }
    int err = inode_permission(base->d_inode, MAY_EXEC);
    if (err)
        return static_cast<struct dentry *>(ERR_PTR(err));
    return __lookup_hash(&this_, base, 0);
}

struct dentry *kern_path_locked(const char *name, struct path *path)
{
    struct walk_state nd;
    int err = do_path_lookup(AT_FDCWD, name, LOOKUP_PARENT, &nd);
    if (err)
        return static_cast<struct dentry *>(ERR_PTR(err));
    if (nd.last_type != LAST_NORM) {
        path_put(&nd.path);
        return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
    }
    inode_lock(nd.path.dentry->d_inode);
    struct dentry *d = __lookup_hash(&nd.last, nd.path.dentry, 0);
    if (IS_ERR(d)) {
        inode_unlock(nd.path.dentry->d_inode);
        path_put(&nd.path);
        return d;
    }
    *path = nd.path;
    return d;
}

int follow_down(struct path *path)
{
    follow_mount(path);
    return 0;
}

/* Name-space operations */
static int may_create(struct inode *dir, struct dentry *child)
{
    if (child->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return inode_permission(dir, MAY_WRITE | MAY_EXEC);
}

static int check_sticky(struct inode *dir, struct inode *inode)
{
    if (!(dir->i_mode & S_ISVTX))
        return 0;
    kuid_t fsuid = current_fsuid();
    if (inode->i_uid == fsuid || dir->i_uid == fsuid)
        return 0;
    return !capable(CAP_FOWNER);
}

static int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
    struct inode *inode = victim->d_inode;
    if (d_is_negative(victim))
        return -ENOENT;
    BUG_ON(victim->d_parent->d_inode != dir);
    int error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    if (check_sticky(dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) || IS_SWAPFILE(inode))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return 0;
}

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    error = dir->i_op->create(dir, dentry, mode, want_excl);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = may_create(dir, dentry);
    unsigned max_links = dir->i_sb->s_max_links;
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode &= (S_IRWXUGO | S_ISVTX);
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    error = dir->i_op->mkdir(dir, dentry, mode);
    if (!error)
        fsnotify_mkdir(dir, dentry);
    return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    error = dir->i_op->mknod(dir, dentry, mode, dev);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

// A whiteout hides a name of a lower layer: a character node 0/0 with no
// permission bits, left where a name was renamed away.
int vfs_whiteout(struct inode *dir, struct dentry *dentry)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->mknod)
        return -EPERM;
    return dir->i_op->mknod(dir, dentry, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    error = dir->i_op->symlink(dir, dentry, oldname);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode)
{
    struct inode *inode = old_dentry->d_inode;
    unsigned max_links = dir->i_sb->s_max_links;
    if (!inode)
        return -ENOENT;
    int error = may_create(dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(inode->i_mode))
        return -EPERM;
    inode_lock(inode);
    if (inode->i_nlink == 0 && !(inode->i_state & I_LINKABLE))
        error = -ENOENT;
    else if (max_links && inode->i_nlink >= max_links)
        error = -EMLINK;
    else {
        error = try_break_deleg(inode, delegated_inode);
        if (!error)
            error = dir->i_op->link(old_dentry, dir, new_dentry);
    }
    if (!error && (inode->i_state & I_LINKABLE)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
    inode_unlock(inode);
    if (!error)
        fsnotify_link(dir, inode, new_dentry);
    return error;
}

void dentry_unhash(struct dentry *dentry)
{
    shrink_dcache_parent(dentry);
    spin_lock(&dentry->d_lock);
    if (dentry->d_lockref.count == 1)
        __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
}

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
    int error = may_delete(dir, dentry, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;
    dget(dentry);
    inode_lock(dentry->d_inode);
    // Only this namespace's mounts keep the directory; another
    // namespace's go with it.
    error = -EBUSY;
    if (__is_local_mountpoint(dentry))
        goto out;
    shrink_dcache_parent(dentry);
    error = dir->i_op->rmdir(dir, dentry);
    if (error)
        goto out;
    dentry->d_inode->i_flags |= S_DEAD;
    dont_mount(dentry);
    detach_mounts(dentry);
out:
    inode_unlock(dentry->d_inode);
    dput(dentry);
    if (!error)
        d_delete(dentry);
    return error;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
    struct inode *target = dentry->d_inode;
    int error = may_delete(dir, dentry, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;
    inode_lock(target);
    if (__is_local_mountpoint(dentry)) {
        error = -EBUSY;
    } else {
        error = try_break_deleg(target, delegated_inode);
        if (!error)
            error = dir->i_op->unlink(dir, dentry);
        if (!error) {
            dont_mount(dentry);
            detach_mounts(dentry);
        }
    }
    inode_unlock(target);
    if (!error && !(dentry->d_flags & DCACHE_NFSFS_RENAMED)) {
        fsnotify_link_count(target);
        d_delete(dentry);
    }
    return error;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
    if (p1 == p2) {
        inode_lock(p1->d_inode);
        return nullptr;
    }
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    struct dentry *p = d_ancestor(p2, p1);
    if (p) {
        inode_lock(p2->d_inode);
        inode_lock(p1->d_inode);
        return p;
    }
    p = d_ancestor(p1, p2);
    if (p) {
        inode_lock(p1->d_inode);
        inode_lock(p2->d_inode);
        return p;
    }
    inode_lock(p1->d_inode);
    inode_lock(p2->d_inode);
    return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
               struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags)
{
    bool is_dir = d_is_dir(old_dentry);
    struct inode *source = old_dentry->d_inode;
    struct inode *target = new_dentry->d_inode;
    bool new_is_dir = false;
    unsigned max_links = new_dir->i_sb->s_max_links;
    int error;

    if (source == target)
        return 0;
    error = may_delete(old_dir, old_dentry, is_dir);
    if (error)
        return error;
    if (!target) {
        error = may_create(new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        if (!(flags & RENAME_EXCHANGE))
            error = may_delete(new_dir, new_dentry, is_dir);
        else
            error = may_delete(new_dir, new_dentry, new_is_dir);
    }
    if (error)
        return error;
    if (!old_dir->i_op->rename && !old_dir->i_op->rename2)
        return -EPERM;
    if (flags && !old_dir->i_op->rename2)
        return -EINVAL;
    if (new_dir != old_dir) {
        if (is_dir) {
            error = inode_permission(source, MAY_WRITE);
            if (error)
                return error;
        }
        if ((flags & RENAME_EXCHANGE) && new_is_dir) {
            error = inode_permission(target, MAY_WRITE);
            if (error)
                return error;
        }
    }
    // The moved name, for the watchers of the old directory.
    unsigned char old_name[256];
    size_t old_len = min_t(size_t, old_dentry->d_name.len, sizeof(old_name) - 1);
    memcpy(old_name, old_dentry->d_name.name, old_len);
    old_name[old_len] = 0;
    dget(new_dentry);
    if (!is_dir || (flags & RENAME_EXCHANGE))
        inode_lock(source);
    /* An existing target is always held: a directory being replaced must
     * not gain entries while the file system checks it is empty. */
    if (target)
        inode_lock(target);
    error = -EBUSY;
    if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry))
        goto out;
    if (max_links && new_dir != old_dir) {
        error = -EMLINK;
        if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
            goto out;
        if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
            goto out;
    }
    if (is_dir && !(flags & RENAME_EXCHANGE) && target)
        shrink_dcache_parent(new_dentry);
    if (!is_dir) {
        error = try_break_deleg(source, delegated_inode);
        if (error)
            goto out;
    }
    if (target && !new_is_dir) {
        error = try_break_deleg(target, delegated_inode);
        if (error)
            goto out;
    }
    if (!old_dir->i_op->rename2)
        error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
    else
        error = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (error)
        goto out;
    if (!(flags & RENAME_EXCHANGE) && target) {
        if (is_dir)
            target->i_flags |= S_DEAD;
        dont_mount(new_dentry);
        detach_mounts(new_dentry);
    }
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (!(flags & RENAME_EXCHANGE))
            d_move(old_dentry, new_dentry);
        else
            d_exchange(old_dentry, new_dentry);
    }
out:
    if (!is_dir || (flags & RENAME_EXCHANGE))
        inode_unlock(source);
    if (target)
        inode_unlock(target);
    dput(new_dentry);
    if (!error) {
        fsnotify_move(old_dir, new_dir, old_name, is_dir, !(flags & RENAME_EXCHANGE) ? target : nullptr,
                      old_dentry);
        if (flags & RENAME_EXCHANGE)
            fsnotify_move(new_dir, old_dir, old_dentry->d_name.name, new_is_dir, nullptr, new_dentry);
    }
    return error;
}

/* Parent and create */
static struct dentry *filename_create(int dfd, struct filename *name, struct path *path,
                                      unsigned int lookup_flags)
{
    struct walk_state nd;
    bool is_dir = (lookup_flags & LOOKUP_DIRECTORY);
    lookup_flags &= LOOKUP_REVAL;
    int error = filename_lookup(dfd, name, LOOKUP_PARENT | lookup_flags, &nd);
    if (error)
        return static_cast<struct dentry *>(ERR_PTR(error));
    struct dentry *dentry;
    if (nd.last_type != LAST_NORM) {
        dentry = static_cast<struct dentry *>(ERR_PTR(-EEXIST));
        goto out;
    }
    nd.flags &= ~LOOKUP_PARENT;
    nd.flags |= LOOKUP_CREATE | LOOKUP_EXCL;
    {
        int err2 = mnt_want_write(nd.path.mnt);
        inode_lock(nd.path.dentry->d_inode);
        dentry = __lookup_hash(&nd.last, nd.path.dentry, nd.flags);
        if (IS_ERR(dentry))
            goto unlock;
        error = -EEXIST;
        if (d_is_positive(dentry))
            goto fail;
        if (unlikely(!is_dir && nd.last.name[nd.last.len])) {
            error = -ENOENT;
            goto fail;
        }
        if (unlikely(err2)) {
            error = err2;
            goto fail;
        }
        *path = nd.path;
        return dentry;
    fail:
        dput(dentry);
        dentry = static_cast<struct dentry *>(ERR_PTR(error));
    unlock:
        inode_unlock(nd.path.dentry->d_inode);
        if (!err2)
            mnt_drop_write(nd.path.mnt);
    }
out:
    path_put(&nd.path);
    return dentry;
}

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
    struct filename *filename = getname_kernel(pathname);
    if (IS_ERR(filename))
        return static_cast<struct dentry *>(ERR_CAST(filename));
    struct dentry *res = filename_create(dfd, filename, path, lookup_flags);
    putname(filename);
    return res;
}

struct dentry *user_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
    struct filename *tmp = getname(pathname);
    if (IS_ERR(tmp))
        return static_cast<struct dentry *>(ERR_CAST(tmp));
    struct dentry *res = filename_create(dfd, tmp, path, lookup_flags);
    putname(tmp);
    return res;
}

void done_path_create(struct path *path, struct dentry *dentry)
{
    dput(dentry);
    inode_unlock(path->dentry->d_inode);
    mnt_drop_write(path->mnt);
    path_put(path);
}

static bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LOOKUP_REVAL); }

long sys_mknodat(int dfd, const char *filename, int mode, unsigned dev)
{
    umode_t m = (umode_t)mode;
    unsigned int lookup_flags = 0;
    switch (m & S_IFMT) {
    case S_IFDIR:
        return -EPERM;
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    default:
        return -EINVAL;
    }
retry:
    struct path path;
    struct dentry *dentry = user_path_create(dfd, filename, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    if (!(path.dentry->d_inode->i_sb->s_flags & MS_POSIXACL))
        m &= ~current_umask();
    long error;
    switch (m & S_IFMT) {
    case 0:
    case S_IFREG:
        error = vfs_create(path.dentry->d_inode, dentry, m, true);
        break;
    case S_IFCHR:
    case S_IFBLK:
        error = vfs_mknod(path.dentry->d_inode, dentry, m, new_decode_dev(dev));
        break;
    default:
        error = vfs_mknod(path.dentry->d_inode, dentry, m, 0);
        break;
    }
    done_path_create(&path, dentry);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_mknod(const char *filename, int mode, unsigned dev) { return sys_mknodat(AT_FDCWD, filename, mode, dev); }

long sys_mkdirat(int dfd, const char *pathname, int mode)
{
    unsigned int lookup_flags = LOOKUP_DIRECTORY;
retry:
    struct path path;
    struct dentry *dentry = user_path_create(dfd, pathname, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    umode_t m = (umode_t)mode;
    if (!(path.dentry->d_inode->i_sb->s_flags & MS_POSIXACL))
        m &= ~current_umask();
    long error = vfs_mkdir(path.dentry->d_inode, dentry, m);
    done_path_create(&path, dentry);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_mkdir(const char *pathname, int mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

long do_rmdir(int dfd, const char *pathname)
{
    unsigned int lookup_flags = 0;
    struct walk_state nd;
    struct filename *name = getname(pathname);
    if (IS_ERR(name))
        return PTR_ERR(name);
retry:
    long error = user_path_parent(dfd, name, &nd, lookup_flags);
    if (error)
        goto out_name;
    switch (nd.last_type) {
    case LAST_DOTDOT:
        error = -ENOTEMPTY;
        goto exit1;
    case LAST_DOT:
        error = -EINVAL;
        goto exit1;
    case LAST_ROOT:
        error = -EBUSY;
        goto exit1;
    }
    nd.flags &= ~LOOKUP_PARENT;
    error = mnt_want_write(nd.path.mnt);
    if (error)
        goto exit1;
    inode_lock(nd.path.dentry->d_inode);
    {
        struct dentry *dentry = __lookup_hash(&nd.last, nd.path.dentry, nd.flags);
        error = PTR_ERR(dentry);
        if (!IS_ERR(dentry)) {
            if (!dentry->d_inode)
                error = -ENOENT;
            else
                error = vfs_rmdir(nd.path.dentry->d_inode, dentry);
            dput(dentry);
        }
    }
    inode_unlock(nd.path.dentry->d_inode);
    mnt_drop_write(nd.path.mnt);
exit1:
    path_put(&nd.path);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out_name:
    putname(name);
    return error;
}

long sys_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, pathname); }

long do_unlinkat(int dfd, const char *pathname)
{
    unsigned int lookup_flags = 0;
    struct walk_state nd;
    struct inode *inode = nullptr;
    struct inode *delegated_inode = nullptr;
    struct filename *name = getname(pathname);
    if (IS_ERR(name))
        return PTR_ERR(name);
retry:
    long error = user_path_parent(dfd, name, &nd, lookup_flags);
    if (error)
        goto out_name;
    error = -EISDIR;
    if (nd.last_type != LAST_NORM)
        goto exit1;
    nd.flags &= ~LOOKUP_PARENT;
    error = mnt_want_write(nd.path.mnt);
    if (error)
        goto exit1;
retry_deleg:
    inode_lock(nd.path.dentry->d_inode);
    {
        struct dentry *dentry = __lookup_hash(&nd.last, nd.path.dentry, nd.flags);
        error = PTR_ERR(dentry);
        if (!IS_ERR(dentry)) {
            if (nd.last.name[nd.last.len] || d_is_negative(dentry)) {
                error = d_is_negative(dentry) ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
            } else {
                inode = dentry->d_inode;
                ihold(inode);
                error = vfs_unlink(nd.path.dentry->d_inode, dentry, &delegated_inode);
            }
            dput(dentry);
        }
    }
    inode_unlock(nd.path.dentry->d_inode);
    if (inode)
        iput(inode);  // the final release happens outside the directory lock
    inode = nullptr;
    // A delegation is waited for with no directory lock held.
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(nd.path.mnt);
exit1:
    path_put(&nd.path);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
out_name:
    putname(name);
    return error;
}

long sys_unlinkat(int dfd, const char *pathname, int flag)
{
    if ((flag & ~AT_REMOVEDIR) != 0)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, pathname);
    return do_unlinkat(dfd, pathname);
}

long sys_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, pathname); }

long sys_symlinkat(const char *oldname, int newdfd, const char *newname)
{
    unsigned int lookup_flags = 0;
    struct filename *from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
retry:
    struct path path;
    struct dentry *dentry = user_path_create(newdfd, newname, &path, lookup_flags);
    long error = PTR_ERR(dentry);
    if (!IS_ERR(dentry)) {
        error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
        done_path_create(&path, dentry);
        if (retry_estale(error, lookup_flags)) {
            lookup_flags |= LOOKUP_REVAL;
            goto retry;
        }
    }
    putname(from);
    return error;
}

long sys_symlink(const char *oldname, const char *newname) { return sys_symlinkat(oldname, AT_FDCWD, newname); }

int may_linkat(struct path *link)
{
    if (!sysctl_protected_hardlinks)
        return 0;
    struct inode *inode = link->dentry->d_inode;
    if (current_fsuid() == inode->i_uid)
        return 0;
    umode_t mode = inode->i_mode;
    bool safe = S_ISREG(mode) && !(mode & S_ISUID) && !((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) &&
                !inode_permission(inode, MAY_READ | MAY_WRITE);
    if (safe || capable(CAP_FOWNER))
        return 0;
    return -EPERM;
}

long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
{
    unsigned int how = 0;
    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    if (flags & AT_EMPTY_PATH) {
        if (!capable(CAP_DAC_READ_SEARCH))
            return -ENOENT;
        how = LOOKUP_EMPTY;
    }
    if (flags & AT_SYMLINK_FOLLOW)
        how |= LOOKUP_FOLLOW;
    struct inode *delegated_inode = nullptr;
retry:
    struct path old_path, new_path;
    long error = user_path_at(olddfd, oldname, how, &old_path);
    if (error)
        return error;
    struct dentry *new_dentry = user_path_create(newdfd, newname, &new_path, how & LOOKUP_REVAL);
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto out;
    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    error = may_linkat(&old_path);
    if (unlikely(error))
        goto out_dput;
    error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, &delegated_inode);
out_dput:
    done_path_create(&new_path, new_dentry);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error) {
            path_put(&old_path);
            goto retry;
        }
    }
    if (retry_estale(error, how)) {
        path_put(&old_path);
        how |= LOOKUP_REVAL;
        goto retry;
    }
out:
    path_put(&old_path);
    return error;
}

long sys_link(const char *oldname, const char *newname) { return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0); }

long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname, unsigned int flags)
{
    struct dentry *old_dentry, *new_dentry, *trap;
    struct walk_state oldnd, newnd;
    struct filename *from, *to;
    unsigned int lookup_flags = 0;
    struct inode *delegated_inode = nullptr;
    long error;
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
        return -EINVAL;
    if ((flags & RENAME_WHITEOUT) && !capable(CAP_MKNOD))
        return -EPERM;
retry:
    from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
    error = user_path_parent(olddfd, from, &oldnd, lookup_flags);
    if (error)
        goto exit_from;
    to = getname(newname);
    if (IS_ERR(to)) {
        error = PTR_ERR(to);
        goto exit1;
    }
    error = user_path_parent(newdfd, to, &newnd, lookup_flags);
    if (error)
        goto exit_to;
    error = -EXDEV;
    if (oldnd.path.mnt != newnd.path.mnt)
        goto exit2;
    error = -EBUSY;
    if (oldnd.last_type != LAST_NORM)
        goto exit2;
    if (newnd.last_type != LAST_NORM)
        goto exit2;
    error = mnt_want_write(oldnd.path.mnt);
    if (error)
        goto exit2;
    oldnd.flags &= ~LOOKUP_PARENT;
    newnd.flags &= ~LOOKUP_PARENT;
    if (!(flags & RENAME_EXCHANGE))
        newnd.flags |= LOOKUP_RENAME_TARGET;
retry_deleg:
    trap = lock_rename(newnd.path.dentry, oldnd.path.dentry);
    old_dentry = __lookup_hash(&oldnd.last, oldnd.path.dentry, oldnd.flags);
    error = PTR_ERR(old_dentry);
    if (IS_ERR(old_dentry))
        goto exit3;
    error = -ENOENT;
    if (d_is_negative(old_dentry))
        goto exit4;
    new_dentry = __lookup_hash(&newnd.last, newnd.path.dentry, newnd.flags);
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto exit4;
    error = -EEXIST;
    if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
        goto exit5;
    if (flags & RENAME_EXCHANGE) {
        error = -ENOENT;
        if (d_is_negative(new_dentry))
            goto exit5;
        if (!d_is_dir(new_dentry)) {
            error = -ENOTDIR;
            if (newnd.last.name[newnd.last.len])
                goto exit5;
        }
    }
    if (!d_is_dir(old_dentry)) {
        error = -ENOTDIR;
        if (oldnd.last.name[oldnd.last.len])
            goto exit5;
        if (!(flags & RENAME_EXCHANGE) && newnd.last.name[newnd.last.len])
            goto exit5;
    }
    error = -EINVAL;
    if (old_dentry == trap)
        goto exit5;
    if (!(flags & RENAME_EXCHANGE))
        error = -ENOTEMPTY;
    if (new_dentry == trap)
        goto exit5;
    error = vfs_rename(oldnd.path.dentry->d_inode, old_dentry, newnd.path.dentry->d_inode, new_dentry,
                       &delegated_inode, flags);
exit5:
    dput(new_dentry);
exit4:
    dput(old_dentry);
exit3:
    unlock_rename(newnd.path.dentry, oldnd.path.dentry);
    if (delegated_inode) {
        error = break_deleg_wait(&delegated_inode);
        if (!error)
            goto retry_deleg;
    }
    mnt_drop_write(oldnd.path.mnt);
exit2:
    path_put(&newnd.path);
exit_to:
    putname(to);
exit1:
    path_put(&oldnd.path);
exit_from:
    putname(from);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname)
{
    return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

long sys_rename(const char *oldname, const char *newname)
{
    return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

int readlink_copy(char *buffer, int buflen, const char *link)
{
    if (IS_ERR(link))
        return PTR_ERR(link);
    int len = strlen(link);
    if (len > (unsigned)buflen)
        len = buflen;
    if (copy_to_user(buffer, link, len))
        len = -EFAULT;
    return len;
}

int generic_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct walk_state nd = {};
    void *cookie = dentry->d_inode->i_op->follow_link(dentry, &nd);
    if (IS_ERR(cookie))
        return PTR_ERR(cookie);
    int res = readlink_copy(buffer, buflen, nd_get_link(&nd));
    if (dentry->d_inode->i_op->put_link)
        dentry->d_inode->i_op->put_link(dentry, &nd, cookie);
    return res;
}

/* Opening by name */
static int may_open(struct path *path, int acc_mode, int flag)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;
    if (!acc_mode)
        return 0;
    if (!inode)
        return -ENOENT;
    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & MAY_WRITE)
            return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (path->mnt->mnt_flags & MNT_NODEV)
            return -EACCES;
        // fall through
    case S_IFIFO:
    case S_IFSOCK:
        flag &= ~O_TRUNC;
        break;
    }
    int error = inode_permission(inode, acc_mode);
    if (error)
        return error;
    if (IS_APPEND(inode)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }
    if ((flag & O_NOATIME) && current_fsuid() != inode->i_uid && !capable(CAP_FOWNER))
        return -EPERM;
    return break_lease(inode, flag);
}

static int handle_truncate(struct file *filp)
{
    struct path *path = &filp->f_path;
    struct inode *inode = path->dentry->d_inode;
    int error = get_write_access(inode);
    if (error)
        return error;
    error = locks_verify_locked(filp);
    if (!error)
        error = do_truncate(path->dentry, 0, ATTR_MTIME | ATTR_CTIME | ATTR_OPEN, filp);
    put_write_access(inode);
    return error;
}

/* Creation and opening in one call of the file system. 0 opened, 1 looked
 * up (and maybe created) with the result in *path, or an error. */
static int atomic_open(struct walk_state *nd, struct dentry *dentry, struct path *path, struct file *file,
                       const struct open_flags *op, bool got_write, bool need_lookup, int *opened)
{
    struct inode *dir = nd->path.dentry->d_inode;
    struct dentry *const not_set = reinterpret_cast<struct dentry *>(-1L);
    unsigned open_flag = op->open_flag;
    int create_error = 0;
    int error;
    if ((open_flag & O_ACCMODE) == 3)
        open_flag--;
    if (unlikely(IS_DEADDIR(dir))) {
        error = -ENOENT;
        goto out;
    }
    {
        umode_t mode = op->mode;
        if ((open_flag & O_CREAT) && !(dir->i_sb->s_flags & MS_POSIXACL))
            mode &= ~current_umask();
        bool excl = (open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT);
        if (excl)
            open_flag &= ~O_TRUNC;
        if (((open_flag & (O_CREAT | O_TRUNC)) || (open_flag & O_ACCMODE) != O_RDONLY) && !got_write) {
            if (!(open_flag & O_CREAT))
                goto no_open;
            create_error = -EROFS;
            if (open_flag & (O_EXCL | O_TRUNC))
                goto no_open;
            open_flag &= ~O_CREAT;
        }
        if (open_flag & O_CREAT) {
            error = inode_permission(dir, MAY_WRITE | MAY_EXEC);
            if (error) {
                create_error = error;
                if (open_flag & O_EXCL)
                    goto no_open;
                open_flag &= ~O_CREAT;
            }
        }
        if (nd->flags & LOOKUP_DIRECTORY)
            open_flag |= O_DIRECTORY;
        file->f_path.dentry = not_set;
        file->f_path.mnt = nd->path.mnt;
        error = dir->i_op->atomic_open(dir, dentry, file, open_flag, mode, opened);
        if (error < 0) {
            if (create_error && error == -ENOENT)
                error = create_error;
            goto out;
        }
        if (error) {
            // Looked up only; the open follows the ordinary way.
            if (WARN_ON(file->f_path.dentry == not_set)) {
                error = -EIO;
                goto out;
            }
            if (file->f_path.dentry) {
                dput(dentry);
                dentry = file->f_path.dentry;
            }
            if (*opened & FILE_CREATED)
                fsnotify_create(dir, dentry);
            if (!dentry->d_inode) {
                if (create_error) {
                    error = create_error;
                    goto out;
                }
            } else if (excl && !(*opened & FILE_CREATED)) {
                error = -EEXIST;
                goto out;
            }
            goto looked_up;
        }
        int acc_mode = op->acc_mode;
        if (*opened & FILE_CREATED) {
            WARN_ON(!(open_flag & O_CREAT));
            fsnotify_create(dir, dentry);
            acc_mode = MAY_OPEN;
        }
        error = may_open(&file->f_path, acc_mode, open_flag);
        if (error)
            fput(file);
    }
out:
    dput(dentry);
    return error;

no_open:
    if (need_lookup) {
        dentry = lookup_real(dir, dentry, nd->flags);
        if (IS_ERR(dentry))
            return static_cast<int>(PTR_ERR(dentry));
    }
    if (create_error) {
        error = create_error;
        if (!dentry->d_inode)
            goto out;
        if (!(op->open_flag & O_EXCL) && (op->open_flag & O_TRUNC) && d_is_reg(dentry))
            goto out;
    }
looked_up:
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    return 1;
}

/* The last component under the directory's lock: found, created, or
 * opened by the file system. 0 opened, 1 with the result in *path, or an
 * error. */
static int lookup_open(struct walk_state *nd, struct path *path, struct file *file,
                       const struct open_flags *op, bool got_write, int *opened)
{
    struct dentry *dir = nd->path.dentry;
    struct inode *dir_inode = dir->d_inode;
    int open_flag = op->open_flag;
    bool need_lookup;
    *opened &= ~FILE_CREATED;
    struct dentry *dentry = lookup_dcache(&nd->last, dir, nd->flags, &need_lookup);
    if (IS_ERR(dentry))
        return static_cast<int>(PTR_ERR(dentry));
    if (!need_lookup && dentry->d_inode)
        goto out_no_open;
    if ((nd->flags & LOOKUP_OPEN) && dir_inode->i_op->atomic_open)
        return atomic_open(nd, dentry, path, file, op, got_write, need_lookup, opened);
    if (need_lookup) {
        dentry = lookup_real(dir_inode, dentry, nd->flags);
        if (IS_ERR(dentry))
            return static_cast<int>(PTR_ERR(dentry));
    }
    if (d_is_negative(dentry) && (open_flag & O_CREAT)) {
        umode_t mode = op->mode;
        if (!(dir_inode->i_sb->s_flags & MS_POSIXACL))
            mode &= ~current_umask();
        int error = got_write ? 0 : -EROFS;
        if (!error)
            error = vfs_create(dir_inode, dentry, mode, nd->flags & LOOKUP_EXCL);
        if (error) {
            dput(dentry);
            return error;
        }
        *opened |= FILE_CREATED;
    }
out_no_open:
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    return 1;
}

// The last component of an open: 0 opened, 1 a link to follow in *link.
static int do_last(struct walk_state *nd, struct path *link, struct file *file, const struct open_flags *op,
                   int *opened)
{
    struct dentry *dir = nd->path.dentry;
    int open_flag = op->open_flag;
    bool will_truncate = (open_flag & O_TRUNC) != 0;
    bool got_write = false;
    int acc_mode = op->acc_mode;
    struct path path;
    struct inode *inode;
    int error;

    nd->flags &= ~LOOKUP_PARENT;
    nd->flags |= op->intent;
    if (nd->last_type != LAST_NORM) {
        error = handle_dots(nd, nd->last_type);
        if (unlikely(error)) {
            terminate_walk(nd);
            return error;
        }
        error = complete_walk(nd);
        if (error)
            return error;
        goto finish_open;
    }
    if (!(open_flag & O_CREAT)) {
        if (nd->last.name[nd->last.len])
            nd->flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
        error = lookup_fast(nd, &path, &inode);
        if (likely(!error))
            goto finish_lookup;
        if (error < 0) {
            terminate_walk(nd);
            return error;
        }
    } else {
        if (unlikely(nd->last.name[nd->last.len])) {
            terminate_walk(nd);
            return -EISDIR;
        }
        // Creating takes the directory's lock: references from here on.
        error = complete_walk(nd);
        if (error)
            return error;
    }
    dir = nd->path.dentry;
    if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) {
        error = mnt_want_write(nd->path.mnt);
        if (!error)
            got_write = true;
    }
    inode_lock(dir->d_inode);
    error = lookup_open(nd, &path, file, op, got_write, opened);
    inode_unlock(dir->d_inode);
    if (error <= 0) {
        if (error)
            goto out;
        // Opened by the file system itself.
        if ((*opened & FILE_CREATED) || !S_ISREG(file_inode(file)->i_mode))
            will_truncate = false;
        goto opened;
    }
    if (*opened & FILE_CREATED) {
        will_truncate = false;
        acc_mode = MAY_OPEN;
        path_to_walk(&path, nd);
        nd->inode = nd->path.dentry->d_inode;
        goto finish_open_created;
    }
    if (got_write) {
        mnt_drop_write(nd->path.mnt);
        got_write = false;
    }
    error = -EEXIST;
    if ((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT)) {
        path_put_conditional(&path, nd);
        goto out;
    }
    error = follow_managed(&path, nd);
    if (error < 0) {
        path_put_conditional(&path, nd);
        goto out;
    }
    if (error)
        nd->flags |= LOOKUP_JUMPED;
    if (d_is_negative(path.dentry)) {
        path_to_walk(&path, nd);
        error = -ENOENT;
        goto out;
    }
    inode = path.dentry->d_inode;
finish_lookup:
    if (d_is_symlink(path.dentry) && !((open_flag & O_PATH) && !(nd->flags & LOOKUP_FOLLOW))) {
        error = link_to_follow(nd, &path, inode, link);
        if (error < 0)
            terminate_walk(nd);
        return error;
    }
    path_to_walk(&path, nd);
    nd->inode = inode;
    error = complete_walk(nd);
    if (error)
        return error;
finish_open:
    error = -EISDIR;
    if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
        goto out;
    error = -ENOTDIR;
    if ((nd->flags & LOOKUP_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        goto out;
    if (!d_is_reg(nd->path.dentry))
        will_truncate = false;
    if (will_truncate) {
        error = mnt_want_write(nd->path.mnt);
        if (error)
            goto out;
        got_write = true;
    }
finish_open_created:
    error = may_open(&nd->path, acc_mode, open_flag);
    if (error)
        goto out;
    file->f_path.mnt = nd->path.mnt;
    error = vfs_open(&nd->path, file, current_cred());
    if (error)
        goto out;
    *opened |= FILE_OPENED;
opened:
    error = open_check_o_direct(file);
    if (!error && will_truncate)
        error = handle_truncate(file);
    if (error)
        fput(file);
out:
    if (got_write)
        mnt_drop_write(nd->path.mnt);
    terminate_walk(nd);
    return error;
}

static struct file *path_openat(int dfd, struct filename *pathname, struct walk_state *nd,
                                const struct open_flags *op, int flags)
{
    int opened = 0;
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;
    file->f_flags = op->open_flag;
    int error;
    if (unlikely(file->f_flags & __O_TMPFILE)) {
        error = -EOPNOTSUPP;
        goto out2;
    }
    error = path_init(dfd, pathname->name, flags, nd);
    if (unlikely(error))
        goto out;
    error = link_path_walk(pathname->name, nd);
    if (unlikely(error))
        goto out;
    {
        struct path link;
        error = do_last(nd, &link, file, op, &opened);
        while (unlikely(error > 0)) {
            void *cookie;
            if (!(nd->flags & LOOKUP_FOLLOW)) {
                path_put(&link);
                path_put(&nd->path);
                error = -ELOOP;
                break;
            }
            error = may_follow_link(&link, nd);
            if (unlikely(error))
                break;
            nd->flags |= LOOKUP_PARENT;
            nd->flags &= ~(LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_EXCL);
            struct path lk = link;
            error = follow_link(&lk, nd, &cookie);
            if (unlikely(error))
                break;
            error = do_last(nd, &link, file, op, &opened);
            put_link(nd, &lk, cookie);
        }
    }
out:
    path_cleanup(nd);
out2:
    if (!(opened & FILE_OPENED)) {
        put_filp(file);
    }
    if (unlikely(error)) {
        if (error == -EOPENSTALE)
            error = -ESTALE;
        return static_cast<struct file *>(ERR_PTR(error));
    }
    return file;
}

struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op)
{
    struct walk_state nd;
    int flags = op->lookup_flags;
    struct file *filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_RCU);
    if (unlikely(filp == ERR_PTR(-ECHILD))) {
        walk_restarts++;
        filp = path_openat(dfd, pathname, &nd, op, flags);
    }
    if (unlikely(filp == ERR_PTR(-ESTALE)))
        filp = path_openat(dfd, pathname, &nd, op, flags | LOOKUP_REVAL);
    return filp;
}

struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_flags *op)
{
    struct walk_state nd;
    int flags = op->lookup_flags | LOOKUP_ROOT;
    nd.root.mnt = mnt;
    nd.root.dentry = dentry;
    if (d_is_symlink(dentry) && (op->intent & LOOKUP_OPEN))
        return static_cast<struct file *>(ERR_PTR(-ELOOP));
    struct filename *filename = getname_kernel(name);
    if (IS_ERR(filename))
        return static_cast<struct file *>(ERR_CAST(filename));
    struct file *file = path_openat(-1, filename, &nd, op, flags | LOOKUP_RCU);
    if (unlikely(file == ERR_PTR(-ECHILD)))
        file = path_openat(-1, filename, &nd, op, flags);
    if (unlikely(file == ERR_PTR(-ESTALE)))
        file = path_openat(-1, filename, &nd, op, flags | LOOKUP_REVAL);
    putname(filename);
    return file;
}

// The o32 table's entry names for the name-space calls.
long SyS_link(const char *oldname, const char *newname) __attribute__((alias("sys_link")));
long SyS_unlink(const char *pathname) __attribute__((alias("sys_unlink")));
long SyS_rename(const char *oldname, const char *newname) __attribute__((alias("sys_rename")));
long SyS_mkdir(const char *pathname, int mode) __attribute__((alias("sys_mkdir")));
long SyS_symlink(const char *oldname, const char *newname) __attribute__((alias("sys_symlink")));
long SyS_mknodat(int dfd, const char *filename, int mode, unsigned dev) __attribute__((alias("sys_mknodat")));
long SyS_renameat(int olddfd, const char *oldname, int newdfd, const char *newname)
    __attribute__((alias("sys_renameat")));
long SyS_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
    __attribute__((alias("sys_linkat")));
long SyS_symlinkat(const char *oldname, int newdfd, const char *newname) __attribute__((alias("sys_symlinkat")));
long SyS_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname, unsigned int flags)
    __attribute__((alias("sys_renameat2")));

}  // extern "C"

extern "C" {

/* A link that names an object rather than a text (the /proc process
 * links): the walk continues from the path given, whose reference it
 * takes over. */
void nd_jump_link(struct walk_state *nd, struct path *path)
{
    path_put(&nd->path);
    nd->path = *path;
    nd->inode = nd->path.dentry->d_inode;
    nd->flags |= LOOKUP_JUMPED;
}

}  // extern "C"
