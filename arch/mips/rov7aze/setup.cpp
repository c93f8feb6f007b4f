// Board memory set-up: restart and halt routines, the wrap-around check,
// the panic delay and the preferred console.
#include <asm/bootinfo.h>
#include <asm/rov7aze.h>
#include <vexlo/bug.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>

extern "C" {

void __init plat_mem_setup(void)
{
    _machine_restart = rzd_machine_restart_mips;
    _machine_halt = rzd_machine_halt;
    pm_power_off = rzd_machine_halt;
    rzd_wraparound_check();
    panic_timeout = 180;
    add_preferred_console(const_cast<char *>("ttyS"), 0, const_cast<char *>("115200"));
}

}  // extern "C"
