/* Register maps over a bus that records what it is sent, and over the test
 * I2C bus's register file: formats, access tests, both cache kinds with
 * defaults, cache-only writes and sync, and the cached-read cost. */
#include "internal.h"
#include <vexlo/fs.h>
#include <vexlo/i2c.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/regmap.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>

extern "C" struct i2c_adapter *i2c_test_bus_adapter(void);

namespace {

// A bus that keeps the bytes of its last write and counts transactions.
u8 sent[16];
size_t sent_len;
int writes, reads;

int rec_write(void *context, const void *data, size_t count)
{
    writes++;
    sent_len = count < sizeof(sent) ? count : sizeof(sent);
    memcpy(sent, data, sent_len);
    return 0;
}

int rec_read(void *context, const void *reg, size_t reg_len, void *val, size_t val_len)
{
    reads++;
    memset(val, 0, val_len);
    return 0;
}

const struct regmap_bus rec_bus = {.write = rec_write, .read = rec_read};

// The test I2C bus's register file at 0x48 as a register-map bus.
struct i2c_client regs_client;

int i2c_bus_write(void *context, const void *data, size_t count)
{
    writes++;
    int ret = i2c_master_send(&regs_client, static_cast<const char *>(data), (int)count);
    return ret == (int)count ? 0 : (ret < 0 ? ret : -EIO);
}

int i2c_bus_read(void *context, const void *reg, size_t reg_len, void *val, size_t val_len)
{
    reads++;
    struct i2c_message msgs[2] = {{0x48, 0, (u16)reg_len, static_cast<u8 *>(const_cast<void *>(reg))},
                              {0x48, I2C_M_RD, (u16)val_len, static_cast<u8 *>(val)}};
    int ret = i2c_transfer(regs_client.adapter, msgs, 2);
    return ret == 2 ? 0 : (ret < 0 ? ret : -EIO);
}

const struct regmap_bus i2c_regs_bus = {.write = i2c_bus_write, .read = i2c_bus_read};

}  // namespace

KTEST(regmap, formats)
{
    struct {
        int reg_bits, pad_bits, val_bits;
        enum regmap_endian reg_endian, val_endian;
        unsigned reg, val;
        size_t len;  // 0: refused at creation
        u8 bytes[4];
    } cases[] = {
        {8, 0, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_BIG, 0x05, 0x1234, 3, {0x85, 0x12, 0x34}},
        {8, 0, 16, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_LITTLE, 0x05, 0x1234, 3, {0x85, 0x34, 0x12}},
        {7, 0, 9, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x7f, 0x1ff, 2, {0xff, 0xff}},
        {4, 12, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0x3, 0xab, 3, {0x30, 0x00, 0xab}},
        {16, 0, 8, REGMAP_ENDIAN_LITTLE, REGMAP_ENDIAN_DEFAULT, 0, 0, 0, {}},
        {8, 12, 8, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_DEFAULT, 0, 0, 0, {}},
        {8, 0, 32, REGMAP_ENDIAN_DEFAULT, REGMAP_ENDIAN_BIG, 0x10, 0x01020304, 5, {0x90, 0x01, 0x02, 0x03}},
    };
    for (auto &c : cases) {
        struct regmap_config cfg = {};
        cfg.reg_bits = c.reg_bits;
        cfg.pad_bits = c.pad_bits;
        cfg.val_bits = c.val_bits;
        cfg.reg_format_endian = c.reg_endian;
        cfg.val_format_endian = c.val_endian;
        if (c.reg_bits == 8 && c.pad_bits == 0)
            cfg.write_flag_mask = 0x80;
        struct regmap *map = regmap_init(nullptr, &rec_bus, nullptr, &cfg);
        if (!c.len) {
            KT_EXPECT_EQ(t, PTR_ERR(map), -EINVAL);
            continue;
        }
        KT_EXPECT_TRUE(t, !IS_ERR(map));
        if (IS_ERR(map))
            continue;
        KT_EXPECT_EQ(t, regmap_write(map, c.reg, c.val), 0);
        KT_EXPECT_EQ(t, sent_len, c.len);
        size_t n = c.len < 4 ? c.len : 4;
        if (memcmp(sent, c.bytes, n) != 0)
            ktest_fail(t, __FILE__, __LINE__, "reg %d/%d/%d: sent %02x %02x %02x", c.reg_bits, c.pad_bits,
                       c.val_bits, sent[0], sent[1], sent[2]);
        regmap_exit(map);
    }

    // A combined format has no readable registers; a stride refuses others.
    struct regmap_config cfg = {.reg_bits = 7, .val_bits = 9};
    struct regmap *map = regmap_init(nullptr, &rec_bus, nullptr, &cfg);
    unsigned v;
    KT_EXPECT_EQ(t, regmap_read(map, 1, &v), -EIO);
    KT_EXPECT_EQ(t, regmap_get_val_bytes(map), -EINVAL);
    regmap_exit(map);
    struct regmap_config strided = {.reg_bits = 8, .reg_stride = 4, .val_bits = 8};
    map = regmap_init(nullptr, &rec_bus, nullptr, &strided);
    KT_EXPECT_EQ(t, regmap_read(map, 6, &v), -EINVAL);
    KT_EXPECT_EQ(t, regmap_update_bits(map, 6, 0xff, 1), 0);  // not refused for the stride
    regmap_exit(map);
    struct regmap_config bad = {.reg_bits = 8, .val_bits = 8, .cache_type = static_cast<enum regcache_type>(7)};
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &rec_bus, nullptr, &bad)), -EINVAL);
}

// Both cache kinds over the register file: defaults skip the bus, cache-only
// writes go out at sync unless they equal their defaults.
KTEST(regmap, caches_and_sync)
{
    memset(&regs_client, 0, sizeof(regs_client));
    regs_client.adapter = i2c_test_bus_adapter();
    regs_client.addr = 0x48;
    static const struct regmap_reg_value defaults[] = {{0x10, 0x00}, {0x11, 0x11}, {0x12, 0x12}};
    static const enum regcache_type kinds[] = {REGCACHE_RBTREE, REGCACHE_FLAT};
    for (enum regcache_type kind : kinds) {
        struct regmap_config cfg = {};
        cfg.name = "kt";
        cfg.reg_bits = 8;
        cfg.val_bits = 8;
        cfg.max_register = 0x7f;
        cfg.cache_type = kind;
        cfg.reg_defaults = defaults;
        cfg.num_reg_defaults = 3;
        struct regmap *map = regmap_init(nullptr, &i2c_regs_bus, nullptr, &cfg);
        KT_EXPECT_TRUE(t, !IS_ERR(map));
        if (IS_ERR(map))
            continue;
        unsigned v = 0;
        reads = writes = 0;
        KT_EXPECT_EQ(t, regmap_read(map, 0x11, &v), 0);
        KT_EXPECT_EQ(t, v, 0x11);
        KT_EXPECT_EQ(t, reads, 0);  // from the defaults
        // The flat array holds every register from the start (zero when no
        // default says otherwise): it never reads the chip.
        int chip_reads = kind == REGCACHE_FLAT ? 0 : 1;
        KT_EXPECT_EQ(t, regmap_read(map, 0x30, &v), 0);
        KT_EXPECT_EQ(t, reads, chip_reads);
        KT_EXPECT_EQ(t, regmap_read(map, 0x30, &v), 0);
        KT_EXPECT_EQ(t, reads, chip_reads);  // cached now
        KT_EXPECT_EQ(t, regmap_update_bits(map, 0x11, 0xf0, 0x10), 0);
        KT_EXPECT_EQ(t, writes, 0);  // already those bits
        // Beyond max_register nothing is cached or read.
        KT_EXPECT_EQ(t, regmap_read(map, 0x90, &v), -EIO);
        KT_EXPECT_EQ(t, reads, chip_reads);

        regcache_cache_only(map, true);
        KT_EXPECT_EQ(t, regmap_write(map, 0x10, 0x00), 0);  // equals its default
        KT_EXPECT_EQ(t, regmap_write(map, 0x12, 0x5a), 0);
        KT_EXPECT_EQ(t, regmap_write(map, 0x20, 0x77), 0);
        KT_EXPECT_EQ(t, regmap_read(map, 0x21, &v), kind == REGCACHE_FLAT ? 0 : -EBUSY);
        KT_EXPECT_EQ(t, writes, 0);
        regcache_cache_only(map, false);
        KT_EXPECT_EQ(t, regcache_sync(map), 0);
        // The tree holds 0x10-0x12, 0x20 and 0x30: 0x12, 0x20 and 0x30 (read
        // back, no default) go out, 0x10 and 0x11 not. The flat array holds
        // every register: all but 0x10 and 0x11 go out.
        KT_EXPECT_EQ(t, writes, kind == REGCACHE_FLAT ? 126 : 3);
        KT_EXPECT_EQ(t, regcache_sync(map), 0);  // clean now: nothing
        struct i2c_client *c = &regs_client;
        KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(c, 0x12), 0x5a);
        KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(c, 0x20), 0x77);
        regmap_exit(map);
        for (int r = 0; r < 0x80; r++)  // the register file as it was
            i2c_smbus_write_byte_data(c, (u8)r, (u8)r);
    }
}

// A bulk read of 16-bit big-endian values gives processor-order values
// from the cache and from the bus alike.
KTEST(regmap, bulk_and_raw)
{
    memset(&regs_client, 0, sizeof(regs_client));
    regs_client.adapter = i2c_test_bus_adapter();
    regs_client.addr = 0x48;
    struct regmap_config cfg = {.reg_bits = 8, .val_bits = 16, .cache_type = REGCACHE_NONE};
    struct regmap *map = regmap_init(nullptr, &i2c_regs_bus, nullptr, &cfg);
    u16 vals[2] = {};
    // The register file sends byte after byte: 16-bit reads pair them up.
    KT_EXPECT_EQ(t, regmap_bulk_read(map, 0x40, vals, 2), 0);
    KT_EXPECT_EQ(t, vals[0], 0x4041);
    KT_EXPECT_EQ(t, vals[1], 0x4243);
    regmap_exit(map);
}

KTEST(regmap_bench, cached_read_and_smbus_byte)
{
    struct regmap_config cfg = {.reg_bits = 8, .val_bits = 8, .max_register = 0xff, .cache_type = REGCACHE_RBTREE};
    memset(&regs_client, 0, sizeof(regs_client));
    regs_client.adapter = i2c_test_bus_adapter();
    regs_client.addr = 0x48;
    struct regmap *map = regmap_init(nullptr, &i2c_regs_bus, nullptr, &cfg);
    unsigned v;
    KT_EXPECT_EQ(t, regmap_read(map, 0x33, &v), 0);
    const int reps = 256;
    unsigned long start = kbench_now();
    for (int i = 0; i < reps; i++)
        (void)regmap_read(map, 0x33, &v);
    kbench_report("regmap cached read", start, reps);
    KT_EXPECT_EQ(t, v, 0x33);
    regmap_exit(map);
    start = kbench_now();
    for (int i = 0; i < reps; i++)
        (void)i2c_smbus_read_byte_data(&regs_client, 0x33);
    kbench_report("SMBus byte read (test bus)", start, reps);
}

// Bit fields over the register file: reads shift and mask, writes change
// only the field's bits, ids pick registers a step apart and stop at the
// count, and a register off the stride is refused.
KTEST(regmap, fields)
{
    memset(&regs_client, 0, sizeof(regs_client));
    regs_client.adapter = i2c_test_bus_adapter();
    regs_client.addr = 0x48;
    struct regmap_config cfg = {.reg_bits = 8, .val_bits = 8, .cache_type = REGCACHE_NONE};
    struct regmap *map = regmap_init(nullptr, &i2c_regs_bus, nullptr, &cfg);
    if (IS_ERR(map))
        return ktest_fail(t, __FILE__, __LINE__, "no map");
    // 0x56 = 0101 0110: bits 4-6 hold 5.
    struct regmap_field *f = regmap_field_alloc(map, {.reg = 0x56, .lsb = 4, .msb = 6, .id_size = 2, .id_offset = 2});
    unsigned v = 0;
    KT_EXPECT_EQ(t, regmap_field_read(f, &v), 0);
    KT_EXPECT_EQ(t, v, 5);
    KT_EXPECT_EQ(t, regmap_field_write(f, 2), 0);
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&regs_client, 0x56), 0x26);  // bit 7 and 0-3 kept
    KT_EXPECT_EQ(t, regmap_field_update_bits(f, 0x1, 0x7), 0);           // only the field's bit 0
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&regs_client, 0x56), 0x36);
    KT_EXPECT_EQ(t, regmap_fields_read(f, 1, &v), 0);  // 0x58 = 0101 1000
    KT_EXPECT_EQ(t, v, 5);
    KT_EXPECT_EQ(t, regmap_fields_write(f, 1, 0), 0);
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&regs_client, 0x58), 0x08);
    KT_EXPECT_EQ(t, regmap_fields_read(f, 2, &v), -EINVAL);
    KT_EXPECT_EQ(t, regmap_fields_write(f, 2, 0), -EINVAL);
    map->reg_stride = 4;
    KT_EXPECT_EQ(t, regmap_field_read(f, &v), -EINVAL);
    map->reg_stride = 1;
    regmap_field_free(f);
    regmap_exit(map);
    i2c_smbus_write_byte_data(&regs_client, 0x56, 0x56);
    i2c_smbus_write_byte_data(&regs_client, 0x58, 0x58);
}

// The compressed cache over a 128-register raw image: reads come from the
// image, cache-only writes are synced back and only where they differ from
// the defaults, registers past the image go to the chip.
KTEST(regmap, lzo_cache)
{
    memset(&regs_client, 0, sizeof(regs_client));
    regs_client.adapter = i2c_test_bus_adapter();
    regs_client.addr = 0x48;
    static u8 raw[128];
    for (int i = 0; i < 128; i++)
        raw[i] = u8(i);  // the register file's own contents
    struct regmap_config cfg = {};
    cfg.reg_bits = 8;
    cfg.val_bits = 8;
    cfg.max_register = 0xff;
    cfg.cache_type = REGCACHE_COMPRESSED;
    cfg.reg_defaults_raw = raw;
    cfg.num_reg_defaults_raw = 128;
    struct regmap *map = regmap_init(nullptr, &i2c_regs_bus, nullptr, &cfg);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    if (IS_ERR(map))
        return;
    unsigned v = 0;
    reads = writes = 0;
    const unsigned regs[] = {0x00, 0x10, 0x55, 0x7f};
    for (unsigned r : regs) {
        KT_EXPECT_EQ(t, regmap_read(map, r, &v), 0);
        KT_EXPECT_EQ(t, v, r);
    }
    KT_EXPECT_EQ(t, reads, 0);
    KT_EXPECT_EQ(t, regmap_read(map, 0x90, &v), 0);  // past the image: the chip
    KT_EXPECT_EQ(t, reads, 1);

    regcache_cache_only(map, true);
    KT_EXPECT_EQ(t, regmap_write(map, 0x21, 0xaa), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 0x70, 0xbb), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 0x70, 0x70), 0);  // back to its default
    KT_EXPECT_EQ(t, regmap_read(map, 0x21, &v), 0);
    KT_EXPECT_EQ(t, v, 0xaa);
    KT_EXPECT_EQ(t, writes, 0);
    regcache_cache_only(map, false);
    KT_EXPECT_EQ(t, regcache_sync(map), 0);
    KT_EXPECT_EQ(t, writes, 1);
    KT_EXPECT_EQ(t, i2c_smbus_read_byte_data(&regs_client, 0x21), 0xaa);
    regmap_exit(map);
    i2c_smbus_write_byte_data(&regs_client, 0x21, 0x21);
}

namespace {

// A bus that logs every write it is sent, one entry per transaction.
struct logged_write {
    size_t len;
    u8 bytes[24];
};
logged_write wlog[16];
int nwlog;

int log_write(void *context, const void *data, size_t count)
{
    if (nwlog < 16) {
        wlog[nwlog].len = count;
        memcpy(wlog[nwlog].bytes, data, count < 24 ? count : 24);
    }
    nwlog++;
    return 0;
}

const struct regmap_bus log_bus = {.write = log_write, .read = rec_read};

bool logged(int i, const u8 *bytes, size_t len)
{
    return i < nwlog && wlog[i].len == len && memcmp(wlog[i].bytes, bytes, len) == 0;
}

// Virtual registers 0x100-0x1ff behind a 16-register window at 0x80,
// selected through register 0x7f.
const struct regmap_range_config paged_range = {
    .name = "pg",
    .range_min = 0x100,
    .range_max = 0x1ff,
    .selector_reg = 0x7f,
    .selector_mask = 0xff,
    .selector_shift = 0,
    .window_start = 0x80,
    .window_len = 16,
};

struct regmap_config paged_config(enum regcache_type cache)
{
    struct regmap_config cfg = {};
    cfg.reg_bits = 16;
    cfg.val_bits = 8;
    cfg.max_register = 0x1ff;
    cfg.cache_type = cache;
    cfg.ranges = &paged_range;
    cfg.num_ranges = 1;
    return cfg;
}

}  // namespace

// Paged registers go through the window after the selector is pointed at
// their page (only when it changes); raw writes are split at window ends,
// multi-register writes at page changes; bad ranges are refused.
KTEST(regmap, paged_ranges)
{
    struct regmap_config cfg = paged_config(REGCACHE_RBTREE);
    struct regmap *map = regmap_init(nullptr, &log_bus, nullptr, &cfg);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    if (IS_ERR(map))
        return;
    nwlog = 0;
    KT_EXPECT_EQ(t, regmap_write(map, 0x125, 0xaa), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 0x126, 0xbb), 0);  // same page: no selector write
    KT_EXPECT_EQ(t, nwlog, 3);
    const u8 sel2[] = {0x00, 0x7f, 0x02}, w85[] = {0x00, 0x85, 0xaa}, w86[] = {0x00, 0x86, 0xbb};
    KT_EXPECT_TRUE(t, logged(0, sel2, 3) && logged(1, w85, 3) && logged(2, w86, 3));
    unsigned v = 0;
    KT_EXPECT_EQ(t, regmap_read(map, 0x125, &v), 0);  // from the cache, virtual number
    KT_EXPECT_EQ(t, v, 0xaa);

    // 20 values from 0x10a: 6 in page 0's window from 0x8a, 14 in page 1's.
    u8 data[20];
    for (int i = 0; i < 20; i++)
        data[i] = u8(i + 1);
    nwlog = 0;
    KT_EXPECT_EQ(t, regmap_raw_write(map, 0x10a, data, 20), 0);
    KT_EXPECT_EQ(t, nwlog, 4);
    const u8 sel0[] = {0x00, 0x7f, 0x00}, sel1[] = {0x00, 0x7f, 0x01};
    KT_EXPECT_TRUE(t, logged(0, sel0, 3) && logged(2, sel1, 3));
    KT_EXPECT_TRUE(t, wlog[1].len == 8 && wlog[1].bytes[1] == 0x8a && wlog[1].bytes[2] == 1 && wlog[1].bytes[7] == 6);
    KT_EXPECT_TRUE(t, wlog[3].len == 16 && wlog[3].bytes[1] == 0x80 && wlog[3].bytes[2] == 7);
    KT_EXPECT_EQ(t, regmap_read(map, 0x11d, &v), 0);
    KT_EXPECT_EQ(t, v, 20);

    // Multi-write mode: runs break where the page changes; only the first
    // byte of each run carries the write flag mask.
    map->can_multi_write = true;
    map->write_flag_mask = 0x80;
    const struct regmap_reg_value pairs[] = {{0x05, 1}, {0x125, 2}, {0x126, 3}, {0x135, 4}};
    nwlog = 0;
    KT_EXPECT_EQ(t, regmap_multi_reg_write(map, pairs, 4), 0);
    KT_EXPECT_EQ(t, nwlog, 4);
    const u8 msel2[] = {0x80, 0x7f, 0x02}, run1[] = {0x80, 0x05, 0x01, 0x00, 0x85, 0x02, 0x00, 0x86, 0x03};
    const u8 msel3[] = {0x80, 0x7f, 0x03}, run2[] = {0x80, 0x85, 0x04};
    KT_EXPECT_TRUE(t, logged(0, msel2, 3) && logged(1, run1, 9) && logged(2, msel3, 3) && logged(3, run2, 3));
    regmap_exit(map);

    // Without a cache a raw read may not run past the window.
    cfg = paged_config(REGCACHE_NONE);
    map = regmap_init(nullptr, &log_bus, nullptr, &cfg);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    if (IS_ERR(map))
        return;
    u8 buf[20];
    KT_EXPECT_EQ(t, regmap_raw_read(map, 0x10a, buf, 20), -EINVAL);
    KT_EXPECT_EQ(t, regmap_raw_read(map, 0x10a, buf, 6), 0);
    regmap_exit(map);

    // A window holding its own selector: the selector alone is not paged.
    struct regmap_range_config own = paged_range;
    own.window_start = 0x70;  // 0x70-0x7f, selector 0x7f
    cfg = paged_config(REGCACHE_NONE);
    cfg.ranges = &own;
    map = regmap_init(nullptr, &log_bus, nullptr, &cfg);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    if (IS_ERR(map))
        return;
    nwlog = 0;
    KT_EXPECT_EQ(t, regmap_write(map, 0x10f, 0x33), 0);
    const u8 w7f[] = {0x00, 0x7f, 0x33};
    KT_EXPECT_TRUE(t, nwlog == 1 && logged(0, w7f, 3));
    regmap_exit(map);

    // Ranges that cannot be served.
    struct regmap_range_config bad[4] = {paged_range, paged_range, paged_range, paged_range};
    bad[0].range_max = 0xff;      // below its minimum
    bad[1].range_max = 0x200;     // past max_register
    bad[2].window_len = 0;
    bad[3].selector_reg = 0x200;  // selector out of the map
    for (auto &b : bad) {
        cfg = paged_config(REGCACHE_NONE);
        cfg.ranges = &b;
        KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &log_bus, nullptr, &cfg)), -EINVAL);
    }
    struct regmap_range_config two[2] = {paged_range, paged_range};
    two[1].range_min = 0x1f0;  // overlaps the first
    two[1].selector_reg = 0x7e;
    two[1].window_start = 0x90;
    cfg = paged_config(REGCACHE_NONE);
    cfg.ranges = two;
    cfg.num_ranges = 2;
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &log_bus, nullptr, &cfg)), -EINVAL);
    two[1].range_min = 0x20;  // the first range's window lies inside it
    two[1].range_max = 0x8f;
    two[1].window_start = 0x10;
    KT_EXPECT_EQ(t, PTR_ERR(regmap_init(nullptr, &log_bus, nullptr, &cfg)), -EINVAL);
}

namespace {

// A bus whose writes finish later: records wait until the test completes them.
struct regmap_async *pending[8];
int npending, nallocs, async_fail;
u8 async_bytes[8][8];
size_t async_lens[8];

int async_write(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len,
                struct regmap_async *async)
{
    if (async_fail)
        return async_fail;
    memcpy(async_bytes[npending], reg, reg_len);
    if (val)
        memcpy(async_bytes[npending] + reg_len, val, val_len);
    async_lens[npending] = reg_len + val_len;
    pending[npending++] = async;
    return 0;
}

struct regmap_async *async_alloc(void)
{
    nallocs++;
    return static_cast<struct regmap_async *>(kzalloc(sizeof(struct regmap_async), GFP_KERNEL));
}

const struct regmap_bus async_bus = {
    .write = rec_write, .async_write = async_write, .read = rec_read, .async_alloc = async_alloc};

int async_results[8];
void complete_pending(struct work_struct *work)
{
    for (int i = 0; i < npending; i++)
        regmap_async_complete_cb(pending[i], async_results[i]);
    npending = 0;
}

}  // namespace

// Asynchronous writes: issued on pooled records, waited for as a group, the
// latest error reported once; plain writes stay synchronous.
KTEST(regmap, async_writes)
{
    struct regmap_config cfg = {.reg_bits = 8, .val_bits = 8, .cache_type = REGCACHE_NONE};
    struct regmap *map = regmap_init(nullptr, &async_bus, nullptr, &cfg);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    if (IS_ERR(map))
        return;
    npending = nallocs = async_fail = 0;
    writes = 0;
    KT_EXPECT_EQ(t, regmap_write_async(map, 0x10, 0x11), 0);
    const u8 three[] = {1, 2, 3};
    KT_EXPECT_EQ(t, regmap_raw_write_async(map, 0x20, three, 3), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 0x30, 0x31), 0);  // not asynchronous
    KT_EXPECT_EQ(t, writes, 1);
    KT_EXPECT_EQ(t, npending, 2);
    KT_EXPECT_EQ(t, nallocs, 2);
    KT_EXPECT_TRUE(t, async_lens[0] == 2 && async_bytes[0][0] == 0x10 && async_bytes[0][1] == 0x11);
    KT_EXPECT_TRUE(t, async_lens[1] == 4 && async_bytes[1][0] == 0x20 && async_bytes[1][3] == 3);

    // The waiter sleeps until the completions arrive from elsewhere.
    static struct work_struct work;
    INIT_WORK(&work, complete_pending);
    async_results[0] = -EIO;
    async_results[1] = 0;
    schedule_work(&work);
    KT_EXPECT_EQ(t, regmap_async_complete(map), -EIO);
    KT_EXPECT_EQ(t, npending, 0);
    KT_EXPECT_EQ(t, regmap_async_complete(map), 0);  // reported once

    // Finished records are reused; a refused write returns its record.
    KT_EXPECT_EQ(t, regmap_update_bits_async(map, 0x10, 0xff, 0x12), 0);
    KT_EXPECT_EQ(t, nallocs, 2);
    async_results[0] = 0;
    complete_pending(nullptr);
    async_fail = -ENOSPC;
    KT_EXPECT_EQ(t, regmap_write_async(map, 0x10, 0x13), -ENOSPC);
    async_fail = 0;
    KT_EXPECT_EQ(t, regmap_async_complete(map), 0);
    KT_EXPECT_EQ(t, regmap_write_async(map, 0x10, 0x14), 0);
    KT_EXPECT_EQ(t, nallocs, 2);
    complete_pending(nullptr);
    KT_EXPECT_EQ(t, regmap_async_complete(map), 0);
    regmap_exit(map);  // frees the pooled records
}

namespace {

// A bus-less map over an array: register 0x1b cannot be read, register 5
// is precious and register 10 unreadable.
unsigned int dbg_regs[0x200];

int dbg_read(void *context, unsigned int reg, unsigned int *val)
{
    if (reg == 0x1b)
        return -EIO;
    *val = dbg_regs[reg];
    return 0;
}

int dbg_write(void *context, unsigned int reg, unsigned int val)
{
    dbg_regs[reg] = val;
    return 0;
}

bool dbg_readable(struct device *dev, unsigned int reg) { return reg != 10; }
bool dbg_precious(struct device *dev, unsigned int reg) { return reg == 5; }
bool dbg_unreadable(struct device *dev, unsigned int reg) { return false; }

void dbg_release(struct device *dev) {}

// Reads a file at an offset into buf (NUL-terminated); returns the count.
long read_at(const char *path, long pos, char *buf, long len)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_pread64((unsigned)fd, buf, (size_t)len, pos);
    sys_close((unsigned)fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}

}  // namespace

extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);

// The map's debugfs directory: owner, runs, register lines of fixed width
// read in pieces, failed reads as X, access flags, a named range's lines,
// and files that only some maps have.
KTEST(regmap, debugfs)
{
    sys_mkdir("/ktregmap", 0755);
    KT_EXPECT_EQ(t, sys_mount("debugfs", "/ktregmap", "debugfs", 0, nullptr), 0);
    static struct device dev;
    memset(&dev, 0, sizeof(dev));
    device_initialize(&dev);
    dev.release = dbg_release;
    dev_set_name(&dev, "ktregs");
    for (unsigned i = 0; i < 0x200; i++)
        dbg_regs[i] = i;
    static const struct regmap_range_config range = {
        .name = "pg", .range_min = 0x100, .range_max = 0x10f, .selector_reg = 0x7f, .selector_mask = 0xff,
        .window_start = 0x80, .window_len = 16};
    struct regmap_config cfg = {};
    cfg.name = "kt";
    cfg.reg_bits = 16;
    cfg.val_bits = 16;
    cfg.max_register = 0x1ff;
    cfg.readable_reg = dbg_readable;
    cfg.precious_reg = dbg_precious;
    cfg.reg_read = dbg_read;
    cfg.reg_write = dbg_write;
    cfg.ranges = &range;
    cfg.num_ranges = 1;
    struct regmap *map = regmap_init(&dev, nullptr, nullptr, &cfg);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    if (IS_ERR(map))
        return;
    static char kt_copy[] = "kt";
    KT_EXPECT_TRUE(t, dev_get_regmap(&dev, kt_copy) == nullptr);  // equal text, another pointer
    KT_EXPECT_TRUE(t, dev_get_regmap(&dev, cfg.name) == map);
    static char buf[128];
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-kt/name", 0, buf, 64), 1);  // no driver bound
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-kt/range", 0, buf, 64), 14);
    KT_EXPECT_STREQ(t, buf, "0-4\n6-9\nb-1ff\n");
    // Lines of 10 bytes; a 25-byte read gives two, the next continues.
    const char *regs = "/ktregmap/regmap/ktregs-kt/registers";
    KT_EXPECT_EQ(t, read_at(regs, 0, buf, 25), 20);
    KT_EXPECT_STREQ(t, buf, "000: 0000\n001: 0001\n");
    KT_EXPECT_EQ(t, read_at(regs, 20, buf, 10), 10);
    KT_EXPECT_STREQ(t, buf, "002: 0002\n");
    KT_EXPECT_EQ(t, read_at(regs, 50, buf, 10), 10);  // after the precious register 5
    KT_EXPECT_STREQ(t, buf, "006: 0006\n");
    KT_EXPECT_EQ(t, read_at(regs, 240, buf, 30), 30);  // 0x1a, the failing 0x1b, 0x1c
    KT_EXPECT_STREQ(t, buf, "01a: 001a\n01b: XXXX\n01c: 001c\n");
    KT_EXPECT_EQ(t, read_at(regs, 100000, buf, 30), 0);
    // A line goes in only with a byte to spare.
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-kt/access", 65, buf, 40), 26);
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-kt/access", 65, buf, 41), 39);
    KT_EXPECT_STREQ(t, buf, "005: y y y y\n006: y y y n\n007: y y y n\n");
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-kt/access", 130, buf, 15), 13);
    KT_EXPECT_STREQ(t, buf, "00a: n y n n\n");
    // The range's lines are numbered from its start, and read in pieces.
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-kt/pg", 0, buf, 15), 10);
    KT_EXPECT_STREQ(t, buf, "000: 0100\n");
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-kt/pg", 150, buf, 64), 10);
    KT_EXPECT_STREQ(t, buf, "00f: 010f\n");
    struct stat st;
    KT_EXPECT_EQ(t, sys_newstat("/ktregmap/regmap/ktregs-kt/cache_only", &st), -ENOENT);
    regmap_exit(map);
    KT_EXPECT_EQ(t, sys_newstat("/ktregmap/regmap/ktregs-kt", &st), -ENOENT);

    // A tree-cached map has the cache flags and the tree's statistics; a map
    // with no readable register and no maximum has no register files.
    struct regmap_config cached = {.name = "tree", .reg_bits = 8, .val_bits = 8, .max_register = 0x7f,
                                   .cache_type = REGCACHE_RBTREE};
    map = regmap_init(&dev, &rec_bus, nullptr, &cached);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    unsigned v;
    KT_EXPECT_EQ(t, regmap_read(map, 0x10, &v), 0);
    KT_EXPECT_EQ(t, regmap_read(map, 0x11, &v), 0);
    KT_EXPECT_EQ(t, read_at("/ktregmap/regmap/ktregs-tree/cache_only", 0, buf, 64), 2);
    KT_EXPECT_STREQ(t, buf, "N\n");
    KT_EXPECT_TRUE(t, read_at("/ktregmap/regmap/ktregs-tree/rbtree", 0, buf, 128) > 0);
    KT_EXPECT_TRUE(t, strncmp(buf, "10-11 (2)\n1 nodes, 2 registers, average 2 registers, used ", 58) == 0);
    regmap_exit(map);
    struct regmap_config none = {.reg_bits = 8, .val_bits = 8, .readable_reg = dbg_unreadable,
                                 .reg_read = dbg_read, .reg_write = dbg_write};
    map = regmap_init(&dev, nullptr, nullptr, &none);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    KT_EXPECT_EQ(t, sys_newstat("/ktregmap/regmap/ktregs/name", &st), 0);
    KT_EXPECT_EQ(t, sys_newstat("/ktregmap/regmap/ktregs/registers", &st), -ENOENT);
    KT_EXPECT_EQ(t, sys_newstat("/ktregmap/regmap/ktregs/access", &st), -ENOENT);
    regmap_exit(map);
    devres_release_all(&dev);
}

// A tree cache syncs runs of adjacent changed registers with one raw write
// each (in device format); with single read/write, register by register.
KTEST(regmap, tree_sync_runs)
{
    static const struct regmap_reg_value defaults[] = {{0x20, 0x00}, {0x21, 0x00}, {0x22, 0x00}, {0x23, 0x00}};
    for (int single = 0; single < 2; single++) {
        struct regmap_config cfg = {};
        cfg.reg_bits = 8;
        cfg.val_bits = 16;
        cfg.max_register = 0x7f;
        cfg.cache_type = REGCACHE_RBTREE;
        cfg.reg_defaults = defaults;
        cfg.num_reg_defaults = 4;
        cfg.use_single_rw = single;
        struct regmap *map = regmap_init(nullptr, &log_bus, nullptr, &cfg);
        KT_EXPECT_TRUE(t, !IS_ERR(map));
        if (IS_ERR(map))
            continue;
        regcache_cache_only(map, true);
        KT_EXPECT_EQ(t, regmap_write(map, 0x20, 0x1234), 0);
        KT_EXPECT_EQ(t, regmap_write(map, 0x21, 0x5678), 0);
        KT_EXPECT_EQ(t, regmap_write(map, 0x23, 0x9abc), 0);  // 0x22 keeps its default
        regcache_cache_only(map, false);
        nwlog = 0;
        KT_EXPECT_EQ(t, regcache_sync(map), 0);
        if (!single) {
            const u8 run[] = {0x20, 0x12, 0x34, 0x56, 0x78}, last[] = {0x23, 0x9a, 0xbc};
            KT_EXPECT_TRUE(t, nwlog == 2 && logged(0, run, 5) && logged(1, last, 3));
        } else {
            const u8 w20[] = {0x20, 0x12, 0x34}, w21[] = {0x21, 0x56, 0x78};
            KT_EXPECT_TRUE(t, nwlog == 3 && logged(0, w20, 3) && logged(1, w21, 3));
        }
        regmap_exit(map);
    }
}

// A block made from a readable range that would reach over a block grown
// from below the range's top: the register is kept on its own instead, and
// the grown block stays reachable.
KTEST(regmap, tree_readable_range_overlap)
{
    static const struct regmap_reg_value defaults[] = {{0x48, 0x48}};
    static const struct regmap_range readable = {0x10, 0x3f};
    static const struct regmap_range_table rd = {.yes_ranges = &readable, .n_yes_ranges = 1};
    struct regmap_config cfg = {};
    cfg.reg_bits = 8;
    cfg.val_bits = 32;  // merge distance 7
    cfg.max_register = 0x7f;
    cfg.cache_type = REGCACHE_RBTREE;
    cfg.reg_defaults = defaults;
    cfg.num_reg_defaults = 1;
    cfg.rd_table = &rd;
    struct regmap *map = regmap_init(nullptr, &log_bus, nullptr, &cfg);
    KT_EXPECT_TRUE(t, !IS_ERR(map));
    if (IS_ERR(map))
        return;
    regcache_cache_only(map, true);
    // 0x48 alone (outside the range), grown down to 0x42 and then 0x3c.
    KT_EXPECT_EQ(t, regmap_write(map, 0x42, 1), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 0x3c, 2), 0);
    // Too far to join: a block of the range 0x10-0x3f would cover 0x3c.
    KT_EXPECT_EQ(t, regmap_write(map, 0x20, 3), 0);
    unsigned v = 0;
    KT_EXPECT_EQ(t, regmap_read(map, 0x3c, &v), 0);
    KT_EXPECT_EQ(t, v, 2u);
    KT_EXPECT_EQ(t, regmap_read(map, 0x20, &v), 0);
    KT_EXPECT_EQ(t, v, 3u);
    KT_EXPECT_EQ(t, regmap_read(map, 0x21, &v), -EBUSY);  // not cached, chip off
    regcache_cache_only(map, false);
    regmap_exit(map);
}

// A map without a bus whose values are three bytes wide: the tree refuses it
// (it stores plain 1-, 2- or 4-byte values), the flat array of words takes it.
KTEST(regmap, cache_value_width)
{
    static const struct regmap_reg_value defaults[] = {{0x10, 0x123456}};
    static const enum regcache_type kinds[] = {REGCACHE_RBTREE, REGCACHE_FLAT};
    for (enum regcache_type kind : kinds) {
        struct regmap_config cfg = {};
        cfg.reg_bits = 8;
        cfg.val_bits = 24;
        cfg.max_register = 0x1f;
        cfg.reg_read = dbg_read;
        cfg.reg_write = dbg_write;
        cfg.cache_type = kind;
        cfg.reg_defaults = defaults;
        cfg.num_reg_defaults = 1;
        struct regmap *map = regmap_init(nullptr, nullptr, nullptr, &cfg);
        if (kind == REGCACHE_RBTREE) {
            KT_EXPECT_EQ(t, PTR_ERR(map), -EINVAL);
            continue;
        }
        KT_EXPECT_TRUE(t, !IS_ERR(map));
        if (IS_ERR(map))
            continue;
        unsigned v = 0;
        KT_EXPECT_EQ(t, regmap_read(map, 0x10, &v), 0);
        KT_EXPECT_EQ(t, v, 0x123456u);
        regmap_exit(map);
    }
}
