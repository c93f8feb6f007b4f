/*
 * The kernel page directory and the empty page table every unused directory
 * entry points at.
 */
#include <asm/gen-env.h>
#include <asm/pgtable.h>

pgd_t swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);
pte_t invalid_pte_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);

extern "C" void pgd_init(unsigned long page)
{
    pgd_t *p = reinterpret_cast<pgd_t *>(page);
    const u32 table = (u32)image_addr(invalid_pte_table);

    for (int i = 0; i < PTRS_PER_PGD; i++)
        p[i].pgd = table;
}

extern "C" void pagetable_init(void)
{
    /* Both halves of the directory, user and kernel. */
    pgd_init(reinterpret_cast<unsigned long>(swapper_pg_dir));
    /* The fixed-mapping window (FIXADDR_START..FIXADDR_TOP) needs no
     * tables: temporary mappings use TLB entries directly. */
}
