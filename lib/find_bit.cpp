/* Searching bitmaps for set and clear bits. */
#include <vexlo/bitmap.h>

namespace {

constexpr unsigned W = BITMAP_WORD_BITS;

inline unsigned lowest_set(unsigned long w) { return __builtin_ctzl(w); }
inline unsigned highest_set(unsigned long w) { return W - 1 - __builtin_clzl(w); }

/* One search for both: invert is 0 for set bits, ~0 for clear bits. */
unsigned long find_next(const unsigned long *addr, unsigned long nbits, unsigned long start,
                        unsigned long invert)
{
    if (!nbits || start >= nbits)
        return nbits;
    // Walk by word pointer: the ID allocators search long runs of full
    // words here, and an index loop costs a shift and an add per word more.
    const unsigned long *p = addr + start / W;
    const unsigned long *const end = addr + (nbits + W - 1) / W;
    unsigned long tmp = (*p ^ invert) & BITMAP_FIRST_WORD_MASK(start);
    while (!tmp) {
        if (++p == end)
            return nbits;
        tmp = *p ^ invert;
    }
    unsigned long r = (unsigned long)(p - addr) * W + lowest_set(tmp);
    return r < nbits ? r : nbits;
}

}  // namespace

extern "C" {

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
    return find_next(addr, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset)
{
    return find_next(addr, size, offset, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
    if (size) {
        unsigned long val = BITMAP_LAST_WORD_MASK(size);
        unsigned long idx = (size - 1) / W;
        do {
            val &= addr[idx];
            if (val)
                return idx * W + highest_set(val);
            val = ~0UL;
        } while (idx--);
    }
    return size;
}

}
