// A wake-up timer reading whose two loads straddle a second boundary.
// Readers normally load both registers a few cycles apart, inside the tick
// during which the prescaler shows its reload value, so the split shows
// only when the reader loses the processor between the loads. The case
// widens that gap on purpose: it starts just before a second ends and
// holds the first attempt between its loads until the next second is
// well under way.
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <vexlo/ktest.h>
#include <vexlo/timer.h>

extern "C" unsigned int mips_hpt_frequency;

namespace {

struct split_state {
    int calls;
};

void hold_past_boundary(void *arg)
{
    auto *s = static_cast<split_state *>(arg);
    if (s->calls++)
        return;
    // The rest of this second plus 1000 ticks, timed on the processor's
    // counter (ten counts per wake-up timer tick): past the boundary and
    // its reload tick, so the prescaler alone looks valid.
    u32 left = rzd_readl(RZD_WKTMR_PRESCALER_VAL);
    u32 wait = (left + 1000) * (mips_hpt_frequency / RZD_WKTMR_FREQ);
    u32 start = read_c0_count();
    while (read_c0_count() - start < wait)
        ;
}

u64 ticks_of(const struct wktmr_time &w) { return (u64)w.sec * RZD_WKTMR_FREQ + w.pre; }

}  // namespace

KTEST(board, wktmr_read_across_second)
{
    struct wktmr_time before, got, after;
    wktmr_read(&before);
    u32 left_ms = (RZD_WKTMR_FREQ - before.pre) / 27000;
    if (left_ms > 60)
        msleep(left_ms - 50);
    split_state s{0};
    wktmr_read(&before);
    wktmr_read_paced(&got, hold_past_boundary, &s);
    wktmr_read(&after);
    // The held attempt crossed the boundary and was taken again.
    KT_EXPECT_TRUE(t, s.calls >= 2);
    KT_EXPECT_TRUE(t, got.sec == before.sec + 1);
    KT_EXPECT_TRUE(t, ticks_of(before) <= ticks_of(got));
    KT_EXPECT_TRUE(t, ticks_of(got) <= ticks_of(after));
}
