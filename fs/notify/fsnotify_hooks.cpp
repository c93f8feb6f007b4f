// What the file layer reports: each hook turns one operation into the
// events of the object itself and of the directory that holds its name.
#include <vexlo/dcache.h>
#include <vexlo/fs.h>
#include <vexlo/fsnotify.h>
#include <vexlo/fsnotify_backend.h>
#include "../mount.h"

extern "C" {

// An event on an open file: to a watching parent first, then the file.
static noinline void file_event(struct file *file, u32 mask)
{
    const struct path *path = &file->f_path;
    struct inode *inode = file_inode(file);
    if (S_ISDIR(inode->i_mode))
        mask |= FSN_ISDIR;
    __fsnotify_parent(path, nullptr, mask);
    fsnotify(inode, mask, (void *)path, FSN_DATA_PATH, nullptr, 0);
}

// Nobody can hear of a read or write when the file's parent does not
// watch its children and neither the inode nor its mount carries a mark:
// every read and write of a pipe or an unwatched file ends here.
static inline bool file_unwatched(struct file *file)
{
    if (file->f_path.dentry->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED)
        return false;
    if (READ_ONCE(file_inode(file)->i_fsnotify_marks.first))
        return false;
    struct vfsmount *mnt = file->f_path.mnt;
    return !mnt || !READ_ONCE(real_mount(mnt)->mnt_fsnotify_marks.first);
}

void fsnotify_access(struct file *file)
{
    // Descriptors handed out with events report nothing themselves.
    if (!(file->f_mode & FMODE_NONOTIFY) && !file_unwatched(file))
        file_event(file, FSN_ACCESS);
}

void fsnotify_modify(struct file *file)
{
    if (!(file->f_mode & FMODE_NONOTIFY) && !file_unwatched(file))
        file_event(file, FSN_MODIFY);
}

void fsnotify_open(struct file *file)
{
    file_event(file, FSN_OPEN);
}

void fsnotify_close(struct file *file)
{
    if (!(file->f_mode & FMODE_NONOTIFY))
        file_event(file, (file->f_mode & FMODE_WRITE) ? FSN_CLOSE_WRITE : FSN_CLOSE_NOWRITE);
}

static void inode_event(struct dentry *dentry, u32 mask)
{
    struct inode *inode = dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        mask |= FSN_ISDIR;
    __fsnotify_parent(nullptr, dentry, mask);
    fsnotify(inode, mask, inode, FSN_DATA_INODE, nullptr, 0);
}

void fsnotify_xattr(struct dentry *dentry)
{
    inode_event(dentry, FSN_ATTRIB);
}

void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
    u32 mask = 0;
    if (ia_valid & (ATTR_UID | ATTR_GID | ATTR_MODE))
        mask |= FSN_ATTRIB;
    if (ia_valid & ATTR_SIZE)
        mask |= FSN_MODIFY;
    if ((ia_valid & ATTR_ATIME) && (ia_valid & ATTR_MTIME))
        mask |= FSN_ATTRIB;
    else if (ia_valid & ATTR_ATIME)
        mask |= FSN_ACCESS;
    else if (ia_valid & ATTR_MTIME)
        mask |= FSN_MODIFY;
    if (mask)
        inode_event(dentry, mask);
}

void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
    fsnotify(dir, FSN_CREATE, dentry->d_inode, FSN_DATA_INODE, dentry->d_name.name, 0);
}

void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
    fsnotify(dir, FSN_CREATE | FSN_ISDIR, dentry->d_inode, FSN_DATA_INODE, dentry->d_name.name, 0);
}

void fsnotify_link_count(struct inode *inode)
{
    fsnotify(inode, FSN_ATTRIB, inode, FSN_DATA_INODE, nullptr, 0);
}

void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
    fsnotify_link_count(inode);
    fsnotify(dir, FSN_CREATE, inode, FSN_DATA_INODE, new_dentry->d_name.name, 0);
}

void fsnotify_nameremove(struct dentry *dentry, int isdir)
{
    u32 mask = FSN_DELETE;
    if (isdir)
        mask |= FSN_ISDIR;
    __fsnotify_parent(nullptr, dentry, mask);
}

void fsnotify_inoderemove(struct inode *inode)
{
    fsnotify(inode, FSN_DELETE_SELF, inode, FSN_DATA_INODE, nullptr, 0);
    __fsnotify_inode_delete(inode);
}

void fsnotify_inode_delete(struct inode *inode)
{
    __fsnotify_inode_delete(inode);
}

void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const unsigned char *old_name,
                   int isdir, struct inode *target, struct dentry *moved)
{
    struct inode *source = moved->d_inode;
    u32 cookie = fsnotify_get_cookie();
    u32 old_mask = FSN_MOVED_FROM | FSN_EVENT_ON_CHILD,
        new_mask = FSN_MOVED_TO | FSN_EVENT_ON_CHILD;
    if (old_dir == new_dir)
        old_mask |= FSN_DN_RENAME;
    if (isdir) {
        old_mask |= FSN_ISDIR;
        new_mask |= FSN_ISDIR;
    }
    fsnotify(old_dir, old_mask, source, FSN_DATA_INODE, old_name, cookie);
    fsnotify(new_dir, new_mask, source, FSN_DATA_INODE, moved->d_name.name, cookie);
    if (target)
        fsnotify_link_count(target);
    if (source)
        fsnotify(source, FSN_MOVE_SELF, source, FSN_DATA_INODE, nullptr, 0);
}

} // extern "C"
