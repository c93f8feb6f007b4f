/* The synchronous hash front end. */
#include <crypto/hash.h>
#include "internal.h"

static int shash_no_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    return -ENOSYS;
}

static int shash_setkey_unaligned(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned long absize = keylen + (alignmask & ~(CRYPTO_MINALIGN - 1));
    u8 *buffer = (u8 *)kmalloc(absize, GFP_KERNEL);
    if (!buffer)
        return -ENOMEM;
    u8 *alignbuffer = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(alignbuffer, key, keylen);
    int err = shash->setkey(tfm, alignbuffer, keylen);
    kzfree(buffer);
    return err;
}

extern "C" int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen)
{
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if ((unsigned long)key & alignmask)
        return shash_setkey_unaligned(tfm, key, keylen);
    return shash->setkey(tfm, key, keylen);
}

static inline unsigned int shash_align_buffer_size(unsigned len, unsigned long mask)
{
    return len + (mask & ~(__alignof__(u64) - 1));
}

static int shash_update_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct crypto_shash *tfm = desc->tfm;
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned int unaligned_len = alignmask + 1 - ((unsigned long)data & alignmask);
    u8 ubuf[shash_align_buffer_size(unaligned_len, alignmask)] __aligned(__alignof__(u64));
    u8 *buf = (u8 *)ALIGN((unsigned long)ubuf, alignmask + 1);

    if (unaligned_len > len)
        unaligned_len = len;
    memcpy(buf, data, unaligned_len);
    int err = shash->update(desc, buf, unaligned_len);
    memzero_explicit(buf, unaligned_len);
    return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

extern "C" int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    struct crypto_shash *tfm = desc->tfm;
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if ((unsigned long)data & alignmask)
        return shash_update_unaligned(desc, data, len);
    return shash->update(desc, data, len);
}

static int shash_final_unaligned(struct shash_desc *desc, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned int ds = crypto_shash_digestsize(tfm);
    u8 ubuf[shash_align_buffer_size(ds, alignmask)] __aligned(__alignof__(u64));
    u8 *buf = (u8 *)ALIGN((unsigned long)ubuf, alignmask + 1);

    int err = shash->final(desc, buf);
    if (!err)
        memcpy(out, buf, ds);
    memzero_explicit(buf, ds);
    return err;
}

extern "C" int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if ((unsigned long)out & alignmask)
        return shash_final_unaligned(desc, out);
    return shash->final(desc, out);
}

static int shash_finup_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

extern "C" int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_finup_unaligned(desc, data, len, out);
    return shash->finup(desc, data, len, out);
}

static int shash_digest_unaligned(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    return crypto_shash_init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

extern "C" int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
    struct crypto_shash *tfm = desc->tfm;
    struct shash_alg *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_digest_unaligned(desc, data, len, out);
    return shash->digest(desc, data, len, out);
}

static int shash_default_export(struct shash_desc *desc, void *out)
{
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

static int shash_default_import(struct shash_desc *desc, const void *in)
{
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

/* The older hash interface over a synchronous hash: one descriptor kept in
 * the transform's context. */
static int shash_compat_setkey(struct crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
    struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(&tfm->base);
    return crypto_shash_setkey((*descp)->tfm, key, keylen);
}

static int shash_compat_init(struct hash_desc *hdesc)
{
    struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(&hdesc->tfm->base);
    struct shash_desc *desc = *descp;
    desc->flags = hdesc->flags;
    return crypto_shash_init(desc);
}

static int shash_compat_update(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int len)
{
    struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(&hdesc->tfm->base);
    struct shash_desc *desc = *descp;
    struct crypto_hash_walk walk;
    int nbytes;
    for (nbytes = crypto_hash_walk_first_compat(hdesc, &walk, sg, len); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned)nbytes);
    return nbytes;
}

static int shash_compat_final(struct hash_desc *hdesc, u8 *out)
{
    struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(&hdesc->tfm->base);
    return crypto_shash_final(*descp, out);
}

static int shash_compat_digest(struct hash_desc *hdesc, struct scatterlist *sg, unsigned int nbytes,
                               u8 *out)
{
    unsigned int offset = sg->offset;
    if (nbytes < min(sg->length, (unsigned int)(PAGE_SIZE - offset))) {
        /* All data in one piece of one page. */
        struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(&hdesc->tfm->base);
        struct shash_desc *desc = *descp;
        desc->flags = hdesc->flags;
        u8 *data = (u8 *)kmap_atomic(sg_page(sg));
        int err = crypto_shash_digest(desc, data + offset, nbytes, out);
        kunmap_atomic(data);
        crypto_yield(desc->flags);
        return err;
    }
    return shash_compat_init(hdesc) ?: shash_compat_update(hdesc, sg, nbytes) ?:
                                       shash_compat_final(hdesc, out);
}

static void crypto_exit_shash_ops_compat(struct crypto_tfm *tfm)
{
    struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(tfm);
    struct shash_desc *desc = *descp;
    crypto_free_shash(desc->tfm);
    kzfree(desc);
}

static int crypto_init_shash_ops_compat(struct crypto_tfm *tfm)
{
    struct hash_tfm *crt = &tfm->crt_hash;
    struct crypto_alg *calg = tfm->__crt_alg;
    struct shash_alg *alg = __crypto_shash_alg(calg);
    struct shash_desc **descp = (struct shash_desc **)crypto_tfm_ctx(tfm);

    if (!crypto_mod_get(calg))
        return -EAGAIN;
    auto *shash = (struct crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return (int)PTR_ERR(shash);
    }
    auto *desc = (struct shash_desc *)kzalloc(sizeof(struct shash_desc) + crypto_shash_descsize(shash), GFP_KERNEL);
    if (!desc) {
        crypto_free_shash(shash);
        return -ENOMEM;
    }
    *descp = desc;
    desc->tfm = shash;
    tfm->exit = crypto_exit_shash_ops_compat;

    crt->init = shash_compat_init;
    crt->update = shash_compat_update;
    crt->final = shash_compat_final;
    crt->digest = shash_compat_digest;
    crt->setkey = shash_compat_setkey;
    crt->digestsize = alg->digestsize;
    return 0;
}

static int crypto_init_shash_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
        return crypto_init_shash_ops_compat(tfm);
    return -EINVAL;
}

static unsigned int crypto_shash_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
        return sizeof(struct shash_desc *);
    return 0;
}

static int crypto_shash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_shash *hash = __crypto_shash_cast(tfm);
    hash->descsize = crypto_shash_alg(hash)->descsize;
    return 0;
}

static unsigned int crypto_shash_extsize(struct crypto_alg *alg) { return alg->cra_ctxsize; }

const struct crypto_type crypto_shash_type = {
    .ctxsize = crypto_shash_ctxsize,
    .extsize = crypto_shash_extsize,
    .init = crypto_init_shash_ops,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(struct crypto_shash, base),
};

extern "C" struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
    return (struct crypto_shash *)crypto_alloc_tfm(alg_name, &crypto_shash_type, type, mask);
}

static int shash_prepare_alg(struct shash_alg *alg)
{
    struct crypto_alg *base = &alg->base;
    if (alg->digestsize > PAGE_SIZE / 8 || alg->descsize > PAGE_SIZE / 8 ||
        alg->statesize > PAGE_SIZE / 8)
        return -EINVAL;

    base->cra_type = &crypto_shash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;

    if (!alg->finup)
        alg->finup = shash_finup_unaligned;
    if (!alg->digest)
        alg->digest = shash_digest_unaligned;
    if (!alg->export_) {
        alg->export_ = shash_default_export;
        alg->import = shash_default_import;
        alg->statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

extern "C" int crypto_register_shash(struct shash_alg *alg)
{
    int err = shash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}

extern "C" int crypto_unregister_shash(struct shash_alg *alg)
{
    return crypto_unregister_alg(&alg->base);
}

extern "C" int crypto_register_shashes(struct shash_alg *algs, int count)
{
    int i, ret;
    for (i = 0; i < count; i++) {
        ret = crypto_register_shash(&algs[i]);
        if (ret)
            goto err;
    }
    return 0;
err:
    for (--i; i >= 0; --i)
        crypto_unregister_shash(&algs[i]);
    return ret;
}

extern "C" int crypto_unregister_shashes(struct shash_alg *algs, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        int ret = crypto_unregister_shash(&algs[i]);
        if (ret)
            printk("\0013Failed to unregister %s %s: %d\n", algs[i].base.cra_driver_name,
                   algs[i].base.cra_name, ret);
    }
    return 0;
}

extern "C" int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst)
{
    int err = shash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}

extern "C" void shash_free_instance(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(shash_instance(inst));
}

extern "C" int crypto_init_shash_spawn(struct shash_spawn *spawn, struct shash_alg *alg,
                                       struct crypto_instance *inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_shash_type);
}

extern "C" struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_shash_type, type, mask);
    return IS_ERR(alg) ? (struct shash_alg *)ERR_CAST(alg) : __crypto_shash_alg(alg);
}
