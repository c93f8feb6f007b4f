// The chip's top-level control block at 0x404000: chip identity, option
// status and the two-step chip reset. Everything else in the block (pin
// multiplexing and the like) is plain storage.
#pragma once

#include <cstdint>
#include <functional>

#include "dev/storage.h"

namespace rov {

class SysTop : public Device {
  public:
    static constexpr uint32_t kBase = 0x10404000, kSize = 0x1000;
    static constexpr uint32_t kChipId = 0x000, kOptions = 0x030;
    static constexpr uint32_t kResetA = 0x304, kResetB = 0x308;
    static constexpr uint32_t kChipIdValue = 0x73620010;  // VIV7362, revision B0
    static constexpr uint32_t kOptNoSata = 1u << 21, kOptNoUsb = 1u << 27;

    SysTop();
    const char *name() const override { return "systop"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // Called when the guest completes the reset sequence: bit 0 of the first
    // reset register set, then bit 0 of the second.
    std::function<void()> on_chip_reset;

    // The family identifier the chip reports (tests fake other chips).
    uint32_t chip_id = kChipIdValue;

  private:
    StorageBlock store_;
};

}  // namespace rov
