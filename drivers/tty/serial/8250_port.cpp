// 8250/16550 ports: register access, the table of port types and their
// probing, start-up and shutdown, line settings, the interrupt, receive and
// transmit paths, and console output by polling.
#include <vexlo/serial_8250.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
void udelay(unsigned long usecs);
unsigned long plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags);
// The I/O-port window is the platform's; this board has none.
__weak unsigned long mips_io_port_base;
}

namespace {

struct serial8250_config {
    const char *name;
    unsigned short fifo_size;
    unsigned short tx_loadsz;
    unsigned char fcr;
    unsigned char rxtrig_bytes[4];
    unsigned int flags;
};

constexpr unsigned FIFO = UART_CAP_FIFO, EFR = UART_CAP_EFR, SLEEP = UART_CAP_SLEEP, AFE = UART_CAP_AFE;

const struct serial8250_config uart_config[] = {
    [PORT_UNKNOWN] = {"unknown", 1, 1, 0x00, {}, 0},
    [PORT_8250] = {"8250", 1, 1, 0x00, {}, 0},
    [PORT_16450] = {"16450", 1, 1, 0x00, {}, 0},
    [PORT_16550] = {"16550", 1, 1, 0x00, {}, 0},
    [PORT_16550A] = {"16550A", 16, 16, 0x81, {1, 4, 8, 14}, FIFO},
    [PORT_CIRRUS] = {"Cirrus", 1, 1, 0x00, {}, 0},
    [PORT_16650] = {"ST16650", 1, 1, 0x00, {}, FIFO | EFR | SLEEP},
    [PORT_16650V2] = {"ST16650V2", 32, 16, 0x41, {8, 16, 24, 28}, FIFO | EFR | SLEEP},
    [PORT_16750] = {"TI16750", 64, 64, 0xa1, {1, 16, 32, 56}, FIFO | SLEEP | AFE},
    [PORT_STARTECH] = {"Startech", 1, 1, 0x00, {}, 0},
    [PORT_16C950] = {"16C950/954", 128, 128, 0x81, {}, FIFO | SLEEP},
    [PORT_16654] = {"ST16654", 64, 32, 0x61, {8, 16, 56, 60}, FIFO | EFR | SLEEP},
    [PORT_16850] = {"XR16850", 128, 128, 0x81, {}, FIFO | EFR | SLEEP},
    [PORT_RSA] = {"RSA", 2048, 2048, 0xc1, {}, FIFO},
    [PORT_NS16550A] = {"NS16550A", 16, 16, 0x81, {}, UART_NATSEMI | FIFO},
    [PORT_XSCALE] = {"XScale", 32, 32, 0x81, {}, FIFO | UART_CAP_UUE | UART_CAP_RTOIE},
    [16] = {"", 0, 0, 0x00, {}, 0},
    [PORT_OCTEON] = {"OCTEON", 64, 64, 0x81, {}, FIFO},
    [PORT_AR7] = {"AR7", 16, 16, 0x01, {}, FIFO | AFE},
    [PORT_U6_16550A] = {"U6_16550A", 64, 64, 0x81, {}, FIFO | AFE},
    [PORT_TEGRA] = {"Tegra", 32, 8, 0x51, {1, 4, 8, 14}, FIFO | UART_CAP_RTOIE},
    [PORT_XR17D15X] = {"XR17D15X", 64, 64, 0x81, {}, FIFO | EFR | SLEEP | AFE},
    [PORT_LPC3220] = {"LPC3220", 64, 32, 0x09, {}, FIFO},
    [PORT_8250_CIR] = {"CIR port", 0, 0, 0x00, {}, 0},
    [PORT_XR17V35X] = {"XR17V35X", 256, 256, 0xf1, {}, FIFO | EFR | SLEEP | AFE},
    [PORT_BRCM_TRUMANAGE] = {"TruManage", 1, 1024, 0x00, {}, UART_CAP_HFIFO},
    [PORT_ALTR_16550_F32] = {"Altera 16550 FIFO32", 32, 32, 0x81, {}, FIFO | AFE},
    [PORT_ALTR_16550_F64] = {"Altera 16550 FIFO64", 64, 64, 0x81, {}, FIFO | AFE},
    [PORT_ALTR_16550_F128] = {"Altera 16550 FIFO128", 128, 128, 0x81, {}, FIFO | AFE},
    [PORT_RT2880] = {"Palmchip BK-3103", 16, 16, 0x81, {1, 4, 8, 14}, FIFO},
    [PORT_16550A_FSL64] = {"16550A_FSL64", 64, 63, 0xa1, {}, FIFO},
};
static_assert(sizeof(uart_config) / sizeof(uart_config[0]) == 31);

unsigned int mem_serial_in(struct uart_port *p, int offset)
{
    return *reinterpret_cast<volatile u8 *>(p->membase + (offset << p->regshift));
}
void mem_serial_out(struct uart_port *p, int offset, int value)
{
    *reinterpret_cast<volatile u8 *>(p->membase + (offset << p->regshift)) = (u8)value;
}
unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
    return *reinterpret_cast<volatile u32 *>(p->membase + (offset << p->regshift));
}
void mem32_serial_out(struct uart_port *p, int offset, int value)
{
    *reinterpret_cast<volatile u32 *>(p->membase + (offset << p->regshift)) = (u32)value;
    __asm__ __volatile__("sync" ::: "memory");
}
unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
    return __builtin_bswap32(*reinterpret_cast<volatile u32 *>(p->membase + (offset << p->regshift)));
}
void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
    *reinterpret_cast<volatile u32 *>(p->membase + (offset << p->regshift)) = __builtin_bswap32((u32)value);
}
volatile u8 *io_port(unsigned long port) { return reinterpret_cast<volatile u8 *>(mips_io_port_base + port); }
unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
    offset = offset << p->regshift;
    *io_port(p->iobase) = (u8)(p->hub6 - 1 + offset);
    return *io_port(p->iobase + 1);
}
void hub6_serial_out(struct uart_port *p, int offset, int value)
{
    offset = offset << p->regshift;
    *io_port(p->iobase) = (u8)(p->hub6 - 1 + offset);
    *io_port(p->iobase + 1) = (u8)value;
}
unsigned int io_serial_in(struct uart_port *p, int offset) { return *io_port(p->iobase + (offset << p->regshift)); }
void io_serial_out(struct uart_port *p, int offset, int value)
{
    *io_port(p->iobase + (offset << p->regshift)) = (u8)value;
}

int default_serial_dl_read(struct uart_8250_port *up)
{
    return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}
void default_serial_dl_write(struct uart_8250_port *up, int value)
{
    serial_out(up, UART_DLL, value & 0xff);
    serial_out(up, UART_DLM, value >> 8 & 0xff);
}

int serial8250_default_handle_irq(struct uart_port *port)
{
    unsigned int iir = serial_in(up_to_u8250p(port), UART_IIR);
    return serial8250_handle_irq(port, iir);
}

void set_io_from_upio(struct uart_port *p)
{
    struct uart_8250_port *up = up_to_u8250p(p);
    up->dl_read = default_serial_dl_read;
    up->dl_write = default_serial_dl_write;
    switch (p->iotype) {
    case UPIO_HUB6:
        p->serial_in = hub6_serial_in;
        p->serial_out = hub6_serial_out;
        break;
    case UPIO_MEM:
        p->serial_in = mem_serial_in;
        p->serial_out = mem_serial_out;
        break;
    case UPIO_MEM32:
        p->serial_in = mem32_serial_in;
        p->serial_out = mem32_serial_out;
        break;
    case UPIO_MEM32BE:
        p->serial_in = mem32be_serial_in;
        p->serial_out = mem32be_serial_out;
        break;
    default:
        p->serial_in = io_serial_in;
        p->serial_out = io_serial_out;
        break;
    }
    up->cur_iotype = p->iotype;
    p->handle_irq = serial8250_default_handle_irq;
}

void serial_port_out_sync(struct uart_port *p, int offset, int value)
{
    switch (p->iotype) {
    case UPIO_MEM:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_AU:
        p->serial_out(p, offset, value);
        p->serial_in(p, UART_LCR);  // the write has reached the chip
        break;
    default:
        p->serial_out(p, offset, value);
    }
}

void serial8250_clear_fifos(struct uart_8250_port *p)
{
    if (p->capabilities & UART_CAP_FIFO) {
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
        serial_out(p, UART_FCR, 0);
    }
}

unsigned int serial8250_port_size(struct uart_8250_port *pt)
{
    if (pt->port.mapsize)
        return pt->port.mapsize;
    if (pt->port.iotype == UPIO_AU)
        return pt->port.type == PORT_RT2880 ? 0x100 : 0x1000;
    return 8 << pt->port.regshift;
}

int serial8250_request_std_resource(struct uart_8250_port *up)
{
    unsigned int size = serial8250_port_size(up);
    struct uart_port *port = &up->port;
    int ret = 0;
    switch (port->iotype) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_MEM:
        if (!port->mapbase)
            break;
        if (!request_mem_region(port->mapbase, size, "serial")) {
            ret = -EBUSY;
            break;
        }
        if (port->flags & UPF_IOREMAP) {
            // The chip's registers lie in the permanently mapped uncached window.
            port->membase = reinterpret_cast<unsigned char *>(plat_ioremap(port->mapbase, size, 0x200));
            if (!port->membase) {
                release_mem_region(port->mapbase, size);
                ret = -ENOMEM;
            }
        }
        break;
    case UPIO_HUB6:
    case UPIO_PORT:
        if (!request_region(port->iobase, size, "serial"))
            ret = -EBUSY;
        break;
    }
    return ret;
}

void serial8250_release_std_resource(struct uart_8250_port *up)
{
    unsigned int size = serial8250_port_size(up);
    struct uart_port *port = &up->port;
    switch (port->iotype) {
    case UPIO_AU:
    case UPIO_TSI:
    case UPIO_MEM32:
    case UPIO_MEM32BE:
    case UPIO_MEM:
        if (!port->mapbase)
            break;
        if (port->flags & UPF_IOREMAP)
            port->membase = nullptr;
        release_mem_region(port->mapbase, size);
        break;
    case UPIO_HUB6:
    case UPIO_PORT:
        release_region(port->iobase, size);
        break;
    }
}

// The type probe: which member of the family answers at this address.
void autoconfig(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    if (!port->iobase && !port->mapbase && !port->membase)
        return;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    up->capabilities = 0;
    up->bugs = 0;
    if (!(port->flags & UPF_BUGGY_UART)) {
        unsigned char scratch = serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
        unsigned char scratch2 = serial_in(up, UART_IER) & 0x0f;
        serial_out(up, UART_IER, 0x0f);
        unsigned char scratch3 = serial_in(up, UART_IER) & 0x0f;
        serial_out(up, UART_IER, scratch);
        if (scratch2 != 0 || scratch3 != 0x0f) {
            spin_unlock_irqrestore(&port->lock, flags);
            return;
        }
    }
    unsigned char save_mcr = serial_in(up, UART_MCR);
    unsigned char save_lcr = serial_in(up, UART_LCR);
    if (!(port->flags & UPF_SKIP_TEST)) {
        serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
        unsigned char status1 = serial_in(up, UART_MSR) & 0xF0;
        serial_out(up, UART_MCR, save_mcr);
        if (status1 != 0x90) {
            spin_unlock_irqrestore(&port->lock, flags);
            return;
        }
    }
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    unsigned char scratch = serial_in(up, UART_IIR) >> 6;
    switch (scratch) {
    case 0:
        port->type = PORT_8250;
        {
            unsigned char s = serial_in(up, UART_SCR);
            serial_out(up, UART_SCR, 0xa5);
            unsigned char a = serial_in(up, UART_SCR);
            serial_out(up, UART_SCR, 0x5a);
            unsigned char b = serial_in(up, UART_SCR);
            serial_out(up, UART_SCR, s);
            if (a == 0xa5 && b == 0x5a)
                port->type = PORT_16450;
        }
        break;
    case 1:
        port->type = PORT_UNKNOWN;
        break;
    case 2:
        port->type = PORT_16550;
        break;
    case 3:
        // The finer distinctions among FIFO chips (enhanced registers,
        // banked registers, 64-byte FIFOs) are not probed: a chip that
        // answers like a 16550A is one.
        port->type = PORT_16550A;
        up->capabilities |= UART_CAP_FIFO;
        break;
    }
    serial_out(up, UART_LCR, save_lcr);
    port->fifosize = uart_config[up->port.type].fifo_size;
    unsigned int old_capabilities = up->capabilities;
    up->capabilities = uart_config[port->type].flags;
    up->tx_loadsz = uart_config[port->type].tx_loadsz;
    if (port->type != PORT_UNKNOWN) {
        serial_out(up, UART_MCR, save_mcr);
        serial8250_clear_fifos(up);
        serial_in(up, UART_RX);
        serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    if (up->capabilities != old_capabilities)
        printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n", port->line, old_capabilities,
               up->capabilities);
}

inline void __stop_tx(struct uart_8250_port *p)
{
    if (p->ier & UART_IER_THRI) {
        p->ier &= ~UART_IER_THRI;
        serial_out(p, UART_IER, p->ier);
    }
}

void serial8250_stop_tx(struct uart_port *port) { __stop_tx(up_to_u8250p(port)); }

void serial8250_start_tx(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    if (!(up->ier & UART_IER_THRI)) {
        up->ier |= UART_IER_THRI;
        serial_port_out_sync(port, UART_IER, up->ier);
        if (up->bugs & UART_BUG_TXEN) {
            unsigned char lsr = serial_in(up, UART_LSR);
            up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
            if (lsr & UART_LSR_THRE)
                serial8250_tx_chars(up);
        }
    }
}

void serial8250_throttle(struct uart_port *port)
{
    if (port->throttle)
        port->throttle(port);
}
void serial8250_unthrottle(struct uart_port *port)
{
    if (port->unthrottle)
        port->unthrottle(port);
}

void serial8250_stop_rx(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
    up->port.read_status_mask &= ~UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}

void serial8250_enable_ms(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    if (up->bugs & UART_BUG_NOMSR)
        return;
    up->ier |= UART_IER_MSI;
    serial_out(up, UART_IER, up->ier);
}

unsigned int serial8250_tx_empty(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned int lsr = serial_in(up, UART_LSR);
    up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
    spin_unlock_irqrestore(&port->lock, flags);
    return (lsr & BOTH_EMPTY) == BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

unsigned int serial8250_get_mctrl(struct uart_port *port)
{
    unsigned int status = serial8250_modem_status(up_to_u8250p(port));
    unsigned int ret = 0;
    if (status & UART_MSR_DCD)
        ret |= TIOCM_CAR;
    if (status & UART_MSR_RI)
        ret |= TIOCM_RNG;
    if (status & UART_MSR_DSR)
        ret |= TIOCM_DSR;
    if (status & UART_MSR_CTS)
        ret |= TIOCM_CTS;
    return ret;
}

void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
    if (port->set_mctrl)
        port->set_mctrl(port, mctrl);
    else
        serial8250_do_set_mctrl(port, mctrl);
}

void serial8250_break_ctl(struct uart_port *port, int break_state)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    if (break_state == -1)
        up->lcr |= UART_LCR_SBC;
    else
        up->lcr &= ~UART_LCR_SBC;
    serial_out(up, UART_LCR, up->lcr);
    spin_unlock_irqrestore(&port->lock, flags);
}

// Console waits: about 10 ms for the transmitter, about 1 s for CTS.
void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
    unsigned int status, tmout = 10000;
    for (;;) {
        status = serial_in(up, UART_LSR);
        up->lsr_saved_flags |= status & UART_LSR_BRK_ERROR_BITS;
        if ((status & bits) == (unsigned)bits)
            break;
        if (--tmout == 0)
            break;
        udelay(1);
    }
    if (up->port.flags & UPF_CONS_FLOW) {
        for (unsigned int t = 1000000; t; t--) {
            unsigned int msr = serial_in(up, UART_MSR);
            up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
            if (msr & UART_MSR_CTS)
                break;
            udelay(1);
        }
    }
}

int serial8250_startup(struct uart_port *port)
{
    if (port->startup)
        return port->startup(port);
    return serial8250_do_startup(port);
}

void serial8250_shutdown(struct uart_port *port)
{
    if (port->shutdown)
        port->shutdown(port);
    else
        serial8250_do_shutdown(port);
}

unsigned int serial8250_get_divisor(struct uart_8250_port *up, unsigned int baud)
{
    struct uart_port *port = &up->port;
    unsigned int quot;
    if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == (port->uartclk / 4))
        quot = 0x8001;
    else if ((port->flags & UPF_MAGIC_MULTIPLIER) && baud == (port->uartclk / 8))
        quot = 0x8002;
    else if (baud == 0)
        quot = 0;  // only after the baud choice has warned; no division by it
    else
        quot = uart_get_divisor(port, baud);
    if (up->bugs & UART_BUG_QUOT && (quot & 0xff) == 0)
        quot++;
    return quot;
}

void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

void serial8250_set_ldisc(struct uart_port *port, struct ktermios *termios)
{
    if (termios->c_line == 18) {
        port->flags |= UPF_HARDPPS_CD;
        unsigned long flags;
        spin_lock_irqsave(&port->lock, flags);
        serial8250_enable_ms(port);
        spin_unlock_irqrestore(&port->lock, flags);
    } else {
        port->flags &= ~UPF_HARDPPS_CD;
        if (!(termios->c_cflag & CRTSCTS) && (termios->c_cflag & CLOCAL)) {
            struct uart_8250_port *up = up_to_u8250p(port);
            unsigned long flags;
            spin_lock_irqsave(&port->lock, flags);
            if (!(up->bugs & UART_BUG_NOMSR)) {
                up->ier &= ~UART_IER_MSI;
                serial_out(up, UART_IER, up->ier);
            }
            spin_unlock_irqrestore(&port->lock, flags);
        }
    }
}

void serial8250_set_sleep(struct uart_8250_port *p, int sleep)
{
    if (p->port.type == PORT_XR17V35X || p->port.type == PORT_XR17D15X) {
        serial_out(p, 0x8b, sleep ? 0xff : 0);
        return;
    }
    if (p->capabilities & UART_CAP_SLEEP) {
        unsigned char lcr = 0, efr = 0;
        if (p->capabilities & UART_CAP_EFR) {
            lcr = serial_in(p, UART_LCR);
            efr = serial_in(p, UART_EFR);
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(p, UART_EFR, 0x10);
            serial_out(p, UART_LCR, 0);
        }
        serial_out(p, UART_IER, sleep ? UART_IER_SLEEP : 0);
        if (p->capabilities & UART_CAP_EFR) {
            serial_out(p, UART_LCR, UART_LCR_CONF_MODE_B);
            serial_out(p, UART_EFR, efr);
            serial_out(p, UART_LCR, lcr);
        }
    }
}

void serial8250_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
    if (port->pm)
        port->pm(port, state, oldstate);
    else
        serial8250_do_pm(port, state, oldstate);
}

const char *serial8250_type(struct uart_port *port)
{
    int type = port->type;
    if (type >= (int)(sizeof(uart_config) / sizeof(uart_config[0])))
        type = 0;
    return uart_config[type].name;
}

void serial8250_release_port(struct uart_port *port) { serial8250_release_std_resource(up_to_u8250p(port)); }

int serial8250_request_port(struct uart_port *port)
{
    if (port->type == PORT_8250_CIR)
        return -ENODEV;
    return serial8250_request_std_resource(up_to_u8250p(port));
}

void serial8250_config_port(struct uart_port *port, int flags)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    if (port->type == PORT_8250_CIR)
        return;
    if (serial8250_request_std_resource(up) < 0)
        return;
    if (port->iotype != up->cur_iotype)
        set_io_from_upio(port);
    if (flags & UART_CONFIG_TYPE)
        autoconfig(up);
    if ((port->iotype == UPIO_AU && port->type == PORT_16550A) || port->type == PORT_TEGRA)
        up->bugs |= UART_BUG_NOMSR;
    // Interrupt-line probing needs the interrupt core; ports here name theirs.
    if (port->type == PORT_UNKNOWN)
        serial8250_release_std_resource(up);
    up->fcr = uart_config[port->type].fcr;
}

int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser)
{
    // The user record is checked by the serial ioctls; nothing reaches here yet.
    return 0;
}

}  // namespace

extern "C" {

const struct uart_hw_ops serial8250_pops = {
    .tx_empty = serial8250_tx_empty,
    .set_mctrl = serial8250_set_mctrl,
    .get_mctrl = serial8250_get_mctrl,
    .stop_tx = serial8250_stop_tx,
    .start_tx = serial8250_start_tx,
    .throttle = serial8250_throttle,
    .unthrottle = serial8250_unthrottle,
    .stop_rx = serial8250_stop_rx,
    .enable_ms = serial8250_enable_ms,
    .break_ctl = serial8250_break_ctl,
    .startup = serial8250_startup,
    .shutdown = serial8250_shutdown,
    .set_termios = serial8250_set_termios,
    .set_ldisc = serial8250_set_ldisc,
    .pm = serial8250_pm,
    .type = serial8250_type,
    .release_port = serial8250_release_port,
    .request_port = serial8250_request_port,
    .config_port = serial8250_config_port,
    .verify_port = serial8250_verify_port,
};

void serial8250_do_pm(struct uart_port *port, unsigned int state, unsigned int oldstate)
{
    serial8250_set_sleep(up_to_u8250p(port), state != 0);
}

void serial8250_set_defaults(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    if (up->port.flags & UPF_FIXED_TYPE) {
        unsigned int type = up->port.type;
        if (!up->port.fifosize)
            up->port.fifosize = uart_config[type].fifo_size;
        if (!up->tx_loadsz)
            up->tx_loadsz = uart_config[type].tx_loadsz;
        if (!up->capabilities)
            up->capabilities = uart_config[type].flags;
    }
    set_io_from_upio(port);
}

void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
    serial8250_clear_fifos(p);
    serial_out(p, UART_FCR, p->fcr);
}

void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned char mcr = 0;
    if (mctrl & TIOCM_RTS)
        mcr |= UART_MCR_RTS;
    if (mctrl & TIOCM_DTR)
        mcr |= UART_MCR_DTR;
    if (mctrl & TIOCM_OUT1)
        mcr |= UART_MCR_OUT1;
    if (mctrl & TIOCM_OUT2)
        mcr |= UART_MCR_OUT2;
    if (mctrl & TIOCM_LOOP)
        mcr |= UART_MCR_LOOP;
    mcr = (mcr & up->mcr_mask) | up->mcr_force | up->mcr;
    serial_out(up, UART_MCR, mcr);
}

unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned int status = serial_in(up, UART_MSR);
    status |= up->msr_saved_flags;
    up->msr_saved_flags = 0;
    if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && port->state != nullptr) {
        if (status & UART_MSR_TERI)
            port->icount.rng++;
        if (status & UART_MSR_DDSR)
            port->icount.dsr++;
        if (status & UART_MSR_DDCD)
            uart_handle_dcd_change(port, status & UART_MSR_DCD);
        if (status & UART_MSR_DCTS)
            uart_handle_cts_change(port, status & UART_MSR_CTS);
        wake_up_interruptible(&port->state->delta_msr_wait);
    }
    return status;
}

unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
    struct uart_port *port = &up->port;
    unsigned char ch;
    int max_count = 256;
    do {
        if (likely(lsr & UART_LSR_DR))
            ch = serial_in(up, UART_RX);
        else
            ch = 0;  // a break without a character
        char flag = TTY_NORMAL;
        port->icount.rx++;
        lsr |= up->lsr_saved_flags;
        up->lsr_saved_flags = 0;
        if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
            if (lsr & UART_LSR_BI) {
                lsr &= ~(UART_LSR_FE | UART_LSR_PE);
                port->icount.brk++;
                if (port->handle_break)
                    port->handle_break(port);
                if (port->flags & UPF_SAK) {
                    // The secure-attention key comes with terminal hangup.
                }
                if (lsr & port->ignore_status_mask & UART_LSR_BI)
                    goto ignore_char;
            } else if (lsr & UART_LSR_PE) {
                port->icount.parity++;
            } else if (lsr & UART_LSR_FE) {
                port->icount.frame++;
            }
            if (lsr & UART_LSR_OE)
                port->icount.overrun++;
            lsr &= port->read_status_mask;
            if (lsr & UART_LSR_BI)
                flag = TTY_BREAK;
            else if (lsr & UART_LSR_PE)
                flag = TTY_PARITY;
            else if (lsr & UART_LSR_FE)
                flag = TTY_FRAME;
        }
        uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
    ignore_char:
        lsr = serial_in(up, UART_LSR);
    } while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (--max_count > 0));
    spin_unlock(&port->lock);
    tty_flip_buffer_push(&port->state->port);
    spin_lock(&port->lock);
    return lsr;
}

void serial8250_tx_chars(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    struct circ_buf *xmit = &port->state->xmit;
    if (port->x_char) {
        serial_out(up, UART_TX, port->x_char);
        port->icount.tx++;
        port->x_char = 0;
        return;
    }
    if (uart_tx_stopped(port)) {
        serial8250_stop_tx(port);
        return;
    }
    if (uart_circ_empty(xmit)) {
        __stop_tx(up);
        return;
    }
    int count = up->tx_loadsz;
    do {
        serial_out(up, UART_TX, xmit->buf[xmit->tail]);
        xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
        port->icount.tx++;
        if (uart_circ_empty(xmit))
            break;
        if (up->capabilities & UART_CAP_HFIFO) {
            if ((serial_in(up, UART_LSR) & BOTH_EMPTY) != BOTH_EMPTY)
                break;
        }
    } while (--count > 0);
    if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
        uart_write_wakeup(port);
    if (uart_circ_empty(xmit) && !(up->capabilities & UART_CAP_RPM))
        __stop_tx(up);
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    if (iir & UART_IIR_NO_INT)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&port->lock, flags);
    unsigned char status = serial_in(up, UART_LSR);
    if (status & (UART_LSR_DR | UART_LSR_BI))
        status = serial8250_rx_chars(up, status);
    serial8250_modem_status(up);
    if (status & UART_LSR_THRE)
        serial8250_tx_chars(up);
    spin_unlock_irqrestore(&port->lock, flags);
    return 1;
}

int serial8250_do_startup(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    unsigned char lsr, iir;
    int retval;

    if (port->type == PORT_8250_CIR)
        return -ENODEV;
    if (!port->fifosize)
        port->fifosize = uart_config[port->type].fifo_size;
    if (!up->tx_loadsz)
        up->tx_loadsz = uart_config[port->type].tx_loadsz;
    if (!up->capabilities)
        up->capabilities = uart_config[port->type].flags;
    up->mcr = 0;
    if (port->iotype != up->cur_iotype)
        set_io_from_upio(port);

    serial8250_clear_fifos(up);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);

    if (!(port->flags & UPF_BUGGY_UART) && (serial_in(up, UART_LSR) == 0xff)) {
        printk_ratelimited(KERN_INFO "ttyS%d: LSR safety check engaged!\n", port->line);
        return -ENODEV;
    }

    if (port->irq) {
        unsigned char iir1;
        spin_lock_irqsave(&port->lock, flags);
        wait_for_xmitr(up, UART_LSR_THRE);
        serial_port_out_sync(port, UART_IER, UART_IER_THRI);
        udelay(1);
        iir1 = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        serial_port_out_sync(port, UART_IER, UART_IER_THRI);
        udelay(1);
        iir = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        spin_unlock_irqrestore(&port->lock, flags);
        if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) || up->port.flags & UPF_BUG_THRE)
            up->bugs |= UART_BUG_THRE;
    }

    retval = up->ops->setup_irq(up);
    if (retval)
        return retval;

    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    spin_lock_irqsave(&port->lock, flags);
    if (up->port.flags & UPF_FOURPORT) {
        if (!up->port.irq)
            up->port.mctrl |= TIOCM_OUT1;
    } else if (port->irq) {
        up->port.mctrl |= TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);

    if (!(up->port.flags & UPF_NO_TXEN_TEST)) {
        serial_out(up, UART_IER, UART_IER_THRI);
        lsr = serial_in(up, UART_LSR);
        iir = serial_in(up, UART_IIR);
        serial_out(up, UART_IER, 0);
        if (lsr & UART_LSR_TEMT && iir & UART_IIR_NO_INT)
            up->bugs |= UART_BUG_TXEN;
        else
            up->bugs &= ~UART_BUG_TXEN;
    }
    spin_unlock_irqrestore(&port->lock, flags);

    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    up->lsr_saved_flags = 0;
    up->msr_saved_flags = 0;

    up->ier = UART_IER_RLSI | UART_IER_RDI;
    serial_out(up, UART_IER, up->ier);
    if (port->flags & UPF_FOURPORT)
        *io_port((port->iobase & 0xfe0) | 0x1f) = 0x80;
    return 0;
}

void serial8250_do_shutdown(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned long flags;
    up->ier = 0;
    serial_out(up, UART_IER, 0);
    spin_lock_irqsave(&port->lock, flags);
    if (port->flags & UPF_FOURPORT) {
        *io_port((port->iobase & 0xfe0) | 0x1f);
        port->mctrl |= TIOCM_OUT1;
    } else {
        port->mctrl &= ~TIOCM_OUT2;
    }
    serial8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
    serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
    serial8250_clear_fifos(up);
    serial_in(up, UART_RX);
    up->ops->release_irq(up);
}

void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    unsigned char cval;
    unsigned long flags;
    unsigned int baud, quot;

    switch (termios->c_cflag & CSIZE) {
    case CS5:
        cval = 0x00;
        break;
    case CS6:
        cval = 0x01;
        break;
    case CS7:
        cval = 0x02;
        break;
    default:
        cval = 0x03;
        break;
    }
    if (termios->c_cflag & CSTOPB)
        cval |= UART_LCR_STOP;
    if (termios->c_cflag & PARENB) {
        cval |= UART_LCR_PARITY;
        if (up->bugs & UART_BUG_PARITY)
            up->fifo_bug = true;
    }
    if (!(termios->c_cflag & PARODD))
        cval |= UART_LCR_EPAR;
    if (termios->c_cflag & CMSPAR)
        cval |= UART_LCR_SPAR;

    baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / 0xffff, port->uartclk / 16);
    quot = serial8250_get_divisor(up, baud);

    spin_lock_irqsave(&port->lock, flags);
    up->lcr = cval;
    if (up->capabilities & UART_CAP_FIFO && port->fifosize > 1) {
        if ((baud < 2400 && !up->dma) || up->fifo_bug) {
            up->fcr &= ~UART_FCR_TRIGGER_MASK;
            up->fcr |= 0x00;
        }
    }
    if (up->capabilities & UART_CAP_AFE && port->fifosize >= 32) {
        up->mcr &= ~UART_MCR_AFE;
        if (termios->c_cflag & CRTSCTS)
            up->mcr |= UART_MCR_AFE;
    }
    uart_update_timeout(port, termios->c_cflag, baud);

    port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
    if (termios->c_iflag & INPCK)
        port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->read_status_mask |= UART_LSR_BI;
    port->ignore_status_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->ignore_status_mask |= UART_LSR_BI;
        if (termios->c_iflag & IGNPAR)
            port->ignore_status_mask |= UART_LSR_OE;
    }
    if ((termios->c_cflag & CREAD) == 0)
        port->ignore_status_mask |= UART_LSR_DR;

    up->ier &= ~UART_IER_MSI;
    if (!(up->bugs & UART_BUG_NOMSR) &&
        ((port->flags & UPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
        up->ier |= UART_IER_MSI;
    if (up->capabilities & UART_CAP_UUE)
        up->ier |= UART_IER_UUE;
    if (up->capabilities & UART_CAP_RTOIE)
        up->ier |= UART_IER_RTOIE;
    serial_out(up, UART_IER, up->ier);

    if (up->capabilities & UART_CAP_EFR) {
        unsigned char efr = 0;
        if (termios->c_cflag & CRTSCTS)
            efr |= 0x80;
        serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
        serial_out(up, (port->flags & UPF_EXAR_EFR) ? 9 : UART_EFR, efr);
    }

    if (up->capabilities & UART_NATSEMI)
        serial_out(up, UART_LCR, 0xe0);
    else
        serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
    up->dl_write(up, quot);
    if (port->type == PORT_XR17V35X)
        serial_out(up, 2, quot & 0xf);

    if (port->type == PORT_16750)
        serial_out(up, UART_FCR, up->fcr);
    serial_out(up, UART_LCR, up->lcr);
    if (port->type != PORT_16750) {
        if (up->fcr & UART_FCR_ENABLE_FIFO)
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
        serial_out(up, UART_FCR, up->fcr);
    }
    serial8250_set_mctrl(port, port->mctrl);
    spin_unlock_irqrestore(&port->lock, flags);
    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_console_putchar(struct uart_port *port, int ch)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    wait_for_xmitr(up, UART_LSR_THRE);
    serial_out(up, UART_TX, ch);
}

extern int oops_in_progress;

void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
    struct uart_port *port = &up->port;
    unsigned long flags;
    int locked = 1;
    if (oops_in_progress) {
        local_irq_save(flags);
        locked = spin_trylock(&port->lock);
    } else {
        spin_lock_irqsave(&port->lock, flags);
    }
    unsigned int ier = serial_in(up, UART_IER);
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
    // A chip that lost its programming in a sleep gets the line back first.
    if (up->canary && up->canary != serial_in(up, UART_SCR)) {
        struct ktermios termios;
        memset(&termios, 0, sizeof(termios));
        termios.c_cflag = port->cons->cflag;
        if (port->state->port.tty && termios.c_cflag == 0)
            termios.c_cflag = port->state->port.tty->termios.c_cflag;
        unsigned int baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / 0xffff,
                                               port->uartclk / 16);
        unsigned int quot = serial8250_get_divisor(up, baud);
        serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
        up->dl_write(up, quot);
        serial_out(up, UART_LCR, up->lcr);
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
        up->canary = 0;
    }
    uart_console_write(port, s, count, serial8250_console_putchar);
    wait_for_xmitr(up, BOTH_EMPTY);
    serial_out(up, UART_IER, ier);
    if (up->msr_saved_flags)
        serial8250_modem_status(up);
    if (oops_in_progress) {
        if (locked)
            spin_unlock(&port->lock);
        local_irq_restore(flags);
    } else {
        spin_unlock_irqrestore(&port->lock, flags);
    }
}

int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
    int baud = 9600, bits = 8, parity = 'n', flow = 'n';
    if (!port->iobase && !port->membase)
        return -ENODEV;
    if (options) {
        uart_parse_options(options, &baud, &parity, &bits, &flow);
    } else if (probe) {
        struct uart_8250_port *up = up_to_u8250p(port);
        unsigned char lcr = serial_in(up, UART_LCR);
        serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
        unsigned int quot = up->dl_read(up);
        serial_out(up, UART_LCR, lcr);
        if (quot)
            baud = (port->uartclk / 16) / quot;
    }
    // Enabling the FIFOs clears them: let a character another console left
    // in flight (the boot console's last newline) leave first.
    if (port->membase || port->iobase)
        wait_for_xmitr(up_to_u8250p(port), BOTH_EMPTY);
    return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

}  // extern "C"
