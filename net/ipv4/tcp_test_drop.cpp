// A loss generator for the system-test image: /proc/net/tcp_drop takes
// "<local port> <data|rtx|ack> n1 n2 ... [<kind> n ...]" and drops the
// n-th segments of each kind the sockets of that local port send from then on, counting
// from 1: "data" counts first transmissions of data, "rtx" resends of data
// already sent, "ack" segments without data. Recovery after chosen losses
// then runs the same way every time over loopback. "ce" counts like "data"
// but marks the segment congestion-experienced instead of dropping it
// (the sock's ECN bits are set again for each segment sent). Writing "0"
// clears the rule; reading gives the number dropped or marked. Built only
// into the test image.
#include <asm/uaccess.h>
#include <net/tcp.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>

namespace {

constexpr int MAX_DROPS = 32;

enum class drop_kind { data, rtx, ack, ce };

struct drop_rule {
    u16 port;
    bool have_high;
    u32 high;  // end of the highest data sent: below it is a resend
    int count;
    u32 seen[3];  // segments of each kind so far (ce counts as data)
    u32 dropped;
    drop_kind kind[MAX_DROPS];
    u32 which[MAX_DROPS];
};

DEFINE_SPINLOCK(drop_lock);  // guards rule
struct drop_rule rule;

bool tcp_test_drop(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    u32 data_len = skb->len - th->doff * 4u;
    bool drop = false;
    // No rule (every run but the loss tests): leave without the lock, which
    // every segment sent would otherwise take.
    if (!READ_ONCE(rule.count))
        return false;
    vx::spin_guard_irqsave guard(drop_lock);
    if (!rule.count || ntohs(th->source) != rule.port || th->syn || th->rst)
        return false;
    drop_kind kind = drop_kind::ack;
    if (data_len) {
        u32 seq = ntohl(th->seq);
        kind = drop_kind::rtx;
        if (!rule.have_high || !before(seq, rule.high)) {
            kind = drop_kind::data;
            rule.have_high = true;
            rule.high = seq + data_len;
        }
    } else if (th->fin) {
        return false;
    }
    u32 n = ++rule.seen[int(kind)];
    bool mark = false;
    for (int i = 0; i < rule.count; i++) {
        if (rule.kind[i] == kind && rule.which[i] == n)
            drop = true;
        if (kind == drop_kind::data && rule.kind[i] == drop_kind::ce && rule.which[i] == n)
            mark = true;
    }
    if (mark && !drop)
        inet_sk(const_cast<struct sock *>(sk))->tos |= INET_ECN_CE;
    if (drop || mark)
        rule.dropped++;
    return drop;
}

const char *parse_u32(const char *p, u32 *out)
{
    while (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    if (*p < '0' || *p > '9')
        return nullptr;
    u32 v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (u32)(*p++ - '0');
    *out = v;
    return p;
}

ssize_t tcp_drop_write(struct file *, const char *buffer, size_t count, loff_t *)
{
    char buf[256];
    if (count >= sizeof(buf))
        return -EINVAL;
    if (copy_from_user(buf, buffer, count))
        return -EFAULT;
    buf[count] = 0;
    struct drop_rule r = {};
    u32 port;
    const char *p = parse_u32(buf, &port);
    if (!p || port > 65535)
        return -EINVAL;
    r.port = (u16)port;
    if (port) {
        bool have_kind = false;
        drop_kind kind = drop_kind::data;
        for (;;) {
            while (*p == ' ' || *p == '\n')
                p++;
            if (!*p)
                break;
            u32 n;
            const char *q = parse_u32(p, &n);
            if (q) {
                if (!have_kind || r.count == MAX_DROPS || !n)
                    return -EINVAL;
                r.kind[r.count] = kind;
                r.which[r.count++] = n;
                p = q;
            } else if (!strncmp(p, "ack", 3)) {
                kind = drop_kind::ack;
                p += 3;
            } else if (!strncmp(p, "rtx", 3)) {
                kind = drop_kind::rtx;
                p += 3;
            } else if (!strncmp(p, "ce", 2)) {
                kind = drop_kind::ce;
                p += 2;
            } else if (!strncmp(p, "data", 4)) {
                kind = drop_kind::data;
                p += 4;
            } else {
                return -EINVAL;
            }
            have_kind = true;
        }
        if (!r.count)
            return -EINVAL;
    }
    vx::spin_guard_irqsave guard(drop_lock);
    rule = r;
    return (ssize_t)count;
}

int tcp_drop_show(struct seq_file *m, void *)
{
    seq_printf(m, "%u\n", rule.dropped);
    return 0;
}

int tcp_drop_open(struct inode *, struct file *file) { return single_open(file, tcp_drop_show, nullptr); }

const struct file_operations tcp_drop_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = tcp_drop_write,
    .open = tcp_drop_open,
    .release = single_release,
};

}  // namespace

extern "C" {

static int __init tcp_test_drop_init(void)
{
    if (!proc_create("tcp_drop", 0600, init_net.proc_net, &tcp_drop_fops))
        return -ENOMEM;
    tcp_xmit_drop_hook = tcp_test_drop;
    return 0;
}
late_initcall(tcp_test_drop_init);

}  // extern "C"
