/* The crypto API: algorithm descriptors, transforms and the front ends that
 * other subsystems call to allocate and use ciphers, hashes and compressors
 * by name. */
#pragma once

#include <crypto/internal/services.h>

/* Type values (flags bits 0 to 3). */
#define CRYPTO_ALG_TYPE_MASK 0x0000000f
#define CRYPTO_ALG_TYPE_CIPHER 0x00000001
#define CRYPTO_ALG_TYPE_COMPRESS 0x00000002
#define CRYPTO_ALG_TYPE_AEAD 0x00000003
#define CRYPTO_ALG_TYPE_BLKCIPHER 0x00000004
#define CRYPTO_ALG_TYPE_ABLKCIPHER 0x00000005
#define CRYPTO_ALG_TYPE_GIVCIPHER 0x00000006
#define CRYPTO_ALG_TYPE_DIGEST 0x00000008
#define CRYPTO_ALG_TYPE_HASH 0x00000008
#define CRYPTO_ALG_TYPE_SHASH 0x00000009
#define CRYPTO_ALG_TYPE_AHASH 0x0000000a
#define CRYPTO_ALG_TYPE_RNG 0x0000000c
#define CRYPTO_ALG_TYPE_PCOMPRESS 0x0000000f

#define CRYPTO_ALG_TYPE_HASH_MASK 0x0000000e
#define CRYPTO_ALG_TYPE_AHASH_MASK 0x0000000c
#define CRYPTO_ALG_TYPE_BLKCIPHER_MASK 0x0000000c

#define CRYPTO_ALG_LARVAL 0x00000010
#define CRYPTO_ALG_DEAD 0x00000020
#define CRYPTO_ALG_DYING 0x00000040
#define CRYPTO_ALG_ASYNC 0x00000080
#define CRYPTO_ALG_NEED_FALLBACK 0x00000100
#define CRYPTO_ALG_GENIV 0x00000200
#define CRYPTO_ALG_TESTED 0x00000400
#define CRYPTO_ALG_INSTANCE 0x00000800
#define CRYPTO_ALG_INTERNAL 0x00002000

/* Transform flags: request bits 8 to 19, result bits 20 to 31. */
#define CRYPTO_TFM_REQ_MASK 0x000fff00
#define CRYPTO_TFM_RES_MASK 0xfff00000
#define CRYPTO_TFM_REQ_WEAK_KEY 0x00000100
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200
#define CRYPTO_TFM_REQ_MAY_BACKLOG 0x00000400
#define CRYPTO_TFM_RES_WEAK_KEY 0x00100000
#define CRYPTO_TFM_RES_BAD_KEY_LEN 0x00200000
#define CRYPTO_TFM_RES_BAD_KEY_SCHED 0x00400000
#define CRYPTO_TFM_RES_BAD_BLOCK_LEN 0x00800000
#define CRYPTO_TFM_RES_BAD_FLAGS 0x01000000

#define CRYPTO_MAX_ALG_NAME 64

struct crypto_tfm;
struct crypto_type;
struct crypto_alg;
struct crypto_aead;
struct crypto_blkcipher;
struct crypto_ablkcipher;
struct aead_request;
struct aead_givcrypt_request;
struct ablkcipher_request;
struct skcipher_givcrypt_request;
struct crypto_rng;
struct crypto_hash;
struct seq_file;
struct sk_buff;

/* The header of every asynchronous request. */
struct crypto_async_request;
typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);
struct crypto_async_request {
    struct list_head list;
    crypto_completion_t complete;
    void *data;
    struct crypto_tfm *tfm;
    u32 flags;
};

struct blkcipher_desc {
    struct crypto_blkcipher *tfm;
    void *info;
    u32 flags;
};

struct cipher_desc {
    struct crypto_tfm *tfm;
    void (*crfn)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
    unsigned int (*prfn)(const struct cipher_desc *desc, u8 *dst, const u8 *src, unsigned int nbytes);
    void *info;
};

/* Per-type operations of an algorithm descriptor. */
struct ablkcipher_alg {
    int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct ablkcipher_request *req);
    int (*decrypt)(struct ablkcipher_request *req);
    int (*givencrypt)(struct skcipher_givcrypt_request *req);
    int (*givdecrypt)(struct skcipher_givcrypt_request *req);
    const char *geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};

struct aead_alg {
    int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*setauthsize)(struct crypto_aead *tfm, unsigned int authsize);
    int (*encrypt)(struct aead_request *req);
    int (*decrypt)(struct aead_request *req);
    int (*givencrypt)(struct aead_givcrypt_request *req);
    int (*givdecrypt)(struct aead_givcrypt_request *req);
    const char *geniv;
    unsigned int ivsize;
    unsigned int maxauthsize;
};

struct blkcipher_alg {
    int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
    int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
    const char *geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};

struct cipher_alg {
    unsigned int cia_min_keysize;
    unsigned int cia_max_keysize;
    int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
    int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

struct rng_alg {
    int (*rng_make_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
    int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
    unsigned int seedsize;
};

/* The algorithm descriptor: one per registered algorithm or instance.
 * Flags, the registry link and the users list are guarded by
 * crypto_alg_sem. */
struct crypto_alg {
    struct list_head cra_list;
    struct list_head cra_users;
    u32 cra_flags;
    unsigned int cra_blocksize;
    unsigned int cra_ctxsize;
    unsigned int cra_alignmask;
    int cra_priority;
    int cra_refcnt;
    char cra_name[CRYPTO_MAX_ALG_NAME];
    char cra_driver_name[CRYPTO_MAX_ALG_NAME];
    const struct crypto_type *cra_type;
    union {
        struct ablkcipher_alg ablkcipher;
        struct aead_alg aead;
        struct blkcipher_alg blkcipher;
        struct cipher_alg cipher;
        struct compress_alg compress;
        struct rng_alg rng;
    } cra_u;
    int (*cra_init)(struct crypto_tfm *tfm);
    void (*cra_exit)(struct crypto_tfm *tfm);
    void (*cra_destroy)(struct crypto_alg *alg);
    struct module *cra_module;
};

#define cra_ablkcipher cra_u.ablkcipher
#define cra_aead cra_u.aead
#define cra_blkcipher cra_u.blkcipher
#define cra_cipher cra_u.cipher
#define cra_compress cra_u.compress
#define cra_rng cra_u.rng

/* Per-type operations of a transform, filled by the front end. */
struct ablkcipher_tfm {
    int (*setkey)(struct crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct ablkcipher_request *req);
    int (*decrypt)(struct ablkcipher_request *req);
    int (*givencrypt)(struct skcipher_givcrypt_request *req);
    int (*givdecrypt)(struct skcipher_givcrypt_request *req);
    struct crypto_ablkcipher *base;
    unsigned int ivsize;
    unsigned int reqsize;
};

struct aead_tfm {
    int (*setkey)(struct crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct aead_request *req);
    int (*decrypt)(struct aead_request *req);
    int (*givencrypt)(struct aead_givcrypt_request *req);
    int (*givdecrypt)(struct aead_givcrypt_request *req);
    struct crypto_aead *base;
    unsigned int ivsize;
    unsigned int authsize;
    unsigned int reqsize;
};

struct blkcipher_tfm {
    void *iv;
    int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
    int (*decrypt)(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
                   unsigned int nbytes);
};

struct cipher_tfm {
    int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct hash_desc;
struct hash_tfm {
    int (*init)(struct hash_desc *desc);
    int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg);
    int (*final)(struct hash_desc *desc, u8 *out);
    int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg, u8 *out);
    int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
    unsigned int digestsize;
};

struct compress_tfm {
    int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

struct rng_tfm {
    int (*rng_gen_random)(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen);
    int (*rng_reset)(struct crypto_rng *tfm, u8 *seed, unsigned int slen);
};

/* A user's working instance of an algorithm; the context area follows. */
struct crypto_tfm {
    u32 crt_flags;
    union {
        struct ablkcipher_tfm ablkcipher;
        struct aead_tfm aead;
        struct blkcipher_tfm blkcipher;
        struct cipher_tfm cipher;
        struct hash_tfm hash;
        struct compress_tfm compress;
        struct rng_tfm rng;
    } crt_u;
    void (*exit)(struct crypto_tfm *tfm);
    struct crypto_alg *__crt_alg;
    void *__crt_ctx[] CRYPTO_MINALIGN_ATTR;
};

#define crt_ablkcipher crt_u.ablkcipher
#define crt_aead crt_u.aead
#define crt_blkcipher crt_u.blkcipher
#define crt_cipher crt_u.cipher
#define crt_hash crt_u.hash
#define crt_compress crt_u.compress
#define crt_rng crt_u.rng

struct crypto_cipher {
    struct crypto_tfm base;
};
struct crypto_comp {
    struct crypto_tfm base;
};
struct crypto_blkcipher {
    struct crypto_tfm base;
};
struct crypto_hash {
    struct crypto_tfm base;
};
struct crypto_ablkcipher {
    struct crypto_tfm base;
};
struct crypto_aead {
    struct crypto_tfm base;
};
struct crypto_rng {
    struct crypto_tfm base;
};

struct hash_desc {
    struct crypto_hash *tfm;
    u32 flags;
};

__BEGIN_C
int crypto_register_alg(struct crypto_alg *alg);
int crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
int crypto_unregister_algs(struct crypto_alg *algs, int count);
int crypto_has_alg(const char *name, u32 type, u32 mask);

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);
__END_C

static inline void crypto_free_tfm(struct crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }
static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_driver_name;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_alignmask;
}
static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm)
{
    return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK;
}
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline unsigned int crypto_tfm_ctx_alignment(void)
{
    struct crypto_tfm *tfm;
    return __alignof__(tfm->__crt_ctx);
}

/* Single-block ciphers. */
static inline struct crypto_cipher *__crypto_cipher_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_cipher *)tfm;
}
static inline struct crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    struct crypto_tfm *tfm = crypto_alloc_base(alg_name, type, mask);
    return IS_ERR(tfm) ? (struct crypto_cipher *)tfm : __crypto_cipher_cast(tfm);
}
static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline unsigned int crypto_cipher_blocksize(struct crypto_cipher *tfm)
{
    return crypto_tfm_alg_blocksize(crypto_cipher_tfm(tfm));
}
static inline unsigned int crypto_cipher_alignmask(struct crypto_cipher *tfm)
{
    return crypto_tfm_alg_alignmask(crypto_cipher_tfm(tfm));
}
static inline u32 crypto_cipher_get_flags(struct crypto_cipher *tfm)
{
    return crypto_tfm_get_flags(crypto_cipher_tfm(tfm));
}
static inline void crypto_cipher_set_flags(struct crypto_cipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(crypto_cipher_tfm(tfm), flags);
}
static inline void crypto_cipher_clear_flags(struct crypto_cipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(crypto_cipher_tfm(tfm), flags);
}
static inline int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
    return tfm->base.crt_cipher.cit_setkey(&tfm->base, key, keylen);
}
static inline void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    tfm->base.crt_cipher.cit_encrypt_one(&tfm->base, dst, src);
}
static inline void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
    tfm->base.crt_cipher.cit_decrypt_one(&tfm->base, dst, src);
}

/* Compressors. */
static inline struct crypto_comp *crypto_alloc_comp(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_COMPRESS;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (struct crypto_comp *)crypto_alloc_base(alg_name, type, mask);
}
static inline struct crypto_tfm *crypto_comp_tfm(struct crypto_comp *tfm) { return &tfm->base; }
static inline void crypto_free_comp(struct crypto_comp *tfm) { crypto_free_tfm(crypto_comp_tfm(tfm)); }
static inline int crypto_comp_compress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
                                       u8 *dst, unsigned int *dlen)
{
    return tfm->base.crt_compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(struct crypto_comp *tfm, const u8 *src, unsigned int slen,
                                         u8 *dst, unsigned int *dlen)
{
    return tfm->base.crt_compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}

/* Synchronous block ciphers. */
static inline struct crypto_blkcipher *__crypto_blkcipher_cast(struct crypto_tfm *tfm)
{
    return (struct crypto_blkcipher *)tfm;
}
static inline struct crypto_blkcipher *crypto_alloc_blkcipher(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_BLKCIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (struct crypto_blkcipher *)crypto_alloc_base(alg_name, type, mask);
}
static inline struct crypto_tfm *crypto_blkcipher_tfm(struct crypto_blkcipher *tfm) { return &tfm->base; }
static inline void crypto_free_blkcipher(struct crypto_blkcipher *tfm)
{
    crypto_free_tfm(crypto_blkcipher_tfm(tfm));
}
static inline struct blkcipher_tfm *crypto_blkcipher_crt(struct crypto_blkcipher *tfm)
{
    return &tfm->base.crt_blkcipher;
}
static inline unsigned int crypto_blkcipher_blocksize(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline unsigned int crypto_blkcipher_alignmask(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline unsigned int crypto_blkcipher_ivsize(struct crypto_blkcipher *tfm)
{
    return tfm->base.__crt_alg->cra_blkcipher.ivsize;
}
static inline u32 crypto_blkcipher_get_flags(struct crypto_blkcipher *tfm)
{
    return crypto_tfm_get_flags(&tfm->base);
}
static inline void crypto_blkcipher_set_flags(struct crypto_blkcipher *tfm, u32 flags)
{
    crypto_tfm_set_flags(&tfm->base, flags);
}
static inline void crypto_blkcipher_clear_flags(struct crypto_blkcipher *tfm, u32 flags)
{
    crypto_tfm_clear_flags(&tfm->base, flags);
}
static inline int crypto_blkcipher_setkey(struct crypto_blkcipher *tfm, const u8 *key, unsigned int keylen)
{
    return crypto_blkcipher_crt(tfm)->setkey(&tfm->base, key, keylen);
}
static inline int crypto_blkcipher_encrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                                           struct scatterlist *src, unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_encrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
                                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->encrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt(struct blkcipher_desc *desc, struct scatterlist *dst,
                                           struct scatterlist *src, unsigned int nbytes)
{
    desc->info = crypto_blkcipher_crt(desc->tfm)->iv;
    return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(struct blkcipher_desc *desc, struct scatterlist *dst,
                                              struct scatterlist *src, unsigned int nbytes)
{
    return crypto_blkcipher_crt(desc->tfm)->decrypt(desc, dst, src, nbytes);
}
static inline void crypto_blkcipher_set_iv(struct crypto_blkcipher *tfm, const u8 *src, unsigned int len)
{
    memcpy(crypto_blkcipher_crt(tfm)->iv, src, len);
}
