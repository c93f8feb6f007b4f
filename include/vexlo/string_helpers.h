/* Human-readable sizes and C-style escaping of byte strings. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

enum string_size_units {
    STRING_UNITS_10 = 0, /* powers of 1000: kB, MB, ... */
    STRING_UNITS_2 = 1,  /* powers of 1024: KiB, MiB, ... */
};

#define UNESCAPE_SPACE 0x01
#define UNESCAPE_OCTAL 0x02
#define UNESCAPE_HEX 0x04
#define UNESCAPE_SPECIAL 0x08
#define UNESCAPE_ANY (UNESCAPE_SPACE | UNESCAPE_OCTAL | UNESCAPE_HEX | UNESCAPE_SPECIAL)

#define ESCAPE_SPACE 0x01
#define ESCAPE_SPECIAL 0x02
#define ESCAPE_NULL 0x04
#define ESCAPE_OCTAL 0x08
#define ESCAPE_ANY (ESCAPE_SPACE | ESCAPE_OCTAL | ESCAPE_SPECIAL | ESCAPE_NULL)
#define ESCAPE_NP 0x10
#define ESCAPE_ANY_NP (ESCAPE_ANY | ESCAPE_NP)
#define ESCAPE_HEX 0x20

__BEGIN_C
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only);
__END_C

static inline int string_unescape_inplace(char *buf, unsigned int flags)
{
    return string_unescape(buf, buf, 0, flags);
}
