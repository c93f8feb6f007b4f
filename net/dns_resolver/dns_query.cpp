// Name lookups for kernel services: a "dns_resolver" key requested under
// the resolver's own credentials, so answers are cached in its keyring and
// never mixed with the calling task's keys.
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/module.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "internal.h"

extern "C" int dns_query(const char *type, const char *name, size_t namelen, const char *options, char **_result,
                         long *_expiry)
{
    kenter("%s,%*.*s,%zu,%s", type ? type : "", static_cast<int>(namelen), static_cast<int>(namelen),
           name ? name : "", namelen, options ? options : "");
    if (!name || namelen == 0 || !_result)
        return -EINVAL;
    size_t typelen = 0, desclen = 0;
    if (type) {
        typelen = strlen(type);
        if (typelen < 1)
            return -EINVAL;
        desclen += typelen + 1;
    }
    if (namelen < 3 || namelen > 255)
        return -EINVAL;
    desclen += namelen + 1;

    char *desc = static_cast<char *>(kmalloc(desclen, GFP_KERNEL));
    if (!desc)
        return -ENOMEM;
    char *cp = desc;
    if (type) {
        memcpy(cp, type, typelen);
        cp += typelen;
        *cp++ = ':';
    }
    memcpy(cp, name, namelen);
    cp[namelen] = '\0';
    if (!options)
        options = "";
    kdebug("call request_key(,%s,%s)", desc, options);

    const cred *saved = override_creds(dns_resolver_cache);
    key *rkey = request_key(&key_type_dns_resolver, desc, options);
    revert_creds(saved);
    kfree(desc);
    if (IS_ERR(rkey)) {
        kleave(" = %ld", PTR_ERR(rkey));
        return PTR_ERR(rkey);
    }

    int ret;
    {
        down_read(&rkey->sem);
        set_bit(KF_ROOT_CAN_INVAL, &rkey->flags);
        rkey->perm |= KEY_USR_VIEW;
        ret = key_validate(rkey);
        if (ret == 0 && static_cast<long>(rkey->type_data.x[0]) != 0)
            ret = static_cast<long>(rkey->type_data.x[0]);
        if (ret == 0) {
            const user_key_payload *upayload = static_cast<const user_key_payload *>(rkey->payload.data[0]);
            size_t len = upayload->datalen;
            char *result = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
            if (!result) {
                ret = -ENOMEM;
            } else {
                memcpy(result, upayload->data, len);
                result[len] = '\0';
                *_result = result;
                if (_expiry)
                    *_expiry = rkey->expiry;
                ret = len;
            }
        }
        up_read(&rkey->sem);
    }
    key_put(rkey);
    kleave(" = %d", ret);
    return ret;
}

EXPORT_SYMBOL(dns_query);
