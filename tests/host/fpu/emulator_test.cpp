// The FP instruction emulator fed with instruction words in a small fake
// user address space: code at 0x00400000, a stack below 0x7fff0000.
#include <asm/fpu_emulator.h>
#include <asm/ieee754.h>

#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace
{

constexpr u32 CODE = 0x00400000, STACK_TOP = 0x7fff0000, STACK_SIZE = 0x10000;

struct user_memory {
    std::map<u32, u32> words;
    bool mapped(u32 a) const
    {
        return (a >= CODE && a < CODE + 0x10000) || (a >= STACK_TOP - STACK_SIZE && a < STACK_TOP);
    }
} mem;
int sigbus_forced;
u32 flushed_at;

} // namespace

extern "C" {
bool fpu_emu_access_ok(u32 addr, u32 size)
{
    return size <= 0x80000000u && addr <= 0x80000000u - size;
}
int fpu_emu_get_user(u32 *val, u32 addr)
{
    if (!mem.mapped(addr) || (addr & 3))
        return -14;
    *val = mem.words[addr];
    return 0;
}
int fpu_emu_put_user(u32 val, u32 addr)
{
    if (!mem.mapped(addr) || (addr & 3))
        return -14;
    mem.words[addr] = val;
    return 0;
}
void fpu_emu_flush_sigtramp(u32 addr)
{
    flushed_at = addr;
}
void fpu_emu_force_sigbus(void)
{
    sigbus_forced++;
}
void fpu_emu_cond_resched(void) {}
unsigned int fpu_emu_cpu(void)
{
    return 1;
}
u32 fpu_emu_fpu_id(void)
{
    return 0x30000;
}
u32 fpu_emu_fpu_msk31(void)
{
    return 0;
}
}

namespace
{

// Instruction encoders.
enum { S = 0x10, D = 0x11, W = 0x14, L = 0x15 };
u32 cop1(u32 fmt, u32 ft, u32 fs, u32 fd, u32 fn)
{
    return 0x11u << 26 | fmt << 21 | ft << 16 | fs << 11 | fd << 6 | fn;
}
u32 cop1r(u32 sub, u32 rt, u32 fs)
{
    return 0x11u << 26 | sub << 21 | rt << 16 | fs << 11;
}
u32 mtc1(u32 rt, u32 fs)
{
    return cop1r(4, rt, fs);
}
u32 mfc1(u32 rt, u32 fs)
{
    return cop1r(0, rt, fs);
}
u32 ctc1(u32 rt, u32 cr)
{
    return cop1r(6, rt, cr);
}
u32 cfc1(u32 rt, u32 cr)
{
    return cop1r(2, rt, cr);
}
u32 bc1(u32 cc, bool tf, bool likely, s16 off)
{
    return 0x11u << 26 | 8u << 21 | (cc << 2 | likely << 1 | tf) << 16 | (u16)off;
}
u32 itype(u32 opc, u32 rs, u32 rt, s16 imm)
{
    return opc << 26 | rs << 21 | rt << 16 | (u16)imm;
}
u32 addiu(u32 rt, u32 rs, s16 imm)
{
    return itype(9, rs, rt, imm);
}
u32 movci(u32 rd, u32 rs, u32 cc, bool tf)
{
    return rs << 21 | cc << 18 | tf << 16 | rd << 11 | 1;
}

constexpr u64 ONE = 0x3ff0000000000000ull, TWO = 0x4000000000000000ull,
              THREE = 0x4008000000000000ull;
constexpr u64 DINF = 0x7ff0000000000000ull;
constexpr u32 EN_ZERODIV = FPU_EX_ZERODIV << FPU_CSR_ENABLE_SHIFT;
constexpr int SIGILL_ = 4, SIGFPE_ = 8, SIGBUS_ = 10, SIGSEGV_ = 11;

class emulator : public ::testing::Test
{
  protected:
    pt_regs regs{};
    mips_fpu_struct ctx{};
    u32 fault = 0;

    void SetUp() override
    {
        mem.words.clear();
        memset(fpuemustats, 0, sizeof fpuemustats);
        sigbus_forced = 0;
        flushed_at = 0;
        regs = {};
        ctx = {};
        fault = 0;
        regs.cp0_epc = CODE;
        regs.regs[29] = STACK_TOP - 0x100 + 4; // frame rounds down to 8
    }
    void load(std::initializer_list<u32> code, u32 at = CODE)
    {
        for (u32 w : code) {
            mem.words[at] = w;
            at += 4;
        }
    }
    int run(int has_fpu = 0) { return fpu_emulator_cop1Handler(&regs, &ctx, has_fpu, &fault); }
    u32 sreg(int n) const { return (n & 1) ? (u32)(ctx.fpr[n - 1] >> 32) : (u32)ctx.fpr[n]; }
    u64 stat(const char *name)
    {
        for (const auto &s : fpuemu_stat_names)
            if (!strcmp(s.name, name)) {
                u64 v = 0;
                for (const auto &cpu : fpuemustats)
                    v += *(const u32 *)((const char *)&cpu + s.offset);
                return v;
            }
        ADD_FAILURE() << "no counter " << name;
        return 0;
    }
};

TEST_F(emulator, RunOfArithmeticEndsAtFirstIntegerInstruction)
{
    ctx.fpr[0] = ONE;
    ctx.fpr[2] = TWO;
    load({cop1(D, 2, 0, 4, 0),  // add.d f4, f0, f2   = 3
          0,                    // nop
          cop1(D, 2, 4, 6, 2),  // mul.d f6, f4, f2   = 6
          cop1(D, 4, 6, 8, 3),  // div.d f8, f6, f4   = 2
          cop1(D, 0, 8, 10, 4), // sqrt.d f10, f8
          addiu(2, 0, 1)});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(regs.cp0_epc, CODE + 20);
    EXPECT_EQ(ctx.fpr[4], THREE);
    EXPECT_EQ(ctx.fpr[6], 0x4018000000000000ull);
    EXPECT_EQ(ctx.fpr[8], TWO);
    EXPECT_EQ(ctx.fpr[10], 0x3ff6a09e667f3bcdull);
    EXPECT_EQ(ctx.fcr31,
              (FPU_EX_INEXACT << FPU_CSR_CAUSE_SHIFT) | (FPU_EX_INEXACT << FPU_CSR_FLAG_SHIFT));
    EXPECT_EQ(stat("emulated"), 4u);
    EXPECT_EQ(stat("cp1ops"), 4u);
    EXPECT_EQ(stat("ieee754_inexact"), 1u);

    // With a hardware FPU handing over, exactly one instruction runs.
    regs.cp0_epc = CODE;
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(regs.cp0_epc, CODE + 4);
}

// Division by zero with the enable clear and set; the other exceptions by
// their enables.
TEST_F(emulator, EnabledExceptionLeavesDestinationAndEpc)
{
    struct {
        const char *what;
        u32 insn, fcr31;
        u64 fs, ft;
        int sig;
        u64 fd;
        u32 fcr31_after;
    } cases[] = {
        {"div0 disabled", cop1(D, 2, 0, 4, 3), 0, ONE, 0, 0, DINF, 0x8000 | 0x20},
        {"div0 enabled", cop1(D, 2, 0, 4, 3), EN_ZERODIV, ONE, 0, SIGFPE_, 0x1234,
         EN_ZERODIV | 0x8000 | 0x20},
        {"invalid enabled", cop1(D, 2, 0, 4, 3), 0x800, 0, 0, SIGFPE_, 0x1234,
         0x800 | 0x10000 | 0x40},
        {"inexact disabled, old causes cleared", cop1(D, 2, 0, 4, 3), 0x3f000, ONE, THREE, 0,
         0x3fd5555555555555ull, 0x1000 | 0x4},
        {"overflow enabled", cop1(D, 2, 0, 4, 2), 0x200, 0x7fefffffffffffffull, TWO, SIGFPE_,
         0x1234, 0x200 | 0x5000 | 0x14},
        {"c.ngt signalling invalid enabled", cop1(D, 2, 0, 0, 0x3f), 0x800, DINF | 1, ONE, SIGFPE_,
         0x1234, 0x800 | 0x10000 | 0x40},
        {"mov.d keeps flags, clears causes", cop1(D, 0, 0, 4, 6), 0x3f07c, ONE, 0, 0, ONE, 0x7c},
    };
    for (const auto &c : cases) {
        SetUp();
        ctx.fcr31 = c.fcr31;
        ctx.fpr[0] = c.fs;
        ctx.fpr[2] = c.ft;
        ctx.fpr[4] = 0x1234;
        load({c.insn, addiu(2, 0, 1)});
        EXPECT_EQ(run(), c.sig) << c.what;
        EXPECT_EQ(regs.cp0_epc, c.sig ? CODE : CODE + 4) << c.what;
        EXPECT_EQ(ctx.fpr[4], c.fd) << c.what;
        EXPECT_EQ(ctx.fcr31, c.fcr31_after) << c.what;
    }
}

TEST_F(emulator, ControlRegisters)
{
    // CTC1 of a cause together with its enable traps with EPC on the CTC1.
    regs.regs[8] = 0x8000 | EN_ZERODIV;
    load({ctc1(8, 31)});
    EXPECT_EQ(run(), SIGFPE_);
    EXPECT_EQ(regs.cp0_epc, CODE);
    EXPECT_EQ(ctx.fcr31, 0x8000u | EN_ZERODIV);

    struct {
        u32 cr, fcr31_before, value, fcr31_after;
    } writes[] = {
        {31, 0, 0xffffffff & ~0x3f000u, 0xffffffff & ~0x3f000u},
        {25, 0x00800003, 0xaa, 0xaa000003},       // FCCR: cc1, 3, 5, 7
        {26, 0x0000007c, 0x0003f07c, 0x0003f07c}, // FEXR
        {28, 0x01000f83, 0x00000001, 0x00000001}, // FENR clears FS and enables
        {28, 0, 0x00000f86, 0x01000f82},          // FENR sets FS from bit 2
        {5, 0x12, 0xffffffff, 0x12},              // others ignored
    };
    for (const auto &w : writes) {
        SetUp();
        ctx.fcr31 = w.fcr31_before;
        regs.regs[8] = w.value;
        load({ctc1(8, w.cr), addiu(2, 0, 1)});
        EXPECT_EQ(run(), 0) << w.cr;
        EXPECT_EQ(ctx.fcr31, w.fcr31_after) << w.cr;
    }

    struct {
        u32 cr, want;
    } reads[] = {{0, 0x30000}, {31, 0xfe83f0ff}, {25, 0xff}, {26, 0x3f07c}, {28, 0x83 | 4}, {1, 0}};
    for (const auto &r : reads) {
        SetUp();
        ctx.fcr31 = 0xfe83f0ff | FPU_CSR_FS;
        ctx.fcr31 &= ~FPU_CSR_FS;
        ctx.fcr31 |= r.cr == 28 ? FPU_CSR_FS : 0;
        load({cfc1(9, r.cr), cfc1(0, r.cr), addiu(2, 0, 1)});
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(regs.regs[9], r.cr == 31 ? ctx.fcr31 : r.want) << r.cr;
        EXPECT_EQ(regs.regs[0], 0u);
    }
}

TEST_F(emulator, InstructionsOutsideTheIsaAreIllegal)
{
    struct {
        const char *what;
        u32 insn;
    } cases[] = {
        {"mfhc1", cop1r(3, 8, 0)},
        {"mthc1", cop1r(7, 8, 0)},
        {"dmfc1", cop1r(1, 8, 0)},
        {"dmtc1", cop1r(5, 8, 0)},
        {"cop1x madd.d", 0x13u << 26 | 2 << 21 | 0 << 16 | 4 << 11 | 6 << 6 | 0x21},
        {"recip.d", cop1(D, 0, 0, 4, 0x15)},
        {"rsqrt.s", cop1(S, 0, 0, 4, 0x16)},
        {"add.l", cop1(L, 0, 0, 4, 0)},
        {"cvt.d.l", cop1(L, 0, 0, 4, 0x21)},
        {"cvt.l.d", cop1(D, 0, 0, 4, 0x25)},
        {"round.l.d", cop1(D, 0, 0, 4, 0x08)},
        {"cvt.s.s", cop1(S, 0, 0, 4, 0x20)},
        {"cvt.d.d", cop1(D, 0, 0, 4, 0x21)},
        {"add.w", cop1(W, 0, 0, 4, 0)},
        {"integer add", addiu(2, 0, 1)},
    };
    for (const auto &c : cases) {
        SetUp();
        ctx.fpr[4] = 0x1234;
        load({c.insn});
        EXPECT_EQ(run(), SIGILL_) << c.what;
        EXPECT_EQ(regs.cp0_epc, CODE) << c.what;
        EXPECT_EQ(ctx.fpr[4], 0x1234u) << c.what;
    }
}

TEST_F(emulator, SingleRegistersAndConversions)
{
    regs.regs[8] = 0x40200000; // 2.5f
    regs.regs[9] = 0xc0200000; // -2.5f
    regs.regs[10] = (u32)-7;
    load({mtc1(8, 0), mtc1(9, 1), mtc1(10, 3), cop1(S, 0, 0, 4, 0x0c), // round.w.s f4, f0  -> 2
          cop1(S, 0, 1, 5, 0x0d),                                      // trunc.w.s f5, f1  -> -2
          cop1(S, 0, 0, 6, 0x0e),                                      // ceil.w.s f6, f0   -> 3
          cop1(S, 0, 1, 7, 0x0f),                                      // floor.w.s f7, f1  -> -3
          cop1(S, 0, 1, 8, 0x24),   // cvt.w.s f8, f1 (RM up) -> -2
          cop1(W, 0, 3, 14, 0x21),  // cvt.d.w f14, f3  -> -7.0
          cop1(W, 0, 3, 9, 0x20),   // cvt.s.w f9, f3   -> -7.0f
          cop1(S, 0, 0, 12, 0x21),  // cvt.d.s f12, f0
          cop1(D, 0, 12, 11, 0x20), // cvt.s.d f11, f12
          mfc1(11, 1), addiu(2, 0, 1)});
    ctx.fcr31 = FPU_CSR_RU;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ctx.fpr[0], 0xc020000040200000ull) << "f1 is the high word of slot 0";
    EXPECT_EQ(sreg(4), 2u);
    EXPECT_EQ(sreg(5), (u32)-2);
    EXPECT_EQ(sreg(6), 3u);
    EXPECT_EQ(sreg(7), (u32)-3);
    EXPECT_EQ(sreg(8), (u32)-2);
    EXPECT_EQ(ctx.fpr[14], 0xc01c000000000000ull);
    EXPECT_EQ(sreg(9), 0xc0e00000u);
    EXPECT_EQ(ctx.fpr[12], 0x4004000000000000ull);
    EXPECT_EQ(sreg(11), 0x40200000u);
    EXPECT_EQ(regs.regs[11], 0xc0200000u);
    EXPECT_EQ(ctx.fcr31 & FPU_CSR_RM, (u32)FPU_CSR_RU) << "RM restored after round.w";
    EXPECT_EQ(regs.cp0_epc, CODE + 13 * 4);
}

TEST_F(emulator, ComparesAndConditionalMoves)
{
    ctx.fpr[0] = ONE;
    ctx.fpr[2] = TWO;
    ctx.fpr[6] = THREE;
    regs.regs[8] = 0x11;
    regs.regs[9] = 0x22;
    regs.regs[10] = 0;
    load({cop1(D, 2, 0, 3 << 2, 0x3c),      // c.lt.d cc3, f0, f2: true
          cop1(D, 0, 2, 2 << 2, 0x32),      // c.eq.d cc2, f2, f0: false
          movci(11, 8, 3, true),            // movt r11, r8, cc3: moves
          movci(12, 9, 2, true),            // movt r12, r9, cc2: does not
          cop1(D, 3 << 2 | 1, 6, 8, 0x11),  // movt.d f8, f6, cc3: moves
          cop1(D, 2 << 2 | 1, 6, 10, 0x11), // movt.d f10, f6, cc2: does not
          cop1(D, 10, 6, 12, 0x12),         // movz.d f12, f6, r10 (0): moves
          cop1(D, 10, 6, 14, 0x13),         // movn.d f14, f6, r10: does not
          addiu(2, 0, 1)});
    regs.regs[12] = 0x99;
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ctx.fcr31, 0x08000000u) << "condition code 3 only";
    EXPECT_EQ(regs.regs[11], 0x11u);
    EXPECT_EQ(regs.regs[12], 0x99u);
    EXPECT_EQ(ctx.fpr[8], THREE);
    EXPECT_EQ(ctx.fpr[10], 0u);
    EXPECT_EQ(ctx.fpr[12], THREE);
    EXPECT_EQ(ctx.fpr[14], 0u);
}

TEST_F(emulator, LoadsAndStores)
{
    regs.regs[4] = STACK_TOP - 0x40;
    mem.words[STACK_TOP - 0x40] = 0x11111111;
    mem.words[STACK_TOP - 0x3c] = 0x22222222;
    load({itype(0x35, 4, 2, 0),  // ldc1 f2, 0(r4)
          itype(0x31, 4, 5, 4),  // lwc1 f5, 4(r4)
          itype(0x3d, 4, 2, -8), // sdc1 f2, -8(r4)
          itype(0x39, 4, 5, 8),  // swc1 f5, 8(r4)
          addiu(2, 0, 1)});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(ctx.fpr[2], 0x2222222211111111ull);
    EXPECT_EQ(sreg(5), 0x22222222u);
    EXPECT_EQ(mem.words[STACK_TOP - 0x48], 0x11111111u);
    EXPECT_EQ(mem.words[STACK_TOP - 0x44], 0x22222222u);
    EXPECT_EQ(mem.words[STACK_TOP - 0x38], 0x22222222u);
    EXPECT_EQ(stat("loads"), 2u);
    EXPECT_EQ(stat("stores"), 2u);

    struct {
        const char *what;
        u32 insn, base;
        int sig;
        u32 addr;
    } faults[] = {
        {"lwc1 kernel address", itype(0x31, 4, 0, 0), 0x80000000, SIGBUS_, 0x80000000},
        {"sdc1 straddling the user end", itype(0x3d, 4, 0, 0), 0x7ffffffc, SIGBUS_, 0x7ffffffc},
        {"ldc1 unmapped", itype(0x35, 4, 0, 16), 0x10000000, SIGSEGV_, 0x10000010},
        {"swc1 unmapped", itype(0x39, 4, 0, -4), 0x10000000, SIGSEGV_, 0x0ffffffc},
    };
    for (const auto &f : faults) {
        SetUp();
        ctx.fpr[0] = 0x1234;
        regs.regs[4] = f.base;
        load({f.insn});
        EXPECT_EQ(run(), f.sig) << f.what;
        EXPECT_EQ(fault, f.addr) << f.what;
        EXPECT_EQ(regs.cp0_epc, CODE) << f.what;
        EXPECT_EQ(ctx.fpr[0], 0x1234u) << f.what;
    }

    // An instruction fetch that fails: SIGBUS, counted, no address.
    SetUp();
    regs.cp0_epc = 0x20000000;
    fault = 0;
    EXPECT_EQ(run(), SIGBUS_);
    EXPECT_EQ(fault, 0u);
    EXPECT_EQ(stat("errors"), 1u);
}

// BC1 forms by condition: taken, not taken, likely not taken (skips the
// slot); an FP delay slot is emulated in the same pass.
TEST_F(emulator, FloatingPointBranches)
{
    struct {
        const char *what;
        bool cc_set, tf, likely;
        u32 epc_after; // where the run stops: an addiu
        bool slot_ran;
    } cases[] = {
        {"bc1t taken", true, true, false, CODE + 0x20, true},
        {"bc1f taken", false, false, false, CODE + 0x20, true},
        {"bc1t not taken", false, true, false, CODE + 8, true},
        {"bc1tl not taken skips slot", false, true, true, CODE + 8, false},
        {"bc1fl taken", false, false, true, CODE + 0x20, true},
    };
    for (const auto &c : cases) {
        SetUp();
        ctx.fcr31 = c.cc_set ? 0x40000000 : 0; // cc 6
        ctx.fpr[0] = ONE;
        load({bc1(6, c.tf, c.likely, 7), // target CODE + 4 + 28
              cop1(D, 0, 0, 2, 0),       // slot: add.d f2, f0, f0
              addiu(2, 0, 1)});
        load({addiu(3, 0, 1)}, CODE + 0x20);
        EXPECT_EQ(run(), 0) << c.what;
        EXPECT_EQ(regs.cp0_epc, c.epc_after) << c.what;
        EXPECT_EQ(ctx.fpr[2], c.slot_ran ? TWO : 0) << c.what;
        EXPECT_EQ(regs.cp0_cause & CAUSEF_BD, 0u) << c.what;
    }

    // A branch in a delay slot is illegal.
    SetUp();
    ctx.fcr31 = 0x800000;
    load({bc1(0, true, false, 4), bc1(0, true, false, 4)});
    EXPECT_EQ(run(), SIGILL_);
    EXPECT_EQ(regs.cp0_epc, CODE);
}

// A taken BC1T whose slot is an integer add: the add runs from a trampoline
// on the stack, whose break brings the task to the branch target.
TEST_F(emulator, DelaySlotTrampoline)
{
    ctx.fcr31 = FPU_CSR_COND;
    const u32 slot = addiu(5, 5, 3);
    load({bc1(0, true, false, 15), slot});
    EXPECT_EQ(run(), 0);
    const u32 fr = (regs.regs[29] - 16) & ~7u;
    EXPECT_EQ(regs.cp0_epc, fr);
    EXPECT_EQ(flushed_at, fr);
    EXPECT_EQ(mem.words[fr], slot);
    EXPECT_EQ(mem.words[fr + 4], 0x0202000du);
    EXPECT_EQ(mem.words[fr + 8], 0x0000bd36u);
    EXPECT_EQ(mem.words[fr + 12], CODE + 4 + 60);
    EXPECT_EQ(regs.cp0_cause & CAUSEF_BD, 0u);

    // The program runs the add natively and hits the break.
    regs.cp0_epc = fr + 4;
    EXPECT_EQ(do_dsemulret(&regs), 1);
    EXPECT_EQ(regs.cp0_epc, CODE + 4 + 60);
    EXPECT_EQ(stat("ds_emul"), 1u);

    // A frame with a wrong cookie is not a return; the break stays a trap.
    mem.words[fr + 8] = 0xbd37;
    regs.cp0_epc = fr + 4;
    EXPECT_EQ(do_dsemulret(&regs), 0);
    EXPECT_EQ(regs.cp0_epc, fr + 4);
    EXPECT_EQ(stat("errors"), 1u);

    // No room on the stack: SIGBUS with EPC back on the branch.
    SetUp();
    ctx.fcr31 = FPU_CSR_COND;
    regs.regs[29] = 0x20000000;
    load({bc1(0, true, false, 15), slot});
    EXPECT_EQ(run(), SIGBUS_);
    EXPECT_EQ(regs.cp0_epc, CODE);

    // A NOP in the slot needs no trampoline.
    SetUp();
    ctx.fcr31 = FPU_CSR_COND;
    load({bc1(0, true, false, -1), 0});
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(regs.cp0_epc, CODE);
}

// A trap from a delay slot: the branch at EPC decides where to continue and
// writes its link register; the FP instruction in its slot is emulated.
TEST_F(emulator, TrapInDelaySlotFollowsTheBranch)
{
    struct {
        const char *what;
        u32 branch;
        u32 contpc;
        u32 link_reg, link;
    } cases[] = {
        {"beq taken", itype(4, 8, 8, 3), CODE + 16, 0, 0},
        {"bne not taken", itype(5, 8, 8, 3), CODE + 8, 0, 0},
        {"bgtz taken", itype(7, 9, 0, 3), CODE + 16, 0, 0},
        {"bltzal not taken links", itype(1, 9, 0x10, 3), CODE + 8, 31, CODE + 8},
        {"bgezal taken links", itype(1, 9, 0x11, 3), CODE + 16, 31, CODE + 8},
        {"jal", 3u << 26 | ((CODE + 0x40) >> 2), CODE + 0x40, 31, CODE + 8},
        {"jalr", 10u << 21 | 7u << 11 | 9, CODE + 0x80, 7, CODE + 8},
        {"jr", 10u << 21 | 8, CODE + 0x80, 0, 0},
    };
    for (const auto &c : cases) {
        SetUp();
        regs.regs[8] = 5;
        regs.regs[9] = 1;
        regs.regs[10] = CODE + 0x80;
        regs.cp0_cause = CAUSEF_BD;
        ctx.fpr[0] = ONE;
        load({c.branch, cop1(D, 0, 0, 2, 0)});
        EXPECT_EQ(run(1), 0) << c.what;
        EXPECT_EQ(regs.cp0_epc, c.contpc) << c.what;
        EXPECT_EQ(ctx.fpr[2], TWO) << c.what;
        EXPECT_EQ(regs.cp0_cause, 0u) << c.what;
        if (c.link_reg)
            EXPECT_EQ(regs.regs[c.link_reg], c.link) << c.what;
    }

    // Not a branch after all: BD is dropped and the word itself is emulated.
    SetUp();
    regs.cp0_cause = CAUSEF_BD;
    ctx.fpr[0] = ONE;
    load({cop1(D, 0, 0, 2, 0)});
    EXPECT_EQ(run(1), 0);
    EXPECT_EQ(ctx.fpr[2], TWO);
    EXPECT_EQ(regs.cp0_epc, CODE + 4);
}

} // namespace
