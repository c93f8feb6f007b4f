/* Asynchronous and IV-generating block ciphers: the front ends, the lookup
 * that builds a default IV-generating wrapper on demand, the support for
 * IV-generator templates and the physical walk for drivers. */
#include <crypto/internal/skcipher.h>
#include "internal.h"

static int setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    struct ablkcipher_alg *cipher = &crypto_ablkcipher_tfm(tfm)->__crt_alg->cra_ablkcipher;
    unsigned long alignmask = crypto_ablkcipher_alignmask(tfm);
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
        return -EINVAL;
    }
    return crypto_setkey_aligned(key, keylen, alignmask, GFP_ATOMIC,
                                 [&](const u8 *k) { return cipher->setkey(tfm, k, keylen); });
}

static unsigned int crypto_ablkcipher_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

extern "C" int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_encrypt(&req->creq);
}

extern "C" int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_decrypt(&req->creq);
}

static int crypto_init_ablkcipher_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
    if (alg->ivsize > PAGE_SIZE / 8)
        return -EINVAL;
    crt->setkey = setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

const struct crypto_type crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_ablkcipher_ops,
    .init_tfm = nullptr,
    .show = crypto_ablkcipher_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = 0,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

static int no_givdecrypt(struct skcipher_givcrypt_request *) { return -ENOSYS; }

static int crypto_init_givcipher_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct ablkcipher_alg *alg = &tfm->__crt_alg->cra_ablkcipher;
    struct ablkcipher_tfm *crt = &tfm->crt_ablkcipher;
    if (alg->ivsize > PAGE_SIZE / 8)
        return -EINVAL;
    crt->setkey = (tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV) ? alg->setkey : setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

const struct crypto_type crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .extsize = nullptr,
    .init = crypto_init_givcipher_ops,
    .init_tfm = nullptr,
    .show = crypto_givcipher_show,
    .report = nullptr,
    .lookup = nullptr,
    .type = 0,
    .maskclear = 0,
    .maskset = 0,
    .tfmsize = 0,
};

extern "C" const char *crypto_default_geniv(const struct crypto_alg *alg)
{
    bool sync = alg->cra_type == &crypto_blkcipher_type;
    unsigned int ivsize = sync ? alg->cra_blkcipher.ivsize : alg->cra_ablkcipher.ivsize;
    return alg->cra_blocksize == ivsize ? "eseqiv" : "chainiv";
}

static int crypto_givcipher_default(struct crypto_alg *alg, u32 type, u32 mask)
{
    const char *geniv = (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
                            ? alg->cra_blkcipher.geniv
                            : alg->cra_ablkcipher.geniv;
    if (!geniv)
        geniv = crypto_default_geniv(alg);
    return crypto_build_default_geniv(alg, geniv, (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
                                      mask | CRYPTO_ALG_TYPE_MASK, type, mask);
}

extern "C" struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER)
        return alg;
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
            ? alg->cra_blkcipher.ivsize
            : alg->cra_ablkcipher.ivsize) {
        crypto_mod_put(alg);
        alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
        if (IS_ERR(alg))
            return alg;
        if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER) {
            if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
                crypto_mod_put(alg);
                alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
            }
            return alg;
        }
        bool sync = (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER;
        if (!(sync ? alg->cra_blkcipher.ivsize : alg->cra_ablkcipher.ivsize))
            return alg;
        return (struct crypto_alg *)ERR_PTR(crypto_givcipher_default(alg, type, mask));
    }
    return alg;
}

extern "C" int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type,
                                    u32 mask)
{
    type = crypto_skcipher_type(type);
    mask = crypto_skcipher_mask(mask);
    struct crypto_alg *alg = crypto_lookup_skcipher(name, type, mask);
    if (IS_ERR(alg))
        return (int)PTR_ERR(alg);
    int err = crypto_init_spawn(&spawn->base, alg, spawn->base.inst, mask);
    crypto_mod_put(alg);
    return err;
}

extern "C" struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask)
{
    type = crypto_skcipher_type(type);
    mask = crypto_skcipher_mask(mask);
    for (;;) {
        struct crypto_alg *alg = crypto_lookup_skcipher(alg_name, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return __crypto_ablkcipher_cast(tfm);
            crypto_mod_put(alg);
            err = (int)PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (struct crypto_ablkcipher *)ERR_PTR(err);
        if (fatal_signal_pending_current())
            return (struct crypto_ablkcipher *)ERR_PTR(-EINTR);
    }
}

extern "C" struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
                                                        u32 type, u32 mask)
{
    struct crypto_skcipher_spawn *spawn;
    struct crypto_instance *inst;
    struct crypto_alg *alg;
    struct {
        int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
        int (*encrypt)(struct ablkcipher_request *req);
        int (*decrypt)(struct ablkcipher_request *req);
        unsigned int min_keysize, max_keysize, ivsize;
        const char *geniv;
    } balg;
    int err;

    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    if ((algt->type ^ (CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV)) & algt->mask)
        return (struct crypto_instance *)ERR_PTR(-EINVAL);

    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return (struct crypto_instance *)ERR_CAST(name);

    inst = (struct crypto_instance *)kzalloc(sizeof(*inst) + sizeof(*spawn), GFP_KERNEL);
    if (!inst)
        return (struct crypto_instance *)ERR_PTR(-ENOMEM);
    spawn = (struct crypto_skcipher_spawn *)crypto_instance_ctx(inst);

    /* A request for a synchronous wrapper asks for a synchronous inner cipher. */
    if ((algt->type ^ CRYPTO_ALG_ASYNC) & algt->mask & CRYPTO_ALG_ASYNC)
        mask |= CRYPTO_ALG_ASYNC;

    crypto_set_skcipher_spawn(spawn, inst);
    {
        /* Any block cipher that is not itself a default wrapper. */
        u32 t = (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER;
        u32 m = (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER_MASK |
                CRYPTO_ALG_GENIV;
        alg = crypto_alg_mod_lookup(name, t, m);
        err = (int)PTR_ERR(alg);
        if (IS_ERR(alg))
            goto err_free_inst;
        err = crypto_init_spawn(&spawn->base, alg, inst, m);
        crypto_mod_put(alg);
        if (err)
            goto err_free_inst;
    }

    alg = crypto_skcipher_spawn_alg(spawn);
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER) {
        balg.ivsize = alg->cra_blkcipher.ivsize;
        balg.min_keysize = alg->cra_blkcipher.min_keysize;
        balg.max_keysize = alg->cra_blkcipher.max_keysize;
        balg.setkey = async_setkey;
        balg.encrypt = async_encrypt;
        balg.decrypt = async_decrypt;
        balg.geniv = alg->cra_blkcipher.geniv;
    } else {
        balg.ivsize = alg->cra_ablkcipher.ivsize;
        balg.min_keysize = alg->cra_ablkcipher.min_keysize;
        balg.max_keysize = alg->cra_ablkcipher.max_keysize;
        balg.setkey = alg->cra_ablkcipher.setkey;
        balg.encrypt = alg->cra_ablkcipher.encrypt;
        balg.decrypt = alg->cra_ablkcipher.decrypt;
        balg.geniv = alg->cra_ablkcipher.geniv;
    }

    err = -EINVAL;
    if (!balg.ivsize)
        goto err_drop_alg;

    if (algt->mask & CRYPTO_ALG_GENIV) {
        if (!balg.geniv)
            balg.geniv = crypto_default_geniv(alg);
        err = -EAGAIN;
        if (strcmp(tmpl->name, balg.geniv))
            goto err_drop_alg;
        memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
        memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    } else {
        err = -ENAMETOOLONG;
        if (!crypto_compose_name(inst->alg.cra_name, tmpl->name, alg->cra_name) ||
            !crypto_compose_name(inst->alg.cra_driver_name, tmpl->name, alg->cra_driver_name))
            goto err_drop_alg;
    }

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV;
    inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    inst->alg.cra_alignmask = alg->cra_alignmask;
    inst->alg.cra_type = &crypto_givcipher_type;

    inst->alg.cra_ablkcipher.ivsize = balg.ivsize;
    inst->alg.cra_ablkcipher.min_keysize = balg.min_keysize;
    inst->alg.cra_ablkcipher.max_keysize = balg.max_keysize;
    inst->alg.cra_ablkcipher.geniv = balg.geniv;
    inst->alg.cra_ablkcipher.setkey = balg.setkey;
    inst->alg.cra_ablkcipher.encrypt = balg.encrypt;
    inst->alg.cra_ablkcipher.decrypt = balg.decrypt;
    return inst;

err_drop_alg:
    crypto_drop_skcipher(spawn);
err_free_inst:
    kfree(inst);
    return (struct crypto_instance *)ERR_PTR(err);
}

extern "C" void skcipher_geniv_free(struct crypto_instance *inst)
{
    crypto_drop_skcipher((struct crypto_skcipher_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}

extern "C" int skcipher_geniv_init(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    struct crypto_ablkcipher *cipher =
        crypto_spawn_skcipher((struct crypto_skcipher_spawn *)crypto_instance_ctx(inst));
    if (IS_ERR(cipher))
        return (int)PTR_ERR(cipher);
    tfm->crt_ablkcipher.base = cipher;
    tfm->crt_ablkcipher.reqsize += crypto_ablkcipher_reqsize(cipher);
    return 0;
}

extern "C" void skcipher_geniv_exit(struct crypto_tfm *tfm)
{
    crypto_free_ablkcipher(tfm->crt_ablkcipher.base);
}

/* A block bounced for a driver, waiting to be written to its place. */
struct ablkcipher_buffer {
    struct list_head entry;
    struct scatter_walk dst;
    unsigned int len;
    void *data;
};

extern "C" void __ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
    struct ablkcipher_buffer *p, *tmp;
    list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
        scatterwalk_copychunks(p->data, &p->dst, p->len, 1);
        scatterwalk_done(&p->dst, 1, 0);
        list_del(&p->entry);
        kfree(p);
    }
}

static inline u8 *ablkcipher_get_spot(u8 *start, unsigned int len)
{
    u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & ~(unsigned long)(PAGE_SIZE - 1));
    return end_page > start ? end_page : start;
}

/* Moves the destination position over a bounced block, across pages and
 * entries; the block itself is written later. */
static inline void ablkcipher_done_slow(struct ablkcipher_walk *walk, unsigned int bsize)
{
    for (;;) {
        unsigned int len_this_page = scatterwalk_pagelen(&walk->out);
        if (len_this_page > bsize)
            len_this_page = bsize;
        scatterwalk_advance(&walk->out, len_this_page);
        if (bsize == len_this_page)
            break;
        bsize -= len_this_page;
        if (walk->out.offset >= walk->out.sg->offset + walk->out.sg->length)
            scatterwalk_start(&walk->out, sg_next(walk->out.sg));
    }
}

static inline void ablkcipher_done_fast(struct ablkcipher_walk *walk, unsigned int n)
{
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
}

static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk);

extern "C" int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err)
{
    struct crypto_tfm *tfm = req->base.tfm;
    unsigned int nbytes = 0;

    if (likely(err >= 0)) {
        unsigned int n = walk->nbytes - err;
        if (likely(!(walk->flags & ABLKCIPHER_WALK_SLOW))) {
            ablkcipher_done_fast(walk, n);
        } else if (CRYPTO_WARN_ONCE(err, "bytes left over after a single-block step")) {
            err = -EINVAL;
            goto finish;
        } else {
            ablkcipher_done_slow(walk, n);
        }
        nbytes = walk->total - n;
        err = 0;
        scatterwalk_done(&walk->in, 0, nbytes);
        scatterwalk_done(&walk->out, 1, nbytes);
    }

finish:
    walk->total = nbytes;
    walk->nbytes = nbytes;
    if (nbytes) {
        crypto_yield(req->base.flags);
        return ablkcipher_walk_next(req, walk);
    }
    if (walk->iv != req->info)
        memcpy(req->info, walk->iv, tfm->crt_ablkcipher.ivsize);
    kfree(walk->iv_buffer);
    return err;
}

static inline int ablkcipher_next_slow(struct ablkcipher_request *req, struct ablkcipher_walk *walk,
                                       unsigned int bsize, unsigned int alignmask)
{
    unsigned int n = bsize + (alignmask & ~(crypto_tfm_ctx_alignment() - 1)) + alignmask + bsize;
    auto *p = (struct ablkcipher_buffer *)kmalloc(sizeof(struct ablkcipher_buffer) + n, GFP_ATOMIC);
    if (!p)
        return ablkcipher_walk_done(req, walk, -ENOMEM);

    u8 *base = (u8 *)(p + 1);
    u8 *src = (u8 *)ALIGN((unsigned long)base, (unsigned long)alignmask + 1);
    src = ablkcipher_get_spot(src, bsize);

    p->dst = walk->out;
    p->len = bsize;
    p->data = src;
    list_add_tail(&p->entry, &walk->buffers);

    scatterwalk_copychunks(src, &walk->in, bsize, 0);

    walk->src.page = virt_to_page(src);
    walk->src.offset = (unsigned int)((unsigned long)src & (PAGE_SIZE - 1));
    walk->dst = walk->src;
    walk->nbytes = bsize;
    walk->flags |= ABLKCIPHER_WALK_SLOW;
    return 0;
}

static int ablkcipher_walk_next(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
    struct crypto_tfm *tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int n = walk->total;

    if (unlikely(n < crypto_tfm_alg_blocksize(tfm))) {
        req->base.flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
        return ablkcipher_walk_done(req, walk, -EINVAL);
    }

    walk->flags &= ~ABLKCIPHER_WALK_SLOW;
    unsigned int bsize = min(walk->blocksize, n);
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    if (n < bsize || !scatterwalk_aligned(&walk->in, alignmask) ||
        !scatterwalk_aligned(&walk->out, alignmask))
        return ablkcipher_next_slow(req, walk, bsize, alignmask);

    walk->src.page = scatterwalk_page(&walk->in);
    walk->src.offset = walk->in.offset & (PAGE_SIZE - 1);
    walk->dst.page = scatterwalk_page(&walk->out);
    walk->dst.offset = walk->out.offset & (PAGE_SIZE - 1);
    walk->nbytes = n;
    return 0;
}

static int ablkcipher_copy_iv(struct ablkcipher_walk *walk, struct crypto_tfm *tfm, unsigned int alignmask)
{
    unsigned int bs = walk->blocksize;
    unsigned int ivsize = tfm->crt_ablkcipher.ivsize;
    unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
    unsigned int size = aligned_bs * 2 + ivsize + max(aligned_bs, ivsize) - (alignmask + 1);
    size += alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    walk->iv_buffer = (u8 *)kmalloc(size, GFP_ATOMIC);
    if (!walk->iv_buffer)
        return -ENOMEM;
    u8 *iv = (u8 *)ALIGN((unsigned long)walk->iv_buffer, (unsigned long)alignmask + 1);
    iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
    iv = ablkcipher_get_spot(iv, bs) + aligned_bs;
    iv = ablkcipher_get_spot(iv, ivsize);
    walk->iv = (u8 *)memcpy(iv, walk->iv, ivsize);
    return 0;
}

extern "C" int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk)
{
    struct crypto_tfm *tfm = req->base.tfm;
    unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);

    walk->blocksize = crypto_tfm_alg_blocksize(tfm);
    walk->flags = 0;
    if (CRYPTO_WARN_ONCE(in_irq(), "block-cipher walk in interrupt context"))
        return -EDEADLK;

    walk->iv = (u8 *)req->info;
    walk->nbytes = walk->total;
    walk->iv_buffer = nullptr;
    if (unlikely(!walk->total))
        return 0;

    if (unlikely(((unsigned long)walk->iv & alignmask))) {
        int err = ablkcipher_copy_iv(walk, tfm, alignmask);
        if (err)
            return err;
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    return ablkcipher_walk_next(req, walk);
}
