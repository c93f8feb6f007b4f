// A fixture for driving blocks through the bus with 32-bit accesses.
#pragma once

#include <gtest/gtest.h>

#include "mem/bus.h"

namespace rov {

struct BusTest : ::testing::Test {
    Bus bus{1 << 20};
    uint32_t rd(uint32_t pa)
    {
        uint32_t v = 0xdeadbeef;
        EXPECT_TRUE(bus.read(pa, 4, v));
        return v;
    }
    void wr(uint32_t pa, uint32_t v) { EXPECT_TRUE(bus.write(pa, 4, v)); }
};

}  // namespace rov
