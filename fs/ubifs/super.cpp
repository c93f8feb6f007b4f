/* The "ubifs" file-system type: opening the UBI volume named at mount,
 * bringing the per-mount record up, inode reading and statfs. */
#include "ubifs.h"

#include <vexlo/backing-dev.h>
#include <vexlo/cred.h>
#include <vexlo/ctype.h>
#include <vexlo/err.h>
#include <vexlo/freezer.h>
#include <vexlo/init.h>
#include <vexlo/kthread.h>
#include <vexlo/kstrtox.h>
#include <vexlo/math64.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/shrinker.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/vmalloc.h>

static struct kmem_cache *ubifs_inode_slab;
extern "C" {
/* Every mounted file system; the shrinker moves visited ones to the end. */
LIST_HEAD(ubifs_infos);
DEFINE_SPINLOCK(ubifs_infos_lock);
}

static bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

extern "C" {

static struct inode *ubifs_alloc_inode(struct super_block *sb)
{
    auto *ui = static_cast<struct ubifs_inode *>(kmem_cache_alloc(ubifs_inode_slab, GFP_NOFS));
    if (!ui)
        return nullptr;
    memset(reinterpret_cast<u8 *>(ui) + sizeof(struct inode), 0, sizeof(*ui) - sizeof(struct inode));
    __mutex_init(&ui->ui_mutex, "&ui->ui_mutex", nullptr);
    spin_lock_init(&ui->synced_size_lock);
    return &ui->vfs_inode;
}

static void ubifs_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    struct ubifs_inode *ui = ubifs_inode(inode);
    kfree(ui->data);
    ui->data = nullptr;
    kmem_cache_free(ubifs_inode_slab, ui);
}

static void ubifs_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, ubifs_i_callback); }

static void ubifs_evict_inode(struct inode *inode)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
    struct ubifs_inode *ui = ubifs_inode(inode);
    /*
     * An extended-attribute inode leaves the index together with its entry
     * when the attribute is removed, and it was never an orphan: journalling
     * its deletion again here would write a second deletion node.
     */
    if (!ui->xattr) {
        truncate_inode_pages_final(&inode->i_data);
        if (!inode->i_nlink && !is_bad_inode(inode) && !c->ro_mounted && c->jnl_ready) {
            /* The last link went while it was open: it leaves the index now. */
            inode->i_size = 0;
            ui->ui_size = 0;
            int err = ubifs_jnl_delete_inode(c, inode);
            if (err)
                ubifs_err(c, "can't delete inode %lu, error %d", inode->i_ino, err);
        }
    }
    if (ui->dirty) {
        ubifs_release_dirty_inode_budget(c, ui);
        ui->dirty = 0;
    } else {
        /* The inode's space is free now: let budgeting try again. */
        c->budg.nospace = c->budg.nospace_rp = 0;
        smp_wmb();
    }
    clear_inode(inode);
}

/* Every path that marks an inode dirty has budgeted for writing it and
 * holds ui_mutex, so that write-back cannot give the budget back before the
 * change is made. */
static void ubifs_dirty_inode(struct inode *inode, int flags)
{
    struct ubifs_inode *ui = ubifs_inode(inode);
    (void)flags;
    ubifs_assert(mutex_is_locked(&ui->ui_mutex));
    if (!ui->dirty)
        ui->dirty = 1;
}

static int ubifs_write_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
    struct ubifs_inode *ui = ubifs_inode(inode);
    int err = 0;
    (void)wbc;
    ubifs_assert(!ui->xattr);
    if (is_bad_inode(inode))
        return 0;
    mutex_lock(&ui->ui_mutex);
    /* Budgeting may have forced write-back of it already. */
    if (!ui->dirty) {
        mutex_unlock(&ui->ui_mutex);
        return 0;
    }
    /* An inode without links leaves the index at eviction instead. */
    if (inode->i_nlink) {
        err = ubifs_jnl_write_inode(c, inode);
        if (err)
            ubifs_err(c, "can't write inode %lu, error %d", inode->i_ino, err);
        else
            err = dbg_check_inode_size(c, inode, ui->ui_size);
    }
    ui->dirty = 0;
    mutex_unlock(&ui->ui_mutex);
    ubifs_release_dirty_inode_budget(c, ui);
    return err;
}

static int ubifs_sync_fs(struct super_block *sb, int wait)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(sb->s_fs_info);
    if (!wait || c->ro_mounted || !c->jnl_ready)
        return 0;
    return ubifs_sync_all_wbufs(c);
}

static void inode_slab_ctor(void *obj)
{
    auto *ui = static_cast<struct ubifs_inode *>(obj);
    inode_init_once(&ui->vfs_inode);
}

/* Checks an inode node before the inode trusts it. */
static int validate_inode(const struct ubifs_info *c, const struct inode *inode)
{
    const struct ubifs_inode *ui = ubifs_inode(inode);
    if (inode->i_size > c->vfs_sb->s_maxbytes) {
        ubifs_err(c, "inode is too large (%lld)", static_cast<long long>(inode->i_size));
        return 1;
    }
    if (ui->compr_type >= UBIFS_COMPR_TYPES_CNT) {
        ubifs_err(c, "unknown compression type %d", ui->compr_type);
        return 2;
    }
    if (static_cast<unsigned long long>(ui->xattr_names) + ui->xattr_cnt > 65536)
        return 3;
    if (ui->data_len < 0 || ui->data_len > UBIFS_MAX_INO_DATA)
        return 4;
    /* An attribute's value lives in a regular file's inline data. */
    if (ui->xattr && !S_ISREG(inode->i_mode))
        return 5;
    if (!ubifs_compr_present(ui->compr_type))
        ubifs_warn(c, "inode %lu uses '%s' compression, but it was not compiled in", inode->i_ino,
                   ubifs_compr_name(ui->compr_type));
    return 0;
}

struct inode *ubifs_iget(struct super_block *sb, unsigned long inum)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(sb->s_fs_info);
    struct ubifs_ino_node *ino;
    struct ubifs_inode *ui;
    union ubifs_key key;
    int err;

    struct inode *inode = iget_locked(sb, inum);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    if (!(inode->i_state & I_NEW))
        return inode;
    ui = ubifs_inode(inode);

    ino = static_cast<struct ubifs_ino_node *>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ino) {
        err = -ENOMEM;
        goto out;
    }
    ino_key_init(&key, static_cast<u32>(inum));
    err = ubifs_tnc_lookup(c, &key, ino);
    if (err)
        goto out_ino;

    inode->i_flags |= S_NOCMTIME | S_NOATIME;
    set_nlink(inode, ino->nlink);
    inode->i_uid = ino->uid;
    inode->i_gid = ino->gid;
    inode->i_atime.tv_sec = static_cast<long>(ino->atime_sec);
    inode->i_atime.tv_nsec = ino->atime_nsec;
    inode->i_mtime.tv_sec = static_cast<long>(ino->mtime_sec);
    inode->i_mtime.tv_nsec = ino->mtime_nsec;
    inode->i_ctime.tv_sec = static_cast<long>(ino->ctime_sec);
    inode->i_ctime.tv_nsec = ino->ctime_nsec;
    inode->i_mode = static_cast<umode_t>(ino->mode);
    inode->i_size = static_cast<loff_t>(ino->size);

    ui->data_len = static_cast<int>(ino->data_len);
    ui->flags = ino->flags;
    ui->xattr = (ui->flags & UBIFS_XATTR_FL) ? 1 : 0;
    ui->compr_type = ino->compr_type & 3;
    ui->creat_sqnum = ino->creat_sqnum;
    ui->xattr_cnt = ino->xattr_cnt;
    ui->xattr_size = ino->xattr_size;
    ui->xattr_names = ino->xattr_names;
    ui->synced_i_size = ui->ui_size = inode->i_size;
    ubifs_set_inode_flags(inode);

    err = validate_inode(c, inode);
    if (!err)
        err = dbg_check_dir(c, inode);
    if (err)
        goto out_invalid;
    /* The inline data must be what the node carries. */
    if (ino->nlink && static_cast<int>(ino->ch.len) != UBIFS_INO_NODE_SZ + ui->data_len) {
        err = 6;
        goto out_invalid;
    }

    switch (inode->i_mode & S_IFMT) {
    case S_IFREG:
        inode->i_mapping->a_ops = &ubifs_file_address_operations;
        inode->i_op = &ubifs_file_inode_operations;
        inode->i_fop = &ubifs_file_operations;
        if (ui->xattr) {
            /* An attribute's value is the inode's inline data. */
            ui->data = kmalloc(ui->data_len + 1, GFP_NOFS);
            if (!ui->data) {
                err = -ENOMEM;
                goto out_ino;
            }
            memcpy(ui->data, ino->data, ui->data_len);
            static_cast<char *>(ui->data)[ui->data_len] = '\0';
        } else if (ui->data_len != 0) {
            err = 10;
            goto out_invalid;
        }
        break;
    case S_IFDIR:
        inode->i_op = &ubifs_dir_inode_operations;
        inode->i_fop = &ubifs_dir_operations;
        if (ui->data_len != 0) {
            err = 11;
            goto out_invalid;
        }
        break;
    case S_IFLNK:
        inode->i_op = &ubifs_symlink_inode_operations;
        if (ui->data_len <= 0 || ui->data_len > UBIFS_MAX_INO_DATA) {
            err = 12;
            goto out_invalid;
        }
        ui->data = kmalloc(ui->data_len + 1, GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
        }
        memcpy(ui->data, ino->data, ui->data_len);
        static_cast<char *>(ui->data)[ui->data_len] = '\0';
        inode->i_link = static_cast<char *>(ui->data);
        break;
    case S_IFBLK:
    case S_IFCHR: {
        dev_t rdev;
        if (ui->data_len == 4) {
            u32 d;
            memcpy(&d, ino->data, 4);
            rdev = new_decode_dev(d);
        } else if (ui->data_len == 8) {
            u64 d;
            memcpy(&d, ino->data, 8);
            /* The large encoding keeps the same packing in 64 bits. */
            rdev = new_decode_dev(static_cast<u32>(d));
        } else {
            err = 13;
            goto out_invalid;
        }
        ui->data = kmalloc(ui->data_len, GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_ino;
        }
        memcpy(ui->data, ino->data, ui->data_len);
        inode->i_op = &ubifs_file_inode_operations;
        init_special_inode(inode, inode->i_mode, rdev);
        break;
    }
    case S_IFSOCK:
    case S_IFIFO:
        inode->i_op = &ubifs_file_inode_operations;
        init_special_inode(inode, inode->i_mode, 0);
        if (ui->data_len != 0) {
            err = 14;
            goto out_invalid;
        }
        break;
    default:
        err = 15;
        goto out_invalid;
    }
    kfree(ino);
    unlock_new_inode(inode);
    return inode;

out_invalid:
    ubifs_err(c, "inode %lu validation failed, error %d", inode->i_ino, err);
    ubifs_dump_node(c, ino, UBIFS_MAX_INO_NODE_SZ);
    ubifs_dump_inode(c, inode);
    err = -EINVAL;
out_ino:
    kfree(ino);
out:
    ubifs_err(c, "failed to read inode %lu, error %d", inode->i_ino, err);
    iget_failed(inode);
    return static_cast<struct inode *>(ERR_PTR(err));
}

static int ubifs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(dentry->d_sb->s_fs_info);
    long long free = ubifs_get_free_space(c);
    buf->f_type = UBIFS_SUPER_MAGIC;
    buf->f_bsize = UBIFS_BLOCK_SIZE;
    buf->f_blocks = c->statfs_blocks;
    buf->f_bfree = static_cast<u64>(free) >> UBIFS_BLOCK_SHIFT;
    buf->f_bavail = free > c->report_rp_size ? static_cast<u64>(free - c->report_rp_size) >> UBIFS_BLOCK_SHIFT : 0;
    ubifs_assert(buf->f_bfree <= c->statfs_blocks);
    buf->f_files = 0;
    buf->f_ffree = 0;
    buf->f_namelen = UBIFS_MAX_NLEN;
    u32 *u = reinterpret_cast<u32 *>(c->uuid);
    buf->f_fsid[0] = u[0] ^ u[2];
    buf->f_fsid[1] = u[1] ^ u[3];
    return 0;
}

static int ubifs_show_options(struct seq_file *s, struct dentry *root)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(root->d_sb->s_fs_info);
    if (c->unmount_mode == 2)
        seq_puts(s, ",fast_unmount");
    else if (c->unmount_mode == 1)
        seq_puts(s, ",norm_unmount");
    if (c->bulk_read_opt == 2)
        seq_puts(s, ",bulk_read");
    else if (c->bulk_read_opt == 1)
        seq_puts(s, ",no_bulk_read");
    if (c->chk_data_crc_opt == 2)
        seq_puts(s, ",chk_data_crc");
    else if (c->chk_data_crc_opt == 1)
        seq_puts(s, ",no_chk_data_crc");
    if (c->mount_opts_compr >= 0)
        seq_printf(s, ",compr=%s", ubifs_compr_name(c->mount_opts_compr));
    return 0;
}

static int ubifs_parse_options(struct ubifs_info *c, char *options)
{
    if (!options)
        return 0;
    char *p;
    while ((p = strsep(&options, ","))) {
        if (!*p)
            continue;
        if (!strcmp(p, "fast_unmount")) {
            c->unmount_mode = 2;
        } else if (!strcmp(p, "norm_unmount")) {
            c->unmount_mode = 1;
        } else if (!strcmp(p, "bulk_read")) {
            c->bulk_read_opt = 2;
            c->bulk_read = 1;
        } else if (!strcmp(p, "no_bulk_read")) {
            c->bulk_read_opt = 1;
            c->bulk_read = 0;
        } else if (!strcmp(p, "chk_data_crc")) {
            c->chk_data_crc_opt = 2;
            c->no_chk_data_crc = 0;
        } else if (!strcmp(p, "no_chk_data_crc")) {
            c->chk_data_crc_opt = 1;
            c->no_chk_data_crc = 1;
        } else if (!strncmp(p, "compr=", 6)) {
            const char *name = p + 6;
            if (!strcmp(name, "none"))
                c->mount_opts_compr = UBIFS_COMPR_NONE;
            else if (!strcmp(name, "lzo"))
                c->mount_opts_compr = UBIFS_COMPR_LZO;
            else if (!strcmp(name, "zlib"))
                c->mount_opts_compr = UBIFS_COMPR_ZLIB;
            else {
                ubifs_err(c, "unknown compressor \"%s\"", name);
                return -EINVAL;
            }
            c->default_compr = c->mount_opts_compr;
        } else if (!strcmp(p, "sync")) {
            printk(KERN_NOTICE "UBIFS: parse %s\n", p);
            c->vfs_sb->s_flags |= MS_SYNCHRONOUS;
        } else {
            printk(KERN_NOTICE "UBIFS: parse %s\n", p);
            ubifs_err(c, "unrecognized mount option \"%s\" or missing value", p);
            return -EINVAL;
        }
    }
    return 0;
}

static int bud_wbuf_callback(struct ubifs_info *c, int lnum, int free, int pad)
{
    return ubifs_update_one_lp(c, lnum, free, pad, 0, 0);
}

/* The journal heads with their write-buffers and the reserve buffer of
 * data writes. */
static int alloc_wbufs(struct ubifs_info *c)
{
    c->jheads = static_cast<struct ubifs_jhead *>(kcalloc(c->jhead_cnt, sizeof(struct ubifs_jhead), GFP_KERNEL));
    if (!c->jheads)
        return -ENOMEM;
    for (int i = 0; i < c->jhead_cnt; i++) {
        INIT_LIST_HEAD(&c->jheads[i].buds_list);
        int err = ubifs_wbuf_init(c, &c->jheads[i].wbuf);
        if (err)
            return err;
        c->jheads[i].wbuf.on_flush = bud_wbuf_callback;
        c->jheads[i].wbuf.jhead = i;
        c->jheads[i].grouped = 1;
    }
    /* The GC head is synchronised by the collector itself. */
    c->jheads[GCHD].wbuf.timer_disabled = 1;
    c->jheads[GCHD].grouped = 0;
    mutex_init(&c->write_reserve_mutex);
    c->write_reserve_buf = kmalloc(UBIFS_DATA_NODE_SZ + 2 * UBIFS_BLOCK_SIZE, GFP_KERNEL);
    if (!c->write_reserve_buf)
        return -ENOMEM;
    /* The index commit rewrites index LEBs whole and writes index nodes
     * in runs of whole I/O units, one node past the run's end at most. */
    c->index_leb_buf = vmalloc(c->leb_size);
    if (!c->index_leb_buf)
        return -ENOMEM;
    c->commit_buf = kmalloc(
        UBIFS_ALIGN(UBIFS_ALIGN(c->max_idx_node_sz, c->min_io_size) + c->max_idx_node_sz, c->min_io_size),
        GFP_KERNEL);
    return c->commit_buf ? 0 : -ENOMEM;
}

static void free_wbufs(struct ubifs_info *c)
{
    if (c->jheads) {
        for (int i = 0; i < c->jhead_cnt; i++)
            ubifs_wbuf_free(&c->jheads[i].wbuf);
        kfree(c->jheads);
        c->jheads = nullptr;
    }
    kfree(c->write_reserve_buf);
    c->write_reserve_buf = nullptr;
    vfree(c->index_leb_buf);
    c->index_leb_buf = nullptr;
    kfree(c->commit_buf);
    c->commit_buf = nullptr;
}

/* Flushes write-buffers whose timers ran out and runs the commits
 * writers asked for, so that neither waits for the next writer. */
static int ubifs_bg_thread(void *info)
{
    auto *c = static_cast<struct ubifs_info *>(info);
    ubifs_msg(c, "background thread \"%s\" started, PID %d", current->comm, current->pid);
    set_freezable();
    for (;;) {
        if (try_to_freeze())
            continue;
        set_current_state(TASK_INTERRUPTIBLE);
        if (!READ_ONCE(c->bg_thread_wanted)) {
            if (kthread_should_stop())
                break;
            schedule();
            continue;
        }
        __set_current_state(TASK_RUNNING);
        WRITE_ONCE(c->bg_thread_wanted, 0);
        int err = ubifs_bg_wbufs_sync(c);
        if (err)
            ubifs_ro_mode(c, err);
        (void)ubifs_bg_commit(c);
        cond_resched();
    }
    __set_current_state(TASK_RUNNING);
    ubifs_msg(c, "background thread \"%s\" stops", current->comm);
    return 0;
}

static int start_bg_thread(struct ubifs_info *c)
{
    struct task_struct *k =
        kthread_create(ubifs_bg_thread, c, "ubifs_bgt%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (IS_ERR(k)) {
        int err = PTR_ERR(k);
        ubifs_err(c, "cannot spawn \"ubifs_bgt%d_%d\", error %d", c->vi.ubi_num, c->vi.vol_id, err);
        return err;
    }
    c->bg_thread = k;
    wake_up_process(k);
    return 0;
}

static void stop_bg_thread(struct ubifs_info *c)
{
    if (c->bg_thread) {
        kthread_stop(c->bg_thread);
        c->bg_thread = nullptr;
    }
}

/* Reserves the LEB garbage collection writes into: the one the master
 * node names when it is still empty and free, else any empty LEB. A
 * read-only mount reserves it in memory only, so that the free space it
 * reports stays the same when it is remounted read-write. */
static int take_gc_lnum(struct ubifs_info *c)
{
    int err;
    struct ubifs_lprops gc_lp;
    const struct ubifs_lprops *lp = nullptr;
    if (c->gc_lnum >= c->main_first && c->gc_lnum < c->leb_cnt) {
        err = ubifs_read_one_lp(c, c->gc_lnum, &gc_lp);
        if (err)
            return err;
        lp = &gc_lp;
    }
    if (!lp || lp->free != c->leb_size || (lp->flags & (LPROPS_TAKEN | LPROPS_INDEX))) {
        int offs;
        c->gc_lnum = -1;
        if (c->ro_mounted) {
            /* No flash is touched: any empty LEB the records know of. */
            vx::mutex_guard g(c->lp_mutex);
            const struct ubifs_lprops *e = ubifs_fast_find_empty(c);
            if (!e)
                return 0;
            c->gc_lnum = e->lnum;
            e = ubifs_change_lp(c, e, LPROPS_NC, LPROPS_NC, e->flags | LPROPS_TAKEN, 0);
            return IS_ERR(e) ? static_cast<int>(PTR_ERR(e)) : 0;
        }
        int lnum = ubifs_find_free_space(c, c->leb_size, &offs, 0);
        if (lnum < 0) {
            ubifs_err(c, "no free LEB for garbage collection");
            return lnum;
        }
        c->gc_lnum = lnum;
        return 0;
    }
    return ubifs_change_one_lp(c, c->gc_lnum, c->leb_size, 0, LPROPS_TAKEN, 0, 0);
}

/* After the replay: the reserved GC LEB, the master node marked as in
 * use, and a commit that settles what a recovery left. */
/* A read-write mount needs at least the dark watermark of space it can
 * write to or collect. */
static int check_free_space(struct ubifs_info *c)
{
    struct ubifs_lp_stats lst;
    ubifs_get_lp_stats(c, &lst);
    if (lst.total_free + lst.total_dirty < c->dark_wm) {
        ubifs_err(c, "insufficient free space to mount in R/W mode");
        ubifs_dump_budg(c, &c->budg);
        ubifs_dump_lprops(c);
        return -ENOSPC;
    }
    return 0;
}

static int start_writing(struct ubifs_info *c)
{
    int err = check_free_space(c);
    if (err)
        return err;
    if (!c->need_recovery) {
        /* An unclean reboot from now on is noticed at the next mount. A
         * recovering mount's master node carries the flag already, and
         * the recovery's commit writes it. */
        c->mst_node->flags |= UBIFS_MST_DIRTY;
        err = ubifs_write_master(c);
        if (err)
            return err;
    }
    /* A log one LEB short of full leaves no room for the next commit's
     * start: it is compacted first. */
    int next = c->log_head_lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : c->log_head_lnum + 1;
    if (next == c->log_tail_lnum) {
        err = ubifs_consolidate_log(c);
        if (err)
            return err;
    }
    if (c->need_recovery) {
        /* The power loss may have left the GC LEB in use: the recovery
         * finds another after the replay. */
        c->gc_lnum = -1;
    } else {
        err = take_gc_lnum(c);
        if (err)
            return err;
        err = ubifs_leb_unmap(c, c->gc_lnum);
        if (err)
            return err;
    }
    c->jnl_ready = 1;
    err = start_bg_thread(c);
    if (err)
        return err;
    if (c->need_recovery) {
        err = ubifs_rcvry_gc_commit(c);
        if (err)
            return err;
        c->need_recovery = 0;
    }
    return dbg_check_lprops(c);
}

/* The shared bulk-read buffer; without it bulk read is switched off. */
static void bu_init(struct ubifs_info *c)
{
    ubifs_assert(c->bulk_read == 1);
    if (c->bu_buf)
        return;
again:
    c->bu_buf = kmalloc(c->max_bu_buf_len, GFP_KERNEL | __GFP_NOWARN);
    if (!c->bu_buf) {
        if (c->max_bu_buf_len > 131072) {
            c->max_bu_buf_len = 131072;
            goto again;
        }
        ubifs_warn(c, "cannot allocate %d bytes of memory for bulk-read, disabling it", c->max_bu_buf_len);
        c->bulk_read_opt = 1;
        c->bulk_read = 0;
    }
}

/* Whether a commit start and one reference per head fit in one LEB, and
 * the log holds a reference for every bud the journal may have. Sets
 * max_bud_cnt. */
int ubifs_check_log_room(struct ubifs_info *c)
{
    int need = UBIFS_ALIGN(UBIFS_CS_NODE_SZ + UBIFS_REF_NODE_SZ * c->jhead_cnt, c->min_io_size);
    if (c->leb_size < need) {
        ubifs_err(c, "too small LEB size %d, at least %d needed", c->leb_size, need);
        return -EINVAL;
    }
    c->max_bud_cnt = static_cast<int>(div_u64(c->max_bud_bytes + c->leb_size - 1, c->leb_size));
    int ref_alsz = UBIFS_ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
    need = static_cast<int>(div_u64(static_cast<u64>(c->max_bud_cnt) * ref_alsz + c->leb_size - 1, c->leb_size)) + 1;
    if (c->log_lebs < need) {
        ubifs_err(c, "too small log %d LEBs, required min. %d LEBs", c->log_lebs, need);
        return -EINVAL;
    }
    return 0;
}

static int mount_ubifs(struct ubifs_info *c)
{
    int err;
    c->ro_mounted = !!(c->vfs_sb->s_flags & MS_RDONLY);
    if (c->vi.corrupted) {
        ubifs_warn(c, "UBI volume is corrupted - read-only mode");
        c->ro_medium = 1;
    }
    if (c->di.read_only) {
        ubifs_msg(c, "read-only UBI device");
        c->ro_medium = 1;
    }
    if (c->vi.vol_type == UBI_VOL_STATIC) {
        ubifs_msg(c, "static UBI volume - read-only mode");
        c->ro_medium = 1;
    }
    c->leb_cnt = c->vi.size_lebs;
    c->leb_size = c->vi.usable_leb_size;
    c->leb_start = c->di.data_offset;
    c->half_leb_size = c->leb_size / 2;
    c->min_io_size = c->di.min_io_size;
    c->min_io_shift = fls(c->min_io_size) - 1;
    c->max_write_size = c->di.write_unit_max;
    c->max_write_shift = fls(c->max_write_size) - 1;
    if (c->leb_size < UBIFS_MIN_LEB_SZ) {
        ubifs_err(c, "too small LEBs (%d bytes), min. is %d bytes", c->leb_size, UBIFS_MIN_LEB_SZ);
        return -EINVAL;
    }
    if (c->leb_cnt < UBIFS_MIN_LEB_CNT) {
        ubifs_err(c, "too few LEBs (%d), min. is %d", c->leb_cnt, UBIFS_MIN_LEB_CNT);
        return -EINVAL;
    }
    if (!is_power_of_2(c->min_io_size)) {
        ubifs_err(c, "bad min. I/O size %d", c->min_io_size);
        return -EINVAL;
    }
    if (c->max_write_size < c->min_io_size || c->max_write_size % c->min_io_size ||
        !is_power_of_2(c->max_write_size)) {
        ubifs_err(c, "bad write buffer size %d for %d min. I/O unit", c->max_write_size, c->min_io_size);
        return -EINVAL;
    }
    if (c->min_io_size < 8) {
        c->min_io_size = 8;
        c->min_io_shift = 3;
        if (c->max_write_size < c->min_io_size) {
            c->max_write_size = c->min_io_size;
            c->max_write_shift = c->min_io_shift;
        }
    }
    ubifs_init_node_ranges(c);
    c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    c->dark_wm = UBIFS_ALIGN(UBIFS_MAX_INO_NODE_SZ, c->min_io_size);
    c->dead_wm = UBIFS_ALIGN(8 + UBIFS_DATA_NODE_SZ, c->min_io_size);
    c->max_bu_buf_len = min_t(int, UBIFS_MAX_BULK_READ * UBIFS_MAX_DATA_NODE_SZ, c->leb_size);

    c->sbuf = vmalloc(c->leb_size);
    if (!c->sbuf)
        return -ENOMEM;
    c->leb_buf = vmalloc(c->leb_size);
    if (!c->leb_buf)
        return -ENOMEM;
    if (c->bulk_read)
        bu_init(c);
    err = ubifs_debugging_init(c);
    if (err)
        return err;

    err = ubifs_is_mapped(c, UBIFS_SB_LNUM);
    if (err < 0)
        return err;
    if (err == 0) {
        /* An empty volume gets its default file system at the first
         * read-write mount; a read-only one has nothing to show. */
        if (c->ro_medium || c->ro_mounted) {
            ubifs_err(c, "can't format empty UBI volume: read-only %s", c->ro_medium ? "UBI volume" : "mount");
            return -EROFS;
        }
        err = ubifs_create_dflt(c);
        if (err)
            return err;
    }
    if (c->ro_medium && !c->ro_mounted) {
        ubifs_err(c, "cannot mount read-write - read-only media");
        return -EROFS;
    }

    err = ubifs_read_superblock(c);
    if (err)
        return err;
    if (!ubifs_compr_present(c->default_compr)) {
        ubifs_err(c, "'compressor \"%s\" is not compiled in", ubifs_compr_name(c->default_compr));
        return -ENOTSUPP;
    }
    c->main_bytes = static_cast<long long>(c->main_lebs) * c->leb_size;
    c->min_idx_node_sz = UBIFS_ALIGN(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len, 8);
    c->max_idx_node_sz = UBIFS_ALIGN(UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len) * c->fanout, 8);
    c->node_len_ranges[UBIFS_IDX_NODE][0] = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len;
    c->node_len_ranges[UBIFS_IDX_NODE][1] = UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len) * c->fanout;
    c->max_znode_sz = sizeof(struct ubifs_znode) + c->fanout * sizeof(struct ubifs_zbranch);
    err = ubifs_check_log_room(c);
    if (err)
        return err;
    c->ref_node_alsz = UBIFS_ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
    c->bg_bud_bytes = (c->max_bud_bytes * 13) >> 4;
    {
        /* Room for one bud per head and one more before a commit. */
        long long tmp = static_cast<long long>(c->jhead_cnt + 1) * c->leb_size + 1;
        if (c->bg_bud_bytes < tmp)
            c->bg_bud_bytes = tmp;
        if (c->max_bud_bytes < tmp + c->leb_size)
            c->max_bud_bytes = tmp + c->leb_size;
    }
    c->budg.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c->budg.inode_budget = UBIFS_INO_NODE_SZ;
    c->budg.dent_budget = UBIFS_MAX_DENT_NODE_SZ;

    err = ubifs_calc_lpt_geom(c);
    if (err)
        return err;
    c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
    err = ubifs_read_master(c);
    if (err)
        return err;
    c->log_head_lnum = c->log_tail_lnum = c->lhead_lnum;
    c->budg.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    c->report_rp_size = ubifs_reported_space(c, c->rp_size);
    c->statfs_blocks = div_u64(static_cast<u64>(ubifs_reported_space(
                                   c, static_cast<long long>(c->main_lebs - 3 - c->jhead_cnt) *
                                          (c->leb_size - c->leb_overhead))),
                               UBIFS_BLOCK_SIZE);
    err = ubifs_lpt_init(c, 1, 0);
    if (err)
        return err;
    if (c->mst_node->flags & UBIFS_MST_DIRTY) {
        ubifs_msg(c, "recovery needed");
        c->need_recovery = 1;
    }
    if (!c->ro_mounted) {
        err = alloc_wbufs(c);
        if (err)
            return err;
        err = ubifs_lpt_init(c, 0, 1);
        if (err)
            return err;
        if (c->need_recovery) {
            /* Index and LPT heads followed by erased flash before the
             * commit writes there. */
            err = ubifs_recover_inl_heads(c, c->sbuf);
            if (err)
                return err;
        }
        if (c->space_fixup) {
            err = ubifs_fixup_free_space(c);
            if (err)
                return err;
        }
    }
    c->calc_idx_sz = c->bi_idx_size;
    err = ubifs_tnc_init_root(c);
    if (err)
        return err;
    if (ubifs_dbg.chk_index || c->dbg->chk_index) {
        err = dbg_check_idx_size(c, c->bi_idx_size);
        if (err)
            return err;
    }
    err = ubifs_replay_journal(c);
    if (err)
        return err;
    /* The index the replay dirtied is part of what the next commit
     * writes. */
    c->budg.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    err = ubifs_mount_orphans(c, c->need_recovery, c->ro_mounted);
    if (err)
        return err;
    if (c->need_recovery) {
        err = ubifs_recover_size(c);
        if (err)
            return err;
    }
    bool recovering = c->need_recovery;
    if (!c->ro_mounted) {
        err = start_writing(c);
        if (err)
            return err;
    } else if (!c->need_recovery) {
        err = take_gc_lnum(c);
        if (err)
            return err;
    }
    if (recovering && c->need_recovery)
        ubifs_msg(c, "recovery deferred");
    else if (recovering)
        ubifs_msg(c, "recovery completed");
    /* The garbage-collection LEB is counted as taken, except by a
     * read-only mount whose recovery waits for the remount. */
    ubifs_assert(c->lp_stats.taken_empty_lebs > 0 || c->need_recovery);

    err = dbg_check_filesystem(c);
    if (err)
        return err;
    err = dbg_debugfs_init_fs(c);
    if (err)
        return err;

    printk(KERN_NOTICE "UBIFS: mounted UBI device %d, volume %d, name \"%s\"%s\n", c->vi.ubi_num, c->vi.vol_id,
              c->vi.name, c->ro_mounted ? ", R/O mode" : "");
    ubifs_msg(c, "LEB size: %d bytes (%d KiB), min./max. I/O unit sizes: %d bytes/%d bytes", c->leb_size,
              c->leb_size >> 10, c->min_io_size, c->max_write_size);
    ubifs_msg(c, "FS size: %lld bytes (%lld MiB, %d LEBs), journal size %lld bytes (%lld MiB, %d LEBs)",
              static_cast<long long>(c->main_lebs) * c->leb_size,
              (static_cast<long long>(c->main_lebs) * c->leb_size) >> 20, c->main_lebs,
              c->log_bytes + c->max_bud_bytes, (c->log_bytes + c->max_bud_bytes) >> 20,
              c->log_lebs + c->max_bud_cnt);
    ubifs_msg(c, "reserved for root: %llu bytes (%llu KiB)", static_cast<unsigned long long>(c->rp_size),
              static_cast<unsigned long long>(c->rp_size) >> 10);
    const u8 *u = c->uuid;
    ubifs_msg(c,
              "media format: w%d/r%d (latest is w%d/r%d), UUID "
              "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X%s",
              c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION, u[0], u[1],
              u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15],
              c->big_lpt ? ", big LPT model" : ", small LPT model");
    return 0;
}

static void ubifs_umount(struct ubifs_info *c)
{
    /* First of all: a debugging file still open must not reach the
     * records freed below (a dump in progress is waited for). */
    dbg_debugfs_exit_fs(c);
    {
        vx::spin_guard g(ubifs_infos_lock);
        if (!list_empty(&c->infos_link))
            list_del_init(&c->infos_link);
    }
    stop_bg_thread(c);
    ubifs_free_orphans(c);
    ubifs_free_buds(c);
    ubifs_destroy_size_tree(c);
    ubifs_free_unclean_lebs(c);
    ubifs_destroy_idx_gc(c);
    free_wbufs(c);
    ubifs_lpt_free(c, 0);
    c->jnl_ready = 0;
    ubifs_debugging_exit(c);
    ubifs_tnc_close(c);
    kfree(c->bottom_up_buf);
    c->bottom_up_buf = nullptr;
    vfree(c->sbuf);
    c->sbuf = nullptr;
    vfree(c->leb_buf);
    c->leb_buf = nullptr;
    kfree(c->bu_buf);
    c->bu_buf = nullptr;
    kfree(c->mst_node);
    c->mst_node = nullptr;
}

/* Writes the master node of a clean state: flushed write-buffers, no
 * orphans, the GC LEB recorded. */
static int write_clean_master(struct ubifs_info *c)
{
    (void)ubifs_sync_all_wbufs(c);
    c->mst_node->flags &= ~UBIFS_MST_DIRTY;
    c->mst_node->flags |= UBIFS_MST_NO_ORPHS;
    if (c->gc_lnum >= 0)
        c->mst_node->gc_lnum = static_cast<u32>(c->gc_lnum);
    return ubifs_write_master(c);
}

static void ubifs_put_super(struct super_block *sb)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(sb->s_fs_info);
    ubifs_msg(c, "un-mount UBI device %d", c->vi.ubi_num);
    /* The shrinker skips a mount whose unmount holds this. */
    vx::mutex_guard g(c->umount_mutex);
    stop_bg_thread(c);
    if (!c->ro_mounted && c->jnl_ready) {
        /* A clean unmount: everything on flash, the master node says so. */
        int err = c->ro_error ? 0 : write_clean_master(c);
        if (err)
            ubifs_err(c, "failed to write master node, error %d", err);
    }
    ubifs_umount(c);
}

/* The LEB count a read-only mount grew to, recorded in the superblock. */
static int write_grown_sb(struct ubifs_info *c)
{
    struct ubifs_sb_node *sup = static_cast<struct ubifs_sb_node *>(
        kmalloc(UBIFS_ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size), GFP_NOFS));
    if (!sup)
        return -ENOMEM;
    int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
    if (!err) {
        sup->leb_cnt = static_cast<u32>(c->leb_cnt);
        err = ubifs_write_sb_node(c, sup);
    }
    kfree(sup);
    if (!err)
        c->old_leb_cnt = c->leb_cnt;
    return err;
}

/* Read-only to read-write: the volume reopened for writing, and the index
 * and journal state built again the way a read-write mount builds them. */
static int remount_rw(struct ubifs_info *c)
{
    /* UBI gives one writer at a time: the read-only handle goes first. */
    ubi_close_volume(c->ubi);
    struct ubi_volume_desc *ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_READWRITE);
    if (IS_ERR(ubi)) {
        c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, UBI_READONLY);
        return PTR_ERR(ubi);
    }
    c->ubi = ubi;
    dbg_save_space_info(c);
    c->is_remounting_rw = 1;
    c->ro_mounted = 0;
    ubifs_tnc_close(c);
    ubifs_free_buds(c);
    c->bud_bytes = 0;
    c->zroot.lnum = static_cast<int>(c->mst_node->root_lnum);
    c->zroot.offs = static_cast<int>(c->mst_node->root_offs);
    c->zroot.len = static_cast<int>(c->mst_node->root_len);
    c->calc_idx_sz = c->bi_idx_size;
    int err = 0;
    bool recovering = c->need_recovery;
    if (c->need_recovery) {
        /* What the read-only recovery repaired in memory goes to flash:
         * the master node, then the LEBs, before the replay reads them. */
        ubifs_msg(c, "completing deferred recovery");
        err = ubifs_write_rcvrd_mst_node(c);
        if (!err)
            err = ubifs_clean_lebs(c, c->sbuf);
    }
    if (!err)
        err = alloc_wbufs(c);
    if (!err) {
        /* The tree and its statistics afresh from the last commit: the
         * replay brings them up to date again. */
        ubifs_lpt_free(c, 0);
        ubifs_lprops_stats_from_master(c);
        err = ubifs_lpt_init(c, 1, 1);
    }
    if (!err && c->need_recovery)
        err = ubifs_recover_inl_heads(c, c->sbuf);
    if (!err && c->space_fixup)
        err = ubifs_fixup_free_space(c);
    if (!err && c->old_leb_cnt != c->leb_cnt)
        err = write_grown_sb(c);
    if (!err)
        err = ubifs_tnc_init_root(c);
    if (!err)
        err = ubifs_replay_journal(c);
    if (!err)
        c->budg.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
    if (!err && !c->orphan_buf) {
        c->orphan_buf = vmalloc(c->leb_size);
        if (!c->orphan_buf)
            err = -ENOMEM;
    }
    if (!err && c->need_recovery)
        err = ubifs_mount_orphans(c, 1, 0);
    else if (!err)
        err = ubifs_clear_orphans(c);
    /* Sizes the read-only mount kept in memory go to flash now. */
    if (!err && c->need_recovery)
        err = ubifs_recover_size(c);
    if (!err)
        err = start_writing(c);
    /* A remount must not change how much space there is. */
    if (!err && !recovering)
        err = dbg_check_space_info(c);
    c->is_remounting_rw = 0;
    if (err) {
        ubifs_err(c, "cannot re-mount R/W, error %d", err);
        stop_bg_thread(c);
        free_wbufs(c);
        ubifs_lpt_free(c, 1);
        c->jnl_ready = 0;
        c->ro_mounted = 1;
        return err;
    }
    c->vfs_sb->s_flags &= ~MS_RDONLY;
    if (recovering)
        ubifs_msg(c, "deferred recovery completed");
    return 0;
}

/* Read-write to read-only: the write-buffers flushed and the master node
 * marked clean, as at unmount. */
static int remount_ro(struct ubifs_info *c)
{
    if (c->ro_error) {
        ubifs_msg(c, "cannot re-mount R/O due to prior errors");
        return -EROFS;
    }
    stop_bg_thread(c);
    dbg_save_space_info(c);
    int err = write_clean_master(c);
    if (err) {
        ubifs_err(c, "failed to write master node, error %d", err);
        ubifs_ro_mode(c, err);
    }
    c->jnl_ready = 0;
    free_wbufs(c);
    ubifs_free_buds(c);
    c->bud_bytes = 0;
    ubifs_lpt_free(c, 1);
    c->ro_mounted = 1;
    err = dbg_check_space_info(c);
    if (err)
        ubifs_ro_mode(c, err);
    return 0;
}

static int ubifs_remount_fs(struct super_block *sb, int *flags, char *data)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(sb->s_fs_info);
    sync_filesystem(sb);
    int err = ubifs_parse_options(c, data);
    if (err) {
        ubifs_err(c, "invalid or unknown remount parameter");
        return err;
    }
    if (c->ro_mounted && !(*flags & MS_RDONLY)) {
        if (c->ro_error) {
            ubifs_msg(c, "cannot re-mount R/W due to prior errors");
            return -EROFS;
        }
        if (c->ro_medium) {
            ubifs_msg(c, "cannot re-mount R/W - UBI volume is R/O");
            return -EROFS;
        }
        if (c->rw_incompat) {
            ubifs_err(c, "the file-system is not R/W-compatible");
            ubifs_msg(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                      c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
            return -EROFS;
        }
        err = remount_rw(c);
        if (err)
            return err;
    } else if (!c->ro_mounted && (*flags & MS_RDONLY)) {
        err = remount_ro(c);
        if (err)
            return err;
    }
    if (c->bulk_read) {
        bu_init(c);
    } else {
        vx::mutex_guard g(c->bu_mutex);
        kfree(c->bu_buf);
        c->bu_buf = nullptr;
    }
    return 0;
}

static const struct super_operations ubifs_super_operations = {
    .alloc_inode = ubifs_alloc_inode,
    .destroy_inode = ubifs_destroy_inode,
    .dirty_inode = ubifs_dirty_inode,
    .write_inode = ubifs_write_inode,
    .evict_inode = ubifs_evict_inode,
    .put_super = ubifs_put_super,
    .sync_fs = ubifs_sync_fs,
    .statfs = ubifs_statfs,
    .remount_fs = ubifs_remount_fs,
    .show_options = ubifs_show_options,
};

static struct ubifs_info *alloc_ubifs_info(struct ubi_volume_desc *ubi)
{
    auto *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(struct ubifs_info), GFP_KERNEL));
    if (!c)
        return nullptr;
    spin_lock_init(&c->counter_lock);
    spin_lock_init(&c->space_lock);
    ubifs_orphans_init(c);
    ubifs_log_init(c);
    c->old_idx = RB_ROOT;
    __init_rwsem(&c->commit_sem, "&c->commit_sem", nullptr);
    mutex_init(&c->lp_mutex);
    mutex_init(&c->tnc_mutex);
    __mutex_init(&c->umount_mutex, "&c->umount_mutex", nullptr);
    __mutex_init(&c->bu_mutex, "&c->bu_mutex", nullptr);
    INIT_LIST_HEAD(&c->infos_link);
    INIT_LIST_HEAD(&c->unclean_lebs);
    INIT_LIST_HEAD(&c->idx_gc_list);
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    c->last_gced_lnum = -1;
    c->mount_opts_compr = -1;
    c->highest_inum = UBIFS_ROOT_INO;
    ubi_get_volume_info(ubi, &c->vi);
    (void)ubi_get_device_info(c->vi.ubi_num, &c->di);
    return c;
}

static int ubifs_fill_super(struct super_block *sb, void *data, int silent)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(sb->s_fs_info);
    struct inode *root;
    int err;

    c->vfs_sb = sb;
    /* Read-only mounts keep the volume open read-only. */
    c->ubi = ubi_open_volume(c->vi.ubi_num, c->vi.vol_id, (sb->s_flags & MS_RDONLY) ? UBI_READONLY : UBI_READWRITE);
    if (IS_ERR(c->ubi)) {
        err = PTR_ERR(c->ubi);
        c->ubi = nullptr;
        return err;
    }
    /* The mount's own write-back: dirty pages and inodes are written by
     * its flusher, and sync waits for them. */
    c->bdi.name = "ubifs";
    c->bdi.capabilities = 0;
    err = bdi_init(&c->bdi);
    if (err)
        goto out_close;
    c->bdi_ready = 1;
    err = bdi_register(&c->bdi, nullptr, "ubifs_%d_%d", c->vi.ubi_num, c->vi.vol_id);
    if (err)
        goto out_close;
    sb->s_bdi = &c->bdi;
    err = ubifs_parse_options(c, static_cast<char *>(data));
    if (err)
        goto out_close;
    sb->s_magic = UBIFS_SUPER_MAGIC;
    sb->s_blocksize = UBIFS_BLOCK_SIZE;
    sb->s_blocksize_bits = UBIFS_BLOCK_SHIFT;
    sb->s_maxbytes = 1LL << 41;
    sb->s_op = &ubifs_super_operations;
    sb->s_xattr = ubifs_xattr_handlers;
    c->is_mounting = 1;
    c->is_probing = !!silent;
    err = mount_ubifs(c);
    c->is_mounting = 0;
    c->is_probing = 0;
    if (err)
        goto out_umount;
    root = ubifs_iget(sb, UBIFS_ROOT_INO);
    if (IS_ERR(root)) {
        err = PTR_ERR(root);
        goto out_umount;
    }
    sb->s_root = d_make_root(root);
    if (!sb->s_root) {
        err = -ENOMEM;
        goto out_umount;
    }
    {
        vx::spin_guard g(ubifs_infos_lock);
        list_add_tail(&c->infos_link, &ubifs_infos);
    }
    return 0;

out_umount:
    ubifs_umount(c);
out_close:
    ubi_close_volume(c->ubi);
    c->ubi = nullptr;
    return err;
}

/* Volume names: "ubiX_Y" (device X, volume Y), "ubiX:NAME" or "ubi:NAME"
 * (device 0), "ubiX" (volume 0 of device X). */
static struct ubi_volume_desc *open_ubi(const char *name, int mode)
{
    if (!name || !*name)
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    if (name[0] != 'u' || name[1] != 'b' || name[2] != 'i')
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    const char *p = name + 3;
    if (*p == ':' || *p == '!')
        return p[1] ? ubi_open_volume_nm(0, p + 1, mode) : static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    if (!isdigit(*p))
        return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
    char *end;
    int dev = static_cast<int>(simple_strtoul(p, &end, 0));
    if (*end == '\0')
        return ubi_open_volume(dev, 0, mode);
    if (*end == '_' && isdigit(end[1])) {
        char *e2;
        int vol = static_cast<int>(simple_strtoul(end + 1, &e2, 0));
        if (*e2 == '\0')
            return ubi_open_volume(dev, vol, mode);
    }
    if ((*end == ':' || *end == '!') && end[1])
        return ubi_open_volume_nm(dev, end + 1, mode);
    return static_cast<struct ubi_volume_desc *>(ERR_PTR(-EINVAL));
}

static int sb_test(struct super_block *sb, void *data)
{
    const struct ubifs_info *c1 = static_cast<const struct ubifs_info *>(data);
    const struct ubifs_info *c = static_cast<const struct ubifs_info *>(sb->s_fs_info);
    return c->vi.ubi_num == c1->vi.ubi_num && c->vi.vol_id == c1->vi.vol_id;
}

static int sb_set(struct super_block *sb, void *data)
{
    sb->s_fs_info = data;
    return set_anon_super(sb, nullptr);
}

static struct dentry *ubifs_mount(struct file_system_type *fs_type, int flags, const char *name, void *data)
{
    struct ubi_volume_desc *ubi = open_ubi(name, UBI_READONLY);
    if (IS_ERR(ubi)) {
        if (!(flags & MS_SILENT))
            printk(KERN_ERR "UBIFS error (pid: %d): cannot open \"%s\", error %d\n", current->pid, name,
                   static_cast<int>(PTR_ERR(ubi)));
        return static_cast<struct dentry *>(ERR_CAST(ubi));
    }
    struct ubifs_info *c = alloc_ubifs_info(ubi);
    ubi_close_volume(ubi);
    if (!c)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));

    struct super_block *sb = sget(fs_type, sb_test, sb_set, flags, c);
    int err;
    if (IS_ERR(sb)) {
        err = PTR_ERR(sb);
        kfree(c);
        return static_cast<struct dentry *>(ERR_PTR(err));
    }
    if (sb->s_root) {
        kfree(c);
        if (!!(flags & MS_RDONLY) != !!(sb->s_flags & MS_RDONLY)) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(-EBUSY));
        }
    } else {
        err = ubifs_fill_super(sb, data, flags & MS_SILENT ? 1 : 0);
        if (err) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(err));
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

static void kill_ubifs_super(struct super_block *s)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(s->s_fs_info);
    kill_anon_super(s);
    if (c) {
        if (c->bdi_ready)
            bdi_destroy(&c->bdi);
        if (c->ubi)
            ubi_close_volume(c->ubi);
        kfree(c);
    }
}

static struct file_system_type ubifs_fs_type = {
    .name = "ubifs",
    .mount = ubifs_mount,
    .kill_sb = kill_ubifs_super,
};

static int __init ubifs_init(void)
{
    ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(struct ubifs_inode), 0,
                                         SLAB_MEM_SPREAD | SLAB_RECLAIM_ACCOUNT, inode_slab_ctor);
    if (!ubifs_inode_slab)
        return -ENOMEM;
    int err = register_shrinker(&ubifs_shrinker_info);
    if (err)
        goto out_slab;
    err = ubifs_compressors_init();
    if (err)
        goto out_shrinker;
    err = dbg_debugfs_init();
    if (err)
        goto out_compr;
    err = register_filesystem(&ubifs_fs_type);
    if (err) {
        printk(KERN_ERR "UBIFS error (pid %d): cannot register file system, error %d\n", current->pid, err);
        goto out_dbg;
    }
    return 0;
out_dbg:
    dbg_debugfs_exit();
out_compr:
    ubifs_compressors_exit();
out_shrinker:
    unregister_shrinker(&ubifs_shrinker_info);
out_slab:
    kmem_cache_destroy(ubifs_inode_slab);
    return err;
}
late_initcall(ubifs_init);
}
