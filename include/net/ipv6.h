/* The IPv6 routines built into the system for code that handles IPv6
 * packets without an IPv6 stack of its own: the wire headers, address
 * classification, extension-header walks, the UDP checksum helpers, the
 * last output steps, fragment identification, and the protocol and
 * offload tables an IPv6 module fills. */
#pragma once

#include <net/ip.h>
#include <net/protocol_offload.h>
#include <vexlo/notifier.h>
#include <vexlo/timer.h>

struct in6_addr {
    union {
        u8 u6_addr8[16];
        u16 u6_addr16[8];
        u32 u6_addr32[4];
    } in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32
static_assert(sizeof(struct in6_addr) == 16);

struct ipv6hdr {
    u8 priority : 4, version : 4;
    u8 flow_lbl[3];
    u16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    struct in6_addr saddr;
    struct in6_addr daddr;
};
static_assert(sizeof(struct ipv6hdr) == 40);

/* The common start of every extension header but the fragment header. */
struct ipv6_opt_hdr {
    u8 nexthdr;
    u8 hdrlen;
};
static_assert(sizeof(struct ipv6_opt_hdr) == 2);

struct ipv6_rt_hdr {
    u8 nexthdr;
    u8 hdrlen;
    u8 type;
    u8 segments_left;
};
static_assert(sizeof(struct ipv6_rt_hdr) == 4);

struct frag_hdr {
    u8 nexthdr;
    u8 reserved;
    u16 frag_off;
    u32 identification;
};
static_assert(sizeof(struct frag_hdr) == 8);

#define IP6_MF 0x0001
#define IP6_OFFSET 0xFFF8

#define NEXTHDR_HOP 0
#define NEXTHDR_TCP 6
#define NEXTHDR_UDP 17
#define NEXTHDR_IPV6 41
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_GRE 47
#define NEXTHDR_ESP 50
#define NEXTHDR_AUTH 51
#define NEXTHDR_ICMP 58
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60
#ifndef IPPROTO_UDPLITE
#define IPPROTO_UDPLITE 136
#endif

#define ipv6_optlen(p) (((p)->hdrlen + 1) << 3)
#define ipv6_authlen(p) (((p)->hdrlen + 2) << 2)

/* Address types: the kind in the low bits, the scope from bit 16. */
#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_COMPATv4 0x0080U
#define IPV6_ADDR_SCOPE_MASK 0x00f0U
#define IPV6_ADDR_MAPPED 0x1000U
#define IPV6_ADDR_SCOPE_NODELOCAL 0x01
#define IPV6_ADDR_SCOPE_LINKLOCAL 0x02
#define IPV6_ADDR_SCOPE_SITELOCAL 0x05
#define IPV6_ADDR_SCOPE_GLOBAL 0x0e
#define IPV6_ADDR_SCOPE_TYPE(scope) ((scope) << 16)

/* Flags of the header search. */
enum { IP6_FH_F_FRAG = 1 << 0, IP6_FH_F_AUTH = 1 << 1, IP6_FH_F_SKIP_RH = 1 << 2 };

/* Bit 0 of an IPv6 offload's flags: an extension header that segmentation
 * and coalescing step over. */
#define INET6_PROTO_GSO_EXTHDR 0x1

/* The IPv6 layer's part of a buffer's control block. */
struct inet6_skb_parm {
    int iif;
    u16 ra;
    u16 dst0;
    u16 srcrt;
    u16 dst1;
    u16 lastopt;
    u16 nhoff;  // offset of the next-header byte that leads to the payload
    u16 flags;
    u16 frag_max_size;
};
#define IP6CB(skb) (reinterpret_cast<struct inet6_skb_parm *>((skb)->cb))
static_assert(sizeof(struct inet6_skb_parm) <= 32);

/* A device's or the namespace's IPv6 settings, as far as used here. */
struct ipv6_devconf {
    int hop_limit;
};

/* A device's IPv6 record; the IPv6 module creates and fills it. */
struct inet6_dev {
    struct net_device *dev;
    struct list_head addr_list;
    void *mc_list;  // first multicast membership
    struct timer_list rs_timer;
    atomic_t refcnt;
    int dead;
    void *ipv6_stats;  // per-processor IPv6 statistics
    void *icmpv6dev;
    void *icmpv6msgdev;
    struct ipv6_devconf cnf;
    struct rcu_head rcu;
};

struct rt6key {
    struct in6_addr addr;
    int plen;
};

/* An IPv6 route: the common entry first. */
struct rt6_info {
    struct dst_entry dst;
    struct rt6key rt6i_dst;
    struct rt6key rt6i_src;
    struct inet6_dev *rt6i_idev;
    u32 rt6i_flags;
};

/* An IPv6 protocol handler; its body belongs to the IPv6 module. */
struct inet6_protocol;

/* UDP's control block, shared by both families: the coverage of a
 * UDP-Lite checksum lies after the larger network part. */
struct udp_skb_cb {
    union {
        struct inet_skb_parm h4;
        struct inet6_skb_parm h6;
    } header;
    u16 cscov;
    u8 partial_cov;
};
#define UDP_SKB_CB(skb) (reinterpret_cast<struct udp_skb_cb *>((skb)->cb))
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)0)->cb));

typedef void ip6_icmp_send_t(struct sk_buff *skb, u8 type, u8 code, u32 info);

static inline bool ipv6_addr_equal(const struct in6_addr *a1, const struct in6_addr *a2)
{
    return ((a1->s6_addr32[0] ^ a2->s6_addr32[0]) | (a1->s6_addr32[1] ^ a2->s6_addr32[1]) |
            (a1->s6_addr32[2] ^ a2->s6_addr32[2]) | (a1->s6_addr32[3] ^ a2->s6_addr32[3])) == 0;
}
static inline bool ipv6_addr_any(const struct in6_addr *a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct ipv6hdr *>(skb_network_header(skb));
}

/* The bytes at offset from the data (which may lie before it, in the
 * headers already passed): in place when linear there, else copied into
 * buf; null when the packet is shorter. */
static inline void *skb_header_ptr(const struct sk_buff *skb, int offset, int len, void *buf)
{
    if (len < 0 || (offset < 0 && skb->data + offset < skb->head))
        return nullptr;
    if (offset < 0)
        return offset + len <= (int)skb_headlen(skb) ? skb->data + offset : nullptr;
    if ((unsigned int)offset + (unsigned int)len > skb->len)
        return nullptr;
    if ((unsigned int)offset + (unsigned int)len <= skb_headlen(skb))
        return skb->data + offset;
    if (skb_copy_bits(skb, offset, buf, len) < 0)
        return nullptr;
    return buf;
}

/* The IPv6 pseudo-header added to a running sum. */
static inline u32 csum_ipv6_pseudo(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, u8 proto,
                                   u32 sum)
{
    u64 s = sum;
    for (int i = 0; i < 4; i++)
        s += (u64)saddr->s6_addr32[i] + daddr->s6_addr32[i];
    s += htonl(len);
    s += htonl((u32)proto);
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffffffff) + (s >> 32);
    return (u32)s;
}
static inline u16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, u8 proto,
                                  u32 sum)
{
    return csum_fold(csum_ipv6_pseudo(saddr, daddr, len, proto, sum));
}

__BEGIN_C
extern const struct inet6_protocol *inet6_protos[MAX_INET_PROTOS];
extern const struct net_offload *inet6_offloads[MAX_INET_PROTOS];
extern struct atomic_notifier_head inet6addr_chain;

int __ipv6_addr_type(const struct in6_addr *addr);
bool ipv6_ext_hdr(u8 nexthdr);
int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, u16 *frag_offp);
int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags);
int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type);
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);
void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
                   int len);
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, u32 info);
int inet6_register_icmp_sender(ip6_icmp_send_t *fn);
int inet6_unregister_icmp_sender(ip6_icmp_send_t *fn);
int __ip6_local_out(struct sk_buff *skb);
int __ip6_local_out_sk(struct sock *sk, struct sk_buff *skb);
int ip6_local_out(struct sk_buff *skb);
int ip6_local_out_sk(struct sock *sk, struct sk_buff *skb);
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr);
int ip6_dst_hoplimit(struct dst_entry *dst);
void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt);
void ipv6_proxy_select_ident(struct sk_buff *skb);
int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol);
int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol);
int inet6_add_offload(const struct net_offload *prot, unsigned char protocol);
int inet6_del_offload(const struct net_offload *prot, unsigned char protocol);
int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long event, void *arg);
void in6_dev_finish_destroy(struct inet6_dev *idev);

/* Connection lookups for IPv6 socks in the shared tables. */
struct inet_hashinfo;
struct inet_timewait_death_row;
struct inet_timewait_sock;
u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
                  u16 fport);
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                        const struct in6_addr *saddr, u16 sport, const struct in6_addr *daddr,
                                        u16 hnum, int dif);
struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                                   u16 sport, const struct in6_addr *daddr, u16 hnum, int dif);
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                          u16 sport, const struct in6_addr *daddr, u16 dport, int dif);
int __inet6_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
                              struct inet_timewait_sock **twp);
int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);

/* Segmentation and receive coalescing of IPv6. */
struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int ipv6_gro_complete(struct sk_buff *skb, int nhoff);
struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff **udp6_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int udp6_gro_complete(struct sk_buff *skb, int nhoff);
int udp_offload_init(void);
int ipv6_exthdrs_offload_init(void);
__END_C
