// The NAND flash controller at 0x412800 (1 KiB) and the flash chip on chip
// select 0.
//
// Native commands are written as opcode << 24 to the command-start register
// and act on the address in the command address registers: 1 reads one
// 512-byte sector into the flash cache (its spare bytes into the spare-read
// registers), 2 reads a sector's spare bytes only, 3 reads the status, 4
// programs one sector from the flash cache and the spare-write registers, 7
// reads the ID (column 0; other columns read zeros), 8 erases the block, 9
// resets the chip, 14 reads the parameter page (zeros: the chip has none).
// Each command finishes after a latency in virtual time with level-2
// interrupt bit 24 and leaves the chip's status byte (0x40 ready, 0x80 not
// write-protected, 0x01 failed) in the interface-status register.
//
// The flash cache presents sector byte k in word k/4, bits 8*(k%4); the ID,
// spare-area and parameter registers present byte 0 in bits 31..24. Each
// sector carries the spare bytes of its share of the page's OOB: the
// access-control register's spare bytes per 512 data bytes, or twice that on
// the first half of a 1 KiB ECC sector (at most 32 in either case).
//
// ECC is modelled, not computed: a read with read-ECC enabled reports an
// injected bit flip in the corrected-error registers (and returns the right
// data) or an injected uncorrectable one in the uncorrectable-error
// registers (and returns the damaged data). Both extended registers carry
// bit 31 besides the chip select and high address bits, so an error in the
// first sector of chip select 0 is told from no error.
//
// The contents live in a host file, stored complemented so that a sparse,
// blank file reads as erased flash: the data area first, then every page's
// OOB bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "dev/irq.h"
#include "mem/bus.h"

namespace rov {

struct NandGeometry {
    const char *name;
    uint8_t id[8];
    uint32_t page, oob, block;
    uint64_t size;
    // The boot firmware's configuration and access-control words for chip
    // select 0 (what the boot loader programmed for this chip).
    uint32_t fw_config, fw_acc;
};

// "default": 256 MiB SLC, 2 KiB pages, 64 OOB bytes, 128 KiB blocks.
// "mt29f16g": a 2 GiB chip whose ID the kernel treats as an exception
// (4 KiB pages, 224 OOB bytes, 512 KiB blocks).
const NandGeometry *nand_geometry(const std::string &name);

// One flash chip backed by a host file.
class NandChip {
  public:
    static std::unique_ptr<NandChip> open(const std::string &path, const NandGeometry &g,
                                          std::string &error);
    ~NandChip();
    const NandGeometry &geometry() const { return g_; }

    void read(uint64_t off, uint8_t *buf, uint32_t len);
    void read_oob(uint64_t page, uint32_t col, uint8_t *buf, uint32_t len);
    // Programming only clears bits.
    void program(uint64_t off, const uint8_t *buf, uint32_t len);
    void program_oob(uint64_t page, uint32_t col, const uint8_t *buf, uint32_t len);
    void erase(uint64_t block);

  private:
    NandChip(int fd, const NandGeometry &g) : fd_(fd), g_(g) {}
    void rd(uint64_t pos, uint8_t *buf, uint32_t len);
    void and_in(uint64_t pos, const uint8_t *buf, uint32_t len);
    void clear(uint64_t pos, uint32_t len);
    int fd_;
    NandGeometry g_;
};

class NandCtrl : public Device {
  public:
    static constexpr uint32_t kBase = 0x10412800, kSize = 0x400;
    static constexpr uint32_t kCmdStart = 0x04, kCmdExtAddr = 0x08, kCmdAddr = 0x0c,
                              kCsSelect = 0x14, kCsOptions = 0x18, kSpareRead0 = 0x20,
                              kSpareWrite0 = 0x30, kAcc0 = 0x40, kConfig0 = 0x48, kId = 0x60,
                              kIdExt = 0x64, kIntfcStatus = 0x6c, kCorrExt = 0x70,
                              kCorrAddr = 0x74, kUncorrExt = 0x78, kUncorrAddr = 0x7c,
                              kCorrThreshold = 0x84, kSpareRead16 = 0x130,
                              kSpareWrite16 = 0x140, kCache = 0x200;
    static constexpr uint32_t kL2Bit = 24;
    static constexpr uint32_t kErrValid = 1u << 31;
    enum Op : uint32_t {
        kRead = 1, kSpareRead = 2, kStatusRead = 3, kProgram = 4, kIdRead = 7,
        kErase = 8, kReset = 9, kParamRead = 14,
    };
    static constexpr uint8_t kReady = 0x40, kNotProtected = 0x80, kFail = 0x01;
    // Latencies in CPU cycles.
    static constexpr uint64_t kReadCycles = 25 * (kCpuHz / 1'000'000),
                              kProgramCycles = 200 * (kCpuHz / 1'000'000),
                              kEraseCycles = 1500 * (kCpuHz / 1'000'000),
                              kOtherCycles = 5 * (kCpuHz / 1'000'000);

    explicit NandCtrl(EventQueue &ev);
    ~NandCtrl() override;
    const char *name() const override { return "nand"; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    // Puts a chip on chip select 0. `keep_fw_cfg` presets chip select 0's
    // configuration as the boot firmware leaves it; otherwise it reads 0.
    void attach(std::unique_ptr<NandChip> chip, bool keep_fw_cfg);
    NandChip *chip() { return chip_.get(); }

    // Fault injection. A factory-bad block carries 0x00 in the first OOB
    // byte of its first page; a worn block fails every program and erase; a
    // bit flip at a sector (byte address) stays until its block is erased:
    // `bits` <= 1 is corrected, more is uncorrectable.
    void mark_factory_bad(uint64_t block);
    void set_worn(uint64_t block) { worn_.insert(block); }
    void inject_flip(uint64_t addr, unsigned bits) { flips_[addr & ~511ull] = bits; }
    // A power cut before the n-th program or erase command (1-based); the
    // callback ends the run.
    void power_cut_at(uint64_t n, std::function<void()> cut) { cut_at_ = n, on_cut_ = std::move(cut); }

    // Counters for tests and diagnostics.
    uint64_t programs() const { return programs_; }
    uint64_t erases() const { return erases_; }
    uint64_t double_programs() const { return double_programs_; }

    IrqLine irq;  // level-2 bit 24 (pulsed at every command's end)

  private:
    void start(uint32_t op);
    void finish();
    uint64_t address() const;
    // Where a sector's spare bytes sit in its page's OOB and how many.
    void spare_share(uint64_t addr, uint32_t &col, uint32_t &count) const;
    void load_spare(uint64_t addr);
    static uint32_t be_word(const uint8_t *b) { return uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; }

    EventQueue &ev_;
    std::unique_ptr<NandChip> chip_;
    bool keep_fw_cfg_ = true;
    uint32_t regs_[kSize / 4];
    uint8_t cache_[512];
    uint8_t spare_read_[32];
    uint8_t status_ = kReady | kNotProtected;
    uint32_t pending_op_ = 0;
    uint64_t pending_addr_ = 0;
    EventQueue::Id ev_id_ = 0;
    std::set<uint64_t> worn_;
    std::map<uint64_t, unsigned> flips_;
    std::set<uint64_t> programmed_;  // sectors programmed since their erase (this run)
    uint64_t cut_at_ = 0, prog_erase_ = 0;
    std::function<void()> on_cut_;
    uint64_t programs_ = 0, erases_ = 0, double_programs_ = 0;
};

}  // namespace rov
