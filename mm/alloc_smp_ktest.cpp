// In-kernel cases of the allocators' multiprocessor side: per-CPU chunks in
// vmalloc space, congruent placement, the slab reaper and drains on every
// processor, deferred vfree from interrupt context.
#include <asm/page.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/kernel.h>
#include <vexlo/ktest.h>
#include <vexlo/memblock.h>
#include <vexlo/mm.h>
#include <vexlo/percpu.h>
#include <vexlo/preempt.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/smp.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>
#include <vexlo/vmstat.h>
#include <vexlo/workqueue.h>
#include <uapi/asm/utsname.h>
#include "slab.h"

extern "C" {
DECLARE_PER_CPU(struct delayed_work, slab_reap_work);
}

namespace {

bool in_first_chunk(void *p)
{
    unsigned long a = (unsigned long)per_cpu_ptr(p, 0);
    return !is_vmalloc_addr(reinterpret_cast<void *>(a));
}

}  // namespace

KTEST(percpu, congruent_vm_areas)
{
    // Two ranges keep their offsets from one base, as high as they fit.
    const unsigned long offsets[] = {0, 0x100000};
    const size_t sizes[] = {0x8000, 0x8000};
    struct vm_struct **vms = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
    KT_EXPECT_TRUE(t, vms != nullptr);
    if (!vms)
        return;
    unsigned long a0 = (unsigned long)vms[0]->addr, a1 = (unsigned long)vms[1]->addr;
    KT_EXPECT_EQ(t, a1 - a0, 0x100000);
    KT_EXPECT_EQ(t, a0 & 0x7fff, 0);
    KT_EXPECT_TRUE(t, a0 >= VMALLOC_START && a1 + 0x8000 <= VMALLOC_END);
    KT_EXPECT_TRUE(t, find_vm_area(vms[0]->addr) == vms[0]);
    // A second group goes below the first, still congruent.
    struct vm_struct **more = pcpu_get_vm_areas(offsets, sizes, 2, 0x8000);
    KT_EXPECT_TRUE(t, more != nullptr);
    if (more) {
        unsigned long b0 = (unsigned long)more[0]->addr, b1 = (unsigned long)more[1]->addr;
        KT_EXPECT_EQ(t, b1 - b0, 0x100000);
        KT_EXPECT_TRUE(t, b1 + 0x8000 <= a1);  // below the last placement
        // No range of one group overlaps one of the other.
        const unsigned long xs[] = {b0, b1}, ys[] = {a0, a1};
        for (unsigned long x : xs)
            for (unsigned long y : ys)
                KT_EXPECT_TRUE(t, x + 0x8000 <= y || y + 0x8000 <= x);
        pcpu_free_vm_areas(more, 2);
    }
    pcpu_free_vm_areas(vms, 2);
    KT_EXPECT_TRUE(t, find_vm_area(reinterpret_cast<void *>(a0)) == nullptr);

    // Larger than the whole window: refused.
    const unsigned long big_off[] = {0};
    const size_t big_size[] = {0x20000000};
    KT_EXPECT_TRUE(t, pcpu_get_vm_areas(big_off, big_size, 1, PAGE_SIZE) == nullptr);
}

KTEST(percpu, chunks_in_vmalloc_space)
{
    // Fill the first chunk's dynamic area with the largest areas; the rest
    // come from new chunks mapped in vmalloc space.
    void *areas[8] = {};
    int n_vm = 0;
    for (auto &p : areas) {
        p = __alloc_percpu(32768, 8);
        KT_EXPECT_TRUE(t, p != nullptr);
        if (p && !in_first_chunk(p))
            n_vm++;
    }
    KT_EXPECT_TRUE(t, n_vm >= 7);
    for (void *p : areas) {
        if (!p || in_first_chunk(p))
            continue;
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
            if (!cpu_possible(cpu))
                continue;
            char *c = static_cast<char *>(per_cpu_ptr(p, cpu));
            // Cleared in every processor's copy, and each copy its own.
            KT_EXPECT_EQ(t, c[0] | c[32767], 0);
            c[0] = (char)(cpu + 1);
            c[32767] = (char)(cpu + 1);
            struct page *pg = vmalloc_to_page(c + 32767);
            KT_EXPECT_TRUE(t, pg != nullptr);
            if (pg)
                KT_EXPECT_EQ(t, per_cpu_ptr_to_phys(c + 32767),
                             ((phys_addr_t)page_to_pfn(pg) << PAGE_SHIFT) + ((unsigned long)(c + 32767) & ~PAGE_MASK));
        }
        if (cpu_possible(1))
            KT_EXPECT_EQ(t, *static_cast<char *>(per_cpu_ptr(p, 1)), 2);
    }
    // The first chunk's addresses convert through the linear mapping.
    KT_EXPECT_EQ(t, per_cpu_ptr_to_phys(per_cpu_ptr(&vm_event_states, 0)),
                 __pa(per_cpu_ptr(&vm_event_states, 0)));
    for (void *p : areas)
        free_percpu(p);
    // Freed room is handed out again, cleared, small areas included.
    char *s = static_cast<char *>(__alloc_percpu(40, 4));
    KT_EXPECT_TRUE(t, s != nullptr);
    if (s) {
        KT_EXPECT_EQ(t, *per_cpu_ptr(s, 0), 0);
        free_percpu(s);
    }
    // Surplus empty chunks go again with the balance work.
    flush_scheduled_work();
}

KTEST(slab, reaper_runs_on_every_online_cpu)
{
    int cpu;
    for_each_online_cpu(cpu)
    {
        struct delayed_work *w = &per_cpu(slab_reap_work, cpu);
        KT_EXPECT_TRUE(t, w->work.func != nullptr);
        KT_EXPECT_TRUE(t, delayed_work_pending(w));
    }
    if (!cpu_possible(1))
        return;
    // Down: the reaper stops; up again: it restarts.
    KT_EXPECT_EQ(t, cpu_down(1), 0);
    KT_EXPECT_TRUE(t, per_cpu(slab_reap_work, 1).work.func == nullptr);
    KT_EXPECT_TRUE(t, !delayed_work_pending(&per_cpu(slab_reap_work, 1)));
    KT_EXPECT_EQ(t, cpu_up(1), 0);
    KT_EXPECT_TRUE(t, per_cpu(slab_reap_work, 1).work.func != nullptr);
    KT_EXPECT_TRUE(t, delayed_work_pending(&per_cpu(slab_reap_work, 1)));
}

namespace {

struct remote_objs {
    struct kmem_cache *cache;
    void *objs[20];
};

void alloc_free_here(void *arg)
{
    auto *r = static_cast<remote_objs *>(arg);
    for (auto &o : r->objs)
        o = kmem_cache_alloc(r->cache, GFP_ATOMIC);
    for (auto &o : r->objs)
        if (o)
            kmem_cache_free(r->cache, o);
}

struct remote_pages {
    struct page *pages[8];
};

void pages_here(void *arg)
{
    auto *r = static_cast<remote_pages *>(arg);
    for (auto &p : r->pages)
        p = alloc_pages(GFP_ATOMIC, 0);
    for (auto &p : r->pages)
        if (p)
            __free_pages(p, 0);
}

}  // namespace

KTEST(slab, shrink_drains_other_processors_arrays)
{
    if (!cpu_online(1))
        return;
    remote_objs r{};
    r.cache = kmem_cache_create("ktest_remote", 200, 0, 0, nullptr);
    KT_EXPECT_TRUE(t, r.cache != nullptr);
    if (!r.cache)
        return;
    // Objects freed on processor 1 wait in its array.
    KT_EXPECT_EQ(t, smp_call_function_single(1, alloc_free_here, &r, 1), 0);
    KT_EXPECT_TRUE(t, per_cpu_ptr(r.cache->cpu_cache, 1)->avail > 0);
    kmem_cache_shrink(r.cache);
    KT_EXPECT_EQ(t, per_cpu_ptr(r.cache->cpu_cache, 1)->avail, 0);
    struct kmem_cache_node *n = r.cache->node[0];
    KT_EXPECT_TRUE(t, list_empty(&n->slabs_full) && list_empty(&n->slabs_partial) &&
                          list_empty(&n->slabs_free));
    kmem_cache_destroy(r.cache);
}

KTEST(page_alloc, drain_all_pages_reaches_every_processor)
{
    if (!cpu_online(1))
        return;
    struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
    remote_pages r{};
    KT_EXPECT_EQ(t, smp_call_function_single(1, pages_here, &r, 1), 0);
    KT_EXPECT_TRUE(t, per_cpu_ptr(zone->pageset, 1)->pcp.count > 0);
    drain_all_pages(nullptr);
    KT_EXPECT_EQ(t, per_cpu_ptr(zone->pageset, 1)->pcp.count, 0);
    KT_EXPECT_EQ(t, per_cpu_ptr(zone->pageset, 0)->pcp.count, 0);
}

namespace {

struct vfree_call {
    void *addr;
    bool in_irq;
};

void vfree_here(void *arg)
{
    auto *c = static_cast<vfree_call *>(arg);
    c->in_irq = in_interrupt();
    vfree(c->addr);
}

}  // namespace

KTEST(vmalloc, vfree_from_interrupt_is_deferred_to_work)
{
    if (!cpu_online(1))
        return;
    vfree_call c{vmalloc(3 * PAGE_SIZE), false};
    KT_EXPECT_TRUE(t, c.addr != nullptr);
    if (!c.addr)
        return;
    memset(c.addr, 0x5a, 3 * PAGE_SIZE);
    KT_EXPECT_EQ(t, smp_call_function_single(1, vfree_here, &c, 1), 0);
    KT_EXPECT_TRUE(t, c.in_irq);
    // The work item frees it in task context.
    flush_scheduled_work();
    KT_EXPECT_TRUE(t, find_vm_area(c.addr) == nullptr);
}

KTEST(memblock, sizes_and_late_allocations)
{
    // All of memory lies below the last frame; half of it below its middle.
    phys_addr_t all = memblock_mem_size(~0UL >> PAGE_SHIFT);
    KT_EXPECT_EQ(t, all, memblock_phys_mem_size());
    KT_EXPECT_EQ(t, memblock_mem_size(PFN_DOWN(memblock_start_of_DRAM()) + 16), 16 * PAGE_SIZE);
    phys_addr_t where = 0;
    phys_addr_t size = get_allocated_memblock_reserved_regions_info(&where);
    KT_EXPECT_TRUE(t, size == 0 || (size % PAGE_SIZE == 0 && where != 0));
    // Once slab works the zeroed allocation comes from it.
    char *p = static_cast<char *>(memblock_virt_alloc_try_nid_nopanic(100, 0, 0, ~0UL, NUMA_NO_NODE));
    KT_EXPECT_TRUE(t, p != nullptr && !is_vmalloc_addr(p));
    if (p) {
        char zero[100] = {};
        KT_EXPECT_MEMEQ(t, p, zero, 100);
        kfree(p);
    }
}

KTEST(page_alloc, exact_node_allocations_and_meminfo)
{
    long before = (long)global_page_state(NR_FREE_PAGES);
    // Five pages out of an order-3 block; the other three go back at once.
    char *p = static_cast<char *>(alloc_pages_exact_nid(0, 4 * PAGE_SIZE + 1, GFP_KERNEL));
    KT_EXPECT_TRUE(t, p != nullptr);
    if (p) {
        memset(p, 0x5a, 5 * PAGE_SIZE);
        KT_EXPECT_TRUE(t, page_count(virt_to_page(p + 5 * PAGE_SIZE)) == 0);  // given back
        free_pages_exact(p, 4 * PAGE_SIZE + 1);
    }
    drain_all_pages(nullptr);
    KT_EXPECT_TRUE(t, (long)global_page_state(NR_FREE_PAGES) >= before - 8);

    struct sysinfo si = {};
    si_meminfo(&si);
    KT_EXPECT_EQ(t, si.totalram, totalram_pages);
    KT_EXPECT_TRUE(t, si.freeram > 0 && si.freeram <= si.totalram);
    KT_EXPECT_EQ(t, si.mem_unit, PAGE_SIZE);
    KT_EXPECT_EQ(t, si.totalhigh, 0);
}
