// Destination entries: allocated by the protocol that routes (IPv4 routes
// here), counted by every buffer and socket that holds one. An entry its
// family lets go of while still referenced waits, dead, on a garbage list
// that a delayed work item keeps retrying, backing off while little is
// reclaimed. Entries of a device going down stop passing traffic; those of
// an unregistered device are moved to the loopback device.
#include <net/net_namespace.h>
#include <net/route.h>
#include <vexlo/jiffies.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

extern "C" {

const u32 dst_default_metrics[RTAX_MAX] = {};

struct dst_entry *dst_clone(struct dst_entry *dst)
{
    if (dst)
        atomic_inc(&dst->__refcnt);
    return dst;
}

int dst_discard(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

int dst_discard_sk(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

}  // extern "C"

namespace {

constexpr unsigned long DST_GC_MIN = HZ / 10;
constexpr unsigned long DST_GC_INC = HZ / 2;
constexpr unsigned long DST_GC_MAX = 120 * HZ;

// Entries freed since the last collection (newest first), and the
// collector's interval.
struct {
    spinlock_t lock;
    struct dst_entry *list;
    unsigned long timer_inc;
    unsigned long timer_expires;
} dst_garbage = {__SPIN_LOCK_UNLOCKED(dst_garbage.lock), nullptr, DST_GC_MAX, 0};

struct dst_entry *dst_busy_list;  // survivors of earlier collections, under dst_gc_mutex
DEFINE_MUTEX(dst_gc_mutex);
void dst_gc_task(struct work_struct *work);
struct delayed_work dst_gc_work;  // set up by dst_init

void dst_mark_dead(struct dst_entry *dst)
{
    if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
        dst->input = dst_discard;
        dst->output = dst_discard_sk;
    }
    dst->obsolete = DST_OBSOLETE_DEAD;
}

// Destroys what has no references left; returns how many were destroyed
// and leaves the rest, in order, at *tail.
void dst_gc_walk(struct dst_entry *dst, struct dst_entry ***tail, int *work, int *delayed)
{
    while (dst) {
        struct dst_entry *next = dst->next;
        cond_resched();
        if (atomic_read(&dst->__refcnt)) {
            **tail = dst;
            *tail = &dst->next;
            (*delayed)++;
            dst = next;
            continue;
        }
        (*work)++;
        dst = dst_destroy(dst);
        if (dst) {
            // A child still referenced elsewhere: it waits its turn here.
            if (dst->obsolete > 0) {
                dst = next;
                continue;
            }
            spin_lock_bh(&dst_garbage.lock);
            dst_mark_dead(dst);
            spin_unlock_bh(&dst_garbage.lock);
            dst->next = next;
            continue;
        }
        dst = next;
    }
}

void dst_gc_task(struct work_struct *)
{
    int work = 0, delayed = 0;
    mutex_lock(&dst_gc_mutex);
    struct dst_entry *busy = dst_busy_list;
    dst_busy_list = nullptr;
    struct dst_entry **tail = &dst_busy_list;
    dst_gc_walk(busy, &tail, &work, &delayed);
    for (;;) {
        spin_lock_bh(&dst_garbage.lock);
        struct dst_entry *fresh = dst_garbage.list;
        dst_garbage.list = nullptr;
        if (!fresh)
            break;
        spin_unlock_bh(&dst_garbage.lock);
        dst_gc_walk(fresh, &tail, &work, &delayed);
    }
    // Still under the garbage lock.
    *tail = nullptr;
    if (!dst_busy_list) {
        dst_garbage.timer_inc = DST_GC_MAX;
        spin_unlock_bh(&dst_garbage.lock);
        mutex_unlock(&dst_gc_mutex);
        return;
    }
    if (work <= delayed / 10) {
        dst_garbage.timer_expires += dst_garbage.timer_inc;
        if (dst_garbage.timer_expires > DST_GC_MAX)
            dst_garbage.timer_expires = DST_GC_MAX;
        dst_garbage.timer_inc += DST_GC_INC;
    } else {
        dst_garbage.timer_inc = DST_GC_INC;
        dst_garbage.timer_expires = DST_GC_MIN;
    }
    unsigned long expires = dst_garbage.timer_expires;
    if (expires > 4 * HZ)
        expires = round_jiffies_relative(expires);
    schedule_delayed_work(&dst_gc_work, expires);
    spin_unlock_bh(&dst_garbage.lock);
    mutex_unlock(&dst_gc_mutex);
}

void dst_destroy_rcu(struct rcu_head *head)
{
    struct dst_entry *dst = container_of(head, struct dst_entry, rcu_head);
    dst = dst_destroy(dst);
    if (dst)
        __dst_free(dst);
}

void dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
    if (dst->ops->ifdown)
        dst->ops->ifdown(dst, dev, unregister);
    if (dev != dst->dev)
        return;
    if (!unregister) {
        dst->input = dst_discard;
        dst->output = dst_discard_sk;
    } else {
        // An unregistered device must not stay pinned by dead entries.
        struct net_device *lo = dev_net(dev)->loopback_dev;
        dst->dev = lo;
        dev_hold(lo);
        dev_put(dev);
    }
}

int dst_dev_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev(ptr);
    if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER_FINAL)
        return NOTIFY_DONE;
    int unregister = event != NETDEV_DOWN;
    mutex_lock(&dst_gc_mutex);
    struct dst_entry *last = nullptr;
    for (struct dst_entry *dst = dst_busy_list; dst; dst = dst->next) {
        last = dst;
        dst_ifdown(dst, dev, unregister);
    }
    spin_lock_bh(&dst_garbage.lock);
    struct dst_entry *fresh = dst_garbage.list;
    dst_garbage.list = nullptr;
    spin_unlock_bh(&dst_garbage.lock);
    if (last)
        last->next = fresh;
    else
        dst_busy_list = fresh;
    for (struct dst_entry *dst = fresh; dst; dst = dst->next)
        dst_ifdown(dst, dev, unregister);
    mutex_unlock(&dst_gc_mutex);
    return NOTIFY_DONE;
}

struct notifier_block dst_dev_notifier = {dst_dev_event, nullptr, -10};

}  // namespace

extern "C" {

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags)
{
    if (ops->gc && percpu_counter_read_positive(&ops->pcpuc_entries) > ops->gc_thresh) {
        if (ops->gc(ops))
            return nullptr;
    }
    auto *dst = static_cast<struct dst_entry *>(kmem_cache_zalloc(ops->kmem_cachep, GFP_ATOMIC));
    if (!dst)
        return nullptr;
    dst->child = nullptr;
    dst->dev = dev;
    if (dev)
        dev_hold(dev);
    dst->ops = ops;
    dst_init_metrics(dst, dst_default_metrics, true);
    dst->expires = 0;
    dst->path = dst;
    dst->from = nullptr;
    dst->xfrm = nullptr;
    dst->input = dst_discard;
    dst->output = dst_discard_sk;
    dst->error = 0;
    dst->obsolete = (short)initial_obsolete;
    dst->header_len = 0;
    dst->trailer_len = 0;
    atomic_set(&dst->__refcnt, initial_ref);
    dst->__use = 0;
    dst->lastuse = jiffies;
    dst->flags = flags;
    dst->pending_confirm = 0;
    dst->next = nullptr;
    if (!(flags & DST_NOCOUNT)) {
        local_bh_disable();
        percpu_counter_inc(&ops->pcpuc_entries);
        local_bh_enable();
    }
    return dst;
}

void __dst_free(struct dst_entry *dst)
{
    spin_lock_bh(&dst_garbage.lock);
    dst_mark_dead(dst);
    dst->next = dst_garbage.list;
    dst_garbage.list = dst;
    if (dst_garbage.timer_inc > DST_GC_INC) {
        dst_garbage.timer_inc = DST_GC_INC;
        dst_garbage.timer_expires = DST_GC_MIN;
        mod_delayed_work(system_wq, &dst_gc_work, dst_garbage.timer_expires);
    }
    spin_unlock_bh(&dst_garbage.lock);
}

struct dst_entry *dst_destroy(struct dst_entry *dst)
{
    smp_rmb();
    for (;;) {
        struct dst_entry *child = dst->child;
        if (!(dst->flags & DST_NOCOUNT)) {
            local_bh_disable();
            percpu_counter_dec(&dst->ops->pcpuc_entries);
            local_bh_enable();
        }
        if (dst->ops->destroy)
            dst->ops->destroy(dst);
        if (dst->dev)
            dev_put(dst->dev);
        kmem_cache_free(dst->ops->kmem_cachep, dst);
        if (!child)
            return nullptr;
        bool nohash = child->flags & DST_NOHASH;
        if (atomic_dec_and_test(&child->__refcnt)) {
            if (!nohash)
                return nullptr;  // its own table frees it
            dst = child;
            continue;
        }
        return nohash ? child : nullptr;
    }
}

void dst_release(struct dst_entry *dst)
{
    if (!dst)
        return;
    unsigned short flags = dst->flags;
    int n = atomic_dec_return(&dst->__refcnt);
    // A release without a reference: reported where the system's
    // sources place this check.
    if (unlikely(n < 0))
        warn_slowpath_null("/usr/src/kernel/net/core/dst.c", 288);
    // Only entries no cache holds go with their last reference; a cached
    // one waits for its family to let it go.
    if (!n && (flags & DST_NOCACHE))
        call_rcu_sched(&dst->rcu_head, dst_destroy_rcu);
}

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    auto *p = static_cast<u32 *>(kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC));
    if (!p)
        return nullptr;
    memcpy(p, reinterpret_cast<const u32 *>(old & ~DST_METRICS_FLAGS), sizeof(u32) * RTAX_MAX);
    unsigned long prev = cmpxchg(&dst->_metrics, old, reinterpret_cast<unsigned long>(p));
    if (prev != old) {
        kfree(p);
        p = reinterpret_cast<u32 *>(prev & ~DST_METRICS_FLAGS);
        if (prev & DST_METRICS_READ_ONLY)
            p = nullptr;
    }
    return p;
}

void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old)
{
    unsigned long shared = reinterpret_cast<unsigned long>(dst_default_metrics) | DST_METRICS_READ_ONLY;
    if (cmpxchg(&dst->_metrics, old, shared) == old)
        kfree(reinterpret_cast<u32 *>(old & ~DST_METRICS_FLAGS));
}

void dst_init(void)
{
    INIT_DELAYED_WORK(&dst_gc_work, dst_gc_task);
    (void)register_netdevice_notifier(&dst_dev_notifier);
}

void skb_dst_drop(struct sk_buff *skb)
{
    if (skb->dst_ref) {
        if (!(skb->dst_ref & 1))
            dst_release(skb_dst(skb));
        skb->dst_ref = 0;
    }
}

}  // extern "C"
