#include "dev/aon.h"

#include <vector>

#include "firmware/s3auth.h"
#include "mem/bus.h"

namespace rov {

Aon::Aon() : store_("aon") { reset(); }

void Aon::reset()
{
    store_.reset();
    status_ = 0;
    mask_ = ~0u;
    seq_[0] = seq_[1] = seq_[2] = 0xffffffff;
    requested_ = Standby::None;
    erase_auth();
    update();
}

void Aon::erase_auth()
{
    for (auto &w : auth_key_)
        w = 0;
    for (uint32_t off = kAuthCtrl; off < kAuthMac + 32; off += 4)
        store_.write(off, 4, 0);
}

Aon::ResumeCheck Aon::check_resume(Bus &bus) const
{
    if (!(store_.word(kAuthCtrl) & 1))
        return ResumeCheck::Unarmed;
    constexpr uint32_t kMaxRegion = 1u << 20;
    std::vector<uint8_t> mem[2];
    HmacPart parts[2];
    for (int i = 0; i < 2; i++) {
        uint32_t pa = store_.word(kAuthRegions + 8 * i), len = store_.word(kAuthRegions + 8 * i + 4);
        if (len > kMaxRegion)
            return ResumeCheck::Mismatch;
        mem[i].resize(len);
        if (len && !bus.read_block(pa, mem[i].data(), len))
            return ResumeCheck::Mismatch;
        parts[i] = {mem[i].data(), len};
    }
    uint8_t key[32], want[32];
    for (int i = 0; i < 8; i++)
        for (int j = 0; j < 4; j++) {
            key[4 * i + j] = uint8_t(auth_key_[i] >> (8 * j));
            want[4 * i + j] = uint8_t(store_.word(kAuthMac + 4 * i) >> (8 * j));
        }
    Digest256 got = hmac_sha256(key, sizeof(key), parts, 2);
    uint8_t diff = 0;
    for (int i = 0; i < 32; i++)
        diff |= uint8_t(got[i] ^ want[i]);
    return diff ? ResumeCheck::Mismatch : ResumeCheck::Match;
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
    if ((offset & ~3u) >= kAuthKey && (offset & ~3u) < kAuthKey + 32)
        return 0;  // the key cannot be read back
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
    case kAuthCtrl:
        store_.write(offset, size, value);
        if (!(store_.word(kAuthCtrl) & 1))
            erase_auth();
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
    if ((offset & ~3u) >= kAuthKey && (offset & ~3u) < kAuthKey + 32) {
        uint32_t &w = auth_key_[((offset & ~3u) - kAuthKey) / 4];
        w = sub_merge(w, offset, size, value);
        return;
    }
    store_.write(offset, size, value);
}

}  // namespace rov
