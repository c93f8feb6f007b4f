/* The /proc file system itself: its type, super block, mount options, root
 * directory and start-up. */
#include <vexlo/dcache.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mount.h>
#include <vexlo/parser.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/string.h>
#include "internal.h"

// The options of the one process-number space this system has; they belong
// to the space, not to a mount, so every /proc mount shares them.
struct proc_ns_options proc_ns_opts;

extern "C" {

extern const struct super_operations proc_sops;
void proc_init_inodecache(void);

enum { Opt_gid, Opt_hidepid, Opt_err };

static const match_table_t tokens = {
    {Opt_hidepid, "hidepid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_err, nullptr},
};

static int proc_parse_options(char *options, struct proc_ns_options *ns)
{
    if (!options)
        return 1;
    char *p;
    while ((p = strsep(&options, ",")) != nullptr) {
        substring_t args[MAX_OPT_ARGS];
        int option;
        if (!*p)
            continue;
        args[0].to = args[0].from = nullptr;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_gid:
            if (match_int(&args[0], &option))
                return 0;
            ns->proc_gid = static_cast<kgid_t>(option);
            break;
        case Opt_hidepid:
            if (match_int(&args[0], &option))
                return 0;
            if (static_cast<unsigned>(option) > 2) {
                pr_err("proc: hidepid value must be between 0 and 2.\n");
                return 0;
            }
            ns->hidepid = option;
            break;
        default:
            pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
            return 0;
        }
    }
    return 1;
}

int proc_remount(struct super_block *sb, int *flags, char *data)
{
    sync_filesystem(sb);
    return proc_parse_options(data, &proc_ns_opts) ? 0 : -EINVAL;
}

static int proc_test_super(struct super_block *sb, void *data) { return sb->s_fs_info == data; }

static int proc_set_super(struct super_block *sb, void *data)
{
    int err = set_anon_super(sb, nullptr);
    if (!err)
        sb->s_fs_info = data;
    return err;
}

int proc_setup_self(struct super_block *s);
int proc_setup_thread_self(struct super_block *s);

static int proc_fill_super(struct super_block *s)
{
    s->s_flags |= MS_NODIRATIME | MS_NOSUID | MS_NOEXEC;
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = 0x9fa0;  // the /proc magic number
    s->s_op = &proc_sops;
    s->s_time_gran = 1;
    pde_get(&proc_root);
    struct inode *root_inode = proc_get_inode(s, &proc_root);
    if (!root_inode) {
        pr_err("proc_fill_super: get root inode failed\n");
        return -ENOMEM;
    }
    s->s_root = d_make_root(root_inode);
    if (!s->s_root) {
        pr_err("proc_fill_super: allocate dentry failed\n");
        return -ENOMEM;
    }
    int ret = proc_setup_self(s);
    if (ret)
        return ret;
    return proc_setup_thread_self(s);
}

static struct dentry *proc_mount(struct file_system_type *fs_type, int flags, const char *dev_name,
                                 void *data)
{
    struct proc_ns_options *ns = &proc_ns_opts;
    char *options = nullptr;
    if (!(flags & MS_KERNMOUNT)) {
        if (!capable(CAP_SYS_ADMIN))
            return static_cast<struct dentry *>(ERR_PTR(-EPERM));
        options = static_cast<char *>(data);
    }
    struct super_block *sb = sget(fs_type, proc_test_super, proc_set_super, flags, ns);
    if (IS_ERR(sb))
        return reinterpret_cast<struct dentry *>(sb);
    if (!proc_parse_options(options, ns)) {
        deactivate_locked_super(sb);
        return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
    }
    if (!sb->s_root) {
        int err = proc_fill_super(sb);
        if (err) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(err));
        }
        sb->s_flags |= MS_ACTIVE;
    }
    return dget(sb->s_root);
}

void proc_kill_sb(struct super_block *sb);

static struct file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FS_USERNS_MOUNT | FS_USERNS_VISIBLE,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
};

/* Process directories are listed from this position of the root. */
#define FIRST_PROCESS_ENTRY 256


static int proc_root_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    generic_fillattr(dentry->d_inode, stat);
    stat->nlink = proc_root.nlink + proc_nr_processes();
    return 0;
}

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (!proc_pid_lookup(dir, dentry, flags))
        return nullptr;
    return proc_lookup(dir, dentry, flags);
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos < FIRST_PROCESS_ENTRY) {
        int error = proc_readdir(file, ctx);
        if (error <= 0)
            return error;
        ctx->pos = FIRST_PROCESS_ENTRY;
    }
    return proc_pid_readdir(file, ctx);
}

const struct file_operations proc_root_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_root_readdir,
};

const struct inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

struct proc_root_record proc_root_rec = {{
    .inode_no = 1,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .nlink = 2,
    .inode_ops = &proc_root_inode_operations,
    .file_ops = &proc_root_operations,
    .parent = &proc_root,
    .ref_count = ATOMIC_INIT(1),
    .openers = LIST_HEAD_INIT(proc_root.openers),
    .unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.unload_lock),
    .name_len = 5,
}, "/proc"};

void proc_self_init(void);
void proc_thread_self_init(void);

// The kernel's own mount of /proc, made with the first process.
struct vfsmount *proc_internal_mount;

int pid_ns_prepare_proc(void)
{
    struct vfsmount *mnt = kern_mount_data(&proc_fs_type, &proc_ns_opts);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    proc_internal_mount = mnt;
    return 0;
}

void proc_root_init(void)
{
    proc_init_inodecache();
    if (register_filesystem(&proc_fs_type))
        return;
    proc_self_init();
    proc_thread_self_init();
    proc_symlink("mounts", nullptr, "self/mounts");
    proc_net_init();
    proc_mkdir("sysvipc", nullptr);
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_create_mount_point("fs/nfsd");
    proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
}

}  // extern "C"
