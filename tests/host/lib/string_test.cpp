// String and memory functions, the text helpers, escapes and hex dumps.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "host_names.h"
#include <vexlo/ctype.h>
#include <vexlo/errno.h>
#include <vexlo/hexdump.h>
#include <vexlo/string.h>
#include <vexlo/string_helpers.h>

#include "stubs.h"

TEST(String, MemoryOpsAtEveryAlignment)
{
    unsigned char src[64], dst[80], ref[80];
    for (int i = 0; i < 64; i++)
        src[i] = (unsigned char)(i * 7 + 1);
    for (int so = 0; so < 4; so++)
        for (int d = 0; d < 4; d++)
            for (int n : {0, 1, 3, 4, 5, 17, 40}) {
                __builtin_memset(dst, 0xee, sizeof(dst));
                __builtin_memset(ref, 0xee, sizeof(ref));
                __builtin_memcpy(ref + d, src + so, n);
                vx_memcpy(dst + d, src + so, n);
                ASSERT_EQ(__builtin_memcmp(dst, ref, sizeof(dst)), 0) << so << " " << d << " " << n;
                vx_memset(dst + d, 0x5a, n);
                __builtin_memset(ref + d, 0x5a, n);
                ASSERT_EQ(__builtin_memcmp(dst, ref, sizeof(dst)), 0) << d << " " << n;
            }
    // Overlapping moves both ways.
    char buf[] = "0123456789";
    vx_memmove(buf + 2, buf, 5);
    EXPECT_STREQ(buf, "0101234789");
    vx_memmove(buf, buf + 3, 5);
    EXPECT_STREQ(buf, "1234734789");
    EXPECT_GT(vx_memcmp("ab\x80", "ab\x01", 3), 0);
    EXPECT_EQ(vx_memcmp("abc", "abd", 2), 0);
}

TEST(String, StringFunctions)
{
    char buf[16];
    EXPECT_EQ(vx_strlen(""), 0u);
    EXPECT_EQ(vx_strnlen("abcdef", 3), 3u);
    EXPECT_LT(vx_strcmp("abc", "abd"), 0);
    EXPECT_GT(vx_strcmp("ab\xff", "ab"), 0);
    EXPECT_EQ(vx_strncmp("abcx", "abcy", 3), 0);
    EXPECT_EQ(vx_strcasecmp("HeLLo", "hello"), 0);
    EXPECT_NE(vx_strncasecmp("abc", "ABD", 3), 0);
    EXPECT_EQ(vx_strncasecmp("abc", "ABD", 2), 0);

    EXPECT_EQ(vx_strlcpy(buf, "hello world", 6), 11u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(vx_strscpy(buf, "abc", sizeof(buf)), 3);
    EXPECT_EQ(vx_strscpy(buf, "abcdefgh", 4), -E2BIG);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(vx_strscpy(buf, "x", 0), -E2BIG);
    vx_strcpy(buf, "ab");
    EXPECT_EQ(vx_strlcat(buf, "cdef", 5), 6u);
    EXPECT_STREQ(buf, "abcd");
    vx_strcpy(buf, "ab");
    vx_strncat(buf, "cdef", 2);
    EXPECT_STREQ(buf, "abcd");
    vx_strncpy(buf, "xy", 5);
    EXPECT_EQ(std::string(buf, 5), std::string("xy\0\0\0", 5));

    const char *s = "a/b/c";
    EXPECT_EQ(vx_strchr(s, '/'), s + 1);
    EXPECT_EQ(vx_strchr(s, '\0'), s + 5);
    EXPECT_EQ(vx_strrchr(s, '/'), s + 3);
    EXPECT_EQ(vx_strchr(s, 'z'), nullptr);
    EXPECT_EQ(vx_strnchr(s, 2, 'b'), nullptr);
    EXPECT_EQ(vx_strnchr(s, 3, 'b'), s + 2);
    const char *h = "haystack";
    EXPECT_EQ(vx_strstr(h, "st"), h + 3);
    EXPECT_EQ(vx_strstr(h, ""), h);
    EXPECT_EQ(vx_strstr(h, "needle"), nullptr);
    EXPECT_EQ(vx_strnstr(h, "st", 4), nullptr);
    EXPECT_EQ(vx_strnstr(h, "st", 5), h + 3);
    EXPECT_EQ(vx_strspn("aabxc", "ab"), 3u);
    EXPECT_EQ(vx_strcspn("aabxc", "xc"), 3u);
    EXPECT_EQ(vx_strpbrk(h, "kc"), h + 6);

    char list[] = "a,,b";
    char *cur = list;
    std::vector<std::string> toks;
    while (char *t = vx_strsep(&cur, ","))
        toks.push_back(t);
    EXPECT_EQ(toks, (std::vector<std::string>{"a", "", "b"}));
}

TEST(String, MemScansAndClear)
{
    unsigned char area[100] = {};
    area[57] = 1;
    EXPECT_EQ(memchr_inv(area, 0, sizeof(area)), area + 57);
    EXPECT_EQ(memchr_inv(area + 1, 0, 10), nullptr);
    for (int off = 0; off < 9; off++)
        EXPECT_EQ(memchr_inv(area + off, 0, 99 - off), area + 57) << off;
    EXPECT_EQ(memscan(area, 7, 20), area + 20);
    EXPECT_EQ(memscan(area, 1, 100), area + 57);
    EXPECT_EQ(vx_memchr(area, 1, 57), nullptr);
    memzero_explicit(area + 57, 1);
    EXPECT_EQ(memchr_inv(area, 0, sizeof(area)), nullptr);
}

TEST(String, CharacterClasses)
{
    EXPECT_TRUE(vx_isspace(0xa0));
    EXPECT_TRUE(vx_isspace('\v'));
    EXPECT_FALSE(vx_isspace(0x85));
    EXPECT_TRUE(vx_isalpha(0xc0));
    EXPECT_FALSE(vx_isalpha(0xd7));
    EXPECT_TRUE(vx_ispunct(0xf7));
    EXPECT_TRUE(vx_isprint(0xa0));
    EXPECT_FALSE(vx_isprint(0x9f));
    EXPECT_TRUE(vx_isxdigit('F'));
    EXPECT_FALSE(vx_isxdigit('g'));
    EXPECT_EQ(__toupper('a'), 'A');
    EXPECT_EQ(__tolower(0xc0), 0xe0);
    EXPECT_EQ(__toupper('1'), '1');
}

TEST(StringHelpers, TrimCompareSwitchesAddresses)
{
    char t[] = "  ab  ";
    char *r = strim(t);
    EXPECT_STREQ(r, "ab");
    EXPECT_EQ(r, t + 2);
    EXPECT_STREQ(skip_spaces("\t x"), "x");
    EXPECT_TRUE(sysfs_streq("on\n", "on"));
    EXPECT_FALSE(sysfs_streq("on\n\n", "on"));
    EXPECT_TRUE(sysfs_streq("on", "on\n"));
    EXPECT_FALSE(sysfs_streq("on", "off"));
    bool b = false;
    EXPECT_EQ(strtobool("yes", &b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(strtobool("N", &b), 0);
    EXPECT_FALSE(b);
    b = true;
    EXPECT_EQ(strtobool("true", &b), -EINVAL);
    EXPECT_TRUE(b);
    u8 mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(mac_pton("00-11-22-33-44-55", mac));
    EXPECT_FALSE(mac_pton("0:11:22:33:44:55", mac));
    EXPECT_EQ(mac[0], 9);
    EXPECT_TRUE(mac_pton("00:11:22:33:44:5fXYZ", mac));
    EXPECT_EQ(std::vector<u8>(mac, mac + 6), (std::vector<u8>{0, 0x11, 0x22, 0x33, 0x44, 0x5f}));
}

TEST(StringHelpers, GetSize)
{
    struct {
        u64 size, blk;
        enum string_size_units units;
        const char *want;
    } cases[] = {
        {2048, 1, STRING_UNITS_2, "2.00 KiB"},      {1536, 1, STRING_UNITS_2, "1.50 KiB"},
        {999, 1, STRING_UNITS_10, "999 B"},         {1000, 1, STRING_UNITS_10, "1.00 kB"},
        {1048575, 1, STRING_UNITS_2, "1024 KiB"},   {10, 512, STRING_UNITS_2, "5.00 KiB"},
        {12345, 0, STRING_UNITS_2, "0 B"},          {0, 1, STRING_UNITS_10, "0 B"},
        {~0ULL, ~0ULL, STRING_UNITS_10, "340 UNK"}, {123456789, 1, STRING_UNITS_10, "123 MB"},
    };
    for (auto &c : cases) {
        char buf[32];
        string_get_size(c.size, c.blk, c.units, buf, sizeof(buf));
        EXPECT_STREQ(buf, c.want) << c.size << " x " << c.blk;
    }
    char small[4];
    string_get_size(2048, 1, STRING_UNITS_2, small, sizeof(small));
    EXPECT_STREQ(small, "2.0");
}

TEST(StringHelpers, Unescape)
{
    struct {
        const char *in;
        unsigned flags;
        std::string want;
    } cases[] = {
        {"a\\tb", UNESCAPE_ANY, "a\tb"},    {"a\\tb", 0, "a\\tb"},
        {"\\x4g", UNESCAPE_ANY, "\x04g"},   {"\\101", UNESCAPE_OCTAL, "A"},
        {"\\400", UNESCAPE_OCTAL, " 0"},    {"\\e\\a\\\\\\\"", UNESCAPE_SPECIAL, "\x1b\a\\\""},
        {"\\xz", UNESCAPE_HEX, "\\xz"},     {"\\n", UNESCAPE_OCTAL, "\\n"},
    };
    for (auto &c : cases) {
        char src[32], dst[32];
        vx_strcpy(src, c.in);
        int n = string_unescape(src, dst, 0, c.flags);
        EXPECT_EQ(std::string(dst, n), c.want) << c.in;
    }
    char src[] = "abcdef";
    char dst[8];
    EXPECT_EQ(string_unescape(src, dst, 4, UNESCAPE_ANY), 3);
    EXPECT_STREQ(dst, "abc");
}

TEST(StringHelpers, Escape)
{
    const char in[] = {0, 10, 65};
    struct {
        unsigned flags;
        std::string want;
    } cases[] = {
        {ESCAPE_ANY_NP, "\\0\\nA"},
        {ESCAPE_ANY, "\\0\\n\\101"},
        {ESCAPE_HEX, "\\x00\\x0a\\x41"},
        {ESCAPE_SPECIAL, std::string("\0\nA", 3)},
    };
    for (auto &c : cases) {
        char out[32];
        int n = string_escape_mem(in, 3, out, sizeof(out), c.flags, nullptr);
        EXPECT_EQ(std::string(out, n), c.want) << c.flags;
    }
    char out[8];
    __builtin_memset(out, '#', sizeof(out));
    EXPECT_EQ(string_escape_mem(in, 3, out, 3, ESCAPE_ANY_NP, nullptr), 5);
    EXPECT_EQ(std::string(out, 4), "\\0\\#");
    // Only the listed characters are escaped.
    int n = string_escape_mem("a\tb\n", 4, out, sizeof(out), ESCAPE_SPACE, "\n");
    EXPECT_EQ(std::string(out, n), "a\tb\\n");
}

TEST(Hex, Conversions)
{
    EXPECT_EQ(hex_to_bin('G'), -1);
    EXPECT_EQ(hex_to_bin('x'), -1);
    EXPECT_EQ(hex_to_bin('f'), 15);
    EXPECT_EQ(hex_to_bin('A'), 10);
    u8 out[2] = {};
    EXPECT_EQ(hex2bin(out, "0aFF", 2), 0);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    out[0] = 0x77;
    EXPECT_EQ(hex2bin(out, "0g", 1), -1);
    char text[8];
    const u8 bytes[] = {0xde, 0xad, 0x01};
    EXPECT_EQ(bin2hex(text, bytes, 3), text + 6);
    EXPECT_EQ(std::string(text, 6), "dead01");
}

TEST(Hex, DumpLine)
{
    char line[200];
    EXPECT_EQ(hex_dump_to_buffer("ABC", 3, 16, 1, line, sizeof(line), true), 52);
    EXPECT_EQ(std::string(line), "41 42 43" + std::string(41, ' ') + "ABC");
    const u8 b8[] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct {
        size_t len;
        int row, group;
        const char *want;
    } cases[] = {
        {8, 16, 4, "04030201 08070605"},
        {8, 16, 3, "01 02 03 04 05 06 07 08"},
        {6, 16, 4, "01 02 03 04 05 06"},
        {8, 16, 8, "0807060504030201"},
        {4, 20, 2, "0201 0403"},
        {0, 16, 1, ""},
    };
    for (auto &c : cases) {
        int n = hex_dump_to_buffer(b8, c.len, c.row, c.group, line, sizeof(line), false);
        EXPECT_STREQ(line, c.want) << c.group;
        EXPECT_EQ(n, (int)__builtin_strlen(c.want));
    }
    __builtin_memset(line, '#', sizeof(line));
    EXPECT_EQ(hex_dump_to_buffer("ABC", 3, 16, 1, line, 4, true), 52);
    EXPECT_STREQ(line, "41 ");
    EXPECT_EQ(hex_dump_to_buffer(b8, 8, 16, 4, line, 5, false), 17);
}

TEST(Hex, PrintHexDump)
{
    u8 data[20];
    for (int i = 0; i < 20; i++)
        data[i] = (u8)(0x30 + i);
    host_log_clear();
    print_hex_dump("", "data: ", DUMP_PREFIX_OFFSET, 16, 1, data, sizeof(data), true);
    EXPECT_EQ(std::string(host_log),
              "data: 00000000: 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?\n"
              "data: 00000010: 40 41 42 43" + std::string(38, ' ') + "@ABC\n");
}
