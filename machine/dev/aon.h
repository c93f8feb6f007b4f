// The always-on power-management block at 0x408000 (up to the wake-up timer
// at 0x408e80): standby control, the handshake words, the wake-up time and
// the wake-up interrupt status with its clear and mask registers. An
// asserted, unmasked wake-up status drives level-1 source 51.
//
// Standby requests are recognised from the control sequence written to
// 0x408004: 0 then 0x0b (passive), 0 then 0x32 then 0x33 (deep), 0 then
// 0x1a then 0x1b (cold-boot). The chip acts on them when the processor then
// waits; that part is the chip's (Chip::all_threads_waiting).
//
// Before deep standby the kernel may arm the firmware's resume check
// (0x408300 bit 0): two memory regions (address and length pairs from
// 0x408304), a one-time key (eight write-only words from 0x408320) and the
// regions' HMAC-SHA-256 (eight words from 0x408340), byte 0 in the low byte
// of each word. Writing 0 to 0x408300 disarms it and erases the key and
// the digest.
#pragma once

#include <cstdint>

#include "dev/irq.h"
#include "dev/storage.h"

namespace rov {

class Aon : public Device {
  public:
    static constexpr uint32_t kBase = 0x10408000, kSize = 0xe80;
    static constexpr uint32_t kStandbyCtrl = 0x004, kStandbyPrep = 0x010;
    static constexpr uint32_t kHandshakeA = 0x088, kHandshakeB = 0x08c;
    static constexpr uint32_t kWakeSecs = 0x200, kWakeTicks = 0x204;
    static constexpr uint32_t kWakeStatus = 0x440, kWakeClear = 0x448, kWakeMaskStatus = 0x44c,
                              kWakeMaskSet = 0x450, kWakeMaskClear = 0x454, kWakeClear2 = 0x460,
                              kWakeMaskSet2 = 0x468, kWakeMaskClear2 = 0x46c;
    static constexpr uint32_t kAuthCtrl = 0x300, kAuthRegions = 0x304, kAuthKey = 0x320, kAuthMac = 0x340;
    static constexpr unsigned kL1Source = 51;
    static constexpr uint32_t kWakeTimerBit = 1u << 3;

    enum class Standby { None, Passive, Deep, ColdBoot };

    Aon();
    const char *name() const override { return "aon"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // A wake-up event (the wake-up timer's alarm, or one a test scheduled).
    void raise_wake(uint32_t bits);
    uint32_t wake_status() const { return status_; }
    bool wake_pending() const { return (status_ & ~mask_) != 0; }

    // The standby the guest has asked for, if any; the chip clears it once
    // it has acted on it.
    Standby requested() const { return requested_; }
    void clear_request() { requested_ = Standby::None; }
    // Records the wake time as the chip does on a deep wake-up.
    void set_wake_time(uint32_t secs, uint32_t ticks);

    // The firmware's check of the armed regions against their digest,
    // reading memory through the bus.
    enum class ResumeCheck { Unarmed, Match, Mismatch };
    ResumeCheck check_resume(class Bus &bus) const;

    IrqLine irq;

  private:
    void update();
    void erase_auth();
    StorageBlock store_;
    uint32_t auth_key_[8] = {};
    uint32_t status_ = 0, mask_ = ~0u;
    uint32_t seq_[3] = {0, 0, 0};  // the last values written to standby control
    Standby requested_ = Standby::None;
};

}  // namespace rov
