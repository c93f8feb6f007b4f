// Classic socket filters: a program of at most 4096 instructions checked
// once when attached (every jump forward and in range, every memory slot
// written before it is read, division by a constant zero refused, the last
// instruction a return), then run on each buffer before it is queued. The
// result is the number of bytes to keep: 0 drops, less than the length
// trims.
#include <net/sock.h>
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/netdevice.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>

namespace {

bool load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buffer)
{
    if (k < 0 || (unsigned)k + size > skb->len)
        return false;
    return skb_copy_bits(skb, k, buffer, (int)size) == 0;
}

u32 load_be(const u8 *p, unsigned size)
{
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = (v << 8) | p[i];
    return v;
}

bool ancillary_load(int ad, const struct sk_buff *skb, u32 A, u32 X, u32 *out)
{
    switch (ad) {
    case SKF_AD_PROTOCOL:
        *out = ntohs(skb->protocol);
        return true;
    case SKF_AD_PKTTYPE:
        *out = skb->pkt_type;
        return true;
    case SKF_AD_IFINDEX:
        if (!skb->dev)
            return false;
        *out = (u32)skb->dev->ifindex;
        return true;
    case SKF_AD_MARK:
        *out = skb->mark;
        return true;
    case SKF_AD_QUEUE:
        *out = skb->queue_mapping;
        return true;
    case SKF_AD_HATYPE:
        if (!skb->dev)
            return false;
        *out = skb->dev->type;
        return true;
    case SKF_AD_RXHASH:
        *out = skb->hash;
        return true;
    case SKF_AD_CPU:
        *out = (u32)raw_smp_processor_id();
        return true;
    case SKF_AD_ALU_XOR_X:
        *out = A ^ X;
        return true;
    default:
        *out = 0;
        return true;
    }
}

}  // namespace

extern "C" {

int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
    if (flen == 0 || flen > BPF_MAXINSNS)
        return -EINVAL;
    u16 memvalid = 0;  // slots surely written on the straight path so far
    for (unsigned pc = 0; pc < flen; pc++) {
        const struct sock_filter *ftest = &filter[pc];
        u16 code = ftest->code;
        switch (BPF_CLASS(code)) {
        case BPF_ALU:
            if (BPF_OP(code) == BPF_DIV || BPF_OP(code) == BPF_MOD)
                if (BPF_SRC(code) == BPF_K && ftest->k == 0)
                    return -EINVAL;
            if (BPF_OP(code) > BPF_XOR)
                return -EINVAL;
            break;
        case BPF_LD:
        case BPF_LDX:
            if (BPF_MODE(code) == BPF_MEM) {
                if (ftest->k >= BPF_MEMWORDS || !(memvalid & (1u << ftest->k)))
                    return -EINVAL;
            }
            break;
        case BPF_ST:
        case BPF_STX:
            if (ftest->k >= BPF_MEMWORDS)
                return -EINVAL;
            memvalid |= (u16)(1u << ftest->k);
            break;
        case BPF_JMP:
            if (BPF_OP(code) == BPF_JA) {
                if (ftest->k >= flen - pc - 1)
                    return -EINVAL;
                memvalid = 0;
                break;
            }
            if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
                return -EINVAL;
            memvalid = 0;
            break;
        case BPF_RET:
        case BPF_MISC:
            break;
        }
    }
    if (BPF_CLASS(filter[flen - 1].code) != BPF_RET)
        return -EINVAL;
    return 0;
}

unsigned int bpf_run_classic(const struct sock_filter *insns, unsigned int len, const struct sk_buff *skb)
{
    u32 A = 0, X = 0, mem[BPF_MEMWORDS] = {};
    for (unsigned pc = 0; pc < len; pc++) {
        const struct sock_filter *f = &insns[pc];
        u32 k = f->k;
        u8 buf[4];
        switch (f->code) {
        case BPF_ALU | BPF_ADD | BPF_X: A += X; break;
        case BPF_ALU | BPF_ADD | BPF_K: A += k; break;
        case BPF_ALU | BPF_SUB | BPF_X: A -= X; break;
        case BPF_ALU | BPF_SUB | BPF_K: A -= k; break;
        case BPF_ALU | BPF_MUL | BPF_X: A *= X; break;
        case BPF_ALU | BPF_MUL | BPF_K: A *= k; break;
        case BPF_ALU | BPF_DIV | BPF_X:
            if (X == 0)
                return 0;
            A /= X;
            break;
        case BPF_ALU | BPF_DIV | BPF_K: A /= k; break;
        case BPF_ALU | BPF_MOD | BPF_X:
            if (X == 0)
                return 0;
            A %= X;
            break;
        case BPF_ALU | BPF_MOD | BPF_K: A %= k; break;
        case BPF_ALU | BPF_AND | BPF_X: A &= X; break;
        case BPF_ALU | BPF_AND | BPF_K: A &= k; break;
        case BPF_ALU | BPF_OR | BPF_X: A |= X; break;
        case BPF_ALU | BPF_OR | BPF_K: A |= k; break;
        case BPF_ALU | BPF_XOR | BPF_X: A ^= X; break;
        case BPF_ALU | BPF_XOR | BPF_K: A ^= k; break;
        case BPF_ALU | BPF_LSH | BPF_X: A = X < 32 ? A << X : 0; break;
        case BPF_ALU | BPF_LSH | BPF_K: A = k < 32 ? A << k : 0; break;
        case BPF_ALU | BPF_RSH | BPF_X: A = X < 32 ? A >> X : 0; break;
        case BPF_ALU | BPF_RSH | BPF_K: A = k < 32 ? A >> k : 0; break;
        case BPF_ALU | BPF_NEG: A = -A; break;
        case BPF_JMP | BPF_JA: pc += k; break;
        case BPF_JMP | BPF_JGT | BPF_K: pc += (A > k) ? f->jt : f->jf; break;
        case BPF_JMP | BPF_JGE | BPF_K: pc += (A >= k) ? f->jt : f->jf; break;
        case BPF_JMP | BPF_JEQ | BPF_K: pc += (A == k) ? f->jt : f->jf; break;
        case BPF_JMP | BPF_JSET | BPF_K: pc += (A & k) ? f->jt : f->jf; break;
        case BPF_JMP | BPF_JGT | BPF_X: pc += (A > X) ? f->jt : f->jf; break;
        case BPF_JMP | BPF_JGE | BPF_X: pc += (A >= X) ? f->jt : f->jf; break;
        case BPF_JMP | BPF_JEQ | BPF_X: pc += (A == X) ? f->jt : f->jf; break;
        case BPF_JMP | BPF_JSET | BPF_X: pc += (A & X) ? f->jt : f->jf; break;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
        case BPF_LD | BPF_W | BPF_IND:
        case BPF_LD | BPF_H | BPF_IND:
        case BPF_LD | BPF_B | BPF_IND: {
            unsigned size = BPF_SIZE(f->code) == BPF_W ? 4 : BPF_SIZE(f->code) == BPF_H ? 2 : 1;
            int off = (int)k + (BPF_MODE(f->code) == BPF_IND ? (int)X : 0);
            if (BPF_MODE(f->code) == BPF_ABS && (int)k >= SKF_AD_OFF && (int)k < SKF_AD_OFF + SKF_AD_MAX) {
                if (!ancillary_load((int)k - SKF_AD_OFF, skb, A, X, &A))
                    return 0;
                break;
            }
            // Loads past the end of the buffer end the program with 0.
            if (!load_pointer(skb, off, size, buf))
                return 0;
            A = load_be(buf, size);
            break;
        }
        case BPF_LD | BPF_W | BPF_LEN: A = skb->len; break;
        case BPF_LDX | BPF_W | BPF_LEN: X = skb->len; break;
        case BPF_LDX | BPF_B | BPF_MSH:
            if (!load_pointer(skb, (int)k, 1, buf))
                return 0;
            X = (u32)(buf[0] & 0xf) << 2;
            break;
        case BPF_LD | BPF_IMM: A = k; break;
        case BPF_LDX | BPF_IMM: X = k; break;
        case BPF_LD | BPF_MEM: A = mem[k]; break;
        case BPF_LDX | BPF_MEM: X = mem[k]; break;
        case BPF_ST: mem[k] = A; break;
        case BPF_STX: mem[k] = X; break;
        case BPF_MISC | BPF_TAX: X = A; break;
        case BPF_MISC | BPF_TXA: A = X; break;
        case BPF_RET | BPF_K: return k;
        case BPF_RET | BPF_A: return A;
        default:
            return 0;
        }
    }
    return 0;
}

void sk_filter_release(struct sk_filter *fp)
{
    if (atomic_dec_and_test(&fp->refcnt))
        kfree(fp);
}

int sk_filter(struct sock *sk, struct sk_buff *skb)
{
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    int err = 0;
    if (filter) {
        unsigned int pkt_len = bpf_run_classic(filter->insns, filter->len, skb);
        if (!pkt_len)
            err = -EPERM;
        else if (pkt_len < skb->len) {
            if (!skb->data_len)
                skb_trim(skb, pkt_len);
            else
                err = ___pskb_trim(skb, pkt_len);
        }
    }
    rcu_read_unlock();
    return err;
}

int sk_attach_filter(struct sock_fprog *fprog, struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    if (!fprog->filter)
        return -EINVAL;
    unsigned fsize = fprog->len * (unsigned)sizeof(struct sock_filter);
    unsigned total = (unsigned)sizeof(struct sk_filter) + fsize;
    auto *fp = static_cast<struct sk_filter *>(sock_kmalloc(sk, (int)total, GFP_KERNEL));
    if (!fp)
        return -ENOMEM;
    if (copy_from_user(fp->insns, fprog->filter, fsize)) {
        sock_kfree_s(sk, fp, (int)total);
        return -EFAULT;
    }
    fp->len = fprog->len;
    int err = bpf_check_classic(fp->insns, fp->len);
    if (err) {
        sock_kfree_s(sk, fp, (int)total);
        return err;
    }
    atomic_set(&fp->refcnt, 1);
    struct sk_filter *old = sk->sk_filter;
    rcu_assign_pointer(sk->sk_filter, fp);
    if (old) {
        atomic_sub((int)(sizeof(*old) + old->len * sizeof(struct sock_filter)), &sk->sk_omem_alloc);
        synchronize_rcu();
        sk_filter_release(old);
    }
    return 0;
}

int sk_detach_filter(struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    struct sk_filter *filter = sk->sk_filter;
    if (!filter)
        return -ENOENT;
    rcu_assign_pointer(sk->sk_filter, static_cast<struct sk_filter *>(nullptr));
    atomic_sub((int)(sizeof(*filter) + filter->len * sizeof(struct sock_filter)), &sk->sk_omem_alloc);
    synchronize_rcu();
    sk_filter_release(filter);
    return 0;
}

int sk_get_filter(struct sock *sk, struct sock_filter *ubuf, unsigned int len)
{
    struct sk_filter *filter = sk->sk_filter;
    if (!filter)
        return 0;
    // With no room the caller learns the instruction count.
    if (!len)
        return (int)filter->len;
    if (len < filter->len)
        return -EINVAL;
    if (copy_to_user(ubuf, filter->insns, filter->len * sizeof(struct sock_filter)))
        return -EFAULT;
    return (int)filter->len;
}

}  // extern "C"
