// The interpreter: runs one hardware thread for a batch of instructions over
// predecoded pages. Exceptions are taken in place (the thread's pc moves to
// the vector) and the batch goes on; anything that may change which
// interrupts are pending, or that touches a device, ends the batch so the
// scheduler can look again.
#include <algorithm>
#include <cstring>

#include "cpu/core.h"
#include "machine.h"

namespace rov {

namespace {
inline uint32_t rd8(const uint8_t *p) { return *p; }
inline uint32_t rd16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint32_t rd32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void wr8(uint8_t *p, uint32_t v) { *p = uint8_t(v); }
inline void wr16(uint8_t *p, uint32_t v)
{
    uint16_t h = uint16_t(v);
    std::memcpy(p, &h, 2);
}
inline void wr32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
}  // namespace

// Hooks, breakpoints and tracing for the instruction at t.pc. Returns 0 to
// run it, 1 when a hook moved the thread elsewhere, 2 to end the batch.
static int special(Cpu::Impl &c, Thread &t)
{
    if (ROV_UNLIKELY(t.watch_on & 4) && c.watch_check(t, t.pc, 4))
        return 1;
    if (!c.breakpoints.empty() && c.breakpoints.count(t.pc) && !c.step_one) {
        c.break_hit = true;
        c.break_thread = t.id;
        return 2;
    }
    if (c.profiling) {
        unsigned user = (t.key >> 1) & 1;
        c.profile[t.id][user][t.pc]++;
        if (!user && t.r[31] == c.profile_last_pc[t.id] + 4)
            c.profile_calls[uint64_t(t.pc) << 32 | t.r[31]]++;
        c.profile_last_pc[t.id] = t.pc;
    }
    auto h = c.hooks.find(t.pc);
    if (h != c.hooks.end()) {
        h->second(t.id);
        return 1;
    }
    if (c.trace_insn && t.fetch_host) {
        uint32_t w = rd32(t.fetch_host + (t.pc & (kPageSize - 1)));
        uint64_t x = c.trace_hash;
        x = (x ^ t.pc) * 1099511628211ull;
        x = (x ^ w) * 1099511628211ull;
        x = (x ^ t.id) * 1099511628211ull;
        c.trace_hash = x;
        if (t.pc >= c.trace_lo && t.pc <= c.trace_hi) {
            char dis[64];
            disassemble(w, t.pc, dis, sizeof dis);
            c.trace_line(t, "%08x: %08x  %s", t.pc, w, dis);
        }
    }
    return 0;
}

uint64_t Cpu::Impl::run_batch(Thread &t, uint64_t n)
{
    uint32_t *const R = t.r;
    uint32_t pc = t.pc, npc = t.npc;
    bool delay = t.delay;
    const uint64_t start = now;
    uint64_t left = n;
    Thread &other = th[t.id ^ 1];
    brk = false;

// Ends an instruction and starts the next one in place.
#define NEXT()                                                                                     \
    do {                                                                                           \
        pc = npc;                                                                                  \
        npc = nnpc;                                                                                \
        delay = nd;                                                                                \
        if (ROV_UNLIKELY(--left == 0))                                                             \
            goto finished;                                                                         \
        if (ROV_UNLIKELY((pc & 0xfffff003u) != ftag))                                              \
            goto next_page;                                                                        \
        ip = &fins[(pc >> 2) & (kPageSize / 4 - 1)];                                               \
        I = *ip;                                                                                   \
        nnpc = npc + 4;                                                                            \
        nd = false;                                                                                \
        goto *kDispatch[I.op];                                                                     \
    } while (0)
// Ends the batch after the current instruction (n counts what ran).
#define END_BATCH() (n -= left - 1, left = 1)
#define SYNC_STATE()                                                                               \
    do {                                                                                           \
        t.pc = pc;                                                                                 \
        t.npc = npc;                                                                               \
        t.delay = delay;                                                                           \
        now = start + (n - left);                                                                  \
    } while (0)
#define SYNC()                                                                                     \
    do {                                                                                           \
        SYNC_STATE();                                                                              \
        ftag = 1; /* the slow path may change the code page: look again */                         \
    } while (0)
// After a slow path that leaves pc alone: whatever drops the code page in
// use (a TLB write over it, a new translation key) resets t.fetch_tag.
#define RECHECK_PAGE()                                                                             \
    do {                                                                                           \
        if (t.fetch_tag != ftag)                                                                   \
            ftag = 1;                                                                              \
    } while (0)
#define EXC(...)                                                                                   \
    do {                                                                                           \
        SYNC();                                                                                    \
        exception(t, __VA_ARGS__);                                                                 \
        goto redirected;                                                                           \
    } while (0)
#define KERNEL_ONLY()                                                                              \
    do {                                                                                           \
        if (ROV_UNLIKELY((t.key & 2) && !(t.status & 0x10000000)))                                 \
            EXC(EXC_CPU, 0);                                                                       \
    } while (0)
#define LOAD(size, rdfn, va, out)                                                                  \
    do {                                                                                           \
        uint32_t va_ = (va);                                                                       \
        if (ROV_UNLIKELY(va_ & ((size)-1))) {                                                      \
            SYNC();                                                                                \
            address_error(t, EXC_ADEL, va_);                                                       \
            goto redirected;                                                                       \
        }                                                                                          \
        const VSlot &s_ = t.rslot[(va_ >> kPageShift) & (kVSlots - 1)];                            \
        if (ROV_LIKELY(s_.tag == ((va_ & ~(kPageSize - 1)) | t.key))) {                            \
            out = rdfn(s_.base + (va_ & (kPageSize - 1)));                                         \
        } else {                                                                                   \
            SYNC();                                                                                \
            if (!load_slow(t, va_, size, out))                                                     \
                goto redirected;                                                                   \
            if (brk)                                                                               \
                END_BATCH(); \
        }                                                                                          \
    } while (0)
#define STORE(size, wrfn, va, val)                                                                 \
    do {                                                                                           \
        uint32_t va_ = (va);                                                                       \
        if (ROV_UNLIKELY(va_ & ((size)-1))) {                                                      \
            SYNC();                                                                                \
            address_error(t, EXC_ADES, va_);                                                       \
            goto redirected;                                                                       \
        }                                                                                          \
        const VSlot &s_ = t.wslot[(va_ >> kPageShift) & (kVSlots - 1)];                            \
        if (ROV_LIKELY(s_.tag == ((va_ & ~(kPageSize - 1)) | t.key))) {                            \
            uint8_t *p_ = s_.base + (va_ & (kPageSize - 1));                                       \
            if (ROV_UNLIKELY((uintptr_t(p_) & ~uintptr_t(63)) == other.ll_line))                   \
                other.llbit = false;                                                               \
            if (ROV_UNLIKELY(s_.code != nullptr))                                                  \
                s_.code[(va_ & (kPageSize - 1)) >> 2].op = OP_DECODE;                              \
            wrfn(p_, val);                                                                         \
        } else {                                                                                   \
            SYNC();                                                                                \
            if (!store_slow(t, va_, size, val))                                                    \
                goto redirected;                                                                   \
            if (brk)                                                                               \
                END_BATCH(); \
        }                                                                                          \
    } while (0)
#define BRANCH(cond)                                                                               \
    do {                                                                                           \
        if (cond)                                                                                  \
            nnpc = pc + 4 + I.imm;                                                                 \
        nd = true;                                                                                 \
    } while (0)
#define BRANCH_LIKELY(cond)                                                                        \
    do {                                                                                           \
        if (cond) {                                                                                \
            nnpc = pc + 4 + I.imm;                                                                 \
            nd = true;                                                                             \
        } else {                                                                                   \
            npc += 4; /* the delay slot is nullified */                                            \
            nnpc = npc + 4;                                                                        \
        }                                                                                          \
    } while (0)

    // The code page in use, kept in locals: stores through host pointers
    // cannot touch them. ftag never matches while the page needs the
    // special path (hooks, breakpoints, tracing) or after a slow-path call.
    uint32_t ftag = 1;
    Insn *fins = t.fetch_insns;
    // Each operation ends by starting the next one itself (NEXT): one
    // indirect jump per operation, which the host predicts far better than
    // a single shared one. The labels are in the order of Op (decode yields
    // only these).
    static const void *const kDispatch[OP_COUNT_ + 1] = {
        &&L_OP_DECODE,
        &&L_OP_NOP,
        &&L_OP_RI,
        &&L_OP_CPU1,
        &&L_OP_CPU2,
        &&L_OP_SLL,
        &&L_OP_SRL,
        &&L_OP_SRA,
        &&L_OP_SLLV,
        &&L_OP_SRLV,
        &&L_OP_SRAV,
        &&L_OP_JR,
        &&L_OP_JALR,
        &&L_OP_MOVZ,
        &&L_OP_MOVN,
        &&L_OP_SYSCALL,
        &&L_OP_BREAK,
        &&L_OP_MFHI,
        &&L_OP_MTHI,
        &&L_OP_MFLO,
        &&L_OP_MTLO,
        &&L_OP_MULT,
        &&L_OP_MULTU,
        &&L_OP_DIV,
        &&L_OP_DIVU,
        &&L_OP_ADD,
        &&L_OP_ADDU,
        &&L_OP_SUB,
        &&L_OP_SUBU,
        &&L_OP_AND,
        &&L_OP_OR,
        &&L_OP_XOR,
        &&L_OP_NOR,
        &&L_OP_SLT,
        &&L_OP_SLTU,
        &&L_OP_TGE,
        &&L_OP_TGEU,
        &&L_OP_TLT,
        &&L_OP_TLTU,
        &&L_OP_TEQ,
        &&L_OP_TNE,
        &&L_OP_BLTZ,
        &&L_OP_BGEZ,
        &&L_OP_BLTZL,
        &&L_OP_BGEZL,
        &&L_OP_BLTZAL,
        &&L_OP_BGEZAL,
        &&L_OP_BLTZALL,
        &&L_OP_BGEZALL,
        &&L_OP_TGEI,
        &&L_OP_TGEIU,
        &&L_OP_TLTI,
        &&L_OP_TLTIU,
        &&L_OP_TEQI,
        &&L_OP_TNEI,
        &&L_OP_J,
        &&L_OP_JAL,
        &&L_OP_BEQ,
        &&L_OP_BNE,
        &&L_OP_BLEZ,
        &&L_OP_BGTZ,
        &&L_OP_BEQL,
        &&L_OP_BNEL,
        &&L_OP_BLEZL,
        &&L_OP_BGTZL,
        &&L_OP_ADDI,
        &&L_OP_ADDIU,
        &&L_OP_SLTI,
        &&L_OP_SLTIU,
        &&L_OP_ANDI,
        &&L_OP_ORI,
        &&L_OP_XORI,
        &&L_OP_LUI,
        &&L_OP_MADD,
        &&L_OP_MADDU,
        &&L_OP_MUL,
        &&L_OP_MSUB,
        &&L_OP_MSUBU,
        &&L_OP_CLZ,
        &&L_OP_CLO,
        &&L_OP_LB,
        &&L_OP_LH,
        &&L_OP_LWL,
        &&L_OP_LW,
        &&L_OP_LBU,
        &&L_OP_LHU,
        &&L_OP_LWR,
        &&L_OP_SB,
        &&L_OP_SH,
        &&L_OP_SWL,
        &&L_OP_SW,
        &&L_OP_SWR,
        &&L_OP_CACHE,
        &&L_OP_LL,
        &&L_OP_SC,
        &&L_OP_MFC0,
        &&L_OP_MTC0,
        &&L_OP_TLBR,
        &&L_OP_TLBWI,
        &&L_OP_TLBWR,
        &&L_OP_TLBP,
        &&L_OP_ERET,
        &&L_OP_WAIT,
        &&L_OP_IBE,
        &&L_OP_COUNT_,
    };
    static_assert(OP_COUNT_ + 1 == 105, "one label per Op, in its order");
    Insn *ip;
    Insn I;
    uint32_t nnpc;
    bool nd;
    while (left) {
    next_page:
        if (ROV_UNLIKELY((pc & 0xfffff003u) != ftag)) {
            SYNC();
            if ((pc & 0xfffff003u) != t.fetch_tag && !fetch_page(t, pc))
                goto redirected;
            fins = t.fetch_insns;
            if (ROV_UNLIKELY(t.fetch_special)) {
                int r = special(*this, t);
                if (r == 2)
                    break;
                if (r == 1) {
                    pc = t.pc, npc = t.npc, delay = t.delay;
                    left--;
                    if (brk)
                        break;
                    continue;
                }
            } else {
                ftag = t.fetch_tag;
            }
        }
        ip = &fins[(pc >> 2) & (kPageSize / 4 - 1)];
    redispatch:
        I = *ip;
        nnpc = npc + 4;
        nd = false;
        goto *kDispatch[I.op];
        {
            L_OP_DECODE:
                *ip = decode(rd32(t.fetch_host + (pc & (kPageSize - 1))));
                goto redispatch;
            L_OP_COUNT_: EXC(EXC_RI);
            L_OP_NOP: NEXT();
            L_OP_RI: EXC(EXC_RI);
            L_OP_CPU1: EXC(EXC_CPU, 1);
            L_OP_CPU2: EXC(EXC_CPU, 2);
            L_OP_SLL: R[I.rd] = R[I.rt] << I.imm; NEXT();
            L_OP_SRL: R[I.rd] = R[I.rt] >> I.imm; NEXT();
            L_OP_SRA: R[I.rd] = uint32_t(int32_t(R[I.rt]) >> I.imm); NEXT();
            L_OP_SLLV: R[I.rd] = R[I.rt] << (R[I.rs] & 31); NEXT();
            L_OP_SRLV: R[I.rd] = R[I.rt] >> (R[I.rs] & 31); NEXT();
            L_OP_SRAV: R[I.rd] = uint32_t(int32_t(R[I.rt]) >> (R[I.rs] & 31)); NEXT();
            L_OP_JR:
                nnpc = R[I.rs];
                nd = true;
                NEXT();
            L_OP_JALR: {
                uint32_t target = R[I.rs];
                R[I.rd] = pc + 8;
                R[0] = 0;
                nnpc = target;
                nd = true;
                NEXT();
            }
            L_OP_MOVZ:
                if (R[I.rt] == 0)
                    R[I.rd] = R[I.rs];
                NEXT();
            L_OP_MOVN:
                if (R[I.rt] != 0)
                    R[I.rd] = R[I.rs];
                NEXT();
            L_OP_SYSCALL: EXC(EXC_SYS);
            L_OP_BREAK: EXC(EXC_BP);
            L_OP_MFHI: R[I.rd] = t.hi; NEXT();
            L_OP_MTHI: t.hi = R[I.rs]; NEXT();
            L_OP_MFLO: R[I.rd] = t.lo; NEXT();
            L_OP_MTLO: t.lo = R[I.rs]; NEXT();
            L_OP_MULT: {
                int64_t p = int64_t(int32_t(R[I.rs])) * int32_t(R[I.rt]);
                t.lo = uint32_t(p);
                t.hi = uint32_t(uint64_t(p) >> 32);
                NEXT();
            }
            L_OP_MULTU: {
                uint64_t p = uint64_t(R[I.rs]) * R[I.rt];
                t.lo = uint32_t(p);
                t.hi = uint32_t(p >> 32);
                NEXT();
            }
            L_OP_DIV: {
                int32_t a = int32_t(R[I.rs]), b = int32_t(R[I.rt]);
                if (b == 0) {
                    // Unpredictable on the hardware; keep it defined here.
                    t.lo = a < 0 ? 1 : 0xffffffffu;
                    t.hi = uint32_t(a);
                } else if (a == INT32_MIN && b == -1) {
                    t.lo = uint32_t(a);
                    t.hi = 0;
                } else {
                    t.lo = uint32_t(a / b);
                    t.hi = uint32_t(a % b);
                }
                NEXT();
            }
            L_OP_DIVU: {
                uint32_t a = R[I.rs], b = R[I.rt];
                if (b == 0) {
                    t.lo = 0xffffffffu;
                    t.hi = a;
                } else {
                    t.lo = a / b;
                    t.hi = a % b;
                }
                NEXT();
            }
            L_OP_ADD: {
                int32_t r;
                if (__builtin_add_overflow(int32_t(R[I.rs]), int32_t(R[I.rt]), &r))
                    EXC(EXC_OV);
                R[I.rd] = uint32_t(r);
                R[0] = 0;
                NEXT();
            }
            L_OP_ADDU: R[I.rd] = R[I.rs] + R[I.rt]; NEXT();
            L_OP_SUB: {
                int32_t r;
                if (__builtin_sub_overflow(int32_t(R[I.rs]), int32_t(R[I.rt]), &r))
                    EXC(EXC_OV);
                R[I.rd] = uint32_t(r);
                R[0] = 0;
                NEXT();
            }
            L_OP_SUBU: R[I.rd] = R[I.rs] - R[I.rt]; NEXT();
            L_OP_AND: R[I.rd] = R[I.rs] & R[I.rt]; NEXT();
            L_OP_OR: R[I.rd] = R[I.rs] | R[I.rt]; NEXT();
            L_OP_XOR: R[I.rd] = R[I.rs] ^ R[I.rt]; NEXT();
            L_OP_NOR: R[I.rd] = ~(R[I.rs] | R[I.rt]); NEXT();
            L_OP_SLT: R[I.rd] = int32_t(R[I.rs]) < int32_t(R[I.rt]); NEXT();
            L_OP_SLTU: R[I.rd] = R[I.rs] < R[I.rt]; NEXT();
            L_OP_TGE:
                if (int32_t(R[I.rs]) >= int32_t(R[I.rt]))
                    EXC(EXC_TR);
                NEXT();
            L_OP_TGEU:
                if (R[I.rs] >= R[I.rt])
                    EXC(EXC_TR);
                NEXT();
            L_OP_TLT:
                if (int32_t(R[I.rs]) < int32_t(R[I.rt]))
                    EXC(EXC_TR);
                NEXT();
            L_OP_TLTU:
                if (R[I.rs] < R[I.rt])
                    EXC(EXC_TR);
                NEXT();
            L_OP_TEQ:
                if (R[I.rs] == R[I.rt])
                    EXC(EXC_TR);
                NEXT();
            L_OP_TNE:
                if (R[I.rs] != R[I.rt])
                    EXC(EXC_TR);
                NEXT();
            L_OP_BLTZ: BRANCH(int32_t(R[I.rs]) < 0); NEXT();
            L_OP_BGEZ: BRANCH(int32_t(R[I.rs]) >= 0); NEXT();
            L_OP_BLTZL: BRANCH_LIKELY(int32_t(R[I.rs]) < 0); NEXT();
            L_OP_BGEZL: BRANCH_LIKELY(int32_t(R[I.rs]) >= 0); NEXT();
            L_OP_BLTZAL: {
                bool c = int32_t(R[I.rs]) < 0;
                R[31] = pc + 8;
                BRANCH(c);
                NEXT();
            }
            L_OP_BGEZAL: {
                bool c = int32_t(R[I.rs]) >= 0;
                R[31] = pc + 8;
                BRANCH(c);
                NEXT();
            }
            L_OP_BLTZALL: {
                bool c = int32_t(R[I.rs]) < 0;
                R[31] = pc + 8;
                BRANCH_LIKELY(c);
                NEXT();
            }
            L_OP_BGEZALL: {
                bool c = int32_t(R[I.rs]) >= 0;
                R[31] = pc + 8;
                BRANCH_LIKELY(c);
                NEXT();
            }
            L_OP_TGEI:
                if (int32_t(R[I.rs]) >= int32_t(I.imm))
                    EXC(EXC_TR);
                NEXT();
            L_OP_TGEIU:
                if (R[I.rs] >= I.imm)
                    EXC(EXC_TR);
                NEXT();
            L_OP_TLTI:
                if (int32_t(R[I.rs]) < int32_t(I.imm))
                    EXC(EXC_TR);
                NEXT();
            L_OP_TLTIU:
                if (R[I.rs] < I.imm)
                    EXC(EXC_TR);
                NEXT();
            L_OP_TEQI:
                if (R[I.rs] == I.imm)
                    EXC(EXC_TR);
                NEXT();
            L_OP_TNEI:
                if (R[I.rs] != I.imm)
                    EXC(EXC_TR);
                NEXT();
            L_OP_J:
                nnpc = ((pc + 4) & 0xf0000000u) | I.imm;
                nd = true;
                NEXT();
            L_OP_JAL:
                R[31] = pc + 8;
                nnpc = ((pc + 4) & 0xf0000000u) | I.imm;
                nd = true;
                NEXT();
            L_OP_BEQ: BRANCH(R[I.rs] == R[I.rt]); NEXT();
            L_OP_BNE:
                BRANCH(R[I.rs] != R[I.rt]);
                // Count-down delay loops change only their register: the
                // iterations this batch would run are taken at once, the
                // register and the count as they would end. First a barrier
                // or no-op, addiu r,r,-1, bnez r back to the barrier and a
                // no-op in the delay slot.
                if (ROV_UNLIKELY(I.imm == 0xfffffff4u) && I.rt == 0 && R[I.rs] > 1 && !delay &&
                    ftag != 1 && (pc & (kPageSize - 1)) >= 8 && (pc & (kPageSize - 1)) < kPageSize - 4) {
                    const Insn &b = ip[-2], &d = ip[-1], &slot = ip[1];
                    if (b.op == OP_NOP && d.op == OP_ADDIU && d.rs == I.rs && d.rt == I.rs &&
                        d.imm == 0xffffffffu && slot.op == OP_NOP && left >= 6) {
                        uint64_t skip = std::min<uint64_t>(R[I.rs] - 1, (left - 2) / 4);
                        R[I.rs] -= uint32_t(skip);
                        left -= 4 * skip;
                    }
                }
                // The tighter delay loop: bnez r to itself with addiu r,r,-1
                // in its delay slot, two instructions an iteration.
                if (ROV_UNLIKELY(I.imm == 0xfffffffcu) && I.rt == 0 && R[I.rs] > 1 && !delay &&
                    ftag != 1 && (pc & (kPageSize - 1)) < kPageSize - 4) {
                    const Insn &slot = ip[1];
                    if (slot.op == OP_ADDIU && slot.rs == I.rs && slot.rt == I.rs &&
                        slot.imm == 0xffffffffu && left >= 4) {
                        uint64_t skip = std::min<uint64_t>(R[I.rs] - 1, (left - 2) / 2);
                        R[I.rs] -= uint32_t(skip);
                        left -= 2 * skip;
                    }
                }
                NEXT();
            L_OP_BLEZ: BRANCH(int32_t(R[I.rs]) <= 0); NEXT();
            L_OP_BGTZ: BRANCH(int32_t(R[I.rs]) > 0); NEXT();
            L_OP_BEQL: BRANCH_LIKELY(R[I.rs] == R[I.rt]); NEXT();
            L_OP_BNEL: BRANCH_LIKELY(R[I.rs] != R[I.rt]); NEXT();
            L_OP_BLEZL: BRANCH_LIKELY(int32_t(R[I.rs]) <= 0); NEXT();
            L_OP_BGTZL: BRANCH_LIKELY(int32_t(R[I.rs]) > 0); NEXT();
            L_OP_ADDI: {
                int32_t r;
                if (__builtin_add_overflow(int32_t(R[I.rs]), int32_t(I.imm), &r))
                    EXC(EXC_OV);
                R[I.rt] = uint32_t(r);
                R[0] = 0;
                NEXT();
            }
            L_OP_ADDIU: R[I.rt] = R[I.rs] + I.imm; NEXT();
            L_OP_SLTI: R[I.rt] = int32_t(R[I.rs]) < int32_t(I.imm); NEXT();
            L_OP_SLTIU: R[I.rt] = R[I.rs] < I.imm; NEXT();
            L_OP_ANDI: R[I.rt] = R[I.rs] & I.imm; NEXT();
            L_OP_ORI: R[I.rt] = R[I.rs] | I.imm; NEXT();
            L_OP_XORI: R[I.rt] = R[I.rs] ^ I.imm; NEXT();
            L_OP_LUI: R[I.rt] = I.imm; NEXT();
            L_OP_MADD: L_OP_MSUB: {
                int64_t acc = int64_t((uint64_t(t.hi) << 32) | t.lo);
                int64_t p = int64_t(int32_t(R[I.rs])) * int32_t(R[I.rt]);
                acc = I.op == OP_MADD ? int64_t(uint64_t(acc) + uint64_t(p))
                                      : int64_t(uint64_t(acc) - uint64_t(p));
                t.lo = uint32_t(uint64_t(acc));
                t.hi = uint32_t(uint64_t(acc) >> 32);
                NEXT();
            }
            L_OP_MADDU: L_OP_MSUBU: {
                uint64_t acc = (uint64_t(t.hi) << 32) | t.lo;
                uint64_t p = uint64_t(R[I.rs]) * R[I.rt];
                acc = I.op == OP_MADDU ? acc + p : acc - p;
                t.lo = uint32_t(acc);
                t.hi = uint32_t(acc >> 32);
                NEXT();
            }
            L_OP_MUL: R[I.rd] = uint32_t(int32_t(R[I.rs]) * int64_t(int32_t(R[I.rt]))); NEXT();
            L_OP_CLZ: R[I.rd] = R[I.rs] ? __builtin_clz(R[I.rs]) : 32; NEXT();
            L_OP_CLO: R[I.rd] = ~R[I.rs] ? __builtin_clz(~R[I.rs]) : 32; NEXT();
            L_OP_LB: {
                uint32_t v;
                LOAD(1, rd8, R[I.rs] + I.imm, v);
                R[I.rt] = uint32_t(int32_t(int8_t(v)));
                R[0] = 0;
                NEXT();
            }
            L_OP_LBU: {
                uint32_t v;
                LOAD(1, rd8, R[I.rs] + I.imm, v);
                R[I.rt] = v & 0xff;
                R[0] = 0;
                NEXT();
            }
            L_OP_LH: {
                uint32_t v;
                LOAD(2, rd16, R[I.rs] + I.imm, v);
                R[I.rt] = uint32_t(int32_t(int16_t(v)));
                R[0] = 0;
                NEXT();
            }
            L_OP_LHU: {
                uint32_t v;
                LOAD(2, rd16, R[I.rs] + I.imm, v);
                R[I.rt] = v & 0xffff;
                R[0] = 0;
                NEXT();
            }
            L_OP_LW: {
                uint32_t v;
                LOAD(4, rd32, R[I.rs] + I.imm, v);
                R[I.rt] = v;
                R[0] = 0;
                NEXT();
            }
            L_OP_LWL: {
                uint32_t va = R[I.rs] + I.imm, w;
                unsigned k = va & 3;
                LOAD(4, rd32, va & ~3u, w);
                R[I.rt] = (R[I.rt] & (0x00ffffffu >> (k * 8))) | (w << ((3 - k) * 8));
                R[0] = 0;
                NEXT();
            }
            L_OP_LWR: {
                uint32_t va = R[I.rs] + I.imm, w;
                unsigned k = va & 3;
                LOAD(4, rd32, va & ~3u, w);
                uint32_t keep = k ? (0xffffffffu << ((4 - k) * 8)) : 0;
                R[I.rt] = (R[I.rt] & keep) | (w >> (k * 8));
                R[0] = 0;
                NEXT();
            }
            L_OP_SB: STORE(1, wr8, R[I.rs] + I.imm, R[I.rt]); NEXT();
            L_OP_SH: STORE(2, wr16, R[I.rs] + I.imm, R[I.rt]); NEXT();
            L_OP_SW: STORE(4, wr32, R[I.rs] + I.imm, R[I.rt]); NEXT();
            L_OP_SWL: {
                uint32_t va = R[I.rs] + I.imm, w;
                unsigned k = va & 3;
                LOAD(4, rd32, va & ~3u, w);
                w = (w & (0xffffff00u << (k * 8))) | (R[I.rt] >> ((3 - k) * 8));
                STORE(4, wr32, va & ~3u, w);
                NEXT();
            }
            L_OP_SWR: {
                uint32_t va = R[I.rs] + I.imm, w;
                unsigned k = va & 3;
                LOAD(4, rd32, va & ~3u, w);
                w = (w & ~(0xffffffffu << (k * 8))) | (R[I.rt] << (k * 8));
                STORE(4, wr32, va & ~3u, w);
                NEXT();
            }
            L_OP_CACHE:
                KERNEL_ONLY();
                SYNC();
                if (!cache_op(t, I.rt, R[I.rs] + I.imm))
                    goto redirected;
                NEXT();
            L_OP_LL: {
                uint32_t va = R[I.rs] + I.imm, v;
                SYNC();
                if (va & 3) {
                    address_error(t, EXC_ADEL, va);
                    goto redirected;
                }
                if (!ll_op(t, va, v))
                    goto redirected;
                R[I.rt] = v;
                R[0] = 0;
                if (brk)
                    END_BATCH();
                NEXT();
            }
            L_OP_SC: {
                uint32_t va = R[I.rs] + I.imm;
                bool ok;
                SYNC();
                if (va & 3) {
                    address_error(t, EXC_ADES, va);
                    goto redirected;
                }
                if (!sc_op(t, va, R[I.rt], ok))
                    goto redirected;
                R[I.rt] = ok;
                R[0] = 0;
                NEXT();
            }
            L_OP_MFC0:
                KERNEL_ONLY();
                now = start + (n - left);  // Count and Random
                R[I.rt] = cp0_read(t, I.rd, I.imm);
                R[0] = 0;
                NEXT();
            L_OP_MTC0:
                KERNEL_ONLY();
                if (!trace_cp0 && cp0_write_plain(t, I.rd, I.imm, R[I.rt]))
                    NEXT();
                SYNC_STATE();
                cp0_write(t, I.rd, I.imm, R[I.rt]);
                RECHECK_PAGE();
                if (brk)
                    END_BATCH();
                NEXT();
            L_OP_TLBR:
                KERNEL_ONLY();
                tlbr(t);
                NEXT();
            L_OP_TLBWI:
                KERNEL_ONLY();
                tlbwi(t);
                NEXT();
            L_OP_TLBWR:
                KERNEL_ONLY();
                SYNC_STATE();
                tlbwr(t);
                RECHECK_PAGE();
                NEXT();
            L_OP_TLBP:
                KERNEL_ONLY();
                tlbp(t);
                NEXT();
            L_OP_ERET:
                KERNEL_ONLY();
                SYNC_STATE();
                eret(t);
                RECHECK_PAGE();
                goto redirected;
            L_OP_IBE: EXC(EXC_IBE);
            L_OP_WAIT:
                KERNEL_ONLY();
                t.waiting = true;
                brk = true;
                END_BATCH();
                NEXT();
        }
    redirected:
        // An exception or ERET moved the thread: continue where it points.
        pc = t.pc, npc = t.npc, delay = t.delay;
        left--;
        if (brk)
            break;
    }
finished:
    t.pc = pc;
    t.npc = npc;
    t.delay = delay;
    uint64_t done = n - left;
    now = start + done;
    t.retired += done;
    return done;
#undef SYNC
#undef NEXT
#undef SYNC_STATE
#undef RECHECK_PAGE
#undef END_BATCH
#undef EXC
#undef KERNEL_ONLY
#undef LOAD
#undef STORE
#undef BRANCH
#undef BRANCH_LIKELY
}

}  // namespace rov
