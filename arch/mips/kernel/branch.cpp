// Where execution continues after an instruction in a branch delay slot:
// the branch at EPC is decoded and evaluated against the saved registers.
#include <asm/ptrace.h>
#include <asm/uaccess.h>

#include <asm/traps.h>

#include "linkage.h"

extern "C" {

__weak unsigned long current_fcr31(void);

int __compute_return_epc_for_insn(struct pt_regs *regs, u32 insn)
{
    unsigned long epc = regs->cp0_epc;
    unsigned int op = insn >> 26, rs = (insn >> 21) & 31, rt = (insn >> 16) & 31;
    long rsv = (long)regs->regs[rs], rtv = (long)regs->regs[rt];
    unsigned long target = epc + 4 + ((long)(s16)(insn & 0xffff) << 2);
    unsigned long fallthrough = epc + 8;
    bool taken = false;

    switch (op) {
    case 0x00:  // SPECIAL: jr, jalr
        switch (insn & 0x3f) {
        case 0x09:  // jalr
            regs->regs[(insn >> 11) & 31] = epc + 8;
            [[fallthrough]];
        case 0x08:  // jr
            regs->cp0_epc = regs->regs[rs];
            return 0;
        }
        return -1;
    case 0x01:  // REGIMM
        switch (rt) {
        case 0x00: case 0x02:  // bltz, bltzl
            taken = rsv < 0;
            break;
        case 0x01: case 0x03:  // bgez, bgezl
            taken = rsv >= 0;
            break;
        case 0x10: case 0x12:  // bltzal, bltzall
            taken = rsv < 0;
            regs->regs[31] = epc + 8;
            break;
        case 0x11: case 0x13:  // bgezal, bgezall
            taken = rsv >= 0;
            regs->regs[31] = epc + 8;
            break;
        default:
            return -1;
        }
        break;
    case 0x03:  // jal
        regs->regs[31] = epc + 8;
        [[fallthrough]];
    case 0x02:  // j
        regs->cp0_epc = ((epc + 4) & 0xf0000000) | ((insn & 0x03ffffff) << 2);
        return 0;
    case 0x04: case 0x14:  // beq, beql
        taken = rsv == rtv;
        break;
    case 0x05: case 0x15:  // bne, bnel
        taken = rsv != rtv;
        break;
    case 0x06: case 0x16:  // blez, blezl
        taken = rsv <= 0;
        break;
    case 0x07: case 0x17:  // bgtz, bgtzl
        taken = rsv > 0;
        break;
    case 0x11:  // COP1 bc1f/bc1t on the (emulated) FP condition bits
        if (rs == 0x08) {
            unsigned long fcr31 = current_fcr31 ? current_fcr31() : 0;
            unsigned int cc = (insn >> 18) & 7;
            unsigned long bit = cc ? (1UL << (24 + cc)) : (1UL << 23);
            bool cond = fcr31 & bit;
            taken = (insn & (1 << 16)) ? cond : !cond;
            break;
        }
        return -1;
    default:
        return -1;
    }
    regs->cp0_epc = taken ? target : fallthrough;
    return 0;
}

int __compute_return_epc(struct pt_regs *regs)
{
    unsigned long epc = regs->cp0_epc;
    u32 insn;
    if (epc & 3) {
        force_sig_plain(11);
        return -14;
    }
    unsigned long old = get_addr_limit();
    if (!user_mode(regs))
        set_addr_limit(KERNEL_ADDR_LIMIT);
    long err = __get_user(insn, (const u32 *)epc);
    set_addr_limit(old);
    if (err) {
        force_sig_plain(11);
        return -14;
    }
    if (__compute_return_epc_for_insn(regs, insn) < 0) {
        force_sig_plain(4);
        return -22;
    }
    return 0;
}

}  // extern "C"
