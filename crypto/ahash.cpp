/* Asynchronous hashes: the front end, the hash walk over scatter lists,
 * and the adapter that serves synchronous hashes through this interface. */
#include <crypto/hash.h>
#include "internal.h"

/* Saved state of a request whose result pointer was bounced. */
struct ahash_request_priv {
    crypto_completion_t complete;
    void *data;
    u8 *result;
    void *ubuf[] CRYPTO_MINALIGN_ATTR;
};

static inline struct ahash_alg *crypto_ahash_alg(struct crypto_ahash *hash)
{
    return container_of(crypto_hash_alg_common(hash), struct ahash_alg, halg);
}

static int hash_walk_next(struct crypto_hash_walk *walk)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int offset = walk->offset;
    unsigned int nbytes = min(walk->entrylen, (unsigned int)(PAGE_SIZE - offset));

    if (walk->flags & CRYPTO_ALG_ASYNC)
        walk->data = (char *)kmap(walk->pg);
    else
        walk->data = (char *)kmap_atomic(walk->pg);
    walk->data += offset;

    if (offset & alignmask) {
        unsigned int unaligned = alignmask + 1 - (offset & alignmask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }
    walk->entrylen -= nbytes;
    return (int)nbytes;
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
    struct scatterlist *sg = walk->sg;
    walk->offset = sg->offset;
    walk->pg = sg_page(walk->sg);
    walk->entrylen = sg->length;
    if (walk->entrylen > walk->total)
        walk->entrylen = walk->total;
    walk->total -= walk->entrylen;
    return hash_walk_next(walk);
}

extern "C" int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
    unsigned int alignmask = walk->alignmask;
    unsigned int nbytes = walk->entrylen;

    walk->data -= walk->offset;

    if (nbytes && walk->offset & alignmask && !err) {
        walk->offset = ALIGN(walk->offset, alignmask + 1);
        walk->data += walk->offset;
        nbytes = min(nbytes, (unsigned int)(PAGE_SIZE - walk->offset));
        walk->entrylen -= nbytes;
        return (int)nbytes;
    }

    if (walk->flags & CRYPTO_ALG_ASYNC) {
        kunmap(walk->pg);
    } else {
        kunmap_atomic(walk->data);
        crypto_yield(walk->flags);
    }

    if (err)
        return err;

    if (nbytes) {
        walk->offset = 0;
        walk->pg = nth_page(walk->pg, 1);
        return hash_walk_next(walk);
    }

    if (!walk->total)
        return 0;

    walk->sg = sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}

extern "C" int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
    walk->total = req->nbytes;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = req->base.flags & CRYPTO_TFM_REQ_MASK;
    return hash_walk_new_entry(walk);
}

extern "C" int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
    walk->total = req->nbytes;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = req->base.flags & CRYPTO_TFM_REQ_MASK;
    walk->flags |= CRYPTO_ALG_ASYNC;
    return hash_walk_new_entry(walk);
}

extern "C" int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
                                             struct scatterlist *sg, unsigned int len)
{
    walk->total = len;
    if (!walk->total) {
        walk->entrylen = 0;
        return 0;
    }
    walk->alignmask = crypto_tfm_alg_alignmask(&hdesc->tfm->base);
    walk->sg = sg;
    walk->flags = hdesc->flags & CRYPTO_TFM_REQ_MASK;
    return hash_walk_new_entry(walk);
}

extern "C" int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    return crypto_setkey_aligned(key, keylen, alignmask, GFP_KERNEL,
                                 [&](const u8 *k) { return tfm->setkey(tfm, k, keylen); });
}

static int ahash_nosetkey(struct crypto_ahash *, const u8 *, unsigned int) { return -ENOSYS; }

static inline unsigned int ahash_align_buffer_size(unsigned len, unsigned long mask)
{
    return len + (mask & ~(crypto_tfm_ctx_alignment() - 1));
}

static int ahash_save_req(struct ahash_request *req, crypto_completion_t cplt)
{
    struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    unsigned int ds = crypto_ahash_digestsize(tfm);
    auto *priv = (struct ahash_request_priv *)kmalloc(
        sizeof(struct ahash_request_priv) + ahash_align_buffer_size(ds, alignmask),
        (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC);
    if (!priv)
        return -ENOMEM;

    priv->result = req->result;
    priv->complete = req->base.complete;
    priv->data = req->base.data;

    req->result = (u8 *)ALIGN((unsigned long)priv->ubuf, alignmask + 1);
    req->base.complete = cplt;
    req->base.data = req;
    req->priv = priv;
    return 0;
}

static void ahash_restore_req(struct ahash_request *req, int err)
{
    auto *priv = (struct ahash_request_priv *)req->priv;
    if (!err)
        memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    req->result = priv->result;
    req->base.complete = priv->complete;
    req->base.data = priv->data;
    req->priv = nullptr;
    kzfree(priv);
}

static void ahash_op_unaligned_done(struct crypto_async_request *areq, int err)
{
    auto *req = (struct ahash_request *)areq->data;
    if (err == -EINPROGRESS)
        return;
    ahash_restore_req(req, err);
    areq = &req->base;
    areq->complete(areq, err);
}

static int ahash_op_unaligned(struct ahash_request *req, int (*op)(struct ahash_request *))
{
    int err = ahash_save_req(req, ahash_op_unaligned_done);
    if (err)
        return err;
    err = op(req);
    if (err == -EINPROGRESS)
        return err;
    ahash_restore_req(req, err);
    return err;
}

static int crypto_ahash_op(struct ahash_request *req, int (*op)(struct ahash_request *))
{
    struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    if ((unsigned long)req->result & alignmask)
        return ahash_op_unaligned(req, op);
    return op(req);
}

extern "C" int crypto_ahash_final(struct ahash_request *req)
{
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final);
}

static int ahash_def_finup(struct ahash_request *req);

extern "C" int crypto_ahash_finup(struct ahash_request *req)
{
    /* The default finup saves the request itself and always hands final
     * an aligned result; saving it twice would lose the caller's state. */
    if (crypto_ahash_reqtfm(req)->finup == ahash_def_finup)
        return ahash_def_finup(req);
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup);
}

extern "C" int crypto_ahash_digest(struct ahash_request *req)
{
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest);
}

static void ahash_def_finup_done2(struct crypto_async_request *areq, int err)
{
    auto *req = (struct ahash_request *)areq->data;
    if (err == -EINPROGRESS)
        return;
    ahash_restore_req(req, err);
    areq = &req->base;
    areq->complete(areq, err);
}

static int ahash_def_finup_finish1(struct ahash_request *req, int err)
{
    if (err)
        goto out;
    req->base.complete = ahash_def_finup_done2;
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    err = crypto_ahash_reqtfm(req)->final(req);
    if (err == -EINPROGRESS)
        return err;
out:
    ahash_restore_req(req, err);
    return err;
}

static void ahash_def_finup_done1(struct crypto_async_request *areq, int err)
{
    auto *req = (struct ahash_request *)areq->data;
    err = ahash_def_finup_finish1(req, err);
    if (err == -EINPROGRESS)
        return;
    areq = &req->base;
    areq->complete(areq, err);
}

static int ahash_def_finup(struct ahash_request *req)
{
    struct crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    int err = ahash_save_req(req, ahash_def_finup_done1);
    if (err)
        return err;
    err = tfm->update(req);
    if (err == -EINPROGRESS)
        return err;
    return ahash_def_finup_finish1(req, err);
}

static int ahash_no_export(struct ahash_request *, void *) { return -ENOSYS; }
static int ahash_no_import(struct ahash_request *, const void *) { return -ENOSYS; }

/* A synchronous hash behind an asynchronous-hash transform: the request
 * context is the synchronous descriptor. */
static int shash_async_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
    auto **ctx = (struct crypto_shash **)crypto_ahash_ctx(tfm);
    return crypto_shash_setkey(*ctx, key, keylen);
}

static struct shash_desc *shash_async_desc(struct ahash_request *req)
{
    auto **ctx = (struct crypto_shash **)crypto_ahash_ctx(crypto_ahash_reqtfm(req));
    auto *desc = (struct shash_desc *)ahash_request_ctx(req);
    desc->tfm = *ctx;
    desc->flags = req->base.flags;
    return desc;
}

static int shash_async_init(struct ahash_request *req) { return crypto_shash_init(shash_async_desc(req)); }

extern "C" int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes;
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, (const u8 *)walk.data, (unsigned)nbytes);
    return nbytes;
}

static int shash_async_update(struct ahash_request *req)
{
    return shash_ahash_update(req, (struct shash_desc *)ahash_request_ctx(req));
}

static int shash_async_final(struct ahash_request *req)
{
    return crypto_shash_final((struct shash_desc *)ahash_request_ctx(req), req->result);
}

extern "C" int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc)
{
    struct crypto_hash_walk walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    if (!nbytes)
        return crypto_shash_final(desc, req->result);
    do {
        nbytes = crypto_hash_walk_last(&walk)
                     ? crypto_shash_finup(desc, (const u8 *)walk.data, (unsigned)nbytes, req->result)
                     : crypto_shash_update(desc, (const u8 *)walk.data, (unsigned)nbytes);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}

static int shash_async_finup(struct ahash_request *req)
{
    return shash_ahash_finup(req, shash_async_desc(req));
}

extern "C" int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc)
{
    struct scatterlist *sg = req->src;
    unsigned int offset = sg->offset;
    unsigned int nbytes = req->nbytes;
    int err;

    if (nbytes < min(sg->length, (unsigned int)(PAGE_SIZE - offset))) {
        u8 *data = (u8 *)kmap_atomic(sg_page(sg));
        err = crypto_shash_digest(desc, data + offset, nbytes, req->result);
        kunmap_atomic(data);
        crypto_yield(desc->flags);
    } else {
        err = crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
    }
    return err;
}

static int shash_async_digest(struct ahash_request *req)
{
    return shash_ahash_digest(req, shash_async_desc(req));
}

static int shash_async_export(struct ahash_request *req, void *out)
{
    return crypto_shash_export((struct shash_desc *)ahash_request_ctx(req), out);
}

static int shash_async_import(struct ahash_request *req, const void *in)
{
    return crypto_shash_import(shash_async_desc(req), in);
}

static void crypto_exit_shash_ops_async(struct crypto_tfm *tfm)
{
    auto **ctx = (struct crypto_shash **)crypto_tfm_ctx(tfm);
    crypto_free_shash(*ctx);
}

extern "C" int crypto_init_shash_ops_async(struct crypto_tfm *tfm)
{
    struct crypto_alg *calg = tfm->__crt_alg;
    struct shash_alg *alg = __crypto_shash_alg(calg);
    struct crypto_ahash *crt = __crypto_ahash_cast(tfm);
    auto **ctx = (struct crypto_shash **)crypto_tfm_ctx(tfm);

    if (!crypto_mod_get(calg))
        return -EAGAIN;
    auto *shash = (struct crypto_shash *)crypto_create_tfm(calg, &crypto_shash_type);
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return (int)PTR_ERR(shash);
    }
    *ctx = shash;
    tfm->exit = crypto_exit_shash_ops_async;

    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;
    crt->setkey = shash_async_setkey;
    if (alg->export_)
        crt->export_ = shash_async_export;
    if (alg->import)
        crt->import = shash_async_import;
    crt->reqsize = sizeof(struct shash_desc) + crypto_shash_descsize(shash);
    return 0;
}

static int crypto_ahash_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_ahash *hash = __crypto_ahash_cast(tfm);
    struct ahash_alg *alg = crypto_ahash_alg(hash);

    hash->setkey = ahash_nosetkey;
    hash->export_ = ahash_no_export;
    hash->import = ahash_no_import;

    if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
        return crypto_init_shash_ops_async(tfm);

    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ?: ahash_def_finup;
    hash->digest = alg->digest;
    if (alg->setkey)
        hash->setkey = alg->setkey;
    if (alg->export_)
        hash->export_ = alg->export_;
    if (alg->import)
        hash->import = alg->import;
    return 0;
}

static unsigned int crypto_ahash_extsize(struct crypto_alg *alg)
{
    if (alg->cra_type == &crypto_ahash_type)
        return alg->cra_ctxsize;
    return sizeof(struct crypto_shash *);
}

const struct crypto_type crypto_ahash_type = {
    .extsize = crypto_ahash_extsize,
    .init_tfm = crypto_ahash_init_tfm,
    .show = crypto_ahash_show,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = __builtin_offsetof(struct crypto_ahash, base),
};

extern "C" struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask)
{
    return (struct crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}

static int ahash_prepare_alg(struct ahash_alg *alg)
{
    struct crypto_alg *base = &alg->halg.base;
    if (alg->halg.digestsize > PAGE_SIZE / 8 || alg->halg.statesize > PAGE_SIZE / 8 ||
        alg->halg.statesize == 0)
        return -EINVAL;
    base->cra_type = &crypto_ahash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
    return 0;
}

extern "C" int crypto_register_ahash(struct ahash_alg *alg)
{
    int err = ahash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->halg.base);
}

extern "C" int crypto_unregister_ahash(struct ahash_alg *alg)
{
    return crypto_unregister_alg(&alg->halg.base);
}

extern "C" int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst)
{
    int err = ahash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}

extern "C" void ahash_free_instance(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(ahash_instance(inst));
}

extern "C" int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
                                       struct crypto_instance *inst)
{
    return crypto_init_spawn2(&spawn->base, &alg->base, inst, &crypto_ahash_type);
}

extern "C" struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
    return IS_ERR(alg) ? (struct hash_alg_common *)ERR_CAST(alg) : __crypto_hash_alg_common(alg);
}
