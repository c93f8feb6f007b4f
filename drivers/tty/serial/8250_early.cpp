// The 16550 early console: programs the UART by polling its registers.
#include <asm/io.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/serial_8250.h>

#include "earlycon.h"

namespace {

// Polls of the line status per character: a stuck UART slows the boot down
// but cannot hang it.
constexpr unsigned XMITR_POLLS = 100000;

unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
    switch (port->iotype) {
    case UPIO_MEM:
        return *reinterpret_cast<volatile u8 *>(port->membase + offset);
    case UPIO_MEM32:
        return *reinterpret_cast<volatile u32 *>(port->membase + (offset << 2));
    case UPIO_MEM32BE:
        return __builtin_bswap32(*reinterpret_cast<volatile u32 *>(port->membase + (offset << 2)));
    case UPIO_PORT:
        return *reinterpret_cast<volatile u8 *>(mips_io_port_base + port->iobase + offset);
    default:
        return 0;
    }
}

void serial8250_early_out(struct uart_port *port, int offset, int value)
{
    switch (port->iotype) {
    case UPIO_MEM:
        *reinterpret_cast<volatile u8 *>(port->membase + offset) = u8(value);
        break;
    case UPIO_MEM32:
        *reinterpret_cast<volatile u32 *>(port->membase + (offset << 2)) = u32(value);
        break;
    case UPIO_MEM32BE:
        *reinterpret_cast<volatile u32 *>(port->membase + (offset << 2)) = __builtin_bswap32(u32(value));
        break;
    case UPIO_PORT:
        *reinterpret_cast<volatile u8 *>(mips_io_port_base + port->iobase + offset) = u8(value);
        break;
    default:
        break;
    }
}

void wait_for_xmitr(struct uart_port *port)
{
    for (unsigned i = 0; i < XMITR_POLLS; i++) {
        if ((serial8250_early_in(port, UART_LSR) & BOTH_EMPTY) == BOTH_EMPTY)
            return;
    }
}

void serial_putc(struct uart_port *port, int c)
{
    wait_for_xmitr(port);
    serial8250_early_out(port, UART_TX, c);
}

void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
    auto *device = static_cast<struct earlycon_device *>(console->data);
    struct uart_port *port = &device->port;
    unsigned int ier = serial8250_early_in(port, UART_IER);
    if (ier)
        serial8250_early_out(port, UART_IER, ier & 0x40);
    uart_console_write(port, s, count, serial_putc);
    wait_for_xmitr(port);
    if (ier)
        serial8250_early_out(port, UART_IER, ier);
}

void init_port(struct earlycon_device *device)
{
    struct uart_port *port = &device->port;
    serial8250_early_out(port, UART_LCR, 0x3);  // 8n1
    serial8250_early_out(port, UART_IER, serial8250_early_in(port, UART_IER) & 0x40);
    serial8250_early_out(port, UART_FCR, 0);    // no FIFOs
    serial8250_early_out(port, UART_MCR, 0x3);  // DTR and RTS
    unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
    unsigned int c = serial8250_early_in(port, UART_LCR);
    serial8250_early_out(port, UART_LCR, c | UART_LCR_DLAB);
    serial8250_early_out(port, UART_DLL, divisor & 0xff);
    serial8250_early_out(port, UART_DLM, (divisor >> 8) & 0xff);
    serial8250_early_out(port, UART_LCR, c & ~UART_LCR_DLAB);
}

}  // namespace

extern "C" int early_serial8250_setup(struct earlycon_device *device, const char *options)
{
    if (!device->port.membase && !device->port.iobase)
        return -ENODEV;
    if (!device->baud) {
        struct uart_port *port = &device->port;
        // Keep the firmware's line settings; only mask the interrupts.
        serial8250_early_out(port, UART_IER, serial8250_early_in(port, UART_IER) & 0x40);
    } else {
        init_port(device);
    }
    device->con->write = early_serial8250_write;
    return 0;
}
