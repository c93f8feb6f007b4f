/* The "hmac" template: keyed hashing around any unkeyed synchronous hash.
 * The transform keeps the inner and outer states after absorbing the padded
 * key, so each computation starts by importing a state. */
#include <crypto/hash.h>
#include "internal.h"

struct hmac_ctx {
    struct crypto_shash *hash;
};

static inline void *align_ptr(void *p, unsigned int align)
{
    return (void *)ALIGN((unsigned long)p, align);
}

static unsigned int hmac_ss(struct crypto_shash *parent)
{
    return ALIGN(crypto_shash_statesize(parent), crypto_shash_alignmask(parent) + 1);
}

static struct hmac_ctx *hmac_ctx(struct crypto_shash *tfm)
{
    return (struct hmac_ctx *)align_ptr((u8 *)crypto_shash_ctx_aligned(tfm) + hmac_ss(tfm) * 2,
                                        crypto_tfm_ctx_alignment());
}

static int hmac_setkey(struct crypto_shash *parent, const u8 *inkey, unsigned int keylen)
{
    int bs = crypto_shash_blocksize(parent);
    int ds = crypto_shash_digestsize(parent);
    int ss = hmac_ss(parent);
    u8 *ipad = (u8 *)crypto_shash_ctx_aligned(parent);
    u8 *opad = ipad + ss;
    struct crypto_shash *hash = hmac_ctx(parent)->hash;
    SHASH_DESC_ON_STACK(shash, hash);
    int err;

    shash->tfm = hash;
    shash->flags = crypto_shash_get_flags(parent) & CRYPTO_TFM_REQ_MAY_SLEEP;

    if (keylen > (unsigned int)bs) {
        err = crypto_shash_digest(shash, inkey, keylen, ipad);
        if (err)
            return err;
        keylen = ds;
    } else {
        memcpy(ipad, inkey, keylen);
    }
    memset(ipad + keylen, 0, bs - keylen);
    memcpy(opad, ipad, bs);
    for (int i = 0; i < bs; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    return crypto_shash_init(shash) ?: crypto_shash_update(shash, ipad, bs) ?:
           crypto_shash_export(shash, ipad) ?: crypto_shash_init(shash) ?:
           crypto_shash_update(shash, opad, bs) ?: crypto_shash_export(shash, opad);
}

static int hmac_export(struct shash_desc *pdesc, void *out)
{
    struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_export(desc, out);
}

static int hmac_import(struct shash_desc *pdesc, const void *in)
{
    struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);
    desc->tfm = hmac_ctx(pdesc->tfm)->hash;
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_import(desc, in);
}

static int hmac_init(struct shash_desc *pdesc)
{
    return hmac_import(pdesc, crypto_shash_ctx_aligned(pdesc->tfm));
}

static int hmac_update(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes)
{
    struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_update(desc, data, nbytes);
}

static int hmac_final(struct shash_desc *pdesc, u8 *out)
{
    struct crypto_shash *parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    u8 *opad = (u8 *)crypto_shash_ctx_aligned(parent) + hmac_ss(parent);
    struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, opad) ?:
           crypto_shash_finup(desc, out, ds, out);
}

static int hmac_finup(struct shash_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out)
{
    struct crypto_shash *parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    u8 *opad = (u8 *)crypto_shash_ctx_aligned(parent) + hmac_ss(parent);
    struct shash_desc *desc = (struct shash_desc *)shash_desc_ctx(pdesc);

    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, opad) ?:
           crypto_shash_finup(desc, out, ds, out);
}

static int hmac_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_shash *parent = __crypto_shash_cast(tfm);
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *spawn = (struct shash_spawn *)crypto_instance_ctx(inst);
    struct crypto_shash *hash = crypto_spawn_shash(spawn);
    if (IS_ERR(hash))
        return (int)PTR_ERR(hash);
    parent->descsize = sizeof(struct shash_desc) + crypto_shash_descsize(hash);
    hmac_ctx(parent)->hash = hash;
    return 0;
}

static void hmac_exit_tfm(struct crypto_tfm *tfm)
{
    struct hmac_ctx *ctx = hmac_ctx(__crypto_shash_cast(tfm));
    crypto_free_shash(ctx->hash);
}

static int hmac_create(struct crypto_template *tmpl, struct rtattr **tb)
{
    struct shash_instance *inst;
    struct crypto_alg *alg;
    struct shash_alg *salg;
    int ds, ss, err;

    err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
    if (err)
        return err;
    salg = shash_attr_alg(tb[1], 0, 0);
    if (IS_ERR(salg))
        return (int)PTR_ERR(salg);

    err = -EINVAL;
    ds = salg->digestsize;
    ss = salg->statesize;
    alg = &salg->base;
    if (ds > (int)alg->cra_blocksize || ss < (int)alg->cra_blocksize)
        goto out_put_alg;

    inst = shash_alloc_instance("hmac", alg);
    err = (int)PTR_ERR(inst);
    if (IS_ERR(inst))
        goto out_put_alg;

    err = crypto_init_shash_spawn((struct shash_spawn *)shash_instance_ctx(inst), salg,
                                  shash_crypto_instance(inst));
    if (err)
        goto out_free_inst;

    inst->alg.base.cra_priority = alg->cra_priority;
    inst->alg.base.cra_blocksize = alg->cra_blocksize;
    inst->alg.base.cra_alignmask = alg->cra_alignmask;

    ss = ALIGN(ss, alg->cra_alignmask + 1);
    inst->alg.digestsize = ds;
    inst->alg.statesize = ss;
    inst->alg.base.cra_ctxsize = sizeof(struct hmac_ctx) + ALIGN(ss * 2, crypto_tfm_ctx_alignment());
    inst->alg.base.cra_init = hmac_init_tfm;
    inst->alg.base.cra_exit = hmac_exit_tfm;
    inst->alg.descsize = sizeof(struct shash_desc) + salg->descsize;
    inst->alg.init = hmac_init;
    inst->alg.update = hmac_update;
    inst->alg.final = hmac_final;
    inst->alg.finup = hmac_finup;
    inst->alg.export_ = hmac_export;
    inst->alg.import = hmac_import;
    inst->alg.setkey = hmac_setkey;

    err = shash_register_instance(tmpl, inst);
    if (err) {
out_free_inst:
        shash_free_instance(shash_crypto_instance(inst));
    }
out_put_alg:
    crypto_mod_put(alg);
    return err;
}

static struct crypto_template hmac_tmpl = {
    .free = shash_free_instance,
    .create = hmac_create,
    .name = "hmac",
};

extern "C" int hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
extern "C" void hmac_module_exit(void) { crypto_unregister_template(&hmac_tmpl); }
device_initcall(hmac_module_init);
