// Temporary kernel mappings at a user address's cache colour, so the
// kernel can touch a user page without creating an alias in the virtually
// indexed data cache; the copy-on-write and debugger copies built on them;
// and the coherency hooks the memory-management core calls when the kernel
// writes a page user space may map, or when a page gets mapped.
#include <asm/cacheflush.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <vexlo/atomic.h>
#include <vexlo/bitops.h>
#include <vexlo/irqflags.h>
#include <vexlo/mm.h>
#include <vexlo/preempt.h>
#include <vexlo/string.h>

#include "mm_services.h"

extern "C" {
// The generated page copy (start-up code generation); a plain copy until
// it exists.
__weak void copy_page(void *to, void *from);
}

namespace {

// Sixteen slots below 0xff200000: colour (user address bits 14:12) for
// process context, colour + 8 in interrupt context.
constexpr unsigned long kSlotsEnd = 0xff200000UL;
constexpr unsigned long kProtCoherentExtra = 0xff;  // present, rw, accessed, modified, global, valid, dirty
constexpr unsigned long kProtNoncoherent = 0x3ff;

inline bool dcache_dirty(const struct page *p) { return p->flags & (1UL << PG_dcache_dirty); }
inline void set_dcache_dirty(struct page *p) { set_bit(PG_dcache_dirty, &p->flags); }
inline void clear_dcache_dirty(struct page *p) { clear_bit(PG_dcache_dirty, &p->flags); }
inline bool mapped_in_user_space(const struct page *p) { return atomic_read(&p->_mapcount) >= 0; }
// The page-cache mapping of a page; anonymous pages (low bit set) have none.
inline void *page_cache_mapping(const struct page *p)
{
    unsigned long m = (unsigned long)p->mapping;
    return (m & 1) ? nullptr : p->mapping;
}

inline void tlb_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop" ::: "memory"); }

void copy_one_page(void *to, void *from)
{
    if (copy_page)
        copy_page(to, from);
    else
        memcpy(to, from, PAGE_SIZE);
}

}  // namespace

extern "C" {

void *__kmap_pgprot(struct page *page, unsigned long addr, unsigned long prot)
{
    if (dcache_dirty(page))
        __asm__ __volatile__("break 12");
    preempt_count_add(1);  // page faults off until the unmap
    unsigned long idx = (addr >> PAGE_SHIFT) & 7;
    if (in_interrupt())
        idx += 8;
    unsigned long vaddr = kSlotsEnd - (16 - idx) * PAGE_SIZE;
    unsigned long entry = ((page_to_pfn(page) << 11) | prot) >> 5;

    vx::irq_guard guard;
    unsigned long old_hi = read_c0_entryhi();
    write_c0_entryhi(vaddr & ~0x1fffUL);
    write_c0_entrylo0(entry);
    write_c0_entrylo1(entry);
    unsigned int w = read_c0_wired();
    write_c0_wired(w + 1);
    write_c0_index(w);
    tlb_hazard();
    __asm__ __volatile__("tlbwi" ::: "memory");
    tlb_hazard();
    write_c0_entryhi(old_hi);
    return (void *)vaddr;
}

void *kmap_coherent(struct page *page, unsigned long addr)
{
    return __kmap_pgprot(page, addr, _page_cachable_default | kProtCoherentExtra);
}

void *kmap_noncoherent(struct page *page, unsigned long addr)
{
    return __kmap_pgprot(page, addr, kProtNoncoherent);
}

void kunmap_coherent(void)
{
    {
        vx::irq_guard guard;
        unsigned long old_hi = read_c0_entryhi();
        unsigned int w = read_c0_wired() - 1;
        write_c0_wired(w);
        write_c0_index(w);
        write_c0_entryhi(unique_entryhi(w));
        write_c0_entrylo0(0);
        write_c0_entrylo1(0);
        tlb_hazard();
        __asm__ __volatile__("tlbwi" ::: "memory");
        tlb_hazard();
        write_c0_entryhi(old_hi);
    }
    preempt_count_sub(1);
}

void copy_user_highpage(struct page *to, struct page *from, unsigned long vaddr,
                        struct vm_area_struct *vma)
{
    void *vto = page_address(to);
    preempt_count_add(1);
    if (mapped_in_user_space(from) && !dcache_dirty(from)) {
        void *vfrom = kmap_coherent(from, vaddr);
        copy_one_page(vto, vfrom);
        kunmap_coherent();
    } else {
        copy_one_page(vto, page_address(from));
    }
    preempt_count_sub(1);
    flush_data_cache_page((unsigned long)vto);
    __asm__ __volatile__("sync" ::: "memory");  // the copy before the entry that maps it
}

void copy_to_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr,
                       void *dst, const void *src, unsigned long len)
{
    if (mapped_in_user_space(page) && !dcache_dirty(page)) {
        void *vto = (char *)kmap_coherent(page, vaddr) + (vaddr & ~PAGE_MASK);
        memcpy(vto, src, len);
        kunmap_coherent();
    } else {
        memcpy(dst, src, len);
        set_dcache_dirty(page);
    }
    if (vma_is_exec(vma))
        flush_cache_page(vma, vaddr, page_to_pfn(page));
}

void copy_from_user_page(struct vm_area_struct *vma, struct page *page, unsigned long vaddr,
                         void *dst, const void *src, unsigned long len)
{
    if (mapped_in_user_space(page) && !dcache_dirty(page)) {
        void *vfrom = (char *)kmap_coherent(page, vaddr) + (vaddr & ~PAGE_MASK);
        memcpy(dst, vfrom, len);
        kunmap_coherent();
    } else {
        memcpy(dst, src, len);
        set_dcache_dirty(page);
    }
}

// --- Coherency hooks ---------------------------------------------------------

void __flush_dcache_page(struct page *page)
{
    if (page_cache_mapping(page) && page_cache_without_user_mappings &&
        page_cache_without_user_mappings(page)) {
        set_dcache_dirty(page);  // written back when it is first mapped
        return;
    }
    flush_data_cache_page((unsigned long)page_address(page));
}

void flush_dcache_page(struct page *page)
{
    // Only a way larger than a page lets two addresses of one page alias.
    if (shm_align_mask > PAGE_SIZE - 1)
        __flush_dcache_page(page);
}

// No high memory: every page has its linear address, so mapping one for
// the kernel is that address and unmapping it nothing.
void *kmap(struct page *page) { return page_address(page); }
void kunmap(struct page *page) {}
void *kmap_atomic(struct page *page) { return page_address(page); }
void kunmap_atomic(void *addr) {}

void __flush_anon_page(struct page *page, unsigned long vmaddr)
{
    unsigned long kaddr = (unsigned long)page_address(page);
    if (((kaddr ^ vmaddr) & shm_align_mask) == 0)
        return;
    if (mapped_in_user_space(page) && !dcache_dirty(page)) {
        void *k = kmap_coherent(page, vmaddr);
        flush_data_cache_page((unsigned long)k);
        kunmap_coherent();
    } else {
        flush_data_cache_page(kaddr);
    }
}

void __flush_icache_page(struct vm_area_struct *vma, struct page *page)
{
    flush_data_cache_page((unsigned long)page_address(page));
}

void __update_cache(struct vm_area_struct *vma, unsigned long address, unsigned long pte)
{
    unsigned long pfn = pte >> 11;
    if (pfn >= max_mapnr)
        return;
    struct page *page = pfn_to_page(pfn);
    if (!page_cache_mapping(page) || !dcache_dirty(page))
        return;
    unsigned long kaddr = (unsigned long)page_address(page);
    if (((kaddr ^ (address & PAGE_MASK)) & shm_align_mask) || vma_is_exec(vma))
        flush_data_cache_page(kaddr);
    clear_dcache_dirty(page);
}

}  // extern "C"
