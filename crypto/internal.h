/* Registry internals shared by the files of the crypto layer. */
#pragma once

#include <crypto/algapi.h>

/* A placeholder in the registry: a lookup waiting for the manager, or an
 * algorithm waiting for its test report. */
struct crypto_larval {
    struct crypto_alg alg;
    struct crypto_alg *adult;
    struct completion completion;
    u32 mask;
};

enum {
    CRYPTO_MSG_ALG_REQUEST,
    CRYPTO_MSG_ALG_REGISTER,
    CRYPTO_MSG_ALG_UNREGISTER,
    CRYPTO_MSG_TMPL_REGISTER,
    CRYPTO_MSG_TMPL_UNREGISTER,
};

__BEGIN_C
extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;
extern struct list_head crypto_template_list;

struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg);
struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
void crypto_shoot_alg(struct crypto_alg *alg);
int crypto_probing_notify(unsigned long val, void *v);
void crypto_alg_tested(const char *name, int err);
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);
void crypto_remove_final(struct list_head *list);
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg);
int crypto_check_alg(struct crypto_alg *alg);
struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg);
void crypto_wait_for_test(struct crypto_larval *larval);
int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list);
void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list);

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
                                   u32 type, u32 mask);
void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type, u32 mask);

int crypto_init_cipher_ops(struct crypto_tfm *tfm);
void crypto_exit_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);
void crypto_exit_compress_ops(struct crypto_tfm *tfm);

int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
int cryptomgr_init(void);
void cryptomgr_exit(void);

/* The unit tests' start-up: what the kernel's start-up levels run, in the
 * same order. */
int crypto_init_all(void);

/* Writes "tmpl(inner)" into a 64-byte name field; false when it would not fit. */
bool crypto_compose_name(char *dst, const char *tmpl, const char *inner);
/* The same for "tmpl(a,b)". */
bool crypto_compose_name2(char *dst, const char *tmpl, const char *a, const char *b);

/* Builds and registers the default IV-generating wrapper of alg with the
 * template geniv, under a lookup larval of the wrapper's type; drops the
 * caller's reference on alg. -EAGAIN on success: look up again. */
int crypto_build_default_geniv(struct crypto_alg *alg, const char *geniv, u32 larval_type, u32 larval_mask,
                               u32 type, u32 mask);

/* Templates over one single-block cipher child. */
struct crypto_child_cipher_ctx {
    struct crypto_cipher *child;
};
int crypto_child_cipher_setkey(struct crypto_tfm *parent, const u8 *key, unsigned int keylen);
int crypto_child_cipher_init_tfm(struct crypto_tfm *tfm);
void crypto_child_cipher_exit_tfm(struct crypto_tfm *tfm);
void crypto_child_cipher_free(struct crypto_instance *inst);

/* The per-type lines of the algorithm listing. */
void crypto_blkcipher_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_ablkcipher_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_givcipher_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_aead_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_nivaead_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_ahash_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_shash_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_pcomp_show(struct seq_file *m, struct crypto_alg *alg);
void crypto_rng_show(struct seq_file *m, struct crypto_alg *alg);
int crypto_rng_report(struct sk_buff *skb, struct crypto_alg *alg);
void *crypto_proc_start(struct seq_file *m, long long *pos);
void *crypto_proc_next(struct seq_file *m, void *p, long long *pos);
void crypto_proc_stop(struct seq_file *m, void *p);
int crypto_proc_show(struct seq_file *m, void *p);
size_t crypto_proc_text(char *buf, size_t size);
int crypto_init_proc(void);
void crypto_exit_proc(void);
__END_C

static inline int crypto_is_larval(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline int crypto_is_dead(struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline int crypto_is_moribund(struct crypto_alg *alg)
{
    return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline int crypto_is_test_larval(struct crypto_larval *larval)
{
    return larval->alg.cra_driver_name[0];
}
static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
    atomic_inc_return32(&alg->cra_refcnt);
    return alg;
}
static inline void crypto_alg_put(struct crypto_alg *alg)
{
    if (atomic_dec_and_test32(&alg->cra_refcnt) && alg->cra_destroy)
        alg->cra_destroy(alg);
}
static inline void crypto_notify(unsigned long val, void *v)
{
    blocking_notifier_call_chain(&crypto_chain, val, v);
}

/* Copies a name into a 64-byte name field, cut at 63 characters. */
static inline void crypto_copy_name(char *dst, const char *src)
{
    size_t n = strnlen(src, CRYPTO_MAX_ALG_NAME - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

/* A one-time complaint about a caller's mistake; the call still fails. */
#define CRYPTO_WARN_ONCE(cond, what)                                  \
    ({                                                                \
        static bool __warned;                                         \
        bool __c = !!(cond);                                          \
        if (unlikely(__c) && !__warned) {                             \
            __warned = true;                                          \
            printk("\0014crypto: %s at %s:%d\n", what, __FILE__, __LINE__); \
        }                                                             \
        __c;                                                          \
    })

static inline void crypto_yield(u32 flags)
{
    if (flags & CRYPTO_TFM_REQ_MAY_SLEEP)
        cond_resched();
}

/* Set-key with the key at an address aligned to alignmask + 1: an
 * unaligned key is copied into a buffer of keylen + alignmask bytes, and
 * the copy is wiped before the buffer is freed. */
template <typename SetKey>
static inline int crypto_setkey_aligned(const u8 *key, unsigned int keylen, unsigned long alignmask, gfp_t gfp,
                                        SetKey setkey)
{
    if (!((unsigned long)key & alignmask))
        return setkey(key);
    u8 *buffer = (u8 *)kmalloc(keylen + alignmask, gfp);
    if (!buffer)
        return -ENOMEM;
    u8 *aligned = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(aligned, key, keylen);
    int ret = setkey((const u8 *)aligned);
    memzero_explicit(aligned, keylen);
    kfree(buffer);
    return ret;
}
