/* "ghash": the universal hash of GCM, Y = (Y xor block) * H over the data,
 * a trailing partial block padded with zeros. The key is kept as the 4k
 * table of H. */
#include <crypto/gf128mul.h>
#include <crypto/hash.h>
#include "internal.h"

#define GHASH_BLOCK_SIZE 16
#define GHASH_DIGEST_SIZE 16

struct ghash_ctx {
    struct gf128mul_4k *gf128;
};

struct ghash_desc_ctx {
    u8 buffer[GHASH_BLOCK_SIZE];
    u32 bytes;
};

static int ghash_init(struct shash_desc *desc)
{
    auto *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
    memset(dctx, 0, sizeof(*dctx));
    return 0;
}

static int ghash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct ghash_ctx *)crypto_shash_ctx(tfm);
    if (keylen != GHASH_BLOCK_SIZE) {
        crypto_shash_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
        return -EINVAL;
    }
    if (ctx->gf128)
        kfree(ctx->gf128);
    ctx->gf128 = gf128mul_init_4k_lle((const be128 *)key);
    if (!ctx->gf128)
        return -ENOMEM;
    return 0;
}

static int ghash_update(struct shash_desc *desc, const u8 *src, unsigned int srclen)
{
    auto *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
    auto *ctx = (struct ghash_ctx *)crypto_shash_ctx(desc->tfm);
    u8 *dst = dctx->buffer;

    if (!ctx->gf128)
        return -ENOKEY;

    if (dctx->bytes) {
        int n = min(srclen, dctx->bytes);
        u8 *pos = dst + (GHASH_BLOCK_SIZE - dctx->bytes);
        dctx->bytes -= n;
        srclen -= n;
        while (n--)
            *pos++ ^= *src++;
        if (!dctx->bytes)
            gf128mul_4k_lle((be128 *)dst, ctx->gf128);
    }

    while (srclen >= GHASH_BLOCK_SIZE) {
        crypto_xor(dst, src, GHASH_BLOCK_SIZE);
        gf128mul_4k_lle((be128 *)dst, ctx->gf128);
        src += GHASH_BLOCK_SIZE;
        srclen -= GHASH_BLOCK_SIZE;
    }

    if (srclen) {
        dctx->bytes = GHASH_BLOCK_SIZE - srclen;
        while (srclen--)
            *dst++ ^= *src++;
    }
    return 0;
}

static void ghash_flush(struct ghash_ctx *ctx, struct ghash_desc_ctx *dctx)
{
    if (dctx->bytes) {
        /* The rest of the block counts as zeros: nothing to XOR in. */
        gf128mul_4k_lle((be128 *)dctx->buffer, ctx->gf128);
    }
    dctx->bytes = 0;
}

static int ghash_final(struct shash_desc *desc, u8 *dst)
{
    auto *dctx = (struct ghash_desc_ctx *)shash_desc_ctx(desc);
    auto *ctx = (struct ghash_ctx *)crypto_shash_ctx(desc->tfm);
    if (!ctx->gf128)
        return -ENOKEY;
    ghash_flush(ctx, dctx);
    memcpy(dst, dctx->buffer, GHASH_BLOCK_SIZE);
    return 0;
}

static void ghash_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct ghash_ctx *)crypto_tfm_ctx(tfm);
    if (ctx->gf128)
        kfree(ctx->gf128);
}

static struct shash_alg ghash_alg = {
    .init = ghash_init,
    .update = ghash_update,
    .final = ghash_final,
    .setkey = ghash_setkey,
    .descsize = sizeof(struct ghash_desc_ctx),
    .digestsize = GHASH_DIGEST_SIZE,
    .base = {
        .cra_flags = CRYPTO_ALG_TYPE_SHASH,
        .cra_blocksize = GHASH_BLOCK_SIZE,
        .cra_ctxsize = sizeof(struct ghash_ctx),
        .cra_priority = 100,
        .cra_name = "ghash",
        .cra_driver_name = "ghash-generic",
        .cra_exit = ghash_exit_tfm,
    },
};

extern "C" int ghash_mod_init(void) { return crypto_register_shash(&ghash_alg); }
extern "C" void ghash_mod_exit(void) { crypto_unregister_shash(&ghash_alg); }
device_initcall(ghash_mod_init);
