/* Register maps over a bus that records what it is sent, and over the test
 * I2C bus's register file: formats, access tests, both cache kinds with
 * defaults, cache-only writes and sync, and the cached-read cost. */
#include "internal.h"
#include <vexlo/i2c.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/regmap.h>
#include <vexlo/string.h>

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
    struct i2c_msg msgs[2] = {{0x48, 0, (u16)reg_len, static_cast<u8 *>(const_cast<void *>(reg))},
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
