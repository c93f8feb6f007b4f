/* Dynamic queue limits: an adaptive byte limit for a transmit queue that
 * grows when the queue ran dry and shrinks when it kept more queued than it
 * needed. One enqueuer and one completer per queue; each side writes its
 * own cache line, and the enqueuer reads only adj_limit of the other's. */
#pragma once

#include <vexlo/compiler.h>
#include <vexlo/kernel.h>
#include <vexlo/types.h>

struct dql {
    /* Enqueue side. */
    unsigned int num_queued; /* bytes ever queued */
    unsigned int adj_limit;  /* limit + num_completed */
    unsigned int last_obj_cnt;

    /* Completion side. */
    unsigned int limit __aligned(32);
    unsigned int num_completed;
    unsigned int prev_ovlimit;
    unsigned int prev_num_queued;
    unsigned int prev_last_obj_cnt;
    unsigned int lowest_slack;
    unsigned long slack_start_time;
    unsigned int max_limit;
    unsigned int min_limit;
    unsigned int slack_hold_time;
};

#define DQL_MAX_OBJECT (UINT_MAX / 16)
#define DQL_MAX_LIMIT ((UINT_MAX / 2) - DQL_MAX_OBJECT)

__BEGIN_C
int dql_init(struct dql *dql, unsigned hold_time);
void dql_reset(struct dql *dql);
void dql_completed(struct dql *dql, unsigned int count);
__END_C

static inline void dql_queued(struct dql *dql, unsigned int count)
{
    dql->last_obj_cnt = count;
    dql->num_queued += count;
}

/* Room left before the queue must stop; negative means stop. */
static inline int dql_avail(const struct dql *dql)
{
    return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}
