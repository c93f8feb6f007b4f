/* Calls shared between the files of the file-system core. */
#pragma once

#include <vexlo/fs.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/namei.h>
#include <vexlo/string.h>
#include <vexlo/utility.h>

struct open_flags {
    int open_flag;
    umode_t mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};

__BEGIN_C
/* dcache */
void d_set_type_from_inode(struct dentry *dentry);
/* inode */
extern spinlock_t inode_sb_list_lock;
void inode_sb_list_add(struct inode *inode);
long get_nr_dirty_inodes(void);
/* namei */
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
                               const struct open_flags *op);
int build_open_flags(int flags, umode_t mode, struct open_flags *op);
long do_unlinkat(int dfd, const char *pathname);
long do_rmdir(int dfd, const char *pathname);
int may_linkat(struct path *link);
/* namespace */
int sb_prepare_remount_readonly(struct super_block *sb);
struct vfsmount *mnt_clone_internal(const struct path *path);
struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
struct vfsmount *clone_private_mount(const struct path *path);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);
struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *where);
void __detach_mounts(struct dentry *dentry);
/* nsfs */
extern const struct dentry_operations ns_dentry_operations;
/* open */
int chmod_common(const struct path *path, umode_t mode);
int chown_common(const struct path *path, kuid_t user, kgid_t group);
long do_sys_truncate(const char *pathname, loff_t length);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
/* file table */
struct file *get_empty_filp(void);
/* inode: whether file_update_time would store times now */
bool file_update_time_due(struct file *file);
/* super */
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
/* fs notify and locks, no users yet */
void locks_remove_file(struct file *filp);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
__END_C
