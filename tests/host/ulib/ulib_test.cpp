// The user library's strings, number parsing, formatter and allocator,
// run on the host. Where the contract is the standard one, the host C
// library is the oracle.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
void *ulib_memmove(void *dst, const void *src, size_t n);
void *ulib_memcpy(void *dst, const void *src, size_t n);
void *ulib_memset(void *dst, int c, size_t n);
int ulib_memcmp(const void *a, const void *b, size_t n);
size_t ulib_strlen(const char *s);
int ulib_strcmp(const char *a, const char *b);
int ulib_strncmp(const char *a, const char *b, size_t n);
char *ulib_strchr(const char *s, int c);
char *ulib_strrchr(const char *s, int c);
char *ulib_strstr(const char *h, const char *n);
size_t ulib_strlcpy(char *dst, const char *src, size_t size);
char *ulib_strsep(char **sp, const char *delim);
size_t ulib_strspn(const char *s, const char *a);
size_t ulib_strcspn(const char *s, const char *r);
long ulib_strtol(const char *s, char **end, int base);
unsigned long ulib_strtoul(const char *s, char **end, int base);
unsigned long long ulib_strtoull(const char *s, char **end, int base);
long long ulib_strtoll(const char *s, char **end, int base);
int ulib_snprintf(char *buf, size_t size, const char *fmt, ...);
int ulib_sprintf(char *buf, const char *fmt, ...);
void *ulib_malloc(size_t n);
void *ulib_calloc(size_t n, size_t size);
void *ulib_realloc(void *p, size_t n);
void ulib_free(void *p);
int ulib_dprintf(int fd, const char *fmt, ...);
int ulib_puts(const char *s);
int ulib_errno;
void *ulib_morecore(size_t size);
long ulib_write(int fd, const void *buf, size_t n);
}

// The descriptor the library writes to: everything lands in `written`;
// each call takes at most `write_limit` bytes, and fails once
// `write_fail_after` bytes have gone.
namespace {
std::string written;
size_t write_limit = SIZE_MAX;
size_t write_fail_after = SIZE_MAX;
int write_calls;
} // namespace

extern "C" long ulib_write(int fd, const void *buf, size_t n)
{
    write_calls++;
    if (written.size() >= write_fail_after)
        return -1;
    n = std::min({n, write_limit, write_fail_after - written.size()});
    written.append(static_cast<const char *>(buf), n);
    return long(n);
}

// The allocator's memory: a bump arena, counted.
namespace
{
alignas(16) unsigned char arena[8 << 20];
size_t arena_used;
int morecore_calls;
} // namespace

extern "C" void *ulib_morecore(size_t size)
{
    morecore_calls++;
    if (size > sizeof(arena) - arena_used)
        return nullptr;
    void *p = arena + arena_used;
    arena_used += (size + 7) & ~size_t(7);
    return p;
}

// Each row formats the same arguments with ours and the host's snprintf.
#define SAME(fmt, ...)                                                                             \
    do {                                                                                           \
        char a[256], b[256];                                                                       \
        int na = ulib_snprintf(a, sizeof(a), fmt, __VA_ARGS__);                                    \
        int nb = std::snprintf(b, sizeof(b), fmt, __VA_ARGS__);                                    \
        EXPECT_STREQ(a, b) << "format \"" << fmt << "\"";                                          \
        EXPECT_EQ(na, nb) << "format \"" << fmt << "\"";                                           \
    } while (0)

TEST(UlibFormat, AgreesWithHostOnConversionsFlagsAndSizes)
{
    SAME("%d|%i|%u", 0, -1, 4294967295u);
    SAME("%d %d", INT_MIN, INT_MAX);
    SAME("[%5d][%-5d][%05d][%+d][% d][%+05d]", 42, 42, -42, 42, 42, 7);
    SAME("[%.3d][%8.3d][%-8.3d][%.0d][%.0d]", 5, -5, 5, 0, 1);
    SAME("[%x][%X][%#x][%#X][%#x][%08x][%#010x]", 0xbeefu, 0xbeefu, 0xbeefu, 0xbeefu, 0u, 0x1234u,
         0x1234u);
    SAME("[%o][%#o][%#o][%#.0o][%.0o]", 8u, 8u, 0u, 0u, 0u);
    SAME("[%lld][%llu][%llx][%lld]", LLONG_MIN, ULLONG_MAX, 0x123456789abcdef0ull, LLONG_MAX);
    SAME("[%ld][%lu][%zu][%zd][%jd]", -7L, 7UL, size_t(123456789), ssize_t(-5), intmax_t(-99));
    SAME("[%hd][%hu][%hhd][%hhu][%hx]", 70000, 70000, 300, 300, 0x12345);
    SAME("[%c][%3c][%-3c]", 'a', 'b', 'c');
    SAME("[%s][%10s][%-10s][%.2s][%10.2s]", "hi", "hi", "hi", "hello", "hello");
    SAME("[%*d][%-*d][%.*s][%*d]", 6, 1, 6, 2, 3, "abcdef", -4, 9);
    SAME("[%%][%s]", "(x)");
    SAME("[%s]", (const char *)nullptr);
    SAME("%p", (void *)0x1234);
    SAME("%-12p|", (void *)0xabcdef);
    SAME("%llu %llu", 10000000000000000000ull, 9999999999999999999ull);
}

TEST(UlibFormat, BoundedOutputReportsTheFullLength)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(ulib_snprintf(buf, 5, "%s-%d", "abcdef", 12), 9);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], 'x'); // nothing past the bound

    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(ulib_snprintf(buf, 0, "%d", 123), 3);
    EXPECT_EQ(buf[0], 'x'); // size 0 writes nothing

    EXPECT_EQ(ulib_snprintf(buf, 1, "%d", 123), 3);
    EXPECT_EQ(buf[0], '\0');

    // Output longer than any internal piece: padding in several chunks.
    std::string big(300, '\0');
    int n = ulib_snprintf(big.data(), big.size(), "%200d|%-50s|", 7, "z");
    std::string want = std::string(199, ' ') + "7|z" + std::string(49, ' ') + "|";
    EXPECT_EQ(n, int(want.size()));
    EXPECT_EQ(std::string(big.c_str()), want);

    char s[32];
    EXPECT_EQ(ulib_sprintf(s, "%s=%x", "k", 255u), 4);
    EXPECT_STREQ(s, "k=ff");
}

TEST(UlibFormat, UnknownConversionIsPrintedAsItStands)
{
    char buf[32];
    EXPECT_EQ(ulib_snprintf(buf, sizeof(buf), "a%qb%"), 5); // a lone % at the end too
    EXPECT_STREQ(buf, "a%qb%");
}

TEST(UlibFormat, DescriptorOutputInChunksWithShortWrites)
{
    std::string want;
    for (int i = 0; i < 100; i++)
        want += "line " + std::to_string(i) + ", ";
    for (size_t limit : {SIZE_MAX, size_t(7), size_t(1)}) {
        written.clear();
        write_limit = limit;
        write_fail_after = SIZE_MAX;
        write_calls = 0;
        int n = ulib_dprintf(1, "%s|%300d|", want.c_str(), 5);
        std::string all = want + "|" + std::string(299, ' ') + "5|";
        EXPECT_EQ(n, int(all.size())) << limit;
        EXPECT_EQ(written, all) << limit;
        if (limit == SIZE_MAX)
            EXPECT_LE(write_calls, int(all.size() / 256 + 1)); // gathered, not a write per piece
    }
    written.clear();
    write_limit = SIZE_MAX;
    EXPECT_EQ(ulib_puts("hi"), 3);
    EXPECT_EQ(written, "hi\n");

    written.clear();
    write_fail_after = 10;
    EXPECT_EQ(ulib_dprintf(2, "%s", want.c_str()), -1); // a failed write is reported
    EXPECT_EQ(written, want.substr(0, 10));
    write_fail_after = SIZE_MAX;
}

TEST(UlibString, MemmoveAndMemsetEveryAlignmentAndOverlap)
{
    unsigned char ref[64], got[64];
    for (size_t dst = 0; dst < 12; dst++)
        for (size_t src = 0; src < 12; src++)
            for (size_t len = 0; len < 40; len += 3) {
                for (int i = 0; i < 64; i++)
                    ref[i] = got[i] = (unsigned char)(i * 7 + 1);
                std::memmove(ref + dst, ref + src, len);
                EXPECT_EQ(ulib_memmove(got + dst, got + src, len), got + dst);
                ASSERT_EQ(std::memcmp(ref, got, 64), 0) << dst << " " << src << " " << len;
            }
    for (size_t off = 0; off < 8; off++)
        for (size_t len = 0; len < 30; len++) {
            memset(ref, 1, 64);
            memset(got, 1, 64);
            std::memset(ref + off, 0xab, len);
            ulib_memset(got + off, 0x1ab, len); // only the low byte counts
            ASSERT_EQ(std::memcmp(ref, got, 64), 0) << off << " " << len;
        }
    for (size_t off = 0; off < 8; off++) {
        alignas(8) unsigned char a[40] = {}, b[40] = {};
        for (int i = 0; i < 40; i++)
            a[i] = (unsigned char)i;
        ulib_memcpy(b + off, a + (7 - off), 30);
        EXPECT_EQ(std::memcmp(b + off, a + (7 - off), 30), 0);
    }
}

TEST(UlibString, ComparisonsAndSearchesAgreeWithHost)
{
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    const char *words[] = {"", "a", "ab", "abc", "abd", "b", "\xff", "a\xff"};
    for (const char *x : words)
        for (const char *y : words) {
            EXPECT_EQ(sign(ulib_strcmp(x, y)), sign(std::strcmp(x, y))) << x << " " << y;
            for (size_t n = 0; n < 4; n++)
                EXPECT_EQ(sign(ulib_strncmp(x, y, n)), sign(std::strncmp(x, y, n)));
            size_t lx = std::strlen(x) + 1, ly = std::strlen(y) + 1;
            size_t n = lx < ly ? lx : ly;
            EXPECT_EQ(sign(ulib_memcmp(x, y, n)), sign(std::memcmp(x, y, n)));
        }
    const char *s = "hello, world";
    for (int c : {'h', 'o', 'd', 'z', '\0'}) {
        EXPECT_EQ(ulib_strchr(s, c), std::strchr(s, c)) << char(c);
        EXPECT_EQ(ulib_strrchr(s, c), std::strrchr(s, c)) << char(c);
    }
    for (const char *n : {"", "o", "world", "lo,", "worlds", "hello, world!"})
        EXPECT_EQ(ulib_strstr(s, n), std::strstr(s, n)) << n;
    EXPECT_EQ(ulib_strspn("aabbc", "ab"), 4u);
    EXPECT_EQ(ulib_strcspn("aabbc", "c"), 4u);
    EXPECT_EQ(ulib_strlen(s), std::strlen(s));
}

TEST(UlibString, StrlcpyAndStrsep)
{
    char buf[6];
    EXPECT_EQ(ulib_strlcpy(buf, "abcdefgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(ulib_strlcpy(buf, "ab", sizeof(buf)), 2u);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'q';
    EXPECT_EQ(ulib_strlcpy(buf, "ab", 0), 2u);
    EXPECT_EQ(buf[0], 'q');

    char line[] = "a,,b c";
    char *p = line;
    std::vector<std::string> parts;
    for (char *w; (w = ulib_strsep(&p, ", ")) != nullptr;)
        parts.push_back(w);
    EXPECT_EQ(parts, (std::vector<std::string>{"a", "", "b", "c"}));
    EXPECT_EQ(p, nullptr);
}

TEST(UlibNumbers, ParsingBasesSignsEndsAndRange)
{
    struct Row {
        const char *text;
        int base;
        long long value; // as strtol's 32-bit result
        size_t end;      // characters consumed
        bool range;      // ERANGE expected
    } rows[] = {
        {"42", 10, 42, 2, false},
        {"  -42xyz", 10, -42, 5, false},
        {"+7", 10, 7, 2, false},
        {"0x1f", 0, 31, 4, false},
        {"0X1F", 16, 31, 4, false},
        {"1f", 16, 31, 2, false},
        {"017", 0, 15, 3, false},
        {"019", 0, 1, 2, false},
        {"0x", 16, 0, 1, false}, // the 0, then a non-digit
        {"zz", 36, 1295, 2, false},
        {"", 10, 0, 0, false},
        {"-", 10, 0, 0, false},
        {"2147483647", 10, 2147483647, 10, false},
        {"-2147483648", 10, -2147483647LL - 1, 11, false},
        {"2147483648", 10, 2147483647, 10, true},
        {"-2147483649", 10, -2147483647LL - 1, 11, true},
        {"99999999999999999999999", 10, 2147483647, 23, true},
    };
    for (const Row &r : rows) {
        char *end = nullptr;
        ulib_errno = 0;
        long v = ulib_strtol(r.text, &end, r.base);
        EXPECT_EQ(v, r.value) << r.text;
        EXPECT_EQ(size_t(end - r.text), r.end) << r.text;
        EXPECT_EQ(ulib_errno == ERANGE, r.range) << r.text;
    }
    ulib_errno = 0;
    EXPECT_EQ(ulib_strtoul("4294967295", nullptr, 10), 4294967295ul);
    EXPECT_EQ(ulib_errno, 0);
    EXPECT_EQ(ulib_strtoul("4294967296", nullptr, 10), 4294967295ul);
    EXPECT_EQ(ulib_errno, ERANGE);
    ulib_errno = 0;
    EXPECT_EQ(ulib_strtoull("18446744073709551615", nullptr, 0), ULLONG_MAX);
    EXPECT_EQ(ulib_errno, 0);
    EXPECT_EQ(ulib_strtoull("18446744073709551616", nullptr, 0), ULLONG_MAX);
    EXPECT_EQ(ulib_errno, ERANGE);
    ulib_errno = 0;
    EXPECT_EQ(ulib_strtoll("-9223372036854775808", nullptr, 10), LLONG_MIN);
    EXPECT_EQ(ulib_errno, 0);
}

TEST(UlibMalloc, BlocksAreAlignedDisjointAndKeepTheirContents)
{
    std::mt19937 rng(1234);
    struct Block {
        unsigned char *p;
        size_t n;
        unsigned char fill;
    };
    std::vector<Block> live;
    auto check = [&](const Block &b) {
        for (size_t i = 0; i < b.n; i++)
            if (b.p[i] != b.fill)
                return false;
        return true;
    };
    for (int step = 0; step < 4000; step++) {
        unsigned action = rng() % 10;
        if (action < 5 || live.empty()) {
            size_t n = rng() % 3 ? rng() % 200 : rng() % 20000;
            auto *p = static_cast<unsigned char *>(ulib_malloc(n));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
            for (const Block &b : live)
                ASSERT_TRUE(p + n <= b.p || b.p + b.n <= p) << "overlap";
            unsigned char fill = (unsigned char)rng();
            memset(p, fill, n);
            live.push_back({p, n, fill});
        } else if (action < 8) {
            size_t i = rng() % live.size();
            ASSERT_TRUE(check(live[i]));
            ulib_free(live[i].p);
            live.erase(live.begin() + long(i));
        } else {
            size_t i = rng() % live.size();
            size_t n = rng() % 5000;
            auto *p = static_cast<unsigned char *>(ulib_realloc(live[i].p, n + 1));
            ASSERT_NE(p, nullptr);
            size_t keep = std::min(live[i].n, n + 1);
            for (size_t k = 0; k < keep; k++)
                ASSERT_EQ(p[k], live[i].fill);
            memset(p, live[i].fill, n + 1);
            live[i] = {p, n + 1, live[i].fill};
        }
    }
    for (const Block &b : live) {
        ASSERT_TRUE(check(b));
        ulib_free(b.p);
    }
    // Everything given back merges again: a block as large as all the
    // memory taken so far (less the headers) needs no more.
    int calls = morecore_calls;
    void *big = ulib_malloc(arena_used - 64);
    EXPECT_NE(big, nullptr);
    EXPECT_EQ(morecore_calls, calls);
    ulib_free(big);
}

TEST(UlibMalloc, RefusesSizesThatCannotBeMet)
{
    EXPECT_EQ(ulib_malloc(SIZE_MAX), nullptr);
    EXPECT_EQ(ulib_malloc(SIZE_MAX - 4), nullptr);
    EXPECT_EQ(ulib_calloc(SIZE_MAX / 2, 3), nullptr);   // the product overflows
    EXPECT_EQ(ulib_malloc(sizeof(arena) * 2), nullptr); // no memory left to take
    auto *z = static_cast<unsigned char *>(ulib_calloc(100, 3));
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 300; i++)
        EXPECT_EQ(z[i], 0);
    EXPECT_EQ(ulib_realloc(z, 0), nullptr); // frees
    void *p = ulib_realloc(nullptr, 10);    // allocates
    EXPECT_NE(p, nullptr);
    ulib_free(p);
    ulib_free(nullptr);
}
