/* Allocation flags: one 32-bit mask, bits 0 to 24 meaningful. */
#pragma once

#include <vexlo/types.h>

#define GFP_ZONE_DMA          0x1u
#define GFP_ZONE_HIGHMEM      0x2u
#define GFP_ZONE_DMA32        0x4u
#define GFP_KIND_MOVABLE      0x8u
#define GFP_CAN_SLEEP         0x10u
#define GFP_URGENT            0x20u
#define GFP_CAN_IO            0x40u
#define GFP_CAN_FS            0x80u
#define GFP_COLD_CACHE        0x100u
#define GFP_QUIET             0x200u
#define GFP_RETRY_COSTLY      0x400u
#define GFP_NEVER_FAIL        0x800u
#define GFP_NO_RETRY          0x1000u
#define GFP_USE_RESERVES      0x2000u
#define GFP_COMPOUND          0x4000u
#define GFP_ZERO_FILL         0x8000u
#define GFP_NO_RESERVES       0x10000u
#define GFP_STRICT_NODES      0x20000u
#define GFP_LOCAL_NODE_ONLY   0x40000u
#define GFP_KIND_RECLAIMABLE  0x80000u
#define GFP_NO_CHARGE         0x100000u
#define GFP_UNTRACKED         0x200000u
#define GFP_SKIP_KSWAPD       0x400000u
#define GFP_FOR_OTHER_NODE    0x800000u
#define GFP_FOR_WRITE         0x1000000u
#define GFP_BITS_MASK         0x1ffffffu

#define GFP_MASK_ATOMIC            0x20u
#define GFP_MASK_NOIO              0x10u
#define GFP_MASK_NOFS              0x50u
#define GFP_MASK_KERNEL            0xd0u
#define GFP_MASK_TEMPORARY         0x800d0u
#define GFP_MASK_USER              0x200d0u
#define GFP_MASK_HIGHUSER          0x200d2u
#define GFP_MASK_HIGHUSER_MOVABLE  0x200dau

/* Short forms for the common masks. */
#define GFP_KERNEL GFP_MASK_KERNEL
#define GFP_ATOMIC GFP_MASK_ATOMIC
#define GFP_NOFS GFP_MASK_NOFS
#define GFP_NOIO GFP_MASK_NOIO
#define GFP_NOWAIT 0u
#define __GFP_ZERO GFP_ZERO_FILL
#define __GFP_NOWARN GFP_QUIET
#define __GFP_WAIT GFP_CAN_SLEEP
#define __GFP_DMA GFP_ZONE_DMA

/* Start-up allocations never sleep or reclaim: the mask loses the sleep,
 * I/O and file-system bits until the first kernel threads run. */
#define GFP_BOOT_MASK 0x1ffff2fu

struct page;
struct zonelist;

#ifdef __cplusplus
extern "C" {
#endif
extern gfp_t gfp_allowed_mask;
struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                    void *nodemask);
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order);
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void __free_kmem_pages(struct page *page, unsigned int order);
void free_kmem_pages(unsigned long addr, unsigned int order);
void free_hot_cold_page(struct page *page, bool cold);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
int gfp_to_zone_index(gfp_t flags);
int gfp_to_migrate_type(gfp_t flags);
bool gfp_pfmemalloc_allowed(gfp_t gfp_mask);
void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char *fmt, ...);
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);
#ifdef __cplusplus
}
#endif

#define alloc_page(gfp) alloc_pages((gfp), 0)
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)
#define GFP_HIGHUSER_MOVABLE GFP_MASK_HIGHUSER_MOVABLE
#define GFP_USER GFP_MASK_USER
#define __GFP_COMP GFP_COMPOUND
#define __GFP_HIGHMEM GFP_ZONE_HIGHMEM
#define __GFP_NORETRY GFP_NO_RETRY
#define __GFP_NOFAIL GFP_NEVER_FAIL
#define __GFP_COLD GFP_COLD_CACHE
#define __GFP_MOVABLE GFP_KIND_MOVABLE
#define __GFP_RECLAIMABLE GFP_KIND_RECLAIMABLE
#define __GFP_HIGH GFP_URGENT
#define __GFP_IO GFP_CAN_IO
#define __GFP_FS GFP_CAN_FS
#define __GFP_MEMALLOC GFP_USE_RESERVES
#define __GFP_NOMEMALLOC GFP_NO_RESERVES
#define __GFP_NOTRACK GFP_UNTRACKED

static inline bool gfpflags_allow_blocking(gfp_t flags) { return (flags & GFP_CAN_SLEEP) != 0; }
