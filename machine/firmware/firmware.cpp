// Least firmware: loads the image, enters it as the boot firmware does, and
// refuses every request the kernel makes. The firmware work replaces this
// file with the real request handling and environment.
#include "firmware/firmware.h"

#include "cpu/cpu.h"
#include "firmware/elf.h"
#include "log.h"
#include "machine.h"

namespace rov {

namespace {
constexpr uint32_t kEntry = 0x8fff0000;  // where firmware calls land
constexpr uint32_t kHandle = 0x8fff1000;
}  // namespace

Firmware::Firmware(Machine &m) : m_(m) {}
Firmware::~Firmware() = default;

uint32_t Firmware::entry_address() const { return kEntry; }
uint32_t Firmware::handle() const { return kHandle; }

bool Firmware::load_and_enter()
{
    ElfImage img;
    std::string err;
    if (!elf_read_file(m_.config().image, img, err) || !elf_place(m_.bus(), img, err)) {
        log_msg("%s", err.c_str());
        return false;
    }
    m_.set_symbols(img.symbols);
    Cpu &cpu = m_.cpu();
    cpu.set_cp0(0, 12, 0, 0x10400000);  // kernel mode, boot vectors, interrupts off
    cpu.set_pc(0, img.entry);
    cpu.set_gpr(0, 4, kHandle);
    cpu.set_gpr(0, 5, 0);
    cpu.set_gpr(0, 6, kEntry);
    cpu.set_gpr(0, 7, kSeal);
    cpu.add_pc_hook(kEntry, [this](unsigned t) {
        Cpu &c = m_.cpu();
        c.set_gpr(t, 2, uint32_t(-1));  // every request fails
        c.set_pc(t, c.gpr(t, 31));
    });
    return true;
}

}  // namespace rov
