// The boot console that prints kernel messages through the board's early
// character output before any real console exists.
#include <asm/bootinfo.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>

extern "C" {

void prom_putchar(char c);

static void early_console_write(struct console *con, const char *s, unsigned n)
{
    while (n-- && *s) {
        if (*s == '\n')
            prom_putchar('\r');
        prom_putchar(*s);
        s++;
    }
}

static struct console early_console_prom = {
    .name = "early",
    .write = early_console_write,
    .flags = CON_PRINTBUFFER | CON_BOOT,
    .index = -1,
};


void __init setup_early_printk(void)
{
    if (early_console)
        return;
    early_console = &early_console_prom;
    register_console(&early_console_prom);
}

}  // extern "C"
