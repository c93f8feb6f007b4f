/* Fragment queues: one queue per datagram being reassembled, kept in a
 * fixed keyed hash shared by every namespace of a family, with a memory
 * budget per namespace and a background evictor. A family embeds
 * `frag_queue` at the start of its own queue record. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/percpu_counter.h>
#include <vexlo/skbuff.h>
#include <vexlo/spinlock.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

struct net;
struct kmem_cache;

/* Per namespace and family: the memory charged to its queues and the
 * thresholds that bound it. */
struct netns_frags {
    struct percpu_counter mem;  // bytes; folded in batches of FRAG_MEM_BATCH
    int timeout;                // jiffies
    int high_thresh;            // no new queue above this
    int low_thresh;             // the evictor works down to this
};

enum {
    INET_FRAG_FIRST_IN = 0x01,
    INET_FRAG_LAST_IN = 0x02,
    INET_FRAG_COMPLETE = 0x04,  // unlinked; takes no more fragments
    INET_FRAG_EVICTED = 0x08,   // taken off its chain by the evictor
};

struct frag_queue {
    spinlock_t lock;  // guards the fragment list, lengths and flags
    struct timer_list timer;
    struct hlist_node list;  // in its bucket's chain (bucket lock)
    atomic_t refcnt;
    struct sk_buff *fragments;  // ordered by offset, linked through next
    struct sk_buff *fragments_tail;
    s64 stamp;
    int len;   // datagram length as far as known
    int meat;  // payload bytes held
    u8 flags;
    u16 max_size;  // largest fragment seen with don't-fragment set
    struct netns_frags *net;
};

#define INETFRAGS_HASHSZ 1024
#define INETFRAGS_MAXDEPTH 128
#define INETFRAGS_EVICT_BUCKETS 128
#define INETFRAGS_EVICT_MAX 512
#define INETFRAGS_MIN_REBUILD_INTERVAL (5 * HZ)
#define FRAG_MEM_BATCH 130000

struct inet_frag_bucket {
    struct hlist_head chain;
    spinlock_t chain_lock;  // guards chain
};

struct inet_frags {
    struct inet_frag_bucket hash[INETFRAGS_HASHSZ];
    struct work_struct frags_work;
    unsigned int next_bucket;  // where the evictor resumes
    unsigned long last_rebuild_jiffies;
    bool rebuild;
    u32 rnd;              // hash key, under rnd_seq
    unsigned int rnd_seq;  // sequence count of rnd (written by the worker alone)
    int qsize;
    unsigned int (*hashfn)(const struct frag_queue *q);
    void (*constructor)(struct frag_queue *q, const void *arg);
    void (*destructor)(struct frag_queue *q);
    void (*skb_free)(struct sk_buff *skb);
    bool (*match)(const struct frag_queue *q, const void *arg);
    void (*frag_expire)(unsigned long data);
    struct kmem_cache *frags_cachep;
    const char *frags_cache_name;
};

__BEGIN_C
[[nodiscard]] int inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
void inet_frags_init_net(struct netns_frags *nf);
void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f);
struct frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key, unsigned int hash);
void inet_frag_kill(struct frag_queue *q, struct inet_frags *f);
void inet_frag_destroy(struct frag_queue *q, struct inet_frags *f);
void inet_frag_maybe_warn_overflow(struct frag_queue *q, const char *prefix);
__END_C

static inline void inet_frag_put(struct frag_queue *q, struct inet_frags *f)
{
    if (atomic_dec_and_test(&q->refcnt))
        inet_frag_destroy(q, f);
}
static inline bool inet_frag_evicting(const struct frag_queue *q) { return !hlist_unhashed(&q->list); }

/* Approximate memory in use (no fold of the per-processor deltas). */
static inline int frag_mem_limit(struct netns_frags *nf) { return (int)percpu_counter_read(&nf->mem); }
static inline void sub_frag_mem_limit(struct netns_frags *nf, int i)
{
    __percpu_counter_add(&nf->mem, -i, FRAG_MEM_BATCH);
}
static inline void add_frag_mem_limit(struct netns_frags *nf, int i)
{
    __percpu_counter_add(&nf->mem, i, FRAG_MEM_BATCH);
}
static inline int sum_frag_mem_limit(struct netns_frags *nf)
{
    return (int)percpu_counter_sum_positive(&nf->mem);
}
