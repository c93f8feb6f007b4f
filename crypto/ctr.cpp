/* The "ctr" template (the whole cipher block as a big-endian counter) and
 * the "rfc3686" counter-block layout over an inner counter mode. */
#include <crypto/internal/skcipher.h>
#include <crypto/ctr.h>
#include "internal.h"

struct crypto_rfc3686_ctx {
    struct crypto_ablkcipher *child;
    u8 nonce[CTR_RFC3686_NONCE_SIZE];
};

struct crypto_rfc3686_req_ctx {
    u8 iv[CTR_RFC3686_BLOCK_SIZE];
    struct ablkcipher_request subreq CRYPTO_MINALIGN_ATTR;
};

/* The message tail shorter than a block: one keystream block, partly used. */
static void crypto_ctr_crypt_final(struct blkcipher_walk *walk, struct crypto_cipher *tfm)
{
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned long alignmask = crypto_cipher_alignmask(tfm);
    u8 *ctrblk = walk->iv;
    u8 tmp[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
    u8 *keystream = (u8 *)ALIGN((unsigned long)tmp, alignmask + 1);
    u8 *src = walk->src.virt.addr;
    u8 *dst = walk->dst.virt.addr;
    unsigned int nbytes = walk->nbytes;

    crypto_cipher_encrypt_one(tfm, keystream, ctrblk);
    crypto_xor(keystream, src, nbytes);
    memcpy(dst, keystream, nbytes);
    crypto_inc(ctrblk, bsize);
}

static unsigned int crypto_ctr_crypt_segment(struct blkcipher_walk *walk, struct crypto_cipher *tfm)
{
    void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = crypto_cipher_alg(tfm)->cia_encrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    u8 *ctrblk = walk->iv;
    u8 *src = walk->src.virt.addr;
    u8 *dst = walk->dst.virt.addr;
    unsigned int nbytes = walk->nbytes;

    do {
        fn(crypto_cipher_tfm(tfm), dst, ctrblk);
        crypto_xor(dst, src, bsize);
        crypto_inc(ctrblk, bsize);
        src += bsize;
        dst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    return nbytes;
}

static unsigned int crypto_ctr_crypt_inplace(struct blkcipher_walk *walk, struct crypto_cipher *tfm)
{
    void (*fn)(struct crypto_tfm *, u8 *, const u8 *) = crypto_cipher_alg(tfm)->cia_encrypt;
    unsigned int bsize = crypto_cipher_blocksize(tfm);
    unsigned long alignmask = crypto_cipher_alignmask(tfm);
    unsigned int nbytes = walk->nbytes;
    u8 *ctrblk = walk->iv;
    u8 *src = walk->src.virt.addr;
    u8 tmp[MAX_CIPHER_BLOCKSIZE + MAX_CIPHER_ALIGNMASK];
    u8 *keystream = (u8 *)ALIGN((unsigned long)tmp, alignmask + 1);

    do {
        fn(crypto_cipher_tfm(tfm), keystream, ctrblk);
        crypto_xor(src, keystream, bsize);
        crypto_inc(ctrblk, bsize);
        src += bsize;
    } while ((nbytes -= bsize) >= bsize);
    return nbytes;
}

static int crypto_ctr_crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                            unsigned int nbytes)
{
    struct blkcipher_walk walk;
    struct crypto_blkcipher *tfm = desc->tfm;
    auto *ctx = (struct crypto_child_cipher_ctx *)crypto_blkcipher_ctx(tfm);
    struct crypto_cipher *child = ctx->child;
    unsigned int bsize = crypto_cipher_blocksize(child);

    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt_block(desc, &walk, bsize);

    while (walk.nbytes >= bsize) {
        if (walk.src.virt.addr == walk.dst.virt.addr)
            nbytes = crypto_ctr_crypt_inplace(&walk, child);
        else
            nbytes = crypto_ctr_crypt_segment(&walk, child);
        err = blkcipher_walk_done(desc, &walk, (int)nbytes);
    }

    if (walk.nbytes) {
        crypto_ctr_crypt_final(&walk, child);
        err = blkcipher_walk_done(desc, &walk, 0);
    }
    return err;
}

static struct crypto_instance *crypto_ctr_alloc(struct rtattr **tb)
{
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
    if (err)
        return (struct crypto_instance *)ERR_PTR(err);
    struct crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg))
        return (struct crypto_instance *)ERR_CAST(alg);

    struct crypto_instance *inst;
    /* The counter is incremented a 32-bit word at a time. */
    err = -EINVAL;
    if (alg->cra_blocksize < 4 || (alg->cra_blocksize % 4)) {
        inst = (struct crypto_instance *)ERR_PTR(err);
        goto out_put_alg;
    }

    inst = crypto_alloc_instance("ctr", alg);
    if (IS_ERR(inst))
        goto out_put_alg;

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = 1;
    inst->alg.cra_alignmask = alg->cra_alignmask | (__alignof__(u32) - 1);
    inst->alg.cra_type = &crypto_blkcipher_type;
    inst->alg.cra_blkcipher.ivsize = alg->cra_blocksize;
    inst->alg.cra_blkcipher.min_keysize = alg->cra_cipher.cia_min_keysize;
    inst->alg.cra_blkcipher.max_keysize = alg->cra_cipher.cia_max_keysize;
    inst->alg.cra_blkcipher.geniv = "chainiv";
    inst->alg.cra_ctxsize = sizeof(struct crypto_child_cipher_ctx);
    inst->alg.cra_init = crypto_child_cipher_init_tfm;
    inst->alg.cra_exit = crypto_child_cipher_exit_tfm;
    inst->alg.cra_blkcipher.setkey = crypto_child_cipher_setkey;
    inst->alg.cra_blkcipher.encrypt = crypto_ctr_crypt;
    inst->alg.cra_blkcipher.decrypt = crypto_ctr_crypt;

out_put_alg:
    crypto_mod_put(alg);
    return inst;
}

static struct crypto_template crypto_ctr_tmpl = {
    .alloc = crypto_ctr_alloc,
    .free = crypto_child_cipher_free,
    .name = "ctr",
};

static int crypto_rfc3686_setkey(struct crypto_ablkcipher *parent, const u8 *key, unsigned int keylen)
{
    auto *ctx = (struct crypto_rfc3686_ctx *)crypto_ablkcipher_ctx(parent);
    struct crypto_ablkcipher *child = ctx->child;

    /* The nonce is the last 4 bytes of the key material. */
    if (keylen < CTR_RFC3686_NONCE_SIZE)
        return -EINVAL;
    memcpy(ctx->nonce, key + (keylen - CTR_RFC3686_NONCE_SIZE), CTR_RFC3686_NONCE_SIZE);
    keylen -= CTR_RFC3686_NONCE_SIZE;

    crypto_ablkcipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_ablkcipher_set_flags(child, crypto_ablkcipher_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_ablkcipher_setkey(child, key, keylen);
    crypto_ablkcipher_set_flags(parent, crypto_ablkcipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

static int crypto_rfc3686_crypt(struct ablkcipher_request *req)
{
    struct crypto_ablkcipher *tfm = crypto_ablkcipher_reqtfm(req);
    auto *ctx = (struct crypto_rfc3686_ctx *)crypto_ablkcipher_ctx(tfm);
    struct crypto_ablkcipher *child = ctx->child;
    unsigned long align = crypto_ablkcipher_alignmask(tfm);
    auto *rctx = (struct crypto_rfc3686_req_ctx *)ALIGN((unsigned long)ablkcipher_request_ctx(req),
                                                        align + 1);
    struct ablkcipher_request *subreq = &rctx->subreq;
    u8 *iv = rctx->iv;

    memcpy(iv, ctx->nonce, CTR_RFC3686_NONCE_SIZE);
    memcpy(iv + CTR_RFC3686_NONCE_SIZE, req->info, CTR_RFC3686_IV_SIZE);
    /* The block counter starts at 1. */
    put_unaligned_be32(1, iv + CTR_RFC3686_NONCE_SIZE + CTR_RFC3686_IV_SIZE);

    ablkcipher_request_set_tfm(subreq, child);
    ablkcipher_request_set_callback(subreq, req->base.flags, req->base.complete, req->base.data);
    ablkcipher_request_set_crypt(subreq, req->src, req->dst, req->nbytes, iv);
    return crypto_ablkcipher_encrypt(subreq);
}

static int crypto_rfc3686_init_tfm(struct crypto_tfm *tfm)
{
    struct crypto_instance *inst = crypto_tfm_alg_instance(tfm);
    auto *spawn = (struct crypto_skcipher_spawn *)crypto_instance_ctx(inst);
    auto *ctx = (struct crypto_rfc3686_ctx *)crypto_tfm_ctx(tfm);
    struct crypto_ablkcipher *cipher = crypto_spawn_skcipher(spawn);
    if (IS_ERR(cipher))
        return (int)PTR_ERR(cipher);
    ctx->child = cipher;

    unsigned long align = crypto_tfm_alg_alignmask(tfm);
    align &= ~(crypto_tfm_ctx_alignment() - 1);
    tfm->crt_ablkcipher.reqsize =
        align + sizeof(struct crypto_rfc3686_req_ctx) + crypto_ablkcipher_reqsize(cipher);
    return 0;
}

static void crypto_rfc3686_exit_tfm(struct crypto_tfm *tfm)
{
    auto *ctx = (struct crypto_rfc3686_ctx *)crypto_tfm_ctx(tfm);
    crypto_free_ablkcipher(ctx->child);
}

static struct crypto_instance *crypto_rfc3686_alloc(struct rtattr **tb)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);
    if ((algt->type ^ CRYPTO_ALG_TYPE_BLKCIPHER) & algt->mask)
        return (struct crypto_instance *)ERR_PTR(-EINVAL);

    const char *cipher_name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(cipher_name))
        return (struct crypto_instance *)ERR_CAST(cipher_name);

    auto *inst = (struct crypto_instance *)kzalloc(sizeof(struct crypto_instance) + sizeof(struct crypto_skcipher_spawn),
                                                   GFP_KERNEL);
    if (!inst)
        return (struct crypto_instance *)ERR_PTR(-ENOMEM);

    auto *spawn = (struct crypto_skcipher_spawn *)crypto_instance_ctx(inst);
    crypto_set_skcipher_spawn(spawn, inst);
    int err = crypto_grab_skcipher(spawn, cipher_name, 0, crypto_requires_sync(algt->type, algt->mask));
    if (err)
        goto err_free_inst;

    {
        struct crypto_alg *alg = crypto_skcipher_spawn_alg(spawn);
        bool sync = (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER;
        unsigned int ivsize = sync ? alg->cra_blkcipher.ivsize : alg->cra_ablkcipher.ivsize;
        unsigned int min_keysize = sync ? alg->cra_blkcipher.min_keysize : alg->cra_ablkcipher.min_keysize;
        unsigned int max_keysize = sync ? alg->cra_blkcipher.max_keysize : alg->cra_ablkcipher.max_keysize;

        /* The inner mode must be a counter mode over a 16-byte block. */
        err = -EINVAL;
        if (ivsize != CTR_RFC3686_BLOCK_SIZE || alg->cra_blocksize != 1)
            goto err_drop_spawn;

        err = -ENAMETOOLONG;
        if (!crypto_compose_name(inst->alg.cra_name, "rfc3686", alg->cra_name) ||
            !crypto_compose_name(inst->alg.cra_driver_name, "rfc3686", alg->cra_driver_name))
            goto err_drop_spawn;

        inst->alg.cra_priority = alg->cra_priority;
        inst->alg.cra_blocksize = 1;
        inst->alg.cra_alignmask = alg->cra_alignmask;
        inst->alg.cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER | (alg->cra_flags & CRYPTO_ALG_ASYNC);
        inst->alg.cra_type = &crypto_ablkcipher_type;
        inst->alg.cra_ablkcipher.ivsize = CTR_RFC3686_IV_SIZE;
        inst->alg.cra_ablkcipher.min_keysize = min_keysize + CTR_RFC3686_NONCE_SIZE;
        inst->alg.cra_ablkcipher.max_keysize = max_keysize + CTR_RFC3686_NONCE_SIZE;
        inst->alg.cra_ablkcipher.geniv = "seqiv";
        inst->alg.cra_ablkcipher.setkey = crypto_rfc3686_setkey;
        inst->alg.cra_ablkcipher.encrypt = crypto_rfc3686_crypt;
        inst->alg.cra_ablkcipher.decrypt = crypto_rfc3686_crypt;
        inst->alg.cra_ctxsize = sizeof(struct crypto_rfc3686_ctx);
        inst->alg.cra_init = crypto_rfc3686_init_tfm;
        inst->alg.cra_exit = crypto_rfc3686_exit_tfm;
    }
    return inst;

err_drop_spawn:
    crypto_drop_skcipher(spawn);
err_free_inst:
    kfree(inst);
    return (struct crypto_instance *)ERR_PTR(err);
}

static void crypto_rfc3686_free(struct crypto_instance *inst)
{
    crypto_drop_skcipher((struct crypto_skcipher_spawn *)crypto_instance_ctx(inst));
    kfree(inst);
}

static struct crypto_template crypto_rfc3686_tmpl = {
    .alloc = crypto_rfc3686_alloc,
    .free = crypto_rfc3686_free,
    .name = "rfc3686",
};

extern "C" int crypto_ctr_module_init(void)
{
    int err = crypto_register_template(&crypto_ctr_tmpl);
    if (err)
        return err;
    err = crypto_register_template(&crypto_rfc3686_tmpl);
    if (err)
        crypto_unregister_template(&crypto_ctr_tmpl);
    return err;
}

extern "C" void crypto_ctr_module_exit(void)
{
    crypto_unregister_template(&crypto_rfc3686_tmpl);
    crypto_unregister_template(&crypto_ctr_tmpl);
}
device_initcall(crypto_ctr_module_init);
