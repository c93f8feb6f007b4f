// In-kernel cases of the coherent alias window and the device-managed
// register mappings.
#include <asm/dma-mapping.h>
#include <asm/page.h>
#include <asm/rov7aze.h>
#include <vexlo/device.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/gfp.h>
#include <vexlo/ioport.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/vmstat.h>

extern "C" {
void *devm_ioremap(struct device *dev, resource_size_t offset, unsigned long size);
void devm_iounmap(struct device *dev, void *addr);
void *devm_ioremap_resource(struct device *dev, struct resource *res);
void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
}

namespace {

constexpr unsigned long kWindow = 0xff400000UL, kWindowEnd = 0xff800000UL;

bool in_window(void *p) { return (unsigned long)p >= kWindow && (unsigned long)p < kWindowEnd; }

}  // namespace

KTEST(dma, coherent_buffers_through_uncached_aliases)
{
    const struct dma_map_ops *ops = mips_dma_map_ops;
    dma_addr_t h1 = 0, h2 = 0;
    // 4097 bytes take an order-1 block and a two-page alias.
    u32 *a = static_cast<u32 *>(ops->alloc(nullptr, 4097, &h1, GFP_KERNEL, 0));
    u32 *b = static_cast<u32 *>(ops->alloc(nullptr, 100, &h2, GFP_KERNEL, 0));
    KT_EXPECT_TRUE(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_TRUE(t, in_window(a) && in_window(b));
    KT_EXPECT_EQ(t, (unsigned long)b - (unsigned long)a, 2 * PAGE_SIZE);
    // The requested bytes are cleared.
    KT_EXPECT_EQ(t, a[0] | reinterpret_cast<u8 *>(a)[4096] | b[0] | b[24], 0);
    // The alias reaches the same memory as the linear mapping.
    a[1024] = 0x12345678;
    b[3] = 0xcafef00d;
    KT_EXPECT_EQ(t, static_cast<u32 *>(page_address(pfn_to_page(h1 >> PAGE_SHIFT)))[1024], 0x12345678);
    KT_EXPECT_EQ(t, static_cast<u32 *>(page_address(pfn_to_page(h2 >> PAGE_SHIFT)))[3], 0xcafef00d);

    // First fit: the freed place is handed out again.
    long before = (long)global_page_state(NR_FREE_PAGES);
    ops->free(nullptr, 4097, a, h1, 0);
    dma_addr_t h3 = 0;
    void *c = ops->alloc(nullptr, PAGE_SIZE, &h3, GFP_KERNEL, 0);
    KT_EXPECT_TRUE(t, c == a);
    ops->free(nullptr, PAGE_SIZE, c, h3, 0);
    ops->free(nullptr, 100, b, h2, 0);
    KT_EXPECT_TRUE(t, (long)global_page_state(NR_FREE_PAGES) >= before);

    // An alias larger than the window is refused; smaller ones still work.
    void *alias = nullptr;
    struct page *p = alloc_page(GFP_KERNEL);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    KT_EXPECT_EQ(t, rzd_map_coherent(0, page_address(p), kWindowEnd - kWindow + PAGE_SIZE, &alias, GFP_KERNEL),
                 -EINVAL);
    KT_EXPECT_EQ(t, rzd_map_coherent(0, page_address(p), PAGE_SIZE, &alias, GFP_KERNEL), 0);
    KT_EXPECT_TRUE(t, in_window(alias));
    // Unmapping an address that starts no live alias gives nothing back.
    KT_EXPECT_TRUE(t, rzd_unmap_coherent(static_cast<char *>(alias) + PAGE_SIZE) == nullptr);
    KT_EXPECT_TRUE(t, rzd_unmap_coherent(alias) == page_address(p));
    KT_EXPECT_TRUE(t, rzd_unmap_coherent(alias) == nullptr);  // already gone
    __free_page(p);
}

KTEST(devres, register_mappings_follow_the_driver)
{
    struct device dev = {};
    device_initialize(&dev);
    // Register blocks are reached through the fixed window.
    void *regs = devm_ioremap(&dev, 0x10406000, 0x100);
    KT_EXPECT_EQ(t, (unsigned long)regs, 0x90406000);
    devm_iounmap(&dev, regs);

    struct resource port = {.start = 0x100, .end = 0x1ff, .name = "ktest-port", .flags = IORESOURCE_IO};
    KT_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(&dev, &port)), -EINVAL);
    struct resource mem = {.start = 0x10ff0100, .end = 0x10ff01ff, .name = "ktest-mem", .flags = IORESOURCE_MEM};
    void *m = devm_ioremap_resource(&dev, &mem);
    KT_EXPECT_EQ(t, (unsigned long)m, 0x90ff0100);
    // The range is claimed now: a second claim fails.
    KT_EXPECT_EQ(t, PTR_ERR(devm_ioremap_resource(&dev, &mem)), -EBUSY);
    KT_EXPECT_TRUE(t, devm_ioport_map(&dev, 0x10000, 1) == nullptr);
    // Unbinding releases the claim with the mapping.
    devres_release_all(&dev);
    m = devm_ioremap_resource(&dev, &mem);
    KT_EXPECT_EQ(t, (unsigned long)m, 0x90ff0100);
    devres_release_all(&dev);
}
