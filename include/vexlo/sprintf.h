/* The kernel's text formatter and formatted input. */
#pragma once

#include <stdarg.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

/* A nested format for "%pV": the callee expands fmt with *va in place. */
struct va_format {
    const char *fmt;
    va_list *va;
};

__BEGIN_C
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
int num_to_str(char *buf, int size, unsigned long long num);

int vsscanf(const char *buf, const char *fmt, va_list args) __scanf(2, 0);
int sscanf(const char *buf, const char *fmt, ...) __scanf(2, 3);

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

/* Controls "%pK": 0 prints the address, 1 only to readers allowed to see
 * the kernel log, 2 never. */
extern int kptr_restrict;
__END_C
