/* Register maps: a driver's registers by number and value over any bus,
 * with formats, access tests and a cache. */
#pragma once

#include <vexlo/device.h>
#include <vexlo/list.h>
#include <vexlo/types.h>

struct regmap;
struct regmap_async;

enum regmap_endian {
    REGMAP_ENDIAN_DEFAULT = 0,
    REGMAP_ENDIAN_BIG,
    REGMAP_ENDIAN_LITTLE,
    REGMAP_ENDIAN_NATIVE,
};

enum regcache_type {
    REGCACHE_NONE,
    REGCACHE_RBTREE,
    REGCACHE_COMPRESSED,
    REGCACHE_FLAT,
};

struct regmap_reg_value {
    unsigned int reg;
    unsigned int def;
};

struct regmap_range {
    unsigned int range_min;
    unsigned int range_max;
};

struct regmap_range_table {
    const struct regmap_range *yes_ranges;
    unsigned int n_yes_ranges;
    const struct regmap_range *no_ranges;
    unsigned int n_no_ranges;
};

struct regmap_range_config {
    const char *name;
    unsigned int range_min;
    unsigned int range_max;
    unsigned int selector_reg;
    unsigned int selector_mask;
    int selector_shift;
    unsigned int window_start;
    unsigned int window_len;
};

/* One asynchronous write in flight. A bus back end allocates it (possibly
 * inside a record of its own) and reports its end through
 * regmap_async_complete_cb. */
struct regmap_async {
    struct list_head list;
    struct regmap *map;
    void *work_buf;
};

typedef void (*regmap_lock)(void *);
typedef void (*regmap_unlock)(void *);

struct regmap_config {
    const char *name;
    int reg_bits;
    int reg_stride;
    int pad_bits;
    int val_bits;
    bool (*writeable_reg)(struct device *dev, unsigned int reg);
    bool (*readable_reg)(struct device *dev, unsigned int reg);
    bool (*volatile_reg)(struct device *dev, unsigned int reg);
    bool (*precious_reg)(struct device *dev, unsigned int reg);
    regmap_lock lock;
    regmap_unlock unlock;
    void *lock_arg;
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    bool fast_io;
    unsigned int max_register;
    const struct regmap_range_table *wr_table;
    const struct regmap_range_table *rd_table;
    const struct regmap_range_table *volatile_table;
    const struct regmap_range_table *precious_table;
    const struct regmap_reg_value *reg_defaults;
    unsigned int num_reg_defaults;
    enum regcache_type cache_type;
    const void *reg_defaults_raw;
    unsigned int num_reg_defaults_raw;
    u8 read_flag_mask;
    u8 write_flag_mask;
    bool use_single_rw;
    bool can_multi_write;
    enum regmap_endian reg_format_endian;
    enum regmap_endian val_format_endian;
    const struct regmap_range_config *ranges;
    unsigned int num_ranges;
};

struct regmap_bus {
    bool fast_io;
    int (*write)(void *context, const void *data, size_t count);
    int (*gather_write)(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len);
    int (*async_write)(void *context, const void *reg, size_t reg_len, const void *val, size_t val_len,
                       struct regmap_async *async);
    int (*reg_write)(void *context, unsigned int reg, unsigned int val);
    int (*read)(void *context, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size);
    int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
    void (*free_context)(void *context);
    struct regmap_async *(*async_alloc)(void);
    u8 read_flag_mask;
    enum regmap_endian reg_format_endian_default;
    enum regmap_endian val_format_endian_default;
};

__BEGIN_C
struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                           const struct regmap_config *config);
struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                                const struct regmap_config *config);
int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config);
void regmap_exit(struct regmap *map);
int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config);
struct regmap *dev_get_regmap(struct device *dev, const char *name);
struct device *regmap_get_device(struct regmap *map);
int regmap_get_val_bytes(struct regmap *map);
bool regmap_can_raw_write(struct regmap *map);
int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val);
enum regmap_endian regmap_get_val_endian(struct device *dev, const struct regmap_bus *bus,
                                         const struct regmap_config *config);

bool regmap_writeable(struct regmap *map, unsigned int reg);
bool regmap_readable(struct regmap *map, unsigned int reg);
bool regmap_volatile(struct regmap *map, unsigned int reg);
bool regmap_precious(struct regmap *map, unsigned int reg);
bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_range_table *table);
bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges);

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
int regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val);
int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                             bool *change);
int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                                   bool *change);
int regmap_write_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val);
int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len);
int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count);
int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count);
int regmap_multi_reg_write(struct regmap *map, const struct regmap_reg_value *regs, int num_regs);
int regmap_multi_reg_write_bypassed(struct regmap *map, const struct regmap_reg_value *regs, int num_regs);
int regmap_register_patch(struct regmap *map, const struct regmap_reg_value *regs, int num_regs);
int regmap_async_complete(struct regmap *map);
void regmap_async_complete_cb(struct regmap_async *async, int ret);

int regcache_sync(struct regmap *map);
int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max);
int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max);
void regcache_cache_only(struct regmap *map, bool enable);
void regcache_cache_bypass(struct regmap *map, bool enable);
void regcache_mark_dirty(struct regmap *map);

/* A bit field of a register, possibly repeated every id_offset registers. */
struct regmap_field_desc {
    unsigned int reg;
    unsigned int lsb;
    unsigned int msb;
    unsigned int id_size;
    unsigned int id_offset;
};

struct regmap_field {
    struct regmap *regmap;
    unsigned int mask;
    unsigned int shift;
    unsigned int reg;
    unsigned int id_size;
    unsigned int id_offset;
};

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct regmap_field_desc reg_field);
void regmap_field_free(struct regmap_field *field);
struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap,
                                             struct regmap_field_desc reg_field);
void devm_regmap_field_free(struct device *dev, struct regmap_field *field);
int regmap_field_read(struct regmap_field *field, unsigned int *val);
int regmap_field_write(struct regmap_field *field, unsigned int val);
int regmap_field_update_bits(struct regmap_field *field, unsigned int mask, unsigned int val);
int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val);
int regmap_fields_write(struct regmap_field *field, unsigned int id, unsigned int val);
int regmap_fields_update_bits(struct regmap_field *field, unsigned int id, unsigned int mask, unsigned int val);
__END_C
