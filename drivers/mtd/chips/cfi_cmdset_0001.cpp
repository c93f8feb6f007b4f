// The Intel/Sharp command set: chips with a status register, buffered
// programming, block locking and erase suspend, and (on some) hardware
// partitions sharing one program/erase engine. Set-up and fix-ups, chip
// arbitration and status polling, and the device operations.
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

using nor_chip::sleep_on;
using nor_chip::map_cfi;
using nor_chip::mtd_map;
using nor_chip::vpp_off;
using nor_chip::vpp_on;

static struct cfi_pri_intelext *extp_of(struct cfi_private *cfi)
{
    return static_cast<struct cfi_pri_intelext *>(cfi->cmdset_priv);
}

// Error bits of a status word count on any chip of the interleave.
static bool status_any(struct map_info *map, struct cfi_private *cfi, struct map_word st, u32 mask)
{
    return map_word_bitsset(map, st, CMD(mask));
}

static void put_chip(struct map_info *map, struct flchip *chip, unsigned long adr);

static int chip_ready(struct map_info *map, struct flchip *chip, unsigned long adr, int mode)
{
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_intelext *cfip = extp_of(cfi);
    struct map_word status_OK = CMD(0x80), status_PWS = CMD(0x01);
    if (mode == FL_SYNCING && chip->oldstate != FL_READY)
        goto sleep;
    switch (chip->state) {
    case FL_STATUS: {
        struct map_word status = map_read(map, adr);
        if (map_word_andequal(map, status, status_OK, status_OK))
            return 0;
        if (chip->priv && map_word_andequal(map, status, status_PWS, status_PWS))
            return 0;
        nor_chip::pause(chip, 1);
        return -EAGAIN;
    }
    case FL_READY:
    case FL_CFI_QUERY:
    case FL_JEDEC_QUERY:
        return 0;
    case FL_ERASING: {
        if (!cfip || !(cfip->FeatureSupport & 2) ||
            !(mode == FL_READY || mode == FL_POINT || (mode == FL_WRITING && (cfip->SuspendCmdSupport & 1))))
            goto sleep;
        map_write(map, CMD(0xB0), adr);
        map_write(map, CMD(0x70), adr);
        chip->oldstate = FL_ERASING;
        chip->state = FL_ERASE_SUSPENDING;
        chip->erase_suspended = 1;
        unsigned long timeo = jiffies + HZ;
        for (;;) {
            struct map_word status = map_read(map, adr);
            if (map_word_andequal(map, status, status_OK, status_OK))
                break;
            if (time_after(jiffies, timeo)) {
                put_chip(map, chip, adr);
                printk(KERN_ERR "%s: Chip not ready after erase suspended: status = 0x%lx\n", map->name,
                       status.x[0]);
                return -EIO;
            }
            nor_chip::pause(chip, 1);
        }
        chip->state = FL_STATUS;
        return 0;
    }
    case FL_XIP_WHILE_ERASING:
        if (mode != FL_READY && mode != FL_POINT && (mode != FL_WRITING || !cfip || !(cfip->SuspendCmdSupport & 1)))
            goto sleep;
        chip->oldstate = chip->state;
        chip->state = FL_READY;
        return 0;
    case FL_SHUTDOWN:
        return -EIO;
    case FL_POINT:
        // A pointed chip set stays in read-array mode: reads and further
        // points share it (each point counts a reference), instead of a
        // second point waiting for an unpoint that may never come.
        if ((mode == FL_READY || mode == FL_POINT) && chip->oldstate == FL_READY)
            return 0;
        goto sleep;
    default:
        goto sleep;
    }
sleep:
    sleep_on(chip);
    return -EAGAIN;
}

static int get_chip(struct map_info *map, struct flchip *chip, unsigned long adr, int mode)
{
    for (;;) {
        if (chip->priv && (mode == FL_WRITING || mode == FL_ERASING || mode == FL_OTP_WRITE || mode == FL_SHUTDOWN) &&
            chip->state != FL_SYNCING) {
            auto *shared = static_cast<struct flchip_shared *>(chip->priv);
            mutex_lock(&shared->lock);
            struct flchip *contender = shared->writing;
            if (contender && contender != chip) {
                if (!mutex_trylock(&contender->mutex)) {
                    mutex_unlock(&shared->lock);
                    continue;
                }
                mutex_unlock(&shared->lock);
                mutex_unlock(&chip->mutex);
                int ret = chip_ready(map, contender, contender->start, mode);
                mutex_lock(&chip->mutex);
                if (ret == -EAGAIN) {
                    mutex_unlock(&contender->mutex);
                    continue;
                }
                if (ret) {
                    mutex_unlock(&contender->mutex);
                    return -EIO;
                }
                mutex_lock(&shared->lock);
                if (chip->state == FL_SYNCING) {
                    put_chip(map, contender, contender->start);
                    mutex_unlock(&contender->mutex);
                    mutex_unlock(&shared->lock);
                    continue;
                }
                mutex_unlock(&contender->mutex);
            }
            if (mode == FL_ERASING && shared->erasing && shared->erasing->oldstate == FL_ERASING) {
                mutex_unlock(&shared->lock);
                sleep_on(chip);
                continue;
            }
            shared->writing = chip;
            if (mode == FL_ERASING)
                shared->erasing = chip;
            mutex_unlock(&shared->lock);
        }
        int ret = chip_ready(map, chip, adr, mode);
        if (ret == -EAGAIN)
            continue;
        return ret;
    }
}

static void put_chip(struct map_info *map, struct flchip *chip, unsigned long adr)
{
    struct cfi_private *cfi = map_cfi(map);
    if (chip->priv) {
        auto *shared = static_cast<struct flchip_shared *>(chip->priv);
        mutex_lock(&shared->lock);
        if (shared->writing == chip && chip->oldstate == FL_READY) {
            shared->writing = shared->erasing;
            if (shared->writing && shared->writing != chip) {
                struct flchip *loaner = shared->writing;
                mutex_lock(&loaner->mutex);
                mutex_unlock(&shared->lock);
                mutex_unlock(&chip->mutex);
                put_chip(map, loaner, loaner->start);
                mutex_lock(&chip->mutex);
                mutex_unlock(&loaner->mutex);
                wake_up(&chip->wq);
                return;
            }
            shared->erasing = nullptr;
            shared->writing = nullptr;
        } else if (shared->erasing == chip && shared->writing != chip) {
            mutex_unlock(&shared->lock);
            wake_up(&chip->wq);
            return;
        }
        mutex_unlock(&shared->lock);
    }
    switch (chip->oldstate) {
    case FL_ERASING:
        map_write(map, CMD(0xD0), adr);
        map_write(map, CMD(0x70), adr);
        chip->oldstate = FL_READY;
        chip->state = FL_ERASING;
        break;
    case FL_XIP_WHILE_ERASING:
        chip->state = chip->oldstate;
        chip->oldstate = FL_READY;
        break;
    case FL_READY:
    case FL_STATUS:
    case FL_JEDEC_QUERY:
        break;
    default:
        printk(KERN_ERR "%s: put_chip() called with oldstate %d!!\n", map->name, chip->oldstate);
    }
    wake_up(&chip->wq);
}

static int inval_cache_and_wait_for_operation(struct map_info *map, struct flchip *chip, unsigned long cmd_adr,
                                              unsigned long inval_adr, int inval_len, unsigned int chip_op_time,
                                              unsigned int chip_op_time_max)
{
    struct cfi_private *cfi = map_cfi(map);
    struct map_word status_OK = CMD(0x80);
    flstate_t chip_state = chip->state;
    mutex_unlock(&chip->mutex);
    if (inval_len && map->inval_cache)
        map->inval_cache(map, inval_adr, inval_len);
    mutex_lock(&chip->mutex);
    int timeo = chip_op_time_max ? static_cast<int>(chip_op_time_max) : 500000;
    int reset_timeo = timeo;
    int sleep_time = static_cast<int>(chip_op_time / 2);
    for (;;) {
        if (chip->state != chip_state) {
            sleep_on(chip);
            continue;
        }
        struct map_word status = map_read(map, cmd_adr);
        if (map_word_andequal(map, status, status_OK, status_OK))
            break;
        if (chip->erase_suspended && chip_state == FL_ERASING) {
            timeo = reset_timeo;
            chip->erase_suspended = 0;
        }
        if (chip->write_suspended && chip_state == FL_WRITING) {
            timeo = reset_timeo;
            chip->write_suspended = 0;
        }
        if (timeo <= 0) {
            map_write(map, CMD(0x70), cmd_adr);
            chip->state = FL_STATUS;
            return -ETIME;
        }
        mutex_unlock(&chip->mutex);
        if (sleep_time >= 1000000 / HZ) {
            msleep(sleep_time / 1000);
            timeo -= sleep_time;
            sleep_time = 1000000 / HZ;
        } else {
            __udelay(1);
            cond_resched();
            timeo--;
        }
        mutex_lock(&chip->mutex);
    }
    chip->state = FL_STATUS;
    return 0;
}

#define WAIT_TIMEOUT(map, chip, adr, udelay, udelay_max) \
    inval_cache_and_wait_for_operation(map, chip, adr, 0, 0, udelay, udelay_max)

// Reading and direct access.

static int do_read_onechip(struct map_info *map, struct flchip *chip, loff_t adr, size_t len, u8 *buf)
{
    struct cfi_private *cfi = map_cfi(map);
    adr += chip->start;
    unsigned long cmd_addr = static_cast<unsigned long>(adr) & ~(map->bankwidth - 1);
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, cmd_addr, FL_READY);
    if (ret)
        return ret;
    if (chip->state != FL_POINT && chip->state != FL_READY) {
        map_write(map, CMD(0xff), cmd_addr);
        chip->state = FL_READY;
    }
    map_copy_from(map, buf, static_cast<unsigned long>(adr), static_cast<ssize_t>(len));
    put_chip(map, chip, cmd_addr);
    return 0;
}

static int cfi_intelext_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    return nor_chip::split_read(mtd, from, len, retlen, buf, do_read_onechip);
}

static int do_point_onechip(struct map_info *map, struct flchip *chip, loff_t adr, size_t len)
{
    struct cfi_private *cfi = map_cfi(map);
    adr += chip->start;
    unsigned long cmd_addr = static_cast<unsigned long>(adr) & ~(map->bankwidth - 1);
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, cmd_addr, FL_POINT);
    if (!ret) {
        if (chip->state != FL_POINT && chip->state != FL_READY)
            map_write(map, CMD(0xff), cmd_addr);
        chip->state = FL_POINT;
        chip->ref_point_counter++;
    }
    return ret;
}

static int cfi_intelext_point(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, void **virt,
                              resource_size_t *phys)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    if (!map->virt)
        return -EINVAL;
    int chipnum = static_cast<int>(from >> cfi->chipshift);
    loff_t ofs = from - (static_cast<loff_t>(chipnum) << cfi->chipshift);
    *virt = static_cast<char *>(map->virt) + cfi->chips[chipnum].start + ofs;
    if (phys)
        *phys = static_cast<resource_size_t>(map->phys + cfi->chips[chipnum].start + ofs);
    unsigned long last_end = 0;
    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        if (!last_end)
            last_end = cfi->chips[chipnum].start;
        else if (cfi->chips[chipnum].start != last_end)
            break;
        size_t thislen = len;
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (1ul << cfi->chipshift) - ofs;
        if (do_point_onechip(map, &cfi->chips[chipnum], ofs, thislen))
            break;
        *retlen += thislen;
        len -= thislen;
        ofs = 0;
        last_end += 1ul << cfi->chipshift;
        chipnum++;
    }
    return 0;
}

static int cfi_intelext_unpoint(struct mtd_device *mtd, loff_t from, size_t len)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int chipnum = static_cast<int>(from >> cfi->chipshift);
    loff_t ofs = from - (static_cast<loff_t>(chipnum) << cfi->chipshift);
    int err = 0;
    while (len && !err) {
        if (chipnum >= cfi->numchips)
            break;
        struct flchip *chip = &cfi->chips[chipnum];
        size_t thislen = len;
        if ((len + ofs - 1) >> cfi->chipshift)
            thislen = (1ul << cfi->chipshift) - ofs;
        vx::mutex_guard hold(chip->mutex);
        if (chip->state == FL_POINT) {
            chip->ref_point_counter--;
            if (chip->ref_point_counter == 0)
                chip->state = FL_READY;
        } else {
            printk(KERN_ERR "%s: Error: unpoint called on non pointed region\n", map->name);
            err = -EINVAL;
        }
        put_chip(map, chip, chip->start);
        len -= thislen;
        ofs = 0;
        chipnum++;
    }
    return err;
}

// Programming.

static int program_error(struct map_info *map, struct cfi_private *cfi, unsigned long adr, struct map_word status,
                         const char *what)
{
    unsigned long chipstatus = MERGESTATUS(status);
    map_write(map, CMD(0x50), adr);
    map_write(map, CMD(0x70), adr);
    if (chipstatus & 0x02)
        return -EROFS;
    if (chipstatus & 0x08) {
        printk(KERN_ERR "%s: %s write error (bad VPP)\n", map->name, what);
        return -EIO;
    }
    printk(KERN_ERR "%s: %s write error (status 0x%lx)\n", map->name, what, chipstatus);
    return -EINVAL;
}

static int do_write_oneword(struct map_info *map, struct flchip *chip, unsigned long adr, struct map_word datum,
                            int mode)
{
    struct cfi_private *cfi = map_cfi(map);
    adr += chip->start;
    u32 write_cmd = (cfi->cfiq->P_ID != 0x0200) ? 0x40 : 0x41;
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, adr, mode);
    if (ret)
        return ret;
    vpp_on(map);
    map_write(map, CMD(write_cmd), adr);
    map_write(map, datum, adr);
    chip->state = static_cast<flstate_t>(mode);
    ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, map->bankwidth, chip->word_write_time,
                                             chip->word_write_time_max);
    if (ret) {
        printk(KERN_ERR "%s: word write error (status timeout)\n", map->name);
    } else {
        struct map_word status = map_read(map, adr);
        if (status_any(map, cfi, status, 0x1a))
            ret = program_error(map, cfi, adr, status, "word");
    }
    vpp_off(map);
    put_chip(map, chip, adr);
    return ret;
}

static int cfi_intelext_write_words(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int chipnum = static_cast<int>(to >> cfi->chipshift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    int ret;
    if (ofs & (map->bankwidth - 1)) {
        unsigned long bus_ofs = ofs & ~(map->bankwidth - 1);
        int gap = static_cast<int>(ofs - bus_ofs);
        int n = min_t(int, static_cast<int>(len), map->bankwidth - gap);
        struct map_word datum = map_word_load_partial(map, map_word_ff(map), buf, gap, n);
        ret = do_write_oneword(map, &cfi->chips[chipnum], bus_ofs, datum, FL_WRITING);
        if (ret)
            return ret;
        len -= n;
        ofs += n;
        buf += n;
        *retlen += n;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }
    while (len >= static_cast<size_t>(map->bankwidth)) {
        struct map_word datum = map_word_load(map, buf);
        ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, datum, FL_WRITING);
        if (ret)
            return ret;
        ofs += map->bankwidth;
        buf += map->bankwidth;
        *retlen += map->bankwidth;
        len -= map->bankwidth;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }
    if (len & (map->bankwidth - 1)) {
        struct map_word datum = map_word_load_partial(map, map_word_ff(map), buf, 0, static_cast<int>(len));
        ret = do_write_oneword(map, &cfi->chips[chipnum], ofs, datum, FL_WRITING);
        if (ret)
            return ret;
        *retlen += len;
    }
    return 0;
}

static int do_write_buffer(struct map_info *map, struct flchip *chip, unsigned long adr, const struct kvec **pvec,
                           unsigned long *pvec_seek, int len)
{
    struct cfi_private *cfi = map_cfi(map);
    int wbufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    adr += chip->start;
    unsigned long initial_adr = adr;
    unsigned long cmd_adr = adr & ~(wbufsize - 1);
    if (cfi->mfr == CFI_MFR_SHARP && cfi->id >= 0x00B0 && cfi->id <= 0x00B3)
        cmd_adr = adr;
    u32 write_cmd = (cfi->cfiq->P_ID != 0x0200) ? 0xe8 : 0xe9;
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, cmd_adr, FL_WRITING);
    if (ret)
        return ret;
    vpp_on(map);
    if (chip->state != FL_STATUS) {
        map_write(map, CMD(0x70), cmd_adr);
        chip->state = FL_STATUS;
    }
    struct map_word status = map_read(map, cmd_adr);
    if (status_any(map, cfi, status, 0x30)) {
        printk(KERN_WARNING "SR.4 or SR.5 bits set in buffer write (status %lx). Clearing.\n", status.x[0]);
        map_write(map, CMD(0x50), cmd_adr);
        map_write(map, CMD(0x70), cmd_adr);
    }
    chip->state = FL_WRITING_TO_BUFFER;
    map_write(map, CMD(write_cmd), cmd_adr);
    ret = WAIT_TIMEOUT(map, chip, cmd_adr, 0, 0);
    if (ret) {
        struct map_word Xstatus = map_read(map, cmd_adr);
        map_write(map, CMD(0x70), cmd_adr);
        chip->state = FL_STATUS;
        status = map_read(map, cmd_adr);
        map_write(map, CMD(0x50), cmd_adr);
        map_write(map, CMD(0x70), cmd_adr);
        vpp_off(map);
        printk(KERN_ERR "%s: Chip not ready for buffer write. Xstatus = %lx, status = %lx\n", map->name,
               Xstatus.x[0], status.x[0]);
        put_chip(map, chip, cmd_adr);
        return ret;
    }
    // A piece starting inside a bus word covers that whole word, with
    // all-ones in front of the data.
    int word_gap = (-static_cast<int>(adr)) & (map->bankwidth - 1);
    int words = DIV_ROUND_UP(len - word_gap, map->bankwidth);
    if (!word_gap) {
        words--;
    } else {
        word_gap = map->bankwidth - word_gap;
        adr -= word_gap;
    }
    map_write(map, CMD(words), cmd_adr);
    const struct kvec *vec = *pvec;
    unsigned long vec_seek = *pvec_seek;
    struct map_word datum = map_word_ff(map);
    int n = 0;
    do {
        n = min_t(int, static_cast<int>(vec->iov_len - vec_seek), map->bankwidth - word_gap);
        // Never gather more than the piece holds: a piece whose length is
        // not whole words stops at its own end.
        n = min_t(int, n, len);
        datum = map_word_load_partial(map, datum, static_cast<const u8 *>(vec->iov_base) + vec_seek, word_gap, n);
        len -= n;
        word_gap += n;
        if (!len || word_gap == map->bankwidth) {
            map_write(map, datum, adr);
            adr += map->bankwidth;
            word_gap = 0;
            datum = map_word_ff(map);
        }
        vec_seek += n;
        if (vec_seek == vec->iov_len) {
            vec++;
            vec_seek = 0;
        }
    } while (len);
    *pvec = vec;
    *pvec_seek = vec_seek;
    map_write(map, CMD(0xd0), cmd_adr);
    chip->state = FL_WRITING;
    ret = inval_cache_and_wait_for_operation(map, chip, cmd_adr, initial_adr, static_cast<int>(adr - initial_adr),
                                             chip->buffer_write_time, chip->buffer_write_time_max);
    if (ret) {
        map_write(map, CMD(0x70), cmd_adr);
        chip->state = FL_STATUS;
        printk(KERN_ERR "%s: buffer write error (status timeout)\n", map->name);
    } else {
        status = map_read(map, cmd_adr);
        if (status_any(map, cfi, status, 0x1a))
            ret = program_error(map, cfi, cmd_adr, status, "buffer");
    }
    vpp_off(map);
    put_chip(map, chip, cmd_adr);
    return ret;
}

static int cfi_intelext_writev(struct mtd_device *mtd, const struct kvec *vecs, unsigned long count, loff_t to,
                               size_t *retlen)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int wbufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    size_t len = 0;
    for (unsigned long i = 0; i < count; i++)
        len += vecs[i].iov_len;
    if (!len)
        return 0;
    int chipnum = static_cast<int>(to >> cfi->chipshift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    unsigned long vec_seek = 0;
    do {
        int size = wbufsize - static_cast<int>(ofs & (wbufsize - 1));
        if (static_cast<size_t>(size) > len)
            size = static_cast<int>(len);
        int ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, &vecs, &vec_seek, size);
        if (ret)
            return ret;
        ofs += size;
        *retlen += size;
        len -= size;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
        cond_resched();
    } while (len);
    return 0;
}

static int cfi_intelext_write_buffers(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct kvec vec;
    vec.iov_base = const_cast<u8 *>(buf);
    vec.iov_len = len;
    return cfi_intelext_writev(mtd, &vec, 1, to, retlen);
}

// Erasing.

static int do_erase_oneblock(struct map_info *map, struct flchip *chip, unsigned long adr, int len, void *thunk)
{
    struct cfi_private *cfi = map_cfi(map);
    int retries = 3;
    adr += chip->start;
retry:
    int ret;
    {
        vx::mutex_guard hold(chip->mutex);
        ret = get_chip(map, chip, adr, FL_ERASING);
        if (ret)
            return ret;
        vpp_on(map);
        map_write(map, CMD(0x50), adr);
        map_write(map, CMD(0x20), adr);
        map_write(map, CMD(0xD0), adr);
        chip->state = FL_ERASING;
        chip->erase_suspended = 0;
        ret = inval_cache_and_wait_for_operation(map, chip, adr, adr, len, chip->erase_time, chip->erase_time_max);
        if (ret) {
            map_write(map, CMD(0x70), adr);
            chip->state = FL_STATUS;
            printk(KERN_ERR "%s: block erase error: (status timeout)\n", map->name);
        } else {
            map_write(map, CMD(0x70), adr);
            chip->state = FL_STATUS;
            struct map_word status = map_read(map, adr);
            if (status_any(map, cfi, status, 0x3a)) {
                unsigned long chipstatus = MERGESTATUS(status);
                map_write(map, CMD(0x50), adr);
                map_write(map, CMD(0x70), adr);
                if ((chipstatus & 0x30) == 0x30) {
                    printk(KERN_ERR "%s: block erase error: (bad command sequence, status 0x%lx)\n", map->name,
                           chipstatus);
                    ret = -EINVAL;
                } else if (chipstatus & 0x02) {
                    ret = -EROFS;
                } else if (chipstatus & 0x08) {
                    printk(KERN_ERR "%s: block erase error: (bad VPP)\n", map->name);
                    ret = -EIO;
                } else if ((chipstatus & 0x20) && retries--) {
                    printk(KERN_DEBUG "block erase failed at 0x%08lx: status 0x%lx. Retrying...\n", adr,
                           chipstatus);
                    vpp_off(map);
                    put_chip(map, chip, adr);
                    ret = -EAGAIN;
                } else {
                    printk(KERN_ERR "%s: block erase failed at 0x%08lx (status 0x%lx)\n", map->name, adr,
                           chipstatus);
                    ret = -EIO;
                }
            }
        }
        if (ret != -EAGAIN) {
            vpp_off(map);
            put_chip(map, chip, adr);
        }
    }
    if (ret == -EAGAIN)
        goto retry;
    return ret;
}

static int cfi_intelext_erase_varsize(struct mtd_device *mtd, struct erase_info *instr)
{
    int ret = cfi_varsize_frob(mtd, do_erase_oneblock, static_cast<loff_t>(instr->addr),
                               static_cast<size_t>(instr->len), nullptr);
    if (ret)
        return ret;
    instr->state = MTD_ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

// Locking.

#define DO_XXLOCK_ONEBLOCK_LOCK ((void *)1)
#define DO_XXLOCK_ONEBLOCK_UNLOCK ((void *)2)

static int do_getlockstatus_oneblock(struct map_info *map, struct flchip *chip, unsigned long adr, int len,
                                     void *thunk)
{
    struct cfi_private *cfi = map_cfi(map);
    unsigned long ofs_factor = cfi->interleave * cfi->device_type;
    adr += chip->start;
    map_write(map, CMD(0x90), adr + 2 * ofs_factor);
    chip->state = FL_JEDEC_QUERY;
    return cfi_read_query(map, adr + (2 * ofs_factor));
}

static int do_xxlock_oneblock(struct map_info *map, struct flchip *chip, unsigned long adr, int len, void *thunk)
{
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_intelext *extp = extp_of(cfi);
    adr += chip->start;
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, adr, FL_LOCKING);
    if (ret)
        return ret;
    vpp_on(map);
    map_write(map, CMD(0x60), adr);
    if (thunk == DO_XXLOCK_ONEBLOCK_LOCK) {
        map_write(map, CMD(0x01), adr);
        chip->state = FL_LOCKING;
    } else {
        map_write(map, CMD(0xD0), adr);
        chip->state = FL_UNLOCKING;
    }
    int mdelay = (!extp || !(extp->FeatureSupport & (1 << 5))) ? 1500 : 0;
    ret = WAIT_TIMEOUT(map, chip, adr, mdelay, mdelay * 1000);
    if (ret) {
        map_write(map, CMD(0x70), adr);
        chip->state = FL_STATUS;
        printk(KERN_ERR "%s: block unlock error: (status timeout)\n", map->name);
    }
    vpp_off(map);
    put_chip(map, chip, adr);
    return ret;
}

static int cfi_intelext_lock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, static_cast<size_t>(len), DO_XXLOCK_ONEBLOCK_LOCK);
}
static int cfi_intelext_unlock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_xxlock_oneblock, ofs, static_cast<size_t>(len), DO_XXLOCK_ONEBLOCK_UNLOCK);
}
static int cfi_intelext_is_locked(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_getlockstatus_oneblock, ofs, static_cast<size_t>(len), nullptr) ? 1 : 0;
}

struct fwh_xxlock_thunk {
    u8 val;
    flstate_t state;
};
static struct fwh_xxlock_thunk kFwhLock = {0x01, FL_LOCKING}, kFwhUnlock = {0x00, FL_UNLOCKING};

static int fwh_xxlock_oneblock(struct map_info *map, struct flchip *chip, unsigned long adr, int len, void *thunk)
{
    struct cfi_private *cfi = map_cfi(map);
    auto *xxlt = static_cast<struct fwh_xxlock_thunk *>(thunk);
    if (chip->start < 0x400000)
        return -EIO;
    adr = (adr & ~0xffffUL) + 2 + chip->start - 0x400000;
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, adr, FL_LOCKING);
    if (ret)
        return ret;
    chip->oldstate = chip->state;
    chip->state = xxlt->state;
    map_write(map, CMD(xxlt->val), adr);
    chip->state = chip->oldstate;
    put_chip(map, chip, adr);
    return 0;
}

static int fwh_lock_varsize(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, ofs, static_cast<size_t>(len), &kFwhLock);
}
static int fwh_unlock_varsize(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, fwh_xxlock_oneblock, ofs, static_cast<size_t>(len), &kFwhUnlock);
}

// Sync, power management, reset.

static void cfi_intelext_sync(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int i, ret = 0;
    for (i = 0; !ret && i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        ret = get_chip(map, chip, chip->start, FL_SYNCING);
        if (!ret) {
            chip->oldstate = chip->state;
            chip->state = FL_SYNCING;
        }
    }
    for (i--; i >= 0; i--) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        if (chip->state == FL_SYNCING) {
            chip->state = chip->oldstate;
            chip->oldstate = FL_READY;
            wake_up(&chip->wq);
        }
    }
}

// A chip set that a suspend may take: in a read or query mode with nothing
// suspended under it.
static bool idle_for_suspend(const struct flchip *chip)
{
    switch (chip->state) {
    case FL_READY:
    case FL_STATUS:
    case FL_CFI_QUERY:
    case FL_JEDEC_QUERY:
        return chip->oldstate == FL_READY;
    default:
        return false;
    }
}

static void cfi_intelext_save_locks(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    for (int i = 0; i < mtd->numeraseregions; i++) {
        struct mtd_erase_region_info *region = &mtd->eraseregions[i];
        if (!region->lockmap)
            continue;
        for (u32 block = 0; block < region->numblocks; block++) {
            u64 adr = region->offset + static_cast<u64>(block) * region->erasesize;
            int chipnum = static_cast<int>(adr >> cfi->chipshift);
            unsigned long ofs = static_cast<unsigned long>(adr - (static_cast<u64>(chipnum) << cfi->chipshift));
            struct flchip *chip = &cfi->chips[chipnum];
            // The query switches the chip to identifier mode: never under
            // a running or suspended operation (the suspend then refuses).
            vx::mutex_guard hold(chip->mutex);
            if (!idle_for_suspend(chip))
                return;
            if (do_getlockstatus_oneblock(map, chip, ofs, region->erasesize, nullptr))
                set_bit(block, region->lockmap);
            else
                clear_bit(block, region->lockmap);
        }
    }
}

static void cfi_intelext_restore_locks(struct mtd_device *mtd)
{
    for (int i = 0; i < mtd->numeraseregions; i++) {
        struct mtd_erase_region_info *region = &mtd->eraseregions[i];
        if (!region->lockmap)
            continue;
        for (u32 block = 0; block < region->numblocks; block++)
            if (!test_bit(block, region->lockmap))
                cfi_intelext_unlock(mtd, static_cast<loff_t>(region->offset + static_cast<u64>(block) * region->erasesize),
                                    region->erasesize);
    }
}

static int cfi_intelext_suspend(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_intelext *extp = extp_of(cfi);
    int i, ret = 0;
    if ((mtd->flags & MTD_POWERUP_LOCK) && extp && (extp->FeatureSupport & (1 << 5)))
        cfi_intelext_save_locks(mtd);
    for (i = 0; !ret && i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        switch (chip->state) {
        case FL_READY:
        case FL_STATUS:
        case FL_CFI_QUERY:
        case FL_JEDEC_QUERY:
            if (chip->oldstate == FL_READY) {
                map_write(map, CMD(0xFF), chip->start);
                chip->oldstate = chip->state;
                chip->state = FL_PM_SUSPENDED;
            } else {
                printk(KERN_NOTICE "Flash device refused suspend due to pending operation (oldstate %d)\n",
                       chip->oldstate);
                ret = -EAGAIN;
            }
            break;
        case FL_PM_SUSPENDED:
            break;
        default:
            printk(KERN_NOTICE "Flash device refused suspend due to active operation (state %d)\n", chip->state);
            ret = -EAGAIN;
            break;
        }
    }
    if (ret) {
        for (i--; i >= 0; i--) {
            struct flchip *chip = &cfi->chips[i];
            vx::mutex_guard hold(chip->mutex);
            if (chip->state == FL_PM_SUSPENDED) {
                chip->state = chip->oldstate;
                chip->oldstate = FL_READY;
                wake_up(&chip->wq);
            }
        }
    }
    return ret;
}

static void cfi_intelext_resume(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_intelext *extp = extp_of(cfi);
    for (int i = 0; i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        if (chip->state == FL_PM_SUSPENDED) {
            map_write(map, CMD(0xFF), chip->start);
            chip->oldstate = chip->state = FL_READY;
            wake_up(&chip->wq);
        }
    }
    if ((mtd->flags & MTD_POWERUP_LOCK) && extp && (extp->FeatureSupport & (1 << 5)))
        cfi_intelext_restore_locks(mtd);
}

static int cfi_intelext_reset(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    for (int i = 0; i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        if (!get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
            map_write(map, CMD(0xff), chip->start);
            chip->state = FL_SHUTDOWN;
            put_chip(map, chip, chip->start);
        }
    }
    return 0;
}

static int cfi_intelext_reboot(struct notifier_block *nb, unsigned long val, void *v)
{
    struct mtd_device *mtd = container_of(nb, struct mtd_device, reboot_notifier);
    cfi_intelext_reset(mtd);
    return NOTIFY_DONE;
}

// Set-up.

static void cfi_intelext_destroy(struct mtd_device *mtd);
static struct mtd_chip_driver cfi_intelext_chipdrv = {.destroy = cfi_intelext_destroy, .name = "cfi_cmdset_0001"};

static void fixup_convert_atmel_pri(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_intelext *extp = extp_of(cfi);
    struct cfi_pri_atmel atmel_pri;
    memcpy(&atmel_pri, extp, sizeof(atmel_pri));
    memset(reinterpret_cast<u8 *>(extp) + 5, 0, sizeof(*extp) - 5);
    printk(KERN_ERR "atmel Features: %02x\n", atmel_pri.Features);
    u32 features = 0;
    if (atmel_pri.Features & 0x01)
        features |= 0x01;
    if (atmel_pri.Features & 0x02)
        features |= 0x02;
    if (atmel_pri.Features & 0x04)
        features |= 0x04;
    if (atmel_pri.Features & 0x08)
        features |= 0x200;
    if (atmel_pri.Features & 0x20)
        features |= 0x80;
    if (atmel_pri.Features & 0x40)
        features |= 0x10;
    if (atmel_pri.Features & 0x80)
        features |= 0x40;
    extp->FeatureSupport = features;
    cfi->cfiq->BufWriteTimeoutTyp = 0;
    cfi->cfiq->BufWriteTimeoutMax = 0;
}

static void fixup_at49bv640dx_lock(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    extp_of(cfi)->FeatureSupport |= (1 << 5);
    mtd->flags |= MTD_POWERUP_LOCK;
}

static void fixup_use_write_buffers(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    if (cfi->cfiq->BufWriteTimeoutTyp) {
        printk(KERN_INFO "Using buffer write method\n");
        mtd->_write = cfi_intelext_write_buffers;
        mtd->_writev = cfi_intelext_writev;
    }
}

static void fixup_st_m28w320ct(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    cfi->cfiq->BufWriteTimeoutTyp = 0;
    cfi->cfiq->BufWriteTimeoutMax = 0;
}

static void fixup_st_m28w320cb(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    cfi->cfiq->EraseRegionInfo[1] = (cfi->cfiq->EraseRegionInfo[1] & 0xFFFF0000) | 0x3e;
}

static void fixup_unlock_powerup_lock(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    if (extp_of(cfi)->FeatureSupport & (1 << 5)) {
        printk(KERN_INFO "Using auto-unlock on power-up/resume\n");
        mtd->flags |= MTD_POWERUP_LOCK;
    }
}

static void fixup_LH28F640BF(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    if (cfi->id >= 0x00B0 && cfi->id <= 0x00B3) {
        printk(KERN_INFO "Reset Partition Config. Register: 1 Partition of 4 planes\n");
        map_write(map, CMD(0x60), 0);
        map_write(map, CMD(0x04), 0);
        printk(KERN_INFO "cfi_cmdset_0001: Simultaneous Operations disabled\n");
        extp_of(cfi)->FeatureSupport &= ~512;
    }
}

static void fixup_use_fwh_lock(struct mtd_device *mtd)
{
    printk(KERN_NOTICE "using fwh lock/unlock method\n");
    mtd->_lock = fwh_lock_varsize;
    mtd->_unlock = fwh_unlock_varsize;
}

static void fixup_use_point(struct mtd_device *mtd)
{
    if (!mtd->_point) {
        mtd->_point = cfi_intelext_point;
        mtd->_unpoint = cfi_intelext_unpoint;
    }
}

static const struct cfi_fixup cfi_fixup_table[] = {
    {CFI_MFR_ATMEL, CFI_ID_ANY, fixup_convert_atmel_pri},
    {CFI_MFR_ATMEL, 0x02DE, fixup_at49bv640dx_lock},
    {CFI_MFR_ATMEL, 0x02DB, fixup_at49bv640dx_lock},
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {CFI_MFR_ST, 0x00ba, fixup_st_m28w320ct},
    {CFI_MFR_ST, 0x00bb, fixup_st_m28w320cb},
    {CFI_MFR_INTEL, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {CFI_MFR_SHARP, CFI_ID_ANY, fixup_unlock_powerup_lock},
    {CFI_MFR_SHARP, CFI_ID_ANY, fixup_LH28F640BF},
    {0, 0, nullptr},
};

static const struct cfi_fixup jedec_fixup_table[] = {
    {CFI_MFR_INTEL, 0x00AD, fixup_use_fwh_lock}, {CFI_MFR_INTEL, 0x00AC, fixup_use_fwh_lock},
    {CFI_MFR_ST, 0x002F, fixup_use_fwh_lock},    {CFI_MFR_ST, 0x0080, fixup_use_fwh_lock},
    {CFI_MFR_ST, 0x0081, fixup_use_fwh_lock},    {0, 0, nullptr},
};

static const struct cfi_fixup fixup_table[] = {
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_point},
    {0, 0, nullptr},
};

static struct cfi_pri_intelext *read_pri_intelext(struct map_info *map, u16 adr)
{
    struct cfi_private *cfi = map_cfi(map);
    unsigned int extp_size = sizeof(struct cfi_pri_intelext);
    unsigned int extra_size;
    int nb_parts;
    struct cfi_intelext_regioninfo *rinfo;
again:
    auto *extp = static_cast<struct cfi_pri_intelext *>(cfi_read_pri(map, adr, static_cast<u16>(extp_size),
                                                                     "Intel/Sharp"));
    if (!extp)
        return nullptr;
    if (cfi->mfr == CFI_MFR_INTEL && cfi->id == 0x881C && extp->MinorVersion == '3')
        extp->MinorVersion = '1';
    if (extp->MajorVersion != '1' || (extp->MinorVersion < '0' || extp->MinorVersion > '5')) {
        printk(KERN_ERR "  Unknown Intel/Sharp Extended Query version %c.%c.\n", extp->MajorVersion,
               extp->MinorVersion);
        kfree(extp);
        return nullptr;
    }
    if (extp->MinorVersion >= '0') {
        extra_size = 0;
        extra_size += (extp->NumProtectionFields - 1) * sizeof(struct cfi_intelext_otpinfo);
        if (extp->MinorVersion >= '1') {
            extra_size += 2;
            if (extp_size < sizeof(*extp) + extra_size)
                goto need_more;
            extra_size += extp->extra[extra_size - 1];
        }
        if (extp->MinorVersion >= '3') {
            extra_size += 1;
            if (extp_size < sizeof(*extp) + extra_size)
                goto need_more;
            nb_parts = extp->extra[extra_size - 1];
            if (extp->MinorVersion >= '4')
                extra_size += 2;
            for (int i = 0; i < nb_parts; i++) {
                extra_size += sizeof(struct cfi_intelext_regioninfo);
                if (extp_size < sizeof(*extp) + extra_size)
                    goto need_more;
                rinfo = reinterpret_cast<struct cfi_intelext_regioninfo *>(&extp->extra[extra_size] -
                                                                                  sizeof(struct cfi_intelext_regioninfo));
                // A region description is its fixed part and one block
                // description per block type.
                extra_size += rinfo->NumBlockTypes * sizeof(struct cfi_intelext_blockinfo);
            }
            if (extp->MinorVersion >= '4')
                extra_size += sizeof(struct cfi_intelext_programming_regioninfo);
            if (extp_size < sizeof(*extp) + extra_size) {
            need_more:
                extp_size = sizeof(*extp) + extra_size;
                kfree(extp);
                if (extp_size > 4096) {
                    printk(KERN_ERR "%s: cfi_pri_intelext is too fat\n", "read_pri_intelext");
                    return nullptr;
                }
                goto again;
            }
        }
    }
    return extp;
}

static int cfi_intelext_partition_fixup(struct mtd_device *mtd, struct cfi_private **pcfi)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = *pcfi;
    struct cfi_pri_intelext *extp = extp_of(cfi);
    if (!extp || extp->MajorVersion != '1' || extp->MinorVersion < '3' || !(extp->FeatureSupport & (1 << 9)))
        return 0;
    int offs = (extp->NumProtectionFields - 1) * sizeof(struct cfi_intelext_otpinfo);
    offs += extp->extra[offs + 1] + 2;
    int numregions = extp->extra[offs];
    offs += 1;
    if (extp->MinorVersion >= '4')
        offs += 2;
    int numparts = 0;
    for (int i = 0; i < numregions; i++) {
        auto *rinfo = reinterpret_cast<struct cfi_intelext_regioninfo *>(&extp->extra[offs]);
        numparts += rinfo->NumIdentPartitions;
        offs += sizeof(*rinfo) + rinfo->NumBlockTypes * sizeof(struct cfi_intelext_blockinfo);
    }
    if (!numparts)
        numparts = 1;
    if (extp->MinorVersion >= '4') {
        auto *prinfo = reinterpret_cast<struct cfi_intelext_programming_regioninfo *>(&extp->extra[offs]);
        mtd->writesize = cfi->interleave << prinfo->ProgRegShift;
        mtd->flags &= ~MTD_BIT_WRITEABLE;
        printk(KERN_DEBUG "%s: program region size/ctrl_valid/ctrl_inval = %d/%d/%d\n", map->name,
               mtd->writesize, cfi->interleave * prinfo->ControlValid, cfi->interleave * prinfo->ControlInvalid);
    }
    int partshift = static_cast<int>(cfi->chipshift) - __builtin_ctz(static_cast<unsigned>(numparts));
    if ((1 << partshift) < static_cast<int>(mtd->erasesize)) {
        printk(KERN_ERR "%s: bad number of hw partitions (%d)\n", "cfi_intelext_partition_fixup", numparts);
        return -EINVAL;
    }
    int numvirtchips = cfi->numchips * numparts;
    auto *newcfi = static_cast<struct cfi_private *>(
        kmalloc(sizeof(struct cfi_private) + numvirtchips * sizeof(struct flchip), GFP_KERNEL));
    if (!newcfi)
        return -ENOMEM;
    auto *shared = static_cast<struct flchip_shared *>(kmalloc(sizeof(struct flchip_shared) * cfi->numchips, GFP_KERNEL));
    if (!shared) {
        kfree(newcfi);
        return -ENOMEM;
    }
    memcpy(newcfi, cfi, sizeof(struct cfi_private));
    newcfi->numchips = numvirtchips;
    newcfi->chipshift = partshift;
    struct flchip *chip = &newcfi->chips[0];
    for (int i = 0; i < cfi->numchips; i++) {
        shared[i].writing = shared[i].erasing = nullptr;
        mutex_init(&shared[i].lock);
        for (int j = 0; j < numparts; j++) {
            *chip = cfi->chips[i];
            chip->start += j << partshift;
            chip->priv = &shared[i];
            init_waitqueue_head(&chip->wq);
            mutex_init(&chip->mutex);
            chip++;
        }
    }
    printk(KERN_DEBUG "%s: %d set(s) of %d interleaved chips --> %d partitions of %d KiB\n", map->name,
           cfi->numchips, cfi->interleave, newcfi->numchips, 1 << (newcfi->chipshift - 10));
    map->fldrv_priv = newcfi;
    *pcfi = newcfi;
    kfree(cfi);
    return 0;
}

static struct mtd_device *cfi_intelext_setup(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    unsigned long offset = 0;
    unsigned long devsize = (1ul << cfi->cfiq->DevSize) * cfi->interleave;
    if (nor_chip::fill_erase_regions(mtd, cfi, true))
        goto setup_err;
    for (int i = 0; i < mtd->numeraseregions; i++)
        printk(KERN_DEBUG "erase region %d: offset=0x%llx,size=0x%x,blocks=%d\n", i,
               static_cast<unsigned long long>(mtd->eraseregions[i].offset), mtd->eraseregions[i].erasesize,
               mtd->eraseregions[i].numblocks);
    if (cfi_intelext_partition_fixup(mtd, &cfi) != 0)
        goto setup_err;
    __module_get(THIS_MODULE);
    mtd->reboot_notifier.notifier_call = cfi_intelext_reboot;
    register_reboot_notifier(&mtd->reboot_notifier);
    return mtd;

setup_err:
    if (mtd->eraseregions)
        for (int i = 0; i < mtd->numeraseregions; i++)
            kfree(mtd->eraseregions[i].lockmap);
    kfree(mtd->eraseregions);
    kfree(mtd);
    kfree(cfi->cmdset_priv);
    cfi->cmdset_priv = nullptr;
    return nullptr;
}

struct mtd_device *cfi_cmdset_0001(struct map_info *map, int primary)
{
    struct cfi_private *cfi = map_cfi(map);
    struct mtd_device *mtd = static_cast<struct mtd_device *>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd)
        return nullptr;
    mtd->priv = map;
    mtd->type = MTD_NORFLASH;
    mtd->_erase = cfi_intelext_erase_varsize;
    mtd->_read = cfi_intelext_read;
    mtd->_write = cfi_intelext_write_words;
    mtd->_sync = cfi_intelext_sync;
    mtd->_lock = cfi_intelext_lock;
    mtd->_unlock = cfi_intelext_unlock;
    mtd->_is_locked = cfi_intelext_is_locked;
    mtd->_suspend = cfi_intelext_suspend;
    mtd->_resume = cfi_intelext_resume;
    mtd->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->writebufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    mtd->reboot_notifier.notifier_call = cfi_intelext_reboot;

    if (cfi->cfi_mode == CFI_MODE_CFI) {
        u16 adr = primary ? cfi->cfiq->P_ADR : cfi->cfiq->A_ADR;
        struct cfi_pri_intelext *extp = read_pri_intelext(map, adr);
        if (!extp) {
            kfree(mtd);
            return nullptr;
        }
        cfi->cmdset_priv = extp;
        cfi_fixup(mtd, cfi_fixup_table);
        if (extp->SuspendCmdSupport & 1)
            printk(KERN_NOTICE "cfi_cmdset_0001: Erase suspend on write enabled\n");
    } else if (cfi->cfi_mode == CFI_MODE_JEDEC) {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);
    for (int i = 0; i < cfi->numchips; i++) {
        struct flchip &c = cfi->chips[i];
        const struct cfi_ident *q = cfi->cfiq;
        c.word_write_time = q->WordWriteTimeoutTyp ? 1 << q->WordWriteTimeoutTyp : 50000;
        c.buffer_write_time = q->BufWriteTimeoutTyp ? 1 << q->BufWriteTimeoutTyp : 0;
        c.erase_time = q->BlockEraseTimeoutTyp ? 1000 << q->BlockEraseTimeoutTyp : 2000000;
        c.word_write_time_max = (q->WordWriteTimeoutTyp && q->WordWriteTimeoutMax)
                                    ? 1 << (q->WordWriteTimeoutTyp + q->WordWriteTimeoutMax)
                                    : 50000 * 8;
        c.buffer_write_time_max = (q->BufWriteTimeoutTyp && q->BufWriteTimeoutMax)
                                      ? 1 << (q->BufWriteTimeoutTyp + q->BufWriteTimeoutMax)
                                      : 0;
        c.erase_time_max = (q->BlockEraseTimeoutTyp && q->BlockEraseTimeoutMax)
                               ? 1000 << (q->BlockEraseTimeoutTyp + q->BlockEraseTimeoutMax)
                               : 2000000 * 8;
        c.ref_point_counter = 0;
        init_waitqueue_head(&c.wq);
    }
    map->fldrv = &cfi_intelext_chipdrv;
    return cfi_intelext_setup(mtd);
}

// The same set under its other numbers.
struct mtd_device *cfi_cmdset_0003(struct map_info *map, int primary) { return cfi_cmdset_0001(map, primary); }
struct mtd_device *cfi_cmdset_0200(struct map_info *map, int primary) { return cfi_cmdset_0001(map, primary); }

static void cfi_intelext_destroy(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    cfi_intelext_reset(mtd);
    unregister_reboot_notifier(&mtd->reboot_notifier);
    kfree(cfi->cmdset_priv);
    kfree(cfi->cfiq);
    kfree(cfi->chips[0].priv);
    kfree(cfi);
    for (int i = 0; i < mtd->numeraseregions; i++)
        kfree(mtd->eraseregions[i].lockmap);
    kfree(mtd->eraseregions);
}

}  // extern "C"
