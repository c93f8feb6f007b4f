/* Stream compressors of the partial-compression type. No algorithm of the
 * system registers one; the front end is offered to loadable ones, whose
 * callers reach the stream operations through the algorithm record. */
#pragma once

#include <vexlo/crypto.h>

struct crypto_pcomp {
    struct crypto_tfm base;
};

/* One step of a stream: input consumed and output produced so far. */
struct comp_request {
    const void *next_in;
    void *next_out;
    unsigned int avail_in;
    unsigned int avail_out;
};

struct pcomp_alg {
    int (*compress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
    int (*compress_init)(struct crypto_pcomp *tfm);
    int (*compress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
    int (*compress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
    int (*decompress_setup)(struct crypto_pcomp *tfm, const void *params, unsigned int len);
    int (*decompress_init)(struct crypto_pcomp *tfm);
    int (*decompress_update)(struct crypto_pcomp *tfm, struct comp_request *req);
    int (*decompress_final)(struct crypto_pcomp *tfm, struct comp_request *req);
    struct crypto_alg base;
};

__BEGIN_C
extern const struct crypto_type crypto_pcomp_type;
struct crypto_pcomp *crypto_alloc_pcomp(const char *alg_name, u32 type, u32 mask);
int crypto_register_pcomp(struct pcomp_alg *alg);
int crypto_unregister_pcomp(struct pcomp_alg *alg);
__END_C

static inline struct crypto_tfm *crypto_pcomp_tfm(struct crypto_pcomp *tfm) { return &tfm->base; }
static inline void crypto_free_pcomp(struct crypto_pcomp *tfm) { crypto_destroy_tfm(tfm, crypto_pcomp_tfm(tfm)); }
static inline struct pcomp_alg *__crypto_pcomp_alg(struct crypto_alg *alg)
{
    return container_of(alg, struct pcomp_alg, base);
}
static inline struct pcomp_alg *crypto_pcomp_alg(struct crypto_pcomp *tfm)
{
    return __crypto_pcomp_alg(crypto_pcomp_tfm(tfm)->__crt_alg);
}
