// The peer records: an AVL tree per namespace, read without locks under
// RCU and changed under a sequence lock. Unused peers are collected by the
// lookups themselves along the path they walk, sooner as the tree grows;
// a whole discarded tree is freed by a worker once nothing holds it.
#include <net/inetpeer.h>

#include <vexlo/init.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm.h>
#include <vexlo/preempt.h>
#include <vexlo/sched.h>
#include <vexlo/seqcount.h>
#include <vexlo/slab.h>
#include <vexlo/workqueue.h>

#include "ipv4_internal.h"

namespace {

constexpr int PEER_MAXDEPTH = 40;  // enough for about 2^27 nodes
// Two records to a pair of cache lines on the 32-bit machine.
static_assert(sizeof(void *) != 4 || sizeof(struct inet_peer) == 128);

// The shared empty child: both links to itself, height 0.
struct inet_peer peer_fake_node;
#define peer_avl_empty (&peer_fake_node)
#define peer_avl_empty_rcu (&peer_fake_node)

struct kmem_cache *peer_cachep;

// Trees discarded whole, freed later by the worker (gc_lock, bottom
// halves off).
LIST_HEAD(gc_list);
DEFINE_SPINLOCK(gc_lock);
struct delayed_work gc_work;

void peer_fake_node_init()
{
    peer_fake_node.left = peer_fake_node.right = &peer_fake_node;
    peer_fake_node.height = 0;
}

int inetpeer_addr_cmp(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
    int n = a->family == 2 ? 1 : 4;
    for (int i = 0; i < n; i++) {
        if (a->a4[i] == b->a4[i])
            continue;
        return (u32)a->a4[i] < (u32)b->a4[i] ? -1 : 1;
    }
    return 0;
}

inline u32 node_height(const struct inet_peer *x) { return x->height; }

void inetpeer_gc_worker(struct work_struct *)
{
    struct inet_peer *p, *n, *c;
    LIST_HEAD(list);
    spin_lock_bh(&gc_lock);
    list_replace_init(&gc_list, &list);
    spin_unlock_bh(&gc_lock);
    if (list_empty(&list))
        return;
    list_for_each_entry_safe(p, n, &list, gc_link) {
        if (need_resched())
            cond_resched();
        c = p->left;
        if (c != peer_avl_empty) {
            list_add_tail(&c->gc_link, &list);
            p->left = peer_avl_empty;
        }
        c = p->right;
        if (c != peer_avl_empty) {
            list_add_tail(&c->gc_link, &list);
            p->right = peer_avl_empty;
        }
        n = list_entry(p->gc_link.next, struct inet_peer, gc_link);
        if (!atomic_read(&p->refcnt)) {
            list_del(&p->gc_link);
            kmem_cache_free(peer_cachep, p);
        }
    }
    if (list_empty(&list))
        return;
    spin_lock_bh(&gc_lock);
    list_splice(&list, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, 60 * HZ);
}

// The lock-free walk: the peer of daddr with a reference, or null.
struct inet_peer *lookup_rcu(const struct inetpeer_addr *daddr, struct inet_peer_base *base)
{
    struct inet_peer *u = rcu_dereference(base->root);
    int count = 0;
    while (u != peer_avl_empty) {
        int cmp = inetpeer_addr_cmp(daddr, &u->key);
        if (cmp == 0) {
            // A count of -1 marks a peer being removed: not revived.
            if (!atomic_add_unless(&u->refcnt, 1, -1))
                u = nullptr;
            return u;
        }
        u = cmp == -1 ? rcu_dereference(u->left) : rcu_dereference(u->right);
        if (unlikely(++count == PEER_MAXDEPTH))
            break;
    }
    return nullptr;
}

// The locked walk: records every child link followed on stack.
struct inet_peer *lookup(const struct inetpeer_addr *daddr, struct inet_peer ***stack, struct inet_peer ****stackptr,
                         struct inet_peer_base *base)
{
    struct inet_peer *u;
    struct inet_peer **v;
    *stackptr = stack;
    *(*stackptr)++ = &base->root;
    for (u = base->root; u != peer_avl_empty;) {
        int cmp = inetpeer_addr_cmp(daddr, &u->key);
        if (cmp == 0)
            return u;
        v = cmp == -1 ? &u->left : &u->right;
        *(*stackptr)++ = v;
        u = *v;
    }
    return nullptr;
}

// Rebalances along the recorded path, deepest first. Each node's parent
// link is written last so that lock-free readers always see a tree.
void peer_avl_rebalance(struct inet_peer ***stack, struct inet_peer ***stackend, struct inet_peer_base *)
{
    struct inet_peer **nodep, *node, *l, *r;
    u32 lh, rh;
    while (stackend > stack) {
        nodep = *--stackend;
        node = *nodep;
        l = node->left;
        r = node->right;
        lh = node_height(l);
        rh = node_height(r);
        if (lh > rh + 1) {
            struct inet_peer *ll = l->left, *lr = l->right;
            u32 lrh = node_height(lr);
            if (lrh <= node_height(ll)) {
                node->left = lr;
                node->height = lrh + 1;
                l->right = node;
                l->height = node->height + 1;
                rcu_assign_pointer(*nodep, l);
            } else {
                struct inet_peer *lrl = lr->left, *lrr = lr->right;
                node->left = lrr;
                node->height = rh + 1;
                l->right = lrl;
                l->height = rh + 1;
                lr->left = l;
                lr->right = node;
                lr->height = rh + 2;
                rcu_assign_pointer(*nodep, lr);
            }
        } else if (rh > lh + 1) {
            struct inet_peer *rr = r->right, *rl = r->left;
            u32 rlh = node_height(rl);
            if (rlh <= node_height(rr)) {
                node->right = rl;
                node->height = rlh + 1;
                r->left = node;
                r->height = node->height + 1;
                rcu_assign_pointer(*nodep, r);
            } else {
                struct inet_peer *rlr = rl->right, *rll = rl->left;
                node->right = rll;
                node->height = lh + 1;
                r->left = rlr;
                r->height = lh + 1;
                rl->right = r;
                rl->left = node;
                rl->height = lh + 2;
                rcu_assign_pointer(*nodep, rl);
            }
        } else {
            node->height = (lh > rh ? lh : rh) + 1;
        }
    }
}

void inetpeer_free_rcu(struct rcu_head *head)
{
    kmem_cache_free(peer_cachep, container_of(head, struct inet_peer, rcu));
}

void unlink_from_pool(struct inet_peer *p, struct inet_peer_base *base, struct inet_peer ***stack)
{
    struct inet_peer ***stackptr, ***delp;
    if (lookup(&p->key, stack, &stackptr, base) != p)
        BUG();
    delp = stackptr - 1;  // the link that points at p
    if (p->left == peer_avl_empty_rcu) {
        *delp[0] = p->right;
        --stackptr;
    } else {
        // The in-order predecessor takes p's place.
        struct inet_peer *t;
        struct inet_peer **v = &p->left;
        *stackptr++ = v;
        for (t = *v; t->right != peer_avl_empty;) {
            v = &t->right;
            *stackptr++ = v;
            t = *v;
        }
        // The link that held t now holds its left child and leaves the
        // path: rebalancing starts at t's old parent, so the shared empty
        // node is never given a height.
        **--stackptr = t->left;
        t->left = p->left;
        t->right = p->right;
        t->height = p->height;
        BUG_ON(delp[1] != &p->left);
        delp[1] = &t->left;  // the path now runs through t
        *delp[0] = t;
    }
    peer_avl_rebalance(stack, stackptr, base);
    base->total--;
    call_rcu_sched(&p->rcu, inetpeer_free_rcu);
}

// Collects unused peers on the recorded path; how many went.
int inet_peer_gc(struct inet_peer_base *base, struct inet_peer ***stack, struct inet_peer ***stackptr)
{
    struct inet_peer *p, *gchead = nullptr;
    u32 delta, ttl;
    int cnt = 0;
    if (base->total >= inet_peer_threshold)
        ttl = 0;
    else
        ttl = (u32)(inet_peer_maxttl -
                    (inet_peer_maxttl - inet_peer_minttl) / HZ * base->total / inet_peer_threshold * HZ);
    stackptr--;  // the last link is the empty end
    while (stackptr > stack) {
        stackptr--;
        p = **stackptr;
        if (atomic_read(&p->refcnt) == 0) {
            smp_rmb();
            delta = (u32)jiffies - p->release_time;
            if (delta >= ttl && atomic_cmpxchg(&p->refcnt, 0, -1) == 0) {
                p->remove_next = gchead;
                gchead = p;
            }
        }
    }
    while ((p = gchead) != nullptr) {
        gchead = p->remove_next;
        cnt++;
        unlink_from_pool(p, base, stack);
    }
    return cnt;
}

}  // namespace

extern "C" {

void __init inet_initpeers(void)
{
    // Fewer peers on a small box.
    if (totalram_pages <= 8192) {
        inet_peer_threshold >>= 1;
        if (totalram_pages <= 4096) {
            inet_peer_threshold >>= 1;
            if (totalram_pages <= 2048)
                inet_peer_threshold >>= 2;
        }
    }
    peer_fake_node_init();
    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
                                    nullptr);
    INIT_DEFERRABLE_WORK(&gc_work, inetpeer_gc_worker);
}

void inet_peer_base_init(struct inet_peer_base *base)
{
    base->root = peer_avl_empty_rcu;
    base->seq = 0;
    spin_lock_init(&base->lock);
    base->total = 0;
}

struct inet_peer_base *inet_peer_base_of(struct net *net) { return net->ipv4_peers; }

// A namespace's tree: made when it starts, discarded whole when it ends.
int ipv4_inetpeer_init(struct net *net)
{
    auto *bp = static_cast<struct inet_peer_base *>(kmalloc(sizeof(struct inet_peer_base), GFP_KERNEL));
    if (!bp)
        return -ENOMEM;
    inet_peer_base_init(bp);
    net->ipv4_peers = bp;
    return 0;
}

void ipv4_inetpeer_exit(struct net *net)
{
    struct inet_peer_base *bp = net->ipv4_peers;
    net->ipv4_peers = nullptr;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}

struct inet_peer *inet_getpeer(struct inet_peer_base *base, const struct inetpeer_addr *daddr, int create)
{
    struct inet_peer **stack[PEER_MAXDEPTH], ***stackptr;
    struct inet_peer *p;
    unsigned int sequence;
    int invalidated, gccnt = 0;

    rcu_read_lock();
    sequence = raw_seqcount_begin(&base->seq);
    p = lookup_rcu(daddr, base);
    invalidated = read_seqcount_retry(&base->seq, sequence);
    rcu_read_unlock();
    if (p)
        return p;
    // Not there, and no writer could have hidden it.
    if (!create && !invalidated)
        return nullptr;

    spin_lock_bh(&base->lock);
    write_seqcount_begin(&base->seq);
relookup:
    p = lookup(daddr, stack, &stackptr, base);
    if (p != nullptr) {
        atomic_inc(&p->refcnt);
        write_seqcount_end(&base->seq);
        spin_unlock_bh(&base->lock);
        return p;
    }
    if (!gccnt) {
        gccnt = inet_peer_gc(base, stack, stackptr);
        if (gccnt && create)
            goto relookup;
    }
    p = create ? static_cast<struct inet_peer *>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC)) : nullptr;
    if (p) {
        p->key = *daddr;
        atomic_set(&p->refcnt, 1);
        atomic_set(&p->frag_id, 0);
        p->metrics[0] = ~0u;  // the metrics are new
        p->tokens = 0;
        // The first token computation reaches its maximum.
        p->token_time = jiffies - 60 * HZ;
        INIT_LIST_HEAD(&p->gc_link);
        p->release_time = 0;
        p->left = p->right = peer_avl_empty_rcu;
        p->height = 1;
        rcu_assign_pointer(**--stackptr, p);
        peer_avl_rebalance(stack, stackptr, base);
        base->total++;
    }
    write_seqcount_end(&base->seq);
    spin_unlock_bh(&base->lock);
    return p;
}

void inet_putpeer(struct inet_peer *p)
{
    // The time is written before the count drops, for the collector.
    p->release_time = (u32)jiffies;
    smp_mb__before_atomic();
    atomic_dec(&p->refcnt);
}

bool inet_peer_xrlim_allow(struct inet_peer *peer, int timeout)
{
    if (!peer)
        return true;
    unsigned long now = jiffies;
    unsigned long token = peer->tokens;
    token += now - peer->token_time;
    peer->token_time = now;
    if (token > (unsigned long)(6 * timeout))
        token = (unsigned long)(6 * timeout);
    bool rc = false;
    if (token >= (unsigned long)timeout) {
        token -= (unsigned long)timeout;
        rc = true;
    }
    peer->tokens = (u32)token;
    return rc;
}

namespace {
void inetpeer_inval_rcu(struct rcu_head *head)
{
    struct inet_peer *p = container_of(head, struct inet_peer, gc_rcu);
    spin_lock_bh(&gc_lock);
    list_add_tail(&p->gc_link, &gc_list);
    spin_unlock_bh(&gc_lock);
    schedule_delayed_work(&gc_work, 60 * HZ);
}
}  // namespace

void inetpeer_invalidate_tree(struct inet_peer_base *base)
{
    spin_lock_bh(&base->lock);
    write_seqcount_begin(&base->seq);
    struct inet_peer *root = base->root;
    if (root != peer_avl_empty) {
        base->root = peer_avl_empty_rcu;
        base->total = 0;
        call_rcu_sched(&root->gc_rcu, inetpeer_inval_rcu);
    }
    write_seqcount_end(&base->seq);
    spin_unlock_bh(&base->lock);
}

}  // extern "C"
