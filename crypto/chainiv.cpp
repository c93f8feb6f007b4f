/* The "chainiv" IV generator: each message's IV is the final chaining
 * value of the message before; the first comes from the default random
 * generator. Asynchronous inner ciphers are served one request at a time,
 * later ones waiting in a queue drained on the crypto workqueue. */
#include <crypto/internal/skcipher.h>
#include <crypto/rng.h>
#include "internal.h"

enum { CHAINIV_STATE_INUSE = 0 };

struct chainiv_ctx {
    spinlock_t lock;
    char iv[];
};

struct async_chainiv_ctx {
    unsigned long state;
    spinlock_t lock;
    int err;
    struct crypto_queue queue;
    struct work_struct postponed;
    char iv[];
};

static int chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    auto *subreq = (struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
    unsigned int ivsize;
    int err;

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~CRYPTO_TFM_REQ_MAY_SLEEP,
                                    req->creq.base.complete, req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes,
                                 req->creq.info);

    spin_lock_bh(&ctx->lock);
    ivsize = crypto_ablkcipher_ivsize(geniv);
    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    err = crypto_ablkcipher_encrypt(subreq);
    if (!err)
        memcpy(ctx->iv, subreq->info, ivsize);
    spin_unlock_bh(&ctx->lock);
    return err;
}

static int chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;

    spin_lock_bh(&ctx->lock);
    if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv, crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);
    if (err)
        return err;
    return chainiv_givencrypt(req);
}

static int chainiv_init_common(struct crypto_tfm *tfm)
{
    tfm->crt_ablkcipher.reqsize = sizeof(struct ablkcipher_request);
    return skcipher_geniv_init(tfm);
}

static int chainiv_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct chainiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    return chainiv_init_common(tfm);
}

static int async_chainiv_schedule_work(struct async_chainiv_ctx *ctx)
{
    int queued;
    int err = ctx->err;

    if (!ctx->queue.qlen) {
        /* Release the transform; take it back if a request slipped in. */
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        clear_bit0(&ctx->state);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (!ctx->queue.qlen || test_and_set_bit0(&ctx->state))
            goto out;
    }
    queued = queue_work(kcrypto_wq, &ctx->postponed);
    (void)queued;
out:
    return err;
}

static int async_chainiv_postpone_request(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err;

    spin_lock_bh(&ctx->lock);
    err = skcipher_enqueue_givcrypt(&ctx->queue, req);
    spin_unlock_bh(&ctx->lock);

    if (test_and_set_bit0(&ctx->state))
        return err;
    ctx->err = err;
    return async_chainiv_schedule_work(ctx);
}

static int async_chainiv_givencrypt_tail(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    auto *subreq = (struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    ctx->err = crypto_ablkcipher_encrypt(subreq);
    if (ctx->err)
        goto out;
    memcpy(ctx->iv, subreq->info, ivsize);
out:
    return async_chainiv_schedule_work(ctx);
}

static int async_chainiv_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    auto *subreq = (struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    ablkcipher_request_set_callback(subreq, req->creq.base.flags, req->creq.base.complete,
                                    req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes,
                                 req->creq.info);

    if (test_and_set_bit0(&ctx->state))
        goto postpone;
    if (ctx->queue.qlen) {
        clear_bit0(&ctx->state);
        goto postpone;
    }
    return async_chainiv_givencrypt_tail(req);

postpone:
    return async_chainiv_postpone_request(req);
}

static int async_chainiv_givencrypt_first(struct skcipher_givcrypt_request *req)
{
    struct crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    auto *ctx = (struct async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;

    if (test_and_set_bit0(&ctx->state))
        goto out;
    if (crypto_ablkcipher_crt(geniv)->givencrypt != async_chainiv_givencrypt_first)
        goto unlock;
    crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
    err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv, crypto_ablkcipher_ivsize(geniv));
unlock:
    clear_bit0(&ctx->state);
    if (err)
        return err;
out:
    return async_chainiv_givencrypt(req);
}

static void async_chainiv_do_postponed(struct work_struct *work)
{
    auto *ctx = container_of(work, struct async_chainiv_ctx, postponed);
    struct skcipher_givcrypt_request *req;

    spin_lock_bh(&ctx->lock);
    req = skcipher_dequeue_givcrypt(&ctx->queue);
    spin_unlock_bh(&ctx->lock);

    if (!req) {
        async_chainiv_schedule_work(ctx);
        return;
    }
    auto *subreq = (struct ablkcipher_request *)skcipher_givcrypt_reqctx(req);
    subreq->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;
    int err = async_chainiv_givencrypt_tail(req);
    skcipher_givcrypt_complete(req, err);
}

static int async_chainiv_init(struct crypto_tfm *tfm)
{
    auto *ctx = (struct async_chainiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    ctx->state = 0;
    crypto_init_queue(&ctx->queue, 100);
    INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
    return chainiv_init_common(tfm);
}

static void async_chainiv_exit(struct crypto_tfm *tfm)
{
    auto *ctx = (struct async_chainiv_ctx *)crypto_tfm_ctx(tfm);
    if (CRYPTO_WARN_ONCE(test_bit0(&ctx->state) || ctx->queue.qlen, "busy chainiv transform freed"))
        return;
    skcipher_geniv_exit(tfm);
}

extern struct crypto_template chainiv_tmpl;

static struct crypto_instance *chainiv_alloc(struct rtattr **tb)
{
    struct crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (struct crypto_instance *)ERR_CAST(algt);

    int err = crypto_get_default_rng();
    if (err)
        return (struct crypto_instance *)ERR_PTR(err);

    struct crypto_instance *inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }

    inst->alg.cra_ablkcipher.givencrypt = chainiv_givencrypt_first;
    inst->alg.cra_init = chainiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize = sizeof(struct chainiv_ctx);

    if (!crypto_requires_sync(algt->type, algt->mask)) {
        inst->alg.cra_flags |= CRYPTO_ALG_ASYNC;
        inst->alg.cra_ablkcipher.givencrypt = async_chainiv_givencrypt_first;
        inst->alg.cra_init = async_chainiv_init;
        inst->alg.cra_exit = async_chainiv_exit;
        inst->alg.cra_ctxsize = sizeof(struct async_chainiv_ctx);
    }
    inst->alg.cra_ctxsize += inst->alg.cra_ablkcipher.ivsize;
    return inst;
}

static void chainiv_free(struct crypto_instance *inst)
{
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

struct crypto_template chainiv_tmpl = {
    .alloc = chainiv_alloc,
    .free = chainiv_free,
    .name = "chainiv",
};

extern "C" int chainiv_module_init(void) { return crypto_register_template(&chainiv_tmpl); }
extern "C" void chainiv_module_exit(void) { crypto_unregister_template(&chainiv_tmpl); }
device_initcall(chainiv_module_init);
