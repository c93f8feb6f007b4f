// The CFE boot firmware stand-in: loads the ELF image as CFE does, enters it
// with the firmware arguments and answers the kernel's IOCB requests.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace rov {

class Machine;

class Firmware {
  public:
    static constexpr uint32_t kSeal = 0x43464531;  // a3 at entry: "CFE1"

    explicit Firmware(Machine &m);
    ~Firmware();

    // Loads the image into DRAM, records its symbols on the machine, and
    // points thread 0 at its entry with a0 = handle, a2 = firmware entry,
    // a3 = seal. False (with a message) if the image cannot be loaded.
    bool load_and_enter();

    // The environment as the kernel sees it (defaults, then command-line
    // overrides).
    const std::map<std::string, std::string> &env() const { return env_; }

    uint32_t entry_address() const;  // where firmware calls are intercepted
    uint32_t handle() const;

  private:
    Machine &m_;
    std::map<std::string, std::string> env_;
};

}  // namespace rov
