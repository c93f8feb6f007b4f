/* In-kernel cases of filter programs: the interpreter's operand rules,
 * packet loads and stops, program records, the classic checker's
 * refusals, and classic programs converted and run on a buffer. */
#include <net/checksum.h>
#include <net/sock.h>
#include <vexlo/filter.h>
#include <vexlo/ktest.h>
#include <vexlo/netdevice.h>
#include <vexlo/printk.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

constexpr struct bpf_insn I(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    struct bpf_insn i = {};
    i.code = code;
    i.dst_reg = dst;
    i.src_reg = src;
    i.off = off;
    i.imm = imm;
    return i;
}
constexpr struct bpf_insn EXIT = I(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
constexpr struct bpf_insn CTX = I(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0);  // R6 = the buffer

// A 64-byte packet 0, 1, 2, ... with its network header at 14.
struct sk_buff *test_skb()
{
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 16);
    u8 *p = static_cast<u8 *>(skb_put(skb, 64));
    for (int i = 0; i < 64; i++)
        p[i] = (u8)i;
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, 14);
    return skb;
}

KTEST(bpf, interpreter_operands_and_loads)
{
    struct sk_buff *skb = test_skb();
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    struct {
        const char *what;
        struct bpf_insn prog[6];
        u32 want;
    } const cases[] = {
        {"32-bit shift by 33 shifts by 1",
         {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 1), I(BPF_ALU | BPF_MOV | BPF_K, 2, 0, 0, 33),
          I(BPF_ALU | BPF_LSH | BPF_X, 0, 2, 0, 0), EXIT}, 2},
        {"64-bit shift by 65 shifts by 1",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1), I(BPF_ALU64 | BPF_MOV | BPF_K, 2, 0, 0, 65),
          I(BPF_ALU64 | BPF_LSH | BPF_X, 0, 2, 0, 0), EXIT}, 2},
        {"32-bit division by a zero register stops with 0",
         {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 5), I(BPF_ALU | BPF_MOV | BPF_K, 2, 0, 0, 0),
          I(BPF_ALU | BPF_DIV | BPF_X, 0, 2, 0, 0), I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 7), EXIT}, 0},
        {"64-bit division by immediate -1 divides by 2^64-1",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1), I(BPF_ALU64 | BPF_DIV | BPF_K, 0, 0, 0, -1), EXIT}, 1},
        {"to little-endian 16 keeps the low half",
         {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 0x12345678), I(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 16), EXIT},
         0x5678},
        {"to big-endian 16 swaps the bytes",
         {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 0x1234), I(BPF_ALU | BPF_END | BPF_TO_BE, 0, 0, 0, 16), EXIT},
         0x3412},
        {"a taken jump skips by its offset",
         {I(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, -1), I(BPF_JMP | BPF_JSGT | BPF_K, 0, 0, 1, -2), EXIT,
          I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 9), EXIT}, 9},
        {"the stack below the frame pointer",
         {I(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 77), I(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -4, 0), EXIT}, 77},
        {"a word at offset 2, big-endian",
         {CTX, I(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 2), EXIT}, 0x02030405},
        {"the network header's first byte at -0x100000",
         {CTX, I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, -0x100000), EXIT}, 14},
        {"the link-layer header at -0x200000 + 1",
         {CTX, I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, -0x200000 + 1), EXIT}, 1},
        {"below -0x200000 the run stops with 0",
         {CTX, I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 3), I(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, -0x200001), EXIT}, 0},
        {"a half-word past the end stops with 0",
         {CTX, I(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 63), EXIT}, 0},
        {"an indirect load adds the register",
         {CTX, I(BPF_ALU | BPF_MOV | BPF_K, 2, 0, 0, 10), I(BPF_LD | BPF_IND | BPF_H, 0, 2, 0, 20), EXIT}, 0x1e1f},
    };
    for (const auto &c : cases) {
        u32 got = __bpf_prog_run(skb, c.prog);
        if (got != c.want)
            printk("bpf case \"%s\": %#x, want %#x\n", c.what, got, c.want);
        KT_EXPECT_EQ(t, got, c.want);
    }
    // An opcode outside the set ends the run with 0 and a warning.
    const struct bpf_insn bad[] = {I(BPF_ALU | BPF_MOV | BPF_K, 0, 0, 0, 4), I(0xff, 0, 0, 0, 0), EXIT};
    printk("bpf: an unknown opcode # expect fault\n");
    KT_EXPECT_EQ(t, __bpf_prog_run(skb, bad), 0u);
    printk("bpf: # expect fault end\n");
    kfree_skb(skb);
}

KTEST(bpf, program_records)
{
    struct bpf_prog *fp = bpf_prog_alloc(100, 0);
    KT_EXPECT_TRUE(t, fp != nullptr);
    if (!fp)
        return;
    KT_EXPECT_EQ(t, fp->pages, 1);
    KT_EXPECT_TRUE(t, fp->extra != nullptr);
    fp->len = 3;
    KT_EXPECT_TRUE(t, bpf_prog_realloc(fp, 4096, 0) == fp);  // still fits
    struct bpf_prog_extra *aux = fp->extra;
    struct bpf_prog *big = bpf_prog_realloc(fp, 4097, 0);
    KT_EXPECT_TRUE(t, big != nullptr && big != fp);
    if (!big)
        return;
    KT_EXPECT_EQ(t, big->pages, 2);
    KT_EXPECT_EQ(t, big->len, 3u);
    KT_EXPECT_TRUE(t, big->extra == aux);
    bpf_prog_select_runtime(big);
    KT_EXPECT_TRUE(t, big->bpf_func == __bpf_prog_run && !big->jited);
    bpf_prog_free(big);  // released by a work item
}

struct sock_filter S(u16 code, u32 k) { return {code, 0, 0, k}; }
struct sock_filter J(u16 code, u32 k, u8 jt, u8 jf) { return {code, jt, jf, k}; }

KTEST(bpf, classic_checker)
{
    struct sock_filter *big = static_cast<struct sock_filter *>(kmalloc_array(4097, sizeof(struct sock_filter), GFP_KERNEL));
    KT_EXPECT_TRUE(t, big != nullptr);
    if (!big)
        return;
    for (int i = 0; i < 4097; i++)
        big[i] = S(BPF_RET | BPF_K, 0);
    KT_EXPECT_EQ(t, bpf_check_classic(big, 4096), 0);
    KT_EXPECT_EQ(t, bpf_check_classic(big, 4097), -EINVAL);
    KT_EXPECT_EQ(t, bpf_check_classic(big, 0), -EINVAL);
    kfree(big);

    const u32 ad = (u32)SKF_AD_OFF;
    struct {
        const char *what;
        struct sock_filter prog[5];
        unsigned len;
        int want;
    } const cases[] = {
        {"JA to one past the end", {S(BPF_JMP | BPF_JA, 1), S(BPF_RET | BPF_K, 0)}, 2, -EINVAL},
        {"JA to the last", {S(BPF_JMP | BPF_JA, 0), S(BPF_RET | BPF_K, 0)}, 2, 0},
        {"jt reaching the last", {J(BPF_JMP | BPF_JEQ | BPF_K, 1, 1, 0), S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 0)},
         3, 0},
        {"jf past the end", {J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 2), S(BPF_RET | BPF_K, 1), S(BPF_RET | BPF_K, 0)},
         3, -EINVAL},
        {"M[3] stored on one path only",
         {J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), S(BPF_ST, 3), S(BPF_LD | BPF_MEM, 3), S(BPF_RET | BPF_A, 0)}, 4,
         -EINVAL},
        {"M[3] stored on every path",
         {S(BPF_ST, 3), J(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), S(BPF_ST, 3), S(BPF_LD | BPF_MEM, 3),
          S(BPF_RET | BPF_A, 0)}, 5, 0},
        {"packet type at -4092", {S(BPF_LD | BPF_B | BPF_ABS, ad + 4), S(BPF_RET | BPF_A, 0)}, 2, 0},
        {"-4094 names nothing", {S(BPF_LD | BPF_B | BPF_ABS, ad + 2), S(BPF_RET | BPF_A, 0)}, 2, -EINVAL},
        {"-4032 names nothing", {S(BPF_LD | BPF_B | BPF_ABS, ad + 64), S(BPF_RET | BPF_A, 0)}, 2, -EINVAL},
        {"RSH 31", {S(BPF_ALU | BPF_RSH | BPF_K, 31), S(BPF_RET | BPF_A, 0)}, 2, 0},
        {"RSH 32", {S(BPF_ALU | BPF_RSH | BPF_K, 32), S(BPF_RET | BPF_A, 0)}, 2, -EINVAL},
        {"DIV by constant 0", {S(BPF_ALU | BPF_DIV | BPF_K, 0), S(BPF_RET | BPF_A, 0)}, 2, -EINVAL},
        {"unknown opcode", {S(0x0e, 0), S(BPF_RET | BPF_A, 0)}, 2, -EINVAL},
        {"no return at the end", {S(BPF_RET | BPF_A, 0), S(BPF_LD | BPF_IMM, 0)}, 2, -EINVAL},
    };
    for (const auto &c : cases) {
        int got = bpf_check_classic(c.prog, c.len);
        if (got != c.want)
            printk("classic case \"%s\": %d, want %d\n", c.what, got, c.want);
        KT_EXPECT_EQ(t, got, c.want);
    }
}

KTEST(bpf, classic_programs_run)
{
    struct sk_buff *skb = test_skb();
    KT_EXPECT_TRUE(t, skb != nullptr);
    if (!skb)
        return;
    skb->protocol = htons(0x0800);
    skb->dev = nullptr;
    const u32 ad = (u32)SKF_AD_OFF;
    struct {
        const char *what;
        struct sock_filter prog[8];
        u16 len;
        u32 want;
    } const cases[] = {
        {"return 0", {S(BPF_RET | BPF_K, 0)}, 1, 0},
        {"return all", {S(BPF_RET | BPF_K, 0xffffffff)}, 1, 0xffffffff},
        {"half-word compare, both ways",
         {S(BPF_LD | BPF_H | BPF_ABS, 12), J(BPF_JMP | BPF_JEQ | BPF_K, 0x0c0d, 0, 1), S(BPF_RET | BPF_K, 40),
          S(BPF_RET | BPF_K, 0)}, 4, 40},
        {"jt = 0 equality becomes not-equal",
         {S(BPF_LD | BPF_B | BPF_ABS, 5), J(BPF_JMP | BPF_JEQ | BPF_K, 5, 0, 1), S(BPF_RET | BPF_K, 11),
          S(BPF_RET | BPF_K, 22)}, 4, 11},
        {"a negative constant compares unsigned",
         {S(BPF_LD | BPF_IMM, 0xfffffff0), J(BPF_JMP | BPF_JGT | BPF_K, 0xffffffe0, 1, 0), S(BPF_RET | BPF_K, 1),
          S(BPF_RET | BPF_K, 2)}, 4, 2},
        {"division by X = 0 drops",
         {S(BPF_LD | BPF_IMM, 8), S(BPF_LDX | BPF_IMM, 0), S(BPF_ALU | BPF_DIV | BPF_X, 0), S(BPF_RET | BPF_K, 5)}, 4,
         0},
        {"register shift by 32 shifts by 0",
         {S(BPF_LD | BPF_IMM, 3), S(BPF_LDX | BPF_IMM, 32), S(BPF_ALU | BPF_LSH | BPF_X, 0), S(BPF_RET | BPF_A, 0)}, 4,
         3},
        {"4 * low nibble keeps A",
         {S(BPF_LD | BPF_IMM, 9), S(BPF_LDX | BPF_B | BPF_MSH, 14), S(BPF_ALU | BPF_ADD | BPF_X, 0),
          S(BPF_RET | BPF_A, 0)}, 4, 9 + 4 * 14},
        {"scratch memory and X",
         {S(BPF_LD | BPF_IMM, 6), S(BPF_ST, 15), S(BPF_LDX | BPF_MEM, 15), S(BPF_MISC | BPF_TXA, 0),
          S(BPF_ALU | BPF_MUL | BPF_X, 0), S(BPF_RET | BPF_A, 0)}, 6, 36},
        {"packet length", {S(BPF_LD | BPF_W | BPF_LEN, 0), S(BPF_RET | BPF_A, 0)}, 2, 64},
        {"protocol", {S(BPF_LD | BPF_H | BPF_ABS, ad + SKF_AD_PROTOCOL), S(BPF_RET | BPF_A, 0)}, 2, 0x0800},
        {"no device: the interface index ends with A",
         {S(BPF_LD | BPF_IMM, 17), S(BPF_LD | BPF_W | BPF_ABS, ad + SKF_AD_IFINDEX), S(BPF_RET | BPF_K, 1)}, 3, 17},
        {"A xor X", {S(BPF_LD | BPF_IMM, 6), S(BPF_LDX | BPF_IMM, 3),
                     S(BPF_LD | BPF_W | BPF_ABS, ad + SKF_AD_ALU_XOR_X), S(BPF_RET | BPF_A, 0)}, 4, 5},
    };
    for (const auto &c : cases) {
        struct sock_fprog_kern fprog = {c.len, const_cast<struct sock_filter *>(c.prog)};
        struct bpf_prog *fp = nullptr;
        int err = bpf_prog_create(&fp, &fprog);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            continue;
        u32 got = BPF_PROG_RUN(fp, skb);
        if (got != c.want)
            printk("classic run \"%s\": %#x, want %#x\n", c.what, got, c.want);
        KT_EXPECT_EQ(t, got, c.want);
        bpf_prog_destroy(fp);
    }
    struct sock_fprog_kern none = {1, nullptr};
    struct bpf_prog *fp = nullptr;
    KT_EXPECT_EQ(t, bpf_prog_create(&fp, &none), -EINVAL);
    kfree_skb(skb);
}

}  // namespace

namespace {

// Ethernet, IPv4 (10.0.0.1 -> 10.0.0.2, TTL 64) and UDP with 8 bytes of
// payload, both checksums filled in.
constexpr int frame_len = 50;
bool ip_sum_ok(const u8 *ip) { return csum_fold(csum_partial(ip, 20, 0)) == 0; }
bool udp_sum_ok(const u8 *ip)
{
    u8 pseudo[12] = {};
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = 17;
    pseudo[11] = 16;
    return csum_fold(csum_partial(ip + 20, 16, csum_partial(pseudo, 12, 0))) == 0;
}
struct sk_buff *udp_frame()
{
    u8 f[frame_len] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x08, 0x00,
                       0x45, 0, 0, 36, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                       0x03, 0xe8, 0x07, 0xd0, 0, 16, 0, 0, 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
    u8 *ip = f + 14;
    u16 s = csum_fold(csum_partial(ip, 20, 0));
    memcpy(ip + 10, &s, 2);
    u8 pseudo[12] = {};
    memcpy(pseudo, ip + 12, 8);
    pseudo[9] = 17;
    pseudo[11] = 16;
    s = csum_fold(csum_partial(ip + 20, 16, csum_partial(pseudo, 12, 0)));
    memcpy(ip + 26, &s, 2);
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, 16);
    memcpy(skb_put(skb, frame_len), f, frame_len);
    skb_reset_mac_header(skb);
    skb_pull(skb, 14);  // programs see the buffer from the network header
    return skb;
}
u64 ptr_arg(const void *p) { return (u64)reinterpret_cast<uintptr_t>(p); }
s64 res(u64 r) { return (s64)r; }

}  // namespace

// Writes at link-layer offsets with checksums kept right: a TTL and an
// address changed and both checksums patched; the refusals; a complete
// checksum followed through a write; bytes in a fragment; a shared head.
KTEST(bpf, packet_writing_helpers)
{
    struct sk_buff *skb = udp_frame();
    u64 ctx = ptr_arg(skb);
    u8 *ip = skb->data;
    KT_EXPECT_TRUE(t, ip_sum_ok(ip) && udp_sum_ok(ip));

    u16 old_word, new_word;
    memcpy(&old_word, ip + 8, 2);
    u8 ttl = 9;
    KT_EXPECT_EQ(t, res(bpf_skb_store_bytes(ctx, 14 + 8, ptr_arg(&ttl), 1, 0)), 0);
    KT_EXPECT_EQ(t, ip[8], 9);
    memcpy(&new_word, ip + 8, 2);
    KT_EXPECT_EQ(t, res(bpf_l3_csum_replace(ctx, 14 + 10, old_word, new_word, 2)), 0);
    KT_EXPECT_TRUE(t, ip_sum_ok(ip));

    u32 old_addr, new_addr;
    memcpy(&old_addr, ip + 12, 4);
    const u8 addr[4] = {192, 168, 7, 1};
    memcpy(&new_addr, addr, 4);
    KT_EXPECT_EQ(t, res(bpf_skb_store_bytes(ctx, 14 + 12, ptr_arg(addr), 4, 0)), 0);
    KT_EXPECT_EQ(t, res(bpf_l3_csum_replace(ctx, 14 + 10, old_addr, new_addr, 4)), 0);
    KT_EXPECT_EQ(t, res(bpf_l4_csum_replace(ctx, 14 + 26, old_addr, new_addr, BPF_F_PSEUDO_HDR | 4)), 0);
    KT_EXPECT_TRUE(t, ip_sum_ok(ip) && udp_sum_ok(ip));

    u8 big[17] = {};
    const struct {
        u64 (*fn)(u64, u64, u64, u64, u64);
        u64 off, a3, a4, flags;
        s64 want;
    } refusals[] = {
        {bpf_skb_store_bytes, 0x10000, ptr_arg(big), 1, 0, -EFAULT},
        {bpf_skb_store_bytes, 14, ptr_arg(big), 17, 0, -EFAULT},
        {bpf_skb_store_bytes, 48, ptr_arg(big), 4, 0, -EFAULT},  // past the end
        {bpf_l3_csum_replace, 14 + 10, 1, 2, 3, -EINVAL},
        {bpf_l4_csum_replace, 14 + 26, 1, 2, BPF_F_PSEUDO_HDR | 1, -EINVAL},
        {bpf_l4_csum_replace, 0x10000, 1, 2, 2, -EFAULT},
    };
    for (const auto &r : refusals)
        KT_EXPECT_EQ(t, res(r.fn(ctx, r.off, r.a3, r.a4, r.flags)), r.want);

    // A complete checksum follows the new bytes.
    skb->ip_summed = CHECKSUM_COMPLETE;
    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
    const u8 word[3] = {'X', 'Y', 'Z'};
    KT_EXPECT_EQ(t, res(bpf_skb_store_bytes(ctx, 14 + 29, ptr_arg(word), 3, BPF_F_RECOMPUTE_CSUM)), 0);
    KT_EXPECT_EQ(t, csum_fold(skb->csum), csum_fold(csum_partial(skb->data, (int)skb->len, 0)));

    // Bytes in a page fragment go through the bounce buffer.
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 0, 64);
    skb_add_rx_frag(skb, 0, page, 0, 64, PAGE_SIZE);
    const u8 tail[4] = {0xde, 0xad, 0xbe, 0xef};
    KT_EXPECT_EQ(t, res(bpf_skb_store_bytes(ctx, 14 + 36 + 10, ptr_arg(tail), 4, 0)), 0);
    KT_EXPECT_MEMEQ(t, static_cast<u8 *>(page_address(page)) + 10, tail, 4);

    // A clone shares the header: no writes.
    struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
    KT_EXPECT_EQ(t, res(bpf_skb_store_bytes(ctx, 14, ptr_arg(tail), 1, 0)), -EFAULT);
    kfree_skb(clone);
    kfree_skb(skb);

    KT_EXPECT_TRUE(t, bpf_skb_store_bytes_proto.func == bpf_skb_store_bytes && !bpf_skb_store_bytes_proto.gpl_only);
    KT_EXPECT_EQ(t, (int)bpf_skb_store_bytes_proto.arg_type[2], (int)BPF_ARG_PTR_TO_STACK);
}
