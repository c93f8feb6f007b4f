// The TCP metrics cache: what earlier connections learned about a peer
// (RTT, its variation, ssthresh, cwnd, reordering, the peer's last
// timestamp and Fast Open data), kept per local and remote address pair in
// one hash table, used to start new connections from it and written back
// when they end.
#include "ipv4_internal.h"

#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/seqcount.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/time.h>
#include <vexlo/vmalloc.h>

enum tcp_metric_index {
    TCP_METRIC_RTT,
    TCP_METRIC_RTTVAR,
    TCP_METRIC_SSTHRESH,
    TCP_METRIC_CWND,
    TCP_METRIC_REORDERING,
    TCP_METRIC_MAX_KERNEL,
};

struct inetpeer_addr {
    u32 a[4];  // IPv4 uses the first word
    u16 family;
};

struct tcp_fastopen_metrics {
    u16 mss;
    u16 syn_loss : 10, try_exp : 2;
    unsigned long last_syn_loss;
    struct tcp_fastopen_cookie cookie;
};

struct tcp_metrics_entry {
    struct tcp_metrics_entry *tcpm_next;  // bucket chain, under RCU
    struct inetpeer_addr tcpm_saddr;
    struct inetpeer_addr tcpm_daddr;
    unsigned long tcpm_stamp;
    u32 tcpm_ts;
    u32 tcpm_ts_stamp;
    u32 tcpm_lock;
    u32 tcpm_vals[TCP_METRIC_MAX_KERNEL];
    struct tcp_fastopen_metrics tcpm_fastopen;
    struct rcu_head rcu_head;
};

struct tcpm_hash_bucket {
    struct tcp_metrics_entry *chain;
};

namespace {

constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
constexpr unsigned long TCP_TIMEOUT_FALLBACK = 3 * HZ;
constexpr u32 USEC_PER_MS = 1000;

unsigned int order_base_2(unsigned int n)
{
    unsigned int log = 0;
    while ((1u << log) < n)
        log++;
    return log;
}

struct tcpm_hash_bucket *tcp_metrics_hash;
unsigned int tcp_metrics_hash_log;
unsigned int tcpmhash_entries;

DEFINE_SPINLOCK(tcp_metrics_lock);  // serialises changes to tcp_metrics_hash
DEFINE_SPINLOCK(fastopen_lock);     // writers of every entry's Fast Open data
unsigned int fastopen_seq;          // readers of the Fast Open data retry on it

// Holds the cache lock with softirqs off.
class metrics_guard {
  public:
    metrics_guard() { spin_lock_bh(&tcp_metrics_lock); }
    ~metrics_guard() { spin_unlock_bh(&tcp_metrics_lock); }
    metrics_guard(const metrics_guard &) = delete;
    metrics_guard &operator=(const metrics_guard &) = delete;
};

bool tcp_metric_locked(const struct tcp_metrics_entry *tm, int idx) { return tm->tcpm_lock & (1u << idx); }
u32 tcp_metric_get(const struct tcp_metrics_entry *tm, int idx) { return tm->tcpm_vals[idx]; }
void tcp_metric_set(struct tcp_metrics_entry *tm, int idx, u32 val) { tm->tcpm_vals[idx] = val; }

bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
    return dst_metric(dst, RTAX_LOCK) & (1u << metric);
}

bool addr_same(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
    if (a->family != b->family)
        return false;
    if (a->family == AF_INET)
        return a->a[0] == b->a[0];
    return !memcmp(a->a, b->a, sizeof(a->a));
}

unsigned int tcpm_hash(u32 key) { return (key * 0x9E370001u) >> (32 - tcp_metrics_hash_log); }

// Takes the route's values (and forgets the Fast Open data when asked).
void tcpm_suck_dst(struct tcp_metrics_entry *tm, const struct dst_entry *dst, bool fastopen_clear)
{
    tm->tcpm_stamp = jiffies;
    u32 val = 0;
    if (dst_metric_locked(dst, RTAX_RTT))
        val |= 1u << TCP_METRIC_RTT;
    if (dst_metric_locked(dst, RTAX_RTTVAR))
        val |= 1u << TCP_METRIC_RTTVAR;
    if (dst_metric_locked(dst, RTAX_SSTHRESH))
        val |= 1u << TCP_METRIC_SSTHRESH;
    if (dst_metric_locked(dst, RTAX_CWND))
        val |= 1u << TCP_METRIC_CWND;
    if (dst_metric_locked(dst, RTAX_REORDERING))
        val |= 1u << TCP_METRIC_REORDERING;
    tm->tcpm_lock = val;
    tm->tcpm_vals[TCP_METRIC_RTT] = dst_metric(dst, RTAX_RTT) * 1000;
    tm->tcpm_vals[TCP_METRIC_RTTVAR] = dst_metric(dst, RTAX_RTTVAR) * 1000;
    tm->tcpm_vals[TCP_METRIC_SSTHRESH] = dst_metric(dst, RTAX_SSTHRESH);
    tm->tcpm_vals[TCP_METRIC_CWND] = dst_metric(dst, RTAX_CWND);
    tm->tcpm_vals[TCP_METRIC_REORDERING] = dst_metric(dst, RTAX_REORDERING);
    tm->tcpm_ts = 0;
    tm->tcpm_ts_stamp = 0;
    if (fastopen_clear) {
        tm->tcpm_fastopen.mss = 0;
        tm->tcpm_fastopen.syn_loss = 0;
        tm->tcpm_fastopen.try_exp = 0;
        tm->tcpm_fastopen.cookie.exp = false;
        tm->tcpm_fastopen.cookie.len = 0;
    }
}

void tcpm_check_stamp(struct tcp_metrics_entry *tm, const struct dst_entry *dst)
{
    if (tm && unlikely(time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT)))
        tcpm_suck_dst(tm, dst, false);
}

// The entry of the pair in its chain; *full tells whether a missing pair
// found the chain at its length limit.
struct tcp_metrics_entry *__tcp_get_metrics(const struct inetpeer_addr *saddr, const struct inetpeer_addr *daddr,
                                            unsigned int hash, bool *full)
{
    struct tcp_metrics_entry *tm;
    int depth = 0;
    for (tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm; tm = rcu_dereference(tm->tcpm_next)) {
        if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr))
            break;
        depth++;
    }
    *full = !tm && depth > TCP_METRICS_RECLAIM_DEPTH;
    return tm;
}

struct tcp_metrics_entry *tcpm_new(const struct dst_entry *dst, const struct inetpeer_addr *saddr,
                                   const struct inetpeer_addr *daddr, unsigned int hash)
{
    bool reclaim;
    metrics_guard guard;
    // Another processor may have added it meanwhile.
    struct tcp_metrics_entry *tm = __tcp_get_metrics(saddr, daddr, hash, &reclaim);
    if (tm) {
        tcpm_check_stamp(tm, dst);
        return tm;
    }
    if (unlikely(reclaim)) {
        // A full chain: its oldest entry is taken over in place.
        struct tcp_metrics_entry *oldest = rcu_dereference(tcp_metrics_hash[hash].chain);
        for (tm = rcu_dereference(oldest->tcpm_next); tm; tm = rcu_dereference(tm->tcpm_next)) {
            if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
                oldest = tm;
        }
        tm = oldest;
    } else {
        tm = static_cast<struct tcp_metrics_entry *>(kmalloc(sizeof(*tm), GFP_ATOMIC));
        if (!tm)
            return nullptr;
        memset(tm, 0, sizeof(*tm));
    }
    tm->tcpm_saddr = *saddr;
    tm->tcpm_daddr = *daddr;
    tcpm_suck_dst(tm, dst, true);
    if (likely(!reclaim)) {
        tm->tcpm_next = tcp_metrics_hash[hash].chain;
        smp_wmb();
        WRITE_ONCE(tcp_metrics_hash[hash].chain, tm);
    }
    return tm;
}

bool set_pair(struct inetpeer_addr *saddr, struct inetpeer_addr *daddr, u32 src, u32 dst)
{
    memset(saddr, 0, sizeof(*saddr));
    memset(daddr, 0, sizeof(*daddr));
    saddr->family = daddr->family = AF_INET;
    saddr->a[0] = src;
    daddr->a[0] = dst;
    return true;
}

struct tcp_metrics_entry *tcp_get_metrics(struct sock *sk, const struct dst_entry *dst, bool create)
{
    struct inetpeer_addr saddr, daddr;
    if (!tcp_metrics_hash || sk->sk_family != AF_INET)
        return nullptr;
    set_pair(&saddr, &daddr, inet_sk(sk)->inet_saddr, inet_sk(sk)->inet_daddr);
    unsigned int hash = tcpm_hash(daddr.a[0]);
    bool full;
    struct tcp_metrics_entry *tm = __tcp_get_metrics(&saddr, &daddr, hash, &full);
    if (!tm && create)
        tm = tcpm_new(dst, &saddr, &daddr, hash);
    else
        tcpm_check_stamp(tm, dst);
    return tm;
}

struct tcp_metrics_entry *tcp_get_metrics_req(const struct request_sock *req, const struct dst_entry *dst)
{
    struct inetpeer_addr saddr, daddr;
    if (!tcp_metrics_hash)
        return nullptr;
    set_pair(&saddr, &daddr, req->loc_addr, req->rmt_addr);
    bool full;
    struct tcp_metrics_entry *tm = __tcp_get_metrics(&saddr, &daddr, tcpm_hash(daddr.a[0]), &full);
    tcpm_check_stamp(tm, dst);
    return tm;
}

struct tcp_metrics_entry *tcp_get_metrics_tw(const struct inet_timewait_sock *tw)
{
    struct inetpeer_addr saddr, daddr;
    if (!tcp_metrics_hash || tw->tw_family != AF_INET)
        return nullptr;
    set_pair(&saddr, &daddr, tw->tw_rcv_saddr, tw->tw_daddr);
    bool full;
    return __tcp_get_metrics(&saddr, &daddr, tcpm_hash(daddr.a[0]), &full);
}

// The PAWS stamp of a connection (or remnant) goes into its entry when it
// is not older than what is there.
bool tcp_tsval_remember(struct tcp_metrics_entry *tm, u32 ts_recent, long ts_recent_stamp)
{
    if ((s32)(tm->tcpm_ts - ts_recent) <= 0 ||
        ((u32)get_seconds() > tm->tcpm_ts_stamp + (u32)TCP_PAWS_MSL && tm->tcpm_ts_stamp <= (u32)ts_recent_stamp)) {
        tm->tcpm_ts_stamp = (u32)ts_recent_stamp;
        tm->tcpm_ts = ts_recent;
    }
    return true;
}

}  // namespace

extern "C" {

int sysctl_tcp_nometrics_save;

void tcp_update_metrics(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct dst_entry *dst = sk->sk_dst_cache;
    struct tcp_sock *tp = tcp_sk(sk);
    if (sysctl_tcp_nometrics_save || !dst)
        return;
    if (dst->flags & DST_HOST)
        dst_confirm(dst);
    rcu_read_lock();
    struct tcp_metrics_entry *tm;
    if (icsk->icsk_backoff || !tp->srtt_us) {
        // A backed-off or unmeasured connection only says the old RTT is
        // no longer to be trusted.
        tm = tcp_get_metrics(sk, dst, false);
        if (tm && !tcp_metric_locked(tm, TCP_METRIC_RTT))
            tcp_metric_set(tm, TCP_METRIC_RTT, 0);
        rcu_read_unlock();
        return;
    }
    tm = tcp_get_metrics(sk, dst, true);
    if (!tm) {
        rcu_read_unlock();
        return;
    }
    u32 rtt = tcp_metric_get(tm, TCP_METRIC_RTT);
    long m = (long)rtt - (long)tp->srtt_us;
    if (!tcp_metric_locked(tm, TCP_METRIC_RTT)) {
        if (m <= 0)
            rtt = tp->srtt_us;
        else
            rtt -= (u32)(m >> 3);
        tcp_metric_set(tm, TCP_METRIC_RTT, rtt);
    }
    if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
        if (m < 0)
            m = -m;
        m >>= 1;
        if (m < (long)tp->mdev_us)
            m = (long)tp->mdev_us;
        u32 var = tcp_metric_get(tm, TCP_METRIC_RTTVAR);
        if ((u32)m >= var)
            var = (u32)m;
        else
            var -= (var - (u32)m) >> 2;
        tcp_metric_set(tm, TCP_METRIC_RTTVAR, var);
    }
    if (tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH) {
        // Still in initial slow start: only ever raise what is known.
        u32 val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH) && val && (tp->snd_cwnd >> 1) > val)
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND) && tp->snd_cwnd > tcp_metric_get(tm, TCP_METRIC_CWND))
            tcp_metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
    } else if (tp->snd_cwnd > tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
        // In congestion avoidance: the window is the best estimate.
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            u32 half = tp->snd_cwnd >> 1;
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, half > tp->snd_ssthresh ? half : tp->snd_ssthresh);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            tcp_metric_set(tm, TCP_METRIC_CWND, (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->snd_cwnd) >> 1);
    } else {
        // Still reducing after a loss: take ssthresh as the estimate.
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            tcp_metric_set(tm, TCP_METRIC_CWND, (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->snd_ssthresh) >> 1);
        u32 val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH) && val && tp->snd_ssthresh > val)
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
        if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING)) {
            val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            if (val < tp->reordering && tp->reordering != (u32)sysctl_tcp_reordering)
                tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
        }
    }
    tm->tcpm_stamp = jiffies;
    rcu_read_unlock();
}

// Seeds a starting connection from what is known of its peer.
void tcp_init_metrics(struct sock *sk)
{
    struct dst_entry *dst = sk->sk_dst_cache;
    struct tcp_sock *tp = tcp_sk(sk);
    u32 crtt = 0;
    if (dst) {
        dst_confirm(dst);
        rcu_read_lock();
        struct tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
        if (tm) {
            if (tcp_metric_locked(tm, TCP_METRIC_CWND))
                tp->snd_cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);
            u32 val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
            if (val) {
                tp->snd_ssthresh = val;
                if (tp->snd_ssthresh > tp->snd_cwnd_clamp)
                    tp->snd_ssthresh = tp->snd_cwnd_clamp;
            } else {
                tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
            }
            val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
            if (val && tp->reordering != val) {
                tcp_disable_fack(tp);
                tp->do_early_retrans = 0;
                tp->reordering = val;
            }
            crtt = tcp_metric_get(tm, TCP_METRIC_RTT);
        }
        rcu_read_unlock();
    }
    if (crtt > tp->srtt_us) {
        // A remembered RTT larger than what this connection has seen sets
        // a more patient first time-out.
        crtt /= 8 * USEC_PER_MS;
        u32 rto_min = dst && dst_metric_locked(dst, RTAX_RTO_MIN) ? dst_metric(dst, RTAX_RTO_MIN) : 0;
        unsigned long min_rto = rto_min ? msecs_to_jiffies(rto_min) : TCP_RTO_MIN;
        unsigned long twice = msecs_to_jiffies(2 * crtt);
        inet_csk(sk)->icsk_rto = (u32)(msecs_to_jiffies(crtt) + (twice > min_rto ? twice : min_rto));
    } else if (!tp->srtt_us) {
        // No sample from the handshake (a SYN was resent): fall back to
        // the conservative three seconds.
        tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = jiffies_to_usecs(TCP_TIMEOUT_FALLBACK);
        inet_csk(sk)->icsk_rto = TCP_TIMEOUT_FALLBACK;
    }
    if (tp->total_retrans > 1)
        tp->snd_cwnd = 1;
    else
        tp->snd_cwnd = tcp_init_cwnd(tp, dst);
    tp->snd_cwnd_stamp = tcp_time_stamp;
}

bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check, bool timestamps)
{
    if (!dst)
        return false;
    bool ret;
    rcu_read_lock();
    struct tcp_metrics_entry *tm = tcp_get_metrics_req(req, dst);
    if (paws_check) {
        ret = !(tm && (u32)get_seconds() - tm->tcpm_ts_stamp < (u32)TCP_PAWS_MSL &&
                ((s32)(tm->tcpm_ts - req->ts_recent) > 1 || !timestamps));
    } else {
        ret = tm && tcp_metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
    }
    rcu_read_unlock();
    return ret;
}

void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst)
{
    struct tcp_sock *tp = tcp_sk(sk);
    rcu_read_lock();
    struct tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
    if (tm && tm->tcpm_ts_stamp && (u32)get_seconds() - tm->tcpm_ts_stamp <= (u32)TCP_PAWS_MSL) {
        tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
        tp->rx_opt.ts_recent = tm->tcpm_ts;
    }
    rcu_read_unlock();
}

bool tcp_remember_stamp(struct sock *sk)
{
    struct dst_entry *dst = sk->sk_dst_cache;
    bool ret = false;
    if (dst) {
        rcu_read_lock();
        struct tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
        if (tm)
            ret = tcp_tsval_remember(tm, tcp_sk(sk)->rx_opt.ts_recent, tcp_sk(sk)->rx_opt.ts_recent_stamp);
        rcu_read_unlock();
    }
    return ret;
}

bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw)
{
    bool ret = false;
    rcu_read_lock();
    struct tcp_metrics_entry *tm = tcp_get_metrics_tw(tw);
    if (tm)
        ret = tcp_tsval_remember(tm, tcp_twsk(tw)->tw_ts_recent, tcp_twsk(tw)->tw_ts_recent_stamp);
    rcu_read_unlock();
    return ret;
}

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
                            unsigned long *last_syn_loss)
{
    rcu_read_lock();
    struct tcp_metrics_entry *tm = tcp_get_metrics(sk, sk->sk_dst_cache, false);
    if (tm) {
        struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        unsigned int seq;
        do {
            seq = raw_seqcount_begin(&fastopen_seq);
            if (tfom->mss)
                *mss = tfom->mss;
            *cookie = tfom->cookie;
            if (cookie->len <= 0 && tfom->try_exp == 1)
                cookie->exp = true;
            *syn_loss = tfom->syn_loss;
            *last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
        } while (read_seqcount_retry(&fastopen_seq, seq));
    }
    rcu_read_unlock();
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost,
                            u16 try_exp)
{
    struct dst_entry *dst = sk->sk_dst_cache;
    if (!dst)
        return;
    rcu_read_lock();
    struct tcp_metrics_entry *tm = tcp_get_metrics(sk, dst, true);
    if (tm) {
        struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        vx::spin_guard_irqsave guard(fastopen_lock);
        write_seqcount_begin(&fastopen_seq);
        if (mss)
            tfom->mss = mss;
        if (cookie && cookie->len > 0)
            tfom->cookie = *cookie;
        else if (try_exp > tfom->try_exp && tfom->cookie.len <= 0 && !tfom->cookie.exp)
            tfom->try_exp = try_exp & 3;
        if (syn_lost) {
            ++tfom->syn_loss;
            tfom->last_syn_loss = jiffies;
        } else {
            tfom->syn_loss = 0;
        }
        write_seqcount_end(&fastopen_seq);
    }
    rcu_read_unlock();
}

static int __init set_tcpmhash_entries(char *str)
{
    if (!str)
        return 0;
    unsigned long v = simple_strtoul(str, &str, 0);
    tcpmhash_entries = (unsigned int)v;
    return 1;
}
__setup("tcpmhash_entries=", set_tcpmhash_entries);

void tcp_metrics_nl_register(void);
void tcp_metrics_flush_all(void);

// The table is the system's, built with the first namespace; a namespace
// going away empties it.
static int tcp_net_metrics_init(struct net *net)
{
    if (net != &init_net || tcp_metrics_hash)
        return 0;
    unsigned int slots = tcpmhash_entries;
    if (!slots)
        slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
    tcp_metrics_hash_log = order_base_2(slots);
    size_t size = sizeof(struct tcpm_hash_bucket) << tcp_metrics_hash_log;
    tcp_metrics_hash = static_cast<struct tcpm_hash_bucket *>(kzalloc(size, GFP_KERNEL | __GFP_NOWARN));
    if (!tcp_metrics_hash)
        tcp_metrics_hash = static_cast<struct tcpm_hash_bucket *>(vzalloc(size));
    return tcp_metrics_hash ? 0 : -ENOMEM;
}

static void tcp_net_metrics_exit(struct net *) { tcp_metrics_flush_all(); }

static struct pernet_operations tcp_net_metrics_ops = {
    .init = tcp_net_metrics_init,
    .exit = tcp_net_metrics_exit,
};

void tcp_metrics_init(void)
{
    if (register_pernet_subsys(&tcp_net_metrics_ops))
        panic("Could not allocate the tcp_metrics hash table\n");
    tcp_metrics_nl_register();
}

unsigned int tcp_metrics_hash_size(void) { return tcp_metrics_hash ? 1u << tcp_metrics_hash_log : 0; }

}  // extern "C"

// The "tcp_metrics" generic netlink family: entries read one by one or
// all at once, and deleted.
enum {
    TCP_METRICS_ATTR_UNSPEC,
    TCP_METRICS_ATTR_ADDR_IPV4,
    TCP_METRICS_ATTR_ADDR_IPV6,
    TCP_METRICS_ATTR_AGE,
    TCP_METRICS_ATTR_TW_TSVAL,
    TCP_METRICS_ATTR_TW_TS_STAMP,
    TCP_METRICS_ATTR_VALS,
    TCP_METRICS_ATTR_FOPEN_MSS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
    TCP_METRICS_ATTR_FOPEN_COOKIE,
    TCP_METRICS_ATTR_SADDR_IPV4,
    TCP_METRICS_ATTR_SADDR_IPV6,
    TCP_METRICS_ATTR_MAX = TCP_METRICS_ATTR_SADDR_IPV6,
};

enum {
    TCP_METRIC_RTT_US_ = 6,  // nested value numbers past the kernel's five
    TCP_METRIC_RTTVAR_US_ = 7,
};

enum { TCP_METRICS_CMD_UNSPEC, TCP_METRICS_CMD_GET, TCP_METRICS_CMD_DEL };

// The family number IPv6 addresses carry; the stack itself is IPv4 only,
// so such addresses are only ever looked up, never stored.
constexpr u16 PF_INET6_ADDR = 10;

namespace {

struct genl_family tcp_metrics_nl_family = {
    .id = 0,
    .header_size = 0,
    .name = "tcp_metrics",
    .version = 1,
    .max_attr = TCP_METRICS_ATTR_MAX,
    .netns_ok = true,
};

const struct nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    [TCP_METRICS_ATTR_ADDR_IPV4] = {.type = NLA_U32},
    [TCP_METRICS_ATTR_ADDR_IPV6] = {.type = NLA_BINARY, .len = 16},
};

int put_u32(struct sk_buff *msg, int type, u32 v) { return nla_put(msg, type, sizeof(v), &v); }
int put_u16(struct sk_buff *msg, int type, u16 v) { return nla_put(msg, type, sizeof(v), &v); }
int put_u64(struct sk_buff *msg, int type, u64 v) { return nla_put(msg, type, sizeof(v), &v); }

int put_addr(struct sk_buff *msg, const struct inetpeer_addr *a, int v4, int v6)
{
    if (a->family == AF_INET)
        return nla_put(msg, v4, 4, &a->a[0]);
    if (a->family == PF_INET6_ADDR)
        return nla_put(msg, v6, 16, a->a);
    return -EAFNOSUPPORT;
}

// The stored values that are set; an empty nest is taken out again.
int put_vals(struct sk_buff *msg, const struct tcp_metrics_entry *tm)
{
    struct nlattr *nest = nla_reserve(msg, TCP_METRICS_ATTR_VALS | NLA_F_NESTED, 0);
    if (!nest)
        return -EMSGSIZE;
    int n = 0;
    for (int i = 0; i < TCP_METRIC_MAX_KERNEL; i++) {
        u32 val = tm->tcpm_vals[i];
        if (!val)
            continue;
        if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
            // Microseconds first, then milliseconds (at least 1).
            if (put_u32(msg, (i == TCP_METRIC_RTT ? TCP_METRIC_RTT_US_ : TCP_METRIC_RTTVAR_US_), val))
                return -EMSGSIZE;
            n++;
            val = val / 1000 ? val / 1000 : 1;
        }
        if (put_u32(msg, i + 1, val))
            return -EMSGSIZE;
        n++;
    }
    if (n)
        nest->nla_len = (u16)(skb_tail_pointer(msg) - reinterpret_cast<unsigned char *>(nest));
    else
        skb_trim(msg, (unsigned)(reinterpret_cast<unsigned char *>(nest) - msg->data));
    return 0;
}

int tcp_metrics_fill_info(struct sk_buff *msg, struct tcp_metrics_entry *tm)
{
    int err = put_addr(msg, &tm->tcpm_daddr, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (err)
        return err;
    err = put_addr(msg, &tm->tcpm_saddr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    if (err)
        return err;
    if (put_u64(msg, TCP_METRICS_ATTR_AGE, jiffies_to_msecs(jiffies - tm->tcpm_stamp)))
        return -EMSGSIZE;
    if (tm->tcpm_ts_stamp) {
        if (put_u32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, (u32)((s32)(get_seconds() - tm->tcpm_ts_stamp))) ||
            put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts))
            return -EMSGSIZE;
    }
    if (put_vals(msg, tm))
        return -EMSGSIZE;
    struct tcp_fastopen_metrics tfom;
    unsigned int seq;
    do {
        seq = raw_seqcount_begin(&fastopen_seq);
        tfom = tm->tcpm_fastopen;
    } while (read_seqcount_retry(&fastopen_seq, seq));
    if (tfom.mss && put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom.mss))
        return -EMSGSIZE;
    if (tfom.syn_loss && (put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom.syn_loss) ||
                          put_u64(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
                                  jiffies_to_msecs(jiffies - tfom.last_syn_loss))))
        return -EMSGSIZE;
    if (tfom.cookie.len > 0 && nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom.cookie.len, tfom.cookie.val))
        return -EMSGSIZE;
    return 0;
}

int tcp_metrics_dump_info(struct sk_buff *skb, struct netlink_callback *cb, struct tcp_metrics_entry *tm)
{
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family,
                            NLM_F_MULTI, TCP_METRICS_CMD_GET);
    if (!hdr)
        return -EMSGSIZE;
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(static_cast<unsigned char *>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN);
    if (tcp_metrics_fill_info(skb, tm) < 0) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// An address from its IPv4 or IPv6 attribute, with the bucket it hashes
// to; -EAFNOSUPPORT when neither is there.
int parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, unsigned int *hash, int v4, int v6)
{
    memset(addr, 0, sizeof(*addr));
    struct nlattr *a = info->attrs[v4];
    if (a) {
        addr->family = AF_INET;
        addr->a[0] = nla_get_u32(a);
        if (hash)
            *hash = tcpm_hash(addr->a[0]);
        return 0;
    }
    a = info->attrs[v6];
    if (a) {
        if (nla_len(a) != 16)
            return -EINVAL;
        addr->family = PF_INET6_ADDR;
        memcpy(addr->a, nla_data(a), 16);
        if (hash)
            *hash = tcpm_hash(addr->a[0] ^ addr->a[1] ^ addr->a[2] ^ addr->a[3]);
        return 0;
    }
    return -EAFNOSUPPORT;
}

bool pair_matches(const struct tcp_metrics_entry *tm, const struct inetpeer_addr *saddr,
                  const struct inetpeer_addr *daddr, bool src)
{
    return addr_same(&tm->tcpm_daddr, daddr) && (!src || addr_same(&tm->tcpm_saddr, saddr));
}

}  // namespace

// Every entry goes; readers may still hold them until a grace period.
extern "C" void tcp_metrics_flush_all(void)
{
    if (!tcp_metrics_hash)
        return;
    unsigned int max_rows = 1u << tcp_metrics_hash_log;
    for (unsigned int row = 0; row < max_rows; row++) {
        struct tcp_metrics_entry *tm;
        {
            metrics_guard guard;
            tm = tcp_metrics_hash[row].chain;
            WRITE_ONCE(tcp_metrics_hash[row].chain, nullptr);
        }
        while (tm) {
            struct tcp_metrics_entry *next = tm->tcpm_next;
            kfree_rcu(tm, rcu_head);
            tm = next;
        }
    }
}

extern "C" {

int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    unsigned int max_rows = 1u << tcp_metrics_hash_log;
    unsigned int row = (unsigned int)cb->args[0];
    int s_col = (int)cb->args[1], col = s_col;
    for (; row < max_rows; row++, s_col = 0) {
        rcu_read_lock();
        struct tcp_metrics_entry *tm;
        for (col = 0, tm = rcu_dereference(tcp_metrics_hash[row].chain); tm;
             tm = rcu_dereference(tm->tcpm_next), col++) {
            if (col < s_col)
                continue;
            if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
                rcu_read_unlock();
                goto done;
            }
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = (long)row;
    cb->args[1] = col;
    return (int)skb->len;
}

int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
    struct inetpeer_addr saddr, daddr;
    unsigned int hash;
    (void)skb;
    int ret = parse_nl_addr(info, &daddr, &hash, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (ret < 0)
        return ret;
    ret = parse_nl_addr(info, &saddr, nullptr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    if (ret == -EINVAL)
        return ret;
    bool src = ret == 0;
    struct sk_buff *msg = nlmsg_new(3904, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void *reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
                              info->genlhdr->cmd);
    if (!reply) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    auto *nlh = reinterpret_cast<struct nlmsghdr *>(static_cast<unsigned char *>(reply) - GENL_HDRLEN - NLMSG_HDRLEN);
    ret = -ESRCH;
    rcu_read_lock();
    for (struct tcp_metrics_entry *tm = rcu_dereference(tcp_metrics_hash[hash].chain); tm;
         tm = rcu_dereference(tm->tcpm_next)) {
        if (pair_matches(tm, &saddr, &daddr, src)) {
            ret = tcp_metrics_fill_info(msg, tm) < 0 ? -EMSGSIZE : 0;
            break;
        }
    }
    rcu_read_unlock();
    if (ret < 0) {
        kfree_skb(msg);
        return ret;
    }
    nlmsg_end(msg, nlh);
    ret = netlink_unicast(info->dst_sk, msg, info->snd_portid, MSG_DONTWAIT);
    return ret < 0 ? ret : 0;
}

int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info)
{
    struct inetpeer_addr saddr, daddr;
    unsigned int hash;
    (void)skb;
    int ret = parse_nl_addr(info, &daddr, &hash, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (ret == -EAFNOSUPPORT) {
        // No destination: every entry.
        tcp_metrics_flush_all();
        return 0;
    }
    if (ret < 0)
        return ret;
    ret = parse_nl_addr(info, &saddr, nullptr, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    if (ret == -EINVAL)
        return ret;
    bool src = ret == 0;
    bool found = false;
    metrics_guard guard;
    struct tcp_metrics_entry **pp = &tcp_metrics_hash[hash].chain;
    for (struct tcp_metrics_entry *tm = *pp; tm; tm = *pp) {
        if (pair_matches(tm, &saddr, &daddr, src)) {
            WRITE_ONCE(*pp, tm->tcpm_next);
            kfree_rcu(tm, rcu_head);
            found = true;
        } else {
            pp = &tm->tcpm_next;
        }
    }
    return found ? 0 : -ESRCH;
}

}  // extern "C"

namespace {

const struct genl_ops tcp_metrics_nl_ops[] = {
    {.policy = tcp_metrics_nl_policy,
     .doit = tcp_metrics_nl_cmd_get,
     .dumpit = tcp_metrics_nl_dump,
     .cmd = TCP_METRICS_CMD_GET},
    {.policy = tcp_metrics_nl_policy,
     .doit = tcp_metrics_nl_cmd_del,
     .cmd = TCP_METRICS_CMD_DEL,
     .flags = GENL_OP_ADMIN},
};

}  // namespace

extern "C" void tcp_metrics_nl_register(void)
{
    if (genl_register_family_with_ops_groups(&tcp_metrics_nl_family, tcp_metrics_nl_ops,
                                             sizeof(tcp_metrics_nl_ops) / sizeof(tcp_metrics_nl_ops[0]), nullptr,
                                             0))
        panic("Could not register tcp_metrics generic netlink\n");
}
