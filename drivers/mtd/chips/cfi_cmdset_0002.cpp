// The AMD/Fujitsu command set: chips that take commands as unlock-cycle
// sequences and end an embedded program or erase by no longer toggling
// their data bits. Set-up and fix-ups, chip arbitration with erase suspend,
// reading, word and buffer programming, erasing, block locking, the secure
// silicon and protection regions, and the lock-free write used at panic.
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/module.h>
#include <vexlo/mtd/cfi.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "chip_wait.h"

extern "C" {

using nor_chip::pause;
using nor_chip::sleep_on;
using nor_chip::map_cfi;
using nor_chip::mtd_map;
using nor_chip::vpp_off;
using nor_chip::vpp_on;

static constexpr unsigned long kMaxWordRetries = 3;


static void inval_range(struct map_info *map, unsigned long adr, ssize_t len)
{
    if (map->inval_cache)
        map->inval_cache(map, adr, len);
}

// Ended: two reads agree (the toggling status has stopped).
static int chip_ready(struct map_info *map, unsigned long addr)
{
    struct map_word d = map_read(map, addr);
    struct map_word t = map_read(map, addr);
    return map_word_equal(map, d, t);
}

// Ended and holding what was expected.
static int chip_good(struct map_info *map, unsigned long addr, struct map_word expected)
{
    struct map_word oldd = map_read(map, addr);
    struct map_word curd = map_read(map, addr);
    return map_word_equal(map, oldd, curd) && map_word_equal(map, curd, expected);
}

static bool erase_resume_quirk(struct cfi_private *cfi)
{
    return cfi->mfr == CFI_MFR_INTEL &&
           ((cfi->device_type == CFI_DEVICETYPE_X8 && (cfi->id & 0xff) == 0x7e) ||
            (cfi->device_type == CFI_DEVICETYPE_X16 && cfi->id == 0x227E));
}

static void put_chip(struct map_info *map, struct flchip *chip);

static int get_chip(struct map_info *map, struct flchip *chip, unsigned long adr, int mode)
{
    struct cfi_private *cfi = map_cfi(map);
    struct cfi_pri_amdstd *cfip = static_cast<struct cfi_pri_amdstd *>(cfi->cmdset_priv);
    for (;;) {
        unsigned long timeo = jiffies + HZ;
        bool sleep = false;
        while (!sleep) {
            switch (chip->state) {
            case FL_STATUS:
                if (chip_ready(map, adr))
                    return 0;
                if (time_after(jiffies, timeo)) {
                    printk(KERN_ERR "Waiting for chip to be ready timed out.\n");
                    return -EIO;
                }
                pause(chip, 1);
                continue;
            case FL_READY:
            case FL_CFI_QUERY:
            case FL_JEDEC_QUERY:
                return 0;
            case FL_ERASING:
                if (!cfip || !(cfip->EraseSuspend & (0x1 | 0x2)) ||
                    !(mode == FL_READY || (mode == FL_WRITING && (cfip->EraseSuspend & 0x2)))) {
                    sleep = true;
                    break;
                }
                map_write(map, CMD(0xB0), chip->in_progress_block_addr);
                chip->oldstate = FL_ERASING;
                chip->state = FL_ERASE_SUSPENDING;
                chip->erase_suspended = 1;
                for (;;) {
                    if (chip_ready(map, adr))
                        break;
                    if (time_after(jiffies, timeo)) {
                        put_chip(map, chip);
                        printk(KERN_ERR "MTD %s(): chip not ready after erase suspend\n", "get_chip");
                        return -EIO;
                    }
                    pause(chip, 1);
                }
                chip->state = FL_READY;
                return 0;
            case FL_XIP_WHILE_ERASING:
                if (mode != FL_READY && (!cfip || !(cfip->EraseSuspend & 2))) {
                    sleep = true;
                    break;
                }
                chip->oldstate = chip->state;
                chip->state = FL_READY;
                return 0;
            case FL_SHUTDOWN:
                return -EIO;
            case FL_POINT:
                if (mode == FL_READY && chip->oldstate == FL_READY)
                    return 0;
                sleep = true;
                break;
            default:
                sleep = true;
                break;
            }
        }
        sleep_on(chip);
    }
}

static void put_chip(struct map_info *map, struct flchip *chip)
{
    struct cfi_private *cfi = map_cfi(map);
    switch (chip->oldstate) {
    case FL_ERASING:
        if (erase_resume_quirk(cfi))
            map_write(map, CMD(0xF0), chip->in_progress_block_addr);
        map_write(map, cfi->sector_erase_cmd, chip->in_progress_block_addr);
        if (erase_resume_quirk(cfi))
            pause(chip, 500);
        chip->oldstate = FL_READY;
        chip->state = FL_ERASING;
        break;
    case FL_XIP_WHILE_ERASING:
        chip->state = chip->oldstate;
        chip->oldstate = FL_READY;
        break;
    case FL_READY:
    case FL_STATUS:
        break;
    default:
        printk(KERN_ERR "MTD: put_chip() called with oldstate %d!!\n", chip->oldstate);
    }
    wake_up(&chip->wq);
}

// Device-wide parking.

static void cfi_amdstd_sync(struct mtd_device *mtd) { nor_chip::park_sync(mtd); }

static int cfi_amdstd_suspend(struct mtd_device *mtd) { return nor_chip::park_suspend(mtd); }

static void cfi_amdstd_resume(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    for (int i = 0; i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        if (chip->state == FL_PM_SUSPENDED) {
            chip->state = FL_READY;
            map_write(map, CMD(0xF0), chip->start);
            wake_up(&chip->wq);
        } else {
            printk(KERN_ERR "Argh. Chip not in PM_SUSPENDED state upon resume()\n");
        }
    }
}

static int cfi_amdstd_reset(struct map_info *map)
{
    struct cfi_private *cfi = map_cfi(map);
    for (int i = 0; i < cfi->numchips; i++) {
        struct flchip *chip = &cfi->chips[i];
        vx::mutex_guard hold(chip->mutex);
        if (!get_chip(map, chip, chip->start, FL_SHUTDOWN)) {
            map_write(map, CMD(0xF0), chip->start);
            chip->state = FL_SHUTDOWN;
            put_chip(map, chip);
        }
    }
    return 0;
}

static int cfi_amdstd_reboot(struct notifier_block *nb, unsigned long val, void *v)
{
    struct mtd_device *mtd = container_of(nb, struct mtd_device, reboot_notifier);
    cfi_amdstd_reset(mtd_map(mtd));
    return NOTIFY_DONE;
}

// Reading.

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
        map_write(map, CMD(0xF0), cmd_addr);
        chip->state = FL_READY;
    }
    map_copy_from(map, buf, static_cast<unsigned long>(adr), static_cast<ssize_t>(len));
    put_chip(map, chip);
    return 0;
}

static int cfi_amdstd_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    return nor_chip::split_read(mtd, from, len, retlen, buf, do_read_onechip);
}

// Secure silicon and protection regions.

static void otp_enter(struct map_info *map, struct flchip *chip, loff_t adr, size_t len)
{
    struct cfi_private *cfi = map_cfi(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x88, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    inval_range(map, static_cast<unsigned long>(chip->start + adr), static_cast<ssize_t>(len));
}

static void otp_exit(struct map_info *map, struct flchip *chip, loff_t adr, size_t len)
{
    struct cfi_private *cfi = map_cfi(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x90, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x00, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    inval_range(map, static_cast<unsigned long>(chip->start + adr), static_cast<ssize_t>(len));
}

static int do_read_secsi_onechip(struct map_info *map, struct flchip *chip, loff_t adr, size_t len, u8 *buf,
                                 size_t grouplen)
{
    mutex_lock(&chip->mutex);
    while (chip->state != FL_READY)
        sleep_on(chip);
    adr += chip->start;
    chip->state = FL_READY;
    otp_enter(map, chip, adr - chip->start, len);
    map_copy_from(map, buf, static_cast<unsigned long>(adr), static_cast<ssize_t>(len));
    otp_exit(map, chip, adr - chip->start, len);
    wake_up(&chip->wq);
    mutex_unlock(&chip->mutex);
    return 0;
}

static int cfi_amdstd_secsi_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int chipnum = static_cast<int>(from >> 3);
    loff_t ofs = from & 7;
    while (len) {
        if (chipnum >= cfi->numchips)
            break;
        size_t thislen = len;
        if ((len + ofs - 1) >> 3)
            thislen = static_cast<size_t>((1 << 3) - ofs);
        int ret = do_read_secsi_onechip(map, &cfi->chips[chipnum], ofs, thislen, buf, 0);
        if (ret)
            return ret;
        *retlen += thislen;
        len -= thislen;
        buf += thislen;
        ofs = 0;
        chipnum++;
    }
    return 0;
}

static int do_write_oneword(struct map_info *map, struct flchip *chip, unsigned long adr, struct map_word datum,
                            int mode);

static int do_otp_write(struct map_info *map, struct flchip *chip, loff_t adr, size_t len, u8 *buf, size_t grouplen)
{
    while (len) {
        unsigned long bus_ofs = static_cast<unsigned long>(adr) & ~(map->bankwidth - 1);
        int gap = static_cast<int>(adr - bus_ofs);
        int n = min_t(int, static_cast<int>(len), map->bankwidth - gap);
        struct map_word datum = map_word_ff(map);
        if (n != map->bankwidth) {
            otp_enter(map, chip, bus_ofs, map->bankwidth);
            datum = map_read(map, chip->start + bus_ofs);
            otp_exit(map, chip, bus_ofs, map->bankwidth);
        }
        datum = map_word_load_partial(map, datum, buf, gap, n);
        int ret = do_write_oneword(map, chip, bus_ofs, datum, FL_OTP_WRITE);
        if (ret)
            return ret;
        adr += n;
        buf += n;
        len -= n;
    }
    return 0;
}

static int do_otp_lock(struct map_info *map, struct flchip *chip, loff_t adr, size_t len, u8 *buf, size_t grouplen)
{
    struct cfi_private *cfi = map_cfi(map);
    if (adr != 0 || len != grouplen)
        return -EINVAL;
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, chip->start, FL_LOCKING);
    if (ret)
        return ret;
    chip->state = FL_LOCKING;
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x40, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    u8 lockreg = cfi_read_query(map, chip->start);
    lockreg &= ~0x01;
    struct map_word datum = {{lockreg}};
    map_write(map, CMD(0xA0), chip->start);
    map_write(map, CMD(static_cast<u32>(datum.x[0])), chip->start);
    unsigned long timeo = jiffies + msecs_to_jiffies(2);
    for (;;) {
        if (chip_ready(map, chip->start))
            break;
        if (time_after(jiffies, timeo)) {
            printk(KERN_ERR "Waiting for chip to be ready timed out.\n");
            ret = -EIO;
            break;
        }
        pause(chip, 1);
    }
    map_write(map, CMD(0x90), chip->start);
    map_write(map, CMD(0x00), chip->start);
    chip->state = FL_READY;
    put_chip(map, chip);
    return ret;
}

typedef int (*otp_op_t)(struct map_info *map, struct flchip *chip, loff_t adr, size_t len, u8 *buf, size_t grouplen);

static int cfi_amdstd_otp_walk(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf,
                               otp_op_t action, int user_regs)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int ofs_factor = cfi->interleave * cfi->device_type;
    *retlen = 0;
    int user_locked = 0;
    for (int chipnum = 0; chipnum < cfi->numchips; chipnum++) {
        struct flchip *chip = &cfi->chips[chipnum];
        size_t otpsize = 0, factsize = 0, usersize = 0;
        int otpoffset = 0;
        if (cfi->mfr == CFI_MFR_INTEL &&
            ((cfi->device_type == CFI_DEVICETYPE_X8 && (cfi->id & 0xff) == 0x7e) ||
             (cfi->device_type == CFI_DEVICETYPE_X16 && cfi->id == 0x227E))) {
            unsigned long base = chip->start;
            u8 otp;
            {
                vx::mutex_guard hold(chip->mutex);
                int ret = get_chip(map, chip, base, FL_CFI_QUERY);
                if (ret)
                    return ret;
                cfi_qry_mode_on(base, map, cfi);
                otp = cfi_read_query(map, base + 0x3 * ofs_factor);
                cfi_qry_mode_off(base, map, cfi);
                put_chip(map, chip);
            }
            if (otp & 0x80) {
                factsize = 0x100;
            } else {
                usersize = 0x100;
                vx::mutex_guard hold(chip->mutex);
                int ret = get_chip(map, chip, base, FL_LOCKING);
                if (ret)
                    return ret;
                cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
                cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
                cfi_send_gen_cmd(0x40, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
                u8 lockreg = cfi_read_query(map, chip->start);
                map_write(map, CMD(0x90), chip->start);
                map_write(map, CMD(0x00), chip->start);
                put_chip(map, chip);
                user_locked = (lockreg & 0x01) ? 0 : 1;
            }
        }
        otpsize = user_regs ? usersize : factsize;
        if (!otpsize)
            continue;
        int otplocked = user_regs ? user_locked : 1;
        if (!action) {
            struct otp_info *otpinfo;
            if (static_cast<ssize_t>(len) - static_cast<ssize_t>(sizeof(*otpinfo)) <= 0)
                return -ENOSPC;
            otpinfo = reinterpret_cast<struct otp_info *>(buf);
            otpinfo->start = static_cast<u32>(from);
            otpinfo->length = static_cast<u32>(otpsize);
            otpinfo->locked = otplocked;
            buf += sizeof(*otpinfo);
            *retlen += sizeof(*otpinfo);
            len -= sizeof(*otpinfo);
            from += otpsize;
        } else if (from < static_cast<loff_t>(otpsize) && len > 0) {
            size_t size = min_t(size_t, len, otpsize - static_cast<size_t>(from));
            int ret = action(map, chip, otpoffset + from, size, buf, otpsize);
            if (ret < 0)
                return ret;
            buf += size;
            len -= size;
            *retlen += size;
            from = 0;
        } else {
            from -= otpsize;
        }
    }
    return 0;
}

static int cfi_amdstd_get_fact_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
    return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8 *>(buf), nullptr, 0);
}
static int cfi_amdstd_get_user_prot_info(struct mtd_device *mtd, size_t len, size_t *retlen, struct otp_info *buf)
{
    return cfi_amdstd_otp_walk(mtd, 0, len, retlen, reinterpret_cast<u8 *>(buf), nullptr, 1);
}
static int cfi_amdstd_read_fact_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_read_secsi_onechip, 0);
}
static int cfi_amdstd_read_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_read_secsi_onechip, 1);
}
static int cfi_amdstd_write_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    return cfi_amdstd_otp_walk(mtd, from, len, retlen, buf, do_otp_write, 1);
}
static int cfi_amdstd_lock_user_prot_reg(struct mtd_device *mtd, loff_t from, size_t len)
{
    size_t retlen;
    return cfi_amdstd_otp_walk(mtd, from, len, &retlen, nullptr, do_otp_lock, 1);
}

// Programming.

static int do_write_oneword(struct map_info *map, struct flchip *chip, unsigned long adr, struct map_word datum,
                            int mode)
{
    struct cfi_private *cfi = map_cfi(map);
    unsigned long retry_cnt = 0;
    int ret = 0;
    adr += chip->start;
    vx::mutex_guard hold(chip->mutex);
    ret = get_chip(map, chip, adr, mode);
    if (ret)
        return ret;
    if (mode == FL_OTP_WRITE)
        otp_enter(map, chip, adr - chip->start, map->bankwidth);
    struct map_word oldd = map_read(map, adr);
    bool switched = false;
    if (!map_word_equal(map, oldd, datum)) {
        vpp_on(map);
        switched = true;
        for (;;) {
            cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
            cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
            cfi_send_gen_cmd(0xA0, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
            map_write(map, datum, adr);
            chip->state = static_cast<flstate_t>(mode);
            mutex_unlock(&chip->mutex);
            inval_range(map, adr, map->bankwidth);
            mutex_lock(&chip->mutex);
            nor_chip::timed_wait(chip, chip->word_write_time);
            unsigned long timeo = jiffies + 2;
            for (;;) {
                if (chip->state != mode) {
                    sleep_on(chip);
                    timeo = jiffies + (HZ / 2);
                    continue;
                }
                if (time_after(jiffies, timeo) && !chip_ready(map, adr)) {
                    printk(KERN_WARNING "MTD %s(): software timeout\n", "do_write_oneword");
                    break;
                }
                if (chip_ready(map, adr))
                    break;
                pause(chip, 1);
            }
            if (chip_good(map, adr, datum))
                break;
            map_write(map, CMD(0xF0), chip->start);
            if (++retry_cnt > kMaxWordRetries) {
                ret = -EIO;
                break;
            }
        }
    }
    if (mode == FL_OTP_WRITE)
        otp_exit(map, chip, adr - chip->start, map->bankwidth);
    chip->state = FL_READY;
    if (switched)
        vpp_off(map);
    put_chip(map, chip);
    return ret;
}

// Programs a range word by word: an unaligned head and a short tail are
// merged into the word already on the chip (read by `read_old`), whole
// words in between come from the buffer; `program` writes each word. The
// count grows by each word's bytes; the first error ends the write.
extern "C++" {
template <typename ReadOld, typename Program>
static int split_words(struct map_info *map, loff_t to, size_t len, size_t *retlen, const u8 *buf, ReadOld read_old,
                       Program program)
{
    struct cfi_private *cfi = map_cfi(map);
    int chipnum = static_cast<int>(to >> cfi->chipshift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    int ret;
    if (ofs & (map->bankwidth - 1)) {
        unsigned long bus_ofs = ofs & ~(map->bankwidth - 1);
        int i = static_cast<int>(ofs - bus_ofs);
        struct map_word tmp_buf;
        ret = read_old(&cfi->chips[chipnum], bus_ofs, &tmp_buf);
        if (ret)
            return ret;
        int n = min_t(int, static_cast<int>(len), map->bankwidth - i);
        tmp_buf = map_word_load_partial(map, tmp_buf, buf, i, n);
        ret = program(&cfi->chips[chipnum], bus_ofs, tmp_buf);
        if (ret)
            return ret;
        ofs += n;
        buf += n;
        *retlen += n;
        len -= n;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }
    while (len >= static_cast<size_t>(map->bankwidth)) {
        ret = program(&cfi->chips[chipnum], ofs, map_word_load(map, buf));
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
        struct map_word tmp_buf;
        ret = read_old(&cfi->chips[chipnum], ofs, &tmp_buf);
        if (ret)
            return ret;
        tmp_buf = map_word_load_partial(map, tmp_buf, buf, 0, static_cast<int>(len));
        ret = program(&cfi->chips[chipnum], ofs, tmp_buf);
        if (ret)
            return ret;
        *retlen += len;
    }
    return 0;
}

}  // extern "C++"

static int cfi_amdstd_write_words(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct map_info *map = mtd_map(mtd);
    // The old word is read once the chip set is idle; it is programmed after
    // the mutex was dropped and taken again.
    auto read_old = [map](struct flchip *chip, unsigned long ofs, struct map_word *old) {
        mutex_lock(&chip->mutex);
        while (chip->state != FL_READY)
            sleep_on(chip);
        *old = map_read(map, ofs + chip->start);
        mutex_unlock(&chip->mutex);
        return 0;
    };
    auto program = [map](struct flchip *chip, unsigned long ofs, struct map_word datum) {
        return do_write_oneword(map, chip, ofs, datum, FL_WRITING);
    };
    return split_words(map, to, len, retlen, buf, read_old, program);
}

static int do_write_buffer(struct map_info *map, struct flchip *chip, unsigned long adr, const u8 *buf, int len)
{
    struct cfi_private *cfi = map_cfi(map);
    int ret;
    adr += chip->start;
    unsigned long cmd_adr = adr;
    vx::mutex_guard hold(chip->mutex);
    ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret)
        return ret;
    struct map_word datum = map_word_load(map, buf);
    vpp_on(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    map_write(map, CMD(0x25), cmd_adr);
    chip->state = FL_WRITING_TO_BUFFER;
    int words = len / map->bankwidth;
    map_write(map, CMD(words - 1), cmd_adr);
    int z = 0;
    while (z < words * map->bankwidth) {
        datum = map_word_load(map, buf);
        map_write(map, datum, adr + z);
        z += map->bankwidth;
        buf += map->bankwidth;
    }
    z -= map->bankwidth;
    adr += z;
    map_write(map, CMD(0x29), cmd_adr);
    chip->state = FL_WRITING;
    mutex_unlock(&chip->mutex);
    inval_range(map, adr, map->bankwidth);
    mutex_lock(&chip->mutex);
    nor_chip::timed_wait(chip, chip->word_write_time);
    unsigned long timeo = jiffies + usecs_to_jiffies(chip->buffer_write_time_max);
    for (;;) {
        if (chip->state != FL_WRITING) {
            sleep_on(chip);
            timeo = jiffies + (HZ / 2);
            continue;
        }
        if (time_after(jiffies, timeo) && !chip_ready(map, adr))
            break;
        if (chip_ready(map, adr)) {
            chip->state = FL_READY;
            vpp_off(map);
            put_chip(map, chip);
            return 0;
        }
        pause(chip, 1);
    }
    // Write-buffer abort reset.
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xF0, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    printk(KERN_WARNING "MTD %s(): software timeout, address:0x%.8lx.\n", "do_write_buffer", adr);
    chip->state = FL_READY;
    vpp_off(map);
    put_chip(map, chip);
    return -EIO;
}

static int cfi_amdstd_write_buffers(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    int wbufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    int chipnum = static_cast<int>(to >> cfi->chipshift);
    unsigned long ofs = static_cast<unsigned long>(to - (static_cast<loff_t>(chipnum) << cfi->chipshift));
    int ret;

    if (ofs & (map->bankwidth - 1)) {
        size_t local_len = (-ofs) & (map->bankwidth - 1);
        if (local_len > len)
            local_len = len;
        ret = cfi_amdstd_write_words(mtd, ofs + (static_cast<loff_t>(chipnum) << cfi->chipshift), local_len,
                                     retlen, buf);
        if (ret)
            return ret;
        ofs += local_len;
        buf += local_len;
        len -= local_len;
        if (ofs >> cfi->chipshift) {
            chipnum++;
            ofs = 0;
            if (chipnum == cfi->numchips)
                return 0;
        }
    }
    while (len >= static_cast<size_t>(map->bankwidth) * 2) {
        int size = wbufsize - static_cast<int>(ofs & (wbufsize - 1));
        if (static_cast<size_t>(size) > len)
            size = static_cast<int>(len);
        if (size % map->bankwidth)
            size -= size % map->bankwidth;
        // A buffer smaller than a bus word would make no progress: the rest
        // goes through word programming.
        if (size <= 0)
            break;
        ret = do_write_buffer(map, &cfi->chips[chipnum], ofs, buf, size);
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
    if (len) {
        size_t retlen_dregs = 0;
        ret = cfi_amdstd_write_words(mtd, ofs + (static_cast<loff_t>(chipnum) << cfi->chipshift), len,
                                     &retlen_dregs, buf);
        *retlen += retlen_dregs;
        return ret;
    }
    return 0;
}

// The panic write: no mutex, no sleeping, no state changes.

static int cfi_amdstd_panic_wait(struct map_info *map, struct flchip *chip, unsigned long adr)
{
    struct cfi_private *cfi = map_cfi(map);
    if (chip->state == FL_READY && chip_ready(map, adr))
        return 0;
    for (int retries = 10; retries; retries--) {
        unsigned long i = 0;
        map_write(map, CMD(0xF0), chip->start);
        while (i++ < 2000) {
            if (chip_ready(map, adr))
                return 0;
            __udelay(1);
        }
    }
    return -EBUSY;
}

static int do_panic_write_oneword(struct map_info *map, struct flchip *chip, unsigned long adr,
                                  struct map_word datum)
{
    struct cfi_private *cfi = map_cfi(map);
    int retry_cnt = 0;
    adr += chip->start;
    int ret = cfi_amdstd_panic_wait(map, chip, adr);
    if (ret)
        return ret;
    struct map_word oldd = map_read(map, adr);
    if (map_word_equal(map, oldd, datum))
        return 0;
    vpp_on(map);
    for (;;) {
        cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
        cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
        cfi_send_gen_cmd(0xA0, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
        map_write(map, datum, adr);
        for (int i = 0; i < 2000; i++) {
            if (chip_ready(map, adr))
                break;
            __udelay(1);
        }
        if (chip_good(map, adr, datum))
            break;
        map_write(map, CMD(0xF0), chip->start);
        if (++retry_cnt > static_cast<int>(kMaxWordRetries)) {
            ret = -EIO;
            break;
        }
    }
    vpp_off(map);
    return ret;
}

static int cfi_amdstd_panic_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct map_info *map = mtd_map(mtd);
    // No lock and no state check: the chip set is only waited for.
    auto read_old = [map](struct flchip *chip, unsigned long ofs, struct map_word *old) {
        int ret = cfi_amdstd_panic_wait(map, chip, ofs + chip->start);
        if (!ret)
            *old = map_read(map, ofs + chip->start);
        return ret;
    };
    auto program = [map](struct flchip *chip, unsigned long ofs, struct map_word datum) {
        return do_panic_write_oneword(map, chip, ofs, datum);
    };
    return split_words(map, to, len, retlen, buf, read_old, program);
}

// Erasing.

static int erase_wait(struct map_info *map, struct flchip *chip, unsigned long adr, unsigned long inval_len,
                      const char *who)
{
    struct cfi_private *cfi = map_cfi(map);
    mutex_unlock(&chip->mutex);
    inval_range(map, adr, static_cast<ssize_t>(inval_len));
    mutex_lock(&chip->mutex);
    nor_chip::timed_wait(chip, static_cast<unsigned long>(chip->erase_time) * 500);
    unsigned long timeo = jiffies + (HZ * 20);
    for (;;) {
        if (chip->state != FL_ERASING) {
            sleep_on(chip);
            continue;
        }
        if (chip->erase_suspended) {
            timeo = jiffies + (HZ * 20);
            chip->erase_suspended = 0;
        }
        if (chip_ready(map, adr))
            break;
        if (time_after(jiffies, timeo)) {
            printk(KERN_WARNING "MTD %s(): software timeout\n", who);
            break;
        }
        mutex_unlock(&chip->mutex);
        msleep(1);
        mutex_lock(&chip->mutex);
    }
    int ret = 0;
    if (!chip_good(map, adr, map_word_ff(map))) {
        map_write(map, CMD(0xF0), chip->start);
        ret = -EIO;
    }
    chip->state = FL_READY;
    vpp_off(map);
    put_chip(map, chip);
    return ret;
}

static int do_erase_chip(struct map_info *map, struct flchip *chip)
{
    struct cfi_private *cfi = map_cfi(map);
    unsigned long adr = cfi->addr_unlock1;
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, adr, FL_WRITING);
    if (ret)
        return ret;
    vpp_on(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x80, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x10, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    chip->state = FL_ERASING;
    chip->erase_suspended = 0;
    chip->in_progress_block_addr = adr;
    return erase_wait(map, chip, adr, map->size, "do_erase_chip");
}

static int do_erase_oneblock(struct map_info *map, struct flchip *chip, unsigned long adr, int len, void *thunk)
{
    struct cfi_private *cfi = map_cfi(map);
    adr += chip->start;
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, adr, FL_ERASING);
    if (ret)
        return ret;
    vpp_on(map);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x80, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    map_write(map, cfi->sector_erase_cmd, adr);
    chip->state = FL_ERASING;
    chip->erase_suspended = 0;
    chip->in_progress_block_addr = adr;
    return erase_wait(map, chip, adr, static_cast<unsigned long>(len), "do_erase_oneblock");
}

static int cfi_amdstd_erase_varsize(struct mtd_device *mtd, struct erase_info *instr)
{
    int ret = cfi_varsize_frob(mtd, do_erase_oneblock, static_cast<loff_t>(instr->addr),
                               static_cast<size_t>(instr->len), nullptr);
    if (ret)
        return ret;
    instr->state = MTD_ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

static int cfi_amdstd_erase_chip(struct mtd_device *mtd, struct erase_info *instr)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    if (instr->addr != 0 || instr->len != mtd->size)
        return -EINVAL;
    int ret = do_erase_chip(map, &cfi->chips[0]);
    if (ret)
        return ret;
    instr->state = MTD_ERASE_DONE;
    mtd_erase_callback(instr);
    return 0;
}

// Block locking.

static int do_atmel_lock(struct map_info *map, struct flchip *chip, unsigned long adr, int len, void *thunk)
{
    struct cfi_private *cfi = map_cfi(map);
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, adr + chip->start, FL_LOCKING);
    if (ret)
        return ret;
    chip->state = FL_LOCKING;
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x80, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    cfi_send_gen_cmd(0x55, cfi->addr_unlock2, chip->start, map, cfi, cfi->device_type, nullptr);
    map_write(map, CMD(0x40), chip->start + adr);
    chip->state = FL_READY;
    put_chip(map, chip);
    return 0;
}

static int do_atmel_unlock(struct map_info *map, struct flchip *chip, unsigned long adr, int len, void *thunk)
{
    struct cfi_private *cfi = map_cfi(map);
    vx::mutex_guard hold(chip->mutex);
    int ret = get_chip(map, chip, adr + chip->start, FL_UNLOCKING);
    if (ret)
        return ret;
    chip->state = FL_UNLOCKING;
    cfi_send_gen_cmd(0xAA, cfi->addr_unlock1, chip->start, map, cfi, cfi->device_type, nullptr);
    map_write(map, CMD(0x70), chip->start + adr);
    chip->state = FL_READY;
    put_chip(map, chip);
    return 0;
}

static int cfi_atmel_lock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_atmel_lock, ofs, static_cast<size_t>(len), nullptr);
}
static int cfi_atmel_unlock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    return cfi_varsize_frob(mtd, do_atmel_unlock, ofs, static_cast<size_t>(len), nullptr);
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
    put_chip(map, chip);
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

// Set-up and fix-ups.

static void cfi_amdstd_destroy(struct mtd_device *mtd);
static struct mtd_chip_driver cfi_amdstd_chipdrv = {.destroy = cfi_amdstd_destroy, .name = "cfi_cmdset_0002"};

static void fixup_convert_atmel_pri(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    auto *extp = static_cast<struct cfi_pri_amdstd *>(cfi->cmdset_priv);
    struct cfi_pri_atmel atmel_pri;
    memcpy(&atmel_pri, extp, sizeof(atmel_pri));
    memset(reinterpret_cast<u8 *>(extp) + 5, 0, sizeof(*extp) - 5);
    if (atmel_pri.Features & 0x02)
        extp->EraseSuspend = 2;
    if (cfi->id == 0x00D6)
        extp->TopBottom = atmel_pri.BottomBoot ? 3 : 2;
    else
        extp->TopBottom = atmel_pri.BottomBoot ? 2 : 3;
    cfi->cfiq->BufWriteTimeoutTyp = 0;
    cfi->cfiq->BufWriteTimeoutMax = 0;
}

static void fixup_use_secsi(struct mtd_device *mtd)
{
    mtd->_read_user_prot_reg = cfi_amdstd_secsi_read;
    mtd->_read_fact_prot_reg = cfi_amdstd_secsi_read;
}

static void fixup_use_erase_chip(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    if (cfi->cfiq->NumEraseRegions == 1 && (cfi->cfiq->EraseRegionInfo[0] & 0xffff) == 0)
        mtd->_erase = cfi_amdstd_erase_chip;
}

static void fixup_use_atmel_lock(struct mtd_device *mtd)
{
    mtd->_lock = cfi_atmel_lock;
    mtd->_unlock = cfi_atmel_unlock;
    mtd->flags |= MTD_POWERUP_LOCK;
}

static void fixup_amd_bootblock(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    auto *extp = static_cast<struct cfi_pri_amdstd *>(cfi->cmdset_priv);
    u8 major = extp->MajorVersion, minor = extp->MinorVersion;
    if (((major << 8) | minor) < 0x3131) {
        if ((cfi->mfr == CFI_MFR_MACRONIX) && ((cfi->id == 0x00BA) || (cfi->id == 0x22BA))) {
            extp->TopBottom = 2;
        } else if (cfi->id & 0x80) {
            printk(KERN_WARNING "%s: JEDEC Device ID is 0x%02X. Assuming broken CFI table.\n", map->name,
                   cfi->id);
            extp->TopBottom = 3;
        } else {
            extp->TopBottom = 2;
        }
    }
}

static void fixup_use_write_buffers(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    if (cfi->cfiq->BufWriteTimeoutTyp)
        mtd->_write = cfi_amdstd_write_buffers;
}

static void fixup_s29gl064n_sectors(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    if ((cfi->cfiq->EraseRegionInfo[0] & 0xffff) == 0x003f) {
        cfi->cfiq->EraseRegionInfo[0] |= 0x0040;
        printk(KERN_WARNING "%s: Bad S29GL064N CFI data; adjust from 64 to 128 sectors\n", mtd->name);
    }
}

static void fixup_s29gl032n_sectors(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    if ((cfi->cfiq->EraseRegionInfo[1] & 0xffff) == 0x007e) {
        cfi->cfiq->EraseRegionInfo[1] &= ~0x0040;
        printk(KERN_WARNING "%s: Bad S29GL032N CFI data; adjust from 127 to 63 sectors\n", mtd->name);
    }
}

static void fixup_s29ns512p_sectors(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    cfi->cfiq->EraseRegionInfo[0] = 0x020001ff;
    printk(KERN_WARNING "%s: Bad S29NS512P CFI data; adjust to 512 sectors\n", mtd->name);
}

static void fixup_sst39vf(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    cfi->cfiq->NumEraseRegions = 1;
    cfi->addr_unlock1 = 0x5555;
    cfi->addr_unlock2 = 0x2AAA;
}

static void fixup_sst39vf_rev_b(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    cfi->cfiq->NumEraseRegions = 1;
    cfi->addr_unlock1 = 0x555;
    cfi->addr_unlock2 = 0x2AA;
    cfi->sector_erase_cmd = CMD(0x50);
}

static void fixup_sst38vf640x_sectorsize(struct mtd_device *mtd)
{
    struct cfi_private *cfi = map_cfi(mtd_map(mtd));
    fixup_sst39vf_rev_b(mtd);
    cfi->cfiq->EraseRegionInfo[0] = 0x002003ff;
    printk(KERN_WARNING "%s: Bad 38VF640x CFI data; adjusting sector size from 64 to 8KiB\n", mtd->name);
}

static void fixup_use_fwh_lock(struct mtd_device *mtd)
{
    printk(KERN_NOTICE "using fwh lock/unlock method\n");
    mtd->_lock = fwh_lock_varsize;
    mtd->_unlock = fwh_unlock_varsize;
}

static const struct cfi_fixup cfi_fixup_table[] = {
    {CFI_MFR_ATMEL, CFI_ID_ANY, fixup_convert_atmel_pri},
    {CFI_MFR_AMD, CFI_ID_ANY, fixup_amd_bootblock},
    {0x0037, CFI_ID_ANY, fixup_amd_bootblock},
    {CFI_MFR_MACRONIX, CFI_ID_ANY, fixup_amd_bootblock},
    {CFI_MFR_AMD, 0x0050, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0053, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0055, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0056, fixup_use_secsi},
    {CFI_MFR_AMD, 0x005C, fixup_use_secsi},
    {CFI_MFR_AMD, 0x005F, fixup_use_secsi},
    {CFI_MFR_AMD, 0x0C01, fixup_s29gl064n_sectors},
    {CFI_MFR_AMD, 0x1301, fixup_s29gl064n_sectors},
    {CFI_MFR_AMD, 0x1A00, fixup_s29gl032n_sectors},
    {CFI_MFR_AMD, 0x1A01, fixup_s29gl032n_sectors},
    {CFI_MFR_AMD, 0x3F00, fixup_s29ns512p_sectors},
    {CFI_MFR_SST, 0x536A, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_SST, 0x536B, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_SST, 0x536C, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_SST, 0x536D, fixup_sst38vf640x_sectorsize},
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_write_buffers},
    {0, 0, nullptr},
};

static const struct cfi_fixup cfi_nopri_fixup_table[] = {
    {CFI_MFR_SST, 0x234a, fixup_sst39vf},
    {CFI_MFR_SST, 0x234b, fixup_sst39vf},
    {CFI_MFR_SST, 0x235a, fixup_sst39vf},
    {CFI_MFR_SST, 0x235b, fixup_sst39vf},
    {CFI_MFR_SST, 0x235c, fixup_sst39vf_rev_b},
    {CFI_MFR_SST, 0x235d, fixup_sst39vf_rev_b},
    {CFI_MFR_SST, 0x236c, fixup_sst39vf_rev_b},
    {CFI_MFR_SST, 0x236d, fixup_sst39vf_rev_b},
    {0, 0, nullptr},
};

static const struct cfi_fixup jedec_fixup_table[] = {
    {CFI_MFR_SST, 0x0060, fixup_use_fwh_lock},
    {CFI_MFR_SST, 0x0050, fixup_use_fwh_lock},
    {CFI_MFR_SST, 0x005A, fixup_use_fwh_lock},
    {0, 0, nullptr},
};

static const struct cfi_fixup fixup_table[] = {
    {CFI_MFR_ANY, CFI_ID_ANY, fixup_use_erase_chip},
    {CFI_MFR_ATMEL, 0x00D6, fixup_use_atmel_lock},
    {0, 0, nullptr},
};

static struct mtd_device *cfi_amdstd_setup(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    printk(KERN_NOTICE "number of %s chips: %d\n", (cfi->cfi_mode == CFI_MODE_CFI) ? "CFI" : "JEDEC",
           cfi->numchips);
    if (nor_chip::fill_erase_regions(mtd, cfi, false))
        goto setup_err;
    __module_get(THIS_MODULE);
    mtd->reboot_notifier.notifier_call = cfi_amdstd_reboot;
    register_reboot_notifier(&mtd->reboot_notifier);
    return mtd;

setup_err:
    kfree(mtd->eraseregions);
    kfree(mtd);
    kfree(cfi->cmdset_priv);
    cfi->cmdset_priv = nullptr;
    return nullptr;
}

struct mtd_device *cfi_cmdset_0002(struct map_info *map, int primary)
{
    struct cfi_private *cfi = map_cfi(map);
    struct mtd_device *mtd = static_cast<struct mtd_device *>(kzalloc(sizeof(*mtd), GFP_KERNEL));
    if (!mtd)
        return nullptr;
    mtd->priv = map;
    mtd->type = MTD_NORFLASH;
    mtd->_erase = cfi_amdstd_erase_varsize;
    mtd->_write = cfi_amdstd_write_words;
    mtd->_read = cfi_amdstd_read;
    mtd->_sync = cfi_amdstd_sync;
    mtd->_suspend = cfi_amdstd_suspend;
    mtd->_resume = cfi_amdstd_resume;
    mtd->_read_user_prot_reg = cfi_amdstd_read_user_prot_reg;
    mtd->_read_fact_prot_reg = cfi_amdstd_read_fact_prot_reg;
    mtd->_get_fact_prot_info = cfi_amdstd_get_fact_prot_info;
    mtd->_get_user_prot_info = cfi_amdstd_get_user_prot_info;
    mtd->_write_user_prot_reg = cfi_amdstd_write_user_prot_reg;
    mtd->_lock_user_prot_reg = cfi_amdstd_lock_user_prot_reg;
    mtd->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    mtd->name = map->name;
    mtd->writesize = 1;
    mtd->writebufsize = cfi->interleave << cfi->cfiq->MaxBufWriteSize;
    mtd->_panic_write = cfi_amdstd_panic_write;
    mtd->reboot_notifier.notifier_call = cfi_amdstd_reboot;

    if (cfi->cfi_mode == CFI_MODE_CFI) {
        u16 adr = primary ? cfi->cfiq->P_ADR : cfi->cfiq->A_ADR;
        auto *extp = static_cast<struct cfi_pri_amdstd *>(cfi_read_pri(map, adr, sizeof(struct cfi_pri_amdstd),
                                                                       "Amd/Fujitsu"));
        if (extp) {
            if (cfi->mfr == CFI_MFR_SAMSUNG) {
                if ((extp->MajorVersion == '0' && extp->MinorVersion == '0') ||
                    (extp->MajorVersion == '3' && extp->MinorVersion == '3')) {
                    printk(KERN_NOTICE "  Fixing Samsung's Amd/Fujitsu Extended Query version to 1.%c\n",
                           extp->MinorVersion);
                    extp->MajorVersion = '1';
                }
            }
            if (cfi->mfr == CFI_MFR_SST && (cfi->id >> 4) == 0x0536) {
                extp->MajorVersion = '1';
                extp->MinorVersion = '0';
            }
            if (extp->MajorVersion != '1' || (extp->MinorVersion < '0' || extp->MinorVersion > '5')) {
                printk(KERN_ERR "  Unknown Amd/Fujitsu Extended Query version %c.%c (%#02x/%#02x).\n",
                       extp->MajorVersion, extp->MinorVersion, extp->MajorVersion, extp->MinorVersion);
                kfree(extp);
                kfree(mtd);
                return nullptr;
            }
            printk(KERN_INFO "  Amd/Fujitsu Extended Query version %c.%c.\n", extp->MajorVersion,
                   extp->MinorVersion);
            cfi->cmdset_priv = extp;
            cfi_fixup(mtd, cfi_fixup_table);
            int bootloc = extp->TopBottom;
            if (bootloc < 2 || bootloc > 5) {
                printk(KERN_WARNING "%s: CFI contains unrecognised boot bank location (%d). Assuming bottom.\n",
                       map->name, bootloc);
                bootloc = 2;
            }
            if (bootloc == 3 && cfi->cfiq->NumEraseRegions > 1) {
                printk(KERN_WARNING "%s: Swapping erase regions for top-boot CFI table.\n", map->name);
                for (int i = 0; i < cfi->cfiq->NumEraseRegions / 2; i++) {
                    int j = (cfi->cfiq->NumEraseRegions - 1) - i;
                    u32 swap = cfi->cfiq->EraseRegionInfo[i];
                    cfi->cfiq->EraseRegionInfo[i] = cfi->cfiq->EraseRegionInfo[j];
                    cfi->cfiq->EraseRegionInfo[j] = swap;
                }
            }
            cfi->addr_unlock1 = 0x555;
            cfi->addr_unlock2 = 0x2aa;
        }
        cfi_fixup(mtd, cfi_nopri_fixup_table);
        if (!cfi->addr_unlock1 || !cfi->addr_unlock2) {
            kfree(mtd);
            return nullptr;
        }
    } else if (cfi->cfi_mode == CFI_MODE_JEDEC) {
        cfi_fixup(mtd, jedec_fixup_table);
    }
    cfi_fixup(mtd, fixup_table);
    for (int i = 0; i < cfi->numchips; i++) {
        struct flchip &c = cfi->chips[i];
        c.word_write_time = 1 << cfi->cfiq->WordWriteTimeoutTyp;
        c.buffer_write_time = 1 << cfi->cfiq->BufWriteTimeoutTyp;
        c.erase_time = 1 << cfi->cfiq->BlockEraseTimeoutTyp;
        if (cfi->cfiq->BufWriteTimeoutTyp && cfi->cfiq->BufWriteTimeoutMax)
            c.buffer_write_time_max = 1 << (cfi->cfiq->BufWriteTimeoutTyp + cfi->cfiq->BufWriteTimeoutMax);
        else
            c.buffer_write_time_max = 0;
        c.buffer_write_time_max = max(c.buffer_write_time_max, 2000);
        c.ref_point_counter = 0;
        init_waitqueue_head(&c.wq);
    }
    map->fldrv = &cfi_amdstd_chipdrv;
    return cfi_amdstd_setup(mtd);
}

// The same set under its other numbers.
struct mtd_device *cfi_cmdset_0006(struct map_info *map, int primary) { return cfi_cmdset_0002(map, primary); }
struct mtd_device *cfi_cmdset_0701(struct map_info *map, int primary) { return cfi_cmdset_0002(map, primary); }

static void cfi_amdstd_destroy(struct mtd_device *mtd)
{
    struct map_info *map = mtd_map(mtd);
    struct cfi_private *cfi = map_cfi(map);
    cfi_amdstd_reset(map);
    unregister_reboot_notifier(&mtd->reboot_notifier);
    kfree(cfi->cmdset_priv);
    kfree(cfi->cfiq);
    kfree(cfi);
    kfree(mtd->eraseregions);
}

}  // extern "C"
