/* The library's width-sensitive paths, checked on the processor itself:
 * long, size_t and pointers are 32-bit here. */
#include <vexlo/errno.h>
#include <vexlo/kernel.h>
#include <vexlo/kstrtox.h>
#include <vexlo/math64.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/ktest.h>

namespace {
const char *fmt(char *buf, size_t size, const char *f, ...)
{
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, size, f, ap);
    va_end(ap);
    return buf;
}
}  // namespace

KTEST(format, native_widths)
{
    char b[64];
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%ld %lu", LONG_MIN, ULONG_MAX),
                    "-2147483648 4294967295");
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%zd %zu %zx", (ssize_t)-1, (size_t)-1, (size_t)-1),
                    "-1 4294967295 ffffffff");
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%tx %td", (ptrdiff_t)-1, (ptrdiff_t)-2),
                    "ffffffffffffffff -2");
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%p|%#p|%p", (void *)0x1234, (void *)0x1234,
                           (void *)0), "00001234|0x00001234|  (null)");
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%pK", (void *)0), "00000000");
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%lld", -9223372036854775807LL - 1),
                    "-9223372036854775808");
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%llu", 12345678901234567890ULL),
                    "12345678901234567890");
    unsigned long bits = 0x80000001ul;
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%*pb %*pbl", 32, &bits, 32, &bits),
                    "80000001 0,31");
    unsigned long two[2] = {0xffffffff, 0x3};
    KT_EXPECT_STREQ(t, fmt(b, sizeof(b), "%*pb %*pbl", 34, two, 34, two), "3,ffffffff 0-33");
}

KTEST(parse, native_widths)
{
    unsigned long ul = 7;
    long l = 7;
    KT_EXPECT_EQ(t, kstrtoul("4294967295", 10, &ul), 0);
    KT_EXPECT_EQ(t, ul, 4294967295ul);
    KT_EXPECT_EQ(t, kstrtoul("4294967296", 10, &ul), -ERANGE);
    KT_EXPECT_EQ(t, kstrtol("-2147483648", 10, &l), 0);
    KT_EXPECT_EQ(t, l, LONG_MIN);
    KT_EXPECT_EQ(t, kstrtol("2147483648", 10, &l), -ERANGE);
    /* The lenient form keeps the low 32 bits. */
    KT_EXPECT_EQ(t, simple_strtoul("0x100000005", NULL, 0), 5ul);
    long sl = 0;
    size_t z = 0;
    KT_EXPECT_EQ(t, sscanf("-42 4000000000", "%ld %zu", &sl, &z), 2);
    KT_EXPECT_EQ(t, sl, -42);
    KT_EXPECT_EQ(t, z, 4000000000u);
}

KTEST(math64, division_without_helpers)
{
    u64 n = ~0ULL;
    KT_EXPECT_EQ(t, do_div(n, 10), 5);
    KT_EXPECT_EQ(t, n, 1844674407370955161ULL);
    KT_EXPECT_EQ(t, div64_u64(~0ULL, (1ULL << 32) + 1), 4294967295ULL);
    s32 rem;
    KT_EXPECT_EQ(t, div_s64_rem(-7, 2, &rem), -3);
    KT_EXPECT_EQ(t, rem, -1);
    KT_EXPECT_EQ(t, int_sqrt(0xffffffffUL), 65535);
    KT_EXPECT_EQ(t, gcd(12, 18), 6);
}

KTEST(string, memory_ops)
{
    char a[40], b[40];
    for (int i = 0; i < 40; i++)
        a[i] = (char)i;
    for (int off = 0; off < 4; off++) {
        memset(b, 0x55, sizeof(b));
        memcpy(b + off, a + 1, 30);
        KT_EXPECT_MEMEQ(t, b + off, a + 1, 30);
        KT_EXPECT_EQ(t, b[off + 30], 0x55);
    }
    memmove(a + 1, a, 20);
    KT_EXPECT_EQ(t, a[1], 0);
    KT_EXPECT_EQ(t, a[20], 19);
    KT_EXPECT_EQ(t, strlcpy(b, "hello", 3), 5u);
    KT_EXPECT_STREQ(t, b, "he");
}
