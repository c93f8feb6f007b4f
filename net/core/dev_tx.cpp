// The transmit side of the device layer: queue selection, validation of
// a buffer for its device, the queued path through the queue's discipline
// and the direct path of queue-less devices, the hand-over to the driver
// with the transmit taps, scheduling and waking of queues, freeing from
// any context and the transmit softirq.
#include "dev_internal.h"

#include <net/checksum.h>
#include <net/gso.h>
#include <net/sock.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/time.h>
#include <vexlo/vmalloc.h>

extern "C" {
DEFINE_PER_CPU(int, xmit_recursion);
}

#define XMIT_RECURSION_LIMIT 10

namespace {

void netdev_init_one_queue(struct net_device *dev, struct netdev_queue *queue)
{
    spin_lock_init(&queue->xmit_lock);
    queue->xmit_lock_owner = -1;
    queue->dev = dev;
    dql_init(&queue->dql, 1000);
}

int xmit_qdisc_len(struct sk_buff *skb)
{
    qdisc_skb_cb(skb)->pkt_len = skb->len;
    // Segmentation offload buffers count their headers once per segment.
    if (skb_is_gso(skb)) {
        struct skb_shared_info *shinfo = skb_shinfo(skb);
        unsigned int hdr_len = (unsigned)(skb_transport_header(skb) - skb_mac_header(skb));
        if (shinfo->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
            hdr_len += (unsigned)((skb_transport_header(skb)[12] >> 4) * 4);
        else
            hdr_len += 8;
        unsigned int gso_segs = shinfo->gso_segs;
        if (shinfo->gso_type & SKB_GSO_DODGY)
            gso_segs = (skb->len - hdr_len + shinfo->gso_size - 1) / shinfo->gso_size;
        qdisc_skb_cb(skb)->pkt_len += (gso_segs - 1) * hdr_len;
        return (int)gso_segs;
    }
    return 1;
}

int __dev_xmit_skb(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq)
{
    spinlock_t *root_lock = qdisc_lock(q);
    int rc;
    int segs = xmit_qdisc_len(skb);
    // Contending senders wait on the busy lock so that the processor
    // running the discipline gets the root lock quickly.
    bool contended = qdisc_is_running(q);
    if (unlikely(contended))
        spin_lock(&q->busy_lock);
    spin_lock(root_lock);
    if (unlikely(test_bit(__QDISC_STATE_DEACTIVATED, &q->state))) {
        kfree_skb(skb);
        rc = NET_XMIT_DROP;
    } else if ((q->flags & QDISC_F_CAN_BYPASS) && !skb_queue_len(&q->q) && qdisc_run_begin(q)) {
        q->bstats.bytes += qdisc_pkt_len(skb);
        q->bstats.packets += (unsigned)segs;
        if (sch_direct_xmit(skb, q, dev, txq, root_lock, true)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busy_lock);
                contended = false;
            }
            __qdisc_run(q);
        } else {
            qdisc_run_end(q);
        }
        rc = NET_XMIT_SUCCESS;
    } else {
        rc = q->enqueue(skb, q) & NET_XMIT_MASK;
        if (qdisc_run_begin(q)) {
            if (unlikely(contended)) {
                spin_unlock(&q->busy_lock);
                contended = false;
            }
            __qdisc_run(q);
        }
    }
    spin_unlock(root_lock);
    if (unlikely(contended))
        spin_unlock(&q->busy_lock);
    return rc;
}

int xmit_one(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq, bool more)
{
    if (!list_empty(&ptype_all) || !list_empty(&dev->ptype_all))
        dev_queue_xmit_nit(skb, dev);
    skb->xmit_more = more ? 1 : 0;
    int rc = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK)
        txq_trans_update(txq);
    return rc;
}

void net_rate_warn(const char *fmt, ...) __printf(1, 2);
void net_rate_warn(const char *fmt, ...)
{
    if (!net_ratelimit())
        return;
    va_list args;
    va_start(args, fmt);
    vprintk(fmt, args);
    va_end(args);
}

}  // namespace

extern "C" {

int netif_alloc_netdev_queues(struct net_device *dev)
{
    unsigned int count = dev->num_tx_queues;
    if (count < 1 || count > 0xffff)
        return -EINVAL;
    size_t sz = count * sizeof(struct netdev_queue);
    auto *tx = static_cast<struct netdev_queue *>(kzalloc(sz, GFP_KERNEL | __GFP_NOWARN));
    if (!tx)
        tx = static_cast<struct netdev_queue *>(vzalloc(sz));
    if (!tx)
        return -ENOMEM;
    dev->tx_queues = tx;
    for (unsigned int i = 0; i < count; i++)
        netdev_init_one_queue(dev, &tx[i]);
    spin_lock_init(&dev->tx_global_lock);
    return 0;
}

int netif_alloc_rx_queues(struct net_device *dev)
{
    size_t sz = dev->num_rx_queues * sizeof(struct netdev_rx_queue);
    auto *rx = static_cast<struct netdev_rx_queue *>(kzalloc(sz, GFP_KERNEL | __GFP_NOWARN));
    if (!rx)
        rx = static_cast<struct netdev_rx_queue *>(vzalloc(sz));
    if (!rx)
        return -ENOMEM;
    dev->rx_queues = rx;
    for (unsigned int i = 0; i < dev->num_rx_queues; i++)
        rx[i].dev = dev;
    return 0;
}

// ---- Queue selection ----

u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues)
{
    u32 hash;
    u16 qoffset = 0;
    u16 qcount = (u16)num_tx_queues;
    if (skb->queue_mapping) {
        // A forwarded buffer leaves on the queue it arrived on.
        hash = skb->queue_mapping - 1u;
        while (unlikely(hash >= num_tx_queues))
            hash -= num_tx_queues;
        return (u16)hash;
    }
    if (dev->tc_count) {
        u8 tc = dev->prio_tc_map[skb->priority & 15];
        qoffset = dev->tc_queue_range[tc].offset;
        qcount = dev->tc_queue_range[tc].count;
    }
    return (u16)(qoffset + (u16)(((u64)skb_get_hash(skb) * qcount) >> 32));
}

}  // extern "C"

namespace {

// The queue the sending processor's steering map gives, or -1.
int get_xps_queue(struct net_device *dev, struct sk_buff *skb)
{
    int queue_index = -1;
    rcu_read_lock();
    struct xps_dev_maps *dev_maps = rcu_dereference(dev->xps_maps);
    if (dev_maps && skb->sender_cpu) {
        struct xps_map *map = rcu_dereference(dev_maps->cpu_map[skb->sender_cpu - 1]);
        if (map) {
            if (map->len == 1)
                queue_index = map->queues[0];
            else
                queue_index = map->queues[((u64)skb_get_hash(skb) * map->len) >> 32];
            if (unlikely(queue_index >= (int)dev->real_num_tx_queues))
                queue_index = -1;
        }
    }
    rcu_read_unlock();
    return queue_index;
}

}  // namespace

extern "C" {

u16 __netdev_pick_tx(struct net_device *dev, struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    int queue_index = sk ? sk->sk_tx_queue_mapping : -1;
    if (queue_index < 0 || skb->ooo_okay || queue_index >= (int)dev->real_num_tx_queues) {
        int new_index = get_xps_queue(dev, skb);
        if (new_index < 0)
            new_index = __skb_tx_hash(dev, skb, dev->real_num_tx_queues);
        // A connected sock keeps its queue so its packets stay in order.
        if (queue_index != new_index && sk && rcu_access_pointer(sk->sk_dst_cache))
            sk->sk_tx_queue_mapping = new_index;
        queue_index = new_index;
    }
    return (u16)queue_index;
}

struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, void *accel_priv)
{
    int queue_index = 0;
    if (skb->sender_cpu == 0)
        skb->sender_cpu = (unsigned)raw_smp_processor_id() + 1;
    if (dev->real_num_tx_queues != 1) {
        const struct net_device_ops *ops = dev->netdev_ops;
        if (ops->ndo_select_queue)
            queue_index = ops->ndo_select_queue(dev, skb, accel_priv, __netdev_pick_tx);
        else
            queue_index = __netdev_pick_tx(dev, skb);
        if (!accel_priv && unlikely(queue_index >= (int)dev->real_num_tx_queues)) {
            net_rate_warn(KERN_WARNING "%s selects TX queue %d, but real number of TX queues is %d\n", dev->name,
                          queue_index, dev->real_num_tx_queues);
            queue_index = 0;
        }
    }
    skb_set_queue_mapping(skb, (u16)queue_index);
    return netdev_get_tx_queue(dev, (unsigned)queue_index);
}

// ---- Validation ----

netdev_features_t passthru_features_check(struct sk_buff *skb, struct net_device *dev, netdev_features_t features)
{
    return features;
}

}  // extern "C"

namespace {

bool eth_type_vlan(u16 type) { return type == htons(ETH_P_8021Q) || type == htons(ETH_P_8021AD); }

// Intersection of two feature sets where a generic checksum on one side
// also covers the per-protocol checksums of the other.
netdev_features_t intersect_features(netdev_features_t f1, netdev_features_t f2)
{
    if (f1 & NETIF_F_HW_CSUM)
        f1 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    if (f2 & NETIF_F_HW_CSUM)
        f2 |= NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
    f1 &= f2;
    if (f1 & NETIF_F_HW_CSUM)
        f1 &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
    return f1;
}

// A tagged frame that carries a second tag: most devices can offload
// nothing beyond scatter-gather and a generic checksum for it.
bool carries_second_tag(const struct sk_buff *skb)
{
    if (skb_vlan_tag_present(skb))
        return eth_type_vlan(skb->protocol);
    if (!eth_type_vlan(skb->protocol))
        return false;
    u16 inner;
    return !skb_copy_bits(skb, 16, &inner, 2) && eth_type_vlan(inner);
}

}  // namespace

extern "C" {

netdev_features_t netif_skb_features(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;
    netdev_features_t features = dev->features;
    u16 gso_segs = skb_shinfo(skb)->gso_segs;
    if (gso_segs > dev->gso_max_segs || gso_segs < dev->gso_min_segs)
        features &= ~NETIF_F_GSO_MASK;
    if (skb->encapsulation)
        features &= dev->hw_enc_features;
    bool tagged = skb_vlan_tag_present(skb) || eth_type_vlan(skb->protocol);
    if (tagged)
        features = intersect_features(features, dev->vlan_features | NETIF_F_HW_VLAN_CTAG_TX |
                                                    NETIF_F_HW_VLAN_STAG_TX);
    if (dev->netdev_ops->ndo_features_check)
        features &= dev->netdev_ops->ndo_features_check(skb, dev, features);
    else if (tagged && carries_second_tag(skb))
        features = intersect_features(features, NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_HW_CSUM |
                                                     NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_STAG_TX);
    if (skb->ip_summed != CHECKSUM_NONE) {
        u16 type = skb->protocol;
        if (eth_type_vlan(type) || type == htons(ETH_P_TEB))
            type = skb_network_protocol(skb, nullptr);
        if (!can_checksum_protocol(features, type))
            features &= ~NETIF_F_ALL_CSUM;
    }
    return features;
}

int skb_checksum_help(struct sk_buff *skb)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        skb->ip_summed = CHECKSUM_NONE;
        return 0;
    }
    if (unlikely(skb_is_gso(skb)))
        return -EINVAL;
    if ((skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG) && skb_is_nonlinear(skb) && skb_linearize(skb))
        return -ENOMEM;
    int offset = skb_checksum_start_offset(skb);
    BUG_ON(offset >= (int)skb_headlen(skb));
    u32 csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
    offset += skb->csum_offset;
    BUG_ON(offset + 2 > (int)skb_headlen(skb));
    if (skb_cloned(skb) && !(!skb_header_cloned(skb) && (int)skb_headroom(skb) + offset + 2 <= skb->hdr_len)) {
        int ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
        if (ret)
            return ret;
    }
    u16 folded = csum_fold(csum);
    memcpy(skb->data + offset, &folded, 2);
    skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

// ---- Segmentation in software ----

void skb_warn_bad_offload(const struct sk_buff *skb)
{
    static const netdev_features_t none = 0;
    if (!net_ratelimit())
        return;
    struct net_device *dev = skb->dev;
    const char *name = "";
    if (dev && dev->dev.parent)
        name = dev_driver_string(dev->dev.parent);
    (void)WARN(1, "%s: caps=(%pNF, %pNF) len=%d data_len=%d gso_size=%d gso_type=%d ip_summed=%d\n", name,
         dev ? &dev->features : &none, &none, skb->len, skb->data_len, skb_shinfo(skb)->gso_size,
         skb_shinfo(skb)->gso_type, skb->ip_summed);
}

struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = ERR_PTR_T<struct sk_buff>(-EPROTONOSUPPORT);
    int vlan_depth = skb->mac_len;
    u16 type = skb_network_protocol(skb, &vlan_depth);
    if (unlikely(!type))
        return ERR_PTR_T<struct sk_buff>(-EINVAL);
    __skb_pull(skb, (unsigned)vlan_depth);
    rcu_read_lock();
    struct packet_offload *po = gso_find_segment_by_type(type);
    if (po)
        segs = po->gso_segment(skb, features);
    rcu_read_unlock();
    __skb_push(skb, (unsigned)(skb->data - skb_mac_header(skb)));
    return segs;
}

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
    // Segments are checksummed from the buffer's own state: a buffer that
    // arrives without one was built wrongly.
    if (unlikely(tx_path ? skb->ip_summed != CHECKSUM_PARTIAL : skb->ip_summed == CHECKSUM_NONE)) {
        skb_warn_bad_offload(skb);
        int err = skb_cow_head(skb, 0);
        if (err < 0)
            return ERR_PTR_T<struct sk_buff>(err);
    }
    SKB_GSO_CB(skb)->mac_offset = (int)skb_headroom(skb);
    SKB_GSO_CB(skb)->encap_level = 0;
    skb_reset_mac_header(skb);
    skb_reset_mac_len(skb);
    return skb_mac_gso_segment(skb, features);
}

// Moves the tag a buffer carries beside its data into the frame, after
// the two addresses, for a device that cannot insert it. False when the
// header could not be made writable (the buffer is then freed).
static bool vlan_tag_into_data(struct sk_buff *skb)
{
    if (skb_headroom(skb) < VLAN_HLEN || skb_header_cloned(skb)) {
        int nhead = skb_headroom(skb) < VLAN_HLEN ? 64 : 0;
        if (pskb_expand_head(skb, nhead, 0, GFP_ATOMIC)) {
            kfree_skb(skb);
            return false;
        }
    }
    u8 *veth = static_cast<u8 *>(__skb_push(skb, VLAN_HLEN));
    memmove(veth, veth + VLAN_HLEN, 2 * ETH_ALEN);
    u16 proto = skb->vlan_proto, tci = htons((u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT));
    memcpy(veth + 2 * ETH_ALEN, &proto, 2);
    memcpy(veth + 2 * ETH_ALEN + 2, &tci, 2);
    skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
    skb->protocol = proto;
    skb->vlan_tci = 0;
    return true;
}

struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev)
{
    if (skb->next)
        return skb;  // already a segment list
    netdev_features_t features = netif_skb_features(skb);
    if (skb_vlan_tag_present(skb)) {
        netdev_features_t insert =
            skb->vlan_proto == htons(ETH_P_8021AD) ? NETIF_F_HW_VLAN_STAG_TX : NETIF_F_HW_VLAN_CTAG_TX;
        if (!(features & insert) && !vlan_tag_into_data(skb))
            return nullptr;
    }
    if (netif_needs_gso(skb, features)) {
        struct sk_buff *segs = __skb_gso_segment(skb, features, true);
        if (IS_ERR(segs))
            goto out_kfree;
        if (segs) {
            consume_skb(skb);
            skb = segs;
        }
    } else {
        if (skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(features & NETIF_F_FRAGLIST)) ||
                                      (skb_shinfo(skb)->nr_frags && !(features & NETIF_F_SG)))) {
            if (skb_linearize(skb))
                goto out_kfree;
        }
        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            if (skb->encapsulation)
                skb_set_transport_header(skb, skb->inner_transport_header - skb_headroom(skb));
            if (!(features & NETIF_F_ALL_CSUM) && skb_checksum_help(skb))
                goto out_kfree;
        }
    }
    return skb;
out_kfree:
    kfree_skb(skb);
    return nullptr;
}

struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev)
{
    struct sk_buff *head = nullptr, *tail = nullptr;
    for (struct sk_buff *next; skb; skb = next) {
        next = skb->next;
        skb->next = nullptr;
        skb->prev = skb;
        skb = validate_xmit_skb(skb, dev);
        if (!skb)
            continue;
        if (!head)
            head = skb;
        else
            tail->next = skb;
        tail = skb->prev;
    }
    return head;
}

// ---- Hand-over to the driver ----

void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev)
{
    struct packet_type *ptype, *pt_prev = nullptr;
    struct sk_buff *skb2 = nullptr;
    struct list_head *ptype_list = &ptype_all;
    rcu_read_lock();
again:
    list_for_each_entry_rcu(ptype, ptype_list, list) {
        // A tap does not see what its own socket sent.
        if (skb->sk && ptype->af_packet_priv &&
            (ptype->id_match ? ptype->id_match(ptype, skb->sk)
                             : reinterpret_cast<struct sock *>(ptype->af_packet_priv) == skb->sk))
            continue;
        if (pt_prev) {
            if (!(skb_zcopy(skb2) && skb_copy_ubufs(skb2, GFP_ATOMIC))) {
                atomic_inc(&skb2->users);
                pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
            }
            pt_prev = ptype;
            continue;
        }
        skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            goto out_unlock;
        if (READ_ONCE(netstamp_needed))
            skb2->tstamp = ktime_to_ns(ktime_get_real());
        else
            skb2->tstamp = 0;
        skb_reset_mac_header(skb2);
        if (skb_network_header(skb2) < skb2->data || skb_network_header(skb2) > skb_tail_pointer(skb2)) {
            net_rate_warn(KERN_CRIT "protocol %04x is buggy, dev %s\n", ntohs(skb2->protocol), dev->name);
            skb_reset_network_header(skb2);
        }
        skb2->transport_header = skb2->network_header;
        skb2->pkt_type = PACKET_OUTGOING;
        pt_prev = ptype;
    }
    if (ptype_list == &ptype_all) {
        ptype_list = &dev->ptype_all;
        goto again;
    }
out_unlock:
    if (pt_prev)
        pt_prev->func(skb2, skb->dev, pt_prev, skb->dev);
    rcu_read_unlock();
}

struct sk_buff *dev_hard_start_xmit(struct sk_buff *first, struct net_device *dev, struct netdev_queue *txq,
                                    int *ret)
{
    struct sk_buff *skb = first;
    int rc = NETDEV_TX_OK;
    while (skb) {
        struct sk_buff *next = skb->next;
        skb->next = nullptr;
        rc = xmit_one(skb, dev, txq, next != nullptr);
        if (unlikely(!dev_xmit_complete(rc))) {
            skb->next = next;
            goto out;
        }
        skb = next;
        if (netif_xmit_stopped(txq) && skb) {
            rc = NETDEV_TX_BUSY;
            break;
        }
    }
out:
    *ret = rc;
    return skb;
}

static int __dev_queue_xmit(struct sk_buff *skb, void *accel_priv)
{
    struct net_device *dev = skb->dev;
    struct netdev_queue *txq;
    struct Qdisc *q;
    int rc = -ENOMEM;
    skb_reset_mac_header(skb);
    if (unlikely(skb_shinfo(skb)->tx_flags & SKBTX_SCHED_TSTAMP))
        __skb_tstamp_tx(skb, nullptr, skb->sk, SCM_TSTAMP_SCHED);
    rcu_read_lock_bh();
    if (dev->priv_flags & IFF_XMIT_DST_RELEASE) {
        if (skb->dst_ref) {
            if (!(skb->dst_ref & 1))
                dst_release(reinterpret_cast<struct dst_entry *>(skb->dst_ref));
            skb->dst_ref = 0;
        }
    } else if (skb->dst_ref & 1) {
        skb->dst_ref &= ~1ul;
        dst_clone(reinterpret_cast<struct dst_entry *>(skb->dst_ref));
    }
    txq = netdev_pick_tx(dev, skb, accel_priv);
    q = READ_ONCE(txq->qdisc);
    if (q->enqueue) {
        rc = __dev_xmit_skb(skb, q, dev, txq);
        goto out;
    }
    // A device without a queue: loopback and virtual devices.
    if (dev->flags & IFF_UP) {
        int cpu = smp_processor_id();
        if (txq->xmit_lock_owner != cpu && __this_cpu_read(xmit_recursion) <= XMIT_RECURSION_LIMIT) {
            skb = validate_xmit_skb(skb, dev);
            if (!skb) {
                rcu_read_unlock_bh();
                atomic_inc(&dev->tx_dropped);
                return rc;
            }
            bool lockless = dev->features & NETIF_F_LLTX;
            if (!lockless)
                __netif_tx_lock(txq, cpu);
            if (!netif_xmit_stopped(txq)) {
                __this_cpu_write(xmit_recursion, __this_cpu_read(xmit_recursion) + 1);
                skb = dev_hard_start_xmit(skb, dev, txq, &rc);
                __this_cpu_write(xmit_recursion, __this_cpu_read(xmit_recursion) - 1);
                if (dev_xmit_complete(rc)) {
                    if (!lockless)
                        __netif_tx_unlock(txq);
                    goto out;
                }
            }
            if (!lockless)
                __netif_tx_unlock(txq);
            net_rate_warn(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
        } else {
            net_rate_warn(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
        }
    }
    rc = -ENETDOWN;
    rcu_read_unlock_bh();
    atomic_inc(&dev->tx_dropped);
    kfree_skb_list(skb);
    return rc;
out:
    rcu_read_unlock_bh();
    return rc;
}

int dev_queue_xmit_sk(struct sock *sk, struct sk_buff *skb) { return __dev_queue_xmit(skb, nullptr); }

int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv) { return __dev_queue_xmit(skb, accel_priv); }

// ---- Scheduling and waking ----

void __netif_schedule(struct Qdisc *q)
{
    if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
        return;
    unsigned long flags;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    q->next_scheduled = nullptr;
    *sd->output_queue_tail = q;
    sd->output_queue_tail = &q->next_scheduled;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void netif_schedule_queue(struct netdev_queue *txq)
{
    rcu_read_lock();
    if (!(txq->state & QUEUE_STATE_ANY_XOFF))
        __netif_schedule(READ_ONCE(txq->qdisc));
    rcu_read_unlock();
}

void netif_tx_wake_queue(struct netdev_queue *dev_queue)
{
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state)) {
        rcu_read_lock();
        __netif_schedule(READ_ONCE(dev_queue->qdisc));
        rcu_read_unlock();
    }
}

void netif_wake_subqueue(struct net_device *dev, u16 queue_index)
{
    netif_tx_wake_queue(netdev_get_tx_queue(dev, queue_index));
}

void netif_tx_stop_queue(struct netdev_queue *dev_queue)
{
    if (WARN_ON(!dev_queue)) {
        printk(KERN_INFO "netif_stop_queue() cannot be called before register_netdev()\n");
        return;
    }
    set_bit(__QUEUE_STATE_DRV_XOFF, &dev_queue->state);
}

// ---- Freeing from any context ----

void __dev_kfree_skb_irq(struct sk_buff *skb, int reason)
{
    if (likely(atomic_read(&skb->users) == 1)) {
        smp_rmb();
        atomic_set(&skb->users, 0);
    } else if (likely(!atomic_dec_and_test(&skb->users))) {
        return;
    }
    skb->cb[4] = (char)reason;
    unsigned long flags;
    local_irq_save(flags);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    skb->next = sd->completion_queue;
    sd->completion_queue = skb;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_restore(flags);
}

void __dev_kfree_skb_any(struct sk_buff *skb, int reason)
{
    if (in_irq() || irqs_disabled())
        __dev_kfree_skb_irq(skb, reason);
    else
        consume_skb(skb);
}

void net_tx_action(struct softirq_action *h)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    if (sd->completion_queue) {
        local_irq_disable();
        struct sk_buff *clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        local_irq_enable();
        while (clist) {
            struct sk_buff *skb = clist;
            clist = clist->next;
            WARN_ON(atomic_read(&skb->users));
            __kfree_skb(skb);
        }
    }
    if (sd->output_queue) {
        local_irq_disable();
        struct Qdisc *head = sd->output_queue;
        sd->output_queue = nullptr;
        sd->output_queue_tail = &sd->output_queue;
        local_irq_enable();
        while (head) {
            struct Qdisc *q = head;
            head = head->next_scheduled;
            spinlock_t *root_lock = qdisc_lock(q);
            if (spin_trylock(root_lock)) {
                smp_mb__before_atomic();
                clear_bit(__QDISC_STATE_SCHED, &q->state);
                qdisc_run(q);
                spin_unlock(root_lock);
            } else if (!test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
                // Still marked scheduled: put it back on the list directly,
                // or it would never be run again.
                local_irq_disable();
                q->next_scheduled = nullptr;
                *sd->output_queue_tail = q;
                sd->output_queue_tail = &q->next_scheduled;
                raise_softirq_irqoff(NET_TX_SOFTIRQ);
                local_irq_enable();
            } else {
                smp_mb__before_atomic();
                clear_bit(__QDISC_STATE_SCHED, &q->state);
            }
        }
    }
}

// ---- Queues in use and presence ----

}  // extern "C"

namespace {

DEFINE_MUTEX(xps_map_mutex);

size_t xps_dev_maps_size()
{
    size_t n = ((size_t)nr_cpu_ids + 2) * sizeof(void *);
    return n < 64 ? 64 : n;
}

// Takes index out of cpu's map; false when the processor has no map left.
bool remove_xps_queue(struct xps_dev_maps *dev_maps, int cpu, u16 index)
{
    struct xps_map *map = dev_maps->cpu_map[cpu];
    if (!map)
        return false;
    for (u32 pos = 0; pos < map->len; pos++) {
        if (map->queues[pos] != index)
            continue;
        if (map->len > 1) {
            map->queues[pos] = map->queues[--map->len];
        } else {
            RCU_INIT_POINTER(dev_maps->cpu_map[cpu], nullptr);
            kfree_rcu(map, rcu);
            map = nullptr;
        }
        break;
    }
    return map != nullptr;
}

// The map cpu will use once index is added: the same map while it has
// room, a new one of 24 entries, or a copy of twice the size.
struct xps_map *expand_xps_map(struct xps_map *map, u16 index)
{
    u32 alloc_len = XPS_MIN_MAP_ALLOC;
    if (map) {
        for (u32 pos = 0; pos < map->len; pos++)
            if (map->queues[pos] == index)
                return map;
        if (map->len < map->alloc_len)
            return map;
        alloc_len = map->alloc_len * 2;
    }
    auto *new_map = static_cast<struct xps_map *>(kzalloc(XPS_MAP_SIZE(alloc_len), GFP_KERNEL));
    if (!new_map)
        return nullptr;
    if (map) {
        for (u32 i = 0; i < map->len; i++)
            new_map->queues[i] = map->queues[i];
        new_map->len = map->len;
    }
    new_map->alloc_len = alloc_len;
    return new_map;
}

bool any_xps_map(const struct xps_dev_maps *dev_maps)
{
    int cpu;
    for_each_possible_cpu(cpu)
        if (dev_maps->cpu_map[cpu])
            return true;
    return false;
}

bool cpu_serves(const struct cpumask *mask, int cpu) { return cpumask_test_cpu((unsigned)cpu, mask) && cpu_online(cpu); }

}  // namespace

extern "C" {

int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
    struct xps_dev_maps *new_dev_maps = nullptr;
    int cpu;
    vx::mutex_guard g(xps_map_mutex);
    struct xps_dev_maps *dev_maps = dev->xps_maps;

    for_each_possible_cpu(cpu) {
        if (!cpu_serves(mask, cpu))
            continue;
        if (!new_dev_maps) {
            new_dev_maps = static_cast<struct xps_dev_maps *>(kzalloc(xps_dev_maps_size(), GFP_KERNEL));
            if (!new_dev_maps)
                return -ENOMEM;
        }
        struct xps_map *map = dev_maps ? dev_maps->cpu_map[cpu] : nullptr;
        map = expand_xps_map(map, index);
        if (!map)
            goto error;
        new_dev_maps->cpu_map[cpu] = map;
    }

    if (new_dev_maps) {
        for_each_possible_cpu(cpu) {
            if (cpu_serves(mask, cpu)) {
                struct xps_map *map = new_dev_maps->cpu_map[cpu];
                u32 pos = 0;
                while (pos < map->len && map->queues[pos] != index)
                    pos++;
                if (pos == map->len)
                    map->queues[map->len++] = index;
            } else if (dev_maps) {
                new_dev_maps->cpu_map[cpu] = dev_maps->cpu_map[cpu];
            }
        }
        rcu_assign_pointer(dev->xps_maps, new_dev_maps);
        if (dev_maps) {
            for_each_possible_cpu(cpu) {
                struct xps_map *old = dev_maps->cpu_map[cpu];
                if (old && old != new_dev_maps->cpu_map[cpu])
                    kfree_rcu(old, rcu);
            }
            kfree_rcu(dev_maps, rcu);
        }
        dev_maps = new_dev_maps;
    }

    if (dev_maps) {
        // Processors outside the mask stop using the queue.
        for_each_possible_cpu(cpu)
            if (!cpu_serves(mask, cpu))
                remove_xps_queue(dev_maps, cpu, index);
        if (!new_dev_maps && !any_xps_map(dev_maps)) {
            RCU_INIT_POINTER(dev->xps_maps, nullptr);
            kfree_rcu(dev_maps, rcu);
        }
    }
    return 0;

error:
    for_each_possible_cpu(cpu) {
        struct xps_map *map = new_dev_maps->cpu_map[cpu];
        if (map && map != (dev_maps ? dev_maps->cpu_map[cpu] : nullptr))
            kfree(map);
    }
    kfree(new_dev_maps);
    return -ENOMEM;
}

void netif_reset_xps_queues_gt(struct net_device *dev, u16 index)
{
    vx::mutex_guard g(xps_map_mutex);
    struct xps_dev_maps *dev_maps = dev->xps_maps;
    if (!dev_maps)
        return;
    int cpu;
    for_each_possible_cpu(cpu)
        for (u32 i = index; i < dev->num_tx_queues; i++)
            if (!remove_xps_queue(dev_maps, cpu, (u16)i))
                break;
    if (!any_xps_map(dev_maps)) {
        RCU_INIT_POINTER(dev->xps_maps, nullptr);
        kfree_rcu(dev_maps, rcu);
    }
}

int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq)
{
    if (txq < 1 || txq > dev->num_tx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED || dev->reg_state == NETREG_UNREGISTERING) {
        ASSERT_RTNL();
        int rc = netdev_queue_update_kobjects(dev, (int)dev->real_num_tx_queues, (int)txq);
        if (rc)
            return rc;
        if (dev->tc_count) {
            if (dev->tc_queue_range[0].offset + dev->tc_queue_range[0].count > txq) {
                printk(KERN_WARNING
                       "Number of in use tx queues changed invalidating tc mappings. Priority traffic "
                       "classification disabled!\n");
                dev->tc_count = 0;
            } else {
                for (int i = 1; i < 16; i++) {
                    u8 tc = dev->prio_tc_map[i];
                    if (dev->tc_queue_range[tc].offset + dev->tc_queue_range[tc].count > txq) {
                        printk(KERN_WARNING
                               "Number of in use tx queues changed. Priority %i to tc mapping %i is no longer "
                               "valid. Setting map to 0\n",
                               i, tc);
                        dev->prio_tc_map[i] = 0;
                    }
                }
            }
        }
        if (txq < dev->real_num_tx_queues) {
            for (unsigned int i = txq; i < dev->num_tx_queues; i++) {
                struct Qdisc *q = netdev_get_tx_queue(dev, i)->attached_qdisc;
                if (q) {
                    spin_lock_bh(qdisc_lock(q));
                    qdisc_reset(q);
                    spin_unlock_bh(qdisc_lock(q));
                }
            }
            netif_reset_xps_queues_gt(dev, (u16)txq);
        }
    }
    dev->real_num_tx_queues = txq;
    return 0;
}

int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq)
{
    if (rxq < 1 || rxq > dev->num_rx_queues)
        return -EINVAL;
    if (dev->reg_state == NETREG_REGISTERED) {
        ASSERT_RTNL();
        int rc = net_rx_queue_update_kobjects(dev, (int)dev->real_num_rx_queues, (int)rxq);
        if (rc)
            return rc;
    }
    dev->real_num_rx_queues = rxq;
    return 0;
}

int netif_get_num_default_rss_queues(void)
{
    int n = 0, cpu;
    for_each_online_cpu(cpu) n++;
    return min(8, n);
}

void netif_device_detach(struct net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}

void netif_device_attach(struct net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            netif_tx_wake_queue(netdev_get_tx_queue(dev, i));
        __netdev_watchdog_up(dev);
    }
}

struct Qdisc *dev_ingress_queue_create(struct net_device *dev) { return nullptr; }

}  // extern "C"
