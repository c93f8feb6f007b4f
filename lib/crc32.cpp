/* CRC-32 and CRC-32C with slice-by-8 tables: eight bytes per step, after
 * aligning the buffer to a word. */
#include <vexlo/crc32.h>

#include "table256.h"

namespace {

/* Row 0 of the reflected tables: the register after shifting byte i. */
template <u32 Poly> constexpr u32 le_row0(unsigned i)
{
    u32 c = i;
    for (int k = 0; k < 8; k++)
        c = (c & 1) ? (c >> 1) ^ Poly : c >> 1;
    return c;
}

/* Row k: byte i followed by k zero bytes. */
template <u32 Poly> constexpr u32 le_row(unsigned k, unsigned i)
{
    if (k == 0)
        return le_row0<Poly>(i);
    u32 prev = le_row<Poly>(k - 1, i);
    return (prev >> 8) ^ le_row0<Poly>(prev & 0xff);
}

constexpr u32 swab32(u32 x)
{
    return (x >> 24) | ((x >> 8) & 0xff00) | ((x << 8) & 0xff0000) | (x << 24);
}

/* The most-significant-bit-first table, each word stored byte-swapped so the
 * same little-endian loop serves it. */
constexpr u32 be_row0_plain(unsigned i)
{
    u32 c = i << 24;
    for (int k = 0; k < 8; k++)
        c = (c & 0x80000000u) ? (c << 1) ^ CRCPOLY_BE : c << 1;
    return c;
}

constexpr u32 be_row(unsigned k, unsigned i)
{
    if (k == 0)
        return swab32(be_row0_plain(i));
    u32 prev = be_row(k - 1, i);
    return (prev >> 8) ^ swab32(be_row0_plain(prev & 0xff));
}

static_assert(le_row0<CRCPOLY_LE>(1) == 0x77073096 && le_row0<CRCPOLY_LE>(2) == 0xee0e612c);
static_assert(le_row0<CRC32C_POLY_LE>(1) == 0xf26b8303);
static_assert(be_row(0, 1) == 0xb71dc104 && be_row(0, 2) == 0x6e3b8209);

using table_t = u32[8][256];

inline u32 load_le32(const unsigned char *p)
{
    return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

u32 crc32_body(u32 crc, const unsigned char *buf, size_t len, const table_t &tab)
{
    while (len && ((uintptr_t)buf & 3)) {
        crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
        len--;
    }
    for (; len >= 8; len -= 8, buf += 8) {
        /* Aligned here, so the word reads are plain loads. */
        u32 q = crc ^ load_le32(buf);
        crc = tab[7][q & 0xff] ^ tab[6][(q >> 8) & 0xff] ^ tab[5][(q >> 16) & 0xff] ^
              tab[4][q >> 24];
        q = load_le32(buf + 4);
        crc ^= tab[3][q & 0xff] ^ tab[2][(q >> 8) & 0xff] ^ tab[1][(q >> 16) & 0xff] ^
               tab[0][q >> 24];
    }
    while (len--)
        crc = tab[0][(crc ^ *buf++) & 0xff] ^ (crc >> 8);
    return crc;
}

/* Product of two polynomials modulo the CRC polynomial, in the reflected
 * representation. */
u32 gf2_multiply(u32 x, u32 y, u32 modulus)
{
    u32 product = x & 1 ? y : 0;
    for (int i = 0; i < 31; i++) {
        product = (product >> 1) ^ (product & 1 ? modulus : 0);
        x >>= 1;
        product ^= x & 1 ? y : 0;
    }
    return product;
}

}  // namespace

#define ROWS(F) {{VX_TABLE256(F##0)}, {VX_TABLE256(F##1)}, {VX_TABLE256(F##2)}, {VX_TABLE256(F##3)}, \
                 {VX_TABLE256(F##4)}, {VX_TABLE256(F##5)}, {VX_TABLE256(F##6)}, {VX_TABLE256(F##7)}}
#define CRC_LE0(i) le_row<CRCPOLY_LE>(0, i)
#define CRC_LE1(i) le_row<CRCPOLY_LE>(1, i)
#define CRC_LE2(i) le_row<CRCPOLY_LE>(2, i)
#define CRC_LE3(i) le_row<CRCPOLY_LE>(3, i)
#define CRC_LE4(i) le_row<CRCPOLY_LE>(4, i)
#define CRC_LE5(i) le_row<CRCPOLY_LE>(5, i)
#define CRC_LE6(i) le_row<CRCPOLY_LE>(6, i)
#define CRC_LE7(i) le_row<CRCPOLY_LE>(7, i)
#define CRC_C0(i) le_row<CRC32C_POLY_LE>(0, i)
#define CRC_C1(i) le_row<CRC32C_POLY_LE>(1, i)
#define CRC_C2(i) le_row<CRC32C_POLY_LE>(2, i)
#define CRC_C3(i) le_row<CRC32C_POLY_LE>(3, i)
#define CRC_C4(i) le_row<CRC32C_POLY_LE>(4, i)
#define CRC_C5(i) le_row<CRC32C_POLY_LE>(5, i)
#define CRC_C6(i) le_row<CRC32C_POLY_LE>(6, i)
#define CRC_C7(i) le_row<CRC32C_POLY_LE>(7, i)
#define CRC_BE0(i) be_row(0, i)
#define CRC_BE1(i) be_row(1, i)
#define CRC_BE2(i) be_row(2, i)
#define CRC_BE3(i) be_row(3, i)
#define CRC_BE4(i) be_row(4, i)
#define CRC_BE5(i) be_row(5, i)
#define CRC_BE6(i) be_row(6, i)
#define CRC_BE7(i) be_row(7, i)

extern "C" {

const u32 crc32table_le[8][256] = ROWS(CRC_LE);
const u32 crc32ctable_le[8][256] = ROWS(CRC_C);
const u32 crc32table_be[8][256] = ROWS(CRC_BE);

u32 crc32_le(u32 crc, const unsigned char *p, size_t len)
{
    return crc32_body(crc, p, len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len)
{
    return crc32_body(crc, p, len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const unsigned char *p, size_t len)
{
    return swab32(crc32_body(swab32(crc), p, len, crc32table_be));
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial)
{
    for (size_t i = 0; i < 8 * (len & 3); i++)
        crc = (crc >> 1) ^ (crc & 1 ? polynomial : 0);
    len >>= 2;
    if (!len)
        return crc;
    /* power is x^(32 * 2^k) modulo the polynomial: one word of zeros, then
     * squared for each further bit of len. */
    u32 power = polynomial;
    for (;;) {
        if (len & 1)
            crc = gf2_multiply(crc, power, polynomial);
        len >>= 1;
        if (!len)
            break;
        power = gf2_multiply(power, power, polynomial);
    }
    return crc;
}

u32 crc32_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRCPOLY_LE); }
u32 __crc32c_le_shift(u32 crc, size_t len) { return crc32_generic_shift(crc, len, CRC32C_POLY_LE); }

}
