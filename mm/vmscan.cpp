// Page reclaim. The zone scan takes pages off the LRU lists in batches of
// 32, ages the active lists and decides page by page what becomes of the
// inactive ones; the reclaim thread runs it in the background until every
// zone is above its high mark, and an allocation that found nothing runs it
// itself. Both also ask the registered shrinkers to trim kernel caches in
// proportion to the LRU pages scanned.
#include <asm/page.h>
#include <vexlo/backing-dev.h>
#include <vexlo/blkdev.h>
#include <vexlo/buffer_head.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/freezer.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kthread.h>
#include <vexlo/math64.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/notifier.h>
#include <vexlo/pagemap.h>
#include <vexlo/printk.h>
#include <vexlo/rwsem.h>
#include <vexlo/sched.h>
#include <vexlo/shrinker.h>
#include <vexlo/slab.h>
#include <vexlo/swap.h>
#include <vexlo/vmstat.h>
#include <vexlo/wait.h>
#include <vexlo/writeback.h>
#include "internal.h"
#include "vmscan_internal.h"

#define SWAP_CLUSTER_MAX 32UL
#define DEF_PRIORITY 12

extern "C" {
int vm_swappiness = 60;
}

namespace {

LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

// The node's reclaim thread sleeps on kswapd_wait; throttled direct
// reclaimers on pfmemalloc_wait. One node, so both live here.
DECLARE_WAIT_QUEUE_HEAD(kswapd_wait);
DECLARE_WAIT_QUEUE_HEAD(pfmemalloc_wait);
struct task_struct *kswapd_task;

inline bool current_is_kswapd() { return (current->flags & TASK_KSWAPD) != 0; }

inline enum zone_stat_item lru_counter(int lru)
{
    return static_cast<enum zone_stat_item>(static_cast<int>(NR_INACTIVE_ANON) + lru);
}

inline long zone_lru_pages(struct zone *zone, int lru)
{
    long x = atomic_read(&zone->vm_stat[lru_counter(lru)]);
    return x < 0 ? 0 : x;
}

inline struct zone *lruvec_zone(struct lruvec *lruvec)
{
    return reinterpret_cast<struct zone *>(reinterpret_cast<char *>(lruvec) -
                                           __builtin_offsetof(struct zone, lruvec));
}

inline bool is_file_lru(int lru) { return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE; }
inline bool is_active_lru(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }

inline long free_swap_pages() { return atomic_long_read(&nr_swap_pages); }

bool inactive_anon_is_low(struct lruvec *lruvec)
{
    if (!total_swap_pages)
        return false;
    struct zone *zone = lruvec_zone(lruvec);
    return (unsigned long)zone_lru_pages(zone, LRU_INACTIVE_ANON) * zone->inactive_ratio <
           (unsigned long)zone_lru_pages(zone, LRU_ACTIVE_ANON);
}

bool inactive_file_is_low(struct lruvec *lruvec)
{
    struct zone *zone = lruvec_zone(lruvec);
    return zone_lru_pages(zone, LRU_INACTIVE_FILE) < zone_lru_pages(zone, LRU_ACTIVE_FILE);
}

inline bool inactive_list_is_low(struct lruvec *lruvec, int lru)
{
    return is_file_lru(lru) ? inactive_file_is_low(lruvec) : inactive_anon_is_low(lruvec);
}

// ---- Isolation and putback ----

int __isolate_lru_page(struct page *page, unsigned mode)
{
    if (!PageLRU(page))
        return -EINVAL;
    if (PageUnevictable(page) && !(mode & ISO_UNEVICTABLE))
        return -EINVAL;
    if (mode & (ISO_CLEAN_ONLY | ISO_ASYNC_MIGRATE)) {
        if (PageWriteback(page))
            return -EBUSY;
        if (PageDirty(page)) {
            if (mode & ISO_CLEAN_ONLY)
                return -EBUSY;
            auto *mapping = static_cast<struct address_space *>(page_mapping(page));
            if (mapping && !mapping->a_ops->migratepage)
                return -EBUSY;
        }
    }
    if ((mode & ISO_UNMAPPED_ONLY) && page_mapped(page))
        return -EBUSY;
    if (!get_page_unless_zero(page))
        return -EBUSY;
    ClearPageLRU(page);
    return 0;
}

unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
                                unsigned long *nr_scanned, unsigned mode, int lru)
{
    struct list_head *src = &lruvec->lists[lru];
    unsigned long taken = 0, scan;
    for (scan = 0; scan < nr_to_scan && !list_empty(src); scan++) {
        struct page *page = list_last_entry(src, struct page, lru);
        switch (__isolate_lru_page(page, mode)) {
        case 0:
            list_move(&page->lru, dst);
            taken++;
            break;
        case -EBUSY:
            list_move(&page->lru, src);
            break;
        default:
            BUG();
        }
    }
    *nr_scanned = scan;
    return taken;
}

// Drops the isolation reference of a page just put back; the last one
// takes it off again for the caller to free.
bool drop_isolation_ref(struct page *page, struct zone *zone, int lru, struct list_head *free_list)
{
    if (!put_page_testzero(page))
        return false;
    __ClearPageLRU(page);
    __ClearPageActive(page);
    list_del(&page->lru);
    __mod_zone_page_state(zone, lru_counter(lru), -1);
    if (PageCompound(page)) {
        spin_unlock_irq(&zone->lru_lock);
        (*get_compound_page_dtor(page))(page);
        spin_lock_irq(&zone->lru_lock);
    } else {
        list_add(&page->lru, free_list);
    }
    return true;
}

void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list)
{
    struct zone *zone = lruvec_zone(lruvec);
    LIST_HEAD(pages_to_free);
    while (!list_empty(page_list)) {
        struct page *page = list_last_entry(page_list, struct page, lru);
        list_del(&page->lru);
        if (!page_evictable(page)) {
            spin_unlock_irq(&zone->lru_lock);
            putback_lru_page(page);
            spin_lock_irq(&zone->lru_lock);
            continue;
        }
        SetPageLRU(page);
        int lru = page_lru(page);
        list_add(&page->lru, &lruvec->lists[lru]);
        __mod_zone_page_state(zone, lru_counter(lru), 1);
        if (is_active_lru(lru))
            lruvec->recent_rotated[is_file_lru(lru)]++;
        drop_isolation_ref(page, zone, lru, &pages_to_free);
    }
    list_splice(&pages_to_free, page_list);
}

void move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list, struct list_head *pages_to_free,
                              int lru)
{
    struct zone *zone = lruvec_zone(lruvec);
    long moved = 0;
    while (!list_empty(list)) {
        struct page *page = list_last_entry(list, struct page, lru);
        SetPageLRU(page);
        list_move(&page->lru, &lruvec->lists[lru]);
        __mod_zone_page_state(zone, lru_counter(lru), 1);
        moved++;
        if (drop_isolation_ref(page, zone, lru, pages_to_free))
            moved--;
    }
    (void)moved;
    if (!is_active_lru(lru))
        __count_vm_events(PGDEACTIVATE, moved);
}

bool current_may_throttle()
{
    return !(current->flags & TASK_LESS_THROTTLE) || !current->backing_dev_info ||
           bdi_write_congested(current->backing_dev_info);
}

bool too_many_isolated(struct zone *zone, int file, struct reclaim_control *rc)
{
    if (current_is_kswapd())
        return false;
    long inactive = atomic_read(&zone->vm_stat[file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON]);
    long isolated = atomic_read(&zone->vm_stat[file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON]);
    if (inactive < 0)
        inactive = 0;
    if (isolated < 0)
        isolated = 0;
    if ((rc->gfp & (GFP_CAN_IO | GFP_CAN_FS)) == (GFP_CAN_IO | GFP_CAN_FS))
        inactive >>= 3;
    return isolated > inactive;
}

unsigned iso_mode(struct reclaim_control *rc)
{
    unsigned mode = 0;
    if (!rc->allow_unmap)
        mode |= ISO_UNMAPPED_ONLY;
    if (!rc->allow_writeback)
        mode |= ISO_CLEAN_ONLY;
    return mode;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc,
                                   int lru)
{
    LIST_HEAD(page_list);
    unsigned long nr_scanned, nr_reclaimed;
    unsigned long nr_dirty = 0, nr_unqueued_dirty = 0, nr_congested = 0, nr_writeback = 0, nr_immediate = 0;
    int file = is_file_lru(lru);
    struct zone *zone = lruvec_zone(lruvec);

    while (too_many_isolated(zone, file, rc)) {
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
        if (fatal_signal_pending(current))
            return SWAP_CLUSTER_MAX;
    }
    lru_add_drain();
    spin_lock_irq(&zone->lru_lock);
    unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned, iso_mode(rc), lru);
    __mod_zone_page_state(zone, lru_counter(lru), -(int)nr_taken);
    __mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (int)nr_taken);
    __mod_zone_page_state(zone, NR_PAGES_SCANNED, (int)nr_scanned);
    __count_zone_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD_NORMAL : PGSCAN_DIRECT_NORMAL, zone,
                           (long)nr_scanned);
    spin_unlock_irq(&zone->lru_lock);
    if (!nr_taken)
        return 0;

    nr_reclaimed = shrink_page_list(&page_list, zone, rc, TTU_UNMAP, &nr_dirty, &nr_unqueued_dirty,
                                    &nr_congested, &nr_writeback, &nr_immediate, false);

    spin_lock_irq(&zone->lru_lock);
    lruvec->recent_scanned[file] += nr_taken;
    __count_zone_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD_NORMAL : PGSTEAL_DIRECT_NORMAL, zone,
                           (long)nr_reclaimed);
    putback_inactive_pages(lruvec, &page_list);
    __mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(int)nr_taken);
    spin_unlock_irq(&zone->lru_lock);
    free_hot_cold_page_list(&page_list, true);

    if (nr_writeback && nr_writeback == nr_taken)
        set_bit(ZONE_WRITEBACK, &zone->flags);
    if (nr_dirty && nr_dirty == nr_congested)
        set_bit(ZONE_CONGESTED, &zone->flags);
    if (nr_unqueued_dirty == nr_taken)
        set_bit(ZONE_DIRTY, &zone->flags);
    if (nr_immediate && current_may_throttle())
        congestion_wait(BLK_RW_ASYNC, HZ / 10);
    if (!rc->suspend_image && !current_is_kswapd() && current_may_throttle())
        wait_iff_congested(zone, BLK_RW_ASYNC, HZ / 10);
    return nr_reclaimed;
}

}  // namespace

extern "C" void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc,
                                   int lru)
{
    unsigned long nr_scanned;
    unsigned long nr_rotated = 0;
    LIST_HEAD(l_hold);
    LIST_HEAD(l_active);
    LIST_HEAD(l_inactive);
    int file = is_file_lru(lru);
    struct zone *zone = lruvec_zone(lruvec);

    lru_add_drain();
    spin_lock_irq(&zone->lru_lock);
    unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned, iso_mode(rc), lru);
    __mod_zone_page_state(zone, NR_PAGES_SCANNED, (int)nr_scanned);
    lruvec->recent_scanned[file] += nr_taken;
    __count_zone_vm_events(PGREFILL_NORMAL, zone, (long)nr_scanned);
    __mod_zone_page_state(zone, lru_counter(lru), -(int)nr_taken);
    __mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (int)nr_taken);
    spin_unlock_irq(&zone->lru_lock);

    while (!list_empty(&l_hold)) {
        cond_resched();
        struct page *page = list_last_entry(&l_hold, struct page, lru);
        list_del(&page->lru);
        if (!page_evictable(page)) {
            putback_lru_page(page);
            continue;
        }
        if (buffer_heads_over_limit && PagePrivate(page) && trylock_page(page)) {
            if (PagePrivate(page))
                try_to_release_page(page, 0);
            unlock_page(page);
        }
        unsigned long vm_flags;
        if (page_referenced(page, 0, nullptr, &vm_flags)) {
            nr_rotated++;
            if ((vm_flags & VM_EXEC) && page_is_file_cache(page)) {
                list_add(&page->lru, &l_active);
                continue;
            }
        }
        ClearPageActive(page);
        list_add(&page->lru, &l_inactive);
    }

    spin_lock_irq(&zone->lru_lock);
    lruvec->recent_rotated[file] += nr_rotated;
    move_active_pages_to_lru(lruvec, &l_active, &l_hold, lru);
    move_active_pages_to_lru(lruvec, &l_inactive, &l_hold, lru - LRU_ACTIVE);
    __mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(int)nr_taken);
    spin_unlock_irq(&zone->lru_lock);
    free_hot_cold_page_list(&l_hold, true);
}

namespace {

// A request of the reclaim thread or of direct reclaim: from the top
// priority, writing pages unless in laptop mode, unmapping and swapping.
struct reclaim_control reclaim_request(gfp_t gfp, int order)
{
    struct reclaim_control rc = {};
    rc.gfp = gfp;
    rc.order = order;
    rc.priority = DEF_PRIORITY;
    rc.allow_writeback = !laptop_mode;
    rc.allow_unmap = 1;
    rc.allow_swap = 1;
    return rc;
}

enum scan_balance { BALANCE_EQUAL, BALANCE_FRACTION, BALANCE_ANON, BALANCE_FILE };

// How many pages of each evictable list this pass scans, and the LRU
// pages the shrinkers weigh their share against.
void get_scan_count(struct lruvec *lruvec, int swappiness, struct reclaim_control *rc, unsigned long *nr,
                    unsigned long *lru_pages)
{
    struct zone *zone = lruvec_zone(lruvec);
    u64 fraction[2] = {0, 0};
    u64 denominator = 0;
    enum scan_balance balance;
    bool force_scan = current_is_kswapd() && !zone_reclaimable(zone);

    if (!rc->allow_swap || free_swap_pages() <= 0) {
        balance = BALANCE_FILE;
    } else if (!rc->priority && swappiness) {
        balance = BALANCE_EQUAL;
    } else {
        unsigned long zonefile = (unsigned long)(zone_lru_pages(zone, LRU_ACTIVE_FILE) +
                                                 zone_lru_pages(zone, LRU_INACTIVE_FILE));
        unsigned long zonefree = zone_page_state(zone, NR_FREE_PAGES);
        if (zonefile + zonefree <= high_wmark_pages(zone)) {
            balance = BALANCE_ANON;
        } else if (!inactive_file_is_low(lruvec)) {
            balance = BALANCE_FILE;
        } else {
            balance = BALANCE_FRACTION;
            unsigned long anon_prio = (unsigned long)swappiness;
            unsigned long file_prio = 200 - anon_prio;
            unsigned long anon = (unsigned long)(zone_lru_pages(zone, LRU_ACTIVE_ANON) +
                                                 zone_lru_pages(zone, LRU_INACTIVE_ANON));
            unsigned long file = zonefile;
            spin_lock_irq(&zone->lru_lock);
            if (lruvec->recent_scanned[0] > anon / 4) {
                lruvec->recent_scanned[0] /= 2;
                lruvec->recent_rotated[0] /= 2;
            }
            if (lruvec->recent_scanned[1] > file / 4) {
                lruvec->recent_scanned[1] /= 2;
                lruvec->recent_rotated[1] /= 2;
            }
            unsigned long ap = anon_prio * (lruvec->recent_scanned[0] + 1) / (lruvec->recent_rotated[0] + 1);
            unsigned long fp = file_prio * (lruvec->recent_scanned[1] + 1) / (lruvec->recent_rotated[1] + 1);
            spin_unlock_irq(&zone->lru_lock);
            fraction[0] = ap;
            fraction[1] = fp;
            denominator = (u64)ap + fp + 1;
        }
    }

    bool some_scanned = false;
    for (int pass = 0; !some_scanned && pass < 2; pass++) {
        *lru_pages = 0;
        for (int lru = 0; lru <= LRU_ACTIVE_FILE; lru++) {
            int file = is_file_lru(lru);
            unsigned long size = (unsigned long)zone_lru_pages(zone, lru);
            unsigned long scan = size >> rc->priority;
            if (!scan && pass && force_scan)
                scan = size < SWAP_CLUSTER_MAX ? size : SWAP_CLUSTER_MAX;
            switch (balance) {
            case BALANCE_EQUAL:
                break;
            case BALANCE_FRACTION:
                scan = (unsigned long)div64_u64((u64)scan * fraction[file], denominator);
                break;
            case BALANCE_FILE:
            case BALANCE_ANON:
                if ((balance == BALANCE_FILE) != (file != 0)) {
                    size = 0;
                    scan = 0;
                }
                break;
            }
            *lru_pages += size;
            nr[lru] = scan;
            some_scanned |= scan != 0;
        }
    }
}

void shrink_lruvec(struct lruvec *lruvec, int swappiness, struct reclaim_control *rc, unsigned long *lru_pages)
{
    unsigned long nr[4], targets[4];
    unsigned long nr_reclaimed = 0;
    unsigned long nr_to_reclaim = rc->reclaim_goal;
    struct blk_plug plug;

    get_scan_count(lruvec, swappiness, rc, nr, lru_pages);
    for (int i = 0; i < 4; i++)
        targets[i] = nr[i];
    bool scan_adjusted = !current_is_kswapd() && rc->priority == DEF_PRIORITY;

    blk_start_plug(&plug);
    while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
        for (int lru = 0; lru <= LRU_ACTIVE_FILE; lru++) {
            if (!nr[lru])
                continue;
            unsigned long n = nr[lru] < SWAP_CLUSTER_MAX ? nr[lru] : SWAP_CLUSTER_MAX;
            nr[lru] -= n;
            if (is_active_lru(lru)) {
                if (inactive_list_is_low(lruvec, lru))
                    shrink_active_list(n, lruvec, rc, lru);
            } else {
                nr_reclaimed += shrink_inactive_list(n, lruvec, rc, lru);
            }
        }
        if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
            continue;
        unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
        unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
        if (!nr_file || !nr_anon)
            break;
        int lru;
        unsigned long percentage;
        if (nr_file > nr_anon) {
            percentage = nr_anon * 100 / (targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1);
            lru = LRU_BASE;
        } else {
            percentage = nr_file * 100 / (targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1);
            lru = LRU_FILE;
        }
        // Stop the smaller type and scan the larger one in proportion.
        nr[lru] = 0;
        nr[lru + LRU_ACTIVE] = 0;
        lru = lru == LRU_FILE ? LRU_BASE : LRU_FILE;
        for (int k = lru; k <= lru + LRU_ACTIVE; k++) {
            unsigned long done = targets[k] - nr[k];
            long left = (long)(targets[k] * (100 - percentage) / 100) - (long)done;
            nr[k] = left > 0 ? (unsigned long)left : 0;
        }
        scan_adjusted = true;
    }
    blk_finish_plug(&plug);
    rc->reclaimed += nr_reclaimed;
    if (inactive_anon_is_low(lruvec))
        shrink_active_list(SWAP_CLUSTER_MAX, lruvec, rc, LRU_ACTIVE_ANON);
    throttle_vm_writeout(rc->gfp);
}

}  // namespace

extern "C" {

// ---- Shrinkers ----

int register_shrinker(struct shrinker *shrinker)
{
    shrinker->flags &= ~(unsigned long)SHRINKER_NUMA_AWARE;
    shrinker->deferred = static_cast<atomic_long_t *>(kzalloc(sizeof(atomic_long_t), GFP_KERNEL));
    if (!shrinker->deferred)
        return -ENOMEM;
    down_write(&shrinker_rwsem);
    list_add_tail(&shrinker->list, &shrinker_list);
    up_write(&shrinker_rwsem);
    return 0;
}

void unregister_shrinker(struct shrinker *shrinker)
{
    down_write(&shrinker_rwsem);
    list_del(&shrinker->list);
    up_write(&shrinker_rwsem);
    kfree(shrinker->deferred);
    shrinker->deferred = nullptr;
}

unsigned long shrink_slab(gfp_t gfp, int node, void *group, unsigned long scanned, unsigned long eligible)
{
    unsigned long freed = 0;
    if (!scanned)
        scanned = SWAP_CLUSTER_MAX;
    if (!down_read_trylock(&shrinker_rwsem)) {
        cond_resched();
        return 1;  // someone is registering: report progress, try later
    }
    struct shrinker *shrinker;
    list_for_each_entry(shrinker, &shrinker_list, list) {
        struct shrink_request req = {};
        req.gfp = gfp;
        req.node = (shrinker->flags & SHRINKER_NUMA_AWARE) ? node : 0;
        req.group = group;
        long freeable = (long)shrinker->count_freeable(shrinker, &req);
        if (freeable <= 0)
            continue;
        long batch = shrinker->batch ? shrinker->batch : 128;
        long nr = atomic_long_xchg(&shrinker->deferred[0], 0);
        s64 delta = (s64)div_u64(4 * (u64)scanned, (u32)shrinker->seeks);
        delta = div64_s64(delta * freeable, (s64)eligible + 1);
        long total = nr + (long)delta;
        if (total < 0) {
            printk(KERN_ERR "vmscan: shrink_slab: %pF negative objects to delete nr=%ld\n",
                   (void *)shrinker->scan_free, total);
            total = freeable;
        }
        if (delta < freeable / 4 && total > freeable / 2)
            total = freeable / 2;
        if (total > 2 * freeable)
            total = 2 * freeable;
        while (total >= batch || total >= freeable) {
            long n = batch < total ? batch : total;
            req.scan_count = (unsigned long)n;
            unsigned long ret = shrinker->scan_free(shrinker, &req);
            if (ret == SHRINK_STOP)
                break;
            freed += ret;
            count_vm_events(SLABS_SCANNED, n);
            total -= n;
            cond_resched();
        }
        if (total > 0)
            atomic_long_add(total, &shrinker->deferred[0]);
    }
    up_read(&shrinker_rwsem);
    cond_resched();
    return freed;
}

void drop_slab_node(int node)
{
    unsigned long freed;
    do {
        freed = shrink_slab(GFP_KERNEL, node, nullptr, 1000, 1000);
    } while (freed > 10);
}

void drop_slab(void) { drop_slab_node(0); }

// ---- Zone scan ----

// The counters are read with the processors' pending differences folded
// in: near the end of memory a list's stale count of a few pages would
// keep an empty zone "reclaimable" for ever and the allocator retrying.
bool zone_reclaimable(struct zone *zone)
{
    unsigned long pages = zone_counter_snapshot(zone, NR_ACTIVE_FILE) + zone_counter_snapshot(zone, NR_INACTIVE_FILE);
    if (free_swap_pages() > 0)
        pages += zone_counter_snapshot(zone, NR_ACTIVE_ANON) + zone_counter_snapshot(zone, NR_INACTIVE_ANON);
    return zone_counter_snapshot(zone, NR_PAGES_SCANNED) < pages * 6;
}

bool shrink_zone(struct zone *zone, struct reclaim_control *rc, bool is_classzone)
{
    unsigned long nr_reclaimed = rc->reclaimed, nr_scanned = rc->scanned;
    unsigned long lru_pages = 0;
    shrink_lruvec(&zone->lruvec, vm_swappiness, rc, &lru_pages);
    if (is_classzone)
        shrink_slab(rc->gfp, 0, nullptr, rc->scanned - nr_scanned, lru_pages);
    if (current->reclaim_tally) {
        rc->reclaimed += current->reclaim_tally->slab_pages;
        current->reclaim_tally->slab_pages = 0;
    }
    return rc->reclaimed > nr_reclaimed;
}

bool pfmemalloc_watermark_ok(pg_data_t *pgdat)
{
    struct zone *zone = &pgdat->node_zones[0];
    if (!populated_zone(zone))
        return true;
    unsigned long reserve = min_wmark_pages(zone);
    unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
    if (!reserve)
        return true;
    bool ok = free > reserve / 2;
    if (!ok && waitqueue_active(&kswapd_wait)) {
        pgdat->classzone_idx = 0;
        wake_up_interruptible(&kswapd_wait);
    }
    return ok;
}

bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx)
{
    unsigned long managed = 0, balanced = 0;
    for (int i = 0; i <= classzone_idx; i++) {
        struct zone *zone = pgdat->node_zones + i;
        if (!populated_zone(zone))
            continue;
        managed += zone->managed_pages;
        if (!zone_reclaimable(zone) ||
            zone_watermark_ok_safe(zone, (unsigned)order, high_wmark_pages(zone), i, 0)) {
            balanced += zone->managed_pages;
        } else if (!order) {
            return false;
        }
    }
    return order ? balanced >= managed / 4 : true;
}

}  // extern "C"

namespace {

// Throttles a direct reclaimer while the node's emergency reserve is short.
// Returns true when a kill arrived meanwhile.
bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist)
{
    if (current->flags & TASK_KERNEL_THREAD)
        return false;
    if (fatal_signal_pending(current))
        return true;
    pg_data_t *pgdat = nullptr;
    zonelist_each(zonelist, gfp_to_zone_index(gfp_mask), [&](struct zone *zone) {
        if (!pgdat && zone_idx(zone) == 0)
            pgdat = zone->zone_pgdat;
    });
    if (!pgdat || pfmemalloc_watermark_ok(pgdat))
        return false;
    count_vm_event(PGSCAN_DIRECT_THROTTLE);
    // A task that may not enter file systems waits at most a second; one
    // that may is woken by the reclaim thread's balance, but still looks
    // again every second, so a lost wake-up cannot hang it.
    bool bounded = !(gfp_mask & GFP_CAN_FS);
    long left = HZ;
    DEFINE_WAIT(wait);
    for (;;) {
        prepare_to_wait(&pfmemalloc_wait, &wait, bounded ? TASK_INTERRUPTIBLE : TASK_KILLABLE);
        if (pfmemalloc_watermark_ok(pgdat) || fatal_signal_pending(current))
            break;
        if (bounded && (signal_pending(current) || left <= 0))
            break;
        long t = schedule_timeout(bounded ? left : HZ);
        if (bounded)
            left = t;
    }
    finish_wait(&pfmemalloc_wait, &wait);
    return fatal_signal_pending(current);
}

// One pass of direct reclaim over the zone list: true if some zone was
// still worth scanning.
bool shrink_zones(struct zonelist *zonelist, struct reclaim_control *rc)
{
    bool reclaimable = false;
    gfp_t orig_mask = rc->gfp;
    int requested = gfp_to_zone_index(rc->gfp);
    if (buffer_heads_over_limit)
        rc->gfp |= GFP_ZONE_HIGHMEM;
    zonelist_each(zonelist, requested, [&](struct zone *zone) {
        if (!populated_zone(zone))
            return;
        int classzone_idx = requested;
        while (classzone_idx > 0 && !populated_zone(zone->zone_pgdat->node_zones + classzone_idx))
            classzone_idx--;
        if (rc->priority != DEF_PRIORITY && !zone_reclaimable(zone))
            return;
        if (shrink_zone(zone, rc, zone_idx(zone) == classzone_idx))
            reclaimable = true;
        if (zone_reclaimable(zone))
            reclaimable = true;
    });
    rc->gfp = orig_mask;
    return reclaimable;
}

unsigned long zones_counter(struct zonelist *zonelist, gfp_t gfp, enum zone_stat_item item)
{
    unsigned long sum = 0;
    zonelist_each(zonelist, gfp_to_zone_index(gfp), [&](struct zone *zone) { sum += zone_counter_snapshot(zone, item); });
    return sum;
}

// The scan budget of a zone (six times its file pages) runs out within a
// few milliseconds when its file pages are dirty or under writeback, much
// sooner than a device fed by a worker thread, which never reports
// congestion, writes them. Before the allocator is told to call the
// out-of-memory killer, a caller that may enter file systems waits up to a
// tenth of a second for pages to finish writeback. If some did, the next
// pass finds them clean at the tail of the inactive list and frees them;
// if none did, the writeback is not getting anywhere and the killer runs.
bool writeback_completing(struct zonelist *zonelist, gfp_t gfp)
{
    if (!(gfp & GFP_CAN_FS) || fatal_signal_pending(current))
        return false;
    if (!zones_counter(zonelist, gfp, NR_WRITEBACK) && !zones_counter(zonelist, gfp, NR_FILE_DIRTY))
        return false;
    unsigned long written = zones_counter(zonelist, gfp, NR_WRITTEN);
    for (int step = 0; step < 10; step++) {
        congestion_wait(BLK_RW_ASYNC, HZ / 100);
        if (zones_counter(zonelist, gfp, NR_WRITTEN) != written)
            return true;
    }
    return false;
}

unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct reclaim_control *rc)
{
    unsigned long total_scanned = 0;
    bool reclaimable = false;
retry:
    count_vm_event(ALLOCSTALL);
    for (rc->priority = DEF_PRIORITY; rc->priority >= 0; rc->priority--) {
        rc->scanned = 0;
        reclaimable = shrink_zones(zonelist, rc);
        total_scanned += rc->scanned;
        if (rc->reclaimed >= rc->reclaim_goal)
            break;
        if (rc->priority < DEF_PRIORITY - 2)
            rc->allow_writeback = 1;
        unsigned long writeback_threshold = rc->reclaim_goal + rc->reclaim_goal / 2;
        if (total_scanned > writeback_threshold) {
            wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned, WB_REASON_TRY_TO_FREE_PAGES);
            rc->allow_writeback = 1;
        }
    }
    if (rc->reclaimed)
        return rc->reclaimed;
    if (!rc->allow_below_protection) {
        rc->allow_below_protection = 1;
        goto retry;
    }
    if (reclaimable || writeback_completing(zonelist, rc->gfp))
        return 1;
    return 0;
}

}  // namespace

extern "C" {

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask)
{
    if (current->flags & TASK_NO_IO_ALLOC)
        gfp_mask &= ~(GFP_CAN_IO | GFP_CAN_FS);
    struct reclaim_control rc = reclaim_request(gfp_mask, order);
    rc.reclaim_goal = SWAP_CLUSTER_MAX;
    rc.node_filter = nodemask;
    if (throttle_direct_reclaim(gfp_mask, zonelist))
        return 1;
    struct reclaim_tally tally = {};
    struct reclaim_tally *saved = current->reclaim_tally;
    unsigned long saved_flags = current->flags & TASK_RECLAIMING;
    current->reclaim_tally = &tally;
    current->flags |= TASK_RECLAIMING;
    unsigned long nr = do_try_to_free_pages(zonelist, &rc);
    current->reclaim_tally = saved;
    current->flags = (current->flags & ~TASK_RECLAIMING) | saved_flags;
    return nr;
}

void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx)
{
    if (!populated_zone(zone))
        return;
    pg_data_t *pgdat = zone->zone_pgdat;
    if (pgdat->kswapd_max_order < order) {
        pgdat->kswapd_max_order = order;
        if ((int)classzone_idx < pgdat->classzone_idx)
            pgdat->classzone_idx = (int)classzone_idx;
    }
    if (!waitqueue_active(&kswapd_wait))
        return;
    if (zone_watermark_ok_safe(zone, (unsigned)order, high_wmark_pages(zone), 0, 0))
        return;
    wake_up_interruptible(&kswapd_wait);
}

}  // extern "C"

namespace {

// Balances the node for an order: returns the order it ended at and sets
// *classzone_idx to the last end zone.
int balance_pgdat(pg_data_t *pgdat, int order, int *classzone_idx)
{
    int end_zone = 0;
    struct reclaim_control rc = reclaim_request(GFP_KERNEL, order);
    count_vm_event(PAGEOUTRUN);
    do {
        bool raise_priority = true;
        rc.reclaimed = 0;
        int i;
        for (i = pgdat->nr_zones - 1; i >= 0; i--) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            if (rc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;
            if (total_swap_pages && inactive_anon_is_low(&zone->lruvec))
                shrink_active_list(SWAP_CLUSTER_MAX, &zone->lruvec, &rc, LRU_ACTIVE_ANON);
            if (!zone_watermark_ok_safe(zone, (unsigned)order, high_wmark_pages(zone), 0, 0)) {
                end_zone = i;
                break;
            }
            clear_bit(ZONE_CONGESTED, &zone->flags);
            clear_bit(ZONE_DIRTY, &zone->flags);
        }
        if (i < 0)
            goto out;
        if (rc.priority < DEF_PRIORITY - 2)
            rc.allow_writeback = 1;
        for (i = 0; i <= end_zone; i++) {
            struct zone *zone = pgdat->node_zones + i;
            if (!populated_zone(zone))
                continue;
            if (rc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
                continue;
            rc.scanned = 0;
            unsigned long goal = high_wmark_pages(zone) > SWAP_CLUSTER_MAX ? high_wmark_pages(zone)
                                                                          : SWAP_CLUSTER_MAX;
            rc.reclaim_goal = goal;
            unsigned long gap = (zone->managed_pages + 99) / 100;
            if (low_wmark_pages(zone) < gap)
                gap = low_wmark_pages(zone);
            if (zone_watermark_ok_safe(zone, (unsigned)order, high_wmark_pages(zone) + gap, end_zone, 0)) {
                raise_priority = false;
                continue;
            }
            shrink_zone(zone, &rc, i == end_zone);
            clear_bit(ZONE_WRITEBACK, &zone->flags);
            if (zone_reclaimable(zone) &&
                zone_watermark_ok_safe(zone, (unsigned)order, high_wmark_pages(zone), end_zone, 0)) {
                clear_bit(ZONE_CONGESTED, &zone->flags);
                clear_bit(ZONE_DIRTY, &zone->flags);
            }
            if (rc.scanned >= goal)
                raise_priority = false;
        }
        if (waitqueue_active(&pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
            wake_up_all(&pfmemalloc_wait);
        if (order && rc.reclaimed >= (2UL << order))
            order = rc.order = 0;
        if (try_to_freeze() || kthread_should_stop())
            break;
        if (raise_priority || !rc.reclaimed)
            rc.priority--;
    } while (rc.priority >= 1 && !pgdat_balanced(pgdat, order, *classzone_idx));
out:
    *classzone_idx = end_zone;
    return order;
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *))
{
    for (int i = 0; i < pgdat->nr_zones; i++) {
        struct zone *zone = pgdat->node_zones + i;
        if (!populated_zone(zone))
            continue;
        int threshold = calculate(zone);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            if (cpu_online(cpu))
                per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
    }
}

bool prepare_kswapd_sleep(pg_data_t *pgdat, int order, long remaining, int classzone_idx)
{
    // Throttled reclaimers are let go before every sleep test, so they are
    // never left waiting on a thread about to doze.
    if (waitqueue_active(&pfmemalloc_wait))
        wake_up_all(&pfmemalloc_wait);
    if (remaining)
        return false;
    return pgdat_balanced(pgdat, order, classzone_idx);
}

void kswapd_try_to_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
    long remaining = 0;
    DEFINE_WAIT(wait);
    if (freezing(current) || kthread_should_stop())
        return;
    prepare_to_wait(&kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        remaining = schedule_timeout(HZ / 10);
        finish_wait(&kswapd_wait, &wait);
        prepare_to_wait(&kswapd_wait, &wait, TASK_INTERRUPTIBLE);
    }
    if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
        set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
        if (!kthread_should_stop())
            schedule();
        set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
    } else {
        count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
    }
    finish_wait(&kswapd_wait, &wait);
}

int kswapd(void *p)
{
    pg_data_t *pgdat = static_cast<pg_data_t *>(p);
    struct reclaim_tally tally = {};
    // The node's processors are every online one on this one-node board.
    if (cpu_online_mask->bits[0])
        (void)set_cpus_allowed_ptr(current, cpu_online_mask);
    current->reclaim_tally = &tally;
    current->flags |= TASK_RECLAIMING | TASK_SWAP_WRITE | TASK_KSWAPD;
    set_freezable();

    int order = 0, new_order = 0, balanced_order = 0;
    int classzone_idx = pgdat->nr_zones - 1, new_classzone_idx = classzone_idx;
    int balanced_classzone_idx = classzone_idx;
    for (;;) {
        if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
            new_order = pgdat->kswapd_max_order;
            new_classzone_idx = pgdat->classzone_idx;
            pgdat->kswapd_max_order = 0;
            pgdat->classzone_idx = pgdat->nr_zones - 1;
        }
        if (order < new_order || classzone_idx > new_classzone_idx) {
            order = new_order;
            classzone_idx = new_classzone_idx;
        } else {
            kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
            order = new_order = pgdat->kswapd_max_order;
            classzone_idx = new_classzone_idx = pgdat->classzone_idx;
            pgdat->kswapd_max_order = 0;
            pgdat->classzone_idx = pgdat->nr_zones - 1;
        }
        bool was_frozen = try_to_freeze();
        if (kthread_should_stop())
            break;
        if (!was_frozen) {
            balanced_classzone_idx = classzone_idx;
            balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
        }
    }
    current->flags &= ~(TASK_RECLAIMING | TASK_SWAP_WRITE | TASK_KSWAPD);
    current->reclaim_tally = nullptr;
    return 0;
}

int cpu_callback(struct notifier_block *, unsigned long action, void *)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_ONLINE && kswapd_task)
        set_cpus_allowed_ptr(kswapd_task, cpu_online_mask);
    return NOTIFY_OK;
}

struct notifier_block kswapd_cpu_nb = {.notifier_call = cpu_callback};

}  // namespace

extern "C" {

int kswapd_run(int nid)
{
    if (kswapd_task)
        return 0;
    struct task_struct *t = kthread_run(kswapd, NODE_DATA(nid), "kswapd%d", nid);
    if (IS_ERR(t)) {
        if (system_state == SYSTEM_BOOTING)
            BUG();
        printk(KERN_ERR "vmscan: Failed to start kswapd on node %d\n", nid);
        kswapd_task = nullptr;
        return (int)PTR_ERR(t);
    }
    kswapd_task = t;
    return 0;
}

void kswapd_stop(int nid)
{
    if (kswapd_task) {
        kthread_stop(kswapd_task);
        kswapd_task = nullptr;
    }
}

int kswapd_init(void)
{
    swap_setup();
    int err = kswapd_run(0);
    (void)err;
    register_cpu_notifier(&kswapd_cpu_nb);
    return 0;
}
device_initcall(kswapd_init);

}  // extern "C"
