/* In-kernel cases of IPv4 reassembly: fragments built by hand and handed
 * to the reassembly the way local delivery does, checking placement,
 * overlap trimming, refusals, the header of the glued datagram, ECN, the
 * size limit, the memory threshold and expiry. */
#include "ipv4_internal.h"

#include <net/inet_frag.h>
#include <net/inetpeer.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>

extern "C" struct netns_frags ipv4_frags;

namespace {

constexpr u32 SRC = 0x0a00007f;  // 127.0.0.10
constexpr u32 DST = 0x0100007f;  // 127.0.0.1
constexpr u32 USER = 1000;       // a module's code: never answered with ICMP

u64 ip_stat(int field)
{
    return snmp_fold_field64(init_net.mib.ip_statistics, field, offsetof(struct ipstats_mib, syncp));
}

unsigned long icmp_out(int type)
{
    return (unsigned long)atomic_long_read(&init_net.mib.icmpmsg_statistics->mibs[256 + type]);
}

// The byte a datagram carries at payload position pos (tag tells apart
// the copies of overlapping fragments).
u8 pattern(int pos, u8 tag) { return (u8)(pos * 7 + tag); }

// A fragment of datagram id: payload bytes [off, off + len) with the
// more-fragments bit as given; tos carries ECN.
struct sk_buff *frag(u16 id, int off, int len, bool mf, u8 tag = 0, u8 tos = 0, bool df = false)
{
    struct sk_buff *skb = alloc_skb((unsigned)(64 + 20 + len), GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, 20));
    memset(iph, 0, 20);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = tos;
    iph->tot_len = htons((u16)(20 + len));
    iph->id = htons(id);
    iph->frag_off = htons((u16)((off >> 3) | (mf ? IP_MF : 0) | (df ? IP_DF : 0)));
    iph->ttl = 64;
    iph->protocol = 17;
    iph->saddr = SRC;
    iph->daddr = DST;
    ip_send_check(iph);
    auto *p = static_cast<u8 *>(skb_put(skb, (unsigned)len));
    for (int i = 0; i < len; i++)
        p[i] = pattern(off + i, tag);
    skb->transport_header = (u16)(skb->network_header + 20);
    skb->protocol = htons(ETH_P_IP);
    skb->dev = init_net.loopback_dev;
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

// Whether the glued datagram holds exactly want (payload, from tags).
bool payload_is(struct sk_buff *skb, int len, const u8 *tags)
{
    if ((int)skb->len != 20 + len || ntohs(ip_hdr(skb)->tot_len) != 20 + len)
        return false;
    for (int i = 0; i < len; i++) {
        u8 b;
        if (skb_copy_bits(skb, 20 + i, &b, 1) || b != pattern(i, tags ? tags[i] : 0))
            return false;
    }
    return true;
}

bool header_sound(struct sk_buff *skb) { return ip_fast_csum(ip_hdr(skb), 5) == 0; }

}  // namespace

// Arrival orders and overlaps: each row is a list of fragments; the last
// one completes the datagram and must come back as its carrier.
KTEST(ipfrag, orders_and_overlaps)
{
    struct piece {
        int off, len;
        bool mf;
        u8 tag;
    };
    struct row {
        const char *name;
        int total;
        int n;
        piece p[5];
        // Which tag wins over each byte range [from, to).
        struct {
            int from, to;
            u8 tag;
        } win[3];
    };
    const row rows[] = {
        {"in order", 40, 3, {{0, 16, true, 0}, {16, 16, true, 0}, {32, 8, false, 0}}, {{0, 40, 0}}},
        {"reverse", 40, 3, {{32, 8, false, 1}, {16, 16, true, 1}, {0, 16, true, 1}}, {{0, 40, 1}}},
        // The front of a fragment the previous one covers is cut away.
        {"front overlap", 40, 3, {{0, 24, true, 1}, {16, 16, true, 2}, {32, 8, false, 3}}, {{0, 24, 1}, {24, 32, 2}, {32, 40, 3}}},
        // A fragment covering a later one entirely replaces it; one that
        // covers the start of the next cuts that one's front.
        {"covering", 48, 4, {{8, 8, true, 1}, {24, 16, true, 2}, {0, 32, true, 3}, {40, 8, false, 4}},
         {{0, 32, 3}, {32, 40, 2}, {40, 48, 4}}},
    };
    u16 id = 100;
    for (const row &r : rows) {
        id++;
        u8 tags[64];
        for (const auto &w : r.win)
            for (int i = w.from; i < w.to; i++)
                tags[i] = w.tag;
        int ret = 0;
        struct sk_buff *last = nullptr;
        bool queued_ok = true;
        for (int i = 0; i < r.n; i++) {
            last = frag(id, r.p[i].off, r.p[i].len, r.p[i].mf, r.p[i].tag);
            ret = ip_defrag(last, USER);
            if (i < r.n - 1 && ret != -EINPROGRESS)
                queued_ok = false;
        }
        if (!queued_ok || ret != 0) {
            ktest_fail(t, __FILE__, __LINE__, "%s: queued %d, last %d", r.name, queued_ok, ret);
            continue;
        }
        if (!payload_is(last, r.total, tags) || !header_sound(last) || ip_hdr(last)->frag_off != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: reassembled datagram wrong (len %u)", r.name, last->len);
        kfree_skb(last);
    }
    KT_EXPECT_EQ(t, ip_frag_mem(&init_net), 0);
}

// Fragments that contradict what the queue knows are refused; the
// refusals leave the queue usable, and a completed queue takes no more.
KTEST(ipfrag, refusals)
{
    const u16 id = 200;
    u64 fails0 = ip_stat(IPSTATS_MIB_REASMFAILS);
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 16, 16, true), USER), -EINPROGRESS);
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 40, 8, false), USER), -EINPROGRESS);
    // A last fragment ending before data already seen, another last one
    // with a different end, data past the known end, an empty fragment.
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 0, 8, false), USER), -EINVAL);
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 40, 16, false), USER), -EINVAL);
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 48, 8, true), USER), -EINVAL);
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 8, 0, true), USER), -EINVAL);
    // A fragment wholly inside the one before it.
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 24, 8, true), USER), -EINVAL);
    KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_REASMFAILS), fails0);
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 0, 16, true), USER), -EINPROGRESS);
    struct sk_buff *last = frag(id, 32, 8, true);
    KT_EXPECT_EQ(t, ip_defrag(last, USER), 0);
    KT_EXPECT_TRUE(t, payload_is(last, 48, nullptr));
    kfree_skb(last);
    // The queue is gone: the same identification starts afresh.
    KT_EXPECT_EQ(t, ip_defrag(frag(id, 0, 8, true), USER), -EINPROGRESS);
    struct sk_buff *l2 = frag(id, 8, 8, false);
    KT_EXPECT_EQ(t, ip_defrag(l2, USER), 0);
    kfree_skb(l2);
    // Separate user codes reassemble separately.
    KT_EXPECT_EQ(t, ip_defrag(frag(id + 1, 0, 8, true), USER), -EINPROGRESS);
    struct sk_buff *other = frag(id + 1, 8, 8, false);
    KT_EXPECT_EQ(t, ip_defrag(other, USER + 1), -EINPROGRESS);
    struct sk_buff *l3 = frag(id + 1, 8, 8, false);
    KT_EXPECT_EQ(t, ip_defrag(l3, USER), 0);
    kfree_skb(l3);
    struct sk_buff *l4 = frag(id + 1, 0, 8, true);
    KT_EXPECT_EQ(t, ip_defrag(l4, USER + 1), 0);
    kfree_skb(l4);
}

// The glued header: don't-fragment and the largest such fragment kept,
// the ECN summary applied or refused, and the 65535-byte limit.
KTEST(ipfrag, header_ecn_and_size)
{
    struct sk_buff *last = frag(300, 24, 8, false, 0, 0, true);
    KT_EXPECT_EQ(t, ip_defrag(frag(300, 0, 24, true, 0, 0, true), USER), -EINPROGRESS);
    KT_EXPECT_EQ(t, ip_defrag(last, USER), 0);
    KT_EXPECT_EQ(t, ntohs(ip_hdr(last)->frag_off), IP_DF);
    KT_EXPECT_EQ(t, IPCB(last)->frag_max_size, 44);
    KT_EXPECT_TRUE(t, header_sound(last));
    kfree_skb(last);

    struct {
        u8 tos1, tos2;
        int result;
        u8 tos;
    } ecn[] = {{2, 3, 0, 3}, {2, 2, 0, 2}, {0, 2, -EINVAL, 0}, {1, 3, 0, 3}, {0, 0, 0, 0}};
    u16 id = 310;
    for (auto &e : ecn) {
        id++;
        u64 fails0 = ip_stat(IPSTATS_MIB_REASMFAILS);
        KT_EXPECT_EQ(t, ip_defrag(frag(id, 0, 8, true, 0, e.tos1), USER), -EINPROGRESS);
        struct sk_buff *l = frag(id, 8, 8, false, 0, e.tos2);
        int r = ip_defrag(l, USER);
        KT_EXPECT_EQ(t, r, e.result);
        if (r == 0) {
            KT_EXPECT_EQ(t, ip_hdr(l)->tos & 3, e.tos);
            KT_EXPECT_TRUE(t, header_sound(l));
            kfree_skb(l);
        } else {
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_REASMFAILS), fails0 + 1);
        }
    }

    // 20 + 65515 = 65535 is the largest datagram; a byte more is refused.
    for (int extra = 0; extra <= 1; extra++) {
        const int chunk = 8192;
        const int total = 65515 + extra;
        u16 did = (u16)(400 + extra);
        int r = 0;
        struct sk_buff *lf = nullptr;
        u64 fails0 = ip_stat(IPSTATS_MIB_REASMFAILS);
        for (int off = 0; off < total; off += chunk) {
            int len = total - off < chunk ? total - off : chunk;
            lf = frag(did, off, len, off + len < total);
            r = ip_defrag(lf, USER);
        }
        KT_EXPECT_EQ(t, r, extra ? -E2BIG : 0);
        if (!extra) {
            KT_EXPECT_TRUE(t, payload_is(lf, total, nullptr));
            kfree_skb(lf);
        } else {
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_REASMFAILS), fails0 + 1);
        }
    }
    KT_EXPECT_EQ(t, ip_frag_mem(&init_net), 0);
}

// Above the high threshold no queue is made, but queues already there
// still take fragments; incomplete queues expire.
KTEST(ipfrag, threshold_and_expiry)
{
    // Enough memory that the approximate count has seen it (its batch is
    // 130000 bytes).
    const int chunk = 8192, n = 20;
    for (int i = 0; i < n; i++)
        KT_EXPECT_EQ(t, ip_defrag(frag((u16)(520 + i), 0, chunk, true), USER), -EINPROGRESS);
    int high = ipv4_frags.high_thresh, low = ipv4_frags.low_thresh;
    ipv4_frags.high_thresh = 1;
    ipv4_frags.low_thresh = 0x7fffffff;  // keeps the evictor away
    KT_EXPECT_EQ(t, ip_defrag(frag(501, 0, 8, true), USER), -ENOMEM);
    for (int i = 0; i < n; i++) {
        struct sk_buff *l = frag((u16)(520 + i), chunk, 8, false);
        KT_EXPECT_EQ(t, ip_defrag(l, USER), 0);
        kfree_skb(l);
    }
    ipv4_frags.high_thresh = high;
    ipv4_frags.low_thresh = low;

    int timeout = ipv4_frags.timeout;
    ipv4_frags.timeout = 2;
    u64 to0 = ip_stat(IPSTATS_MIB_REASMTIMEOUT);
    unsigned long te0 = icmp_out(ICMP_TIME_EXCEEDED);
    // A queue without its first fragment says nothing (the answer of one
    // with it is checked from user space, where lo is up), and neither do
    // packet sockets' queues.
    KT_EXPECT_EQ(t, ip_defrag(frag(510, 8, 8, true), IP_DEFRAG_LOCAL_DELIVER), -EINPROGRESS);
    KT_EXPECT_EQ(t, ip_defrag(frag(512, 0, 8, true), IP_DEFRAG_AF_PACKET), -EINPROGRESS);
    ipv4_frags.timeout = timeout;
    msleep(100);
    KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_REASMTIMEOUT), to0 + 2);
    KT_EXPECT_EQ(t, icmp_out(ICMP_TIME_EXCEEDED), te0);
    KT_EXPECT_EQ(t, ip_frag_mem(&init_net), 0);
}

// A queue that the same source's other datagrams have overtaken by more
// than "ipfrag_max_dist" (64) is emptied and starts again: its fragments
// likely belong to an older datagram with the same identification.
// Fragments this host cut itself are never judged so.
KTEST(ipfrag, distance_restarts_overtaken_queue)
{
    struct {
        int others;  // datagrams from the source started in between
        bool own;    // the late fragment was cut by this host
        bool restart;
    } rows[] = {{63, false, false}, {64, false, true}, {64, true, false}};
    u16 id = 700;
    for (auto &r : rows) {
        const u16 qid = id++;
        u64 fails0 = ip_stat(IPSTATS_MIB_REASMFAILS);
        KT_EXPECT_EQ(t, ip_defrag(frag(qid, 0, 8, true, 1), USER), -EINPROGRESS);
        const u16 first_other = id;
        for (int i = 0; i < r.others; i++)
            KT_EXPECT_EQ(t, ip_defrag(frag(id++, 0, 8, true), USER), -EINPROGRESS);
        struct sk_buff *last = frag(qid, 8, 8, false);
        if (r.own)
            IPCB(last)->flags |= IPSKB_FRAG_COMPLETE;
        int res = ip_defrag(last, USER);
        if (r.restart) {
            KT_EXPECT_EQ(t, res, -EINPROGRESS);
            KT_EXPECT_EQ(t, ip_stat(IPSTATS_MIB_REASMFAILS), fails0 + 1);
            // The old first fragment went with the restart; a new one
            // completes the datagram, and its bytes are the new ones.
            last = frag(qid, 0, 8, true);
            res = ip_defrag(last, USER);
        }
        KT_EXPECT_EQ(t, res, 0);
        if (res == 0) {
            u8 tags[16] = {};
            if (!r.restart)
                memset(tags, 1, 8);
            KT_EXPECT_TRUE(t, payload_is(last, 16, tags));
            kfree_skb(last);
        }
        // The others complete as fragments of our own, which the distance
        // does not judge.
        for (u16 o = first_other; o != id; o++) {
            struct sk_buff *l = frag(o, 8, 8, false);
            IPCB(l)->flags |= IPSKB_FRAG_COMPLETE;
            KT_EXPECT_EQ(t, ip_defrag(l, USER), 0);
            kfree_skb(l);
        }
    }
    KT_EXPECT_EQ(t, ip_frag_mem(&init_net), 0);
}

// The peer records: lookup without creation, creation, the shared record
// per address, and the ICMP token bucket.
KTEST(inetpeer, lookup_and_tokens)
{
    struct inet_peer_base *base = inet_peer_base_of(&init_net);
    const u32 a = 0x0302000a;  // 10.0.2.3
    KT_EXPECT_TRUE(t, inet_getpeer_v4(base, a, 0) == nullptr);
    struct inet_peer *p = inet_getpeer_v4(base, a, 1);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    struct inet_peer *q = inet_getpeer_v4(base, a, 0);
    KT_EXPECT_TRUE(t, q == p);
    KT_EXPECT_EQ(t, atomic_read(&p->refcnt), 2);
    inet_putpeer(q);
    // Many peers keep the tree balanced and every one findable.
    struct inet_peer *many[200];
    for (u32 i = 0; i < 200; i++)
        many[i] = inet_getpeer_v4(base, htonl(0x0b000000 + i * 3), 1);
    int found = 0;
    for (u32 i = 0; i < 200; i++) {
        struct inet_peer *f = inet_getpeer_v4(base, htonl(0x0b000000 + i * 3), 0);
        found += f && f == many[i];
        if (f)
            inet_putpeer(f);
        if (many[i])
            inet_putpeer(many[i]);
    }
    KT_EXPECT_EQ(t, found, 200);
    KT_EXPECT_TRUE(t, base->root->height <= 10);  // 1.44 log2(200) + 1
    // Tokens: a fresh peer starts full (six times the timeout).
    int allowed = 0;
    for (int i = 0; i < 7; i++)
        allowed += inet_peer_xrlim_allow(p, 1000);
    KT_EXPECT_EQ(t, allowed, 6);
    KT_EXPECT_TRUE(t, inet_peer_xrlim_allow(nullptr, 1000));
    inet_putpeer(p);
}

// A namespace's tree is its own: made at its start, holding its peers
// apart from the initial namespace's, and discarded with them at its end.
KTEST(inetpeer, namespace_tree)
{
    static struct net other;
    memset(&other, 0, sizeof(other));
    KT_EXPECT_EQ(t, ipv4_inetpeer_init(&other), 0);
    struct inet_peer_base *base = inet_peer_base_of(&other);
    KT_EXPECT_TRUE(t, base != nullptr && base != inet_peer_base_of(&init_net));
    if (!base)
        return;
    const u32 a = 0x0703000a;  // 10.0.3.7
    struct inet_peer *p = inet_getpeer_v4(base, a, 1);
    KT_EXPECT_TRUE(t, p != nullptr);
    KT_EXPECT_EQ(t, base->total, 1);
    KT_EXPECT_TRUE(t, inet_getpeer_v4(inet_peer_base_of(&init_net), a, 0) == nullptr);
    if (p)
        inet_putpeer(p);
    ipv4_inetpeer_exit(&other);
    KT_EXPECT_TRUE(t, other.ipv4_peers == nullptr);
}

namespace {

// Height of a subtree whose keys lie in (lo, hi), or -1 when it is out of
// order or out of balance. The shared empty node has height 0.
int avl_check(const struct inet_peer *n, u64 lo, u64 hi)
{
    if (n->height == 0)
        return 0;
    u64 k = n->key.a4[0];  // ordered as the tree compares keys
    if (k <= lo || k >= hi)
        return -1;
    int l = avl_check(n->left, lo, k), r = avl_check(n->right, k, hi);
    if (l < 0 || r < 0 || l - r > 1 || r - l > 1 || (int)n->height != (l > r ? l : r) + 1)
        return -1;
    return (int)n->height;
}

}  // namespace

// Unused peers are collected by the locked lookups that pass them: one
// released long ago always, one released recently only when the tree is
// full. Removal (inner nodes take their predecessor's place) keeps the
// tree ordered and balanced, and never takes a peer still in use.
KTEST(inetpeer, collected_along_the_path)
{
    static struct net other;
    memset(&other, 0, sizeof(other));
    KT_EXPECT_EQ(t, ipv4_inetpeer_init(&other), 0);
    struct inet_peer_base *base = inet_peer_base_of(&other);
    if (!base)
        return;
    auto addr = [](u32 i) { return htonl(0x0c000000 + i); };

    // A lone peer released 10 minutes ago goes; one released 30 s ago stays.
    struct inet_peer *p = inet_getpeer_v4(base, addr(50), 1);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p) {
        ipv4_inetpeer_exit(&other);
        return;
    }
    inet_putpeer(p);
    p->release_time = (u32)jiffies - 30 * HZ;
    struct inet_peer *q = inet_getpeer_v4(base, addr(60), 1);
    KT_EXPECT_TRUE(t, q != nullptr && base->total == 2);
    if (q)
        inet_putpeer(q);
    p = inet_getpeer_v4(base, addr(50), 0);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p) {
        inet_putpeer(p);
        p->release_time = (u32)jiffies - (u32)inet_peer_maxttl - HZ;
    }
    q = inet_getpeer_v4(base, addr(40), 1);  // walks past 50
    KT_EXPECT_TRUE(t, q != nullptr);
    if (q)
        inet_putpeer(q);
    KT_EXPECT_TRUE(t, inet_getpeer_v4(base, addr(50), 0) == nullptr);
    KT_EXPECT_EQ(t, base->total, 2);

    // A full tree: every unused peer a lookup passes goes at once, the one
    // held stays, and what remains is still a valid tree.
    for (u32 i = 1; i <= 63; i++) {
        struct inet_peer *x = inet_getpeer_v4(base, addr(i * 2), 1);
        if (x)
            inet_putpeer(x);
    }
    struct inet_peer *held = inet_getpeer_v4(base, addr(64), 0);
    KT_EXPECT_TRUE(t, held != nullptr);
    int before = base->total;
    KT_EXPECT_EQ(t, avl_check(base->root, 0, 1ull << 32) > 0, true);
    int saved = inet_peer_threshold;
    inet_peer_threshold = 1;
    struct inet_peer *n = inet_getpeer_v4(base, addr(65), 1);
    inet_peer_threshold = saved;
    KT_EXPECT_TRUE(t, n != nullptr);
    if (n)
        inet_putpeer(n);
    KT_EXPECT_TRUE(t, base->total < before);  // some went, the new one came
    KT_EXPECT_TRUE(t, avl_check(base->root, 0, 1ull << 32) > 0);
    struct inet_peer *again = inet_getpeer_v4(base, addr(64), 0);
    KT_EXPECT_TRUE(t, again == held);
    int found = 0;
    for (u32 i = 1; i <= 130; i++) {
        struct inet_peer *x = inet_getpeer_v4(base, addr(i), 0);
        if (x) {
            found++;
            inet_putpeer(x);
        }
    }
    KT_EXPECT_EQ(t, found, base->total);
    if (again)
        inet_putpeer(again);
    if (held)
        inet_putpeer(held);
    ipv4_inetpeer_exit(&other);
}
