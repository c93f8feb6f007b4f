// "mtdblock": every MTD device as a block device of 512-byte sectors.
// A sector write is a read-modify-write of its erase block, through a cache
// of one erase block per device that is written back (erase, then the whole
// block) when another block is needed, at flush and at the last close.
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/module.h>
#include <vexlo/mtd/blktrans.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/wait.h>

namespace {

enum cache_state_t { STATE_EMPTY, STATE_CLEAN, STATE_DIRTY };

struct mtdblk_dev {
    struct mtd_blktrans_dev mbd;  // first: the translation layer frees the whole record
    int count;                    // opens of the translation
    struct mutex cache_mutex;     // serialises flush and release
    unsigned char *cache_data;    // one erase block, from the first write on
    u32 cache_offset;
    u32 cache_size;  // 0: no caching
    enum cache_state_t cache_state;
};

struct mtdblk_dev *mtdblk_of(struct mtd_blktrans_dev *mbd) { return container_of(mbd, struct mtdblk_dev, mbd); }

void erase_callback(struct erase_info *done)
{
    wake_up(reinterpret_cast<wait_queue_head_t *>(done->priv));
}

int erase_write(struct mtd_device *mtd, u32 pos, u32 len, const unsigned char *buf)
{
    DECLARE_WAITQUEUE(wait, current);
    wait_queue_head_t wait_q;
    init_waitqueue_head(&wait_q);
    struct erase_info erase = {};
    erase.mtd = mtd;
    erase.callback = erase_callback;
    erase.addr = pos;
    erase.len = len;
    erase.priv = reinterpret_cast<unsigned long>(&wait_q);
    set_current_state(TASK_INTERRUPTIBLE);
    add_wait_queue(&wait_q, &wait);
    int ret = mtd_erase(mtd, &erase);
    if (ret) {
        set_current_state(TASK_RUNNING);
        remove_wait_queue(&wait_q, &wait);
        printk(KERN_WARNING "mtdblock: erase of region [0x%lx, 0x%x] on \"%s\" failed\n",
               static_cast<unsigned long>(pos), len, mtd->name);
        return ret;
    }
    // The completion has already run for drivers that erase synchronously;
    // the state it set back to running makes the sleep return at once.
    schedule();
    remove_wait_queue(&wait_q, &wait);
    size_t retlen = 0;
    ret = mtd_write(mtd, pos, len, &retlen, buf);
    if (ret)
        return ret;
    return retlen != len ? -EIO : 0;
}

int write_cached_data(struct mtdblk_dev *mtdblk)
{
    if (mtdblk->cache_state != STATE_DIRTY)
        return 0;
    int ret = erase_write(mtdblk->mbd.mtd, mtdblk->cache_offset, mtdblk->cache_size, mtdblk->cache_data);
    if (ret)
        return ret;
    // Written back, the block no longer serves as a read cache.
    mtdblk->cache_state = STATE_EMPTY;
    return 0;
}

int do_cached_write(struct mtdblk_dev *mtdblk, u32 pos, u32 len, const char *buf)
{
    struct mtd_device *mtd = mtdblk->mbd.mtd;
    u32 sect_size = mtdblk->cache_size;
    size_t retlen;
    if (!sect_size)
        return mtd_write(mtd, pos, len, &retlen, reinterpret_cast<const u8 *>(buf));
    while (len > 0) {
        u32 sect_start = (pos / sect_size) * sect_size;
        u32 offset = pos - sect_start;
        u32 size = min(sect_size - offset, len);
        int ret;
        if (size == sect_size) {
            // A whole erase block bypasses the cache, which may hold another.
            ret = erase_write(mtd, pos, size, reinterpret_cast<const unsigned char *>(buf));
            if (ret)
                return ret;
        } else {
            if (mtdblk->cache_state == STATE_DIRTY && mtdblk->cache_offset != sect_start) {
                ret = write_cached_data(mtdblk);
                if (ret)
                    return ret;
            }
            if (mtdblk->cache_state == STATE_EMPTY || mtdblk->cache_offset != sect_start) {
                mtdblk->cache_state = STATE_EMPTY;
                ret = mtd_read(mtd, sect_start, sect_size, &retlen, mtdblk->cache_data);
                if (ret)
                    return ret;
                if (retlen != sect_size)
                    return -EIO;
                mtdblk->cache_offset = sect_start;
                mtdblk->cache_size = sect_size;
                mtdblk->cache_state = STATE_CLEAN;
            }
            memcpy(mtdblk->cache_data + offset, buf, size);
            mtdblk->cache_state = STATE_DIRTY;
        }
        buf += size;
        pos += size;
        len -= size;
    }
    return 0;
}

int do_cached_read(struct mtdblk_dev *mtdblk, u32 pos, u32 len, char *buf)
{
    struct mtd_device *mtd = mtdblk->mbd.mtd;
    u32 sect_size = mtdblk->cache_size;
    size_t retlen;
    if (!sect_size)
        return mtd_read(mtd, pos, len, &retlen, reinterpret_cast<u8 *>(buf));
    while (len > 0) {
        u32 sect_start = (pos / sect_size) * sect_size;
        u32 offset = pos - sect_start;
        u32 size = min(sect_size - offset, len);
        if (mtdblk->cache_state != STATE_EMPTY && mtdblk->cache_offset == sect_start) {
            memcpy(buf, mtdblk->cache_data + offset, size);
        } else {
            int ret = mtd_read(mtd, pos, size, &retlen, reinterpret_cast<u8 *>(buf));
            if (ret)
                return ret;
            if (retlen != size)
                return -EIO;
        }
        buf += size;
        pos += size;
        len -= size;
    }
    return 0;
}

int mtdblock_readsect(struct mtd_blktrans_dev *dev, unsigned long block, char *buf)
{
    return do_cached_read(mtdblk_of(dev), static_cast<u32>(block << 9), 512, buf);
}

int mtdblock_writesect(struct mtd_blktrans_dev *dev, unsigned long block, char *buf)
{
    struct mtdblk_dev *mtdblk = mtdblk_of(dev);
    if (mtdblk->cache_size && !mtdblk->cache_data) {
        mtdblk->cache_data = static_cast<unsigned char *>(vmalloc(mtdblk->mbd.mtd->erasesize));
        if (!mtdblk->cache_data)
            return -EINTR;
    }
    return do_cached_write(mtdblk, static_cast<u32>(block << 9), 512, buf);
}

int mtdblock_open(struct mtd_blktrans_dev *mbd)
{
    struct mtdblk_dev *mtdblk = mtdblk_of(mbd);
    if (mtdblk->count) {
        mtdblk->count++;
        return 0;
    }
    mtdblk->count = 1;
    mutex_init(&mtdblk->cache_mutex);
    mtdblk->cache_state = STATE_EMPTY;
    if (!(mbd->mtd->flags & MTD_NO_ERASE) && mbd->mtd->erasesize) {
        mtdblk->cache_size = mbd->mtd->erasesize;
        mtdblk->cache_data = nullptr;
    }
    return 0;
}

void mtdblock_release(struct mtd_blktrans_dev *mbd)
{
    struct mtdblk_dev *mtdblk = mtdblk_of(mbd);
    vx::mutex_guard hold(mtdblk->cache_mutex);
    (void)write_cached_data(mtdblk);
    if (!--mtdblk->count) {
        // The last close of a device opened for writing.
        if (mbd->file_mode & FMODE_WRITE)
            mtd_sync(mbd->mtd);
        vfree(mtdblk->cache_data);
        mtdblk->cache_data = nullptr;
    }
}

int mtdblock_flush(struct mtd_blktrans_dev *dev)
{
    struct mtdblk_dev *mtdblk = mtdblk_of(dev);
    vx::mutex_guard hold(mtdblk->cache_mutex);
    (void)write_cached_data(mtdblk);
    mtd_sync(dev->mtd);
    return 0;
}

void mtdblock_add_mtd(struct mtd_blktrans_ops *tr, struct mtd_device *mtd)
{
    auto *dev = static_cast<struct mtdblk_dev *>(kzalloc(sizeof(struct mtdblk_dev), GFP_KERNEL));
    if (!dev)
        return;
    dev->mbd.mtd = mtd;
    dev->mbd.devnum = mtd->index;
    dev->mbd.size = static_cast<u32>(mtd->size >> 9);
    dev->mbd.tr = tr;
    if (!(mtd->flags & MTD_WRITEABLE))
        dev->mbd.readonly = 1;
    if (add_mtd_blktrans_dev(&dev->mbd))
        kfree(dev);
}

void mtdblock_remove_dev(struct mtd_blktrans_dev *dev) { del_mtd_blktrans_dev(dev); }

struct mtd_blktrans_ops mtdblock_tr = {
    .name = "mtdblock",
    .major = 31,
    .part_bits = 0,
    .blksize = 512,
    .readsect = mtdblock_readsect,
    .writesect = mtdblock_writesect,
    .flush = mtdblock_flush,
    .open = mtdblock_open,
    .release = mtdblock_release,
    .add_mtd = mtdblock_add_mtd,
    .remove_dev = mtdblock_remove_dev,
};

}  // namespace

extern "C" {
int init_mtdblock(void) { return register_mtd_blktrans(&mtdblock_tr); }
void cleanup_mtdblock(void) { (void)deregister_mtd_blktrans(&mtdblock_tr); }
}

module_init(init_mtdblock);
