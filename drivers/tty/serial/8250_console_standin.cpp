// The serial console "ttyS": writes kernel messages to the chosen UART by
// polling its transmit-holding-register-empty bit. Stand-in for the 8250
// driver's console until the serial driver exists.
#include <asm/rov7aze.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>

namespace {

const u32 ports[] = {RZD_UART0, RZD_UART1, RZD_UART2};

void put(u32 base, char c)
{
    while (!(rzd_readl(base + 0x14) & 0x20))
        ;
    *(volatile u32 *)(RZD_REG_BASE + base) = (u8)c;
}

void serial_console_write(struct console *co, const char *s, unsigned n)
{
    u32 base = ports[co->index >= 0 && co->index < 3 ? co->index : 0];
    for (; n; n--, s++) {
        if (*s == '\n')
            put(base, '\r');
        put(base, *s);
    }
}

int serial_console_setup(struct console *co, char *options)
{
    if (co->index < 0 || co->index > 2)
        co->index = 0;
    return 0;
}

struct console univ8250_console = {
    .name = "ttyS",
    .write = serial_console_write,
    .setup = serial_console_setup,
    .flags = CON_PRINTBUFFER,
    .index = -1,
};

int __init univ8250_console_init(void)
{
    register_console(&univ8250_console);
    return 0;
}

}  // namespace

console_initcall(univ8250_console_init);
