/*
 * The kernel page directory and the empty page table every unused directory
 * entry points at.
 */
#include <asm/gen-env.h>
#include <asm/pgtable.h>

pgd_t swapper_pg_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);
pte_t invalid_pte_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);

// Half a directory (512 entries) pointing at the empty table, eight
// entries a step: a new address space's user half, or at start-up each
// half of the kernel's directory in turn.
extern "C" void pgd_init(unsigned long page)
{
    pgd_t *p = reinterpret_cast<pgd_t *>(page);
    const u32 table = (u32)image_addr(invalid_pte_table);

    for (pgd_t *end = p + PTRS_PER_PGD / 2; p < end; p += 8) {
        p[0].pgd = table;
        p[1].pgd = table;
        p[2].pgd = table;
        p[3].pgd = table;
        p[4].pgd = table;
        p[5].pgd = table;
        p[6].pgd = table;
        p[7].pgd = table;
    }
}

extern "C" void pagetable_init(void)
{
    /* Both halves of the directory, user and kernel. */
    pgd_init(reinterpret_cast<unsigned long>(swapper_pg_dir));
    pgd_init(reinterpret_cast<unsigned long>(swapper_pg_dir) + PTRS_PER_PGD / 2 * sizeof(pgd_t));
    /* The fixed-mapping window (FIXADDR_START..FIXADDR_TOP) needs no
     * tables: temporary mappings use TLB entries directly. */
}
