// Microsecond and nanosecond waits scaled by this processor's calibrated
// loops per jiffy (HZ = 1000): loops = ((n * udelay_val) * factor) >> 32,
// with factor 0x418958 (2^32 / 10^6 rounded up, times HZ) or 5000
// (2^32 / 10^9 rounded up, times HZ). Good for about a millisecond: the
// first product is 32 bits.
#include <asm/cpu-info.h>
#include <vexlo/smp.h>

extern "C" {
void __delay(unsigned long loops);

static void scaled_delay(unsigned long n, u32 factor)
{
    u32 lpj = cpu_data[smp_processor_id()].udelay_val;
    u32 product = (u32)n * lpj;
    __delay((u32)(((u64)product * factor) >> 32));
}

void __udelay(unsigned long us) { scaled_delay(us, 0x418958u); }
void __ndelay(unsigned long ns) { scaled_delay(ns, 5000u); }
}
