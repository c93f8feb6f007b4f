/*
 * The micro-assembler: writes MIPS instructions into a buffer of 32-bit words
 * at run time, one emitter call per instruction. Branches to labels are
 * recorded as relocations and patched once every label's address is known.
 *
 * Everything here works on 32-bit words and 32-bit target addresses; nothing
 * depends on the width of a pointer, so the host build of the tests emits the
 * same words as the kernel.
 */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

/* A label: where in the buffer it is, and its number (0 ends the list). */
struct uasm_label {
    u32 *addr;
    int lab;
};

/* A branch waiting for its label: instruction, relocation type, label. */
struct uasm_reloc {
    u32 *addr;
    unsigned int type;
    int lab;
};

/* Relocation types: the only one resolved is the 16-bit PC-relative branch;
 * the 26-bit jump type is recognised by uasm_insn_has_bdelay only. */
#define R_MIPS_26 4
#define R_MIPS_PC16 10

/* The instructions the micro-assembler knows, in table order. */
enum uasm_opcode {
    insn_invalid,
    insn_addiu, insn_addu, insn_and, insn_andi, insn_bbit0, insn_bbit1,
    insn_beq, insn_beql, insn_bgez, insn_bgezl, insn_bltz, insn_bltzl,
    insn_bne, insn_cache, insn_daddiu, insn_daddu, insn_dins, insn_dinsm,
    insn_divu, insn_dmfc0, insn_dmtc0, insn_drotr, insn_drotr32, insn_dsll,
    insn_dsll32, insn_dsra, insn_dsrl, insn_dsrl32, insn_dsubu, insn_eret,
    insn_ext, insn_ins, insn_j, insn_jal, insn_jalr, insn_jr, insn_lb,
    insn_ld, insn_ldx, insn_lh, insn_ll, insn_lld, insn_lui, insn_lw,
    insn_lwx, insn_mfc0, insn_mfhc0, insn_mfhi, insn_mflo, insn_mtc0,
    insn_mthc0, insn_mul, insn_or, insn_ori, insn_pref, insn_rfe,
    insn_rotr, insn_sc, insn_scd, insn_sd, insn_sll, insn_sllv, insn_slt,
    insn_sltiu, insn_sltu, insn_sra, insn_srl, insn_srlv, insn_subu,
    insn_sw, insn_sync, insn_syscall, insn_tlbp, insn_tlbr, insn_tlbwi,
    insn_tlbwr, insn_wait, insn_wsbh, insn_xor, insn_xori, insn_yield,
    insn_count,
};

__BEGIN_C

/* Looks the opcode up, fills its operand fields in table order from the
 * arguments (all int), stores the word and advances the write pointer. */
void build_insn(u32 **buf, int opc, ...);

/* Emitters, operands in the instruction's usual written order. */
#define UASM_I_3(op) void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c);
#define UASM_I_3S(op) void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, int c);
#define UASM_I_2(op) void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b);
#define UASM_I_2S(op) void uasm_i_##op(u32 **buf, unsigned int a, int b);
#define UASM_I_1(op) void uasm_i_##op(u32 **buf, unsigned int a);
#define UASM_I_0(op) void uasm_i_##op(u32 **buf);
#define UASM_I_MEM(op) void uasm_i_##op(u32 **buf, unsigned int rt, int off, unsigned int base);
#define UASM_I_4(op) \
    void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c, unsigned int d);

/* rt, rs, signed immediate */
UASM_I_3S(addiu) UASM_I_3S(daddiu) UASM_I_3S(sltiu)
/* rt, rs, unsigned immediate */
UASM_I_3(andi) UASM_I_3(ori) UASM_I_3(xori)
/* rd, rs, rt */
UASM_I_3(addu) UASM_I_3(and) UASM_I_3(daddu) UASM_I_3(dsubu) UASM_I_3(mul)
UASM_I_3(or) UASM_I_3(slt) UASM_I_3(sltu) UASM_I_3(subu) UASM_I_3(xor)
/* rd, base, index */
UASM_I_3(lwx) UASM_I_3(ldx)
/* rd, rt, rs */
UASM_I_3(sllv) UASM_I_3(srlv)
/* rd, rt, shift */
UASM_I_3(sll) UASM_I_3(srl) UASM_I_3(sra) UASM_I_3(rotr) UASM_I_3(dsll)
UASM_I_3(dsll32) UASM_I_3(dsra) UASM_I_3(dsrl) UASM_I_3(dsrl32)
UASM_I_3(drotr) UASM_I_3(drotr32)
/* rt, offset(base) */
UASM_I_MEM(lb) UASM_I_MEM(lh) UASM_I_MEM(lw) UASM_I_MEM(ld) UASM_I_MEM(ll)
UASM_I_MEM(lld) UASM_I_MEM(sw) UASM_I_MEM(sd) UASM_I_MEM(sc) UASM_I_MEM(scd)
UASM_I_MEM(cache) UASM_I_MEM(pref)
/* rs, rt, branch offset in bytes from the delay slot */
UASM_I_3S(beq) UASM_I_3S(beql) UASM_I_3S(bne) UASM_I_3S(bbit0) UASM_I_3S(bbit1)
/* rs, branch offset */
UASM_I_2S(bgez) UASM_I_2S(bgezl) UASM_I_2S(bltz) UASM_I_2S(bltzl)
/* rt, coprocessor-0 register, select */
UASM_I_3(mfc0) UASM_I_3(mtc0) UASM_I_3(dmfc0) UASM_I_3(dmtc0)
UASM_I_3(mfhc0) UASM_I_3(mthc0)
/* rt, rs, pos, size */
UASM_I_4(ext) UASM_I_4(ins) UASM_I_4(dins) UASM_I_4(dinsm)
/* target (region bits masked off by the caller) */
UASM_I_1(j) UASM_I_1(jal)
UASM_I_1(jr)
/* rd, rs */
UASM_I_2(jalr) UASM_I_2(yield)
/* rd, rt */
UASM_I_2(wsbh)
/* rs, rt */
UASM_I_2(divu)
/* rd */
UASM_I_1(mfhi) UASM_I_1(mflo)
/* rt, immediate (checked as signed: pass uasm_rel_hi of an address) */
UASM_I_2S(lui)
/* sync type; 20-bit code */
UASM_I_1(sync) UASM_I_1(syscall) UASM_I_1(wait)
UASM_I_0(eret) UASM_I_0(rfe) UASM_I_0(tlbp) UASM_I_0(tlbr) UASM_I_0(tlbwi)
UASM_I_0(tlbwr)

#undef UASM_I_0
#undef UASM_I_1
#undef UASM_I_2
#undef UASM_I_2S
#undef UASM_I_3
#undef UASM_I_3S
#undef UASM_I_4
#undef UASM_I_MEM

/* Labels and relocations. */
void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid);
void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid);
void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab);
void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off);
void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off);
void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first, u32 *end,
                       u32 *target);
int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr);

/* Branches to a label: record the relocation, emit the branch with offset 0. */
void uasm_il_b(u32 **p, struct uasm_reloc **r, int lid);
void uasm_il_beq(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2, int lid);
void uasm_il_beqz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_beqzl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bne(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2, int lid);
void uasm_il_bnez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bgez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bgezl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bltz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid);
void uasm_il_bbit0(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid);
void uasm_il_bbit1(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit, int lid);

/* Loading addresses: every address is a 32-bit address, handled as a signed
 * 32-bit value so the high half can absorb the sign of the low half. */
s32 uasm_rel_hi(s32 val);
s32 uasm_rel_lo(s32 val);
void UASM_i_LA_mostly(u32 **buf, unsigned int rs, s32 addr);
void UASM_i_LA(u32 **buf, unsigned int rs, s32 addr);
int uasm_in_compat_space_p(long addr);

/* The jump the exception set-up places at a vector: writes, at buf (whose
 * image address is at), a j to handler when both lie in the same 256 MB
 * region, else a load of handler into k0 and jr k0; then a nop. Returns
 * the end of what it wrote, for the instruction-cache flush. */
u32 *uasm_build_vector_jump(u32 *buf, u32 at, u32 handler);

__END_C

/* Short forms. */
#define uasm_i_nop(buf) uasm_i_sll(buf, 0, 0, 0)
#define uasm_i_ehb(buf) uasm_i_sll(buf, 0, 0, 3)
#define uasm_i_move(buf, a, b) uasm_i_addu(buf, a, b, 0)
#define uasm_l_label(lab, addr, lid) uasm_build_label(lab, addr, lid)
