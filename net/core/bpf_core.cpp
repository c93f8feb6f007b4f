// Filter programs: the program record (page-granular, with a companion
// record for its deferred release) and the interpreter of the internal
// instruction set. Every program runs here: there is no native compiler.
#include <vexlo/atomic64.h>
#include <vexlo/bug.h>
#include <vexlo/filter.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/ratelimit.h>
#include <vexlo/skbuff.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

constexpr unsigned int prog_page = 4096;

unsigned int round_pages(unsigned int size) { return (size + prog_page - 1) / prog_page; }

void bpf_prog_free_deferred(struct work_struct *work)
{
    struct bpf_prog_extra *aux = container_of(work, struct bpf_prog_extra, work);
    __bpf_prog_free(aux->prog);
}

// Reads 1, 2 or 4 bytes of the packet at a signed offset, in place when they
// lie in the linear area, else gathered; null when they cannot be had.
const void *load_pointer(const struct sk_buff *skb, int k, unsigned int size, void *buffer)
{
    if (k >= 0) {
        if ((int)(skb_headlen(skb)) - k >= (int)size)
            return skb->data + k;
        if (skb_copy_bits(skb, k, buffer, (int)size) < 0)
            return nullptr;
        return buffer;
    }
    return bpf_internal_load_pointer_neg_helper(skb, k, size);
}

u64 load_be(const void *p, unsigned int size)
{
    const u8 *b = static_cast<const u8 *>(p);
    u64 v = 0;
    for (unsigned int i = 0; i < size; i++)
        v = (v << 8) | b[i];
    return v;
}

u64 swab(u64 v, int width)
{
    u64 r = 0;
    for (int i = 0; i < width / 8; i++)
        r = (r << 8) | ((v >> (8 * i)) & 0xff);
    return r;
}

DEFINE_RATELIMIT_STATE(unknown_opcode_rs, 5000, 10);

}  // namespace

extern "C" {

struct bpf_prog *bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
    unsigned int pages = round_pages(size);
    auto *fp = static_cast<struct bpf_prog *>(vzalloc(pages * prog_page));
    if (!fp)
        return nullptr;
    auto *aux = static_cast<struct bpf_prog_extra *>(kzalloc(sizeof(struct bpf_prog_extra), GFP_KERNEL | gfp_extra_flags));
    if (!aux) {
        vfree(fp);
        return nullptr;
    }
    fp->pages = (u16)pages;
    fp->extra = aux;
    return fp;
}

struct bpf_prog *bpf_prog_realloc(struct bpf_prog *fp_old, unsigned int size, gfp_t gfp_extra_flags)
{
    BUG_ON(!fp_old);
    unsigned int pages = round_pages(size);
    if (pages <= fp_old->pages)
        return fp_old;
    auto *fp = static_cast<struct bpf_prog *>(vzalloc(pages * prog_page));
    if (!fp)
        return nullptr;
    memcpy(fp, fp_old, fp_old->pages * prog_page);
    fp->pages = (u16)pages;
    fp_old->extra = nullptr;  // the new record owns the companion now
    vfree(fp_old);
    return fp;
}

void __bpf_prog_free(struct bpf_prog *fp)
{
    kfree(fp->extra);
    vfree(fp);
}

void bpf_prog_free(struct bpf_prog *fp)
{
    struct bpf_prog_extra *aux = fp->extra;
    INIT_WORK(&aux->work, bpf_prog_free_deferred);
    aux->prog = fp;
    schedule_work(&aux->work);
}

// No native compiler here: programs stay with the interpreter.
void bpf_int_jit_compile(struct bpf_prog *fp) {}

void bpf_prog_select_runtime(struct bpf_prog *fp)
{
    fp->bpf_func = __bpf_prog_run;
    bpf_int_jit_compile(fp);
}

u64 __bpf_call_base(u64, u64, u64, u64, u64) { return 0; }

void *bpf_internal_load_pointer_neg_helper(const struct sk_buff *skb, int k, unsigned int size)
{
    u8 *ptr = nullptr;
    if (k >= -0x100000)
        ptr = skb_network_header(skb) + k + 0x100000;
    else if (k >= -0x200000)
        ptr = skb_mac_header(skb) + k + 0x200000;
    if (ptr >= skb->head && ptr + size <= skb_tail_pointer(skb))
        return ptr;
    return nullptr;
}

unsigned int __bpf_prog_run(const struct sk_buff *ctx, const struct bpf_insn *insn)
{
    u64 stack[MAX_BPF_STACK / sizeof(u64)];
    u64 regs[MAX_BPF_REG];
    regs[BPF_REG_10] = reinterpret_cast<uintptr_t>(&stack[MAX_BPF_STACK / sizeof(u64)]);
    regs[BPF_REG_1] = reinterpret_cast<uintptr_t>(ctx);
    regs[BPF_REG_0] = 0;
    regs[BPF_REG_7] = 0;

    for (;; insn++) {
        u64 &DST = regs[insn->dst_reg];
        u64 &SRC = regs[insn->src_reg];
        const s64 IMM = insn->imm;  // sign-extended for the 64-bit forms
        const u32 IMM32 = (u32)insn->imm;
        auto mem = [&](u64 base) { return reinterpret_cast<u8 *>(static_cast<uintptr_t>(base + insn->off)); };
        auto jump = [&](bool taken) {
            if (taken)
                insn += insn->off;
        };
        switch (insn->code) {
        // 32-bit arithmetic: low halves in, result zero-extended.
        case BPF_ALU | BPF_ADD | BPF_X: DST = (u32)((u32)DST + (u32)SRC); break;
        case BPF_ALU | BPF_ADD | BPF_K: DST = (u32)((u32)DST + IMM32); break;
        case BPF_ALU | BPF_SUB | BPF_X: DST = (u32)((u32)DST - (u32)SRC); break;
        case BPF_ALU | BPF_SUB | BPF_K: DST = (u32)((u32)DST - IMM32); break;
        case BPF_ALU | BPF_MUL | BPF_X: DST = (u32)((u32)DST * (u32)SRC); break;
        case BPF_ALU | BPF_MUL | BPF_K: DST = (u32)((u32)DST * IMM32); break;
        case BPF_ALU | BPF_DIV | BPF_X:
            if ((u32)SRC == 0)
                return 0;
            DST = (u32)DST / (u32)SRC;
            break;
        case BPF_ALU | BPF_DIV | BPF_K: DST = (u32)DST / IMM32; break;
        case BPF_ALU | BPF_MOD | BPF_X:
            if ((u32)SRC == 0)
                return 0;
            DST = (u32)DST % (u32)SRC;
            break;
        case BPF_ALU | BPF_MOD | BPF_K: DST = (u32)DST % IMM32; break;
        case BPF_ALU | BPF_OR | BPF_X: DST = (u32)DST | (u32)SRC; break;
        case BPF_ALU | BPF_OR | BPF_K: DST = (u32)DST | IMM32; break;
        case BPF_ALU | BPF_AND | BPF_X: DST = (u32)DST & (u32)SRC; break;
        case BPF_ALU | BPF_AND | BPF_K: DST = (u32)DST & IMM32; break;
        case BPF_ALU | BPF_XOR | BPF_X: DST = (u32)DST ^ (u32)SRC; break;
        case BPF_ALU | BPF_XOR | BPF_K: DST = (u32)DST ^ IMM32; break;
        case BPF_ALU | BPF_LSH | BPF_X: DST = (u32)((u32)DST << (SRC & 31)); break;
        case BPF_ALU | BPF_LSH | BPF_K: DST = (u32)((u32)DST << (IMM32 & 31)); break;
        case BPF_ALU | BPF_RSH | BPF_X: DST = (u32)DST >> (SRC & 31); break;
        case BPF_ALU | BPF_RSH | BPF_K: DST = (u32)DST >> (IMM32 & 31); break;
        case BPF_ALU | BPF_NEG: DST = (u32)(-(u32)DST); break;
        case BPF_ALU | BPF_MOV | BPF_X: DST = (u32)SRC; break;
        case BPF_ALU | BPF_MOV | BPF_K: DST = IMM32; break;
        case BPF_ALU | BPF_END | BPF_TO_LE:
            if (IMM == 16)
                DST = (u16)DST;
            else if (IMM == 32)
                DST = (u32)DST;
            break;
        case BPF_ALU | BPF_END | BPF_TO_BE:
            if (IMM == 16 || IMM == 32 || IMM == 64)
                DST = swab(DST, (int)IMM);
            break;

        // 64-bit arithmetic: the immediate sign-extended.
        case BPF_ALU64 | BPF_ADD | BPF_X: DST += SRC; break;
        case BPF_ALU64 | BPF_ADD | BPF_K: DST += (u64)IMM; break;
        case BPF_ALU64 | BPF_SUB | BPF_X: DST -= SRC; break;
        case BPF_ALU64 | BPF_SUB | BPF_K: DST -= (u64)IMM; break;
        case BPF_ALU64 | BPF_MUL | BPF_X: DST *= SRC; break;
        case BPF_ALU64 | BPF_MUL | BPF_K: DST *= (u64)IMM; break;
        case BPF_ALU64 | BPF_DIV | BPF_X:
            if (SRC == 0)
                return 0;
            DST = div64_u64(DST, SRC);
            break;
        case BPF_ALU64 | BPF_DIV | BPF_K: DST = div64_u64(DST, (u64)IMM); break;
        case BPF_ALU64 | BPF_MOD | BPF_X:
            if (SRC == 0)
                return 0;
            div64_u64_rem(DST, SRC, &DST);
            break;
        case BPF_ALU64 | BPF_MOD | BPF_K: div64_u64_rem(DST, (u64)IMM, &DST); break;
        case BPF_ALU64 | BPF_OR | BPF_X: DST |= SRC; break;
        case BPF_ALU64 | BPF_OR | BPF_K: DST |= (u64)IMM; break;
        case BPF_ALU64 | BPF_AND | BPF_X: DST &= SRC; break;
        case BPF_ALU64 | BPF_AND | BPF_K: DST &= (u64)IMM; break;
        case BPF_ALU64 | BPF_XOR | BPF_X: DST ^= SRC; break;
        case BPF_ALU64 | BPF_XOR | BPF_K: DST ^= (u64)IMM; break;
        case BPF_ALU64 | BPF_LSH | BPF_X: DST <<= (SRC & 63); break;
        case BPF_ALU64 | BPF_LSH | BPF_K: DST <<= (IMM & 63); break;
        case BPF_ALU64 | BPF_RSH | BPF_X: DST >>= (SRC & 63); break;
        case BPF_ALU64 | BPF_RSH | BPF_K: DST >>= (IMM & 63); break;
        case BPF_ALU64 | BPF_ARSH | BPF_X: DST = (u64)((s64)DST >> (SRC & 63)); break;
        case BPF_ALU64 | BPF_ARSH | BPF_K: DST = (u64)((s64)DST >> (IMM & 63)); break;
        case BPF_ALU64 | BPF_NEG: DST = -DST; break;
        case BPF_ALU64 | BPF_MOV | BPF_X: DST = SRC; break;
        case BPF_ALU64 | BPF_MOV | BPF_K: DST = (u64)IMM; break;

        // Jumps: a taken jump lands at its position + 1 + offset.
        case BPF_JMP | BPF_JA: jump(true); break;
        case BPF_JMP | BPF_JEQ | BPF_X: jump(DST == SRC); break;
        case BPF_JMP | BPF_JEQ | BPF_K: jump(DST == (u64)IMM); break;
        case BPF_JMP | BPF_JNE | BPF_X: jump(DST != SRC); break;
        case BPF_JMP | BPF_JNE | BPF_K: jump(DST != (u64)IMM); break;
        case BPF_JMP | BPF_JGT | BPF_X: jump(DST > SRC); break;
        case BPF_JMP | BPF_JGT | BPF_K: jump(DST > (u64)IMM); break;
        case BPF_JMP | BPF_JGE | BPF_X: jump(DST >= SRC); break;
        case BPF_JMP | BPF_JGE | BPF_K: jump(DST >= (u64)IMM); break;
        case BPF_JMP | BPF_JSGT | BPF_X: jump((s64)DST > (s64)SRC); break;
        case BPF_JMP | BPF_JSGT | BPF_K: jump((s64)DST > IMM); break;
        case BPF_JMP | BPF_JSGE | BPF_X: jump((s64)DST >= (s64)SRC); break;
        case BPF_JMP | BPF_JSGE | BPF_K: jump((s64)DST >= IMM); break;
        case BPF_JMP | BPF_JSET | BPF_X: jump((DST & SRC) != 0); break;
        case BPF_JMP | BPF_JSET | BPF_K: jump((DST & (u64)IMM) != 0); break;
        case BPF_JMP | BPF_CALL: {
            auto fn = reinterpret_cast<bpf_helper_fn>(reinterpret_cast<uintptr_t>(__bpf_call_base) + IMM);
            regs[BPF_REG_0] = fn(regs[BPF_REG_1], regs[BPF_REG_2], regs[BPF_REG_3], regs[BPF_REG_4], regs[BPF_REG_5]);
            break;
        }
        case BPF_JMP | BPF_EXIT: return (u32)regs[BPF_REG_0];

        // Memory through registers.
        case BPF_LDX | BPF_MEM | BPF_B: DST = *mem(SRC); break;
        case BPF_LDX | BPF_MEM | BPF_H: DST = *reinterpret_cast<u16 *>(mem(SRC)); break;
        case BPF_LDX | BPF_MEM | BPF_W: DST = *reinterpret_cast<u32 *>(mem(SRC)); break;
        case BPF_LDX | BPF_MEM | BPF_DW: DST = *reinterpret_cast<u64 *>(mem(SRC)); break;
        case BPF_ST | BPF_MEM | BPF_B: *mem(DST) = (u8)IMM; break;
        case BPF_ST | BPF_MEM | BPF_H: *reinterpret_cast<u16 *>(mem(DST)) = (u16)IMM; break;
        case BPF_ST | BPF_MEM | BPF_W: *reinterpret_cast<u32 *>(mem(DST)) = (u32)IMM; break;
        case BPF_ST | BPF_MEM | BPF_DW: *reinterpret_cast<u64 *>(mem(DST)) = (u64)IMM; break;
        case BPF_STX | BPF_MEM | BPF_B: *mem(DST) = (u8)SRC; break;
        case BPF_STX | BPF_MEM | BPF_H: *reinterpret_cast<u16 *>(mem(DST)) = (u16)SRC; break;
        case BPF_STX | BPF_MEM | BPF_W: *reinterpret_cast<u32 *>(mem(DST)) = (u32)SRC; break;
        case BPF_STX | BPF_MEM | BPF_DW: *reinterpret_cast<u64 *>(mem(DST)) = SRC; break;
        case BPF_STX | BPF_XADD | BPF_W: atomic_add((int)(u32)SRC, reinterpret_cast<atomic_t *>(mem(DST))); break;
        case BPF_STX | BPF_XADD | BPF_DW:
            atomic64_add((long long)SRC, reinterpret_cast<atomic64_t *>(mem(DST)));
            break;
        case BPF_LD | BPF_IMM | BPF_DW:
            DST = (u64)IMM32 | ((u64)(u32)insn[1].imm << 32);
            insn++;
            break;

        // Packet loads from the buffer in R6, big-endian, into R0.
        case BPF_LD | BPF_ABS | BPF_W:
        case BPF_LD | BPF_ABS | BPF_H:
        case BPF_LD | BPF_ABS | BPF_B:
        case BPF_LD | BPF_IND | BPF_W:
        case BPF_LD | BPF_IND | BPF_H:
        case BPF_LD | BPF_IND | BPF_B: {
            unsigned int size = BPF_SIZE(insn->code) == BPF_W ? 4 : BPF_SIZE(insn->code) == BPF_H ? 2 : 1;
            int off = insn->imm;
            if (BPF_MODE(insn->code) == BPF_IND)
                off = (int)((u32)SRC + (u32)insn->imm);
            u32 tmp;
            const void *ptr = load_pointer(reinterpret_cast<const struct sk_buff *>(static_cast<uintptr_t>(regs[BPF_REG_6])),
                                           off, size, &tmp);
            if (!ptr)
                return 0;
            regs[BPF_REG_0] = load_be(ptr, size);
            break;
        }
        default:
            if (__ratelimit(&unknown_opcode_rs))
                WARN(1, "unknown opcode %02x\n", insn->code);
            return 0;
        }
    }
}

}  // extern "C"
