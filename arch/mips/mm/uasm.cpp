/*
 * The micro-assembler's emitters, labels and relocations. Emitters take the
 * operands in the instruction's written order and hand them to build_insn in
 * the order of its operand fields (rs, rt, rd, re, immediate...).
 */
#include <asm/gen-env.h>
#include <asm/uasm.h>

extern "C" u32 uasm_build_bimm(s32 arg);

#define U32(x) ((unsigned int)(x))

/* rt, rs, imm -> rs, rt, imm */
#define I_RT_RS_IMM(op, T)                                                   \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, T c) \
    {                                                                        \
        build_insn(buf, insn_##op, b, a, c);                                 \
    }
/* rd, rs, rt -> rs, rt, rd */
#define I_RD_RS_RT(op)                                                                  \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c) \
    {                                                                                   \
        build_insn(buf, insn_##op, b, c, a);                                            \
    }
/* rd, rt, rs -> rs, rt, rd */
#define I_RD_RT_RS(op)                                                                  \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c) \
    {                                                                                   \
        build_insn(buf, insn_##op, c, b, a);                                            \
    }
/* rd, rt, shift -> rt, rd, re */
#define I_RD_RT_SA(op)                                                                  \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c) \
    {                                                                                   \
        build_insn(buf, insn_##op, b, a, c);                                            \
    }
/* rs, rt, offset: already in field order */
#define I_RS_RT_OFF(op)                                                        \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, int c) \
    {                                                                          \
        build_insn(buf, insn_##op, a, b, c);                                   \
    }
#define I_RS_OFF(op)                                           \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a, int b) \
    {                                                          \
        build_insn(buf, insn_##op, a, b);                      \
    }
/* rt, c0 register, select: already in field order */
#define I_RT_C0_SEL(op)                                                                 \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a, unsigned int b, unsigned int c) \
    {                                                                                   \
        build_insn(buf, insn_##op, a, b, c);                                            \
    }
#define I_1(op)                                         \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int a) \
    {                                                   \
        build_insn(buf, insn_##op, a);                  \
    }
#define I_0(op)                          \
    extern "C" void uasm_i_##op(u32 **buf) \
    {                                    \
        build_insn(buf, insn_##op);      \
    }

I_RT_RS_IMM(addiu, int)
I_RT_RS_IMM(daddiu, int)
I_RT_RS_IMM(sltiu, int)
I_RT_RS_IMM(andi, unsigned int)
I_RT_RS_IMM(ori, unsigned int)
I_RT_RS_IMM(xori, unsigned int)

I_RD_RS_RT(addu)
I_RD_RS_RT(and)
I_RD_RS_RT(daddu)
I_RD_RS_RT(dsubu)
I_RD_RS_RT(mul)
I_RD_RS_RT(or)
I_RD_RS_RT(slt)
I_RD_RS_RT(sltu)
I_RD_RS_RT(subu)
I_RD_RS_RT(xor)
I_RD_RS_RT(lwx)
I_RD_RS_RT(ldx)

I_RD_RT_RS(sllv)
I_RD_RT_RS(srlv)

I_RD_RT_SA(sll)
I_RD_RT_SA(srl)
I_RD_RT_SA(sra)
I_RD_RT_SA(rotr)
I_RD_RT_SA(dsll)
I_RD_RT_SA(dsll32)
I_RD_RT_SA(dsra)
I_RD_RT_SA(dsrl)
I_RD_RT_SA(dsrl32)
I_RD_RT_SA(drotr)
I_RD_RT_SA(drotr32)

/* rt, offset(base) -> base, rt, offset */
#define I_MEM(op)                                                                    \
    extern "C" void uasm_i_##op(u32 **buf, unsigned int rt, int off, unsigned int base) \
    {                                                                                \
        build_insn(buf, insn_##op, base, rt, off);                                   \
    }
I_MEM(lb)
I_MEM(lh)
I_MEM(lw)
I_MEM(ld)
I_MEM(ll)
I_MEM(lld)
I_MEM(sw)
I_MEM(sd)
I_MEM(sc)
I_MEM(scd)
I_MEM(cache)
I_MEM(pref)

I_RS_RT_OFF(beq)
I_RS_RT_OFF(beql)
I_RS_RT_OFF(bne)
I_RS_RT_OFF(bbit0)
I_RS_RT_OFF(bbit1)

I_RS_OFF(bgez)
I_RS_OFF(bgezl)
I_RS_OFF(bltz)
I_RS_OFF(bltzl)

I_RT_C0_SEL(mfc0)
I_RT_C0_SEL(mtc0)
I_RT_C0_SEL(dmfc0)
I_RT_C0_SEL(dmtc0)
I_RT_C0_SEL(mfhc0)
I_RT_C0_SEL(mthc0)

extern "C" void uasm_i_ext(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos,
                           unsigned int size)
{
    build_insn(buf, insn_ext, rs, rt, size - 1, pos);
}
extern "C" void uasm_i_ins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos,
                           unsigned int size)
{
    build_insn(buf, insn_ins, rs, rt, pos + size - 1, pos);
}
extern "C" void uasm_i_dins(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos,
                            unsigned int size)
{
    build_insn(buf, insn_dins, rs, rt, pos + size - 1, pos);
}
extern "C" void uasm_i_dinsm(u32 **buf, unsigned int rt, unsigned int rs, unsigned int pos,
                             unsigned int size)
{
    build_insn(buf, insn_dinsm, rs, rt, pos + size - 33, pos);
}

I_1(j)
I_1(jal)
I_1(jr)

/* rd, rs -> rs, rd */
extern "C" void uasm_i_jalr(u32 **buf, unsigned int rd, unsigned int rs)
{
    build_insn(buf, insn_jalr, rs, rd);
}
extern "C" void uasm_i_yield(u32 **buf, unsigned int rd, unsigned int rs)
{
    build_insn(buf, insn_yield, rs, rd);
}
/* rd, rt -> rt, rd */
extern "C" void uasm_i_wsbh(u32 **buf, unsigned int rd, unsigned int rt)
{
    build_insn(buf, insn_wsbh, rt, rd);
}
extern "C" void uasm_i_divu(u32 **buf, unsigned int rs, unsigned int rt)
{
    build_insn(buf, insn_divu, rs, rt);
}
I_1(mfhi)
I_1(mflo)
extern "C" void uasm_i_lui(u32 **buf, unsigned int rt, int imm)
{
    build_insn(buf, insn_lui, rt, imm);
}
I_1(sync)
I_1(syscall)
I_1(wait)
I_0(eret)
I_0(rfe)
I_0(tlbp)
I_0(tlbr)
I_0(tlbwi)
I_0(tlbwr)

/* Labels and relocations. */

extern "C" void uasm_build_label(struct uasm_label **lab, u32 *addr, int lid)
{
    (*lab)->addr = addr;
    (*lab)->lab = lid;
    (*lab)++;
}

extern "C" void uasm_r_mips_pc16(struct uasm_reloc **rel, u32 *addr, int lid)
{
    (*rel)->addr = addr;
    (*rel)->type = R_MIPS_PC16;
    (*rel)->lab = lid;
    (*rel)++;
}

static void resolve_reloc(struct uasm_reloc *rel, struct uasm_label *lab)
{
    /* Offsets count from the delay slot, in bytes. */
    long words = lab->addr - (rel->addr + 1);

    switch (rel->type) {
    case R_MIPS_PC16:
        *rel->addr |= uasm_build_bimm((s32)(words * 4));
        break;
    default:
        panic("Unsupported Micro-assembler relocation %d", (int)rel->type);
    }
}

extern "C" void uasm_resolve_relocs(struct uasm_reloc *rel, struct uasm_label *lab)
{
    for (; rel->lab != 0; rel++)
        for (struct uasm_label *l = lab; l->lab != 0; l++)
            if (rel->lab == l->lab)
                resolve_reloc(rel, l);
}

extern "C" void uasm_move_relocs(struct uasm_reloc *rel, u32 *first, u32 *end, long off)
{
    for (; rel->lab != 0; rel++)
        if (rel->addr >= first && rel->addr < end)
            rel->addr += off;
}

extern "C" void uasm_move_labels(struct uasm_label *lab, u32 *first, u32 *end, long off)
{
    for (; lab->lab != 0; lab++)
        if (lab->addr >= first && lab->addr < end)
            lab->addr += off;
}

extern "C" void uasm_copy_handler(struct uasm_reloc *rel, struct uasm_label *lab, u32 *first,
                                  u32 *end, u32 *target)
{
    for (u32 *p = first; p < end; p++)
        target[p - first] = *p;
    /* Rebase each record on the copy: its distance from first is kept. */
    for (; rel->lab != 0; rel++)
        if (rel->addr >= first && rel->addr < end)
            rel->addr = target + (rel->addr - first);
    for (; lab->lab != 0; lab++)
        if (lab->addr >= first && lab->addr < end)
            lab->addr = target + (lab->addr - first);
}

extern "C" int uasm_insn_has_bdelay(struct uasm_reloc *rel, u32 *addr)
{
    for (; rel->lab != 0; rel++)
        if (rel->addr == addr && (rel->type == R_MIPS_PC16 || rel->type == R_MIPS_26))
            return 1;
    return 0;
}

/* Branches to labels. */

extern "C" void uasm_il_b(u32 **p, struct uasm_reloc **r, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beq(p, 0, 0, 0);
}

extern "C" void uasm_il_beq(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2,
                            int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beq(p, r1, r2, 0);
}

extern "C" void uasm_il_beqz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beq(p, reg, 0, 0);
}

extern "C" void uasm_il_beqzl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_beql(p, reg, 0, 0);
}

extern "C" void uasm_il_bne(u32 **p, struct uasm_reloc **r, unsigned int r1, unsigned int r2,
                            int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bne(p, r1, r2, 0);
}

extern "C" void uasm_il_bnez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bne(p, reg, 0, 0);
}

extern "C" void uasm_il_bgez(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgez(p, reg, 0);
}

extern "C" void uasm_il_bgezl(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bgezl(p, reg, 0);
}

extern "C" void uasm_il_bltz(u32 **p, struct uasm_reloc **r, unsigned int reg, int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bltz(p, reg, 0);
}

extern "C" void uasm_il_bbit0(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit,
                              int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit0(p, reg, bit, 0);
}

extern "C" void uasm_il_bbit1(u32 **p, struct uasm_reloc **r, unsigned int reg, unsigned int bit,
                              int lid)
{
    uasm_r_mips_pc16(r, *p, lid);
    uasm_i_bbit1(p, reg, bit, 0);
}

/* Loading addresses. */

extern "C" s32 uasm_rel_hi(s32 val)
{
    return (s32)((u32)val + 0x8000) >> 16;
}

extern "C" s32 uasm_rel_lo(s32 val)
{
    return (s32)(s16)(u16)((u32)val & 0xffff);
}

extern "C" void UASM_i_LA_mostly(u32 **buf, unsigned int rs, s32 addr)
{
    uasm_i_lui(buf, rs, uasm_rel_hi(addr));
}

extern "C" void UASM_i_LA(u32 **buf, unsigned int rs, s32 addr)
{
    UASM_i_LA_mostly(buf, rs, addr);
    if (uasm_rel_lo(addr))
        uasm_i_addiu(buf, rs, rs, uasm_rel_lo(addr));
}

extern "C" int uasm_in_compat_space_p(long addr)
{
    return 1;
}

extern "C" u32 *uasm_build_vector_jump(u32 *buf, u32 at, u32 handler)
{
    constexpr unsigned int k0 = 26;
    u32 *p = buf;

    if ((at & 0xf0000000) == (handler & 0xf0000000)) {
        uasm_i_j(&p, handler & 0x0fffffff);
    } else {
        UASM_i_LA(&p, k0, (s32)handler);
        uasm_i_jr(&p, k0);
    }
    uasm_i_nop(&p);
    return p;
}
