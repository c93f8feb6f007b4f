// Mounts: the mount tree, its hash of (parent, mount point), references and
// write access, kernel-internal mounts and the initial namespace.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/namei.h>
#include <vexlo/string.h>
#include <vexlo/fs_struct.h>
#include <vexlo/kernfs.h>
#include <vexlo/kobject.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/seqcount.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/task_work.h>
#include <vexlo/sysfs.h>
#include "internal.h"
#include "mount.h"
#include <vexlo/fsnotify_backend.h>
#include "pnode.h"
#include <uapi/asm/sched.h>
#include <vexlo/mnt_namespace.h>
#include <vexlo/nsproxy.h>
#include <vexlo/proc_fs.h>
#include <vexlo/fs_pin.h>
#include <vexlo/module.h>
#include <vexlo/path.h>
#include <vexlo/percpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/irqflags.h>
#include <vexlo/rcupdate.h>

extern "C" {

DECLARE_RWSEM(namespace_sem);
static DEFINE_SPINLOCK(mount_lock);  // the mount hash, exact reference sums, s_mounts
// Odd while the mount tree (hash, parents, mount points) changes under
// mount_lock: lock-free path walks sample it and give up when it moved.
static unsigned int mount_seq;

static void lock_mount_tree(void)
{
    spin_lock(&mount_lock);
    write_seqcount_begin(&mount_seq);
}

static void unlock_mount_tree(void)
{
    write_seqcount_end(&mount_seq);
    spin_unlock(&mount_lock);
}
static struct hlist_head *mount_hashtable;
static unsigned int m_hash_mask, m_hash_shift;
// Mount-point records, one per dentry with mounts on it; under namespace_sem.
static struct hlist_head *mountpoint_hashtable;
static unsigned int mp_hash_mask, mp_hash_shift;
static struct kmem_cache *mnt_cache;
// Mount IDs, the lowest free one first; peer-group IDs under namespace_sem.
static DEFINE_IDA(mnt_id_ida);
static DEFINE_SPINLOCK(mnt_id_lock);
static int mnt_id_start = 0;
static DEFINE_IDA(mnt_group_ida);
static int mnt_group_start = 1;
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

// Addresses are scaled by the cache line: records never share one.
constexpr unsigned long cache_line = 64;

static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)mnt / cache_line);
    tmp += ((unsigned long)dentry / cache_line);
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

static struct hlist_head *mp_hash(struct dentry *dentry)
{
    unsigned long tmp = ((unsigned long)dentry / cache_line);
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

static int mnt_alloc_id(struct mount *mnt)
{
    int res;
    do {
        if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL))
            return -ENOMEM;
        spin_lock(&mnt_id_lock);
        res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
        if (!res)
            mnt_id_start = mnt->mnt_id + 1;
        spin_unlock(&mnt_id_lock);
    } while (res == -EAGAIN);
    return res;
}

static void mnt_free_id(struct mount *mnt)
{
    int id = mnt->mnt_id;
    vx::spin_guard g(mnt_id_lock);
    ida_remove(&mnt_id_ida, id);
    if (mnt_id_start > id)
        mnt_id_start = id;
}

// namespace_sem held for writing.
static int mnt_alloc_group_id(struct mount *mnt)
{
    if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
        return -ENOMEM;
    int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
    if (!res)
        mnt_group_start = mnt->mnt_group_id + 1;
    return res;
}

void mnt_release_group_id(struct mount *mnt)
{
    int id = mnt->mnt_group_id;
    ida_remove(&mnt_group_ida, id);
    if (mnt_group_start > id)
        mnt_group_start = id;
    mnt->mnt_group_id = 0;
}

static void drop_mountpoint(struct fs_pin *p);

// Counting touches only this processor's pair; interrupts stay off for
// the read-modify-write so an interrupt on the same processor cannot
// lose an update.
static inline void mnt_add_count(struct mount *mnt, int n)
{
    vx::irq_guard g;
    this_cpu_ptr(mnt->mnt_pcp)->mnt_count += n;
}

int mnt_get_count(struct mount *mnt)
{
    int count = 0;
    int cpu;
    for_each_possible_cpu(cpu) count += READ_ONCE(per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_count);
    return count;
}

static inline void mnt_inc_writers(struct mount *mnt)
{
    vx::irq_guard g;
    this_cpu_ptr(mnt->mnt_pcp)->mnt_writers++;
}

static inline void mnt_dec_writers(struct mount *mnt)
{
    vx::irq_guard g;
    this_cpu_ptr(mnt->mnt_pcp)->mnt_writers--;
}

int mnt_get_writers(struct mount *mnt)
{
    int count = 0;
    int cpu;
    for_each_possible_cpu(cpu) count += READ_ONCE(per_cpu_ptr(mnt->mnt_pcp, cpu)->mnt_writers);
    return count;
}

static struct mount *alloc_vfsmnt(const char *name)
{
    struct mount *mnt = static_cast<struct mount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
    if (!mnt)
        return nullptr;
    if (mnt_alloc_id(mnt)) {
        kmem_cache_free(mnt_cache, mnt);
        return nullptr;
    }
    if (name) {
        // Names built into the kernel are shared, not copied.
        mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
        if (!mnt->mnt_devname) {
            mnt_free_id(mnt);
            kmem_cache_free(mnt_cache, mnt);
            return nullptr;
        }
    }
    mnt->mnt_pcp = alloc_percpu(struct mnt_pcp);
    if (!mnt->mnt_pcp) {
        kfree_const(mnt->mnt_devname);
        mnt_free_id(mnt);
        kmem_cache_free(mnt_cache, mnt);
        return nullptr;
    }
    this_cpu_ptr(mnt->mnt_pcp)->mnt_count = 1;
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    init_fs_pin(&mnt->mnt_umount, drop_mountpoint);
    return mnt;
}

static void free_vfsmnt(struct mount *mnt)
{
    kfree_const(mnt->mnt_devname);
    free_percpu(mnt->mnt_pcp);
    kmem_cache_free(mnt_cache, mnt);
}

// A record that never held a root: its ID goes at once.
static void discard_vfsmnt(struct mount *mnt)
{
    mnt_free_id(mnt);
    free_vfsmnt(mnt);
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
        discard_vfsmnt(mnt);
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
    if (mnt)
        mnt_add_count(real_mount(mnt), 1);
    return mnt;
}

static void delayed_free_vfsmnt(struct rcu_head *head)
{
    free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

// The record outlives a grace period: lock-free walks may still be
// reading it.
static void cleanup_mnt(struct mount *mnt)
{
    WARN_ON(mnt_get_writers(mnt));
    if (unlikely(!hlist_empty(&mnt->mnt_pins)))
        mnt_pin_kill(&mnt->mnt);
    if (!hlist_empty(&mnt->mnt_fsnotify_marks))
        __fsnotify_vfsmount_delete(&mnt->mnt);
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    call_rcu(&mnt->mnt_rcu, delayed_free_vfsmnt);
}

static void umount_mnt(struct mount *mnt);

static void __cleanup_mnt(struct rcu_head *head) { cleanup_mnt(container_of(head, struct mount, mnt_rcu)); }

static LLIST_HEAD(delayed_mntput_list);

static void delayed_mntput(struct work_struct *)
{
    struct llist_node *node = llist_del_all(&delayed_mntput_list);
    struct mount *m;
    llist_for_each_entry_safe(m, node, mnt_llist) cleanup_mnt(m);
}

struct delayed_work delayed_mntput_work;  // set up by mnt_init

// A mount in a namespace (or internal) is kept alive by it: only a mount
// out of every tree can reach its end here. Children an unmount left
// connected to it go with it; their pins on it then drop their old
// mount points.
static void mntput_no_expire(struct mount *mnt)
{
    // A mount seen in a namespace here keeps the namespace's reference
    // for at least a grace period: an unmount waits one before dropping it.
    rcu_read_lock();
    mnt_add_count(mnt, -1);
    if (likely(READ_ONCE(mnt->mnt_ns))) {
        rcu_read_unlock();
        return;
    }
    // A plain drop leaves the tree as it is: lock-free walks need not retry.
    spin_lock(&mount_lock);
    if (mnt_get_count(mnt) || (mnt->mnt.mnt_flags & MNT_DOOMED)) {
        spin_unlock(&mount_lock);
        rcu_read_unlock();
        return;
    }
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    list_del(&mnt->mnt_instance);
    if (unlikely(!list_empty(&mnt->mnt_mounts))) {
        write_seqcount_begin(&mount_seq);
        struct mount *p, *tmp;
        list_for_each_entry_safe(p, tmp, &mnt->mnt_mounts, mnt_child) umount_mnt(p);
        write_seqcount_end(&mount_seq);
    }
    spin_unlock(&mount_lock);
    rcu_read_unlock();
    if (likely(!(mnt->mnt.mnt_flags & MNT_INTERNAL))) {
        // The clean-up may sleep long (a file system's last sync): a task
        // does it on its way back to user space, where it holds no locks.
        struct task_struct *task = current;
        if (likely(!(task->flags & PF_KTHREAD))) {
            init_task_work(&mnt->mnt_rcu, __cleanup_mnt);
            if (!task_work_add(task, &mnt->mnt_rcu, true))
                return;
        }
        if (llist_add(&mnt->mnt_llist, &delayed_mntput_list))
            schedule_delayed_work(&delayed_mntput_work, 1);
        return;
    }
    cleanup_mnt(mnt);
}

// Any use of a mount puts off its expiry.
void mntput(struct vfsmount *m)
{
    if (m) {
        struct mount *mnt = real_mount(m);
        if (unlikely(mnt->mnt_expiry_mark))
            mnt->mnt_expiry_mark = 0;
        mntput_no_expire(mnt);
    }
}

void kern_unmount(struct vfsmount *mnt)
{
    if (!IS_ERR_OR_NULL(mnt)) {
        real_mount(mnt)->mnt_ns = nullptr;
        synchronize_rcu();
        mntput(mnt);
    }
}

// Also used by lock-free walks, which check mount_seq afterwards.
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    struct hlist_head *head = m_hash(mnt, dentry);
    for (struct hlist_node *n = READ_ONCE(head->first); n; n = READ_ONCE(n->next)) {
        struct mount *p = container_of(n, struct mount, mnt_hash);
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    }
    return nullptr;
}

// The topmost mount at (mnt, dentry) that is not on its way out: mounts
// stacked on one place follow each other in the chain, the later behind.
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry)
{
    struct mount *p = __lookup_mnt(mnt, dentry);
    if (!p)
        return nullptr;
    struct mount *res = (p->mnt.mnt_flags & MNT_UMOUNT) ? nullptr : p;
    for (struct hlist_node *n = p->mnt_hash.next; n; n = n->next) {
        p = container_of(n, struct mount, mnt_hash);
        if (&p->mnt_parent->mnt != mnt || p->mnt_mountpoint != dentry)
            break;
        if (!(p->mnt.mnt_flags & MNT_UMOUNT))
            res = p;
    }
    return res;
}

unsigned int read_mount_seq(void) { return raw_seqcount_begin(&mount_seq); }

bool mount_seq_retry(unsigned int seq) { return read_seqcount_retry(&mount_seq, seq); }

// A reference on a mount reached without one, valid only if the mount
// tree has not changed since seq was sampled. 0 on success; 1 when the
// tree moved (the caller's reference was taken and must be dropped by
// the caller's reference-mode release); -1 when nothing was taken.
int legitimize_mnt(struct vfsmount *bastard, unsigned int seq)
{
    if (!bastard)
        return 0;
    struct mount *mnt = real_mount(bastard);
    spin_lock(&mount_lock);
    if (read_seqcount_retry(&mount_seq, seq) || (bastard->mnt_flags & MNT_DOOMED) || mnt_get_count(mnt) <= 0) {
        spin_unlock(&mount_lock);
        return -1;
    }
    mnt_add_count(mnt, 1);
    spin_unlock(&mount_lock);
    return 0;
}

void lock_mount_hash(void) { lock_mount_tree(); }
void unlock_mount_hash(void) { unlock_mount_tree(); }

static bool is_real_ns(const struct mnt_namespace *ns)
{
    return ns && ns != reinterpret_cast<const struct mnt_namespace *>(-1L);
}

// Changes of any mount table, counted under namespace_sem; a namespace
// keeps the count of its last change.
static u64 event;

// A change of the mount table: pollers of the listings hear of it.
void touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (is_real_ns(ns)) {
        ns->event = ++event;
        wake_up_interruptible(&ns->poll);
    }
}

// An unmount counted the change once already (the caller raised event):
// each namespace it reaches takes the count once.
static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
    if (is_real_ns(ns) && ns->event != event) {
        ns->event = event;
        wake_up_interruptible(&ns->poll);
    }
}

// The hash is searched without the lock; the reference is kept only when
// the tree did not change meanwhile (records outlive a grace period).
struct vfsmount *lookup_mnt(const struct path *path)
{
    struct vfsmount *m;
    rcu_read_lock();
    for (;;) {
        unsigned int seq = read_mount_seq();
        struct mount *child = __lookup_mnt(path->mnt, path->dentry);
        m = child ? &child->mnt : nullptr;
        int r = legitimize_mnt(m, seq);
        if (!r)
            break;
        if (r > 0)
            mntput(m);
        // Refused with the tree unchanged: a dying mount, nothing to cross.
        if (!mount_seq_retry(seq)) {
            m = nullptr;
            break;
        }
    }
    rcu_read_unlock();
    return m;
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
    mnt_add_count(parent, 1);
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

/* Mount points: one record per dentry with mounts on it, found by the
 * dentry; namespace_sem held throughout. */

// The record of dentry with one more user, NULL when it has none, -ENOENT
// when the dentry has been unlinked.
static struct mountpoint *lookup_mountpoint(struct dentry *dentry)
{
    struct mountpoint *mp;
    hlist_for_each_entry(mp, mp_hash(dentry), m_hash)
    {
        if (mp->m_dentry != dentry)
            continue;
        if (d_unlinked(dentry))
            return static_cast<struct mountpoint *>(ERR_PTR(-ENOENT));
        mp->m_count++;
        return mp;
    }
    return nullptr;
}

static struct mountpoint *new_mountpoint(struct dentry *dentry)
{
    auto *mp = static_cast<struct mountpoint *>(kmalloc(sizeof(struct mountpoint), GFP_KERNEL));
    if (!mp)
        return static_cast<struct mountpoint *>(ERR_PTR(-ENOMEM));
    int ret = d_set_mounted(dentry);
    if (ret) {
        kfree(mp);
        return static_cast<struct mountpoint *>(ERR_PTR(ret));
    }
    mp->m_dentry = dentry;
    mp->m_count = 1;
    INIT_HLIST_HEAD(&mp->m_list);
    hlist_add_head(&mp->m_hash, mp_hash(dentry));
    return mp;
}

// The last user takes the dentry's mount mark with the record.
static void put_mountpoint(struct mountpoint *mp)
{
    if (--mp->m_count)
        return;
    struct dentry *dentry = mp->m_dentry;
    BUG_ON(!hlist_empty(&mp->m_list));
    spin_lock(&dentry->d_lock);
    dentry->d_flags &= ~DCACHE_MOUNTED;
    spin_unlock(&dentry->d_lock);
    hlist_del(&mp->m_hash);
    kfree(mp);
}

// Pins of mounts unmounted under namespace_sem, killed once it is released.
static HLIST_HEAD(unmounted);

// The old mount points of the mounts unmounted meanwhile are let go only
// after a grace period: lock-free walks may still be crossing them.
static void namespace_unlock(void)
{
    struct hlist_head head;
    hlist_move_list(&unmounted, &head);
    up_write(&namespace_sem);
    if (likely(hlist_empty(&head)))
        return;
    synchronize_rcu();
    group_pin_kill(&head);
}

// mount_lock held.
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
    mp->m_count++;
    mnt_add_count(mnt, 1);
    child_mnt->mnt_mountpoint = dget(mp->m_dentry);
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
    hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

static void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mp->m_dentry));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

// A mount stacked on the same place as shadows goes right behind it in the
// hash chain and in the child list.
static void attach_shadowed(struct mount *mnt, struct mount *parent, struct mount *shadows)
{
    if (shadows) {
        smp_wmb();  // the record is complete before walks can reach it
        hlist_add_behind(&mnt->mnt_hash, &shadows->mnt_hash);
        list_add(&mnt->mnt_child, &shadows->mnt_child);
    } else {
        hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
        list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
    }
}

// mount_lock held. The mount leaves its parent and mount point; the
// caller drops the references they held.
static void unhash_mnt(struct mount *mnt)
{
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    hlist_del_init(&mnt->mnt_hash);
    hlist_del_init(&mnt->mnt_mp_list);
    put_mountpoint(mnt->mnt_mp);
    mnt->mnt_mp = nullptr;
}

// mount_lock held. The mount point's reference stays, as the unmounted
// mount's old mount point, until its pin is killed.
static void umount_mnt(struct mount *mnt)
{
    mnt->mnt_ex_mountpoint = mnt->mnt_mountpoint;
    unhash_mnt(mnt);
}

// The pin of an unmounted mount: its old mount point and the reference
// its namespace held go.
static void drop_mountpoint(struct fs_pin *p)
{
    struct mount *m = container_of(p, struct mount, mnt_umount);
    dput(m->mnt_ex_mountpoint);
    m->mnt_ex_mountpoint = nullptr;
    pin_remove(p);
    mntput(&m->mnt);
}

// The old parent and mount point, with their references, go to old_path.
static void detach_mnt(struct mount *mnt, struct path *old_path)
{
    old_path->dentry = mnt->mnt_mountpoint;
    old_path->mnt = &mnt->mnt_parent->mnt;
    unhash_mnt(mnt);
}

static bool is_shared(const struct mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }
static struct mount *next_peer(struct mount *m) { return list_entry(m->mnt_share.next, struct mount, mnt_share); }

// The next mount after p in a pre-order walk of the tree under root.
static struct mount *next_mnt(struct mount *p, struct mount *root)
{
    if (!list_empty(&p->mnt_mounts))
        return list_first_entry(&p->mnt_mounts, struct mount, mnt_child);
    while (p != root) {
        struct mount *parent = p->mnt_parent;
        if (p->mnt_child.next != &parent->mnt_mounts)
            return list_entry(p->mnt_child.next, struct mount, mnt_child);
        p = parent;
    }
    return nullptr;
}

// The last mount of p's subtree in pre-order: a walk resuming after it
// has skipped the whole subtree.
static struct mount *skip_mnt_tree(struct mount *p)
{
    while (!list_empty(&p->mnt_mounts))
        p = list_last_entry(&p->mnt_mounts, struct mount, mnt_child);
    return p;
}

// A namespace file: mounted on its own, it keeps its namespace alive, so
// copies of it could make reference loops between namespaces.
static bool is_mnt_ns_file(struct dentry *dentry)
{
    return dentry->d_op == &ns_dentry_operations && dentry->d_fsdata == &mntns_operations;
}

// Leaving a peer group gives its ID back when no peer keeps it.
static void leave_peer_group(struct mount *mnt)
{
    if (mnt->mnt_group_id) {
        if (list_empty(&mnt->mnt_share))
            mnt_release_group_id(mnt);
        else
            mnt->mnt_group_id = 0;
    }
    list_del_init(&mnt->mnt_share);
}

// A copy of a mount rooted at root. By default it joins the peer group and
// master of the original; CL_SLAVE (or CL_SHARED_TO_SLAVE of a shared
// original) makes it a slave of the original, CL_PRIVATE leaves it alone,
// CL_MAKE_SHARED puts it into a group in any case.
static struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
    struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return static_cast<struct mount *>(ERR_PTR(-ENOMEM));
    if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        int err = mnt_alloc_group_id(mnt);
        if (err) {
            discard_vfsmnt(mnt);
            return static_cast<struct mount *>(ERR_PTR(err));
        }
    }
    // An internal mount's copy is an ordinary one, and a copy is never
    // born half-unmounted.
    int flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED | MNT_INTERNAL | MNT_UMOUNT);
    if (flag & CL_UNPRIVILEGED) {
        flags |= MNT_LOCK_ATIME;
        if (flags & MNT_READONLY)
            flags |= MNT_LOCK_READONLY;
        if (flags & MNT_NODEV)
            flags |= MNT_LOCK_NODEV;
        if (flags & MNT_NOSUID)
            flags |= MNT_LOCK_NOSUID;
        if (flags & MNT_NOEXEC)
            flags |= MNT_LOCK_NOEXEC;
        if (!((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire)))
            flags |= MNT_LOCKED;
    }
    mnt->mnt.mnt_flags = flags;
    struct super_block *sb = old->mnt.mnt_sb;
    atomic_inc(&sb->s_active);
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    spin_lock(&mount_lock);
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    spin_unlock(&mount_lock);
    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && is_shared(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        mnt->mnt.mnt_flags &= ~MNT_SHARED;
    } else if (!(flag & CL_PRIVATE)) {
        if ((flag & CL_MAKE_SHARED) || is_shared(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (old->mnt_master)
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    } else {
        mnt->mnt.mnt_flags &= ~MNT_SHARED;
    }
    if (flag & CL_MAKE_SHARED)
        mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags | MNT_SHARED) & ~MNT_UNBINDABLE;
    if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
        list_add(&mnt->mnt_expire, &old->mnt_expire);
    return mnt;
}

static void umount_tree(struct mount *mnt, int how);

static bool skip_in_copy(const struct mount *m, int flag)
{
    if (!(flag & CL_COPY_UNBINDABLE) && (m->mnt.mnt_flags & MNT_UNBINDABLE))
        return true;
    return !(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(m->mnt.mnt_root);
}

// The mount at dentry and every mount below it inside dentry, attached
// like the originals on the same mount-point records (stacked mounts stay
// stacked). Unbindable mounts and mounts of namespace files are left out
// unless the flags ask for them.
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
    if (!(flag & CL_COPY_UNBINDABLE) && (mnt->mnt.mnt_flags & MNT_UNBINDABLE))
        return static_cast<struct mount *>(ERR_PTR(-EINVAL));
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
        return static_cast<struct mount *>(ERR_PTR(-EINVAL));
    struct mount *res = clone_mnt(mnt, dentry, flag);
    if (IS_ERR(res))
        return res;
    res->mnt_mountpoint = mnt->mnt_mountpoint;
    struct mount *p = mnt, *q = res;
    struct mount *r;
    list_for_each_entry(r, &mnt->mnt_mounts, mnt_child)
    {
        if (!is_subdir(r->mnt_mountpoint, dentry))
            continue;
        for (struct mount *s = r; s; s = next_mnt(s, r)) {
            if (skip_in_copy(s, flag)) {
                s = skip_mnt_tree(s);
                continue;
            }
            // Up to the copy of s's parent.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            struct mount *parent = q;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q)) {
                lock_mount_tree();
                umount_tree(res, UMOUNT_SYNC);
                unlock_mount_tree();
                return q;
            }
            lock_mount_tree();
            list_add_tail(&q->mnt_list, &res->mnt_list);
            struct mount *shadows = nullptr;
            if (!list_empty(&parent->mnt_mounts)) {
                struct mount *t = list_last_entry(&parent->mnt_mounts, struct mount, mnt_child);
                if (t->mnt_mp == p->mnt_mp)
                    shadows = t;
            }
            mnt_set_mountpoint(parent, p->mnt_mp, q);
            attach_shadowed(q, parent, shadows);
            unlock_mount_tree();
        }
    }
    return res;
}

// The new tree (mnt and the copies gathered on its mnt_list, in tree
// order) joins ns, at the end of its listing.
static void set_tree_ns(struct mount *mnt, struct mnt_namespace *ns)
{
    LIST_HEAD(head);
    list_add_tail(&head, &mnt->mnt_list);
    struct mount *m;
    list_for_each_entry(m, &head, mnt_list) m->mnt_ns = ns;
    if (is_real_ns(ns))
        list_splice_tail(&head, &ns->list);
    else
        list_del_init(&head);
}

// mount_lock held. Puts a tree whose mount point is set into the parent's
// namespace and makes it reachable, behind shadows when that is given.
static void commit_tree(struct mount *mnt, struct mount *shadows)
{
    struct mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    struct mnt_namespace *ns = parent->mnt_ns;
    set_tree_ns(mnt, ns);
    attach_shadowed(mnt, parent, shadows);
    touch_mnt_namespace(ns);
}

// The group IDs of the tree from mnt up to end (NULL: the whole tree) that
// were handed out for a propagation that did not happen go back.
static void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
    for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
        if (p->mnt_group_id && !is_shared(p))
            mnt_release_group_id(p);
}

static int invent_group_ids(struct mount *mnt, bool recurse)
{
    for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !is_shared(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

// Locks the place for a new mount: the directory's i_mutex and then
// namespace_sem, on top of whatever is already mounted at path (path moves
// up the stack). Returns the mount-point record with both locks held.
struct mountpoint *lock_mount(struct path *path)
{
    struct dentry *dentry = path->dentry;
    for (;;) {
        mutex_lock(&dentry->d_inode->i_mutex);
        if (unlikely(cant_mount(dentry))) {
            mutex_unlock(&dentry->d_inode->i_mutex);
            return static_cast<struct mountpoint *>(ERR_PTR(-ENOENT));
        }
        down_write(&namespace_sem);
        struct vfsmount *mnt = lookup_mnt(path);
        if (likely(!mnt)) {
            struct mountpoint *mp = lookup_mountpoint(dentry);
            if (!mp)
                mp = new_mountpoint(dentry);
            if (IS_ERR(mp)) {
                namespace_unlock();
                mutex_unlock(&dentry->d_inode->i_mutex);
            }
            return mp;
        }
        namespace_unlock();
        mutex_unlock(&dentry->d_inode->i_mutex);
        path_put(path);
        path->mnt = mnt;
        dentry = path->dentry = dget(mnt->mnt_root);
    }
}

void unlock_mount(struct mountpoint *where)
{
    struct dentry *dentry = where->m_dentry;
    put_mountpoint(where);
    namespace_unlock();
    mutex_unlock(&dentry->d_inode->i_mutex);
}

// namespace_sem held. A new tree (no parent_path) or a moved one (its old
// parent and mount point go to parent_path) is attached at dest_mp in
// dest_mnt. Below a shared mount the tree joins a peer group of its own,
// and its copies below the receivers of dest_mnt become its peers or
// slaves.
static int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
                                struct path *parent_path)
{
    struct hlist_head tree_list = {};
    if (is_shared(dest_mnt)) {
        int err = invent_group_ids(source_mnt, true);
        if (err)
            return err;
        err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
        lock_mount_tree();
        if (err) {
            while (tree_list.first)
                umount_tree(hlist_entry(tree_list.first, struct mount, mnt_hash), UMOUNT_SYNC);
            unlock_mount_tree();
            cleanup_group_ids(source_mnt, nullptr);
            return err;
        }
        for (struct mount *p = source_mnt; p; p = next_mnt(p, source_mnt))
            p->mnt.mnt_flags = (p->mnt.mnt_flags | MNT_SHARED) & ~MNT_UNBINDABLE;
    } else {
        lock_mount_tree();
    }
    if (parent_path) {
        detach_mnt(source_mnt, parent_path);
        attach_mnt(source_mnt, dest_mnt, dest_mp);
        touch_mnt_namespace(source_mnt->mnt_ns);
    } else {
        mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
        commit_tree(source_mnt, nullptr);
    }
    while (tree_list.first) {
        struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
        hlist_del_init(&child->mnt_hash);
        struct mount *q = __lookup_mnt_last(&child->mnt_parent->mnt, child->mnt_mountpoint);
        commit_tree(child, q);
    }
    unlock_mount_tree();
    return 0;
}

// namespace_sem held (lock_mount).
static int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
    if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER)
        return -EINVAL;
    if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, p, mp, nullptr);
}

// The mount flags are set before the new mount is grafted, so that the
// copies made for the receivers carry them too.
static int do_new_mount_flags(const struct path *path, const char *fstype, int flags, int mnt_flags,
                              const char *name, void *data)
{
    struct file_system_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    struct vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
    if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype) {
        // "base.NAME" records NAME as the subtype the mount table shows.
        const char *dot = strchr(fstype, '.');
        if (dot && dot[1]) {
            mnt->mnt_sb->s_subtype = kstrdup(dot + 1, GFP_KERNEL);
            if (!mnt->mnt_sb->s_subtype) {
                mntput(mnt);
                mnt = static_cast<struct vfsmount *>(ERR_PTR(-ENOMEM));
            }
        }
    }
    put_filesystem(type);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    mnt->mnt_flags = mnt_flags | (mnt->mnt_flags & ~0x7f);
    struct path top = *path;
    path_get(&top);
    struct mountpoint *mp = lock_mount(&top);
    int err = PTR_ERR(mp);
    if (!IS_ERR(mp)) {
        err = graft_tree(real_mount(mnt), real_mount(top.mnt), mp);
        unlock_mount(mp);
    }
    path_put(&top);
    if (err)
        mntput(mnt);
    return err;
}

int do_new_mount_at(const struct path *path, const char *fstype, int flags, const char *name, void *data)
{
    return do_new_mount_flags(path, fstype, flags, 0, name, data);
}

static bool check_mnt(struct mount *mnt);

static bool tree_contains_unbindable(struct mount *mnt)
{
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
        if (p->mnt.mnt_flags & MNT_UNBINDABLE)
            return true;
    return false;
}

// Moves the mount at old_path (its root) onto path, on top of whatever is
// mounted there.
int do_move_mount_path(const struct path *path, const struct path *old_path)
{
    struct mount *old = real_mount(old_path->mnt);
    struct path top = *path;
    path_get(&top);
    struct mountpoint *mp = lock_mount(&top);
    int err = PTR_ERR(mp);
    if (IS_ERR(mp)) {
        path_put(&top);
        return err;
    }
    struct mount *p = real_mount(top.mnt);
    struct path parent_path = {nullptr, nullptr};
    err = -EINVAL;
    if (!check_mnt(p) || !check_mnt(old))
        goto out;
    if (old->mnt.mnt_flags & MNT_LOCKED)
        goto out;
    if (old_path->dentry != old_path->mnt->mnt_root)
        goto out;
    if (!mnt_has_parent(old))
        goto out;
    if (d_is_dir(top.dentry) != d_is_dir(old_path->dentry))
        goto out;
    // Moving a mount out of a shared one would have to travel to its peers.
    if (is_shared(old->mnt_parent))
        goto out;
    if (is_shared(p) && tree_contains_unbindable(old))
        goto out;
    err = -ELOOP;
    for (; mnt_has_parent(p); p = p->mnt_parent)
        if (p == old)
            goto out;
    if (p == old)
        goto out;
    err = attach_recursive_mnt(old, real_mount(top.mnt), mp, &parent_path);
    if (!err)
        list_del_init(&old->mnt_expire);  // a moved mount no longer expires
out:
    unlock_mount(mp);
    if (!err)
        path_put(&parent_path);
    path_put(&top);
    return err;
}

static void change_mnt_propagation(struct mount *mnt, int type);

// Whether an unmounted mount leaves its parent. Only children of mounts
// going in the same unmount may stay: with the connected mode, or when
// locked (taking them off would show what they hide).
static bool disconnect_mount(struct mount *mnt, int how)
{
    if (how & UMOUNT_SYNC)
        return true;
    if (!mnt_has_parent(mnt))
        return true;
    if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
        return true;
    if (how & UMOUNT_CONNECTED)
        return false;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        return false;
    return true;
}

// namespace_sem and mount_lock held. Takes the subtree at mnt (and, with
// UMOUNT_PROPAGATE, what receives its unmount) out of its namespace. Each
// unmounted mount keeps its namespace's reference until its pin is
// killed: after namespace_unlock for the disconnected ones, at the
// parent's end for those left connected.
static void umount_tree(struct mount *mnt, int how)
{
    LIST_HEAD(tmp_list);
    if (how & UMOUNT_PROPAGATE)
        propagate_mount_unlock(mnt);
    struct mount *p;
    for (p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt.mnt_flags |= MNT_UMOUNT;
        list_move(&p->mnt_list, &tmp_list);
    }
    list_for_each_entry(p, &tmp_list, mnt_list) list_del_init(&p->mnt_child);
    if (how & UMOUNT_PROPAGATE)
        propagate_umount(&tmp_list);
    while (!list_empty(&tmp_list)) {
        p = list_first_entry(&tmp_list, struct mount, mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        __touch_mnt_namespace(p->mnt_ns);
        p->mnt_ns = nullptr;
        if (how & UMOUNT_SYNC)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
        bool disconnect = disconnect_mount(p, how);
        pin_insert_group(&p->mnt_umount, &p->mnt_parent->mnt, disconnect ? &unmounted : nullptr);
        if (mnt_has_parent(p)) {
            mnt_add_count(p->mnt_parent, -1);
            if (!disconnect)
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            else
                umount_mnt(p);
        }
        change_mnt_propagation(p, MS_PRIVATE);
    }
}

// Moves the unused childless automounts below mnt onto graveyard; true
// when some were found. Called under namespace_sem.
static bool select_submounts(struct mount *parent, struct list_head *graveyard)
{
    bool found = false;
    struct mount *c;
    list_for_each_entry(c, &parent->mnt_mounts, mnt_child)
    {
        if (!(c->mnt.mnt_flags & MNT_SHRINKABLE))
            continue;
        if (!list_empty(&c->mnt_mounts)) {
            found |= select_submounts(c, graveyard);
            continue;
        }
        if (!propagate_mount_busy(c, 1)) {
            list_move_tail(&c->mnt_expire, graveyard);
            found = true;
        }
    }
    return found;
}

// Automounts below a mount go with it when nothing uses them.
// namespace_sem and mount_lock held.
static void shrink_submounts(struct mount *mnt)
{
    LIST_HEAD(graveyard);
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
            touch_mnt_namespace(m->mnt_ns);
            umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        }
    }
}

int do_umount_path(const struct path *path, int flags)
{
    struct mount *mnt = real_mount(path->mnt);
    if (path->dentry != path->mnt->mnt_root || !mnt_has_parent(mnt))
        return -EINVAL;
    int retval = 0;
    down_write(&namespace_sem);
    lock_mount_tree();
    event++;
    if (flags & MNT_DETACH) {
        // Lazily: what is in use stays reachable from where it is used.
        if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, UMOUNT_PROPAGATE);
    } else {
        shrink_submounts(mnt);
        // The path holds one reference, the tree another; a receiver's
        // copy in use keeps the mount too.
        if (propagate_mount_busy(mnt, 2))
            retval = -EBUSY;
        else if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
    unlock_mount_tree();
    namespace_unlock();
    return retval;
}

// Detaches every mount on a dentry that went away (removed, or found
// stale behind this kernel's back). What is mounted on those mounts stays
// with them; a mount already unmounted but still connected here is
// taken off too.
void __detach_mounts(struct dentry *dentry)
{
    down_write(&namespace_sem);
    struct mountpoint *mp = lookup_mountpoint(dentry);
    if (IS_ERR_OR_NULL(mp)) {
        namespace_unlock();
        return;
    }
    lock_mount_tree();
    while (!hlist_empty(&mp->m_list)) {
        struct mount *mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
        if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
            // Its pin already sits on the parent; it now goes with the others.
            hlist_add_head(&mnt->mnt_umount.s_list, &unmounted);
            umount_mnt(mnt);
        } else {
            umount_tree(mnt, UMOUNT_CONNECTED);
        }
    }
    unlock_mount_tree();
    put_mountpoint(mp);
    namespace_unlock();
}

void detach_mounts(struct dentry *dentry)
{
    if (d_mountpoint(dentry))
        __detach_mounts(dentry);
}

// Adding a mount made for a path (an automount): onto whatever is mounted
// there at the top.
static int do_add_mount(struct mount *newmnt, const struct path *path, int mnt_flags)
{
    mnt_flags &= ~(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT |
                   MNT_MARKED | MNT_UMOUNT);
    struct path top = *path;
    path_get(&top);
    struct mountpoint *mp = lock_mount(&top);
    int err = PTR_ERR(mp);
    if (IS_ERR(mp)) {
        path_put(&top);
        return err;
    }
    err = -EINVAL;
    struct mount *parent = real_mount(top.mnt);
    if (!our_mnt(&parent->mnt) && !((mnt_flags & MNT_SHRINKABLE) && check_mnt(parent)))
        goto out;
    err = -EBUSY;
    if (top.mnt->mnt_sb == newmnt->mnt.mnt_sb && top.mnt->mnt_root == top.dentry)
        goto out;
    err = -EINVAL;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        goto out;
    newmnt->mnt.mnt_flags = mnt_flags;
    err = graft_tree(newmnt, parent, mp);
out:
    unlock_mount(mp);
    path_put(&top);
    return err;
}

int finish_automount(struct vfsmount *m, const struct path *path)
{
    struct mount *mnt = real_mount(m);
    // One reference for the tree, one for the walk that asked for it.
    BUG_ON(mnt_get_count(mnt) < 2);
    int err;
    if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry)
        err = -ELOOP;
    else
        err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
    if (!err)
        return 0;
    if (!list_empty(&mnt->mnt_expire)) {
        down_write(&namespace_sem);
        list_del_init(&mnt->mnt_expire);
        namespace_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
    down_write(&namespace_sem);
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    namespace_unlock();
}

// A mount on the list goes after two passes with no use in between (every
// mntput clears its mark).
void mark_mounts_for_expiry(struct list_head *mounts)
{
    if (list_empty(mounts))
        return;
    LIST_HEAD(graveyard);
    down_write(&namespace_sem);
    lock_mount_tree();
    struct mount *mnt, *next;
    list_for_each_entry_safe(mnt, next, mounts, mnt_expire)
    {
        int was = __atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST);
        if (!was || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns);
        umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
    unlock_mount_tree();
    namespace_unlock();
}

// Unused: nothing holds the subtree's mounts beyond the tree itself and
// the caller (two references per mount).
int may_umount_tree(struct vfsmount *m)
{
    BUG_ON(!m);
    struct mount *mnt = real_mount(m);
    int actual_refs = 0, minimum_refs = 0;
    vx::spin_guard g(mount_lock);
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        minimum_refs += 2;
    }
    return actual_refs <= minimum_refs;
}

int may_umount(struct vfsmount *m)
{
    down_read(&namespace_sem);
    spin_lock(&mount_lock);
    int ret = !propagate_mount_busy(real_mount(m), 2);
    spin_unlock(&mount_lock);
    up_read(&namespace_sem);
    return ret;
}

// Read-only now: a read-only remount still being prepared does not count
// here (a holder of write access may clone it until the flags change).
int __mnt_is_readonly(struct vfsmount *mnt)
{
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

// What new writers test: also a read-only remount being prepared, which
// is published before the flags, so it is read first.
static int mnt_is_readonly(struct vfsmount *mnt)
{
    if (READ_ONCE(mnt->mnt_sb->s_readonly_remount))
        return 1;
    smp_rmb();
    return __mnt_is_readonly(mnt);
}

// A writer counts itself before it looks at the flags; a read-only
// switch sets the hold before it sums the writers. Either the switch sees
// this writer, or the writer waits out the hold and then sees the mount
// read-only.
int __mnt_want_write(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    mnt_inc_writers(mnt);
    smp_mb();
    while (READ_ONCE(m->mnt_flags) & MNT_WRITE_HOLD)
        cpu_relax();
    smp_rmb();
    if (mnt_is_readonly(m)) {
        mnt_dec_writers(mnt);
        return -EROFS;
    }
    return 0;
}

// One more write access for a holder of one: never waits.
int mnt_clone_write(struct vfsmount *m)
{
    if (__mnt_is_readonly(m))
        return -EROFS;
    mnt_inc_writers(real_mount(m));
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
    mnt_dec_writers(real_mount(mnt));
}

void mnt_drop_write(struct vfsmount *mnt)
{
    __mnt_drop_write(mnt);
    sb_end_write(mnt->mnt_sb);
}

// A file open for writing already holds write access to its mount: one
// more is taken without waiting for a read-only transition.
int __mnt_want_write_file(struct file *file)
{
    if (!(file->f_mode & FMODE_WRITER))
        return __mnt_want_write(file->f_path.mnt);
    return mnt_clone_write(file->f_path.mnt);
}

int mnt_want_write_file(struct file *file)
{
    sb_start_write(file->f_path.mnt->mnt_sb);
    int ret = __mnt_want_write_file(file);
    if (ret)
        sb_end_write(file->f_path.mnt->mnt_sb);
    return ret;
}

void __mnt_drop_write_file(struct file *file) { __mnt_drop_write(file->f_path.mnt); }

void mnt_drop_write_file(struct file *file) { mnt_drop_write(file->f_path.mnt); }

int sb_prepare_remount_readonly(struct super_block *sb)
{
    if (atomic_long_read(&sb->s_remove_count))
        return -EBUSY;
    int err = 0;
    vx::spin_guard g(mount_lock);
    struct mount *mnt;
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance)
    {
        if (mnt->mnt.mnt_flags & MNT_READONLY)
            continue;
        mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
        smp_mb();
        if (mnt_get_writers(mnt) > 0) {
            err = -EBUSY;
            break;
        }
    }
    if (!err && atomic_long_read(&sb->s_remove_count))
        err = -EBUSY;
    if (!err) {
        // New writers see the super block going read-only from here on.
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
    list_for_each_entry(mnt, &sb->s_mounts, mnt_instance) mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    return err;
}

// A private copy of one mount for the kernel's own use.
struct vfsmount *mnt_clone_internal(const struct path *path)
{
    struct mount *p = clone_mnt(real_mount(path->mnt), path->dentry, CL_PRIVATE);
    if (IS_ERR(p))
        return static_cast<struct vfsmount *>(ERR_CAST(p));
    p->mnt.mnt_flags |= MNT_INTERNAL;
    return &p->mnt;
}

/* Namespaces as the namespace files see them. */


static struct mnt_namespace *to_mnt_ns(struct ns_common *ns) { return container_of(ns, struct mnt_namespace, ns); }

void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->count); }

void put_mnt_ns(struct mnt_namespace *ns)
{
    if (!atomic_dec_and_test(&ns->count) || ns == &init_mnt_ns_storage)
        return;
    down_write(&namespace_sem);
    lock_mount_tree();
    umount_tree(ns->root, UMOUNT_SYNC);
    unlock_mount_tree();
    namespace_unlock();
    proc_free_inum(ns->ns.inum);
    kfree(ns);
}

struct mnt_namespace *get_task_mnt_ns(struct task_struct *task)
{
    struct mnt_namespace *ns = nullptr;
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy && nsproxy->mnt_ns) {
        ns = nsproxy->mnt_ns;
        get_mnt_ns(ns);
    }
    task_unlock(task);
    return ns;
}

static struct ns_common *mntns_get(struct task_struct *task)
{
    struct mnt_namespace *ns = get_task_mnt_ns(task);
    return ns ? &ns->ns : nullptr;
}

static void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

static int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
    struct fs_struct *fs = current->fs;
    struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
    if (!capable(CAP_SYS_CHROOT) || !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (fs->users != 1)
        return -EINVAL;
    get_mnt_ns(mnt_ns);
    struct mnt_namespace *old = nsproxy->mnt_ns;
    nsproxy->mnt_ns = mnt_ns;
    // The namespace's root, past whatever is mounted on top of it.
    struct path root = {&mnt_ns->root->mnt, mnt_ns->root->mnt.mnt_root};
    path_get(&root);
    while (d_mountpoint(root.dentry) && follow_down_one(&root))
        ;
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    if (old)
        put_mnt_ns(old);
    return 0;
}

const struct proc_ns_operations mntns_operations = {
    .name = "mnt",
    .type = CLONE_NEWNS,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
};

// A private copy of the subtree at path, for walking it without the locks.
struct vfsmount *collect_mounts(const struct path *path)
{
    struct mount *tree;
    down_write(&namespace_sem);
    if (!check_mnt(real_mount(path->mnt)))
        tree = static_cast<struct mount *>(ERR_PTR(-EINVAL));
    else
        tree = copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE | CL_PRIVATE);
    namespace_unlock();
    if (IS_ERR(tree))
        return static_cast<struct vfsmount *>(ERR_CAST(tree));
    return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
    down_write(&namespace_sem);
    lock_mount_tree();
    umount_tree(real_mount(mnt), UMOUNT_SYNC);
    unlock_mount_tree();
    namespace_unlock();
}

// A private copy of one mount; unbindable mounts are not copied.
struct vfsmount *clone_private_mount(const struct path *path)
{
    struct mount *old_mnt = real_mount(path->mnt);
    if (old_mnt->mnt.mnt_flags & MNT_UNBINDABLE)
        return static_cast<struct vfsmount *>(ERR_PTR(-EINVAL));
    down_read(&namespace_sem);
    struct mount *new_mnt = clone_mnt(old_mnt, path->dentry, CL_PRIVATE);
    up_read(&namespace_sem);
    if (IS_ERR(new_mnt))
        return static_cast<struct vfsmount *>(ERR_CAST(new_mnt));
    return &new_mnt->mnt;
}

// f over every mount of a collected copy, root first; stops at the first
// nonzero result.
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
    struct mount *mnt = real_mount(root);
    int res = f(root, arg);
    struct mount *m;
    list_for_each_entry(m, &mnt->mnt_list, mnt_list)
    {
        if (res)
            break;
        res = f(&m->mnt, arg);
    }
    return res;
}

static u64 mnt_ns_seq = 1;  // under namespace_sem

static struct mnt_namespace *alloc_mnt_ns(void)
{
    auto *ns = static_cast<struct mnt_namespace *>(kzalloc(sizeof(struct mnt_namespace), GFP_KERNEL));
    if (!ns)
        return static_cast<struct mnt_namespace *>(ERR_PTR(-ENOMEM));
    int err = proc_alloc_inum(&ns->ns.inum);
    if (err) {
        kfree(ns);
        return static_cast<struct mnt_namespace *>(ERR_PTR(err));
    }
    ns->ns.ops = &mntns_operations;
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->event = 0;
    return ns;
}

static void free_mnt_ns(struct mnt_namespace *ns)
{
    proc_free_inum(ns->ns.inum);
    kfree(ns);
}

// Without CLONE_NEWNS the namespace is shared. With it, the whole tree is
// copied (unbindable mounts too: the copy is of the namespace, not a bind),
// each copy staying in its original's peer group so that shared mounts
// keep propagating; fs, the new task's or the unsharer's own context,
// moves its root and working directory onto the copies.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
                                  struct fs_struct *fs)
{
    (void)user_ns;  // the only user namespace is the initial one
    BUG_ON(!ns);
    if (!(flags & CLONE_NEWNS)) {
        get_mnt_ns(ns);
        return ns;
    }
    struct mnt_namespace *nw = alloc_mnt_ns();
    if (IS_ERR(nw))
        return nw;
    down_write(&namespace_sem);
    struct mount *old = ns->root;
    struct mount *nroot = copy_tree(old, old->mnt.mnt_root, CL_COPY_UNBINDABLE | CL_EXPIRE);
    if (IS_ERR(nroot)) {
        namespace_unlock();
        free_mnt_ns(nw);
        return reinterpret_cast<struct mnt_namespace *>(nroot);
    }
    nw->seq = mnt_ns_seq++;
    nw->root = nroot;
    list_add_tail(&nw->list, &nroot->mnt_list);  // the copies, in tree order
    struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
    struct mount *p = old, *q = nroot;
    while (p) {
        q->mnt_ns = nw;
        if (fs) {
            if (&p->mnt == fs->root.mnt && !rootmnt)
                rootmnt = mntget(&q->mnt);
            if (&p->mnt == fs->pwd.mnt && !pwdmnt)
                pwdmnt = mntget(&q->mnt);
        }
        p = next_mnt(p, old);
        q = next_mnt(q, nroot);
        if (!q)
            break;
        // Mounts the copy left out have no counterpart; skip them.
        while (p && p->mnt.mnt_root != q->mnt.mnt_root)
            p = next_mnt(p, old);
    }
    namespace_unlock();
    // The new context is not seen by anyone else yet (or is the caller's
    // own, unshared one); the setters still take its lock.
    if (rootmnt) {
        struct path root = {rootmnt, fs->root.dentry};
        set_fs_root(fs, &root);
        mntput(rootmnt);
    }
    if (pwdmnt) {
        struct path pwd = {pwdmnt, fs->pwd.dentry};
        set_fs_pwd(fs, &pwd);
        mntput(pwdmnt);
    }
    return nw;
}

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
    init_waitqueue_head(&ns->poll);
    ns->ns.ops = &mntns_operations;
    ns->seq = mnt_ns_seq++;
    if (proc_alloc_inum(&ns->ns.inum))
        panic("Can't number the initial mount namespace");
    init_nsproxy.mnt_ns = ns;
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

/* /sys/fs: file systems publish their own directories under it. */
struct kobject *fs_kobj;

void mnt_init(void)
{
    INIT_DELAYED_WORK(&delayed_mntput_work, delayed_mntput);
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    m_hash_shift = 8;
    m_hash_mask = (1u << m_hash_shift) - 1;
    mount_hashtable = static_cast<struct hlist_head *>(
        kcalloc(1u << m_hash_shift, sizeof(struct hlist_head), GFP_KERNEL));
    mp_hash_shift = 8;
    mp_hash_mask = (1u << mp_hash_shift) - 1;
    mountpoint_hashtable = static_cast<struct hlist_head *>(
        kcalloc(1u << mp_hash_shift, sizeof(struct hlist_head), GFP_KERNEL));
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");
    kernfs_init();
    int err = sysfs_init();
    if (err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", __func__);
    init_rootfs();
    init_mount_tree();
}


static void change_mnt_propagation(struct mount *mnt, int type)
{
    if (type == MS_SHARED) {
        mnt->mnt.mnt_flags = (mnt->mnt.mnt_flags | MNT_SHARED) & ~MNT_UNBINDABLE;
        return;
    }
    // Leaving the peer group: a former peer (or the old master) takes over
    // as master of this mount and its slaves.
    // A peer with the same root sees what this mount sees: prefer it.
    struct mount *master = nullptr;
    if (!list_empty(&mnt->mnt_share)) {
        master = next_peer(mnt);
        for (struct mount *p = master; p != mnt; p = next_peer(p))
            if (p->mnt.mnt_root == mnt->mnt.mnt_root) {
                master = p;
                break;
            }
    } else
        master = mnt->mnt_master;
    leave_peer_group(mnt);
    struct mount *s, *tmp;
    list_for_each_entry_safe(s, tmp, &mnt->mnt_slave_list, mnt_slave) {
        list_del_init(&s->mnt_slave);
        s->mnt_master = master;
        if (master)
            list_add_tail(&s->mnt_slave, &master->mnt_slave_list);
    }
    list_del_init(&mnt->mnt_slave);
    mnt->mnt_master = nullptr;
    if (type == MS_SLAVE && master) {
        mnt->mnt_master = master;
        list_add(&mnt->mnt_slave, &master->mnt_slave_list);
    }
    mnt->mnt.mnt_flags &= ~MNT_SHARED;
    if (type == MS_UNBINDABLE)
        mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
    else
        mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
}

static void change_tree(struct mount *mnt, int type, bool rec)
{
    change_mnt_propagation(mnt, type);
    if (!rec)
        return;
    struct mount *c;
    list_for_each_entry(c, &mnt->mnt_mounts, mnt_child) change_tree(c, type, true);
}

static int do_change_type(const struct path *path, int flag)
{
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    int type = flag & ~(MS_REC | MS_SILENT);
    if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
        return -EINVAL;
    struct mount *mnt = real_mount(path->mnt);
    down_write(&namespace_sem);
    if (type == MS_SHARED) {
        int err = invent_group_ids(mnt, flag & MS_REC);
        if (err) {
            namespace_unlock();
            return err;
        }
    }
    change_tree(mnt, type, flag & MS_REC);
    namespace_unlock();
    return 0;
}

static bool check_mnt(struct mount *mnt)
{
    return mnt->mnt_ns && mnt->mnt_ns != reinterpret_cast<struct mnt_namespace *>(-1L);
}

bool our_mnt(struct vfsmount *mnt)
{
    return real_mount(mnt)->mnt_ns == current->nsproxy->mnt_ns;
}

// Whether a mount of the caller's namespace sits on the dentry.
bool __is_local_mountpoint(struct dentry *dentry)
{
    if (!d_mountpoint(dentry))
        return false;
    struct mnt_namespace *ns = current->nsproxy->mnt_ns;
    bool found = false;
    down_read(&namespace_sem);
    struct mount *mnt;
    list_for_each_entry(mnt, &ns->list, mnt_list)
    {
        if (mnt->mnt_mountpoint == dentry) {
            found = true;
            break;
        }
    }
    up_read(&namespace_sem);
    return found;
}

static int do_loopback(const struct path *path, const char *old_name, bool recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    struct path old_path;
    int err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
    if (err)
        return err;
    struct mount *old = real_mount(old_path.mnt);
    struct mount *mnt;
    struct path top = *path;
    path_get(&top);
    struct mountpoint *mp = lock_mount(&top);
    if (IS_ERR(mp)) {
        err = PTR_ERR(mp);
        path_put(&top);
        path_put(&old_path);
        return err;
    }
    err = -EINVAL;
    if ((old->mnt.mnt_flags & MNT_UNBINDABLE) || !check_mnt(real_mount(top.mnt)) || !check_mnt(old))
        goto out;
    mnt = recurse ? copy_tree(old, old_path.dentry, 0) : clone_mnt(old, old_path.dentry, 0);
    err = PTR_ERR(mnt);
    if (IS_ERR(mnt))
        goto out;
    mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    err = graft_tree(mnt, real_mount(top.mnt), mp);
    if (err) {
        lock_mount_tree();
        umount_tree(mnt, UMOUNT_SYNC);
        unlock_mount_tree();
    }
out:
    unlock_mount(mp);
    path_put(&top);
    path_put(&old_path);
    return err;
}

// A writer counts itself before it looks at the hold, so with the hold
// set the sum is final: either a writer is seen here, or it finds the
// mount read-only.
static int mnt_make_readonly(struct mount *mnt)
{
    int ret = 0;
    vx::spin_guard g(mount_lock);
    mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
    smp_mb();
    if (mnt_get_writers(mnt) > 0)
        ret = -EBUSY;
    else
        mnt->mnt.mnt_flags |= MNT_READONLY;
    smp_wmb();
    mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    return ret;
}

static void __mnt_unmake_readonly(struct mount *mnt)
{
    vx::spin_guard g(mount_lock);
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
}

static int do_remount(const struct path *path, int flags, int mnt_flags, void *data)
{
    struct mount *mnt = real_mount(path->mnt);
    struct super_block *sb = path->mnt->mnt_sb;
    if (!check_mnt(mnt) || path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    int err;
    down_write(&sb->s_umount);
    if (flags & MS_BIND) {
        // Only this mount's read-only state changes.
        err = 0;
        if (!!(flags & MS_RDONLY) != !!(mnt->mnt.mnt_flags & MNT_READONLY)) {
            if (flags & MS_RDONLY)
                err = mnt_make_readonly(mnt);
            else
                __mnt_unmake_readonly(mnt);
        }
    } else {
        err = do_remount_sb(sb, flags, data, 0);
    }
    if (!err) {
        spin_lock(&mount_lock);
        mnt->mnt.mnt_flags = mnt_flags | (mnt->mnt.mnt_flags & ~0x7f);
        if (check_mnt(mnt))
            touch_mnt_namespace(mnt->mnt_ns);
        spin_unlock(&mount_lock);
    }
    up_write(&sb->s_umount);
    return err;
}

long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
              void *data_page)
{
    if ((flags & 0xffff0000ul) == 0xC0ED0000ul)  // old-style magic
        flags &= ~0xffff0000ul;
    if (data_page)
        static_cast<char *>(data_page)[PAGE_SIZE - 1] = 0;
    struct path path;
    long retval = user_path_at(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &path);
    if (retval)
        return retval;
    if (!capable(CAP_SYS_ADMIN)) {
        path_put(&path);
        return -EPERM;
    }
    int mnt_flags = 0;
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;
    // A remount that names no time policy keeps the mount's.
    if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME | MNT_NODIRATIME);
        mnt_flags |= path.mnt->mnt_flags & (MNT_RELATIME | MNT_NOATIME | MNT_NODIRATIME);
    }
    flags &= ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_BORN | MS_NOATIME | MS_NODIRATIME |
               MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);
    if (flags & MS_REMOUNT) {
        retval = do_remount(&path, flags & ~MS_REMOUNT, mnt_flags, data_page);
    } else if (flags & MS_BIND) {
        retval = do_loopback(&path, dev_name, flags & MS_REC);
    } else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)) {
        retval = do_change_type(&path, flags);
    } else if (flags & MS_MOVE) {
        struct path old_path;
        retval = (!dev_name || !*dev_name) ? -EINVAL : kern_path(dev_name, LOOKUP_FOLLOW, &old_path);
        if (!retval) {
            retval = do_move_mount_path(&path, &old_path);
            path_put(&old_path);
        }
    } else if (!type_page) {
        retval = -EINVAL;
    } else {
        retval = do_new_mount_flags(&path, type_page, flags, mnt_flags, dev_name, data_page);
    }
    path_put(&path);
    return retval;
}

// A kernel copy of a mount string of at most a page (NULL stays NULL).
static char *copy_mount_string(const char *s)
{
    if (!s)
        return nullptr;
    long len = strnlen_user(s, PAGE_SIZE);
    if (!len)
        return static_cast<char *>(ERR_PTR(-EFAULT));
    if (len > (long)PAGE_SIZE)
        return static_cast<char *>(ERR_PTR(-EINVAL));
    char *p = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    if (!p)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    if (copy_from_user(p, s, len)) {
        kfree(p);
        return static_cast<char *>(ERR_PTR(-EFAULT));
    }
    p[len - 1] = 0;
    return p;
}

// Option data: as much of a page as is readable, the rest zero.
static int copy_mount_options(const void *data, void **where)
{
    *where = nullptr;
    if (!data)
        return 0;
    char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    // The checked accessor stops at the end of user space (and at the
    // first unreadable byte), so no kernel or device memory is ever read
    // on a user's behalf.
    unsigned long i = 0;
    for (; i < PAGE_SIZE; i++) {
        char c;
        if (get_user(c, static_cast<const char *>(data) + i))
            break;
        page[i] = c;
    }
    if (!i) {
        kfree(page);
        return -EFAULT;
    }
    memset(page + i, 0, PAGE_SIZE - i);
    *where = page;
    return 0;
}

long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data)
{
    // Refused before anything of the caller's is copied: an unprivileged
    // caller learns nothing from what the copies would have read.
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    char *kernel_type = copy_mount_string(type);
    long ret = PTR_ERR(kernel_type);
    if (IS_ERR(kernel_type))
        return ret;
    char *kernel_dev = copy_mount_string(dev_name);
    ret = PTR_ERR(kernel_dev);
    if (IS_ERR(kernel_dev))
        goto out_type;
    void *options;
    ret = copy_mount_options(data, &options);
    if (ret < 0)
        goto out_dev;
    ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
    kfree(options);
out_dev:
    kfree(kernel_dev);
out_type:
    kfree(kernel_type);
    return ret;
}

long sys_umount(const char *name, int flags)
{
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct path path;
    int err = user_path_mountpoint_at(AT_FDCWD, name, (flags & UMOUNT_NOFOLLOW) ? 0 : LOOKUP_FOLLOW, &path);
    if (err)
        return err;
    struct mount *mnt = real_mount(path.mnt);
    bool callers_root;
    {
        struct path root;
        get_fs_root(current->fs, &root);
        callers_root = root.mnt == path.mnt;
        path_put(&root);
    }
    err = -EINVAL;
    if (path.dentry != path.mnt->mnt_root || !check_mnt(mnt) || (mnt->mnt.mnt_flags & MNT_LOCKED))
        goto out;
    if (flags & MNT_EXPIRE) {
        // A first request only marks; a second unmounts if nothing used the
        // mount in between.
        if (flags & (MNT_FORCE | MNT_DETACH) || callers_root)
            goto out;
        err = -EBUSY;
        if (mnt_get_count(mnt) != 2)
            goto out;
        if (!mnt->mnt_expiry_mark) {
            mnt->mnt_expiry_mark = 1;
            err = -EAGAIN;
            goto out;
        }
    }
    if ((flags & MNT_FORCE) && path.mnt->mnt_sb->s_op->umount_begin)
        path.mnt->mnt_sb->s_op->umount_begin(path.mnt->mnt_sb);
    if (callers_root && !(flags & MNT_DETACH)) {
        // The caller's root is made read-only rather than unmounted.
        struct super_block *sb = path.mnt->mnt_sb;
        down_write(&sb->s_umount);
        err = (sb->s_flags & MS_RDONLY) ? 0 : do_remount_sb(sb, MS_RDONLY, nullptr, 0);
        up_write(&sb->s_umount);
        goto out;
    }
    err = do_umount_path(&path, flags);
out:
    // An unmount attempt is no use of the mount: its expiry mark stays.
    dput(path.dentry);
    mntput_no_expire(mnt);
    return err;
}

long SyS_umount(const char *name, int flags) { return sys_umount(name, flags); }

long sys_oldumount(const char *name) { return SyS_umount(name, 0); }


// Whether dentry in mnt lies at or below root, crossing mounts upward.
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

bool path_is_under(const struct path *path1, const struct path *path2)
{
    vx::spin_guard g(mount_lock);
    return is_path_reachable(real_mount(path1->mnt), path1->dentry, path2);
}

// Whether the caller's root is other than the top of its namespace's root.
bool current_chrooted(void)
{
    struct path ns_root;
    ns_root.mnt = &current->nsproxy->mnt_ns->root->mnt;
    ns_root.dentry = ns_root.mnt->mnt_root;
    path_get(&ns_root);
    while (d_mountpoint(ns_root.dentry) && follow_down_one(&ns_root))
        ;
    struct path fs_root;
    get_fs_root(current->fs, &fs_root);
    bool chrooted = !path_equal(&fs_root, &ns_root);
    path_put(&fs_root);
    path_put(&ns_root);
    return chrooted;
}

long sys_pivot_root(const char *new_root, const char *put_old)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct path new_p, old_p, root, parent_path, root_parent;
    int error = user_path_at(AT_FDCWD, new_root, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &new_p);
    if (error)
        return error;
    error = user_path_at(AT_FDCWD, put_old, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &old_p);
    if (error) {
        path_put(&new_p);
        return error;
    }
    get_fs_root(current->fs, &root);
    // The place for the old root: the top of what is mounted on put_old.
    struct mountpoint *old_mp = lock_mount(&old_p);
    if (IS_ERR(old_mp)) {
        error = PTR_ERR(old_mp);
        path_put(&root);
        path_put(&old_p);
        path_put(&new_p);
        return error;
    }
    struct mount *new_mnt = real_mount(new_p.mnt);
    struct mount *root_mnt = real_mount(root.mnt);
    struct mount *old_mnt = real_mount(old_p.mnt);
    struct mountpoint *root_mp;
    error = -EINVAL;
    if (is_shared(old_mnt) || is_shared(new_mnt->mnt_parent) || is_shared(root_mnt->mnt_parent))
        goto out;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt) || (new_mnt->mnt.mnt_flags & MNT_LOCKED))
        goto out;
    error = -ENOENT;
    if (d_unlinked(new_p.dentry))
        goto out;
    error = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out;
    error = -EINVAL;
    // The namespace's own root (the boot file system) may be pivoted away
    // too: the new root then becomes the namespace's root.
    if (root.mnt->mnt_root != root.dentry || (!mnt_has_parent(root_mnt) && root_mnt->mnt_ns->root != root_mnt))
        goto out;
    if (new_p.mnt->mnt_root != new_p.dentry || !mnt_has_parent(new_mnt))
        goto out;
    if (!is_path_reachable(old_mnt, old_p.dentry, &new_p))
        goto out;
    if (!is_path_reachable(new_mnt, new_p.dentry, &root))
        goto out;
    // The old root's place outlives its detaching: the new root goes there.
    root_mp = root_mnt->mnt_mp;
    if (root_mp)
        root_mp->m_count++;
    root_parent = {nullptr, nullptr};
    lock_mount_tree();
    detach_mnt(new_mnt, &parent_path);
    if (root_mp)
        detach_mnt(root_mnt, &root_parent);
    if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
        new_mnt->mnt.mnt_flags |= MNT_LOCKED;
        root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    }
    attach_mnt(root_mnt, old_mnt, old_mp);
    if (root_mp)
        attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
    else
        root_mnt->mnt_ns->root = new_mnt;
    touch_mnt_namespace(current->nsproxy->mnt_ns);
    list_del_init(&new_mnt->mnt_expire);
    unlock_mount_tree();
    chroot_fs_refs(&root, &new_p);
    if (root_mp)
        put_mountpoint(root_mp);
    error = 0;
out:
    unlock_mount(old_mp);
    if (!error) {
        if (root_parent.mnt)
            path_put(&root_parent);
        path_put(&parent_path);
    }
    path_put(&root);
    path_put(&old_p);
    path_put(&new_p);
    return error;
}

long SyS_pivot_root(const char *new_root, const char *put_old) { return sys_pivot_root(new_root, put_old); }

EXPORT_SYMBOL(mntget);
EXPORT_SYMBOL(mntput);
EXPORT_SYMBOL(may_umount);
EXPORT_SYMBOL(may_umount_tree);
EXPORT_SYMBOL(path_is_under);
EXPORT_SYMBOL(clone_private_mount);
EXPORT_SYMBOL(mnt_set_expiry);
EXPORT_SYMBOL(mark_mounts_for_expiry);

}  // extern "C"
