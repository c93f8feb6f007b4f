// The console layer's start-up: runs the console start-up functions, after
// which messages reach the real consoles.
#include <vexlo/init.h>
#include <vexlo/tty.h>

extern "C" {

void console_init(void)
{
    // The default line discipline is there before any terminal.
    tty_ldisc_begin();
    for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
}

}  // extern "C"
