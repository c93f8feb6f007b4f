// Extended attributes: the twelve calls that set, get, list and remove them,
// the name-space permission rules, the generic layer around a file system's
// xattr slots, prefix dispatch through a super block's handler table, and
// attribute sets kept only in memory.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify.h>
#include <vexlo/mount.h>
#include <vexlo/namei.h>
#include <vexlo/security.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/xattr.h>

extern "C" {

static bool has_prefix(const char *name, const char *prefix, size_t len)
{
    return !strncmp(name, prefix, len);
}

static int xattr_permission(struct inode *inode, const char *name, int mask)
{
    if (mask & MAY_WRITE) {
        if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
            return -EPERM;
    }
    // The file system and the capability rule decide for these two.
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
        has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
        return 0;
    if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN)) {
        if (!capable(CAP_SYS_ADMIN))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        return 0;
    }
    if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
        // User attributes belong to files and directories only: on devices
        // and links the owner's mode bits say nothing about who may write.
        if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
            return (mask & MAY_WRITE) ? -EPERM : -ENODATA;
        if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (mask & MAY_WRITE) &&
            !inode_owner_or_capable(inode))
            return -EPERM;
    }
    return inode_permission(inode, mask);
}

int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value, size_t size,
                          int flags)
{
    struct inode *inode = dentry->d_inode;
    if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
        // The inode may now carry privileges a write must drop.
        inode->i_flags &= ~S_NOSEC;
    }
    if (!inode->i_op->setxattr)
        return -EOPNOTSUPP;
    int error = inode->i_op->setxattr(dentry, name, value, size, flags);
    if (!error)
        fsnotify_xattr(dentry);
    return error;
}

int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, MAY_WRITE);
    if (error)
        return error;
    inode_lock(inode);
    error = cap_inode_setxattr(dentry, name);
    if (!error)
        error = __vfs_setxattr_noperm(dentry, name, value, size, flags);
    inode_unlock(inode);
    return error;
}

int xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size)
{
    return -EOPNOTSUPP;
}

ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name, char **xattr_value,
                           size_t xattr_size, gfp_t flags)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, MAY_READ);
    if (error)
        return error;
    if (!inode->i_op->getxattr)
        return -EOPNOTSUPP;
    ssize_t size = inode->i_op->getxattr(dentry, name, nullptr, 0);
    if (size < 0)
        return size;
    char *value = *xattr_value;
    if (!value || (size_t)size > xattr_size) {
        value = static_cast<char *>(krealloc(*xattr_value, size + 1, flags));
        if (!value)
            return -ENOMEM;
        memset(value, 0, size + 1);
    }
    size = inode->i_op->getxattr(dentry, name, value, size);
    *xattr_value = value;
    return size;
}

int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value, size_t size,
                  gfp_t flags)
{
    char *xattr_value = nullptr;
    ssize_t rc = vfs_getxattr_alloc(dentry, xattr_name, &xattr_value, 0, flags);
    if (rc < 0)
        return rc;
    int error = 0;
    if ((size_t)rc != size || memcmp(xattr_value, value, rc))
        error = -EINVAL;
    kfree(xattr_value);
    return error;
}

ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
    struct inode *inode = dentry->d_inode;
    int error = xattr_permission(inode, name, MAY_READ);
    if (error)
        return error;
    if (!inode->i_op->getxattr)
        return -EOPNOTSUPP;
    return inode->i_op->getxattr(dentry, name, value, size);
}

ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op->listxattr)
        return 0;
    return inode->i_op->listxattr(dentry, list, size);
}

int vfs_removexattr(struct dentry *dentry, const char *name)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op->removexattr)
        return -EOPNOTSUPP;
    int error = xattr_permission(inode, name, MAY_WRITE);
    if (error)
        return error;
    inode_lock(inode);
    error = cap_inode_removexattr(dentry, name);
    if (!error)
        error = inode->i_op->removexattr(dentry, name);
    inode_unlock(inode);
    if (!error)
        fsnotify_xattr(dentry);
    return error;
}

// Large values may not fit one run of pages; the vmalloc fallback covers
// them, kvfree frees either kind.
static void *xattr_buffer(size_t size, bool zeroed)
{
    void *p = zeroed ? kzalloc(size, GFP_KERNEL | __GFP_NOWARN)
                     : kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
    return p ? p : vmalloc(size);
}

// Copies a name in: an empty one, or one with no end within the limit, is
// out of range.
static int copy_xattr_name(char (&kname)[XATTR_NAME_MAX + 1], const char *name)
{
    long n = strncpy_from_user(kname, name, sizeof(kname));
    if (n == 0 || n == (long)sizeof(kname))
        return -ERANGE;
    return n < 0 ? (int)n : 0;
}

static long setxattr(struct dentry *d, const char *name, const void *value, size_t size, int flags)
{
    if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
        return -EINVAL;
    char kname[XATTR_NAME_MAX + 1];
    int error = copy_xattr_name(kname, name);
    if (error)
        return error;
    void *kvalue = nullptr;
    if (size) {
        if (size > XATTR_SIZE_MAX)
            return -E2BIG;
        kvalue = xattr_buffer(size, false);
        if (!kvalue)
            return -ENOMEM;
        if (copy_from_user(kvalue, value, size)) {
            kvfree(kvalue);
            return -EFAULT;
        }
    }
    error = vfs_setxattr(d, kname, kvalue, size, flags);
    kvfree(kvalue);
    return error;
}

// Reads a value or a listing through a kernel buffer of at most max bytes
// (none when size is 0: only the length is asked for).
static ssize_t read_out(struct dentry *d, const char *kname, void *user, size_t size, size_t max,
                        bool zeroed)
{
    void *kbuf = nullptr;
    if (size) {
        if (size > max)
            size = max;
        kbuf = xattr_buffer(size, zeroed);
        if (!kbuf)
            return -ENOMEM;
    }
    ssize_t n = kname ? vfs_getxattr(d, kname, kbuf, size)
                      : vfs_listxattr(d, static_cast<char *>(kbuf), size);
    if (n > 0) {
        if (size && copy_to_user(user, kbuf, n))
            n = -EFAULT;
    } else if (n == -ERANGE && size >= max) {
        // Larger than any buffer the call can be given.
        n = -E2BIG;
    }
    kvfree(kbuf);
    return n;
}

static ssize_t getxattr(struct dentry *d, const char *name, void *value, size_t size)
{
    char kname[XATTR_NAME_MAX + 1];
    int error = copy_xattr_name(kname, name);
    if (error)
        return error;
    return read_out(d, kname, value, size, XATTR_SIZE_MAX, true);
}

static ssize_t listxattr(struct dentry *d, char *list, size_t size)
{
    return read_out(d, nullptr, list, size, XATTR_LIST_MAX, false);
}

static long removexattr(struct dentry *d, const char *name)
{
    char kname[XATTR_NAME_MAX + 1];
    int error = copy_xattr_name(kname, name);
    if (error)
        return error;
    return vfs_removexattr(d, kname);
}

} // extern "C"

// The path variants: resolve, run the operation, and repeat once with a
// revalidating walk when the file system found its cached names stale.
template <typename Op>
static long on_path(const char *pathname, unsigned int lookup_flags, bool writes, Op op)
{
retry:
    struct path path;
    long error = user_path_at(AT_FDCWD, pathname, lookup_flags, &path);
    if (error)
        return error;
    if (writes) {
        error = mnt_want_write(path.mnt);
        if (!error) {
            error = op(path.dentry);
            mnt_drop_write(path.mnt);
        }
    } else {
        error = op(path.dentry);
    }
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & LOOKUP_REVAL)) {
        lookup_flags |= LOOKUP_REVAL;
        goto retry;
    }
    return error;
}

template <typename Op> static long on_fd(int fd, bool writes, Op op)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error;
    if (writes) {
        error = mnt_want_write_file(f.file);
        if (!error) {
            error = op(f.file->f_path.dentry);
            mnt_drop_write_file(f.file);
        }
    } else {
        error = op(f.file->f_path.dentry);
    }
    fdput(f);
    return error;
}

extern "C" {

static long path_setxattr(const char *pathname, const char *name, const void *value, size_t size,
                          int flags, unsigned int lookup_flags)
{
    return on_path(pathname, lookup_flags, true,
                   [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

long sys_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags)
{
    return path_setxattr(pathname, name, value, size, flags, LOOKUP_FOLLOW);
}

long sys_lsetxattr(const char *pathname, const char *name, const void *value, size_t size,
                   int flags)
{
    return path_setxattr(pathname, name, value, size, flags, 0);
}

long sys_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    return on_fd(fd, true, [&](struct dentry *d) { return setxattr(d, name, value, size, flags); });
}

static long path_getxattr(const char *pathname, const char *name, void *value, size_t size,
                          unsigned int lookup_flags)
{
    return on_path(pathname, lookup_flags, false,
                   [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

long sys_getxattr(const char *pathname, const char *name, void *value, size_t size)
{
    return path_getxattr(pathname, name, value, size, LOOKUP_FOLLOW);
}

long sys_lgetxattr(const char *pathname, const char *name, void *value, size_t size)
{
    return path_getxattr(pathname, name, value, size, 0);
}

long sys_fgetxattr(int fd, const char *name, void *value, size_t size)
{
    return on_fd(fd, false, [&](struct dentry *d) { return getxattr(d, name, value, size); });
}

long sys_listxattr(const char *pathname, char *list, size_t size)
{
    return on_path(pathname, LOOKUP_FOLLOW, false,
                   [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_llistxattr(const char *pathname, char *list, size_t size)
{
    return on_path(pathname, 0, false, [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_flistxattr(int fd, char *list, size_t size)
{
    return on_fd(fd, false, [&](struct dentry *d) { return listxattr(d, list, size); });
}

long sys_removexattr(const char *pathname, const char *name)
{
    return on_path(pathname, LOOKUP_FOLLOW, true,
                   [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_lremovexattr(const char *pathname, const char *name)
{
    return on_path(pathname, 0, true, [&](struct dentry *d) { return removexattr(d, name); });
}

long sys_fremovexattr(int fd, const char *name)
{
    return on_fd(fd, true, [&](struct dentry *d) { return removexattr(d, name); });
}

const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers,
                                               const char **name)
{
    if (!*name || !handlers)
        return nullptr;
    for (; *handlers; handlers++) {
        const struct xattr_handler *h = *handlers;
        size_t len = strlen(h->prefix);
        if (!strncmp(h->prefix, *name, len)) {
            *name += len;
            return h;
        }
    }
    return nullptr;
}

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size)
{
    const struct xattr_handler *h = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
    if (!h)
        return -EOPNOTSUPP;
    return h->get(dentry, name, buffer, size, h->flags);
}

int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                     int flags)
{
    if (size == 0)
        value = ""; // an empty attribute, not a removal
    const struct xattr_handler *h = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
    if (!h)
        return -EOPNOTSUPP;
    return h->set(dentry, name, value, size, flags, h->flags);
}

int generic_removexattr(struct dentry *dentry, const char *name)
{
    const struct xattr_handler *h = xattr_resolve_name(dentry->d_sb->s_xattr, &name);
    if (!h)
        return -EOPNOTSUPP;
    return h->set(dentry, name, nullptr, 0, XATTR_REPLACE, h->flags);
}

ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size)
{
    const struct xattr_handler **handlers = dentry->d_sb->s_xattr;
    if (!handlers)
        return 0;
    size_t size = 0;
    if (!buffer) {
        for (; *handlers; handlers++)
            size += (*handlers)->list(dentry, nullptr, 0, nullptr, 0, (*handlers)->flags);
        return size;
    }
    char *buf = buffer;
    for (; *handlers; handlers++) {
        size = (*handlers)->list(dentry, buf, buffer_size, nullptr, 0, (*handlers)->flags);
        if (size > buffer_size)
            return -ERANGE;
        buf += size;
        buffer_size -= size;
    }
    return buf - buffer;
}

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size)
{
    // The header plus the value must not wrap around.
    size_t len = sizeof(struct simple_xattr) + size;
    if (size >= 0xfffffff0u || len < size)
        return nullptr;
    auto *x = static_cast<struct simple_xattr *>(kmalloc(len, GFP_KERNEL));
    if (!x)
        return nullptr;
    x->name = nullptr;
    x->size = size;
    if (size)
        memcpy(x->value, value, size);
    return x;
}

static void simple_xattr_free(struct simple_xattr *x)
{
    kfree(x->name);
    kfree(x);
}

int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer, size_t size)
{
    vx::spin_guard g(xattrs->lock);
    struct simple_xattr *x;
    list_for_each_entry(x, &xattrs->head, list)
    {
        if (strcmp(name, x->name))
            continue;
        if (buffer) {
            if (size < x->size)
                return -ERANGE;
            memcpy(buffer, x->value, x->size);
        }
        return x->size;
    }
    return -ENODATA;
}

// Sets (value given) or removes (none) under the set's lock; allocation
// and freeing happen outside it.
static int __simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value,
                              size_t size, int flags)
{
    struct simple_xattr *new_xattr = nullptr;
    if (value) {
        new_xattr = simple_xattr_alloc(value, size);
        if (!new_xattr)
            return -ENOMEM;
        new_xattr->name = kstrdup(name, GFP_KERNEL);
        if (!new_xattr->name) {
            kfree(new_xattr);
            return -ENOMEM;
        }
    }
    struct simple_xattr *drop = nullptr;
    int err = 0;
    {
        vx::spin_guard g(xattrs->lock);
        struct simple_xattr *x, *found = nullptr;
        list_for_each_entry(x, &xattrs->head, list)
        {
            if (!strcmp(name, x->name)) {
                found = x;
                break;
            }
        }
        if (found) {
            if (flags & XATTR_CREATE) {
                drop = new_xattr;
                err = -EEXIST;
            } else if (new_xattr) {
                list_replace(&found->list, &new_xattr->list);
                drop = found;
            } else {
                list_del(&found->list);
                drop = found;
            }
        } else if (flags & XATTR_REPLACE) {
            drop = new_xattr;
            err = -ENODATA;
        } else if (new_xattr) {
            list_add(&new_xattr->list, &xattrs->head);
        }
    }
    if (drop)
        simple_xattr_free(drop);
    return err;
}

int simple_xattr_set(struct simple_xattrs *xattrs, const char *name, const void *value, size_t size,
                     int flags)
{
    if (size == 0)
        value = ""; // an empty value, never a removal
    return __simple_xattr_set(xattrs, name, value, size, flags);
}

int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name)
{
    return __simple_xattr_set(xattrs, name, nullptr, 0, XATTR_REPLACE);
}

ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size)
{
    bool trusted = capable(CAP_SYS_ADMIN);
    size_t used = 0;
    vx::spin_guard g(xattrs->lock);
    struct simple_xattr *x;
    list_for_each_entry(x, &xattrs->head, list)
    {
        if (!trusted && has_prefix(x->name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
            continue;
        size_t len = strlen(x->name) + 1;
        if (buffer) {
            if (size - used < len)
                return -ERANGE;
            memcpy(buffer + used, x->name, len);
        }
        used += len;
    }
    return used;
}

void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr)
{
    vx::spin_guard g(xattrs->lock);
    list_add(&new_xattr->list, &xattrs->head);
}

void simple_xattrs_free(struct simple_xattrs *xattrs)
{
    struct simple_xattr *x, *n;
    list_for_each_entry_safe(x, n, &xattrs->head, list)
    {
        list_del(&x->list);
        simple_xattr_free(x);
    }
}

// The entries of the system-call table.
long SyS_setxattr(const char *pathname, const char *name, const void *value, size_t size, int flags)
{
    return sys_setxattr(pathname, name, value, size, flags);
}
long SyS_fsetxattr(int fd, const char *name, const void *value, size_t size, int flags)
{
    return sys_fsetxattr(fd, name, value, size, flags);
}
long SyS_fgetxattr(int fd, const char *name, void *value, size_t size) { return sys_fgetxattr(fd, name, value, size); }
long SyS_listxattr(const char *pathname, char *list, size_t size) { return sys_listxattr(pathname, list, size); }
long SyS_flistxattr(int fd, char *list, size_t size) { return sys_flistxattr(fd, list, size); }
long SyS_lremovexattr(const char *pathname, const char *name) { return sys_lremovexattr(pathname, name); }

} // extern "C"
