/* In-kernel cases of the per-processor blocks behind vm_map_ram. */
#include <asm/page.h>
#include <vexlo/gfp.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/vmalloc.h>
#include "internal.h"

namespace {
constexpr unsigned long kBlock = 4UL << 20;
struct page *pages[40];

bool same_block(const void *a, const void *b)
{
    return ((unsigned long)a & ~(kBlock - 1)) == ((unsigned long)b & ~(kBlock - 1));
}
}  // namespace

// Small mappings are carved from a block by powers of two; bigger ones get
// a range of their own; stores through a mapping reach the pages.
KTEST(vmap_block, map_ram_sizes_and_contents)
{
    for (auto &p : pages)
        p = alloc_page(GFP_KERNEL);
    vm_unmap_aliases();  // no partly released block left from earlier cases

    char *a = static_cast<char *>(vm_map_ram(pages, 3, -1, PAGE_KERNEL));
    char *b = static_cast<char *>(vm_map_ram(pages, 1, -1, PAGE_KERNEL));
    KT_EXPECT_TRUE(t, a && b && is_vmalloc_addr(a));
    KT_EXPECT_EQ(t, b - a, (long)(4 * PAGE_SIZE));  // three pages took four
    a[2 * PAGE_SIZE + 5] = 'x';
    KT_EXPECT_EQ(t, static_cast<char *>(page_address(pages[2]))[5], 'x');

    char *c = static_cast<char *>(vm_map_ram(pages, 32, -1, PAGE_KERNEL));
    char *d = static_cast<char *>(vm_map_ram(pages, 33, -1, PAGE_KERNEL));
    KT_EXPECT_TRUE(t, c && same_block(a, c));
    KT_EXPECT_TRUE(t, d && !same_block(a, d));
    KT_EXPECT_TRUE(t, find_vmap_area((unsigned long)d) != nullptr);
    KT_EXPECT_EQ(t, find_vmap_area((unsigned long)d)->va_end - (unsigned long)d, 33 * PAGE_SIZE);
    KT_EXPECT_TRUE(t, vm_map_ram(pages, 0, -1, PAGE_KERNEL) == nullptr);

    vm_unmap_ram(d, 33);
    vm_unmap_ram(c, 32);
    vm_unmap_ram(b, 1);
    vm_unmap_ram(a, 3);
    // Every handed-out page is released but the block has unused pages:
    // the purge gives it up and the next mapping starts a new block.
    unsigned long block = (unsigned long)a & ~(kBlock - 1);
    KT_EXPECT_TRUE(t, find_vmap_area(block) != nullptr);
    vm_unmap_aliases();
    KT_EXPECT_TRUE(t, find_vmap_area(block) == nullptr);
    char *e = static_cast<char *>(vm_map_ram(pages, 1, -1, PAGE_KERNEL));
    KT_EXPECT_TRUE(t, e && ((unsigned long)e & (kBlock - 1)) == 0);
    vm_unmap_ram(e, 1);
    vm_unmap_aliases();
    for (auto &p : pages)
        __free_page(p);
}

// 256 mappings of four pages fill a block, the next one opens another,
// and releasing all 256 retires the full block.
KTEST(vmap_block, full_block_retires)
{
    struct page *p[4];
    for (auto &pg : p)
        pg = alloc_page(GFP_KERNEL);
    vm_unmap_aliases();
    static void *maps[256];
    for (auto &m : maps)
        m = vm_map_ram(p, 4, -1, PAGE_KERNEL);
    KT_EXPECT_TRUE(t, maps[0] && maps[255] && same_block(maps[0], maps[255]));
    void *next = vm_map_ram(p, 4, -1, PAGE_KERNEL);
    KT_EXPECT_TRUE(t, next && !same_block(maps[0], next));
    unsigned long block = (unsigned long)maps[0] & ~(kBlock - 1);
    for (auto m : maps)
        vm_unmap_ram(m, 4);
    // Retired: its range is lazily freed, and gone after the purge.
    vm_unmap_aliases();
    KT_EXPECT_TRUE(t, find_vmap_area(block) == nullptr);
    vm_unmap_ram(next, 4);
    vm_unmap_aliases();
    for (auto &pg : p)
        __free_page(pg);
}
