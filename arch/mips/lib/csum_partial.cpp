// Internet checksum partial sums (RFC 1071): 32-bit little-endian words
// added with end-around carry, not folded. The copying forms sum what they
// copied and report faults through the error pointer.
#include <asm/uaccess.h>
#include <vexlo/types.h>

namespace {

inline u32 add32(u32 a, u32 b)
{
    u32 s = a + b;
    return s + (s < a);
}

inline u32 le16(const u8 *p) { return p[0] | (u32)p[1] << 8; }
inline u32 le32(const u8 *p) { return le16(p) | le16(p + 2) << 16; }

// The last 0-3 bytes: a final halfword in bits 16-31 and a final odd byte
// in bits 0-7, as one addend.
inline u32 add_tail(u32 acc, const u8 *p, int len)
{
    u32 t = 0;
    if (len >= 2) {
        t = le16(p) << 16;
        p += 2;
        len -= 2;
    }
    if (len)
        t |= p[0];
    return len || t ? add32(acc, t) : acc;
}

}  // namespace

extern "C" {

u32 csum_partial(const void *buff, int len, u32 sum)
{
    const u8 *p = static_cast<const u8 *>(buff);
    u32 acc = 0;
    if (len <= 0)
        return sum;
    if (len < 8) {
        for (; len >= 4; p += 4, len -= 4)
            acc = add32(acc, le32(p));
        return add32(add_tail(acc, p, len), sum);
    }
    // Sum by the memory's own word alignment; a buffer that starts at an odd
    // address has every byte in the other lane of its halfword, which the
    // swap at the end puts right.
    bool odd = (unsigned long)p & 1;
    if (odd) {
        acc = (u32)p[0] << 8;
        p++;
        len--;
    }
    if (((unsigned long)p & 2) && len >= 2) {
        acc = add32(acc, le16(p) << 16);
        p += 2;
        len -= 2;
    }
    for (; len >= 4; p += 4, len -= 4)
        acc = add32(acc, *(const u32 *)p);
    acc = add_tail(acc, p, len);
    if (odd)
        acc = ((acc & 0x00ff00ffu) << 8) | ((acc >> 8) & 0x00ff00ffu);
    return add32(acc, sum);
}

u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum)
{
    memcpy(dst, src, len);
    return csum_partial(dst, len, sum);
}

// A source fault: the bytes before it are copied and summed, the rest of the
// destination is cleared, -14 goes to *err and the sum so far is returned.
u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err)
{
    unsigned long left = __copy_from_user(dst, src, len);
    if (left)
        *err = -14;
    return csum_partial(dst, len - (int)left, sum);
}

u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum, int *err)
{
    return __csum_partial_copy_from_user(src, dst, len, sum, err);
}

// A destination fault: -14 and the result 0xffffffff.
u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err)
{
    sum = csum_partial(src, len, sum);
    if (__copy_to_user(dst, src, len)) {
        *err = -14;
        return 0xffffffffu;
    }
    return sum;
}

}  // extern "C"
