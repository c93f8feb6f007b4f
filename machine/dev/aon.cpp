#include "dev/aon.h"

namespace rov {

Aon::Aon() : store_("aon") { reset(); }

void Aon::reset()
{
    store_.reset();
    status_ = 0;
    mask_ = ~0u;
    seq_[0] = seq_[1] = seq_[2] = 0xffffffff;
    requested_ = Standby::None;
    update();
}

void Aon::update() { irq.set((status_ & ~mask_) != 0); }

void Aon::raise_wake(uint32_t bits)
{
    status_ |= bits;
    update();
}

void Aon::set_wake_time(uint32_t secs, uint32_t ticks)
{
    store_.write(kWakeSecs, 4, secs);
    store_.write(kWakeTicks, 4, ticks);
}

uint32_t Aon::read(uint32_t offset, unsigned size)
{
    switch (offset & ~3u) {
    case kWakeStatus:
        return sub_read(status_, offset, size);
    case kWakeMaskStatus:
        return sub_read(mask_, offset, size);
    case kWakeClear:
    case kWakeClear2:
    case kWakeMaskSet:
    case kWakeMaskSet2:
    case kWakeMaskClear:
    case kWakeMaskClear2:
        return 0;
    }
    return store_.read(offset, size);
}

void Aon::write(uint32_t offset, unsigned size, uint32_t value)
{
    uint32_t bits = sub_merge(0, offset, size, value);
    switch (offset & ~3u) {
    case kWakeStatus:
    case kWakeMaskStatus:
        return;  // read-only
    case kWakeClear:
    case kWakeClear2:
        status_ &= ~bits;
        update();
        return;
    case kWakeMaskSet:
    case kWakeMaskSet2:
        mask_ |= bits;
        update();
        return;
    case kWakeMaskClear:
    case kWakeMaskClear2:
        mask_ &= ~bits;
        update();
        return;
    case kStandbyCtrl: {
        store_.write(offset, size, value);
        uint32_t v = store_.word(kStandbyCtrl);
        seq_[0] = seq_[1], seq_[1] = seq_[2], seq_[2] = v;
        if (seq_[1] == 0 && v == 0x0b)
            requested_ = Standby::Passive;
        else if (seq_[0] == 0 && seq_[1] == 0x32 && v == 0x33)
            requested_ = Standby::Deep;
        else if (seq_[0] == 0 && seq_[1] == 0x1a && v == 0x1b)
            requested_ = Standby::ColdBoot;
        else if (v == 0)
            requested_ = Standby::None;  // passive wake-up writes 0
        return;
    }
    }
    store_.write(offset, size, value);
}

}  // namespace rov
