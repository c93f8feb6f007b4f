// The transform framework's services as the in-kernel cases steer them:
// these definitions replace the stand-ins in the test image only. Left
// alone they answer as the stand-ins do.
#include "xfrm_test.h"

#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/string.h>

struct xfrm_test_ctl xfrm_test = {.icmp_lookup_err = -ENOENT, .decode_err = -EAFNOSUPPORT};

void xfrm_test_reset(bool policies)
{
    xfrm_test = {};
    xfrm_test.icmp_lookup_err = -ENOENT;
    xfrm_test.decode_err = -EAFNOSUPPORT;
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++)
        WRITE_ONCE(init_net.xfrm.policy_count[dir], policies ? 1u : 0u);
}

extern "C" {

int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short)
{
    xfrm_test.checks++;
    xfrm_test.checked_sk = sk;
    xfrm_test.checked_dir = dir;
    xfrm_test.checked_proto = ip_hdr(skb)->protocol;
    return !(xfrm_test.refuse & (1u << dir));
}

struct dst_entry *xfrm_lookup(struct net *, struct dst_entry *dst_orig, const struct flowi4 *, const struct sock *,
                              int flags)
{
    int err;
    if (flags & XFRM_LOOKUP_ICMP) {
        xfrm_test.icmp_lookups++;
        err = xfrm_test.icmp_lookup_err;
    } else {
        xfrm_test.lookups++;
        err = xfrm_test.lookup_err;
    }
    if (!err)
        return dst_orig;
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
        dst_release(dst_orig);
    return reinterpret_cast<struct dst_entry *>(ERR_PTR(err));
}

int __xfrm_decode_session(struct sk_buff *, struct flowi4 *fl, unsigned int, int)
{
    xfrm_test.decodes++;
    if (xfrm_test.decode_err)
        return xfrm_test.decode_err;
    *fl = xfrm_test.decoded;
    return 0;
}

int __xfrm_route_forward(struct sk_buff *skb, unsigned short)
{
    xfrm_test.forwards++;
    if (!xfrm_test.refuse_forward)
        return 1;
    skb_dst_drop(skb);
    return 0;
}

}  // extern "C"
