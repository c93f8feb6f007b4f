// The NAND core: identifies a chip, fills an MTD device's hooks with page,
// out-of-band and erase operations over the chip's command, byte and ECC
// hooks, and serialises the chips of one controller.
#include <asm/io.h>
#include <vexlo/bug.h>
#include <vexlo/crc16.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/mtd/nand.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/preempt.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

struct led_trigger;

extern "C" {
void __udelay(unsigned long us);
void __ndelay(unsigned long ns);
void led_trigger_register_simple(const char *name, struct led_trigger **trigger);
void led_trigger_unregister_simple(struct led_trigger *trigger);
void led_trigger_event(struct led_trigger *trigger, int brightness);
int __virt_addr_valid(const volatile void *kaddr);
}

namespace {

struct led_trigger *nand_led_trigger;

struct nand_ecclayout nand_oob_8 = {
    .eccbytes = 3, .eccpos = {0, 1, 2}, .oobfree = {{3, 2}, {6, 2}},
};
struct nand_ecclayout nand_oob_16 = {
    .eccbytes = 6, .eccpos = {0, 1, 2, 3, 6, 7}, .oobfree = {{8, 8}},
};
struct nand_ecclayout nand_oob_64 = {
    .eccbytes = 24,
    .eccpos = {40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63},
    .oobfree = {{2, 38}},
};
struct nand_ecclayout nand_oob_128 = {
    .eccbytes = 48,
    .eccpos = {80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95,
               96, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
               112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127},
    .oobfree = {{2, 78}},
};

int ffs_shift(u64 v) { return v ? __builtin_ctzll(v) : 0; }
int fls64(u64 v) { return v ? 64 - __builtin_clzll(v) : 0; }

bool nand_is_slc(const struct nand_chip *chip) { return chip->bits_per_cell == 1; }

// Hands the controller to this chip for a new state, sleeping while
// another chip (or another operation of this one) holds it.
int nand_get_device(struct mtd_device *mtd, int new_state)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    spinlock_t *lock = &chip->controller->lock;
    wait_queue_head_t *wq = &chip->controller->wq;
    DECLARE_WAITQUEUE(wait, current);
    for (;;) {
        spin_lock(lock);
        if (!chip->controller->active)
            chip->controller->active = chip;
        if (chip->controller->active == chip && chip->state == FL_READY) {
            chip->state = new_state;
            spin_unlock(lock);
            return 0;
        }
        if (new_state == FL_PM_SUSPENDED && chip->controller->active->state == FL_PM_SUSPENDED) {
            chip->state = FL_PM_SUSPENDED;
            spin_unlock(lock);
            return 0;
        }
        set_current_state(TASK_UNINTERRUPTIBLE);
        add_wait_queue(wq, &wait);
        spin_unlock(lock);
        schedule();
        remove_wait_queue(wq, &wait);
    }
}

void nand_release_device(struct mtd_device *mtd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    spin_lock(&chip->controller->lock);
    chip->controller->active = nullptr;
    chip->state = FL_READY;
    wake_up(&chip->controller->wq);
    spin_unlock(&chip->controller->lock);
}

u8 nand_read_byte(struct mtd_device *mtd) { return readb(mtd_to_nand(mtd)->read_reg); }
u8 nand_read_byte16(struct mtd_device *mtd) { return (u8)readw(mtd_to_nand(mtd)->read_reg); }
u16 nand_read_word(struct mtd_device *mtd) { return readw(mtd_to_nand(mtd)->read_reg); }
void nand_write_byte(struct mtd_device *mtd, u8 byte) { mtd_to_nand(mtd)->write_buf(mtd, &byte, 1); }
void nand_write_byte16(struct mtd_device *mtd, u8 byte)
{
    u16 word = byte;
    mtd_to_nand(mtd)->write_buf(mtd, reinterpret_cast<u8 *>(&word), 2);
}
void nand_write_buf(struct mtd_device *mtd, const u8 *buf, int len)
{
    iowrite8_rep(mtd_to_nand(mtd)->write_reg, buf, len);
}
void nand_read_buf(struct mtd_device *mtd, u8 *buf, int len) { ioread8_rep(mtd_to_nand(mtd)->read_reg, buf, len); }
void nand_write_buf16(struct mtd_device *mtd, const u8 *buf, int len)
{
    iowrite16_rep(mtd_to_nand(mtd)->write_reg, buf, len >> 1);
}
void nand_read_buf16(struct mtd_device *mtd, u8 *buf, int len)
{
    ioread16_rep(mtd_to_nand(mtd)->read_reg, buf, len >> 1);
}

void nand_select_chip(struct mtd_device *mtd, int chipnr)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    switch (chipnr) {
    case -1:
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, 0 | NAND_CTRL_CHANGE);
        break;
    case 0:
        break;
    default:
        BUG();
    }
}

int nand_block_bad(struct mtd_device *mtd, loff_t ofs, int getchip)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int page, res = 0, i = 0;
    if (chip->bbt_options & NAND_BBT_MARKER_LAST_PAGE)
        ofs += mtd->erasesize - mtd->writesize;
    page = (int)(ofs >> chip->page_shift) & chip->page_mask;
    if (getchip) {
        int chipnr = (int)(ofs >> chip->chip_shift);
        nand_get_device(mtd, FL_READING);
        chip->select_chip(mtd, chipnr);
    }
    do {
        u8 bad;
        if (chip->options & NAND_OPT_BUS16) {
            chip->cmdfunc(mtd, NAND_CMD_READOOB, chip->bad_marker_pos & 0xFE, page);
            u16 w = chip->read_word(mtd);
            bad = (chip->bad_marker_pos & 1) ? (u8)(w >> 8) : (u8)w;
        } else {
            chip->cmdfunc(mtd, NAND_CMD_READOOB, chip->bad_marker_pos, page);
            bad = chip->read_byte(mtd);
        }
        if (chip->bad_marker_min_bits == 8)
            res = bad != 0xFF;
        else
            res = __builtin_popcount(bad) < chip->bad_marker_min_bits;
        ofs += mtd->writesize;
        page = (int)(ofs >> chip->page_shift) & chip->page_mask;
        i++;
    } while (!res && i < 2 && (chip->bbt_options & NAND_BBT_MARKER_TWO_PAGES));
    if (getchip) {
        chip->select_chip(mtd, -1);
        nand_release_device(mtd);
    }
    return res;
}

int nand_do_write_oob(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops);

int nand_default_block_markbad(struct mtd_device *mtd, loff_t ofs)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    u8 buf[2] = {0, 0};
    int ret = 0, res, i = 0;
    struct mtd_oob_ops ops = {};
    ops.datbuf = nullptr;
    ops.oobbuf = buf;
    ops.ooboffs = chip->bad_marker_pos;
    if (chip->options & NAND_OPT_BUS16) {
        ops.ooboffs &= ~0x01;
        ops.len = ops.ooblen = 2;
    } else {
        ops.len = ops.ooblen = 1;
    }
    ops.mode = MTD_OPS_PLACE_OOB;
    if (chip->bbt_options & NAND_BBT_MARKER_LAST_PAGE)
        ofs += mtd->erasesize - mtd->writesize;
    do {
        res = nand_do_write_oob(mtd, ofs, &ops);
        if (!ret)
            ret = res;
        i++;
        ofs += mtd->writesize;
    } while ((chip->bbt_options & NAND_BBT_MARKER_TWO_PAGES) && i < 2);
    return ret;
}

int nand_check_wp(struct mtd_device *mtd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (chip->options & NAND_OPT_NO_WP_STATUS)
        return 0;
    chip->cmdfunc(mtd, NAND_CMD_STATUS, -1, -1);
    return (chip->read_byte(mtd) & NAND_STATUS_WP) ? 0 : 1;
}

int nand_block_checkbad(struct mtd_device *mtd, loff_t ofs, int getchip, int allowbbt)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (!chip->bbt)
        return chip->block_bad(mtd, ofs, getchip);
    return nand_isbad_bbt(mtd, ofs, allowbbt);
}

// Waits for the ready line in contexts that cannot sleep.
void panic_nand_wait_ready(struct mtd_device *mtd, unsigned long timeo)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    for (unsigned long i = 0; i < timeo; i++) {
        if (chip->ready(mtd))
            break;
        __udelay(1000);
    }
}

void nand_command(struct mtd_device *mtd, unsigned int command, int column, int page_addr)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int ctrl = NAND_CTRL_CLE | NAND_CTRL_CHANGE;
    if (command == NAND_CMD_SEQIN) {
        int readcmd;
        if (column >= (int)mtd->writesize) {
            column -= mtd->writesize;
            readcmd = NAND_CMD_READOOB;
        } else if (column < 256) {
            readcmd = NAND_CMD_READ0;
        } else {
            column -= 256;
            readcmd = NAND_CMD_READ1;
        }
        chip->cmd_ctrl(mtd, readcmd, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
    }
    chip->cmd_ctrl(mtd, command, ctrl);
    ctrl = NAND_CTRL_ALE | NAND_CTRL_CHANGE;
    if (column != -1) {
        if ((chip->options & NAND_OPT_BUS16) && command != NAND_CMD_READID && command != NAND_CMD_PARAM &&
            command != NAND_CMD_GET_FEATURES && command != NAND_CMD_SET_FEATURES)
            column >>= 1;
        chip->cmd_ctrl(mtd, column, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
    }
    if (page_addr != -1) {
        chip->cmd_ctrl(mtd, page_addr, ctrl);
        ctrl &= ~NAND_CTRL_CHANGE;
        chip->cmd_ctrl(mtd, page_addr >> 8, ctrl);
        if (chip->chip_size > (32 << 20))
            chip->cmd_ctrl(mtd, page_addr >> 16, ctrl);
    }
    chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
    switch (command) {
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
        return;
    case NAND_CMD_RESET:
        if (chip->ready)
            break;
        __udelay(chip->command_delay_us);
        chip->cmd_ctrl(mtd, NAND_CMD_STATUS, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        for (unsigned long timeo = jiffies + msecs_to_jiffies(250);
             !(chip->read_byte(mtd) & NAND_STATUS_READY) && time_before(jiffies, timeo);)
            ;
        return;
    default:
        if (!chip->ready) {
            __udelay(chip->command_delay_us);
            return;
        }
    }
    __ndelay(100);
    nand_wait_ready(mtd);
}

void nand_command_lp(struct mtd_device *mtd, unsigned int command, int column, int page_addr)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (command == NAND_CMD_READOOB) {
        column += mtd->writesize;
        command = NAND_CMD_READ0;
    }
    chip->cmd_ctrl(mtd, command, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
    if (column != -1 || page_addr != -1) {
        int ctrl = NAND_CTRL_CHANGE | NAND_NCE | NAND_ALE;
        if (column != -1) {
            if ((chip->options & NAND_OPT_BUS16) && command != NAND_CMD_READID &&
                command != NAND_CMD_PARAM && command != NAND_CMD_GET_FEATURES &&
                command != NAND_CMD_SET_FEATURES)
                column >>= 1;
            chip->cmd_ctrl(mtd, column, ctrl);
            ctrl &= ~NAND_CTRL_CHANGE;
            chip->cmd_ctrl(mtd, column >> 8, ctrl);
        }
        if (page_addr != -1) {
            chip->cmd_ctrl(mtd, page_addr, ctrl);
            chip->cmd_ctrl(mtd, page_addr >> 8, NAND_NCE | NAND_ALE);
            if (chip->chip_size > (128 << 20))
                chip->cmd_ctrl(mtd, page_addr >> 16, NAND_NCE | NAND_ALE);
        }
    }
    chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
    switch (command) {
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_RNDIN:
    case NAND_CMD_STATUS:
        return;
    case NAND_CMD_RNDOUT:
        chip->cmd_ctrl(mtd, NAND_CMD_RNDOUTSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        return;
    case NAND_CMD_RESET:
        if (chip->ready)
            break;
        __udelay(chip->command_delay_us);
        chip->cmd_ctrl(mtd, NAND_CMD_STATUS, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        for (unsigned long timeo = jiffies + msecs_to_jiffies(250);
             !(chip->read_byte(mtd) & NAND_STATUS_READY) && time_before(jiffies, timeo);)
            ;
        return;
    case NAND_CMD_READ0:
        chip->cmd_ctrl(mtd, NAND_CMD_READSTART, NAND_NCE | NAND_CLE | NAND_CTRL_CHANGE);
        chip->cmd_ctrl(mtd, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        [[fallthrough]];
    default:
        if (!chip->ready) {
            __udelay(chip->command_delay_us);
            return;
        }
    }
    __ndelay(100);
    nand_wait_ready(mtd);
}

int nand_wait(struct mtd_device *mtd, struct nand_chip *chip)
{
    unsigned long timeo = chip->state == FL_ERASING ? 400 : 20;
    led_trigger_event(nand_led_trigger, 255);
    __ndelay(100);
    chip->cmdfunc(mtd, NAND_CMD_STATUS, -1, -1);
    if (in_interrupt() || oops_in_progress) {
        for (unsigned long i = 0; i < timeo; i++) {
            if (chip->ready ? chip->ready(mtd) : (chip->read_byte(mtd) & NAND_STATUS_READY))
                break;
            __udelay(1000);
        }
    } else {
        unsigned long end = jiffies + msecs_to_jiffies((unsigned)timeo);
        while (time_before(jiffies, end)) {
            if (chip->ready ? chip->ready(mtd) : (chip->read_byte(mtd) & NAND_STATUS_READY))
                break;
            cond_resched();
        }
    }
    led_trigger_event(nand_led_trigger, 0);
    int status = chip->read_byte(mtd);
    WARN_ON(!(status & NAND_STATUS_READY));
    return status;
}

int single_erase(struct mtd_device *mtd, int page)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    chip->cmdfunc(mtd, NAND_CMD_ERASE1, -1, page);
    chip->cmdfunc(mtd, NAND_CMD_ERASE2, -1, -1);
    return chip->waitfunc(mtd, chip);
}

int nand_onfi_set_features(struct mtd_device *mtd, struct nand_chip *chip, int addr, u8 *subfeature_param)
{
    u16 opt = (u16)(chip->param_page[8] | chip->param_page[9] << 8);
    if (!chip->onfi_version || !(opt & (1 << 2)))
        return -EINVAL;
    chip->cmdfunc(mtd, NAND_CMD_SET_FEATURES, addr, -1);
    for (int i = 0; i < 4; ++i)
        chip->write_byte(mtd, subfeature_param[i]);
    int status = chip->waitfunc(mtd, chip);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_onfi_get_features(struct mtd_device *mtd, struct nand_chip *chip, int addr, u8 *subfeature_param)
{
    u16 opt = (u16)(chip->param_page[8] | chip->param_page[9] << 8);
    if (!chip->onfi_version || !(opt & (1 << 2)))
        return -EINVAL;
    memset(subfeature_param, 0, 4);
    chip->cmdfunc(mtd, NAND_CMD_GET_FEATURES, addr, -1);
    for (int i = 0; i < 4; ++i)
        subfeature_param[i] = chip->read_byte(mtd);
    return 0;
}

int nand_setup_read_retry_micron(struct mtd_device *mtd, int retry_mode)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    u8 feature[4] = {(u8)retry_mode, 0, 0, 0};
    return chip->set_features(mtd, chip, 0x89, feature);
}

}  // namespace

extern "C" {

void nand_wait_ready(struct mtd_device *mtd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (in_interrupt() || oops_in_progress) {
        panic_nand_wait_ready(mtd, 400);
        return;
    }
    led_trigger_event(nand_led_trigger, 255);
    unsigned long timeo = jiffies + msecs_to_jiffies(20);
    do {
        if (chip->ready(mtd))
            break;
        cond_resched();
    } while (time_before(jiffies, timeo));
    led_trigger_event(nand_led_trigger, 0);
}

void nand_set_defaults(struct nand_chip *chip, int busw)
{
    if (!chip->command_delay_us)
        chip->command_delay_us = 20;
    if (!chip->cmdfunc)
        chip->cmdfunc = nand_command;
    if (!chip->waitfunc)
        chip->waitfunc = nand_wait;
    if (!chip->select_chip)
        chip->select_chip = nand_select_chip;
    if (!chip->set_features)
        chip->set_features = nand_onfi_set_features;
    if (!chip->get_features)
        chip->get_features = nand_onfi_get_features;
    if (!chip->read_byte || chip->read_byte == nand_read_byte || chip->read_byte == nand_read_byte16)
        chip->read_byte = busw ? nand_read_byte16 : nand_read_byte;
    if (!chip->read_word)
        chip->read_word = nand_read_word;
    if (!chip->block_bad)
        chip->block_bad = nand_block_bad;
    if (!chip->block_markbad)
        chip->block_markbad = nand_default_block_markbad;
    if (!chip->write_buf || chip->write_buf == nand_write_buf || chip->write_buf == nand_write_buf16)
        chip->write_buf = busw ? nand_write_buf16 : nand_write_buf;
    if (!chip->write_byte || chip->write_byte == nand_write_byte || chip->write_byte == nand_write_byte16)
        chip->write_byte = busw ? nand_write_byte16 : nand_write_byte;
    if (!chip->read_buf || chip->read_buf == nand_read_buf || chip->read_buf == nand_read_buf16)
        chip->read_buf = busw ? nand_read_buf16 : nand_read_buf;
    if (!chip->scan_bbt)
        chip->scan_bbt = nand_default_bbt;
    if (!chip->controller) {
        chip->controller = &chip->own_controller;
        spin_lock_init(&chip->controller->lock);
        chip->controller->active = nullptr;
        init_waitqueue_head(&chip->controller->wq);
    }
}

}  // extern "C"

namespace {

// Cuts control characters and trailing blanks out of a parameter-page text.
void sanitize_string(u8 *s, size_t len)
{
    s[len - 1] = 0;
    for (size_t i = 0; i < len - 1; i++)
        if (s[i] < ' ' || s[i] > 127)
            s[i] = '?';
    for (size_t i = strlen(reinterpret_cast<char *>(s)); i > 0 && s[i - 1] == ' '; i--)
        s[i - 1] = 0;
}

// The ONFI parameter-page CRC: polynomial 0x8005, MSB first.
u16 onfi_crc16(u16 crc, const u8 *p, size_t len)
{
    static u16 table[256];
    static bool ready;
    if (!ready) {
        for (unsigned i = 0; i < 256; i++) {
            u16 c = (u16)(i << 8);
            for (int b = 0; b < 8; b++)
                c = (u16)((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
            table[i] = c;
        }
        ready = true;
    }
    while (len--)
        crc = (u16)((crc << 8) ^ table[((crc >> 8) ^ *p++) & 0xff]);
    return crc;
}

u16 le16(const u8 *p) { return (u16)(p[0] | p[1] << 8); }
u32 le32(const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
u32 rounddown_pow2(u32 v) { return v ? 1u << (31 - __builtin_clz(v)) : 0; }

// Reads the parameter page up to three times until its CRC (over all but
// the last two bytes) holds.
bool read_param_page(struct mtd_device *mtd, struct nand_chip *chip, int column, int len)
{
    u8 *p = chip->param_page;
    chip->cmdfunc(mtd, NAND_CMD_PARAM, column, -1);
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < len; j++)
            p[j] = chip->read_byte(mtd);
        if (onfi_crc16(0x4F4E, p, len - 2) == le16(p + len - 2))
            return true;
    }
    return false;
}

// The model strings and the geometry, at the same places in ONFI and JEDEC
// parameter pages.
void param_page_geometry(struct mtd_device *mtd, struct nand_chip *chip, int *busw)
{
    u8 *p = chip->param_page;
    sanitize_string(p + 32, 12);
    sanitize_string(p + 44, 20);
    if (!mtd->name)
        mtd->name = reinterpret_cast<const char *>(p + 44);
    mtd->writesize = le32(p + 80);
    mtd->erasesize = rounddown_pow2(le32(p + 92)) * mtd->writesize;
    mtd->oobsize = le16(p + 84);
    chip->chip_size = (u64)rounddown_pow2(le32(p + 96)) * mtd->erasesize * p[100];
    chip->bits_per_cell = p[102];
    *busw = (le16(p + 6) & 1) ? NAND_OPT_BUS16 : 0;
}

int nand_flash_detect_ext_param_page(struct mtd_device *mtd, struct nand_chip *chip, const u8 *p)
{
    int len = 16 * le16(p + 12);
    u8 *ep = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
    if (!ep)
        return -ENOMEM;
    int ret = -EINVAL;
    chip->cmdfunc(mtd, NAND_CMD_PARAM, 0, -1);
    chip->cmdfunc(mtd, NAND_CMD_RNDOUT, 256 * p[14], -1);
    chip->read_buf(mtd, ep, len);
    if (onfi_crc16(0x4F4E, ep + 2, len - 2) == le16(ep) && !memcmp(ep + 2, "EPPS", 4)) {
        int cursor = 32;
        for (int i = 0; i < 8; i++) {
            u8 type = ep[16 + 2 * i], slen = ep[17 + 2 * i];
            if (type == 2) {
                if (cursor + 2 <= len && ep[cursor + 1]) {
                    chip->required_ecc_strength = ep[cursor];
                    chip->required_ecc_step = (u16)(1 << ep[cursor + 1]);
                    ret = 0;
                }
                break;
            }
            cursor += slen * 16;
        }
    }
    kfree(ep);
    return ret;
}

// ONFI: the signature, a parameter page that passes its CRC, the geometry.
bool nand_flash_detect_onfi(struct mtd_device *mtd, struct nand_chip *chip, int *busw)
{
    u8 *p = chip->param_page;
    chip->cmdfunc(mtd, NAND_CMD_READID, 0x20, -1);
    if (chip->read_byte(mtd) != 'O' || chip->read_byte(mtd) != 'N' || chip->read_byte(mtd) != 'F' ||
        chip->read_byte(mtd) != 'I')
        return false;
    if (!read_param_page(mtd, chip, 0, 256)) {
        printk(KERN_ERR "nand: Could not find valid ONFI parameter page; aborting\n");
        return false;
    }
    int val = le16(p + 4);
    if (val & (1 << 5))
        chip->onfi_version = 23;
    else if (val & (1 << 4))
        chip->onfi_version = 22;
    else if (val & (1 << 3))
        chip->onfi_version = 21;
    else if (val & (1 << 2))
        chip->onfi_version = 20;
    else if (val & (1 << 1))
        chip->onfi_version = 10;
    if (!chip->onfi_version) {
        printk(KERN_INFO "nand: unsupported ONFI version: %d\n", val);
        return false;
    }
    param_page_geometry(mtd, chip, busw);
    if (p[112] != 0xff) {
        chip->required_ecc_strength = p[112];
        chip->required_ecc_step = 512;
    } else if (chip->onfi_version >= 21 && (le16(p + 6) & (1 << 7))) {
        if (mtd->writesize > 512 && chip->cmdfunc == nand_command)
            chip->cmdfunc = nand_command_lp;
        if (nand_flash_detect_ext_param_page(mtd, chip, p))
            printk(KERN_WARNING "nand: Failed to detect ONFI extended param page\n");
    } else {
        printk(KERN_WARNING "nand: Could not retrieve ONFI ECC requirements\n");
    }
    if (p[64] == NAND_MFR_MICRON && le16(p + 164) >= 1) {
        chip->read_retry_count = p[180];
        chip->setup_read_retry = nand_setup_read_retry_micron;
    }
    return true;
}

bool nand_flash_detect_jedec(struct mtd_device *mtd, struct nand_chip *chip, int *busw)
{
    u8 *p = chip->param_page;
    chip->cmdfunc(mtd, NAND_CMD_READID, 0x40, -1);
    if (chip->read_byte(mtd) != 'J' || chip->read_byte(mtd) != 'E' || chip->read_byte(mtd) != 'D' ||
        chip->read_byte(mtd) != 'E' || chip->read_byte(mtd) != 'C')
        return false;
    if (!read_param_page(mtd, chip, 0x40, 512)) {
        printk(KERN_ERR "nand: Could not find valid JEDEC parameter page; aborting\n");
        return false;
    }
    int val = le16(p + 4);
    if (val & (1 << 2))
        chip->jedec_version = 10;
    else if (val & (1 << 1))
        chip->jedec_version = 1;
    if (!chip->jedec_version) {
        printk(KERN_INFO "nand: unsupported JEDEC version: %d\n", val);
        return false;
    }
    param_page_geometry(mtd, chip, busw);
    if (p[212] >= 9) {
        chip->required_ecc_strength = p[211];
        chip->required_ecc_step = (u16)(1 << p[212]);
    } else {
        printk(KERN_WARNING "nand: Invalid codeword size\n");
    }
    return true;
}

// The repeat period of the ID bytes, or where trailing zeros start.
int nand_id_len(const u8 *id_data, int arrlen)
{
    int last_nonzero, period;
    for (last_nonzero = arrlen - 1; last_nonzero >= 0; last_nonzero--)
        if (id_data[last_nonzero])
            break;
    if (last_nonzero < 0)
        return 0;
    for (period = 1; period < arrlen; period++) {
        int i;
        for (i = period; i < arrlen; i++)
            if (id_data[i] != id_data[i - period])
                break;
        if (i == arrlen)
            break;
    }
    if (period < arrlen)
        return period;
    if (last_nonzero < arrlen - 1)
        return last_nonzero + 1;
    return arrlen;
}

int nand_get_bits_per_cell(u8 cellinfo) { return ((cellinfo >> 2) & 3) + 1; }

void nand_decode_ext_id(struct mtd_device *mtd, struct nand_chip *chip, const u8 *id_data, int *busw)
{
    int extid, id_len = nand_id_len(id_data, 8);
    chip->bits_per_cell = (u8)nand_get_bits_per_cell(id_data[2]);
    extid = id_data[3];
    if (id_len == 6 && id_data[0] == NAND_MFR_SAMSUNG && !nand_is_slc(chip) && id_data[5] != 0x00) {
        mtd->writesize = 2048u << (extid & 3);
        switch (((extid >> 4) & 4) | ((extid >> 2) & 3)) {
        case 1: mtd->oobsize = 128; break;
        case 2: mtd->oobsize = 218; break;
        case 3: mtd->oobsize = 400; break;
        case 4: mtd->oobsize = 436; break;
        case 5: mtd->oobsize = 512; break;
        case 6: mtd->oobsize = 640; break;
        default: mtd->oobsize = 1024; break;
        }
        mtd->erasesize = (128u * 1024) << (((extid >> 5) & 4) | ((extid >> 4) & 3));
        *busw = 0;
    } else if (id_len == 6 && id_data[0] == NAND_MFR_HYNIX && !nand_is_slc(chip)) {
        mtd->writesize = 2048u << (extid & 3);
        switch (((extid >> 4) & 4) | ((extid >> 2) & 3)) {
        case 0: mtd->oobsize = 128; break;
        case 1: mtd->oobsize = 224; break;
        case 2: mtd->oobsize = 448; break;
        case 3: mtd->oobsize = 64; break;
        case 4: mtd->oobsize = 32; break;
        case 5: mtd->oobsize = 16; break;
        default: mtd->oobsize = 640; break;
        }
        unsigned tmp = ((extid >> 5) & 4) | ((extid >> 4) & 3);
        if (tmp < 3)
            mtd->erasesize = (128u * 1024) << tmp;
        else if (tmp == 3)
            mtd->erasesize = 768 * 1024;
        else
            mtd->erasesize = (64u * 1024) << tmp;
        *busw = 0;
    } else {
        mtd->writesize = 1024u << (extid & 3);
        mtd->oobsize = (8u << ((extid >> 2) & 1)) * (mtd->writesize >> 9);
        mtd->erasesize = (64u * 1024) << ((extid >> 4) & 3);
        *busw = (extid & 0x40) ? NAND_OPT_BUS16 : 0;
        if (id_len >= 6 && id_data[0] == NAND_MFR_TOSHIBA && nand_is_slc(chip) && (id_data[5] & 0x7) == 0x6 &&
            !(id_data[4] & 0x80))
            mtd->oobsize = 32 * mtd->writesize >> 9;
    }
}

void nand_decode_id(struct mtd_device *mtd, struct nand_chip *chip, struct nand_flash_id_entry *type,
                    const u8 *id_data, int *busw)
{
    int maf_id = id_data[0];
    mtd->erasesize = type->erasesize;
    mtd->writesize = type->pagesize;
    mtd->oobsize = mtd->writesize / 32;
    *busw = type->options & NAND_OPT_BUS16;
    chip->bits_per_cell = 1;
    if (maf_id == NAND_MFR_AMD && id_data[4] != 0x00 && id_data[5] == 0x00 && id_data[6] == 0x00 &&
        id_data[7] == 0x00 && mtd->writesize == 512) {
        mtd->erasesize = 128 * 1024;
        mtd->erasesize <<= ((id_data[3] & 0x03) << 1);
    }
}

void nand_decode_bbm_options(struct mtd_device *mtd, struct nand_chip *chip, const u8 *id_data)
{
    int maf_id = id_data[0];
    if (mtd->writesize > 512 || (chip->options & NAND_OPT_BUS16))
        chip->bad_marker_pos = 0;
    else
        chip->bad_marker_pos = 5;
    if (!nand_is_slc(chip) && (maf_id == NAND_MFR_SAMSUNG || maf_id == NAND_MFR_HYNIX))
        chip->bbt_options |= NAND_BBT_MARKER_LAST_PAGE;
    else if ((nand_is_slc(chip) && (maf_id == NAND_MFR_SAMSUNG || maf_id == NAND_MFR_HYNIX ||
                                    maf_id == NAND_MFR_TOSHIBA || maf_id == NAND_MFR_AMD ||
                                    maf_id == NAND_MFR_MACRONIX)) ||
             (mtd->writesize == 2048 && maf_id == NAND_MFR_MICRON))
        chip->bbt_options |= NAND_BBT_MARKER_TWO_PAGES;
}

bool is_full_id_nand(const struct nand_flash_id_entry *type) { return type->id_len; }

bool find_full_id_nand(struct mtd_device *mtd, struct nand_chip *chip, struct nand_flash_id_entry *type,
                       const u8 *id_data, int *busw)
{
    // A length-limited comparison: equal bytes up to the length, or a zero
    // byte present in both ends the match early.
    for (int i = 0; i < type->id_len; i++) {
        if (id_data[i] != type->id[i])
            return false;
        if (!id_data[i])
            break;
    }
    mtd->writesize = type->pagesize;
    mtd->erasesize = type->erasesize;
    mtd->oobsize = type->oobsize;
    chip->bits_per_cell = (u8)nand_get_bits_per_cell(id_data[2]);
    chip->chip_size = (u64)type->chipsize << 20;
    chip->options |= type->options;
    chip->required_ecc_strength = type->ecc_strength;
    chip->required_ecc_step = type->ecc_step;
    chip->default_timing_mode = type->onfi_timing_mode_default;
    *busw = type->options & NAND_OPT_BUS16;
    if (!mtd->name)
        mtd->name = type->name;
    return true;
}

struct nand_flash_id_entry *nand_get_flash_type(struct mtd_device *mtd, struct nand_chip *chip,
                                                int *maf_id, int *dev_id, struct nand_flash_id_entry *type)
{
    int busw, i, maf_idx;
    u8 id_data[8];
    chip->select_chip(mtd, 0);
    chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
    chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
    *maf_id = chip->read_byte(mtd);
    *dev_id = chip->read_byte(mtd);
    chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
    for (i = 0; i < 8; i++)
        id_data[i] = chip->read_byte(mtd);
    if (id_data[0] != *maf_id || id_data[1] != *dev_id) {
        printk(KERN_INFO "nand: second ID read did not match %02x,%02x against %02x,%02x\n", *maf_id,
               *dev_id, id_data[0], id_data[1]);
        return static_cast<struct nand_flash_id_entry *>(ERR_PTR(-ENODEV));
    }
    if (!type)
        type = nand_flash_ids;
    for (; type->name; type++) {
        if (is_full_id_nand(type)) {
            if (find_full_id_nand(mtd, chip, type, id_data, &busw))
                goto ident_done;
        } else if (*dev_id == type->id[1]) {
            break;
        }
    }
    chip->onfi_version = 0;
    if (!type->name || !type->pagesize) {
        if (nand_flash_detect_onfi(mtd, chip, &busw))
            goto ident_done;
        if (nand_flash_detect_jedec(mtd, chip, &busw))
            goto ident_done;
    }
    if (!type->name)
        return static_cast<struct nand_flash_id_entry *>(ERR_PTR(-ENODEV));
    if (!mtd->name)
        mtd->name = type->name;
    chip->chip_size = (u64)type->chipsize << 20;
    if (!type->pagesize && chip->decode_geometry) {
        busw = chip->decode_geometry(mtd, id_data);
    } else if (!type->pagesize) {
        nand_decode_ext_id(mtd, chip, id_data, &busw);
    } else {
        nand_decode_id(mtd, chip, type, id_data, &busw);
    }
    chip->options |= type->options;
    if (*maf_id != NAND_MFR_SAMSUNG && !type->pagesize)
        chip->options &= ~NAND_OPT_CACHE_PROGRAM;

ident_done:
    for (maf_idx = 0; nand_manuf_ids[maf_idx].id != 0x0; maf_idx++)
        if (nand_manuf_ids[maf_idx].id == *maf_id)
            break;
    if (chip->options & NAND_OPT_BUSWIDTH_AUTO) {
        WARN_ON(chip->options & NAND_OPT_BUS16);
        chip->options |= busw;
        nand_set_defaults(chip, busw);
    } else if (busw != (int)(chip->options & NAND_OPT_BUS16)) {
        printk(KERN_INFO "nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", *maf_id, *dev_id);
        printk(KERN_INFO "nand: %s %s\n", nand_manuf_ids[maf_idx].name, mtd->name);
        printk(KERN_WARNING "nand: bus width %d instead %d bit\n", (chip->options & NAND_OPT_BUS16) ? 16 : 8,
               busw ? 16 : 8);
        return static_cast<struct nand_flash_id_entry *>(ERR_PTR(-EINVAL));
    }
    nand_decode_bbm_options(mtd, chip, id_data);
    chip->page_shift = ffs_shift(mtd->writesize);
    chip->page_mask = (int)((chip->chip_size >> chip->page_shift) - 1);
    chip->bbt_block_shift = chip->block_shift = ffs_shift(mtd->erasesize);
    chip->chip_shift = fls64(chip->chip_size) - 1;
    chip->bad_marker_min_bits = 8;
    chip->erase = single_erase;
    if (mtd->writesize > 512 && chip->cmdfunc == nand_command)
        chip->cmdfunc = nand_command_lp;
    printk(KERN_INFO "nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", *maf_id, *dev_id);
    if (chip->onfi_version)
        printk(KERN_INFO "nand: %s %s\n", nand_manuf_ids[maf_idx].name, chip->param_page + 44);
    else if (chip->jedec_version)
        printk(KERN_INFO "nand: %s %s\n", nand_manuf_ids[maf_idx].name, chip->param_page + 44);
    else
        printk(KERN_INFO "nand: %s %s\n", nand_manuf_ids[maf_idx].name, type->name);
    printk(KERN_INFO "nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n",
           (int)(chip->chip_size >> 20), nand_is_slc(chip) ? "SLC" : "MLC", mtd->erasesize >> 10,
           mtd->writesize, mtd->oobsize);
    return type;
}

}  // namespace

extern "C" int nand_scan_ident(struct mtd_device *mtd, int maxchips, struct nand_flash_id_entry *table)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int i, nand_maf_id, nand_dev_id;
    nand_set_defaults(chip, chip->options & NAND_OPT_BUS16);
    struct nand_flash_id_entry *type = nand_get_flash_type(mtd, chip, &nand_maf_id, &nand_dev_id, table);
    if (IS_ERR(type)) {
        if (!(chip->options & NAND_OPT_SILENT_NODEV))
            printk(KERN_WARNING "nand: No NAND device found\n");
        chip->select_chip(mtd, -1);
        return PTR_ERR(type);
    }
    chip->select_chip(mtd, -1);
    for (i = 1; i < maxchips; i++) {
        chip->select_chip(mtd, i);
        chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
        chip->cmdfunc(mtd, NAND_CMD_READID, 0x00, -1);
        if (nand_maf_id != chip->read_byte(mtd) || nand_dev_id != chip->read_byte(mtd)) {
            chip->select_chip(mtd, -1);
            break;
        }
        chip->select_chip(mtd, -1);
    }
    if (i > 1)
        printk(KERN_INFO "nand: %d chips detected\n", i);
    chip->chip_count = i;
    mtd->size = (u64)i * chip->chip_size;
    return 0;
}

namespace {

// Walks the spare-area bytes a request covers: at its offset as they are
// (place and raw modes), or packed into the layout's free regions (auto
// mode); `copy` moves n bytes between the staging buffer at `at` and the
// caller.
template <typename Copy>
void oob_walk(struct nand_chip *chip, struct mtd_oob_ops *ops, size_t len, Copy copy)
{
    switch (ops->mode) {
    case MTD_OPS_PLACE_OOB:
    case MTD_OPS_RAW:
        copy(ops->ooboffs, len);
        return;
    case MTD_OPS_AUTO_OOB: {
        struct nand_oobfree *free = chip->ecc.layout->oobfree;
        u32 boffs = 0, skip = ops->ooboffs;
        size_t bytes = 0;
        for (; free->length && len; free++, len -= bytes) {
            if (skip) {
                if (skip >= free->length) {
                    skip -= free->length;
                    bytes = 0;
                    continue;
                }
                boffs = free->offset + skip;
                bytes = len < free->length - skip ? len : free->length - skip;
                skip = 0;
            } else {
                bytes = len < free->length ? len : free->length;
                boffs = free->offset;
            }
            copy(boffs, bytes);
        }
        return;
    }
    default:
        BUG();
    }
}

// Copies out-of-band bytes of the staging buffer to the caller.
u8 *nand_transfer_oob(struct nand_chip *chip, u8 *oob, struct mtd_oob_ops *ops, size_t len)
{
    oob_walk(chip, ops, len, [&](u32 at, size_t n) {
        memcpy(oob, chip->oob_buf + at, n);
        oob += n;
    });
    return oob;
}

int nand_setup_read_retry(struct mtd_device *mtd, int retry_mode)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (retry_mode >= chip->read_retry_count)
        return -EINVAL;
    if (!chip->setup_read_retry)
        return -EOPNOTSUPP;
    return chip->setup_read_retry(mtd, retry_mode);
}

int nand_read_page_raw(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
    chip->read_buf(mtd, buf, mtd->writesize);
    if (oob_required)
        chip->read_buf(mtd, chip->oob_buf, mtd->oobsize);
    return 0;
}

// Walks a page in the interleaved layout without ECC: per step the data,
// the pre-pad, the ECC bytes and the post-pad, then the rest of the spare
// area; `move` reads or writes each piece.
template <typename Move>
void raw_syndrome_walk(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, Move move)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes;
    u8 *oob = chip->oob_buf;
    for (int steps = chip->ecc.steps; steps > 0; steps--) {
        move(buf, eccsize);
        buf += eccsize;
        if (chip->ecc.pre_pad) {
            move(oob, chip->ecc.pre_pad);
            oob += chip->ecc.pre_pad;
        }
        move(oob, eccbytes);
        oob += eccbytes;
        if (chip->ecc.post_pad) {
            move(oob, chip->ecc.post_pad);
            oob += chip->ecc.post_pad;
        }
    }
    int size = mtd->oobsize - (int)(oob - chip->oob_buf);
    if (size)
        move(oob, size);
}

int nand_read_page_raw_syndrome(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required,
                                int page)
{
    raw_syndrome_walk(mtd, chip, buf, [&](u8 *p, int len) { chip->read_buf(mtd, p, len); });
    return 0;
}

// Records one step's correction result in the device's statistics.
void account_step(struct mtd_device *mtd, int stat, unsigned int &max_bitflips)
{
    if (stat < 0) {
        mtd->ecc_stats.errors++;
    } else {
        mtd->ecc_stats.corrected += stat;
        if ((unsigned)stat > max_bitflips)
            max_bitflips = stat;
    }
}

int nand_read_page_swecc(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes, eccsteps = chip->ecc.steps;
    u8 *p = buf, *ecc_calc = chip->buffers->ecc_calc, *ecc_code = chip->buffers->ecc_code;
    u32 *eccpos = chip->ecc.layout->eccpos;
    unsigned int max_bitflips = 0;
    chip->ecc.read_page_raw(mtd, chip, buf, 1, page);
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize)
        chip->ecc.calculate(mtd, p, &ecc_calc[i]);
    for (int i = 0; i < chip->ecc.total_bytes; i++)
        ecc_code[i] = chip->oob_buf[eccpos[i]];
    eccsteps = chip->ecc.steps;
    p = buf;
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize)
        account_step(mtd, chip->ecc.correct(mtd, p, &ecc_code[i], &ecc_calc[i]), max_bitflips);
    return max_bitflips;
}

int nand_read_subpage(struct mtd_device *mtd, struct nand_chip *chip, u32 data_offs, u32 readlen, u8 *bufpoi,
                      int page)
{
    u32 *eccpos = chip->ecc.layout->eccpos;
    int busw = (chip->options & NAND_OPT_BUS16) ? 2 : 1;
    unsigned int max_bitflips = 0;
    int start_step = data_offs / chip->ecc.step_size;
    int end_step = (data_offs + readlen - 1) / chip->ecc.step_size;
    int num_steps = end_step - start_step + 1;
    int datafrag_len = num_steps * chip->ecc.step_size;
    int eccfrag_len = num_steps * chip->ecc.step_bytes;
    int data_col_addr = start_step * chip->ecc.step_size;
    int index = start_step * chip->ecc.step_bytes;
    u8 *p = bufpoi + data_col_addr;
    if (data_col_addr != 0)
        chip->cmdfunc(mtd, NAND_CMD_RNDOUT, data_col_addr, -1);
    chip->read_buf(mtd, p, datafrag_len);
    for (int i = 0; i < eccfrag_len; i += chip->ecc.step_bytes, p += chip->ecc.step_size)
        chip->ecc.calculate(mtd, p, &chip->buffers->ecc_calc[i]);
    bool gaps = false;
    for (int i = 0; i < eccfrag_len - 1; i++) {
        if (eccpos[i + index] + 1 != eccpos[i + index + 1]) {
            gaps = true;
            break;
        }
    }
    if (gaps) {
        chip->cmdfunc(mtd, NAND_CMD_RNDOUT, mtd->writesize, -1);
        chip->read_buf(mtd, chip->oob_buf, mtd->oobsize);
    } else {
        int aligned_pos = eccpos[index] & ~(busw - 1);
        int aligned_len = eccfrag_len;
        if (eccpos[index] & (busw - 1))
            aligned_len++;
        if (eccpos[index + (num_steps * chip->ecc.step_bytes)] & (busw - 1))
            aligned_len++;
        chip->cmdfunc(mtd, NAND_CMD_RNDOUT, mtd->writesize + aligned_pos, -1);
        chip->read_buf(mtd, &chip->oob_buf[aligned_pos], aligned_len);
    }
    for (int i = 0; i < eccfrag_len; i++)
        chip->buffers->ecc_code[i] = chip->oob_buf[eccpos[i + index]];
    p = bufpoi + data_col_addr;
    for (int i = 0; i < eccfrag_len; i += chip->ecc.step_bytes, p += chip->ecc.step_size)
        account_step(mtd,
                     chip->ecc.correct(mtd, p, &chip->buffers->ecc_code[i], &chip->buffers->ecc_calc[i]),
                     max_bitflips);
    return max_bitflips;
}

int nand_read_page_hwecc(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes, eccsteps = chip->ecc.steps;
    u8 *p = buf, *ecc_calc = chip->buffers->ecc_calc, *ecc_code = chip->buffers->ecc_code;
    u32 *eccpos = chip->ecc.layout->eccpos;
    unsigned int max_bitflips = 0;
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize) {
        chip->ecc.hw_control(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, p, eccsize);
        chip->ecc.calculate(mtd, p, &ecc_calc[i]);
    }
    chip->read_buf(mtd, chip->oob_buf, mtd->oobsize);
    for (int i = 0; i < chip->ecc.total_bytes; i++)
        ecc_code[i] = chip->oob_buf[eccpos[i]];
    eccsteps = chip->ecc.steps;
    p = buf;
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize)
        account_step(mtd, chip->ecc.correct(mtd, p, &ecc_code[i], &ecc_calc[i]), max_bitflips);
    return max_bitflips;
}

int nand_read_page_hwecc_oob_first(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required,
                                   int page)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes, eccsteps = chip->ecc.steps;
    u8 *p = buf, *ecc_code = chip->buffers->ecc_code, *ecc_calc = chip->buffers->ecc_calc;
    u32 *eccpos = chip->ecc.layout->eccpos;
    unsigned int max_bitflips = 0;
    chip->cmdfunc(mtd, NAND_CMD_READOOB, 0, page);
    chip->read_buf(mtd, chip->oob_buf, mtd->oobsize);
    chip->cmdfunc(mtd, NAND_CMD_READ0, 0, page);
    for (int i = 0; i < chip->ecc.total_bytes; i++)
        ecc_code[i] = chip->oob_buf[eccpos[i]];
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize) {
        chip->ecc.hw_control(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, p, eccsize);
        chip->ecc.calculate(mtd, p, &ecc_calc[i]);
        account_step(mtd, chip->ecc.correct(mtd, p, &ecc_code[i], nullptr), max_bitflips);
    }
    return max_bitflips;
}

int nand_read_page_syndrome(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes, eccsteps = chip->ecc.steps;
    u8 *p = buf, *oob = chip->oob_buf;
    unsigned int max_bitflips = 0;
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize) {
        chip->ecc.hw_control(mtd, NAND_ECC_READ);
        chip->read_buf(mtd, p, eccsize);
        if (chip->ecc.pre_pad) {
            chip->read_buf(mtd, oob, chip->ecc.pre_pad);
            oob += chip->ecc.pre_pad;
        }
        chip->ecc.hw_control(mtd, NAND_ECC_READSYN);
        chip->read_buf(mtd, oob, eccbytes);
        account_step(mtd, chip->ecc.correct(mtd, p, oob, nullptr), max_bitflips);
        oob += eccbytes;
        if (chip->ecc.post_pad) {
            chip->read_buf(mtd, oob, chip->ecc.post_pad);
            oob += chip->ecc.post_pad;
        }
    }
    int i = mtd->oobsize - (int)(oob - chip->oob_buf);
    if (i)
        chip->read_buf(mtd, oob, i);
    return max_bitflips;
}

bool buffer_addressable(struct nand_chip *chip, const void *buf)
{
    return !(chip->options & NAND_OPT_BOUNCE_BUFFER) || __virt_addr_valid(buf);
}

int nand_do_read_ops(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    struct mtd_ecc_stats stats = mtd->ecc_stats;
    u32 readlen = (u32)ops->len;
    u32 oobreadlen = (u32)ops->ooblen;
    u32 max_oobsize = ops->mode == MTD_OPS_AUTO_OOB ? mtd->oobavail : mtd->oobsize;
    u8 *bufpoi, *oob = ops->oobbuf, *buf = ops->datbuf;
    int ret = 0;
    unsigned int max_bitflips = 0;
    int retry_mode = 0;
    bool ecc_fail = false;
    int chipnr = (int)(from >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int realpage = (int)(from >> chip->page_shift);
    int page = realpage & chip->page_mask;
    int col = (int)(from & (mtd->writesize - 1));
    bool oob_required = oob != nullptr;

    while (1) {
        unsigned int ecc_failures = mtd->ecc_stats.errors;
        int bytes = (int)mtd->writesize - col < (int)readlen ? (int)mtd->writesize - col : (int)readlen;
        bool aligned = bytes == (int)mtd->writesize;
        bool use_bufpoi = !aligned || !buffer_addressable(chip, buf);
        if (realpage != chip->cached_page || oob) {
            bufpoi = use_bufpoi ? chip->buffers->data_buf : buf;
        read_retry:
            chip->cmdfunc(mtd, NAND_CMD_READ0, 0x00, page);
            if (ops->mode == MTD_OPS_RAW)
                ret = chip->ecc.read_page_raw(mtd, chip, bufpoi, oob_required, page);
            else if (!aligned && (chip->options & NAND_OPT_SUBPAGE_READ) && !oob)
                ret = chip->ecc.read_subpage(mtd, chip, col, bytes, bufpoi, page);
            else
                ret = chip->ecc.read_page(mtd, chip, bufpoi, oob_required, page);
            if (ret < 0) {
                if (use_bufpoi)
                    chip->cached_page = -1;
                break;
            }
            if ((unsigned)ret > max_bitflips)
                max_bitflips = ret;
            if (use_bufpoi) {
                if (!(chip->options & NAND_OPT_SUBPAGE_READ) && !(mtd->ecc_stats.errors - stats.errors) &&
                    ops->mode != MTD_OPS_RAW && !oob) {
                    chip->cached_page = realpage;
                    chip->cached_page_bitflips = ret;
                } else {
                    chip->cached_page = -1;
                }
                memcpy(buf, chip->buffers->data_buf + col, bytes);
            }
            if (oob) {
                u32 toread = oobreadlen < max_oobsize ? oobreadlen : max_oobsize;
                if (toread) {
                    oob = nand_transfer_oob(chip, oob, ops, toread);
                    oobreadlen -= toread;
                }
            }
            if (chip->options & NAND_OPT_READ_NEEDS_READY) {
                if (!chip->ready)
                    __udelay(chip->command_delay_us);
                else
                    nand_wait_ready(mtd);
            }
            if (mtd->ecc_stats.errors - ecc_failures) {
                if (retry_mode + 1 < chip->read_retry_count) {
                    retry_mode++;
                    ret = nand_setup_read_retry(mtd, retry_mode);
                    if (ret < 0)
                        break;
                    mtd->ecc_stats.errors = ecc_failures;
                    goto read_retry;
                }
                ecc_fail = true;
            }
            buf += bytes;
        } else {
            memcpy(buf, chip->buffers->data_buf + col, bytes);
            buf += bytes;
            if (chip->cached_page_bitflips > max_bitflips)
                max_bitflips = chip->cached_page_bitflips;
        }
        readlen -= bytes;
        if (retry_mode) {
            ret = nand_setup_read_retry(mtd, 0);
            if (ret < 0)
                break;
            retry_mode = 0;
        }
        if (!readlen)
            break;
        col = 0;
        realpage++;
        page = realpage & chip->page_mask;
        if (!page) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }
    chip->select_chip(mtd, -1);
    ops->retlen = ops->len - (size_t)readlen;
    if (oob)
        ops->oobretlen = ops->ooblen - oobreadlen;
    if (ret < 0)
        return ret;
    if (ecc_fail)
        return -EBADMSG;
    return max_bitflips;
}

int nand_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    struct mtd_oob_ops ops = {};
    nand_get_device(mtd, FL_READING);
    ops.len = len;
    ops.datbuf = buf;
    ops.mode = MTD_OPS_PLACE_OOB;
    int ret = nand_do_read_ops(mtd, from, &ops);
    *retlen = ops.retlen;
    nand_release_device(mtd);
    return ret;
}

int nand_read_oob_std(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    chip->cmdfunc(mtd, NAND_CMD_READOOB, 0, page);
    chip->read_buf(mtd, chip->oob_buf, mtd->oobsize);
    return 0;
}

int nand_read_oob_syndrome(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    int length = mtd->oobsize;
    int chunk = chip->ecc.step_bytes + chip->ecc.pre_pad + chip->ecc.post_pad;
    int eccsize = chip->ecc.step_size;
    u8 *bufpoi = chip->oob_buf;
    int sndrnd = 0;
    chip->cmdfunc(mtd, NAND_CMD_READ0, chip->ecc.step_size, page);
    for (int i = 0; i < chip->ecc.steps; i++) {
        if (sndrnd) {
            int pos = eccsize + i * (eccsize + chunk);
            if (mtd->writesize > 512)
                chip->cmdfunc(mtd, NAND_CMD_RNDOUT, pos, -1);
            else
                chip->cmdfunc(mtd, NAND_CMD_READ0, pos, page);
        } else {
            sndrnd = 1;
        }
        int toread = chunk < length ? chunk : length;
        chip->read_buf(mtd, bufpoi, toread);
        bufpoi += toread;
        length -= toread;
    }
    if (length > 0)
        chip->read_buf(mtd, bufpoi, length);
    return 0;
}

int nand_do_read_oob(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    struct mtd_ecc_stats stats = mtd->ecc_stats;
    int readlen = (int)ops->ooblen;
    u8 *buf = ops->oobbuf;
    int ret = 0;
    int len = ops->mode == MTD_OPS_AUTO_OOB ? chip->ecc.layout->oobavail : mtd->oobsize;
    if (ops->ooboffs >= (u32)len)
        return -EINVAL;
    if (from >= (loff_t)mtd->size ||
        ops->ooboffs + readlen > (int)((mtd->size >> chip->page_shift) - (from >> chip->page_shift)) * len)
        return -EINVAL;
    int chipnr = (int)(from >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int realpage = (int)(from >> chip->page_shift);
    int page = realpage & chip->page_mask;
    while (1) {
        if (ops->mode == MTD_OPS_RAW)
            ret = chip->ecc.read_oob_raw(mtd, chip, page);
        else
            ret = chip->ecc.read_oob(mtd, chip, page);
        if (ret < 0)
            break;
        len = readlen < len ? readlen : len;
        buf = nand_transfer_oob(chip, buf, ops, len);
        if (chip->options & NAND_OPT_READ_NEEDS_READY) {
            if (!chip->ready)
                __udelay(chip->command_delay_us);
            else
                nand_wait_ready(mtd);
        }
        readlen -= len;
        if (!readlen)
            break;
        realpage++;
        page = realpage & chip->page_mask;
        if (!page) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }
    chip->select_chip(mtd, -1);
    ops->oobretlen = ops->ooblen - readlen;
    if (ret < 0)
        return ret;
    if (mtd->ecc_stats.errors - stats.errors)
        return -EBADMSG;
    return mtd->ecc_stats.corrected - stats.corrected ? -EUCLEAN : 0;
}

int nand_read_oob(struct mtd_device *mtd, loff_t from, struct mtd_oob_ops *ops)
{
    ops->retlen = 0;
    if (ops->datbuf && (from + (loff_t)ops->len) > (loff_t)mtd->size)
        return -EINVAL;
    if (ops->mode != MTD_OPS_PLACE_OOB && ops->mode != MTD_OPS_AUTO_OOB && ops->mode != MTD_OPS_RAW)
        return -ENOTSUPP;
    nand_get_device(mtd, FL_READING);
    int ret = !ops->datbuf ? nand_do_read_oob(mtd, from, ops) : nand_do_read_ops(mtd, from, ops);
    nand_release_device(mtd);
    return ret;
}

int nand_write_page_raw(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required)
{
    chip->write_buf(mtd, buf, mtd->writesize);
    if (oob_required)
        chip->write_buf(mtd, chip->oob_buf, mtd->oobsize);
    return 0;
}

int nand_write_page_raw_syndrome(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required)
{
    // The walk only reads through the data pointer when writing.
    raw_syndrome_walk(mtd, chip, const_cast<u8 *>(buf), [&](u8 *p, int len) { chip->write_buf(mtd, p, len); });
    return 0;
}

int nand_write_page_swecc(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes, eccsteps = chip->ecc.steps;
    u8 *ecc_calc = chip->buffers->ecc_calc;
    const u8 *p = buf;
    u32 *eccpos = chip->ecc.layout->eccpos;
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize)
        chip->ecc.calculate(mtd, p, &ecc_calc[i]);
    for (int i = 0; i < chip->ecc.total_bytes; i++)
        chip->oob_buf[eccpos[i]] = ecc_calc[i];
    return chip->ecc.write_page_raw(mtd, chip, buf, 1);
}

int nand_write_page_hwecc(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes, eccsteps = chip->ecc.steps;
    u8 *ecc_calc = chip->buffers->ecc_calc;
    const u8 *p = buf;
    u32 *eccpos = chip->ecc.layout->eccpos;
    for (int i = 0; eccsteps; eccsteps--, i += eccbytes, p += eccsize) {
        chip->ecc.hw_control(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, p, eccsize);
        chip->ecc.calculate(mtd, p, &ecc_calc[i]);
    }
    for (int i = 0; i < chip->ecc.total_bytes; i++)
        chip->oob_buf[eccpos[i]] = ecc_calc[i];
    chip->write_buf(mtd, chip->oob_buf, mtd->oobsize);
    return 0;
}

int nand_write_subpage_hwecc(struct mtd_device *mtd, struct nand_chip *chip, u32 offset, u32 data_len,
                             const u8 *buf, int oob_required)
{
    u8 *oob_buf = chip->oob_buf, *ecc_calc = chip->buffers->ecc_calc;
    int ecc_size = chip->ecc.step_size, ecc_bytes = chip->ecc.step_bytes, ecc_steps = chip->ecc.steps;
    u32 *eccpos = chip->ecc.layout->eccpos;
    u32 start_step = offset / ecc_size;
    u32 end_step = (offset + data_len - 1) / ecc_size;
    int oob_bytes = mtd->oobsize / ecc_steps;
    for (int step = 0; step < ecc_steps; step++) {
        chip->ecc.hw_control(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, buf, ecc_size);
        if ((u32)step < start_step || (u32)step > end_step)
            memset(ecc_calc, 0xff, ecc_bytes);
        else
            chip->ecc.calculate(mtd, buf, ecc_calc);
        if (!oob_required || (u32)step < start_step || (u32)step > end_step)
            memset(oob_buf, 0xff, oob_bytes);
        buf += ecc_size;
        ecc_calc += ecc_bytes;
        oob_buf += oob_bytes;
    }
    ecc_calc = chip->buffers->ecc_calc;
    for (int i = 0; i < chip->ecc.total_bytes; i++)
        chip->oob_buf[eccpos[i]] = ecc_calc[i];
    chip->write_buf(mtd, chip->oob_buf, mtd->oobsize);
    return 0;
}

int nand_write_page_syndrome(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required)
{
    int eccsize = chip->ecc.step_size, eccbytes = chip->ecc.step_bytes, eccsteps = chip->ecc.steps;
    const u8 *p = buf;
    u8 *oob = chip->oob_buf;
    for (; eccsteps; eccsteps--, p += eccsize) {
        chip->ecc.hw_control(mtd, NAND_ECC_WRITE);
        chip->write_buf(mtd, p, eccsize);
        if (chip->ecc.pre_pad) {
            chip->write_buf(mtd, oob, chip->ecc.pre_pad);
            oob += chip->ecc.pre_pad;
        }
        chip->ecc.calculate(mtd, p, oob);
        chip->write_buf(mtd, oob, eccbytes);
        oob += eccbytes;
        if (chip->ecc.post_pad) {
            chip->write_buf(mtd, oob, chip->ecc.post_pad);
            oob += chip->ecc.post_pad;
        }
    }
    int i = mtd->oobsize - (int)(oob - chip->oob_buf);
    if (i)
        chip->write_buf(mtd, oob, i);
    return 0;
}

int nand_write_page(struct mtd_device *mtd, struct nand_chip *chip, u32 offset, int data_len, const u8 *buf,
                    int oob_required, int page, int raw)
{
    int status, subpage;
    if (!(chip->options & NAND_OPT_NO_SUBPAGE_WRITE) && chip->ecc.write_subpage)
        subpage = offset || (data_len < (int)mtd->writesize);
    else
        subpage = 0;
    chip->cmdfunc(mtd, NAND_CMD_SEQIN, 0x00, page);
    if (raw)
        status = chip->ecc.write_page_raw(mtd, chip, buf, oob_required);
    else if (subpage)
        status = chip->ecc.write_subpage(mtd, chip, offset, data_len, buf, oob_required);
    else
        status = chip->ecc.write_page(mtd, chip, buf, oob_required);
    if (status < 0)
        return status;
    chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
    status = chip->waitfunc(mtd, chip);
    if ((status & NAND_STATUS_FAIL) && chip->error_status)
        status = chip->error_status(mtd, chip, FL_WRITING, status, page);
    if (status & NAND_STATUS_FAIL)
        return -EIO;
    return 0;
}

// Fills the staging out-of-band buffer from the caller's bytes.
u8 *nand_fill_oob(struct mtd_device *mtd, u8 *oob, size_t len, struct mtd_oob_ops *ops)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    memset(chip->oob_buf, 0xff, mtd->oobsize);
    oob_walk(chip, ops, len, [&](u32 at, size_t n) {
        memcpy(chip->oob_buf + at, oob, n);
        oob += n;
    });
    return oob;
}

int nand_do_write_ops(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    u32 writelen = (u32)ops->len;
    u32 oobwritelen = (u32)ops->ooblen;
    u32 oobmaxlen = ops->mode == MTD_OPS_AUTO_OOB ? chip->ecc.layout->oobavail : mtd->oobsize;
    u8 *oob = ops->oobbuf;
    const u8 *buf = ops->datbuf;
    int ret = 0;
    int oob_required = oob ? 1 : 0;
    ops->retlen = 0;
    if (!writelen)
        return 0;
    if ((to & (chip->subpage_size - 1)) || (ops->len & (chip->subpage_size - 1))) {
        printk(KERN_NOTICE "nand: %s: attempt to write non page aligned data\n", "nand_do_write_ops");
        return -EINVAL;
    }
    int column = (int)(to & (mtd->writesize - 1));
    int chipnr = (int)(to >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    if (nand_check_wp(mtd)) {
        ret = -EIO;
        goto err_out;
    }
    {
        int realpage = (int)(to >> chip->page_shift);
        int page = realpage & chip->page_mask;
        int blockmask = (1 << (chip->block_shift - chip->page_shift)) - 1;
        if (to <= ((loff_t)chip->cached_page << chip->page_shift) &&
            ((loff_t)chip->cached_page << chip->page_shift) < (to + (loff_t)ops->len))
            chip->cached_page = -1;
        if (oob && ops->ooboffs && (ops->ooboffs + ops->ooblen > oobmaxlen)) {
            ret = -EINVAL;
            goto err_out;
        }
        (void)blockmask;
        while (1) {
            int bytes = (int)mtd->writesize;
            const u8 *wbuf = buf;
            bool use_bufpoi;
            int part_pagewr = (column || writelen < mtd->writesize);
            if (part_pagewr)
                use_bufpoi = true;
            else
                use_bufpoi = !buffer_addressable(chip, buf);
            if (use_bufpoi) {
                if (part_pagewr)
                    bytes = (int)mtd->writesize - column < (int)writelen ? (int)mtd->writesize - column
                                                                          : (int)writelen;
                chip->cached_page = -1;
                memset(chip->buffers->data_buf, 0xff, mtd->writesize);
                memcpy(&chip->buffers->data_buf[column], buf, bytes);
                wbuf = chip->buffers->data_buf;
            }
            if (oob) {
                size_t len = oobwritelen < oobmaxlen ? oobwritelen : oobmaxlen;
                oob = nand_fill_oob(mtd, oob, len, ops);
                oobwritelen -= (u32)len;
            } else {
                memset(chip->oob_buf, 0xff, mtd->oobsize);
            }
            ret = chip->write_page(mtd, chip, column, bytes, wbuf, oob_required, page, ops->mode == MTD_OPS_RAW);
            if (ret)
                break;
            writelen -= bytes;
            if (!writelen)
                break;
            column = 0;
            buf += bytes;
            realpage++;
            page = realpage & chip->page_mask;
            if (!page) {
                chipnr++;
                chip->select_chip(mtd, -1);
                chip->select_chip(mtd, chipnr);
            }
        }
    }
    ops->retlen = ops->len - writelen;
    if (oob)
        ops->oobretlen = ops->ooblen;
err_out:
    chip->select_chip(mtd, -1);
    return ret;
}

int panic_nand_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    struct mtd_oob_ops ops = {};
    for (int i = 0; i < 400; i++) {
        if (chip->ready ? chip->ready(mtd) : (chip->read_byte(mtd) & NAND_STATUS_READY))
            break;
        __udelay(1000);
    }
    chip->controller->active = chip;
    chip->state = FL_WRITING;
    ops.len = len;
    ops.datbuf = const_cast<u8 *>(buf);
    ops.mode = MTD_OPS_PLACE_OOB;
    int ret = nand_do_write_ops(mtd, to, &ops);
    *retlen = ops.retlen;
    return ret;
}

int nand_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    struct mtd_oob_ops ops = {};
    nand_get_device(mtd, FL_WRITING);
    ops.len = len;
    ops.datbuf = const_cast<u8 *>(buf);
    ops.mode = MTD_OPS_PLACE_OOB;
    int ret = nand_do_write_ops(mtd, to, &ops);
    *retlen = ops.retlen;
    nand_release_device(mtd);
    return ret;
}

int nand_write_oob_std(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    chip->cmdfunc(mtd, NAND_CMD_SEQIN, mtd->writesize, page);
    chip->write_buf(mtd, chip->oob_buf, mtd->oobsize);
    chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
    int status = chip->waitfunc(mtd, chip);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_write_oob_syndrome(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    int chunk = chip->ecc.step_bytes + chip->ecc.pre_pad + chip->ecc.post_pad;
    int eccsize = chip->ecc.step_size, length = mtd->oobsize;
    int steps = chip->ecc.steps;
    const u8 *bufpoi = chip->oob_buf;
    int pos;
    if (!chip->ecc.pre_pad && !chip->ecc.post_pad) {
        pos = steps * (eccsize + chunk);
        steps = 0;
    } else {
        pos = eccsize;
    }
    chip->cmdfunc(mtd, NAND_CMD_SEQIN, pos, page);
    for (int i = 0; i < steps; i++) {
        if (i) {
            if (mtd->writesize <= 512) {
                u32 fill = 0xFFFFFFFF;
                int len = eccsize;
                while (len > 0) {
                    int num = len < 4 ? len : 4;
                    chip->write_buf(mtd, reinterpret_cast<u8 *>(&fill), num);
                    len -= num;
                }
            } else {
                pos = eccsize + i * (eccsize + chunk);
                chip->cmdfunc(mtd, NAND_CMD_RNDIN, pos, -1);
            }
        }
        int len = chunk < length ? chunk : length;
        chip->write_buf(mtd, bufpoi, len);
        bufpoi += len;
        length -= len;
    }
    if (length > 0)
        chip->write_buf(mtd, bufpoi, length);
    chip->cmdfunc(mtd, NAND_CMD_PAGEPROG, -1, -1);
    int status = chip->waitfunc(mtd, chip);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int nand_do_write_oob(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int len = ops->mode == MTD_OPS_AUTO_OOB ? chip->ecc.layout->oobavail : mtd->oobsize;
    if ((ops->ooboffs + ops->ooblen) > (size_t)len)
        return -EINVAL;
    if (ops->ooboffs >= (u32)len)
        return -EINVAL;
    if (to >= (loff_t)mtd->size ||
        ops->ooboffs + ops->ooblen > ((mtd->size >> chip->page_shift) - (to >> chip->page_shift)) * len)
        return -EINVAL;
    int chipnr = (int)(to >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    int page = (int)(to >> chip->page_shift);
    chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
    if (nand_check_wp(mtd)) {
        chip->select_chip(mtd, -1);
        return -EROFS;
    }
    if (page == chip->cached_page)
        chip->cached_page = -1;
    nand_fill_oob(mtd, ops->oobbuf, ops->ooblen, ops);
    int status;
    if (ops->mode == MTD_OPS_RAW)
        status = chip->ecc.write_oob_raw(mtd, chip, page & chip->page_mask);
    else
        status = chip->ecc.write_oob(mtd, chip, page & chip->page_mask);
    chip->select_chip(mtd, -1);
    if (status)
        return status;
    ops->oobretlen = ops->ooblen;
    return 0;
}

int nand_write_oob(struct mtd_device *mtd, loff_t to, struct mtd_oob_ops *ops)
{
    ops->retlen = 0;
    if (ops->datbuf && (to + (loff_t)ops->len) > (loff_t)mtd->size)
        return -EINVAL;
    if (ops->mode != MTD_OPS_PLACE_OOB && ops->mode != MTD_OPS_AUTO_OOB && ops->mode != MTD_OPS_RAW)
        return -ENOTSUPP;
    nand_get_device(mtd, FL_WRITING);
    int ret = !ops->datbuf ? nand_do_write_oob(mtd, to, ops) : nand_do_write_ops(mtd, to, ops);
    nand_release_device(mtd);
    return ret;
}

int nand_erase(struct mtd_device *mtd, struct erase_info *instr) { return nand_erase_nand(mtd, instr, 0); }

void nand_sync(struct mtd_device *mtd)
{
    nand_get_device(mtd, FL_SYNCING);
    nand_release_device(mtd);
}

int nand_block_isbad(struct mtd_device *mtd, loff_t offs) { return nand_block_checkbad(mtd, offs, 1, 0); }

int nand_block_isreserved(struct mtd_device *mtd, loff_t ofs)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (!chip->bbt)
        return 0;
    return nand_isreserved_bbt(mtd, ofs);
}

int nand_block_markbad(struct mtd_device *mtd, loff_t ofs)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int ret = nand_block_isbad(mtd, ofs);
    if (ret) {
        if (ret > 0)
            return 0;
        return ret;
    }
    int res = 0;
    if (!(chip->bbt_options & NAND_BBT_NO_MARKER_WRITE)) {
        struct erase_info einfo = {};
        einfo.mtd = mtd;
        einfo.addr = ofs;
        einfo.len = 1ULL << chip->block_shift;
        (void)nand_erase_nand(mtd, &einfo, 0);
        nand_get_device(mtd, FL_WRITING);
        ret = chip->block_markbad(mtd, ofs);
        nand_release_device(mtd);
    }
    if (chip->bbt) {
        res = nand_markbad_bbt(mtd, ofs);
        if (!ret)
            ret = res;
    }
    if (!ret)
        mtd->ecc_stats.badblocks++;
    return ret;
}

int nand_suspend(struct mtd_device *mtd) { return nand_get_device(mtd, FL_PM_SUSPENDED); }

void nand_resume(struct mtd_device *mtd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (chip->state == FL_PM_SUSPENDED)
        nand_release_device(mtd);
    else
        printk(KERN_ERR "nand: %s called for a chip which is not in suspended state\n", "nand_resume");
}

void nand_shutdown(struct mtd_device *mtd) { nand_get_device(mtd, FL_SHUTDOWN); }

int nand_do_unlock(struct mtd_device *mtd, loff_t ofs, u64 len, int invert)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int page = (int)(ofs >> chip->page_shift);
    chip->cmdfunc(mtd, NAND_CMD_UNLOCK1, -1, page & chip->page_mask);
    page = (int)((ofs + (loff_t)len) >> chip->page_shift);
    chip->cmdfunc(mtd, NAND_CMD_UNLOCK2, -1, (page | invert) & chip->page_mask);
    int status = chip->waitfunc(mtd, chip);
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

bool block_aligned(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    u64 mask = (1ULL << chip->block_shift) - 1;
    return !((u64)ofs & mask) && !(len & mask);
}

}  // namespace

extern "C" {

int nand_erase_nand(struct mtd_device *mtd, struct erase_info *instr, int allowbbt)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int page, status, pages_per_block, ret, chipnr;
    if (!block_aligned(mtd, (loff_t)instr->addr, instr->len))
        return -EINVAL;
    nand_get_device(mtd, FL_ERASING);
    page = (int)(instr->addr >> chip->page_shift);
    chipnr = (int)(instr->addr >> chip->chip_shift);
    pages_per_block = 1 << (chip->block_shift - chip->page_shift);
    chip->select_chip(mtd, chipnr);
    u64 len = instr->len;
    if (nand_check_wp(mtd)) {
        instr->state = MTD_ERASE_FAILED;
        goto erase_exit;
    }
    instr->state = MTD_ERASING;
    while (len) {
        if (nand_block_checkbad(mtd, ((loff_t)page) << chip->page_shift, 0, allowbbt)) {
            printk(KERN_WARNING "nand: %s: attempt to erase a bad block at page 0x%08x\n", "nand_erase_nand",
                   page);
            instr->state = MTD_ERASE_FAILED;
            goto erase_exit;
        }
        if (page <= chip->cached_page && chip->cached_page < page + pages_per_block)
            chip->cached_page = -1;
        status = chip->erase(mtd, page & chip->page_mask);
        if ((status & NAND_STATUS_FAIL) && chip->error_status)
            status = chip->error_status(mtd, chip, FL_ERASING, status, page);
        if (status & NAND_STATUS_FAIL) {
            instr->state = MTD_ERASE_FAILED;
            instr->fail_addr = ((loff_t)page << chip->page_shift);
            goto erase_exit;
        }
        len -= (1ULL << chip->block_shift);
        page += pages_per_block;
        if (len && !(page & chip->page_mask)) {
            chipnr++;
            chip->select_chip(mtd, -1);
            chip->select_chip(mtd, chipnr);
        }
    }
    instr->state = MTD_ERASE_DONE;
erase_exit:
    ret = instr->state == MTD_ERASE_DONE ? 0 : -EIO;
    chip->select_chip(mtd, -1);
    nand_release_device(mtd);
    if (!ret)
        mtd_erase_callback(instr);
    return ret;
}

int nand_lock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (!block_aligned(mtd, ofs, len))
        return -EINVAL;
    nand_get_device(mtd, FL_LOCKING);
    int chipnr = (int)(ofs >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
    int ret;
    if (nand_check_wp(mtd)) {
        ret = -EIO;
    } else {
        int page = (int)(ofs >> chip->page_shift);
        chip->cmdfunc(mtd, NAND_CMD_LOCK, -1, page & chip->page_mask);
        int status = chip->waitfunc(mtd, chip);
        ret = (status & NAND_STATUS_FAIL) ? -EIO : nand_do_unlock(mtd, ofs, len, 0x1);
    }
    chip->select_chip(mtd, -1);
    nand_release_device(mtd);
    return ret;
}

int nand_unlock(struct mtd_device *mtd, loff_t ofs, u64 len)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (!block_aligned(mtd, ofs, len))
        return -EINVAL;
    if ((u64)ofs + len == mtd->size)
        len -= 1ULL << chip->block_shift;
    nand_get_device(mtd, FL_UNLOCKING);
    int chipnr = (int)(ofs >> chip->chip_shift);
    chip->select_chip(mtd, chipnr);
    chip->cmdfunc(mtd, NAND_CMD_RESET, -1, -1);
    int ret = nand_check_wp(mtd) ? -EIO : nand_do_unlock(mtd, ofs, len, 0);
    chip->select_chip(mtd, -1);
    nand_release_device(mtd);
    return ret;
}

int nand_scan_tail(struct mtd_device *mtd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    struct nand_ecc_ctrl *ecc = &chip->ecc;
    BUG_ON((chip->bbt_options & NAND_BBT_NO_MARKER_WRITE) && !(chip->bbt_options & NAND_BBT_ON_FLASH));
    if (!(chip->options & NAND_OPT_OWN_BUFFERS)) {
        struct nand_buffers *nbuf = static_cast<struct nand_buffers *>(
            kzalloc(sizeof(*nbuf) + mtd->writesize + mtd->oobsize * 3, GFP_KERNEL));
        if (!nbuf)
            return -ENOMEM;
        nbuf->ecc_calc = reinterpret_cast<u8 *>(nbuf + 1);
        nbuf->ecc_code = nbuf->ecc_calc + mtd->oobsize;
        nbuf->data_buf = nbuf->ecc_code + mtd->oobsize;
        chip->buffers = nbuf;
    } else if (!chip->buffers) {
        return -ENOMEM;
    }
    chip->oob_buf = chip->buffers->data_buf + mtd->writesize;

    if (!ecc->layout && ecc->mode != NAND_ECC_SOFTWARE_BCH) {
        switch (mtd->oobsize) {
        case 8: ecc->layout = &nand_oob_8; break;
        case 16: ecc->layout = &nand_oob_16; break;
        case 64: ecc->layout = &nand_oob_64; break;
        case 128: ecc->layout = &nand_oob_128; break;
        default:
            printk(KERN_WARNING "nand: No oob scheme defined for oobsize %d\n", mtd->oobsize);
            return -EINVAL;
        }
    }
    if (!chip->write_page)
        chip->write_page = nand_write_page;

    switch (ecc->mode) {
    case NAND_ECC_HW_OOB_AHEAD:
        if (!ecc->calculate || !ecc->correct || !ecc->hw_control) {
            printk(KERN_WARNING "nand: No ECC functions supplied; hardware ECC not possible\n");
            return -EINVAL;
        }
        if (!ecc->read_page)
            ecc->read_page = nand_read_page_hwecc_oob_first;
        [[fallthrough]];
    case NAND_ECC_HARDWARE:
        if (!ecc->read_page)
            ecc->read_page = nand_read_page_hwecc;
        if (!ecc->write_page)
            ecc->write_page = nand_write_page_hwecc;
        if (!ecc->read_page_raw)
            ecc->read_page_raw = nand_read_page_raw;
        if (!ecc->write_page_raw)
            ecc->write_page_raw = nand_write_page_raw;
        if (!ecc->read_oob)
            ecc->read_oob = nand_read_oob_std;
        if (!ecc->write_oob)
            ecc->write_oob = nand_write_oob_std;
        if (!ecc->read_subpage)
            ecc->read_subpage = nand_read_subpage;
        if (!ecc->write_subpage)
            ecc->write_subpage = nand_write_subpage_hwecc;
        [[fallthrough]];
    case NAND_ECC_HW_INTERLEAVED:
        if ((!ecc->calculate || !ecc->correct || !ecc->hw_control) &&
            (!ecc->read_page || ecc->read_page == nand_read_page_hwecc || !ecc->write_page ||
             ecc->write_page == nand_write_page_hwecc)) {
            printk(KERN_WARNING "nand: No ECC functions supplied; hardware ECC not possible\n");
            return -EINVAL;
        }
        if (!ecc->read_page)
            ecc->read_page = nand_read_page_syndrome;
        if (!ecc->write_page)
            ecc->write_page = nand_write_page_syndrome;
        if (!ecc->read_page_raw)
            ecc->read_page_raw = nand_read_page_raw_syndrome;
        if (!ecc->write_page_raw)
            ecc->write_page_raw = nand_write_page_raw_syndrome;
        if (!ecc->read_oob)
            ecc->read_oob = nand_read_oob_syndrome;
        if (!ecc->write_oob)
            ecc->write_oob = nand_write_oob_syndrome;
        if (mtd->writesize >= (u32)ecc->step_size) {
            if (!ecc->strength) {
                printk(KERN_WARNING "nand: Driver must set ecc.strength when using hardware ECC\n");
                return -EINVAL;
            }
            break;
        }
        printk(KERN_WARNING "nand: %d byte HW ECC not possible on %d byte page size, fallback to SW ECC\n",
               ecc->step_size, mtd->writesize);
        ecc->mode = NAND_ECC_SOFTWARE;
        [[fallthrough]];
    case NAND_ECC_SOFTWARE:
        ecc->calculate = nand_calculate_ecc;
        ecc->correct = nand_correct_data;
        ecc->read_page = nand_read_page_swecc;
        ecc->read_subpage = nand_read_subpage;
        ecc->write_page = nand_write_page_swecc;
        ecc->read_page_raw = nand_read_page_raw;
        ecc->write_page_raw = nand_write_page_raw;
        ecc->read_oob = nand_read_oob_std;
        ecc->write_oob = nand_write_oob_std;
        if (!ecc->step_size)
            ecc->step_size = 256;
        ecc->step_bytes = 3;
        ecc->strength = 1;
        break;
    case NAND_ECC_SOFTWARE_BCH:
        printk(KERN_WARNING "nand: CONFIG_MTD_NAND_ECC_BCH not enabled\n");
        return -EINVAL;
    case NAND_ECC_NONE:
        printk(KERN_WARNING "nand: NAND_ECC_NONE selected by board driver. This is not recommended!\n");
        ecc->read_page = nand_read_page_raw;
        ecc->write_page = nand_write_page_raw;
        ecc->read_oob = nand_read_oob_std;
        ecc->read_page_raw = nand_read_page_raw;
        ecc->write_page_raw = nand_write_page_raw;
        ecc->write_oob = nand_write_oob_std;
        ecc->step_size = mtd->writesize;
        ecc->step_bytes = 0;
        ecc->strength = 0;
        break;
    default:
        printk(KERN_WARNING "nand: Invalid NAND_ECC_MODE %d\n", ecc->mode);
        return -EINVAL;
    }
    if (!ecc->read_oob_raw)
        ecc->read_oob_raw = ecc->read_oob;
    if (!ecc->write_oob_raw)
        ecc->write_oob_raw = ecc->write_oob;

    ecc->layout->oobavail = 0;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && ecc->layout->oobfree[i].length; i++)
        ecc->layout->oobavail += ecc->layout->oobfree[i].length;
    mtd->oobavail = ecc->layout->oobavail;

    if (ecc->step_size && chip->required_ecc_step) {
        unsigned long corr = (unsigned long)mtd->writesize * ecc->strength / ecc->step_size;
        unsigned long ds_corr = (unsigned long)mtd->writesize * chip->required_ecc_strength / chip->required_ecc_step;
        if (corr < ds_corr || ecc->strength < chip->required_ecc_strength)
            printk(KERN_WARNING "nand: WARNING: %s: the ECC used on your system is too weak compared to the one required by the NAND chip\n",
                   mtd->name);
    }
    ecc->steps = mtd->writesize / ecc->step_size;
    if (ecc->steps * ecc->step_size != (int)mtd->writesize) {
        printk(KERN_WARNING "nand: Invalid ECC parameters\n");
        return -EINVAL;
    }
    ecc->total_bytes = ecc->steps * ecc->step_bytes;

    if (!(chip->options & NAND_OPT_NO_SUBPAGE_WRITE) && nand_is_slc(chip)) {
        switch (ecc->steps) {
        case 2: mtd->subpage_shift = 1; break;
        case 4:
        case 8:
        case 16: mtd->subpage_shift = 2; break;
        }
    }
    chip->subpage_size = mtd->writesize >> mtd->subpage_shift;
    chip->state = FL_READY;
    chip->cached_page = -1;
    if (ecc->mode == NAND_ECC_SOFTWARE && mtd->writesize > 512)
        chip->options |= NAND_OPT_SUBPAGE_READ;

    mtd->type = nand_is_slc(chip) ? MTD_NANDFLASH : MTD_MLCNANDFLASH;
    mtd->flags = (chip->options & NAND_OPT_ROM) ? 0 : MTD_WRITEABLE;
    mtd->_erase = nand_erase;
    mtd->_point = nullptr;
    mtd->_unpoint = nullptr;
    mtd->_read = nand_read;
    mtd->_write = nand_write;
    mtd->_panic_write = panic_nand_write;
    mtd->_read_oob = nand_read_oob;
    mtd->_write_oob = nand_write_oob;
    mtd->_sync = nand_sync;
    mtd->_lock = nullptr;
    mtd->_unlock = nullptr;
    mtd->_suspend = nand_suspend;
    mtd->_resume = nand_resume;
    mtd->_reboot = nand_shutdown;
    mtd->_block_isreserved = nand_block_isreserved;
    mtd->_block_isbad = nand_block_isbad;
    mtd->_block_markbad = nand_block_markbad;
    mtd->writebufsize = mtd->writesize;
    mtd->ecclayout = ecc->layout;
    mtd->ecc_strength = ecc->strength;
    mtd->ecc_step_size = ecc->step_size;
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = (ecc->strength * 3 + 3) / 4;
    if (chip->options & NAND_OPT_SKIP_BBT_SCAN)
        return 0;
    return chip->scan_bbt(mtd);
}

int nand_scan(struct mtd_device *mtd, int maxchips)
{
    int ret = nand_scan_ident(mtd, maxchips, nullptr);
    if (!ret)
        ret = nand_scan_tail(mtd);
    return ret;
}

void nand_release(struct mtd_device *mtd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    (void)mtd_device_unregister(mtd);
    kfree(chip->bbt);
    if (!(chip->options & NAND_OPT_OWN_BUFFERS))
        kfree(chip->buffers);
    if (chip->marker_descr && (chip->marker_descr->options & NAND_BBT_ALLOCATED))
        kfree(chip->marker_descr);
}

static int __init nand_base_init(void)
{
    led_trigger_register_simple("nand-disk", &nand_led_trigger);
    return 0;
}
device_initcall(nand_base_init);

}  // extern "C"
