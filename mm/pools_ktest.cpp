// Memory pools and DMA pools: the reserve is used only when the allocator
// fails, refilled by frees and resized both ways; DMA pool blocks follow
// the size, alignment and boundary rules, a mismatched free is refused and
// a pool destroyed with busy blocks gives its memory back.
#include <vexlo/device.h>
#include <vexlo/dmapool.h>
#include <vexlo/ktest.h>
#include <vexlo/mempool.h>
#include <vexlo/slab.h>

namespace {

int failing_allocs, frees;
bool allocator_fails;

void *counting_alloc(gfp_t gfp, void *)
{
    if (allocator_fails) {
        failing_allocs++;
        return nullptr;
    }
    return kmalloc(16, gfp);
}

void counting_free(void *element, void *)
{
    frees++;
    kfree(element);
}

}  // namespace

KTEST(mempool, reserve_used_only_when_the_allocator_fails)
{
    allocator_fails = false;
    frees = 0;
    mempool_t *pool = mempool_create(4, counting_alloc, counting_free, nullptr);
    KT_EXPECT_TRUE(t, pool && pool->curr_nr == 4);
    if (!pool)
        return;
    // A working allocator leaves the reserve alone; the element goes back
    // through the callback while the reserve is full.
    void *e = mempool_alloc(pool, GFP_KERNEL);
    KT_EXPECT_TRUE(t, e && pool->curr_nr == 4);
    mempool_free(e, pool);
    KT_EXPECT_EQ(t, frees, 1);

    allocator_fails = true;
    void *got[5];
    for (int i = 0; i < 4; i++)
        got[i] = mempool_alloc(pool, GFP_ATOMIC);
    got[4] = mempool_alloc(pool, GFP_ATOMIC);
    KT_EXPECT_TRUE(t, got[0] && got[1] && got[2] && got[3]);
    KT_EXPECT_TRUE(t, got[4] == nullptr && pool->curr_nr == 0);
    // Frees refill the reserve rather than free.
    for (int i = 0; i < 4; i++)
        mempool_free(got[i], pool);
    KT_EXPECT_EQ(t, pool->curr_nr, 4);
    KT_EXPECT_EQ(t, frees, 1);

    allocator_fails = false;
    KT_EXPECT_EQ(t, mempool_resize(pool, 2), 0);
    KT_EXPECT_TRUE(t, pool->min_nr == 2 && pool->curr_nr == 2 && frees == 3);
    KT_EXPECT_EQ(t, mempool_resize(pool, 8), 0);
    KT_EXPECT_TRUE(t, pool->min_nr == 8 && pool->curr_nr == 8);
    mempool_destroy(pool);
    KT_EXPECT_EQ(t, frees, 11);
}

KTEST(mempool, creation_failure_leaves_nothing)
{
    allocator_fails = true;
    KT_EXPECT_TRUE(t, mempool_create(2, counting_alloc, counting_free, nullptr) == nullptr);
    allocator_fails = false;
}

KTEST(dmapool, block_layout_and_checks)
{
    struct device *dev = __root_device_register("dmapool_test", nullptr);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_TRUE(t, dma_pool_create("bad", dev, 40, 0, 32) == nullptr);
    KT_EXPECT_TRUE(t, dma_pool_create("bad", dev, 16, 12, 0) == nullptr);
    KT_EXPECT_TRUE(t, dma_pool_create("bad", dev, 0, 0, 0) == nullptr);

    // Size 24 aligned to 16 gives 32-byte blocks, three per 128-byte window.
    struct dma_pool *pool = dma_pool_create("win", dev, 24, 16, 128);
    KT_EXPECT_TRUE(t, pool != nullptr);
    if (!pool)
        return;
    dma_addr_t dma[4];
    char *v[4];
    for (int i = 0; i < 4; i++)
        v[i] = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL, &dma[i]));
    KT_EXPECT_TRUE(t, v[0] && v[1] == v[0] + 32 && v[2] == v[0] + 64 && v[3] == v[0] + 128);
    KT_EXPECT_EQ(t, dma[3] - dma[0], 128u);
    // A freed block is handed out again first.
    dma_pool_free(pool, v[1], dma[1]);
    dma_addr_t d;
    KT_EXPECT_TRUE(t, dma_pool_alloc(pool, GFP_KERNEL, &d) == v[1] && d == dma[1]);
    // A CPU address that does not match the bus address is refused.
    dma_pool_free(pool, v[2], dma[1]);
    dma_addr_t d2;
    void *again = dma_pool_alloc(pool, GFP_KERNEL, &d2);
    KT_EXPECT_TRUE(t, again != v[1] && again != v[2]);
    // Busy blocks at destruction are reported; the memory still goes back.
    dma_pool_destroy(pool);
    root_device_unregister(dev);
}

KTEST(dmapool, pool_without_a_device)
{
    // Errors about it go to the log at error level; nothing lists it.
    struct dma_pool *pool = dma_pool_create("nodev", nullptr, 64, 0, 0);
    KT_EXPECT_TRUE(t, pool != nullptr);
    if (!pool)
        return;
    dma_addr_t dma;
    void *v = dma_pool_alloc(pool, GFP_KERNEL, &dma);
    KT_EXPECT_TRUE(t, v != nullptr);
    dma_pool_free(pool, v, dma);
    KT_EXPECT_TRUE(t, dma_pool_alloc(pool, GFP_KERNEL, &dma) == v);
    dma_pool_free(pool, v, dma);
    dma_pool_destroy(pool);
}

KTEST(slab, zero_size_cache_refused)
{
    KT_EXPECT_TRUE(t, kmem_cache_create("zero_size", 0, 0, 0, nullptr) == nullptr);
}
