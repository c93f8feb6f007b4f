// The "dns_resolver" key type: the request-key helper instantiates a key
// with an answer text or a cached DNS error; answers are cached in the
// ".dns_resolver" keyring of a kernel credential set.
#include <vexlo/ctype.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kstrtox.h>
#include <vexlo/moduleparam.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "internal.h"

extern "C" {
unsigned dns_resolver_debug;
const struct cred *dns_resolver_cache;
}
component_param("dns_resolver", debug, dns_resolver_debug, uint, 0644);

namespace {

constexpr unsigned DNS_ERRORNO_OPTION_MAX = 511;

inline long dns_error_of(const key *k) { return static_cast<long>(k->type_data.x[0]); }

}  // namespace

extern "C" {

int dns_resolver_preparse(struct key_preparsed_payload *prep)
{
    const char *data = static_cast<const char *>(prep->data);
    size_t datalen = prep->datalen;
    long dns_error = 0;

    kenter("'%*.*s',%u", static_cast<int>(datalen), static_cast<int>(datalen), data ? data : "",
           static_cast<unsigned>(datalen));
    if (datalen <= 1 || !data || data[datalen - 1] != '\0')
        return -EINVAL;
    datalen--;

    const char *end = data + datalen;
    const char *opt = static_cast<const char *>(memchr(data, '#', datalen));
    size_t result_len;
    if (!opt) {
        result_len = datalen;
    } else {
        result_len = opt - data;
        opt++;
        kdebug("options: '%s'", opt);
        do {
            const char *next_opt = static_cast<const char *>(memchr(opt, '#', end - opt));
            if (!next_opt)
                next_opt = end;
            int opt_len = next_opt - opt;
            if (opt_len <= 0) {
                pr_warn("Empty option to dns_resolver key\n");
                return -EINVAL;
            }
            const char *eq = static_cast<const char *>(memchr(opt, '=', opt_len));
            int opt_nlen, opt_vlen;
            if (eq) {
                opt_nlen = eq - opt;
                eq++;
                opt_vlen = next_opt - eq;
            } else {
                opt_nlen = opt_len;
                opt_vlen = 0;
            }
            kdebug("option '%*.*s' val '%*.*s'", opt_nlen, opt_nlen, opt, opt_vlen, opt_vlen, eq ? eq : "");
            bool good = false;
            if (opt_nlen == 8 && memcmp(opt, "dnserror", 8) == 0) {
                kdebug("dns error number option");
                if (opt_vlen > 0 && opt_vlen <= 9) {
                    unsigned long derrno = 0;
                    good = true;
                    for (int i = 0; i < opt_vlen; i++) {
                        if (!isdigit(eq[i])) {
                            good = false;
                            break;
                        }
                        derrno = derrno * 10 + (eq[i] - '0');
                    }
                    if (good && (derrno < 1 || derrno > DNS_ERRORNO_OPTION_MAX))
                        good = false;
                    if (good) {
                        kdebug("dns error no. = %lu", derrno);
                        dns_error = -static_cast<long>(derrno);
                    }
                }
            }
            if (!good) {
                pr_warn("Option '%*.*s' to dns_resolver key: bad/missing value\n", opt_nlen, opt_nlen, opt);
                return -EINVAL;
            }
            opt = next_opt + 1;
        } while (opt < end);
    }

    if (dns_error) {
        prep->type_data.x[0] = static_cast<unsigned long>(dns_error);
        kleave(" = 0 [h_error %ld]", dns_error);
        return 0;
    }

    kdebug("store result");
    prep->quotalen = result_len;
    auto *upayload = static_cast<user_key_payload *>(kmalloc(sizeof(user_key_payload) + result_len + 1, GFP_KERNEL));
    if (!upayload) {
        kleave(" = -ENOMEM");
        return -ENOMEM;
    }
    upayload->datalen = result_len;
    memcpy(upayload->data, data, result_len);
    upayload->data[result_len] = '\0';
    prep->payload.data[0] = upayload;
    kleave(" = 0");
    return 0;
}

void dns_resolver_free_preparse(struct key_preparsed_payload *prep) { kfree(prep->payload.data[0]); }

// A name matches the same name with or without one final dot, in any case.
bool dns_resolver_cmp(const struct key *k, const struct key_match_data *match_data)
{
    const char *src = k->description, *dsp = static_cast<const char *>(match_data->raw_data);
    kenter("%s,%s", src ? src : "", dsp ? dsp : "");
    if (!src || !dsp)
        return false;
    if (strcasecmp(src, dsp) == 0)
        return true;
    size_t slen = strlen(src), dlen = strlen(dsp);
    if (slen > 0 && src[slen - 1] == '.')
        slen--;
    if (dlen > 0 && dsp[dlen - 1] == '.')
        dlen--;
    bool ret = slen > 0 && dlen > 0 && slen == dlen && strncasecmp(src, dsp, slen) == 0;
    kleave(" = %d", ret ? 1 : 0);
    return ret;
}

int dns_resolver_match_preparse(struct key_match_data *match_data)
{
    match_data->lookup_type = KEYRING_SEARCH_LOOKUP_ITERATE;
    match_data->cmp = dns_resolver_cmp;
    return 0;
}

void dns_resolver_describe(const struct key *k, struct seq_file *m)
{
    seq_puts(m, k->description);
    if (key_is_instantiated(k)) {
        long err = dns_error_of(k);
        if (err)
            seq_printf(m, ": %ld", err);
        else
            seq_printf(m, ": %u", k->datalen);
    }
}

long dns_resolver_read(const struct key *k, char *buffer, size_t buflen)
{
    long err = dns_error_of(k);
    if (err)
        return err;
    return user_read(k, buffer, buflen);
}

struct key_type key_type_dns_resolver = {
    .name = "dns_resolver",
    .preparse = dns_resolver_preparse,
    .free_preparse = dns_resolver_free_preparse,
    .instantiate = generic_key_instantiate,
    .match_preparse = dns_resolver_match_preparse,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = dns_resolver_describe,
    .read = dns_resolver_read,
};

int init_dns_resolver(void)
{
    cred *c = prepare_kernel_cred(nullptr);
    if (!c)
        return -ENOMEM;
    key *keyring = keyring_alloc(".dns_resolver", 0, 0, c,
                                 (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ, KA_NOT_IN_QUOTA,
                                 nullptr);
    if (IS_ERR(keyring)) {
        put_cred(c);
        return PTR_ERR(keyring);
    }
    int ret = register_key_type(&key_type_dns_resolver);
    if (ret < 0) {
        key_put(keyring);
        put_cred(c);
        return ret;
    }
    set_bit(KF_ROOT_CAN_CLEAR, &keyring->flags);
    c->thread_keyring = keyring;
    c->jit_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
    dns_resolver_cache = c;
    kdebug("DNS resolver keyring: %d\n", key_serial(keyring));
    return 0;
}

void exit_dns_resolver(void)
{
    key_revoke(dns_resolver_cache->thread_keyring);
    unregister_key_type(&key_type_dns_resolver);
    put_cred(dns_resolver_cache);
}

}  // extern "C"

device_initcall(init_dns_resolver);
