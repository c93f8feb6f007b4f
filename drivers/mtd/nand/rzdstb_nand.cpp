// The chip's NAND flash controller: native sector commands through the
// 512-byte flash cache and the spare-area registers, hardware BCH or
// Hamming ECC, the boot loader's chip-select configuration kept or
// replaced, and one MTD device per NAND chip select.
#include <vexlo/completion.h>
#include <vexlo/err.h>
#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/ioport.h>
#include <vexlo/jiffies.h>
#include <vexlo/moduleparam.h>
#include <vexlo/mtd/nand.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/mtd/rzdstb_nand.h>
#include <vexlo/platform_device.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
bool rzd_pm_deep_sleep(void);
// Write protection of the flash; start-up turns it off before the driver
// registers.
int wp_on = 1;
}
component_param("rzdstb_nand", wp_on, wp_on, int, 0444);

namespace {

constexpr unsigned long kWindow = 0x90000000UL;
constexpr u32 kCtrlBase = 0x412800, kCtrlSize = 0x400;
constexpr u32 kCtrlPhys = 0x10412800;
constexpr u32 kL2Base = 0x411000;
constexpr u32 kL2Status = 0x00, kL2Clear = 0x08, kL2MaskStatus = 0x0c, kL2MaskSet = 0x10, kL2MaskClear = 0x14;
constexpr u32 kNandIrqBit = 1u << 24;
constexpr unsigned kNandIrq = 31;

enum : u32 {
    CMD_START = 0x04,
    CMD_EXT_ADDRESS = 0x08,
    CMD_ADDRESS = 0x0c,
    CS_NAND_SELECT = 0x14,
    CS_NAND_XOR = 0x18,
    SPARE_AREA_READ_OFS_0 = 0x20,
    SPARE_AREA_WRITE_OFS_0 = 0x30,
    ACC_CONTROL = 0x40,
    CONFIG = 0x48,
    TIMING_1 = 0x50,
    TIMING_2 = 0x54,
    FLASH_DEVICE_ID = 0x60,
    FLASH_DEVICE_ID_EXT = 0x64,
    INTFC_STATUS = 0x6c,
    ECC_CORR_EXT_ADDR = 0x70,
    ECC_CORR_ADDR = 0x74,
    ECC_UNC_EXT_ADDR = 0x78,
    ECC_UNC_ADDR = 0x7c,
    CORR_THRESHOLD = 0x84,
    SPARE_AREA_READ_OFS_10 = 0x130,
    SPARE_AREA_WRITE_OFS_10 = 0x140,
    FLASH_CACHE = 0x200,
};

enum : u32 {
    CMD_PAGE_READ = 1,
    CMD_SPARE_AREA_READ = 2,
    CMD_STATUS_READ = 3,
    CMD_PROGRAM_PAGE = 4,
    CMD_DEVICE_ID_READ = 7,
    CMD_BLOCK_ERASE = 8,
    CMD_FLASH_RESET = 9,
    CMD_PARAMETER_READ = 14,
};

constexpr u32 ACC_RD_ECC_EN = 1u << 31, ACC_WR_ECC_EN = 1u << 30, ACC_1K_SECTOR = 1u << 6;

u32 ctrl_rd(u32 reg) { return *(volatile u32 *)(kWindow + kCtrlBase + reg); }
void ctrl_wr(u32 reg, u32 v) { *(volatile u32 *)(kWindow + kCtrlBase + reg) = v; }
u32 l2_rd(u32 reg) { return *(volatile u32 *)(kWindow + kL2Base + reg); }
void l2_wr(u32 reg, u32 v) { *(volatile u32 *)(kWindow + kL2Base + reg) = v; }

u32 cs_reg(int cs, int idx)
{
    // idx: 0 access control, 1 configuration, 2 timing 1, 3 timing 2.
    static const u32 cs0[4] = {ACC_CONTROL, CONFIG, TIMING_1, TIMING_2};
    return cs == 0 ? cs0[idx] : 0xc0 + 16 * (cs - 1) + 4 * idx;
}

struct rzdstb_nand_cfg {
    u64 device_size;
    unsigned int block_size;
    unsigned int page_size;
    unsigned int spare_area_size;
    unsigned int device_width;
    unsigned int col_adr_bytes;
    unsigned int blk_adr_bytes;
    unsigned int ful_adr_bytes;
    unsigned int sector_size_1k;
    unsigned int ecc_level;
    u32 acc_control;
    u32 config;
    u32 timing_1;
    u32 timing_2;
};

struct rzdstb_nand_host {
    struct nand_chip chip;
    struct mtd_device mtd;
    struct platform_device *pdev;
    int cs;
    unsigned int last_cmd;
    unsigned int last_byte;
    u64 last_addr;
    struct rzdstb_nand_cfg hwcfg;
};

struct rzdstb_nand_ctrl {
    struct nand_controller controller;
    unsigned int irq;
    unsigned int cmd_pending;
    struct completion done;
    u32 nand_cs_nand_select;
    u32 nand_cs_nand_xor;
    u32 corr_stat_threshold;
    u32 hif_intr2;
} ctrl;

struct rzdstb_exception_entry {
    const char *name;
    u8 id[7];
    int idlen;
    unsigned int chipsize;
    unsigned int writesize;
    unsigned int erasesize;
    unsigned int oobsize;
    int chipoptions;
    int badblockpos;
};

const struct rzdstb_exception_entry rzdstb_exceptions_list[] = {
    {"Micron MT29F16G08ABABA", {0x2c, 0x48, 0x00, 0x26, 0x89}, 5, 2048, 4096, 512 << 10, 224, 0, 0},
    {"Micron MT29F16G08CBABA", {0x2c, 0x48, 0x04, 0x46, 0x85}, 5, 2048, 4096, 1 << 20, 224, 0, 0},
    {"Micron MT29F16G08MAA", {0x2c, 0xd5, 0x94, 0x3e, 0x74}, 5, 2048, 4096, 512 << 10, 218, 0, 0},
    {"Micron MT29F32G08CBACA", {0x2c, 0x68, 0x04, 0x4a, 0xa9}, 5, 4096, 4096, 1 << 20, 224, 0, 0},
    {"Micron MT29F64G08CBAAA", {0x2c, 0x88, 0x04, 0x4b, 0xa9}, 5, 8192, 8192, 2 << 20, 448, 0, 0},
    {"Micron MT29F256G08CJAAA", {0x2c, 0xa8, 0x05, 0xcb, 0xa9}, 5, 32768, 8192, 2 << 20, 448, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0},
};

struct nand_ecclayout rzdstb_nand_dummy_layout = {
    .eccbytes = 16,
    .eccpos = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
};

struct nand_flash_id_entry rzdstb_empty_flash_table[] = {{}};

struct rzdstb_nand_host *host_of(struct mtd_device *mtd)
{
    return static_cast<struct rzdstb_nand_host *>(mtd_to_nand(mtd)->priv);
}

irqreturn_t rzdstb_nand_irq(int irq, void *data)
{
    if ((l2_rd(kL2Status) & kNandIrqBit) && !(l2_rd(kL2MaskStatus) & kNandIrqBit)) {
        l2_wr(kL2Clear, kNandIrqBit);
        complete(&ctrl.done);
        return IRQ_HANDLED;
    }
    return IRQ_NONE;
}

int rzdstb_nand_waitfunc(struct mtd_device *mtd, struct nand_chip *chip)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    if (ctrl.cmd_pending && wait_for_completion_timeout(&ctrl.done, msecs_to_jiffies(100)) <= 0) {
        printk(KERN_ERR "timeout waiting for command %u (%ld)\n", host->last_cmd, (long)(ctrl_rd(CMD_START) >> 24));
        printk(KERN_ERR "irq status %08lx, intfc status %08lx\n", (unsigned long)l2_rd(kL2Status),
               (unsigned long)ctrl_rd(INTFC_STATUS));
    }
    ctrl.cmd_pending = 0;
    return ctrl_rd(INTFC_STATUS) & 0xff;
}

// Starts one native command at the host's last address. The completion is
// re-armed first, so a late interrupt of an earlier command that timed out
// cannot pass for this one's end.
void rzdstb_nand_send_cmd(struct rzdstb_nand_host *host, u32 cmd, u64 addr)
{
    ctrl_wr(CMD_EXT_ADDRESS, (u32)((host->cs << 16) | ((addr >> 32) & 0xffff)));
    ctrl_wr(CMD_ADDRESS, (u32)addr);
    BUG_ON(ctrl.cmd_pending != 0);
    ctrl.cmd_pending = cmd;
    reinit_completion(&ctrl.done);
    ctrl_wr(CMD_START, cmd << 24);
}

void rzdstb_nand_cmd_ctrl(struct mtd_device *mtd, int dat, unsigned int ctrl_bits) {}

void rzdstb_nand_cmdfunc(struct mtd_device *mtd, unsigned command, int column, int page_addr)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    struct rzdstb_nand_host *host = host_of(mtd);
    u64 addr = page_addr < 0 ? 0 : (u64)page_addr << chip->page_shift;
    int native_cmd = 0;
    host->last_cmd = command;
    host->last_byte = 0;
    switch (command) {
    case NAND_CMD_RESET:
        native_cmd = CMD_FLASH_RESET;
        break;
    case NAND_CMD_STATUS:
        native_cmd = CMD_STATUS_READ;
        break;
    case NAND_CMD_READID:
        native_cmd = CMD_DEVICE_ID_READ;
        addr = (u64)column;
        break;
    case NAND_CMD_READOOB:
        native_cmd = CMD_SPARE_AREA_READ;
        break;
    case NAND_CMD_ERASE1:
        native_cmd = CMD_BLOCK_ERASE;
        break;
    case NAND_CMD_PARAM:
        native_cmd = CMD_PARAMETER_READ;
        addr = (u64)column;
        break;
    }
    host->last_addr = addr;
    if (!native_cmd)
        return;
    rzdstb_nand_send_cmd(host, native_cmd, addr);
    rzdstb_nand_waitfunc(mtd, chip);
}

u8 rzdstb_nand_read_byte(struct mtd_device *mtd)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    u8 ret = 0;
    unsigned int i = host->last_byte;
    switch (host->last_cmd) {
    case NAND_CMD_STATUS:
        ret = (u8)(ctrl_rd(INTFC_STATUS) & 0xff);
        if (wp_on)
            ret |= NAND_STATUS_WP;
        break;
    case NAND_CMD_READID:
        if (i < 8)
            ret = (u8)(ctrl_rd(i < 4 ? FLASH_DEVICE_ID : FLASH_DEVICE_ID_EXT) >> (24 - ((i & 3) << 3)));
        break;
    case NAND_CMD_READOOB:
        if (i < 32) {
            u32 reg = i < 16 ? SPARE_AREA_READ_OFS_0 + (i & ~3u) : SPARE_AREA_READ_OFS_10 + ((i - 16) & ~3u);
            ret = (u8)(ctrl_rd(reg) >> (24 - ((i & 3) << 3)));
        } else {
            ret = 0x77;
        }
        break;
    case NAND_CMD_PARAM:
        if (i < 512)
            ret = (u8)(ctrl_rd(FLASH_CACHE + (i & ~3u)) >> (24 - ((i & 3) << 3)));
        break;
    }
    host->last_byte = i + 1;
    return ret;
}

void rzdstb_nand_read_buf(struct mtd_device *mtd, u8 *buf, int len)
{
    for (int i = 0; i < len; i++)
        buf[i] = rzdstb_nand_read_byte(mtd);
}

// Spare bytes one 512-byte sector carries: its share of the page's OOB,
// the whole ECC sector's on the first half of a 1 KiB sector.
int spare_bytes_per_sector(struct rzdstb_nand_host *host, struct mtd_device *mtd, int trans, int sector)
{
    int n = (int)(mtd->oobsize / trans) << host->hwcfg.sector_size_1k;
    if (n > 32)
        n = 32;
    if (host->hwcfg.sector_size_1k && (sector & 1))
        n = n > 32 ? n - 32 : 0;
    return n;
}

void rzdstb_nand_read_by_pio(struct mtd_device *mtd, struct nand_chip *chip, u64 addr, int trans, u32 *buf, u8 *oob)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    for (int i = 0; i < trans; i++, addr += 512) {
        rzdstb_nand_send_cmd(host, CMD_PAGE_READ, addr);
        rzdstb_nand_waitfunc(mtd, chip);
        if (buf) {
            for (int j = 0; j < 128; j++, buf++)
                *buf = ctrl_rd(FLASH_CACHE + j * 4);
        }
        if (oob) {
            int n = spare_bytes_per_sector(host, mtd, trans, i);
            for (int j = 0; j < n; j++) {
                u32 reg = j < 16 ? SPARE_AREA_READ_OFS_0 + (j & ~3) : SPARE_AREA_READ_OFS_10 + ((j - 16) & ~3);
                oob[j] = (u8)(ctrl_rd(reg) >> (24 - ((j & 3) << 3)));
            }
            oob += n;
        }
    }
}

void set_ecc(struct rzdstb_nand_host *host, bool on, bool write)
{
    u32 reg = cs_reg(host->cs, 0);
    u32 acc = ctrl_rd(reg);
    u32 bit = write ? ACC_WR_ECC_EN : ACC_RD_ECC_EN;
    if (on) {
        acc |= bit;
        acc = (acc & ~(0xfu << 16)) | ((host->hwcfg.ecc_level & 0xf) << 16);
    } else {
        acc &= ~bit;
        if (!write)
            acc &= ~(0xfu << 16);
    }
    ctrl_wr(reg, acc);
}

bool hamming(const struct rzdstb_nand_cfg &cfg)
{
    return !cfg.sector_size_1k && cfg.spare_area_size == 16 && cfg.ecc_level == 15;
}

// An error is recorded when either word of its address register pair is
// set: the controller marks the extended word, so the first sector of chip
// select 0 (address 0) is not taken for "no error".
bool err_recorded(u32 ext_reg, u32 addr_reg) { return ctrl_rd(ext_reg) || ctrl_rd(addr_reg); }
u64 err_address(u32 ext_reg, u32 addr_reg)
{
    return ((u64)(ctrl_rd(ext_reg) & 0xffff) << 32) | ctrl_rd(addr_reg);
}

// Reads one page's sectors; returns the corrected-bit figure (the
// controller's correction threshold when it reported a correction) or 0.
int rzdstb_nand_read(struct mtd_device *mtd, struct nand_chip *chip, u64 addr, int trans, u32 *buf, u8 *oob)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    int bitflips = 0;
    ctrl_wr(ECC_UNC_EXT_ADDR, 0);
    ctrl_wr(ECC_UNC_ADDR, 0);
    ctrl_wr(ECC_CORR_EXT_ADDR, 0);
    ctrl_wr(ECC_CORR_ADDR, 0);
    ctrl_wr(CMD_EXT_ADDRESS, (u32)((host->cs << 16) | ((addr >> 32) & 0xffff)));
    if (oob)
        memset(oob, 0x99, mtd->oobsize);
    rzdstb_nand_read_by_pio(mtd, chip, addr, trans, buf, oob);

    if (err_recorded(ECC_UNC_EXT_ADDR, ECC_UNC_ADDR)) {
        u64 err_addr = err_address(ECC_UNC_EXT_ADDR, ECC_UNC_ADDR);
        if (!hamming(host->hwcfg)) {
            // An erased page with a few flipped bits fails BCH; count the
            // zero bits of a raw read before calling it uncorrectable.
            unsigned k = host->hwcfg.sector_size_1k;
            set_ecc(host, false, false);
            int sectors = (int)(mtd->writesize / 512);
            rzdstb_nand_read_by_pio(mtd, chip, addr & ~((u64)mtd->writesize - 1), sectors,
                                    reinterpret_cast<u32 *>(chip->buffers->data_buf), chip->oob_buf);
            set_ecc(host, true, false);
            int threshold = (int)(3 * (host->hwcfg.ecc_level << k) + 2) / 4;
            int data_len = 512 << k, oob_len = (int)host->hwcfg.spare_area_size << k;
            bool erased = true;
            for (int s = 0; s < (int)(mtd->writesize / data_len); s++) {
                const u8 *d = chip->buffers->data_buf + s * data_len;
                const u8 *o = chip->oob_buf + s * oob_len;
                int zo = 0, zd = 0;
                for (int b = 0; b < oob_len && s * oob_len + b < (int)mtd->oobsize; b++)
                    zo += 8 - __builtin_popcount(o[b]);
                for (int b = 0; b < data_len; b++)
                    zd += 8 - __builtin_popcount(d[b]);
                if (zo || zd)
                    printk(KERN_WARNING "bitflips oob(%d) data(%d) at 0x%llx\n", zo, zd,
                           (unsigned long long)(addr + s * data_len));
                if (zo + zd >= threshold)
                    erased = false;
            }
            chip->cached_page = -1;
            if (erased) {
                printk(KERN_WARNING "bitflips in apparent erased page at 0x%llx\n", (unsigned long long)addr);
                if (buf)
                    memset(buf, 0xff, 512 * trans);
                if (oob)
                    memset(oob, 0xff, mtd->oobsize);
                return 0;
            }
        }
        printk(KERN_WARNING "uncorrectable error at 0x%llx\n", (unsigned long long)err_addr);
        mtd->ecc_stats.errors++;
    } else if (err_recorded(ECC_CORR_EXT_ADDR, ECC_CORR_ADDR)) {
        u64 err_addr = err_address(ECC_CORR_EXT_ADDR, ECC_CORR_ADDR);
        printk(KERN_INFO "corrected error at 0x%llx\n", (unsigned long long)err_addr);
        mtd->ecc_stats.corrected++;
        // The controller reports a sector only once its corrections reach
        // the threshold register's count: hand that count on, so the MTD
        // layer tells the caller to scrub the block.
        bitflips = (int)(ctrl_rd(CORR_THRESHOLD) & 0x1f);
        if (bitflips < (int)mtd->bitflip_threshold)
            bitflips = (int)mtd->bitflip_threshold;
    }
    return bitflips;
}

int rzdstb_nand_read_page(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    return rzdstb_nand_read(mtd, chip, host->last_addr, (int)(mtd->writesize >> 9), reinterpret_cast<u32 *>(buf),
                            oob_required ? chip->oob_buf : nullptr);
}

int rzdstb_nand_read_page_raw(struct mtd_device *mtd, struct nand_chip *chip, u8 *buf, int oob_required, int page)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    set_ecc(host, false, false);
    int ret = rzdstb_nand_read(mtd, chip, host->last_addr, (int)(mtd->writesize >> 9),
                               reinterpret_cast<u32 *>(buf), oob_required ? chip->oob_buf : nullptr);
    set_ecc(host, true, false);
    return ret;
}

int rzdstb_nand_read_oob(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    return rzdstb_nand_read(mtd, chip, (u64)page << chip->page_shift, (int)(mtd->writesize >> 9), nullptr,
                            chip->oob_buf);
}

int rzdstb_nand_read_oob_raw(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    set_ecc(host, false, false);
    rzdstb_nand_read(mtd, chip, (u64)page << chip->page_shift, (int)(mtd->writesize >> 9), nullptr, chip->oob_buf);
    set_ecc(host, true, false);
    return 0;
}

int rzdstb_nand_read_subpage(struct mtd_device *mtd, struct nand_chip *chip, u32 data_offs, u32 readlen, u8 *bufpoi,
                             int page)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    return rzdstb_nand_read(mtd, chip, host->last_addr + data_offs, (int)(readlen >> 9),
                            reinterpret_cast<u32 *>(bufpoi + data_offs), nullptr);
}

int rzdstb_nand_write(struct mtd_device *mtd, struct nand_chip *chip, u64 addr, const u32 *buf, const u8 *oob)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    int trans = (int)(mtd->writesize >> 9);
    u32 *bounce = nullptr;
    if (buf && (reinterpret_cast<unsigned long>(buf) & 3)) {
        // Copying through an aligned buffer keeps the cache words whole.
        printk(KERN_WARNING "unaligned buffer: %p\n", buf);
        bounce = static_cast<u32 *>(kmalloc(mtd->writesize, GFP_KERNEL));
        if (!bounce)
            return -ENOMEM;
        memcpy(bounce, buf, mtd->writesize);
        buf = bounce;
    }
    for (int i = 0; i < 4; i++) {
        ctrl_wr(SPARE_AREA_WRITE_OFS_0 + i * 4, 0xffffffff);
        ctrl_wr(SPARE_AREA_WRITE_OFS_10 + i * 4, 0xffffffff);
    }
    ctrl_wr(CMD_EXT_ADDRESS, (u32)((host->cs << 16) | ((addr >> 32) & 0xffff)));
    int ret = 0;
    for (int i = 0; i < trans; i++, addr += 512) {
        if (buf) {
            for (int j = 0; j < 128; j++, buf++)
                ctrl_wr(FLASH_CACHE + j * 4, *buf);
        } else if (oob) {
            for (int j = 0; j < 128; j++)
                ctrl_wr(FLASH_CACHE + j * 4, 0xffffffff);
        }
        if (oob) {
            int n = spare_bytes_per_sector(host, mtd, trans, i);
            for (int j = 0; j < n; j += 4) {
                u32 w = 0;
                for (int b = 0; b < 4; b++)
                    w |= (u32)(j + b < n ? oob[j + b] : 0xff) << (24 - 8 * b);
                ctrl_wr(j < 16 ? SPARE_AREA_WRITE_OFS_0 + j : SPARE_AREA_WRITE_OFS_10 + (j - 16), w);
            }
            oob += n;
        }
        rzdstb_nand_send_cmd(host, CMD_PROGRAM_PAGE, addr);
        int status = rzdstb_nand_waitfunc(mtd, chip);
        if (status & NAND_STATUS_FAIL) {
            printk(KERN_INFO "program failed at %llx\n", (unsigned long long)addr);
            ret = -EIO;
            break;
        }
    }
    kfree(bounce);
    return ret;
}

int rzdstb_nand_write_page(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    return rzdstb_nand_write(mtd, chip, host->last_addr, reinterpret_cast<const u32 *>(buf),
                             oob_required ? chip->oob_buf : nullptr);
}

int rzdstb_nand_write_page_raw(struct mtd_device *mtd, struct nand_chip *chip, const u8 *buf, int oob_required)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    set_ecc(host, false, true);
    int ret = rzdstb_nand_write(mtd, chip, host->last_addr, reinterpret_cast<const u32 *>(buf),
                                oob_required ? chip->oob_buf : nullptr);
    set_ecc(host, true, true);
    return ret;
}

int rzdstb_nand_write_oob(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    return rzdstb_nand_write(mtd, chip, (u64)page << chip->page_shift, nullptr, chip->oob_buf);
}

int rzdstb_nand_write_oob_raw(struct mtd_device *mtd, struct nand_chip *chip, int page)
{
    struct rzdstb_nand_host *host = host_of(mtd);
    set_ecc(host, false, true);
    int ret = rzdstb_nand_write(mtd, chip, (u64)page << chip->page_shift, nullptr, chip->oob_buf);
    set_ecc(host, true, true);
    return ret;
}

int rzdstb_nand_erase(struct mtd_device *mtd, int page)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    chip->cmdfunc(mtd, NAND_CMD_ERASE1, -1, page);
    return chip->waitfunc(mtd, chip);
}

int fls64_u(u64 v) { return v ? 64 - __builtin_clzll(v) : 0; }

const unsigned int block_sizes[] = {16, 128, 8, 512, 256, 1024, 2048};
const unsigned int page_sizes[] = {512, 2048, 4096, 8192};

void rzdstb_nand_print_cfg(char *buf, size_t len, const struct rzdstb_nand_cfg *cfg)
{
    int n = snprintf(buf, len, "%lluMiB total, %uKiB blocks, %u%s pages, %uB OOB, %u-bit",
                     (unsigned long long)(cfg->device_size >> 20), cfg->block_size >> 10,
                     cfg->page_size >= 1024 ? cfg->page_size >> 10 : cfg->page_size,
                     cfg->page_size >= 1024 ? "KiB" : "B", cfg->spare_area_size, cfg->device_width);
    if (cfg->sector_size_1k)
        snprintf(buf + n, len - n, ", BCH-%u (1KiB sector)", cfg->ecc_level << 1);
    else if (cfg->spare_area_size == 16 && cfg->ecc_level == 15)
        snprintf(buf + n, len - n, ", Hamming ECC");
    else
        snprintf(buf + n, len - n, ", BCH-%u\n", cfg->ecc_level);
}

void rzdstb_nand_read_cfg(struct rzdstb_nand_host *host, struct rzdstb_nand_cfg *cfg)
{
    u32 config = ctrl_rd(cs_reg(host->cs, 1));
    u32 acc = ctrl_rd(cs_reg(host->cs, 0));
    unsigned blk = (config >> 28) & 7;
    cfg->block_size = (blk < 7 ? block_sizes[blk] : 128) << 10;
    cfg->device_size = (4ULL << 20) << ((config >> 24) & 0xf);
    cfg->device_width = (config & (1u << 23)) ? 16 : 8;
    cfg->page_size = page_sizes[(config >> 20) & 3];
    cfg->ful_adr_bytes = (config >> 16) & 7;
    cfg->col_adr_bytes = (config >> 12) & 7;
    cfg->blk_adr_bytes = (config >> 8) & 7;
    cfg->spare_area_size = acc & 0x3f;
    cfg->sector_size_1k = (acc & ACC_1K_SECTOR) ? 1 : 0;
    cfg->ecc_level = (acc >> 16) & 0xf;
    cfg->acc_control = acc;
    cfg->config = config;
    cfg->timing_1 = ctrl_rd(cs_reg(host->cs, 2));
    cfg->timing_2 = ctrl_rd(cs_reg(host->cs, 3));
}

int index_of(const unsigned int *table, int n, unsigned int v)
{
    for (int i = 0; i < n; i++)
        if (table[i] == v)
            return i;
    return -1;
}

void rzdstb_nand_setup_dev(struct rzdstb_nand_host *host)
{
    struct mtd_device *mtd = &host->mtd;
    struct nand_chip *chip = &host->chip;
    struct rzdstb_nand_cfg orig, *cfg = &host->hwcfg;
    char msg[128];
    rzdstb_nand_read_cfg(host, &orig);
    *cfg = orig;

    struct rzdstb_nand_cfg want = {};
    want.device_size = mtd->size;
    want.block_size = mtd->erasesize;
    want.page_size = mtd->writesize;
    want.device_width = (chip->options & NAND_OPT_BUS16) ? 16 : 8;
    want.col_adr_bytes = 2;
    if (mtd->writesize > 512)
        want.blk_adr_bytes = mtd->size > (256ULL << 20) ? 3 : 2;
    else
        want.blk_adr_bytes = mtd->size > (64ULL << 20) ? 3 : 2;
    want.ful_adr_bytes = want.blk_adr_bytes + 2;
    want.spare_area_size = mtd->oobsize / (mtd->writesize >> 9);
    if (want.spare_area_size > 32)
        want.spare_area_size = 32;

    if (orig.device_size == want.device_size && orig.block_size == want.block_size &&
        orig.page_size == want.page_size && orig.device_width == want.device_width &&
        orig.col_adr_bytes == want.col_adr_bytes && orig.blk_adr_bytes == want.blk_adr_bytes &&
        orig.ful_adr_bytes == want.ful_adr_bytes &&
        (orig.spare_area_size == want.spare_area_size ||
         (orig.spare_area_size > 26 && orig.spare_area_size <= want.spare_area_size))) {
        mtd->oobsize = (mtd->writesize >> 9) * want.spare_area_size;
        rzdstb_nand_print_cfg(msg, sizeof(msg), cfg);
        printk(KERN_INFO "%s\n", msg);
    } else {
        want.sector_size_1k = mtd->writesize >= 1024 ? 1 : 0;
        if (want.spare_area_size > 20)
            want.ecc_level = 12;
        else if (chip->bad_marker_pos == 5)
            want.ecc_level = 5;
        else
            want.ecc_level = 8;
        u32 config = 0;
        int bi = index_of(block_sizes, 7, want.block_size >> 10);
        if (bi < 0)
            printk(KERN_WARNING "invalid block size %u\n", want.block_size);
        else
            config |= (u32)bi << 28;
        int pi = index_of(page_sizes, 4, want.page_size);
        if (pi < 0)
            printk(KERN_WARNING "invalid page size %u\n", want.page_size);
        else
            config |= (u32)pi << 20;
        int ds = fls64_u(want.device_size) - 1 - 22;
        if (ds < 0)
            printk(KERN_WARNING "invalid device size 0x%llx\n", (unsigned long long)want.device_size);
        else
            config |= (u32)ds << 24;
        if (want.device_width == 16)
            config |= 1u << 23;
        config |= want.ful_adr_bytes << 16 | want.col_adr_bytes << 12 | want.blk_adr_bytes << 8;
        ctrl_wr(cs_reg(host->cs, 1), config);
        u32 acc = ctrl_rd(cs_reg(host->cs, 0));
        acc |= ACC_RD_ECC_EN | ACC_WR_ECC_EN;
        acc &= ~(0x3fu | ACC_1K_SECTOR | (0xfu << 16));
        acc |= want.spare_area_size | (want.sector_size_1k ? ACC_1K_SECTOR : 0) | (want.ecc_level << 16);
        ctrl_wr(cs_reg(host->cs, 0), acc);
        ctrl_wr(CORR_THRESHOLD, (((want.ecc_level << want.sector_size_1k) * 3 + 2) / 4) & 0x1f);
        rzdstb_nand_read_cfg(host, cfg);
        char was[128];
        rzdstb_nand_print_cfg(msg, sizeof(msg), cfg);
        if (ctrl_rd(CS_NAND_SELECT) & (1u << (8 + host->cs))) {
            rzdstb_nand_print_cfg(was, sizeof(was), &orig);
            printk(KERN_WARNING "overriding bootloader settings on CS%d\n", host->cs);
            printk(KERN_WARNING "was: %s\n", was);
            printk(KERN_WARNING "now: %s\n", msg);
        } else {
            printk(KERN_INFO "detected %s\n", msg);
        }
    }
    u32 acc = ctrl_rd(cs_reg(host->cs, 0));
    acc &= ~((1u << 28) | (1u << 27) | (1u << 26));
    acc |= 1u << 24;
    ctrl_wr(cs_reg(host->cs, 0), acc);
    cfg->acc_control = acc;
}

struct nand_ecclayout *rzdstb_nand_create_layout(int ecc_level, struct rzdstb_nand_host *host)
{
    struct rzdstb_nand_cfg *cfg = &host->hwcfg;
    struct nand_ecclayout *layout = static_cast<struct nand_ecclayout *>(kzalloc(sizeof(*layout), GFP_KERNEL));
    if (!layout) {
        printk(KERN_ERR "%s: can't allocate memory\n", "rzdstb_nand_create_layout");
        return nullptr;
    }
    int sectors = (int)(cfg->page_size / (512u << cfg->sector_size_1k));
    int sas = (int)(cfg->spare_area_size << cfg->sector_size_1k);
    if (hamming(*cfg)) {
        int idx1 = 0, idx2 = 0;
        for (int i = 0; i < sectors && i < 16; i++) {
            if (i == 0) {
                layout->oobfree[idx2].offset = cfg->page_size == 512 ? 0 : 1;
                layout->oobfree[idx2].length = 5;
            } else {
                layout->oobfree[idx2].offset = 16 * i;
                layout->oobfree[idx2].length = 6;
            }
            idx2++;
            layout->eccpos[idx1++] = 16 * i + 6;
            layout->eccpos[idx1++] = 16 * i + 7;
            layout->eccpos[idx1++] = 16 * i + 8;
            layout->oobfree[idx2].offset = 16 * i + 9;
            layout->oobfree[idx2].length = 7;
            idx2++;
        }
    } else {
        int req = ((ecc_level << cfg->sector_size_1k) * 14 + 7) / 8;
        if (req >= sas) {
            printk(KERN_INFO "%s: ECC too large for OOB, using dummy layout\n", host->mtd.name);
            memcpy(layout, &rzdstb_nand_dummy_layout, sizeof(*layout));
        } else {
            layout->eccbytes = req * sectors;
            int idx1 = 0, idx2 = 0;
            for (int i = 0; i < sectors; i++) {
                for (int j = sas - req; j < sas && idx1 < MTD_MAX_ECCPOS_ENTRIES_LARGE; j++)
                    layout->eccpos[idx1++] = i * sas + j;
                if (i == 0) {
                    if (cfg->page_size == 512 && (sas - req >= 6)) {
                        layout->oobfree[idx2].offset = 0;
                        layout->oobfree[idx2].length = 5;
                        idx2++;
                        if (sas - req > 6) {
                            layout->oobfree[idx2].offset = 6;
                            layout->oobfree[idx2].length = sas - req - 6;
                            idx2++;
                        }
                    } else if (sas > req + 1) {
                        layout->oobfree[idx2].offset = i * sas + 1;
                        layout->oobfree[idx2].length = sas - req - 1;
                        idx2++;
                    }
                } else {
                    layout->oobfree[idx2].offset = i * sas;
                    layout->oobfree[idx2].length = sas - req;
                    idx2++;
                }
                if (idx1 >= MTD_MAX_ECCPOS_ENTRIES_LARGE || idx2 >= MTD_MAX_OOBFREE_ENTRIES_LARGE - 1)
                    break;
            }
        }
    }
    layout->oobavail = 0;
    for (int i = 0; i < MTD_MAX_OOBFREE_ENTRIES_LARGE && layout->oobfree[i].length; i++)
        layout->oobavail += layout->oobfree[i].length;
    return layout;
}

int rzdstb_nand_probe(struct platform_device *pdev)
{
    struct rzdstb_nand_platform_data *pd = static_cast<struct rzdstb_nand_platform_data *>(pdev->dev.platform_data);
    struct rzdstb_nand_host *host = static_cast<struct rzdstb_nand_host *>(kzalloc(sizeof(*host), GFP_KERNEL));
    if (!host) {
        dev_err(&pdev->dev, "can't allocate memory\n");
        return -ENOMEM;
    }
    struct nand_chip *chip = &host->chip;
    struct mtd_device *mtd = &host->mtd;
    if (pdev->dev.fwnode || !pd) {
        dev_err(&pdev->dev, "can't get chip-select\n");
        kfree(host);
        return -ENXIO;
    }
    host->cs = pd->chip_select;
    chip->priv = host;
    mtd->priv = chip;
    mtd->name = pdev->dev.init_name ? pdev->dev.init_name : dev_name(&pdev->dev);
    mtd->owner = nullptr;
    mtd->dev.parent = &pdev->dev;
    host->pdev = pdev;

    chip->read_reg = reinterpret_cast<void *>(0xDEADBEEF);
    chip->write_reg = reinterpret_cast<void *>(0xDEADBEEF);
    chip->ecc.mode = NAND_ECC_HARDWARE;
    chip->ecc.step_size = 512;
    chip->ecc.layout = &rzdstb_nand_dummy_layout;
    chip->ecc.read_page = rzdstb_nand_read_page;
    chip->ecc.read_subpage = rzdstb_nand_read_subpage;
    chip->ecc.write_page = rzdstb_nand_write_page;
    chip->ecc.read_page_raw = rzdstb_nand_read_page_raw;
    chip->ecc.write_page_raw = rzdstb_nand_write_page_raw;
    chip->ecc.read_oob_raw = rzdstb_nand_read_oob_raw;
    chip->ecc.write_oob_raw = rzdstb_nand_write_oob_raw;
    chip->ecc.read_oob = rzdstb_nand_read_oob;
    chip->ecc.write_oob = rzdstb_nand_write_oob;
    chip->controller = &ctrl.controller;
    chip->cmd_ctrl = rzdstb_nand_cmd_ctrl;
    chip->cmdfunc = rzdstb_nand_cmdfunc;
    chip->waitfunc = rzdstb_nand_waitfunc;
    chip->read_byte = rzdstb_nand_read_byte;
    chip->read_buf = rzdstb_nand_read_buf;
    chip->options |= NAND_OPT_SILENT_NODEV;

    (void)nand_scan_ident(mtd, 1, rzdstb_empty_flash_table);
    chip->options &= ~NAND_OPT_SILENT_NODEV;
    chip->options |= NAND_OPT_BOUNCE_BUFFER;

    u8 id[8];
    chip->cmdfunc(mtd, NAND_CMD_READID, 0, -1);
    for (int i = 0; i < 8; i++)
        id[i] = chip->read_byte(mtd);
    const struct rzdstb_exception_entry *e;
    for (e = rzdstb_exceptions_list; e->name; e++)
        if (!memcmp(id, e->id, e->idlen))
            break;
    if (e->name) {
        chip->chip_size = (u64)e->chipsize << 20;
        mtd->size = chip->chip_size;
        chip->chip_count = 1;
        mtd->writesize = e->writesize;
        mtd->erasesize = e->erasesize;
        mtd->oobsize = e->oobsize;
        chip->options |= e->chipoptions;
        chip->bad_marker_pos = e->badblockpos;
        chip->bits_per_cell = (u8)(((id[2] >> 2) & 3) + 1);
        chip->page_shift = __builtin_ctz(mtd->writesize);
        chip->bbt_block_shift = chip->block_shift = __builtin_ctz(mtd->erasesize);
        chip->chip_shift = 63 - __builtin_clzll(chip->chip_size);
        chip->page_mask = (int)((chip->chip_size >> chip->page_shift) - 1);
        chip->erase = rzdstb_nand_erase;
        printk(KERN_INFO "%s: heuristics exception detected, %s\n", mtd->name, e->name);
    } else if (nand_scan_ident(mtd, 1, nullptr)) {
        goto err;
    }

    chip->bbt_options |= NAND_BBT_ON_FLASH | NAND_BBT_IN_PAGE;
    chip->options |= NAND_OPT_SKIP_BBT_SCAN | NAND_OPT_NO_SUBPAGE_WRITE;
    rzdstb_nand_setup_dev(host);
    chip->ecc.strength = (int)host->hwcfg.ecc_level;
    if (nand_scan_tail(mtd) || chip->scan_bbt(mtd))
        goto err;
    {
        struct nand_ecclayout *layout = rzdstb_nand_create_layout((int)host->hwcfg.ecc_level, host);
        if (!layout) {
            printk(KERN_ERR "no proper ecc_layout for this NAND cfg\n");
            goto err;
        }
        chip->ecc.layout = layout;
        mtd->ecclayout = layout;
        mtd->oobavail = layout->oobavail;
    }
    platform_set_drvdata(pdev, host);
    {
        static const char *const part_probe_types[] = {"cmdlinepart", "ofpart", "RedBoot", nullptr};
        (void)mtd_device_parse_register(mtd, part_probe_types, nullptr, pd->parts, pd->nr_parts);
    }
    return 0;
err:
    kfree(host);
    return -ENXIO;
}

int rzdstb_nand_remove(struct platform_device *pdev)
{
    struct rzdstb_nand_host *host = static_cast<struct rzdstb_nand_host *>(platform_get_drvdata(pdev));
    if (host->chip.ecc.layout != &rzdstb_nand_dummy_layout)
        kfree(host->chip.ecc.layout);
    nand_release(&host->mtd);
    platform_set_drvdata(pdev, nullptr);
    kfree(host);
    return 0;
}

int rzdstb_nand_suspend(struct platform_device *pdev, pm_message_t state)
{
    struct rzdstb_nand_host *host = static_cast<struct rzdstb_nand_host *>(platform_get_drvdata(pdev));
    if (rzd_pm_deep_sleep()) {
        ctrl.nand_cs_nand_select = ctrl_rd(CS_NAND_SELECT);
        ctrl.nand_cs_nand_xor = ctrl_rd(CS_NAND_XOR);
        ctrl.corr_stat_threshold = ctrl_rd(CORR_THRESHOLD);
        ctrl.hif_intr2 = !(l2_rd(kL2MaskStatus) & kNandIrqBit);
        host->hwcfg.acc_control = ctrl_rd(cs_reg(host->cs, 0));
        host->hwcfg.config = ctrl_rd(cs_reg(host->cs, 1));
        host->hwcfg.timing_1 = ctrl_rd(cs_reg(host->cs, 2));
        host->hwcfg.timing_2 = ctrl_rd(cs_reg(host->cs, 3));
    }
    return 0;
}

int rzdstb_nand_resume(struct platform_device *pdev)
{
    struct rzdstb_nand_host *host = static_cast<struct rzdstb_nand_host *>(platform_get_drvdata(pdev));
    if (rzd_pm_deep_sleep()) {
        ctrl_wr(CS_NAND_SELECT, ctrl.nand_cs_nand_select);
        ctrl_wr(CS_NAND_XOR, ctrl.nand_cs_nand_xor);
        ctrl_wr(CORR_THRESHOLD, ctrl.corr_stat_threshold);
        ctrl_wr(cs_reg(host->cs, 0), host->hwcfg.acc_control);
        ctrl_wr(cs_reg(host->cs, 1), host->hwcfg.config);
        ctrl_wr(cs_reg(host->cs, 2), host->hwcfg.timing_1);
        ctrl_wr(cs_reg(host->cs, 3), host->hwcfg.timing_2);
        l2_wr(kL2Clear, kNandIrqBit);
        if (ctrl.hif_intr2)
            l2_wr(kL2MaskClear, kNandIrqBit);
        host->chip.cmdfunc(&host->mtd, NAND_CMD_RESET, -1, -1);
    }
    return 0;
}

struct platform_driver rzdstb_nand_driver = {
    .probe = rzdstb_nand_probe,
    .remove = rzdstb_nand_remove,
    .suspend = rzdstb_nand_suspend,
    .resume = rzdstb_nand_resume,
    .driver = {.name = "rzdnand"},
};

}  // namespace

extern "C" {

static int __init rzdstb_nand_init(void)
{
    spin_lock_init(&ctrl.controller.lock);
    init_waitqueue_head(&ctrl.controller.wq);
    init_completion(&ctrl.done);
    if (!request_mem_region(kCtrlPhys, kCtrlSize, "rzdstb_nand")) {
        printk(KERN_ERR "%s: can't request memory region\n", "rzdstb_nand_init");
        return -ENODEV;
    }
    ctrl_wr(CS_NAND_SELECT, ctrl_rd(CS_NAND_SELECT) & ~((1u << 30) | 0xffu));
    ctrl_wr(CS_NAND_XOR, ctrl_rd(CS_NAND_XOR) & ~0xffu);
    wp_on = 0;
    l2_wr(kL2Clear, kNandIrqBit);
    l2_wr(kL2MaskClear, kNandIrqBit);
    ctrl.irq = kNandIrq;
    int err = request_irq(ctrl.irq, rzdstb_nand_irq, IRQF_SHARED, "rzdstb_nand", &ctrl);
    if (err) {
        printk(KERN_ERR "%s: can't allocate IRQ %d: error %d\n", "rzdstb_nand_init", ctrl.irq, err);
        release_mem_region(kCtrlPhys, kCtrlSize);
        return err;
    }
    err = __platform_driver_register(&rzdstb_nand_driver, nullptr);
    if (err) {
        printk(KERN_ERR "%s: can't register platform driver (error %d)\n", "rzdstb_nand_init", err);
        l2_wr(kL2MaskSet, kNandIrqBit);
        free_irq(ctrl.irq, &ctrl);
        release_mem_region(kCtrlPhys, kCtrlSize);
        return err;
    }
    printk(KERN_INFO "rzdstb_nand: NAND controller driver is loaded\n");
    return 0;
}
device_initcall(rzdstb_nand_init);

void rzdstb_nand_exit(void)
{
    l2_wr(kL2MaskSet, kNandIrqBit);
    free_irq(ctrl.irq, &ctrl);
    platform_driver_unregister(&rzdstb_nand_driver);
    release_mem_region(kCtrlPhys, kCtrlSize);
}

}  // extern "C"
