// The dentry cache: names bound to inodes, found through a hash of parent
// and name; references, deletion, moves, and the paths of dentries.
#include <vexlo/fsnotify.h>
#include <vexlo/fsnotify_backend.h>
#include <asm/uaccess.h>
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/seqcount.h>
#include <vexlo/seqlock.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/init.h>
#include <vexlo/list_lru.h>
#include <vexlo/mm.h>
#include <vexlo/sprintf.h>
#include "internal.h"
#include "mount.h"

extern "C" {

struct dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
static struct kmem_cache *dentry_cache;
static unsigned int d_hash_mask, d_hash_shift;
static struct hlist_bl_head *dentry_hashtable;
// Moves and mount marking write it; lookups and path builders that must
// not report a half-done move sample it and retry.
DEFINE_SEQLOCK(rename_lock);

unsigned int full_name_hash(const unsigned char *name, unsigned int len)
{
    unsigned long hash = 0;
    while (len--) {
        unsigned long c = *name++;
        hash = (hash + (c << 4) + (c >> 4)) * 11;
    }
    return (unsigned int)hash;
}

// The parent's address spreads equal names of different directories;
// dividing by the cache-line size drops the bits all dentries share.
static struct hlist_bl_head *d_hash(const struct dentry *parent, unsigned int hash)
{
    hash = (hash + (unsigned int)((unsigned long)parent / 64)) * 0x9E370001U;
    return dentry_hashtable + (hash >> (32 - d_hash_shift));
}

struct external_name {
    int count;
    unsigned char name[];
};

static struct external_name *external_name(struct dentry *dentry)
{
    return container_of(const_cast<unsigned char *>(dentry->d_name.name), struct external_name, name[0]);
}

static bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
    struct dentry *dentry = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
    if (!dentry)
        return nullptr;
    dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
    unsigned char *dname;
    if (name->len > DNAME_INLINE_LEN - 1) {
        struct external_name *p =
            static_cast<struct external_name *>(kmalloc(sizeof(struct external_name) + name->len + 1, GFP_KERNEL));
        if (!p) {
            kmem_cache_free(dentry_cache, dentry);
            return nullptr;
        }
        p->count = 1;
        dname = p->name;
    } else {
        dname = dentry->d_iname;
    }
    dentry->d_name.len = name->len;
    dentry->d_name.hash = name->hash;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    dentry->d_name.name = dname;
    dentry->d_lockref.count = 1;
    dentry->d_flags = 0;
    spin_lock_init(&dentry->d_lock);
    dentry->d_seq = 0;
    dentry->d_inode = nullptr;
    dentry->d_parent = dentry;
    dentry->d_sb = sb;
    dentry->d_op = nullptr;
    dentry->d_fsdata = nullptr;
    dentry->d_time = 0;
    INIT_HLIST_BL_NODE(&dentry->d_hash);
    INIT_LIST_HEAD(&dentry->d_lru);
    INIT_LIST_HEAD(&dentry->d_subdirs);
    INIT_HLIST_NODE(&dentry->d_u.d_alias);
    INIT_LIST_HEAD(&dentry->d_child);
    d_set_d_op(dentry, sb->s_d_op);
    dentry_stat.nr_dentry++;
    return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
    struct dentry *dentry = __d_alloc(parent->d_sb, name);
    if (!dentry)
        return nullptr;
    spin_lock(&parent->d_lock);
    dget_dlock(parent);
    dentry->d_parent = parent;
    list_add(&dentry->d_child, &parent->d_subdirs);
    spin_unlock(&parent->d_lock);
    return dentry;
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
    return __d_alloc(sb, name);
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
    struct qstr q;
    q.name = reinterpret_cast<const unsigned char *>(name);
    q.len = strlen(name);
    q.hash = full_name_hash(q.name, q.len);
    return d_alloc(parent, &q);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
    dentry->d_op = op;
    if (!op)
        return;
    if (op->hash)
        dentry->d_flags |= DCACHE_OP_HASH;
    if (op->compare)
        dentry->d_flags |= DCACHE_OP_COMPARE;
    if (op->revalidate)
        dentry->d_flags |= DCACHE_OP_REVALIDATE;
    if (op->weak_revalidate)
        dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
    if (op->delete_dentry)
        dentry->d_flags |= DCACHE_OP_DELETE;
    if (op->prune_dentry)
        dentry->d_flags |= DCACHE_OP_PRUNE;
    if (op->select_inode)
        dentry->d_flags |= DCACHE_OP_SELECT_INODE;
}

static unsigned d_flags_for_inode(struct inode *inode)
{
    if (!inode)
        return DCACHE_MISS_TYPE;
    if (S_ISDIR(inode->i_mode)) {
        if (!inode->i_op->lookup)
            return DCACHE_AUTODIR_TYPE;
        inode->i_opflags |= IOP_LOOKUP;
        return DCACHE_DIRECTORY_TYPE;
    }
    if (S_ISLNK(inode->i_mode))
        return DCACHE_SYMLINK_TYPE;
    if (!inode->i_op->follow_link)
        inode->i_opflags |= IOP_NOFOLLOW;
    if (S_ISREG(inode->i_mode))
        return DCACHE_REGULAR_TYPE;
    return DCACHE_SPECIAL_TYPE;
}

static void __d_set_inode_and_type(struct dentry *dentry, struct inode *inode, unsigned type_flags)
{
    dentry->d_inode = inode;
    dentry->d_flags = (dentry->d_flags & ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU)) | type_flags;
}

void d_set_type_from_inode(struct dentry *dentry)
{
    __d_set_inode_and_type(dentry, dentry->d_inode, d_flags_for_inode(dentry->d_inode));
}

// A child of a directory that watches its children carries the flag that
// sends its events to the parent; d_lock held.
static void fsnotify_update_watched_flag(struct dentry *dentry)
{
    struct dentry *parent = dentry->d_parent;
    struct inode *p_inode = parent != dentry ? READ_ONCE(parent->d_inode) : nullptr;
    u32 mask = p_inode ? READ_ONCE(p_inode->i_fsnotify_mask) : 0;
    if (dentry->d_inode && (mask & FSN_EVENT_ON_CHILD) && (mask & FSN_EVENTS_POSS_ON_CHILD))
        dentry->d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
    else
        dentry->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
}

static void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
    unsigned add_flags = d_flags_for_inode(inode);
    spin_lock(&dentry->d_lock);
    if (inode)
        hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
    write_seqcount_begin(&dentry->d_seq);
    __d_set_inode_and_type(dentry, inode, add_flags);
    write_seqcount_end(&dentry->d_seq);
    fsnotify_update_watched_flag(dentry);
    spin_unlock(&dentry->d_lock);
}

void d_instantiate(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
    if (inode)
        spin_lock(&inode->i_lock);
    __d_instantiate(entry, inode);
    if (inode)
        spin_unlock(&inode->i_lock);
}

// A directory keeps one name: a second alias is refused.
int d_instantiate_no_diralias(struct dentry *entry, struct inode *inode)
{
    BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
    spin_lock(&inode->i_lock);
    if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
        spin_unlock(&inode->i_lock);
        iput(inode);
        return -EBUSY;
    }
    __d_instantiate(entry, inode);
    spin_unlock(&inode->i_lock);
    return 0;
}

void d_set_fallthru(struct dentry *dentry)
{
    vx::spin_guard g(dentry->d_lock);
    dentry->d_flags |= DCACHE_FALLTHRU;
}

struct dentry *d_make_root(struct inode *root_inode)
{
    if (!root_inode)
        return nullptr;
    static const struct qstr name = QSTR_INIT("/", 1);
    struct dentry *res = __d_alloc(root_inode->i_sb, &name);
    if (res)
        d_instantiate(res, root_inode);
    else
        iput(root_inode);
    return res;
}

static void __d_rehash(struct dentry *entry, struct hlist_bl_head *b)
{
    BUG_ON(!d_unhashed(entry));
    hlist_bl_lock(b);
    entry->d_flags |= DCACHE_RCUACCESS;
    hlist_bl_add_head_rcu(&entry->d_hash, b);
    hlist_bl_unlock(b);
}

void d_rehash(struct dentry *entry)
{
    spin_lock(&entry->d_lock);
    __d_rehash(entry, d_hash(entry->d_parent, entry->d_name.hash));
    spin_unlock(&entry->d_lock);
}

void d_add(struct dentry *entry, struct inode *inode)
{
    d_instantiate(entry, inode);
    d_rehash(entry);
}

void __d_drop(struct dentry *dentry)
{
    if (!d_unhashed(dentry)) {
        // A dentry that is its own parent hangs on its super block's
        // chain of disconnected roots, the others on their hash chain.
        struct hlist_bl_head *b =
            IS_ROOT(dentry) ? &dentry->d_sb->s_anon : d_hash(dentry->d_parent, dentry->d_name.hash);
        hlist_bl_lock(b);
        hlist_bl_del_rcu(&dentry->d_hash);
        hlist_bl_unlock(b);
        // One step of two: inside a move the count stays odd.
        smp_wmb();
        WRITE_ONCE(dentry->d_seq, dentry->d_seq + 2);
    }
}

void d_drop(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
}

static bool dentry_cmp(const struct dentry *dentry, const struct qstr *name)
{
    return dentry->d_name.len == name->len && !memcmp(dentry->d_name.name, name->name, name->len);
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
    struct hlist_bl_head *b = d_hash(parent, name->hash);
    // Chains are walked without their lock; dentries are freed only after
    // a grace period, and each candidate is checked under its own lock.
    rcu_read_lock();
    for (struct hlist_bl_node *n = hlist_bl_first(b); n; n = rcu_dereference(n->next)) {
        struct dentry *dentry = container_of(n, struct dentry, d_hash);
        if (dentry->d_name.hash != name->hash)
            continue;
        spin_lock(&dentry->d_lock);
        // Checked again under the lock: a move may have changed either.
        if (dentry->d_parent != parent || d_unhashed(dentry)) {
            spin_unlock(&dentry->d_lock);
            continue;
        }
        bool match;
        if (parent->d_flags & DCACHE_OP_COMPARE)
            match = !parent->d_op->compare(parent, dentry, dentry->d_name.len,
                                           reinterpret_cast<const char *>(dentry->d_name.name), name);
        else
            match = dentry_cmp(dentry, name);
        if (match) {
            dentry->d_lockref.count++;
            spin_unlock(&dentry->d_lock);
            rcu_read_unlock();
            return dentry;
        }
        spin_unlock(&dentry->d_lock);
    }
    rcu_read_unlock();
    return nullptr;
}

// The lock-free lookup of the path walk: no lock, no reference. The
// entry found is valid only while *seqp still matches its d_seq; a miss
// may be false (a concurrent move), and the caller then looks again with
// locks. Names with their own compare operation are left to that path.
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
    if (unlikely(READ_ONCE(parent->d_flags) & DCACHE_OP_COMPARE))
        return nullptr;
    struct hlist_bl_head *b = d_hash(parent, name->hash);
    for (struct hlist_bl_node *n = hlist_bl_first(b); n; n = READ_ONCE(n->next)) {
        struct dentry *dentry = container_of(n, struct dentry, d_hash);
        if (READ_ONCE(dentry->d_name.hash) != name->hash)
            continue;
        unsigned seq = raw_seqcount_begin(&dentry->d_seq);
        if (READ_ONCE(dentry->d_parent) != parent)
            continue;
        if (d_unhashed(dentry))
            continue;
        unsigned len = READ_ONCE(dentry->d_name.len);
        const unsigned char *cs = READ_ONCE(dentry->d_name.name);
        if (len != name->len || memcmp(cs, name->name, len))
            continue;
        if (read_seqcount_retry(&dentry->d_seq, seq))
            continue;
        *seqp = seq;
        return dentry;
    }
    return nullptr;
}

struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
    // A miss while a move was under way may only mean the name was in
    // flight between chains: look again.
    for (;;) {
        unsigned int seq = read_seqbegin(&rename_lock);
        struct dentry *d = __d_lookup(parent, name);
        if (d || !read_seqretry(&rename_lock, seq))
            return d;
    }
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
    name->hash = full_name_hash(name->name, name->len);
    if (dir->d_flags & DCACHE_OP_HASH) {
        int err = dir->d_op->hash(dir, name);
        if (err < 0)
            return static_cast<struct dentry *>(ERR_PTR(err));
    }
    return d_lookup(dir, name);
}

struct dentry *d_find_any_alias(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    struct dentry *de = nullptr;
    if (inode->i_dentry.first) {
        de = container_of(inode->i_dentry.first, struct dentry, d_u.d_alias);
        dget(de);
    }
    spin_unlock(&inode->i_lock);
    return de;
}

struct dentry *d_find_alias(struct inode *inode)
{
    struct dentry *found = nullptr;
    spin_lock(&inode->i_lock);
    for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
        struct dentry *alias = container_of(n, struct dentry, d_u.d_alias);
        if (!d_unhashed(alias) || IS_ROOT(alias)) {
            found = dget(alias);
            break;
        }
    }
    spin_unlock(&inode->i_lock);
    return found;
}

struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
    if (inode) {
        spin_lock(&inode->i_lock);
        for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
            struct dentry *alias = container_of(n, struct dentry, d_u.d_alias);
            if (alias->d_parent == entry->d_parent && alias->d_name.hash == entry->d_name.hash &&
                dentry_cmp(alias, &entry->d_name)) {
                dget(alias);
                spin_unlock(&inode->i_lock);
                iput(inode);
                return alias;
            }
        }
        __d_instantiate(entry, inode);
        spin_unlock(&inode->i_lock);
        return nullptr;
    }
    __d_instantiate(entry, inode);
    return nullptr;
}

static void __d_move_locked(struct dentry *dentry, struct dentry *target, bool exchange);

// Moves a directory's alias that still hangs in the tree into the place of
// the looked-up dentry. Only tries the sleeping locks: the caller holds
// i_lock and rename_lock.
static int __d_unalias(struct dentry *dentry, struct dentry *alias)
{
    struct mutex *m1 = nullptr, *m2 = nullptr;
    int ret = -ESTALE;
    if (alias->d_parent != dentry->d_parent) {
        if (!mutex_trylock(&dentry->d_sb->s_vfs_rename_mutex))
            goto out;
        m1 = &dentry->d_sb->s_vfs_rename_mutex;
        if (!mutex_trylock(&alias->d_parent->d_inode->i_mutex))
            goto out;
        m2 = &alias->d_parent->d_inode->i_mutex;
    }
    __d_move_locked(alias, dentry, false);
    ret = 0;
out:
    if (m2)
        mutex_unlock(m2);
    if (m1)
        mutex_unlock(m1);
    return ret;
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
    if (IS_ERR(inode))
        return static_cast<struct dentry *>(ERR_CAST(inode));
    // A creating caller may hand in the hashed negative dentry of its
    // lookup: it is taken off its chain before the inode is bound.
    if (!d_unhashed(dentry))
        d_drop(dentry);
    if (!inode) {
        d_add(dentry, nullptr);
        return nullptr;
    }
    spin_lock(&inode->i_lock);
    if (S_ISDIR(inode->i_mode) && inode->i_dentry.first) {
        // A directory has one name: its existing alias moves here.
        struct dentry *alias = dget(container_of(inode->i_dentry.first, struct dentry, d_u.d_alias));
        write_seqlock(&rename_lock);
        if (d_ancestor(alias, dentry)) {
            write_sequnlock(&rename_lock);
            spin_unlock(&inode->i_lock);
            dput(alias);
            printk_ratelimited(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n",
                               dentry->d_name.name, inode->i_sb->s_type->name, inode->i_sb->s_id);
            iput(inode);
            return static_cast<struct dentry *>(ERR_PTR(-ELOOP));
        }
        int err = IS_ROOT(alias) ? (__d_move_locked(alias, dentry, false), 0) : __d_unalias(dentry, alias);
        write_sequnlock(&rename_lock);
        spin_unlock(&inode->i_lock);
        iput(inode);
        if (err) {
            dput(alias);
            return static_cast<struct dentry *>(ERR_PTR(err));
        }
        return alias;
    }
    __d_instantiate(dentry, inode);
    spin_unlock(&inode->i_lock);
    d_rehash(dentry);
    return nullptr;
}

// The exact on-disk name of a case-insensitive lookup: its dentry if cached,
// else a new one for it.
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
    struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);
    if (found) {
        iput(inode);
        return found;
    }
    struct dentry *n = d_alloc(dentry->d_parent, name);
    if (!n) {
        iput(inode);
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    }
    found = d_splice_alias(inode, n);
    if (found) {
        dput(n);
        return found;
    }
    return n;
}

static struct dentry *__d_obtain_alias(struct inode *inode, bool disconnected)
{
    if (!inode)
        return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
    if (IS_ERR(inode))
        return static_cast<struct dentry *>(ERR_CAST(inode));
    struct dentry *res = d_find_any_alias(inode);
    if (res) {
        iput(inode);
        return res;
    }
    static const struct qstr anonstring = QSTR_INIT("/", 1);
    struct dentry *tmp = __d_alloc(inode->i_sb, &anonstring);
    if (!tmp) {
        iput(inode);
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    }
    spin_lock(&inode->i_lock);
    if (inode->i_dentry.first) {
        res = dget(container_of(inode->i_dentry.first, struct dentry, d_u.d_alias));
        spin_unlock(&inode->i_lock);
        dput(tmp);
        iput(inode);
        return res;
    }
    unsigned add_flags = d_flags_for_inode(inode);
    if (disconnected)
        add_flags |= DCACHE_DISCONNECTED;
    spin_lock(&tmp->d_lock);
    __d_set_inode_and_type(tmp, inode, add_flags);
    hlist_add_head(&tmp->d_u.d_alias, &inode->i_dentry);
    {
        // A parentless dentry hangs on its super block's chain of roots.
        struct hlist_bl_head *anon = &inode->i_sb->s_anon;
        hlist_bl_lock(anon);
        tmp->d_flags |= DCACHE_RCUACCESS;
        hlist_bl_add_head_rcu(&tmp->d_hash, anon);
        hlist_bl_unlock(anon);
    }
    spin_unlock(&tmp->d_lock);
    spin_unlock(&inode->i_lock);
    return tmp;
}

struct dentry *d_obtain_alias(struct inode *inode) { return __d_obtain_alias(inode, true); }

struct dentry *d_obtain_root(struct inode *inode) { return __d_obtain_alias(inode, false); }

static void dentry_unlink_inode(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    spin_lock(&inode->i_lock);
    write_seqcount_begin(&dentry->d_seq);
    __d_set_inode_and_type(dentry, nullptr, DCACHE_MISS_TYPE);
    write_seqcount_end(&dentry->d_seq);
    hlist_del_init(&dentry->d_u.d_alias);
    spin_unlock(&inode->i_lock);
    if (!inode->i_nlink)
        fsnotify_inoderemove(inode);
    if (dentry->d_op && dentry->d_op->dentry_iput)
        dentry->d_op->dentry_iput(dentry, inode);
    else
        iput(inode);
}

static void d_free_rcu(struct rcu_head *head)
{
    struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
    if (dname_external(dentry) && --external_name(dentry)->count == 0)
        kfree(external_name(dentry));
    kmem_cache_free(dentry_cache, dentry);
}

static void dentry_free(struct dentry *dentry)
{
    if (dentry->d_flags & DCACHE_RCUACCESS)
        call_rcu(&dentry->d_u.d_rcu, d_free_rcu);
    else
        d_free_rcu(&dentry->d_u.d_rcu);
}

/* LRU membership: DCACHE_LRU_LIST alone means on s_dentry_lru; with
 * DCACHE_SHRINK_LIST on a private dispose list. */
static void d_lru_add(struct dentry *dentry)
{
    dentry->d_flags |= DCACHE_LRU_LIST;
    dentry_stat.nr_unused++;
    WARN_ON(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_lru_del(struct dentry *dentry)
{
    dentry->d_flags &= ~DCACHE_LRU_LIST;
    dentry_stat.nr_unused--;
    WARN_ON(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

static void d_shrink_del(struct dentry *dentry)
{
    list_del_init(&dentry->d_lru);
    dentry->d_flags &= ~(DCACHE_SHRINK_LIST | DCACHE_LRU_LIST);
    dentry_stat.nr_unused--;
}

static void d_shrink_add(struct dentry *dentry, struct list_head *list)
{
    list_add(&dentry->d_lru, list);
    dentry->d_flags |= DCACHE_SHRINK_LIST | DCACHE_LRU_LIST;
    dentry_stat.nr_unused++;
}

// The kill step: the dentry is detached from its hash, parent and inode
// and freed, unless a shrink list owns it.
static void __dentry_kill(struct dentry *dentry)
{
    struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
    dentry->d_lockref.count = -128;
    if (dentry->d_flags & DCACHE_OP_PRUNE)
        dentry->d_op->prune_dentry(dentry);
    if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
        d_lru_del(dentry);
    __d_drop(dentry);
    if (parent)
        __list_del_entry(&dentry->d_child);  // a walker on it can still step on
    dentry->d_flags |= DCACHE_DENTRY_KILLED;
    if (dentry->d_inode)
        dentry_unlink_inode(dentry);
    dentry_stat.nr_dentry--;
    if (dentry->d_op && dentry->d_op->release)
        dentry->d_op->release(dentry);
    if (dentry->d_flags & DCACHE_SHRINK_LIST)
        dentry->d_flags |= DCACHE_MAY_FREE;
    else
        dentry_free(dentry);
}

void dput(struct dentry *dentry)
{
    while (dentry) {
        spin_lock(&dentry->d_lock);
        if (dentry->d_lockref.count > 1) {
            dentry->d_lockref.count--;
            spin_unlock(&dentry->d_lock);
            return;
        }
        bool kill = d_unhashed(dentry) || (dentry->d_flags & DCACHE_DISCONNECTED) ||
                    ((dentry->d_flags & DCACHE_OP_DELETE) && dentry->d_op->delete_dentry(dentry));
        if (!kill) {
            // Cached unused, hashed, for the next lookup.
            dentry->d_flags |= DCACHE_REFERENCED;
            if (!(dentry->d_flags & DCACHE_LRU_LIST))
                d_lru_add(dentry);
            dentry->d_lockref.count = 0;
            spin_unlock(&dentry->d_lock);
            return;
        }
        struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
        spin_unlock(&dentry->d_lock);
        __dentry_kill(dentry);
        dentry = parent;  // drops the reference the child held
    }
}

static void shrink_dentry_list(struct list_head *list)
{
    while (!list_empty(list)) {
        struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
        spin_lock(&dentry->d_lock);
        d_shrink_del(dentry);
        if (dentry->d_lockref.count > 0) {
            spin_unlock(&dentry->d_lock);
            continue;
        }
        if (dentry->d_flags & DCACHE_DENTRY_KILLED) {
            bool can_free = dentry->d_flags & DCACHE_MAY_FREE;
            spin_unlock(&dentry->d_lock);
            if (can_free)
                dentry_free(dentry);
            continue;
        }
        struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
        spin_unlock(&dentry->d_lock);
        __dentry_kill(dentry);
        // Ancestors left unused by this are freed too, not cached.
        while (parent) {
            spin_lock(&parent->d_lock);
            if (parent->d_lockref.count != 1) {
                parent->d_lockref.count--;
                spin_unlock(&parent->d_lock);
                break;
            }
            dentry = parent;
            parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
            spin_unlock(&dentry->d_lock);
            __dentry_kill(dentry);
        }
    }
}

static enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
                                          void *arg)
{
    struct list_head *freeable = static_cast<struct list_head *>(arg);
    struct dentry *dentry = container_of(item, struct dentry, d_lru);
    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;
    if (dentry->d_lockref.count) {
        // In use again: it leaves the LRU.
        list_lru_isolate(lru, &dentry->d_lru);
        dentry->d_flags &= ~DCACHE_LRU_LIST;
        dentry_stat.nr_unused--;
        spin_unlock(&dentry->d_lock);
        return LRU_REMOVED;
    }
    if (dentry->d_flags & DCACHE_REFERENCED) {
        dentry->d_flags &= ~DCACHE_REFERENCED;
        spin_unlock(&dentry->d_lock);
        return LRU_ROTATE;
    }
    dentry->d_flags |= DCACHE_SHRINK_LIST;
    list_lru_isolate_move(lru, &dentry->d_lru, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

static enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru,
                                                 spinlock_t *lru_lock, void *arg)
{
    struct list_head *freeable = static_cast<struct list_head *>(arg);
    struct dentry *dentry = container_of(item, struct dentry, d_lru);
    if (!spin_trylock(&dentry->d_lock))
        return LRU_SKIP;
    dentry->d_flags |= DCACHE_SHRINK_LIST;
    list_lru_isolate_move(lru, &dentry->d_lru, freeable);
    spin_unlock(&dentry->d_lock);
    return LRU_REMOVED;
}

long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan)
{
    LIST_HEAD(dispose);
    long freed = list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate, &dispose, &nr_to_scan);
    shrink_dentry_list(&dispose);
    return freed;
}

void shrink_dcache_sb(struct super_block *sb)
{
    long freed;
    do {
        LIST_HEAD(dispose);
        freed = list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, ~0UL);
        // The walk moved them without uncounting; the dispose list uncounts.
        shrink_dentry_list(&dispose);
    } while (freed > 0);
}

struct dentry *dget_parent(struct dentry *dentry)
{
    read_seqlock_excl(&rename_lock);
    struct dentry *ret = dget(dentry->d_parent);
    read_sequnlock_excl(&rename_lock);
    return ret;
}

void d_delete(struct dentry *dentry)
{
    fsnotify_nameremove(dentry, dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode));
    spin_lock(&dentry->d_lock);
    if (dentry->d_lockref.count == 1) {
        dentry->d_flags &= ~DCACHE_CANT_MOUNT;
        spin_unlock(&dentry->d_lock);
        dentry_unlink_inode(dentry);
        return;
    }
    spin_unlock(&dentry->d_lock);
    d_drop(dentry);
}


// A case change of a cached name: same length, parent's i_mutex held.
void dentry_update_name_case(struct dentry *dentry, struct qstr *name)
{
    BUG_ON(!mutex_is_locked(&dentry->d_parent->d_inode->i_mutex));
    BUG_ON(dentry->d_name.len != name->len);
    vx::spin_guard g(dentry->d_lock);
    write_seqcount_begin(&dentry->d_seq);
    memcpy(const_cast<unsigned char *>(dentry->d_name.name), name->name, name->len);
    write_seqcount_end(&dentry->d_seq);
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
    for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1)
            return p;
    return nullptr;
}

int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
    if (new_dentry == old_dentry)
        return 1;
    return d_ancestor(old_dentry, new_dentry) != nullptr;
}

static void swap_names(struct dentry *dentry, struct dentry *target)
{
    if (dname_external(target)) {
        if (dname_external(dentry)) {
            vx::swap(target->d_name.name, dentry->d_name.name);
        } else {
            memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
            dentry->d_name.name = target->d_name.name;
            target->d_name.name = target->d_iname;
        }
    } else if (dname_external(dentry)) {
        memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
        target->d_name.name = dentry->d_name.name;
        dentry->d_name.name = dentry->d_iname;
    } else {
        unsigned char tmp[DNAME_INLINE_LEN];
        memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
        memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
        memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
    }
    vx::swap(dentry->d_name.len, target->d_name.len);
    vx::swap(dentry->d_name.hash, target->d_name.hash);
}

// rename_lock held by the caller.
static void __d_move_locked(struct dentry *dentry, struct dentry *target, bool exchange)
{
    if (!dentry->d_inode)
        printk(KERN_WARNING "VFS: moving negative dcache entry\n");
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_begin(&target->d_seq);
    __d_drop(dentry);
    __d_drop(target);
    swap_names(dentry, target);
    struct dentry *old_parent = dentry->d_parent;
    if (IS_ROOT(dentry)) {
        dentry->d_parent = target->d_parent;
        target->d_parent = target;
        list_del_init(&target->d_child);
        list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
    } else {
        vx::swap(dentry->d_parent, target->d_parent);
        list_move(&target->d_child, &target->d_parent->d_subdirs);
        list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
    }
    (void)old_parent;
    __d_rehash(dentry, d_hash(dentry->d_parent, dentry->d_name.hash));
    if (exchange)
        __d_rehash(target, d_hash(target->d_parent, target->d_name.hash));
    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&dentry->d_seq);
    spin_lock(&dentry->d_lock);
    fsnotify_update_watched_flag(dentry);
    spin_unlock(&dentry->d_lock);
    if (exchange) {
        spin_lock(&target->d_lock);
        fsnotify_update_watched_flag(target);
        spin_unlock(&target->d_lock);
    }
}

static void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
{
    vx::write_seq_guard g(rename_lock);
    __d_move_locked(dentry, target, exchange);
}

void d_move(struct dentry *dentry, struct dentry *target) { __d_move(dentry, target, false); }

void d_exchange(struct dentry *dentry1, struct dentry *dentry2) { __d_move(dentry1, dentry2, true); }

// A dentry becomes a mount point only while it and every ancestor are still
// in the tree: a mount on a removed name could never be reached or undone.
int d_set_mounted(struct dentry *dentry)
{
    vx::write_seq_guard g(rename_lock);
    for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
        spin_lock(&p->d_lock);
        bool gone = d_unhashed(p);
        spin_unlock(&p->d_lock);
        if (gone)
            return -ENOENT;
    }
    spin_lock(&dentry->d_lock);
    int ret = -ENOENT;
    if (!d_unlinked(dentry)) {
        dentry->d_flags |= DCACHE_MOUNTED;
        ret = 0;
    }
    spin_unlock(&dentry->d_lock);
    return ret;
}

enum d_walk_ret { D_WALK_CONTINUE, D_WALK_QUIT, D_WALK_NORETRY, D_WALK_SKIP };

// Depth-first walk below parent (parent included) under the rename lock,
// so no move can change the tree meanwhile.
static void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
                   void (*finish)(void *))
{
    struct list_head *next;
    read_seqlock_excl(&rename_lock);
    struct dentry *this_parent = parent;
    enum d_walk_ret ret = enter(data, this_parent);
    switch (ret) {
    case D_WALK_CONTINUE:
    case D_WALK_NORETRY:
        break;
    case D_WALK_QUIT:
    case D_WALK_SKIP:
        goto out;
    }
repeat:
    next = this_parent->d_subdirs.next;
resume:
    while (next != &this_parent->d_subdirs) {
        struct list_head *tmp = next;
        struct dentry *dentry = list_entry(tmp, struct dentry, d_child);
        next = tmp->next;
        ret = enter(data, dentry);
        switch (ret) {
        case D_WALK_CONTINUE:
        case D_WALK_NORETRY:
            break;
        case D_WALK_QUIT:
            goto out;
        case D_WALK_SKIP:
            continue;
        }
        if (!list_empty(&dentry->d_subdirs)) {
            this_parent = dentry;
            goto repeat;
        }
    }
    if (this_parent != parent) {
        struct dentry *child = this_parent;
        this_parent = child->d_parent;
        // Killed siblings stay linked forward, so the walk can step past them.
        do {
            next = child->d_child.next;
            if (next == &this_parent->d_subdirs)
                break;
            child = list_entry(next, struct dentry, d_child);
        } while (unlikely(child->d_flags & DCACHE_DENTRY_KILLED));
        goto resume;
    }
    if (finish)
        finish(data);
out:
    read_sequnlock_excl(&rename_lock);
}

struct select_data {
    struct dentry *start;
    struct list_head dispose;
    int found;
};

static enum d_walk_ret select_collect(void *_data, struct dentry *dentry)
{
    struct select_data *data = static_cast<struct select_data *>(_data);
    if (data->start == dentry)
        return D_WALK_CONTINUE;
    if (dentry->d_flags & DCACHE_SHRINK_LIST) {
        data->found++;
    } else {
        if (dentry->d_flags & DCACHE_LRU_LIST)
            d_lru_del(dentry);
        if (!dentry->d_lockref.count) {
            d_shrink_add(dentry, &data->dispose);
            data->found++;
        }
    }
    return list_empty(&data->dispose) ? D_WALK_CONTINUE : D_WALK_NORETRY;
}

void shrink_dcache_parent(struct dentry *parent)
{
    for (;;) {
        struct select_data data;
        INIT_LIST_HEAD(&data.dispose);
        data.start = parent;
        data.found = 0;
        d_walk(parent, &data, select_collect, nullptr);
        if (!data.found)
            break;
        shrink_dentry_list(&data.dispose);
    }
}

static enum d_walk_ret umount_check(void *_data, struct dentry *dentry)
{
    if (!list_empty(&dentry->d_subdirs))
        return D_WALK_CONTINUE;
    if (dentry == _data && dentry->d_lockref.count == 1)
        return D_WALK_CONTINUE;
    printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", dentry,
           dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry->d_name.name, dentry->d_lockref.count,
           dentry->d_sb->s_type->name, dentry->d_sb->s_id);
    WARN_ON(1);
    return D_WALK_CONTINUE;
}

static void do_one_tree(struct dentry *dentry)
{
    shrink_dcache_parent(dentry);
    d_walk(dentry, dentry, umount_check, nullptr);
    d_drop(dentry);
    dput(dentry);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
    if (down_read_trylock(&sb->s_umount)) {
        printk(KERN_WARNING "s_umount should've been locked\n");
        up_read(&sb->s_umount);
    }
    struct dentry *dentry = sb->s_root;
    sb->s_root = nullptr;
    do_one_tree(dentry);
    while (hlist_bl_first(&sb->s_anon)) {
        dentry = dget(container_of(hlist_bl_first(&sb->s_anon), struct dentry, d_hash));
        do_one_tree(dentry);
    }
}

static enum d_walk_ret check_mount(void *data, struct dentry *dentry)
{
    if (d_mountpoint(dentry)) {
        *static_cast<int *>(data) = 1;
        return D_WALK_QUIT;
    }
    return D_WALK_CONTINUE;
}

int have_submounts(struct dentry *parent)
{
    int ret = 0;
    d_walk(parent, &ret, check_mount, nullptr);
    return ret;
}

// Drops the pin that in-memory file systems hold on every name, once.
static enum d_walk_ret d_genocide_kill(void *data, struct dentry *dentry)
{
    struct dentry *root = static_cast<struct dentry *>(data);
    if (dentry != root) {
        if (d_unhashed(dentry) || !dentry->d_inode)
            return D_WALK_SKIP;
        if (!(dentry->d_flags & DCACHE_GENOCIDE)) {
            dentry->d_flags |= DCACHE_GENOCIDE;
            dentry->d_lockref.count--;
        }
    }
    return D_WALK_CONTINUE;
}

void d_genocide(struct dentry *parent) { d_walk(parent, parent, d_genocide_kill, nullptr); }

void d_prune_aliases(struct inode *inode)
{
restart:
    spin_lock(&inode->i_lock);
    for (struct hlist_node *n = inode->i_dentry.first; n; n = n->next) {
        struct dentry *dentry = container_of(n, struct dentry, d_u.d_alias);
        if (!dentry->d_lockref.count) {
            spin_unlock(&inode->i_lock);
            struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
            __dentry_kill(dentry);
            dput(parent);
            goto restart;
        }
    }
    spin_unlock(&inode->i_lock);
}

struct detach_data {
    struct select_data select;
    struct dentry *mountpoint;
};

static enum d_walk_ret detach_and_collect(void *_data, struct dentry *dentry)
{
    struct detach_data *data = static_cast<struct detach_data *>(_data);
    if (d_mountpoint(dentry)) {
        dget_dlock(dentry);
        data->mountpoint = dentry;
        return D_WALK_QUIT;
    }
    return select_collect(&data->select, dentry);
}

static void check_and_drop(void *_data)
{
    struct detach_data *data = static_cast<struct detach_data *>(_data);
    if (!data->mountpoint && !data->select.found)
        __d_drop(data->select.start);
}

void d_invalidate(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    if (d_unhashed(dentry)) {
        spin_unlock(&dentry->d_lock);
        return;
    }
    spin_unlock(&dentry->d_lock);
    if (!dentry->d_inode) {
        d_drop(dentry);
        return;
    }
    for (;;) {
        struct detach_data data;
        data.mountpoint = nullptr;
        INIT_LIST_HEAD(&data.select.dispose);
        data.select.start = dentry;
        data.select.found = 0;
        d_walk(dentry, &data, detach_and_collect, check_and_drop);
        if (data.select.found)
            shrink_dentry_list(&data.select.dispose);
        if (data.mountpoint) {
            detach_mounts(data.mountpoint);
            dput(data.mountpoint);
        }
        if (!data.mountpoint && !data.select.found)
            break;
    }
}

/* Paths of dentries. */
static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
    *buflen -= namelen;
    if (*buflen < 0)
        return -ENAMETOOLONG;
    *buffer -= namelen;
    memcpy(*buffer, str, namelen);
    return 0;
}

static int prepend_name(char **buffer, int *buflen, const struct qstr *name)
{
    if (prepend(buffer, buflen, reinterpret_cast<const char *>(name->name), name->len))
        return -ENAMETOOLONG;
    return prepend(buffer, buflen, "/", 1);
}

// 0 when the root was reached, 1 when the walk ended at the top of an
// unreachable tree, 2 at a detached mount; -ENAMETOOLONG when it didn't fit.
static int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
    struct dentry *dentry = path->dentry;
    struct vfsmount *vfsmnt = path->mnt;
    struct mount *mnt = real_mount(vfsmnt);
    int error = 0;
    char *bptr = *buffer;
    int blen = *buflen;
    read_seqlock_excl(&rename_lock);
    while (dentry != root->dentry || vfsmnt != root->mnt) {
        if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
            struct mount *parent = mnt->mnt_parent;
            if (dentry != vfsmnt->mnt_root) {
                // Escaped from its mount (a disconnected tree): shown as "/".
                bptr = *buffer;
                blen = *buflen;
                error = 3;
                break;
            }
            if (mnt != parent) {
                dentry = mnt->mnt_mountpoint;
                mnt = parent;
                vfsmnt = &mnt->mnt;
                continue;
            }
            error = mnt->mnt_ns ? 1 : 2;
            break;
        }
        error = prepend_name(&bptr, &blen, &dentry->d_name);
        if (error)
            break;
        dentry = dentry->d_parent;
    }
    read_sequnlock_excl(&rename_lock);
    if (error >= 0 && bptr == *buffer) {
        if (--blen < 0)
            error = -ENAMETOOLONG;
        else
            *--bptr = '/';
    }
    *buffer = bptr;
    *buflen = blen;
    return error;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    char *res = buf + buflen;
    prepend(&res, &buflen, "\0", 1);
    int error = prepend_path(path, root, &res, &buflen);
    if (error < 0)
        return static_cast<char *>(ERR_PTR(error));
    if (error > 0)
        return nullptr;
    return res;
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
    struct path root = {};
    char *res = buf + buflen;
    prepend(&res, &buflen, "\0", 1);
    int error = prepend_path(path, &root, &res, &buflen);
    if (error > 1)
        error = -EINVAL;
    if (error < 0)
        return static_cast<char *>(ERR_PTR(error));
    return res;
}

static int path_with_deleted(const struct path *path, const struct path *root, char **buf, int *buflen)
{
    prepend(buf, buflen, "\0", 1);
    if (d_unlinked(path->dentry)) {
        int error = prepend(buf, buflen, " (deleted)", 10);
        if (error)
            return error;
    }
    return prepend_path(path, root, buf, buflen);
}

char *d_path(const struct path *path, char *buf, int buflen)
{
    char *res = buf + buflen;
    if (path->dentry->d_op && path->dentry->d_op->dname &&
        (!IS_ROOT(path->dentry) || path->dentry != path->mnt->mnt_root))
        return path->dentry->d_op->dname(path->dentry, buf, buflen);
    struct path root;
    get_fs_root(current->fs, &root);
    int error = path_with_deleted(path, &root, &res, &buflen);
    path_put(&root);
    if (error < 0)
        res = static_cast<char *>(ERR_PTR(error));
    return res;
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char *end = buffer + buflen;
    if (prepend(&end, &buflen, " (deleted)", 11) ||
        prepend(&end, &buflen, reinterpret_cast<const char *>(dentry->d_name.name), dentry->d_name.len) ||
        prepend(&end, &buflen, "/", 1))
        end = static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    return end;
}

/* A name made up when asked for (pseudo files): formatted, then placed at
 * the end of the buffer where path builders expect it. */
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
{
    char temp[64];
    va_list args;
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > (int)sizeof(temp) || sz > buflen)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, sz));
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen)
{
    char *end = buf + buflen;
    char *retval = end;
    prepend(&end, &buflen, "\0", 1);
    if (buflen < 1)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    retval = end - 1;
    *retval = '/';
    // Excluding moves for the walk keeps the names and parents together.
    read_seqlock_excl(&rename_lock);
    while (!IS_ROOT(dentry)) {
        if (prepend_name(&end, &buflen, &dentry->d_name)) {
            read_sequnlock_excl(&rename_lock);
            return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
        }
        retval = end;
        dentry = dentry->d_parent;
    }
    read_sequnlock_excl(&rename_lock);
    return retval;
}

// The path inside the file system; an unlinked dentry's ends in "//deleted".
char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
    char *p = nullptr;
    if (d_unlinked(dentry)) {
        p = buf + buflen;
        if (prepend(&p, &buflen, "//deleted", 10) != 0)
            return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
        buflen++;
    }
    char *retval = dentry_path_raw(dentry, buf, buflen);
    if (!IS_ERR(retval) && p)
        *p = '/';  // the raw path's end fell on the suffix's first "/"
    return retval;
}

// An unnamed temporary file: its dentry gets "#<inode number>" for a name.
void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
    inode_dec_link_count(inode);
    BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_u.d_alias) ||
           !d_unlinked(dentry));
    spin_lock(&dentry->d_parent->d_lock);
    spin_lock(&dentry->d_lock);
    dentry->d_name.len = snprintf(reinterpret_cast<char *>(dentry->d_iname), DNAME_INLINE_LEN, "#%llu",
                                  (unsigned long long)inode->i_ino);
    spin_unlock(&dentry->d_lock);
    spin_unlock(&dentry->d_parent->d_lock);
    d_instantiate(dentry, inode);
}

long sys_getcwd(char *buf, unsigned long size)
{
    char *page = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    struct path pwd, root;
    get_fs_root(current->fs, &root);
    get_fs_pwd(current->fs, &pwd);
    long error = -ENOENT;
    if (!d_unlinked(pwd.dentry)) {
        char *cwd = page + PATH_MAX;
        int buflen = PATH_MAX;
        prepend(&cwd, &buflen, "\0", 1);
        error = prepend_path(&pwd, &root, &cwd, &buflen);
        if (error >= 0) {
            if (error > 0) {
                error = prepend(&cwd, &buflen, "(unreachable)", 13);
            }
            if (error >= 0) {
                unsigned long len = PATH_MAX + page - cwd;
                error = -ERANGE;
                if (len <= size) {
                    error = len;
                    if (copy_to_user(buf, cwd, len))
                        error = -EFAULT;
                }
            }
        }
    }
    path_put(&pwd);
    path_put(&root);
    kfree(page);
    return error;
}

static unsigned long dhash_entries;
static int __init set_dhash_entries(char *str)
{
    if (!str)
        return 0;
    dhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

void dcache_init_early(void)
{
    dentry_hashtable = static_cast<struct hlist_bl_head *>(
        alloc_large_system_hash("Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_FLAG_EARLY,
                                &d_hash_shift, &d_hash_mask, 0, 0));
    // Start-up memory comes zeroed, and a zeroed head is an empty chain:
    // every bucket is empty already.
    static_assert(sizeof(struct hlist_bl_head) == sizeof(void *));
}

void dcache_init(void)
{
    dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 8,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
}

void vfs_caches_init_early(void)
{
    dcache_init_early();
    inode_init_early();
}

void files_init(unsigned long mempages);
void chrdev_init(void);
void bdev_cache_init(void);
void vfs_caches_init(unsigned long mempages)
{
    dcache_init();
    inode_init();
    files_init(mempages);
    mnt_init();
    bdev_cache_init();
    chrdev_init();
}

}  // extern "C"

extern "C" {

int proc_doulongvec_minmax(struct ctl_table *, int, void *, size_t *, loff_t *);

/* fs/dentry-state: a count that raced below zero is shown as 0. */
int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    if (dentry_stat.nr_dentry < 0)
        dentry_stat.nr_dentry = 0;
    if (dentry_stat.nr_unused < 0)
        dentry_stat.nr_unused = 0;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

}  // extern "C"
