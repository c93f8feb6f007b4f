/* Number parsing: optional blanks and sign, a 0x/0 prefix when the base is 0
 * (or 0x with base 16), digits up to the first that does not fit the base.
 * Values that overflow are clamped and reported with ERANGE. */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

static unsigned long long parse(const char *s, char **end, int base, int *neg, int *overflow)
{
    const char *p = s;
    unsigned long long v = 0;
    int any = 0;
    *neg = 0;
    *overflow = 0;
    while (isspace((unsigned char)*p))
        p++;
    if (*p == '+' || *p == '-')
        *neg = *p++ == '-';
    if ((base == 0 || base == 16) && p[0] == '0' && (p[1] | 0x20) == 'x' &&
        isxdigit((unsigned char)p[2])) {
        p += 2;
        base = 16;
    } else if (base == 0) {
        base = *p == '0' ? 8 : 10;
    }
    for (;; p++) {
        int c = (unsigned char)*p, d;
        if (isdigit(c))
            d = c - '0';
        else if (isalpha(c))
            d = (c | 0x20) - 'a' + 10;
        else
            break;
        if (d >= base)
            break;
        if (v > (~0ull - d) / base)
            *overflow = 1;
        else
            v = v * base + d;
        any = 1;
    }
    if (end)
        *end = (char *)(any ? p : s);
    return v;
}

unsigned long long strtoull(const char *s, char **end, int base)
{
    int neg, overflow;
    unsigned long long v = parse(s, end, base, &neg, &overflow);
    if (overflow) {
        errno = ERANGE;
        return ~0ull;
    }
    return neg ? -v : v;
}

long long strtoll(const char *s, char **end, int base)
{
    int neg, overflow;
    unsigned long long v = parse(s, end, base, &neg, &overflow);
    unsigned long long limit = neg ? 0x8000000000000000ull : 0x7fffffffffffffffull;
    if (overflow || v > limit) {
        errno = ERANGE;
        return neg ? (long long)(-0x7fffffffffffffffll - 1) : 0x7fffffffffffffffll;
    }
    return neg ? (long long)-v : (long long)v;
}

unsigned long strtoul(const char *s, char **end, int base)
{
    int neg, overflow;
    unsigned long long v = parse(s, end, base, &neg, &overflow);
    if (overflow || v > 0xffffffffull) {
        errno = ERANGE;
        return 0xfffffffful;
    }
    return neg ? -(unsigned long)v : (unsigned long)v;
}

long strtol(const char *s, char **end, int base)
{
    int neg, overflow;
    unsigned long long v = parse(s, end, base, &neg, &overflow);
    unsigned long long limit = neg ? 0x80000000ull : 0x7fffffffull;
    if (overflow || v > limit) {
        errno = ERANGE;
        return neg ? (long)(-0x7fffffffl - 1) : 0x7fffffffl;
    }
    return neg ? (long)-v : (long)v;
}

int atoi(const char *s)
{
    return (int)strtol(s, 0, 10);
}
