// IEEE 754 library: the host's SSE arithmetic is the reference for finite
// and infinite operands (it rounds and detects tininess after rounding, as
// the library does); NaN handling, flushing and the integer defaults follow
// the legacy MIPS rules and are checked against tables.
#include <asm/fpu_context.h>
#include <asm/ieee754.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <random>

#include <gtest/gtest.h>

namespace
{

u32 &csr()
{
    return *ieee754_fcr31();
}

constexpr int host_rm[4] = {FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
constexpr u32 INEX = FPU_EX_INEXACT, UNFL = FPU_EX_UNDERFLOW, OVFL = FPU_EX_OVERFLOW,
              DIVZ = FPU_EX_ZERODIV, INVL = FPU_EX_INVALID;

u32 cause()
{
    return (csr() >> FPU_CSR_CAUSE_SHIFT) & 0x1f;
}

u32 host_flags()
{
    int f = fetestexcept(FE_ALL_EXCEPT);
    return ((f & FE_INEXACT) ? INEX : 0) | ((f & FE_UNDERFLOW) ? UNFL : 0) |
           ((f & FE_OVERFLOW) ? OVFL : 0) | ((f & FE_DIVBYZERO) ? DIVZ : 0) |
           ((f & FE_INVALID) ? INVL : 0);
}

template <typename T, typename B> T as(B b)
{
    T t;
    static_assert(sizeof(T) == sizeof(B));
    memcpy(&t, &b, sizeof t);
    return t;
}
template <typename T> auto bits(T t)
{
    if constexpr (sizeof(T) == 4)
        return as<u32>(t);
    else
        return as<u64>(t);
}

// Operands that reach every path: zeros, denormals, both ends of the
// exponent range, close exponents (cancellation), and fractions with long runs
// of ones or zeros (rounding ties and carries).
struct gen {
    std::mt19937_64 rng{12345};
    template <int FB, int EB> u64 next()
    {
        u64 r = rng();
        u64 sign = (r & 1) << (FB + EB);
        unsigned kind = (r >> 1) % 16;
        u64 emax = (1u << EB) - 1;
        u64 frac = rng() & ((1ull << FB) - 1);
        switch ((r >> 8) % 4) {
        case 0:
            frac |= (1ull << FB) - 1 - ((1ull << ((r >> 16) % FB)) - 1); // top run of ones
            break;
        case 1:
            frac &= ~((1ull << ((r >> 16) % FB)) - 1); // trailing zeros
            break;
        default:
            break;
        }
        u64 e;
        if (kind == 0)
            return sign; // zero
        if (kind == 1)
            return sign | (emax << FB); // infinity
        if (kind == 2)
            e = 0; // denormal
        else if (kind == 3)
            e = emax - 1 - (r >> 20) % 4;
        else if (kind == 4)
            e = 1 + (r >> 20) % 4;
        else if (kind < 8)
            e = (emax >> 1) + (r >> 20) % 8 - 4; // near one: close exponents
        else
            e = 1 + (r >> 20) % (emax - 1);
        if (e == 0 && frac == 0)
            frac = 1;
        return sign | (e << FB) | frac;
    }
    u32 sp() { return (u32)next<23, 8>(); }
    u64 dp() { return next<52, 11>(); }
};

constexpr u32 SP_QNAN = 0x7f800001, SP_SNAN = 0x7fc00000;
constexpr u64 DP_QNAN = 0x7ff0000000000001ull, DP_SNAN = 0x7ff8000000000000ull;

template <typename T> bool host_is_nan(T v)
{
    return v != v;
}

// One binary operation of ours against the host's, over random operands in
// all four rounding modes.
template <typename T, typename B, typename Ours, typename Host, typename Gen>
void check_binary(const char *name, Ours ours, Host host, Gen next, int count)
{
    constexpr B indef = sizeof(B) == 4 ? (B)IEEE754_INDEF_SP : (B)IEEE754_INDEF_DP;
    int failures = 0;
    for (int rm = 0; rm < 4; rm++) {
        for (int i = 0; i < count && failures < 10; i++) {
            B x = next(), y = next();
            csr() = rm;
            B got = ours(x, y);
            u32 got_ex = cause();
            fesetround(host_rm[rm]);
            feclearexcept(FE_ALL_EXCEPT);
            volatile T hx = as<T>(x), hy = as<T>(y);
            volatile T hr = host(hx, hy);
            u32 want_ex = host_flags();
            fesetround(FE_TONEAREST);
            B want = host_is_nan(hr) ? indef : bits<T>(hr);
            if (got != want || got_ex != want_ex) {
                ADD_FAILURE() << name << " rm=" << rm << std::hex << " x=" << (u64)x
                              << " y=" << (u64)y << " got=" << (u64)got << "/" << got_ex
                              << " want=" << (u64)want << "/" << want_ex;
                failures++;
            }
            EXPECT_EQ((csr() >> FPU_CSR_FLAG_SHIFT) & 0x1f, got_ex) << "flags follow causes";
        }
    }
}

constexpr int N = 60000;

TEST(ieee754, SingleArithmeticMatchesHost)
{
    gen g;
    auto nx = [&] { return g.sp(); };
    check_binary<float, u32>(
        "add.s", ieee754sp_add, [](float a, float b) { return a + b; }, nx, N);
    check_binary<float, u32>(
        "sub.s", ieee754sp_sub, [](float a, float b) { return a - b; }, nx, N);
    check_binary<float, u32>(
        "mul.s", ieee754sp_mul, [](float a, float b) { return a * b; }, nx, N);
    check_binary<float, u32>(
        "div.s", ieee754sp_div, [](float a, float b) { return a / b; }, nx, N);
    check_binary<float, u32>(
        "sqrt.s", [](u32 a, u32) { return ieee754sp_sqrt(a); },
        [](float a, float) { return __builtin_sqrtf(a); }, nx, N);
}

TEST(ieee754, DoubleArithmeticMatchesHost)
{
    gen g;
    auto nx = [&] { return g.dp(); };
    check_binary<double, u64>(
        "add.d", ieee754dp_add, [](double a, double b) { return a + b; }, nx, N);
    check_binary<double, u64>(
        "sub.d", ieee754dp_sub, [](double a, double b) { return a - b; }, nx, N);
    check_binary<double, u64>(
        "mul.d", ieee754dp_mul, [](double a, double b) { return a * b; }, nx, N);
    check_binary<double, u64>(
        "div.d", ieee754dp_div, [](double a, double b) { return a / b; }, nx, N);
    check_binary<double, u64>(
        "sqrt.d", [](u64 a, u64) { return ieee754dp_sqrt(a); },
        [](double a, double) { return __builtin_sqrt(a); }, nx, N);
}

TEST(ieee754, ConversionsMatchHost)
{
    gen g;
    std::mt19937 r32(7);
    // Narrowing, widening, integers to and from floating point.
    int failures = 0;
    for (int rm = 0; rm < 4 && failures < 10; rm++) {
        for (int i = 0; i < N; i++) {
            u64 d = g.dp();
            u32 s = g.sp();
            s32 iw = (s32)r32() >> (r32() % 32);
            s64 il = (s64)g.rng() >> (g.rng() % 64);
            struct {
                const char *name;
                u64 got, want;
                u32 got_ex, want_ex;
            } c[10];
            int n = 0;
            auto run = [&](const char *name, auto ours, auto host) {
                csr() = rm;
                u64 got = ours();
                u32 gex = cause();
                fesetround(host_rm[rm]);
                feclearexcept(FE_ALL_EXCEPT);
                u64 want = host();
                u32 wex = host_flags();
                fesetround(FE_TONEAREST);
                c[n++] = {name, got, want, gex, wex};
            };
            run(
                "cvt.s.d", [&] { return (u64)ieee754sp_fdp(d); },
                [&] {
                    volatile double v = as<double>(d);
                    volatile float f = v;
                    return host_is_nan(f) ? (u64)IEEE754_INDEF_SP : (u64)bits(f);
                });
            run(
                "cvt.d.s", [&] { return ieee754dp_fsp(s); },
                [&] {
                    volatile float v = as<float>(s);
                    volatile double f = v;
                    return bits((double)f);
                });
            run(
                "cvt.s.w", [&] { return (u64)ieee754sp_fint(iw); },
                [&] {
                    volatile s32 v = iw;
                    volatile float f = (float)v;
                    return (u64)bits((float)f);
                });
            run(
                "cvt.d.w", [&] { return ieee754dp_fint(iw); },
                [&] {
                    volatile s32 v = iw;
                    volatile double f = (double)v;
                    return bits((double)f);
                });
            run(
                "flong.s", [&] { return (u64)ieee754sp_flong(il); },
                [&] {
                    volatile s64 v = il;
                    volatile float f = (float)v;
                    return (u64)bits((float)f);
                });
            run(
                "flong.d", [&] { return ieee754dp_flong(il); },
                [&] {
                    volatile s64 v = il;
                    volatile double f = (double)v;
                    return bits((double)f);
                });
            // To integers: the host gives 0x80000000... with invalid where we
            // give the largest positive integer.
            run(
                "tint.d", [&] { return (u64)(u32)ieee754dp_tint(d); },
                [&] {
                    volatile int v = _mm_cvtsd_si32(_mm_set_sd(as<double>(d)));
                    return (u64)(u32)(fetestexcept(FE_INVALID) ? 0x7fffffff : v);
                });
            run(
                "tint.s", [&] { return (u64)(u32)ieee754sp_tint(s); },
                [&] {
                    volatile int v = _mm_cvtss_si32(_mm_set_ss(as<float>(s)));
                    return (u64)(u32)(fetestexcept(FE_INVALID) ? 0x7fffffff : v);
                });
            run(
                "tlong.d", [&] { return (u64)ieee754dp_tlong(d); },
                [&] {
                    volatile long long v = _mm_cvtsd_si64(_mm_set_sd(as<double>(d)));
                    return (u64)(fetestexcept(FE_INVALID) ? 0x7fffffffffffffffll : v);
                });
            run(
                "tlong.s", [&] { return (u64)ieee754sp_tlong(s); },
                [&] {
                    volatile long long v = _mm_cvtss_si64(_mm_set_ss(as<float>(s)));
                    return (u64)(fetestexcept(FE_INVALID) ? 0x7fffffffffffffffll : v);
                });
            for (int k = 0; k < n; k++) {
                if (c[k].got != c[k].want || c[k].got_ex != c[k].want_ex) {
                    ADD_FAILURE() << c[k].name << " rm=" << rm << std::hex << " d=" << d
                                  << " s=" << s << " iw=" << iw << " il=" << il
                                  << " got=" << c[k].got << "/" << c[k].got_ex
                                  << " want=" << c[k].want << "/" << c[k].want_ex;
                    failures++;
                }
            }
        }
    }
}

TEST(ieee754, CompareMatchesHostOrder)
{
    gen g;
    for (int i = 0; i < N; i++) {
        u64 x = g.dp(), y = g.dp();
        double hx = as<double>(x), hy = as<double>(y);
        int rel = hx < hy ? IEEE754_CLT : hx == hy ? IEEE754_CEQ : IEEE754_CGT;
        for (int want = 1; want <= 4; want <<= 1) {
            csr() = 0;
            ASSERT_EQ(ieee754dp_cmp(x, y, want, 0), rel == want) << std::hex << x << " " << y;
            ASSERT_EQ(cause(), 0u);
        }
        u32 sx = g.sp(), sy = g.sp();
        float fx = as<float>(sx), fy = as<float>(sy);
        rel = fx < fy ? IEEE754_CLT : fx == fy ? IEEE754_CEQ : IEEE754_CGT;
        csr() = 0;
        ASSERT_EQ(ieee754sp_cmp(sx, sy, rel, 1), 1) << std::hex << sx << " " << sy;
    }
}

// Every relation set of the c.cond compares against the four outcomes, with
// the invalid rule: signalling compares and signalling NaNs raise it.
TEST(ieee754, CompareEveryConditionAndNaN)
{
    struct pair {
        u64 x, y;
        int rel;
        bool snan;
    } pairs[] = {
        {0x3ff0000000000000ull, 0x4000000000000000ull, IEEE754_CLT, false},
        {0x8000000000000000ull, 0x0000000000000000ull, IEEE754_CEQ, false}, // -0 == +0
        {0xbff0000000000000ull, 0xc000000000000000ull, IEEE754_CGT, false},
        {0xfff0000000000000ull, 0x8000000000000001ull, IEEE754_CLT, false},
        {DP_QNAN, 0x3ff0000000000000ull, IEEE754_CUN, false},
        {0x3ff0000000000000ull, DP_SNAN, IEEE754_CUN, true},
    };
    for (const auto &p : pairs) {
        for (int cond = 0; cond < 16; cond++) {
            static const int cmptab[8] = {0, 0x8, 0x2, 0xa, 0x1, 0x9, 0x3, 0xb};
            int rels = cmptab[cond & 7];
            bool sig = cond & 8;
            csr() = 0;
            EXPECT_EQ(ieee754dp_cmp(p.x, p.y, rels, sig), (rels & p.rel) != 0)
                << std::hex << p.x << " " << p.y << " cond " << cond;
            bool inv = p.rel == IEEE754_CUN && (sig || p.snan);
            EXPECT_EQ(cause(), inv ? INVL : 0u) << std::hex << p.x << " cond " << cond;
        }
    }
}

// The NaN, invalid and special cases the MIPS conventions fix.
TEST(ieee754, SingleSpecialCases)
{
    const u32 one = 0x3f800000, zero = 0, nzero = 0x80000000, inf = 0x7f800000, ninf = 0xff800000;
    const u32 denorm = 1, ndenorm = 0x80000001, minnorm = 0x00800000;
    struct {
        const char *what;
        ieee754sp (*op)(ieee754sp, ieee754sp);
        u32 x, y, csr, want, ex;
    } cases[] = {
        {"1/0", ieee754sp_div, one, zero, 0, inf, DIVZ},
        {"-1/0", ieee754sp_div, 0xbf800000, zero, 0, ninf, DIVZ},
        {"0/0", ieee754sp_div, zero, zero, 0, IEEE754_INDEF_SP, INVL},
        {"inf/inf", ieee754sp_div, inf, ninf, 0, IEEE754_INDEF_SP, INVL},
        {"0*inf", ieee754sp_mul, nzero, inf, 0, IEEE754_INDEF_SP, INVL},
        {"inf-inf", ieee754sp_sub, inf, inf, 0, IEEE754_INDEF_SP, INVL},
        {"inf+-inf", ieee754sp_add, inf, ninf, 0, IEEE754_INDEF_SP, INVL},
        {"qnan+1", ieee754sp_add, SP_QNAN, one, 0, SP_QNAN, 0},
        {"1+qnan", ieee754sp_add, one, 0xff800005, 0, 0xff800005, 0},
        {"1-qnan keeps sign", ieee754sp_sub, one, SP_QNAN, 0, SP_QNAN, 0},
        {"qnan+qnan first", ieee754sp_mul, 0x7f800002, 0x7f800003, 0, 0x7f800002, 0},
        {"snan+1", ieee754sp_add, SP_SNAN, one, 0, IEEE754_INDEF_SP, INVL},
        {"qnan+snan", ieee754sp_div, SP_QNAN, SP_SNAN, 0, IEEE754_INDEF_SP, INVL},
        {"x-x nearest", ieee754sp_sub, one, one, FPU_CSR_RN, zero, 0},
        {"x-x zero", ieee754sp_sub, one, one, FPU_CSR_RZ, zero, 0},
        {"x-x up", ieee754sp_sub, one, one, FPU_CSR_RU, zero, 0},
        {"x-x down", ieee754sp_sub, one, one, FPU_CSR_RD, nzero, 0},
        {"-0+0 down", ieee754sp_add, nzero, zero, FPU_CSR_RD, nzero, 0},
        {"FS denorm+0", ieee754sp_add, denorm, zero, FPU_CSR_FS, zero, INEX},
        {"FS -denorm+0", ieee754sp_add, ndenorm, nzero, FPU_CSR_FS, nzero, INEX},
        {"denorm+0 exact", ieee754sp_add, denorm, zero, 0, denorm, 0},
        {"denorm+0 UE", ieee754sp_add, denorm, zero, UNFL << FPU_CSR_ENABLE_SHIFT, denorm, UNFL},
        {"tiny exact mul UE", ieee754sp_mul, minnorm, 0x3f000000, UNFL << FPU_CSR_ENABLE_SHIFT,
         0x00400000, UNFL},
        {"tiny exact mul", ieee754sp_mul, minnorm, 0x3f000000, 0, 0x00400000, 0},
        {"FS tiny nearest", ieee754sp_mul, minnorm, 0x3f000000, FPU_CSR_FS, zero, UNFL | INEX},
        {"FS tiny up", ieee754sp_mul, minnorm, 0x3f000000, FPU_CSR_FS | FPU_CSR_RU, minnorm,
         UNFL | INEX},
        {"FS -tiny up", ieee754sp_mul, minnorm, 0xbf000000, FPU_CSR_FS | FPU_CSR_RU, nzero,
         UNFL | INEX},
        {"FS -tiny down", ieee754sp_mul, minnorm, 0xbf000000, FPU_CSR_FS | FPU_CSR_RD, 0x80800000,
         UNFL | INEX},
        {"overflow zero", ieee754sp_mul, 0x7f7fffff, 0x40000000, FPU_CSR_RZ, 0x7f7fffff,
         OVFL | INEX},
        {"overflow up -", ieee754sp_mul, 0xff7fffff, 0x40000000, FPU_CSR_RU, 0xff7fffff,
         OVFL | INEX},
        {"overflow down -", ieee754sp_mul, 0xff7fffff, 0x40000000, FPU_CSR_RD, ninf, OVFL | INEX},
    };
    for (const auto &c : cases) {
        csr() = c.csr | FPU_CSR_ALL_CAUSES; // causes from before are cleared
        EXPECT_EQ(c.op(c.x, c.y), c.want) << c.what;
        EXPECT_EQ(cause(), c.ex) << c.what;
    }
}

TEST(ieee754, SignOperationsAndSqrt)
{
    struct {
        const char *what;
        u64 (*op)(u64);
        u64 x, want;
        u32 ex;
    } cases[] = {
        {"neg +0", ieee754dp_neg, 0, 0x8000000000000000ull, 0},
        {"neg -0", ieee754dp_neg, 0x8000000000000000ull, 0, 0},
        {"neg 1", ieee754dp_neg, 0x3ff0000000000000ull, 0xbff0000000000000ull, 0},
        {"neg -inf", ieee754dp_neg, 0xfff0000000000000ull, 0x7ff0000000000000ull, 0},
        {"neg qnan keeps sign", ieee754dp_neg, DP_QNAN, DP_QNAN, 0},
        {"neg snan", ieee754dp_neg, DP_SNAN, IEEE754_INDEF_DP, INVL},
        {"abs -0", ieee754dp_abs, 0x8000000000000000ull, 0, 0},
        {"abs -denorm", ieee754dp_abs, 0x8000000000000001ull, 1, 0},
        {"abs -qnan keeps sign", ieee754dp_abs, DP_QNAN | 1ull << 63, DP_QNAN | 1ull << 63, 0},
        {"sqrt -0", ieee754dp_sqrt, 0x8000000000000000ull, 0x8000000000000000ull, 0},
        {"sqrt -1", ieee754dp_sqrt, 0xbff0000000000000ull, IEEE754_INDEF_DP, INVL},
        {"sqrt -inf", ieee754dp_sqrt, 0xfff0000000000000ull, IEEE754_INDEF_DP, INVL},
        {"sqrt inf", ieee754dp_sqrt, 0x7ff0000000000000ull, 0x7ff0000000000000ull, 0},
        {"sqrt qnan", ieee754dp_sqrt, DP_QNAN, DP_QNAN, 0},
        {"sqrt 4", ieee754dp_sqrt, 0x4010000000000000ull, 0x4000000000000000ull, 0},
        {"sqrt 2", ieee754dp_sqrt, 0x4000000000000000ull, 0x3ff6a09e667f3bcdull, INEX},
    };
    for (int rm = 0; rm < 4; rm++) {
        for (const auto &c : cases) {
            if (rm && !strcmp(c.what, "sqrt 2"))
                continue;
            csr() = rm;
            EXPECT_EQ(c.op(c.x), c.want) << c.what << " rm " << rm;
            EXPECT_EQ(cause(), c.ex) << c.what;
            EXPECT_EQ(csr() & FPU_CSR_RM, (u32)rm) << "rounding mode restored";
        }
    }
    csr() = 0;
    EXPECT_EQ(ieee754sp_neg(0), 0x80000000u);
    EXPECT_EQ(ieee754sp_abs(0x80000000u), 0u);
    EXPECT_EQ(ieee754sp_neg(SP_SNAN), IEEE754_INDEF_SP);
}

TEST(ieee754, IntegerConversionEdges)
{
    struct {
        const char *what;
        u64 x;
        u32 rm;
        s64 want;
        u32 ex;
    } dp_tint[] = {
        {"2147483647.5 nearest", 0x41dfffffffe00000ull, FPU_CSR_RN, 0x7fffffff, INVL},
        {"2147483647.5 zero", 0x41dfffffffe00000ull, FPU_CSR_RZ, 0x7fffffff, INEX},
        {"-2^31", 0xc1e0000000000000ull, FPU_CSR_RN, INT32_MIN, 0},
        {"-2147483648.5 up", 0xc1e0000000100000ull, FPU_CSR_RU, INT32_MIN, INEX},
        {"-2147483648.5 nearest", 0xc1e0000000100000ull, FPU_CSR_RN, INT32_MIN, INEX},
        {"-2147483649", 0xc1e0000000200000ull, FPU_CSR_RN, 0x7fffffff, INVL},
        {"2^31", 0x41e0000000000000ull, FPU_CSR_RN, 0x7fffffff, INVL},
        {"+inf", 0x7ff0000000000000ull, FPU_CSR_RN, 0x7fffffff, INVL},
        {"qnan", DP_QNAN, FPU_CSR_RN, 0x7fffffff, INVL},
        {"-0.5 up", 0xbfe0000000000000ull, FPU_CSR_RU, 0, INEX},
        {"2.5 nearest even", 0x4004000000000000ull, FPU_CSR_RN, 2, INEX},
        {"-2.5 down", 0xc004000000000000ull, FPU_CSR_RD, -3, INEX},
        {"min denorm up", 1, FPU_CSR_RU, 1, INEX},
    };
    for (const auto &c : dp_tint) {
        csr() = c.rm;
        EXPECT_EQ(ieee754dp_tint(c.x), (int)c.want) << c.what;
        EXPECT_EQ(cause(), c.ex) << c.what;
    }
    csr() = 0;
    EXPECT_EQ(ieee754sp_tint(0xcf000000u), INT32_MIN); // -2^31 single
    EXPECT_EQ(cause(), 0u);
    EXPECT_EQ(ieee754sp_tint(0x4f000000u), 0x7fffffff); // 2^31 single
    EXPECT_EQ(cause(), INVL);
    EXPECT_EQ(ieee754dp_tlong(0xc3e0000000000000ull), INT64_MIN);
    EXPECT_EQ(cause(), 0u);
    EXPECT_EQ(ieee754dp_tlong(0x43e0000000000000ull), INT64_MAX);
    EXPECT_EQ(cause(), INVL);
    EXPECT_EQ(ieee754sp_tlong(SP_SNAN), INT64_MAX);
    EXPECT_EQ(cause(), INVL);
}

TEST(ieee754, FormatConversionsOfNaNs)
{
    csr() = 0;
    EXPECT_EQ(ieee754dp_fsp(SP_QNAN | 0x80000000u), 0xfff0000020000000ull); // sign, fraction kept
    EXPECT_EQ(cause(), 0u);
    EXPECT_EQ(ieee754dp_fsp(SP_SNAN), IEEE754_INDEF_DP);
    EXPECT_EQ(cause(), INVL);
    EXPECT_EQ(ieee754sp_fdp(0xfff0000020000000ull), SP_QNAN | 0x80000000u);
    EXPECT_EQ(cause(), 0u);
    EXPECT_EQ(ieee754sp_fdp(DP_QNAN), 0x7fbfffffu) << "a NaN must not narrow to infinity";
    EXPECT_EQ(ieee754sp_fdp(DP_SNAN), IEEE754_INDEF_SP);
    EXPECT_EQ(cause(), INVL);
    csr() = FPU_CSR_FS;
    EXPECT_EQ(ieee754dp_fsp(0x80000001u), 0x8000000000000000ull);
    EXPECT_EQ(cause(), INEX);
    csr() = 0;
    EXPECT_EQ(ieee754sp_nanxcpt(0x3f800000u), IEEE754_INDEF_SP);
    EXPECT_EQ(cause(), INVL);
}

TEST(ieee754, SpecialValueTables)
{
    for (int i = 0; i < IEEE754_SPCVAL_COUNT; i++) {
        double d = as<double>(__ieee754dp_spcvals[i]);
        float s = as<float>(__ieee754sp_spcvals[i]);
        // The same values in both formats, except the format's own limits.
        if (i == IEEE754_SPCVAL_INDEF || (i >= IEEE754_SPCVAL_PMAX && i <= IEEE754_SPCVAL_NMIND))
            continue;
        EXPECT_EQ((double)s, d) << "entry " << i;
    }
    EXPECT_EQ(__ieee754sp_spcvals[IEEE754_SPCVAL_INDEF], IEEE754_INDEF_SP);
    EXPECT_EQ(__ieee754dp_spcvals[IEEE754_SPCVAL_INDEF], IEEE754_INDEF_DP);
    EXPECT_EQ(ieee754sp_class(0x7fc00000u), IEEE754_CLASS_SNAN);
    EXPECT_EQ(ieee754dp_class(DP_QNAN), IEEE754_CLASS_QNAN);
    EXPECT_EQ(ieee754dp_class(1), IEEE754_CLASS_DNORM);
}

// Classification of both formats and both signs at the edges of each class:
// the largest denormal, the smallest normal, the largest finite, and the NaN
// kinds told apart by the top fraction bit (set: signalling). Classifying
// raises nothing and leaves the status word alone.
TEST(ieee754, ClassOfEveryKind)
{
    static const struct {
        u32 s;
        u64 d;
        int cls;
    } cases[] = {
        {0x00000000u, 0x0000000000000000ull, IEEE754_CLASS_ZERO},
        {0x00000001u, 0x0000000000000001ull, IEEE754_CLASS_DNORM},
        {0x007fffffu, 0x000fffffffffffffull, IEEE754_CLASS_DNORM},
        {0x00800000u, 0x0010000000000000ull, IEEE754_CLASS_NORM},
        {0x3f800000u, 0x3ff0000000000000ull, IEEE754_CLASS_NORM},
        {0x7f7fffffu, 0x7fefffffffffffffull, IEEE754_CLASS_NORM},
        {0x7f800000u, 0x7ff0000000000000ull, IEEE754_CLASS_INF},
        {0x7fc00000u, 0x7ff8000000000000ull, IEEE754_CLASS_SNAN},
        {0x7fffffffu, 0x7fffffffffffffffull, IEEE754_CLASS_SNAN},
        {IEEE754_INDEF_SP, IEEE754_INDEF_DP, IEEE754_CLASS_QNAN},
        {0x7f800001u, 0x7ff0000000000001ull, IEEE754_CLASS_QNAN},
    };
    for (const auto &c : cases) {
        for (u32 sign : {0u, 1u}) {
            csr() = FPU_CSR_FS | 0x1f000u; // flushing and stale causes change nothing
            EXPECT_EQ(ieee754sp_class(c.s | sign << 31), c.cls) << std::hex << c.s << " sign " << sign;
            EXPECT_EQ(ieee754dp_class(c.d | (u64)sign << 63), c.cls) << std::hex << c.d << " sign " << sign;
            EXPECT_EQ(csr(), FPU_CSR_FS | 0x1f000u);
        }
    }
}

// With FS set every conversion reads a denormal operand as a zero of its
// sign and raises inexact; a conversion whose result is too small for a
// normal number gives zero or the smallest normal by rounding mode.
TEST(ieee754, ConversionsFlushDenormals)
{
    csr() = FPU_CSR_FS | FPU_CSR_RU;
    EXPECT_EQ(ieee754dp_tint(0x0000000000000001ull), 0);
    EXPECT_EQ(cause(), INEX);
    EXPECT_EQ(ieee754sp_tlong(0x80000001u), 0);
    EXPECT_EQ(cause(), INEX);
    EXPECT_EQ(ieee754dp_fsp(0x00000001u), 0ull);
    EXPECT_EQ(cause(), INEX);
    struct {
        u64 x;
        u32 rm, want;
    } narrow[] = {
        {0x3690000000000000ull, FPU_CSR_RN, 0x00000000u}, // 2^-150: below every single
        {0x3690000000000000ull, FPU_CSR_RU, 0x00800000u}, // up: the smallest normal
        {0xb690000000000000ull, FPU_CSR_RU, 0x80000000u},
        {0xb690000000000000ull, FPU_CSR_RD, 0x80800000u},
        {0x3690000000000000ull, FPU_CSR_RZ, 0x00000000u},
    };
    for (const auto &c : narrow) {
        csr() = FPU_CSR_FS | c.rm;
        EXPECT_EQ(ieee754sp_fdp(c.x), c.want) << std::hex << c.x << " rm " << c.rm;
        EXPECT_EQ(cause(), UNFL | INEX);
    }
}

TEST(ieee754, MultiplyAddMergesCauses)
{
    csr() = 0;
    // 1e308 * 10 overflows, then adding -inf keeps -inf; the overflow of the
    // product stays in the causes.
    u64 r = fpemu_dp_madd(0xfff0000000000000ull, 0x7fe1ccf385ebc8a0ull, 0x4024000000000000ull);
    EXPECT_EQ(r, IEEE754_INDEF_DP);
    EXPECT_EQ(cause(), OVFL | INEX | INVL);
    csr() = 0;
    EXPECT_EQ(fpemu_sp_nmsub(0x3f800000u, 0x40000000u, 0x40400000u), 0xc0a00000u); // -(2*3-1)
    EXPECT_EQ(fpemu_dp_recip(0x4000000000000000ull), 0x3fe0000000000000ull);
    EXPECT_EQ(fpemu_sp_rsqrt(0x40800000u), 0x3f000000u);
}

} // namespace
