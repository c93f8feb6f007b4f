/* The floating-point instruction emulator.
 *
 * Decodes the instruction at the trapping EPC and carries it out on the
 * task's saved FP context in the 32-register (FR=0) model, then keeps going
 * while the following instructions are FP ones, so a burst of FP code costs
 * one trap. The processor is MIPS32 release 1: the long format, COP1X and
 * the 64-bit register moves are not part of its ISA and give SIGILL. */
#include <asm/fpu_emulator.h>
#include <asm/branch.h>

#include "emu.h"
#include "ieee754_core.h"

using namespace ieee754;
using namespace fpu_emu;

namespace
{

enum : u32 {
    spec_op = 0x00,
    bcond_op = 0x01,
    j_op = 0x02,
    jal_op = 0x03,
    beq_op = 0x04,
    bne_op = 0x05,
    blez_op = 0x06,
    bgtz_op = 0x07,
    cop1_op = 0x11,
    cop1x_op = 0x13,
    beql_op = 0x14,
    bnel_op = 0x15,
    blezl_op = 0x16,
    bgtzl_op = 0x17,
    lwc1_op = 0x31,
    ldc1_op = 0x35,
    swc1_op = 0x39,
    sdc1_op = 0x3d,
};
enum : u32 { movci_op = 0x01, jr_op = 0x08, jalr_op = 0x09 };
enum : u32 {
    bltz_op = 0x00,
    bgez_op = 0x01,
    bltzl_op = 0x02,
    bgezl_op = 0x03,
    bltzal_op = 0x10,
    bgezal_op = 0x11,
    bltzall_op = 0x12,
    bgezall_op = 0x13,
};
enum : u32 { mfc_op = 0, cfc_op = 2, mtc_op = 4, ctc_op = 6, bc_op = 8 };
enum : u32 { fmt_s = 0, fmt_d = 1, fmt_w = 4 };

/* FCSR bit of condition code n. */
constexpr u32 fpucondbit[8] = {0x00800000, 0x02000000, 0x04000000, 0x08000000,
                               0x10000000, 0x20000000, 0x40000000, 0x80000000};
/* Relations tested by c.cond.fmt, by the low three bits of the function. */
constexpr u8 cmptab[8] = {0,
                          IEEE754_CUN,
                          IEEE754_CEQ,
                          IEEE754_CEQ | IEEE754_CUN,
                          IEEE754_CLT,
                          IEEE754_CLT | IEEE754_CUN,
                          IEEE754_CLT | IEEE754_CEQ,
                          IEEE754_CLT | IEEE754_CEQ | IEEE754_CUN};

constexpr u32 op(u32 ir)
{
    return ir >> 26;
}
constexpr u32 rs(u32 ir)
{
    return (ir >> 21) & 31;
}
constexpr u32 rt(u32 ir)
{
    return (ir >> 16) & 31;
}
constexpr u32 rd(u32 ir)
{
    return (ir >> 11) & 31;
}
constexpr u32 fd(u32 ir)
{
    return (ir >> 6) & 31;
}
constexpr u32 func(u32 ir)
{
    return ir & 63;
}
constexpr u32 simm(u32 ir)
{
    return (u32)(s32)(s16)ir;
}

/* FCCR, FEXR and FENR: the architecture's views of parts of the FCSR. */
constexpr u32 FEXR_MASK = FPU_CSR_ALL_CAUSES | FPU_CSR_ALL_FLAGS;
constexpr u32 FENR_MASK = FPU_CSR_ALL_ENABLES | FPU_CSR_RM;

bool cond_set(const mips_fpu_struct *ctx, u32 cc)
{
    return (ctx->fcr31 & fpucondbit[cc]) != 0;
}

/* Single register n: the low word of slot n, or the high word of slot n-1. */
u32 get_sp(const mips_fpu_struct *ctx, u32 n)
{
    return (n & 1) ? (u32)(ctx->fpr[n - 1] >> 32) : (u32)ctx->fpr[n];
}
void set_sp(mips_fpu_struct *ctx, u32 n, u32 v)
{
    if (n & 1)
        ctx->fpr[n - 1] = (ctx->fpr[n - 1] & 0xffffffffull) | ((u64)v << 32);
    else
        ctx->fpr[n] = (ctx->fpr[n] & 0xffffffff00000000ull) | v;
}

template <typename T> typename T::B get_fp(const mips_fpu_struct *ctx, u32 n);
template <> u32 get_fp<sp>(const mips_fpu_struct *ctx, u32 n)
{
    return get_sp(ctx, n);
}
template <> u64 get_fp<dp>(const mips_fpu_struct *ctx, u32 n)
{
    return ctx->fpr[n];
}
void set_fp(mips_fpu_struct *ctx, u32 n, u32 v)
{
    set_sp(ctx, n, v);
}
void set_fp(mips_fpu_struct *ctx, u32 n, u64 v)
{
    ctx->fpr[n] = v;
}

/* Collects the causes of the operation just done: counts them, folds them
 * into the FCSR, and reports SIGFPE when one of them is enabled. */
int fpu_exceptions(mips_fpu_struct *ctx)
{
    u32 &csr = ctx->fcr31;
    u32 c = (csr >> FPU_CSR_CAUSE_SHIFT) & 0x1f;
    if (c) {
        mips_fpu_emulator_stats *st = stats();
        st->ieee754_inexact += (c & FPU_EX_INEXACT) != 0;
        st->ieee754_underflow += (c & FPU_EX_UNDERFLOW) != 0;
        st->ieee754_overflow += (c & FPU_EX_OVERFLOW) != 0;
        st->ieee754_zerodiv += (c & FPU_EX_ZERODIV) != 0;
        st->ieee754_invalidop += (c & FPU_EX_INVALID) != 0;
    }
    csr = (csr & ~FPU_CSR_ALL_CAUSES) | (c << FPU_CSR_CAUSE_SHIFT) | (c << FPU_CSR_FLAG_SHIFT);
    if ((csr >> 5) & csr & FPU_CSR_ALL_ENABLES)
        return SIG_FPE;
    return 0;
}

/* Single and double arithmetic. The result is held back until the
 * exceptions are known: an enabled one leaves the destination alone. */
template <typename T> int fpu_arith(pt_regs *xcp, mips_fpu_struct *ctx, u32 ir)
{
    using B = typename T::B;
    u32 &csr = ctx->fcr31;
    const u32 fn = func(ir), fs = rd(ir), ft = rt(ir), dst = fd(ir);
    const B x = get_fp<T>(ctx, fs);
    enum { res_fmt, res_sp, res_dp, res_w, res_cc } kind = res_fmt;
    B r = 0;
    u32 r32 = 0;
    u64 r64 = 0;

    switch (fn) {
    case 0x00:
        r = T::add(csr, x, get_fp<T>(ctx, ft));
        break;
    case 0x01:
        r = T::sub(csr, x, get_fp<T>(ctx, ft));
        break;
    case 0x02:
        r = T::mul(csr, x, get_fp<T>(ctx, ft));
        break;
    case 0x03:
        r = T::div(csr, x, get_fp<T>(ctx, ft));
        break;
    case 0x04:
        r = T::sqrt(csr, x);
        break;
    case 0x05:
        r = T::abs(csr, x);
        break;
    case 0x06: /* mov: no exception processing */
        csr &= ~FPU_CSR_ALL_CAUSES;
        set_fp(ctx, dst, x);
        return 0;
    case 0x07:
        r = T::neg(csr, x);
        break;
    case 0x0c: /* round.w, trunc.w, ceil.w, floor.w: RM from the function */
    case 0x0d:
    case 0x0e:
    case 0x0f: {
        u32 rm = csr & FPU_CSR_RM;
        csr = (csr & ~FPU_CSR_RM) | (fn & 3);
        r32 = (u32)T::template to_int<32>(csr, x);
        csr = (csr & ~FPU_CSR_RM) | rm;
        kind = res_w;
        break;
    }
    case 0x11: /* movf.fmt, movt.fmt */
        if (cond_set(ctx, ft >> 2) == (ft & 1))
            set_fp(ctx, dst, x);
        return 0;
    case 0x12: /* movz.fmt */
        if (xcp->regs[ft] == 0)
            set_fp(ctx, dst, x);
        return 0;
    case 0x13: /* movn.fmt */
        if (xcp->regs[ft] != 0)
            set_fp(ctx, dst, x);
        return 0;
    case 0x20: /* cvt.s, from double only */
        if constexpr (sizeof(B) == 8) {
            r32 = fdp(csr, x);
            kind = res_sp;
            break;
        }
        return SIG_ILL;
    case 0x21: /* cvt.d, from single only */
        if constexpr (sizeof(B) == 4) {
            r64 = fsp(csr, x);
            kind = res_dp;
            break;
        }
        return SIG_ILL;
    case 0x24: /* cvt.w */
        r32 = (u32)T::template to_int<32>(csr, x);
        kind = res_w;
        break;
    default:
        if (fn >= 0x30) { /* c.cond.fmt */
            r32 = T::cmp(csr, x, get_fp<T>(ctx, ft), cmptab[fn & 7], (fn & 8) != 0);
            kind = res_cc;
            break;
        }
        return SIG_ILL;
    }

    if (int sig = fpu_exceptions(ctx))
        return sig;
    switch (kind) {
    case res_fmt:
        set_fp(ctx, dst, r);
        break;
    case res_sp:
    case res_w:
        set_sp(ctx, dst, r32);
        break;
    case res_dp:
        ctx->fpr[dst] = r64;
        break;
    case res_cc:
        if (r32)
            csr |= fpucondbit[dst >> 2];
        else
            csr &= ~fpucondbit[dst >> 2];
        break;
    }
    return 0;
}

/* Word format: conversions to floating point only. */
int fpu_arith_w(mips_fpu_struct *ctx, u32 ir)
{
    u32 &csr = ctx->fcr31;
    s32 w = (s32)get_sp(ctx, rd(ir));
    switch (func(ir)) {
    case 0x20: {
        u32 r = sp::from_int(csr, w);
        if (int sig = fpu_exceptions(ctx))
            return sig;
        set_sp(ctx, fd(ir), r);
        return 0;
    }
    case 0x21: {
        u64 r = dp::from_int(csr, w);
        if (int sig = fpu_exceptions(ctx))
            return sig;
        ctx->fpr[fd(ir)] = r;
        return 0;
    }
    default:
        return SIG_ILL;
    }
}

void ctc1(mips_fpu_struct *ctx, u32 reg, u32 v)
{
    u32 &csr = ctx->fcr31;
    switch (reg) {
    case 31: {
        u32 keep = fpu_emu_fpu_msk31();
        csr = (v & ~keep) | (csr & keep);
        break;
    }
    case 25: /* FCCR: condition codes 0..7 in bits 0..7 */
        csr = (csr & ~(FPU_CSR_COND | FPU_CSR_CONDX)) | ((v & 0xfe) << 24) | ((v & 1) << 23);
        break;
    case 26: /* FEXR */
        csr = (csr & ~FEXR_MASK) | (v & FEXR_MASK);
        break;
    case 28: /* FENR: enables, RM, and FS at bit 2 */
        csr = (csr & ~(FENR_MASK | FPU_CSR_FS)) | (v & FENR_MASK) | ((v & 4) << 22);
        break;
    default:
        break;
    }
}

u32 cfc1(const mips_fpu_struct *ctx, u32 reg)
{
    u32 csr = ctx->fcr31;
    switch (reg) {
    case 0:
        return fpu_emu_fpu_id();
    case 31:
        return csr;
    case 25:
        return ((csr >> 24) & 0xfe) | ((csr >> 23) & 1);
    case 26:
        return csr & FEXR_MASK;
    case 28:
        return (csr & FENR_MASK) | ((csr & FPU_CSR_FS) >> 22);
    default:
        return 0;
    }
}

bool is_fp_delay_slot_insn(u32 ir)
{
    switch (op(ir)) {
    case lwc1_op:
    case swc1_op:
    case ldc1_op:
    case sdc1_op:
    case cop1_op:
        return true;
    case spec_op:
        return func(ir) == movci_op;
    default:
        return false;
    }
}

int emulate_one(pt_regs *xcp, mips_fpu_struct *ctx, u32 ir, u32 contpc, u32 *fault_addr);

/* BC1F, BC1T and their likely forms at EPC. A taken branch handles its delay
 * slot at once: an FP instruction in the same pass, anything else through
 * the stack trampoline. */
int emulate_bc1(pt_regs *xcp, mips_fpu_struct *ctx, u32 ir, u32 *fault_addr)
{
    if (xcp->cp0_cause & CAUSEF_BD)
        return SIG_ILL; /* a branch in a delay slot */
    const u32 bpc = xcp->cp0_epc, sel = rt(ir);
    bool cond = cond_set(ctx, sel >> 2) == ((sel & 1) != 0);
    xcp->cp0_cause |= CAUSEF_BD;
    stats()->emulated++;
    if (!cond) {
        /* A likely branch also skips its delay slot. */
        xcp->cp0_epc = bpc + ((sel & 2) ? 8 : 4);
        xcp->cp0_cause &= ~CAUSEF_BD;
        return 0;
    }
    const u32 target = bpc + 4 + (simm(ir) << 2);
    u32 slot;
    if (fpu_emu_get_user(&slot, bpc + 4)) {
        stats()->errors++;
        return SIG_BUS;
    }
    if (is_fp_delay_slot_insn(slot))
        return emulate_one(xcp, ctx, slot, target, fault_addr);
    if (int sig = mips_dsemul(xcp, slot, target)) {
        xcp->cp0_epc = bpc;
        return sig;
    }
    xcp->cp0_cause &= ~CAUSEF_BD;
    return 0;
}

int emulate_mem(pt_regs *xcp, mips_fpu_struct *ctx, u32 ir, u32 *fault_addr)
{
    const u32 addr = xcp->regs[rs(ir)] + simm(ir);
    const u32 code = op(ir);
    const bool dbl = code == ldc1_op || code == sdc1_op;
    const bool load = code == lwc1_op || code == ldc1_op;
    mips_fpu_emulator_stats *st = stats();
    if (load)
        st->loads++;
    else
        st->stores++;
    if (!fpu_emu_access_ok(addr, dbl ? 8 : 4)) {
        *fault_addr = addr;
        return SIG_BUS;
    }
    const u32 ft = rt(ir);
    if (load) {
        u32 lo, hi;
        if (fpu_emu_get_user(&lo, addr) || (dbl && fpu_emu_get_user(&hi, addr + 4))) {
            *fault_addr = addr;
            return SIG_SEGV;
        }
        if (dbl)
            ctx->fpr[ft] = ((u64)hi << 32) | lo;
        else
            set_sp(ctx, ft, lo);
        return 0;
    }
    u32 lo = dbl ? (u32)ctx->fpr[ft] : get_sp(ctx, ft);
    if (fpu_emu_put_user(lo, addr) ||
        (dbl && fpu_emu_put_user((u32)(ctx->fpr[ft] >> 32), addr + 4))) {
        *fault_addr = addr;
        return SIG_SEGV;
    }
    return 0;
}

/* One instruction; on success EPC moves to contpc and BD is cleared. */
int emulate_one(pt_regs *xcp, mips_fpu_struct *ctx, u32 ir, u32 contpc, u32 *fault_addr)
{
    int sig = 0;
    switch (op(ir)) {
    case lwc1_op:
    case ldc1_op:
    case swc1_op:
    case sdc1_op:
        sig = emulate_mem(xcp, ctx, ir, fault_addr);
        break;
    case spec_op:
        if (func(ir) != movci_op)
            return SIG_ILL;
        /* movf, movt on a general register */
        if (cond_set(ctx, (ir >> 18) & 7) == ((ir >> 16) & 1) && rd(ir))
            xcp->regs[rd(ir)] = xcp->regs[rs(ir)];
        break;
    case cop1_op:
        switch (rs(ir)) {
        case mfc_op:
            if (rt(ir))
                xcp->regs[rt(ir)] = get_sp(ctx, rd(ir));
            break;
        case mtc_op:
            set_sp(ctx, rd(ir), xcp->regs[rt(ir)]);
            break;
        case cfc_op:
            if (rt(ir))
                xcp->regs[rt(ir)] = cfc1(ctx, rd(ir));
            break;
        case ctc_op:
            ctc1(ctx, rd(ir), rt(ir) ? xcp->regs[rt(ir)] : 0);
            /* A cause raised together with its enable traps at once, with
             * EPC left on the CTC1. */
            if ((ctx->fcr31 >> 5) & ctx->fcr31 & FPU_CSR_ALL_ENABLES)
                sig = SIG_FPE;
            break;
        case bc_op:
            return emulate_bc1(xcp, ctx, ir, fault_addr);
        default:
            if (!(rs(ir) & 0x10))
                return SIG_ILL; /* DMFC1, DMTC1, MFHC1, MTHC1 and the rest */
            switch (rs(ir) & 0xf) {
            case fmt_s:
                sig = fpu_arith<sp>(xcp, ctx, ir);
                break;
            case fmt_d:
                sig = fpu_arith<dp>(xcp, ctx, ir);
                break;
            case fmt_w:
                sig = fpu_arith_w(ctx, ir);
                break;
            default:
                return SIG_ILL; /* the long format is not in this ISA */
            }
            if (sig == SIG_ILL)
                return sig;
            stats()->cp1ops++;
            break;
        }
        break;
    default:
        return SIG_ILL; /* COP1X included: not in this ISA */
    }
    stats()->emulated++;
    if (sig)
        return sig;
    xcp->cp0_epc = contpc;
    xcp->cp0_cause &= ~CAUSEF_BD;
    return 0;
}

/* The branch at EPC of a delay-slot trap, evaluated against the saved
 * registers by the shared branch evaluator: writes its link register and
 * gives the continue address. False when the word is no branch. */
bool eval_branch(pt_regs *xcp, const mips_fpu_struct *ctx, u32 ir, u32 *contpc)
{
    const u32 epc = xcp->cp0_epc;
    int r = mips_branch::evaluate(xcp, ir, ctx->fcr31);
    if (r == mips_branch::kNotBranch || r == mips_branch::kNoDsp)
        return false;
    *contpc = xcp->cp0_epc;
    xcp->cp0_epc = epc;
    return true;
}

} // namespace

extern "C" int fpu_emulator_cop1Handler(pt_regs *xcp, mips_fpu_struct *ctx, int has_fpu,
                                        u32 *fault_addr)
{
    const u32 start = xcp->cp0_epc;
    u32 prev;
    int sig = 0;
    do {
        prev = xcp->cp0_epc;
        u32 ir, next;
        /* No fault address is reported for an instruction fetch. */
        if (!fpu_emu_access_ok(prev, 8) || fpu_emu_get_user(&ir, prev) ||
            fpu_emu_get_user(&next, prev + 4)) {
            stats()->errors++;
            return SIG_BUS;
        }
        if (ir == 0) {
            xcp->cp0_epc = prev + 4;
        } else {
            u32 contpc = prev + 4;
            if (xcp->cp0_cause & CAUSEF_BD) {
                if (eval_branch(xcp, ctx, ir, &contpc))
                    ir = next;
                else
                    xcp->cp0_cause &= ~CAUSEF_BD;
            }
            sig = emulate_one(xcp, ctx, ir, contpc, fault_addr);
        }
        if (has_fpu || sig)
            break;
        fpu_emu_cond_resched();
    } while (xcp->cp0_epc > prev);

    /* The first non-FP instruction after a run ends it and runs natively. */
    if (sig == SIG_ILL && xcp->cp0_epc != start)
        sig = 0;
    return sig;
}
