/* Bitmap operations: word-wise logic, runs, shifts, aligned areas and
 * regions, remapping between sets, and the text parsers. */
#include <vexlo/bitmap.h>
#include <vexlo/errno.h>
#include <vexlo/kernel.h>

#ifdef VEXLO_HOST
namespace {
inline void set_bit(unsigned long nr, unsigned long *addr)
{
    __atomic_fetch_or(&addr[nr / BITMAP_WORD_BITS], 1UL << (nr % BITMAP_WORD_BITS),
                      __ATOMIC_RELAXED);
}
}  // namespace
#else
#include <asm/uaccess.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#endif

namespace {

constexpr unsigned W = BITMAP_WORD_BITS;

inline bool test_bit_in(unsigned long nr, const unsigned long *addr)
{
    return (addr[nr / W] >> (nr % W)) & 1;
}

inline void clear_all(unsigned long *dst, unsigned nbits)
{
    for (unsigned k = 0; k < BITMAP_WORDS(nbits); k++)
        dst[k] = 0;
}

inline unsigned popcount(unsigned long w) { return __builtin_popcountl(w); }

}  // namespace

extern "C" {

int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    unsigned k, lim = nbits / W;
    for (k = 0; k < lim; k++)
        if (a[k] != b[k])
            return 0;
    if (nbits % W)
        if ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return 0;
    return 1;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
    for (unsigned k = 0; k < BITMAP_WORDS(nbits); k++)
        dst[k] = ~src[k];
}

void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned shift,
                          unsigned nbits)
{
    unsigned k, lim = BITMAP_WORDS(nbits);
    unsigned off = shift / W, rem = shift % W;
    unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
    for (k = 0; off + k < lim; ++k) {
        unsigned long upper, lower;
        /* The source's last word counts only up to nbits. */
        if (!rem || off + k + 1 >= lim) {
            upper = 0;
        } else {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= (W - rem);
        }
        lower = src[off + k];
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    for (; k < lim; k++)
        dst[k] = 0;
}

void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits)
{
    int k;
    unsigned lim = BITMAP_WORDS(nbits);
    unsigned off = shift / W, rem = shift % W;
    if (off >= lim) {
        clear_all(dst, nbits);
        return;
    }
    for (k = lim - off - 1; k >= 0; --k) {
        unsigned long upper, lower;
        if (rem && k > 0)
            lower = src[k - 1] >> (W - rem);
        else
            lower = 0;
        upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    for (unsigned j = 0; j < off; j++)
        dst[j] = 0;
}

int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits)
{
    unsigned k, lim = nbits / W;
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    if (nbits % W)
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits)
{
    for (unsigned k = 0; k < BITMAP_WORDS(nbits); k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits)
{
    for (unsigned k = 0; k < BITMAP_WORDS(nbits); k++)
        dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                    unsigned int nbits)
{
    unsigned k, lim = nbits / W;
    unsigned long result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (nbits % W)
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    unsigned k, lim = nbits / W;
    for (k = 0; k < lim; k++)
        if (a[k] & b[k])
            return 1;
    if (nbits % W)
        if ((a[k] & b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return 1;
    return 0;
}

int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
    unsigned k, lim = nbits / W;
    for (k = 0; k < lim; k++)
        if (a[k] & ~b[k])
            return 0;
    if (nbits % W)
        if ((a[k] & ~b[k]) & BITMAP_LAST_WORD_MASK(nbits))
            return 0;
    return 1;
}

int __bitmap_weight(const unsigned long *a, unsigned int nbits)
{
    unsigned k, lim = nbits / W;
    int w = 0;
    for (k = 0; k < lim; k++)
        w += popcount(a[k]);
    if (nbits % W)
        w += popcount(a[k] & BITMAP_LAST_WORD_MASK(nbits));
    return w;
}

void bitmap_set(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + start / W;
    const unsigned size = start + len;
    int bits_to_set = W - (start % W);
    unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);
    while (len - bits_to_set >= 0) {
        *p |= mask_to_set;
        len -= bits_to_set;
        bits_to_set = W;
        mask_to_set = ~0UL;
        p++;
    }
    if (len) {
        mask_to_set &= BITMAP_LAST_WORD_MASK(size);
        *p |= mask_to_set;
    }
}

void bitmap_clear(unsigned long *map, unsigned int start, int len)
{
    unsigned long *p = map + start / W;
    const unsigned size = start + len;
    int bits_to_clear = W - (start % W);
    unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);
    while (len - bits_to_clear >= 0) {
        *p &= ~mask_to_clear;
        len -= bits_to_clear;
        bits_to_clear = W;
        mask_to_clear = ~0UL;
        p++;
    }
    if (len) {
        mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
        *p &= ~mask_to_clear;
    }
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        if (end > size)
            return end;
        unsigned long i = find_next_bit(map, end, index);
        if (i < end) {
            start = i + 1;
            continue;
        }
        return index;
    }
}

}  // extern "C"

namespace {

enum region_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

/* Tests, takes or releases the region of 2^order bits at pos. */
int bitmap_region_op(unsigned long *bitmap, unsigned pos, int order, region_op op)
{
    int nbits = 1 << order;
    int index = pos / W;
    int offset = pos - index * W;
    int nlongs_reg = BITMAP_WORDS((unsigned)nbits);
    int nbitsinlong = nbits < (int)W ? nbits : (int)W;
    unsigned long mask = (1UL << (nbitsinlong - 1));
    mask += mask - 1;
    mask <<= offset;

    switch (op) {
    case REG_OP_ISFREE:
        for (int i = 0; i < nlongs_reg; i++)
            if (bitmap[index + i] & mask)
                return 0;
        return 1;
    case REG_OP_ALLOC:
        for (int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] |= mask;
        break;
    case REG_OP_RELEASE:
        for (int i = 0; i < nlongs_reg; i++)
            bitmap[index + i] &= ~mask;
        break;
    }
    return 0;
}

/* The ordinal of pos among the set bits of buf, or -1 when it is not set. */
int bitmap_pos_to_ord(const unsigned long *buf, unsigned pos, unsigned nbits)
{
    if (pos >= nbits || !test_bit_in(pos, buf))
        return -1;
    return __bitmap_weight(buf, pos);
}

}  // namespace

extern "C" {

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
    for (unsigned pos = 0; pos + (1U << order) <= bits; pos += 1U << order) {
        if (!bitmap_region_op(bitmap, pos, order, REG_OP_ISFREE))
            continue;
        bitmap_region_op(bitmap, pos, order, REG_OP_ALLOC);
        return pos;
    }
    return -ENOMEM;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
    bitmap_region_op(bitmap, pos, order, REG_OP_RELEASE);
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
    if (!bitmap_region_op(bitmap, pos, order, REG_OP_ISFREE))
        return -EBUSY;
    bitmap_region_op(bitmap, pos, order, REG_OP_ALLOC);
    return 0;
}

unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
    unsigned pos;
    for (pos = find_first_bit(buf, nbits); pos < nbits && ord;
         pos = find_next_bit(buf, nbits, pos + 1))
        ord--;
    return pos;
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *newmap, unsigned int nbits)
{
    if (dst == src)
        return;
    clear_all(dst, nbits);
    unsigned w = __bitmap_weight(newmap, nbits);
    unsigned oldbit;
    for_each_set_bit(oldbit, src, nbits) {
        int n = bitmap_pos_to_ord(old, oldbit, nbits);
        if (n < 0 || w == 0)
            set_bit(oldbit, dst);
        else
            set_bit(bitmap_ord_to_pos(newmap, n % w, nbits), dst);
    }
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newmap, int bits)
{
    int w = __bitmap_weight(newmap, bits);
    int n = bitmap_pos_to_ord(old, oldbit, bits);
    if (n < 0 || w == 0)
        return oldbit;
    return bitmap_ord_to_pos(newmap, n % w, bits);
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int bits)
{
    if (dst == orig)
        return;
    clear_all(dst, bits);
    /* m is the ordinal of n among the set bits of relmap. */
    unsigned m = 0, n;
    for_each_set_bit(n, relmap, bits) {
        if (test_bit_in(m, orig))
            set_bit(n, dst);
        m++;
    }
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
                 unsigned int nbits)
{
    if (sz == 0 || dst == orig)
        return;
    clear_all(dst, nbits);
    unsigned oldbit;
    for_each_set_bit(oldbit, orig, nbits)
        set_bit(oldbit % sz, dst);
}

}  // extern "C"

namespace {

inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c |= 0x20;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// One character of the text, from kernel or user memory; false on a fault.
inline bool next_char(const char *&buf, int is_user, int &c)
{
    if (is_user) {
#ifdef VEXLO_HOST
        return false;
#else
        char ch;
        if (__get_user(ch, buf))
            return false;
        buf++;
        c = ch;
        return true;
#endif
    }
    c = *buf++;
    return true;
}

}  // namespace

extern "C" {

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits)
{
    int c, old_c, totaldigits, ndigits, nchunks, nbits;
    u32 chunk;

    clear_all(maskp, nmaskbits);
    nchunks = nbits = totaldigits = c = 0;
    do {
        chunk = 0;
        ndigits = totaldigits;
        /* One chunk: up to a comma, a NUL or the end of the text. */
        while (buflen) {
            old_c = c;
            if (!next_char(buf, is_user, c))
                return -EFAULT;
            buflen--;
            if (is_space(c))
                continue;
            /* White space between digits ends the text; anything but a
             * NUL after it is an error. */
            if (totaldigits && c && is_space(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            int v = hex_digit(c);
            if (v < 0)
                return -EINVAL;
            if (chunk & ~((1UL << (32 - 4)) - 1))
                return -EOVERFLOW;
            chunk = (chunk << 4) | v;
            totaldigits++;
        }
        if (ndigits == totaldigits)
            return -EINVAL;
        if (nchunks == 0 && chunk == 0)
            continue;

        __bitmap_shift_left(maskp, maskp, 32, nmaskbits);
        maskp[0] |= chunk;
        nchunks++;
        nbits += (nchunks == 1) ? 32 - __builtin_clz(chunk) : 32;
        if (nbits > nmaskbits)
            return -EOVERFLOW;
    } while (buflen && c == ',');
    return 0;
}

int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                       int nmaskbits)
{
    unsigned a, b;
    int c, old_c, totaldigits;
    bool exp_digit, in_range;

    totaldigits = c = 0;
    clear_all(maskp, nmaskbits);
    do {
        exp_digit = true;
        in_range = false;
        a = b = 0;
        /* One item: a number or a range a-b. */
        while (buflen) {
            old_c = c;
            if (!next_char(buf, is_user, c))
                return -EFAULT;
            buflen--;
            if (is_space(c))
                continue;
            if (totaldigits && c && is_space(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (c == '-') {
                if (exp_digit || in_range)
                    return -EINVAL;
                b = 0;
                in_range = true;
                exp_digit = true;
                continue;
            }
            if (c < '0' || c > '9')
                return -EINVAL;
            b = b * 10 + (c - '0');
            if (!in_range)
                a = b;
            exp_digit = false;
            totaldigits++;
        }
        if (!(a <= b))
            return -EINVAL;
        if (b >= (unsigned)nmaskbits)
            return -ERANGE;
        if (!exp_digit) {
            while (a <= b) {
                set_bit(a, maskp);
                a++;
            }
        }
    } while (buflen && c == ',');
    return 0;
}

int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits)
{
    unsigned len = 0;
    while (bp[len] && bp[len] != '\n')
        len++;
    return __bitmap_parselist(bp, len, 0, maskp, nmaskbits);
}

#ifndef VEXLO_HOST
int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
    if (!access_ok(VERIFY_READ, ubuf, ulen))
        return -EFAULT;
    return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
    if (!access_ok(VERIFY_READ, ubuf, ulen))
        return -EFAULT;
    return __bitmap_parselist(ubuf, ulen, 1, maskp, nmaskbits);
}
#endif

size_t memweight(const void *ptr, size_t bytes)
{
    size_t ret = 0;
    const unsigned char *bitmap = static_cast<const unsigned char *>(ptr);

    for (; bytes > 0 && ((uintptr_t)bitmap) % sizeof(long); bytes--, bitmap++)
        ret += popcount(*bitmap);

    size_t longs = bytes / sizeof(long);
    if (longs) {
        /* __bitmap_weight counts at most INT_MAX bits. */
        const unsigned long *words = reinterpret_cast<const unsigned long *>(bitmap);
        while (longs) {
            size_t chunk = longs < 0x3ffffff / 2 ? longs : 0x3ffffff / 2;
            ret += __bitmap_weight(words, chunk * W);
            words += chunk;
            longs -= chunk;
            bytes -= chunk * sizeof(long);
            bitmap += chunk * sizeof(long);
        }
    }
    for (; bytes > 0; bytes--, bitmap++)
        ret += popcount(*bitmap);
    return ret;
}

}  // extern "C"
