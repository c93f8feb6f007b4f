// Memory-mapped NOR flash on an external-bus chip select: one bank of one or
// two chips side by side on an 8- or 16-bit bus.
//
// Each chip runs the command state machine of its family:
// - Intel/Sharp (query primary set 0x0001) and ST advanced (0x0020): read
//   array 0xFF, status 0x70/0x50, identifier 0x90, query 0x98, word program
//   0x40, buffered program 0xE8 + count + data + 0xD0, block erase 0x20/0xD0,
//   erase suspend/resume 0xB0/0xD0 (programs allowed while suspended, outside
//   the erasing block), block lock 0x60/0x01 and unlock 0x60/0xD0. The status
//   register has 0x80 ready, 0x40 erase suspended, 0x20 erase failed, 0x10
//   program failed, 0x02 block locked. While an operation runs every read
//   returns the status register. The Intel chip's blocks come up locked.
// - AMD/Fujitsu (0x0002): unlock cycles 0xAA/0x55 at 0x555/0x2AA (chip word
//   addresses, 11 address bits decoded), autoselect 0x90, query 0x98 at 0x55,
//   program 0xA0, write buffer 0x25 + count + data + 0x29, erase 0x80 then
//   0x30 at the block or 0x10 for the chip, suspend 0xB0 and resume 0x30,
//   secure silicon region 0x88 (exit 0x90, 0x00), reset 0xF0 (which also
//   cuts a running operation short). While an operation runs, reads return
//   status whose bit 6 toggles on every read.
// - A JEDEC-only AMD-style chip: the same, without the query.
// Programming only clears bits. Program and erase take virtual time.
//
// The array is kept in memory as the bus shows it in read-array mode and
// written through to a host file of the same layout (created erased).
// Faults: a block whose erase fails (Intel/ST: status 0x20; AMD: the chip
// ends the erase with the block unchanged), and a power cut before the n-th
// program or erase, which stops the run leaving an erase half done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "mem/bus.h"

namespace rov {

struct NorKind {
    enum Family { Intel, St, Amd, Jedec };
    const char *name;
    Family family;
    unsigned chip_width;   // bytes per chip word: 1 (x8) or 2 (x16)
    unsigned interleave;   // chips side by side: 1 or 2
    unsigned size_shift;   // log2 of one chip's bytes
    uint16_t mfr, id;
    // Erase regions of one chip, bottom up: (blocks, block bytes).
    std::vector<std::pair<unsigned, unsigned>> regions;
    unsigned hw_parts = 0;  // hardware partitions sharing one engine (0: none)
    unsigned bus_width() const { return chip_width * interleave; }
    uint32_t bank_size() const { return (1u << size_shift) * interleave; }
};

// "intel", "intel8x2", "intelhw", "st", "amd", "amd8", "amd8x2", "jedec".
const NorKind *nor_kind(const std::string &name);

class NorChip;

class NorBank : public Device {
  public:
    // Operation times, microseconds.
    static constexpr uint64_t kWordUs = 16, kBufferUs = 64, kEraseUs = 100'000;
    static constexpr unsigned kSecsiBytes = 256;

    static std::unique_ptr<NorBank> open(const NorKind &kind, const std::string &path, EventQueue &ev,
                                         std::string &error);
    ~NorBank() override;
    const char *name() const override { return "nor"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;
    // The supply goes and comes back (deep standby): the chips are reset and
    // come up as at power-on, the array kept.
    void power_cycle();

    const NorKind &kind() const { return kind_; }
    uint32_t size() const { return kind_.bank_size(); }

    // The erase of the block holding bank offset `off` fails (every chip).
    void fail_erase(uint32_t off) { failing_.insert(off); }
    void power_cut_at(uint64_t n, std::function<void()> cut) { cut_at_ = n, on_cut_ = std::move(cut); }

    uint64_t programs() const { return programs_; }
    uint64_t erases() const { return erases_; }
    uint64_t suspends() const { return suspends_; }

    // Used by the chips.
    uint8_t *array() { return array_.data(); }
    void persist(uint32_t off, uint32_t len);
    uint64_t now() const { return ev_.now(); }
    bool erase_fails(uint32_t bus_lo, uint32_t bus_hi) const;
    // Counts a program or erase command; false when the power goes now.
    bool start_op(bool erase);
    void count_suspend() { suspends_++; }

  private:
    NorBank(const NorKind &k, int fd, EventQueue &ev);
    const NorKind &kind_;
    int fd_;
    EventQueue &ev_;
    std::vector<uint8_t> array_;
    std::vector<std::unique_ptr<NorChip>> chips_;
    std::set<uint32_t> failing_;
    uint64_t cut_at_ = 0, ops_ = 0;
    std::function<void()> on_cut_;
    uint64_t programs_ = 0, erases_ = 0, suspends_ = 0;
};

}  // namespace rov
