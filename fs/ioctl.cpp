// ioctl: the commands every open file answers, then the file's own handler.
#include <asm/uaccess.h>
#include <uapi/asm/ioctls.h>
#include <vexlo/buffer_head.h>
#include <vexlo/cred.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>

#define FIFREEZE 0xc0045877
#define FITHAW 0xc0045878
#define FS_IOC_FIEMAP 0xc020660b
#define FIGETBSZ 0x20000002
#define FIBMAP 0x20000001
#define FS_IOC_RESVSP 0x80305828
#define FS_IOC_RESVSP64 0x8030582a
#define FALLOC_FL_KEEP_SIZE 0x01
#define CAP_SYS_RAWIO 17
#define EBADR 51

#define FIEMAP_FLAG_SYNC 0x1
#define FIEMAP_FLAG_XATTR 0x2
#define FIEMAP_FLAGS_COMPAT (FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR)
#define FIEMAP_EXTENT_LAST 0x1
#define FIEMAP_EXTENT_UNKNOWN 0x2
#define FIEMAP_EXTENT_DELALLOC 0x4
#define FIEMAP_EXTENT_ENCODED 0x8
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x80
#define FIEMAP_EXTENT_NOT_ALIGNED 0x100
#define FIEMAP_EXTENT_DATA_INLINE 0x200
#define FIEMAP_EXTENT_DATA_TAIL 0x400
#define FIEMAP_MAX_EXTENTS (0xffffffffU / sizeof(struct fiemap_extent))

struct fiemap_extent {
    u64 fe_logical, fe_physical, fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};
static_assert(sizeof(struct fiemap_extent) == 56);

struct fiemap {
    u64 fm_start, fm_length;
    u32 fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
};
static_assert(sizeof(struct fiemap) == 32);

struct fiemap_extent_info {
    unsigned int fi_flags;
    unsigned int fi_extents_mapped;
    unsigned int fi_extents_max;
    struct fiemap_extent *fi_extents_start;
};

struct space_resv {
    s16 l_type, l_whence;
    s64 l_start, l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
static_assert(sizeof(struct space_resv) == 48);

extern "C" {

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    return error == -ENOIOCTLCMD ? -ENOTTY : error;
}

int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
    u32 incompat = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat) {
        fieinfo->fi_flags = incompat;
        return -EBADR;
    }
    return 0;
}

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
    if (fieinfo->fi_extents_max == 0) {
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;
    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;
    struct fiemap_extent extent = {};
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;
    if (copy_to_user(fieinfo->fi_extents_start + fieinfo->fi_extents_mapped, &extent, sizeof(extent)))
        return -EFAULT;
    fieinfo->fi_extents_mapped++;
    return (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max || (flags & FIEMAP_EXTENT_LAST)) ? 1 : 0;
}

#ifndef FIEMAP_EXTENT_MERGED
#define FIEMAP_EXTENT_MERGED 0x1000
#endif

// Maps a file through its get_block function: each run of contiguous
// mapped blocks is one extent; holes are skipped.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
                           get_block_t *get_block)
{
    struct buffer_head map_bh;
    sector_t start_blk, last_blk;
    loff_t isize = i_size_read(inode);
    u64 logical = 0, phys = 0, size = 0;
    u32 flags = FIEMAP_EXTENT_MERGED;
    bool past_eof = false, whole_file = false;
    int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
    if (ret)
        return ret;
    unsigned bits = inode->i_blkbits;
    if (len >= isize) {
        whole_file = true;
        len = isize;
    }
    if (len < (1 << bits))
        len = 1 << bits;
    start_blk = start >> bits;
    last_blk = (start + len - 1) >> bits;
    do {
        memset(&map_bh, 0, sizeof(struct buffer_head));
        map_bh.b_size = len;
        ret = get_block(inode, start_blk, &map_bh, 0);
        if (ret)
            break;
        if (!buffer_mapped(&map_bh)) {
            start_blk++;
            if (!past_eof && ((loff_t)start_blk << bits) >= isize)
                past_eof = true;
            if (past_eof && size) {
                flags = FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST;
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
            } else if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                size = 0;
            }
            if (start_blk > last_blk || past_eof || ret)
                break;
        } else {
            if (start_blk > last_blk && !whole_file) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                break;
            }
            if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                if (ret)
                    break;
            }
            logical = (u64)start_blk << bits;
            phys = (u64)map_bh.b_blocknr << bits;
            size = map_bh.b_size;
            flags = FIEMAP_EXTENT_MERGED;
            start_blk += size >> bits;
            if (!past_eof && logical + size >= (u64)isize)
                past_eof = true;
        }
        cond_resched();
        if (fatal_signal_pending(current)) {
            ret = -EINTR;
            break;
        }
    } while (1);
    if (ret == 1)
        ret = 0;
    return ret;
}

int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block)
{
    mutex_lock(&inode->i_mutex);
    int ret = __generic_block_fiemap(inode, fieinfo, start, len, get_block);
    mutex_unlock(&inode->i_mutex);
    return ret;
}

static int ioctl_fiemap(struct file *filp, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    struct super_block *sb = inode->i_sb;
    auto *ufiemap = reinterpret_cast<struct fiemap *>(arg);
    if (!inode->i_op->fiemap)
        return -EOPNOTSUPP;
    struct fiemap fiemap;
    if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
        return -EFAULT;
    if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    if (fiemap.fm_length == 0)
        return -EINVAL;
    u64 maxbytes = (u64)sb->s_maxbytes;
    if (fiemap.fm_start > maxbytes)
        return -EFBIG;
    u64 len = fiemap.fm_length;
    if (len > maxbytes || maxbytes - len < fiemap.fm_start)
        len = maxbytes - fiemap.fm_start;
    struct fiemap_extent_info fieinfo = {fiemap.fm_flags, 0, fiemap.fm_extent_count,
                                         reinterpret_cast<struct fiemap_extent *>(ufiemap + 1)};
    if (fiemap.fm_extent_count != 0 &&
        !access_ok(VERIFY_WRITE, fieinfo.fi_extents_start, fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
        return -EFAULT;
    if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
        filemap_write_and_wait(inode->i_mapping);
    int error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
    fiemap.fm_flags = fieinfo.fi_flags;
    fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
        error = -EFAULT;
    return error;
}

int ioctl_preallocate(struct file *filp, void *argp)
{
    struct inode *inode = file_inode(filp);
    struct space_resv sr;
    if (copy_from_user(&sr, argp, sizeof(sr)))
        return -EFAULT;
    switch (sr.l_whence) {
    case 0: break;
    case 1: sr.l_start += filp->f_pos; break;
    case 2: sr.l_start += i_size_read(inode); break;
    default: return -EINVAL;
    }
    return vfs_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

static int ioctl_fibmap(struct file *filp, int *p)
{
    struct address_space *mapping = filp->f_mapping;
    if (!mapping->a_ops->bmap)
        return -EINVAL;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int block;
    if (get_user(block, p))
        return -EFAULT;
    int res = (int)mapping->a_ops->bmap(mapping, block);
    return put_user(res, p);
}

static int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, reinterpret_cast<int *>(arg));
    case FIONREAD:
        return put_user((int)(i_size_read(inode) - filp->f_pos), reinterpret_cast<int *>(arg));
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, reinterpret_cast<void *>(arg));
    }
    return vfs_ioctl(filp, cmd, arg);
}

static int ioctl_fionbio(struct file *filp, int *argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    spin_lock(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    spin_unlock(&filp->f_lock);
    return 0;
}

static int ioctl_fioasync(unsigned int fd, struct file *filp, int *argp)
{
    int on;
    if (get_user(on, argp))
        return -EFAULT;
    unsigned flag = on ? FASYNC : 0;
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (!filp->f_op->fasync)
            return -ENOTTY;
        int error = filp->f_op->fasync(fd, filp, on);
        return error < 0 ? error : 0;
    }
    return 0;
}

static int ioctl_fsfreeze(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (sb->s_op->freeze_fs == nullptr && sb->s_op->freeze_super == nullptr)
        return -EOPNOTSUPP;
    return sb->s_op->freeze_super ? sb->s_op->freeze_super(sb) : freeze_super(sb);
}

static int ioctl_fsthaw(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return sb->s_op->thaw_super ? sb->s_op->thaw_super(sb) : thaw_super(sb);
}

int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    int *argp = reinterpret_cast<int *>(arg);
    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, argp);
    case FIOQSIZE:
        if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
            loff_t res = inode_get_bytes(inode);
            return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, arg);
    case FIGETBSZ:
        return put_user((int)inode->i_sb->s_blocksize, argp);
    default:
        if (S_ISREG(inode->i_mode))
            return file_ioctl(filp, cmd, arg);
        return vfs_ioctl(filp, cmd, arg);
    }
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = do_vfs_ioctl(f.file, fd, cmd, arg);
    fdput(f);
    return error;
}

}  // extern "C"
