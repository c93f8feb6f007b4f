/* The IEEE 754 arithmetic, written once for both formats.
 *
 * Every operation takes the FCSR it works on by reference: the emulator hands
 * in the trapping task's context word directly, the C entry points of
 * ieee754.cpp the running task's. Results are raw encodings.
 *
 * Internally a finite value is a sign, an unbiased exponent e and a mantissa
 * m carrying three extra bits (guard, round, sticky): value = m * 2^(e-FB-3),
 * normalised when bit FB+3 of m is the leading one. The target has no 64-bit
 * divide and no 128-bit type, so division and square root are digit loops
 * and the double product is assembled from 32-bit halves. */
#pragma once

#include <asm/fpu_context.h>
#include <asm/ieee754.h>
#include <vexlo/types.h>

namespace ieee754
{

struct sp_format {
    using bits = u32;
    using sbits = s32;
    static constexpr int FB = 23; /* fraction bits */
    static constexpr int EB = 8;  /* exponent bits */
    static constexpr int W = 32;
};
struct dp_format {
    using bits = u64;
    using sbits = s64;
    static constexpr int FB = 52;
    static constexpr int EB = 11;
    static constexpr int W = 64;
};

static __always_inline void raise(u32 &csr, u32 ex)
{
    csr |= (ex << FPU_CSR_CAUSE_SHIFT) | (ex << FPU_CSR_FLAG_SHIFT);
}
static __always_inline void clear_cause(u32 &csr)
{
    csr &= ~(u32)FPU_CSR_ALL_CAUSES;
}

static __always_inline int clz(u32 x)
{
    return __builtin_clz(x);
}
static __always_inline int clz(u64 x)
{
    /* Split so that the target never calls a 64-bit helper. */
    u32 hi = (u32)(x >> 32);
    return hi ? __builtin_clz(hi) : 32 + __builtin_clz((u32)x);
}

/* Shift right, folding every bit shifted out into bit 0. */
template <typename B> static __always_inline B shr_sticky(B m, int n)
{
    constexpr int N = sizeof(B) * 8;
    if (n <= 0)
        return m;
    if (n >= N)
        return m != 0;
    return (m >> n) | ((m & ((B(1) << n) - 1)) != 0);
}

/* Rounding increment for a mantissa with three extra bits: add it, then drop
 * the three bits. */
template <typename B> static __always_inline B round_inc(u32 csr, bool sign, B m)
{
    switch (csr & FPU_CSR_RM) {
    case FPU_CSR_RN:
        return 3 + ((m >> 3) & 1); /* ties to even */
    case FPU_CSR_RZ:
        return 0;
    case FPU_CSR_RU:
        return sign ? 0 : 7;
    default:
        return sign ? 7 : 0;
    }
}

template <typename F> struct fp {
    using B = typename F::bits;
    static constexpr int FB = F::FB;
    static constexpr int BIAS = (1 << (F::EB - 1)) - 1;
    static constexpr int EMAX = BIAS;
    static constexpr int EMIN = 1 - BIAS;
    static constexpr B SIGN = B(1) << (F::W - 1);
    static constexpr B EXPM = ((B(1) << F::EB) - 1) << FB;
    static constexpr B FRACM = (B(1) << FB) - 1;
    static constexpr B HIDDEN = B(1) << FB;
    static constexpr B SNAN_BIT = B(1) << (FB - 1); /* set: signalling */
    static constexpr B INDEF = EXPM | (FRACM >> 1);
    static constexpr B INF = EXPM;
    static constexpr B MAXF = EXPM - 1;        /* largest finite */
    static constexpr B TOP = B(1) << (FB + 3); /* leading bit of m */

    static __always_inline bool sign_of(B x) { return (x & SIGN) != 0; }
    static __always_inline B sign_bits(bool s) { return s ? SIGN : 0; }
    static __always_inline bool is_nan(B x) { return (x & ~SIGN) > EXPM; }
    static __always_inline bool is_snan(B x) { return is_nan(x) && (x & SNAN_BIT); }

    static int classify(B x)
    {
        B e = x & EXPM, f = x & FRACM;
        if (e == 0)
            return f ? IEEE754_CLASS_DNORM : IEEE754_CLASS_ZERO;
        if (e == EXPM)
            return !f               ? IEEE754_CLASS_INF
                   : (f & SNAN_BIT) ? IEEE754_CLASS_SNAN
                                    : IEEE754_CLASS_QNAN;
        return IEEE754_CLASS_NORM;
    }

    /* A finite operand opened up: hidden bit at FB, denormals normalised. */
    struct val {
        bool s;
        int e;
        B m;
    };

    /* With FS set a denormal operand counts as a zero of its sign and raises
     * inexact. Applies to every operation, so it is done on the encoding. */
    static __always_inline B flush_in(u32 &csr, B x)
    {
        if (unlikely((x & EXPM) == 0 && (x & FRACM) && (csr & FPU_CSR_FS))) {
            raise(csr, FPU_EX_INEXACT);
            return x & SIGN;
        }
        return x;
    }

    /* x must be finite and non-zero. */
    static __always_inline val unpack(B x)
    {
        int ef = (int)((x & EXPM) >> FB);
        B m = x & FRACM;
        if (likely(ef != 0))
            return {sign_of(x), ef - BIAS, m | HIDDEN};
        int sh = clz(m) - clz(HIDDEN);
        return {sign_of(x), EMIN - sh, m << sh};
    }

    /* Rule for NaN operands: any signalling NaN is invalid and gives the
     * default NaN; otherwise the first quiet NaN is the result. */
    static B nan2(u32 &csr, B x, B y)
    {
        if (is_snan(x) || is_snan(y)) {
            raise(csr, FPU_EX_INVALID);
            return INDEF;
        }
        return is_nan(x) ? x : y;
    }

    static B invalid(u32 &csr)
    {
        raise(csr, FPU_EX_INVALID);
        return INDEF;
    }

    static B overflow(u32 &csr, bool s)
    {
        raise(csr, FPU_EX_OVERFLOW | FPU_EX_INEXACT);
        B big;
        switch (csr & FPU_CSR_RM) {
        case FPU_CSR_RN:
            big = INF;
            break;
        case FPU_CSR_RZ:
            big = MAXF;
            break;
        case FPU_CSR_RU:
            big = s ? MAXF : INF;
            break;
        default:
            big = s ? INF : MAXF;
            break;
        }
        return big | sign_bits(s);
    }

    /* Rounds and packs s, e, m (m non-zero, below 2*TOP), raising inexact,
     * underflow and overflow. Tininess is judged after rounding. */
    static B format(u32 &csr, bool s, int e, B m)
    {
        if (m < TOP) {
            int sh = clz(m) - clz(TOP);
            m <<= sh;
            e -= sh;
        }
        if (unlikely(e < EMIN)) {
            /* Tiny unless it sits just below the smallest normal and rounds
             * up to it with unbounded exponent range. */
            bool tiny = !(e == EMIN - 1 && ((m + round_inc(csr, s, m)) >> (FB + 4)));
            if (tiny && (csr & FPU_CSR_FS)) {
                raise(csr, FPU_EX_UNDERFLOW | FPU_EX_INEXACT);
                u32 rm = csr & FPU_CSR_RM;
                bool up = (rm == FPU_CSR_RU && !s) || (rm == FPU_CSR_RD && s);
                return sign_bits(s) | (up ? HIDDEN : 0);
            }
            m = shr_sticky(m, EMIN - e);
            e = EMIN;
            if (tiny && ((m & 7) || (csr & (FPU_EX_UNDERFLOW << FPU_CSR_ENABLE_SHIFT))))
                raise(csr, FPU_EX_UNDERFLOW);
        } else if (unlikely(e > EMAX)) {
            return overflow(csr, s);
        }
        if (m & 7)
            raise(csr, FPU_EX_INEXACT);
        m = (m + round_inc(csr, s, m)) >> 3;
        /* The hidden bit adds one to the exponent field, and a carry out of
         * the rounding moves it on by itself. */
        B r = ((B)(e + BIAS - 1) << FB) + m;
        if (unlikely(r >= EXPM))
            return overflow(csr, s);
        return r | sign_bits(s);
    }

    /* An exact operand through format, for the underflow rules of a denormal
     * result. */
    static B pass(u32 &csr, B x)
    {
        if ((x & EXPM) == 0 && (x & FRACM) && (csr & (FPU_EX_UNDERFLOW << FPU_CSR_ENABLE_SHIFT))) {
            val v = unpack(x);
            return format(csr, v.s, v.e, v.m << 3);
        }
        return x;
    }

    static B add(u32 &csr, B x, B y)
    {
        clear_cause(csr);
        x = flush_in(csr, x);
        y = flush_in(csr, y);
        B ax = x & ~SIGN, ay = y & ~SIGN;
        if (unlikely(ax >= EXPM || ay >= EXPM)) {
            if (is_nan(x) || is_nan(y))
                return nan2(csr, x, y);
            if (ax == INF && ay == INF && ((x ^ y) & SIGN))
                return invalid(csr);
            return ax == INF ? x : y;
        }
        if (unlikely(ax == 0 || ay == 0)) {
            if (ax == 0 && ay == 0) {
                if (!((x ^ y) & SIGN))
                    return x;
                return (csr & FPU_CSR_RM) == FPU_CSR_RD ? SIGN : 0;
            }
            return pass(csr, ax == 0 ? y : x);
        }
        val a = unpack(x), b = unpack(y);
        if (a.e < b.e || (a.e == b.e && a.m < b.m)) {
            val t = a;
            a = b;
            b = t;
        }
        B ma = a.m << 3, mb = shr_sticky<B>(b.m << 3, a.e - b.e);
        int e = a.e;
        B m;
        if (a.s == b.s) {
            m = ma + mb;
            if (m >= (TOP << 1)) {
                m = shr_sticky<B>(m, 1);
                e++;
            }
        } else {
            m = ma - mb;
            if (m == 0)
                return (csr & FPU_CSR_RM) == FPU_CSR_RD ? SIGN : 0;
        }
        return format(csr, a.s, e, m);
    }

    static B sub(u32 &csr, B x, B y)
    {
        /* A NaN subtrahend keeps its sign: it is returned as it came. */
        return add(csr, x, is_nan(y) ? y : y ^ SIGN);
    }

    static B mul(u32 &csr, B x, B y)
    {
        clear_cause(csr);
        x = flush_in(csr, x);
        y = flush_in(csr, y);
        bool s = sign_of(x ^ y);
        B ax = x & ~SIGN, ay = y & ~SIGN;
        if (unlikely(ax >= EXPM || ay >= EXPM)) {
            if (is_nan(x) || is_nan(y))
                return nan2(csr, x, y);
            if (ax == 0 || ay == 0)
                return invalid(csr);
            return INF | sign_bits(s);
        }
        if (unlikely(ax == 0 || ay == 0))
            return sign_bits(s);
        val a = unpack(x), b = unpack(y);
        /* Product in [2^2FB, 2^(2FB+2)); keep its top FB+4 bits and a
         * sticky bit: value = m * 2^(e+1-FB-3). */
        B m = mul_top(a.m, b.m);
        return format(csr, s, a.e + b.e + 1, m);
    }

    static B mul_top(B a, B b);

    static B div(u32 &csr, B x, B y)
    {
        clear_cause(csr);
        x = flush_in(csr, x);
        y = flush_in(csr, y);
        bool s = sign_of(x ^ y);
        B ax = x & ~SIGN, ay = y & ~SIGN;
        if (unlikely(ax >= EXPM || ay >= EXPM)) {
            if (is_nan(x) || is_nan(y))
                return nan2(csr, x, y);
            if (ax == INF)
                return ay == INF ? invalid(csr) : (INF | sign_bits(s));
            return sign_bits(s); /* finite / infinity */
        }
        if (unlikely(ay == 0)) {
            if (ax == 0)
                return invalid(csr);
            raise(csr, FPU_EX_ZERODIV);
            return INF | sign_bits(s);
        }
        if (unlikely(ax == 0))
            return sign_bits(s);
        val a = unpack(x), b = unpack(y);
        /* Quotient of the mantissas to FB+4 bits, one bit per step; the
         * remainder stays below 2*b.m, so it never overflows. */
        B r = a.m, d = b.m, q = 0;
        for (int i = 0; i < FB + 4; i++) {
            q <<= 1;
            if (r >= d) {
                r -= d;
                q |= 1;
            }
            r <<= 1;
        }
        return format(csr, s, a.e - b.e, q | (r != 0));
    }

    static B sqrt(u32 &csr, B x)
    {
        clear_cause(csr);
        x = flush_in(csr, x);
        B ax = x & ~SIGN;
        if (unlikely(ax >= EXPM)) {
            if (is_nan(x))
                return nan2(csr, x, x);
            return sign_of(x) ? invalid(csr) : x;
        }
        if (ax == 0)
            return x; /* the square root of -0 is -0 */
        if (sign_of(x))
            return invalid(csr);
        val a = unpack(x);
        B ix = a.m;
        if (a.e & 1) {
            ix <<= 1;
            a.e--;
        }
        /* Digit-by-digit root of ix * 2^-FB (in [1, 4)) to FB+4 bits:
         * rb is the remainder scaled by the current bit, s twice the root. */
        B rb = ix << 3, root = 0, sum = 0;
        for (B bit = TOP; bit; bit >>= 1) {
            B t = sum + bit;
            if (t <= rb) {
                rb -= t;
                sum = t + bit;
                root |= bit;
            }
            rb <<= 1;
        }
        return format(csr, false, a.e / 2, root | (rb != 0));
    }

    /* Sign operations: a subtraction from +0 rounded toward minus infinity,
     * so -(+0) is -0, |-0| is +0 and NaNs are handled like any operand. */
    static B neg(u32 &csr, B x)
    {
        u32 rm = csr & FPU_CSR_RM;
        csr = (csr & ~FPU_CSR_RM) | FPU_CSR_RD;
        B r = sub(csr, 0, x);
        csr = (csr & ~FPU_CSR_RM) | rm;
        return r;
    }
    static B abs(u32 &csr, B x)
    {
        u32 rm = csr & FPU_CSR_RM;
        csr = (csr & ~FPU_CSR_RM) | FPU_CSR_RD;
        B r = sign_of(x) ? sub(csr, 0, x) : add(csr, 0, x);
        csr = (csr & ~FPU_CSR_RM) | rm;
        return r;
    }

    static int cmp(u32 &csr, B x, B y, int rel, bool sig)
    {
        clear_cause(csr);
        x = flush_in(csr, x);
        y = flush_in(csr, y);
        if (unlikely(is_nan(x) || is_nan(y))) {
            if (sig || is_snan(x) || is_snan(y))
                raise(csr, FPU_EX_INVALID);
            return (rel & IEEE754_CUN) != 0;
        }
        /* Sign-magnitude order of the encodings; both zeros are equal. */
        using S = typename F::sbits;
        S kx = sign_of(x) ? -(S)(x & ~SIGN) : (S)x;
        S ky = sign_of(y) ? -(S)(y & ~SIGN) : (S)y;
        int r = kx < ky ? IEEE754_CLT : kx == ky ? IEEE754_CEQ : IEEE754_CGT;
        return (rel & r) != 0;
    }

    /* From a two's-complement integer, rounded by RM when it does not fit. */
    static B from_int(u32 &csr, s64 i)
    {
        clear_cause(csr);
        if (i == 0)
            return 0;
        bool s = i < 0;
        u64 mag = s ? (u64)0 - (u64)i : (u64)i;
        int n = 63 - clz(mag); /* index of the leading bit */
        B m;
        if (n > FB + 3)
            m = (B)shr_sticky<u64>(mag, n - (FB + 3));
        else
            m = (B)(mag << (FB + 3 - n));
        return format(csr, s, n, m);
    }

    /* To an integer of W bits rounded by RM; NaNs, infinities and values out
     * of range are invalid and give the largest positive integer. */
    template <int W> static s64 to_int(u32 &csr, B x)
    {
        constexpr u64 IMAX = (W == 64) ? 0x7fffffffffffffffull : 0x7fffffffull;
        clear_cause(csr);
        x = flush_in(csr, x);
        B ax = x & ~SIGN;
        if (unlikely(ax >= EXPM)) {
            raise(csr, FPU_EX_INVALID);
            return (s64)IMAX;
        }
        if (ax == 0)
            return 0;
        val a = unpack(x);
        if (a.e >= W) {
            raise(csr, FPU_EX_INVALID);
            return (s64)IMAX;
        }
        u64 mag;
        u32 ex = 0;
        if (a.e >= FB) {
            mag = (u64)a.m << (a.e - FB);
        } else {
            /* Three extra bits below the integer's unit, then round. */
            u64 m = shr_sticky<u64>((u64)a.m << 3, FB - a.e);
            if (m & 7)
                ex = FPU_EX_INEXACT;
            mag = (m + round_inc<u64>(csr, a.s, m)) >> 3;
        }
        if (mag > IMAX + a.s) {
            raise(csr, FPU_EX_INVALID);
            return (s64)IMAX;
        }
        if (ex)
            raise(csr, ex);
        return a.s ? (s64)((u64)0 - mag) : (s64)mag;
    }
};

using sp = fp<sp_format>;
using dp = fp<dp_format>;

template <> inline u32 sp::mul_top(u32 a, u32 b)
{
    /* 48-bit product: drop FB-2 bits into the sticky bit. */
    return (u32)shr_sticky<u64>((u64)a * b, FB - 2);
}

template <> inline u64 dp::mul_top(u64 a, u64 b)
{
    /* 106-bit product from 32-bit halves. */
    u32 a0 = (u32)a, a1 = (u32)(a >> 32), b0 = (u32)b, b1 = (u32)(b >> 32);
    u64 p00 = (u64)a0 * b0, p01 = (u64)a0 * b1, p10 = (u64)a1 * b0, p11 = (u64)a1 * b1;
    u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
    u64 lo = (mid << 32) | (u32)p00;
    u64 hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    /* Keep bits 105..50: hi holds 105..64, lo 63..0. */
    constexpr int SH = FB - 2;
    return (hi << (64 - SH)) | (lo >> SH) | ((lo & ((1ull << SH) - 1)) != 0);
}

/* Widening: exact. A quiet NaN keeps its sign and fraction. */
static inline u64 fsp(u32 &csr, u32 x)
{
    clear_cause(csr);
    x = sp::flush_in(csr, x);
    u64 s = (u64)(x & sp::SIGN) << 32;
    u32 ax = x & ~sp::SIGN;
    if (unlikely(ax >= sp::EXPM)) {
        if (sp::is_snan(x))
            return dp::invalid(csr);
        return s | dp::EXPM | ((u64)(x & sp::FRACM) << (dp::FB - sp::FB));
    }
    if (ax == 0)
        return s;
    sp::val v = sp::unpack(x);
    return s | ((u64)(v.e + dp::BIAS) << dp::FB) | (((u64)v.m << (dp::FB - sp::FB)) & dp::FRACM);
}

/* Narrowing: rounded by RM with the overflow and underflow rules. */
static inline u32 fdp(u32 &csr, u64 x)
{
    clear_cause(csr);
    x = dp::flush_in(csr, x);
    u32 s = (u32)(x >> 32) & sp::SIGN;
    u64 ax = x & ~dp::SIGN;
    if (unlikely(ax >= dp::EXPM)) {
        if (dp::is_snan(x))
            return sp::invalid(csr);
        if (ax == dp::EXPM)
            return s | sp::EXPM;
        /* A quiet NaN keeps its sign and top fraction bits; one whose top
         * bits are all clear would turn into an infinity, so it takes the
         * default NaN's fraction instead. */
        u32 f = (u32)((x & dp::FRACM) >> (dp::FB - sp::FB));
        return s | sp::EXPM | (f ? f : (sp::FRACM >> 1));
    }
    if (ax == 0)
        return s;
    dp::val v = dp::unpack(x);
    return sp::format(csr, v.s, v.e, (u32)shr_sticky<u64>(v.m, dp::FB - sp::FB - 3));
}

/* Multiply-add group: the cause bits of every step are merged. */
template <typename T> struct fused {
    using B = typename T::B;
    static B madd(u32 &csr, B r, B s, B t, bool sub, bool negate)
    {
        B p = T::mul(csr, s, t);
        u32 c = csr & FPU_CSR_ALL_CAUSES;
        B v = sub ? T::sub(csr, p, r) : T::add(csr, p, r);
        csr |= c;
        if (negate && !T::is_nan(v))
            v ^= T::SIGN;
        return v;
    }
    static B rsqrt(u32 &csr, B x)
    {
        B r = T::sqrt(csr, x);
        u32 c = csr & FPU_CSR_ALL_CAUSES;
        const B one = (B)T::BIAS << T::FB;
        B v = T::div(csr, one, r);
        csr |= c;
        return v;
    }
};

} // namespace ieee754
