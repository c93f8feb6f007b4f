/* A place in the file tree: a mount and a dentry on it. */
#pragma once

#include <vexlo/compiler.h>

struct dentry;
struct vfsmount;

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

__BEGIN_C
void path_get(const struct path *path);
void path_put(const struct path *path);
__END_C

static inline int path_equal(const struct path *a, const struct path *b)
{
    return a->mnt == b->mnt && a->dentry == b->dentry;
}
