// Directory reading: iterate_dir drives a directory's iterate operation under
// its lock, and the getdents calls pack the entries into user records.
#include <vexlo/fsnotify.h>
#include <asm/uaccess.h>
#include <uapi/asm/dirent.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>

extern "C" {

int iterate_dir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (!file->f_op->iterate)
        return -ENOTDIR;
    int res = mutex_lock_killable(&inode->i_mutex);
    if (res)
        return res;
    res = -ENOENT;
    if (!IS_DEADDIR(inode)) {
        ctx->pos = file->f_pos;
        res = file->f_op->iterate(file, ctx);
        file->f_pos = ctx->pos;
        fsnotify_access(file);
        file_accessed(file);
    }
    inode_unlock(inode);
    return res;
}

struct old_readdir_dirent {
    u32 d_ino;
    u32 d_offset;
    u16 d_namlen;
    char d_name[1];
};

namespace {

struct readdir_callback {
    struct dir_context ctx;
    struct old_readdir_dirent *dirent;
    int result;
};

struct getdents_callback {
    struct dir_context ctx;
    char *current_dir;
    char *previous;  // the last record written, whose d_off is still to fill
    int count;
    int error;
};

}  // namespace

static int fillonedir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                      unsigned int d_type)
{
    auto *buf = container_of(ctx, struct readdir_callback, ctx);
    if (buf->result)
        return -EINVAL;
    if (ino > 0xffffffffULL) {
        buf->result = -EOVERFLOW;
        return -EOVERFLOW;
    }
    buf->result++;
    struct old_readdir_dirent *dirent = buf->dirent;
    char rec[10 + NAME_MAX + 1] __aligned(4);
    auto *d = reinterpret_cast<struct old_readdir_dirent *>(rec);
    d->d_ino = (u32)ino;
    d->d_offset = (u32)offset;
    d->d_namlen = namlen;
    memcpy(d->d_name, name, namlen);
    d->d_name[namlen] = 0;
    if (copy_to_user(dirent, rec, 10 + namlen + 1)) {
        buf->result = -EFAULT;
        return -EFAULT;
    }
    return 0;
}

long sys_old_readdir(unsigned int fd, struct old_readdir_dirent *dirent, unsigned int count)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    struct readdir_callback buf = {{fillonedir, 0}, dirent, 0};
    int error = iterate_dir(f.file, &buf.ctx);
    if (buf.result)
        error = buf.result;
    fdput(f);
    return error;
}

/* Records are built on the stack and copied whole: user buffers need not be
 * aligned for the 64-bit fields. */
static int put_d_off(char *rec, loff_t off, bool wide)
{
    if (wide) {
        s64 v = off;
        return __copy_to_user(rec + 8, &v, 8) ? -EFAULT : 0;
    }
    u32 v = (u32)off;
    return __copy_to_user(rec + 4, &v, 4) ? -EFAULT : 0;
}

static int fill_record(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                       unsigned int d_type, bool wide)
{
    auto *buf = container_of(ctx, struct getdents_callback, ctx);
    int reclen = wide ? DIRENT64_RECLEN(namlen) : DIRENT32_RECLEN(namlen);
    buf->error = -EINVAL;
    if (reclen > buf->count)
        return -EINVAL;
    if (!wide && ino > 0xffffffffULL) {
        buf->error = -EOVERFLOW;
        return -EOVERFLOW;
    }
    if (buf->previous && put_d_off(buf->previous, offset, wide))
        goto efault;
    {
        char rec[DIRENT64_RECLEN(NAME_MAX)] __aligned(8);
        memset(rec, 0, reclen);
        if (wide) {
            auto *d = reinterpret_cast<struct dirent64 *>(rec);
            d->d_ino = ino;
            d->d_reclen = reclen;
            d->d_type = d_type;
            memcpy(d->d_name, name, namlen);
        } else {
            auto *d = reinterpret_cast<struct dirent32 *>(rec);
            d->d_ino = (u32)ino;
            d->d_reclen = reclen;
            memcpy(d->d_name, name, namlen);
            rec[reclen - 1] = (char)d_type;
        }
        if (__copy_to_user(buf->current_dir, rec, reclen))
            goto efault;
    }
    buf->previous = buf->current_dir;
    buf->current_dir += reclen;
    buf->count -= reclen;
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

static int filldir(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                   unsigned int d_type)
{
    return fill_record(ctx, name, namlen, offset, ino, d_type, false);
}

static int filldir64(struct dir_context *ctx, const char *name, int namlen, loff_t offset, u64 ino,
                     unsigned int d_type)
{
    return fill_record(ctx, name, namlen, offset, ino, d_type, true);
}

static long do_getdents(unsigned int fd, void *dirent, unsigned int count, filldir_t fill, bool wide)
{
    if (!access_ok(VERIFY_WRITE, dirent, count))
        return -EFAULT;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    struct getdents_callback buf = {{fill, 0}, static_cast<char *>(dirent), nullptr, (int)count, 0};
    long error = iterate_dir(f.file, &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (buf.previous) {
        error = put_d_off(buf.previous, buf.ctx.pos, wide) ? -EFAULT : (long)count - buf.count;
    }
    fdput(f);
    return error;
}

long sys_getdents(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, filldir, false);
}

long sys_getdents64(unsigned int fd, void *dirent, unsigned int count)
{
    return do_getdents(fd, dirent, count, filldir64, true);
}

}  // extern "C"
