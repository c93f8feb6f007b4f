/* Mount propagation: peer groups, slaves and the walks over receivers. */
#pragma once

#include <vexlo/list.h>
#include "mount.h"

#define CL_EXPIRE 0x1           // a copy joins its original's expiry list
#define CL_SLAVE 0x2
#define CL_COPY_UNBINDABLE 0x4  // copy_tree keeps unbindable mounts too
#define CL_MAKE_SHARED 0x8
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20
#define CL_UNPRIVILEGED 0x40
#define CL_COPY_MNT_NS_FILE 0x80  // copy mounts of mount-namespace files too

static inline bool IS_MNT_SHARED(const struct mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount *m) { return m->mnt_master != nullptr; }
static inline bool IS_MNT_NEW(const struct mount *m) { return !m->mnt_ns; }
static inline bool IS_MNT_MARKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_MARKED; }
static inline void SET_MNT_MARK(struct mount *m) { m->mnt.mnt_flags |= MNT_MARKED; }
static inline void CLEAR_MNT_MARK(struct mount *m) { m->mnt.mnt_flags &= ~MNT_MARKED; }
static inline bool IS_MNT_LOCKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_LOCKED; }

__BEGIN_C
/* From the mount tree (namespace.cpp). */
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void lock_mount_hash(void);
void unlock_mount_hash(void);

/* The walks (pnode.cpp); namespace_sem held for writing (reading for
 * get_dominating_id). */
int propagate_mnt(struct mount *dest, struct mountpoint *mp, struct mount *source, struct hlist_head *list);
int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
int propagate_umount(struct list_head *list);
int get_dominating_id(struct mount *mnt, const struct path *root);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
__END_C
