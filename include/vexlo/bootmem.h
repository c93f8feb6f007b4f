/* The boot-time allocator: a bitmap of page frames, used from the
 * architecture set-up until the page allocator takes the memory over. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct pglist_data;

__BEGIN_C
extern struct pglist_data contig_page_data;
extern unsigned long min_low_pfn, max_low_pfn, max_pfn;

unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn,
                                unsigned long startpfn, unsigned long endpfn);
void free_bootmem(unsigned long physaddr, unsigned long size);
int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
unsigned long free_all_bootmem(void);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
__END_C

#define NODE_DATA(nid) (&contig_page_data)
#define alloc_bootmem(x) __alloc_bootmem((x), 64, 16u << 20)
