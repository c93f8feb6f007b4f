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
