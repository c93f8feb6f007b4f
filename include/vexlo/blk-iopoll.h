/* Interrupt polling for block drivers: a driver's interrupt schedules a
 * polling context, and the BLOCK_IOPOLL softirq calls its poll function
 * with a budget until it reports it is done. */
#pragma once

#include <vexlo/bitops.h>
#include <vexlo/list.h>

struct blk_iopoll;
typedef int(blk_iopoll_fn)(struct blk_iopoll *, int);

struct blk_iopoll {
    struct list_head list;  // on a processor's blk_cpu_iopoll, interrupts off
    unsigned long state;
    unsigned long data;
    int weight;
    int max;
    blk_iopoll_fn *poll;
};

enum {
    IOPOLL_F_SCHED = 0,
    IOPOLL_F_DISABLE = 1,
};

// Takes the context for scheduling: false when it is scheduled already or
// being disabled.
static inline int blk_iopoll_sched_prep(struct blk_iopoll *iop)
{
    if (!test_bit(IOPOLL_F_DISABLE, &iop->state))
        return !test_and_set_bit(IOPOLL_F_SCHED, &iop->state);
    return 0;
}

static inline int blk_iopoll_disable_pending(struct blk_iopoll *iop)
{
    return test_bit(IOPOLL_F_DISABLE, &iop->state);
}

__BEGIN_C
void blk_iopoll_sched(struct blk_iopoll *iop);
void blk_iopoll_init(struct blk_iopoll *iop, int weight, blk_iopoll_fn *poll_fn);
void blk_iopoll_complete(struct blk_iopoll *iop);
void __blk_iopoll_complete(struct blk_iopoll *iop);
void blk_iopoll_enable(struct blk_iopoll *iop);
void blk_iopoll_disable(struct blk_iopoll *iop);
__END_C
