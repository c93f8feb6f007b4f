// tmpfs: files whose data lives only in the page cache, with per-mount
// page and inode limits, seals, hole punching and preallocation, and the
// unlinked kernel files behind memfd and shared anonymous memory. There is
// no swap, so a page once allocated stays in memory until truncated.
#include <asm/uaccess.h>
#include <vexlo/cmdline.h>
#include <vexlo/cred.h>
#include <vexlo/dcache.h>
#include <vexlo/rcupdate.h>
#include <vexlo/ctype.h>
#include <vexlo/sprintf.h>
#include <vexlo/time.h>
#include <uapi/asm/fcntl.h>
#include <vexlo/init.h>
#include <vexlo/math64.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mount.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/pagevec.h>
#include <vexlo/swap.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

#define BOGO_DIRENT_SIZE 20
#define SHORT_SYMLINK_LEN 128
#define SHMEM_MAX_BYTES 0x7ffffffffffLL
#define SHMEM_MAX_INDEX 0x7fffffffUL

extern "C" {

// The text of mount listings (the sequential-text buffer of the files layer).
int seq_printf(struct seq_file *m, const char *fmt, ...);

static struct vfsmount *shm_mnt;
static struct kmem_cache *shmem_inode_cachep;
extern const struct super_operations shmem_ops;
extern const struct address_space_operations shmem_aops;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
    return static_cast<struct shmem_sb_info *>(sb->s_fs_info);
}

static unsigned long shmem_default_max_blocks(void) { return totalram_pages / 2; }
static unsigned long shmem_default_max_inodes(void) { return totalram_pages / 2; }

static int shmem_reserve_inode(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_lock(&sbinfo->stat_lock);
        if (!sbinfo->free_inodes) {
            spin_unlock(&sbinfo->stat_lock);
            return -ENOSPC;
        }
        sbinfo->free_inodes--;
        spin_unlock(&sbinfo->stat_lock);
    }
    return 0;
}

static void shmem_free_inode(struct super_block *sb)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    if (sbinfo->max_inodes) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->free_inodes++;
        spin_unlock(&sbinfo->stat_lock);
    }
}

// Gives back the pages the page cache no longer holds (truncated or
// punched out) to the instance's count. Called with info->lock held.
static void shmem_recalc_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    long freed = info->alloced - info->swapped - inode->i_mapping->nrpages;
    if (freed > 0) {
        struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
        if (sbinfo->max_blocks) {
            spin_lock(&sbinfo->stat_lock);
            sbinfo->used_blocks -= freed;
            spin_unlock(&sbinfo->stat_lock);
        }
        info->alloced -= freed;
        inode->i_blocks -= freed * (PAGE_SIZE / 512);
    }
}

bool shmem_mapping(struct address_space *mapping)
{
    return mapping->host && mapping->host->i_sb->s_op == &shmem_ops;
}

/* Pages. */

int shmem_getpage_gfp(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp,
                      gfp_t gfp, int *fault_type)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    struct page *page;
    bool alloced = false;
    int error;
    if (index > SHMEM_MAX_INDEX)
        return -EFBIG;
repeat:
    page = find_lock_entry(mapping, index);
    if (sgp != SGP_WRITE && sgp != SGP_FALLOC &&
        (static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(inode)) {
        error = -EINVAL;
        goto unlock;
    }
    if (page) {
        if (sgp == SGP_WRITE)
            SetPageReferenced(page);
        if (PageUptodate(page)) {
            *pagep = page;
            return 0;
        }
        if (sgp == SGP_READ) {
            // A preallocated page that was never written reads as a hole.
            unlock_page(page);
            put_page(page);
            page = nullptr;
        } else if (sgp == SGP_WRITE || sgp == SGP_FALLOC) {
            *pagep = page;
            return 0;
        } else {
            goto clear;
        }
    }
    if (sgp == SGP_READ) {
        *pagep = nullptr;
        return 0;
    }
    if (sbinfo->max_blocks) {
        spin_lock(&sbinfo->stat_lock);
        if (sbinfo->used_blocks >= static_cast<long>(sbinfo->max_blocks)) {
            spin_unlock(&sbinfo->stat_lock);
            return -ENOSPC;
        }
        sbinfo->used_blocks++;
        spin_unlock(&sbinfo->stat_lock);
    }
    page = alloc_page(gfp);
    if (!page) {
        error = -ENOMEM;
        goto unacct;
    }
    __SetPageSwapBacked(page);  // memory-backed: reclaimed like anonymous pages
    ClearPageUptodate(page);  // a preallocated page is a hole until written
    ClearPageDirty(page);
    error = add_to_page_cache_lru(page, mapping, index, gfp);
    put_page(page);  // the page cache holds it now; the lookup reference below
    if (error) {
        if (error == -EEXIST) {
            if (sbinfo->max_blocks) {
                spin_lock(&sbinfo->stat_lock);
                sbinfo->used_blocks--;
                spin_unlock(&sbinfo->stat_lock);
            }
            goto repeat;
        }
        goto unacct;
    }
    get_page(page);
    if (sgp == SGP_WRITE)
        SetPageReferenced(page);
    spin_lock(&info->lock);
    info->alloced++;
    inode->i_blocks += PAGE_SIZE / 512;
    shmem_recalc_inode(inode);
    spin_unlock(&info->lock);
    alloced = true;
    if (sgp == SGP_WRITE || sgp == SGP_FALLOC) {
        *pagep = page;
        return 0;
    }
clear:
    clear_highpage(page);
    flush_dcache_page(page);
    SetPageUptodate(page);
    if (sgp == SGP_DIRTY)
        set_page_dirty(page);
    if ((static_cast<loff_t>(index) << PAGE_SHIFT) >= i_size_read(inode)) {
        // Truncated while we were getting it.
        if (alloced) {
            ClearPageDirty(page);
            delete_from_page_cache(page);
            spin_lock(&info->lock);
            shmem_recalc_inode(inode);
            spin_unlock(&info->lock);
        }
        error = -EINVAL;
        goto unlock;
    }
    *pagep = page;
    return 0;
unacct:
    if (sbinfo->max_blocks) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->used_blocks--;
        spin_unlock(&sbinfo->stat_lock);
    }
    return error;
unlock:
    if (page) {
        unlock_page(page);
        put_page(page);
    }
    return error;
}

static int shmem_getpage(struct inode *inode, unsigned long index, struct page **pagep, enum sgp_type sgp)
{
    return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), nullptr);
}

// A tmpfs file's page for a kernel user of its data: read in or allocated,
// returned referenced and unlocked.
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp)
{
    BUG_ON(mapping->a_ops != &shmem_aops);
    struct page *page;
    int error = shmem_getpage_gfp(mapping->host, index, &page, SGP_CACHE, gfp, nullptr);
    if (error)
        return (struct page *)ERR_PTR(error);
    unlock_page(page);
    return page;
}

// Removes the pages of [lstart, lend] (lend -1: to the end); with unfalloc
// only the preallocated pages that were never written.
static void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    if (unfalloc) {
        unsigned long start = (lstart + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long end = lend == -1 ? ~0UL : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);
        for (unsigned long index = start; index < end; index++) {
            struct page *page = find_lock_page(mapping, index);
            if (!page)
                continue;
            if (!PageUptodate(page) && page->mapping == mapping) {
                ClearPageDirty(page);
                delete_from_page_cache(page);
            }
            unlock_page(page);
            put_page(page);
        }
    } else {
        truncate_inode_pages_range(mapping, lstart, lend);
    }
    spin_lock(&info->lock);
    shmem_recalc_inode(inode);
    spin_unlock(&info->lock);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    shmem_undo_range(inode, lstart, lend, false);
    inode->i_ctime = inode->i_mtime = current_kernel_time();
}

/* Page-cache operations. */

static int shmem_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                             unsigned flags, struct page **pagep, void **fsdata)
{
    struct inode *inode = mapping->host;
    struct shmem_inode_info *info = SHMEM_I(inode);
    if (info->seals & (F_SEAL_WRITE | F_SEAL_GROW)) {
        if (info->seals & F_SEAL_WRITE)
            return -EPERM;
        if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
            return -EPERM;
    }
    return shmem_getpage(inode, pos >> PAGE_SHIFT, pagep, SGP_WRITE);
}

static int shmem_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                           unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    if (pos + copied > inode->i_size)
        i_size_write(inode, pos + copied);
    if (!PageUptodate(page)) {
        if (copied < PAGE_SIZE) {
            unsigned from = pos & (PAGE_SIZE - 1);
            zero_user_segments(page, 0, from, from + copied, PAGE_SIZE);
        }
        SetPageUptodate(page);
    }
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
    return copied;
}

const struct address_space_operations shmem_aops = {
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
};

/* File operations. */

static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file_inode(file);
    struct address_space *mapping = inode->i_mapping;
    loff_t *ppos = &iocb->ki_pos;
    enum sgp_type sgp = iter_is_iovec(to) ? SGP_READ : SGP_DIRTY;
    unsigned long index = *ppos >> PAGE_SHIFT;
    unsigned long offset = *ppos & (PAGE_SIZE - 1);
    ssize_t retval = 0;
    int error = 0;
    for (;;) {
        loff_t i_size = i_size_read(inode);
        unsigned long end_index = i_size >> PAGE_SHIFT;
        if (index > end_index)
            break;
        if (index == end_index && (i_size & (PAGE_SIZE - 1)) <= offset)
            break;
        struct page *page = nullptr;
        error = shmem_getpage(inode, index, &page, sgp);
        if (error) {
            if (error == -EINVAL)
                error = 0;
            break;
        }
        if (page)
            unlock_page(page);
        unsigned long nr = PAGE_SIZE;
        i_size = i_size_read(inode);
        end_index = i_size >> PAGE_SHIFT;
        if (index == end_index) {
            nr = i_size & (PAGE_SIZE - 1);
            if (nr <= offset) {
                if (page)
                    put_page(page);
                break;
            }
        }
        nr -= offset;
        size_t ret;
        if (page) {
            if (mapping_writably_mapped(mapping))
                flush_dcache_page(page);
            if (!offset)
                SetPageReferenced(page);
            ret = copy_page_to_iter(page, offset, nr, to);
            put_page(page);
        } else {
            // A hole reads as zeroes without allocating anything.
            ret = iov_iter_zero(nr, to);
        }
        retval += ret;
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;
        if (!iov_iter_count(to))
            break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
    }
    *ppos = (static_cast<loff_t>(index) << PAGE_SHIFT) + offset;
    file_accessed(file);
    return retval ? retval : error;
}

// The first page index at or after index that is data (whence SEEK_DATA)
// or a hole (SEEK_HOLE), or end when there is none before it.
static unsigned long shmem_seek_hole_data(struct address_space *mapping, unsigned long index,
                                          unsigned long end, int whence)
{
    for (; index < end; index++) {
        struct page *page = find_get_entry(mapping, index);
        bool data = page && PageUptodate(page);
        if (page)
            put_page(page);
        if (data == (whence == SEEK_DATA))
            return index;
    }
    return end;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, i_size_read(inode));
    inode_lock(inode);
    loff_t size = i_size_read(inode);
    if (offset < 0) {
        offset = -EINVAL;
    } else if (offset >= size) {
        offset = -ENXIO;
    } else {
        unsigned long start = offset >> PAGE_SHIFT;
        unsigned long end = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        unsigned long found = shmem_seek_hole_data(mapping, start, end, whence);
        loff_t new_offset = static_cast<loff_t>(found) << PAGE_SHIFT;
        if (new_offset > offset) {
            if (new_offset < size)
                offset = new_offset;
            else if (whence == SEEK_DATA)
                offset = -ENXIO;
            else
                offset = size;
        }
    }
    if (offset >= 0)
        offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
    inode_unlock(inode);
    return offset;
}

static long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    struct shmem_inode_info *info = SHMEM_I(inode);
    long error;
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    inode_lock(inode);
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        if (info->seals & F_SEAL_WRITE) {
            error = -EPERM;
            goto out;
        }
        shmem_truncate_range(inode, offset, offset + len - 1);
        error = 0;
        goto out;
    }
    {
        error = inode_newsize_ok(inode, offset + len);
        if (error)
            goto out;
        if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
            error = -EPERM;
            goto out;
        }
        unsigned long start = offset >> PAGE_SHIFT;
        unsigned long end = (offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
            error = -ENOSPC;
            goto out;
        }
        for (unsigned long index = start; index < end; index++) {
            struct page *page;
            if (signal_pending(current))
                error = -EINTR;
            else
                error = shmem_getpage(inode, index, &page, SGP_FALLOC);
            if (error) {
                // Take back exactly the pages this call added.
                shmem_undo_range(inode, static_cast<loff_t>(start) << PAGE_SHIFT,
                                 (static_cast<loff_t>(index) << PAGE_SHIFT) - 1, true);
                goto out;
            }
            set_page_dirty(page);
            unlock_page(page);
            put_page(page);
            cond_resched();
        }
        if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
            i_size_write(inode, offset + len);
        inode->i_ctime = current_kernel_time();
    }
out:
    inode_unlock(inode);
    return error;
}

// A fault brings the page in as the page cache holds it (allocated and
// cleared on first touch); the fault path maps it locked.
static int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct inode *inode = file_inode(vma->vm_file);
    int error =
        shmem_getpage_gfp(inode, vmf->pgoff, &vmf->page, SGP_CACHE, mapping_gfp_mask(inode->i_mapping), nullptr);
    if (error)
        return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    return VM_FAULT_LOCKED;  // no swap, so never a major fault
}

const struct vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
};

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
    file_accessed(file);
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

const struct file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .fallocate = shmem_fallocate,
};

/* Inodes. */

static int shmem_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    struct shmem_inode_info *info = SHMEM_I(inode);
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        loff_t oldsize = inode->i_size;
        loff_t newsize = attr->ia_size;
        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
            (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;
        if (newsize != oldsize) {
            i_size_write(inode, newsize);
            inode->i_ctime = inode->i_mtime = current_kernel_time();
        }
        if (newsize < oldsize)
            shmem_truncate_range(inode, newsize, -1);
    }
    struct iattr rest = *attr;
    rest.ia_valid &= ~ATTR_SIZE;
    setattr_copy(inode, &rest);
    return 0;
}

const struct inode_operations shmem_inode_operations = {
    .setattr = shmem_setattr,
};
const struct inode_operations shmem_special_inode_operations = {};

struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
                              unsigned long flags)
{
    if (shmem_reserve_inode(sb))
        return nullptr;
    struct inode *inode = new_inode(sb);
    if (!inode) {
        shmem_free_inode(sb);
        return nullptr;
    }
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_blocks = 0;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_generation = get_seconds();
    struct shmem_inode_info *info = SHMEM_I(inode);
    spin_lock_init(&info->lock);
    info->seals = F_SEAL_SEAL;
    info->flags = flags & VM_NORESERVE;
    info->alloced = 0;
    info->swapped = 0;
    INIT_LIST_HEAD(&info->swaplist);
    INIT_LIST_HEAD(&info->xattrs);
    switch (mode & S_IFMT) {
    default:
        inode->i_op = &shmem_special_inode_operations;
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_mapping->a_ops = &shmem_aops;
        inode->i_op = &shmem_inode_operations;
        inode->i_fop = &shmem_file_operations;
        break;
    case S_IFDIR:
        inc_nlink(inode);
        inode->i_size = 2 * BOGO_DIRENT_SIZE;
        inode->i_op = &shmem_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        break;
    case S_IFLNK:
        break;
    }
    return inode;
}

static int shmem_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, dev, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = current_kernel_time();
    d_instantiate(dentry, inode);
    dget(dentry);  // pinned for the life of the name
    return 0;
}

static int shmem_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = shmem_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (error)
        return error;
    inc_nlink(dir);
    return 0;
}

static int shmem_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
    return shmem_mknod(dir, dentry, mode | S_IFREG, 0);
}

static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    int ret = shmem_reserve_inode(inode->i_sb);
    if (ret)
        return ret;
    dir->i_size += BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
    inc_nlink(inode);
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
        shmem_free_inode(inode->i_sb);
    dir->i_size -= BOGO_DIRENT_SIZE;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_kernel_time();
    drop_nlink(inode);
    dput(dentry);
    return 0;
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(dentry->d_inode);
    drop_nlink(dir);
    return shmem_unlink(dir, dentry);
}

static int shmem_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                          struct dentry *new_dentry)
{
    bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
    bool new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime =
        old_dentry->d_inode->i_ctime = new_dentry->d_inode->i_ctime = current_kernel_time();
    return 0;
}

static int shmem_whiteout(struct inode *old_dir, struct dentry *old_dentry)
{
    struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
    if (!whiteout)
        return -ENOMEM;
    int error = shmem_mknod(old_dir, whiteout, S_IFCHR | WHITEOUT_MODE, WHITEOUT_DEV);
    dput(whiteout);
    if (error)
        return error;
    d_rehash(whiteout);
    return 0;
}

static int shmem_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                         struct dentry *new_dentry, unsigned int flags)
{
    struct inode *inode = old_dentry->d_inode;
    int they_are_dirs = S_ISDIR(inode->i_mode);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return shmem_exchange(old_dir, old_dentry, new_dir, new_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (flags & RENAME_WHITEOUT) {
        int error = shmem_whiteout(old_dir, old_dentry);
        if (error)
            return error;
    }
    if (new_dentry->d_inode) {
        (void)shmem_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(new_dentry->d_inode);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    old_dir->i_size -= BOGO_DIRENT_SIZE;
    new_dir->i_size += BOGO_DIRENT_SIZE;
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
        current_kernel_time();
    return 0;
}

static int shmem_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                        struct dentry *new_dentry)
{
    return shmem_rename2(old_dir, old_dentry, new_dir, new_dentry, 0);
}

static int shmem_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, mode, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    // Born unlinked: the name is only a handle until linked.
    d_tmpfile(dentry, inode);
    return 0;
}

static int shmem_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    size_t len = strlen(symname) + 1;
    if (len > PAGE_SIZE)
        return -ENAMETOOLONG;
    struct inode *inode = shmem_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0, VM_NORESERVE);
    if (!inode)
        return -ENOSPC;
    struct shmem_inode_info *info = SHMEM_I(inode);
    inode->i_size = len - 1;
    if (len <= SHORT_SYMLINK_LEN) {
        info->symlink = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
        if (!info->symlink) {
            iput(inode);
            return -ENOMEM;
        }
        inode->i_op = &shmem_short_symlink_operations;
    } else {
        inode->i_mapping->a_ops = &shmem_aops;
        struct page *page;
        int error = shmem_getpage(inode, 0, &page, SGP_WRITE);
        if (error) {
            iput(inode);
            return error;
        }
        inode->i_op = &shmem_symlink_inode_operations;
        memcpy(page_address(page), symname, len);
        SetPageUptodate(page);
        set_page_dirty(page);
        unlock_page(page);
        put_page(page);
    }
    dir->i_size += BOGO_DIRENT_SIZE;
    dir->i_ctime = dir->i_mtime = current_kernel_time();
    d_instantiate(dentry, inode);
    dget(dentry);
    return 0;
}

static void *shmem_follow_short_symlink(struct dentry *dentry, struct walk_state *nd)
{
    nd_set_link(nd, SHMEM_I(dentry->d_inode)->symlink);
    return nullptr;
}

static void *shmem_follow_link(struct dentry *dentry, struct walk_state *nd)
{
    struct page *page = nullptr;
    int error = shmem_getpage(dentry->d_inode, 0, &page, SGP_READ);
    if (!error && !page)
        error = -EIO;
    nd_set_link(nd, error ? static_cast<char *>(ERR_PTR(error)) : static_cast<char *>(page_address(page)));
    if (page)
        unlock_page(page);
    return page;
}

static void shmem_put_link(struct dentry *dentry, struct walk_state *nd, void *cookie)
{
    if (!IS_ERR(nd_get_link(nd)) && cookie) {
        struct page *page = static_cast<struct page *>(cookie);
        SetPageReferenced(page);
        put_page(page);
    }
}

const struct inode_operations shmem_short_symlink_operations = {
    .follow_link = shmem_follow_short_symlink,
    .readlink = generic_readlink,
};

const struct inode_operations shmem_symlink_inode_operations = {
    .follow_link = shmem_follow_link,
    .readlink = generic_readlink,
    .put_link = shmem_put_link,
};

const struct inode_operations shmem_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = shmem_create,
    .link = shmem_link,
    .unlink = shmem_unlink,
    .symlink = shmem_symlink,
    .mkdir = shmem_mkdir,
    .rmdir = shmem_rmdir,
    .mknod = shmem_mknod,
    .rename = shmem_rename,
    .rename2 = shmem_rename2,
    .tmpfile = shmem_tmpfile,
};

/* Super blocks. */

static int shmem_parse_options(char *options, struct shmem_sb_info *sbinfo, bool remount)
{
    char *this_char, *value, *rest;
    while (options != nullptr) {
        this_char = options;
        // A comma followed by a digit belongs to the option's value.
        for (;;) {
            options = strchr(options, ',');
            if (options == nullptr)
                break;
            options++;
            if (!isdigit(*options)) {
                options[-1] = '\0';
                break;
            }
        }
        if (!*this_char)
            continue;
        value = strchr(this_char, '=');
        if (value) {
            *value++ = 0;
        } else {
            printk(KERN_ERR "tmpfs: No value for mount option '%s'\n", this_char);
            return 1;
        }
        if (!strcmp(this_char, "size")) {
            unsigned long long size = memparse(value, &rest);
            if (*rest == '%') {
                size <<= PAGE_SHIFT;
                size *= totalram_pages;
                size = div_u64(size, 100);
                rest++;
            }
            if (*rest)
                goto bad_val;
            sbinfo->max_blocks = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
        } else if (!strcmp(this_char, "nr_blocks")) {
            sbinfo->max_blocks = memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "nr_inodes")) {
            sbinfo->max_inodes = memparse(value, &rest);
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "mode")) {
            if (remount)
                continue;
            sbinfo->mode = simple_strtoul(value, &rest, 8) & 07777;
            if (*rest)
                goto bad_val;
        } else if (!strcmp(this_char, "uid")) {
            if (remount)
                continue;
            unsigned long uid = simple_strtoul(value, &rest, 0);
            if (*rest || uid == 0xffffffffUL)
                goto bad_val;
            sbinfo->uid = uid;
        } else if (!strcmp(this_char, "gid")) {
            if (remount)
                continue;
            unsigned long gid = simple_strtoul(value, &rest, 0);
            if (*rest || gid == 0xffffffffUL)
                goto bad_val;
            sbinfo->gid = gid;
        } else if (!strcmp(this_char, "mpol")) {
            goto bad_val;  // no memory policies on a single node
        } else {
            printk(KERN_ERR "tmpfs: Bad mount option %s\n", this_char);
            return 1;
        }
    }
    return 0;
bad_val:
    printk(KERN_ERR "tmpfs: Bad value '%s' for mount option '%s'\n", value, this_char);
    return 1;
}

static int shmem_remount_fs(struct super_block *sb, int *flags, char *data)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
    struct shmem_sb_info config = *sbinfo;
    if (shmem_parse_options(data, &config, true))
        return -EINVAL;
    int error = -EINVAL;
    spin_lock(&sbinfo->stat_lock);
    unsigned long inodes = sbinfo->max_inodes - sbinfo->free_inodes;
    if (sbinfo->used_blocks > static_cast<long>(config.max_blocks))
        goto out;
    if (config.max_inodes < inodes)
        goto out;
    if (config.max_blocks && !sbinfo->max_blocks)
        goto out;
    if (config.max_inodes && !sbinfo->max_inodes)
        goto out;
    error = 0;
    sbinfo->max_blocks = config.max_blocks;
    sbinfo->max_inodes = config.max_inodes;
    sbinfo->free_inodes = config.max_inodes - inodes;
out:
    spin_unlock(&sbinfo->stat_lock);
    return error;
}

static int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
    if (sbinfo->max_blocks != shmem_default_max_blocks())
        seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
    if (sbinfo->max_inodes != shmem_default_max_inodes())
        seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
    if (sbinfo->mode != (S_IRWXUGO | S_ISVTX))
        seq_printf(seq, ",mode=%03ho", sbinfo->mode);
    if (sbinfo->uid)
        seq_printf(seq, ",uid=%u", static_cast<unsigned>(sbinfo->uid));
    if (sbinfo->gid)
        seq_printf(seq, ",gid=%u", static_cast<unsigned>(sbinfo->gid));
    return 0;
}

static int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
    buf->f_type = TMPFS_MAGIC;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    spin_lock(&sbinfo->stat_lock);
    if (sbinfo->max_blocks) {
        buf->f_blocks = sbinfo->max_blocks;
        buf->f_bavail = buf->f_bfree = sbinfo->max_blocks - sbinfo->used_blocks;
    }
    if (sbinfo->max_inodes) {
        buf->f_files = sbinfo->max_inodes;
        buf->f_ffree = sbinfo->free_inodes;
    }
    spin_unlock(&sbinfo->stat_lock);
    return 0;
}

static void shmem_put_super(struct super_block *sb)
{
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

int shmem_fill_super(struct super_block *sb, void *data, int silent)
{
    auto *sbinfo = static_cast<struct shmem_sb_info *>(kzalloc(sizeof(struct shmem_sb_info), GFP_KERNEL));
    if (!sbinfo)
        return -ENOMEM;
    sbinfo->mode = S_IRWXUGO | S_ISVTX;
    sbinfo->uid = current_fsuid();
    sbinfo->gid = current_fsgid();
    sb->s_fs_info = sbinfo;
    if (!(sb->s_flags & MS_KERNMOUNT)) {
        sbinfo->max_blocks = shmem_default_max_blocks();
        sbinfo->max_inodes = shmem_default_max_inodes();
        if (shmem_parse_options(static_cast<char *>(data), sbinfo, false)) {
            shmem_put_super(sb);
            return -EINVAL;
        }
    } else {
        sb->s_flags |= MS_NOUSER;
    }
    sb->s_flags |= MS_NOSEC;
    spin_lock_init(&sbinfo->stat_lock);
    sbinfo->free_inodes = sbinfo->max_inodes;
    sb->s_maxbytes = SHMEM_MAX_BYTES;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = TMPFS_MAGIC;
    sb->s_op = &shmem_ops;
    sb->s_time_gran = 1;
    struct inode *inode = shmem_get_inode(sb, nullptr, S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
    if (!inode) {
        shmem_put_super(sb);
        return -ENOMEM;
    }
    inode->i_uid = sbinfo->uid;
    inode->i_gid = sbinfo->gid;
    sb->s_root = d_make_root(inode);
    if (!sb->s_root) {
        shmem_put_super(sb);
        return -ENOMEM;
    }
    return 0;
}

static struct inode *shmem_alloc_inode(struct super_block *sb)
{
    auto *info = static_cast<struct shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
    return info ? &info->vfs_inode : nullptr;
}

static void shmem_destroy_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

// Lock-free path walks may still read the inode for a grace period.
static void shmem_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, shmem_destroy_callback); }

static void shmem_evict_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    if (inode->i_mapping->a_ops == &shmem_aops) {
        inode->i_size = 0;
        shmem_truncate_range(inode, 0, -1);
    } else if (S_ISLNK(inode->i_mode)) {
        kfree(info->symlink);
    }
    WARN_ON(inode->i_blocks);
    shmem_free_inode(inode->i_sb);
    clear_inode(inode);
}

const struct super_operations shmem_ops = {
    .alloc_inode = shmem_alloc_inode,
    .destroy_inode = shmem_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = shmem_evict_inode,
    .put_super = shmem_put_super,
    .statfs = shmem_statfs,
    .remount_fs = shmem_remount_fs,
    .show_options = shmem_show_options,
};

static struct dentry *shmem_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_nodev(fs_type, flags, data, shmem_fill_super);
}

static struct file_system_type shmem_fs_type = {
    .name = "tmpfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = shmem_mount,
    .kill_sb = kill_litter_super,
};

static void shmem_init_inode(void *foo)
{
    struct shmem_inode_info *info = static_cast<struct shmem_inode_info *>(foo);
    inode_init_once(&info->vfs_inode);
}

int __init shmem_init(void)
{
    // One call does the work; a later one reports how that went.
    if (shm_mnt)
        return IS_ERR(shm_mnt) ? static_cast<int>(PTR_ERR(shm_mnt)) : 0;
    shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info), 0, SLAB_PANIC,
                                           shmem_init_inode);
    int error = register_filesystem(&shmem_fs_type);
    if (error) {
        printk(KERN_ERR "Could not register tmpfs\n");
        goto out;
    }
    shm_mnt = kern_mount(&shmem_fs_type);
    if (IS_ERR(shm_mnt)) {
        error = PTR_ERR(shm_mnt);
        printk(KERN_ERR "Could not kern_mount tmpfs\n");
        unregister_filesystem(&shmem_fs_type);
        goto out;
    }
    return 0;
out:
    kmem_cache_destroy(shmem_inode_cachep);
    shmem_inode_cachep = nullptr;
    shm_mnt = static_cast<struct vfsmount *>(ERR_PTR(error));
    return error;
}

/* Kernel files. */

static struct file *__shmem_file_setup(const char *name, loff_t size, unsigned long flags, unsigned int i_flags)
{
    if (IS_ERR(shm_mnt))
        return static_cast<struct file *>(ERR_CAST(shm_mnt));
    if (!shm_mnt)
        return static_cast<struct file *>(ERR_PTR(-ENODEV));
    if (size < 0 || size > SHMEM_MAX_BYTES)
        return static_cast<struct file *>(ERR_PTR(-EINVAL));
    struct qstr this_name = QSTR_INIT(name, static_cast<unsigned>(strlen(name)));
    struct super_block *sb = shm_mnt->mnt_sb;
    struct path path;
    path.dentry = d_alloc_pseudo(sb, &this_name);
    if (!path.dentry)
        return static_cast<struct file *>(ERR_PTR(-ENOMEM));
    path.mnt = mntget(shm_mnt);
    struct file *res = static_cast<struct file *>(ERR_PTR(-ENOSPC));
    struct inode *inode = shmem_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0, flags);
    if (!inode)
        goto put_path;
    inode->i_flags |= i_flags;
    d_instantiate(path.dentry, inode);
    inode->i_size = size;
    clear_nlink(inode);  // unlinked from the start
    res = alloc_file(&path, FMODE_WRITE | FMODE_READ, &shmem_file_operations);
    if (IS_ERR(res))
        goto put_path;
    return res;
put_path:
    path_put(&path);
    return res;
}

struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(name, size, flags, S_PRIVATE);
}

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
    return __shmem_file_setup(name, size, flags, 0);
}

// Shared anonymous memory is an unlinked kernel file of the area's length;
// the area maps it like any tmpfs file, so a fork copy shares its pages.
int shmem_zero_setup(struct vm_area_struct *vma)
{
    loff_t size = vma->vm_end - vma->vm_start;
    struct file *file = shmem_kernel_file_setup("dev/zero", size, vma->vm_flags);
    if (IS_ERR(file))
        return PTR_ERR(file);
    if (vma->vm_file)
        fput(vma->vm_file);
    vma->vm_file = file;
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

/* Locking in memory (SHM_LOCK). */

// Moves the pages of a mapping that is evictable again back to the
// ordinary lists, a batch at a time, unless it is locked again meanwhile.
static void shmem_unlock_mapping(struct address_space *mapping)
{
    struct pagevec pvec;
    unsigned long index = 0;
    pagevec_init(&pvec, 0);
    while (!test_bit(AS_UNEVICTABLE, &mapping->flags)) {
        if (!pagevec_lookup(&pvec, mapping, index, PAGEVEC_SIZE))
            break;
        index = pvec.pages[pagevec_count(&pvec) - 1]->index + 1;
        check_move_unevictable_pages(pvec.pages, pagevec_count(&pvec));
        pagevec_release(&pvec);
        cond_resched();
    }
}

int shmem_lock(struct file *file, int lock, struct user_struct *user)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    int retval = -ENOMEM;
    spin_lock(&info->lock);
    if (lock && !(info->flags & VM_LOCKED)) {
        if (!user_shm_lock(inode->i_size, user))
            goto out;
        info->flags |= VM_LOCKED;
        mapping_set_unevictable(file->f_mapping);
    }
    if (!lock && (info->flags & VM_LOCKED) && user) {
        user_shm_unlock(inode->i_size, user);
        info->flags &= ~VM_LOCKED;
        clear_bit(AS_UNEVICTABLE, &file->f_mapping->flags);
    }
    retval = 0;
out:
    spin_unlock(&info->lock);
    if (!lock && retval == 0)
        shmem_unlock_mapping(file->f_mapping);
    return retval;
}

/* Seals. */

static bool shmem_file(struct file *file) { return file->f_op == &shmem_file_operations; }

int shmem_get_seals(struct file *file)
{
    if (!shmem_file(file))
        return -EINVAL;
    return SHMEM_I(file_inode(file))->seals;
}

// A page is pinned when references beyond the page cache's own and its
// mappings' are held (direct I/O, get_user_pages): such a holder could
// still write it after F_SEAL_WRITE. Pinned pages get the "to write" tag.
#define SHMEM_TAG_PINNED PAGECACHE_TAG_TOWRITE
#define SHMEM_PIN_BATCH 14
#define SHMEM_LAST_SCAN 4

static bool shmem_page_pinned(struct page *page) { return page_count(page) - page_mapcount(page) > 1; }

static void shmem_tag_pins(struct address_space *mapping)
{
    unsigned long start = 0;
    lru_add_drain();
    for (;;) {
        void *items[SHMEM_PIN_BATCH];
        spin_lock(&mapping->tree_lock);
        unsigned int n = radix_tree_gang_lookup(&mapping->page_tree, items, start, SHMEM_PIN_BATCH);
        for (unsigned int i = 0; i < n; i++) {
            struct page *page = static_cast<struct page *>(items[i]);
            if (shmem_page_pinned(page))
                radix_tree_tag_set(&mapping->page_tree, page->index, SHMEM_TAG_PINNED);
            start = page->index + 1;
        }
        spin_unlock(&mapping->tree_lock);
        if (n < SHMEM_PIN_BATCH)
            break;
        cond_resched();
    }
}

// Waits up to about 150 ms for the pins to go; -EBUSY if some stay.
static int shmem_wait_for_pins(struct address_space *mapping)
{
    int error = 0;
    shmem_tag_pins(mapping);
    for (int scan = 0; scan <= SHMEM_LAST_SCAN; scan++) {
        if (!radix_tree_tagged(&mapping->page_tree, SHMEM_TAG_PINNED))
            break;
        if (!scan)
            lru_add_drain_all();
        else if (schedule_timeout_killable((1000 << scan) / 200))
            scan = SHMEM_LAST_SCAN;
        else if (fatal_signal_pending(current))
            scan = SHMEM_LAST_SCAN;
        unsigned long start = 0;
        for (;;) {
            void *items[SHMEM_PIN_BATCH];
            spin_lock(&mapping->tree_lock);
            unsigned int n = radix_tree_gang_lookup_tag(&mapping->page_tree, items, start, SHMEM_PIN_BATCH,
                                                        SHMEM_TAG_PINNED);
            for (unsigned int i = 0; i < n; i++) {
                struct page *page = static_cast<struct page *>(items[i]);
                start = page->index + 1;
                bool clear = !shmem_page_pinned(page);
                if (!clear && scan == SHMEM_LAST_SCAN) {
                    error = -EBUSY;
                    clear = true;
                }
                if (clear)
                    radix_tree_tag_clear(&mapping->page_tree, page->index, SHMEM_TAG_PINNED);
            }
            spin_unlock(&mapping->tree_lock);
            if (n < SHMEM_PIN_BATCH)
                break;
        }
    }
    return error;
}

int shmem_add_seals(struct file *file, unsigned int seals)
{
    struct inode *inode = file_inode(file);
    struct shmem_inode_info *info = SHMEM_I(inode);
    int error;
    if (!shmem_file(file))
        return -EINVAL;
    if (!(file->f_mode & FMODE_WRITE))
        return -EPERM;
    if (seals & ~static_cast<unsigned int>(F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE))
        return -EINVAL;
    inode_lock(inode);
    if (info->seals & F_SEAL_SEAL) {
        error = -EPERM;
        goto unlock;
    }
    if ((seals & F_SEAL_WRITE) && !(info->seals & F_SEAL_WRITE)) {
        // Existing shared writable mappings could still change the data;
        // once denied, no new one can be made.
        error = mapping_deny_writable(file->f_mapping);
        if (error)
            goto unlock;
        error = shmem_wait_for_pins(file->f_mapping);
        if (error) {
            mapping_allow_writable(file->f_mapping);
            goto unlock;
        }
    }
    info->seals |= seals;
    error = 0;
unlock:
    inode_unlock(inode);
    return error;
}

long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    switch (cmd) {
    case F_ADD_SEALS:
        if (arg > UINT_MAX)
            return -EINVAL;
        return shmem_add_seals(file, arg);
    case F_GET_SEALS:
        return shmem_get_seals(file);
    default:
        return -EINVAL;
    }
}

#define MFD_NAME_PREFIX "memfd:"
#define MFD_NAME_PREFIX_LEN (sizeof(MFD_NAME_PREFIX) - 1)
#define MFD_NAME_MAX_LEN (NAME_MAX - MFD_NAME_PREFIX_LEN)
#define MFD_ALL_FLAGS (MFD_CLOEXEC | MFD_ALLOW_SEALING)

long sys_memfd_create(const char *uname, unsigned int flags)
{
    if (flags & ~MFD_ALL_FLAGS)
        return -EINVAL;
    long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
    if (len <= 0)
        return -EFAULT;
    if (len > static_cast<long>(MFD_NAME_MAX_LEN))
        return -EINVAL;
    char *name = static_cast<char *>(kmalloc(len + MFD_NAME_PREFIX_LEN, GFP_KERNEL));
    if (!name)
        return -ENOMEM;
    strcpy(name, MFD_NAME_PREFIX);
    long error;
    int fd;
    struct file *file;
    if (copy_from_user(&name[MFD_NAME_PREFIX_LEN], uname, len)) {
        error = -EFAULT;
        goto err_name;
    }
    if (name[len + MFD_NAME_PREFIX_LEN - 1]) {
        error = -EFAULT;  // changed under us
        goto err_name;
    }
    fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        error = fd;
        goto err_name;
    }
    file = shmem_file_setup(name, 0, VM_NORESERVE);
    if (IS_ERR(file)) {
        error = PTR_ERR(file);
        put_unused_fd(fd);
        goto err_name;
    }
    file->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    file->f_flags |= O_RDWR | O_LARGEFILE;
    if (flags & MFD_ALLOW_SEALING)
        SHMEM_I(file_inode(file))->seals &= ~F_SEAL_SEAL;
    fd_install(fd, file);
    kfree(name);
    return fd;
err_name:
    kfree(name);
    return error;
}

long SyS_memfd_create(const char *uname, unsigned int flags) __attribute__((alias("sys_memfd_create")));

}  // extern "C"
