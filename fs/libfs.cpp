// Helpers for simple in-memory file systems: name-space operations over the
// dentry cache, directory listing from d_subdirs, pages held in the cache.
#include <asm/uaccess.h>
#include <vexlo/fs.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/slab.h>
#include "internal.h"

extern "C" {

int always_delete_dentry(const struct dentry *dentry) { return 1; }

static const struct dentry_operations simple_dentry_operations = {
    .delete_dentry = always_delete_dentry,
};

struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (dentry->d_name.len > NAME_MAX)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    if (!dentry->d_sb->s_d_op)
        d_set_d_op(dentry, &simple_dentry_operations);
    d_add(dentry, nullptr);
    return nullptr;
}

int simple_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
    return 0;
}

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    buf->f_type = dentry->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
    inc_nlink(inode);
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

int simple_empty(struct dentry *dentry)
{
    struct dentry *child;
    int ret = 0;
    spin_lock(&dentry->d_lock);
    list_for_each_entry(child, &dentry->d_subdirs, d_child) {
        if (child->d_inode && !d_unhashed(child))
            goto out;
    }
    ret = 1;
out:
    spin_unlock(&dentry->d_lock);
    return ret;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_fs_time(inode->i_sb);
    drop_nlink(inode);
    dput(dentry);
    return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(dentry->d_inode);
    simple_unlink(dir, dentry);
    drop_nlink(dir);
    return 0;
}

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry)
{
    struct inode *inode = old_dentry->d_inode;
    int they_are_dirs = d_is_dir(old_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (new_dentry->d_inode) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(new_dentry->d_inode);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
        current_fs_time(old_dir->i_sb);
    return 0;
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    int error = inode_change_ok(inode, iattr);
    if (error)
        return error;
    if (iattr->ia_valid & ATTR_SIZE)
        truncate_setsize(inode, iattr->ia_size);
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

int simple_readpage(struct file *file, struct page *page)
{
    clear_highpage(page);
    flush_dcache_page(page);
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                       unsigned flags, struct page **pagep, void **fsdata)
{
    unsigned long index = pos >> PAGE_CACHE_SHIFT;
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    if (!PageUptodate(page) && (len != PAGE_CACHE_SIZE)) {
        unsigned from = pos & (PAGE_CACHE_SIZE - 1);
        zero_user_segments(page, 0, from, from + len, PAGE_CACHE_SIZE);
    }
    return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                     unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = static_cast<struct address_space *>(page->mapping)->host;
    loff_t last_pos = pos + copied;
    if (!PageUptodate(page)) {
        if (copied < len) {
            unsigned from = pos & (PAGE_CACHE_SIZE - 1);
            zero_user(page, from + copied, len - copied);
        }
        SetPageUptodate(page);
    }
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);
    set_page_dirty(page);
    unlock_page(page);
    page_cache_release(page);
    return copied;
}

/* Directory listing over d_subdirs: a cursor dentry marks the place. */
int dcache_dir_open(struct inode *inode, struct file *file)
{
    static const struct qstr cursor_name = QSTR_INIT(".", 1);
    file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
    dput(static_cast<struct dentry *>(file->private_data));
    return 0;
}

static unsigned char dt_type(struct inode *inode) { return (inode->i_mode >> 12) & 15; }

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
    struct list_head *p, *q = &cursor->d_child;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, dentry->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    spin_lock(&dentry->d_lock);
    if (ctx->pos == 2)
        list_move(q, &dentry->d_subdirs);
    for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
        struct dentry *next = list_entry(p, struct dentry, d_child);
        if (d_unhashed(next) || !next->d_inode)
            continue;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), next->d_name.len,
                      next->d_inode->i_ino, dt_type(next->d_inode)))
            return 0;
        spin_lock(&dentry->d_lock);
        list_move(q, p);
        p = q;
        ctx->pos++;
    }
    spin_unlock(&dentry->d_lock);
    return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
    if (whence == SEEK_CUR)
        offset += file->f_pos;
    else if (whence != SEEK_SET)
        return -EINVAL;
    if (offset < 0)
        return -EINVAL;
    file->f_pos = offset;
    return offset;
}

ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos) { return -EISDIR; }

int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync) { return 0; }

const struct file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

int simple_open(struct inode *inode, struct file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

int generic_file_open(struct inode *inode, struct file *filp) { return 0; }


/* Pages of an anonymous inode's mapping are never written back: dirtying
 * one only marks it. */
static const struct address_space_operations anon_aops = {
    .set_page_dirty = __set_page_dirty_no_writeback,
};

struct inode *alloc_anon_inode(struct super_block *s)
{
    struct inode *inode = new_inode_pseudo(s);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    inode->i_ino = get_next_ino();
    inode->i_mapping->a_ops = &anon_aops;
    // Marked dirty so that marking it dirty again never queues it for writeback.
    inode->i_state = I_DIRTY;
    inode->i_mode = S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_flags |= S_PRIVATE;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
    return inode;
}

namespace {
struct pseudo_args {
    const struct super_operations *ops;
    const struct dentry_operations *dops;
    unsigned long magic;
    const char *root_name;  // null: "/"
};

int pseudo_fill_super(struct super_block *s, void *data, int silent)
{
    auto *a = static_cast<const pseudo_args *>(data);
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = a->magic;
    // A pseudo file system without operations of its own still answers statfs.
    static const struct super_operations pseudo_default_ops = {.statfs = simple_statfs};
    s->s_op = a->ops ? a->ops : &pseudo_default_ops;
    s->s_d_op = a->dops;
    s->s_time_gran = 1;
    struct inode *root = new_inode(s);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
    if (!a->root_name) {
        s->s_root = d_make_root(root);
        return s->s_root ? 0 : -ENOMEM;
    }
    struct qstr name = QSTR_INIT(a->root_name, static_cast<u32>(strlen(a->root_name)));
    s->s_root = d_alloc_pseudo(s, &name);
    if (!s->s_root) {
        iput(root);
        return -ENOMEM;
    }
    d_instantiate(s->s_root, root);
    return 0;
}
}  // namespace

// An internal file system that user space can never mount: one root
// directory, the caller's operations and magic.
struct dentry *mount_pseudo_flags(struct file_system_type *fs_type, int flags, const struct super_operations *ops,
                                  const struct dentry_operations *dops, unsigned long magic)
{
    pseudo_args a = {ops, dops, magic, nullptr};
    return mount_nodev(fs_type, flags | MS_NOUSER, &a, pseudo_fill_super);
}

struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name, const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic)
{
    pseudo_args a = {ops, dops, magic, name};
    return mount_nodev(fs_type, MS_NOUSER, &a, pseudo_fill_super);
}

// Buffers at a file position: the part of [0, available) from *ppos on.
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (pos >= (loff_t)available || !count)
        return 0;
    count = min(count, available - (size_t)pos);
    size_t left = copy_to_user(to, static_cast<const char *>(from) + pos, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + count;
    return count;
}

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from,
                               size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (pos >= (loff_t)available || !count)
        return 0;
    count = min(count, available - (size_t)pos);
    size_t left = copy_from_user(static_cast<char *>(to) + pos, from, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + count;
    return count;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
                                size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (pos >= (loff_t)available)
        return 0;
    count = min(count, available - (size_t)pos);
    memcpy(to, static_cast<const char *>(from) + pos, count);
    *ppos = pos + count;
    return count;
}

static DEFINE_SPINLOCK(pin_fs_lock); // every pinned internal mount and its count

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
    struct vfsmount *mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (!*mount) {
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(mnt))
            return PTR_ERR(mnt);
        spin_lock(&pin_fs_lock);
        if (!*mount)
            *mount = mnt;
    }
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    // A mount that lost the race goes away here.
    if (mnt)
        mntput(mnt);
    return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
    struct vfsmount *mnt;
    {
        vx::spin_guard g(pin_fs_lock);
        mnt = *mount;
        if (!--*count)
            *mount = nullptr;
    }
    mntput(mnt);
}

void kfree_put_link(struct dentry *dentry, struct walk_state *nd, void *cookie)
{
    char *s = nd_get_link(nd);
    if (!IS_ERR(s))
        kfree(s);
}

int simple_nosetlease(struct file *filp, long arg, struct file_lock **flp, void **priv)
{
    return -EINVAL;
}

}  // extern "C"
