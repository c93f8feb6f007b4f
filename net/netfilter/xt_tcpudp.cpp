// The built-in "tcp", "udp" and "udplite" matches: port ranges, TCP flags
// and the presence of a TCP option.
#include <net/ip.h>
#include <net/x_tables.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/module.h>
#include <vexlo/skbuff.h>

namespace {

constexpr u8 IPPROTO_TCP_ = 6, IPPROTO_UDP_ = 17, IPPROTO_UDPLITE_ = 136;

// len bytes at offset: in place when linear there, else copied into buf;
// null when the packet is shorter.
const void *header_at(const struct sk_buff *skb, unsigned int offset, unsigned int len, void *buf)
{
    if (offset + len > skb->len || offset + len < offset)
        return nullptr;
    if (offset + len <= skb_headlen(skb))
        return skb->data + offset;
    if (skb_copy_bits(skb, (int)offset, buf, (int)len))
        return nullptr;
    return buf;
}

bool port_match(u16 min, u16 max, u16 port, bool invert) { return (port >= min && port <= max) ^ invert; }

// Whether an option of the given kind is present, the answer flipped by
// invert; a short packet is dropped.
bool tcp_find_option(u8 option, const struct sk_buff *skb, unsigned int protoff, unsigned int optlen, bool invert,
                     bool *hotdrop)
{
    u8 buf[40];
    const u8 *op = static_cast<const u8 *>(header_at(skb, protoff + 20, optlen, buf));
    if (!op) {
        *hotdrop = true;
        return false;
    }
    for (unsigned int i = 0; i < optlen;) {
        if (op[i] == option)
            return !invert;
        if (op[i] < 2)
            i++;
        else
            i += i + 1 < optlen && op[i + 1] ? op[i + 1] : 1;
    }
    return invert;
}

bool tcp_mt(const struct sk_buff *skb, struct xt_action_param *par)
{
    auto *tcpinfo = static_cast<const struct xt_tcp *>(par->matchinfo);
    u8 buf[20];
    // A fragment at offset 8 would overwrite the ports of the first one:
    // drop it; later fragments carry no header to match.
    if (par->fragoff != 0) {
        if (par->fragoff == 1)
            par->hotdrop = true;
        return false;
    }
    auto *th = static_cast<const u8 *>(header_at(skb, par->thoff, 20, buf));
    if (!th) {
        par->hotdrop = true;
        return false;
    }
    u16 sport = (u16)(th[0] << 8 | th[1]), dport = (u16)(th[2] << 8 | th[3]);
    if (!port_match(tcpinfo->spts[0], tcpinfo->spts[1], sport, tcpinfo->invflags & XT_TCP_INV_SRCPT))
        return false;
    if (!port_match(tcpinfo->dpts[0], tcpinfo->dpts[1], dport, tcpinfo->invflags & XT_TCP_INV_DSTPT))
        return false;
    if (!(((th[13] & tcpinfo->flg_mask) == tcpinfo->flg_cmp) ^ !!(tcpinfo->invflags & XT_TCP_INV_FLAGS)))
        return false;
    if (tcpinfo->option) {
        unsigned int doff = (th[12] >> 4) * 4u;
        if (doff < 20) {
            par->hotdrop = true;
            return false;
        }
        bool invert = tcpinfo->invflags & XT_TCP_INV_OPTION;
        unsigned int optlen = doff - 20;
        bool found = optlen == 0 ? invert
                                 : tcp_find_option(tcpinfo->option, skb, par->thoff, optlen, invert, &par->hotdrop);
        if (!found)
            return false;
    }
    return true;
}

int tcp_mt_check(const struct xt_mtchk_param *par)
{
    auto *tcpinfo = static_cast<const struct xt_tcp *>(par->matchinfo);
    return (tcpinfo->invflags & ~XT_TCP_INV_MASK) ? -EINVAL : 0;
}

bool udp_mt(const struct sk_buff *skb, struct xt_action_param *par)
{
    auto *udpinfo = static_cast<const struct xt_udp *>(par->matchinfo);
    u8 buf[8];
    if (par->fragoff != 0)
        return false;
    auto *uh = static_cast<const u8 *>(header_at(skb, par->thoff, 8, buf));
    if (!uh) {
        par->hotdrop = true;
        return false;
    }
    u16 sport = (u16)(uh[0] << 8 | uh[1]), dport = (u16)(uh[2] << 8 | uh[3]);
    return port_match(udpinfo->spts[0], udpinfo->spts[1], sport, udpinfo->invflags & XT_UDP_INV_SRCPT) &&
           port_match(udpinfo->dpts[0], udpinfo->dpts[1], dport, udpinfo->invflags & XT_UDP_INV_DSTPT);
}

int udp_mt_check(const struct xt_mtchk_param *par)
{
    auto *udpinfo = static_cast<const struct xt_udp *>(par->matchinfo);
    return (udpinfo->invflags & ~XT_UDP_INV_MASK) ? -EINVAL : 0;
}

struct xt_match tcpudp_mt_reg[] = {
    {.name = "tcp", .match = tcp_mt, .checkentry = tcp_mt_check, .matchsize = sizeof(struct xt_tcp),
     .proto = IPPROTO_TCP_, .family = NFPROTO_IPV4},
    {.name = "tcp", .match = tcp_mt, .checkentry = tcp_mt_check, .matchsize = sizeof(struct xt_tcp),
     .proto = IPPROTO_TCP_, .family = NFPROTO_IPV6},
    {.name = "udp", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(struct xt_udp),
     .proto = IPPROTO_UDP_, .family = NFPROTO_IPV4},
    {.name = "udp", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(struct xt_udp),
     .proto = IPPROTO_UDP_, .family = NFPROTO_IPV6},
    {.name = "udplite", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(struct xt_udp),
     .proto = IPPROTO_UDPLITE_, .family = NFPROTO_IPV4},
    {.name = "udplite", .match = udp_mt, .checkentry = udp_mt_check, .matchsize = sizeof(struct xt_udp),
     .proto = IPPROTO_UDPLITE_, .family = NFPROTO_IPV6},
};

// After the registries (same level, later in link order).
int __init tcpudp_mt_init(void) { return xt_register_matches(tcpudp_mt_reg, ARRAY_SIZE(tcpudp_mt_reg)); }
void __exit tcpudp_mt_exit(void) { xt_unregister_matches(tcpudp_mt_reg, ARRAY_SIZE(tcpudp_mt_reg)); }

}  // namespace

module_init(tcpudp_mt_init);
module_exit(tcpudp_mt_exit);
