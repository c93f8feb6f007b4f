// TCP Fast Open, the server's half: the host-wide cookie key with its AES
// cipher, the cookie a SYN's addresses earn, and the decision, for each
// SYN reaching a listener, to hand out a cookie, to take the SYN's data
// by making the child at once, or neither.
#include "ipv4_internal.h"

#include <net/tcp.h>
#include <vexlo/crypto.h>
#include <vexlo/jump_label.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

struct tcp_fastopen_context {
    struct crypto_cipher *tfm;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    struct rcu_head rcu;
};

namespace {

DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);  // serialises replacements of the context
bool tcp_fastopen_key_drawn;
struct static_key tcp_fastopen_once_key = STATIC_KEY_INIT_TRUE;

// The cookie of a 16-byte block under the current key: its first eight
// encrypted bytes. None while no key is installed.
bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc)
{
    bool ok = false;
    rcu_read_lock();
    struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
    if (ctx) {
        crypto_cipher_encrypt_one(ctx->tfm, foc->val, static_cast<const u8 *>(path));
        foc->len = TCP_FASTOPEN_COOKIE_SIZE;
        ok = true;
    }
    rcu_read_unlock();
    return ok;
}

// An IPv4 SYN's cookie: its source and destination address, then zeros.
bool tcp_fastopen_cookie_gen(const struct sk_buff *syn, struct tcp_fastopen_cookie *foc)
{
    const struct iphdr *iph = ip_hdr(syn);
    u32 path[4] = {iph->saddr, iph->daddr, 0, 0};
    return __tcp_fastopen_cookie_gen(path, foc);
}

// Room on the listener for one more Fast Open child: a held-back reset
// request whose time is up gives its place.
bool tcp_fastopen_queue_check(struct sock *sk)
{
    struct fastopen_queue *fastopenq = inet_csk(sk)->icsk_accept_queue.fastopenq;
    if (!fastopenq || fastopenq->max_qlen == 0)
        return false;
    if (fastopenq->qlen >= fastopenq->max_qlen) {
        spin_lock(&fastopenq->lock);
        struct request_sock *req1 = fastopenq->rskq_rst_head;
        if (!req1 || time_after(req1->rsk_timer.expires, jiffies)) {
            spin_unlock(&fastopenq->lock);
            NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENLISTENOVERFLOW);
            return false;
        }
        fastopenq->rskq_rst_head = req1->dl_next;
        fastopenq->qlen--;
        spin_unlock(&fastopenq->lock);
        reqsk_put(req1);
    }
    return true;
}

// The child of a Fast Open SYN, made before the handshake ends: it owns
// the request until the final ACK, sits in the accept queue at once, and
// holds the SYN's data ready to read.
bool tcp_fastopen_create_child(struct sock *sk, struct sk_buff *skb, struct dst_entry *dst,
                               struct request_sock *req)
{
    struct request_sock_queue *queue = &inet_csk(sk)->icsk_accept_queue;
    (void)dst;
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->sk = nullptr;
    struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
    if (!child)
        return false;
    spin_lock(&queue->fastopenq->lock);
    queue->fastopenq->qlen++;
    spin_unlock(&queue->fastopenq->lock);
    struct tcp_sock *tp = tcp_sk(child);
    tp->fastopen_rsk = req;
    req->tfo_listener = 1;
    // The SYN's window is never scaled.
    tp->snd_wnd = ntohs(tcp_hdr(skb)->window);
    // The child's timer resends the SYN-ACK until the handshake ends.
    inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
    atomic_set(&req->rsk_refcnt, 1);
    req->sk = child;
    sk->sk_ack_backlog++;
    req->dl_next = nullptr;
    if (!queue->rskq_accept_head)
        queue->rskq_accept_head = req;
    else
        queue->rskq_accept_tail->dl_next = req;
    queue->rskq_accept_tail = req;
    (void)inet_csk(child)->icsk_af_ops->rebuild_header(child);
    tcp_init_congestion_control(child);
    tcp_mtup_init(child);
    tcp_init_metrics(child);
    tcp_init_buffer_space(child);
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (end_seq != TCP_SKB_CB(skb)->seq + 1) {
        struct sk_buff *skb2 = skb_shared(skb) ? skb_clone(skb, GFP_ATOMIC) : skb_get(skb);
        if (likely(skb2)) {
            skb_dst_drop(skb2);
            __skb_pull(skb2, tcp_hdr(skb)->doff * 4u);
            skb_set_owner_r(skb2, child);
            __skb_queue_tail(&child->sk_receive_queue, skb2);
            tp->syn_data_acked = 1;
            tp->bytes_received = end_seq - TCP_SKB_CB(skb)->seq - 1;
        } else {
            end_seq = TCP_SKB_CB(skb)->seq + 1;
        }
    }
    req->rcv_nxt = tp->rcv_nxt = end_seq;
    sk->sk_data_ready(sk);
    bh_unlock_sock(child);
    sock_put(child);
    WARN_ON(!req->sk);
    return true;
}

}  // namespace

extern "C" {

struct tcp_fastopen_context *tcp_fastopen_ctx;
int sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;

void tcp_fastopen_ctx_free(struct rcu_head *head)
{
    struct tcp_fastopen_context *ctx = container_of(head, struct tcp_fastopen_context, rcu);
    crypto_free_cipher(ctx->tfm);
    kfree(ctx);
}

int tcp_fastopen_reset_cipher(void *key, unsigned int len)
{
    auto *ctx = static_cast<struct tcp_fastopen_context *>(kmalloc(sizeof(struct tcp_fastopen_context), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
    if (IS_ERR(ctx->tfm)) {
        int err = (int)PTR_ERR(ctx->tfm);
        kfree(ctx);
        pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
        return err;
    }
    int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8 *>(key), len);
    if (err) {
        pr_err("TCP: TFO cipher key error: %d\n", err);
        crypto_free_cipher(ctx->tfm);
        kfree(ctx);
        return err;
    }
    memcpy(ctx->key, key, len);
    struct tcp_fastopen_context *octx;
    {
        vx::spin_guard g(tcp_fastopen_ctx_lock);
        octx = rcu_dereference_protected(tcp_fastopen_ctx, true);
        rcu_assign_pointer(tcp_fastopen_ctx, ctx);
    }
    if (octx)
        call_rcu(&octx->rcu, tcp_fastopen_ctx_free);
    return 0;
}

void tcp_fastopen_init_key_once(bool publish)
{
    static u8 key[TCP_FASTOPEN_KEY_LENGTH];
    // Drawn once per boot; a key the administrator wrote spends the draw
    // without publishing it, so it is never replaced behind their back.
    if (__net_get_random_once(key, sizeof(key), &tcp_fastopen_key_drawn, &tcp_fastopen_once_key) && publish)
        (void)tcp_fastopen_reset_cipher(key, sizeof(key));
}

bool tcp_fastopen_key_get(u8 key[TCP_FASTOPEN_KEY_LENGTH])
{
    bool have = false;
    rcu_read_lock();
    struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
    if (ctx) {
        memcpy(key, ctx->key, TCP_FASTOPEN_KEY_LENGTH);
        have = true;
    }
    rcu_read_unlock();
    return have;
}

bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                      struct tcp_fastopen_cookie *foc, struct dst_entry *dst)
{
    struct tcp_fastopen_cookie valid_foc = {.len = -1};
    bool syn_data = TCP_SKB_CB(skb)->end_seq != TCP_SKB_CB(skb)->seq + 1;
    bool create = false;
    if (foc->len == 0)
        NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENCOOKIEREQD);
    if (!((sysctl_tcp_fastopen & TFO_SERVER_ENABLE) && (syn_data || foc->len >= 0) &&
          tcp_fastopen_queue_check(sk))) {
        foc->len = -1;
        return false;
    }
    if (syn_data && (sysctl_tcp_fastopen & TFO_SERVER_COOKIE_NOT_REQD)) {
        create = true;
    } else if (foc->len >= 0 && tcp_fastopen_cookie_gen(skb, &valid_foc)) {
        create = foc->len == TCP_FASTOPEN_COOKIE_SIZE && foc->len == valid_foc.len &&
                 !memcmp(foc->val, valid_foc.val, (size_t)foc->len);
        if (!create && foc->len > 0)
            NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENPASSIVEFAIL);
    } else if (foc->len > 0) {
        NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENPASSIVEFAIL);
    }
    if (create) {
        if (tcp_fastopen_create_child(sk, skb, dst, req)) {
            foc->len = -1;
            NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENPASSIVE);
            return true;
        }
        NET_INC_STATS(TCPEXT_MIB_TCPFASTOPENPASSIVEFAIL);
        // Fall back to a plain handshake, still giving the right cookie.
        if (foc->len >= 0 && valid_foc.len < 0)
            (void)tcp_fastopen_cookie_gen(skb, &valid_foc);
    }
    // Answered with the cookie it should have had, in the form it used.
    valid_foc.exp = foc->exp;
    *foc = valid_foc;
    return false;
}

}  // extern "C"
