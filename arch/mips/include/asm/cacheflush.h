/* Cache maintenance entry points: global operation pointers that the cache
 * set-up (r4k_cache_init) fills with the RMIPS routines. Before it runs they
 * do nothing, which is right while only the boot thread runs and nothing has
 * been copied into text. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

struct mm_struct;
struct vm_area_struct;
struct page;

__BEGIN_C
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);

extern void (*flush_cache_all)(void);
extern void (*__flush_cache_all)(void);
extern void (*flush_cache_mm)(struct mm_struct *mm);
extern void (*flush_cache_range)(struct vm_area_struct *vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(struct vm_area_struct *vma, unsigned long page, unsigned long pfn);
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)(void);
extern void (*local_flush_data_cache_page)(void *addr);
extern void (*flush_data_cache_page)(unsigned long addr);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_cache_vmap)(void);
extern void (*__flush_cache_vunmap)(void);
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);

extern unsigned long icache_size, dcache_size, scache_size;
extern unsigned long shm_align_mask;
extern unsigned long _page_cachable_default;
extern unsigned int cca;

void r4k_cache_init(void);
void cpu_cache_init(void);
void rzd_inv_prefetch(void);
int rzd_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
void __flush_dcache_page(struct page *page);
void __flush_anon_page(struct page *page, unsigned long vmaddr);
void __flush_icache_page(struct vm_area_struct *vma, struct page *page);
void __update_cache(struct vm_area_struct *vma, unsigned long address, unsigned long pte);
__END_C
