/* Synchronous and asynchronous hashes. */
#pragma once

#include <crypto/algapi.h>

struct crypto_shash;

/* The tail shared by synchronous and asynchronous hash descriptors. */
struct hash_alg_common {
    unsigned int digestsize;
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
    /* The common hash tail: the same layout as in ahash_alg. */
    unsigned int digestsize;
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
