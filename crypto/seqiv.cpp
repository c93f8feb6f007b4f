/* The "seqiv" IV generator: the IV is the zero-padded big-endian sequence
 * number XORed with a per-transform salt; over block ciphers and AEADs. */
#include <crypto/internal/aead.h>
#include <crypto/internal/skcipher.h>
#include <crypto/rng.h>
#include "internal.h"

struct seqiv_ctx {
    spinlock_t lock;
    u8 salt[] __aligned(sizeof(u32));
};

static void seqiv_complete2(struct skcipher_givcrypt_request *req, int err)
{
    auto *subreq = (struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
    struct crypto_ablkcipher *geniv;
    if (err == -EINPROGRESS)
        return;
    if (err)
        goto out;
    geniv = skcipher_givcrypt_reqtfm(req);
    memcpy(req->creq.info, subreq->info, crypto_ablkcipher_ivsize(geniv));
out:
    kfree(subreq->info);
}

static void seqiv_complete(struct crypto_async_request *base, int err)
{
    auto *req = (struct skcipher_givcrypt_request *)base->data;
    seqiv_complete2(req, err);
    skcipher_givcrypt_complete(req, err);
}

static void seqiv_aead_complete2(struct aead_givcrypt_request *req, int err)
{
    auto *subreq = (struct aead_request *)aead_givcrypt_reqctx(req);
    struct crypto_aead *geniv;
    if (err == -EINPROGRESS)
        return;
    if (err)
        goto out;
    geniv = aead_givcrypt_reqtfm(req);
    memcpy(req->areq.iv, subreq->iv, crypto_aead_ivsize(geniv));
out:
    kfree(subreq->iv);
}

static void seqiv_aead_complete(struct crypto_async_request *base, int err)
{
    auto *req = (struct aead_givcrypt_request *)base->data;
    seqiv_aead_complete2(req, err);
    aead_givcrypt_complete(req, err);
}

static void seqiv_geniv(struct seqiv_ctx *ctx, u8 *info, u64 seq, unsigned int ivsize)
{
    unsigned int len = ivsize;
    if (ivsize > sizeof(u64)) {
        memset(info, 0, ivsize - sizeof(u64));
        len = sizeof(u64);
    }
    u8 be[8];
    put_unaligned_be64(seq, be);
    memcpy(info + ivsize - len, be + sizeof(be) - len, len);
    crypto_xor(info, ctx->salt, ivsize);
}

static int seqiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct seqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    auto *subreq = (struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
    crypto_completion_t compl_fn = req->creq.base.complete;
    void *data = req->creq.base.data;
    u8 *info = (u8 *)req->creq.info;
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
    int err;

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

    if (unlikely(!IS_ALIGNED((unsigned long)info, crypto_ablkcipher_alignmask(geniv) + 1))) {
        info = (u8 *)kmalloc(ivsize, (req->creq.base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL
                                                                                    : GFP_ATOMIC);
        if (!info)
            return -ENOMEM;
        compl_fn = seqiv_complete;
        data = req;
    }

    ablkcipher_request_set_callback(subreq, req->creq.base.flags, compl_fn, data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes, info);

    seqiv_geniv(ctx, info, req->seq, ivsize);
    memcpy(req->giv, info, ivsize);

    err = crypto_ablkcipher_encrypt(subreq);
    if (unlikely(info != req->creq.info))
        seqiv_complete2(req, err);
    return err;
}

static int seqiv_aead_givencrypt(struct aead_givcrypt_request *req)
{
    struct crypto_aead *geniv = aead_givcrypt_reqtfm(req);
    auto *ctx = (struct seqiv_ctx *)crypto_aead_ctx(geniv);
    struct aead_request *areq = &req->areq;
    auto *subreq = (struct aead_request *)aead_givcrypt_reqctx(req);
    crypto_completion_t compl_fn = areq->base.complete;
    void *data = areq->base.data;
    u8 *info = areq->iv;
    unsigned int ivsize = crypto_aead_ivsize(geniv);
    int err;

    aead_request_set_tfm(subreq, aead_geniv_base(geniv));

    if (unlikely(!IS_ALIGNED((unsigned long)info, crypto_aead_alignmask(geniv) + 1))) {
        info = (u8 *)kmalloc(ivsize, (areq->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC);
        if (!info)
            return -ENOMEM;
        compl_fn = seqiv_aead_complete;
        data = req;
    }

    aead_request_set_callback(subreq, areq->base.flags, compl_fn, data);
    aead_request_set_crypt(subreq, areq->src, areq->dst, areq->cryptlen, info);
    aead_request_set_assoc(subreq, areq->assoc, areq->assoclen);

    seqiv_geniv(ctx, info, req->seq, ivsize);
    memcpy(req->giv, info, ivsize);

    err = crypto_aead_encrypt(subreq);
    if (unlikely(info != areq->iv))
        seqiv_aead_complete2(req, err);
    return err;
}

static int seqiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct seqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;

    spin_lock_bh(&ctx->lock);
    if (crypto_ablkcipher_crt(geniv)->givencrypt == seqiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = seqiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);
    if (err)
        return err;
    return seqiv_givencrypt(req);
}

static int seqiv_aead_givencrypt_first(struct aead_givcrypt_request *req)
{
    struct crypto_aead *geniv = aead_givcrypt_reqtfm(req);
    auto *ctx = (struct seqiv_ctx *)crypto_aead_ctx(geniv);
    int err = 0;

    spin_lock_bh(&ctx->lock);
    if (crypto_aead_crt(geniv)->givencrypt == seqiv_aead_givencrypt_first) {
        crypto_aead_crt(geniv)->givencrypt = seqiv_aead_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, ctx->salt, crypto_aead_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);
    if (err)
        return err;
    return seqiv_aead_givencrypt(req);
}

static int seqiv_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct seqiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    tfm->crt_ablkcipher.reqsize = sizeof(struct ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

static int seqiv_aead_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct seqiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    tfm->crt_aead.reqsize = sizeof(struct aead_request);
    return aead_geniv_init(tfm);
}

extern struct crypto_template seqiv_tmpl;

static struct crypto_instance *seqiv_ablkcipher_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = skcipher_geniv_alloc(&seqiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        return inst;
    if (inst->alg.cra_ablkcipher.ivsize < sizeof(u64)) {
        skcipher_geniv_free(inst);
        return (struct crypto_instance *)ERR_PTR(-EINVAL);
    }
    inst->alg.cra_ablkcipher.givencrypt = seqiv_givencrypt_first;
    inst->alg.cra_init = seqiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize += inst->alg.cra_ablkcipher.ivsize;
    return inst;
}

static struct crypto_instance *seqiv_aead_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = aead_geniv_alloc(&seqiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        return inst;
    if (inst->alg.cra_aead.ivsize < sizeof(u64)) {
        aead_geniv_free(inst);
        return (struct crypto_instance *)ERR_PTR(-EINVAL);
    }
    inst->alg.cra_aead.givencrypt = seqiv_aead_givencrypt_first;
    inst->alg.cra_init = seqiv_aead_init;
    inst->alg.cra_exit = aead_geniv_exit;
    inst->alg.cra_ctxsize = inst->alg.cra_aead.ivsize;
    return inst;
}

static struct crypto_instance *seqiv_alloc(struct rtattr **tb)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);

    int err = crypto_get_default_rng();
    if (err)
        return (struct crypto_instance *)ERR_PTR(err);

    struct crypto_instance *inst;
    if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & CRYPTO_ALG_TYPE_MASK)
        inst = seqiv_ablkcipher_alloc(tb);
    else
        inst = seqiv_aead_alloc(tb);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }
    inst->alg.cra_alignmask |= __alignof__(u32) - 1;
    inst->alg.cra_ctxsize += sizeof(struct seqiv_ctx);
    return inst;
}

static void seqiv_free(struct crypto_instance *inst)
{
    if ((inst->alg.cra_flags ^ CRYPTO_ALG_TYPE_AEAD) & CRYPTO_ALG_TYPE_MASK)
        skcipher_geniv_free(inst);
    else
        aead_geniv_free(inst);
    crypto_put_default_rng();
}

struct crypto_template seqiv_tmpl = {
    .alloc = seqiv_alloc,
    .free = seqiv_free,
    .name = "seqiv",
};

extern "C" int seqiv_module_init(void) { return crypto_register_template(&seqiv_tmpl); }
extern "C" void seqiv_module_exit(void) { crypto_unregister_template(&seqiv_tmpl); }
device_initcall(seqiv_module_init);
