/* UBI flash I/O: the two headers at the start of every PEB, and reads,
 * writes and erasures of PEBs through the MTD device with retries and
 * bit-flip classification. */
#include "ubi.h"

#include <vexlo/hexdump.h>
#include <vexlo/math64.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

int self_check_peb_ec_hdr(struct ubi_device *ubi, int pnum);
int self_check_peb_vid_hdr(struct ubi_device *ubi, int pnum);

/* With I/O checks on, a PEB about to be read or written must not be bad. */
int self_check_not_bad(const struct ubi_device *ubi, int pnum)
{
    if (!ubi->dbg.chk_io)
        return 0;
    int err = ubi_io_is_bad(ubi, pnum);
    if (!err)
        return 0;
    pr_err("ubi%d error: self_check_not_bad: self-check failed for PEB %d\n", ubi->ubi_num, pnum);
    dump_stack();
    return err > 0 ? -EINVAL : err;
}

void dump_region(const char *which, const u8 *buf, int from, int len)
{
    pr_notice("hex dump of the %s buffer from %d to %d\n", which, from, from + len);
    print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf + from, static_cast<size_t>(len), true);
}

/* With I/O checks on, the written region reads back as it was written. */
int self_check_write(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
    if (!ubi->dbg.chk_io)
        return 0;
    u8 *buf1 = static_cast<u8 *>(vmalloc(static_cast<unsigned long>(len)));
    if (!buf1) {
        ubi_err(ubi, "cannot allocate memory to check writes");
        return 0;
    }
    size_t read = 0;
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_bytes + offset;
    int err = mtd_read(ubi->mtd, addr, static_cast<size_t>(len), &read, buf1);
    if (err && !mtd_is_bitflip(err)) {
        vfree(buf1);
        return err;
    }
    const u8 *orig = static_cast<const u8 *>(buf);
    for (int i = 0; i < len; i++) {
        if (orig[i] == buf1[i])
            continue;
        pr_err("ubi%d error: self_check_write: self-check failed for PEB %d:%d, len %d\n", ubi->ubi_num, pnum,
               offset, len);
        ubi_msg(ubi, "data differ at position %d", i);
        // Everything from the first difference to the end of the write.
        int dump_len = len - i;
        dump_region("original", orig, i, dump_len);
        dump_region("read", buf1, i, dump_len);
        dump_stack();
        vfree(buf1);
        return -EINVAL;
    }
    vfree(buf1);
    return 0;
}

}  // namespace

int ubi_self_check_all_ff(struct ubi_device *ubi, int pnum, int offset, int len)
{
    if (!ubi->dbg.chk_io)
        return 0;
    u8 *buf = static_cast<u8 *>(vmalloc(static_cast<unsigned long>(len)));
    if (!buf) {
        ubi_err(ubi, "cannot allocate memory to check for 0xFFs");
        return 0;
    }
    size_t read = 0;
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_bytes + offset;
    int err = mtd_read(ubi->mtd, addr, static_cast<size_t>(len), &read, buf);
    if (err && !mtd_is_bitflip(err)) {
        ubi_err(ubi, "err %d while reading %d bytes from PEB %d:%d, read %zd bytes", err, len, pnum, offset,
                read);
        dump_stack();
        vfree(buf);
        return err;
    }
    if (!ubi_check_pattern(buf, 0xFF, len)) {
        ubi_err(ubi, "flash region at PEB %d:%d, length %d does not contain all 0xFF bytes", pnum, offset, len);
        pr_err("ubi%d error: ubi_self_check_all_ff: self-check failed for PEB %d\n", ubi->ubi_num, pnum);
        ubi_msg(ubi, "hex dump of the %d-%d region", offset, offset + len);
        print_hex_dump(KERN_DEBUG, "", DUMP_PREFIX_OFFSET, 32, 1, buf, static_cast<size_t>(len), true);
        dump_stack();
        vfree(buf);
        return -EINVAL;
    }
    vfree(buf);
    return 0;
}

int ubi_check_pattern(const void *buf, u8 patt, int size)
{
    const u8 *p = static_cast<const u8 *>(buf);
    for (int i = 0; i < size; i++)
        if (p[i] != patt)
            return 0;
    return 1;
}

int ubi_io_geometry(struct ubi_device *ubi, int max_beb_per1024)
{
    struct mtd_device *mtd = ubi->mtd;
    if (mtd->numeraseregions > 1) {
        ubi_err(ubi, "multiple regions, not implemented");
        return -EINVAL;
    }
    if (ubi->vid_hdr_offset < 0)
        return -EINVAL;
    // A disabled (empty) partition has no eraseblocks to divide into.
    if (!mtd->erasesize || !mtd->size) {
        ubi_err(ubi, "empty MTD device or no erase size");
        return -EINVAL;
    }
    ubi->peb_bytes = mtd->erasesize;
    ubi->peb_total = static_cast<int>(div_u64(mtd->size, mtd->erasesize));
    ubi->flash_bytes = static_cast<long long>(mtd->size);
    if (mtd_can_have_bb(mtd)) {
        ubi->bad_blocks_possible = 1;
        /* The allowance counts PEBs of the whole chip, not the partition. */
        if (max_beb_per1024 == 0) {
            ubi->bad_limit = 0;
        } else {
            u32 p = static_cast<u32>(div_u64(mtd_get_device_size(mtd), mtd->erasesize));
            u32 a = static_cast<u32>(max_beb_per1024);
            u32 limit = (p / 1024) * a + (p % 1024) * a / 1024;
            u32 back = (limit / a) * 1024 + (limit % a) * 1024 / a;
            if (back < p)
                limit++;
            ubi->bad_limit = static_cast<int>(limit);
        }
    }
    if (mtd->type == MTD_NORFLASH)
        ubi->is_nor = 1;
    ubi->min_io_size = mtd->writesize;
    ubi->hdr_io_size = mtd->writesize >> mtd->subpage_shift;
    if (ubi->min_io_size <= 0 || (ubi->min_io_size & (ubi->min_io_size - 1))) {
        ubi_err(ubi, "min. I/O unit (%d) is not power of 2", ubi->min_io_size);
        return -EINVAL;
    }
    ubi->write_unit_max = mtd->writebufsize;
    if (ubi->write_unit_max < ubi->min_io_size || ubi->write_unit_max % ubi->min_io_size ||
        (ubi->write_unit_max & (ubi->write_unit_max - 1))) {
        ubi_err(ubi, "bad write buffer size %d for %d min. I/O unit", ubi->write_unit_max,
                ubi->min_io_size);
        return -EINVAL;
    }
    ubi->ec_hdr_bytes = ALIGN(64, ubi->hdr_io_size);
    ubi->vid_hdr_bytes = ALIGN(64, ubi->hdr_io_size);
    if (ubi->vid_hdr_offset) {
        ubi->vid_hdr_aligned = ubi->vid_hdr_offset & ~(ubi->hdr_io_size - 1);
        ubi->vid_hdr_skew = ubi->vid_hdr_offset - ubi->vid_hdr_aligned;
    } else {
        ubi->vid_hdr_offset = ubi->vid_hdr_aligned = ubi->ec_hdr_bytes;
        ubi->vid_hdr_skew = 0;
    }
    ubi->data_offset = ALIGN(ubi->vid_hdr_offset + 64, ubi->min_io_size);
    if (ubi->vid_hdr_skew & 3) {
        ubi_err(ubi, "unaligned VID header shift %d", ubi->vid_hdr_skew);
        return -EINVAL;
    }
    if (ubi->vid_hdr_offset < 64 || ubi->data_offset < ubi->vid_hdr_offset + 64 ||
        ubi->data_offset > ubi->peb_bytes - 64 || ubi->data_offset % ubi->min_io_size) {
        ubi_err(ubi, "bad VID header (%d) or data offsets (%d)", ubi->vid_hdr_offset,
                ubi->data_offset);
        return -EINVAL;
    }
    ubi->erroneous_limit = ubi->peb_total / 10;
    if (ubi->erroneous_limit < 16)
        ubi->erroneous_limit = 16;
    if (ubi->vid_hdr_offset + 64 <= ubi->hdr_io_size) {
        ubi_warn(ubi, "EC and VID headers are in the same minimal I/O unit, switch to read-only mode");
        ubi->read_only = 1;
    }
    ubi->leb_bytes = ubi->peb_bytes - ubi->data_offset;
    if (!(mtd->flags & MTD_WRITEABLE)) {
        ubi_msg(ubi, "MTD device %d is write-protected, attach in read-only mode", mtd->index);
        ubi->read_only = 1;
    }
    return 0;
}

int ubi_io_read(const struct ubi_device *ubi, void *buf, int pnum, int offset, int len)
{
    u8 *b = static_cast<u8 *>(buf);
    size_t read = 0;
    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_bytes + offset;
    for (int retries = 0;; retries++) {
        /* Invert the first byte so that a driver returning without
         * transferring anything cannot pass for a clean read. */
        b[0] ^= 0xFF;
        err = mtd_read(ubi->mtd, addr, len, &read, b);
        if (!err) {
            if (ubi->dbg.emulate_bitflips && prandom_u32() % 200 == 0)
                return UBI_IO_BITFLIPS;
            return 0;
        }
        if (mtd_is_bitflip(err)) {
            ubi_msg(ubi, "fixable bit-flip detected at PEB %d", pnum);
            return UBI_IO_BITFLIPS;
        }
        if (retries < UBI_IO_RETRIES && !(mtd_is_eccerr(err) && read == static_cast<size_t>(len))) {
            ubi_warn(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read only %zd bytes, retry",
                     err, mtd_is_eccerr(err) ? " (ECC error)" : "", len, pnum, offset, read);
            yield();
            continue;
        }
        break;
    }
    if (!mtd_is_eccerr(err) || read != static_cast<size_t>(len)) {
        ubi_err(ubi, "error %d%s while reading %d bytes from PEB %d:%d, read %zd bytes", err,
                mtd_is_eccerr(err) ? " (ECC error)" : "", len, pnum, offset, read);
        if (mtd_is_eccerr(err))
            err = -EIO;
    }
    return err;
}

int ubi_io_read_data(const struct ubi_device *ubi, void *buf, int pnum, int offset, int len)
{
    ubi_assert(offset >= 0);
    return ubi_io_read(ubi, buf, pnum, offset + ubi->data_offset, len);
}

int ubi_io_write(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
    if (ubi->read_only) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    err = ubi_self_check_all_ff(ubi, pnum, offset, len);
    if (err)
        return err;
    if (offset >= ubi->data_offset) {
        err = self_check_peb_ec_hdr(ubi, pnum);
        if (!err)
            err = self_check_peb_vid_hdr(ubi, pnum);
        if (err)
            return err;
    }
    if (ubi->dbg.emulate_io_failures && prandom_u32() % 500 == 0) {
        ubi_err(ubi, "cannot write %d bytes to PEB %d:%d (emulated)", len, pnum, offset);
        dump_stack();
        return -EIO;
    }
    size_t written = 0;
    loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_bytes + offset;
    err = mtd_write(ubi->mtd, addr, len, &written, static_cast<const u8 *>(buf));
    if (err) {
        ubi_err(ubi, "error %d while writing %d bytes to PEB %d:%d, written %zd bytes", err, len, pnum,
                offset, written);
        dump_stack();
        ubi_dump_flash(ubi, pnum, offset, len);
        return err;
    }
    err = self_check_write(ubi, buf, pnum, offset, len);
    if (err)
        return err;
    // PEBs are written in order: what follows the region is still erased.
    offset += len;
    len = ubi->peb_bytes - offset;
    if (len > 0)
        err = ubi_self_check_all_ff(ubi, pnum, offset, len);
    return err;
}

int ubi_io_write_data(struct ubi_device *ubi, const void *buf, int pnum, int offset, int len)
{
    ubi_assert(offset >= 0);
    return ubi_io_write(ubi, buf, pnum, offset + ubi->data_offset, len);
}

namespace {

void erase_done(struct erase_info *ei)
{
    wake_up_interruptible(reinterpret_cast<wait_queue_head_t *>(ei->priv));
}

int do_sync_erase(struct ubi_device *ubi, int pnum)
{
    if (ubi->read_only) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    for (int retries = 0;; retries++) {
        wait_queue_head_t wq;
        init_waitqueue_head(&wq);
        struct erase_info ei;
        memset(&ei, 0, sizeof(ei));
        ei.mtd = ubi->mtd;
        ei.addr = static_cast<u64>(pnum) * ubi->peb_bytes;
        ei.len = ubi->peb_bytes;
        ei.callback = erase_done;
        ei.priv = reinterpret_cast<unsigned long>(&wq);
        int err = mtd_erase(ubi->mtd, &ei);
        if (err) {
            if (retries < UBI_IO_RETRIES) {
                ubi_warn(ubi, "error %d while erasing PEB %d, retry", err, pnum);
                yield();
                continue;
            }
            ubi_err(ubi, "cannot erase PEB %d, error %d", pnum, err);
            dump_stack();
            return err;
        }
        err = wait_event_interruptible(wq, ei.state == MTD_ERASE_DONE || ei.state == MTD_ERASE_FAILED);
        if (err) {
            ubi_err(ubi, "interrupted PEB %d erasure", pnum);
            return -EINTR;
        }
        if (ei.state == MTD_ERASE_FAILED) {
            if (retries < UBI_IO_RETRIES) {
                ubi_warn(ubi, "error while erasing PEB %d, retry", pnum);
                yield();
                continue;
            }
            ubi_err(ubi, "cannot erase PEB %d", pnum);
            dump_stack();
            return -EIO;
        }
        err = ubi_self_check_all_ff(ubi, pnum, 0, ubi->peb_bytes);
        if (err)
            return err;
        if (ubi->dbg.emulate_io_failures && prandom_u32() % 400 == 0) {
            ubi_err(ubi, "cannot erase PEB %d (emulated)", pnum);
            return -EIO;
        }
        return 0;
    }
}

const u8 torture_patterns[] = {0xa5, 0x5a, 0x0};

int torture_peb(struct ubi_device *ubi, int pnum)
{
    ubi_internal::hold h(ubi->buf_mutex);
    ubi_msg(ubi, "run torture test for PEB %d", pnum);
    for (u8 patt : torture_patterns) {
        int err = do_sync_erase(ubi, pnum);
        if (err)
            return err;
        err = ubi_io_read(ubi, ubi->peb_scratch, pnum, 0, ubi->peb_bytes);
        if (err < 0 && err != UBI_IO_BITFLIPS)
            return err;
        if (err == UBI_IO_BITFLIPS)
            return -EIO;
        if (!ubi_check_pattern(ubi->peb_scratch, 0xFF, ubi->peb_bytes)) {
            ubi_err(ubi, "erased PEB %d, but a non-0xFF byte found", pnum);
            return -EIO;
        }
        memset(ubi->peb_scratch, patt, ubi->peb_bytes);
        err = ubi_io_write(ubi, ubi->peb_scratch, pnum, 0, ubi->peb_bytes);
        if (err)
            return err;
        memset(ubi->peb_scratch, ~patt, ubi->peb_bytes);
        err = ubi_io_read(ubi, ubi->peb_scratch, pnum, 0, ubi->peb_bytes);
        if (err == UBI_IO_BITFLIPS)
            return -EIO;
        if (err < 0)
            return err;
        if (!ubi_check_pattern(ubi->peb_scratch, patt, ubi->peb_bytes)) {
            ubi_err(ubi, "pattern %x checking failed for PEB %d", patt, pnum);
            return -EIO;
        }
    }
    ubi_msg(ubi, "PEB %d passed torture test, do not mark it as bad", pnum);
    return 3;
}

}  // namespace

namespace {

/* NOR flash can be cut mid-erase with the headers still readable over
 * half-erased data: zero the magic of each header found first, so that an
 * interrupted erase leaves a PEB the next attach sees as corrupt and
 * erases again. */
int nor_erase_prepare(struct ubi_device *ubi, int pnum)
{
    static const u32 zero = 0;
    auto invalidate = [&](int offset) {
        size_t written = 0;
        loff_t addr = static_cast<loff_t>(pnum) * ubi->peb_bytes + offset;
        int err = mtd_write(ubi->mtd, addr, sizeof(zero), &written, reinterpret_cast<const u8 *>(&zero));
        if (err) {
            ubi_err(ubi, "cannot invalidate PEB %d, write returned %d", pnum, err);
            ubi_dump_flash(ubi, pnum, 0, ubi->peb_bytes);
            return -EIO;
        }
        return 0;
    };
    auto found = [](int err) { return err != UBI_IO_FF && err != UBI_IO_BAD_HDR && err != UBI_IO_BAD_HDR_EBADMSG; };
    auto *ec_hdr = static_cast<struct ubi_ec_hdr *>(kzalloc(ubi->ec_hdr_bytes, GFP_NOFS));
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    int err = -ENOMEM;
    if (ec_hdr && vid_hdr) {
        err = ubi_io_read_ec_hdr(ubi, pnum, ec_hdr, 0);
        if (!found(err) || !(err = invalidate(0))) {
            err = ubi_io_read_vid_hdr(ubi, pnum, vid_hdr, 0);
            err = found(err) ? invalidate(ubi->vid_hdr_aligned) : 0;
        }
    }
    kfree(ec_hdr);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

}  // namespace

int ubi_io_sync_erase(struct ubi_device *ubi, int pnum, int torture)
{
    int err = self_check_not_bad(ubi, pnum);
    if (err)
        return err;
    if (ubi->read_only) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    if (ubi->is_nor && nor_erase_prepare(ubi, pnum))
        return -EIO;
    int done = 0;
    if (torture) {
        done = torture_peb(ubi, pnum);
        if (done < 0)
            return done;
    }
    err = do_sync_erase(ubi, pnum);
    if (err)
        return err;
    return done + 1;
}

int ubi_io_is_bad(const struct ubi_device *ubi, int pnum)
{
    if (!ubi->bad_blocks_possible)
        return 0;
    int ret = mtd_block_isbad(ubi->mtd, static_cast<loff_t>(pnum) * ubi->peb_bytes);
    if (ret < 0)
        ubi_err(ubi, "error %d while checking if PEB %d is bad", ret, pnum);
    return ret;
}

int ubi_io_mark_bad(const struct ubi_device *ubi, int pnum)
{
    if (ubi->read_only) {
        ubi_err(ubi, "read-only mode");
        return -EROFS;
    }
    if (!ubi->bad_blocks_possible)
        return 0;
    int err = mtd_block_markbad(ubi->mtd, static_cast<loff_t>(pnum) * ubi->peb_bytes);
    if (err)
        ubi_err(ubi, "cannot mark PEB %d bad, error %d", pnum, err);
    return err;
}

namespace {

int validate_ec_hdr(const struct ubi_device *ubi, const struct ubi_ec_hdr *h)
{
    long long ec = static_cast<long long>(ubi_be64(h->ec));
    int vid = static_cast<int>(ubi_be32(h->vid_hdr_offset));
    int data = static_cast<int>(ubi_be32(h->data_offset));
    if (h->version != UBI_VERSION) {
        ubi_err(ubi, "node with incompatible UBI version found: this UBI version is %d, image version is %d",
                UBI_VERSION, h->version);
        goto bad;
    }
    if (vid != ubi->vid_hdr_offset) {
        ubi_err(ubi, "bad VID header offset %d, expected %d", vid, ubi->vid_hdr_offset);
        goto bad;
    }
    if (data != ubi->data_offset) {
        ubi_err(ubi, "bad data offset %d, expected %d", data, ubi->data_offset);
        goto bad;
    }
    if (ec < 0 || ec > UBI_MAX_ERASECOUNTER) {
        ubi_err(ubi, "bad erase counter %lld", ec);
        goto bad;
    }
    return 0;
bad:
    ubi_err(ubi, "bad EC header");
    ubi_dump_ec_hdr(h);
    dump_stack();
    return 1;
}

int validate_vid_hdr(const struct ubi_device *ubi, const struct ubi_vid_hdr *h)
{
    int vol_type = h->vol_type, copy_flag = h->copy_flag, compat = h->compat;
    int vol_id = static_cast<int>(ubi_be32(h->vol_id)), lnum = static_cast<int>(ubi_be32(h->lnum));
    int data_size = static_cast<int>(ubi_be32(h->data_size));
    int used_ebs = static_cast<int>(ubi_be32(h->used_ebs));
    int data_pad = static_cast<int>(ubi_be32(h->data_pad));
    int data_crc = static_cast<int>(ubi_be32(h->data_crc));
    int usable = ubi->leb_bytes - data_pad;
    const char *why = nullptr;
    if (copy_flag != 0 && copy_flag != 1)
        why = "bad copy_flag";
    else if (vol_id < 0 || lnum < 0 || data_size < 0 || used_ebs < 0 || data_pad < 0)
        why = "negative values";
    else if (vol_id >= UBI_MAX_VOLUMES && vol_id < UBI_INTERNAL_VOL_START)
        why = "bad vol_id";
    else if (vol_id < UBI_INTERNAL_VOL_START && compat != 0)
        why = "bad compat";
    else if (vol_id >= UBI_INTERNAL_VOL_START && compat != UBI_COMPAT_DELETE && compat != UBI_COMPAT_RO &&
             compat != UBI_COMPAT_PRESERVE && compat != UBI_COMPAT_REJECT)
        why = "bad compat";
    else if (vol_type != UBI_VID_DYNAMIC && vol_type != UBI_VID_STATIC)
        why = "bad vol_type";
    else if (data_pad >= ubi->leb_bytes / 2)
        why = "bad data_pad";
    else if (data_size > ubi->leb_bytes)
        why = "bad data_size";
    else if (vol_type == UBI_VID_STATIC) {
        if (used_ebs == 0)
            why = "zero used_ebs";
        else if (data_size == 0)
            why = "zero data_size";
        else if (lnum < used_ebs - 1 && data_size != usable)
            why = "bad data_size";
        else if (lnum > used_ebs - 1)
            why = "too high lnum";
    } else {
        if (copy_flag == 0) {
            if (data_crc != 0)
                why = "non-zero data CRC";
            else if (data_size != 0)
                why = "non-zero data_size";
        } else if (data_size == 0) {
            why = "zero data_size of copy";
        }
        if (!why && used_ebs != 0)
            why = "bad used_ebs";
    }
    if (!why)
        return 0;
    ubi_err(ubi, "%s", why);
    ubi_err(ubi, "bad VID header");
    ubi_dump_vid_hdr(h);
    dump_stack();
    return 1;
}

/* With I/O checks on: a header about to be written is sound. */
int self_check_ec_hdr(const struct ubi_device *ubi, int pnum, const struct ubi_ec_hdr *ec_hdr)
{
    if (!ubi->dbg.chk_io)
        return 0;
    u32 magic = ubi_be32(ec_hdr->magic);
    if (magic != UBI_EC_MAGIC) {
        ubi_err(ubi, "bad magic %#08x, must be %#08x", magic, UBI_EC_MAGIC);
    } else if (!validate_ec_hdr(ubi, ec_hdr)) {
        return 0;
    }
    pr_err("ubi%d error: self_check_ec_hdr: self-check failed for PEB %d\n", ubi->ubi_num, pnum);
    ubi_dump_ec_hdr(ec_hdr);
    dump_stack();
    return -EINVAL;
}

int self_check_vid_hdr(const struct ubi_device *ubi, int pnum, const struct ubi_vid_hdr *vid_hdr)
{
    if (!ubi->dbg.chk_io)
        return 0;
    u32 magic = ubi_be32(vid_hdr->magic);
    if (magic != UBI_VID_MAGIC) {
        ubi_err(ubi, "bad VID header magic %#08x at PEB %d, must be %#08x", magic, pnum, UBI_VID_MAGIC);
    } else if (!validate_vid_hdr(ubi, vid_hdr)) {
        return 0;
    }
    pr_err("ubi%d error: self_check_vid_hdr: self-check failed for PEB %d\n", ubi->ubi_num, pnum);
    ubi_dump_vid_hdr(vid_hdr);
    dump_stack();
    return -EINVAL;
}

/* With I/O checks on: the headers already on the PEB are sound. */
int self_check_peb_ec_hdr(struct ubi_device *ubi, int pnum)
{
    if (!ubi->dbg.chk_io)
        return 0;
    auto *ec_hdr = static_cast<struct ubi_ec_hdr *>(kzalloc(64, GFP_NOFS));
    if (!ec_hdr)
        return -ENOMEM;
    int err = ubi_io_read(ubi, ec_hdr, pnum, 0, 64);
    if (err && err != UBI_IO_BITFLIPS && !mtd_is_eccerr(err)) {
        kfree(ec_hdr);
        return err;
    }
    u32 crc = ubi_crc(ec_hdr, UBI_HDR_CRC_LEN), hdr_crc = ubi_be32(ec_hdr->hdr_crc);
    if (crc != hdr_crc) {
        pr_err("ubi%d error: self_check_peb_ec_hdr: bad CRC, calculated %#08x, read %#08x\n", ubi->ubi_num, crc,
               hdr_crc);
        pr_err("ubi%d error: self_check_peb_ec_hdr: self-check failed for PEB %d\n", ubi->ubi_num, pnum);
        ubi_dump_ec_hdr(ec_hdr);
        dump_stack();
        kfree(ec_hdr);
        return -EINVAL;
    }
    err = self_check_ec_hdr(ubi, pnum, ec_hdr);
    kfree(ec_hdr);
    return err;
}

int self_check_peb_vid_hdr(struct ubi_device *ubi, int pnum)
{
    if (!ubi->dbg.chk_io)
        return 0;
    struct ubi_vid_hdr *vid_hdr = ubi_zalloc_vid_hdr(ubi);
    if (!vid_hdr)
        return -ENOMEM;
    u8 *p = reinterpret_cast<u8 *>(vid_hdr) - ubi->vid_hdr_skew;
    int err = ubi_io_read(ubi, p, pnum, ubi->vid_hdr_aligned, ubi->vid_hdr_bytes);
    if (err && err != UBI_IO_BITFLIPS && !mtd_is_eccerr(err)) {
        ubi_free_vid_hdr(ubi, vid_hdr);
        return err;
    }
    u32 crc = ubi_crc(vid_hdr, UBI_HDR_CRC_LEN), hdr_crc = ubi_be32(vid_hdr->hdr_crc);
    if (crc != hdr_crc) {
        pr_err("ubi%d error: self_check_peb_vid_hdr: bad VID header CRC at PEB %d, calculated %#08x, read %#08x\n",
               ubi->ubi_num, pnum, crc, hdr_crc);
        pr_err("ubi%d error: self_check_peb_vid_hdr: self-check failed for PEB %d\n", ubi->ubi_num, pnum);
        ubi_dump_vid_hdr(vid_hdr);
        dump_stack();
        ubi_free_vid_hdr(ubi, vid_hdr);
        return -EINVAL;
    }
    err = self_check_vid_hdr(ubi, pnum, vid_hdr);
    ubi_free_vid_hdr(ubi, vid_hdr);
    return err;
}

}  // namespace

int ubi_io_read_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr, int report)
{
    int read_err = ubi_io_read(ubi, ec_hdr, pnum, 0, 64);
    if (read_err && read_err != UBI_IO_BITFLIPS && !mtd_is_eccerr(read_err))
        return read_err;
    if (ubi_be32(ec_hdr->magic) != UBI_EC_MAGIC) {
        if (mtd_is_eccerr(read_err))
            return UBI_IO_BAD_HDR_EBADMSG;
        if (ubi_check_pattern(ec_hdr, 0xFF, 64)) {
            if (report)
                ubi_warn(ubi, "no EC header found at PEB %d, only 0xFF bytes", pnum);
            return read_err ? UBI_IO_FF_BITFLIPS : UBI_IO_FF;
        }
        if (report) {
            ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum,
                     ubi_be32(ec_hdr->magic), UBI_EC_MAGIC);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return UBI_IO_BAD_HDR;
    }
    u32 crc = ubi_crc(ec_hdr, UBI_HDR_CRC_LEN), hdr_crc = ubi_be32(ec_hdr->hdr_crc);
    if (crc != hdr_crc) {
        if (report) {
            ubi_warn(ubi, "bad EC header CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_ec_hdr(ec_hdr);
        }
        return mtd_is_eccerr(read_err) ? UBI_IO_BAD_HDR_EBADMSG : UBI_IO_BAD_HDR;
    }
    if (validate_ec_hdr(ubi, ec_hdr)) {
        ubi_err(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    return read_err ? UBI_IO_BITFLIPS : 0;
}

int ubi_io_write_ec_hdr(struct ubi_device *ubi, int pnum, struct ubi_ec_hdr *ec_hdr)
{
    ec_hdr->magic = ubi_be32(UBI_EC_MAGIC);
    ec_hdr->version = UBI_VERSION;
    ec_hdr->vid_hdr_offset = ubi_be32(ubi->vid_hdr_offset);
    ec_hdr->data_offset = ubi_be32(ubi->data_offset);
    ec_hdr->image_seq = ubi_be32(ubi->image_seq);
    ec_hdr->hdr_crc = ubi_be32(ubi_crc(ec_hdr, UBI_HDR_CRC_LEN));
    int err = self_check_ec_hdr(ubi, pnum, ec_hdr);
    if (err)
        return err;
    if (ubi_dbg_power_cut(ubi, POWER_CUT_EC_WRITE))
        return -EROFS;
    return ubi_io_write(ubi, ec_hdr, pnum, 0, ubi->ec_hdr_bytes);
}

struct ubi_vid_hdr *ubi_zalloc_vid_hdr(const struct ubi_device *ubi)
{
    u8 *buf = static_cast<u8 *>(kzalloc(ubi->vid_hdr_bytes, GFP_KERNEL));
    return buf ? reinterpret_cast<struct ubi_vid_hdr *>(buf + ubi->vid_hdr_skew) : nullptr;
}

void ubi_free_vid_hdr(const struct ubi_device *ubi, struct ubi_vid_hdr *vid_hdr)
{
    if (vid_hdr)
        kfree(reinterpret_cast<u8 *>(vid_hdr) - ubi->vid_hdr_skew);
}

int ubi_io_read_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_hdr *vid_hdr, int report)
{
    u8 *p = reinterpret_cast<u8 *>(vid_hdr) - ubi->vid_hdr_skew;
    int read_err = ubi_io_read(ubi, p, pnum, ubi->vid_hdr_aligned, ubi->vid_hdr_bytes);
    if (read_err && read_err != UBI_IO_BITFLIPS && !mtd_is_eccerr(read_err))
        return read_err;
    if (ubi_be32(vid_hdr->magic) != UBI_VID_MAGIC) {
        if (mtd_is_eccerr(read_err))
            return UBI_IO_BAD_HDR_EBADMSG;
        if (ubi_check_pattern(vid_hdr, 0xFF, 64)) {
            if (report)
                ubi_warn(ubi, "no VID header found at PEB %d, only 0xFF bytes", pnum);
            return read_err ? UBI_IO_FF_BITFLIPS : UBI_IO_FF;
        }
        if (report) {
            ubi_warn(ubi, "bad magic number at PEB %d: %08x instead of %08x", pnum,
                     ubi_be32(vid_hdr->magic), UBI_VID_MAGIC);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return UBI_IO_BAD_HDR;
    }
    u32 crc = ubi_crc(vid_hdr, UBI_HDR_CRC_LEN), hdr_crc = ubi_be32(vid_hdr->hdr_crc);
    if (crc != hdr_crc) {
        if (report) {
            ubi_warn(ubi, "bad CRC at PEB %d, calculated %#08x, read %#08x", pnum, crc, hdr_crc);
            ubi_dump_vid_hdr(vid_hdr);
        }
        return mtd_is_eccerr(read_err) ? UBI_IO_BAD_HDR_EBADMSG : UBI_IO_BAD_HDR;
    }
    if (validate_vid_hdr(ubi, vid_hdr)) {
        ubi_err(ubi, "validation failed for PEB %d", pnum);
        return -EINVAL;
    }
    return read_err ? UBI_IO_BITFLIPS : 0;
}

int ubi_io_write_vid_hdr(struct ubi_device *ubi, int pnum, struct ubi_vid_hdr *vid_hdr)
{
    int err = self_check_peb_ec_hdr(ubi, pnum);
    if (err)
        return err;
    vid_hdr->magic = ubi_be32(UBI_VID_MAGIC);
    vid_hdr->version = UBI_VERSION;
    vid_hdr->hdr_crc = ubi_be32(ubi_crc(vid_hdr, UBI_HDR_CRC_LEN));
    err = self_check_vid_hdr(ubi, pnum, vid_hdr);
    if (err)
        return err;
    if (ubi_dbg_power_cut(ubi, POWER_CUT_VID_WRITE))
        return -EROFS;
    u8 *p = reinterpret_cast<u8 *>(vid_hdr) - ubi->vid_hdr_skew;
    return ubi_io_write(ubi, p, pnum, ubi->vid_hdr_aligned, ubi->vid_hdr_bytes);
}
