/* Branch evaluation for an instruction that trapped in a delay slot: the
 * branch at EPC is decoded and evaluated against saved registers. One
 * implementation for the trap frame and the FP emulator's own frame, which
 * share the field names `regs`, `cp0_epc`. */
#pragma once

#include <vexlo/types.h>

#ifdef __cplusplus
namespace mips_branch {

/* Results of evaluate(): EPC set (or untaken), a taken likely branch, the
 * word is no branch at all (EPC unchanged), or a DSP branch on a processor
 * without the DSP extension. */
enum : int { kDone = 0, kLikelyTaken = 1, kNotBranch = 2, kNoDsp = 3 };

constexpr u32 kOpSpecial = 0, kOpRegimm = 1, kOpJ = 2, kOpJal = 3, kOpCop1 = 0x11;
constexpr u32 kCop1Bc = 8;

/* FCSR condition bit of condition code cc: cc 0 is bit 23, cc 1-7 bits 25-31. */
constexpr u32 fcsr_cond_bit(u32 cc) { return cc ? 1u << (24 + cc) : 1u << 23; }

template <class Regs>
int evaluate(Regs *regs, u32 insn, u32 fcr31)
{
    const u32 epc = (u32)regs->cp0_epc;
    const u32 op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
    const u32 rsv = (u32)regs->regs[rs], rtv = (u32)regs->regs[rt];
    const u32 target = epc + 4 + ((u32)(s32)(s16)(insn & 0xffff) << 2);
    bool taken, likely = false;

    switch (op) {
    case kOpSpecial:
        switch (insn & 0x3f) {
        case 0x09: /* jalr: link into rd (read rs first: rd may equal rs) */
            regs->cp0_epc = rsv;
            if ((insn >> 11) & 31)
                regs->regs[(insn >> 11) & 31] = epc + 8;
            return kDone;
        case 0x08: /* jr */
            regs->cp0_epc = rsv;
            return kDone;
        }
        return kNotBranch;
    case kOpRegimm:
        switch (rt) {
        case 0x00: case 0x02: /* bltz, bltzl */
            taken = (s32)rsv < 0;
            likely = rt & 2;
            break;
        case 0x01: case 0x03: /* bgez, bgezl */
            taken = (s32)rsv >= 0;
            likely = rt & 2;
            break;
        case 0x10: case 0x12: /* bltzal, bltzall: link taken or not */
            taken = (s32)rsv < 0;
            likely = rt & 2;
            regs->regs[31] = epc + 8;
            break;
        case 0x11: case 0x13: /* bgezal, bgezall; with $0 the call form */
            taken = (s32)rsv >= 0;
            likely = rt & 2;
            regs->regs[31] = epc + 8;
            break;
        case 0x1c: /* bposge32 */
            return kNoDsp;
        default:
            return kNotBranch;
        }
        break;
    case kOpJ:
    case kOpJal:
        if (op == kOpJal)
            regs->regs[31] = epc + 8;
        regs->cp0_epc = ((epc + 4) & 0xf0000000u) | ((insn & 0x03ffffffu) << 2);
        return kDone;
    case 0x04: case 0x14: /* beq, beql */
        taken = rsv == rtv;
        likely = op & 0x10;
        break;
    case 0x05: case 0x15: /* bne, bnel */
        taken = rsv != rtv;
        likely = op & 0x10;
        break;
    case 0x06: case 0x16: /* blez, blezl */
        taken = (s32)rsv <= 0;
        likely = op & 0x10;
        break;
    case 0x07: case 0x17: /* bgtz, bgtzl */
        taken = (s32)rsv > 0;
        likely = op & 0x10;
        break;
    case kOpCop1: /* bc1f, bc1t, bc1fl, bc1tl */
        if (rs != kCop1Bc)
            return kNotBranch;
        taken = ((fcr31 & fcsr_cond_bit((rt >> 2) & 7)) != 0) == ((rt & 1) != 0);
        likely = rt & 2;
        break;
    default:
        return kNotBranch;
    }
    regs->cp0_epc = taken ? target : epc + 8;
    return taken && likely ? kLikelyTaken : kDone;
}

} // namespace mips_branch
#endif
