// Instruction decoding into the interpreter's predecoded form, and a small
// disassembler for traces and dumps.
#include <cstdio>

#include "cpu/core.h"

namespace rov {

namespace {

inline uint32_t sext16(uint32_t w) { return uint32_t(int32_t(int16_t(w & 0xffff))); }

Insn make(Op op, uint32_t w, uint32_t imm = 0)
{
    return Insn{uint8_t(op), uint8_t((w >> 21) & 31), uint8_t((w >> 16) & 31),
                uint8_t((w >> 11) & 31), imm};
}

// An ALU result written to $zero changes nothing.
Insn alu(Op op, uint32_t w, unsigned dest, uint32_t imm = 0)
{
    if (dest == 0)
        return make(OP_NOP, w);
    return make(op, w, imm);
}

Insn decode_special(uint32_t w)
{
    unsigned rs = (w >> 21) & 31, rt = (w >> 16) & 31, rd = (w >> 11) & 31, sa = (w >> 6) & 31;
    switch (w & 63) {
    case 0x00: return rs ? make(OP_RI, w) : alu(OP_SLL, w, rd, sa);
    case 0x01: return make(OP_CPU1, w);  // MOVF/MOVT
    case 0x02: return rs ? make(OP_RI, w) : alu(OP_SRL, w, rd, sa);  // rs=1: ROTR
    case 0x03: return rs ? make(OP_RI, w) : alu(OP_SRA, w, rd, sa);
    case 0x04: return sa ? make(OP_RI, w) : alu(OP_SLLV, w, rd);
    case 0x06: return sa ? make(OP_RI, w) : alu(OP_SRLV, w, rd);  // sa=1: ROTRV
    case 0x07: return sa ? make(OP_RI, w) : alu(OP_SRAV, w, rd);
    case 0x08: return make(OP_JR, w);
    case 0x09: return make(OP_JALR, w);
    case 0x0a: return alu(OP_MOVZ, w, rd);
    case 0x0b: return alu(OP_MOVN, w, rd);
    case 0x0c: return make(OP_SYSCALL, w);
    case 0x0d: return make(OP_BREAK, w);
    case 0x0f: return make(OP_NOP, w);  // SYNC
    case 0x10: return alu(OP_MFHI, w, rd);
    case 0x11: return make(OP_MTHI, w);
    case 0x12: return alu(OP_MFLO, w, rd);
    case 0x13: return make(OP_MTLO, w);
    case 0x18: return make(OP_MULT, w);
    case 0x19: return make(OP_MULTU, w);
    case 0x1a: return make(OP_DIV, w);
    case 0x1b: return make(OP_DIVU, w);
    case 0x20: return make(OP_ADD, w);  // traps even when rd is $zero
    case 0x21: return alu(OP_ADDU, w, rd);
    case 0x22: return make(OP_SUB, w);
    case 0x23: return alu(OP_SUBU, w, rd);
    case 0x24: return alu(OP_AND, w, rd);
    case 0x25: return alu(OP_OR, w, rd);
    case 0x26: return alu(OP_XOR, w, rd);
    case 0x27: return alu(OP_NOR, w, rd);
    case 0x2a: return alu(OP_SLT, w, rd);
    case 0x2b: return alu(OP_SLTU, w, rd);
    case 0x30: return make(OP_TGE, w);
    case 0x31: return make(OP_TGEU, w);
    case 0x32: return make(OP_TLT, w);
    case 0x33: return make(OP_TLTU, w);
    case 0x34: return make(OP_TEQ, w);
    case 0x36: return make(OP_TNE, w);
    default: return make(OP_RI, w);
    }
    (void)rt;
}

Insn decode_regimm(uint32_t w)
{
    uint32_t off = sext16(w) << 2;
    switch ((w >> 16) & 31) {
    case 0x00: return make(OP_BLTZ, w, off);
    case 0x01: return make(OP_BGEZ, w, off);
    case 0x02: return make(OP_BLTZL, w, off);
    case 0x03: return make(OP_BGEZL, w, off);
    case 0x08: return make(OP_TGEI, w, sext16(w));
    case 0x09: return make(OP_TGEIU, w, sext16(w));
    case 0x0a: return make(OP_TLTI, w, sext16(w));
    case 0x0b: return make(OP_TLTIU, w, sext16(w));
    case 0x0c: return make(OP_TEQI, w, sext16(w));
    case 0x0e: return make(OP_TNEI, w, sext16(w));
    case 0x10: return make(OP_BLTZAL, w, off);
    case 0x11: return make(OP_BGEZAL, w, off);
    case 0x12: return make(OP_BLTZALL, w, off);
    case 0x13: return make(OP_BGEZALL, w, off);
    default: return make(OP_RI, w);  // SYNCI and the rest
    }
}

Insn decode_special2(uint32_t w)
{
    unsigned rd = (w >> 11) & 31;
    switch (w & 63) {
    case 0x00: return make(OP_MADD, w);
    case 0x01: return make(OP_MADDU, w);
    case 0x02: return alu(OP_MUL, w, rd);
    case 0x04: return make(OP_MSUB, w);
    case 0x05: return make(OP_MSUBU, w);
    case 0x20: return alu(OP_CLZ, w, rd);
    case 0x21: return alu(OP_CLO, w, rd);
    default: return make(OP_RI, w);  // SDBBP: no debug unit
    }
}

Insn decode_cop0(uint32_t w)
{
    unsigned rs = (w >> 21) & 31;
    if (rs == 0x00)
        return make(OP_MFC0, w, w & 7);
    if (rs == 0x04)
        return make(OP_MTC0, w, w & 7);
    if (rs >= 0x10) {
        switch (w & 63) {
        case 0x01: return make(OP_TLBR, w);
        case 0x02: return make(OP_TLBWI, w);
        case 0x06: return make(OP_TLBWR, w);
        case 0x08: return make(OP_TLBP, w);
        case 0x18: return make(OP_ERET, w);
        case 0x20: return make(OP_WAIT, w);
        }
    }
    return make(OP_RI, w);  // DI/EI, RDPGPR/WRPGPR, DERET
}

}  // namespace

Insn decode(uint32_t w)
{
    unsigned rt = (w >> 16) & 31;
    uint32_t off = sext16(w) << 2;
    switch (w >> 26) {
    case 0x00: return decode_special(w);
    case 0x01: return decode_regimm(w);
    case 0x02: return make(OP_J, w, (w & 0x03ffffff) << 2);
    case 0x03: return make(OP_JAL, w, (w & 0x03ffffff) << 2);
    case 0x04: return make(OP_BEQ, w, off);
    case 0x05: return make(OP_BNE, w, off);
    case 0x06: return make(OP_BLEZ, w, off);
    case 0x07: return make(OP_BGTZ, w, off);
    case 0x08: return make(OP_ADDI, w, sext16(w));
    case 0x09: return alu(OP_ADDIU, w, rt, sext16(w));
    case 0x0a: return alu(OP_SLTI, w, rt, sext16(w));
    case 0x0b: return alu(OP_SLTIU, w, rt, sext16(w));
    case 0x0c: return alu(OP_ANDI, w, rt, w & 0xffff);
    case 0x0d: return alu(OP_ORI, w, rt, w & 0xffff);
    case 0x0e: return alu(OP_XORI, w, rt, w & 0xffff);
    case 0x0f: return alu(OP_LUI, w, rt, w << 16);
    case 0x10: return decode_cop0(w);
    case 0x11: case 0x13: case 0x31: case 0x35: case 0x39: case 0x3d:
        return make(OP_CPU1, w);  // no FPU
    case 0x12: case 0x32: case 0x36: case 0x3a: case 0x3e:
        return make(OP_CPU2, w);
    case 0x14: return make(OP_BEQL, w, off);
    case 0x15: return make(OP_BNEL, w, off);
    case 0x16: return make(OP_BLEZL, w, off);
    case 0x17: return make(OP_BGTZL, w, off);
    case 0x1c: return decode_special2(w);
    case 0x20: return make(OP_LB, w, sext16(w));
    case 0x21: return make(OP_LH, w, sext16(w));
    case 0x22: return make(OP_LWL, w, sext16(w));
    case 0x23: return make(OP_LW, w, sext16(w));
    case 0x24: return make(OP_LBU, w, sext16(w));
    case 0x25: return make(OP_LHU, w, sext16(w));
    case 0x26: return make(OP_LWR, w, sext16(w));
    case 0x28: return make(OP_SB, w, sext16(w));
    case 0x29: return make(OP_SH, w, sext16(w));
    case 0x2a: return make(OP_SWL, w, sext16(w));
    case 0x2b: return make(OP_SW, w, sext16(w));
    case 0x2e: return make(OP_SWR, w, sext16(w));
    case 0x2f: return make(OP_CACHE, w, sext16(w));
    case 0x30: return make(OP_LL, w, sext16(w));
    case 0x33: return make(OP_NOP, w);  // PREF
    case 0x38: return make(OP_SC, w, sext16(w));
    default: return make(OP_RI, w);  // SPECIAL3 (release 2), 0x3b, 64-bit ops
    }
}

namespace {
const char *const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                   "t0",   "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                   "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                   "t8",   "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

struct OpText {
    Op op;
    const char *name;
    char form;  // r: rd,rs,rt  i: rt,rs,imm  m: rt,imm(rs)  b: rs,rt,target  s: rd,rt,sa
                // v: rd,rt,rs  j: target  1: rs  2: rs,rt  d: rd  B: rs,target  c: rt,$rd,sel
                // u: rt,imm  x: none  t: rs,imm  L: rd,rs
};
const OpText kOps[] = {
    {OP_DECODE, "?", 'x'},     {OP_NOP, "nop", 'x'},       {OP_RI, "(reserved)", 'x'},
    {OP_CPU1, "(cop1)", 'x'},  {OP_CPU2, "(cop2)", 'x'},   {OP_SLL, "sll", 's'},
    {OP_SRL, "srl", 's'},      {OP_SRA, "sra", 's'},       {OP_SLLV, "sllv", 'v'},
    {OP_SRLV, "srlv", 'v'},    {OP_SRAV, "srav", 'v'},     {OP_JR, "jr", '1'},
    {OP_JALR, "jalr", 'L'},    {OP_MOVZ, "movz", 'r'},     {OP_MOVN, "movn", 'r'},
    {OP_SYSCALL, "syscall", 'x'}, {OP_BREAK, "break", 'x'}, {OP_MFHI, "mfhi", 'd'},
    {OP_MTHI, "mthi", '1'},    {OP_MFLO, "mflo", 'd'},     {OP_MTLO, "mtlo", '1'},
    {OP_MULT, "mult", '2'},    {OP_MULTU, "multu", '2'},   {OP_DIV, "div", '2'},
    {OP_DIVU, "divu", '2'},    {OP_ADD, "add", 'r'},       {OP_ADDU, "addu", 'r'},
    {OP_SUB, "sub", 'r'},      {OP_SUBU, "subu", 'r'},     {OP_AND, "and", 'r'},
    {OP_OR, "or", 'r'},        {OP_XOR, "xor", 'r'},       {OP_NOR, "nor", 'r'},
    {OP_SLT, "slt", 'r'},      {OP_SLTU, "sltu", 'r'},     {OP_TGE, "tge", '2'},
    {OP_TGEU, "tgeu", '2'},    {OP_TLT, "tlt", '2'},       {OP_TLTU, "tltu", '2'},
    {OP_TEQ, "teq", '2'},      {OP_TNE, "tne", '2'},       {OP_BLTZ, "bltz", 'B'},
    {OP_BGEZ, "bgez", 'B'},    {OP_BLTZL, "bltzl", 'B'},   {OP_BGEZL, "bgezl", 'B'},
    {OP_BLTZAL, "bltzal", 'B'}, {OP_BGEZAL, "bgezal", 'B'}, {OP_BLTZALL, "bltzall", 'B'},
    {OP_BGEZALL, "bgezall", 'B'}, {OP_TGEI, "tgei", 't'},  {OP_TGEIU, "tgeiu", 't'},
    {OP_TLTI, "tlti", 't'},    {OP_TLTIU, "tltiu", 't'},   {OP_TEQI, "teqi", 't'},
    {OP_TNEI, "tnei", 't'},    {OP_J, "j", 'j'},           {OP_JAL, "jal", 'j'},
    {OP_BEQ, "beq", 'b'},      {OP_BNE, "bne", 'b'},       {OP_BLEZ, "blez", 'B'},
    {OP_BGTZ, "bgtz", 'B'},    {OP_BEQL, "beql", 'b'},     {OP_BNEL, "bnel", 'b'},
    {OP_BLEZL, "blezl", 'B'},  {OP_BGTZL, "bgtzl", 'B'},   {OP_ADDI, "addi", 'i'},
    {OP_ADDIU, "addiu", 'i'},  {OP_SLTI, "slti", 'i'},     {OP_SLTIU, "sltiu", 'i'},
    {OP_ANDI, "andi", 'i'},    {OP_ORI, "ori", 'i'},       {OP_XORI, "xori", 'i'},
    {OP_LUI, "lui", 'u'},      {OP_MADD, "madd", '2'},     {OP_MADDU, "maddu", '2'},
    {OP_MUL, "mul", 'r'},      {OP_MSUB, "msub", '2'},     {OP_MSUBU, "msubu", '2'},
    {OP_CLZ, "clz", 'L'},      {OP_CLO, "clo", 'L'},       {OP_LB, "lb", 'm'},
    {OP_LH, "lh", 'm'},        {OP_LWL, "lwl", 'm'},       {OP_LW, "lw", 'm'},
    {OP_LBU, "lbu", 'm'},      {OP_LHU, "lhu", 'm'},       {OP_LWR, "lwr", 'm'},
    {OP_SB, "sb", 'm'},        {OP_SH, "sh", 'm'},         {OP_SWL, "swl", 'm'},
    {OP_SW, "sw", 'm'},        {OP_SWR, "swr", 'm'},       {OP_CACHE, "cache", 'm'},
    {OP_LL, "ll", 'm'},        {OP_SC, "sc", 'm'},         {OP_MFC0, "mfc0", 'c'},
    {OP_MTC0, "mtc0", 'c'},    {OP_TLBR, "tlbr", 'x'},     {OP_TLBWI, "tlbwi", 'x'},
    {OP_TLBWR, "tlbwr", 'x'},  {OP_TLBP, "tlbp", 'x'},     {OP_ERET, "eret", 'x'},
    {OP_WAIT, "wait", 'x'},
};
}  // namespace

void disassemble(uint32_t w, uint32_t pc, char *buf, size_t len)
{
    Insn i = decode(w);
    if (i.op == OP_NOP && w != 0) {
        // An ALU op into $zero decodes as a no-op; show the real one.
        Insn j = decode(w | (1u << 11) | (1u << 16));
        if (j.op != OP_NOP)
            i = Insn{j.op, i.rs, i.rt, i.rd, j.imm};
    }
    const OpText *op = &kOps[0];
    for (const OpText &t : kOps)
        if (t.op == i.op)
            op = &t;
    const OpText &o = *op;
    const char *rs = kRegNames[i.rs], *rt = kRegNames[i.rt], *rd = kRegNames[i.rd];
    int imm = int32_t(i.imm);
    switch (o.form) {
    case 'r': std::snprintf(buf, len, "%s %s,%s,%s", o.name, rd, rs, rt); break;
    case 'i': std::snprintf(buf, len, "%s %s,%s,%d", o.name, rt, rs, imm); break;
    case 'u': std::snprintf(buf, len, "%s %s,0x%x", o.name, rt, i.imm >> 16); break;
    case 'm': std::snprintf(buf, len, "%s %s,%d(%s)", o.name, rt, imm, rs); break;
    case 'b': std::snprintf(buf, len, "%s %s,%s,0x%08x", o.name, rs, rt, pc + 4 + i.imm); break;
    case 'B': std::snprintf(buf, len, "%s %s,0x%08x", o.name, rs, pc + 4 + i.imm); break;
    case 's': std::snprintf(buf, len, "%s %s,%s,%u", o.name, rd, rt, i.imm); break;
    case 'v': std::snprintf(buf, len, "%s %s,%s,%s", o.name, rd, rt, rs); break;
    case 'j':
        std::snprintf(buf, len, "%s 0x%08x", o.name, ((pc + 4) & 0xf0000000) | i.imm);
        break;
    case '1': std::snprintf(buf, len, "%s %s", o.name, rs); break;
    case '2': std::snprintf(buf, len, "%s %s,%s", o.name, rs, rt); break;
    case 'd': std::snprintf(buf, len, "%s %s", o.name, rd); break;
    case 'L': std::snprintf(buf, len, "%s %s,%s", o.name, rd, rs); break;
    case 't': std::snprintf(buf, len, "%s %s,%d", o.name, rs, imm); break;
    case 'c': std::snprintf(buf, len, "%s %s,$%u,%u", o.name, rt, i.rd, i.imm); break;
    default: std::snprintf(buf, len, "%s", o.name); break;
    }
    if (w == 0)
        std::snprintf(buf, len, "nop");
}

}  // namespace rov
