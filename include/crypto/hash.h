/* Synchronous and asynchronous hashes. */
#pragma once

#include <crypto/algapi.h>

struct crypto_shash;

/* The tail shared by synchronous and asynchronous hash descriptors. */
struct hash_alg_common {
    unsigned int digestsize __attribute__((aligned(__alignof__(struct crypto_alg))));
    unsigned int statesize;
    struct crypto_alg base;
};
struct shash_desc {
    struct crypto_shash *tfm;
    u32 flags;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

#define HASH_MAX_DIGESTSIZE 64
#define HASH_MAX_STATESIZE 512

struct shash_alg {
    int (*init)(struct shash_desc *desc);
    int (*update)(struct shash_desc *desc, const u8 *data, unsigned int len);
    int (*final)(struct shash_desc *desc, u8 *out);
    int (*finup)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*digest)(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*export_)(struct shash_desc *desc, void *out);
    int (*import)(struct shash_desc *desc, const void *in);
    int (*setkey)(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
    unsigned int descsize;
    /* The common hash tail: the same layout as struct hash_alg_common. */
    unsigned int digestsize __attribute__((aligned(__alignof__(struct crypto_alg))));
    unsigned int statesize;
    struct crypto_alg base;
};

struct crypto_shash {
    unsigned int descsize;
    struct crypto_tfm base;
};

struct shash_instance {
    struct shash_alg alg;
};

struct shash_spawn {
    struct crypto_spawn base;
};

#define SHASH_DESC_ON_STACK(shash, ctx)                                              \
    char __##shash##_desc[sizeof(struct shash_desc) + 512] CRYPTO_MINALIGN_ATTR;   \
    struct shash_desc *shash = (struct shash_desc *)__##shash##_desc

__BEGIN_C
extern const struct crypto_type crypto_shash_type;
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_shash_setkey(struct crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(struct shash_desc *desc, u8 *out);
int crypto_shash_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_register_shash(struct shash_alg *alg);
int crypto_unregister_shash(struct shash_alg *alg);
int crypto_register_shashes(struct shash_alg *algs, int count);
int crypto_unregister_shashes(struct shash_alg *algs, int count);
int shash_register_instance(struct crypto_template *tmpl, struct shash_instance *inst);
void shash_free_instance(struct crypto_instance *inst);
int crypto_init_shash_spawn(struct shash_spawn *spawn, struct shash_alg *alg,
                            struct crypto_instance *inst);
struct shash_alg *shash_attr_alg(struct rtattr *rta, u32 type, u32 mask);
__END_C

static inline struct hash_alg_common *__crypto_hash_alg_common(struct crypto_alg *alg)
{
    return container_of(alg, struct hash_alg_common, base);
}
static inline struct shash_alg *__crypto_shash_alg(struct crypto_alg *alg)
{
    return container_of(alg, struct shash_alg, base);
}
static inline struct crypto_tfm *crypto_shash_tfm(struct crypto_shash *tfm) { return &tfm->base; }
static inline struct crypto_shash *__crypto_shash_cast(struct crypto_tfm *tfm)
{
    return container_of(tfm, struct crypto_shash, base);
}
static inline struct shash_alg *crypto_shash_alg(struct crypto_shash *tfm)
{
    return __crypto_shash_alg(crypto_shash_tfm(tfm)->__crt_alg);
}
static inline void crypto_free_shash(struct crypto_shash *tfm)
{
    crypto_destroy_tfm(tfm, crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_digestsize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(struct crypto_shash *tfm)
{
    return crypto_shash_alg(tfm)->statesize;
}
static inline unsigned int crypto_shash_blocksize(struct crypto_shash *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_alignmask(struct crypto_shash *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_shash_tfm(tfm));
}
static inline unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return tfm->descsize; }
static inline void *shash_desc_ctx(struct shash_desc *desc) { return desc->__ctx; }
static inline void *crypto_shash_ctx(struct crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline void *crypto_shash_ctx_aligned(struct crypto_shash *tfm)
{
    return crypto_tfm_ctx_aligned(&tfm->base);
}
static inline u32 crypto_shash_get_flags(struct crypto_shash *tfm)
{
    return crypto_tfm_get_flags(crypto_shash_tfm(tfm));
}
static inline void crypto_shash_set_flags(struct crypto_shash *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_shash_tfm(tfm), flags);
}
static inline void crypto_shash_clear_flags(struct crypto_shash *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_shash_tfm(tfm), flags);
}
static inline int crypto_shash_init(struct shash_desc *desc)
{
    return crypto_shash_alg(desc->tfm)->init(desc);
}
static inline int crypto_shash_export(struct shash_desc *desc, void *out)
{
    return crypto_shash_alg(desc->tfm)->export_(desc, out);
}
static inline int crypto_shash_import(struct shash_desc *desc, const void *in)
{
    return crypto_shash_alg(desc->tfm)->import(desc, in);
}
static inline struct crypto_instance *shash_crypto_instance(struct shash_instance *inst)
{
    return container_of(&inst->alg.base, struct crypto_instance, alg);
}
static inline struct shash_instance *shash_instance(struct crypto_instance *inst)
{
    return container_of(__crypto_shash_alg(&inst->alg), struct shash_instance, alg);
}
static inline void *shash_instance_ctx(struct shash_instance *inst)
{
    return crypto_instance_ctx(shash_crypto_instance(inst));
}
static inline struct shash_instance *shash_alloc_instance(const char *name, struct crypto_alg *alg)
{
    return (struct shash_instance *)crypto_alloc_instance2(name, alg,
                                                         sizeof(struct shash_alg) - sizeof(*alg));
}
static inline struct crypto_shash *crypto_spawn_shash(struct shash_spawn *spawn)
{
    return (struct crypto_shash *)crypto_spawn_tfm2(&spawn->base);
}
static inline void crypto_drop_shash(struct shash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }

/* Asynchronous hashes. */
struct ahash_request {
    struct crypto_async_request base;
    unsigned int nbytes;
    struct scatterlist *src;
    u8 *result;
    void *priv;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct crypto_ahash;
struct ahash_alg {
    int (*init)(struct ahash_request *req);
    int (*update)(struct ahash_request *req);
    int (*final)(struct ahash_request *req);
    int (*finup)(struct ahash_request *req);
    int (*digest)(struct ahash_request *req);
    int (*export_)(struct ahash_request *req, void *out);
    int (*import)(struct ahash_request *req, const void *in);
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    struct hash_alg_common halg;
};

struct crypto_ahash {
    int (*init)(struct ahash_request *req);
    int (*update)(struct ahash_request *req);
    int (*final)(struct ahash_request *req);
    int (*finup)(struct ahash_request *req);
    int (*digest)(struct ahash_request *req);
    int (*export_)(struct ahash_request *req, void *out);
    int (*import)(struct ahash_request *req, const void *in);
    int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    unsigned int reqsize;
    struct crypto_tfm base;
};

struct ahash_instance {
    struct ahash_alg alg;
};

struct crypto_ahash_spawn {
    struct crypto_spawn base;
};

struct crypto_hash_walk {
    char *data;
    unsigned int offset;
    unsigned int alignmask;
    struct page *pg;
    unsigned int entrylen;
    unsigned int total;
    struct scatterlist *sg;
    unsigned int flags;
};

__BEGIN_C
extern const struct crypto_type crypto_ahash_type;
struct crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(struct ahash_request *req);
int crypto_ahash_finup(struct ahash_request *req);
int crypto_ahash_digest(struct ahash_request *req);
int crypto_register_ahash(struct ahash_alg *alg);
int crypto_unregister_ahash(struct ahash_alg *alg);
int ahash_register_instance(struct crypto_template *tmpl, struct ahash_instance *inst);
void ahash_free_instance(struct crypto_instance *inst);
int crypto_init_ahash_spawn(struct crypto_ahash_spawn *spawn, struct hash_alg_common *alg,
                            struct crypto_instance *inst);
struct hash_alg_common *ahash_attr_alg(struct rtattr *rta, u32 type, u32 mask);
int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err);
int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_ahash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk);
int crypto_hash_walk_first_compat(struct hash_desc *hdesc, struct crypto_hash_walk *walk,
                                  struct scatterlist *sg, unsigned int len);
int shash_ahash_update(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_finup(struct ahash_request *req, struct shash_desc *desc);
int shash_ahash_digest(struct ahash_request *req, struct shash_desc *desc);
int crypto_init_shash_ops_async(struct crypto_tfm *tfm);
__END_C

static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm)
{
    return container_of(tfm, struct crypto_ahash, base);
}
static inline void crypto_free_ahash(struct crypto_ahash *tfm)
{
    crypto_destroy_tfm(tfm, crypto_ahash_tfm(tfm));
}
static inline struct hash_alg_common *crypto_hash_alg_common(struct crypto_ahash *tfm)
{
    return __crypto_hash_alg_common(crypto_ahash_tfm(tfm)->__crt_alg);
}
static inline struct ahash_alg *__crypto_ahash_alg(struct crypto_alg *alg)
{
    return container_of(__crypto_hash_alg_common(alg), struct ahash_alg, halg);
}
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm)
{
    return crypto_hash_alg_common(tfm)->digestsize;
}
static inline unsigned int crypto_ahash_statesize(struct crypto_ahash *tfm)
{
    return crypto_hash_alg_common(tfm)->statesize;
}
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_ahash_tfm(tfm));
}
static inline unsigned int crypto_ahash_reqsize(struct crypto_ahash *tfm) { return tfm->reqsize; }
static inline void crypto_ahash_set_reqsize(struct crypto_ahash *tfm, unsigned int reqsize)
{
    tfm->reqsize = reqsize;
}
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm) { return crypto_tfm_get_flags(&tfm->base); }
static inline void crypto_ahash_set_flags(struct crypto_ahash *tfm, u32 flags)
{
    crypto_tfm_set_flags(&tfm->base, flags);
}
static inline void crypto_ahash_clear_flags(struct crypto_ahash *tfm, u32 flags)
{
    crypto_tfm_clear_flags(&tfm->base, flags);
}
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
    return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline int crypto_ahash_init(struct ahash_request *req) { return crypto_ahash_reqtfm(req)->init(req); }
static inline int crypto_ahash_update(struct ahash_request *req)
{
    return crypto_ahash_reqtfm(req)->update(req);
}
static inline int crypto_ahash_export(struct ahash_request *req, void *out)
{
    return crypto_ahash_reqtfm(req)->export_(req, out);
}
static inline int crypto_ahash_import(struct ahash_request *req, const void *in)
{
    return crypto_ahash_reqtfm(req)->import(req, in);
}
static inline void ahash_request_set_tfm(struct ahash_request *req, struct crypto_ahash *tfm)
{
    req->base.tfm = crypto_ahash_tfm(tfm);
}
static inline struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
    auto *req = (struct ahash_request *)kmalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm), gfp);
    if (likely(req))
        ahash_request_set_tfm(req, tfm);
    return req;
}
static inline void ahash_request_free(struct ahash_request *req) { kzfree(req); }
static inline struct ahash_request *ahash_request_cast(struct crypto_async_request *req)
{
    return container_of(req, struct ahash_request, base);
}
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags,
                                              crypto_completion_t complete, void *data)
{
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
                                           unsigned int nbytes)
{
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}
static inline void ahash_request_complete(struct ahash_request *req, int err)
{
    req->base.complete(&req->base, err);
}
static inline struct crypto_instance *ahash_crypto_instance(struct ahash_instance *inst)
{
    return container_of(&inst->alg.halg.base, struct crypto_instance, alg);
}
static inline struct ahash_instance *ahash_instance(struct crypto_instance *inst)
{
    return container_of(&inst->alg, struct ahash_instance, alg.halg.base);
}
static inline void *ahash_instance_ctx(struct ahash_instance *inst)
{
    return crypto_instance_ctx(ahash_crypto_instance(inst));
}
static inline struct ahash_instance *ahash_alloc_instance(const char *name, struct crypto_alg *alg)
{
    return (struct ahash_instance *)crypto_alloc_instance2(name, alg,
                                                         sizeof(struct ahash_alg) - sizeof(*alg));
}
static inline struct crypto_ahash *crypto_spawn_ahash(struct crypto_ahash_spawn *spawn)
{
    return (struct crypto_ahash *)crypto_spawn_tfm2(&spawn->base);
}
static inline void crypto_drop_ahash(struct crypto_ahash_spawn *spawn) { crypto_drop_spawn(&spawn->base); }
static inline int crypto_hash_walk_last(struct crypto_hash_walk *walk)
{
    return !(walk->entrylen | walk->total);
}
static_assert(__builtin_offsetof(struct shash_alg, base) - __builtin_offsetof(struct shash_alg, digestsize) ==
                  __builtin_offsetof(struct hash_alg_common, base),
              "the hash tail of shash_alg matches hash_alg_common");
