/* Counter with CBC-MAC as an AEAD ("ccm", "ccm_base") from a 16-byte-block
 * cipher and a counter mode over it, and the IPsec wrapper "rfc4309". The
 * MAC runs in the caller's context; the counter mode may complete later. */
#include <crypto/internal/aead.h>
#include <crypto/internal/skcipher.h>
#include "internal.h"

struct ccm_instance_ctx {
    struct crypto_skcipher_spawn ctr;
    struct crypto_spawn cipher;
};

struct crypto_ccm_ctx {
    struct crypto_cipher *cipher;
    struct crypto_ablkcipher *ctr;
};

struct crypto_rfc4309_ctx {
    struct crypto_aead *child;
    u8 nonce[3];
};

struct crypto_ccm_req_priv_ctx {
    u8 odata[16];
    u8 idata[16];
    u8 auth_tag[16];
    u32 ilen;
    u32 flags;
    struct scatterlist src[2];
    struct scatterlist dst[2];
    struct ablkcipher_request abreq;
};

static inline struct crypto_ccm_req_priv_ctx *crypto_ccm_reqctx(struct aead_request *req)
{
    unsigned long align = crypto_aead_alignmask(crypto_aead_reqtfm(req));
    return (struct crypto_ccm_req_priv_ctx *)ALIGN((unsigned long)aead_request_ctx(req), align + 1);
}

/* The message length into the csize-byte length field at block. */
static int set_msg_len(u8 *block, unsigned int msglen, unsigned int csize)
{
    u8 data[4];
    memset(block, 0, csize);
    if (csize < 4 && msglen > (1u << (8 * csize)) - 1)
        return -EOVERFLOW;
    put_unaligned_be32(msglen, data);
    if (csize >= 4)
        memcpy(block + csize - 4, data, 4);
    else
        memcpy(block, data + 4 - csize, csize);
    return 0;
}

static int crypto_ccm_setkey(struct crypto_aead *aead, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
    struct crypto_ablkcipher *ctr = ctx->ctr;
    struct crypto_cipher *tfm = ctx->cipher;
    int err;

    crypto_ablkcipher_clear_flags(ctr, CRYPTO_TFM_REQ_MASK);
    crypto_ablkcipher_set_flags(ctr, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
    err = crypto_ablkcipher_setkey(ctr, key, keylen);
    crypto_aead_set_flags(aead, crypto_ablkcipher_get_flags(ctr) & CRYPTO_TFM_RES_MASK);
    if (err)
        return err;

    crypto_cipher_clear_flags(tfm, CRYPTO_TFM_REQ_MASK);
    crypto_cipher_set_flags(tfm, crypto_aead_get_flags(aead) & CRYPTO_TFM_REQ_MASK);
    err = crypto_cipher_setkey(tfm, key, keylen);
    crypto_aead_set_flags(aead, crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_MASK);
    return err;
}

static int crypto_ccm_setauthsize(struct crypto_aead *, unsigned int authsize)
{
    switch (authsize) {
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 14:
    case 16:
        return 0;
    default:
        return -EINVAL;
    }
}

static int format_input(u8 *info, struct aead_request *req, unsigned int cryptlen)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    unsigned int lp = req->iv[0];
    unsigned int l = lp + 1;
    unsigned int m = crypto_aead_authsize(aead);

    memcpy(info, req->iv, 16);
    /* Flags byte: the tag size and whether associated data follows. */
    *info |= (u8)(8 * ((m - 2) / 2));
    if (req->assoclen)
        *info |= 64;
    return set_msg_len(info + 16 - l, cryptlen, l);
}

static int format_adata(u8 *adata, unsigned int a)
{
    int len = 0;
    /* Lengths below 0xff00 take two bytes; longer ones are marked ff fe. */
    if (a < 65280) {
        adata[0] = (u8)(a >> 8);
        adata[1] = (u8)a;
        len = 2;
    } else {
        adata[0] = 0xff;
        adata[1] = 0xfe;
        put_unaligned_be32(a, adata + 2);
        len = 6;
    }
    return len;
}

static void compute_mac(struct crypto_cipher *tfm, u8 *data, int n, struct crypto_ccm_req_priv_ctx *pctx)
{
    unsigned int bs = 16;
    u8 *odata = pctx->odata;
    u8 *idata = pctx->idata;
    int datalen, getlen;

    datalen = n;
    /* First complete the partial block held from before. */
    getlen = bs - pctx->ilen;
    if (datalen >= getlen) {
        memcpy(idata + pctx->ilen, data, getlen);
        crypto_xor(odata, idata, bs);
        crypto_cipher_encrypt_one(tfm, odata, odata);
        datalen -= getlen;
        data += getlen;
        pctx->ilen = 0;
    }

    while (datalen >= (int)bs) {
        crypto_xor(odata, data, bs);
        crypto_cipher_encrypt_one(tfm, odata, odata);
        datalen -= bs;
        data += bs;
    }

    if (datalen) {
        memcpy(idata + pctx->ilen, data, datalen);
        pctx->ilen += datalen;
    }
}

static void get_data_to_compute(struct crypto_cipher *tfm, struct crypto_ccm_req_priv_ctx *pctx,
                                struct scatterlist *sg, unsigned int len)
{
    struct scatter_walk walk;
    u8 *data_src;
    int n;

    scatterwalk_start(&walk, sg);
    while (len) {
        n = scatterwalk_clamp(&walk, len);
        if (!n) {
            scatterwalk_start(&walk, sg_next(walk.sg));
            n = scatterwalk_clamp(&walk, len);
        }
        data_src = (u8 *)scatterwalk_map(&walk);
        compute_mac(tfm, data_src, n, pctx);
        len -= n;
        scatterwalk_unmap(data_src);
        scatterwalk_advance(&walk, n);
        scatterwalk_done(&walk, 0, len);
        if (len)
            crypto_yield(pctx->flags);
    }

    /* The data ends a block of its own, padded with zeros. */
    if (pctx->ilen) {
        int padlen = 16 - pctx->ilen;
        memset(pctx->idata + pctx->ilen, 0, padlen);
        crypto_xor(pctx->odata, pctx->idata, 16);
        crypto_cipher_encrypt_one(tfm, pctx->odata, pctx->odata);
    }
    pctx->ilen = 0;
}

static int crypto_ccm_auth(struct aead_request *req, struct scatterlist *plain, unsigned int cryptlen)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
    struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
    struct crypto_cipher *cipher = ctx->cipher;
    unsigned int assoclen = req->assoclen;
    u8 *odata = pctx->odata;
    u8 *idata = pctx->idata;

    int err = format_input(odata, req, cryptlen);
    if (err)
        return err;

    crypto_cipher_encrypt_one(cipher, odata, odata);

    if (assoclen) {
        pctx->ilen = format_adata(idata, assoclen);
        get_data_to_compute(cipher, pctx, req->assoc, req->assoclen);
    } else {
        pctx->ilen = 0;
    }

    if (cryptlen)
        get_data_to_compute(cipher, pctx, plain, cryptlen);
    return 0;
}

static void crypto_ccm_encrypt_done(struct crypto_async_request *areq, int err)
{
    auto *req = (struct aead_request *)areq->data;
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
    u8 *odata = pctx->odata;
    if (!err)
        scatterwalk_map_and_copy(odata, req->dst, req->cryptlen, crypto_aead_authsize(aead), 1);
    aead_request_complete(req, err);
}

static inline int crypto_ccm_check_iv(const u8 *iv)
{
    /* L' of 1 to 7: a length field of 2 to 8 bytes. */
    if (1 > iv[0] || iv[0] > 7)
        return -EINVAL;
    return 0;
}

static void crypto_ccm_chain(struct crypto_ccm_req_priv_ctx *pctx, struct scatterlist *head, u8 *block,
                             struct scatterlist *list)
{
    (void)pctx;
    sg_init_table(head, 2);
    sg_set_buf(head, block, 16);
    scatterwalk_sg_chain(head, 2, list);
}

static int crypto_ccm_encrypt(struct aead_request *req)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
    struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
    struct ablkcipher_request *abreq = &pctx->abreq;
    struct scatterlist *dst;
    unsigned int cryptlen = req->cryptlen;
    u8 *odata = pctx->odata;
    u8 *iv = req->iv;
    int err;

    err = crypto_ccm_check_iv(iv);
    if (err)
        return err;

    pctx->flags = req->base.flags;
    err = crypto_ccm_auth(req, req->src, cryptlen);
    if (err)
        return -EOVERFLOW;

    /* Counter 0 encrypts the MAC, 1 onwards the message. */
    memset(iv + 15 - iv[0], 0, iv[0] + 1);

    crypto_ccm_chain(pctx, pctx->src, odata, req->src);
    dst = pctx->src;
    if (req->src != req->dst) {
        crypto_ccm_chain(pctx, pctx->dst, odata, req->dst);
        dst = pctx->dst;
    }

    ablkcipher_request_set_tfm(abreq, ctx->ctr);
    ablkcipher_request_set_callback(abreq, pctx->flags, crypto_ccm_encrypt_done, req);
    ablkcipher_request_set_crypt(abreq, pctx->src, dst, cryptlen + 16, iv);
    err = crypto_ablkcipher_encrypt(abreq);
    if (err)
        return err;

    scatterwalk_map_and_copy(odata, req->dst, cryptlen, crypto_aead_authsize(aead), 1);
    return err;
}

static int crypto_ccm_verify(struct aead_request *req, unsigned int cryptlen)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
    unsigned int authsize = crypto_aead_authsize(aead);
    if (crypto_ccm_auth(req, req->dst, cryptlen))
        return -EOVERFLOW;
    if (crypto_memneq(pctx->auth_tag, pctx->odata, authsize))
        return -EBADMSG;
    return 0;
}

static void crypto_ccm_decrypt_done(struct crypto_async_request *areq, int err)
{
    auto *req = (struct aead_request *)areq->data;
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    if (!err)
        err = crypto_ccm_verify(req, req->cryptlen - crypto_aead_authsize(aead));
    aead_request_complete(req, err);
}

static int crypto_ccm_decrypt(struct aead_request *req)
{
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_ccm_ctx *)crypto_aead_ctx(aead);
    struct crypto_ccm_req_priv_ctx *pctx = crypto_ccm_reqctx(req);
    struct ablkcipher_request *abreq = &pctx->abreq;
    struct scatterlist *dst;
    unsigned int authsize = crypto_aead_authsize(aead);
    unsigned int cryptlen = req->cryptlen;
    u8 *authtag = pctx->auth_tag;
    u8 *iv = req->iv;
    int err;

    if (cryptlen < authsize)
        return -EINVAL;
    cryptlen -= authsize;

    err = crypto_ccm_check_iv(iv);
    if (err)
        return err;

    pctx->flags = req->base.flags;
    scatterwalk_map_and_copy(authtag, req->src, cryptlen, authsize, 0);

    memset(iv + 15 - iv[0], 0, iv[0] + 1);

    crypto_ccm_chain(pctx, pctx->src, authtag, req->src);
    dst = pctx->src;
    if (req->src != req->dst) {
        crypto_ccm_chain(pctx, pctx->dst, authtag, req->dst);
        dst = pctx->dst;
    }

    ablkcipher_request_set_tfm(abreq, ctx->ctr);
    ablkcipher_request_set_callback(abreq, pctx->flags, crypto_ccm_decrypt_done, req);
    ablkcipher_request_set_crypt(abreq, pctx->src, dst, cryptlen + 16, iv);
    err = crypto_ablkcipher_decrypt(abreq);
    if (err)
        return err;
    return crypto_ccm_verify(req, cryptlen);
}

static int crypto_ccm_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *ictx = (struct ccm_instance_ctx *)crypto_instance_ctx(inst);
    auto *ctx = (struct crypto_ccm_ctx *)crypto_tfm_ctx(tfm);

    struct crypto_cipher *cipher = crypto_spawn_cipher(&ictx->cipher);
    if (IS_ERR(cipher))
        return (int)PTR_ERR(cipher);
    struct crypto_ablkcipher *ctr = crypto_spawn_skcipher(&ictx->ctr);
    if (IS_ERR(ctr)) {
        crypto_free_cipher(cipher);
        return (int)PTR_ERR(ctr);
    }
    ctx->cipher = cipher;
    ctx->ctr = ctr;

    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    align &= ~(crypto_tfm_ctx_alignment() - 1);
    tfm->crt_aead.reqsize = align + sizeof(struct crypto_ccm_req_priv_ctx) + crypto_ablkcipher_reqsize(ctr);
    return 0;
}

static void crypto_ccm_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct crypto_ccm_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_cipher(ctx->cipher);
    crypto_free_ablkcipher(ctx->ctr);
}

static struct crypto_instance *crypto_ccm_alloc_common(struct rtattr **tb, const char *full_name,
                                                       const char *ctr_name, const char *cipher_name)
{
    struct crypto_attr_type *algt;
    struct crypto_instance *inst;
    struct crypto_alg *ctr;
    struct crypto_alg *cipher;
    struct ccm_instance_ctx *ictx;
    int err;

    algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    if ((algt->type ^ CRYPTO_ALG_TYPE_AEAD) & algt->mask)
        return (struct crypto_instance *)ERR_PTR(-EINVAL);

    cipher = crypto_alg_mod_lookup(cipher_name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(cipher))
        return (struct crypto_instance *)ERR_CAST(cipher);

    err = -EINVAL;
    if (cipher->cra_blocksize != 16)
        goto out_put_cipher;

    inst = (struct crypto_instance *)kzalloc(sizeof(*inst) + sizeof(*ictx), GFP_KERNEL);
    err = -ENOMEM;
    if (!inst)
        goto out_put_cipher;

    ictx = (struct ccm_instance_ctx *)crypto_instance_ctx(inst);
    err = crypto_init_spawn(&ictx->cipher, cipher, inst, CRYPTO_ALG_TYPE_MASK);
    if (err)
        goto err_free_inst;

    crypto_set_skcipher_spawn(&ictx->ctr, inst);
    err = crypto_grab_skcipher(&ictx->ctr, ctr_name, 0, crypto_requires_sync(algt->type, algt->mask));
    if (err)
        goto err_drop_cipher;

    ctr = crypto_skcipher_spawn_alg(&ictx->ctr);

    /* A counter mode over a 16-byte block cipher. */
    err = -EINVAL;
    if (ctr->cra_blocksize != 1 || crypto_skcipher_alg_ivsize(ctr) != 16)
        goto err_drop_ctr;

    err = -ENAMETOOLONG;
    if (!crypto_compose_name2(inst->alg.cra_driver_name, "ccm_base", ctr->cra_driver_name,
                              cipher->cra_driver_name))
        goto err_drop_ctr;
    memcpy(inst->alg.cra_name, full_name, CRYPTO_MAX_ALG_NAME);

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_AEAD;
    inst->alg.cra_flags |= ctr->cra_flags & CRYPTO_ALG_ASYNC;
    inst->alg.cra_priority = cipher->cra_priority + ctr->cra_priority;
    inst->alg.cra_blocksize = 1;
    inst->alg.cra_alignmask = cipher->cra_alignmask | ctr->cra_alignmask | (__alignof__(u32) - 1);
    inst->alg.cra_type = &crypto_aead_type;
    inst->alg.cra_aead.ivsize = 16;
    inst->alg.cra_aead.maxauthsize = 16;
    inst->alg.cra_ctxsize = sizeof(struct crypto_ccm_ctx);
    inst->alg.cra_init = crypto_ccm_init_tfm;
    inst->alg.cra_exit = crypto_ccm_exit_tfm;
    inst->alg.cra_aead.setkey = crypto_ccm_setkey;
    inst->alg.cra_aead.setauthsize = crypto_ccm_setauthsize;
    inst->alg.cra_aead.encrypt = crypto_ccm_encrypt;
    inst->alg.cra_aead.decrypt = crypto_ccm_decrypt;

out:
    crypto_mod_put(cipher);
    return inst;

err_drop_ctr:
    crypto_drop_skcipher(&ictx->ctr);
err_drop_cipher:
    crypto_drop_spawn(&ictx->cipher);
err_free_inst:
    kfree(inst);
out_put_cipher:
    inst = (struct crypto_instance *)ERR_PTR(err);
    goto out;
}

static struct crypto_instance *crypto_ccm_alloc(struct rtattr **tb)
{
    const char *cipher_name = crypto_attr_alg_name(tb[1]);
    char ctr_name[CRYPTO_MAX_ALG_NAME];
    char full_name[CRYPTO_MAX_ALG_NAME];
    if (IS_ERR(cipher_name))
        return (struct crypto_instance *)ERR_CAST(cipher_name);
    if (!crypto_compose_name(ctr_name, "ctr", cipher_name) ||
        !crypto_compose_name(full_name, "ccm", cipher_name))
        return (struct crypto_instance *)ERR_PTR(-ENAMETOOLONG);
    return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

static void crypto_ccm_free(struct crypto_instance *inst)
{
    auto *ctx = (struct ccm_instance_ctx *)crypto_instance_ctx(inst);
    crypto_drop_spawn(&ctx->cipher);
    crypto_drop_skcipher(&ctx->ctr);
    kfree(inst);
}

static struct crypto_template crypto_ccm_tmpl = {
    .alloc = crypto_ccm_alloc,
    .free = crypto_ccm_free,
    .name = "ccm",
};

static struct crypto_instance *crypto_ccm_base_alloc(struct rtattr **tb)
{
    const char *ctr_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(ctr_name))
        return (struct crypto_instance *)ERR_CAST(ctr_name);
    const char *cipher_name = crypto_attr_alg_name(tb[2]);
    if (IS_ERR(cipher_name))
        return (struct crypto_instance *)ERR_CAST(cipher_name);
    char full_name[CRYPTO_MAX_ALG_NAME];
    if (!crypto_compose_name2(full_name, "ccm_base", ctr_name, cipher_name))
        return (struct crypto_instance *)ERR_PTR(-ENAMETOOLONG);
    return crypto_ccm_alloc_common(tb, full_name, ctr_name, cipher_name);
}

static struct crypto_template crypto_ccm_base_tmpl = {
    .alloc = crypto_ccm_base_alloc,
    .free = crypto_ccm_free,
    .name = "ccm_base",
};

static int crypto_rfc4309_setkey(struct crypto_aead *parent, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct crypto_rfc4309_ctx *)crypto_aead_ctx(parent);
    struct crypto_aead *child = ctx->child;
    if (keylen < 3)
        return -EINVAL;
    keylen -= 3;
    memcpy(ctx->nonce, key + keylen, 3);
    crypto_aead_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_aead_set_flags(child, crypto_aead_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_aead_setkey(child, key, keylen);
    crypto_aead_set_flags(parent, crypto_aead_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

static int crypto_rfc4309_setauthsize(struct crypto_aead *parent, unsigned int authsize)
{
    auto *ctx = (struct crypto_rfc4309_ctx *)crypto_aead_ctx(parent);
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

static struct aead_request *crypto_rfc4309_crypt(struct aead_request *req)
{
    auto *subreq = (struct aead_request *)aead_request_ctx(req);
    struct crypto_aead *aead = crypto_aead_reqtfm(req);
    auto *ctx = (struct crypto_rfc4309_ctx *)crypto_aead_ctx(aead);
    struct crypto_aead *child = ctx->child;
    u8 *iv = (u8 *)ALIGN((unsigned long)(subreq + 1) + crypto_aead_reqsize(child),
                         (unsigned long)crypto_aead_alignmask(child) + 1);

    /* A length field of 4 bytes. */
    iv[0] = 3;
    memcpy(iv + 1, ctx->nonce, 3);
    memcpy(iv + 4, req->iv, 8);

    aead_request_set_tfm(subreq, child);
    aead_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    aead_request_set_crypt(subreq, req->src, req->dst, req->cryptlen, iv);
    aead_request_set_assoc(subreq, req->assoc, req->assoclen);
    return subreq;
}

static int crypto_rfc4309_encrypt(struct aead_request *req)
{
    return crypto_aead_encrypt(crypto_rfc4309_crypt(req));
}

static int crypto_rfc4309_decrypt(struct aead_request *req)
{
    return crypto_aead_decrypt(crypto_rfc4309_crypt(req));
}

static int crypto_rfc4309_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *spawn = (struct crypto_aead_spawn *)crypto_instance_ctx(inst);
    auto *ctx = (struct crypto_rfc4309_ctx *)crypto_tfm_ctx(tfm);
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

static void crypto_rfc4309_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct crypto_rfc4309_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_aead(ctx->child);
}

static struct crypto_instance *crypto_rfc4309_alloc(struct rtattr **tb)
{
    struct crypto_instance *inst = aead_wrapper_alloc(tb, "rfc4309", sizeof(struct crypto_aead_spawn));
    if (IS_ERR(inst))
        return inst;
    inst->alg.cra_ctxsize = sizeof(struct crypto_rfc4309_ctx);
    inst->alg.cra_init = crypto_rfc4309_init_tfm;
    inst->alg.cra_exit = crypto_rfc4309_exit_tfm;
    inst->alg.cra_aead.setkey = crypto_rfc4309_setkey;
    inst->alg.cra_aead.setauthsize = crypto_rfc4309_setauthsize;
    inst->alg.cra_aead.encrypt = crypto_rfc4309_encrypt;
    inst->alg.cra_aead.decrypt = crypto_rfc4309_decrypt;
    return inst;
}

static void crypto_rfc4309_free(struct crypto_instance *inst)
{
    crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}

static struct crypto_template crypto_rfc4309_tmpl = {
    .alloc = crypto_rfc4309_alloc,
    .free = crypto_rfc4309_free,
    .name = "rfc4309",
};

extern "C" int crypto_ccm_module_init(void)
{
    struct crypto_template *tmpls[] = {&crypto_ccm_base_tmpl, &crypto_ccm_tmpl, &crypto_rfc4309_tmpl};
    for (unsigned i = 0; i < ARRAY_SIZE(tmpls); i++) {
        int err = crypto_register_template(tmpls[i]);
        if (err) {
            while (i--)
                crypto_unregister_template(tmpls[i]);
            return err;
        }
    }
    return 0;
}

extern "C" void crypto_ccm_module_exit(void)
{
    crypto_unregister_template(&crypto_rfc4309_tmpl);
    crypto_unregister_template(&crypto_ccm_tmpl);
    crypto_unregister_template(&crypto_ccm_base_tmpl);
}
device_initcall(crypto_ccm_module_init);
