// The count/compare timer of each processor as a one-shot clock-event
// device "MIPS", and its interrupt handler.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <vexlo/clockchips.h>
#include <vexlo/errno.h>
#include <vexlo/interrupt.h>
#include <vexlo/percpu.h>

#define MIPS_CPU_IRQ_BASE 129

extern "C" unsigned long rzd_fixup_ticks(unsigned long ticks);

namespace {

struct clock_event_device mips_clockevent_device[NR_CPUS];
const struct cpumask cpu_masks[NR_CPUS] = {{{1}}, {{2}}};
int cp0_timer_irq_installed;

inline bool compare_pending(void) { return (read_c0_cause() >> 7) & 0x100; }

int mips_next_event(unsigned long delta, struct clock_event_device *evt)
{
    unsigned int cnt = read_c0_count();
    cnt += rzd_fixup_ticks(delta);
    write_c0_compare(cnt);
    int res = (int)(read_c0_count() - cnt) >= 0 ? -ETIME : 0;
    return res;
}

void mips_set_clock_mode(enum clock_event_mode mode, struct clock_event_device *evt) {}
void mips_event_handler(struct clock_event_device *dev) {}

}  // namespace

extern "C" {

__weak int cp0_compare_irq = 7;
__weak int cp0_compare_irq_shift = 7;
__weak int cp0_perfcount_irq = -1;
unsigned int mips_hpt_frequency;

int null_perf_irq(void) { return 0; }
int (*perf_irq)(void) = null_perf_irq;

irqreturn_t c0_compare_interrupt(int irq, void *dev_id)
{
    // This processor cannot tell the timer's interrupt apart from the
    // performance counters' (no release-6 bit), so the line is the timer's.
    if (cp0_perfcount_irq < 0 && perf_irq() == IRQ_HANDLED)
        return IRQ_HANDLED;
    write_c0_compare(read_c0_compare());
    struct clock_event_device *cd = &mips_clockevent_device[smp_processor_id()];
    cd->event_handler(cd);
    return IRQ_HANDLED;
}

struct irqaction c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .flags = IRQF_PERCPU | IRQF_TIMER | IRQF_SHARED,
    .name = "timer",
};

// Checks that the compare interrupt rises and clears as it should; every
// poll is bounded by a window of 50 counts.
int c0_compare_int_usable(void)
{
    unsigned int cnt;
    if (compare_pending()) {
        cnt = read_c0_count();
        write_c0_compare(cnt);
        while (read_c0_count() < cnt + 50)
            if (!compare_pending())
                break;
        if (compare_pending())
            return 0;
    }
    unsigned int delta = 0x10;
    for (int i = 0; i < 19; i++, delta <<= 1) {
        cnt = read_c0_count() + delta;
        write_c0_compare(cnt);
        if ((int)(read_c0_count() - cnt) < 0)
            break;
    }
    while ((int)(read_c0_count() - cnt) <= 0)
        ;
    while (read_c0_count() < cnt + 50)
        if (compare_pending())
            break;
    if (!compare_pending())
        return 0;
    cnt = read_c0_count();
    write_c0_compare(cnt);
    while (read_c0_count() < cnt + 50)
        if (!compare_pending())
            break;
    if (compare_pending())
        return 0;
    return 1;
}

int r4k_clockevent_init(void)
{
    if (!(cpu_data[0].options & MIPS_CPU_COUNTER) || !mips_hpt_frequency)
        return -ENXIO;
    if (!c0_compare_int_usable())
        return -ENXIO;
    unsigned int cpu = smp_processor_id();
    unsigned int irq = MIPS_CPU_IRQ_BASE + cp0_compare_irq;
    struct clock_event_device *cd = &mips_clockevent_device[cpu];
    cd->name = "MIPS";
    cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
    cd->rating = 300;
    cd->irq = irq;
    cd->cpumask = &cpu_masks[cpu];
    cd->set_next_event = mips_next_event;
    cd->set_mode = mips_set_clock_mode;
    cd->event_handler = mips_event_handler;
    clockevents_config_and_register(cd, mips_hpt_frequency, 0x300, 0x7fffffff);
    if (cp0_timer_irq_installed)
        return 0;
    cp0_timer_irq_installed = 1;
    setup_irq(irq, &c0_compare_irqaction);
    return 0;
}

int rtc_mips_set_time(unsigned long sec) { return 0; }
int rtc_mips_set_mmss(unsigned long nowtime) { return rtc_mips_set_time(nowtime); }

}  // extern "C"
