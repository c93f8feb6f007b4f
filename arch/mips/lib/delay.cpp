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

extern "C" {
// Spins for the given number of loop iterations (two instructions each).
void __delay(unsigned long loops)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tbnez\t%0, 1b\n\taddiu\t%0, %0, -1\n\t.set pop"
                         : "+r"(loops));
}
}
