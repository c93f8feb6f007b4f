/* Buffers of the decompression front ends: ordinary blocks from the general
 * allocator, multi-megabyte ones from the virtually contiguous allocator. */
#pragma once

#include <vexlo/decompress/generic.h>

#ifdef VEXLO_HOST
#include <stdlib.h>
#include <string.h>
static inline void *dec_alloc(size_t n) { return malloc(n); }
static inline void *dec_valloc(size_t n) { return malloc(n); }
static inline void dec_free(void *p) { free(p); }
static inline void dec_vfree(void *p) { free(p); }
#else
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
static inline void *dec_alloc(size_t n) { return kmalloc(n, GFP_KERNEL); }
static inline void *dec_valloc(size_t n) { return vmalloc(n); }
static inline void dec_free(void *p) { kfree(p); }
static inline void dec_vfree(void *p) { vfree(p); }
#endif

/* Blocks at or above this size come from dec_valloc in the libraries'
 * allocation hooks (the xz and lzma dictionaries can be tens of megabytes). */
constexpr size_t DEC_VALLOC_MIN = 128 * 1024;

/* An allocation hook's block remembers which allocator served it. */
static inline void *dec_hook_alloc(size_t n)
{
    if (n > (size_t)-1 - 8)
        return nullptr;
    bool big = n + 8 >= DEC_VALLOC_MIN;
    unsigned char *p = static_cast<unsigned char *>(big ? dec_valloc(n + 8) : dec_alloc(n + 8));
    if (!p)
        return nullptr;
    *reinterpret_cast<u32 *>(p) = big;
    return p + 8;
}

static inline void dec_hook_free(void *q)
{
    if (!q)
        return;
    unsigned char *p = static_cast<unsigned char *>(q) - 8;
    if (*reinterpret_cast<u32 *>(p))
        dec_vfree(p);
    else
        dec_free(p);
}
