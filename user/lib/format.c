/* The formatter behind the printf family.
 *
 * Conversions: d i u o x X c s p %, with the flags - + space # 0, a width
 * and a precision (numbers or *), and the sizes hh h l ll z t j. Anything
 * else after a % is printed as it stands. Numbers are converted with 32-bit
 * divisions only, so 64-bit values need no compiler helpers. */
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

enum { F_LEFT = 1, F_PLUS = 2, F_SPACE = 4, F_ALT = 8, F_ZERO = 16 };

struct sink {
    void (*out)(void *ctx, const char *s, size_t n);
    void *ctx;
    int total;
};

static void emit(struct sink *k, const char *s, size_t n)
{
    if (n) {
        k->out(k->ctx, s, n);
        k->total += (int)n;
    }
}

static void pad(struct sink *k, char c, int n)
{
    static const char spaces[16] = "                ";
    static const char zeros[16] = "0000000000000000";
    const char *src = c == '0' ? zeros : spaces;
    while (n > 0) {
        int m = n > 16 ? 16 : n;
        emit(k, src, m);
        n -= m;
    }
}

/* v / base, leaving the remainder in *rem, in 16-bit steps. */
static unsigned long long divmod(unsigned long long v, unsigned base, unsigned *rem)
{
    if ((v >> 32) == 0) {
        unsigned lo = (unsigned)v;
        *rem = lo % base;
        return lo / base;
    }
    unsigned long long q = 0;
    unsigned r = 0;
    for (int shift = 48; shift >= 0; shift -= 16) {
        unsigned cur = (r << 16) | (unsigned)((v >> shift) & 0xffff);
        q |= (unsigned long long)(cur / base) << shift;
        r = cur % base;
    }
    *rem = r;
    return q;
}

static void number(struct sink *k, unsigned long long v, int neg, unsigned base, int upper,
                   int flags, int width, int prec)
{
    char digits[24];
    int n = 0;
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (v) {
        unsigned r;
        v = divmod(v, base, &r);
        digits[n++] = set[r];
    }
    char prefix[3];
    int np = 0;
    if (neg)
        prefix[np++] = '-';
    else if (flags & F_PLUS)
        prefix[np++] = '+';
    else if (flags & F_SPACE)
        prefix[np++] = ' ';
    if ((flags & F_ALT) && base == 16 && n) {
        prefix[np++] = '0';
        prefix[np++] = upper ? 'X' : 'x';
    }
    int zeros = prec > n ? prec - n : 0;
    if (n == 0 && prec < 0)
        zeros = 1; /* a plain 0 */
    if ((flags & F_ALT) && base == 8 && zeros == 0)
        zeros = 1; /* octal's # leads with a 0 */
    int len = np + zeros + n;
    if ((flags & F_ZERO) && !(flags & F_LEFT) && prec < 0 && width > len) {
        zeros += width - len;
        len = width;
    }
    if (!(flags & F_LEFT))
        pad(k, ' ', width - len);
    emit(k, prefix, np);
    pad(k, '0', zeros);
    while (n)
        emit(k, &digits[--n], 1);
    if (flags & F_LEFT)
        pad(k, ' ', width - len);
}

static void text(struct sink *k, const char *s, int flags, int width, int prec)
{
    size_t n = prec >= 0 ? strnlen(s, (size_t)prec) : strlen(s);
    if (!(flags & F_LEFT))
        pad(k, ' ', width - (int)n);
    emit(k, s, n);
    if (flags & F_LEFT)
        pad(k, ' ', width - (int)n);
}

int vformat(void (*out)(void *ctx, const char *s, size_t n), void *ctx, const char *fmt, va_list ap)
{
    struct sink k = {out, ctx, 0};
    while (*fmt) {
        const char *start = fmt;
        while (*fmt && *fmt != '%')
            fmt++;
        emit(&k, start, fmt - start);
        if (!*fmt)
            break;
        start = fmt++;
        int flags = 0;
        for (;; fmt++) {
            if (*fmt == '-')
                flags |= F_LEFT;
            else if (*fmt == '+')
                flags |= F_PLUS;
            else if (*fmt == ' ')
                flags |= F_SPACE;
            else if (*fmt == '#')
                flags |= F_ALT;
            else if (*fmt == '0')
                flags |= F_ZERO;
            else
                break;
        }
        int width = 0;
        if (*fmt == '*') {
            width = va_arg(ap, int);
            if (width < 0) {
                flags |= F_LEFT;
                width = -width;
            }
            fmt++;
        } else {
            while (*fmt >= '0' && *fmt <= '9')
                width = width * 10 + (*fmt++ - '0');
        }
        int prec = -1;
        if (*fmt == '.') {
            fmt++;
            prec = 0;
            if (*fmt == '*') {
                prec = va_arg(ap, int);
                if (prec < 0)
                    prec = -1;
                fmt++;
            } else {
                while (*fmt >= '0' && *fmt <= '9')
                    prec = prec * 10 + (*fmt++ - '0');
            }
        }
        int size = 0; /* -2 hh, -1 h, 0 int, 1 long, 2 long long */
        for (;; fmt++) {
            if (*fmt == 'h')
                size--;
            else if (*fmt == 'l')
                size++;
            else if (*fmt == 'z' || *fmt == 't')
                size = sizeof(size_t) == sizeof(long long) ? 2 : 1;
            else if (*fmt == 'j')
                size = 2;
            else
                break;
        }
        char c = *fmt;
        if (c)
            fmt++;
        switch (c) {
        case 'd':
        case 'i': {
            long long v;
            if (size >= 2)
                v = va_arg(ap, long long);
            else if (size == 1)
                v = va_arg(ap, long);
            else
                v = va_arg(ap, int);
            if (size == -1)
                v = (short)v;
            else if (size <= -2)
                v = (signed char)v;
            unsigned long long mag = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
            number(&k, mag, v < 0, 10, 0, flags, width, prec);
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            unsigned long long v;
            if (size >= 2)
                v = va_arg(ap, unsigned long long);
            else if (size == 1)
                v = va_arg(ap, unsigned long);
            else
                v = va_arg(ap, unsigned int);
            if (size == -1)
                v = (unsigned short)v;
            else if (size <= -2)
                v = (unsigned char)v;
            unsigned base = c == 'u' ? 10 : c == 'o' ? 8 : 16;
            number(&k, v, 0, base, c == 'X', flags & ~(F_PLUS | F_SPACE), width, prec);
            break;
        }
        case 'p': {
            void *p = va_arg(ap, void *);
            number(&k, (unsigned long long)(size_t)p, 0, 16, 0, F_ALT | (flags & F_LEFT), width,
                   -1);
            break;
        }
        case 'c': {
            char ch = (char)va_arg(ap, int);
            if (!(flags & F_LEFT))
                pad(&k, ' ', width - 1);
            emit(&k, &ch, 1);
            if (flags & F_LEFT)
                pad(&k, ' ', width - 1);
            break;
        }
        case 's': {
            const char *s = va_arg(ap, const char *);
            text(&k, s ? s : "(null)", flags, width, prec);
            break;
        }
        case '%':
            emit(&k, "%", 1);
            break;
        default:
            /* Not a conversion: print what was there. */
            emit(&k, start, fmt - start);
            break;
        }
    }
    return k.total;
}
