/* liblzma's allocation hooks for the xz and lzma front ends. */
#pragma once

#include "alloc.h"

#include <lzma.h>

static inline void *dec_lzma_alloc(void *, size_t nmemb, size_t size)
{
    if (size && nmemb > (size_t)-1 / size)
        return nullptr;
    return dec_hook_alloc(nmemb * size);
}

static inline void dec_lzma_free(void *, void *ptr) { dec_hook_free(ptr); }

static const lzma_allocator dec_lzma_allocator = {
    .alloc = dec_lzma_alloc,
    .free = dec_lzma_free,
    .opaque = nullptr,
};
