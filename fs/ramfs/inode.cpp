// ramfs: files live only in the page cache and directories only in the
// dentry cache; every name is pinned by an extra dentry reference.
#include <vexlo/splice.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/pagemap.h>
#include <vexlo/parser.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "../internal.h"

#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

extern "C" {

struct ramfs_mount_opts {
    umode_t mode;
};
struct ramfs_fs_info {
    struct ramfs_mount_opts mount_opts;
};

static const struct super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

static const struct address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

const struct file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

extern const struct inode_operations ramfs_dir_inode_operations;

struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_mapping->a_ops = &ramfs_aops;
    mapping_set_gfp_mask(inode->i_mapping, GFP_MASK_HIGHUSER);
    mapping_set_unevictable(inode->i_mapping);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    switch (mode & S_IFMT) {
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        break;
    }
    return inode;
}

static int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    d_instantiate(dentry, inode);
    dget(dentry);
    dir->i_mtime = dir->i_ctime = current_kernel_time();
    return 0;
}

static int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int retval = ramfs_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

static int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    return ramfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!inode)
        return -ENOSPC;
    int l = strlen(symname) + 1;
    int error = page_symlink(inode, symname, l);
    if (!error) {
        d_instantiate(dentry, inode);
        dget(dentry);
        dir->i_mtime = dir->i_ctime = current_kernel_time();
    } else {
        iput(inode);
    }
    return error;
}

const struct inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

enum { Opt_mode, Opt_err };
static const match_table_t tokens = {
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

static int ramfs_parse_options(char *data, struct ramfs_mount_opts *opts)
{
    substring_t args[MAX_OPT_ARGS];
    int option;
    char *p;
    opts->mode = RAMFS_DEFAULT_MODE;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        int token = match_token(p, tokens, args);
        if (token == Opt_mode) {
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = option & S_IALLUGO;
        }
    }
    return 0;
}

int ramfs_fill_super(struct super_block *sb, void *data, int silent)
{
    save_mount_options(sb, static_cast<char *>(data));
    struct ramfs_fs_info *fsi = static_cast<struct ramfs_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;
    char *opts = data ? kstrdup(static_cast<char *>(data), GFP_KERNEL) : nullptr;
    int err = ramfs_parse_options(opts, &fsi->mount_opts);
    kfree(opts);
    if (err)
        return err;
    sb->s_maxbytes = MAX_LFS_FILESIZE_RAMFS;
    sb->s_blocksize = PAGE_CACHE_SIZE;
    sb->s_blocksize_bits = PAGE_CACHE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    sb->s_time_gran = 1;
    struct inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

static void ramfs_kill_sb(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

static struct file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
};

int __init init_ramfs_fs(void)
{
    static unsigned long once;
    if (test_and_set_bit(0, &once))
        return 0;
    return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);

}  // extern "C"
