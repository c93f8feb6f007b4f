/* Text helpers: sizes for people, C-style escapes, sysfs-friendly
 * comparisons and trimming, switches and hardware addresses. */
#include <vexlo/ctype.h>
#include <vexlo/errno.h>
#include <vexlo/hexdump.h>
#include <vexlo/kernel.h>
#include <vexlo/math64.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/string_helpers.h>

extern "C" {

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
    static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
    static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB",
                                          "YiB"};
    static const char *const *const units_str[] = {units_10, units_2};
    static const unsigned int divisor[] = {1000, 1024};
    static const unsigned int rounding[] = {500, 50, 5};
    int i = 0, j;
    u32 remainder = 0, sf_cap;
    char tmp[8];
    const char *unit;

    tmp[0] = '\0';
    if (blk_size == 0)
        size = 0;
    if (size == 0)
        goto out;

    /* Bring both factors below 2^32 so their product fits 64 bits. */
    while (blk_size >> 32) {
        do_div(blk_size, divisor[units]);
        i++;
    }
    while (size >> 32) {
        do_div(size, divisor[units]);
        i++;
    }
    size *= blk_size;

    while (size >= divisor[units]) {
        remainder = do_div(size, divisor[units]);
        i++;
    }

    /* Three significant figures: two fraction digits below 10, one below
     * 100, none above. */
    sf_cap = (u32)size;
    for (j = 0; sf_cap * 10 < 1000; j++)
        sf_cap *= 10;

    if (units == STRING_UNITS_2) {
        remainder *= 1000;
        remainder >>= 10;
    }
    remainder += rounding[j];
    if (remainder >= 1000) {
        remainder -= 1000;
        size += 1;
    }
    if (j) {
        snprintf(tmp, sizeof(tmp), ".%03u", remainder);
        tmp[j + 1] = '\0';
    }

out:
    if (i >= (int)ARRAY_SIZE(units_2))
        unit = "UNK";
    else
        unit = units_str[units][i];
    snprintf(buf, len, "%u%s %s", (u32)size, tmp, unit);
}

namespace {

inline bool isodigit_char(char c) { return c >= '0' && c <= '7'; }

bool unescape_space(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    switch (*q) {
    case 'n':
        *p = '\n';
        break;
    case 'r':
        *p = '\r';
        break;
    case 't':
        *p = '\t';
        break;
    case 'v':
        *p = '\v';
        break;
    case 'f':
        *p = '\f';
        break;
    default:
        return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

bool unescape_octal(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    u8 num;
    if (!isodigit_char(*q))
        return false;
    num = (u8)(*q++ & 7);
    while (num < 32 && isodigit_char(*q) && (q - *src < 3)) {
        num <<= 3;
        num += *q++ & 7;
    }
    *p = (char)num;
    *dst += 1;
    *src = q;
    return true;
}

bool unescape_hex(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    int digit;
    u8 num;
    if (*q++ != 'x')
        return false;
    num = (u8)(digit = hex_to_bin(*q++));
    if (digit < 0)
        return false;
    digit = hex_to_bin(*q);
    if (digit >= 0) {
        q++;
        num = (u8)((num << 4) | digit);
    }
    *p = (char)num;
    *dst += 1;
    *src = q;
    return true;
}

bool unescape_special(char **src, char **dst)
{
    char *p = *dst, *q = *src;
    switch (*q) {
    case '\"':
        *p = '\"';
        break;
    case '\\':
        *p = '\\';
        break;
    case 'a':
        *p = '\a';
        break;
    case 'e':
        *p = '\e';
        break;
    default:
        return false;
    }
    *dst += 1;
    *src += 1;
    return true;
}

}  // namespace

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
    char *out = dst;

    while (*src && --size) {
        if (src[0] == '\\' && src[1] != '\0' && size > 1) {
            src++;
            size--;
            if (flags & UNESCAPE_SPACE && unescape_space(&src, &out))
                continue;
            if (flags & UNESCAPE_OCTAL && unescape_octal(&src, &out))
                continue;
            if (flags & UNESCAPE_HEX && unescape_hex(&src, &out))
                continue;
            if (flags & UNESCAPE_SPECIAL && unescape_special(&src, &out))
                continue;
            *out++ = '\\';
        }
        *out++ = *src++;
    }
    *out = '\0';
    return (int)(out - dst);
}

namespace {

struct escape_out {
    char *p;
    char *end;
    void put(char c)
    {
        if (p < end)
            *p = c;
        ++p;
    }
};

bool escape_space(unsigned char c, escape_out &o)
{
    char to;
    switch (c) {
    case '\n':
        to = 'n';
        break;
    case '\r':
        to = 'r';
        break;
    case '\t':
        to = 't';
        break;
    case '\v':
        to = 'v';
        break;
    case '\f':
        to = 'f';
        break;
    default:
        return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_special(unsigned char c, escape_out &o)
{
    char to;
    switch (c) {
    case '\\':
        to = '\\';
        break;
    case '\a':
        to = 'a';
        break;
    case '\e':
        to = 'e';
        break;
    default:
        return false;
    }
    o.put('\\');
    o.put(to);
    return true;
}

bool escape_null(unsigned char c, escape_out &o)
{
    if (c)
        return false;
    o.put('\\');
    o.put('0');
    return true;
}

void escape_octal(unsigned char c, escape_out &o)
{
    o.put('\\');
    o.put((char)(((c >> 6) & 0x07) + '0'));
    o.put((char)(((c >> 3) & 0x07) + '0'));
    o.put((char)(((c >> 0) & 0x07) + '0'));
}

void escape_hex(unsigned char c, escape_out &o)
{
    o.put('\\');
    o.put('x');
    o.put(hex_asc_hi(c));
    o.put(hex_asc_lo(c));
}

}  // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
                      const char *only)
{
    escape_out o = {dst, dst + osz};
    bool is_dict = only && *only;

    while (isz--) {
        unsigned char c = (unsigned char)*src++;
        /* Candidates: bytes of the given set, or all bytes; with ESCAPE_NP
         * printable bytes stay as they are. */
        if ((flags & ESCAPE_NP && isprint(c)) || (is_dict && !strchr(only, c))) {
            /* copied as is */
        } else {
            if (flags & ESCAPE_SPACE && escape_space(c, o))
                continue;
            if (flags & ESCAPE_SPECIAL && escape_special(c, o))
                continue;
            if (flags & ESCAPE_NULL && escape_null(c, o))
                continue;
            if (flags & ESCAPE_OCTAL) {
                escape_octal(c, o);
                continue;
            }
            if (flags & ESCAPE_HEX) {
                escape_hex(c, o);
                continue;
            }
        }
        o.put((char)c);
    }
    return (int)(o.p - dst);
}

char *skip_spaces(const char *str)
{
    while (isspace(*str))
        ++str;
    return const_cast<char *>(str);
}

char *strim(char *s)
{
    size_t size = strlen(s);
    if (!size)
        return s;
    char *end = s + size - 1;
    while (end >= s && isspace(*end))
        end--;
    *(end + 1) = '\0';
    return skip_spaces(s);
}

bool sysfs_streq(const char *s1, const char *s2)
{
    while (*s1 && *s1 == *s2) {
        s1++;
        s2++;
    }
    if (*s1 == *s2)
        return true;
    if (!*s1 && *s2 == '\n' && !s2[1])
        return true;
    if (*s1 == '\n' && !s1[1] && !*s2)
        return true;
    return false;
}

int strtobool(const char *s, bool *res)
{
    switch (s[0]) {
    case 'y':
    case 'Y':
    case '1':
        *res = true;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *res = false;
        return 0;
    default:
        return -EINVAL;
    }
}

bool mac_pton(const char *s, u8 *mac)
{
    /* "xx:xx:xx:xx:xx:xx": six pairs, single colons; the rest is ignored. */
    if (strnlen(s, 17) < 17)
        return false;
    for (int i = 0; i < 6; i++) {
        if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
            return false;
        if (i != 5 && s[i * 3 + 2] != ':')
            return false;
    }
    for (int i = 0; i < 6; i++)
        mac[i] = (u8)((hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]));
    return true;
}

}  // extern "C"
