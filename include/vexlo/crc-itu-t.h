/* CRC-ITU-T (CCITT polynomial 0x1021, most significant bit first); no
 * inversion of seed or result. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
extern const u16 crc_itu_t_table[256];
u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len);
__END_C

static inline u16 crc_itu_t_byte(u16 crc, const u8 data)
{
    return (crc << 8) ^ crc_itu_t_table[((crc >> 8) ^ data) & 0xff];
}
