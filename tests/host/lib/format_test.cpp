// The formatter: conversions, flags, widths, precisions, qualifiers, the
// return-value rules and the pointer extensions.
#include <gtest/gtest.h>
#include <string>
#include <cstdint>

#include "host_names.h"
#include <vexlo/ioport.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/string_helpers.h>

#include "stubs.h"

namespace {

std::string F(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vx_vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    EXPECT_EQ((size_t)n, std::string(buf).size()) << fmt;
    return buf;
}

struct Case {
    std::string got;
    const char *want;
};

void check(const std::vector<Case> &cases)
{
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

}  // namespace

TEST(Format, IntegersFlagsWidthsPrecisions)
{
    long long llmin = -9223372036854775807LL - 1;
    check({
        {F("%5d|%-5d|%05d", 42, 42, 42), "   42|42   |00042"},
        {F("%+d % d %-05d|", 5, 5, 5), "+5  5 5    |"},
        {F("%.0d %.3d %#o %#o", 0, 5, 0, 8), "0 005 0 010"},
        {F("%#x %#X %#06x", 0, 255, 1), "0x0 0XFF 0x0001"},
        {F("%hhd %hu %hhu", 255, 65537, 256 + 7), "-1 1 7"},
        {F("%lld %llu", llmin, ~0ULL), "-9223372036854775808 18446744073709551615"},
        {F("%*d|%.*s|%.s", -4, 7, -1, "abc", "xyz"), "7   |abc|xyz"},
        {F("%3c|%-3c|", 'a', 'b'), "  a|b  |"},
        {F("%d %i %u", -2147483647 - 1, 123, 4294967295u), "-2147483648 123 4294967295"},
        {F("%o %x %X", 511, 0xabcdef, 0xabcdef), "777 abcdef ABCDEF"},
        {F("%tx", (ptrdiff_t)-1), "ffffffffffffffff"},
        {F("%zd %zu", (ssize_t)-3, (size_t)3), "-3 3"},
        {F("%10.4d|%-+6d|", 42, 3), "      0042|+3    |"},
        {F("%llu %llu", 99999999ULL, 100000000ULL), "99999999 100000000"},
        {F("%llu", 1234567890123456789ULL), "1234567890123456789"},
        {F("%llu %llu", 10000000000000000ULL, 4294967296ULL), "10000000000000000 4294967296"},
    });
}

TEST(Format, StringsCharsAndOddConversions)
{
    check({
        {F("%s|%10s|%-6s|%.2s", (char *)nullptr, "hi", "ab", "abcdef"), "(null)|        hi|ab    |ab"},
        {F("%s", (char *)100), "(null)"},
        {F("100%%"), "100%"},
        {F("%y %5y"), "%y %y"},
        {F("%jd", 5), "%jd"},
        {F("abc%"), "abc%"},
        {F("%Lu", 7ULL), "7"},
        {F("%zzd", 1), "%zd"},
    });
}

TEST(Format, ReturnValuesAndTruncation)
{
    char buf[16];
    EXPECT_EQ(vx_snprintf(nullptr, 0, "abc"), 3);
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(vx_snprintf(buf, 3, "abcdef"), 6);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(scnprintf(buf, 3, "abcdef"), 2);
    EXPECT_EQ(scnprintf(buf, 0, "abcdef"), 0);
    EXPECT_EQ(scnprintf(buf, sizeof(buf), "abc"), 3);
    // Pointer extensions that write straight into the output stop at its
    // end too.
    unsigned char bytes[] = {1, 2, 3};
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(vx_snprintf(buf, 4, "%*ph", 3, bytes), 8);
    EXPECT_STREQ(buf, "01 ");
    // A size above the largest int warns once and writes nothing.
    int before = host_warnings;
    buf[0] = 'q';
    EXPECT_EQ(vx_snprintf(buf, (size_t)0x80000000u, "abc"), 0);
    EXPECT_EQ(vx_snprintf(buf, (size_t)0x80000000u, "abc"), 0);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(host_warnings, before + 1);
}

TEST(Format, PercentNIsNotAWrite)
{
    int before = host_warnings;
    int target = 77;
    EXPECT_EQ(F("a%nb", &target), "a%nb");
    EXPECT_EQ(target, 77);
    EXPECT_LE(host_warnings, before + 1);
}

TEST(Format, NumToStr)
{
    char buf[32];
    EXPECT_EQ(num_to_str(buf, sizeof(buf), 0), 1);
    EXPECT_EQ(buf[0], '0');
    EXPECT_EQ(num_to_str(buf, 5, 10000000000ULL), 0);
    int n = num_to_str(buf, sizeof(buf), 18446744073709551615ULL);
    EXPECT_EQ(std::string(buf, n), "18446744073709551615");
}

TEST(Format, PointerExtensions)
{
    unsigned char mac[6] = {0, 1, 2, 3, 4, 5};
    unsigned char ip4[4] = {192, 168, 0, 1};
    unsigned char loop6[16] = {};
    loop6[15] = 1;
    unsigned char a6[16] = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8};
    unsigned char b6[16] = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
    unsigned char zero6[16] = {};
    unsigned char uuid[16];
    for (int i = 0; i < 16; i++)
        uuid[i] = (unsigned char)i;
    unsigned char three[3] = {1, 2, 3};
    unsigned char many[100] = {};
    u32 phys = 0x1234abcd;
    u64 feat = 0x1f;
    struct resource mem = {0x10000000, 0x1000ffff, "x", 0x200, nullptr, nullptr, nullptr};
    struct resource io = {0x3f8, 0x3ff, "x", 0x100 | 0x2000, nullptr, nullptr, nullptr};
    unsigned long bits[2] = {0x2af, 0};

    check({
        {F("%pM|%pm|%pMF|%pMR", mac, mac, mac, mac),
         "00:01:02:03:04:05|000102030405|00-01-02-03-04-05|05:04:03:02:01:00"},
        {F("%pI4 %pi4 %pI4h", ip4, ip4, ip4), "192.168.0.1 192.168.000.001 1.0.168.192"},
        {F("%pI6c %pI6c %pI6c", loop6, a6, b6), "::1 1::708 1:0:1::1:0:0"},
        {F("%pI6c %pI6c", mapped, zero6), "::ffff:1.2.3.4 ::"},
        {F("%pI6", a6), "0001:0000:0000:0000:0000:0000:0000:0708"},
        {F("%pi6", loop6), "00000000000000000000000000000001"},
        {F("%*ph|%*phN|%*phC|%ph", 3, three, 3, three, 3, three, three), "01 02 03|010203|01:02:03|01"},
        {std::to_string(F("%*phN", 100, many).size()), "128"},
        {F("%pUb", uuid), "00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {F("%pUL", uuid), "03020100-0504-0706-0809-0A0B0C0D0E0F"},
        {F("%pa", &phys), "0x1234abcd"},
        {F("%pNF", &feat), "0x000000000000001f"},
        {F("%pR", &mem), "[mem 0x10000000-0x1000ffff]"},
        {F("%pr", &mem), "[mem 0x10000000-0x1000ffff flags 0x200]"},
        {F("%pR", &io), "[io  0x03f8-0x03ff pref]"},
        {F("%*pb|%*pbl", 10, bits, 10, bits), "2af|0-3,5,7,9"},
        {F("%*pE", 3, "a\nb"), "a\\nb"},
        {F("%*pEh", 2, "AB"), "\\x41\\x42"},
    });
}

TEST(Format, PointerValuesAndNull)
{
    // Pointers print at their natural width: 8 digits on the target.
    const size_t w = 2 * sizeof(void *);
    auto zeros = [&](std::string digits) { return std::string(w - digits.size(), '0') + digits; };
    void *p = (void *)(uintptr_t)0x1234;
    std::vector<Case> cases = {
        {F("%p", (void *)nullptr), ""},
        {F("%pK", (void *)nullptr), ""},
        {F("%p", p), ""},
        {F("%#p", p), ""},
        {F("%pNx", p), ""},
        {F("%pIx", p), ""},
        {F("%pZ9|", p), ""},
        {F("%pfoo|", (void *)nullptr), ""},
    };
    std::string want[] = {
        std::string(w - 6, ' ') + "(null)", zeros("0"), zeros("1234"), "0x" + zeros("1234"),
        zeros("1234"), zeros("1234"), zeros("1234") + "|", std::string(w - 6, ' ') + "(null)|",
    };
    for (size_t i = 0; i < cases.size(); i++)
        EXPECT_EQ(cases[i].got, want[i]) << "case " << i;
}

TEST(Format, SocketAddresses)
{
    unsigned char sin[16] = {2, 0, 0x1f, 0x90, 10, 0, 0, 1};
    unsigned char sin6[28] = {10, 0, 0, 80, 0, 0, 0, 42};
    sin6[8 + 15] = 1;
    sin6[24] = 5;
    unsigned char bad[16] = {7, 0};
    check({
        {F("%pISp", sin), "10.0.0.1:8080"},
        {F("%piS", sin), "010.000.000.001"},
        {F("%pISpfsc", sin6), "[::1]:80/42%5"},
        {F("%pIS", bad), "(invalid address)"},
    });
}

TEST(Format, NestedFormat)
{
    auto outer = [](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        struct va_format vaf = {fmt, &ap};
        std::string s = F("<%pV>", &vaf);
        va_end(ap);
        return s;
    };
    EXPECT_EQ(outer("%d-%s", 4, "x"), "<4-x>");
}
