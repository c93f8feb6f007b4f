/* Character classes of the kernel's text helpers: one 256-entry table,
 * Latin-1 aware, shared by the formatter, the parsers and the escapes. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define _U 0x01  /* upper-case letter */
#define _L 0x02  /* lower-case letter */
#define _D 0x04  /* digit */
#define _C 0x08  /* control */
#define _P 0x10  /* punctuation */
#define _S 0x20  /* white space */
#define _X 0x40  /* hexadecimal letter */
#define _SP 0x80 /* hard space */

__BEGIN_C
extern const unsigned char _ctype[256];
__END_C

#define __ismask(x) (_ctype[(int)(unsigned char)(x)])

static inline int isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline int isdigit(int c) { return '0' <= c && c <= '9'; }
static inline int isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _L) != 0; }
static inline int isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
static inline int isascii(int c) { return ((unsigned char)c) <= 0x7f; }

static inline unsigned char __tolower(unsigned char c)
{
    if (isupper(c))
        c += 'a' - 'A';
    return c;
}
static inline unsigned char __toupper(unsigned char c)
{
    if (islower(c))
        c -= 'a' - 'A';
    return c;
}
#define tolower(c) __tolower(c)
#define toupper(c) __toupper(c)

/* Folds an ASCII letter to lower case by setting bit 5; used where the
 * caller only needs to compare against lower-case letters. */
static inline char _tolower(const char c) { return c | 0x20; }
