// Kernel page tables and memory initialisation. Stand-in: no page tables
// (the kernel runs in the unmapped segments); mem_init hands the free boot
// memory count to the totals.
#include <vexlo/bootmem.h>
#include <vexlo/mm.h>

extern "C" {
void paging_init(void) {}
void mem_init(void) { totalram_pages += free_all_bootmem(); }
}
