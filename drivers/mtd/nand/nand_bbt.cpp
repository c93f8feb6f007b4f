// The bad-block table: two bits per erase block in memory, kept on flash in
// a main and a mirror copy among the chip's last blocks, built from the
// factory markers the first time and updated when a block wears out.
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/mtd/nand.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

constexpr u8 BBT_BLOCK_GOOD = 0, BBT_BLOCK_WORN = 1, BBT_BLOCK_RESERVED = 2, BBT_BLOCK_FACTORY_BAD = 3;
constexpr int BBT_ENTRY_MASK = 0x03, BBT_ENTRY_SHIFT = 2;

const u8 bbt_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
const u8 scan_ff_pattern[] = {0xff, 0xff};

struct nand_bbt_descr bbt_main_descr = {
    .options = NAND_BBT_AT_END | NAND_BBT_CREATE_SCAN | NAND_BBT_WRITABLE | 2 | NAND_BBT_VERSIONED |
               NAND_BBT_EACH_CHIP,
    .pages = {-1, -1, -1, -1, -1, -1, -1, -1},
    .pattern_offset = 8, .version_offset = 12, .pattern_len = 4, .max_blocks = 4,
    .pattern = bbt_pattern,
};
struct nand_bbt_descr bbt_mirror_descr = {
    .options = NAND_BBT_AT_END | NAND_BBT_CREATE_SCAN | NAND_BBT_WRITABLE | 2 | NAND_BBT_VERSIONED |
               NAND_BBT_EACH_CHIP,
    .pages = {-1, -1, -1, -1, -1, -1, -1, -1},
    .pattern_offset = 8, .version_offset = 12, .pattern_len = 4, .max_blocks = 4,
    .pattern = mirror_pattern,
};
struct nand_bbt_descr bbt_main_no_oob_descr = {
    .options = NAND_BBT_AT_END | NAND_BBT_CREATE_SCAN | NAND_BBT_WRITABLE | 2 | NAND_BBT_VERSIONED |
               NAND_BBT_EACH_CHIP | NAND_BBT_IN_PAGE,
    .pages = {-1, -1, -1, -1, -1, -1, -1, -1},
    .pattern_offset = 0, .version_offset = 4, .pattern_len = 4, .max_blocks = 4,
    .pattern = bbt_pattern,
};
struct nand_bbt_descr bbt_mirror_no_oob_descr = {
    .options = NAND_BBT_AT_END | NAND_BBT_CREATE_SCAN | NAND_BBT_WRITABLE | 2 | NAND_BBT_VERSIONED |
               NAND_BBT_EACH_CHIP | NAND_BBT_IN_PAGE,
    .pages = {-1, -1, -1, -1, -1, -1, -1, -1},
    .pattern_offset = 0, .version_offset = 4, .pattern_len = 4, .max_blocks = 4,
    .pattern = mirror_pattern,
};

int check_pattern_no_oob(const u8 *buf, struct nand_bbt_descr *td)
{
    return memcmp(buf, td->pattern, td->pattern_len) ? -1 : 0;
}

int check_pattern(const u8 *buf, int len, int paglen, struct nand_bbt_descr *td)
{
    if (td->options & NAND_BBT_IN_PAGE)
        return check_pattern_no_oob(buf, td);
    return memcmp(buf + paglen + td->pattern_offset, td->pattern, td->pattern_len) ? -1 : 0;
}

int check_short_pattern(const u8 *buf, struct nand_bbt_descr *td)
{
    return memcmp(buf + td->pattern_offset, td->pattern, td->pattern_len) ? -1 : 0;
}

int add_marker_len(struct nand_bbt_descr *td)
{
    if (!(td->options & NAND_BBT_IN_PAGE))
        return 0;
    int len = td->pattern_len;
    if (td->options & NAND_BBT_VERSIONED)
        len++;
    return len;
}

u8 bbt_get_entry(struct nand_chip *chip, int block)
{
    u8 entry = chip->bbt[block >> BBT_ENTRY_SHIFT];
    entry >>= (block & BBT_ENTRY_MASK) * 2;
    return entry & BBT_ENTRY_MASK;
}

void bbt_mark_entry(struct nand_chip *chip, int block, u8 mark)
{
    u8 msk = (u8)((mark & BBT_ENTRY_MASK) << ((block & BBT_ENTRY_MASK) * 2));
    chip->bbt[block >> BBT_ENTRY_SHIFT] |= msk;
}

int read_bbt(struct mtd_device *mtd, u8 *buf, int page, int num, struct nand_bbt_descr *td, int offs)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int res, ret = 0, i, j, act = 0;
    size_t retlen, len, totlen;
    loff_t from;
    int bits = td->options & NAND_BBT_BITS_MASK;
    u8 msk = (u8)((1 << bits) - 1);
    u32 marker_len;
    int reserved_block_code = td->reserved_code;
    totlen = (num * bits) >> 3;
    marker_len = add_marker_len(td);
    from = ((loff_t)page) << chip->page_shift;
    while (totlen) {
        len = totlen < (size_t)(1 << chip->bbt_block_shift) ? totlen : (size_t)(1 << chip->bbt_block_shift);
        if (marker_len) {
            len -= marker_len;
            from += marker_len;
            marker_len = 0;
        }
        res = mtd_read(mtd, from, len, &retlen, buf);
        if (res < 0) {
            if (mtd_is_eccerr(res)) {
                printk(KERN_INFO "nand_bbt: ECC error in BBT at 0x%012llx\n", (unsigned long long)(from & ~(mtd->writesize - 1)));
                return res;
            } else if (mtd_is_bitflip(res)) {
                printk(KERN_INFO "nand_bbt: corrected error in BBT at 0x%012llx\n", (unsigned long long)(from & ~(mtd->writesize - 1)));
                ret = res;
            } else {
                printk(KERN_INFO "nand_bbt: error reading BBT\n");
                return res;
            }
        }
        for (i = 0; i < (int)len; i++) {
            u8 dat = buf[i];
            for (j = 0; j < 8; j += bits, act++) {
                u8 tmp = (dat >> j) & msk;
                if (tmp == msk)
                    continue;
                if (reserved_block_code && tmp == reserved_block_code) {
                    printk(KERN_INFO "nand_read_bbt: reserved block at 0x%012llx\n",
                           (unsigned long long)((loff_t)(offs + act) << chip->bbt_block_shift));
                    bbt_mark_entry(chip, offs + act, BBT_BLOCK_RESERVED);
                    mtd->ecc_stats.bbtblocks++;
                    continue;
                }
                printk(KERN_INFO "nand_read_bbt: bad block at 0x%012llx\n",
                       (unsigned long long)((loff_t)(offs + act) << chip->bbt_block_shift));
                if (tmp == 0)
                    bbt_mark_entry(chip, offs + act, BBT_BLOCK_FACTORY_BAD);
                else
                    bbt_mark_entry(chip, offs + act, BBT_BLOCK_WORN);
                mtd->ecc_stats.badblocks++;
            }
        }
        totlen -= len;
        from += len;
    }
    return ret;
}

int read_abs_bbt(struct mtd_device *mtd, u8 *buf, struct nand_bbt_descr *td, int chip_sel)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int res = 0;
    if (td->options & NAND_BBT_EACH_CHIP) {
        int offs = 0;
        for (int i = 0; i < chip->chip_count; i++) {
            if (chip_sel == -1 || chip_sel == i)
                res = read_bbt(mtd, buf, td->pages[i], (int)(chip->chip_size >> chip->bbt_block_shift), td, offs);
            if (res)
                return res;
            offs += (int)(chip->chip_size >> chip->bbt_block_shift);
        }
    } else {
        res = read_bbt(mtd, buf, td->pages[0], (int)(mtd->size >> chip->bbt_block_shift), td, 0);
        if (res)
            return res;
    }
    return 0;
}

int scan_read_data(struct mtd_device *mtd, u8 *buf, loff_t offs, struct nand_bbt_descr *td)
{
    size_t retlen;
    size_t len = td->pattern_len;
    if (td->options & NAND_BBT_VERSIONED)
        len++;
    return mtd_read(mtd, offs, len, &retlen, buf);
}

int scan_read_oob(struct mtd_device *mtd, u8 *buf, loff_t offs, size_t len)
{
    struct mtd_oob_ops ops = {};
    int res, ret = 0;
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.ooboffs = 0;
    ops.ooblen = mtd->oobsize;
    while (len > 0) {
        ops.datbuf = buf;
        ops.len = len < mtd->writesize ? len : mtd->writesize;
        ops.oobbuf = buf + ops.len;
        res = mtd_read_oob(mtd, offs, &ops);
        if (res) {
            if (!mtd_is_bitflip_or_eccerr(res))
                return res;
            else if (mtd_is_eccerr(res) || !ret)
                ret = res;
        }
        buf += mtd->oobsize + mtd->writesize;
        len -= mtd->writesize;
        offs += mtd->writesize;
    }
    return ret;
}

int scan_read(struct mtd_device *mtd, u8 *buf, loff_t offs, size_t len, struct nand_bbt_descr *td)
{
    if (td->options & NAND_BBT_IN_PAGE)
        return scan_read_data(mtd, buf, offs, td);
    return scan_read_oob(mtd, buf, offs, len);
}

int scan_write_bbt(struct mtd_device *mtd, loff_t offs, size_t len, u8 *buf, u8 *oob)
{
    struct mtd_oob_ops ops = {};
    ops.mode = MTD_OPS_PLACE_OOB;
    ops.ooboffs = 0;
    ops.ooblen = mtd->oobsize;
    ops.datbuf = buf;
    ops.oobbuf = oob;
    ops.len = len;
    return mtd_write_oob(mtd, offs, &ops);
}

u32 bbt_get_ver_offs(struct mtd_device *mtd, struct nand_bbt_descr *td)
{
    u32 ver_offs = td->version_offset;
    if (!(td->options & NAND_BBT_IN_PAGE))
        ver_offs += mtd->writesize;
    return ver_offs;
}

void read_abs_bbts(struct mtd_device *mtd, u8 *buf, struct nand_bbt_descr *td, struct nand_bbt_descr *md)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (td->options & NAND_BBT_VERSIONED) {
        scan_read(mtd, buf, (loff_t)td->pages[0] << chip->page_shift, mtd->writesize, td);
        td->versions[0] = buf[bbt_get_ver_offs(mtd, td)];
        printk(KERN_INFO "Bad block table at page %d, version 0x%02X\n", td->pages[0], td->versions[0]);
    }
    if (md && (md->options & NAND_BBT_VERSIONED)) {
        scan_read(mtd, buf, (loff_t)md->pages[0] << chip->page_shift, mtd->writesize, md);
        md->versions[0] = buf[bbt_get_ver_offs(mtd, md)];
        printk(KERN_INFO "Bad block table at page %d, version 0x%02X\n", md->pages[0], md->versions[0]);
    }
}

int scan_block_fast(struct mtd_device *mtd, struct nand_bbt_descr *bd, loff_t offs, u8 *buf, int numpages)
{
    struct mtd_oob_ops ops = {};
    ops.ooblen = mtd->oobsize;
    ops.oobbuf = buf;
    ops.ooboffs = 0;
    ops.datbuf = nullptr;
    ops.mode = MTD_OPS_PLACE_OOB;
    for (int j = 0; j < numpages; j++) {
        int ret = mtd_read_oob(mtd, offs, &ops);
        if (ret && !mtd_is_bitflip_or_eccerr(ret))
            return ret;
        if (check_short_pattern(buf, bd))
            return 1;
        offs += mtd->writesize;
    }
    return 0;
}

int create_bbt(struct mtd_device *mtd, u8 *buf, struct nand_bbt_descr *bd, int chip_sel)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int i, numblocks, numpages, startblock;
    loff_t from;
    printk(KERN_INFO "Scanning device for bad blocks\n");
    numpages = (bd->options & NAND_BBT_MARKER_TWO_PAGES) ? 2 : 1;
    if (chip_sel == -1) {
        numblocks = (int)(mtd->size >> chip->bbt_block_shift);
        startblock = 0;
        from = 0;
    } else {
        if (chip_sel >= chip->chip_count) {
            printk(KERN_WARNING "create_bbt(): chipnr (%d) > available chips (%d)\n", chip_sel + 1,
                   chip->chip_count);
            return -EINVAL;
        }
        numblocks = (int)(chip->chip_size >> chip->bbt_block_shift);
        startblock = chip_sel * numblocks;
        numblocks += startblock;
        from = (loff_t)startblock << chip->bbt_block_shift;
    }
    if (chip->bbt_options & NAND_BBT_MARKER_LAST_PAGE)
        from += mtd->erasesize - (mtd->writesize * numpages);
    for (i = startblock; i < numblocks; i++) {
        BUG_ON(bd->options & NAND_BBT_IN_PAGE);
        int ret = scan_block_fast(mtd, bd, from, buf, numpages);
        if (ret < 0)
            return ret;
        if (ret) {
            bbt_mark_entry(chip, i, BBT_BLOCK_FACTORY_BAD);
            printk(KERN_WARNING "Bad eraseblock %d at 0x%012llx\n", i, (unsigned long long)from);
            mtd->ecc_stats.badblocks++;
        }
        from += (1 << chip->bbt_block_shift);
    }
    return 0;
}

int search_bbt(struct mtd_device *mtd, u8 *buf, struct nand_bbt_descr *td)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int i, chips, startblock, block, dir;
    int scanlen = mtd->writesize + mtd->oobsize;
    int bbtblocks;
    int blocktopage = chip->bbt_block_shift - chip->page_shift;
    if (td->options & NAND_BBT_AT_END) {
        startblock = (int)(mtd->size >> chip->bbt_block_shift) - 1;
        dir = -1;
    } else {
        startblock = 0;
        dir = 1;
    }
    if (td->options & NAND_BBT_EACH_CHIP) {
        chips = chip->chip_count;
        bbtblocks = (int)(chip->chip_size >> chip->bbt_block_shift);
        startblock &= bbtblocks - 1;
    } else {
        chips = 1;
        bbtblocks = (int)(mtd->size >> chip->bbt_block_shift);
    }
    for (i = 0; i < chips; i++) {
        td->versions[i] = 0;
        td->pages[i] = -1;
        for (block = 0; block < td->max_blocks; block++) {
            int actblock = startblock + dir * block;
            loff_t offs = (loff_t)actblock << chip->bbt_block_shift;
            scan_read(mtd, buf, offs, mtd->writesize, td);
            if (!check_pattern(buf, scanlen, mtd->writesize, td)) {
                td->pages[i] = actblock << blocktopage;
                if (td->options & NAND_BBT_VERSIONED)
                    td->versions[i] = buf[bbt_get_ver_offs(mtd, td)];
                break;
            }
        }
        startblock += (int)(chip->chip_size >> chip->bbt_block_shift);
    }
    for (i = 0; i < chips; i++) {
        if (td->pages[i] == -1)
            printk(KERN_WARNING "Bad block table not found for chip %d\n", i);
        else
            printk(KERN_INFO "Bad block table found at page %d, version 0x%02X\n", td->pages[i], td->versions[i]);
    }
    return 0;
}

void search_read_bbts(struct mtd_device *mtd, u8 *buf, struct nand_bbt_descr *td, struct nand_bbt_descr *md)
{
    search_bbt(mtd, buf, td);
    if (md)
        search_bbt(mtd, buf, md);
}

int write_bbt(struct mtd_device *mtd, u8 *buf, struct nand_bbt_descr *td, struct nand_bbt_descr *md, int chipsel)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    struct erase_info einfo;
    int i, res, chipnr;
    int bits, startblock, dir, page, offs, numblocks, sft, sftmsk;
    int nrchips, pageoffs, ooboffs;
    u8 msk[4];
    u8 rcode = (u8)td->reserved_code;
    size_t retlen, len = 0;
    loff_t to;
    struct mtd_oob_ops ops = {};
    ops.ooblen = mtd->oobsize;
    ops.ooboffs = 0;
    ops.datbuf = nullptr;
    ops.mode = MTD_OPS_PLACE_OOB;
    if (!rcode)
        rcode = 0xff;
    if (td->options & NAND_BBT_EACH_CHIP) {
        numblocks = (int)(chip->chip_size >> chip->bbt_block_shift);
        chipnr = chipsel == -1 ? 0 : chipsel;
        nrchips = chipsel == -1 ? chip->chip_count : chipsel + 1;
    } else {
        numblocks = (int)(mtd->size >> chip->bbt_block_shift);
        chipnr = 0;
        nrchips = 1;
    }
    for (; chipnr < nrchips; chipnr++) {
        if (td->pages[chipnr] != -1) {
            page = td->pages[chipnr];
            goto write;
        }
        if (td->options & NAND_BBT_AT_END) {
            startblock = numblocks * (chipnr + 1) - 1;
            dir = -1;
        } else {
            startblock = chipnr * numblocks;
            dir = 1;
        }
        for (i = 0; i < td->max_blocks; i++) {
            int block = startblock + dir * i;
            switch (bbt_get_entry(chip, block)) {
            case BBT_BLOCK_WORN:
            case BBT_BLOCK_FACTORY_BAD:
                continue;
            }
            page = block << (chip->bbt_block_shift - chip->page_shift);
            if (!md || md->pages[chipnr] != page)
                goto write;
        }
        printk(KERN_ERR "No space left to write bad block table\n");
        return -ENOSPC;
    write:
        bits = td->options & NAND_BBT_BITS_MASK;
        msk[2] = ~rcode;
        switch (bits) {
        case 1: sft = 3; sftmsk = 0x07; msk[0] = 0x00; msk[1] = 0x01; msk[3] = 0x01; break;
        case 2: sft = 2; sftmsk = 0x06; msk[0] = 0x00; msk[1] = 0x01; msk[3] = 0x03; break;
        case 4: sft = 1; sftmsk = 0x04; msk[0] = 0x00; msk[1] = 0x0C; msk[3] = 0x0f; break;
        case 8: sft = 0; sftmsk = 0x00; msk[0] = 0x00; msk[1] = 0x0F; msk[3] = 0xff; break;
        default: return -EINVAL;
        }
        to = ((loff_t)page) << chip->page_shift;
        if (td->options & NAND_BBT_KEEP_BLOCK) {
            to &= ~(((loff_t)1 << chip->bbt_block_shift) - 1);
            len = 1 << chip->bbt_block_shift;
            res = mtd_read(mtd, to, len, &retlen, buf);
            if (res < 0) {
                if (retlen != len) {
                    printk(KERN_INFO "nand_bbt: error reading block for writing the bad block table\n");
                    return res;
                }
                printk(KERN_WARNING "nand_bbt: ECC error while reading block for writing bad block table\n");
            }
            ops.ooblen = (len >> chip->page_shift) * mtd->oobsize;
            ops.oobbuf = &buf[len];
            res = mtd_read_oob(mtd, to + mtd->writesize, &ops);
            if (res < 0 || ops.oobretlen != ops.ooblen)
                goto outerr;
            pageoffs = page - (int)(to >> chip->page_shift);
            offs = pageoffs << chip->page_shift;
            memset(&buf[offs], 0xff, (size_t)(numblocks >> sft));
            ooboffs = (int)len + (pageoffs * mtd->oobsize);
        } else if (td->options & NAND_BBT_IN_PAGE) {
            len = (size_t)(numblocks >> sft);
            len += td->pattern_len + 1;
            len = (len + (mtd->writesize - 1)) & ~(mtd->writesize - 1);
            memset(buf, 0xff, len);
            memcpy(buf, td->pattern, td->pattern_len);
            offs = td->pattern_len + 1;
            ooboffs = 0;
        } else {
            len = (size_t)(numblocks >> sft);
            len = (len + (mtd->writesize - 1)) & ~(mtd->writesize - 1);
            memset(buf, 0xff, len + (len >> chip->page_shift) * mtd->oobsize);
            offs = 0;
            ooboffs = (int)len;
            memcpy(&buf[ooboffs + td->pattern_offset], td->pattern, td->pattern_len);
        }
        if (td->options & NAND_BBT_VERSIONED)
            buf[ooboffs + td->version_offset] = td->versions[chipnr];
        for (i = 0; i < numblocks; i++) {
            u8 dat;
            int sftcnt = (i << (3 - sft)) & sftmsk;
            dat = bbt_get_entry(chip, chipnr * numblocks + i);
            buf[offs + (i >> sft)] &= ~(msk[dat] << sftcnt);
        }
        memset(&einfo, 0, sizeof(einfo));
        einfo.mtd = mtd;
        einfo.addr = to;
        einfo.len = 1ULL << chip->bbt_block_shift;
        res = nand_erase_nand(mtd, &einfo, 1);
        if (res < 0)
            goto outerr;
        res = scan_write_bbt(mtd, to, len, buf, (td->options & NAND_BBT_IN_PAGE) ? nullptr : &buf[len]);
        if (res < 0)
            goto outerr;
        printk(KERN_INFO "Bad block table written to 0x%012llx, version 0x%02X\n", (unsigned long long)to,
               td->versions[chipnr]);
        td->pages[chipnr] = page;
    }
    return 0;
outerr:
    printk(KERN_WARNING "nand_bbt: error while writing bad block table %d\n", res);
    return res;
}

int check_create(struct mtd_device *mtd, u8 *buf, struct nand_bbt_descr *bd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int i, chips, writeops, create, chipsel, res, res2;
    struct nand_bbt_descr *td = chip->main_bbt_descr;
    struct nand_bbt_descr *md = chip->mirror_bbt_descr;
    struct nand_bbt_descr *rd, *rd2;
    chips = (td->options & NAND_BBT_EACH_CHIP) ? chip->chip_count : 1;
    for (i = 0; i < chips; i++) {
        writeops = 0;
        create = 0;
        rd = nullptr;
        rd2 = nullptr;
        res = res2 = 0;
        chipsel = (td->options & NAND_BBT_EACH_CHIP) ? i : -1;
        if (md) {
            if (td->pages[i] == -1 && md->pages[i] == -1) {
                create = 1;
                writeops = 0x03;
            } else if (td->pages[i] == -1) {
                rd = md;
                writeops = 0x01;
            } else if (md->pages[i] == -1) {
                rd = td;
                writeops = 0x02;
            } else if (td->versions[i] == md->versions[i]) {
                rd = td;
                if (!(td->options & NAND_BBT_VERSIONED))
                    rd2 = md;
            } else if (((s8)(td->versions[i] - md->versions[i])) > 0) {
                rd = td;
                writeops = 0x02;
            } else {
                rd = md;
                writeops = 0x01;
            }
        } else {
            if (td->pages[i] == -1) {
                create = 1;
                writeops = 0x01;
            } else {
                rd = td;
            }
        }
        if (create) {
            if (!(td->options & NAND_BBT_CREATE_SCAN))
                continue;
            if (!(chip->bbt_options & NAND_BBT_CREATE_BLANK))
                create_bbt(mtd, buf, bd, chipsel);
            td->versions[i] = 1;
            if (md)
                md->versions[i] = 1;
        }
        if (rd) {
            res = read_abs_bbt(mtd, buf, rd, chipsel);
            if (mtd_is_eccerr(res)) {
                rd->pages[i] = -1;
                rd->versions[i] = 0;
                i--;
                continue;
            }
        }
        if (rd2) {
            res2 = read_abs_bbt(mtd, buf, rd2, chipsel);
            if (mtd_is_eccerr(res2)) {
                rd2->pages[i] = -1;
                rd2->versions[i] = 0;
                i--;
                continue;
            }
        }
        if (mtd_is_bitflip(res) || mtd_is_bitflip(res2))
            writeops = 0x03;
        if (md) {
            td->versions[i] = td->versions[i] > md->versions[i] ? td->versions[i] : md->versions[i];
            md->versions[i] = td->versions[i];
        }
        if ((writeops & 0x01) && (td->options & NAND_BBT_WRITABLE)) {
            res = write_bbt(mtd, buf, td, md, chipsel);
            if (res < 0)
                return res;
        }
        if ((writeops & 0x02) && md && (md->options & NAND_BBT_WRITABLE)) {
            res = write_bbt(mtd, buf, md, td, chipsel);
            if (res < 0)
                return res;
        }
    }
    return 0;
}

int nand_update_bbt(struct mtd_device *mtd, loff_t offs);

void mark_bbt_region(struct mtd_device *mtd, struct nand_bbt_descr *td)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int i, j, chips, block, nrblocks, update;
    u8 oldval;
    if (td->options & NAND_BBT_EACH_CHIP) {
        chips = chip->chip_count;
        nrblocks = (int)(chip->chip_size >> chip->bbt_block_shift);
    } else {
        chips = 1;
        nrblocks = (int)(mtd->size >> chip->bbt_block_shift);
    }
    for (i = 0; i < chips; i++) {
        if ((td->options & NAND_BBT_FIXED_PAGE) || !(td->options & NAND_BBT_WRITABLE)) {
            if (td->pages[i] == -1)
                continue;
            block = td->pages[i] >> (chip->bbt_block_shift - chip->page_shift);
            oldval = bbt_get_entry(chip, block);
            bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
            if (oldval != BBT_BLOCK_RESERVED && td->reserved_code)
                nand_update_bbt(mtd, (loff_t)block << chip->bbt_block_shift);
            continue;
        }
        update = 0;
        if (td->options & NAND_BBT_AT_END)
            block = ((i + 1) * nrblocks) - td->max_blocks;
        else
            block = i * nrblocks;
        for (j = 0; j < td->max_blocks; j++) {
            oldval = bbt_get_entry(chip, block);
            bbt_mark_entry(chip, block, BBT_BLOCK_RESERVED);
            if (oldval != BBT_BLOCK_RESERVED)
                update = 1;
            block++;
        }
        if (update && td->reserved_code)
            nand_update_bbt(mtd, (loff_t)(block - 1) << chip->bbt_block_shift);
    }
}

// Configuration rules of a table descriptor; false for a driver error.
bool verify_bbt_descr(struct mtd_device *mtd, struct nand_bbt_descr *bd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (!bd)
        return true;
    if ((chip->bbt_options & NAND_BBT_IN_PAGE) && !(chip->bbt_options & NAND_BBT_ON_FLASH))
        return false;
    u32 bits = bd->options & NAND_BBT_BITS_MASK;
    if (!bits)
        return false;
    if (bd->options & NAND_BBT_IN_PAGE) {
        if (!(chip->bbt_options & NAND_BBT_ON_FLASH) || !(chip->bbt_options & NAND_BBT_IN_PAGE))
            return false;
        if (bd->pattern_offset != 0)
            return false;
        if ((bd->options & NAND_BBT_VERSIONED) && bd->version_offset != bd->pattern_len)
            return false;
        if (bd->options & NAND_BBT_KEEP_BLOCK)
            return false;
    }
    u32 table_size;
    if (bd->options & NAND_BBT_EACH_CHIP)
        table_size = (u32)(chip->chip_size >> chip->bbt_block_shift);
    else
        table_size = (u32)(mtd->size >> chip->bbt_block_shift);
    table_size >>= 3;
    table_size *= bits;
    if (bd->options & NAND_BBT_IN_PAGE)
        table_size += bd->pattern_len + ((bd->options & NAND_BBT_VERSIONED) ? 1 : 0);
    return table_size <= (1u << chip->bbt_block_shift);
}

int nand_update_bbt(struct mtd_device *mtd, loff_t offs)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int len, res = 0, chipsel;
    struct nand_bbt_descr *td = chip->main_bbt_descr;
    struct nand_bbt_descr *md = chip->mirror_bbt_descr;
    if (!chip->bbt || !td)
        return -EINVAL;
    len = (1 << chip->bbt_block_shift);
    len += (len >> chip->page_shift) * mtd->oobsize;
    u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    if (td->options & NAND_BBT_EACH_CHIP) {
        chipsel = (int)(offs >> chip->chip_shift);
    } else {
        chipsel = -1;
    }
    int idx = chipsel < 0 ? 0 : chipsel;
    td->versions[idx]++;
    if (md)
        md->versions[idx]++;
    if (td->options & NAND_BBT_WRITABLE) {
        res = write_bbt(mtd, buf, td, md, chipsel);
        if (res < 0)
            goto out;
    }
    if (md && (md->options & NAND_BBT_WRITABLE))
        res = write_bbt(mtd, buf, md, td, chipsel);
out:
    kfree(buf);
    return res;
}

}  // namespace

extern "C" {

int nand_scan_bbt(struct mtd_device *mtd, struct nand_bbt_descr *bd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int len, res;
    struct nand_bbt_descr *td = chip->main_bbt_descr;
    struct nand_bbt_descr *md = chip->mirror_bbt_descr;
    len = (int)((mtd->size >> (chip->bbt_block_shift + 2)) ? : 1);
    chip->bbt = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
    if (!chip->bbt)
        return -ENOMEM;
    if (!td) {
        res = create_bbt(mtd, chip->buffers->data_buf, bd, -1);
        if (res) {
            printk(KERN_ERR "nand_bbt: can't scan flash and build the RAM-based BBT\n");
            kfree(chip->bbt);
            chip->bbt = nullptr;
        }
        return res;
    }
    if (!verify_bbt_descr(mtd, td) || !verify_bbt_descr(mtd, md)) {
        kfree(chip->bbt);
        chip->bbt = nullptr;
        return -EINVAL;
    }
    len = (1 << chip->bbt_block_shift);
    len += (len >> chip->page_shift) * mtd->oobsize;
    u8 *buf = static_cast<u8 *>(vmalloc(len));
    if (!buf) {
        kfree(chip->bbt);
        chip->bbt = nullptr;
        return -ENOMEM;
    }
    if (td->options & NAND_BBT_FIXED_PAGE)
        read_abs_bbts(mtd, buf, td, md);
    else
        search_read_bbts(mtd, buf, td, md);
    res = check_create(mtd, buf, bd);
    mark_bbt_region(mtd, td);
    if (md)
        mark_bbt_region(mtd, md);
    vfree(buf);
    return res;
}

int nand_default_bbt(struct mtd_device *mtd)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    if (chip->bbt_options & NAND_BBT_ON_FLASH) {
        if (!chip->main_bbt_descr && !chip->mirror_bbt_descr) {
            if (chip->bbt_options & NAND_BBT_IN_PAGE) {
                chip->main_bbt_descr = &bbt_main_no_oob_descr;
                chip->mirror_bbt_descr = &bbt_mirror_no_oob_descr;
            } else {
                chip->main_bbt_descr = &bbt_main_descr;
                chip->mirror_bbt_descr = &bbt_mirror_descr;
            }
        }
    } else {
        chip->main_bbt_descr = nullptr;
        chip->mirror_bbt_descr = nullptr;
    }
    if (!chip->marker_descr) {
        struct nand_bbt_descr *bd = static_cast<struct nand_bbt_descr *>(kzalloc(sizeof(*bd), GFP_KERNEL));
        if (!bd)
            return -ENOMEM;
        bd->options = (int)((chip->bbt_options & ~NAND_BBT_IN_PAGE) | NAND_BBT_ALLOCATED);
        bd->pattern_offset = chip->bad_marker_pos;
        bd->pattern_len = (chip->options & NAND_OPT_BUS16) ? 2 : 1;
        bd->pattern = scan_ff_pattern;
        chip->marker_descr = bd;
    }
    return nand_scan_bbt(mtd, chip->marker_descr);
}

int nand_isreserved_bbt(struct mtd_device *mtd, loff_t offs)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int block = (int)(offs >> chip->bbt_block_shift);
    return bbt_get_entry(chip, block) == BBT_BLOCK_RESERVED;
}

int nand_isbad_bbt(struct mtd_device *mtd, loff_t offs, int allowbbt)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int block = (int)(offs >> chip->bbt_block_shift);
    switch (bbt_get_entry(chip, block)) {
    case BBT_BLOCK_GOOD:
        return 0;
    case BBT_BLOCK_WORN:
        return 1;
    case BBT_BLOCK_RESERVED:
        return allowbbt ? 0 : 1;
    }
    return 1;
}

int nand_markbad_bbt(struct mtd_device *mtd, loff_t offs)
{
    struct nand_chip *chip = mtd_to_nand(mtd);
    int block = (int)(offs >> chip->bbt_block_shift);
    bbt_mark_entry(chip, block, BBT_BLOCK_WORN);
    if (chip->bbt_options & NAND_BBT_ON_FLASH)
        return nand_update_bbt(mtd, offs);
    return 0;
}

}  // extern "C"
