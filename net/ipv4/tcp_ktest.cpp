/* In-kernel cases of TCP arithmetic no loopback connection reaches:
 * CUBIC's decrease, fast convergence and undo, the SYN cookie's MSS
 * table, round trip and timestamp option bits, Fast Open cookie options
 * as parsed, and a received segment's ECN field. */
#include "ipv4_internal.h"

#include <net/net_namespace.h>
#include <net/route.h>
#include <net/tcp.h>
#include <vexlo/netdevice.h>
#include <vexlo/cpumask.h>
#include <vexlo/init.h>
#include <vexlo/timer.h>
#include <vexlo/ktest.h>

extern "C" {
void bictcp_init(struct sock *sk);
u32 bictcp_recalc_ssthresh(struct sock *sk);
u32 bictcp_undo_cwnd(struct sock *sk);
u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp);
int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie);
}

namespace {

struct tcp_sock cubic_tp;

KTEST(tcp_cubic, decrease_fast_convergence_and_undo)
{
    struct sock *sk = &cubic_tp.inet_conn.icsk_inet.sk;
    bictcp_init(sk);
    cubic_tp.snd_cwnd = 100;
    KT_EXPECT_EQ(t, bictcp_recalc_ssthresh(sk), 70);
    // A second loss before the old maximum was regained lowers it further.
    cubic_tp.snd_cwnd = 80;
    KT_EXPECT_EQ(t, bictcp_recalc_ssthresh(sk), 56);
    KT_EXPECT_EQ(t, static_cast<u32 *>(inet_csk_ca(sk))[1], 80u * 1741 / 2048);
    cubic_tp.snd_cwnd = 40;
    KT_EXPECT_EQ(t, bictcp_undo_cwnd(sk), 80);
    cubic_tp.snd_cwnd = 1;
    KT_EXPECT_EQ(t, bictcp_recalc_ssthresh(sk), 2);
}

struct tcp_sock reno_tp;

// Window growth shared by every algorithm: slow start never passes
// ssthresh by more than one and hands the rest to additive increase;
// additive increase grows one segment per w acknowledged.
KTEST(tcp_cong, slow_start_and_additive_increase)
{
    struct {
        u32 cwnd, ssthresh, clamp, acked;
        u32 want_cwnd, want_left;
    } const ss[] = {
        {8, 10, 0xffff, 5, 11, 2},   // crosses ssthresh: stops one beyond
        {2, 0x7fffffff, 0xffff, 3, 5, 0},
        {8, 100, 9, 5, 9, 0},        // clamp wins
        {10, 10, 0xffff, 4, 11, 3},  // at ssthresh: one step then avoidance
    };
    for (const auto &c : ss) {
        reno_tp.snd_cwnd = c.cwnd;
        reno_tp.snd_ssthresh = c.ssthresh;
        reno_tp.snd_cwnd_clamp = c.clamp;
        KT_EXPECT_EQ(t, tcp_slow_start(&reno_tp, c.acked), c.want_left);
        KT_EXPECT_EQ(t, reno_tp.snd_cwnd, c.want_cwnd);
    }

    struct {
        u32 cwnd, cnt, clamp, w, acked;
        u32 want_cwnd, want_cnt;
    } const ai[] = {
        {10, 9, 0xffff, 10, 3, 11, 2},
        {10, 12, 0xffff, 10, 1, 11, 1},  // credit from a larger w
        {10, 0, 0xffff, 4, 9, 12, 1},    // several segments at once
        {10, 9, 10, 10, 3, 10, 2},       // clamp wins
    };
    for (const auto &c : ai) {
        reno_tp.snd_cwnd = c.cwnd;
        reno_tp.snd_cwnd_cnt = c.cnt;
        reno_tp.snd_cwnd_clamp = c.clamp;
        tcp_cong_avoid_ai(&reno_tp, c.w, c.acked);
        KT_EXPECT_EQ(t, reno_tp.snd_cwnd, c.want_cwnd);
        KT_EXPECT_EQ(t, reno_tp.snd_cwnd_cnt, c.want_cnt);
    }

    struct sock *sk = &reno_tp.inet_conn.icsk_inet.sk;
    const u32 cwnds[][2] = {{1, 2}, {3, 2}, {5, 2}, {20, 10}, {21, 10}};
    for (const auto &c : cwnds) {
        reno_tp.snd_cwnd = c[0];
        KT_EXPECT_EQ(t, tcp_reno_ssthresh(sk), c[1]);
    }
}

KTEST(tcp_syncookies, mss_table_and_round_trip)
{
    struct iphdr iph = {};
    struct tcphdr th = {};
    iph.saddr = htonl(0x0A000001);
    iph.daddr = htonl(0x0A000002);
    th.source = htons(40000);
    th.dest = htons(80);
    th.seq = htonl(123456789);
    static const struct {
        u16 in, out;
    } cases[] = {{1400, 1300}, {1460, 1460}, {9000, 1460}, {1000, 536}, {1440, 1440}};
    for (const auto &c : cases) {
        u16 mss = c.in;
        u32 cookie = __cookie_v4_init_sequence(&iph, &th, &mss);
        KT_EXPECT_EQ(t, mss, c.out);
        // The ACK carries sequence ISN+1 and acknowledges cookie+1.
        struct tcphdr ack = th;
        ack.seq = htonl(123456790);
        KT_EXPECT_EQ(t, __cookie_v4_check(&iph, &ack, cookie), c.out);
        KT_EXPECT_EQ(t, __cookie_v4_check(&iph, &ack, cookie + 0x01000000), 0);
        struct iphdr other = iph;
        other.saddr = htonl(0x0A000003);
        KT_EXPECT_EQ(t, __cookie_v4_check(&other, &ack, cookie), 0);
    }
}

KTEST(tcp_syncookies, timestamp_carries_options)
{
    struct request_sock req = {};
    req.wscale_ok = 1;
    req.snd_wscale = 7;
    req.sack_ok = 1;
    u32 ts = cookie_init_timestamp(&req);
    KT_EXPECT_EQ(t, ts & 0x3f, 0x17);
    KT_EXPECT_TRUE(t, !after(ts, tcp_time_stamp));
    req.wscale_ok = 0;
    req.sack_ok = 0;
    KT_EXPECT_EQ(t, cookie_init_timestamp(&req) & 0x3f, 0x0f);
}

// A segment with an IPv4 header of the given TOS and a TCP header with
// the given flag byte and option bytes.
struct sk_buff *opt_segment(u8 tos, u8 flags, const u8 *opt, unsigned int optlen)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    auto *iph = static_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
    memset(iph, 0, sizeof(*iph));
    iph->tos = tos;
    skb_set_transport_header(skb, sizeof(struct iphdr));
    unsigned int hlen = (unsigned)sizeof(struct tcphdr) + ((optlen + 3) & ~3u);
    auto *th = static_cast<struct tcphdr *>(skb_put(skb, hlen));
    memset(th, 0, hlen);
    th->doff = (u16)(hlen / 4);
    reinterpret_cast<u8 *>(th)[13] = flags;
    memcpy(th + 1, opt, optlen);
    return skb;
}

KTEST(tcp_options, fastopen_cookie_forms)
{
    static const struct {
        u8 flags;
        u8 opt[24];
        unsigned int len;
        int want_len;  // -1: no cookie
        bool want_exp;
    } cases[] = {
        {TCPHDR_SYN, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 10, 8, false},
        {TCPHDR_SYN, {34, 2}, 2, 0, false},                                   // a request
        {TCPHDR_SYN, {34, 5, 1, 2, 3}, 5, -1, false},                          // odd: not taken
        {TCPHDR_SYN, {34, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18}, 20, -1, false},
        {TCPHDR_SYN, {34, 4, 1, 2}, 4, -1, false},                             // 2 bytes: too short
        {TCPHDR_SYN, {254, 8, 0xF9, 0x89, 9, 8, 7, 6}, 8, 4, true},
        {TCPHDR_SYN, {254, 8, 0xF9, 0x88, 9, 8, 7, 6}, 8, -1, false},          // another experiment
        {TCPHDR_SYN | TCPHDR_ACK, {34, 2}, 2, 0, false},
        {TCPHDR_ACK, {34, 10, 1, 2, 3, 4, 5, 6, 7, 8}, 10, -1, false},         // only on a SYN
        {TCPHDR_SYN, {34, 14, 1, 2, 3, 4, 5, 6, 7, 8}, 10, -1, false},         // runs past the header
    };
    for (const auto &c : cases) {
        struct sk_buff *skb = opt_segment(0, c.flags, c.opt, c.len);
        KT_EXPECT_TRUE(t, skb != nullptr);
        if (!skb)
            return;
        struct tcp_options_received rx = {};
        struct tcp_fastopen_cookie foc = {.len = -1};
        tcp_parse_options(skb, &rx, 0, &foc);
        KT_EXPECT_EQ(t, foc.len, c.want_len);
        if (c.want_len >= 0)
            KT_EXPECT_EQ(t, foc.exp, c.want_exp);
        if (c.want_len > 0)
            KT_EXPECT_EQ(t, foc.val[0], c.opt[c.want_exp ? 4 : 2]);
        kfree_skb(skb);
    }
    // A window scale above 14 is used as 14.
    const u8 ws[] = {1, 3, 3, 15};
    struct sk_buff *skb = opt_segment(0, TCPHDR_SYN, ws, sizeof(ws));
    struct tcp_options_received rx = {};
    tcp_parse_options(skb, &rx, 0, nullptr);
    KT_EXPECT_TRUE(t, rx.wscale_ok && rx.snd_wscale == 14);
    kfree_skb(skb);
}

struct tcp_sock ecn_tp;

KTEST(tcp_ecn, check_ce_by_field)
{
    struct sock *sk = &ecn_tp.inet_conn.icsk_inet.sk;
    static const struct {
        u8 flags_before, tos, flags_after;
        bool quickack;
    } cases[] = {
        {TCP_ECN_OK, INET_ECN_ECT_0, TCP_ECN_OK | TCP_ECN_SEEN, false},
        {TCP_ECN_OK, INET_ECN_ECT_1, TCP_ECN_OK | TCP_ECN_SEEN, false},
        {TCP_ECN_OK, INET_ECN_CE, TCP_ECN_OK | TCP_ECN_SEEN | TCP_ECN_DEMAND_CWR, true},
        // Already echoing: no new quick ACKs.
        {TCP_ECN_OK | TCP_ECN_DEMAND_CWR, INET_ECN_CE, TCP_ECN_OK | TCP_ECN_SEEN | TCP_ECN_DEMAND_CWR, false},
        // Unmarked after marked ones: taken for a retransmission.
        {TCP_ECN_OK | TCP_ECN_SEEN, INET_ECN_NOT_ECT, TCP_ECN_OK | TCP_ECN_SEEN, true},
        {TCP_ECN_OK, INET_ECN_NOT_ECT, TCP_ECN_OK, false},
        // Not agreed: marks are not looked at.
        {0, INET_ECN_CE, 0, false},
    };
    for (const auto &c : cases) {
        memset(&ecn_tp, 0, sizeof(ecn_tp));
        ecn_tp.rcv_wnd = 65535;
        inet_csk(sk)->icsk_ack.rcv_mss = 1000;
        ecn_tp.ecn_flags = c.flags_before;
        struct sk_buff *skb = opt_segment(c.tos, TCPHDR_ACK, nullptr, 0);
        KT_EXPECT_TRUE(t, skb != nullptr);
        if (!skb)
            return;
        tcp_ecn_check_ce(&ecn_tp, skb);
        KT_EXPECT_EQ(t, ecn_tp.ecn_flags, c.flags_after);
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.quick != 0, c.quickack);
        kfree_skb(skb);
    }
}

KTEST(tcp_syncookies, ecn_in_timestamp)
{
    struct request_sock req = {};
    req.ecn_ok = 1;
    struct tcp_options_received opt = {};
    opt.rcv_tsecr = cookie_init_timestamp(&req);
    KT_EXPECT_EQ(t, opt.rcv_tsecr & 0x3f, 0x2f);
    int saved = init_net.ipv4.sysctl_tcp_ecn;
    init_net.ipv4.sysctl_tcp_ecn = 2;
    KT_EXPECT_TRUE(t, cookie_ecn_ok(&opt, &init_net, nullptr));
    opt.rcv_tsecr &= ~0x20u;
    KT_EXPECT_TRUE(t, !cookie_ecn_ok(&opt, &init_net, nullptr));
    init_net.ipv4.sysctl_tcp_ecn = saved;
}

struct tcp_sock hp_tp;

// The prediction word against headers as they arrive: only PSH and the
// reserved bits may differ; any other flag, another window or another
// header length leaves the fast path.
KTEST(tcp_header_prediction, word_matches_headers)
{
    hp_tp.tcp_header_len = 32;
    tcp_fast_path_on(&hp_tp, 0x1234);
    KT_EXPECT_EQ(t, ntohl(hp_tp.pred_flags), 0x80101234u);
    static const struct {
        u8 doff, flags, reserved;
        u16 window;
        bool match;
    } cases[] = {
        {8, TCPHDR_ACK, 0, 0x1234, true},
        {8, TCPHDR_ACK | TCPHDR_PSH, 0, 0x1234, true},
        {8, TCPHDR_ACK, 0x0f, 0x1234, true},
        {8, TCPHDR_ACK | TCPHDR_URG, 0, 0x1234, false},
        {8, TCPHDR_ACK | TCPHDR_FIN, 0, 0x1234, false},
        {8, TCPHDR_ACK | TCPHDR_SYN, 0, 0x1234, false},
        {8, TCPHDR_ACK | TCPHDR_RST, 0, 0x1234, false},
        {8, TCPHDR_ACK | TCPHDR_ECE, 0, 0x1234, false},
        {8, TCPHDR_ACK, 0, 0x1235, false},
        {5, TCPHDR_ACK, 0, 0x1234, false},
        {8, 0, 0, 0x1234, false},
    };
    for (const auto &c : cases) {
        u8 raw[32] = {};
        raw[12] = (u8)(c.doff << 4 | c.reserved);
        raw[13] = c.flags;
        raw[14] = (u8)(c.window >> 8);
        raw[15] = (u8)c.window;
        const auto *th = reinterpret_cast<const struct tcphdr *>(raw);
        KT_EXPECT_EQ(t, (tcp_flag_word(th) & TCP_HP_BITS) == hp_tp.pred_flags, c.match);
    }
}

}  // namespace

// Send stamps: the microsecond clock unless its difference is not
// positive or the jiffies apart are too many for 32-bit microseconds.
KTEST(tcp_stamps, difference_rule_and_clock_fold)
{
    static const struct {
        u32 us1, j1, us0, j0;
        s32 want;
    } cases[] = {
        {1500, 10, 500, 9, 1000},
        {0x10, 20, 0xfffffff0u, 19, 0x20},  // the clock wrapped
        {500, 12, 500, 10, 2000},           // no clock difference: jiffies
        {400, 12, 500, 10, 2000},           // the clock went back: jiffies
        {1000, 2147483, 0, 0, (s32)jiffies_to_usecs(2147483)},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, tcp_mstamp_us_delta({c.us1, c.j1}, {c.us0, c.j0}), c.want);
    static const u64 ns[] = {0, 999, 1000, 0xffffffffull, 0x100000000ull, 123456789012345ull, ~0ull};
    for (u64 n : ns)
        KT_EXPECT_EQ(t, tcp_ns_to_us32(n), (u32)div64_u64(n, 1000));
}

// A segment whose sum the device completes carries the pseudo-header's;
// completing it in software gives what a full software sum gives.
KTEST(tcp_checksum, offloaded_sum_completes_to_the_software_one)
{
    const u32 saddr = htonl(0x0a000001), daddr = htonl(0x0a000002);
    static const unsigned int lens[] = {0, 1, 7, 1000};
    for (unsigned int len : lens) {
        struct sk_buff *skbs[2];
        for (int i = 0; i < 2; i++) {
            struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + len, GFP_KERNEL);
            skb_reserve(skb, MAX_TCP_HEADER);
            u8 *p = static_cast<u8 *>(skb_put(skb, len));
            for (unsigned int k = 0; k < len; k++)
                p[k] = (u8)(k * 7 + 3);
            struct tcphdr *th = static_cast<struct tcphdr *>(skb_push(skb, sizeof(struct tcphdr)));
            memset(th, 0, sizeof(*th));
            skb_reset_transport_header(skb);
            th->doff = 5;
            th->ack = 1;
            th->seq = htonl(12345);
            skb->ip_summed = i ? CHECKSUM_PARTIAL : CHECKSUM_NONE;
            __tcp_v4_send_check(skb, saddr, daddr);
            skbs[i] = skb;
        }
        struct tcphdr *soft = tcp_hdr(skbs[0]), *hw = tcp_hdr(skbs[1]);
        KT_EXPECT_EQ(t, skbs[1]->ip_summed, CHECKSUM_PARTIAL);
        KT_EXPECT_EQ(t, hw->check, (u16)~tcp_v4_check((int)skbs[1]->len, saddr, daddr, 0));
        KT_EXPECT_EQ(t, skb_checksum_help(skbs[1]), 0);
        KT_EXPECT_EQ(t, hw->check, soft->check);
        KT_EXPECT_EQ(t, tcp_v4_check((int)skbs[0]->len, saddr, daddr, skb_checksum(skbs[0], 0, (int)skbs[0]->len, 0)),
                     0);
        kfree_skb(skbs[0]);
        kfree_skb(skbs[1]);
    }
}

// A boot with "thash_entries=1024" sizes the established hash to that and
// draws the bind hash, the orphan and time-wait limits and the SYN backlog
// from it. Checked in the boot whose built-in command line gives that
// option (ctest's ktest_tcp_boot_options); other boots skip it.
KTEST(tcp_boot, thash_entries_sizes_tables)
{
    if (!strstr(boot_command_line, "thash_entries=1024"))
        return;
    KT_EXPECT_EQ(t, tcp_hashinfo.ehash_mask, 1023u);
    KT_EXPECT_EQ(t, tcp_hashinfo.bhash_size, 1024u);
    KT_EXPECT_EQ(t, sysctl_tcp_max_orphans, 512);
    KT_EXPECT_EQ(t, tcp_death_row.sysctl_max_tw_buckets, 512);
    KT_EXPECT_EQ(t, sysctl_tcp_max_syn_backlog, 128);
    unsigned int cpus = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        cpus++;
    KT_EXPECT_EQ(t, tcp_hashinfo.ehash_locks_mask + 1, cpus >= 4 ? 512u : 256u);
}

// The metrics cache's table: "tcpmhash_entries=" in any base, rounded up
// to a power of two; without it 16384 slots from 512 MB of memory on,
// else 8192.
KTEST(tcp_boot, tcpmhash_entries_sizes_metrics_table)
{
    unsigned int want = totalram_pages >= 128 * 1024 ? 16384 : 8192;
    if (strstr(boot_command_line, "tcpmhash_entries=0x64"))
        want = 128;
    KT_EXPECT_EQ(t, tcp_metrics_hash_size(), want);
}

namespace {

constexpr u32 METRICS_PEER = htonl(0x7f00005d);  // 127.0.0.93, used by nothing else

// A TCP sock from 127.0.0.1 to the metrics peer with its route, nothing
// measured yet.
struct sock *metrics_sock()
{
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP)) {
        rtnl_lock();
        dev_change_flags(lo, lo->flags | IFF_UP);
        rtnl_unlock();
    }
    struct flowi4 fl4 = {};
    fl4.daddr = METRICS_PEER;
    fl4.flowi4_proto = IPPROTO_TCP;
    struct rtable *rt;
    if (ip_route_output_flow(&init_net, &fl4, nullptr, &rt))
        return nullptr;
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL, &tcp_prot);
    if (!sk) {
        dst_release(&rt->dst);
        return nullptr;
    }
    sock_init_data(nullptr, sk);
    tcp_prot.init(sk);
    inet_sk(sk)->inet_saddr = inet_sk(sk)->inet_rcv_saddr = htonl(0x7f000001);
    inet_sk(sk)->inet_daddr = METRICS_PEER;
    sk->sk_dst_cache = &rt->dst;
    return sk;
}

void free_metrics_sock(struct sock *sk)
{
    sk->sk_state = TCP_CLOSE;
    tcp_prot.destroy(sk);
    sock_put(sk);
}

// What a new connection to the peer starts from: its ssthresh and RTO.
void seeded(u32 *ssthresh, u32 *rto)
{
    struct sock *sk = metrics_sock();
    *ssthresh = *rto = 0;
    if (!sk)
        return;
    tcp_init_metrics(sk);
    *ssthresh = tcp_sk(sk)->snd_ssthresh;
    *rto = inet_csk(sk)->icsk_rto;
    free_metrics_sock(sk);
}

}  // namespace

// A connection ending in congestion avoidance leaves its ssthresh and RTT
// for the next one to the same peer; one ending backed off only forgets
// the RTT; with "tcp_no_metrics_save" nothing is learned but what is
// stored still applies. A recorded peer timestamp proves the peer, and
// the PAWS check refuses a request whose timestamp went back by more
// than 1.
KTEST(tcp_metrics, learn_apply_backoff_and_proof)
{
    struct sock *sk = metrics_sock();
    KT_EXPECT_TRUE(t, sk != nullptr);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->srtt_us = 8 * 100000;  // 100 ms
    tp->mdev_us = 20000;
    tp->snd_cwnd = 20;
    tp->snd_ssthresh = 10;
    tcp_update_metrics(sk);
    u32 ssthresh, rto;
    seeded(&ssthresh, &rto);
    KT_EXPECT_EQ(t, ssthresh, 10);
    // 100 ms plus the larger of twice that and the 200 ms floor.
    KT_EXPECT_EQ(t, rto, msecs_to_jiffies(100) + msecs_to_jiffies(200));

    struct request_sock req = {};
    req.loc_addr = htonl(0x7f000001);
    req.rmt_addr = METRICS_PEER;
    KT_EXPECT_TRUE(t, !tcp_peer_is_proven(&req, sk->sk_dst_cache, false, true));  // no timestamp yet
    // A recorded time of 0 means none: wait for the clock's first second.
    for (int i = 0; i < 30 && !get_seconds(); i++)
        msleep(100);
    tp->rx_opt.ts_recent = 1000;
    tp->rx_opt.ts_recent_stamp = (long)get_seconds();
    KT_EXPECT_TRUE(t, tcp_remember_stamp(sk));
    KT_EXPECT_TRUE(t, tcp_peer_is_proven(&req, sk->sk_dst_cache, false, true));
    static const struct {
        u32 ts_recent;
        bool timestamps, want;
    } paws[] = {{999, true, true}, {998, true, false}, {1500, true, true}, {1000, false, false}};
    for (const auto &p : paws) {
        req.ts_recent = p.ts_recent;
        KT_EXPECT_EQ(t, tcp_peer_is_proven(&req, sk->sk_dst_cache, true, p.timestamps), p.want);
    }

    // Backed off: the RTT goes, ssthresh stays; a new connection falls
    // back to the 3 s first time-out.
    inet_csk(sk)->icsk_backoff = 1;
    tp->snd_ssthresh = 40;
    tcp_update_metrics(sk);
    seeded(&ssthresh, &rto);
    KT_EXPECT_EQ(t, ssthresh, 10);
    KT_EXPECT_EQ(t, rto, 3 * HZ);

    inet_csk(sk)->icsk_backoff = 0;
    sysctl_tcp_nometrics_save = 1;
    tcp_update_metrics(sk);
    seeded(&ssthresh, &rto);
    sysctl_tcp_nometrics_save = 0;
    KT_EXPECT_EQ(t, ssthresh, 10);
    KT_EXPECT_EQ(t, rto, 3 * HZ);
    free_metrics_sock(sk);
}
