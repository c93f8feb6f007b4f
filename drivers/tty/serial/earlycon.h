/* The early console's device: the console record, the UART it polls and
 * the options it was given. */
#pragma once

#include <vexlo/printk.h>
#include <vexlo/serial_core.h>

struct earlycon_device {
    struct console *con;
    struct uart_port port;
    char options[16];
    unsigned int baud;
};

__BEGIN_C
[[nodiscard]] int setup_earlycon(char *buf);
void *earlycon_map(unsigned long paddr, size_t size);
int of_setup_earlycon(unsigned long addr, int (*setup)(struct earlycon_device *, const char *));
int early_serial8250_setup(struct earlycon_device *device, const char *options);
__END_C
