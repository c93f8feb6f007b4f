#include <gtest/gtest.h>

#include "dev/timers.h"
#include "bus_test.h"
#include "mem/bus.h"

namespace rov {
namespace {

constexpr uint32_t W = WakeTimer::kBase;
constexpr uint64_t kTick = kCyclesPerXtalTick;
constexpr uint64_t kSecond = kCpuHz;

struct TimersTest : BusTest {
    EventQueue ev;
    WakeTimer wk{ev};
    TimerBlock tb{ev};
    int alarms = 0;
    TimersTest()
    {
        bus.map(WakeTimer::kBase, WakeTimer::kSize, &wk);
        bus.map(TimerBlock::kBase, TimerBlock::kSize, &tb);
        wk.on_alarm = [this] { alarms++; };
    }
    void run(uint64_t cycles) { ev.advance_to(ev.now() + cycles); }
    // The kernel's reading: seconds, ticks within the second.
    std::pair<uint32_t, uint32_t> reading()
    {
        return {rd(W + WakeTimer::kCounter), 27'000'000 - rd(W + WakeTimer::kPrescaler)};
    }
};

TEST_F(TimersTest, WakeTimerCountsSecondsAcrossTheBoundary)
{
    // The kernel's start-up: run bit, reload 27,000,000 keeping the high bits, counter cleared.
    wr(W + WakeTimer::kCtrl, rd(W + WakeTimer::kCtrl) | 1);
    wr(W + WakeTimer::kReload, (rd(W + WakeTimer::kReload) & ~0x1ffffffu) | 27'000'000);
    wr(W + WakeTimer::kCounter, 0);
    EXPECT_EQ(rd(W + WakeTimer::kReload) & 0x1ffffff, 27'000'000u);
    EXPECT_EQ(reading(), std::make_pair(0u, 0u));
    run(1000 * kTick);
    EXPECT_EQ(reading(), std::make_pair(0u, 1000u));
    run(kSecond - 1000 * kTick - 500 * kTick);
    EXPECT_EQ(reading(), std::make_pair(0u, 26'999'500u));
    run(1000 * kTick);
    EXPECT_EQ(reading(), std::make_pair(1u, 500u)) << "the prescaler reloads each second";
    run(kTick - 1);
    EXPECT_EQ(reading().second, 500u) << "ticks are 20 processor cycles";
    // Stopping freezes the reading; starting again continues from it.
    wr(W + WakeTimer::kCtrl, 0);
    run(3 * kSecond);
    EXPECT_EQ(reading(), std::make_pair(1u, 500u));
    wr(W + WakeTimer::kCtrl, 1);
    run(kSecond);
    EXPECT_EQ(reading(), std::make_pair(2u, 500u));
}

TEST_F(TimersTest, AlarmFiresWhenTheCounterReachesIt)
{
    wr(W + WakeTimer::kCounter, 10);
    run(kSecond / 2);
    wr(W + WakeTimer::kAlarm, rd(W + WakeTimer::kCounter) + 2);
    EXPECT_EQ(rd(W + WakeTimer::kAlarm), 12u);
    run(kSecond + kSecond / 2 - 1);
    EXPECT_EQ(alarms, 0);
    run(1);
    EXPECT_EQ(alarms, 1);
    EXPECT_EQ(rd(W + WakeTimer::kCounter), 12u);
    run(10 * kSecond);
    EXPECT_EQ(alarms, 1) << "once";
    // An alarm already behind the counter does not fire; a stopped timer fires nothing.
    wr(W + WakeTimer::kAlarm, 5);
    wr(W + WakeTimer::kCtrl, 0);
    wr(W + WakeTimer::kAlarm, rd(W + WakeTimer::kCounter) + 1);
    run(10 * kSecond);
    EXPECT_EQ(alarms, 1);
    wr(W + WakeTimer::kCtrl, 1);
    run(kSecond);
    EXPECT_EQ(alarms, 2);
}

TEST_F(TimersTest, FreeRunningCountRestartsOnControlWrites)
{
    const uint32_t ctrl = TimerBlock::kBase + TimerBlock::kFreeCtrl;
    const uint32_t count = TimerBlock::kBase + TimerBlock::kFreeCount;
    run(1234 * kTick);
    EXPECT_EQ(rd(count), 1234u);
    wr(ctrl, 0);
    run(10 * kTick);
    EXPECT_EQ(rd(count), 0u) << "stopped";
    wr(ctrl, 0xbfffffff);
    run(27'000 * kTick);
    EXPECT_EQ(rd(count), 27'000u) << "1 ms after the restart";
    EXPECT_EQ(rd(ctrl), 0xbfffffffu);
    // The block's other words are storage (the start-up write to +0x00).
    wr(TimerBlock::kBase, 0x70000);
    EXPECT_EQ(rd(TimerBlock::kBase), 0x70000u);
}

}  // namespace
}  // namespace rov
