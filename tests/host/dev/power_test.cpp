#include <gtest/gtest.h>

#include "dev/aon.h"
#include "dev/timers.h"
#include "firmware/s3auth.h"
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

TEST(S3Auth, HmacSha256KnownAnswers)
{
    auto hex = [](const Digest256 &d) {
        std::string s;
        char b[3];
        for (uint8_t c : d) {
            snprintf(b, sizeof b, "%02x", c);
            s += b;
        }
        return s;
    };
    EXPECT_EQ(hex(sha256(reinterpret_cast<const uint8_t *>("abc"), 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A short key, and the message split over two parts.
    const uint8_t *msg = reinterpret_cast<const uint8_t *>("what do ya want for nothing?");
    HmacPart parts[] = {{msg, 10}, {msg + 10, 18}};
    EXPECT_EQ(hex(hmac_sha256(reinterpret_cast<const uint8_t *>("Jefe"), 4, parts, 2)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The firmware resumes into the armed regions only while they still match
// their digest; disarming erases the key.
TEST_F(PowerTest, ResumeCheckRefusesAlteredMemory)
{
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Unarmed);
    uint8_t key[32];
    for (int i = 0; i < 32; i++)
        key[i] = uint8_t(7 * i + 1);
    for (uint32_t i = 0; i < 64; i++)
        bus.ram(0x1000 + i)[0] = uint8_t(i);
    for (uint32_t i = 0; i < 16; i++)
        bus.ram(0x2000 + i)[0] = uint8_t(0xa0 + i);
    HmacPart parts[] = {{bus.ram(0x1000, 64), 64}, {bus.ram(0x2000, 16), 16}};
    Digest256 mac = hmac_sha256(key, 32, parts, 2);
    auto arm = [&] {
        wr(A + Aon::kAuthRegions, 0x1000);
        wr(A + Aon::kAuthRegions + 4, 64);
        wr(A + Aon::kAuthRegions + 8, 0x2000);
        wr(A + Aon::kAuthRegions + 12, 16);
        for (int i = 0; i < 8; i++) {
            uint32_t k = 0, m = 0;
            for (int j = 0; j < 4; j++) {
                k |= uint32_t(key[4 * i + j]) << (8 * j);
                m |= uint32_t(mac[4 * i + j]) << (8 * j);
            }
            wr(A + Aon::kAuthKey + 4 * i, k);
            wr(A + Aon::kAuthMac + 4 * i, m);
        }
        wr(A + Aon::kAuthCtrl, 1);
    };
    arm();
    EXPECT_EQ(rd(A + Aon::kAuthKey), 0u);
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Match);
    bus.ram(0x2000 + 15)[0] ^= 1;
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Mismatch);
    bus.ram(0x2000 + 15)[0] ^= 1;
    // A region that no longer fits, or one moved elsewhere, fails too.
    wr(A + Aon::kAuthRegions + 4, 65);
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Mismatch);
    wr(A + Aon::kAuthRegions + 4, 2u << 20);
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Mismatch);
    wr(A + Aon::kAuthCtrl, 0);
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Unarmed);
    EXPECT_EQ(rd(A + Aon::kAuthMac), 0u);
    // Re-arming with only the digest written again: the key was erased.
    wr(A + Aon::kAuthRegions + 4, 64);
    for (int i = 0; i < 8; i++) {
        uint32_t m = 0;
        for (int j = 0; j < 4; j++)
            m |= uint32_t(mac[4 * i + j]) << (8 * j);
        wr(A + Aon::kAuthMac + 4 * i, m);
    }
    wr(A + Aon::kAuthCtrl, 1);
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Mismatch);
    arm();
    EXPECT_EQ(aon.check_resume(bus), Aon::ResumeCheck::Match);
}

}  // namespace
}  // namespace rov
