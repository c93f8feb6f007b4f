/* The tick counter, until the tick advances it. */
#include <vexlo/jiffies.h>

extern "C" {
/* jiffies aliases the low word of jiffies_64 (little-endian). */
u64 jiffies_64 __aligned(8) = (u64)INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
}
