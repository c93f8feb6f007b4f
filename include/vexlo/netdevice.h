/* Network devices: the device record with its transmit and receive queue
 * arrays and driver operation table, packet handlers, NAPI polling
 * contexts, the per-processor receive and transmit state, queueing
 * disciplines, the device notifier chain and the routing-netlink lock. */
#pragma once

#include <net/net_namespace.h>
#include <uapi/asm/gen_stats.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/compiler.h>
#include <vexlo/device.h>
#include <vexlo/dynamic_queue_limits.h>
#include <vexlo/hrtimer.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/kobject.h>
#include <vexlo/list.h>
#include <vexlo/notifier.h>
#include <vexlo/rcupdate.h>
#include <vexlo/skbuff.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>
#include <vexlo/types.h>

#define IFNAMSIZ 16
#define IFALIASZ 256
#define MAX_ADDR_LEN 32
#define ETH_ALEN 6
#define ETH_HLEN 14
#define ETH_ZLEN 60
#define ETH_DATA_LEN 1500
#define ETH_FRAME_LEN 1514

#define ETH_P_ALL 0x0003
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_8021Q 0x8100
#define ETH_P_8021AD 0x88A8
#define ETH_P_IPV6 0x86DD
#define ETH_P_TEB 0x6558
#define ETH_P_802_3_MIN 0x0600

#define ARPHRD_ETHER 1
#define ARPHRD_LOOPBACK 772
#define ARPHRD_NETLINK 824

static constexpr inline u16 net_htons(u16 x) { return (u16)((x << 8) | (x >> 8)); }
#define htons(x) net_htons(x)
#define ntohs(x) net_htons(x)

/* Interface flags (user ABI). */
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_DEBUG 0x4
#define IFF_LOOPBACK 0x8
#define IFF_POINTOPOINT 0x10
#define IFF_NOTRAILERS 0x20
#define IFF_RUNNING 0x40
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MASTER 0x400
#define IFF_SLAVE 0x800
#define IFF_MULTICAST 0x1000
#define IFF_PORTSEL 0x2000
#define IFF_AUTOMEDIA 0x4000
#define IFF_DYNAMIC 0x8000
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000
#define IFF_ECHO 0x40000
#define IFF_VOLATILE \
    (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER | IFF_SLAVE | IFF_RUNNING | \
     IFF_LOWER_UP | IFF_DORMANT)

/* Private flags the core reads or sets. */
#define IFF_TX_SKB_SHARING 0x10000
#define IFF_LIVE_ADDR_CHANGE 0x100000
#define IFF_XMIT_DST_RELEASE 0x400
#define IFF_UNICAST_FLT 0x20000
#define IFF_TEAM_PORT 0x40000
#define IFF_SUPP_NOFCS 0x80000  // can send frames without a frame check sequence
#define IFF_XMIT_DST_RELEASE_PERM 0x400000
#define IFF_EBRIDGE 0x2          // the device is a bridge
#define IFF_BRIDGE_PORT 0x4000   // the device is a port of a bridge

/* Feature bits. */
typedef u64 netdev_features_t;
enum {
    NETIF_F_SG_BIT = 0,
    NETIF_F_IP_CSUM_BIT = 1,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_IPV6_CSUM_BIT = 4,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
    NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
    NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
    NETIF_F_VLAN_CHALLENGED_BIT = 10,
    NETIF_F_GSO_BIT = 11,
    NETIF_F_LLTX_BIT = 12,
    NETIF_F_NETNS_LOCAL_BIT = 13,
    NETIF_F_GRO_BIT = 14,
    NETIF_F_LRO_BIT = 15,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_UFO_BIT = 17,
    NETIF_F_GSO_ROBUST_BIT = 18,
    NETIF_F_TSO_ECN_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_FSO_BIT = 21,
    NETIF_F_FCOE_CRC_BIT = 29,
    NETIF_F_SCTP_CSUM_BIT = 30,
    NETIF_F_FCOE_MTU_BIT = 31,
    NETIF_F_NTUPLE_BIT = 32,
    NETIF_F_RXHASH_BIT = 33,
    NETIF_F_RXCSUM_BIT = 34,
    NETIF_F_NOCACHE_COPY_BIT = 35,
    NETIF_F_LOOPBACK_BIT = 36,
    NETIF_F_HW_VLAN_STAG_TX_BIT = 39,
    NETIF_F_BUSY_POLL_BIT = 43,
    NETIF_F_HW_SWITCH_OFFLOAD_BIT = 44,
};
#define __NETIF_F(name) ((netdev_features_t)1 << NETIF_F_##name##_BIT)
#define NETIF_F_SG __NETIF_F(SG)
#define NETIF_F_IP_CSUM __NETIF_F(IP_CSUM)
#define NETIF_F_HW_CSUM __NETIF_F(HW_CSUM)
#define NETIF_F_IPV6_CSUM __NETIF_F(IPV6_CSUM)
#define NETIF_F_HIGHDMA __NETIF_F(HIGHDMA)
#define NETIF_F_FRAGLIST __NETIF_F(FRAGLIST)
#define NETIF_F_HW_VLAN_CTAG_TX __NETIF_F(HW_VLAN_CTAG_TX)
#define NETIF_F_HW_VLAN_CTAG_FILTER __NETIF_F(HW_VLAN_CTAG_FILTER)
#define NETIF_F_VLAN_CHALLENGED __NETIF_F(VLAN_CHALLENGED)
#define NETIF_F_GSO __NETIF_F(GSO)
#define NETIF_F_LLTX __NETIF_F(LLTX)
#define NETIF_F_NETNS_LOCAL __NETIF_F(NETNS_LOCAL)
#define NETIF_F_GRO __NETIF_F(GRO)
#define NETIF_F_LRO __NETIF_F(LRO)
#define NETIF_F_TSO __NETIF_F(TSO)
#define NETIF_F_UFO __NETIF_F(UFO)
#define NETIF_F_TSO_ECN __NETIF_F(TSO_ECN)
#define NETIF_F_TSO6 __NETIF_F(TSO6)
#define NETIF_F_FSO __NETIF_F(FSO)
#define NETIF_F_SCTP_CSUM __NETIF_F(SCTP_CSUM)
#define NETIF_F_RXCSUM __NETIF_F(RXCSUM)
#define NETIF_F_NOCACHE_COPY __NETIF_F(NOCACHE_COPY)
#define NETIF_F_LOOPBACK __NETIF_F(LOOPBACK)
#define NETIF_F_HW_VLAN_STAG_TX __NETIF_F(HW_VLAN_STAG_TX)
#define NETIF_F_BUSY_POLL __NETIF_F(BUSY_POLL)
#define NETIF_F_SOFT_FEATURES (NETIF_F_GSO | NETIF_F_GRO)
#define NETIF_F_ALL_TSO (NETIF_F_TSO | NETIF_F_TSO6 | NETIF_F_TSO_ECN)
#define NETIF_F_ALL_CSUM (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)
#define NETIF_F_GSO_MASK ((netdev_features_t)0x1FFF << 16)

/* State bits. */
enum netdev_state_t {
    __LINK_STATE_START,
    __LINK_STATE_PRESENT,
    __LINK_STATE_NOCARRIER,
    __LINK_STATE_LINKWATCH_PENDING,
    __LINK_STATE_DORMANT,
};

enum {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED,
    NETREG_UNREGISTERING,
    NETREG_UNREGISTERED,
    NETREG_RELEASED,
    NETREG_DUMMY,
};

enum {
    IF_OPER_UNKNOWN,
    IF_OPER_NOTPRESENT,
    IF_OPER_DOWN,
    IF_OPER_LOWERLAYERDOWN,
    IF_OPER_TESTING,
    IF_OPER_DORMANT,
    IF_OPER_UP,
};

enum {
    NET_NAME_UNKNOWN,
    NET_NAME_ENUM,
    NET_NAME_PREDICTABLE,
    NET_NAME_USER,
    NET_NAME_RENAMED,
};

enum {
    NET_ADDR_PERM,
    NET_ADDR_RANDOM,
    NET_ADDR_STOLEN,
    NET_ADDR_SET,
};

/* Driver transmit statuses and discipline enqueue results. */
typedef int netdev_tx_t;
#define NETDEV_TX_OK 0x00
#define NETDEV_TX_BUSY 0x10
#define NETDEV_TX_LOCKED 0x20
#define NET_XMIT_MASK 0x0f
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_POLICED 0x03
static inline bool dev_xmit_complete(int rc) { return rc < NET_XMIT_MASK; }

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

/* Device notifier events. */
#define NETDEV_UP 0x0001
#define NETDEV_DOWN 0x0002
#define NETDEV_REBOOT 0x0003
#define NETDEV_CHANGE 0x0004
#define NETDEV_REGISTER 0x0005
#define NETDEV_UNREGISTER 0x0006
#define NETDEV_CHANGEMTU 0x0007
#define NETDEV_CHANGEADDR 0x0008
#define NETDEV_GOING_DOWN 0x0009
#define NETDEV_CHANGENAME 0x000A
#define NETDEV_FEAT_CHANGE 0x000B
#define NETDEV_PRE_UP 0x000D
#define NETDEV_PRE_TYPE_CHANGE 0x000E
#define NETDEV_POST_TYPE_CHANGE 0x000F
#define NETDEV_POST_INIT 0x0010
#define NETDEV_UNREGISTER_FINAL 0x0011
#define NETDEV_NOTIFY_PEERS 0x0013
#define NETDEV_CHANGEUPPER 0x0015
#define NETDEV_RESEND_IGMP 0x0016
#define NETDEV_PRECHANGEMTU 0x0017
#define NETDEV_BONDING_INFO 0x0019

struct net_device;
struct sk_buff;
struct pcpu_sw_netstats;
struct Qdisc;
struct neighbour;
struct nlattr;
struct ndmsg;
struct nlmsghdr;
struct netlink_callback;
struct sock;
struct neigh_parms;
struct hh_cache;
struct ethtool_ops;
struct sockaddr;
struct ifreq;
struct ifmap;

struct rtnl_link_stats64 {
    u64 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
        collisions;
    u64 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors;
    u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    u64 rx_compressed, tx_compressed;
};

struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions;
    unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
        rx_missed_errors;
    unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    unsigned long rx_compressed, tx_compressed;
};

/* Hardware address lists. */
struct netdev_hw_addr {
    struct list_head list;
    unsigned char addr[MAX_ADDR_LEN];
    unsigned char type;
    bool global_use;
    int sync_cnt;
    int refcount;
    int synced;
    struct rcu_head rcu_head;
};
struct netdev_hw_addr_list {
    struct list_head list;
    int count;
};
#define NETDEV_HW_ADDR_T_LAN 1
#define NETDEV_HW_ADDR_T_SAN 2
#define NETDEV_HW_ADDR_T_SLAVE 3
#define NETDEV_HW_ADDR_T_UNICAST 4
#define NETDEV_HW_ADDR_T_MULTICAST 5

struct select_queue_fallback_t_dummy;
typedef u16 (*select_queue_fallback_t)(struct net_device *dev, struct sk_buff *skb);

struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, void *accel_priv,
                            select_queue_fallback_t fallback);
    void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
    void (*ndo_set_rx_mode)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
    int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
    int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
    int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *);
    void (*ndo_tx_timeout)(struct net_device *dev);
    struct rtnl_link_stats64 *(*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
    struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
    int (*ndo_vlan_rx_add_vid)(struct net_device *dev, u16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, u16 proto, u16 vid);
    int (*ndo_busy_poll)(struct napi_struct *dev);
    int (*ndo_set_vf_mac)(struct net_device *dev, int queue, u8 *mac);
    int (*ndo_set_vf_vlan)(struct net_device *dev, int queue, u16 vlan, u8 qos);
    int (*ndo_set_vf_rate)(struct net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
    int (*ndo_set_vf_spoofchk)(struct net_device *dev, int vf, bool setting);
    int (*ndo_get_vf_config)(struct net_device *dev, int vf, void *ivf);
    int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
    int (*ndo_set_vf_port)(struct net_device *dev, int vf, void **port);
    int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
    int (*ndo_set_vf_rss_query_en)(struct net_device *dev, int vf, bool setting);
    int (*ndo_setup_tc)(struct net_device *dev, u8 tc);
    int (*ndo_rx_flow_steer)(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index, u32 flow_id);
    int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev);
    int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
    netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_neigh_construct)(struct neighbour *n);
    void (*ndo_neigh_destroy)(struct neighbour *n);
    int (*ndo_fdb_add)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                       u16 vid, u16 flags);
    int (*ndo_fdb_del)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                       u16 vid);
    int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
                        struct net_device *filter_dev, int idx);
    int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
    int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask,
                              int nlflags);
    int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh, u16 flags);
    int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(struct net_device *dev, void *ppid);
    int (*ndo_get_phys_port_name)(struct net_device *dev, char *name, size_t len);
    void *ndo_add_vxlan_port, *ndo_del_vxlan_port;
    void *ndo_dfwd_add_station, *ndo_dfwd_del_station, *ndo_dfwd_start_xmit;
    int (*ndo_get_lock_subclass)(struct net_device *dev);
    netdev_features_t (*ndo_features_check)(struct sk_buff *skb, struct net_device *dev,
                                            netdev_features_t features);
    int (*ndo_set_tx_maxrate)(struct net_device *dev, int queue_index, u32 maxrate);
    int (*ndo_get_iflink)(const struct net_device *dev);
};

struct header_ops {
    int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                  const void *saddr, unsigned int len);
    int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
    int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, u16 type);
    void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
};

/* Transmit queue state bits. */
enum netdev_queue_state_t {
    __QUEUE_STATE_DRV_XOFF,
    __QUEUE_STATE_STACK_XOFF,
    __QUEUE_STATE_FROZEN,
};
#define QUEUE_STATE_ANY_XOFF ((1 << __QUEUE_STATE_DRV_XOFF) | (1 << __QUEUE_STATE_STACK_XOFF))
#define QUEUE_STATE_ANY_XOFF_OR_FROZEN (QUEUE_STATE_ANY_XOFF | (1 << __QUEUE_STATE_FROZEN))

struct netdev_queue {
    struct net_device *dev;
    struct Qdisc *qdisc;           // in use; replaced only after a grace period
    struct Qdisc *attached_qdisc;  // configured
    struct kobject kobj;
    unsigned long tx_maxrate;
    spinlock_t xmit_lock __aligned(64);
    int xmit_lock_owner;  // processor holding xmit_lock, -1 when free
    unsigned long trans_start;
    unsigned long timeout_count;
    unsigned long state;
    struct dql dql __aligned(64);
};

struct rps_map {
    unsigned int len;
    struct rcu_head rcu;
    u16 cpus[0];
};

#define RPS_MAP_SIZE(n) (sizeof(struct rps_map) + (n) * sizeof(u16))

/* Receive flow steering: where each flow of one receive queue was last
 * queued, indexed by flow hash. */
#define RPS_NO_CPU 0xffff
#define RPS_NO_FILTER 0xffff
struct rps_dev_flow {
    u16 cpu;
    u16 filter;
    unsigned int last_qtail;  // the target backlog's tail after the flow's last buffer
};

struct rps_dev_flow_table {
    unsigned int mask;
    struct rcu_head rcu;
    struct rps_dev_flow flows[0];
};
#define RPS_DEV_FLOW_TABLE_SIZE(n) (sizeof(struct rps_dev_flow_table) + (n) * sizeof(struct rps_dev_flow))

/* The processor that last read each flow's socket, indexed by flow hash:
 * the hash's upper bits with the processor number in the low bits. */
struct rps_sock_flow_table {
    u32 mask;
    u32 ents[0] __aligned(64);
};
#define RPS_SOCK_FLOW_TABLE_SIZE(n) (offsetof(struct rps_sock_flow_table, ents) + (n) * sizeof(u32))

/* Per-processor flow limit: which buckets the last 128 queued buffers
 * fell in. */
#define FLOW_LIMIT_HISTORY 128
struct flow_limit_state {
    u64 count;
    unsigned int num_buckets;
    unsigned int history_head;
    u16 history[FLOW_LIMIT_HISTORY];
    u8 buckets[];
};

struct netdev_rx_queue {
    struct rps_map *rps_map;
    struct rps_dev_flow_table *rps_flow_table;
    struct kobject kobj;
    struct net_device *dev;
};

/* Packet handlers. */
struct packet_type {
    u16 type;  // network order; ETH_P_ALL for a tap
    struct net_device *dev;
    int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
                struct net_device *orig_dev);
    bool (*id_match)(struct packet_type *ptype, struct sock *sk);
    void *af_packet_priv;
    struct list_head list;
};

struct packet_offload {
    u16 type;
    u16 priority;
    struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
    struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
    int (*gro_complete)(struct sk_buff *skb, int nhoff);
    struct list_head list;
};

enum rx_handler_result {
    RX_HANDLER_CONSUMED,
    RX_HANDLER_ANOTHER,
    RX_HANDLER_EXACT,
    RX_HANDLER_PASS,
};
typedef enum rx_handler_result rx_handler_result_t;
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

/* NAPI polling contexts. */
enum {
    NAPI_STATE_SCHED,
    NAPI_STATE_DISABLE,
    NAPI_STATE_NPSVC,
    NAPI_STATE_HASHED,
};

struct napi_struct {
    struct list_head poll_list;  // self-linked when not listed
    unsigned long state;
    int weight;
    unsigned int gro_count;
    int (*poll)(struct napi_struct *, int);
    struct net_device *dev;
    struct sk_buff *gro_list;
    struct sk_buff *skb;
    struct hrtimer timer;
    struct list_head dev_list;
    struct hlist_node napi_hash_node;
    unsigned int napi_id;
};

struct softnet_data {
    struct list_head poll_list;
    struct sk_buff_head process_queue;
    unsigned int processed;
    unsigned int squeezed;
    unsigned int xmit_collisions;
    unsigned int rps_received;
    struct softnet_data *rps_ipi_pending;
    struct flow_limit_state *flow_limit;
    struct Qdisc *output_queue;
    struct Qdisc **output_queue_tail;
    struct sk_buff *completion_queue;
    // Touched by other processors from here on.
    struct call_single_data rps_ipi_call __aligned(64);
    struct softnet_data *rps_ipi_next;
    unsigned int cpu;
    unsigned int input_queue_head;
    unsigned int input_queue_tail;
    unsigned int dropped;
    struct sk_buff_head input_queue;
    struct napi_struct backlog;
};

/* Transmit steering: the queues one processor sends on, and one such map
 * per possible processor for a device. */
struct xps_map {
    u32 len;
    u32 alloc_len;
    struct rcu_head rcu;
    u16 queues[];
};
#define XPS_MAP_SIZE(n) (sizeof(struct xps_map) + (n) * sizeof(u16))
#define XPS_MIN_MAP_ALLOC 24

struct xps_dev_maps {
    struct rcu_head rcu;
    struct xps_map *cpu_map[];
};

struct net_device {
    char name[IFNAMSIZ];
    struct hlist_node name_hlist;
    char *ifalias;
    unsigned long mem_end, mem_start, base_addr;
    int irq;
    atomic_t carrier_changes;
    unsigned long state;
    struct list_head dev_list;
    struct list_head napi_list;
    struct list_head unreg_list;
    struct list_head close_list;
    struct list_head ptype_all;
    struct list_head ptype_specific;
    struct {
        struct list_head upper;
        struct list_head lower;
    } adj_list, all_adj_list;
    netdev_features_t features, hw_features, wanted_features, vlan_features, hw_enc_features, mpls_features;
    int ifindex;
    int group;
    struct net_device_stats stats;
    atomic_t rx_dropped, tx_dropped;
    const void *wireless_handlers;
    void *wireless_data;
    const struct net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const struct header_ops *header_ops;
    unsigned int flags;
    unsigned int priv_flags;
    unsigned short gflags;
    unsigned short padded;
    unsigned char operstate;
    unsigned char link_mode;
    unsigned char if_port;
    unsigned char dma;
    unsigned int mtu;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned short needed_headroom, needed_tailroom;
    unsigned char perm_addr[MAX_ADDR_LEN];
    unsigned char addr_assign_type;
    unsigned char addr_len;
    unsigned short neigh_priv_len;
    unsigned short dev_id, dev_port;
    spinlock_t addr_list_lock;  // guards uc and mc (bottom halves off)
    unsigned char name_assign_type;
    bool uc_promisc;
    struct netdev_hw_addr_list uc, mc, dev_addrs;
    struct kset *queues_kset;
    unsigned int promiscuity, allmulti;
    void *atalk_ptr, *ip_ptr, *dn_ptr, *ip6_ptr, *ax25_ptr, *ieee80211_ptr, *ieee802154_ptr;
    unsigned long last_rx;
    unsigned char *dev_addr;
    struct netdev_rx_queue *rx_queues;
    unsigned int num_rx_queues, real_num_rx_queues;
    unsigned long gro_flush_timeout;
    rx_handler_func_t *rx_handler;
    void *rx_handler_data;
    void *ingress_queue;
    unsigned char broadcast[MAX_ADDR_LEN];
    void *rx_cpu_rmap;
    struct hlist_node index_hlist;
    // The transmit group, on its own cache line.
    struct netdev_queue *tx_queues __aligned(64);
    unsigned int num_tx_queues, real_num_tx_queues;
    struct Qdisc *qdisc;
    unsigned long tx_queue_len;
    spinlock_t tx_global_lock;
    int watchdog_timeout;
    struct xps_dev_maps *xps_maps;  // transmit steering, RCU; writers hold xps_map_mutex
    unsigned long trans_start;
    struct timer_list watchdog_timer;
    int *pcpu_refcnt;
    struct list_head todo_list;
    struct list_head link_watch_list;
    unsigned char reg_state;
    bool dismantle;
    unsigned short rtnl_link_state;
    void (*destructor)(struct net_device *dev);
    void *ml_priv;
    struct pcpu_sw_netstats *tstats;  // per processor, for software devices that count so
    void *garp_port, *mrp_port;
    struct device dev;
    const struct attribute_group *sysfs_groups[4];
    const struct attribute_group *sysfs_rx_queue_group;
    const void *rtnl_link_ops;
    unsigned int gso_max_size;
    u16 gso_max_segs, gso_min_segs;
    u8 tc_count;
    struct {
        u16 count, offset;
    } tc_queue_range[16];
    u8 prio_tc_map[16];
    void *phydev;
    void *qdisc_tx_busylock;
};

#define NETDEV_ALIGN 32
#define to_net_dev(d) container_of(d, struct net_device, dev)

static inline void *netdev_priv(const struct net_device *dev)
{
    return (char *)dev + ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1));
}
static inline struct net *dev_net(const struct net_device *dev) { return &init_net; }

/* Notifier information records. */
struct netdev_notifier_info {
    struct net_device *dev;
};
struct netdev_notifier_change_info {
    struct netdev_notifier_info info;
    unsigned int flags_changed;
};
struct netdev_bonding_info {
    u8 data[40];  // opaque to the core: the bonding driver's record
};
struct netdev_notifier_bonding_info {
    struct netdev_notifier_info info;
    struct netdev_bonding_info bonding_info;
};
static inline struct net_device *netdev_notifier_info_to_dev(const void *ptr)
{
    return static_cast<const struct netdev_notifier_info *>(ptr)->dev;
}

/* Queueing disciplines. */
struct qdisc_ops;
#define TC_H_ROOT 0xFFFFFFFFu
#define TC_H_MAJ_MASK 0xFFFF0000u
#define TC_H_MIN_MASK 0x0000FFFFu
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define QDISC_F_BUILTIN 0x1
#define QDISC_F_CAN_BYPASS 0x4
#define QDISC_F_MQROOT 0x8
#define QDISC_F_ONETXQUEUE 0x10
enum qdisc_state_t {
    __QDISC_STATE_SCHED,
    __QDISC_STATE_DEACTIVATED,
};
#define QDISC_RUNNING 1

struct gnet_stats_basic_packed {
    u64 bytes;
    u32 packets;
};
struct gnet_stats_queue {
    u32 qlen, backlog, drops, requeues, overlimits;
};

struct Qdisc {
    int (*enqueue)(struct sk_buff *skb, struct Qdisc *dev);
    struct sk_buff *(*dequeue)(struct Qdisc *dev);
    unsigned int flags;
    const struct qdisc_ops *ops;
    u32 handle;
    u32 parent;
    struct netdev_queue *dev_queue;
    struct gnet_stats_rate_est64 rate_est;  // the rate estimator's output, while one runs
    struct Qdisc *next_scheduled;
    struct sk_buff *requeued;  // a list handed back by the driver
    unsigned long state;
    struct sk_buff_head q;  // its lock is the root lock; qlen the total queue length
    struct gnet_stats_basic_packed bstats;
    unsigned int run_state;  // QDISC_RUNNING, under the root lock
    struct gnet_stats_queue qstats;
    struct rcu_head rcu_head;
    int align_offset;
    atomic_t refcnt;
    spinlock_t busy_lock __aligned(64);
};

struct qdisc_ops {
    struct qdisc_ops *next;
    const void *cl_ops;
    char id[IFNAMSIZ];
    int priv_size;
    int (*enqueue)(struct sk_buff *, struct Qdisc *);
    struct sk_buff *(*dequeue)(struct Qdisc *);
    struct sk_buff *(*peek)(struct Qdisc *);
    unsigned int (*drop)(struct Qdisc *);
    int (*init)(struct Qdisc *sch, struct nlattr *arg);
    void (*reset)(struct Qdisc *);
    void (*destroy)(struct Qdisc *);
    int (*change)(struct Qdisc *, struct nlattr *arg);
    void (*attach)(struct Qdisc *);
    int (*dump)(struct Qdisc *, struct sk_buff *);
    int (*dump_stats)(struct Qdisc *, void *);
    void *owner;
};

/* A walk over a discipline's classes: fn is called for each class from
 * skip on; a negative result stops the walk. */
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(struct Qdisc *, unsigned long cl, struct qdisc_walker *);
};

struct gnet_dump;
struct tcmsg;
/* The classes of a classful discipline. */
struct qdisc_class_ops {
    struct netdev_queue *(*select_queue)(struct Qdisc *, struct tcmsg *);
    int (*graft)(struct Qdisc *, unsigned long cl, struct Qdisc *, struct Qdisc **);
    struct Qdisc *(*leaf)(struct Qdisc *, unsigned long cl);
    void (*qlen_notify)(struct Qdisc *, unsigned long);
    unsigned long (*get)(struct Qdisc *, u32 classid);
    void (*put)(struct Qdisc *, unsigned long);
    int (*change)(struct Qdisc *, u32, u32, struct nlattr **, unsigned long *);
    int (*delete_class)(struct Qdisc *, unsigned long);
    void (*walk)(struct Qdisc *, struct qdisc_walker *arg);
    void *(*tcf_chain)(struct Qdisc *, unsigned long);
    unsigned long (*bind_tcf)(struct Qdisc *, unsigned long, u32 classid);
    void (*unbind_tcf)(struct Qdisc *, unsigned long);
    int (*dump)(struct Qdisc *, unsigned long, struct sk_buff *skb, struct tcmsg *);
    int (*dump_stats)(struct Qdisc *, unsigned long, struct gnet_dump *);
};

/* The queueing control block at the start of a buffer's cb. */
struct qdisc_skb_cb {
    unsigned int pkt_len;
};
static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb)
{
    return (struct qdisc_skb_cb *)skb->cb;
}
static inline unsigned int qdisc_pkt_len(const struct sk_buff *skb) { return qdisc_skb_cb(skb)->pkt_len; }
static inline void *qdisc_priv(struct Qdisc *q) { return (char *)q + ((sizeof(struct Qdisc) + 63) & ~63u); }
static inline spinlock_t *qdisc_lock(struct Qdisc *qdisc) { return &qdisc->q.lock; }
static inline struct net_device *qdisc_dev(const struct Qdisc *qdisc) { return qdisc->dev_queue->dev; }
static inline bool qdisc_is_running(const struct Qdisc *qdisc) { return qdisc->run_state & QDISC_RUNNING; }
static inline bool qdisc_run_begin(struct Qdisc *qdisc)
{
    if (qdisc_is_running(qdisc))
        return false;
    qdisc->run_state |= QDISC_RUNNING;
    return true;
}
static inline void qdisc_run_end(struct Qdisc *qdisc) { qdisc->run_state &= ~QDISC_RUNNING; }

__BEGIN_C
extern struct Qdisc noop_qdisc;
extern struct Qdisc noqueue_qdisc;
extern const struct qdisc_ops *default_qdisc_ops;
extern const struct qdisc_ops pfifo_fast_ops;
extern const struct qdisc_ops mq_qdisc_ops;
extern const struct qdisc_class_ops mq_class_ops;
extern const struct qdisc_ops noop_qdisc_ops;
extern const struct qdisc_ops noqueue_qdisc_ops;
struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct qdisc_ops *ops);
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct qdisc_ops *ops, unsigned int parentid);
void qdisc_reset(struct Qdisc *qdisc);
void qdisc_destroy(struct Qdisc *qdisc);
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_shutdown(struct net_device *dev);
int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
                    spinlock_t *root_lock, bool validate);
void __qdisc_run(struct Qdisc *q);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
unsigned long dev_trans_start(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
void dev_watchdog(unsigned long arg);
__END_C

static inline void qdisc_run(struct Qdisc *q)
{
    if (qdisc_run_begin(q))
        __qdisc_run(q);
}

/* Generic receive offload: the control block of a buffer inside GRO and
 * the results of offering one. */
struct napi_gro_cb {
    void *frag0;  // headers read in place from the first page fragment
    unsigned int frag0_len;
    int data_offset;  // of the header being parsed, from the data start
    u16 flush;
    u16 flush_id;
    u16 count;  // frames merged into a held buffer
    u16 remcsum_start;
    unsigned long age;
    u16 proto;
    u8 same_flow : 1, udp_mark : 1, csum_valid : 1, csum_cnt : 3, free : 2;
    u8 is_ipv6 : 1;
    u32 csum;
    struct sk_buff *last;
};
static_assert(sizeof(struct napi_gro_cb) <= 48);
#define NAPI_GRO_CB(skb) ((struct napi_gro_cb *)(skb)->cb)
#define NAPI_GRO_FREE 1
#define NAPI_GRO_FREE_STOLEN_HEAD 2

enum gro_result {
    GRO_MERGED,
    GRO_MERGED_FREE,
    GRO_HELD,
    GRO_NORMAL,
    GRO_DROP,
};

__BEGIN_C
enum gro_result napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
enum gro_result dev_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
enum gro_result napi_gro_frags(struct napi_struct *napi);
void napi_gro_flush(struct napi_struct *napi, bool flush_old);
int napi_gro_complete(struct sk_buff *skb);
void napi_reuse_skb(struct napi_struct *napi, struct sk_buff *skb);
u16 __skb_gro_checksum_complete(struct sk_buff *skb);
struct packet_offload *gro_find_receive_by_type(u16 type);
struct packet_offload *gro_find_complete_by_type(u16 type);
__END_C

/* Flow keys: what the flow dissector found in a packet's headers. */
struct flow_keys {
    u32 src;  // network order; IPv6: the four words of the address xor-ed
    u32 dst;
    u32 ports;  // the first transport word, an SPI or the IPv6 flow label
    u16 transport_offset;
    u16 net_proto;
    u8 ip_proto;
};

__BEGIN_C
bool __skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow, const void *data, u16 proto, int nhoff,
                        int hlen);
u32 __skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto, const void *data, int hlen);
u32 flow_hash_from_keys(struct flow_keys *keys);
void __skb_get_hash(struct sk_buff *skb);
u32 __skb_get_poff(const struct sk_buff *skb, const void *data, const struct flow_keys *keys, int hlen);
u32 skb_get_poff(const struct sk_buff *skb);
__END_C

static inline u32 skb_get_hash(struct sk_buff *skb)
{
    if (!skb->l4_hash && !skb->sw_hash)
        __skb_get_hash(skb);
    return skb->hash;
}

/* ---- Core interfaces ---- */
__BEGIN_C
extern rwlock_t dev_base_lock;
extern int weight_p;
extern int netdev_max_backlog;
extern int netdev_flow_limit_table_len;
extern struct static_key rps_needed;
extern u32 rps_cpu_mask;
extern struct rps_sock_flow_table *rps_sock_flow_table;
bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id);
extern int netdev_budget;
extern int netdev_tstamp_prequeue;
extern struct list_head ptype_all;
extern struct list_head ptype_base[16];

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, unsigned char name_assign_type,
                                    void (*setup)(struct net_device *), unsigned int txqs, unsigned int rxqs);
void free_netdev(struct net_device *dev);
void netdev_freemem(struct net_device *dev);
int init_dummy_netdev(struct net_device *dev);
bool dev_valid_name(const char *name);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);
int netdev_get_name(struct net *net, char *name, int ifindex);
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *hwaddr);
struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *__dev_get_by_flags(struct net *net, unsigned short flags, unsigned short mask);
int dev_get_iflink(const struct net_device *dev);
unsigned int dev_get_flags(const struct net_device *dev);
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);
int netdev_refcnt_read(const struct net_device *dev);
const char *netdev_name(const struct net_device *dev);
void netdev_printk(const char *level, const struct net_device *dev, const char *format, ...) __printf(3, 4);
void netdev_err(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_warn(const struct net_device *dev, const char *format, ...) __printf(2, 3);
void netdev_info(const struct net_device *dev, const char *format, ...) __printf(2, 3);

int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
void netdev_run_todo(void);

int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
int dev_close_many(struct list_head *head, bool unlink);
int dev_change_flags(struct net_device *dev, unsigned int flags);
int __dev_change_flags(struct net_device *dev, unsigned int flags);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
void dev_set_rx_mode(struct net_device *dev);
void __dev_set_rx_mode(struct net_device *dev);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int dev_change_name(struct net_device *dev, const char *newname);
int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
void dev_set_group(struct net_device *dev, int new_group);
void netdev_state_change(struct net_device *dev);
int __netdev_update_features(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats);

void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
int netif_receive_skb_sk(struct sock *sk, struct sk_buff *skb);
int __netif_receive_skb(struct sk_buff *skb);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
void netdev_rx_csum_fault(struct net_device *dev);
void synchronize_net(void);

int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
int dev_loopback_xmit(struct sock *sk, struct sk_buff *skb);
int netif_rx_internal(struct sk_buff *skb);
void __napi_schedule(struct napi_struct *n);
void __napi_schedule_irqoff(struct napi_struct *n);
void __napi_complete(struct napi_struct *n);
void napi_complete_done(struct napi_struct *n, int work_done);
void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
                    int weight);
void netif_napi_del(struct napi_struct *napi);
void napi_disable(struct napi_struct *n);
void napi_hash_add(struct napi_struct *napi);
void napi_hash_del(struct napi_struct *napi);
struct napi_struct *napi_by_id(unsigned int napi_id);

int dev_queue_xmit_sk(struct sock *sk, struct sk_buff *skb);
int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv);
struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, void *accel_priv);
u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb);
struct cpumask;
[[nodiscard]] int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues);
netdev_features_t netif_skb_features(struct sk_buff *skb);
netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features);
struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev);
int skb_checksum_help(struct sk_buff *skb);
struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq,
                                    int *ret);
void __netif_schedule(struct Qdisc *q);
void netif_schedule_queue(struct netdev_queue *txq);
void netif_tx_wake_queue(struct netdev_queue *dev_queue);
void netif_wake_subqueue(struct net_device *dev, u16 queue_index);
void __dev_kfree_skb_irq(struct sk_buff *skb, int reason);
void __dev_kfree_skb_any(struct sk_buff *skb, int reason);
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
int netif_get_num_default_rss_queues(void);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);

/* Link watch. */
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_run_queue(void);

/* Hardware address lists (own addresses). */
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
void __hw_addr_init(struct netdev_hw_addr_list *list);
void dev_uc_flush(struct net_device *dev);
void dev_mc_flush(struct net_device *dev);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                            int addr_len);
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                       int (*sync)(struct net_device *, const unsigned char *),
                       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                          int (*unsync)(struct net_device *, const unsigned char *));
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
void dev_uc_init(struct net_device *dev);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
void dev_mc_init(struct net_device *dev);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);

/* Forwarding-database and bridge-port defaults for drivers: the database
 * is the device's unicast and multicast address lists. Port settings for
 * the bridge-port message, as flags and the mask of those reported: */
#define BR_HAIRPIN_MODE 0x1
#define BR_BPDU_GUARD 0x2
#define BR_ROOT_BLOCK 0x4
#define BR_MULTICAST_FAST_LEAVE 0x8
#define BR_LEARNING 0x20
#define BR_FLOOD 0x40
#define BR_PROXYARP 0x100
#define BR_LEARNING_SYNC 0x200
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid, u16 flags);
int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 vid);
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
                      struct net_device *filter_dev, int idx);
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
                            u32 mask, int nlflags);

/* Upper and lower device links. */
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev, void *upper_priv);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname);
int dev_get_nest_level(struct net_device *dev, bool (*type_check)(const struct net_device *dev));
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);

/* Device state changes: features and announcements. */
void netdev_change_features(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask);
void dev_disable_lro(struct net_device *dev);
void netdev_notify_peers(struct net_device *dev);
void netdev_bonding_info_change(struct net_device *dev, struct netdev_bonding_info *bonding_info);

/* sysfs and /proc. */
int netdev_register_kobject(struct net_device *dev);
void netdev_unregister_kobject(struct net_device *dev);
int net_rx_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *dev, int old_num, int new_num);
int netdev_kobject_init(void);
int dev_proc_init(void);
int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns);

/* Routing-netlink lock and link announcements. */
void rtnl_lock(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
void rtnl_assert_failed(const char *file, int line);
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);
struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, gfp_t flags);
void rtmsg_ifinfo_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags);

int net_ratelimit(void);
const char *netdev_drivername(const struct net_device *dev);
int dev_get_phys_port_id(struct net_device *dev, void *ppid);
int dev_get_phys_port_name(struct net_device *dev, char *name, size_t len);
int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end);
struct static_key;
bool __net_get_random_once(void *buf, int nbytes, bool *done, struct static_key *once_key);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
void ether_setup(struct net_device *dev);
extern const struct header_ops eth_header_ops;
u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
struct hh_cache;
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, u16 type);
void eth_header_cache_update(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
struct sk_buff **eth_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int eth_gro_complete(struct sk_buff *skb, int nhoff);
int eth_mac_addr(struct net_device *dev, void *p);
u32 eth_get_headlen(void *data, unsigned int len);
__END_C

#define ASSERT_RTNL()                                    \
    do {                                                 \
        if (unlikely(!rtnl_is_locked()))                 \
            rtnl_assert_failed(__FILE__, __LINE__);      \
    } while (0)

#define RTM_NEWLINK 16
#define RTM_DELLINK 17

#define alloc_netdev(sizeof_priv, name, name_assign_type, setup) \
    alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1)

static inline int dev_queue_xmit(struct sk_buff *skb) { return dev_queue_xmit_sk(skb->sk, skb); }
static inline bool netif_running(const struct net_device *dev) { return test_bit(__LINK_STATE_START, &dev->state); }
static inline bool netif_device_present(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_PRESENT, &dev->state);
}
static inline bool netif_carrier_ok(const struct net_device *dev)
{
    return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline bool netif_dormant(const struct net_device *dev) { return test_bit(__LINK_STATE_DORMANT, &dev->state); }
static inline bool netif_oper_up(const struct net_device *dev)
{
    return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
    return &dev->tx_queues[index];
}
static inline bool netif_xmit_stopped(const struct netdev_queue *q) { return q->state & QUEUE_STATE_ANY_XOFF; }
static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *q)
{
    return q->state & QUEUE_STATE_ANY_XOFF_OR_FROZEN;
}
static inline bool netif_tx_queue_stopped(const struct netdev_queue *q)
{
    return test_bit(__QUEUE_STATE_DRV_XOFF, &q->state);
}
__BEGIN_C
void netif_tx_stop_queue(struct netdev_queue *dev_queue);
__END_C
static inline void netif_tx_start_queue(struct netdev_queue *q) { clear_bit(__QUEUE_STATE_DRV_XOFF, &q->state); }
static inline void netif_stop_queue(struct net_device *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_start_queue(struct net_device *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_wake_queue(struct net_device *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const struct net_device *dev)
{
    return netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0));
}
static inline void netif_tx_start_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_start_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_stop_subqueue(struct net_device *dev, u16 queue_index)
{
    netif_tx_stop_queue(netdev_get_tx_queue(dev, queue_index));
}
static inline bool napi_schedule_prep(struct napi_struct *n)
{
    return !test_bit(NAPI_STATE_DISABLE, &n->state) && !test_and_set_bit(NAPI_STATE_SCHED, &n->state);
}
static inline void napi_schedule(struct napi_struct *n)
{
    if (napi_schedule_prep(n))
        __napi_schedule(n);
}
static inline void napi_enable(struct napi_struct *n)
{
    BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    smp_mb__before_atomic();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}
static inline void napi_complete(struct napi_struct *n) { napi_complete_done(n, 0); }
static inline int netif_receive_skb(struct sk_buff *skb) { return netif_receive_skb_sk(skb->sk, skb); }
static inline void dev_kfree_skb_any(struct sk_buff *skb) { __dev_kfree_skb_any(skb, 1); }
static inline void dev_kfree_skb_irq(struct sk_buff *skb) { __dev_kfree_skb_irq(skb, 1); }
static inline void dev_consume_skb_any(struct sk_buff *skb) { __dev_kfree_skb_any(skb, 0); }
static inline void txq_trans_update(struct netdev_queue *txq)
{
    if (txq->xmit_lock_owner != -1)
        txq->trans_start = jiffies;
}
static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
                                  const void *daddr, const void *saddr, unsigned int len)
{
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}
static inline unsigned int netdev_refcnt_pcpu_size(void) { return sizeof(int); }

/* The transmit lock of a queue with its owner recorded. */
static inline void __netif_tx_lock(struct netdev_queue *txq, int cpu)
{
    spin_lock(&txq->xmit_lock);
    txq->xmit_lock_owner = cpu;
}
static inline void __netif_tx_unlock(struct netdev_queue *txq)
{
    txq->xmit_lock_owner = -1;
    spin_unlock(&txq->xmit_lock);
}
static inline void __netif_tx_lock_bh(struct netdev_queue *txq)
{
    spin_lock_bh(&txq->xmit_lock);
    txq->xmit_lock_owner = smp_processor_id();
}
static inline void __netif_tx_unlock_bh(struct netdev_queue *txq)
{
    txq->xmit_lock_owner = -1;
    spin_unlock_bh(&txq->xmit_lock);
}

/* The destination cache is not built yet: the hooks the buffer code calls
 * for the references a buffer may hold. */
struct dst_entry;
__BEGIN_C
void dst_release(struct dst_entry *dst);
struct dst_entry *dst_clone(struct dst_entry *dst);
/* An address family's part of the interface list (SIOCGIFCONF): writes
 * its records for the device at bufptr (or only counts them when bufptr is
 * null) and returns the bytes. */
typedef int gifconf_func_t(struct net_device *dev, char *bufptr, int len);
int register_gifconf(unsigned int family, gifconf_func_t *gifconf);
void dev_load(struct net *net, const char *name);
__END_C

/* Multi-queue helpers and the address-list walks drivers use. */
static inline bool netif_is_multiqueue(const struct net_device *dev) { return dev->num_tx_queues > 1; }
static inline void netif_tx_stop_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}
static inline void netif_tx_wake_all_queues(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
}
#define netdev_uc_count(dev) ((dev)->uc.count)
#define netdev_mc_count(dev) ((dev)->mc.count)
#define netdev_for_each_uc_addr(ha, dev) list_for_each_entry(ha, &(dev)->uc.list, list)
#define netdev_for_each_mc_addr(ha, dev) list_for_each_entry(ha, &(dev)->mc.list, list)
