// The transform framework's services as the IPv4 paths call them, in
// their least form: no policies, no associations and no transform types
// exist, so every packet is admitted, every route stays as it is and no
// flow is decoded. The protocol records of the transform handlers and
// their chains are real: a handler module registers through them. Each
// service is weak: the framework's own definition replaces it at link
// time.
#include <net/xfrm.h>

#include <uapi/asm/in.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/mutex.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>

#include <vexlo/slab.h>

extern "C" void icmp_send(struct sk_buff *skb_in, int type, int code, u32 info);
extern "C" int udp_sk_encap_type(const struct sock *sk);

namespace {

constexpr int ICMP_DEST_UNREACH = 3, ICMP_PORT_UNREACH = 3;

// Handler chains by kind, in falling priority; changed under the mutex,
// read under RCU by the receive path.
DEFINE_MUTEX(xfrm4_protocol_mutex);
struct xfrm4_protocol *esp4_handlers, *ah4_handlers, *ipcomp4_handlers;

struct xfrm4_protocol **proto_handlers(unsigned char protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_handlers;
    case IPPROTO_AH:
        return &ah4_handlers;
    case IPPROTO_COMP:
        return &ipcomp4_handlers;
    default:
        return nullptr;
    }
}

const struct net_protocol *proto_record(unsigned char protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_protocol;
    case IPPROTO_AH:
        return &ah4_protocol;
    default:
        return &ipcomp4_protocol;
    }
}

// Offers a received packet to each handler of a chain until one takes
// it; with none, the sender learns that nothing listens.
int chain_rcv(struct xfrm4_protocol *const *chain, struct sk_buff *skb)
{
    for (struct xfrm4_protocol *h = rcu_dereference(*chain); h; h = rcu_dereference(h->next)) {
        int ret = h->handler(skb);
        if (ret != -EINVAL)
            return ret;
    }
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
}

void chain_err(struct xfrm4_protocol *const *chain, struct sk_buff *skb, u32 info)
{
    for (struct xfrm4_protocol *h = rcu_dereference(*chain); h; h = rcu_dereference(h->next))
        if (!h->err_handler(skb, info))
            return;
}

int xfrm4_esp_rcv(struct sk_buff *skb) { return chain_rcv(&esp4_handlers, skb); }
int xfrm4_ah_rcv(struct sk_buff *skb) { return chain_rcv(&ah4_handlers, skb); }
int xfrm4_ipcomp_rcv(struct sk_buff *skb) { return chain_rcv(&ipcomp4_handlers, skb); }
void xfrm4_esp_err(struct sk_buff *skb, u32 info) { chain_err(&esp4_handlers, skb, info); }
void xfrm4_ah_err(struct sk_buff *skb, u32 info) { chain_err(&ah4_handlers, skb, info); }
void xfrm4_ipcomp_err(struct sk_buff *skb, u32 info) { chain_err(&ipcomp4_handlers, skb, info); }

// Encapsulation kinds of UDP socks carrying ESP.
constexpr int UDP_ENCAP_ESPINUDP_NON_IKE = 1;  // ESP behind an 8-byte zero marker

}  // namespace

extern "C" {

// A packet that arrived inside another (ESP in UDP): offered to each
// input handler of its protocol's chain.
int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, u32 spi, int encap_type)
{
    struct xfrm4_protocol **chain = proto_handlers((unsigned char)nexthdr);
    if (chain) {
        for (struct xfrm4_protocol *h = rcu_dereference(*chain); h; h = rcu_dereference(h->next)) {
            int ret = h->input_handler(skb, nexthdr, spi, encap_type);
            if (ret != -EINVAL)
                return ret;
        }
    }
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
}

// The receive hook of a UDP sock that carries ESP for address
// translation traversal: keep-alives are swallowed, ESP goes to the ESP
// handlers without its UDP header (and marker), anything else (key
// exchange) stays UDP.
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
    const int type = udp_sk_encap_type(sk);
    if (!type)
        return 1;
    const struct udphdr *uh = udp_hdr(skb);
    const unsigned int len = skb->len - sizeof(struct udphdr);
    if (!pskb_may_pull(skb, sizeof(struct udphdr) + (len < 8 ? len : 8)))
        return 1;
    uh = udp_hdr(skb);
    const u8 *payload = reinterpret_cast<const u8 *>(uh + 1);
    if (len == 1 && payload[0] == 0xFF)
        goto drop;
    {
        u32 w0, w1;
        unsigned int strip;
        if (type == UDP_ENCAP_ESPINUDP_NON_IKE) {
            if (len <= 16)  // marker and an ESP header at least
                return 1;
            memcpy(&w0, payload, 4);
            memcpy(&w1, payload + 4, 4);
            if (w0 || w1)
                return 1;
            strip = sizeof(struct udphdr) + 2 * sizeof(u32);
        } else {
            if (len <= 8)  // an ESP header at least
                return 1;
            memcpy(&w0, payload, 4);
            if (!w0)
                return 1;
            strip = sizeof(struct udphdr);
        }
        if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
            goto drop;
        struct iphdr *iph = ip_hdr(skb);
        const unsigned int iphlen = iph->ihl * 4u;
        iph->tot_len = htons((u16)(ntohs(iph->tot_len) - strip));
        if (skb->len < iphlen + strip)
            goto drop;
        __skb_pull(skb, strip);
        skb_reset_transport_header(skb);
        return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, type);
    }
drop:
    kfree_skb(skb);
    return 0;
}

// The transforms check their own packets: the IP layer does not.
const struct net_protocol esp4_protocol = {
    .handler = xfrm4_esp_rcv, .err_handler = xfrm4_esp_err, .no_policy = 1, .netns_ok = 1};
const struct net_protocol ah4_protocol = {
    .handler = xfrm4_ah_rcv, .err_handler = xfrm4_ah_err, .no_policy = 1, .netns_ok = 1};
const struct net_protocol ipcomp4_protocol = {
    .handler = xfrm4_ipcomp_rcv, .err_handler = xfrm4_ipcomp_err, .no_policy = 1, .netns_ok = 1};

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol)
{
    struct xfrm4_protocol **chain = proto_handlers(protocol);
    if (!chain)
        return -EINVAL;
    vx::mutex_guard guard(xfrm4_protocol_mutex);
    // The first handler of a kind makes its protocol known to the IP layer.
    if (!*chain && inet_add_protocol(proto_record(protocol), protocol)) {
        pr_err("%s: can't add protocol\n", __func__);
        return -EAGAIN;
    }
    struct xfrm4_protocol **pos = chain;
    for (struct xfrm4_protocol *h; (h = *pos) != nullptr; pos = &h->next) {
        if (h->priority < handler->priority)
            break;
        if (h->priority == handler->priority)
            return -EEXIST;
    }
    handler->next = *pos;
    rcu_assign_pointer(*pos, handler);
    return 0;
}

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol)
{
    struct xfrm4_protocol **chain = proto_handlers(protocol);
    if (!chain)
        return -EINVAL;
    int ret = -ENOENT;
    {
        vx::mutex_guard guard(xfrm4_protocol_mutex);
        for (struct xfrm4_protocol **pos = chain; *pos; pos = &(*pos)->next) {
            if (*pos == handler) {
                rcu_assign_pointer(*pos, handler->next);
                ret = 0;
                break;
            }
        }
        if (!ret && !*chain && inet_del_protocol(proto_record(protocol), protocol)) {
            pr_err("%s: can't remove protocol\n", __func__);
            ret = -EAGAIN;
        }
    }
    synchronize_net();
    return ret;
}

// No policies: every packet passes.
__attribute__((weak)) int __xfrm_policy_check(struct sock *, int, struct sk_buff *, unsigned short) { return 1; }

// No output policies: every route comes back as it is, except that an
// ICMP error's lookup finds no policy that would carry it.
__attribute__((weak)) struct dst_entry *xfrm_lookup(struct net *, struct dst_entry *dst_orig, const struct flowi4 *,
                                                    const struct sock *, int flags)
{
    if (flags & XFRM_LOOKUP_ICMP) {
        if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
            dst_release(dst_orig);
        return reinterpret_cast<struct dst_entry *>(ERR_PTR(-ENOENT));
    }
    return dst_orig;
}

__attribute__((weak)) struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig,
                                                          const struct flowi4 *fl, const struct sock *sk, int flags)
{
    return xfrm_lookup(net, dst_orig, fl, sk, flags & XFRM_LOOKUP_ICMP);
}

// No family has registered how to read its flows.
__attribute__((weak)) int __xfrm_decode_session(struct sk_buff *, struct flowi4 *, unsigned int, int)
{
    return -EAFNOSUPPORT;
}

// No bundles: the packet keeps its route.
__attribute__((weak)) int __xfrm_route_forward(struct sk_buff *, unsigned short) { return 1; }

// No key manager compiles socket policies.
__attribute__((weak)) int xfrm_user_policy(struct sock *, int, u8 *, int) { return -ENOPROTOOPT; }

// Nothing installs socket policies, so there are none to drop or copy.
__attribute__((weak)) int xfrm_policy_delete(struct xfrm_policy *, int) { return -ENOENT; }
__attribute__((weak)) int __xfrm_sk_clone_policy(struct sock *) { return 0; }

// No associations: a path holds no references; its record goes back.
__attribute__((weak)) void __secpath_destroy(struct sec_path *sp) { kfree(sp); }

__attribute__((weak)) void xfrm_init(void) {}
__attribute__((weak)) void xfrm4_init(void) {}

}  // extern "C"
