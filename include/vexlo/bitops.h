/* Bit operations on arrays of unsigned long. The plain forms are atomic
 * (LL/SC); the double-underscore forms are not and need outside locking. */
#pragma once

#include <asm/barrier.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define BITS_PER_LONG 32
#define BITS_PER_LONG_LONG 64
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_TO_LONGS(nr) (((nr) + BITS_PER_LONG - 1) / BITS_PER_LONG)
#define BITS_PER_BYTE 8

#define VX_BITOP(name, op)                                                          \
    static inline void name(unsigned long nr, volatile unsigned long *addr)         \
    {                                                                               \
        volatile unsigned long *m = addr + BIT_WORD(nr);                            \
        unsigned long mask = BIT_MASK(nr), tmp;                                     \
        __asm__ __volatile__(".set push\n\t.set noreorder\n"                        \
                             "1:\tll\t%0, %1\n\t" op "\n\t"                         \
                             "sc\t%0, %1\n\tbeqz\t%0, 1b\n\tnop\n\t.set pop"        \
                             : "=&r"(tmp), "+m"(*m)                                 \
                             : "r"(mask)                                            \
                             : "memory");                                           \
    }
VX_BITOP(set_bit, "or\t%0, %0, %2")
VX_BITOP(clear_bit, "or\t%0, %0, %2\n\txor\t%0, %0, %2")
VX_BITOP(change_bit, "xor\t%0, %0, %2")
#undef VX_BITOP

#define VX_TEST_BITOP(name, op)                                                     \
    static inline int name(unsigned long nr, volatile unsigned long *addr)          \
    {                                                                               \
        volatile unsigned long *m = addr + BIT_WORD(nr);                            \
        unsigned long mask = BIT_MASK(nr), old, tmp;                                \
        smp_mb();                                                                   \
        __asm__ __volatile__(".set push\n\t.set noreorder\n"                        \
                             "1:\tll\t%0, %2\n\t" op "\n\t"                         \
                             "sc\t%1, %2\n\tbeqz\t%1, 1b\n\tnop\n\t.set pop"        \
                             : "=&r"(old), "=&r"(tmp), "+m"(*m)                     \
                             : "r"(mask)                                            \
                             : "memory");                                           \
        smp_mb();                                                                   \
        return (old & mask) != 0;                                                   \
    }
VX_TEST_BITOP(test_and_set_bit, "or\t%1, %0, %3")
VX_TEST_BITOP(test_and_clear_bit, "or\t%1, %0, %3\n\txor\t%1, %1, %3")
VX_TEST_BITOP(test_and_change_bit, "xor\t%1, %0, %3")
#undef VX_TEST_BITOP

static inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr);
}
static inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
}
static inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
    addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr);
}
static inline int __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static inline int __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
    unsigned long old = addr[BIT_WORD(nr)];
    addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
    return (old & BIT_MASK(nr)) != 0;
}
static inline int test_bit(unsigned long nr, const volatile unsigned long *addr)
{
    return (addr[BIT_WORD(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

static inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
    smp_mb();
    clear_bit(nr, addr);
}
static inline int test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
    return test_and_set_bit(nr, addr);
}

/* Bit searches in one word. ffs/fls count from 1 and give 0 for 0; the
 * double-underscore forms count from 0 and are undefined for 0. */
static inline int fls(unsigned int x) { return x ? 32 - __builtin_clz(x) : 0; }
static inline int ffs(int x) { return __builtin_ffs(x); }
static inline unsigned long __ffs(unsigned long w) { return __builtin_ctz(w); }
static inline unsigned long __fls(unsigned long w) { return 31 - __builtin_clz(w); }
static inline unsigned long ffz(unsigned long w) { return __ffs(~w); }
static inline int fls64(u64 x)
{
    u32 h = (u32)(x >> 32);
    return h ? fls(h) + 32 : fls((u32)x);
}
static inline unsigned int hweight32(unsigned int w) { return __builtin_popcount(w); }
static inline unsigned int hweight8(unsigned int w) { return __builtin_popcount(w & 0xff); }
static inline unsigned int hweight16(unsigned int w) { return __builtin_popcount(w & 0xffff); }
static inline unsigned long hweight64(u64 w) { return __builtin_popcountll(w); }
static inline unsigned long hweight_long(unsigned long w) { return __builtin_popcount(w); }
static inline int get_count_order(unsigned int count)
{
    int order = fls(count) - 1;
    if (count & (count - 1))
        order++;
    return order;
}
static inline u32 rol32(u32 w, unsigned int s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
static inline u32 ror32(u32 w, unsigned int s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }

