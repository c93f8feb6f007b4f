// Cases for the user-access routines, run on the processor model by
// harness.S. Each failed check records its line; the host test reads them.
#include <asm/uaccess.h>

extern "C" {
u32 csum_partial(const void *buff, int len, u32 sum);
u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err);
u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err);
unsigned long __copy_user_inatomic(void *, const void *, unsigned long);
extern unsigned long exc_save[5];

unsigned checks, failures;
unsigned fail_lines[64];
}

#define CHECK(c)                                    \
    do {                                            \
        checks++;                                   \
        if (!(c)) {                                 \
            if (failures < 64)                      \
                fail_lines[failures] = __LINE__;    \
            failures++;                             \
        }                                           \
    } while (0)

namespace {

// The mapped user page and its kernel view; the page after it is unmapped.
constexpr unsigned long U = 0x00400000, U_END = 0x00401000;
u8 *const UK = (u8 *)0x80200000;
// The last user page; the kernel half starts right after it.
constexpr unsigned long TOP = 0x7ffff000;
u8 *const TOPK = (u8 *)0x80201000;

u8 src[512] __aligned(8), dst[512] __aligned(8);

unsigned faults() { return exc_save[3]; }
u8 pattern(unsigned i) { return (u8)(i * 7 + 3); }

void fill(u8 *p, unsigned n, u8 v)
{
    for (unsigned i = 0; i < n; i++)
        p[i] = v;
}

void memcpy_table()
{
    for (unsigned i = 0; i < sizeof src; i++)
        src[i] = pattern(i);
    for (unsigned len = 0; len <= 72; len++)
        for (unsigned d = 0; d < 4; d++)
            for (unsigned s = 0; s < 4; s++) {
                fill(dst, 128, 0xee);
                void *r = memcpy(dst + 8 + d, src + s, len);
                bool ok = r == dst + 8 + d;
                for (unsigned i = 0; i < 128; i++) {
                    bool inside = i >= 8 + d && i < 8 + d + len;
                    ok &= dst[i] == (inside ? pattern(i - 8 - d + s) : 0xee);
                }
                CHECK(ok);
            }
}

void memset_table()
{
    for (unsigned len = 0; len <= 140; len++)
        for (unsigned off = 0; off < 4; off++) {
            fill(dst, 160, 0xee);
            void *r = memset(dst + 8 + off, 0x15a, len);
            bool ok = r == dst + 8 + off;
            for (unsigned i = 0; i < 160; i++) {
                bool inside = i >= 8 + off && i < 8 + off + len;
                ok &= dst[i] == (inside ? 0x5a : 0xee);
            }
            CHECK(ok);
        }
}

// A copy from user memory that runs into the unmapped page: the count not
// copied, the bytes before the fault copied, the rest cleared (or left alone
// by the in-atomic form).
void copy_from_user_faults()
{
    for (unsigned i = 0; i < 4096; i++)
        UK[i] = pattern(i);
    struct {
        unsigned before_end;  // source starts this far below the unmapped page
        unsigned dst_off;
        unsigned n;
        bool inatomic;
    } cases[] = {
        {100, 0, 256, false}, {100, 0, 256, true}, {101, 0, 256, false}, {100, 1, 256, false},
        {99, 2, 256, false},  {3, 0, 64, false},   {0, 0, 16, false},    {30, 0, 40, false},
        {2, 3, 3, false},
    };
    for (auto &c : cases) {
        unsigned long from = U_END - c.before_end;
        fill(dst, 300, 0xee);
        unsigned f0 = faults();
        unsigned long left = c.inatomic ? __copy_from_user_inatomic(dst + c.dst_off, (void *)from, c.n)
                                        : copy_from_user(dst + c.dst_off, (void *)from, c.n);
        CHECK(left == c.n - c.before_end);
        CHECK(faults() > f0);
        bool ok = true;
        for (unsigned i = 0; i < c.n; i++) {
            u8 want = i < c.before_end ? pattern(4096 - c.before_end + i) : c.inatomic ? 0xee : 0;
            ok &= dst[c.dst_off + i] == want;
        }
        CHECK(ok);
        CHECK(dst[c.dst_off + c.n] == 0xee);
    }
}

// A copy to user memory that faults: the count not stored, by block.
void copy_to_user_faults()
{
    for (unsigned i = 0; i < sizeof src; i++)
        src[i] = pattern(i);
    struct {
        unsigned before_end;
        unsigned src_off;
        unsigned n;
        unsigned long left;
    } cases[] = {
        {8, 0, 64, 56},    // third store of a 32-byte round: 24 + the 32 after it
        {5, 0, 20, 15},    // one byte to align, then the 16-byte block's second store
        {12, 1, 40, 28},   // unaligned source, word-aligned destination
        {2, 0, 3, 1},      // bytewise
        {0, 0, 4, 4},      // nothing mapped
    };
    for (auto &c : cases) {
        fill(UK + 4096 - 64, 64, 0xee);
        unsigned long to = U_END - c.before_end;
        unsigned long left = copy_to_user((void *)to, src + c.src_off, c.n);
        CHECK(left == c.left);
        bool ok = true;
        for (unsigned i = 0; i < c.before_end && i < c.n - c.left; i++)
            ok &= UK[4096 - c.before_end + i] == pattern(c.src_off + i);
        CHECK(ok);
    }
    // Complete copies in both directions report 0.
    CHECK(copy_to_user((void *)(U + 1), src, 300) == 0);
    fill(dst, 300, 0);
    CHECK(copy_from_user(dst, (void *)(U + 1), 300) == 0);
    bool ok = true;
    for (unsigned i = 0; i < 300; i++)
        ok &= dst[i] == pattern(i);
    CHECK(ok);
    // A range the address limit forbids copies nothing and clears the buffer.
    fill(dst, 16, 0xee);
    CHECK(copy_from_user(dst, (void *)0x7ffffff8, 16) == 16);
    CHECK(dst[0] == 0 && dst[15] == 0);
    CHECK(copy_to_user((void *)0x80000000, src, 4) == 4);
}

void clear_user_faults()
{
    struct {
        unsigned before_end;
        unsigned n;
        unsigned long left;
    } cases[] = {
        {0, 2, 2},      // nothing mapped, bytewise
        {40, 200, 160}, // the 64-byte rounds
        {8, 40, 32},    // the word run
        {4, 7, 3},      // the closing partial word
        {3, 10, 7},     // the opening partial word
        {64, 64, 0},
    };
    for (auto &c : cases) {
        fill(UK + 4096 - 64, 64, 0xee);
        CHECK(clear_user((void *)(U_END - c.before_end), c.n) == c.left);
        bool ok = true;
        for (unsigned i = 0; i < c.before_end && i < c.n; i++)
            ok &= UK[4096 - c.before_end + i] == 0;
        CHECK(ok);
    }
}

// Every fault position against every alignment: a copy or clear of n bytes
// that starts b bytes below the unmapped page does exactly b bytes,
// whatever block, word, partial word or byte the fault lands in, and
// reports n - b. The kernel side takes each word offset too. A copy from
// user memory clears the rest of its buffer, the in-atomic form leaves it.
void faults_at_every_position_and_alignment()
{
    for (unsigned i = 0; i < 4096; i++)
        UK[i] = pattern(i);
    for (unsigned i = 0; i < sizeof src; i++)
        src[i] = pattern(i * 5);
    static const unsigned lengths[] = {1,  2,  3,  4,  5,  7,  8,  15, 16, 17,
                                       31, 32, 33, 47, 63, 64, 65, 97, 130};
    enum { FROM, FROM_INATOMIC, TO, CLEAR };
    for (int kind = FROM; kind <= CLEAR; kind++) {
        bool ok = true;
        for (unsigned n : lengths)
            for (unsigned b = 0; b <= n; b++)
                for (unsigned k = 0; k < (kind == CLEAR ? 1u : 4u); k++) {
                    unsigned long user = U_END - b;
                    u8 *kbuf = (kind == TO ? src : dst) + 4 + k;
                    unsigned long left;
                    if (kind == FROM || kind == FROM_INATOMIC) {
                        fill(dst, n + 12, 0xee);
                        left = kind == FROM ? copy_from_user(kbuf, (void *)user, n)
                                            : __copy_from_user_inatomic(kbuf, (void *)user, n);
                        for (unsigned i = 0; i < n; i++) {
                            u8 want = i < b ? pattern(4096 - b + i) : kind == FROM ? 0 : 0xee;
                            ok &= kbuf[i] == want;
                        }
                        ok &= kbuf[-1] == 0xee && kbuf[n] == 0xee;
                    } else {
                        fill(UK + 4096 - 140, 140, 0xee);
                        left = kind == TO ? copy_to_user((void *)user, kbuf, n)
                                          : clear_user((void *)user, n);
                        for (unsigned i = 0; i < b; i++)
                            ok &= UK[4096 - b + i] == (kind == TO ? kbuf[i] : 0);
                        ok &= UK[4096 - b - 1] == 0xee;
                    }
                    ok &= left == n - b;
                }
        CHECK(ok);
    }
}

void put_string(u8 *k, const char *s, bool terminate)
{
    while (*s)
        *k++ = (u8)*s++;
    if (terminate)
        *k = 0;
}

void strings()
{
    put_string(UK, "abcdef", true);
    char buf[16];
    fill((u8 *)buf, sizeof buf, 0xee);
    CHECK(strncpy_from_user(buf, (const char *)U, 3) == 3);
    CHECK(buf[0] == 'a' && buf[2] == 'c' && (u8)buf[3] == 0xee);
    CHECK(strncpy_from_user(buf, (const char *)U, 10) == 6);
    CHECK(buf[5] == 'f' && buf[6] == 0);
    CHECK(strncpy_from_user(buf, (const char *)0x80001000, 10) == -14);

    put_string(UK, "abc", true);
    CHECK(strnlen_user((const char *)U, 10) == 4);
    CHECK(strnlen_user((const char *)U, 3) == 4);
    CHECK(strnlen_user((const char *)U, 4) == 4);
    CHECK(strlen_user((const char *)U) == 4);
    CHECK(strnlen_user((const char *)0x80001000, 10) == 0);
    CHECK(strlen_user((const char *)0x80001000) == 0);

    // Unterminated up to the unmapped page: a fault.
    put_string(UK + 4093, "xyz", false);
    CHECK(strnlen_user((const char *)(U_END - 3), 100) == 0);
    CHECK(strncpy_from_user(buf, (const char *)(U_END - 3), 10) == -14);

    // Unterminated up to the end of user space: the scan stops there instead
    // of reading on into the kernel half.
    put_string(TOPK + 4094, "ab", false);
    unsigned f0 = faults();
    CHECK(strnlen_user((const char *)0x7ffffffe, 100) == 0);
    CHECK(strlen_user((const char *)0x7ffffffe) == 0);
    CHECK(strncpy_from_user(buf, (const char *)0x7ffffffe, 10) == -14);
    CHECK(faults() == f0);
    put_string(TOPK + 4093, "ab", true);
    CHECK(strnlen_user((const char *)0x7ffffffd, 100) == 3);
}

void single_accesses()
{
    u32 v = 123;
    CHECK(get_user(v, (const u32 *)U_END) == -14 && v == 0);
    CHECK(put_user(5u, (u32 *)U_END) == -14);
    CHECK(put_user(0x11223344u, (u32 *)U) == 0 && UK[0] == 0x44 && UK[3] == 0x11);
    CHECK(get_user(v, (const u32 *)U) == 0 && v == 0x11223344u);
    s8 sb;
    UK[8] = 0x80;
    CHECK(get_user(sb, (const s8 *)(U + 8)) == 0 && sb == -128);
    CHECK(get_user(v, (const u32 *)0x80000000) == -14 && v == 0);
}

u16 fold(u32 s)
{
    s = (s & 0xffff) + (s >> 16);
    s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

u16 reference_fold(const u8 *p, unsigned n)
{
    u32 s = 0;
    for (unsigned i = 0; i < n; i += 2)
        s += p[i] | (i + 1 < n ? p[i + 1] << 8 : 0);
    return fold(s);
}

void checksums()
{
    for (unsigned off = 0; off < 4; off++) {
        u8 *b = dst + off;
        b[0] = 1, b[1] = 2;
        CHECK(csum_partial(b, 2, 0) == 0x02010000u);
        b[0] = 0xff, b[1] = 0xff, b[2] = 1, b[3] = 0;
        CHECK(csum_partial(b, 4, 0) == 0x0001ffffu);
    }
    for (unsigned i = 0; i < sizeof src; i++)
        src[i] = pattern(i * 13);
    bool ok = true;
    for (unsigned n = 1; n <= 300; n++) {
        for (unsigned off = 0; off < 4; off++) {
            memcpy(dst + off, src, n);
            ok &= fold(csum_partial(dst + off, n, 0)) == reference_fold(src, n);
        }
    }
    CHECK(ok);
    CHECK(fold(csum_partial(src, 100, 0xffff)) == fold(reference_fold(src, 100) + 0xffffu));

    // Copy with checksum from user memory that faults after 10 bytes.
    for (unsigned i = 0; i < 10; i++)
        UK[4086 + i] = pattern(i);
    int err = 0;
    fill(dst, 32, 0xee);
    u32 s = __csum_partial_copy_from_user((void *)(U_END - 10), dst, 20, 0, &err);
    CHECK(err == -14);
    CHECK(fold(s) == reference_fold(UK + 4086, 10));
    CHECK(dst[9] == pattern(9) && dst[10] == 0 && dst[19] == 0 && dst[20] == 0xee);
    err = 0;
    CHECK(__csum_partial_copy_to_user(src, (void *)(U_END - 4), 8, 0, &err) == 0xffffffffu);
    CHECK(err == -14);
}

}  // namespace

extern "C" void run_tests(void)
{
    memcpy_table();
    memset_table();
    copy_from_user_faults();
    copy_to_user_faults();
    clear_user_faults();
    faults_at_every_position_and_alignment();
    strings();
    single_accesses();
    checksums();
}
