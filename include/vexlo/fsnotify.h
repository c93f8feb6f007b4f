/* File-system notification hooks: the events the file layer reports to
 * watchers. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct dentry;
struct file;
struct inode;
struct qstr;
struct files_struct;

__BEGIN_C
void fsnotify_open(struct file *file);
void fsnotify_modify(struct file *file);
void fsnotify_access(struct file *file);
void fsnotify_close(struct file *file);
void fsnotify_xattr(struct dentry *dentry);
void fsnotify_change(struct dentry *dentry, unsigned int ia_valid);
void fsnotify_create(struct inode *dir, struct dentry *dentry);
void fsnotify_mkdir(struct inode *dir, struct dentry *dentry);
void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry);
void fsnotify_link_count(struct inode *inode);
void fsnotify_nameremove(struct dentry *dentry, int isdir);
void fsnotify_inoderemove(struct inode *inode);
void fsnotify_inode_delete(struct inode *inode);
void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const unsigned char *old_name,
                   int isdir, struct inode *target, struct dentry *moved);
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
void dnotify_flush(struct file *filp, struct files_struct *id);
__END_C
