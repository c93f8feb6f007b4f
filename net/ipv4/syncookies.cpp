// SYN cookies: with its request table full a listener answers a SYN
// without keeping state; the SYN-ACK's sequence number encodes the
// connection under a keyed hash, a coarse time and the MSS, and its
// timestamp the peer's options, so the handshake's ACK can rebuild the
// request and the child.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/cryptohash.h>
#include <vexlo/random.h>

namespace {

constexpr u32 COOKIEBITS = 24;
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
// A cookie is good for the period it was made in and the next one.
constexpr unsigned long COOKIE_PERIOD = 60 * HZ;
constexpr u32 MAX_SYNCOOKIE_AGE = 2;
constexpr u32 TSBITS = 6;
constexpr u32 TSMASK = (1u << TSBITS) - 1;
constexpr u32 TS_OPT_ECN = 1u << 5;  // the cookie SYN-ACK agreed ECN

constexpr u16 msstab[] = {536, 1300, 1440, 1460};

u32 syncookie_secret[2][16 - 4 + SHA_DIGEST_WORDS];
bool syncookie_secret_set;
DEFINE_SPINLOCK(syncookie_secret_lock);

void syncookie_secret_init(void)
{
    if (READ_ONCE(syncookie_secret_set))
        return;
    vx::spin_guard g(syncookie_secret_lock);
    if (!syncookie_secret_set) {
        get_random_bytes(syncookie_secret, sizeof(syncookie_secret));
        smp_wmb();
        WRITE_ONCE(syncookie_secret_set, true);
    }
}

u32 cookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c)
{
    u32 tmp[16 + 5 + SHA_WORKSPACE_WORDS];
    syncookie_secret_init();
    memcpy(tmp + 4, syncookie_secret[c], sizeof(syncookie_secret[c]));
    tmp[0] = saddr;
    tmp[1] = daddr;
    tmp[2] = ((u32)sport << 16) + dport;
    tmp[3] = count;
    sha_transform(tmp + 16, reinterpret_cast<const char *>(tmp), tmp + 16 + 5);
    u32 h = tmp[17];
    memset(tmp, 0, sizeof(tmp));
    return h;
}

u32 tcp_cookie_time(void) { return (u32)div_u64(get_jiffies_64(), COOKIE_PERIOD); }

u32 secure_tcp_syn_cookie(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq, u32 data)
{
    u32 count = tcp_cookie_time();
    return cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq + (count << COOKIEBITS) +
           ((cookie_hash(saddr, daddr, sport, dport, count, 1) + data) & COOKIEMASK);
}

u32 check_tcp_syn_cookie(u32 cookie, u32 saddr, u32 daddr, u16 sport, u16 dport, u32 sseq)
{
    u32 count = tcp_cookie_time();
    cookie -= cookie_hash(saddr, daddr, sport, dport, 0, 0) + sseq;
    u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
    if (diff >= MAX_SYNCOOKIE_AGE)
        return (u32)-1;
    return (cookie - cookie_hash(saddr, daddr, sport, dport, count - diff, 1)) & COOKIEMASK;
}

}  // namespace

extern "C" {

u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp)
{
    int mssind;
    const u16 mss = *mssp;
    for (mssind = (int)(sizeof(msstab) / sizeof(msstab[0])) - 1; mssind; mssind--)
        if (mss >= msstab[mssind])
            break;
    *mssp = msstab[mssind];
    return secure_tcp_syn_cookie(iph->saddr, iph->daddr, th->source, th->dest, ntohl(th->seq), (u32)mssind);
}

u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp)
{
    // Marks when cookies were last sent; only then is an ACK tried as one.
    tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
    NET_INC_STATS(TCPEXT_MIB_SYNCOOKIESSENT);
    return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie)
{
    u32 seq = ntohl(th->seq) - 1;
    u32 mssind = check_tcp_syn_cookie(cookie, iph->saddr, iph->daddr, th->source, th->dest, seq);
    return mssind < sizeof(msstab) / sizeof(msstab[0]) ? msstab[mssind] : 0;
}

u32 cookie_init_timestamp(struct request_sock *req)
{
    u32 options = req->wscale_ok ? req->snd_wscale : TSMASK & 0xF;
    if (req->sack_ok)
        options |= 1 << 4;
    if (req->ecn_ok)
        options |= TS_OPT_ECN;
    u32 now = tcp_time_stamp;
    u32 ts = (now & ~TSMASK) | options;
    if (ts > now) {
        ts >>= TSBITS;
        ts--;
        ts <<= TSBITS;
        ts |= options;
    }
    return ts;
}

// ECN for a connection rebuilt from a cookie: only if the SYN-ACK said it
// was agreed, and it is still allowed.
bool cookie_ecn_ok(const struct tcp_options_received *tcp_opt, const struct net *net, const struct dst_entry *dst)
{
    if (!(tcp_opt->rcv_tsecr & TS_OPT_ECN))
        return false;
    if (net->ipv4.sysctl_tcp_ecn)
        return true;
    return dst_feature(dst, RTAX_FEATURE_ECN) != 0;
}

bool cookie_timestamp_decode(struct tcp_options_received *tcp_opt)
{
    u32 options = tcp_opt->rcv_tsecr & TSMASK;
    if (!tcp_opt->saw_tstamp) {
        tcp_opt->tstamp_ok = 0;
        tcp_opt->sack_ok = 0;
        tcp_opt->wscale_ok = 0;
        tcp_opt->snd_wscale = 0;
        return true;
    }
    if (!sysctl_tcp_timestamps)
        return false;
    tcp_opt->sack_ok = (options & (1 << 4)) ? 1 : 0;
    if (tcp_opt->sack_ok && !sysctl_tcp_sack)
        return false;
    if ((options & 0xf) == 0xf)
        return true;
    tcp_opt->wscale_ok = 1;
    tcp_opt->snd_wscale = options & 0xf;
    return sysctl_tcp_window_scaling != 0;
}

// The handshake's ACK of a cookie: the child, the listener (not a cookie
// ACK, or a bad one), or none (dropped).
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcphdr *th = tcp_hdr(skb);
    const struct iphdr *iph = ip_hdr(skb);
    u32 cookie = ntohl(th->ack_seq) - 1;
    if (!sysctl_tcp_syncookies || !th->ack || th->rst)
        return sk;
    if (!tp->rx_opt.ts_recent_stamp || (long)(jiffies - (unsigned long)tp->rx_opt.ts_recent_stamp) > 3 * HZ)
        return sk;
    int mss = __cookie_v4_check(iph, th, cookie);
    if (mss == 0) {
        NET_INC_STATS(TCPEXT_MIB_SYNCOOKIESFAILED);
        return sk;
    }
    NET_INC_STATS(TCPEXT_MIB_SYNCOOKIESRECV);
    struct tcp_options_received tcp_opt = {};
    tcp_parse_options(skb, &tcp_opt, 0, nullptr);
    if (!cookie_timestamp_decode(&tcp_opt))
        return sk;
    struct request_sock *req = inet_reqsk_alloc(sk);
    if (!req)
        return nullptr;
    req->rcv_isn = ntohl(th->seq) - 1;
    req->rcv_nxt = req->rcv_isn + 1;
    req->snt_isn = cookie;
    req->mss = (u16)mss;
    req->loc_port = ntohs(th->dest);
    req->rmt_port = th->source;
    // The addresses, the transparent listener's any-source flag and the
    // ACK's IP options (echoed, and steering the route when they carry a
    // source route), as for a SYN.
    tcp_request_sock_ipv4_ops.init_req(req, sk, skb);
    req->ir_iif = sk->sk_bound_dev_if;
    req->ir_mark = inet_request_mark(sk, skb);
    req->snd_wscale = tcp_opt.snd_wscale;
    req->sack_ok = tcp_opt.sack_ok;
    req->wscale_ok = tcp_opt.wscale_ok;
    req->tstamp_ok = tcp_opt.saw_tstamp;
    req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
    req->snt_synack = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsecr : 0;
    req->num_retrans = 0;
    struct flowi4 fl4;
    struct dst_entry *dst = inet_csk_route_req(sk, &fl4, req);
    if (!dst) {
        reqsk_put(req);
        return nullptr;
    }
    req->window_clamp = tp->window_clamp ? tp->window_clamp : dst_metric(dst, RTAX_WINDOW);
    u8 rcv_wscale;
    tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rcv_wnd, &req->window_clamp, req->wscale_ok,
                              &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
    req->rcv_wscale = rcv_wscale & 0xf;
    req->ecn_ok = cookie_ecn_ok(&tcp_opt, sock_net(sk), dst);
    struct sock *child = tcp_v4_syn_recv_sock(sk, skb, req, dst);
    if (!child) {
        reqsk_put(req);
        return nullptr;
    }
    inet_csk_reqsk_queue_add(sk, req, child);
    // The child sends along the flow its route was found for.
    inet_sk(child)->cork.fl = fl4;
    return child;
}

}  // extern "C"
