/* CRC-32 (IEEE 802.3) in both bit orders and CRC-32C (Castagnoli). None of
 * them inverts the seed or the result: callers pass the seed they want and
 * invert afterwards themselves. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define CRCPOLY_LE 0xedb88320u
#define CRC32C_POLY_LE 0x82f63b78u
#define CRCPOLY_BE 0x04c11db7u

__BEGIN_C
extern const u32 crc32table_le[8][256];
extern const u32 crc32ctable_le[8][256];
extern const u32 crc32table_be[8][256];

u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
u32 __crc32c_le(u32 crc, const unsigned char *p, size_t len);

/* The register after len zero bytes were fed from crc: with it the CRC of
 * A followed by B is crc32_le_shift(crc(A), len(B)) ^ crc(B from seed 0). */
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
u32 crc32_generic_shift(u32 crc, size_t len, u32 polynomial);
__END_C
