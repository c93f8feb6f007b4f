/* What the library units call outside themselves, for the host tests:
 * warnings and the log are recorded, user copies are plain copies. */
#include "host_names.h"
#include <stdarg.h>
#include <vexlo/bug.h>
#include <vexlo/printk.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include "stubs.h"

char host_log[8192];
int host_warnings;

extern "C" {

static void host_log_append(const char *fmt, va_list ap)
{
    size_t n = strlen(host_log);
    vsnprintf(host_log + n, sizeof(host_log) - n, fmt, ap);
}

int printk(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    host_log_append(fmt, ap);
    va_end(ap);
    return 0;
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
    host_warnings++;
}

void warn_slowpath_null(const char *file, int line) { host_warnings++; }

unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
    memcpy(to, from, n);
    return 0;
}

}  // extern "C"

void host_log_clear() { host_log[0] = 0; }

#include <vexlo/slab.h>

int host_allocations;

/* The host allocator (this unit sees no host headers). */
extern "C" void *malloc(size_t size);
extern "C" void free(void *p);

extern "C" {

void *__kmalloc(size_t size, gfp_t flags)
{
    host_allocations++;
    return malloc(size);
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    host_allocations++;
    return malloc(size);
}

void kfree(const void *p)
{
    if (p)
        host_allocations--;
    free(const_cast<void *>(p));
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
    size_t len = strnlen(s, max);
    char *p = static_cast<char *>(__kmalloc(len + 1, gfp));
    memcpy(p, s, len);
    p[len] = 0;
    return p;
}

}  // extern "C"
