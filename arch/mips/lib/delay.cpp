// Delay loops. Stand-in: counts on the board's 27 MHz wake-up timer
// instead of a calibrated loop.
#include <asm/rov7aze.h>

extern "C" {

void udelay(unsigned long usecs)
{
    // 27 ticks per microsecond; the prescaler counts down within a second.
    struct wktmr_time start;
    wktmr_read(&start);
    unsigned long want = usecs * 27;
    while (wktmr_elapsed(&start) < want)
        ;
}

}  // extern "C"

