// 8250/16550 ports: register access, the table of port types and their
// probing, start-up and shutdown, line settings, the interrupt, receive and
// transmit paths, and console output by polling.
#include <asm/page.h>
#include <uapi/asm/serial.h>
#include <vexlo/device.h>
#include <vexlo/irq.h>
#include <vexlo/kstrtox.h>
#include <vexlo/mutex.h>
#include <vexlo/serial_8250.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {
void udelay(unsigned long usecs);
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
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

// Registers only the probe uses.
constexpr int UART_EFR_ECB = 0x10;       // enhanced bank
constexpr int UART_ICR = 5;              // indexed control register data (16C950)
constexpr int UART_ACR = 0x00;           // its index of ACR
constexpr int UART_ACR_ICRRD = 0x40;     // reads of the indexed registers
constexpr int UART_ICR_ID1 = 0x08, UART_ICR_ID2 = 0x09, UART_ICR_ID3 = 0x0a, UART_ICR_REV = 0x0b;
constexpr int UART_EXCR1 = 0x02, UART_EXCR2 = 0x04;  // National bank registers under LCR 0xe0
constexpr int UART_LCR_NATSEMI_BANK = 0xe0;
constexpr int UART_EXAR_DVID = 0x8d;
constexpr int UART_FCR7_64BYTE = 0x20;

void serial_icr_write(struct uart_8250_port *up, int offset, int value)
{
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

unsigned int serial_icr_read(struct uart_8250_port *up, int offset)
{
    serial_icr_write(up, UART_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    unsigned int value = serial_in(up, UART_ICR);
    serial_icr_write(up, UART_ACR, up->acr);
    return value;
}

void mdelay_polled(unsigned int ms)
{
    while (ms--)
        udelay(1000);
}

// How many bytes the receive FIFO holds: send 256 bytes to ourselves in
// loop-back at the fastest rate and count what arrived.
int size_fifo(struct uart_8250_port *up)
{
    unsigned char old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    unsigned char old_fcr = serial_in(up, UART_FCR);
    unsigned char old_mcr = serial_in(up, UART_MCR);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
    serial_out(up, UART_MCR, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    int old_dl = up->dl_read(up);
    up->dl_write(up, 0x0001);
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    for (int i = 0; i < 256; i++)
        serial_out(up, UART_TX, i);
    mdelay_polled(20);
    int count = 0;
    for (; (serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256; count++)
        serial_in(up, UART_RX);
    serial_out(up, UART_FCR, old_fcr);
    serial_out(up, UART_MCR, old_mcr);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    up->dl_write(up, old_dl);
    serial_out(up, UART_LCR, old_lcr);
    return count;
}

// The divisor latch of some enhanced chips reads back an identification
// after zeros are written to it.
unsigned int autoconfig_read_divisor_id(struct uart_8250_port *up)
{
    unsigned char old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    unsigned char old_dll = serial_in(up, UART_DLL);
    unsigned char old_dlm = serial_in(up, UART_DLM);
    serial_out(up, UART_DLL, 0);
    serial_out(up, UART_DLM, 0);
    unsigned int id = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
    serial_out(up, UART_DLL, old_dll);
    serial_out(up, UART_DLM, old_dlm);
    serial_out(up, UART_LCR, old_lcr);
    return id;
}

// A chip with the enhanced-feature register: 16C950, XR16850, ST16654 or
// ST16650V2.
void autoconfig_has_efr(struct uart_8250_port *up)
{
    up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
    up->acr = 0;
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    serial_out(up, UART_EFR, UART_EFR_ECB);
    serial_out(up, UART_LCR, 0x00);
    unsigned int id1 = serial_icr_read(up, UART_ICR_ID1);
    unsigned int id2 = serial_icr_read(up, UART_ICR_ID2);
    unsigned int id3 = serial_icr_read(up, UART_ICR_ID3);
    unsigned int rev = serial_icr_read(up, UART_ICR_REV);
    if (id1 == 0x16 && id2 == 0xc9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
        up->port.type = PORT_16C950;
        if (id3 == 0x52 && rev == 0x01)
            up->bugs |= UART_BUG_QUOT;
        return;
    }
    unsigned int hi = autoconfig_read_divisor_id(up) >> 8;
    if (hi == 0x10 || hi == 0x12 || hi == 0x14) {
        up->port.type = PORT_16850;
        return;
    }
    up->port.type = size_fifo(up) == 64 ? PORT_16654 : PORT_16650V2;
}

// A chip that reads like a 16550A: tell the compatible families apart.
void autoconfig_16550a(struct uart_8250_port *up)
{
    up->port.type = PORT_16550A;
    up->capabilities |= UART_CAP_FIFO;

    if (up->port.flags & UPF_EXAR_EFR) {
        unsigned int id = serial_in(up, UART_EXAR_DVID);
        if (id == 0x82 || id == 0x84 || id == 0x88) {
            up->port.type = PORT_XR17V35X;
            up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
            return;
        }
    }

    // EFR behind LCR 0x80 only: ST16650; else perhaps a 64-byte FIFO mode.
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    if (serial_in(up, UART_EFR) == 0) {
        serial_out(up, UART_EFR, 0xa8);
        if (serial_in(up, UART_EFR) != 0) {
            up->port.type = PORT_16650;
            up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
        } else {
            serial_out(up, UART_LCR, 0);
            serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
            unsigned int status1 = serial_in(up, UART_IIR) >> 5;
            serial_out(up, UART_FCR, 0);
            serial_out(up, UART_LCR, 0);
            if (status1 == 7)
                up->port.type = PORT_16550A_FSL64;
        }
        serial_out(up, UART_EFR, 0);
        return;
    }

    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
    if (serial_in(up, UART_EFR) == 0) {
        // Some 16550A clones answer here too; they identify as 0x0201
        // with a 16-byte FIFO and are not enhanced.
        bool broken_efr = autoconfig_read_divisor_id(up) == 0x0201 && size_fifo(up) == 16;
        if (!broken_efr) {
            autoconfig_has_efr(up);
            return;
        }
    }

    // National Semiconductor SuperIO: a second register bank under LCR
    // 0xe0 whose EXCR1 mirrors the loop-back bit.
    serial_out(up, UART_LCR, 0);
    unsigned int status1 = serial_in(up, UART_MCR);
    serial_out(up, UART_LCR, UART_LCR_NATSEMI_BANK);
    unsigned int status2 = serial_in(up, UART_EXCR1);
    if (!((status2 ^ status1) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1 ^ UART_MCR_LOOP);
        serial_out(up, UART_LCR, UART_LCR_NATSEMI_BANK);
        status2 = serial_in(up, UART_EXCR1);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, status1);
        if ((status2 ^ status1) & UART_MCR_LOOP) {
            serial_out(up, UART_LCR, UART_LCR_NATSEMI_BANK);
            unsigned int quot = (unsigned(up->dl_read(up)) & 0x1fff) << 3;
            unsigned int excr2 = serial_in(up, UART_EXCR2);
            if ((excr2 & 0x30) != 0x10) {
                // High-speed mode: the base clock becomes 921600 baud.
                serial_out(up, UART_EXCR2, (excr2 & 0x4f) | 0x10);
                up->dl_write(up, int(quot));
            }
            serial_out(up, UART_LCR, 0);
            up->port.uartclk = 921600 * 16;
            up->port.type = PORT_NS16550A;
            up->capabilities |= UART_NATSEMI;
            return;
        }
    }

    // TI16750: the 64-byte mode bit only sticks while DLAB is set.
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    status1 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
    status2 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
    serial_out(up, UART_LCR, 0);
    if (status1 == 6 && status2 == 7) {
        up->port.type = PORT_16750;
        up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
        return;
    }

    // XScale: IER bit 0x40 (unit enable) is writable.
    unsigned int iersave = serial_in(up, UART_IER);
    serial_out(up, UART_IER, iersave & ~UART_IER_UUE);
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, iersave | UART_IER_UUE);
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            up->port.type = PORT_XSCALE;
            up->capabilities |= UART_CAP_UUE | UART_CAP_RTOIE;
            return;
        }
    }
    serial_out(up, UART_IER, iersave);

    if (up->port.flags & UPF_EXAR_EFR) {
        up->port.type = PORT_XR17D15X;
        up->capabilities |= UART_CAP_AFE | UART_CAP_EFR | UART_CAP_SLEEP;
        return;
    }
    if (up->port.type == PORT_16550A && size_fifo(up) == 64) {
        up->port.type = PORT_U6_16550A;
        up->capabilities |= UART_CAP_AFE;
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
        autoconfig_16550a(up);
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

// Which interrupt line the port raises: enable every source, make the
// chip interrupt (a byte to send, modem lines toggled) and see which line
// fired.
void autoconfig_irq(struct uart_8250_port *up)
{
    struct uart_port *port = &up->port;
    unsigned long icp = 0;
    unsigned char save_icp = 0;
    if (port->flags & UPF_FOURPORT) {
        icp = (port->iobase & 0xfe0) | 0x1f;
        save_icp = *io_port(icp);
        *io_port(icp) = 0x80;
        (void)*io_port(icp);
    }
    // Forget interrupts pending from before.
    (void)probe_irq_off(probe_irq_on());
    unsigned char save_mcr = serial_in(up, UART_MCR);
    unsigned char save_ier = serial_in(up, UART_IER);
    serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
    unsigned long irqs = probe_irq_on();
    serial_out(up, UART_MCR, 0);
    udelay(10);
    if (port->flags & UPF_FOURPORT)
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    else
        serial_out(up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    serial_out(up, UART_IER, 0x0f);
    serial_in(up, UART_LSR);
    serial_in(up, UART_RX);
    serial_in(up, UART_IIR);
    serial_in(up, UART_MSR);
    serial_out(up, UART_TX, 0xff);
    udelay(20);
    int irq = probe_irq_off(irqs);
    serial_out(up, UART_MCR, save_mcr);
    serial_out(up, UART_IER, save_ier);
    if (port->flags & UPF_FOURPORT)
        *io_port(icp) = save_icp;
    port->irq = irq > 0 ? irq : 0;
}

// Exar chips keep four more interrupt registers that must be read to clear.
int exar_handle_irq(struct uart_port *port)
{
    unsigned int iir = port->serial_in(port, UART_IIR);
    int ret = serial8250_handle_irq(port, iir);
    if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X) {
        for (int reg = 0x80; reg <= 0x83; reg++)
            (void)port->serial_in(port, reg);
    }
    return ret;
}

struct uart_port *uart_port_of(struct device *dev)
{
    auto *tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
    return container_of(tport, struct uart_state, port)->uart_port;
}

// The receive trigger level of the FIFO, in bytes, from the FCR code.
int do_get_rxtrig(struct uart_port *port)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    if (!(up->capabilities & UART_CAP_FIFO) || port->fifosize <= 1)
        return -EINVAL;
    int bytes = uart_config[port->type].rxtrig_bytes[(up->fcr & UART_FCR_TRIGGER_MASK) >> 6];
    return bytes ? bytes : -EOPNOTSUPP;
}

// The code of the highest trigger level not above the given byte count.
int bytes_to_fcr_rxtrig(struct uart_8250_port *up, unsigned char bytes)
{
    const struct serial8250_config *conf = &uart_config[up->port.type];
    if (!conf->rxtrig_bytes[0])
        return -EOPNOTSUPP;
    for (int i = 1; i < 4; i++) {
        if (bytes < conf->rxtrig_bytes[i])
            return (i - 1) << 6;
    }
    return 0xc0;
}

int do_set_rxtrig(struct uart_port *port, unsigned char bytes)
{
    struct uart_8250_port *up = up_to_u8250p(port);
    if (!(up->capabilities & UART_CAP_FIFO) || port->fifosize <= 1 || up->fifo_bug)
        return -EINVAL;
    int rxtrig = bytes_to_fcr_rxtrig(up, bytes);
    if (rxtrig < 0)
        return rxtrig;
    serial8250_clear_fifos(up);
    up->fcr = static_cast<unsigned char>((up->fcr & ~UART_FCR_TRIGGER_MASK) | rxtrig);
    serial_out(up, UART_FCR, up->fcr);
    return 0;
}

ssize_t serial8250_get_attr_rx_trig_bytes(struct device *dev, struct device_attribute *attr, char *buf)
{
    auto *tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
    int bytes;
    {
        vx::mutex_guard g(tport->mutex);
        bytes = do_get_rxtrig(uart_port_of(dev));
    }
    if (bytes < 0)
        return bytes;
    return snprintf(buf, PAGE_SIZE, "%d\n", bytes);
}

ssize_t serial8250_set_attr_rx_trig_bytes(struct device *dev, struct device_attribute *attr, const char *buf,
                                          size_t count)
{
    if (!count)
        return -EINVAL;
    unsigned char bytes;
    int ret = kstrtou8(buf, 10, &bytes);
    if (ret < 0)
        return ret;
    auto *tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
    {
        vx::mutex_guard g(tport->mutex);
        ret = do_set_rxtrig(uart_port_of(dev), bytes);
    }
    return ret < 0 ? ret : ssize_t(count);
}

struct device_attribute dev_attr_rx_trig_bytes =
    __ATTR(rx_trig_bytes, 0640, serial8250_get_attr_rx_trig_bytes, serial8250_set_attr_rx_trig_bytes);
struct attribute *serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};

}  // namespace

extern "C" const struct attribute_group serial8250_dev_attr_group = {.attrs = serial8250_dev_attrs};

namespace {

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
    if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
        autoconfig_irq(up);
    if (port->type == PORT_UNKNOWN)
        serial8250_release_std_resource(up);
    if (port->type == PORT_XR17V35X || port->type == PORT_XR17D15X)
        port->handle_irq = exar_handle_irq;
    if (uart_config[port->type].rxtrig_bytes[0])
        port->attr_group = &serial8250_dev_attr_group;
    up->fcr = uart_config[port->type].fcr;
}

int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser)
{
    constexpr int ntypes = int(sizeof(uart_config) / sizeof(uart_config[0]));
    if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
        ser->type >= ntypes || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
        return -EINVAL;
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
