// The last word on a chip the kernel cannot run on: a message on the
// firmware's console, then back to the firmware.
#include <asm/cfe.h>
#include <asm/mipsregs.h>
#include <asm/barrier.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>
#include <vexlo/sprintf.h>
#include <vexlo/cmdline.h>
#include <vexlo/kstrtox.h>

extern "C" {

void cfe_die(const char *fmt, ...)
{
    static char msg[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg) - 2, fmt, ap);
    va_end(ap);
    strcat(msg, "\r\n");

    if (cfe_seal != CFE_EPTSEAL)
        goto no_cfe;

    // Close the upper-memory window so the firmware reaches its registers.
    write_c0_rmips_cmt_local(read_c0_rmips_cmt_local() & ~0x1000u);
    back_to_back_c0_hazard();
    {
        int handle = cfe_getstdhandle(CFE_STDHANDLE_CONSOLE);
        if (handle < 0)
            goto no_cfe;
        cfe_write(handle, reinterpret_cast<const unsigned char *>(msg), (int)strlen(msg));
    }
    // Let the message leave the serial port.
    for (int i = 0; i < 0x7fffffff; i++)
        mb();
    cfe_exit(0, 1);
    for (;;)
        ;

no_cfe:
    printk(KERN_ERR "%s", msg);
    __builtin_trap();
}

}  // extern "C"
