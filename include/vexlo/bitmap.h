/* Bitmaps of any length: arrays of unsigned long words, bit i in word
 * i / BITS_PER_LONG. Each operation is given the size in bits; bits of the
 * last word beyond it carry no meaning (the masked operations ignore them).
 *
 * The word-wise operations, runs, shifts and regions are plain accesses that
 * the caller serialises; the parsers, bitmap_remap, bitmap_onto and
 * bitmap_fold set bits atomically. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define BITMAP_WORD_BITS (8 * (unsigned)sizeof(unsigned long))
#define BITMAP_WORDS(nbits) (((nbits) + BITMAP_WORD_BITS - 1) / BITMAP_WORD_BITS)
#define BITMAP_FIRST_WORD_MASK(start) (~0UL << ((start) & (BITMAP_WORD_BITS - 1)))
#define BITMAP_LAST_WORD_MASK(nbits) (~0UL >> (-(nbits) & (BITMAP_WORD_BITS - 1)))
#define DECLARE_BITMAP(name, bits) unsigned long name[BITMAP_WORDS(bits)]

__BEGIN_C
int __bitmap_equal(const unsigned long *a, const unsigned long *b, unsigned int nbits);
void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits);
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
                          unsigned int nbits);
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
                         unsigned int nbits);
int __bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits);
void __bitmap_or(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                 unsigned int nbits);
void __bitmap_xor(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                  unsigned int nbits);
int __bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b,
                    unsigned int nbits);
int __bitmap_intersects(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_subset(const unsigned long *a, const unsigned long *b, unsigned int nbits);
int __bitmap_weight(const unsigned long *a, unsigned int nbits);

void bitmap_set(unsigned long *map, unsigned int start, int len);
void bitmap_clear(unsigned long *map, unsigned int start, int len);

/* First clear run of nr bits at or after start whose position + align_offset
 * is a multiple of align_mask + 1; a result above size means no room. */
unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset);

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order);
void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order);
int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order);

unsigned int bitmap_ord_to_pos(const unsigned long *bitmap, unsigned int ord, unsigned int nbits);
void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
                  const unsigned long *newmap, unsigned int nbits);
int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *newmap, int bits);
void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
                 unsigned int bits);
void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz,
                 unsigned int nbits);

/* Hexadecimal 32-bit chunks, most significant first, separated by commas:
 * 0, -22 (malformed), -79 (too many bits) or -14 (a fault reading user
 * text, is_user set). */
int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                   int nmaskbits);
/* A list of decimal numbers and ranges a-b: 0, -22 or -34 (out of range). */
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
                       int nmaskbits);
int bitmap_parselist(const char *bp, unsigned long *maskp, int nmaskbits);
/* The same over user text; -14 for a range outside the address limit. */
int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);
int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits);

/* Into a buffer at the start of a page: "%*pbl" (list) or "%*pb" and a
 * newline; the number of characters, newline included. */
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);

size_t memweight(const void *ptr, size_t bytes);

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size,
                                 unsigned long offset);
unsigned long find_last_bit(const unsigned long *addr, unsigned long size);
__END_C

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}
static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}
static inline unsigned long bitmap_find_next_zero_area(unsigned long *map, unsigned long size,
                                                       unsigned long start, unsigned int nr,
                                                       unsigned long align_mask)
{
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

#define for_each_set_bit(bit, addr, size)                                 \
    for ((bit) = find_first_bit((addr), (size)); (bit) < (size);          \
         (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                               \
    for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size);     \
         (bit) = find_next_zero_bit((addr), (size), (bit) + 1))
