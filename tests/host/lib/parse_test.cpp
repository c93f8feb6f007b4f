// Strict and lenient number parsing, formatted input and the command-line
// helpers.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host_names.h"
#include <vexlo/cmdline.h>
#include <vexlo/errno.h>
#include <vexlo/kstrtox.h>
#include <vexlo/sprintf.h>

TEST(Kstrtox, StrictUnsigned)
{
    struct {
        const char *text;
        unsigned base;
        int err;
        unsigned value;
    } cases[] = {
        {"42\n", 10, 0, 42},   {"42\n\n", 10, -EINVAL, 0}, {" 42", 10, -EINVAL, 0},
        {"42 ", 10, -EINVAL, 0}, {"", 10, -EINVAL, 0},     {"+7", 10, 0, 7},
        {"-7", 10, -EINVAL, 0},  {"0x1F", 0, 0, 31},       {"0X1f", 0, 0, 31},
        {"017", 0, 0, 15},       {"0", 0, 0, 0},           {"08", 0, -EINVAL, 0},
        {"0x", 0, -EINVAL, 0},   {"0xg", 0, -EINVAL, 0},   {"0x1f", 16, 0, 31},
        {"1f", 16, 0, 31},       {"0x", 16, -EINVAL, 0},   {"4294967295", 10, 0, 4294967295u},
        {"4294967296", 10, -ERANGE, 0}, {"101", 2, 0, 5},
    };
    for (auto &c : cases) {
        unsigned v = 12345;
        EXPECT_EQ(kstrtouint(c.text, c.base, &v), c.err) << c.text;
        EXPECT_EQ(v, c.err ? 12345u : c.value) << c.text;
    }
}

TEST(Kstrtox, SixtyFourBitsAndSigns)
{
    unsigned long long u;
    long long s;
    EXPECT_EQ(kstrtoull("18446744073709551615", 10, &u), 0);
    EXPECT_EQ(u, ~0ULL);
    EXPECT_EQ(kstrtoull("18446744073709551616", 10, &u), -ERANGE);
    EXPECT_EQ(kstrtoull("0x10000000000000000", 0, &u), -ERANGE);
    EXPECT_EQ(kstrtoll("-9223372036854775808", 10, &s), 0);
    EXPECT_EQ(s, (long long)(1ULL << 63));
    EXPECT_EQ(kstrtoll("9223372036854775808", 10, &s), -ERANGE);
    EXPECT_EQ(kstrtoll("-0", 10, &s), -ERANGE);
    EXPECT_EQ(kstrtoll("+5", 10, &s), 0);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(kstrtoll("-+5", 10, &s), -EINVAL);
}

TEST(Kstrtox, NarrowTypes)
{
    u8 u8v;
    s8 s8v;
    u16 u16v;
    s16 s16v;
    int i;
    EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
    EXPECT_EQ(u8v, 255);
    EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
    EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
    EXPECT_EQ(s8v, -128);
    EXPECT_EQ(kstrtos8("128", 10, &s8v), -ERANGE);
    EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
    EXPECT_EQ(kstrtos16("-32769", 10, &s16v), -ERANGE);
    EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
    EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
}

TEST(Kstrtox, FromUserRejectsInputLongerThanItsBuffer)
{
    unsigned v = 9;
    std::string digits(40, '1');
    // The 34-byte buffer would hold only a prefix of these 40 digits.
    EXPECT_EQ(kstrtouint_from_user(digits.c_str(), digits.size(), 10, &v), -EINVAL);
    EXPECT_EQ(v, 9u);
    std::string padded = std::string(30, '0') + "42\n";
    EXPECT_EQ(kstrtouint_from_user(padded.c_str(), padded.size(), 10, &v), 0);
    EXPECT_EQ(v, 42u);
    // Only count bytes are read: what follows them is not part of the text.
    EXPECT_EQ(kstrtouint_from_user("12345", 2, 10, &v), 0);
    EXPECT_EQ(v, 12u);
    u8 b;
    EXPECT_EQ(kstrtou8_from_user("00000000255", 11, 10, &b), -EINVAL);
    EXPECT_EQ(kstrtou8_from_user("0000000255", 10, 10, &b), 0);
    EXPECT_EQ(b, 255);
}

TEST(SimpleStrto, Lenient)
{
    char *end;
    const char *t = "0x10";
    EXPECT_EQ(simple_strtoul(t, &end, 0), 16u);
    EXPECT_EQ(end, t + 4);
    EXPECT_EQ(simple_strtoul("010", nullptr, 0), 8u);
    EXPECT_EQ(simple_strtoul("10", nullptr, 16), 16u);
    t = " 1";
    EXPECT_EQ(simple_strtoul(t, &end, 0), 0u);
    EXPECT_EQ(end, t);
    t = "0x";
    EXPECT_EQ(simple_strtoul(t, &end, 16), 0u);
    EXPECT_EQ(end, t + 2);
    EXPECT_EQ(simple_strtol("-12abc", &end, 10), -12);
    EXPECT_STREQ(end, "abc");
    EXPECT_EQ(simple_strtoll("+5", nullptr, 10), 0);
    EXPECT_EQ(simple_strtoull("18446744073709551617", nullptr, 10), 1u);
}

TEST(Sscanf, Conversions)
{
    int a = -1, b = -1, n = -1;
    char s[16] = "zzzzzzzzzzzz";
    unsigned u = 99, x1 = 0, x2 = 0;
    EXPECT_EQ(vx_sscanf("12 abc", "%d %s", &a, s), 2);
    EXPECT_EQ(a, 12);
    EXPECT_STREQ(s, "abc");
    EXPECT_EQ(vx_sscanf("-5", "%d", &a), 1);
    EXPECT_EQ(a, -5);
    EXPECT_EQ(vx_sscanf("-5", "%u", &u), 0);
    EXPECT_EQ(u, 99u);
    EXPECT_EQ(vx_sscanf("+5", "%d", &a), 0);
    struct {
        const char *in;
        int want;
    } icases[] = {{"0x1f", 31}, {"017", 15}, {"0x", 0}};
    for (auto &c : icases) {
        EXPECT_EQ(vx_sscanf(c.in, "%i", &a), 1) << c.in;
        EXPECT_EQ(a, c.want) << c.in;
    }
    EXPECT_EQ(vx_sscanf("0x", "%i%n", &a, &n), 1);
    EXPECT_EQ(n, 1);  // the 'x' stays unread
    EXPECT_EQ(vx_sscanf("0x1f 1f", "%x %x", &x1, &x2), 2);
    EXPECT_EQ(x1, 31u);
    EXPECT_EQ(x2, 31u);
    EXPECT_EQ(vx_sscanf("abcd", "%2x%2x", &x1, &x2), 2);
    EXPECT_EQ(x1, 0xabu);
    EXPECT_EQ(x2, 0xcdu);
    EXPECT_EQ(vx_sscanf("12345", "%3d%d", &a, &b), 2);
    EXPECT_EQ(a, 123);
    EXPECT_EQ(b, 45);
    EXPECT_EQ(vx_sscanf("42xyz", "%d%n", &a, &n), 1);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(vx_sscanf("b1", "a%d", &a), 0);
    long long ll;
    EXPECT_EQ(vx_sscanf("-9000000000", "%lld", &ll), 1);
    EXPECT_EQ(ll, -9000000000LL);
    unsigned char hh;
    EXPECT_EQ(vx_sscanf("300", "%hhu", &hh), 1);
    EXPECT_EQ(hh, 44);
}

TEST(Sscanf, CharactersAndStrings)
{
    char c3[4] = {'.', '.', '.', '.'};
    char s[8];
    EXPECT_EQ(vx_sscanf("", "%c", c3), 0);
    EXPECT_EQ(vx_sscanf("ab", "%3c", c3), 1);
    EXPECT_EQ(std::string(c3, 4), "ab..");
    EXPECT_EQ(vx_sscanf("abcdefgh", "%5s", s), 1);
    EXPECT_STREQ(s, "abcde");
    EXPECT_EQ(vx_sscanf("  word next", "%s", s), 1);
    EXPECT_STREQ(s, "word");
    int a = 0;
    EXPECT_EQ(vx_sscanf("skip 7", "%*s %d", &a), 1);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(vx_sscanf("5%", "%d%%", &a), 1);
    EXPECT_EQ(vx_sscanf("5", "%d%q", &a), 1);
}

TEST(Cmdline, GetOptionAndOptions)
{
    struct {
        const char *text;
        int ret, value;
        int consumed;
    } cases[] = {{"12", 1, 12, 2}, {"12,", 2, 12, 3}, {"12-14", 3, 12, 2}, {"x", 0, 0, 0}};
    for (auto &c : cases) {
        char *cur = const_cast<char *>(c.text);
        int v = -1;
        EXPECT_EQ(get_option(&cur, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(cur - c.text, c.consumed) << c.text;
    }
    char *cur = nullptr;
    int v = 5;
    EXPECT_EQ(get_option(&cur, &v), 0);
    EXPECT_EQ(v, 5);

    int ints[10];
    const char *t = "1,3-5,7";
    EXPECT_EQ(get_options(t, 10, ints), t + 7);
    EXPECT_EQ(std::vector<int>(ints, ints + 6), (std::vector<int>{5, 1, 3, 4, 5, 7}));
    EXPECT_EQ(get_options("5-3", 10, ints)[0], '3');
    EXPECT_EQ(ints[0], 0);
    get_options("4-4,9", 10, ints);
    EXPECT_EQ(std::vector<int>(ints, ints + 3), (std::vector<int>{2, 4, 9}));
}

TEST(Cmdline, GetOptionsRangeStaysInsideTheArray)
{
    struct {
        const char *text;
        int n;
        std::vector<int> want;
    } cases[] = {
        {"1,3-5,7", 3, {2, 1, 3}},
        {"0-1000", 4, {3, 0, 1, 2}},
        {"1,2,3,4", 3, {2, 1, 2}},
        {"10-12", 2, {1, 10}},
    };
    for (auto &c : cases) {
        int ints[16];
        for (int &x : ints)
            x = -7;
        get_options(c.text, c.n, ints);
        EXPECT_EQ(std::vector<int>(ints, ints + c.n), c.want) << c.text;
        for (int k = c.n; k < 16; k++)
            EXPECT_EQ(ints[k], -7) << c.text << " wrote past the array at " << k;
    }
}

TEST(Cmdline, MemparseAndOptionStr)
{
    char *end;
    const char *t = "192M@64M";
    EXPECT_EQ(memparse(t, &end), 201326592ULL);
    EXPECT_STREQ(end, "@64M");
    EXPECT_EQ(memparse("64k", nullptr), 65536ULL);
    EXPECT_EQ(memparse("0x10K", nullptr), 16384ULL);
    EXPECT_EQ(memparse("1G", nullptr), 1ULL << 30);
    EXPECT_EQ(memparse("2E", nullptr), 2ULL << 60);
    t = "1Q";
    EXPECT_EQ(memparse(t, &end), 1ULL);
    EXPECT_EQ(end, t + 1);
    EXPECT_TRUE(parse_option_str("a,bc,d", "bc"));
    EXPECT_FALSE(parse_option_str("a,bc,d", "b"));
    EXPECT_TRUE(parse_option_str("a,bc,d", "d"));
    EXPECT_FALSE(parse_option_str("", "a"));
}
