// Loop devices: block devices whose sectors are the bytes of a file. The
// control node creates and removes them; each device binds a backing file
// with LOOP_SET_FD and serves its requests from a worker queue: reads in
// parallel, writes one after the other in arrival order.
#include <vexlo/blk-mq.h>
#include <vexlo/blkdev.h>
#include <vexlo/cdev.h>
#include <vexlo/cred.h>
#include <vexlo/errno.h>
#include <vexlo/fdtable.h>
#include <vexlo/idr.h>
#include <vexlo/loop.h>
#include <vexlo/init.h>
#include <vexlo/miscdevice.h>
#include <vexlo/module.h>
#include <vexlo/moduleparam.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/sysfs.h>
#include <asm/uaccess.h>
#include <uapi/asm/blkdev.h>

extern "C" {

#define LOOP_MAJOR 7
#define LOOP_CTRL_MINOR 237

enum { Lo_unbound, Lo_bound, Lo_rundown };


struct loop_device {
    int lo_number;
    int lo_refcnt;  // under lo_ctl_mutex
    loff_t lo_offset;
    loff_t lo_sizelimit;
    int lo_flags;
    int (*transfer)(struct loop_device *, int cmd, struct page *raw_page, unsigned raw_off,
                    struct page *loop_page, unsigned loop_off, int size, sector_t real_block);
    char lo_file_name[LO_NAME_SIZE];
    char lo_crypt_name[LO_NAME_SIZE];
    char lo_encrypt_key[LO_KEY_SIZE];
    int lo_encrypt_key_size;
    struct loop_func_table *lo_encryption;
    __u32 lo_init[2];
    kuid_t lo_key_owner;
    int (*ioctl)(struct loop_device *, int cmd, unsigned long arg);
    struct file *lo_backing_file;
    struct block_device *lo_device;
    unsigned lo_blocksize;
    void *key_data;
    gfp_t old_gfp_mask;
    spinlock_t lo_lock;  // lo_backing_file against the sysfs reader; the request lists
    struct workqueue_struct *wq;
    struct list_head write_cmd_head;  // under lo_lock
    struct work_struct write_work;
    bool write_started;  // under lo_lock
    int lo_state;
    struct mutex lo_ctl_mutex;
    struct request_queue *lo_queue;
    struct blk_mq_tag_set tag_set;
    struct gendisk *lo_disk;
};

// Per-request data of a loop queue.
struct loop_cmd {
    struct work_struct read_work;
    struct request *rq;
    struct list_head list;  // in write_cmd_head, under lo_lock
};

static DEFINE_IDR(loop_index_idr);
static DEFINE_MUTEX(loop_index_mutex);  // creation, removal, lookup, the first step of open
static int max_part;
static int part_shift;
static int max_loop;

static int transfer_xor(struct loop_device *lo, int cmd, struct page *raw_page, unsigned raw_off,
                        struct page *loop_page, unsigned loop_off, int size, sector_t real_block)
{
    char *raw_buf = (char *)page_address(raw_page) + raw_off;
    char *loop_buf = (char *)page_address(loop_page) + loop_off;
    char *in, *out;
    if (cmd == READ) {
        in = raw_buf;
        out = loop_buf;
    } else {
        in = loop_buf;
        out = raw_buf;
    }
    const char *key = lo->lo_encrypt_key;
    int keysize = lo->lo_encrypt_key_size;
    for (int i = 0; i < size; i++)
        *out++ = *in++ ^ key[(i & 511) % keysize];
    return 0;
}

static int xor_init(struct loop_device *lo, const struct loop_info64 *info)
{
    if (unlikely(info->lo_encrypt_key_size <= 0))
        return -EINVAL;
    return 0;
}

static struct loop_func_table none_funcs = {.number = LO_CRYPT_NONE};
static struct loop_func_table xor_funcs = {.number = LO_CRYPT_XOR, .transfer = transfer_xor, .init = xor_init};
static struct loop_func_table *xfer_funcs[MAX_LO_CRYPT] = {&none_funcs, &xor_funcs};

static loff_t get_size(loff_t offset, loff_t sizelimit, struct file *file)
{
    loff_t loopsize = i_size_read(file->f_mapping->host);
    if (offset > 0)
        loopsize -= offset;
    if (loopsize < 0)
        return 0;
    if (sizelimit > 0 && sizelimit < loopsize)
        loopsize = sizelimit;
    return loopsize >> 9;
}

static loff_t get_loop_size(struct loop_device *lo, struct file *file)
{
    return get_size(lo->lo_offset, lo->lo_sizelimit, file);
}

static int figure_loop_size(struct loop_device *lo, loff_t offset, loff_t sizelimit)
{
    loff_t size = get_size(offset, sizelimit, lo->lo_backing_file);
    sector_t x = (sector_t)size;
    struct block_device *bdev = lo->lo_device;
    if (unlikely((loff_t)x != size))
        return -EFBIG;
    if (lo->lo_offset != offset)
        lo->lo_offset = offset;
    if (lo->lo_sizelimit != sizelimit)
        lo->lo_sizelimit = sizelimit;
    set_capacity(lo->lo_disk, x);
    bd_set_size(bdev, (loff_t)get_capacity(bdev->bd_disk) << 9);
    kobject_uevent(&disk_to_dev(bdev->bd_disk)->kobj, KOBJ_CHANGE);
    return 0;
}

/* ---- serving requests ---- */

static int lo_write_bvec(struct file *file, struct bio_vec *bvec, loff_t *ppos)
{
    struct iov_iter i;
    iov_iter_bvec(&i, ITER_BVEC | WRITE, bvec, 1, bvec->bv_len);
    struct super_block *sb = file_inode(file)->i_sb;
    bool regular = S_ISREG(file_inode(file)->i_mode);
    if (regular)
        sb_start_write(sb);
    ssize_t bw = vfs_iter_write(file, &i, ppos);
    if (regular)
        sb_end_write(sb);
    if (likely(bw == (ssize_t)bvec->bv_len))
        return 0;
    printk_ratelimited(KERN_ERR "loop: Write error at byte offset %llu, length %i.\n", (unsigned long long)*ppos,
                       bvec->bv_len);
    if (bw >= 0)
        bw = -EIO;
    return bw;
}

static int lo_write_simple(struct loop_device *lo, struct request *rq, loff_t pos)
{
    struct bio_vec bvec;
    struct req_iterator iter;
    int ret = 0;
    rq_for_each_segment(bvec, rq, iter)
    {
        ret = lo_write_bvec(lo->lo_backing_file, &bvec, &pos);
        if (ret < 0)
            break;
        cond_resched();
    }
    return ret;
}

static int lo_write_transfer(struct loop_device *lo, struct request *rq, loff_t pos)
{
    struct bio_vec bvec, b;
    struct req_iterator iter;
    int ret = 0;
    struct page *page = alloc_page(GFP_NOIO);
    if (unlikely(!page))
        return -ENOMEM;
    rq_for_each_segment(bvec, rq, iter)
    {
        ret = lo->transfer(lo, WRITE, page, 0, bvec.bv_page, bvec.bv_offset, bvec.bv_len, pos >> 9);
        if (unlikely(ret)) {
            printk_ratelimited(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n",
                               (unsigned long long)(pos >> 9) << 9, bvec.bv_len);
            break;
        }
        b.bv_page = page;
        b.bv_offset = 0;
        b.bv_len = bvec.bv_len;
        ret = lo_write_bvec(lo->lo_backing_file, &b, &pos);
        if (ret < 0)
            break;
    }
    __free_page(page);
    return ret;
}

static void zero_fill_request(struct request *rq)
{
    struct bio *bio;
    __rq_for_each_bio(bio, rq) zero_fill_bio(bio);
}

static int lo_read_simple(struct loop_device *lo, struct request *rq, loff_t pos)
{
    struct bio_vec bvec;
    struct req_iterator iter;
    struct iov_iter i;
    rq_for_each_segment(bvec, rq, iter)
    {
        iov_iter_bvec(&i, ITER_BVEC, &bvec, 1, bvec.bv_len);
        ssize_t len = vfs_iter_read(lo->lo_backing_file, &i, &pos);
        if (len < 0)
            return len;
        flush_dcache_page(bvec.bv_page);
        if (len != (ssize_t)bvec.bv_len) {
            // Past the end of the file: the whole request reads as zeros.
            zero_fill_request(rq);
            break;
        }
        cond_resched();
    }
    return 0;
}

static int lo_read_transfer(struct loop_device *lo, struct request *rq, loff_t pos)
{
    struct bio_vec bvec, b;
    struct req_iterator iter;
    struct iov_iter i;
    int ret = 0;
    struct page *page = alloc_page(GFP_NOIO);
    if (unlikely(!page))
        return -ENOMEM;
    rq_for_each_segment(bvec, rq, iter)
    {
        loff_t offset = pos;
        b.bv_page = page;
        b.bv_offset = 0;
        b.bv_len = bvec.bv_len;
        iov_iter_bvec(&i, ITER_BVEC, &b, 1, b.bv_len);
        ssize_t len = vfs_iter_read(lo->lo_backing_file, &i, &pos);
        if (len < 0) {
            ret = len;
            break;
        }
        ret = lo->transfer(lo, READ, page, 0, bvec.bv_page, bvec.bv_offset, len, offset >> 9);
        if (ret) {
            printk_ratelimited(KERN_ERR "loop: Transfer error at byte offset %llu, length %i.\n",
                               (unsigned long long)(offset >> 9) << 9, (int)len);
            break;
        }
        flush_dcache_page(bvec.bv_page);
        if (len != (ssize_t)bvec.bv_len) {
            zero_fill_request(rq);
            break;
        }
    }
    __free_page(page);
    return ret;
}

static int lo_discard(struct loop_device *lo, struct request *rq, loff_t pos)
{
    struct file *file = lo->lo_backing_file;
    if (!file->f_op->fallocate || lo->lo_encrypt_key_size)
        return -EOPNOTSUPP;
    int ret = file->f_op->fallocate(file, 3, pos, blk_rq_bytes(rq));
    if (unlikely(ret && ret != -EINVAL && ret != -EOPNOTSUPP))
        ret = -EIO;
    return ret;
}

static int do_req_filebacked(struct loop_device *lo, struct request *rq)
{
    loff_t pos = ((loff_t)blk_rq_pos(rq) << 9) + lo->lo_offset;
    if (rq->cmd_flags & REQ_WRITE) {
        if (rq->cmd_flags & REQ_FLUSH)
            return vfs_fsync(lo->lo_backing_file, 0);
        if (rq->cmd_flags & REQ_DISCARD)
            return lo_discard(lo, rq, pos);
        if (lo->transfer)
            return lo_write_transfer(lo, rq, pos);
        return lo_write_simple(lo, rq, pos);
    }
    if (lo->transfer)
        return lo_read_transfer(lo, rq, pos);
    return lo_read_simple(lo, rq, pos);
}

static void loop_handle_cmd(struct loop_cmd *cmd)
{
    struct request *rq = cmd->rq;
    struct loop_device *lo = (struct loop_device *)rq->q->queuedata;
    int ret;
    if ((rq->cmd_flags & REQ_WRITE) && (lo->lo_flags & LO_FLAGS_READ_ONLY))
        ret = -EIO;
    else
        ret = do_req_filebacked(lo, rq);
    if (ret)
        rq->errors = -EIO;
    blk_mq_complete_request(rq);
}

// The single write worker: serves the write list in arrival order until
// it stays empty.
static void loop_queue_write_work(struct work_struct *work)
{
    struct loop_device *lo = container_of(work, struct loop_device, write_work);
    LIST_HEAD(cmd_list);
    spin_lock_irq(&lo->lo_lock);
repeat:
    list_splice_init(&lo->write_cmd_head, &cmd_list);
    spin_unlock_irq(&lo->lo_lock);
    while (!list_empty(&cmd_list)) {
        struct loop_cmd *cmd = list_first_entry(&cmd_list, struct loop_cmd, list);
        list_del_init(&cmd->list);
        loop_handle_cmd(cmd);
    }
    spin_lock_irq(&lo->lo_lock);
    if (!list_empty(&lo->write_cmd_head))
        goto repeat;
    lo->write_started = false;
    spin_unlock_irq(&lo->lo_lock);
}

static void loop_queue_read_work(struct work_struct *work)
{
    loop_handle_cmd(container_of(work, struct loop_cmd, read_work));
}

static int loop_queue_rq(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd)
{
    struct request *rq = bd->rq;
    struct loop_cmd *cmd = (struct loop_cmd *)blk_mq_rq_to_pdu(rq);
    struct loop_device *lo = (struct loop_device *)rq->q->queuedata;
    blk_mq_start_request(rq);
    // The state is tested under lo_lock so that unbinding, which moves it
    // to rundown under the same lock before draining the worker queue,
    // never sees work queued behind its drain.
    unsigned long flags;
    spin_lock_irqsave(&lo->lo_lock, flags);
    if (lo->lo_state != Lo_bound || rq->cmd_type != REQ_TYPE_FS) {
        spin_unlock_irqrestore(&lo->lo_lock, flags);
        return BLK_MQ_RQ_QUEUE_ERROR;
    }
    if (rq->cmd_flags & REQ_WRITE) {
        list_add_tail(&cmd->list, &lo->write_cmd_head);
        if (!lo->write_started) {
            lo->write_started = true;
            queue_work(lo->wq, &lo->write_work);
        }
    } else {
        queue_work(lo->wq, &cmd->read_work);
    }
    spin_unlock_irqrestore(&lo->lo_lock, flags);
    return BLK_MQ_RQ_QUEUE_OK;
}

static int loop_init_request(void *data, struct request *rq, unsigned int hctx_idx, unsigned int request_idx,
                             unsigned int numa_node)
{
    struct loop_cmd *cmd = (struct loop_cmd *)blk_mq_rq_to_pdu(rq);
    cmd->rq = rq;
    INIT_LIST_HEAD(&cmd->list);
    INIT_WORK(&cmd->read_work, loop_queue_read_work);
    return 0;
}

static const struct blk_mq_ops loop_mq_ops = {
    .queue_rq = loop_queue_rq,
    .mq_map_queue = blk_mq_map_queue,
    .timeout = nullptr,
    .softirq_done = nullptr,
    .init_hctx = nullptr,
    .exit_hctx = nullptr,
    .init_request = loop_init_request,
    .exit_request = nullptr,
};

/* ---- binding ---- */

static inline int is_loop_device(struct file *file)
{
    struct inode *i = file->f_mapping->host;
    return i && S_ISBLK(i->i_mode) && MAJOR(i->i_rdev) == LOOP_MAJOR;
}

static void loop_reread_partitions(struct loop_device *lo, struct block_device *bdev, bool locked)
{
    int rc;
    if (locked) {
        rc = rescan_partitions(bdev->bd_disk, bdev);
    } else if (mutex_trylock(&bdev->bd_mutex)) {
        rc = rescan_partitions(bdev->bd_disk, bdev);
        mutex_unlock(&bdev->bd_mutex);
    } else {
        rc = -EBUSY;
    }
    if (rc)
        printk(KERN_WARNING "%s: partition scan of loop%d (%s) failed (rc=%d)\n", __func__, lo->lo_number,
               lo->lo_file_name, rc);
}

static ssize_t loop_attr_backing_file_show(struct loop_device *lo, char *buf)
{
    char *p = nullptr;
    spin_lock_irq(&lo->lo_lock);
    if (lo->lo_backing_file)
        p = d_path(&lo->lo_backing_file->f_path, buf, PAGE_SIZE - 1);
    spin_unlock_irq(&lo->lo_lock);
    if (IS_ERR_OR_NULL(p))
        return p ? PTR_ERR(p) : 0;
    ssize_t ret = strlen(p);
    memmove(buf, p, ret);
    buf[ret++] = '\n';
    buf[ret] = 0;
    return ret;
}
static ssize_t loop_attr_offset_show(struct loop_device *lo, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)lo->lo_offset);
}
static ssize_t loop_attr_sizelimit_show(struct loop_device *lo, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)lo->lo_sizelimit);
}
static ssize_t loop_attr_autoclear_show(struct loop_device *lo, char *buf)
{
    return sprintf(buf, "%s\n", (lo->lo_flags & LO_FLAGS_AUTOCLEAR) ? "1" : "0");
}
static ssize_t loop_attr_partscan_show(struct loop_device *lo, char *buf)
{
    return sprintf(buf, "%s\n", (lo->lo_flags & LO_FLAGS_PARTSCAN) ? "1" : "0");
}

#define LOOP_ATTR_RO(_name)                                                                            \
    static ssize_t loop_attr_do_show_##_name(struct device *d, struct device_attribute *attr, char *b) \
    {                                                                                                  \
        struct gendisk *disk = dev_to_disk(d);                                                         \
        return loop_attr_##_name##_show((struct loop_device *)disk->private_data, b);                  \
    }                                                                                                  \
    static struct device_attribute loop_attr_##_name = {{#_name, 0444}, loop_attr_do_show_##_name, nullptr};
LOOP_ATTR_RO(backing_file)
LOOP_ATTR_RO(offset)
LOOP_ATTR_RO(sizelimit)
LOOP_ATTR_RO(autoclear)
LOOP_ATTR_RO(partscan)

static struct attribute *loop_attrs[] = {
    &loop_attr_backing_file.attr, &loop_attr_offset.attr, &loop_attr_sizelimit.attr,
    &loop_attr_autoclear.attr, &loop_attr_partscan.attr, nullptr,
};
static struct attribute_group loop_attribute_group = {.name = "loop", .attrs = loop_attrs};

static int loop_sysfs_init(struct loop_device *lo)
{
    return sysfs_create_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}
static void loop_sysfs_exit(struct loop_device *lo)
{
    sysfs_remove_group(&disk_to_dev(lo->lo_disk)->kobj, &loop_attribute_group);
}

static int loop_set_fd(struct loop_device *lo, fmode_t mode, struct block_device *bdev, unsigned int arg)
{
    struct file *file, *f;
    struct inode *inode;
    struct address_space *mapping;
    unsigned lo_blocksize;
    int lo_flags = 0;
    int error;
    loff_t size;
    error = -EBADF;
    file = fget(arg);
    if (!file)
        goto out;
    error = -EBUSY;
    if (lo->lo_state != Lo_unbound)
        goto out_putf;
    // A chain of loop devices must not lead back to this one.
    f = file;
    while (is_loop_device(f)) {
        struct loop_device *l;
        if (f->f_mapping->host->i_bdev == bdev)
            goto out_putf;
        l = (struct loop_device *)f->f_mapping->host->i_bdev->bd_disk->private_data;
        if (l->lo_state == Lo_unbound) {
            error = -EINVAL;
            goto out_putf;
        }
        f = l->lo_backing_file;
    }
    mapping = file->f_mapping;
    inode = mapping->host;
    error = -EINVAL;
    if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
        goto out_putf;
    if (!(file->f_mode & FMODE_WRITE) || !(mode & FMODE_WRITE) || !file->f_op->write_iter)
        lo_flags |= LO_FLAGS_READ_ONLY;
    lo_blocksize = S_ISBLK(inode->i_mode) ? inode->i_bdev->bd_block_size : PAGE_SIZE;
    error = -EFBIG;
    size = get_loop_size(lo, file);
    if ((loff_t)(sector_t)size != size)
        goto out_putf;
    error = -ENOMEM;
    lo->wq = alloc_workqueue("kloopd%d", WQ_MEM_RECLAIM | WQ_HIGHPRI | WQ_UNBOUND, 16, lo->lo_number);
    if (!lo->wq)
        goto out_putf;
    set_device_ro(bdev, (lo_flags & LO_FLAGS_READ_ONLY) != 0);
    lo->lo_blocksize = lo_blocksize;
    lo->lo_device = bdev;
    lo->lo_flags = lo_flags;
    lo->lo_backing_file = file;
    lo->transfer = nullptr;
    lo->ioctl = nullptr;
    lo->lo_sizelimit = 0;
    lo->old_gfp_mask = mapping_gfp_mask(mapping);
    mapping_set_gfp_mask(mapping, lo->old_gfp_mask & ~(__GFP_IO | __GFP_FS));
    if (!(lo_flags & LO_FLAGS_READ_ONLY) && file->f_op->fsync)
        blk_queue_flush(lo->lo_queue, REQ_FLUSH);
    set_capacity(lo->lo_disk, size);
    bd_set_size(bdev, size << 9);
    loop_sysfs_init(lo);
    kobject_uevent(&disk_to_dev(bdev->bd_disk)->kobj, KOBJ_CHANGE);
    set_blocksize(bdev, lo_blocksize);
    lo->lo_state = Lo_bound;
    if (part_shift)
        lo->lo_flags |= LO_FLAGS_PARTSCAN;
    if (lo->lo_flags & LO_FLAGS_PARTSCAN)
        loop_reread_partitions(lo, bdev, false);
    // The binding holds the device until it is cleared.
    bdgrab(bdev);
    return 0;
out_putf:
    fput(file);
out:
    return error;
}

static int loop_release_xfer(struct loop_device *lo)
{
    int err = 0;
    struct loop_func_table *xfer = lo->lo_encryption;
    if (xfer) {
        if (xfer->release)
            err = xfer->release(lo);
        lo->transfer = nullptr;
        lo->lo_encryption = nullptr;
        module_put(xfer->owner);
    }
    return err;
}

static int loop_init_xfer(struct loop_device *lo, struct loop_func_table *xfer, const struct loop_info64 *i)
{
    int err = 0;
    if (xfer) {
        // The bound transfer's module stays loaded until it is released.
        if (!try_module_get(xfer->owner))
            return -EINVAL;
        if (xfer->init)
            err = xfer->init(lo, i);
        if (err)
            module_put(xfer->owner);
    }
    if (!err)
        lo->lo_encryption = xfer;
    return err;
}

int loop_register_transfer(struct loop_func_table *funcs)
{
    unsigned int n = funcs->number;
    if (n >= MAX_LO_CRYPT || xfer_funcs[n])
        return -EINVAL;
    xfer_funcs[n] = funcs;
    return 0;
}
EXPORT_SYMBOL(loop_register_transfer);

static int unregister_transfer_cb(int id, void *ptr, void *data)
{
    struct loop_device *lo = (struct loop_device *)ptr;
    mutex_lock(&lo->lo_ctl_mutex);
    if (lo->lo_encryption == (struct loop_func_table *)data)
        loop_release_xfer(lo);
    mutex_unlock(&lo->lo_ctl_mutex);
    return 0;
}

int loop_unregister_transfer(int number)
{
    unsigned int n = number;
    struct loop_func_table *xfer;
    if (n == 0 || n >= MAX_LO_CRYPT || (xfer = xfer_funcs[n]) == nullptr)
        return -EINVAL;
    xfer_funcs[n] = nullptr;
    mutex_lock(&loop_index_mutex);
    idr_for_each(&loop_index_idr, &unregister_transfer_cb, xfer);
    mutex_unlock(&loop_index_mutex);
    return 0;
}
EXPORT_SYMBOL(loop_unregister_transfer);

// Unbinds; called with lo_ctl_mutex held, which it releases.
static int loop_clr_fd(struct loop_device *lo, bool in_release)
{
    struct file *filp = lo->lo_backing_file;
    gfp_t gfp = lo->old_gfp_mask;
    struct block_device *bdev = lo->lo_device;
    if (lo->lo_state != Lo_bound)
        return -ENXIO;
    if (lo->lo_refcnt > 1) {
        lo->lo_flags |= LO_FLAGS_AUTOCLEAR;
        mutex_unlock(&lo->lo_ctl_mutex);
        return 0;
    }
    if (filp == nullptr)
        return -EINVAL;
    spin_lock_irq(&lo->lo_lock);
    lo->lo_state = Lo_rundown;
    spin_unlock_irq(&lo->lo_lock);
    // New requests now fail; those already queued finish before the file goes.
    flush_workqueue(lo->wq);
    spin_lock_irq(&lo->lo_lock);
    lo->lo_backing_file = nullptr;
    spin_unlock_irq(&lo->lo_lock);
    loop_release_xfer(lo);
    lo->transfer = nullptr;
    lo->ioctl = nullptr;
    lo->lo_device = nullptr;
    lo->lo_encryption = nullptr;
    lo->lo_offset = 0;
    lo->lo_sizelimit = 0;
    lo->lo_encrypt_key_size = 0;
    memset(lo->lo_encrypt_key, 0, LO_KEY_SIZE);
    memset(lo->lo_crypt_name, 0, LO_NAME_SIZE);
    memset(lo->lo_file_name, 0, LO_NAME_SIZE);
    if (bdev) {
        bdput(bdev);
        invalidate_bdev(bdev);
    }
    set_capacity(lo->lo_disk, 0);
    loop_sysfs_exit(lo);
    if (bdev) {
        bd_set_size(bdev, 0);
        kobject_uevent(&disk_to_dev(bdev->bd_disk)->kobj, KOBJ_CHANGE);
    }
    mapping_set_gfp_mask(filp->f_mapping, gfp);
    lo->lo_state = Lo_unbound;
    if ((lo->lo_flags & LO_FLAGS_PARTSCAN) && bdev)
        loop_reread_partitions(lo, bdev, in_release);
    lo->lo_flags = 0;
    if (!part_shift)
        lo->lo_disk->flags |= GENHD_FL_NO_PART_SCAN;
    destroy_workqueue(lo->wq);
    lo->wq = nullptr;
    mutex_unlock(&lo->lo_ctl_mutex);
    fput(filp);
    return 0;
}

static int loop_set_status(struct loop_device *lo, const struct loop_info64 *info)
{
    int err;
    struct loop_func_table *xfer;
    kuid_t uid = current_uid();
    if (lo->lo_encrypt_key_size && lo->lo_key_owner != uid && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (lo->lo_state != Lo_bound)
        return -ENXIO;
    if ((unsigned int)info->lo_encrypt_key_size > LO_KEY_SIZE)
        return -EINVAL;
    err = loop_release_xfer(lo);
    if (err)
        return err;
    if (info->lo_encrypt_type) {
        unsigned int type = info->lo_encrypt_type;
        if (type >= MAX_LO_CRYPT)
            return -EINVAL;
        xfer = xfer_funcs[type];
        if (xfer == nullptr)
            return -EINVAL;
    } else {
        xfer = nullptr;
    }
    err = loop_init_xfer(lo, xfer, info);
    if (err)
        return err;
    if (lo->lo_offset != (loff_t)info->lo_offset || lo->lo_sizelimit != (loff_t)info->lo_sizelimit)
        if (figure_loop_size(lo, info->lo_offset, info->lo_sizelimit))
            return -EFBIG;
    {
        struct request_queue *q = lo->lo_queue;
        struct file *file = lo->lo_backing_file;
        if (!file->f_op->fallocate || lo->lo_encrypt_key_size) {
            q->limits.discard_granularity = 0;
            q->limits.discard_alignment = 0;
            q->limits.max_discard_sectors = 0;
            q->limits.discard_zeroes_data = 0;
            queue_flag_clear_unlocked(QUEUE_FLAG_DISCARD, q);
        } else {
            q->limits.discard_granularity = file_inode(file)->i_sb->s_blocksize;
            q->limits.discard_alignment = 0;
            q->limits.max_discard_sectors = UINT_MAX >> 9;
            q->limits.discard_zeroes_data = 1;
            queue_flag_set_unlocked(QUEUE_FLAG_DISCARD, q);
        }
    }
    memcpy(lo->lo_file_name, info->lo_file_name, LO_NAME_SIZE);
    memcpy(lo->lo_crypt_name, info->lo_crypt_name, LO_NAME_SIZE);
    lo->lo_file_name[LO_NAME_SIZE - 1] = 0;
    lo->lo_crypt_name[LO_NAME_SIZE - 1] = 0;
    if (!xfer)
        xfer = &none_funcs;
    lo->transfer = xfer->transfer;
    lo->ioctl = xfer->ioctl;
    if ((lo->lo_flags & LO_FLAGS_AUTOCLEAR) != (info->lo_flags & LO_FLAGS_AUTOCLEAR))
        lo->lo_flags ^= LO_FLAGS_AUTOCLEAR;
    if ((info->lo_flags & LO_FLAGS_PARTSCAN) && !(lo->lo_flags & LO_FLAGS_PARTSCAN)) {
        lo->lo_flags |= LO_FLAGS_PARTSCAN;
        lo->lo_disk->flags &= ~GENHD_FL_NO_PART_SCAN;
        loop_reread_partitions(lo, lo->lo_device, false);
    }
    lo->lo_encrypt_key_size = info->lo_encrypt_key_size;
    lo->lo_init[0] = info->lo_init[0];
    lo->lo_init[1] = info->lo_init[1];
    if (info->lo_encrypt_key_size) {
        memcpy(lo->lo_encrypt_key, info->lo_encrypt_key, info->lo_encrypt_key_size);
        lo->lo_key_owner = uid;
    }
    return 0;
}

static int loop_get_status(struct loop_device *lo, struct loop_info64 *info)
{
    struct file *file = lo->lo_backing_file;
    struct kstat stat;
    if (lo->lo_state != Lo_bound)
        return -ENXIO;
    int error = vfs_getattr(&file->f_path, &stat);
    if (error)
        return error;
    memset(info, 0, sizeof(*info));
    info->lo_number = lo->lo_number;
    info->lo_device = new_encode_dev(stat.dev);
    info->lo_inode = stat.ino;
    info->lo_rdevice = new_encode_dev(lo->lo_device ? stat.rdev : stat.dev);
    info->lo_offset = lo->lo_offset;
    info->lo_sizelimit = lo->lo_sizelimit;
    info->lo_flags = lo->lo_flags;
    memcpy(info->lo_file_name, lo->lo_file_name, LO_NAME_SIZE);
    memcpy(info->lo_crypt_name, lo->lo_crypt_name, LO_NAME_SIZE);
    info->lo_encrypt_type = lo->lo_encryption ? lo->lo_encryption->number : 0;
    if (lo->lo_encrypt_key_size && capable(CAP_SYS_ADMIN)) {
        info->lo_encrypt_key_size = lo->lo_encrypt_key_size;
        memcpy(info->lo_encrypt_key, lo->lo_encrypt_key, lo->lo_encrypt_key_size);
    }
    return 0;
}

static void loop_info64_from_old(const struct loop_info *info, struct loop_info64 *info64)
{
    memset(info64, 0, sizeof(*info64));
    info64->lo_number = info->lo_number;
    info64->lo_device = info->lo_device;
    info64->lo_inode = info->lo_inode;
    info64->lo_rdevice = info->lo_rdevice;
    info64->lo_offset = (__s64)info->lo_offset;
    info64->lo_sizelimit = 0;
    info64->lo_encrypt_type = info->lo_encrypt_type;
    info64->lo_encrypt_key_size = info->lo_encrypt_key_size;
    info64->lo_flags = info->lo_flags;
    info64->lo_init[0] = info->lo_init[0];
    info64->lo_init[1] = info->lo_init[1];
    if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
        memcpy(info64->lo_crypt_name, info->lo_name, LO_NAME_SIZE);
    else
        memcpy(info64->lo_file_name, info->lo_name, LO_NAME_SIZE);
    memcpy(info64->lo_encrypt_key, info->lo_encrypt_key, LO_KEY_SIZE);
}

static int loop_info64_to_old(const struct loop_info64 *info64, struct loop_info *info)
{
    memset(info, 0, sizeof(*info));
    info->lo_number = info64->lo_number;
    info->lo_device = info64->lo_device;
    info->lo_inode = info64->lo_inode;
    info->lo_rdevice = info64->lo_rdevice;
    info->lo_offset = info64->lo_offset;
    info->lo_encrypt_type = info64->lo_encrypt_type;
    info->lo_encrypt_key_size = info64->lo_encrypt_key_size;
    info->lo_flags = info64->lo_flags;
    info->lo_init[0] = info64->lo_init[0];
    info->lo_init[1] = info64->lo_init[1];
    if (info->lo_encrypt_type == LO_CRYPT_CRYPTOAPI)
        memcpy(info->lo_name, info64->lo_crypt_name, LO_NAME_SIZE);
    else
        memcpy(info->lo_name, info64->lo_file_name, LO_NAME_SIZE);
    memcpy(info->lo_encrypt_key, info64->lo_encrypt_key, LO_KEY_SIZE);
    if (info->lo_device != info64->lo_device || info->lo_rdevice != info64->lo_rdevice ||
        info->lo_inode != info64->lo_inode || info->lo_offset != (__s64)info64->lo_offset)
        return -EOVERFLOW;
    return 0;
}

static int loop_change_fd(struct loop_device *lo, struct block_device *bdev, unsigned int arg)
{
    struct file *file, *old_file;
    int error = -ENXIO;
    if (lo->lo_state != Lo_bound)
        goto out;
    error = -EINVAL;
    if (!(lo->lo_flags & LO_FLAGS_READ_ONLY))
        goto out;
    error = -EBADF;
    file = fget(arg);
    if (!file)
        goto out;
    {
        struct inode *inode = file->f_mapping->host;
        old_file = lo->lo_backing_file;
        error = -EINVAL;
        if (!S_ISREG(inode->i_mode) && !S_ISBLK(inode->i_mode))
            goto out_putf;
        if (get_loop_size(lo, file) != get_loop_size(lo, old_file))
            goto out_putf;
        blk_mq_freeze_queue(lo->lo_queue);
        mapping_set_gfp_mask(old_file->f_mapping, lo->old_gfp_mask);
        spin_lock_irq(&lo->lo_lock);
        lo->lo_backing_file = file;
        spin_unlock_irq(&lo->lo_lock);
        lo->lo_blocksize = S_ISBLK(inode->i_mode) ? inode->i_bdev->bd_block_size : PAGE_SIZE;
        lo->old_gfp_mask = mapping_gfp_mask(file->f_mapping);
        mapping_set_gfp_mask(file->f_mapping, lo->old_gfp_mask & ~(__GFP_IO | __GFP_FS));
        blk_mq_unfreeze_queue(lo->lo_queue);
        fput(old_file);
        if (lo->lo_flags & LO_FLAGS_PARTSCAN)
            loop_reread_partitions(lo, bdev, false);
        return 0;
    }
out_putf:
    fput(file);
out:
    return error;
}

static int lo_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg)
{
    struct loop_device *lo = (struct loop_device *)bdev->bd_disk->private_data;
    int err;
    struct loop_info64 info64;
    struct loop_info info;
    mutex_lock_nested(&lo->lo_ctl_mutex, 1);
    switch (cmd) {
    case LOOP_SET_FD:
        err = loop_set_fd(lo, mode, bdev, arg);
        break;
    case LOOP_CHANGE_FD:
        err = loop_change_fd(lo, bdev, arg);
        break;
    case LOOP_CLR_FD:
        err = loop_clr_fd(lo, false);
        if (!err)
            goto out_unlocked;
        break;
    case LOOP_SET_STATUS:
    case LOOP_SET_STATUS64:
        err = -EPERM;
        if (!(mode & FMODE_WRITE) && !capable(CAP_SYS_ADMIN))
            break;
        if (cmd == LOOP_SET_STATUS) {
            if (copy_from_user(&info, (void *)arg, sizeof(info))) {
                err = -EFAULT;
                break;
            }
            loop_info64_from_old(&info, &info64);
        } else if (copy_from_user(&info64, (void *)arg, sizeof(info64))) {
            err = -EFAULT;
            break;
        }
        err = loop_set_status(lo, &info64);
        break;
    case LOOP_GET_STATUS:
    case LOOP_GET_STATUS64:
        if (!arg) {
            err = -EINVAL;
            break;
        }
        err = loop_get_status(lo, &info64);
        if (err)
            break;
        if (cmd == LOOP_GET_STATUS) {
            err = loop_info64_to_old(&info64, &info);
            if (!err && copy_to_user((void *)arg, &info, sizeof(info)))
                err = -EFAULT;
        } else if (copy_to_user((void *)arg, &info64, sizeof(info64))) {
            err = -EFAULT;
        }
        break;
    case LOOP_SET_CAPACITY:
        err = -EPERM;
        if (!(mode & FMODE_WRITE) && !capable(CAP_SYS_ADMIN))
            break;
        err = -ENXIO;
        if (unlikely(lo->lo_state != Lo_bound))
            break;
        err = figure_loop_size(lo, lo->lo_offset, lo->lo_sizelimit);
        break;
    default:
        err = lo->ioctl ? lo->ioctl(lo, cmd, arg) : -EINVAL;
    }
    mutex_unlock(&lo->lo_ctl_mutex);
out_unlocked:
    return err;
}

static int lo_open(struct block_device *bdev, fmode_t mode)
{
    int err = 0;
    mutex_lock(&loop_index_mutex);
    struct loop_device *lo = (struct loop_device *)bdev->bd_disk->private_data;
    if (!lo) {
        err = -ENXIO;
        goto out;
    }
    mutex_lock(&lo->lo_ctl_mutex);
    lo->lo_refcnt++;
    mutex_unlock(&lo->lo_ctl_mutex);
out:
    mutex_unlock(&loop_index_mutex);
    return err;
}

static void lo_release(struct gendisk *disk, fmode_t mode)
{
    struct loop_device *lo = (struct loop_device *)disk->private_data;
    mutex_lock(&lo->lo_ctl_mutex);
    if (--lo->lo_refcnt)
        goto out;
    if (lo->lo_flags & LO_FLAGS_AUTOCLEAR) {
        int err = loop_clr_fd(lo, true);
        if (!err)
            return;
    } else {
        // Wait for the requests in flight; the binding stays.
        blk_mq_freeze_queue(lo->lo_queue);
        blk_mq_unfreeze_queue(lo->lo_queue);
    }
out:
    mutex_unlock(&lo->lo_ctl_mutex);
}

static const struct block_device_operations lo_fops = {
    .open = lo_open,
    .release = lo_release,
    .ioctl = lo_ioctl,
};

/* ---- devices ---- */

static int loop_add(struct loop_device **l, int i)
{
    int err = -ENOMEM;
    struct loop_device *lo = (struct loop_device *)kzalloc(sizeof(*lo), GFP_KERNEL);
    if (!lo)
        goto out;
    lo->lo_state = Lo_unbound;
    if (i >= 0) {
        err = idr_alloc(&loop_index_idr, lo, i, i + 1, GFP_KERNEL);
        if (err == -ENOSPC)
            err = -EEXIST;
    } else {
        err = idr_alloc(&loop_index_idr, lo, 0, 0, GFP_KERNEL);
    }
    if (err < 0)
        goto out_free_dev;
    i = err;
    err = -ENOMEM;
    spin_lock_init(&lo->lo_lock);
    lo->tag_set.ops = &loop_mq_ops;
    lo->tag_set.nr_hw_queues = 1;
    lo->tag_set.queue_depth = 128;
    lo->tag_set.numa_node = -1;
    lo->tag_set.cmd_size = sizeof(struct loop_cmd);
    lo->tag_set.flags = BLK_MQ_F_SHOULD_MERGE | BLK_MQ_F_SG_MERGE;
    lo->tag_set.driver_data = lo;
    err = blk_mq_alloc_tag_set(&lo->tag_set);
    if (err)
        goto out_free_idr;
    lo->lo_queue = blk_mq_init_queue(&lo->tag_set);
    if (IS_ERR(lo->lo_queue)) {
        err = PTR_ERR(lo->lo_queue);
        goto out_cleanup_tags;
    }
    lo->lo_queue->queuedata = lo;
    INIT_LIST_HEAD(&lo->write_cmd_head);
    INIT_WORK(&lo->write_work, loop_queue_write_work);
    err = -ENOMEM;
    {
        struct gendisk *disk = lo->lo_disk = alloc_disk(1 << part_shift);
        if (!disk)
            goto out_free_queue;
        if (!part_shift)
            disk->flags |= GENHD_FL_NO_PART_SCAN;
        disk->flags |= GENHD_FL_EXT_DEVT;
        mutex_init(&lo->lo_ctl_mutex);
        lo->lo_number = i;
        disk->major = LOOP_MAJOR;
        disk->first_minor = i << part_shift;
        disk->fops = &lo_fops;
        disk->private_data = lo;
        disk->queue = lo->lo_queue;
        sprintf(disk->disk_name, "loop%d", i);
        add_disk(disk);
    }
    *l = lo;
    return lo->lo_number;
out_free_queue:
    blk_cleanup_queue(lo->lo_queue);
out_cleanup_tags:
    blk_mq_free_tag_set(&lo->tag_set);
out_free_idr:
    idr_remove(&loop_index_idr, i);
out_free_dev:
    kfree(lo);
out:
    return err;
}

static void loop_remove(struct loop_device *lo)
{
    blk_cleanup_queue(lo->lo_queue);
    del_gendisk(lo->lo_disk);
    blk_mq_free_tag_set(&lo->tag_set);
    put_disk(lo->lo_disk);
    kfree(lo);
}

static int find_free_cb(int id, void *ptr, void *data)
{
    struct loop_device *lo = (struct loop_device *)ptr;
    struct loop_device **l = (struct loop_device **)data;
    if (lo->lo_state == Lo_unbound) {
        *l = lo;
        return 1;
    }
    return 0;
}

static int loop_lookup(struct loop_device **l, int i)
{
    struct loop_device *lo;
    int ret = -ENODEV;
    if (i < 0) {
        int err = idr_for_each(&loop_index_idr, &find_free_cb, &lo);
        if (err == 1) {
            *l = lo;
            ret = lo->lo_number;
        }
        return ret;
    }
    lo = (struct loop_device *)idr_find(&loop_index_idr, i);
    if (lo) {
        *l = lo;
        ret = lo->lo_number;
    }
    return ret;
}

static struct kobject *loop_probe(dev_t dev, int *part, void *data)
{
    struct loop_device *lo;
    struct kobject *kobj;
    mutex_lock(&loop_index_mutex);
    int err = loop_lookup(&lo, MINOR(dev) >> part_shift);
    if (err < 0)
        err = loop_add(&lo, MINOR(dev) >> part_shift);
    if (err < 0)
        kobj = nullptr;
    else
        kobj = get_disk(lo->lo_disk);
    mutex_unlock(&loop_index_mutex);
    *part = 0;
    return kobj;
}

static long loop_control_ioctl(struct file *file, unsigned int cmd, unsigned long parm)
{
    struct loop_device *lo;
    int ret = -ENOSYS;
    mutex_lock(&loop_index_mutex);
    switch (cmd) {
    case LOOP_CTL_ADD:
        ret = loop_lookup(&lo, parm);
        if (ret >= 0) {
            ret = -EEXIST;
            break;
        }
        ret = loop_add(&lo, parm);
        break;
    case LOOP_CTL_REMOVE:
        ret = loop_lookup(&lo, parm);
        if (ret < 0)
            break;
        mutex_lock(&lo->lo_ctl_mutex);
        if (lo->lo_state != Lo_unbound || lo->lo_refcnt > 0) {
            ret = -EBUSY;
            mutex_unlock(&lo->lo_ctl_mutex);
            break;
        }
        lo->lo_disk->private_data = nullptr;
        mutex_unlock(&lo->lo_ctl_mutex);
        idr_remove(&loop_index_idr, lo->lo_number);
        loop_remove(lo);
        break;
    case LOOP_CTL_GET_FREE:
        ret = loop_lookup(&lo, -1);
        if (ret >= 0)
            break;
        ret = loop_add(&lo, -1);
        break;
    }
    mutex_unlock(&loop_index_mutex);
    return ret;
}

static const struct file_operations loop_ctl_fops = {
    .llseek = noop_llseek,
    .unlocked_ioctl = loop_control_ioctl,
    .open = nonseekable_open,
};

static struct miscdevice loop_misc = {
    .minor = LOOP_CTRL_MINOR,
    .name = "loop-control",
    .fops = &loop_ctl_fops,
};

static int __init max_loop_setup(char *str)
{
    max_loop = simple_strtoll(str, nullptr, 0);
    return 1;
}
__setup("max_loop=", max_loop_setup);

component_param("loop", max_loop, max_loop, int, 0444);
component_param("loop", max_part, max_part, int, 0444);

static int __init loop_init(void)
{
    int i, nr;
    unsigned long range;
    struct loop_device *lo;
    int err = misc_register(&loop_misc);
    if (err < 0)
        return err;
    part_shift = 0;
    if (max_part > 0) {
        part_shift = fls(max_part);
        max_part = (1UL << part_shift) - 1;
    }
    if ((1UL << part_shift) > DISK_MAX_PARTS) {
        err = -EINVAL;
        goto err_out;
    }
    if (max_loop > 1UL << (MINORBITS - part_shift)) {
        err = -EINVAL;
        goto err_out;
    }
    if (max_loop) {
        nr = max_loop;
        range = max_loop << part_shift;
    } else {
        nr = 8;
        range = 1UL << MINORBITS;
    }
    if (register_blkdev(LOOP_MAJOR, "loop")) {
        err = -EIO;
        goto err_out;
    }
    blk_register_region(MKDEV(LOOP_MAJOR, 0), range, nullptr, loop_probe, nullptr, nullptr);
    mutex_lock(&loop_index_mutex);
    for (i = 0; i < nr; i++)
        loop_add(&lo, i);
    mutex_unlock(&loop_index_mutex);
    printk(KERN_INFO "loop: module loaded\n");
    return 0;
err_out:
    misc_deregister(&loop_misc);
    return err;
}
device_initcall(loop_init);

}  // extern "C"
