// The tick counter and the jiffies clock source, the timekeeper's clock
// until a better one is selected.
#include <asm/barrier.h>
#include <vexlo/clocksource.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/ktime.h>
#include <vexlo/math64.h>
#include <vexlo/spinlock.h>

extern "C" {

/* jiffies aliases the low word of jiffies_64 (little-endian). */
u64 jiffies_64 __aligned(8) = (u64)INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));

// jiffies_64 is written only under jiffies_lock, with jiffies_seq odd for
// the length of the write; readers never lock and retry while the count is
// odd or changed.
DEFINE_RAW_SPINLOCK(jiffies_lock);
unsigned int jiffies_seq;

unsigned long jiffies_write_begin(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&jiffies_lock, flags);
    jiffies_seq++;
    smp_wmb();
    return flags;
}

void jiffies_write_end(unsigned long flags)
{
    smp_wmb();
    jiffies_seq++;
    raw_spin_unlock_irqrestore(&jiffies_lock, flags);
}

static u64 jiffies_read(struct clocksource *cs) { return (u64)(u32)jiffies; }

static struct clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .mask = 0xffffffff,
    .mult = (u32)NSEC_PER_JIFFY << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .name = "jiffies",
    .rating = 1,
};

u64 get_jiffies_64(void)
{
    unsigned int seq;
    u64 ret;
    do {
        seq = READ_ONCE(jiffies_seq);
        smp_rmb();
        ret = jiffies_64;
        smp_rmb();
    } while ((seq & 1) || seq != READ_ONCE(jiffies_seq));
    return ret;
}

struct clocksource *clocksource_default_clock(void) { return &clocksource_jiffies; }

static int init_jiffies_clocksource(void)
{
    return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);

// A jiffies clock source whose tick length is measured from the rate of
// the counter that drives the tick, for boards whose tick is not exactly
// 1 ms. Rated one above the plain jiffies.
static struct clocksource refined_jiffies;

int register_refined_jiffies(long cycles_per_second)
{
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;
    u64 cycles_per_tick = div_u64((u64)cycles_per_second + 500, 1000);
    u64 hz = div64_u64(((u64)cycles_per_second << 8) + cycles_per_tick / 2, cycles_per_tick);
    u64 nsec_per_tick = div64_u64(((u64)NSEC_PER_SEC << 8) + (u32)hz / 2, (u32)hz);
    refined_jiffies.mult = (u32)nsec_per_tick << 8;
    __clocksource_register_scale(&refined_jiffies, 1, 0);
    return 0;
}

}  // extern "C"
