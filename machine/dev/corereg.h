// The processor core's register block at physical 0x1ff00000 (the core base
// register's reset value): the read-ahead cache control at +0x0 (writing bit
// 8 invalidates the read-ahead buffer; the bit reads back clear), the words
// the platform reports through sysfs, and the two relocation vector
// controls at +0x30000 (thread 0) and +0x38000 (thread 1), which the
// processor model reads when a thread starts.
#pragma once

#include <cstdint>

#include "dev/storage.h"

namespace rov {

struct CoreShared;

class CoreRegs : public Device {
  public:
    static constexpr uint32_t kBase = 0x1ff00000, kSize = 0x40000;
    static constexpr uint32_t kReadAhead = 0x0, kReloc0 = 0x30000, kReloc1 = 0x38000;
    static constexpr uint32_t kReadAheadInvalidate = 1u << 8;

    explicit CoreRegs(CoreShared &core);
    const char *name() const override { return "core"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

  private:
    CoreShared &core_;
    StorageBlock store_;
};

}  // namespace rov
