// Helpers for simple in-memory file systems: name-space operations over the
// dentry cache, directory listing from d_subdirs, pages held in the cache.
#include <asm/uaccess.h>
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/exportfs.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/mutex.h>
#include <vexlo/sprintf.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/slab.h>
#include "internal.h"

extern "C" {

int always_delete_dentry(const struct dentry *dentry) { return 1; }

const struct dentry_operations simple_dentry_operations = {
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

const struct super_operations simple_super_operations = {
    .statfs = simple_statfs,
};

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

static bool simple_positive(const struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

int simple_empty(struct dentry *dentry)
{
    struct dentry *child;
    int ret = 1;
    vx::spin_guard g(dentry->d_lock);
    list_for_each_entry(child, &dentry->d_subdirs, d_child) {
        vx::spin_guard c(child->d_lock);
        if (simple_positive(child)) {
            ret = 0;
            break;
        }
    }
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

// "." and ".." at positions 0 and 1; false when the caller's buffer is full.
static bool dir_emit_dots_locked(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dentry->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        unsigned long ino;
        {
            vx::spin_guard g(dentry->d_lock);
            ino = dentry->d_parent->d_inode->i_ino;
        }
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
    struct list_head *p, *q = &cursor->d_child;
    if (!dir_emit_dots_locked(file, ctx))
        return 0;
    spin_lock(&dentry->d_lock);
    if (ctx->pos == 2)
        list_move(q, &dentry->d_subdirs);
    for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
        struct dentry *next = list_entry(p, struct dentry, d_child);
        spin_lock(&next->d_lock);
        if (!simple_positive(next)) {
            spin_unlock(&next->d_lock);
            continue;
        }
        spin_unlock(&next->d_lock);
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), next->d_name.len,
                      next->d_inode->i_ino, dt_type(next->d_inode)))
            return 0;
        spin_lock(&dentry->d_lock);
        spin_lock(&next->d_lock);
        // Resume right after the entry just emitted, whatever changed meanwhile.
        list_move(q, p);
        spin_unlock(&next->d_lock);
        p = q;
        ctx->pos++;
    }
    spin_unlock(&dentry->d_lock);
    return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
    struct dentry *dentry = file->f_path.dentry;
    mutex_lock(&dentry->d_inode->i_mutex);
    if (whence == SEEK_CUR)
        offset += file->f_pos;
    else if (whence != SEEK_SET)
        offset = -1;
    if (offset < 0) {
        mutex_unlock(&dentry->d_inode->i_mutex);
        return -EINVAL;
    }
    if (offset != file->f_pos) {
        file->f_pos = offset;
        if (file->f_pos >= 2) {
            // Put the cursor behind the (offset - 2)th positive child.
            struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
            loff_t n = file->f_pos - 2;
            vx::spin_guard g(dentry->d_lock);
            list_del(&cursor->d_child);
            struct list_head *p = dentry->d_subdirs.next;
            while (n && p != &dentry->d_subdirs) {
                struct dentry *next = list_entry(p, struct dentry, d_child);
                spin_lock(&next->d_lock);
                if (simple_positive(next))
                    n--;
                spin_unlock(&next->d_lock);
                p = p->next;
            }
            list_add_tail(&cursor->d_child, p);
        }
    }
    mutex_unlock(&dentry->d_inode->i_mutex);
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


/* Pages of an anonymous inode's mapping are never written back, so
 * dirtying one changes nothing. */
int anon_set_page_dirty(struct page *page) { return 0; }

static const struct address_space_operations anon_aops = {
    .set_page_dirty = anon_set_page_dirty,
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
    s->s_maxbytes = MAX_LFS_FILESIZE_RAMFS;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = a->magic;
    s->s_op = a->ops ? a->ops : &simple_super_operations;
    s->s_time_gran = 1;
    struct inode *root = new_inode(s);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = current_fs_time(s);
    if (!a->root_name) {
        s->s_root = d_make_root(root);
    } else {
        struct qstr name = QSTR_INIT(a->root_name, static_cast<u32>(strlen(a->root_name)));
        s->s_root = d_alloc_pseudo(s, &name);
        if (!s->s_root)
            iput(root);
        else
            d_instantiate(s->s_root, root);
    }
    if (!s->s_root)
        return -ENOMEM;
    // Only dentries made after the root get the file system's operations.
    s->s_d_op = a->dops;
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

/* Permanently empty directories: nothing can be created, looked up or
 * changed in them, and reading shows only the dots. */
static struct dentry *empty_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
}

static int empty_dir_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    generic_fillattr(dentry->d_inode, stat);
    return 0;
}

static int empty_dir_setattr(struct dentry *dentry, struct iattr *attr) { return -EPERM; }

static int empty_dir_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                              int flags)
{
    return -EOPNOTSUPP;
}

static ssize_t empty_dir_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
    return -EOPNOTSUPP;
}

static int empty_dir_removexattr(struct dentry *dentry, const char *name) { return -EOPNOTSUPP; }

static ssize_t empty_dir_listxattr(struct dentry *dentry, char *list, size_t size) { return -EOPNOTSUPP; }

static const struct inode_operations empty_dir_inode_operations = {
    .lookup = empty_dir_lookup,
    .permission = generic_permission,
    .setattr = empty_dir_setattr,
    .getattr = empty_dir_getattr,
    .setxattr = empty_dir_setxattr,
    .getxattr = empty_dir_getxattr,
    .listxattr = empty_dir_listxattr,
    .removexattr = empty_dir_removexattr,
};

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
    // Only the two dots: positions 0..2.
    return generic_file_llseek_size(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
    dir_emit_dots_locked(file, ctx);
    return 0;
}

static const struct file_operations empty_dir_operations = {
    .llseek = empty_dir_llseek,
    .read = generic_read_dir,
    .iterate = empty_dir_readdir,
    .fsync = noop_fsync,
};

void make_empty_dir_inode(struct inode *inode)
{
    set_nlink(inode, 2);
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
    inode->i_uid = 0;
    inode->i_gid = 0;
    inode->i_rdev = 0;
    inode->i_size = 0;
    inode->i_blkbits = PAGE_SHIFT;
    inode->i_blocks = 0;
    inode->i_op = &empty_dir_inode_operations;
    inode->i_fop = &empty_dir_operations;
}

bool is_empty_dir_inode(struct inode *inode)
{
    return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

/* A super block filled from a table of files: the index of an entry is its
 * inode number, the root takes number 1. */
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;
    struct inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    struct dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    for (int i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;
        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files array"
                                "with an index of 1!\n",
                   __func__, s->s_type->name);
        struct dentry *dentry = d_alloc_name(root, files->name);
        if (!dentry)
            goto out;
        inode = new_inode(s);
        if (!inode) {
            dput(dentry);
            goto out;
        }
        inode->i_mode = S_IFREG | files->mode;
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(s);
        inode->i_fop = files->ops;
        inode->i_ino = i;
        d_add(dentry, inode);
    }
    s->s_root = root;
    return 0;
out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

/* Transaction files: a write stores the request in a page of the open file,
 * the reads that follow return the reply left in the same page. */
struct simple_transaction_argresp {
    s32 size;
    char data[];
};
static_assert(sizeof(struct simple_transaction_argresp) == 4);

static DEFINE_SPINLOCK(simple_transaction_lock);  // attaching a page to an open file

char *simple_transaction_get(struct file *file, const char *buf, size_t size)
{
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return static_cast<char *>(ERR_PTR(-EFBIG));
    auto *ar = reinterpret_cast<struct simple_transaction_argresp *>(get_zeroed_page(GFP_KERNEL));
    if (!ar)
        return static_cast<char *>(ERR_PTR(-ENOMEM));
    {
        vx::spin_guard g(simple_transaction_lock);
        // One transaction per open file.
        if (file->private_data) {
            free_page(reinterpret_cast<unsigned long>(ar));
            return static_cast<char *>(ERR_PTR(-EBUSY));
        }
        file->private_data = ar;
    }
    if (copy_from_user(ar->data, buf, size))
        return static_cast<char *>(ERR_PTR(-EFAULT));
    return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
    auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
    // The reply's bytes are in place before a reader can see its length.
    smp_mb();
    ar->size = static_cast<s32>(n);
}

ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos)
{
    auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
    free_page(reinterpret_cast<unsigned long>(file->private_data));
    return 0;
}

/* Attribute files: one value as text. A read at position 0 formats it, later
 * reads of the same open file continue from that text; a write parses and
 * sets it. */
struct simple_attr {
    int (*get)(void *, u64 *);
    int (*set)(void *, u64);
    char get_buf[24];
    char set_buf[24];
    void *data;
    const char *fmt;
    struct mutex mutex;  // the reads and writes of one open file
};

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt)
{
    auto *attr = static_cast<struct simple_attr *>(kmalloc(sizeof(struct simple_attr), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = inode->i_private;
    attr->fmt = fmt;
    attr->get_buf[0] = 0;
    mutex_init(&attr->mutex);
    file->private_data = attr;
    return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    auto *attr = static_cast<struct simple_attr *>(file->private_data);
    if (!attr->get)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    size_t size;
    if (*ppos) {
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, static_cast<unsigned long long>(val));
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos)
{
    auto *attr = static_cast<struct simple_attr *>(file->private_data);
    if (!attr->set)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    size_t size = min(sizeof(attr->set_buf) - 1, len);
    ret = -EFAULT;
    if (!copy_from_user(attr->set_buf, buf, size)) {
        attr->set_buf[size] = '\0';
        u64 val = simple_strtoll(attr->set_buf, nullptr, 0);
        ret = attr->set(attr->data, val);
        if (ret == 0)
            ret = len;  // the whole write is claimed
    }
    mutex_unlock(&attr->mutex);
    return ret;
}

/* File handles of the plain form: inode number and generation, and the
 * parent's after them. */
struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
    struct inode *inode = nullptr;
    if (fh_len < 2)
        return nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
        inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
        break;
    }
    return d_obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    struct inode *(*get_inode)(struct super_block *sb, u64 ino, u32 gen))
{
    struct inode *inode = nullptr;
    if (fh_len <= 2)
        return nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN_PARENT:
        inode = get_inode(sb, fid->i32.parent_ino, (fh_len > 3 ? fid->i32.parent_gen : 0));
        break;
    }
    return d_obtain_alias(inode);
}

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    int err = filemap_write_and_wait_range(inode->i_mapping, start, end);
    if (err)
        return err;
    mutex_lock(&inode->i_mutex);
    int ret = sync_mapping_buffers(inode->i_mapping);
    if ((inode->i_state & I_DIRTY_ALL) && (!datasync || (inode->i_state & I_DIRTY_DATASYNC))) {
        err = sync_inode_metadata(inode, 1);
        if (ret == 0)
            ret = err;
    }
    mutex_unlock(&inode->i_mutex);
    return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    int err = __generic_file_fsync(file, start, end, datasync);
    if (err)
        return err;
    if (!inode->i_sb->s_bdev)
        return 0;
    return blkdev_issue_flush(inode->i_sb->s_bdev, GFP_KERNEL, nullptr);
}

/* Whether a file system of 2^bits-byte blocks can address the given number
 * of blocks: in 512-byte sectors and in page-cache indexes. */
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (unlikely(num_blocks == 0))
        return 0;
    if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
        return -EINVAL;
    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
    if (unlikely(last_fs_block > (~0ULL >> (blocksize_bits - 9))) || unlikely(last_fs_page > 0xffffffffULL))
        return -EFBIG;
    return 0;
}

}  // extern "C"
