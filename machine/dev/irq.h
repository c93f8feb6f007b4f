// A level-sensitive interrupt output of a chip block. The block sets its
// level; whoever it is wired to (an interrupt controller, the processor) is
// told only when the level changes.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace rov {

class IrqLine {
  public:
    using Fn = std::function<void(bool)>;

    // Wires the line; the receiver is told at once if the line is high.
    void connect(Fn fn)
    {
        fn_ = std::move(fn);
        if (fn_ && level_)
            fn_(true);
    }
    void set(bool level)
    {
        if (level == level_)
            return;
        level_ = level;
        if (fn_)
            fn_(level);
    }
    bool level() const { return level_; }

  private:
    Fn fn_;
    bool level_ = false;
};

// Register helpers shared by the blocks: sub-word accesses act on the
// naturally aligned word that holds them.
inline uint32_t sub_read(uint32_t word, uint32_t offset, unsigned size)
{
    unsigned shift = (offset & 3) * 8;
    uint32_t mask = size >= 4 ? ~0u : (1u << (size * 8)) - 1;
    return (word >> shift) & mask;
}
inline uint32_t sub_merge(uint32_t word, uint32_t offset, unsigned size, uint32_t value)
{
    if (size >= 4)
        return value;
    unsigned shift = (offset & 3) * 8;
    uint32_t mask = ((1u << (size * 8)) - 1) << shift;
    return (word & ~mask) | ((value << shift) & mask);
}

}  // namespace rov
