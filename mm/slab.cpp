// Object caches and kmalloc over a fixed arena in the image's zero-filled
// data: the least allocator that lets start-up and the library run before
// the page and slab allocators exist. Freed blocks go to a free list per
// size class (kmalloc) or per cache and are reused; the arena itself never
// shrinks.
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/kernel.h>

namespace {

constexpr size_t kArenaSize = 4u << 20;
constexpr unsigned kMinShift = 4;   // smallest class: 16 bytes
constexpr unsigned kMaxShift = 22;  // largest class: 4 MB
constexpr unsigned kClasses = kMaxShift - kMinShift + 1;
constexpr u32 kMagicKmalloc = 0x6b6d616c;  // tags a kmalloc block's header

// Every block is preceded by this header; the object follows it at the
// block's alignment.
struct block_header {
    u32 tag;     // kMagicKmalloc, or the owning cache's address
    u32 size;    // usable size of the block
};

struct free_block {
    free_block *next;
};

alignas(64) char arena[kArenaSize];
size_t arena_used;
free_block *class_free[kClasses];
DEFINE_SPINLOCK(slab_lock);  // guards arena_used, class_free and every cache's free list

// Carves a block of `size` bytes aligned to `align` from the arena.
void *arena_take(size_t size, size_t align)
{
    if (align < 8)
        align = 8;
    size_t start = ALIGN(arena_used + sizeof(block_header), align);
    if (start + size > kArenaSize || start + size < start)
        return nullptr;
    arena_used = start + size;
    return arena + start;
}

block_header *header_of(const void *p)
{
    return reinterpret_cast<block_header *>(const_cast<char *>(static_cast<const char *>(p)) -
                                            sizeof(block_header));
}

void zero(void *p, size_t n)
{
    volatile char *c = static_cast<volatile char *>(p);
    for (size_t i = 0; i < n; i++)
        c[i] = 0;
}

unsigned class_of(size_t size)
{
    unsigned shift = kMinShift;
    while ((size_t(1) << shift) < size)
        shift++;
    return shift - kMinShift;
}

}  // namespace

struct kmem_cache {
    const char *name;
    u32 size;
    u32 align;
    unsigned long flags;
    void (*ctor)(void *);
    free_block *free;
};

extern "C" {

void *__kmalloc(size_t size, gfp_t flags)
{
    if (size > KMALLOC_MAX_SIZE)
        return nullptr;
    if (size == 0)
        return reinterpret_cast<void *>(16);  // a distinct non-null token, never dereferenced
    unsigned c = class_of(size);
    size_t csize = size_t(1) << (c + kMinShift);
    void *p;
    {
        vx::spin_guard_irqsave g(slab_lock);
        if (class_free[c]) {
            p = class_free[c];
            class_free[c] = class_free[c]->next;
        } else {
            p = arena_take(csize, csize < 64 ? csize : 64);
            if (!p)
                return nullptr;
            header_of(p)->tag = kMagicKmalloc;
            header_of(p)->size = csize;
        }
    }
    if (flags & GFP_ZERO_FILL)
        zero(p, csize);
    return p;
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    return __kmalloc(size, flags);
}

size_t ksize(const void *p)
{
    if (reinterpret_cast<unsigned long>(p) <= 16)
        return 0;
    return header_of(p)->size;
}

void kfree(const void *p)
{
    if (reinterpret_cast<unsigned long>(p) <= 16)
        return;
    block_header *h = header_of(p);
    if (h->tag != kMagicKmalloc)
        __builtin_trap();  // not a kmalloc block: a caller bug that must not go unnoticed
    unsigned c = class_of(h->size);
    auto *f = static_cast<free_block *>(const_cast<void *>(p));
    vx::spin_guard_irqsave g(slab_lock);
    f->next = class_free[c];
    class_free[c] = f;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
    size_t old = ksize(p);
    if (new_size <= old && p)
        return const_cast<void *>(p);
    void *n = __kmalloc(new_size, flags);
    if (!n)
        return nullptr;
    const char *s = static_cast<const char *>(p);
    char *d = static_cast<char *>(n);
    for (size_t i = 0; i < old && i < new_size; i++)
        d[i] = s[i];
    kfree(p);
    return n;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                     unsigned long flags, void (*ctor)(void *))
{
    auto *s = static_cast<kmem_cache *>(__kmalloc(sizeof(kmem_cache), GFP_ZERO_FILL));
    if (!s) {
        if (flags & SLAB_PANIC)
            __builtin_trap();
        return nullptr;
    }
    if (flags & SLAB_HWCACHE_ALIGN)
        align = align > 64 ? align : 64;
    if (align < sizeof(void *))
        align = sizeof(void *);
    if (size < sizeof(free_block))
        size = sizeof(free_block);
    s->name = name;
    s->size = ALIGN(size, sizeof(void *));
    s->align = align;
    s->flags = flags;
    s->ctor = ctor;
    return s;
}

void kmem_cache_destroy(struct kmem_cache *s)
{
    // Objects stay in the arena; only the record goes.
    kfree(s);
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->size; }

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
    void *p;
    {
        vx::spin_guard_irqsave g(slab_lock);
        if (s->free) {
            p = s->free;
            s->free = s->free->next;
        } else {
            p = arena_take(s->size, s->align);
            if (!p)
                return nullptr;
            header_of(p)->tag = reinterpret_cast<u32>(s);
            header_of(p)->size = s->size;
        }
    }
    if (flags & GFP_ZERO_FILL)
        zero(p, s->size);
    else if (s->ctor)
        s->ctor(p);  // also on reuse: the free-list link overwrote the first word
    return p;
}

void kmem_cache_free(struct kmem_cache *s, void *obj)
{
    if (!obj)
        return;
    if (header_of(obj)->tag != reinterpret_cast<u32>(s))
        __builtin_trap();
    auto *f = static_cast<free_block *>(obj);
    vx::spin_guard_irqsave g(slab_lock);
    f->next = s->free;
    s->free = f;
}

void kmem_cache_init(void) {}
void kmem_cache_init_late(void) {}

}  // extern "C"
extern "C" bool slab_is_available(void) { return false; }
