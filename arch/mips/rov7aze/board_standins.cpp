// Board services of power management, the wake-up timer and the device
// set-up that start-up calls before they exist. Stand-ins.
#include <asm/rov7aze.h>
#include <vexlo/irqflags.h>

extern "C" {

// Reads seconds and prescaler consistently: the seconds are read again
// until they did not change around the prescaler read.
void wktmr_read(struct wktmr_time *t)
{
    u32 sec;
    do {
        sec = rzd_readl(RZD_WKTMR_COUNTER);
        t->pre = rzd_readl(RZD_WKTMR_PRESCALER_VAL) & 0x1ffffffu;
        t->sec = rzd_readl(RZD_WKTMR_COUNTER);
    } while (sec != t->sec);
}

// Timer ticks since the reading.
unsigned long wktmr_elapsed(struct wktmr_time *t)
{
    struct wktmr_time now;
    wktmr_read(&now);
    return (now.sec - t->sec) * RZD_WKTMR_FREQ + t->pre - now.pre;
}

void genet_pdata_defaults(void) {}
void plat_time_init(void) {}

// Cold-boot standby: stands in as "stop this thread": interrupts off, WAIT.
void rzd_pm_s3_cold_boot(void)
{
    local_irq_disable();
    for (;;)
        __asm__ __volatile__("wait");
}

}  // extern "C"
