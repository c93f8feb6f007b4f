// Register maps in debugfs: one directory per map under "regmap" with its
// owner, its shown registers and their values, the access properties of
// each register, the runs of shown registers, the cache flags and the
// registers of each named paged range.
#include "internal.h"
#include <asm/uaccess.h>
#include <vexlo/debugfs.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

// One run of consecutive shown registers and the file offsets of its lines.
struct regmap_debugfs_run {
    struct list_head list;
    loff_t min;
    loff_t max;
    unsigned int base_reg;
    unsigned int max_reg;
};

// A map created before the root directory existed.
struct regmap_debugfs_node {
    struct list_head link;
    struct regmap *map;
    const char *name;
};

struct dentry *regmap_debugfs_root;
LIST_HEAD(regmap_debugfs_early_list);
DEFINE_MUTEX(regmap_debugfs_early_lock);

unsigned int regmap_calc_reg_len(unsigned int max_val) { return (unsigned int)snprintf(nullptr, 0, "%x", max_val); }

// Widths are fixed once; concurrent first readers compute the same values.
void regmap_calc_tot_len(struct regmap *map)
{
    if (!map->debugfs_tot_len) {
        map->debugfs_reg_len = regmap_calc_reg_len(map->max_register);
        map->debugfs_val_len = 2 * (unsigned int)map->format.val_bytes;
        map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
    }
}

bool regmap_shown(struct regmap *map, unsigned int reg) { return regmap_readable(map, reg) && !regmap_precious(map, reg); }

void regmap_debugfs_free_dump_cache(struct regmap *map)
{
    struct regmap_debugfs_run *c, *tmp;
    list_for_each_entry_safe(c, tmp, &map->debugfs_off_cache, list) {
        list_del(&c->list);
        kfree(c);
    }
}

// The first register whose line lies at or after file offset 'from', and
// in *pos the offset of that line. The runs are built on first use.
unsigned int regmap_debugfs_get_dump_start(struct regmap *map, loff_t from, loff_t *pos)
{
    unsigned int ret = 0;
    *pos = 0;
    vx::mutex_guard guard(map->cache_lock);
    if (list_empty(&map->debugfs_off_cache)) {
        struct regmap_debugfs_run *c = nullptr;
        loff_t p = 0;
        unsigned int i;
        for (i = 0; i <= map->max_register; i += map->reg_stride) {
            if (!regmap_shown(map, i)) {
                if (c) {
                    c->max = p - 1;
                    c->max_reg = i - map->reg_stride;
                    list_add_tail(&c->list, &map->debugfs_off_cache);
                    c = nullptr;
                }
                continue;
            }
            if (!c) {
                c = static_cast<struct regmap_debugfs_run *>(kzalloc(sizeof(*c), GFP_KERNEL));
                if (!c) {
                    // Without runs the walk simply starts at register 0.
                    regmap_debugfs_free_dump_cache(map);
                    return 0;
                }
                c->min = p;
                c->base_reg = i;
            }
            p += map->debugfs_tot_len;
            if (i + map->reg_stride < i)  // the last register of the number space
                break;
        }
        if (c) {
            c->max = p - 1;
            c->max_reg = i > map->max_register ? i - map->reg_stride : i;
            list_add_tail(&c->list, &map->debugfs_off_cache);
        }
    }
    struct regmap_debugfs_run *c;
    list_for_each_entry(c, &map->debugfs_off_cache, list) {
        if (from >= c->min && from <= c->max) {
            unsigned int reg_offset = (unsigned int)(from - c->min) / map->debugfs_tot_len;
            *pos = c->min + (loff_t)reg_offset * map->debugfs_tot_len;
            return c->base_reg + reg_offset * map->reg_stride;
        }
        *pos = c->max;
        ret = c->max_reg;
    }
    return ret;
}

// Hands the text of one read to the caller and frees it.
ssize_t regmap_copy_out(char *user_buf, char *buf, size_t len, loff_t *ppos)
{
    ssize_t ret = (ssize_t)len;
    if (copy_to_user(user_buf, buf, len))
        ret = -EFAULT;
    else
        *ppos += len;
    kfree(buf);
    return ret;
}

// The "registers" format over registers from..to; 'from' is subtracted from
// the numbers shown. The whole map's file finds its start through the runs.
ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to, char *user_buf, size_t count,
                            loff_t *ppos, bool whole_map)
{
    if (*ppos < 0 || !count)
        return -EINVAL;
    char *buf = static_cast<char *>(kmalloc(count, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    regmap_calc_tot_len(map);
    loff_t p = 0;
    unsigned int start_reg = whole_map ? regmap_debugfs_get_dump_start(map, *ppos, &p) : from;
    size_t buf_pos = 0;
    for (unsigned int i = start_reg; i <= to; i += map->reg_stride) {
        if (regmap_shown(map, i)) {
            if (p >= *ppos) {
                if (buf_pos + map->debugfs_tot_len > count)
                    break;
                snprintf(buf + buf_pos, count - buf_pos, "%.*x: ", map->debugfs_reg_len, i - from);
                buf_pos += map->debugfs_reg_len + 2;
                unsigned int val;
                if (regmap_read(map, i, &val) == 0)
                    snprintf(buf + buf_pos, count - buf_pos, "%.*x", map->debugfs_val_len, val);
                else
                    memset(buf + buf_pos, 'X', map->debugfs_val_len);
                buf_pos += map->debugfs_val_len;
                buf[buf_pos++] = '\n';
            }
            p += map->debugfs_tot_len;
        }
        if (i + map->reg_stride < i)
            break;
    }
    return regmap_copy_out(user_buf, buf, buf_pos, ppos);
}

ssize_t regmap_map_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap *map = static_cast<struct regmap *>(file->private_data);
    return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos, true);
}

ssize_t regmap_range_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap_range_node *range = static_cast<struct regmap_range_node *>(file->private_data);
    return regmap_read_debugfs(range->map, range->range_min, range->range_max, user_buf, count, ppos, false);
}

ssize_t regmap_reg_ranges_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap *map = static_cast<struct regmap *>(file->private_data);
    if (*ppos < 0 || !count)
        return -EINVAL;
    char *buf = static_cast<char *>(kmalloc(count, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    char *entry = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!entry) {
        kfree(buf);
        return -ENOMEM;
    }
    regmap_calc_tot_len(map);
    loff_t p;
    regmap_debugfs_get_dump_start(map, 0, &p);  // builds the runs
    p = 0;
    size_t buf_pos = 0;
    {
        vx::mutex_guard guard(map->cache_lock);
        struct regmap_debugfs_run *c;
        list_for_each_entry(c, &map->debugfs_off_cache, list) {
            size_t entry_len = (size_t)snprintf(entry, PAGE_SIZE, "%x-%x", c->base_reg, c->max_reg);
            if (p >= *ppos) {
                if (buf_pos + entry_len + 1 > count)
                    break;
                memcpy(buf + buf_pos, entry, entry_len);
                buf[buf_pos + entry_len] = '\n';
                buf_pos += entry_len + 1;
            }
            p += entry_len + 1;
        }
    }
    kfree(entry);
    return regmap_copy_out(user_buf, buf, buf_pos, ppos);
}

ssize_t regmap_access_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap *map = static_cast<struct regmap *>(file->private_data);
    if (*ppos < 0 || !count)
        return -EINVAL;
    char *buf = static_cast<char *>(kmalloc(count, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    unsigned int reg_len = regmap_calc_reg_len(map->max_register);
    size_t tot_len = reg_len + 10;
    size_t buf_pos = 0;
    loff_t p = 0;
    for (unsigned int i = 0; i <= map->max_register; i += map->reg_stride) {
        bool r = regmap_readable(map, i), w = regmap_writeable(map, i);
        if (r || w) {
            if (p >= *ppos) {
                if (buf_pos + tot_len + 1 >= count)
                    break;
                buf_pos += (size_t)snprintf(buf + buf_pos, count - buf_pos, "%.*x: %c %c %c %c\n", reg_len, i,
                                            r ? 'y' : 'n', w ? 'y' : 'n', regmap_volatile(map, i) ? 'y' : 'n',
                                            regmap_precious(map, i) ? 'y' : 'n');
            }
            p += tot_len;
        }
        if (i + map->reg_stride < i)
            break;
    }
    return regmap_copy_out(user_buf, buf, buf_pos, ppos);
}

ssize_t regmap_name_read_file(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct regmap *map = static_cast<struct regmap *>(file->private_data);
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // A map without a device, or whose device has no driver, shows an empty name.
    const char *name = map->dev && map->dev->driver ? map->dev->driver->name : "";
    int len = snprintf(buf, PAGE_SIZE, "%s\n", name);
    ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, buf, (size_t)len);
    kfree(buf);
    return ret;
}

const struct file_operations regmap_name_fops = {
    .llseek = default_llseek,
    .read = regmap_name_read_file,
    .open = simple_open,
};

const struct file_operations regmap_map_fops = {
    .llseek = default_llseek,
    .read = regmap_map_read_file,
    .open = simple_open,
};

const struct file_operations regmap_range_fops = {
    .llseek = default_llseek,
    .read = regmap_range_read_file,
    .open = simple_open,
};

const struct file_operations regmap_reg_ranges_fops = {
    .llseek = default_llseek,
    .read = regmap_reg_ranges_read_file,
    .open = simple_open,
};

const struct file_operations regmap_access_fops = {
    .llseek = default_llseek,
    .read = regmap_access_read_file,
    .open = simple_open,
};

}  // namespace

extern "C" {

void regmap_debugfs_init(struct regmap *map, const char *name)
{
    if (!regmap_debugfs_root) {
        vx::mutex_guard guard(regmap_debugfs_early_lock);
        if (!regmap_debugfs_root) {
            auto *node = static_cast<struct regmap_debugfs_node *>(kzalloc(sizeof(struct regmap_debugfs_node), GFP_KERNEL));
            if (!node)
                return;
            node->map = map;
            node->name = name;
            list_add(&node->link, &regmap_debugfs_early_list);
            return;
        }
    }
    INIT_LIST_HEAD(&map->debugfs_off_cache);
    __mutex_init(&map->cache_lock, "&map->cache_lock", nullptr);
    const char *devname = map->dev ? dev_name(map->dev) : "dummy";
    if (name) {
        map->debugfs_name = kasprintf(GFP_KERNEL, "%s-%s", devname, name);
        name = map->debugfs_name;
    } else {
        name = devname;
    }
    if (!name)
        return;
    map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);
    if (!map->debugfs) {
        dev_warn(map->dev, "Failed to create debugfs directory\n");
        return;
    }
    debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
    debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);
    if (map->max_register || regmap_readable(map, 0)) {
        debugfs_create_file("registers", 0400, map->debugfs, map, &regmap_map_fops);
        debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
    }
    if (map->cache_type) {
        debugfs_create_bool("cache_only", 0400, map->debugfs, &map->cache_only);
        debugfs_create_bool("cache_dirty", 0400, map->debugfs, &map->cache_dirty);
        debugfs_create_bool("cache_bypass", 0400, map->debugfs, &map->cache_bypass);
    }
    for (struct rb_node *next = rb_first(&map->range_tree); next; next = rb_next(next)) {
        struct regmap_range_node *range_node = rb_entry(next, struct regmap_range_node, node);
        if (range_node->name)
            debugfs_create_file(range_node->name, 0400, map->debugfs, range_node, &regmap_range_fops);
    }
    if (map->cache_ops && map->cache_ops->debugfs_init)
        map->cache_ops->debugfs_init(map);
}

void regmap_debugfs_exit(struct regmap *map)
{
    if (map->debugfs) {
        debugfs_remove_recursive(map->debugfs);
        map->debugfs = nullptr;
        {
            vx::mutex_guard guard(map->cache_lock);
            regmap_debugfs_free_dump_cache(map);
        }
        kfree(map->debugfs_name);
        map->debugfs_name = nullptr;
        return;
    }
    kfree(map->debugfs_name);
    map->debugfs_name = nullptr;
    vx::mutex_guard guard(regmap_debugfs_early_lock);
    struct regmap_debugfs_node *node, *tmp;
    list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
        if (node->map == map) {
            list_del(&node->link);
            kfree(node);
        }
    }
}

void regmap_debugfs_initcall(void)
{
    regmap_debugfs_root = debugfs_create_dir("regmap", nullptr);
    if (!regmap_debugfs_root) {
        pr_warn("regmap: Failed to create debugfs root\n");
        return;
    }
    vx::mutex_guard guard(regmap_debugfs_early_lock);
    struct regmap_debugfs_node *node, *tmp;
    list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
        list_del(&node->link);
        regmap_debugfs_init(node->map, node->name);
        kfree(node);
    }
}

}  // extern "C"
