/* Neighbour tables: per-protocol maps from a next-hop protocol address on
 * one device to the link-layer address frames for it carry, with the
 * reachability state that decides whether a packet can go out at once.
 * The IPv4 table is ARP's (net/ipv4/arp.cpp). */
#pragma once

#include <net/route.h>
#include <uapi/asm/neighbour.h>
#include <vexlo/irqflags.h>
#include <vexlo/list.h>
#include <vexlo/rcupdate.h>
#include <vexlo/seq_file_net.h>
#include <vexlo/seqcount.h>
#include <vexlo/skbuff.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/sysctl.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

struct seq_file;
struct ctl_table;
struct notifier_block;

/* Indexes of the tunables that follow the table default until written. */
enum {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_MCAST_REPROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
    NEIGH_VAR_DATA_MAX,
};

struct neigh_table;
struct neighbour;

struct neigh_parms {
    struct net_device *dev;  // null for the table defaults; holds a reference
    struct list_head list;   // in tbl->parms_list, under tbl->lock
    int (*neigh_setup)(struct neighbour *);
    void (*neigh_cleanup)(struct neighbour *);
    struct neigh_table *tbl;
    void *sysctl_table;
    int dead;
    atomic_t refcnt;
    struct rcu_head rcu_head;
    int reachable_time;
    int mcast_solicit;
    int ucast_solicit;
    int app_solicit;
    int mcast_resolicit;
    int retrans_time;
    int base_reachable_time;
    int delay_first_probe_time;
    int gc_stale_time;
    int unres_qlen_bytes;
    int proxy_qlen;
    int anycast_delay;
    int proxy_delay;
    int locktime;
    unsigned long data_state;  // one bit per NEIGH_VAR_ value written on this set
};

struct neigh_statistics {
    unsigned long allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
        periodic_gc_runs, forced_gc_runs, unresolved_discards;
};

/* Counted from process context and from softirqs on the same processor:
 * interrupts stay off across the read-modify-write so neither loses a count. */
#define NEIGH_CACHE_STAT_INC(tbl, field)             \
    do {                                             \
        vx::irq_guard irqs_off_;                     \
        this_cpu_ptr((tbl)->stats)->field++;         \
    } while (0)

#define HH_DATA_MOD 16
#define HH_DATA_ALIGN(len) (((len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1))
#define HH_DATA_OFF(len) (HH_DATA_MOD - (((len) - 1) & (HH_DATA_MOD - 1)) - 1)
#define HH_DATA_MAX 96

struct hh_cache {
    u16 hh_len;
    unsigned int hh_lock;  // sequence count; writers hold the entry's lock
    unsigned long hh_data[HH_DATA_MAX / sizeof(unsigned long)];
};

struct neigh_ops {
    int family;
    void (*solicit)(struct neighbour *, struct sk_buff *);
    void (*error_report)(struct neighbour *, struct sk_buff *);
    int (*output)(struct neighbour *, struct sk_buff *);
    int (*connected_output)(struct neighbour *, struct sk_buff *);
};

struct neighbour {
    struct neighbour *next;  // hash chain, RCU
    struct neigh_table *tbl;
    struct neigh_parms *parms;
    unsigned long confirmed;
    unsigned long updated;
    rwlock_t lock;  // guards the fields below it
    atomic_t refcnt;
    struct sk_buff_head arp_queue;
    unsigned int arp_queue_len_bytes;
    struct timer_list timer;
    unsigned long used;
    atomic_t probes;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 dead;
    unsigned int ha_lock;  // sequence count over ha
    unsigned char ha[32] __aligned(8);
    struct hh_cache hh;
    int (*output)(struct neighbour *, struct sk_buff *);
    const struct neigh_ops *ops;
    struct rcu_head rcu;
    struct net_device *dev;
    u8 primary_key[0] __aligned(4);
};

struct neigh_hash_table {
    struct neighbour **hash_buckets;
    unsigned int hash_shift;
    u32 hash_rnd[4];
    struct rcu_head rcu;
};

struct pneigh_entry {
    struct pneigh_entry *next;
    struct net_device *dev;
    u8 flags;
    u8 key[0] __aligned(4);
};

#define PNEIGH_HASHMASK 0xF

struct neigh_table {
    int family;
    int entry_size;
    int key_len;
    u16 protocol;  // network order
    u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
    bool (*key_eq)(const struct neighbour *, const void *pkey);
    int (*constructor)(struct neighbour *);
    int (*pconstructor)(struct pneigh_entry *);
    void (*pdestructor)(struct pneigh_entry *);
    void (*proxy_redo)(struct sk_buff *skb);
    const char *id;
    struct neigh_parms parms;
    struct list_head parms_list;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_flush;
    struct delayed_work gc_work;
    struct timer_list proxy_timer;
    struct sk_buff_head proxy_queue;
    atomic_t entries;
    rwlock_t lock;  // the hash structure and the proxy hash
    unsigned long last_rand;
    struct neigh_statistics *stats;  // per processor
    struct neigh_hash_table *nht;    // RCU
    struct pneigh_entry **phash_buckets;
};

enum {
    NEIGH_ARP_TABLE = 0,
    NEIGH_ND_TABLE = 1,
    NEIGH_DN_TABLE = 2,
    NEIGH_NR_TABLES,
    NEIGH_LINK_TABLE = NEIGH_NR_TABLES,
};

#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ISROUTER 0x40000000
#define NEIGH_UPDATE_F_ADMIN 0x80000000

#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)

/* What a packet waiting in a proxy queue carries in its control area. */
struct neighbour_cb {
    unsigned long sched_next;
    unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) (reinterpret_cast<struct neighbour_cb *>((skb)->cb))

/* Walk state of a listing over a table. */
struct neigh_seq_state {
    struct seq_net_private p;
    struct neigh_table *tbl;
    struct neigh_hash_table *nht;
    void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
    unsigned int bucket;
    unsigned int flags;
};
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004

#define NETEVENT_NEIGH_UPDATE 1

__BEGIN_C
extern struct neigh_table *neigh_tables[NEIGH_NR_TABLES];
void neigh_table_init(int index, struct neigh_table *tbl);
int neigh_table_clear(int index, struct neigh_table *tbl);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref);
void neigh_destroy(struct neighbour *neigh);
void neigh_parms_destroy(struct neigh_parms *parms);
int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb);
int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags);
void __neigh_set_probe_once(struct neighbour *neigh);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *neigh, struct sk_buff *skb);
int neigh_xmit(int index, struct net_device *dev, const void *addr, struct sk_buff *skb);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev);
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
unsigned long neigh_rand_reach_time(unsigned long base);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);
struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
                                   struct net_device *dev, int creat);
struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
                                     struct net_device *dev);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *key, struct net_device *dev);
void neigh_app_ns(struct neighbour *n);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler);
void neigh_sysctl_unregister(struct neigh_parms *p);
void __neigh_notify(struct neighbour *n, int type, int flags);
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);
__END_C

static inline void neigh_parms_put(struct neigh_parms *parms)
{
    if (atomic_dec_and_test(&parms->refcnt))
        neigh_parms_destroy(parms);
}
static inline struct neigh_parms *neigh_parms_clone(struct neigh_parms *parms)
{
    atomic_inc(&parms->refcnt);
    return parms;
}
static inline void neigh_hold(struct neighbour *n) { atomic_inc(&n->refcnt); }
static inline void neigh_release(struct neighbour *n)
{
    if (atomic_dec_and_test(&n->refcnt))
        neigh_destroy(n);
}
static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}
static inline struct neighbour *__neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
                                               int creat)
{
    struct neighbour *n = neigh_lookup(tbl, pkey, dev);
    if (n || !creat)
        return n;
    n = neigh_create(tbl, pkey, dev);
    return IS_ERR(n) ? nullptr : n;
}
static inline u32 neigh_key_hash_shift(u32 hash, unsigned int shift) { return hash >> (32 - shift); }

/* Result 0: send now; 1: the packet waits for resolution or was dropped. */
static inline int neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
    unsigned long now = jiffies;
    if (READ_ONCE(neigh->used) != now)
        WRITE_ONCE(neigh->used, now);
    if (!(READ_ONCE(neigh->nud_state) & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(neigh, skb);
    return 0;
}

/* The connected path: the cached header copied in front of the packet. */
static inline int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
    unsigned int seq, hh_len;
    do {
        seq = raw_seqcount_begin(&hh->hh_lock);
        hh_len = hh->hh_len;
        if (likely(hh_len <= HH_DATA_MOD)) {
            memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
        } else {
            unsigned int hh_alen = HH_DATA_ALIGN(hh_len);
            memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        }
    } while (read_seqcount_retry(&hh->hh_lock, seq));
    skb_push(skb, hh_len);
    return dev_queue_xmit(skb);
}

static inline int neigh_output(struct neighbour *n, struct sk_buff *skb)
{
    const struct hh_cache *hh = &n->hh;
    if ((READ_ONCE(n->nud_state) & NUD_CONNECTED) && hh->hh_len)
        return neigh_hh_output(hh, skb);
    return n->output(n, skb);
}

/* Scoped holds of a table or entry lock with bottom halves off. */
namespace vx {
class write_guard_bh {
  public:
    explicit write_guard_bh(rwlock_t &l) : l_(l) { write_lock_bh(&l_); }
    ~write_guard_bh() { write_unlock_bh(&l_); }
    write_guard_bh(const write_guard_bh &) = delete;
    write_guard_bh &operator=(const write_guard_bh &) = delete;

  private:
    rwlock_t &l_;
};
class read_guard_bh {
  public:
    explicit read_guard_bh(rwlock_t &l) : l_(l) { read_lock_bh(&l_); }
    ~read_guard_bh() { read_unlock_bh(&l_); }
    read_guard_bh(const read_guard_bh &) = delete;
    read_guard_bh &operator=(const read_guard_bh &) = delete;

  private:
    rwlock_t &l_;
};
}  // namespace vx
