// The automounter's file system: its type, mount options, per-mount and
// per-entry state, and inodes.
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/parser.h>
#include <vexlo/printk.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "autofs_i.h"

extern "C" {

struct autofs_entry_info *autofs4_new_ino(struct autofs_sbi *sbi)
{
    auto *ino = static_cast<struct autofs_entry_info *>(kzalloc(sizeof(struct autofs_entry_info), GFP_KERNEL));
    if (ino) {
        INIT_LIST_HEAD(&ino->active);
        INIT_LIST_HEAD(&ino->expiring);
        init_completion(&ino->expire_done);
        ino->last_used = jiffies;
        ino->sbi = sbi;
        ino->uid = INVALID_UID;
        ino->gid = INVALID_GID;
    }
    return ino;
}

void autofs4_clean_ino(struct autofs_entry_info *ino)
{
    ino->uid = GLOBAL_ROOT_UID;
    ino->gid = GLOBAL_ROOT_GID;
    ino->last_used = jiffies;
}

void autofs4_free_ino(struct autofs_entry_info *ino) { kfree(ino); }

void autofs4_kill_sb(struct super_block *sb)
{
    struct autofs_sbi *sbi = autofs4_sbi(sb);
    // Sleepers are woken failed and the daemon's pipe is let go before
    // the tree goes.
    if (sbi) {
        autofs4_catatonic_mode(sbi);
        put_pid(sbi->daemon_pgrp);
    }
    kill_litter_super(sb);
    if (sbi)
        kfree_rcu(sbi, rcu);
}

static void autofs4_evict_inode(struct inode *inode)
{
    clear_inode(inode);
    kfree(inode->i_private);
}

static int autofs4_show_options(struct seq_file *m, struct dentry *root)
{
    struct autofs_sbi *sbi = autofs4_sbi(root->d_sb);
    struct inode *root_inode = root->d_sb->s_root->d_inode;
    if (!sbi)
        return 0;
    seq_printf(m, ",fd=%d", sbi->pipefd);
    if (root_inode->i_uid != GLOBAL_ROOT_UID)
        seq_printf(m, ",uid=%u", root_inode->i_uid == INVALID_UID ? (unsigned)overflowuid : root_inode->i_uid);
    if (root_inode->i_gid != GLOBAL_ROOT_GID)
        seq_printf(m, ",gid=%u", root_inode->i_gid == INVALID_GID ? (unsigned)overflowgid : root_inode->i_gid);
    seq_printf(m, ",pgrp=%d", pid_vnr(sbi->daemon_pgrp));
    seq_printf(m, ",timeout=%lu", sbi->expire_timeout / HZ);
    seq_printf(m, ",minproto=%d", sbi->min_proto);
    seq_printf(m, ",maxproto=%d", sbi->max_proto);
    if (sbi->type == AUTOFS_TYPE_OFFSET)
        seq_printf(m, ",offset");
    else if (sbi->type == AUTOFS_TYPE_DIRECT)
        seq_printf(m, ",direct");
    else
        seq_printf(m, ",indirect");
    return 0;
}

static const struct super_operations autofs4_sops = {
    .evict_inode = autofs4_evict_inode,
    .statfs = simple_statfs,
    .show_options = autofs4_show_options,
};

enum { Opt_err, Opt_fd, Opt_uid, Opt_gid, Opt_pgrp, Opt_minproto, Opt_maxproto, Opt_indirect, Opt_direct, Opt_offset };

static const match_table_t tokens = {
    {Opt_fd, "fd=%u"},
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_pgrp, "pgrp=%u"},
    {Opt_minproto, "minproto=%u"},
    {Opt_maxproto, "maxproto=%u"},
    {Opt_indirect, "indirect"},
    {Opt_direct, "direct"},
    {Opt_offset, "offset"},
    {Opt_err, nullptr},
};

struct autofs_mount_opts {
    int pipefd;
    kuid_t uid;
    kgid_t gid;
    int pgrp;
    bool pgrp_set;
    unsigned int type;
    int minproto;
    int maxproto;
};

// 0, or 1 for options that cannot be used.
static int parse_options(char *options, struct autofs_mount_opts *o)
{
    o->uid = current_uid();
    o->gid = current_gid();
    o->pipefd = -1;
    o->minproto = AUTOFS_MIN_PROTO_VERSION;
    o->maxproto = AUTOFS_MAX_PROTO_VERSION;
    o->pgrp_set = false;
    if (!options)
        return 1;
    char *p;
    while ((p = strsep(&options, ",")) != nullptr) {
        substring_t args[MAX_OPT_ARGS];
        int option;
        if (!*p)
            continue;
        switch (match_token(p, tokens, args)) {
        case Opt_fd:
            if (match_int(args, &option))
                return 1;
            o->pipefd = option;
            break;
        case Opt_uid:
            if (match_int(args, &option) || (kuid_t)option == INVALID_UID)
                return 1;
            o->uid = (kuid_t)option;
            break;
        case Opt_gid:
            if (match_int(args, &option) || (kgid_t)option == INVALID_GID)
                return 1;
            o->gid = (kgid_t)option;
            break;
        case Opt_pgrp:
            if (match_int(args, &option))
                return 1;
            o->pgrp = option;
            o->pgrp_set = true;
            break;
        case Opt_minproto:
            if (match_int(args, &option))
                return 1;
            o->minproto = option;
            break;
        case Opt_maxproto:
            if (match_int(args, &option))
                return 1;
            o->maxproto = option;
            break;
        case Opt_indirect:
            o->type = AUTOFS_TYPE_INDIRECT;
            break;
        case Opt_direct:
            o->type = AUTOFS_TYPE_DIRECT;
            break;
        case Opt_offset:
            o->type = AUTOFS_TYPE_OFFSET;
            break;
        default:
            return 1;
        }
    }
    return o->pipefd < 0;
}

struct inode *autofs4_get_inode(struct super_block *sb, umode_t mode)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_mode = mode;
    if (sb->s_root) {
        inode->i_uid = sb->s_root->d_inode->i_uid;
        inode->i_gid = sb->s_root->d_inode->i_gid;
    }
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_ino = get_next_ino();
    if (S_ISDIR(mode)) {
        set_nlink(inode, 2);
        inode->i_op = &autofs4_dir_inode_operations;
        inode->i_fop = &autofs4_dir_operations;
    } else if (S_ISLNK(mode)) {
        inode->i_op = &autofs4_symlink_inode_operations;
    }
    return inode;
}

int autofs4_fill_super(struct super_block *s, void *data, int silent)
{
    auto *sbi = static_cast<struct autofs_sbi *>(kzalloc(sizeof(struct autofs_sbi), GFP_KERNEL));
    if (!sbi)
        return -ENOMEM;
    s->s_fs_info = sbi;
    sbi->magic = AUTOFS_SBI_MAGIC;
    sbi->pipefd = -1;
    sbi->pipe = nullptr;
    sbi->catatonic = 1;
    sbi->expire_timeout = 0;
    sbi->daemon_pgrp = nullptr;
    sbi->version = 0;
    sbi->sub_version = 0;
    sbi->type = AUTOFS_TYPE_INDIRECT;
    sbi->min_proto = 0;
    sbi->max_proto = 0;
    sbi->sb = s;
    mutex_init(&sbi->wq_mutex);
    mutex_init(&sbi->pipe_mutex);
    spin_lock_init(&sbi->fs_lock);
    sbi->queues = nullptr;
    spin_lock_init(&sbi->lookup_lock);
    INIT_LIST_HEAD(&sbi->active_list);
    INIT_LIST_HEAD(&sbi->expiring_list);
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = AUTOFS_SUPER_MAGIC;
    s->s_op = &autofs4_sops;
    s->s_d_op = &autofs4_dentry_operations;
    s->s_time_gran = 1;

    int ret = -ENOMEM;
    struct dentry *root = nullptr;
    struct inode *root_inode;
    struct file *pipe;
    struct autofs_mount_opts o = {};
    struct autofs_entry_info *ino = autofs4_new_ino(sbi);
    if (!ino)
        goto fail_free;
    root_inode = autofs4_get_inode(s, S_IFDIR | 0755);
    root = d_make_root(root_inode);
    if (!root) {
        ret = -EINVAL;
        autofs4_free_ino(ino);
        goto fail_free;
    }
    root->d_fsdata = ino;
    ino->dentry = root;

    o.type = sbi->type;
    if (parse_options(static_cast<char *>(data), &o)) {
        printk("autofs: called with bogus options\n");
        ret = -EINVAL;
        goto fail_dput;
    }
    root_inode->i_uid = o.uid;
    root_inode->i_gid = o.gid;
    sbi->type = o.type;
    sbi->min_proto = o.minproto;
    sbi->max_proto = o.maxproto;
    if (o.pgrp_set) {
        sbi->daemon_pgrp = find_get_pid(o.pgrp);
        if (!sbi->daemon_pgrp) {
            pr_warn("autofs: could not find process group %d\n", o.pgrp);
            ret = -EINVAL;
            goto fail_dput;
        }
    } else {
        sbi->daemon_pgrp = get_pid(task_pgrp(current));
    }
    if (autofs_type_trigger(sbi->type))
        __managed_dentry_set_managed(root);
    root_inode->i_fop = &autofs4_root_operations;
    root_inode->i_op = &autofs4_dir_inode_operations;

    if (sbi->max_proto < AUTOFS_MIN_PROTO_VERSION || sbi->min_proto > AUTOFS_MAX_PROTO_VERSION) {
        printk("autofs: kernel does not match daemon version daemon (%d, %d) kernel (%d, %d)\n", sbi->min_proto,
               sbi->max_proto, AUTOFS_MIN_PROTO_VERSION, AUTOFS_MAX_PROTO_VERSION);
        ret = -EINVAL;
        goto fail_dput;
    }
    sbi->version = sbi->max_proto > AUTOFS_MAX_PROTO_VERSION ? AUTOFS_MAX_PROTO_VERSION : sbi->max_proto;
    sbi->sub_version = AUTOFS_PROTO_SUBVERSION;

    pipe = fget(o.pipefd);
    if (!pipe) {
        printk("autofs: could not open pipe file descriptor\n");
        ret = -EINVAL;
        goto fail_dput;
    }
    if (!(pipe->f_mode & FMODE_WRITE) || !S_ISFIFO(file_inode(pipe)->i_mode)) {
        printk("autofs: pipe file descriptor does not contain proper ops\n");
        fput(pipe);
        ret = -EINVAL;
        goto fail_dput;
    }
    // Every request is one packet for the daemon's read.
    pipe->f_flags |= O_DIRECT;
    sbi->pipe = pipe;
    sbi->pipefd = o.pipefd;
    sbi->catatonic = 0;
    s->s_root = root;
    return 0;

fail_dput:
    dput(root);
fail_free:
    put_pid(sbi->daemon_pgrp);
    kfree(sbi);
    s->s_fs_info = nullptr;
    return ret;
}

static struct dentry *autofs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_nodev(fs_type, flags, data, autofs4_fill_super);
}

static struct file_system_type autofs_fs_type = {
    .name = "autofs",
    .mount = autofs_mount,
    .kill_sb = autofs4_kill_sb,
};

static int __init init_autofs4_fs(void)
{
    int err = autofs_dev_ioctl_init();
    if (err)
        return err;
    err = register_filesystem(&autofs_fs_type);
    if (err)
        autofs_dev_ioctl_exit();
    return err;
}
device_initcall(init_autofs4_fs);

void exit_autofs4_fs(void)
{
    autofs_dev_ioctl_exit();
    unregister_filesystem(&autofs_fs_type);
}

} // extern "C"
