// Waits of any length over the calibrated loop: __udelay is good for
// about a millisecond, so longer waits go in millisecond pieces. Until this
// processor has calibrated its loop (early start-up), the board's 27 MHz
// wake-up timer measures the wait instead.
#include <asm/cpu-info.h>
#include <asm/rov7aze.h>
#include <vexlo/smp.h>

extern "C" {

void __udelay(unsigned long us);

namespace {

void wktmr_udelay(unsigned long usecs)
{
    // 27 ticks per microsecond; the prescaler counts down within a second.
    struct wktmr_time start;
    wktmr_read(&start);
    unsigned long want = usecs * 27;
    while (wktmr_elapsed(&start) < want)
        ;
}

}  // namespace

void udelay(unsigned long usecs)
{
    if (!cpu_data[smp_processor_id()].udelay_val) {
        while (usecs > 1000000) {
            wktmr_udelay(1000000);
            usecs -= 1000000;
        }
        wktmr_udelay(usecs);
        return;
    }
    while (usecs > 1000) {
        __udelay(1000);
        usecs -= 1000;
    }
    __udelay(usecs);
}

void __mdelay(unsigned long msecs)
{
    while (msecs--)
        udelay(1000);
}

}  // extern "C"
