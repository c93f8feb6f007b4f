// The processor model against small programs assembled by clang.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "cpu/core.h"
#include "cpu/cpu.h"
#include "firmware/elf.h"
#include "log.h"
#include "machine.h"

using namespace rov;

namespace {

std::string program(const char *name) { return std::string(PROGRAMS) + "/cpu_" + name + ".elf"; }

struct Guest {
    std::unique_ptr<Machine> m;
    int status = -1;

    explicit Guest(const char *name, MachineConfig cfg = {}, bool go = true)
    {
        cfg.image = program(name);
        if (!cfg.max_insns)
            cfg.max_insns = 50'000'000;
        m = std::make_unique<Machine>(cfg);
        EXPECT_TRUE(m->boot());
        if (go)
            run();
    }
    void run() { status = m->run(); }
    uint32_t sym(const char *s)
    {
        auto a = m->symbol_addr(s);
        EXPECT_TRUE(a.has_value()) << s;
        return a.value_or(0);
    }
    uint32_t word(uint32_t va)
    {
        uint32_t v = 0;
        EXPECT_TRUE(m->cpu().read_virt(0, va, &v, 4));
        return v;
    }
    uint32_t at(const char *s, unsigned i) { return word(sym(s) + 4 * i); }
};

TEST(Cpu, InstructionSemantics)
{
    Guest r("semantics");
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    const uint32_t expect[] = {
        0x80000010, 0xfffffffe, 0x0000000f, 0xffffff80,  // addiu, sra, srl, sllv mod 32
        0xfffffff1, 0xffffffff, 0x00000004, 0xfffdffff,  // mult lo/hi, multu hi, div
        0x00000000, 0xffff0000, 0xfffefff4,              // madd hi/lo, msub
        15,         0xc20,      0xffffffd6,              // clz, clo/clz(0), mul
        0x44332211, 0x11111133, 0x11001111,              // lwr+lwl, lwr 3, lwl 1
        0xc3d40000, 0x0000a1b2,                          // swr+swl at offset 2
        1,          10,         0x500,                   // delay slot, likely, jal slot
        0x909,      0x10,       0,                       // movz/movn, slt/sltu, bltzal
        0xff878766, 0x77,                                // lb/lhu, store into code
    };
    for (unsigned i = 0; i < sizeof expect / sizeof expect[0]; i++)
        EXPECT_EQ(r.at("results", i), expect[i]) << "case " << i;
}

TEST(Cpu, ExceptionEntry)
{
    Guest r("exceptions");
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    struct {
        const char *at;
        uint32_t cause;  // BD, CE and ExcCode
        bool badvaddr;
    } cases[] = {
        {"exc_add", 12 << 2, false},         {"exc_teq", 13 << 2, false},
        {"exc_sys", 8 << 2, false},          {"exc_break", 9 << 2, false},
        {"exc_seb", 10 << 2, false},         {"exc_op3b", 10 << 2, false},
        {"exc_fpu", 1u << 28 | 11 << 2, false}, {"exc_cop2", 2u << 28 | 11 << 2, false},
        {"exc_adel", 4 << 2, true},          {"exc_ades", 5 << 2, true},
        {"exc_branch", 0x80000000u | 8 << 2, false}, {"exc_dbe", 7 << 2, false},
    };
    uint32_t log = r.sym("log");
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].at);
        EXPECT_EQ(r.word(log + 12 * i) & 0xb000007c, cases[i].cause);
        EXPECT_EQ(r.word(log + 12 * i + 4), r.sym(cases[i].at));
        if (cases[i].badvaddr) {
            EXPECT_EQ(r.word(log + 12 * i + 8), r.sym("log") + (i == 8 ? 1 : 3));
        }
    }
}

TEST(Cpu, TlbRefillInvalidModifiedAsidGlobal)
{
    Guest r("tlb");
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    struct {
        unsigned vector;  // 0: refill offset, 1: general
        unsigned code;
        const char *epc;  // nullptr: not checked
        uint32_t badvaddr;
    } cases[] = {
        {0, 2, "tlb_refill", 0x00400000}, {1, 2, "tlb_invalid", 0x00401000},
        {1, 1, "tlb_mod", 0x00400000},    {0, 2, "tlb_asid", 0x00400000},
        {1, 2, nullptr, 0x00c00000},      {1, 4, nullptr, 0x80001000},
        {1, 24, "tlb_dup", 0},
    };
    uint32_t log = r.sym("log");
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(i);
        uint32_t e = log + 24 * i;
        EXPECT_EQ(r.word(e), cases[i].vector);
        EXPECT_EQ((r.word(e + 4) >> 2) & 31, cases[i].code);
        if (cases[i].epc) {
            EXPECT_EQ(r.word(e + 8), r.sym(cases[i].epc));
        }
        if (cases[i].badvaddr) {
            EXPECT_EQ(r.word(e + 12), cases[i].badvaddr);
        }
    }
    // TLB exceptions load EntryHi and Context.BadVPN2 from the address.
    EXPECT_EQ(r.word(log + 16), 0x00400005u);
    EXPECT_EQ(r.word(log + 20), 0x01800000u | (0x00400000u >> 9));
    EXPECT_EQ(r.word(log + 24 * 5 + 8), 0x00800004u);  // the user-mode load
    EXPECT_EQ(r.at("results", 0), 0x22222222u);
    EXPECT_EQ(r.at("results", 1), 1u);
    EXPECT_EQ(r.at("results", 2) & 0x80000000u, 0x80000000u);
    EXPECT_EQ(r.at("results", 3), 0x22222222u);
    EXPECT_EQ(r.at("results", 4), 0x22222222u);
}

// Host pointers cached for a page must go when the entry that made them is
// rewritten, replaced by TLBWR, hidden by a change of ASID, cut from a large
// page into small ones or moved to other pages.
TEST(Cpu, TlbWritesOverUsedPagesReachTheNewFrames)
{
    Guest r("tlbremap");
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    const uint32_t a = 0xaaaa0000, b = 0xbbbb0000;
    const uint32_t expect[] = {a, b, b, a, a, a, 1, a, b, 2, 0xb16b5000, b, 2, a, b, 3};
    for (unsigned i = 0; i < sizeof expect / sizeof expect[0]; i++)
        EXPECT_EQ(r.at("results", i), expect[i]) << "result " << i;
    EXPECT_EQ(r.at("pa", 1), 0u);  // written before the swap
    EXPECT_EQ(r.at("pb", 1), 0x12345678u);  // after it
    EXPECT_EQ(r.at("count", 1), 0x00401000u);  // the last refill's address
}

// The TLB looks up only the entries that can match an address (those of
// its bucket and the large pages). Against a scan of every entry, through
// rewrites that move entries between buckets and page sizes, global
// entries, ASIDs and overlapping entries: the same matches, and every
// entry that matches together with another is marked as possibly doubled.
TEST(Cpu, TlbLookupAgreesWithAFullScan)
{
    Guest r("semantics", {}, false);
    Thread &t = r.m->cpu().impl().th[0];
    uint32_t x = 0x9e3779b9u;
    auto rnd = [&x] {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        return x;
    };
    const uint32_t masks[] = {0, 0, 0, 0, 0x6000, 0x1e000, 0x7fe000, 0x1fffe000};
    unsigned doubled = 0, hit = 0;
    for (unsigned round = 0; round < 20000; round++) {
        unsigned i = rnd() % kTlbEntries;
        uint32_t mask = masks[rnd() % 8];
        // Pages in a 16 MB window, ASIDs 0-3.
        uint32_t hi = (rnd() & 0x00ffffffu & ~(mask | 0x1fffu)) | (rnd() % 4);
        Cpu::Impl::tlb_set(t, i, mask, hi, 0, 0, rnd() % 6 == 0);
        for (unsigned k = 0; k < 4; k++) {
            uint32_t va = rnd() & 0x00ffffffu;
            if (k & 1) {  // near an entry, to hit
                const TlbEntry &e = t.tlb[rnd() % kTlbEntries];
                va = (e.hi & ~(e.mask | 0x1fffu)) | (va & (e.mask | 0x1fffu));
            }
            uint32_t asid = rnd() % 4;
            t.entryhi = (t.entryhi & ~0xffu) | asid;
            uint32_t want = 0;
            for (unsigned j = 0; j < kTlbEntries; j++) {
                const TlbEntry &e = t.tlb[j];
                uint32_t vm = ~(e.mask | 0x1fffu);
                if ((va & vm) == (e.hi & vm) && (e.g || (e.hi & 0xff) == asid))
                    want |= 1u << j;
            }
            ASSERT_EQ(Cpu::Impl::tlb_match(t, va), want) << "round " << round << " va " << va;
            if (want & (want - 1)) {
                ASSERT_EQ(t.tlb_dup & want, want) << "round " << round;
                doubled++;
            }
            hit += want != 0;
        }
    }
    // The mix did exercise hits and doubled entries.
    EXPECT_GT(hit, 20000u);
    EXPECT_GT(doubled, 1000u);
}

TEST(Cpu, IdentityAndUpperMemoryWindow)
{
    MachineConfig cfg;
    cfg.dram0_mb = 512;
    Guest r("ident", cfg);
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    EXPECT_EQ(r.at("results", 0), 0x0002a044u);
    EXPECT_EQ(r.at("results", 1), 0x80000083u);
    EXPECT_EQ(r.at("results", 2), 0x3eab7488u);
    EXPECT_EQ(r.at("results", 3) & 0x40, 0x40u);
    EXPECT_EQ(r.at("results", 4), 0x1ff00000u);
    EXPECT_EQ(r.at("results", 5), 0x10000000u);  // CU1 reads 0
    EXPECT_EQ(r.at("results", 6) >> 31, 0u);     // thread 0
    EXPECT_EQ(r.at("results", 7), 0u);
    EXPECT_EQ(r.at("results", 8), 0x5678u);
    EXPECT_EQ(r.at("results", 9), 0x60u);  // chip registers at 0x90000000 + offset
    uint32_t low, high;
    ASSERT_TRUE(r.m->bus().read(0x10, 4, low));
    ASSERT_TRUE(r.m->bus().read(0x20000010, 4, high));
    EXPECT_EQ(low, 0x1234u);
    EXPECT_EQ(high, 0x5678u);
}

TEST(Cpu, WaitSleepsUntilTheTimerAndTimeSkips)
{
    Guest r("timer");
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    EXPECT_GE(r.at("log", 0), 100000u);
    EXPECT_LT(r.at("log", 0), 100100u);
    EXPECT_EQ(r.at("log", 1) & 0x807c, 0x8000u);  // IP7, code Int
    EXPECT_EQ(r.at("log", 2), r.sym("timer_wait") + 4);
    EXPECT_EQ(r.at("log", 3) & 0x8000, 0u);  // writing Compare clears IP7
    EXPECT_LT(r.m->cpu().retired(0), 200u);
    EXPECT_GE(r.m->cpu().now(), 200000u);  // Count runs at half the clock
}

// Count-down delay loops taken in bulk end exactly where running them
// instruction by instruction would: at any instruction budget, the same
// count and the same registers, whatever the quantum.
TEST(Cpu, CountDownLoopsKeepTheirExactCount)
{
    // li (2) + 4 an iteration; li (2) + 2 an iteration, the last one
    // (a0 = 0) included; then the halt's mtc0, nop and wait.
    const uint64_t loop1_end = 2 + 4 * uint64_t(1000000);
    const uint64_t loop2_start = loop1_end + 2, loop2_end = loop2_start + 2 * uint64_t(500001);
    for (uint64_t quantum : {uint64_t(1), uint64_t(7), uint64_t(1024)}) {
        MachineConfig cfg;
        cfg.quantum = quantum;
        cfg.max_insns = loop2_end + 3;
        Guest r("countdown", cfg);
        EXPECT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
        EXPECT_EQ(r.m->cpu().retired(0), loop2_end + 3);
        EXPECT_EQ(r.m->cpu().gpr(0, 2), 0u);
        EXPECT_EQ(r.m->cpu().gpr(0, 4), 0xffffffffu);
    }
    for (uint64_t budget : {uint64_t(2 + 4 * 1000 + 1), uint64_t(2 + 4 * 777777 + 3), loop1_end - 1}) {
        MachineConfig cfg;
        cfg.max_insns = budget;
        Guest r("countdown", cfg);
        EXPECT_EQ(r.m->stop_reason(), StopReason::Budget);
        EXPECT_EQ(r.m->cpu().retired(0), budget);
        // Past li, each 4 instructions of the loop take one from v0; the
        // addiu is the second of them.
        uint64_t in_loop = budget - 2;
        uint32_t done = uint32_t(in_loop / 4 + (in_loop % 4 >= 2 ? 1 : 0));
        EXPECT_EQ(r.m->cpu().gpr(0, 2), 1000000u - done) << "budget " << budget;
    }
    for (uint64_t in_loop : {uint64_t(1), uint64_t(2), uint64_t(333333), uint64_t(999999)}) {
        MachineConfig cfg;
        cfg.max_insns = loop2_start + in_loop;
        Guest r("countdown", cfg);
        EXPECT_EQ(r.m->stop_reason(), StopReason::Budget);
        EXPECT_EQ(r.m->cpu().retired(0), loop2_start + in_loop);
        // Each iteration's addiu is its second instruction.
        EXPECT_EQ(r.m->cpu().gpr(0, 4), 500000u - uint32_t(in_loop / 2)) << "in loop " << in_loop;
    }
}

TEST(Cpu, WaitWakesOnADeviceLineAtItsEventTime)
{
    Guest r("timer", {}, false);
    r.m->cpu().set_gpr(0, 5, 0x0401);  // IM2, IE: the timer cannot wake it
    Cpu &c = r.m->cpu();
    r.m->events().schedule(1'000'000, [&c] { c.set_irq(0, 2, true); });
    r.run();
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    EXPECT_EQ(r.at("log", 1) & 0x047c, 0x0400u);  // IP2, code Int
    EXPECT_EQ(r.at("log", 2), r.sym("timer_wait") + 4);
    EXPECT_GE(r.at("log", 0), 499'990u);  // Count was zeroed a few cycles in
    EXPECT_LT(r.at("log", 0), 500'100u);
}

TEST(Cpu, RelocatedAndDedicatedVectorsAndErrorEret)
{
    Guest r("vectors", {}, false);
    r.m->core().reloc[0] = 0x80000000u | CoreShared::kRelocEnable;
    r.run();
    ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
    // BEV vector at base + 0x380, general at 0x80000580, refill at
    // 0x80000400, interrupt with Cause.IV at 0x80000600.
    const uint32_t order[] = {1, 3, 2, 4};
    for (unsigned i = 0; i < 4; i++)
        EXPECT_EQ(r.at("log", i), order[i]) << i;
    EXPECT_EQ(r.at("log", 4) & 6, 2u);  // ERET with ERL cleared only ERL
}

TEST(Cpu, FirmwareCallsAreInterceptedWithOrWithoutMemoryThere)
{
    // The firmware's own entry (in DRAM), and one where no memory is.
    for (uint32_t entry : {0u, 0xbfc00100u}) {
        Guest r("fwcall", {}, false);
        Cpu &c = r.m->cpu();
        if (entry) {
            c.set_gpr(0, 6, entry);
            c.add_pc_hook(entry, [&c](unsigned t) {
                c.set_gpr(t, 2, 0x600d);
                c.set_pc(t, c.gpr(t, 31));
            });
        }
        r.run();
        ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
        // The firmware refuses a call without a request with an error status.
        if (entry)
            EXPECT_EQ(r.at("result", 0), 0x600du);
        else
            EXPECT_LT(int32_t(r.at("result", 0)), 0);
    }
}

MachineConfig smp_config()
{
    MachineConfig cfg;
    cfg.trace = "insn";
    cfg.trace_range = "1-0";  // hash every instruction, print none
    return cfg;
}

TEST(Cpu, LlScAcrossThreadsAndDeterminism)
{
    uint64_t hash[2], retired[2];
    for (int k = 0; k < 2; k++) {
        Guest r("smp", smp_config(), false);
        r.m->core().reloc[1] = 0x80100000u | CoreShared::kRelocEnable;
        r.run();
        ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
        EXPECT_EQ(r.at("counter", 0), 40000u);
        EXPECT_EQ(r.at("who", 0) >> 31, 0u);
        EXPECT_EQ(r.at("who", 1) >> 31, 1u);
        hash[k] = r.m->cpu().impl().trace_hash;
        retired[k] = r.m->cpu().retired(0) + r.m->cpu().retired(1);
    }
    EXPECT_EQ(hash[0], hash[1]);
    EXPECT_EQ(retired[0], retired[1]);
}

TEST(Cpu, QuantumSetsTheInterleavingAndKeepsLlScExact)
{
    // Every quantum, down to one instruction per turn, keeps the count
    // exact; different quanta interleave the threads differently.
    uint64_t hash[3];
    const uint64_t quanta[3] = {1, 7, 1024};
    for (int k = 0; k < 3; k++) {
        MachineConfig cfg = smp_config();
        cfg.quantum = quanta[k];
        Guest r("smp", cfg, false);
        r.m->core().reloc[1] = 0x80100000u | CoreShared::kRelocEnable;
        r.run();
        ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
        EXPECT_EQ(r.at("counter", 0), 40000u) << "quantum " << quanta[k];
        hash[k] = r.m->cpu().impl().trace_hash;
    }
    EXPECT_NE(hash[0], hash[1]);
    EXPECT_NE(hash[1], hash[2]);
}

TEST(Cpu, StoreConditionalFailsAfterTheOtherThreadStores)
{
    Guest r("semantics", {}, false);
    Cpu &c = r.m->cpu();
    Cpu::Impl &ci = c.impl();
    c.start_thread(1, 0x80001000);
    uint32_t va = r.sym("scratch") & ~63u;  // the start of its line
    uint32_t v;
    ci.th[0].status = ci.th[1].status = 0x10000000;
    ci.update_key(ci.th[0]);
    ci.update_key(ci.th[1]);
    ASSERT_TRUE(ci.ll_op(ci.th[0], va, v));
    ASSERT_TRUE(ci.store_slow(ci.th[1], va + 60, 4, 1));  // same 64-byte line
    bool ok = true;
    ASSERT_TRUE(ci.sc_op(ci.th[0], va, 5, ok));
    EXPECT_FALSE(ok);
    ASSERT_TRUE(ci.ll_op(ci.th[0], va, v));
    ASSERT_TRUE(ci.store_slow(ci.th[1], va + 64, 4, 1));  // the next line
    ASSERT_TRUE(ci.sc_op(ci.th[0], va, 5, ok));
    EXPECT_TRUE(ok);
}

// A thread that raises the other thread's interrupt through Cause runs on
// for a short grace (both threads issue on the core), so a lock held
// around the write is released before the other thread takes it; the
// interrupt is still taken within a few dozen instructions, not a turn.
TEST(Cpu, CrossThreadInterruptLetsTheWriterRunOnBriefly)
{
    for (uint64_t quantum : {uint64_t(300), uint64_t(1024), uint64_t(4096)}) {
        MachineConfig cfg = smp_config();
        cfg.quantum = quantum;
        Guest r("ipi", cfg, false);
        r.m->core().reloc[1] = 0x80100000u | CoreShared::kRelocEnable;
        r.run();
        ASSERT_EQ(r.m->stop_reason(), StopReason::PowerOff) << r.m->stop_detail();
        EXPECT_EQ(r.at("done", 0), 1u) << "quantum " << quantum;
        // Four instructions a count: 64 instructions of grace give 16.
        EXPECT_GE(r.at("seen", 0), 8u) << "quantum " << quantum;
        EXPECT_LE(r.at("seen", 0), 22u) << "quantum " << quantum;
    }
}

TEST(Cpu, SoftwareInterruptLatchIsSharedAndCrossed)
{
    Guest r("semantics", {}, false);
    Cpu &c = r.m->cpu();
    c.start_thread(1, 0x80001000);
    c.set_cp0(0, 13, 0, 0x200);  // thread 0 raises SW1
    EXPECT_EQ(c.cp0(0, 13, 0) & 0x300, 0u);
    EXPECT_EQ(c.cp0(1, 13, 0) & 0x300, 0x200u);
    c.set_cp0(0, 13, 0, 0);  // reads 0 there, so writing 0 changes nothing
    EXPECT_EQ(c.cp0(1, 13, 0) & 0x300, 0x200u);
    c.set_cp0(1, 13, 0, 0x100);  // thread 1 clears SW1, raises SW0
    EXPECT_EQ(c.cp0(1, 13, 0) & 0x300, 0u);
    EXPECT_EQ(c.cp0(0, 13, 0) & 0x300, 0x100u);
}

TEST(Loader, MalformedImagesAreRefused)
{
    // A minimal valid header: ELF32, little endian, executable, MIPS.
    std::vector<uint8_t> good(52 + 32, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(good.data(), ident, sizeof ident);
    auto put16 = [](std::vector<uint8_t> &b, size_t o, uint16_t v) { std::memcpy(&b[o], &v, 2); };
    auto put32 = [](std::vector<uint8_t> &b, size_t o, uint32_t v) { std::memcpy(&b[o], &v, 4); };
    put16(good, 16, 2);           // executable
    put16(good, 18, 8);           // MIPS
    put32(good, 24, 0x80001000);  // entry
    put32(good, 28, 52);          // program headers
    put16(good, 42, 32);
    put16(good, 44, 1);
    put32(good, 52, 1);            // PT_LOAD
    put32(good, 56, 0);            // offset
    put32(good, 60, 0x80001000);   // vaddr
    put32(good, 68, 52 + 32);      // filesz
    put32(good, 72, 0x1000);       // memsz
    ElfImage img;
    std::string err;
    ASSERT_TRUE(elf_parse(good.data(), good.size(), img, err)) << err;
    EXPECT_EQ(img.entry, 0x80001000u);

    struct {
        const char *what;
        size_t off;
        uint32_t value;
        unsigned width;
    } bad[] = {
        {"magic", 1, 'X', 1},          {"64-bit", 4, 2, 1},
        {"big endian", 5, 2, 1},       {"machine", 18, 3, 2},
        {"relocatable", 16, 1, 2},     {"headers past the end", 28, 0xfffffff0, 4},
        {"segment past the end", 56, 0x1000, 4}, {"filesz above memsz", 68, 0x2000, 4},
        {"no loadable segment", 52, 6, 4},
    };
    for (auto &b : bad) {
        std::vector<uint8_t> f = good;
        if (b.width == 1)
            f[b.off] = uint8_t(b.value);
        else if (b.width == 2)
            put16(f, b.off, uint16_t(b.value));
        else
            put32(f, b.off, b.value);
        EXPECT_FALSE(elf_parse(f.data(), f.size(), img, err)) << b.what;
    }
    for (size_t n = 0; n < good.size(); n++)
        EXPECT_FALSE(elf_parse(good.data(), n, img, err)) << "truncated to " << n;

    // A segment outside the kernel segments, or beyond DRAM, is not placed.
    Bus bus(1 << 20);
    ElfImage user;
    user.segments.push_back({0x00400000, 16, {}});
    EXPECT_FALSE(elf_place(bus, user, err));
    ElfImage big;
    big.segments.push_back({0x80000000, 2 << 20, {}});
    EXPECT_FALSE(elf_place(bus, big, err));
}

TEST(Cpu, BadGuestBehaviourStopsWithAReport)
{
    log_set_quiet(true);
    struct {
        uint32_t mode;
        StopReason why;
        int status;
    } cases[] = {{0, StopReason::Budget, 2}, {1, StopReason::GuestFault, 3}};
    for (auto &k : cases) {
        MachineConfig cfg;
        cfg.max_insns = 100000;
        Guest r("runaway", cfg, false);
        r.m->cpu().set_gpr(0, 5, k.mode);
        testing::internal::CaptureStderr();
        r.run();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.m->stop_reason(), k.why);
        EXPECT_EQ(r.status, k.status);
        EXPECT_NE(err.find("thread 0: pc"), std::string::npos) << err;
    }
    log_set_quiet(false);
}

}  // namespace
