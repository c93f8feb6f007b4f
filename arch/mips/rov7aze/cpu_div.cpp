// The processor clock divisor: "cpu_div" slows the core clock by 1, 2, 4
// or 8; each hardware thread rescales its delay calibration and pending
// timer event, and the count/compare code gets a tick fix-up ratio when
// the counter follows the divisor.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/rov7aze.h>
#include <vexlo/errno.h>
#include <vexlo/irqflags.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/smp.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" unsigned long loops_per_jiffy;
extern "C" unsigned long rzd_cpu_khz;

#define read_c0_rmips_div() __read_32bit_c0_register(22, 5)
#define write_c0_rmips_div(v) __write_32bit_c0_register(22, 5, v)

namespace {

unsigned long orig_udelay_val[NR_CPUS];
unsigned long orig_loops_per_jiffy;
unsigned long fixup_ticks_ratio;  // 16.16; 0 means none

inline void div_settle(void)
{
    __asm__ __volatile__("nop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop\n\tnop" ::: "memory");
}

// The core register block's divisor companion word, reached through the
// cached kernel alias of the core base (the uncached alias at 0xa0000000
// is RAM once the upper-memory window is open).
inline volatile u32 *core_div_reg(void)
{
    u32 cbr = read_c0_rmips_cbr();
    return reinterpret_cast<volatile u32 *>(((cbr & 0xfffc0000u) | 0x80000000u) + 4);
}

}  // namespace

extern "C" {

int cpu_div = 1;
unsigned long rzd_adj_cpu_khz;

struct rzd_cpu_div_change {
    int old_div, new_div;
    unsigned long khz, khz2;
};

unsigned long rzd_fixup_ticks(unsigned long ticks)
{
    if (!rzd_adj_cpu_khz)
        rzd_adj_cpu_khz = rzd_cpu_khz;
    if (!fixup_ticks_ratio)
        return ticks;
    return (unsigned long)(((u64)ticks * fixup_ticks_ratio) >> 16);
}

// Runs on each hardware thread with interrupts off.
void rzd_set_cpu_speed(struct rzd_cpu_div_change *c)
{
    unsigned int n = smp_processor_id();
    int d = c->new_div, d0 = c->old_div;
    // Each thread's own delay loop (the one udelay runs on); thread 0 also
    // rescales the global calibration.
    if (!orig_udelay_val[n])
        orig_udelay_val[n] = cpu_data[n].udelay_val;
    cpu_data[n].udelay_val = orig_udelay_val[n] / d;
    if (n == 0) {
        if (!orig_loops_per_jiffy)
            orig_loops_per_jiffy = loops_per_jiffy;
        loops_per_jiffy = orig_loops_per_jiffy / d;
    }

    int remaining = (int)(read_c0_compare() - read_c0_count());
    if (remaining > 0) {
        u32 left = remaining;
        if (!fixed_counter_freq)
            left = (u32)div64_u64((u64)left * d0, d);
        write_c0_compare(read_c0_count() + left);
    }
    if (n != 0)
        return;
    fixup_ticks_ratio = (fixed_counter_freq || d == 1) ? 0 : 65536 / d;
    printk(KERN_DEBUG "ratio=%lu adj=%lu freq=%lu new_div=%d\n", fixup_ticks_ratio, c->khz,
           rzd_cpu_khz, d);
    unsigned int k = __builtin_ctz(d);
    volatile u32 *reg = core_div_reg();
    u32 v = read_c0_rmips_div();
    if (d > 1) {
        __asm__ __volatile__("sync" ::: "memory");
        write_c0_rmips_div((v & ~(3u << 29)) | (1u << 28));
        div_settle();
        *reg = *reg;
        __asm__ __volatile__("sync" ::: "memory");
        write_c0_rmips_div((v & ~(3u << 29)) | (1u << 28) | (k << 29));
        div_settle();
    } else {
        write_c0_rmips_div((v & ~(3u << 29)) | (1u << 28));
        div_settle();
        __asm__ __volatile__("sync" ::: "memory");
        write_c0_rmips_div(v & ~(7u << 28));
        div_settle();
        *reg = *reg;
        __asm__ __volatile__("sync" ::: "memory");
    }
}

int rzd_pm_show_cpu_div(void *dev, void *attr, char *buf) { return sprintf(buf, "%d\n", cpu_div); }

namespace {
void set_cpu_speed_here(void *info) { rzd_set_cpu_speed(static_cast<struct rzd_cpu_div_change *>(info)); }
}  // namespace

// Accepts 1, 2, 4 or 8. The core has one clock for both hardware threads:
// each rescales its own calibration and timer, and the store waits for
// both (interrupts are off on each while it runs).
long rzd_pm_store_cpu_div(void *dev, void *attr, const char *buf, size_t count)
{
    int val;
    if (sscanf(buf, "%d", &val) != 1 || (val != 1 && val != 2 && val != 4 && val != 8))
        return -EINVAL;
    if (!rzd_adj_cpu_khz)
        rzd_adj_cpu_khz = rzd_cpu_khz;
    struct rzd_cpu_div_change c = {cpu_div, val, rzd_adj_cpu_khz, rzd_adj_cpu_khz};
    on_each_cpu(set_cpu_speed_here, &c, 1);
    cpu_div = val;
    return count;
}

}  // extern "C"
