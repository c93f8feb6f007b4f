#include "firmware/firmware.h"

#include "cpu/cpu.h"
#include "dev/chip.h"
#include "dev/uart.h"
#include "firmware/elf.h"
#include "firmware/env.h"
#include "firmware/iocb.h"
#include "log.h"
#include "machine.h"

namespace rov {

namespace {

enum { A0 = 4, A1 = 5, A2 = 6, A3 = 7, V0 = 2, V1 = 3, SP = 29, RA = 31 };

// Kernel-virtual memory as thread t sees it.
class ThreadMemory : public GuestMemory {
  public:
    ThreadMemory(Cpu &cpu, unsigned t) : cpu_(cpu), t_(t) {}
    bool read(uint32_t va, void *dst, uint32_t len) override
    {
        return cpu_.read_virt(t_, va, dst, len);
    }
    bool write(uint32_t va, const void *src, uint32_t len) override
    {
        return cpu_.write_virt(t_, va, src, len);
    }

  private:
    Cpu &cpu_;
    unsigned t_;
};

}  // namespace

Firmware::Firmware(Machine &m) : m_(m) {}

Firmware::~Firmware() = default;

uint32_t Firmware::entry_address() const
{
    uint64_t low = m_.bus().dram_size() < 0x10000000 ? m_.bus().dram_size() : 0x10000000;
    return 0x80000000u + uint32_t(low) - 0x10000;
}

bool Firmware::load_and_enter()
{
    env_ = build_env(m_.config());
    Machine &m = m_;
    server_ = std::make_unique<IocbServer>(
        env_, [&m](const char *p, size_t n) { m.chip().uart(0).host_write(p, n); },
        [&m](int status) {
            m.stop(StopReason::FirmwareExit, status,
                   "firmware exit with status " + std::to_string(status));
        });

    if (!uarts_attached_) {
        std::string err;
        if (!m_.chip().attach_uarts(err)) {
            log_msg("%s", err.c_str());
            return false;
        }
        if (!m_.chip().attach_flash(err)) {
            log_msg("flash: %s", err.c_str());
            return false;
        }
        if (!m_.chip().attach_net(err)) {
            log_msg("net: %s", err.c_str());
            return false;
        }
        uarts_attached_ = true;
    }

    ElfImage img;
    std::string err;
    if (!elf_read_file(m_.config().image, img, err) || !elf_place(m_.bus(), img, err)) {
        log_msg("%s", err.c_str());
        return false;
    }
    m_.set_symbols(img.symbols);

    // The firmware leaves its console, UART0, at 115200 baud, 8N1.
    Bus &bus = m_.bus();
    const uint32_t uart0 = Uart::kBase[0];
    bus.write(uart0 + 4 * Uart::LCR, 4, 0x83);
    bus.write(uart0 + 4 * Uart::DLL, 4, 44);
    bus.write(uart0 + 4 * Uart::DLM, 4, 0);
    bus.write(uart0 + 4 * Uart::LCR, 4, 0x03);
    bus.write(uart0 + 4 * Uart::FCR, 4, 0x07);

    Cpu &cpu = m_.cpu();
    cpu.hold_in_reset(1);
    cpu.start_thread(0, img.entry);
    cpu.set_cp0(0, 12, 0, 0x10400000);  // kernel mode, boot vectors, interrupts off
    cpu.set_gpr(0, A0, kHandle);
    cpu.set_gpr(0, A1, 0);
    cpu.set_gpr(0, A2, entry_address());
    cpu.set_gpr(0, A3, kSeal);
    // A stack below the firmware, as the firmware leaves one.
    cpu.set_gpr(0, SP, entry_address() - 64);
    if (!hooked_) {
        cpu.add_pc_hook(entry_address(), [this](unsigned t) { call(t); });
        hooked_ = true;
    }
    return true;
}

void Firmware::call(unsigned t)
{
    Cpu &cpu = m_.cpu();
    ThreadMemory mem(cpu, t);
    int64_t r = server_ ? server_->serve(mem, cpu.gpr(t, A1)) : IocbServer::kErrUnsupported;
    cpu.set_gpr(t, V0, uint32_t(r));
    cpu.set_gpr(t, V1, uint32_t(uint64_t(r) >> 32));
    cpu.set_pc(t, cpu.gpr(t, RA));
}

}  // namespace rov
