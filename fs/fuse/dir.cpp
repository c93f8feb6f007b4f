// The name space of a FUSE mount: lookups cached for the times the server
// grants, creation, linking, renaming and removal, attributes, permission
// checks, directory listings, symbolic links and extended attributes.
#include "fuse_i.h"
#include <vexlo/cred.h>
#include <vexlo/fs_struct.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm.h>
#include <vexlo/namei.h>
#include <vexlo/pagemap.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/time.h>

extern "C" {

static void fuse_advise_use_readdirplus(struct inode *dir)
{
    set_bit(FUSE_I_ADVISE_RDPLUS, &get_fuse_inode(dir)->state);
}

// A dentry's validity time lives in its two spare words.
static void fuse_dentry_settime(struct dentry *entry, u64 time)
{
    entry->d_time = static_cast<unsigned long>(time);
    entry->d_fsdata = reinterpret_cast<void *>(static_cast<uintptr_t>(time >> 32));
}

static u64 fuse_dentry_time(struct dentry *entry)
{
    return (static_cast<u64>(reinterpret_cast<uintptr_t>(entry->d_fsdata)) << 32) | entry->d_time;
}

u64 fuse_time_to_jiffies(u64 sec, u32 nsec)
{
    if (sec || nsec) {
        struct timespec ts = {static_cast<long>(static_cast<u32>(sec)), static_cast<long>(nsec)};
        return get_jiffies_64() + timespec_to_jiffies(&ts);
    }
    return 0;
}

static void fuse_change_entry_timeout(struct dentry *entry, struct fuse_entry_reply *o)
{
    fuse_dentry_settime(entry, fuse_time_to_jiffies(o->entry_valid, o->entry_valid_nsec));
}

static u64 attr_timeout(struct fuse_attr_reply *o)
{
    return fuse_time_to_jiffies(o->attr_valid, o->attr_valid_nsec);
}
static u64 entry_attr_timeout(struct fuse_entry_reply *o)
{
    return fuse_time_to_jiffies(o->attr_valid, o->attr_valid_nsec);
}

void fuse_invalidate_attr(struct inode *inode)
{
    get_fuse_inode(inode)->i_time = 0;
}

void fuse_invalidate_atime(struct inode *inode)
{
    if (!IS_RDONLY(inode))
        fuse_invalidate_attr(inode);
}

void fuse_invalidate_entry_cache(struct dentry *entry)
{
    fuse_dentry_settime(entry, 0);
}

static void fuse_invalidate_entry(struct dentry *entry)
{
    d_invalidate(entry);
    fuse_invalidate_entry_cache(entry);
}

static bool time_expired(u64 t)
{
    return static_cast<s64>(get_jiffies_64() - t) >= 0;
}

static void fuse_update_ctime(struct inode *inode)
{
    if (!(inode->i_flags & S_NOCMTIME)) {
        inode->i_ctime = current_fs_time(inode->i_sb);
        mark_inode_dirty_sync(inode);
    }
}

u64 fuse_get_attr_version(struct fuse_conn *fc)
{
    vx::spin_guard g(fc->lock);
    return fc->attr_version;
}

static void fuse_lookup_init(struct fuse_conn *fc, struct fuse_args *args, u64 nodeid,
                             struct qstr *name, struct fuse_entry_reply *outarg)
{
    memset(outarg, 0, sizeof(*outarg));
    args->opcode = FUSE_OP_LOOKUP;
    args->node_id = nodeid;
    args->in.numargs = 1;
    args->in.args[0].size = name->len + 1;
    args->in.args[0].value = const_cast<unsigned char *>(name->name);
    args->out.numargs = 1;
    args->out.args[0].size = sizeof(*outarg);
    args->out.args[0].value = outarg;
}

static bool is_bad(struct inode *inode)
{
    return is_bad_inode(inode);
}

static int fuse_dentry_revalidate(struct dentry *entry, unsigned flags)
{
    struct inode *inode = READ_ONCE(entry->d_inode);
    if (inode && is_bad(inode))
        return 0;
    if (time_expired(fuse_dentry_time(entry)) || (flags & LOOKUP_REVAL)) {
        if (!inode)
            return 0;
        if (flags & LOOKUP_RCU)
            return -ECHILD;
        struct fuse_conn *fc = get_fuse_conn(inode);
        struct fuse_forget_link *forget = fuse_alloc_forget();
        if (!forget)
            return -ENOMEM;
        u64 attr_version = fuse_get_attr_version(fc);
        struct dentry *parent = dget_parent(entry);
        struct fuse_entry_reply outarg;
        struct fuse_args args = {};
        fuse_lookup_init(fc, &args, get_node_id(d_inode(parent)), &entry->d_name, &outarg);
        int ret = fuse_simple_request(fc, &args);
        dput(parent);
        if (!ret && !outarg.nodeid)
            ret = -ENOENT;
        if (!ret) {
            struct fuse_inode *fi = get_fuse_inode(inode);
            if (outarg.nodeid != get_node_id(inode)) {
                fuse_queue_forget(fc, forget, outarg.nodeid, 1);
                return 0;
            }
            spin_lock(&fc->lock);
            fi->nlookup++;
            spin_unlock(&fc->lock);
        }
        kfree(forget);
        if (ret == -ENOMEM)
            return ret;
        if (ret || (outarg.attr.mode ^ inode->i_mode) & S_IFMT)
            return 0;
        fuse_change_attributes(inode, &outarg.attr, entry_attr_timeout(&outarg), attr_version);
        fuse_change_entry_timeout(entry, &outarg);
        return 1;
    }
    if (inode) {
        struct fuse_inode *fi = get_fuse_inode(inode);
        if (flags & LOOKUP_RCU) {
            if (test_bit(FUSE_I_INIT_RDPLUS, &fi->state))
                return -ECHILD;
        } else if (test_and_clear_bit(FUSE_I_INIT_RDPLUS, &fi->state)) {
            struct dentry *parent = dget_parent(entry);
            fuse_advise_use_readdirplus(d_inode(parent));
            dput(parent);
        }
    }
    return 1;
}

const struct dentry_operations fuse_dentry_operations = {
    .revalidate = fuse_dentry_revalidate,
};

int fuse_lookup_name(struct super_block *sb, u64 nodeid, struct qstr *name,
                     struct fuse_entry_reply *outarg, struct inode **inode)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    *inode = nullptr;
    if (name->len > FUSE_NAME_MAX)
        return -ENAMETOOLONG;
    struct fuse_forget_link *forget = fuse_alloc_forget();
    if (!forget)
        return -ENOMEM;
    u64 attr_version = fuse_get_attr_version(fc);
    struct fuse_args args = {};
    fuse_lookup_init(fc, &args, nodeid, name, outarg);
    int err = fuse_simple_request(fc, &args);
    if (err || !outarg->nodeid)
        goto out_put_forget;
    err = -EIO;
    if (!fuse_valid_type(outarg->attr.mode))
        goto out_put_forget;
    *inode = fuse_iget(sb, outarg->nodeid, outarg->generation, &outarg->attr,
                       entry_attr_timeout(outarg), attr_version);
    err = -ENOMEM;
    if (!*inode) {
        fuse_queue_forget(fc, forget, outarg->nodeid, 1);
        return err;
    }
    err = 0;
out_put_forget:
    kfree(forget);
    return err;
}

static struct dentry *fuse_lookup(struct inode *dir, struct dentry *entry, unsigned flags)
{
    struct fuse_entry_reply outarg;
    struct inode *inode;
    int err = fuse_lookup_name(dir->i_sb, get_node_id(dir), &entry->d_name, &outarg, &inode);
    bool outarg_valid = true;
    if (err == -ENOENT) {
        outarg_valid = false;
        err = 0;
    }
    if (err)
        return static_cast<struct dentry *>(ERR_PTR(err));
    if (inode && get_node_id(inode) == FUSE_ROOT_ID) {
        iput(inode);
        return static_cast<struct dentry *>(ERR_PTR(-EIO));
    }
    struct dentry *newent = d_splice_alias(inode, entry);
    if (IS_ERR(newent))
        return newent;
    entry = newent ? newent : entry;
    if (outarg_valid)
        fuse_change_entry_timeout(entry, &outarg);
    else
        fuse_invalidate_entry_cache(entry);
    fuse_advise_use_readdirplus(dir);
    return newent;
}

// The common tail of mknod, mkdir, symlink and link.
static int create_new_entry(struct fuse_conn *fc, struct fuse_args *args, struct inode *dir,
                            struct dentry *entry, umode_t mode)
{
    struct fuse_forget_link *forget = fuse_alloc_forget();
    if (!forget)
        return -ENOMEM;
    struct fuse_entry_reply outarg = {};
    args->node_id = get_node_id(dir);
    args->out.numargs = 1;
    args->out.args[0].size = sizeof(outarg);
    args->out.args[0].value = &outarg;
    int err = fuse_simple_request(fc, args);
    if (err)
        goto out_put_forget;
    err = -EIO;
    if (invalid_nodeid(outarg.nodeid) || (outarg.attr.mode ^ mode) & S_IFMT)
        goto out_put_forget;
    {
        struct inode *inode = fuse_iget(dir->i_sb, outarg.nodeid, outarg.generation, &outarg.attr,
                                        entry_attr_timeout(&outarg), 0);
        if (!inode) {
            fuse_queue_forget(fc, forget, outarg.nodeid, 1);
            return -ENOMEM;
        }
        kfree(forget);
        struct dentry *d = d_splice_alias(inode, entry);
        if (IS_ERR(d))
            return PTR_ERR(d);
        if (d) {
            fuse_change_entry_timeout(d, &outarg);
            dput(d);
        } else {
            fuse_change_entry_timeout(entry, &outarg);
        }
        fuse_invalidate_attr(dir);
        return 0;
    }
out_put_forget:
    kfree(forget);
    return err;
}

static int fuse_mknod(struct inode *dir, struct dentry *entry, umode_t mode, dev_t rdev)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    if (!fc->dont_mask)
        mode &= ~current_umask();
    struct fuse_mknod_request inarg = {};
    inarg.mode = mode;
    inarg.rdev = new_encode_dev(rdev);
    inarg.umask = current_umask();
    struct fuse_args args = {};
    args.opcode = FUSE_OP_MKNOD;
    args.in.numargs = 2;
    args.in.args[0].size = sizeof(inarg);
    args.in.args[0].value = &inarg;
    args.in.args[1].size = entry->d_name.len + 1;
    args.in.args[1].value = const_cast<unsigned char *>(entry->d_name.name);
    return create_new_entry(fc, &args, dir, entry, mode);
}

static int fuse_create(struct inode *dir, struct dentry *entry, umode_t mode, bool excl)
{
    return fuse_mknod(dir, entry, mode, 0);
}

/* Creates and opens a regular file in one request. */
static int fuse_create_open(struct inode *dir, struct dentry *entry, struct file *file, unsigned flags,
                            umode_t mode, int *opened)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    // Only regular files reach here.
    BUG_ON((mode & S_IFMT) != S_IFREG);
    struct fuse_forget_link *forget = fuse_alloc_forget();
    if (!forget)
        return -ENOMEM;
    struct fuse_file *ff = fuse_file_alloc(fc);
    if (!ff) {
        kfree(forget);
        return -ENOMEM;
    }
    if (!fc->dont_mask)
        mode &= ~current_umask();
    flags &= ~O_NOCTTY;
    struct fuse_create_request inarg = {};
    inarg.flags = flags;
    inarg.mode = mode;
    inarg.umask = current_umask();
    struct fuse_entry_reply outentry = {};
    struct fuse_open_reply outopen = {};
    struct fuse_args args = {};
    args.opcode = FUSE_OP_CREATE;
    args.node_id = get_node_id(dir);
    args.in.numargs = 2;
    args.in.args[0].size = sizeof(inarg);
    args.in.args[0].value = &inarg;
    args.in.args[1].size = entry->d_name.len + 1;
    args.in.args[1].value = const_cast<unsigned char *>(entry->d_name.name);
    args.out.numargs = 2;
    args.out.args[0].size = sizeof(outentry);
    args.out.args[0].value = &outentry;
    args.out.args[1].size = sizeof(outopen);
    args.out.args[1].value = &outopen;
    int err = fuse_simple_request(fc, &args);
    if (err)
        goto out_free_ff;
    err = -EIO;
    if (!S_ISREG(outentry.attr.mode) || invalid_nodeid(outentry.nodeid))
        goto out_free_ff;
    ff->fh = outopen.fh;
    ff->nodeid = outentry.nodeid;
    ff->open_flags = outopen.open_flags;
    {
        struct inode *inode = fuse_iget(dir->i_sb, outentry.nodeid, outentry.generation, &outentry.attr,
                                        entry_attr_timeout(&outentry), 0);
        if (!inode) {
            flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
            fuse_sync_release(ff, flags);
            fuse_queue_forget(fc, forget, outentry.nodeid, 1);
            return -ENOMEM;
        }
        kfree(forget);
        d_instantiate(entry, inode);
        fuse_change_entry_timeout(entry, &outentry);
        fuse_invalidate_attr(dir);
        err = finish_open(file, entry, generic_file_open, opened);
        if (err) {
            fuse_sync_release(ff, flags);
        } else {
            file->private_data = fuse_file_get(ff);
            fuse_finish_open(inode, file);
        }
        return err;
    }
out_free_ff:
    fuse_file_free(ff);
    kfree(forget);
    return err;
}

static int fuse_atomic_open(struct inode *dir, struct dentry *entry, struct file *file, unsigned flags,
                            umode_t mode, int *opened)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    struct dentry *res = nullptr;
    int err;
    if (d_unhashed(entry)) {
        res = fuse_lookup(dir, entry, 0);
        if (IS_ERR(res))
            return static_cast<int>(PTR_ERR(res));
        if (res)
            entry = res;
    }
    if (!(flags & O_CREAT) || entry->d_inode)
        goto no_open;
    // Only creation is possible: report it.
    *opened |= FILE_CREATED;
    if (fc->no_create)
        goto mknod;
    err = fuse_create_open(dir, entry, file, flags, mode, opened);
    if (err == -ENOSYS) {
        fc->no_create = 1;
        goto mknod;
    }
out_dput:
    dput(res);
    return err;
mknod:
    err = fuse_mknod(dir, entry, mode, 0);
    if (err)
        goto out_dput;
no_open:
    return finish_no_open(file, res);
}

static int fuse_mkdir(struct inode *dir, struct dentry *entry, umode_t mode)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    if (!fc->dont_mask)
        mode &= ~current_umask();
    struct fuse_mkdir_request inarg = {};
    inarg.mode = mode;
    inarg.umask = current_umask();
    struct fuse_args args = {};
    args.opcode = FUSE_OP_MKDIR;
    args.in.numargs = 2;
    args.in.args[0].size = sizeof(inarg);
    args.in.args[0].value = &inarg;
    args.in.args[1].size = entry->d_name.len + 1;
    args.in.args[1].value = const_cast<unsigned char *>(entry->d_name.name);
    return create_new_entry(fc, &args, dir, entry, S_IFDIR);
}

static int fuse_symlink(struct inode *dir, struct dentry *entry, const char *link)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    struct fuse_args args = {};
    args.opcode = FUSE_OP_SYMLINK;
    args.in.numargs = 2;
    args.in.args[0].size = entry->d_name.len + 1;
    args.in.args[0].value = const_cast<unsigned char *>(entry->d_name.name);
    args.in.args[1].size = strlen(link) + 1;
    args.in.args[1].value = const_cast<char *>(link);
    return create_new_entry(fc, &args, dir, entry, S_IFLNK);
}

static int fuse_unlink(struct inode *dir, struct dentry *entry)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_UNLINK, get_node_id(dir), entry->d_name.len + 1,
                     const_cast<unsigned char *>(entry->d_name.name), 0, nullptr);
    int err = fuse_simple_request(fc, &args);
    if (!err) {
        struct inode *inode = d_inode(entry);
        struct fuse_inode *fi = get_fuse_inode(inode);
        spin_lock(&fc->lock);
        fi->attr_version = ++fc->attr_version;
        if (inode->i_nlink > 0)
            drop_nlink(inode);
        spin_unlock(&fc->lock);
        fuse_invalidate_attr(inode);
        fuse_invalidate_attr(dir);
        fuse_invalidate_entry_cache(entry);
        fuse_update_ctime(inode);
    } else if (err == -EINTR) {
        fuse_invalidate_entry(entry);
    }
    return err;
}

static int fuse_rmdir(struct inode *dir, struct dentry *entry)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_RMDIR, get_node_id(dir), entry->d_name.len + 1,
                     const_cast<unsigned char *>(entry->d_name.name), 0, nullptr);
    int err = fuse_simple_request(fc, &args);
    if (!err) {
        clear_nlink(d_inode(entry));
        fuse_invalidate_attr(dir);
        fuse_invalidate_entry_cache(entry);
    } else if (err == -EINTR) {
        fuse_invalidate_entry(entry);
    }
    return err;
}

static int fuse_rename_common(struct inode *olddir, struct dentry *oldent, struct inode *newdir,
                              struct dentry *newent, unsigned flags, int opcode, size_t argsize)
{
    struct fuse_conn *fc = get_fuse_conn(olddir);
    struct fuse_rename2_request inarg = {};
    inarg.newdir = get_node_id(newdir);
    inarg.flags = flags;
    struct fuse_args args = {};
    args.opcode = opcode;
    args.node_id = get_node_id(olddir);
    args.in.numargs = 3;
    args.in.args[0].size = argsize;
    args.in.args[0].value = &inarg;
    args.in.args[1].size = oldent->d_name.len + 1;
    args.in.args[1].value = const_cast<unsigned char *>(oldent->d_name.name);
    args.in.args[2].size = newent->d_name.len + 1;
    args.in.args[2].value = const_cast<unsigned char *>(newent->d_name.name);
    int err = fuse_simple_request(fc, &args);
    if (!err) {
        fuse_invalidate_attr(d_inode(oldent));
        fuse_update_ctime(d_inode(oldent));
        if (flags & RENAME_EXCHANGE) {
            fuse_invalidate_attr(d_inode(newent));
            fuse_update_ctime(d_inode(newent));
        }
        fuse_invalidate_attr(olddir);
        if (olddir != newdir)
            fuse_invalidate_attr(newdir);
        if (!(flags & RENAME_EXCHANGE) && d_really_is_positive(newent)) {
            fuse_invalidate_attr(d_inode(newent));
            fuse_invalidate_entry_cache(newent);
            fuse_update_ctime(d_inode(newent));
        }
    } else if (err == -EINTR) {
        fuse_invalidate_entry(oldent);
        if (d_really_is_positive(newent))
            fuse_invalidate_entry(newent);
    }
    return err;
}

static int fuse_rename2(struct inode *olddir, struct dentry *oldent, struct inode *newdir,
                        struct dentry *newent, unsigned flags)
{
    struct fuse_conn *fc = get_fuse_conn(olddir);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    if (!flags)
        return fuse_rename_common(olddir, oldent, newdir, newent, 0, FUSE_OP_RENAME,
                                  sizeof(struct fuse_rename_request));
    if (fc->no_rename2 || fc->minor < 23)
        return -EINVAL;
    int err = fuse_rename_common(olddir, oldent, newdir, newent, flags, FUSE_OP_RENAME2,
                                 sizeof(struct fuse_rename2_request));
    if (err == -ENOSYS) {
        fc->no_rename2 = 1;
        err = -EINVAL;
    }
    return err;
}

static int fuse_link(struct dentry *entry, struct inode *newdir, struct dentry *newent)
{
    struct inode *inode = d_inode(entry);
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_link_request inarg = {};
    inarg.oldnodeid = get_node_id(inode);
    struct fuse_args args = {};
    args.opcode = FUSE_OP_LINK;
    args.in.numargs = 2;
    args.in.args[0].size = sizeof(inarg);
    args.in.args[0].value = &inarg;
    args.in.args[1].size = newent->d_name.len + 1;
    args.in.args[1].value = const_cast<unsigned char *>(newent->d_name.name);
    int err = create_new_entry(fc, &args, newdir, newent, inode->i_mode);
    if (!err) {
        struct fuse_inode *fi = get_fuse_inode(inode);
        spin_lock(&fc->lock);
        fi->attr_version = ++fc->attr_version;
        inc_nlink(inode);
        spin_unlock(&fc->lock);
        fuse_invalidate_attr(inode);
        fuse_update_ctime(inode);
    } else if (err == -EINTR) {
        fuse_invalidate_attr(inode);
    }
    return err;
}

static void fuse_fillattr(struct inode *inode, struct fuse_attr_record *attr, struct kstat *stat)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (fc->writeback_cache && S_ISREG(inode->i_mode)) {
        attr->size = i_size_read(inode);
        attr->mtime = inode->i_mtime.tv_sec;
        attr->mtimensec = inode->i_mtime.tv_nsec;
        attr->ctime = inode->i_ctime.tv_sec;
        attr->ctimensec = inode->i_ctime.tv_nsec;
    }
    stat->dev = inode->i_sb->s_dev;
    stat->ino = attr->ino;
    stat->mode = (inode->i_mode & S_IFMT) | (attr->mode & 07777);
    stat->nlink = attr->nlink;
    stat->uid = attr->uid;
    stat->gid = attr->gid;
    stat->rdev = inode->i_rdev;
    stat->atime.tv_sec = attr->atime;
    stat->atime.tv_nsec = attr->atimensec;
    stat->mtime.tv_sec = attr->mtime;
    stat->mtime.tv_nsec = attr->mtimensec;
    stat->ctime.tv_sec = attr->ctime;
    stat->ctime.tv_nsec = attr->ctimensec;
    stat->size = attr->size;
    stat->blocks = attr->blocks;
    stat->blksize = attr->blksize ? 1u << fuse_ilog2(attr->blksize) : inode->i_sb->s_blocksize;
}

static int fuse_do_getattr(struct inode *inode, struct kstat *stat, struct file *file)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    u64 attr_version = fuse_get_attr_version(fc);
    struct fuse_getattr_request inarg = {};
    struct fuse_attr_reply outarg = {};
    if (file && S_ISREG(inode->i_mode)) {
        struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
        inarg.getattr_flags |= GETATTR_FH;
        inarg.fh = ff->fh;
    }
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_GETATTR, get_node_id(inode), sizeof(inarg), &inarg,
                     sizeof(outarg), &outarg);
    int err = fuse_simple_request(fc, &args);
    if (!err) {
        if ((inode->i_mode ^ outarg.attr.mode) & S_IFMT) {
            make_bad_inode(inode);
            err = -EIO;
        } else {
            fuse_change_attributes(inode, &outarg.attr, attr_timeout(&outarg), attr_version);
            if (stat)
                fuse_fillattr(inode, &outarg.attr, stat);
        }
    }
    return err;
}

int fuse_update_attributes(struct inode *inode, struct kstat *stat, struct file *file,
                           bool *refreshed)
{
    struct fuse_inode *fi = get_fuse_inode(inode);
    int err = 0;
    bool r = false;
    if (time_expired(fi->i_time)) {
        r = true;
        err = fuse_do_getattr(inode, stat, file);
    } else if (stat) {
        generic_fillattr(inode, stat);
        stat->mode = fi->orig_i_mode;
        stat->ino = fi->orig_ino;
    }
    if (refreshed)
        *refreshed = r;
    return err;
}

static int fuse_getattr(struct vfsmount *mnt, struct dentry *entry, struct kstat *stat)
{
    struct inode *inode = d_inode(entry);
    if (!fuse_allow_current_process(get_fuse_conn(inode)))
        return -EACCES;
    return fuse_update_attributes(inode, stat, nullptr, nullptr);
}

static int fuse_access(struct inode *inode, int mask)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    BUG_ON(mask & MAY_NOT_BLOCK);
    if (fc->no_access)
        return 0;
    struct fuse_access_request inarg = {};
    inarg.mask = mask & (MAY_READ | MAY_WRITE | MAY_EXEC);
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_ACCESS, get_node_id(inode), sizeof(inarg), &inarg, 0, nullptr);
    int err = fuse_simple_request(fc, &args);
    if (err == -ENOSYS) {
        fc->no_access = 1;
        err = 0;
    }
    return err;
}

static int fuse_perm_getattr(struct inode *inode, int mask)
{
    if (mask & MAY_NOT_BLOCK)
        return -ECHILD;
    return fuse_do_getattr(inode, nullptr, nullptr);
}

static int fuse_permission(struct inode *inode, int mask)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    bool refreshed = false;
    int err = 0;
    if (!fuse_allow_current_process(fc))
        return -EACCES;
    if ((fc->flags & FUSE_DEFAULT_PERMISSIONS) || ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))) {
        if (time_expired(get_fuse_inode(inode)->i_time)) {
            refreshed = true;
            err = fuse_perm_getattr(inode, mask);
            if (err)
                return err;
        }
    }
    if (fc->flags & FUSE_DEFAULT_PERMISSIONS) {
        err = generic_permission(inode, mask);
        if (err == -EACCES && !refreshed) {
            err = fuse_perm_getattr(inode, mask);
            if (!err)
                err = generic_permission(inode, mask);
        }
    } else if (mask & (MAY_ACCESS | MAY_CHDIR)) {
        if (mask & MAY_NOT_BLOCK)
            return -ECHILD;
        err = fuse_access(inode, mask);
    } else if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode)) {
        if (!(inode->i_mode & S_IXUGO)) {
            if (refreshed)
                return -EACCES;
            err = fuse_perm_getattr(inode, mask);
            if (!err && !(inode->i_mode & S_IXUGO))
                return -EACCES;
        }
    }
    return err;
}

// Emits the entries of a READDIR reply; a short last entry ends the list.
static int parse_dirfile(char *buf, size_t nbytes, struct file *file, struct dir_context *ctx)
{
    while (nbytes >= FUSE_NAME_OFFSET) {
        struct fuse_dirent *dirent = reinterpret_cast<struct fuse_dirent *>(buf);
        size_t reclen = FUSE_DIRENT_SIZE(dirent->namelen);
        if (!dirent->namelen || dirent->namelen > FUSE_NAME_MAX)
            return -EIO;
        if (reclen > nbytes)
            break;
        if (memchr(dirent->name, '/', dirent->namelen) != nullptr)
            return -EIO;
        if (!dir_emit(ctx, dirent->name, dirent->namelen, dirent->ino, dirent->type))
            break;
        buf += reclen;
        nbytes -= reclen;
        ctx->pos = dirent->off;
    }
    return 0;
}

// Links one READDIRPLUS entry into the caches.
static int fuse_direntplus_link(struct file *file, struct fuse_direntplus *direntplus,
                                u64 attr_version)
{
    struct fuse_entry_reply *o = &direntplus->entry_out;
    struct fuse_dirent *dirent = &direntplus->dirent;
    struct dentry *parent = file->f_path.dentry;
    struct qstr name = QSTR_INIT(dirent->name, dirent->namelen);
    struct inode *dir = d_inode(parent);
    struct fuse_conn *fc = get_fuse_conn(dir);
    if (!o->nodeid)
        return 0; // the server gave no lookup for it
    if (name.name[0] == '.') {
        if (name.len == 1)
            return 0;
        if (name.name[1] == '.' && name.len == 2)
            return 0;
    }
    if (invalid_nodeid(o->nodeid) || !fuse_valid_type(o->attr.mode))
        return -EIO;
    name.hash = full_name_hash(name.name, name.len);
    struct dentry *dentry = d_lookup(parent, &name);
    if (dentry) {
        struct inode *inode = d_inode(dentry);
        if (!inode) {
            d_drop(dentry);
        } else if (get_node_id(inode) != o->nodeid || ((o->attr.mode ^ inode->i_mode) & S_IFMT)) {
            d_invalidate(dentry);
        } else if (is_bad_inode(inode)) {
            dput(dentry);
            return -EIO;
        } else {
            struct fuse_inode *fi = get_fuse_inode(inode);
            spin_lock(&fc->lock);
            fi->nlookup++;
            spin_unlock(&fc->lock);
            fuse_change_attributes(inode, &o->attr, entry_attr_timeout(o), attr_version);
            goto found;
        }
        dput(dentry);
    }
    dentry = d_alloc(parent, &name);
    if (!dentry)
        return -ENOMEM;
    {
        struct inode *inode = fuse_iget(dir->i_sb, o->nodeid, o->generation, &o->attr,
                                        entry_attr_timeout(o), attr_version);
        if (!inode) {
            dput(dentry);
            return -ENOMEM;
        }
        struct dentry *alias = d_splice_alias(inode, dentry);
        if (IS_ERR(alias)) {
            dput(dentry);
            return PTR_ERR(alias);
        }
        if (alias) {
            dput(dentry);
            dentry = alias;
        }
    }
found:
    if (fc->readdirplus_auto)
        set_bit(FUSE_I_INIT_RDPLUS, &get_fuse_inode(d_inode(dentry))->state);
    fuse_change_entry_timeout(dentry, o);
    dput(dentry);
    return 0;
}

static int parse_dirplusfile(char *buf, size_t nbytes, struct file *file, struct dir_context *ctx,
                             u64 attr_version)
{
    bool over = false;
    int ret = 0;
    while (nbytes >= FUSE_NAME_OFFSET_DIRENTPLUS) {
        struct fuse_direntplus *direntplus = reinterpret_cast<struct fuse_direntplus *>(buf);
        struct fuse_dirent *dirent = &direntplus->dirent;
        size_t reclen = FUSE_DIRENTPLUS_SIZE(dirent->namelen);
        if (!dirent->namelen || dirent->namelen > FUSE_NAME_MAX)
            return -EIO;
        if (reclen > nbytes)
            break;
        if (memchr(dirent->name, '/', dirent->namelen) != nullptr)
            return -EIO;
        if (!over) {
            // Emitting stops when the caller's buffer is full, but every
            // entry is still linked: the server counted a lookup for each.
            over = !dir_emit(ctx, dirent->name, dirent->namelen, dirent->ino, dirent->type);
            if (!over)
                ctx->pos = dirent->off;
        }
        buf += reclen;
        nbytes -= reclen;
        ret = fuse_direntplus_link(file, direntplus, attr_version);
        if (ret)
            fuse_force_forget(file, direntplus->entry_out.nodeid);
    }
    return 0;
}

static bool fuse_use_readdirplus(struct inode *dir, struct dir_context *ctx)
{
    struct fuse_conn *fc = get_fuse_conn(dir);
    if (!fc->do_readdirplus)
        return false;
    if (!fc->readdirplus_auto)
        return true;
    if (test_and_clear_bit(FUSE_I_ADVISE_RDPLUS, &get_fuse_inode(dir)->state))
        return true;
    return ctx->pos == 0;
}

static int fuse_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (is_bad_inode(inode))
        return -EIO;
    struct fuse_req *req = fuse_get_req(fc, 1);
    if (IS_ERR(req))
        return PTR_ERR(req);
    struct page *page = alloc_page(GFP_KERNEL);
    if (!page) {
        fuse_put_request(fc, req);
        return -ENOMEM;
    }
    bool plus = fuse_use_readdirplus(inode, ctx);
    u64 attr_version = 0;
    req->out.argpages = 1;
    req->num_pages = 1;
    req->pages[0] = page;
    req->page_descs[0].length = PAGE_SIZE;
    req->page_descs[0].offset = 0;
    if (plus) {
        attr_version = fuse_get_attr_version(fc);
        fuse_read_fill(req, file, ctx->pos, PAGE_SIZE, FUSE_OP_READDIRPLUS);
    } else {
        fuse_read_fill(req, file, ctx->pos, PAGE_SIZE, FUSE_OP_READDIR);
    }
    fuse_request_send(fc, req);
    size_t nbytes = req->out.args[0].size;
    int err = req->out.header.error;
    fuse_put_request(fc, req);
    if (!err) {
        char *buf = static_cast<char *>(page_address(page));
        if (plus)
            err = parse_dirplusfile(buf, nbytes, file, ctx, attr_version);
        else
            err = parse_dirfile(buf, nbytes, file, ctx);
    }
    __free_page(page);
    fuse_invalidate_atime(inode);
    return err;
}

static void *fuse_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct inode *inode = d_inode(dentry);
    struct fuse_conn *fc = get_fuse_conn(inode);
    char *link = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
    if (!link) {
        nd_set_link(nd, static_cast<char *>(ERR_PTR(-ENOMEM)));
        return nullptr;
    }
    struct fuse_args args = {};
    args.opcode = FUSE_OP_READLINK;
    args.node_id = get_node_id(inode);
    args.out.argvar = 1;
    args.out.numargs = 1;
    args.out.args[0].size = PAGE_SIZE - 1;
    args.out.args[0].value = link;
    ssize_t ret = fuse_simple_request(fc, &args);
    if (ret < 0) {
        free_page(reinterpret_cast<unsigned long>(link));
        link = static_cast<char *>(ERR_PTR(ret));
    } else {
        link[ret] = '\0';
    }
    nd_set_link(nd, link);
    fuse_invalidate_atime(inode);
    return link;
}

static void fuse_put_link(struct dentry *dentry, struct walk_state *nd, void *c)
{
    if (c && !IS_ERR(c))
        free_page(reinterpret_cast<unsigned long>(c));
}

static int fuse_dir_open(struct inode *inode, struct file *file)
{
    return fuse_open_common(inode, file, true);
}

static int fuse_dir_release(struct inode *inode, struct file *file)
{
    fuse_release_common(file, FUSE_OP_RELEASEDIR);
    return 0;
}

static int fuse_dir_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    return fuse_fsync_common(file, start, end, datasync, 1);
}

static long fuse_dir_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    struct fuse_conn *fc = get_fuse_conn(file_inode(file));
    if (fc->minor < 18)
        return -ENOTTY;
    return fuse_ioctl_common(file, cmd, arg, IOCTL_DIR);
}

static long fuse_dir_compat_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    struct fuse_conn *fc = get_fuse_conn(file_inode(file));
    if (fc->minor < 18)
        return -ENOTTY;
    return fuse_ioctl_common(file, cmd, arg, IOCTL_COMPAT | IOCTL_DIR);
}

static bool update_mtime(unsigned ivalid, bool trust_local_mtime)
{
    if (ivalid & ATTR_MTIME_SET)
        return true;
    if (trust_local_mtime)
        return true;
    // A truncation through open or ftruncate leaves the time to the server.
    if ((ivalid & ATTR_SIZE) && (ivalid & (ATTR_OPEN | ATTR_FILE)))
        return false;
    return true;
}

static void iattr_to_fattr(struct iattr *iattr, struct fuse_setattr_request *arg,
                           bool trust_local_cmtime)
{
    unsigned ivalid = iattr->ia_valid;
    if (ivalid & ATTR_MODE)
        arg->valid |= SETATTR_MODE, arg->mode = iattr->ia_mode;
    if (ivalid & ATTR_UID)
        arg->valid |= SETATTR_UID, arg->uid = iattr->ia_uid;
    if (ivalid & ATTR_GID)
        arg->valid |= SETATTR_GID, arg->gid = iattr->ia_gid;
    if (ivalid & ATTR_SIZE)
        arg->valid |= SETATTR_SIZE, arg->size = iattr->ia_size;
    if (ivalid & ATTR_ATIME) {
        arg->valid |= SETATTR_ATIME;
        arg->atime = iattr->ia_atime.tv_sec;
        arg->atimensec = iattr->ia_atime.tv_nsec;
        if (!(ivalid & ATTR_ATIME_SET))
            arg->valid |= SETATTR_ATIME_NOW;
    }
    if ((ivalid & ATTR_MTIME) && update_mtime(ivalid, trust_local_cmtime)) {
        arg->valid |= SETATTR_MTIME;
        arg->mtime = iattr->ia_mtime.tv_sec;
        arg->mtimensec = iattr->ia_mtime.tv_nsec;
        if (!(ivalid & ATTR_MTIME_SET) && !trust_local_cmtime)
            arg->valid |= SETATTR_MTIME_NOW;
    }
    if ((ivalid & ATTR_CTIME) && trust_local_cmtime) {
        arg->valid |= SETATTR_CTIME;
        arg->ctime = iattr->ia_ctime.tv_sec;
        arg->ctimensec = iattr->ia_ctime.tv_nsec;
    }
}

void fuse_set_nowrite(struct inode *inode)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    BUG_ON(!mutex_is_locked(&inode->i_mutex));
    spin_lock(&fc->lock);
    BUG_ON(fi->writectr < 0);
    fi->writectr += INT_MIN;
    spin_unlock(&fc->lock);
    wait_event(fi->page_waitq, fi->writectr == INT_MIN);
}

static void __fuse_release_nowrite(struct inode *inode)
{
    struct fuse_inode *fi = get_fuse_inode(inode);
    BUG_ON(fi->writectr != INT_MIN);
    fi->writectr = 0;
    fuse_flush_writepages(inode);
}

void fuse_release_nowrite(struct inode *inode)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    vx::spin_guard g(fc->lock);
    __fuse_release_nowrite(inode);
}

int fuse_flush_times(struct inode *inode, struct fuse_file *ff)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_setattr_request inarg = {};
    struct fuse_attr_reply outarg = {};
    inarg.valid = SETATTR_MTIME;
    inarg.mtime = inode->i_mtime.tv_sec;
    inarg.mtimensec = inode->i_mtime.tv_nsec;
    if (fc->minor >= 23) {
        inarg.valid |= SETATTR_CTIME;
        inarg.ctime = inode->i_ctime.tv_sec;
        inarg.ctimensec = inode->i_ctime.tv_nsec;
    }
    if (ff) {
        inarg.valid |= SETATTR_FH;
        inarg.fh = ff->fh;
    }
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_SETATTR, get_node_id(inode), sizeof(inarg), &inarg,
                     sizeof(outarg), &outarg);
    return fuse_simple_request(fc, &args);
}

int fuse_do_setattr(struct inode *inode, struct iattr *attr, struct file *file)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_inode *fi = get_fuse_inode(inode);
    bool is_truncate = false;
    bool is_wb = fc->writeback_cache;
    bool trust_local_cmtime = is_wb && S_ISREG(inode->i_mode);
    int err;
    if (!(fc->flags & FUSE_DEFAULT_PERMISSIONS))
        attr->ia_valid |= ATTR_FORCE;
    err = inode_change_ok(inode, attr);
    if (err)
        return err;
    if (attr->ia_valid & ATTR_OPEN) {
        if (fc->atomic_o_trunc)
            return 0;
        file = nullptr;
    }
    if (attr->ia_valid & ATTR_SIZE)
        is_truncate = true;
    if (is_truncate) {
        fuse_set_nowrite(inode);
        set_bit(FUSE_I_SIZE_UNSTABLE, &fi->state);
        if (trust_local_cmtime && attr->ia_size != inode->i_size)
            attr->ia_valid |= ATTR_MTIME | ATTR_CTIME;
    }
    struct fuse_setattr_request inarg = {};
    struct fuse_attr_reply outarg = {};
    iattr_to_fattr(attr, &inarg, trust_local_cmtime);
    if (file) {
        struct fuse_file *ff = static_cast<struct fuse_file *>(file->private_data);
        inarg.valid |= SETATTR_FH;
        inarg.fh = ff->fh;
    }
    if (attr->ia_valid & ATTR_SIZE) {
        inarg.valid |= SETATTR_LOCKOWNER;
        inarg.lock_owner = fuse_lock_owner_id(fc, current->files);
    }
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_SETATTR, get_node_id(inode), sizeof(inarg), &inarg,
                     sizeof(outarg), &outarg);
    err = fuse_simple_request(fc, &args);
    loff_t oldsize;
    if (err) {
        if (err == -EINTR)
            fuse_invalidate_attr(inode);
        goto error;
    }
    if ((inode->i_mode ^ outarg.attr.mode) & S_IFMT) {
        make_bad_inode(inode);
        err = -EIO;
        goto error;
    }
    spin_lock(&fc->lock);
    if (trust_local_cmtime) {
        if (attr->ia_valid & ATTR_MTIME)
            inode->i_mtime = attr->ia_mtime;
        if (attr->ia_valid & ATTR_CTIME)
            inode->i_ctime = attr->ia_ctime;
    }
    fuse_change_attributes_common(inode, &outarg.attr, attr_timeout(&outarg));
    oldsize = inode->i_size;
    if (!is_wb || is_truncate || !S_ISREG(inode->i_mode))
        i_size_write(inode, outarg.attr.size);
    if (is_truncate)
        __fuse_release_nowrite(inode);
    spin_unlock(&fc->lock);
    if (S_ISREG(inode->i_mode) && (is_truncate || !is_wb) &&
        oldsize != static_cast<loff_t>(outarg.attr.size)) {
        truncate_pagecache(inode, outarg.attr.size);
        invalidate_inode_pages2(inode->i_mapping);
    }
    clear_bit(FUSE_I_SIZE_UNSTABLE, &fi->state);
    return 0;
error:
    if (is_truncate)
        fuse_release_nowrite(inode);
    clear_bit(FUSE_I_SIZE_UNSTABLE, &fi->state);
    return err;
}

static int fuse_setattr(struct dentry *entry, struct iattr *attr)
{
    struct inode *inode = d_inode(entry);
    if (!fuse_allow_current_process(get_fuse_conn(inode)))
        return -EACCES;
    return fuse_do_setattr(inode, attr, attr->ia_valid & ATTR_FILE ? attr->ia_file : nullptr);
}

static int fuse_setxattr(struct dentry *entry, const char *name, const void *value, size_t size,
                         int flags)
{
    struct inode *inode = d_inode(entry);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (fc->no_setxattr)
        return -EOPNOTSUPP;
    struct fuse_setxattr_request inarg = {};
    inarg.size = size;
    inarg.flags = flags;
    struct fuse_args args = {};
    args.opcode = FUSE_OP_SETXATTR;
    args.node_id = get_node_id(inode);
    args.in.numargs = 3;
    args.in.args[0].size = sizeof(inarg);
    args.in.args[0].value = &inarg;
    args.in.args[1].size = strlen(name) + 1;
    args.in.args[1].value = const_cast<char *>(name);
    args.in.args[2].size = size;
    args.in.args[2].value = const_cast<void *>(value);
    int err = fuse_simple_request(fc, &args);
    if (err == -ENOSYS) {
        fc->no_setxattr = 1;
        err = -EOPNOTSUPP;
    }
    if (!err) {
        fuse_invalidate_attr(inode);
        fuse_update_ctime(inode);
    }
    return err;
}

// GETXATTR and LISTXATTR: the value itself, or its size when asked with 0.
static ssize_t fuse_xattr_query(struct inode *inode, int opcode, const char *name, void *value,
                                size_t size)
{
    struct fuse_conn *fc = get_fuse_conn(inode);
    struct fuse_getxattr_request inarg = {};
    struct fuse_getxattr_reply outarg = {};
    inarg.size = size;
    struct fuse_args args = {};
    args.opcode = opcode;
    args.node_id = get_node_id(inode);
    args.in.numargs = name ? 2 : 1;
    args.in.args[0].size = sizeof(inarg);
    args.in.args[0].value = &inarg;
    if (name) {
        args.in.args[1].size = strlen(name) + 1;
        args.in.args[1].value = const_cast<char *>(name);
    }
    args.out.numargs = 1;
    if (size) {
        args.out.argvar = 1;
        args.out.args[0].size = size;
        args.out.args[0].value = value;
    } else {
        args.out.args[0].size = sizeof(outarg);
        args.out.args[0].value = &outarg;
    }
    ssize_t ret = fuse_simple_request(fc, &args);
    if (!ret && !size)
        ret = outarg.size;
    return ret;
}

static ssize_t fuse_getxattr(struct dentry *entry, const char *name, void *value, size_t size)
{
    struct inode *inode = d_inode(entry);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (fc->no_getxattr)
        return -EOPNOTSUPP;
    ssize_t ret = fuse_xattr_query(inode, FUSE_OP_GETXATTR, name, value, size);
    if (ret == -ENOSYS) {
        fc->no_getxattr = 1;
        ret = -EOPNOTSUPP;
    }
    return ret;
}

static ssize_t fuse_listxattr(struct dentry *entry, char *list, size_t size)
{
    struct inode *inode = d_inode(entry);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (!fuse_allow_current_process(fc))
        return -EACCES;
    if (fc->no_listxattr)
        return -EOPNOTSUPP;
    ssize_t ret = fuse_xattr_query(inode, FUSE_OP_LISTXATTR, nullptr, list, size);
    if (ret == -ENOSYS) {
        fc->no_listxattr = 1;
        ret = -EOPNOTSUPP;
    }
    return ret;
}

static int fuse_removexattr(struct dentry *entry, const char *name)
{
    struct inode *inode = d_inode(entry);
    struct fuse_conn *fc = get_fuse_conn(inode);
    if (fc->no_removexattr)
        return -EOPNOTSUPP;
    struct fuse_args args = {};
    fuse_args_simple(&args, FUSE_OP_REMOVEXATTR, get_node_id(inode), strlen(name) + 1,
                     const_cast<char *>(name), 0, nullptr);
    int err = fuse_simple_request(fc, &args);
    if (err == -ENOSYS) {
        fc->no_removexattr = 1;
        err = -EOPNOTSUPP;
    }
    if (!err) {
        fuse_invalidate_attr(inode);
        fuse_update_ctime(inode);
    }
    return err;
}

int fuse_reverse_inval_entry(struct super_block *sb, u64 parent_nodeid, u64 child_nodeid,
                             struct qstr *name)
{
    struct fuse_conn *fc = get_fuse_conn_super(sb);
    struct inode *parent = fuse_ilookup(fc, parent_nodeid);
    if (!parent)
        return -ENOENT;
    int err = -ENOTDIR;
    struct dentry *dir = nullptr, *entry = nullptr;
    mutex_lock(&parent->i_mutex);
    if (!S_ISDIR(parent->i_mode))
        goto unlock;
    err = -ENOENT;
    dir = d_find_alias(parent);
    if (!dir)
        goto unlock;
    entry = d_lookup(dir, name);
    dput(dir);
    if (!entry)
        goto unlock;
    fuse_invalidate_attr(parent);
    fuse_invalidate_entry(entry);
    if (child_nodeid != 0 && d_really_is_positive(entry)) {
        struct inode *child = d_inode(entry);
        mutex_lock(&child->i_mutex);
        if (get_node_id(child) != child_nodeid) {
            err = -ENOENT;
            goto badentry;
        }
        if (d_mountpoint(entry)) {
            err = -EBUSY;
            goto badentry;
        }
        if (d_is_dir(entry)) {
            shrink_dcache_parent(entry);
            if (!simple_empty(entry)) {
                err = -ENOTEMPTY;
                goto badentry;
            }
            child->i_flags |= S_DEAD;
        }
        dont_mount(entry);
        clear_nlink(child);
        err = 0;
    badentry:
        mutex_unlock(&child->i_mutex);
        if (!err)
            d_delete(entry);
    } else {
        err = 0;
    }
    dput(entry);
unlock:
    mutex_unlock(&parent->i_mutex);
    iput(parent);
    return err;
}

static const struct inode_operations fuse_dir_inode_operations = {
    .lookup = fuse_lookup,
    .permission = fuse_permission,
    .create = fuse_create,
    .link = fuse_link,
    .unlink = fuse_unlink,
    .symlink = fuse_symlink,
    .mkdir = fuse_mkdir,
    .rmdir = fuse_rmdir,
    .mknod = fuse_mknod,
    .rename2 = fuse_rename2,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
    .atomic_open = fuse_atomic_open,
};

static const struct file_operations fuse_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = fuse_readdir,
    .unlocked_ioctl = fuse_dir_ioctl,
    .compat_ioctl = fuse_dir_compat_ioctl,
    .open = fuse_dir_open,
    .release = fuse_dir_release,
    .fsync = fuse_dir_fsync,
};

static const struct inode_operations fuse_common_inode_operations = {
    .permission = fuse_permission,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
};

static const struct inode_operations fuse_symlink_inode_operations = {
    .follow_link = fuse_follow_link,
    .readlink = generic_readlink,
    .put_link = fuse_put_link,
    .setattr = fuse_setattr,
    .getattr = fuse_getattr,
    .setxattr = fuse_setxattr,
    .getxattr = fuse_getxattr,
    .listxattr = fuse_listxattr,
    .removexattr = fuse_removexattr,
};

void fuse_init_common(struct inode *inode)
{
    inode->i_op = &fuse_common_inode_operations;
}

void fuse_init_dir(struct inode *inode)
{
    inode->i_op = &fuse_dir_inode_operations;
    inode->i_fop = &fuse_dir_operations;
}

void fuse_init_symlink(struct inode *inode)
{
    inode->i_op = &fuse_symlink_inode_operations;
}

} // extern "C"
