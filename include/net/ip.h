/* The IPv4 layer: the wire headers, the buffer control block, the inet
 * socket record, the protocol handler table, the statistics of the
 * namespace, and the receive and send entry points. */
#pragma once

#include <net/route.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <uapi/asm/in.h>
#include <vexlo/netdevice.h>
#include <vexlo/percpu.h>
#include <vexlo/random.h>
#include <vexlo/irqflags.h>
#include <vexlo/seqcount.h>

static constexpr inline u32 net_htonl(u32 x) { return __builtin_bswap32(x); }
#ifndef htonl
#define htonl(x) net_htonl(x)
#define ntohl(x) net_htonl(x)
#endif

struct iphdr {
    u8 ihl : 4, version : 4;
    u8 tos;
    u16 tot_len;
    u16 id;
    u16 frag_off;
    u8 ttl;
    u8 protocol;
    u16 check;
    u32 saddr;
    u32 daddr;
};
static_assert(sizeof(struct iphdr) == 20);

#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1FFF
#define IPTOS_TOS_MASK 0x1E
#define MAXTTL 255

struct udphdr {
    u16 source;
    u16 dest;
    u16 len;
    u16 check;
};
static_assert(sizeof(struct udphdr) == 8);

struct icmphdr {
    u8 type;
    u8 code;
    u16 checksum;
    union {
        struct {
            u16 id;
            u16 sequence;
        } echo;
        u32 gateway;
        struct {
            u16 unused;
            u16 mtu;
        } frag;
    } un;
};
static_assert(sizeof(struct icmphdr) == 8);

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct iphdr *>(skb_network_header(skb));
}
static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
}
static inline struct icmphdr *icmp_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct icmphdr *>(skb_transport_header(skb));
}
static inline unsigned int ip_hdrlen(const struct sk_buff *skb) { return ip_hdr(skb)->ihl * 4u; }
static inline bool ip_is_fragment(const struct iphdr *iph) { return (iph->frag_off & htons(IP_MF | IP_OFFSET)) != 0; }

/* Header options as received or to be sent. */
struct ip_options {
    u32 faddr;
    u32 nexthop;
    unsigned char optlen;
    unsigned char srr;
    unsigned char rr;
    unsigned char ts;
    unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1,
        ts_needaddr : 1;
    unsigned char router_alert;
    unsigned char cipso;
    unsigned char __pad2;
    unsigned char __data[0];
};

/* The IPv4 view of a buffer's control area. */
struct inet_skb_parm {
    struct ip_options opt;
    unsigned char flags;
    u16 frag_max_size;
};
#define IPSKB_FORWARDED 1
#define IPSKB_XFRM_TUNNEL_SIZE 2
#define IPSKB_XFRM_TRANSFORMED 4
#define IPSKB_FRAG_COMPLETE 8
#define IPSKB_REROUTED 16
#define IPSKB_DOREDIRECT 32
#define IPCB(skb) (reinterpret_cast<struct inet_skb_parm *>((skb)->cb))

/* A datagram being assembled on a sock's write queue (or on a private
 * queue for a one-shot send): what its header will carry and the route it
 * goes out on. */
struct inet_cork {
    unsigned int flags;       // IPCORK_OPT: opt holds options
    u32 addr;                 // final destination the options are built for
    struct ip_options *opt;   // owned copy with room for 40 option bytes
    unsigned int fragsize;    // MTU of this datagram
    unsigned int length;      // payload appended so far
    struct dst_entry *dst;    // held
    u8 tx_flags;              // given to the first buffer only
    u8 ttl;                   // 0: chosen on sending
    s16 tos;                  // -1: the sock's
    char priority;            // used only with an explicit TOS
};
#define IPCORK_OPT 1

/* A cork together with the flow it was set up for (the flow is kept by
 * protocols that append over several calls). */
struct inet_cork_full {
    struct inet_cork base;
    struct flowi4 fl;
};

/* The inet socket: every IPv4 sock starts with one. */
/* The peer and bound addresses and ports live in the sock's common part,
 * where the connection tables read them. */
#define inet_daddr sk.sk_daddr
#define inet_rcv_saddr sk.sk_rcv_saddr
#define inet_dport sk.sk_dport
#define inet_num sk.sk_num
struct mc_sock_group;
struct inet_sock {
    struct sock sk;
    int rx_dst_ifindex;  // interface the cached input route came in on
    u32 inet_saddr;  // source address used on sending
    s16 uc_ttl;  // -1: the default
    u16 cmsg_flags;
    u16 inet_sport;  // local port, network order
    u16 inet_id;
    u8 tos;
    u8 min_ttl;
    u8 mc_ttl;
    u8 pmtudisc;
    u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
        nodefrag : 1;
    int uc_index;
    int mc_index;
    u32 mc_addr;
    struct mc_sock_group *mc_list;  // memberships, newest first (RCU)
    struct sk_buff_head cork_queue;  // corked data
    struct inet_cork_full cork;      // the datagram pending on sk_write_queue
    struct ip_options_shared *inet_opt;  // IP_OPTIONS: replaced whole, read under RCU
    u8 rcv_tos;        // TOS of the last received segment (stream sockets)
    u16 convert_csum;  // IP_CHECKSUM users
};
static inline struct inet_sock *inet_sk(const struct sock *sk)
{
    return reinterpret_cast<struct inet_sock *>(const_cast<struct sock *>(sk));
}

/* The router-alert chain: raw sockets that see datagrams carrying the
 * router-alert option. Readers walk it under RCU. */
struct ip_ra_chain {
    struct ip_ra_chain *next;
    struct sock *sk;
    union {
        void (*destructor)(struct sock *);
        struct sock *saved_sk;
    };
    struct rcu_head rcu;
};

/* The error-queue record a buffer on sk_error_queue carries in its cb. */
struct sock_exterr_skb {
    struct inet_skb_parm h4;
    struct sock_extended_err ee;
    u16 addr_offset;
    u16 port;
};
#define SKB_EXT_ERR(skb) (reinterpret_cast<struct sock_exterr_skb *>((skb)->cb))
static_assert(sizeof(struct sock_exterr_skb) <= 48);

/* Protocol handlers by IP protocol number. */
struct net_protocol {
    void (*early_demux)(struct sk_buff *skb);
    int (*handler)(struct sk_buff *skb);
    void (*err_handler)(struct sk_buff *skb, u32 info);
    unsigned int no_policy : 1, netns_ok : 1, icmp_strict_tag_validation : 1;
};
#define MAX_INET_PROTOS 256

/* The send parameters of a datagram. */
struct ipcm_cookie {
    u32 addr;
    int oif;
    struct ip_options *opt;
    u8 tx_flags;
    u8 ttl;
    s16 tos;
    char priority;
};

/* Statistics: the IP counters by their numbers. */
enum {
    IPSTATS_MIB_NUM = 0,
    IPSTATS_MIB_INPKTS,
    IPSTATS_MIB_INOCTETS,
    IPSTATS_MIB_INDELIVERS,
    IPSTATS_MIB_OUTFORWDATAGRAMS,
    IPSTATS_MIB_OUTPKTS,
    IPSTATS_MIB_OUTOCTETS,
    IPSTATS_MIB_INHDRERRORS,
    IPSTATS_MIB_INTOOBIGERRORS,
    IPSTATS_MIB_INNOROUTES,
    IPSTATS_MIB_INADDRERRORS,
    IPSTATS_MIB_INUNKNOWNPROTOS,
    IPSTATS_MIB_INTRUNCATEDPKTS,
    IPSTATS_MIB_INDISCARDS,
    IPSTATS_MIB_OUTDISCARDS,
    IPSTATS_MIB_OUTNOROUTES,
    IPSTATS_MIB_REASMTIMEOUT,
    IPSTATS_MIB_REASMREQDS,
    IPSTATS_MIB_REASMOKS,
    IPSTATS_MIB_REASMFAILS,
    IPSTATS_MIB_FRAGOKS,
    IPSTATS_MIB_FRAGFAILS,
    IPSTATS_MIB_FRAGCREATES,
    IPSTATS_MIB_INMCASTPKTS,
    IPSTATS_MIB_OUTMCASTPKTS,
    IPSTATS_MIB_INBCASTPKTS,
    IPSTATS_MIB_OUTBCASTPKTS,
    IPSTATS_MIB_INMCASTOCTETS,
    IPSTATS_MIB_OUTMCASTOCTETS,
    IPSTATS_MIB_INBCASTOCTETS,
    IPSTATS_MIB_OUTBCASTOCTETS,
    IPSTATS_MIB_CSUMERRORS,
    IPSTATS_MIB_NOECTPKTS,
    IPSTATS_MIB_ECT1PKTS,
    IPSTATS_MIB_ECT0PKTS,
    IPSTATS_MIB_CEPKTS,
    __IPSTATS_MIB_MAX
};
enum {
    ICMP_MIB_NUM = 0,
    ICMP_MIB_INMSGS,
    ICMP_MIB_INERRORS,
    ICMP_MIB_OUTMSGS = 14,
    ICMP_MIB_OUTERRORS = 15,
    ICMP_MIB_CSUMERRORS = 27,
    __ICMP_MIB_MAX = 28
};
enum {
    UDP_MIB_NUM = 0,
    UDP_MIB_INDATAGRAMS,
    UDP_MIB_NOPORTS,
    UDP_MIB_INERRORS,
    UDP_MIB_OUTDATAGRAMS,
    UDP_MIB_RCVBUFERRORS,
    UDP_MIB_SNDBUFERRORS,
    UDP_MIB_CSUMERRORS,
    UDP_MIB_IGNOREDMULTI,
    __UDP_MIB_MAX
};

static_assert(__IPSTATS_MIB_MAX == IPSTATS_MIB_MAX && __ICMP_MIB_MAX == ICMP_MIB_MAX && __UDP_MIB_MAX == UDP_MIB_MAX);

__BEGIN_C
extern const struct net_protocol *inet_protos[MAX_INET_PROTOS];
extern int sysctl_ip_default_ttl;
extern int sysctl_ip_early_demux;
extern int sysctl_ip_forward;
extern int sysctl_ip_nonlocal_bind;
extern int sysctl_ip_dynaddr;
extern int sysctl_ip_no_pmtu_disc;
extern int sysctl_ip_fwd_use_pmtu;

int inet_add_protocol(const struct net_protocol *prot, unsigned char num);
int inet_del_protocol(const struct net_protocol *prot, unsigned char num);

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
// Reassembly on behalf of a packet-socket group: the buffer to deliver,
// or null while it is held waiting for the rest of its datagram.
// The user codes of reassembly: fragments of one datagram are reassembled
// separately for each.
enum : u32 {
    IP_DEFRAG_LOCAL_DELIVER = 0,
    IP_DEFRAG_CALL_RA_CHAIN = 1,
    IP_DEFRAG_CONNTRACK_IN = 2,  // up to 2 + 65535, by zone
    IP_DEFRAG_AF_PACKET = 0x30005,
};
struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user);
int ip_defrag(struct sk_buff *skb, u32 user);
int ip_frag_mem(struct net *net);
void ipfrag_init(void);
void ip_init(void);
int ip_local_deliver(struct sk_buff *skb);
int ip_local_out_sk(struct sock *sk, struct sk_buff *skb);
int __ip_local_out_sk(struct sock *sk, struct sk_buff *skb);
int __ip_local_out(struct sk_buff *skb);
int ip_output(struct sock *sk, struct sk_buff *skb);
int ip_mc_output(struct sock *sk, struct sk_buff *skb);
int ip_fragment(struct sock *sk, struct sk_buff *skb, int (*output)(struct sock *, struct sk_buff *));
int ip_send_skb(struct net *net, struct sk_buff *skb);
int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi4 *fl4);
int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, u32 saddr, u32 daddr, struct ip_options *opt);
void ip_send_check(struct iphdr *iph);
u16 ip_fast_csum(const void *iph, unsigned int ihl);
u32 ip_idents_reserve(u32 hash, int segs);
void __ip_select_ident(struct net *net, struct iphdr *iph, int segs);
int ip_forward(struct sk_buff *skb);
int ip_forward_finish(struct sock *sk, struct sk_buff *skb);
int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type);
int ip_call_ra_chain(struct sk_buff *skb);
void ip_rt_send_redirect(struct sk_buff *skb);
extern const u8 ip_tos2prio[16];
int ip_error(struct sk_buff *skb);

int ip_cmsg_send(struct net *net, struct msghdr *msg, struct ipcm_cookie *ipc, bool allow_ipv6);
void ip_cmsg_recv_offset(struct msghdr *msg, struct sk_buff *skb, int offset);
int ip_setsockopt(struct sock *sk, int level, int optname, char *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen);
void ip_icmp_error(struct sock *sk, struct sk_buff *skb, int err, u16 port, u32 info, u8 *payload);
void ip_local_error(struct sock *sk, int err, u32 daddr, u16 port, u32 info);
int ip_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int __ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);
void ipv4_pktinfo_prepare(const struct sock *sk, struct sk_buff *skb);
extern struct ip_ra_chain *ip_ra_chain;
[[nodiscard]] int ip_ra_control(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));

void inet_sock_destruct(struct sock *sk);
[[nodiscard]] int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
                                       unsigned char protocol, struct net *net);
static inline void inet_ctl_sock_destroy(struct sock *sk)
{
    if (sk)
        sock_release(sk->sk_socket);
}
int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size);
int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags);
ssize_t inet_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
int inet_shutdown(struct socket *sock, int how);
int inet_sk_rebuild_header(struct sock *sk);
void inet_sk_flowi4(struct sock *sk, struct flowi4 *fl4, u32 saddr);
int inet_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
__END_C

/* The namespace's counters (net/snmp.h: the plain names for code that
 * runs with bottom halves on, the "__" names for the receive path and
 * anything else a softirq cannot cut into). */
#define IP_INC_STATS(field) SNMP_INC_STATS64(init_net.mib.ip_statistics, field)
#define IP_ADD_STATS(field, v) SNMP_ADD_STATS64(init_net.mib.ip_statistics, field, v)
#define __IP_INC_STATS(field) __SNMP_INC_STATS64(init_net.mib.ip_statistics, field)
#define __IP_ADD_STATS(field, v) __SNMP_ADD_STATS64(init_net.mib.ip_statistics, field, v)
#define ICMP_INC_STATS(field) SNMP_INC_STATS(init_net.mib.icmp_statistics, field)
#define __ICMP_INC_STATS(field) __SNMP_INC_STATS(init_net.mib.icmp_statistics, field)
#define ICMPMSGIN_INC_STATS(type) atomic_long_inc(&init_net.mib.icmpmsg_statistics->mibs[(type)&0xff])
#define ICMPMSGOUT_INC_STATS(type) atomic_long_inc(&init_net.mib.icmpmsg_statistics->mibs[256 + ((type)&0xff)])
#define UDP_MIB_BLOCK(lite) ((lite) ? init_net.mib.udplite_statistics : init_net.mib.udp_statistics)
#define UDP_INC_STATS(lite, field) SNMP_INC_STATS(UDP_MIB_BLOCK(lite), field)
#define __UDP_INC_STATS(lite, field) __SNMP_INC_STATS(UDP_MIB_BLOCK(lite), field)

static inline int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst)
{
    int ttl = inet->uc_ttl;
    if (ttl < 0)
        ttl = (int)dst_metric(dst, RTAX_HOPLIMIT);
    return ttl ? ttl : sysctl_ip_default_ttl;
}
/* Whether the packet goes out with don't-fragment set: always in the
 * strict modes, and in the "want" mode (the default) unless the route's
 * MTU is locked, so that a path with a smaller MTU answers instead of
 * fragmenting the sock's packets. */
static inline bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
    const u8 mode = inet_sk(sk)->pmtudisc;
    return mode == IP_PMTUDISC_DO || mode == IP_PMTUDISC_PROBE ||
           (mode == IP_PMTUDISC_WANT && !(dst_metric(dst, RTAX_LOCK) & (1u << RTAX_MTU)));
}
static inline u32 inet_csum_pseudo(u32 saddr, u32 daddr, unsigned int len, u8 proto, u32 sum)
{
    u64 s = sum;
    s += saddr;
    s += daddr;
    s += htons((u16)len) + ((u32)htons(proto) );
    s = (s & 0xffffffff) + (s >> 32);
    s = (s & 0xffffffff) + (s >> 32);
    return (u32)s;
}

/* A socket's (or a cork's) options: replaced as a whole, freed after the
 * readers' grace period; the option bytes follow the record. */
struct ip_options_shared {
    struct rcu_head rcu;
    struct ip_options opt;
};

/* Option bytes with room for the longest options area. */
struct ip_options_data {
    struct ip_options_shared opt;
    char data[40];
};

/* A send's private copy of the socket's IP options, taken under RCU so a
 * concurrent setsockopt cannot free them mid-send. Null when the socket has
 * none. */
struct ip_options *ip_sock_options_copy(struct inet_sock *inet, struct ip_options_data *copy);

__BEGIN_C
[[nodiscard]] int ip_options_compile(struct net *net, struct ip_options *opt, struct sk_buff *skb);
[[nodiscard]] int ip_options_rcv_srr(struct sk_buff *skb);
void ip_options_build(struct sk_buff *skb, struct ip_options *opt, u32 daddr, struct rtable *rt, int is_frag);
[[nodiscard]] int __ip_options_echo(struct ip_options *dopt, struct sk_buff *skb, const struct ip_options *sopt);
void ip_options_fragment(struct sk_buff *skb);
void ip_options_undo(struct ip_options *opt);
struct ip_options_shared *ip_options_get_alloc(const int optlen);
[[nodiscard]] int ip_options_get(struct net *net, struct ip_options_shared **optp, unsigned char *data, int optlen);
[[nodiscard]] int ip_options_get_from_user(struct net *net, struct ip_options_shared **optp, unsigned char *data,
                                           int optlen);
void ip_forward_options(struct sk_buff *skb);
__END_C

#ifndef MSG_PROBE
#define MSG_PROBE 0x10
#endif

/* Copies len bytes of a datagram's data from `from` at offset into `to`,
 * adding their checksum to the buffer's unless the device completes it;
 * odd is the byte position in the datagram. */
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

/* A reply sent from a control sock on behalf of a received packet. */
struct ip_reply_arg {
    struct kvec iov[1];  // the transport header and payload
    int flags;           // IP_REPLY_ARG_NOSRCCHECK: the source may be non-local
    u32 csum;            // partial checksum of the payload
    int csumoffset;      // 16-bit word of the checksum in the transport header; <0 none
    int bound_dev_if;
    u8 tos;
};
#define IP_REPLY_ARG_NOSRCCHECK 1

__BEGIN_C
[[nodiscard]] int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp);
[[nodiscard]] int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
                                 int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
[[nodiscard]] int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
                                   struct inet_cork *cork, struct page_frag *pfrag, ip_getfrag_t getfrag,
                                   void *from, int length, int transhdrlen, unsigned int flags);
[[nodiscard]] int ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size,
                                 int flags);
struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
                              struct inet_cork *cork);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
                            int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb);
void ip_send_unicast_reply(struct sock *sk, struct sk_buff *skb, const struct ip_options *sopt, u32 daddr,
                           u32 saddr, const struct ip_reply_arg *arg, unsigned int len);
__END_C
