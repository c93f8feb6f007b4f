// A task's root and working directory.
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/mount.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include "internal.h"

extern "C" {

struct fs_struct init_fs = {
    .users = 1,
    .lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
    .seq = 0,
    .umask = 0022,
};

void set_fs_root(struct fs_struct *fs, const struct path *path)
{
    path_get(path);
    spin_lock(&fs->lock);
    struct path old_root = fs->root;
    fs->root = *path;
    spin_unlock(&fs->lock);
    if (old_root.dentry)
        path_put(&old_root);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
    path_get(path);
    spin_lock(&fs->lock);
    struct path old_pwd = fs->pwd;
    fs->pwd = *path;
    spin_unlock(&fs->lock);
    if (old_pwd.dentry)
        path_put(&old_pwd);
}

void free_fs_struct(struct fs_struct *fs)
{
    path_put(&fs->root);
    path_put(&fs->pwd);
    kfree(fs);
}

struct fs_struct *copy_fs_struct(struct fs_struct *old)
{
    struct fs_struct *fs = static_cast<struct fs_struct *>(kzalloc(sizeof(*fs), GFP_KERNEL));
    if (fs) {
        fs->users = 1;
        spin_lock_init(&fs->lock);
        spin_lock(&old->lock);
        fs->umask = old->umask;
        fs->root = old->root;
        path_get(&fs->root);
        fs->pwd = old->pwd;
        path_get(&fs->pwd);
        spin_unlock(&old->lock);
    }
    return fs;
}

void exit_fs(struct task_struct *tsk)
{
    struct fs_struct *fs = tsk->fs;
    if (!fs)
        return;
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    int kill = !--fs->users;
    spin_unlock(&fs->lock);
    if (kill && fs != &init_fs)
        free_fs_struct(fs);
}

int current_umask(void) { return current->fs->umask; }

}  // extern "C"

extern "C" {
// Moves the root and working directory that pointed at old_root to
// new_root; without a task list only the caller's context (which kernel
// threads share) is reached.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
    struct fs_struct *fs = current->fs;
    if (fs->root.mnt == old_root->mnt && fs->root.dentry == old_root->dentry)
        set_fs_root(fs, new_root);
    if (fs->pwd.mnt == old_root->mnt && fs->pwd.dentry == old_root->dentry)
        set_fs_pwd(fs, new_root);
}
}
