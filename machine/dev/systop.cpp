#include "dev/systop.h"

#include "dev/irq.h"

namespace rov {

SysTop::SysTop() : store_("systop") {}

void SysTop::reset() { store_.reset(); }

uint32_t SysTop::read(uint32_t offset, unsigned size)
{
    switch (offset & ~3u) {
    case kChipId:
        return sub_read(chip_id, offset, size);
    case kOptions:
        // USB and SATA are not modelled: both report unusable.
        return sub_read(kOptNoSata | kOptNoUsb, offset, size);
    }
    return store_.read(offset, size);
}

void SysTop::write(uint32_t offset, unsigned size, uint32_t value)
{
    uint32_t word = offset & ~3u;
    if (word == kChipId || word == kOptions)
        return;  // read-only
    store_.write(offset, size, value);
    if (word == kResetB && (store_.word(kResetB) & 1) && (store_.word(kResetA) & 1)) {
        if (on_chip_reset)
            on_chip_reset();
    }
}

}  // namespace rov
