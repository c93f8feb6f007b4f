// Register caches: defaults, reads and writes through the cache kind,
// cache-only and bypass modes, and the sync that writes back what differs
// from the defaults; the flat kind, an array indexed by register.
#include "internal.h"
#include <vexlo/bitops.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

const struct regcache_ops *const cache_types[] = {&regcache_rbtree_ops, &regcache_lzo_ops, &regcache_flat_ops};

int regcache_hw_init(struct regmap *map)
{
    if (!map->num_reg_defaults_raw)
        return -EINVAL;
    unsigned count = 0;
    for (unsigned i = 0; i < map->num_reg_defaults_raw; i++)
        if (!regmap_volatile(map, i * map->reg_stride))
            count++;
    if (!count) {
        map->cache_bypass = true;
        return 0;
    }
    map->num_reg_defaults = count;
    map->reg_defaults =
        static_cast<struct regmap_reg_value *>(kmalloc(count * sizeof(struct regmap_reg_value), GFP_KERNEL));
    if (!map->reg_defaults)
        return -ENOMEM;
    if (!map->reg_defaults_raw) {
        u32 cache_bypass = map->cache_bypass;
        dev_warn(map->dev, "No cache defaults, reading back from HW\n");
        map->cache_bypass = true;
        void *tmp_buf = kmalloc(map->cache_size_raw, GFP_KERNEL);
        if (!tmp_buf) {
            kfree(map->reg_defaults);
            return -ENOMEM;
        }
        int ret = regmap_raw_read(map, 0, tmp_buf, map->cache_size_raw);
        map->cache_bypass = cache_bypass;
        if (ret < 0) {
            kfree(tmp_buf);
            kfree(map->reg_defaults);
            return ret;
        }
        map->reg_defaults_raw = tmp_buf;
        map->cache_free = true;
    }
    for (unsigned i = 0, j = 0; i < map->num_reg_defaults_raw; i++) {
        if (regmap_volatile(map, i * map->reg_stride))
            continue;
        map->reg_defaults[j].reg = i * map->reg_stride;
        map->reg_defaults[j].def = regcache_get_val(map, map->reg_defaults_raw, i);
        j++;
    }
    return 0;
}

bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
    int ret = regcache_lookup_reg(map, reg);
    return !(ret >= 0 && val == map->reg_defaults[ret].def);
}

// The flat kind: one word per register number up to max_register.
int regcache_flat_init(struct regmap *map)
{
    map->cache = kcalloc(map->max_register + 1, sizeof(unsigned int), GFP_KERNEL);
    if (!map->cache)
        return -ENOMEM;
    unsigned int *cache = static_cast<unsigned int *>(map->cache);
    for (unsigned i = 0; i < map->num_reg_defaults; i++)
        if (map->reg_defaults[i].reg <= map->max_register)
            cache[map->reg_defaults[i].reg] = map->reg_defaults[i].def;
    return 0;
}

int regcache_flat_exit(struct regmap *map)
{
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

// The cache is asked before the readability test, so a register beyond
// the array must be refused here rather than read or written out of it.
int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    if (reg > map->max_register)
        return -ENOENT;
    *value = static_cast<unsigned int *>(map->cache)[reg];
    return 0;
}

int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    if (reg > map->max_register)
        return -ENOENT;
    static_cast<unsigned int *>(map->cache)[reg] = value;
    return 0;
}

}  // namespace

extern "C" {

int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    for (unsigned reg = min; reg <= max; reg += map->reg_stride) {
        if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
            continue;
        unsigned int val;
        int ret = regcache_read(map, reg, &val);
        if (ret)
            return ret;
        ret = regcache_lookup_reg(map, reg);
        if (ret >= 0 && val == map->reg_defaults[ret].def)
            continue;
        map->cache_bypass = true;
        ret = _regmap_write(map, reg, val);
        map->cache_bypass = false;
        if (ret) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", reg, ret);
            return ret;
        }
    }
    return 0;
}


const struct regcache_ops regcache_flat_ops = {
    .name = "flat",
    .type = REGCACHE_FLAT,
    .init = regcache_flat_init,
    .exit = regcache_flat_exit,
    .read = regcache_flat_read,
    .write = regcache_flat_write,
};

int regcache_init(struct regmap *map, const struct regmap_config *config)
{
    for (unsigned i = 0; i < config->num_reg_defaults; i++)
        if (config->reg_defaults[i].reg % map->reg_stride)
            return -EINVAL;
    if (map->cache_type == REGCACHE_NONE) {
        map->cache_bypass = true;
        return 0;
    }
    const struct regcache_ops *ops = nullptr;
    for (const struct regcache_ops *o : cache_types)
        if (o->type == map->cache_type)
            ops = o;
    if (!ops) {
        dev_err(map->dev, "Could not match compress type: %d\n", map->cache_type);
        return -EINVAL;
    }
    map->cache_ops = ops;
    map->num_reg_defaults = config->num_reg_defaults;
    map->num_reg_defaults_raw = config->num_reg_defaults_raw;
    map->reg_defaults_raw = config->reg_defaults_raw;
    map->cache_word_size = DIV_ROUND_UP(config->val_bits, 8);
    map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
    map->cache = nullptr;
    if (!ops->read || !ops->write || !ops->name)
        return -EINVAL;
    // Without the map's value formatter, block caches and raw defaults hold
    // values as plain 1-, 2- or 4-byte integers only: refuse a map whose
    // values are of another width rather than store them wrongly.
    const bool plain_width = map->cache_word_size == 1 || map->cache_word_size == 2 || map->cache_word_size == 4;
    if (!plain_width && (!map->format.format_val || !map->format.parse_val) &&
        (ops != &regcache_flat_ops || map->num_reg_defaults_raw)) {
        dev_err(map->dev, "Cannot cache %d-bit values\n", config->val_bits);
        return -EINVAL;
    }
    if (config->reg_defaults) {
        if (!map->num_reg_defaults)
            return -EINVAL;
        map->reg_defaults = static_cast<struct regmap_reg_value *>(
            kmemdup(config->reg_defaults, map->num_reg_defaults * sizeof(struct regmap_reg_value), GFP_KERNEL));
        if (!map->reg_defaults)
            return -ENOMEM;
    } else if (map->num_reg_defaults_raw) {
        int ret = regcache_hw_init(map);
        if (ret < 0)
            return ret;
        if (map->cache_bypass)
            return 0;
    }
    if (!map->max_register)
        map->max_register = map->num_reg_defaults_raw;
    if (ops->init) {
        int ret = ops->init(map);
        if (ret) {
            kfree(map->reg_defaults);
            map->reg_defaults = nullptr;
            if (map->cache_free)
                kfree(const_cast<void *>(map->reg_defaults_raw));
            map->cache_ops = nullptr;
            return ret;
        }
    }
    return 0;
}

void regcache_exit(struct regmap *map)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return;
    kfree(map->reg_defaults);
    map->reg_defaults = nullptr;
    if (map->cache_free) {
        kfree(const_cast<void *>(map->reg_defaults_raw));
        map->cache_free = false;
    }
    if (map->cache_ops->exit)
        map->cache_ops->exit(map);
    map->cache_ops = nullptr;
}

int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return -ENOSYS;
    if (regmap_volatile(map, reg))
        return -EINVAL;
    return map->cache_ops->read(map, reg, value);
}

int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
        return 0;
    if (!regmap_volatile(map, reg))
        return map->cache_ops->write(map, reg, value);
    return 0;
}

int regcache_sync(struct regmap *map)
{
    int ret = 0;
    {
        map_guard guard(map);
        u32 bypass = map->cache_bypass;
        if (map->cache_dirty && map->cache_ops) {
            map->async = true;
            map->cache_bypass = true;
            for (int i = 0; i < map->patch_regs; i++) {
                ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
                if (ret != 0) {
                    dev_err(map->dev, "Failed to write %x = %x: %d\n", map->patch[i].reg, map->patch[i].def, ret);
                    break;
                }
            }
            map->cache_bypass = false;
            if (ret == 0) {
                if (map->cache_ops->sync)
                    ret = map->cache_ops->sync(map, 0, map->max_register);
                else
                    ret = regcache_default_sync(map, 0, map->max_register);
                if (ret == 0)
                    map->cache_dirty = false;
            }
        }
        map->async = false;
        map->cache_bypass = bypass;
    }
    regmap_async_complete(map);
    return ret;
}

int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
    int ret = 0;
    {
        map_guard guard(map);
        u32 bypass = map->cache_bypass;
        if (map->cache_dirty && map->cache_ops) {
            map->async = true;
            if (map->cache_ops->sync)
                ret = map->cache_ops->sync(map, min, max);
            else
                ret = regcache_default_sync(map, min, max);
        }
        map->async = false;
        map->cache_bypass = bypass;
    }
    regmap_async_complete(map);
    return ret;
}

int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
    if (!map->cache_ops || !map->cache_ops->drop)
        return -EINVAL;
    map_guard guard(map);
    return map->cache_ops->drop(map, min, max);
}

void regcache_cache_only(struct regmap *map, bool enable)
{
    map_guard guard(map);
    WARN_ON(map->cache_bypass && enable);
    map->cache_only = enable;
}

void regcache_mark_dirty(struct regmap *map)
{
    map_guard guard(map);
    map->cache_dirty = true;
}

void regcache_cache_bypass(struct regmap *map, bool enable)
{
    map_guard guard(map);
    WARN_ON(map->cache_only && enable);
    map->cache_bypass = enable;
}

bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
    if (regcache_get_val(map, base, idx) == val)
        return true;
    if (map->format.format_val) {
        map->format.format_val(static_cast<u8 *>(base) + map->cache_word_size * idx, val, 0);
        return false;
    }
    switch (map->cache_word_size) {
    case 1:
        static_cast<u8 *>(base)[idx] = (u8)val;
        break;
    case 2:
        static_cast<u16 *>(base)[idx] = (u16)val;
        break;
    case 4:
        static_cast<u32 *>(base)[idx] = val;
        break;
    default:
        BUG();
    }
    return false;
}

unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
    if (!base)
        return (unsigned int)-EINVAL;
    if (map->format.parse_val)
        return map->format.parse_val(static_cast<const u8 *>(base) + map->cache_word_size * idx);
    switch (map->cache_word_size) {
    case 1:
        return static_cast<const u8 *>(base)[idx];
    case 2:
        return static_cast<const u16 *>(base)[idx];
    case 4:
        return static_cast<const u32 *>(base)[idx];
    default:
        BUG();
    }
    return (unsigned int)-1;
}

int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
    int lo = 0, hi = (int)map->num_reg_defaults - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        unsigned r = map->reg_defaults[mid].reg;
        if (r == reg)
            return mid;
        if (r < reg)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -ENOENT;
}

}  // extern "C"

namespace {

// Writes the run of cached values from *data (already in device format)
// up to register cur with one raw write, and ends the run.
int regcache_sync_block_raw_flush(struct regmap *map, const void **data, unsigned int base, unsigned int cur)
{
    if (!*data)
        return 0;
    size_t count = (cur - base) / map->reg_stride;
    map->cache_bypass = true;
    int ret = _regmap_raw_write(map, base, *data, count * map->format.val_bytes);
    if (ret)
        dev_err(map->dev, "Unable to sync registers %#x-%#x. %d\n", base, cur - map->reg_stride, ret);
    map->cache_bypass = false;
    *data = nullptr;
    return ret;
}

int regcache_sync_block_raw(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                            unsigned int start, unsigned int end)
{
    const void *data = nullptr;
    unsigned int base = 0;
    for (unsigned i = start; i < end; i++) {
        unsigned regtmp = block_base + i * map->reg_stride;
        if ((cache_present && !test_bit(i, cache_present)) || !regmap_writeable(map, regtmp) ||
            !regcache_reg_needs_sync(map, regtmp, regcache_get_val(map, block, i))) {
            int ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
            if (ret != 0)
                return ret;
            continue;
        }
        if (!data) {
            data = static_cast<const u8 *>(block) + i * map->cache_word_size;
            base = regtmp;
        }
    }
    return regcache_sync_block_raw_flush(map, &data, base, block_base + end * map->reg_stride);
}

}  // namespace

extern "C" {

int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present, unsigned int block_base,
                        unsigned int start, unsigned int end)
{
    if (regmap_can_raw_write(map) && !map->use_single_rw)
        return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
    for (unsigned i = start; i < end; i++) {
        unsigned regtmp = block_base + i * map->reg_stride;
        if (cache_present && !test_bit(i, cache_present))
            continue;
        if (!regmap_writeable(map, regtmp))
            continue;
        unsigned val = regcache_get_val(map, block, i);
        if (!regcache_reg_needs_sync(map, regtmp, val))
            continue;
        map->cache_bypass = true;
        int ret = _regmap_write(map, regtmp, val);
        map->cache_bypass = false;
        if (ret != 0) {
            dev_err(map->dev, "Unable to sync register %#x. %d\n", regtmp, ret);
            return ret;
        }
    }
    return 0;
}

}  // extern "C"
