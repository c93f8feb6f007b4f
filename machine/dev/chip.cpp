// Least chip: a transmit-only UART0 on the host's standard output and the
// reset-control pair that ends the run. The chip-devices work replaces this
// file with the full set of blocks.
#include "dev/chip.h"

#include <cstdio>

#include "machine.h"

namespace rov {

namespace {

class Uart0 : public Device {
  public:
    const char *name() const override { return "uart0"; }
    uint32_t read(uint32_t offset, unsigned size) override
    {
        return offset == 0x14 ? 0x60 : 0;  // LSR: THRE | TEMT
    }
    void write(uint32_t offset, unsigned size, uint32_t value) override
    {
        if (offset == 0) {
            std::fputc(int(value & 0xff), stdout);
            std::fflush(stdout);
        }
    }
};

class ResetControl : public Device {
  public:
    explicit ResetControl(Machine &m) : m_(m) {}
    const char *name() const override { return "reset"; }
    uint32_t read(uint32_t, unsigned) override { return 0; }
    void write(uint32_t offset, unsigned, uint32_t) override
    {
        if (offset == 0)
            armed_ = true;
        else if (offset == 4 && armed_)
            m_.stop(StopReason::Reboot, 0, "chip reset");
    }
    void reset() override { armed_ = false; }

  private:
    Machine &m_;
    bool armed_ = false;
};

}  // namespace

struct Chip::Impl {
    explicit Impl(Machine &m) : reset(m) {}
    Uart0 uart0;
    ResetControl reset;
};

Chip::Chip(Machine &m) : impl_(new Impl(m))
{
    m.bus().map(0x10406800, 0x40, &impl_->uart0);
    m.bus().map(0x10404304, 8, &impl_->reset);
}

Chip::~Chip() = default;

void Chip::set_irq_source(unsigned, bool) {}
void Chip::all_threads_waiting() {}

}  // namespace rov
