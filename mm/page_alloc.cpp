// The page allocator's global allocation mask.
#include <vexlo/gfp.h>

extern "C" {
// Start-up allocations must not sleep or reclaim; widened once the first
// kernel threads run.
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
}
