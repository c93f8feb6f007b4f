/* In-kernel cases of a listener under a SYN flood, driven through an
 * Ethernet device of the test: SYNs from many forged sources fill its
 * request table, the SYN-ACKs are swallowed by the device, and what
 * follows depends on tcp_syncookies: cookie SYN-ACKs whose handshake ACK
 * rebuilds the connection (and bad cookies refused), or SYNs dropped, with
 * the table's last quarter kept for peers known alive. */
#include "ipv4_ktest.h"

#include <asm/uaccess.h>
#include <net/checksum.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <uapi/asm/neighbour.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>

extern "C" int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie);

namespace {

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// The box on 10.57.1.1/24; the flood comes from 10.58.0.0/16, reached
// through the gateway 10.57.1.2.
const u32 LOCAL = addr(10, 57, 1, 1), GW = addr(10, 57, 1, 2);
const u32 FLOOD_NET = addr(10, 58, 0, 0);
const u8 GW_MAC[ETH_ALEN] = {0x02, 0, 0, 0x57, 1, 2};

u32 forged(int i) { return addr(10, 58, (u8)(i >> 8), (u8)i); }

struct sf_priv {
    struct sk_buff_head sent;
};

struct sf_priv *priv(struct net_device *dev) { return static_cast<struct sf_priv *>(netdev_priv(dev)); }

netdev_tx_t sf_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_queue_tail(&priv(dev)->sent, skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops sf_ops = {
    .ndo_start_xmit = sf_xmit,
};

void sf_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &sf_ops;
}

int flood_route(struct net_device *dev)
{
    struct fib_config cfg = {};
    cfg.fc_dst = FLOOD_NET;
    cfg.fc_dst_len = 16;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_gw = GW;
    cfg.fc_oif = dev->ifindex;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    rtnl_lock();
    int err = fib_table_insert(fib_get_table(&init_net, RT_TABLE_MAIN), &cfg);
    rtnl_unlock();
    return err;
}

void del_dev(struct net_device *dev)
{
    skb_queue_purge(&priv(dev)->sent);
    unregister_netdev(dev);
    free_netdev(dev);
}

struct net_device *new_dev()
{
    struct net_device *dev = alloc_netdev_mqs(sizeof(struct sf_priv), "ksf%d", NET_NAME_ENUM, sf_setup, 1, 1);
    if (!dev)
        return nullptr;
    skb_queue_head_init(&priv(dev)->sent);
    const u8 mac[ETH_ALEN] = {0x02, 0, 0, 0x57, 1, 1};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    dev_change_flags(dev, dev->flags | IFF_UP);
    rtnl_unlock();
    if (ktest_devinet_set(dev, SIOCSIFADDR, LOCAL) || ktest_devinet_set(dev, SIOCSIFNETMASK, addr(255, 255, 255, 0)) ||
        flood_route(dev)) {
        del_dev(dev);
        return nullptr;
    }
    struct neighbour *n = __neigh_create(&arp_tbl, &GW, dev, true);
    if (!IS_ERR_OR_NULL(n)) {
        neigh_update(n, GW_MAC, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
    }
    return dev;
}

unsigned long net_counter(int field)
{
    unsigned long sum = 0;
    int cpu;
    for_each_possible_cpu(cpu) sum += per_cpu_ptr(init_net.mib.net_statistics, cpu)->mibs[field];
    return sum;
}

// The counters a flood moves, read before and after a step.
struct counters {
    unsigned long sent, recv, failed, cookies, drops_full, listen_drops;
    static counters now()
    {
        return {net_counter(TCPEXT_MIB_SYNCOOKIESSENT),       net_counter(TCPEXT_MIB_SYNCOOKIESRECV),
                net_counter(TCPEXT_MIB_SYNCOOKIESFAILED),     net_counter(TCPEXT_MIB_TCPREQQFULLDOCOOKIES),
                net_counter(TCPEXT_MIB_TCPREQQFULLDROP),      net_counter(TCPEXT_MIB_LISTENDROPS)};
    }
    counters operator-(const counters &o) const
    {
        return {sent - o.sent,       recv - o.recv,           failed - o.failed,
                cookies - o.cookies, drops_full - o.drops_full, listen_drops - o.listen_drops};
    }
};

// How many times the kernel log holds a text.
int log_count(const char *text)
{
    static char buf[16384];
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, sizeof(buf) - 1, SYSLOG_FROM_READER);
    set_fs(old);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    int count = 0;
    for (const char *p = strstr(buf, text); p; p = strstr(p + 1, text))
        count++;
    return count;
}

// A segment from a forged peer. Options: MSS (0: none), window scale
// (-1: none), SACK permitted, and a timestamp (TSval, TSecr) when ts.
struct seg {
    u32 saddr;
    u16 sport, dport;
    u32 seq, ack;
    u8 flags;
    u16 mss;
    int wscale;
    bool sack, ts;
    u32 tsval, tsecr;
};

void put32(u8 *p, u32 v)
{
    p[0] = (u8)(v >> 24);
    p[1] = (u8)(v >> 16);
    p[2] = (u8)(v >> 8);
    p[3] = (u8)v;
}

u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

void inject(struct net_device *dev, const seg &s)
{
    u8 opt[40];
    unsigned int ol = 0;
    if (s.mss) {
        const u8 o[] = {TCPOPT_MSS, TCPOLEN_MSS, (u8)(s.mss >> 8), (u8)s.mss};
        memcpy(opt + ol, o, sizeof(o));
        ol += sizeof(o);
    }
    if (s.sack) {
        opt[ol++] = TCPOPT_SACK_PERM;
        opt[ol++] = TCPOLEN_SACK_PERM;
    }
    if (s.ts) {
        opt[ol++] = TCPOPT_TIMESTAMP;
        opt[ol++] = TCPOLEN_TIMESTAMP;
        put32(opt + ol, s.tsval);
        put32(opt + ol + 4, s.tsecr);
        ol += 8;
    }
    if (s.wscale >= 0) {
        opt[ol++] = TCPOPT_WINDOW;
        opt[ol++] = TCPOLEN_WINDOW;
        opt[ol++] = (u8)s.wscale;
    }
    while (ol % 4)
        opt[ol++] = TCPOPT_NOP;
    const unsigned int tcplen = sizeof(struct tcphdr) + ol, iplen = sizeof(struct iphdr) + tcplen;
    struct sk_buff *skb = alloc_skb(ETH_HLEN + iplen + NET_IP_ALIGN + 16, GFP_KERNEL);
    if (!skb)
        return;
    skb_reserve(skb, NET_IP_ALIGN + 16);
    u8 *p = static_cast<u8 *>(skb_put(skb, ETH_HLEN + iplen));
    memset(p, 0, ETH_HLEN + iplen);
    memcpy(p, dev->dev_addr, ETH_ALEN);
    memcpy(p + ETH_ALEN, GW_MAC, ETH_ALEN);
    p[12] = 0x08;
    auto *iph = reinterpret_cast<struct iphdr *>(p + ETH_HLEN);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)iplen);
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = s.saddr;
    iph->daddr = LOCAL;
    iph->check = ip_fast_csum(iph, 5);
    auto *th = reinterpret_cast<struct tcphdr *>(iph + 1);
    th->source = htons(s.sport);
    th->dest = htons(s.dport);
    th->seq = htonl(s.seq);
    th->ack_seq = htonl(s.ack);
    th->doff = (u16)(tcplen / 4);
    reinterpret_cast<u8 *>(th)[13] = s.flags;
    th->window = htons(8192);
    memcpy(th + 1, opt, ol);
    th->check = tcp_v4_check((int)tcplen, s.saddr, LOCAL, csum_partial(th, (int)tcplen, 0));
    skb->dev = dev;
    skb->protocol = eth_type_trans(skb, dev);
    local_bh_disable();
    netif_receive_skb(skb);
    local_bh_enable();
}

// A segment the box sent to a forged peer, as read off the device.
struct reply {
    u32 seq, ack;
    u8 flags;
    u16 mss;  // 0: no MSS option
    bool sack, wscale, ts;
    u8 shift;  // the window scale offered
    u32 tsval;
};

// Takes the first frame the device holds for (daddr, dport), if any.
bool take_reply(struct net_device *dev, u32 daddr, u16 dport, reply *r)
{
    static u8 f[256];
    struct sk_buff_head *q = &priv(dev)->sent;
    struct sk_buff *found = nullptr;
    {
        unsigned long flags;
        spin_lock_irqsave(&q->lock, flags);
        for (struct sk_buff *skb = q->next; skb != reinterpret_cast<struct sk_buff *>(q); skb = skb->next) {
            unsigned int len = skb->len < sizeof(f) ? skb->len : sizeof(f);
            if (skb_copy_bits(skb, 0, f, (int)len) || len < ETH_HLEN + 40)
                continue;
            const auto *iph = reinterpret_cast<const struct iphdr *>(f + ETH_HLEN);
            const auto *th = reinterpret_cast<const struct tcphdr *>(f + ETH_HLEN + iph->ihl * 4);
            if (iph->protocol == IPPROTO_TCP && iph->daddr == daddr && th->dest == htons(dport)) {
                __skb_unlink(skb, q);
                found = skb;
                break;
            }
        }
        spin_unlock_irqrestore(&q->lock, flags);
    }
    if (!found)
        return false;
    const auto *iph = reinterpret_cast<const struct iphdr *>(f + ETH_HLEN);
    const u8 *tp = f + ETH_HLEN + iph->ihl * 4;
    const auto *th = reinterpret_cast<const struct tcphdr *>(tp);
    *r = {};
    r->seq = ntohl(th->seq);
    r->ack = ntohl(th->ack_seq);
    r->flags = tp[13];
    const u8 *o = tp + sizeof(struct tcphdr), *end = tp + th->doff * 4;
    while (o < end && *o != TCPOPT_EOL) {
        if (*o == TCPOPT_NOP) {
            o++;
            continue;
        }
        if (o + 1 >= end || o[1] < 2)
            break;
        if (o[0] == TCPOPT_MSS && o[1] == TCPOLEN_MSS)
            r->mss = (u16)(o[2] << 8 | o[3]);
        else if (o[0] == TCPOPT_SACK_PERM)
            r->sack = true;
        else if (o[0] == TCPOPT_WINDOW && o[1] == TCPOLEN_WINDOW) {
            r->wscale = true;
            r->shift = o[2];
        }
        else if (o[0] == TCPOPT_TIMESTAMP && o[1] == TCPOLEN_TIMESTAMP) {
            r->ts = true;
            r->tsval = get32(o + 2);
        }
        o += o[1];
    }
    kfree_skb(found);
    return true;
}

struct sockaddr_in addr_of(u32 a, u16 port)
{
    struct sockaddr_in s = {};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = a;
    s.sin_port = htons(port);
    return s;
}

// Closes a connection with a reset, so nothing of it outlives the device.
void abort_release(struct socket *s)
{
    sock_set_flag(s->sk, SOCK_LINGER);
    s->sk->sk_lingertime = 0;
    sock_release(s);
}

// A listener on LOCAL:port with backlog 1, so its request table holds
// 16, filled by that many forged peers, each answered with a SYN-ACK.
struct flood {
    struct net_device *dev = nullptr;
    struct socket *lsn = nullptr;
    u16 port;
    int saved_syncookies, saved_sack, saved_backlog;

    flood(struct ktest *t, u16 p, int syncookies, int fill = 16) : port(p)
    {
        saved_syncookies = sysctl_tcp_syncookies;
        saved_sack = sysctl_tcp_sack;
        saved_backlog = sysctl_tcp_max_syn_backlog;
        sysctl_tcp_syncookies = syncookies;
        dev = new_dev();
        KT_EXPECT_TRUE(t, dev != nullptr);
        if (!dev)
            return;
        if (sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &lsn)) {
            KT_EXPECT_TRUE(t, lsn != nullptr);
            lsn = nullptr;
            return;
        }
        struct sockaddr_in l = addr_of(LOCAL, port);
        KT_EXPECT_EQ(t, kernel_bind(lsn, reinterpret_cast<struct sockaddr *>(&l), sizeof(l)), 0);
        KT_EXPECT_EQ(t, kernel_listen(lsn, 1), 0);
        fill_table(t, fill);
        if (fill == 16)
            KT_EXPECT_TRUE(t, reqsk_queue_is_full(&inet_csk(lsn->sk)->icsk_accept_queue));
    }
    // Requests from forged peers 1..n, each answered with a SYN-ACK.
    void fill_table(struct ktest *t, int n)
    {
        const counters before = counters::now();
        const int had = reqsk_queue_len(&inet_csk(lsn->sk)->icsk_accept_queue);
        for (int i = 1; i <= n; i++) {
            inject(dev, {forged(i), 1000, port, 7000u * (u32)i, 0, TCPHDR_SYN, 1460, -1, false, false, 0, 0});
            reply r;
            if (!take_reply(dev, forged(i), 1000, &r) || r.flags != (TCPHDR_SYN | TCPHDR_ACK))
                ktest_fail(t, __FILE__, __LINE__, "no SYN-ACK for forged peer %d while the table fills", i);
        }
        const counters d = counters::now() - before;
        KT_EXPECT_EQ(t, d.sent + d.cookies + d.drops_full + d.listen_drops, 0);
        KT_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(lsn->sk)->icsk_accept_queue), had + n);
    }
    ~flood()
    {
        if (lsn)
            sock_release(lsn);
        if (dev)
            del_dev(dev);
        sysctl_tcp_syncookies = saved_syncookies;
        sysctl_tcp_sack = saved_sack;
        sysctl_tcp_max_syn_backlog = saved_backlog;
    }
    bool ok() const { return dev && lsn; }
};

}  // namespace

// With the table full and tcp_syncookies 1, each further SYN is answered
// statelessly: a SYN-ACK whose ISN is a cookie for the MSS table's entry,
// whose TSval carries the options when the SYN had a timestamp, and which
// drops SACK, window scaling and ECN when it had not. The forged peer's
// handshake ACK then makes an accepted connection with those values. The
// flood is reported once, however many cookies are sent.
KTEST(synflood, cookies_rebuild_connections)
{
    constexpr u16 PORT = 40571;
    flood f(t, PORT, 1);
    if (!f.ok())
        return;
    struct {
        const char *what;
        u16 mss;
        int wscale;
        bool sack, ts, ecn;
        u16 want_mss;
        int want_bits;  // low six bits of the SYN-ACK's TSval; -1: no timestamp
    } const rows[] = {
        {"MSS 1400, no options", 1400, -1, false, false, false, 1300, -1},
        {"MSS 9000, no options", 9000, -1, false, false, false, 1460, -1},
        {"scale, SACK and ECN without a timestamp", 1460, 5, true, false, true, 1460, -1},
        {"MSS 1000, timestamp without scaling", 1000, -1, false, true, false, 536, 0x0f},
        {"MSS 1440, timestamp, scale 7, SACK", 1440, 7, true, true, false, 1440, 0x17},
        {"timestamp, scale 2, SACK, ECN", 1460, 2, true, true, true, 1460, 0x32},
    };
    int peer = 100;
    for (const auto &c : rows) {
        const int failures = t->failures;
        const u32 src = forged(++peer), syn_seq = 0x9e3779b9u * (u32)peer;
        const u16 sport = (u16)(2000 + peer);
        const counters before = counters::now();
        inject(f.dev, {src, sport, PORT, syn_seq, 0, (u8)(TCPHDR_SYN | (c.ecn ? TCPHDR_ECE | TCPHDR_CWR : 0)), c.mss,
                       c.wscale, c.sack, c.ts, 0x01020304, 0});
        counters d = counters::now() - before;
        KT_EXPECT_EQ(t, d.cookies, 1);
        KT_EXPECT_EQ(t, d.sent, 1);
        KT_EXPECT_EQ(t, d.listen_drops, 1);  // no request is kept for it
        KT_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(f.lsn->sk)->icsk_accept_queue), 16);
        reply r;
        KT_EXPECT_TRUE(t, take_reply(f.dev, src, sport, &r));
        KT_EXPECT_EQ(t, r.flags, TCPHDR_SYN | TCPHDR_ACK | (c.ecn && c.ts ? TCPHDR_ECE : 0));
        KT_EXPECT_EQ(t, r.ack, syn_seq + 1);
        KT_EXPECT_TRUE(t, r.ts == c.ts);
        if (c.ts)
            KT_EXPECT_EQ(t, (int)(r.tsval & 0x3f), c.want_bits);
        else
            KT_EXPECT_TRUE(t, !r.sack && !r.wscale);

        // The ISN is the cookie: checked as the handshake's ACK will be.
        struct iphdr iph = {};
        iph.saddr = src;
        iph.daddr = LOCAL;
        struct tcphdr th = {};
        th.source = htons(sport);
        th.dest = htons(PORT);
        th.seq = htonl(syn_seq + 1);
        KT_EXPECT_EQ(t, __cookie_v4_check(&iph, &th, r.seq), c.want_mss);

        const counters mid = counters::now();
        inject(f.dev, {src, sport, PORT, syn_seq + 1, r.seq + 1, TCPHDR_ACK, 0, -1, false, c.ts, 0x01020305,
                       r.tsval});
        d = counters::now() - mid;
        KT_EXPECT_EQ(t, d.recv, 1);
        KT_EXPECT_EQ(t, d.failed, 0);
        struct socket *child = nullptr;
        KT_EXPECT_EQ(t, kernel_accept(f.lsn, &child, O_NONBLOCK), 0);
        if (child) {
            const struct tcp_sock *tp = tcp_sk(child->sk);
            const struct inet_sock *inet = inet_sk(child->sk);
            KT_EXPECT_EQ(t, child->sk->sk_state, TCP_ESTABLISHED);
            KT_EXPECT_EQ(t, inet->inet_daddr, src);
            KT_EXPECT_EQ(t, inet->inet_dport, htons(sport));
            KT_EXPECT_EQ(t, inet->inet_saddr, LOCAL);
            KT_EXPECT_EQ(t, tp->rcv_nxt, syn_seq + 1);
            KT_EXPECT_EQ(t, tp->snd_una, r.seq + 1);
            KT_EXPECT_EQ(t, tp->rx_opt.mss_clamp, c.want_mss);
            KT_EXPECT_EQ(t, tp->rx_opt.tstamp_ok, c.ts);
            const bool options = c.ts;  // only a timestamp carries them back
            KT_EXPECT_EQ(t, tp->rx_opt.sack_ok != 0, options && c.sack);
            KT_EXPECT_EQ(t, tp->rx_opt.wscale_ok, options && c.wscale >= 0);
            // Both ends scale as the SYN-ACK said, though nothing of it
            // was kept: the peer's window in the ACK and ours rebuilt.
            if (options && c.wscale >= 0) {
                KT_EXPECT_EQ(t, tp->rx_opt.snd_wscale, c.wscale);
                KT_EXPECT_TRUE(t, r.wscale);
                KT_EXPECT_EQ(t, tp->rx_opt.rcv_wscale, r.shift);
            }
            KT_EXPECT_EQ(t, tp->snd_wnd, 8192u << (options && c.wscale >= 0 ? c.wscale : 0));
            KT_EXPECT_EQ(t, (tp->ecn_flags & TCP_ECN_OK) != 0, options && c.ecn);
            if (c.ts)
                KT_EXPECT_EQ(t, tp->rx_opt.ts_recent, 0x01020305u);
            abort_release(child);
        }
        if (t->failures != failures)
            ktest_fail(t, __FILE__, __LINE__, "in the case \"%s\"", c.what);
    }
    KT_EXPECT_EQ(t, log_count("TCP: request_sock_TCP: Possible SYN flooding on port 40571. Sending cookies.  "
                              "Check SNMP counters.\n"),
                 1);
}

// Handshake ACKs a full listener does not take as cookies: a cookie
// altered in its hash bits or made two periods ago is counted as failed;
// one whose echoed timestamp asks for SACK while SACK is off here, or
// that comes when no cookie was sent for over 3 s, is handed to the
// listener uncounted. Every one is answered with a reset and makes no
// connection.
KTEST(synflood, bad_cookie_acks_refused)
{
    constexpr u16 PORT = 40572;
    flood f(t, PORT, 1);
    if (!f.ok())
        return;
    enum class fault { hash_bits, two_periods_old, sack_off_here, mark_expired };
    struct {
        const char *what;
        fault how;
        unsigned long want_recv, want_failed;
    } const rows[] = {
        {"hash bits altered", fault::hash_bits, 0, 1},
        {"made two periods ago", fault::two_periods_old, 0, 1},
        {"SACK echoed while switched off", fault::sack_off_here, 1, 0},
        {"no cookie sent for over 3 s", fault::mark_expired, 0, 0},
    };
    int peer = 200;
    for (const auto &c : rows) {
        const int failures = t->failures;
        const u32 src = forged(++peer), syn_seq = 0x7f4a7c15u * (u32)peer;
        const u16 sport = (u16)(3000 + peer);
        sysctl_tcp_sack = 1;
        inject(f.dev, {src, sport, PORT, syn_seq, 0, TCPHDR_SYN, 1460, 7, true, true, 0x01020304, 0});
        reply r;
        KT_EXPECT_TRUE(t, take_reply(f.dev, src, sport, &r));
        KT_EXPECT_TRUE(t, r.ts && (r.tsval & 0x10));
        u32 cookie = r.seq;
        switch (c.how) {
        case fault::hash_bits:
            cookie ^= 0x00400000;
            break;
        case fault::two_periods_old:
            cookie -= 2u << 24;
            break;
        case fault::sack_off_here:
            sysctl_tcp_sack = 0;
            break;
        case fault::mark_expired:
            tcp_sk(f.lsn->sk)->rx_opt.ts_recent_stamp = (long)(jiffies - 3 * HZ - 1);
            break;
        }
        const counters before = counters::now();
        // How old the listener's last-cookie mark is as the ACK comes.
        const long mark_age = (long)(jiffies - (unsigned long)tcp_sk(f.lsn->sk)->rx_opt.ts_recent_stamp);
        inject(f.dev, {src, sport, PORT, syn_seq + 1, cookie + 1, TCPHDR_ACK, 0, -1, false, true, 0x01020305,
                       r.tsval});
        const counters d = counters::now() - before;
        KT_EXPECT_EQ(t, d.recv, c.want_recv);
        KT_EXPECT_EQ(t, d.failed, c.want_failed);
        KT_EXPECT_TRUE(t, take_reply(f.dev, src, sport, &r));
        KT_EXPECT_EQ(t, r.flags, TCPHDR_RST);
        KT_EXPECT_EQ(t, r.seq, cookie + 1);
        struct socket *child = nullptr;
        KT_EXPECT_EQ(t, kernel_accept(f.lsn, &child, O_NONBLOCK), -EAGAIN);
        if (child)
            abort_release(child);
        if (t->failures != failures)
            ktest_fail(t, __FILE__, __LINE__, "in the case \"%s\" (cookie mark %ld ticks old)", c.what, mark_age);
    }
}

// With tcp_syncookies 0 a full table drops further SYNs unanswered,
// counted as such, and the flood is reported once; a handshake ACK is
// then never tried as a cookie.
KTEST(synflood, full_table_drops_without_cookies)
{
    constexpr u16 PORT = 40573;
    flood f(t, PORT, 0);
    if (!f.ok())
        return;
    const counters before = counters::now();
    for (int i = 300; i < 304; i++) {
        inject(f.dev, {forged(i), 4000, PORT, 0x1000u * (u32)i, 0, TCPHDR_SYN, 1460, -1, false, false, 0, 0});
        reply r;
        KT_EXPECT_TRUE(t, !take_reply(f.dev, forged(i), 4000, &r));
    }
    counters d = counters::now() - before;
    KT_EXPECT_EQ(t, d.drops_full, 4);
    KT_EXPECT_EQ(t, d.listen_drops, 4);
    KT_EXPECT_EQ(t, d.cookies + d.sent, 0);
    KT_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(f.lsn->sk)->icsk_accept_queue), 16);
    KT_EXPECT_EQ(t, log_count("TCP: request_sock_TCP: Possible SYN flooding on port 40573. Dropping request.  "
                              "Check SNMP counters.\n"),
                 1);

    const counters mid = counters::now();
    inject(f.dev, {forged(300), 4000, PORT, 0x1000u * 300 + 1, 0x12345678, TCPHDR_ACK, 0, -1, false, false, 0, 0});
    d = counters::now() - mid;
    KT_EXPECT_EQ(t, d.recv + d.failed, 0);
    reply r;
    KT_EXPECT_TRUE(t, take_reply(f.dev, forged(300), 4000, &r));
    KT_EXPECT_EQ(t, r.flags, TCPHDR_RST);
}

// With tcp_syncookies 0 the last quarter of tcp_max_syn_backlog is kept
// for peers the metrics cache knows alive: once the table is that full,
// an unknown peer's SYN is dropped (with no flood report, the table not
// being full) and a known peer's still gets a request.
KTEST(synflood, last_quarter_kept_for_known_peers)
{
    constexpr u16 PORT = 40574;
    flood f(t, PORT, 0, 0);
    if (!f.ok())
        return;
    // A peer becomes known by a finished handshake whose connection left
    // a measured round trip and a timestamp in the cache.
    const u32 known = forged(400), unknown = forged(401);
    inject(f.dev, {known, 5000, PORT, 0x4000, 0, TCPHDR_SYN, 1460, -1, false, true, 0x500, 0});
    reply r;
    KT_EXPECT_TRUE(t, take_reply(f.dev, known, 5000, &r));
    inject(f.dev, {known, 5000, PORT, 0x4001, r.seq + 1, TCPHDR_ACK, 0, -1, false, true, 0x501, r.tsval});
    struct socket *child = nullptr;
    KT_EXPECT_EQ(t, kernel_accept(f.lsn, &child, O_NONBLOCK), 0);
    if (child) {
        struct tcp_sock *tp = tcp_sk(child->sk);
        if (!tp->srtt_us)
            tp->srtt_us = 8000;
        tcp_update_metrics(child->sk);
        KT_EXPECT_TRUE(t, tcp_remember_stamp(child->sk));
        abort_release(child);
    }

    // 13 of 16 in use leaves less than a quarter free.
    f.fill_table(t, 13);
    sysctl_tcp_max_syn_backlog = 16;
    const counters before = counters::now();
    inject(f.dev, {unknown, 5001, PORT, 0x5000, 0, TCPHDR_SYN, 1460, -1, false, true, 0x600, 0});
    KT_EXPECT_TRUE(t, !take_reply(f.dev, unknown, 5001, &r));
    counters d = counters::now() - before;
    KT_EXPECT_EQ(t, d.listen_drops, 1);
    KT_EXPECT_EQ(t, d.drops_full, 0);
    KT_EXPECT_EQ(t, log_count("Possible SYN flooding on port 40574."), 0);

    const counters mid = counters::now();
    inject(f.dev, {known, 5002, PORT, 0x6000, 0, TCPHDR_SYN, 1460, -1, false, true, 0x700, 0});
    KT_EXPECT_TRUE(t, take_reply(f.dev, known, 5002, &r));
    KT_EXPECT_EQ(t, r.flags, TCPHDR_SYN | TCPHDR_ACK);
    d = counters::now() - mid;
    KT_EXPECT_EQ(t, d.listen_drops, 0);
    KT_EXPECT_EQ(t, reqsk_queue_len(&inet_csk(f.lsn->sk)->icsk_accept_queue), 14);
}
