/* "lzo": LZO1X-1 compression and bounds-checked LZO1X decompression. */
#include <lzo/lzo1x.h>
/* The library names its own start-up check lzo_init. */
#undef lzo_init
#include "internal.h"

struct lzo_ctx {
    void *lzo_comp_mem;
};

static int lzo_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
    /* Contiguous memory first, quietly; virtual memory otherwise. */
    ctx->lzo_comp_mem = kmalloc(LZO1X_1_MEM_COMPRESS, GFP_KERNEL | __GFP_NOWARN | __GFP_REPEAT);
    if (!ctx->lzo_comp_mem)
        ctx->lzo_comp_mem = vmalloc(LZO1X_1_MEM_COMPRESS);
    if (!ctx->lzo_comp_mem)
        return -ENOMEM;
    return 0;
}

static void lzo_exit(struct crypto_tfm *tfm)
{
    auto *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
    kvfree(ctx->lzo_comp_mem);
}

static int lzo_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    auto *ctx = (struct lzo_ctx *)crypto_tfm_ctx(tfm);
    lzo_uint tmp_len = *dlen;
    int err = lzo1x_1_compress(src, slen, dst, &tmp_len, ctx->lzo_comp_mem);
    if (err != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)tmp_len;
    return 0;
}

static int lzo_decompress(struct crypto_tfm *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
    lzo_uint tmp_len = *dlen;
    int err = lzo1x_decompress_safe(src, slen, dst, &tmp_len, nullptr);
    if (err != LZO_E_OK)
        return -EINVAL;
    *dlen = (unsigned int)tmp_len;
    return 0;
}

static struct crypto_alg lzo_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
    .cra_ctxsize = sizeof(struct lzo_ctx),
    .cra_name = "lzo",
    .cra_u = {.compress = {.coa_compress = lzo_compress, .coa_decompress = lzo_decompress}},
    .cra_init = lzo_init,
    .cra_exit = lzo_exit,
};

extern "C" int lzo_mod_init(void) { return crypto_register_alg(&lzo_alg); }
extern "C" void lzo_mod_fini(void) { crypto_unregister_alg(&lzo_alg); }
device_initcall(lzo_mod_init);
