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
