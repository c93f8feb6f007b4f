// The tree cache kind: blocks of adjacent registers in a red-black tree
// ordered by base register, with a presence bit per slot; new registers
// join a block within the merge distance.
#include "internal.h"
#include <vexlo/bitmap.h>
#include <vexlo/bitops.h>
#include <vexlo/debugfs.h>
#include <vexlo/fs.h>
#include <vexlo/rbtree.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

struct regcache_rbtree_node {
    void *block;
    unsigned long *cache_present;
    unsigned int base_reg;
    unsigned int blklen;
    struct rb_node node;
};

struct regcache_rbtree_ctx {
    struct rb_root root;
    struct regcache_rbtree_node *cached_rbnode;
};

void regcache_rbtree_get_base_top_reg(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int *base,
                                      unsigned int *top)
{
    *base = rbnode->base_reg;
    *top = rbnode->base_reg + ((rbnode->blklen - 1) * map->reg_stride);
}

unsigned int regcache_rbtree_get_register(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int idx)
{
    return regcache_get_val(map, rbnode->block, idx);
}

void regcache_rbtree_set_register(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int idx,
                                  unsigned int val)
{
    set_bit(idx, rbnode->cache_present);
    regcache_set_val(map, rbnode->block, idx, val);
}

struct regcache_rbtree_ctx *ctx_of(struct regmap *map) { return static_cast<struct regcache_rbtree_ctx *>(map->cache); }

struct regcache_rbtree_node *regcache_rbtree_lookup(struct regmap *map, unsigned int reg)
{
    struct regcache_rbtree_ctx *rbtree_ctx = ctx_of(map);
    unsigned int base_reg, top_reg;
    struct regcache_rbtree_node *rbnode = rbtree_ctx->cached_rbnode;
    if (rbnode) {
        regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
        if (reg >= base_reg && reg <= top_reg)
            return rbnode;
    }
    struct rb_node *node = rbtree_ctx->root.rb_node;
    while (node) {
        rbnode = container_of(node, struct regcache_rbtree_node, node);
        regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
        if (reg >= base_reg && reg <= top_reg) {
            rbtree_ctx->cached_rbnode = rbnode;
            return rbnode;
        }
        node = reg > top_reg ? node->rb_right : node->rb_left;
    }
    return nullptr;
}

// False when the new node's range meets an existing node (its base inside
// one, or a longer block reaching over one above it): never inserted, so
// the tree stays free of overlaps.
bool regcache_rbtree_insert(struct regmap *map, struct rb_root *root, struct regcache_rbtree_node *rbnode)
{
    struct rb_node **new_ = &root->rb_node, *parent = nullptr;
    unsigned int base_reg, top_reg;
    regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
    while (*new_) {
        struct regcache_rbtree_node *rbnode_tmp = container_of(*new_, struct regcache_rbtree_node, node);
        unsigned int base_reg_tmp, top_reg_tmp;
        regcache_rbtree_get_base_top_reg(map, rbnode_tmp, &base_reg_tmp, &top_reg_tmp);
        parent = *new_;
        if (base_reg <= top_reg_tmp && top_reg >= base_reg_tmp)
            return false;
        new_ = base_reg > top_reg_tmp ? &(*new_)->rb_right : &(*new_)->rb_left;
    }
    rb_link_node(&rbnode->node, parent, new_);
    rb_insert_color(&rbnode->node, root);
    return true;
}

int regcache_rbtree_exit(struct regmap *map)
{
    struct regcache_rbtree_ctx *rbtree_ctx = ctx_of(map);
    if (!rbtree_ctx)
        return 0;
    struct rb_node *next = rb_first(&rbtree_ctx->root);
    while (next) {
        struct regcache_rbtree_node *rbtree_node = rb_entry(next, struct regcache_rbtree_node, node);
        next = rb_next(&rbtree_node->node);
        rb_erase(&rbtree_node->node, &rbtree_ctx->root);
        kfree(rbtree_node->cache_present);
        kfree(rbtree_node->block);
        kfree(rbtree_node);
    }
    kfree(map->cache);
    map->cache = nullptr;
    return 0;
}

int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value);

int regcache_rbtree_init(struct regmap *map)
{
    map->cache = kmalloc(sizeof(struct regcache_rbtree_ctx), GFP_KERNEL);
    if (!map->cache)
        return -ENOMEM;
    ctx_of(map)->root = RB_ROOT;
    ctx_of(map)->cached_rbnode = nullptr;
    for (unsigned i = 0; i < map->num_reg_defaults; i++) {
        if (regcache_rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def)) {
            regcache_rbtree_exit(map);
            return -ENOMEM;
        }
    }
    return 0;
}

int regcache_rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
    if (!rbnode)
        return -ENOENT;
    unsigned int reg_tmp = (reg - rbnode->base_reg) / map->reg_stride;
    if (!test_bit(reg_tmp, rbnode->cache_present))
        return -ENOENT;
    *value = regcache_rbtree_get_register(map, rbnode, reg_tmp);
    return 0;
}

int regcache_rbtree_insert_to_block(struct regmap *map, struct regcache_rbtree_node *rbnode, unsigned int base_reg,
                                    unsigned int top_reg, unsigned int reg, unsigned int value)
{
    unsigned int blklen = (top_reg - base_reg) / map->reg_stride + 1;
    unsigned int pos = (reg - base_reg) / map->reg_stride;
    unsigned int offset = (rbnode->base_reg - base_reg) / map->reg_stride;
    void *blk = krealloc(rbnode->block, blklen * map->cache_word_size, GFP_KERNEL);
    if (!blk)
        return -ENOMEM;
    rbnode->block = blk;
    unsigned long *present = rbnode->cache_present;
    if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(rbnode->blklen)) {
        present = static_cast<unsigned long *>(krealloc(rbnode->cache_present, BITS_TO_LONGS(blklen) * sizeof(*present),
                                                        GFP_KERNEL));
        if (!present)
            return -ENOMEM;
        memset(present + BITS_TO_LONGS(rbnode->blklen), 0,
               (BITS_TO_LONGS(blklen) - BITS_TO_LONGS(rbnode->blklen)) * sizeof(*present));
        rbnode->cache_present = present;
    }
    if (pos == 0) {
        // The new register becomes the base: the old slots move up.
        memmove(static_cast<u8 *>(blk) + offset * map->cache_word_size, blk, rbnode->blklen * map->cache_word_size);
        __bitmap_shift_left(present, present, offset, blklen);
    }
    rbnode->blklen = blklen;
    rbnode->base_reg = base_reg;
    regcache_rbtree_set_register(map, rbnode, pos, value);
    return 0;
}

struct regcache_rbtree_node *regcache_rbtree_node_alloc(struct regmap *map, unsigned int reg)
{
    auto *rbnode = static_cast<struct regcache_rbtree_node *>(kzalloc(sizeof(struct regcache_rbtree_node), GFP_KERNEL));
    if (!rbnode)
        return nullptr;
    if (map->rd_table) {
        unsigned i;
        for (i = 0; i < map->rd_table->n_yes_ranges; i++)
            if (regmap_reg_in_ranges(reg, &map->rd_table->yes_ranges[i], 1))
                break;
        if (i != map->rd_table->n_yes_ranges) {
            const struct regmap_range *range = &map->rd_table->yes_ranges[i];
            rbnode->blklen = (range->range_max - range->range_min) / map->reg_stride + 1;
            rbnode->base_reg = range->range_min;
        }
    }
    if (!rbnode->blklen) {
        rbnode->blklen = 1;
        rbnode->base_reg = reg;
    }
    rbnode->block = kmalloc(rbnode->blklen * map->cache_word_size, GFP_KERNEL);
    rbnode->cache_present = static_cast<unsigned long *>(
        kzalloc(BITS_TO_LONGS(rbnode->blklen) * sizeof(unsigned long), GFP_KERNEL));
    if (!rbnode->block || !rbnode->cache_present) {
        kfree(rbnode->block);
        kfree(rbnode->cache_present);
        kfree(rbnode);
        return nullptr;
    }
    return rbnode;
}

int regcache_rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    struct regcache_rbtree_ctx *rbtree_ctx = ctx_of(map);
    struct regcache_rbtree_node *rbnode = regcache_rbtree_lookup(map, reg);
    if (rbnode) {
        regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / map->reg_stride, value);
        return 0;
    }
    // Join a block within the merge distance rather than start a new one.
    unsigned int max_dist = map->reg_stride * 28 / map->cache_word_size;
    unsigned int min = reg < max_dist ? 0 : reg - max_dist;
    unsigned int max = reg + max_dist;
    for (struct rb_node *node = rb_first(&rbtree_ctx->root); node; node = rb_next(node)) {
        struct regcache_rbtree_node *rbnode_tmp = rb_entry(node, struct regcache_rbtree_node, node);
        unsigned int base_reg, top_reg;
        regcache_rbtree_get_base_top_reg(map, rbnode_tmp, &base_reg, &top_reg);
        if (base_reg <= max && top_reg >= min) {
            int ret = regcache_rbtree_insert_to_block(map, rbnode_tmp, base_reg < reg ? base_reg : reg,
                                                      top_reg > reg ? top_reg : reg, reg, value);
            if (ret)
                return ret;
            rbtree_ctx->cached_rbnode = rbnode_tmp;
            return 0;
        }
    }
    rbnode = regcache_rbtree_node_alloc(map, reg);
    if (!rbnode)
        return -ENOMEM;
    regcache_rbtree_set_register(map, rbnode, (reg - rbnode->base_reg) / map->reg_stride, value);
    if (!regcache_rbtree_insert(map, &rbtree_ctx->root, rbnode)) {
        // A block from a readable range would overlap one already in the
        // tree: keep the register on its own instead, reachable and apart.
        kfree(rbnode->block);
        kfree(rbnode->cache_present);
        kfree(rbnode);
        rbnode = static_cast<struct regcache_rbtree_node *>(kzalloc(sizeof(*rbnode), GFP_KERNEL));
        if (!rbnode)
            return -ENOMEM;
        rbnode->blklen = 1;
        rbnode->base_reg = reg;
        rbnode->block = kmalloc(map->cache_word_size, GFP_KERNEL);
        rbnode->cache_present = static_cast<unsigned long *>(kzalloc(sizeof(unsigned long), GFP_KERNEL));
        if (!rbnode->block || !rbnode->cache_present) {
            kfree(rbnode->block);
            kfree(rbnode->cache_present);
            kfree(rbnode);
            return -ENOMEM;
        }
        regcache_rbtree_set_register(map, rbnode, 0, value);
        regcache_rbtree_insert(map, &rbtree_ctx->root, rbnode);
    }
    rbtree_ctx->cached_rbnode = rbnode;
    return 0;
}

// Calls fn for each node meeting min to max with the node's slots in range.
template <typename Fn>
int regcache_rbtree_for_range(struct regmap *map, unsigned int min, unsigned int max, Fn fn)
{
    for (struct rb_node *node = rb_first(&ctx_of(map)->root); node; node = rb_next(node)) {
        struct regcache_rbtree_node *rbnode = rb_entry(node, struct regcache_rbtree_node, node);
        unsigned int base_reg, top_reg;
        regcache_rbtree_get_base_top_reg(map, rbnode, &base_reg, &top_reg);
        if (base_reg > max)
            break;
        if (top_reg < min)
            continue;
        unsigned int start = min > base_reg ? (min - base_reg) / map->reg_stride : 0;
        unsigned int end = max < top_reg ? (max - base_reg) / map->reg_stride + 1 : rbnode->blklen;
        int ret = fn(rbnode, start, end);
        if (ret != 0)
            return ret;
    }
    return 0;
}

int regcache_rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    int ret = regcache_rbtree_for_range(map, min, max, [map](struct regcache_rbtree_node *rbnode, unsigned start,
                                                             unsigned end) {
        return regcache_sync_block(map, rbnode->block, rbnode->cache_present, rbnode->base_reg, start, end);
    });
    if (ret != 0)
        return ret;
    return regmap_async_complete(map);
}

int regcache_rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
    return regcache_rbtree_for_range(map, min, max,
                                     [](struct regcache_rbtree_node *rbnode, unsigned start, unsigned end) {
                                         bitmap_clear(rbnode->cache_present, start, end - start);
                                         return 0;
                                     });
}

// The tree's blocks and what they cost, produced under the map lock.
int rbtree_show(struct seq_file *s, void *ignored)
{
    struct regmap *map = static_cast<struct regmap *>(s->private_);
    map_guard guard(map);
    size_t mem_size = sizeof(struct regcache_rbtree_ctx);
    int nodes = 0, registers = 0;
    for (struct rb_node *node = rb_first(&ctx_of(map)->root); node; node = rb_next(node)) {
        struct regcache_rbtree_node *n = rb_entry(node, struct regcache_rbtree_node, node);
        unsigned int base, top;
        regcache_rbtree_get_base_top_reg(map, n, &base, &top);
        int this_registers = (int)((top - base) / map->reg_stride) + 1;
        seq_printf(s, "%x-%x (%d)\n", base, top, this_registers);
        nodes++;
        registers += this_registers;
        mem_size += sizeof(*n) + n->blklen * map->cache_word_size + BITS_TO_LONGS(n->blklen) * sizeof(long);
    }
    int average = nodes ? registers / nodes : 0;
    seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes, registers, average,
               mem_size);
    return 0;
}

int rbtree_open(struct inode *inode, struct file *file) { return single_open(file, rbtree_show, inode->i_private); }

const struct file_operations rbtree_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rbtree_open,
    .release = single_release,
};

void rbtree_debugfs_init(struct regmap *map) { debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops); }

}  // namespace

extern "C" {

const struct regcache_ops regcache_rbtree_ops = {
    .name = "rbtree",
    .type = REGCACHE_RBTREE,
    .init = regcache_rbtree_init,
    .exit = regcache_rbtree_exit,
    .debugfs_init = rbtree_debugfs_init,
    .read = regcache_rbtree_read,
    .write = regcache_rbtree_write,
    .sync = regcache_rbtree_sync,
    .drop = regcache_rbtree_drop,
};

}  // extern "C"
