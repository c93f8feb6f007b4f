/* In-kernel cases of TCP arithmetic no loopback connection reaches:
 * CUBIC's decrease, fast convergence and undo, and the SYN cookie's MSS
 * table, round trip and timestamp option bits. */
#include "ipv4_internal.h"

#include <net/tcp.h>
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

}  // namespace
