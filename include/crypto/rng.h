/* Random-number generators and the shared default generator the IV
 * generators draw their seeds from. */
#pragma once

#include <vexlo/crypto.h>

__BEGIN_C
extern const struct crypto_type crypto_rng_type;
extern struct crypto_rng *crypto_default_rng;
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
__END_C

static inline struct crypto_tfm *crypto_rng_tfm(struct crypto_rng *tfm) { return &tfm->base; }
static inline struct crypto_rng *__crypto_rng_cast(struct crypto_tfm *tfm) { return (struct crypto_rng *)tfm; }
static inline struct crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask)
{
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_RNG;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return __crypto_rng_cast(crypto_alloc_base(alg_name, type, mask));
}
static inline void crypto_free_rng(struct crypto_rng *tfm) { crypto_free_tfm(crypto_rng_tfm(tfm)); }
static inline int crypto_rng_get_bytes(struct crypto_rng *tfm, u8 *rdata, unsigned int dlen)
{
    return tfm->base.crt_rng.rng_gen_random(tfm, rdata, dlen);
}
static inline int crypto_rng_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    return tfm->base.crt_rng.rng_reset(tfm, seed, slen);
}
static inline unsigned int crypto_rng_seedsize(struct crypto_rng *tfm)
{
    return tfm->base.__crt_alg->cra_rng.seedsize;
}
