/*
 * The micro-assembler's instruction table and encoder: each row is an opcode,
 * its encoding with every operand field zero, and the operand fields it has.
 */
#include <asm/gen-env.h>
#include <asm/uasm.h>

#include <stdarg.h>

namespace {

/* Operand field kinds, filled in this order from the argument list. */
enum field : u32 {
    RS = 1u << 0,    /* bits 25:21 */
    RT = 1u << 1,    /* bits 20:16 */
    RD = 1u << 2,    /* bits 15:11 */
    RE = 1u << 3,    /* bits 10:6 */
    SIMM = 1u << 4,  /* bits 15:0, signed */
    UIMM = 1u << 5,  /* bits 15:0, unsigned */
    BIMM = 1u << 6,  /* bits 15:0, branch offset / 4 */
    JIMM = 1u << 7,  /* bits 25:0, jump target / 4 */
    SET = 1u << 8,   /* bits 2:0, coprocessor-0 select */
    SCIMM = 1u << 9, /* bits 25:6, code */
};

struct insn {
    enum uasm_opcode opcode;
    u32 match;
    u32 fields;
};

constexpr insn insn_table[] = {
    {insn_addiu, 0x24000000, RS | RT | SIMM},
    {insn_addu, 0x00000021, RS | RT | RD},
    {insn_and, 0x00000024, RS | RT | RD},
    {insn_andi, 0x30000000, RS | RT | UIMM},
    {insn_bbit0, 0xc8000000, RS | RT | BIMM},
    {insn_bbit1, 0xe8000000, RS | RT | BIMM},
    {insn_beq, 0x10000000, RS | RT | BIMM},
    {insn_beql, 0x50000000, RS | RT | BIMM},
    {insn_bgez, 0x04010000, RS | BIMM},
    {insn_bgezl, 0x04030000, RS | BIMM},
    {insn_bltz, 0x04000000, RS | BIMM},
    {insn_bltzl, 0x04020000, RS | BIMM},
    {insn_bne, 0x14000000, RS | RT | BIMM},
    {insn_cache, 0xbc000000, RS | RT | SIMM},
    {insn_daddiu, 0x64000000, RS | RT | SIMM},
    {insn_daddu, 0x0000002d, RS | RT | RD},
    {insn_dins, 0x7c000007, RS | RT | RD | RE},
    {insn_dinsm, 0x7c000005, RS | RT | RD | RE},
    {insn_divu, 0x0000001b, RS | RT},
    {insn_dmfc0, 0x40200000, RT | RD | SET},
    {insn_dmtc0, 0x40a00000, RT | RD | SET},
    {insn_drotr, 0x0020003a, RT | RD | RE},
    {insn_drotr32, 0x0020003e, RT | RD | RE},
    {insn_dsll, 0x00000038, RT | RD | RE},
    {insn_dsll32, 0x0000003c, RT | RD | RE},
    {insn_dsra, 0x0000003b, RT | RD | RE},
    {insn_dsrl, 0x0000003a, RT | RD | RE},
    {insn_dsrl32, 0x0000003e, RT | RD | RE},
    {insn_dsubu, 0x0000002f, RS | RT | RD},
    {insn_eret, 0x42000018, 0},
    {insn_ext, 0x7c000000, RS | RT | RD | RE},
    {insn_ins, 0x7c000004, RS | RT | RD | RE},
    {insn_j, 0x08000000, JIMM},
    {insn_jal, 0x0c000000, JIMM},
    {insn_jalr, 0x00000009, RS | RD},
    {insn_jr, 0x00000008, RS},
    {insn_lb, 0x80000000, RS | RT | SIMM},
    {insn_ld, 0xdc000000, RS | RT | SIMM},
    {insn_ldx, 0x7c00020a, RS | RT | RD},
    {insn_lh, 0x84000000, RS | RT | SIMM},
    {insn_ll, 0xc0000000, RS | RT | SIMM},
    {insn_lld, 0xd0000000, RS | RT | SIMM},
    {insn_lui, 0x3c000000, RT | SIMM},
    {insn_lw, 0x8c000000, RS | RT | SIMM},
    {insn_lwx, 0x7c00000a, RS | RT | RD},
    {insn_mfc0, 0x40000000, RT | RD | SET},
    {insn_mfhc0, 0x40400000, RT | RD | SET},
    {insn_mfhi, 0x00000010, RD},
    {insn_mflo, 0x00000012, RD},
    {insn_mtc0, 0x40800000, RT | RD | SET},
    {insn_mthc0, 0x40c00000, RT | RD | SET},
    {insn_mul, 0x70000002, RS | RT | RD},
    {insn_or, 0x00000025, RS | RT | RD},
    {insn_ori, 0x34000000, RS | RT | UIMM},
    {insn_pref, 0xcc000000, RS | RT | SIMM},
    {insn_rfe, 0x42000010, 0},
    {insn_rotr, 0x00200002, RT | RD | RE},
    {insn_sc, 0xe0000000, RS | RT | SIMM},
    {insn_scd, 0xf0000000, RS | RT | SIMM},
    {insn_sd, 0xfc000000, RS | RT | SIMM},
    {insn_sll, 0x00000000, RT | RD | RE},
    {insn_sllv, 0x00000004, RS | RT | RD},
    {insn_slt, 0x0000002a, RS | RT | RD},
    {insn_sltiu, 0x2c000000, RS | RT | SIMM},
    {insn_sltu, 0x0000002b, RS | RT | RD},
    {insn_sra, 0x00000003, RT | RD | RE},
    {insn_srl, 0x00000002, RT | RD | RE},
    {insn_srlv, 0x00000006, RS | RT | RD},
    {insn_subu, 0x00000023, RS | RT | RD},
    {insn_sw, 0xac000000, RS | RT | SIMM},
    {insn_sync, 0x0000000f, RE},
    {insn_syscall, 0x0000000c, SCIMM},
    {insn_tlbp, 0x42000008, 0},
    {insn_tlbr, 0x42000001, 0},
    {insn_tlbwi, 0x42000002, 0},
    {insn_tlbwr, 0x42000006, 0},
    {insn_wait, 0x42000020, SCIMM},
    {insn_wsbh, 0x7c0000a0, RT | RD},
    {insn_xor, 0x00000026, RS | RT | RD},
    {insn_xori, 0x38000000, RS | RT | UIMM},
    {insn_yield, 0x7c000009, RS | RD},
    {insn_invalid, 0, 0},
};

void field_overflow()
{
    warn_slowpath_fmt(__FILE__, __LINE__, "Micro-assembler field overflow\n");
}

u32 build_reg(u32 arg, unsigned int shift)
{
    if (arg & ~0x1fu)
        field_overflow();
    return (arg & 0x1f) << shift;
}

u32 build_simm(s32 arg)
{
    if (arg > 0x7fff || arg < -0x8000)
        field_overflow();
    return (u32)arg & 0xffff;
}

u32 build_uimm(u32 arg)
{
    if (arg & ~0xffffu)
        field_overflow();
    return arg & 0xffff;
}

u32 build_jimm(u32 arg)
{
    if (arg & ~0x0fffffffu)
        field_overflow();
    if (arg & 3)
        warn_slowpath_fmt(__FILE__, __LINE__, "Invalid micro-assembler branch target\n");
    return (arg >> 2) & 0x3ffffff;
}

u32 build_set(u32 arg)
{
    if (arg & ~7u)
        field_overflow();
    return arg & 7;
}

u32 build_scimm(u32 arg)
{
    if (arg & ~0xfffffu)
        field_overflow();
    return (arg & 0xfffff) << 6;
}

}  // namespace

/* Encodes a branch offset in bytes from the delay slot; shared with the
 * relocation resolver so that both report a bad offset the same way. */
extern "C" u32 uasm_build_bimm(s32 arg)
{
    if (arg > 0x1ffff || arg < -0x20000)
        field_overflow();
    if (arg & 3)
        warn_slowpath_fmt(__FILE__, __LINE__, "Invalid micro-assembler branch target\n");
    return ((u32)arg >> 2) & 0xffff;
}

extern "C" void build_insn(u32 **buf, int opc, ...)
{
    const insn *ip = nullptr;
    for (const insn *i = insn_table; i->opcode != insn_invalid; i++) {
        if (i->opcode == opc) {
            ip = i;
            break;
        }
    }
    if (!ip || opc == insn_invalid)
        panic("Unsupported Micro-assembler instruction %d", (int)opc);

    u32 op = ip->match;
    va_list ap;
    va_start(ap, opc);
    if (ip->fields & RS)
        op |= build_reg(va_arg(ap, u32), 21);
    if (ip->fields & RT)
        op |= build_reg(va_arg(ap, u32), 16);
    if (ip->fields & RD)
        op |= build_reg(va_arg(ap, u32), 11);
    if (ip->fields & RE)
        op |= build_reg(va_arg(ap, u32), 6);
    if (ip->fields & SIMM)
        op |= build_simm(va_arg(ap, s32));
    if (ip->fields & UIMM)
        op |= build_uimm(va_arg(ap, u32));
    if (ip->fields & BIMM)
        op |= uasm_build_bimm(va_arg(ap, s32));
    if (ip->fields & JIMM)
        op |= build_jimm(va_arg(ap, u32));
    if (ip->fields & SET)
        op |= build_set(va_arg(ap, u32));
    if (ip->fields & SCIMM)
        op |= build_scimm(va_arg(ap, u32));
    va_end(ap);

    **buf = op;
    (*buf)++;
}
