/* Extended attributes: each is an entry keyed by its host inode and the
 * hash of its name, pointing at an inode whose inline data is the value. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

#define XATTR_SIZE_MAX 65536
#define XATTR_LIST_MAX 65536

extern "C" {

/* Name spaces a name may be in; the prefix stays part of the stored name. */
static int check_namespace(const char *name, int nlen)
{
    static const char *const prefixes[] = {"trusted.", "user.", "security."};
    if (nlen > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    for (const char *p : prefixes) {
        int l = static_cast<int>(strlen(p));
        if (nlen >= l && !strncmp(name, p, l))
            return nlen == l ? -EINVAL : 0;
    }
    return -EOPNOTSUPP;
}

ssize_t ubifs_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size)
{
    struct inode *host = d_inode(dentry);
    struct ubifs_info *c = static_cast<struct ubifs_info *>(host->i_sb->s_fs_info);
    int nlen = static_cast<int>(strlen(name));
    union ubifs_key key;
    ssize_t err = check_namespace(name, nlen);
    if (err)
        return err;
    auto *xent = static_cast<struct ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;
    xent_key_init(c, &key, static_cast<u32>(host->i_ino), name, nlen);
    err = ubifs_tnc_lookup_nm(c, &key, xent, name, nlen);
    if (err) {
        if (err == -ENOENT)
            err = -ENODATA;
        goto out;
    }
    {
        struct inode *inode = ubifs_iget(host->i_sb, static_cast<unsigned long>(xent->inum));
        if (IS_ERR(inode)) {
            err = PTR_ERR(inode);
            goto out;
        }
        struct ubifs_inode *ui = ubifs_inode(inode);
        if (!(ui->flags & UBIFS_XATTR_FL)) {
            ubifs_err(c, "inode %lu is not an extended attribute", inode->i_ino);
            err = -EINVAL;
        } else {
            err = ui->data_len;
            if (buf) {
                if (ui->data_len > static_cast<int>(size))
                    err = -ERANGE;
                else if (ui->data_len)
                    memcpy(buf, ui->data, ui->data_len);
            }
        }
        iput(inode);
    }
out:
    kfree(xent);
    return err;
}

ssize_t ubifs_listxattr(struct dentry *dentry, char *buffer, size_t size)
{
    struct inode *host = d_inode(dentry);
    struct ubifs_info *c = static_cast<struct ubifs_info *>(host->i_sb->s_fs_info);
    struct ubifs_inode *host_ui = ubifs_inode(host);
    union ubifs_key key;
    size_t len = host_ui->xattr_names + host_ui->xattr_cnt;
    size_t written = 0;
    char prev[UBIFS_MAX_NLEN + 1];
    int prev_len = -1;

    if (!buffer)
        return static_cast<ssize_t>(len);
    if (len > size)
        return -ERANGE;
    xent_key_init_hash(&key, static_cast<u32>(host->i_ino), 0);
    for (;;) {
        struct ubifs_dent_node *xent =
            ubifs_tnc_next_ent(c, &key, prev_len >= 0 ? prev : nullptr, prev_len >= 0 ? prev_len : 0);
        if (IS_ERR(xent)) {
            int err = PTR_ERR(xent);
            if (err != -ENOENT) {
                ubifs_err(c, "cannot find next direntry, error %d", err);
                return err;
            }
            break;
        }
        int nlen = xent->nlen;
        if (written + nlen + 1 > size) {
            kfree(xent);
            return -ERANGE;
        }
        memcpy(buffer + written, xent->name, nlen);
        buffer[written + nlen] = '\0';
        written += nlen + 1;
        memcpy(prev, xent->name, nlen);
        prev[nlen] = '\0';
        prev_len = nlen;
        kfree(xent);
    }
    return static_cast<ssize_t>(written);
}
}
