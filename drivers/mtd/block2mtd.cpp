// An ordinary block device shown as a RAM-type MTD device, so that flash
// software can run on a disk partition or a loop device: reads and writes
// go through the block device's page cache, an erase fills with 0xFF.
#include <vexlo/blkdev.h>
#include <vexlo/device.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/math64.h>
#include <vexlo/moduleparam.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/mutex.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

extern "C" dev_t name_to_dev_t(const char *name);

#define ERROR(fmt, ...) pr_err("block2mtd: " fmt "\n", ##__VA_ARGS__)
#define INFO(fmt, ...) pr_info("block2mtd: " fmt "\n", ##__VA_ARGS__)

struct block2mtd_dev {
    struct list_head list;  // on blkmtd_device_list
    struct block_device *blkdev;
    struct mtd_device mtd;
    struct mutex write_mutex;  // serialises writes and erases
};

static LIST_HEAD(blkmtd_device_list);

static struct page *page_read(struct address_space *mapping, int index)
{
    return read_mapping_page(mapping, index, nullptr);
}

// Fills the range with 0xFF, dirtying only pages that are not so already.
static int _block2mtd_erase(struct block2mtd_dev *dev, loff_t to, u64 len)
{
    struct address_space *mapping = dev->blkdev->bd_inode->i_mapping;
    unsigned long index = to >> PAGE_SHIFT;
    unsigned long pages = len >> PAGE_SHIFT;
    while (pages) {
        struct page *page = page_read(mapping, index);
        if (IS_ERR(page))
            return PTR_ERR(page);
        u32 *max = (u32 *)page_address(page) + PAGE_SIZE / 4;
        for (u32 *p = (u32 *)page_address(page); p < max; p++)
            if (*p != 0xFFFFFFFFu) {
                lock_page(page);
                memset(page_address(page), 0xff, PAGE_SIZE);
                set_page_dirty(page);
                unlock_page(page);
                balance_dirty_pages_ratelimited(mapping);
                break;
            }
        put_page(page);
        pages--;
        index++;
    }
    return 0;
}

static int block2mtd_erase(struct mtd_device *mtd, struct erase_info *instr)
{
    auto *dev = (struct block2mtd_dev *)mtd->priv;
    instr->state = MTD_ERASING;
    int err;
    {
        vx::mutex_guard guard(dev->write_mutex);
        err = _block2mtd_erase(dev, instr->addr, instr->len);
    }
    if (err) {
        ERROR("erase failed err = %d", err);
        instr->state = MTD_ERASE_FAILED;
    } else {
        instr->state = MTD_ERASE_DONE;
    }
    mtd_erase_callback(instr);
    return err;
}

static int block2mtd_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    auto *dev = (struct block2mtd_dev *)mtd->priv;
    int index = from >> PAGE_SHIFT;
    int offset = from & (PAGE_SIZE - 1);
    while (len) {
        int cpylen = len;
        if ((offset + len) > PAGE_SIZE)
            cpylen = PAGE_SIZE - offset;
        len = len - cpylen;
        struct page *page = page_read(dev->blkdev->bd_inode->i_mapping, index);
        if (IS_ERR(page))
            return PTR_ERR(page);
        memcpy(buf, (char *)page_address(page) + offset, cpylen);
        put_page(page);
        if (retlen)
            *retlen += cpylen;
        buf += cpylen;
        offset = 0;
        index++;
    }
    return 0;
}

// Pages whose bytes already match stay clean.
static int _block2mtd_write(struct block2mtd_dev *dev, const u8 *buf, loff_t to, size_t len, size_t *retlen)
{
    struct address_space *mapping = dev->blkdev->bd_inode->i_mapping;
    int index = to >> PAGE_SHIFT;
    int offset = to & ~PAGE_MASK;
    while (len) {
        int cpylen = len;
        if ((offset + len) > PAGE_SIZE)
            cpylen = PAGE_SIZE - offset;
        len = len - cpylen;
        struct page *page = page_read(mapping, index);
        if (IS_ERR(page))
            return PTR_ERR(page);
        if (memcmp((char *)page_address(page) + offset, buf, cpylen)) {
            lock_page(page);
            memcpy((char *)page_address(page) + offset, buf, cpylen);
            set_page_dirty(page);
            unlock_page(page);
            balance_dirty_pages_ratelimited(mapping);
        }
        put_page(page);
        if (retlen)
            *retlen += cpylen;
        buf += cpylen;
        offset = 0;
        index++;
    }
    return 0;
}

static int block2mtd_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    auto *dev = (struct block2mtd_dev *)mtd->priv;
    vx::mutex_guard guard(dev->write_mutex);
    return _block2mtd_write(dev, buf, to, len, retlen);
}

static void block2mtd_sync(struct mtd_device *mtd)
{
    auto *dev = (struct block2mtd_dev *)mtd->priv;
    sync_blockdev(dev->blkdev);
}

static void block2mtd_free_device(struct block2mtd_dev *dev)
{
    if (!dev)
        return;
    kfree(dev->mtd.name);
    if (dev->blkdev) {
        invalidate_mapping_pages(dev->blkdev->bd_inode->i_mapping, 0, -1);
        blkdev_put(dev->blkdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    }
    kfree(dev);
}

static struct block2mtd_dev *add_device(char *devname, int erase_size, int write_size)
{
    const fmode_t mode = FMODE_READ | FMODE_WRITE | FMODE_EXCL;
    struct block_device *bdev;
    char *name;
    if (!devname)
        return nullptr;
    auto *dev = (struct block2mtd_dev *)kzalloc(sizeof(struct block2mtd_dev), GFP_KERNEL);
    if (!dev)
        return nullptr;
    bdev = blkdev_get_by_path(devname, mode, dev);
    // The device may still be coming up: wait for probing and try its
    // number, a few times.
    for (int i = 0; IS_ERR(bdev) && i <= 3; i++) {
        if (i)
            msleep(1000);
        wait_for_device_probe();
        dev_t devt = name_to_dev_t(devname);
        if (!devt)
            continue;
        bdev = blkdev_get_by_dev(devt, mode, dev);
    }
    if (IS_ERR(bdev)) {
        ERROR("error: cannot open device %s", devname);
        goto err_free_block2mtd;
    }
    dev->blkdev = bdev;
    if (MAJOR(bdev->bd_dev) == 31) {
        ERROR("attempting to use an MTD device as a block device");
        goto err_free_block2mtd;
    }
    u32 rem;
    div_u64_rem(dev->blkdev->bd_inode->i_size, erase_size, &rem);
    if (rem) {
        ERROR("erasesize must be a divisor of device size");
        goto err_free_block2mtd;
    }
    mutex_init(&dev->write_mutex);
    name = (char *)kasprintf(GFP_KERNEL, "block2mtd: %s", devname);
    if (!name)
        goto err_destroy_mutex;
    dev->mtd.name = name;
    // Rounded down in 64 bits: a page mask would cut devices of 4 GiB and more.
    dev->mtd.size = dev->blkdev->bd_inode->i_size & ~(loff_t)(PAGE_SIZE - 1);
    dev->mtd.erasesize = erase_size;
    dev->mtd.writesize = write_size;
    dev->mtd.writebufsize = PAGE_SIZE;
    dev->mtd.type = MTD_RAM;
    dev->mtd.flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE | MTD_NO_ERASE;
    dev->mtd._erase = block2mtd_erase;
    dev->mtd._write = block2mtd_write;
    dev->mtd._sync = block2mtd_sync;
    dev->mtd._read = block2mtd_read;
    dev->mtd.priv = dev;
    dev->mtd.owner = nullptr;
    if (mtd_device_register(&dev->mtd, nullptr, 0))
        goto err_destroy_mutex;
    list_add(&dev->list, &blkmtd_device_list);
    INFO("mtd%d: [%s] erase_size = %dKiB [%d] write_size = %dKiB [%d]", dev->mtd.index,
         dev->mtd.name + strlen("block2mtd: "), dev->mtd.erasesize >> 10, dev->mtd.erasesize,
         dev->mtd.writesize >> 10, dev->mtd.writesize);
    return dev;
err_destroy_mutex:
err_free_block2mtd:
    block2mtd_free_device(dev);
    return nullptr;
}

// A size in C notation with an optional binary suffix: "ki"/"Ki", "Mi" or
// "Gi", each optionally followed by "B".
static int ustrtoul(const char *cp, char **endp, unsigned int base)
{
    unsigned long result = simple_strtoul(cp, endp, base);
    switch (**endp) {
    case 'G':
        result *= 1024;
        [[fallthrough]];
    case 'M':
        result *= 1024;
        [[fallthrough]];
    case 'K':
    case 'k':
        result *= 1024;
        // A binary suffix has its "i", and then perhaps a "B".
        if ((*endp)[1] == 'i') {
            if ((*endp)[2] == 'B')
                (*endp) += 3;
            else
                (*endp) += 2;
        }
    }
    return result;
}

static int parse_num(size_t *num, const char *token)
{
    char *endp;
    size_t n = ustrtoul(token, &endp, 0);
    if (*endp)
        return -EINVAL;
    *num = n;
    return 0;
}

static inline void kill_final_newline(char *str)
{
    char *newline = strrchr(str, '\n');
    if (newline && !newline[1])
        *newline = 0;
}

static char block2mtd_paramline[80 + 12 + 12];
static int block2mtd_init_called;

static int block2mtd_setup2(const char *val)
{
    // A device name, an erase size, a write size, and a margin.
    char buf[80 + 12 + 80 + 20];
    char *str = buf;
    char *token[3];
    char *name;
    size_t erase_size = PAGE_SIZE;
    unsigned long write_size = 1;
    int i, ret;
    if (strnlen(val, sizeof(buf)) >= sizeof(buf)) {
        ERROR("parameter too long");
        return 0;
    }
    strcpy(str, val);
    kill_final_newline(str);
    for (i = 0; i < 3; i++)
        token[i] = strsep(&str, ",");
    if (str) {
        ERROR("too many arguments");
        return 0;
    }
    if (!token[0]) {
        ERROR("no argument");
        return 0;
    }
    name = token[0];
    if (strlen(name) + 1 > 80) {
        ERROR("device name too long");
        return 0;
    }
    if (token[1] && !strcmp(token[1], "remove")) {
        struct block2mtd_dev *dev;
        list_for_each_entry(dev, &blkmtd_device_list, list) {
            if (strcmp(dev->mtd.name + strlen("block2mtd: "), name))
                continue;
            sync_blockdev(dev->blkdev);
            ret = mtd_device_unregister(&dev->mtd);
            if (ret) {
                ERROR("mtd%d: [%s] cannot remove: %d", dev->mtd.index, name, ret);
                return 0;
            }
            INFO("mtd%d: [%s] removed", dev->mtd.index, name);
            list_del(&dev->list);
            block2mtd_free_device(dev);
            return 0;
        }
        ERROR("no such device: %s", name);
        return 0;
    }
    if (token[1]) {
        ret = parse_num(&erase_size, token[1]);
        // A zero erase size would divide the device size by zero.
        if (ret || !erase_size) {
            ERROR("illegal erase size");
            return 0;
        }
    }
    if (token[2]) {
        size_t ws;
        ret = parse_num(&ws, token[2]);
        if (ret)
            ERROR("illegal write size");
        else
            write_size = ws;
    }
    add_device(name, erase_size, write_size);
    return 0;
}

static int block2mtd_setup(const char *val, const struct kernel_param *kp)
{
    // Before start-up the block devices do not exist yet: keep the line.
    if (block2mtd_init_called)
        return block2mtd_setup2(val);
    strlcpy(block2mtd_paramline, val, sizeof(block2mtd_paramline));
    return 0;
}

static const struct kernel_param_ops block2mtd_param_ops = {0, block2mtd_setup, nullptr, nullptr};
__module_param_call("block2mtd.block2mtd", block2mtd, &block2mtd_param_ops, nullptr, 0200, -1, 0);

extern "C" {

int __init block2mtd_init(void)
{
    if (strlen(block2mtd_paramline))
        block2mtd_setup2(block2mtd_paramline);
    block2mtd_init_called = 1;
    return 0;
}
late_initcall(block2mtd_init);

void block2mtd_exit(void)
{
    struct list_head *pos, *next;
    list_for_each_safe(pos, next, &blkmtd_device_list) {
        struct block2mtd_dev *dev = list_entry(pos, struct block2mtd_dev, list);
        sync_blockdev(dev->blkdev);
        mtd_device_unregister(&dev->mtd);
        INFO("mtd%d: [%s] removed", dev->mtd.index, dev->mtd.name + strlen("block2mtd: "));
        list_del(&dev->list);
        block2mtd_free_device(dev);
    }
}

// For the tests: processes a value as a write to the parameter file does.
int block2mtd_param(const char *val) { return block2mtd_setup(val, nullptr); }

}  // extern "C"
