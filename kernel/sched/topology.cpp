// Scheduling domains: for each processor a chain of domains from its
// closest neighbours up to the whole machine, each split into groups, and
// root domains that tie processors into one balancing world. Built at
// start-up and rebuilt on hotplug, always under sched_domains_mutex.
#include <vexlo/bug.h>
#include <vexlo/cpu.h>
#include <vexlo/notifier.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/jiffies.h>
#include <vexlo/kstrtox.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

#include "sched.h"
#include "topology.h"

namespace {

inline unsigned int mask_weight(const struct cpumask *m) { return __builtin_popcountl(m->bits[0]); }
inline bool mask_equal(const struct cpumask *a, const struct cpumask *b) { return a->bits[0] == b->bits[0]; }
inline bool mask_subset(const struct cpumask *a, const struct cpumask *b) { return !(a->bits[0] & ~b->bits[0]); }
inline int mask_first(const struct cpumask *m) { return m->bits[0] ? __builtin_ctzl(m->bits[0]) : nr_cpu_ids; }

// Single-word masks: walk the set bits in order.
#define for_each_mask_cpu(i, m) \
    for (int i = 0; i < NR_CPUS; i++) \
        if (((m)->bits[0] >> i) & 1)

struct cpumask fallback_doms;
struct cpumask *doms_cur;
struct sched_domain_attr *dattr_cur;
int ndoms_cur;

constexpr int kAllowedTopologyFlags =
    SD_SHARE_CPUCAPACITY | SD_SHARE_POWERDOMAIN | SD_SHARE_PKG_RESOURCES | SD_ASYM_PACKING | SD_NUMA;

struct sched_domain_topology_level default_topology[] = {
    {cpu_cpu_mask, nullptr, 0, 0, {}},
    {nullptr, nullptr, 0, 0, {}},
};

#define for_each_sd_topology(tl) for (struct sched_domain_topology_level *tl = sched_domain_topology; tl->mask; tl++)

// ---- Root domains ----

int init_rootdomain(struct root_domain *rd)
{
    memset(rd, 0, sizeof(*rd));
    init_dl_bw(&rd->dl_bw);
    if (cpudl_init(&rd->cpudl))
        return -ENOMEM;
    if (cpupri_init(&rd->cpupri)) {
        cpudl_cleanup(&rd->cpudl);
        return -ENOMEM;
    }
    return 0;
}

struct root_domain *alloc_rootdomain()
{
    auto *rd = static_cast<struct root_domain *>(kmalloc(sizeof(struct root_domain), GFP_KERNEL));
    if (!rd)
        return nullptr;
    if (init_rootdomain(rd)) {
        kfree(rd);
        return nullptr;
    }
    return rd;
}

void free_rootdomain(struct rcu_head *rcu)
{
    struct root_domain *rd = container_of(rcu, struct root_domain, rcu);
    cpupri_cleanup(&rd->cpupri);
    cpudl_cleanup(&rd->cpudl);
    kfree(rd);
}

// ---- Freeing domains ----

void free_sched_groups(struct sched_group *sg, int free_sgc)
{
    if (!sg)
        return;
    struct sched_group *first = sg;
    do {
        struct sched_group *tmp = sg->next;
        if (free_sgc && atomic_dec_and_test(&sg->sgc->ref))
            kfree(sg->sgc);
        kfree(sg);
        sg = tmp;
    } while (sg != first);
}

void free_sched_domain(struct rcu_head *rcu)
{
    struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);
    if (sd->flags & SD_OVERLAP) {
        free_sched_groups(sd->groups, 1);
    } else if (atomic_dec_and_test(&sd->groups->ref)) {
        kfree(sd->groups->sgc);
        kfree(sd->groups);
    }
    kfree(sd);
}

void destroy_sched_domain(struct sched_domain *sd, int) { call_rcu_sched(&sd->rcu, free_sched_domain); }

void destroy_sched_domains(struct sched_domain *sd, int cpu)
{
    for (; sd; sd = sd->parent)
        destroy_sched_domain(sd, cpu);
}

// ---- Degenerate domains ----

int sd_degenerate(struct sched_domain *sd)
{
    if (mask_weight(sched_domain_span(sd)) == 1)
        return 1;
    if (sd->flags & (SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK_ | SD_BALANCE_EXEC_ |
                     SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_SHARE_POWERDOMAIN)) {
        if (sd->groups != sd->groups->next)
            return 0;
    }
    if (sd->flags & SD_WAKE_AFFINE)
        return 0;
    return 1;
}

int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
    unsigned long cflags = sd->flags, pflags = parent->flags;
    if (sd_degenerate(parent))
        return 1;
    if (!mask_equal(sched_domain_span(sd), sched_domain_span(parent)))
        return 0;
    // With a single group, balancing flags of the parent add nothing.
    if (parent->groups == parent->groups->next) {
        pflags &= ~(SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_FORK_ | SD_BALANCE_EXEC_ |
                    SD_SHARE_CPUCAPACITY | SD_SHARE_PKG_RESOURCES | SD_PREFER_SIBLING | SD_SHARE_POWERDOMAIN |
                    SD_SERIALIZE);
    }
    if (~cflags & pflags)
        return 0;
    return 1;
}

struct sched_domain *highest_flag_domain(int cpu, int flag)
{
    struct sched_domain *hsd = nullptr;
    for (struct sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent) {
        if (!(sd->flags & flag))
            break;
        hsd = sd;
    }
    return hsd;
}

struct sched_domain *lowest_flag_domain(int cpu, int flag)
{
    for (struct sched_domain *sd = cpu_rq(cpu)->sd; sd; sd = sd->parent)
        if (sd->flags & flag)
            return sd;
    return nullptr;
}

// The per-processor shortcuts into the new chain.
void update_top_cache_domain(int cpu)
{
    struct sched_domain *sd = highest_flag_domain(cpu, SD_SHARE_PKG_RESOURCES);
    int id = cpu, size = 1;
    struct sched_domain *busy = nullptr;
    if (sd) {
        id = mask_first(sched_domain_span(sd));
        size = mask_weight(sched_domain_span(sd));
        busy = sd->parent;
    }
    WRITE_ONCE(sd_busy[cpu], busy);
    WRITE_ONCE(sd_llc[cpu], sd);
    sd_llc_size[cpu] = size;
    sd_llc_id[cpu] = id;
    WRITE_ONCE(sd_numa[cpu], lowest_flag_domain(cpu, SD_NUMA));
    WRITE_ONCE(sd_asym[cpu], highest_flag_domain(cpu, SD_ASYM_PACKING));
}

// ---- Building ----

int sd_topology_flags(struct sched_domain_topology_level *tl)
{
    if (!tl->sd_flags)
        return 0;
    int flags = tl->sd_flags();
    if (flags & ~kAllowedTopologyFlags) {
        WARN_ONCE(1, "wrong sd_flags in topology description\n");
        flags &= kAllowedTopologyFlags;
    }
    return flags;
}

void set_domain_attribute(struct sched_domain *sd, struct sched_domain_attr *attr)
{
    int request;
    if (!attr || attr->relax_domain_level < 0)
        request = default_relax_domain_level;
    else
        request = attr->relax_domain_level;
    if (request < 0)
        return;
    if (request < sd->level)
        sd->flags &= ~(SD_BALANCE_WAKE_ | SD_BALANCE_NEWIDLE);
    else
        sd->flags |= (SD_BALANCE_WAKE_ | SD_BALANCE_NEWIDLE);
}

struct sched_domain *sd_init(struct sched_domain_topology_level *tl, int cpu)
{
    struct sched_domain *sd = tl->data.sd[cpu];
    int sd_weight = mask_weight(tl->mask(cpu));
    int flags = sd_topology_flags(tl);

    memset(sd, 0, sizeof(*sd));
    sd->min_interval = sd_weight;
    sd->max_interval = 2 * sd_weight;
    sd->busy_factor = 32;
    sd->imbalance_pct = 125;
    sd->flags = SD_LOAD_BALANCE | SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC_ | SD_BALANCE_FORK_ | SD_WAKE_AFFINE | flags;
    sd->last_balance = jiffies;
    sd->balance_interval = sd_weight;
    sd->next_decay_max_lb_cost = jiffies;

    if (sd->flags & SD_SHARE_CPUCAPACITY) {
        sd->flags |= SD_PREFER_SIBLING;
        sd->imbalance_pct = 110;
        sd->smt_gain = 1178;
    } else if (sd->flags & SD_SHARE_PKG_RESOURCES) {
        sd->imbalance_pct = 117;
        sd->cache_nice_tries = 1;
        sd->busy_idx = 2;
    } else {
        sd->flags |= SD_PREFER_SIBLING;
        sd->cache_nice_tries = 1;
        sd->busy_idx = 2;
        sd->idle_idx = 1;
    }
    sd->private_ = &tl->data;
    return sd;
}

struct sched_domain *build_sched_domain(struct sched_domain_topology_level *tl, const struct cpumask *cpu_map,
                                        struct sched_domain_attr *attr, struct sched_domain *child, int cpu)
{
    struct sched_domain *sd = sd_init(tl, cpu);
    sd->span.bits[0] = tl->mask(cpu)->bits[0] & cpu_map->bits[0];
    if (child) {
        sd->level = child->level + 1;
        if (sd->level > sched_domain_level_max)
            sched_domain_level_max = sd->level;
        child->parent = sd;
        sd->child = child;
        if (!mask_subset(sched_domain_span(child), sched_domain_span(sd))) {
            printk(KERN_ERR "BUG: arch topology borken\n");
            sd->span.bits[0] |= child->span.bits[0];
        }
    }
    set_domain_attribute(sd, attr);
    return sd;
}

// The processor whose group a processor belongs to at this domain: the
// first processor of its child's span, or itself at the bottom.
int group_cpu_of(struct sched_domain *sd, int cpu)
{
    return sd->child ? mask_first(sched_domain_span(sd->child)) : cpu;
}

int get_group(int cpu, struct sd_data *sdd, struct sched_group **sg, struct sched_domain *sd)
{
    cpu = group_cpu_of(sd, cpu);
    if (sg) {
        *sg = sdd->sg[cpu];
        (*sg)->sgc = sdd->sgc[cpu];
        atomic_set(&(*sg)->sgc->ref, 1);
    }
    return cpu;
}

void build_sched_groups(struct sched_domain *sd, int cpu)
{
    auto *sdd = static_cast<struct sd_data *>(sd->private_);
    const struct cpumask *span = sched_domain_span(sd);
    get_group(cpu, sdd, &sd->groups, sd);
    atomic_inc(&sd->groups->ref);
    if (cpu != mask_first(span))
        return;

    struct cpumask covered = {};
    struct sched_group *first = nullptr, *last = nullptr;
    for_each_mask_cpu(i, span) {
        if ((covered.bits[0] >> i) & 1)
            continue;
        struct sched_group *sg;
        int group = get_group(i, sdd, &sg, sd);
        sg->cpumask.bits[0] = 0;
        sg->sgc->cpumask.bits[0] = ~0ul;  // every processor may balance for it
        for_each_mask_cpu(j, span) {
            if (group_cpu_of(sd, j) != group)
                continue;
            covered.bits[0] |= 1ul << j;
            sg->cpumask.bits[0] |= 1ul << j;
        }
        if (!first)
            first = sg;
        if (last)
            last->next = sg;
        last = sg;
    }
    last->next = first;
}

void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
    struct sched_group *sg = sd->groups;
    WARN_ON(!sg);
    if (!sg)
        return;
    do {
        sg->group_weight = mask_weight(&sg->cpumask);
        sg = sg->next;
    } while (sg != sd->groups);
    if (cpu != group_balance_cpu(sg))
        return;
    update_group_capacity(sd, cpu);
    atomic_set(&sg->sgc->nr_busy_cpus, sg->group_weight);
}

// Keeps the construction objects this domain uses out of the final free.
void claim_allocations(int cpu, struct sched_domain *sd)
{
    auto *sdd = static_cast<struct sd_data *>(sd->private_);
    WARN_ON_ONCE(sdd->sd[cpu] != sd);
    sdd->sd[cpu] = nullptr;
    if (atomic_read(&sdd->sg[cpu]->ref))
        sdd->sg[cpu] = nullptr;
    if (atomic_read(&sdd->sgc[cpu]->ref))
        sdd->sgc[cpu] = nullptr;
}

void free_sched_data(const struct cpumask *cpu_map)
{
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        for_each_mask_cpu(j, cpu_map) {
            if (sdd->sd && sdd->sd[j]) {
                if (sdd->sd[j]->flags & SD_OVERLAP)
                    free_sched_groups(sdd->sd[j]->groups, 0);
                kfree(sdd->sd[j]);
            }
            if (sdd->sg)
                kfree(sdd->sg[j]);
            if (sdd->sgc)
                kfree(sdd->sgc[j]);
        }
        kfree(sdd->sd);
        sdd->sd = nullptr;
        kfree(sdd->sg);
        sdd->sg = nullptr;
        kfree(sdd->sgc);
        sdd->sgc = nullptr;
    }
}

int alloc_sched_data(const struct cpumask *cpu_map)
{
    for_each_sd_topology(tl) {
        struct sd_data *sdd = &tl->data;
        sdd->sd = static_cast<struct sched_domain **>(kzalloc(sizeof(void *) * NR_CPUS, GFP_KERNEL));
        sdd->sg = static_cast<struct sched_group **>(kzalloc(sizeof(void *) * NR_CPUS, GFP_KERNEL));
        sdd->sgc = static_cast<struct sched_group_capacity **>(kzalloc(sizeof(void *) * NR_CPUS, GFP_KERNEL));
        if (!sdd->sd || !sdd->sg || !sdd->sgc)
            return -ENOMEM;
        for_each_mask_cpu(j, cpu_map) {
            sdd->sd[j] = static_cast<struct sched_domain *>(kzalloc(sizeof(struct sched_domain), GFP_KERNEL));
            sdd->sg[j] = static_cast<struct sched_group *>(kzalloc(sizeof(struct sched_group), GFP_KERNEL));
            sdd->sgc[j] = static_cast<struct sched_group_capacity *>(
                kzalloc(sizeof(struct sched_group_capacity), GFP_KERNEL));
            if (!sdd->sd[j] || !sdd->sg[j] || !sdd->sgc[j])
                return -ENOMEM;
            sdd->sg[j]->next = sdd->sg[j];
        }
    }
    return 0;
}

bool dattrs_equal(struct sched_domain_attr *cur, int idx_cur, struct sched_domain_attr *n, int idx_new)
{
    static const struct sched_domain_attr tmp = {-1};
    if (!n && !cur)
        return true;
    return !memcmp(cur ? (cur + idx_cur) : &tmp, n ? (n + idx_new) : &tmp, sizeof(struct sched_domain_attr));
}

constexpr unsigned long CPU_ONLINE_FROZEN = CPU_ONLINE | CPU_TASKS_FROZEN;
constexpr unsigned long CPU_DOWN_FAILED_FROZEN = CPU_DOWN_FAILED | CPU_TASKS_FROZEN;
constexpr unsigned long CPU_DOWN_PREPARE_FROZEN = CPU_DOWN_PREPARE | CPU_TASKS_FROZEN;

int num_cpus_frozen;

// Rebuild with the processor that came (or failed to go) back.
int cpuset_cpu_active(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    switch (action) {
    case CPU_ONLINE_FROZEN:
    case CPU_DOWN_FAILED_FROZEN:
        num_cpus_frozen--;
        partition_sched_domains(1, nullptr, nullptr);
        return NOTIFY_OK;
    case CPU_ONLINE:
        partition_sched_domains(1, nullptr, nullptr);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

// Rebuild without the going processor, unless the deadline bandwidth
// admitted on its root domain would no longer fit.
int cpuset_cpu_inactive(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
    int cpu = (long)hcpu;
    switch (action) {
    case CPU_DOWN_PREPARE: {
        struct root_domain *rd = cpu_rq(cpu)->rd;
        bool overflow = false;
        if (rd) {
            unsigned long flags;
            raw_spin_lock_irqsave(&rd->dl_bw.lock, flags);
            u64 n = __builtin_popcountl(rd->span.bits[0] & cpu_active_mask->bits[0]);
            overflow = rd->dl_bw.bw != ~0ull && rd->dl_bw.bw * n < rd->dl_bw.total_bw;
            raw_spin_unlock_irqrestore(&rd->dl_bw.lock, flags);
        }
        if (overflow)
            return notifier_from_errno(-EBUSY);
        partition_sched_domains(1, nullptr, nullptr);
        return NOTIFY_OK;
    }
    case CPU_DOWN_PREPARE_FROZEN:
        num_cpus_frozen++;
        partition_sched_domains(1, nullptr, nullptr);
        return NOTIFY_OK;
    default:
        return NOTIFY_DONE;
    }
}

int sched_domains_numa_masks_update(struct notifier_block *, unsigned long, void *) { return 0; }

struct notifier_block cpuset_active_nb = {.notifier_call = cpuset_cpu_active, .next = nullptr, .priority = 2147483646};
struct notifier_block cpuset_inactive_nb = {
    .notifier_call = cpuset_cpu_inactive, .next = nullptr, .priority = -2147483647 - 1};
struct notifier_block numa_nb = {
    .notifier_call = sched_domains_numa_masks_update, .next = nullptr, .priority = 2147483647};

int setup_relax_domain_level(char *str)
{
    if (kstrtoint(str, 0, &default_relax_domain_level))
        printk(KERN_WARNING "Unable to set relax_domain_level\n");
    return 1;
}

}  // namespace

__setup("relax_domain_level=", setup_relax_domain_level);

extern "C" {

struct root_domain def_root_domain;
DEFINE_MUTEX(sched_domains_mutex);
struct sched_domain_topology_level *sched_domain_topology = default_topology;
struct sched_domain *sd_llc[NR_CPUS], *sd_busy[NR_CPUS], *sd_numa[NR_CPUS], *sd_asym[NR_CPUS];
int sd_llc_size[NR_CPUS], sd_llc_id[NR_CPUS];
int sched_domain_level_max;
int default_relax_domain_level = -1;

const struct cpumask *cpu_cpu_mask(int) { return cpu_online_mask; }
int arch_update_cpu_topology(void) { return 0; }

int group_balance_cpu(struct sched_group *sg)
{
    struct cpumask both = {{sg->cpumask.bits[0] & sg->sgc->cpumask.bits[0]}};
    return mask_first(&both);
}

bool cpus_share_cache(int this_cpu, int that_cpu) { return sd_llc_id[this_cpu] == sd_llc_id[that_cpu]; }

void init_defrootdomain(void)
{
    BUG_ON(init_rootdomain(&def_root_domain));
    atomic_set(&def_root_domain.refcount, 1);
}

void set_rq_online(struct rq *rq)
{
    if (rq->online)
        return;
    rq->rd->online.bits[0] |= 1ul << rq->cpu;
    rq->online = 1;
    for (const struct sched_class *c = sched_class_highest; c; c = c->next)
        if (c->rq_online)
            c->rq_online(rq);
}

void set_rq_offline(struct rq *rq)
{
    if (!rq->online)
        return;
    for (const struct sched_class *c = sched_class_highest; c; c = c->next)
        if (c->rq_offline)
            c->rq_offline(rq);
    rq->rd->online.bits[0] &= ~(1ul << rq->cpu);
    rq->online = 0;
}

void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
    struct root_domain *old_rd = nullptr;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (rq->rd) {
        old_rd = rq->rd;
        if (cpumask_test_cpu(rq->cpu, &old_rd->online))
            set_rq_offline(rq);
        old_rd->span.bits[0] &= ~(1ul << rq->cpu);
        // Still in use elsewhere: not ours to free.
        if (!atomic_dec_and_test(&old_rd->refcount))
            old_rd = nullptr;
    }
    atomic_inc(&rd->refcount);
    rq->rd = rd;
    rd->span.bits[0] |= 1ul << rq->cpu;
    if (cpumask_test_cpu(rq->cpu, cpu_active_mask))
        set_rq_online(rq);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    if (old_rd)
        call_rcu_sched(&old_rd->rcu, free_rootdomain);
}

void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    struct sched_domain *tmp;

    // Drop parents that add nothing.
    for (tmp = sd; tmp;) {
        struct sched_domain *parent = tmp->parent;
        if (!parent)
            break;
        if (sd_parent_degenerate(tmp, parent)) {
            tmp->parent = parent->parent;
            if (parent->parent)
                parent->parent->child = tmp;
            if (parent->flags & SD_PREFER_SIBLING)
                tmp->flags |= SD_PREFER_SIBLING;
            destroy_sched_domain(parent, cpu);
        } else {
            tmp = tmp->parent;
        }
    }
    if (sd && sd_degenerate(sd)) {
        tmp = sd;
        sd = sd->parent;
        destroy_sched_domain(tmp, cpu);
        if (sd)
            sd->child = nullptr;
    }

    rq_attach_root(rq, rd);
    tmp = rq->sd;
    rcu_assign_pointer(rq->sd, sd);
    destroy_sched_domains(tmp, cpu);
    update_top_cache_domain(cpu);
}

int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
    struct sched_domain *base[NR_CPUS] = {};
    struct root_domain *rd = nullptr;
    int ret = -ENOMEM;

    if (alloc_sched_data(cpu_map))
        goto out;
    rd = alloc_rootdomain();
    if (!rd)
        goto out;

    for_each_mask_cpu(i, cpu_map) {
        struct sched_domain *sd = nullptr;
        for_each_sd_topology(tl) {
            sd = build_sched_domain(tl, cpu_map, attr, sd, i);
            if (tl == sched_domain_topology)
                base[i] = sd;
            if (tl->flags & SDTL_OVERLAP)
                sd->flags |= SD_OVERLAP;
            if (mask_equal(sched_domain_span(sd), cpu_map))
                break;
        }
    }

    for_each_mask_cpu(i, cpu_map) {
        for (struct sched_domain *sd = base[i]; sd; sd = sd->parent) {
            sd->span_weight = mask_weight(sched_domain_span(sd));
            build_sched_groups(sd, i);
        }
    }

    for (int i = NR_CPUS - 1; i >= 0; i--) {
        if (!cpumask_test_cpu(i, cpu_map))
            continue;
        for (struct sched_domain *sd = base[i]; sd; sd = sd->parent) {
            claim_allocations(i, sd);
            init_sched_groups_capacity(i, sd);
        }
    }

    for_each_mask_cpu(i, cpu_map)
        cpu_attach_domain(base[i], rd, i);
    ret = 0;

out:
    free_sched_data(cpu_map);
    if (rd && !atomic_read(&rd->refcount))
        kfree(rd);
    return ret;
}

struct cpumask *alloc_sched_domains(unsigned int ndoms)
{
    return static_cast<struct cpumask *>(kmalloc(sizeof(struct cpumask) * ndoms, GFP_KERNEL));
}

void free_sched_domains(struct cpumask *doms, unsigned int) { kfree(doms); }

void partition_sched_domains(int ndoms_new, struct cpumask doms_new[], struct sched_domain_attr *dattr_new)
{
    int i, j, n;
    mutex_lock(&sched_domains_mutex);
    int new_topology = arch_update_cpu_topology();
    n = doms_new ? ndoms_new : 0;

    // Tear down the sets that are not kept.
    for (i = 0; i < ndoms_cur; i++) {
        for (j = 0; j < n && !new_topology; j++) {
            if (mask_equal(&doms_cur[i], &doms_new[j]) && dattrs_equal(dattr_cur, i, dattr_new, j))
                goto match1;
        }
        for_each_mask_cpu(c, &doms_cur[i])
            cpu_attach_domain(nullptr, &def_root_domain, c);
    match1:;
    }

    n = ndoms_cur;
    if (!doms_new) {
        n = 0;
        ndoms_new = 1;
        doms_new = &fallback_doms;
        fallback_doms.bits[0] = cpu_active_mask->bits[0] & ~cpu_isolated_map.bits[0];
        WARN_ON_ONCE(dattr_new);
    }

    // Build the sets that are new.
    for (i = 0; i < ndoms_new; i++) {
        for (j = 0; j < n && !new_topology; j++) {
            if (mask_equal(&doms_new[i], &doms_cur[j]) && dattrs_equal(dattr_new, i, dattr_cur, j))
                goto match2;
        }
        build_sched_domains(&doms_new[i], dattr_new ? dattr_new + i : nullptr);
    match2:;
    }

    if (doms_cur != &fallback_doms)
        free_sched_domains(doms_cur, ndoms_cur);
    kfree(dattr_cur);
    doms_cur = doms_new;
    dattr_cur = dattr_new;
    ndoms_cur = ndoms_new;
    mutex_unlock(&sched_domains_mutex);
}

// Start-up: one set of every active, non-isolated processor.
void sched_init_domains(void)
{
    mutex_lock(&sched_domains_mutex);
    fallback_doms.bits[0] = cpu_active_mask->bits[0] & ~cpu_isolated_map.bits[0];
    doms_cur = &fallback_doms;
    ndoms_cur = 1;
    dattr_cur = nullptr;
    build_sched_domains(doms_cur, nullptr);
    mutex_unlock(&sched_domains_mutex);
    register_cpu_notifier(&numa_nb);
    register_cpu_notifier(&cpuset_active_nb);
    register_cpu_notifier(&cpuset_inactive_nb);
}

}  // extern "C"
