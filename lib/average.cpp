// Exponentially weighted moving averages.
#include <vexlo/average.h>
#include <vexlo/bug.h>

namespace {
inline bool is_power_of_2(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }
inline unsigned long ilog2_or_minus_one(unsigned long n)
{
    return n ? (unsigned long)(8 * sizeof(n) - 1 - __builtin_clzl(n)) : (unsigned long)-1;
}
}  // namespace

extern "C" {

void ewma_init(struct ewma *avg, unsigned long factor, unsigned long weight)
{
    WARN_ON(!is_power_of_2(weight) || !is_power_of_2(factor));
    avg->weight = ilog2_or_minus_one(weight);
    avg->factor = ilog2_or_minus_one(factor);
    avg->internal = 0;
}

struct ewma *ewma_add(struct ewma *avg, unsigned long val)
{
    unsigned long internal = READ_ONCE(avg->internal);
    WRITE_ONCE(avg->internal,
               internal ? (((internal << avg->weight) - internal) + (val << avg->factor)) >> avg->weight
                        : (val << avg->factor));
    return avg;
}

}  // extern "C"
