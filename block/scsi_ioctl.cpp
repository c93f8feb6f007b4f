// SCSI pass-through ioctls of block devices: SG_IO, the legacy command
// ioctl, CD-ROM packets and the small SG_* queries, with the command filter
// that decides what an unprivileged caller may send.
#include <vexlo/blkdev.h>
#include <vexlo/cred.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <asm/uaccess.h>
#include <vexlo/uio.h>
#include <uapi/asm/sg.h>

#include "blk.h"

struct blk_cmd_filter {
    unsigned long read_ok[256 / BITS_PER_LONG];
    unsigned long write_ok[256 / BITS_PER_LONG];
};

static struct blk_cmd_filter blk_default_cmd_filter;

// Command length by operation-code group.
static const unsigned char scsi_command_size_tbl[8] = {6, 10, 10, 12, 16, 12, 10, 10};
#define COMMAND_SIZE(opcode) scsi_command_size_tbl[((opcode) >> 5) & 7]

#define BLK_DEFAULT_SG_TIMEOUT (60 * HZ)
#define BLK_MIN_SG_TIMEOUT (7 * HZ)
#define SCSI_SENSE_BUFFERSIZE 96
#define OMAX_SB_LEN 16
#define DRIVER_ERROR 0x04

static int sg_get_version(int *p) { return put_user(30527, p); }
static int scsi_get_idlun(struct request_queue *q, int *p) { return put_user(0, p); }
static int scsi_get_bus(struct request_queue *q, int *p) { return put_user(0, p); }
static int sg_get_timeout(struct request_queue *q) { return jiffies_to_clock_t(q->sg_timeout); }

static int sg_set_timeout(struct request_queue *q, int *p)
{
    int timeout, err = get_user(timeout, p);
    if (!err)
        q->sg_timeout = clock_t_to_jiffies(timeout);
    return err;
}

static int max_sectors_bytes(struct request_queue *q)
{
    unsigned int max_sectors = queue_max_sectors(q);
    max_sectors = min_t(unsigned int, max_sectors, INT_MAX >> 9);
    return max_sectors << 9;
}

static int sg_get_reserved_size(struct request_queue *q, int *p)
{
    int val = min_t(int, q->sg_reserved_size, max_sectors_bytes(q));
    return put_user(val, p);
}

static int sg_set_reserved_size(struct request_queue *q, int *p)
{
    int size, err = get_user(size, p);
    if (err)
        return err;
    if (size < 0)
        return -EINVAL;
    q->sg_reserved_size = min(size, max_sectors_bytes(q));
    return 0;
}

static int sg_emulated_host(struct request_queue *q, int *p) { return put_user(1, p); }

static void blk_set_cmd_filter_defaults(struct blk_cmd_filter *filter)
{
    static const unsigned char read_ok[] = {
        0x00, 0x03, 0x08, 0x12, 0x1a, 0x1b, 0x1c, 0x23, 0x25, 0x28, 0x2b, 0x2f, 0x37, 0x3c, 0x3e,
        0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x4a, 0x4b, 0x4d, 0x4e, 0x51, 0x52, 0x5a, 0x5c,
        0x88, 0x8f, 0x9e, 0xa0, 0xa3, 0xa4, 0xa8, 0xac, 0xad, 0xb9, 0xba, 0xbc, 0xbe,
    };
    static const unsigned char write_ok[] = {
        0x04, 0x0a, 0x15, 0x19, 0x1e, 0x2a, 0x2e, 0x35, 0x3f, 0x4c, 0x53, 0x54, 0x55, 0x58,
        0x5b, 0x5d, 0x8a, 0xa1, 0xa2, 0xa3, 0xa6, 0xa7, 0xaa, 0xae, 0xb6, 0xbb, 0xbf, 0xea,
    };
    static_assert(sizeof(read_ok) == 43 && sizeof(write_ok) == 28, "the filter's sets");
    for (unsigned char c : read_ok)
        __set_bit(c, filter->read_ok);
    for (unsigned char c : write_ok)
        __set_bit(c, filter->write_ok);
}

extern "C" {

int blk_verify_command(unsigned char *cmd, fmode_t has_write_perm)
{
    struct blk_cmd_filter *filter = &blk_default_cmd_filter;
    if (capable(CAP_SYS_RAWIO))
        return 0;
    if (test_bit(cmd[0], filter->read_ok))
        return 0;
    if (test_bit(cmd[0], filter->write_ok) && has_write_perm)
        return 0;
    return -EPERM;
}

}  // extern "C"

static int blk_fill_sghdr_rq(struct request_queue *q, struct request *rq, struct sg_io_hdr *hdr, fmode_t mode)
{
    if (copy_from_user(rq->cmd, hdr->cmdp, hdr->cmd_len))
        return -EFAULT;
    if (blk_verify_command(rq->cmd, mode & FMODE_WRITE))
        return -EPERM;
    rq->cmd_len = hdr->cmd_len;
    rq->timeout = msecs_to_jiffies(hdr->timeout);
    if (!rq->timeout)
        rq->timeout = q->sg_timeout;
    if (!rq->timeout)
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
    if (rq->timeout < BLK_MIN_SG_TIMEOUT)
        rq->timeout = BLK_MIN_SG_TIMEOUT;
    return 0;
}

static int blk_complete_sghdr_rq(struct request *rq, struct sg_io_hdr *hdr, struct bio *bio)
{
    int r, ret = 0;
    hdr->status = rq->errors & 0xff;
    hdr->masked_status = (rq->errors >> 1) & 0x7f;
    hdr->msg_status = (rq->errors >> 8) & 0xff;
    hdr->host_status = (rq->errors >> 16) & 0xff;
    hdr->driver_status = (rq->errors >> 24) & 0xff;
    hdr->info = 0;
    if (hdr->masked_status || hdr->host_status || hdr->driver_status)
        hdr->info |= SG_INFO_CHECK;
    hdr->resid = rq->resid_len;
    hdr->sb_len_wr = 0;
    if (rq->sense_len && hdr->sbp) {
        int len = min((unsigned int)hdr->mx_sb_len, rq->sense_len);
        if (!copy_to_user(hdr->sbp, rq->sense, len))
            hdr->sb_len_wr = len;
        else
            ret = -EFAULT;
    }
    r = blk_rq_unmap_user(bio);
    if (!ret)
        ret = r;
    return ret;
}

static int sg_io(struct request_queue *q, struct gendisk *bd_disk, struct sg_io_hdr *hdr, fmode_t mode)
{
    unsigned long start_time;
    ssize_t ret = 0;
    int writing = 0;
    int at_head = 0;
    struct request *rq;
    char sense[SCSI_SENSE_BUFFERSIZE];
    struct bio *bio;
    if (hdr->interface_id != 'S')
        return -EINVAL;
    if (hdr->dxfer_len > (queue_max_hw_sectors(q) << 9))
        return -EIO;
    if (hdr->dxfer_len)
        switch (hdr->dxfer_direction) {
        default:
            return -EINVAL;
        case SG_DXFER_TO_DEV:
            writing = 1;
            break;
        case SG_DXFER_TO_FROM_DEV:
        case SG_DXFER_FROM_DEV:
            break;
        }
    if (hdr->flags & SG_FLAG_Q_AT_HEAD)
        at_head = 1;
    ret = -ENOMEM;
    rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
    if (IS_ERR(rq))
        return PTR_ERR(rq);
    blk_rq_set_block_pc(rq);
    if (hdr->cmd_len > BLK_MAX_CDB) {
        rq->cmd = (unsigned char *)kzalloc(hdr->cmd_len, GFP_KERNEL);
        if (!rq->cmd)
            goto out_put_request;
    }
    ret = -EFAULT;
    if (blk_fill_sghdr_rq(q, rq, hdr, mode))
        goto out_free_cdb;
    ret = 0;
    if (hdr->iovec_count) {
        struct iov_iter i;
        struct iovec *iov = nullptr;
        ssize_t len = rw_copy_check_uvector(-1, (const struct iovec *)hdr->dxferp, hdr->iovec_count, 0, nullptr,
                                            &iov);
        if (len < 0) {
            ret = len;
            goto out_free_cdb;
        }
        iov_iter_init(&i, rq_data_dir(rq), iov, hdr->iovec_count, len);
        // The transfer is the length the header states, not the vectors' sum.
        iov_iter_truncate(&i, hdr->dxfer_len);
        ret = blk_rq_map_user_iov(q, rq, nullptr, &i, GFP_KERNEL);
        kfree(iov);
    } else if (hdr->dxfer_len) {
        ret = blk_rq_map_user(q, rq, nullptr, hdr->dxferp, hdr->dxfer_len, GFP_KERNEL);
    }
    if (ret)
        goto out_free_cdb;
    bio = rq->bio;
    memset(sense, 0, sizeof(sense));
    rq->sense = sense;
    rq->sense_len = 0;
    rq->retries = 0;
    start_time = jiffies;
    blk_execute_rq(q, bd_disk, rq, at_head);
    hdr->duration = jiffies_to_msecs(jiffies - start_time);
    ret = blk_complete_sghdr_rq(rq, hdr, bio);
out_free_cdb:
    if (rq->cmd != rq->__cmd)
        kfree(rq->cmd);
out_put_request:
    blk_put_request(rq);
    return ret;
}

extern "C" int sg_scsi_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, void *sic_arg)
{
    struct request *rq;
    int err;
    unsigned int in_len, out_len, bytes, opcode, cmdlen;
    char *buffer = nullptr, sense[SCSI_SENSE_BUFFERSIZE];
    auto *sic = (unsigned int *)sic_arg;
    if (!sic)
        return -EINVAL;
    if (get_user(in_len, &sic[0]))
        return -EFAULT;
    if (get_user(out_len, &sic[1]))
        return -EFAULT;
    if (in_len > PAGE_SIZE || out_len > PAGE_SIZE)
        return -EINVAL;
    unsigned char *sic_data = (unsigned char *)&sic[2];
    if (get_user(opcode, sic_data))
        return -EFAULT;
    bytes = max(in_len, out_len);
    if (bytes) {
        buffer = (char *)kzalloc(bytes, GFP_NOIO);
        if (!buffer)
            return -ENOMEM;
    }
    rq = blk_get_request(q, in_len ? WRITE : READ, GFP_NOIO);
    if (IS_ERR(rq)) {
        err = PTR_ERR(rq);
        goto error_free_buffer;
    }
    blk_rq_set_block_pc(rq);
    cmdlen = COMMAND_SIZE(opcode);
    err = -EFAULT;
    rq->cmd_len = cmdlen;
    if (copy_from_user(rq->cmd, sic_data, cmdlen))
        goto error;
    if (in_len && copy_from_user(buffer, sic_data + cmdlen, in_len))
        goto error;
    err = blk_verify_command(rq->cmd, mode & FMODE_WRITE);
    if (err)
        goto error;
    rq->retries = 5;
    switch (opcode) {
    case 0x1d:  // SEND DIAGNOSTIC
    case 0x04:  // FORMAT UNIT
        rq->timeout = 7200 * HZ;
        rq->retries = 1;
        break;
    case 0x1b:  // START STOP UNIT
        rq->timeout = 60 * HZ;
        break;
    case 0xa5:  // MOVE MEDIUM
    case 0xb8:  // READ ELEMENT STATUS
        rq->timeout = 300 * HZ;
        break;
    case 0x37:  // READ DEFECT DATA
        rq->timeout = 60 * HZ;
        rq->retries = 1;
        break;
    default:
        rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
        break;
    }
    if (bytes && blk_rq_map_kern(q, rq, buffer, bytes, GFP_NOIO)) {
        err = DRIVER_ERROR << 24;
        goto error;
    }
    memset(sense, 0, sizeof(sense));
    rq->sense = sense;
    rq->sense_len = 0;
    blk_execute_rq(q, disk, rq, 0);
    err = rq->errors & 0xff;
    if (err) {
        if (rq->sense_len && rq->sense) {
            bytes = (OMAX_SB_LEN > rq->sense_len) ? rq->sense_len : OMAX_SB_LEN;
            if (copy_to_user(sic_data, rq->sense, bytes))
                err = -EFAULT;
        }
    } else {
        if (copy_to_user(sic_data, buffer, out_len))
            err = -EFAULT;
    }
error:
    blk_put_request(rq);
error_free_buffer:
    kfree(buffer);
    return err;
}

static int __blk_send_generic(struct request_queue *q, struct gendisk *bd_disk, int cmd, int data)
{
    struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
    if (IS_ERR(rq))
        return PTR_ERR(rq);
    blk_rq_set_block_pc(rq);
    rq->timeout = BLK_DEFAULT_SG_TIMEOUT;
    rq->cmd[0] = cmd;
    rq->cmd[4] = data;
    rq->cmd_len = 6;
    int err = blk_execute_rq(q, bd_disk, rq, 0);
    blk_put_request(rq);
    return err;
}

static inline int blk_send_start_stop(struct request_queue *q, struct gendisk *bd_disk, int data)
{
    return __blk_send_generic(q, bd_disk, 0x1b, data);
}

extern "C" {

int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *bd_disk, fmode_t mode, unsigned int cmd, void *arg)
{
    int err;
    if (!q)
        return -ENXIO;
    switch (cmd) {
    case SG_GET_VERSION_NUM:
        err = sg_get_version((int *)arg);
        break;
    case SCSI_IOCTL_GET_IDLUN:
        err = scsi_get_idlun(q, (int *)arg);
        break;
    case SCSI_IOCTL_GET_BUS_NUMBER:
        err = scsi_get_bus(q, (int *)arg);
        break;
    case SG_SET_TIMEOUT:
        err = sg_set_timeout(q, (int *)arg);
        break;
    case SG_GET_TIMEOUT:
        err = sg_get_timeout(q);
        break;
    case SG_GET_RESERVED_SIZE:
        err = sg_get_reserved_size(q, (int *)arg);
        break;
    case SG_SET_RESERVED_SIZE:
        err = sg_set_reserved_size(q, (int *)arg);
        break;
    case SG_EMULATED_HOST:
        err = sg_emulated_host(q, (int *)arg);
        break;
    case SG_IO: {
        struct sg_io_hdr hdr;
        err = -EFAULT;
        if (copy_from_user(&hdr, arg, sizeof(hdr)))
            break;
        err = sg_io(q, bd_disk, &hdr, mode);
        if (err == -EFAULT)
            break;
        if (copy_to_user(arg, &hdr, sizeof(hdr)))
            err = -EFAULT;
        break;
    }
    case CDROM_SEND_PACKET: {
        struct cdrom_generic_command cgc;
        struct sg_io_hdr hdr;
        err = -EFAULT;
        if (copy_from_user(&cgc, arg, sizeof(cgc)))
            break;
        cgc.timeout = clock_t_to_jiffies(cgc.timeout);
        memset(&hdr, 0, sizeof(hdr));
        hdr.interface_id = 'S';
        hdr.cmd_len = sizeof(cgc.cmd);
        hdr.dxfer_len = cgc.buflen;
        err = 0;
        switch (cgc.data_direction) {
        case CGC_DATA_UNKNOWN:
            hdr.dxfer_direction = SG_DXFER_UNKNOWN;
            break;
        case CGC_DATA_WRITE:
            hdr.dxfer_direction = SG_DXFER_TO_DEV;
            break;
        case CGC_DATA_READ:
            hdr.dxfer_direction = SG_DXFER_FROM_DEV;
            break;
        case CGC_DATA_NONE:
            hdr.dxfer_direction = SG_DXFER_NONE;
            break;
        default:
            err = -EINVAL;
        }
        if (err)
            break;
        hdr.dxferp = cgc.buffer;
        hdr.sbp = cgc.sense;
        if (hdr.sbp)
            hdr.mx_sb_len = 64;
        hdr.timeout = jiffies_to_msecs(cgc.timeout);
        hdr.cmdp = ((struct cdrom_generic_command *)arg)->cmd;
        hdr.cmd_len = sizeof(cgc.cmd);
        err = sg_io(q, bd_disk, &hdr, mode);
        if (err == -EFAULT)
            break;
        if (hdr.status)
            err = -EIO;
        cgc.stat = err;
        cgc.buflen = hdr.resid;
        if (copy_to_user(arg, &cgc, sizeof(cgc)))
            err = -EFAULT;
        break;
    }
    case SCSI_IOCTL_SEND_COMMAND:
        printk(KERN_WARNING "program %s is using a deprecated SCSI ioctl, please convert it to SG_IO\n",
               current->comm);
        err = -EINVAL;
        if (!arg)
            break;
        err = sg_scsi_ioctl(q, bd_disk, mode, arg);
        break;
    case CDROMCLOSETRAY:
        err = blk_send_start_stop(q, bd_disk, 0x03);
        break;
    case CDROMEJECT:
        err = blk_send_start_stop(q, bd_disk, 0x02);
        break;
    default:
        err = -ENOTTY;
    }
    return err;
}

int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd)
{
    if (bd && bd == bd->bd_contains)
        return 0;
    if (!bd)
        return 0;
    // Harmless queries pass on a partition.
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
    case SCSI_IOCTL_GET_PCI:
    case SCSI_IOCTL_PROBE_HOST:
    case SG_GET_VERSION_NUM:
    case SG_SET_TIMEOUT:
    case SG_GET_TIMEOUT:
    case SG_GET_RESERVED_SIZE:
    case SG_SET_RESERVED_SIZE:
    case SG_EMULATED_HOST:
        return 0;
    case CDROM_GET_CAPABILITY:
        return -ENOIOCTLCMD;
    default:
        break;
    }
    if (capable(CAP_SYS_RAWIO))
        return 0;
    printk_ratelimited(KERN_WARNING "%s: sending ioctl %x to a partition!\n", current->comm, cmd);
    return -ENOIOCTLCMD;
}

int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void *arg)
{
    int ret = scsi_verify_blk_ioctl(bd, cmd);
    if (ret < 0)
        return ret;
    return scsi_cmd_ioctl(bd->bd_disk->queue, bd->bd_disk, mode, cmd, arg);
}

static int __init blk_scsi_ioctl_init(void)
{
    blk_set_cmd_filter_defaults(&blk_default_cmd_filter);
    return 0;
}
fs_initcall(blk_scsi_ioctl_init);

}  // extern "C"
