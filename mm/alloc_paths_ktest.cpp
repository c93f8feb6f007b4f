// In-kernel cases of the allocators' per-CPU paths: the page lists' hot
// and cold ends, the bulk return to the buddy lists and where a freed
// block lands; the slab arrays' refill, flush, drain and reaping, and the
// reserve objects kept for callers entitled to the emergency reserves.
#include <asm/page.h>
#include <net/sock.h>
#include <vexlo/cpumask.h>
#include <vexlo/irqflags.h>
#include <vexlo/jump_label.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/ktest.h>
#include <vexlo/mm.h>
#include <vexlo/percpu.h>
#include <vexlo/rcupdate.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/workqueue.h>
#include "internal.h"
#include "slab.h"

extern "C" {
DECLARE_PER_CPU(struct delayed_work, slab_reap_work);
}

namespace {

struct zone *normal_zone() { return &contig_page_data.node_zones[ZONE_NORMAL]; }

// The per-CPU list a freed page of this pageblock type waits on.
int pcp_list_of(struct page *page)
{
    int mt = get_pageblock_migratetype(page);
    return mt < MIGRATE_PCPTYPES ? mt : MIGRATE_MOVABLE;
}

bool on_list(struct list_head *head, struct page *page)
{
    struct page *p;
    list_for_each_entry(p, head, lru) if (p == page) return true;
    return false;
}

unsigned int list_length(struct list_head *head)
{
    unsigned int n = 0;
    for (struct list_head *l = head->next; l != head; l = l->next)
        n++;
    return n;
}

// Keeps the calling thread on processor 0 so that "this processor's"
// lists and arrays stay the same ones through a case.
struct on_cpu0 {
    struct cpumask old;
    on_cpu0() : old(current->cpus_allowed)
    {
        struct cpumask only0 = {{1ul}};
        set_cpus_allowed_ptr(current, &only0);
    }
    ~on_cpu0() { set_cpus_allowed_ptr(current, &old); }
};

void no_merge_ctor(void *) {}

}  // namespace

// A bulk return visits the lists round robin from Reclaimable, takes pages
// from their cold ends, and takes more from a list the more empty lists it
// passed on the way.
KTEST(page_alloc, bulk_return_takes_cold_pages_round_robin)
{
    struct {
        int on[MIGRATE_PCPTYPES];  // Unmovable, Reclaimable, Movable
        int n;
        int left[MIGRATE_PCPTYPES];
    } cases[] = {
        {{3, 3, 3}, 4, {2, 1, 2}},  // one each from R, M, U, then R again
        {{4, 0, 4}, 4, {3, 0, 1}},  // the empty R raises M's quota to two
        {{4, 0, 1}, 4, {1, 0, 0}},  // once U is the only list, it gives all the rest
    };
    struct zone *zone = normal_zone();
    for (auto &c : cases) {
        struct per_cpu_pages pcp = {};
        struct page *pages[MIGRATE_PCPTYPES][4] = {};
        bool ok = true;
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
            INIT_LIST_HEAD(&pcp.lists[mt]);
            for (int i = 0; i < c.on[mt]; i++) {
                struct page *page = alloc_pages(GFP_MASK_KERNEL, 0);
                ok &= page != nullptr;
                if (!page)
                    continue;
                // As a freed page waits on a list: no references, its free
                // migrate type read from its pageblock.
                set_page_count(page, 0);
                page->index = (unsigned long)get_pageblock_migratetype(page);
                list_add_tail(&page->lru, &pcp.lists[mt]);
                pcp.count++;
                pages[mt][i] = page;
            }
        }
        KT_EXPECT_TRUE(t, ok);
        unsigned long flags;
        local_irq_save(flags);
        free_pcppages_bulk(zone, c.n, &pcp);
        local_irq_restore(flags);
        for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++) {
            KT_EXPECT_EQ(t, list_length(&pcp.lists[mt]), (unsigned)c.left[mt]);
            // The hot end stays.
            bool head_kept = true;
            for (int i = 0; i < c.left[mt]; i++)
                head_kept &= on_list(&pcp.lists[mt], pages[mt][i]);
            KT_EXPECT_TRUE(t, head_kept);
        }
        local_irq_save(flags);
        free_pcppages_bulk(zone, pcp.count - c.n, &pcp);
        local_irq_restore(flags);
    }
}

// Hot frees go to the head of the processor's list, cold ones to the tail;
// a page of a Reserve pageblock waits on the Movable list but returns to
// the Reserve buddy list.
KTEST(page_alloc, per_cpu_ends_and_reserve_pages)
{
    on_cpu0 pin;
    struct zone *zone = normal_zone();
    struct page *hot = alloc_pages(GFP_MASK_KERNEL, 0);
    struct page *cold = alloc_pages(GFP_MASK_KERNEL, 0);
    struct page *res = alloc_pages(GFP_MASK_KERNEL, 0);
    KT_EXPECT_TRUE(t, hot && cold && res);
    if (!hot || !cold || !res)
        return;
    int old_type = get_pageblock_migratetype(res);
    set_pageblock_migratetype(res, MIGRATE_RESERVE);

    unsigned long flags;
    local_irq_save(flags);
    drain_local_pages(zone);
    struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
    set_page_count(hot, 0);
    free_hot_cold_page(hot, false);
    KT_EXPECT_TRUE(t, list_first_entry(&pcp->lists[pcp_list_of(hot)], struct page, lru) == hot);
    set_page_count(cold, 0);
    free_hot_cold_page(cold, true);
    KT_EXPECT_TRUE(t, list_last_entry(&pcp->lists[pcp_list_of(cold)], struct page, lru) == cold);
    set_page_count(res, 0);
    free_hot_cold_page(res, false);
    KT_EXPECT_TRUE(t, list_first_entry(&pcp->lists[MIGRATE_MOVABLE], struct page, lru) == res);
    KT_EXPECT_EQ(t, res->index, MIGRATE_RESERVE);
    KT_EXPECT_EQ(t, pcp->count, 3);

    drain_local_pages(zone);
    KT_EXPECT_EQ(t, pcp->count, 0);
    bool in_reserve = false;
    {
        vx::spin_guard g(zone->lock);
        unsigned long pfn = page_to_pfn(res);
        for (unsigned int order = 0; order < MAX_ORDER && !in_reserve; order++) {
            struct page *head = pfn_to_page(pfn & ~((1UL << order) - 1));
            if (PageBuddy(head) && page_private(head) == order)
                in_reserve = on_list(&zone->free_area[order].free_list[MIGRATE_RESERVE], head);
        }
    }
    local_irq_restore(flags);
    KT_EXPECT_TRUE(t, in_reserve);

    // The pageblock gets its type back, and its free blocks their lists.
    set_pageblock_migratetype(res, old_type);
    vx::spin_guard_irqsave g(zone->lock);
    move_freepages_block(zone, res, old_type);
}

// A freed block goes to the tail of its list when the block it would form
// with its buddy has a free buddy itself (it is likely to merge soon), to
// the head otherwise; a block of the largest order always to the head.
KTEST(page_alloc, freed_block_placement)
{
    struct zone *zone = normal_zone();
    // Sixteen pages whose first eight are freed one by one: the last eight
    // stay in use until the end, so no block reaches outside.
    struct page *blk = alloc_pages(GFP_MASK_KERNEL, 4);
    KT_EXPECT_TRUE(t, blk != nullptr);
    if (blk) {
        split_page(blk, 4);
        int mt = get_pageblock_migratetype(blk);
        struct {
            int page;  // freed, in this order
            unsigned int order;
            bool tail;
            int head;  // first page of the block it forms
        } steps[] = {
            {0, 0, false, 0},  // its pair's buddy 2-3 is in use
            {1, 1, false, 0},  // 0-1, whose buddy 2-3 is in use
            {2, 0, true, 2},   // 2-3's buddy 0-1 is free
            {3, 2, false, 0},  // 0-3, whose buddy 4-7 is in use
            {4, 0, false, 4},
            {5, 1, true, 4},   // 4-5 would form 4-7 with a free buddy 0-3
            {6, 0, true, 6},   // 6-7's buddy 4-5 is free
        };
        for (auto &s : steps) {
            unsigned long flags;
            local_irq_save(flags);
            set_page_count(blk + s.page, 0);
            __free_pages_ok(blk + s.page, 0);
            bool placed;
            {
                vx::spin_guard g(zone->lock);
                struct list_head *list = &zone->free_area[s.order].free_list[mt];
                struct page *head = blk + s.head;
                placed = PageBuddy(head) && page_private(head) == s.order && !list_empty(list) &&
                         (s.tail ? list_last_entry(list, struct page, lru)
                                 : list_first_entry(list, struct page, lru)) == head;
            }
            local_irq_restore(flags);
            KT_EXPECT_TRUE(t, placed);
        }
        for (int i = 7; i < 16; i++) {
            set_page_count(blk + i, 0);
            __free_pages_ok(blk + i, 0);
        }
    }

    struct page *top = alloc_pages(GFP_MASK_KERNEL | GFP_QUIET, MAX_ORDER - 1);
    if (top) {
        int mt = get_pageblock_migratetype(top);
        __free_pages(top, MAX_ORDER - 1);
        vx::spin_guard_irqsave g(zone->lock);
        struct list_head *list = &zone->free_area[MAX_ORDER - 1].free_list[mt];
        KT_EXPECT_TRUE(t, PageBuddy(top) && page_private(top) == MAX_ORDER - 1);
        KT_EXPECT_TRUE(t, list_first_entry(list, struct page, lru) == top);
    }

    // Nothing whole to free: no page changes hands and nothing is printed.
    unsigned long addr = __get_free_page(GFP_MASK_KERNEL);
    KT_EXPECT_TRUE(t, addr != 0);
    if (addr) {
        memset(reinterpret_cast<void *>(addr), 0x5a, PAGE_SIZE);
        char *p = reinterpret_cast<char *>(addr);
        KT_EXPECT_EQ(t, free_reserved_area(p + 100, p + 200, 0, "ktest"), 0);
        KT_EXPECT_EQ(t, p[150], 0x5a);
        free_page(addr);
    }
    free_pages(0, 0);
}

// A cache of 32-byte objects: 124 a slab, arrays of 120 with batches of 60
// and, with two processors, a shared array of 480.
KTEST(slab, per_cpu_array_flush_and_refill)
{
    on_cpu0 pin;
    struct kmem_cache *s = kmem_cache_create("ktest_arrays", 32, 0, 0, no_merge_ctor);
    KT_EXPECT_TRUE(t, s != nullptr);
    if (!s)
        return;
    KT_EXPECT_EQ(t, s->num, 124);
    KT_EXPECT_EQ(t, s->limit, 120);
    KT_EXPECT_EQ(t, s->batchcount, 60);
    const unsigned int cap = 1024;
    auto **held = static_cast<void **>(kmalloc(cap * sizeof(void *), GFP_MASK_KERNEL));
    KT_EXPECT_TRUE(t, held != nullptr);
    if (!held) {
        kmem_cache_destroy(s);
        return;
    }
    unsigned int nheld = 0;
    while (nheld < 600) {
        void *o = kmem_cache_alloc(s, GFP_MASK_KERNEL);
        KT_EXPECT_TRUE(t, o != nullptr);
        if (!o)
            break;
        held[nheld++] = o;
    }
    kmem_cache_shrink(s);  // every array empty
    struct kmem_cache_node *n = s->node[0];
    struct array_cache *shared = n->shared;

    unsigned long flags;
    local_irq_save(flags);
    struct array_cache *ac = this_cpu_ptr(s->cpu_cache);
    auto take_back = [&](struct array_cache *a) {
        while (a->avail && nheld < cap)
            held[nheld++] = a->entry[--a->avail];
    };

    // Freeing into a full array: the shared array has room for 20, so the
    // 20 oldest pointers move there and the new object goes on top of the
    // 100 that stay.
    if (shared && nheld == 600) {
        for (unsigned int i = 0; i < 120; i++)
            ac->entry[i] = held[i];
        ac->avail = 120;
        spin_lock(&n->list_lock);
        for (unsigned int i = 0; i < 460; i++)
            shared->entry[i] = held[120 + i];
        shared->avail = 460;
        spin_unlock(&n->list_lock);
        kmem_cache_free(s, held[580]);
        KT_EXPECT_EQ(t, shared->avail, 480);
        KT_EXPECT_EQ(t, ac->avail, 101);
        KT_EXPECT_TRUE(t, shared->entry[460] == held[0] && shared->entry[479] == held[19]);
        KT_EXPECT_TRUE(t, ac->entry[0] == held[20] && ac->entry[99] == held[119]);
        KT_EXPECT_TRUE(t, ac->entry[100] == held[580]);
        // Those are held[0..580] again.
        ac->avail = 0;
        spin_lock(&n->list_lock);
        shared->avail = 0;
        spin_unlock(&n->list_lock);
    }

    // Use up every free object of the slabs, so that a refill has to grow.
    for (int guard = 0; guard < 64 && (!list_empty(&n->slabs_partial) || !list_empty(&n->slabs_free));
         guard++) {
        void *o = kmem_cache_alloc(s, GFP_ATOMIC);
        if (o && nheld < cap)
            held[nheld++] = o;
        take_back(ac);
    }
    KT_EXPECT_EQ(t, n->free_objects, 0);

    struct {
        unsigned int touched, in_shared;
        unsigned int left_in_array; // after the allocation
        unsigned long free_objects;
    } refills[] = {
        {0, 0, 15, 124 - 16},       // idle array: 16 objects from a new slab
        {1, 0, 59, 124 - 16 - 60},  // used array: a whole batch
        {1, 5, 4, 124 - 16 - 60},   // the shared array alone, though short
    };
    for (auto &r : refills) {
        take_back(ac);
        ac->touched = r.touched;
        if (r.in_shared) {
            if (!shared)
                continue;
            spin_lock(&n->list_lock);
            for (unsigned int i = 0; i < r.in_shared; i++)
                shared->entry[i] = held[--nheld];
            shared->avail = r.in_shared;
            shared->touched = 0;
            spin_unlock(&n->list_lock);
        }
        void *o = kmem_cache_alloc(s, GFP_ATOMIC);
        KT_EXPECT_TRUE(t, o != nullptr);
        if (o)
            held[nheld++] = o;
        KT_EXPECT_EQ(t, ac->avail, r.left_in_array);
        KT_EXPECT_EQ(t, ac->touched, 1);
        KT_EXPECT_EQ(t, n->free_objects, r.free_objects);
        if (r.in_shared)
            KT_EXPECT_TRUE(t, shared->avail == 0 && shared->touched == 1);
    }
    take_back(ac);
    local_irq_restore(flags);

    for (unsigned int i = 0; i < nheld; i++)
        kmem_cache_free(s, held[i]);
    kfree(held);
    KT_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
    kmem_cache_destroy(s);
}

// An idle array gives back a fifth of its capacity (or half of what it
// holds, if less) per pass; one used since the last pass is spared once.
// The reaper releases a fifth of the free slabs that free_limit stands for.
KTEST(slab, array_drain_and_reap_counts)
{
    on_cpu0 pin;
    struct kmem_cache *s = kmem_cache_create("ktest_reap", 32, 0, 0, no_merge_ctor);
    KT_EXPECT_TRUE(t, s != nullptr);
    if (!s)
        return;
    struct kmem_cache_node *n = s->node[0];
    auto *a = static_cast<struct array_cache *>(
        kmalloc(sizeof(struct array_cache) + 120 * sizeof(void *), GFP_MASK_KERNEL));
    void *objs[50] = {};
    bool ok = a != nullptr;
    for (auto &o : objs)
        ok &= (o = kmem_cache_alloc(s, GFP_MASK_KERNEL)) != nullptr;
    KT_EXPECT_TRUE(t, ok);
    if (ok) {
        a->limit = 120;
        a->batchcount = 60;
        struct {
            unsigned int avail, touched;
            int force;
            unsigned int left;
        } cases[] = {
            {10, 0, 0, 5},   // (10 + 1) / 2
            {50, 0, 0, 26},  // (120 + 4) / 5 = 24 go
            {50, 1, 0, 50},  // spared, and no longer marked as used
            {50, 1, 1, 0},   // forced: all
        };
        for (auto &c : cases) {
            for (unsigned int i = 0; i < c.avail; i++)
                a->entry[i] = objs[i];
            a->avail = c.avail;
            a->touched = c.touched;
            drain_array(s, n, a, c.force);
            KT_EXPECT_EQ(t, a->avail, c.left);
            if (c.touched && !c.force)
                KT_EXPECT_EQ(t, a->touched, 0);
            // The oldest left; the newest stay, moved down.
            if (c.left && c.left < c.avail)
                KT_EXPECT_TRUE(t, a->entry[0] == objs[c.avail - c.left]);
            for (unsigned int i = 0; i < c.avail - c.left; i++)
                objs[i] = kmem_cache_alloc(s, GFP_MASK_KERNEL);
        }
    }
    for (auto o : objs)
        if (o)
            kmem_cache_free(s, o);
    kfree(a);

    // Five empty slabs, kept on the free list by a large free limit.
    const unsigned int nobj = 5 * 124;
    auto **many = static_cast<void **>(kmalloc(nobj * sizeof(void *), GFP_MASK_KERNEL));
    KT_EXPECT_TRUE(t, many != nullptr);
    if (many) {
        n->free_limit = 100000;
        for (unsigned int i = 0; i < nobj; i++)
            many[i] = kmem_cache_alloc(s, GFP_MASK_KERNEL);
        for (unsigned int i = 0; i < nobj; i++)
            if (many[i])
                kmem_cache_free(s, many[i]);
        drain_array(s, n, this_cpu_ptr(s->cpu_cache), 1);
        drain_array(s, n, n->shared, 1);
        KT_EXPECT_TRUE(t, list_length(&n->slabs_free) >= 5);
        KT_EXPECT_TRUE(t, list_empty(&n->slabs_partial) && list_empty(&n->slabs_full));
        struct {
            bool due;
            int free_touched;
            unsigned int released;
        } rounds[] = {
            {false, 0, 0},  // not due yet
            {true, 1, 0},   // a refill took a free slab since the last pass
            {true, 0, 3},   // (1300 + 5 x 124 - 1) / (5 x 124)
        };
        for (auto &r : rounds) {
            n->free_limit = 1300;
            n->free_touched = r.free_touched;
            n->next_reap = r.due ? jiffies - 1 : jiffies + 100000;
            unsigned int before = list_length(&n->slabs_free);
            cache_reap(&per_cpu(slab_reap_work, 0).work);
            KT_EXPECT_EQ(t, before - list_length(&n->slabs_free), r.released);
            if (r.due) {
                KT_EXPECT_EQ(t, n->free_touched, 0);
                KT_EXPECT_TRUE(t, time_after(n->next_reap, jiffies));
            }
        }
        kfree(many);
    }
    kmem_cache_destroy(s);
}

// While sockets may use the emergency reserves, objects of a slab made
// from them wait marked in the arrays and go only to entitled callers;
// another caller gets an ordinary object, or a new slab's existence frees
// the reserve object for everyone.
KTEST(slab, reserve_objects_go_to_entitled_callers)
{
    on_cpu0 pin;
    struct kmem_cache *s = kmem_cache_create("ktest_reserve", 1024, 0, 0, no_merge_ctor);
    KT_EXPECT_TRUE(t, s != nullptr);
    if (!s)
        return;
    void *objs[8] = {};
    bool ok = true;
    for (auto &o : objs)
        ok &= (o = kmem_cache_alloc(s, GFP_MASK_KERNEL)) != nullptr;
    void *r = objs[0], *a = nullptr;
    for (auto o : objs)
        if (o && virt_to_head_page(o) != virt_to_head_page(r))
            a = o;
    KT_EXPECT_TRUE(t, ok && a != nullptr);
    if (!ok || !a) {
        for (auto o : objs)
            if (o)
                kmem_cache_free(s, o);
        kmem_cache_destroy(s);
        return;
    }
    struct page *rp = virt_to_head_page(r);
    void *marked = reinterpret_cast<void *>((unsigned long)r | 1);
    static_key_slow_inc(&memalloc_socks);
    SetPageSlabPfmemalloc(rp);
    pfmemalloc_active = true;

    void *extra[64];
    unsigned int nextra = 0;
    unsigned long flags;
    local_irq_save(flags);
    struct array_cache *ac = this_cpu_ptr(s->cpu_cache);
    while (ac->avail && nextra < 64)
        extra[nextra++] = ac->entry[--ac->avail];
    kmem_cache_free(s, a);
    kmem_cache_free(s, r);
    KT_EXPECT_EQ(t, ac->avail, 2);
    KT_EXPECT_TRUE(t, ac->entry[0] == a && ac->entry[1] == marked);
    // Not entitled: the ordinary object below changes places with it.
    void *got = kmem_cache_alloc(s, GFP_ATOMIC);
    KT_EXPECT_TRUE(t, got == a);
    KT_EXPECT_TRUE(t, ac->avail == 1 && ac->entry[0] == marked);
    // Entitled: the reserve object, unmarked.
    got = kmem_cache_alloc(s, GFP_ATOMIC | GFP_USE_RESERVES);
    KT_EXPECT_TRUE(t, got == r);
    KT_EXPECT_EQ(t, ac->avail, 0);
    // Not entitled and nothing else in the array: a slab is made, and the
    // reserve object is released to everyone.
    kmem_cache_free(s, r);
    got = kmem_cache_alloc(s, GFP_ATOMIC);
    KT_EXPECT_TRUE(t, got == r);
    KT_EXPECT_TRUE(t, !PageSlabPfmemalloc(rp));
    KT_EXPECT_TRUE(t, !pfmemalloc_active);
    local_irq_restore(flags);

    static_key_slow_dec(&memalloc_socks);
    ClearPageSlabPfmemalloc(rp);
    pfmemalloc_active = false;
    for (auto o : objs)
        kmem_cache_free(s, o);
    for (unsigned int i = 0; i < nextra; i++)
        kmem_cache_free(s, extra[i]);
    kmem_cache_destroy(s);
}

// A zeroing allocation clears the object the caller asked for, not the
// padding; a cache destroyed by RCU keeps a slab's pages until a grace
// period has passed.
KTEST(slab, zero_fill_and_grace_period_frees)
{
    on_cpu0 pin;
    struct kmem_cache *s = kmem_cache_create("ktest_zero", 36, 0, 0, no_merge_ctor);
    KT_EXPECT_TRUE(t, s != nullptr);
    if (s) {
        KT_EXPECT_EQ(t, s->size, 40);
        unsigned long flags;
        local_irq_save(flags);
        auto *o = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_ATOMIC));
        unsigned char *z = nullptr;
        if (o) {
            memset(o, 0xa5, 40);
            kmem_cache_free(s, o);
            z = static_cast<unsigned char *>(kmem_cache_alloc(s, GFP_ATOMIC | GFP_ZERO_FILL));
        }
        local_irq_restore(flags);
        KT_EXPECT_TRUE(t, z != nullptr && z == o);
        if (z) {
            bool cleared = true, padding = true;
            for (int i = 0; i < 36; i++)
                cleared &= z[i] == 0;
            for (int i = 36; i < 40; i++)
                padding &= z[i] == 0xa5;
            KT_EXPECT_TRUE(t, cleared && padding);
            kmem_cache_free(s, z);
        }
        kmem_cache_destroy(s);
    }

    struct kmem_cache *r = kmem_cache_create("ktest_rcu", 2048, 0, SLAB_DESTROY_BY_RCU, nullptr);
    KT_EXPECT_TRUE(t, r != nullptr);
    if (!r)
        return;
    void *obj = kmem_cache_alloc(r, GFP_MASK_KERNEL);
    KT_EXPECT_TRUE(t, obj != nullptr);
    if (obj) {
        struct page *page = virt_to_head_page(obj);
        kmem_cache_free(r, obj);
        rcu_read_lock_sched();
        __kmem_cache_shrink(r);
        bool kept = PageSlab(page) && page->slab_cache == r;
        rcu_read_unlock_sched();
        KT_EXPECT_TRUE(t, kept);
        rcu_barrier();
        KT_EXPECT_TRUE(t, !(PageSlab(page) && page->slab_cache == r));
    }
    kmem_cache_destroy(r);
}
