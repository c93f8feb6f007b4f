#include <gtest/gtest.h>

#include <cstring>

#include "dev/m2m.h"
#include "log.h"
#include "bus_test.h"
#include "mem/bus.h"

namespace rov {
namespace {

constexpr uint32_t D = M2mDma::kBase;

struct M2mTest : BusTest {
    EventQueue ev;
    M2mDma dma{bus, ev};
    M2mTest() { bus.map(M2mDma::kBase, M2mDma::kSize, &dma); }
    bool busy() { return (rd(D + M2mDma::kStatus) & 3) == 1; }
    // Builds descriptor i of n at `at`, as the kernel's driver does.
    void desc(uint32_t at, unsigned i, unsigned n, uint32_t src, uint32_t dst, uint32_t len)
    {
        uint32_t w[8] = {src, dst, len, 0, (1u << 11) | (i == 0 ? 1u << 12 : 0), 0, 0, 0};
        if (i == n - 1)
            w[2] |= M2mDma::kLast, w[4] |= 1u << 13;
        else
            w[3] = at + 32;
        ASSERT_TRUE(bus.write_block(at, w, sizeof w));
    }
    // Runs the engine as the driver does and returns the cycles it was busy.
    uint64_t transfer(uint32_t chain)
    {
        wr(D + M2mDma::kFirstDesc, chain);
        wr(D + M2mDma::kCtrl, 0);
        wr(D + M2mDma::kCtrl, M2mDma::kRun);
        uint64_t start = ev.now();
        while (busy() && ev.next() != UINT64_MAX)
            ev.advance_to(ev.next());
        wr(D + M2mDma::kCtrl, 0);
        return ev.now() - start;
    }
};

TEST_F(M2mTest, CopiesAChainInVirtualTime)
{
    const char *parts[] = {"first part|", "second|", "third and last"};
    uint32_t src = 0x10000, dst = 0x20000, off = 0;
    for (unsigned i = 0; i < 3; i++) {
        uint32_t len = uint32_t(std::strlen(parts[i]));
        ASSERT_TRUE(bus.write_block(src + off, parts[i], len));
        desc(0x1000 + 32 * i, i, 3, src + off, dst + off, len);
        off += len;
    }
    uint64_t took = transfer(0x1000);
    EXPECT_GE(took, 3 * M2mDma::kDescCycles);
    EXPECT_EQ(rd(D + M2mDma::kStatus), M2mDma::kIdle);
    char out[64] = {};
    ASSERT_TRUE(bus.read_block(dst, out, off));
    EXPECT_STREQ(out, "first part|second|third and last");
}

TEST_F(M2mTest, StoppingAndBadDescriptorsLeaveTheEngineNotBusy)
{
    log_set_quiet(true);
    desc(0x1000, 0, 1, 0x10000, 0x20000, 0x1000);
    wr(D + M2mDma::kFirstDesc, 0x1000);
    wr(D + M2mDma::kCtrl, M2mDma::kRun);
    EXPECT_TRUE(busy());
    wr(D + M2mDma::kCtrl, 0);
    EXPECT_FALSE(busy()) << "clearing the run bit stops it";

    // Buffers outside memory, an unaligned chain and a looping chain end in the error state.
    desc(0x1000, 0, 1, 0x10000, 0x0ff00000, 0x1000);
    transfer(0x1000);
    EXPECT_EQ(rd(D + M2mDma::kStatus), M2mDma::kError);
    transfer(0x1010);
    EXPECT_EQ(rd(D + M2mDma::kStatus), M2mDma::kError);
    desc(0x2000, 0, 2, 0x10000, 0x20000, 4);
    uint32_t self = 0x2000;
    ASSERT_TRUE(bus.write_block(0x2000 + 12, &self, 4));
    transfer(0x2000);
    EXPECT_EQ(rd(D + M2mDma::kStatus), M2mDma::kError);
    log_set_quiet(false);
}

}  // namespace
}  // namespace rov
