/* Sequence-number fences: the signalling condition lives in another shared
 * buffer (a value at an offset, compared by the owner's operations). */
#pragma once

#include <vexlo/dma-buf.h>
#include <vexlo/fence.h>

enum seqno_fence_condition {
    SEQNO_FENCE_WAIT_GEQUAL,
    SEQNO_FENCE_WAIT_NONZERO,
};

struct seqno_fence {
    struct fence base;
    const struct fence_ops *ops;
    struct dma_buf *sync_buf;
    u32 seqno_ofs;
    enum seqno_fence_condition condition;
};

__BEGIN_C
extern const struct fence_ops seqno_fence_ops;
__END_C

/* The sequence-number fence a fence is, or null. */
static inline struct seqno_fence *to_seqno_fence(struct fence *fence)
{
    if (fence->ops != &seqno_fence_ops)
        return nullptr;
    return container_of(fence, struct seqno_fence, base);
}

/* Takes a reference on the sequence buffer, dropped at release. */
static inline void seqno_fence_init(struct seqno_fence *fence, spinlock_t *lock, struct dma_buf *sync_buf,
                                    u32 context, u32 seqno_ofs, u32 seqno, enum seqno_fence_condition cond,
                                    const struct fence_ops *ops)
{
    BUG_ON(!fence || !sync_buf || !ops);
    BUG_ON(!ops->wait || !ops->enable_signaling || !ops->get_driver_name || !ops->get_timeline_name);
    fence->ops = ops;
    fence_init(&fence->base, &seqno_fence_ops, lock, context, seqno);
    get_file(sync_buf->file);
    fence->sync_buf = sync_buf;
    fence->seqno_ofs = seqno_ofs;
    fence->condition = cond;
}
