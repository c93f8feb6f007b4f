// The compressed cache kind: the raw register image cut into 8 blocks, each
// kept LZO1X-1 compressed; every access decompresses its block, trading
// time for memory. Dirty registers are tracked in one bitmap shared by the
// blocks.
#include "internal.h"
#include <lzo/lzo1x.h>
#include <vexlo/bitops.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr int LZO_BLOCK_NUM = 8;
constexpr size_t LZO_WORK_MEM = 16384;
constexpr size_t LZO_DST_MAX = 4096 + 4096 / 16 + 64 + 3;

struct regcache_lzo_ctx {
    void *wmem;
    void *dst;
    const void *src;
    size_t src_len;
    size_t dst_len;
    size_t decompressed_size;
    unsigned long *sync_bmp;
    int sync_bmp_nbits;
};

int regcache_lzo_block_count(struct regmap *map) { return LZO_BLOCK_NUM; }

size_t regcache_lzo_block_size(struct regmap *map)
{
    return DIV_ROUND_UP(map->cache_size_raw, regcache_lzo_block_count(map));
}

int regcache_lzo_get_blkindex(struct regmap *map, unsigned reg)
{
    return ((reg / map->reg_stride) * map->cache_word_size) / regcache_lzo_block_size(map);
}

int regcache_lzo_get_blkpos(struct regmap *map, unsigned reg)
{
    return (reg / map->reg_stride) % (regcache_lzo_block_size(map) / map->cache_word_size);
}

int regcache_lzo_compress(struct regcache_lzo_ctx *lzo_ctx)
{
    lzo_uint compress_size = 0;
    int ret = lzo1x_1_compress(static_cast<const unsigned char *>(lzo_ctx->src), lzo_ctx->src_len,
                               static_cast<unsigned char *>(lzo_ctx->dst), &compress_size, lzo_ctx->wmem);
    if (ret != LZO_E_OK || compress_size > lzo_ctx->dst_len)
        return -EINVAL;
    lzo_ctx->dst_len = compress_size;
    return 0;
}

int regcache_lzo_decompress(struct regcache_lzo_ctx *lzo_ctx)
{
    lzo_uint dst_len = lzo_ctx->dst_len;
    int ret = lzo1x_decompress_safe(static_cast<const unsigned char *>(lzo_ctx->src), lzo_ctx->src_len,
                                    static_cast<unsigned char *>(lzo_ctx->dst), &dst_len, nullptr);
    if (ret != LZO_E_OK || dst_len != lzo_ctx->dst_len)
        return -EINVAL;
    return 0;
}

int regcache_lzo_compress_cache_block(struct regcache_lzo_ctx *lzo_ctx)
{
    lzo_ctx->dst_len = LZO_DST_MAX;
    lzo_ctx->dst = kmalloc(lzo_ctx->dst_len, GFP_KERNEL);
    if (!lzo_ctx->dst) {
        lzo_ctx->dst_len = 0;
        return -ENOMEM;
    }
    int ret = regcache_lzo_compress(lzo_ctx);
    return ret < 0 ? ret : 0;
}

int regcache_lzo_decompress_cache_block(struct regcache_lzo_ctx *lzo_ctx)
{
    lzo_ctx->dst_len = lzo_ctx->decompressed_size;
    // An empty block (one lying past the end of a small image) holds nothing.
    lzo_ctx->dst = kmalloc(lzo_ctx->dst_len ? lzo_ctx->dst_len : 1, GFP_KERNEL);
    if (!lzo_ctx->dst) {
        lzo_ctx->dst_len = 0;
        return -ENOMEM;
    }
    return regcache_lzo_decompress(lzo_ctx);
}

int regcache_lzo_exit(struct regmap *map)
{
    auto **lzo_blocks = static_cast<struct regcache_lzo_ctx **>(map->cache);
    if (!lzo_blocks)
        return 0;
    int blkcount = regcache_lzo_block_count(map);
    // The dirty bitmap is shared by all blocks: freed once.
    if (lzo_blocks[0])
        kfree(lzo_blocks[0]->sync_bmp);
    for (int i = 0; i < blkcount; i++) {
        if (lzo_blocks[i]) {
            kfree(lzo_blocks[i]->wmem);
            kfree(lzo_blocks[i]->dst);
        }
        kfree(lzo_blocks[i]);
    }
    kfree(lzo_blocks);
    map->cache = nullptr;
    return 0;
}

int regcache_lzo_init(struct regmap *map)
{
    int blkcount = regcache_lzo_block_count(map);
    map->cache = kzalloc(blkcount * sizeof(struct regcache_lzo_ctx *), GFP_KERNEL);
    if (!map->cache)
        return -ENOMEM;
    auto **lzo_blocks = static_cast<struct regcache_lzo_ctx **>(map->cache);
    int bmp_size = map->num_reg_defaults_raw;
    auto *sync_bmp = static_cast<unsigned long *>(
        kcalloc(BITS_TO_LONGS(bmp_size) ? BITS_TO_LONGS(bmp_size) : 1, sizeof(long), GFP_KERNEL));
    int ret = -ENOMEM;
    if (!sync_bmp)
        goto err;
    for (int i = 0; i < blkcount; i++) {
        lzo_blocks[i] = static_cast<struct regcache_lzo_ctx *>(kzalloc(sizeof(struct regcache_lzo_ctx), GFP_KERNEL));
        if (!lzo_blocks[i]) {
            kfree(sync_bmp);
            goto err;
        }
        lzo_blocks[i]->sync_bmp = sync_bmp;
        lzo_blocks[i]->sync_bmp_nbits = bmp_size;
        lzo_blocks[i]->wmem = kmalloc(LZO_WORK_MEM, GFP_KERNEL);
        if (!lzo_blocks[i]->wmem)
            goto err;
    }
    {
        size_t blksize = regcache_lzo_block_size(map);
        const char *p = static_cast<const char *>(map->reg_defaults_raw);
        const char *end = p + map->cache_size_raw;
        for (int i = 0; i < blkcount; i++, p += blksize) {
            // A block that starts at or past the end of a small image is empty.
            size_t len = p < end ? (size_t(end - p) < blksize ? size_t(end - p) : blksize) : 0;
            lzo_blocks[i]->src = p < end ? p : nullptr;
            lzo_blocks[i]->src_len = len;
            lzo_blocks[i]->decompressed_size = len;
            if (len) {
                ret = regcache_lzo_compress_cache_block(lzo_blocks[i]);
                if (ret < 0)
                    goto err;
            }
        }
    }
    return 0;
err:
    regcache_lzo_exit(map);
    return ret;
}

// The register's block decompressed into a fresh buffer; nullptr and the
// error when it cannot be.
int regcache_lzo_open(struct regmap *map, unsigned reg, struct regcache_lzo_ctx **ctx, void **tmp_dst,
                      size_t *tmp_dst_len)
{
    if (reg / map->reg_stride >= map->num_reg_defaults_raw)
        return -ENOENT;
    auto **lzo_blocks = static_cast<struct regcache_lzo_ctx **>(map->cache);
    struct regcache_lzo_ctx *lzo_block = lzo_blocks[regcache_lzo_get_blkindex(map, reg)];
    *tmp_dst = lzo_block->dst;
    *tmp_dst_len = lzo_block->dst_len;
    lzo_block->src = lzo_block->dst;
    lzo_block->src_len = lzo_block->dst_len;
    int ret = regcache_lzo_decompress_cache_block(lzo_block);
    *ctx = lzo_block;
    return ret;
}

int regcache_lzo_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
    struct regcache_lzo_ctx *lzo_block;
    void *tmp_dst;
    size_t tmp_dst_len;
    int ret = regcache_lzo_open(map, reg, &lzo_block, &tmp_dst, &tmp_dst_len);
    if (ret == -ENOENT)
        return ret;
    if (ret >= 0)
        *value = regcache_get_val(map, lzo_block->dst, regcache_lzo_get_blkpos(map, reg));
    kfree(lzo_block->dst);
    lzo_block->dst = tmp_dst;
    lzo_block->dst_len = tmp_dst_len;
    return ret;
}

int regcache_lzo_write(struct regmap *map, unsigned int reg, unsigned int value)
{
    struct regcache_lzo_ctx *lzo_block;
    void *tmp_dst;
    size_t tmp_dst_len;
    int ret = regcache_lzo_open(map, reg, &lzo_block, &tmp_dst, &tmp_dst_len);
    if (ret == -ENOENT)
        return ret;
    if (ret < 0) {
        kfree(lzo_block->dst);
        goto out;
    }
    if (regcache_set_val(map, lzo_block->dst, regcache_lzo_get_blkpos(map, reg), value)) {
        kfree(lzo_block->dst);
        goto out;
    }
    // Compress the changed block into a new buffer; the old one stays on error.
    lzo_block->src = lzo_block->dst;
    lzo_block->src_len = lzo_block->dst_len;
    ret = regcache_lzo_compress_cache_block(lzo_block);
    kfree(const_cast<void *>(lzo_block->src));
    if (ret < 0) {
        kfree(lzo_block->dst);
        goto out;
    }
    set_bit(reg / map->reg_stride, lzo_block->sync_bmp);
    kfree(tmp_dst);
    return 0;
out:
    lzo_block->dst = tmp_dst;
    lzo_block->dst_len = tmp_dst_len;
    return ret;
}

int regcache_lzo_sync(struct regmap *map, unsigned int min, unsigned int max)
{
    auto **lzo_blocks = static_cast<struct regcache_lzo_ctx **>(map->cache);
    struct regcache_lzo_ctx *lzo_block = lzo_blocks[0];
    for (int i = 0; i < lzo_block->sync_bmp_nbits; i++) {
        if (!test_bit(i, lzo_block->sync_bmp))
            continue;
        unsigned reg = i * map->reg_stride;
        if (reg < min)
            continue;
        if (reg > max)
            break;
        // One register through the common sync: read, skip a default, write.
        int ret = regcache_default_sync(map, reg, reg);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace

extern "C" const struct regcache_ops regcache_lzo_ops = {
    .name = "lzo",
    .type = REGCACHE_COMPRESSED,
    .init = regcache_lzo_init,
    .exit = regcache_lzo_exit,
    .read = regcache_lzo_read,
    .write = regcache_lzo_write,
    .sync = regcache_lzo_sync,
};
