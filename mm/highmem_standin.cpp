// Page mappings. Stand-in: every page of this machine's memory is in the
// linear mapping, and the data cache does not alias, so mapping gives the
// linear address and a written page needs no flush.
#include <crypto/internal/services.h>

extern "C" {
__weak void *kmap(struct page *page) { return page_address(page); }
__weak void kunmap(struct page *page) {}
__weak void *kmap_atomic(struct page *page) { return page_address(page); }
__weak void kunmap_atomic(void *addr) {}
__weak void flush_dcache_page(struct page *page) {}
}
