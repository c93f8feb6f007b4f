/* Kernel object allocation: named caches of fixed-size objects and the
 * general size caches behind kmalloc. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/gfp.h>
#include <vexlo/types.h>

#define SLAB_DEBUG_FREE       0x00000100u
#define SLAB_RED_ZONE         0x00000400u
#define SLAB_POISON           0x00000800u
#define SLAB_HWCACHE_ALIGN    0x00002000u
#define SLAB_CACHE_DMA        0x00004000u
#define SLAB_STORE_USER       0x00010000u
#define SLAB_RECLAIM_ACCOUNT  0x00020000u
#define SLAB_PANIC            0x00040000u
#define SLAB_DESTROY_BY_RCU   0x00080000u
#define SLAB_MEM_SPREAD       0x00100000u
#define SLAB_TRACE            0x00200000u
#define SLAB_NOLEAKTRACE      0x00800000u

/* The largest kmalloc request: one 4 MB block. */
#define KMALLOC_MAX_SIZE (4u << 20)

/* A kmalloc of 0 bytes returns this; any value up to it counts as null. */
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

struct kmem_cache;

__BEGIN_C
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *s);
void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags) __attribute__((malloc));
void kmem_cache_free(struct kmem_cache *s, void *obj);
unsigned int kmem_cache_size(struct kmem_cache *s);

void *__kmalloc(size_t size, gfp_t flags) __attribute__((malloc));
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller) __attribute__((malloc));
void kfree(const void *p);
void kvfree(const void *p);
size_t ksize(const void *p);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void kzfree(const void *p);
int kmem_cache_shrink(struct kmem_cache *cachep);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);

void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);

void kmem_cache_init(void);
bool slab_is_available(void);
void kmem_cache_init_late(void);
__END_C

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | GFP_ZERO_FILL); }
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
    if (size != 0 && n > (size_t)-1 / size)
        return NULL;
    return __kmalloc(n * size, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
    return kmalloc_array(n, size, flags | GFP_ZERO_FILL);
}
static inline void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
    return kmem_cache_alloc(s, flags | GFP_ZERO_FILL);
}
#define kmalloc_track_caller(size, flags) \
    __kmalloc_track_caller((size), (flags), (unsigned long)__builtin_return_address(0))
