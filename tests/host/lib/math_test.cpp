// 64-bit division and the integer helpers, checked against the host's own
// division over tables and a sweep of awkward values.
#include <gtest/gtest.h>
#include <cstdint>

#include "host_names.h"
#include <vexlo/math64.h>

TEST(Div64, KnownValues)
{
    u64 n = ~0ULL;
    EXPECT_EQ(__div64_32(&n, 10), 5u);
    EXPECT_EQ(n, 1844674407370955161ULL);
    n = 5;
    EXPECT_EQ(__div64_32(&n, 7), 5u);
    EXPECT_EQ(n, 0u);
    n = 1ULL << 32;
    EXPECT_EQ(__div64_32(&n, 1), 0u);
    EXPECT_EQ(n, 1ULL << 32);

    s32 rem;
    EXPECT_EQ(div_s64_rem(-7, 2, &rem), -3);
    EXPECT_EQ(rem, -1);
    EXPECT_EQ(div_s64_rem(7, -2, &rem), -3);
    EXPECT_EQ(rem, 1);
    EXPECT_EQ(div64_u64(~0ULL, (1ULL << 32) + 1), 4294967295ULL);
    EXPECT_EQ(div64_s64(-9, 4), -2);
    u64 r64;
    EXPECT_EQ(iter_div_u64_rem(1000000005ULL, 1000000000, &r64), 1u);
    EXPECT_EQ(r64, 5u);
}

TEST(Div64, AgreesWithHostDivision)
{
    const u64 values[] = {0, 1, 9, 10, 0xffffffffULL, 0x100000000ULL, 0x123456789abcdefULL,
                          0x8000000000000000ULL, ~0ULL, ~0ULL - 1, 1000000000000ULL, 233600000000ULL,
                          0xffff0000ffffULL};
    // 0xffff and 0x10000 straddle the two-digit hardware path.
    const u64 divisors[] = {1, 2, 3, 7, 10, 1000, 400, 65521, 0xffff, 0x10000, 0x10001, 0xffffffffULL, 0x100000000ULL,
                            0x100000001ULL, 0x8000000000000000ULL, ~0ULL, 12345678901ULL};
    for (u64 a : values)
        for (u64 d : divisors) {
            u64 rem;
            EXPECT_EQ(div64_u64_rem(a, d, &rem), a / d) << a << "/" << d;
            EXPECT_EQ(rem, a % d) << a << "%" << d;
            if (d <= 0xffffffffULL) {
                u64 q = a;
                EXPECT_EQ(__div64_32(&q, (u32)d), a % d);
                EXPECT_EQ(q, a / d);
                u64 q2 = a;
                EXPECT_EQ(do_div(q2, (u32)d), a % d);
                EXPECT_EQ(q2, a / d);
            }
            s64 sa = (s64)a, sd = (s64)d;
            if (sd != 0 && !(sa == INT64_MIN && sd == -1))
                EXPECT_EQ(div64_s64(sa, sd), sa / sd) << sa << "/" << sd;
        }
}

TEST(Arith, SqrtGcdLcmBcd)
{
    EXPECT_EQ(int_sqrt(0), 0u);
    EXPECT_EQ(int_sqrt(15), 3u);
    EXPECT_EQ(int_sqrt(16), 4u);
    EXPECT_EQ(int_sqrt(4294967295UL), 65535u);
    EXPECT_EQ(gcd(12, 18), 6u);
    EXPECT_EQ(gcd(7, 0), 7u);
    EXPECT_EQ(gcd(0, 0), 0u);
    EXPECT_EQ(lcm(4, 6), 12u);
    EXPECT_EQ(lcm(0, 6), 0u);
    EXPECT_EQ(lcm_not_zero(0, 5), 5u);
    EXPECT_EQ(lcm_not_zero(0, 0), 0u);
    EXPECT_EQ(bcd2bin(0x59), 59);
    EXPECT_EQ(bin2bcd(59), 0x59);
}

TEST(Arith, ReciprocalDivide)
{
    struct reciprocal_value r1 = reciprocal_value(1);
    EXPECT_EQ(r1.m, 1u);
    EXPECT_EQ(r1.sh1, 0);
    EXPECT_EQ(r1.sh2, 0);
    struct reciprocal_value r3 = reciprocal_value(3);
    EXPECT_EQ(r3.sh1, 1);
    EXPECT_EQ(r3.sh2, 1);
    EXPECT_EQ(reciprocal_divide(10, r3), 3u);
    EXPECT_EQ(reciprocal_divide(0xffffffffu, r3), 1431655765u);
    for (u32 d : {1u, 2u, 3u, 7u, 10u, 641u, 65536u, 0x7fffffffu, 0x80000001u, 0xffffffffu}) {
        struct reciprocal_value r = reciprocal_value(d);
        for (u32 a : {0u, 1u, d - 1, d, d + 1, 12345678u, 0x7fffffffu, 0xfffffffeu, 0xffffffffu})
            EXPECT_EQ(reciprocal_divide(a, r), a / d) << a << "/" << d;
    }
}
