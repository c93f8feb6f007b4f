// Cache operation pointers. The cache set-up fills them with the RMIPS
// routines; until then they do nothing, which holds while the boot thread
// runs alone on caches the firmware left coherent with memory.
#include <asm/cacheflush.h>

namespace {
void cache_noop(unsigned long, unsigned long) {}
}  // namespace

extern "C" {
void (*flush_icache_range)(unsigned long start, unsigned long end) = cache_noop;
void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size) = cache_noop;
void (*_dma_cache_wback)(unsigned long start, unsigned long size) = cache_noop;
void (*_dma_cache_inv)(unsigned long start, unsigned long size) = cache_noop;
}

extern "C" void cpu_cache_init(void) {}
