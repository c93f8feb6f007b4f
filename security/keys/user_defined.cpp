// The "user" and "logon" key types: opaque data up to 32767 bytes; a logon
// key's data is never given back to user space.
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "internal.h"

namespace {

void user_free_payload_rcu(rcu_head *head) { kfree(container_of(head, user_key_payload, rcu)); }

user_key_payload *user_payload_of(const key *k)
{
    return static_cast<user_key_payload *>(rcu_dereference(k->payload.rcu_data0));
}

}  // namespace

extern "C" {

int user_preparse(struct key_preparsed_payload *prep)
{
    size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > 32767 || !prep->data)
        return -EINVAL;
    auto *upayload = static_cast<user_key_payload *>(kmalloc(sizeof(user_key_payload) + datalen, GFP_KERNEL));
    if (!upayload)
        return -ENOMEM;
    prep->quotalen = datalen;
    prep->payload.data[0] = upayload;
    upayload->datalen = datalen;
    memcpy(upayload->data, prep->data, datalen);
    return 0;
}

void user_free_preparse(struct key_preparsed_payload *prep) { kfree(prep->payload.data[0]); }

int user_update(struct key *k, struct key_preparsed_payload *prep)
{
    size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > 32767 || !prep->data)
        return -EINVAL;
    auto *upayload = static_cast<user_key_payload *>(kmalloc(sizeof(user_key_payload) + datalen, GFP_KERNEL));
    if (!upayload)
        return -ENOMEM;
    upayload->datalen = datalen;
    memcpy(upayload->data, prep->data, datalen);

    int ret = key_payload_reserve(k, datalen);
    if (ret < 0) {
        kfree(upayload);  // never published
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
    kfree(k->payload.data[0]);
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
