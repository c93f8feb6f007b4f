// Per-entity load tracking of the fair class: decaying sums of the time
// each entity was runnable and running, and per queue the runnable load,
// the blocked load of sleepers and the running utilisation.
#include "sched.h"

#include <vexlo/math64.h>

namespace {

constexpr int LOAD_AVG_PERIOD = 32;
constexpr u32 LOAD_AVG_MAX = 47742;
constexpr int LOAD_AVG_MAX_N = 345;

// y^n scaled by 2^32, with y^32 = 1/2.
const u32 runnable_avg_yN_inv[] = {
    4294967295u, 4202935002u, 4112874772u, 4024744346u, 3938502374u, 3854108390u,
    3771522795u, 3690706838u, 3611622601u, 3534232977u, 3458501652u, 3384393093u,
    3311872528u, 3240905929u, 3171459998u, 3103502150u, 3037000499u, 2971923841u,
    2908241641u, 2845924020u, 2784941737u, 2725266178u, 2666869343u, 2609723833u,
    2553802832u, 2499080104u, 2445529971u, 2393127306u, 2341847523u, 2291666560u,
    2242560871u, 2194507416u,
};

const u32 runnable_avg_yN_sum[] = {
    0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
    9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

// Accumulates the entity's sums up to now; true when a period ended.
bool accumulate(u64 now, entity_avg *sa, bool runnable, bool running)
{
    s64 delta = now - sa->last_update;
    if (delta < 0) {
        sa->last_update = now;
        return false;
    }
    delta >>= 10;
    if (!delta)
        return false;
    sa->last_update = now;
    bool decayed = false;
    u32 w = sa->period_sum % 1024;
    if ((u64)delta + w >= 1024) {
        decayed = true;
        w = 1024 - w;
        if (runnable)
            sa->runnable_sum += w;
        if (running)
            sa->running_sum += w;
        sa->period_sum += w;
        delta -= w;
        u64 periods = (u64)delta >> 10;
        delta &= 1023;
        sa->runnable_sum = (u32)decay_load(sa->runnable_sum, periods + 1);
        sa->running_sum = (u32)decay_load(sa->running_sum, periods + 1);
        sa->period_sum = (u32)decay_load(sa->period_sum, periods + 1);
        u32 c = __compute_runnable_contrib(periods);
        if (runnable)
            sa->runnable_sum += c;
        if (running)
            sa->running_sum += c;
        sa->period_sum += c;
    }
    if (runnable)
        sa->runnable_sum += delta;
    if (running)
        sa->running_sum += delta;
    sa->period_sum += delta;
    return decayed;
}

inline void sub_floor(u32 *v, u32 d) { *v = *v > d ? *v - d : 0; }

void update_entity_load_avg(struct rq *rq, sched_entity *se, bool update_cfs_rq)
{
    cfs_rq *cfs = &rq->cfs;
    if (!accumulate(rq->clock_task, &se->avg, se->queued, cfs->curr == se))
        return;
    u32 old_load = se->avg.load_contrib, old_util = se->avg.util_contrib;
    se->avg.load_contrib = se->load.weight * se->avg.runnable_sum / (se->avg.period_sum + 1);
    se->avg.util_contrib = se->avg.running_sum * 1024 / (se->avg.period_sum + 1);
    if (!update_cfs_rq)
        return;
    if (se->queued) {
        cfs->runnable_load += se->avg.load_contrib - old_load;
        cfs->running_util += se->avg.util_contrib - old_util;
    } else if (old_load > se->avg.load_contrib) {
        sub_floor(&cfs->blocked_load, old_load - se->avg.load_contrib);
    }
}

// Decays of the queue the entity slept on since it went to sleep.
u64 entity_sync(cfs_rq *cfs, sched_entity *se)
{
    u64 d = cfs->decay_counter - se->avg.blocked_decay_stamp;
    se->avg.blocked_decay_stamp = 0;
    if (d) {
        se->avg.load_contrib = (u32)decay_load(se->avg.load_contrib, d);
        se->avg.util_contrib = (u32)decay_load(se->avg.util_contrib, d);
    }
    return d;
}

}  // namespace

extern "C" {

u64 decay_load(u64 val, u64 n)
{
    if (!n)
        return val;
    if (n > LOAD_AVG_PERIOD * 63)
        return 0;
    u32 local_n = (u32)n;
    if (local_n >= LOAD_AVG_PERIOD) {
        val >>= local_n / LOAD_AVG_PERIOD;
        local_n %= LOAD_AVG_PERIOD;
    }
    // The 64-bit product shifted down, without a wider type.
    u64 m = runnable_avg_yN_inv[local_n];
    u64 lo = (val & 0xffffffffu) * m, hi = (val >> 32) * m;
    return hi + (lo >> 32);
}

u32 __compute_runnable_contrib(u64 n)
{
    if (n <= LOAD_AVG_PERIOD)
        return runnable_avg_yN_sum[n];
    if (n >= LOAD_AVG_MAX_N)
        return LOAD_AVG_MAX;
    u32 contrib = 0;
    do {
        contrib /= 2;
        contrib += runnable_avg_yN_sum[LOAD_AVG_PERIOD];
        n -= LOAD_AVG_PERIOD;
    } while (n > LOAD_AVG_PERIOD);
    contrib = (u32)decay_load(contrib, n);
    return contrib + runnable_avg_yN_sum[n];
}

void update_cfs_rq_blocked_load(struct rq *rq, int force)
{
    cfs_rq *cfs = &rq->cfs;
    u64 now = rq->clock_task >> 20;
    u64 d = now - cfs->last_decay;
    if (!d && !force)
        return;
    if (atomic_read(&cfs->removed_load)) {
        u32 removed = (u32)atomic_xchg(&cfs->removed_load, 0);
        sub_floor(&cfs->blocked_load, removed);
    }
    if (d) {
        cfs->blocked_load = (u32)decay_load(cfs->blocked_load, d);
        cfs->decay_counter += d;
        cfs->last_decay = now;
    }
}

void enqueue_entity_load_avg(struct rq *rq, struct sched_entity *se, int wakeup)
{
    cfs_rq *cfs = &rq->cfs;
    if (se->avg.blocked_decay_stamp <= 0) {
        se->avg.last_update = rq->clock_task;
        if (se->avg.blocked_decay_stamp < 0) {
            se->avg.last_update -= (u64)(-se->avg.blocked_decay_stamp) << 20;
            update_entity_load_avg(rq, se, false);
            se->avg.blocked_decay_stamp = 0;
        }
        wakeup = 0;
    } else {
        entity_sync(cfs, se);
    }
    if (wakeup) {
        sub_floor(&cfs->blocked_load, se->avg.load_contrib);
        update_entity_load_avg(rq, se, false);
    }
    cfs->runnable_load += se->avg.load_contrib;
    cfs->running_util += se->avg.util_contrib;
    update_cfs_rq_blocked_load(rq, !wakeup);
}

void dequeue_entity_load_avg(struct rq *rq, struct sched_entity *se, int sleep)
{
    cfs_rq *cfs = &rq->cfs;
    update_entity_load_avg(rq, se, true);
    update_cfs_rq_blocked_load(rq, !sleep);
    cfs->runnable_load -= se->avg.load_contrib;
    cfs->running_util -= se->avg.util_contrib;
    if (sleep) {
        cfs->blocked_load += se->avg.load_contrib;
        se->avg.blocked_decay_stamp = cfs->decay_counter;
    }
}

void update_entity_load_avg_queued(struct rq *rq, struct sched_entity *se)
{
    update_entity_load_avg(rq, se, true);
}

void migrate_entity_load_avg(struct rq *old_rq, struct sched_entity *se)
{
    if (se->avg.blocked_decay_stamp) {
        se->avg.blocked_decay_stamp = -(s64)entity_sync(&old_rq->cfs, se);
        atomic_add((int)se->avg.load_contrib, &old_rq->cfs.removed_load);
    }
    se->run_start = 0;
}

void switched_from_fair_load(struct rq *rq, struct sched_entity *se)
{
    if (se->avg.blocked_decay_stamp) {
        entity_sync(&rq->cfs, se);
        sub_floor(&rq->cfs.blocked_load, se->avg.load_contrib);
    }
}

void init_task_runnable_average(struct task_struct *p)
{
    struct sched_entity *se = &p->se;
    se->avg.blocked_decay_stamp = 0;
    u32 slice = (u32)(sched_slice_of(&task_rq(p)->cfs, se) >> 10);
    se->avg.runnable_sum = se->avg.running_sum = se->avg.period_sum = slice;
    se->avg.load_contrib = (u32)se->load.weight * slice / (slice + 1);
    se->avg.util_contrib = slice * 1024 / (slice + 1);
}

}  // extern "C"
