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

#ifdef __cplusplus
extern "C" {
#endif
extern gfp_t gfp_allowed_mask;
#ifdef __cplusplus
}
#endif

static inline bool gfpflags_allow_blocking(gfp_t flags) { return (flags & GFP_CAN_SLEEP) != 0; }
