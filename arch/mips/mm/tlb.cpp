// TLB maintenance for one processor: flushes by address space, range, page
// or everything, loading an entry pair after a page-table update, wired and
// temporary entries, and the per-processor TLB set-up.
#include <vexlo/init.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <vexlo/irqflags.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>

extern "C" {
__weak void build_tlb_refill_handler(void);
int ntlb;
int temp_tlb_entry;
}

namespace {

inline void tlbw_use_hazard() { __asm__ __volatile__("ssnop\n\tssnop\n\tssnop" ::: "memory"); }
inline void mtc0_tlbw_hazard() { __asm__ __volatile__("ssnop\n\tssnop" ::: "memory"); }
inline void tlb_probe() { __asm__ __volatile__("tlbp" ::: "memory"); }
inline void tlb_write_indexed() { __asm__ __volatile__("tlbwi" ::: "memory"); }
inline void tlb_write_random() { __asm__ __volatile__("tlbwr" ::: "memory"); }
inline void tlb_read() { __asm__ __volatile__("tlbr" ::: "memory"); }

int tlbsize() { return cpu_data[0].tlbsize; }

// Probes for the pair holding addr (with asid for user addresses) and
// replaces it with this index's unique invalid entry.
void invalidate_one(unsigned long entryhi)
{
    write_c0_entryhi(entryhi);
    mtc0_tlbw_hazard();
    tlb_probe();
    tlbw_use_hazard();
    int idx = (int)read_c0_index();
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    if (idx >= 0) {
        write_c0_entryhi(unique_entryhi(idx));
        mtc0_tlbw_hazard();
        tlb_write_indexed();
        tlbw_use_hazard();
    }
}

unsigned int range_threshold() { return tlbsize() / 2; }

bool has_context(struct mm_struct *mm, unsigned int cpu)
{
    return *mm_context_word(mm, cpu) != 0;
}

}  // namespace

extern "C" {

void local_flush_tlb_all(void)
{
    vx::irq_guard guard;
    unsigned long old_hi = read_c0_entryhi();
    write_c0_entrylo0(0);
    write_c0_entrylo1(0);
    for (int idx = (int)read_c0_wired(); idx < tlbsize(); idx++) {
        write_c0_entryhi(unique_entryhi(idx));
        write_c0_index(idx);
        mtc0_tlbw_hazard();
        tlb_write_indexed();
    }
    tlbw_use_hazard();
    write_c0_entryhi(old_hi);
}

void get_new_mmu_context(struct mm_struct *mm, unsigned int cpu)
{
    u32 asid = cpu_data[cpu].asid_cache + 1;
    if ((asid & ASID_MASK) == 0) {
        local_flush_tlb_all();
        if (asid == 0)
            asid = ASID_FIRST_VERSION;
    }
    cpu_data[cpu].asid_cache = asid;
    *mm_context_word(mm, cpu) = asid;
}

void local_flush_tlb_mm(struct mm_struct *mm)
{
    unsigned int cpu = smp_processor_id();
    if (!has_context(mm, cpu))
        return;
    vx::irq_guard guard;
    if (mm_has_cpu(mm, cpu)) {
        get_new_mmu_context(mm, cpu);
        write_c0_entryhi(*mm_context_word(mm, cpu) & ASID_MASK);
    } else {
        *mm_context_word(mm, cpu) = 0;
    }
}

void local_flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    struct mm_struct *mm = vma_mm(vma);
    unsigned int cpu = smp_processor_id();
    if (!mm || !has_context(mm, cpu))
        return;
    start &= ~0x1fffUL;
    end = (end + 0x1fff) & ~0x1fffUL;
    unsigned long pairs = (end - start) >> 13;
    if (pairs <= range_threshold()) {
        vx::irq_guard guard;
        unsigned long old_hi = read_c0_entryhi();
        u32 asid = *mm_context_word(mm, cpu) & ASID_MASK;
        for (unsigned long a = start; a < end; a += 0x2000)
            invalidate_one(a | asid);
        write_c0_entryhi(old_hi);
    } else {
        local_flush_tlb_mm(mm);
    }
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
    unsigned long pairs = (((end - start + 0xfff) >> 12) + 1) / 2;
    if (pairs > range_threshold()) {
        local_flush_tlb_all();
        return;
    }
    vx::irq_guard guard;
    unsigned long old_hi = read_c0_entryhi();
    for (unsigned long a = start & ~0x1fffUL; a < ((end + 0x1fff) & ~0x1fffUL); a += 0x2000)
        invalidate_one(a);
    write_c0_entryhi(old_hi);
}

void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long page)
{
    struct mm_struct *mm = vma_mm(vma);
    unsigned int cpu = smp_processor_id();
    if (!mm || !has_context(mm, cpu))
        return;
    vx::irq_guard guard;
    unsigned long old_hi = read_c0_entryhi();
    invalidate_one((page & ~0x1fffUL) | (*mm_context_word(mm, cpu) & ASID_MASK));
    write_c0_entryhi(old_hi);
}

void local_flush_tlb_one(unsigned long page)
{
    vx::irq_guard guard;
    unsigned long old_hi = read_c0_entryhi();
    invalidate_one(page & ~0x1fffUL);
    write_c0_entryhi(old_hi);
}

void __update_tlb(struct vm_area_struct *vma, unsigned long address, unsigned long pte)
{
    struct mm_struct *mm = vma_mm(vma);
    if (!mm || mm != current->active_mm)
        return;
    vx::irq_guard guard;
    address &= ~0x1fffUL;
    write_c0_entryhi(address | (read_c0_entryhi() & ASID_MASK));
    mtc0_tlbw_hazard();
    tlb_probe();
    tlbw_use_hazard();
    int idx = (int)read_c0_index();
    unsigned long pgd_entry = mm_pgd(mm)[address >> 22];
    const unsigned long *ptep =
        (const unsigned long *)(pgd_entry + ((address >> 10) & 0xff8));
    write_c0_entrylo0(ptep[0] >> 5);
    write_c0_entrylo1(ptep[1] >> 5);
    mtc0_tlbw_hazard();
    if (idx < 0)
        tlb_write_random();
    else
        tlb_write_indexed();
    tlbw_use_hazard();
}

void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask)
{
    {
        vx::irq_guard guard;
        unsigned long old_hi = read_c0_entryhi(), old_pm = read_c0_pagemask();
        unsigned int w = read_c0_wired();
        write_c0_wired(w + 1);
        write_c0_index(w);
        write_c0_pagemask(pagemask);
        write_c0_entryhi(entryhi);
        write_c0_entrylo0(entrylo0);
        write_c0_entrylo1(entrylo1);
        mtc0_tlbw_hazard();
        tlb_write_indexed();
        tlbw_use_hazard();
        write_c0_entryhi(old_hi);
        write_c0_pagemask(old_pm);
    }
    local_flush_tlb_all();
}

int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask)
{
    vx::irq_guard guard;
    unsigned long old_hi = read_c0_entryhi(), old_pm = read_c0_pagemask();
    int idx = --temp_tlb_entry;
    if (idx < (int)read_c0_wired()) {
        // Once exhausted it stays so: the counter only moves down.
        printk(KERN_WARNING "No TLB space left for add_temporary_entry\n");
        return -28;
    }
    write_c0_index(idx);
    write_c0_pagemask(pagemask);
    write_c0_entryhi(entryhi);
    write_c0_entrylo0(entrylo0);
    write_c0_entrylo1(entrylo1);
    mtc0_tlbw_hazard();
    tlb_write_indexed();
    tlbw_use_hazard();
    write_c0_entryhi(old_hi);
    write_c0_pagemask(old_pm);
    return 0;
}

int set_ntlb(char *str)
{
    int v = 0;
    for (; str && *str >= '0' && *str <= '9'; str++)
        v = v * 10 + (*str - '0');
    ntlb = v;
    return 1;
}

void tlb_init(void)
{
    write_c0_pagemask(0);
    write_c0_wired(0);
    temp_tlb_entry = tlbsize() - 1;
    local_flush_tlb_all();
    if (ntlb) {
        if (ntlb > 1 && ntlb <= tlbsize()) {
            int wired = tlbsize() - ntlb;
            write_c0_wired(wired);
            write_c0_index(wired - 1);
            printk("Restricting TLB to %d entries\n", ntlb);
        } else {
            printk("Ignoring invalid argument ntlb=%d\n", ntlb);
        }
    }
    if (build_tlb_refill_handler)
        build_tlb_refill_handler();
}

int r4k_tlb_init_pm(void) { return 0; }

// Prints the TLB entries of the current address space (and the global
// ones), skipping the unique invalid pattern. Interrupts must be off.
void dump_tlb_all(void)
{
    const int w = 8;
    unsigned long s_hi = read_c0_entryhi(), s_pm = read_c0_pagemask(), s_idx = read_c0_index();
    unsigned long asid = s_hi & ASID_MASK;
    for (int i = 0; i < tlbsize(); i++) {
        write_c0_index(i);
        mtc0_tlbw_hazard();
        tlb_read();
        tlbw_use_hazard();
        unsigned long pm = read_c0_pagemask(), hi = read_c0_entryhi();
        unsigned long lo0 = read_c0_entrylo0(), lo1 = read_c0_entrylo1();
        if ((hi & 0xfffe0000) == 0x80000000 || (hi & ASID_MASK) != asid)
            continue;
        const char *size = "";
        switch (pm) {
        case 0: size = "4kb"; break;
        case 0x6000: size = "16kb"; break;
        case 0x1e000: size = "64kb"; break;
        case 0x7e000: size = "256kb"; break;
        case 0x1fe000: size = "1Mb"; break;
        case 0x7fe000: size = "4Mb"; break;
        case 0x1ffe000: size = "16Mb"; break;
        case 0x7ffe000: size = "64Mb"; break;
        case 0x1fffe000: size = "256Mb"; break;
        case 0x7fffe000: size = "1Gb"; break;
        }
        printk("Index: %2d pgmask=%s ", i, size);
        printk(KERN_CONT "va=%0*lx asid=%02lx\n", w, hi & ~0x1fffUL, hi & ASID_MASK);
        printk("\t[pa=%0*llx c=%d d=%d v=%d g=%d] ", w, ((unsigned long long)lo0 << 6) & ~0xfffULL,
               (int)((lo0 >> 3) & 7), (int)((lo0 >> 2) & 1), (int)((lo0 >> 1) & 1), (int)(lo0 & 1));
        printk(KERN_CONT "[pa=%0*llx c=%d d=%d v=%d g=%d]\n", w,
               ((unsigned long long)lo1 << 6) & ~0xfffULL, (int)((lo1 >> 3) & 7),
               (int)((lo1 >> 2) & 1), (int)((lo1 >> 1) & 1), (int)(lo1 & 1));
    }
    printk("\n");
    write_c0_entryhi(s_hi);
    write_c0_index(s_idx);
    write_c0_pagemask(s_pm);
}

}  // extern "C"

__setup("ntlb=", set_ntlb);
arch_initcall(r4k_tlb_init_pm);
