// Destination entries: allocated by the protocol that routes (IPv4 routes
// here), counted by every buffer and socket that holds one, and freed after
// a grace period once the last reference goes.
#include <net/route.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" {

const u32 dst_default_metrics[RTAX_MAX] = {};

struct dst_entry *dst_clone(struct dst_entry *dst)
{
    if (dst)
        atomic_inc(&dst->__refcnt);
    return dst;
}

namespace {
void dst_destroy_rcu(struct rcu_head *head)
{
    auto *dst = container_of(head, struct dst_entry, rcu_head);
    if (dst->ops && dst->ops->destroy)
        dst->ops->destroy(dst);
    if (dst->dev)
        dev_put(dst->dev);
    kfree(dst);
}
}  // namespace

void dst_release(struct dst_entry *dst)
{
    if (!dst)
        return;
    int n = atomic_dec_return(&dst->__refcnt);
    WARN_ON(n < 0);
    // Only entries nobody caches go away with their last reference; a
    // cached one is dropped by its cache, which holds a reference too.
    if (n == 0)
        call_rcu(&dst->rcu_head, dst_destroy_rcu);
}

void *dst_alloc(const struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags, size_t size)
{
    auto *dst = static_cast<struct dst_entry *>(kzalloc(size, GFP_ATOMIC));
    if (!dst)
        return nullptr;
    atomic_set(&dst->__refcnt, initial_ref);
    dst->ops = ops;
    dst->dev = dev;
    if (dev)
        dev_hold(dev);
    dst->_metrics = const_cast<u32 *>(dst_default_metrics);
    dst->obsolete = (short)initial_obsolete;
    dst->flags = flags;
    dst->lastuse = jiffies;
    return dst;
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
