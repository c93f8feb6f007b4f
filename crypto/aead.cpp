/* AEAD front ends: AEADs used as they are, AEADs that expect an IV
 * generator, the lookup that builds the default IV-generating wrapper, and
 * the support for IV-generator templates over AEADs. */
#include <crypto/internal/aead.h>
#include "internal.h"

static int setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
    struct aead_alg *aead = &crypto_aead_tfm(tfm)->__crt_alg->cra_aead;
    unsigned long alignmask = crypto_aead_alignmask(tfm);
    return crypto_setkey_aligned(key, keylen, alignmask, GFP_ATOMIC,
                                 [&](const u8 *k) { return aead->setkey(tfm, k, keylen); });
}

extern "C" int crypto_aead_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
    struct aead_tfm *crt = crypto_aead_crt(tfm);
    struct aead_alg *alg = &crypto_aead_tfm(tfm)->__crt_alg->cra_aead;
    if (authsize > alg->maxauthsize)
        return -EINVAL;
    if (alg->setauthsize) {
        int err = alg->setauthsize(crt->base, authsize);
        if (err)
            return err;
    }
    crypto_aead_crt(crt->base)->authsize = authsize;
    crt->authsize = authsize;
    return 0;
}

static unsigned int crypto_aead_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

static int no_givcrypt(struct aead_givcrypt_request *) { return -ENOSYS; }

static int crypto_init_aead_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
    struct aead_tfm *crt = &tfm->crt_aead;
    if (max(alg->maxauthsize, alg->ivsize) > PAGE_SIZE / 8)
        return -EINVAL;
    crt->setkey = (tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt ?: no_givcrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    crt->authsize = alg->maxauthsize;
    return 0;
}

const struct crypto_type crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_aead_ops,
    .show = crypto_aead_show,
};

static int aead_null_givencrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_encrypt(&req->areq);
}

static int aead_null_givdecrypt(struct aead_givcrypt_request *req)
{
    return crypto_aead_decrypt(&req->areq);
}

static int crypto_init_nivaead_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct aead_alg *alg = &tfm->__crt_alg->cra_aead;
    struct aead_tfm *crt = &tfm->crt_aead;
    if (max(alg->maxauthsize, alg->ivsize) > PAGE_SIZE / 8)
        return -EINVAL;
    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    if (!alg->ivsize) {
        crt->givencrypt = aead_null_givencrypt;
        crt->givdecrypt = aead_null_givdecrypt;
    }
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    crt->authsize = alg->maxauthsize;
    return 0;
}

const struct crypto_type crypto_nivaead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_nivaead_ops,
    .show = crypto_nivaead_show,
};

static int crypto_grab_nivaead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return (int)PTR_ERR(alg);
    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    crypto_mod_put(alg);
    return err;
}

extern "C" struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
                                                    u32 type, u32 mask)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    if ((algt->type ^ (CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV)) & algt->mask)
        return (struct crypto_instance *)ERR_PTR(-EINVAL);

    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return (struct crypto_instance *)ERR_CAST(name);

    auto *inst = (struct crypto_instance *)kzalloc(sizeof(struct crypto_instance) +
                                                       sizeof(struct crypto_aead_spawn),
                                                   GFP_KERNEL);
    if (!inst)
        return (struct crypto_instance *)ERR_PTR(-ENOMEM);
    auto *spawn = (struct crypto_aead_spawn *)crypto_instance_ctx(inst);

    if ((algt->type ^ CRYPTO_ALG_ASYNC) & algt->mask & CRYPTO_ALG_ASYNC)
        mask |= CRYPTO_ALG_ASYNC;

    crypto_set_aead_spawn(spawn, inst);
    /* Any AEAD that is not itself a default wrapper. */
    int err = crypto_grab_nivaead(spawn, name, crypto_aead_lookup_type(type),
                                  crypto_aead_lookup_mask(mask) | CRYPTO_ALG_GENIV);
    if (err)
        goto err_free_inst;

    {
        struct crypto_alg *alg = crypto_aead_spawn_alg(spawn);
        err = -EINVAL;
        if (!alg->cra_aead.ivsize)
            goto err_drop_alg;

        if (algt->mask & CRYPTO_ALG_GENIV) {
            if (!alg->cra_aead.geniv || strcmp(tmpl->name, alg->cra_aead.geniv))
                goto err_drop_alg;
            memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
            memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
        } else {
            err = -ENAMETOOLONG;
            if (!crypto_compose_name(inst->alg.cra_name, tmpl->name, alg->cra_name) ||
                !crypto_compose_name(inst->alg.cra_driver_name, tmpl->name, alg->cra_driver_name))
                goto err_drop_alg;
        }

        inst->alg.cra_flags = CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV;
        inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
        inst->alg.cra_priority = alg->cra_priority;
        inst->alg.cra_blocksize = alg->cra_blocksize;
        inst->alg.cra_alignmask = alg->cra_alignmask;
        inst->alg.cra_type = &crypto_aead_type;
        inst->alg.cra_aead.ivsize = alg->cra_aead.ivsize;
        inst->alg.cra_aead.maxauthsize = alg->cra_aead.maxauthsize;
        inst->alg.cra_aead.geniv = alg->cra_aead.geniv;
        inst->alg.cra_aead.setkey = alg->cra_aead.setkey;
        inst->alg.cra_aead.setauthsize = alg->cra_aead.setauthsize;
        inst->alg.cra_aead.encrypt = alg->cra_aead.encrypt;
        inst->alg.cra_aead.decrypt = alg->cra_aead.decrypt;
    }
    return inst;

err_drop_alg:
    crypto_drop_aead(spawn);
err_free_inst:
    kfree(inst);
    return (struct crypto_instance *)ERR_PTR(err);
}

extern "C" void aead_geniv_free(struct crypto_instance *inst)
{
    crypto_drop_aead((struct crypto_aead_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}

extern "C" int aead_geniv_init(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    struct crypto_aead *aead = crypto_spawn_aead((struct crypto_aead_spawn *)crypto_instance_ctx(inst));
    if (IS_ERR(aead))
        return (int)PTR_ERR(aead);
    tfm->crt_aead.base = aead;
    tfm->crt_aead.reqsize += crypto_aead_reqsize(aead);
    return 0;
}

extern "C" void aead_geniv_exit(struct crypto_tfm *tfm)
{
    crypto_free_aead(tfm->crt_aead.base);
}

static int crypto_nivaead_default(struct crypto_alg *alg, u32 type, u32 mask)
{
    return crypto_build_default_geniv(alg, alg->cra_aead.geniv, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
                                      CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV, type, mask);
}

extern "C" struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;
    if (alg->cra_type == &crypto_aead_type)
        return alg;
    if (!alg->cra_aead.ivsize)
        return alg;

    crypto_mod_put(alg);
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg))
        return alg;
    if (alg->cra_type == &crypto_aead_type) {
        if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
        }
        return alg;
    }
    if (!alg->cra_aead.ivsize)
        return alg;
    return (struct crypto_alg *)ERR_PTR(crypto_nivaead_default(alg, type, mask));
}

extern "C" int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask)
{
    type = crypto_aead_lookup_type(type);
    mask = crypto_aead_lookup_mask(mask);
    struct crypto_alg *alg = crypto_lookup_aead(name, type, mask);
    if (IS_ERR(alg))
        return (int)PTR_ERR(alg);
    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    crypto_mod_put(alg);
    return err;
}

extern "C" struct crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask)
{
    type = crypto_aead_lookup_type(type);
    mask = crypto_aead_lookup_mask(mask);
    for (;;) {
        struct crypto_alg *alg = crypto_lookup_aead(alg_name, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return __crypto_aead_cast(tfm);
            crypto_mod_put(alg);
            err = (int)PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (struct crypto_aead *)ERR_PTR(err);
        if (signal_pending_current())
            return (struct crypto_aead *)ERR_PTR(-EINTR);
    }
}

extern "C" struct crypto_instance *aead_wrapper_alloc(struct rtattr **tb, const char *tmpl_name,
                                                     unsigned int ictx_size)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask)
        return (struct crypto_instance *)ERR_PTR(-EINVAL);

    const char *inner_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(inner_name))
        return (struct crypto_instance *)ERR_CAST(inner_name);

    auto *inst = (struct crypto_instance *)kzalloc(sizeof(struct crypto_instance) + ictx_size, GFP_KERNEL);
    if (!inst)
        return (struct crypto_instance *)ERR_PTR(-ENOMEM);

    auto *spawn = (struct crypto_aead_spawn *)crypto_instance_ctx(inst);
    crypto_set_aead_spawn(spawn, inst);
    int err = crypto_grab_aead(spawn, inner_name, 0, crypto_requires_sync(algt->type, algt->mask));
    if (err)
        goto out_free_inst;

    {
        struct crypto_alg *alg = crypto_aead_spawn_alg(spawn);
        /* The inner mode takes a 16-byte IV and is stream-like. */
        err = -EINVAL;
        if (alg->cra_aead.ivsize != 16 || alg->cra_blocksize != 1)
            goto out_drop_alg;
        err = -ENAMETOOLONG;
        if (!crypto_compose_name(inst->alg.cra_name, tmpl_name, alg->cra_name) ||
            !crypto_compose_name(inst->alg.cra_driver_name, tmpl_name, alg->cra_driver_name))
            goto out_drop_alg;

        inst->alg.cra_flags = CRYPTO_ALG_TYPE_AEAD | (alg->cra_flags & CRYPTO_ALG_ASYNC);
        inst->alg.cra_priority = alg->cra_priority;
        inst->alg.cra_blocksize = 1;
        inst->alg.cra_alignmask = alg->cra_alignmask;
        inst->alg.cra_type = &crypto_nivaead_type;
        inst->alg.cra_aead.ivsize = 8;
        inst->alg.cra_aead.maxauthsize = 16;
        inst->alg.cra_aead.geniv = "seqiv";
    }
    return inst;

out_drop_alg:
    crypto_drop_aead(spawn);
out_free_inst:
    kfree(inst);
    return (struct crypto_instance *)ERR_PTR(err);
}
