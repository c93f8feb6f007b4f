// The "user" and "logon" key types: opaque data up to 32767 bytes; a logon
// key's data is never given back to user space.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "internal.h"

namespace {

// Payloads may be secrets (logon keys): wiped before the memory goes back.
void user_free_payload(user_key_payload *upayload)
{
    if (upayload) {
        memset(upayload->data, 0, upayload->datalen);
        kfree(upayload);
    }
}

void user_free_payload_rcu(rcu_head *head) { user_free_payload(container_of(head, user_key_payload, rcu)); }

user_key_payload *user_payload_of(const key *k)
{
    return static_cast<user_key_payload *>(rcu_dereference(k->payload.rcu_data0));
}

// A payload record holding a copy of the caller's data.
int user_payload_new(const key_preparsed_payload *prep, user_key_payload **out)
{
    size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > 32767 || !prep->data)
        return -EINVAL;
    auto *upayload = static_cast<user_key_payload *>(kmalloc(sizeof(user_key_payload) + datalen, GFP_KERNEL));
    if (!upayload)
        return -ENOMEM;
    upayload->datalen = datalen;
    memcpy(upayload->data, prep->data, datalen);
    *out = upayload;
    return 0;
}

}  // namespace

extern "C" {

int user_preparse(struct key_preparsed_payload *prep)
{
    user_key_payload *upayload;
    int ret = user_payload_new(prep, &upayload);
    if (ret < 0)
        return ret;
    prep->quotalen = prep->datalen;
    prep->payload.data[0] = upayload;
    return 0;
}

void user_free_preparse(struct key_preparsed_payload *prep)
{
    user_free_payload(static_cast<user_key_payload *>(prep->payload.data[0]));
}

int user_update(struct key *k, struct key_preparsed_payload *prep)
{
    user_key_payload *upayload;
    int ret = user_payload_new(prep, &upayload);
    if (ret < 0)
        return ret;
    ret = key_payload_reserve(k, prep->datalen);
    if (ret < 0) {
        user_free_payload(upayload);  // never published
        return ret;
    }
    user_key_payload *zap = nullptr;
    if (!test_bit(KF_NEGATIVE, &k->flags))
        zap = static_cast<user_key_payload *>(k->payload.data[0]);
    rcu_assign_pointer(k->payload.rcu_data0, upayload);
    k->expiry = 0;  // an update removes any timeout
    if (zap)
        call_rcu(&zap->rcu, user_free_payload_rcu);
    return 0;
}

void user_revoke(struct key *k)
{
    user_key_payload *upayload = static_cast<user_key_payload *>(k->payload.data[0]);
    (void)key_payload_reserve(k, 0);
    if (upayload) {
        rcu_assign_pointer(k->payload.rcu_data0, nullptr);
        call_rcu(&upayload->rcu, user_free_payload_rcu);
    }
}

void user_destroy(struct key *k)
{
    user_free_payload(static_cast<user_key_payload *>(k->payload.data[0]));
    k->payload.data[0] = nullptr;
}

void user_describe(const struct key *k, struct seq_file *m)
{
    seq_puts(m, k->description);
    if (key_is_instantiated(k)) {
        const user_key_payload *upayload = user_payload_of(k);
        seq_printf(m, ": %u", upayload ? upayload->datalen : 0U);
    }
}

long user_read(const struct key *k, char *buffer, size_t buflen)
{
    const user_key_payload *upayload = user_payload_of(k);
    if (!upayload)
        return 0;
    long ret = upayload->datalen;
    if (buffer && buflen > 0) {
        if (buflen > upayload->datalen)
            buflen = upayload->datalen;
        if (copy_to_user(buffer, upayload->data, buflen) != 0)
            ret = -EFAULT;
    }
    return ret;
}

int logon_vet_description(const char *desc)
{
    const char *p = strchr(desc, ':');
    if (!p || p == desc)
        return -EINVAL;
    return 0;
}

struct key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
};

// No read: the payload is for kernel services only.
struct key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .vet_description = logon_vet_description,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
};

}  // extern "C"

EXPORT_SYMBOL(key_type_user);
EXPORT_SYMBOL(key_type_logon);
EXPORT_SYMBOL(user_preparse);
EXPORT_SYMBOL(user_free_preparse);
EXPORT_SYMBOL(user_update);
EXPORT_SYMBOL(user_revoke);
EXPORT_SYMBOL(user_destroy);
EXPORT_SYMBOL(user_describe);
EXPORT_SYMBOL(user_read);
EXPORT_SYMBOL(logon_vet_description);
