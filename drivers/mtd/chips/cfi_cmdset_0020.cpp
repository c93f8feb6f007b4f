// The ST advanced command set: Intel-like commands driven by a simpler
// state machine that waits with tick deadlines and writes only through the
// chip's write buffer.
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/module.h>
#include <vexlo/mtd/cfi.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

#include "chip_wait.h"

extern "C" {

using nor_chip::pause;
using nor_chip::sleep_on;
using nor_chip::map_cfi;
using nor_chip::mtd_map;
using nor_chip::vpp_off;
using nor_chip::vpp_on;

static bool ready(struct map_info *map, struct cfi_private *cfi, struct map_word st)
{
    return map_word_andequal(map, st, CMD(0x80), CMD(0x80));
}

// Polls the status at cmd_adr until ready or the deadline; false on a miss.
static bool poll_ready(struct map_info *map, struct flchip *chip, unsigned long cmd_adr, unsigned long timeo,
                       struct map_word *status)
{
    struct cfi_private *cfi = map_cfi(map);
    for (;;) {
        *status = map_read(map, cmd_adr);
        if (ready(map, cfi, *status))
            return true;
        if (time_after(jiffies, timeo))
            return false;
        pause(chip, 1);
    }
}

enum class Access { Read, Write, Erase };

// Takes the chip set for an operation: 0, -EIO on a missed deadline, or 1
// when a read suspended an erase (which the caller resumes).
static int take_chip(struct map_info *map, struct flchip *chip, unsigned long cmd_addr, Access what,
                     const char *msg)
{
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_intelext *cfip = static_cast<struct cfi_pri_intelext *>(cfi->cmdset_priv);
    unsigned long timeo = jiffies + HZ;
    struct map_word status;
    for (;;) {
        switch (chip->state) {
        case FL_READY:
            if (what != Access::Erase)
                return 0;
            [[fallthrough]];
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
            map_write(map, CMD(0x70), cmd_addr);
            chip->state = FL_STATUS;
            [[fallthrough]];
        case FL_STATUS:
            if (!poll_ready(map, chip, cmd_addr, timeo, &status)) {
                if (what == Access::Write) {
                    struct map_word again = map_read(map, cmd_addr);
                    printk(KERN_ERR "%s%lx, status = %lx\n", msg, status.x[0], again.x[0]);
                } else if (what == Access::Read) {
                    printk(KERN_ERR "%s%lx\n", msg, status.x[0]);
                } else {
                    printk(KERN_ERR "%s", msg);
                }
                return -EIO;
            }
            if (what == Access::Read) {
                map_write(map, CMD(0xff), cmd_addr);
                chip->state = FL_READY;
            }
            return 0;
        case FL_ERASING:
            if (what == Access::Read && cfip && (cfip->FeatureSupport & 2)) {
                map_write(map, CMD(0xb0), cmd_addr);
                map_write(map, CMD(0x70), cmd_addr);
                chip->oldstate = FL_ERASING;
                chip->state = FL_ERASE_SUSPENDING;
                if (!poll_ready(map, chip, cmd_addr, jiffies + HZ, &status)) {
                    map_write(map, CMD(0xd0), cmd_addr);
                    map_write(map, CMD(0x70), cmd_addr);
                    chip->state = FL_ERASING;
                    wake_up(&chip->wq);
                    printk(KERN_ERR "Chip not ready after erase suspended: status = 0x%lx\n", status.x[0]);
                    return -EIO;
                }
                map_write(map, CMD(0xff), cmd_addr);
                chip->state = FL_READY;
                return 1;
            }
            [[fallthrough]];
        default:
            sleep_on(chip);
            timeo = jiffies + HZ;
            continue;
        }
    }
}

static int do_read_onechip(struct map_info *map, struct flchip *chip, loff_t adr, size_t len, u8 *buf)
{
    struct cfi_private *cfi = map_cfi(map);
    adr += chip->start;
    unsigned long cmd_addr = static_cast<unsigned long>(adr) & ~(map->bankwidth - 1);
    vx::mutex_guard hold(chip->mutex);
    int ret = take_chip(map, chip, cmd_addr, Access::Read,
                        "waiting for chip to be ready timed out in read. WSM status = ");
    if (ret < 0)
        return ret;
    map_copy_from(map, buf, static_cast<unsigned long>(adr), static_cast<ssize_t>(len));
    if (ret == 1) {
        chip->state = chip->oldstate;
        map_write(map, CMD(0xd0), cmd_addr);
        map_write(map, CMD(0x70), cmd_addr);
    }
    wake_up(&chip->wq);
    return 0;
}

static int cfi_staa_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    return nor_chip::split_read(mtd, from, len, retlen, buf, do_read_onechip);
}

static int do_write_buffer(struct map_info *map, struct flchip *chip, unsigned long adr, const u8 *buf, int len)
{
    struct cfi_private *cfi = map_cfi(map);
    int wbufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    adr += chip->start;
    unsigned long cmd_adr = adr & ~(wbufsize - 1);
    if (adr & (map->bankwidth - 1))
        return -EINVAL;
    // The chip takes whole bus words: a short last piece is padded with
    // all-ones, never read from beyond the data.
    int words = DIV_ROUND_UP(len, map->bankwidth);
    vx::mutex_guard hold(chip->mutex);
    int ret = take_chip(map, chip, cmd_adr, Access::Write,
                        "waiting for chip to be ready timed out in buffer write Xstatus = ");
    if (ret)
        return ret;
    vpp_on(map);
    map_write(map, CMD(0xe8), cmd_adr);
    chip->state = FL_WRITING_TO_BUFFER;
    struct map_word status;
    int z = 0;
    for (;;) {
        status = map_read(map, cmd_adr);
        if (ready(map, cfi, status))
            break;
        pause(chip, 1);
        if (++z > 100) {
            vpp_off(map);
            map_write(map, CMD(0x70), cmd_adr);
            chip->state = FL_STATUS;
            printk(KERN_ERR "Chip not ready for buffer write. Xstatus = %lx\n", status.x[0]);
            return -EIO;
        }
    }
    map_write(map, CMD(words - 1), cmd_adr);
    for (int i = 0; i < words; i++) {
        int n = min_t(int, map->bankwidth, len - i * map->bankwidth);
        struct map_word datum = map_word_load_partial(map, map_word_ff(map), buf + i * map->bankwidth, 0, n);
        map_write(map, datum, adr + i * map->bankwidth);
    }
    map_write(map, CMD(0xd0), cmd_adr);
    chip->state = FL_WRITING;
    nor_chip::timed_wait(chip, chip->buffer_write_time);
    unsigned long timeo = jiffies + (HZ / 2);
    z = 0;
    for (;;) {
        if (chip->state != FL_WRITING) {
            sleep_on(chip);
            timeo = jiffies + (HZ / 2);
            continue;
        }
        status = map_read(map, cmd_adr);
        if (ready(map, cfi, status))
            break;
        if (time_after(jiffies, timeo)) {
            map_write(map, CMD(0x50), cmd_adr);
            map_write(map, CMD(0x70), adr);
            chip->state = FL_STATUS;
            vpp_off(map);
            printk(KERN_ERR "waiting for chip to be ready timed out in bufwrite\n");
            return -EIO;
        }
        pause(chip, 1);
        z++;
    }
    if (!z) {
        chip->buffer_write_time--;
        if (!chip->buffer_write_time)
            chip->buffer_write_time++;
    }
    if (z > 1)
        chip->buffer_write_time++;
    vpp_off(map);
    chip->state = FL_STATUS;
    if (map_word_bitsset(map, status, CMD(0x3a))) {
        map_write(map, CMD(0x50), cmd_adr);
        map_write(map, CMD(0x70), adr);
        wake_up(&chip->wq);
        return map_word_bitsset(map, status, CMD(0x02)) ? -EROFS : -EIO;
    }
    wake_up(&chip->wq);
    return 0;
}

static int cfi_staa_write_buffers(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int wbufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    int chipnum = static_cast<int>(to >> cfi->chipshift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    while (len > 0) {
        int size = wbufsize - static_cast<int>(ofs & (wbufsize - 1));
        if (static_cast<size_t>(size) > len)
            size = static_cast<int>(len);
        int ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, buf, size);
        if (ret)
            return ret;
        ofs += size;
        buf += size;
        *retlen += size;
        len -= size;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }
    return 0;
}

static int cfi_staa_writev(struct mtd_device *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
                           size_t *retlen)
{
    size_t totlen = 0, thislen;
    int ret = 0;
    size_t buflen = 0;
    size_t ECCBUF_SIZE = mtd->writesize;
    if (!ECCBUF_SIZE)
        return -EIO;
    u8 *buffer = static_cast<u8 *>(kmalloc(ECCBUF_SIZE, GFP_KERNEL));
    if (!buffer)
        return -ENOMEM;
    for (unsigned long i = 0; i < count; i++) {
        size_t elem_len = vecs[i].iov_len;
        const u8 *elem_base = static_cast<const u8 *>(vecs[i].iov_base);
        if (!elem_len)
            continue;
        if (buflen) {
            if (buflen + elem_len < ECCBUF_SIZE) {
                memcpy(buffer + buflen, elem_base, elem_len);
                buflen += elem_len;
                continue;
            }
            size_t part = ECCBUF_SIZE - buflen;
            memcpy(buffer + buflen, elem_base, part);
            ret = mtd_write(mtd, to, ECCBUF_SIZE, &thislen, buffer);
            totlen += thislen;
            if (ret || thislen != ECCBUF_SIZE)
                goto write_error;
            elem_len -= part;
            elem_base += part;
            to += ECCBUF_SIZE;
        }
        size_t whole = elem_len & ~(ECCBUF_SIZE - 1);
        if (whole) {
            ret = mtd_write(mtd, to, whole, &thislen, elem_base);
            totlen += thislen;
            if (ret || thislen != whole)
                goto write_error;
            to += thislen;
        }
        buflen = elem_len - whole;
        memset(buffer, 0xff, ECCBUF_SIZE);
        if (buflen)
            memcpy(buffer, elem_base + whole, buflen);
    }
    if (buflen) {
        ret = mtd_write(mtd, to, buflen, &thislen, buffer);
        totlen += thislen;
    }
write_error:
    if (retlen)
        *retlen = totlen;
    kfree(buffer);
    return ret;
}

// One erase attempt; -EAGAIN asks for another.
static int erase_attempt(struct map_info *map, struct flchip *chip, unsigned long adr, bool retries_left)
{
    struct cfi_private *cfi = map_cfi(map);
    vx::mutex_guard hold(chip->mutex);
    int ret = take_chip(map, chip, adr, Access::Erase, "waiting for chip to be ready timed out in erase\n");
    if (ret)
        return ret;
    vpp_on(map);
    map_write(map, CMD(0x50), adr);
    map_write(map, CMD(0x20), adr);
    map_write(map, CMD(0xD0), adr);
    chip->state = FL_ERASING;
    mutex_unlock(&chip->mutex);
    msleep(1000);
    mutex_lock(&chip->mutex);
    unsigned long timeo = jiffies + (HZ * 20);
    struct map_word status;
    for (;;) {
        if (chip->state != FL_ERASING) {
            sleep_on(chip);
            timeo = jiffies + (HZ * 20);
            continue;
        }
        status = map_read(map, adr);
        if (ready(map, cfi, status))
            break;
        if (time_after(jiffies, timeo)) {
            map_write(map, CMD(0x70), adr);
            chip->state = FL_STATUS;
            printk(KERN_ERR "waiting for erase to complete timed out. Xstatus = %lx, status = %lx.\n",
                   status.x[0], map_read(map, adr).x[0]);
            vpp_off(map);
            return -EIO;
        }
        pause(chip, 1);
    }
    vpp_off(map);
    ret = 0;
    map_write(map, CMD(0x70), adr);
    chip->state = FL_STATUS;
    status = map_read(map, adr);
    if (map_word_bitsset(map, status, CMD(0x3a))) {
        unsigned char chipstatus = static_cast<unsigned char>(status.x[0]);
        if (!map_word_equal(map, status, CMD(chipstatus))) {
            unsigned long w = status.x[0];
            for (int i = 1; i < cfi->interleave; i++) {
                w >>= 8 * cfi->device_type;
                chipstatus |= static_cast<unsigned char>(w);
            }
            printk(KERN_WARNING "Status is not identical for all chips: 0x%lx. Merging to give 0x%02x\n",
                   status.x[0], chipstatus);
        }
        map_write(map, CMD(0x50), adr);
        map_write(map, CMD(0x70), adr);
        if ((chipstatus & 0x30) == 0x30) {
            printk(KERN_NOTICE "Chip reports improper command sequence: status 0x%x\n", chipstatus);
            ret = -EIO;
        } else if (chipstatus & 0x02) {
            ret = -EROFS;
        } else if (chipstatus & 0x8) {
            printk(KERN_WARNING "Chip reports voltage low on erase: status 0x%x\n", chipstatus);
            ret = -EIO;
        } else if (chipstatus & 0x20) {
            if (retries_left) {
                printk(KERN_DEBUG "Chip erase failed at 0x%08lx: status 0x%x. Retrying...\n", adr, chipstatus);
                chip->state = FL_STATUS;
                return -EAGAIN;
            }
            printk(KERN_DEBUG "Chip erase failed at 0x%08lx: status 0x%x\n", adr, chipstatus);
            ret = -EIO;
        }
    }
    wake_up(&chip->wq);
    return ret;
}

static int do_erase_oneblock(struct map_info *map, struct flchip *chip, unsigned long adr)
{
    adr += chip->start;
    for (int retries = 3;; retries--) {
        int ret = erase_attempt(map, chip, adr, retries > 0);
        if (ret != -EAGAIN)
            return ret;
    }
}

static int cfi_staa_erase_varsize(struct mtd_device *mtd, struct erase_info *instr)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    struct mtd_erase_region_info *regions = mtd->eraseregions;
    u64 adr = instr->addr, len = instr->len;
    int i = 0;
    while (i < mtd->numeraseregions && adr >= regions[i].offset)
        i++;
    i--;
    if (i < 0 || adr & (regions[i].erasesize - 1))
        return -EINVAL;
    int first = i;
    while (i < mtd->numeraseregions && (adr + len) >= regions[i].offset)
        i++;
    i--;
    if (i < 0 || (adr + len) & (regions[i].erasesize - 1))
        return -EINVAL;
    int chipnum = static_cast<int>(adr >> cfi->chipshift);
    unsigned long ofs = static_cast<unsigned long>(adr - (static_cast<u64>(chipnum) << cfi->chipshift));
    i = first;
    while (len) {
        int ret = do_erase_oneblock(map, &cfi->chips[chipnum], ofs);
        if (ret)
            return ret;
        ofs += regions[i].erasesize;
        len -= regions[i].erasesize;
        if (ofs % (1ul << cfi->chipshift) ==
            ((regions[i].offset + static_cast<u64>(regions[i].erasesize) * regions[i].numblocks) %
             (1ull << cfi->chipshift)))
            i++;
        if (ofs >> cfi->chipshift) {
            ofs = 0;
            chipnum++;
            if (chipnum >= cfi->numchips)
                break;
        }
    }
    instr->state = MTD_ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

static int do_xxlock_oneblock(struct map_info *map, struct flchip *chip, unsigned long adr, bool lock)
{
    struct cfi_private *cfi = map_cfi(map);
    adr += chip->start;
    vx::mutex_guard hold(chip->mutex);
    int ret = take_chip(map, chip, adr, Access::Erase,
                        lock ? "waiting for chip to be ready timed out in lock\n"
                             : "waiting for chip to be ready timed out in unlock\n");
    if (ret)
        return ret;
    vpp_on(map);
    map_write(map, CMD(0x60), adr);
    map_write(map, CMD(lock ? 0x01 : 0xD0), adr);
    chip->state = lock ? FL_LOCKING : FL_UNLOCKING;
    mutex_unlock(&chip->mutex);
    msleep(1000);
    mutex_lock(&chip->mutex);
    unsigned long timeo = jiffies + HZ * 2;
    struct map_word status;
    for (;;) {
        status = map_read(map, adr);
        if (ready(map, cfi, status))
            break;
        if (time_after(jiffies, timeo)) {
            map_write(map, CMD(0x70), adr);
            chip->state = FL_STATUS;
            printk(KERN_ERR "waiting for %s to complete timed out. Xstatus = %lx, status = %lx.\n",
                   lock ? "lock" : "unlock", status.x[0], map_read(map, adr).x[0]);
            vpp_off(map);
            return -EIO;
        }
        pause(chip, 1);
    }
    chip->state = FL_STATUS;
    vpp_off(map);
    wake_up(&chip->wq);
    return 0;
}

static int cfi_staa_lock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    if (ofs & (mtd->erasesize - 1) || len & (mtd->erasesize - 1))
        return -EINVAL;
    int chipnum = static_cast<int>(ofs >> cfi->chipshift);
    unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    while (len) {
        int ret = do_xxlock_oneblock(map, &cfi->chips[chipnum], adr, true);
        if (ret)
            return ret;
        adr += mtd->erasesize;
        len -= mtd->erasesize;
        if (adr >> cfi->chipshift) {
            adr = 0;
            chipnum++;
            if (chipnum >= cfi->numchips)
                break;
        }
    }
    return 0;
}

static int cfi_staa_unlock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int chipnum = static_cast<int>(ofs >> cfi->chipshift);
    unsigned long adr = static_cast<unsigned long>(ofs - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    return do_xxlock_oneblock(map, &cfi->chips[chipnum], adr, false);
}

static void cfi_staa_sync(struct mtd_device *mtd) { nor_chip::park_sync(mtd); }

static int cfi_staa_suspend(struct mtd_device *mtd) { return nor_chip::park_suspend(mtd); }

static void cfi_staa_resume(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    for (int i = 0; i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        if (chip->state == FL_PM_SUSPENDED) {
            map_write(map, CMD(0xFF), chip->start);
            chip->state = FL_READY;
            wake_up(&chip->wq);
        }
    }
}

static void cfi_staa_destroy(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    // The query record and the region array go with the rest.
    kfree(cfi->cmdset_priv);
    kfree(cfi->cfiq);
    kfree(cfi);
    kfree(mtd->eraseregions);
}

static struct mtd_chip_driver cfi_staa_chipdrv = {.destroy = cfi_staa_destroy, .name = "cfi_cmdset_0020"};

struct mtd_device *cfi_cmdset_0020(struct map_info *map, int primary)
{
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_intelext *extp = nullptr;
    if (cfi->cfi_mode) {
        u16 adr = primary ? cfi->cfiq->P_ADR : cfi->cfiq->A_ADR;
        extp = static_cast<struct cfi_pri_intelext *>(
            cfi_read_pri(map, adr, sizeof(struct cfi_pri_intelext), "ST Microelectronics"));
        if (!extp)
            return nullptr;
        if (extp->MajorVersion != '1' || (extp->MinorVersion < '0' || extp->MinorVersion > '3')) {
            printk(KERN_ERR "  Unknown ST Microelectronics Extended Query version %c.%c.\n", extp->MajorVersion,
                   extp->MinorVersion);
            kfree(extp);
            return nullptr;
        }
        cfi->cmdset_priv = extp;
    }
    for (int i = 0; i < cfi->numchips; i++) {
        cfi->chips[i].word_write_time = 128;
        cfi->chips[i].buffer_write_time = 128;
        cfi->chips[i].erase_time = 1024;
        cfi->chips[i].ref_point_counter = 0;
        init_waitqueue_head(&cfi->chips[i].wq);
    }
    struct mtd_device *mtd = static_cast<struct mtd_device *>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd) {
        kfree(cfi->cmdset_priv);
        cfi->cmdset_priv = nullptr;
        return nullptr;
    }
    mtd->priv = map;
    mtd->type = MTD_NORFLASH;
    if (nor_chip::fill_erase_regions(mtd, cfi, false)) {
        kfree(mtd->eraseregions);
        kfree(cfi->cmdset_priv);
        cfi->cmdset_priv = nullptr;
        kfree(mtd);
        return nullptr;
    }
    for (int i = 0; i < mtd->numeraseregions; i++)
        printk(KERN_DEBUG "%d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
               static_cast<unsigned long long>(mtd->eraseregions[i].offset), mtd->eraseregions[i].erasesize,
               mtd->eraseregions[i].numblocks);
    mtd->_erase = cfi_staa_erase_varsize;
    mtd->_read = cfi_staa_read;
    mtd->_write = cfi_staa_write_buffers;
    mtd->_writev = cfi_staa_writev;
    mtd->_sync = cfi_staa_sync;
    mtd->_lock = cfi_staa_lock;
    mtd->_unlock = cfi_staa_unlock;
    mtd->_suspend = cfi_staa_suspend;
    mtd->_resume = cfi_staa_resume;
    mtd->flags = MTD_WRITEABLE;
    mtd->writesize = 8;
    mtd->writebufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    map->fldrv = &cfi_staa_chipdrv;
    __module_get(THIS_MODULE);
    mtd->name = map->name;
    return mtd;
}

}  // extern "C"
