// Early consoles: "earlycon=<driver>[,<options>]" puts a polled UART on the
// kernel log before the driver model and the real serial driver exist. It
// is a boot console, replaced when the real console registers.
#include <asm/addrspace.h>
#include <asm/rov7aze.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/serial_core.h>
#include <vexlo/string.h>

#include "earlycon.h"

extern "C" {
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
// The board's clock of its UARTs, divided by 16.
extern unsigned long rzd_base_baud0;
}

namespace {

struct earlycon_id {
    char name[16];
    int (*setup)(struct earlycon_device *, const char *options);
};

const struct earlycon_id __earlycon_table[] = {
    {"uart", early_serial8250_setup},
    {"uart8250", early_serial8250_setup},
};

struct console early_con = {
    .name = "uart",
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = -1,
};

struct earlycon_device early_console_dev = {.con = &early_con};

int parse_options(struct earlycon_device *device, char *options)
{
    struct uart_port *port = &device->port;
    unsigned long addr;
    if (uart_parse_earlycon(options, &port->iotype, &addr, &options))
        return -EINVAL;
    switch (port->iotype) {
    case UPIO_MEM32:
        port->regshift = 2;
        [[fallthrough]];
    case UPIO_MEM:
        port->mapbase = addr;
        break;
    case UPIO_PORT:
        port->iobase = addr;
        break;
    default:
        return -EINVAL;
    }
    if (options) {
        device->baud = simple_strtoul(options, nullptr, 0);
        size_t length = strcspn(options, " ");
        if (length > sizeof(device->options) - 1)
            length = sizeof(device->options) - 1;
        memcpy(device->options, options, length);
        device->options[length] = '\0';
    }
    if (port->iotype == UPIO_MEM || port->iotype == UPIO_MEM32)
        pr_info("earlycon: Early serial console at MMIO%s 0x%llx (options '%s')\n",
                port->iotype == UPIO_MEM32 ? "32" : "", (unsigned long long)port->mapbase, device->options);
    else
        pr_info("earlycon: Early serial console at I/O port 0x%lx (options '%s')\n", port->iobase,
                device->options);
    return 0;
}

int register_earlycon(char *buf, const struct earlycon_id *match)
{
    struct uart_port *port = &early_console_dev.port;
    if (buf && !parse_options(&early_console_dev, buf))
        buf = nullptr;
    // The board's clock, not a PC's 1.8432 MHz: this UART runs at 81 MHz.
    port->uartclk = 16 * rzd_base_baud0;
    if (port->mapbase)
        port->membase = static_cast<unsigned char *>(earlycon_map(port->mapbase, 64));
    early_console_dev.con->data = &early_console_dev;
    int err = match->setup(&early_console_dev, buf);
    if (err < 0)
        return err;
    if (!early_console_dev.con->write)
        return -ENODEV;
    struct console *con = early_console_dev.con;
    // Named on the command line, it prints whatever console the board
    // prefers: the console core would otherwise leave it unused.
    con->flags |= CON_ENABLED;
    if (con->index < 0)
        con->index = 0;
    // It takes over from the board's boot console, which has printed the
    // log so far, often on the same port: no replay, and the board's
    // console is silent from here so that nothing shows twice.
    struct console *board = early_console;
    if (board && board != con) {
        con->flags &= ~CON_PRINTBUFFER;
        console_lock();
        board->flags &= ~CON_ENABLED;
        console_unlock();
    }
    register_console(con);
    if (board && board != con) {
        unregister_console(board);
        early_console = con;
    }
    return 0;
}

int __init param_setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return 0;
    int err = setup_earlycon(buf);
    if (err == -ENOENT || err == -EALREADY)
        return 0;
    return err;
}
early_param("earlycon", param_setup_earlycon);

}  // namespace

extern "C" {

void *earlycon_map(unsigned long paddr, size_t size)
{
    unsigned long base = plat_ioremap(paddr, size, 0x200);
    // Below 512 MB the uncached window reaches the registers directly.
    if (!base && paddr + size <= 0x20000000)
        base = CKSEG1ADDR(paddr);
    if (!base) {
        pr_err("earlycon: %s: Couldn't map 0x%llx\n", __func__, (unsigned long long)paddr);
        return nullptr;
    }
    return reinterpret_cast<void *>(base);
}

// An early console whose register address a firmware description gave:
// memory access, one page mapped, no options. Nothing here has such a
// description yet.
int of_setup_earlycon(unsigned long addr, int (*setup)(struct earlycon_device *, const char *))
{
    struct uart_port *port = &early_console_dev.port;
    port->iotype = UPIO_MEM;
    port->mapbase = addr;
    port->uartclk = 16 * rzd_base_baud0;
    port->membase = static_cast<unsigned char *>(earlycon_map(addr, 4096));
    early_console_dev.con->data = &early_console_dev;
    int err = setup(&early_console_dev, nullptr);
    if (err < 0)
        return err;
    if (!early_console_dev.con->write)
        return -ENODEV;
    register_console(early_console_dev.con);
    return 0;
}

int setup_earlycon(char *buf)
{
    if (!buf || !buf[0])
        return -EINVAL;
    if (early_con.flags & CON_ENABLED)
        return -EALREADY;
    for (const auto &match : __earlycon_table) {
        size_t len = strlen(match.name);
        if (strncmp(buf, match.name, len))
            continue;
        if (buf[len]) {
            if (buf[len] != ',')
                continue;
            buf += len + 1;
        } else {
            buf = nullptr;
        }
        return register_earlycon(buf, &match);
    }
    return -ENOENT;
}

}  // extern "C"
