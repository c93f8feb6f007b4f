// Memory pools. The caller's allocator is tried first, without sleeping or
// I/O; the reserve of min_nr elements is used only when it fails, and a
// caller that may sleep waits for an element to come back rather than
// fail. Elements return to the reserve while it is below its size.
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/jiffies.h>
#include <vexlo/mempool.h>
#include <vexlo/mm.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

namespace {

inline void add_element(mempool_t *pool, void *element)
{
    BUG_ON(pool->curr_nr >= pool->min_nr);
    pool->elements[pool->curr_nr++] = element;
}

inline void *remove_element(mempool_t *pool)
{
    BUG_ON(pool->curr_nr <= 0);
    return pool->elements[--pool->curr_nr];
}

}  // namespace

extern "C" {

void mempool_destroy(mempool_t *pool)
{
    while (pool->curr_nr) {
        void *element = remove_element(pool);
        pool->free(element, pool->pool_data);
    }
    kfree(pool->elements);
    kfree(pool);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
                               gfp_t gfp_mask, int node_id)
{
    auto *pool = static_cast<mempool_t *>(kzalloc(sizeof(mempool_t), gfp_mask));
    if (!pool)
        return nullptr;
    pool->elements = static_cast<void **>(kmalloc(min_nr * sizeof(void *), gfp_mask));
    if (!pool->elements) {
        kfree(pool);
        return nullptr;
    }
    spin_lock_init(&pool->lock);
    pool->min_nr = min_nr;
    pool->pool_data = pool_data;
    init_waitqueue_head(&pool->wait);
    pool->alloc = alloc_fn;
    pool->free = free_fn;
    while (pool->curr_nr < pool->min_nr) {
        void *element = pool->alloc(gfp_mask, pool->pool_data);
        if (!element) {
            mempool_destroy(pool);
            return nullptr;
        }
        add_element(pool, element);
    }
    return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
    return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
    unsigned long flags;
    BUG_ON(new_min_nr <= 0);
    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        while (new_min_nr < pool->curr_nr) {
            void *element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            spin_lock_irqsave(&pool->lock, flags);
        }
        pool->min_nr = new_min_nr;
        spin_unlock_irqrestore(&pool->lock, flags);
        return 0;
    }
    spin_unlock_irqrestore(&pool->lock, flags);

    if ((unsigned)new_min_nr > 0x3FFFFFFFu)
        return -ENOMEM;
    auto **new_elements = static_cast<void **>(kmalloc(new_min_nr * sizeof(void *), GFP_KERNEL));
    if (!new_elements)
        return -ENOMEM;
    spin_lock_irqsave(&pool->lock, flags);
    if (new_min_nr <= pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        kfree(new_elements);
        return 0;  // a concurrent resize did the work
    }
    for (int i = 0; i < pool->curr_nr; i++)
        new_elements[i] = pool->elements[i];
    kfree(pool->elements);
    pool->elements = new_elements;
    pool->min_nr = new_min_nr;
    while (pool->curr_nr < pool->min_nr) {
        spin_unlock_irqrestore(&pool->lock, flags);
        void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
        if (!element)
            return 0;  // frees fill the rest later
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
        } else {
            spin_unlock_irqrestore(&pool->lock, flags);
            pool->free(element, pool->pool_data);
            return 0;
        }
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
    gfp_t full = gfp_mask | GFP_NO_RESERVES | GFP_NO_RETRY | GFP_QUIET;
    gfp_t gfp_temp = full & ~(GFP_CAN_SLEEP | GFP_CAN_IO);
    unsigned long flags;
    for (;;) {
        void *element = pool->alloc(gfp_temp, pool->pool_data);
        if (element)
            return element;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr) {
            element = remove_element(pool);
            spin_unlock_irqrestore(&pool->lock, flags);
            smp_wmb();  // pairs with the read barrier of mempool_free
            return element;
        }
        // The reserve is empty: one more try that may sleep and do I/O.
        if (gfp_temp != full) {
            spin_unlock_irqrestore(&pool->lock, flags);
            gfp_temp = full;
            continue;
        }
        if (!(gfp_mask & GFP_CAN_SLEEP)) {
            spin_unlock_irqrestore(&pool->lock, flags);
            return nullptr;
        }
        // Wait for an element to come back, but look at the allocator
        // again after a while even if none does.
        DEFINE_WAIT(wait);
        prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock_irqrestore(&pool->lock, flags);
        io_schedule_timeout(5 * HZ);
        finish_wait(&pool->wait, &wait);
    }
}

void mempool_free(void *element, mempool_t *pool)
{
    if (!element)
        return;
    smp_rmb();
    if (pool->curr_nr < pool->min_nr) {
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        if (pool->curr_nr < pool->min_nr) {
            add_element(pool, element);
            spin_unlock_irqrestore(&pool->lock, flags);
            wake_up(&pool->wait);
            return;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
    }
    pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
    return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}
void mempool_free_slab(void *element, void *pool_data)
{
    kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return __kmalloc((size_t)pool_data, gfp_mask); }
void mempool_kfree(void *element, void *pool_data) { kfree(element); }
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
    return alloc_pages(gfp_mask, (unsigned int)(unsigned long)pool_data);
}
void mempool_free_pages(void *element, void *pool_data)
{
    __free_pages(static_cast<struct page *>(element), (unsigned int)(unsigned long)pool_data);
}

}  // extern "C"
