#include <gtest/gtest.h>

#include "dev/intc.h"
#include "bus_test.h"
#include "mem/bus.h"

namespace rov {
namespace {

struct IntcTest : BusTest {
    L1Intc l1;
    L2Intc l2;
    bool line[2] = {false, false};
    IntcTest()
    {
        bus.map(L1Intc::kBase0, L1Intc::kSize, &l1.block(0));
        bus.map(L1Intc::kBase1, L1Intc::kSize, &l1.block(1));
        bus.map(L2Intc::kBase, L2Intc::kSize, &l2);
        l1.out(0).connect([this](bool v) { line[0] = v; });
        l1.out(1).connect([this](bool v) { line[1] = v; });
        l2.out.connect([this](bool v) { l1.set_source(L2Intc::kL1Source, v); });
    }
};

TEST_F(IntcTest, SourcesMapToWordAndBitAndMasksStartSet)
{
    for (uint32_t base : {L1Intc::kBase0, L1Intc::kBase1})
        for (unsigned w = 0; w < 3; w++)
            EXPECT_EQ(rd(base + L1Intc::kMaskStatus + 4 * w), 0xffffffffu);
    struct {
        unsigned source, word, bit;
    } cases[] = {{1, 0, 0}, {31, 0, 30}, {32, 0, 31}, {33, 1, 0}, {51, 1, 18}, {62, 1, 29},
                 {64, 1, 31}, {65, 2, 0}, {96, 2, 31}};
    for (auto c : cases) {
        l1.set_source(c.source, true);
        for (unsigned w = 0; w < 3; w++) {
            uint32_t want = w == c.word ? 1u << c.bit : 0;
            EXPECT_EQ(rd(L1Intc::kBase0 + 4 * w), want) << "source " << c.source;
            EXPECT_EQ(rd(L1Intc::kBase1 + 4 * w), want) << "source " << c.source;
        }
        EXPECT_FALSE(line[0] || line[1]) << "masked sources raise nothing";
        l1.set_source(c.source, false);
    }
    l1.set_source(0, true);
    l1.set_source(97, true);
    EXPECT_EQ(rd(L1Intc::kBase0) | rd(L1Intc::kBase0 + 4) | rd(L1Intc::kBase0 + 8), 0u);
}

TEST_F(IntcTest, EachBlockDrivesItsThreadFromItsOwnMask)
{
    // Source 62 (UART0) is word 1 bit 29.
    wr(L1Intc::kBase1 + L1Intc::kMaskClear + 4, 1u << 29);
    EXPECT_EQ(rd(L1Intc::kBase1 + L1Intc::kMaskStatus + 4), ~(1u << 29));
    EXPECT_EQ(rd(L1Intc::kBase0 + L1Intc::kMaskStatus + 4), 0xffffffffu);
    l1.set_source(62, true);
    EXPECT_FALSE(line[0]);
    EXPECT_TRUE(line[1]);
    // Move it to thread 0, as an affinity change does: set on one, clear on the other.
    wr(L1Intc::kBase1 + L1Intc::kMaskSet + 4, 1u << 29);
    EXPECT_FALSE(line[1]);
    wr(L1Intc::kBase0 + L1Intc::kMaskClear + 4, 1u << 29);
    EXPECT_TRUE(line[0]);
    // Set and clear words act only on the bits written as one and read as 0.
    wr(L1Intc::kBase0 + L1Intc::kMaskSet + 4, 0);
    EXPECT_TRUE(line[0]);
    EXPECT_EQ(rd(L1Intc::kBase0 + L1Intc::kMaskSet + 4), 0u);
    l1.set_source(62, false);
    EXPECT_FALSE(line[0]);
}

TEST_F(IntcTest, SecondLevelLatchesAndFeedsSource31)
{
    wr(L1Intc::kBase0 + L1Intc::kMaskClear, 1u << 30);  // source 31
    // The start-up writes: mask everything, clear everything.
    wr(L2Intc::kBase + L2Intc::kMaskSet, ~0u);
    wr(L2Intc::kBase + L2Intc::kClear, ~0u);
    l2.set_source(5, true);
    l2.set_source(5, false);
    EXPECT_EQ(rd(L2Intc::kBase + L2Intc::kStatus), 1u << 5) << "a pulse stays latched";
    EXPECT_FALSE(line[0]) << "masked in level 2";
    wr(L2Intc::kBase + L2Intc::kMaskClear, 1u << 5);
    EXPECT_EQ(rd(L2Intc::kBase + L2Intc::kMaskStatus), ~(1u << 5));
    EXPECT_TRUE(line[0]);
    wr(L2Intc::kBase + L2Intc::kClear, 1u << 5);
    EXPECT_FALSE(line[0]);
    EXPECT_EQ(rd(L2Intc::kBase + L2Intc::kStatus), 0u);
}

}  // namespace
}  // namespace rov
