// Cache lifecycle shared by the slab code: creation with merging into a
// compatible existing cache, destruction, the kmalloc size classes (128
// bytes to 4 MB, every object 128-byte aligned) and resizing.
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/kernel.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include "slab.h"

extern "C" {

struct kmem_cache *kmem_cache;
LIST_HEAD(slab_caches);        // every cache, newest first; guarded by slab_mutex
DEFINE_MUTEX(slab_mutex);      // guards slab_caches, creation, destruction and tuning
struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
int slab_nomerge;

// Sizes 1..192 by (size - 1) / 8; rewritten at start-up before any kmalloc.
s8 size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
                            7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

static int __init setup_slab_nomerge(char *str)
{
    slab_nomerge = 1;
    return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);

unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
    if (flags & SLAB_HWCACHE_ALIGN) {
        unsigned long ralign = 64;
        while (size <= ralign / 2)
            ralign /= 2;
        align = max(align, ralign);
    }
    if (align < 8)
        align = 8;
    return ALIGN(align, sizeof(void *));
}

static bool slab_unmergeable(struct kmem_cache *s)
{
    if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
        return true;
    if (s->ctor)
        return true;
    return s->refcount < 0;
}

static struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags,
                                         const char *name, void (*ctor)(void *))
{
    if (slab_nomerge || (flags & SLAB_NEVER_MERGE) || ctor)
        return nullptr;
    size = ALIGN(size, sizeof(void *));
    align = calculate_alignment(flags, align, size);
    size = ALIGN(size, align);
    struct kmem_cache *s;
    list_for_each_entry_reverse(s, &slab_caches, list)
    {
        if (slab_unmergeable(s))
            continue;
        if (size > s->size)
            continue;
        if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
            continue;
        if ((s->size & ~(align - 1)) != s->size)
            continue;
        if (s->size - size >= sizeof(void *))
            continue;
        if ((size_t)s->align < align || s->align % align)
            continue;
        return s;
    }
    return nullptr;
}

// Where debugging options would add flags to a new cache.
unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
                               void (*ctor)(void *))
{
    return flags;
}

struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align,
                                      unsigned long flags, void (*ctor)(void *))
{
    struct kmem_cache *cachep = find_mergeable(size, align, flags, name, ctor);
    if (cachep) {
        cachep->refcount++;
        cachep->object_size = max(cachep->object_size, (int)size);
    }
    return cachep;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *))
{
    struct kmem_cache *s;
    const char *cache_name = nullptr;  // from kstrdup_const
    int err = 0;

    mutex_lock(&slab_mutex);
    // A cache of empty objects has no layout: refused rather than built
    // with a meaningless alignment and object count.
    if (!size) {
        err = -EINVAL;
        goto out_unlock;
    }
    flags &= SLAB_CREATE_MASK;
    flags = kmem_cache_flags(size, flags, name, ctor);
    s = __kmem_cache_alias(name, size, align, flags, ctor);
    if (s)
        goto out_unlock;
    cache_name = kstrdup_const(name, GFP_MASK_KERNEL);
    if (!cache_name) {
        err = -ENOMEM;
        goto out_unlock;
    }
    s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_MASK_KERNEL));
    if (!s) {
        kfree_const(cache_name);
        err = -ENOMEM;
        goto out_unlock;
    }
    s->name = cache_name;
    s->object_size = (int)size;
    s->size = (unsigned)size;
    s->align = (int)calculate_alignment(flags, align, size);
    s->ctor = ctor;
    err = __kmem_cache_create(s, flags);
    if (err) {
        kmem_cache_free(kmem_cache, s);
        kfree_const(cache_name);
        s = nullptr;
        goto out_unlock;
    }
    s->refcount = 1;
    list_add(&s->list, &slab_caches);
out_unlock:
    mutex_unlock(&slab_mutex);
    if (err) {
        if (flags & SLAB_PANIC)
            panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
        printk(KERN_WARNING "kmem_cache_create(%s) failed with error %d", name, err);
        dump_stack();
        return nullptr;
    }
    return s;
}

void slab_kmem_cache_release(struct kmem_cache *s)
{
    kfree_const(s->name);
    kmem_cache_free(kmem_cache, s);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
    if (!s)
        return;
    mutex_lock(&slab_mutex);
    s->refcount--;
    if (s->refcount) {
        mutex_unlock(&slab_mutex);
        return;
    }
    if (__kmem_cache_shutdown(s) != 0) {
        printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
        dump_stack();
        mutex_unlock(&slab_mutex);
        return;
    }
    list_del(&s->list);
    bool by_rcu = (s->flags & SLAB_DESTROY_BY_RCU) != 0;
    mutex_unlock(&slab_mutex);
    if (by_rcu)
        rcu_barrier();
    slab_kmem_cache_release(s);
}

void __init create_boot_cache(struct kmem_cache *s, const char *name, size_t size,
                              unsigned long flags)
{
    s->name = name;
    s->size = s->object_size = (int)size;
    s->align = (int)calculate_alignment(flags, ARCH_KMALLOC_MINALIGN, size);
    int err = __kmem_cache_create(s, flags);
    if (err)
        panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
    s->refcount = -1;  // never merged into
}

struct kmem_cache *__init create_kmalloc_cache(const char *name, size_t size, unsigned long flags)
{
    auto *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_NOWAIT));
    if (!s)
        panic("Out of memory when creating slab %s\n", name);
    create_boot_cache(s, name, size, flags);
    list_add(&s->list, &slab_caches);
    s->refcount = 1;
    return s;
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
    if (size > KMALLOC_MAX_SIZE) {
        if (!(flags & GFP_QUIET)) {
            static bool warned;
            if (!warned) {
                warned = true;
                warn_slowpath_null(__FILE__, __LINE__);
            }
        }
        return nullptr;
    }
    if (!size)
        return static_cast<struct kmem_cache *>(ZERO_SIZE_PTR);
    int index;
    if (size <= 192)
        index = size_index[(size - 1) / 8];
    else
        index = fls((unsigned)(size - 1));
    return kmalloc_caches[index];
}

// Every size up to 128 bytes goes to the 128-byte cache and 129..192 to the
// 256-byte one. Done before the first kmalloc: the start-up node records
// move into kmalloc memory before the other size classes exist.
void __init setup_kmalloc_size_index(void)
{
    for (int i = 0; i < 16; i++)
        size_index[i] = KMALLOC_SHIFT_LOW;
    for (int i = 16; i < 24; i++)
        size_index[i] = KMALLOC_SHIFT_LOW + 1;
}

void __init create_kmalloc_caches(unsigned long flags)
{
    setup_kmalloc_size_index();
    for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++)
        if (!kmalloc_caches[i])
            kmalloc_caches[i] = create_kmalloc_cache(nullptr, 1UL << i, flags);
    slab_state = UP;
    for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        struct kmem_cache *s = kmalloc_caches[i];
        if (s) {
            char *n = kasprintf(GFP_NOWAIT, "kmalloc-%d", 1 << i);
            BUG_ON(!n);
            s->name = n;
        }
    }
}

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
    struct page *page = alloc_kmem_pages(flags | GFP_COMPOUND, order);
    return page ? page_address(page) : nullptr;
}

static void *__do_krealloc(const void *p, size_t new_size, gfp_t flags)
{
    size_t ks = p ? ksize(p) : 0;
    if (ks >= new_size)
        return const_cast<void *>(p);
    void *ret = __kmalloc_track_caller(new_size, flags, (unsigned long)__builtin_return_address(0));
    if (ret && p)
        memcpy(ret, p, ks);
    return ret;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!new_size)
        return ZERO_SIZE_PTR;
    return __do_krealloc(p, new_size, flags);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    if (!new_size) {
        kfree(p);
        return ZERO_SIZE_PTR;
    }
    void *ret = __do_krealloc(p, new_size, flags);
    if (ret && p != ret)
        kfree(p);
    return ret;
}

void kzfree(const void *p)
{
    if (ZERO_OR_NULL_PTR(p))
        return;
    memset(const_cast<void *>(p), 0, ksize(p));
    kfree(p);
}

}  // extern "C"
