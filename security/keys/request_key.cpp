// Construction of missing keys: an uninstantiated key marked under
// construction, an authorisation key entitling one helper to instantiate
// it, and the helper "/sbin/request-key" run with a session keyring that
// holds the authorisation key. Others asking meanwhile wait on the key.
#include <asm/uaccess.h>
#include <vexlo/bug.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/kmod.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/wait.h>

#include "internal.h"

namespace {

constexpr unsigned key_negative_timeout = 60;

// ".request_key_auth": the record of one construction as the payload.
int request_key_auth_preparse(key_preparsed_payload *) { return 0; }
void request_key_auth_free_preparse(key_preparsed_payload *) {}

int request_key_auth_instantiate(key *k, key_preparsed_payload *prep)
{
    k->payload.data[0] = const_cast<void *>(prep->data);
    return 0;
}

void request_key_auth_describe(const key *k, seq_file *m)
{
    request_key_auth *rka = get_request_key_auth(k);
    seq_puts(m, "key:");
    seq_puts(m, k->description);
    if (key_is_instantiated(k) && rka)
        seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

long request_key_auth_read(const key *k, char *buffer, size_t buflen)
{
    request_key_auth *rka = get_request_key_auth(k);
    size_t datalen = rka->callout_len;
    long ret = datalen;
    if (buffer && buflen > 0) {
        if (buflen > datalen)
            buflen = datalen;
        if (copy_to_user(buffer, rka->callout_info, buflen) != 0)
            ret = -EFAULT;
    }
    return ret;
}

void request_key_auth_revoke(key *k)
{
    request_key_auth *rka = get_request_key_auth(k);
    if (rka && rka->cred) {
        put_cred(rka->cred);
        rka->cred = nullptr;
    }
}

void free_request_key_auth(request_key_auth *rka)
{
    if (!rka)
        return;
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    if (rka->cred)
        put_cred(rka->cred);
    kfree(rka->callout_info);
    kfree(rka);
}

void request_key_auth_destroy(key *k) { free_request_key_auth(get_request_key_auth(k)); }

}  // namespace

extern "C" {

struct key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(struct request_key_auth),
    .preparse = request_key_auth_preparse,
    .free_preparse = request_key_auth_free_preparse,
    .instantiate = request_key_auth_instantiate,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
};

struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
                                 struct key *dest_keyring)
{
    const cred *c = current->cred;
    auto *rka = static_cast<request_key_auth *>(kzalloc(sizeof(request_key_auth), GFP_KERNEL));
    if (!rka)
        return ERR_PTR_T<key>(-ENOMEM);
    rka->callout_info = kmemdup(callout_info, callout_len ? callout_len : 1, GFP_KERNEL);
    if (!rka->callout_info) {
        kfree(rka);
        return ERR_PTR_T<key>(-ENOMEM);
    }

    if (c->request_key_auth) {
        // A nested request keeps pointing at the first requester.
        key *auth = c->request_key_auth;
        vx::rwsem_read_guard g(auth->sem);
        if (test_bit(KF_REVOKED, &auth->flags)) {
            kfree(rka->callout_info);
            kfree(rka);
            return ERR_PTR_T<key>(-EKEYREVOKED);
        }
        request_key_auth *irka = get_request_key_auth(auth);
        rka->cred = get_cred(irka->cred);
        rka->pid = irka->pid;
    } else {
        rka->cred = get_cred(c);
        rka->pid = current->tgid;
    }
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);
    rka->callout_len = callout_len;

    char desc[20];
    snprintf(desc, sizeof(desc), "%x", target->serial);
    key *authkey = key_alloc(&key_type_request_key_auth, desc, c->fsuid, c->fsgid, c,
                             KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW, KA_NOT_IN_QUOTA);
    if (IS_ERR(authkey)) {
        free_request_key_auth(rka);
        return authkey;
    }
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        // The key owns nothing yet: the record goes with it only once
        // instantiated, so free it here.
        key_revoke(authkey);
        key_put(authkey);
        free_request_key_auth(rka);
        return ERR_PTR_T<key>(ret);
    }
    return authkey;
}

struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
    char description[16];
    snprintf(description, sizeof(description), "%x", target_id);
    keyring_search_context ctx;
    init_search_by_description(&ctx, &key_type_request_key_auth, description, SEARCH_DO_STATE_CHECK);

    key_ref_t authkey_ref = search_process_keyrings(&ctx);
    if (IS_ERR(authkey_ref)) {
        long e = PTR_ERR(authkey_ref);
        return ERR_PTR_T<key>(e == -EAGAIN ? -ENOKEY : e);
    }
    key *authkey = key_ref_to_ptr(authkey_ref);
    if (test_bit(KF_REVOKED, &authkey->flags)) {
        key_put(authkey);
        return ERR_PTR_T<key>(-EKEYREVOKED);
    }
    return authkey;
}

void complete_request_key(struct key_construction *cons, int error)
{
    if (error < 0)
        (void)key_reject_and_link(cons->key, key_negative_timeout, ENOKEY, nullptr, cons->authkey);
    else
        key_revoke(cons->authkey);
    key_put(cons->key);
    key_put(cons->authkey);
    kfree(cons);
}

}  // extern "C"

namespace {

int umh_keys_init(subprocess_info *info, cred *n)
{
    key *keyring = static_cast<key *>(info->data);
    return install_session_keyring_to_cred(n, keyring);
}

void umh_keys_cleanup(subprocess_info *info) { key_put(static_cast<key *>(info->data)); }

int call_usermodehelper_keys(const char *path, char **argv, char **envp, key *session_keyring, int wait)
{
    subprocess_info *info =
        call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init, umh_keys_cleanup, session_keyring);
    if (!info)
        return -ENOMEM;
    key_get(session_keyring);
    return call_usermodehelper_exec(info, wait);
}

}  // namespace

extern "C" int call_sbin_request_key(struct key_construction *cons, const char *op, void *aux)
{
    const cred *c = current->cred;
    key *k = cons->key, *authkey = cons->authkey, *keyring, *session;
    char *argv[9], *envp[3], uid_str[12], gid_str[12], key_str[12], keyring_str[3][12], desc[20];
    int ret = install_user_keyrings();
    if (ret < 0)
        goto error_alloc;

    snprintf(desc, sizeof(desc), "_req.%u", static_cast<unsigned>(k->serial));
    keyring = keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                            KA_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring)) {
        ret = PTR_ERR(keyring);
        goto error_alloc;
    }
    ret = key_link(keyring, authkey);
    if (ret < 0)
        goto error_link;

    snprintf(uid_str, sizeof(uid_str), "%d", c->fsuid);
    snprintf(gid_str, sizeof(gid_str), "%d", c->fsgid);
    snprintf(key_str, sizeof(key_str), "%d", k->serial);
    snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", c->thread_keyring ? c->thread_keyring->serial : 0);
    snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", c->process_keyring ? c->process_keyring->serial : 0);
    rcu_read_lock();
    session = rcu_dereference(c->session_keyring);
    if (!session)
        session = c->user->user_session_keyring;
    snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", session ? session->serial : 0);
    rcu_read_unlock();

    {
        static char path[] = "/sbin/request-key";
        static char home[] = "HOME=/", pathenv[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
        int i = 0;
        argv[i++] = path;
        argv[i++] = const_cast<char *>(op);
        argv[i++] = key_str;
        argv[i++] = uid_str;
        argv[i++] = gid_str;
        argv[i++] = keyring_str[0];
        argv[i++] = keyring_str[1];
        argv[i++] = keyring_str[2];
        argv[i] = nullptr;
        envp[0] = home;
        envp[1] = pathenv;
        envp[2] = nullptr;
        ret = call_usermodehelper_keys(path, argv, envp, keyring, UMH_WAIT_PROC);
    }
    if (ret >= 0) {
        if (test_bit(KF_UNDER_CONSTRUCTION, &k->flags) || key_validate(k) < 0)
            ret = -ENOKEY;
        else
            ret = 0;
    }

error_link:
    key_put(keyring);
error_alloc:
    complete_request_key(cons, ret);
    return ret;
}

namespace {

// Where a constructed key goes when the caller named no keyring.
void construct_get_dest_keyring(key **_dest_keyring)
{
    key *dest_keyring = *_dest_keyring;
    const cred *c = current->cred;
    if (dest_keyring) {
        key_get(dest_keyring);
        return;
    }
    switch (c->jit_keyring) {
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        if (c->request_key_auth) {
            key *authkey = c->request_key_auth;
            vx::rwsem_read_guard g(authkey->sem);
            if (!test_bit(KF_REVOKED, &authkey->flags)) {
                dest_keyring = key_get(get_request_key_auth(authkey)->dest_keyring);
                if (dest_keyring)
                    break;
            }
        }
        [[fallthrough]];
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        dest_keyring = key_get(c->thread_keyring);
        if (dest_keyring)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        dest_keyring = key_get(c->process_keyring);
        if (dest_keyring)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
        rcu_read_lock();
        dest_keyring = key_get(rcu_dereference(c->session_keyring));
        rcu_read_unlock();
        if (dest_keyring)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
        dest_keyring = key_get(c->user->user_session_keyring);
        break;
    case KEY_REQKEY_DEFL_USER_KEYRING:
        dest_keyring = key_get(c->user->uid_keyring);
        break;
    default:
        BUG();
    }
    *_dest_keyring = dest_keyring;
}

// Allocates the key to construct, or finds one another task made meanwhile
// (result 1, *_key is that one).
int construct_alloc_key(keyring_search_context *ctx, key *dest_keyring, unsigned long flags, key_user *user,
                        key **_key)
{
    const cred *c = current->cred;
    key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
    if (ctx->index_key.type->read)
        perm |= KEY_POS_READ;
    if (ctx->index_key.type == &key_type_keyring || ctx->index_key.type->update)
        perm |= KEY_POS_WRITE;

    assoc_array_edit *edit = nullptr;
    mutex_lock(&user->cons_lock);
    key *k = key_alloc(ctx->index_key.type, ctx->index_key.description, c->fsuid, c->fsgid, c, perm, flags);
    if (IS_ERR(k)) {
        mutex_unlock(&user->cons_lock);
        *_key = nullptr;
        return PTR_ERR(k);
    }
    set_bit(KF_UNDER_CONSTRUCTION, &k->flags);

    int ret;
    if (dest_keyring) {
        ret = __key_link_begin(dest_keyring, &ctx->index_key, &edit);
        if (ret < 0) {
            mutex_unlock(&user->cons_lock);
            key_put(k);
            *_key = nullptr;
            return ret;
        }
    }

    mutex_lock(&key_construction_mutex);
    key_ref_t key_ref = search_process_keyrings(ctx);
    if (!IS_ERR(key_ref)) {
        // Someone else made it first: use theirs.
        mutex_unlock(&key_construction_mutex);
        key_put(k);
        k = key_ref_to_ptr(key_ref);
        ret = 0;
        if (dest_keyring) {
            ret = __key_link_check_live_key(dest_keyring, k);
            if (ret == 0)
                __key_link(k, &edit);
            __key_link_end(dest_keyring, &ctx->index_key, edit);
        }
        mutex_unlock(&user->cons_lock);
        if (ret < 0) {
            key_put(k);
            *_key = nullptr;
            return ret;
        }
        *_key = k;
        return 1;
    }
    if (dest_keyring)
        __key_link(k, &edit);
    mutex_unlock(&key_construction_mutex);
    if (dest_keyring)
        __key_link_end(dest_keyring, &ctx->index_key, edit);
    mutex_unlock(&user->cons_lock);
    *_key = k;
    return 0;
}

int construct_key(key *k, const void *callout_info, size_t callout_len, void *aux, key *dest_keyring)
{
    auto *cons = static_cast<key_construction *>(kmalloc(sizeof(key_construction), GFP_KERNEL));
    if (!cons)
        return -ENOMEM;
    key *authkey = request_key_auth_new(k, callout_info, callout_len, dest_keyring);
    if (IS_ERR(authkey)) {
        kfree(cons);
        return PTR_ERR(authkey);
    }
    cons->authkey = key_get(authkey);
    cons->key = key_get(k);
    request_key_actor_t actor = k->type->request_key ? k->type->request_key : call_sbin_request_key;
    int ret = actor(cons, "create", aux);
    WARN_ON(ret < 0 && !test_bit(KF_REVOKED, &authkey->flags));
    key_put(authkey);
    return ret;
}

key *construct_key_and_link(keyring_search_context *ctx, const char *callout_info, size_t callout_len,
                            void *aux, key *dest_keyring, unsigned long flags)
{
    key_user *user = key_user_lookup(current->cred->fsuid);
    if (!user)
        return ERR_PTR_T<key>(-ENOMEM);
    construct_get_dest_keyring(&dest_keyring);

    key *k;
    int ret = construct_alloc_key(ctx, dest_keyring, flags, user, &k);
    key_user_put(user);
    if (ret == 0) {
        ret = construct_key(k, callout_info, callout_len, aux, dest_keyring);
        if (ret < 0) {
            (void)key_reject_and_link(k, key_negative_timeout, ENOKEY, nullptr, nullptr);
            key_put(k);
            key_put(dest_keyring);
            return ERR_PTR_T<key>(ret);
        }
    } else if (ret < 0) {
        key_put(dest_keyring);
        return ERR_PTR_T<key>(ret);
    }
    key_put(dest_keyring);
    return k;
}

}  // namespace

extern "C" {

struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
                                 size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
    keyring_search_context ctx;
    init_search_by_description(&ctx, type, description, SEARCH_DO_STATE_CHECK | SEARCH_SKIP_EXPIRED);
    key *k;

    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        if (ret < 0)
            return ERR_PTR_T<key>(ret);
    }

    key_ref_t key_ref = search_process_keyrings(&ctx);
    if (!IS_ERR(key_ref)) {
        k = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            key_get(dest_keyring);
            int ret = key_link(dest_keyring, k);
            key_put(dest_keyring);
            if (ret < 0) {
                key_put(k);
                k = ERR_PTR_T<key>(ret);
            }
        }
    } else if (PTR_ERR(key_ref) != -EAGAIN) {
        k = ERR_PTR_T<key>(PTR_ERR(key_ref));
    } else if (!callout_info) {
        k = ERR_PTR_T<key>(-ENOKEY);
    } else {
        k = construct_key_and_link(&ctx, static_cast<const char *>(callout_info), callout_len, aux, dest_keyring,
                                   flags);
    }

    if (type->match_free)
        type->match_free(&ctx.match_data);
    return k;
}

int wait_for_key_construction(struct key *k, bool intr)
{
    if (test_bit(KF_UNDER_CONSTRUCTION, &k->flags)) {
        int ret = out_of_line_wait_on_bit(&k->flags, KF_UNDER_CONSTRUCTION, bit_wait,
                                          intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
        if (ret)
            return -ERESTARTSYS;
    }
    if (test_bit(KF_NEGATIVE, &k->flags)) {
        smp_rmb();
        return k->type_data.reject_error;
    }
    return key_validate(k);
}

struct key *request_key_with_auxdata(struct key_type *type, const char *description, const void *callout_info,
                                     size_t callout_len, void *aux)
{
    key *k = request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, 0);
    if (!IS_ERR(k)) {
        int ret = wait_for_key_construction(k, false);
        if (ret < 0) {
            key_put(k);
            return ERR_PTR_T<key>(ret);
        }
    }
    return k;
}

struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
    size_t callout_len = callout_info ? strlen(callout_info) : 0;
    return request_key_with_auxdata(type, description, callout_info, callout_len, nullptr);
}

struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
                              size_t callout_len)
{
    return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr, 0);
}

struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
                                           const void *callout_info, size_t callout_len, void *aux)
{
    return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, 0);
}

}  // extern "C"

EXPORT_SYMBOL(request_key);
EXPORT_SYMBOL(request_key_with_auxdata);
EXPORT_SYMBOL(request_key_async);
EXPORT_SYMBOL(request_key_async_with_auxdata);
EXPORT_SYMBOL(wait_for_key_construction);
EXPORT_SYMBOL(complete_request_key);
