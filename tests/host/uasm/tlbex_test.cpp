/* The TLB handlers and the page-directory set-up routine: the words written
 * for the RMIPS4380 and its variants against the expected listings, and
 * what the handlers do when run against page tables. */
#include "host_env.h"
#include "listing.h"
#include "mini_cpu.h"

#include <asm/pgtable.h>
#include <asm/tlbex.h>

namespace {

u32 *setup_slot()
{
    return reinterpret_cast<u32 *>(&tlbmiss_handler_setup_pgd);
}

/* The slot holds the listing and zeros after it. */
::testing::AssertionResult slot_holds(const std::string &name, const u32 *start, const u32 *end)
{
    const size_t n = load_listing(name).size();
    if (n > (size_t)(end - start))
        return ::testing::AssertionFailure() << name << " is longer than its slot";
    auto res = matches_listing(name, start, n);
    if (!res)
        return res;
    for (const u32 *w = start + n; w < end; w++)
        if (*w)
            return ::testing::AssertionFailure()
                   << name << ": word " << (w - start) << " after the listing is " << std::hex
                   << *w;
    return ::testing::AssertionSuccess();
}

class Tlbex : public ::testing::Test {
protected:
    void SetUp() override { host::reset_rmips4380(); }
};

TEST_F(Tlbex, Rmips4380Listings)
{
    build_tlb_refill_handler();

    EXPECT_EQ(scratch_reg, -1);
    EXPECT_EQ(pgd_reg, -1);
    EXPECT_TRUE(slot_holds("setup_pgd", setup_slot(), tlbmiss_handler_setup_pgd_end));
    EXPECT_TRUE(slot_holds("tlbl", handle_tlbl, handle_tlbl_end));
    EXPECT_TRUE(slot_holds("tlbs", handle_tlbs, handle_tlbs_end));
    EXPECT_TRUE(slot_holds("tlbm", handle_tlbm, handle_tlbm_end));
    EXPECT_TRUE(matches_listing("refill", host::vectors, 64));
    EXPECT_EQ(host::vectors[64], 0u) << "the refill handler's copy is 256 bytes";
    EXPECT_TRUE(host::warnings.empty());
    EXPECT_TRUE(host::log.empty()) << host::log;

    /* The handler slots and the set-up slot, then the vector. */
    using R = std::pair<unsigned long, unsigned long>;
    auto span = [](const void *a, const void *b) { return R((unsigned long)a, (unsigned long)b); };
    const std::vector<R> want = {
        span(handle_tlbl, handle_tlbl_end), span(handle_tlbs, handle_tlbs_end),
        span(handle_tlbm, handle_tlbm_end), span(setup_slot(), tlbmiss_handler_setup_pgd_end),
        R(ebase, ebase + 256)};
    EXPECT_EQ(host::flushes, want);
}

TEST_F(Tlbex, OnePossibleProcessorAddressesTheSaveRecordDirectly)
{
    cpu_possible_bits[0] = 1;
    build_tlb_refill_handler();
    EXPECT_TRUE(slot_holds("tlbl_one_cpu", handle_tlbl, handle_tlbl_end));
}

TEST_F(Tlbex, KScratchRegistersReplaceTheSaveRecord)
{
    for (auto &c : cpu_data)
        c.kscratch_mask = 0x0c;
    build_tlb_refill_handler();
    EXPECT_EQ(scratch_reg, 2);
    EXPECT_EQ(pgd_reg, 3);
    EXPECT_EQ(kscratch_used_mask, 0x0cu);
    EXPECT_TRUE(slot_holds("setup_pgd_kscratch", setup_slot(), tlbmiss_handler_setup_pgd_end));
    EXPECT_TRUE(slot_holds("tlbl_kscratch", handle_tlbl, handle_tlbl_end));
    EXPECT_TRUE(matches_listing("refill_kscratch", host::vectors, 64));
}

/* The second hardware thread writes only its refill handler. */
TEST_F(Tlbex, LaterCallsWriteOnlyTheRefillHandler)
{
    build_tlb_refill_handler();
    handle_tlbl[0] = 0x12345678;
    setup_slot()[0] = 0x12345678;
    static u32 other_vectors[64];
    ebase = reinterpret_cast<unsigned long>(other_vectors);
    host::cpu = 1;
    host::flushes.clear();

    build_tlb_refill_handler();
    EXPECT_EQ(handle_tlbl[0], 0x12345678u);
    EXPECT_EQ(setup_slot()[0], 0x12345678u);
    EXPECT_TRUE(matches_listing("refill", other_vectors, 64));
    ASSERT_EQ(host::flushes.size(), 1u);
    EXPECT_EQ(host::flushes[0].first, ebase);
}

/* The page-table walker: configured when the processor has one, refused
 * (and switched off) when the PTE shift does not stick. */
TEST_F(Tlbex, WalkerConfiguration)
{
    cpu_data[0].options |= MIPS_CPU_HTW;
    /* The PTE shift is OR-ed into the field as it is: it must start at 0. */
    host::pwfield = 0xffffffc0;
    host::pagegrain = 1u << 29;
    build_tlb_refill_handler();
    EXPECT_EQ(host::pwfield, (0xffffffc0u & 0xc0fff03f) | 0x16000305);
    EXPECT_EQ(host::pwsize, 0x0a000281u);
    EXPECT_EQ(host::pwctl, 0x80000000u);
    EXPECT_EQ(host::log, KERN_INFO "Hardware Page Table Walker enabled\n");

    host::reset_rmips4380();
    cpu_data[0].options |= MIPS_CPU_HTW;
    host::pwfield_mask = ~0x3fu; /* the PTE shift field reads back 0 */
    build_tlb_refill_handler();
    EXPECT_EQ(host::pwctl, 0u);
    EXPECT_FALSE(cpu_data[0].options & MIPS_CPU_HTW);
    EXPECT_EQ(host::log,
              KERN_WARNING "Unsupported PTEI field value: 0x5. HTW will not be enabled");
}

/* Every entry of the kernel directory, user and kernel half, points at the
 * empty table, so no handler needs to test for an empty entry. */
TEST(PageTables, KernelDirectoryStartsOnTheEmptyTable)
{
    for (auto &e : swapper_pg_dir)
        e.pgd = 0xdeadbeef;
    pagetable_init();
    for (const auto &e : swapper_pg_dir)
        ASSERT_EQ(e.pgd, kInvalidTableAddr);
    for (const auto &pte : invalid_pte_table)
        ASSERT_EQ(pte.pte, 0u);
}

/* --- Running the generated code --- */

constexpr uint32_t kCode = 0x80100000;    /* where a handler is run */
constexpr uint32_t kSetup = 0x80108000;   /* the set-up routine */
constexpr uint32_t kPgd = 0x80500000;     /* a page directory */
constexpr uint32_t kTable = 0x80501000;   /* its page table for 0x00400000 */
constexpr uint32_t kInvalid = kInvalidTableAddr;
constexpr uint32_t kUserAddr = 0x00403000;
constexpr uint32_t kReturn = 0x80001230;

struct Config {
    const char *name;
    void (*apply)();
};
const Config configs[] = {
    {"rmips4380", [] {}},
    {"one cpu", [] { cpu_possible_bits[0] = 1; }},
    {"kscratch", [] { for (auto &c : cpu_data) c.kscratch_mask = 0x0c; }},
    {"4kc", [] { for (auto &c : cpu_data) c.processor_id = 0x00018000; }},
    {"walker", [] { for (auto &c : cpu_data) c.options |= MIPS_CPU_HTW; }},
};

/* Generates the handlers on processor proc under the configuration;
 * false when that processor is not possible there. */
bool generate_for(const Config &cfg, unsigned int proc)
{
    host::reset_rmips4380();
    cfg.apply();
    if (!(cpu_possible_bits[0] & (1ul << proc)))
        return false;
    host::cpu = proc;
    build_tlb_refill_handler();
    return true;
}

/* A processor with the generated code, page tables for 0x00400000..0x007fffff
 * and every other directory entry on invalid_pte_table. */
struct Machine {
    MiniCpu cpu;
    unsigned int proc;

    explicit Machine(unsigned int p) : proc(p)
    {
        auto slot = [&](uint32_t at, const u32 *s, const u32 *e) { cpu.map(at, 4 * (e - s), s, e - s); };
        slot(kCode, handle_tlbl, handle_tlbl_end);
        slot(kCode + 0x1000, handle_tlbs, handle_tlbs_end);
        slot(kCode + 0x2000, handle_tlbm, handle_tlbm_end);
        slot(kCode + 0x3000, host::vectors, host::vectors + 64);
        slot(kSetup, setup_slot(), tlbmiss_handler_setup_pgd_end);
        cpu.map(kPgdCurrentAddr, 8);
        cpu.map(kRegSaveAddr, 128);
        cpu.map(kPgd, 4096);
        cpu.map(kTable, 4096);
        cpu.map(kInvalid, 4096);
        for (uint32_t i = 0; i < 1024; i++)
            cpu.store(kPgd + 4 * i, i == (kUserAddr >> 22) ? kTable : kInvalid);
        cpu.c0[C0_CONTEXT][0] = proc << 25;

        /* Publish the directory as the context switch does. */
        cpu.pc = kSetup;
        cpu.r[4] = kPgd;
        cpu.r[31] = kReturn;
        EXPECT_EQ(cpu.run(), MiniCpu::Stop::Return) << cpu.fault;
        EXPECT_EQ(cpu.pc, kSetup + 24) << "returns through jr ra";
        EXPECT_EQ(cpu.load(kPgdCurrentAddr + 4 * proc), kPgd);
        cpu.r[4] = cpu.r[5] = cpu.r[6] = 0;
    }

    uint32_t pte(uint32_t addr) { return cpu.load(kTable + ((addr >> 10) & 0xffc)); }
    void set_pte(uint32_t addr, uint32_t v) { cpu.store(kTable + ((addr >> 10) & 0xffc), v); }

    /* Takes a TLB exception on addr into the handler at code. */
    MiniCpu::Stop take(uint32_t code, uint32_t addr)
    {
        cpu.c0[C0_BADVADDR][0] = addr;
        cpu.c0[C0_CONTEXT][0] = (proc << 25) | ((addr >> 13) << 4);
        cpu.pc = code;
        cpu.tlb_writes.clear();
        for (unsigned i = 0; i < 32; i++)
            cpu.r[i] = i ? 0x01010101u * i : 0;
        return cpu.run();
    }
};

struct Case {
    const char *what;
    uint32_t handler; /* offset of the handler from kCode */
    uint32_t pte;     /* PTE of the faulting page */
    bool fixed;       /* eret with the mark set, else the fall-back entry */
    uint32_t mark;
    uint32_t fallback;
};

const uint32_t frame = 0x01234u << 11;
const Case cases[] = {
    {"load, present and readable", 0, frame | 0x303, true, 0x48, 0},
    {"load, present, not readable", 0, frame | 0x301, false, 0, kFault0Addr},
    {"load, readable, not present", 0, frame | 0x302, false, 0, kFault0Addr},
    {"load, empty PTE", 0, 0, false, 0, kFault0Addr},
    {"store, present and writable", 0x1000, frame | 0x305, true, 0xd8, 0},
    {"store, present, read-only", 0x1000, frame | 0x303, false, 0, kFault1Addr},
    {"store, writable, not present", 0x1000, frame | 0x306, false, 0, kFault1Addr},
    {"modify, writable", 0x2000, frame | 0x34f, true, 0xd8, 0},
    {"modify, read-only", 0x2000, frame | 0x34b, false, 0, kFault1Addr},
};

TEST_F(Tlbex, HandlersResolveOrFallBack)
{
    for (const Config &cfg : configs) {
        for (unsigned int proc : {0u, 1u}) {
            if (!generate_for(cfg, proc))
                continue;
            for (const Case &c : cases) {
                SCOPED_TRACE(std::string(cfg.name) + ", cpu " + std::to_string(proc) + ": " + c.what);
                Machine m(proc);
                const uint32_t pair = kUserAddr & ~0x1fffu;
                m.set_pte(pair, frame | 0x2c3);        /* even */
                m.set_pte(pair + 0x1000, frame | 0x1c3); /* odd */
                m.set_pte(kUserAddr, c.pte);
                m.cpu.probe_index = 7;
                const uint32_t kscratch_pgd = m.cpu.c0[31][3];

                const MiniCpu::Stop stop = m.take(kCode + c.handler, kUserAddr);
                if (c.fixed) {
                    ASSERT_EQ(stop, MiniCpu::Stop::Eret) << m.cpu.fault;
                    EXPECT_EQ(m.pte(kUserAddr), c.pte | c.mark);
                    ASSERT_EQ(m.cpu.tlb_writes.size(), 1u);
                    EXPECT_FALSE(m.cpu.tlb_writes[0].random);
                    const uint32_t even = m.pte(pair), odd = m.pte(pair + 0x1000);
                    EXPECT_EQ(m.cpu.tlb_writes[0].entrylo0, even >> 5);
                    EXPECT_EQ(m.cpu.tlb_writes[0].entrylo1, odd >> 5);
                } else {
                    ASSERT_EQ(stop, MiniCpu::Stop::Jump) << m.cpu.fault;
                    EXPECT_EQ(m.cpu.jump_target, c.fallback);
                    EXPECT_EQ(m.pte(kUserAddr), c.pte) << "the PTE is left alone";
                    EXPECT_TRUE(m.cpu.tlb_writes.empty());
                }
                /* Only k0, k1 and registers 1 and 2 are used; 1 and 2 are
                 * restored; the directory in KScratch is kept. */
                for (unsigned i = 1; i < 26; i++)
                    EXPECT_EQ(m.cpu.r[i], 0x01010101u * i) << "register " << i;
                EXPECT_EQ(m.cpu.c0[31][3], kscratch_pgd);
                if (scratch_reg < 0) {
                    EXPECT_EQ(m.cpu.load(kRegSaveAddr + 64 * proc), 0x01010101u)
                        << "register 1 saved in this processor's record";
                }
            }
        }
    }
}

/* Another processor changed the PTE between the linked load and the store
 * conditional: the handler starts again from the linked load. */
TEST_F(Tlbex, FailedStoreConditionalRetries)
{
    build_tlb_refill_handler();
    Machine m(0);
    m.set_pte(kUserAddr, frame | 0x303);
    m.cpu.sc_failures = 2;
    ASSERT_EQ(m.take(kCode, kUserAddr), MiniCpu::Stop::Eret) << m.cpu.fault;
    EXPECT_EQ(m.cpu.lls, 3u);
    EXPECT_EQ(m.pte(kUserAddr), frame | 0x34b);
    EXPECT_EQ(m.cpu.tlb_writes.size(), 1u);
}

/* With a walker, an entry the walker already replaced (probe misses) is
 * left alone: the handler returns without writing the TLB. */
TEST_F(Tlbex, WalkerReplacedEntryIsLeftAlone)
{
    cpu_data[0].options |= MIPS_CPU_HTW;
    build_tlb_refill_handler();
    Machine m(0);
    m.set_pte(kUserAddr, frame | 0x303);
    m.cpu.probe_index = -1;
    ASSERT_EQ(m.take(kCode, kUserAddr), MiniCpu::Stop::Eret) << m.cpu.fault;
    EXPECT_TRUE(m.cpu.tlb_writes.empty());
    EXPECT_EQ(m.pte(kUserAddr), frame | 0x303);
    EXPECT_EQ(m.cpu.r[1], 0x01010101u);
    EXPECT_EQ(m.cpu.r[2], 0x02020202u);
}

/* The refill handler loads the even/odd pair of the faulting address with a
 * random write; an address whose directory entry has no table loads the
 * zero entries of invalid_pte_table. */
TEST_F(Tlbex, RefillLoadsThePair)
{
    for (const Config &cfg : configs) {
        for (unsigned int proc : {0u, 1u}) {
            SCOPED_TRACE(std::string(cfg.name) + ", cpu " + std::to_string(proc));
            if (!generate_for(cfg, proc))
                continue;
            Machine m(proc);
            m.set_pte(kUserAddr & ~0x1fffu, frame | 0x2c3);
            m.set_pte(kUserAddr, frame | 0x1c7);

            ASSERT_EQ(m.take(kCode + 0x3000, kUserAddr), MiniCpu::Stop::Eret) << m.cpu.fault;
            ASSERT_EQ(m.cpu.tlb_writes.size(), 1u);
            EXPECT_TRUE(m.cpu.tlb_writes[0].random);
            EXPECT_EQ(m.cpu.tlb_writes[0].entrylo0, (frame | 0x2c3) >> 5);
            EXPECT_EQ(m.cpu.tlb_writes[0].entrylo1, (frame | 0x1c7) >> 5);
            for (unsigned i = 1; i < 26; i++)
                EXPECT_EQ(m.cpu.r[i], 0x01010101u * i) << "register " << i;

            ASSERT_EQ(m.take(kCode + 0x3000, 0x10002000), MiniCpu::Stop::Eret) << m.cpu.fault;
            ASSERT_EQ(m.cpu.tlb_writes.size(), 1u);
            EXPECT_EQ(m.cpu.tlb_writes[0].entrylo0, 0u);
            EXPECT_EQ(m.cpu.tlb_writes[0].entrylo1, 0u);
        }
    }
}

}  // namespace
