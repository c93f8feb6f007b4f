// Read, write and seek: the area checks, the generic seek helpers and the
// calls that move data through a file's read/write or iterator operations.
#include <vexlo/filelock.h>
#include <vexlo/fsnotify.h>
#include <asm/uaccess.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/slab.h>
#include "internal.h"

extern "C" {

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    loff_t pos = *ppos;
    if (unlikely((ssize_t)count < 0))
        return -EINVAL;
    if (unlikely(pos < 0)) {
        if (!(file->f_mode & FMODE_UNSIGNED_OFFSET))
            return -EINVAL;
        if (count >= (size_t)-pos)
            return -EOVERFLOW;
    } else if (unlikely((loff_t)(pos + count) < 0)) {
        if (!(file->f_mode & FMODE_UNSIGNED_OFFSET))
            return -EINVAL;
    }
    struct inode *inode = file_inode(file);
    if (unlikely(inode->i_flctx && mandatory_locking(inode))) {
        int ret = locks_mandatory_area(read_write == READ ? 1 : 2, inode, file, pos, count);
        if (ret < 0)
            return ret;
    }
    return min_t(size_t, count, MAX_RW_COUNT);
}

static ssize_t new_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
    struct iovec iov = {buf, len};
    struct kiocb kiocb = {};
    struct iov_iter iter;
    kiocb.ki_filp = filp;
    kiocb.ki_pos = *ppos;
    kiocb.ki_flags = iocb_flags(filp);
    iov_iter_init(&iter, READ, &iov, 1, len);
    ssize_t ret = filp->f_op->read_iter(&kiocb, &iter);
    BUG_ON(ret == -529);
    *ppos = kiocb.ki_pos;
    return ret;
}

static ssize_t new_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
    struct iovec iov = {const_cast<char *>(buf), len};
    struct kiocb kiocb = {};
    struct iov_iter iter;
    kiocb.ki_filp = filp;
    kiocb.ki_pos = *ppos;
    kiocb.ki_flags = iocb_flags(filp);
    iov_iter_init(&iter, WRITE, &iov, 1, len);
    ssize_t ret = filp->f_op->write_iter(&kiocb, &iter);
    BUG_ON(ret == -529);
    if (ret > 0)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t __vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    if (file->f_op->read)
        return file->f_op->read(file, buf, count, pos);
    if (file->f_op->read_iter)
        return new_sync_read(file, buf, count, pos);
    return -EINVAL;
}

ssize_t __vfs_write(struct file *file, const char *p, size_t count, loff_t *pos)
{
    if (file->f_op->write)
        return file->f_op->write(file, p, count, pos);
    if (file->f_op->write_iter)
        return new_sync_write(file, p, count, pos);
    return -EINVAL;
}

ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    if (unlikely(!access_ok(VERIFY_WRITE, buf, count)))
        return -EFAULT;
    ssize_t ret = rw_verify_area(READ, file, pos, count);
    if (ret >= 0)
        ret = __vfs_read(file, buf, ret, pos);
    if (ret > 0)
        fsnotify_access(file);
    return ret;
}

ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!access_ok(VERIFY_READ, buf, count)))
        return -EFAULT;
    ssize_t ret = rw_verify_area(WRITE, file, pos, count);
    if (ret >= 0) {
        file_start_write(file);
        ret = __vfs_write(file, buf, ret, pos);
        file_end_write(file);
        if (ret > 0)
            fsnotify_modify(file);
    }
    return ret;
}

ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS);
    ssize_t ret = __vfs_write(file, buf, min_t(size_t, count, MAX_RW_COUNT), pos);
    set_fs(old_fs);
    if (ret > 0)
        fsnotify_modify(file);
    return ret;
}

int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
    unsigned long old_fs = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = offset;
    int result = vfs_read(file, addr, count, &pos);
    set_fs(old_fs);
    return result;
}

// Cuts a vector down to at most `to` bytes in place; the segment where the
// limit falls is shortened (possibly to nothing) and is the last one counted.
unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
    unsigned long seg = 0;
    size_t len = 0;
    while (seg < nr_segs) {
        seg++;
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}

ssize_t rw_copy_check_uvector(int type, const struct iovec *uvector, unsigned long nr_segs,
                              unsigned long fast_segs, struct iovec *fast_pointer,
                              struct iovec **ret_pointer)
{
    struct iovec *iov = fast_pointer;
    ssize_t ret = 0;
    if (nr_segs == 0)
        goto out;
    if (nr_segs > UIO_MAXIOV) {
        ret = -EINVAL;
        goto out;
    }
    if (nr_segs > fast_segs) {
        iov = static_cast<struct iovec *>(kmalloc(nr_segs * sizeof(struct iovec), GFP_KERNEL));
        if (!iov) {
            ret = -ENOMEM;
            goto out;
        }
    }
    if (copy_from_user(iov, uvector, nr_segs * sizeof(*uvector))) {
        ret = -EFAULT;
        goto out;
    }
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        void *buf = iov[seg].iov_base;
        ssize_t len = (ssize_t)iov[seg].iov_len;
        if (len < 0) {
            ret = -EINVAL;
            goto out;
        }
        if (type >= 0 && unlikely(!access_ok(type == READ ? VERIFY_WRITE : VERIFY_READ, buf, len))) {
            ret = -EFAULT;
            goto out;
        }
        if (len > MAX_RW_COUNT - ret) {
            len = MAX_RW_COUNT - ret;
            iov[seg].iov_len = len;
        }
        ret += len;
    }
out:
    *ret_pointer = iov;
    return ret;
}

static ssize_t do_readv_writev(int type, struct file *file, const struct iovec *uvector,
                               unsigned long nr_segs, loff_t *pos)
{
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    struct iov_iter iter;
    ssize_t ret = import_iovec(type, uvector, nr_segs, ARRAY_SIZE(iovstack), &iov, &iter);
    if (ret < 0)
        return ret;
    const struct iovec *vec = iter.iov;
    size_t tot_len = iov_iter_count(&iter);
    if (!tot_len)
        goto out;
    ret = rw_verify_area(type, file, pos, tot_len);
    if (ret < 0)
        goto out;
    if (type != READ)
        file_start_write(file);
    if (type == READ ? (bool)file->f_op->read_iter : (bool)file->f_op->write_iter) {
        struct kiocb kiocb = {};
        kiocb.ki_filp = file;
        kiocb.ki_flags = iocb_flags(file);
        kiocb.ki_pos = *pos;
        ret = type == READ ? file->f_op->read_iter(&kiocb, &iter) : file->f_op->write_iter(&kiocb, &iter);
        *pos = kiocb.ki_pos;
    } else {
        ret = 0;
        for (unsigned long i = 0; i < nr_segs; i++) {
            ssize_t nr = type == READ ? file->f_op->read(file, (char *)vec[i].iov_base, vec[i].iov_len, pos)
                                      : file->f_op->write(file, (const char *)vec[i].iov_base, vec[i].iov_len, pos);
            if (nr < 0) {
                if (!ret)
                    ret = nr;
                break;
            }
            ret += nr;
            if (nr != (ssize_t)vec[i].iov_len)
                break;
        }
    }
    if (type != READ)
        file_end_write(file);
    if (ret > 0) {
        if (type == READ)
            fsnotify_access(file);
        else
            fsnotify_modify(file);
    }
out:
    kfree(iov);
    return ret;
}

ssize_t vfs_readv(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos)
{
    if (!(file->f_mode & FMODE_READ))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_READ))
        return -EINVAL;
    return do_readv_writev(READ, file, vec, vlen, pos);
}

ssize_t vfs_writev(struct file *file, const struct iovec *vec, unsigned long vlen, loff_t *pos)
{
    if (!(file->f_mode & FMODE_WRITE))
        return -EBADF;
    if (!(file->f_mode & FMODE_CAN_WRITE))
        return -EINVAL;
    return do_readv_writev(WRITE, file, vec, vlen, pos);
}

ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
    if (!file->f_op->read_iter)
        return -EINVAL;
    struct kiocb kiocb = {};
    kiocb.ki_filp = file;
    kiocb.ki_flags = iocb_flags(file);
    kiocb.ki_pos = *ppos;
    iter->type = (iter->type & ~1) | READ;
    ssize_t ret = file->f_op->read_iter(&kiocb, iter);
    if (ret > 0)
        *ppos = kiocb.ki_pos;
    return ret;
}

ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos)
{
    if (!file->f_op->write_iter)
        return -EINVAL;
    struct kiocb kiocb = {};
    kiocb.ki_filp = file;
    kiocb.ki_flags = iocb_flags(file);
    kiocb.ki_pos = *ppos;
    iter->type |= WRITE;
    ssize_t ret = file->f_op->write_iter(&kiocb, iter);
    if (ret > 0)
        *ppos = kiocb.ki_pos;
    return ret;
}

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !(file->f_mode & FMODE_UNSIGNED_OFFSET))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_version = 0;
    }
    return offset;
}

loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
                                loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        if (offset == 0)
            return file->f_pos;
        spin_lock(&file->f_lock);
        offset = vfs_setpos(file, file->f_pos + offset, maxsize);
        spin_unlock(&file->f_lock);
        return offset;
    case SEEK_DATA:
        if (offset >= eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (offset >= eof)
            return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->host;
    return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        return generic_file_llseek_size(file, offset, whence, size, size);
    default:
        return -EINVAL;
    }
}

loff_t noop_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }
loff_t no_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    loff_t retval;
    inode_lock(inode);
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = file->f_pos;
            goto out;
        }
        offset += file->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        offset = inode->i_size;
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || (file->f_mode & FMODE_UNSIGNED_OFFSET)) {
        if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_version = 0;
        }
        retval = offset;
    }
out:
    inode_unlock(inode);
    return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
    if ((file->f_mode & FMODE_LSEEK) && file->f_op->llseek)
        fn = file->f_op->llseek;
    return fn(file, offset, whence);
}

int nonseekable_open(struct inode *inode, struct file *filp)
{
    filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

long sys_lseek(unsigned int fd, long offset, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    loff_t retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t res = vfs_llseek(f.file, offset, whence);
        retval = res;
        if (res != (loff_t)(long)res)
            retval = -EOVERFLOW;
    }
    fdput_pos(f);
    return (long)retval;
}

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low,
                loff_t *result, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t offset = vfs_llseek(f.file, ((loff_t)offset_high << 32) | offset_low, whence);
        retval = (long)offset;
        if (offset >= 0) {
            retval = -EFAULT;
            if (!copy_to_user(result, &offset, sizeof(offset)))
                retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}

long sys_read(unsigned int fd, char *buf, size_t count)
{
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = f.file->f_pos;
        ret = vfs_read(f.file, buf, count, &pos);
        if (ret >= 0)
            f.file->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

long sys_write(unsigned int fd, const char *buf, size_t count)
{
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = f.file->f_pos;
        ret = vfs_write(f.file, buf, count, &pos);
        if (ret >= 0)
            f.file->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

long sys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & FMODE_PREAD)
            ret = vfs_read(f.file, buf, count, &pos);
        fdput(f);
    }
    return ret;
}

long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & FMODE_PWRITE)
            ret = vfs_write(f.file, buf, count, &pos);
        fdput(f);
    }
    return ret;
}

static long do_vec(unsigned long fd, const struct iovec *vec, unsigned long vlen, int type)
{
    struct fd f = fdget_pos(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = f.file->f_pos;
        ret = type == READ ? vfs_readv(f.file, vec, vlen, &pos) : vfs_writev(f.file, vec, vlen, &pos);
        if (ret >= 0)
            f.file->f_pos = pos;
        fdput_pos(f);
    }
    return ret;
}

long sys_readv(unsigned long fd, const struct iovec *vec, unsigned long vlen)
{
    return do_vec(fd, vec, vlen, READ);
}

long sys_writev(unsigned long fd, const struct iovec *vec, unsigned long vlen)
{
    return do_vec(fd, vec, vlen, WRITE);
}

// Positioned vectored I/O: the position comes as two words, low first,
// and the file's own position is left alone.
static long do_pvec(unsigned long fd, const struct iovec *vec, unsigned long vlen,
                    unsigned long pos_l, unsigned long pos_h, int type)
{
    loff_t pos = (loff_t)(((u64)pos_h << 32) | pos_l);
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & (type == READ ? FMODE_PREAD : FMODE_PWRITE))
            ret = type == READ ? vfs_readv(f.file, vec, vlen, &pos) : vfs_writev(f.file, vec, vlen, &pos);
        fdput(f);
    }
    return ret;
}

long sys_preadv(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h)
{
    return do_pvec(fd, vec, vlen, pos_l, pos_h, READ);
}

long sys_pwritev(unsigned long fd, const struct iovec *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h)
{
    return do_pvec(fd, vec, vlen, pos_l, pos_h, WRITE);
}

}  // extern "C"
