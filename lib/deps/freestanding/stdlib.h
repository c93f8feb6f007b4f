/* Freestanding <stdlib.h> for the compression libraries built into the
 * kernel: their default allocator is the kernel's general allocator. The
 * kernel front ends hand each library its own allocation hooks, so these are
 * only the libraries' fall-backs. */
#pragma once
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif
void *__kmalloc(size_t size, unsigned int flags);
void kfree(const void *block);

/* May-sleep, I/O and file-system bits: an ordinary sleeping allocation. */
#define VEXLO_DEPS_GFP 0xd0u
#define VEXLO_DEPS_GFP_ZERO 0x8000u

static inline void *malloc(size_t n) { return __kmalloc(n, VEXLO_DEPS_GFP); }
static inline void *calloc(size_t n, size_t m)
{
    if (m && n > (size_t)-1 / m)
        return NULL;
    return __kmalloc(n * m, VEXLO_DEPS_GFP | VEXLO_DEPS_GFP_ZERO);
}
static inline void free(void *p) { kfree(p); }
static inline int abs(int v) { return v < 0 ? -v : v; }
void panic(const char *fmt, ...) __attribute__((noreturn));
static inline __attribute__((noreturn)) void abort(void) { panic("compression library abort"); }
#ifdef __cplusplus
}
#endif
