/* The algorithm registry's lookups, larvals and transform creation. */
#include "internal.h"

LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

static bool name_eq(const char *a, const char *b) { return strcmp(a, b) == 0; }

extern "C" struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
    return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}

extern "C" void crypto_mod_put(struct crypto_alg *alg)
{
    struct module *module = alg->cra_module;
    crypto_alg_put(alg);
    module_put(module);
}

/* One pass over the registry; the caller holds crypto_alg_sem. */
static struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *q, *alg = nullptr;
    int best = -2;

    list_for_each_entry(q, &crypto_alg_list, cra_list) {
        if (crypto_is_moribund(q))
            continue;
        if ((q->cra_flags ^ type) & mask)
            continue;
        if (crypto_is_larval(q) && !crypto_is_test_larval((struct crypto_larval *)q) &&
            ((struct crypto_larval *)q)->mask != mask)
            continue;
        bool exact = name_eq(q->cra_driver_name, name);
        bool fuzzy = name_eq(q->cra_name, name);
        if (!exact && !(fuzzy && q->cra_priority > best))
            continue;
        if (unlikely(!crypto_mod_get(q)))
            continue;
        best = q->cra_priority;
        if (alg)
            crypto_mod_put(alg);
        alg = q;
        if (exact)
            break;
    }
    return alg;
}

static void crypto_larval_destroy(struct crypto_alg *alg)
{
    struct crypto_larval *larval = (struct crypto_larval *)alg;
    if (larval->adult)
        crypto_mod_put(larval->adult);
    kfree(larval);
}

extern "C" struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
    auto *larval = (struct crypto_larval *)kzalloc(sizeof(struct crypto_larval), GFP_KERNEL);
    if (!larval)
        return (struct crypto_larval *)ERR_PTR(-ENOMEM);
    larval->mask = mask;
    larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
    larval->alg.cra_priority = -1;
    larval->alg.cra_destroy = crypto_larval_destroy;
    INIT_LIST_HEAD(&larval->alg.cra_users);
    crypto_copy_name(larval->alg.cra_name, name);
    init_completion(&larval->completion);
    return larval;
}

static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
    struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
    if (IS_ERR(larval))
        return (struct crypto_alg *)larval;

    atomic_set32(&larval->alg.cra_refcnt, 2);

    down_write(&crypto_alg_sem);
    struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    if (!alg) {
        alg = &larval->alg;
        list_add(&alg->cra_list, &crypto_alg_list);
    }
    up_write(&crypto_alg_sem);

    if (alg != &larval->alg) {
        kfree(larval);
        if (crypto_is_larval(alg))
            alg = crypto_larval_wait(alg);
    }
    return alg;
}

extern "C" void crypto_larval_kill(struct crypto_alg *alg)
{
    struct crypto_larval *larval = (struct crypto_larval *)alg;

    down_write(&crypto_alg_sem);
    list_del(&alg->cra_list);
    up_write(&crypto_alg_sem);
    complete_all(&larval->completion);
    crypto_alg_put(alg);
}

extern "C" struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
    struct crypto_larval *larval = (struct crypto_larval *)alg;

    long timeout = wait_for_completion_killable_timeout(&larval->completion, 60 * HZ);
    alg = larval->adult;
    if (timeout < 0)
        alg = (struct crypto_alg *)ERR_PTR(-EINTR);
    else if (!timeout)
        alg = (struct crypto_alg *)ERR_PTR(-ETIMEDOUT);
    else if (!alg)
        alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
    else if (crypto_is_test_larval(larval) && !(alg->cra_flags & CRYPTO_ALG_TESTED))
        alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
    else if (!crypto_mod_get(alg))
        alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
    crypto_mod_put(&larval->alg);
    return alg;
}

extern "C" struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
    down_read(&crypto_alg_sem);
    struct crypto_alg *alg = __crypto_alg_lookup(name, type, mask);
    up_read(&crypto_alg_sem);
    return alg;
}

extern "C" struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
    if (!name)
        return (struct crypto_alg *)ERR_PTR(-ENOENT);

    mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
    type &= mask;

    struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
    if (!alg) {
        request_module("crypto-%s", name);
        if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK))
            request_module("crypto-%s-all", name);
        alg = crypto_alg_lookup(name, type, mask);
    }
    if (alg)
        return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
    return crypto_larval_add(name, type, mask);
}

extern "C" int crypto_probing_notify(unsigned long val, void *v)
{
    int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    if (ok == NOTIFY_DONE) {
        request_module("cryptomgr");
        ok = blocking_notifier_call_chain(&crypto_chain, val, v);
    }
    return ok;
}

extern "C" struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
    if (!((type | mask) & CRYPTO_ALG_TESTED)) {
        type |= CRYPTO_ALG_TESTED;
        mask |= CRYPTO_ALG_TESTED;
    }
    if (!((type | mask) & CRYPTO_ALG_INTERNAL))
        mask |= CRYPTO_ALG_INTERNAL;

    struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
    if (IS_ERR(larval) || !crypto_is_larval(larval))
        return larval;

    struct crypto_alg *alg;
    int ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
    if (ok == NOTIFY_STOP) {
        alg = crypto_larval_wait(larval);
    } else {
        crypto_mod_put(larval);
        alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
    }
    crypto_larval_kill(larval);
    return alg;
}

extern "C" void crypto_shoot_alg(struct crypto_alg *alg)
{
    down_write(&crypto_alg_sem);
    alg->cra_flags |= CRYPTO_ALG_DYING;
    up_write(&crypto_alg_sem);
}

static unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
    const struct crypto_type *type_obj = alg->cra_type;
    unsigned int len = alg->cra_alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    if (type_obj)
        return len + type_obj->ctxsize(alg, type, mask);
    return len + alg->cra_ctxsize;
}

static int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
    const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;
    if (type_obj)
        return type_obj->init(tfm, type, mask);

    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER:
        return crypto_init_cipher_ops(tfm);
    case CRYPTO_ALG_TYPE_COMPRESS:
        return crypto_init_compress_ops(tfm);
    default:
        break;
    }
    panic("crypto: algorithm type without front end\n");
}

static void crypto_exit_ops(struct crypto_tfm *tfm)
{
    const struct crypto_type *type = tfm->__crt_alg->cra_type;
    if (type) {
        if (tfm->exit)
            tfm->exit(tfm);
        return;
    }
    switch (crypto_tfm_alg_type(tfm)) {
    case CRYPTO_ALG_TYPE_CIPHER:
        crypto_exit_cipher_ops(tfm);
        break;
    case CRYPTO_ALG_TYPE_COMPRESS:
        crypto_exit_compress_ops(tfm);
        break;
    default:
        panic("crypto: algorithm type without front end\n");
    }
}

extern "C" struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
    unsigned int tfm_size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask);
    auto *tfm = (struct crypto_tfm *)kzalloc(tfm_size, GFP_KERNEL);
    if (!tfm)
        return (struct crypto_tfm *)ERR_PTR(-ENOMEM);

    tfm->__crt_alg = alg;
    int err = crypto_init_ops(tfm, type, mask);
    if (err)
        goto out_free;
    if (!tfm->exit && alg->cra_init && (err = alg->cra_init(tfm))) {
        crypto_exit_ops(tfm);
        goto out_free;
    }
    return tfm;

out_free:
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(tfm);
    return (struct crypto_tfm *)ERR_PTR(err);
}

extern "C" struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
    for (;;) {
        struct crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = (int)PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (struct crypto_tfm *)ERR_PTR(err);
        if (fatal_signal_pending_current())
            return (struct crypto_tfm *)ERR_PTR(-EINTR);
    }
}

extern "C" void *crypto_create_tfm(struct crypto_alg *alg, const struct crypto_type *frontend)
{
    unsigned int tfmsize = frontend->tfmsize;
    unsigned int total = tfmsize + sizeof(struct crypto_tfm) + frontend->extsize(alg);
    char *mem = (char *)kzalloc(total, GFP_KERNEL);
    if (!mem)
        return ERR_PTR(-ENOMEM);

    auto *tfm = (struct crypto_tfm *)(mem + tfmsize);
    tfm->__crt_alg = alg;
    int err = frontend->init_tfm(tfm);
    if (err)
        goto out_free;
    if (!tfm->exit && alg->cra_init && (err = alg->cra_init(tfm))) {
        if (tfm->exit)
            tfm->exit(tfm);
        goto out_free;
    }
    return mem;

out_free:
    if (err == -EAGAIN)
        crypto_shoot_alg(alg);
    kfree(mem);
    return ERR_PTR(err);
}

extern "C" struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
                                              u32 type, u32 mask)
{
    if (frontend) {
        type &= frontend->maskclear;
        mask &= frontend->maskclear;
        type |= frontend->type;
        mask |= frontend->maskset;
        if (frontend->lookup)
            return frontend->lookup(alg_name, type, mask);
    }
    return crypto_alg_mod_lookup(alg_name, type, mask);
}

extern "C" void *crypto_alloc_tfm(const char *alg_name, const struct crypto_type *frontend, u32 type,
                                  u32 mask)
{
    for (;;) {
        struct crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
        int err;
        if (IS_ERR(alg)) {
            err = (int)PTR_ERR(alg);
        } else {
            void *tfm = crypto_create_tfm(alg, frontend);
            if (!IS_ERR(tfm))
                return tfm;
            crypto_mod_put(alg);
            err = (int)PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return ERR_PTR(err);
        if (fatal_signal_pending_current())
            return ERR_PTR(-EINTR);
    }
}

extern "C" void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
    if (unlikely(!mem))
        return;
    struct crypto_alg *alg = tfm->__crt_alg;
    if (!tfm->exit && alg->cra_exit)
        alg->cra_exit(tfm);
    crypto_exit_ops(tfm);
    crypto_mod_put(alg);
    kzfree(mem);
}

extern "C" int crypto_has_alg(const char *name, u32 type, u32 mask)
{
    struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return 0;
    crypto_mod_put(alg);
    return 1;
}
