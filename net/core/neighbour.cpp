// Neighbour tables: entries, their hash and collection, the reachability
// state machine with its timer and probes, the output paths, proxy entries
// and the proxy queue.
#include "neighbour_internal.h"

#include <net/netlink.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/notifier.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {
struct neigh_table *neigh_tables[NEIGH_NR_TABLES];
}

namespace {

ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);

int neigh_blackhole_fn(struct neighbour *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return -ENETDOWN;
}

// The timer owns one reference while it is pending.
void neigh_add_timer(struct neighbour *n, unsigned long when)
{
    neigh_hold(n);
    if (unlikely(mod_timer(&n->timer, when))) {
        printk("NEIGH: BUG, double timer add, state is %x\n", n->nud_state);
        dump_stack();
    }
}

int neigh_del_timer(struct neighbour *n)
{
    if ((n->nud_state & NUD_IN_TIMER) && del_timer(&n->timer)) {
        neigh_release(n);
        return 1;
    }
    return 0;
}

void neigh_purge_queue(struct neighbour *n)
{
    __skb_queue_purge(&n->arp_queue);
    n->arp_queue_len_bytes = 0;
}

void neigh_cleanup_and_release(struct neighbour *n)
{
    if (n->parms->neigh_cleanup)
        n->parms->neigh_cleanup(n);
    __neigh_notify(n, RTM_DELNEIGH, 0);
    neigh_release(n);
}

unsigned int bucket_order(size_t size)
{
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < size)
        order++;
    return order;
}

struct neigh_hash_table *neigh_hash_alloc(unsigned int shift)
{
    size_t size = (size_t(1) << shift) * sizeof(struct neighbour *);
    auto *ret = static_cast<struct neigh_hash_table *>(kzalloc(sizeof(struct neigh_hash_table), GFP_ATOMIC));
    if (!ret)
        return nullptr;
    struct neighbour **buckets;
    if (size <= PAGE_SIZE)
        buckets = static_cast<struct neighbour **>(kzalloc(size, GFP_ATOMIC));
    else
        buckets = reinterpret_cast<struct neighbour **>(
            __get_free_pages(GFP_ATOMIC | __GFP_ZERO, bucket_order(size)));
    if (!buckets) {
        kfree(ret);
        return nullptr;
    }
    ret->hash_buckets = buckets;
    ret->hash_shift = shift;
    for (auto &r : ret->hash_rnd)
        r = prandom_u32() | 1;
    return ret;
}

void neigh_hash_free_rcu(struct rcu_head *head)
{
    auto *nht = container_of(head, struct neigh_hash_table, rcu);
    size_t size = (size_t(1) << nht->hash_shift) * sizeof(struct neighbour *);
    if (size <= PAGE_SIZE)
        kfree(nht->hash_buckets);
    else
        free_pages(reinterpret_cast<unsigned long>(nht->hash_buckets), bucket_order(size));
    kfree(nht);
}

// Under the table lock (write).
struct neigh_hash_table *neigh_hash_grow(struct neigh_table *tbl, unsigned int new_shift)
{
    NEIGH_CACHE_STAT_INC(tbl, hash_grows);
    struct neigh_hash_table *old_nht = tbl->nht;
    struct neigh_hash_table *new_nht = neigh_hash_alloc(new_shift);
    if (!new_nht)
        return old_nht;
    for (u32 i = 0; i < (1u << old_nht->hash_shift); i++) {
        struct neighbour *n, *next;
        for (n = old_nht->hash_buckets[i]; n; n = next) {
            u32 hash = tbl->hash(n->primary_key, n->dev, new_nht->hash_rnd);
            hash >>= (32 - new_nht->hash_shift);
            next = n->next;
            n->next = new_nht->hash_buckets[hash];
            rcu_assign_pointer(new_nht->hash_buckets[hash], n);
        }
    }
    rcu_assign_pointer(tbl->nht, new_nht);
    call_rcu_sched(&old_nht->rcu, neigh_hash_free_rcu);
    return new_nht;
}

// Removes every entry only the hash holds (permanent ones stay).
int neigh_forced_gc(struct neigh_table *tbl)
{
    int shrunk = 0;
    NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
    vx::write_guard_bh g(tbl->lock);
    struct neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            if (atomic_read(&n->refcnt) == 1 && !(n->nud_state & NUD_PERMANENT)) {
                *np = n->next;
                n->dead = 1;
                shrunk = 1;
                write_unlock(&n->lock);
                neigh_cleanup_and_release(n);
                continue;
            }
            write_unlock(&n->lock);
            np = &n->next;
        }
    }
    tbl->last_flush = jiffies;
    return shrunk;
}

struct neighbour *neigh_alloc(struct neigh_table *tbl, struct net_device *dev)
{
    int entries = atomic_inc_return(&tbl->entries) - 1;
    if (entries >= tbl->gc_thresh3 ||
        (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
        if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
            atomic_dec(&tbl->entries);
            return nullptr;
        }
    }
    auto *n = static_cast<struct neighbour *>(kzalloc((size_t)tbl->entry_size + dev->neigh_priv_len, GFP_ATOMIC));
    if (!n) {
        atomic_dec(&tbl->entries);
        return nullptr;
    }
    skb_queue_head_init(&n->arp_queue);
    rwlock_init(&n->lock);
    n->updated = n->used = jiffies;
    n->nud_state = NUD_NONE;
    n->output = neigh_blackhole_fn;
    n->parms = neigh_parms_clone(&tbl->parms);
    setup_timer(&n->timer, neigh_timer_handler, reinterpret_cast<unsigned long>(n));
    NEIGH_CACHE_STAT_INC(tbl, allocs);
    n->tbl = tbl;
    atomic_set(&n->refcnt, 1);
    n->dead = 1;
    return n;
}

int neigh_max_probes(const struct neighbour *n)
{
    const struct neigh_parms *p = n->parms;
    return p->ucast_solicit + p->app_solicit + (n->nud_state & NUD_PROBE ? p->mcast_resolicit : p->mcast_solicit);
}

// Called with the entry's lock held (write); releases it.
void neigh_probe(struct neighbour *neigh)
{
    struct sk_buff *skb = skb_peek_tail_(&neigh->arp_queue);
    // A copy, so that the probe can quote the packet even if the queue is
    // purged meanwhile.
    if (skb)
        skb = skb_copy(skb, GFP_ATOMIC);
    write_unlock(&neigh->lock);
    if (neigh->ops->solicit)
        neigh->ops->solicit(neigh, skb);
    atomic_inc(&neigh->probes);
    kfree_skb(skb);
}

// Called with the entry's lock held (write): reports every queued packet.
void neigh_invalidate(struct neighbour *neigh)
{
    NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
    neigh->updated = jiffies;
    struct sk_buff *skb;
    while (neigh->nud_state == NUD_FAILED && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
        write_unlock(&neigh->lock);
        neigh->ops->error_report(neigh, skb);
        write_lock(&neigh->lock);
    }
    neigh_purge_queue(neigh);
}

void neigh_update_notify(struct neighbour *neigh)
{
    call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
    __neigh_notify(neigh, RTM_NEWNEIGH, 0);
}

void neigh_hh_init(struct neighbour *n)
{
    struct net_device *dev = n->dev;
    u16 prot = n->tbl->protocol;
    struct hh_cache *hh = &n->hh;
    write_lock_bh(&n->lock);
    // Only one builder: another processor may have made it meanwhile.
    if (!hh->hh_len)
        dev->header_ops->cache(n, hh, prot);
    write_unlock_bh(&n->lock);
}

void neigh_update_hhs(struct neighbour *neigh)
{
    struct net_device *dev = neigh->dev;
    if (!dev->header_ops || !dev->header_ops->cache_update)
        return;
    struct hh_cache *hh = &neigh->hh;
    if (hh->hh_len) {
        local_bh_disable();
        write_seqcount_begin(&hh->hh_lock);
        dev->header_ops->cache_update(hh, dev, neigh->ha);
        write_seqcount_end(&hh->hh_lock);
        local_bh_enable();
    }
}

void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev)
{
    struct neigh_hash_table *nht = tbl->nht;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            if (dev && n->dev != dev) {
                np = &n->next;
                continue;
            }
            *np = n->next;
            write_lock(&n->lock);
            neigh_del_timer(n);
            n->dead = 1;
            if (atomic_read(&n->refcnt) != 1) {
                // Someone still uses it: make later sends go nowhere.
                __skb_queue_purge(&n->arp_queue);
                n->arp_queue_len_bytes = 0;
                n->output = neigh_blackhole_fn;
                if (n->nud_state & NUD_VALID)
                    n->nud_state = NUD_NOARP;
                else
                    n->nud_state = NUD_NONE;
            }
            write_unlock(&n->lock);
            neigh_cleanup_and_release(n);
        }
    }
}

u32 pneigh_hash(const void *pkey, int key_len)
{
    u32 hash_val;
    memcpy(&hash_val, static_cast<const u8 *>(pkey) + key_len - 4, 4);
    hash_val ^= (hash_val >> 16);
    hash_val ^= hash_val >> 8;
    hash_val ^= hash_val >> 4;
    hash_val &= PNEIGH_HASHMASK;
    return hash_val;
}

struct pneigh_entry *__pneigh_lookup_1(struct pneigh_entry *n, const void *pkey, int key_len,
                                       struct net_device *dev)
{
    for (; n; n = n->next)
        if (!memcmp(n->key, pkey, (size_t)key_len) && (n->dev == dev || !n->dev))
            return n;
    return nullptr;
}

int pneigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
    for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
        struct pneigh_entry **np = &tbl->phash_buckets[h];
        struct pneigh_entry *n;
        while ((n = *np) != nullptr) {
            if (!dev || n->dev == dev) {
                *np = n->next;
                if (tbl->pdestructor)
                    tbl->pdestructor(n);
                if (n->dev)
                    dev_put(n->dev);
                kfree(n);
                continue;
            }
            np = &n->next;
        }
    }
    return -ENOENT;
}

void pneigh_queue_purge(struct sk_buff_head *list)
{
    struct sk_buff *skb;
    while ((skb = skb_dequeue(list)) != nullptr) {
        dev_put(skb->dev);
        kfree_skb(skb);
    }
}

void neigh_periodic_work(struct work_struct *work)
{
    auto *tbl = container_of(to_delayed_work(work), struct neigh_table, gc_work);
    NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
    write_lock_bh(&tbl->lock);
    struct neigh_hash_table *nht = tbl->nht;
    // Reachable times are redrawn now and then, so that the hosts of a
    // link do not probe in step.
    if (time_after(jiffies, tbl->last_rand + 300 * HZ)) {
        tbl->last_rand = jiffies;
        struct neigh_parms *p;
        list_for_each_entry(p, &tbl->parms_list, list)
            p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
    }
    if (atomic_read(&tbl->entries) < tbl->gc_thresh1)
        goto out;
    for (u32 i = 0; i < (1u << nht->hash_shift); i++) {
        struct neighbour **np = &nht->hash_buckets[i];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            unsigned int state = n->nud_state;
            if (state & (NUD_PERMANENT | NUD_IN_TIMER)) {
                write_unlock(&n->lock);
                np = &n->next;
                continue;
            }
            if (time_before(n->used, n->confirmed))
                n->used = n->confirmed;
            if (atomic_read(&n->refcnt) == 1 &&
                (state == NUD_FAILED || time_after(jiffies, n->used + (unsigned long)n->parms->gc_stale_time))) {
                *np = n->next;
                n->dead = 1;
                write_unlock(&n->lock);
                neigh_cleanup_and_release(n);
                continue;
            }
            write_unlock(&n->lock);
            np = &n->next;
        }
        // The hash may grow while the lock is dropped.
        write_unlock_bh(&tbl->lock);
        cond_resched();
        write_lock_bh(&tbl->lock);
        nht = tbl->nht;
    }
out:
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.base_reachable_time >> 1);
    write_unlock_bh(&tbl->lock);
}

void neigh_proxy_process(unsigned long arg)
{
    auto *tbl = reinterpret_cast<struct neigh_table *>(arg);
    long sched_next = 0;
    unsigned long now = jiffies;
    struct sk_buff *skb, *n;
    spin_lock(&tbl->proxy_queue.lock);
    skb_queue_walk_safe(&tbl->proxy_queue, skb, n)
    {
        long tdif = (long)(NEIGH_CB(skb)->sched_next - now);
        if (tdif <= 0) {
            struct net_device *dev = skb->dev;
            __skb_unlink(skb, &tbl->proxy_queue);
            if (tbl->proxy_redo && netif_running(dev)) {
                rcu_read_lock();
                tbl->proxy_redo(skb);
                rcu_read_unlock();
            } else {
                kfree_skb(skb);
            }
            dev_put(dev);
        } else if (!sched_next || tdif < sched_next) {
            sched_next = tdif;
        }
    }
    del_timer(&tbl->proxy_timer);
    if (sched_next)
        mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

void neigh_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct neighbour, rcu)); }

void neigh_parms_destroy_rcu(struct rcu_head *head)
{
    auto *parms = container_of(head, struct neigh_parms, rcu_head);
    neigh_parms_put(parms);
}

}  // namespace

extern "C" {

int register_netevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long val, void *v)
{
    return atomic_notifier_call_chain(&netevent_notif_chain, val, v);
}

unsigned long neigh_rand_reach_time(unsigned long base)
{
    return base ? (prandom_u32() % base) + (base >> 1) : 0;
}

void neigh_parms_destroy(struct neigh_parms *parms) { kfree(parms); }

void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
    vx::write_guard_bh g(tbl->lock);
    neigh_flush_dev(tbl, dev);
}

int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
    write_lock_bh(&tbl->lock);
    neigh_flush_dev(tbl, dev);
    pneigh_ifdown(tbl, dev);
    write_unlock_bh(&tbl->lock);
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    return 0;
}

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    struct neighbour *ret = nullptr;
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    u32 hash_val = tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (struct neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        if (dev == n->dev && tbl->key_eq(n, pkey)) {
            if (atomic_inc_not_zero(&n->refcnt))
                ret = n;
            NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return ret;
}

struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *, const void *pkey)
{
    NEIGH_CACHE_STAT_INC(tbl, lookups);
    struct neighbour *ret = nullptr;
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    u32 hash_val = tbl->hash(pkey, nullptr, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (struct neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        if (!memcmp(n->primary_key, pkey, (size_t)tbl->key_len)) {
            if (atomic_inc_not_zero(&n->refcnt))
                ret = n;
            NEIGH_CACHE_STAT_INC(tbl, hits);
            break;
        }
    }
    rcu_read_unlock_bh();
    return ret;
}

struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref)
{
    int key_len = tbl->key_len;
    int error;
    struct neighbour *n1, *rc, *n = neigh_alloc(tbl, dev);
    if (!n)
        return static_cast<struct neighbour *>(ERR_PTR(-ENOBUFS));
    memcpy(n->primary_key, pkey, (size_t)key_len);
    n->dev = dev;
    dev_hold(dev);
    if (tbl->constructor && (error = tbl->constructor(n)) < 0) {
        rc = static_cast<struct neighbour *>(ERR_PTR(error));
        goto out_neigh_release;
    }
    if (dev->netdev_ops->ndo_neigh_construct) {
        error = dev->netdev_ops->ndo_neigh_construct(n);
        if (error < 0) {
            rc = static_cast<struct neighbour *>(ERR_PTR(error));
            goto out_neigh_release;
        }
    }
    // The constructor may have moved the entry to the device's set.
    if (n->parms->neigh_setup && (error = n->parms->neigh_setup(n)) < 0) {
        rc = static_cast<struct neighbour *>(ERR_PTR(error));
        goto out_neigh_release;
    }
    n->confirmed = jiffies - ((unsigned long)n->parms->base_reachable_time << 1);
    {
        write_lock_bh(&tbl->lock);
        struct neigh_hash_table *nht = tbl->nht;
        if (atomic_read(&tbl->entries) > (1 << nht->hash_shift))
            nht = neigh_hash_grow(tbl, nht->hash_shift + 1);
        u32 hash_val = tbl->hash(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
        if (n->parms->dead) {
            rc = static_cast<struct neighbour *>(ERR_PTR(-EINVAL));
            write_unlock_bh(&tbl->lock);
            goto out_neigh_release;
        }
        for (n1 = nht->hash_buckets[hash_val]; n1; n1 = n1->next) {
            if (dev == n1->dev && !memcmp(n1->primary_key, pkey, (size_t)key_len)) {
                if (want_ref)
                    neigh_hold(n1);
                rc = n1;
                write_unlock_bh(&tbl->lock);
                neigh_release(n);
                return rc;
            }
        }
        n->dead = 0;
        if (want_ref)
            neigh_hold(n);
        n->next = nht->hash_buckets[hash_val];
        rcu_assign_pointer(nht->hash_buckets[hash_val], n);
        write_unlock_bh(&tbl->lock);
        return n;
    }
out_neigh_release:
    neigh_release(n);
    return rc;
}

void neigh_destroy(struct neighbour *neigh)
{
    struct net_device *dev = neigh->dev;
    NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
    if (!neigh->dead) {
        printk(KERN_WARNING "neighbour: Destroying alive neighbour %p\n", neigh);
        dump_stack();
        return;
    }
    if (neigh_del_timer(neigh))
        printk(KERN_WARNING "neighbour: Impossible event\n");
    write_lock_bh(&neigh->lock);
    __skb_queue_purge(&neigh->arp_queue);
    write_unlock_bh(&neigh->lock);
    neigh->arp_queue_len_bytes = 0;
    if (dev->netdev_ops->ndo_neigh_destroy)
        dev->netdev_ops->ndo_neigh_destroy(neigh);
    dev_put(dev);
    neigh_parms_put(neigh->parms);
    atomic_dec(&neigh->tbl->entries);
    call_rcu_sched(&neigh->rcu, neigh_free_rcu);
}

void neigh_timer_handler(unsigned long arg)
{
    unsigned long now, next;
    auto *neigh = reinterpret_cast<struct neighbour *>(arg);
    unsigned int state;
    int notify = 0;
    write_lock(&neigh->lock);
    state = neigh->nud_state;
    now = jiffies;
    next = now + HZ;
    if (!(state & NUD_IN_TIMER))
        goto out;
    if (state & NUD_REACHABLE) {
        if (time_before_eq(now, neigh->confirmed + (unsigned long)neigh->parms->reachable_time)) {
            next = neigh->confirmed + (unsigned long)neigh->parms->reachable_time;
        } else if (time_before_eq(now, neigh->used + (unsigned long)neigh->parms->delay_first_probe_time)) {
            neigh->nud_state = NUD_DELAY;
            neigh->updated = jiffies;
            neigh->output = neigh->ops->output;
            next = now + (unsigned long)neigh->parms->delay_first_probe_time;
        } else {
            neigh->nud_state = NUD_STALE;
            neigh->updated = jiffies;
            neigh->output = neigh->ops->output;
            notify = 1;
        }
    } else if (state & NUD_DELAY) {
        if (time_before_eq(now, neigh->confirmed + (unsigned long)neigh->parms->delay_first_probe_time)) {
            neigh->nud_state = NUD_REACHABLE;
            neigh->updated = jiffies;
            neigh->output = neigh->ops->connected_output;
            notify = 1;
            next = neigh->confirmed + (unsigned long)neigh->parms->reachable_time;
        } else {
            neigh->nud_state = NUD_PROBE;
            neigh->updated = jiffies;
            atomic_set(&neigh->probes, 0);
            next = now + (unsigned long)neigh->parms->retrans_time;
        }
    } else {
        // NUD_PROBE or NUD_INCOMPLETE
        next = now + (unsigned long)neigh->parms->retrans_time;
    }
    if ((neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) && atomic_read(&neigh->probes) >= neigh_max_probes(neigh)) {
        neigh->nud_state = NUD_FAILED;
        notify = 1;
        neigh_invalidate(neigh);
        goto out;
    }
    if (neigh->nud_state & NUD_IN_TIMER) {
        if (time_before(next, jiffies + HZ / 2))
            next = jiffies + HZ / 2;
        if (!mod_timer(&neigh->timer, next))
            neigh_hold(neigh);
    }
    if (neigh->nud_state & (NUD_INCOMPLETE | NUD_PROBE)) {
        neigh_probe(neigh);  // releases the lock
        goto done;
    }
out:
    write_unlock(&neigh->lock);
done:
    if (notify)
        neigh_update_notify(neigh);
    neigh_release(neigh);
}

int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
    int rc;
    bool immediate_probe = false;
    write_lock_bh(&neigh->lock);
    rc = 0;
    if (neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
        goto out_unlock_bh;
    if (neigh->dead)
        goto out_dead;
    if (!(neigh->nud_state & (NUD_STALE | NUD_INCOMPLETE))) {
        if (neigh->parms->mcast_solicit + neigh->parms->app_solicit) {
            unsigned long next, now = jiffies;
            atomic_set(&neigh->probes, neigh->parms->ucast_solicit);
            neigh->nud_state = NUD_INCOMPLETE;
            neigh->updated = now;
            next = now + max((unsigned long)neigh->parms->retrans_time, (unsigned long)HZ / 2);
            neigh_add_timer(neigh, next);
            immediate_probe = true;
        } else {
            neigh->nud_state = NUD_FAILED;
            neigh->updated = jiffies;
            write_unlock_bh(&neigh->lock);
            kfree_skb(skb);
            return 1;
        }
    } else if (neigh->nud_state & NUD_STALE) {
        neigh->nud_state = NUD_DELAY;
        neigh->updated = jiffies;
        neigh_add_timer(neigh, jiffies + (unsigned long)neigh->parms->delay_first_probe_time);
    }
    if (neigh->nud_state == NUD_INCOMPLETE) {
        if (skb) {
            while (neigh->arp_queue_len_bytes + skb->truesize > (unsigned int)neigh->parms->unres_qlen_bytes) {
                struct sk_buff *buff = __skb_dequeue(&neigh->arp_queue);
                if (!buff)
                    break;
                neigh->arp_queue_len_bytes -= buff->truesize;
                kfree_skb(buff);
                NEIGH_CACHE_STAT_INC(neigh->tbl, unresolved_discards);
            }
            skb_dst_force_(skb);
            __skb_queue_tail(&neigh->arp_queue, skb);
            neigh->arp_queue_len_bytes += skb->truesize;
        }
        rc = 1;
    }
out_unlock_bh:
    if (immediate_probe)
        neigh_probe(neigh);
    else
        write_unlock(&neigh->lock);
    local_bh_enable();
    return rc;
out_dead:
    if (neigh->nud_state & NUD_STALE)
        goto out_unlock_bh;
    write_unlock_bh(&neigh->lock);
    kfree_skb(skb);
    return 1;
}

int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags)
{
    u8 old;
    int err;
    int notify = 0;
    struct net_device *dev;
    int update_isrouter = 0;
    write_lock_bh(&neigh->lock);
    dev = neigh->dev;
    old = neigh->nud_state;
    err = -EPERM;
    if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
        goto out;
    if (neigh->dead)
        goto out;
    if (!(new_state & NUD_VALID)) {
        neigh_del_timer(neigh);
        if (old & NUD_CONNECTED)
            neigh->output = neigh->ops->output;
        neigh->nud_state = new_state;
        err = 0;
        notify = old & NUD_VALID;
        if ((old & (NUD_INCOMPLETE | NUD_PROBE)) && (new_state & NUD_FAILED)) {
            neigh_invalidate(neigh);
            notify = 1;
        }
        goto out;
    }
    // Which address: the device's own kind, the given one or the known one.
    if (!dev->addr_len) {
        lladdr = neigh->ha;
    } else if (lladdr) {
        if ((old & NUD_VALID) && !memcmp(lladdr, neigh->ha, dev->addr_len))
            lladdr = neigh->ha;
    } else {
        err = -EINVAL;
        if (!(old & NUD_VALID))
            goto out;
        lladdr = neigh->ha;
    }
    if (new_state & NUD_CONNECTED)
        neigh->confirmed = jiffies;
    neigh->updated = jiffies;
    err = 0;
    update_isrouter = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
    if (old & NUD_VALID) {
        if (lladdr != neigh->ha && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
            update_isrouter = 0;
            if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
                lladdr = neigh->ha;
                new_state = NUD_STALE;
            } else {
                goto out;
            }
        } else {
            if (lladdr == neigh->ha && new_state == NUD_STALE &&
                ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED)))
                new_state = old;
        }
    }
    if (new_state != old) {
        neigh_del_timer(neigh);
        if (new_state & NUD_IN_TIMER)
            neigh_add_timer(neigh, jiffies + ((new_state & NUD_REACHABLE) ? (unsigned long)neigh->parms->reachable_time
                                                                          : 0));
        neigh->nud_state = new_state;
        notify = 1;
    }
    if (lladdr != neigh->ha) {
        write_seqcount_begin(&neigh->ha_lock);
        memcpy(&neigh->ha, lladdr, dev->addr_len);
        write_seqcount_end(&neigh->ha_lock);
        neigh_update_hhs(neigh);
        if (!(new_state & NUD_CONNECTED))
            neigh->confirmed = jiffies - ((unsigned long)neigh->parms->base_reachable_time << 1);
        notify = 1;
    }
    if (new_state == old)
        goto out;
    if (new_state & NUD_CONNECTED)
        neigh->output = neigh->ops->connected_output;
    else
        neigh->output = neigh->ops->output;
    if (!(old & NUD_VALID)) {
        // The address has just become known: send what waited for it.
        struct sk_buff *skb;
        while ((neigh->nud_state & NUD_VALID) && (skb = __skb_dequeue(&neigh->arp_queue)) != nullptr) {
            struct dst_entry *dst = skb_dst(skb);
            struct neighbour *n1 = neigh, *n2 = nullptr;
            write_unlock_bh(&neigh->lock);
            rcu_read_lock();
            // The route may name another neighbour by now (a changed
            // gateway): the packet goes where its route sends it.
            if (dst && dst->ops->neigh_lookup) {
                n2 = dst->ops->neigh_lookup(dst, skb, nullptr);
                if (IS_ERR(n2))
                    n2 = nullptr;
                if (n2)
                    n1 = n2;
            }
            n1->output(n1, skb);
            if (n2)
                neigh_release(n2);
            rcu_read_unlock();
            write_lock_bh(&neigh->lock);
        }
        __skb_queue_purge(&neigh->arp_queue);
        neigh->arp_queue_len_bytes = 0;
    }
out:
    if (update_isrouter)
        neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (neigh->flags | NTF_ROUTER) : (neigh->flags & ~NTF_ROUTER);
    write_unlock_bh(&neigh->lock);
    if (notify)
        neigh_update_notify(neigh);
    return err;
}

void __neigh_set_probe_once(struct neighbour *neigh)
{
    if (neigh->dead)
        return;
    neigh->updated = jiffies;
    if (!(neigh->nud_state & NUD_FAILED))
        return;
    neigh->nud_state = NUD_INCOMPLETE;
    atomic_set(&neigh->probes, neigh_max_probes(neigh));
    neigh_add_timer(neigh, jiffies + (unsigned long)neigh->parms->retrans_time);
}

struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev)
{
    struct neighbour *neigh = __neigh_lookup(tbl, saddr, dev, lladdr || !dev->addr_len);
    if (neigh)
        neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
    return neigh;
}

int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb)
{
    int rc = 0;
    if (!neigh_event_send(neigh, skb)) {
        struct net_device *dev = neigh->dev;
        unsigned int seq;
        int err;
        if (dev->header_ops->cache && !neigh->hh.hh_len)
            neigh_hh_init(neigh);
        do {
            __skb_pull(skb, (unsigned int)skb_network_offset(skb));
            seq = raw_seqcount_begin(&neigh->ha_lock);
            err = dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->ha, nullptr, skb->len);
        } while (read_seqcount_retry(&neigh->ha_lock, seq));
        if (err >= 0)
            rc = dev_queue_xmit(skb);
        else
            goto out_kfree_skb;
    }
    return rc;
out_kfree_skb:
    kfree_skb(skb);
    return -EINVAL;
}

int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb)
{
    struct net_device *dev = neigh->dev;
    unsigned int seq;
    int err;
    do {
        __skb_pull(skb, (unsigned int)skb_network_offset(skb));
        seq = raw_seqcount_begin(&neigh->ha_lock);
        err = dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->ha, nullptr, skb->len);
    } while (read_seqcount_retry(&neigh->ha_lock, seq));
    if (err >= 0)
        return dev_queue_xmit(skb);
    kfree_skb(skb);
    return -EINVAL;
}

int neigh_direct_output(struct neighbour *, struct sk_buff *skb) { return dev_queue_xmit(skb); }

int neigh_blackhole(struct neighbour *neigh, struct sk_buff *skb) { return neigh_blackhole_fn(neigh, skb); }

int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb)
{
    int err = -EAFNOSUPPORT;
    if (likely(index < NEIGH_NR_TABLES)) {
        struct neigh_table *tbl = neigh_tables[index];
        if (!tbl)
            goto out;
        struct neighbour *neigh = neigh_lookup(tbl, addr, dev);
        if (neigh)
            neigh_release(neigh);  // the caller's RCU section keeps it
        else
            neigh = __neigh_create(tbl, addr, dev, false);
        err = (int)PTR_ERR(neigh);
        if (IS_ERR(neigh))
            goto out_kfree_skb;
        err = neigh->output(neigh, skb);
    } else if (index == NEIGH_LINK_TABLE) {
        err = dev_hard_header(skb, dev, ntohs(skb->protocol), addr, nullptr, skb->len);
        if (err < 0)
            goto out_kfree_skb;
        err = dev_queue_xmit(skb);
    }
out:
    return err;
out_kfree_skb:
    kfree_skb(skb);
    goto out;
}

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
    unsigned long now = jiffies;
    // A zero delay answers at the next tick instead of dividing by zero.
    // The setting may be written meanwhile: test and divide by one reading.
    int delay = READ_ONCE(p->proxy_delay);
    unsigned long sched_next = now + (delay > 0 ? prandom_u32() % (unsigned)delay : 0);
    if ((int)skb_queue_len(&tbl->proxy_queue) > p->proxy_qlen) {
        kfree_skb(skb);
        return;
    }
    NEIGH_CB(skb)->sched_next = sched_next;
    NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
    spin_lock(&tbl->proxy_queue.lock);
    if (del_timer(&tbl->proxy_timer)) {
        if (time_before(tbl->proxy_timer.expires, sched_next))
            sched_next = tbl->proxy_timer.expires;
    }
    skb_dst_drop(skb);
    dev_hold(skb->dev);
    __skb_queue_tail(&tbl->proxy_queue, skb);
    mod_timer(&tbl->proxy_timer, sched_next);
    spin_unlock(&tbl->proxy_queue.lock);
}

struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *, const void *pkey,
                                     struct net_device *dev)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    return __pneigh_lookup_1(tbl->phash_buckets[hash_val], pkey, key_len, dev);
}

struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *, const void *pkey, struct net_device *dev,
                                   int creat)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    struct pneigh_entry *n;
    {
        vx::read_guard_bh g(tbl->lock);
        n = __pneigh_lookup_1(tbl->phash_buckets[hash_val], pkey, key_len, dev);
    }
    if (n || !creat)
        return n;
    ASSERT_RTNL();
    n = static_cast<struct pneigh_entry *>(kmalloc(sizeof(*n) + (size_t)key_len, GFP_KERNEL));
    if (!n)
        return nullptr;
    memcpy(n->key, pkey, (size_t)key_len);
    n->dev = dev;
    n->flags = 0;
    if (dev)
        dev_hold(dev);
    if (tbl->pconstructor && tbl->pconstructor(n)) {
        if (dev)
            dev_put(dev);
        kfree(n);
        return nullptr;
    }
    vx::write_guard_bh g(tbl->lock);
    n->next = tbl->phash_buckets[hash_val];
    tbl->phash_buckets[hash_val] = n;
    return n;
}

int pneigh_delete(struct neigh_table *tbl, struct net *, const void *pkey, struct net_device *dev)
{
    int key_len = tbl->key_len;
    u32 hash_val = pneigh_hash(pkey, key_len);
    struct pneigh_entry *n = nullptr;
    {
        vx::write_guard_bh g(tbl->lock);
        for (struct pneigh_entry **np = &tbl->phash_buckets[hash_val]; *np; np = &(*np)->next) {
            if (!memcmp((*np)->key, pkey, (size_t)key_len) && (*np)->dev == dev) {
                n = *np;
                *np = n->next;
                break;
            }
        }
    }
    if (!n)
        return -ENOENT;
    if (tbl->pdestructor)
        tbl->pdestructor(n);
    if (n->dev)
        dev_put(n->dev);
    kfree(n);
    return 0;
}

struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    auto *p = static_cast<struct neigh_parms *>(kmemdup(&tbl->parms, sizeof(struct neigh_parms), GFP_KERNEL));
    if (!p)
        return nullptr;
    p->tbl = tbl;
    atomic_set(&p->refcnt, 1);
    p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
    dev_hold(dev);
    p->dev = dev;
    p->sysctl_table = nullptr;
    p->dead = 0;
    if (ops->ndo_neigh_setup && ops->ndo_neigh_setup(dev, p)) {
        dev_put(dev);
        kfree(p);
        return nullptr;
    }
    {
        vx::write_guard_bh g(tbl->lock);
        list_add(&p->list, &tbl->parms.list);
    }
    p->data_state = 0;
    return p;
}

void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
    if (!parms || parms == &tbl->parms)
        return;
    {
        vx::write_guard_bh g(tbl->lock);
        list_del(&parms->list);
        parms->dead = 1;
    }
    if (parms->dev)
        dev_put(parms->dev);
    call_rcu_sched(&parms->rcu_head, neigh_parms_destroy_rcu);
}

void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    read_lock(&tbl->lock);
    for (u32 chain = 0; chain < (1u << nht->hash_shift); chain++)
        for (struct neighbour *n = nht->hash_buckets[chain]; n; n = n->next)
            cb(n, cookie);
    read_unlock(&tbl->lock);
    rcu_read_unlock_bh();
}

void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
    struct neigh_hash_table *nht = tbl->nht;
    for (u32 chain = 0; chain < (1u << nht->hash_shift); chain++) {
        struct neighbour **np = &nht->hash_buckets[chain];
        struct neighbour *n;
        while ((n = *np) != nullptr) {
            write_lock(&n->lock);
            int release = cb(n);
            if (release) {
                *np = n->next;
                n->dead = 1;
            } else {
                np = &n->next;
            }
            write_unlock(&n->lock);
            if (release)
                neigh_cleanup_and_release(n);
        }
    }
}

void neigh_table_init(int index, struct neigh_table *tbl)
{
    INIT_LIST_HEAD(&tbl->parms_list);
    list_add(&tbl->parms.list, &tbl->parms_list);
    atomic_set(&tbl->parms.refcnt, 1);
    tbl->parms.reachable_time = (int)neigh_rand_reach_time((unsigned long)tbl->parms.base_reachable_time);
    tbl->stats = static_cast<struct neigh_statistics *>(__alloc_percpu(sizeof(struct neigh_statistics), 8));
    if (!tbl->stats)
        panic("cannot create neighbour cache statistics");
    if (neigh_stat_proc_create(tbl))
        panic("cannot create neighbour proc dir entry");
    tbl->nht = neigh_hash_alloc(3);
    tbl->phash_buckets =
        static_cast<struct pneigh_entry **>(kzalloc((PNEIGH_HASHMASK + 1) * sizeof(struct pneigh_entry *), GFP_KERNEL));
    if (!tbl->nht || !tbl->phash_buckets)
        panic("cannot allocate neighbour cache hashes");
    if (!tbl->entry_size)
        tbl->entry_size = ALIGN((int)offsetof(struct neighbour, primary_key) + tbl->key_len, 8);
    else
        WARN_ON(tbl->entry_size % 8);
    rwlock_init(&tbl->lock);
    INIT_DEFERRABLE_WORK(&tbl->gc_work, neigh_periodic_work);
    queue_delayed_work(system_power_efficient_wq, &tbl->gc_work, (unsigned long)tbl->parms.reachable_time);
    setup_timer(&tbl->proxy_timer, neigh_proxy_process, reinterpret_cast<unsigned long>(tbl));
    skb_queue_head_init(&tbl->proxy_queue);
    tbl->last_flush = jiffies;
    tbl->last_rand = jiffies + (unsigned long)tbl->parms.reachable_time * 20;
    neigh_tables[index] = tbl;
}

int neigh_table_clear(int index, struct neigh_table *tbl)
{
    neigh_tables[index] = nullptr;
    cancel_delayed_work_sync(&tbl->gc_work);
    del_timer_sync(&tbl->proxy_timer);
    pneigh_queue_purge(&tbl->proxy_queue);
    neigh_ifdown(tbl, nullptr);
    if (atomic_read(&tbl->entries))
        printk(KERN_CRIT "neighbour: neighbour leakage\n");
    call_rcu(&tbl->nht->rcu, neigh_hash_free_rcu);
    tbl->nht = nullptr;
    kfree(tbl->phash_buckets);
    tbl->phash_buckets = nullptr;
    neigh_stat_proc_remove(tbl);
    free_percpu(tbl->stats);
    tbl->stats = nullptr;
    return 0;
}

}  // extern "C"
