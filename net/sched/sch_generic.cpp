// The built-in queueing disciplines (noop, noqueue, pfifo_fast, mq), the
// run loop that moves buffers from a discipline to the driver, activation
// and deactivation of a device's disciplines, carrier on and off, and the
// transmit watchdog that asks a driver to recover a queue stuck stopped.
#include "../core/dev_internal.h"

#include <net/gen_stats.h>
#include <net/netlink.h>
#include <uapi/asm/rtnetlink.h>
#include <vexlo/math64.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

namespace {

// ---- noop and noqueue ----

int noop_enqueue(struct sk_buff *skb, struct Qdisc *qdisc)
{
    kfree_skb(skb);
    return NET_XMIT_CN;
}

struct sk_buff *noop_dequeue(struct Qdisc *qdisc) { return nullptr; }

struct netdev_queue noop_netdev_queue;
struct netdev_queue noqueue_netdev_queue;

// ---- pfifo_fast: three bands by priority ----

constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
constexpr int bitmap2band[8] = {-1, 0, 1, 0, 2, 0, 1, 0};

struct pfifo_fast_priv {
    u32 bitmap;
    struct sk_buff_head q[3];
};

struct pfifo_fast_priv *pfifo_priv(struct Qdisc *qdisc) { return static_cast<struct pfifo_fast_priv *>(qdisc_priv(qdisc)); }

int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *qdisc)
{
    if (skb_queue_len(&qdisc->q) < qdisc_dev(qdisc)->tx_queue_len) {
        int band = prio2band[skb->priority & 15];
        struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
        priv->bitmap |= 1u << band;
        qdisc->q.qlen++;
        __skb_queue_tail(&priv->q[band], skb);
        qdisc->qstats.backlog += qdisc_pkt_len(skb);
        return NET_XMIT_SUCCESS;
    }
    kfree_skb(skb);
    qdisc->qstats.drops++;
    return NET_XMIT_DROP;
}

struct sk_buff *pfifo_fast_dequeue(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
    int band = bitmap2band[priv->bitmap];
    if (likely(band >= 0)) {
        struct sk_buff_head *list = &priv->q[band];
        struct sk_buff *skb = __skb_dequeue(list);
        qdisc->qstats.backlog -= qdisc_pkt_len(skb);
        qdisc->bstats.bytes += qdisc_pkt_len(skb);
        qdisc->bstats.packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
        qdisc->q.qlen--;
        if (skb_queue_empty(list))
            priv->bitmap &= ~(1u << band);
        return skb;
    }
    return nullptr;
}

struct sk_buff *pfifo_fast_peek(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
    int band = bitmap2band[priv->bitmap];
    return band >= 0 ? skb_peek(&priv->q[band]) : nullptr;
}

void pfifo_fast_reset(struct Qdisc *qdisc)
{
    struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
    for (int band = 0; band < 3; band++)
        __skb_queue_purge(&priv->q[band]);
    priv->bitmap = 0;
    qdisc->qstats.backlog = 0;
    qdisc->q.qlen = 0;
}

int pfifo_fast_dump(struct Qdisc *qdisc, struct sk_buff *skb)
{
    struct {
        s32 bands;
        u8 priomap[16];
    } opt = {3, {}};
    memcpy(opt.priomap, prio2band, sizeof(prio2band));
    if (nla_put(skb, 2, sizeof(opt), &opt))
        return -1;
    return (int)skb->len;
}

int pfifo_fast_init(struct Qdisc *qdisc, struct nlattr *opt)
{
    struct pfifo_fast_priv *priv = pfifo_priv(qdisc);
    for (int band = 0; band < 3; band++)
        __skb_queue_head_init(&priv->q[band]);
    qdisc->flags |= QDISC_F_CAN_BYPASS;
    return 0;
}

// ---- mq: one pfifo_fast per hardware queue ----

struct mq_sched {
    struct Qdisc **qdiscs;
};

void mq_destroy(struct Qdisc *sch)
{
    struct net_device *dev = qdisc_dev(sch);
    auto *priv = static_cast<struct mq_sched *>(qdisc_priv(sch));
    if (!priv->qdiscs)
        return;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
        qdisc_destroy(priv->qdiscs[ntx]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

int mq_init(struct Qdisc *sch, struct nlattr *opt)
{
    struct net_device *dev = qdisc_dev(sch);
    auto *priv = static_cast<struct mq_sched *>(qdisc_priv(sch));
    if (sch->parent != TC_H_ROOT)
        return -EOPNOTSUPP;
    if (dev->num_tx_queues <= 1)
        return -EOPNOTSUPP;
    priv->qdiscs = static_cast<struct Qdisc **>(kcalloc(dev->num_tx_queues, sizeof(struct Qdisc *), GFP_KERNEL));
    if (!priv->qdiscs)
        return -ENOMEM;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *qdisc =
            qdisc_create_dflt(netdev_get_tx_queue(dev, ntx), default_qdisc_ops, (sch->handle & 0xFFFF0000u) | (ntx + 1));
        if (!qdisc) {
            mq_destroy(sch);
            return -ENOMEM;
        }
        priv->qdiscs[ntx] = qdisc;
        qdisc->flags |= QDISC_F_ONETXQUEUE;
    }
    sch->flags |= QDISC_F_MQROOT;
    return 0;
}

void mq_attach(struct Qdisc *sch)
{
    struct net_device *dev = qdisc_dev(sch);
    auto *priv = static_cast<struct mq_sched *>(qdisc_priv(sch));
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *old = dev_graft_qdisc(netdev_get_tx_queue(dev, ntx), priv->qdiscs[ntx]);
        if (old)
            qdisc_destroy(old);
    }
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

int mq_dump(struct Qdisc *sch, struct sk_buff *skb)
{
    struct net_device *dev = qdisc_dev(sch);
    sch->q.qlen = 0;
    memset(&sch->bstats, 0, sizeof(sch->bstats));
    memset(&sch->qstats, 0, sizeof(sch->qstats));
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *qdisc = netdev_get_tx_queue(dev, ntx)->attached_qdisc;
        spin_lock_bh(qdisc_lock(qdisc));
        sch->q.qlen += qdisc->q.qlen;
        sch->bstats.bytes += qdisc->bstats.bytes;
        sch->bstats.packets += qdisc->bstats.packets;
        sch->qstats.backlog += qdisc->qstats.backlog;
        sch->qstats.drops += qdisc->qstats.drops;
        sch->qstats.requeues += qdisc->qstats.requeues;
        sch->qstats.overlimits += qdisc->qstats.overlimits;
        spin_unlock_bh(qdisc_lock(qdisc));
    }
    return 0;
}

// Class n of the root is transmit queue n - 1.
struct netdev_queue *mq_queue_get(struct Qdisc *sch, unsigned long cl)
{
    struct net_device *dev = qdisc_dev(sch);
    unsigned long ntx = cl - 1;
    if (ntx >= dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, (unsigned int)ntx);
}

struct netdev_queue *mq_select_queue(struct Qdisc *sch, struct tcmsg *tcm)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, TC_H_MIN(tcm->tcm_parent));
    return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

int mq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *nq, struct Qdisc **old)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
    struct net_device *dev = qdisc_dev(sch);
    if (dev->flags & IFF_UP)
        dev_deactivate(dev);
    *old = dev_graft_qdisc(dev_queue, nq);
    if (nq)
        nq->flags |= QDISC_F_ONETXQUEUE;
    if (dev->flags & IFF_UP)
        dev_activate(dev);
    return 0;
}

struct Qdisc *mq_leaf(struct Qdisc *sch, unsigned long cl) { return mq_queue_get(sch, cl)->attached_qdisc; }

unsigned long mq_get(struct Qdisc *sch, u32 classid)
{
    unsigned long ntx = TC_H_MIN(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_put(struct Qdisc *, unsigned long) {}

void mq_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
    struct net_device *dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    arg->count = arg->skip;
    for (unsigned int ntx = (unsigned)arg->skip; ntx < dev->num_tx_queues; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

int mq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *, struct tcmsg *tcm)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
    tcm->tcm_parent = TC_H_ROOT;
    tcm->tcm_handle |= TC_H_MIN((u32)cl);
    tcm->tcm_info = dev_queue->attached_qdisc->handle;
    return 0;
}

// The configured discipline's counters; a full message ends the dump
// (the dump state has already let the lock go).
int mq_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
    struct Qdisc *q = mq_queue_get(sch, cl)->attached_qdisc;
    q->qstats.qlen = q->q.qlen;
    if (gnet_stats_copy_basic(d, nullptr, &q->bstats) < 0 || gnet_stats_copy_queue(d, nullptr, &q->qstats, q->q.qlen) < 0)
        return -1;
    return 0;
}

// ---- Run loop ----

struct sk_buff *try_bulk_dequeue_skb(struct Qdisc *q, struct sk_buff *skb, const struct netdev_queue *txq,
                                     int *packets)
{
    int bytelimit = (int)dql_avail(&txq->dql) - (int)skb->len;
    while (bytelimit > 0) {
        struct sk_buff *nskb = q->dequeue(q);
        if (!nskb)
            break;
        bytelimit -= (int)nskb->len;
        skb->next = nskb;
        skb = nskb;
        (*packets)++;
    }
    skb->next = nullptr;
    return skb;
}

struct sk_buff *dequeue_skb(struct Qdisc *q, bool *validate, int *packets)
{
    struct sk_buff *skb = q->requeued;
    const struct netdev_queue *txq = q->dev_queue;
    *packets = 1;
    *validate = true;
    if (unlikely(skb)) {
        txq = netdev_get_tx_queue(txq->dev, skb_get_queue_mapping(skb));
        if (!netif_xmit_frozen_or_stopped(txq)) {
            q->requeued = nullptr;
            q->q.qlen--;
        } else {
            skb = nullptr;
        }
        *validate = false;
    } else {
        if (!(q->flags & QDISC_F_ONETXQUEUE) || !netif_xmit_frozen_or_stopped(txq)) {
            skb = q->dequeue(q);
            if (skb && (q->flags & QDISC_F_ONETXQUEUE))
                try_bulk_dequeue_skb(q, skb, txq, packets);
        }
    }
    return skb;
}

int dev_requeue_skb(struct sk_buff *skb, struct Qdisc *q)
{
    q->requeued = skb;
    q->qstats.requeues++;
    q->q.qlen++;
    __netif_schedule(q);
    return 0;
}

int qdisc_restart(struct Qdisc *q, int *packets)
{
    bool validate;
    struct sk_buff *skb = dequeue_skb(q, &validate, packets);
    if (unlikely(!skb))
        return 0;
    struct net_device *dev = qdisc_dev(q);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, skb_get_queue_mapping(skb));
    return sch_direct_xmit(skb, q, dev, txq, qdisc_lock(q), validate);
}

// ---- Lifecycle helpers ----

void attach_one_default_qdisc(struct net_device *dev, struct netdev_queue *dev_queue)
{
    struct Qdisc *qdisc = &noqueue_qdisc;
    if (dev->tx_queue_len) {
        qdisc = qdisc_create_dflt(dev_queue, default_qdisc_ops, TC_H_ROOT);
        if (!qdisc) {
            netdev_info(dev, "activation failed\n");
            return;
        }
        if (dev->num_tx_queues == 1)
            qdisc->flags |= QDISC_F_ONETXQUEUE;
    }
    dev_queue->attached_qdisc = qdisc;
}

void attach_default_qdiscs(struct net_device *dev)
{
    if (dev->num_tx_queues == 1 || dev->tx_queue_len == 0) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        dev->qdisc = netdev_get_tx_queue(dev, 0)->attached_qdisc;
        atomic_inc(&dev->qdisc->refcnt);
    } else {
        struct Qdisc *qdisc = qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT);
        if (qdisc) {
            dev->qdisc = qdisc;
            qdisc->ops->attach(qdisc);
        }
    }
}

void transition_one_qdisc(struct net_device *dev, struct netdev_queue *dev_queue, int *need_watchdog)
{
    struct Qdisc *new_qdisc = dev_queue->attached_qdisc;
    int need_watchdog_p = new_qdisc != &noqueue_qdisc;
    if (!(new_qdisc->flags & QDISC_F_BUILTIN))
        clear_bit(__QDISC_STATE_DEACTIVATED, &new_qdisc->state);
    rcu_assign_pointer(dev_queue->qdisc, new_qdisc);
    if (need_watchdog_p) {
        dev_queue->trans_start = 0;
        *need_watchdog = 1;
    }
}

void dev_deactivate_queue(struct netdev_queue *dev_queue)
{
    struct Qdisc *qdisc = dev_queue->qdisc;
    if (qdisc) {
        spin_lock_bh(qdisc_lock(qdisc));
        if (!(qdisc->flags & QDISC_F_BUILTIN))
            set_bit(__QDISC_STATE_DEACTIVATED, &qdisc->state);
        rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
        qdisc_reset(qdisc);
        spin_unlock_bh(qdisc_lock(qdisc));
    }
}

bool some_qdisc_is_busy(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct Qdisc *q = netdev_get_tx_queue(dev, i)->attached_qdisc;
        if (!q)
            continue;
        spinlock_t *root_lock = qdisc_lock(q);
        spin_lock_bh(root_lock);
        bool busy = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, &q->state);
        spin_unlock_bh(root_lock);
        if (busy)
            return true;
    }
    return false;
}

// Freezing a device's transmit: the watchdog looks at the queues with
// no driver running on them.
void netif_tx_lock(struct net_device *dev)
{
    spin_lock(&dev->tx_global_lock);
    int cpu = smp_processor_id();
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        __netif_tx_lock(txq, cpu);
        set_bit(__QUEUE_STATE_FROZEN, &txq->state);
        __netif_tx_unlock(txq);
    }
}

void netif_tx_unlock(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
        clear_bit(__QUEUE_STATE_FROZEN, &txq->state);
        netif_schedule_queue(txq);
    }
    spin_unlock(&dev->tx_global_lock);
}

void dev_watchdog_down(struct net_device *dev)
{
    local_bh_disable();
    netif_tx_lock(dev);
    if (del_timer(&dev->watchdog_timer))
        dev_put(dev);
    netif_tx_unlock(dev);
    local_bh_enable();
}

bool watchdog_warned;

// True while some queue sends through a real discipline: a device whose
// queues are all on the no-op discipline (deactivated) is not watched.
bool some_queue_has_qdisc(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        if (rcu_access_pointer(netdev_get_tx_queue(dev, i)->qdisc) != &noop_qdisc)
            return true;
    return false;
}

void shutdown_scheduler_queue(struct netdev_queue *dev_queue)
{
    struct Qdisc *qdisc = dev_queue->attached_qdisc;
    if (qdisc) {
        rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
        dev_queue->attached_qdisc = &noop_qdisc;
        qdisc_destroy(qdisc);
    }
}

void qdisc_rcu_free(struct rcu_head *head)
{
    struct Qdisc *qdisc = container_of(head, struct Qdisc, rcu_head);
    kfree((char *)qdisc - qdisc->align_offset);
}

}  // namespace

extern "C" {

const struct qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .priv_size = 0,
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

const struct qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .priv_size = 0,
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

const struct qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(struct pfifo_fast_priv),
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .dump = pfifo_fast_dump,
};

const struct qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .get = mq_get,
    .put = mq_put,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

const struct qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(struct mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};

const struct qdisc_ops *default_qdisc_ops = &pfifo_fast_ops;

struct Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = QDISC_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .dev_queue = &noop_netdev_queue,
    .q = {.next = (struct sk_buff *)&noop_qdisc.q, .prev = (struct sk_buff *)&noop_qdisc.q, .qlen = 0,
          .lock = __SPIN_LOCK_UNLOCKED(noop_qdisc.q.lock)},
    .busy_lock = __SPIN_LOCK_UNLOCKED(noop_qdisc.busy_lock),
};

struct Qdisc noqueue_qdisc = {
    .enqueue = nullptr,
    .dequeue = noop_dequeue,
    .flags = QDISC_F_BUILTIN,
    .ops = &noqueue_qdisc_ops,
    .dev_queue = &noqueue_netdev_queue,
    .q = {.next = (struct sk_buff *)&noqueue_qdisc.q, .prev = (struct sk_buff *)&noqueue_qdisc.q, .qlen = 0,
          .lock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.q.lock)},
    .busy_lock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.busy_lock),
};

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct qdisc_ops *ops)
{
    size_t size = ((sizeof(struct Qdisc) + 63) & ~(size_t)63) + (size_t)ops->priv_size;
    void *p = kzalloc(size, GFP_KERNEL);
    if (!p)
        return static_cast<struct Qdisc *>(ERR_PTR(-ENOBUFS));
    auto *sch = static_cast<struct Qdisc *>(p);
    if ((unsigned long)p & 63) {
        // Not aligned: take a larger block and place the record at the
        // next 64-byte boundary.
        kfree(p);
        p = kzalloc(size + 63, GFP_KERNEL);
        if (!p)
            return static_cast<struct Qdisc *>(ERR_PTR(-ENOBUFS));
        sch = reinterpret_cast<struct Qdisc *>(((unsigned long)p + 63) & ~63ul);
        sch->align_offset = (int)((char *)sch - (char *)p);
    }
    skb_queue_head_init(&sch->q);
    spin_lock_init(&sch->busy_lock);
    sch->ops = ops;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    dev_hold(dev_queue->dev);
    atomic_set(&sch->refcnt, 1);
    return sch;
}

struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct qdisc_ops *ops, unsigned int parentid)
{
    struct Qdisc *sch = qdisc_alloc(dev_queue, ops);
    if (IS_ERR(sch))
        return nullptr;
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr) == 0)
        return sch;
    qdisc_destroy(sch);
    return nullptr;
}

void qdisc_reset(struct Qdisc *qdisc)
{
    if (qdisc->ops->reset)
        qdisc->ops->reset(qdisc);
    if (qdisc->requeued) {
        kfree_skb_list(qdisc->requeued);
        qdisc->requeued = nullptr;
        qdisc->q.qlen = 0;
    }
}

void qdisc_destroy(struct Qdisc *qdisc)
{
    if (qdisc->flags & QDISC_F_BUILTIN || !atomic_dec_and_test(&qdisc->refcnt))
        return;
    gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
    if (qdisc->ops->reset)
        qdisc->ops->reset(qdisc);
    if (qdisc->ops->destroy)
        qdisc->ops->destroy(qdisc);
    dev_put(qdisc_dev(qdisc));
    kfree_skb_list(qdisc->requeued);
    // The rate estimator may still read its lock: free after a grace period.
    call_rcu(&qdisc->rcu_head, qdisc_rcu_free);
}

struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
    struct Qdisc *oqdisc = dev_queue->attached_qdisc;
    spinlock_t *root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    if (oqdisc && atomic_read(&oqdisc->refcnt) <= 1)
        qdisc_reset(oqdisc);
    if (!qdisc)
        qdisc = &noop_qdisc;
    dev_queue->attached_qdisc = qdisc;
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}

int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
                    spinlock_t *root_lock, bool validate)
{
    int ret = NETDEV_TX_BUSY;
    spin_unlock(root_lock);
    if (validate)
        skb = validate_xmit_skb_list(skb, dev);
    if (likely(skb)) {
        bool lockless = dev->features & NETIF_F_LLTX;
        if (!lockless)
            __netif_tx_lock(txq, smp_processor_id());
        if (!netif_xmit_frozen_or_stopped(txq))
            skb = dev_hard_start_xmit(skb, dev, txq, &ret);
        if (!lockless)
            __netif_tx_unlock(txq);
    }
    spin_lock(root_lock);
    if (!skb)
        return (int)skb_queue_len(&q->q);
    if (dev_xmit_complete(ret)) {
        ret = (int)skb_queue_len(&q->q);
    } else if (ret == NETDEV_TX_LOCKED) {
        if (unlikely(txq->xmit_lock_owner == smp_processor_id())) {
            kfree_skb_list(skb);
            if (net_ratelimit())
                printk(KERN_WARNING "Dead loop on netdevice %s, fix it urgently!\n", dev->name);
            return (int)skb_queue_len(&q->q);
        }
        this_cpu_ptr(&softnet_data)->xmit_collisions++;
        ret = dev_requeue_skb(skb, q);
    } else {
        if (unlikely(ret != NETDEV_TX_BUSY) && net_ratelimit())
            printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, skb_queue_len(&q->q));
        ret = dev_requeue_skb(skb, q);
    }
    if (ret && netif_xmit_frozen_or_stopped(txq))
        ret = 0;
    return ret;
}

void __qdisc_run(struct Qdisc *q)
{
    int quota = weight_p;
    int packets;
    while (qdisc_restart(q, &packets)) {
        quota -= packets;
        if (quota <= 0 || need_resched()) {
            __netif_schedule(q);
            break;
        }
    }
    qdisc_run_end(q);
}

void dev_init_scheduler(struct net_device *dev)
{
    dev->qdisc = &noop_qdisc;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *q = netdev_get_tx_queue(dev, i);
        rcu_assign_pointer(q->qdisc, &noop_qdisc);
        q->attached_qdisc = &noop_qdisc;
    }
    setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

void dev_activate(struct net_device *dev)
{
    int need_watchdog = 0;
    if (dev->qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    if (!netif_carrier_ok(dev))
        return;  // completed at the next carrier-on
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        transition_one_qdisc(dev, netdev_get_tx_queue(dev, i), &need_watchdog);
    if (need_watchdog) {
        dev->trans_start = jiffies;
        __netdev_watchdog_up(dev);
    }
}

void dev_deactivate_many(struct list_head *head)
{
    struct net_device *dev;
    bool sync_needed = false;
    list_for_each_entry(dev, head, close_list) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_deactivate_queue(netdev_get_tx_queue(dev, i));
        dev_watchdog_down(dev);
        sync_needed |= !dev->dismantle;
    }
    // Wait for transmissions that saw the old discipline.
    if (sync_needed)
        synchronize_net();
    list_for_each_entry(dev, head, close_list) while (some_qdisc_is_busy(dev)) yield();
}

void dev_deactivate(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single);
    list_del(&single);
}

void dev_shutdown(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        shutdown_scheduler_queue(netdev_get_tx_queue(dev, i));
    qdisc_destroy(dev->qdisc);
    dev->qdisc = &noop_qdisc;
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

void __netdev_watchdog_up(struct net_device *dev)
{
    if (dev->netdev_ops->ndo_tx_timeout) {
        if (dev->watchdog_timeout <= 0)
            dev->watchdog_timeout = 5000;
        if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeout)))
            dev_hold(dev);
    }
}

void dev_watchdog(unsigned long arg)
{
    auto *dev = reinterpret_cast<struct net_device *>(arg);
    netif_tx_lock(dev);
    if (some_queue_has_qdisc(dev)) {
        if (netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
            bool some_queue_timedout = false;
            unsigned int i;
            for (i = 0; i < dev->num_tx_queues; i++) {
                struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
                unsigned long trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
                if (netif_xmit_stopped(txq) &&
                    time_after(jiffies, trans_start + (unsigned long)dev->watchdog_timeout)) {
                    some_queue_timedout = true;
                    txq->timeout_count++;
                    break;
                }
            }
            if (some_queue_timedout) {
                if (!watchdog_warned) {
                    watchdog_warned = true;
                    WARN(1, "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                         dev->dev.parent ? dev_driver_string(dev->dev.parent) : "", i);
                }
                dev->netdev_ops->ndo_tx_timeout(dev);
            }
            if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeout)))
                dev_hold(dev);
        }
    }
    netif_tx_unlock(dev);
    dev_put(dev);
}

unsigned long dev_trans_start(struct net_device *dev)
{
    unsigned long res = dev->trans_start;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        unsigned long val = netdev_get_tx_queue(dev, i)->trans_start;
        if (val && time_after(val, res))
            res = val;
    }
    dev->trans_start = res;
    return res;
}

void netif_carrier_on(struct net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_changes);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            __netdev_watchdog_up(dev);
    }
}

void netif_carrier_off(struct net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_changes);
        linkwatch_fire_event(dev);
    }
}

struct psched_ratecfg {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u8 linklayer;
    u8 shift;
};

struct tc_ratespec {
    unsigned char cell_log;
    u8 linklayer;
    unsigned short overhead;
    short cell_align;
    unsigned short mpu;
    u32 rate;
};

void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64)
{
    memset(r, 0, sizeof(*r));
    r->overhead = conf->overhead;
    r->rate_bytes_ps = conf->rate > rate64 ? conf->rate : rate64;
    r->linklayer = conf->linklayer & 0x0F;
    r->mult = 1;
    // The largest multiplier that fits 32 bits gives the finest shift.
    if (r->rate_bytes_ps > 0) {
        u64 factor = 1000000000ull;
        for (;;) {
            r->mult = (u32)div64_u64(factor, r->rate_bytes_ps);
            if (r->mult & (1u << 31) || factor & (1ull << 63))
                break;
            factor <<= 1;
            r->shift++;
        }
    }
}

}  // extern "C"
