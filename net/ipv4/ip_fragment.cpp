// IPv4 reassembly: the queue of a fragment is found by source,
// destination, identification, protocol and the caller's user code; each
// fragment is placed by offset with overlaps cut away, and once the first
// and last fragments are in and nothing is missing the pieces are glued
// into one datagram with a fresh header. Incomplete datagrams expire with
// ICMP time exceeded.
#include "ipv4_internal.h"

#include <net/checksum.h>
#include <net/inet_frag.h>
#include <net/igmp.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/printk.h>
#include <vexlo/rhashtable.h>
#include <vexlo/sysctl.h>

namespace {

// What a queued fragment keeps in its control area besides the IP view.
struct ipfrag_skb_cb {
    struct inet_skb_parm h;
    int offset;  // payload offset in the datagram
};
static_assert(sizeof(struct ipfrag_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));
inline ipfrag_skb_cb *FRAG_CB(struct sk_buff *skb) { return reinterpret_cast<ipfrag_skb_cb *>(skb->cb); }

// Buffer helpers reassembly needs: cut bytes off the front even when they
// lie in paged data, trim received data, and own the data area alone.
unsigned char *pskb_pull(struct sk_buff *skb, unsigned int len)
{
    if (len > skb->len)
        return nullptr;
    if (len > skb_headlen(skb) && !__pskb_pull_tail(skb, (int)(len - skb_headlen(skb))))
        return nullptr;
    return static_cast<unsigned char *>(__skb_pull(skb, len));
}

int pskb_trim_rcsum(struct sk_buff *skb, unsigned int len)
{
    if (len >= skb->len)
        return 0;
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        skb->ip_summed = CHECKSUM_NONE;
    return ___pskb_trim(skb, len);
}

int skb_unclone(struct sk_buff *skb, gfp_t pri)
{
    return skb_cloned(skb) ? pskb_expand_head(skb, 0, 0, pri) : 0;
}

struct sk_buff *skb_share_check(struct sk_buff *skb, gfp_t pri)
{
    if (skb_shared(skb)) {
        struct sk_buff *nskb = skb_clone(skb, pri);
        kfree_skb(skb);
        skb = nskb;
    }
    return skb;
}

}  // namespace

extern "C" {

// The namespace's queue budget (one namespace).
struct netns_frags ipv4_frags;

struct ipq {
    struct frag_queue q;
    u32 user;
    u32 saddr;
    u32 daddr;
    u16 id;
    u8 protocol;
    u8 ecn;  // OR of 1 << (ECN field) of every fragment
    int iif;
    unsigned int rid;
    struct inet_peer *peer;
};

}  // extern "C"

namespace {

constexpr int IPQ_CHARGE = 112;
static_assert(sizeof(struct ipq) <= IPQ_CHARGE);

// The key a lookup matches a queue against.
struct ip4_create_arg {
    const struct iphdr *iph;
    u32 user;
};

constexpr u8 IPFRAG_ECN_NOT_ECT = 0x01;
constexpr u8 IPFRAG_ECN_ECT_1 = 0x02;
constexpr u8 IPFRAG_ECN_ECT_0 = 0x04;
constexpr u8 IPFRAG_ECN_CE = 0x08;
constexpr u8 INET_ECN_CE = 3;

inline u8 ip4_frag_ecn(u8 tos) { return (u8)(1 << (tos & 3)); }

// By the ECN summary of a datagram's fragments: 0xff drops it (a fragment
// without ECN mixed with capable or marked ones), otherwise the bits to
// OR into the reassembled TOS.
constexpr u8 ip_frag_ecn_table[16] = {
    /* 0 */ 0,
    /* NOT_ECT */ 0,
    /* ECT_1 */ 0,
    /* NOT_ECT | ECT_1 */ 0xff,
    /* ECT_0 */ 0,
    /* NOT_ECT | ECT_0 */ 0xff,
    /* ECT_1 | ECT_0 */ 0,
    /* NOT_ECT | ECT_1 | ECT_0 */ 0xff,
    /* CE */ 0,
    /* NOT_ECT | CE */ 0xff,
    /* ECT_1 | CE */ INET_ECN_CE,
    /* NOT_ECT | ECT_1 | CE */ 0xff,
    /* ECT_0 | CE */ INET_ECN_CE,
    /* NOT_ECT | ECT_0 | CE */ 0xff,
    /* ECT_1 | ECT_0 | CE */ INET_ECN_CE,
    /* everything */ 0xff,
};
static_assert(IPFRAG_ECN_NOT_ECT | IPFRAG_ECN_ECT_1 | IPFRAG_ECN_ECT_0 | IPFRAG_ECN_CE == 15);

struct inet_frags ip4_frags;

// Settings: the namespace's three, then the two global ones.
int sysctl_ipfrag_max_dist = 64;
int sysctl_ipfrag_secret_interval = 0;
int zero = 0;
struct ctl_table_header *ipv4_frags_hdr;

inline struct net *ipq_net(const struct frag_queue *) { return &init_net; }

// The hash key is drawn on first use, when the system has gathered some
// randomness. Both processors may hash their first fragments at once:
// neither may hash with the key before it is written, or one datagram's
// fragments would land in two queues.
DEFINE_SPINLOCK(ipq_key_lock);
bool ipq_keyed;

unsigned int ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
    if (unlikely(!smp_load_acquire(&ipq_keyed))) {
        vx::spin_guard_irqsave g(ipq_key_lock);
        if (!ipq_keyed) {
            u32 rnd;
            get_random_bytes(&rnd, sizeof(rnd));
            WRITE_ONCE(ip4_frags.rnd, rnd);
            smp_store_release(&ipq_keyed, true);
        }
    }
    u32 words[3] = {(u32)id << 16 | prot, saddr, daddr};
    return rhashtable_jhash2(words, 3, READ_ONCE(ip4_frags.rnd)) & (INETFRAGS_HASHSZ - 1);
}

void ipq_kill(struct ipq *ipq) { inet_frag_kill(&ipq->q, &ip4_frags); }

// Frees a queue's fragments and clears what they told it, keeping the
// queue itself (the distance check's restart).
int ip_frag_reinit(struct ipq *qp)
{
    if (!mod_timer(&qp->q.timer, jiffies + (unsigned long)qp->q.net->timeout)) {
        atomic_inc(&qp->q.refcnt);
        return -ETIMEDOUT;
    }
    struct sk_buff *fp = qp->q.fragments;
    unsigned int sum_truesize = 0;
    while (fp) {
        struct sk_buff *xp = fp->next;
        sum_truesize += fp->truesize;
        kfree_skb(fp);
        fp = xp;
    }
    sub_frag_mem_limit(qp->q.net, (int)sum_truesize);
    qp->q.flags = 0;
    qp->q.len = 0;
    qp->q.meat = 0;
    qp->q.fragments = nullptr;
    qp->q.fragments_tail = nullptr;
    qp->iif = 0;
    qp->ecn = 0;
    return 0;
}

// Whether too many other datagrams from the same source started since
// this queue's last fragment: a sign that an old queue is being fed by a
// new datagram whose identification wrapped.
bool ip_frag_too_far(struct ipq *qp)
{
    struct inet_peer *peer = qp->peer;
    unsigned int max = (unsigned int)sysctl_ipfrag_max_dist;
    if (!peer || !max)
        return false;
    unsigned int start = qp->rid;
    unsigned int end = (unsigned int)atomic_inc_return(&peer->frag_id);
    qp->rid = end;
    bool rc = qp->q.fragments && (end - start) > max;
    if (rc)
        IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
    return rc;
}

int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev);

int ip_frag_queue(struct ipq *qp, struct sk_buff *skb)
{
    struct sk_buff *prev, *next;
    struct net_device *dev;
    unsigned int fragsize;
    int flags, offset;
    int ihl, end;
    int err = -ENOENT;
    u8 ecn;

    if (qp->q.flags & INET_FRAG_COMPLETE)
        goto err;
    if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && unlikely(ip_frag_too_far(qp)) &&
        unlikely(err = ip_frag_reinit(qp))) {
        ipq_kill(qp);
        goto err;
    }
    ecn = ip4_frag_ecn(ip_hdr(skb)->tos);
    offset = ntohs(ip_hdr(skb)->frag_off);
    flags = offset & ~IP_OFFSET;
    offset &= IP_OFFSET;
    offset <<= 3;
    ihl = (int)ip_hdrlen(skb);
    end = offset + (int)skb->len - skb_network_offset(skb) - ihl;
    err = -EINVAL;

    if ((flags & IP_MF) == 0) {
        // The last fragment: the datagram's length is now known.
        if (end < qp->q.len || ((qp->q.flags & INET_FRAG_LAST_IN) && end != qp->q.len))
            goto err;
        qp->q.flags |= INET_FRAG_LAST_IN;
        qp->q.len = end;
    } else {
        if (end & 7) {
            end &= ~7;
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                skb->ip_summed = CHECKSUM_NONE;
        }
        if (end > qp->q.len) {
            if (qp->q.flags & INET_FRAG_LAST_IN)
                goto err;
            qp->q.len = end;
        }
    }
    if (end == offset)
        goto err;
    err = -ENOMEM;
    if (!pskb_pull(skb, (unsigned)(skb_network_offset(skb) + ihl)))
        goto err;
    err = pskb_trim_rcsum(skb, (unsigned)(end - offset));
    if (err)
        goto err;

    // The place of the fragment: usually after the tail.
    prev = qp->q.fragments_tail;
    if (!prev || FRAG_CB(prev)->offset < offset) {
        next = nullptr;
        goto found;
    }
    prev = nullptr;
    for (next = qp->q.fragments; next; next = next->next) {
        if (FRAG_CB(next)->offset >= offset)
            break;
        prev = next;
    }
found:
    // Cut the front of the new fragment where the previous one covers it.
    if (prev) {
        int i = (FRAG_CB(prev)->offset + (int)prev->len) - offset;
        if (i > 0) {
            offset += i;
            err = -EINVAL;
            if (end <= offset)
                goto err;
            err = -ENOMEM;
            if (!pskb_pull(skb, (unsigned)i))
                goto err;
            if (skb->ip_summed != CHECKSUM_UNNECESSARY)
                skb->ip_summed = CHECKSUM_NONE;
        }
    }
    err = -ENOMEM;
    // Later fragments the new one covers are cut at the front, or go.
    while (next && FRAG_CB(next)->offset < end) {
        int i = end - FRAG_CB(next)->offset;
        if (i < (int)next->len) {
            if (!pskb_pull(next, (unsigned)i))
                goto err;
            FRAG_CB(next)->offset += i;
            qp->q.meat -= i;
            if (next->ip_summed != CHECKSUM_UNNECESSARY)
                next->ip_summed = CHECKSUM_NONE;
            break;
        }
        struct sk_buff *free_it = next;
        next = next->next;
        if (prev)
            prev->next = next;
        else
            qp->q.fragments = next;
        qp->q.meat -= (int)free_it->len;
        sub_frag_mem_limit(qp->q.net, (int)free_it->truesize);
        kfree_skb(free_it);
    }

    FRAG_CB(skb)->offset = offset;
    skb->next = next;
    if (!next)
        qp->q.fragments_tail = skb;
    if (prev)
        prev->next = skb;
    else
        qp->q.fragments = skb;

    dev = skb->dev;
    if (dev) {
        qp->iif = dev->ifindex;
        skb->dev = nullptr;
    }
    qp->q.stamp = skb->tstamp;
    qp->q.meat += (int)skb->len;
    qp->ecn |= ecn;
    add_frag_mem_limit(qp->q.net, (int)skb->truesize);
    if (offset == 0)
        qp->q.flags |= INET_FRAG_FIRST_IN;

    fragsize = skb->len + (unsigned)ihl;
    if (fragsize > qp->q.max_size && (ip_hdr(skb)->frag_off & htons(IP_DF)))
        qp->q.max_size = (u16)fragsize;

    if (qp->q.flags == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len) {
        unsigned long orefdst = skb->dst_ref;
        skb->dst_ref = 0;
        err = ip_frag_reasm(qp, prev, dev);
        skb->dst_ref = orefdst;
        return err;
    }
    skb_dst_drop(skb);
    return -EINPROGRESS;

err:
    kfree_skb(skb);
    return err;
}

// Glues a complete queue into one datagram. The buffer that completed it
// (after prev in the list) becomes the head, so that the caller's buffer
// is the one that carries the datagram on.
int ip_frag_reasm(struct ipq *qp, struct sk_buff *prev, struct net_device *dev)
{
    struct sk_buff *fp, *head = qp->q.fragments;
    int len, ihlen, err;
    bool fragstolen;
    int delta;
    unsigned int sum_truesize;
    struct iphdr *iph;
    u8 ecn;

    ipq_kill(qp);
    ecn = ip_frag_ecn_table[qp->ecn];
    if (unlikely(ecn == 0xff)) {
        err = -EINVAL;
        goto out_fail;
    }
    if (prev) {
        // The completing buffer takes the first fragment's contents; a
        // clone of it keeps its own place in the list.
        head = prev->next;
        fp = skb_clone(head, GFP_ATOMIC);
        if (!fp)
            goto out_nomem;
        fp->next = head->next;
        if (!fp->next)
            qp->q.fragments_tail = fp;
        prev->next = fp;
        skb_morph(head, qp->q.fragments);
        head->next = qp->q.fragments->next;
        consume_skb(qp->q.fragments);
        qp->q.fragments = head;
    }
    WARN_ON(!head);
    WARN_ON(FRAG_CB(head)->offset != 0);

    ihlen = (int)ip_hdrlen(head);
    len = ihlen + qp->q.len;
    err = -E2BIG;
    if (len > 65535)
        goto out_oversize;
    if (skb_unclone(head, GFP_ATOMIC))
        goto out_nomem;

    // A head that carries a fragment list of its own keeps it in a new
    // empty buffer placed after it, so the queue's buffers can follow.
    if (skb_has_frag_list(head)) {
        struct sk_buff *clone = alloc_skb(0, GFP_ATOMIC);
        if (!clone)
            goto out_nomem;
        clone->next = head->next;
        head->next = clone;
        skb_shinfo(clone)->frag_list = skb_shinfo(head)->frag_list;
        skb_shinfo(head)->frag_list = nullptr;
        int plen = 0;
        for (int i = 0; i < skb_shinfo(head)->nr_frags; i++)
            plen += (int)skb_frag_size(&skb_shinfo(head)->frags[i]);
        clone->len = clone->data_len = head->data_len - (unsigned)plen;
        head->data_len -= clone->len;
        head->len -= clone->len;
        clone->csum = 0;
        clone->ip_summed = head->ip_summed;
        add_frag_mem_limit(qp->q.net, (int)clone->truesize);
    }

    skb_push(head, (unsigned)(head->data - skb_network_header(head)));

    sum_truesize = head->truesize;
    {
        struct sk_buff **nextp = &skb_shinfo(head)->frag_list;
        while (*nextp)
            nextp = &(*nextp)->next;
        for (fp = head->next; fp;) {
            struct sk_buff *next = fp->next;
            sum_truesize += fp->truesize;
            if (head->ip_summed != fp->ip_summed)
                head->ip_summed = CHECKSUM_NONE;
            else if (head->ip_summed == CHECKSUM_COMPLETE)
                head->csum = csum_add(head->csum, fp->csum);
            if (skb_try_coalesce(head, fp, &fragstolen, &delta)) {
                kfree_skb_partial(fp, fragstolen);
            } else {
                fp->next = nullptr;
                *nextp = fp;
                nextp = &fp->next;
                head->data_len += fp->len;
                head->len += fp->len;
                head->truesize += fp->truesize;
            }
            fp = next;
        }
    }
    sub_frag_mem_limit(qp->q.net, (int)sum_truesize);

    head->next = nullptr;
    head->dev = dev;
    head->tstamp = qp->q.stamp;
    IPCB(head)->frag_max_size = qp->q.max_size;

    iph = ip_hdr(head);
    // Don't-fragment survives reassembly when any fragment carried it, so
    // that forwarding refuses to send the datagram larger.
    iph->frag_off = qp->q.max_size ? htons(IP_DF) : 0;
    iph->tot_len = htons((u16)len);
    iph->tos |= ecn;
    ip_send_check(iph);

    IP_INC_STATS(IPSTATS_MIB_REASMOKS);
    qp->q.fragments = nullptr;
    qp->q.fragments_tail = nullptr;
    return 0;

out_nomem:
    err = -ENOMEM;
    goto out_fail;
out_oversize:
    if (net_ratelimit())
        pr_info("IPv4: Oversized IP packet from %pI4\n", &qp->saddr);
out_fail:
    IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
    return err;
}

struct ipq *ip_find(struct net *, const struct iphdr *iph, u32 user)
{
    struct ip4_create_arg arg = {iph, user};
    unsigned int hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
    struct frag_queue *q = inet_frag_find(&ipv4_frags, &ip4_frags, &arg, hash);
    if (IS_ERR_OR_NULL(q)) {
        inet_frag_maybe_warn_overflow(q, "IPv4: ");
        return nullptr;
    }
    return container_of(q, struct ipq, q);
}

bool ip_frag_user_is_conntrack_in(u32 user) { return user >= 2 && user <= 2 + 65535; }

int ipv4_frags_init_net(struct net *net)
{
    ipv4_frags.high_thresh = 4 * 1024 * 1024;
    ipv4_frags.low_thresh = 3 * 1024 * 1024;
    ipv4_frags.timeout = 30 * HZ;
    inet_frags_init_net(&ipv4_frags);
    static struct ctl_table ns_table[] = {
        {.procname = "ipfrag_high_thresh", .data = &ipv4_frags.high_thresh, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &ipv4_frags.low_thresh},
        {.procname = "ipfrag_low_thresh", .data = &ipv4_frags.low_thresh, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &ipv4_frags.high_thresh},
        {.procname = "ipfrag_time", .data = &ipv4_frags.timeout, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec_jiffies},
        {},
    };
    ipv4_frags_hdr = register_net_sysctl(net, "net/ipv4", ns_table);
    if (!ipv4_frags_hdr) {
        percpu_counter_destroy(&ipv4_frags.mem);
        return -ENOMEM;
    }
    return 0;
}

void ipv4_frags_exit_net(struct net *)
{
    unregister_net_sysctl_table(ipv4_frags_hdr);
    ipv4_frags_hdr = nullptr;
    inet_frags_exit_net(&ipv4_frags, &ip4_frags);
}

struct pernet_operations ip4_frags_ops = {
    .init = ipv4_frags_init_net,
    .exit = ipv4_frags_exit_net,
};

struct ctl_table ip4_frags_ctl_table[] = {
    {.procname = "ipfrag_secret_interval", .data = &sysctl_ipfrag_secret_interval, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_jiffies},
    {.procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero},
    {},
};

}  // namespace

extern "C" {

unsigned int ip4_hashfn(const struct frag_queue *q)
{
    const struct ipq *ipq = container_of(q, struct ipq, q);
    return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

bool ip4_frag_match(const struct frag_queue *q, const void *a)
{
    const struct ipq *qp = container_of(q, struct ipq, q);
    const auto *arg = static_cast<const struct ip4_create_arg *>(a);
    return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
           qp->protocol == arg->iph->protocol && qp->user == arg->user;
}

void ip4_frag_init(struct frag_queue *q, const void *a)
{
    struct ipq *qp = container_of(q, struct ipq, q);
    const auto *arg = static_cast<const struct ip4_create_arg *>(a);
    qp->protocol = arg->iph->protocol;
    qp->id = arg->iph->id;
    qp->ecn = ip4_frag_ecn(arg->iph->tos);
    qp->saddr = arg->iph->saddr;
    qp->daddr = arg->iph->daddr;
    qp->user = arg->user;
    qp->peer = sysctl_ipfrag_max_dist ? inet_getpeer_v4(inet_peer_base_of(ipq_net(q)), arg->iph->saddr, 1) : nullptr;
}

void ip4_frag_free(struct frag_queue *q)
{
    struct ipq *qp = container_of(q, struct ipq, q);
    if (qp->peer)
        inet_putpeer(qp->peer);
}

void ipq_put(struct ipq *ipq) { inet_frag_put(&ipq->q, &ip4_frags); }

// The queue's timer, or the evictor: an incomplete datagram is given up.
void ip_expire(unsigned long arg)
{
    auto *qp = reinterpret_cast<struct ipq *>(arg);
    struct net *net = ipq_net(&qp->q);
    spin_lock(&qp->q.lock);
    if (!(qp->q.flags & INET_FRAG_COMPLETE)) {
        ipq_kill(qp);
        IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
        if (!(qp->q.flags & INET_FRAG_EVICTED)) {
            struct sk_buff *head = qp->q.fragments;
            IP_INC_STATS(IPSTATS_MIB_REASMTIMEOUT);
            if ((qp->q.flags & INET_FRAG_FIRST_IN) && head) {
                rcu_read_lock();
                head->dev = dev_get_by_index_rcu(net, qp->iif);
                if (head->dev) {
                    // The header is in front of the stripped payload.
                    const struct iphdr *iph = ip_hdr(head);
                    int err = ip_route_input_noref(head, iph->daddr, iph->saddr, iph->tos, head->dev);
                    if (!err) {
                        // Only an end host answers; the packet sockets'
                        // and the tracker's queues of forwarded traffic
                        // say nothing.
                        bool quiet = qp->user == IP_DEFRAG_AF_PACKET ||
                                     (ip_frag_user_is_conntrack_in(qp->user) &&
                                      skb_rtable(head)->rt_type != RTN_LOCAL);
                        if (!quiet)
                            icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
                    }
                }
                rcu_read_unlock();
            }
        }
    }
    spin_unlock(&qp->q.lock);
    ipq_put(qp);
}

int ip_defrag(struct sk_buff *skb, u32 user)
{
    struct net *net = skb->dev ? dev_net(skb->dev) : &init_net;
    IP_INC_STATS(IPSTATS_MIB_REASMREQDS);
    struct ipq *qp = ip_find(net, ip_hdr(skb), user);
    if (qp) {
        int ret;
        {
            vx::spin_guard g(qp->q.lock);
            ret = ip_frag_queue(qp, skb);
        }
        ipq_put(qp);
        return ret;
    }
    IP_INC_STATS(IPSTATS_MIB_REASMFAILS);
    kfree_skb(skb);
    return -ENOMEM;
}

struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user)
{
    if (skb->protocol != htons(ETH_P_IP))
        return skb;
    struct iphdr iph;
    int netoff = skb_network_offset(skb);
    if (skb_copy_bits(skb, netoff, &iph, sizeof(iph)) < 0)
        return skb;
    if (iph.ihl < 5 || iph.version != 4)
        return skb;
    u32 len = ntohs(iph.tot_len);
    if (skb->len < (unsigned)netoff + len || len < (u32)iph.ihl * 4)
        return skb;
    if (!ip_is_fragment(&iph))
        return skb;
    skb = skb_share_check(skb, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    if (!pskb_may_pull(skb, (unsigned)netoff + iph.ihl * 4u))
        return skb;
    if (pskb_trim_rcsum(skb, (unsigned)netoff + len))
        return skb;
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
    if (ip_defrag(skb, user))
        return nullptr;
    skb->hash = 0;
    skb->l4_hash = 0;
    skb->sw_hash = 0;
    return skb;
}

int ip_frag_mem(struct net *) { return sum_frag_mem_limit(&ipv4_frags); }

// IPv4's layer below the socket family comes up in this order: routes,
// the long-lived peer records, IGMP.
void __init ip_init(void)
{
    ip_rt_init();
    inet_initpeers();
    if (igmp_mc_init())
        printk(KERN_CRIT "%s: Cannot init IGMP\n", __func__);
}

void __init ipfrag_init(void)
{
    if (!register_net_sysctl(&init_net, "net/ipv4", ip4_frags_ctl_table))
        printk(KERN_ERR "IP: cannot register the reassembly settings\n");
    (void)register_pernet_subsys(&ip4_frags_ops);
    ip4_frags.hashfn = ip4_hashfn;
    ip4_frags.constructor = ip4_frag_init;
    ip4_frags.destructor = ip4_frag_free;
    ip4_frags.skb_free = nullptr;
    ip4_frags.qsize = IPQ_CHARGE;
    ip4_frags.match = ip4_frag_match;
    ip4_frags.frag_expire = ip_expire;
    ip4_frags.frags_cache_name = "ip4-frags";
    if (inet_frags_init(&ip4_frags))
        panic("IP: failed to allocate ip4_frags cache\n");
}

}  // extern "C"
