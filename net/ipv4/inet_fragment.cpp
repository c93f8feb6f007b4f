// The family-independent side of reassembly: the keyed hash of fragment
// queues, their references and timers, the per-namespace memory budget,
// the evictor that frees queues when memory runs high, and the rebuild of
// the hash key when chains grow too long.
#include <net/inet_frag.h>

#include <asm/processor.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/netdevice.h>
#include <vexlo/preempt.h>
#include <vexlo/random.h>
#include <vexlo/seqcount.h>
#include <vexlo/slab.h>

namespace {

// The bucket of a queue, locked, under a hash key that did not change
// while it was computed.
struct inet_frag_bucket *get_frag_bucket_locked(struct frag_queue *fq, struct inet_frags *f)
{
    for (;;) {
        unsigned int seq = READ_ONCE(f->rnd_seq);
        if (seq & 1) {
            cpu_relax();
            continue;
        }
        smp_rmb();
        unsigned int hash = f->hashfn(fq) & (INETFRAGS_HASHSZ - 1);
        struct inet_frag_bucket *hb = &f->hash[hash];
        spin_lock(&hb->chain_lock);
        if (!read_seqcount_retry(&f->rnd_seq, seq))
            return hb;
        spin_unlock(&hb->chain_lock);
    }
}

bool inet_fragq_should_evict(struct frag_queue *q)
{
    return q->net->low_thresh == 0 || frag_mem_limit(q->net) >= q->net->low_thresh;
}

unsigned int inet_evict_bucket(struct inet_frags *f, struct inet_frag_bucket *hb)
{
    struct frag_queue *fq;
    struct hlist_node *n;
    unsigned int evicted = 0;
    HLIST_HEAD(expired);
again:
    spin_lock(&hb->chain_lock);
    hlist_for_each_entry_safe(fq, n, &hb->chain, list) {
        if (!inet_fragq_should_evict(fq))
            continue;
        if (!del_timer(&fq->timer)) {
            // The expiry runs right now: let it finish, then look again.
            atomic_inc(&fq->refcnt);
            spin_unlock(&hb->chain_lock);
            del_timer_sync(&fq->timer);
            inet_frag_put(fq, f);
            goto again;
        }
        fq->flags |= INET_FRAG_EVICTED;
        hlist_del(&fq->list);
        hlist_add_head(&fq->list, &expired);
        ++evicted;
    }
    spin_unlock(&hb->chain_lock);
    // The expiry takes the queue's lock and kills it; the chain no longer
    // holds it, so kill leaves the bucket alone.
    hlist_for_each_entry_safe(fq, n, &expired, list) {
        hlist_del_init(&fq->list);
        f->frag_expire(reinterpret_cast<unsigned long>(fq));
    }
    return evicted;
}

bool inet_frag_may_rebuild(struct inet_frags *f)
{
    return time_after(jiffies, f->last_rebuild_jiffies + INETFRAGS_MIN_REBUILD_INTERVAL);
}

void inet_frag_secret_rebuild(struct inet_frags *f)
{
    local_bh_disable();
    write_seqcount_begin(&f->rnd_seq);
    if (inet_frag_may_rebuild(f)) {
        get_random_bytes(&f->rnd, sizeof(u32));
        for (unsigned int i = 0; i < INETFRAGS_HASHSZ; i++) {
            struct inet_frag_bucket *hb = &f->hash[i];
            struct frag_queue *q;
            struct hlist_node *n;
            spin_lock(&hb->chain_lock);
            hlist_for_each_entry_safe(q, n, &hb->chain, list) {
                unsigned int hval = f->hashfn(q) & (INETFRAGS_HASHSZ - 1);
                if (hval != i) {
                    struct inet_frag_bucket *hb_dest = &f->hash[hval];
                    hlist_del(&q->list);
                    // The only place two bucket locks are held at once.
                    spin_lock(&hb_dest->chain_lock);
                    hlist_add_head(&q->list, &hb_dest->chain);
                    spin_unlock(&hb_dest->chain_lock);
                }
            }
            spin_unlock(&hb->chain_lock);
        }
        f->rebuild = false;
        f->last_rebuild_jiffies = jiffies;
    }
    write_seqcount_end(&f->rnd_seq);
    local_bh_enable();
}

void inet_frag_schedule_worker(struct inet_frags *f)
{
    if (!work_pending(&f->frags_work))
        schedule_work(&f->frags_work);
}

void inet_frag_worker(struct work_struct *work)
{
    auto *f = container_of(work, struct inet_frags, frags_work);
    unsigned int budget = INETFRAGS_EVICT_BUCKETS;
    unsigned int evicted = 0;
    local_bh_disable();
    unsigned int i = f->next_bucket;
    for (; evicted <= INETFRAGS_EVICT_MAX && budget; --budget) {
        evicted += inet_evict_bucket(f, &f->hash[i]);
        i = (i + 1) & (INETFRAGS_HASHSZ - 1);
    }
    f->next_bucket = i;
    local_bh_enable();
    if (f->rebuild && inet_frag_may_rebuild(f))
        inet_frag_secret_rebuild(f);
}

struct frag_queue *inet_frag_intern(struct netns_frags *nf, struct frag_queue *qp_in, struct inet_frags *f,
                                    void *arg)
{
    struct inet_frag_bucket *hb = get_frag_bucket_locked(qp_in, f);
    struct frag_queue *qp;
    hlist_for_each_entry(qp, &hb->chain, list) {
        if (qp->net == nf && f->match(qp, arg)) {
            // Another processor made the same queue meanwhile: use its.
            atomic_inc(&qp->refcnt);
            spin_unlock(&hb->chain_lock);
            qp_in->flags |= INET_FRAG_COMPLETE;
            inet_frag_put(qp_in, f);
            return qp;
        }
    }
    qp = qp_in;
    if (!mod_timer(&qp->timer, jiffies + (unsigned long)nf->timeout))
        atomic_inc(&qp->refcnt);
    atomic_inc(&qp->refcnt);
    hlist_add_head(&qp->list, &hb->chain);
    spin_unlock(&hb->chain_lock);
    return qp;
}

struct frag_queue *inet_frag_alloc(struct netns_frags *nf, struct inet_frags *f, void *arg)
{
    if (frag_mem_limit(nf) > nf->high_thresh) {
        inet_frag_schedule_worker(f);
        return nullptr;
    }
    auto *q = static_cast<struct frag_queue *>(kmem_cache_zalloc(f->frags_cachep, GFP_ATOMIC));
    if (!q)
        return nullptr;
    q->net = nf;
    f->constructor(q, arg);
    add_frag_mem_limit(nf, f->qsize);
    setup_timer(&q->timer, f->frag_expire, reinterpret_cast<unsigned long>(q));
    spin_lock_init(&q->lock);
    atomic_set(&q->refcnt, 1);
    return q;
}

}  // namespace

extern "C" {

int inet_frags_init(struct inet_frags *f)
{
    INIT_WORK(&f->frags_work, inet_frag_worker);
    for (auto &hb : f->hash) {
        spin_lock_init(&hb.chain_lock);
        INIT_HLIST_HEAD(&hb.chain);
    }
    f->rnd_seq = 0;
    f->last_rebuild_jiffies = 0;
    f->rebuild = false;
    f->next_bucket = 0;
    f->frags_cachep = kmem_cache_create(f->frags_cache_name, (size_t)f->qsize, 0, 0, nullptr);
    return f->frags_cachep ? 0 : -ENOMEM;
}

void inet_frags_fini(struct inet_frags *f)
{
    cancel_work_sync(&f->frags_work);
    kmem_cache_destroy(f->frags_cachep);
}

void inet_frags_init_net(struct netns_frags *nf)
{
    (void)percpu_counter_init(&nf->mem, 0, GFP_KERNEL);
}

void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f)
{
    nf->low_thresh = 0;
    for (;;) {
        unsigned int seq = raw_seqcount_begin(&f->rnd_seq);
        local_bh_disable();
        for (auto &hb : f->hash)
            inet_evict_bucket(f, &hb);
        local_bh_enable();
        if (!read_seqcount_retry(&f->rnd_seq, seq))
            break;
    }
    percpu_counter_destroy(&nf->mem);
}

struct frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key, unsigned int hash)
{
    if (frag_mem_limit(nf) > nf->low_thresh)
        inet_frag_schedule_worker(f);
    hash &= INETFRAGS_HASHSZ - 1;
    struct inet_frag_bucket *hb = &f->hash[hash];
    int depth = 0;
    {
        vx::spin_guard g(hb->chain_lock);
        struct frag_queue *q;
        hlist_for_each_entry(q, &hb->chain, list) {
            if (q->net == nf && f->match(q, key)) {
                atomic_inc(&q->refcnt);
                return q;
            }
            depth++;
        }
    }
    if (depth <= INETFRAGS_MAXDEPTH) {
        struct frag_queue *q = inet_frag_alloc(nf, f, key);
        return q ? inet_frag_intern(nf, q, f, key) : nullptr;
    }
    if (inet_frag_may_rebuild(f)) {
        if (!f->rebuild)
            f->rebuild = true;
        inet_frag_schedule_worker(f);
    }
    return static_cast<struct frag_queue *>(ERR_PTR(-ENOBUFS));
}

void inet_frag_kill(struct frag_queue *fq, struct inet_frags *f)
{
    if (del_timer(&fq->timer))
        atomic_dec(&fq->refcnt);
    if (!(fq->flags & INET_FRAG_COMPLETE)) {
        struct inet_frag_bucket *hb = get_frag_bucket_locked(fq, f);
        // The evictor already took it off the chain (and holds it on its
        // private list, which it clears before calling the expiry).
        if (!(fq->flags & INET_FRAG_EVICTED))
            hlist_del(&fq->list);
        spin_unlock(&hb->chain_lock);
        atomic_dec(&fq->refcnt);
        fq->flags |= INET_FRAG_COMPLETE;
    }
}

void inet_frag_destroy(struct frag_queue *q, struct inet_frags *f)
{
    WARN_ON(!(q->flags & INET_FRAG_COMPLETE));
    WARN_ON(del_timer(&q->timer) != 0);
    struct sk_buff *fp = q->fragments;
    struct netns_frags *nf = q->net;
    unsigned int sum_truesize = 0;
    while (fp) {
        struct sk_buff *xp = fp->next;
        sum_truesize += fp->truesize;
        if (f->skb_free)
            f->skb_free(fp);
        kfree_skb(fp);
        fp = xp;
    }
    sub_frag_mem_limit(nf, (int)sum_truesize + f->qsize);
    if (f->destructor)
        f->destructor(q);
    kmem_cache_free(f->frags_cachep, q);
}

void inet_frag_maybe_warn_overflow(struct frag_queue *q, const char *)
{
    // The chain-length refusal is rate-limited like other network
    // messages but says nothing: the counters tell the story.
    if (PTR_ERR(q) == -ENOBUFS)
        (void)net_ratelimit();
}

}  // extern "C"
