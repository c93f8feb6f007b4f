// Register maps: register numbers and values formatted for the chip, access
// tests, the map lock, and reads and writes through the cache and the bus.
#include "internal.h"
#include <vexlo/init.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

bool regmap_volatile_range(struct regmap *map, unsigned int reg, size_t num)
{
    for (size_t i = 0; i < num; i++)
        if (!regmap_volatile(map, reg + i * map->reg_stride))
            return false;
    return true;
}

// Value and register formats.
void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    *static_cast<u8 *>(map->work_buf) = (u8)((reg << 6) | val);
}
void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    u16 v = (u16)((reg << 12) | val);
    u8 *out = static_cast<u8 *>(map->work_buf);
    out[0] = v >> 8;
    out[1] = v & 0xff;
}
void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    u16 v = (u16)((reg << 9) | val);
    u8 *out = static_cast<u8 *>(map->work_buf);
    out[0] = v >> 8;
    out[1] = v & 0xff;
}
void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    u8 *out = static_cast<u8 *>(map->work_buf);
    out[2] = (u8)val;
    out[1] = (u8)((val >> 8) | (reg << 6));
    out[0] = (u8)(reg >> 2);
}

void regmap_format_8(void *buf, unsigned int val, unsigned int shift) { *static_cast<u8 *>(buf) = (u8)(val << shift); }
void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = static_cast<u8 *>(buf);
    val <<= shift;
    b[0] = (u8)(val >> 8);
    b[1] = (u8)val;
}
void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = static_cast<u8 *>(buf);
    val <<= shift;
    b[0] = (u8)val;
    b[1] = (u8)(val >> 8);
}
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift)
{
    u16 v = (u16)(val << shift);
    memcpy(buf, &v, 2);
}
void regmap_format_24(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = static_cast<u8 *>(buf);
    val <<= shift;
    b[0] = (u8)(val >> 16);
    b[1] = (u8)(val >> 8);
    b[2] = (u8)val;
}
void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = static_cast<u8 *>(buf);
    val <<= shift;
    b[0] = (u8)(val >> 24);
    b[1] = (u8)(val >> 16);
    b[2] = (u8)(val >> 8);
    b[3] = (u8)val;
}
void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift)
{
    u8 *b = static_cast<u8 *>(buf);
    val <<= shift;
    b[0] = (u8)val;
    b[1] = (u8)(val >> 8);
    b[2] = (u8)(val >> 16);
    b[3] = (u8)(val >> 24);
}
void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift)
{
    u32 v = val << shift;
    memcpy(buf, &v, 4);
}

void regmap_parse_inplace_noop(void *buf) {}
unsigned int regmap_parse_8(const void *buf) { return *static_cast<const u8 *>(buf); }
unsigned int regmap_parse_16_be(const void *buf)
{
    const u8 *b = static_cast<const u8 *>(buf);
    return (b[0] << 8) | b[1];
}
unsigned int regmap_parse_16_le(const void *buf)
{
    const u8 *b = static_cast<const u8 *>(buf);
    return b[0] | (b[1] << 8);
}
void regmap_parse_16_be_inplace(void *buf)
{
    u16 v = (u16)regmap_parse_16_be(buf);
    memcpy(buf, &v, 2);
}
void regmap_parse_16_le_inplace(void *buf) {}  // the processor's own order
unsigned int regmap_parse_16_native(const void *buf)
{
    u16 v;
    memcpy(&v, buf, 2);
    return v;
}
unsigned int regmap_parse_24(const void *buf)
{
    const u8 *b = static_cast<const u8 *>(buf);
    return (b[0] << 16) | (b[1] << 8) | b[2];
}
unsigned int regmap_parse_32_be(const void *buf)
{
    const u8 *b = static_cast<const u8 *>(buf);
    return ((u32)b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}
unsigned int regmap_parse_32_le(const void *buf)
{
    const u8 *b = static_cast<const u8 *>(buf);
    return b[0] | (b[1] << 8) | (b[2] << 16) | ((u32)b[3] << 24);
}
void regmap_parse_32_be_inplace(void *buf)
{
    u32 v = regmap_parse_32_be(buf);
    memcpy(buf, &v, 4);
}
void regmap_parse_32_le_inplace(void *buf) {}
unsigned int regmap_parse_32_native(const void *buf)
{
    u32 v;
    memcpy(&v, buf, 4);
    return v;
}

void regmap_lock_mutex(void *__map) { mutex_lock(&static_cast<struct regmap *>(__map)->mutex); }
void regmap_unlock_mutex(void *__map) { mutex_unlock(&static_cast<struct regmap *>(__map)->mutex); }
void regmap_lock_spinlock(void *__map)
{
    struct regmap *map = static_cast<struct regmap *>(__map);
    unsigned long flags;
    spin_lock_irqsave(&map->spinlock, flags);
    map->spinlock_flags = flags;
}
void regmap_unlock_spinlock(void *__map)
{
    struct regmap *map = static_cast<struct regmap *>(__map);
    spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

enum regmap_endian regmap_get_reg_endian(const struct regmap_bus *bus, const struct regmap_config *config)
{
    enum regmap_endian endian = config->reg_format_endian;
    if (endian != REGMAP_ENDIAN_DEFAULT)
        return endian;
    if (bus && bus->reg_format_endian_default)
        endian = bus->reg_format_endian_default;
    return endian != REGMAP_ENDIAN_DEFAULT ? endian : REGMAP_ENDIAN_BIG;
}

int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change);

bool _regmap_range_add(struct regmap *map, struct regmap_range_node *data)
{
    struct rb_node **n = &map->range_tree.rb_node, *parent = nullptr;
    while (*n) {
        struct regmap_range_node *r = rb_entry(*n, struct regmap_range_node, node);
        parent = *n;
        if (data->range_max < r->range_min)
            n = &(*n)->rb_left;
        else if (data->range_min > r->range_max)
            n = &(*n)->rb_right;
        else
            return false;
    }
    rb_link_node(&data->node, parent, n);
    rb_insert_color(&data->node, &map->range_tree);
    return true;
}

void regmap_range_exit(struct regmap *map)
{
    struct rb_node *next = rb_first(&map->range_tree);
    while (next) {
        struct regmap_range_node *r = rb_entry(next, struct regmap_range_node, node);
        next = rb_next(&r->node);
        rb_erase(&r->node, &map->range_tree);
        kfree(r);
    }
    kfree(map->selector_work_buf);
    map->selector_work_buf = nullptr;
}

int regmap_ranges_init(struct regmap *map, const struct regmap_config *config)
{
    for (unsigned i = 0; i < config->num_ranges; i++) {
        const struct regmap_range_config *rc = &config->ranges[i];
        if (rc->range_max < rc->range_min) {
            dev_err(map->dev, "Invalid range %d: %d < %d\n", i, rc->range_max, rc->range_min);
            return -EINVAL;
        }
        if (rc->range_max > map->max_register) {
            dev_err(map->dev, "Invalid range %d: %d > %d\n", i, rc->range_max, map->max_register);
            return -EINVAL;
        }
        if (rc->selector_reg > map->max_register) {
            dev_err(map->dev, "Invalid range %d: selector out of map\n", i);
            return -EINVAL;
        }
        if (rc->window_len == 0) {
            dev_err(map->dev, "Invalid range %d: window_len 0\n", i);
            return -EINVAL;
        }
        // No range's selector or window may lie inside another range's
        // virtual registers; a range's own window may.
        for (unsigned j = 0; j < config->num_ranges; j++) {
            unsigned sel_reg = config->ranges[j].selector_reg;
            unsigned win_min = config->ranges[j].window_start;
            unsigned win_max = win_min + config->ranges[j].window_len - 1;
            if (i == j)
                continue;
            if (rc->range_min <= sel_reg && sel_reg <= rc->range_max) {
                dev_err(map->dev, "Range %d: selector for %d in window\n", i, j);
                return -EINVAL;
            }
            if (!(win_max < rc->range_min || win_min > rc->range_max)) {
                dev_err(map->dev, "Range %d: window for %d in window\n", i, j);
                return -EINVAL;
            }
        }
        auto *node = static_cast<struct regmap_range_node *>(kzalloc(sizeof(struct regmap_range_node), GFP_KERNEL));
        if (!node)
            return -ENOMEM;
        node->map = map;
        node->name = rc->name;
        node->range_min = rc->range_min;
        node->range_max = rc->range_max;
        node->selector_reg = rc->selector_reg;
        node->selector_mask = rc->selector_mask;
        node->selector_shift = rc->selector_shift;
        node->window_start = rc->window_start;
        node->window_len = rc->window_len;
        if (!_regmap_range_add(map, node)) {
            dev_err(map->dev, "Failed to add range %d\n", i);
            kfree(node);
            return -EINVAL;
        }
        if (!map->selector_work_buf) {
            map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
            if (!map->selector_work_buf)
                return -ENOMEM;
        }
    }
    return 0;
}

// Points the range's selector at the page of *reg and turns *reg into its
// window address. The selector update runs on the selector work buffer so
// that a register already formatted in the work buffer survives it.
int _regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range,
                        unsigned int val_num)
{
    unsigned int win_offset = (*reg - range->range_min) % range->window_len;
    unsigned int win_page = (*reg - range->range_min) / range->window_len;
    if (val_num > 1) {
        if (*reg + val_num - 1 > range->range_max)
            return -EINVAL;
        if (val_num > range->window_len - win_offset)
            return -EINVAL;
    }
    // A window holding its own selector: the selector alone is reached
    // without paging.
    if (val_num > 1 || range->window_start + win_offset != range->selector_reg) {
        void *orig_work_buf = map->work_buf;
        map->work_buf = map->selector_work_buf;
        int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
                                      win_page << range->selector_shift, nullptr);
        map->work_buf = orig_work_buf;
        if (ret != 0)
            return ret;
    }
    *reg = range->window_start + win_offset;
    return 0;
}

// Register reads of maps that read blocks of bytes from their bus.
int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, unsigned int val_len)
{
    struct regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        int ret = _regmap_select_page(map, &reg, range, val_len / map->format.val_bytes);
        if (ret != 0)
            return ret;
    }
    u8 *buf = static_cast<u8 *>(map->work_buf);
    map->format.format_reg(buf, reg, map->reg_shift);
    buf[0] |= map->read_flag_mask;
    return map->bus->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes, val,
                          val_len);
}

int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    if (!map->format.parse_val)
        return -EINVAL;
    u8 *work_val = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
    int ret = _regmap_raw_read(map, reg, work_val, map->format.val_bytes);
    if (ret == 0)
        *val = map->format.parse_val(work_val);
    return ret;
}

int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    return map->bus->reg_read(map->bus_context, reg, val);
}

int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    return map->bus->reg_write(map->bus_context, reg, val);
}

int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    struct regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        int ret = _regmap_select_page(map, &reg, range, 1);
        if (ret != 0)
            return ret;
    }
    map->format.format_write(map, reg, val);
    return map->bus->write(map->bus_context, map->work_buf, map->format.buf_size);
}

int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
    struct regmap *map = static_cast<struct regmap *>(context);
    u8 *work_val = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
    map->format.format_val(work_val, val, 0);
    return _regmap_raw_write(map, reg, work_val, map->format.val_bytes);
}

int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val, bool *change)
{
    unsigned int orig;
    int ret = _regmap_read(map, reg, &orig);
    if (ret != 0)
        return ret;
    unsigned int tmp = (orig & ~mask) | (val & mask);
    if (tmp != orig) {
        ret = _regmap_write(map, reg, tmp);
        if (change)
            *change = true;
    } else if (change) {
        *change = false;
    }
    return ret;
}

// One bus write of formatted register/value pairs; only the first byte
// carries the write flag mask.
int _regmap_raw_multi_reg_write(struct regmap *map, const struct regmap_reg_value *regs, size_t num_regs)
{
    size_t pair_size = map->format.reg_bytes + map->format.pad_bytes + map->format.val_bytes;
    size_t len = pair_size * num_regs;
    if (!len)
        return -EINVAL;
    u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    u8 *u8p = buf;
    for (size_t i = 0; i < num_regs; i++, u8p += pair_size) {
        map->format.format_reg(u8p, regs[i].reg, map->reg_shift);
        map->format.format_val(u8p + map->format.reg_bytes + map->format.pad_bytes, regs[i].def, 0);
    }
    buf[0] |= map->write_flag_mask;
    int ret = map->bus->write(map->bus_context, buf, len);
    kfree(buf);
    return ret;
}

// Pairs with paged registers: runs of one page at a time, each register
// rewritten to its window address as its page is selected.
int _regmap_range_multi_paged_reg_write(struct regmap *map, struct regmap_reg_value *regs, size_t num_regs)
{
    bool have_page = false;
    unsigned int this_page = 0;
    size_t n = 0, i;
    for (i = 0; i < num_regs; i++, n++) {
        struct regmap_range_node *range = _regmap_range_lookup(map, regs[i].reg);
        if (!range)
            continue;
        unsigned int win_page = (regs[i].reg - range->range_min) / range->window_len;
        if (have_page && win_page != this_page) {
            int ret = _regmap_raw_multi_reg_write(map, regs + (i - n), n);
            if (ret != 0)
                return ret;
            n = 0;
        }
        have_page = true;
        this_page = win_page;
        int ret = _regmap_select_page(map, &regs[i].reg, range, 1);
        if (ret != 0)
            return ret;
    }
    if (n > 0)
        return _regmap_raw_multi_reg_write(map, regs + (i - n), n);
    return 0;
}

int _regmap_multi_reg_write(struct regmap *map, const struct regmap_reg_value *regs, size_t num_regs)
{
    if (!map->can_multi_write) {
        for (size_t i = 0; i < num_regs; i++) {
            int ret = _regmap_write(map, regs[i].reg, regs[i].def);
            if (ret != 0)
                return ret;
        }
        return 0;
    }
    if (!map->format.parse_inplace)
        return -EINVAL;
    if (map->writeable_reg)
        for (size_t i = 0; i < num_regs; i++)
            if (!map->writeable_reg(map->dev, regs[i].reg) || regs[i].reg % map->reg_stride)
                return -EINVAL;
    if (!map->cache_bypass) {
        for (size_t i = 0; i < num_regs; i++) {
            int ret = regcache_write(map, regs[i].reg, regs[i].def);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    bool paged = false;
    for (size_t i = 0; i < num_regs && !paged; i++)
        paged = _regmap_range_lookup(map, regs[i].reg) != nullptr;
    if (!paged)
        return _regmap_raw_multi_reg_write(map, regs, num_regs);
    auto *base = static_cast<struct regmap_reg_value *>(kmemdup(regs, num_regs * sizeof(*regs), GFP_KERNEL));
    if (!base)
        return -ENOMEM;
    int ret = _regmap_range_multi_paged_reg_write(map, base, num_regs);
    kfree(base);
    return ret;
}

bool regmap_async_is_done(struct regmap *map)
{
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    bool ret = list_empty(&map->async_list);
    spin_unlock_irqrestore(&map->async_lock, flags);
    return ret;
}

// Hands one raw write to the bus's asynchronous routine on a pooled record.
int regmap_async_issue(struct regmap *map, const void *val, size_t val_len, bool val_in_work_buf)
{
    size_t header = map->format.reg_bytes + map->format.pad_bytes;
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    struct regmap_async *async = list_first_entry_or_null(&map->async_free, struct regmap_async, list);
    if (async)
        list_del(&async->list);
    spin_unlock_irqrestore(&map->async_lock, flags);
    if (!async) {
        if (!map->bus->async_alloc)
            return -ENOMEM;
        async = map->bus->async_alloc();
        if (!async)
            return -ENOMEM;
        async->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL | __GFP_DMA);
        if (!async->work_buf) {
            kfree(async);
            return -ENOMEM;
        }
    }
    async->map = map;
    memcpy(async->work_buf, map->work_buf, header + map->format.val_bytes);
    spin_lock_irqsave(&map->async_lock, flags);
    list_add_tail(&async->list, &map->async_list);
    spin_unlock_irqrestore(&map->async_lock, flags);
    int ret;
    if (val_in_work_buf)
        ret = map->bus->async_write(map->bus_context, async->work_buf, header + val_len, nullptr, 0, async);
    else
        ret = map->bus->async_write(map->bus_context, async->work_buf, header, val, val_len, async);
    if (ret != 0) {
        dev_err(map->dev, "Failed to schedule write: %d\n", ret);
        spin_lock_irqsave(&map->async_lock, flags);
        list_move(&async->list, &map->async_free);
        spin_unlock_irqrestore(&map->async_lock, flags);
    }
    return ret;
}

void devm_regmap_release(struct device *dev, void *res) { regmap_exit(*static_cast<struct regmap **>(res)); }

void dev_get_regmap_release(struct device *dev, void *res) {}  // the map's owner frees it

int dev_get_regmap_match(struct device *dev, void *res, void *data)
{
    struct regmap **r = static_cast<struct regmap **>(res);
    if (!r || !*r) {
        WARN_ON(!r || !*r);
        return 0;
    }
    // Names are matched by identity: maps of one driver share its configuration.
    if (data)
        return (*r)->name == data;
    return 1;
}

}  // namespace

extern "C" {

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
    for (unsigned i = 0; i < nranges; i++)
        if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
            return true;
    return false;
}

bool regmap_check_range_table(struct regmap *map, unsigned int reg, const struct regmap_range_table *table)
{
    if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
        return false;
    if (!table->n_yes_ranges)
        return true;
    return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}

bool regmap_writeable(struct regmap *map, unsigned int reg)
{
    if (map->max_register && reg > map->max_register)
        return false;
    if (map->writeable_reg)
        return map->writeable_reg(map->dev, reg);
    if (map->wr_table)
        return regmap_check_range_table(map, reg, map->wr_table);
    return true;
}

bool regmap_readable(struct regmap *map, unsigned int reg)
{
    if (map->max_register && reg > map->max_register)
        return false;
    if (map->format.format_write)
        return false;
    if (map->readable_reg)
        return map->readable_reg(map->dev, reg);
    if (map->rd_table)
        return regmap_check_range_table(map, reg, map->rd_table);
    return true;
}

bool regmap_volatile(struct regmap *map, unsigned int reg)
{
    if (!map->format.format_write && !regmap_readable(map, reg))
        return false;
    if (map->volatile_reg)
        return map->volatile_reg(map->dev, reg);
    if (map->volatile_table)
        return regmap_check_range_table(map, reg, map->volatile_table);
    return !map->cache_ops;
}

bool regmap_precious(struct regmap *map, unsigned int reg)
{
    if (!regmap_readable(map, reg))
        return false;
    if (map->precious_reg)
        return map->precious_reg(map->dev, reg);
    if (map->precious_table)
        return regmap_check_range_table(map, reg, map->precious_table);
    return false;
}

enum regmap_endian regmap_get_val_endian(struct device *dev, const struct regmap_bus *bus,
                                         const struct regmap_config *config)
{
    enum regmap_endian endian = config->val_format_endian;
    if (endian != REGMAP_ENDIAN_DEFAULT)
        return endian;
    if (bus && bus->val_format_endian_default)
        endian = bus->val_format_endian_default;
    return endian != REGMAP_ENDIAN_DEFAULT ? endian : REGMAP_ENDIAN_BIG;
}

struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg)
{
    struct rb_node *node = map->range_tree.rb_node;
    while (node) {
        struct regmap_range_node *r = rb_entry(node, struct regmap_range_node, node);
        if (reg < r->range_min)
            node = node->rb_left;
        else if (reg > r->range_max)
            node = node->rb_right;
        else
            return r;
    }
    return nullptr;
}

int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config)
{
    map->dev = dev;
    regmap_debugfs_init(map, config->name);
    struct regmap **m = static_cast<struct regmap **>(devres_alloc(dev_get_regmap_release, sizeof(*m), GFP_KERNEL));
    if (!m) {
        regmap_debugfs_exit(map);
        return -ENOMEM;
    }
    *m = map;
    devres_add(dev, m);
    return 0;
}

struct regmap *regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                           const struct regmap_config *config)
{
    int ret = -EINVAL;
    enum regmap_endian reg_endian, val_endian;
    if (!config)
        return static_cast<struct regmap *>(ERR_PTR(-EINVAL));
    auto *map = static_cast<struct regmap *>(kzalloc(sizeof(struct regmap), GFP_KERNEL));
    if (!map)
        return static_cast<struct regmap *>(ERR_PTR(-ENOMEM));
    if (config->lock && config->unlock) {
        map->lock = config->lock;
        map->unlock = config->unlock;
        map->lock_arg = config->lock_arg;
    } else {
        if ((bus && bus->fast_io) || config->fast_io) {
            spin_lock_init(&map->spinlock);
            map->lock = regmap_lock_spinlock;
            map->unlock = regmap_unlock_spinlock;
        } else {
            mutex_init(&map->mutex);
            map->lock = regmap_lock_mutex;
            map->unlock = regmap_unlock_mutex;
        }
        map->lock_arg = map;
    }
    map->format.reg_bytes = DIV_ROUND_UP(config->reg_bits, 8);
    map->format.pad_bytes = config->pad_bits / 8;
    map->format.val_bytes = DIV_ROUND_UP(config->val_bits, 8);
    map->format.buf_size = DIV_ROUND_UP(config->reg_bits + config->val_bits + config->pad_bits, 8);
    map->reg_shift = config->pad_bits % 8;
    map->reg_stride = config->reg_stride ? config->reg_stride : 1;
    map->use_single_rw = config->use_single_rw;
    map->can_multi_write = config->can_multi_write;
    map->dev = dev;
    map->bus = bus;
    map->bus_context = bus_context;
    map->max_register = config->max_register;
    map->wr_table = config->wr_table;
    map->rd_table = config->rd_table;
    map->volatile_table = config->volatile_table;
    map->precious_table = config->precious_table;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->cache_type = config->cache_type;
    map->name = config->name;
    spin_lock_init(&map->async_lock);
    __init_waitqueue_head(&map->async_waitq, "&map->async_waitq", nullptr);
    INIT_LIST_HEAD(&map->async_list);
    INIT_LIST_HEAD(&map->async_free);
    map->range_tree = RB_ROOT;

    if (config->read_flag_mask || config->write_flag_mask) {
        map->read_flag_mask = config->read_flag_mask;
        map->write_flag_mask = config->write_flag_mask;
    } else if (bus) {
        map->read_flag_mask = bus->read_flag_mask;
    }

    if (!bus) {
        map->reg_read = config->reg_read;
        map->reg_write = config->reg_write;
        map->defer_caching = false;
        goto skip_format_initialization;
    }
    if (!bus->read || !bus->write) {
        map->reg_read = _regmap_bus_reg_read;
        map->reg_write = _regmap_bus_reg_write;
        map->defer_caching = false;
        goto skip_format_initialization;
    }
    map->reg_read = _regmap_bus_read;
    reg_endian = regmap_get_reg_endian(bus, config);
    val_endian = regmap_get_val_endian(dev, bus, config);

    switch (config->reg_bits + map->reg_shift) {
    case 2:
        if (config->val_bits == 6)
            map->format.format_write = regmap_format_2_6_write;
        else
            goto err_map;
        break;
    case 4:
        if (config->val_bits == 12)
            map->format.format_write = regmap_format_4_12_write;
        else
            goto err_map;
        break;
    case 7:
        if (config->val_bits == 9)
            map->format.format_write = regmap_format_7_9_write;
        else
            goto err_map;
        break;
    case 10:
        if (config->val_bits == 14)
            map->format.format_write = regmap_format_10_14_write;
        else
            goto err_map;
        break;
    case 8:
        map->format.format_reg = regmap_format_8;
        break;
    case 16:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            map->format.format_reg = regmap_format_16_be;
        else if (reg_endian == REGMAP_ENDIAN_NATIVE)
            map->format.format_reg = regmap_format_16_native;
        else
            goto err_map;
        break;
    case 24:
        if (reg_endian != REGMAP_ENDIAN_BIG)
            goto err_map;
        map->format.format_reg = regmap_format_24;
        break;
    case 32:
        if (reg_endian == REGMAP_ENDIAN_BIG)
            map->format.format_reg = regmap_format_32_be;
        else if (reg_endian == REGMAP_ENDIAN_NATIVE)
            map->format.format_reg = regmap_format_32_native;
        else
            goto err_map;
        break;
    default:
        goto err_map;
    }
    if (val_endian == REGMAP_ENDIAN_NATIVE)
        map->format.parse_inplace = regmap_parse_inplace_noop;

    switch (config->val_bits) {
    case 8:
        map->format.format_val = regmap_format_8;
        map->format.parse_val = regmap_parse_8;
        map->format.parse_inplace = regmap_parse_inplace_noop;
        break;
    case 16:
        if (val_endian == REGMAP_ENDIAN_BIG) {
            map->format.format_val = regmap_format_16_be;
            map->format.parse_val = regmap_parse_16_be;
            map->format.parse_inplace = regmap_parse_16_be_inplace;
        } else if (val_endian == REGMAP_ENDIAN_LITTLE) {
            map->format.format_val = regmap_format_16_le;
            map->format.parse_val = regmap_parse_16_le;
            map->format.parse_inplace = regmap_parse_16_le_inplace;
        } else if (val_endian == REGMAP_ENDIAN_NATIVE) {
            map->format.format_val = regmap_format_16_native;
            map->format.parse_val = regmap_parse_16_native;
        } else {
            goto err_map;
        }
        break;
    case 24:
        if (val_endian != REGMAP_ENDIAN_BIG)
            goto err_map;
        map->format.format_val = regmap_format_24;
        map->format.parse_val = regmap_parse_24;
        break;
    case 32:
        if (val_endian == REGMAP_ENDIAN_BIG) {
            map->format.format_val = regmap_format_32_be;
            map->format.parse_val = regmap_parse_32_be;
            map->format.parse_inplace = regmap_parse_32_be_inplace;
        } else if (val_endian == REGMAP_ENDIAN_LITTLE) {
            map->format.format_val = regmap_format_32_le;
            map->format.parse_val = regmap_parse_32_le;
            map->format.parse_inplace = regmap_parse_32_le_inplace;
        } else if (val_endian == REGMAP_ENDIAN_NATIVE) {
            map->format.format_val = regmap_format_32_native;
            map->format.parse_val = regmap_parse_32_native;
        } else {
            goto err_map;
        }
        break;
    }

    if (map->format.format_write) {
        if (reg_endian != REGMAP_ENDIAN_BIG || val_endian != REGMAP_ENDIAN_BIG)
            goto err_map;
        map->use_single_rw = true;
    }
    if (!map->format.format_write && !(map->format.format_reg && map->format.format_val))
        goto err_map;

    map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
    if (!map->work_buf) {
        ret = -ENOMEM;
        goto err_map;
    }
    if (map->format.format_write) {
        map->defer_caching = false;
        map->reg_write = _regmap_bus_formatted_write;
    } else if (map->format.format_val) {
        map->defer_caching = true;
        map->reg_write = _regmap_bus_raw_write;
    }

skip_format_initialization:
    ret = regmap_ranges_init(map, config);
    if (ret != 0)
        goto err_range;
    ret = regcache_init(map, config);
    if (ret != 0)
        goto err_range;
    if (dev) {
        ret = regmap_attach_dev(dev, map, config);
        if (ret != 0) {
            regcache_exit(map);
            goto err_range;
        }
    }
    return map;

err_range:
    regmap_range_exit(map);
err_map:
    kfree(map->work_buf);
    kfree(map);
    return static_cast<struct regmap *>(ERR_PTR(ret));
}

struct regmap *devm_regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
                                const struct regmap_config *config)
{
    auto **ptr = static_cast<struct regmap **>(devres_alloc(devm_regmap_release, sizeof(struct regmap *), GFP_KERNEL));
    if (!ptr)
        return static_cast<struct regmap *>(ERR_PTR(-ENOMEM));
    struct regmap *regmap = regmap_init(dev, bus, bus_context, config);
    if (!IS_ERR(regmap)) {
        *ptr = regmap;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return regmap;
}

int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
    regcache_exit(map);
    regmap_debugfs_exit(map);
    map->max_register = config->max_register;
    map->writeable_reg = config->writeable_reg;
    map->readable_reg = config->readable_reg;
    map->volatile_reg = config->volatile_reg;
    map->precious_reg = config->precious_reg;
    map->cache_type = config->cache_type;
    regmap_debugfs_init(map, config->name);
    map->cache_bypass = false;
    map->cache_only = false;
    return regcache_init(map, config);
}

void regmap_exit(struct regmap *map)
{
    regcache_exit(map);
    regmap_debugfs_exit(map);
    regmap_range_exit(map);
    if (map->bus && map->bus->free_context)
        map->bus->free_context(map->bus_context);
    kfree(map->work_buf);
    struct regmap_async *async, *tmp;
    list_for_each_entry_safe(async, tmp, &map->async_free, list) {
        list_del(&async->list);
        kfree(async->work_buf);
        kfree(async);
    }
    kfree(map->patch);
    kfree(map);
}

struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
    struct regmap **r =
        static_cast<struct regmap **>(devres_find(dev, dev_get_regmap_release, dev_get_regmap_match, const_cast<char *>(name)));
    return r ? *r : nullptr;
}

struct device *regmap_get_device(struct regmap *map) { return map->dev; }

int regmap_get_val_bytes(struct regmap *map)
{
    if (map->format.format_write)
        return -EINVAL;
    return (int)map->format.val_bytes;
}

bool regmap_can_raw_write(struct regmap *map) { return map->bus && map->format.format_val && map->format.format_reg; }

int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val)
{
    if (!map->format.parse_val)
        return -EINVAL;
    *val = map->format.parse_val(buf);
    return 0;
}

int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    size_t val_count = val_len / map->format.val_bytes;
    if (map->writeable_reg)
        for (size_t i = 0; i < val_count; i++)
            if (!map->writeable_reg(map->dev, reg + i * map->reg_stride))
                return -EINVAL;
    if (!map->cache_bypass && map->format.parse_val) {
        size_t val_bytes = map->format.val_bytes;
        for (size_t i = 0; i < val_count; i++) {
            unsigned int ival = map->format.parse_val(static_cast<const u8 *>(val) + i * val_bytes);
            int ret = regcache_write(map, reg + i * map->reg_stride, ival);
            if (ret) {
                dev_err(map->dev, "Error in caching of register: %x ret: %d\n", reg + (unsigned)i, ret);
                return ret;
            }
        }
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    struct regmap_range_node *range = _regmap_range_lookup(map, reg);
    if (range) {
        // Values past the end of the current window go out in writes of
        // their own, one window's worth at a time.
        size_t val_bytes = map->format.val_bytes;
        size_t win_residue = range->window_len - (reg - range->range_min) % range->window_len;
        while (val_count > win_residue) {
            int ret = _regmap_raw_write(map, reg, val, win_residue * val_bytes);
            if (ret != 0)
                return ret;
            reg += (unsigned)win_residue;
            val_count -= win_residue;
            val = static_cast<const u8 *>(val) + win_residue * val_bytes;
            val_len -= win_residue * val_bytes;
            win_residue = range->window_len - (reg - range->range_min) % range->window_len;
        }
        int ret = _regmap_select_page(map, &reg, range, (unsigned)val_count);
        if (ret != 0)
            return ret;
    }
    u8 *buf = static_cast<u8 *>(map->work_buf);
    map->format.format_reg(buf, reg, map->reg_shift);
    buf[0] |= map->write_flag_mask;
    size_t header = map->format.reg_bytes + map->format.pad_bytes;
    // One value already in the work buffer goes out as one linear write.
    if (val != buf + header && val_count == 1)
        memcpy(buf + header, val, val_len);
    bool in_work_buf = val == buf + header || val_count == 1;
    if (map->async && map->bus->async_write)
        return regmap_async_issue(map, val, val_len, in_work_buf);
    if (in_work_buf)
        return map->bus->write(map->bus_context, buf, header + val_len);
    int ret = -ENOTSUPP;
    if (map->bus->gather_write)
        ret = map->bus->gather_write(map->bus_context, buf, header, val, val_len);
    if (ret == -ENOTSUPP) {
        size_t len = header + val_len;
        u8 *lin = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
        if (!lin)
            return -ENOMEM;
        memcpy(lin, buf, map->format.reg_bytes);
        memcpy(lin + header, val, val_len);
        ret = map->bus->write(map->bus_context, lin, len);
        kfree(lin);
    }
    return ret;
}

int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (!regmap_writeable(map, reg))
        return -EIO;
    if (!map->cache_bypass && !map->defer_caching) {
        int ret = regcache_write(map, reg, val);
        if (ret != 0)
            return ret;
        if (map->cache_only) {
            map->cache_dirty = true;
            return 0;
        }
    }
    return map->reg_write(map->bus ? static_cast<void *>(map) : map->bus_context, reg, val);
}

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
    if (!map->cache_bypass) {
        int ret = regcache_read(map, reg, val);
        if (ret == 0)
            return 0;
    }
    if (map->cache_only)
        return -EBUSY;
    if (!regmap_readable(map, reg))
        return -EIO;
    int ret = map->reg_read(map->bus ? static_cast<void *>(map) : map->bus_context, reg, val);
    if (ret == 0 && !map->cache_bypass)
        regcache_write(map, reg, *val);
    return ret;
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (reg % map->reg_stride)
        return -EINVAL;
    map_guard guard(map);
    return _regmap_write(map, reg, val);
}

int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
    if (reg % map->reg_stride)
        return -EINVAL;
    map_guard guard(map);
    map->async = true;
    int ret = _regmap_write(map, reg, val);
    map->async = false;
    return ret;
}

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
    if (reg % map->reg_stride)
        return -EINVAL;
    map_guard guard(map);
    return _regmap_read(map, reg, val);
}

int regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    map_guard guard(map);
    return _regmap_update_bits(map, reg, mask, val, nullptr);
}

int regmap_update_bits_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    return regmap_update_bits_check_async(map, reg, mask, val, nullptr);
}

int regmap_update_bits_check(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                             bool *change)
{
    map_guard guard(map);
    return _regmap_update_bits(map, reg, mask, val, change);
}

int regmap_update_bits_check_async(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val,
                                   bool *change)
{
    map_guard guard(map);
    map->async = true;
    int ret = _regmap_update_bits(map, reg, mask, val, change);
    map->async = false;
    return ret;
}

int regmap_write_bits(struct regmap *map, unsigned int reg, unsigned int mask, unsigned int val)
{
    return regmap_update_bits(map, reg, mask, val);
}

int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes)
        return -EINVAL;
    map_guard guard(map);
    return _regmap_raw_write(map, reg, val, val_len);
}

int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
    if (!regmap_can_raw_write(map))
        return -EINVAL;
    if (val_len % map->format.val_bytes || reg % map->reg_stride)
        return -EINVAL;
    map_guard guard(map);
    map->async = true;
    int ret = _regmap_raw_write(map, reg, val, val_len);
    map->async = false;
    return ret;
}

int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
    size_t val_bytes = map->format.val_bytes;
    size_t val_count = val_len / val_bytes;
    if (!map->bus || !map->bus->read || !map->format.format_reg)
        return -EINVAL;
    if (val_len % val_bytes || reg % map->reg_stride)
        return -EINVAL;
    map_guard guard(map);
    if (regmap_volatile_range(map, reg, val_count) || map->cache_bypass || map->cache_type == REGCACHE_NONE)
        return _regmap_raw_read(map, reg, val, (unsigned)val_len);
    for (size_t i = 0; i < val_count; i++) {
        unsigned int v;
        int ret = _regmap_read(map, reg + i * map->reg_stride, &v);
        if (ret != 0)
            return ret;
        map->format.format_val(static_cast<u8 *>(val) + i * val_bytes, v, 0);
    }
    return 0;
}

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    if (map->bus && !map->format.parse_inplace)
        return -EINVAL;
    if (reg % map->reg_stride)
        return -EINVAL;
    if (!map->bus || map->use_single_rw) {
        map_guard guard(map);
        for (size_t i = 0; i < val_count; i++) {
            unsigned int ival;
            switch (val_bytes) {
            case 1:
                ival = static_cast<const u8 *>(val)[i];
                break;
            case 2:
                ival = static_cast<const u16 *>(val)[i];
                break;
            case 4:
                ival = static_cast<const u32 *>(val)[i];
                break;
            default:
                return -EINVAL;
            }
            int ret = _regmap_write(map, reg + (unsigned)(i * map->reg_stride), ival);
            if (ret != 0)
                return ret;
        }
        return 0;
    }
    if (!val_count)
        return -EINVAL;
    u8 *wval = static_cast<u8 *>(kmemdup(val, val_count * val_bytes, GFP_KERNEL));
    if (!wval) {
        dev_err(map->dev, "Error in memory allocation\n");
        return -ENOMEM;
    }
    for (size_t i = 0; i < val_count * val_bytes; i += val_bytes)
        map->format.parse_inplace(wval + i);
    int ret;
    {
        map_guard guard(map);
        ret = _regmap_raw_write(map, reg, wval, val_bytes * val_count);
    }
    kfree(wval);
    return ret;
}

int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
    size_t val_bytes = map->format.val_bytes;
    bool vol = regmap_volatile_range(map, reg, val_count);
    if (reg % map->reg_stride)
        return -EINVAL;
    if (map->bus && map->format.parse_inplace && (vol || map->cache_type == REGCACHE_NONE)) {
        int ret;
        if (map->use_single_rw) {
            for (size_t i = 0; i < val_count; i++) {
                ret = regmap_raw_read(map, reg + (unsigned)(i * map->reg_stride),
                                      static_cast<u8 *>(val) + i * val_bytes, val_bytes);
                if (ret != 0)
                    return ret;
            }
        } else {
            ret = regmap_raw_read(map, reg, val, val_bytes * val_count);
            if (ret != 0)
                return ret;
        }
        for (size_t i = 0; i < val_count * val_bytes; i += val_bytes)
            map->format.parse_inplace(static_cast<u8 *>(val) + i);
        return 0;
    }
    for (size_t i = 0; i < val_count; i++) {
        unsigned int ival;
        int ret = regmap_read(map, reg + (unsigned)(i * map->reg_stride), &ival);
        if (ret != 0)
            return ret;
        switch (val_bytes) {
        case 1:
            static_cast<u8 *>(val)[i] = (u8)ival;
            break;
        case 2:
            static_cast<u16 *>(val)[i] = (u16)ival;
            break;
        case 4:
            static_cast<u32 *>(val)[i] = ival;
            break;
        default:
            return -EINVAL;
        }
    }
    return 0;
}

int regmap_multi_reg_write(struct regmap *map, const struct regmap_reg_value *regs, int num_regs)
{
    map_guard guard(map);
    return _regmap_multi_reg_write(map, regs, num_regs);
}

int regmap_multi_reg_write_bypassed(struct regmap *map, const struct regmap_reg_value *regs, int num_regs)
{
    map_guard guard(map);
    u32 bypass = map->cache_bypass;
    map->cache_bypass = true;
    int ret = _regmap_multi_reg_write(map, regs, num_regs);
    map->cache_bypass = bypass;
    return ret;
}

int regmap_register_patch(struct regmap *map, const struct regmap_reg_value *regs, int num_regs)
{
    if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
        return 0;
    auto *p = static_cast<struct regmap_reg_value *>(
        krealloc(map->patch, sizeof(struct regmap_reg_value) * (map->patch_regs + num_regs), GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    memcpy(p + map->patch_regs, regs, num_regs * sizeof(*regs));
    map->patch = p;
    map->patch_regs += num_regs;
    int ret;
    {
        map_guard guard(map);
        u32 bypass = map->cache_bypass;
        map->cache_bypass = true;
        map->async = true;
        ret = _regmap_multi_reg_write(map, regs, num_regs);
        map->async = false;
        map->cache_bypass = bypass;
    }
    regmap_async_complete(map);
    return ret;
}

int regmap_async_complete(struct regmap *map)
{
    if (!map->bus || !map->bus->async_write)
        return 0;
    wait_event(map->async_waitq, regmap_async_is_done(map));
    unsigned long flags;
    spin_lock_irqsave(&map->async_lock, flags);
    int ret = map->async_ret;
    map->async_ret = 0;
    spin_unlock_irqrestore(&map->async_lock, flags);
    return ret;
}

void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
    struct regmap *map = async->map;
    spin_lock(&map->async_lock);
    list_move(&async->list, &map->async_free);
    bool wake = list_empty(&map->async_list);
    if (ret != 0)
        map->async_ret = ret;
    spin_unlock(&map->async_lock);
    if (wake)
        wake_up(&map->async_waitq);
}

}  // extern "C"

namespace {

// The map core registers nothing but its debugfs root.
int __init regmap_initcall(void)
{
    regmap_debugfs_initcall();
    return 0;
}
postcore_initcall(regmap_initcall);

}  // namespace
