// The ROV7aze machine: processor, memory, chip blocks and firmware, run in
// virtual time. Everything the devices and the firmware need from each other
// goes through here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clock.h"
#include "mem/bus.h"

namespace rov {

class Cpu;
class Firmware;
class Chip;
class GdbStub;

// Why a run ended.
enum class StopReason {
    None,
    PowerOff,     // the guest halted or powered off: status 0
    Reboot,       // reset control: status 0 unless the run asked otherwise
    FirmwareExit, // the firmware's exit call: the guest's status
    Panic,        // the kernel's panic path was reached
    Budget,       // --max-insns reached
    GuestFault,   // the guest ran into something no hardware survives
    ModelError,   // a limitation of the model
    Stopped,      // the host asked to stop (debugger, signal)
};
const char *stop_reason_name(StopReason r);

struct MachineConfig {
    std::string image;                 // ELF image to load
    uint64_t dram0_mb = 256;           // DRAM0 size (also sets DRAM0_SIZE)
    uint64_t max_insns = 0;            // 0: no budget
    uint64_t quantum = 1024;           // instructions per hardware-thread turn (at least 1)
    bool reboot_restarts = false;      // a chip reset restarts instead of ending
    bool report_stop = false;          // name the stop reason after a clean stop too
    std::map<std::string, std::optional<std::string>> env;  // overrides; nullopt = unset
    std::string trace;                 // --trace filter ("" = off)
    std::string trace_file;            // where the trace goes ("" = stderr)
    std::string trace_range;           // "LO-HI" pc range the trace shows ("" = all)
    std::string profile_file;          // guest instructions per function ("" = off)
    int gdb_port = 0;                  // 0: no GDB stub
    std::string uart_attach[3];        // "" = default (UART0: stdio)
    std::string uart_log;              // file for UART0's register writes ("" = none)
    bool interactive = false;          // UART0 stdin is a terminal
    // NAND flash on chip select 0 ("" = none).
    std::string flash_file;            // host file with the contents (made blank when absent)
    std::string flash_chip = "default"; // chip configuration (nand_geometry)
    bool flash_fw_cfg = true;          // the boot firmware configured chip select 0
    std::vector<std::pair<uint64_t, std::string>> flash_images;  // (offset, host file) to program
    std::vector<uint64_t> flash_bad, flash_worn;   // factory-bad and failing blocks
    std::vector<std::pair<uint64_t, unsigned>> flash_flips;  // (address, bits) bit flips
    uint64_t flash_power_cut = 0;      // power cut before this program/erase (0: none)
    // NOR flash banks on external-bus chip selects: (chip select, kind, host file).
    struct NorAttach {
        unsigned cs;
        std::string kind, file;
    };
    std::vector<NorAttach> nor;
    std::vector<uint32_t> nor_fail_erase;  // bank offsets whose block erase fails
    uint64_t nor_power_cut = 0;            // power cut before this NOR program/erase (0: none)
    // The Ethernet port.
    std::string net;                   // back-end: "" (no peer), "unix:PATH"
    std::string net_pcap;              // capture file of every frame ("" = none)
    std::vector<std::pair<uint64_t, bool>> net_link;  // (cycle, partner present) cable events
    uint64_t net_aneg_us = 1000;       // the PHY's auto-negotiation time
    std::string net_ring_stats;        // file for frames sent per transmit ring ("" = none)
};

// Words of the processor's core register block that the processor model and
// the core-register device share: the relocation vector controls.
struct CoreShared {
    uint32_t reloc[2] = {0, 0};  // CBR + 0x30000 (thread 0), CBR + 0x38000 (thread 1)
    static constexpr uint32_t kRelocEnable = 0x80000;
    // Reset vector of a thread: the relocated one once enabled, else the
    // architectural 0xbfc00000.
    uint32_t reset_vector(unsigned t) const
    {
        return (reloc[t] & kRelocEnable) ? (0x80000000u | (reloc[t] & 0xfff00000u)) : 0xbfc00000u;
    }
};

class Machine {
  public:
    explicit Machine(const MachineConfig &cfg);
    ~Machine();

    const MachineConfig &config() const { return cfg_; }
    Bus &bus() { return bus_; }
    EventQueue &events() { return events_; }
    Cpu &cpu() { return *cpu_; }
    Firmware &firmware() { return *firmware_; }
    Chip &chip() { return *chip_; }
    CoreShared &core() { return core_; }

    // Loads the image and enters it as the firmware does. False on a bad image.
    bool boot();
    // Runs until something stops the machine; returns the exit status.
    int run();

    // Ends the run (takes effect at the end of the current instruction).
    void stop(StopReason why, int status, const std::string &detail = "");
    bool stopped() const { return stop_ != StopReason::None; }
    StopReason stop_reason() const { return stop_; }
    int exit_status() const { return status_; }
    const std::string &stop_detail() const { return detail_; }

    // Symbol lookup in the loaded image (for dumps, traces and s3_reentry).
    struct Symbol {
        std::string name;
        uint32_t addr, size;
    };
    void set_symbols(std::vector<Symbol> syms);
    const std::vector<Symbol> &symbols() const { return symbols_; }
    const Symbol *symbol_at(uint32_t addr) const;
    std::optional<uint32_t> symbol_addr(const std::string &name) const;

    // "name+0xoff" for an address, or "" when no symbol covers it.
    std::string symbolize(uint32_t addr) const;
    // Prints both threads' registers and stacks, with symbols.
    void dump(FILE *out);
    // Writes the instructions counted since the run began: per function of
    // the image (by address outside it), per hardware thread, kernel and
    // user mode apart.
    void write_profile(FILE *out);

  private:
    MachineConfig cfg_;
    Bus bus_;
    EventQueue events_;
    CoreShared core_;
    std::unique_ptr<Cpu> cpu_;
    std::unique_ptr<Chip> chip_;
    std::unique_ptr<Firmware> firmware_;
    std::vector<Symbol> symbols_;  // sorted by address
    StopReason stop_ = StopReason::None;
    int status_ = 0;
    std::string detail_;
    FILE *trace_file_ = nullptr;
    std::unique_ptr<GdbStub> gdb_;
};

}  // namespace rov
