// The CFE boot firmware stand-in: loads the ELF image as CFE does, enters it
// with the firmware arguments and answers the kernel's IOCB requests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace rov {

class Machine;
class IocbServer;

class Firmware {
  public:
    static constexpr uint32_t kSeal = 0x43464531;  // a3 at entry: "CFE1"
    static constexpr uint32_t kHandle = 0x00000e1f;

    explicit Firmware(Machine &m);
    ~Firmware();

    // Loads the image into DRAM, records its symbols on the machine, and
    // points thread 0 at its entry with a0 = handle, a2 = firmware entry,
    // a3 = seal. False (with a message) if the image cannot be loaded.
    bool load_and_enter();

    // The environment as the kernel sees it (defaults, then command-line
    // overrides).
    const std::map<std::string, std::string> &env() const { return env_; }

    // The firmware's entry point: 64 KB below the top of low memory, where
    // the firmware would sit; the kernel never executes there. Calls to it
    // are intercepted before they execute.
    uint32_t entry_address() const;
    uint32_t handle() const { return kHandle; }

    // Serves one call of the firmware entry by thread t (a0 = handle,
    // a1 = request record) and returns to its caller.
    void call(unsigned t);

  private:
    Machine &m_;
    std::map<std::string, std::string> env_;
    std::unique_ptr<IocbServer> server_;
    bool hooked_ = false, uarts_attached_ = false;
};

}  // namespace rov
