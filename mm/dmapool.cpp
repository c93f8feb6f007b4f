// DMA pools: small blocks of one size carved from coherent allocations of
// at least a page, never crossing a power-of-two boundary. A free block
// holds the offset of the next free one in its first word; pages go back
// only when the pool is destroyed. Each device with pools has a "pools"
// file listing them.
#include <asm/dma-mapping.h>
#include <vexlo/device.h>
#include <vexlo/dmapool.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

struct dma_pool {
    struct list_head page_list; /* newest first */
    spinlock_t lock;            /* guards page_list and every page's in_use and offset */
    u32 size;
    struct device *dev;
    u32 allocation;
    u32 boundary;
    char name[32];
    struct list_head pools; /* in dev->dma_pools, under pools_lock */
};

struct dma_page {
    struct list_head page_list;
    void *vaddr;
    dma_addr_t dma;
    u32 in_use;
    u32 offset; /* first free block; allocation or more: none */
};

namespace {

DEFINE_MUTEX(pools_lock);     // every device's list of pools
DEFINE_MUTEX(pools_reg_lock); // the "pools" file against pool creation and destruction

inline bool is_power_of_2(size_t n) { return n && !(n & (n - 1)); }

void *coherent_alloc(struct device *dev, size_t size, dma_addr_t *dma, gfp_t gfp)
{
    return mips_dma_map_ops->alloc(dev, size, dma, gfp, 0);
}

void coherent_free(struct device *dev, size_t size, void *vaddr, dma_addr_t dma)
{
    mips_dma_map_ops->free(dev, size, vaddr, dma, 0);
}

void pool_report(struct dma_pool *pool, const char *fmt, void *vaddr, unsigned long dma, bool with_dma)
{
    if (pool->dev) {
        if (with_dma)
            dev_err(pool->dev, fmt, pool->name, vaddr, dma);
        else
            dev_err(pool->dev, fmt, pool->name, vaddr);
    } else if (with_dma) {
        printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, dma);
    } else {
        printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->name, vaddr);
    }
}

ssize_t show_pools(struct device *dev, struct device_attribute *, char *buf)
{
    unsigned size = 4096;
    char *next = buf;
    int n = scnprintf(next, size, "poolinfo - 0.1\n");
    size -= (unsigned)n;
    next += n;
    mutex_lock(&pools_lock);
    struct dma_pool *pool;
    list_for_each_entry(pool, &dev->dma_pools, pools) {
        unsigned pages = 0, blocks = 0;
        unsigned long flags;
        spin_lock_irqsave(&pool->lock, flags);
        struct dma_page *page;
        list_for_each_entry(page, &pool->page_list, page_list) {
            pages++;
            blocks += page->in_use;
        }
        spin_unlock_irqrestore(&pool->lock, flags);
        n = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                      (size_t)pages * (pool->allocation / pool->size), (size_t)pool->size, pages);
        size -= (unsigned)n;
        next += n;
    }
    mutex_unlock(&pools_lock);
    return 4096 - size;
}

struct device_attribute dev_attr_pools = {{"pools", 0444}, show_pools, nullptr};

void pool_initialise_page(struct dma_pool *pool, struct dma_page *page)
{
    unsigned offset = 0;
    unsigned next_boundary = pool->boundary;
    do {
        unsigned next = offset + pool->size;
        if (next + pool->size >= next_boundary) {
            next = next_boundary;
            next_boundary += pool->boundary;
        }
        *(int *)((char *)page->vaddr + offset) = (int)next;
        offset = next;
    } while (offset < pool->allocation);
}

struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
    auto *page = static_cast<struct dma_page *>(kmalloc(sizeof(struct dma_page), mem_flags));
    if (!page)
        return nullptr;
    page->vaddr = coherent_alloc(pool->dev, pool->allocation, &page->dma, mem_flags);
    if (!page->vaddr) {
        kfree(page);
        return nullptr;
    }
    pool_initialise_page(pool, page);
    page->in_use = 0;
    page->offset = 0;
    return page;
}

}  // namespace

extern "C" {

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                 size_t boundary)
{
    if (align == 0)
        align = 1;
    else if (!is_power_of_2(align))
        return nullptr;
    if (size == 0)
        return nullptr;
    if (size < 4)
        size = 4;
    if (size % align)
        size = (size + align - 1) & ~(align - 1);
    size_t allocation = size > 4096 ? size : 4096;
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || !is_power_of_2(boundary))
        return nullptr;
    auto *retval = static_cast<struct dma_pool *>(kmalloc(sizeof(struct dma_pool), GFP_KERNEL));
    if (!retval)
        return nullptr;
    strlcpy(retval->name, name, sizeof(retval->name));
    retval->dev = dev;
    INIT_LIST_HEAD(&retval->page_list);
    spin_lock_init(&retval->lock);
    retval->size = (u32)size;
    retval->boundary = (u32)boundary;
    retval->allocation = (u32)allocation;
    INIT_LIST_HEAD(&retval->pools);

    if (!dev)
        return retval;  // a pool of no device is listed nowhere
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    bool empty = list_empty(&dev->dma_pools);
    list_add(&retval->pools, &dev->dma_pools);
    mutex_unlock(&pools_lock);
    if (empty && device_create_file(dev, &dev_attr_pools)) {
        mutex_lock(&pools_lock);
        list_del(&retval->pools);
        mutex_unlock(&pools_lock);
        mutex_unlock(&pools_reg_lock);
        kfree(retval);
        return nullptr;
    }
    mutex_unlock(&pools_reg_lock);
    return retval;
}

void dma_pool_destroy(struct dma_pool *pool)
{
    mutex_lock(&pools_reg_lock);
    mutex_lock(&pools_lock);
    list_del(&pool->pools);
    bool empty = pool->dev && list_empty(&pool->dev->dma_pools);
    mutex_unlock(&pools_lock);
    if (empty)
        device_remove_file(pool->dev, &dev_attr_pools);
    mutex_unlock(&pools_reg_lock);

    while (!list_empty(&pool->page_list)) {
        struct dma_page *page = list_first_entry(&pool->page_list, struct dma_page, page_list);
        // Blocks still in use are a driver's fault; it is reported, but the
        // coherent memory goes back anyway rather than leak for good.
        if (page->in_use)
            pool_report(pool, "dma_pool_destroy %s, %p busy\n", page->vaddr, 0, false);
        coherent_free(pool->dev, pool->allocation, page->vaddr, page->dma);
        list_del(&page->page_list);
        kfree(page);
    }
    kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    unsigned long flags;
    struct dma_page *page;
    spin_lock_irqsave(&pool->lock, flags);
    list_for_each_entry(page, &pool->page_list, page_list) {
        if (page->offset < pool->allocation)
            goto ready;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    page = pool_alloc_page(pool, mem_flags);
    if (!page)
        return nullptr;
    spin_lock_irqsave(&pool->lock, flags);
    list_add(&page->page_list, &pool->page_list);
ready:
    page->in_use++;
    unsigned offset = page->offset;
    page->offset = (u32) * (int *)((char *)page->vaddr + offset);
    void *retval = (char *)page->vaddr + offset;
    *handle = page->dma + offset;
    spin_unlock_irqrestore(&pool->lock, flags);
    return retval;
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    unsigned long flags;
    struct dma_page *page;
    spin_lock_irqsave(&pool->lock, flags);
    list_for_each_entry(page, &pool->page_list, page_list) {
        if (dma >= page->dma && dma < page->dma + pool->allocation)
            goto found;
    }
    spin_unlock_irqrestore(&pool->lock, flags);
    pool_report(pool, "dma_pool_free %s, %p/%lx (bad dma)\n", vaddr, (unsigned long)dma, true);
    return;
found:
    unsigned offset = (unsigned)((char *)vaddr - (char *)page->vaddr);
    // The two addresses must name the same block: a mismatch would thread
    // a foreign address into the free chain.
    if ((char *)vaddr < (char *)page->vaddr || offset != dma - page->dma) {
        spin_unlock_irqrestore(&pool->lock, flags);
        if (pool->dev)
            dev_err(pool->dev, "dma_pool_free %s, %p (bad vaddr)/%lx\n", pool->name, vaddr, (unsigned long)dma);
        else
            printk(KERN_ERR "dma_pool_free %s, %p (bad vaddr)/%lx\n", pool->name, vaddr, (unsigned long)dma);
        return;
    }
    page->in_use--;
    *(int *)vaddr = (int)page->offset;
    page->offset = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
}

}  // extern "C"

namespace {

void dmam_pool_release(struct device *, void *res) { dma_pool_destroy(*static_cast<struct dma_pool **>(res)); }
int dmam_pool_match(struct device *, void *res, void *match_data)
{
    return *static_cast<struct dma_pool **>(res) == match_data;
}

}  // namespace

extern "C" {

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                  size_t allocation)
{
    auto **ptr = static_cast<struct dma_pool **>(devres_alloc(dmam_pool_release, sizeof(struct dma_pool *), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
    struct device *dev = pool->dev;
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

}  // extern "C"
