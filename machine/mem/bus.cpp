#include "mem/bus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "log.h"

namespace rov {

Bus::Bus(uint64_t dram_bytes)
    : dram_(nullptr), dram_size_(dram_bytes)
{
    // Fresh anonymous pages: zeroed, page-aligned (so guest cache lines are
    // host-aligned too), and untouched until the guest uses them.
    void *p = mmap(nullptr, dram_bytes ? dram_bytes : 1, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED)
        dram_ = static_cast<uint8_t *>(p);
    if (!dram_) {
        std::fprintf(stderr, "rov7aze: cannot allocate %llu bytes of DRAM\n",
                     (unsigned long long)dram_bytes);
        std::exit(4);
    }
}

Bus::~Bus() { munmap(dram_, dram_size_ ? dram_size_ : 1); }

void Bus::map(uint32_t base, uint32_t size, Device *dev)
{
    Mapping m{base, size, dev};
    auto it = std::lower_bound(maps_.begin(), maps_.end(), m,
                               [](const Mapping &a, const Mapping &b) { return a.base < b.base; });
    maps_.insert(it, m);
}

Device *Bus::find(uint32_t pa, uint32_t &offset)
{
    // Few blocks and most accesses hit one of a handful: a binary search.
    size_t lo = 0, hi = maps_.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const Mapping &m = maps_[mid];
        if (pa < m.base)
            hi = mid;
        else if (pa - m.base >= m.size)
            lo = mid + 1;
        else {
            offset = pa - m.base;
            return m.dev;
        }
    }
    return nullptr;
}

bool Bus::read(uint32_t pa, unsigned size, uint32_t &value)
{
    if (uint8_t *p = ram(pa, size)) {
        value = 0;
        std::memcpy(&value, p, size);
        return true;
    }
    uint32_t off;
    if (Device *d = find(pa, off)) {
        value = d->read(off, size);
        return true;
    }
    if (pa >= kRegBase && pa < kRegLimit)
        return unclaimed_read(pa, size, value);
    return false;
}

bool Bus::write(uint32_t pa, unsigned size, uint32_t value)
{
    if (uint8_t *p = ram(pa, size)) {
        std::memcpy(p, &value, size);
        return true;
    }
    uint32_t off;
    if (Device *d = find(pa, off)) {
        d->write(off, size, value);
        return true;
    }
    if (pa >= kRegBase && pa < kRegLimit) {
        unclaimed_write(pa, size, value);
        return true;
    }
    return false;
}

bool Bus::read_block(uint32_t pa, void *dst, uint32_t len)
{
    uint8_t *out = static_cast<uint8_t *>(dst);
    while (len) {
        // Split at the 256 MB boundary so each piece is contiguous.
        uint32_t chunk = len;
        if (pa < kLowRamLimit && uint64_t(pa) + chunk > kLowRamLimit)
            chunk = kLowRamLimit - pa;
        uint8_t *p = ram(pa, chunk);
        if (!p)
            return false;
        std::memcpy(out, p, chunk);
        out += chunk, pa += chunk, len -= chunk;
    }
    return true;
}

bool Bus::write_block(uint32_t pa, const void *src, uint32_t len)
{
    const uint8_t *in = static_cast<const uint8_t *>(src);
    uint32_t start = pa, total = len;
    while (len) {
        uint32_t chunk = len;
        if (pa < kLowRamLimit && uint64_t(pa) + chunk > kLowRamLimit)
            chunk = kLowRamLimit - pa;
        uint8_t *p = ram(pa, chunk);
        if (!p)
            return false;
        std::memcpy(p, in, chunk);
        in += chunk, pa += chunk, len -= chunk;
    }
    if (observer_)
        observer_(observer_ctx_, start, total);
    return true;
}

bool Bus::unclaimed_read(uint32_t pa, unsigned size, uint32_t &value)
{
    uint32_t word = pa & ~3u;
    for (const Plain &p : plain_)
        if (p.pa == word) {
            value = (p.value >> ((pa & 3) * 8)) & (size == 4 ? ~0u : (1u << (size * 8)) - 1);
            return true;
        }
    log_once("bus: unclaimed register read at 0x%08x", word);
    value = 0;
    return true;
}

void Bus::unclaimed_write(uint32_t pa, unsigned size, uint32_t value)
{
    uint32_t word = pa & ~3u;
    unsigned shift = (pa & 3) * 8;
    uint32_t mask = (size == 4 ? ~0u : (1u << (size * 8)) - 1) << shift;
    for (Plain &p : plain_)
        if (p.pa == word) {
            p.value = (p.value & ~mask) | ((value << shift) & mask);
            return;
        }
    log_once("bus: unclaimed register write at 0x%08x", word);
    plain_.push_back({word, (value << shift) & mask});
}

void Bus::reset_devices()
{
    for (auto &m : maps_)
        m.dev->reset();
    plain_.clear();
}

}  // namespace rov
