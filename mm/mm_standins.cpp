// Memory-management steps whose subsystems are later work: reclaim, swap,
// the out-of-memory killer and writeback. Each says that nothing
// could be reclaimed.
#include <asm/page.h>
#include <vexlo/mm.h>
#include <vexlo/printk.h>
#include "internal.h"

extern "C" {


// No shrinkers are registered yet: there is no slab cache to shrink on request.
void drop_slab(void) {}
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx) {}
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
                                void *nodemask)
{
    return 0;  // nothing to reclaim
}
bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask,
                   bool force_kill)
{
    return false;  // nothing to kill
}
bool zone_reclaimable(struct zone *zone) { return false; }
void show_swap_cache_info(void) {}

}  // extern "C"
