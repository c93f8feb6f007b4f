/* The MTD core's wrappers and partition placement, and the software
 * Hamming ECC, on stand-alone device records (nothing is registered). */
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/mtd/concat.h>
#include <vexlo/mtd/nand.h>
#include <vexlo/mtd/partitions.h>
#include <vexlo/fs.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

int fake_read(struct mtd_device *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    *retlen = len;
    return 3;  // three bits corrected in the worst step
}

int fake_write(struct mtd_device *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    *retlen = len;
    return 0;
}

int fake_erase(struct mtd_device *mtd, struct erase_info *instr) { return -EIO; }

u8 erase_state_seen;
void note_erase(struct erase_info *instr) { erase_state_seen = instr->state; }

void fake_device(struct mtd_device *m, u64 size, u32 flags)
{
    memset(m, 0, sizeof(*m));
    m->type = MTD_NANDFLASH;
    m->flags = flags;
    m->size = size;
    m->erasesize = 0x20000;
    m->writesize = 2048;
    m->name = "fake";
    m->_read = fake_read;
    m->_write = fake_write;
    m->_erase = fake_erase;
}

struct mtd_part *place(struct mtd_device *master, const char *name, u64 offset, u64 size, int partno,
                       u64 cur)
{
    struct mtd_partition p = {.name = name, .size = size, .offset = offset};
    return allocate_partition(master, &p, partno, cur);
}

void drop(struct mtd_part *p)
{
    kfree(p->mtd.name);
    kfree(p);
}

}  // namespace

// Reads: the largest correction against the threshold, only for devices
// with ECC; ranges are checked before the writeable flag.
KTEST(mtd, wrapper_rules)
{
    struct mtd_device m;
    u8 b[4];
    size_t ret;
    fake_device(&m, 0x100000, MTD_WRITEABLE);
    m.ecc_strength = 4;
    m.bitflip_threshold = 3;
    KT_EXPECT_EQ(t, mtd_read(&m, 0, 4, &ret, b), -EUCLEAN);
    m.bitflip_threshold = 4;
    KT_EXPECT_EQ(t, mtd_read(&m, 0, 4, &ret, b), 0);
    m.ecc_strength = 0;
    KT_EXPECT_EQ(t, mtd_read(&m, 0, 4, &ret, b), 0);

    KT_EXPECT_EQ(t, mtd_write(&m, 0xfffff, 1, &ret, b), 0);
    m.flags = 0;
    KT_EXPECT_EQ(t, mtd_write(&m, 0xfffff, 2, &ret, b), -EINVAL);
    KT_EXPECT_EQ(t, mtd_write(&m, 0xfffff, 1, &ret, b), -EROFS);
    KT_EXPECT_EQ(t, mtd_read(&m, 0x100000, 0, &ret, b), -EINVAL);
    KT_EXPECT_EQ(t, mtd_block_isbad(&m, 0x80000), 0);
    KT_EXPECT_EQ(t, mtd_block_isbad(&m, 0x100000), -EINVAL);

    struct erase_info e = {};
    e.mtd = &m;
    e.addr = 0x20000;
    e.callback = note_erase;
    erase_state_seen = 0;
    KT_EXPECT_EQ(t, mtd_erase(&m, &e), -EROFS);
    KT_EXPECT_EQ(t, erase_state_seen, 0);
    m.flags = MTD_WRITEABLE;
    KT_EXPECT_EQ(t, mtd_erase(&m, &e), 0);
    KT_EXPECT_EQ(t, erase_state_seen, MTD_ERASE_DONE);
    KT_EXPECT_EQ(t, e.fail_addr, MTD_FAIL_ADDR_UNKNOWN);
}

// Partition placement: following, next-block and retained offsets, sizes to
// the end, windows out of reach or misaligned.
KTEST(mtd, partition_placement)
{
    struct mtd_device m;
    fake_device(&m, 64 << 20, MTD_WRITEABLE);
    struct mtd_part *a = place(&m, "a", 0, 1 << 20, 0, 0);
    struct mtd_part *b = place(&m, "b", (u64)MTDPART_OFS_APPEND, 3 << 20, 1, a->offset + a->mtd.size);
    struct mtd_part *c = place(&m, "c", (u64)MTDPART_OFS_APPEND, 0, 2, b->offset + b->mtd.size);
    KT_EXPECT_EQ(t, b->offset, 1 << 20);
    KT_EXPECT_EQ(t, c->offset, 4 << 20);
    KT_EXPECT_EQ(t, c->mtd.size, 60 << 20);
    KT_EXPECT_EQ(t, c->mtd.flags, MTD_WRITEABLE);
    KT_EXPECT_EQ(t, c->mtd.erasesize, 0x20000);
    KT_EXPECT_EQ(t, c->mtd._read != nullptr && c->mtd._block_isbad == nullptr, 1);
    drop(a);
    drop(b);
    drop(c);

    struct mtd_part *n = place(&m, "n", (u64)MTDPART_OFS_NXTBLK, 0x20000, 1, 0x30000);
    KT_EXPECT_EQ(t, n->offset, 0x40000);
    drop(n);
    struct mtd_part *mis = place(&m, "mis", 0x1000, 0x20000, 0, 0);
    KT_EXPECT_EQ(t, mis->mtd.flags & MTD_WRITEABLE, 0);
    drop(mis);
    struct mtd_partition masked = {.name = "ro", .size = 0x20000, .offset = 0, .mask_flags = MTD_WRITEABLE};
    struct mtd_part *ro = allocate_partition(&m, &masked, 0, 0);
    KT_EXPECT_EQ(t, ro->mtd.flags, 0);
    drop(ro);
    struct mtd_part *r = place(&m, "r", (u64)MTDPART_OFS_RETAIN, 65 << 20, 0, 0);
    KT_EXPECT_EQ(t, r->offset, 0);
    KT_EXPECT_EQ(t, r->mtd.size, 0);
    drop(r);
    struct mtd_part *keep = place(&m, "keep", (u64)MTDPART_OFS_RETAIN, 4 << 20, 0, 8 << 20);
    KT_EXPECT_EQ(t, keep->offset, 8 << 20);
    KT_EXPECT_EQ(t, keep->mtd.size, 52 << 20);
    drop(keep);
    struct mtd_part *far = place(&m, "far", 64 << 20, 0x20000, 0, 0);
    KT_EXPECT_EQ(t, far->offset, 0);
    KT_EXPECT_EQ(t, far->mtd.size, 0);
    drop(far);
    struct mtd_part *tr = place(&m, "tr", 63 << 20, 4 << 20, 0, 0);
    KT_EXPECT_EQ(t, tr->mtd.size, 1 << 20);
    drop(tr);
}

// Software Hamming: blank steps, a flipped data bit corrected at its place,
// a flipped code bit, two flipped bits refused.
KTEST(mtd, hamming_ecc)
{
    static u32 words[128];
    u8 *d = reinterpret_cast<u8 *>(words);
    u8 code[3], calc[3];
    static const unsigned sizes[] = {256, 512}, bits[] = {0, 5, 7};
    for (unsigned size : sizes) {
        const unsigned positions[] = {0, 1, 77, size - 1};
        memset(d, 0xff, size);
        __nand_calculate_ecc(d, size, code);
        KT_EXPECT_TRUE(t, code[0] == 0xff && code[1] == 0xff && code[2] == 0xff);
        memset(d, 0, size);
        __nand_calculate_ecc(d, size, code);
        KT_EXPECT_TRUE(t, code[0] == 0xff && code[1] == 0xff && code[2] == 0xff);
        for (unsigned i = 0; i < size; i++)
            d[i] = (u8)(i * 37 + 11);
        __nand_calculate_ecc(d, size, code);
        for (unsigned pos : positions) {
            for (unsigned bit : bits) {
                d[pos] ^= (u8)(1u << bit);
                __nand_calculate_ecc(d, size, calc);
                KT_EXPECT_EQ(t, __nand_correct_data(d, code, calc, size), 1);
                KT_EXPECT_EQ(t, d[pos], (u8)(pos * 37 + 11));
            }
        }
        u8 bad[3] = {code[0], (u8)(code[1] ^ 0x10), code[2]};
        __nand_calculate_ecc(d, size, calc);
        KT_EXPECT_EQ(t, __nand_correct_data(d, bad, calc, size), 1);
        KT_EXPECT_EQ(t, d[0], 11);
        d[3] ^= 1;
        d[200] ^= 4;
        __nand_calculate_ecc(d, size, calc);
        KT_EXPECT_EQ(t, __nand_correct_data(d, code, calc, size), -1);
    }
}

namespace {

// RAM-backed subdevices for the concatenation: each has its own read
// result and erase outcome.
struct ram_dev {
    struct mtd_device mtd;
    u8 *mem;
    int read_result;
    bool erase_fails;
};

ram_dev *RAM(struct mtd_device *m) { return container_of(m, ram_dev, mtd); }

int ram_read(struct mtd_device *m, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
    memcpy(buf, RAM(m)->mem + from, len);
    *retlen = len;
    return RAM(m)->read_result;
}

// Four spare bytes per read, each the subdevice's tag letter.
int ram_read_oob(struct mtd_device *m, loff_t from, struct mtd_oob_ops *ops)
{
    if (ops->datbuf) {
        memcpy(ops->datbuf, RAM(m)->mem + from, ops->len);
        ops->retlen = ops->len;
    }
    if (ops->oobbuf) {
        ops->oobretlen = ops->ooblen < 4 ? ops->ooblen : 4;
        memset(ops->oobbuf, m->name[0], ops->oobretlen);
    }
    return 0;
}

int ram_write(struct mtd_device *m, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
    memcpy(RAM(m)->mem + to, buf, len);
    *retlen = len;
    return 0;
}

int ram_erase(struct mtd_device *m, struct erase_info *e)
{
    if (RAM(m)->erase_fails) {
        e->fail_addr = e->addr + m->erasesize;
        e->state = MTD_ERASE_FAILED;
        return -EIO;
    }
    memset(RAM(m)->mem + e->addr, 0xff, e->len);
    e->state = MTD_ERASE_DONE;
    mtd_erase_callback(e);
    return 0;
}

void ram_init(ram_dev *d, const char *name, u32 erasesize)
{
    memset(d, 0, sizeof(*d));
    d->mem = static_cast<u8 *>(kmalloc(0x10000, GFP_KERNEL));
    for (int i = 0; i < 0x10000; i++)
        d->mem[i] = (u8)(i + (name[0] == 'b' ? 0x80 : 0));
    d->mtd.type = MTD_NANDFLASH;
    d->mtd.flags = MTD_WRITEABLE;
    d->mtd.size = 0x10000;
    d->mtd.erasesize = erasesize;
    d->mtd.writesize = 1;
    d->mtd.name = name;
    d->mtd._read = ram_read;
    d->mtd._write = ram_write;
    d->mtd._erase = ram_erase;
}

}  // namespace

// Concatenation: reads and writes cut at the boundary, ECC results
// gathered, erase failures reported in the whole device's addresses, the
// erase regions of unequal subdevices.
KTEST(mtd, concatenation)
{
    static ram_dev a, b;
    ram_init(&a, "a", 0x2000);
    ram_init(&b, "b", 0x2000);
    struct mtd_device *subs[] = {&a.mtd, &b.mtd};
    struct mtd_device *c = mtd_concat_create(subs, 2, "ab");
    KT_EXPECT_TRUE(t, c != nullptr);
    KT_EXPECT_EQ(t, c->size, 0x20000);
    KT_EXPECT_EQ(t, c->numeraseregions, 0);
    u8 buf[16];
    size_t ret;
    KT_EXPECT_EQ(t, mtd_read(c, 0xfff8, 16, &ret, buf), 0);
    KT_EXPECT_EQ(t, ret, 16);
    KT_EXPECT_EQ(t, buf[0], 0xf8);
    KT_EXPECT_EQ(t, buf[8], 0x80);
    u8 w[4] = {1, 2, 3, 4};
    KT_EXPECT_EQ(t, mtd_write(c, 0xfffe, 4, &ret, w), 0);
    KT_EXPECT_TRUE(t, a.mem[0xffff] == 2 && b.mem[0] == 3 && b.mem[1] == 4);

    a.read_result = -EBADMSG;
    b.mtd.ecc_strength = 4;
    b.mtd.bitflip_threshold = 2;
    b.read_result = 3;
    KT_EXPECT_EQ(t, mtd_read(c, 0xfff8, 16, &ret, buf), -EBADMSG);
    KT_EXPECT_EQ(t, c->ecc_stats.errors, 1);
    KT_EXPECT_EQ(t, c->ecc_stats.corrected, 1);

    struct erase_info e = {};
    e.mtd = c;
    e.addr = 0xe000;
    e.len = 0x4000;
    KT_EXPECT_EQ(t, mtd_erase(c, &e), 0);
    KT_EXPECT_TRUE(t, a.mem[0xe000] == 0xff && b.mem[0x1fff] == 0xff && b.mem[0x2000] == 0x80);
    b.erase_fails = true;
    e.addr = 0xe000;
    e.state = 0;
    KT_EXPECT_EQ(t, mtd_erase(c, &e), -EIO);
    KT_EXPECT_EQ(t, e.fail_addr, 0x10000 + 0x2000);
    KT_EXPECT_EQ(t, e.state, MTD_ERASE_FAILED);
    KT_EXPECT_EQ(t, c->_unlock(c, 0x30000, 0x2000), 0);
    KT_EXPECT_EQ(t, c->_lock(c, 0x30000, 0x2000), -EINVAL);
    mtd_concat_destroy(c);

    b.mtd.erasesize = 0x10000;
    c = mtd_concat_create(subs, 2, "ab");
    KT_EXPECT_EQ(t, c->numeraseregions, 2);
    KT_EXPECT_EQ(t, c->erasesize, 0x10000);
    KT_EXPECT_TRUE(t, c->eraseregions[0].numblocks == 8 && c->eraseregions[1].offset == 0x10000 &&
                          c->eraseregions[1].numblocks == 1);
    b.erase_fails = false;
    e.addr = 0x12000;
    e.len = 0x2000;
    KT_EXPECT_EQ(t, mtd_erase(c, &e), -EINVAL);
    mtd_concat_destroy(c);

    // A spare-area read over three subdevices lands each one's bytes right
    // after the previous one's.
    static ram_dev d3;
    ram_init(&d3, "c", 0x10000);
    struct mtd_device *three[] = {&a.mtd, &b.mtd, &d3.mtd};
    for (auto *m : three)
        m->_read_oob = ram_read_oob;
    c = mtd_concat_create(three, 3, "abc");
    static u8 data[0x10020];
    u8 oob[16];
    memset(oob, 0, sizeof(oob));
    struct mtd_oob_ops ops = {};
    ops.datbuf = data;
    ops.len = sizeof(data);
    ops.oobbuf = oob;
    ops.ooblen = 12;
    KT_EXPECT_EQ(t, mtd_read_oob(c, 0xfff0, &ops), 0);
    KT_EXPECT_EQ(t, ops.retlen, sizeof(data));
    KT_EXPECT_EQ(t, ops.oobretlen, 12);
    KT_EXPECT_TRUE(t, !memcmp(oob, "aaaabbbbcccc", 12) && oob[12] == 0);
    KT_EXPECT_TRUE(t, data[0x10010] == 0 && data[0x10011] == 1);
    mtd_concat_destroy(c);
    for (auto *m : three)
        m->_read_oob = nullptr;
    kfree(d3.mem);

    b.mtd.type = MTD_NORFLASH;
    KT_EXPECT_TRUE(t, mtd_concat_create(subs, 2, "ab") == nullptr);
    kfree(a.mem);
    kfree(b.mem);
}

namespace {

int fill_seen_silent = -1;
int failing_fill(struct super_block *sb, void *data, int silent)
{
    fill_seen_silent = silent;
    return -EINVAL;
}

struct file_system_type mtd_test_fs = {
    .name = "mtdktestfs",
    .kill_sb = kill_mtd_super,
};

}  // namespace

// Mounting on an MTD device: the name forms, and a failed fill that gives
// the device reference back.
KTEST(mtd, mount_names)
{
    static ram_dev d;
    ram_init(&d, "ktestflash", 0x2000);
    KT_EXPECT_EQ(t, add_mtd_device(&d.mtd), 0);
    KT_EXPECT_EQ(t, PTR_ERR(mount_mtd(&mtd_test_fs, 0, nullptr, nullptr, failing_fill)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(mount_mtd(&mtd_test_fs, 0, "mtd:nosuchflash", nullptr, failing_fill)), -ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(mount_mtd(&mtd_test_fs, 0, "mtd99", nullptr, failing_fill)), -ENODEV);
    KT_EXPECT_EQ(t, PTR_ERR(mount_mtd(&mtd_test_fs, 0, "mtd3x", nullptr, failing_fill)), -ENOENT);
    KT_EXPECT_EQ(t, PTR_ERR(mount_mtd(&mtd_test_fs, MS_SILENT, "mtd:ktestflash", nullptr, failing_fill)), -EINVAL);
    KT_EXPECT_EQ(t, fill_seen_silent, 1);
    KT_EXPECT_EQ(t, d.mtd.usecount, 0);
    char name[16];
    snprintf(name, sizeof(name), "mtd%d", d.mtd.index);
    fill_seen_silent = -1;
    KT_EXPECT_EQ(t, PTR_ERR(mount_mtd(&mtd_test_fs, 0, name, nullptr, failing_fill)), -EINVAL);
    KT_EXPECT_EQ(t, fill_seen_silent, 0);
    KT_EXPECT_EQ(t, d.mtd.usecount, 0);
    KT_EXPECT_EQ(t, del_mtd_device(&d.mtd), 0);
    kfree(d.mem);
}

KTEST(mtd, onfi_timing_modes)
{
    const struct nand_sdr_timings *m0 = onfi_async_timing_mode_to_sdr_timings(0);
    const struct nand_sdr_timings *m5 = onfi_async_timing_mode_to_sdr_timings(5);
    KT_EXPECT_TRUE(t, !IS_ERR(m0) && !IS_ERR(m5));
    if (IS_ERR(m0) || IS_ERR(m5))
        return;
    KT_EXPECT_EQ(t, m0->tRC_min, 100000u);
    KT_EXPECT_EQ(t, m0->tWC_min, 100000u);
    KT_EXPECT_EQ(t, m0->tADL_min, 200000u);
    KT_EXPECT_TRUE(t, m0->tRST_max == 250000000000ULL);
    KT_EXPECT_TRUE(t, m5->tRST_max == 500000000ULL);
    // Faster modes never ask for longer cycles.
    for (int mode = 1; mode <= 5; mode++) {
        const struct nand_sdr_timings *a = onfi_async_timing_mode_to_sdr_timings(mode - 1);
        const struct nand_sdr_timings *b = onfi_async_timing_mode_to_sdr_timings(mode);
        KT_EXPECT_TRUE(t, b->tRC_min <= a->tRC_min && b->tWC_min <= a->tWC_min);
    }
    KT_EXPECT_EQ(t, PTR_ERR(onfi_async_timing_mode_to_sdr_timings(6)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(onfi_async_timing_mode_to_sdr_timings(-1)), -EINVAL);
}
