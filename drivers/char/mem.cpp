// The memory devices of major 1: physical memory, the null, zero and full
// sinks and sources and the two random devices. One open routine picks the
// operations by minor; start-up makes the nodes in the class "mem" and then
// starts the terminal layer.
#include <asm/uaccess.h>
#include <vexlo/cred.h>
#include <vexlo/cdev.h>
#include <vexlo/cred.h>
#include <vexlo/device.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kdev_t.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/sched.h>
#include <vexlo/tty.h>
#include <vexlo/uio.h>

extern "C" {
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;
extern const struct file_operations kmsg_fops;
int tty_init(void);
}

namespace {

constexpr int MEM_MAJOR = 1;
constexpr unsigned long DIRECT_MAP_BASE = 0x80000000ul;


int open_port(struct inode *inode, struct file *filp) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// The physical end of directly mapped memory.
unsigned long low_mem_end() { return reinterpret_cast<unsigned long>(high_memory) - DIRECT_MAP_BASE; }

bool valid_phys_range(loff_t p, size_t count)
{
    return (unsigned long long)p + count <= low_mem_end();
}

ssize_t read_mem(struct file *file, char *buf, size_t count, loff_t *ppos)
{
    loff_t p = *ppos;
    if ((unsigned long long)p > 0xffffffffull)
        return 0;
    if (!valid_phys_range(p, count))
        return -EFAULT;
    ssize_t read = 0;
    while (count > 0) {
        size_t sz = 4096 - ((unsigned long)p & 4095);
        if (sz > count)
            sz = count;
        if (copy_to_user(buf, reinterpret_cast<void *>((unsigned long)p + DIRECT_MAP_BASE), sz))
            return -EFAULT;
        buf += sz;
        p += sz;
        count -= sz;
        read += sz;
    }
    *ppos += read;
    return read;
}

ssize_t write_mem(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
    loff_t p = *ppos;
    if ((unsigned long long)p > 0xffffffffull)
        return -EFBIG;
    if (!valid_phys_range(p, count))
        return -EFAULT;
    ssize_t written = 0;
    while (count > 0) {
        size_t sz = 4096 - ((unsigned long)p & 4095);
        if (sz > count)
            sz = count;
        unsigned long left = copy_from_user(reinterpret_cast<void *>((unsigned long)p + DIRECT_MAP_BASE), buf, sz);
        if (left) {
            written += sz - left;
            if (written)
                break;
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += sz;
    }
    *ppos += written;
    return written;
}

loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
    struct inode *inode = file_inode(file);
    loff_t ret;
    inode_lock(inode);
    switch (orig) {
    case SEEK_CUR:
        offset += file->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        // A position this close to the top cannot be told from an error.
        if ((unsigned long long)offset >= (unsigned long long)-MAX_ERRNO) {
            ret = -EOVERFLOW;
            break;
        }
        file->f_pos = offset;
        ret = file->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(inode);
    return ret;
}

ssize_t read_null(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }
ssize_t write_null(struct file *file, const char *buf, size_t count, loff_t *ppos) { return (ssize_t)count; }
ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to) { return 0; }
ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return (ssize_t)count;
}
loff_t null_lseek(struct file *file, loff_t offset, int orig) { return file->f_pos = 0; }

ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = iov_iter_count(iter);
        if (chunk > 4096)
            chunk = 4096;
        size_t n = iov_iter_zero(chunk, iter);
        if (!n)
            return written ? (ssize_t)written : -EFAULT;
        written += n;
        if (signal_pending(current))
            return written ? (ssize_t)written : -ERESTARTSYS;
        cond_resched();
    }
    return (ssize_t)written;
}

int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
    if (vma->vm_flags & VM_SHARED)
        return shmem_zero_setup(vma);
    return 0;
}

ssize_t write_full(struct file *file, const char *buf, size_t count, loff_t *ppos) { return -ENOSPC; }

const struct file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .open = open_port,
};

const struct file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
};

const struct file_operations zero_fops = {
    .llseek = null_lseek,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .mmap = mmap_zero,
};

const struct file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

struct memdev {
    const char *name;
    umode_t mode;
    const struct file_operations *fops;
    fmode_t fmode;
};

const struct memdev devlist[] = {
    [0] = {},
    [1] = {"mem", 0, &mem_fops, FMODE_UNSIGNED_OFFSET},
    [2] = {},
    [3] = {"null", 0666, &null_fops, 0},
    [4] = {},
    [5] = {"zero", 0666, &zero_fops, 0},
    [6] = {},
    [7] = {"full", 0666, &full_fops, 0},
    [8] = {"random", 0666, &random_fops, 0},
    [9] = {"urandom", 0666, &urandom_fops, 0},
    [10] = {},
    [11] = {"kmsg", 0644, &kmsg_fops, 0},
};
constexpr unsigned NDEVS = sizeof(devlist) / sizeof(devlist[0]);

int memory_open(struct inode *inode, struct file *filp)
{
    unsigned minor = iminor(inode);
    if (minor >= NDEVS || !devlist[minor].fops)
        return -ENXIO;
    const struct memdev *dev = &devlist[minor];
    filp->f_op = dev->fops;
    filp->f_mode |= dev->fmode;
    if (dev->fops->open)
        return dev->fops->open(inode, filp);
    return 0;
}

const struct file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

char *mem_devnode(struct device *dev, umode_t *mode)
{
    unsigned minor = MINOR(dev->devt);
    if (mode && minor < NDEVS && devlist[minor].mode)
        *mode = devlist[minor].mode;
    return nullptr;
}

struct class_ *mem_class;

int __init chr_dev_init(void)
{
    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops) < 0)
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);
    mem_class = class_create(nullptr, "mem");
    if (IS_ERR(mem_class))
        return PTR_ERR(mem_class);
    mem_class->devnode = mem_devnode;
    for (unsigned minor = 1; minor < NDEVS; minor++) {
        if (!devlist[minor].name)
            continue;
        device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", devlist[minor].name);
    }
    return tty_init();
}
fs_initcall(chr_dev_init);

}  // namespace
