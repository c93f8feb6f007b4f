// The memory-to-memory DMA engine at 0x374200. It walks a chain of 32-byte
// descriptors in memory (source, destination, length in bits 0..24 with
// bit 30 marking the last, next descriptor, mode word), started by the run
// bit, and copies one descriptor's data at a time in virtual time. Status
// bits 1..0 read 1 while busy, 0 when idle or done, 2 after an error.
#pragma once

#include <cstdint>

#include "clock.h"
#include "dev/storage.h"

namespace rov {

class M2mDma : public Device {
  public:
    static constexpr uint32_t kBase = 0x10374200, kSize = 0x100;
    static constexpr uint32_t kFirstDesc = 0x04, kCtrl = 0x08, kStatus = 0x14;
    static constexpr uint32_t kRun = 1;
    static constexpr uint32_t kIdle = 0, kBusy = 1, kError = 2;
    static constexpr uint32_t kLenMask = 0x1ffffff, kLast = 1u << 30;
    // Engine speed: a fixed cost per descriptor and 8 bytes per cycle.
    static constexpr uint64_t kDescCycles = 64, kBytesPerCycle = 8;
    // A chain longer than this is taken for a loop.
    static constexpr unsigned kMaxChain = 1u << 16;

    M2mDma(Bus &bus, EventQueue &ev);
    ~M2mDma() override;
    const char *name() const override { return "m2m"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    uint32_t status() const { return status_; }

  private:
    void step();  // copies the current descriptor, moves on
    void fail(const char *why);
    uint64_t cost(uint32_t desc_pa);

    Bus &bus_;
    EventQueue &ev_;
    StorageBlock store_;
    uint32_t first_ = 0, ctrl_ = 0, status_ = kIdle;
    uint32_t cur_ = 0;
    unsigned done_ = 0;
    EventQueue::Id ev_id_ = 0;
};

}  // namespace rov
