/* The IEEE 754 library on the target, where the 64-bit arithmetic is built
 * from 32-bit instructions: known results of each operation. */
#include <vexlo/ktest.h>

#include "ieee754_core.h"

using namespace ieee754;

KTEST(ieee754, double_operations)
{
    static const struct {
        int op;
        u64 x, y, want;
        u32 cause;
    } cases[] = {
        {0, 0x3ff0000000000000ull, 0x3ca0000000000000ull, 0x3ff0000000000000ull,
         0x1000}, /* 1 + 2^-53: a tie, to even */
        {0, 0x7fefffffffffffffull, 0x7fefffffffffffffull, 0x7ff0000000000000ull, 0x5000},
        {1, 0x4008000000000000ull, 0x4008000000000000ull, 0, 0},
        {2, 0x3ff8000000000000ull, 0x4004000000000000ull, 0x400e000000000000ull, 0}, /* 1.5 * 2.5 */
        {2, 0x0010000000000000ull, 0x3fe0000000000000ull, 0x0008000000000000ull, 0},
        {3, 0x3ff0000000000000ull, 0x4008000000000000ull, 0x3fd5555555555555ull, 0x1000},
        {3, 0x3ff0000000000000ull, 0, 0x7ff0000000000000ull, 0x8000},
        {3, 0, 0, IEEE754_INDEF_DP, 0x10000},
        {4, 0x4000000000000000ull, 0, 0x3ff6a09e667f3bcdull, 0x1000},
        {4, 0x4022000000000000ull, 0, 0x4008000000000000ull, 0}, /* sqrt 9 */
    };
    for (const auto &c : cases) {
        u32 csr = 0;
        u64 r = c.op == 0   ? dp::add(csr, c.x, c.y)
                : c.op == 1 ? dp::sub(csr, c.x, c.y)
                : c.op == 2 ? dp::mul(csr, c.x, c.y)
                : c.op == 3 ? dp::div(csr, c.x, c.y)
                            : dp::sqrt(csr, c.x);
        KT_EXPECT_EQ(t, r, c.want);
        KT_EXPECT_EQ(t, csr & FPU_CSR_ALL_CAUSES, c.cause);
    }
}

KTEST(ieee754, conversions)
{
    u32 csr = 0;
    KT_EXPECT_EQ(t, dp::to_int<32>(csr, 0xc1e0000000000000ull), (s64)INT32_MIN);
    KT_EXPECT_EQ(t, csr & FPU_CSR_ALL_CAUSES, 0);
    KT_EXPECT_EQ(t, dp::to_int<32>(csr, 0x41dfffffffe00000ull), 0x7fffffff);
    KT_EXPECT_EQ(t, csr & FPU_CSR_ALL_CAUSES, 0x10000);
    KT_EXPECT_EQ(t, dp::from_int(csr, -123456789), 0xc19d6f3454000000ull);
    KT_EXPECT_EQ(t, sp::from_int(csr, 0x7fffffff), 0x4f000000u);
    KT_EXPECT_EQ(t, csr & FPU_CSR_ALL_CAUSES, 0x1000);
    KT_EXPECT_EQ(t, fdp(csr, 0x3ff0000010000000ull), 0x3f800000u); /* tie to even */
    KT_EXPECT_EQ(t, fsp(csr, 0x00000001u), 0x36a0000000000000ull);
    KT_EXPECT_EQ(t, sp::cmp(csr, 0x80000000u, 0, IEEE754_CEQ, 0), 1);
}
