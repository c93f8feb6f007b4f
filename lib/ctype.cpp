/* The character-class table. */
#include <vexlo/ctype.h>

namespace {
constexpr unsigned char classify(unsigned c)
{
    unsigned char m = 0;
    if ((c >= 0x41 && c <= 0x5a) || (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xde))
        m |= _U;
    if ((c >= 0x61 && c <= 0x7a) || (c >= 0xdf && c <= 0xf6) || c >= 0xf8)
        m |= _L;
    if (c >= 0x30 && c <= 0x39)
        m |= _D;
    if (c <= 0x1f || c == 0x7f)
        m |= _C;
    if ((c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
        (c >= 0x7b && c <= 0x7e) || (c >= 0xa1 && c <= 0xbf) || c == 0xd7 || c == 0xf7)
        m |= _P;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0)
        m |= _S;
    if ((c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66))
        m |= _X;
    if (c == 0x20 || c == 0xa0)
        m |= _SP;
    return m;
}

struct ctype_table {
    unsigned char v[256];
    constexpr ctype_table() : v()
    {
        for (unsigned i = 0; i < 256; i++)
            v[i] = classify(i);
    }
};
constexpr ctype_table table;
}  // namespace

/* Built at compile time; the array itself is plain read-only data. */
extern "C" {
#define C8(i) table.v[i], table.v[i + 1], table.v[i + 2], table.v[i + 3], \
              table.v[i + 4], table.v[i + 5], table.v[i + 6], table.v[i + 7]
#define C32(i) C8(i), C8(i + 8), C8(i + 16), C8(i + 24)
const unsigned char _ctype[256] = {C32(0), C32(32), C32(64), C32(96),
                                   C32(128), C32(160), C32(192), C32(224)};
}
