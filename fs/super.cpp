// Super blocks: finding or creating instances, the two reference counts,
// anonymous device numbers, shutdown, and the writer side of freezing.
#include <vexlo/fsnotify_backend.h>
#include <vexlo/blkdev.h>
#include <vexlo/cleancache.h>
#include <vexlo/backing-dev.h>
#include <vexlo/fs.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/workqueue.h>
#include "internal.h"

extern "C" {

LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);  // super_blocks, fs_supers, s_count

static const struct super_operations default_op = {};
static unsigned long anon_dev_bits[(1 << MINORBITS) / BITS_PER_LONG];
static unsigned int unnamed_dev_start = 1;
static DEFINE_SPINLOCK(unnamed_dev_lock);  // anon_dev_bits, unnamed_dev_start

int get_anon_bdev(dev_t *p)
{
    vx::spin_guard g(unnamed_dev_lock);
    unsigned long max = sizeof(anon_dev_bits) * 8;
    unsigned long dev = find_next_zero_bit(anon_dev_bits, max, unnamed_dev_start);
    if (dev >= max)
        return -EMFILE;
    __set_bit(dev, anon_dev_bits);
    unnamed_dev_start = dev + 1;
    *p = MKDEV(0, dev);
    return 0;
}

void free_anon_bdev(dev_t dev)
{
    unsigned slot = MINOR(dev);
    vx::spin_guard g(unnamed_dev_lock);
    __clear_bit(slot, anon_dev_bits);
    if (slot < unnamed_dev_start)
        unnamed_dev_start = slot;
}

int set_anon_super(struct super_block *s, void *data) { return get_anon_bdev(&s->s_dev); }

extern "C" int sysctl_vfs_cache_pressure;
int sysctl_vfs_cache_pressure = 100;

// Reclaim's view of an instance: its unused dentries and inodes (and the
// file system's own objects), scaled by the cache pressure setting.
static unsigned long scale_pressure(unsigned long total)
{
    unsigned long p = (unsigned long)sysctl_vfs_cache_pressure;
    return total / 100 * p + (total % 100) * p / 100;
}

static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_request *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    unsigned long total = 0;
    if (sb->s_op->nr_cached_objects)
        total = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
    total += list_lru_count_node(&sb->s_dentry_lru, sc->node);
    total += list_lru_count_node(&sb->s_inode_lru, sc->node);
    return scale_pressure(total);
}

static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_request *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    if (!(sc->gfp & GFP_CAN_FS))
        return SHRINK_STOP;
    if (!trylock_super(sb))
        return SHRINK_STOP;
    unsigned long fs_objects = 0;
    if (sb->s_op->nr_cached_objects)
        fs_objects = (unsigned long)sb->s_op->nr_cached_objects(sb, sc);
    unsigned long inodes = list_lru_count_node(&sb->s_inode_lru, sc->node);
    unsigned long dentries = list_lru_count_node(&sb->s_dentry_lru, sc->node);
    unsigned long total = dentries + inodes + fs_objects + 1;
    unsigned long n = sc->scan_count;
    auto part = [&](unsigned long x) { return n / total * x + (n % total) * x / total; };
    unsigned long d = part(dentries) + 1, i = part(inodes) + 1, o = part(fs_objects);
    // Dentries first: they pin inodes.
    long freed = prune_dcache_sb(sb, d);
    freed += prune_icache_sb(sb, i);
    if (o) {
        sc->scan_count = o + 1;
        freed += sb->s_op->free_cached_objects(sb, sc);
    }
    up_read(&sb->s_umount);
    return (unsigned long)freed;
}

static struct super_block *alloc_super(struct file_system_type *type, int flags)
{
    struct super_block *s = static_cast<struct super_block *>(kzalloc(sizeof(*s), GFP_MASK_USER));
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_list);
    INIT_HLIST_NODE(&s->s_instances);
    INIT_LIST_HEAD(&s->s_inodes);
    INIT_LIST_HEAD(&s->s_mounts);
    init_rwsem(&s->s_umount);
    down_write(&s->s_umount);
    s->s_flags = flags;
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    init_waitqueue_head(&s->s_writers.wait);
    init_waitqueue_head(&s->s_writers.wait_unfrozen);
    s->s_maxbytes = MAX_NON_LFS;
    s->s_op = &default_op;
    s->s_bdi = &noop_backing_dev_info;
    s->s_time_gran = 1000000000;
    s->cleancache_poolid = -1;
    s->s_shrink.seeks = DEFAULT_SEEKS;
    s->s_shrink.batch = 1024;
    s->s_shrink.flags = SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE;
    s->s_shrink.count_freeable = super_cache_count;
    s->s_shrink.scan_free = super_cache_scan;
    if (list_lru_init_memcg(&s->s_dentry_lru) || list_lru_init_memcg(&s->s_inode_lru)) {
        list_lru_destroy(&s->s_dentry_lru);
        kfree(s);
        return nullptr;
    }
    return s;
}

static void destroy_super(struct super_block *s)
{
    list_lru_destroy(&s->s_dentry_lru);
    list_lru_destroy(&s->s_inode_lru);
    kfree(s->s_subtype);
    kfree(s->s_options);
    kfree(s);
}

static void __put_super(struct super_block *sb)
{
    if (!--sb->s_count) {
        list_del_init(&sb->s_list);
        destroy_super(sb);
    }
}

static void put_super(struct super_block *sb)
{
    spin_lock(&sb_lock);
    __put_super(sb);
    spin_unlock(&sb_lock);
}

void drop_super(struct super_block *sb)
{
    up_read(&sb->s_umount);
    put_super(sb);
}

// Entered with sb_lock held; always leaves it released.
static int grab_super(struct super_block *s)
{
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    if ((s->s_flags & MS_BORN) && atomic_inc_not_zero(&s->s_active)) {
        put_super(s);
        return 1;
    }
    up_write(&s->s_umount);
    put_super(s);
    return 0;
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data)
{
    struct super_block *s = nullptr;
    int err;
retry:
    spin_lock(&sb_lock);
    if (test) {
        struct hlist_node *n;
        for (n = type->fs_supers.first; n; n = n->next) {
            struct super_block *old = container_of(n, struct super_block, s_instances);
            if (!test(old, data))
                continue;
            if (!grab_super(old))
                goto retry;
            if (s) {
                up_write(&s->s_umount);
                destroy_super(s);
            }
            return old;
        }
    }
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(type, flags);
        if (!s)
            return static_cast<struct super_block *>(ERR_PTR(-ENOMEM));
        goto retry;
    }
    err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        up_write(&s->s_umount);
        destroy_super(s);
        return static_cast<struct super_block *>(ERR_PTR(err));
    }
    s->s_type = type;
    strlcpy(s->s_id, type->name, sizeof(s->s_id));
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    // Without its shrinker the instance still works; its caches are then
    // only trimmed by drop_caches and unmount.
    if (register_shrinker(&s->s_shrink))
        s->s_shrink.deferred = nullptr;
    return s;
}

void generic_shutdown_super(struct super_block *sb)
{
    const struct super_operations *sop = sb->s_op;
    if (sb->s_root) {
        shrink_dcache_for_umount(sb);
        sync_filesystem(sb);
        sb->s_flags &= ~MS_ACTIVE;
        fsnotify_unmount_inodes(sb);
        evict_inodes(sb);
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);
        if (!list_empty(&sb->s_inodes))
            printk(KERN_ERR "VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
    }
    spin_lock(&sb_lock);
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
}

void kill_anon_super(struct super_block *sb)
{
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

void deactivate_locked_super(struct super_block *s)
{
    struct file_system_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        cleancache_invalidate_fs(s);
        if (s->s_shrink.deferred)
            unregister_shrinker(&s->s_shrink);
        fs->kill_sb(s);
        put_filesystem(fs);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

void deactivate_super(struct super_block *s)
{
    if (!atomic_add_unless(&s->s_active, -1, 1)) {
        down_write(&s->s_umount);
        deactivate_locked_super(s);
    }
}

struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int))
{
    struct super_block *s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return static_cast<struct dentry *>(ERR_CAST(s));
    int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return static_cast<struct dentry *>(ERR_PTR(error));
    }
    s->s_flags |= MS_ACTIVE;
    return dget(s->s_root);
}

static int compare_single(struct super_block *s, void *p) { return 1; }

struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int))
{
    struct super_block *s = sget(fs_type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return static_cast<struct dentry *>(ERR_CAST(s));
    if (!s->s_root) {
        int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return static_cast<struct dentry *>(ERR_PTR(error));
        }
        s->s_flags |= MS_ACTIVE;
    } else {
        do_remount_sb(s, flags, data, 0);
    }
    return dget(s->s_root);
}

struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data)
{
    struct dentry *root = type->mount(type, flags, name, data);
    if (IS_ERR(root))
        return root;
    struct super_block *sb = root->d_sb;
    BUG_ON(!sb);
    sb->s_flags |= MS_BORN;
    if (sb->s_maxbytes < 0)
        printk(KERN_WARNING "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
               sb->s_maxbytes);
    up_write(&sb->s_umount);
    return root;
}

void iterate_supers_type(struct file_system_type *type, void (*f)(struct super_block *, void *),
                         void *arg)
{
    struct super_block *sb, *p = nullptr;
    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list) {
        if (hlist_unhashed(&sb->s_instances) || (type && sb->s_type != type))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            f(sb, arg);
        up_read(&sb->s_umount);
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

void iterate_supers(void (*f)(struct super_block *, void *), void *arg)
{
    iterate_supers_type(nullptr, f, arg);
}

int do_remount_sb(struct super_block *sb, int flags, void *data, int force)
{
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;
    int remount_ro = (flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
    if (remount_ro) {
        int retval = sb_prepare_remount_readonly(sb);
        if (retval && !force)
            return retval;
    }
    if (sb->s_op->remount_fs) {
        int retval = sb->s_op->remount_fs(sb, &flags, static_cast<char *>(data));
        if (retval && !force) {
            sb->s_readonly_remount = 0; // writers may go on
            return retval;
        }
    }
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
    sb->s_readonly_remount = 0;
    return 0;
}

int __sb_start_write(struct super_block *sb, int level, bool wait)
{
    for (;;) {
        if (sb->s_writers.frozen >= level && !wait)
            return 0;
        // A frozen instance keeps writers asleep until it is thawed.
        wait_event(sb->s_writers.wait_unfrozen, READ_ONCE(sb->s_writers.frozen) < level);
        atomic_inc(&sb->s_writers.counter[level - 1]);
        smp_mb();
        if (READ_ONCE(sb->s_writers.frozen) < level)
            return 1;
        __sb_end_write(sb, level);
    }
}

void __sb_end_write(struct super_block *sb, int level)
{
    atomic_dec(&sb->s_writers.counter[level - 1]);
    smp_mb();
    if (waitqueue_active(&sb->s_writers.wait))
        wake_up(&sb->s_writers.wait);
}

static void sb_wait_write(struct super_block *sb, int level)
{
    wait_event(sb->s_writers.wait, atomic_read(&sb->s_writers.counter[level - 1]) == 0);
}

int freeze_super(struct super_block *sb)
{
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    if (!(sb->s_flags & MS_BORN)) {
        up_write(&sb->s_umount);
        return 0;
    }
    if (sb->s_flags & MS_RDONLY) {
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        up_write(&sb->s_umount);
        return 0;
    }
    sb->s_writers.frozen = SB_FREEZE_WRITE;
    smp_wmb();
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);
    down_write(&sb->s_umount);
    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    smp_wmb();
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
    sync_filesystem(sb);
    sb->s_writers.frozen = SB_FREEZE_FS;
    smp_wmb();
    sb_wait_write(sb, SB_FREEZE_FS);
    if (sb->s_op->freeze_fs) {
        int ret = sb->s_op->freeze_fs(sb);
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            sb->s_writers.frozen = SB_UNFROZEN;
            smp_wmb();
            wake_up(&sb->s_writers.wait_unfrozen);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super(struct super_block *sb)
{
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen == SB_UNFROZEN) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (!(sb->s_flags & MS_RDONLY) && sb->s_op->unfreeze_fs) {
        int error = sb->s_op->unfreeze_fs(sb);
        if (error) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            up_write(&sb->s_umount);
            return error;
        }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    smp_wmb();
    wake_up(&sb->s_writers.wait_unfrozen);
    deactivate_locked_super(sb);
    return 0;
}

/* ---- instances on block devices ---- */

static int set_bdev_super(struct super_block *s, void *data)
{
    s->s_bdev = (struct block_device *)data;
    s->s_dev = s->s_bdev->bd_dev;
    s->s_bdi = &bdev_get_queue(s->s_bdev)->backing_dev_info;
    return 0;
}

static int test_bdev_super(struct super_block *s, void *data) { return (void *)s->s_bdev == data; }

struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                          int (*fill_super)(struct super_block *, void *, int))
{
    fmode_t mode = FMODE_READ | FMODE_EXCL;
    if (!(flags & MS_RDONLY))
        mode |= FMODE_WRITE;
    struct block_device *bdev = blkdev_get_by_path(dev_name, mode, fs_type);
    if (IS_ERR(bdev))
        return (struct dentry *)ERR_CAST(bdev);
    // A frozen device gets no new instance until it is thawed.
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (bdev->bd_fsfreeze_count > 0) {
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        blkdev_put(bdev, mode);
        return (struct dentry *)ERR_PTR(-EBUSY);
    }
    struct super_block *s = sget(fs_type, test_bdev_super, set_bdev_super, flags | MS_NOSEC, bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    if (IS_ERR(s)) {
        blkdev_put(bdev, mode);
        return (struct dentry *)ERR_CAST(s);
    }
    if (s->s_root) {
        if ((flags ^ s->s_flags) & MS_RDONLY) {
            deactivate_locked_super(s);
            blkdev_put(bdev, mode);
            return (struct dentry *)ERR_PTR(-EBUSY);
        }
        // The device close may not run under s_umount; the active
        // reference keeps the instance meanwhile.
        up_write(&s->s_umount);
        blkdev_put(bdev, mode);
        down_write(&s->s_umount);
    } else {
        char b[BDEVNAME_SIZE];
        s->s_mode = mode;
        strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
        sb_set_blocksize(s, block_size(bdev));
        int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return (struct dentry *)ERR_PTR(error);
        }
        s->s_flags |= MS_ACTIVE;
        bdev->bd_super = s;
    }
    return dget(s->s_root);
}

void kill_block_super(struct super_block *sb)
{
    struct block_device *bdev = sb->s_bdev;
    fmode_t mode = sb->s_mode;
    bdev->bd_super = nullptr;
    generic_shutdown_super(sb);
    sync_blockdev(bdev);
    WARN_ON_ONCE(!(mode & FMODE_EXCL));
    blkdev_put(bdev, mode | FMODE_EXCL);
}

// The live instance that matches, with a passive reference and s_umount
// held for reading; an instance still being set up or torn down is skipped
// and the scan starts over.
static struct super_block *__get_super(bool (*match)(struct super_block *, const void *), const void *key)
{
    struct super_block *sb;
    spin_lock(&sb_lock);
rescan:
    list_for_each_entry(sb, &super_blocks, s_list)
    {
        if (hlist_unhashed(&sb->s_instances) || !match(sb, key))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            return sb;
        up_read(&sb->s_umount);
        spin_lock(&sb_lock);
        __put_super(sb);
        goto rescan;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

static bool match_bdev(struct super_block *sb, const void *key) { return sb->s_bdev == key; }
static bool match_dev(struct super_block *sb, const void *key) { return sb->s_dev == *(const dev_t *)key; }

struct super_block *get_super(struct block_device *bdev)
{
    return bdev ? __get_super(match_bdev, bdev) : nullptr;
}

struct super_block *get_super_thawed(struct block_device *bdev)
{
    for (;;) {
        struct super_block *s = get_super(bdev);
        if (!s || s->s_writers.frozen == SB_UNFROZEN)
            return s;
        up_read(&s->s_umount);
        wait_event(s->s_writers.wait_unfrozen, s->s_writers.frozen == SB_UNFROZEN);
        put_super(s);
    }
}

struct super_block *get_active_super(struct block_device *bdev)
{
    if (!bdev)
        return nullptr;
    struct super_block *sb;
restart:
    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list)
    {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        if (sb->s_bdev == bdev) {
            if (!grab_super(sb))
                goto restart;
            up_write(&sb->s_umount);
            return sb;
        }
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

struct super_block *user_get_super(dev_t dev) { return __get_super(match_dev, &dev); }

int trylock_super(struct super_block *sb)
{
    if (down_read_trylock(&sb->s_umount)) {
        if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & MS_BORN))
            return 1;
        up_read(&sb->s_umount);
    }
    return 0;
}

static void do_emergency_remount(struct work_struct *work)
{
    struct super_block *sb, *p = nullptr;
    spin_lock(&sb_lock);
    list_for_each_entry(sb, &super_blocks, s_list)
    {
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_write(&sb->s_umount);
        if (sb->s_root && sb->s_bdev && (sb->s_flags & MS_BORN) && !(sb->s_flags & MS_RDONLY))
            do_remount_sb(sb, MS_RDONLY, nullptr, 1);
        up_write(&sb->s_umount);
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
    kfree(work);
    printk("Emergency Remount complete\n");
}

void emergency_remount(void)
{
    struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_emergency_remount);
        schedule_work(work);
    }
}

}  // extern "C"
