// The receive side of the device layer: the packet-type and offload
// registries, dispatch of a received buffer to hooks, taps, a device's
// receive handler and the protocol handlers; the per-processor backlog,
// NAPI polling in the receive softirq, and the network core's start-up.
#include "dev_internal.h"

#include <net/checksum.h>
#include <net/route.h>
#include <net/sock.h>
#include <vexlo/cpu.h>
#include <vexlo/cpu_rmap.h>
#include <vexlo/jump_label.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/rculist.h>
#include <vexlo/sched.h>
#include <vexlo/time.h>

#ifndef PF_MEMALLOC
#define PF_MEMALLOC 0x00000800  // the task may use emergency reserves
#endif

extern "C" {
struct list_head ptype_all;       // global taps, under ptype_lock for writers
struct list_head ptype_base[16];  // by host-order type & 15
int netstamp_needed;
int netdev_max_backlog = 1000;
int weight_p = 64;
int netdev_budget = 300;
int netdev_tstamp_prequeue = 1;
int netdev_flow_limit_table_len = 4096;
// On while any steering map or socket flow table exists.
struct static_key rps_needed = STATIC_KEY_INIT_FALSE;
u32 rps_cpu_mask;
struct rps_sock_flow_table *rps_sock_flow_table;  // RCU-published
DEFINE_PER_CPU_ALIGNED(struct softnet_data, softnet_data);
// The board's receive hooks, filled by the board maker's driver modules.
int (*rzd_netif_rx_hook[2])(struct sk_buff *skb);
}

namespace {

DEFINE_SPINLOCK(ptype_lock);
DEFINE_SPINLOCK(offload_lock);
LIST_HEAD(offload_base);
atomic_t netstamp_needed_deferred;
bool net_dev_init_done;

DEFINE_SPINLOCK(napi_hash_lock);
unsigned int napi_gen_id;
struct hlist_head napi_hash[256];

struct list_head *ptype_head(const struct packet_type *pt)
{
    if (pt->type == htons(ETH_P_ALL))
        return pt->dev ? &pt->dev->ptype_all : &ptype_all;
    return pt->dev ? &pt->dev->ptype_specific : &ptype_base[ntohs(pt->type) & 15];
}

[[maybe_unused]] void net_timestamp_set(struct sk_buff *skb)
{
    skb->tstamp = 0;
    if (READ_ONCE(netstamp_needed))
        skb->tstamp = ktime_to_ns(ktime_get_real());
}

void net_timestamp_check(bool cond, struct sk_buff *skb)
{
    if (READ_ONCE(netstamp_needed) && cond && !skb->tstamp)
        skb->tstamp = ktime_to_ns(ktime_get_real());
}

int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
    if (unlikely(skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)))
        return -ENOMEM;
    atomic_inc(&skb->users);
    return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

void deliver_ptype_list_skb(struct sk_buff *skb, struct packet_type **pt, struct net_device *orig_dev,
                            u16 type, struct list_head *ptype_list, int *ret)
{
    struct packet_type *ptype, *pt_prev = *pt;
    list_for_each_entry_rcu(ptype, ptype_list, list) {
        if (ptype->type != type)
            continue;
        if (pt_prev)
            *ret = deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = ptype;
    }
    *pt = pt_prev;
}

bool skb_pfmemalloc_protocol(struct sk_buff *skb)
{
    switch (skb->protocol) {
    case htons(ETH_P_ARP):
    case htons(ETH_P_IP):
    case htons(ETH_P_IPV6):
    case htons(ETH_P_8021Q):
    case htons(ETH_P_8021AD):
        return true;
    default:
        return false;
    }
}

int __netif_receive_skb_core(struct sk_buff *skb, bool pfmemalloc)
{
    struct packet_type *ptype, *pt_prev = nullptr;
    rx_handler_func_t *rx_handler;
    struct net_device *orig_dev;
    bool deliver_exact = false;
    int ret = NET_RX_DROP;
    u16 type;

    net_timestamp_check(!netdev_tstamp_prequeue, skb);
    for (int i = 0; i < 2; i++) {
        int (*hook)(struct sk_buff *) = READ_ONCE(rzd_netif_rx_hook[i]);
        if (hook && hook(skb))
            return 1;
    }
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb_reset_mac_len(skb);
    orig_dev = skb->dev;
    pt_prev = nullptr;

another_round:
    skb->iif = skb->dev->ifindex;
    this_cpu_ptr(&softnet_data)->processed++;

    if (skb->protocol == htons(ETH_P_8021Q) || skb->protocol == htons(ETH_P_8021AD)) {
        skb = skb_vlan_untag(skb);
        if (unlikely(!skb))
            return ret;
    }
    if (pfmemalloc) {
        if (!skb_pfmemalloc_protocol(skb))
            goto drop;
    } else {
        list_for_each_entry_rcu(ptype, &ptype_all, list) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
        list_for_each_entry_rcu(ptype, &skb->dev->ptype_all, list) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = ptype;
        }
    }
    if (skb_vlan_tag_present(skb) && pt_prev) {
        ret = deliver_skb(skb, pt_prev, orig_dev);
        pt_prev = nullptr;
    }
    rx_handler = READ_ONCE(skb->dev->rx_handler);
    if (rx_handler) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig_dev);
            pt_prev = nullptr;
        }
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            return NET_RX_SUCCESS;
        case RX_HANDLER_ANOTHER:
            goto another_round;
        case RX_HANDLER_EXACT:
            deliver_exact = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            BUG();
        }
    }
    if (skb_vlan_tag_present(skb)) {
        if (skb->vlan_tci & 0xfff)
            skb->pkt_type = PACKET_OTHERHOST;
        skb->vlan_tci = 0;
        skb->vlan_proto = 0;
    }
    type = skb->protocol;
    if (likely(!deliver_exact))
        deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &ptype_base[ntohs(type) & 15], &ret);
    deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &orig_dev->ptype_specific, &ret);
    if (unlikely(skb->dev != orig_dev))
        deliver_ptype_list_skb(skb, &pt_prev, orig_dev, type, &skb->dev->ptype_specific, &ret);
    if (pt_prev) {
        if (unlikely(skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)))
            goto drop;
        return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
    }
drop:
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

// ---- Backlog ----

void rps_lock(struct softnet_data *sd) { spin_lock(&sd->input_queue.lock); }
void rps_unlock(struct softnet_data *sd) { spin_unlock(&sd->input_queue.lock); }

void ____napi_schedule(struct softnet_data *sd, struct napi_struct *napi)
{
    list_add_tail(&napi->poll_list, &sd->poll_list);
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
}

// Runs in the steering interrupt on the processor whose backlog another
// processor filled.
void rps_trigger_softirq(void *data)
{
    auto *sd = static_cast<struct softnet_data *>(data);
    ____napi_schedule(sd, &sd->backlog);
    sd->rps_received++;
}

// Notes the backlog of processor cpu to kick when this processor's
// receive softirq ends; false when the backlog is this processor's own.
// Interrupts are off.
__always_inline bool rps_ipi_queued(struct softnet_data *sd, int cpu)
{
    if (cpu == (int)smp_processor_id())
        return false;
    struct softnet_data *mysd = this_cpu_ptr(&softnet_data);
    sd->rps_ipi_next = mysd->rps_ipi_pending;
    mysd->rps_ipi_pending = sd;
    __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    return true;
}

// Called with interrupts off; sends the batched steering interrupts and
// enables interrupts.
__always_inline void net_rps_action_and_irq_enable(struct softnet_data *sd)
{
    struct softnet_data *remsd = sd->rps_ipi_pending;
    if (remsd) {
        sd->rps_ipi_pending = nullptr;
        local_irq_enable();
        while (remsd) {
            struct softnet_data *next = remsd->rps_ipi_next;
            if (cpu_online(remsd->cpu))
                smp_call_function_single_async((int)remsd->cpu, &remsd->rps_ipi_call);
            remsd = next;
        }
    } else {
        local_irq_enable();
    }
}

// A processor number that names an online processor.
bool rps_cpu_usable(unsigned int cpu) { return cpu < (unsigned)nr_cpu_ids && cpu_online(cpu); }

bool skb_rx_queue_recorded(const struct sk_buff *skb) { return skb->queue_mapping != 0; }
u16 skb_get_rx_queue(const struct sk_buff *skb) { return (u16)(skb->queue_mapping - 1); }

// Moves a flow to processor next. Its buffers already queued elsewhere
// have all been taken off, so order within the flow holds.
struct rps_dev_flow *set_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow *rflow,
                                 unsigned int next_cpu)
{
    if (next_cpu < (unsigned)nr_cpu_ids) {
        auto *rmap = static_cast<struct cpu_rmap *>(dev->rx_cpu_rmap);
        if (skb_rx_queue_recorded(skb) && rmap && (dev->features & __NETIF_F(NTUPLE)) &&
            dev->netdev_ops->ndo_rx_flow_steer) {
            // Ask the hardware to deliver the flow on the queue nearest
            // to the processor that reads it.
            u16 rxq_index = cpu_rmap_lookup_index(rmap, next_cpu);
            if (rxq_index != skb_get_rx_queue(skb)) {
                struct netdev_rx_queue *rxqueue = dev->rx_queues + rxq_index;
                struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
                if (flow_table) {
                    u32 flow_id = skb_get_hash(skb) & flow_table->mask;
                    int rc = dev->netdev_ops->ndo_rx_flow_steer(dev, skb, rxq_index, flow_id);
                    if (rc >= 0) {
                        struct rps_dev_flow *old_rflow = rflow;
                        rflow = &flow_table->flows[flow_id];
                        rflow->filter = (u16)rc;
                        if (old_rflow->filter == rflow->filter)
                            old_rflow->filter = RPS_NO_FILTER;
                    }
                }
            }
        }
        rflow->last_qtail = per_cpu_ptr(&softnet_data, (int)next_cpu)->input_queue_head;
    }
    rflow->cpu = (u16)next_cpu;
    return rflow;
}

// The processor whose backlog should take a received buffer, or -1 for
// this one; for flow steering also the flow entry to update.
int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
    static bool warned;
    struct netdev_rx_queue *rxqueue = dev->rx_queues;
    if (skb_rx_queue_recorded(skb)) {
        u16 index = skb_get_rx_queue(skb);
        if (unlikely(index >= dev->real_num_rx_queues)) {
            if (dev->real_num_rx_queues > 1 && !warned) {
                warned = true;
                printk(KERN_WARNING "%s received packet on queue %u, but number of RX queues is %u\n", dev->name,
                       index, dev->real_num_rx_queues);
                WARN_ON(1);
            }
            return -1;
        }
        rxqueue += index;
    }
    struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
    struct rps_map *map = rcu_dereference(rxqueue->rps_map);
    if (!flow_table && !map)
        return -1;
    skb_reset_network_header(skb);
    u32 hash = skb_get_hash(skb);
    if (!hash)
        return -1;
    struct rps_sock_flow_table *sock_flow_table = rcu_dereference(rps_sock_flow_table);
    if (flow_table && sock_flow_table) {
        u32 ident = READ_ONCE(sock_flow_table->ents[hash & sock_flow_table->mask]);
        // Another flow shares the slot: fall back to the plain map.
        if (!((ident ^ hash) & ~rps_cpu_mask)) {
            unsigned int next_cpu = ident & rps_cpu_mask;
            struct rps_dev_flow *rflow = &flow_table->flows[hash & flow_table->mask];
            unsigned int tcpu = rflow->cpu;
            if (unlikely(tcpu != next_cpu) &&
                (!rps_cpu_usable(tcpu) ||
                 (int)(per_cpu_ptr(&softnet_data, (int)tcpu)->input_queue_head - rflow->last_qtail) >= 0)) {
                tcpu = next_cpu;
                rflow = set_rps_cpu(dev, skb, rflow, next_cpu);
            }
            if (rps_cpu_usable(tcpu)) {
                *rflowp = rflow;
                return (int)tcpu;
            }
        }
    }
    if (map) {
        unsigned int tcpu = map->cpus[((u64)hash * map->len) >> 32];
        if (rps_cpu_usable(tcpu))
            return (int)tcpu;
    }
    return -1;
}

// Whether the current processor's flow limit refuses this buffer; asked
// only once the target backlog is half full.
noinline bool skb_flow_limit(struct sk_buff *skb)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    bool drop = false;
    rcu_read_lock();
    struct flow_limit_state *fl = rcu_dereference(sd->flow_limit);
    if (fl) {
        unsigned int new_flow = skb_get_hash(skb) & (fl->num_buckets - 1);
        unsigned int old_flow = fl->history[fl->history_head];
        fl->history[fl->history_head] = (u16)new_flow;
        fl->history_head = (fl->history_head + 1) & (FLOW_LIMIT_HISTORY - 1);
        if (likely(fl->buckets[old_flow]))
            fl->buckets[old_flow]--;
        if (++fl->buckets[new_flow] > (FLOW_LIMIT_HISTORY >> 1)) {
            fl->count++;
            drop = true;
        }
    }
    rcu_read_unlock();
    return drop;
}

int enqueue_to_backlog(struct sk_buff *skb, int cpu, unsigned int *qtail)
{
    struct softnet_data *sd = per_cpu_ptr(&softnet_data, cpu);
    unsigned long flags;
    local_irq_save(flags);
    rps_lock(sd);
    if (!netif_running(skb->dev))
        goto drop;
    {
        unsigned int qlen = skb_queue_len(&sd->input_queue);
        if (qlen <= (unsigned)netdev_max_backlog &&
            (qlen < ((unsigned)netdev_max_backlog >> 1) || !skb_flow_limit(skb))) {
            if (qlen) {
            enqueue:
                __skb_queue_tail(&sd->input_queue, skb);
                *qtail = ++sd->input_queue_tail;
                rps_unlock(sd);
                local_irq_restore(flags);
                return NET_RX_SUCCESS;
            }
            // The first buffer of an empty backlog schedules its context;
            // only the lock holder changes the bit. Another processor's
            // backlog is kicked once this processor's softirq ends.
            if (!__test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state)) {
                if (!rps_ipi_queued(sd, cpu))
                    ____napi_schedule(sd, &sd->backlog);
            }
            goto enqueue;
        }
    }
drop:
    sd->dropped++;
    rps_unlock(sd);
    local_irq_restore(flags);
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

int process_backlog(struct napi_struct *napi, int quota)
{
    struct softnet_data *sd = container_of(napi, struct softnet_data, backlog);
    int work = 0;
    if (sd->rps_ipi_pending) {
        local_irq_disable();
        net_rps_action_and_irq_enable(sd);
    }
    napi->weight = weight_p;
    local_irq_disable();
    for (;;) {
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&sd->process_queue))) {
            local_irq_enable();
            rcu_read_lock();
            __netif_receive_skb(skb);
            rcu_read_unlock();
            local_irq_disable();
            sd->input_queue_head++;
            if (++work >= quota) {
                local_irq_enable();
                return work;
            }
        }
        rps_lock(sd);
        if (skb_queue_empty(&sd->input_queue)) {
            // Only this processor touches its backlog's state.
            napi->state = 0;
            rps_unlock(sd);
            break;
        }
        skb_queue_splice_tail_init(&sd->input_queue, &sd->process_queue);
        rps_unlock(sd);
    }
    local_irq_enable();
    return work;
}

int napi_poll(struct napi_struct *n, struct list_head *repoll)
{
    static bool warned_weight, warned_resched;
    list_del_init(&n->poll_list);
    int weight = n->weight;
    int work = 0;
    if (test_bit(NAPI_STATE_SCHED, &n->state))
        work = n->poll(n, weight);
    if (unlikely(work > weight)) {
        if (!warned_weight) {
            warned_weight = true;
            printk(KERN_ERR "napi->poll consumed too much budget\n");
            WARN_ON(1);
        }
        work = weight;
    }
    if (likely(work < weight))
        return work;
    if (unlikely(test_bit(NAPI_STATE_DISABLE, &n->state))) {
        napi_complete_done(n, 0);
        return work;
    }
    if (n->gro_list)
        napi_gro_flush(n, true);
    if (!list_empty(&n->poll_list)) {
        if (!warned_resched) {
            warned_resched = true;
            printk(KERN_WARNING "%s: Budget exhausted after napi rescheduled\n", n->dev ? n->dev->name : "backlog");
        }
        return work;
    }
    list_add_tail(&n->poll_list, repoll);
    return work;
}

void net_rx_action(struct softirq_action *h)
{
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned long time_limit = jiffies + 2;
    int budget = netdev_budget;
    LIST_HEAD(list);
    LIST_HEAD(repoll);
    local_irq_disable();
    list_splice_init(&sd->poll_list, &list);
    local_irq_enable();
    for (;;) {
        if (list_empty(&list)) {
            if (!sd->rps_ipi_pending && list_empty(&repoll))
                return;
            break;
        }
        struct napi_struct *n = list_first_entry(&list, struct napi_struct, poll_list);
        budget -= napi_poll(n, &repoll);
        if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
            sd->squeezed++;
            break;
        }
    }
    local_irq_disable();
    list_splice_tail_init(&sd->poll_list, &list);
    list_splice_tail(&repoll, &list);
    list_splice(&list, &sd->poll_list);
    if (!list_empty(&sd->poll_list))
        __raise_softirq_irqoff(NET_RX_SOFTIRQ);
    net_rps_action_and_irq_enable(sd);
}

void flush_backlog(void *arg)
{
    auto *dev = static_cast<struct net_device *>(arg);
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    struct sk_buff *skb, *tmp;
    unsigned long flags;
    local_irq_save(flags);
    rps_lock(sd);
    skb_queue_walk_safe(&sd->input_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->input_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    rps_unlock(sd);
    skb_queue_walk_safe(&sd->process_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &sd->process_queue);
            kfree_skb(skb);
            sd->input_queue_head++;
        }
    }
    local_irq_restore(flags);
}

// A processor went away: the survivor takes over its transmit lists and
// polling contexts and receives again what was left on its backlog.
int dev_cpu_callback(struct notifier_block *nfb, unsigned long action, void *ocpu)
{
    if (action != CPU_DEAD && action != (CPU_DEAD | CPU_TASKS_FROZEN))
        return NOTIFY_OK;
    int oldcpu = (int)(unsigned long)ocpu;
    local_irq_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    struct softnet_data *oldsd = per_cpu_ptr(&softnet_data, oldcpu);

    struct sk_buff **list_skb = &sd->completion_queue;
    while (*list_skb)
        list_skb = &(*list_skb)->next;
    *list_skb = oldsd->completion_queue;
    oldsd->completion_queue = nullptr;

    if (oldsd->output_queue) {
        *sd->output_queue_tail = oldsd->output_queue;
        sd->output_queue_tail = oldsd->output_queue_tail;
        oldsd->output_queue = nullptr;
        oldsd->output_queue_tail = &oldsd->output_queue;
    }

    while (!list_empty(&oldsd->poll_list)) {
        struct napi_struct *napi = list_first_entry(&oldsd->poll_list, struct napi_struct, poll_list);
        list_del_init(&napi->poll_list);
        if (napi == &oldsd->backlog)
            napi->state = 0;  // its buffers are received again below
        else
            ____napi_schedule(sd, napi);
    }
    // A backlog whose steering interrupt never arrived is scheduled but
    // not listed: it goes idle too, or the processor coming back could
    // never be kicked again.
    oldsd->backlog.state = 0;
    raise_softirq_irqoff(NET_TX_SOFTIRQ);
    local_irq_enable();

    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&oldsd->process_queue))) {
        netif_rx_ni(skb);
        oldsd->input_queue_head++;
    }
    while ((skb = skb_dequeue(&oldsd->input_queue))) {
        netif_rx_ni(skb);
        oldsd->input_queue_head++;
    }
    return NOTIFY_OK;
}

struct notifier_block dev_cpu_notifier = {.notifier_call = dev_cpu_callback};

enum hrtimer_restart napi_watchdog(struct hrtimer *timer)
{
    struct napi_struct *napi = container_of(timer, struct napi_struct, timer);
    if (napi->gro_list && napi_schedule_prep(napi)) {
        unsigned long flags;
        local_irq_save(flags);
        ____napi_schedule(this_cpu_ptr(&softnet_data), napi);
        local_irq_restore(flags);
    }
    return HRTIMER_NORESTART;
}

}  // namespace

extern "C" {

// ---- Registries ----

void dev_add_pack(struct packet_type *pt)
{
    struct list_head *head = ptype_head(pt);
    spin_lock(&ptype_lock);
    list_add_rcu(&pt->list, head);
    spin_unlock(&ptype_lock);
}

void __dev_remove_pack(struct packet_type *pt)
{
    struct list_head *head = ptype_head(pt);
    struct packet_type *p;
    spin_lock(&ptype_lock);
    list_for_each_entry(p, head, list) {
        if (p == pt) {
            list_del_rcu(&pt->list);
            goto out;
        }
    }
    printk(KERN_WARNING "dev_remove_pack: %p not found\n", pt);
out:
    spin_unlock(&ptype_lock);
}

void dev_remove_pack(struct packet_type *pt)
{
    __dev_remove_pack(pt);
    synchronize_net();
}

void dev_add_offload(struct packet_offload *po)
{
    spin_lock(&offload_lock);
    list_add_rcu(&po->list, &offload_base);
    spin_unlock(&offload_lock);
}

void dev_remove_offload(struct packet_offload *po)
{
    struct packet_offload *p;
    spin_lock(&offload_lock);
    list_for_each_entry(p, &offload_base, list) {
        if (p == po) {
            list_del_rcu(&po->list);
            goto out;
        }
    }
    printk(KERN_WARNING "dev_remove_offload: %p not found\n", po);
out:
    spin_unlock(&offload_lock);
    synchronize_net();
}

struct packet_offload *gro_find_receive_by_type(u16 type)
{
    struct packet_offload *po;
    list_for_each_entry_rcu(po, &offload_base, list) if (po->type == type && po->gro_receive) return po;
    return nullptr;
}

struct packet_offload *gro_find_complete_by_type(u16 type)
{
    struct packet_offload *po;
    list_for_each_entry_rcu(po, &offload_base, list) if (po->type == type && po->gro_complete) return po;
    return nullptr;
}

struct packet_offload *gso_find_segment_by_type(u16 type)
{
    struct packet_offload *po;
    list_for_each_entry_rcu(po, &offload_base, list) if (po->type == type && po->gso_segment) return po;
    return nullptr;
}

int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data)
{
    ASSERT_RTNL();
    if (dev->rx_handler)
        return -EBUSY;
    // The data is published first so that a handler always finds it.
    rcu_assign_pointer(dev->rx_handler_data, rx_handler_data);
    rcu_assign_pointer(dev->rx_handler, rx_handler);
    return 0;
}

void netdev_rx_handler_unregister(struct net_device *dev)
{
    ASSERT_RTNL();
    WRITE_ONCE(dev->rx_handler, nullptr);
    synchronize_net();
    WRITE_ONCE(dev->rx_handler_data, nullptr);
}

void net_enable_timestamp(void)
{
    int deferred = atomic_xchg(&netstamp_needed_deferred, 0);
    if (deferred) {
        while (--deferred)
            __atomic_fetch_sub(&netstamp_needed, 1, __ATOMIC_RELAXED);
        return;
    }
    __atomic_fetch_add(&netstamp_needed, 1, __ATOMIC_RELAXED);
}

void net_disable_timestamp(void)
{
    if (in_interrupt()) {
        atomic_inc(&netstamp_needed_deferred);
        return;
    }
    __atomic_fetch_sub(&netstamp_needed, 1, __ATOMIC_RELAXED);
}

int __netif_receive_skb(struct sk_buff *skb)
{
    if (sk_memalloc_socks() && skb_pfmemalloc(skb)) {
        // A buffer from the reserves may only reach the protocols that
        // serve reclaim, and they may allocate from the reserves too.
        unsigned long pflags = current->flags;
        current->flags |= PF_MEMALLOC;
        int ret = __netif_receive_skb_core(skb, true);
        current->flags = (current->flags & ~PF_MEMALLOC) | (pflags & PF_MEMALLOC);
        return ret;
    }
    return __netif_receive_skb_core(skb, false);
}

int netif_receive_skb_sk(struct sock *sk, struct sk_buff *skb)
{
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    rcu_read_lock();
    if (static_key_false(&rps_needed)) {
        struct rps_dev_flow voidflow, *rflow = &voidflow;
        int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu >= 0) {
            int ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
            rcu_read_unlock();
            return ret;
        }
    }
    int ret = __netif_receive_skb(skb);
    rcu_read_unlock();
    return ret;
}

bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb)
{
    if (!(dev->flags & IFF_UP))
        return false;
    if (skb->len <= dev->mtu + dev->hard_header_len + 4)
        return true;
    return skb_is_gso(skb);
}

int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
    if ((skb_zcopy(skb) && skb_copy_ubufs(skb, GFP_ATOMIC)) || unlikely(!is_skb_forwardable(dev, skb))) {
        atomic_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb_scrub_packet(skb, true);
    skb->priority = 0;
    skb->protocol = eth_type_trans(skb, dev);
    // The pulled header leaves the checksum.
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_sub(skb->csum, csum_partial(skb_mac_header(skb), ETH_HLEN, 0));
    else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
        skb->ip_summed = CHECKSUM_NONE;
    return 0;
}

int dev_forward_skb(struct net_device *dev, struct sk_buff *skb)
{
    return __dev_forward_skb(dev, skb) ?: netif_rx_internal(skb);
}

void netdev_rx_csum_fault(struct net_device *dev)
{
    if (net_ratelimit()) {
        printk(KERN_ERR "%s: hw csum failure\n", dev ? dev->name : "<unknown>");
        dump_stack();
    }
}

void synchronize_net(void)
{
    if (rtnl_is_locked())
        synchronize_rcu_expedited();
    else
        synchronize_rcu();
}

// ---- Backlog and NAPI ----

int netif_rx_internal(struct sk_buff *skb)
{
    net_timestamp_check(netdev_tstamp_prequeue, skb);
    unsigned int qtail;
    int ret;
    if (static_key_false(&rps_needed)) {
        struct rps_dev_flow voidflow, *rflow = &voidflow;
        preempt_disable();
        rcu_read_lock();
        int cpu = get_rps_cpu(skb->dev, skb, &rflow);
        if (cpu < 0)
            cpu = smp_processor_id();
        ret = enqueue_to_backlog(skb, cpu, &rflow->last_qtail);
        rcu_read_unlock();
        preempt_enable();
        return ret;
    }
    preempt_disable();
    ret = enqueue_to_backlog(skb, smp_processor_id(), &qtail);
    preempt_enable();
    return ret;
}

void sock_rps_record_flow_hash(u32 hash)
{
    rcu_read_lock();
    struct rps_sock_flow_table *table = rcu_dereference(rps_sock_flow_table);
    if (table && hash) {
        unsigned int index = hash & table->mask;
        u32 val = (hash & ~rps_cpu_mask) | raw_smp_processor_id();
        // Written only when it changes, so that a busy socket does not
        // keep dirtying a shared line.
        if (READ_ONCE(table->ents[index]) != val)
            WRITE_ONCE(table->ents[index], val);
    }
    rcu_read_unlock();
}

bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
    struct netdev_rx_queue *rxqueue = dev->rx_queues + rxq_index;
    bool expire = true;
    rcu_read_lock();
    struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
    if (flow_table && flow_id <= flow_table->mask) {
        struct rps_dev_flow *rflow = &flow_table->flows[flow_id];
        unsigned int cpu = READ_ONCE(rflow->cpu);
        // The hardware filter stays while the flow still has buffers
        // queued recently on its processor.
        if (rflow->filter == filter_id && cpu < (unsigned)nr_cpu_ids &&
            (int)(per_cpu_ptr(&softnet_data, (int)cpu)->input_queue_head - rflow->last_qtail) <
                (int)(10 * flow_table->mask))
            expire = false;
    }
    rcu_read_unlock();
    return expire;
}

int netif_rx(struct sk_buff *skb) { return netif_rx_internal(skb); }

// An outgoing packet handed back to local receivers as if it had arrived
// on its output device (multicast and broadcast to this host's groups).
int dev_loopback_xmit(struct sock *, struct sk_buff *skb)
{
    skb_reset_mac_header(skb);
    __skb_pull(skb, (unsigned int)skb_network_offset(skb));
    skb->pkt_type = PACKET_LOOPBACK;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    WARN_ON(!skb_dst(skb));
    if (skb->dst_ref & 1) {
        dst_hold(skb_dst(skb));
        skb->dst_ref &= ~1ul;
    }
    netif_rx_ni(skb);
    return 0;
}

int netif_rx_ni(struct sk_buff *skb)
{
    preempt_disable();
    int err = netif_rx_internal(skb);
    if (local_softirq_pending())
        do_softirq();
    preempt_enable();
    return err;
}

void __napi_schedule(struct napi_struct *n)
{
    unsigned long flags;
    local_irq_save(flags);
    ____napi_schedule(this_cpu_ptr(&softnet_data), n);
    local_irq_restore(flags);
}

void __napi_schedule_irqoff(struct napi_struct *n) { ____napi_schedule(this_cpu_ptr(&softnet_data), n); }

void __napi_complete(struct napi_struct *n)
{
    BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
    list_del_init(&n->poll_list);
    smp_mb__before_atomic();
    clear_bit(NAPI_STATE_SCHED, &n->state);
}

void napi_complete_done(struct napi_struct *n, int work_done)
{
    if (unlikely(test_bit(NAPI_STATE_NPSVC, &n->state)))
        return;
    if (n->gro_list) {
        unsigned long timeout = n->dev ? n->dev->gro_flush_timeout : 0;
        if (work_done && timeout)
            hrtimer_start(&n->timer, ns_to_ktime(timeout), HRTIMER_MODE_REL_PINNED);
        else
            napi_gro_flush(n, false);
    }
    if (likely(list_empty(&n->poll_list))) {
        WARN_ON_ONCE(!test_and_clear_bit(NAPI_STATE_SCHED, &n->state));
    } else {
        unsigned long flags;
        local_irq_save(flags);
        __napi_complete(n);
        local_irq_restore(flags);
    }
}

void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
                    int weight)
{
    static bool warned;
    INIT_LIST_HEAD(&napi->poll_list);
    hrtimer_init(&napi->timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    napi->timer.function = napi_watchdog;
    napi->gro_count = 0;
    napi->gro_list = nullptr;
    napi->skb = nullptr;
    napi->poll = poll;
    if (weight > 64 && !warned) {
        warned = true;
        printk(KERN_ERR "netif_napi_add() called with weight %d on device %s\n", weight, dev->name);
    }
    napi->weight = weight;
    list_add(&napi->dev_list, &dev->napi_list);
    napi->dev = dev;
    set_bit(NAPI_STATE_SCHED, &napi->state);
}

void netif_napi_del(struct napi_struct *napi)
{
    list_del_init(&napi->dev_list);
    kfree_skb(napi->skb);
    napi->skb = nullptr;
    kfree_skb_list(napi->gro_list);
    napi->gro_list = nullptr;
    napi->gro_count = 0;
}

void napi_disable(struct napi_struct *n)
{
    set_bit(NAPI_STATE_DISABLE, &n->state);
    while (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
        msleep(1);
    hrtimer_cancel(&n->timer);
    clear_bit(NAPI_STATE_DISABLE, &n->state);
}

void napi_hash_add(struct napi_struct *napi)
{
    if (test_and_set_bit(NAPI_STATE_HASHED, &napi->state))
        return;
    spin_lock(&napi_hash_lock);
    do {
        if (unlikely(++napi_gen_id == 0))
            napi_gen_id = 1;
    } while (napi_by_id(napi_gen_id));
    napi->napi_id = napi_gen_id;
    hlist_add_head_rcu(&napi->napi_hash_node, &napi_hash[napi->napi_id % 256]);
    spin_unlock(&napi_hash_lock);
}

void napi_hash_del(struct napi_struct *napi)
{
    spin_lock(&napi_hash_lock);
    if (test_and_clear_bit(NAPI_STATE_HASHED, &napi->state))
        hlist_del_rcu(&napi->napi_hash_node);
    spin_unlock(&napi_hash_lock);
}

struct napi_struct *napi_by_id(unsigned int napi_id)
{
    struct napi_struct *napi;
    hlist_for_each_entry_rcu(napi, &napi_hash[napi_id % 256], napi_hash_node) if (napi->napi_id == napi_id) return napi;
    return nullptr;
}

void flush_backlog_all(struct net_device *dev) { on_each_cpu(flush_backlog, dev, 1); }

// ---- Start-up ----

int __init net_dev_init(void)
{
    BUG_ON(net_dev_init_done);
    net_dev_init_done = true;
    if (dev_proc_init())
        return -ENOMEM;
    if (netdev_kobject_init())
        return -ENOMEM;
    linkwatch_init();
    INIT_LIST_HEAD(&ptype_all);
    for (int i = 0; i < 16; i++)
        INIT_LIST_HEAD(&ptype_base[i]);
    if (register_pernet_subsys(&netdev_net_ops))
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct softnet_data *sd = per_cpu_ptr(&softnet_data, cpu);
        skb_queue_head_init(&sd->input_queue);
        skb_queue_head_init(&sd->process_queue);
        INIT_LIST_HEAD(&sd->poll_list);
        sd->output_queue_tail = &sd->output_queue;
        sd->cpu = (unsigned)cpu;
        sd->rps_ipi_call.func = rps_trigger_softirq;
        sd->rps_ipi_call.info = sd;
        sd->rps_ipi_call.flags = 0;
        INIT_LIST_HEAD(&sd->backlog.poll_list);
        sd->backlog.poll = process_backlog;
        sd->backlog.weight = weight_p;
    }
    dev_boot_phase = 0;
    // The loopback device is the first device of every namespace.
    if (register_pernet_device(&loopback_net_ops))
        return -ENOMEM;
    if (register_pernet_device(&default_device_ops))
        return -ENOMEM;
    open_softirq(NET_TX_SOFTIRQ, net_tx_action);
    open_softirq(NET_RX_SOFTIRQ, net_rx_action);
    if (register_cpu_notifier(&dev_cpu_notifier))
        return -ENOMEM;
    return 0;
}
subsys_initcall(net_dev_init);

}  // extern "C"
