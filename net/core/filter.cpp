// Classic socket filters: a program of at most 4096 instructions checked
// once when attached (every jump forward and in range, every memory slot
// written on every path before it is read, division by a constant zero
// refused, the last instruction a return), converted to the internal set
// and run on each buffer before it is queued. The result is the number of
// bytes to keep: 0 drops, less than the length trims.
#include <net/checksum.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/filter.h>
#include <vexlo/netdevice.h>
#include <vexlo/random.h>
#include <vexlo/rcupdate.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>

namespace {

// ---------------------------------------------------------------------------
// Helpers converted programs call: (context, A, X, unused, unused).

u64 __skb_get_pay_offset(u64 ctx, u64, u64, u64, u64)
{
    return skb_get_poff(reinterpret_cast<struct sk_buff *>(static_cast<uintptr_t>(ctx)));
}

u64 __skb_get_nlattr(u64 ctx, u64 a, u64 x, u64, u64)
{
    auto *skb = reinterpret_cast<struct sk_buff *>(static_cast<uintptr_t>(ctx));
    if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
        return 0;
    struct nlattr *nla = nla_find(reinterpret_cast<struct nlattr *>(skb->data + a), (int)(skb->len - a), (int)x);
    return nla ? (u64)(reinterpret_cast<u8 *>(nla) - skb->data) : 0;
}

u64 __skb_get_nlattr_nest(u64 ctx, u64 a, u64 x, u64, u64)
{
    auto *skb = reinterpret_cast<struct sk_buff *>(static_cast<uintptr_t>(ctx));
    if (skb_is_nonlinear(skb) || skb->len < sizeof(struct nlattr) || a > skb->len - sizeof(struct nlattr))
        return 0;
    auto *nla = reinterpret_cast<struct nlattr *>(skb->data + a);
    if (nla->nla_len > skb->len - a)
        return 0;
    nla = nla_find(static_cast<struct nlattr *>(nla_data(nla)), nla_len(nla), (int)x);
    return nla ? (u64)(reinterpret_cast<u8 *>(nla) - skb->data) : 0;
}

u64 __get_raw_cpu_id(u64, u64, u64, u64, u64) { return (u64)raw_smp_processor_id(); }

u64 __get_random_u32(u64, u64, u64, u64, u64) { return prandom_u32(); }

// ---------------------------------------------------------------------------
// Instruction builders.

constexpr u8 A = BPF_REG_0, X = BPF_REG_7, TMP = BPF_REG_8, CTX = BPF_REG_6, FP = BPF_REG_10;

constexpr struct bpf_insn mk(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    struct bpf_insn i = {};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}
constexpr struct bpf_insn mov64_reg(u8 dst, u8 src) { return mk(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
constexpr struct bpf_insn mov32_imm(u8 dst, s32 imm) { return mk(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn alu32_imm(u8 op, u8 dst, s32 imm) { return mk(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
constexpr struct bpf_insn ldx_mem(u8 size, u8 dst, u8 src, s16 off)
{
    return mk(BPF_LDX | BPF_MEM | size, dst, src, off, 0);
}
constexpr struct bpf_insn stx_mem(u8 size, u8 dst, u8 src, s16 off)
{
    return mk(BPF_STX | BPF_MEM | size, dst, src, off, 0);
}
constexpr struct bpf_insn exit_insn() { return mk(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

template <typename F>
struct bpf_insn call_insn(F fn)
{
    return mk(BPF_JMP | BPF_CALL, 0, 0, 0,
                (s32)(reinterpret_cast<uintptr_t>(fn) - reinterpret_cast<uintptr_t>(__bpf_call_base)));
}

constexpr s16 skb_off_len = offsetof(struct sk_buff, len);
constexpr s16 skb_off_protocol = offsetof(struct sk_buff, protocol);
constexpr s16 skb_off_pkt_type = offsetof(struct sk_buff, header_block);  // low three bits of its first byte
constexpr s16 skb_off_dev = offsetof(struct sk_buff, dev);
constexpr s16 skb_off_mark = offsetof(struct sk_buff, mark);
constexpr s16 skb_off_queue = offsetof(struct sk_buff, queue_mapping);
constexpr s16 skb_off_hash = offsetof(struct sk_buff, hash);
constexpr s16 skb_off_vlan_tci = offsetof(struct sk_buff, vlan_tci);
constexpr s16 skb_off_vlan_proto = offsetof(struct sk_buff, vlan_proto);
static_assert(sizeof(((struct sk_buff *)nullptr)->queue_mapping) == 2, "16-bit queue mapping");

constexpr u8 size_of_field(size_t n) { return n == 4 ? BPF_W : n == 2 ? BPF_H : n == 1 ? BPF_B : BPF_DW; }

// The internal sequence of an ancillary load, or 0 when k names none.
int convert_ancillary(const struct sock_filter *fp, struct bpf_insn *insn_buf)
{
    struct bpf_insn *i = insn_buf;
    switch ((int)fp->k - SKF_AD_OFF) {
    case SKF_AD_PROTOCOL:
        *i++ = ldx_mem(BPF_H, A, CTX, skb_off_protocol);
        *i++ = mk(BPF_ALU | BPF_END | BPF_TO_BE, A, 0, 0, 16);
        break;
    case SKF_AD_PKTTYPE:
        *i++ = ldx_mem(BPF_B, A, CTX, skb_off_pkt_type);
        *i++ = alu32_imm(BPF_AND, A, 7);
        break;
    case SKF_AD_IFINDEX:
    case SKF_AD_HATYPE:
        *i++ = ldx_mem(size_of_field(sizeof(void *)), TMP, CTX, skb_off_dev);
        *i++ = mk(BPF_JMP | BPF_JNE | BPF_K, TMP, 0, 1, 0);
        *i++ = exit_insn();
        if ((int)fp->k - SKF_AD_OFF == SKF_AD_IFINDEX)
            *i++ = ldx_mem(BPF_W, A, TMP, offsetof(struct net_device, ifindex));
        else
            *i++ = ldx_mem(BPF_H, A, TMP, offsetof(struct net_device, type));
        break;
    case SKF_AD_MARK:
        *i++ = ldx_mem(BPF_W, A, CTX, skb_off_mark);
        break;
    case SKF_AD_RXHASH:
        *i++ = ldx_mem(BPF_W, A, CTX, skb_off_hash);
        break;
    case SKF_AD_QUEUE:
        *i++ = ldx_mem(BPF_H, A, CTX, skb_off_queue);
        break;
    case SKF_AD_VLAN_TAG:
        *i++ = ldx_mem(BPF_H, A, CTX, skb_off_vlan_tci);
        *i++ = alu32_imm(BPF_AND, A, (s32)0xffffefff);
        break;
    case SKF_AD_VLAN_TAG_PRESENT:
        *i++ = ldx_mem(BPF_H, A, CTX, skb_off_vlan_tci);
        *i++ = alu32_imm(BPF_RSH, A, 12);
        *i++ = alu32_imm(BPF_AND, A, 1);
        break;
    case SKF_AD_VLAN_TPID:
        *i++ = ldx_mem(BPF_H, A, CTX, skb_off_vlan_proto);
        *i++ = mk(BPF_ALU | BPF_END | BPF_TO_BE, A, 0, 0, 16);
        break;
    case SKF_AD_ALU_XOR_X:
        *i++ = mk(BPF_ALU | BPF_XOR | BPF_X, A, X, 0, 0);
        break;
    case SKF_AD_PAY_OFFSET:
    case SKF_AD_NLATTR:
    case SKF_AD_NLATTR_NEST:
    case SKF_AD_CPU:
    case SKF_AD_RANDOM:
        *i++ = mov64_reg(BPF_REG_1, CTX);
        *i++ = mov64_reg(BPF_REG_2, A);
        *i++ = mov64_reg(BPF_REG_3, X);
        switch ((int)fp->k - SKF_AD_OFF) {
        case SKF_AD_PAY_OFFSET: *i++ = call_insn(__skb_get_pay_offset); break;
        case SKF_AD_NLATTR: *i++ = call_insn(__skb_get_nlattr); break;
        case SKF_AD_NLATTR_NEST: *i++ = call_insn(__skb_get_nlattr_nest); break;
        case SKF_AD_CPU: *i++ = call_insn(__get_raw_cpu_id); break;
        case SKF_AD_RANDOM: *i++ = call_insn(__get_random_u32); break;
        }
        break;
    default:
        return 0;
    }
    return (int)(i - insn_buf);
}

bool is_ancillary(const struct sock_filter *fp)
{
    return (BPF_CLASS(fp->code) == BPF_LD && BPF_MODE(fp->code) == BPF_ABS) && fp->k >= (u32)SKF_AD_OFF;
}

bool ancillary_known(u32 k)
{
    int ad = (int)k - SKF_AD_OFF;
    return ad >= 0 && ad < SKF_AD_MAX && (ad & 3) == 0;
}

// The 49 classic opcodes a program may use.
bool classic_opcode_ok(u16 code)
{
    switch (code) {
    case BPF_LD | BPF_IMM: case BPF_LD | BPF_W | BPF_ABS: case BPF_LD | BPF_H | BPF_ABS:
    case BPF_LD | BPF_B | BPF_ABS: case BPF_LD | BPF_W | BPF_IND: case BPF_LD | BPF_H | BPF_IND:
    case BPF_LD | BPF_B | BPF_IND: case BPF_LD | BPF_MEM: case BPF_LD | BPF_W | BPF_LEN:
    case BPF_LDX | BPF_IMM: case BPF_LDX | BPF_MEM: case BPF_LDX | BPF_W | BPF_LEN: case BPF_LDX | BPF_B | BPF_MSH:
    case BPF_ST: case BPF_STX:
    case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_SUB | BPF_K:
    case BPF_ALU | BPF_SUB | BPF_X: case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_MUL | BPF_X:
    case BPF_ALU | BPF_DIV | BPF_K: case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_OR | BPF_K:
    case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_AND | BPF_K: case BPF_ALU | BPF_AND | BPF_X:
    case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_LSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
    case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_MOD | BPF_K: case BPF_ALU | BPF_MOD | BPF_X:
    case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_NEG:
    case BPF_JMP | BPF_JA: case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X:
    case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X: case BPF_JMP | BPF_JGE | BPF_K:
    case BPF_JMP | BPF_JGE | BPF_X: case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
    case BPF_RET | BPF_K: case BPF_RET | BPF_A:
    case BPF_MISC | BPF_TAX: case BPF_MISC | BPF_TXA:
        return true;
    default:
        return false;
    }
}

// Every memory slot is written on every path before it is read.
int check_load_and_stores(const struct sock_filter *filter, unsigned int flen)
{
    auto *masks = static_cast<u16 *>(kmalloc_array(flen, sizeof(u16), GFP_KERNEL));
    if (!masks)
        return -ENOMEM;
    memset(masks, 0xff, flen * sizeof(u16));
    u16 memvalid = 0;
    int ret = 0;
    for (unsigned int pc = 0; pc < flen; pc++) {
        memvalid &= masks[pc];
        const struct sock_filter &f = filter[pc];
        switch (f.code) {
        case BPF_ST:
        case BPF_STX:
            memvalid |= (u16)(1u << f.k);
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
            if (!(memvalid & (1u << f.k))) {
                ret = -EINVAL;
                goto out;
            }
            break;
        case BPF_JMP | BPF_JA:
            masks[pc + 1 + f.k] &= memvalid;
            memvalid = ~0;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X: case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X: case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
            masks[pc + 1 + f.jt] &= memvalid;
            masks[pc + 1 + f.jf] &= memvalid;
            memvalid = ~0;
            break;
        }
    }
out:
    kfree(masks);
    return ret;
}

void sk_filter_release_rcu(struct rcu_head *rcu);

// A program's charge to its socket's option memory.
unsigned int sk_filter_size(const struct sk_filter *fp) { return bpf_prog_size(fp->prog->len); }

void bpf_release_orig_filter(struct bpf_prog *fp)
{
    if (struct classic_prog_copy *fprog = fp->orig) {
        kfree(fprog->filter);
        kfree(fprog);
        fp->orig = nullptr;
    }
}

int bpf_prog_store_orig_filter(struct bpf_prog *fp, const struct sock_fprog *fprog)
{
    auto *orig = static_cast<struct classic_prog_copy *>(kmalloc(sizeof(struct classic_prog_copy), GFP_KERNEL));
    if (!orig)
        return -ENOMEM;
    size_t fsize = fprog->len * sizeof(struct sock_filter);
    orig->len = fprog->len;
    orig->filter = static_cast<struct sock_filter *>(kmemdup(fp->insns, fsize, GFP_KERNEL));
    if (!orig->filter) {
        kfree(orig);
        return -ENOMEM;
    }
    fp->orig = orig;
    return 0;
}

void __bpf_prog_release(struct bpf_prog *prog)
{
    if (prog->type == 1)  // a direct loader's program: not ours to free
        return;
    bpf_release_orig_filter(prog);
    bpf_prog_free(prog);
}

void __sk_filter_release(struct sk_filter *fp)
{
    __bpf_prog_release(fp->prog);
    kfree(fp);
}

void sk_filter_release_rcu(struct rcu_head *rcu) { __sk_filter_release(container_of(rcu, struct sk_filter, rcu)); }

struct bpf_prog *bpf_migrate_filter(struct bpf_prog *fp)
{
    unsigned int old_len = fp->len;
    fp->bpf_func = nullptr;
    fp->jited = false;
    auto *old_prog = static_cast<struct sock_filter *>(kmemdup(fp->insns, old_len * sizeof(struct sock_filter),
                                                              GFP_KERNEL));
    if (!old_prog) {
        __bpf_prog_release(fp);
        return static_cast<struct bpf_prog *>(ERR_PTR(-ENOMEM));
    }
    int new_len;
    int err = bpf_convert_filter(old_prog, (int)old_len, nullptr, &new_len);
    if (err)
        goto out_err_free;
    {
        struct bpf_prog *old_fp = fp;
        fp = bpf_prog_realloc(old_fp, bpf_prog_size((unsigned)new_len), 0);
        if (!fp) {
            fp = old_fp;
            err = -ENOMEM;
            goto out_err_free;
        }
    }
    fp->len = (u32)new_len;
    err = bpf_convert_filter(old_prog, (int)old_len, fp->insnsi, &new_len);
    if (err)
        goto out_err_free;
    bpf_prog_select_runtime(fp);
    kfree(old_prog);
    return fp;

out_err_free:
    kfree(old_prog);
    __bpf_prog_release(fp);
    return static_cast<struct bpf_prog *>(ERR_PTR(err));
}

// ---------------------------------------------------------------------------
// Packet writes of internal programs: offsets count from the link-layer
// header.

struct sk_buff *ctx_skb(u64 r1) { return reinterpret_cast<struct sk_buff *>(static_cast<uintptr_t>(r1)); }

// The data-relative offset of len bytes at a link-layer offset that the
// program may write, or false: beyond 0xffff, or in a clone whose header
// is shared or whose own writable header does not reach that far.
bool writable_at(struct sk_buff *skb, u64 mac_off, unsigned int len, int *offset)
{
    if (mac_off > 0xffff)
        return false;
    *offset = (int)mac_off - (int)(skb->data - skb_mac_header(skb));
    if (skb_cloned(skb) &&
        (skb_header_cloned(skb) || (int)skb_headroom(skb) + *offset + (int)len > (int)skb->hdr_len))
        return false;
    return true;
}

// The bytes in place when the linear part holds them, else gathered into
// buf (the caller stores them back); null when they cannot be reached.
u8 *bytes_at(struct sk_buff *skb, int offset, unsigned int len, u8 *buf)
{
    if ((int)skb_headlen(skb) - offset >= (int)len && skb->data + offset >= skb->head)
        return skb->data + offset;
    if (offset < 0 || skb_copy_bits(skb, offset, buf, (int)len) < 0)
        return nullptr;
    return buf;
}

u16 fold_replace(u16 sum, u32 diff) { return csum_fold(csum_add(~csum_unfold(sum), diff)); }

}  // namespace

extern "C" {

u64 bpf_skb_store_bytes(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5)
{
    struct sk_buff *skb = ctx_skb(r1);
    const void *from = reinterpret_cast<const void *>(static_cast<uintptr_t>(r3));
    unsigned int len = (unsigned int)r4;
    u8 buf[16];
    int offset;
    if (len > sizeof(buf) || !writable_at(skb, r2, len, &offset))
        return (u64)(s64)-EFAULT;
    u8 *ptr = bytes_at(skb, offset, len, buf);
    if (!ptr)
        return (u64)(s64)-EFAULT;
    // The old and new bytes' sums enter the full checksum in the byte
    // lanes of their offset, so a write at an odd offset keeps it right.
    if (r5 & BPF_F_RECOMPUTE_CSUM) {
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->csum = csum_block_sub(skb->csum, csum_partial(ptr, (int)len, 0), offset);
        else if (skb->ip_summed == CHECKSUM_PARTIAL && skb_checksum_start_offset(skb) < 0)
            skb->ip_summed = CHECKSUM_NONE;
    }
    memcpy(ptr, from, len);
    if (ptr == buf)
        (void)skb_store_bits(skb, offset, ptr, (int)len);
    if ((r5 & BPF_F_RECOMPUTE_CSUM) && skb->ip_summed == CHECKSUM_COMPLETE)
        skb->csum = csum_block_add(skb->csum, csum_partial(ptr, (int)len, 0), offset);
    return 0;
}

u64 bpf_l3_csum_replace(u64 r1, u64 r2, u64 from, u64 to, u64 flags)
{
    struct sk_buff *skb = ctx_skb(r1);
    u8 buf[2];
    int offset;
    if (!writable_at(skb, r2, 2, &offset))
        return (u64)(s64)-EFAULT;
    u8 *ptr = bytes_at(skb, offset, 2, buf);
    if (!ptr)
        return (u64)(s64)-EFAULT;
    u16 sum;
    memcpy(&sum, ptr, 2);
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    case 2:
        sum = fold_replace(sum, csum_add(~(u32)(u16)from & 0xffff, (u32)(u16)to));
        break;
    case 4:
        sum = fold_replace(sum, csum_add(~(u32)from, (u32)to));
        break;
    default:
        return (u64)(s64)-EINVAL;
    }
    memcpy(ptr, &sum, 2);
    if (ptr == buf)
        (void)skb_store_bits(skb, offset, ptr, 2);
    return 0;
}

u64 bpf_l4_csum_replace(u64 r1, u64 r2, u64 from, u64 to, u64 flags)
{
    struct sk_buff *skb = ctx_skb(r1);
    bool pseudo = flags & BPF_F_PSEUDO_HDR;
    u8 buf[2];
    int offset;
    if (!writable_at(skb, r2, 2, &offset))
        return (u64)(s64)-EFAULT;
    u8 *ptr = bytes_at(skb, offset, 2, buf);
    if (!ptr)
        return (u64)(s64)-EFAULT;
    u16 sum;
    memcpy(&sum, ptr, 2);
    switch (flags & BPF_F_HDR_FIELD_MASK) {
    case 2:
        inet_proto_csum_replace4(&sum, skb, (u32)(u16)from, (u32)(u16)to, pseudo);
        break;
    case 4:
        inet_proto_csum_replace4(&sum, skb, (u32)from, (u32)to, pseudo);
        break;
    default:
        return (u64)(s64)-EINVAL;
    }
    memcpy(ptr, &sum, 2);
    if (ptr == buf)
        (void)skb_store_bits(skb, offset, ptr, 2);
    return 0;
}

const struct bpf_helper_proto bpf_skb_store_bytes_proto = {
    bpf_skb_store_bytes, false, BPF_RET_INTEGER,
    {BPF_ARG_PTR_TO_CTX, BPF_ARG_ANYTHING, BPF_ARG_PTR_TO_STACK, BPF_ARG_CONST_STACK_SIZE, BPF_ARG_ANYTHING}};
const struct bpf_helper_proto bpf_l3_csum_replace_proto = {
    bpf_l3_csum_replace, false, BPF_RET_INTEGER,
    {BPF_ARG_PTR_TO_CTX, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING}};
const struct bpf_helper_proto bpf_l4_csum_replace_proto = {
    bpf_l4_csum_replace, false, BPF_RET_INTEGER,
    {BPF_ARG_PTR_TO_CTX, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING, BPF_ARG_ANYTHING}};

int bpf_check_classic(const struct sock_filter *filter, unsigned int flen)
{
    if (flen == 0 || flen > BPF_MAXINSNS)
        return -EINVAL;
    for (unsigned int pc = 0; pc < flen; pc++) {
        const struct sock_filter *ftest = &filter[pc];
        if (!classic_opcode_ok(ftest->code))
            return -EINVAL;
        switch (ftest->code) {
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            if (ftest->k == 0)
                return -EINVAL;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
            if (ftest->k >= 32)
                return -EINVAL;
            break;
        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
        case BPF_ST:
        case BPF_STX:
            if (ftest->k >= BPF_MEMWORDS)
                return -EINVAL;
            break;
        case BPF_JMP | BPF_JA:
            if (ftest->k >= flen - pc - 1)
                return -EINVAL;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X: case BPF_JMP | BPF_JGE | BPF_K:
        case BPF_JMP | BPF_JGE | BPF_X: case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JSET | BPF_K: case BPF_JMP | BPF_JSET | BPF_X:
            if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
                return -EINVAL;
            break;
        case BPF_LD | BPF_W | BPF_ABS:
        case BPF_LD | BPF_H | BPF_ABS:
        case BPF_LD | BPF_B | BPF_ABS:
            if (ftest->k >= (u32)SKF_AD_OFF && !ancillary_known(ftest->k))
                return -EINVAL;
            break;
        }
    }
    switch (filter[flen - 1].code) {
    case BPF_RET | BPF_K:
    case BPF_RET | BPF_A:
        return check_load_and_stores(filter, flen);
    }
    return -EINVAL;
}

int bpf_convert_filter(const struct sock_filter *prog, int len, struct bpf_insn *new_prog, int *new_len)
{
    if (len <= 0 || len > BPF_MAXINSNS)
        return -EINVAL;
    int *addrs = nullptr;
    if (new_prog) {
        addrs = static_cast<int *>(kcalloc((size_t)len, sizeof(int), GFP_KERNEL));
        if (!addrs)
            return -ENOMEM;
    }
    int pass = 0, target_len = 0, err = 0;
do_pass:
    struct bpf_insn *new_insn = new_prog;
    const struct sock_filter *fp = prog;
    if (new_insn)
        *new_insn = mov64_reg(CTX, BPF_REG_1);
    new_insn++;

    for (int i = 0; i < len; fp++, i++) {
        struct bpf_insn tmp_insns[6] = {};
        struct bpf_insn *insn = tmp_insns;
        if (addrs)
            addrs[i] = (int)(new_insn - new_prog);

        // The offset from the current instruction to the first internal
        // instruction of classic target t, for a jump at position pos of
        // this expansion.
        auto jump_off = [&](int t, int pos) -> int {
            if (t >= len || t < 0) {
                err = -EINVAL;
                return 0;
            }
            return addrs ? addrs[t] - addrs[i] - 1 - pos : 0;
        };

        switch (fp->code) {
        case BPF_ALU | BPF_ADD | BPF_X: case BPF_ALU | BPF_ADD | BPF_K: case BPF_ALU | BPF_SUB | BPF_X:
        case BPF_ALU | BPF_SUB | BPF_K: case BPF_ALU | BPF_AND | BPF_X: case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_OR | BPF_X: case BPF_ALU | BPF_OR | BPF_K: case BPF_ALU | BPF_LSH | BPF_X:
        case BPF_ALU | BPF_LSH | BPF_K: case BPF_ALU | BPF_RSH | BPF_X: case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_X: case BPF_ALU | BPF_XOR | BPF_K: case BPF_ALU | BPF_MUL | BPF_X:
        case BPF_ALU | BPF_MUL | BPF_K: case BPF_ALU | BPF_DIV | BPF_X: case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_X: case BPF_ALU | BPF_MOD | BPF_K: case BPF_ALU | BPF_NEG:
        case BPF_LD | BPF_ABS | BPF_W: case BPF_LD | BPF_ABS | BPF_H: case BPF_LD | BPF_ABS | BPF_B:
        case BPF_LD | BPF_IND | BPF_W: case BPF_LD | BPF_IND | BPF_H: case BPF_LD | BPF_IND | BPF_B:
            if (is_ancillary(fp)) {
                int n = convert_ancillary(fp, tmp_insns);
                if (n == 0) {
                    err = -EINVAL;
                    break;
                }
                insn = tmp_insns + n - 1;
                break;
            }
            *insn = mk(fp->code, A, X, 0, (s32)fp->k);
            break;

        case BPF_JMP | BPF_JA:
            *insn = mk(BPF_JMP | BPF_JA, 0, 0, (s16)jump_off(i + 1 + (int)fp->k, 0), 0);
            break;

        case BPF_JMP | BPF_JEQ | BPF_K: case BPF_JMP | BPF_JEQ | BPF_X: case BPF_JMP | BPF_JSET | BPF_K:
        case BPF_JMP | BPF_JSET | BPF_X: case BPF_JMP | BPF_JGT | BPF_K: case BPF_JMP | BPF_JGT | BPF_X:
        case BPF_JMP | BPF_JGE | BPF_K: case BPF_JMP | BPF_JGE | BPF_X: {
            u8 code = (u8)fp->code;
            u8 src = X;
            s32 imm = (s32)fp->k;
            if (BPF_SRC(fp->code) == BPF_K && (s32)fp->k < 0) {
                // Immediates of the internal set are sign-extended; A is not.
                *insn++ = mov32_imm(TMP, (s32)fp->k);
                code = (u8)(BPF_JMP | BPF_OP(fp->code) | BPF_X);
                src = TMP;
                imm = 0;
            }
            int pos = (int)(insn - tmp_insns);
            if (fp->jf == 0) {
                *insn = mk(code, A, src, (s16)jump_off(i + 1 + fp->jt, pos), imm);
            } else if (fp->jt == 0 && BPF_OP(fp->code) == BPF_JEQ) {
                *insn = mk((u8)(BPF_JMP | BPF_JNE | BPF_SRC(code)), A, src, (s16)jump_off(i + 1 + fp->jf, pos), imm);
            } else {
                *insn++ = mk(code, A, src, (s16)jump_off(i + 1 + fp->jt, pos), imm);
                *insn = mk(BPF_JMP | BPF_JA, 0, 0, (s16)jump_off(i + 1 + fp->jf, pos + 1), 0);
            }
            break;
        }

        case BPF_LDX | BPF_MSH | BPF_B:
            *insn++ = mov64_reg(TMP, A);
            *insn++ = mk(BPF_LD | BPF_ABS | BPF_B, A, X, 0, (s32)fp->k);
            *insn++ = alu32_imm(BPF_AND, A, 0xf);
            *insn++ = alu32_imm(BPF_LSH, A, 2);
            *insn++ = mov64_reg(X, A);
            *insn = mov64_reg(A, TMP);
            break;

        case BPF_RET | BPF_A:
        case BPF_RET | BPF_K:
            if (BPF_RVAL(fp->code) == BPF_K)
                *insn++ = mov32_imm(A, (s32)fp->k);
            else
                *insn++ = mk(BPF_ALU | BPF_MOV | BPF_X, A, A, 0, 0);
            *insn = exit_insn();
            break;

        case BPF_ST:
        case BPF_STX:
            *insn = stx_mem(BPF_W, FP, BPF_CLASS(fp->code) == BPF_ST ? A : X, (s16)(-(int)(BPF_MEMWORDS - fp->k) * 4));
            break;

        case BPF_LD | BPF_MEM:
        case BPF_LDX | BPF_MEM:
            *insn = ldx_mem(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? A : X, FP,
                            (s16)(-(int)(BPF_MEMWORDS - fp->k) * 4));
            break;

        case BPF_LD | BPF_IMM:
        case BPF_LDX | BPF_IMM:
            *insn = mov32_imm(BPF_CLASS(fp->code) == BPF_LD ? A : X, (s32)fp->k);
            break;

        case BPF_MISC | BPF_TAX:
            *insn = mov64_reg(X, A);
            break;
        case BPF_MISC | BPF_TXA:
            *insn = mov64_reg(A, X);
            break;

        case BPF_LD | BPF_W | BPF_LEN:
        case BPF_LDX | BPF_W | BPF_LEN:
            *insn = ldx_mem(BPF_W, BPF_CLASS(fp->code) == BPF_LD ? A : X, CTX, skb_off_len);
            break;

        default:
            err = -EINVAL;
            break;
        }
        if (err)
            goto out;
        insn++;
        if (new_prog)
            memcpy(new_insn, tmp_insns, sizeof(*insn) * (size_t)(insn - tmp_insns));
        new_insn += insn - tmp_insns;
    }

    if (!new_prog) {
        // Only the length was asked for.
        *new_len = (int)(new_insn - new_prog);
        return 0;
    }
    pass++;
    if (target_len != new_insn - new_prog) {
        target_len = (int)(new_insn - new_prog);
        if (pass > 2) {
            err = -EINVAL;
            goto out;
        }
        goto do_pass;
    }
    // The first pass only learns where each classic instruction begins.
    if (pass < 2)
        goto do_pass;
out:
    kfree(addrs);
    return err;
}

struct bpf_prog *bpf_prepare_filter(struct bpf_prog *fp)
{
    fp->bpf_func = nullptr;
    fp->jited = false;
    int err = bpf_check_classic(fp->insns, fp->len);
    if (err) {
        __bpf_prog_release(fp);
        return static_cast<struct bpf_prog *>(ERR_PTR(err));
    }
    return bpf_migrate_filter(fp);
}

int bpf_prog_create(struct bpf_prog **pfp, struct sock_fprog_kern *fprog)
{
    if (!fprog->filter)
        return -EINVAL;
    unsigned int fsize = fprog->len * (unsigned)sizeof(struct sock_filter);
    struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
    if (!fp)
        return -ENOMEM;
    memcpy(fp->insns, fprog->filter, fsize);
    fp->len = fprog->len;
    fp->orig = nullptr;  // kernel-made programs are never read back
    fp = bpf_prepare_filter(fp);
    if (IS_ERR(fp))
        return (int)PTR_ERR(fp);
    *pfp = fp;
    return 0;
}

void bpf_prog_destroy(struct bpf_prog *fp) { __bpf_prog_release(fp); }

bool sk_filter_charge(struct sock *sk, struct sk_filter *fp)
{
    unsigned int filter_size = sk_filter_size(fp);
    int optmem_max = sysctl_optmem_max;
    if (filter_size <= (unsigned)optmem_max &&
        atomic_read(&sk->sk_omem_alloc) + (int)filter_size < optmem_max) {
        atomic_inc(&fp->refcnt);
        atomic_add((int)filter_size, &sk->sk_omem_alloc);
        return true;
    }
    return false;
}

void sk_filter_release(struct sk_filter *fp)
{
    if (atomic_dec_and_test(&fp->refcnt))
        call_rcu(&fp->rcu, sk_filter_release_rcu);
}

void sk_filter_uncharge(struct sock *sk, struct sk_filter *fp)
{
    atomic_sub((int)sk_filter_size(fp), &sk->sk_omem_alloc);
    sk_filter_release(fp);
}

// No direct program loader here: nothing to register.
void register_sk_filter_ops(void) {}

int sk_filter(struct sock *sk, struct sk_buff *skb)
{
    if (skb_pfmemalloc(skb) && !sock_flag(sk, SOCK_MEMALLOC))
        return -ENOMEM;
    rcu_read_lock();
    struct sk_filter *filter = rcu_dereference(sk->sk_filter);
    int err = 0;
    if (filter) {
        unsigned int pkt_len = BPF_PROG_RUN(filter->prog, skb);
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
    unsigned int fsize = fprog->len * (unsigned)sizeof(struct sock_filter);
    struct bpf_prog *prog = bpf_prog_alloc(bpf_prog_size(fprog->len), 0);
    if (!prog)
        return -ENOMEM;
    if (copy_from_user(prog->insns, fprog->filter, fsize)) {
        __bpf_prog_free(prog);
        return -EFAULT;
    }
    prog->len = fprog->len;
    if (bpf_prog_store_orig_filter(prog, fprog)) {
        __bpf_prog_free(prog);
        return -ENOMEM;
    }
    prog = bpf_prepare_filter(prog);
    if (IS_ERR(prog))
        return (int)PTR_ERR(prog);

    auto *fp = static_cast<struct sk_filter *>(kmalloc(sizeof(struct sk_filter), GFP_KERNEL));
    if (!fp) {
        __bpf_prog_release(prog);
        return -ENOMEM;
    }
    fp->prog = prog;
    atomic_set(&fp->refcnt, 0);
    if (!sk_filter_charge(sk, fp)) {
        kfree(fp);
        __bpf_prog_release(prog);
        return -ENOMEM;
    }
    struct sk_filter *old_fp = sk->sk_filter;
    rcu_assign_pointer(sk->sk_filter, fp);
    if (old_fp)
        sk_filter_uncharge(sk, old_fp);
    return 0;
}

int sk_attach_bpf(u32 ufd, struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    return -EOPNOTSUPP;
}

int sk_detach_filter(struct sock *sk)
{
    if (sock_flag(sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    struct sk_filter *filter = sk->sk_filter;
    if (!filter)
        return -ENOENT;
    rcu_assign_pointer(sk->sk_filter, static_cast<struct sk_filter *>(nullptr));
    sk_filter_uncharge(sk, filter);
    return 0;
}

// The caller holds the socket lock.
int sk_get_filter(struct sock *sk, struct sock_filter *ubuf, unsigned int len)
{
    int ret = 0;
    struct sk_filter *filter = sk->sk_filter;
    if (filter) {
        struct classic_prog_copy *fprog = filter->prog->orig;
        if (!fprog)
            ret = -EACCES;
        else if (!len)  // with no room the caller learns the instruction count
            ret = fprog->len;
        else if (len < fprog->len)
            ret = -EINVAL;
        else if (copy_to_user(ubuf, fprog->filter, fprog->len * sizeof(struct sock_filter)))
            ret = -EFAULT;
        else
            ret = fprog->len;
    }
    return ret;
}

}  // extern "C"
