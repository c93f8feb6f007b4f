// The key system calls: add_key, request_key and the keyctl multiplexer.
#include <asm/uaccess.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched.h>
#include <vexlo/sched/signal.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/task_work.h>
#include <vexlo/uio.h>
#include <vexlo/vmalloc.h>

#include "internal.h"

namespace {

constexpr size_t KEY_MAX_DESC_SIZE = 4096;
constexpr size_t KEY_MAX_PAYLOAD = 1024 * 1024 - 1;

// Copies a type name: 1 to 31 bytes, not an internal (".") type.
int key_get_type_from_user(char *type, const char *_type, unsigned len)
{
    long ret = strncpy_from_user(type, _type, len);
    if (ret < 0)
        return ret;
    if (ret == 0 || ret >= len)
        return -EINVAL;
    if (type[0] == '.')
        return -EPERM;
    type[len - 1] = '\0';
    return 0;
}

// Payload buffers: ordinary memory, virtually contiguous for large ones
// when that fails.
void *payload_alloc(size_t plen)
{
    void *p = kmalloc(plen, GFP_KERNEL | __GFP_NOWARN);
    if (!p && plen > PAGE_SIZE)
        p = vmalloc(plen);
    return p;
}

// Duplicates a user string of at most KEY_MAX_DESC_SIZE bytes with its NUL.
char *dup_user_string(const char *s) { return strndup_user(s, KEY_MAX_DESC_SIZE); }

}  // namespace

extern "C" {

long sys_add_key(const char *_type, const char *_description, const void *_payload, size_t plen,
                 key_serial_t ringid)
{
    char type[32], *description = nullptr;
    void *payload = nullptr;
    long ret;

    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    if (_description) {
        description = dup_user_string(_description);
        if (IS_ERR(description))
            return PTR_ERR(description);
        if (!*description) {
            kfree(description);
            description = nullptr;
        } else if (description[0] == '.' && strcmp(type, "keyring") == 0) {
            ret = -EPERM;
            goto error;
        }
    }
    if (_payload) {
        ret = -ENOMEM;
        payload = payload_alloc(plen);
        if (!payload)
            goto error;
        ret = -EFAULT;
        if (copy_from_user(payload, _payload, plen) != 0)
            goto error2;
    }
    {
        key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(keyring_ref)) {
            ret = PTR_ERR(keyring_ref);
            goto error2;
        }
        key_ref_t key_ref = key_create_or_update(keyring_ref, type, description, payload, plen,
                                                 KEY_PERM_UNDEF_VALUE, 0);
        if (!IS_ERR(key_ref)) {
            ret = key_ref_to_ptr(key_ref)->serial;
            key_ref_put(key_ref);
        } else {
            ret = PTR_ERR(key_ref);
        }
        key_ref_put(keyring_ref);
    }
error2:
    if (payload) {
        memset(payload, 0, plen);  // payloads may be secrets
        kvfree(payload);
    }
error:
    kfree(description);
    return ret;
}

long sys_request_key(const char *_type, const char *_description, const char *_callout_info,
                     key_serial_t destringid)
{
    char type[32], *description, *callout_info = nullptr;
    size_t callout_len = 0;
    key *dest_keyring = nullptr, *k;
    key_type *ktype;
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    description = dup_user_string(_description);
    if (IS_ERR(description))
        return PTR_ERR(description);
    if (_callout_info) {
        callout_info = dup_user_string(_callout_info);
        if (IS_ERR(callout_info)) {
            ret = PTR_ERR(callout_info);
            callout_info = nullptr;
            goto error;
        }
        callout_len = strlen(callout_info);
    }
    if (destringid) {
        key_ref_t dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            goto error;
        }
        dest_keyring = key_ref_to_ptr(dest_ref);
    }
    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto error_dest;
    }
    k = request_key_and_link(ktype, description, callout_info, callout_len, nullptr, dest_keyring, 0);
    if (IS_ERR(k)) {
        ret = PTR_ERR(k);
    } else {
        ret = wait_for_key_construction(k, true);
        if (ret == 0)
            ret = k->serial;
        key_put(k);
    }
    key_type_put(ktype);
error_dest:
    key_put(dest_keyring);
error:
    kfree(callout_info);
    kfree(description);
    return ret;
}

long keyctl_get_keyring_ID(key_serial_t id, int create)
{
    key_ref_t key_ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    long ret = key_ref_to_ptr(key_ref)->serial;
    key_ref_put(key_ref);
    return ret;
}

long keyctl_join_session_keyring(const char *_name)
{
    char *name = nullptr;
    if (_name) {
        name = dup_user_string(_name);
        if (IS_ERR(name))
            return PTR_ERR(name);
    }
    long ret = join_session_keyring(name);
    kfree(name);
    return ret;
}

long keyctl_update_key(key_serial_t id, const void *_payload, size_t plen)
{
    void *payload = nullptr;
    if (plen > PAGE_SIZE)
        return -EINVAL;
    if (_payload && plen) {
        payload = kmalloc(plen, GFP_KERNEL);
        if (!payload)
            return -ENOMEM;
        if (copy_from_user(payload, _payload, plen) != 0) {
            kfree(payload);
            return -EFAULT;
        }
    }
    long ret;
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_update(key_ref, payload, plen);
        key_ref_put(key_ref);
    }
    if (payload) {
        memset(payload, 0, plen);
        kfree(payload);
    }
    return ret;
}

long keyctl_revoke_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(key_ref) && PTR_ERR(key_ref) == -EACCES)
        key_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_revoke(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

long keyctl_invalidate_key(key_serial_t id)
{
    key_ref_t key_ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
    if (IS_ERR(key_ref)) {
        long ret = PTR_ERR(key_ref);
        if (!capable(CAP_SYS_ADMIN))
            return ret;
        key_ref = lookup_user_key(id, 0, 0);
        if (IS_ERR(key_ref))
            return PTR_ERR(key_ref);
        if (!test_bit(KF_ROOT_CAN_INVAL, &key_ref_to_ptr(key_ref)->flags)) {
            key_ref_put(key_ref);
            return ret;
        }
    }
    key_invalidate(key_ref_to_ptr(key_ref));
    key_ref_put(key_ref);
    return 0;
}

long keyctl_keyring_clear(key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref)) {
        long ret = PTR_ERR(keyring_ref);
        if (!capable(CAP_SYS_ADMIN))
            return ret;
        keyring_ref = lookup_user_key(ringid, 0, 0);
        if (IS_ERR(keyring_ref))
            return PTR_ERR(keyring_ref);
        if (!test_bit(KF_ROOT_CAN_CLEAR, &key_ref_to_ptr(keyring_ref)->flags)) {
            key_ref_put(keyring_ref);
            return ret;
        }
    }
    long ret = keyring_clear(key_ref_to_ptr(keyring_ref));
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    long ret;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_unlink(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

}  // extern "C"

namespace {

// The lookup of commands that the constructing helper may use on the key
// it constructs although it lacks the permission.
key_ref_t lookup_with_auth_fallback(key_serial_t id, unsigned long lflags, unsigned perm)
{
    key_ref_t key_ref = lookup_user_key(id, lflags, perm);
    if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES)
        return key_ref;
    key *instkey = key_get_instantiation_authkey(id);
    if (IS_ERR(instkey))
        return ERR_PTR_T<__key_reference_with_attributes>(-EACCES);
    key_put(instkey);
    return lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
}

}  // namespace

extern "C" {

long keyctl_describe_key(key_serial_t keyid, char *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_with_auth_fallback(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    char head[64];
    kuid_t uid = k->uid == static_cast<kuid_t>(-1) ? overflowuid : k->uid;
    kgid_t gid = k->gid == static_cast<kgid_t>(-1) ? overflowgid : k->gid;
    int hlen = snprintf(head, sizeof(head), "%s;%d;%d;%08x;", k->type->name, uid, gid, k->perm);
    long ret;
    if (hlen < 0 || static_cast<size_t>(hlen) >= sizeof(head)) {
        ret = -ENOMEM;
    } else {
        size_t dlen = k->desc_len + 1;
        ret = hlen + dlen;
        if (buffer && buflen >= static_cast<size_t>(ret)) {
            if (copy_to_user(buffer, head, hlen) != 0 || copy_to_user(buffer + hlen, k->description, dlen) != 0)
                ret = -EFAULT;
        }
    }
    key_ref_put(key_ref);
    return ret;
}

long keyctl_keyring_search(key_serial_t ringid, const char *_type, const char *_description,
                           key_serial_t destringid)
{
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char *description = dup_user_string(_description);
    if (IS_ERR(description))
        return PTR_ERR(description);

    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH), key_ref;
    key_ref_t dest_ref = nullptr;
    key_type *ktype;
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto error;
    }
    if (destringid) {
        dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto error2;
        }
    }
    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto error3;
    }
    key_ref = keyring_search(keyring_ref, ktype, description);
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
        if (ret == -EAGAIN)
            ret = -ENOKEY;
        goto error4;
    }
    if (dest_ref) {
        ret = key_task_permission(key_ref, current->cred, KEY_NEED_LINK);
        if (ret == 0)
            ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
        if (ret < 0)
            goto error5;
    }
    ret = key_ref_to_ptr(key_ref)->serial;
error5:
    key_ref_put(key_ref);
error4:
    key_type_put(ktype);
error3:
    if (dest_ref)
        key_ref_put(dest_ref);
error2:
    key_ref_put(keyring_ref);
error:
    kfree(description);
    return ret;
}

long keyctl_read_key(key_serial_t keyid, char *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_user_key(keyid, 0, 0);
    if (IS_ERR(key_ref))
        return -ENOKEY;
    key *k = key_ref_to_ptr(key_ref);
    long ret = key_task_permission(key_ref, current->cred, KEY_NEED_READ);
    if (ret == -EACCES && is_key_possessed(key_ref))
        ret = 0;
    if (ret == 0) {
        ret = -EOPNOTSUPP;
        if (k->type->read) {
            vx::rwsem_read_guard g(k->sem);
            ret = key_validate(k);
            if (ret == 0) {
                // A negative key has no payload: its stored error answers.
                if (test_bit(KF_NEGATIVE, &k->flags)) {
                    smp_rmb();
                    ret = k->type_data.reject_error;
                } else {
                    ret = k->type->read(k, buffer, buflen);
                }
            }
        }
    }
    key_put(k);
    return ret;
}

long keyctl_chown_key(key_serial_t id, u32 user, u32 group)
{
    const kuid_t uid = user;
    const kgid_t gid = group;
    if (uid == static_cast<kuid_t>(-1) && gid == static_cast<kgid_t>(-1))
        return 0;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    long ret = 0;
    key_user *zapowner = nullptr;
    {
        vx::rwsem_write_guard g(k->sem);
        if (!capable(CAP_SYS_ADMIN)) {
            if (uid != static_cast<kuid_t>(-1) && k->uid != uid)
                ret = -EACCES;
            else if (gid != static_cast<kgid_t>(-1) && gid != k->gid && !in_group_p(gid))
                ret = -EACCES;
        }
        if (ret == 0 && uid != static_cast<kuid_t>(-1) && k->uid != uid) {
            key_user *newowner = key_user_lookup(uid);
            if (!newowner) {
                ret = -ENOMEM;
            } else if (test_bit(KF_IN_QUOTA, &k->flags)) {
                unsigned maxkeys = uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
                unsigned maxbytes = uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
                spin_lock(&newowner->lock);
                unsigned total = newowner->qnbytes + k->quotalen;
                if (static_cast<unsigned>(newowner->qnkeys) + 1 >= maxkeys || total >= maxbytes ||
                    total < static_cast<unsigned>(newowner->qnbytes)) {
                    spin_unlock(&newowner->lock);
                    key_user_put(newowner);
                    ret = -EDQUOT;
                } else {
                    newowner->qnkeys++;
                    newowner->qnbytes += k->quotalen;
                    spin_unlock(&newowner->lock);
                    spin_lock(&k->user->lock);
                    k->user->qnkeys--;
                    k->user->qnbytes -= k->quotalen;
                    spin_unlock(&k->user->lock);
                }
            }
            if (ret == 0 && newowner) {
                atomic_dec(&k->user->nkeys);
                atomic_inc(&newowner->nkeys);
                if (test_bit(KF_INSTANTIATED, &k->flags)) {
                    atomic_dec(&k->user->nikeys);
                    atomic_inc(&newowner->nikeys);
                }
                zapowner = k->user;
                k->user = newowner;
                k->uid = uid;
            }
        }
        if (ret == 0 && gid != static_cast<kgid_t>(-1))
            k->gid = gid;
    }
    if (zapowner)
        key_user_put(zapowner);
    key_ref_put(key_ref);
    return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
    if (perm & ~(KEY_POS_ALL | KEY_USR_ALL | KEY_GRP_ALL | KEY_OTH_ALL))
        return -EINVAL;
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key *k = key_ref_to_ptr(key_ref);
    long ret = -EACCES;
    {
        vx::rwsem_write_guard g(k->sem);
        if (capable(CAP_SYS_ADMIN) || current->cred->fsuid == k->uid) {
            k->perm = perm;
            ret = 0;
        }
    }
    key_ref_put(key_ref);
    return ret;
}

}  // extern "C"

namespace {

// The destination keyring of an instantiation, by the authorisation's
// rules.
long get_instantiation_keyring(key_serial_t ringid, request_key_auth *rka, key **_dest_keyring)
{
    *_dest_keyring = nullptr;
    if (ringid == 0)
        return 0;
    if (ringid > 0) {
        key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dkref))
            return PTR_ERR(dkref);
        *_dest_keyring = key_ref_to_ptr(dkref);
        return 0;
    }
    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
        return -EINVAL;
    if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
        *_dest_keyring = key_get(rka->dest_keyring);
        return 0;
    }
    return -ENOKEY;
}

// Drops the assumed authority from the caller's credentials.
long keyctl_change_reqkey_auth(key *k)
{
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    key_put(n->request_key_auth);
    n->request_key_auth = key_get(k);
    return commit_creds(n);
}

// The authorisation the caller holds for the key with this serial.
key *instantiation_authkey_for(key_serial_t id)
{
    key *instkey = current->cred->request_key_auth;
    if (!instkey)
        return nullptr;
    request_key_auth *rka = get_request_key_auth(instkey);
    return rka && rka->target_key->serial == id ? instkey : nullptr;
}

// Completes the construction the caller has authority over: complete
// (target, destination, authorisation key) instantiates or rejects it; on
// success the authority is dropped.
template <typename Complete> long complete_with_authority(key_serial_t id, key_serial_t ringid, Complete complete)
{
    key *instkey = instantiation_authkey_for(id);
    if (!instkey)
        return -EPERM;
    request_key_auth *rka = get_request_key_auth(instkey);
    key *dest_keyring;
    long ret = get_instantiation_keyring(ringid, rka, &dest_keyring);
    if (ret < 0)
        return ret;
    ret = complete(rka->target_key, dest_keyring, instkey);
    key_put(dest_keyring);
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
    return ret;
}

long keyctl_instantiate_key_common(key_serial_t id, const void *payload, size_t plen, key_serial_t ringid)
{
    return complete_with_authority(id, ringid, [&](key *target, key *dest, key *authkey) {
        return key_instantiate_and_link(target, payload, plen, dest, authkey);
    });
}

long copy_payload_in(const void *_payload, size_t plen, void **payload)
{
    *payload = nullptr;
    if (!_payload)
        return 0;
    void *p = payload_alloc(plen ? plen : 1);
    if (!p)
        return -ENOMEM;
    if (copy_from_user(p, _payload, plen) != 0) {
        kvfree(p);
        return -EFAULT;
    }
    *payload = p;
    return 0;
}

void free_payload(void *payload, size_t plen)
{
    if (payload) {
        memset(payload, 0, plen);
        kvfree(payload);
    }
}

}  // namespace

extern "C" {

long keyctl_instantiate_key(key_serial_t id, const void *_payload, size_t plen, key_serial_t ringid)
{
    if (plen > KEY_MAX_PAYLOAD)
        return -EINVAL;
    if (!instantiation_authkey_for(id))
        return -EPERM;
    void *payload;
    long ret = copy_payload_in(_payload, plen, &payload);
    if (ret < 0)
        return ret;
    ret = keyctl_instantiate_key_common(id, payload, plen, ringid);
    free_payload(payload, plen);
    return ret;
}

long keyctl_instantiate_key_iov(key_serial_t id, const void *_payload_iov, unsigned ioc, key_serial_t ringid)
{
    if (!_payload_iov)
        ioc = 0;
    iovec iovstack[UIO_FASTIOV], *iov = iovstack;
    struct iov_iter from;
    long ret = import_iovec(WRITE, static_cast<const iovec *>(_payload_iov), ioc, ARRAY_SIZE(iovstack), &iov, &from);
    if (ret < 0)
        return ret;
    size_t total = iov_iter_count(&from);
    void *payload = nullptr;
    if (total > KEY_MAX_PAYLOAD) {
        ret = -EINVAL;
        goto out;
    }
    if (!instantiation_authkey_for(id)) {
        ret = -EPERM;
        goto out;
    }
    if (total > 0) {
        payload = payload_alloc(total);
        if (!payload) {
            ret = -ENOMEM;
            goto out;
        }
        if (copy_from_iter(payload, total, &from) != total) {
            free_payload(payload, total);
            ret = -EFAULT;
            goto out;
        }
    }
    ret = keyctl_instantiate_key_common(id, payload, total, ringid);
    free_payload(payload, total);
out:
    kfree(iov);
    return ret;
}

long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
    if (error <= 0 || error >= 4095 || error == ERESTARTSYS || error == ERESTARTNOINTR ||
        error == ERESTARTNOHAND || error == ERESTART_RESTARTBLOCK)
        return -EINVAL;
    return complete_with_authority(id, ringid, [&](key *target, key *dest, key *authkey) {
        return key_reject_and_link(target, timeout, error, dest, authkey);
    });
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
    int old_setting = current->cred->jit_keyring;
    if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
        return old_setting;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    long ret = 0;
    switch (reqkey_defl) {
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        if (!n->thread_keyring)
            ret = install_thread_keyring_to_cred(n);
        break;
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        ret = install_process_keyring_to_cred(n);
        if (ret == -EEXIST)
            ret = 0;
        break;
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_USER_KEYRING:
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        break;
    default:
        ret = -EINVAL;
        break;
    }
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    n->jit_keyring = reqkey_defl;
    commit_creds(n);
    return old_setting;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
    key_ref_t key_ref = lookup_with_auth_fallback(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_set_timeout(key_ref_to_ptr(key_ref), timeout);
    key_ref_put(key_ref);
    return 0;
}

long keyctl_assume_authority(key_serial_t id)
{
    if (id < 0)
        return -EINVAL;
    if (id == 0) {
        long ret = keyctl_change_reqkey_auth(nullptr);
        return ret < 0 ? ret : 0;
    }
    key *authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    long ret = keyctl_change_reqkey_auth(authkey);
    if (ret == 0)
        ret = authkey->serial;
    key_put(authkey);
    return ret;
}

long keyctl_get_security(key_serial_t keyid, char *buffer, size_t buflen)
{
    key_ref_t key_ref = lookup_with_auth_fallback(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    key_ref_put(key_ref);
    // Keys carry no security label: the answer is an empty string.
    if (buffer && buflen > 0 && put_user('\0', buffer))
        return -EFAULT;
    return 1;
}

// Runs in the parent on its way back to user mode: its credentials with
// the child's session keyring.
void key_change_session_keyring(struct rcu_head *twork)
{
    cred *n = container_of(twork, cred, rcu);
    if (current->flags & PF_EXITING) {
        put_cred(n);
        return;
    }
    const cred *old = current->cred;
    n->uid = old->uid;
    n->euid = old->euid;
    n->suid = old->suid;
    n->fsuid = old->fsuid;
    n->gid = old->gid;
    n->egid = old->egid;
    n->sgid = old->sgid;
    n->fsgid = old->fsgid;
    n->user = get_uid(old->user);
    n->user_ns = old->user_ns;
    n->group_info = get_group_info(old->group_info);
    n->securebits = old->securebits;
    n->cap_inheritable = old->cap_inheritable;
    n->cap_permitted = old->cap_permitted;
    n->cap_effective = old->cap_effective;
    n->cap_bset = old->cap_bset;
    n->jit_keyring = old->jit_keyring;
    n->thread_keyring = key_get(old->thread_keyring);
    n->process_keyring = key_get(old->process_keyring);
    commit_creds(n);
}

long keyctl_session_to_parent(void)
{
    key_ref_t keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
    if (IS_ERR(keyring_r))
        return PTR_ERR(keyring_r);
    cred *cred = cred_alloc_blank();
    if (!cred) {
        key_ref_put(keyring_r);
        return -ENOMEM;
    }
    cred->session_keyring = key_ref_to_ptr(keyring_r);  // the lookup's reference moves here
    rcu_head *newwork = &cred->rcu;
    init_task_work(newwork, key_change_session_keyring);

    long ret = -EPERM;
    rcu_head *oldwork = nullptr;
    task_struct *me = current, *parent;
    const struct cred *mycred, *pcred;
    write_lock_irq(&tasklist_lock);
    parent = me->real_parent;
    if (parent->pid <= 1 || !parent->mm || !thread_group_empty(parent))
        goto unlock;
    mycred = current->cred;
    pcred = parent->cred;
    ret = 0;
    if (mycred == pcred || mycred->session_keyring == pcred->session_keyring)
        goto unlock;
    ret = -EPERM;
    if (pcred->uid != mycred->euid || pcred->euid != mycred->euid || pcred->suid != mycred->euid ||
        pcred->gid != mycred->egid || pcred->egid != mycred->egid || pcred->sgid != mycred->egid)
        goto unlock;
    if ((pcred->session_keyring && pcred->session_keyring->uid != mycred->euid) ||
        mycred->session_keyring->uid != mycred->euid)
        goto unlock;
    oldwork = task_work_cancel(parent, key_change_session_keyring);
    ret = task_work_add(parent, newwork, true);
    if (ret == 0)
        newwork = nullptr;
unlock:
    write_unlock_irq(&tasklist_lock);
    if (oldwork)
        put_cred(container_of(oldwork, struct cred, rcu));
    if (newwork)
        put_cred(cred);
    return ret;
}

long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
    switch (option) {
    case KEYCTL_GET_KEYRING_ID:
        return keyctl_get_keyring_ID(arg2, arg3);
    case KEYCTL_JOIN_SESSION_KEYRING:
        return keyctl_join_session_keyring(reinterpret_cast<const char *>(arg2));
    case KEYCTL_UPDATE:
        return keyctl_update_key(arg2, reinterpret_cast<const void *>(arg3), arg4);
    case KEYCTL_REVOKE:
        return keyctl_revoke_key(arg2);
    case KEYCTL_CHOWN:
        return keyctl_chown_key(arg2, arg3, arg4);
    case KEYCTL_SETPERM:
        return keyctl_setperm_key(arg2, arg3);
    case KEYCTL_DESCRIBE:
        return keyctl_describe_key(arg2, reinterpret_cast<char *>(arg3), arg4);
    case KEYCTL_CLEAR:
        return keyctl_keyring_clear(arg2);
    case KEYCTL_LINK:
        return keyctl_keyring_link(arg2, arg3);
    case KEYCTL_UNLINK:
        return keyctl_keyring_unlink(arg2, arg3);
    case KEYCTL_SEARCH:
        return keyctl_keyring_search(arg2, reinterpret_cast<const char *>(arg3),
                                     reinterpret_cast<const char *>(arg4), arg5);
    case KEYCTL_READ:
        return keyctl_read_key(arg2, reinterpret_cast<char *>(arg3), arg4);
    case KEYCTL_INSTANTIATE:
        return keyctl_instantiate_key(arg2, reinterpret_cast<const void *>(arg3), arg4, arg5);
    case KEYCTL_NEGATE:
        return keyctl_reject_key(arg2, arg3, ENOKEY, arg4);
    case KEYCTL_SET_REQKEY_KEYRING:
        return keyctl_set_reqkey_keyring(arg2);
    case KEYCTL_SET_TIMEOUT:
        return keyctl_set_timeout(arg2, arg3);
    case KEYCTL_ASSUME_AUTHORITY:
        return keyctl_assume_authority(arg2);
    case KEYCTL_GET_SECURITY:
        return keyctl_get_security(arg2, reinterpret_cast<char *>(arg3), arg4);
    case KEYCTL_SESSION_TO_PARENT:
        return keyctl_session_to_parent();
    case KEYCTL_REJECT:
        return keyctl_reject_key(arg2, arg3, arg4, arg5);
    case KEYCTL_INSTANTIATE_IOV:
        return keyctl_instantiate_key_iov(arg2, reinterpret_cast<const void *>(arg3), arg4, arg5);
    case KEYCTL_INVALIDATE:
        return keyctl_invalidate_key(arg2);
    default:
        return -EOPNOTSUPP;
    }
}

}  // extern "C"
