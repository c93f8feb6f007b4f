// Register blocks the model does not give behaviour yet (or only a few fixed
// bits): every word reads back what was last written, starting from zero or
// a reset value, with some bits forced on read. Used for the clock
// generator, the memory controller, the external-bus chip selects and the
// blocks whose drivers are not built (GENET, USB glue, NAND).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "mem/bus.h"

namespace rov {

class StorageBlock : public Device {
  public:
    // A word whose reads are (stored & and_mask) | or_mask.
    struct Forced {
        uint32_t offset, and_mask, or_mask;
    };
    struct ResetValue {
        uint32_t offset, value;
    };

    StorageBlock(std::string name, std::vector<Forced> forced = {},
                 std::vector<ResetValue> resets = {});

    const char *name() const override { return name_.c_str(); }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // The stored word (before forcing), for tests and for other blocks.
    uint32_t word(uint32_t offset) const;

  private:
    std::string name_;
    std::vector<Forced> forced_;
    std::vector<ResetValue> resets_;
    std::unordered_map<uint32_t, uint32_t> words_;
};

}  // namespace rov
