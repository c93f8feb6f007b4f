// Uncached aliases of coherent DMA buffers. Devices do not snoop the data
// cache, so a buffer shared with a device for long is reached through an
// uncached mapping of its pages in the board's 4 MB window at 0xff400000,
// covered by one kernel page table. Aliases are placed first-fit and kept
// in a list sorted by address.
#include <asm/page.h>
#include <asm/smp-ops.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/list.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>

extern "C" {
extern pgd_t swapper_pg_dir[];
}

namespace {

constexpr u32 kConsistentBase = 0xff400000u;
constexpr u32 kConsistentEnd = 0xff800000u;
constexpr u32 kPteGlobal = 0x20u;
// Uncached (cache attribute 2), dirty, valid, global, present, readable and
// writable: the entry of a coherent alias page.
constexpr u32 kCoherentPteFlags = 0x2ffu;
constexpr unsigned kPfnShift = 11;

}  // namespace

extern "C" {

struct coherent_region {
    struct list_head list;
    u32 start;
    u32 end;
    unsigned long cached;  // the buffer's cached kernel address
    int active;
};

// The head's start and end give the window.
struct coherent_region consistent_head = {
    LIST_HEAD_INIT(consistent_head.list), kConsistentBase, kConsistentEnd, 0, 0};
DEFINE_SPINLOCK(consistent_lock);  // guards the region list
u32 *consistent_pte;               // the page table covering the window

// The window's page table is made before any driver can ask for a buffer.
int consistent_init(void)
{
    pgd_t *dir = &swapper_pg_dir[kConsistentBase >> 22];
    if (pgd_none(*dir))
        __pte_alloc_kernel(dir, kConsistentBase);
    if (pgd_none(*dir)) {
        printk(KERN_ERR "%s: no pte tables\n", "consistent_init");
        return -ENOMEM;
    }
    consistent_pte = reinterpret_cast<u32 *>(dir->pgd);
    return 0;
}
core_initcall(consistent_init);

}  // extern "C"

namespace {

u32 *alias_pte(u32 addr) { return &consistent_pte[(addr - kConsistentBase) >> PAGE_SHIFT]; }

// The even/odd neighbour of an entry: the pair shares one TLB entry, and
// both halves must agree on the global bit.
u32 *pair_pte(u32 *pte) { return reinterpret_cast<u32 *>((unsigned long)pte ^ sizeof(u32)); }

void atomic_or_pte(u32 *pte, u32 bits) { __atomic_fetch_or(pte, bits, __ATOMIC_RELAXED); }

}  // namespace

extern "C" {

int rzd_map_coherent(dma_addr_t dma_handle, void *cac_va, size_t size, void **uncac_va, gfp_t gfp)
{
    if (!consistent_pte || !size || (size & ~PAGE_MASK))
        return -EINVAL;
    auto *c = static_cast<struct coherent_region *>(kmalloc(sizeof(struct coherent_region), gfp));
    if (!c)
        return -EINVAL;

    unsigned long flags;
    spin_lock_irqsave(&consistent_lock, flags);
    u32 addr = consistent_head.start;
    struct list_head *before = &consistent_head.list;  // link in front of this
    bool fits = size <= kConsistentEnd - kConsistentBase;
    struct coherent_region *r;
    list_for_each_entry(r, &consistent_head.list, list)
    {
        if (!fits)
            break;
        if (addr + size < addr) {
            fits = false;
            break;
        }
        if (addr + size <= r->start) {
            before = &r->list;
            break;
        }
        addr = r->end;
        if (addr > kConsistentEnd - size)
            fits = false;
    }
    if (!fits) {
        spin_unlock_irqrestore(&consistent_lock, flags);
        kfree(c);
        return -EINVAL;
    }
    list_add_tail(&c->list, before);
    c->start = addr;
    c->end = addr + (u32)size;
    c->active = 1;
    spin_unlock_irqrestore(&consistent_lock, flags);
    c->cached = (unsigned long)cac_va;

    // The range is ours alone now; its entries are empty, so no TLB entry
    // can hold them and none needs flushing.
    unsigned long pfn = __pa(cac_va) >> PAGE_SHIFT;
    for (u32 off = 0; off < size; off += PAGE_SIZE, pfn++) {
        u32 *pte = alias_pte(c->start + off);
        BUG_ON(*pte & ~kPteGlobal);
        *pte = (u32)((pfn << kPfnShift) | kCoherentPteFlags);
        u32 *buddy = pair_pte(pte);
        if (*buddy == 0)
            atomic_or_pte(buddy, kPteGlobal);
    }
    *uncac_va = reinterpret_cast<void *>(c->start);
    return 0;
}

void *rzd_unmap_coherent(void *vaddr)
{
    unsigned long flags;
    spin_lock_irqsave(&consistent_lock, flags);
    struct coherent_region *c = nullptr, *r;
    list_for_each_entry(r, &consistent_head.list, list)
    {
        if (r->active && r->start == (u32)(unsigned long)vaddr) {
            c = r;
            break;
        }
    }
    if (!c) {
        spin_unlock_irqrestore(&consistent_lock, flags);
        printk(KERN_ERR "%s: invalid VA %p\n", "rzd_unmap_coherent", vaddr);
        return nullptr;
    }
    c->active = 0;
    spin_unlock_irqrestore(&consistent_lock, flags);

    for (u32 addr = c->start; addr < c->end; addr += PAGE_SIZE) {
        u32 *pte = alias_pte(addr);
        u32 *buddy = pair_pte(pte);
        if (*buddy & kPteGlobal) {
            *pte = kPteGlobal;
            atomic_or_pte(buddy, kPteGlobal);
        } else {
            *pte = 0;
        }
    }
    flush_tlb_kernel_range(c->start, c->end);

    spin_lock_irqsave(&consistent_lock, flags);
    list_del(&c->list);
    spin_unlock_irqrestore(&consistent_lock, flags);
    void *cached = reinterpret_cast<void *>(c->cached);
    kfree(c);
    return cached;
}

}  // extern "C"
