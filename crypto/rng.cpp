/* The random-number generator front end, the shared default generator and
 * "stdrng" ("krng"), which draws from the kernel's entropy pool. */
#include <crypto/rng.h>
#include <net/netlink.h>
#include "internal.h"

struct crypto_rng *crypto_default_rng;
static int crypto_default_rng_refcnt;
/* Held as a sleeping lock around the default generator and its count. */
static DEFINE_MUTEX(crypto_default_rng_lock);

static int rngapi_reset(struct crypto_rng *tfm, u8 *seed, unsigned int slen)
{
    u8 *buf = nullptr;
    if (!seed && slen) {
        buf = (u8 *)kmalloc(slen, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        get_random_bytes(buf, slen);
        seed = buf;
    }
    int err = crypto_rng_tfm(tfm)->__crt_alg->cra_rng.rng_reset(tfm, seed, slen);
    kzfree(buf);
    return err;
}

static int crypto_init_rng_ops(struct crypto_tfm *tfm, u32, u32)
{
    struct rng_alg *alg = &tfm->__crt_alg->cra_rng;
    tfm->crt_rng.rng_gen_random = alg->rng_make_random;
    tfm->crt_rng.rng_reset = rngapi_reset;
    return 0;
}

static unsigned int crypto_rng_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

/* The generator's record in a crypto configuration report: the type name in a
 * zero-filled 64-byte field, then the seed size. */
struct crypto_report_rng {
    char type[64];
    u32 seedsize;
};
static_assert(sizeof(struct crypto_report_rng) == 68);
static_assert(__builtin_offsetof(struct crypto_report_rng, seedsize) == 64);

constexpr int CRYPTOCFGA_REPORT_RNG = 7;

extern "C" int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg)
{
    struct crypto_report_rng rrng;
    memset(&rrng, 0, sizeof(rrng));
    strncpy(rrng.type, "rng", sizeof(rrng.type));
    rrng.seedsize = alg->cra_rng.seedsize;
    if (nla_put(skb, CRYPTOCFGA_REPORT_RNG, sizeof(rrng), &rrng))
        return -EMSGSIZE;
    return 0;
}

const struct crypto_type crypto_rng_type = {
    .ctxsize = crypto_rng_ctxsize,
    .init = crypto_init_rng_ops,
    .show = crypto_rng_show,
    .report = crypto_rng_report,
};

extern "C" int crypto_get_default_rng(void)
{
    int err;
    mutex_lock(&crypto_default_rng_lock);
    if (!crypto_default_rng) {
        struct crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
        err = (int)PTR_ERR(rng);
        if (IS_ERR(rng))
            goto unlock;
        err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
        if (err) {
            crypto_free_rng(rng);
            goto unlock;
        }
        crypto_default_rng = rng;
    }
    crypto_default_rng_refcnt++;
    err = 0;
unlock:
    mutex_unlock(&crypto_default_rng_lock);
    return err;
}

extern "C" void crypto_put_default_rng(void)
{
    mutex_lock(&crypto_default_rng_lock);
    if (!--crypto_default_rng_refcnt) {
        crypto_free_rng(crypto_default_rng);
        crypto_default_rng = nullptr;
    }
    mutex_unlock(&crypto_default_rng_lock);
}

static int krng_get_random(struct crypto_rng *, u8 *rdata, unsigned int dlen)
{
    get_random_bytes(rdata, dlen);
    return 0;
}

static int krng_reset(struct crypto_rng *, u8 *, unsigned int) { return 0; }

static struct crypto_alg krng_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_RNG,
    .cra_ctxsize = 0,
    .cra_priority = 200,
    .cra_name = "stdrng",
    .cra_driver_name = "krng",
    .cra_type = &crypto_rng_type,
    .cra_u = {.rng = {.rng_make_random = krng_get_random, .rng_reset = krng_reset, .seedsize = 0}},
};

extern "C" int krng_mod_init(void) { return crypto_register_alg(&krng_alg); }
extern "C" void krng_mod_fini(void) { crypto_unregister_alg(&krng_alg); }
device_initcall(krng_mod_init);
