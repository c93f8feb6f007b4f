/* The kernel's byte-string and memory operations. Plain C semantics; the
 * memory routines are weak so that a tuned architecture version replaces
 * them at link time. */
#include <vexlo/ctype.h>
#include <vexlo/kernel.h>
#include <vexlo/string.h>
#include <vexlo/errno.h>

extern "C" {

__weak void *memcpy(void *dst, const void *src, size_t n)
{
    char *d = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    /* Word copies when both sides share word alignment. */
    if ((((uintptr_t)d ^ (uintptr_t)s) & 3) == 0) {
        while (n && ((uintptr_t)d & 3)) {
            *d++ = *s++;
            n--;
        }
        u32 *dw = reinterpret_cast<u32 *>(d);
        const u32 *sw = reinterpret_cast<const u32 *>(s);
        for (; n >= 4; n -= 4)
            *dw++ = *sw++;
        d = reinterpret_cast<char *>(dw);
        s = reinterpret_cast<const char *>(sw);
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

__weak void *memmove(void *dst, const void *src, size_t n)
{
    char *d = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    if (d <= s || d >= s + n)
        return memcpy(dst, src, n);
    d += n;
    s += n;
    while (n--)
        *--d = *--s;
    return dst;
}

__weak void *memset(void *p, int c, size_t n)
{
    unsigned char *s = static_cast<unsigned char *>(p);
    const u8 b = (u8)c;
    while (n && ((uintptr_t)s & 3)) {
        *s++ = b;
        n--;
    }
    u32 w = b * 0x01010101u;
    u32 *sw = reinterpret_cast<u32 *>(s);
    for (; n >= 4; n -= 4)
        *sw++ = w;
    s = reinterpret_cast<unsigned char *>(sw);
    while (n--)
        *s++ = b;
    return p;
}

__weak int memcmp(const void *a, const void *b, size_t n)
{
    const unsigned char *x = static_cast<const unsigned char *>(a);
    const unsigned char *y = static_cast<const unsigned char *>(b);
    for (; n; n--, x++, y++)
        if (*x != *y)
            return *x - *y;
    return 0;
}

void *memchr(const void *s, int c, size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(s);
    for (; n; n--, p++)
        if (*p == (unsigned char)c)
            return const_cast<unsigned char *>(p);
    return NULL;
}

void *memscan(void *addr, int c, size_t size)
{
    unsigned char *p = static_cast<unsigned char *>(addr);
    while (size) {
        if (*p == (unsigned char)c)
            return p;
        p++;
        size--;
    }
    return p;
}

static void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
    for (; bytes; bytes--, start++)
        if (*start != value)
            return const_cast<u8 *>(start);
    return NULL;
}

void *memchr_inv(const void *start, int c, size_t bytes)
{
    const u8 value = (u8)c;
    const u8 *p = static_cast<const u8 *>(start);
    if (bytes <= 16)
        return check_bytes8(p, value, bytes);

    u64 value64 = value;
    value64 |= value64 << 8;
    value64 |= value64 << 16;
    value64 |= value64 << 32;

    unsigned prefix = (uintptr_t)p % 8;
    if (prefix) {
        prefix = 8 - prefix;
        void *r = check_bytes8(p, value, prefix);
        if (r)
            return r;
        p += prefix;
        bytes -= prefix;
    }
    for (size_t words = bytes / 8; words; words--, p += 8) {
        if (*reinterpret_cast<const u64 *>(p) != value64)
            return check_bytes8(p, value, 8);
    }
    return check_bytes8(p, value, bytes % 8);
}

void memzero_explicit(void *s, size_t count)
{
    memset(s, 0, count);
    /* The clobber makes the zeroed bytes observable, so the store stays. */
    __asm__ __volatile__("" : : "r"(s) : "memory");
}

size_t strlen(const char *s)
{
    const char *p = s;
    while (*p)
        p++;
    return p - s;
}

size_t strnlen(const char *s, size_t count)
{
    const char *p = s;
    while (count-- && *p)
        p++;
    return p - s;
}

int strcmp(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char c1 = *a, c2 = *b;
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            return 0;
    }
}

int strncmp(const char *a, const char *b, size_t count)
{
    for (; count; count--, a++, b++) {
        unsigned char c1 = *a, c2 = *b;
        if (c1 != c2)
            return c1 < c2 ? -1 : 1;
        if (!c1)
            break;
    }
    return 0;
}

int strncasecmp(const char *a, const char *b, size_t len)
{
    unsigned char c1 = 0, c2 = 0;
    for (; len; len--) {
        c1 = *a++;
        c2 = *b++;
        if (!c1 || !c2)
            break;
        if (c1 == c2)
            continue;
        c1 = tolower(c1);
        c2 = tolower(c2);
        if (c1 != c2)
            break;
    }
    return len ? (int)c1 - (int)c2 : 0;
}

int strcasecmp(const char *a, const char *b)
{
    int c1, c2;
    do {
        c1 = tolower((unsigned char)*a++);
        c2 = tolower((unsigned char)*b++);
    } while (c1 == c2 && c1 != 0);
    return c1 - c2;
}

char *strcpy(char *dst, const char *src)
{
    char *d = dst;
    while ((*d++ = *src++) != '\0')
        ;
    return dst;
}

char *strncpy(char *dst, const char *src, size_t count)
{
    char *d = dst;
    for (; count; count--) {
        *d = *src;
        if (*src)
            src++;
        d++;
    }
    return dst;
}

size_t strlcpy(char *dst, const char *src, size_t size)
{
    size_t ret = strlen(src);
    if (size) {
        size_t len = ret >= size ? size - 1 : ret;
        memcpy(dst, src, len);
        dst[len] = '\0';
    }
    return ret;
}

ssize_t strscpy(char *dst, const char *src, size_t count)
{
    if (count == 0 || count > (~(size_t)0 >> 1))
        return -E2BIG;
    size_t i;
    for (i = 0; i < count; i++) {
        dst[i] = src[i];
        if (!src[i])
            return (ssize_t)i;
    }
    dst[count - 1] = '\0';
    return -E2BIG;
}

char *strcat(char *dst, const char *src)
{
    strcpy(dst + strlen(dst), src);
    return dst;
}

char *strncat(char *dst, const char *src, size_t count)
{
    char *d = dst + strlen(dst);
    while (count-- && *src)
        *d++ = *src++;
    *d = '\0';
    return dst;
}

size_t strlcat(char *dst, const char *src, size_t count)
{
    size_t dsize = strlen(dst);
    size_t len = strlen(src);
    size_t res = dsize + len;
    if (dsize >= count)
        return res; /* no room to add to: report what was needed */
    dst += dsize;
    count -= dsize;
    if (len >= count)
        len = count - 1;
    memcpy(dst, src, len);
    dst[len] = '\0';
    return res;
}

char *strchr(const char *s, int c)
{
    for (; *s != (char)c; s++)
        if (*s == '\0')
            return NULL;
    return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
    while (*s && *s != (char)c)
        s++;
    return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
    const char *last = NULL;
    do {
        if (*s == (char)c)
            last = s;
    } while (*s++);
    return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t count, int c)
{
    for (; count-- && *s != '\0'; s++)
        if (*s == (char)c)
            return const_cast<char *>(s);
    return NULL;
}

char *strstr(const char *s1, const char *s2)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char *>(s1);
    size_t l1 = strlen(s1);
    while (l1 >= l2) {
        l1--;
        if (!memcmp(s1, s2, l2))
            return const_cast<char *>(s1);
        s1++;
    }
    return NULL;
}

char *strnstr(const char *s1, const char *s2, size_t len)
{
    size_t l2 = strlen(s2);
    if (!l2)
        return const_cast<char *>(s1);
    while (len >= l2) {
        len--;
        if (!memcmp(s1, s2, l2))
            return const_cast<char *>(s1);
        s1++;
    }
    return NULL;
}

size_t strspn(const char *s, const char *accept)
{
    size_t n = 0;
    for (; *s && strchr(accept, *s); s++)
        n++;
    return n;
}

size_t strcspn(const char *s, const char *reject)
{
    size_t n = 0;
    for (; *s && !strchr(reject, *s); s++)
        n++;
    return n;
}

char *strpbrk(const char *cs, const char *ct)
{
    for (; *cs; cs++)
        if (strchr(ct, *cs))
            return const_cast<char *>(cs);
    return NULL;
}

char *strsep(char **s, const char *ct)
{
    char *sbegin = *s;
    if (!sbegin)
        return NULL;
    char *end = strpbrk(sbegin, ct);
    if (end)
        *end++ = '\0';
    *s = end;
    return sbegin;
}

}  // extern "C"
