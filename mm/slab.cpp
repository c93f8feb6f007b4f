// The slab allocator. A cache cuts blocks of 2^gfporder pages (slabs) into
// equal objects; a one-byte index array per slab is the stack of its free
// objects. Recently freed objects wait in a per-CPU array, so most
// allocations and frees touch only that array with interrupts off; batches
// move between the arrays and the node's slab lists under its list_lock.
#include <vexlo/shrinker.h>
#include <asm/page.h>
#include <vexlo/bug.h>
#include <vexlo/cmdline.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/mm.h>
#include <vexlo/percpu.h>
#include <vexlo/printk.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/sprintf.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/vmstat.h>
#include <vexlo/workqueue.h>
#include <asm/uaccess.h>
#include <vexlo/proc_fs.h>
#include <vexlo/seq_file.h>
#include <net/sock.h>
#include "slab.h"

namespace {

// Start-up records: the "kmem_cache" cache and the node records used
// before kmalloc works.
struct kmem_cache kmem_cache_boot;
struct kmem_cache_node init_kmem_cache_node[2];
int slab_early_init = 1;
int slab_max_order;
bool slab_max_order_set;
int use_alien_caches = 1;

inline struct array_cache *cpu_cache_get(struct kmem_cache *cachep)
{
    return this_cpu_ptr(cachep->cpu_cache);
}

// Hands out the most recently freed object of a per-CPU array (interrupts
// off), marking the array as used since the last reap.
inline void *ac_take(struct array_cache *ac)
{
    ac->touched = 1;
    return ac->entry[--ac->avail];
}

inline struct kmem_cache_node *get_node(struct kmem_cache *cachep) { return cachep->node[0]; }

// While sockets may dip into the emergency reserves, an object of a slab
// that came from those reserves waits in the arrays with bit 0 of its
// pointer set, so that it goes only to callers entitled to the reserves.
inline bool is_obj_pfmemalloc(void *objp) { return ((unsigned long)objp & 1) != 0; }

inline void *clear_obj_pfmemalloc(void *objp)
{
    return reinterpret_cast<void *>((unsigned long)objp & ~1UL);
}

// Clears pfmemalloc_active once no slab of the cache's node comes from
// the reserves any more.
void recheck_pfmemalloc_active(struct kmem_cache *cachep)
{
    if (!pfmemalloc_active)
        return;
    struct kmem_cache_node *n = get_node(cachep);
    struct list_head *lists[] = {&n->slabs_full, &n->slabs_partial, &n->slabs_free};
    vx::spin_guard_irqsave g(n->list_lock);
    for (struct list_head *l : lists) {
        struct page *page;
        list_for_each_entry(page, l, lru) if (PageSlabPfmemalloc(page)) return;
    }
    pfmemalloc_active = false;
}

// Takes the top object of a non-empty array for a caller with `flags`;
// null (the array unchanged) when only reserve objects are left and the
// caller may not have them.
void *ac_get_obj(struct kmem_cache *cachep, struct array_cache *ac, gfp_t flags, bool force_refill)
{
    void *objp = ac->entry[--ac->avail];
    if (likely(!is_obj_pfmemalloc(objp)))
        return objp;
    if (gfp_pfmemalloc_allowed(flags))
        return clear_obj_pfmemalloc(objp);
    // An ordinary object further down changes places with the marked one.
    for (unsigned int i = 0; i < ac->avail; i++) {
        if (!is_obj_pfmemalloc(ac->entry[i])) {
            void *plain = ac->entry[i];
            ac->entry[i] = objp;
            return plain;
        }
    }
    // A slab just made shows that memory is no longer short: the reserve
    // object is released to everyone.
    struct kmem_cache_node *n = get_node(cachep);
    if (!list_empty(&n->slabs_free) && force_refill) {
        objp = clear_obj_pfmemalloc(objp);
        ClearPageSlabPfmemalloc(virt_to_head_page(objp));
        recheck_pfmemalloc_active(cachep);
        return objp;
    }
    ac->entry[ac->avail++] = objp;
    return nullptr;
}

// The pointer as it is stored in an array while the reserves are in use.
inline void *ac_put_obj(void *objp)
{
    if (unlikely(pfmemalloc_active) && PageSlabPfmemalloc(virt_to_head_page(objp)))
        return reinterpret_cast<void *>((unsigned long)objp | 1);
    return objp;
}

inline unsigned char *slab_index_array(struct page *page)
{
    return static_cast<unsigned char *>(page->freelist);
}

inline unsigned int obj_to_index(const struct kmem_cache *cache, const struct page *page, void *obj)
{
    u32 offset = (u32)(static_cast<char *>(obj) - static_cast<char *>(page->s_mem));
    return reciprocal_divide(offset, cache->reciprocal_buffer_size);
}

inline void *index_to_obj(struct kmem_cache *cache, struct page *page, unsigned int idx)
{
    return static_cast<char *>(page->s_mem) + cache->size * idx;
}

inline void *slab_get_obj(struct kmem_cache *cachep, struct page *page)
{
    void *objp = index_to_obj(cachep, page, slab_index_array(page)[page->active]);
    page->active++;
    return objp;
}

inline void slab_put_obj(struct kmem_cache *cachep, struct page *page, void *objp)
{
    unsigned int objnr = obj_to_index(cachep, page, objp);
    page->active--;
    slab_index_array(page)[page->active] = (unsigned char)objnr;
}

void kmem_cache_node_init(struct kmem_cache_node *parent)
{
    INIT_LIST_HEAD(&parent->slabs_full);
    INIT_LIST_HEAD(&parent->slabs_partial);
    INIT_LIST_HEAD(&parent->slabs_free);
    parent->shared = nullptr;
    parent->alien = nullptr;
    parent->colour_next = 0;
    spin_lock_init(&parent->list_lock);
    parent->free_objects = 0;
    parent->free_touched = 0;
}

// Objects per slab and left-over bytes for one order.
void cache_estimate(unsigned long gfporder, size_t buffer_size, size_t align, int flags,
                    size_t *left_over, unsigned int *num)
{
    size_t slab_size = PAGE_SIZE << gfporder;
    int nr_objs;
    if (flags & CFLGS_OFF_SLAB) {
        nr_objs = (int)(slab_size / buffer_size);
        *left_over = slab_size - nr_objs * buffer_size;
    } else {
        nr_objs = (int)(slab_size / (buffer_size + 1));
        if (slab_size - nr_objs * buffer_size < ALIGN((size_t)nr_objs, align))
            nr_objs--;
        *left_over = slab_size - nr_objs * buffer_size - ALIGN((size_t)nr_objs, align);
    }
    *num = (unsigned)nr_objs;
}

size_t calculate_slab_order(struct kmem_cache *cachep, size_t size, size_t align,
                            unsigned long flags)
{
    size_t left_over = 0;
    for (int gfporder = 0; gfporder < MAX_ORDER; gfporder++) {
        unsigned int num;
        size_t remainder;
        cache_estimate((unsigned long)gfporder, size, align, (int)flags, &remainder, &num);
        if (!num)
            continue;
        if (num > SLAB_LIMIT)
            break;
        if ((flags & CFLGS_OFF_SLAB) && num > size)
            break;
        cachep->num = num;
        cachep->gfporder = (unsigned)gfporder;
        left_over = remainder;
        if (flags & SLAB_RECLAIM_ACCOUNT)
            break;
        if (gfporder >= slab_max_order)
            break;
        if (left_over * 8 <= (PAGE_SIZE << gfporder))
            break;
    }
    return left_over;
}

struct array_cache *alloc_kmem_cache_cpus(struct kmem_cache *cachep, int entries, int batchcount)
{
    size_t size = sizeof(void *) * entries + sizeof(struct array_cache);
    auto *cpu_cache = static_cast<struct array_cache *>(__alloc_percpu(size, sizeof(void *)));
    if (!cpu_cache)
        return nullptr;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpu_possible(cpu))
            continue;
        struct array_cache *ac = per_cpu_ptr(cpu_cache, cpu);
        ac->avail = 0;
        ac->limit = (unsigned)entries;
        ac->batchcount = (unsigned)batchcount;
        ac->touched = 0;
    }
    return cpu_cache;
}

struct array_cache *alloc_arraycache(int entries, int batchcount, gfp_t gfp)
{
    size_t memsize = sizeof(void *) * entries + sizeof(struct array_cache);
    auto *ac = static_cast<struct array_cache *>(kmalloc(memsize, gfp));
    if (ac) {
        ac->avail = 0;
        ac->limit = (unsigned)entries;
        ac->batchcount = (unsigned)batchcount;
        ac->touched = 0;
    }
    return ac;
}

// ---------------------------------------------------------------- slab pages

struct page *kmem_getpages(struct kmem_cache *cachep, gfp_t flags)
{
    flags |= cachep->allocflags;
    if (cachep->flags & SLAB_RECLAIM_ACCOUNT)
        flags |= GFP_KIND_RECLAIMABLE;
    struct page *page = alloc_pages(flags | GFP_UNTRACKED, cachep->gfporder);
    if (!page)
        return nullptr;
    int nr_pages = 1 << cachep->gfporder;
    mod_zone_page_state(page_zone(page),
                        (cachep->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE
                                                               : NR_SLAB_UNRECLAIMABLE,
                        nr_pages);
    __SetPageSlab(page);
    if (page->index == ~0UL) {
        pfmemalloc_active = true;
        SetPageSlabPfmemalloc(page);
    }
    return page;
}

void kmem_freepages(struct kmem_cache *cachep, struct page *page)
{
    const unsigned long nr_freed = 1UL << cachep->gfporder;
    mod_zone_page_state(page_zone(page),
                        (cachep->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE
                                                               : NR_SLAB_UNRECLAIMABLE,
                        -(int)nr_freed);
    BUG_ON(!PageSlab(page));
    __ClearPageSlabPfmemalloc(page);
    __ClearPageSlab(page);
    page_mapcount_reset(page);
    page->mapping = nullptr;
    if (current->reclaim_tally)
        current->reclaim_tally->slab_pages += nr_freed;
    __free_pages(page, cachep->gfporder);
}

void kmem_rcu_free(struct rcu_head *head)
{
    struct page *page = container_of(reinterpret_cast<struct list_head *>(head), struct page, lru);
    kmem_freepages(page->slab_cache, page);
}

void slab_destroy(struct kmem_cache *cachep, struct page *page)
{
    void *freelist = page->freelist;
    if (cachep->flags & SLAB_DESTROY_BY_RCU)
        call_rcu_sched(reinterpret_cast<struct rcu_head *>(&page->lru), kmem_rcu_free);
    else
        kmem_freepages(cachep, page);
    if (cachep->flags & CFLGS_OFF_SLAB)
        kmem_cache_free(cachep->freelist_cache, freelist);
}

void slabs_destroy(struct kmem_cache *cachep, struct list_head *list)
{
    struct page *page, *n;
    list_for_each_entry_safe(page, n, list, lru)
    {
        list_del(&page->lru);
        slab_destroy(cachep, page);
    }
}

// Node lock held; emptied slabs past free_limit go to `list`.
void free_block(struct kmem_cache *cachep, void **objpp, int nr_objects, struct list_head *list)
{
    struct kmem_cache_node *n = get_node(cachep);
    for (int i = 0; i < nr_objects; i++) {
        void *objp = reinterpret_cast<void *>((unsigned long)objpp[i] & ~1UL);
        struct page *page = virt_to_head_page(objp);
        list_del(&page->lru);
        slab_put_obj(cachep, page, objp);
        n->free_objects++;
        if (page->active == 0) {
            if (n->free_objects > n->free_limit) {
                n->free_objects -= cachep->num;
                list_add_tail(&page->lru, list);
            } else {
                list_add(&page->lru, &n->slabs_free);
            }
        } else {
            list_add_tail(&page->lru, &n->slabs_partial);
        }
    }
}

bool cache_grow(struct kmem_cache *cachep, gfp_t flags)
{
    if (flags & 0xfe000006u) {
        printk(KERN_EMERG "gfp: %u\n", flags & 0xfe000006u);
        BUG();
    }
    gfp_t local_flags = flags & 0x73ef0u;
    struct kmem_cache_node *n = get_node(cachep);
    spin_lock(&n->list_lock);
    size_t offset = n->colour_next;
    n->colour_next++;
    if (n->colour_next >= cachep->colour)
        n->colour_next = 0;
    spin_unlock(&n->list_lock);
    offset *= cachep->colour_off;

    if (local_flags & GFP_CAN_SLEEP)
        local_irq_enable();
    struct page *page = kmem_getpages(cachep, local_flags);
    if (!page)
        goto failed;
    {
        void *addr = page_address(page);
        unsigned char *freelist;
        if (cachep->flags & CFLGS_OFF_SLAB) {
            freelist = static_cast<unsigned char *>(
                kmem_cache_alloc(cachep->freelist_cache, local_flags & 0x13ef0u));
            if (!freelist) {
                kmem_freepages(cachep, page);
                goto failed;
            }
        } else {
            freelist = static_cast<unsigned char *>(addr) + offset;
            offset += cachep->freelist_size;
        }
        page->active = 0;
        page->s_mem = static_cast<char *>(addr) + offset;
        page->slab_cache = cachep;
        page->freelist = freelist;
        for (unsigned int i = 0; i < cachep->num; i++) {
            if (cachep->ctor)
                cachep->ctor(index_to_obj(cachep, page, i));
            freelist[i] = (unsigned char)i;
        }
        if (local_flags & GFP_CAN_SLEEP)
            local_irq_disable();
        spin_lock(&n->list_lock);
        list_add_tail(&page->lru, &n->slabs_free);
        n->free_objects += cachep->num;
        spin_unlock(&n->list_lock);
        return true;
    }
failed:
    if (local_flags & GFP_CAN_SLEEP)
        local_irq_disable();
    return false;
}

// Kept out of line so the allocation fast path needs no large frame.
// `force_refill`: the array holds only reserve objects this caller may not
// have, so a new slab is made straight away.
noinline void *cache_alloc_refill(struct kmem_cache *cachep, gfp_t flags, bool force_refill)
{
    struct array_cache *ac;
    bool grown;
    if (unlikely(force_refill))
        goto force_grow;
retry:
    ac = cpu_cache_get(cachep);
    {
        int batchcount = (int)ac->batchcount;
        if (!ac->touched && batchcount > BATCHREFILL_LIMIT)
            batchcount = BATCHREFILL_LIMIT;
        struct kmem_cache_node *n = get_node(cachep);
        spin_lock(&n->list_lock);

        if (n->shared && n->shared->avail) {
            struct array_cache *shared = n->shared;
            int nr = (int)min(min((unsigned)batchcount, shared->avail), ac->limit - ac->avail);
            shared->avail -= (unsigned)nr;
            memcpy(&ac->entry[ac->avail], &shared->entry[shared->avail], sizeof(void *) * nr);
            ac->avail += (unsigned)nr;
            shared->touched = 1;
            goto alloc_done;
        }
        while (batchcount > 0) {
            struct page *page;
            if (!list_empty(&n->slabs_partial)) {
                page = list_first_entry(&n->slabs_partial, struct page, lru);
            } else {
                n->free_touched = 1;
                if (list_empty(&n->slabs_free))
                    break;
                page = list_first_entry(&n->slabs_free, struct page, lru);
            }
            BUG_ON(page->active >= cachep->num);
            while (page->active < cachep->num && batchcount--) {
                void *objp = slab_get_obj(cachep, page);
                ac->entry[ac->avail++] = sk_memalloc_socks() ? ac_put_obj(objp) : objp;
            }
            list_del(&page->lru);
            if (page->active == cachep->num)
                list_add(&page->lru, &n->slabs_full);
            else
                list_add(&page->lru, &n->slabs_partial);
        }
        n->free_objects -= ac->avail;
    alloc_done:
        spin_unlock(&n->list_lock);
    }

    if (ac->avail)
        goto take;
force_grow:
    grown = cache_grow(cachep, flags);
    // Interrupts may have been on: read this processor's array again.
    ac = cpu_cache_get(cachep);
    if (!grown && (!ac->avail || force_refill))
        return nullptr;
    if (!ac->avail)
        goto retry;
take:
    if (sk_memalloc_socks()) {
        ac->touched = 1;
        return ac_get_obj(cachep, ac, flags, force_refill);
    }
    return ac_take(ac);
}

noinline void cache_flusharray(struct kmem_cache *cachep, struct array_cache *ac)
{
    int batchcount = (int)ac->batchcount;
    LIST_HEAD(list);
    struct kmem_cache_node *n = get_node(cachep);
    spin_lock(&n->list_lock);
    if (n->shared) {
        struct array_cache *shared_array = n->shared;
        int max = (int)(shared_array->limit - shared_array->avail);
        if (max) {
            if (batchcount > max)
                batchcount = max;
            memcpy(&shared_array->entry[shared_array->avail], ac->entry,
                   sizeof(void *) * batchcount);
            shared_array->avail += (unsigned)batchcount;
            goto free_done;
        }
    }
    free_block(cachep, ac->entry, batchcount, &list);
free_done:
    spin_unlock(&n->list_lock);
    slabs_destroy(cachep, &list);
    ac->avail -= (unsigned)batchcount;
    memmove(ac->entry, &ac->entry[batchcount], sizeof(void *) * ac->avail);
}

}  // namespace

// Returns part of an idle array's objects to the slabs: all when forced,
// else a fifth of its capacity (at most half of what it holds); an array
// used since the last call is spared once.
void drain_array(struct kmem_cache *cachep, struct kmem_cache_node *n, struct array_cache *ac,
                 int force)
{
    LIST_HEAD(list);
    if (!ac || !ac->avail)
        return;
    if (ac->touched && !force) {
        ac->touched = 0;
        return;
    }
    spin_lock_irq(&n->list_lock);
    if (ac->avail) {
        int tofree = force ? (int)ac->avail : (int)(ac->limit + 4) / 5;
        if (tofree > (int)ac->avail)
            tofree = (int)(ac->avail + 1) / 2;
        free_block(cachep, ac->entry, tofree, &list);
        ac->avail -= (unsigned)tofree;
        memmove(ac->entry, &ac->entry[tofree], sizeof(void *) * ac->avail);
    }
    spin_unlock_irq(&n->list_lock);
    slabs_destroy(cachep, &list);
}

namespace {

int drain_freelist(struct kmem_cache *cache, struct kmem_cache_node *n, int tofree)
{
    int nr_freed = 0;
    while (nr_freed < tofree && !list_empty(&n->slabs_free)) {
        spin_lock_irq(&n->list_lock);
        if (list_empty(&n->slabs_free)) {
            spin_unlock_irq(&n->list_lock);
            break;
        }
        struct page *page = list_last_entry(&n->slabs_free, struct page, lru);
        list_del(&page->lru);
        n->free_objects -= cache->num;
        spin_unlock_irq(&n->list_lock);
        slab_destroy(cache, page);
        nr_freed++;
    }
    return nr_freed;
}

// Returns every object of this processor's array to the slabs.
void do_drain(struct kmem_cache *cachep)
{
    unsigned long flags;
    local_irq_save(flags);
    struct array_cache *ac = cpu_cache_get(cachep);
    struct kmem_cache_node *n = get_node(cachep);
    LIST_HEAD(list);
    spin_lock(&n->list_lock);
    free_block(cachep, ac->entry, (int)ac->avail, &list);
    spin_unlock(&n->list_lock);
    slabs_destroy(cachep, &list);
    ac->avail = 0;
    local_irq_restore(flags);
}

// ---------------------------------------------------------------- array sizes

int init_cache_node(struct kmem_cache *cachep, gfp_t gfp)
{
    struct kmem_cache_node *n = static_cast<struct kmem_cache_node *>(
        kmalloc(sizeof(struct kmem_cache_node), gfp));
    if (!n)
        return -ENOMEM;
    kmem_cache_node_init(n);
    n->next_reap = jiffies + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
    cachep->node[0] = n;
    return 0;
}

unsigned int online_cpus(void) { return hweight32(__cpu_online_mask.bits[0]); }

int alloc_kmem_cache_node(struct kmem_cache *cachep, gfp_t gfp)
{
    struct array_cache *new_shared = nullptr;
    if (cachep->shared) {
        new_shared = alloc_arraycache((int)(cachep->shared * cachep->batchcount),
                                      (int)SHARED_ARRAY_MARKER, gfp);
        if (!new_shared)
            return -ENOMEM;
    }
    struct kmem_cache_node *n = get_node(cachep);
    if (n) {
        struct array_cache *shared = n->shared;
        LIST_HEAD(list);
        spin_lock_irq(&n->list_lock);
        if (shared)
            free_block(cachep, shared->entry, (int)shared->avail, &list);
        n->shared = new_shared;
        n->free_limit = (1 + online_cpus()) * cachep->batchcount + cachep->num;
        spin_unlock_irq(&n->list_lock);
        slabs_destroy(cachep, &list);
        kfree(shared);
        return 0;
    }
    n = static_cast<struct kmem_cache_node *>(kmalloc(sizeof(struct kmem_cache_node), gfp));
    if (!n) {
        kfree(new_shared);
        return -ENOMEM;
    }
    kmem_cache_node_init(n);
    n->next_reap = jiffies + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
    n->shared = new_shared;
    n->free_limit = (1 + online_cpus()) * cachep->batchcount + cachep->num;
    cachep->node[0] = n;
    return 0;
}

int __do_tune_cpucache(struct kmem_cache *cachep, int limit, int batchcount, int shared, gfp_t gfp)
{
    struct array_cache *cpu_cache = alloc_kmem_cache_cpus(cachep, limit, batchcount);
    if (!cpu_cache)
        return -ENOMEM;
    struct array_cache *prev = cachep->cpu_cache;
    cachep->cpu_cache = cpu_cache;
    // Every processor works on its array with interrupts off; once each has
    // taken an interrupt, none can still be inside the old arrays.
    kick_all_cpus_sync();
    cachep->batchcount = (unsigned)batchcount;
    cachep->limit = (unsigned)limit;
    cachep->shared = (unsigned)shared;
    if (prev) {
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpu_online(cpu))
                continue;
            LIST_HEAD(list);
            struct array_cache *ac = per_cpu_ptr(prev, cpu);
            struct kmem_cache_node *n = get_node(cachep);
            spin_lock_irq(&n->list_lock);
            free_block(cachep, ac->entry, (int)ac->avail, &list);
            spin_unlock_irq(&n->list_lock);
            slabs_destroy(cachep, &list);
        }
        free_percpu(prev);
    }
    return alloc_kmem_cache_node(cachep, gfp);
}

int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp)
{
    int limit, shared;
    if (cachep->size > 131072)
        limit = 1;
    else if (cachep->size > PAGE_SIZE)
        limit = 8;
    else if (cachep->size > 1024)
        limit = 24;
    else if (cachep->size > 256)
        limit = 54;
    else
        limit = 120;
    shared = 0;
    if (cachep->size <= PAGE_SIZE && nr_cpu_ids > 1)
        shared = 8;
    int batchcount = (limit + 1) / 2;
    int err = __do_tune_cpucache(cachep, limit, batchcount, shared, gfp);
    if (err)
        printk(KERN_ERR "enable_cpucache failed for %s, error %d.\n", cachep->name, -err);
    return err;
}

int setup_cpu_cache(struct kmem_cache *cachep, gfp_t gfp)
{
    if (slab_state >= FULL)
        return enable_cpucache(cachep, gfp);
    cachep->cpu_cache = alloc_kmem_cache_cpus(cachep, 1, 1);
    if (!cachep->cpu_cache)
        return 1;
    if (slab_state == DOWN) {
        cachep->node[0] = &init_kmem_cache_node[0];
        kmem_cache_node_init(cachep->node[0]);
    } else if (slab_state == PARTIAL) {
        cachep->node[0] = &init_kmem_cache_node[1];
        kmem_cache_node_init(cachep->node[0]);
    } else {
        BUG_ON(init_cache_node(cachep, gfp));
    }
    cachep->node[0]->next_reap =
        jiffies + REAPTIMEOUT_NODE + ((unsigned long)cachep) % REAPTIMEOUT_NODE;
    struct array_cache *ac = cpu_cache_get(cachep);
    ac->avail = 0;
    ac->limit = BOOT_CPUCACHE_ENTRIES;
    ac->batchcount = 1;
    ac->touched = 0;
    cachep->batchcount = 1;
    cachep->limit = BOOT_CPUCACHE_ENTRIES;
    return 0;
}

// A static node record moves into kmalloc memory once kmalloc works.
void init_list(struct kmem_cache *cachep, struct kmem_cache_node *list)
{
    auto *ptr = static_cast<struct kmem_cache_node *>(
        kmalloc(sizeof(struct kmem_cache_node), GFP_NOWAIT));
    BUG_ON(!ptr);
    memcpy(ptr, list, sizeof(struct kmem_cache_node));
    spin_lock_init(&ptr->list_lock);
    INIT_LIST_HEAD(&ptr->slabs_full);
    INIT_LIST_HEAD(&ptr->slabs_partial);
    INIT_LIST_HEAD(&ptr->slabs_free);
    list_splice(&list->slabs_full, &ptr->slabs_full);
    list_splice(&list->slabs_partial, &ptr->slabs_partial);
    list_splice(&list->slabs_free, &ptr->slabs_free);
    cachep->node[0] = ptr;
}

int __init slab_max_order_setup(char *str)
{
    int order = 0;
    get_option(&str, &order);
    slab_max_order = order < 0 ? 0 : min(order, MAX_ORDER - 1);
    slab_max_order_set = true;
    return 1;
}

}  // namespace

extern "C" {
// One reaper per processor; its function is cleared while the processor is
// down so that coming back starts it afresh.
DEFINE_PER_CPU(struct delayed_work, slab_reap_work);
}

namespace {

// ---------------------------------------------------------------- reaping

}  // namespace

// Gives idle arrays and surplus empty slabs back; runs every ~2 s on each
// processor. The deferrable timer lets an idle processor sleep through it.
void cache_reap(struct work_struct *w)
{
    struct delayed_work *work = to_delayed_work(w);
    if (mutex_trylock(&slab_mutex)) {
        struct kmem_cache *searchp;
        list_for_each_entry(searchp, &slab_caches, list)
        {
            struct kmem_cache_node *n = get_node(searchp);
            if (n && searchp->cpu_cache) {
                drain_array(searchp, n, cpu_cache_get(searchp), 0);
                if (!time_after(n->next_reap, jiffies)) {
                    n->next_reap = jiffies + REAPTIMEOUT_NODE;
                    drain_array(searchp, n, n->shared, 0);
                    if (n->free_touched)
                        n->free_touched = 0;
                    else
                        drain_freelist(searchp, n,
                                       (int)((n->free_limit + 5 * searchp->num - 1) / (5 * searchp->num)));
                }
            }
            cond_resched();
        }
        mutex_unlock(&slab_mutex);
    }
    schedule_delayed_work(work, round_jiffies_relative(2000));
}

namespace {

void start_cpu_timer(int cpu)
{
    struct delayed_work *reap_work = &per_cpu(slab_reap_work, cpu);
    if (system_wq && !reap_work->work.func) {
        INIT_DEFERRABLE_WORK(reap_work, cache_reap);
        schedule_delayed_work_on(cpu, reap_work, __round_jiffies_relative(1000, cpu));
    }
}

// Gives a processor that went away (or never came) its share back: its
// array's objects and its part of the free limit.
void cpuup_canceled(int cpu)
{
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list)
    {
        struct kmem_cache_node *n = get_node(cachep);
        if (!n)
            continue;
        LIST_HEAD(list);
        struct array_cache *shared = nullptr;
        spin_lock_irq(&n->list_lock);
        n->free_limit -= cachep->batchcount;
        if (cachep->cpu_cache) {
            struct array_cache *nc = per_cpu_ptr(cachep->cpu_cache, cpu);
            free_block(cachep, nc->entry, (int)nc->avail, &list);
            nc->avail = 0;
        }
        if (!online_cpus()) {
            shared = n->shared;
            if (shared) {
                free_block(cachep, shared->entry, (int)shared->avail, &list);
                n->shared = nullptr;
            }
            n->alien = nullptr;
        }
        spin_unlock_irq(&n->list_lock);
        kfree(shared);
        slabs_destroy(cachep, &list);
    }
    list_for_each_entry(cachep, &slab_caches, list)
    {
        struct kmem_cache_node *n = get_node(cachep);
        if (n)
            drain_freelist(cachep, n, (int)n->free_objects);
    }
}

int cpuup_prepare(int cpu)
{
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list)
    {
        struct kmem_cache_node *n = get_node(cachep);
        if (!n) {
            if (init_cache_node(cachep, GFP_KERNEL))
                goto bad;
            n = get_node(cachep);
        }
        spin_lock_irq(&n->list_lock);
        n->free_limit = (1 + online_cpus()) * cachep->batchcount + cachep->num;
        spin_unlock_irq(&n->list_lock);
    }
    list_for_each_entry(cachep, &slab_caches, list)
    {
        if (cachep->shared <= 0)
            continue;
        struct array_cache *shared =
            alloc_arraycache((int)(cachep->shared * cachep->batchcount), (int)SHARED_ARRAY_MARKER, GFP_KERNEL);
        if (!shared)
            goto bad;
        struct kmem_cache_node *n = get_node(cachep);
        spin_lock_irq(&n->list_lock);
        if (!n->shared) {
            n->shared = shared;
            shared = nullptr;
        }
        spin_unlock_irq(&n->list_lock);
        kfree(shared);
    }
    return 0;
bad:
    cpuup_canceled(cpu);
    return -ENOMEM;
}

int cpuup_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (int)(unsigned long)hcpu;
    int err = 0;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
        mutex_lock(&slab_mutex);
        err = cpuup_prepare(cpu);
        mutex_unlock(&slab_mutex);
        break;
    case CPU_ONLINE:
    case CPU_DOWN_FAILED:
        start_cpu_timer(cpu);
        break;
    case CPU_DOWN_PREPARE:
        cancel_delayed_work_sync(&per_cpu(slab_reap_work, cpu));
        per_cpu(slab_reap_work, cpu).work.func = nullptr;
        break;
    case CPU_DEAD:
    case CPU_UP_CANCELED:
        mutex_lock(&slab_mutex);
        cpuup_canceled(cpu);
        mutex_unlock(&slab_mutex);
        break;
    }
    return notifier_from_errno(err);
}

struct notifier_block cpucache_notifier = {.notifier_call = cpuup_callback};

}  // namespace

extern "C" {


enum slab_state slab_state;

__setup("slab_max_order=", slab_max_order_setup);

static int __init noaliencache_setup(char *s)
{
    use_alien_caches = 0;
    return 1;
}
__setup("noaliencache", noaliencache_setup);

bool slab_is_available(void) { return slab_state >= UP; }

int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags)
{
    size_t left_over, freelist_size;
    size_t size = cachep->size;
    if (size & 3)
        size = ALIGN(size, 4);
    if (cachep->align < 4)
        cachep->align = 4;
    gfp_t gfp = slab_is_available() ? GFP_MASK_KERNEL : GFP_NOWAIT;

    if (size >= PAGE_SIZE / 32 && !slab_early_init && !(flags & SLAB_NOLEAKTRACE))
        flags |= CFLGS_OFF_SLAB;
    size = ALIGN(size, (size_t)cachep->align);
    if (size < SLAB_OBJ_MIN_SIZE)
        size = ALIGN((size_t)SLAB_OBJ_MIN_SIZE, (size_t)cachep->align);

    left_over = calculate_slab_order(cachep, size, (size_t)cachep->align, flags);
    if (!cachep->num)
        return -E2BIG;

    freelist_size = ALIGN((size_t)cachep->num, (size_t)cachep->align);
    if ((flags & CFLGS_OFF_SLAB) && left_over >= freelist_size) {
        flags &= ~CFLGS_OFF_SLAB;
        left_over -= freelist_size;
    }
    if (flags & CFLGS_OFF_SLAB)
        freelist_size = cachep->num;

    cachep->colour_off = 64;
    if (cachep->colour_off < (unsigned)cachep->align)
        cachep->colour_off = (unsigned)cachep->align;
    cachep->colour = left_over / cachep->colour_off;
    cachep->freelist_size = (unsigned)freelist_size;
    cachep->flags = (unsigned)flags;
    cachep->allocflags = GFP_COMPOUND;
    cachep->size = (unsigned)size;
    cachep->reciprocal_buffer_size = reciprocal_value((u32)size);

    if (flags & CFLGS_OFF_SLAB) {
        cachep->freelist_cache = kmalloc_slab(freelist_size, 0u);
        BUG_ON(!cachep->freelist_cache || cachep->freelist_cache == ZERO_SIZE_PTR);
    }
    int err = setup_cpu_cache(cachep, gfp);
    if (err) {
        __kmem_cache_shutdown(cachep);
        return err;
    }
    return 0;
}

bool pfmemalloc_active;

// The slow halves of allocation and freeing are entered with interrupts
// off (their state saved in save_flags) and restore it themselves, so the
// fast paths below stay leaf code without a frame to save. The fast paths
// leave zeroing, empty or full arrays and the reserve marks to them.
static noinline void *slab_alloc_slow(struct kmem_cache *cachep, gfp_t flags, unsigned long save_flags)
{
    void *objp = nullptr;
    bool force_refill = false;
    flags &= gfp_allowed_mask;
    struct array_cache *ac = cpu_cache_get(cachep);
    if (ac->avail) {
        if (sk_memalloc_socks()) {
            ac->touched = 1;
            objp = ac_get_obj(cachep, ac, flags, false);
            force_refill = !objp;
        } else {
            objp = ac_take(ac);
        }
    }
    if (!objp)
        objp = cache_alloc_refill(cachep, flags, force_refill);
    local_irq_restore(save_flags);
    if (objp && (flags & GFP_ZERO_FILL))
        memset(objp, 0, (size_t)cachep->object_size);
    return objp;
}

static __always_inline void *slab_alloc(struct kmem_cache *cachep, gfp_t flags)
{
    unsigned long save_flags;
    local_irq_save(save_flags);
    if (!sk_memalloc_socks()) {
        struct array_cache *ac = cpu_cache_get(cachep);
        if (likely(ac->avail && !(flags & GFP_ZERO_FILL))) {
            void *objp = ac_take(ac);
            local_irq_restore(save_flags);
            return objp;
        }
    }
    return slab_alloc_slow(cachep, flags, save_flags);
}

static noinline void slab_free_slow(struct kmem_cache *cachep, struct array_cache *ac, void *objp,
                                    unsigned long save_flags)
{
    if (ac->avail >= ac->limit)
        cache_flusharray(cachep, ac);
    if (sk_memalloc_socks())
        objp = ac_put_obj(objp);
    ac->entry[ac->avail++] = objp;
    local_irq_restore(save_flags);
}

static __always_inline void slab_free(struct kmem_cache *cachep, void *objp)
{
    unsigned long save_flags;
    local_irq_save(save_flags);
    struct array_cache *ac = cpu_cache_get(cachep);
    if (!sk_memalloc_socks() && likely(ac->avail < ac->limit)) {
        ac->entry[ac->avail++] = objp;
        local_irq_restore(save_flags);
        return;
    }
    slab_free_slow(cachep, ac, objp, save_flags);
}

void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags) { return slab_alloc(cachep, flags); }

void kmem_cache_free(struct kmem_cache *cachep, void *objp) { slab_free(cachep, objp); }

// Zero, large and too-large requests: the general lookup, kept out of line
// so that the common sizes need no register saved across it.
static noinline void *kmalloc_general(size_t size, gfp_t flags)
{
    flags &= gfp_allowed_mask;
    struct kmem_cache *cachep = kmalloc_slab(size, flags);
    if (unlikely(ZERO_OR_NULL_PTR(cachep)))
        return cachep;
    return slab_alloc(cachep, flags);
}

void *__kmalloc(size_t size, gfp_t flags)
{
    if (unlikely(size - 1 >= 192))
        return kmalloc_general(size, flags);
    // Small sizes index their cache directly (none yet early in start-up).
    struct kmem_cache *cachep = kmalloc_caches[size_index[(size - 1) / 8]];
    if (unlikely(!cachep))
        return nullptr;
    return slab_alloc(cachep, flags);
}

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
    return __kmalloc(size, flags);
}

void kfree(const void *objp)
{
    if (ZERO_OR_NULL_PTR(objp))
        return;
    struct kmem_cache *c = virt_to_head_page(objp)->slab_cache;
    slab_free(c, const_cast<void *>(objp));
}

size_t ksize(const void *objp)
{
    BUG_ON(!objp);
    if (objp == ZERO_SIZE_PTR)
        return 0;
    return (size_t)virt_to_head_page(objp)->slab_cache->object_size;
}

unsigned int kmem_cache_size(struct kmem_cache *cachep) { return (unsigned)cachep->object_size; }

void do_drain_fn(void *arg) { do_drain(static_cast<struct kmem_cache *>(arg)); }

int __kmem_cache_shrink(struct kmem_cache *cachep)
{
    on_each_cpu(do_drain_fn, cachep, 1);
    struct kmem_cache_node *n = get_node(cachep);
    drain_array(cachep, n, n->shared, 1);
    drain_freelist(cachep, n, (int)((n->free_objects + cachep->num - 1) / cachep->num));
    return (!list_empty(&n->slabs_full) || !list_empty(&n->slabs_partial)) ? 1 : 0;
}

int kmem_cache_shrink(struct kmem_cache *cachep)
{
    get_online_cpus();
    int ret = __kmem_cache_shrink(cachep);
    put_online_cpus();
    return ret;
}

int __kmem_cache_shutdown(struct kmem_cache *cachep)
{
    if (cachep->node[0] && cachep->cpu_cache) {
        int rc = __kmem_cache_shrink(cachep);
        if (rc)
            return rc;
    }
    free_percpu(cachep->cpu_cache);
    cachep->cpu_cache = nullptr;
    struct kmem_cache_node *n = cachep->node[0];
    if (n) {
        kfree(n->shared);
        if (n != &init_kmem_cache_node[0] && n != &init_kmem_cache_node[1])
            kfree(n);
        cachep->node[0] = nullptr;
    }
    return 0;
}

void kmem_cache_init(void)
{
    kmem_cache = &kmem_cache_boot;
    use_alien_caches = 0;
    kmem_cache_node_init(&init_kmem_cache_node[0]);
    kmem_cache_node_init(&init_kmem_cache_node[1]);
    if (!slab_max_order_set && totalram_pages > (32u << 20) >> PAGE_SHIFT)
        slab_max_order = 1;

    create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache), SLAB_HWCACHE_ALIGN);
    list_add(&kmem_cache->list, &slab_caches);
    slab_state = PARTIAL;

    kmalloc_caches[KMALLOC_SHIFT_LOW] =
        create_kmalloc_cache("kmalloc-node", KMALLOC_MIN_SIZE, SLAB_HWCACHE_ALIGN);
    slab_state = PARTIAL_NODE;
    slab_early_init = 0;
    setup_kmalloc_size_index();

    init_list(kmem_cache, &init_kmem_cache_node[0]);
    init_list(kmalloc_caches[KMALLOC_SHIFT_LOW], &init_kmem_cache_node[1]);
    create_kmalloc_caches(SLAB_HWCACHE_ALIGN);
}

void kmem_cache_init_late(void)
{
    slab_state = UP;
    mutex_lock(&slab_mutex);
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list) if (enable_cpucache(cachep, GFP_NOWAIT)) BUG();
    mutex_unlock(&slab_mutex);
    slab_state = FULL;
    register_cpu_notifier(&cpucache_notifier);
}

// Work queues exist from here on: every online processor gets its reaper.
static int __init cpucache_init(void)
{
    int cpu;
    for_each_online_cpu(cpu) start_cpu_timer(cpu);
    slab_state = FULL;
    return 0;
}
device_initcall(cpucache_init);

}  // extern "C"

// ---- /proc/slabinfo ----

struct slabinfo {
    unsigned long active_objs, num_objs, active_slabs, num_slabs, shared_avail;
    unsigned int limit, batchcount, shared, objects_per_slab, cache_order;
};

extern "C" {

void get_slabinfo(struct kmem_cache *cachep, struct slabinfo *sinfo)
{
    struct kmem_cache_node *n = get_node(cachep);
    unsigned long active_objs = 0, num_slabs = 0, active_slabs = 0, free_objects = 0, shared_avail = 0;
    const char *error = nullptr;
    struct page *page;
    spin_lock_irq(&n->list_lock);
    list_for_each_entry(page, &n->slabs_full, lru) {
        if (page->active != cachep->num && !error)
            error = "slabs_full accounting error";
        active_objs += cachep->num;
        active_slabs++;
    }
    list_for_each_entry(page, &n->slabs_partial, lru) {
        if ((page->active == cachep->num || !page->active) && !error)
            error = "slabs_partial accounting error";
        active_objs += page->active;
        active_slabs++;
    }
    list_for_each_entry(page, &n->slabs_free, lru) {
        if (page->active && !error)
            error = "slabs_free accounting error";
        num_slabs++;
    }
    free_objects = n->free_objects;
    if (n->shared)
        shared_avail = n->shared->avail;
    spin_unlock_irq(&n->list_lock);
    num_slabs += active_slabs;
    unsigned long num_objs = num_slabs * cachep->num;
    if (num_objs - active_objs != free_objects && !error)
        error = "free_objects accounting error";
    if (error)
        printk(KERN_ERR "slab: cache %s error: %s\n", cachep->name, error);
    sinfo->active_objs = active_objs;
    sinfo->num_objs = num_objs;
    sinfo->active_slabs = active_slabs;
    sinfo->num_slabs = num_slabs;
    sinfo->shared_avail = shared_avail;
    sinfo->limit = cachep->limit;
    sinfo->batchcount = cachep->batchcount;
    sinfo->shared = cachep->shared;
    sinfo->objects_per_slab = cachep->num;
    sinfo->cache_order = cachep->gfporder;
}

void slabinfo_show_stats(struct seq_file *m, struct kmem_cache *cachep) {}

}  // extern "C"

extern "C" {

void *slab_start(struct seq_file *m, loff_t *pos)
{
    mutex_lock(&slab_mutex);
    return seq_list_start(&slab_caches, *pos);
}

void *slab_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &slab_caches, pos); }

void slab_stop(struct seq_file *m, void *p) { mutex_unlock(&slab_mutex); }

int slab_show(struct seq_file *m, void *p)
{
    struct kmem_cache *s = list_entry(static_cast<struct list_head *>(p), struct kmem_cache, list);
    if (p == slab_caches.next) {
        seq_puts(m, "slabinfo - version: 2.1\n");
        seq_puts(m, "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>");
        seq_puts(m, " : tunables <limit> <batchcount> <sharedfactor>");
        seq_puts(m, " : slabdata <active_slabs> <num_slabs> <sharedavail>");
        seq_putc(m, '\n');
    }
    struct slabinfo sinfo = {};
    get_slabinfo(s, &sinfo);
    seq_printf(m, "%-17s %6lu %6lu %6u %4u %4d", s->name, sinfo.active_objs, sinfo.num_objs, s->size,
               sinfo.objects_per_slab, 1 << sinfo.cache_order);
    seq_printf(m, " : tunables %4u %4u %4u", sinfo.limit, sinfo.batchcount, sinfo.shared);
    seq_printf(m, " : slabdata %6lu %6lu %6lu", sinfo.active_slabs, sinfo.num_slabs, sinfo.shared_avail);
    slabinfo_show_stats(m, s);
    seq_putc(m, '\n');
    return 0;
}

extern const struct seq_operations slabinfo_op;
const struct seq_operations slabinfo_op = {
    .start = slab_start, .stop = slab_stop, .next = slab_next, .show = slab_show};

int slabinfo_open(struct inode *inode, struct file *file) { return seq_open(file, &slabinfo_op); }

#define MAX_SLABINFO_WRITE 128

ssize_t slabinfo_write(struct file *file, const char *buffer, size_t count, loff_t *ppos)
{
    char kbuf[MAX_SLABINFO_WRITE + 1];
    if (count > MAX_SLABINFO_WRITE)
        return -EINVAL;
    if (!access_ok(VERIFY_READ, buffer, count) || __copy_from_user(kbuf, buffer, count))
        return -EFAULT;
    kbuf[count] = 0;
    char *tmp = strchr(kbuf, ' ');
    if (!tmp)
        return -EINVAL;
    *tmp = 0;
    tmp++;
    int limit, batchcount, shared;
    if (sscanf(tmp, " %d %d %d", &limit, &batchcount, &shared) != 3)
        return -EINVAL;
    int res = -EINVAL;
    mutex_lock(&slab_mutex);
    struct kmem_cache *cachep;
    list_for_each_entry(cachep, &slab_caches, list) {
        if (!strcmp(cachep->name, kbuf)) {
            if (limit < 1 || batchcount < 1 || batchcount > limit || shared < 0)
                res = 0;
            else
                res = __do_tune_cpucache(cachep, limit, batchcount, shared, GFP_KERNEL);
            break;
        }
    }
    mutex_unlock(&slab_mutex);
    if (res >= 0)
        res = (int)count;
    return res;
}

extern const struct file_operations proc_slabinfo_operations;
const struct file_operations proc_slabinfo_operations = {
    .llseek = seq_lseek, .read = seq_read, .write = slabinfo_write, .open = slabinfo_open, .release = seq_release};

}  // extern "C"

extern "C" {

int slab_proc_init(void)
{
    proc_create_data("slabinfo", S_IFREG | 0600, nullptr, &proc_slabinfo_operations, nullptr);
    return 0;
}
device_initcall(slab_proc_init);

}  // extern "C"
