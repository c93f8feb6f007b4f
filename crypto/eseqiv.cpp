/* The "eseqiv" IV generator, for ciphers whose IV is one block: the IV
 * sent is the encryption, under the salt as IV, of the zero-padded
 * big-endian sequence number, and the message continues that stream. */
#include <crypto/internal/skcipher.h>
#include <crypto/rng.h>
#include "internal.h"

struct eseqiv_request_ctx {
    struct scatterlist src[2];
    struct scatterlist dst[2];
    char tail[];
};

struct eseqiv_ctx {
    spinlock_t lock;
    unsigned int reqoff;
    char salt[];
};

static u8 *eseqiv_tail_iv(struct crypto_ablkcipher *geniv, struct eseqiv_request_ctx *reqctx)
{
    unsigned long alignmask = crypto_ablkcipher_alignmask(geniv) | (crypto_tfm_ctx_alignment() - 1);
    return (u8 *)ALIGN((unsigned long)reqctx->tail, alignmask + 1);
}

static void eseqiv_complete2(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *reqctx = (struct eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);
    memcpy(req->giv, eseqiv_tail_iv(geniv, reqctx), crypto_ablkcipher_ivsize(geniv));
}

static void eseqiv_complete(struct crypto_async_request *base, int err)
{
    auto *req = (struct skcipher_givcrypt_request *)base->data;
    if (!err)
        eseqiv_complete2(req);
    skcipher_givcrypt_complete(req, err);
}

/* A list of two entries: the IV block, then the data; one entry when the
 * data starts right after the IV in memory. */
static void eseqiv_chain(struct scatterlist *head, struct scatterlist *sg, int chain)
{
    if (chain) {
        head->length += sg->length;
        sg = sg_next(sg);
    }
    if (sg)
        scatterwalk_sg_chain(head, 2, sg);
    else
        sg_mark_end(head);
}

static int eseqiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    auto *reqctx = (struct eseqiv_request_ctx *)skcipher_givcrypt_reqctx(req);
    auto *subreq = (struct ablkcipher_request *)((char *)reqctx + ctx->reqoff);
    crypto_completion_t compl_fn = req->creq.base.complete;
    void *data = req->creq.base.data;
    struct scatterlist *osrc = req->creq.src, *odst = req->creq.dst;
    struct scatterlist *src, *dst;
    struct page *srcp, *dstp;
    u8 *giv, *vsrc, *vdst;
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);
    int err;

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));

    giv = req->giv;
    srcp = sg_page(osrc);
    dstp = sg_page(odst);
    vsrc = (u8 *)page_address(srcp) + osrc->offset;
    vdst = (u8 *)page_address(dstp) + odst->offset;
    if (vsrc != giv + ivsize && vdst != giv + ivsize) {
        giv = eseqiv_tail_iv(geniv, reqctx);
        compl_fn = eseqiv_complete;
        data = req;
    }
    ablkcipher_request_set_callback(subreq, req->creq.base.flags, compl_fn, data);

    src = reqctx->src;
    dst = reqctx->dst;
    sg_init_table(src, 2);
    sg_set_buf(src, giv, ivsize);
    eseqiv_chain(src, osrc, vsrc == giv + ivsize);
    if (osrc != odst) {
        sg_init_table(dst, 2);
        sg_set_buf(dst, giv, ivsize);
        eseqiv_chain(dst, odst, vdst == giv + ivsize);
    } else {
        dst = src;
    }

    ablkcipher_request_set_crypt(subreq, src, dst, req->creq.nbytes + ivsize, req->creq.info);
    memcpy(req->creq.info, ctx->salt, ivsize);

    unsigned int len = ivsize;
    if (ivsize > sizeof(u64)) {
        memset(giv, 0, ivsize - sizeof(u64));
        len = sizeof(u64);
    }
    u8 seq[8];
    put_unaligned_be64(req->seq, seq);
    memcpy(giv + ivsize - len, seq + sizeof(seq) - len, len);

    err = crypto_ablkcipher_encrypt(subreq);
    if (err)
        return err;
    if (giv != req->giv)
        eseqiv_complete2(req);
    return 0;
}

static int eseqiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;

    spin_lock_bh(&ctx->lock);
    if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = eseqiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->salt, crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);
    if (err)
        return err;
    return eseqiv_givencrypt(req);
}

static int eseqiv_init(struct crypto_tfm *tfm)
{
    struct crypto_ablkcipher *geniv = __crypto_ablkcipher_cast(tfm);
    auto *ctx = (struct eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int reqsize;

    spin_lock_init(&ctx->lock);
    alignmask &= ~(crypto_tfm_ctx_alignment() - 1);
    reqsize = sizeof(struct eseqiv_request_ctx);
    reqsize += alignmask;
    reqsize += crypto_ablkcipher_ivsize(geniv);
    reqsize = ALIGN(reqsize, crypto_tfm_ctx_alignment());
    ctx->reqoff = reqsize - sizeof(struct eseqiv_request_ctx);
    tfm->crt_ablkcipher.reqsize = reqsize + sizeof(struct ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

extern struct crypto_template eseqiv_tmpl;

static struct crypto_instance *eseqiv_alloc(struct rtattr **tb)
{
    int err = crypto_get_default_rng();
    if (err)
        return (struct crypto_instance *)ERR_PTR(err);

    struct crypto_instance *inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        goto put_rng;

    err = -EINVAL;
    if (inst->alg.cra_ablkcipher.ivsize != inst->alg.cra_blocksize)
        goto free_inst;

    inst->alg.cra_ablkcipher.givencrypt = eseqiv_givencrypt_first;
    inst->alg.cra_init = eseqiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize = sizeof(struct eseqiv_ctx);
    inst->alg.cra_ctxsize += inst->alg.cra_ablkcipher.ivsize;
    return inst;

free_inst:
    skcipher_geniv_free(inst);
    inst = (struct crypto_instance *)ERR_PTR(err);
put_rng:
    crypto_put_default_rng();
    return inst;
}

static void eseqiv_free(struct crypto_instance *inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

struct crypto_template eseqiv_tmpl = {
    .alloc = eseqiv_alloc,
    .free = eseqiv_free,
    .name = "eseqiv",
};

extern "C" int eseqiv_module_init(void) { return crypto_register_template(&eseqiv_tmpl); }
extern "C" void eseqiv_module_exit(void) { crypto_unregister_template(&eseqiv_tmpl); }
device_initcall(eseqiv_module_init);
