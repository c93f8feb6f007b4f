// Folding of the per-CPU counter differentials (a work item per processor
// and a shepherd that restarts idle ones), processor hotplug of the
// statistics, and the text files /proc/vmstat, /proc/zoneinfo,
// /proc/buddyinfo and /proc/pagetypeinfo.
#include <asm/page.h>
#include <vexlo/bitops.h>
#include <vexlo/cpu.h>
#include <vexlo/cpumask.h>
#include <vexlo/err.h>
#include <vexlo/errno.h>
#include <vexlo/fs.h>
#include <vexlo/init.h>
#include <vexlo/mm.h>
#include <vexlo/notifier.h>
#include <vexlo/percpu.h>
#include <vexlo/proc_fs.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/slab.h>
#include <vexlo/spinlock.h>
#include <vexlo/string.h>
#include <vexlo/timer.h>
#include <vexlo/vmstat.h>
#include <vexlo/workqueue.h>
#include "internal.h"

extern "C" {
// Writeback's thresholds; zero until writeback is linked in.
__weak void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);

// Names of the 33 zone items, the two writeback thresholds and the 39
// events, in the order /proc/vmstat prints them.
const char *const vmstat_text[] = {
    "nr_free_pages", "nr_alloc_batch", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file",
    "nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages",
    "nr_dirty", "nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages",
    "nr_kernel_stack", "nr_unstable", "nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
    "nr_writeback_temp", "nr_isolated_anon", "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written",
    "nr_pages_scanned", "workingset_refault", "workingset_activate", "workingset_nodereclaim",
    "nr_anon_transparent_hugepages", "nr_free_cma",
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "pgfree", "pgactivate",
    "pgdeactivate", "pgfault", "pgmajfault", "pgrefill_normal", "pgrefill_movable", "pgsteal_kswapd_normal",
    "pgsteal_kswapd_movable", "pgsteal_direct_normal", "pgsteal_direct_movable", "pgscan_kswapd_normal",
    "pgscan_kswapd_movable", "pgscan_direct_normal", "pgscan_direct_movable", "pgscan_direct_throttle",
    "pginodesteal", "slabs_scanned", "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly",
    "kswapd_high_wmark_hit_quickly", "pageoutrun", "allocstall", "pgrotated", "drop_pagecache", "drop_slab",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued",
    "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS);

int sysctl_stat_interval = 1000;  // jiffies between folds
DEFINE_PER_CPU(struct delayed_work, vmstat_work);
struct cpumask cpu_stat_off;  // processors whose work is idle; the shepherd watches them
}

namespace {

constexpr int kVmstatItems = NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS;
struct delayed_work shepherd;

bool stat_off_test_and_clear(unsigned int cpu)
{
    unsigned long bit = 1UL << cpu;
    return __atomic_fetch_and(&cpu_stat_off.bits[0], ~bit, __ATOMIC_SEQ_CST) & bit;
}

void stat_off_set(unsigned int cpu) { __atomic_fetch_or(&cpu_stat_off.bits[0], 1UL << cpu, __ATOMIC_SEQ_CST); }

void stat_off_clear(unsigned int cpu) { __atomic_fetch_and(&cpu_stat_off.bits[0], ~(1UL << cpu), __ATOMIC_SEQ_CST); }

void vmstat_shepherd(struct work_struct *w);

}  // namespace

extern "C" {

int fold_diff(int *diff)
{
    int changes = 0;
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        if (diff[i]) {
            atomic_add(diff[i], &vm_stat[i]);
            changes++;
        }
    }
    return changes;
}

// Folds this processor's differentials into the zone and global counters;
// the number of global counters changed.
int refresh_cpu_vm_stats(void)
{
    int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            unsigned long flags;
            local_irq_save(flags);
            s8 *p = &this_cpu_ptr(zone->pageset)->vm_stat_diff[i];
            int v = *p;
            *p = 0;
            local_irq_restore(flags);
            if (v) {
                atomic_add(v, &zone->vm_stat[i]);
                global_diff[i] += v;
            }
        }
        cond_resched();
    }
    return fold_diff(global_diff);
}

void vmstat_update(struct work_struct *w)
{
    if (refresh_cpu_vm_stats())
        queue_delayed_work_on(smp_processor_id(), system_wq, this_cpu_ptr(&vmstat_work),
                              round_jiffies_relative((unsigned long)sysctl_stat_interval));
    else
        stat_off_set(smp_processor_id());  // idle until the shepherd sees work
}

void all_vm_events(unsigned long *ret)
{
    get_online_cpus();
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        struct vm_event_state *s = &per_cpu(vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += s->event[i];
    }
    put_online_cpus();
}

}  // extern "C"

namespace {

bool need_update(unsigned int cpu)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        const s8 *d = per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff;
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            if (d[i])
                return true;
    }
    return false;
}

void vmstat_shepherd(struct work_struct *w)
{
    get_online_cpus();
    unsigned int cpu;
    for_each_cpu(cpu, &cpu_stat_off)
    {
        if (need_update(cpu) && stat_off_test_and_clear(cpu))
            queue_delayed_work_on((int)cpu, system_wq, &per_cpu(vmstat_work, cpu), 0);
    }
    put_online_cpus();
    schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

int vmstat_cpuup_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    switch (action & ~CPU_TASKS_FROZEN) {
    case CPU_ONLINE:
        refresh_zone_stat_thresholds();
        stat_off_set(cpu);
        break;
    case CPU_DOWN_PREPARE:
        cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
        stat_off_clear(cpu);
        break;
    case CPU_DOWN_FAILED:
        stat_off_set(cpu);
        break;
    case CPU_DEAD:
        refresh_zone_stat_thresholds();
        break;
    }
    return NOTIFY_OK;
}

struct notifier_block vmstat_notifier = {.notifier_call = vmstat_cpuup_callback};

// ---------------------------------------------------------------- /proc/vmstat

void *vmstat_start(struct seq_file *m, loff_t *pos)
{
    if (*pos >= kVmstatItems)
        return nullptr;
    auto *v = static_cast<unsigned long *>(kmalloc(kVmstatItems * sizeof(unsigned long), GFP_MASK_KERNEL));
    m->private_ = v;
    if (!v)
        return ERR_PTR(-ENOMEM);
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        v[i] = global_page_state(static_cast<enum zone_stat_item>(i));
    unsigned long background = 0, dirty = 0;
    if (global_dirty_limits)
        global_dirty_limits(&background, &dirty);
    v[NR_VM_ZONE_STAT_ITEMS] = dirty;
    v[NR_VM_ZONE_STAT_ITEMS + 1] = background;
    unsigned long *events = v + NR_VM_ZONE_STAT_ITEMS + 2;
    all_vm_events(events);
    // Block submission counts 512-byte sectors; the file shows KB.
    events[PGPGIN] /= 2;
    events[PGPGOUT] /= 2;
    return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *arg, loff_t *pos)
{
    (*pos)++;
    if (*pos >= kVmstatItems)
        return nullptr;
    return static_cast<unsigned long *>(m->private_) + *pos;
}

int vmstat_show(struct seq_file *m, void *arg)
{
    auto *l = static_cast<unsigned long *>(arg);
    long off = l - static_cast<unsigned long *>(m->private_);
    seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
    return 0;
}

void vmstat_stop(struct seq_file *m, void *arg)
{
    kfree(m->private_);
    m->private_ = nullptr;
}

const struct seq_operations vmstat_op = {
    .start = vmstat_start, .stop = vmstat_stop, .next = vmstat_next, .show = vmstat_show};

int vmstat_open(struct inode *inode, struct file *file) { return seq_open(file, &vmstat_op); }

const struct file_operations proc_vmstat_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = vmstat_open, .release = seq_release};

// ---------------------------------------------------------------- zone files

// One node: position 0 is it, anything further ends the walk.
void *frag_start(struct seq_file *m, loff_t *pos) { return *pos == 0 ? &contig_page_data : nullptr; }
void *frag_next(struct seq_file *m, void *arg, loff_t *pos)
{
    (*pos)++;
    return nullptr;
}
void frag_stop(struct seq_file *m, void *arg) {}

// Runs print for each populated zone of the node with its lock held.
template <typename F> void walk_zones_in_node(struct pglist_data *pgdat, F print)
{
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!zone->present_pages)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        print(zone);
        spin_unlock_irqrestore(&zone->lock, flags);
    }
}

unsigned long zone_counter(struct zone *zone, int item)
{
    long x = atomic_read(&zone->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

int zoneinfo_show(struct seq_file *m, void *arg)
{
    auto *pgdat = static_cast<struct pglist_data *>(arg);
    walk_zones_in_node(pgdat, [&](struct zone *zone) {
        seq_printf(m, "Node %d, zone %8s", 0, zone->name);
        seq_printf(m,
                   "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu\n"
                   "        scanned  %lu\n        spanned  %lu\n        present  %lu\n        managed  %lu",
                   zone_counter(zone, NR_FREE_PAGES), min_wmark_pages(zone), low_wmark_pages(zone),
                   high_wmark_pages(zone), zone_counter(zone, NR_PAGES_SCANNED), zone->spanned_pages,
                   zone->present_pages, zone->managed_pages);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            seq_printf(m, "\n    %-12s %lu", vmstat_text[i], zone_counter(zone, i));
        seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
        for (int i = 1; i < MAX_NR_ZONES; i++)
            seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
        seq_printf(m, ")\n  pagesets");
        unsigned int cpu;
        for_each_online_cpu(cpu)
        {
            struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
            seq_printf(m, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i",
                       (int)cpu, p->pcp.count, p->pcp.high, p->pcp.batch);
            seq_printf(m, "\n  vm stats threshold: %d", p->stat_threshold);
        }
        seq_printf(m, "\n  all_unreclaimable: %u\n  start_pfn:         %lu\n  inactive_ratio:    %u",
                   !zone_reclaimable(zone), zone->zone_start_pfn, zone->inactive_ratio);
        seq_putc(m, '\n');
    });
    return 0;
}

int frag_show(struct seq_file *m, void *arg)
{
    auto *pgdat = static_cast<struct pglist_data *>(arg);
    walk_zones_in_node(pgdat, [&](struct zone *zone) {
        seq_printf(m, "Node %d, zone %8s ", 0, zone->name);
        for (int order = 0; order < MAX_ORDER; order++)
            seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
        seq_putc(m, '\n');
    });
    return 0;
}

int pagetypeinfo_show(struct seq_file *m, void *arg)
{
    auto *pgdat = static_cast<struct pglist_data *>(arg);
    seq_printf(m, "Page block order: %d\n", pageblock_order);
    seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
    seq_putc(m, '\n');
    seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
    for (int order = 0; order < MAX_ORDER; order++)
        seq_printf(m, "%6d ", order);
    seq_putc(m, '\n');
    walk_zones_in_node(pgdat, [&](struct zone *zone) {
        for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
            seq_printf(m, "Node %4d, zone %8s, type %12s ", 0, zone->name, migratetype_names[mtype]);
            for (int order = 0; order < MAX_ORDER; order++) {
                unsigned long freecount = 0;
                struct list_head *curr;
                list_for_each(curr, &zone->free_area[order].free_list[mtype]) freecount++;
                seq_printf(m, "%6lu ", freecount);
            }
            seq_putc(m, '\n');
        }
    });
    seq_printf(m, "\n%-23s", "Number of blocks type ");
    for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++)
        seq_printf(m, "%12s ", migratetype_names[mtype]);
    seq_putc(m, '\n');
    walk_zones_in_node(pgdat, [&](struct zone *zone) {
        unsigned long count[MIGRATE_TYPES] = {};
        unsigned long end_pfn = zone->zone_start_pfn + zone->spanned_pages;
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
            if (!pfn_valid(pfn))
                continue;
            int mtype = get_pageblock_migratetype(pfn_to_page(pfn));
            if (mtype >= 0 && mtype < MIGRATE_TYPES)
                count[mtype]++;
        }
        seq_printf(m, "Node %d, zone %8s ", 0, zone->name);
        for (unsigned long c : count)
            seq_printf(m, "%12lu ", c);
        seq_putc(m, '\n');
    });
    return 0;
}

const struct seq_operations zoneinfo_op = {
    .start = frag_start, .stop = frag_stop, .next = frag_next, .show = zoneinfo_show};
const struct seq_operations fragmentation_op = {
    .start = frag_start, .stop = frag_stop, .next = frag_next, .show = frag_show};
const struct seq_operations pagetypeinfo_op = {
    .start = frag_start, .stop = frag_stop, .next = frag_next, .show = pagetypeinfo_show};

int zoneinfo_open(struct inode *inode, struct file *file) { return seq_open(file, &zoneinfo_op); }
int fragmentation_open(struct inode *inode, struct file *file) { return seq_open(file, &fragmentation_op); }
int pagetypeinfo_open(struct inode *inode, struct file *file) { return seq_open(file, &pagetypeinfo_op); }

const struct file_operations proc_zoneinfo_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = zoneinfo_open, .release = seq_release};
const struct file_operations fragmentation_file_operations = {
    .llseek = seq_lseek, .read = seq_read, .open = fragmentation_open, .release = seq_release};
const struct file_operations pagetypeinfo_file_ops = {
    .llseek = seq_lseek, .read = seq_read, .open = pagetypeinfo_open, .release = seq_release};

}  // namespace

extern "C" int __init setup_vmstat(void)
{
    cpu_maps_update_begin();
    __register_cpu_notifier(&vmstat_notifier);
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
        if (cpu_possible(cpu))
            INIT_DELAYED_WORK(&per_cpu(vmstat_work, cpu), vmstat_update);
    // Every processor starts with its work idle; the shepherd wakes it.
    cpu_stat_off.bits[0] = __cpu_online_mask.bits[0];
    INIT_DELAYED_WORK(&shepherd, vmstat_shepherd);
    schedule_delayed_work(&shepherd, round_jiffies_relative((unsigned long)sysctl_stat_interval));
    cpu_maps_update_done();

    proc_create("buddyinfo", 0444, nullptr, &fragmentation_file_operations);
    proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_ops);
    proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
    proc_create("zoneinfo", 0444, nullptr, &proc_zoneinfo_file_operations);
    return 0;
}
device_initcall(setup_vmstat);
