// "fusectl": one directory per FUSE connection, named by its device
// number, with its waiting count, an abort switch and its two background
// limits. A single instance, filled and emptied by the FUSE mounts.
#include "fuse_i.h"
#include <vexlo/cred.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/kstrtox.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

// Changed only under fuse_mutex.
static struct super_block *fuse_control_sb;

static struct fuse_conn *fuse_ctl_file_conn_get(struct file *file)
{
    vx::mutex_guard g(fuse_mutex);
    struct fuse_conn *fc = static_cast<struct fuse_conn *>(file_inode(file)->i_private);
    return fc ? fuse_conn_get(fc) : nullptr;
}

static ssize_t fuse_conn_abort_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    struct fuse_conn *fc = fuse_ctl_file_conn_get(file);
    if (fc) {
        fuse_abort_conn(fc);
        fuse_conn_put(fc);
    }
    return count;
}

static ssize_t fuse_conn_waiting_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    char tmp[32];
    if (!*ppos) {
        struct fuse_conn *fc = fuse_ctl_file_conn_get(file);
        if (!fc)
            return 0;
        // The value is a snapshot taken at position 0.
        file->private_data =
            reinterpret_cast<void *>(static_cast<long>(atomic_read(&fc->num_waiting)));
        fuse_conn_put(fc);
    }
    size_t size = snprintf(tmp, sizeof(tmp), "%ld\n", reinterpret_cast<long>(file->private_data));
    return simple_read_from_buffer(buf, len, ppos, tmp, size);
}

static ssize_t fuse_conn_limit_read(struct file *file, char *buf, size_t len, loff_t *ppos,
                                    unsigned val)
{
    char tmp[32];
    size_t size = snprintf(tmp, sizeof(tmp), "%u\n", val);
    return simple_read_from_buffer(buf, len, ppos, tmp, size);
}

static ssize_t fuse_conn_limit_write(struct file *file, const char *buf, size_t count, loff_t *ppos,
                                     unsigned *val, unsigned global_limit)
{
    if (*ppos)
        return -EINVAL;
    unsigned long t;
    int err = kstrtoul_from_user(buf, count, 0, &t);
    if (err)
        return err;
    unsigned limit = (1 << 16) - 1;
    if (!capable(CAP_SYS_ADMIN))
        limit = min(limit, global_limit);
    if (t > limit)
        return -EINVAL;
    *val = t;
    return count;
}

static ssize_t fuse_conn_max_background_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    struct fuse_conn *fc = fuse_ctl_file_conn_get(file);
    if (!fc)
        return 0;
    unsigned val = READ_ONCE(fc->max_background);
    fuse_conn_put(fc);
    return fuse_conn_limit_read(file, buf, len, ppos, val);
}

static ssize_t fuse_conn_max_background_write(struct file *file, const char *buf, size_t count,
                                              loff_t *ppos)
{
    unsigned val = 0;
    ssize_t ret = fuse_conn_limit_write(file, buf, count, ppos, &val, max_user_bgreq);
    if (ret > 0) {
        struct fuse_conn *fc = fuse_ctl_file_conn_get(file);
        if (fc) {
            WRITE_ONCE(fc->max_background, val);
            fuse_conn_put(fc);
        }
    }
    return ret;
}

static ssize_t fuse_conn_congestion_threshold_read(struct file *file, char *buf, size_t len,
                                                   loff_t *ppos)
{
    struct fuse_conn *fc = fuse_ctl_file_conn_get(file);
    if (!fc)
        return 0;
    unsigned val = READ_ONCE(fc->congestion_threshold);
    fuse_conn_put(fc);
    return fuse_conn_limit_read(file, buf, len, ppos, val);
}

static ssize_t fuse_conn_congestion_threshold_write(struct file *file, const char *buf,
                                                    size_t count, loff_t *ppos)
{
    unsigned val = 0;
    ssize_t ret = fuse_conn_limit_write(file, buf, count, ppos, &val, max_user_congthresh);
    if (ret > 0) {
        struct fuse_conn *fc = fuse_ctl_file_conn_get(file);
        if (fc) {
            WRITE_ONCE(fc->congestion_threshold, val);
            fuse_conn_put(fc);
        }
    }
    return ret;
}

static const struct file_operations fuse_ctl_abort_ops = {
    .llseek = no_llseek,
    .write = fuse_conn_abort_write,
    .open = nonseekable_open,
};

static const struct file_operations fuse_ctl_waiting_ops = {
    .llseek = no_llseek,
    .read = fuse_conn_waiting_read,
    .open = nonseekable_open,
};

static const struct file_operations fuse_conn_max_background_ops = {
    .llseek = no_llseek,
    .read = fuse_conn_max_background_read,
    .write = fuse_conn_max_background_write,
    .open = nonseekable_open,
};

static const struct file_operations fuse_conn_congestion_threshold_ops = {
    .llseek = no_llseek,
    .read = fuse_conn_congestion_threshold_read,
    .write = fuse_conn_congestion_threshold_write,
    .open = nonseekable_open,
};

static struct dentry *fuse_ctl_add_dentry(struct dentry *parent, struct fuse_conn *fc,
                                          const char *name, int mode, int nlink,
                                          const struct inode_operations *iop,
                                          const struct file_operations *fop)
{
    BUG_ON(fc->ctl_ndents >= FUSE_CTL_NUM_DENTRIES);
    struct dentry *dentry = d_alloc_name(parent, name);
    if (!dentry)
        return nullptr;
    fc->ctl_dentry[fc->ctl_ndents++] = dentry;
    struct inode *inode = new_inode(fuse_control_sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode->i_mode = mode;
    inode->i_uid = fc->user_id;
    inode->i_gid = fc->group_id;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(fuse_control_sb);
    if (iop)
        inode->i_op = iop;
    inode->i_fop = fop;
    set_nlink(inode, nlink);
    inode->i_private = fc;
    d_add(dentry, inode);
    return dentry;
}

int fuse_ctl_add_conn(struct fuse_conn *fc)
{
    if (!fuse_control_sb)
        return 0;
    struct dentry *parent = fuse_control_sb->s_root;
    inc_nlink(d_inode(parent));
    char name[32];
    snprintf(name, sizeof(name), "%u", fc->dev);
    parent = fuse_ctl_add_dentry(parent, fc, name, S_IFDIR | 0500, 2, &simple_dir_inode_operations,
                                 &simple_dir_operations);
    if (!parent ||
        !fuse_ctl_add_dentry(parent, fc, "waiting", S_IFREG | 0400, 1, nullptr,
                             &fuse_ctl_waiting_ops) ||
        !fuse_ctl_add_dentry(parent, fc, "abort", S_IFREG | 0200, 1, nullptr,
                             &fuse_ctl_abort_ops) ||
        !fuse_ctl_add_dentry(parent, fc, "max_background", S_IFREG | 0600, 1, nullptr,
                             &fuse_conn_max_background_ops) ||
        !fuse_ctl_add_dentry(parent, fc, "congestion_threshold", S_IFREG | 0600, 1, nullptr,
                             &fuse_conn_congestion_threshold_ops)) {
        fuse_ctl_remove_conn(fc);
        return -ENOMEM;
    }
    return 0;
}

void fuse_ctl_remove_conn(struct fuse_conn *fc)
{
    if (!fuse_control_sb)
        return;
    for (int i = fc->ctl_ndents - 1; i >= 0; i--) {
        struct dentry *dentry = fc->ctl_dentry[i];
        if (d_inode(dentry))
            d_inode(dentry)->i_private = nullptr;
        d_drop(dentry);
        dput(dentry);
    }
    fc->ctl_ndents = 0;
    drop_nlink(d_inode(fuse_control_sb->s_root));
}

static const struct super_operations fuse_ctl_super_operations = {
    .statfs = simple_statfs,
};

static int fuse_ctl_fill_super(struct super_block *sb, void *data, int silent)
{
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = FUSE_CTL_SUPER_MAGIC;
    sb->s_op = &fuse_ctl_super_operations;
    sb->s_time_gran = 1;
    struct inode *inode = new_inode(sb);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    vx::mutex_guard g(fuse_mutex);
    BUG_ON(fuse_control_sb);
    fuse_control_sb = sb;
    struct fuse_conn *fc;
    list_for_each_entry(fc, &fuse_conn_list, entry)
    {
        if (fuse_ctl_add_conn(fc)) {
            fuse_control_sb = nullptr;
            return -ENOMEM;
        }
    }
    return 0;
}

static struct dentry *fuse_ctl_mount(struct file_system_type *fs_type, int flags,
                                     const char *dev_name, void *raw_data)
{
    return mount_single(fs_type, flags, raw_data, fuse_ctl_fill_super);
}

static void fuse_ctl_kill_sb(struct super_block *sb)
{
    {
        vx::mutex_guard g(fuse_mutex);
        fuse_control_sb = nullptr;
        struct fuse_conn *fc;
        list_for_each_entry(fc, &fuse_conn_list, entry) fc->ctl_ndents = 0;
    }
    kill_litter_super(sb);
}

static struct file_system_type fuse_ctl_fs_type = {
    .name = "fusectl",
    .mount = fuse_ctl_mount,
    .kill_sb = fuse_ctl_kill_sb,
};

int fuse_ctl_init(void)
{
    return register_filesystem(&fuse_ctl_fs_type);
}

void fuse_ctl_cleanup(void)
{
    unregister_filesystem(&fuse_ctl_fs_type);
}

} // extern "C"
