// Board services of power management and the device set-up that start-up
// calls before they exist. Stand-ins.
#include <asm/rov7aze.h>
#include <vexlo/irqflags.h>

extern "C" {

void genet_pdata_defaults(void) {}

// Cold-boot standby: stands in as "stop this thread": interrupts off, WAIT.
void rzd_pm_s3_cold_boot(void)
{
    local_irq_disable();
    for (;;)
        __asm__ __volatile__("wait");
}

// No deep-standby transition is ever under way until power management
// tracks them.
__attribute__((weak)) bool rzd_pm_deep_sleep(void) { return false; }

}  // extern "C"
