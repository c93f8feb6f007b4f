// Netlink attribute readers: validation against a policy, indexing by type
// and small accessors.
#include <net/netlink.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/sched.h>
#include <vexlo/skbuff.h>
#include <vexlo/string.h>

namespace {

constexpr u8 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
    [NLA_UNSPEC] = 0, [NLA_U8] = 1, [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8,
    [NLA_STRING] = 0, [NLA_FLAG] = 0, [NLA_MSECS] = 8, [NLA_NESTED] = 4,
    [NLA_NESTED_COMPAT] = 0, [NLA_NUL_STRING] = 0, [NLA_BINARY] = 0,
    [NLA_S8] = 1, [NLA_S16] = 2, [NLA_S32] = 4, [NLA_S64] = 8,
};

DEFINE_RATELIMIT_STATE(nla_parse_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// The payload length less a final zero byte.
int nla_string_len(const struct nlattr *nla)
{
    int len = nla_len(nla);
    const char *s = (const char *)nla_data(nla);
    if (len > 0 && s[len - 1] == '\0')
        len--;
    return len;
}

}  // namespace

extern "C" {

int validate_nla(const struct nlattr *nla, int maxtype, const struct nla_policy *policy)
{
    int type = nla_type(nla);
    if (type <= 0 || type > maxtype)
        return 0;

    const struct nla_policy *pt = &policy[type];
    BUG_ON(pt->type > NLA_TYPE_MAX);
    int attrlen = nla_len(nla);

    switch (pt->type) {
    case NLA_FLAG:
        if (attrlen > 0)
            return -ERANGE;
        break;

    case NLA_NUL_STRING: {
        int minlen = pt->len ? min(attrlen, pt->len + 1) : attrlen;
        if (!minlen || memchr(nla_data(nla), '\0', (size_t)minlen) == nullptr)
            return -EINVAL;
    }
        [[fallthrough]];
    case NLA_STRING:
        if (attrlen < 1)
            return -ERANGE;
        if (pt->len && nla_string_len(nla) > pt->len)
            return -ERANGE;
        break;

    case NLA_BINARY:
        if (pt->len && attrlen > pt->len)
            return -ERANGE;
        break;

    case NLA_NESTED_COMPAT:
        if (attrlen < pt->len)
            return -ERANGE;
        if (attrlen < NLA_ALIGN(pt->len))
            break;
        if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN)
            return -ERANGE;
        nla = (const struct nlattr *)((const char *)nla_data(nla) + NLA_ALIGN(pt->len));
        if (attrlen < NLA_ALIGN(pt->len) + NLA_HDRLEN + nla_len(nla))
            return -ERANGE;
        break;

    case NLA_NESTED:
        // An empty nest is fine.
        if (attrlen == 0)
            break;
        [[fallthrough]];
    default:
        if (pt->len) {
            if (attrlen < pt->len)
                return -ERANGE;
        } else if (attrlen < nla_attr_minlen[pt->type]) {
            return -ERANGE;
        }
    }
    return 0;
}

int nla_validate(const struct nlattr *head, int len, int maxtype, const struct nla_policy *policy)
{
    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int err = validate_nla(nla, maxtype, policy);
        if (err < 0)
            return err;
    }
    return 0;
}

int nla_policy_len(const struct nla_policy *p, int n)
{
    int len = 0;
    for (int i = 0; i < n; i++, p++) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_attr_minlen[p->type])
            len += nla_total_size(nla_attr_minlen[p->type]);
    }
    return len;
}

int nla_parse(struct nlattr **tb, int maxtype, const struct nlattr *head, int len,
              const struct nla_policy *policy)
{
    memset(tb, 0, sizeof(struct nlattr *) * (size_t)(maxtype + 1));
    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        if (type > 0 && type <= maxtype) {
            if (policy) {
                int err = validate_nla(nla, maxtype, policy);
                if (err < 0)
                    return err;
            }
            tb[type] = (struct nlattr *)nla;
        }
    }
    if (unlikely(rem > 0) && ___ratelimit(&nla_parse_rs, "nla_parse"))
        printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes in process `%s'.\n",
               rem, current->comm);
    return 0;
}

struct nlattr *nla_find(const struct nlattr *head, int len, int attrtype)
{
    const struct nlattr *nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
        if (nla_type(nla) == attrtype)
            return (struct nlattr *)nla;
    return nullptr;
}

size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize)
{
    size_t srclen = (size_t)nla_string_len(nla);
    if (dstsize > 0) {
        size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
        memset(dst, 0, dstsize);
        memcpy(dst, nla_data(nla), len);
    }
    return srclen;
}

int nla_memcpy(void *dest, const struct nlattr *src, int count)
{
    int minlen = min_t(int, count, nla_len(src));
    memcpy(dest, nla_data(src), (size_t)minlen);
    if (count > minlen)
        memset((char *)dest + minlen, 0, (size_t)(count - minlen));
    return minlen;
}

int nla_memcmp(const struct nlattr *nla, const void *data, size_t size)
{
    int d = nla_len(nla) - (int)size;
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const struct nlattr *nla, const char *str)
{
    int len = (int)strlen(str);
    int d = nla_string_len(nla) - len;
    if (d == 0)
        d = memcmp(nla_data(nla), str, (size_t)len);
    return d;
}

// Writers: attributes appended at the tail of a message being built. The
// room check comes first, so a refused write leaves the message as it was.
struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    auto *nla = static_cast<struct nlattr *>(skb_put(skb, (unsigned)nla_total_size(attrlen)));
    nla->nla_type = (u16)attrtype;
    nla->nla_len = (u16)nla_attr_size(attrlen);
    memset(reinterpret_cast<unsigned char *>(nla) + nla->nla_len, 0, (size_t)nla_padlen(attrlen));
    return nla;
}

void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    void *start = skb_put(skb, (unsigned)NLA_ALIGN(attrlen));
    memset(start, 0, (size_t)NLA_ALIGN(attrlen));
    return start;
}

struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    struct nlattr *nla = __nla_reserve(skb, attrtype, attrlen);
    memcpy(nla_data(nla), data, (size_t)attrlen);
}

void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    memcpy(__nla_reserve_nohdr(skb, attrlen), data, (size_t)attrlen);
}

int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(struct sk_buff *skb, int attrlen, const void *data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    memcpy(skb_put(skb, (unsigned)attrlen), data, (size_t)attrlen);
    return 0;
}

}  // extern "C"
