// The ROV7aze physical address space: DRAM, the chip register window and the
// core register block, as seen by the processor, the DMA engine and the
// firmware stand-in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rov {

class Machine;

// A chip register block. Offsets passed to read/write are relative to the
// block's base; size is 1, 2 or 4 bytes and the offset is naturally aligned.
// Devices never abort the model on bad guest input: they log a guest error
// (Machine::guest_error) and carry on.
class Device {
  public:
    virtual ~Device() = default;
    virtual const char *name() const = 0;
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, unsigned size, uint32_t value) = 0;
    // Called when the chip is reset (a new run or a reboot).
    virtual void reset() {}
};

// Physical memory map. DRAM is one host buffer; the first 256 MB of it sit at
// physical 0 and the rest at 0x20000000, as on the chip. Register blocks are
// mapped at absolute physical addresses (0x10000000 + chip offset, or the core
// register block at 0x1ff00000). A register-window address no device claims
// behaves as a plain word of storage and is logged once.
class Bus {
  public:
    static constexpr uint32_t kLowRamLimit = 0x10000000;  // 256 MB at 0
    static constexpr uint32_t kHighRamBase = 0x20000000;  // the rest
    static constexpr uint32_t kRegBase = 0x10000000;
    static constexpr uint32_t kRegLimit = 0x20000000;

    explicit Bus(uint64_t dram_bytes);
    ~Bus();
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    uint64_t dram_size() const { return dram_size_; }

    // Host pointer for `len` bytes of DRAM at physical `pa`, or nullptr when
    // the range is not wholly DRAM. Used by fast paths and by DMA.
    uint8_t *ram(uint32_t pa, uint32_t len = 1)
    {
        uint64_t off;
        if (pa < kLowRamLimit) {
            off = pa;
            if (off + len > (dram_size_ < kLowRamLimit ? dram_size_ : kLowRamLimit))
                return nullptr;
        } else if (pa >= kHighRamBase) {
            off = uint64_t(pa - kHighRamBase) + kLowRamLimit;
            if (off + len > dram_size_)
                return nullptr;
        } else {
            return nullptr;
        }
        return dram_ + off;
    }

    // The host buffer of all DRAM (DRAM page n is at dram() + n pages).
    uint8_t *dram() const { return dram_; }

    // Maps a block at [base, base + size). Blocks must not overlap.
    void map(uint32_t base, uint32_t size, Device *dev);

    // Physical accesses of 1, 2 or 4 bytes (little endian). Return false on a
    // bus error (no DRAM and outside the register window).
    bool read(uint32_t pa, unsigned size, uint32_t &value);
    bool write(uint32_t pa, unsigned size, uint32_t value);

    // Block copies for the firmware and DMA: false if any byte is not DRAM.
    bool read_block(uint32_t pa, void *dst, uint32_t len);
    bool write_block(uint32_t pa, const void *src, uint32_t len);

    // Observers of DRAM writes by non-CPU masters (DMA, firmware), so the
    // processor can drop predecoded code for those pages.
    using WriteObserver = void (*)(void *ctx, uint32_t pa, uint32_t len);
    void set_write_observer(WriteObserver fn, void *ctx) { observer_ = fn, observer_ctx_ = ctx; }

    // Chip reset: every mapped device's reset().
    void reset_devices();

  private:
    struct Mapping {
        uint32_t base, size;
        Device *dev;
    };
    Device *find(uint32_t pa, uint32_t &offset);
    bool unclaimed_read(uint32_t pa, unsigned size, uint32_t &value);
    void unclaimed_write(uint32_t pa, unsigned size, uint32_t value);

    // Anonymous host pages: a big DRAM costs nothing until the guest
    // touches it.
    uint8_t *dram_;
    uint64_t dram_size_;
    std::vector<Mapping> maps_;  // sorted by base
    struct Plain {
        uint32_t pa, value;
    };
    std::vector<Plain> plain_;  // storage for unclaimed register words
    WriteObserver observer_ = nullptr;
    void *observer_ctx_ = nullptr;
};

}  // namespace rov
