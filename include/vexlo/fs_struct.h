/* A task's root and working directory. */
#pragma once

#include <vexlo/path.h>
#include <vexlo/spinlock.h>

struct fs_struct {
    int users;
    spinlock_t lock;  // root, pwd, users and umask
    unsigned int seq;
    int umask;
    int in_exec;
    struct path root, pwd;
};

__BEGIN_C
extern struct fs_struct init_fs;
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void exit_fs(struct task_struct *tsk);
int unshare_fs_struct(void);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);
int current_umask(void);
__END_C

static inline void get_fs_root(struct fs_struct *fs, struct path *root)
{
    spin_lock(&fs->lock);
    *root = fs->root;
    path_get(root);
    spin_unlock(&fs->lock);
}
static inline void get_fs_pwd(struct fs_struct *fs, struct path *pwd)
{
    spin_lock(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
    spin_unlock(&fs->lock);
}
