/* CRC-16 (x^16 + x^15 + x^2 + 1), least significant bit first. */
#include <vexlo/crc16.h>

#include "table256.h"

namespace {

constexpr u16 crc16_entry(unsigned i)
{
    u16 c = i;
    for (int k = 0; k < 8; k++)
        c = (c & 1) ? (c >> 1) ^ 0xa001 : c >> 1;
    return c;
}
static_assert(crc16_entry(1) == 0xc0c1 && crc16_entry(3) == 0x0140);

}  // namespace

extern "C" {

const u16 crc16_table[256] = {VX_TABLE256(crc16_entry)};

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = crc16_byte(crc, *buffer++);
    return crc;
}

}
