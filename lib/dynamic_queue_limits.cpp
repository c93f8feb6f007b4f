// Dynamic queue limits: the completion-side adaptation.
#include <vexlo/bug.h>
#include <vexlo/dynamic_queue_limits.h>
#include <vexlo/jiffies.h>
#include <vexlo/kernel.h>

namespace {

// a - b when positive as a signed value, else 0 (all counters wrap).
inline unsigned int posdiff(unsigned int a, unsigned int b)
{
    return (int)(a - b) > 0 ? a - b : 0;
}

}  // namespace

extern "C" {

void dql_completed(struct dql *dql, unsigned int count)
{
    unsigned int inprogress, prev_inprogress, limit;
    unsigned int ovlimit, completed, num_queued;
    bool all_prev_completed;

    num_queued = READ_ONCE(dql->num_queued);
    // Completing more than was queued means the caller's accounting broke.
    BUG_ON(count > num_queued - dql->num_completed);

    completed = dql->num_completed + count;
    limit = dql->limit;
    ovlimit = posdiff(num_queued - dql->num_completed, limit);
    inprogress = num_queued - completed;
    prev_inprogress = dql->prev_num_queued - dql->num_completed;
    all_prev_completed = (int)(completed - dql->prev_num_queued) >= 0;

    if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
        // The queue ran dry while more could have been sent: grow by what
        // was completed beyond the previous interval and its overrun.
        limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
        dql->slack_start_time = jiffies;
        dql->lowest_slack = UINT_MAX;
    } else if (inprogress && prev_inprogress && !all_prev_completed) {
        // Busy for the whole interval: the slack shows how much the limit
        // could drop; act on the lowest slack of a hold interval.
        unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
        unsigned int slack_last_objs =
            dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
        slack = max(slack, slack_last_objs);
        if (slack < dql->lowest_slack)
            dql->lowest_slack = slack;
        if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
            limit = posdiff(limit, dql->lowest_slack);
            dql->slack_start_time = jiffies;
            dql->lowest_slack = UINT_MAX;
        }
    }

    limit = clamp_t(unsigned int, limit, dql->min_limit, dql->max_limit);
    if (limit != dql->limit) {
        dql->limit = limit;
        ovlimit = 0;
    }
    dql->adj_limit = limit + completed;
    dql->prev_ovlimit = ovlimit;
    dql->prev_last_obj_cnt = dql->last_obj_cnt;
    dql->num_completed = completed;
    dql->prev_num_queued = num_queued;
}

void dql_reset(struct dql *dql)
{
    dql->limit = dql->min_limit;
    dql->num_queued = 0;
    dql->num_completed = 0;
    dql->last_obj_cnt = 0;
    dql->prev_num_queued = 0;
    dql->prev_last_obj_cnt = 0;
    dql->prev_ovlimit = 0;
    dql->lowest_slack = UINT_MAX;
    dql->slack_start_time = jiffies;
}

int dql_init(struct dql *dql, unsigned hold_time)
{
    dql->max_limit = DQL_MAX_LIMIT;
    dql->min_limit = 0;
    dql->slack_hold_time = hold_time;
    dql_reset(dql);
    return 0;
}

}  // extern "C"
