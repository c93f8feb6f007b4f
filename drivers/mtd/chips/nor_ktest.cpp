/* NOR flash behind the "physmap-flash" device the board made for the chip
 * the model attached: the suite adapts to the chip kind it finds. The host
 * side checks the pattern written at block 2 + 4 in the flash file. */
#include <asm/bootinfo.h>
#include <vexlo/err.h>
#include <vexlo/notifier.h>
#include <vexlo/printk.h>
#include <vexlo/sprintf.h>
#include <vexlo/kthread.h>
#include <vexlo/ktest.h>
#include <vexlo/completion.h>
#include <vexlo/mtd/cfi.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/mtd/physmap.h>
#include <vexlo/pm.h>
#include <vexlo/platform_device.h>
#include <vexlo/ioport.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "../ubi/ubi.h"

namespace {

struct nor {
    struct mtd_device *mtd;  // "complete", the whole device
    struct map_info *map;
    struct cfi_private *cfi;
};

// False (the case has nothing to check) on a box without NOR flash; the
// runs with a NOR chip check its flash file afterwards, so a chip that was
// not found does not go unnoticed.
bool find_nor(struct ktest *t, struct nor &n)
{
    n.mtd = get_mtd_device_nm("complete");
    if (IS_ERR(n.mtd))
        return false;
    if (n.mtd->type != MTD_NORFLASH) {
        put_mtd_device(n.mtd);
        return false;
    }
    struct mtd_device *master = n.mtd;
    if (mtd_is_partition(n.mtd))
        master = reinterpret_cast<struct mtd_part *>(n.mtd)->master;
    n.map = static_cast<struct map_info *>(master->priv);
    n.cfi = static_cast<struct cfi_private *>(n.map->fldrv_priv);
    return true;
}

bool amd_style(const struct nor &n) { return n.cfi->cfiq->P_ID == 0x0002; }
bool intel_style(const struct nor &n) { return n.cfi->cfiq->P_ID == 0x0001; }
bool st_style(const struct nor &n) { return n.cfi->cfiq->P_ID == 0x0020; }

int erase(struct mtd_device *mtd, u64 addr, u64 len)
{
    struct erase_info ei = {};
    ei.mtd = mtd;
    ei.addr = addr;
    ei.len = len;
    return mtd_erase(mtd, &ei);
}

bool all_ff(const u8 *b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (b[i] != 0xff)
            return false;
    return true;
}

}  // namespace

KTEST(nor, probed_device)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    KT_EXPECT_EQ(t, n.mtd->type, MTD_NORFLASH);
    KT_EXPECT_EQ(t, n.mtd->size, n.map->size);
    KT_EXPECT_TRUE(t, n.mtd->flags & MTD_WRITEABLE);
    KT_EXPECT_TRUE(t, n.map->fldrv != nullptr);
    // Every chip set starts idle, and one chip set covers the window (or
    // one per hardware partition, covered below).
    if (!n.cfi->chips[0].priv)
        KT_EXPECT_EQ(t, n.cfi->numchips, 1);
    // (Idle in read mode, or in status mode after the unlock at registration.)
    KT_EXPECT_TRUE(t, n.cfi->chips[0].state == FL_READY || n.cfi->chips[0].state == FL_STATUS);
    KT_EXPECT_TRUE(t, n.mtd->erasesize && static_cast<u32>(n.mtd->size) % n.mtd->erasesize == 0);
    put_mtd_device(n.mtd);
}

// Word and buffered programs at odd offsets and lengths, read back through
// the device, then erased; the host checks the pattern left at block 2.
KTEST(nor, program_read_erase)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    struct mtd_device *mtd = n.mtd;
    u32 eb = mtd->erasesize;
    KT_EXPECT_EQ(t, erase(mtd, eb, eb), 0);
    KT_EXPECT_EQ(t, erase(mtd, 2 * eb, eb), 0);
    u8 *buf = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
    u8 *back = static_cast<u8 *>(kmalloc(1024, GFP_KERNEL));
    struct {
        u32 off, len;
        bool odd;
    } cases[] = {{1, 1, true}, {3, 5, true}, {0x41, 37, true}, {0x101, 600, true}, {0x400, 64, false},
                 {0x440, 7, false}, {0x480, 300, false}};
    size_t retlen;
    for (auto &c : cases) {
        if (c.odd && st_style(n)) {
            // The ST set programs whole bus words through its buffer only.
            KT_EXPECT_EQ(t, mtd_write(mtd, eb + c.off, c.len, &retlen, buf), -EINVAL);
            continue;
        }
        for (u32 i = 0; i < c.len; i++)
            buf[i] = static_cast<u8>(i * 13 + c.off);
        retlen = 0;
        KT_EXPECT_EQ(t, mtd_write(mtd, eb + c.off, c.len, &retlen, buf), 0);
        KT_EXPECT_EQ(t, retlen, c.len);
        KT_EXPECT_EQ(t, mtd_read(mtd, eb + c.off, c.len, &retlen, back), 0);
        KT_EXPECT_MEMEQ(t, back, buf, c.len);
    }
    // Bytes around a write stay erased.
    KT_EXPECT_EQ(t, mtd_read(mtd, eb + 0x100, 1, &retlen, back), 0);
    KT_EXPECT_EQ(t, back[0], 0xff);
    // Programming only clears bits: 0xF0 over 0x0F reads 0x00.
    // (The AMD set verifies what it programmed and reports the mismatch.)
    // One bus word, so that it goes through the word program.
    u8 a[2] = {0x0f, 0xff}, b[2] = {0xf0, 0xff};
    size_t w = static_cast<size_t>(n.map->bankwidth);
    KT_EXPECT_EQ(t, mtd_write(mtd, eb + 0x800, w, &retlen, a), 0);
    int r = mtd_write(mtd, eb + 0x800, w, &retlen, b);
    KT_EXPECT_EQ(t, r, amd_style(n) ? -EIO : 0);
    KT_EXPECT_EQ(t, mtd_read(mtd, eb + 0x800, 1, &retlen, back), 0);
    KT_EXPECT_EQ(t, back[0], 0x00);
    KT_EXPECT_EQ(t, erase(mtd, eb, eb), 0);
    u8 *blk = static_cast<u8 *>(kmalloc(eb, GFP_KERNEL));
    KT_EXPECT_EQ(t, mtd_read(mtd, eb, eb, &retlen, blk), 0);
    KT_EXPECT_TRUE(t, all_ff(blk, eb));
    kfree(blk);
    // The pattern the host finds in the flash file.
    for (u32 i = 0; i < 600; i++)
        buf[i] = static_cast<u8>(i * 7 + 1);
    KT_EXPECT_EQ(t, mtd_write(mtd, 2 * eb + 4, 600, &retlen, buf), 0);
    // An erase off a block boundary is refused without touching the chip.
    KT_EXPECT_EQ(t, erase(mtd, 2 * eb + 0x200, eb), -EINVAL);
    KT_EXPECT_EQ(t, mtd_read(mtd, 2 * eb + 4, 600, &retlen, back), 0);
    KT_EXPECT_MEMEQ(t, back, buf, 600);
    kfree(buf);
    kfree(back);
    put_mtd_device(n.mtd);
}

// Block locking where the command set has it: a locked block refuses
// programs (and reports itself locked), unlocking lets them through.
KTEST(nor, lock_unlock)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    struct mtd_device *mtd = n.mtd;
    u32 eb = mtd->erasesize;
    u8 v[2] = {0x5a, 0x5a}, back = 0;
    size_t retlen;
    if (!mtd->_lock && !(mtd_is_partition(mtd) && reinterpret_cast<struct mtd_part *>(mtd)->master->_lock)) {
        KT_EXPECT_EQ(t, mtd_lock(mtd, 3 * eb, eb), -EOPNOTSUPP);
        put_mtd_device(n.mtd);
        return;
    }
    KT_EXPECT_EQ(t, erase(mtd, 3 * eb, eb), 0);
    KT_EXPECT_EQ(t, mtd_lock(mtd, 3 * eb, eb), 0);
    if (intel_style(n)) {
        KT_EXPECT_EQ(t, mtd_is_locked(mtd, 3 * eb, eb), 1);
        KT_EXPECT_EQ(t, mtd_is_locked(mtd, 4 * eb, eb), 0);
        KT_EXPECT_EQ(t, mtd_write(mtd, 3 * eb + 2, 1, &retlen, v), -EROFS);
        KT_EXPECT_EQ(t, erase(mtd, 3 * eb, eb), -EROFS);
    } else {
        // The ST chip refuses with its status' locked bit.
        KT_EXPECT_EQ(t, mtd_write(mtd, 3 * eb + 2, 2, &retlen, v), -EROFS);
    }
    KT_EXPECT_EQ(t, mtd_read(mtd, 3 * eb + 2, 1, &retlen, &back), 0);
    KT_EXPECT_EQ(t, back, 0xff);
    KT_EXPECT_EQ(t, mtd_unlock(mtd, 3 * eb, eb), 0);
    if (intel_style(n))
        KT_EXPECT_EQ(t, mtd_is_locked(mtd, 3 * eb, eb), 0);
    u8 two[2] = {0x5a, 0xa5};
    KT_EXPECT_EQ(t, mtd_write(mtd, 3 * eb + 2, 2, &retlen, two), 0);
    KT_EXPECT_EQ(t, mtd_read(mtd, 3 * eb + 2, 1, &retlen, &back), 0);
    KT_EXPECT_EQ(t, back, 0x5a);
    put_mtd_device(n.mtd);
}

namespace {
struct eraser {
    struct mtd_device *mtd;
    u64 addr;
    u32 len;
    int result;
    struct completion done;
};
int erase_thread(void *p)
{
    auto *e = static_cast<struct eraser *>(p);
    e->result = erase(e->mtd, e->addr, e->len);
    complete(&e->done);
    return 0;
}
}  // namespace

// A read of another block while an erase runs: chips with erase suspend
// suspend it for the read, the others make the reader wait; either way the
// data read is the array's, and the erase still completes.
KTEST(nor, read_during_erase)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    struct mtd_device *mtd = n.mtd;
    u32 eb = mtd->erasesize;
    size_t retlen;
    u8 pat[16], back[16];
    for (int i = 0; i < 16; i++)
        pat[i] = static_cast<u8>(0x30 + i);
    KT_EXPECT_EQ(t, erase(mtd, 5 * eb, eb), 0);
    KT_EXPECT_EQ(t, mtd_write(mtd, 5 * eb, 16, &retlen, pat), 0);
    KT_EXPECT_EQ(t, mtd_write(mtd, 4 * eb, 16, &retlen, pat), 0);
    struct eraser e = {mtd, 4 * eb, eb, 1, {}};
    init_completion(&e.done);
    struct task_struct *k = kthread_run(erase_thread, &e, "nor-erase");
    KT_EXPECT_TRUE(t, !IS_ERR(k));
    struct flchip *chip = &n.cfi->chips[0];
    int tries = 0;
    while (chip->state != FL_ERASING && tries++ < 2000)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, chip->state, FL_ERASING);
    KT_EXPECT_EQ(t, mtd_read(mtd, 5 * eb, 16, &retlen, back), 0);
    KT_EXPECT_MEMEQ(t, back, pat, 16);
    wait_for_completion(&e.done);
    KT_EXPECT_EQ(t, e.result, 0);
    KT_EXPECT_EQ(t, mtd_read(mtd, 4 * eb, 16, &retlen, back), 0);
    KT_EXPECT_TRUE(t, all_ff(back, 16));
    put_mtd_device(n.mtd);
}

// An injected erase failure (the model fails block 6) gives the command
// set's error; other blocks are unaffected.
KTEST(nor, failed_erase)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    u32 eb = n.mtd->erasesize;
    u8 z[4] = {0, 0, 0, 0};
    size_t retlen;
    KT_EXPECT_EQ(t, mtd_write(n.mtd, 6 * eb, 4, &retlen, z), 0);
    KT_EXPECT_EQ(t, erase(n.mtd, 6 * eb, eb), -EIO);
    u8 back[4];
    KT_EXPECT_EQ(t, mtd_read(n.mtd, 6 * eb, 4, &retlen, back), 0);
    KT_EXPECT_MEMEQ(t, back, z, 4);
    KT_EXPECT_EQ(t, erase(n.mtd, 7 * eb, eb), 0);
    put_mtd_device(n.mtd);
}

// UBI on NOR zeroes the magic of each header it finds before erasing, so
// that an erase cut short leaves no valid-looking header over half-erased
// data. Block 6, whose erase the model fails, shows what was destroyed:
// its EC area holds zeros already (no header found there, nothing
// written), and the VID header written below loses its magic.
KTEST(nor, ubi_erase_destroys_headers_first)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    auto *ubi = static_cast<struct ubi_device *>(kzalloc(sizeof(struct ubi_device), GFP_KERNEL));
    ubi->mtd = n.mtd;
    ubi->ubi_num = 31;
    if (ubi_io_geometry(ubi, 0)) {
        // A write buffer smaller than the write unit: UBI refuses the chip.
        KT_EXPECT_TRUE(t, n.mtd->writebufsize < n.mtd->writesize);
        kfree(ubi);
        put_mtd_device(n.mtd);
        return;
    }
    KT_EXPECT_EQ(t, ubi->is_nor, 1);
    struct ubi_vid_hdr *vh = ubi_zalloc_vid_hdr(ubi);
    vh->vol_type = UBI_VID_DYNAMIC;
    vh->lnum = ubi_be32(3);
    KT_EXPECT_EQ(t, ubi_io_write_vid_hdr(ubi, 6, vh), 0);
    KT_EXPECT_EQ(t, ubi_io_read_vid_hdr(ubi, 6, vh, 0), 0);
    KT_EXPECT_EQ(t, ubi_io_sync_erase(ubi, 6, 0), -EIO);
    KT_EXPECT_EQ(t, ubi_io_read_vid_hdr(ubi, 6, vh, 0), UBI_IO_BAD_HDR);
    u8 back[4];
    size_t retlen;
    KT_EXPECT_EQ(t, mtd_read(n.mtd, 6 * n.mtd->erasesize + ubi->vid_hdr_aligned, 4, &retlen, back), 0);
    KT_EXPECT_EQ(t, back[0] | back[1] | back[2] | back[3], 0);
    ubi_free_vid_hdr(ubi, vh);
    kfree(ubi);
    put_mtd_device(n.mtd);
}

// The secure silicon region of the AMD chips: eight bytes per chip set,
// read in secure mode, the array untouched after.
KTEST(nor, secure_region)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    // Interleaved chips read back their device codes side by side, which
    // the command set's table of secure-region chips does not name.
    if (!amd_style(n) || !n.cfi->cmdset_priv || n.cfi->id != 0x0050) {
        put_mtd_device(n.mtd);
        return;
    }
    u8 got[8];
    size_t retlen = 0;
    KT_EXPECT_EQ(t, mtd_read_fact_prot_reg(n.mtd, 0, 8, &retlen, got), 0);
    KT_EXPECT_EQ(t, retlen, 8);
    int w = n.map->bankwidth, cw = w / n.cfi->interleave;
    for (int b = 0; b < 8; b++) {
        int lane = (b % w) / cw, chip_byte = (b / w) * cw + b % cw;
        KT_EXPECT_EQ(t, got[b], static_cast<u8>(0xa5 ^ (chip_byte * 7) ^ (lane << 4)));
    }
    // Two bytes from 6: the end of the region, then nothing more.
    retlen = 0;
    KT_EXPECT_EQ(t, mtd_read_fact_prot_reg(n.mtd, 6, 4, &retlen, got), 0);
    KT_EXPECT_EQ(t, retlen, 2);
    // The array reads normally again.
    u8 x;
    KT_EXPECT_EQ(t, mtd_read(n.mtd, 2 * n.mtd->erasesize + 4, 1, &retlen, &x), 0);
    KT_EXPECT_EQ(t, x, 1);
    put_mtd_device(n.mtd);
}

// The panic write of the AMD command set: no lock, no sleep, even with the
// chip set's mutex held by someone else.
KTEST(nor, panic_write)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    if (!amd_style(n)) {
        put_mtd_device(n.mtd);
        return;
    }
    u32 eb = n.mtd->erasesize;
    KT_EXPECT_EQ(t, erase(n.mtd, 8 * eb, eb), 0);
    const u8 rec[5] = {'o', 'o', 'p', 's', '!'};
    size_t retlen = 0;
    mutex_lock(&n.cfi->chips[0].mutex);
    KT_EXPECT_EQ(t, mtd_panic_write(n.mtd, 8 * eb + 3, 5, &retlen, rec), 0);
    mutex_unlock(&n.cfi->chips[0].mutex);
    KT_EXPECT_EQ(t, retlen, 5);
    u8 back[8];
    KT_EXPECT_EQ(t, mtd_read(n.mtd, 8 * eb + 2, 7, &retlen, back), 0);
    KT_EXPECT_EQ(t, back[0], 0xff);
    KT_EXPECT_MEMEQ(t, back + 1, rec, 5);
    KT_EXPECT_EQ(t, back[6], 0xff);
    put_mtd_device(n.mtd);
}

namespace {
struct mtd_device *panic_mtd;
u64 panic_at;

// Writes the panic message as an oops record, as a panic logger would.
int nor_panic_record(struct notifier_block *, unsigned long, void *msg)
{
    char rec[64];
    int n = snprintf(rec, sizeof(rec), "oops: %s", static_cast<const char *>(msg));
    size_t retlen = 0;
    int err = mtd_panic_write(panic_mtd, panic_at, static_cast<size_t>(n), &retlen, reinterpret_cast<u8 *>(rec));
    printk(KERN_EMERG "nor panic record: %d, %u bytes\n", err, static_cast<unsigned>(retlen));
    return NOTIFY_DONE;
}
struct notifier_block nor_panic_nb = {.notifier_call = nor_panic_record};
struct eraser panic_eraser;
}  // namespace

// Run on its own ("ktest.suites=nor_panic"): the box panics while another
// task holds the chip set erasing a block, and the panic path writes its
// record at an odd offset of block 9 of the AMD-style chip. The host reads
// the record from the flash file.
KTEST(nor_panic, oops_record)
{
    struct nor n;
    if (!find_nor(t, n) || !amd_style(n) || !strstr(arcs_cmdline, "ktest.suites=nor_panic"))
        return;
    u32 eb = n.mtd->erasesize;
    KT_EXPECT_EQ(t, erase(n.mtd, 9 * eb, eb), 0);
    panic_mtd = n.mtd;
    panic_at = 9 * eb + 1;
    atomic_notifier_chain_register(&panic_notifier_list, &nor_panic_nb);
    // An erase of block 10 is running (and the chip set taken) when the
    // panic comes: the panic path resets the chip and goes ahead.
    panic_eraser.mtd = n.mtd;
    panic_eraser.addr = 10 * eb;
    panic_eraser.len = eb;
    init_completion(&panic_eraser.done);
    kthread_run(erase_thread, &panic_eraser, "nor-erase");
    struct flchip *chip = &n.cfi->chips[0];
    for (int tries = 0; chip->state != FL_ERASING && tries < 2000; tries++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, chip->state, FL_ERASING);
    panic("NOR panic-write test");
}

// Map drivers on a window of plain memory, where no chip answers: the
// query and JEDEC probes find nothing and write nothing past the window's
// end (the memory behind it is a guard), "map_rom" makes a read-only
// device of the whole window, "map_absent" a placeholder, and an unknown
// name gives none.
KTEST(nor, map_drivers_on_plain_memory)
{
    const unsigned long size = 0x10000;
    u8 *mem = static_cast<u8 *>(kzalloc(4 * size, GFP_KERNEL));
    KT_EXPECT_TRUE(t, mem != nullptr);
    if (!mem)
        return;
    memset(mem + size, 0x5a, 3 * size);
    struct map_info map = {};
    map.name = "ramwin";
    map.size = size;
    map.virt = mem;
    map.bankwidth = 2;
    for (unsigned i = 0; i < 64; i++)
        mem[0x100 + i] = static_cast<u8>(i);
    KT_EXPECT_TRUE(t, do_map_probe("cfi_probe", &map) == nullptr);
    KT_EXPECT_TRUE(t, do_map_probe("jedec_probe", &map) == nullptr);
    KT_EXPECT_TRUE(t, do_map_probe("no_such_probe", &map) == nullptr);
    unsigned long spoilt = 0;
    for (unsigned long i = size; i < 4 * size; i++)
        spoilt += mem[i] != 0x5a;
    KT_EXPECT_EQ(t, spoilt, 0);
    struct mtd_device *rom = do_map_probe("map_rom", &map);
    KT_EXPECT_TRUE(t, rom != nullptr);
    if (rom) {
        KT_EXPECT_EQ(t, rom->type, MTD_ROM);
        KT_EXPECT_EQ(t, rom->erasesize, size);
        KT_EXPECT_EQ(t, rom->flags, 0);
        u8 back[8];
        size_t retlen = 0;
        KT_EXPECT_EQ(t, rom->_read(rom, 0x104, 8, &retlen, back), 0);
        KT_EXPECT_EQ(t, retlen, 8);
        KT_EXPECT_EQ(t, back[0], 4);
        KT_EXPECT_EQ(t, back[7], 11);
        KT_EXPECT_EQ(t, rom->_write(rom, 0, 1, &retlen, back), -EROFS);
        map_destroy(rom);
    }
    struct mtd_device *absent = do_map_probe("map_absent", &map);
    KT_EXPECT_TRUE(t, absent != nullptr);
    if (absent) {
        u8 b;
        size_t retlen;
        struct erase_info ei = {};
        KT_EXPECT_EQ(t, absent->type, MTD_ABSENT);
        KT_EXPECT_EQ(t, absent->erasesize, 4096);
        KT_EXPECT_EQ(t, absent->_read(absent, 0, 1, &retlen, &b), -ENODEV);
        KT_EXPECT_EQ(t, absent->_write(absent, 0, 1, &retlen, &b), -ENODEV);
        KT_EXPECT_EQ(t, absent->_erase(absent, &ei), -ENODEV);
        map_destroy(absent);
    }
    kfree(mem);
}

// The command builder and merged status on an interleaved bus.
KTEST(nor, command_building)
{
    struct map_info map = {};
    struct cfi_private cfi = {};
    map.bankwidth = 2;
    cfi.interleave = 2;
    cfi.device_type = 1;
    KT_EXPECT_EQ(t, cfi_build_cmd(0x98, &map, &cfi).x[0], 0x9898);
    KT_EXPECT_EQ(t, cfi_build_cmd_addr(0x55, &map, &cfi), 0xaa);
    struct map_word st = {{0xa080}};
    KT_EXPECT_EQ(t, cfi_merge_status(st, &map, &cfi) & 0xff, 0xa0);
    // x16 chips in x8 mode: unlock offset 0x2AA lands at byte 0x555.
    map.bankwidth = 1;
    cfi.interleave = 1;
    cfi.device_type = 2;
    KT_EXPECT_EQ(t, cfi_build_cmd_addr(0x2aa, &map, &cfi), 0x555);
    // A big-endian 16-bit bus swaps the command.
    map.bankwidth = 2;
    map.swap = 3;
    KT_EXPECT_EQ(t, cfi_build_cmd(0xf0, &map, &cfi).x[0], 0xf000);
}

// A "physmap-flash" device without a memory window, or with more windows
// than the driver keeps maps for, is refused rather than half set up.
KTEST(nor, physmap_refuses_bad_windows)
{
    struct physmap_flash_data pd = {};
    pd.width = 2;
    struct resource res[5] = {};
    for (int i = 0; i < 5; i++) {
        res[i].start = 0x1c000000u + i * 0x10000u;
        res[i].end = res[i].start + 0xffff;
        res[i].flags = IORESOURCE_MEM;
    }
    const unsigned counts[] = {0, 5};
    for (unsigned nres : counts) {
        struct platform_device *pdev = platform_device_alloc("physmap-flash", 90 + static_cast<int>(nres));
        KT_EXPECT_TRUE(t, pdev != nullptr);
        if (!pdev)
            continue;
        KT_EXPECT_EQ(t, platform_device_add_data(pdev, &pd, sizeof(pd)), 0);
        if (nres)
            KT_EXPECT_EQ(t, platform_device_add_resources(pdev, res, nres), 0);
        KT_EXPECT_EQ(t, platform_device_add(pdev), 0);
        KT_EXPECT_TRUE(t, pdev->dev.driver == nullptr);
        platform_device_unregister(pdev);
    }
}

// Pointing hands out the array's own mapping: the bytes read through it are
// the flash contents, the chip set stays in read mode while pointed, and
// each unpoint drops one reference; an unpoint too many is refused.
KTEST(nor, point_unpoint)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    struct mtd_device *mtd = n.mtd;
    if (!intel_style(n)) {
        put_mtd_device(n.mtd);
        return;
    }
    u32 eb = mtd->erasesize;
    u8 pat[64];
    size_t retlen;
    for (int i = 0; i < 64; i++)
        pat[i] = static_cast<u8>(0x90 + i * 3);
    KT_EXPECT_EQ(t, erase(mtd, 11 * eb, eb), 0);
    KT_EXPECT_EQ(t, mtd_write(mtd, 11 * eb + 0x10, 64, &retlen, pat), 0);
    void *virt = nullptr;
    resource_size_t phys = 0;
    retlen = 0;
    KT_EXPECT_EQ(t, mtd_point(mtd, 11 * eb + 0x10, 64, &retlen, &virt, &phys), 0);
    KT_EXPECT_EQ(t, retlen, 64);
    u64 at = mtd_is_partition(mtd) ? reinterpret_cast<struct mtd_part *>(mtd)->offset : 0;
    at += 11 * eb + 0x10;
    KT_EXPECT_TRUE(t, virt == static_cast<char *>(n.map->virt) + at);
    KT_EXPECT_EQ(t, phys, n.map->phys + at);
    if (virt)
        KT_EXPECT_MEMEQ(t, virt, pat, 64);
    struct flchip *chip = &n.cfi->chips[at >> n.cfi->chipshift];
    KT_EXPECT_EQ(t, chip->state, FL_POINT);
    // A second pointer into the same chip set, then the two let go.
    void *virt2 = nullptr;
    retlen = 0;
    KT_EXPECT_EQ(t, mtd_point(mtd, 11 * eb + 0x100, 8, &retlen, &virt2, nullptr), 0);
    KT_EXPECT_EQ(t, chip->ref_point_counter, 2);
    KT_EXPECT_EQ(t, mtd_unpoint(mtd, 11 * eb + 0x10, 64), 0);
    KT_EXPECT_EQ(t, chip->state, FL_POINT);
    KT_EXPECT_EQ(t, mtd_unpoint(mtd, 11 * eb + 0x100, 8), 0);
    KT_EXPECT_EQ(t, chip->state, FL_READY);
    KT_EXPECT_EQ(t, chip->ref_point_counter, 0);
    KT_EXPECT_EQ(t, mtd_unpoint(mtd, 11 * eb + 0x10, 64), -EINVAL);
    // A range over two chip sets points both (the partitioned chip), and
    // the array is writable again after the unpoint.
    if (n.cfi->numchips > 1) {
        u64 edge = 1ull << n.cfi->chipshift;
        retlen = 0;
        KT_EXPECT_EQ(t, mtd_point(mtd, edge - 16, 32, &retlen, &virt, nullptr), 0);
        KT_EXPECT_EQ(t, retlen, 32);
        KT_EXPECT_EQ(t, n.cfi->chips[0].state, FL_POINT);
        KT_EXPECT_EQ(t, n.cfi->chips[1].state, FL_POINT);
        KT_EXPECT_EQ(t, mtd_unpoint(mtd, edge - 16, 32), 0);
        KT_EXPECT_EQ(t, n.cfi->chips[1].state, FL_READY);
    }
    u8 z[2] = {0, 0}, back[2];
    KT_EXPECT_EQ(t, mtd_write(mtd, 11 * eb, 2, &retlen, z), 0);
    KT_EXPECT_EQ(t, mtd_read(mtd, 11 * eb, 2, &retlen, back), 0);
    KT_EXPECT_MEMEQ(t, back, z, 2);
    put_mtd_device(n.mtd);
}

namespace {
extern "C" unsigned long rzd_pm_standby_flags, rzd_pm_standby_timeout;

// Suspend to RAM and back, woken by the wake-up timer. The flash loses
// its supply meanwhile.
int suspend_to_ram()
{
    unsigned long flags = rzd_pm_standby_flags, timeout = rzd_pm_standby_timeout;
    rzd_pm_standby_flags = 1;
    rzd_pm_standby_timeout = 2;
    int err = pm_suspend(PM_SUSPEND_MEM);
    rzd_pm_standby_flags = flags;
    rzd_pm_standby_timeout = timeout;
    return err;
}
}  // namespace

// A suspend to RAM through the power-management core: a chip busy erasing
// refuses it, an idle one goes along, and after the wake-up it reads and
// programs again. Chips whose blocks come up locked get back the lock
// state they had: a locked block stays locked, an unlocked one is
// unlocked again.
KTEST(nor, suspend_resume)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    struct mtd_device *mtd = n.mtd;
    struct mtd_device *master = mtd_is_partition(mtd) ? reinterpret_cast<struct mtd_part *>(mtd)->master : mtd;
    u32 eb = mtd->erasesize;
    size_t retlen;
    if (intel_style(n) || st_style(n)) {
        struct eraser e = {mtd, 12 * eb, eb, 1, {}};
        init_completion(&e.done);
        kthread_run(erase_thread, &e, "nor-erase");
        struct flchip *chip = &n.cfi->chips[(12 * eb) >> n.cfi->chipshift];
        for (int tries = 0; chip->state != FL_ERASING && tries < 2000; tries++)
            schedule_timeout_uninterruptible(1);
        KT_EXPECT_EQ(t, mtd_suspend(master), -EAGAIN);
        wait_for_completion(&e.done);
        KT_EXPECT_EQ(t, e.result, 0);
    }
    bool relocks = (master->flags & MTD_POWERUP_LOCK) != 0;
    KT_EXPECT_EQ(t, relocks, intel_style(n) && n.map->bankwidth / n.cfi->interleave == 2);
    KT_EXPECT_EQ(t, erase(mtd, 13 * eb, eb), 0);
    KT_EXPECT_EQ(t, erase(mtd, 14 * eb, eb), 0);
    if (relocks)
        KT_EXPECT_EQ(t, mtd_lock(mtd, 13 * eb, eb), 0);
    KT_EXPECT_EQ(t, suspend_to_ram(), 0);
    // Back in read mode (or status mode after the unlocks of the resume).
    for (int i = 0; i < n.cfi->numchips; i++)
        KT_EXPECT_TRUE(t, n.cfi->chips[i].state == FL_READY || n.cfi->chips[i].state == FL_STATUS);
    u8 v[4] = {0x12, 0x34, 0x56, 0x78}, back[4];
    KT_EXPECT_EQ(t, mtd_write(mtd, 14 * eb, 4, &retlen, v), 0);
    KT_EXPECT_EQ(t, mtd_read(mtd, 14 * eb, 4, &retlen, back), 0);
    KT_EXPECT_MEMEQ(t, back, v, 4);
    if (relocks) {
        KT_EXPECT_EQ(t, mtd_is_locked(mtd, 13 * eb, eb), 1);
        KT_EXPECT_EQ(t, mtd_is_locked(mtd, 14 * eb, eb), 0);
        // Blocks the test never touched were unlocked at registration.
        KT_EXPECT_EQ(t, mtd_is_locked(mtd, 15 * eb, eb), 0);
        KT_EXPECT_EQ(t, mtd_write(mtd, 13 * eb, 2, &retlen, v), -EROFS);
        KT_EXPECT_EQ(t, mtd_unlock(mtd, 13 * eb, eb), 0);
    }
    KT_EXPECT_EQ(t, mtd_write(mtd, 13 * eb, 2, &retlen, v), 0);
    put_mtd_device(n.mtd);
}

namespace {
struct writer {
    struct mtd_device *mtd;
    u64 addr;
    int result;
    struct completion done;
};
}  // namespace

// A program in another block while an erase runs: the Intel chips suspend
// the erase for it (on the partitioned chip the program engine is handed
// over to the other partition and back), so the program ends long before
// the erase, which then completes.
KTEST(nor, write_during_erase)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    if (!intel_style(n)) {
        put_mtd_device(n.mtd);
        return;
    }
    struct mtd_device *mtd = n.mtd;
    u32 eb = mtd->erasesize;
    size_t retlen;
    u8 pat[16], back[16];
    for (int i = 0; i < 16; i++)
        pat[i] = static_cast<u8>(0xc0 + i);
    KT_EXPECT_EQ(t, erase(mtd, 9 * eb, eb), 0);
    KT_EXPECT_EQ(t, mtd_write(mtd, 4 * eb, 16, &retlen, pat), 0);
    struct eraser e = {mtd, 4 * eb, eb, 1, {}};
    init_completion(&e.done);
    kthread_run(erase_thread, &e, "nor-erase");
    struct flchip *echip = &n.cfi->chips[(4 * eb) >> n.cfi->chipshift];
    for (int tries = 0; echip->state != FL_ERASING && tries < 2000; tries++)
        schedule_timeout_uninterruptible(1);
    KT_EXPECT_EQ(t, echip->state, FL_ERASING);
    KT_EXPECT_EQ(t, mtd_write(mtd, 9 * eb + 8, 16, &retlen, pat), 0);
    KT_EXPECT_TRUE(t, !completion_done(&e.done));
    wait_for_completion(&e.done);
    KT_EXPECT_EQ(t, e.result, 0);
    KT_EXPECT_EQ(t, mtd_read(mtd, 9 * eb + 8, 16, &retlen, back), 0);
    KT_EXPECT_MEMEQ(t, back, pat, 16);
    KT_EXPECT_EQ(t, mtd_read(mtd, 4 * eb, 16, &retlen, back), 0);
    KT_EXPECT_TRUE(t, all_ff(back, 16));
    auto *shared = static_cast<struct flchip_shared *>(echip->priv);
    if (shared) {
        KT_EXPECT_TRUE(t, shared->writing == nullptr);
        KT_EXPECT_TRUE(t, shared->erasing == nullptr);
    }
    put_mtd_device(n.mtd);
}

// A chip with hardware partitions is split into one chip set per
// partition, all sharing one engine record; its program regions become
// the write size, and bits can no longer be cleared one write at a time.
KTEST(nor, hardware_partitions)
{
    struct nor n;
    if (!find_nor(t, n))
        return;
    if (!n.cfi->chips[0].priv) {
        put_mtd_device(n.mtd);
        return;
    }
    struct mtd_device *master = mtd_is_partition(n.mtd) ? reinterpret_cast<struct mtd_part *>(n.mtd)->master : n.mtd;
    KT_EXPECT_EQ(t, n.cfi->numchips, 4);
    KT_EXPECT_EQ(t, n.cfi->chipshift, 20);
    for (int i = 0; i < n.cfi->numchips; i++) {
        KT_EXPECT_EQ(t, n.cfi->chips[i].start, static_cast<unsigned long>(i) << 20);
        KT_EXPECT_TRUE(t, n.cfi->chips[i].priv == n.cfi->chips[0].priv);
    }
    KT_EXPECT_EQ(t, master->writesize, 64);
    KT_EXPECT_TRUE(t, !(master->flags & MTD_BIT_WRITEABLE));
    KT_EXPECT_EQ(t, master->size, 4u << 20);
    put_mtd_device(n.mtd);
}

