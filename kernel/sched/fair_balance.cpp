// Spreading fair tasks over the processors: where a waking or new task
// goes, the balancing pass that pulls load from the busiest processor of a
// domain, and when it runs (the scheduler tick's softirq, a processor that
// runs out of fair work, and a kick from a busy processor to an idle one).
#include "sched.h"
#include "topology.h"

#include <vexlo/cpu.h>
#include <vexlo/interrupt.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>
#include <vexlo/math64.h>
#include <vexlo/rcupdate.h>
#include <vexlo/stop_machine.h>

extern "C" {

void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
void smp_send_reschedule(int cpu);

unsigned int sysctl_sched_migration_cost = 500000;
unsigned int sysctl_sched_nr_migrate = 32;
unsigned long max_load_balance_interval = HZ / 10;

}  // extern "C"

namespace {

enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE };

constexpr int LBF_ALL_PINNED = 0x01;
constexpr int LBF_NEED_BREAK = 0x02;
constexpr int LBF_DST_PINNED = 0x04;
constexpr int LBF_SOME_PINNED = 0x08;

// The feature word's bits used here.
constexpr unsigned int sched_features = 0x5E7B;
constexpr bool feat(int bit) { return (sched_features >> bit) & 1; }

inline bool cpu_allowed(const struct task_struct *p, int cpu) { return (p->cpus_allowed.bits[0] >> cpu) & 1; }
inline bool in_mask(const struct cpumask *m, int cpu) { return (m->bits[0] >> cpu) & 1; }
inline unsigned long first_cpu(const struct cpumask *m) { return m->bits[0] ? __builtin_ctzl(m->bits[0]) : NR_CPUS; }
inline struct cpumask *group_cpus(struct sched_group *sg) { return &sg->cpumask; }

unsigned long weighted_cpuload(int cpu) { return cpu_rq(cpu)->cfs.runnable_load; }

unsigned long source_load(int cpu, int type)
{
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !feat(9))
        return total;
    return min(cpu_rq(cpu)->cpu_load[type - 1], total);
}

unsigned long target_load(int cpu, int type)
{
    unsigned long total = weighted_cpuload(cpu);
    if (type == 0 || !feat(9))
        return total;
    return max(cpu_rq(cpu)->cpu_load[type - 1], total);
}

inline unsigned long capacity_of(int cpu) { return cpu_rq(cpu)->cpu_capacity; }
inline unsigned long capacity_orig_of(int cpu) { return cpu_rq(cpu)->cpu_capacity_orig; }

unsigned long balance_interval_jiffies(struct sched_domain *sd, bool busy)
{
    unsigned long interval = sd->balance_interval;
    if (busy)
        interval *= sd->busy_factor;
    interval = msecs_to_jiffies((unsigned int)interval);
    return vx::clamp(interval, 1ul, max_load_balance_interval);
}

// ---- Placement of waking and new tasks ----

bool wake_wide(struct task_struct *p)
{
    unsigned int factor = (unsigned int)sd_llc_size[smp_processor_id()];
    return p->wakee_flips > factor && current->wakee_flips > factor * p->wakee_flips;
}

bool wake_affine(struct sched_domain *sd, struct task_struct *p, int sync)
{
    if (wake_wide(p))
        return false;
    int idx = sd->wake_idx, this_cpu = smp_processor_id(), prev_cpu = task_cpu(p);
    s64 load = (s64)source_load(prev_cpu, idx);
    s64 this_load = (s64)target_load(this_cpu, idx);
    if (sync)
        this_load -= current->se.load.weight;
    s64 this_eff = 100 * (s64)capacity_of(prev_cpu);
    s64 prev_eff = (100 + (sd->imbalance_pct - 100) / 2) * (s64)capacity_of(this_cpu);
    if (this_load > 0) {
        this_eff *= this_load + (s64)p->se.load.weight;
        prev_eff *= load;
    }
    return this_eff <= prev_eff;
}

int select_idle_sibling(struct task_struct *p, int target)
{
    if (idle_cpu(target))
        return target;
    int prev = task_cpu(p);
    if (prev != target && cpus_share_cache(prev, target) && idle_cpu(prev))
        return prev;
    for (struct sched_domain *sd = sd_llc[target]; sd; sd = sd->child) {
        struct sched_group *sg = sd->groups;
        do {
            unsigned long usable = sg->cpumask.bits[0] & p->cpus_allowed.bits[0];
            if (usable) {
                bool all_idle = true;
                for (int i = 0; i < NR_CPUS; i++) {
                    if (!in_mask(group_cpus(sg), i))
                        continue;
                    if (i == target || !idle_cpu(i)) {
                        all_idle = false;
                        break;
                    }
                }
                if (all_idle)
                    return __builtin_ctzl(usable);
            }
            sg = sg->next;
        } while (sg != sd->groups);
    }
    return target;
}

struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu, int sd_flag)
{
    struct sched_group *idlest = nullptr, *group = sd->groups;
    unsigned long min_load = ~0ul, this_load = 0;
    int load_idx = sd_flag == SD_BALANCE_WAKE_ ? sd->wake_idx : sd->forkexec_idx;
    int imbalance = 100 + (sd->imbalance_pct - 100) / 2;
    do {
        if (group->cpumask.bits[0] & p->cpus_allowed.bits[0]) {
            bool local = in_mask(group_cpus(group), this_cpu);
            unsigned long avg = 0;
            for (int i = 0; i < NR_CPUS; i++) {
                if (!in_mask(group_cpus(group), i))
                    continue;
                avg += local ? source_load(i, load_idx) : target_load(i, load_idx);
            }
            avg = avg * SCHED_CAPACITY_SCALE / max(group->sgc->capacity, 1u);
            if (local) {
                this_load = avg;
            } else if (avg < min_load) {
                min_load = avg;
                idlest = group;
            }
        }
        group = group->next;
    } while (group != sd->groups);
    if (!idlest || 100 * this_load < (unsigned long)imbalance * min_load)
        return nullptr;
    return idlest;
}

int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
    unsigned long min_load = ~0ul;
    u64 latest_idle = 0;
    int least_loaded = this_cpu, shallowest_idle = -1;
    for (int i = 0; i < NR_CPUS; i++) {
        if (!in_mask(group_cpus(group), i) || !cpu_allowed(p, i))
            continue;
        if (idle_cpu(i)) {
            struct rq *rq = cpu_rq(i);
            if (rq->idle_stamp > latest_idle) {
                latest_idle = rq->idle_stamp;
                shallowest_idle = i;
            }
        } else if (shallowest_idle == -1) {
            unsigned long load = weighted_cpuload(i);
            if (load < min_load || (load == min_load && i == this_cpu)) {
                min_load = load;
                least_loaded = i;
            }
        }
    }
    return shallowest_idle != -1 ? shallowest_idle : least_loaded;
}

}  // namespace

extern "C" int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
    int cpu = smp_processor_id(), new_cpu = cpu;
    bool want_affine = (sd_flag & SD_BALANCE_WAKE_) && cpu_allowed(p, cpu);
    struct sched_domain *affine_sd = nullptr, *sd = nullptr;
    rcu_read_lock();
    for (struct sched_domain *tmp = cpu_rq(cpu)->sd; tmp; tmp = tmp->parent) {
        if (!(tmp->flags & SD_LOAD_BALANCE))
            continue;
        if (want_affine && (tmp->flags & SD_WAKE_AFFINE) && in_mask(&tmp->span, prev_cpu)) {
            affine_sd = tmp;
            break;
        }
        if (tmp->flags & sd_flag)
            sd = tmp;
    }
    if (affine_sd && cpu != prev_cpu && wake_affine(affine_sd, p, wake_flags & 1))
        prev_cpu = cpu;
    if (sd_flag & SD_BALANCE_WAKE_) {
        new_cpu = select_idle_sibling(p, prev_cpu);
        rcu_read_unlock();
        return new_cpu;
    }
    while (sd) {
        if (!(sd->flags & sd_flag)) {
            sd = sd->child;
            continue;
        }
        struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
        if (!group) {
            sd = sd->child;
            continue;
        }
        new_cpu = find_idlest_cpu(group, p, cpu);
        if (new_cpu == -1 || new_cpu == cpu) {
            sd = sd->child;
            continue;
        }
        cpu = new_cpu;
        unsigned int weight = sd->span_weight;
        sd = nullptr;
        for (struct sched_domain *tmp = cpu_rq(cpu)->sd; tmp; tmp = tmp->parent) {
            if (weight <= tmp->span_weight)
                break;
            if (tmp->flags & sd_flag)
                sd = tmp;
        }
    }
    rcu_read_unlock();
    return new_cpu;
}

// Processors whose tick stopped in idle, balanced for by a kicked one.
nohz_record nohz;

namespace {

// ---- The balancing pass ----

struct balance_env {
    struct sched_domain *sd;
    int src_cpu;
    struct rq *src_rq;
    int dst_cpu;
    struct rq *dst_rq;
    struct cpumask *dst_grpmask;
    int new_dst_cpu;
    enum cpu_idle_type idle;
    long imbalance;
    struct cpumask cpus;
    unsigned int flags;
    unsigned int loop, loop_break, loop_max;
    struct list_head tasks;
};

struct group_stats {
    unsigned long avg_load, group_load, sum_weighted_load, load_per_task;
    unsigned long group_capacity, group_usage;
    unsigned int sum_nr_running, idle_cpus, group_weight;
    int group_type;  // 0 other, 1 imbalanced, 2 overloaded
    bool group_no_capacity;
};

struct domain_stats {
    struct sched_group *busiest, *local;
    unsigned long total_load, total_capacity, avg_load;
    group_stats busiest_stat, local_stat;
};

bool task_hot(struct task_struct *p, balance_env *env)
{
    if (p->sched_class != &fair_sched_class || p->policy == SCHED_IDLE)
        return false;
    if (feat(4) && env->dst_rq->nr_running &&
        (&p->se == env->src_rq->cfs.next_buddy || &p->se == env->src_rq->cfs.last_buddy))
        return true;
    s64 delta = (s64)(env->src_rq->clock_task - p->se.run_start);
    return delta < (s64)sysctl_sched_migration_cost;
}

bool can_migrate_task(struct task_struct *p, balance_env *env)
{
    if (!cpu_allowed(p, env->dst_cpu)) {
        env->flags |= LBF_SOME_PINNED;
        if (env->dst_grpmask && !(env->flags & LBF_DST_PINNED)) {
            for (int cpu = 0; cpu < NR_CPUS; cpu++) {
                if (in_mask(env->dst_grpmask, cpu) && in_mask(&env->cpus, cpu) && cpu_allowed(p, cpu)) {
                    env->flags |= LBF_DST_PINNED;
                    env->new_dst_cpu = cpu;
                    break;
                }
            }
        }
        return false;
    }
    env->flags &= ~LBF_ALL_PINNED;
    if (task_running(env->src_rq, p))
        return false;
    if (!task_hot(p, env))
        return true;
    return env->sd->nr_balance_failed > env->sd->cache_nice_tries;
}

void detach_task(struct task_struct *p, balance_env *env)
{
    deactivate_task(env->src_rq, p, 0);
    p->on_rq = TASK_ON_RQ_MIGRATING;
    set_task_cpu(p, env->dst_cpu);
}

int detach_tasks(balance_env *env)
{
    struct list_head *tasks = &env->src_rq->cfs_tasks;
    int detached = 0;
    if (env->imbalance <= 0)
        return 0;
    while (!list_empty(tasks)) {
        struct task_struct *p = list_first_entry(tasks, struct task_struct, se.tasks_link);
        env->loop++;
        if (env->loop > env->loop_max)
            break;
        if (env->loop > env->loop_break) {
            env->loop_break += sysctl_sched_nr_migrate;
            env->flags |= LBF_NEED_BREAK;
            break;
        }
        long load = p->se.avg.load_contrib;
        if (!can_migrate_task(p, env) || (feat(15) && load < 16 && !env->sd->nr_balance_failed) ||
            load / 2 > env->imbalance) {
            list_move_tail(&p->se.tasks_link, tasks);
            continue;
        }
        detach_task(p, env);
        list_add(&p->se.tasks_link, &env->tasks);
        detached++;
        env->imbalance -= load;
        if (env->imbalance <= 0)
            break;
    }
    return detached;
}

void attach_task(struct rq *rq, struct task_struct *p)
{
    BUG_ON(task_rq(p) != rq);
    p->on_rq = TASK_ON_RQ_QUEUED;
    activate_task(rq, p, 0);
    check_preempt_curr(rq, p, 0);
}

void attach_tasks(balance_env *env)
{
    struct rq *rq = env->dst_rq;
    raw_spin_lock(&rq->lock);
    while (!list_empty(&env->tasks)) {
        struct task_struct *p = list_first_entry(&env->tasks, struct task_struct, se.tasks_link);
        list_del_init(&p->se.tasks_link);
        attach_task(rq, p);
    }
    raw_spin_unlock(&rq->lock);
}

unsigned long cpu_usage(int cpu)
{
    unsigned long usage = cpu_rq(cpu)->cfs.running_util, orig = capacity_orig_of(cpu);
    return usage >= SCHED_CAPACITY_SCALE ? orig : usage * orig / SCHED_CAPACITY_SCALE;
}

int get_sd_load_idx(struct sched_domain *sd, enum cpu_idle_type idle)
{
    switch (idle) {
    case CPU_NOT_IDLE: return sd->busy_idx;
    case CPU_NEWLY_IDLE: return sd->newidle_idx;
    default: return sd->idle_idx;
    }
}

bool group_has_capacity(balance_env *env, group_stats *sgs)
{
    if (sgs->sum_nr_running < sgs->group_weight)
        return true;
    return sgs->group_capacity * 100 > sgs->group_usage * env->sd->imbalance_pct;
}

bool group_is_overloaded(balance_env *env, group_stats *sgs)
{
    if (sgs->sum_nr_running <= sgs->group_weight)
        return false;
    return sgs->group_capacity * 100 < sgs->group_usage * env->sd->imbalance_pct;
}

void update_sg_lb_stats(balance_env *env, struct sched_group *group, int load_idx, bool local, group_stats *sgs,
                        bool *overload)
{
    *sgs = group_stats{};
    for (int i = 0; i < NR_CPUS; i++) {
        if (!in_mask(group_cpus(group), i) || !in_mask(&env->cpus, i))
            continue;
        struct rq *rq = cpu_rq(i);
        unsigned long load = local ? target_load(i, load_idx) : source_load(i, load_idx);
        sgs->group_load += load;
        sgs->group_usage += cpu_usage(i);
        sgs->sum_nr_running += rq->cfs.task_count;
        if (rq->nr_running > 1)
            *overload = true;
        sgs->sum_weighted_load += weighted_cpuload(i);
        if (idle_cpu(i))
            sgs->idle_cpus++;
    }
    sgs->group_capacity = max(group->sgc->capacity, 1u);
    sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
    if (sgs->sum_nr_running)
        sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
    sgs->group_weight = group->group_weight;
    sgs->group_no_capacity = group_is_overloaded(env, sgs);
    sgs->group_type = sgs->group_no_capacity ? 2 : group->sgc->imbalance ? 1 : 0;
}

void update_sd_lb_stats(balance_env *env, domain_stats *sds)
{
    struct sched_domain *child = env->sd->child;
    struct sched_group *sg = env->sd->groups;
    int load_idx = get_sd_load_idx(env->sd, env->idle);
    bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING), overload = false;
    do {
        bool local = in_mask(group_cpus(sg), env->dst_cpu);
        group_stats tmp, *sgs = local ? &sds->local_stat : &tmp;
        if (local) {
            sds->local = sg;
            if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
                update_group_capacity(env->sd, env->dst_cpu);
        }
        update_sg_lb_stats(env, sg, load_idx, local, sgs, &overload);
        if (!local) {
            if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) &&
                sgs->sum_nr_running > 1) {
                sgs->group_no_capacity = true;
                sgs->group_type = 2;
            }
            // Measured against the busiest so far, which starts empty: a
            // group with no load never becomes the busiest.
            bool pick = sgs->group_type > sds->busiest_stat.group_type ||
                        (sgs->group_type == sds->busiest_stat.group_type &&
                         sgs->avg_load > sds->busiest_stat.avg_load);
            if (pick && (env->sd->flags & SD_ASYM_PACKING) && sgs->group_type == sds->busiest_stat.group_type)
                pick = sgs->sum_nr_running && env->dst_cpu < (int)first_cpu(group_cpus(sg)) &&
                       (!sds->busiest || first_cpu(group_cpus(sg)) < first_cpu(group_cpus(sds->busiest)));
            if (pick) {
                sds->busiest = sg;
                sds->busiest_stat = *sgs;
            }
        }
        sds->total_load += sgs->group_load;
        sds->total_capacity += sgs->group_capacity;
        sg = sg->next;
    } while (sg != env->sd->groups);
    if (!env->sd->parent && env->dst_rq->rd)
        env->dst_rq->rd->overload = overload;
}

unsigned long cpu_avg_load_per_task(int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned int n = rq->cfs.task_count;
    return n ? rq->cfs.runnable_load / n : 0;
}

void fix_small_imbalance(balance_env *env, domain_stats *sds)
{
    group_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
    unsigned long imbn = 2;
    if (!local->sum_nr_running)
        local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
    else if (busiest->load_per_task > local->load_per_task)
        imbn = 1;
    unsigned long scaled = busiest->load_per_task * SCHED_CAPACITY_SCALE / busiest->group_capacity;
    if (busiest->avg_load + scaled >= local->avg_load + scaled * imbn) {
        env->imbalance = (long)busiest->load_per_task;
        return;
    }
    unsigned long pwr_now = busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load) +
                            local->group_capacity * min(local->load_per_task, local->avg_load);
    pwr_now /= SCHED_CAPACITY_SCALE;
    unsigned long pwr_move = 0, tmp;
    if (busiest->avg_load > scaled)
        pwr_move += busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load - scaled);
    if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
        tmp = busiest->avg_load * busiest->group_capacity / local->group_capacity;
    else
        tmp = busiest->load_per_task * SCHED_CAPACITY_SCALE / local->group_capacity;
    pwr_move += local->group_capacity * min(local->load_per_task, local->avg_load + tmp);
    pwr_move /= SCHED_CAPACITY_SCALE;
    if (pwr_move > pwr_now)
        env->imbalance = (long)busiest->load_per_task;
}

void calculate_imbalance(balance_env *env, domain_stats *sds)
{
    group_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
    if (busiest->group_type == 1)
        busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);
    if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
        env->imbalance = 0;
        fix_small_imbalance(env, sds);
        return;
    }
    unsigned long load_above_capacity = ~0ul;
    if (busiest->group_type == 2 && local->group_type == 2) {
        load_above_capacity = (unsigned long)busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
        if (load_above_capacity > busiest->group_capacity)
            load_above_capacity -= busiest->group_capacity;
        else
            load_above_capacity = ~0ul;
    }
    unsigned long max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);
    env->imbalance = (long)(min((u64)max_pull * busiest->group_capacity,
                                (u64)(sds->avg_load - local->avg_load) * local->group_capacity) /
                            SCHED_CAPACITY_SCALE);
    if ((unsigned long)env->imbalance < busiest->load_per_task)
        fix_small_imbalance(env, sds);
}

struct sched_group *find_busiest_group(balance_env *env)
{
    domain_stats sds = {};
    update_sd_lb_stats(env, &sds);
    group_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;
    if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && (env->sd->flags & SD_ASYM_PACKING) &&
        sds.busiest && env->dst_cpu <= (int)first_cpu(group_cpus(sds.busiest))) {
        env->imbalance = (long)((busiest->avg_load * busiest->group_capacity + SCHED_CAPACITY_SCALE / 2) /
                                SCHED_CAPACITY_SCALE);
        return sds.busiest;
    }
    if (!sds.busiest || !busiest->sum_nr_running)
        goto balanced;
    sds.avg_load = sds.total_load * SCHED_CAPACITY_SCALE / max(sds.total_capacity, 1ul);
    if (busiest->group_type == 1)
        goto force_balance;
    if (env->idle == CPU_NEWLY_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity)
        goto force_balance;
    if (local->avg_load >= busiest->avg_load || local->avg_load >= sds.avg_load)
        goto balanced;
    if (env->idle == CPU_IDLE) {
        if (busiest->group_type != 2 && local->idle_cpus <= busiest->idle_cpus + 1)
            goto balanced;
    } else if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load) {
        goto balanced;
    }
force_balance:
    calculate_imbalance(env, &sds);
    return sds.busiest;
balanced:
    env->imbalance = 0;
    return nullptr;
}

struct rq *find_busiest_queue(balance_env *env, struct sched_group *group)
{
    struct rq *busiest = nullptr;
    unsigned long busiest_load = 0, busiest_capacity = 1;
    for (int i = 0; i < NR_CPUS; i++) {
        if (!in_mask(group_cpus(group), i) || !in_mask(&env->cpus, i))
            continue;
        struct rq *rq = cpu_rq(i);
        unsigned long capacity = capacity_of(i), wl = weighted_cpuload(i);
        bool reduced = capacity * env->sd->imbalance_pct < capacity_orig_of(i) * 100;
        if (rq->nr_running == 1 && wl > (unsigned long)env->imbalance && !reduced)
            continue;
        if ((u64)wl * busiest_capacity > (u64)busiest_load * capacity) {
            busiest_load = wl;
            busiest_capacity = capacity;
            busiest = rq;
        }
    }
    return busiest;
}

bool should_we_balance(balance_env *env)
{
    if (env->idle == CPU_NEWLY_IDLE)
        return true;
    struct sched_group *sg = env->sd->groups;
    int balance_cpu = -1;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!in_mask(group_cpus(sg), cpu) || !in_mask(&sg->sgc->cpumask, cpu) || !in_mask(&env->cpus, cpu) ||
            !idle_cpu(cpu))
            continue;
        balance_cpu = cpu;
        break;
    }
    if (balance_cpu == -1)
        balance_cpu = group_balance_cpu(sg);
    return balance_cpu == env->dst_cpu;
}

int active_load_balance_cpu_stop(void *data);

bool need_active_balance(balance_env *env)
{
    struct sched_domain *sd = env->sd;
    if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && env->src_cpu > env->dst_cpu)
        return true;
    if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.task_count == 1 &&
        capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_orig_of(env->src_cpu) * 100 &&
        capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
        return true;
    return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
                 int *continue_balancing)
{
    int ld_moved = 0, cur_ld_moved;
    bool active_started = false;
    struct sched_domain *sd_parent = sd->parent;
    balance_env env;
    env.sd = sd;
    env.dst_cpu = this_cpu;
    env.dst_rq = this_rq;
    env.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : group_cpus(sd->groups);
    env.idle = idle;
    env.loop_break = sysctl_sched_nr_migrate;
    env.cpus = *cpu_active_mask;
    INIT_LIST_HEAD(&env.tasks);
    struct sched_group *group;
    struct rq *busiest;
    // The flags outlive a retry without the pinned processor: a pass that
    // found every task pinned backs off further than a balanced one.
    env.flags = 0;
    env.loop = 0;
    env.loop_max = 0;
    env.new_dst_cpu = -1;
    env.imbalance = 0;
redo:
    if (!should_we_balance(&env)) {
        *continue_balancing = 0;
        goto out_balanced;
    }
    group = find_busiest_group(&env);
    if (!group)
        goto out_balanced;
    busiest = find_busiest_queue(&env, group);
    if (!busiest)
        goto out_balanced;
    env.src_cpu = busiest->cpu;
    env.src_rq = busiest;
    if (busiest->nr_running > 1) {
        env.flags |= LBF_ALL_PINNED;
        env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
        unsigned long flags = arch_local_irq_save();
        raw_spin_lock(&busiest->lock);
        cur_ld_moved = detach_tasks(&env);
        raw_spin_unlock(&busiest->lock);
        if (cur_ld_moved) {
            attach_tasks(&env);
            ld_moved += cur_ld_moved;
        }
        arch_local_irq_restore(flags);
        if (env.flags & LBF_NEED_BREAK) {
            env.flags &= ~LBF_NEED_BREAK;
            goto more_balance;
        }
        if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
            env.cpus.bits[0] &= ~(1ul << env.dst_cpu);
            env.dst_rq = cpu_rq(env.new_dst_cpu);
            env.dst_cpu = env.new_dst_cpu;
            env.flags &= ~LBF_DST_PINNED;
            env.loop = 0;
            env.loop_break = sysctl_sched_nr_migrate;
            goto more_balance;
        }
        if (sd_parent && (env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
            sd_parent->groups->sgc->imbalance = 1;
        if (env.flags & LBF_ALL_PINNED) {
            env.cpus.bits[0] &= ~(1ul << busiest->cpu);
            if (env.cpus.bits[0]) {
                env.loop = 0;
                env.loop_break = sysctl_sched_nr_migrate;
                goto redo;
            }
            goto out_all_pinned;
        }
    }
    if (!ld_moved) {
        if (idle != CPU_NEWLY_IDLE)
            sd->nr_balance_failed++;
        if (need_active_balance(&env)) {
            unsigned long flags;
            raw_spin_lock_irqsave(&busiest->lock, flags);
            if (!cpu_allowed(busiest->curr, this_cpu)) {
                raw_spin_unlock_irqrestore(&busiest->lock, flags);
                env.flags |= LBF_ALL_PINNED;
                goto out_one_pinned;
            }
            if (!busiest->active_balance) {
                busiest->active_balance = 1;
                busiest->push_cpu = this_cpu;
                active_started = true;
            }
            raw_spin_unlock_irqrestore(&busiest->lock, flags);
            if (active_started)
                stop_one_cpu_nowait(busiest->cpu, active_load_balance_cpu_stop, busiest,
                                    &busiest->active_balance_work);
            sd->nr_balance_failed = sd->cache_nice_tries + 1;
        }
    } else {
        sd->nr_balance_failed = 0;
    }
    if (!active_started)
        sd->balance_interval = (unsigned int)sd->min_interval;
    else if (sd->balance_interval < sd->max_interval)
        sd->balance_interval *= 2;
    return ld_moved;

out_balanced:
    if (sd_parent)
        sd_parent->groups->sgc->imbalance = 0;
out_all_pinned:
    sd->nr_balance_failed = 0;
out_one_pinned:
    if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < 512) ||
        sd->balance_interval < sd->max_interval)
        sd->balance_interval *= 2;
    return 0;
}

// On the busiest processor, through its stopper: push its waiting fair
// task to the processor that asked.
int active_load_balance_cpu_stop(void *data)
{
    struct rq *busiest = static_cast<struct rq *>(data);
    int busiest_cpu = busiest->cpu, target_cpu = busiest->push_cpu;
    struct rq *target = cpu_rq(target_cpu);
    struct task_struct *p = nullptr;
    local_irq_disable();
    raw_spin_lock(&busiest->lock);
    if (busiest_cpu == (int)smp_processor_id() && busiest->active_balance && busiest->nr_running > 1) {
        struct sched_domain *sd = nullptr;
        for (struct sched_domain *t = target->sd; t; t = t->parent) {
            if ((t->flags & SD_LOAD_BALANCE) && in_mask(&t->span, busiest_cpu)) {
                sd = t;
                break;
            }
        }
        if (sd) {
            balance_env env = {};
            env.sd = sd;
            env.dst_cpu = target_cpu;
            env.dst_rq = target;
            env.src_cpu = busiest_cpu;
            env.src_rq = busiest;
            env.idle = CPU_IDLE;
            env.cpus = *cpu_active_mask;
            struct task_struct *q;
            list_for_each_entry(q, &busiest->cfs_tasks, se.tasks_link)
            {
                if (can_migrate_task(q, &env)) {
                    p = q;
                    detach_task(p, &env);
                    break;
                }
            }
        }
    }
    busiest->active_balance = 0;
    raw_spin_unlock(&busiest->lock);
    if (p) {
        raw_spin_lock(&target->lock);
        attach_task(target, p);
        raw_spin_unlock(&target->lock);
    }
    local_irq_enable();
    return 0;
}

void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
    int cpu = rq->cpu, continue_balancing = 1, need_decay = 0, update_next_balance = 0;
    unsigned long next_balance = jiffies + 60 * HZ;
    u64 max_cost = 0;
    rcu_read_lock();
    for (struct sched_domain *sd = rq->sd; sd; sd = sd->parent) {
        if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
            sd->max_newidle_lb_cost = sd->max_newidle_lb_cost * 253 / 256;
            sd->next_decay_max_lb_cost = jiffies + HZ;
            need_decay = 1;
        }
        max_cost += sd->max_newidle_lb_cost;
        if (!(sd->flags & SD_LOAD_BALANCE))
            continue;
        if (!continue_balancing) {
            if (need_decay)
                continue;
            break;
        }
        unsigned long interval = balance_interval_jiffies(sd, idle != CPU_IDLE);
        // The serialising lock is only ever tried: one processor balances
        // such a domain at a time and the others skip it.
        bool serialize = sd->flags & SD_SERIALIZE;
        static DEFINE_SPINLOCK(balancing);
        if (serialize && !spin_trylock(&balancing))
            goto out;
        if (time_after_eq(jiffies, sd->last_balance + interval)) {
            if (load_balance(cpu, rq, sd, idle, &continue_balancing))
                idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
            sd->last_balance = jiffies;
            interval = balance_interval_jiffies(sd, idle != CPU_IDLE);
        }
        if (serialize)
            spin_unlock(&balancing);
    out:
        if (time_after(next_balance, sd->last_balance + interval)) {
            next_balance = sd->last_balance + interval;
            update_next_balance = 1;
        }
    }
    if (need_decay)
        rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
    rcu_read_unlock();
    if (update_next_balance)
        rq->next_balance = next_balance;
}

void nohz_balance_exit_idle(int cpu)
{
    if (test_bit(0, &cpu_rq(cpu)->nohz_flags)) {
        if (test_and_clear_bit(cpu, &nohz.idle_cpus_mask))
            atomic_sub(1, &nohz.nr_cpus);
        clear_bit(0, &cpu_rq(cpu)->nohz_flags);
    }
}

// The first busy tick after idle: the processor counts as busy in its
// group again and leaves the no-tick set.
void set_cpu_sd_state_busy(int cpu)
{
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(sd_busy[cpu]);
    if (sd && sd->nohz_idle) {
        sd->nohz_idle = 0;
        atomic_add(1, &sd->groups->sgc->nr_busy_cpus);
    }
    rcu_read_unlock();
}

int first_nohz_cpu(void)
{
    unsigned long m = READ_ONCE(nohz.idle_cpus_mask);
    return m ? __builtin_ctzl(m) : NR_CPUS;
}

bool nohz_kick_needed(struct rq *rq)
{
    int cpu = rq->cpu;
    if (!atomic_read(&nohz.nr_cpus) || time_before(jiffies, READ_ONCE(nohz.next_balance)))
        return false;
    if (rq->nr_running >= 2)
        return true;
    bool kick = false;
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(sd_busy[cpu]);
    if (sd && atomic_read(&sd->groups->sgc->nr_busy_cpus) > 1)
        kick = true;
    sd = rq->sd;
    if (!kick && sd && rq->cfs.task_count &&
        rq->cpu_capacity * sd->imbalance_pct < rq->cpu_capacity_orig * 100)
        kick = true;
    sd = READ_ONCE(sd_asym[cpu]);
    if (!kick && sd) {
        unsigned long m = READ_ONCE(nohz.idle_cpus_mask) & sd->span.bits[0];
        if (m && (int)__builtin_ctzl(m) < cpu)
            kick = true;
    }
    rcu_read_unlock();
    return kick;
}

// The first no-tick processor, if idle, balances for all of them from its
// softirq; one kick stands until that softirq has run.
void nohz_balancer_kick(void)
{
    nohz.next_balance++;
    int ilb = first_nohz_cpu();
    if (ilb >= NR_CPUS || !idle_cpu(ilb))
        return;
    if (test_and_set_bit(1, &cpu_rq(ilb)->nohz_flags))
        return;
    smp_send_reschedule(ilb);
}

void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
    int this_cpu = this_rq->cpu;
    if (idle != CPU_IDLE || !test_bit(1, &this_rq->nohz_flags))
        goto end;
    {
        // The kicked processor's own history stopped with its tick; left
        // stale from a busy spell it would look loaded and never pull.
        unsigned long flags;
        raw_spin_lock_irqsave(&this_rq->lock, flags);
        update_rq_clock(this_rq);
        update_idle_cpu_load(this_rq);
        raw_spin_unlock_irqrestore(&this_rq->lock, flags);
    }
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!((READ_ONCE(nohz.idle_cpus_mask) >> cpu) & 1) || cpu == this_cpu || !idle_cpu(cpu))
            continue;
        if (need_resched())
            break;
        struct rq *rq = cpu_rq(cpu);
        if (time_after_eq(jiffies, rq->next_balance)) {
            unsigned long flags;
            raw_spin_lock_irqsave(&rq->lock, flags);
            update_rq_clock(rq);
            update_idle_cpu_load(rq);
            raw_spin_unlock_irqrestore(&rq->lock, flags);
            rebalance_domains(rq, CPU_IDLE);
        }
        if (time_after(this_rq->next_balance, rq->next_balance))
            this_rq->next_balance = rq->next_balance;
    }
    nohz.next_balance = this_rq->next_balance;
end:
    clear_bit(1, &this_rq->nohz_flags);
}

// Softirq: this processor's own domains, and, when kicked while idle, the
// domains of the processors whose tick is stopped.
void run_rebalance_domains(struct softirq_action *)
{
    struct rq *this_rq = this_rq();
    enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;
    nohz_idle_balance(this_rq, idle);
    rebalance_domains(this_rq, idle);
}

int sched_ilb_notifier(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DYING) {
        nohz_balance_exit_idle((int)(long)hcpu);
        return NOTIFY_OK;
    }
    return NOTIFY_DONE;
}

struct notifier_block sched_ilb_nb = {.notifier_call = sched_ilb_notifier, .next = nullptr, .priority = 0};

}  // namespace

extern "C" {

// The capacity of a processor: a hardware thread shares its core's
// capacity with its sibling; time taken by real-time tasks is subtracted.
unsigned long arch_scale_cpu_capacity(struct sched_domain *sd, int cpu)
{
    if (sd && (sd->flags & SD_SHARE_CPUCAPACITY) && sd->span_weight > 1)
        return sd->smt_gain / sd->span_weight;
    return SCHED_CAPACITY_SCALE;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
    struct sched_group *sdg = sd->groups;
    sdg->sgc->next_update = jiffies + balance_interval_jiffies(sd, false);
    if (!sd->child) {
        unsigned long capacity = arch_scale_cpu_capacity(sd, cpu);
        struct rq *rq = cpu_rq(cpu);
        rq->cpu_capacity_orig = capacity;
        s64 delta = (s64)(rq->clock - rq->age_stamp);
        if (delta < 0)
            delta = 0;
        u32 total = (u32)(500000000ull + (u64)delta);
        u64 used = div64_u64(rq->rt_avg, total ? total : 1);
        if (used < SCHED_CAPACITY_SCALE)
            capacity = capacity * (SCHED_CAPACITY_SCALE - used) / SCHED_CAPACITY_SCALE;
        else
            capacity = capacity / SCHED_CAPACITY_SCALE;
        if (!capacity)
            capacity = 1;
        rq->cpu_capacity = capacity;
        sdg->sgc->capacity = (unsigned int)capacity;
        return;
    }
    unsigned long capacity = 0;
    if (sd->child->flags & SD_OVERLAP) {
        // Overlapping groups would count a processor twice: each one adds
        // the capacity of its own lowest group instead.
        for (int i = 0; i < NR_CPUS; i++) {
            if (!in_mask(group_cpus(sdg), i))
                continue;
            struct sched_domain *low = cpu_rq(i)->sd;
            capacity += low ? low->groups->sgc->capacity : capacity_of(i);
        }
    } else {
        struct sched_group *group = sd->child->groups;
        do {
            capacity += group->sgc->capacity;
            group = group->next;
        } while (group != sd->child->groups);
    }
    sdg->sgc->capacity = (unsigned int)capacity;
}

// A processor out of fair work pulls some before it idles: 1 when fair
// work is there now, 0 when none, -1 when a higher class's task arrived.
int idle_balance(struct rq *this_rq)
{
    unsigned long next_balance = jiffies + HZ;
    int this_cpu = this_rq->cpu, pulled_task = 0;
    u64 curr_cost = 0;
    this_rq->idle_stamp = this_rq->clock;
    if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd || !READ_ONCE(this_rq->rd->overload)) {
        rcu_read_lock();
        struct sched_domain *sd = this_rq->sd;
        if (sd)
            next_balance = min(next_balance, sd->last_balance + balance_interval_jiffies(sd, false));
        rcu_read_unlock();
        goto out;
    }
    raw_spin_unlock(&this_rq->lock);
    {
        rcu_read_lock();
        int continue_balancing = 1;
        for (struct sched_domain *sd = this_rq->sd; sd; sd = sd->parent) {
            if (!(sd->flags & SD_LOAD_BALANCE))
                continue;
            if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
                next_balance = min(next_balance, sd->last_balance + balance_interval_jiffies(sd, false));
                break;
            }
            if (sd->flags & SD_BALANCE_NEWIDLE) {
                u64 t0 = sched_clock_cpu(this_cpu);
                pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
                u64 cost = sched_clock_cpu(this_cpu) - t0;
                if (cost > sd->max_newidle_lb_cost)
                    sd->max_newidle_lb_cost = cost;
                curr_cost += cost;
            }
            next_balance = min(next_balance, sd->last_balance + balance_interval_jiffies(sd, false));
            if (pulled_task || this_rq->nr_running > 0)
                break;
        }
        rcu_read_unlock();
    }
    raw_spin_lock(&this_rq->lock);
    if (curr_cost > this_rq->max_idle_balance_cost)
        this_rq->max_idle_balance_cost = curr_cost;
    if (this_rq->cfs.task_count && !pulled_task)
        pulled_task = 1;
out:
    if (time_after(this_rq->next_balance, next_balance))
        this_rq->next_balance = next_balance;
    if (this_rq->nr_running != this_rq->cfs.task_count)
        pulled_task = -1;
    if (pulled_task)
        this_rq->idle_stamp = 0;
    return pulled_task;
}

// From the scheduler tick: the periodic pass when due, and a kick to an
// idle processor whose tick is stopped when this one has more than it can
// run.
void trigger_load_balance(struct rq *rq)
{
    if (!rq->sd)
        return;
    if (time_after_eq(jiffies, rq->next_balance))
        raise_softirq(SCHED_SOFTIRQ);
    if (rq->idle_balance)
        return;
    set_cpu_sd_state_busy(rq->cpu);
    nohz_balance_exit_idle(rq->cpu);
    if (nohz_kick_needed(rq))
        nohz_balancer_kick();
}

// The tick stopped on an idle processor: another one balances for it.
void nohz_balance_enter_idle(int cpu)
{
    if (!cpu_active(cpu) || test_bit(0, &cpu_rq(cpu)->nohz_flags))
        return;
    rcu_read_lock();
    bool has_domain = READ_ONCE(cpu_rq(cpu)->sd) != nullptr;
    rcu_read_unlock();
    if (!has_domain)
        return;
    set_bit(cpu, &nohz.idle_cpus_mask);
    atomic_add(1, &nohz.nr_cpus);
    set_bit(0, &cpu_rq(cpu)->nohz_flags);
}

void set_cpu_sd_state_idle(void)
{
    int cpu = smp_processor_id();
    rcu_read_lock();
    struct sched_domain *sd = READ_ONCE(sd_busy[cpu]);
    if (sd && !sd->nohz_idle) {
        sd->nohz_idle = 1;
        atomic_sub(1, &sd->groups->sgc->nr_busy_cpus);
    }
    rcu_read_unlock();
}

void update_max_interval(void)
{
    max_load_balance_interval = HZ * (unsigned long)__builtin_popcountl(cpu_online_mask->bits[0]) / 10;
}

void init_sched_fair_balance(void)
{
    open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
    nohz.next_balance = jiffies;
    register_cpu_notifier(&sched_ilb_nb);
}

}  // extern "C"
