/* Mounts as the rest of the kernel sees them. */
#pragma once

#include <vexlo/compiler.h>

struct dentry;
struct super_block;
struct file_system_type;
struct path;
struct list_head;
struct delayed_work;

/* umount2 flags */
#define MNT_FORCE 0x1
#define MNT_DETACH 0x2
#define MNT_EXPIRE 0x4
#define UMOUNT_NOFOLLOW 0x8

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_NOATIME 0x08
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x040000
#define MNT_LOCK_NOEXEC 0x080000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000
#define MNT_UMOUNT 0x8000000

struct vfsmount {
    struct dentry *mnt_root;
    struct super_block *mnt_sb;
    int mnt_flags;
};

__BEGIN_C
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
                                void *data);
struct vfsmount *kern_mount_data(struct file_system_type *type, void *data);
void kern_unmount(struct vfsmount *mnt);
int mnt_want_write(struct vfsmount *mnt);
int mnt_clone_write(struct vfsmount *mnt);
int mnt_want_write_file(struct file *file);
int __mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
void mnt_drop_write_file(struct file *file);
int __mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
void __mnt_drop_write(struct vfsmount *mnt);
int __mnt_is_readonly(struct vfsmount *mnt);
int mnt_get_write_access(struct vfsmount *mnt);
struct vfsmount *lookup_mnt(const struct path *path);
int follow_down_one(struct path *path);
int follow_up(struct path *path);
int may_umount_tree(struct vfsmount *mnt);
int may_umount(struct vfsmount *mnt);
/* Final clean-ups of mounts let go by kernel threads (flush it to wait
 * for them). */
extern struct delayed_work delayed_mntput_work;
/* Mounts a new instance of the named type on a directory (kernel callers). */
int do_new_mount_at(const struct path *path, const char *fstype, int flags, const char *name,
                    void *data);
int do_umount_path(const struct path *path, int flags);
int do_move_mount_path(const struct path *path, const struct path *old_path);
int finish_automount(struct vfsmount *m, const struct path *path);
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);
bool path_is_under(const struct path *path1, const struct path *path2);
bool current_chrooted(void);
__END_C

#define kern_mount(type) kern_mount_data(type, NULL)
