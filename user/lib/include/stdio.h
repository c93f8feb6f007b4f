/* Formatted output to descriptors and buffers. No FILE streams: printf
 * writes to descriptor 1, dprintf to any. */
#ifndef _ULIB_STDIO_H
#define _ULIB_STDIO_H

#include <stdarg.h>
#include <stddef.h>

#define EOF (-1)

#define __printf_like(f, a) __attribute__((format(__printf__, f, a)))

int printf(const char *fmt, ...) __printf_like(1, 2);
int vprintf(const char *fmt, va_list ap);
int dprintf(int fd, const char *fmt, ...) __printf_like(2, 3);
int vdprintf(int fd, const char *fmt, va_list ap);
int sprintf(char *buf, const char *fmt, ...) __printf_like(2, 3);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf_like(3, 4);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list ap);
int puts(const char *s);
int putchar(int c);

/* The formatter underneath: calls out(ctx, text, len) for each piece and
 * returns the total length. */
int vformat(void (*out)(void *ctx, const char *s, size_t n), void *ctx, const char *fmt,
            va_list ap);

#endif
