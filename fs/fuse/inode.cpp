// One FUSE mount: the connection record tying the super block to its
// server's device file, the mount options, the INIT exchange, the inode
// cache keyed by node id, statfs, unmount and the module's start-up.
#include "../internal.h"
#include "fuse_i.h"
#include <vexlo/blkdev.h>
#include <vexlo/cred.h>
#include <vexlo/exportfs.h>
#include <vexlo/init.h>
#include <vexlo/kobject.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mm.h>
#include <vexlo/moduleparam.h>
#include <vexlo/pagemap.h>
#include <vexlo/parser.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/swap.h>
#include <vexlo/sysfs.h>

extern "C" {

static struct kmem_cache *fuse_inode_cachep;
LIST_HEAD(fuse_conn_list);
DEFINE_MUTEX(fuse_mutex);

static int set_global_limit(const char *val, const struct kernel_param *kp);

unsigned max_user_bgreq;
unsigned max_user_congthresh;

static const struct kernel_param_ops fuse_limit_ops = {
    .set = set_global_limit,
    .get = param_get_uint,
};
__module_param_call("fuse.max_user_bgreq", max_user_bgreq, &fuse_limit_ops, &max_user_bgreq, 0644,
                    -1, 0);
__module_param_call("fuse.max_user_congthresh", max_user_congthresh, &fuse_limit_ops,
                    &max_user_congthresh, 0644, -1, 0);

struct fuse_mount_data {
    int fd;
    unsigned rootmode;
    kuid_t user_id;
    kgid_t group_id;
    unsigned fd_present : 1;
    unsigned rootmode_present : 1;
    unsigned user_id_present : 1;
    unsigned group_id_present : 1;
    unsigned flags;
    unsigned max_read;
    unsigned blksize;
};

struct fuse_forget_link *fuse_alloc_forget(void)
{
    return static_cast<struct fuse_forget_link *>(
        kzalloc(sizeof(struct fuse_forget_link), GFP_KERNEL));
}

static struct inode *fuse_alloc_inode(struct super_block *sb)
{
    struct fuse_inode *fi =
        static_cast<struct fuse_inode *>(kmem_cache_alloc(fuse_inode_cachep, GFP_KERNEL));
    if (!fi)
        return nullptr;
    fi->i_time = 0;
    fi->nodeid = 0;
    fi->nlookup = 0;
    fi->attr_version = 0;
    fi->writectr = 0;
    fi->orig_ino = 0;
    fi->state = 0;
    INIT_LIST_HEAD(&fi->write_files);
    INIT_LIST_HEAD(&fi->queued_writes);
    INIT_LIST_HEAD(&fi->writepages);
    init_waitqueue_head(&fi->page_waitq);
    fi->forget = fuse_alloc_forget();
    if (!fi->forget) {
        kmem_cache_free(fuse_inode_cachep, fi);
        return nullptr;
    }
    return &fi->inode;
}

static void fuse_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(fuse_inode_cachep, get_fuse_inode(inode));
}

static void fuse_destroy_inode(struct inode *inode)
{
    struct fuse_inode *fi = get_fuse_inode(inode);
    BUG_ON(!list_empty(&fi->write_files));
    BUG_ON(!list_empty(&fi->queued_writes));
    kfree(fi->forget);
    call_rcu(&inode->i_rcu, fuse_i_callback);
}

static void fuse_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    if (inode->i_sb->s_flags & MS_ACTIVE) {
        struct fuse_conn *fc = get_fuse_conn(inode);
        struct fuse_inode *fi = get_fuse_inode(inode);
        fuse_queue_forget(fc, fi->forget, fi->nodeid, fi->nlookup);
        fi->forget = nullptr;
    }
}

static int fuse_remount_fs(struct super_block *sb, int *flags, char *data)
{
    sync_filesystem(sb);
    if (*flags & MS_MANDLOCK)
        return -EINVAL;
    return 0;
}

// The wire's 64-bit inode number folded into the VFS's.
static unsigned long fuse_squash_ino(u64 ino64)
{
    unsigned long ino = static_cast<unsigned long>(ino64);
    if (sizeof(unsigned long) < sizeof(u64))
        ino ^= ino64 >> (sizeof(u64) - sizeof(unsigned long)) * 8;
    return ino;
}

void fuse_change_attributes_common(struct inode *inode, struct fuse_attr_record *attr,
                                   u64 attr_valid)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    fi->attr_version = ++fc->attr_version;
    fi->i_time = attr_valid;
    inode->i_ino = fuse_squash_ino(attr->ino);
    inode->i_mode = (inode->i_mode & S_IFMT) | (attr->mode & 07777);
    set_nlink(inode, attr->nlink);
    inode->i_uid = attr->uid;
    inode->i_gid = attr->gid;
    inode->i_blocks = attr->blocks;
    inode->i_atime.tv_sec = attr->atime;
    inode->i_atime.tv_nsec = attr->atimensec;
    if (!fc->writeback_cache || !S_ISREG(inode->i_mode)) {
        inode->i_mtime.tv_sec = attr->mtime;
        inode->i_mtime.tv_nsec = attr->mtimensec;
        inode->i_ctime.tv_sec = attr->ctime;
        inode->i_ctime.tv_nsec = attr->ctimensec;
    }
    if (attr->blksize != 0)
        inode->i_blkbits = fuse_ilog2(attr->blksize);
    else
        inode->i_blkbits = inode->i_sb->s_blocksize_bits;
    fi->orig_i_mode = inode->i_mode;
    // Without default_permissions the server decides; the VFS's sticky
    // directory rule must not refuse what it would allow.
    if (!(fc->flags & FUSE_DEFAULT_PERMISSIONS))
        inode->i_mode &= ~S_ISVTX;
    fi->orig_ino = attr->ino;
}

void fuse_change_attributes(struct inode *inode, struct fuse_attr_record *attr, u64 attr_valid,
                            u64 attr_version)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    bool is_wb = fc->writeback_cache;
    struct timespec old_mtime;
    loff_t oldsize;
    spin_lock(&fc->lock);
    if ((attr_version != 0 && fi->attr_version > attr_version) ||
        test_bit(FUSE_I_SIZE_UNSTABLE, &fi->state)) {
        spin_unlock(&fc->lock);
        return;
    }
    old_mtime = inode->i_mtime;
    fuse_change_attributes_common(inode, attr, attr_valid);
    oldsize = inode->i_size;
    if (!is_wb || !S_ISREG(inode->i_mode))
        i_size_write(inode, attr->size);
    spin_unlock(&fc->lock);
    if (!is_wb && S_ISREG(inode->i_mode)) {
        bool inval = false;
        if (oldsize != static_cast<loff_t>(attr->size)) {
            truncate_pagecache(inode, attr->size);
            inval = true;
        } else if (fc->auto_inval_data) {
            if (old_mtime.tv_sec != static_cast<long>(attr->mtime) ||
                old_mtime.tv_nsec != static_cast<long>(attr->mtimensec))
                inval = true;
        }
        if (inval)
            invalidate_inode_pages2(inode->i_mapping);
    }
}

// The 32-bit device encoding of the wire: major in bits 8-19, minor in
// bits 0-7 and 20-31.
static dev_t fuse_decode_dev(u32 dev)
{
    return MKDEV((dev & 0xfff00) >> 8, (dev & 0xff) | ((dev >> 12) & 0xfff00));
}

static void fuse_init_inode(struct inode *inode, struct fuse_attr_record *attr)
{
    inode->i_mode = attr->mode & S_IFMT;
    inode->i_size = attr->size;
    inode->i_mtime.tv_sec = attr->mtime;
    inode->i_mtime.tv_nsec = attr->mtimensec;
    inode->i_ctime.tv_sec = attr->ctime;
    inode->i_ctime.tv_nsec = attr->ctimensec;
    if (S_ISREG(inode->i_mode)) {
        fuse_init_common(inode);
        fuse_init_file_inode(inode);
    } else if (S_ISDIR(inode->i_mode)) {
        fuse_init_dir(inode);
    } else if (S_ISLNK(inode->i_mode)) {
        fuse_init_symlink(inode);
    } else if (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode) || S_ISFIFO(inode->i_mode) ||
               S_ISSOCK(inode->i_mode)) {
        fuse_init_common(inode);
        init_special_inode(inode, inode->i_mode, fuse_decode_dev(attr->rdev));
    } else {
        BUG();
    }
}

static int fuse_inode_eq(struct inode *inode, void *nodeidp)
{
    return get_node_id(inode) == *static_cast<u64 *>(nodeidp);
}

static int fuse_inode_set(struct inode *inode, void *nodeidp)
{
    get_fuse_inode(inode)->nodeid = *static_cast<u64 *>(nodeidp);
    return 0;
}

struct inode *fuse_iget(struct super_block *sb, u64 nodeid, int generation,
                        struct fuse_attr_record *attr, u64 attr_valid, u64 attr_version)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    struct inode *inode;
retry:
    inode = iget5_locked(sb, static_cast<unsigned long>(nodeid), fuse_inode_eq, fuse_inode_set,
                         &nodeid);
    if (!inode)
        return nullptr;
    if (inode->i_state & I_NEW) {
        inode->i_flags |= S_NOATIME;
        if (!fc->writeback_cache || !S_ISREG(attr->mode))
            inode->i_flags |= S_NOCMTIME;
        inode->i_generation = generation;
        fuse_init_inode(inode, attr);
        unlock_new_inode(inode);
    } else if ((inode->i_mode ^ attr->mode) & S_IFMT) {
        // The node changed type under the same id: retire the old inode.
        make_bad_inode(inode);
        iput(inode);
        goto retry;
    }
    struct fuse_inode *fi = get_fuse_inode(inode);
    spin_lock(&fc->lock);
    fi->nlookup++;
    spin_unlock(&fc->lock);
    fuse_change_attributes(inode, attr, attr_valid, attr_version);
    return inode;
}

struct inode *fuse_ilookup(struct fuse_conn *fc, u64 nodeid)
{
    return ilookup5(fc->sb, static_cast<unsigned long>(nodeid), fuse_inode_eq, &nodeid);
}

int fuse_reverse_inval_inode(struct super_block *sb, u64 nodeid, loff_t offset, loff_t len)
{
    struct inode *inode = fuse_ilookup(get_fuse_conn_super(sb), nodeid);
    if (!inode)
        return -ENOENT;
    fuse_invalidate_attr(inode);
    if (offset >= 0) {
        unsigned long pg_start = offset >> PAGE_CACHE_SHIFT;
        unsigned long pg_end =
            len <= 0 ? static_cast<unsigned long>(-1) : (offset + len - 1) >> PAGE_CACHE_SHIFT;
        invalidate_inode_pages2_range(inode->i_mapping, pg_start, pg_end);
    }
    iput(inode);
    return 0;
}

static void fuse_umount_begin(struct super_block *sb)
{
    fuse_abort_conn(get_fuse_conn_super(sb));
}

static void fuse_send_destroy(struct fuse_conn *fc)
{
    struct fuse_req *req = fc->destroy_req;
    if (req && fc->conn_init) {
        fc->destroy_req = nullptr;
        req->in.header.opcode = FUSE_OP_DESTROY;
        __set_bit(FR_FORCE, &req->flags);
        __clear_bit(FR_BACKGROUND, &req->flags);
        fuse_request_send(fc, req);
        fuse_put_request(fc, req);
    }
}

static void fuse_bdi_destroy(struct fuse_conn *fc)
{
    if (fc->bdi_initialized)
        bdi_destroy(&fc->bdi);
}

// Write-back requests still on their way (from a mapping closed just
// before the unmount, say) would be cut off by the abort that ends the
// connection: the server takes them first. Their inodes are still here,
// held by the delayed RELEASE of their file.
static void fuse_wait_writeback(struct super_block *sb)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    for (;;) {
        struct inode *busy = nullptr;
        {
            vx::spin_guard g(inode_sb_list_lock);
            struct inode *inode;
            list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
            {
                if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))
                    continue;
                struct fuse_inode *fi = get_fuse_inode(inode);
                vx::spin_guard c(fc->lock);
                if (!list_empty(&fi->writepages)) {
                    __iget(inode);
                    busy = inode;
                    break;
                }
            }
        }
        if (!busy)
            return;
        struct fuse_inode *fi = get_fuse_inode(busy);
        wait_event(fi->page_waitq, list_empty(&fi->writepages) || !fc->connected);
        iput(busy);
        if (!fc->connected)
            return;
    }
}

static void fuse_put_super(struct super_block *sb)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    fuse_wait_writeback(sb);
    fuse_send_destroy(fc);
    fuse_abort_conn(fc);
    {
        vx::mutex_guard g(fuse_mutex);
        list_del(&fc->entry);
        fuse_ctl_remove_conn(fc);
    }
    fuse_bdi_destroy(fc);
    fuse_conn_put(fc);
}

bool fuse_allow_current_process(struct fuse_conn *fc)
{
    if (fc->flags & FUSE_ALLOW_OTHER)
        return true;
    const struct cred *cred = current_cred();
    return cred->euid == fc->user_id && cred->suid == fc->user_id && cred->uid == fc->user_id &&
           cred->egid == fc->group_id && cred->sgid == fc->group_id && cred->gid == fc->group_id;
}

static void convert_fuse_statfs(struct kstatfs *stbuf, struct fuse_statfs_reply *attr)
{
    stbuf->f_type = FUSE_SUPER_MAGIC;
    stbuf->f_bsize = attr->bsize;
    stbuf->f_frsize = attr->frsize;
    stbuf->f_blocks = attr->blocks;
    stbuf->f_bfree = attr->bfree;
    stbuf->f_bavail = attr->bavail;
    stbuf->f_files = attr->files;
    stbuf->f_ffree = attr->ffree;
    stbuf->f_namelen = attr->namelen;
}

static int fuse_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct super_block *sb = dentry->d_sb;
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    if (!fuse_allow_current_process(fc)) {
        buf->f_type = FUSE_SUPER_MAGIC;
        return 0;
    }
    struct fuse_statfs_reply outarg = {};
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_STATFS, get_node_id(d_inode(dentry)), 0, nullptr,
                     sizeof(outarg), &outarg);
    int err = fuse_simple_request(fc, &args);
    if (!err)
        convert_fuse_statfs(buf, &outarg);
    return err;
}

enum {
    OPT_FD,
    OPT_ROOTMODE,
    OPT_USER_ID,
    OPT_GROUP_ID,
    OPT_DEFAULT_PERMISSIONS,
    OPT_ALLOW_OTHER,
    OPT_MAX_READ,
    OPT_BLKSIZE,
    OPT_ERR
};

static const match_table_t tokens = {
    {OPT_FD, "fd=%u"},
    {OPT_ROOTMODE, "rootmode=%o"},
    {OPT_USER_ID, "user_id=%u"},
    {OPT_GROUP_ID, "group_id=%u"},
    {OPT_DEFAULT_PERMISSIONS, "default_permissions"},
    {OPT_ALLOW_OTHER, "allow_other"},
    {OPT_MAX_READ, "max_read=%u"},
    {OPT_BLKSIZE, "blksize=%u"},
    {OPT_ERR, nullptr},
};

bool fuse_valid_type(int m)
{
    return S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m) || S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) ||
           S_ISSOCK(m);
}

// A decimal unsigned option value.
static int fuse_match_uint(substring_t *s, unsigned *res)
{
    char *buf = match_strdup(s);
    if (!buf)
        return -ENOMEM;
    int err = kstrtouint(buf, 10, res);
    kfree(buf);
    return err;
}

static bool parse_fuse_opt(char *opt, struct fuse_mount_data *d, bool is_bdev)
{
    memset(d, 0, sizeof(*d));
    d->max_read = ~0u;
    d->blksize = FUSE_DEFAULT_BLKSIZE;
    char *p;
    while ((p = strsep(&opt, ",")) != nullptr) {
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        int value;
        switch (match_token(p, tokens, args)) {
        case OPT_FD:
            if (match_int(&args[0], &value))
                return false;
            d->fd = value;
            d->fd_present = 1;
            break;
        case OPT_ROOTMODE:
            if (match_octal(&args[0], &value) || !fuse_valid_type(value))
                return false;
            d->rootmode = value;
            d->rootmode_present = 1;
            break;
        case OPT_USER_ID: {
            unsigned uv;
            if (fuse_match_uint(&args[0], &uv) || !uid_valid(static_cast<kuid_t>(uv)))
                return false;
            d->user_id = uv;
            d->user_id_present = 1;
            break;
        }
        case OPT_GROUP_ID: {
            unsigned gv;
            if (fuse_match_uint(&args[0], &gv) || !gid_valid(static_cast<kgid_t>(gv)))
                return false;
            d->group_id = gv;
            d->group_id_present = 1;
            break;
        }
        case OPT_DEFAULT_PERMISSIONS:
            d->flags |= FUSE_DEFAULT_PERMISSIONS;
            break;
        case OPT_ALLOW_OTHER:
            d->flags |= FUSE_ALLOW_OTHER;
            break;
        case OPT_MAX_READ:
            if (match_int(&args[0], &value))
                return false;
            d->max_read = value;
            break;
        case OPT_BLKSIZE:
            if (!is_bdev || match_int(&args[0], &value))
                return false;
            d->blksize = value;
            break;
        default:
            return false;
        }
    }
    return d->fd_present && d->rootmode_present && d->user_id_present && d->group_id_present;
}

static int fuse_show_options(struct seq_file *m, struct dentry *root)
{
    struct super_block *sb = root->d_sb;
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    seq_printf(m, ",user_id=%u", fc->user_id);
    seq_printf(m, ",group_id=%u", fc->group_id);
    if (fc->flags & FUSE_DEFAULT_PERMISSIONS)
        seq_puts(m, ",default_permissions");
    if (fc->flags & FUSE_ALLOW_OTHER)
        seq_puts(m, ",allow_other");
    if (fc->max_read != ~0u)
        seq_printf(m, ",max_read=%u", fc->max_read);
    if (sb->s_bdev && sb->s_blocksize != FUSE_DEFAULT_BLKSIZE)
        seq_printf(m, ",blksize=%lu", sb->s_blocksize);
    return 0;
}

void fuse_conn_init(struct fuse_conn *fc)
{
    memset(fc, 0, sizeof(*fc));
    spin_lock_init(&fc->lock);
    init_rwsem(&fc->killsb);
    atomic_set(&fc->count, 1);
    init_waitqueue_head(&fc->waitq);
    init_waitqueue_head(&fc->blocked_waitq);
    init_waitqueue_head(&fc->reserved_req_waitq);
    INIT_LIST_HEAD(&fc->pending);
    INIT_LIST_HEAD(&fc->processing);
    INIT_LIST_HEAD(&fc->io);
    INIT_LIST_HEAD(&fc->interrupts);
    INIT_LIST_HEAD(&fc->bg_queue);
    INIT_LIST_HEAD(&fc->entry);
    fc->forget_list_tail = &fc->forget_list_head;
    atomic_set(&fc->num_waiting, 0);
    fc->max_background = FUSE_DEFAULT_MAX_BACKGROUND;
    fc->congestion_threshold = FUSE_DEFAULT_CONGESTION_THRESHOLD;
    fc->khctr = 0;
    fc->polled_files = RB_ROOT;
    fc->blocked = 0;
    fc->initialized = 0;
    fc->attr_version = 1;
    get_random_bytes(&fc->scramble_key, sizeof(fc->scramble_key));
}

void fuse_conn_put(struct fuse_conn *fc)
{
    if (atomic_dec_and_test(&fc->count)) {
        if (fc->destroy_req)
            fuse_request_free(fc->destroy_req);
        fc->release(fc);
    }
}

struct fuse_conn *fuse_conn_get(struct fuse_conn *fc)
{
    atomic_inc(&fc->count);
    return fc;
}

static void fuse_free_conn_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct fuse_conn, rcu));
}
static void fuse_free_conn(struct fuse_conn *fc)
{
    call_rcu(&fc->rcu, fuse_free_conn_rcu);
}

static struct inode *fuse_get_root_inode(struct super_block *sb, unsigned mode)
{
    struct fuse_attr_record attr = {};
    attr.mode = mode;
    attr.ino = FUSE_ROOT_ID;
    attr.nlink = 1;
    return fuse_iget(sb, 1, 0, &attr, 0, 0);
}

static unsigned long totalram_bytes32(void)
{
    return static_cast<unsigned long>(totalram_pages << PAGE_SHIFT);
}

static void sanitize_global_limit(unsigned *limit)
{
    if (*limit == 0)
        *limit = (totalram_bytes32() >> 13) / 288; // a request's share of 1/8192 of memory
    if (*limit >= 1 << 16)
        *limit = (1 << 16) - 1;
}

static int set_global_limit(const char *val, const struct kernel_param *kp)
{
    int rv = param_set_uint(val, kp);
    if (rv)
        return rv;
    sanitize_global_limit(static_cast<unsigned *>(kp->arg));
    return 0;
}

static void process_init_limits(struct fuse_conn *fc, struct fuse_init_reply *arg)
{
    bool cap_sys_admin = capable(CAP_SYS_ADMIN);
    sanitize_global_limit(&max_user_bgreq);
    sanitize_global_limit(&max_user_congthresh);
    if (arg->minor < 13)
        return;
    if (arg->max_background) {
        fc->max_background = arg->max_background;
        if (!cap_sys_admin && fc->max_background > max_user_bgreq)
            fc->max_background = max_user_bgreq;
    }
    if (arg->congestion_threshold) {
        fc->congestion_threshold = arg->congestion_threshold;
        if (!cap_sys_admin && fc->congestion_threshold > max_user_congthresh)
            fc->congestion_threshold = max_user_congthresh;
    }
}

static void process_init_reply(struct fuse_conn *fc, struct fuse_req *req)
{
    struct fuse_init_reply *arg = &req->misc.init_out;
    if (req->out.header.error || arg->major != FUSE_KERNEL_VERSION) {
        fc->conn_error = 1;
    } else {
        unsigned long ra_pages;
        process_init_limits(fc, arg);
        if (arg->minor >= 6) {
            ra_pages = arg->max_readahead / PAGE_CACHE_SIZE;
            if (arg->flags & INIT_ASYNC_READ)
                fc->async_read = 1;
            if (!(arg->flags & INIT_POSIX_LOCKS))
                fc->no_lock = 1;
            if (arg->minor >= 17) {
                if (!(arg->flags & INIT_FLOCK_LOCKS))
                    fc->no_flock = 1;
            } else if (!(arg->flags & INIT_POSIX_LOCKS)) {
                fc->no_flock = 1;
            }
            if (arg->flags & INIT_ATOMIC_O_TRUNC)
                fc->atomic_o_trunc = 1;
            if (arg->minor >= 9 && (arg->flags & INIT_EXPORT_SUPPORT))
                fc->export_support = 1;
            if (arg->flags & INIT_BIG_WRITES)
                fc->big_writes = 1;
            if (arg->flags & INIT_DONT_MASK)
                fc->dont_mask = 1;
            if (arg->flags & INIT_AUTO_INVAL_DATA)
                fc->auto_inval_data = 1;
            if (arg->flags & INIT_DO_READDIRPLUS) {
                fc->do_readdirplus = 1;
                if (arg->flags & INIT_READDIRPLUS_AUTO)
                    fc->readdirplus_auto = 1;
            }
            if (arg->flags & INIT_ASYNC_DIO)
                fc->async_dio = 1;
            if (arg->flags & INIT_WRITEBACK_CACHE)
                fc->writeback_cache = 1;
            if (arg->time_gran && arg->time_gran <= 1000000000)
                fc->sb->s_time_gran = arg->time_gran;
        } else {
            ra_pages = fc->max_read / PAGE_CACHE_SIZE;
            fc->no_lock = 1;
            fc->no_flock = 1;
        }
        fc->bdi.ra_pages = min(fc->bdi.ra_pages, ra_pages);
        fc->minor = arg->minor;
        fc->max_write = arg->minor < 5 ? 4096 : arg->max_write;
        fc->max_write = max(4096u, fc->max_write);
        fc->conn_init = 1;
    }
    fuse_set_initialized(fc);
    wake_up_all(&fc->blocked_waitq);
}

static void fuse_send_init(struct fuse_conn *fc, struct fuse_req *req)
{
    struct fuse_init_request *arg = &req->misc.init_in;
    arg->major = FUSE_KERNEL_VERSION;
    arg->minor = FUSE_KERNEL_MINOR_VERSION;
    arg->max_readahead = fc->bdi.ra_pages * PAGE_CACHE_SIZE;
    arg->flags = FUSE_INIT_FLAGS_OFFERED;
    req->in.header.opcode = FUSE_OP_INIT;
    req->in.numargs = 1;
    req->in.args[0].size = sizeof(*arg);
    req->in.args[0].value = arg;
    req->out.numargs = 1;
    // The reply shares the payload's storage: a short reply leaves the
    // request's values in the fields it did not send.
    req->out.argvar = 1;
    req->out.args[0].size = sizeof(struct fuse_init_reply);
    req->out.args[0].value = &req->misc.init_out;
    req->end = process_init_reply;
    fuse_request_send_background(fc, req);
}

static int fuse_bdi_init(struct fuse_conn *fc, struct super_block *sb)
{
    fc->bdi.name = "fuse";
    fc->bdi.ra_pages = (VM_MAX_READAHEAD * 1024) / PAGE_CACHE_SIZE;
    fc->bdi.capabilities = BDI_CAP_NO_ACCT_WB | BDI_CAP_STRICTLIMIT;
    int err = bdi_init(&fc->bdi);
    if (err)
        return err;
    fc->bdi_initialized = 1;
    if (sb->s_bdev)
        err = bdi_register(&fc->bdi, nullptr, "%u:%u-fuseblk", MAJOR(fc->dev), MINOR(fc->dev));
    else
        err = bdi_register_dev(&fc->bdi, fc->dev);
    if (err)
        return err;
    bdi_set_max_ratio(&fc->bdi, 1);
    return 0;
}

static const struct super_operations fuse_super_operations = {
    .alloc_inode = fuse_alloc_inode,
    .destroy_inode = fuse_destroy_inode,
    .write_inode = fuse_write_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = fuse_evict_inode,
    .put_super = fuse_put_super,
    .statfs = fuse_statfs,
    .remount_fs = fuse_remount_fs,
    .umount_begin = fuse_umount_begin,
    .show_options = fuse_show_options,
};

/* File handles: node id halves and generation, for the inode and, in the
 * long form, its parent directory. */
enum { FUSE_FH_INODE = 0x81, FUSE_FH_WITH_PARENT = 0x82 };

struct fuse_inode_handle {
    u64 nodeid;
    u32 generation;
};

static struct dentry *fuse_get_dentry(struct super_block *sb, struct fuse_inode_handle *handle)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    struct inode *inode;
    struct dentry *entry;
    int err = -ESTALE;
    if (handle->nodeid == 0)
        goto out_err;
    inode = fuse_ilookup(fc, handle->nodeid);
    if (!inode) {
        struct fuse_entry_reply outarg;
        static const struct qstr name = QSTR_INIT(".", 1);
        if (!fc->export_support)
            goto out_err;
        err = fuse_lookup_name(sb, handle->nodeid, const_cast<struct qstr *>(&name), &outarg, &inode);
        if (err && err != -ENOENT)
            goto out_err;
        if (err || !inode) {
            err = -ESTALE;
            goto out_err;
        }
        err = -EIO;
        if (get_node_id(inode) != handle->nodeid)
            goto out_iput;
    }
    err = -ESTALE;
    if (inode->i_generation != handle->generation)
        goto out_iput;
    entry = d_obtain_alias(inode);
    if (!IS_ERR(entry) && get_node_id(inode) != FUSE_ROOT_ID)
        fuse_invalidate_entry_cache(entry);
    return entry;
out_iput:
    iput(inode);
out_err:
    return static_cast<struct dentry *>(ERR_PTR(err));
}

static int fuse_encode_fh(struct inode *inode, u32 *fh, int *max_len, struct inode *parent)
{
    int len = parent ? 6 : 3;
    if (*max_len < len) {
        *max_len = len;
        return FILEID_INVALID;
    }
    u64 nodeid = get_fuse_inode(inode)->nodeid;
    fh[0] = static_cast<u32>(nodeid >> 32);
    fh[1] = static_cast<u32>(nodeid);
    fh[2] = inode->i_generation;
    if (parent) {
        nodeid = get_fuse_inode(parent)->nodeid;
        fh[3] = static_cast<u32>(nodeid >> 32);
        fh[4] = static_cast<u32>(nodeid);
        fh[5] = parent->i_generation;
    }
    *max_len = len;
    return parent ? FUSE_FH_WITH_PARENT : FUSE_FH_INODE;
}

static struct dentry *fuse_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
    if ((fh_type != FUSE_FH_INODE && fh_type != FUSE_FH_WITH_PARENT) || fh_len < 3)
        return nullptr;
    struct fuse_inode_handle handle;
    handle.nodeid = static_cast<u64>(fid->raw[0]) << 32 | fid->raw[1];
    handle.generation = fid->raw[2];
    return fuse_get_dentry(sb, &handle);
}

static struct dentry *fuse_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
    if (fh_type != FUSE_FH_WITH_PARENT || fh_len < 6)
        return nullptr;
    struct fuse_inode_handle parent;
    parent.nodeid = static_cast<u64>(fid->raw[3]) << 32 | fid->raw[4];
    parent.generation = fid->raw[5];
    return fuse_get_dentry(sb, &parent);
}

static struct dentry *fuse_get_parent(struct dentry *child)
{
    struct inode *child_inode = child->d_inode;
    struct fuse_conn *fc = get_fuse_conn(child_inode);
    struct inode *inode;
    struct fuse_entry_reply outarg;
    static const struct qstr name = QSTR_INIT("..", 2);
    if (!fc->export_support)
        return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
    int err = fuse_lookup_name(child_inode->i_sb, get_node_id(child_inode), const_cast<struct qstr *>(&name),
                               &outarg, &inode);
    if (err) {
        if (err == -ENOENT)
            return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
        return static_cast<struct dentry *>(ERR_PTR(err));
    }
    if (!inode)
        return static_cast<struct dentry *>(ERR_PTR(-ESTALE));
    struct dentry *parent = d_obtain_alias(inode);
    if (!IS_ERR(parent) && get_node_id(inode) != FUSE_ROOT_ID)
        fuse_invalidate_entry_cache(parent);
    return parent;
}

const struct export_operations fuse_export_operations = {
    .encode_fh = fuse_encode_fh,
    .fh_to_dentry = fuse_fh_to_dentry,
    .fh_to_parent = fuse_fh_to_parent,
    .get_parent = fuse_get_parent,
};

static int fuse_fill_super(struct super_block *sb, void *data, int silent)
{
    struct fuse_mount_data d;
    bool is_bdev = sb->s_bdev != nullptr;
    if (sb->s_flags & MS_MANDLOCK)
        return -EINVAL;
    sb->s_flags &= ~(MS_NOSEC | MS_I_VERSION);
    if (!parse_fuse_opt(static_cast<char *>(data), &d, is_bdev))
        return -EINVAL;
    if (is_bdev) {
        if (!sb_set_blocksize(sb, d.blksize))
            return -EINVAL;
    } else {
        sb->s_blocksize = PAGE_CACHE_SIZE;
        sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    }
    sb->s_magic = FUSE_SUPER_MAGIC;
    sb->s_op = &fuse_super_operations;
    sb->s_export_op = &fuse_export_operations;
    sb->s_maxbytes = MAX_LFS_FILESIZE_FUSE;
    sb->s_time_gran = 1;

    struct file *file = fget(d.fd);
    if (!file)
        return -EINVAL;
    int err = -EINVAL;
    struct fuse_conn *fc = nullptr;
    struct inode *root;
    struct dentry *root_dentry;
    struct fuse_req *init_req;
    // The server's descriptor must come from the initial user namespace:
    // ids in its replies are taken as they are.
    if (file->f_op != &fuse_dev_operations || file->f_cred->user_ns != &init_user_ns)
        goto err_fput;
    err = -ENOMEM;
    fc = static_cast<struct fuse_conn *>(kmalloc(sizeof(*fc), GFP_KERNEL));
    if (!fc)
        goto err_fput;
    fuse_conn_init(fc);
    fc->release = fuse_free_conn;
    fc->dev = sb->s_dev;
    fc->sb = sb;
    err = fuse_bdi_init(fc, sb);
    if (err)
        goto err_put_conn;
    sb->s_bdi = &fc->bdi;
    if (sb->s_flags & MS_POSIXACL)
        fc->dont_mask = 1;
    sb->s_flags |= MS_POSIXACL;
    fc->flags = d.flags;
    fc->user_id = d.user_id;
    fc->group_id = d.group_id;
    fc->max_read = max(d.max_read, 4096u);
    sb->s_fs_info = fc;
    err = -ENOMEM;
    root = fuse_get_root_inode(sb, d.rootmode);
    root_dentry = d_make_root(root);
    if (!root_dentry)
        goto err_put_conn;
    sb->s_d_op = &fuse_dentry_operations;
    init_req = fuse_request_alloc(0);
    if (!init_req)
        goto err_put_root;
    __set_bit(FR_BACKGROUND, &init_req->flags);
    if (is_bdev) {
        fc->destroy_req = fuse_request_alloc(0);
        if (!fc->destroy_req)
            goto err_free_init_req;
    }
    mutex_lock(&fuse_mutex);
    err = -EINVAL;
    if (file->private_data)
        goto err_unlock;
    err = fuse_ctl_add_conn(fc);
    if (err)
        goto err_unlock;
    list_add_tail(&fc->entry, &fuse_conn_list);
    sb->s_root = root_dentry;
    fc->connected = 1;
    file->private_data = fuse_conn_get(fc);
    mutex_unlock(&fuse_mutex);
    fput(file);
    fuse_send_init(fc, init_req);
    return 0;

err_unlock:
    mutex_unlock(&fuse_mutex);
err_free_init_req:
    fuse_request_free(init_req);
err_put_root:
    dput(root_dentry);
err_put_conn:
    if (fc) {
        fuse_bdi_destroy(fc);
        sb->s_bdi = &noop_backing_dev_info;
        fuse_conn_put(fc);
        sb->s_fs_info = nullptr;
    }
err_fput:
    fput(file);
    return err;
}

static struct dentry *fuse_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                                 void *raw_data)
{
    return mount_nodev(fs_type, flags, raw_data, fuse_fill_super);
}

static void fuse_kill_sb_anon(struct super_block *sb)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    if (fc) {
        down_write(&fc->killsb);
        fc->sb = nullptr;
        up_write(&fc->killsb);
    }
    kill_anon_super(sb);
}

static struct file_system_type fuse_fs_type = {
    .name = "fuse",
    .fs_flags = FS_HAS_SUBTYPE,
    .mount = fuse_mount,
    .kill_sb = fuse_kill_sb_anon,
};

static struct dentry *fuse_mount_blk(struct file_system_type *fs_type, int flags,
                                     const char *dev_name, void *raw_data)
{
    return mount_bdev(fs_type, flags, dev_name, raw_data, fuse_fill_super);
}

static void fuse_kill_sb_blk(struct super_block *sb)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    if (fc) {
        down_write(&fc->killsb);
        fc->sb = nullptr;
        up_write(&fc->killsb);
    }
    kill_block_super(sb);
}

static struct file_system_type fuseblk_fs_type = {
    .name = "fuseblk",
    .fs_flags = FS_REQUIRES_DEV | FS_HAS_SUBTYPE,
    .mount = fuse_mount_blk,
    .kill_sb = fuse_kill_sb_blk,
};

static void fuse_inode_init_once(void *foo)
{
    struct inode *inode = static_cast<struct inode *>(foo);
    inode_init_once(inode);
}

static int __init fuse_fs_init(void)
{
    fuse_inode_cachep = kmem_cache_create("fuse_inode", sizeof(struct fuse_inode), 0,
                                          SLAB_HWCACHE_ALIGN, fuse_inode_init_once);
    if (!fuse_inode_cachep)
        return -ENOMEM;
    int err = register_filesystem(&fuseblk_fs_type);
    if (err)
        goto out_cache;
    err = register_filesystem(&fuse_fs_type);
    if (err)
        goto out_blk;
    return 0;
out_blk:
    unregister_filesystem(&fuseblk_fs_type);
out_cache:
    kmem_cache_destroy(fuse_inode_cachep);
    return err;
}

static void fuse_fs_cleanup(void)
{
    unregister_filesystem(&fuse_fs_type);
    unregister_filesystem(&fuseblk_fs_type);
    rcu_barrier();
    kmem_cache_destroy(fuse_inode_cachep);
}

static struct kobject *fuse_kobj;

static int fuse_sysfs_init(void)
{
    fuse_kobj = kobject_create_and_add("fuse", fs_kobj);
    if (!fuse_kobj)
        return -ENOMEM;
    int err = sysfs_create_mount_point(fuse_kobj, "connections");
    if (err) {
        kobject_put(fuse_kobj);
        return err;
    }
    return 0;
}

static void fuse_sysfs_cleanup(void)
{
    sysfs_remove_mount_point(fuse_kobj, "connections");
    kobject_put(fuse_kobj);
}

static int __init fuse_init(void)
{
    printk(KERN_INFO "fuse init (API version %i.%i)\n", FUSE_KERNEL_VERSION,
           FUSE_KERNEL_MINOR_VERSION);
    INIT_LIST_HEAD(&fuse_conn_list);
    int res = fuse_fs_init();
    if (res)
        return res;
    res = fuse_dev_init();
    if (res)
        goto err_fs_cleanup;
    res = fuse_sysfs_init();
    if (res)
        goto err_dev_cleanup;
    res = fuse_ctl_init();
    if (res)
        goto err_sysfs_cleanup;
    sanitize_global_limit(&max_user_bgreq);
    sanitize_global_limit(&max_user_congthresh);
    return 0;
err_sysfs_cleanup:
    fuse_sysfs_cleanup();
err_dev_cleanup:
    fuse_dev_cleanup();
err_fs_cleanup:
    fuse_fs_cleanup();
    return res;
}
device_initcall(fuse_init);

// Built in, so this never runs; it undoes fuse_init.
void fuse_exit(void)
{
    printk(KERN_DEBUG "fuse exit\n");
    fuse_ctl_cleanup();
    fuse_sysfs_cleanup();
    fuse_fs_cleanup();
    fuse_dev_cleanup();
}

} // extern "C"
