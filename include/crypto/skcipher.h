/* Asynchronous block ciphers and IV-generating block ciphers: the requests
 * and the calls that users of "ctr(aes)", "rfc3686(ctr(aes))" and the IV
 * generators make. */
#pragma once

#include <vexlo/crypto.h>

struct ablkcipher_request {
    struct crypto_async_request base;
    unsigned int nbytes;
    void *info;
    struct scatterlist *src;
    struct scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct skcipher_givcrypt_request {
    u8 *giv;
    u64 seq;
    struct ablkcipher_request creq;
};

__BEGIN_C
extern const struct crypto_type crypto_givcipher_type;
struct crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);
int skcipher_null_givencrypt(struct skcipher_givcrypt_request *req);
int skcipher_null_givdecrypt(struct skcipher_givcrypt_request *req);
const char *crypto_default_geniv(const struct crypto_alg *alg);
__END_C

static inline struct crypto_tfm *crypto_ablkcipher_tfm(struct crypto_ablkcipher *tfm) { return &tfm->base; }
static inline struct crypto_ablkcipher *__crypto_ablkcipher_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_ablkcipher *)tfm;
}
static inline void crypto_free_ablkcipher(struct crypto_ablkcipher *tfm)
{
    crypto_free_tfm(crypto_ablkcipher_tfm(tfm));
}
static inline struct ablkcipher_tfm *crypto_ablkcipher_crt(struct crypto_ablkcipher *tfm)
{
    return &crypto_ablkcipher_tfm(tfm)->crt_ablkcipher;
}
static inline unsigned int crypto_ablkcipher_ivsize(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_crt(tfm)->ivsize;
}
static inline unsigned int crypto_ablkcipher_blocksize(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_alignmask(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ablkcipher_tfm(tfm));
}
static inline unsigned int crypto_ablkcipher_reqsize(struct crypto_ablkcipher *tfm)
{
    return crypto_ablkcipher_crt(tfm)->reqsize;
}
static inline void *crypto_ablkcipher_ctx(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_ctx(crypto_ablkcipher_tfm(tfm));
}
static inline u32 crypto_ablkcipher_get_flags(struct crypto_ablkcipher *tfm)
{
    return crypto_tfm_get_flags(crypto_ablkcipher_tfm(tfm));
}
static inline void crypto_ablkcipher_set_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline void crypto_ablkcipher_clear_flags(struct crypto_ablkcipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_ablkcipher_tfm(tfm), flags);
}
static inline int crypto_ablkcipher_setkey(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline struct crypto_ablkcipher *crypto_ablkcipher_reqtfm(struct ablkcipher_request *req)
{
    return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline int crypto_ablkcipher_encrypt(struct ablkcipher_request *req)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req));
    return crt->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(struct ablkcipher_request *req)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req));
    return crt->decrypt(req);
}
static inline void *ablkcipher_request_ctx(struct ablkcipher_request *req) { return req->__ctx; }
static inline void ablkcipher_request_set_tfm(struct ablkcipher_request *req, struct crypto_ablkcipher *tfm)
{
    req->base.tfm = crypto_ablkcipher_tfm(crypto_ablkcipher_crt(tfm)->base);
}
static inline struct ablkcipher_request *ablkcipher_request_alloc(struct crypto_ablkcipher *tfm, gfp_t gfp)
{
    auto *req = (struct ablkcipher_request *)kmalloc(
        sizeof(struct ablkcipher_request) + crypto_ablkcipher_reqsize(tfm), gfp);
    if (likely(req))
        ablkcipher_request_set_tfm(req, tfm);
    return req;
}
static inline void ablkcipher_request_free(struct ablkcipher_request *req) { kzfree(req); }
static inline void ablkcipher_request_set_callback(struct ablkcipher_request *req, u32 flags,
                                                   crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(struct ablkcipher_request *req, struct scatterlist *src,
                                                struct scatterlist *dst, unsigned int nbytes, void *iv)
{
    req->src = src;
    req->dst = dst;
    req->nbytes = nbytes;
    req->info = iv;
}
static inline struct ablkcipher_request *ablkcipher_request_cast(struct crypto_async_request *req)
{
    return container_of(req, struct ablkcipher_request, base);
}

/* IV-generating block ciphers. */
static inline struct crypto_ablkcipher *skcipher_givcrypt_reqtfm(struct skcipher_givcrypt_request *req)
{
    return crypto_ablkcipher_reqtfm(&req->creq);
}
static inline int crypto_skcipher_givencrypt(struct skcipher_givcrypt_request *req)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req));
    return crt->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(struct skcipher_givcrypt_request *req)
{
    struct ablkcipher_tfm *crt = crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req));
    return crt->givdecrypt(req);
}
static inline void skcipher_givcrypt_set_tfm(struct skcipher_givcrypt_request *req,
                                             struct crypto_ablkcipher *tfm)
{
    req->creq.base.tfm = crypto_ablkcipher_tfm(tfm);
}
static inline void skcipher_givcrypt_set_callback(struct skcipher_givcrypt_request *req, u32 flags,
                                                  crypto_completion_t complete, void *data)
{
    ablkcipher_request_set_callback(&req->creq, flags, complete, data);
}
static inline void skcipher_givcrypt_set_crypt(struct skcipher_givcrypt_request *req,
                                               struct scatterlist *src, struct scatterlist *dst,
                                               unsigned int nbytes, void *iv)
{
    ablkcipher_request_set_crypt(&req->creq, src, dst, nbytes, iv);
}
static inline void skcipher_givcrypt_set_giv(struct skcipher_givcrypt_request *req, u8 *giv, u64 seq)
{
    req->giv = giv;
    req->seq = seq;
}
static inline struct skcipher_givcrypt_request *skcipher_givcrypt_cast(struct crypto_async_request *req)
{
    return container_of(ablkcipher_request_cast(req), struct skcipher_givcrypt_request, creq);
}
