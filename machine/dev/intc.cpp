#include "dev/intc.h"

#include "log.h"

namespace rov {

L1Intc::L1Intc()
{
    for (unsigned t = 0; t < 2; t++) {
        blocks_[t].owner = this;
        blocks_[t].label = t ? "l1intc-tp1" : "l1intc-tp0";
    }
    reset();
}

void L1Intc::reset()
{
    for (uint32_t &s : status_)
        s = 0;
    for (Block &b : blocks_)
        b.reset();
}

void L1Intc::set_source(unsigned n, bool level)
{
    if (n < 1 || n > kSources)
        return;
    unsigned w = (n - 1) / 32, bit = (n - 1) % 32;
    uint32_t old = status_[w];
    if (level)
        status_[w] |= 1u << bit;
    else
        status_[w] &= ~(1u << bit);
    if (status_[w] != old)
        update();
}

bool L1Intc::source(unsigned n) const
{
    if (n < 1 || n > kSources)
        return false;
    return (status_[(n - 1) / 32] >> ((n - 1) % 32)) & 1;
}

void L1Intc::update()
{
    for (Block &b : blocks_) {
        bool pending = false;
        for (unsigned w = 0; w < kWords; w++)
            pending |= (status_[w] & ~b.mask[w]) != 0;
        b.out.set(pending);
    }
}

void L1Intc::Block::reset()
{
    // Every source starts masked.
    for (uint32_t &m : mask)
        m = ~0u;
    if (owner)
        owner->update();
}

uint32_t L1Intc::Block::read(uint32_t offset, unsigned size)
{
    if (size != 4 || (offset & 3)) {
        guest_error("%s: %u-byte read at +0x%x", label, size, offset);
        return 0;
    }
    unsigned reg = offset / 4, w = reg % 3;
    switch (reg / 3) {
    case 0:
        return owner->status_[w];
    case 1:
        return mask[w];
    default:
        return 0;  // the set and clear words read as zero
    }
}

void L1Intc::Block::write(uint32_t offset, unsigned size, uint32_t value)
{
    if (size != 4 || (offset & 3)) {
        guest_error("%s: %u-byte write at +0x%x", label, size, offset);
        return;
    }
    unsigned reg = offset / 4, w = reg % 3;
    switch (reg / 3) {
    case 2:
        mask[w] |= value;
        break;
    case 3:
        mask[w] &= ~value;
        break;
    default:
        guest_error("%s: write to read-only register +0x%x", label, offset);
        return;
    }
    owner->update();
}

uint32_t L2Intc::read(uint32_t offset, unsigned size)
{
    uint32_t v = 0;
    switch (offset & ~3u) {
    case kStatus:
        v = latched_ | level_;
        break;
    case kMaskStatus:
        v = mask_;
        break;
    }
    return sub_read(v, offset, size);
}

void L2Intc::write(uint32_t offset, unsigned size, uint32_t value)
{
    value = sub_merge(0, offset, size, value);
    switch (offset & ~3u) {
    case kClear:
        latched_ &= ~value;
        break;
    case kMaskSet:
        mask_ |= value;
        break;
    case kMaskClear:
        mask_ &= ~value;
        break;
    default:
        return;
    }
    update();
}

void L2Intc::reset()
{
    latched_ = level_ = 0;
    mask_ = ~0u;
    update();
}

void L2Intc::set_source(unsigned bit, bool level)
{
    if (bit >= 32)
        return;
    uint32_t b = 1u << bit;
    if (level && !(level_ & b))
        latched_ |= b;
    level_ = level ? (level_ | b) : (level_ & ~b);
    update();
}

void L2Intc::update() { out.set(((latched_ | level_) & ~mask_) != 0); }

}  // namespace rov
