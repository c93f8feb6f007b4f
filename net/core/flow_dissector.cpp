// The flow dissector: which flow a packet belongs to and where its headers
// end, read without pulling or trusting the packet, through VLAN tags,
// PPPoE and IP-in-IP or GRE tunnels; and the symmetric flow hash.
#include "dev_internal.h"

#include <vexlo/random.h>
#include <vexlo/spinlock.h>

namespace {

u32 hashrnd;
bool hashrnd_ready;
DEFINE_SPINLOCK(hashrnd_lock);


u32 flow_hash_seed(void)
{
    // Drawn once per boot.
    if (!READ_ONCE(hashrnd_ready)) {
        spin_lock_bh(&hashrnd_lock);
        if (!hashrnd_ready) {
            get_random_bytes(&hashrnd, sizeof(hashrnd));
            smp_wmb();
            WRITE_ONCE(hashrnd_ready, true);
        }
        spin_unlock_bh(&hashrnd_lock);
    }
    return hashrnd;
}

// Pointer to len readable bytes at offset of the packet: in place when
// they are there, else copied into buffer; none when out of reach.
const void *header_pointer(const struct sk_buff *skb, int offset, int len, const void *data, int hlen,
                           void *buffer)
{
    if (offset + len <= hlen)
        return static_cast<const u8 *>(data) + offset;
    if (!skb || skb_copy_bits(skb, offset, buffer, len) < 0)
        return nullptr;
    return buffer;
}

u16 be16_at(const void *p)
{
    u16 v;
    memcpy(&v, p, 2);
    return v;
}

u32 word_at(const void *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

}  // namespace

extern "C" {

u32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen)
{
    int poff;
    switch (ip_proto) {
    case 6:
    case 17:
    case 33:
    case 50:
    case 132:
    case 136:
        poff = 0;
        break;
    case 51:
        poff = 4;
        break;
    default:
        return 0;
    }
    if (!data) {
        data = skb->data;
        hlen = (int)skb_headlen(skb);
    }
    u32 buf;
    const void *ports = header_pointer(skb, thoff + poff, 4, data, hlen, &buf);
    return ports ? word_at(ports) : 0;
}

bool __skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow, const void *data, u16 proto, int nhoff,
                        int hlen)
{
    u8 ip_proto;
    if (!data) {
        data = skb->data;
        proto = skb->protocol;
        nhoff = skb_network_offset(skb);
        hlen = (int)skb_headlen(skb);
    }
    memset(flow, 0, sizeof(*flow));

again:
    switch (proto) {
    case htons(ETH_P_IP): {
        u8 buf[20];
    ip:
        const u8 *iph = static_cast<const u8 *>(header_pointer(skb, nhoff, 20, data, hlen, buf));
        if (!iph || (iph[0] & 0x0f) < 5)
            return false;
        nhoff += (iph[0] & 0x0f) * 4;
        ip_proto = iph[9];
        if (be16_at(iph + 6) & htons(0x3fff))  // more fragments or an offset
            ip_proto = 0;
        if (skb) {
            flow->src = word_at(iph + 12);
            flow->dst = word_at(iph + 16);
        }
        break;
    }
    case htons(ETH_P_IPV6): {
        u8 buf[40];
    ipv6:
        const u8 *iph = static_cast<const u8 *>(header_pointer(skb, nhoff, 40, data, hlen, buf));
        if (!iph)
            return false;
        ip_proto = iph[6];
        nhoff += 40;
        if (skb) {
            flow->src = word_at(iph + 8) ^ word_at(iph + 12) ^ word_at(iph + 16) ^ word_at(iph + 20);
            flow->dst = word_at(iph + 24) ^ word_at(iph + 28) ^ word_at(iph + 32) ^ word_at(iph + 36);
            u32 label = word_at(iph) & __builtin_bswap32(0x000FFFFF);  // the flow label
            if (label) {
                flow->net_proto = proto;
                flow->ip_proto = ip_proto;
                flow->ports = label;
                flow->transport_offset = (u16)nhoff;
                return true;
            }
        }
        break;
    }
    case htons(ETH_P_8021AD):
    case htons(ETH_P_8021Q): {
        u8 buf[4];
        const u8 *vlan = static_cast<const u8 *>(header_pointer(skb, nhoff, 4, data, hlen, buf));
        if (!vlan)
            return false;
        proto = be16_at(vlan + 2);
        nhoff += 4;
        goto again;
    }
    case htons(0x8864): {  // PPPoE session
        u8 buf[8];
        const u8 *hdr = static_cast<const u8 *>(header_pointer(skb, nhoff, 8, data, hlen, buf));
        if (!hdr)
            return false;
        u16 ppp_proto = be16_at(hdr + 6);
        nhoff += 8;
        if (ppp_proto == htons(0x0021)) {
            proto = htons(ETH_P_IP);
            goto again;
        }
        if (ppp_proto == htons(0x0057)) {
            proto = htons(ETH_P_IPV6);
            goto again;
        }
        return false;
    }
    case htons(0x88CA): {  // TIPC
        u8 buf[16];
        const u8 *hdr = static_cast<const u8 *>(header_pointer(skb, nhoff, 16, data, hlen, buf));
        if (!hdr)
            return false;
        flow->src = word_at(hdr + 12);
        flow->dst = 0;
        flow->net_proto = proto;
        flow->transport_offset = (u16)nhoff;
        return true;
    }
    case htons(0x8906):  // FCoE
        flow->transport_offset = (u16)(nhoff + 38);
        return false;
    default:
        return false;
    }

    switch (ip_proto) {
    case 47: {  // GRE
        u8 buf[4];
        const u8 *hdr = static_cast<const u8 *>(header_pointer(skb, nhoff, 4, data, hlen, buf));
        if (!hdr)
            return false;
        u16 flags = be16_at(hdr);
        if (!(flags & htons(0x0007 | 0x4000))) {  // no version, no routing
            proto = be16_at(hdr + 2);
            nhoff += 4;
            if (flags & htons(0x8000))
                nhoff += 4;
            if (flags & htons(0x2000))
                nhoff += 4;
            if (flags & htons(0x1000))
                nhoff += 4;
            if (proto == htons(ETH_P_TEB)) {
                u8 ebuf[14];
                const u8 *eth = static_cast<const u8 *>(header_pointer(skb, nhoff, 14, data, hlen, ebuf));
                if (!eth)
                    return false;
                proto = be16_at(eth + 12);
                nhoff += 14;
            }
            goto again;
        }
        break;
    }
    case 4:
        proto = htons(ETH_P_IP);
        goto ip;
    case 41:
        proto = htons(ETH_P_IPV6);
        goto ipv6;
    default:
        break;
    }
    flow->net_proto = proto;
    flow->ip_proto = ip_proto;
    flow->transport_offset = (u16)nhoff;
    if (skb)
        flow->ports = __skb_flow_get_ports(skb, nhoff, ip_proto, data, hlen);
    return true;
}

u32 flow_hash_from_keys(struct flow_keys *keys)
{
    u16 port16[2];
    memcpy(port16, &keys->ports, 4);
    // Both directions of a connection give the same keys.
    if (keys->dst < keys->src || (keys->dst == keys->src && port16[1] < port16[0])) {
        u32 t = keys->dst;
        keys->dst = keys->src;
        keys->src = t;
        u16 p = port16[0];
        port16[0] = port16[1];
        port16[1] = p;
        memcpy(&keys->ports, port16, 4);
    }
    u32 a, b, c;
    a = b = c = 0xdeadbeef + 12 + flow_hash_seed();
    a += keys->dst;
    b += keys->src;
    c += keys->ports;
    c ^= b;
    c -= rol32(b, 14);
    a ^= c;
    a -= rol32(c, 11);
    b ^= a;
    b -= rol32(a, 25);
    c ^= b;
    c -= rol32(b, 16);
    a ^= c;
    a -= rol32(c, 4);
    b ^= a;
    b -= rol32(a, 14);
    c ^= b;
    c -= rol32(b, 24);
    return c ? c : 1;
}

void __skb_get_hash(struct sk_buff *skb)
{
    struct flow_keys keys;
    if (!__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0))
        return;
    if (keys.ports)
        skb->l4_hash = 1;
    skb->sw_hash = 1;
    skb->hash = flow_hash_from_keys(&keys);
}

u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys *keys, int hlen)
{
    u32 poff = keys->transport_offset;
    switch (keys->ip_proto) {
    case 6: {
        u8 buf;
        const u8 *doff = static_cast<const u8 *>(header_pointer(skb, (int)poff + 12, 1, data, hlen, &buf));
        if (!doff)
            return poff;
        poff += (u32)max(20, (*doff >> 4) * 4);
        break;
    }
    case 17:
    case 136:
    case 1:
    case 58:
    case 2:
        poff += 8;
        break;
    case 33:
    case 132:
        poff += 12;
        break;
    }
    return poff;
}

u32 skb_get_poff(const struct sk_buff *skb)
{
    struct flow_keys keys;
    if (!__skb_flow_dissect(skb, &keys, nullptr, 0, 0, 0))
        return 0;
    return __skb_get_poff(skb, skb->data, &keys, (int)skb_headlen(skb));
}

}  // extern "C"
