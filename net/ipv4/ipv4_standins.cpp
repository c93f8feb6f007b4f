// Services the raw, ping and option code calls whose owners are not built
// yet. Each is weak: the real definition replaces it at link time.
#include "ipv4_internal.h"

extern "C" {

// The local address a reply to a received packet should come from: the
// destination when it was addressed to this host, else the receiving
// device's address best suited to the sender.
__attribute__((weak)) u32 fib_compute_spec_dst(struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    if (rt && !(rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && (rt->rt_flags & RTCF_LOCAL))
        return ip_hdr(skb)->daddr;
    return skb->dev ? inet_select_addr(skb->dev, ip_hdr(skb)->saddr, RT_SCOPE_UNIVERSE) : 0;
}

// Neighbour confirmation from a sender: nothing to refresh.
__attribute__((weak)) void dst_confirm(struct dst_entry *) {}

// IPsec socket policies: no transform framework.
__attribute__((weak)) int xfrm_user_policy(struct sock *, int, u8 *, int) { return -ENOPROTOOPT; }

}  // extern "C"
