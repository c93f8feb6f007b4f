// Helpers the IPv4 files share: attribute writers, the routing-netlink
// group announcements, and start-up steps called in order by the family.
#pragma once

#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/netlink.h>
#include <net/xfrm.h>
#include <vexlo/netlink.h>
#include <vexlo/rculist.h>
#include <vexlo/sprintf.h>

#ifndef for_each_netdev_rcu
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)
#endif
#ifndef CAP_NET_BIND_SERVICE
#define CAP_NET_BIND_SERVICE 10
#endif
#ifndef CAP_NET_RAW
#define CAP_NET_RAW 13
#endif

static inline int ipv4_nla_put_u32(struct sk_buff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
static inline int ipv4_nla_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }

/* A message header with its fixed part, or null when the buffer is full. */
static inline struct nlmsghdr *ipv4_nlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, int type, int len, int flags)
{
    if (skb_tailroom(skb) < nlmsg_total_size(len))
        return nullptr;
    return __nlmsg_put(skb, portid, seq, type, len, flags);
}

/* Sends a change message to a group, echoing it to the requester when asked. */
static inline void ipv4_rtnl_notify(struct sk_buff *skb, u32 portid, unsigned int group, struct nlmsghdr *req)
{
    int report = req ? (req->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
    nlmsg_notify(init_net.rtnl, skb, portid, group, report, GFP_KERNEL);
}

struct proto;
struct proto_ops;

/* One entry per (type, protocol) the PF_INET family serves. */
struct inet_protosw {
    struct list_head list;
    unsigned short type;
    unsigned short protocol;
    struct proto *prot;
    const struct proto_ops *ops;
    unsigned char flags;
};
#define INET_PROTOSW_REUSE 0x01
#define INET_PROTOSW_PERMANENT 0x02
#define INET_PROTOSW_ICSK 0x04

__BEGIN_C
void inet_register_protosw(struct inet_protosw *p);
[[nodiscard]] int ipv4_mib_init_net(struct net *net);
void ipv4_mib_exit_net(struct net *net);
void inet_unregister_protosw(struct inet_protosw *p);
void arp_send(int type, int ptype, u32 dest_ip, struct net_device *dev, u32 src_ip, const unsigned char *dest_hw,
              const unsigned char *src_hw, const unsigned char *target_hw);
void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);
int ip_misc_proc_init(void);
void udp_init(void);
int udp4_proc_init(void);
void udp_v4_early_demux(struct sk_buff *skb);
void udplite4_register(void);
int icmp_init(void);
int icmp_rcv(struct sk_buff *skb);
void icmp_send(struct sk_buff *skb_in, int type, int code, u32 info);
void icmp_err(struct sk_buff *skb, u32 info);
int udp_rcv(struct sk_buff *skb);
void udp_err(struct sk_buff *skb, u32 info);
int udplite_rcv(struct sk_buff *skb);
void udplite_err(struct sk_buff *skb, u32 info);
void ipv4_sysctl_init(void);
unsigned int ip_skb_dst_mtu(const struct sk_buff *skb);
u32 fib_compute_spec_dst(struct sk_buff *skb);
extern const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1];
int fib_validate_source(struct sk_buff *skb, u32 src, u32 dst, u8 tos, int oif, struct net_device *dev,
                        struct in_device *idev, u32 *itag);
int ip_neigh_output(struct sk_buff *skb, struct net_device *dev, u32 nexthop);
extern struct neigh_table arp_tbl;
void arp_init(void);
void arp_ifdown(struct net_device *dev);
int arp_ioctl(struct net *net, unsigned int cmd, void *arg);
void inet_get_local_port_range(struct net *net, int *low, int *high);
bool inet_is_local_reserved_port(struct net *net, int port);
int udp_disconnect(struct sock *sk, int flags);
void icmp_out_count(struct net *net, unsigned char type);
/* Error number and hardness of each destination-unreachable code. */
struct icmp_err {
    int errno_;
    unsigned int fatal : 1;
};
extern const struct icmp_err icmp_err_convert[];
int raw_local_deliver(struct sk_buff *skb, int protocol);
int raw_rcv(struct sock *sk, struct sk_buff *skb);
void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info);
int raw_proc_init(void);
void raw_proc_exit(void);
bool ping_rcv(struct sk_buff *skb);
void ping_err(struct sk_buff *skb, int offset, u32 info);
void ping_init(void);
int ping_proc_init(void);
void ping_proc_exit(void);
int ipv4_netfilter_init(void);
void ipv4_netfilter_fini(void);
void inet_get_ping_group_range(unsigned int *low, unsigned int *high);
int ip_mc_sf_allow(struct sock *sk, u32 local, u32 rmt, int dif);
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
int nf_setsockopt(struct sock *sk, u8 pf, int optval, char *opt, unsigned int len);
int nf_getsockopt(struct sock *sk, u8 pf, int optval, char *opt, int *len);
__END_C

#ifndef FLOWI_FLAG_ANYSRC
#define FLOWI_FLAG_ANYSRC 0x01
#define FLOWI_FLAG_KNOWN_NH 0x02
#endif

static inline int net_xmit_errno(int e) { return e != NET_XMIT_CN ? -ENOBUFS : 0; }

#define ICMP_ECHOREPLY 0
#define ICMP_DEST_UNREACH 3
#define ICMP_SOURCE_QUENCH 4
#define ICMP_REDIRECT 5
#define ICMP_ECHO 8
#define ICMP_TIME_EXCEEDED 11
#define ICMP_PARAMETERPROB 12
#define ICMP_TIMESTAMP 13
#define ICMP_TIMESTAMPREPLY 14
#define ICMP_ADDRESS 17
#define ICMP_ADDRESSREPLY 18
#define NR_ICMP_TYPES 18
#define ICMP_NET_UNREACH 0
#define ICMP_HOST_UNREACH 1
#define ICMP_PROT_UNREACH 2
#define ICMP_PORT_UNREACH 3
#define ICMP_FRAG_NEEDED 4
#define ICMP_SR_FAILED 5
#define NR_ICMP_UNREACH 15
#define ICMP_EXC_TTL 0
#define ICMP_EXC_FRAGTIME 1

static inline bool ipv4_is_multicast(u32 addr) { return (addr & htonl(0xf0000000)) == htonl(0xe0000000); }
static inline bool ipv4_is_loopback(u32 addr) { return (addr & htonl(0xff000000)) == htonl(0x7f000000); }
static inline bool ipv4_is_lbcast(u32 addr) { return addr == htonl(INADDR_BROADCAST); }
static inline bool ipv4_is_zeronet(u32 addr) { return (addr & htonl(0xff000000)) == 0; }

/* Trims a received buffer; a full-packet checksum no longer applies. */
static inline int ip_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    return pskb_trim(skb, len);
}

static inline int skb_transport_offset_(const struct sk_buff *skb)
{
    return (int)(skb_transport_header(skb) - skb->data);
}

struct seq_file;
// Writes one line of a datagram sock table (/proc/net/udp, udplite, icmp).
extern "C" int inet_dgram_seq_show(struct seq_file *seq, void *v, int bucket);

// The identification of a datagram of segs segments from sk: drawn from
// the shared generator when it may be fragmented; with don't-fragment, a
// connected sock's own counter, and 0 without a peer.
static inline void ip_select_ident_segs(struct sock *sk, const struct sk_buff *skb, struct iphdr *iph, int segs)
{
    if (!(iph->frag_off & htons(IP_DF)) || skb->ignore_df) {
        __ip_select_ident(sock_net(sk), iph, segs);
    } else if (sk && inet_sk(sk)->inet_daddr) {
        iph->id = htons(inet_sk(sk)->inet_id);
        inet_sk(sk)->inet_id = (u16)(inet_sk(sk)->inet_id + segs);
    } else {
        iph->id = 0;
    }
}
