/* AEAD spawns and the IV-generator template support, for templates that
 * hold an AEAD or wrap one. */
#pragma once

#include <crypto/aead.h>
#include <crypto/algapi.h>

struct crypto_aead_spawn {
    struct crypto_spawn base;
};

__BEGIN_C
int crypto_grab_aead(struct crypto_aead_spawn *spawn, const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_lookup_aead(const char *name, u32 type, u32 mask);
struct crypto_instance *aead_geniv_alloc(struct crypto_template *tmpl, struct rtattr **tb, u32 type,
                                         u32 mask);
void aead_geniv_free(struct crypto_instance *inst);
int aead_geniv_init(struct crypto_tfm *tfm);
void aead_geniv_exit(struct crypto_tfm *tfm);
/* The common part of the IPsec wrappers over an AEAD ("rfc4106", "rfc4309",
 * "rfc4543"): the instance with ictx_size bytes of context starting with
 * the grabbed inner AEAD's spawn, names "tmpl(inner)", no IV generation of
 * its own ("seqiv" by default), IV size 8, tags up to 16 bytes. */
struct crypto_instance *aead_wrapper_alloc(struct rtattr **tb, const char *tmpl_name, unsigned int ictx_size);
__END_C

static inline void crypto_set_aead_spawn(struct crypto_aead_spawn *spawn, struct crypto_instance *inst)
{
    spawn->base.inst = inst;
}
static inline struct crypto_alg *crypto_aead_spawn_alg(struct crypto_aead_spawn *spawn)
{
    return spawn->base.alg;
}
static inline void crypto_drop_aead(struct crypto_aead_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline struct crypto_aead *crypto_spawn_aead(struct crypto_aead_spawn *spawn)
{
    return __crypto_aead_cast(crypto_spawn_tfm(&spawn->base, CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK));
}
static inline void *aead_givcrypt_reqctx(struct aead_givcrypt_request *req)
{
    return aead_request_ctx(&req->areq);
}
static inline void aead_request_complete(struct aead_request *req, int err)
{
    req->base.complete(&req->base, err);
}
static inline void aead_givcrypt_complete(struct aead_givcrypt_request *req, int err)
{
    aead_request_complete(&req->areq, err);
}
static inline struct crypto_aead *aead_geniv_base(struct crypto_aead *geniv)
{
    return crypto_aead_crt(geniv)->base;
}
static inline u32 crypto_aead_lookup_type(u32 type)
{
    return (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD;
}
static inline u32 crypto_aead_lookup_mask(u32 mask)
{
    return (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_MASK;
}
