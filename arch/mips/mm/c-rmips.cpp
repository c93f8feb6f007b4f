// The RMIPS primary caches: probe at start-up, the maintenance loops and
// the operation table the rest of the kernel calls through. Both caches use
// 64-byte lines, are virtually indexed and shared by the two hardware
// threads; the data cache is write-back. The core's read-ahead buffer is
// dropped whenever a device may have written memory.
#include <vexlo/init.h>
#include <asm/addrspace.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/pgtable-bits.h>
#include <asm/tlbflush.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <vexlo/atomic.h>
#include <vexlo/bug.h>
#include <vexlo/mm.h>
#include <vexlo/preempt.h>
#include <vexlo/rwsem.h>
#include <vexlo/kernel.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>

#include "mm_services.h"

extern "C" {
void except_vec2_generic(void);
void *kmap_coherent(struct page *page, unsigned long addr);
void kunmap_coherent(void);
__weak void build_clear_page(void);
__weak void build_copy_page(void);
// Present-page test of the current address space (memory-management core).
__weak int current_user_page_present(unsigned long addr);
__weak extern unsigned long protection_map[16];

unsigned long icache_size, dcache_size, scache_size;
unsigned long shm_align_mask = 0xfff;
unsigned int cca = 0xffffffff;
unsigned long _page_cachable_default;

void (*r4k_blast_dcache)(void);
void (*r4k_blast_dcache_page)(unsigned long addr);
void (*r4k_blast_icache)(void);
void (*r4k_blast_icache_page)(unsigned long addr);
void (*r4k_blast_scache)(void);
void (*r4k_blast_scache_page)(unsigned long addr);

void (*flush_cache_all)(void);
void (*__flush_cache_all)(void);
void (*flush_cache_mm)(struct mm_struct *mm);
void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
void (*flush_cache_sigtramp)(unsigned long addr);
void (*flush_icache_all)(void);
void (*local_flush_data_cache_page)(void *addr);
void (*flush_data_cache_page)(unsigned long addr);
// Nothing to do until the caches are probed: the firmware left them
// coherent with memory and only the boot thread runs.
static void flush_range_noop(unsigned long, unsigned long) {}
void (*local_flush_icache_range)(unsigned long start, unsigned long end) = flush_range_noop;
void (*flush_icache_range)(unsigned long start, unsigned long end) = flush_range_noop;
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size) = flush_range_noop;
void (*_dma_cache_wback)(unsigned long start, unsigned long size) = flush_range_noop;
void (*_dma_cache_inv)(unsigned long start, unsigned long size) = flush_range_noop;
void (*__flush_cache_vmap)(void);
void (*__flush_cache_vunmap)(void);
void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
}

namespace {

constexpr unsigned kLine = 64;
constexpr unsigned kIndexInvalidateI = 0x00, kIndexWbInvD = 0x01, kHitInvalidateI = 0x10,
                   kHitInvalidateD = 0x11, kHitWbInvD = 0x15;

template <unsigned Op> inline void cache_op(unsigned long addr)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tcache %0, 0(%1)\n\t.set pop" ::"i"(Op),
                         "r"(addr)
                         : "memory");
}

// A CACHE on an address that may be a user one: if the page cannot be
// mapped, the exception table resumes at the next instruction and the line
// is skipped.
template <unsigned Op> inline void protected_cache_op(unsigned long addr)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n"
                         "1:\tcache %0, 0(%1)\n"
                         "2:\n\t"
                         ".section __ex_table, \"a\"\n\t.balign 4\n\t"
                         ".word 1b, 2b\n\t"
                         ".previous\n\t"
                         ".set pop" ::"i"(Op),
                         "r"(addr)
                         : "memory");
}

inline void sync() { __asm__ __volatile__("sync" ::: "memory"); }

// 32 lines from base: one CACHE per line, unrolled, so a 4 KB page costs
// 64 operations and a few instructions of loop.
#define VX_LINES32                                                                                 \
    "0,64,128,192,256,320,384,448,512,576,640,704,768,832,896,960,1024,1088,1152,1216,1280,"      \
    "1344,1408,1472,1536,1600,1664,1728,1792,1856,1920,1984"
template <unsigned Op> inline void cache32(unsigned long base)
{
    __asm__ __volatile__(".set push\n\t.set noreorder\n\t"
                         ".irp o," VX_LINES32 "\n\t"
                         "cache %0, \\o(%1)\n\t"
                         ".endr\n\t"
                         ".set pop" ::"i"(Op),
                         "r"(base)
                         : "memory");
}

template <unsigned Op> void blast_indexed(const struct cache_desc &c)
{
    unsigned long ws_inc = 1UL << c.waybit, ws_end = (unsigned long)c.ways << c.waybit;
    for (unsigned long ws = 0; ws < ws_end; ws += ws_inc)
        for (unsigned long a = KSEG0; a < KSEG0 + c.waysize; a += kLine * 32)
            cache32<Op>(a | ws);
}

}  // namespace

extern "C" {
void blast_dcache64() { blast_indexed<kIndexWbInvD>(cpu_data[0].dcache); }
void blast_icache64() { blast_indexed<kIndexInvalidateI>(cpu_data[0].icache); }
}

namespace {

template <unsigned Op> inline void blast_page(unsigned long page)
{
    page &= ~0xfffUL;
    cache32<Op>(page);
    cache32<Op>(page + 32 * kLine);
}

// The page's index in every way: index operations select the way by the
// way bit of the address.
template <unsigned Op> void blast_page_indexed(const struct cache_desc &c, unsigned long page)
{
    unsigned long start = KSEG0 + (page & (c.waysize - 1) & ~0xfffUL);
    unsigned long ws_inc = 1UL << c.waybit, ws_end = (unsigned long)c.ways << c.waybit;
    for (unsigned long ws = 0; ws < ws_end; ws += ws_inc) {
        cache32<Op>(start | ws);
        cache32<Op>((start + 32 * kLine) | ws);
    }
}

}  // namespace

extern "C" {
void r4k_blast_dcache_page_dc64(unsigned long page) { blast_page<kHitWbInvD>(page); }
void blast_icache64_page(unsigned long page) { blast_page<kHitInvalidateI>(page); }
void blast_dcache64_page_indexed(unsigned long page)
{
    blast_page_indexed<kIndexWbInvD>(cpu_data[0].dcache, page);
}
void blast_icache64_page_indexed(unsigned long page)
{
    blast_page_indexed<kIndexInvalidateI>(cpu_data[0].icache, page);
}
}

extern "C" {
struct flush_kernel_vmap_range_args {
    unsigned long vaddr;
    int size;
};
void local_r4k_flush_cache_mm(struct mm_struct *mm);
void local_r4k_flush_cache_range(struct vm_area_struct *vma);
void local_r4k_flush_cache_page(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
void local_r4k_flush_kernel_vmap_range(void *args);
}

namespace {

template <unsigned Op, bool Protected> void range_op(unsigned long start, unsigned long end)
{
    unsigned long a = start & ~(unsigned long)(kLine - 1);
    unsigned long last = (end - 1) & ~(unsigned long)(kLine - 1);
    for (;; a += kLine) {
        if (Protected)
            protected_cache_op<Op>(a);
        else
            cache_op<Op>(a);
        if (a == last)
            break;
    }
}

void cache_noop() {}
void cache_noop_addr(unsigned long) {}

void r4k___flush_cache_all()
{
    r4k_blast_dcache();
    r4k_blast_icache();
}

// Whether mm may have lines in these caches: it has an ASID on a processor
// that fills them. Both hardware threads share the caches, so the other
// thread's ASID counts as much as this one's: an address space that ran
// only there still left its lines here. That is the work a cross-call to
// the other thread would do, done without the interrupt, and it covers an
// address space flushed from the first thread that ran only on the second.
inline bool has_asid_here(struct mm_struct *mm)
{
    static_assert(NR_CPUS == 2, "one word per hardware thread of the core");
    return mm && (*mm_context_word(mm, 0) | *mm_context_word(mm, 1)) != 0;
}

// The page-table entry of a user address, or 0 where no table is.
unsigned long user_pte(struct mm_struct *mm, unsigned long addr)
{
    unsigned long table = mm_pgd(mm)[addr >> 22];
    return ((const unsigned long *)table)[(addr >> 12) & 0x3ff];
}

void r4k_flush_cache_mm(struct mm_struct *mm) { local_r4k_flush_cache_mm(mm); }

void r4k_flush_cache_range(struct vm_area_struct *vma, unsigned long, unsigned long)
{
    local_r4k_flush_cache_range(vma);
}

void r4k_flush_cache_page(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
    local_r4k_flush_cache_page(vma, addr, pfn);
}

void local_r4k_flush_cache_sigtramp(unsigned long addr)
{
    protected_cache_op<kHitWbInvD>(addr & ~(unsigned long)(kLine - 1));
    protected_cache_op<kHitInvalidateI>(addr & ~(unsigned long)(kLine - 1));
}

void r4k_flush_icache_all() {}

void local_r4k_flush_data_cache_page(void *addr) { r4k_blast_dcache_page((unsigned long)addr); }

void local_r4k_flush_icache_range(unsigned long start, unsigned long end)
{
    if (end <= start)
        return;
    if (end - start >= dcache_size)
        r4k_blast_dcache();
    else
        range_op<kHitWbInvD, true>(start, end);
    if (end - start > icache_size)
        r4k_blast_icache();
    else
        range_op<kHitInvalidateI, true>(start, end);
}

void r4k__flush_cache_vmap() { r4k_blast_dcache(); }

void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size)
{
    struct flush_kernel_vmap_range_args args = {vaddr, size};
    local_r4k_flush_kernel_vmap_range(&args);
}

void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size)
{
    if (!size)
        __asm__ __volatile__("break 12");  // a zero-sized DMA range is a caller bug
    if (size >= dcache_size)
        r4k_blast_dcache();
    else
        range_op<kHitWbInvD, false>(addr, addr + size);
    sync();
}

void r4k_dma_cache_inv(unsigned long addr, unsigned long size)
{
    if (!size)
        __asm__ __volatile__("break 12");
    if (size >= dcache_size)
        r4k_blast_dcache();
    else
        range_op<kHitInvalidateD, false>(addr, addr + size);
    sync();
}

void r4k_cache_error_setup() { set_uncached_handler(0x100, (const void *)except_vec2_generic, 0x80); }

const char *way_string(unsigned ways)
{
    static const char *const names[] = {nullptr, "direct mapped", "2-way", "3-way", "4-way",
                                        "5-way", "6-way", "7-way", "8-way"};
    return ways < ARRAY_SIZE(names) && names[ways] ? names[ways] : "";
}

unsigned lowest_bit(unsigned long v)
{
    return v ? (unsigned)__builtin_ctzl(v) : 0;
}

}  // namespace

extern "C" {

void local_r4k_flush_cache_mm(struct mm_struct *mm)
{
    if (has_asid_here(mm))
        r4k_blast_dcache();
}

void local_r4k_flush_cache_range(struct vm_area_struct *vma)
{
    if (!has_asid_here(vma_mm(vma)))
        return;
    r4k_blast_dcache();
    if (vma_is_exec(vma))
        r4k_blast_icache();
}

// One user page: through the user address while it is mapped in the
// running address space. A page of another address space (reclaim, a
// debugger's access), and a not yet valid entry of the running one (the
// copy-on-write fault's case), goes through a kernel address of the user
// address's colour while the page is mapped in user space and holds no
// kernel-side dirty lines, so the hit operations find the lines filled at
// that colour; otherwise through the frame's KSEG0 address with page faults
// off. The instruction side only for executable areas.
__always_inline void local_r4k_flush_cache_page(struct vm_area_struct *vma, unsigned long addr,
                                                unsigned long pfn)
{
    struct mm_struct *mm = vma_mm(vma);
    if (!has_asid_here(mm))
        return;
    addr &= ~0xfffUL;
    unsigned long pte = user_pte(mm, addr);
    if (!(pte & _PAGE_PRESENT))
        return;
    bool exec = vma_is_exec(vma);
    if (mm == current->active_mm && (pte & _PAGE_VALID)) {
        r4k_blast_dcache_page(addr);
        if (exec)
            r4k_blast_icache_page(addr);
        return;
    }
    struct page *page = pfn_to_page(pfn);
    bool coherent = atomic_read(&page->_mapcount) >= 0 &&
                    !(page->flags & (1UL << PG_dcache_dirty));
    unsigned long at;
    if (coherent) {
        at = (unsigned long)kmap_coherent(page, addr);
    } else {
        preempt_count_add(1);  // page faults off
        at = KSEG0 + (pfn << 12);
    }
    r4k_blast_dcache_page(at);
    if (exec)
        r4k_blast_icache_page(at);
    if (coherent)
        kunmap_coherent();
    else
        preempt_count_sub(1);
}

void local_r4k_flush_kernel_vmap_range(void *p)
{
    auto *args = (struct flush_kernel_vmap_range_args *)p;
    if ((unsigned long)args->size >= dcache_size)
        r4k_blast_dcache();
    else
        range_op<kHitWbInvD, false>(args->vaddr, args->vaddr + args->size);
}

void rzd_inv_prefetch(void)
{
    unsigned long base = (read_c0_rmips_cbr() & 0xfffc0000UL) | 0x80000000UL;
    volatile u32 *reg = (volatile u32 *)base;
    u32 v = *reg;
    *reg = v | 0x100;
    (void)*reg;
}

int rzd_get_cache_info(u32 *info)
{
    info[0] = 64;   // max_writeback
    info[1] = 256;  // max_writethrough
    info[2] = 1;    // prefetch_enabled
    return 1;
}

int rzd_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
    if (cache == 0x80000000u) {
        rzd_inv_prefetch();
        return 0;
    }
    if (cache & 1) {
        flush_icache_range(addr, addr + bytes);
        return 0;
    }
    if (cache & 2) {
        if (bytes == 0 || bytes >= dcache_size) {
            r4k_blast_dcache();
            r4k_blast_scache();
            sync();
            return 0;
        }
        // The page tables stay put while the address space's semaphore is
        // held for reading.
        auto *mm = static_cast<struct mm_struct *>(current->mm);
        if (mm)
            down_read(&mm->mmap_sem);
        for (unsigned long a = addr & ~0xfffUL; a < addr + bytes; a += 4096) {
            if (current_user_page_present && !current_user_page_present(a)) {
                if (mm)
                    up_read(&mm->mmap_sem);
                return -14;
            }
            r4k_blast_dcache_page(a);
            r4k_blast_scache_page(a);
        }
        if (mm)
            up_read(&mm->mmap_sem);
    }
    if (cache & 0x80000000u)
        rzd_inv_prefetch();
    sync();
    return 0;
}

long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
    if (bytes == 0)
        return 0;
    if (!access_ok(VERIFY_WRITE, addr, bytes))
        return -14;
    return rzd_cacheflush(addr, bytes, cache);
}

void r4k_cache_init(void)
{
    struct cpuinfo_mips &c = cpu_data[0];
    u32 config = read_c0_config();
    if (!(config & MIPS_CONF_M))
        panic("Don't know how to probe P-caches on this cpu.");
    u32 config1 = read_c0_config1();

    unsigned lsize = (config1 >> 19) & 7;
    if (lsize == 7)
        panic("Invalid icache line size");
    c.icache.linesz = lsize ? 2 << lsize : 0;
    c.icache.sets = 32 << (((config1 >> 22) + 1) & 7);
    c.icache.ways = 1 + ((config1 >> 16) & 7);
    icache_size = (unsigned long)c.icache.sets * c.icache.ways * c.icache.linesz;
    c.icache.waybit = lowest_bit(icache_size / c.icache.ways);
    c.icache.flags = (config & 8) ? 0x02 : 0;

    lsize = (config1 >> 10) & 7;
    if (lsize == 7)
        panic("Invalid dcache line size");
    c.dcache.linesz = lsize ? 2 << lsize : 0;
    c.dcache.sets = 32 << (((config1 >> 13) + 1) & 7);
    c.dcache.ways = 1 + ((config1 >> 7) & 7);
    dcache_size = (unsigned long)c.dcache.sets * c.dcache.ways * c.dcache.linesz;
    c.dcache.waybit = lowest_bit(dcache_size / c.dcache.ways);
    c.dcache.flags = 0;
    c.options |= 0x40000;  // prefetch

    if ((c.processor_id & 0xffc0) == 0x0400 && !(config & (1u << 17)) && c.icache.linesz != 16)
        panic("Improper R4000SC processor configuration detected");

    c.icache.waysize = icache_size / c.icache.ways;
    c.dcache.waysize = dcache_size / c.dcache.ways;
    c.icache.sets = c.icache.linesz ? icache_size / (c.icache.linesz * c.icache.ways) : 0;
    c.dcache.sets = c.dcache.linesz ? dcache_size / (c.dcache.linesz * c.dcache.ways) : 0;
    if (c.dcache.waysize > 4096)
        c.dcache.flags |= 0x04;

    printk("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n", icache_size >> 10,
           (c.icache.flags & 0x02) ? "VIVT" : "VIPT", way_string(c.icache.ways), c.icache.linesz);
    printk("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", dcache_size >> 10,
           way_string(c.dcache.ways), (c.dcache.flags & 0x20) ? "PIPT" : "VIPT",
           (c.dcache.flags & 0x04) ? "cache aliases" : "no aliases", c.dcache.linesz);

    if ((c.isa_level & 0x3f0) && !(c.scache.flags & MIPS_CACHE_NOT_PRESENT) && c.scache.waysize)
        panic("Dunno how to handle MIPS32 / MIPS64 second level cache");

    r4k_blast_dcache = blast_dcache64;
    r4k_blast_icache = blast_icache64;
    r4k_blast_dcache_page = r4k_blast_dcache_page_dc64;
    r4k_blast_icache_page = blast_icache64_page;
    r4k_blast_scache = cache_noop;
    r4k_blast_scache_page = cache_noop_addr;
    scache_size = 0;

    shm_align_mask = max((unsigned long)c.dcache.sets * c.dcache.linesz - 1, 0xfffUL);

    flush_cache_all = cache_noop;
    __flush_cache_all = r4k___flush_cache_all;
    flush_cache_mm = r4k_flush_cache_mm;
    flush_cache_range = r4k_flush_cache_range;
    flush_cache_page = r4k_flush_cache_page;
    flush_cache_sigtramp = local_r4k_flush_cache_sigtramp;
    flush_icache_all = r4k_flush_icache_all;
    local_flush_data_cache_page = local_r4k_flush_data_cache_page;
    flush_icache_range = local_r4k_flush_icache_range;
    local_flush_icache_range = local_r4k_flush_icache_range;
    __flush_cache_vmap = r4k__flush_cache_vmap;
    __flush_cache_vunmap = r4k__flush_cache_vmap;
    __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
    _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
    _dma_cache_wback = r4k_dma_cache_wback_inv;
    _dma_cache_inv = r4k_dma_cache_inv;

    if (build_clear_page)
        build_clear_page();
    if (build_copy_page)
        build_copy_page();

    r4k_blast_dcache();
    r4k_blast_icache();

    if (cca > 7)
        cca = read_c0_config() & 7;
    _page_cachable_default = (unsigned long)cca << 8;
    __write_32bit_c0_register(16, 0, (read_c0_config() & ~7u) | cca);

    board_cache_error_setup = r4k_cache_error_setup;
    flush_data_cache_page = r4k_blast_dcache_page;
}

int cca_setup(char *str)
{
    unsigned v = 0;
    for (; str && *str >= '0' && *str <= '9'; str++)
        v = v * 10 + (*str - '0');
    cca = v;
    return 0;
}

int r4k_cache_init_pm(void) { return 0; }

void cpu_cache_init(void)
{
    if (cpu_data[0].options & MIPS_CPU_4K_CACHE)
        r4k_cache_init();
    if (&protection_map != nullptr) {
        unsigned long p = _page_cachable_default;
        static const unsigned char kind[16] = {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 2, 2, 1, 1, 2, 2};
        for (int i = 0; i < 16; i++)
            protection_map[i] = kind[i] == 0 ? 0x301 : kind[i] == 1 ? (p | 0x3) : (p | 0x7);
    }
}

}  // extern "C"

early_param("cca", cca_setup);
arch_initcall(r4k_cache_init_pm);
