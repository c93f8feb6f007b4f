/*
 * The TLB handlers the kernel writes for itself at start-up, the slots they
 * are written into, and the per-processor state they read.
 */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C

/* Generates the handlers for the calling processor (the first call writes
 * every slot; later calls only the refill handler at ebase). Panics when a
 * handler outgrows its slot. */
void build_tlb_refill_handler(void);

/* Generated: publishes the page directory of the address space the calling
 * processor switches to. */
void tlbmiss_handler_setup_pgd(unsigned long pgd);

/* Code slots in the kernel text (entered by the processor, not called). */
extern u32 tlbmiss_handler_setup_pgd_end[];
extern u32 handle_tlbl[], handle_tlbl_end[];
extern u32 handle_tlbs[], handle_tlbs_end[];
extern u32 handle_tlbm[], handle_tlbm_end[];

/* Fall-back entries into the page-fault handler (reads, writes). */
void tlb_do_page_fault_0(void);
void tlb_do_page_fault_1(void);

/* The page directory in use on each processor, indexed through the Context
 * register's processor number; written only by tlbmiss_handler_setup_pgd. */
extern u32 pgd_current[2];

/* Save area of the load, store and modified handlers when no KScratch
 * register is free: one 64-byte record per processor, words 0 and 1 hold
 * registers 1 and 2. */
struct tlb_reg_save {
    u32 a;
    u32 b;
    u32 pad[14];
} __aligned(64);
extern struct tlb_reg_save handler_reg_save[2];

/* KScratch selectors given to the handlers (-1: none). */
extern int scratch_reg;
extern int pgd_reg;
extern unsigned int kscratch_used_mask;
int allocate_kscratch(void);

/* "noxpa": accepted, changes nothing. */
int xpa_disable(char *s);

__END_C
