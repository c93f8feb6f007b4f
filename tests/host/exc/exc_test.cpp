// Runs the user-access cases (uaccess_prog.cpp) on the model and reports
// the lines of any failed check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cpu/cpu.h"
#include "machine.h"

using namespace rov;

namespace {

struct Guest {
    std::unique_ptr<Machine> m;

    explicit Guest(const char *name)
    {
        MachineConfig cfg;
        cfg.image = std::string(PROGRAMS) + "/" + name + ".elf";
        cfg.max_insns = 200'000'000;
        m = std::make_unique<Machine>(cfg);
        EXPECT_TRUE(m->boot());
        m->run();
    }
    uint32_t word(const char *sym, unsigned i = 0)
    {
        auto a = m->symbol_addr(sym);
        EXPECT_TRUE(a.has_value()) << sym;
        uint32_t v = 0;
        EXPECT_TRUE(m->cpu().read_virt(0, a.value_or(0) + 4 * i, &v, 4));
        return v;
    }
};

TEST(UserAccess, CopiesFillsStringsAndChecksumsOnTheModel)
{
    Guest g("exc_uaccess");
    ASSERT_EQ(g.m->stop_reason(), StopReason::PowerOff) << g.m->stop_detail();
    EXPECT_EQ(g.word("exc_save", 4), 0u) << "a fault at an instruction without a fix-up";
    EXPECT_GT(g.word("checks"), 100u);
    EXPECT_GT(g.word("exc_save", 3), 10u) << "too few real faults";
    unsigned failures = g.word("failures");
    for (unsigned i = 0; i < failures && i < 64; i++)
        ADD_FAILURE() << "uaccess_prog.cpp:" << g.word("fail_lines", i);
    EXPECT_EQ(failures, 0u);
}

}  // namespace

namespace {

TEST(ExceptionEntry, SystemCallsTrapsAndInterruptsFromUserMode)
{
    Guest g("exc_entry");
    ASSERT_EQ(g.m->stop_reason(), StopReason::PowerOff) << g.m->stop_detail();
    EXPECT_EQ(g.word("exc_save", 3), 0u) << "unexpected exception, EPC " << std::hex
                                          << g.word("exc_save", 4);
    EXPECT_EQ(g.word("unexpected_calls"), 0u);

    auto result = [&](unsigned i) {
        uint32_t v = 0;
        EXPECT_TRUE(g.m->cpu().read_virt(0, 0x80201000 + 4 * i, &v, 4));
        return v;
    };
    // Slot: v0 and a3 after the call.
    struct {
        unsigned slot;
        uint32_t v0, a3;
        const char *what;
    } calls[] = {
        {0, 30, 0, "arguments 1-4"},
        {1, 5678, 0, "arguments 5-8 from the user stack"},
        {2, 1133, 1, "-1133 is an error"},
        {3, 0xfffffb92, 0, "-1134 is a success"},
        {4, 89, 1, "unbuilt handler"},
        {5, 89, 1, "empty slot"},
        {6, 89, 1, "3999"},
        {7, 89, 1, "4357"},
        {8, 0x1234, 0, "a3 kept for a restart"},
        {9, 34, 0, "indirect call shifts the arguments"},
        {10, 89, 1, "indirect call of itself"},
        {12, 14, 1, "argument area crossing into the kernel half"},
        {13, 14, 1, "argument area wrapping past the top"},
        {14, 14, 1, "argument area unmapped"},
        {17, 39, 0, "traced call with arguments changed by the tracer"},
        {18, 42, 0, "traced call"},
        {20, 7, 0, "a success whose exit has work to do"},
    };
    for (auto &c : calls) {
        EXPECT_EQ(result(2 * c.slot), c.v0) << c.what;
        EXPECT_EQ(result(2 * c.slot + 1), c.a3) << c.what;
    }
    EXPECT_EQ(result(22), 0u) << "callee-saved registers, gp and a0-a2 survive a call";
    EXPECT_EQ(result(23), 130u);
    EXPECT_EQ(result(30), 0x12345678u) << "RDHWR $3, $29 fast path";
    EXPECT_EQ(result(32), 0xdeadu) << "other RDHWR through the reserved-instruction handler";
    EXPECT_EQ(result(33), 0u) << "temporaries survive a full-frame exception";
    EXPECT_EQ(g.word("ri_count"), 1u);
    EXPECT_EQ(g.word("trace_enter_count"), 2u);
    EXPECT_EQ(g.word("trace_enter_nr"), 4083u);
    EXPECT_EQ(g.word("trace_leave_count"), 2u);
    EXPECT_EQ(g.word("irq_count"), 1u);
    EXPECT_EQ(g.word("irq_frame_ok"), 1u) << "interrupt frame at kernelsp, recorded in thread_info";
    EXPECT_EQ(result(38), 0u) << "registers survive an interrupt in user mode";
}

}  // namespace
