/*
 * Two-level page tables: a directory of 1024 words, one per 4 MB, each the
 * kernel address of a page table of 1024 PTEs, one per 4 KB page. A
 * directory entry without a table points at invalid_pte_table, whose zero
 * PTEs make the TLB handlers load an invalid entry, so no handler tests for
 * an empty directory entry.
 */
#pragma once

#include <asm/pgtable-bits.h>
#include <vexlo/compiler.h>
#include <vexlo/types.h>

#define PGDIR_SHIFT 22
#define PGDIR_SIZE (1ul << PGDIR_SHIFT)
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD (0x80000000ul / PGDIR_SIZE)

/* Entries are 32-bit words on every build, so the host tests see the layout
 * the generated handlers read. */
typedef struct {
    u32 pte;
} pte_t;
typedef struct {
    u32 pgd;
} pgd_t;

/* Fixed-mapping window; without high memory it needs no page tables. */
#define FIXADDR_START 0xff000000ul
#define FIXADDR_TOP 0xff011000ul

__BEGIN_C
extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern pte_t invalid_pte_table[PTRS_PER_PTE];

/* Points every entry of a directory page at invalid_pte_table. */
void pgd_init(unsigned long page);
/* Start-up: the kernel directory, from the memory set-up. */
void pagetable_init(void);
__END_C
