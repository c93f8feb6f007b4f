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
 * 2 marks the end (no entry hash is below 3). */
static int ubifs_readdir(struct file *file, struct dir_context *ctx)
{
    struct inode *dir = file_inode(file);
    struct ubifs_info *c = static_cast<struct ubifs_info *>(dir->i_sb->s_fs_info);
    union ubifs_key key;

    if (ctx->pos == 2)
        return 0;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dir->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, file->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 3;
    }
    dent_key_init_hash(&key, static_cast<u32>(dir->i_ino), static_cast<u32>(ctx->pos) & UBIFS_S_KEY_HASH_MASK);
    struct ubifs_dent_node *dent = ubifs_tnc_next_ent(c, &key, nullptr, 0);
    while (!IS_ERR(dent)) {
        ctx->pos = key_hash_val(&key);
        if (!dir_emit(ctx, reinterpret_cast<const char *>(dent->name), dent->nlen, static_cast<u64>(dent->inum),
                      vfs_dent_type(dent->type))) {
            kfree(dent);
            return 0;
        }
        /* The next entry by key, or by name among entries of one hash. */
        struct ubifs_dent_node *next =
            ubifs_tnc_next_ent(c, &key, reinterpret_cast<const char *>(dent->name), dent->nlen);
        kfree(dent);
        dent = next;
    }
    if (PTR_ERR(dent) != -ENOENT)
        return PTR_ERR(dent);
    ctx->pos = 2;
    return 0;
}

int ubifs_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = d_inode(dentry);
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

const struct inode_operations ubifs_dir_inode_operations = {
    .lookup = ubifs_lookup,
    .getattr = ubifs_getattr,
    .getxattr = ubifs_getxattr,
    .listxattr = ubifs_listxattr,
};

const struct file_operations ubifs_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = ubifs_readdir,
    .unlocked_ioctl = ubifs_ioctl,
};
}
