// Costs of the hot paths in guest instructions, printed as "bench:" lines
// for `make bench`. The count/compare counter runs at half the
// instruction rate, so instructions = 2 x counter ticks.
#include "sched.h"

#include <asm/mipsregs.h>
#include <vexlo/ktest.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>

extern "C" void __delay(unsigned long loops);

namespace {

volatile int yield_stop;

int yielder(void *arg)
{
    while (!READ_ONCE(yield_stop))
        yield();
    return 0;
}

}  // namespace

// Two kernel tasks yield to each other: every yield is one switch.
KTEST(bench, context_switch)
{
    yield_stop = 0;
    kernel_thread(yielder, nullptr, 0);
    yield();  // let it start
    u64 sw0 = nr_context_switches();
    u32 c0 = read_c0_count();
    for (int i = 0; i < 2000; i++)
        yield();
    u32 c1 = read_c0_count();
    u64 switches = nr_context_switches() - sw0;
    yield_stop = 1;
    yield();
    KT_EXPECT_TRUE(t, switches >= 2000);
    u64 insns = 2ull * (c1 - c0);
    printk(KERN_NOTICE "bench: context_switch_insns=%llu\n", div64_u64(insns, switches));
}

// A busy loop of known length across many ticks: what it did not account
// for went to the tick.
KTEST(bench, tick)
{
    constexpr unsigned long chunk = 20000;  // 40000 instructions a chunk
    unsigned long j0 = jiffies;
    u32 c0 = read_c0_count();
    unsigned long chunks = 0;
    while (jiffies - j0 < 200) {
        __delay(chunk);
        chunks++;
    }
    u32 c1 = read_c0_count();
    unsigned long ticks = jiffies - j0;
    u64 total = 2ull * (c1 - c0);
    u64 loop = (u64)chunks * (2 * chunk + 8);
    KT_EXPECT_TRUE(t, total > loop);
    printk(KERN_NOTICE "bench: tick_insns=%llu\n", div64_u64(total - loop, ticks));
}
