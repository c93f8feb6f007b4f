/* Bob Jenkins' lookup3 hash: the block mix and final mix, and the keyed
 * hash of one or three 32-bit words. */
#pragma once

#include <vexlo/types.h>

/* Its own rotate: the hash is also built into host-side tests, where the
 * kernel's bit operations clash with the C library's. */
static inline u32 jhash_rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

#define JHASH_INITVAL 0xdeadbeefu

static inline void __jhash_mix(u32 &a, u32 &b, u32 &c)
{
    a -= c; a ^= jhash_rol32(c, 4);  c += b;
    b -= a; b ^= jhash_rol32(a, 6);  a += c;
    c -= b; c ^= jhash_rol32(b, 8);  b += a;
    a -= c; a ^= jhash_rol32(c, 16); c += b;
    b -= a; b ^= jhash_rol32(a, 19); a += c;
    c -= b; c ^= jhash_rol32(b, 4);  b += a;
}

static inline void __jhash_final(u32 &a, u32 &b, u32 &c)
{
    c ^= b; c -= jhash_rol32(b, 14);
    a ^= c; a -= jhash_rol32(c, 11);
    b ^= a; b -= jhash_rol32(a, 25);
    c ^= b; c -= jhash_rol32(b, 16);
    a ^= c; a -= jhash_rol32(c, 4);
    b ^= a; b -= jhash_rol32(a, 14);
    c ^= b; c -= jhash_rol32(b, 24);
}

static inline u32 __jhash_nwords(u32 a, u32 b, u32 c, u32 initval)
{
    a += initval;
    b += initval;
    c += initval;
    __jhash_final(a, b, c);
    return c;
}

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
