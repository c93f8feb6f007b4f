// In-kernel cases for the processor's memory code: colour-slot mappings,
// the copy-on-write copy, the coherency hooks' dcache-dirty mark, DMA
// addresses and masks.
#include <asm/cacheflush.h>
#include <asm/dma-mapping.h>
#include <asm/mipsregs.h>
#include <asm/pgtable-bits.h>
#include <vexlo/smp.h>
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/preempt.h>
#include <vexlo/string.h>

#include "mm_services.h"

extern "C" {
void *kmap_coherent(struct page *page, unsigned long addr);
void kunmap_coherent(void);
void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr,
                        struct vm_area_struct *vma);
void __update_cache(struct vm_area_struct *vma, unsigned long address, unsigned long pte);
void __flush_dcache_page(struct page *page);
}

namespace {

bool dirty(const struct page *p) { return p->flags & (1UL << PG_dcache_dirty); }

KTEST(kmap, colour_slots_map_the_page)
{
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    u32 *k = (u32 *)page_address(p);
    k[5] = 0x600df00d;
    unsigned wired = read_c0_wired();

    struct {
        unsigned long user;
        bool in_irq;
        unsigned long slot;
    } cases[] = {
        {0x00400000, false, 0xff1f0000},
        {0x00403000, false, 0xff1f3000},
        {0x7fff7000, false, 0xff1f7000},
        {0x00403000, true, 0xff1fb000},  // interrupt context: the second half
    };
    for (auto &c : cases) {
        if (c.in_irq)
            preempt_count_add(HARDIRQ_OFFSET);
        u32 *m = (u32 *)kmap_coherent(p, c.user);
        KT_EXPECT_EQ(t, (unsigned long)m, c.slot);
        KT_EXPECT_EQ(t, read_c0_wired(), wired + 1);
        KT_EXPECT_EQ(t, m[5], 0x600df00d);
        m[6] = c.slot;
        kunmap_coherent();
        if (c.in_irq)
            preempt_count_sub(HARDIRQ_OFFSET);
        KT_EXPECT_EQ(t, k[6], c.slot);
        KT_EXPECT_EQ(t, read_c0_wired(), wired);
    }
    // Nested mappings unwind last in, first out.
    kmap_coherent(p, 0x1000);
    kmap_coherent(p, 0x2000);
    KT_EXPECT_EQ(t, read_c0_wired(), wired + 2);
    kunmap_coherent();
    kunmap_coherent();
    KT_EXPECT_EQ(t, read_c0_wired(), wired);
    __free_pages(p, 0);
}

KTEST(kmap, copy_on_write_copy)
{
    struct page *from = alloc_pages(GFP_MASK_KERNEL, 0), *to = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, from && to);
    if (!from || !to)
        return;
    for (int mapped = 0; mapped < 2; mapped++) {
        memset(page_address(from), 0x40 + mapped, PAGE_SIZE);
        memset(page_address(to), 0, PAGE_SIZE);
        atomic_set(&from->_mapcount, mapped ? 0 : -1);  // mapped once, or not at all
        copy_user_highpage(to, from, 0x00405000, nullptr);
        KT_EXPECT_EQ(t, ((u8 *)page_address(to))[0], 0x40 + mapped);
        KT_EXPECT_EQ(t, ((u8 *)page_address(to))[PAGE_SIZE - 1], 0x40 + mapped);
    }
    atomic_set(&from->_mapcount, -1);
    __free_pages(from, 0);
    __free_pages(to, 0);
}

KTEST(cachehooks, dirty_mark_cleared_when_mapped)
{
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    static int fake_file;
    void *saved_mapping = p->mapping;
    unsigned long pte = (page_to_pfn(p) << 11) | 0x1;
    unsigned long kaddr = (unsigned long)page_address(p);

    // A marked page-cache page mapped at a differently coloured address:
    // written back and unmarked.
    p->mapping = &fake_file;
    p->flags |= 1UL << PG_dcache_dirty;
    __update_cache(nullptr, (kaddr ^ 0x1000) & 0x7fffffff, pte);
    KT_EXPECT_TRUE(t, !dirty(p));
    // Same colour, not executable: unmarked as well.
    p->flags |= 1UL << PG_dcache_dirty;
    __update_cache(nullptr, kaddr & 0x7fffffff, pte);
    KT_EXPECT_TRUE(t, !dirty(p));
    // An anonymous page keeps its mark; so does a frame beyond memory.
    p->mapping = (void *)((unsigned long)&fake_file | 1);
    p->flags |= 1UL << PG_dcache_dirty;
    __update_cache(nullptr, kaddr & 0x7fffffff, pte);
    KT_EXPECT_TRUE(t, dirty(p));
    __update_cache(nullptr, 0x1000, (max_mapnr + 5) << 11);
    KT_EXPECT_TRUE(t, dirty(p));
    // A page without a mapping is written back at once, never marked.
    p->flags &= ~(1UL << PG_dcache_dirty);
    p->mapping = nullptr;
    __flush_dcache_page(p);
    KT_EXPECT_TRUE(t, !dirty(p));
    p->mapping = saved_mapping;
    __free_pages(p, 0);
}

extern "C" unsigned long invalid_pte_table[1024];

// A user page of an address space that is not running here is flushed
// through a kernel mapping (the user colour's slot, or the linear address
// for a page the kernel dirtied): either way the mapping and the page-fault
// block are undone and the page keeps its data, whichever hardware thread
// gave the address space its ASID. Without any ASID nothing is touched.
KTEST(cachehooks, page_flush_of_another_address_space)
{
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 0), *table = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, p && table);
    if (!p || !table)
        return;
    static unsigned long pgd[1024];
    static struct mm_struct mm;
    static struct vm_area_struct vma;
    const unsigned long user = 0x00403000;
    unsigned long *pt = (unsigned long *)page_address(table);
    memset(pt, 0, PAGE_SIZE);
    for (unsigned long &e : pgd)
        e = (unsigned long)invalid_pte_table;
    pgd[user >> 22] = (unsigned long)pt;
    pt[(user >> 12) & 0x3ff] =
        (page_to_pfn(p) << _PFN_SHIFT) | _page_cachable_default | _PAGE_PRESENT | _PAGE_VALID;
    mm.pgd = (decltype(mm.pgd))pgd;
    vma.vm_mm = &mm;
    vma.vm_flags = VM_READ | VM_EXEC;
    memset(page_address(p), 0x5a, PAGE_SIZE);

    const unsigned cpu = smp_processor_id();
    static const struct {
        bool asid_here, asid_other, mapped, dirtied;
    } cases[] = {
        {true, false, true, false},  {false, true, true, false}, {true, true, false, false},
        {false, true, true, true},   {false, false, true, false},
    };
    for (const auto &c : cases) {
        mm.context_asid[cpu] = c.asid_here ? 0x101 : 0;
        mm.context_asid[cpu ^ 1] = c.asid_other ? 0x102 : 0;
        atomic_set(&p->_mapcount, c.mapped ? 0 : -1);
        if (c.dirtied)
            p->flags |= 1UL << PG_dcache_dirty;
        else
            p->flags &= ~(1UL << PG_dcache_dirty);
        unsigned wired = read_c0_wired();
        int count = preempt_count();
        flush_cache_page(&vma, user + 0x10, page_to_pfn(p));
        KT_EXPECT_EQ(t, read_c0_wired(), wired);
        KT_EXPECT_EQ(t, preempt_count(), count);
        KT_EXPECT_EQ(t, ((u8 *)page_address(p))[0], 0x5a);
        KT_EXPECT_EQ(t, ((u8 *)page_address(p))[PAGE_SIZE - 1], 0x5a);
    }
    p->flags &= ~(1UL << PG_dcache_dirty);
    atomic_set(&p->_mapcount, -1);
    __free_pages(table, 0);
    __free_pages(p, 0);
}

KTEST(dma, addresses_and_masks)
{
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 1);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (!p)
        return;
    const struct dma_map_ops *ops = mips_dma_map_ops;
    KT_EXPECT_EQ(t, ops->map_page(nullptr, p, 0x10, 64, DMA_TO_DEVICE, 0), page_to_phys(p) + 0x10);
    KT_EXPECT_EQ(t, ops->map_page(nullptr, p, 0, 8192, DMA_FROM_DEVICE, 0), page_to_phys(p));
    struct scatterlist sg[2] = {{(unsigned long)p, 0, 100, 0}, {(unsigned long)(p + 1), 8, 50, 0}};
    KT_EXPECT_EQ(t, ops->map_sg(nullptr, sg, 2, DMA_BIDIRECTIONAL, 0), 2);
    KT_EXPECT_EQ(t, sg[1].dma_address, page_to_phys(p + 1) + 8);
    ops->unmap_sg(nullptr, sg, 2, DMA_FROM_DEVICE, 0);
    KT_EXPECT_EQ(t, ops->dma_supported(nullptr, 0xffffff), 1);
    KT_EXPECT_EQ(t, ops->dma_supported(nullptr, 0x7fffff), 0);
    KT_EXPECT_EQ(t, ops->mapping_error(nullptr, 0), 0);
    KT_EXPECT_TRUE(t, ops->sync_single_for_cpu != nullptr);

    // Freeing an alias that no coherent mapping knows frees nothing.
    int count = page_count(p);
    ops->free(nullptr, 8192, page_address(p), page_to_phys(p), 0);
    KT_EXPECT_EQ(t, page_count(p), count);
    __free_pages(p, 1);
}

}  // namespace

#include <asm/bootinfo.h>

extern "C" int page_is_ram(unsigned long pfn);

namespace {

KTEST(ram, only_whole_frames_of_memory_regions)
{
    struct boot_mem_map saved = boot_mem_map;
    boot_mem_map.nr_map = 2;
    boot_mem_map.map[0] = {0x30000800, 0x3000, BOOT_MEM_RAM};
    boot_mem_map.map[1] = {0x31000000, 0x2000, BOOT_MEM_RESERVED};
    struct {
        unsigned long pfn;
        int ram;
    } cases[] = {{0x30000, 0}, {0x30001, 1}, {0x30002, 1}, {0x30003, 0}, {0x31000, 0}};
    for (auto &c : cases)
        KT_EXPECT_EQ(t, page_is_ram(c.pfn), c.ram);
    boot_mem_map = saved;
    KT_EXPECT_EQ(t, page_is_ram(0x100), 1);  // the kernel's own memory
}

}  // namespace

extern "C" {
void *__ioremap(phys_addr_t phys, phys_addr_t size, unsigned long flags);
void __iounmap(const volatile void *addr);
}

namespace {

KTEST(ioremap, refuses_empty_wrapping_and_unreserved_memory)
{
    KT_EXPECT_TRUE(t, __ioremap(0x10406000, 0, 0x200) == nullptr);
    KT_EXPECT_TRUE(t, __ioremap(0xfffff000, 0x2000, 0x200) == nullptr);
    struct page *p = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p) {
        KT_EXPECT_TRUE(t, __ioremap(page_to_phys(p), 0x100, 0x200) == nullptr);
        __free_pages(p, 0);
    }
    __iounmap((void *)0x80001000);  // directly mapped: nothing to undo
}

}  // namespace
