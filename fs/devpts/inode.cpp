// devpts: the in-memory file system of pseudo-terminal slave nodes, one
// per live pair, named by the pair number. There is one instance; every
// mount of "devpts" shares it and re-applies its options.
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/devpts_fs.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify.h>
#include <vexlo/idr.h>
#include <vexlo/init.h>
#include <vexlo/mount.h>
#include <vexlo/parser.h>
#include <vexlo/printk.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/time.h>

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define DEVPTS_DEFAULT_MODE 0600
#define PTMX_MINOR 2
#define NR_UNIX98_PTY_MAX (1 << 20)

extern "C" {

static int pty_limit = 4096;
static int pty_reserve = 1024;
static int pty_limit_min;
static int pty_limit_max = 0x7fffffff;
static int pty_count;  // pairs allocated, under allocated_ptys_lock
static DEFINE_MUTEX(allocated_ptys_lock);
static struct vfsmount *devpts_mnt;

struct pts_mount_opts {
    int setuid;
    int setgid;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    int newinstance;
    int max;
};

struct pts_fs_info {
    struct ida allocated_ptys;  // pair numbers, under allocated_ptys_lock
    struct pts_mount_opts mount_opts;
};

static struct ctl_table pty_table[] = {
    {.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
    {.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
    {.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {},
};

static struct ctl_table pty_kern_table[] = {
    {.procname = "pty", .mode = 0555, .child = pty_table},
    {},
};

static struct ctl_table pty_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = pty_kern_table},
    {},
};

static struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
    return static_cast<struct pts_fs_info *>(sb->s_fs_info);
}

static struct super_block *pts_sb_from_inode(struct inode *inode) { return devpts_mnt->mnt_sb; }

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

static const match_table_t tokens = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

// Options parsed before a bad one stay in force.
static int parse_mount_options(char *data, struct pts_mount_opts *opts)
{
    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = 0;
    opts->gid = 0;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->max = NR_UNIX98_PTY_MAX;
    char *p;
    while ((p = strsep(&data, ",")) != nullptr) {
        substring_t args[MAX_OPT_ARGS];
        int option;
        if (!*p)
            continue;
        switch (match_token(p, tokens, args)) {
        case Opt_uid:
            if (match_int(&args[0], &option) || option == -1)
                return -EINVAL;
            opts->uid = option;
            opts->setuid = 1;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option) || option == -1)
                return -EINVAL;
            opts->gid = option;
            opts->setgid = 1;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = option & S_IALLUGO;
            break;
        default:
            printk(KERN_ERR "devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

static int devpts_remount(struct super_block *sb, int *flags, char *data)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    sync_filesystem(sb);
    return parse_mount_options(data, &fsi->mount_opts);
}

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
    struct pts_mount_opts *opts = &DEVPTS_SB(root->d_sb)->mount_opts;
    if (opts->setuid)
        seq_printf(seq, ",uid=%u", static_cast<unsigned>(opts->uid));
    if (opts->setgid)
        seq_printf(seq, ",gid=%u", static_cast<unsigned>(opts->gid));
    seq_printf(seq, ",mode=%03o", opts->mode);
    return 0;
}

static const struct super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

static int devpts_fill_super(struct super_block *s, void *data, int silent)
{
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_time_gran = 1;
    auto *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(struct pts_fs_info), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    s->s_fs_info = fsi;
    struct inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    s->s_root = d_make_root(inode);
    if (!s->s_root) {
        printk(KERN_ERR "devpts: get root dentry failed\n");
        return -ENOMEM;
    }
    return 0;
}

// The first mount fills the one instance, every later one remounts it with
// its options.
static struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_single(fs_type, flags, data, devpts_fill_super);
}

static void devpts_kill_sb(struct super_block *sb)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    if (fsi)
        ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

static struct file_system_type devpts_fs_type = {
    .name = "devpts",
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

int devpts_new_index(struct inode *ptmx_inode)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    int index;
    for (;;) {
        if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
            return -ENOMEM;
        mutex_lock(&allocated_ptys_lock);
        int limit = pty_limit - (fsi->mount_opts.newinstance ? pty_reserve : 0);
        if (pty_count >= limit) {
            mutex_unlock(&allocated_ptys_lock);
            return -ENOSPC;
        }
        int ida_ret = ida_get_new(&fsi->allocated_ptys, &index);
        if (ida_ret == -EAGAIN) {
            mutex_unlock(&allocated_ptys_lock);
            continue;
        }
        if (ida_ret < 0) {
            mutex_unlock(&allocated_ptys_lock);
            return -EIO;
        }
        break;
    }
    if (index >= fsi->mount_opts.max) {
        ida_remove(&fsi->allocated_ptys, index);
        mutex_unlock(&allocated_ptys_lock);
        return -ENOSPC;
    }
    pty_count++;
    mutex_unlock(&allocated_ptys_lock);
    return index;
}

void devpts_kill_index(struct inode *ptmx_inode, int idx)
{
    struct pts_fs_info *fsi = DEVPTS_SB(pts_sb_from_inode(ptmx_inode));
    mutex_lock(&allocated_ptys_lock);
    ida_remove(&fsi->allocated_ptys, idx);
    pty_count--;
    mutex_unlock(&allocated_ptys_lock);
}

void devpts_add_ref(struct inode *ptmx_inode)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    atomic_inc(&sb->s_active);
    WARN_ON(atomic_read(&ptmx_inode->i_count) == 0);
    ihold(ptmx_inode);
}

void devpts_del_ref(struct inode *ptmx_inode)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    iput(ptmx_inode);
    deactivate_super(sb);
}

struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    struct pts_mount_opts *opts = &DEVPTS_SB(sb)->mount_opts;
    struct inode *inode = new_inode(sb);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    inode->i_ino = index + 3;
    inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
    inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    init_special_inode(inode, S_IFCHR | opts->mode, device);
    inode->i_private = priv;
    char s[12];
    sprintf(s, "%d", index);
    struct dentry *root = sb->s_root;
    inode_lock(root->d_inode);
    struct dentry *dentry = d_alloc_name(root, s);
    if (dentry) {
        d_add(dentry, inode);
        fsnotify_create(root->d_inode, dentry);
    } else {
        iput(inode);
        inode = static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    }
    inode_unlock(root->d_inode);
    return inode;
}

void *devpts_get_priv(struct inode *pts_inode)
{
    struct dentry *dentry = d_find_alias(pts_inode);
    if (!dentry)
        return nullptr;
    void *priv = nullptr;
    if (pts_inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
        priv = pts_inode->i_private;
    dput(dentry);
    return priv;
}

void devpts_pty_kill(struct inode *inode)
{
    struct super_block *sb = pts_sb_from_inode(inode);
    struct dentry *root = sb->s_root;
    inode_lock(root->d_inode);
    struct dentry *dentry = d_find_alias(inode);
    drop_nlink(inode);
    if (dentry) {
        d_delete(dentry);
        dput(dentry);  // the reference just found
        dput(dentry);  // the one held since creation
    }
    inode_unlock(root->d_inode);
}

static int __init init_devpts_fs(void)
{
    int err = register_filesystem(&devpts_fs_type);
    if (err)
        return err;
    struct ctl_table_header *table = register_sysctl_table(pty_root_table);
    devpts_mnt = kern_mount(&devpts_fs_type);
    if (IS_ERR(devpts_mnt)) {
        err = PTR_ERR(devpts_mnt);
        devpts_mnt = nullptr;
        unregister_filesystem(&devpts_fs_type);
        unregister_sysctl_table(table);
    }
    return err;
}
fs_initcall(init_devpts_fs);

}  // extern "C"
