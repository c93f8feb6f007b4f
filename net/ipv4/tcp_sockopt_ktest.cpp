/* Reading TCP-level options: how much each answer writes for the length
 * the caller gives, for the one-int options and the three records (the
 * connection information, the algorithm's name and the algorithm's own
 * information). */
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <asm/uaccess.h>
#include <vexlo/ktest.h>
#include <vexlo/string.h>

namespace {

const u8 cc_record[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

size_t kt_cc_get_info(struct sock *, u32, int *attr, void *info)
{
    *attr = 1;
    memcpy(info, cc_record, sizeof(cc_record));
    return sizeof(cc_record);
}

// The answer to a read with the given length: the result, the length
// written back, and the buffer (filled with 0xee beforehand).
int read_opt(struct socket *sock, int opt, int len, u8 *buf, int *len_out)
{
    memset(buf, 0xee, 256);
    *len_out = len;
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    int err = sock->ops->getsockopt(sock, SOL_TCP, opt, reinterpret_cast<char *>(buf), len_out);
    set_fs(old);
    return err;
}

}  // namespace

// Each record gives min(length, its size) bytes and says so, a negative
// length is refused for a record and read as a large unsigned one for an
// int; an algorithm without information of its own answers with length 0.
// Nothing past the length written is touched.
KTEST(tcp_sockopt, read_lengths)
{
    struct socket *sock = nullptr;
    KT_EXPECT_EQ(t, sock_create_kern(&init_net, AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock), 0);
    if (!sock)
        return;
    struct inet_connection_sock *icsk = inet_csk(sock->sk);
    const struct tcp_congestion_ops *saved = icsk->icsk_ca_ops;
    struct tcp_congestion_ops with_info = *saved;
    with_info.get_info = kt_cc_get_info;
    strscpy(with_info.name, "kt-cc-with-info", sizeof(with_info.name));  // 15 characters and the zero

    struct {
        int opt;
        bool cc_info;  // the algorithm offers its own record
        int len;
        int want_err, want_len;
        const void *want;  // the bytes expected, or null
    } cases[] = {
        {TCP_INFO, false, 200, 0, 136, nullptr},
        {TCP_INFO, false, 10, 0, 10, nullptr},
        {TCP_INFO, false, 0, 0, 0, nullptr},
        {TCP_INFO, false, -1, -EINVAL, -1, nullptr},
        {TCP_CONGESTION, true, 100, 0, 16, "kt-cc-with-info"},
        {TCP_CONGESTION, true, 5, 0, 5, "kt-cc"},
        {TCP_CONGESTION, true, -4, -EINVAL, -4, nullptr},
        {TCP_CC_INFO, true, 100, 0, 12, cc_record},
        {TCP_CC_INFO, true, 5, 0, 5, cc_record},
        {TCP_CC_INFO, false, 100, 0, 0, nullptr},
        {TCP_NODELAY, false, 100, 0, 4, nullptr},
        {TCP_NODELAY, false, 2, 0, 2, nullptr},
        {TCP_NODELAY, false, -1, 0, 4, nullptr},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const auto &c = cases[i];
        icsk->icsk_ca_ops = c.cc_info ? &with_info : saved;
        if (!c.cc_info)
            KT_EXPECT_TRUE(t, saved->get_info == nullptr);
        static u8 buf[256];
        int len = 0;
        int err = read_opt(sock, c.opt, c.len, buf, &len);
        bool untouched = true;
        for (int k = c.want_len > 0 ? c.want_len : 0; k < 256; k++)
            untouched = untouched && buf[k] == 0xee;
        if (err != c.want_err || len != c.want_len || !untouched ||
            (c.want && memcmp(buf, c.want, (size_t)c.want_len)))
            ktest_fail(t, __FILE__, __LINE__, "case %u (option %d, length %d): %d, length %d, tail %s", i, c.opt,
                       c.len, err, len, untouched ? "untouched" : "written");
    }
    icsk->icsk_ca_ops = saved;
    sock_release(sock);
}
