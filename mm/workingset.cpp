// Working-set detection. A file page evicted by reclaim leaves a shadow
// entry in its slot: the zone's eviction clock at the time, which advances
// with every eviction and every activation of a file page. When the page is
// read again, the distance on that clock tells how many pages were evicted
// or promoted meanwhile; no more than the active file list holds means the
// page would have stayed had the inactive list been that much larger, so it
// goes straight to the active list.
#include <vexlo/mm.h>
#include <vexlo/mmzone.h>
#include <vexlo/swap.h>
#include <vexlo/vmstat.h>

namespace {

constexpr unsigned long EVICTION_SHIFT = 3;  // exceptional bit, spare bit, zone index
constexpr unsigned long EVICTION_MASK = 0x1FFFFFFFUL;

void *pack_shadow(unsigned long eviction, struct zone *zone)
{
    unsigned long v = ((eviction & EVICTION_MASK) << EVICTION_SHIFT) | ((unsigned long)zone_idx(zone) << 2) | 2;
    return reinterpret_cast<void *>(v);
}

}  // namespace

extern "C" {

void *workingset_eviction(struct address_space *, struct page *page)
{
    struct zone *zone = page_zone(page);
    unsigned long eviction = (unsigned long)atomic_inc_return(&zone->inactive_age);
    return pack_shadow(eviction, zone);
}

bool workingset_refault(void *shadow)
{
    unsigned long v = reinterpret_cast<unsigned long>(shadow);
    struct zone *zone = &NODE_DATA(0)->node_zones[(v >> 2) & 1];
    unsigned long eviction = v >> EVICTION_SHIFT;
    unsigned long refault = (unsigned long)atomic_read(&zone->inactive_age);
    mod_zone_page_state(zone, WORKINGSET_REFAULT, 1);
    unsigned long distance = (refault - eviction) & EVICTION_MASK;
    if (distance <= zone_page_state(zone, NR_ACTIVE_FILE)) {
        mod_zone_page_state(zone, WORKINGSET_ACTIVATE, 1);
        return true;
    }
    return false;
}

void workingset_activation(struct page *page) { atomic_inc(&page_zone(page)->inactive_age); }

}  // extern "C"
