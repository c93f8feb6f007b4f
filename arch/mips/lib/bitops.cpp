// Atomic bit operations for processors without load-linked/store-
// conditional: the word is changed with interrupts off, which is atomic on
// this processor, all such processors need.
#include <vexlo/irqflags.h>
#include <vexlo/types.h>

namespace {
template <typename Op> int bit_op(unsigned long nr, volatile unsigned long *addr, Op op)
{
    volatile unsigned long *a = addr + (nr >> 5);
    unsigned long mask = 1UL << (nr & 31);
    vx::irq_guard guard;
    unsigned long old = *a;
    *a = op(old, mask);
    return (old & mask) != 0;
}
}  // namespace

extern "C" {
void __mips_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    bit_op(nr, addr, [](unsigned long w, unsigned long m) { return w | m; });
}
void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    bit_op(nr, addr, [](unsigned long w, unsigned long m) { return w & ~m; });
}
void __mips_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    bit_op(nr, addr, [](unsigned long w, unsigned long m) { return w ^ m; });
}
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    return bit_op(nr, addr, [](unsigned long w, unsigned long m) { return w | m; });
}
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
    return __mips_test_and_set_bit(nr, addr);
}
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    return bit_op(nr, addr, [](unsigned long w, unsigned long m) { return w & ~m; });
}
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
    return bit_op(nr, addr, [](unsigned long w, unsigned long m) { return w ^ m; });
}
}
