/* The "cmac" template: the cipher-based MAC (OMAC1) over any single-block
 * cipher with 8- or 16-byte blocks, as a synchronous hash. */
#include <crypto/hash.h>
#include "internal.h"

/* The transform context: the cipher, then the aligned subkeys K1 and K2. */
struct cmac_tfm_ctx {
    struct crypto_cipher *child;
    u8 ctx[];
};

/* The descriptor state: bytes held, then the aligned pending block and the
 * chaining value. */
struct cmac_desc_ctx {
    unsigned int len;
    u8 ctx[];
};

/* Doubling in GF(2^n) with the block read as one big-endian number. */
static void cmac_double(u8 *out, const u8 *in, unsigned int bs)
{
    u8 carry = in[0] >> 7;
    for (unsigned int i = 0; i < bs - 1; i++)
        out[i] = (u8)(in[i] << 1 | in[i + 1] >> 7);
    out[bs - 1] = (u8)(in[bs - 1] << 1);
    if (carry)
        out[bs - 1] ^= bs == 16 ? 0x87 : 0x1b;
}

static int crypto_cmac_digest_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
    unsigned long alignmask = crypto_shash_alignmask(parent);
    auto *ctx = (struct cmac_tfm_ctx *)crypto_shash_ctx(parent);
    unsigned int bs = crypto_shash_blocksize(parent);
    u8 *consts = (u8 *)ALIGN((unsigned long)ctx->ctx, alignmask + 1);
    u8 l[16];

    int err = crypto_cipher_setkey(ctx->child, inkey, keylen);
    if (err)
        return err;

    memset(l, 0, bs);
    crypto_cipher_encrypt_one(ctx->child, l, l);
    cmac_double(consts, l, bs);
    cmac_double(consts + bs, consts, bs);
    memzero_explicit(l, sizeof(l));
    return 0;
}

static u8 *cmac_prev(struct shash_desc *pdesc, unsigned int bs)
{
    unsigned long alignmask = crypto_shash_alignmask(pdesc->tfm);
    auto *ctx = (struct cmac_desc_ctx *)shash_desc_ctx(pdesc);
    return (u8 *)ALIGN((unsigned long)ctx->ctx, alignmask + 1) + bs;
}

static int crypto_cmac_digest_init(struct shash_desc *pdesc)
{
    auto *ctx = (struct cmac_desc_ctx *)shash_desc_ctx(pdesc);
    unsigned int bs = crypto_shash_blocksize(pdesc->tfm);
    ctx->len = 0;
    memset(cmac_prev(pdesc, bs), 0, bs);
    return 0;
}

static int crypto_cmac_digest_update(struct shash_desc *pdesc, const u8 *p, unsigned int len)
{
    struct crypto_shash *parent = pdesc->tfm;
    auto *tctx = (struct cmac_tfm_ctx *)crypto_shash_ctx(parent);
    auto *ctx = (struct cmac_desc_ctx *)shash_desc_ctx(pdesc);
    struct crypto_cipher *tfm = tctx->child;
    unsigned int bs = crypto_shash_blocksize(parent);
    u8 *prev = cmac_prev(pdesc, bs);
    u8 *odds = prev - bs;

    /* Everything still fits: a full block is kept, it may be the last. */
    if ((ctx->len + len) <= bs) {
        memcpy(odds + ctx->len, p, len);
        ctx->len += len;
        return 0;
    }

    memcpy(odds + ctx->len, p, bs - ctx->len);
    len -= bs - ctx->len;
    p += bs - ctx->len;
    crypto_xor(prev, odds, bs);
    crypto_cipher_encrypt_one(tfm, prev, prev);
    ctx->len = 0;

    while (len > bs) {
        crypto_xor(prev, p, bs);
        crypto_cipher_encrypt_one(tfm, prev, prev);
        p += bs;
        len -= bs;
    }

    if (len) {
        memcpy(odds, p, len);
        ctx->len = len;
    }
    return 0;
}

static int crypto_cmac_digest_final(struct shash_desc *pdesc, u8 *out)
{
    struct crypto_shash *parent = pdesc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(parent);
    auto *tctx = (struct cmac_tfm_ctx *)crypto_shash_ctx(parent);
    auto *ctx = (struct cmac_desc_ctx *)shash_desc_ctx(pdesc);
    struct crypto_cipher *tfm = tctx->child;
    unsigned int bs = crypto_shash_blocksize(parent);
    u8 *consts = (u8 *)ALIGN((unsigned long)tctx->ctx, alignmask + 1);
    u8 *prev = cmac_prev(pdesc, bs);
    u8 *odds = prev - bs;
    unsigned int offset = 0;

    if (ctx->len != bs) {
        u8 *p = odds + ctx->len;
        *p = 0x80;
        p++;
        unsigned int rlen = bs - ctx->len - 1;
        if (rlen)
            memset(p, 0, rlen);
        offset += bs;
    }

    crypto_xor(prev, odds, bs);
    crypto_xor(prev, consts + offset, bs);
    crypto_cipher_encrypt_one(tfm, out, prev);
    return 0;
}

static int cmac_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(inst);
    auto *ctx = (struct cmac_tfm_ctx *)crypto_tfm_ctx(tfm);
    struct crypto_cipher *cipher = crypto_spawn_cipher(spawn);
    if (IS_ERR(cipher))
        return (int)PTR_ERR(cipher);
    ctx->child = cipher;
    return 0;
}

static void cmac_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct cmac_tfm_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_cipher(ctx->child);
}

static int cmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
    struct shash_instance *inst;
    struct crypto_alg *alg;
    unsigned long alignmask;
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
    if (err)
        return err;

    alg = crypto_get_attr_alg(tb, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg))
        return (int)PTR_ERR(alg);

    switch (alg->cra_blocksize) {
    case 16:
    case 8:
        break;
    default:
        /* No instance: the lookup fails as for an unknown name. */
        goto out_put_alg;
    }

    inst = shash_alloc_instance("cmac", alg);
    err = (int)PTR_ERR(inst);
    if (IS_ERR(inst))
        goto out_put_alg;

    err = crypto_init_spawn((struct crypto_spawn *)shash_instance_ctx(inst), alg,
                            shash_crypto_instance(inst), CRYPTO_ALG_TYPE_MASK);
    if (err)
        goto out_free_inst;

    alignmask = alg->cra_alignmask | 3;
    inst->alg.base.cra_alignmask = (unsigned int)alignmask;
    inst->alg.base.cra_priority = alg->cra_priority;
    inst->alg.base.cra_blocksize = alg->cra_blocksize;

    inst->alg.digestsize = alg->cra_blocksize;
    inst->alg.descsize = ALIGN(sizeof(struct cmac_desc_ctx), crypto_tfm_ctx_alignment()) +
                         (alignmask & ~(crypto_tfm_ctx_alignment() - 1)) + alg->cra_blocksize * 2;

    inst->alg.base.cra_ctxsize = ALIGN(sizeof(struct cmac_tfm_ctx), alignmask + 1) + alg->cra_blocksize * 2;

    inst->alg.base.cra_init = cmac_init_tfm;
    inst->alg.base.cra_exit = cmac_exit_tfm;

    inst->alg.init = crypto_cmac_digest_init;
    inst->alg.update = crypto_cmac_digest_update;
    inst->alg.final = crypto_cmac_digest_final;
    inst->alg.setkey = crypto_cmac_digest_setkey;

    err = shash_register_instance(tmpl, inst);
    if (err) {
    out_free_inst:
        shash_free_instance(shash_crypto_instance(inst));
    }

out_put_alg:
    crypto_mod_put(alg);
    return err;
}

static struct crypto_template crypto_cmac_tmpl = {
    .free = shash_free_instance,
    .create = cmac_create,
    .name = "cmac",
};

extern "C" int crypto_cmac_module_init(void) { return crypto_register_template(&crypto_cmac_tmpl); }
extern "C" void crypto_cmac_module_exit(void) { crypto_unregister_template(&crypto_cmac_tmpl); }
device_initcall(crypto_cmac_module_init);
