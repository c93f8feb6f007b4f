/* Declarations shared by the files of the device layer. */
#pragma once

#include <vexlo/netdevice.h>
#include <vexlo/percpu.h>

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_safe(net, d, n) list_for_each_entry_safe(d, n, &(net)->dev_base_head, dev_list)

__BEGIN_C
extern int dev_boot_phase;
extern int netstamp_needed;
extern struct pernet_operations netdev_net_ops;
extern struct pernet_operations default_device_ops;
extern struct pernet_operations loopback_net_ops;
DECLARE_PER_CPU(struct softnet_data, softnet_data);
DECLARE_PER_CPU(int, xmit_recursion);

int netif_alloc_netdev_queues(struct net_device *dev);
int netif_alloc_rx_queues(struct net_device *dev);
void flush_backlog_all(struct net_device *dev);
void net_tx_action(struct softirq_action *h);
void dev_xmit_init(void);
struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev);
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index);
void linkwatch_init(void);
void *net_generic(const struct net *net, int id);
struct packet_offload *gso_find_segment_by_type(u16 type);
__END_C
