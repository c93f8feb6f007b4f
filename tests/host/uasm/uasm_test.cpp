/* The micro-assembler: every emitter against the assembler's encoding, the
 * field range checks, labels and relocations, and address loading. */
#include "host_env.h"
#include "listing.h"

#include <asm/uasm.h>

#include <functional>

namespace {

class Uasm : public ::testing::Test {
protected:
    void SetUp() override { host::reset_rmips4380(); }
    u32 buf[64] = {};
    u32 *p = buf;
};

struct Emit {
    const char *what;
    std::function<void(u32 **)> emit;
};

/* In the order of listings/encodings.s. */
const Emit emitters[] = {
    {"addiu", [](u32 **b) { uasm_i_addiu(b, 3, 5, -7); }},
    {"daddiu", [](u32 **b) { uasm_i_daddiu(b, 3, 5, 0x7fff); }},
    {"sltiu", [](u32 **b) { uasm_i_sltiu(b, 3, 5, -0x8000); }},
    {"andi", [](u32 **b) { uasm_i_andi(b, 3, 5, 0xffff); }},
    {"ori", [](u32 **b) { uasm_i_ori(b, 3, 5, 0x8001); }},
    {"xori", [](u32 **b) { uasm_i_xori(b, 3, 5, 1); }},
    {"addu", [](u32 **b) { uasm_i_addu(b, 3, 5, 7); }},
    {"and", [](u32 **b) { uasm_i_and(b, 3, 5, 7); }},
    {"daddu", [](u32 **b) { uasm_i_daddu(b, 3, 5, 7); }},
    {"dsubu", [](u32 **b) { uasm_i_dsubu(b, 3, 5, 7); }},
    {"mul", [](u32 **b) { uasm_i_mul(b, 3, 5, 7); }},
    {"or", [](u32 **b) { uasm_i_or(b, 3, 5, 7); }},
    {"slt", [](u32 **b) { uasm_i_slt(b, 3, 5, 7); }},
    {"sltu", [](u32 **b) { uasm_i_sltu(b, 3, 5, 7); }},
    {"subu", [](u32 **b) { uasm_i_subu(b, 3, 5, 7); }},
    {"xor", [](u32 **b) { uasm_i_xor(b, 3, 5, 7); }},
    {"lwx", [](u32 **b) { uasm_i_lwx(b, 3, 5, 7); }},
    {"ldx", [](u32 **b) { uasm_i_ldx(b, 3, 5, 7); }},
    {"sllv", [](u32 **b) { uasm_i_sllv(b, 3, 5, 7); }},
    {"srlv", [](u32 **b) { uasm_i_srlv(b, 3, 5, 7); }},
    {"sll", [](u32 **b) { uasm_i_sll(b, 3, 5, 31); }},
    {"srl", [](u32 **b) { uasm_i_srl(b, 3, 5, 1); }},
    {"sra", [](u32 **b) { uasm_i_sra(b, 3, 5, 7); }},
    {"rotr", [](u32 **b) { uasm_i_rotr(b, 3, 5, 9); }},
    {"dsll", [](u32 **b) { uasm_i_dsll(b, 3, 5, 3); }},
    {"dsll32", [](u32 **b) { uasm_i_dsll32(b, 3, 5, 4); }},
    {"dsra", [](u32 **b) { uasm_i_dsra(b, 3, 5, 5); }},
    {"dsrl", [](u32 **b) { uasm_i_dsrl(b, 3, 5, 6); }},
    {"dsrl32", [](u32 **b) { uasm_i_dsrl32(b, 3, 5, 7); }},
    {"drotr", [](u32 **b) { uasm_i_drotr(b, 3, 5, 8); }},
    {"drotr32", [](u32 **b) { uasm_i_drotr32(b, 3, 5, 9); }},
    {"lb", [](u32 **b) { uasm_i_lb(b, 3, -1, 5); }},
    {"lh", [](u32 **b) { uasm_i_lh(b, 3, 2, 5); }},
    {"lw", [](u32 **b) { uasm_i_lw(b, 3, -0x8000, 5); }},
    {"ld", [](u32 **b) { uasm_i_ld(b, 3, 0x7ff8, 5); }},
    {"ll", [](u32 **b) { uasm_i_ll(b, 3, 8, 5); }},
    {"lld", [](u32 **b) { uasm_i_lld(b, 3, 16, 5); }},
    {"sw", [](u32 **b) { uasm_i_sw(b, 3, -4, 5); }},
    {"sd", [](u32 **b) { uasm_i_sd(b, 3, 24, 5); }},
    {"sc", [](u32 **b) { uasm_i_sc(b, 3, 12, 5); }},
    {"scd", [](u32 **b) { uasm_i_scd(b, 3, 32, 5); }},
    {"cache", [](u32 **b) { uasm_i_cache(b, 0x15, 64, 5); }},
    {"pref", [](u32 **b) { uasm_i_pref(b, 30, 128, 5); }},
    {"beq", [](u32 **b) { uasm_i_beq(b, 3, 5, 0x100); }},
    {"beql", [](u32 **b) { uasm_i_beql(b, 3, 5, -0x20000); }},
    {"bne", [](u32 **b) { uasm_i_bne(b, 3, 5, 0x1fffc); }},
    {"bbit0", [](u32 **b) { uasm_i_bbit0(b, 3, 5, 0x40); }},
    {"bbit1", [](u32 **b) { uasm_i_bbit1(b, 3, 5, -0x40); }},
    {"bgez", [](u32 **b) { uasm_i_bgez(b, 3, 8); }},
    {"bgezl", [](u32 **b) { uasm_i_bgezl(b, 3, -8); }},
    {"bltz", [](u32 **b) { uasm_i_bltz(b, 3, 12); }},
    {"bltzl", [](u32 **b) { uasm_i_bltzl(b, 3, -12); }},
    {"mfc0", [](u32 **b) { uasm_i_mfc0(b, 3, 12, 0); }},
    {"mtc0", [](u32 **b) { uasm_i_mtc0(b, 3, 31, 7); }},
    {"dmfc0", [](u32 **b) { uasm_i_dmfc0(b, 3, 14, 1); }},
    {"dmtc0", [](u32 **b) { uasm_i_dmtc0(b, 3, 9, 6); }},
    {"mfhc0", [](u32 **b) { uasm_i_mfhc0(b, 3, 11, 2); }},
    {"mthc0", [](u32 **b) { uasm_i_mthc0(b, 3, 4, 3); }},
    {"ext", [](u32 **b) { uasm_i_ext(b, 3, 5, 4, 8); }},
    {"ins", [](u32 **b) { uasm_i_ins(b, 3, 5, 4, 8); }},
    {"dins", [](u32 **b) { uasm_i_dins(b, 3, 5, 6, 10); }},
    {"dinsm", [](u32 **b) { uasm_i_dinsm(b, 3, 5, 6, 30); }},
    {"j", [](u32 **b) { uasm_i_j(b, 0x80012340 & 0x0fffffff); }},
    {"jal", [](u32 **b) { uasm_i_jal(b, 0x80012340 & 0x0fffffff); }},
    {"jr", [](u32 **b) { uasm_i_jr(b, 31); }},
    {"jalr", [](u32 **b) { uasm_i_jalr(b, 3, 5); }},
    {"yield", [](u32 **b) { uasm_i_yield(b, 3, 5); }},
    {"wsbh", [](u32 **b) { uasm_i_wsbh(b, 3, 5); }},
    {"divu", [](u32 **b) { uasm_i_divu(b, 3, 5); }},
    {"mfhi", [](u32 **b) { uasm_i_mfhi(b, 3); }},
    {"mflo", [](u32 **b) { uasm_i_mflo(b, 5); }},
    {"lui", [](u32 **b) { uasm_i_lui(b, 3, 0x7fff); }},
    {"sync", [](u32 **b) { uasm_i_sync(b, 0x10); }},
    {"syscall", [](u32 **b) { uasm_i_syscall(b, 0xabcde); }},
    {"wait", [](u32 **b) { uasm_i_wait(b, 0xabd); }},
    {"eret", [](u32 **b) { uasm_i_eret(b); }},
    {"rfe", [](u32 **b) { uasm_i_rfe(b); }},
    {"tlbp", [](u32 **b) { uasm_i_tlbp(b); }},
    {"tlbr", [](u32 **b) { uasm_i_tlbr(b); }},
    {"tlbwi", [](u32 **b) { uasm_i_tlbwi(b); }},
    {"tlbwr", [](u32 **b) { uasm_i_tlbwr(b); }},
    {"nop", [](u32 **b) { uasm_i_nop(b); }},
    {"ehb", [](u32 **b) { uasm_i_ehb(b); }},
};

TEST_F(Uasm, EveryEmitterEncodesAsTheAssemblerDoes)
{
    std::vector<u32> got;
    for (const Emit &e : emitters) {
        u32 word[2] = {0xdeadbeef, 0xdeadbeef};
        u32 *w = word;
        e.emit(&w);
        EXPECT_EQ(w, word + 1) << e.what << " must emit one word";
        EXPECT_EQ(word[1], 0xdeadbeefu) << e.what << " wrote past its word";
        got.push_back(word[0]);
    }
    EXPECT_TRUE(matches_listing("encodings", got.data(), got.size()));
    EXPECT_TRUE(host::warnings.empty()) << host::warnings.front();
}

/* Values just outside a field's range warn and are masked; values at the
 * edge do not warn. */
TEST_F(Uasm, FieldRangesWarnAndMask)
{
    struct Case {
        const char *what;
        std::function<void(u32 **)> emit;
        u32 word;
        const char *warning; /* null: no warning */
    };
    const Case cases[] = {
        {"lui 0x8000 (checked as signed)", [](u32 **b) { uasm_i_lui(b, 3, 0x8000); },
         0x3c038000, "Micro-assembler field overflow\n"},
        {"lui -0x8000", [](u32 **b) { uasm_i_lui(b, 3, -0x8000); }, 0x3c038000, nullptr},
        {"addiu 0x8000", [](u32 **b) { uasm_i_addiu(b, 3, 5, 0x8000); }, 0x24a38000,
         "Micro-assembler field overflow\n"},
        {"andi 0x10000", [](u32 **b) { uasm_i_andi(b, 3, 5, 0x10000); }, 0x30a30000,
         "Micro-assembler field overflow\n"},
        {"register 32", [](u32 **b) { uasm_i_addu(b, 32, 5, 7); }, 0x00a70021,
         "Micro-assembler field overflow\n"},
        {"shift 32", [](u32 **b) { uasm_i_sll(b, 3, 5, 32); }, 0x00051800,
         "Micro-assembler field overflow\n"},
        {"select 8", [](u32 **b) { uasm_i_mfc0(b, 3, 12, 8); }, 0x40036000,
         "Micro-assembler field overflow\n"},
        {"branch +131072", [](u32 **b) { uasm_i_beq(b, 0, 0, 0x20000); }, 0x10008000,
         "Micro-assembler field overflow\n"},
        {"branch +131068", [](u32 **b) { uasm_i_beq(b, 0, 0, 0x1fffc); }, 0x10007fff, nullptr},
        {"branch -131076", [](u32 **b) { uasm_i_bgez(b, 3, -0x20004); }, 0x04617fff,
         "Micro-assembler field overflow\n"},
        {"branch +6", [](u32 **b) { uasm_i_bne(b, 3, 5, 6); }, 0x14650001,
         "Invalid micro-assembler branch target\n"},
        {"code 0x100000", [](u32 **b) { uasm_i_syscall(b, 0x100000); }, 0x0000000c,
         "Micro-assembler field overflow\n"},
    };
    for (const Case &c : cases) {
        host::warnings.clear();
        u32 word = 0;
        u32 *w = &word;
        c.emit(&w);
        EXPECT_EQ(word, c.word) << c.what;
        if (c.warning) {
            ASSERT_EQ(host::warnings.size(), 1u) << c.what;
            EXPECT_EQ(host::warnings[0], c.warning) << c.what;
        } else {
            EXPECT_TRUE(host::warnings.empty()) << c.what;
        }
    }
}

TEST_F(Uasm, UnknownOpcodePanics)
{
    for (int opc : {(int)insn_invalid, (int)insn_count, 1000}) {
        try {
            build_insn(&p, opc, 1, 2, 3);
            ADD_FAILURE() << "no panic for opcode " << opc;
        } catch (const HostPanic &e) {
            EXPECT_EQ(e.msg, "Unsupported Micro-assembler instruction " + std::to_string(opc));
        }
    }
    EXPECT_EQ(p, buf);
}

/* The high and low halves restore the address, the high half absorbing the
 * sign of the low half; LA needs the addiu only for a non-zero low half. */
TEST_F(Uasm, AddressHalvesAndLoadAddress)
{
    const struct {
        u32 addr;
        s32 hi, lo;
        int words;
    } cases[] = {
        {0x80400000, (s32)0xffff8040, 0, 1},   {0x8040a9c0, (s32)0xffff8041, -0x5640, 2},
        {0x80407fff, (s32)0xffff8040, 0x7fff, 2}, {0x80408000, (s32)0xffff8041, -0x8000, 2},
        {0x7fff8000, (s32)0xffff8000, -0x8000, 2}, {0x00001234, 0, 0x1234, 2},
    };
    for (const auto &c : cases) {
        host::warnings.clear();
        const s32 a = (s32)c.addr;
        EXPECT_EQ(uasm_rel_hi(a), c.hi) << std::hex << c.addr;
        EXPECT_EQ(uasm_rel_lo(a), c.lo) << std::hex << c.addr;
        EXPECT_EQ(((u32)uasm_rel_hi(a) << 16) + (u32)uasm_rel_lo(a), c.addr);

        u32 code[2] = {};
        u32 *w = code;
        UASM_i_LA(&w, 4, a);
        ASSERT_EQ(w - code, c.words) << std::hex << c.addr;
        EXPECT_EQ(code[0], 0x3c040000u | ((u32)c.hi & 0xffff));
        if (c.words == 2) {
            EXPECT_EQ(code[1], 0x24840000u | ((u32)c.lo & 0xffff));
        }
        EXPECT_TRUE(host::warnings.empty()) << std::hex << c.addr;
    }
    EXPECT_EQ(uasm_in_compat_space_p(0x80000000), 1);
}

/* Forward and backward branches to labels, a branch whose label lies out of
 * range, and a handler moved to another buffer before resolving. */
TEST_F(Uasm, LabelsAndRelocations)
{
    struct uasm_label labels[8] = {};
    struct uasm_reloc relocs[8] = {};
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    uasm_l_label(&l, p, 1);
    uasm_i_nop(&p);
    uasm_il_bnez(&p, &r, 2, 2); /* forward, 3 words past its delay slot */
    uasm_i_nop(&p);
    uasm_il_b(&p, &r, 1); /* backward, to word 0 */
    uasm_i_nop(&p);
    uasm_l_label(&l, p, 2);
    uasm_il_bltz(&p, &r, 9, 1);
    uasm_il_bbit1(&p, &r, 4, 7, 2); /* backward, 2 words */

    EXPECT_TRUE(uasm_insn_has_bdelay(relocs, buf + 1));
    EXPECT_FALSE(uasm_insn_has_bdelay(relocs, buf + 2));

    /* Copy to another buffer: the relocations follow the code. */
    u32 copy[16] = {};
    uasm_copy_handler(relocs, labels, buf, p, copy);
    uasm_resolve_relocs(relocs, labels);

    EXPECT_EQ(copy[1], 0x14400003u); /* bnez $2, +3 words */
    EXPECT_EQ(copy[3], 0x1000fffcu); /* b -4 words */
    EXPECT_EQ(copy[5], 0x0520fffau); /* bltz $9, -6 words */
    EXPECT_EQ(copy[6], 0xe887fffeu); /* bbit1 $4, 7, -2 words */
    EXPECT_EQ(buf[1], 0x14400000u) << "the original stays unresolved";
    EXPECT_TRUE(host::warnings.empty());

    /* A label out of branch range: warned, offset masked. */
    static u32 far[0x8002];
    u32 *fp = far;
    struct uasm_label fl[2] = {};
    struct uasm_reloc fr[2] = {};
    l = fl;
    r = fr;
    uasm_il_b(&fp, &r, 5);
    uasm_l_label(&l, far + 0x8001, 5); /* 131072 bytes past the delay slot */
    uasm_resolve_relocs(fr, fl);
    ASSERT_EQ(host::warnings.size(), 1u);
    EXPECT_EQ(host::warnings[0], "Micro-assembler field overflow\n");
}

/* Resolving matches every label with the number, so a duplicate label ORs
 * both offsets into the branch; an unknown relocation type panics. */
TEST_F(Uasm, ResolveQuirks)
{
    struct uasm_label labels[4] = {};
    struct uasm_reloc relocs[4] = {};
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    uasm_il_beqz(&p, &r, 3, 4);
    uasm_i_nop(&p);
    uasm_l_label(&l, buf + 2, 4); /* offset 1 */
    uasm_l_label(&l, buf + 3, 4); /* offset 2 */
    uasm_resolve_relocs(relocs, labels);
    EXPECT_EQ(buf[0], 0x10600003u);

    relocs[0].type = R_MIPS_26;
    EXPECT_TRUE(uasm_insn_has_bdelay(relocs, buf));
    try {
        uasm_resolve_relocs(relocs, labels);
        ADD_FAILURE() << "no panic";
    } catch (const HostPanic &e) {
        EXPECT_EQ(e.msg, "Unsupported Micro-assembler relocation 4");
    }
}

/* The vector jump: j within the vector's 256 MB region, else through k0. */
TEST_F(Uasm, VectorJumps)
{
    const u32 vec = 0x80000600;
    u32 *end = uasm_build_vector_jump(p, vec, 0x80012340);
    EXPECT_EQ(end - p, 2);
    end = uasm_build_vector_jump(end, vec, 0x90001234);
    end = uasm_build_vector_jump(end, vec, 0xc0010000);
    EXPECT_TRUE(matches_listing("vector_jump", buf, end - buf));
    EXPECT_TRUE(host::warnings.empty());
}

TEST_F(Uasm, MoveRecordsInRangeOnly)
{
    u32 code[8];
    struct uasm_label labels[4] = {{code + 1, 1}, {code + 5, 2}, {code + 3, 3}, {}};
    struct uasm_reloc relocs[3] = {{code + 2, R_MIPS_PC16, 1}, {code + 6, R_MIPS_PC16, 2}, {}};
    uasm_move_labels(labels, code + 1, code + 5, 2);
    uasm_move_relocs(relocs, code + 2, code + 6, -1);
    EXPECT_EQ(labels[0].addr, code + 3);
    EXPECT_EQ(labels[1].addr, code + 5) << "end is exclusive";
    EXPECT_EQ(labels[2].addr, code + 5);
    EXPECT_EQ(relocs[0].addr, code + 1);
    EXPECT_EQ(relocs[1].addr, code + 6);
}

}  // namespace
