/* Host allocation for the hash table's host tests. */
#pragma once
#include <stdlib.h>
#include <vexlo/gfp.h>
static inline void *kmalloc(size_t n, gfp_t) { return malloc(n); }
static inline void *kzalloc(size_t n, gfp_t) { return calloc(1, n); }
static inline void *kcalloc(size_t n, size_t s, gfp_t) { return calloc(n, s); }
static inline void *kmalloc_array(size_t n, size_t s, gfp_t) { return calloc(n, s); }
static inline void kfree(const void *p) { free(const_cast<void *>(p)); }
static inline void kvfree(const void *p) { free(const_cast<void *>(p)); }
