// Working-set detection. A file page evicted by reclaim leaves a shadow
// entry in its slot: the zone's eviction clock at the time, which advances
// with every eviction and every activation of a file page. When the page is
// read again, the distance on that clock tells how many pages were evicted
// or promoted meanwhile; no more than the active file list holds means the
// page would have stayed had the inactive list been that much larger, so it
// goes straight to the active list.
//
// Shadows cost tree nodes. A node left with shadows and no pages goes on a
// list; when such nodes outnumber a sixteenth of memory's pages, the
// shrinker frees the oldest with their shadows (those pages' refaults then
// count as new).
#include <vexlo/bug.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/irqflags.h>
#include <vexlo/mm.h>
#include <vexlo/mmzone.h>
#include <vexlo/sched.h>
#include <vexlo/shrinker.h>
#include <vexlo/swap.h>
#include <vexlo/vmstat.h>
#include <vexlo/workingset.h>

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

// ---- Shadow nodes ----

extern "C" {

struct list_lru workingset_shadow_nodes;

unsigned long count_shadow_nodes(struct shrinker *, struct shrink_request *sc)
{
    // The list lock nests inside the page caches' interrupt-safe tree locks.
    local_irq_disable();
    unsigned long shadow_nodes = list_lru_count_node(&workingset_shadow_nodes, sc->node);
    local_irq_enable();
    unsigned long max_nodes = NODE_DATA(sc->node)->node_present_pages >> 4;
    return shadow_nodes > max_nodes ? shadow_nodes - max_nodes : 0;
}

}  // extern "C"

namespace {

// Free one shadow-only node, entered with the list lock held and
// interrupts off. The tree lock normally comes first, so it is only tried.
enum lru_status shadow_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *lru_lock,
                                   void *)
{
    struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
    auto *mapping = static_cast<struct address_space *>(node->private_data);
    enum lru_status ret;
    if (!spin_trylock(&mapping->tree_lock)) {
        spin_unlock(lru_lock);
        ret = LRU_RETRY;
        goto out;
    }
    list_lru_isolate(lru, item);
    spin_unlock(lru_lock);

    BUG_ON(!workingset_node_shadows(node));
    BUG_ON(workingset_node_pages(node));
    for (unsigned i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        if (!node->slots[i])
            continue;
        BUG_ON(!((unsigned long)node->slots[i] & 2));  // only shadows here
        node->slots[i] = nullptr;
        BUG_ON(node->count < WORKINGSET_SHADOW_UNIT);
        node->count -= WORKINGSET_SHADOW_UNIT;
        BUG_ON(!mapping->nrshadows);
        mapping->nrshadows--;
    }
    BUG_ON(node->count);
    __mod_zone_page_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM, 1);
    if (!__radix_tree_delete_node(&mapping->page_tree, node))
        BUG();
    spin_unlock(&mapping->tree_lock);
    ret = LRU_REMOVED_RETRY;
out:
    local_irq_enable();
    cond_resched();
    local_irq_disable();
    spin_lock(lru_lock);
    return ret;
}

}  // namespace

extern "C" {

unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_request *sc)
{
    unsigned long nr_to_walk = sc->scan_count;
    local_irq_disable();
    unsigned long ret =
        list_lru_walk_node(&workingset_shadow_nodes, sc->node, shadow_lru_isolate, nullptr, &nr_to_walk);
    local_irq_enable();
    return ret;
}

}  // extern "C"

namespace {

struct shrinker workingset_shadow_shrinker = {
    .count_freeable = count_shadow_nodes,
    .scan_free = scan_shadow_nodes,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = SHRINKER_NUMA_AWARE,
};

}  // namespace

extern "C" int workingset_init(void)
{
    int ret = list_lru_init(&workingset_shadow_nodes);
    if (ret)
        return ret;
    ret = register_shrinker(&workingset_shadow_shrinker);
    if (ret)
        list_lru_destroy(&workingset_shadow_nodes);
    return ret;
}
__initcall(workingset_init);
