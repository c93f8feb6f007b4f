// Time keeping at start-up. Stand-in: the monotonic clock reads the board's
// 27 MHz wake-up timer; no tick, no timers.
#include <asm/rov7aze.h>
#include <vexlo/interrupt.h>

extern "C" {

void tick_init(void) {}
void init_timers(void) {}
void hrtimers_init(void) {}
void timekeeping_init(void) {}
void sched_clock_postinit(void) {}

s64 ktime_get(void)
{
    struct wktmr_time t;
    wktmr_read(&t);
    u32 ticks = RZD_WKTMR_FREQ - t.pre;  // ticks into the current second
    // 1e9 / 27e6 = 37.037...: close enough for start-up timing reports.
    return (s64)t.sec * 1000000000LL + (s64)ticks * 37;
}

}  // extern "C"
