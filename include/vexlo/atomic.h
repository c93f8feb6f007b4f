/* Atomic counters. The RMIPS4380 has load-linked/store-conditional, and the
 * kernel refuses any other processor, so these use LL/SC directly. The
 * value-returning forms are full barriers; the others order nothing. */
#pragma once

#include <asm/barrier.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

typedef struct {
    int counter;
} atomic_t;

#define ATOMIC_INIT(i) {(i)}

static inline int atomic_read(const atomic_t *v) { return READ_ONCE(v->counter); }
static inline void atomic_set(atomic_t *v, int i) { WRITE_ONCE(v->counter, i); }

#define VX_LLSC_OP(name, insn)                                                   \
    static inline void atomic_##name(int i, atomic_t *v)                         \
    {                                                                            \
        int tmp;                                                                 \
        __asm__ __volatile__(".set push\n\t.set noreorder\n"                     \
                             "1:\tll\t%0, %1\n\t" insn "\t%0, %0, %2\n\t"       \
                             "sc\t%0, %1\n\tbeqz\t%0, 1b\n\tnop\n\t.set pop"     \
                             : "=&r"(tmp), "+m"(v->counter)                      \
                             : "Ir"(i));                                         \
    }                                                                            \
    static inline int atomic_##name##_return(int i, atomic_t *v)                 \
    {                                                                            \
        int tmp, result;                                                         \
        smp_mb();                                                                \
        __asm__ __volatile__(".set push\n\t.set noreorder\n"                     \
                             "1:\tll\t%1, %2\n\t" insn "\t%0, %1, %3\n\t"       \
                             "sc\t%0, %2\n\tbeqz\t%0, 1b\n\t" insn "\t%0, %1, %3\n\t" \
                             ".set pop"                                          \
                             : "=&r"(result), "=&r"(tmp), "+m"(v->counter)       \
                             : "Ir"(i));                                         \
        smp_mb();                                                                \
        return result;                                                           \
    }

VX_LLSC_OP(add, "addu")
VX_LLSC_OP(sub, "subu")
#undef VX_LLSC_OP

#define VX_LLSC_BITOP(name, insn)                                                \
    static inline void atomic_##name(int i, atomic_t *v)                         \
    {                                                                            \
        int tmp;                                                                 \
        __asm__ __volatile__(".set push\n\t.set noreorder\n"                     \
                             "1:\tll\t%0, %1\n\t" insn "\t%0, %0, %2\n\t"       \
                             "sc\t%0, %1\n\tbeqz\t%0, 1b\n\tnop\n\t.set pop"     \
                             : "=&r"(tmp), "+m"(v->counter)                      \
                             : "r"(i));                                          \
    }
VX_LLSC_BITOP(and, "and")
VX_LLSC_BITOP(or, "or")
VX_LLSC_BITOP(xor, "xor")
#undef VX_LLSC_BITOP

/* Stores new when *p equals old; returns the value found. Full barrier. */
static inline int vx_cmpxchg32(volatile int *p, int old, int nv)
{
    int prev, tmp;
    smp_mb();
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %2\n\t"
                         "bne\t%0, %z3, 2f\n\t"
                         "move\t%1, %z4\n\t"
                         "sc\t%1, %2\n\t"
                         "beqz\t%1, 1b\n\tnop\n"
                         "2:\n\t.set pop"
                         : "=&r"(prev), "=&r"(tmp), "+m"(*p)
                         : "Jr"(old), "Jr"(nv)
                         : "memory");
    smp_mb();
    return prev;
}

/* Stores v and returns the previous value. Full barrier. */
static inline int vx_xchg32(volatile int *p, int v)
{
    int prev, tmp;
    smp_mb();
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tll\t%0, %2\n\t"
                         "move\t%1, %z3\n\t"
                         "sc\t%1, %2\n\t"
                         "beqz\t%1, 1b\n\tnop\n\t.set pop"
                         : "=&r"(prev), "=&r"(tmp), "+m"(*p)
                         : "Jr"(v)
                         : "memory");
    smp_mb();
    return prev;
}

#define cmpxchg(p, o, n)                                                          \
    ((__typeof__(*(p)))vx_cmpxchg32((volatile int *)(p), (int)(unsigned long)(o), \
                                    (int)(unsigned long)(n)))
#define xchg(p, v) ((__typeof__(*(p)))vx_xchg32((volatile int *)(p), (int)(unsigned long)(v)))

static inline int atomic_cmpxchg(atomic_t *v, int o, int n) { return vx_cmpxchg32(&v->counter, o, n); }
static inline int atomic_xchg(atomic_t *v, int n) { return vx_xchg32(&v->counter, n); }

#define atomic_inc(v) atomic_add(1, (v))
#define atomic_dec(v) atomic_sub(1, (v))
#define atomic_inc_return(v) atomic_add_return(1, (v))
#define atomic_dec_return(v) atomic_sub_return(1, (v))
#define atomic_inc_and_test(v) (atomic_add_return(1, (v)) == 0)
#define atomic_dec_and_test(v) (atomic_sub_return(1, (v)) == 0)
#define atomic_sub_and_test(i, v) (atomic_sub_return((i), (v)) == 0)
#define atomic_add_negative(i, v) (atomic_add_return((i), (v)) < 0)

/* Adds a to v unless v is u; returns the old value. */
static inline int __atomic_add_unless(atomic_t *v, int a, int u)
{
    int c = atomic_read(v);
    for (;;) {
        if (c == u)
            break;
        int old = atomic_cmpxchg(v, c, c + a);
        if (old == c)
            break;
        c = old;
    }
    return c;
}
#define atomic_add_unless(v, a, u) (__atomic_add_unless((v), (a), (u)) != (u))
#define atomic_inc_not_zero(v) atomic_add_unless((v), 1, 0)

/* Long-sized counters are the same width here. */
typedef atomic_t atomic_long_t;
#define ATOMIC_LONG_INIT(i) ATOMIC_INIT(i)
#define atomic_long_read(v) ((long)atomic_read(v))
#define atomic_long_set(v, i) atomic_set((v), (int)(i))
#define atomic_long_add(i, v) atomic_add((int)(i), (v))
#define atomic_long_sub(i, v) atomic_sub((int)(i), (v))
#define atomic_long_inc(v) atomic_inc(v)
#define atomic_long_dec(v) atomic_dec(v)
#define atomic_long_add_return(i, v) ((long)atomic_add_return((int)(i), (v)))
#define atomic_long_sub_return(i, v) ((long)atomic_sub_return((int)(i), (v)))
#define atomic_long_inc_return(v) ((long)atomic_inc_return(v))
#define atomic_long_dec_return(v) ((long)atomic_dec_return(v))
#define atomic_long_dec_and_test(v) atomic_dec_and_test(v)
#define atomic_long_cmpxchg(v, o, n) ((long)atomic_cmpxchg((v), (int)(o), (int)(n)))
#define atomic_long_xchg(v, n) ((long)atomic_xchg((v), (int)(n)))
