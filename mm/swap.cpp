// LRU lists and page batches. User pages (anonymous and page cache) sit on
// one of five lists of their zone; additions and moves are gathered in
// per-processor batches of PAGEVEC_SIZE pages and applied under one hold of
// the zone's LRU lock. The last reference of a listed page takes it off its
// list before the page goes back to the allocator.
#include <vexlo/cpumask.h>
#include <vexlo/fs.h>
#include <vexlo/gfp.h>
#include <vexlo/irqflags.h>
#include <vexlo/mm.h>
#include <vexlo/mm_area.h>
#include <vexlo/mutex.h>
#include <vexlo/pagemap.h>
#include <vexlo/pagevec.h>
#include <vexlo/smp.h>
#include <vexlo/swap.h>
#include <vexlo/uio.h>
#include <vexlo/bug.h>
#include <vexlo/vmstat.h>
#include <vexlo/workqueue.h>

// The lists' counters follow the list order (inactive anon first).
static inline enum zone_stat_item lru_counter(enum lru_list lru)
{
    return static_cast<enum zone_stat_item>(static_cast<int>(NR_INACTIVE_ANON) + static_cast<int>(lru));
}

static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru,
                                        struct zone *zone)
{
    __mod_zone_page_state(zone, lru_counter(lru), 1);
    list_add(&page->lru, &lruvec->lists[lru]);
}

static inline void del_page_from_lru_list(struct page *page, enum lru_list lru, struct zone *zone)
{
    list_del(&page->lru);
    __mod_zone_page_state(zone, lru_counter(lru), -1);
}

// The list a page leaves: its flags say which, and taking it off clears
// the active and unevictable marks.
static inline enum lru_list page_off_lru(struct page *page)
{
    if (PageUnevictable(page)) {
        __ClearPageUnevictable(page);
        return LRU_UNEVICTABLE;
    }
    enum lru_list lru = page_lru_base_type(page);
    if (PageActive(page)) {
        __ClearPageActive(page);
        lru = static_cast<enum lru_list>(lru + LRU_ACTIVE);
    }
    return lru;
}

// The per-processor batches (each page holds a reference of its batch).
// Touched by their own processor only, which the kernel never preempts.
// The rotation batch is also filled from writeback completion in interrupt
// context, so whatever may touch it runs with interrupts off; the addition
// batch, filled on every fault, is never touched from an interrupt.
struct lru_batches {
    struct pagevec add;
    struct pagevec rotate;
    struct pagevec deactivate_file;
    struct pagevec activate;
    struct work_struct drain_work;
};
static struct lru_batches lru_pvecs[NR_CPUS];

static inline struct lru_batches *this_batches(void) { return &lru_pvecs[smp_processor_id()]; }

extern "C" {

void free_hot_cold_page_list(struct list_head *list, bool cold);

void __page_cache_release(struct page *page)
{
    if (!PageLRU(page))
        return;
    struct zone *zone = page_zone(page);
    unsigned long flags;
    spin_lock_irqsave(&zone->lru_lock, flags);
    __ClearPageLRU(page);
    del_page_from_lru_list(page, page_off_lru(page), zone);
    spin_unlock_irqrestore(&zone->lru_lock, flags);
}

// Drops one reference on each page; the pages whose last reference this
// was come off their lists and go back to the allocator together.
void release_pages(struct page **pages, int nr, bool cold)
{
    LIST_HEAD(pages_to_free);
    struct zone *locked = nullptr;
    unsigned long flags = 0;
    unsigned int lock_batch = 0;
    for (int i = 0; i < nr; i++) {
        struct page *page = pages[i];
        if (PageHead(page) || PageTail(page)) {
            if (locked) {
                spin_unlock_irqrestore(&locked->lru_lock, flags);
                locked = nullptr;
            }
            put_page(page);
            continue;
        }
        // Keep interrupts off for a bounded stretch only.
        if (locked && ++lock_batch == 32) {
            spin_unlock_irqrestore(&locked->lru_lock, flags);
            locked = nullptr;
        }
        if (!put_page_testzero(page))
            continue;
        if (PageLRU(page)) {
            struct zone *zone = page_zone(page);
            if (zone != locked) {
                if (locked)
                    spin_unlock_irqrestore(&locked->lru_lock, flags);
                lock_batch = 0;
                locked = zone;
                spin_lock_irqsave(&zone->lru_lock, flags);
            }
            __ClearPageLRU(page);
            del_page_from_lru_list(page, page_off_lru(page), zone);
        }
        __ClearPageActive(page);
        list_add(&page->lru, &pages_to_free);
    }
    if (locked)
        spin_unlock_irqrestore(&locked->lru_lock, flags);
    free_hot_cold_page_list(&pages_to_free, cold);
}

void put_pages_list(struct list_head *pages)
{
    while (!list_empty(pages)) {
        struct page *victim = list_entry(pages->prev, struct page, lru);
        list_del(&victim->lru);
        put_page(victim);
    }
}

// Applies fn to every page of the batch under its zone's LRU lock, then
// drops the batch's references.
typedef void (*lru_move_fn)(struct page *page, struct lruvec *lruvec, struct zone *zone);

static void pagevec_lru_move_fn(struct pagevec *pvec, lru_move_fn fn)
{
    struct zone *zone = nullptr;
    unsigned long flags = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        struct zone *pagezone = page_zone(page);
        if (pagezone != zone) {
            if (zone)
                spin_unlock_irqrestore(&zone->lru_lock, flags);
            zone = pagezone;
            spin_lock_irqsave(&zone->lru_lock, flags);
        }
        fn(page, &zone->lruvec, zone);
    }
    if (zone)
        spin_unlock_irqrestore(&zone->lru_lock, flags);
    release_pages(pvec->pages, pvec->nr, pvec->cold);
    pagevec_reinit(pvec);
}

static void __pagevec_lru_add_fn(struct page *page, struct lruvec *lruvec, struct zone *zone)
{
    int file = page_is_file_cache(page);
    SetPageLRU(page);
    enum lru_list lru = page_lru(page);
    add_page_to_lru_list(page, lruvec, lru, zone);
    lruvec->recent_scanned[file]++;
    if (lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE)
        lruvec->recent_rotated[file]++;
}

void __pagevec_lru_add(struct pagevec *pvec) { pagevec_lru_move_fn(pvec, __pagevec_lru_add_fn); }

static void __activate_page(struct page *page, struct lruvec *lruvec, struct zone *zone)
{
    if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
        int file = page_is_file_cache(page);
        enum lru_list lru = page_lru_base_type(page);
        del_page_from_lru_list(page, lru, zone);
        SetPageActive(page);
        add_page_to_lru_list(page, lruvec, static_cast<enum lru_list>(lru + LRU_ACTIVE), zone);
        __count_vm_event(PGACTIVATE);
        lruvec->recent_scanned[file]++;
        lruvec->recent_rotated[file]++;
    }
}

static void pagevec_move_tail_fn(struct page *page, struct lruvec *lruvec, struct zone *zone)
{
    (void)zone;
    if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
        list_move_tail(&page->lru, &lruvec->lists[page_lru_base_type(page)]);
        __count_vm_event(PGROTATED);
    }
}

// A page nobody maps is moved toward reclaim: to the inactive tail when
// clean, else marked so that the end of its writeback moves it there.
static void lru_deactivate_file_fn(struct page *page, struct lruvec *lruvec, struct zone *zone)
{
    if (!PageLRU(page) || PageUnevictable(page) || page_mapcount(page) > 0)
        return;
    bool active = PageActive(page);
    int file = page_is_file_cache(page);
    enum lru_list lru = page_lru_base_type(page);
    del_page_from_lru_list(page, static_cast<enum lru_list>(lru + (active ? LRU_ACTIVE : 0)), zone);
    ClearPageActive(page);
    ClearPageReferenced(page);
    add_page_to_lru_list(page, lruvec, lru, zone);
    if (PageWriteback(page) || PageDirty(page))
        set_bit(PG_reclaim, &page->flags);
    else
        list_move_tail(&page->lru, &lruvec->lists[lru]);
    if (active)
        __count_vm_event(PGDEACTIVATE);
    lruvec->recent_scanned[file]++;
}

bool __get_page_tail(struct page *page)
{
    struct page *head = page->first_page;
    if (PageSlab(head)) {
        atomic_inc(&head->_count);
        if (likely(PageTail(page)))
            return true;
        // Split meanwhile: the page is its own again.
        atomic_dec(&head->_count);
        return false;
    }
    if (head == page || !atomic_inc_not_zero(&head->_count))
        return false;
    if (likely(PageTail(page)))
        return true;
    put_page(head);
    return false;
}

int get_kernel_pages(const struct kvec *kiov, int nr_segs, int write, struct page **pages)
{
    for (int seg = 0; seg < nr_segs; seg++) {
        if (kiov[seg].iov_len != PAGE_SIZE) {
            warn_slowpath_null("/usr/src/kernel/mm/swap.c", 385);
            return seg;
        }
        pages[seg] = virt_to_page(kiov[seg].iov_base);
        get_page(pages[seg]);
    }
    return nr_segs;
}

int get_kernel_page(unsigned long start, int write, struct page **pages)
{
    const struct kvec kiov = {(void *)start, PAGE_SIZE};
    return get_kernel_pages(&kiov, 1, write, pages);
}

void lru_cache_add(struct page *page)
{
    if (!PageTail(page) || !__get_page_tail(page))
        atomic_inc(&page->_count);
    struct pagevec *pvec = &this_batches()->add;
    if (!pagevec_space(pvec))
        __pagevec_lru_add(pvec);
    pagevec_add(pvec, page);
}

void lru_cache_add_anon(struct page *page)
{
    if (PageActive(page))
        ClearPageActive(page);
    lru_cache_add(page);
}

void lru_cache_add_file(struct page *page)
{
    if (PageActive(page))
        ClearPageActive(page);
    lru_cache_add(page);
}

void add_page_to_unevictable_list(struct page *page)
{
    struct zone *zone = page_zone(page);
    spin_lock_irq(&zone->lru_lock);
    ClearPageActive(page);
    SetPageUnevictable(page);
    SetPageLRU(page);
    add_page_to_lru_list(page, &zone->lruvec, LRU_UNEVICTABLE, zone);
    spin_unlock_irq(&zone->lru_lock);
}

// A new anonymous page of a user area: active at once, or straight onto
// the unevictable list in a plainly locked area.
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma)
{
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) != VM_LOCKED) {
        SetPageActive(page);
        lru_cache_add(page);
        return;
    }
    if (!test_and_set_bit(PG_mlocked, &page->flags))
        mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
    add_page_to_unevictable_list(page);
}

void activate_page(struct page *page)
{
    if (PageLRU(page) && !PageActive(page) && !PageUnevictable(page)) {
        get_page(page);
        unsigned long flags;
        local_irq_save(flags);
        struct pagevec *pvec = &this_batches()->activate;
        if (!pagevec_add(pvec, page))
            pagevec_lru_move_fn(pvec, __activate_page);
        local_irq_restore(flags);
    }
}

// A page still waiting in this processor's addition batch is activated
// there: it enters the active list when the batch drains.
static void __lru_cache_activate_page(struct page *page)
{
    struct pagevec *pvec = &this_batches()->add;
    for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--) {
        if (pvec->pages[i] == page) {
            SetPageActive(page);
            break;
        }
    }
}

// The first access of an inactive page marks it referenced; the second
// promotes it to the active list.
void mark_page_accessed(struct page *page)
{
    if (!PageActive(page) && !PageUnevictable(page) && PageReferenced(page)) {
        if (PageLRU(page)) {
            activate_page(page);
        } else {
            unsigned long flags;
            local_irq_save(flags);
            __lru_cache_activate_page(page);
            local_irq_restore(flags);
        }
        ClearPageReferenced(page);
        if (page_is_file_cache(page))
            workingset_activation(page);
    } else if (!PageReferenced(page)) {
        SetPageReferenced(page);
    }
}

void rotate_reclaimable_page(struct page *page)
{
    if (!PageLocked(page) && !PageDirty(page) && !PageActive(page) && !PageUnevictable(page) && PageLRU(page)) {
        get_page(page);
        unsigned long flags;
        local_irq_save(flags);
        struct pagevec *pvec = &this_batches()->rotate;
        if (!pagevec_add(pvec, page))
            pagevec_lru_move_fn(pvec, pagevec_move_tail_fn);
        local_irq_restore(flags);
    }
}

void deactivate_file_page(struct page *page)
{
    if (PageUnevictable(page))
        return;
    // A page on its way to being freed is left alone.
    if (!atomic_inc_not_zero(&page->_count))
        return;
    unsigned long flags;
    local_irq_save(flags);
    struct pagevec *pvec = &this_batches()->deactivate_file;
    if (!pagevec_add(pvec, page))
        pagevec_lru_move_fn(pvec, lru_deactivate_file_fn);
    local_irq_restore(flags);
}

void lru_add_drain_cpu(int cpu)
{
    struct lru_batches *b = &lru_pvecs[cpu];
    unsigned long flags;
    local_irq_save(flags);
    if (pagevec_count(&b->add))
        __pagevec_lru_add(&b->add);
    if (pagevec_count(&b->rotate))
        pagevec_lru_move_fn(&b->rotate, pagevec_move_tail_fn);
    if (pagevec_count(&b->deactivate_file))
        pagevec_lru_move_fn(&b->deactivate_file, lru_deactivate_file_fn);
    if (pagevec_count(&b->activate))
        pagevec_lru_move_fn(&b->activate, __activate_page);
    local_irq_restore(flags);
}

void lru_add_drain(void) { lru_add_drain_cpu(smp_processor_id()); }

static void lru_add_drain_per_cpu(struct work_struct *) { lru_add_drain(); }

static bool lru_batches_pending(int cpu)
{
    struct lru_batches *b = &lru_pvecs[cpu];
    return pagevec_count(&b->add) || pagevec_count(&b->rotate) || pagevec_count(&b->deactivate_file) ||
           pagevec_count(&b->activate);
}

static DEFINE_MUTEX(lru_drain_mutex);

// Every online processor empties its own batches (through a work item on
// it); the caller waits for all of them.
void lru_add_drain_all(void)
{
    mutex_lock(&lru_drain_mutex);
    bool queued[NR_CPUS] = {};
    int self = smp_processor_id();
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_online(cpu) || !lru_batches_pending(cpu))
            continue;
        if (cpu == self) {
            lru_add_drain_cpu(cpu);
            continue;
        }
        if (!system_wq)
            continue;  // too early for work queues: only this processor runs
        struct work_struct *work = &lru_pvecs[cpu].drain_work;
        INIT_WORK(work, lru_add_drain_per_cpu);
        queue_work_on(cpu, system_wq, work);
        queued[cpu] = true;
    }
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        if (queued[cpu])
            flush_work(&lru_pvecs[cpu].drain_work);
    mutex_unlock(&lru_drain_mutex);
}

int isolate_lru_page(struct page *page)
{
    int ret = -EBUSY;
    if (PageLRU(page)) {
        struct zone *zone = page_zone(page);
        spin_lock_irq(&zone->lru_lock);
        if (PageLRU(page)) {
            get_page(page);
            ClearPageLRU(page);
            del_page_from_lru_list(page, page_lru(page), zone);
            ret = 0;
        }
        spin_unlock_irq(&zone->lru_lock);
    }
    return ret;
}

int page_evictable(struct page *page)
{
    auto *mapping = static_cast<struct address_space *>(page_mapping(page));
    bool unevictable = mapping && test_bit(AS_UNEVICTABLE, &mapping->flags);
    return !unevictable && !PageMlocked(page);
}

// Returns an isolated page to the list its state now calls for and drops
// the isolation reference.
void putback_lru_page(struct page *page)
{
    for (;;) {
        ClearPageUnevictable(page);
        if (page_evictable(page)) {
            lru_cache_add(page);
            break;
        }
        add_page_to_unevictable_list(page);
        smp_mb();
        // It may have become evictable meanwhile (munlock, unlocked
        // mapping): take it off again and retry, unless someone else
        // took it and will see to it.
        if (page_evictable(page) && !isolate_lru_page(page)) {
            put_page(page);
            continue;
        }
        break;
    }
    put_page(page);
}

// Pages of a mapping that is evictable again leave the unevictable list.
void check_move_unevictable_pages(struct page **pages, int nr_pages)
{
    struct zone *zone = nullptr;
    for (int i = 0; i < nr_pages; i++) {
        struct page *page = pages[i];
        struct zone *pagezone = page_zone(page);
        if (pagezone != zone) {
            if (zone)
                spin_unlock_irq(&zone->lru_lock);
            zone = pagezone;
            spin_lock_irq(&zone->lru_lock);
        }
        if (!PageLRU(page) || !PageUnevictable(page))
            continue;
        if (page_evictable(page)) {
            ClearPageUnevictable(page);
            del_page_from_lru_list(page, LRU_UNEVICTABLE, zone);
            add_page_to_lru_list(page, &zone->lruvec, page_lru_base_type(page), zone);
        }
    }
    if (zone)
        spin_unlock_irq(&zone->lru_lock);
}

void __pagevec_release(struct pagevec *pvec)
{
    lru_add_drain();
    release_pages(pvec->pages, pagevec_count(pvec), pvec->cold);
    pagevec_reinit(pvec);
}

unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
                        unsigned nr_pages)
{
    pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}

unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index,
                            int tag, unsigned nr_pages)
{
    pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
    return pagevec_count(pvec);
}

// Drops shadow and swap entries (bit 1 set) from a looked-up batch.
void pagevec_remove_exceptionals(struct pagevec *pvec)
{
    unsigned j = 0;
    for (unsigned i = 0; i < pagevec_count(pvec); i++) {
        struct page *page = pvec->pages[i];
        if (!((unsigned long)page & 2))
            pvec->pages[j++] = page;
    }
    pvec->nr = j;
}

}  // extern "C"
