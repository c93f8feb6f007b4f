// Who may do what with a key, and the keyrings a task has: thread,
// process and session keyrings in its credentials, the user and user
// session keyrings of its user, and the lookup of the ids user space
// gives.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "internal.h"

namespace {

DEFINE_MUTEX(key_user_keyring_mutex);  // serialises creating user keyrings
DEFINE_MUTEX(key_session_mutex);       // serialises named session joins

constexpr key_perm_t kThreadPerm = KEY_POS_ALL | KEY_USR_VIEW;
constexpr key_perm_t kSessionPerm = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ;
constexpr key_perm_t kNamedSessionPerm = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK;
constexpr key_perm_t kUserPerm = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL;

inline key_ref_t err_ref(long e) { return ERR_PTR_T<__key_reference_with_attributes>(e); }

// Prepares new credentials, lets change fill them in, and commits them
// unless it fails.
template <typename Change> int change_creds(Change change)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    int ret = change(n);
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    return commit_creds(n);
}

}  // namespace

extern "C" {

int key_task_permission(const key_ref_t key_ref, const struct cred *cred, unsigned perm)
{
    const key *k = key_ref_to_ptr(key_ref);
    key_perm_t kperm;
    if (k->uid == cred->fsuid) {
        kperm = k->perm >> 16;
    } else if (k->gid != static_cast<kgid_t>(-1) && (k->perm & 0x3f00) &&
               (k->gid == cred->fsgid || groups_search(cred->group_info, k->gid))) {
        kperm = k->perm >> 8;
    } else {
        kperm = k->perm;
    }
    if (is_key_possessed(key_ref))
        kperm |= k->perm >> 24;
    kperm &= perm & KEY_NEED_ALL;
    return kperm == perm ? 0 : -EACCES;
}

int key_validate(const struct key *k)
{
    unsigned long flags = READ_ONCE(k->flags);
    if (flags & (1UL << KF_INVALIDATED))
        return -ENOKEY;
    if (flags & ((1UL << KF_REVOKED) | (1UL << KF_DEAD)))
        return -EKEYREVOKED;
    if (k->expiry && key_now() >= k->expiry)
        return -EKEYEXPIRED;
    return 0;
}

int install_user_keyrings(void)
{
    const cred *cred = current->cred;
    user_struct *user = cred->user;
    if (READ_ONCE(user->uid_keyring) && READ_ONCE(user->user_session_keyring))
        return 0;

    vx::mutex_guard g(key_user_keyring_mutex);
    if (user->uid_keyring)
        return 0;
    char buf[20];
    snprintf(buf, sizeof(buf), "_uid.%u", user->uid);
    key *uid_keyring = find_keyring_by_name(buf, true);
    if (IS_ERR(uid_keyring)) {
        uid_keyring = keyring_alloc(buf, user->uid, static_cast<kgid_t>(-1), cred, kUserPerm, 0, nullptr);
        if (IS_ERR(uid_keyring))
            return PTR_ERR(uid_keyring);
    }
    snprintf(buf, sizeof(buf), "_uid_ses.%u", user->uid);
    key *session_keyring = find_keyring_by_name(buf, true);
    if (IS_ERR(session_keyring)) {
        session_keyring = keyring_alloc(buf, user->uid, static_cast<kgid_t>(-1), cred, kUserPerm, 0, nullptr);
        if (IS_ERR(session_keyring)) {
            key_put(uid_keyring);
            return PTR_ERR(session_keyring);
        }
        int ret = key_link(session_keyring, uid_keyring);
        if (ret < 0) {
            key_put(session_keyring);
            key_put(uid_keyring);
            return ret;
        }
    }
    user->uid_keyring = uid_keyring;
    user->user_session_keyring = session_keyring;
    return 0;
}

int install_thread_keyring_to_cred(struct cred *n)
{
    key *keyring = keyring_alloc("_tid", n->uid, n->gid, n, kThreadPerm, KA_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring))
        return PTR_ERR(keyring);
    n->thread_keyring = keyring;
    return 0;
}

int install_process_keyring_to_cred(struct cred *n)
{
    if (n->process_keyring)
        return -EEXIST;
    key *keyring = keyring_alloc("_pid", n->uid, n->gid, n, kThreadPerm, KA_QUOTA_OVERRUN, nullptr);
    if (IS_ERR(keyring))
        return PTR_ERR(keyring);
    n->process_keyring = keyring;
    return 0;
}

int install_session_keyring_to_cred(struct cred *c, struct key *keyring)
{
    if (!keyring) {
        unsigned long flags = c->session_keyring ? 0 : KA_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", c->uid, c->gid, c, kSessionPerm, flags, nullptr);
        if (IS_ERR(keyring))
            return PTR_ERR(keyring);
    } else {
        key_get(keyring);
    }
    key *old = c->session_keyring;
    rcu_assign_pointer(c->session_keyring, keyring);
    // The old keyring may still be read under RCU by lookups of this cred
    // set only while it is private, so it can go at once.
    key_put(old);
    return 0;
}

namespace {

int install_thread_keyring(void) { return change_creds(install_thread_keyring_to_cred); }
int install_process_keyring(void) { return change_creds(install_process_keyring_to_cred); }
int install_session_keyring(struct key *keyring)
{
    return change_creds([keyring](cred *n) { return install_session_keyring_to_cred(n, keyring); });
}

}  // namespace

key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx)
{
    const cred *c = ctx->cred;
    // ret holds the best error so far (-ENOKEY, else -EAGAIN); other any
    // other error.
    key_ref_t key_ref, ret = nullptr, other = nullptr;
    key *rings[3];
    int n = 0;
    if (c->thread_keyring)
        rings[n++] = c->thread_keyring;
    if (c->process_keyring)
        rings[n++] = c->process_keyring;
    rcu_read_lock();
    key *ses = rcu_dereference(c->session_keyring);
    if (ses)
        key_get(ses);
    rcu_read_unlock();
    if (ses)
        rings[n++] = ses;
    else if (c->user->user_session_keyring)
        rings[n++] = c->user->user_session_keyring;

    for (int i = 0; i < n; i++) {
        key_ref = keyring_search_aux(make_key_ref(rings[i], true), ctx);
        if (!IS_ERR(key_ref)) {
            key_put(ses);
            return key_ref;
        }
        long e = PTR_ERR(key_ref);
        if (e == -ENOKEY)
            ret = key_ref;
        else if (e == -EAGAIN) {
            if (!ret)
                ret = key_ref;
        } else if (!other) {
            other = key_ref;
        }
    }
    key_put(ses);
    if (ret)
        return ret;
    return other ? other : err_ref(-EAGAIN);
}

key_ref_t search_process_keyrings(struct keyring_search_context *ctx)
{
    key_ref_t key_ref = search_my_process_keyrings(ctx);
    if (!IS_ERR(key_ref))
        return key_ref;
    key_ref_t own = key_ref, second = nullptr;

    if (ctx->cred == current->cred && ctx->cred->request_key_auth &&
        ctx->index_key.type != &key_type_request_key_auth) {
        key *authkey = ctx->cred->request_key_auth;
        const cred *saved = ctx->cred;
        down_read(&authkey->sem);
        if (key_validate(authkey) == 0) {
            request_key_auth *rka = get_request_key_auth(authkey);
            if (rka && rka->cred) {
                ctx->cred = rka->cred;
                second = search_process_keyrings(ctx);
                ctx->cred = saved;
            }
        }
        up_read(&authkey->sem);
        if (second && !IS_ERR(second))
            return second;
    }
    if (PTR_ERR(own) == -ENOKEY || (second && PTR_ERR(second) == -ENOKEY))
        return err_ref(-ENOKEY);
    if (PTR_ERR(own) == -EACCES)
        return second ? second : own;
    return own;
}

key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, unsigned perm)
{
    key_ref_t key_ref;
    key *k;
    int ret;

try_again:
    const cred *c = get_cred(current->cred);
    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
        if (!c->thread_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE)) {
                key_ref = err_ref(-ENOKEY);
                goto error;
            }
            ret = install_thread_keyring();
            if (ret < 0) {
                key_ref = err_ref(ret);
                goto error;
            }
            goto reget_creds;
        }
        k = key_get(c->thread_keyring);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_PROCESS_KEYRING:
        if (!c->process_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE)) {
                key_ref = err_ref(-ENOKEY);
                goto error;
            }
            ret = install_process_keyring();
            if (ret < 0 && ret != -EEXIST) {
                key_ref = err_ref(ret);
                goto error;
            }
            goto reget_creds;
        }
        k = key_get(c->process_keyring);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_SESSION_KEYRING:
        if (!c->session_keyring) {
            ret = install_user_keyrings();
            if (ret < 0)
                goto error_nokey;
            if (lflags & KEY_LOOKUP_CREATE)
                ret = join_session_keyring(nullptr) < 0 ? -1 : 0;
            else
                ret = install_session_keyring(c->user->user_session_keyring);
            if (ret < 0)
                goto error_nokey;
            goto reget_creds;
        }
        if (c->session_keyring == c->user->user_session_keyring && (lflags & KEY_LOOKUP_CREATE)) {
            if (join_session_keyring(nullptr) < 0)
                goto error_nokey;
            goto reget_creds;
        }
        rcu_read_lock();
        k = key_get(rcu_dereference(c->session_keyring));
        rcu_read_unlock();
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_USER_KEYRING:
    case KEY_SPEC_USER_SESSION_KEYRING:
        if (!c->user->uid_keyring && install_user_keyrings() < 0)
            goto error_nokey;
        k = key_get(id == KEY_SPEC_USER_KEYRING ? c->user->uid_keyring : c->user->user_session_keyring);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_GROUP_KEYRING:
        key_ref = err_ref(-EINVAL);
        goto error;

    case KEY_SPEC_REQKEY_AUTH_KEY:
        k = c->request_key_auth;
        if (!k)
            goto error_nokey;
        key_get(k);
        key_ref = make_key_ref(k, true);
        break;

    case KEY_SPEC_REQUESTOR_KEYRING: {
        if (!c->request_key_auth)
            goto error_nokey;
        key *authkey = c->request_key_auth;
        down_read(&authkey->sem);
        if (test_bit(KF_REVOKED, &authkey->flags)) {
            key_ref = err_ref(-EKEYREVOKED);
            k = nullptr;
        } else {
            k = get_request_key_auth(authkey)->dest_keyring;
            if (k)
                key_get(k);
            key_ref = k ? make_key_ref(k, true) : err_ref(-ENOKEY);
        }
        up_read(&authkey->sem);
        if (!k)
            goto error;
        break;
    }

    default:
        if (id < 1) {
            key_ref = err_ref(-EINVAL);
            goto error;
        }
        k = key_lookup(id);
        if (IS_ERR(k)) {
            key_ref = err_ref(PTR_ERR(k));
            goto error;
        }
        key_ref = make_key_ref(k, false);
        {
            keyring_search_context ctx;
            init_search_for_key(&ctx, k);
            ctx.cred = c;
            key_ref_t skey = search_process_keyrings(&ctx);
            if (!IS_ERR(skey)) {
                key_put(k);
                key_ref = skey;
            }
        }
        break;
    }

    if (lflags & KEY_LOOKUP_FOR_UNLINK)
        goto error;

    if (!(lflags & KEY_LOOKUP_PARTIAL)) {
        ret = wait_for_key_construction(k, true);
        if (ret == -ERESTARTSYS || (ret < 0 && perm)) {
            key_put(k);
            key_ref = err_ref(ret);
            goto error;
        }
        if (!test_bit(KF_INSTANTIATED, &k->flags)) {
            key_put(k);
            key_ref = err_ref(-EIO);
            goto error;
        }
    } else if (perm) {
        ret = key_validate(k);
        if (ret < 0) {
            key_put(k);
            key_ref = err_ref(ret);
            goto error;
        }
    }

    ret = key_task_permission(key_ref, c, perm);
    if (ret < 0) {
        key_put(k);
        key_ref = err_ref(ret);
        goto error;
    }
    k->last_used_at = key_now();

error:
    put_cred(c);
    return key_ref;

error_nokey:
    key_ref = err_ref(-ENOKEY);
    goto error;

reget_creds:
    put_cred(c);
    goto try_again;
}

long join_session_keyring(const char *name)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current->cred;
    long ret;

    if (!name) {
        ret = install_session_keyring_to_cred(n, nullptr);
        if (ret < 0) {
            abort_creds(n);
            return ret;
        }
        ret = n->session_keyring->serial;
        commit_creds(n);
        return ret;
    }

    vx::mutex_guard g(key_session_mutex);
    key *keyring = find_keyring_by_name(name, false);
    if (PTR_ERR(keyring) == -ENOKEY) {
        keyring = keyring_alloc(name, old->uid, old->gid, old, kNamedSessionPerm, 0, nullptr);
        if (IS_ERR(keyring)) {
            abort_creds(n);
            return PTR_ERR(keyring);
        }
    } else if (IS_ERR(keyring)) {
        abort_creds(n);
        return PTR_ERR(keyring);
    } else if (keyring == n->session_keyring) {
        key_put(keyring);
        abort_creds(n);
        return 0;
    }
    ret = install_session_keyring_to_cred(n, keyring);
    if (ret < 0) {
        key_put(keyring);
        abort_creds(n);
        return ret;
    }
    commit_creds(n);
    ret = keyring->serial;
    key_put(keyring);
    return ret;
}

void key_fsuid_changed(struct task_struct *tsk)
{
    key *keyring = tsk->cred->thread_keyring;
    if (keyring) {
        vx::rwsem_write_guard g(keyring->sem);
        keyring->uid = tsk->cred->fsuid;
    }
}

void key_fsgid_changed(struct task_struct *tsk)
{
    key *keyring = tsk->cred->thread_keyring;
    if (keyring) {
        vx::rwsem_write_guard g(keyring->sem);
        keyring->gid = tsk->cred->fsgid;
    }
}

}  // extern "C"

namespace {

int __init init_root_keyring(void) { return install_user_keyrings(); }

}  // namespace

late_initcall(init_root_keyring);

EXPORT_SYMBOL(key_task_permission);
EXPORT_SYMBOL(key_validate);
