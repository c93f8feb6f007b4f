/* Extended attributes: the generic layer around the inode's four slots, the
 * prefix-dispatched handler tables and the in-memory attribute sets. */
#pragma once

#include <uapi/asm/xattr.h>
#include <vexlo/list.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>

#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

struct dentry;
struct inode;

/* One name space of a file system; a super block holds a null-terminated
 * array of them. */
struct xattr_handler {
    const char *prefix;
    int flags; // handed back to each operation
    size_t (*list)(struct dentry *dentry, char *list, size_t list_size, const char *name,
                   size_t name_len, int handler_flags);
    int (*get)(struct dentry *dentry, const char *name, void *buffer, size_t size,
               int handler_flags);
    int (*set)(struct dentry *dentry, const char *name, const void *buffer, size_t size, int flags,
               int handler_flags);
};

/* An attribute set kept only in memory. */
struct simple_xattrs {
    struct list_head head; // of simple_xattr, under lock
    spinlock_t lock;
};

struct simple_xattr {
    struct list_head list;
    char *name;
    size_t size;
    char value[];
};

static inline void simple_xattrs_init(struct simple_xattrs *xattrs)
{
    INIT_LIST_HEAD(&xattrs->head);
    spin_lock_init(&xattrs->lock);
}

__BEGIN_C
[[nodiscard]] int vfs_setxattr(struct dentry *dentry, const char *name, const void *value,
                               size_t size, int flags);
[[nodiscard]] int __vfs_setxattr_noperm(struct dentry *dentry, const char *name, const void *value,
                                        size_t size, int flags);
[[nodiscard]] ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value,
                                   size_t size);
[[nodiscard]] ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size);
[[nodiscard]] int vfs_removexattr(struct dentry *dentry, const char *name);
[[nodiscard]] ssize_t vfs_getxattr_alloc(struct dentry *dentry, const char *name,
                                         char **xattr_value, size_t size, gfp_t flags);
[[nodiscard]] int vfs_xattr_cmp(struct dentry *dentry, const char *xattr_name, const char *value,
                                size_t size, gfp_t flags);
int xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size);
const struct xattr_handler *xattr_resolve_name(const struct xattr_handler **handlers,
                                               const char **name);

ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *buffer, size_t size);
int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                     int flags);
int generic_removexattr(struct dentry *dentry, const char *name);
ssize_t generic_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size);

struct simple_xattr *simple_xattr_alloc(const void *value, size_t size);
[[nodiscard]] int simple_xattr_get(struct simple_xattrs *xattrs, const char *name, void *buffer,
                                   size_t size);
[[nodiscard]] int simple_xattr_set(struct simple_xattrs *xattrs, const char *name,
                                   const void *value, size_t size, int flags);
[[nodiscard]] int simple_xattr_remove(struct simple_xattrs *xattrs, const char *name);
[[nodiscard]] ssize_t simple_xattr_list(struct simple_xattrs *xattrs, char *buffer, size_t size);
void simple_xattr_list_add(struct simple_xattrs *xattrs, struct simple_xattr *new_xattr);
/* Frees every attribute of a set that is going away. */
void simple_xattrs_free(struct simple_xattrs *xattrs);
__END_C
