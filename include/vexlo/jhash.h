/* Bob Jenkins' lookup3 hash for one to three 32-bit words: cheap, well
 * mixed, and keyed by an initial value. */
#pragma once

#include <vexlo/types.h>

static inline u32 jhash_rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

static inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval)
{
    a += initval;
    b += initval;
    c += initval;
    c ^= b; c -= jhash_rol32(b, 14);
    a ^= c; a -= jhash_rol32(c, 11);
    b ^= a; b -= jhash_rol32(a, 25);
    c ^= b; c -= jhash_rol32(b, 16);
    a ^= c; a -= jhash_rol32(c, 4);
    b ^= a; b -= jhash_rol32(a, 14);
    c ^= b; c -= jhash_rol32(b, 24);
    return c;
}

#define JHASH_INITVAL 0xdeadbeefu

static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
    return __jhash_nwords(a, b, c, initval + JHASH_INITVAL + (3u << 2));
}
static inline u32 jhash_2words(u32 a, u32 b, u32 initval)
{
    return __jhash_nwords(a, b, 0, initval + JHASH_INITVAL + (2u << 2));
}
static inline u32 jhash_1word(u32 a, u32 initval)
{
    return __jhash_nwords(a, 0, 0, initval + JHASH_INITVAL + (1u << 2));
}
