// A 16550A UART with 16-byte FIFOs, as the chip has three of (0x406800,
// 0x406840, 0x406880): 32-bit registers 4 bytes apart, an 81 MHz clock, one
// level interrupt each. Characters take their real time on the virtual
// clock, from the programmed divisor and line format. Input from the host
// is taken only while the receive FIFO has room, so nothing typed or piped
// in is lost to an overrun.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "clock.h"
#include "dev/hostport.h"
#include "dev/irq.h"
#include "mem/bus.h"

namespace rov {

class Uart : public Device {
  public:
    static constexpr uint32_t kBase[3] = {0x10406800, 0x10406840, 0x10406880};
    static constexpr uint32_t kSize = 0x40;
    static constexpr unsigned kIrq[3] = {62, 63, 64};
    static constexpr uint64_t kClockHz = 81'000'000;
    static constexpr unsigned kFifo = 16;

    // Register indexes (byte offset = index * 4).
    enum Reg { RBR = 0, THR = 0, DLL = 0, IER = 1, DLM = 1, IIR = 2, FCR = 2, LCR = 3, MCR = 4,
               LSR = 5, MSR = 6, SCR = 7 };
    enum : uint8_t {
        IER_RDI = 0x01, IER_THRI = 0x02, IER_RLSI = 0x04, IER_MSI = 0x08,
        IIR_NONE = 0x01, IIR_MSI = 0x00, IIR_THRI = 0x02, IIR_RDI = 0x04, IIR_RLSI = 0x06,
        IIR_TIMEOUT = 0x0c, IIR_FIFO = 0xc0,
        FCR_ENABLE = 0x01, FCR_CLEAR_RX = 0x02, FCR_CLEAR_TX = 0x04,
        LCR_DLAB = 0x80,
        MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10,
        LSR_DR = 0x01, LSR_OE = 0x02, LSR_THRE = 0x20, LSR_TEMT = 0x40,
        MSR_DCTS = 0x01, MSR_DDSR = 0x02, MSR_TERI = 0x04, MSR_DDCD = 0x08,
        MSR_CTS = 0x10, MSR_DSR = 0x20, MSR_RI = 0x40, MSR_DCD = 0x80,
    };

    Uart(const char *name, EventQueue &ev);
    ~Uart() override;
    const char *name() const override { return name_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, unsigned size, uint32_t value) override;
    void reset() override;

    void attach(std::unique_ptr<HostPort> port);
    HostPort *host() { return host_.get(); }
    // Writes straight to the host side (the firmware console shares UART0's).
    void host_write(const void *data, size_t len);

    // Every byte sent to the host, as it leaves the transmitter.
    std::function<void(uint8_t)> on_output;
    // Every register write but the transmitted data, by register name as
    // the divisor-latch bit selects it (THR, DLL, IER, DLM, FCR, LCR, MCR,
    // LSR, MSR, SCR): the driver's programming sequence, for tests.
    std::function<void(const char *reg, uint8_t value)> on_register_write;

    // One character's time on the line, in processor cycles.
    uint64_t char_cycles() const;

    IrqLine irq;

  private:
    uint8_t iir() const;
    uint8_t lsr() const;
    uint8_t msr_lines() const;
    void update_irq();
    void set_msr_lines();
    void start_tx();
    void tx_done();
    void receive(uint8_t c);
    void restart_timeout();
    void schedule_rx_poll();
    void rx_poll();
    bool listening() const;
    void pull_input();
    unsigned rx_capacity() const { return (fcr_ & FCR_ENABLE) ? kFifo : 1; }
    unsigned rx_trigger() const;

    const char *name_;
    EventQueue &ev_;
    std::unique_ptr<HostPort> host_;
    bool input_eof_ = false;

    std::deque<uint8_t> rx_, tx_;
    bool shifting_ = false;
    uint8_t shift_byte_ = 0;
    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, fcr_ = 0, scr_ = 0, dll_ = 0, dlm_ = 0;
    bool overrun_ = false, thre_pending_ = false, timeout_pending_ = false;
    uint8_t msr_ = 0;  // line bits and latched change bits
    EventQueue::Id tx_ev_ = 0, timeout_ev_ = 0, rx_ev_ = 0;
    uint64_t next_lsr_pull_ = 0;
};

}  // namespace rov
