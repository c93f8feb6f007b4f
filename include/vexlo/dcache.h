/* The dentry cache: names in directories bound to inodes (or to nothing). */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/list.h>
#include <vexlo/list_bl.h>
#include <vexlo/rcupdate.h>
#include <vexlo/seqlock.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

struct inode;
struct super_block;
struct vfsmount;
struct path;
struct dentry;

#define DNAME_INLINE_LEN 36

struct qstr {
    u32 hash;
    u32 len;
    const unsigned char *name;
} __aligned(8);

#define QSTR_INIT(n, l) {0, (l), (const unsigned char *)(n)}

struct lockref {
    spinlock_t lock;
    int count;
};

struct dentry_operations {
    int (*revalidate)(struct dentry *, unsigned int);
    int (*weak_revalidate)(struct dentry *, unsigned int);
    int (*hash)(const struct dentry *, struct qstr *);
    int (*compare)(const struct dentry *, const struct dentry *, unsigned int, const char *,
                   const struct qstr *);
    int (*delete_dentry)(const struct dentry *);
    void (*release)(struct dentry *);
    void (*prune_dentry)(struct dentry *);
    void (*dentry_iput)(struct dentry *, struct inode *);
    char *(*dname)(struct dentry *, char *, int);
    struct vfsmount *(*d_automount)(struct path *);
    int (*d_manage)(struct dentry *, bool);
    struct inode *(*select_inode)(struct dentry *, unsigned int);
};

struct dentry {
    unsigned int d_flags;       // DCACHE_* under d_lock
    unsigned int d_seq;
    struct hlist_bl_node d_hash;  // on a dentry_hashtable chain
    struct dentry *d_parent;
    struct qstr d_name;
    struct inode *d_inode;      // NULL when negative
    unsigned char d_iname[DNAME_INLINE_LEN];
    struct lockref d_lockref;   // d_lock and the reference count
    const struct dentry_operations *d_op;
    struct super_block *d_sb;
    unsigned long d_time;
    void *d_fsdata;
    struct list_head d_lru;
    struct list_head d_child;   // in the parent's d_subdirs, under the parent's d_lock
    struct list_head d_subdirs;
    union {
        struct hlist_node d_alias;  // in the inode's i_dentry, under i_lock
        struct rcu_head d_rcu;
    } d_u;
};

#define d_lock d_lockref.lock

#define DCACHE_OP_HASH 0x1
#define DCACHE_OP_COMPARE 0x2
#define DCACHE_OP_REVALIDATE 0x4
#define DCACHE_OP_DELETE 0x8
#define DCACHE_OP_PRUNE 0x10
#define DCACHE_DISCONNECTED 0x20
#define DCACHE_REFERENCED 0x40
#define DCACHE_RCUACCESS 0x80
#define DCACHE_CANT_MOUNT 0x100
#define DCACHE_GENOCIDE 0x200
#define DCACHE_SHRINK_LIST 0x400
#define DCACHE_OP_WEAK_REVALIDATE 0x800
#define DCACHE_NFSFS_RENAMED 0x1000
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x4000
#define DCACHE_DENTRY_KILLED 0x8000
#define DCACHE_MOUNTED 0x10000
#define DCACHE_NEED_AUTOMOUNT 0x20000
#define DCACHE_MANAGE_TRANSIT 0x40000
#define DCACHE_MANAGED_DENTRY 0x70000
#define DCACHE_LRU_LIST 0x80000
#define DCACHE_ENTRY_TYPE 0x700000
#define DCACHE_MISS_TYPE 0x000000
#define DCACHE_WHITEOUT_TYPE 0x100000
#define DCACHE_DIRECTORY_TYPE 0x200000
#define DCACHE_AUTODIR_TYPE 0x300000
#define DCACHE_REGULAR_TYPE 0x400000
#define DCACHE_SPECIAL_TYPE 0x500000
#define DCACHE_SYMLINK_TYPE 0x600000
#define DCACHE_MAY_FREE 0x800000
#define DCACHE_FALLTHRU 0x1000000
#define DCACHE_OP_SELECT_INODE 0x2000000

__BEGIN_C
extern struct dentry_stat_t {
    long nr_dentry, nr_unused, age_limit, want_pages, dummy[2];
} dentry_stat;

/* Moves and mount marking hold it for writing. */
extern seqlock_t rename_lock;

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
struct dentry *d_make_root(struct inode *root_inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_instantiate(struct dentry *dentry, struct inode *inode);
int d_instantiate_no_diralias(struct dentry *entry, struct inode *inode);
void d_set_fallthru(struct dentry *dentry);
struct dentry *d_instantiate_unique(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void __d_drop(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
void dentry_update_name_case(struct dentry *dentry, struct qstr *name);
void d_prune_aliases(struct inode *inode);
void d_invalidate(struct dentry *dentry);
long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan);
void d_genocide(struct dentry *root);
int d_set_mounted(struct dentry *dentry);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_for_umount(struct super_block *sb);
int have_submounts(struct dentry *parent);
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);
int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
char *d_path(const struct path *path, char *buf, int buflen);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *d_absolute_path(const struct path *path, char *buf, int buflen);
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen);
char *dentry_path(struct dentry *dentry, char *buf, int buflen);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...);
void dcache_init_early(void);
void dcache_init(void);
void vfs_caches_init_early(void);
void vfs_caches_init(unsigned long mempages);
__END_C

static inline struct dentry *dget_dlock(struct dentry *dentry)
{
    if (dentry)
        dentry->d_lockref.count++;
    return dentry;
}

static inline struct dentry *dget(struct dentry *dentry)
{
    if (dentry) {
        spin_lock(&dentry->d_lock);
        dentry->d_lockref.count++;
        spin_unlock(&dentry->d_lock);
    }
    return dentry;
}

static inline unsigned d_count(const struct dentry *dentry) { return dentry->d_lockref.count; }
static inline int d_unhashed(const struct dentry *dentry) { return hlist_bl_unhashed(&dentry->d_hash); }
static inline int d_unlinked(const struct dentry *dentry)
{
    return d_unhashed(dentry) && dentry->d_parent != dentry;
}
static inline int IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline int cant_mount(const struct dentry *dentry) { return dentry->d_flags & DCACHE_CANT_MOUNT; }
static inline void dont_mount(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    dentry->d_flags |= DCACHE_CANT_MOUNT;
    spin_unlock(&dentry->d_lock);
}
static inline bool d_mountpoint(const struct dentry *dentry) { return dentry->d_flags & DCACHE_MOUNTED; }
static inline unsigned d_entry_type(const struct dentry *dentry) { return dentry->d_flags & DCACHE_ENTRY_TYPE; }
static inline bool d_is_miss(const struct dentry *d) { return d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_can_lookup(const struct dentry *d) { return d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *d) { return d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const struct dentry *d) { return d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline bool d_is_special(const struct dentry *d) { return d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
static inline bool d_is_file(const struct dentry *d) { return d_is_reg(d) || d_is_special(d); }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_backing_inode(const struct dentry *d) { return d->d_inode; }
static inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == NULL; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode != NULL; }
