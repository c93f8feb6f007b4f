#include "dev/uart.h"

#include "log.h"

namespace rov {

Uart::Uart(const char *name, EventQueue &ev) : name_(name), ev_(ev) { reset(); }

Uart::~Uart()
{
    ev_.cancel(tx_ev_);
    ev_.cancel(timeout_ev_);
    ev_.cancel(rx_ev_);
    if (host_)
        host_->flush();
}

void Uart::reset()
{
    ev_.cancel(tx_ev_);
    ev_.cancel(timeout_ev_);
    ev_.cancel(rx_ev_);
    tx_ev_ = timeout_ev_ = rx_ev_ = 0;
    rx_.clear();
    tx_.clear();
    shifting_ = false;
    ier_ = lcr_ = mcr_ = fcr_ = scr_ = 0;
    dll_ = dlm_ = 0;
    overrun_ = thre_pending_ = timeout_pending_ = false;
    next_lsr_pull_ = 0;
    msr_ = msr_lines();
    update_irq();
}

void Uart::attach(std::unique_ptr<HostPort> port)
{
    host_ = std::move(port);
    input_eof_ = false;
}

void Uart::host_write(const void *data, size_t len)
{
    if (!host_)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < len; i++)
        host_->put(p[i]);
    host_->flush();
}

uint64_t Uart::char_cycles() const
{
    // Start bit, 5 to 8 data bits, optional parity, 1 or 2 stop bits; each
    // bit is 16 clocks of the divided 81 MHz clock. A divisor of 0 acts as
    // the largest one.
    unsigned bits = 1 + 5 + (lcr_ & 3) + ((lcr_ & 0x08) ? 1 : 0) + ((lcr_ & 0x04) ? 2 : 1);
    uint64_t div = uint32_t(dlm_) << 8 | dll_;
    if (div == 0)
        div = 0x10000;
    return (uint64_t(bits) * 16 * div * kCpuHz + kClockHz - 1) / kClockHz;
}

unsigned Uart::rx_trigger() const
{
    static const unsigned levels[4] = {1, 4, 8, 14};
    return levels[fcr_ >> 6];
}

uint8_t Uart::msr_lines() const
{
    if (mcr_ & MCR_LOOP) {
        uint8_t v = 0;
        if (mcr_ & MCR_RTS)
            v |= MSR_CTS;
        if (mcr_ & MCR_DTR)
            v |= MSR_DSR;
        if (mcr_ & MCR_OUT1)
            v |= MSR_RI;
        if (mcr_ & MCR_OUT2)
            v |= MSR_DCD;
        return v;
    }
    // A terminal is always there and ready.
    return MSR_DCD | MSR_DSR | MSR_CTS;
}

void Uart::set_msr_lines()
{
    uint8_t old = msr_ & 0xf0, now = msr_lines();
    uint8_t delta = msr_ & 0x0f;
    uint8_t changed = old ^ now;
    if (changed & MSR_CTS)
        delta |= MSR_DCTS;
    if (changed & MSR_DSR)
        delta |= MSR_DDSR;
    if ((old & MSR_RI) && !(now & MSR_RI))
        delta |= MSR_TERI;
    if (changed & MSR_DCD)
        delta |= MSR_DDCD;
    msr_ = now | delta;
}

uint8_t Uart::lsr() const
{
    uint8_t v = 0;
    if (!rx_.empty())
        v |= LSR_DR;
    if (overrun_)
        v |= LSR_OE;
    if (tx_.empty())
        v |= LSR_THRE;
    if (tx_.empty() && !shifting_)
        v |= LSR_TEMT;
    return v;
}

uint8_t Uart::iir() const
{
    uint8_t fifo = (fcr_ & FCR_ENABLE) ? IIR_FIFO : 0;
    if ((ier_ & IER_RLSI) && overrun_)
        return fifo | IIR_RLSI;
    if ((ier_ & IER_RDI) && !rx_.empty()) {
        if (!(fcr_ & FCR_ENABLE) || rx_.size() >= rx_trigger())
            return fifo | IIR_RDI;
        if (timeout_pending_)
            return fifo | IIR_TIMEOUT;
    }
    if ((ier_ & IER_THRI) && thre_pending_)
        return fifo | IIR_THRI;
    if ((ier_ & IER_MSI) && (msr_ & 0x0f))
        return fifo | IIR_MSI;
    return fifo | IIR_NONE;
}

void Uart::update_irq() { irq.set(!(iir() & IIR_NONE)); }

uint32_t Uart::read(uint32_t offset, unsigned size)
{
    if (offset & 3) {
        guest_error("%s: unaligned read at +0x%x", name_, offset);
        return 0;
    }
    uint8_t v = 0;
    switch (offset / 4) {
    case RBR:
        if (lcr_ & LCR_DLAB) {
            v = dll_;
            break;
        }
        if (!rx_.empty()) {
            v = rx_.front();
            rx_.pop_front();
            timeout_pending_ = false;
            if (!rx_.empty())
                restart_timeout();
            schedule_rx_poll();
        }
        break;
    case IER:
        v = (lcr_ & LCR_DLAB) ? dlm_ : ier_;
        break;
    case IIR:
        v = iir();
        // Identifying the transmitter interrupt acknowledges it.
        if ((v & 0x0f) == IIR_THRI)
            thre_pending_ = false;
        break;
    case LCR:
        v = lcr_;
        break;
    case MCR:
        v = mcr_;
        break;
    case LSR:
        // A guest polling for input without interrupts: look at the host at
        // most once a character time (polls for output are frequent).
        if (rx_.empty() && host_ && !host_->may_block() && ev_.now() >= next_lsr_pull_) {
            next_lsr_pull_ = ev_.now() + char_cycles();
            pull_input();
        }
        v = lsr();
        overrun_ = false;
        break;
    case MSR:
        v = msr_;
        msr_ &= 0xf0;
        break;
    case SCR:
        v = scr_;
        break;
    default:
        break;
    }
    update_irq();
    return v;
}

void Uart::write(uint32_t offset, unsigned size, uint32_t value)
{
    if (offset & 3) {
        guest_error("%s: unaligned write at +0x%x", name_, offset);
        return;
    }
    uint8_t v = uint8_t(value);
    if (on_register_write && offset / 4 < 8) {
        static const char *const names[8] = {"THR", "IER", "FCR", "LCR", "MCR", "LSR", "MSR", "SCR"};
        const char *reg = names[offset / 4];
        if ((lcr_ & LCR_DLAB) && offset / 4 <= 1)
            reg = offset ? "DLM" : "DLL";
        if (offset / 4 != THR || (lcr_ & LCR_DLAB))
            on_register_write(reg, v);
    }
    switch (offset / 4) {
    case THR:
        if (lcr_ & LCR_DLAB) {
            dll_ = v;
            break;
        }
        if (tx_.size() < ((fcr_ & FCR_ENABLE) ? kFifo : 1))
            tx_.push_back(v);
        else
            guest_error("%s: transmit FIFO overrun", name_);
        thre_pending_ = false;
        if (!shifting_)
            start_tx();
        break;
    case IER:
        if (lcr_ & LCR_DLAB) {
            dlm_ = v;
            break;
        }
        ier_ = v & 0x0f;
        // Writing IER with the transmitter interrupt enabled while the
        // holding register is empty raises that interrupt again.
        if ((ier_ & IER_THRI) && tx_.empty())
            thre_pending_ = true;
        schedule_rx_poll();
        break;
    case FCR: {
        bool was = fcr_ & FCR_ENABLE;
        fcr_ = v & 0xc1;
        if ((v & FCR_CLEAR_RX) || was != bool(fcr_ & FCR_ENABLE)) {
            rx_.clear();
            timeout_pending_ = false;
            ev_.cancel(timeout_ev_);
        }
        if (((v & FCR_CLEAR_TX) || was != bool(fcr_ & FCR_ENABLE)) && !tx_.empty()) {
            tx_.clear();
            thre_pending_ = true;  // the holding register just emptied
        }
        schedule_rx_poll();
        break;
    }
    case LCR:
        lcr_ = v;
        break;
    case MCR:
        mcr_ = v & 0x1f;
        set_msr_lines();
        break;
    case LSR:
    case MSR:
        break;  // read-only
    case SCR:
        scr_ = v;
        break;
    default:
        break;
    }
    update_irq();
}

void Uart::start_tx()
{
    if (tx_.empty())
        return;
    shift_byte_ = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    if (tx_.empty())
        thre_pending_ = true;  // the holding register just emptied
    tx_ev_ = ev_.schedule_in(char_cycles(), [this] {
        tx_ev_ = 0;
        tx_done();
    });
}

void Uart::tx_done()
{
    shifting_ = false;
    uint8_t c = shift_byte_;
    if (mcr_ & MCR_LOOP) {
        receive(c);
    } else {
        if (host_)
            host_->put(c);
        if (on_output)
            on_output(c);
    }
    start_tx();
    update_irq();
}

void Uart::receive(uint8_t c)
{
    if (rx_.size() >= rx_capacity()) {
        overrun_ = true;
    } else {
        rx_.push_back(c);
    }
    timeout_pending_ = false;
    restart_timeout();
    update_irq();
}

void Uart::restart_timeout()
{
    // The receive time-out: characters below the trigger level that sit
    // unread for four character times raise an interrupt.
    ev_.cancel(timeout_ev_);
    timeout_ev_ = ev_.schedule_in(4 * char_cycles(), [this] {
        timeout_ev_ = 0;
        if (!rx_.empty()) {
            timeout_pending_ = true;
            update_irq();
        }
    });
}

bool Uart::listening() const
{
    return host_ && !input_eof_ && (ier_ & IER_RDI) && !(mcr_ & MCR_LOOP) &&
           rx_.size() < rx_capacity();
}

void Uart::pull_input()
{
    if (!host_ || input_eof_ || (mcr_ & MCR_LOOP) || rx_.size() >= rx_capacity())
        return;
    int c = host_->get();
    if (c == HostPort::kEof)
        input_eof_ = true;
    else if (c >= 0)
        receive(uint8_t(c));
}

void Uart::schedule_rx_poll()
{
    if (rx_ev_ || !listening())
        return;
    rx_ev_ = ev_.schedule_in(char_cycles(), [this] {
        rx_ev_ = 0;
        rx_poll();
    });
}

void Uart::rx_poll()
{
    if (!listening())
        return;
    pull_input();
    schedule_rx_poll();
}

}  // namespace rov
