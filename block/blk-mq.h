// Multi-queue internals shared by the files of block/.
#pragma once

#include <vexlo/blk-mq.h>
#include <vexlo/percpu.h>
#include <vexlo/smp.h>

extern "C" {
void blk_mq_run_work_fn(struct work_struct *work);
void __blk_mq_complete_request(struct request *rq);
void blk_add_timer(struct request *rq);
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_mq_disable_hotplug(void);
void blk_mq_enable_hotplug(void);
int blk_mq_init(void);
}

// The processor's software queue; the caller stays on the processor until
// blk_mq_put_ctx.
static inline struct blk_mq_ctx *__blk_mq_get_ctx(struct request_queue *q, unsigned int cpu)
{
    return per_cpu_ptr(q->queue_ctx, cpu);
}
static inline struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q)
{
    return __blk_mq_get_ctx(q, get_cpu());
}
static inline void blk_mq_put_ctx(struct blk_mq_ctx *ctx)
{
    (void)ctx;
    put_cpu();
}

static inline void blk_mq_set_alloc_data(struct blk_mq_alloc_data *data, struct request_queue *q, gfp_t gfp,
                                         bool reserved, struct blk_mq_ctx *ctx, struct blk_mq_hw_ctx *hctx)
{
    data->q = q;
    data->gfp = gfp;
    data->reserved = reserved;
    data->ctx = ctx;
    data->hctx = hctx;
}

#define BLK_MAX_TIMEOUT (5 * HZ)
