/* The partial-compression front end: stream compressors registered by
 * loadable algorithms, allocated by name. */
#include <crypto/compress.h>
#include "internal.h"

static int crypto_pcomp_init(struct crypto_tfm *, u32, u32) { return 0; }
static int crypto_pcomp_init_tfm(struct crypto_tfm *) { return 0; }
static unsigned int crypto_pcomp_extsize(struct crypto_alg *alg) { return alg->cra_ctxsize; }

const struct crypto_type crypto_pcomp_type = {
    .extsize = crypto_pcomp_extsize,
    .init = crypto_pcomp_init,
    .init_tfm = crypto_pcomp_init_tfm,
    .show = crypto_pcomp_show,
    .type = CRYPTO_ALG_TYPE_PCOMPRESS,
    .maskclear = ~(unsigned int)CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = __builtin_offsetof(struct crypto_pcomp, base),
};

extern "C" struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask)
{
    return (struct crypto_pcomp *)crypto_alloc_tfm(alg_name, &crypto_pcomp_type, type, mask);
}

extern "C" int crypto_register_pcomp(struct pcomp_alg *alg)
{
    struct crypto_alg *base = &alg->base;
    base->cra_type = &crypto_pcomp_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_PCOMPRESS;
    return crypto_register_alg(base);
}

extern "C" int crypto_unregister_pcomp(struct pcomp_alg *alg) { return crypto_unregister_alg(&alg->base); }
