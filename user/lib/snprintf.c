/* The buffer side of the printf family: output bounded by the given size,
 * always NUL-terminated when there is room for anything, and the length the
 * whole output would have had returned. */
#include <stdio.h>
#include <string.h>

struct bounded {
    char *buf;
    size_t size; /* room including the NUL; 0: count only */
    size_t len;
};

static void to_buffer(void *ctx, const char *s, size_t n)
{
    struct bounded *b = ctx;
    if (b->size && b->len < b->size - 1) {
        size_t room = b->size - 1 - b->len;
        memcpy(b->buf + b->len, s, n < room ? n : room);
    }
    b->len += n;
}

int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    struct bounded b = {buf, size, 0};
    int n = vformat(to_buffer, &b, fmt, ap);
    if (size)
        buf[b.len < size - 1 ? b.len : size - 1] = 0;
    return n;
}

int snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int sprintf(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, (size_t)-1 / 2, fmt, ap);
    va_end(ap);
    return n;
}
