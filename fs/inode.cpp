// The inode cache: allocation, the hash of (super block, number), the
// last-reference rule and eviction; the attribute helpers and bad inodes.
#include <vexlo/cdev.h>
#include <vexlo/fs.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/jiffies.h>
#include <vexlo/init.h>
#include <vexlo/list_lru.h>
#include <vexlo/mm.h>
#include <vexlo/sprintf.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/filelock.h>
#include <vexlo/fsnotify.h>
#include <vexlo/security.h>
#include "internal.h"

extern "C" {

static unsigned int i_hash_mask, i_hash_shift;
static struct hlist_head *inode_hashtable;
static DEFINE_SPINLOCK(inode_hash_lock);     // inode_hashtable
DEFINE_SPINLOCK(inode_sb_list_lock);  // every s_inodes list
static struct kmem_cache *inode_cachep;
static atomic_t nr_inodes;

struct inodes_stat_t {
    long nr_inodes, nr_unused, dummy[5];
} inodes_stat;

static const struct inode_operations empty_iops = {};
static int no_open(struct inode *inode, struct file *file) { return -ENXIO; }
static const struct file_operations no_open_fops = {.open = no_open};
const struct address_space_operations empty_aops = {};

static unsigned long hash(struct super_block *sb, unsigned long hashval)
{
    u32 tmp = (hashval * (u32)(unsigned long)sb) ^ ((u32)(0x9e370001UL + hashval) >> 6);
    tmp = tmp ^ ((tmp ^ 0x9e370001UL) >> i_hash_shift);
    return tmp & i_hash_mask;
}

int inode_init_always(struct super_block *sb, struct inode *inode)
{
    struct address_space *const mapping = &inode->i_data;
    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &no_open_fops;
    inode->__i_nlink = 1;
    inode->i_opflags = 0;
    inode->i_uid = 0;
    inode->i_gid = 0;
    atomic_set(&inode->i_writecount, 0);
    inode->i_size = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;
    atomic_set(&inode->i_dio_count, 0);
    spin_lock_init(&inode->i_lock);
    mutex_init(&inode->i_mutex);
    mapping->a_ops = &empty_aops;
    mapping->host = inode;
    mapping->flags = 0;
    // A reused record may carry a sealed file's denial of writable maps.
    atomic_set(&mapping->i_mmap_writable, 0);
    mapping_set_gfp_mask(mapping, GFP_MASK_HIGHUSER_MOVABLE);
    mapping->private_data = nullptr;
    inode->i_private = nullptr;
    inode->i_mapping = mapping;
    INIT_HLIST_HEAD(&inode->i_dentry);
    inode->i_flctx = nullptr;
    atomic_inc(&nr_inodes);
    return 0;
}

void address_space_init_once(struct address_space *mapping)
{
    memset(mapping, 0, sizeof(*mapping));
    INIT_RADIX_TREE(&mapping->page_tree, GFP_MASK_ATOMIC);
    spin_lock_init(&mapping->tree_lock);
    INIT_LIST_HEAD(&mapping->private_list);
    spin_lock_init(&mapping->private_lock);
    mapping->i_mmap = RB_ROOT;
    init_rwsem(&mapping->i_mmap_rwsem);
}

void inode_init_once(struct inode *inode)
{
    memset(inode, 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    INIT_LIST_HEAD(&inode->i_sb_list);
    address_space_init_once(&inode->i_data);
}

static void init_once(void *foo) { inode_init_once(static_cast<struct inode *>(foo)); }

static struct inode *alloc_inode(struct super_block *sb)
{
    struct inode *inode;
    if (sb->s_op->alloc_inode)
        inode = sb->s_op->alloc_inode(sb);
    else
        inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
    if (!inode)
        return nullptr;
    if (inode_init_always(sb, inode)) {
        if (sb->s_op->destroy_inode)
            sb->s_op->destroy_inode(inode);
        else
            kmem_cache_free(inode_cachep, inode);
        return nullptr;
    }
    return inode;
}

static void i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    inode_init_once(inode);
    kmem_cache_free(inode_cachep, inode);
}

// For file systems that wait out their own grace period before freeing.
void free_inode_nonrcu(struct inode *inode)
{
    inode_init_once(inode);
    kmem_cache_free(inode_cachep, inode);
}

static void destroy_inode(struct inode *inode)
{
    BUG_ON(!list_empty(&inode->i_lru));
    fsnotify_inode_delete(inode);
    locks_free_lock_context(inode->i_flctx);
    inode->i_flctx = nullptr;
    atomic_dec(&nr_inodes);
    if (!inode->i_nlink && inode->i_sb) {
        WARN_ON(atomic_long_read(&inode->i_sb->s_remove_count) == 0);
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    if (inode->i_sb->s_op->destroy_inode)
        inode->i_sb->s_op->destroy_inode(inode);
    else
        call_rcu(&inode->i_rcu, i_callback);
}

void inode_sb_list_add(struct inode *inode)
{
    vx::spin_guard g(inode_sb_list_lock);
    list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
}

static void inode_sb_list_del(struct inode *inode)
{
    if (list_empty(&inode->i_sb_list))
        return;
    vx::spin_guard g(inode_sb_list_lock);
    list_del_init(&inode->i_sb_list);
}

struct inode *new_inode_pseudo(struct super_block *sb)
{
    struct inode *inode = alloc_inode(sb);
    if (inode) {
        inode->i_state = 0;
        INIT_LIST_HEAD(&inode->i_sb_list);
    }
    return inode;
}

struct inode *new_inode(struct super_block *sb)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}

unsigned int get_next_ino(void)
{
    static atomic_t shared_last_ino;
    unsigned int res;
    do {
        res = atomic_inc_return(&shared_last_ino);
    } while (!res);  // 0 is never a valid number
    return res;
}

static struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino)
{
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct inode *inode = container_of(n, struct inode, i_hash);
        if (inode->i_ino != ino || inode->i_sb != sb)
            continue;
        if (inode->i_state & (I_FREEING | I_WILL_FREE))
            continue;  // single processor: eviction completes before anyone looks again
        __iget(inode);
        return inode;
    }
    return nullptr;
}

static struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
                                int (*test)(struct inode *, void *), void *data)
{
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct inode *inode = container_of(n, struct inode, i_hash);
        if (inode->i_sb != sb || !test(inode, data))
            continue;
        if (inode->i_state & (I_FREEING | I_WILL_FREE))
            continue;
        __iget(inode);
        return inode;
    }
    return nullptr;
}

void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

struct inode *igrab(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    if (!(inode->i_state & (I_FREEING | I_WILL_FREE))) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    spin_unlock(&inode->i_lock);
    return nullptr;
}

void unlock_new_inode(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & I_NEW));
    inode->i_state &= ~I_NEW;
    spin_unlock(&inode->i_lock);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *head = inode_hashtable + hash(sb, ino);
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode_fast(sb, head, ino);
    spin_unlock(&inode_hash_lock);
    if (inode)
        return inode;
    inode = alloc_inode(sb);
    if (!inode)
        return nullptr;
    spin_lock(&inode_hash_lock);
    struct inode *old = find_inode_fast(sb, head, ino);
    if (old) {
        spin_unlock(&inode_hash_lock);
        destroy_inode(inode);
        return old;
    }
    inode->i_ino = ino;
    inode->i_state = I_NEW;
    hlist_add_head(&inode->i_hash, head);
    spin_unlock(&inode_hash_lock);
    inode_sb_list_add(inode);
    return inode;
}

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval,
                           int (*test)(struct inode *, void *), int (*set)(struct inode *, void *),
                           void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    if (inode)
        return inode;
    inode = alloc_inode(sb);
    if (!inode)
        return nullptr;
    spin_lock(&inode_hash_lock);
    struct inode *old = find_inode(sb, head, test, data);
    if (old) {
        spin_unlock(&inode_hash_lock);
        destroy_inode(inode);
        return old;
    }
    if (set(inode, data)) {
        spin_unlock(&inode_hash_lock);
        destroy_inode(inode);
        return nullptr;
    }
    inode->i_state = I_NEW;
    hlist_add_head(&inode->i_hash, head);
    spin_unlock(&inode_hash_lock);
    inode_sb_list_add(inode);
    return inode;
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
    struct hlist_head *head = inode_hashtable + hash(sb, ino);
    vx::spin_guard g(inode_hash_lock);
    return find_inode_fast(sb, head, ino);
}

// The caller sees I_NEW itself and decides whether to wait for it.
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
                              int (*test)(struct inode *, void *), void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    vx::spin_guard g(inode_hash_lock);
    return find_inode(sb, head, test, data);
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval,
                       int (*test)(struct inode *, void *), void *data)
{
    return ilookup5_nowait(sb, hashval, test, data);
}

/* A search that may be made from contexts which cannot sleep: match runs
 * under the hash lock and takes whatever reference it needs itself; 1
 * picks the inode, 0 goes on, anything else gives up. */
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
                                int (*match)(struct inode *, unsigned long, void *), void *data)
{
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    vx::spin_guard g(inode_hash_lock);
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct inode *inode = container_of(n, struct inode, i_hash);
        if (inode->i_sb != sb)
            continue;
        int mval = match(inode, hashval, data);
        if (mval == 0)
            continue;
        return mval == 1 ? inode : nullptr;
    }
    return nullptr;
}

// Hashes a new inode under the key unless a live one holds it already; one
// on its way out does not count.
static int insert_locked(struct inode *inode, unsigned long hashval,
                         int (*test)(struct inode *, void *), void *data)
{
    struct super_block *sb = inode->i_sb;
    struct hlist_head *head = inode_hashtable + hash(sb, hashval);
    vx::spin_guard g(inode_hash_lock);
    for (struct hlist_node *n = head->first; n; n = n->next) {
        struct inode *old = container_of(n, struct inode, i_hash);
        if (old->i_sb != sb)
            continue;
        if (test ? !test(old, data) : old->i_ino != inode->i_ino)
            continue;
        if (!(old->i_state & (I_FREEING | I_WILL_FREE)))
            return -EBUSY;
    }
    spin_lock(&inode->i_lock);
    inode->i_state |= I_NEW;
    hlist_add_head(&inode->i_hash, head);
    spin_unlock(&inode->i_lock);
    return 0;
}

int insert_inode_locked(struct inode *inode) { return insert_locked(inode, inode->i_ino, nullptr, nullptr); }

int insert_inode_locked4(struct inode *inode, unsigned long hashval,
                         int (*test)(struct inode *, void *), void *data)
{
    return insert_locked(inode, hashval, test, data);
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
    struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);
    vx::spin_guard g(inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_add_head(&inode->i_hash, b);
    spin_unlock(&inode->i_lock);
}

void __remove_inode_hash(struct inode *inode)
{
    vx::spin_guard g(inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_del_init(&inode->i_hash);
    spin_unlock(&inode->i_lock);
}

ino_t iunique(struct super_block *sb, ino_t max_reserved)
{
    static unsigned int counter;
    for (;;) {
        if (counter <= max_reserved)
            counter = max_reserved + 1;
        ino_t res = counter++;
        struct inode *inode = ilookup(sb, res);
        if (!inode)
            return res;
        iput(inode);
    }
}

void clear_inode(struct inode *inode)
{
    BUG_ON(inode->i_data.nrpages);
    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(inode->i_state & I_CLEAR);
    inode->i_state = I_FREEING | I_CLEAR;
}

/* The LRU of unused inodes. */
static void inode_lru_list_add(struct inode *inode)
{
    if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
        inodes_stat.nr_unused++;
}

// Inodes in use are taken as dirty: an estimate the flusher adds to the
// dirty-page count, so that metadata-only work is not forgotten.
long get_nr_inodes(void)
{
    long n = atomic_read(&nr_inodes);
    return n > 0 ? n : 0;
}

long get_nr_dirty_inodes(void)
{
    long nr_dirty = get_nr_inodes() - inodes_stat.nr_unused;
    return nr_dirty > 0 ? nr_dirty : 0;
}

void inode_add_lru(struct inode *inode)
{
    if (!(inode->i_state & (I_DIRTY_ALL | I_SYNC | I_FREEING | I_WILL_FREE)) && !atomic_read(&inode->i_count) &&
        (inode->i_sb->s_flags & MS_ACTIVE))
        inode_lru_list_add(inode);
}

static void inode_lru_list_del(struct inode *inode)
{
    if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
        inodes_stat.nr_unused--;
}

static void evict(struct inode *inode);

static enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
                                         void *arg)
{
    struct list_head *freeable = static_cast<struct list_head *>(arg);
    struct inode *inode = container_of(item, struct inode, i_lru);
    if (!spin_trylock(&inode->i_lock))
        return LRU_SKIP;
    if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED)) {
        list_lru_isolate(lru, &inode->i_lru);
        spin_unlock(&inode->i_lock);
        inodes_stat.nr_unused--;
        return LRU_REMOVED;
    }
    if (inode->i_state & I_REFERENCED) {
        inode->i_state &= ~I_REFERENCED;
        spin_unlock(&inode->i_lock);
        return LRU_ROTATE;
    }
    if (inode->i_data.nrpages) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(lru_lock);
        invalidate_mapping_pages(&inode->i_data, 0, -1);
        iput(inode);
        spin_lock(lru_lock);
        return LRU_RETRY;
    }
    WARN_ON(inode->i_state & I_NEW);
    inode->i_state |= I_FREEING;
    list_lru_isolate_move(lru, &inode->i_lru, freeable);
    spin_unlock(&inode->i_lock);
    inodes_stat.nr_unused--;
    return LRU_REMOVED;
}

static void dispose_list(struct list_head *head)
{
    while (!list_empty(head)) {
        struct inode *inode = list_first_entry(head, struct inode, i_lru);
        list_del_init(&inode->i_lru);
        evict(inode);
    }
}

long prune_icache_sb(struct super_block *sb, unsigned long nr_to_scan)
{
    LIST_HEAD(freeable);
    long freed = list_lru_walk_node(&sb->s_inode_lru, 0, inode_lru_isolate, &freeable, &nr_to_scan);
    dispose_list(&freeable);
    return freed;
}

static void evict(struct inode *inode)
{
    const struct super_operations *op = inode->i_sb->s_op;
    BUG_ON(!(inode->i_state & I_FREEING));
    BUG_ON(!list_empty(&inode->i_lru));
    if (!list_empty(&inode->i_wb_list))
        inode_wb_list_del(inode);
    inode_sb_list_del(inode);
    spin_lock(&inode->i_lock);
    inode_wait_for_writeback(inode);
    spin_unlock(&inode->i_lock);
    if (op->evict_inode) {
        op->evict_inode(inode);
    } else {
        truncate_inode_pages_final(&inode->i_data);
        clear_inode(inode);
    }
    if (S_ISCHR(inode->i_mode) && inode->i_cdev)
        cd_forget(inode);
    remove_inode_hash(inode);
    destroy_inode(inode);
}

int generic_delete_inode(struct inode *inode) { return 1; }

int generic_drop_inode(struct inode *inode) { return !inode->i_nlink || inode_unhashed(inode); }

static void iput_final(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    const struct super_operations *op = sb->s_op;
    int drop = op->drop_inode ? op->drop_inode(inode) : generic_drop_inode(inode);
    if (!drop && (sb->s_flags & MS_ACTIVE)) {
        // Kept cached and hashed for a later lookup.
        inode->i_state |= I_REFERENCED;
        inode_add_lru(inode);
        spin_unlock(&inode->i_lock);
        return;
    }
    if (!drop) {
        inode->i_state |= I_WILL_FREE;
        spin_unlock(&inode->i_lock);
        write_inode_now(inode, 1);
        spin_lock(&inode->i_lock);
        inode->i_state &= ~I_WILL_FREE;
    }
    inode->i_state |= I_FREEING;
    if (!list_empty(&inode->i_lru))
        inode_lru_list_del(inode);
    spin_unlock(&inode->i_lock);
    evict(inode);
}

void iput(struct inode *inode)
{
    if (!inode)
        return;
    BUG_ON(inode->i_state & I_CLEAR);
    spin_lock(&inode->i_lock);
    if (atomic_dec_and_test(&inode->i_count))
        iput_final(inode);
    else
        spin_unlock(&inode->i_lock);
}

void evict_inodes(struct super_block *sb)
{
    struct inode *inode, *next;
    LIST_HEAD(dispose);
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        if (atomic_read(&inode->i_count))
            continue;
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
            continue;
        inode->i_state |= I_FREEING;
        inode_lru_list_del(inode);
        list_add(&inode->i_lru, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_list(&dispose);
}

// Evicts the unused inodes of a file system whose device changed under it;
// dirty ones only when kill_dirty says their data is lost anyway. Returns
// whether any inode stayed (in use, or dirty and kept).
int invalidate_inodes(struct super_block *sb, bool kill_dirty)
{
    int busy = 0;
    struct inode *inode, *next;
    LIST_HEAD(dispose);
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
        if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
            continue;
        if ((inode->i_state & I_DIRTY) && !kill_dirty) {
            busy = 1;
            continue;
        }
        if (atomic_read(&inode->i_count)) {
            busy = 1;
            continue;
        }
        inode->i_state |= I_FREEING;
        inode_lru_list_del(inode);
        list_add(&inode->i_lru, &dispose);
    }
    spin_unlock(&inode_sb_list_lock);
    dispose_list(&dispose);
    return busy;
}

/* Link counts: changed only here so the instance's count of removed but
 * still open inodes stays right. */
void drop_nlink(struct inode *inode)
{
    WARN_ON(inode->i_nlink == 0);
    inode->__i_nlink--;
    if (!inode->i_nlink)
        atomic_long_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
    if (inode->i_nlink) {
        inode->__i_nlink = 0;
        atomic_long_inc(&inode->i_sb->s_remove_count);
    }
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
    } else {
        if (inode->i_nlink == 0)
            atomic_long_dec(&inode->i_sb->s_remove_count);
        inode->__i_nlink = nlink;
    }
}

void inc_nlink(struct inode *inode)
{
    if (unlikely(inode->i_nlink == 0)) {
        WARN_ON(!(inode->i_state & I_LINKABLE));
        atomic_long_dec(&inode->i_sb->s_remove_count);
    }
    inode->__i_nlink++;
}

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
    inode->i_uid = current_fsuid();
    if (dir && (dir->i_mode & S_ISGID)) {
        inode->i_gid = dir->i_gid;
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        inode->i_gid = current_fsgid();
    }
    inode->i_mode = mode;
}

bool inode_owner_or_capable(const struct inode *inode)
{
    if (current_fsuid() == inode->i_uid)
        return true;
    return capable(CAP_FOWNER);
}

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        inode->i_fop = &def_blk_fops;
        inode->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        inode->i_fop = &pipefifo_fops;
    } else if (S_ISSOCK(mode)) {
        // sockets are opened through their own calls
    } else {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
               inode->i_sb->s_id, inode->i_ino);
    }
}

struct timespec current_fs_time(struct super_block *sb)
{
    struct timespec now = current_kernel_time();
    // The coarse clock never carries finer than a microsecond's worth.
    return sb->s_time_gran <= 1000000 ? now : timespec_trunc(now, sb->s_time_gran);
}

namespace {

/* Not older: a time at or after the other one. */
inline bool not_older(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

/* On a relative-access-time mount the access time moves only when it
 * would otherwise say the file was not read since its last change, or
 * when it is a day old: enough for tools that compare the times, at a
 * fraction of the writes. */
bool relatime_need_update(const struct vfsmount *mnt, const struct inode *inode, const struct timespec &now)
{
    if (!(mnt->mnt_flags & MNT_RELATIME))
        return true;
    if (not_older(inode->i_mtime, inode->i_atime) || not_older(inode->i_ctime, inode->i_atime))
        return true;
    return now.tv_sec - inode->i_atime.tv_sec >= 24 * 60 * 60;
}

int update_time(struct inode *inode, struct timespec *time, int flags)
{
    if (inode->i_op->update_time)
        return inode->i_op->update_time(inode, time, flags);
    return generic_update_time(inode, time, flags);
}

}  // namespace

void touch_atime(const struct path *path)
{
    struct vfsmount *mnt = path->mnt;
    struct inode *inode = path->dentry->d_inode;
    struct super_block *sb = inode->i_sb;
    if (IS_NOATIME(inode) || (sb->s_flags & (MS_RDONLY | MS_NOATIME)))
        return;
    if ((sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode))
        return;
    if ((mnt->mnt_flags & MNT_NOATIME) || ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode)))
        return;
    struct timespec now = current_fs_time(sb);
    if (!relatime_need_update(mnt, inode, now) || timespec_equal(&inode->i_atime, &now))
        return;
    // An access time is not worth waiting for a frozen file system or a
    // mount going read-only: skip it instead.
    if (!sb_start_write_trylock(sb))
        return;
    if (__mnt_want_write(mnt) == 0) {
        (void)update_time(inode, &now, S_ATIME);
        __mnt_drop_write(mnt);
    }
    sb_end_write(sb);
}

namespace {

/* The times a write now must store: none when they are already current. */
int write_times_due(const struct inode *inode, struct timespec *now)
{
    if (inode->i_flags & S_NOCMTIME)
        return 0;
    *now = current_fs_time(inode->i_sb);
    int sync_it = 0;
    if (!timespec_equal(&inode->i_mtime, now))
        sync_it = S_MTIME;
    if (!timespec_equal(&inode->i_ctime, now))
        sync_it |= S_CTIME;
    if (inode->i_sb->s_flags & MS_I_VERSION)
        sync_it |= S_VERSION;
    return sync_it;
}

}  // namespace

bool file_update_time_due(struct file *file)
{
    struct timespec now;
    return write_times_due(file_inode(file), &now) != 0;
}

int file_update_time(struct file *file)
{
    struct inode *inode = file_inode(file);
    struct timespec now;
    int sync_it = write_times_due(inode, &now);
    // Writes within one tick of the clock find the times already current:
    // nothing to store and nothing to write back.
    if (!sync_it)
        return 0;
    if (__mnt_want_write_file(file))
        return 0;
    int ret = update_time(inode, &now, sync_it);
    __mnt_drop_write_file(file);
    return ret;
}

int file_remove_privs(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct inode *inode = file_inode(file);
    if (!S_ISREG(inode->i_mode))
        return 0;
    int kill = 0;
    if (inode->i_mode & S_ISUID)
        kill = ATTR_KILL_SUID;
    if ((inode->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        kill |= ATTR_KILL_SGID;
    if (!kill || capable(CAP_FSETID))
        return 0;
    struct iattr newattrs = {};
    newattrs.ia_valid = ATTR_FORCE | kill;
    return notify_change(dentry, &newattrs, nullptr);
}

int generic_update_time(struct inode *inode, struct timespec *time, int flags)
{
    if (flags & S_ATIME)
        inode->i_atime = *time;
    if (flags & S_CTIME)
        inode->i_ctime = *time;
    if (flags & S_MTIME)
        inode->i_mtime = *time;
    if (flags & S_VERSION) {
        vx::spin_guard g(inode->i_lock);
        inode->i_version++;
    }
    int dirty = I_DIRTY_TIME;
    if (!(inode->i_sb->s_flags & MS_LAZYTIME) || (flags & S_VERSION))
        dirty |= I_DIRTY_SYNC;
    __mark_inode_dirty(inode, dirty);
    return 0;
}

// Set-group-ID without group execute marks mandatory locking and stays.
int should_remove_suid(struct dentry *dentry)
{
    umode_t mode = dentry->d_inode->i_mode;
    int kill = 0;
    if (mode & S_ISUID)
        kill = ATTR_KILL_SUID;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        kill |= ATTR_KILL_SGID;
    if (kill && S_ISREG(mode) && !capable(CAP_FSETID))
        return kill;
    return 0;
}

int file_remove_suid(struct file *file)
{
    struct dentry *dentry = file->f_path.dentry;
    struct inode *inode = file_inode(file);
    if (inode->i_flags & S_NOSEC)
        return 0;
    int kill = should_remove_suid(dentry);
    int killpriv = cap_inode_need_killpriv(dentry);
    if (killpriv < 0)
        return killpriv;
    int error = 0;
    if (killpriv)
        error = cap_inode_killpriv(dentry);
    if (!error && kill) {
        struct iattr newattrs = {};
        newattrs.ia_valid = ATTR_FORCE | kill;
        error = notify_change(dentry, &newattrs, nullptr);
    }
    if (error)
        return error;
    if (!(inode->i_mode & S_ISUID) && (inode->i_mode & (S_ISGID | S_IXGRP)) != (S_ISGID | S_IXGRP) &&
        (inode->i_sb->s_flags & MS_NOSEC))
        inode->i_flags |= S_NOSEC;
    return 0;
}

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
    WARN_ON_ONCE(flags & ~mask);
    unsigned int old_flags, new_flags;
    do {
        old_flags = READ_ONCE(inode->i_flags);
        new_flags = (old_flags & ~mask) | flags;
    } while (cmpxchg(&inode->i_flags, old_flags, new_flags) != old_flags);
}

void lock_two_nondirectories(struct inode *a, struct inode *b)
{
    if (a > b)
        vx::swap(a, b);
    if (a && !S_ISDIR(a->i_mode))
        inode_lock(a);
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_lock(b);
}

void unlock_two_nondirectories(struct inode *a, struct inode *b)
{
    if (a && !S_ISDIR(a->i_mode))
        inode_unlock(a);
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_unlock(b);
}

void inode_nohighmem(struct inode *inode) { mapping_set_gfp_mask(inode->i_mapping, GFP_KERNEL); }

static int inode_dio_sleep(atomic_t *)
{
    schedule();
    return 0;
}

// Direct I/O in flight ends from bio completion, possibly much later for
// an asynchronous request: sleep rather than spin.
void inode_dio_wait(struct inode *inode)
{
    out_of_line_wait_on_atomic_t(&inode->i_dio_count, inode_dio_sleep, TASK_UNINTERRUPTIBLE);
}

/* Bad inodes: every operation fails with -EIO. */
static int bad_file_open(struct inode *inode, struct file *filp) { return -EIO; }
static const struct file_operations bad_file_ops = {.open = bad_file_open};
static struct dentry *bad_inode_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return static_cast<struct dentry *>(ERR_PTR(-EIO));
}
static int bad_inode_permission(struct inode *inode, int mask) { return -EIO; }
static int bad_inode_readlink(struct dentry *dentry, char *buffer, int buflen) { return -EIO; }
static int bad_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl) { return -EIO; }
static int bad_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) { return -EIO; }
static int bad_inode_unlink(struct inode *dir, struct dentry *dentry) { return -EIO; }
static int bad_inode_symlink(struct inode *dir, struct dentry *dentry, const char *symname) { return -EIO; }
static int bad_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) { return -EIO; }
static int bad_inode_rmdir(struct inode *dir, struct dentry *dentry) { return -EIO; }
static int bad_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev) { return -EIO; }
static int bad_inode_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                             struct dentry *new_dentry, unsigned int flags)
{
    return -EIO;
}
static int bad_inode_setattr(struct dentry *direntry, struct iattr *attrs) { return -EIO; }
static int bad_inode_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat) { return -EIO; }
static int bad_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    return -EIO;
}
static ssize_t bad_inode_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
    return -EIO;
}
static ssize_t bad_inode_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size) { return -EIO; }
static int bad_inode_removexattr(struct dentry *dentry, const char *name) { return -EIO; }
static const struct inode_operations bad_inode_ops = {
    .lookup = bad_inode_lookup,
    .permission = bad_inode_permission,
    .readlink = bad_inode_readlink,
    .create = bad_inode_create,
    .link = bad_inode_link,
    .unlink = bad_inode_unlink,
    .symlink = bad_inode_symlink,
    .mkdir = bad_inode_mkdir,
    .rmdir = bad_inode_rmdir,
    .mknod = bad_inode_mknod,
    .rename2 = bad_inode_rename2,
    .setattr = bad_inode_setattr,
    .getattr = bad_inode_getattr,
    .setxattr = bad_inode_setxattr,
    .getxattr = bad_inode_getxattr,
    .listxattr = bad_inode_listxattr,
    .removexattr = bad_inode_removexattr,
};

void make_bad_inode(struct inode *inode)
{
    remove_inode_hash(inode);
    inode->i_mode = S_IFREG;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
    inode->i_op = &bad_inode_ops;
    inode->i_fop = &bad_file_ops;
}

// A new inode the file system could not read: it stays bad and unhashed, so
// the next lookup of its number asks the file system again.
void iget_failed(struct inode *inode)
{
    make_bad_inode(inode);
    unlock_new_inode(inode);
    iput(inode);
}

int is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

static unsigned long ihash_entries;
static int __init set_ihash_entries(char *str)
{
    if (!str)
        return 0;
    ihash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);

void inode_init_early(void)
{
    inode_hashtable = static_cast<struct hlist_head *>(
        alloc_large_system_hash("Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_FLAG_EARLY,
                                &i_hash_shift, &i_hash_mask, 0, 0));
    // Start-up memory comes zeroed, and a zeroed head is an empty chain:
    // every bucket is empty already.
    static_assert(sizeof(struct hlist_head) == sizeof(void *));
}

void inode_init(void)
{
    inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
                                     SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, init_once);
}

/* Dirtying: in-memory file systems have nothing to write back, so only the
 * state bits and the first-dirtied time are recorded. */
int inode_needs_sync(struct inode *inode) { return IS_SYNC(inode) || (S_ISDIR(inode->i_mode) && (inode->i_sb->s_flags & MS_DIRSYNC)); }

}  // extern "C"

extern "C" {

int proc_doulongvec_minmax(struct ctl_table *, int, void *, size_t *, loff_t *);

/* fs/inode-nr and inode-state: the live count is refreshed just before it
 * is shown. */
int proc_nr_inodes(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    inodes_stat.nr_inodes = get_nr_inodes();
    if (inodes_stat.nr_unused < 0)
        inodes_stat.nr_unused = 0;
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

}  // extern "C"

extern "C" {

/* The device block holding a file block, from the file system's block
 * map; 0 for a hole or when the file system keeps no such map. */
sector_t bmap(struct inode *inode, sector_t block)
{
    const struct address_space_operations *a_ops = inode->i_mapping->a_ops;
    return a_ops && a_ops->bmap ? a_ops->bmap(inode->i_mapping, block) : 0;
}

}  // extern "C"
