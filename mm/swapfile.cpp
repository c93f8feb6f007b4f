// Swap areas: activation and deactivation, slot allocation and the slots'
// reference counts, the extent map from slots to device blocks, and
// /proc/swaps.
#include <vexlo/blkdev.h>
#include <vexlo/workqueue.h>
#include <vexlo/random.h>
#include <vexlo/percpu.h>
#include <vexlo/cred.h>
#include <vexlo/err.h>
#include <vexlo/frontswap.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <uapi/asm/utsname.h>
#include <vexlo/mm.h>
#include <vexlo/mutex.h>
#include <vexlo/pagemap.h>
#include <vexlo/poll.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/swapops.h>
#include <vexlo/printk.h>
#include <vexlo/vmalloc.h>
#include <vexlo/wait.h>

extern "C" {
struct swap_info_struct *swap_info[MAX_SWAPFILES];
unsigned int nr_swapfiles;
atomic_long_t nr_swap_pages;
long total_swap_pages;

DEFINE_SPINLOCK(swap_lock);  // swap_info, nr_swapfiles, swap_active_head, least_priority
struct plist_head swap_active_head = {LIST_HEAD_INIT(swap_active_head.node_list)};
}

namespace {

DEFINE_SPINLOCK(swap_avail_lock);  // swap_avail_head
DEFINE_MUTEX(swapon_mutex);        // the /proc walk; swapon against swapoff's last steps
struct plist_head swap_avail_head = {LIST_HEAD_INIT(swap_avail_head.node_list)};
int least_priority;
atomic_t proc_poll_event;
DECLARE_WAIT_QUEUE_HEAD(proc_poll_wait);

struct swap_header_info {
    u32 version;
    u32 last_page;
    u32 nr_badpages;
};

inline u32 swab32(u32 v) { return __builtin_bswap32(v); }

struct swap_info_struct *swap_info_get(struct swap_entry entry)
{
    if (!entry.val)
        return nullptr;
    const char *why;
    unsigned type = swp_type(entry);
    if (type >= nr_swapfiles) {
        why = "Bad swap file entry ";
    } else {
        smp_rmb();
        struct swap_info_struct *p = swap_info[type];
        unsigned long offset = swp_offset(entry);
        if (!(p->flags & SWP_USED)) {
            why = "Unused swap file entry ";
        } else if (offset >= p->max) {
            why = "Bad swap offset entry ";
        } else if (!p->swap_map[offset]) {
            why = "Unused swap offset entry ";
        } else {
            spin_lock(&p->lock);
            return p;
        }
    }
    printk(KERN_ERR "swap_free: %s%08lx\n", why, entry.val);
    return nullptr;
}

// ---- Count continuations ----
//
// A slot's count is d0 + 63 * (d1 + 128 * (d2 + ...)): d0 in the map byte
// (0..62, with COUNT_CONTINUED when higher digits exist), each higher digit
// at the same offset in the next page of a list hung off the map page's
// descriptor (0..127, with COUNT_CONTINUED when a further digit exists).

constexpr unsigned char SWAP_CONT_MAX = 0x7f;

struct page *swap_map_page(struct swap_info_struct *si, unsigned long offset)
{
    return vmalloc_to_page(si->swap_map + offset);
}

inline struct page *cont_next(struct page *page) { return list_next_entry(page, lru); }
inline struct page *cont_prev(struct page *page) { return list_prev_entry(page, lru); }
inline unsigned char *cont_digit(struct page *page, unsigned long in_page)
{
    return static_cast<unsigned char *>(kmap_atomic(page)) + in_page;
}

// Carry an increment (count 0x3E or 0xBE) or a borrow (count 0x80) into the
// continuation digits, under the area's lock. For an increment, false means
// no page has room for the carry; for a borrow, whether digits remain.
bool swap_count_continued(struct swap_info_struct *si, unsigned long offset, unsigned char count)
{
    struct page *head = swap_map_page(si, offset);
    if (page_private(head) != SWP_CONTINUED) {
        BUG_ON(count & COUNT_CONTINUED);
        return false;
    }
    unsigned long in_page = offset & (PAGE_SIZE - 1);
    struct page *page = cont_next(head);
    unsigned char *map = cont_digit(page, in_page);

    if (count == SWAP_MAP_MAX) {
        // First carry out of the map byte: the digit is read for the first time.
        *map = 1;
        return true;
    }
    if (count == (SWAP_MAP_MAX | COUNT_CONTINUED)) {
        while (*map == (SWAP_CONT_MAX | COUNT_CONTINUED)) {
            page = cont_next(page);
            BUG_ON(page == head);
            map = cont_digit(page, in_page);
        }
        if (*map == SWAP_CONT_MAX) {
            page = cont_next(page);
            if (page == head)
                return false;
            map = cont_digit(page, in_page);
            *map = 0;
        }
        *map += 1;
        for (page = cont_prev(page); page != head; page = cont_prev(page))
            *cont_digit(page, in_page) = COUNT_CONTINUED;
        return true;
    }
    BUG_ON(count != COUNT_CONTINUED);
    while (*map == COUNT_CONTINUED) {
        page = cont_next(page);
        BUG_ON(page == head);
        map = cont_digit(page, in_page);
    }
    BUG_ON(*map == 0);
    *map -= 1;
    unsigned char carry = *map == 0 ? 0 : COUNT_CONTINUED;
    for (page = cont_prev(page); page != head; page = cont_prev(page)) {
        *cont_digit(page, in_page) = SWAP_CONT_MAX | carry;
        carry = COUNT_CONTINUED;
    }
    return carry == COUNT_CONTINUED;
}

}  // namespace

// At swapoff every slot is free: release the continuation pages.
extern "C" void free_swap_count_continuations(struct swap_info_struct *si)
{
    for (unsigned long offset = 0; offset < si->max; offset += PAGE_SIZE) {
        struct page *head = swap_map_page(si, offset);
        if (page_private(head) != SWP_CONTINUED)
            continue;
        while (!list_empty(&head->lru)) {
            struct page *page = list_first_entry(&head->lru, struct page, lru);
            list_del(&page->lru);
            __free_page(page);
        }
        INIT_LIST_HEAD(&head->lru);
        set_page_private(head, 0);
    }
}

namespace {

void dec_cluster_info_page(struct swap_info_struct *p, u32 *cluster_info, unsigned long page_nr);

// Drop one use of a slot (a reference, or the cache bit); frees it when
// nothing is left. Called under the area's lock; returns the new byte.
unsigned char swap_entry_free(struct swap_info_struct *p, struct swap_entry entry, unsigned char usage)
{
    unsigned long offset = swp_offset(entry);
    unsigned char count = p->swap_map[offset];
    unsigned char has_cache = count & SWAP_HAS_CACHE;
    count &= ~SWAP_HAS_CACHE;
    if (usage == SWAP_HAS_CACHE) {
        has_cache = 0;
    } else if (count == SWAP_MAP_SHMEM) {
        count = 0;
    } else if (count == COUNT_CONTINUED) {
        count = swap_count_continued(p, offset, count) ? (SWAP_MAP_MAX | COUNT_CONTINUED) : SWAP_MAP_MAX;
    } else if ((count & ~COUNT_CONTINUED) && (count & ~COUNT_CONTINUED) <= SWAP_MAP_MAX) {
        count--;
    }
    usage = count | has_cache;
    p->swap_map[offset] = usage;
    if (!usage) {
        dec_cluster_info_page(p, p->cluster_info, offset);
        if (offset < p->lowest_bit)
            p->lowest_bit = (unsigned)offset;
        if (offset > p->highest_bit) {
            bool was_full = !p->highest_bit;
            p->highest_bit = (unsigned)offset;
            if (was_full && (p->flags & SWP_WRITEOK)) {
                spin_lock(&swap_avail_lock);
                // A full area is never listed; adding it twice would
                // corrupt the list, so a stray entry is only reported.
                if (!WARN_ON(!plist_node_empty(&p->avail_list)))
                    plist_add(&p->avail_list, &swap_avail_head);
                spin_unlock(&swap_avail_lock);
            }
        }
        atomic_long_inc(&nr_swap_pages);
        p->inuse_pages--;
        __frontswap_invalidate_page((unsigned)p->type, offset);
        if (p->flags & SWP_BLKDEV) {
            struct gendisk *disk = p->bdev->bd_disk;
            if (disk->fops->swap_slot_free_notify)
                disk->fops->swap_slot_free_notify(p->bdev, offset);
        }
    }
    return usage;
}

// ---- Clusters (solid-state areas) ----

constexpr unsigned LATENCY_LIMIT = 256;
constexpr u32 CLUSTER_NULL = CLUSTER_FLAG_NEXT_NULL << 24;

inline u32 cluster_data(u32 w) { return w & 0xFFFFFF; }
inline u32 cluster_flags(u32 w) { return w >> 24; }
inline u32 cluster_word(u32 data, u32 flags) { return (flags << 24) | (data & 0xFFFFFF); }
inline bool cluster_is_null(u32 w) { return cluster_flags(w) & CLUSTER_FLAG_NEXT_NULL; }
inline bool cluster_is_free(u32 w) { return cluster_flags(w) & CLUSTER_FLAG_FREE; }

// Append cluster idx to the list (head, tail), linking it from the tail.
void cluster_list_add_tail(u32 *cluster_info, u32 *head, u32 *tail, u32 idx)
{
    if (cluster_is_null(*head)) {
        *head = cluster_word(idx, 0);
        *tail = cluster_word(idx, 0);
        return;
    }
    u32 t = cluster_data(*tail);
    cluster_info[t] = cluster_word(idx, cluster_flags(cluster_info[t]));
    *tail = cluster_word(idx, 0);
}

// Unlink the head of the list and return it.
u32 cluster_list_del_first(u32 *cluster_info, u32 *head, u32 *tail)
{
    u32 idx = cluster_data(*head);
    if (cluster_data(*tail) == idx) {
        *head = CLUSTER_NULL;
        *tail = CLUSTER_NULL;
    } else {
        *head = cluster_word(cluster_data(cluster_info[idx]), 0);
    }
    return idx;
}

bool vm_swap_full(void) { return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages; }

// Discard a run of slots on the device, extent by extent.
int discard_swap_cluster(struct swap_info_struct *si, unsigned long start_page, unsigned long nr_pages)
{
    struct swap_extent *se = si->curr_extent;
    bool found = false;
    while (nr_pages) {
        if (se->start_page <= start_page && start_page < se->start_page + se->nr_pages) {
            unsigned long offset = start_page - se->start_page;
            sector_t start_block = se->start_block + offset;
            sector_t nr_blocks = se->nr_pages - offset;
            if (nr_blocks > nr_pages)
                nr_blocks = nr_pages;
            start_page += nr_blocks;
            nr_pages -= nr_blocks;
            if (!found) {
                found = true;
                si->curr_extent = se;
            }
            int err = blkdev_issue_discard(si->bdev, start_block << (PAGE_SHIFT - 9),
                                           nr_blocks << (PAGE_SHIFT - 9), GFP_NOIO, 0);
            if (err)
                return err;
        }
        se = list_next_entry(se, link);
    }
    return 0;
}

// Discard the clusters waiting for it and make them free; under the
// area's lock, dropped around each device request (the cluster's bytes
// say SWAP_MAP_BAD meanwhile, so no search takes its slots).
void swap_do_scheduled_discard(struct swap_info_struct *si)
{
    u32 *info = si->cluster_info;
    while (!cluster_is_null(si->discard_head)) {
        u32 idx = cluster_list_del_first(info, &si->discard_head, &si->discard_tail);
        spin_unlock(&si->lock);
        (void)discard_swap_cluster(si, (unsigned long)idx * SWAPFILE_CLUSTER, SWAPFILE_CLUSTER);
        spin_lock(&si->lock);
        info[idx] = cluster_word(0, CLUSTER_FLAG_FREE);
        cluster_list_add_tail(info, &si->free_head, &si->free_tail, idx);
        memset(si->swap_map + idx * SWAPFILE_CLUSTER, 0, SWAPFILE_CLUSTER);
    }
}

void swap_discard_work(struct work_struct *work)
{
    struct swap_info_struct *si = container_of(work, struct swap_info_struct, discard_work);
    spin_lock(&si->lock);
    swap_do_scheduled_discard(si);
    spin_unlock(&si->lock);
}

// A slot of the cluster comes into use; a free cluster leaves the free list
// (it can only be its head: allocation takes clusters from there).
void inc_cluster_info_page(struct swap_info_struct *p, u32 *cluster_info, unsigned long page_nr)
{
    if (!cluster_info)
        return;
    u32 idx = (u32)(page_nr / SWAPFILE_CLUSTER);
    if (cluster_is_free(cluster_info[idx])) {
        BUG_ON(cluster_data(p->free_head) != idx);
        cluster_list_del_first(cluster_info, &p->free_head, &p->free_tail);
        cluster_info[idx] = 0;
    }
    cluster_info[idx] += 1;
}

// A slot of the cluster is freed; an empty cluster is discarded first when
// the area asks for it, else it goes straight back on the free list.
void dec_cluster_info_page(struct swap_info_struct *p, u32 *cluster_info, unsigned long page_nr)
{
    if (!cluster_info)
        return;
    u32 idx = (u32)(page_nr / SWAPFILE_CLUSTER);
    BUG_ON(cluster_data(cluster_info[idx]) == 0);
    cluster_info[idx] -= 1;
    if (cluster_data(cluster_info[idx]))
        return;
    if ((p->flags & (SWP_WRITEOK | SWP_PAGE_DISCARD)) == (SWP_WRITEOK | SWP_PAGE_DISCARD)) {
        memset(p->swap_map + idx * SWAPFILE_CLUSTER, SWAP_MAP_BAD, SWAPFILE_CLUSTER);
        cluster_list_add_tail(cluster_info, &p->discard_head, &p->discard_tail, idx);
        schedule_work(&p->discard_work);
        return;
    }
    cluster_info[idx] = cluster_word(0, CLUSTER_FLAG_FREE);
    cluster_list_add_tail(cluster_info, &p->free_head, &p->free_tail, idx);
}

// Whether the offset sits in a free cluster other than the free list's
// head: taking it would pull a cluster out of the list's middle.
bool scan_swap_map_ssd_cluster_conflict(struct swap_info_struct *si, unsigned long offset)
{
    u32 idx = (u32)(offset / SWAPFILE_CLUSTER);
    bool conflict = !cluster_is_null(si->free_head) && idx != cluster_data(si->free_head) &&
                    cluster_is_free(si->cluster_info[idx]);
    if (!conflict)
        return false;
    this_cpu_ptr(si->percpu_cluster)->index = CLUSTER_NULL;
    return true;
}

// A free slot from this processor's cluster, taking a new cluster when it
// has none or it is full. Leaves the offset alone when no cluster is left.
void scan_swap_map_try_ssd_cluster(struct swap_info_struct *si, unsigned long *offset, unsigned long *scan_base)
{
    for (;;) {
        struct percpu_cluster *cluster = this_cpu_ptr(si->percpu_cluster);
        if (cluster_is_null(cluster->index)) {
            if (!cluster_is_null(si->free_head)) {
                cluster->index = cluster_word(cluster_data(si->free_head), 0);
                cluster->next = cluster_data(cluster->index) * SWAPFILE_CLUSTER;
            } else if (!cluster_is_null(si->discard_head)) {
                swap_do_scheduled_discard(si);
                *scan_base = *offset = si->cluster_next;
                continue;
            } else {
                return;
            }
        }
        unsigned long tmp = cluster->next;
        unsigned long end = (cluster_data(cluster->index) + 1) * SWAPFILE_CLUSTER;
        bool found_free = false;
        while (tmp < si->max && tmp < end) {
            if (!si->swap_map[tmp]) {
                found_free = true;
                break;
            }
            tmp++;
        }
        if (!found_free) {
            cluster->index = CLUSTER_NULL;
            continue;
        }
        cluster->next = (unsigned)tmp + 1;
        *offset = tmp;
        *scan_base = tmp;
        return;
    }
}

// A slot held only by the swap cache: free it if its page is idle.
bool try_to_reclaim_swap(struct swap_info_struct *si, unsigned long offset)
{
    struct swap_entry entry = swp_entry((unsigned long)si->type, offset);
    struct page *page = find_get_page(swap_address_space(entry), offset);
    if (!page)
        return false;
    bool freed = false;
    if (trylock_page(page)) {
        freed = try_to_free_swap(page);
        unlock_page(page);
    }
    put_page(page);
    return freed;
}

// Find a free slot, under the area's lock (dropped for long scans).
// Rotational areas hand out runs of 256 consecutive slots so writes stay
// sequential; solid-state areas take slots from per-processor clusters.
// Returns 0 when none is free.
unsigned long scan_swap_map(struct swap_info_struct *si, unsigned char usage)
{
    si->flags += SWP_SCANNING;
    unsigned long offset = si->cluster_next, scan_base = offset;
    int latency_ration = LATENCY_LIMIT;

    if (si->cluster_info) {
        scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
    } else if (unlikely(!si->cluster_nr--)) {
        if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER) {
            si->cluster_nr = SWAPFILE_CLUSTER - 1;
        } else {
            spin_unlock(&si->lock);
            // A run of 256 free slots, from the lowest free one.
            scan_base = offset = si->lowest_bit;
            unsigned long last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
            bool found = false;
            for (; last_in_cluster <= si->highest_bit; offset++) {
                if (si->swap_map[offset]) {
                    last_in_cluster = offset + SWAPFILE_CLUSTER;
                } else if (offset == last_in_cluster) {
                    found = true;
                    break;
                }
                if (unlikely(--latency_ration < 0)) {
                    cond_resched();
                    latency_ration = LATENCY_LIMIT;
                }
            }
            spin_lock(&si->lock);
            if (found) {
                offset -= SWAPFILE_CLUSTER - 1;
                si->cluster_next = (unsigned)offset;
            } else {
                offset = scan_base;
            }
            si->cluster_nr = SWAPFILE_CLUSTER - 1;
        }
    }

    for (;;) {
        // checks:
        if (si->cluster_info) {
            while (scan_swap_map_ssd_cluster_conflict(si, offset))
                scan_swap_map_try_ssd_cluster(si, &offset, &scan_base);
        }
        if (!(si->flags & SWP_WRITEOK) || !si->highest_bit)
            break;
        if (offset > si->highest_bit)
            scan_base = offset = si->lowest_bit;
        // With swap more than half used, a slot only the cache holds is
        // taken back if its page is idle.
        if (vm_swap_full() && si->swap_map[offset] == SWAP_HAS_CACHE) {
            spin_unlock(&si->lock);
            bool freed = try_to_reclaim_swap(si, offset);
            spin_lock(&si->lock);
            if (freed)
                continue;
        } else if (!si->swap_map[offset]) {
            if (offset == si->lowest_bit)
                si->lowest_bit++;
            if (offset == si->highest_bit)
                si->highest_bit--;
            si->inuse_pages++;
            if (si->inuse_pages == si->pages) {
                si->lowest_bit = si->max;
                si->highest_bit = 0;
                spin_lock(&swap_avail_lock);
                plist_del(&si->avail_list, &swap_avail_head);
                spin_unlock(&swap_avail_lock);
            }
            si->swap_map[offset] = usage;
            inc_cluster_info_page(si, si->cluster_info, offset);
            si->cluster_next = (unsigned)offset + 1;
            si->flags -= SWP_SCANNING;
            return offset;
        }
        // scan: onward to highest_bit, then from lowest_bit up to the base.
        spin_unlock(&si->lock);
        bool hit = false;
        auto qualifies = [&](unsigned long o) {
            unsigned char c = si->swap_map[o];
            return !c || (vm_swap_full() && c == SWAP_HAS_CACHE);
        };
        while (++offset <= si->highest_bit) {
            if (qualifies(offset)) {
                hit = true;
                break;
            }
            if (unlikely(--latency_ration < 0)) {
                cond_resched();
                latency_ration = LATENCY_LIMIT;
            }
        }
        if (!hit) {
            for (offset = si->lowest_bit; offset < scan_base; offset++) {
                if (qualifies(offset)) {
                    hit = true;
                    break;
                }
                if (unlikely(--latency_ration < 0)) {
                    cond_resched();
                    latency_ration = LATENCY_LIMIT;
                }
            }
        }
        spin_lock(&si->lock);
        if (!hit)
            break;
    }
    si->flags -= SWP_SCANNING;
    return 0;
}

// Add a use to a slot: a reference (1) or the cache bit.
int __swap_duplicate(struct swap_entry entry, unsigned char usage)
{
    if (!entry.val)
        return -EINVAL;
    unsigned type = swp_type(entry);
    if (type >= nr_swapfiles) {
        printk(KERN_ERR "swap_dup: Bad swap file entry %08lx\n", entry.val);
        return -EINVAL;
    }
    struct swap_info_struct *p = swap_info[type];
    unsigned long offset = swp_offset(entry);
    spin_lock(&p->lock);
    int err = 0;
    if (offset >= p->max) {
        spin_unlock(&p->lock);
        return -EINVAL;
    }
    unsigned char count = p->swap_map[offset];
    unsigned char has_cache = count & SWAP_HAS_CACHE;
    count &= ~SWAP_HAS_CACHE;
    if (count == SWAP_MAP_BAD) {
        spin_unlock(&p->lock);
        return -ENOENT;
    }
    if (usage == SWAP_HAS_CACHE) {
        if (!has_cache && count)
            has_cache = SWAP_HAS_CACHE;
        else if (has_cache)
            err = -EEXIST;
        else
            err = -ENOENT;
    } else if (!count && !has_cache) {
        err = -ENOENT;
    } else if ((count & ~COUNT_CONTINUED) < SWAP_MAP_MAX) {
        count = (unsigned char)(count + usage);
    } else if ((count & ~COUNT_CONTINUED) > SWAP_MAP_MAX) {
        err = -EINVAL;
    } else if (swap_count_continued(p, offset, count)) {
        count = COUNT_CONTINUED;
    } else {
        err = -ENOMEM;
    }
    p->swap_map[offset] = count | has_cache;
    spin_unlock(&p->lock);
    return err;
}

}  // namespace

extern "C" {

struct swap_entry get_swap_page(void)
{
    if (atomic_long_read(&nr_swap_pages) <= 0)
        return {0};
    atomic_long_dec(&nr_swap_pages);
    spin_lock(&swap_avail_lock);
    // Highest priority first; an area tried goes behind its equals, and
    // the walk goes on to the lower priorities when an area has no slot.
    // Requeueing reorders areas of equal priority under the walk, so the
    // visits are bounded: every area gets its turn, none spins for ever.
    int visits = 0;
start_over:
    for (struct list_head *pos = swap_avail_head.node_list.next;
         pos != &swap_avail_head.node_list && visits++ < 2 * MAX_SWAPFILES;) {
        struct swap_info_struct *si = container_of(pos, struct swap_info_struct, avail_list.node_list);
        struct list_head *next = pos->next;
        plist_requeue(&si->avail_list, &swap_avail_head);
        spin_unlock(&swap_avail_lock);
        spin_lock(&si->lock);
        if (!si->highest_bit || !(si->flags & SWP_WRITEOK)) {
            // A full or closing area should have left the list already.
            spin_lock(&swap_avail_lock);
            if (!plist_node_empty(&si->avail_list)) {
                WARN(!si->highest_bit, "swap_info %d in list but !highest_bit\n", si->type);
                WARN(!(si->flags & SWP_WRITEOK), "swap_info %d in list but !SWP_WRITEOK\n", si->type);
                plist_del(&si->avail_list, &swap_avail_head);
            }
            spin_unlock(&si->lock);
        } else {
            unsigned long offset = scan_swap_map(si, SWAP_HAS_CACHE);
            spin_unlock(&si->lock);
            if (offset)
                return swp_entry((unsigned long)si->type, offset);
            spin_lock(&swap_avail_lock);
        }
        // The next area left the list while the lock was dropped.
        if (next != &swap_avail_head.node_list && list_empty(next))
            goto start_over;
        pos = next;
    }
    spin_unlock(&swap_avail_lock);
    atomic_long_inc(&nr_swap_pages);
    return {0};
}

struct swap_entry get_swap_page_of_type(int type)
{
    struct swap_info_struct *si = swap_info[type];
    spin_lock(&si->lock);
    if ((si->flags & SWP_WRITEOK) && si->highest_bit) {
        atomic_long_dec(&nr_swap_pages);
        unsigned long offset = scan_swap_map(si, 1);
        if (offset) {
            spin_unlock(&si->lock);
            return swp_entry((unsigned long)type, offset);
        }
        atomic_long_inc(&nr_swap_pages);
    }
    spin_unlock(&si->lock);
    return {0};
}

void swap_free(struct swap_entry entry)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        swap_entry_free(p, entry, 1);
        spin_unlock(&p->lock);
    }
}

void swapcache_free(struct swap_entry entry)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        swap_entry_free(p, entry, SWAP_HAS_CACHE);
        spin_unlock(&p->lock);
    }
}

// One more reference; a count past 62 gets a continuation page, taken
// without sleeping as callers may hold page-table locks.
int swap_duplicate(struct swap_entry entry)
{
    int err = 0;
    while (!err && __swap_duplicate(entry, 1) == -ENOMEM)
        err = add_swap_count_continuation(entry, GFP_ATOMIC);
    return err;
}
int swapcache_prepare(struct swap_entry entry) { return __swap_duplicate(entry, SWAP_HAS_CACHE); }

void swap_shmem_alloc(struct swap_entry entry) { (void)__swap_duplicate(entry, SWAP_MAP_SHMEM); }

// Give a slot whose count is at SWAP_MAP_MAX room for one more digit.
// The page is taken before the lock, and not zeroed: a digit is only read
// once the digit below it says it exists.
int add_swap_count_continuation(struct swap_entry entry, gfp_t gfp_mask)
{
    struct page *page = alloc_page(gfp_mask | __GFP_HIGHMEM);
    struct swap_info_struct *si = swap_info_get(entry);
    if (!si) {
        // The slot was freed meanwhile: nothing to extend.
        if (page)
            __free_page(page);
        return 0;
    }
    unsigned long offset = swp_offset(entry);
    unsigned char count = si->swap_map[offset] & ~SWAP_HAS_CACHE;
    if ((count & ~COUNT_CONTINUED) != SWAP_MAP_MAX) {
        // Another task extended it first, or the count went down.
        spin_unlock(&si->lock);
        if (page)
            __free_page(page);
        return 0;
    }
    if (!page) {
        spin_unlock(&si->lock);
        return -ENOMEM;
    }
    struct page *head = swap_map_page(si, offset);
    unsigned long in_page = offset & (PAGE_SIZE - 1);
    if (!page_private(head)) {
        BUG_ON(count & COUNT_CONTINUED);
        INIT_LIST_HEAD(&head->lru);
        set_page_private(head, SWP_CONTINUED);
        si->flags |= SWP_CONTINUED;
    }
    bool room = false;
    struct page *cont;
    list_for_each_entry(cont, &head->lru, lru) {
        // The digit below has no carry flag, so this digit is unused yet;
        // or the digit is not full.
        if (!(count & COUNT_CONTINUED)) {
            room = true;
            break;
        }
        count = *cont_digit(cont, in_page);
        if ((count & ~COUNT_CONTINUED) != SWAP_CONT_MAX) {
            room = true;
            break;
        }
    }
    if (room)
        __free_page(page);
    else
        list_add_tail(&page->lru, &head->lru);
    spin_unlock(&si->lock);
    return 0;
}

int swap_entry_count(struct swap_entry entry)
{
    struct swap_info_struct *p = swap_info_get(entry);
    if (!p)
        return 0;
    int count = p->swap_map[swp_offset(entry)] & ~SWAP_HAS_CACHE;
    spin_unlock(&p->lock);
    return count;
}

int page_swapcount(struct page *page)
{
    struct swap_entry entry = {page_private(page)};
    return swap_entry_count(entry);
}

struct swap_info_struct *page_swap_info(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    struct swap_entry entry = {page_private(page)};
    return swap_info[swp_type(entry)];
}

struct address_space *__page_file_mapping(struct page *page)
{
    return page_swap_info(page)->swap_file->f_mapping;
}

unsigned long __page_file_index(struct page *page)
{
    BUG_ON(!PageSwapCache(page));
    struct swap_entry entry = {page_private(page)};
    return swp_offset(entry);
}

// Whether a locked anonymous page is this mapping's alone (no other page
// table and no other slot user), so a write may reuse it in place. A
// sole-owner page then drops its slot: the slot's copy is stale once written.
int reuse_swap_page(struct page *page)
{
    BUG_ON(!PageLocked(page));
    int count = page_mapcount(page);
    if (count <= 1 && PageSwapCache(page)) {
        count += page_swapcount(page);
        if (count == 1 && !PageWriteback(page)) {
            delete_from_swap_cache(page);
            SetPageDirty(page);
        }
    }
    return count <= 1;
}

// Drop the swap-cache copy of a locked page nobody needs in swap any more.
// Not while storage is suspended for system sleep: the page could not be
// written out again, so its slot copy is all that stands for it.
int try_to_free_swap(struct page *page)
{
    BUG_ON(!PageLocked(page));
    if (!PageSwapCache(page) || PageWriteback(page) || page_swapcount(page))
        return 0;
    if (pm_suspended_storage())
        return 0;
    delete_from_swap_cache(page);
    SetPageDirty(page);
    return 1;
}

// A page-table entry's reference to a slot goes away: free the slot and,
// when only the cache still holds it, the cache page too.
int free_swap_and_cache(struct swap_entry entry)
{
    struct page *page = nullptr;
    struct swap_info_struct *p = swap_info_get(entry);
    if (p) {
        if (swap_entry_free(p, entry, 1) == SWAP_HAS_CACHE) {
            page = find_get_page(swap_address_space(entry), swp_offset(entry));
            if (page && !trylock_page(page)) {
                put_page(page);
                page = nullptr;
            }
        }
        spin_unlock(&p->lock);
    }
    if (page) {
        // A page still mapped keeps its slot unless swap is getting full:
        // then the slot is worth more than the copy it saves writing.
        if (PageSwapCache(page) && !PageWriteback(page) && (page_mapcount(page) == 0 || vm_swap_full()) &&
            !page_swapcount(page)) {
            delete_from_swap_cache(page);
            SetPageDirty(page);
        }
        unlock_page(page);
        put_page(page);
    }
    return p != nullptr;
}

void si_swapinfo(struct sysinfo *val)
{
    unsigned long nr_to_be_unused = 0;
    spin_lock(&swap_lock);
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        struct swap_info_struct *si = swap_info[type];
        if ((si->flags & SWP_USED) && !(si->flags & SWP_WRITEOK))
            nr_to_be_unused += si->inuse_pages;
    }
    val->freeswap = (unsigned long)atomic_long_read(&nr_swap_pages) + nr_to_be_unused;
    val->totalswap = (unsigned long)total_swap_pages + nr_to_be_unused;
    spin_unlock(&swap_lock);
}

sector_t map_swap_page(struct page *page, struct block_device **bdev)
{
    struct swap_entry entry = {page_private(page)};
    struct swap_info_struct *sis = swap_info[swp_type(entry)];
    *bdev = sis->bdev;
    unsigned long offset = swp_offset(entry);
    struct swap_extent *start_se = sis->curr_extent, *se = start_se;
    for (;;) {
        if (se->start_page <= offset && offset < se->start_page + se->nr_pages)
            return se->start_block + (offset - se->start_page);
        se = list_next_entry(se, link);
        sis->curr_extent = se;
        BUG_ON(se == start_se);
    }
}

int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
                    sector_t start_block)
{
    if (start_page == 0) {
        struct swap_extent *se = &sis->first_swap_extent;
        sis->curr_extent = se;
        se->start_page = 0;
        se->nr_pages = (u32)nr_pages;
        se->start_block = start_block;
        return 1;
    }
    struct list_head *lh = sis->first_swap_extent.link.prev;
    struct swap_extent *se = list_entry(lh, struct swap_extent, link);
    BUG_ON(se->start_page + se->nr_pages != start_page);
    if (se->start_block + se->nr_pages == start_block) {
        se->nr_pages += (u32)nr_pages;
        return 0;
    }
    auto *new_se = static_cast<struct swap_extent *>(kmalloc(sizeof(struct swap_extent), GFP_KERNEL));
    if (!new_se)
        return -ENOMEM;
    new_se->start_page = (u32)start_page;
    new_se->nr_pages = (u32)nr_pages;
    new_se->start_block = start_block;
    list_add_tail(&new_se->link, &sis->first_swap_extent.link);
    return 1;
}

// Map a swap file's pages to device pages through the file system's block
// map. Pages whose blocks are not page-aligned and consecutive on the
// device are skipped; a hole refuses the file, as writing swap must never
// allocate blocks. Returns the number of extents.
int generic_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, sector_t *span)
{
    struct inode *inode = swap_file->f_mapping->host;
    unsigned blkbits = inode->i_blkbits;
    unsigned blocks_per_page = (unsigned)(PAGE_SIZE >> blkbits);
    sector_t last_block = (sector_t)(i_size_read(inode) >> blkbits);
    sector_t probe_block = 0, lowest_block = ~(sector_t)0, highest_block = 0;
    unsigned long page_no = 0;
    int nr_extents = 0;
    while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
        cond_resched();
        sector_t first_block = bmap(inode, probe_block);
        if (!first_block)
            goto bad_bmap;
        if (first_block & (blocks_per_page - 1)) {
            probe_block++;
            continue;
        }
        {
            bool contiguous = true;
            for (unsigned i = 1; i < blocks_per_page; i++) {
                sector_t block = bmap(inode, probe_block + i);
                if (!block)
                    goto bad_bmap;
                if (block != first_block + i) {
                    contiguous = false;
                    break;
                }
            }
            if (!contiguous) {
                probe_block++;
                continue;
            }
        }
        first_block >>= (PAGE_SHIFT - blkbits);
        if (page_no) {
            if (first_block < lowest_block)
                lowest_block = first_block;
            if (first_block > highest_block)
                highest_block = first_block;
        }
        {
            int ret = add_swap_extent(sis, page_no, 1, first_block);
            if (ret < 0)
                return ret;
            nr_extents += ret;
        }
        page_no++;
        probe_block += blocks_per_page;
    }
    *span = 1 + highest_block - lowest_block;
    if (!page_no)
        page_no = 1;
    sis->max = (unsigned)page_no;
    sis->pages = (unsigned)page_no - 1;
    sis->highest_bit = (unsigned)page_no - 1;
    return nr_extents;
bad_bmap:
    printk(KERN_ERR "swapon: swapfile has holes\n");
    return -EINVAL;
}

}  // extern "C"

// ---- Activation ----

namespace {

void destroy_swap_extents(struct swap_info_struct *sis)
{
    if (sis->flags & SWP_FILE) {
        sis->flags &= ~SWP_FILE;
        if (sis->swap_file->f_mapping->a_ops->swap_deactivate)
            sis->swap_file->f_mapping->a_ops->swap_deactivate(sis->swap_file);
    }
    while (!list_empty(&sis->first_swap_extent.link)) {
        struct swap_extent *se = list_first_entry(&sis->first_swap_extent.link, struct swap_extent, link);
        list_del(&se->link);
        kfree(se);
    }
}

struct swap_info_struct *alloc_swap_info(void)
{
    auto *p = static_cast<struct swap_info_struct *>(kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL));
    if (!p)
        return static_cast<struct swap_info_struct *>(ERR_PTR(-ENOMEM));
    spin_lock(&swap_lock);
    unsigned type;
    for (type = 0; type < nr_swapfiles; type++)
        if (!(swap_info[type]->flags & SWP_USED))
            break;
    if (type >= MAX_SWAPFILES) {
        spin_unlock(&swap_lock);
        kfree(p);
        return static_cast<struct swap_info_struct *>(ERR_PTR(-EPERM));
    }
    if (type >= nr_swapfiles) {
        p->type = (signed char)type;
        swap_info[type] = p;
        smp_wmb();  // the record is complete before the count names it
        nr_swapfiles++;
        spin_lock_init(&p->lock);
    } else {
        kfree(p);
        p = swap_info[type];
    }
    INIT_LIST_HEAD(&p->first_swap_extent.link);
    plist_node_init(&p->list, 0);
    plist_node_init(&p->avail_list, 0);
    p->flags = SWP_USED;
    spin_unlock(&swap_lock);
    INIT_WORK(&p->discard_work, swap_discard_work);
    return p;
}

int claim_swapfile(struct swap_info_struct *p, struct inode *inode)
{
    if (S_ISBLK(inode->i_mode)) {
        p->bdev = bdgrab(I_BDEV(inode));
        int error = blkdev_get(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL, p);
        if (error < 0) {
            p->bdev = nullptr;
            return -EINVAL;
        }
        p->flags |= SWP_BLKDEV;
        p->old_block_size = block_size(p->bdev);
        error = set_blocksize(p->bdev, PAGE_SIZE);
        if (error < 0)
            return error;
        return 0;
    }
    if (S_ISREG(inode->i_mode)) {
        p->bdev = inode->i_sb->s_bdev;
        inode_lock(inode);
        if (IS_SWAPFILE(inode))
            return -EBUSY;
        return 0;
    }
    return -EINVAL;
}

// Reads the header fields, byte-swapping them in the cached page when it was
// written in the other byte order; returns the slot count or 0.
unsigned long read_swap_header(struct swap_info_struct *p, unsigned char *hdr, struct inode *inode)
{
    if (memcmp(hdr + PAGE_SIZE - 10, "SWAPSPACE2", 10)) {
        printk(KERN_ERR "Unable to find swap-space signature\n");
        return 0;
    }
    u32 *w = reinterpret_cast<u32 *>(hdr + 1024);
    if (swab32(w[0]) == 1) {
        w[0] = swab32(w[0]);
        w[1] = swab32(w[1]);
        w[2] = swab32(w[2]);
        u32 n = w[2] > MAX_SWAP_BADPAGES ? MAX_SWAP_BADPAGES : w[2];
        u32 *bad = reinterpret_cast<u32 *>(hdr + 1536);
        for (u32 i = 0; i < n; i++)
            bad[i] = swab32(bad[i]);
    }
    if (w[0] != 1) {
        printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)w[0]);
        return 0;
    }
    p->lowest_bit = 1;
    p->cluster_next = 1;
    p->cluster_nr = 0;
    unsigned long last_page = w[1];
    unsigned long maxpages = SWP_PTE_MAX_OFFSET + 1;
    if (last_page > maxpages)
        printk(KERN_WARNING "Truncating oversized swap area, only using %luk out of %luk\n",
               maxpages << (PAGE_SHIFT - 10), last_page << (PAGE_SHIFT - 10));
    if (maxpages > last_page)
        maxpages = last_page + 1;
    p->highest_bit = (unsigned)maxpages - 1;
    unsigned long swapfilepages = (unsigned long)(i_size_read(inode) >> PAGE_SHIFT);
    if (swapfilepages && maxpages > swapfilepages) {
        printk(KERN_WARNING "Swap area shorter than signature indicates\n");
        return 0;
    }
    if (w[2] && S_ISREG(inode->i_mode))
        return 0;
    if (w[2] > MAX_SWAP_BADPAGES)
        return 0;
    return maxpages;
}

int setup_swap_map_and_extents(struct swap_info_struct *p, unsigned char *hdr, unsigned char *swap_map,
                               u32 *cluster_info, unsigned long maxpages, sector_t *span)
{
    u32 *w = reinterpret_cast<u32 *>(hdr + 1024);
    u32 *bad = reinterpret_cast<u32 *>(hdr + 1536);
    unsigned long nr_good_pages = maxpages - 1;
    p->free_head = p->free_tail = CLUSTER_NULL;
    p->discard_head = p->discard_tail = CLUSTER_NULL;
    for (u32 i = 0; i < w[2]; i++) {
        unsigned long page_nr = bad[i];
        if (page_nr == 0 || page_nr > w[1])
            return -EINVAL;
        if (page_nr < maxpages) {
            swap_map[page_nr] = SWAP_MAP_BAD;
            nr_good_pages--;
            inc_cluster_info_page(p, cluster_info, page_nr);
        }
    }
    // Slots past the end of the last cluster do not exist: never free.
    for (unsigned long i = maxpages; i < DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER) * SWAPFILE_CLUSTER; i++)
        inc_cluster_info_page(p, cluster_info, i);
    int nr_extents = 0;
    if (nr_good_pages) {
        swap_map[0] = SWAP_MAP_BAD;
        inc_cluster_info_page(p, cluster_info, 0);
        p->max = (unsigned)maxpages;
        p->pages = (unsigned)nr_good_pages;
        if (p->flags & SWP_BLKDEV) {
            nr_extents = add_swap_extent(p, 0, p->max, 0);
            *span = p->pages;
        } else if (p->swap_file->f_mapping->a_ops->swap_activate) {
            // The file system maps the slots itself and does the I/O
            // through its direct path: one extent over the whole area.
            struct file *swap_file = p->swap_file;
            int ret = swap_file->f_mapping->a_ops->swap_activate(p, swap_file, span);
            if (ret < 0)
                return ret;
            p->flags |= SWP_FILE;
            nr_extents = add_swap_extent(p, 0, p->max, 0);
            *span = p->pages;
        } else {
            nr_extents = generic_swapfile_activate(p, p->swap_file, span);
        }
        if (nr_extents < 0)
            return nr_extents;
        nr_good_pages = p->pages;
    }
    if (!nr_good_pages) {
        printk(KERN_WARNING "Empty swap-file\n");
        return -EINVAL;
    }
    if (cluster_info) {
        // The free list starts at the cluster the random first slot is in.
        unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
        unsigned long idx = p->cluster_next / SWAPFILE_CLUSTER;
        for (unsigned long i = 0; i < nr_clusters; i++, idx++) {
            if (idx == nr_clusters)
                idx = 0;
            if (cluster_data(cluster_info[idx]))
                continue;
            cluster_info[idx] = cluster_word(0, CLUSTER_FLAG_FREE);
            cluster_list_add_tail(cluster_info, &p->free_head, &p->free_tail, (u32)idx);
        }
    }
    return nr_extents;
}

void enable_swap_info(struct swap_info_struct *p, int prio, unsigned char *swap_map, u32 *cluster_info,
                      unsigned long *frontswap_map)
{
    spin_lock(&swap_lock);
    spin_lock(&p->lock);
    if (prio >= 0)
        p->prio = (short)prio;
    else
        p->prio = (short)--least_priority;
    p->list.prio = -p->prio;
    p->avail_list.prio = -p->prio;
    p->swap_map = swap_map;
    p->cluster_info = cluster_info;
    p->frontswap_map = frontswap_map;
    p->flags |= SWP_WRITEOK;
    atomic_long_add(p->pages, &nr_swap_pages);
    total_swap_pages += p->pages;
    plist_add(&p->list, &swap_active_head);
    spin_lock(&swap_avail_lock);
    plist_add(&p->avail_list, &swap_avail_head);
    spin_unlock(&swap_avail_lock);
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);
}

// Any other area already on this file or device.
bool swap_file_busy(struct swap_info_struct *p, struct address_space *mapping)
{
    for (unsigned i = 0; i < nr_swapfiles; i++) {
        struct swap_info_struct *q = swap_info[i];
        if (q == p || !q->swap_file)
            continue;
        if (mapping == q->swap_file->f_mapping)
            return true;
    }
    return false;
}

// Discard every slot but the header, extent by extent.
int discard_swap(struct swap_info_struct *si)
{
    int err = 0;
    struct swap_extent *se = &si->first_swap_extent;
    sector_t start_block = (se->start_block + 1) << (PAGE_SHIFT - 9);
    sector_t nr_blocks = ((sector_t)se->nr_pages - 1) << (PAGE_SHIFT - 9);
    if (nr_blocks) {
        err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
        if (err)
            return err;
        cond_resched();
    }
    list_for_each_entry_continue(se, &si->first_swap_extent.link, link) {
        if (se == &si->first_swap_extent)
            break;
        start_block = se->start_block << (PAGE_SHIFT - 9);
        nr_blocks = (sector_t)se->nr_pages << (PAGE_SHIFT - 9);
        err = blkdev_issue_discard(si->bdev, start_block, nr_blocks, GFP_KERNEL, 0);
        if (err)
            break;
        cond_resched();
    }
    return err;
}

}  // namespace

extern "C" long sys_swapon(const char *specialfile, int swap_flags)
{
    if ((unsigned)swap_flags & ~SWAP_FLAGS_VALID)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct swap_info_struct *p = alloc_swap_info();
    if (IS_ERR(p))
        return PTR_ERR(p);

    struct filename *name = nullptr;
    struct file *swap_file = nullptr;
    struct inode *inode = nullptr;
    struct page *page = nullptr;
    unsigned char *swap_map = nullptr;
    u32 *cluster_info = nullptr;
    unsigned long *frontswap_map = nullptr;
    sector_t span = 0;
    int nr_extents = 0;
    unsigned long maxpages;
    int prio;
    long error;

    name = getname(specialfile);
    if (IS_ERR(name)) {
        error = PTR_ERR(name);
        name = nullptr;
        goto bad_swap;
    }
    swap_file = file_open_name(name, O_RDWR | O_LARGEFILE, 0);
    if (IS_ERR(swap_file)) {
        error = PTR_ERR(swap_file);
        swap_file = nullptr;
        goto bad_swap;
    }
    p->swap_file = swap_file;
    if (swap_file_busy(p, swap_file->f_mapping)) {
        error = -EBUSY;
        goto bad_swap;
    }
    inode = swap_file->f_mapping->host;
    error = claim_swapfile(p, inode);
    if (error)
        goto bad_swap;
    if (!swap_file->f_mapping->a_ops->readpage) {
        error = -EINVAL;
        goto bad_swap;
    }
    page = read_mapping_page(swap_file->f_mapping, 0, swap_file);
    if (IS_ERR(page)) {
        error = PTR_ERR(page);
        page = nullptr;
        goto bad_swap;
    }
    maxpages = read_swap_header(p, static_cast<unsigned char *>(page_address(page)), inode);
    if (!maxpages) {
        error = -EINVAL;
        goto bad_swap;
    }
    swap_map = static_cast<unsigned char *>(vzalloc(maxpages));
    if (!swap_map) {
        error = -ENOMEM;
        goto bad_swap;
    }
    if (p->bdev && test_bit(QUEUE_FLAG_NONROT, &bdev_get_queue(p->bdev)->queue_flags)) {
        // Solid state: per-processor clusters from a random start.
        p->flags |= SWP_SOLIDSTATE;
        p->cluster_next = 1 + (prandom_u32() % p->highest_bit);
        cluster_info = static_cast<u32 *>(vzalloc(DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER) * sizeof(u32)));
        if (!cluster_info) {
            error = -ENOMEM;
            goto bad_swap;
        }
        p->percpu_cluster = alloc_percpu(struct percpu_cluster);
        if (!p->percpu_cluster) {
            error = -ENOMEM;
            goto bad_swap;
        }
        unsigned int cpu;
        for_each_possible_cpu(cpu) per_cpu_ptr(p->percpu_cluster, cpu)->index = CLUSTER_NULL;
    }
    nr_extents = setup_swap_map_and_extents(p, static_cast<unsigned char *>(page_address(page)), swap_map,
                                            cluster_info, maxpages, &span);
    if (nr_extents < 0) {
        error = nr_extents;
        goto bad_swap;
    }
    frontswap_map = static_cast<unsigned long *>(vzalloc(BITS_TO_LONGS(maxpages) * sizeof(long)));

    if (p->bdev && (swap_flags & SWAP_FLAG_DISCARD) && blk_queue_discard(bdev_get_queue(p->bdev))) {
        // Discard once at swapon, or freed clusters as they empty, or both.
        p->flags |= SWP_DISCARDABLE;
        if (swap_flags & SWAP_FLAG_DISCARD_ONCE)
            p->flags |= SWP_AREA_DISCARD;
        else if (swap_flags & SWAP_FLAG_DISCARD_PAGES)
            p->flags |= SWP_PAGE_DISCARD;
        else
            p->flags |= SWP_AREA_DISCARD | SWP_PAGE_DISCARD;
        if (p->flags & SWP_AREA_DISCARD) {
            int err = discard_swap(p);
            if (err)
                printk(KERN_ERR "swapon: discard_swap(%p): %d\n", p, err);
        }
    }

    mutex_lock(&swapon_mutex);
    prio = -1;
    if (swap_flags & SWAP_FLAG_PREFER)
        prio = swap_flags & SWAP_FLAG_PRIO_MASK;
    __frontswap_init((unsigned)p->type, frontswap_map);
    enable_swap_info(p, prio, swap_map, cluster_info, frontswap_map);
    printk(KERN_INFO "Adding %uk swap on %s.  Priority:%d extents:%d across:%lluk %s%s%s%s%s\n",
           p->pages << (PAGE_SHIFT - 10), name->name, p->prio, nr_extents,
           (unsigned long long)span << (PAGE_SHIFT - 10), (p->flags & SWP_SOLIDSTATE) ? "SS" : "",
           (p->flags & SWP_DISCARDABLE) ? "D" : "", (p->flags & SWP_AREA_DISCARD) ? "s" : "",
           (p->flags & SWP_PAGE_DISCARD) ? "c" : "", frontswap_map ? "FS" : "");
    mutex_unlock(&swapon_mutex);
    atomic_inc(&proc_poll_event);
    wake_up_interruptible(&proc_poll_wait);
    if (S_ISREG(inode->i_mode))
        inode->i_flags |= S_SWAPFILE;
    error = 0;
    goto out;

bad_swap:
    free_percpu(p->percpu_cluster);
    p->percpu_cluster = nullptr;
    if (p->bdev && (p->flags & SWP_BLKDEV)) {
        set_blocksize(p->bdev, (int)p->old_block_size);
        blkdev_put(p->bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
    }
    destroy_swap_extents(p);
    spin_lock(&swap_lock);
    p->swap_file = nullptr;
    p->bdev = nullptr;
    p->flags = 0;
    spin_unlock(&swap_lock);
    vfree(swap_map);
    vfree(cluster_info);
    vfree(frontswap_map);
    if (swap_file) {
        if (inode && S_ISREG(inode->i_mode))
            inode_unlock(inode);
        filp_close(swap_file, nullptr);
    }
out:
    if (page && !IS_ERR(page))
        put_page(page);
    if (name)
        putname(name);
    if (inode && S_ISREG(inode->i_mode) && !error)
        inode_unlock(inode);
    return error;
}

// ---- Deactivation ----

namespace {

// Which slots a swapoff pass brings back: all, or only those the
// frontswap back end holds, up to a limit (0: no limit).
struct unuse_filter {
    bool frontswap;
    unsigned long limit;
    unsigned long done;
};

bool unuse_wanted(struct unuse_filter *f, unsigned int type, unsigned long offset)
{
    if (!f->frontswap)
        return true;
    if (f->limit && f->done >= f->limit)
        return false;
    struct swap_info_struct *si = swap_info[type];
    return si->frontswap_map && test_bit(offset, si->frontswap_map);
}

// Bring every entry of area `type` in one address space back into memory.
int unuse_mm(struct mm_struct *mm, unsigned int type, struct unuse_filter *f)
{
    down_read(&mm->mmap_sem);
    int ret = 0;
    for (struct vm_area_struct *vma = mm->mmap; vma && !ret; vma = vma->vm_next) {
        if (!vma->anon_vma)
            continue;
        for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += PAGE_SIZE) {
            pgd_t *pmd = pgd_offset(mm, addr);
            if (pgd_none(*pmd) || pgd_bad(*pmd)) {
                addr = (addr & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE - PAGE_SIZE;
                if (addr + PAGE_SIZE < addr)
                    break;
                continue;
            }
            pte_t *pte = pte_offset(pmd, addr);
            pte_t orig = *pte;
            if (!is_swap_pte(orig))
                continue;
            struct swap_entry entry = pte_to_swp_entry(orig);
            if (swp_type(entry) != type || !unuse_wanted(f, type, swp_offset(entry)))
                continue;
            struct page *page = read_swap_cache_async(entry, GFP_MASK_HIGHUSER_MOVABLE, vma, addr);
            if (!page) {
                // The slot may have been freed meanwhile; only a still
                // present entry means there was no memory for its page.
                if (READ_ONCE(pte->pte) == pte_val(orig))
                    ret = -ENOMEM;
                if (ret)
                    break;
                continue;
            }
            lock_page(page);
            wait_on_page_writeback(page);
            spin_lock(&mm->page_table_lock);
            if (pte_val(*pte) == pte_val(orig)) {
                if (!PageUptodate(page)) {
                    spin_unlock(&mm->page_table_lock);
                    unlock_page(page);
                    put_page(page);
                    ret = -EIO;
                    break;
                }
                add_mm_counter(mm, MM_SWAPENTS, -1);
                add_mm_counter(mm, MM_ANONPAGES, 1);
                get_page(page);
                set_pte_at(mm, addr, pte, pte_mkold(pfn_pte(page_to_pfn(page), vma->vm_page_prot)));
                page_add_anon_rmap(page, vma, addr);
                swap_free(entry);
                f->done++;
            }
            spin_unlock(&mm->page_table_lock);
            activate_page(page);
            unlock_page(page);
            put_page(page);
        }
    }
    up_read(&mm->mmap_sem);
    return ret;
}

// Address spaces that ever held a swap entry, each with a user reference.
int unuse_all_mms(unsigned int type, struct unuse_filter *f)
{
    unsigned n = 0;
    spin_lock(&mmlist_lock);
    struct list_head *p;
    list_for_each(p, &init_mm.mmlist) n++;
    spin_unlock(&mmlist_lock);
    auto **mms = static_cast<struct mm_struct **>(kmalloc((n + 1) * sizeof(struct mm_struct *), GFP_KERNEL));
    if (!mms)
        return -ENOMEM;
    unsigned got = 0;
    spin_lock(&mmlist_lock);
    list_for_each(p, &init_mm.mmlist) {
        if (got == n)
            break;
        struct mm_struct *mm = list_entry(p, struct mm_struct, mmlist);
        if (atomic_inc_not_zero(&mm->mm_users))
            mms[got++] = mm;
    }
    spin_unlock(&mmlist_lock);
    int retval = 0;
    for (unsigned i = 0; i < got; i++) {
        if (!retval)
            retval = unuse_mm(mms[i], type, f);
        mmput(mms[i]);
    }
    kfree(mms);
    return retval;
}

}  // namespace

extern "C" int try_to_unuse(unsigned int type, bool frontswap, unsigned long pages_to_unuse)
{
    struct unuse_filter filter = {frontswap, pages_to_unuse, 0};
    int retval = unuse_all_mms(type, &filter);
    if (retval)
        return retval;
    if (frontswap)
        return 0;  // slots held only by the cache stay where they are
    // What is left are slots held by the swap cache alone.
    struct swap_info_struct *si = swap_info[type];
    for (unsigned long i = 1; i < si->max; i++) {
        unsigned char c = READ_ONCE(si->swap_map[i]);
        if (!c || c == SWAP_MAP_BAD)
            continue;
        struct swap_entry entry = swp_entry(type, i);
        struct page *page = find_get_page(swap_address_space(entry), i);
        if (!page) {
            if (c & ~SWAP_HAS_CACHE)
                return -EBUSY;  // a reference no page table holds (a shared-memory file)
            continue;
        }
        lock_page(page);
        wait_on_page_writeback(page);
        if (PageSwapCache(page) && page_private(page) == entry.val) {
            if (page_swapcount(page)) {
                unlock_page(page);
                put_page(page);
                return -EBUSY;
            }
            delete_from_swap_cache(page);
            SetPageDirty(page);
        }
        unlock_page(page);
        put_page(page);
        cond_resched();
    }
    return 0;
}

extern "C" long sys_swapoff(const char *specialfile)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    struct filename *pathname = getname(specialfile);
    if (IS_ERR(pathname))
        return PTR_ERR(pathname);
    struct file *victim = file_open_name(pathname, O_RDWR | O_LARGEFILE, 0);
    long err;
    if (IS_ERR(victim)) {
        err = PTR_ERR(victim);
        putname(pathname);
        return err;
    }
    struct address_space *mapping = victim->f_mapping;
    struct swap_info_struct *p = nullptr;
    spin_lock(&swap_lock);
    struct plist_node *node;
    list_for_each_entry(node, &swap_active_head.node_list, node_list) {
        struct swap_info_struct *q = container_of(node, struct swap_info_struct, list);
        if ((q->flags & SWP_WRITEOK) && q->swap_file->f_mapping == mapping) {
            p = q;
            break;
        }
    }
    if (!p) {
        spin_unlock(&swap_lock);
        err = -EINVAL;
        goto out_dput;
    }
    if (!security_vm_enough_memory_mm(static_cast<struct mm_struct *>(current->mm), (long)p->pages))
        vm_unacct_memory(p->pages);
    else {
        spin_unlock(&swap_lock);
        err = -ENOMEM;
        goto out_dput;
    }
    spin_lock(&swap_avail_lock);
    plist_del(&p->avail_list, &swap_avail_head);
    spin_unlock(&swap_avail_lock);
    spin_lock(&p->lock);
    if (p->prio < 0) {
        // Later automatic priorities move up one to fill the gap.
        struct swap_info_struct *si = p;
        list_for_each_entry_continue(si, &swap_active_head.node_list, list.node_list) {
            si->prio++;
            si->list.prio--;
            si->avail_list.prio--;
        }
        least_priority++;
    }
    plist_del(&p->list, &swap_active_head);
    atomic_long_sub(p->pages, &nr_swap_pages);
    total_swap_pages -= p->pages;
    p->flags &= ~SWP_WRITEOK;
    spin_unlock(&p->lock);
    spin_unlock(&swap_lock);

    err = try_to_unuse((unsigned)p->type, false, 0);
    if (err) {
        // Back into use with its old priority.
        enable_swap_info(p, p->prio, p->swap_map, p->cluster_info, p->frontswap_map);
        goto out_dput;
    }

    flush_work(&p->discard_work);
    destroy_swap_extents(p);
    __frontswap_invalidate_area((unsigned)p->type);
    mutex_lock(&swapon_mutex);
    spin_lock(&swap_lock);
    spin_lock(&p->lock);
    while (p->flags >= SWP_SCANNING) {
        spin_unlock(&p->lock);
        spin_unlock(&swap_lock);
        schedule_timeout_uninterruptible(1);
        spin_lock(&swap_lock);
        spin_lock(&p->lock);
    }
    {
        if (p->flags & SWP_CONTINUED)
            free_swap_count_continuations(p);
        p->flags &= ~SWP_CONTINUED;
        struct file *swap_file = p->swap_file;
        unsigned char *swap_map = p->swap_map;
        u32 *cluster_info = p->cluster_info;
        unsigned long *frontswap_map = p->frontswap_map;
        p->cluster_info = nullptr;
        unsigned int old_block_size = p->old_block_size;
        p->swap_file = nullptr;
        p->max = 0;
        p->swap_map = nullptr;
        p->frontswap_map = nullptr;
        p->inuse_pages = 0;
        spin_unlock(&p->lock);
        spin_unlock(&swap_lock);
        mutex_unlock(&swapon_mutex);
        free_percpu(p->percpu_cluster);
        p->percpu_cluster = nullptr;
        vfree(swap_map);
        vfree(cluster_info);
        vfree(frontswap_map);
        struct inode *inode = mapping->host;
        if (S_ISBLK(inode->i_mode)) {
            struct block_device *bdev = I_BDEV(inode);
            set_blocksize(bdev, (int)old_block_size);
            blkdev_put(bdev, FMODE_READ | FMODE_WRITE | FMODE_EXCL);
        } else {
            inode_lock(inode);
            inode->i_flags &= ~S_SWAPFILE;
            inode_unlock(inode);
        }
        filp_close(swap_file, nullptr);
        spin_lock(&swap_lock);
        p->bdev = nullptr;
        p->flags = 0;
        spin_unlock(&swap_lock);
        err = 0;
        atomic_inc(&proc_poll_event);
        wake_up_interruptible(&proc_poll_wait);
    }
out_dput:
    filp_close(victim, nullptr);
    putname(pathname);
    return err;
}

// ---- /proc/swaps ----

namespace {

struct swaps_seq {
    int event;
};

void *swap_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&swapon_mutex);
    if (!*pos)
        return SEQ_START_TOKEN;
    loff_t l = *pos;
    for (unsigned type = 0; type < nr_swapfiles; type++) {
        smp_rmb();
        struct swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        if (!--l)
            return si;
    }
    return nullptr;
}

void *swap_next(struct seq_file *, void *v, loff_t *pos)
{
    unsigned type = v == SEQ_START_TOKEN ? 0 : (unsigned)static_cast<struct swap_info_struct *>(v)->type + 1;
    for (; type < nr_swapfiles; type++) {
        smp_rmb();
        struct swap_info_struct *si = swap_info[type];
        if (!(si->flags & SWP_USED) || !si->swap_map)
            continue;
        ++*pos;
        return si;
    }
    return nullptr;
}

void swap_stop(struct seq_file *, void *) { mutex_unlock(&swapon_mutex); }

int swap_show(struct seq_file *swap, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(swap, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n");
        return 0;
    }
    auto *si = static_cast<struct swap_info_struct *>(v);
    struct file *file = si->swap_file;
    int len = seq_path(swap, &file->f_path, " \t\n\\");
    seq_printf(swap, "%*s%s\t%u\t%u\t%d\n", len < 40 ? 40 - len : 1, " ",
               S_ISBLK(file_inode(file)->i_mode) ? "partition" : "file\t", si->pages << (PAGE_SHIFT - 10),
               si->inuse_pages << (PAGE_SHIFT - 10), si->prio);
    return 0;
}

const struct seq_operations swaps_op = {.start = swap_start, .stop = swap_stop, .next = swap_next, .show = swap_show};

int swaps_open(struct inode *, struct file *file)
{
    int ret = seq_open(file, &swaps_op);
    if (ret)
        return ret;
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    seq->event_seq = atomic_read(&proc_poll_event);
    return 0;
}

unsigned int swaps_poll(struct file *file, poll_table *wait)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    poll_wait(file, &proc_poll_wait, wait);
    if (seq->event_seq != atomic_read(&proc_poll_event)) {
        seq->event_seq = atomic_read(&proc_poll_event);
        return POLLIN | POLLRDNORM | POLLERR | POLLPRI;
    }
    return POLLIN | POLLRDNORM;
}

const struct file_operations proc_swaps_operations = {
    .llseek = seq_lseek, .read = seq_read, .poll = swaps_poll, .open = swaps_open, .release = seq_release};

}  // namespace

extern "C" int procswaps_init(void)
{
    proc_create("swaps", 0, nullptr, &proc_swaps_operations);
    return 0;
}
__initcall(procswaps_init);
