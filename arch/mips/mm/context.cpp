// Address-space switching on this processor: ASIDs, the page directory the
// TLB refill handler reads, and the answers the TLB and fault code ask of
// the memory-management core.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/tlbflush.h>
#include <vexlo/irqflags.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/sched.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>

extern "C" {

int mm_has_cpu(struct mm_struct *mm, unsigned int cpu) { return (mm->cpu_vm_mask >> cpu) & 1; }
struct mm_struct *current_active_mm(void) { return (struct mm_struct *)current->active_mm; }
int mm_user_count(struct mm_struct *mm) { return atomic_read(&mm->mm_users); }
// A page pinned by the lockless walk: a reference, and marked referenced,
// so that reclaim sees it in use although no fault touched it.
struct page *gup_get_page(unsigned long pfn)
{
    if (!pfn_valid(pfn) || is_zero_pfn(pfn))
        return nullptr;
    struct page *p = pfn_to_page(pfn);
    get_page(p);
    SetPageReferenced(p);
    return p;
}

// A directory: the user half empty, the kernel half a copy of the kernel's
// directory as it is now. Tables the kernel adds later (vmalloc) are copied
// in by the vmalloc fault; those made at start-up, such as the coherent
// alias window's above the vmalloc area, must be there from the start.
u32 *pgd_alloc(struct mm_struct *mm)
{
    unsigned long page = __get_free_pages(GFP_MASK_KERNEL, 0);
    if (page) {
        pgd_init(page);
        constexpr unsigned kUserPtrs = 0x80000000u >> 22;
        memcpy((u32 *)page + kUserPtrs, (const u32 *)swapper_pg_dir + kUserPtrs,
               (1024 - kUserPtrs) * sizeof(u32));
    }
    return (u32 *)page;
}

void pgd_free(struct mm_struct *mm, u32 *pgd) { free_pages((unsigned long)pgd, 0); }

void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
    vx::irq_guard guard;
    unsigned int cpu = smp_processor_id();
    if ((next->context_asid[cpu] ^ cpu_data[cpu].asid_cache) & ~ASID_MASK)
        get_new_mmu_context(next, cpu);
    write_c0_entryhi(next->context_asid[cpu] & ASID_MASK);
    tlbmiss_handler_setup_pgd((unsigned long)next->pgd);
    if (prev)
        prev->cpu_vm_mask &= ~(1UL << cpu);
    next->cpu_vm_mask |= 1UL << cpu;
}

}  // extern "C"

extern "C" int current_user_page_present(unsigned long addr)
{
    // Kernel addresses are direct-mapped (or wired): always there.
    if (addr >= TASK_SIZE)
        return 1;
    struct mm_struct *mm = (struct mm_struct *)current->mm;
    if (!mm)
        return 0;
    pgd_t *d = pgd_offset(mm, addr);
    if (pgd_none(*d))
        return 0;
    return pte_present(*pte_offset(d, addr));
}

// At start-up the initial address space has run on no processor yet.
extern "C" void mm_cpumask_clear_init(void) { init_mm.cpu_vm_mask = 0; }
