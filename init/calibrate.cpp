// Delay-loop calibration: how many loop iterations pass in one tick,
// measured against jiffies once per processor.
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kstrtox.h>
#include <vexlo/printk.h>
#include <vexlo/smp.h>

extern "C" void __delay(unsigned long loops);

namespace {

unsigned long cpu_loops_per_jiffy[NR_CPUS];
unsigned long preset_lpj;
bool printed;

constexpr unsigned long LPS_PREC = 8;

inline unsigned long wait_for_tick(void)
{
    unsigned long t = READ_ONCE(jiffies);
    while (t == READ_ONCE(jiffies))
        ;
    return READ_ONCE(jiffies);
}

unsigned long calibrate_delay_converge(void)
{
    unsigned long lpj_base, trials = 0, band = 0, step = 4096;
    unsigned long ticks = wait_for_tick();
    // Coarse stage: bands of 4096 loops, band k run 2^(k-1) times.
    for (;;) {
        band++;
        unsigned long n = 1ul << (band - 1);
        bool passed = false;
        for (unsigned long i = 0; i < n; i++) {
            __delay(step * band);
            if (ticks != READ_ONCE(jiffies)) {
                passed = true;
                break;
            }
            trials += band;
        }
        if (passed)
            break;
    }
    lpj_base = step * trials;
    unsigned long lpj_step = step * band;
    unsigned long lpj = lpj_base;
    unsigned long chop_limit = lpj >> LPS_PREC;
    unsigned long initial_step = lpj_step;
recalibrate:
    while (lpj_step > chop_limit) {
        lpj += lpj_step;
        ticks = wait_for_tick();
        __delay(lpj);
        if (READ_ONCE(jiffies) != ticks)
            lpj -= lpj_step;
        lpj_step >>= 1;
    }
    // Every step kept: the start was far too low.
    if (lpj + 2 * lpj_step == lpj_base + 2 * initial_step) {
        lpj_base = lpj;
        initial_step *= 4;
        lpj_step = initial_step;
        goto recalibrate;
    }
    return lpj;
}

int lpj_setup(char *str)
{
    unsigned long v;
    if (!kstrtoul(str, 0, &v))
        preset_lpj = v;
    return 1;
}
__setup("lpj=", lpj_setup);

}  // namespace

extern "C" {

unsigned long loops_per_jiffy = 1 << 12;
unsigned long lpj_fine;

__weak unsigned long calibrate_delay_is_known(void) { return 0; }
__weak void calibration_delay_done(void) {}

void calibrate_delay(void)
{
    unsigned int cpu = smp_processor_id();
    unsigned long lpj;
    if (cpu_loops_per_jiffy[cpu]) {
        lpj = cpu_loops_per_jiffy[cpu];
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop (skipped) preset value.. ");
    } else if (!printed && lpj_fine) {
        lpj = lpj_fine;
        printk(KERN_INFO "Calibrating delay loop (skipped), value calculated using timer frequency.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
        ;
    } else {
        if (!printed)
            printk(KERN_INFO "Calibrating delay loop... ");
        lpj = calibrate_delay_converge();
    }
    cpu_loops_per_jiffy[cpu] = lpj;
    if (!printed)
        printk(KERN_CONT "%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100,
               lpj);
    loops_per_jiffy = lpj;
    printed = true;
    calibration_delay_done();
}

}  // extern "C"
