/* Block-cipher spawns and the IV-generator template support, for templates
 * that hold a block cipher or wrap one. */
#pragma once

#include <crypto/algapi.h>
#include <crypto/skcipher.h>

struct crypto_skcipher_spawn {
    struct crypto_spawn base;
};

__BEGIN_C
int crypto_grab_skcipher(struct crypto_skcipher_spawn *spawn, const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_lookup_skcipher(const char *name, u32 type, u32 mask);
struct crypto_instance *skcipher_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb,
                                             u32 type, u32 mask);
void skcipher_geniv_free(struct crypto_instance *inst);
int skcipher_geniv_init(struct crypto_tfm *tfm);
void skcipher_geniv_exit(struct crypto_tfm *tfm);
int async_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
int async_encrypt(struct ablkcipher_request *req);
int async_decrypt(struct ablkcipher_request *req);
__END_C

static inline void crypto_set_skcipher_spawn(struct crypto_skcipher_spawn *spawn,
                                             struct crypto_instance *inst)
{
    spawn->base.inst = inst;
}
static inline void crypto_drop_skcipher(struct crypto_skcipher_spawn *spawn)
{
    crypto_drop_spawn(&spawn->base);
}
static inline struct crypto_alg *crypto_skcipher_spawn_alg(struct crypto_skcipher_spawn *spawn)
{
    return spawn->base.alg;
}
static inline struct crypto_ablkcipher *crypto_spawn_skcipher(struct crypto_skcipher_spawn *spawn)
{
    return __crypto_ablkcipher_cast(
        crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK));
}
static inline void *skcipher_givcrypt_reqctx(struct skcipher_givcrypt_request *req)
{
    return ablkcipher_request_ctx(&req->creq);
}
static inline void ablkcipher_request_complete(struct ablkcipher_request *req, int err)
{
    req->base.complete(&req->base, err);
}
static inline void skcipher_givcrypt_complete(struct skcipher_givcrypt_request *req, int err)
{
    ablkcipher_request_complete(&req->creq, err);
}
static inline struct crypto_ablkcipher *skcipher_geniv_cipher(struct crypto_ablkcipher *geniv)
{
    return crypto_ablkcipher_crt(geniv)->base;
}
static inline void *crypto_ablkcipher_ctx_aligned(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_ctx_aligned(crypto_ablkcipher_tfm(tfm));
}
static inline struct crypto_alg *crypto_skcipher_alg_of(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_tfm(tfm)->__crt_alg;
}
/* Type and mask of a lookup for any block cipher, synchronous or not,
 * that is not asked to be a default wrapper. */
static inline u32 crypto_skcipher_type(u32 type)
{
    type &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return type | CRYPTO_ALG_TYPE_BLKCIPHER;
}
static inline u32 crypto_skcipher_mask(u32 mask)
{
    mask &= ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV);
    return mask | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}
static inline int skcipher_enqueue_givcrypt(struct crypto_queue *queue,
                                            struct skcipher_givcrypt_request *request)
{
    return crypto_enqueue_request(queue, &request->creq.base);
}
static inline struct skcipher_givcrypt_request *skcipher_dequeue_givcrypt(struct crypto_queue *queue)
{
    return (struct skcipher_givcrypt_request *)__crypto_dequeue_request(
        queue, __builtin_offsetof(struct skcipher_givcrypt_request, creq.base));
}
static inline unsigned int crypto_skcipher_alg_ivsize(const struct crypto_alg *alg)
{
    return (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER ? alg->cra_blkcipher.ivsize
                                                                                : alg->cra_ablkcipher.ivsize;
}

/* The physical walk for drivers that hand pages to hardware: misaligned
 * or straddling blocks are bounced through pending buffers, written back
 * to the destination by __ablkcipher_walk_complete. */
struct ablkcipher_walk {
    struct {
        struct page *page;
        unsigned int offset;
    } src, dst;
    struct scatter_walk in;
    unsigned int nbytes;
    struct scatter_walk out;
    unsigned int total;
    struct list_head buffers;
    u8 *iv_buffer;
    u8 *iv;
    int flags;
    unsigned int blocksize;
};

#define ABLKCIPHER_WALK_SLOW 1

__BEGIN_C
int ablkcipher_walk_done(struct ablkcipher_request *req, struct ablkcipher_walk *walk, int err);
int ablkcipher_walk_phys(struct ablkcipher_request *req, struct ablkcipher_walk *walk);
void __ablkcipher_walk_complete(struct ablkcipher_walk *walk);
__END_C

static inline void ablkcipher_walk_init(struct ablkcipher_walk *walk, struct scatterlist *dst,
                                        struct scatterlist *src, unsigned int nbytes)
{
    walk->in.sg = src;
    walk->out.sg = dst;
    walk->total = nbytes;
    INIT_LIST_HEAD(&walk->buffers);
}
static inline void ablkcipher_walk_complete(struct ablkcipher_walk *walk)
{
    if (unlikely(!list_empty(&walk->buffers)))
        __ablkcipher_walk_complete(walk);
}
