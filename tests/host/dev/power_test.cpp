#include <gtest/gtest.h>

#include "dev/aon.h"
#include "dev/timers.h"
#include "bus_test.h"
#include "mem/bus.h"

namespace rov {
namespace {

constexpr uint32_t A = Aon::kBase;

struct PowerTest : BusTest {
    EventQueue ev;
    Aon aon;
    WakeTimer wk{ev};
    bool irq = false;
    PowerTest()
    {
        bus.map(Aon::kBase, Aon::kSize, &aon);
        bus.map(WakeTimer::kBase, WakeTimer::kSize, &wk);
        aon.irq.connect([this](bool v) { irq = v; });
        wk.on_alarm = [this] { aon.raise_wake(Aon::kWakeTimerBit); };
    }
};

TEST_F(PowerTest, TimerAlarmRaisesUnmaskedWakeStatus)
{
    EXPECT_EQ(rd(A + Aon::kWakeMaskStatus), 0xffffffffu);
    // The kernel's timer wake-up source: clear both copies, unmask both copies.
    wr(A + Aon::kWakeClear, 8);
    wr(A + Aon::kWakeClear2, 8);
    wr(A + Aon::kWakeMaskClear, 8);
    wr(A + Aon::kWakeMaskClear2, 8);
    EXPECT_EQ(rd(A + Aon::kWakeMaskStatus), ~8u);
    wr(WakeTimer::kBase + WakeTimer::kAlarm, rd(WakeTimer::kBase + WakeTimer::kCounter) + 1);
    ev.advance_to(kCpuHz - 1);
    EXPECT_FALSE(irq);
    ev.advance_to(kCpuHz);
    EXPECT_TRUE(irq);
    EXPECT_EQ(rd(A + Aon::kWakeStatus), 8u);
    EXPECT_EQ(rd(A + Aon::kWakeStatus) & ~rd(A + Aon::kWakeMaskStatus), 8u);
    // Masking hides it from the interrupt but not from the status.
    wr(A + Aon::kWakeMaskSet2, 8);
    EXPECT_FALSE(irq);
    EXPECT_EQ(rd(A + Aon::kWakeStatus), 8u);
    wr(A + Aon::kWakeMaskClear, 8);
    EXPECT_TRUE(irq);
    wr(A + Aon::kWakeClear2, 8);
    EXPECT_FALSE(irq);
    EXPECT_EQ(rd(A + Aon::kWakeStatus), 0u);
}

TEST_F(PowerTest, StandbyRequestsAreRecognisedFromTheControlSequence)
{
    struct {
        std::vector<uint32_t> writes;
        Aon::Standby want;
    } cases[] = {
        {{0, 0x0b}, Aon::Standby::Passive},
        {{0, 0x32, 0x33}, Aon::Standby::Deep},
        {{0, 0x1a, 0x1b}, Aon::Standby::ColdBoot},
        {{0x32, 0x33}, Aon::Standby::None},
        {{0, 0x33}, Aon::Standby::None},
        {{0, 0x0b, 0}, Aon::Standby::None},  // passive wake-up writes 0
    };
    for (auto &c : cases) {
        aon.reset();
        for (uint32_t v : c.writes) {
            wr(A + Aon::kStandbyPrep, 0xffff);
            wr(A + Aon::kStandbyCtrl, v);
        }
        EXPECT_EQ(aon.requested(), c.want) << "after writing " << c.writes.size() << " values";
        EXPECT_EQ(rd(A + Aon::kStandbyCtrl), c.writes.back());
    }
    // Handshake and wake-time words are storage.
    wr(A + Aon::kHandshakeA, 1);
    EXPECT_EQ(rd(A + Aon::kHandshakeA), 1u);
    aon.set_wake_time(7, 1234);
    EXPECT_EQ(rd(A + Aon::kWakeSecs), 7u);
    EXPECT_EQ(rd(A + Aon::kWakeTicks), 1234u);
}

}  // namespace
}  // namespace rov
