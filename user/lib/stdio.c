/* The descriptor side of the printf family: output gathered in a small
 * buffer and written in chunks. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

struct fdout {
    int fd;
    size_t len;
    int failed;
    char buf[256];
};

static void flush(struct fdout *o)
{
    size_t done = 0;
    while (done < o->len && !o->failed) {
        ssize_t w = write(o->fd, o->buf + done, o->len - done);
        if (w <= 0)
            o->failed = 1;
        else
            done += (size_t)w;
    }
    o->len = 0;
}

static void to_fd(void *ctx, const char *s, size_t n)
{
    struct fdout *o = ctx;
    while (n) {
        size_t m = sizeof(o->buf) - o->len;
        if (m > n)
            m = n;
        memcpy(o->buf + o->len, s, m);
        o->len += m;
        s += m;
        n -= m;
        if (o->len == sizeof(o->buf))
            flush(o);
    }
}

int vdprintf(int fd, const char *fmt, va_list ap)
{
    struct fdout o;
    o.fd = fd;
    o.len = 0;
    o.failed = 0;
    int n = vformat(to_fd, &o, fmt, ap);
    flush(&o);
    return o.failed ? -1 : n;
}

int dprintf(int fd, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(fd, fmt, ap);
    va_end(ap);
    return n;
}

int vprintf(const char *fmt, va_list ap)
{
    return vdprintf(1, fmt, ap);
}

int printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vdprintf(1, fmt, ap);
    va_end(ap);
    return n;
}

int puts(const char *s)
{
    return dprintf(1, "%s\n", s);
}

int putchar(int c)
{
    unsigned char ch = (unsigned char)c;
    return write(1, &ch, 1) == 1 ? ch : EOF;
}
