// Access-pattern advice on an open file: the readahead window and mode of
// the open file, reading a range in ahead of use, or dropping its clean
// cached pages.
#include <uapi/asm/stat.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/mm.h>
#include <vexlo/pagemap.h>
#include <vexlo/spinlock.h>

#include "as_internal.h"

#define POSIX_FADV_NORMAL 0
#define POSIX_FADV_RANDOM 1
#define POSIX_FADV_SEQUENTIAL 2
#define POSIX_FADV_WILLNEED 3
#define POSIX_FADV_DONTNEED 4
#define POSIX_FADV_NOREUSE 5

// The readahead window a file gets when opened (the backing default).
#define FADV_DEFAULT_RA_PAGES 32

__BEGIN_C
__weak int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
                                      unsigned long nr_to_read);
__weak int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
__END_C

#define WB_SYNC_NONE 0

long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    struct inode *inode = file_inode(f.file);
    struct address_space *mapping = f.file->f_mapping;
    long ret = 0;
    loff_t endbyte;
    unsigned long start_index, end_index;
    if (S_ISFIFO(inode->i_mode)) {
        ret = -ESPIPE;
        goto out;
    }
    if (!mapping || len < 0) {
        ret = -EINVAL;
        goto out;
    }
    // A length of 0, or one that runs past the largest offset, means to
    // the end of the file.
    endbyte = (loff_t)((unsigned long long)offset + (unsigned long long)len);
    if (!len || endbyte < len)
        endbyte = -1;
    else
        endbyte--;
    switch (advice) {
    case POSIX_FADV_NORMAL:
        f.file->f_ra.ra_pages = FADV_DEFAULT_RA_PAGES;
        spin_lock(&f.file->f_lock);
        f.file->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&f.file->f_lock);
        break;
    case POSIX_FADV_RANDOM:
        spin_lock(&f.file->f_lock);
        f.file->f_mode |= FMODE_RANDOM;
        spin_unlock(&f.file->f_lock);
        break;
    case POSIX_FADV_SEQUENTIAL:
        f.file->f_ra.ra_pages = FADV_DEFAULT_RA_PAGES * 2;
        spin_lock(&f.file->f_lock);
        f.file->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&f.file->f_lock);
        break;
    case POSIX_FADV_WILLNEED: {
        start_index = (unsigned long)(offset >> PAGE_SHIFT);
        end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
        unsigned long nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0UL;
        // Advice only: a failed read-ahead is not the caller's error.
        if (force_page_cache_readahead)
            (void)force_page_cache_readahead(mapping, f.file, start_index, nrpages);
        break;
    }
    case POSIX_FADV_NOREUSE:
        break;
    case POSIX_FADV_DONTNEED:
        if (__filemap_fdatawrite_range)
            (void)__filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
        // Only whole pages inside the range are dropped.
        start_index = (unsigned long)((offset + (PAGE_SIZE - 1)) >> PAGE_SHIFT);
        end_index = (unsigned long)(endbyte >> PAGE_SHIFT);
        if (end_index >= start_index) {
            unsigned long count = invalidate_mapping_pages(mapping, start_index, end_index);
            // Pages still waiting in a processor's page batch hold an extra
            // reference and cannot be dropped: drain and try once more.
            if (count < end_index - start_index + 1) {
                lru_add_drain_all();
                invalidate_mapping_pages(mapping, start_index, end_index);
            }
        }
        break;
    default:
        ret = -EINVAL;
    }
out:
    fdput(f);
    return ret;
}
