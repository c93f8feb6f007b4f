/* The crypto manager: builds template instances for lookups that found
 * nothing and reports every registered algorithm tested (this system keeps
 * no test vectors in the manager). Until kernel threads exist the probe and
 * the test run in the task that sent the message, which the registry's
 * handshake allows: the larval is completed before the answer returns. */
#ifndef VEXLO_HOST
#include <vexlo/kthread.h>
#endif
#include "internal.h"

#define CRYPTO_MAX_ATTRS 32

struct cryptomgr_param {
    struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];
    struct {
        struct rtattr attr;
        struct crypto_attr_type data;
    } type;
    union {
        struct rtattr attr;
        struct {
            struct rtattr attr;
            struct crypto_attr_alg data;
        } alg;
        struct {
            struct rtattr attr;
            struct crypto_attr_u32 data;
        } nu32;
    } attrs[CRYPTO_MAX_ATTRS];
    char template_name[CRYPTO_MAX_ALG_NAME];
    struct crypto_larval *larval;
};

struct crypto_test_param {
    char driver[CRYPTO_MAX_ALG_NAME];
    char alg[CRYPTO_MAX_ALG_NAME];
};

extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask) { return 0; }

/* Starts a manager thread named name (the host unit tests run the work at
 * once). Returns 0 when started. */
static int cryptomgr_start(int (*fn)(void *), void *data, const char *name)
{
#ifdef VEXLO_HOST
    (void)name;
    fn(data);
    return 0;
#else
    struct task_struct *thread = kthread_run(fn, data, "%s", name);
    return IS_ERR(thread) ? (int)PTR_ERR(thread) : 0;
#endif
}

static int cryptomgr_probe(void *data)
{
    auto *param = (struct cryptomgr_param *)data;
    struct crypto_template *tmpl = crypto_lookup_template(param->template_name);
    if (tmpl) {
        int err;
        do {
            if (tmpl->create) {
                err = tmpl->create(tmpl, param->tb);
                continue;
            }
            struct crypto_instance *inst = tmpl->alloc(param->tb);
            if (IS_ERR(inst))
                err = (int)PTR_ERR(inst);
            else if ((err = crypto_register_instance(tmpl, inst)))
                tmpl->free(inst);
        } while (err == -EAGAIN && !signal_pending_current());
        module_put(tmpl->module);
    }
    complete_all(&param->larval->completion);
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    return 0;
}

static bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
}

static int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
    const char *name = larval->alg.cra_name;
    const char *p;
    unsigned int len;
    int i;

    auto *param = (struct cryptomgr_param *)kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL);
    if (!param)
        goto err;

    for (p = name; is_name_char(*p); p++)
        ;
    len = p - name;
    if (!len || *p != '(')
        goto err_free_param;
    memcpy(param->template_name, name, len);

    i = 0;
    for (;;) {
        bool notnum = false;
        name = ++p;
        for (; is_name_char(*p); p++)
            notnum |= !(*p >= '0' && *p <= '9');
        if (*p == '(') {
            int recursion = 0;
            for (;;) {
                if (!*++p)
                    goto err_free_param;
                if (*p == '(')
                    recursion++;
                else if (*p == ')' && !recursion--)
                    break;
            }
            notnum = true;
            p++;
        }
        len = p - name;
        if (!len)
            goto err_free_param;

        if (notnum) {
            param->attrs[i].alg.attr.rta_len = sizeof(param->attrs[i].alg);
            param->attrs[i].alg.attr.rta_type = CRYPTOA_ALG;
            memcpy(param->attrs[i].alg.data.name, name, len < CRYPTO_MAX_ALG_NAME ? len : CRYPTO_MAX_ALG_NAME - 1);
        } else {
            param->attrs[i].nu32.attr.rta_len = sizeof(param->attrs[i].nu32);
            param->attrs[i].nu32.attr.rta_type = CRYPTOA_U32;
            param->attrs[i].nu32.data.num = (u32)simple_strtol(name, nullptr, 0);
        }
        param->tb[i + 1] = &param->attrs[i].attr;
        i++;
        if (i >= CRYPTO_MAX_ATTRS)
            goto err_free_param;
        if (*p == ')')
            break;
        if (*p != ',')
            goto err_free_param;
    }
    param->tb[i + 1] = nullptr;

    param->type.attr.rta_len = sizeof(param->type);
    param->type.attr.rta_type = CRYPTOA_TYPE;
    param->type.data.type = larval->alg.cra_flags & ~CRYPTO_ALG_TESTED;
    param->type.data.mask = larval->mask & ~CRYPTO_ALG_TESTED;
    param->tb[0] = &param->type.attr;

    param->larval = larval;
    crypto_alg_get(&larval->alg);
    if (cryptomgr_start(cryptomgr_probe, param, "cryptomgr_probe")) {
        crypto_alg_put(&larval->alg);
        goto err_free_param;
    }
    wait_for_completion_interruptible(&larval->completion);
    return NOTIFY_STOP;

err_free_param:
    kfree(param);
err:
    return NOTIFY_OK;
}

static int cryptomgr_test(void *data)
{
    auto *param = (struct crypto_test_param *)data;
    crypto_alg_tested(param->driver, alg_test(param->driver, param->alg, 0, 0));
    kfree(param);
    return 0;
}

static int cryptomgr_schedule_test(struct crypto_alg *alg)
{
    auto *param = (struct crypto_test_param *)kzalloc(sizeof(struct crypto_test_param), GFP_KERNEL);
    if (!param)
        return NOTIFY_OK;
    memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
    memcpy(param->alg, alg->cra_name, sizeof(param->alg));
    if (cryptomgr_start(cryptomgr_test, param, "cryptomgr_test")) {
        kfree(param);
        return NOTIFY_OK;
    }
    return NOTIFY_STOP;
}

static int cryptomgr_notify(struct notifier_block *, unsigned long msg, void *data)
{
    switch (msg) {
    case CRYPTO_MSG_ALG_REQUEST:
        return cryptomgr_schedule_probe((struct crypto_larval *)data);
    case CRYPTO_MSG_ALG_REGISTER:
        return cryptomgr_schedule_test((struct crypto_alg *)data);
    }
    return NOTIFY_DONE;
}

static struct notifier_block cryptomgr_notifier = {
    .notifier_call = cryptomgr_notify,
    .next = nullptr,
    .priority = 0,
};

extern "C" int cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }

extern "C" void cryptomgr_exit(void)
{
    if (crypto_unregister_notifier(&cryptomgr_notifier))
        panic("cryptomgr: cannot unregister\n");
}

extern "C" int crypto_register_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&crypto_chain, nb);
}

extern "C" int crypto_unregister_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&crypto_chain, nb);
}
subsys_initcall(cryptomgr_init);
