/* Extended attributes: each is an entry keyed by its host inode and the
 * hash of its name, pointing at an inode whose inline data is the value. */
#include "ubifs.h"

#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/dcache.h>
#include <vexlo/security.h>
#include <vexlo/slab.h>
#include <vexlo/xattr.h>
#include <uapi/asm/xattr.h>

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
                if (ui->data_len > static_cast<int>(size)) {
                    ubifs_err(c, "buffer size %zd, xattr len %d", size, ui->data_len);
                    err = -ERANGE;
                }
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
        int err = check_namespace(reinterpret_cast<const char *>(xent->name), nlen);
        if (err) {
            kfree(xent);
            return err;
        }
        /* Trusted names are shown to the administrator only. */
        bool shown = strncmp(reinterpret_cast<const char *>(xent->name), XATTR_TRUSTED_PREFIX,
                             XATTR_TRUSTED_PREFIX_LEN) ||
                     capable(CAP_SYS_ADMIN);
        if (shown) {
            if (written + nlen + 1 > size) {
                kfree(xent);
                return -ERANGE;
            }
            memcpy(buffer + written, xent->name, nlen);
            buffer[written + nlen] = '\0';
            written += nlen + 1;
        }
        memcpy(prev, xent->name, nlen);
        prev[nlen] = '\0';
        prev_len = nlen;
        kfree(xent);
    }
    return static_cast<ssize_t>(written);
}

static const struct inode_operations empty_iops = {};
static const struct file_operations empty_fops = {};

static int calc_dent_size(int nlen) { return UBIFS_ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }
static int calc_xattr_bytes(int data_len) { return UBIFS_ALIGN(UBIFS_INO_NODE_SZ + data_len, 8); }

static int create_xattr(struct ubifs_info *c, struct inode *host, const struct qstr *nm, const void *value, int size)
{
    struct ubifs_inode *host_ui = ubifs_inode(host);
    if (host_ui->xattr_cnt >= 65535) {
        ubifs_err(c, "inode %lu already has too many xattrs (%d), cannot create more", host->i_ino,
                  host_ui->xattr_cnt);
        return -ENOSPC;
    }
    int names_len = static_cast<int>(host_ui->xattr_names + host_ui->xattr_cnt + nm->len + 1);
    if (names_len > XATTR_LIST_MAX) {
        ubifs_err(c, "cannot add one more xattr name to inode %lu, total names length would become %d, max. is %d",
                  host->i_ino, names_len, XATTR_LIST_MAX);
        return -ENOSPC;
    }
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.new_ino = 1;
    req.new_dent = 1;
    req.new_ino_d = static_cast<unsigned>(UBIFS_ALIGN(size, 8));
    req.dirtied_ino = 1;
    req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(host_ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    struct inode *inode = ubifs_new_inode(c, host, S_IFREG | 0777);
    if (IS_ERR(inode)) {
        ubifs_release_budget(c, &req);
        return PTR_ERR(inode);
    }
    struct ubifs_inode *ui = ubifs_inode(inode);
    /* The value's inode is never opened, mapped or timed. */
    inode->i_op = &empty_iops;
    inode->i_fop = &empty_fops;
    inode->i_mapping->a_ops = &empty_aops;
    inode->i_flags |= S_SYNC | S_NOATIME | S_NOCMTIME | S_NOQUOTA;
    ui->xattr = 1;
    ui->flags |= UBIFS_XATTR_FL;
    ui->data = kmalloc(size + 1, GFP_NOFS);
    if (!ui->data) {
        err = -ENOMEM;
        goto out_free;
    }
    if (size)
        memcpy(ui->data, value, size);
    inode->i_size = ui->ui_size = size;
    ui->data_len = size;
    {
        vx::mutex_guard g(host_ui->ui_mutex);
        host->i_ctime = current_fs_time(host->i_sb);
        host_ui->xattr_cnt += 1;
        host_ui->xattr_size += calc_dent_size(static_cast<int>(nm->len)) + calc_xattr_bytes(size);
        host_ui->xattr_names += nm->len;
        err = ubifs_jnl_update(c, host, nm, inode, 0, 1);
        if (err) {
            host_ui->xattr_cnt -= 1;
            host_ui->xattr_size -= calc_dent_size(static_cast<int>(nm->len)) + calc_xattr_bytes(size);
            host_ui->xattr_names -= nm->len;
        }
    }
    if (err)
        goto out_free;
    ubifs_release_budget(c, &req);
    insert_inode_hash(inode);
    iput(inode);
    return 0;
out_free:
    make_bad_inode(inode);
    iput(inode);
    ubifs_release_budget(c, &req);
    return err;
}

static int change_xattr(struct ubifs_info *c, struct inode *host, struct inode *inode, const void *value, int size)
{
    struct ubifs_inode *host_ui = ubifs_inode(host), *ui = ubifs_inode(inode);
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.dirtied_ino = 2;
    req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(size, 8) + UBIFS_ALIGN(host_ui->data_len, 8));
    int err = ubifs_budget_space(c, &req);
    if (err)
        return err;
    void *data = kmalloc(size + 1, GFP_NOFS);
    if (!data) {
        ubifs_release_budget(c, &req);
        return -ENOMEM;
    }
    if (size)
        memcpy(data, value, size);
    int old_size = ui->data_len;
    kfree(ui->data);
    ui->data = data;
    inode->i_size = ui->ui_size = size;
    ui->data_len = size;
    {
        vx::mutex_guard g(host_ui->ui_mutex);
        host->i_ctime = current_fs_time(host->i_sb);
        host_ui->xattr_size -= calc_xattr_bytes(old_size);
        host_ui->xattr_size += calc_xattr_bytes(size);
        err = ubifs_jnl_change_xattr(c, inode, host);
        if (err) {
            host_ui->xattr_size -= calc_xattr_bytes(size);
            host_ui->xattr_size += calc_xattr_bytes(old_size);
        }
    }
    if (err)
        make_bad_inode(inode);
    ubifs_release_budget(c, &req);
    return err;
}

/* The attribute name's entry and its inode; *inode is set on success. */
static int find_xattr(struct ubifs_info *c, struct inode *host, const char *name, int nlen, struct inode **inode)
{
    union ubifs_key key;
    auto *xent = static_cast<struct ubifs_dent_node *>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!xent)
        return -ENOMEM;
    xent_key_init(c, &key, static_cast<u32>(host->i_ino), name, nlen);
    int err = ubifs_tnc_lookup_nm(c, &key, xent, name, nlen);
    if (!err) {
        struct inode *i = ubifs_iget(host->i_sb, static_cast<unsigned long>(xent->inum));
        if (IS_ERR(i)) {
            err = PTR_ERR(i);
            ubifs_err(c, "dead extended attribute entry, error %d", err);
        } else if (!(ubifs_inode(i)->flags & UBIFS_XATTR_FL)) {
            ubifs_err(c, "corrupt extended attribute entry");
            iput(i);
            err = -EINVAL;
        } else {
            *inode = i;
        }
    }
    kfree(xent);
    return err;
}

int ubifs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    struct inode *host = d_inode(dentry);
    struct ubifs_info *c = static_cast<struct ubifs_info *>(host->i_sb->s_fs_info);
    int nlen = static_cast<int>(strlen(name));
    if (size > UBIFS_MAX_INO_DATA)
        return -ERANGE;
    int err = check_namespace(name, nlen);
    if (err)
        return err;
    if (c->ro_mounted)
        return -EROFS;
    struct inode *inode = nullptr;
    err = find_xattr(c, host, name, nlen, &inode);
    if (err == -ENOENT) {
        if (flags & XATTR_REPLACE)
            return -ENODATA;
        struct qstr nm = QSTR_INIT(name, static_cast<u32>(nlen));
        return create_xattr(c, host, &nm, value, static_cast<int>(size));
    }
    if (err)
        return err;
    if (flags & XATTR_CREATE)
        err = -EEXIST;
    else
        err = change_xattr(c, host, inode, value, static_cast<int>(size));
    iput(inode);
    return err;
}

int ubifs_removexattr(struct dentry *dentry, const char *name)
{
    struct inode *host = d_inode(dentry);
    struct ubifs_info *c = static_cast<struct ubifs_info *>(host->i_sb->s_fs_info);
    struct ubifs_inode *host_ui = ubifs_inode(host);
    int nlen = static_cast<int>(strlen(name));
    int err = check_namespace(name, nlen);
    if (err)
        return err;
    if (c->ro_mounted)
        return -EROFS;
    struct inode *inode = nullptr;
    err = find_xattr(c, host, name, nlen, &inode);
    if (err)
        return err == -ENOENT ? -ENODATA : err;
    struct ubifs_inode *ui = ubifs_inode(inode);
    clear_nlink(inode);
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.mod_dent = 1;
    req.dirtied_ino = 2;
    req.dirtied_ino_d = static_cast<unsigned>(UBIFS_ALIGN(host_ui->data_len, 8));
    err = ubifs_budget_space(c, &req);
    if (err) {
        set_nlink(inode, 1);
        iput(inode);
        return err;
    }
    struct qstr nm = QSTR_INIT(name, static_cast<u32>(nlen));
    {
        vx::mutex_guard g(host_ui->ui_mutex);
        host->i_ctime = current_fs_time(host->i_sb);
        host_ui->xattr_cnt -= 1;
        host_ui->xattr_size -= calc_dent_size(nlen) + calc_xattr_bytes(ui->data_len);
        host_ui->xattr_names -= nlen;
        err = ubifs_jnl_delete_xattr(c, host, inode, &nm);
        if (err) {
            host_ui->xattr_cnt += 1;
            host_ui->xattr_size += calc_dent_size(nlen) + calc_xattr_bytes(ui->data_len);
            host_ui->xattr_names += nlen;
        }
    }
    ubifs_release_budget(c, &req);
    if (err) {
        make_bad_inode(inode);
        set_nlink(inode, 1);
    }
    iput(inode);
    return err;
}

/* The "security." name space through the super block's handler table. The
 * table hands over the name without its prefix; the attribute is stored
 * under its full name, as the inode operations store it. */
static int security_full_name(char *buf, const char *name)
{
    size_t len = strlen(name);
    if (len + XATTR_SECURITY_PREFIX_LEN > UBIFS_MAX_NLEN)
        return -ENAMETOOLONG;
    memcpy(buf, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
    memcpy(buf + XATTR_SECURITY_PREFIX_LEN, name, len + 1);
    return 0;
}

static size_t security_listxattr(struct dentry *dentry, char *list, size_t list_size, const char *name,
                                 size_t name_len, int handler_flags)
{
    (void)dentry;
    (void)handler_flags;
    const size_t total = XATTR_SECURITY_PREFIX_LEN + name_len + 1;
    if (list && total <= list_size) {
        memcpy(list, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN);
        memcpy(list + XATTR_SECURITY_PREFIX_LEN, name, name_len);
        list[XATTR_SECURITY_PREFIX_LEN + name_len] = '\0';
    }
    return total;
}

static int security_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size,
                             int handler_flags)
{
    char full[UBIFS_MAX_NLEN + 1];
    (void)handler_flags;
    int err = security_full_name(full, name);
    if (err)
        return err;
    return static_cast<int>(ubifs_getxattr(dentry, full, buffer, size));
}

static int security_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags,
                             int handler_flags)
{
    char full[UBIFS_MAX_NLEN + 1];
    (void)handler_flags;
    int err = security_full_name(full, name);
    if (err)
        return err;
    if (!value)
        return ubifs_removexattr(dentry, full);
    return ubifs_setxattr(dentry, full, value, size, flags);
}

static const struct xattr_handler ubifs_xattr_security_handler = {
    .prefix = XATTR_SECURITY_PREFIX,
    .flags = 0,
    .list = security_listxattr,
    .get = security_getxattr,
    .set = security_setxattr,
};

const struct xattr_handler *ubifs_xattr_handlers[] = {
    &ubifs_xattr_security_handler,
    nullptr,
};

/* Each initial security attribute the security layer gives a new inode is
 * stored like any other attribute of the inode. */
static int init_xattrs(struct inode *inode, const struct xattr *xattr_array, void *fs_info)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(fs_info);
    char full[UBIFS_MAX_NLEN + 1];
    for (const struct xattr *xattr = xattr_array; xattr->name; xattr++) {
        int err = security_full_name(full, xattr->name);
        if (!err) {
            struct qstr nm = QSTR_INIT(full, static_cast<u32>(strlen(full)));
            err = create_xattr(c, inode, &nm, xattr->value, static_cast<int>(xattr->value_len));
        }
        if (err)
            return err;
    }
    return 0;
}

int ubifs_init_security(struct inode *dir, struct inode *inode, const struct qstr *qstr)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
    int err = security_inode_init_security(inode, dir, qstr, init_xattrs, c);
    if (err)
        ubifs_err(c, "cannot initialize security for inode %lu, error %d", inode->i_ino, err);
    return err;
}
}
