/* 64-bit division helpers. The processor divides only 32-bit numbers, and
 * the kernel links no compiler run-time helpers, so every 64-bit division
 * goes through these. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
/* Replaces *n by *n / base and returns the remainder. */
u32 __div64_32(u64 *n, u32 base);
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
__END_C

/* 64 by 32: one hardware division when the high word is clear. */
static inline u32 __div64_32_fast(u64 *n, u32 base)
{
    if ((*n >> 32) == 0) {
        u32 lo = (u32)*n;
        *n = lo / base;
        return lo % base;
    }
    return __div64_32(n, base);
}

/* do_div(n, base): n (a u64 lvalue) becomes the quotient; yields the
 * 32-bit remainder. */
#define do_div(n, base) __div64_32_fast(&(n), (base))

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
    *remainder = __div64_32_fast(&dividend, divisor);
    return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
    u32 rem;
    return div_u64_rem(dividend, divisor, &rem);
}

static inline s64 div_s64(s64 dividend, s32 divisor)
{
    s32 rem;
    return div_s64_rem(dividend, divisor, &rem);
}

static inline u64 mul_u32_u32(u32 a, u32 b) { return (u64)a * b; }

__BEGIN_C
unsigned long int_sqrt(unsigned long x);
unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
unsigned char _bcd2bin(unsigned char val);
unsigned char _bin2bcd(unsigned val);
__END_C

#define bcd2bin(x) _bcd2bin(x)
#define bin2bcd(x) _bin2bcd(x)

/* A divisor prepared once so that repeated divisions become multiplies. */
struct reciprocal_value {
    u32 m;
    u8 sh1, sh2;
};

__BEGIN_C
struct reciprocal_value reciprocal_value(u32 d);
__END_C

static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
    u32 t = (u32)(((u64)a * R.m) >> 32);
    return (t + ((a - t) >> R.sh1)) >> R.sh2;
}
