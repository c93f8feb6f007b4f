// Zone counters and VM events. A zone counter lives once per zone and once
// globally; updates collect in the running CPU's signed 8-bit differential
// and are folded in atomically once they pass the CPU's threshold.
#include <asm/page.h>
#include <vexlo/bitops.h>
#include <vexlo/cpumask.h>
#include <vexlo/mm.h>
#include <vexlo/vmstat.h>

extern "C" {

atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
    zone_stat_diff_add(zone, item, delta);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta)
{
    unsigned long flags;
    local_irq_save(flags);
    __mod_zone_page_state(zone, item, delta);
    local_irq_restore(flags);
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    s8 *p = pcp->vm_stat_diff + item;
    s8 v = (s8)(*p + 1);
    s8 t = pcp->stat_threshold;
    if (v > t) {
        s8 overstep = (s8)(t >> 1);
        zone_page_state_add(v + overstep, zone, item);
        *p = (s8)-overstep;
    } else {
        *p = v;
    }
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    s8 *p = pcp->vm_stat_diff + item;
    s8 v = (s8)(*p - 1);
    s8 t = pcp->stat_threshold;
    if (v < -t) {
        s8 overstep = (s8)(t >> 1);
        zone_page_state_add(v - overstep, zone, item);
        *p = overstep;
    } else {
        *p = v;
    }
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        if (pset->vm_stat_diff[i]) {
            int v = pset->vm_stat_diff[i];
            pset->vm_stat_diff[i] = 0;
            atomic_add(v, &zone->vm_stat[i]);
            atomic_add(v, &vm_stat[i]);
        }
    }
}

// A dead processor's events move to the current one's counts.
void vm_events_fold_cpu(int cpu)
{
    struct vm_event_state *fold_state = &per_cpu(vm_event_states, cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        unsigned long flags;
        local_irq_save(flags);
        this_cpu_ptr(&vm_event_states)->event[i] += fold_state->event[i];
        local_irq_restore(flags);
        fold_state->event[i] = 0;
    }
}

// A dead processor's counter differentials go into the zone and global
// counters; nobody else writes them any more.
void cpu_vm_stats_fold(int cpu)
{
    int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            if (p->vm_stat_diff[i]) {
                int v = p->vm_stat_diff[i];
                p->vm_stat_diff[i] = 0;
                atomic_add(v, &zone->vm_stat[i]);
                global_diff[i] += v;
            }
        }
    }
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (global_diff[i])
            atomic_add(global_diff[i], &vm_stat[i]);
}

unsigned long zone_counter_snapshot(struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_read(&zone->vm_stat[item]);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_online(cpu))
            x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
    return x < 0 ? 0 : (unsigned long)x;
}

unsigned long sum_vm_event(enum vm_event_item item)
{
    unsigned long sum = 0;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_online(cpu))
            sum += per_cpu(vm_event_states, cpu).event[item];
    return sum;
}

}  // extern "C"

extern "C" {

// Up to 125 updates collect per processor before they are folded in: more
// with more processors and larger zones.
int calculate_normal_threshold(struct zone *zone)
{
    int cpus = fls(hweight32(__cpu_online_mask.bits[0]));
    int mem = (int)(zone->managed_pages >> (27 - PAGE_SHIFT));
    int threshold = 2 * cpus * (1 + fls((unsigned)mem));
    return threshold > 125 ? 125 : threshold;
}

int calculate_pressure_threshold(struct zone *zone)
{
    int cpus = (int)hweight32(__cpu_online_mask.bits[0]);
    long t = (long)(low_wmark_pages(zone) - min_wmark_pages(zone)) / (cpus ? cpus : 1);
    if (t < 1)
        t = 1;
    return t > 125 ? 125 : (int)t;
}

void refresh_zone_stat_thresholds(void)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        int threshold = calculate_normal_threshold(zone);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
            if (cpu_online(cpu))
                per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
        unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
        unsigned long max_drift = hweight32(__cpu_online_mask.bits[0]) * (unsigned)threshold;
        if (max_drift > tolerate_drift)
            zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
    }
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    mod_zone_page_state(page_zone(page), item, 1);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    mod_zone_page_state(page_zone(page), item, -1);
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __inc_zone_state(page_zone(page), item);
}

void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
    __dec_zone_state(page_zone(page), item);
}

}  // extern "C"
