/* The slab allocator's records, shared by its files. */
#pragma once

#include <vexlo/list.h>
#include <vexlo/math64.h>
#include <vexlo/mutex.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

#define CFLGS_OFF_SLAB 0x80000000u
#define SLAB_CREATE_MASK 0x9e6000u  /* flags kmem_cache_create keeps */
#define SLAB_NEVER_MERGE 0xa90c00u
#define SLAB_MERGE_SAME 0x24100u
#define BOOT_CPUCACHE_ENTRIES 1
#define SLAB_OBJ_MIN_SIZE 16
#define SLAB_LIMIT 255 /* the index array holds one byte per object */
#define BATCHREFILL_LIMIT 16
#define REAPTIMEOUT_NODE 4000
#define KMALLOC_SHIFT_LOW 7
#define KMALLOC_SHIFT_HIGH 22
#define KMALLOC_MIN_SIZE (1u << KMALLOC_SHIFT_LOW)
#define ARCH_KMALLOC_MINALIGN 128
#define SHARED_ARRAY_MARKER 0xbaadf00du

struct array_cache {
    unsigned int avail;
    unsigned int limit;
    unsigned int batchcount;
    unsigned int touched;
    void *entry[];
};

struct kmem_cache_node {
    spinlock_t list_lock; /* guards the lists, counters, colour_next and shared */
    struct list_head slabs_partial;
    struct list_head slabs_full;
    struct list_head slabs_free;
    unsigned long free_objects;
    unsigned int free_limit;
    unsigned int colour_next;
    struct array_cache *shared;
    void *alien;
    unsigned long next_reap;
    int free_touched;
};

struct kmem_cache {
    struct array_cache *cpu_cache; /* per-CPU pointer */
    unsigned int batchcount;
    unsigned int limit;
    unsigned int shared;
    unsigned int size;
    struct reciprocal_value reciprocal_buffer_size;
    unsigned int flags;
    unsigned int num;
    unsigned int gfporder;
    gfp_t allocflags;
    size_t colour;
    unsigned int colour_off;
    struct kmem_cache *freelist_cache;
    unsigned int freelist_size;
    void (*ctor)(void *obj);
    const char *name;
    struct list_head list;
    int refcount;
    int object_size;
    int align;
    struct kmem_cache_node *node[1];
};

enum slab_state { DOWN, PARTIAL, PARTIAL_NODE, UP, FULL };

__BEGIN_C
extern enum slab_state slab_state;
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
extern int slab_nomerge;
extern s8 size_index[24];
extern bool pfmemalloc_active; /* some slab was made from the emergency reserves */

unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);
int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags);
int __kmem_cache_shutdown(struct kmem_cache *cachep);
int __kmem_cache_shrink(struct kmem_cache *cachep);
struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align,
                                      unsigned long flags, void (*ctor)(void *));
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);
void setup_kmalloc_size_index(void);
void slab_kmem_cache_release(struct kmem_cache *s);
void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n, struct array_cache *ac, int force);
struct work_struct;
void cache_reap(struct work_struct *w);
__END_C
