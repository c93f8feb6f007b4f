/* TLB maintenance on the calling processor. Address spaces keep one ASID
 * word per processor (version in the upper 24 bits, ASID in the low 8). */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/mm_types.h>
#include <vexlo/types.h>

#define ASID_MASK 0xffu
#define ASID_FIRST_VERSION 0x100u

__BEGIN_C
extern int ntlb;
extern int temp_tlb_entry;

void local_flush_tlb_all(void);
void local_flush_tlb_mm(struct mm_struct *mm);
void local_flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void local_flush_tlb_one(unsigned long page);
void __update_tlb(struct vm_area_struct *vma, unsigned long address, unsigned long pte);
void add_wired_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                     unsigned long pagemask);
int add_temporary_entry(unsigned long entrylo0, unsigned long entrylo1, unsigned long entryhi,
                        unsigned long pagemask);
void tlb_init(void);
int set_ntlb(char *str);
int r4k_tlb_init_pm(void);

/* Hands a new ASID to mm on cpu (flushing the TLB when a version runs out). */
void get_new_mmu_context(struct mm_struct *mm, unsigned int cpu);
/* The unique never-matching EntryHi for TLB index idx. */
static inline unsigned long unique_entryhi(int idx) { return 0x80000000UL + idx * 0x2000UL; }

/* The memory-management core's answers about an address space. The two
 * the TLB and cache flushes ask on every fault are read in place. */
static inline u32 *mm_context_word(struct mm_struct *mm, unsigned int cpu) { return &mm->context_asid[cpu]; }
int mm_has_cpu(struct mm_struct *mm, unsigned int cpu);
static inline struct mm_struct *vma_mm(struct vm_area_struct *vma) { return vma->vm_mm; }
struct mm_struct *current_active_mm(void);
static inline unsigned long *mm_pgd(struct mm_struct *mm) { return (unsigned long *)mm->pgd; }
__END_C
