/* CRC-ITU-T (x^16 + x^12 + x^5 + 1), most significant bit first. */
#include <vexlo/crc-itu-t.h>

#include "table256.h"

namespace {

constexpr u16 crc_itu_t_entry(unsigned i)
{
    u16 c = i << 8;
    for (int k = 0; k < 8; k++)
        c = (c & 0x8000) ? (u16)((c << 1) ^ 0x1021) : (u16)(c << 1);
    return c;
}
static_assert(crc_itu_t_entry(1) == 0x1021 && crc_itu_t_entry(3) == 0x3063);

}  // namespace

extern "C" {

const u16 crc_itu_t_table[256] = {VX_TABLE256(crc_itu_t_entry)};

u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len)
{
    while (len--)
        crc = crc_itu_t_byte(crc, *buffer++);
    return crc;
}

}
