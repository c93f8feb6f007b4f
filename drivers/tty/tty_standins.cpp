// The console layer's start-up: runs the console start-up functions, after
// which messages reach the real consoles. The virtual-terminal console
// pointer and its dummy are stand-ins.
#include <vexlo/init.h>
#include <vexlo/tty.h>

struct consw {
    const char *name;
};

extern "C" {

extern const struct consw dummy_con = {.name = "dummy device"};
const struct consw *conswitchp;

void console_init(void)
{
    // The default line discipline is there before any terminal.
    tty_ldisc_begin();
    for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
}

}  // extern "C"
