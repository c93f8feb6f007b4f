/* CRC-16 (polynomial 0x8005, bit-reflected); no inversion of seed or result. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
extern const u16 crc16_table[256];
u16 crc16(u16 crc, const u8 *buffer, size_t len);
__END_C

static inline u16 crc16_byte(u16 crc, const u8 data)
{
    return (crc >> 8) ^ crc16_table[(crc ^ data) & 0xff];
}
