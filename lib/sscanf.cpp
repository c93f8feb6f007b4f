/* Lenient number parsing and formatted input: they never fail, they stop
 * at the first character that does not fit. */
#include <vexlo/ctype.h>
#include <vexlo/kernel.h>
#include <vexlo/kstrtox.h>
#include <vexlo/math64.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
    unsigned long long result;
    unsigned int rv;

    cp = _parse_integer_fixup_radix(cp, &base);
    rv = _parse_integer(cp, base, &result);
    /* Overflow wraps and is not reported. */
    cp += (rv & ~KSTRTOX_OVERFLOW);
    if (endp)
        *endp = const_cast<char *>(cp);
    return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    return (unsigned long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -(long)simple_strtoul(cp + 1, endp, base);
    return (long)simple_strtoul(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -(long long)simple_strtoull(cp + 1, endp, base);
    return (long long)simple_strtoull(cp, endp, base);
}

int vsscanf(const char *buf, const char *fmt, va_list args)
{
    const char *str = buf;
    char *next;
    char digit;
    int num = 0;
    u8 qualifier;
    unsigned int base;
    union {
        long long s;
        unsigned long long u;
    } val;
    s16 field_width;
    bool is_sign;

    while (*fmt) {
        /* White space in the format matches any amount of it, even none. */
        if (isspace(*fmt)) {
            fmt = skip_spaces(++fmt);
            str = skip_spaces(str);
        }

        /* Other literal characters must match exactly. */
        if (*fmt != '%' && *fmt) {
            if (*fmt++ != *str++)
                break;
            continue;
        }
        if (!*fmt)
            break;
        ++fmt;

        /* "%*" skips one input word. */
        if (*fmt == '*') {
            if (!*str)
                break;
            while (!isspace(*fmt) && *fmt != '%' && *fmt)
                fmt++;
            while (!isspace(*str) && *str)
                str++;
            continue;
        }

        field_width = -1;
        if (isdigit(*fmt)) {
            int w = 0;
            const char *f = fmt;
            do {
                w = w * 10 + (*f++ - '0');
            } while (isdigit(*f));
            fmt = f;
            field_width = (s16)w;
            if (field_width <= 0)
                break;
        }

        qualifier = 0xff;
        if (*fmt == 'h' || _tolower(*fmt) == 'l' || _tolower(*fmt) == 'z') {
            qualifier = (u8)*fmt++;
            if (unlikely(qualifier == *fmt)) {
                if (qualifier == 'h') {
                    qualifier = 'H';
                    fmt++;
                } else if (qualifier == 'l') {
                    qualifier = 'L';
                    fmt++;
                }
            }
        }

        if (!*fmt)
            break;

        if (*fmt == 'n') {
            /* Works even at the end of the input; not counted. */
            *va_arg(args, int *) = (int)(str - buf);
            ++fmt;
            continue;
        }

        if (!*str)
            break;

        base = 10;
        is_sign = false;

        switch (*fmt++) {
        case 'c': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 1;
            do {
                *s++ = *str++;
            } while (--field_width > 0 && *str);
            num++;
        }
            continue;
        case 's': {
            char *s = va_arg(args, char *);
            if (field_width == -1)
                field_width = 0x7fff;
            str = skip_spaces(str);
            while (*str && !isspace(*str) && field_width--)
                *s++ = *str++;
            *s = '\0';
            num++;
        }
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            /* fall through */
        case 'd':
            is_sign = true;
            /* fall through */
        case 'u':
            break;
        case '%':
            if (*str++ != '%')
                return num;
            continue;
        default:
            return num;
        }

        str = skip_spaces(str);

        digit = *str;
        if (is_sign && digit == '-')
            digit = *(str + 1);

        if (!digit || (base == 16 && !isxdigit(digit)) ||
            (base == 10 && !isdigit(digit)) ||
            (base == 8 && (!isdigit(digit) || digit > '7')) ||
            (base == 0 && !isdigit(digit)))
            break;

        if (is_sign)
            val.s = qualifier != 'L' ? (long long)simple_strtol(str, &next, base)
                                     : simple_strtoll(str, &next, base);
        else
            val.u = qualifier != 'L' ? (unsigned long long)simple_strtoul(str, &next, base)
                                     : simple_strtoull(str, &next, base);

        if (field_width > 0 && next - str > field_width) {
            /* Drop the digits beyond the width: divide once per extra
             * character and give those characters back. */
            if (base == 0)
                _parse_integer_fixup_radix(str, &base);
            while (next - str > field_width) {
                if (is_sign) {
                    s32 rem;
                    val.s = div_s64_rem(val.s, (s32)base, &rem);
                } else {
                    u64 q = val.u;
                    __div64_32_fast(&q, base);
                    val.u = q;
                }
                --next;
            }
        }

        switch (qualifier) {
        case 'H':
            if (is_sign)
                *va_arg(args, signed char *) = (signed char)val.s;
            else
                *va_arg(args, unsigned char *) = (unsigned char)val.u;
            break;
        case 'h':
            if (is_sign)
                *va_arg(args, short *) = (short)val.s;
            else
                *va_arg(args, unsigned short *) = (unsigned short)val.u;
            break;
        case 'l':
            if (is_sign)
                *va_arg(args, long *) = (long)val.s;
            else
                *va_arg(args, unsigned long *) = (unsigned long)val.u;
            break;
        case 'L':
            if (is_sign)
                *va_arg(args, long long *) = val.s;
            else
                *va_arg(args, unsigned long long *) = val.u;
            break;
        case 'Z':
        case 'z':
            *va_arg(args, size_t *) = (size_t)val.u;
            break;
        default:
            if (is_sign)
                *va_arg(args, int *) = (int)val.s;
            else
                *va_arg(args, unsigned int *) = (unsigned int)val.u;
            break;
        }
        num++;

        if (!next)
            break;
        str = next;
    }
    return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int i = vsscanf(buf, fmt, args);
    va_end(args);
    return i;
}

}  // extern "C"
