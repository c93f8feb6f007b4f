// Scheduler counters written as typed netlink attributes, under the
// owner's statistics lock from the start of a dump to its end. A step
// that finds the message full releases the lock and reports -1; the
// caller then abandons the dump.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <vexlo/cpumask.h>
#include <vexlo/percpu.h>
#include <vexlo/seqcount.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

static_assert(sizeof(struct gnet_stats_queue) == sizeof(struct gnet_stats_queue_abi));

namespace {

int gnet_stats_copy(struct gnet_dump *d, int type, const void *buf, int size)
{
    if (nla_put(d->skb, type, size, buf)) {
        kfree(d->xstats);
        d->xstats = nullptr;
        d->xstats_len = 0;
        spin_unlock_bh(d->lock);
        return -1;
    }
    return 0;
}

void __gnet_stats_copy_queue(struct gnet_stats_queue *qstats, const struct gnet_stats_queue *cpu,
                             const struct gnet_stats_queue *q, u32 qlen)
{
    if (cpu) {
        int i;
        for_each_possible_cpu(i) {
            const struct gnet_stats_queue *qcpu = per_cpu_ptr(cpu, i);
            qstats->backlog += qcpu->backlog;
            qstats->drops += qcpu->drops;
            qstats->requeues += qcpu->requeues;
            qstats->overlimits += qcpu->overlimits;
        }
    } else {
        qstats->backlog = q->backlog;
        qstats->drops = q->drops;
        qstats->requeues = q->requeues;
        qstats->overlimits = q->overlimits;
    }
    qstats->qlen = qlen;
}

}  // namespace

extern "C" {

int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
                                 spinlock_t *lock, struct gnet_dump *d)
{
    memset(d, 0, sizeof(*d));
    spin_lock_bh(lock);
    d->lock = lock;
    if (type)
        d->tail = reinterpret_cast<struct nlattr *>(skb_tail_pointer(skb));
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    if (d->tail)
        return gnet_stats_copy(d, type, nullptr, 0);
    return 0;
}

int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

void __gnet_stats_copy_basic(struct gnet_stats_basic_packed *bstats, struct gnet_stats_basic_cpu *cpu,
                             struct gnet_stats_basic_packed *b)
{
    if (!cpu) {
        bstats->bytes = b->bytes;
        bstats->packets = b->packets;
        return;
    }
    int i;
    for_each_possible_cpu(i) {
        struct gnet_stats_basic_cpu *bcpu = per_cpu_ptr(cpu, i);
        unsigned int start;
        u64 bytes;
        u32 packets;
        do {
            start = raw_seqcount_begin(&bcpu->syncp);
            bytes = bcpu->bstats.bytes;
            packets = bcpu->bstats.packets;
        } while (read_seqcount_retry(&bcpu->syncp, start));
        bstats->bytes += bytes;
        bstats->packets += packets;
    }
}

int gnet_stats_copy_basic(struct gnet_dump *d, struct gnet_stats_basic_cpu *cpu, struct gnet_stats_basic_packed *b)
{
    struct gnet_stats_basic_packed bstats = {0, 0};
    __gnet_stats_copy_basic(&bstats, cpu, b);
    if (d->compat_tc_stats) {
        d->tc_stats.bytes = bstats.bytes;
        d->tc_stats.packets = bstats.packets;
    }
    if (d->tail) {
        struct gnet_stats_basic sb;
        memset(&sb, 0, sizeof(sb));
        sb.bytes = bstats.bytes;
        sb.packets = bstats.packets;
        return gnet_stats_copy(d, TCA_STATS_BASIC, &sb, sizeof(sb));
    }
    return 0;
}

int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
                             struct gnet_stats_rate_est64 *r)
{
    if (b && !gen_estimator_active(b, r))
        return 0;
    struct gnet_stats_rate_est est;
    est.bps = r->bps > 0xffffffffULL ? 0xffffffffU : (u32)r->bps;
    est.pps = (u32)r->pps;
    if (d->compat_tc_stats) {
        d->tc_stats.bps = est.bps;
        d->tc_stats.pps = est.pps;
    }
    if (d->tail) {
        int res = gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est));
        if (res < 0 || est.bps == r->bps)
            return res;
        // The full figure only when the short one could not hold it.
        return gnet_stats_copy(d, TCA_STATS_RATE_EST64, r, sizeof(*r));
    }
    return 0;
}

int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *cpu_q, struct gnet_stats_queue *q, u32 qlen)
{
    struct gnet_stats_queue qstats = {0, 0, 0, 0, 0};
    __gnet_stats_copy_queue(&qstats, cpu_q, q, qlen);
    if (d->compat_tc_stats) {
        d->tc_stats.drops = qstats.drops;
        d->tc_stats.qlen = qstats.qlen;
        d->tc_stats.backlog = qstats.backlog;
        d->tc_stats.overlimits = qstats.overlimits;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_QUEUE, &qstats, sizeof(qstats));
    return 0;
}

int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len)
{
    if (d->compat_xstats) {
        d->xstats = kmemdup(st, (size_t)len, GFP_ATOMIC);
        if (!d->xstats) {
            d->xstats_len = 0;
            spin_unlock_bh(d->lock);
            return -1;
        }
        d->xstats_len = len;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_APP, st, len);
    return 0;
}

int gnet_stats_finish_copy(struct gnet_dump *d)
{
    if (d->tail)
        d->tail->nla_len = (u16)(skb_tail_pointer(d->skb) - reinterpret_cast<unsigned char *>(d->tail));
    if (d->compat_tc_stats && gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
        return -1;
    if (d->compat_xstats && d->xstats && gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
        return -1;
    kfree(d->xstats);
    d->xstats = nullptr;
    d->xstats_len = 0;
    spin_unlock_bh(d->lock);
    return 0;
}

}  // extern "C"
