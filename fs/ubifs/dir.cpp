/* Directories: name lookup through the entry keys of the index and
 * readdir in hash order. */
#include "ubifs.h"

#include <vexlo/dcache.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

/* Entry types as readdir reports them; an unknown type is reported as
 * unknown rather than read past the table. */
static unsigned vfs_dent_type(int type)
{
    static const unsigned char types[UBIFS_ITYPES_CNT] = {
        [UBIFS_ITYPE_REG] = DT_REG, [UBIFS_ITYPE_DIR] = DT_DIR, [UBIFS_ITYPE_LNK] = DT_LNK,
        [UBIFS_ITYPE_BLK] = DT_BLK, [UBIFS_ITYPE_CHR] = DT_CHR, [UBIFS_ITYPE_FIFO] = DT_FIFO,
        [UBIFS_ITYPE_SOCK] = DT_SOCK,
    };
    return type >= 0 && type < UBIFS_ITYPES_CNT ? types[type] : DT_UNKNOWN;
}

static struct dentry *ubifs_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(dir->i_sb->s_fs_info);
    struct inode *inode = nullptr;
    union ubifs_key key;
    int err;

    if (dentry->d_name.len > UBIFS_MAX_NLEN)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    auto *dent = static_cast<struct ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent)
        return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
    const char *name = reinterpret_cast<const char *>(dentry->d_name.name);
    dent_key_init(c, &key, static_cast<u32>(dir->i_ino), name, dentry->d_name.len);
    err = ubifs_tnc_lookup_nm(c, &key, dent, name, dentry->d_name.len);
    if (err) {
        if (err == -ENOENT)
            goto done;
        goto out;
    }
    if ((ubifs_dbg.chk_gen || (c->dbg && c->dbg->chk_gen)) &&
        (dent->nlen != dentry->d_name.len || memcmp(dent->name, name, dentry->d_name.len))) {
        err = -EINVAL;
        goto out;
    }
    if (dent->inum == 0 || dent->inum > 0xFFFFFFFFULL) {
        err = -EINVAL;
        goto out;
    }
    inode = ubifs_iget(dir->i_sb, static_cast<unsigned long>(dent->inum));
    if (IS_ERR(inode)) {
        /* An entry whose inode cannot be read means a damaged index. */
        err = PTR_ERR(inode);
        ubifs_err(c, "dead directory entry '%.*s', error %d", dentry->d_name.len, name, err);
        ubifs_ro_mode(c, err);
        goto out;
    }
done:
    kfree(dent);
    return d_splice_alias(inode, dentry);
out:
    kfree(dent);
    return static_cast<struct dentry *>(ERR_PTR(err));
}

/* Positions: 0 ".", 1 "..", then the hash of the next entry to show;
 * 2 marks the end (no entry hash is below 3). Between calls the open file
 * keeps the entry to show next, so that a listing resumes at the right
 * name even among entries that share a hash; a seek clears f_version and
 * so makes the next call look the position up again. */
static int ubifs_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *dir = file_inode(file);
    struct ubifs_info *c = static_cast<struct ubifs_info *>(dir->i_sb->s_fs_info);
    auto ino = static_cast<u32>(dir->i_ino);
    union ubifs_key key;
    struct ubifs_dent_node *dent;
    int err;

    if (ctx->pos > UBIFS_S_KEY_HASH_MASK || ctx->pos == 2)
        return 0;
    if (file->f_version == 0) {
        kfree(file->private_data);
        file->private_data = nullptr;
    }
    file->f_version = 1;

    if (ctx->pos < 2) {
        ubifs_assert(!file->private_data);
        if (ctx->pos == 0) {
            if (!dir_emit(ctx, ".", 1, dir->i_ino, DT_DIR))
                return 0;
            ctx->pos = 1;
        }
        if (!dir_emit(ctx, "..", 2, file->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
        dent_key_init_hash(&key, ino, 0);
        dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
        if (IS_ERR(dent)) {
            err = static_cast<int>(PTR_ERR(dent));
            /* Not the end: the next call must meet the fault again
             * rather than report a complete listing. No name hashes
             * below 3, so looking from 3 finds the first entry. */
            if (err != -ENOENT)
                ctx->pos = 3;
            goto out;
        }
        ctx->pos = key_hash_val(&key);
        file->private_data = dent;
    }

    dent = static_cast<struct ubifs_dent_node *>(file->private_data);
    if (!dent) {
        dent_key_init_hash(&key, ino, static_cast<u32>(ctx->pos));
        dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
        if (IS_ERR(dent)) {
            err = static_cast<int>(PTR_ERR(dent));
            goto out;
        }
        ctx->pos = key_hash_val(&key);
        file->private_data = dent;
    }

    for (;;) {
        ubifs_assert(dent->ch.sqnum > ubifs_inode(dir)->creat_sqnum);
        if (!dir_emit(ctx, reinterpret_cast<const char *>(dent->name), dent->nlen, static_cast<u64>(dent->inum),
                      vfs_dent_type(dent->type)))
            return 0;
        /* The next entry by key, or by name among entries of one hash. */
        key_read(dent->key, &key);
        struct ubifs_dent_node *next =
            ubifs_tnc_next_ent(c, &key, reinterpret_cast<const char *>(dent->name), dent->nlen);
        if (IS_ERR(next) && PTR_ERR(next) == -ENOENT && key_hash_val(&key) < UBIFS_S_KEY_HASH_MASK) {
            /* The entry kept since the last call may have been removed
             * meanwhile: carry on after its hash instead of ending the
             * listing there. */
            dent_key_init_hash(&key, ino, key_hash_val(&key) + 1);
            next = ubifs_tnc_next_ent(c, &key, nullptr, 0);
        }
        if (IS_ERR(next)) {
            err = static_cast<int>(PTR_ERR(next));
            if (err != -ENOENT) {
                /* What follows cannot be read (a corrupt entry, say).
                 * The entry just handed out must not come again, or a
                 * caller retrying after the error would list it for
                 * ever: the next call looks past its hash and meets the
                 * fault before handing out anything. */
                union ubifs_key cur;
                key_read(dent->key, &cur);
                u32 hash = key_hash_val(&cur);
                kfree(file->private_data);
                file->private_data = nullptr;
                ctx->pos = hash < UBIFS_S_KEY_HASH_MASK ? hash + 1 : 2;
            }
            goto out;
        }
        kfree(file->private_data);
        ctx->pos = key_hash_val(&key);
        file->private_data = next;
        dent = next;
        cond_resched();
    }

out:
    if (err != -ENOENT) {
        ubifs_err(c, "cannot find next direntry, error %d", err);
        return err;
    }
    kfree(file->private_data);
    file->private_data = nullptr;
    ctx->pos = 2;
    return 0;
}

/* Drops the entry an unfinished listing kept. */
int ubifs_dir_release(struct inode *dir, struct file *file)
{
    (void)dir;
    kfree(file->private_data);
    file->private_data = nullptr;
    return 0;
}

int ubifs_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = d_inode(dentry);
    vx::mutex_guard g(ubifs_inode(inode)->ui_mutex);
    generic_fillattr(inode, stat);
    stat->blksize = UBIFS_BLOCK_SIZE;
    stat->size = ubifs_inode(inode)->ui_size;
    /* Space taken, counted in 512-byte units of whole blocks. */
    if (S_ISREG(inode->i_mode)) {
        u64 size = static_cast<u64>(ubifs_inode(inode)->xattr_size) + stat->size;
        stat->blocks = ((size + UBIFS_BLOCK_SIZE - 1) & ~static_cast<u64>(UBIFS_BLOCK_SIZE - 1)) >> 9;
    } else {
        stat->blocks = 0;
    }
    (void)mnt;
    return 0;
}


/* Inode numbers run up to INUM_WATERMARK; creations warn from
 * INUM_WARN_WATERMARK on. */
constexpr unsigned int INUM_WATERMARK = 0xFFFFFF00u;
constexpr unsigned int INUM_WARN_WATERMARK = 0xFFF00000u;

/* The space an entry adds to its directory's size. */
static int calc_dent_size(int nlen) { return UBIFS_ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }

static struct ubifs_info *info_of(const struct inode *inode)
{
    return static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
}

/* A new inode in dir, not yet hashed: the next inode number, the
 * creator's owner, flags inherited from a parent directory, the mount's
 * compressor for regular files. */
struct inode *ubifs_new_inode(struct ubifs_info *c, struct inode *dir, umode_t mode)
{
    struct inode *inode = new_inode(c->vfs_sb);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    struct ubifs_inode *ui = ubifs_inode(inode);
    /* Times are set by this file system, never by the generic paths; as
     * for inodes read from the flash, access times are not kept. */
    inode->i_flags |= S_NOCMTIME | S_NOATIME;
    inode_init_owner(inode, dir, mode);
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(c->vfs_sb);
    inode->i_mapping->nrpages = 0;
    switch (mode & S_IFMT) {
    case S_IFREG:
        inode->i_mapping->a_ops = &ubifs_file_address_operations;
        inode->i_op = &ubifs_file_inode_operations;
        inode->i_fop = &ubifs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ubifs_dir_inode_operations;
        inode->i_fop = &ubifs_dir_operations;
        inode->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
        break;
    case S_IFLNK:
        inode->i_op = &ubifs_symlink_inode_operations;
        break;
    default:
        inode->i_op = &ubifs_file_inode_operations;
        break;
    }
    /* An attribute inode's host may be any kind of file: it passes
     * nothing on unless it is a directory. */
    unsigned int flags = 0;
    if (dir && S_ISDIR(dir->i_mode)) {
        flags = ubifs_inode(dir)->flags & (UBIFS_COMPR_FL | UBIFS_SYNC_FL);
        if (S_ISDIR(mode))
            flags |= ubifs_inode(dir)->flags & UBIFS_DIRSYNC_FL;
    }
    ui->flags = flags;
    ubifs_set_inode_flags(inode);
    ui->compr_type = S_ISREG(mode) ? c->default_compr : UBIFS_COMPR_NONE;
    ui->synced_i_size = 0;
    unsigned long long cur = 0;
    bool out = false;
    {
        vx::spin_guard g(c->counter_lock);
        if (unlikely(c->highest_inum >= INUM_WARN_WATERMARK)) {
            cur = c->highest_inum;
            out = cur >= INUM_WATERMARK;
        }
        if (!out) {
            inode->i_ino = static_cast<unsigned long>(++c->highest_inum);
            ui->creat_sqnum = ++c->last_sqnum;
        }
    }
    if (out) {
        ubifs_err(c, "out of inode numbers");
        make_bad_inode(inode);
        iput(inode);
        return static_cast<struct inode *>(ERR_PTR(-EINVAL));
    }
    if (cur)
        ubifs_warn(c, "running out of inode numbers (current %lu, max %u)", static_cast<unsigned long>(cur),
                   INUM_WATERMARK);
    return inode;
}

static void lock_2_inodes(struct inode *a, struct inode *b)
{
    mutex_lock(&ubifs_inode(a)->ui_mutex);
    mutex_lock(&ubifs_inode(b)->ui_mutex);
}

static void unlock_2_inodes(struct inode *a, struct inode *b)
{
    mutex_unlock(&ubifs_inode(b)->ui_mutex);
    mutex_unlock(&ubifs_inode(a)->ui_mutex);
}

/* Creates an inode of mode under dentry, with inline data for a link
 * target or a device number. */
static int create_common(struct inode *dir, struct dentry *dentry, umode_t mode, const void *data, int dlen,
                         dev_t rdev)
{
    struct ubifs_info *c = info_of(dir);
    int sz_change = calc_dent_size(static_cast<int>(dentry->d_name.len));
    bool is_dir = S_ISDIR(mode), is_reg = S_ISREG(mode);
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.new_ino = 1;
    req.new_dent = 1;
    /* The parent gets written with the entry; a new directory's own
     * budget covers it. */
    req.dirtied_ino = is_dir ? 0 : 1;
    /* A link target is budgeted, a device number is small enough to go
     * without. */
    if (S_ISLNK(mode))
        req.new_ino_d = static_cast<unsigned>(UBIFS_ALIGN(dlen, 8));
    if (dentry->d_name.len > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    struct inode *inode = ubifs_new_inode(c, dir, mode);
    if (IS_ERR(inode)) {
        err = PTR_ERR(inode);
        ubifs_release_budget(c, &req);
        if (is_reg)
            ubifs_err(c, "cannot create regular file, error %d", err);
        return err;
    }
    struct ubifs_inode *ui = ubifs_inode(inode);
    struct ubifs_inode *dir_ui = ubifs_inode(dir);
    if (dlen) {
        ui->data = kmalloc(dlen + 1, GFP_NOFS);
        if (!ui->data) {
            err = -ENOMEM;
            goto out_inode;
        }
        memcpy(ui->data, data, dlen);
        static_cast<char *>(ui->data)[dlen] = '\0';
        ui->data_len = dlen;
    }
    if (S_ISLNK(mode)) {
        inode->i_link = static_cast<char *>(ui->data);
        inode->i_size = ui->ui_size = dlen;
    } else if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        init_special_inode(inode, inode->i_mode, rdev);
        /* A device node's size is its 4-byte device record. */
        inode->i_size = ui->ui_size = dlen;
    }
    err = ubifs_init_security(dir, inode, &dentry->d_name);
    if (err)
        goto out_inode;
    mutex_lock(&dir_ui->ui_mutex);
    if (is_dir) {
        insert_inode_hash(inode);
        inc_nlink(inode);
        inc_nlink(dir);
    }
    dir->i_size += sz_change;
    dir_ui->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = inode->i_ctime;
    err = ubifs_jnl_update(c, dir, &dentry->d_name, inode, 0, 0);
    if (err) {
        if (is_dir)
            ubifs_err(c, "cannot create directory, error %d", err);
        dir->i_size -= sz_change;
        dir_ui->ui_size = dir->i_size;
        if (is_dir)
            drop_nlink(dir);
        mutex_unlock(&dir_ui->ui_mutex);
        goto out_inode;
    }
    mutex_unlock(&dir_ui->ui_mutex);
    ubifs_release_budget(c, &req);
    if (!is_dir)
        insert_inode_hash(inode);
    d_instantiate(dentry, inode);
    return 0;

out_inode:
    make_bad_inode(inode);
    iput(inode);
    ubifs_release_budget(c, &req);
    if (is_reg)
        ubifs_err(c, "cannot create regular file, error %d", err);
    return err;
}

static int ubifs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    (void)excl;
    return create_common(dir, dentry, (mode & ~S_IFMT) | S_IFREG, nullptr, 0, 0);
}

static int ubifs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    return create_common(dir, dentry, (mode & ~S_IFMT) | S_IFDIR, nullptr, 0, 0);
}

static int ubifs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
    if (S_ISBLK(mode) || S_ISCHR(mode)) {
        u32 dev = new_encode_dev(rdev);
        return create_common(dir, dentry, mode, &dev, 4, rdev);
    }
    return create_common(dir, dentry, mode, nullptr, 0, rdev);
}

static int ubifs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    int len = static_cast<int>(strlen(symname));
    if (len > UBIFS_MAX_INO_DATA)
        return -ENAMETOOLONG;
    return create_common(dir, dentry, S_IFLNK | 0777, symname, len, 0);
}

static int ubifs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct ubifs_info *c = info_of(dir);
    struct inode *inode = d_inode(old_dentry);
    int sz_change = calc_dent_size(static_cast<int>(dentry->d_name.len));
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.new_dent = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(ubifs_inode(inode)->data_len, 8));
    ubifs_assert(mutex_is_locked(&dir->i_mutex));
    ubifs_assert(mutex_is_locked(&inode->i_mutex));
    if (dentry->d_name.len > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    int err = dbg_check_synced_i_size(c, inode);
    if (err)
        return err;
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    lock_2_inodes(dir, inode);
    inc_nlink(inode);
    ihold(inode);
    inode->i_ctime = current_fs_time(c->vfs_sb);
    dir->i_size += sz_change;
    ubifs_inode(dir)->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = inode->i_ctime;
    err = ubifs_jnl_update(c, dir, &dentry->d_name, inode, 0, 0);
    if (err) {
        dir->i_size -= sz_change;
        ubifs_inode(dir)->ui_size = dir->i_size;
        drop_nlink(inode);
        unlock_2_inodes(dir, inode);
        ubifs_release_budget(c, &req);
        iput(inode);
        return err;
    }
    unlock_2_inodes(dir, inode);
    ubifs_release_budget(c, &req);
    d_instantiate(dentry, inode);
    return 0;
}

static int remove_common(struct inode *dir, struct dentry *dentry, bool is_dir)
{
    struct ubifs_info *c = info_of(dir);
    struct inode *inode = d_inode(dentry);
    int sz_change = calc_dent_size(static_cast<int>(dentry->d_name.len));
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.mod_dent = 1;
    req.dirtied_ino = 2;
    ubifs_assert(mutex_is_locked(&dir->i_mutex));
    ubifs_assert(mutex_is_locked(&inode->i_mutex));
    /* Removing must work on a full file system: it goes on without a
     * budget, using the space kept back for deletions. */
    int err = ubifs_budget_space(c, &req);
    if (err && err != -ENOSPC)
        return err;
    bool budgeted = !err;
    lock_2_inodes(dir, inode);
    unsigned int saved_nlink = inode->i_nlink;
    inode->i_ctime = current_fs_time(c->vfs_sb);
    if (is_dir) {
        clear_nlink(inode);
        drop_nlink(dir);
    } else {
        drop_nlink(inode);
    }
    dir->i_size -= sz_change;
    ubifs_inode(dir)->ui_size = dir->i_size;
    dir->i_mtime = dir->i_ctime = inode->i_ctime;
    err = ubifs_jnl_update(c, dir, &dentry->d_name, inode, 1, 0);
    if (err) {
        dir->i_size += sz_change;
        ubifs_inode(dir)->ui_size = dir->i_size;
        /* The saved count: the last link may have gone. */
        set_nlink(inode, saved_nlink);
        if (is_dir)
            inc_nlink(dir);
    }
    unlock_2_inodes(dir, inode);
    if (budgeted) {
        ubifs_release_budget(c, &req);
    } else if (!err) {
        /* Space was freed: let budgeting try again. */
        c->budg.nospace = c->budg.nospace_rp = 0;
        smp_wmb();
    }
    return err;
}

static int ubifs_unlink(struct inode *dir, struct dentry *dentry)
{
    int err = dbg_check_synced_i_size(info_of(dir), d_inode(dentry));
    if (err)
        return err;
    return remove_common(dir, dentry, false);
}

/* 0 if dir has no entries, -ENOTEMPTY if it has, or an error. */
static int check_dir_empty(struct ubifs_info *c, struct inode *dir)
{
    union ubifs_key key;
    dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), 0);
    struct ubifs_dent_node *dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
    if (IS_ERR(dent)) {
        int err = PTR_ERR(dent);
        return err == -ENOENT ? 0 : err;
    }
    kfree(dent);
    return -ENOTEMPTY;
}

static int ubifs_rmdir(struct inode *dir, struct dentry *dentry)
{
    int err = check_dir_empty(info_of(dir), d_inode(dentry));
    if (err)
        return err;
    return remove_common(dir, dentry, true);
}

/* Whether changes of dir's entries reach the flash before the call
 * returns. */
static bool is_dirsync(const struct inode *dir)
{
    return (dir->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (dir->i_flags & (S_SYNC | S_DIRSYNC));
}

static int ubifs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                        struct dentry *new_dentry)
{
    struct ubifs_info *c = info_of(old_dir);
    struct inode *old_inode = d_inode(old_dentry), *new_inode = d_inode(new_dentry);
    int is_dir = S_ISDIR(old_inode->i_mode), move = new_dir != old_dir, err;
    int new_sz = calc_dent_size(static_cast<int>(new_dentry->d_name.len));
    int old_sz = calc_dent_size(static_cast<int>(old_dentry->d_name.len));
    struct ubifs_budget_req req;

    ubifs_assert(mutex_is_locked(&old_dir->i_mutex));
    ubifs_assert(mutex_is_locked(&new_dir->i_mutex));
    if (new_inode)
        ubifs_assert(mutex_is_locked(&new_inode->i_mutex));
    if (new_dentry->d_name.len > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    if (new_inode && S_ISDIR(new_inode->i_mode)) {
        err = check_dir_empty(c, new_inode);
        if (err)
            return err;
    }
    memset(&req, 0, sizeof(req));
    req.new_dent = 1;
    req.mod_dent = 1;
    req.dirtied_ino = 3;
    err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    /* The moved inode is only marked dirty (its new change time): it
     * needs an inode budget of its own. */
    struct ubifs_budget_req ino_req;
    memset(&ino_req, 0, sizeof(ino_req));
    ino_req.dirtied_ino = 1;
    ino_req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(ubifs_inode(old_inode)->data_len, 8));
    err = ubifs_budget_space(c, &ino_req);
    if (err) {
        ubifs_release_budget(c, &req);
        return err;
    }
    mutex_lock(&ubifs_inode(old_dir)->ui_mutex);
    if (move)
        mutex_lock(&ubifs_inode(new_dir)->ui_mutex);
    if (new_inode)
        mutex_lock(&ubifs_inode(new_inode)->ui_mutex);

    struct timespec now = current_fs_time(c->vfs_sb);
    old_inode->i_ctime = now;
    /* A directory's ".." counts as a link of its parent: a move takes it
     * from the old parent to the new one, where it replaces the ".." of a
     * replaced directory; within one directory that ".." just goes. */
    if (is_dir) {
        if (move) {
            drop_nlink(old_dir);
            if (!new_inode)
                inc_nlink(new_dir);
        } else if (new_inode) {
            drop_nlink(old_dir);
        }
    }
    old_dir->i_size -= old_sz;
    ubifs_inode(old_dir)->ui_size = old_dir->i_size;
    old_dir->i_mtime = old_dir->i_ctime = now;
    new_dir->i_mtime = new_dir->i_ctime = now;
    unsigned int saved_nlink = 0;
    if (new_inode) {
        saved_nlink = new_inode->i_nlink;
        new_inode->i_ctime = now;
        if (S_ISDIR(new_inode->i_mode))
            clear_nlink(new_inode);
        else
            drop_nlink(new_inode);
    } else {
        new_dir->i_size += new_sz;
        ubifs_inode(new_dir)->ui_size = new_dir->i_size;
    }
    /* A directory-synchronous directory has its renames on the flash when
     * the call returns, whatever is moved; so has a replacement of a
     * synchronous file by a synchronous file. */
    int sync = is_dirsync(old_dir) || is_dirsync(new_dir) ||
               (IS_SYNC(old_inode) && new_inode && IS_SYNC(new_inode));
    err = ubifs_jnl_rename(c, old_dir, old_dentry, new_dir, new_dentry, sync);
    if (err) {
        /* The mount is read-only now; the counts are put back as they
         * were. */
        if (new_inode) {
            set_nlink(new_inode, saved_nlink);
        } else {
            new_dir->i_size -= new_sz;
            ubifs_inode(new_dir)->ui_size = new_dir->i_size;
        }
        old_dir->i_size += old_sz;
        ubifs_inode(old_dir)->ui_size = old_dir->i_size;
        if (is_dir) {
            if (move) {
                inc_nlink(old_dir);
                if (!new_inode)
                    drop_nlink(new_dir);
            } else if (new_inode) {
                inc_nlink(old_dir);
            }
        }
    }
    if (new_inode)
        mutex_unlock(&ubifs_inode(new_inode)->ui_mutex);
    if (move)
        mutex_unlock(&ubifs_inode(new_dir)->ui_mutex);
    mutex_unlock(&ubifs_inode(old_dir)->ui_mutex);
    if (err) {
        ubifs_release_budget(c, &ino_req);
        ubifs_release_budget(c, &req);
        return err;
    }
    ubifs_release_budget(c, &req);
    struct ubifs_inode *old_ui = ubifs_inode(old_inode);
    mutex_lock(&old_ui->ui_mutex);
    int release = old_ui->dirty;
    mark_inode_dirty_sync(old_inode); /* its new change time */
    mutex_unlock(&old_ui->ui_mutex);
    if (release)
        ubifs_release_budget(c, &ino_req);
    if (IS_SYNC(old_inode))
        err = old_inode->i_sb->s_op->write_inode(old_inode, nullptr);
    return err;
}

const struct inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .create = ubifs_create,
    .link = ubifs_link,
    .unlink = ubifs_unlink,
    .symlink = ubifs_symlink,
    .mkdir = ubifs_mkdir,
    .rmdir = ubifs_rmdir,
    .mknod = ubifs_mknod,
    .rename = ubifs_rename,
    .setattr = ubifs_setattr,
    .getattr = ubifs_getattr,
    .setxattr = ubifs_setxattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
    .removexattr = ubifs_removexattr,
};

const struct file_operations ubifs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = ubifs_readdir,
    .unlocked_ioctl = ubifs_ioctl,
    .release = ubifs_dir_release,
    .fsync = ubifs_fsync,
};
}
