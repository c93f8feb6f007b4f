/* Galois/Counter Mode as an AEAD ("gcm", "gcm_base") from a counter mode and
 * a GHASH found by name, and the IPsec wrappers "rfc4106" and "rfc4543".
 * Every step may complete later: the remaining steps then run from the
 * completion callbacks, ending in the caller's completion. */
#include <crypto/gf128mul.h>
#include <crypto/hash.h>
#include <crypto/internal/aead.h>
#include <crypto/internal/skcipher.h>
#include "internal.h"

struct gcm_instance_ctx {
    struct crypto_skcipher_spawn ctr;
    struct crypto_ahash_spawn ghash;
};

struct crypto_gcm_ctx {
    struct crypto_ablkcipher *ctr;
    struct crypto_ahash *ghash;
};

struct crypto_rfc4106_ctx {
    struct crypto_aead *child;
    u8 nonce[4];
};

struct crypto_rfc4543_instance_ctx {
    struct crypto_aead_spawn aead;
    struct crypto_skcipher_spawn null;
};

struct crypto_rfc4543_ctx {
    struct crypto_aead *child;
    struct crypto_blkcipher *null;
    u8 nonce[4];
};

struct crypto_rfc4543_req_ctx {
    u8 auth_tag[16];
    u8 assocbuf[32];
    struct scatterlist cipher[1];
    struct scatterlist payload[2];
    struct scatterlist assoc[2];
    struct aead_request subreq;
};

struct crypto_gcm_ghash_ctx {
    unsigned int cryptlen;
    struct scatterlist *src;
    void (*complete)(struct aead_request *req, int err);
};

enum { GCM_H_INIT, GCM_H_ASSOC, GCM_H_ASSOC_PAD, GCM_H_CRYPT, GCM_H_CRYPT_PAD, GCM_H_LEN, GCM_H_FINAL, GCM_H_DONE };

struct crypto_gcm_req_priv_ctx {
    u8 auth_tag[16];
    u8 iauth_tag[16];
    struct scatterlist src[2];
    struct scatterlist dst[2];
    struct crypto_gcm_ghash_ctx ghash_ctx;
    int hash_step;
    /* Either the hash request or the counter-mode request. */
    char u[] CRYPTO_MINALIGN_ATTR;
};

/* The padding the hash sees after data that ends inside a block. */
static u8 *gcm_zeroes;

static inline struct crypto_gcm_req_priv_ctx *crypto_gcm_reqctx(struct aead_request *req)
{
    unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    return (struct crypto_gcm_req_priv_ctx *)ALIGN((unsigned long)aead_request_ctx(req), align + 1);
}

static inline struct ahash_request *gcm_ahreq(struct crypto_gcm_req_priv_ctx *pctx)
{
    return (struct ahash_request *)pctx->u;
}

static inline struct ablkcipher_request *gcm_abreq(struct crypto_gcm_req_priv_ctx *pctx)
{
    return (struct ablkcipher_request *)pctx->u;
}

struct crypto_gcm_setkey_result {
    int err;
    struct completion completion;
};

static void crypto_gcm_setkey_done(struct crypto_async_request *req, int err)
{
    auto *result = (struct crypto_gcm_setkey_result *)req->data;
    if (err == -EINPROGRESS)
        return;
    result->err = err;
    complete_all(&result->completion);
}

static int crypto_gcm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(aead);
    struct crypto_ahash *ghash = ctx->ghash;
    struct crypto_ablkcipher *ctr = ctx->ctr;
    struct gcm_setkey_data {
        be128 hash;
        u8 iv[16];
        struct crypto_gcm_setkey_result result;
        struct scatterlist sg[1];
        struct ablkcipher_request req;
    } *data;
    int err;

    crypto_ablkcipher_clear_flags(ctr, CRYPTO_TFM_REQ_MASK);
    crypto_ablkcipher_set_flags(ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
    err = crypto_ablkcipher_setkey(ctr, key, keylen);
    if (err)
        return err;
    crypto_aead_set_flags(aead, crypto_ablkcipher_get_flags(ctr) & CRYPTO_TFM_RES_MASK);

    data = (struct gcm_setkey_data *)kzalloc(sizeof(*data) + crypto_ablkcipher_reqsize(ctr), GFP_KERNEL);
    if (!data)
        return -ENOMEM;

    init_completion(&data->result.completion);
    sg_init_one(data->sg, &data->hash, sizeof(data->hash));
    ablkcipher_request_set_tfm(&data->req, ctr);
    ablkcipher_request_set_callback(&data->req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG,
                                    crypto_gcm_setkey_done, &data->result);
    ablkcipher_request_set_crypt(&data->req, data->sg, data->sg, sizeof(data->hash), data->iv);

    err = crypto_ablkcipher_encrypt(&data->req);
    if (err == -EINPROGRESS || err == -EBUSY) {
        err = wait_for_completion_interruptible(&data->result.completion);
        if (err) {
            /* The counter mode still owns the record: leave it to it. */
            return err;
        }
        err = data->result.err;
    }
    if (err)
        goto out;

    crypto_ahash_clear_flags(ghash, CRYPTO_TFM_REQ_MASK);
    crypto_ahash_set_flags(ghash, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
    err = crypto_ahash_setkey(ghash, (u8 *)&data->hash, sizeof(be128));
    crypto_aead_set_flags(aead, crypto_ahash_get_flags(ghash) & CRYPTO_TFM_RES_MASK);

out:
    kzfree(data);
    return err;
}

static int crypto_gcm_setauthsize(struct crypto_aead *, unsigned int authsize)
{
    switch (authsize) {
    case 4:
    case 8:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
        return 0;
    default:
        return -EINVAL;
    }
}

static void crypto_gcm_init_crypt(struct ablkcipher_request *ablk_req, struct aead_request *req,
                                  unsigned int cryptlen)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(aead);
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    struct scatterlist *dst;

    memset(pctx->auth_tag, 0, sizeof(pctx->auth_tag));
    put_unaligned_be32(1, req->iv + 12);

    sg_init_table(pctx->src, 2);
    sg_set_buf(pctx->src, pctx->auth_tag, sizeof(pctx->auth_tag));
    scatterwalk_sg_chain(pctx->src, 2, req->src);

    dst = pctx->src;
    if (req->src != req->dst) {
        sg_init_table(pctx->dst, 2);
        sg_set_buf(pctx->dst, pctx->auth_tag, sizeof(pctx->auth_tag));
        scatterwalk_sg_chain(pctx->dst, 2, req->dst);
        dst = pctx->dst;
    }

    ablkcipher_request_set_tfm(ablk_req, ctx->ctr);
    ablkcipher_request_set_crypt(ablk_req, pctx->src, dst, cryptlen + sizeof(pctx->auth_tag), req->iv);
}

static inline unsigned int gcm_remain(unsigned int len)
{
    len &= 0xfU;
    return len ? 16 - len : 0;
}

static void gcm_hash_done(struct crypto_async_request *areq, int err);

static bool gcm_hash_skip(struct aead_request *req, struct crypto_gcm_req_priv_ctx *pctx, int step)
{
    switch (step) {
    case GCM_H_ASSOC:
        return !req->assoclen;
    case GCM_H_ASSOC_PAD:
        return !gcm_remain(req->assoclen);
    case GCM_H_CRYPT:
        return !pctx->ghash_ctx.cryptlen;
    case GCM_H_CRYPT_PAD:
        return !gcm_remain(pctx->ghash_ctx.cryptlen);
    default:
        return false;
    }
}

static int gcm_hash_step(struct aead_request *req, struct crypto_gcm_req_priv_ctx *pctx, int step)
{
    auto *ctx = (struct crypto_gcm_ctx *)crypto_aead_ctx(crypto_aead_reqtfm(req));
    struct ahash_request *ahreq = gcm_ahreq(pctx);
    struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;

    ahash_request_set_tfm(ahreq, ctx->ghash);
    ahash_request_set_callback(ahreq, req->base.flags, gcm_hash_done, req);
    switch (step) {
    case GCM_H_INIT:
        ahreq->priv = nullptr;
        return crypto_ahash_init(ahreq);
    case GCM_H_ASSOC:
        ahash_request_set_crypt(ahreq, req->assoc, nullptr, req->assoclen);
        return crypto_ahash_update(ahreq);
    case GCM_H_ASSOC_PAD:
        sg_init_one(pctx->src, gcm_zeroes, gcm_remain(req->assoclen));
        ahash_request_set_crypt(ahreq, pctx->src, nullptr, gcm_remain(req->assoclen));
        return crypto_ahash_update(ahreq);
    case GCM_H_CRYPT:
        ahash_request_set_crypt(ahreq, gctx->src, nullptr, gctx->cryptlen);
        return crypto_ahash_update(ahreq);
    case GCM_H_CRYPT_PAD:
        sg_init_one(pctx->src, gcm_zeroes, gcm_remain(gctx->cryptlen));
        ahash_request_set_crypt(ahreq, pctx->src, nullptr, gcm_remain(gctx->cryptlen));
        return crypto_ahash_update(ahreq);
    case GCM_H_LEN:
        put_unaligned_be64((u64)req->assoclen * 8, pctx->iauth_tag);
        put_unaligned_be64((u64)gctx->cryptlen * 8, pctx->iauth_tag + 8);
        sg_init_one(pctx->src, pctx->iauth_tag, 16);
        ahash_request_set_crypt(ahreq, pctx->src, nullptr, 16);
        return crypto_ahash_update(ahreq);
    default:
        ahash_request_set_crypt(ahreq, nullptr, pctx->iauth_tag, 0);
        return crypto_ahash_final(ahreq);
    }
}

/* Runs the hash steps from `step` on; stops at the first that does not
 * finish at once, leaving its successor for the completion. */
static int gcm_hash_from(struct aead_request *req, struct crypto_gcm_req_priv_ctx *pctx, int step)
{
    for (; step < GCM_H_DONE; step++) {
        if (gcm_hash_skip(req, pctx, step))
            continue;
        pctx->hash_step = step + 1;
        int err = gcm_hash_step(req, pctx, step);
        if (err)
            return err;
    }
    return 0;
}

static void gcm_hash_done(struct crypto_async_request *areq, int err)
{
    auto *req = (struct aead_request *)areq->data;
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    if (!err) {
        err = gcm_hash_from(req, pctx, pctx->hash_step);
        if (err == -EINPROGRESS || err == -EBUSY)
            return;
    }
    if (!err)
        crypto_xor(pctx->auth_tag, pctx->iauth_tag, 16);
    pctx->ghash_ctx.complete(req, err);
}

static int gcm_hash(struct aead_request *req, struct crypto_gcm_req_priv_ctx *pctx)
{
    return gcm_hash_from(req, pctx, GCM_H_INIT);
}

static void gcm_enc_copy_hash(struct aead_request *req, struct crypto_gcm_req_priv_ctx *pctx)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    scatterwalk_map_and_copy(pctx->auth_tag, req->dst, req->cryptlen, crypto_aead_authsize(aead), 1);
}

static void gcm_enc_hash_done(struct aead_request *req, int err)
{
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    if (!err)
        gcm_enc_copy_hash(req, pctx);
    aead_request_complete(req, err);
}

static void gcm_encrypt_done(struct crypto_async_request *areq, int err)
{
    auto *req = (struct aead_request *)areq->data;
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    if (!err) {
        err = gcm_hash(req, pctx);
        if (err == -EINPROGRESS || err == -EBUSY)
            return;
        if (!err) {
            crypto_xor(pctx->auth_tag, pctx->iauth_tag, 16);
            gcm_enc_copy_hash(req, pctx);
        }
    }
    aead_request_complete(req, err);
}

static int crypto_gcm_encrypt(struct aead_request *req)
{
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    struct ablkcipher_request *abreq = gcm_abreq(pctx);
    struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;

    crypto_gcm_init_crypt(abreq, req, req->cryptlen);
    ablkcipher_request_set_callback(abreq, req->base.flags, gcm_encrypt_done, req);

    gctx->src = req->dst;
    gctx->cryptlen = req->cryptlen;
    gctx->complete = gcm_enc_hash_done;

    int err = crypto_ablkcipher_encrypt(abreq);
    if (err)
        return err;
    err = gcm_hash(req, pctx);
    if (err)
        return err;
    crypto_xor(pctx->auth_tag, pctx->iauth_tag, 16);
    gcm_enc_copy_hash(req, pctx);
    return 0;
}

static int crypto_gcm_verify(struct aead_request *req, struct crypto_gcm_req_priv_ctx *pctx)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    u8 *auth_tag = pctx->auth_tag;
    u8 *iauth_tag = pctx->iauth_tag;
    unsigned int authsize = crypto_aead_authsize(aead);
    unsigned int cryptlen = req->cryptlen - authsize;

    crypto_xor(auth_tag, iauth_tag, 16);
    scatterwalk_map_and_copy(iauth_tag, req->src, cryptlen, authsize, 0);
    return crypto_memneq(iauth_tag, auth_tag, authsize) ? -EBADMSG : 0;
}

static void gcm_decrypt_done(struct crypto_async_request *areq, int err)
{
    auto *req = (struct aead_request *)areq->data;
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    if (!err)
        err = crypto_gcm_verify(req, pctx);
    aead_request_complete(req, err);
}

static void gcm_dec_hash_done(struct aead_request *req, int err)
{
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    struct ablkcipher_request *abreq = gcm_abreq(pctx);
    struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;

    if (!err) {
        crypto_gcm_init_crypt(abreq, req, gctx->cryptlen);
        ablkcipher_request_set_callback(abreq, req->base.flags, gcm_decrypt_done, req);
        err = crypto_ablkcipher_decrypt(abreq);
        if (err == -EINPROGRESS || err == -EBUSY)
            return;
        if (!err)
            err = crypto_gcm_verify(req, pctx);
    }
    aead_request_complete(req, err);
}

static int crypto_gcm_decrypt(struct aead_request *req)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    struct crypto_gcm_req_priv_ctx *pctx = crypto_gcm_reqctx(req);
    struct ablkcipher_request *abreq = gcm_abreq(pctx);
    struct crypto_gcm_ghash_ctx *gctx = &pctx->ghash_ctx;
    unsigned int authsize = crypto_aead_authsize(aead);
    unsigned int cryptlen = req->cryptlen;

    if (cryptlen < authsize)
        return -EINVAL;
    cryptlen -= authsize;

    gctx->src = req->src;
    gctx->cryptlen = cryptlen;
    gctx->complete = gcm_dec_hash_done;

    int err = gcm_hash(req, pctx);
    if (err)
        return err;

    crypto_gcm_init_crypt(abreq, req, cryptlen);
    ablkcipher_request_set_callback(abreq, req->base.flags, gcm_decrypt_done, req);
    err = crypto_ablkcipher_decrypt(abreq);
    if (err)
        return err;
    return crypto_gcm_verify(req, pctx);
}

static int crypto_gcm_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *ictx = (struct gcm_instance_ctx *)crypto_instance_ctx(inst);
    auto *ctx = (struct crypto_gcm_ctx *)crypto_tfm_ctx(tfm);

    struct crypto_ahash *ghash = crypto_spawn_ahash(&ictx->ghash);
    if (IS_ERR(ghash))
        return (int)PTR_ERR(ghash);
    struct crypto_ablkcipher *ctr = crypto_spawn_skcipher(&ictx->ctr);
    if (IS_ERR(ctr)) {
        crypto_free_ahash(ghash);
        return (int)PTR_ERR(ctr);
    }
    ctx->ctr = ctr;
    ctx->ghash = ghash;

    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    align &= ~(crypto_tfm_ctx_alignment() - 1);
    tfm->crt_aead.reqsize =
        align + __builtin_offsetof(struct crypto_gcm_req_priv_ctx, u) +
        max(sizeof(struct ablkcipher_request) + crypto_ablkcipher_reqsize(ctr),
            sizeof(struct ahash_request) + crypto_ahash_reqsize(ghash));
    return 0;
}

static void crypto_gcm_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct crypto_gcm_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_ahash(ctx->ghash);
    crypto_free_ablkcipher(ctx->ctr);
}

static struct crypto_instance *crypto_gcm_alloc_common(struct rtattr **tb, const char *full_name,
                                                       const char *ctr_name, const char *ghash_name)
{
    struct crypto_attr_type *algt;
    struct crypto_instance *inst;
    struct crypto_alg *ctr;
    struct crypto_alg *ghash_alg;
    struct hash_alg_common *ghash;
    struct gcm_instance_ctx *ctx;
    int err;

    algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask)
        return (struct crypto_instance *)ERR_PTR(-EINVAL);

    ghash_alg = crypto_find_alg(ghash_name, &crypto_ahash_type, CRYPTO_ALG_TYPE_HASH,
                                CRYPTO_ALG_TYPE_AHASH_MASK);
    if (IS_ERR(ghash_alg))
        return (struct crypto_instance *)ERR_CAST(ghash_alg);

    err = -ENOMEM;
    inst = (struct crypto_instance *)kzalloc(sizeof(*inst) + sizeof(*ctx), GFP_KERNEL);
    if (!inst)
        goto out_put_ghash;

    ctx = (struct gcm_instance_ctx *)crypto_instance_ctx(inst);
    ghash = __crypto_hash_alg_common(ghash_alg);
    err = crypto_init_ahash_spawn(&ctx->ghash, ghash, inst);
    if (err)
        goto err_free_inst;

    crypto_set_skcipher_spawn(&ctx->ctr, inst);
    err = crypto_grab_skcipher(&ctx->ctr, ctr_name, 0, crypto_requires_sync(algt->type, algt->mask));
    if (err)
        goto err_drop_ghash;

    ctr = crypto_skcipher_spawn_alg(&ctx->ctr);

    /* A counter mode over a 16-byte block cipher. */
    err = -EINVAL;
    if (crypto_skcipher_alg_ivsize(ctr) != 16 || ctr->cra_blocksize != 1)
        goto out_put_ctr;

    err = -ENAMETOOLONG;
    if (!crypto_compose_name2(inst->alg.cra_driver_name, "gcm_base", ctr->cra_driver_name,
                              ghash_alg->cra_driver_name))
        goto out_put_ctr;
    memcpy(inst->alg.cra_name, full_name, CRYPTO_MAX_ALG_NAME);

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_AEAD;
    inst->alg.cra_flags |= ctr->cra_flags & CRYPTO_ALG_ASYNC;
    inst->alg.cra_priority = ctr->cra_priority;
    inst->alg.cra_blocksize = 1;
    inst->alg.cra_alignmask = ctr->cra_alignmask | (__alignof__(u64) - 1);
    inst->alg.cra_type = &crypto_aead_type;
    inst->alg.cra_aead.ivsize = 16;
    inst->alg.cra_aead.maxauthsize = 16;
    inst->alg.cra_ctxsize = sizeof(struct crypto_gcm_ctx);
    inst->alg.cra_init = crypto_gcm_init_tfm;
    inst->alg.cra_exit = crypto_gcm_exit_tfm;
    inst->alg.cra_aead.setkey = crypto_gcm_setkey;
    inst->alg.cra_aead.setauthsize = crypto_gcm_setauthsize;
    inst->alg.cra_aead.encrypt = crypto_gcm_encrypt;
    inst->alg.cra_aead.decrypt = crypto_gcm_decrypt;

out:
    crypto_mod_put(ghash_alg);
    return inst;

out_put_ctr:
    crypto_drop_skcipher(&ctx->ctr);
err_drop_ghash:
    crypto_drop_ahash(&ctx->ghash);
err_free_inst:
    kfree(inst);
out_put_ghash:
    inst = (struct crypto_instance *)ERR_PTR(err);
    goto out;
}

static struct crypto_instance *crypto_gcm_alloc(struct rtattr **tb)
{
    const char *cipher_name = crypto_attr_alg_name(tb[1]);
    char ctr_name[CRYPTO_MAX_ALG_NAME];
    char full_name[CRYPTO_MAX_ALG_NAME];

    if (IS_ERR(cipher_name))
        return (struct crypto_instance *)ERR_CAST(cipher_name);
    if (!crypto_compose_name(ctr_name, "ctr", cipher_name) ||
        !crypto_compose_name(full_name, "gcm", cipher_name))
        return (struct crypto_instance *)ERR_PTR(-ENAMETOOLONG);
    return crypto_gcm_alloc_common(tb, full_name, ctr_name, "ghash");
}

static void crypto_gcm_free(struct crypto_instance *inst)
{
    auto *ctx = (struct gcm_instance_ctx *)crypto_instance_ctx(inst);
    crypto_drop_skcipher(&ctx->ctr);
    crypto_drop_ahash(&ctx->ghash);
    kfree(inst);
}

static struct crypto_template crypto_gcm_tmpl = {
    .alloc = crypto_gcm_alloc,
    .free = crypto_gcm_free,
    .name = "gcm",
};

static struct crypto_instance *crypto_gcm_base_alloc(struct rtattr **tb)
{
    const char *ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return (struct crypto_instance *)ERR_CAST(ctr_name);
    const char *ghash_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(ghash_name))
        return (struct crypto_instance *)ERR_CAST(ghash_name);

    char full_name[CRYPTO_MAX_ALG_NAME];
    if (!crypto_compose_name2(full_name, "gcm_base", ctr_name, ghash_name))
        return (struct crypto_instance *)ERR_PTR(-ENAMETOOLONG);
    return crypto_gcm_alloc_common(tb, full_name, ctr_name, ghash_name);
}

static struct crypto_template crypto_gcm_base_tmpl = {
    .alloc = crypto_gcm_base_alloc,
    .free = crypto_gcm_free,
    .name = "gcm_base",
};

/* RFC 4106: a 4-byte salt from the key and an 8-byte IV per request. */
static int crypto_rfc4106_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(parent);
    struct crypto_aead *child = ctx->child;
    if (keylen < 4)
        return -EINVAL;
    keylen -= 4;
    memcpy(ctx->nonce, key + keylen, 4);
    crypto_aead_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_aead_set_flags(child, crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_aead_setkey(child, key, keylen);
    crypto_aead_set_flags(parent, crypto_aead_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

static int crypto_rfc4106_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
    auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(parent);
    switch (authsize) {
    case 8:
    case 12:
    case 16:
        break;
    default:
        return -EINVAL;
    }
    return crypto_aead_setauthsize(ctx->child, authsize);
}

static struct aead_request *crypto_rfc4106_crypt(struct aead_request *req)
{
    auto *subreq = (struct aead_request *)aead_request_ctx(req);
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_rfc4106_ctx *)crypto_aead_ctx(aead);
    struct crypto_aead *child = ctx->child;
    u8 *iv = (u8 *)ALIGN((unsigned long)(subreq + 1) + crypto_aead_reqsize(child),
                         (unsigned long)crypto_aead_alignmask(child) + 1);

    memcpy(iv, ctx->nonce, 4);
    memcpy(iv + 4, req->iv, 8);

    aead_request_set_tfm(subreq, child);
    aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
    aead_request_set_assoc(subreq, req->assoc, req->assoclen);
    return subreq;
}

static int crypto_rfc4106_encrypt(struct aead_request *req)
{
    return crypto_aead_encrypt(crypto_rfc4106_crypt(req));
}

static int crypto_rfc4106_decrypt(struct aead_request *req)
{
    return crypto_aead_decrypt(crypto_rfc4106_crypt(req));
}

static int crypto_rfc4106_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *spawn = (struct crypto_aead_spawn *)crypto_instance_ctx(inst);
    auto *ctx = (struct crypto_rfc4106_ctx *)crypto_tfm_ctx(tfm);
    struct crypto_aead *aead = crypto_spawn_aead(spawn);
    if (IS_ERR(aead))
        return (int)PTR_ERR(aead);
    ctx->child = aead;

    unsigned long align = crypto_aead_alignmask(aead);
    align &= ~(crypto_tfm_ctx_alignment() - 1);
    tfm->crt_aead.reqsize = sizeof(struct aead_request) +
                            ALIGN(crypto_aead_reqsize(aead), crypto_tfm_ctx_alignment()) + align + 16;
    return 0;
}

static void crypto_rfc4106_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct crypto_rfc4106_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_aead(ctx->child);
}

static struct crypto_instance *crypto_rfc4106_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = aead_wrapper_alloc(tb, "rfc4106", sizeof(struct crypto_aead_spawn));
    if (IS_ERR(inst))
        return inst;
    inst->alg.cra_ctxsize = sizeof(struct crypto_rfc4106_ctx);
    inst->alg.cra_init = crypto_rfc4106_init_tfm;
    inst->alg.cra_exit = crypto_rfc4106_exit_tfm;
    inst->alg.cra_aead.setkey = crypto_rfc4106_setkey;
    inst->alg.cra_aead.setauthsize = crypto_rfc4106_setauthsize;
    inst->alg.cra_aead.encrypt = crypto_rfc4106_encrypt;
    inst->alg.cra_aead.decrypt = crypto_rfc4106_decrypt;
    return inst;
}

static void crypto_rfc4106_free(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}

static struct crypto_template crypto_rfc4106_tmpl = {
    .alloc = crypto_rfc4106_alloc,
    .free = crypto_rfc4106_free,
    .name = "rfc4106",
};

/* RFC 4543: GMAC, everything authenticated, nothing encrypted. */
static inline struct crypto_rfc4543_req_ctx *crypto_rfc4543_reqctx(struct aead_request *req)
{
    unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    return (struct crypto_rfc4543_req_ctx *)ALIGN((unsigned long)aead_request_ctx(req), align + 1);
}

static int crypto_rfc4543_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(parent);
    struct crypto_aead *child = ctx->child;
    if (keylen < 4)
        return -EINVAL;
    keylen -= 4;
    memcpy(ctx->nonce, key + keylen, 4);
    crypto_aead_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_aead_set_flags(child, crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_aead_setkey(child, key, keylen);
    crypto_aead_set_flags(parent, crypto_aead_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

static int crypto_rfc4543_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
    auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(parent);
    if (authsize != 16)
        return -EINVAL;
    return crypto_aead_setauthsize(ctx->child, authsize);
}

static void crypto_rfc4543_done(struct crypto_async_request *areq, int err)
{
    auto *req = (struct aead_request *)areq->data;
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    struct crypto_rfc4543_req_ctx *rctx = crypto_rfc4543_reqctx(req);
    if (!err && rctx->subreq.cryptlen == 0)
        scatterwalk_map_and_copy(rctx->auth_tag, req->dst, req->cryptlen, crypto_aead_authsize(aead), 1);
    aead_request_complete(req, err);
}

static struct aead_request *crypto_rfc4543_crypt(struct aead_request *req, bool enc)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(aead);
    struct crypto_rfc4543_req_ctx *rctx = crypto_rfc4543_reqctx(req);
    struct aead_request *subreq = &rctx->subreq;
    struct scatterlist *src = req->src;
    struct scatterlist *cipher = rctx->cipher;
    struct scatterlist *payload = rctx->payload;
    struct scatterlist *assoc = rctx->assoc;
    unsigned int authsize = crypto_aead_authsize(aead);
    unsigned int assoclen = req->assoclen;
    struct page *srcp;
    u8 *vsrc;
    u8 *iv = (u8 *)ALIGN((unsigned long)(rctx + 1) + crypto_aead_reqsize(ctx->child),
                         (unsigned long)crypto_aead_alignmask(ctx->child) + 1);

    memcpy(iv, ctx->nonce, 4);
    memcpy(iv + 4, req->iv, 8);

    if (enc)
        memset(rctx->auth_tag, 0, authsize);
    else
        scatterwalk_map_and_copy(rctx->auth_tag, src, req->cryptlen - authsize, authsize, 0);

    sg_init_one(cipher, rctx->auth_tag, authsize);

    /* The IV followed by the payload; one entry when they are adjacent. */
    srcp = sg_page(src);
    vsrc = (u8 *)page_address(srcp) + src->offset;
    sg_init_table(payload, 2);
    sg_set_buf(payload, req->iv, 8);
    if (req->iv + 8 == vsrc) {
        payload->length += src->length;
        struct scatterlist *next = sg_next(src);
        if (next)
            scatterwalk_sg_chain(payload, 2, next);
        else
            sg_mark_end(payload);
    } else {
        scatterwalk_sg_chain(payload, 2, src);
    }
    assoclen += 8 + req->cryptlen - (enc ? 0 : authsize);

    if (req->assoc->length == req->assoclen) {
        sg_init_table(assoc, 2);
        sg_set_page(assoc, sg_page(req->assoc), req->assoc->length, req->assoc->offset);
    } else {
        /* Scattered associated data is gathered into the request. */
        scatterwalk_map_and_copy(rctx->assocbuf, req->assoc, 0, req->assoclen, 0);
        sg_init_table(assoc, 2);
        sg_set_buf(assoc, rctx->assocbuf, req->assoclen);
    }
    scatterwalk_sg_chain(assoc, 2, payload);

    aead_request_set_tfm(subreq, ctx->child);
    aead_request_set_callback(subreq, req->base.flags, crypto_rfc4543_done, req);
    aead_request_set_crypt(subreq, cipher, cipher, enc ? 0 : authsize, iv);
    aead_request_set_assoc(subreq, assoc, assoclen);
    return subreq;
}

static int crypto_rfc4543_copy_src_to_dst(struct aead_request *req, bool enc)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_rfc4543_ctx *)crypto_aead_ctx(aead);
    unsigned int authsize = crypto_aead_authsize(aead);
    unsigned int nbytes = req->cryptlen - (enc ? 0 : authsize);
    struct blkcipher_desc desc = {.tfm = ctx->null, .info = nullptr, .flags = 0};
    return crypto_blkcipher_encrypt(&desc, req->dst, req->src, nbytes);
}

static int crypto_rfc4543_encrypt(struct aead_request *req)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    struct crypto_rfc4543_req_ctx *rctx = crypto_rfc4543_reqctx(req);
    int err;

    if (req->src != req->dst) {
        err = crypto_rfc4543_copy_src_to_dst(req, true);
        if (err)
            return err;
    }
    if (req->assoc->length != req->assoclen && req->assoclen > sizeof(rctx->assocbuf))
        return -EINVAL;
    struct aead_request *subreq = crypto_rfc4543_crypt(req, true);
    err = crypto_aead_encrypt(subreq);
    if (err)
        return err;
    scatterwalk_map_and_copy(rctx->auth_tag, req->dst, req->cryptlen, crypto_aead_authsize(aead), 1);
    return 0;
}

static int crypto_rfc4543_decrypt(struct aead_request *req)
{
    struct crypto_rfc4543_req_ctx *rctx = crypto_rfc4543_reqctx(req);
    int err;
    if (req->cryptlen < crypto_aead_authsize(crypto_aead_reqtfm(req)))
        return -EINVAL;
    if (req->src != req->dst) {
        err = crypto_rfc4543_copy_src_to_dst(req, false);
        if (err)
            return err;
    }
    if (req->assoc->length != req->assoclen && req->assoclen > sizeof(rctx->assocbuf))
        return -EINVAL;
    return crypto_aead_decrypt(crypto_rfc4543_crypt(req, false));
}

static int crypto_rfc4543_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *ictx = (struct crypto_rfc4543_instance_ctx *)crypto_instance_ctx(inst);
    auto *ctx = (struct crypto_rfc4543_ctx *)crypto_tfm_ctx(tfm);

    struct crypto_aead *aead = crypto_spawn_aead(&ictx->aead);
    if (IS_ERR(aead))
        return (int)PTR_ERR(aead);
    auto *null = (struct crypto_blkcipher *)crypto_spawn_blkcipher(&ictx->null.base);
    if (IS_ERR(null)) {
        crypto_free_aead(aead);
        return (int)PTR_ERR(null);
    }
    ctx->child = aead;
    ctx->null = null;

    unsigned long align = crypto_aead_alignmask(aead);
    align &= ~(crypto_tfm_ctx_alignment() - 1);
    tfm->crt_aead.reqsize = sizeof(struct crypto_rfc4543_req_ctx) +
                            ALIGN(crypto_aead_reqsize(aead), crypto_tfm_ctx_alignment()) + align + 16;
    return 0;
}

static void crypto_rfc4543_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct crypto_rfc4543_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_aead(ctx->child);
    crypto_free_blkcipher(ctx->null);
}

static struct crypto_instance *crypto_rfc4543_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst =
        aead_wrapper_alloc(tb, "rfc4543", sizeof(struct crypto_rfc4543_instance_ctx));
    if (IS_ERR(inst))
        return inst;

    /* The payload is copied by the null cipher, always synchronously. */
    auto *ctx = (struct crypto_rfc4543_instance_ctx *)crypto_instance_ctx(inst);
    crypto_set_skcipher_spawn(&ctx->null, inst);
    int err = crypto_grab_skcipher(&ctx->null, "ecb(cipher_null)", 0, CRYPTO_ALG_ASYNC);
    if (err) {
        crypto_drop_aead(&ctx->aead);
        kfree(inst);
        return (struct crypto_instance *)ERR_PTR(err);
    }

    inst->alg.cra_ctxsize = sizeof(struct crypto_rfc4543_ctx);
    inst->alg.cra_init = crypto_rfc4543_init_tfm;
    inst->alg.cra_exit = crypto_rfc4543_exit_tfm;
    inst->alg.cra_aead.setkey = crypto_rfc4543_setkey;
    inst->alg.cra_aead.setauthsize = crypto_rfc4543_setauthsize;
    inst->alg.cra_aead.encrypt = crypto_rfc4543_encrypt;
    inst->alg.cra_aead.decrypt = crypto_rfc4543_decrypt;
    return inst;
}

static void crypto_rfc4543_free(struct crypto_instance *inst)
{
    auto *ctx = (struct crypto_rfc4543_instance_ctx *)crypto_instance_ctx(inst);
    crypto_drop_aead(&ctx->aead);
    crypto_drop_skcipher(&ctx->null);
    kfree(inst);
}

static struct crypto_template crypto_rfc4543_tmpl = {
    .alloc = crypto_rfc4543_alloc,
    .free = crypto_rfc4543_free,
    .name = "rfc4543",
};

extern "C" int crypto_gcm_module_init(void)
{
    struct crypto_template *tmpls[] = {&crypto_gcm_base_tmpl, &crypto_gcm_tmpl, &crypto_rfc4106_tmpl,
                                       &crypto_rfc4543_tmpl};
    gcm_zeroes = (u8 *)kzalloc(16, GFP_KERNEL);
    if (!gcm_zeroes)
        return -ENOMEM;
    for (unsigned i = 0; i < ARRAY_SIZE(tmpls); i++) {
        int err = crypto_register_template(tmpls[i]);
        if (err) {
            while (i--)
                crypto_unregister_template(tmpls[i]);
            kfree(gcm_zeroes);
            gcm_zeroes = nullptr;
            return err;
        }
    }
    return 0;
}

extern "C" void crypto_gcm_module_exit(void)
{
    kfree(gcm_zeroes);
    crypto_unregister_template(&crypto_rfc4543_tmpl);
    crypto_unregister_template(&crypto_rfc4106_tmpl);
    crypto_unregister_template(&crypto_gcm_tmpl);
    crypto_unregister_template(&crypto_gcm_base_tmpl);
}
device_initcall(crypto_gcm_module_init);
