/* The register frame every exception, interrupt and system call builds on
 * the kernel stack. Hand-written entry and return code addresses it by the
 * PT_ offsets below, so the record and the constants are checked against
 * each other. */
#pragma once

#define PT_ARG0     0   /* eight words of outgoing-argument space */
#define PT_ARG4     16  /* system-call arguments 5 to 8 land in words 4-7 */
#define PT_ARG5     20
#define PT_ARG6     24
#define PT_ARG7     28
#define PT_R0       32
#define PT_R(n)     (PT_R0 + 4 * (n))
#define PT_R1       PT_R(1)
#define PT_R2       PT_R(2)
#define PT_R3       PT_R(3)
#define PT_R4       PT_R(4)
#define PT_R5       PT_R(5)
#define PT_R6       PT_R(6)
#define PT_R7       PT_R(7)
#define PT_R8       PT_R(8)
#define PT_R9       PT_R(9)
#define PT_R10      PT_R(10)
#define PT_R11      PT_R(11)
#define PT_R12      PT_R(12)
#define PT_R13      PT_R(13)
#define PT_R14      PT_R(14)
#define PT_R15      PT_R(15)
#define PT_R16      PT_R(16)
#define PT_R17      PT_R(17)
#define PT_R18      PT_R(18)
#define PT_R19      PT_R(19)
#define PT_R20      PT_R(20)
#define PT_R21      PT_R(21)
#define PT_R22      PT_R(22)
#define PT_R23      PT_R(23)
#define PT_R24      PT_R(24)
#define PT_R25      PT_R(25)
#define PT_R26      PT_R(26)
#define PT_R27      PT_R(27)
#define PT_R28      PT_R(28)
#define PT_R29      PT_R(29)
#define PT_R30      PT_R(30)
#define PT_R31      PT_R(31)
#define PT_STATUS   0xa0
#define PT_HI       0xa4
#define PT_LO       0xa8
#define PT_BVADDR   0xac
#define PT_CAUSE    0xb0
#define PT_EPC      0xb4
#define PT_SIZE     0xb8

#ifndef __ASSEMBLY__
#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct pt_regs {
    unsigned long arg_save[8];
    unsigned long regs[32];
    unsigned long cp0_status;
    unsigned long hi;
    unsigned long lo;
    unsigned long cp0_badvaddr;
    unsigned long cp0_cause;
    unsigned long cp0_epc;
};

#define PT_CHECK(field, off) static_assert(__builtin_offsetof(struct pt_regs, field) == (off))
PT_CHECK(arg_save[0], PT_ARG0);
PT_CHECK(arg_save[4], PT_ARG4);
PT_CHECK(arg_save[5], PT_ARG5);
PT_CHECK(arg_save[6], PT_ARG6);
PT_CHECK(arg_save[7], PT_ARG7);
PT_CHECK(regs[0], PT_R0);
PT_CHECK(regs[1], PT_R1);
PT_CHECK(regs[2], PT_R2);
PT_CHECK(regs[3], PT_R3);
PT_CHECK(regs[4], PT_R4);
PT_CHECK(regs[7], PT_R7);
PT_CHECK(regs[8], PT_R8);
PT_CHECK(regs[15], PT_R15);
PT_CHECK(regs[16], PT_R16);
PT_CHECK(regs[23], PT_R23);
PT_CHECK(regs[24], PT_R24);
PT_CHECK(regs[25], PT_R25);
PT_CHECK(regs[26], PT_R26);
PT_CHECK(regs[28], PT_R28);
PT_CHECK(regs[29], PT_R29);
PT_CHECK(regs[30], PT_R30);
PT_CHECK(regs[31], PT_R31);
PT_CHECK(cp0_status, PT_STATUS);
PT_CHECK(hi, PT_HI);
PT_CHECK(lo, PT_LO);
PT_CHECK(cp0_badvaddr, PT_BVADDR);
PT_CHECK(cp0_cause, PT_CAUSE);
PT_CHECK(cp0_epc, PT_EPC);
static_assert(sizeof(struct pt_regs) == PT_SIZE);
#undef PT_CHECK

/* A frame from user mode: Status KSU says user. */
#define user_mode(regs) (((regs)->cp0_status & 0x18) == 0x10)
#define instruction_pointer(regs) ((regs)->cp0_epc)
#define user_stack_pointer(regs) ((regs)->regs[29])

/* The address of the instruction that raised the exception: EPC, or the
 * delay slot behind it when Cause BD is set. */
static inline unsigned long exception_epc(const struct pt_regs *regs)
{
    return regs->cp0_epc + ((regs->cp0_cause & 0x80000000u) ? 4 : 0);
}

__BEGIN_C
int __compute_return_epc(struct pt_regs *regs);
int __compute_return_epc_for_insn(struct pt_regs *regs, u32 insn);
__END_C

/* Moves EPC past the instruction that trapped: through the branch when it
 * sat in a delay slot, else by one word. */
static inline int compute_return_epc(struct pt_regs *regs)
{
    if (regs->cp0_cause & 0x80000000u)
        return __compute_return_epc(regs);
    regs->cp0_epc += 4;
    return 0;
}
#endif /* __ASSEMBLY__ */
