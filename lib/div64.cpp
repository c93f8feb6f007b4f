/* 64-bit division by shift-and-subtract, and the helpers built on it. */
#include <vexlo/math64.h>

extern "C" {

u32 __div64_32(u64 *n, u32 base)
{
    u64 rem = *n;
    u64 res = 0;
    u32 high = (u32)(rem >> 32);

    /* Reduce the high word in hardware first: it fits a 32-bit divide. */
    if (high >= base) {
        high /= base;
        res = (u64)high << 32;
        rem -= (u64)(high * base) << 32;
    }
    /* Now rem < base << 32. A divisor of 16 bits takes the rest in two
     * hardware divides, one 16-bit digit each: a remainder below the
     * divisor shifted up by a digit still fits 32 bits. */
    if (base <= 0xffff) {
        u32 r = (u32)(rem >> 32);
        u32 x = (r << 16) | ((u32)rem >> 16);
        u32 q1 = x / base;
        r = x % base;
        x = (r << 16) | ((u32)rem & 0xffff);
        u32 q0 = x / base;
        *n = res + (((u64)q1 << 16) | q0);
        return x % base;
    }
    /* Shift and subtract, from the divisor aligned under the remainder's
     * top bit. */
    if (rem >= base) {
        int shift = __builtin_clzll((u64)base) - __builtin_clzll(rem);
        u64 b = (u64)base << shift, d = 1ULL << shift;
        do {
            if (rem >= b) {
                rem -= b;
                res += d;
            }
            b >>= 1;
            d >>= 1;
        } while (d);
    }
    *n = res;
    return (u32)rem;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
    u64 q = dividend < 0 ? -(u64)dividend : (u64)dividend;
    u32 d = divisor < 0 ? -(u32)divisor : (u32)divisor;
    u32 r = __div64_32_fast(&q, d);
    *remainder = dividend < 0 ? -(s32)r : (s32)r;
    return ((dividend < 0) != (divisor < 0)) ? -(s64)q : (s64)q;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
    u32 high = (u32)(divisor >> 32);
    u64 quot;

    if (high == 0) {
        quot = dividend;
        *remainder = __div64_32_fast(&quot, (u32)divisor);
        return quot;
    }
    int n = 32 - __builtin_clz(high);
    quot = dividend >> n;
    __div64_32_fast(&quot, (u32)(divisor >> n));
    /* The estimate is at most one too large. */
    if (quot != 0)
        quot--;
    *remainder = dividend - quot * divisor;
    if (*remainder >= divisor) {
        quot++;
        *remainder -= divisor;
    }
    return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
    u64 a = dividend < 0 ? -(u64)dividend : (u64)dividend;
    u64 b = divisor < 0 ? -(u64)divisor : (u64)divisor;
    u64 q = div64_u64(a, b);
    return ((dividend ^ divisor) < 0) ? -(s64)q : (s64)q;
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 ret = 0;
    while (dividend >= divisor) {
        /* Keeps the compiler from turning the loop into a division. */
        __asm__("" : "+rm"(dividend));
        dividend -= divisor;
        ret++;
    }
    *remainder = dividend;
    return ret;
}

unsigned long int_sqrt(unsigned long x)
{
    if (x <= 1)
        return x;
    unsigned long y = 0;
    unsigned long m = 1UL << (sizeof(unsigned long) * 8 - 2);
    while (m != 0) {
        unsigned long b = y + m;
        y >>= 1;
        if (x >= b) {
            x -= b;
            y += m;
        }
        m >>= 2;
    }
    return y;
}

unsigned long gcd(unsigned long a, unsigned long b)
{
    if (a < b) {
        unsigned long t = a;
        a = b;
        b = t;
    }
    if (!b)
        return a;
    unsigned long r;
    while ((r = a % b) != 0) {
        a = b;
        b = r;
    }
    return b;
}

unsigned long lcm(unsigned long a, unsigned long b)
{
    if (a && b)
        return (a / gcd(a, b)) * b;
    return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
    unsigned long l = lcm(a, b);
    if (l)
        return l;
    return b ? b : a;
}

unsigned char _bcd2bin(unsigned char val) { return (val & 0x0f) + (val >> 4) * 10; }

unsigned char _bin2bcd(unsigned val) { return (unsigned char)(((val / 10) << 4) + val % 10); }

struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
    u64 m = ((1ULL << 32) * ((1ULL << l) - d));
    /* m / d with d 32-bit: the 64-by-32 helper keeps the division legal. */
    __div64_32_fast(&m, d);
    ++m;
    R.m = (u32)m;
    R.sh1 = l < 1 ? l : 1;
    R.sh2 = l > 1 ? l - 1 : 0;
    return R;
}

}  // extern "C"
