// Software large receive offload for the drivers that manage it
// themselves: a segment either joins the aggregate of its connection or
// is delivered alone (after that aggregate, so that order is kept).
#include <net/checksum.h>
#include <net/inet_lro.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <vexlo/string.h>

namespace {

constexpr unsigned int TCPH_LEN_WO_OPTIONS = 5, TCPH_LEN_W_TIMESTAMP = 8;

int tcp_payload_len(const struct iphdr *iph, const struct tcphdr *tcph)
{
    return ntohs(iph->tot_len) - (int)(iph->ihl * 4u) - (int)(tcph->doff * 4u);
}

u32 opt_word(const struct tcphdr *tcph, int i)
{
    u32 w;
    memcpy(&w, reinterpret_cast<const u8 *>(tcph + 1) + 4 * i, 4);
    return w;
}

// Only plain ACK (or ACK and PSH) segments with data, no IPv4 options, no
// congestion mark, and at most an aligned timestamp option are joined.
int lro_tcp_ip_check(const struct iphdr *iph, const struct tcphdr *tcph, int len, const struct net_lro_desc *desc)
{
    if (ntohs(iph->tot_len) != len)
        return -1;
    if (tcp_payload_len(iph, tcph) == 0)
        return -1;
    if (iph->ihl != 5)
        return -1;
    if (tcph->cwr || tcph->ece || tcph->urg || !tcph->ack || tcph->rst || tcph->syn || tcph->fin)
        return -1;
    if ((iph->tos & 3) == 3)
        return -1;
    if (tcph->doff != TCPH_LEN_WO_OPTIONS && tcph->doff != TCPH_LEN_W_TIMESTAMP)
        return -1;
    if (tcph->doff == TCPH_LEN_W_TIMESTAMP) {
        if (opt_word(tcph, 0) != htonl(0x0101080a))  // NOP, NOP, timestamp of 10 bytes
            return -1;
        // Not older than the aggregate's first timestamp.
        if (desc && before(ntohl(opt_word(tcph, 1)), ntohl(desc->tcp_rcv_tsval)))
            return -1;
        if (opt_word(tcph, 2) == 0)
            return -1;
    }
    return 0;
}

// The sum of the segment's payload, from its checksum: what remains once
// the header (with its checksum field cancelled out) and the
// pseudo-header are taken away.
u32 lro_tcp_data_csum(const struct iphdr *iph, const struct tcphdr *tcph, int tcp_len)
{
    u32 tcp_csum = ~(u32)tcph->check;
    u32 tcp_hdr_csum = csum_partial(tcph, (int)(tcph->doff * 4u), tcp_csum);
    u32 ps = inet_csum_pseudo(iph->saddr, iph->daddr, (unsigned)tcp_len, IPPROTO_TCP, 0);
    return csum_sub(csum_sub(tcp_csum, tcp_hdr_csum), ps);
}

void csum_replace2(u16 *sum, u16 from, u16 to)
{
    u32 s = csum_add(csum_sub(~(u32)*sum & 0xffff, from), to);
    *sum = csum_fold(s);
}

void lro_init_desc(struct net_lro_desc *d, struct sk_buff *skb, struct iphdr *iph, struct tcphdr *tcph)
{
    const int data_len = tcp_payload_len(iph, tcph);
    d->parent = skb;
    d->next_frag = &skb_shinfo(skb)->frags[skb_shinfo(skb)->nr_frags];
    d->iph = iph;
    d->tcph = tcph;
    d->tcp_next_seq = ntohl(tcph->seq) + (u32)data_len;
    d->tcp_ack = tcph->ack_seq;
    d->tcp_window = tcph->window;
    d->pkt_aggr_cnt = 1;
    d->ip_tot_len = ntohs(iph->tot_len);
    if (tcph->doff == TCPH_LEN_W_TIMESTAMP) {
        d->tcp_saw_tstamp = 1;
        d->tcp_rcv_tsval = opt_word(tcph, 1);
        d->tcp_rcv_tsecr = opt_word(tcph, 2);
    }
    d->mss = data_len;
    d->active = 1;
    d->data_csum = lro_tcp_data_csum(iph, tcph, data_len + (int)(tcph->doff * 4u));
}

void lro_add_packet(struct net_lro_desc *d, struct sk_buff *skb, struct iphdr *iph, struct tcphdr *tcph)
{
    struct sk_buff *parent = d->parent;
    const int data_len = tcp_payload_len(iph, tcph);
    d->pkt_aggr_cnt++;
    d->ip_tot_len = (u16)(d->ip_tot_len + data_len);
    d->tcp_next_seq += (u32)data_len;
    d->tcp_window = tcph->window;
    d->tcp_ack = tcph->ack_seq;
    if (d->tcp_saw_tstamp)
        d->tcp_rcv_tsecr = opt_word(tcph, 2);
    d->data_csum = csum_block_add(d->data_csum, lro_tcp_data_csum(iph, tcph, data_len + (int)(tcph->doff * 4u)),
                                  (int)parent->len);
    parent->len += (unsigned)data_len;
    parent->data_len += (unsigned)data_len;
    if (data_len > d->mss)
        d->mss = data_len;
    skb_pull(skb, skb->len - (unsigned)data_len);
    parent->truesize += skb->truesize;
    if (d->last_skb)
        d->last_skb->next = skb;
    else
        skb_shinfo(parent)->frag_list = skb;
    d->last_skb = skb;
}

void lro_update_tcp_ip_header(struct net_lro_desc *d)
{
    struct iphdr *iph = d->iph;
    struct tcphdr *tcph = d->tcph;
    tcph->ack_seq = d->tcp_ack;
    tcph->window = d->tcp_window;
    if (d->tcp_saw_tstamp)
        memcpy(reinterpret_cast<u8 *>(tcph + 1) + 8, &d->tcp_rcv_tsecr, 4);
    csum_replace2(&iph->check, iph->tot_len, htons(d->ip_tot_len));
    iph->tot_len = htons(d->ip_tot_len);
    tcph->check = 0;
    u32 sum = csum_add(d->data_csum, csum_partial(tcph, (int)(tcph->doff * 4u), 0));
    tcph->check = tcp_v4_check(d->ip_tot_len - (int)(iph->ihl * 4u), iph->saddr, iph->daddr, sum);
}

void lro_deliver(struct net_lro_mgr *mgr, struct sk_buff *skb)
{
    if (mgr->features & LRO_F_NAPI)
        netif_receive_skb_sk(skb->sk, skb);
    else
        netif_rx(skb);
}

void lro_flush(struct net_lro_mgr *mgr, struct net_lro_desc *d)
{
    if (d->pkt_aggr_cnt > 1)
        lro_update_tcp_ip_header(d);
    skb_shinfo(d->parent)->gso_size = (u16)d->mss;
    lro_deliver(mgr, d->parent);
    mgr->stats.flushed++;
    memset(d, 0, sizeof(*d));
}

struct net_lro_desc *lro_get_desc(struct net_lro_mgr *mgr, const struct iphdr *iph, const struct tcphdr *tcph)
{
    struct net_lro_desc *arr = mgr->lro_arr;
    for (int i = 0; i < mgr->max_desc; i++) {
        struct net_lro_desc *d = &arr[i];
        if (d->active && d->iph->saddr == iph->saddr && d->iph->daddr == iph->daddr &&
            d->tcph->source == tcph->source && d->tcph->dest == tcph->dest)
            return d;
    }
    for (int i = 0; i < mgr->max_desc; i++) {
        if (!arr[i].active)
            return &arr[i];
    }
    mgr->stats.no_desc++;
    return nullptr;
}

// 0 when the buffer was kept (joined or started an aggregate).
int __lro_proc_skb(struct net_lro_mgr *mgr, struct sk_buff *skb, void *priv)
{
    struct iphdr *iph;
    struct tcphdr *tcph;
    u64 flags;
    if (!mgr->get_skb_header ||
        mgr->get_skb_header(skb, reinterpret_cast<void **>(&iph), reinterpret_cast<void **>(&tcph), &flags, priv))
        return 1;
    if (!(flags & LRO_IPV4) || !(flags & LRO_TCP))
        return 1;
    struct net_lro_desc *d = lro_get_desc(mgr, iph, tcph);
    if (!d)
        return 1;
    const int vlan_hdr_len =
        (skb->protocol == htons(ETH_P_8021Q) && !(mgr->features & LRO_F_EXTRACT_VLAN_ID)) ? VLAN_HLEN : 0;
    if (!d->active) {
        if (lro_tcp_ip_check(iph, tcph, (int)skb->len - vlan_hdr_len, nullptr))
            return 1;
        skb->ip_summed = (u8)mgr->ip_summed_aggr;
        lro_init_desc(d, skb, iph, tcph);
        mgr->stats.aggregated++;
        return 0;
    }
    if (d->tcp_next_seq != ntohl(tcph->seq) || lro_tcp_ip_check(iph, tcph, (int)skb->len, d)) {
        // The aggregate goes first so that the connection's order holds.
        lro_flush(mgr, d);
        return 1;
    }
    lro_add_packet(d, skb, iph, tcph);
    mgr->stats.aggregated++;
    if (d->pkt_aggr_cnt >= mgr->max_aggr || d->parent->len > 0xFFFF - mgr->dev->mtu)
        lro_flush(mgr, d);
    return 0;
}

}  // namespace

extern "C" {

void lro_receive_skb(struct net_lro_mgr *lro_mgr, struct sk_buff *skb, void *priv)
{
    if (__lro_proc_skb(lro_mgr, skb, priv))
        lro_deliver(lro_mgr, skb);
}

void lro_flush_all(struct net_lro_mgr *lro_mgr)
{
    for (int i = 0; i < lro_mgr->max_desc; i++) {
        if (lro_mgr->lro_arr[i].active)
            lro_flush(lro_mgr, &lro_mgr->lro_arr[i]);
    }
}

}  // extern "C"
