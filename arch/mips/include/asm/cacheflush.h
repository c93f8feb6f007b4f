/* Cache maintenance entry points. The cache back end fills the operation
 * pointers at start-up; until it runs they do nothing, which is right while
 * only the boot thread runs and nothing has been copied into text. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/types.h>

__BEGIN_C
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);
__END_C
