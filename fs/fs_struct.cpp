// A task's root and working directory.
#include <vexlo/fs.h>
#include <vexlo/fs_struct.h>
#include <vexlo/mount.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/seqcount.h>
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
    write_seqcount_begin(&fs->seq);
    struct path old_root = fs->root;
    fs->root = *path;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old_root.dentry)
        path_put(&old_root);
}

void set_fs_pwd(struct fs_struct *fs, const struct path *path)
{
    path_get(path);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    struct path old_pwd = fs->pwd;
    fs->pwd = *path;
    write_seqcount_end(&fs->seq);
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
    // Under the task's lock: readers of another task's record (the pivot
    // walk, /proc) never see it freed under them.
    task_lock(tsk);
    spin_lock(&fs->lock);
    tsk->fs = nullptr;
    int kill = !--fs->users;
    spin_unlock(&fs->lock);
    task_unlock(tsk);
    if (kill && fs != &init_fs)
        free_fs_struct(fs);
}

int current_umask(void) { return current->fs->umask; }

// Gives the current task a record of its own, shared or not.
int unshare_fs_struct(void)
{
    struct fs_struct *fs = current->fs;
    struct fs_struct *new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;
    int kill;
    task_lock(current);
    spin_lock(&fs->lock);
    kill = !--fs->users;
    current->fs = new_fs;
    spin_unlock(&fs->lock);
    task_unlock(current);
    if (kill && fs != &init_fs)
        free_fs_struct(fs);
    return 0;
}

// Stacked file systems mirror their lower inode's size and attributes.
void fsstack_copy_inode_size(struct inode *dst, struct inode *src)
{
    loff_t i_size = i_size_read(src);
    blkcnt_t i_blocks;
    {
        vx::spin_guard g(src->i_lock);
        i_blocks = src->i_blocks;
    }
    vx::spin_guard g(dst->i_lock);
    i_size_write(dst, i_size);
    dst->i_blocks = i_blocks;
}

void fsstack_copy_attr_all(struct inode *dest, const struct inode *src)
{
    dest->i_mode = src->i_mode;
    dest->i_uid = src->i_uid;
    dest->i_gid = src->i_gid;
    dest->i_rdev = src->i_rdev;
    dest->i_atime = src->i_atime;
    dest->i_mtime = src->i_mtime;
    dest->i_ctime = src->i_ctime;
    dest->i_blkbits = src->i_blkbits;
    dest->i_flags = src->i_flags;
    set_nlink(dest, src->i_nlink);
}

}  // extern "C"

extern "C" {
static int replace_path(struct path *p, const struct path *old, const struct path *new_path)
{
    if (p->dentry != old->dentry || p->mnt != old->mnt)
        return 0;
    *p = *new_path;
    return 1;
}

// Moves every task whose root or working directory is exactly old_root to
// new_root (a pivoted root). References on the new root are taken under
// the locks; those on the old one are dropped once no lock is held.
void chroot_fs_refs(const struct path *old_root, const struct path *new_root)
{
    int count = 0;
    struct task_struct *g, *p;
    read_lock(&tasklist_lock);
    for (g = &init_task;;) {
        for_each_thread(g, p) {
            task_lock(p);
            struct fs_struct *fs = p->fs;
            if (fs) {
                int hits = 0;
                spin_lock(&fs->lock);
                write_seqcount_begin(&fs->seq);
                hits += replace_path(&fs->root, old_root, new_root);
                hits += replace_path(&fs->pwd, old_root, new_root);
                write_seqcount_end(&fs->seq);
                while (hits--) {
                    count++;
                    path_get(new_root);
                }
                spin_unlock(&fs->lock);
            }
            task_unlock(p);
        }
        g = list_entry(g->tasks.next, struct task_struct, tasks);
        if (g == &init_task)
            break;
    }
    read_unlock(&tasklist_lock);
    while (count--)
        path_put(old_root);
}
}
