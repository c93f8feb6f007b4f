// Interrupt controllers.
//
// Level 1: 96 sources shared by two register blocks, one per hardware thread
// (0x411400 for thread 0, 0x411600 for thread 1). Each block shows the same
// source status and has its own mask; source n is word (n-1)/32, bit
// (n-1)%32. A block with an asserted, unmasked source drives its thread's
// line (IP2 for thread 0, IP3 for thread 1).
//
// Level 2 (0x411000): 32 latched sources with clear, mask-set and mask-clear
// registers, feeding level-1 source 31.
#pragma once

#include <cstdint>

#include "dev/irq.h"
#include "mem/bus.h"

namespace rov {

class L1Intc {
  public:
    static constexpr uint32_t kBase0 = 0x10411400, kBase1 = 0x10411600, kSize = 0x30;
    static constexpr unsigned kSources = 96, kWords = 3;
    // Register offsets within a block.
    static constexpr uint32_t kStatus = 0x00, kMaskStatus = 0x0c, kMaskSet = 0x18,
                              kMaskClear = 0x24;

    L1Intc();

    // Level of source n (1..96); other numbers are ignored.
    void set_source(unsigned n, bool level);
    bool source(unsigned n) const;

    Device &block(unsigned t) { return blocks_[t]; }
    // Output line of the block of thread t.
    IrqLine &out(unsigned t) { return blocks_[t].out; }
    uint32_t mask(unsigned t, unsigned w) const { return blocks_[t].mask[w]; }
    uint32_t status(unsigned w) const { return status_[w]; }

    void reset();

  private:
    struct Block : Device {
        L1Intc *owner = nullptr;
        const char *label = "";
        uint32_t mask[kWords];
        IrqLine out;
        const char *name() const override { return label; }
        uint32_t read(uint32_t offset, unsigned size) override;
        void write(uint32_t offset, unsigned size, uint32_t value) override;
        void reset() override;
    };
    void update();

    uint32_t status_[kWords] = {0, 0, 0};
    Block blocks_[2];
};

class L2Intc : public Device {
  public:
    static constexpr uint32_t kBase = 0x10411000, kSize = 0x20;
    static constexpr uint32_t kStatus = 0x00, kClear = 0x08, kMaskStatus = 0x0c, kMaskSet = 0x10,
                              kMaskClear = 0x14;
    static constexpr unsigned kL1Source = 31;

    L2Intc() { reset(); }
    const char *name() const override { return "l2intc"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // A rising level latches the source's status bit; it stays set until
    // cleared and while the source is asserted.
    void set_source(unsigned bit, bool level);

    IrqLine out;

  private:
    void update();
    uint32_t latched_ = 0, level_ = 0, mask_ = ~0u;
};

}  // namespace rov
