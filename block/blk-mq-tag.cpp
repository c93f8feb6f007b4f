// The multi-queue tag allocator: per hardware queue a bitmap of normal tags
// and one of reserved tags, each word on its own cache line, searched from a
// per-processor hint; sleepers spread over eight wait queues woken in
// batches; a fair share of tags per request queue when a set is shared.
#include <vexlo/blk-mq.h>
#include <vexlo/bitops.h>
#include <vexlo/kernel.h>
#include <vexlo/sprintf.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

#include "blk-mq.h"

static bool bt_has_free_tags(struct blk_mq_bitmap_tags *bt)
{
    for (unsigned i = 0; i < bt->map_nr; i++) {
        struct blk_align_bitmap *bm = &bt->map[i];
        unsigned long full = bm->depth >= 32 ? ~0UL : (1UL << bm->depth) - 1;
        if ((READ_ONCE(bm->word) & full) != full)
            return true;
    }
    return false;
}

bool blk_mq_has_free_tags(struct blk_mq_tags *tags)
{
    if (!tags)
        return true;
    return bt_has_free_tags(&tags->bitmap_tags);
}

static inline int bt_index_inc(int index) { return (index + 1) & (BT_WAIT_QUEUES - 1); }

static inline void bt_index_atomic_inc(atomic_t *index)
{
    int old = atomic_read(index);
    int next = bt_index_inc(old);
    atomic_cmpxchg(index, old, next);
}

void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve)
{
    struct blk_mq_bitmap_tags *bt = &tags->bitmap_tags;
    int wake_index = atomic_read(&bt->wake_index);
    for (int i = 0; i < BT_WAIT_QUEUES; i++) {
        struct bt_wait_state *bs = &bt->bs[wake_index];
        if (waitqueue_active(&bs->wait))
            wake_up(&bs->wait);
        wake_index = bt_index_inc(wake_index);
    }
    if (include_reserve) {
        bt = &tags->breserved_tags;
        if (waitqueue_active(&bt->bs[0].wait))
            wake_up(&bt->bs[0].wait);
    }
}

bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
    if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state) && !test_and_set_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
        atomic_inc(&hctx->tags->active_queues);
    return true;
}

void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
    struct blk_mq_tags *tags = hctx->tags;
    if (!test_and_clear_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
        return;
    atomic_dec(&tags->active_queues);
    blk_mq_tag_wakeup_all(tags, false);
}

// Whether a shared context may take another normal tag: at most its share
// of the depth among the active queues, but never fewer than 4.
static bool hctx_may_queue(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt)
{
    if (!hctx || !(hctx->flags & BLK_MQ_F_TAG_SHARED))
        return true;
    if (!test_bit(BLK_MQ_S_TAG_ACTIVE, &hctx->state))
        return true;
    if (bt->depth == 1)
        return true;
    unsigned users = atomic_read(&hctx->tags->active_queues);
    if (!users)
        return true;
    unsigned depth = max((bt->depth + users - 1) / users, 4U);
    return atomic_read(&hctx->nr_active) < (int)depth;
}

static int __bt_get_word(struct blk_align_bitmap *bm, unsigned int last_tag, bool nowrap)
{
    unsigned end = bm->depth;
    unsigned org_last_tag = last_tag;
    for (;;) {
        unsigned tag = find_next_zero_bit(&bm->word, end, last_tag);
        if (unlikely(tag >= end)) {
            // A search that began inside the word looks once more from its
            // start, unless round robin wants the next word.
            if (org_last_tag && last_tag && !nowrap) {
                last_tag = org_last_tag = 0;
                continue;
            }
            return -1;
        }
        if (!test_and_set_bit(tag, &bm->word))
            return tag;
        last_tag = tag + 1;
        if (last_tag >= bm->depth - 1)
            last_tag = 0;
    }
}

#define BT_ALLOC_RR(tags) ((tags)->alloc_policy == BLK_TAG_ALLOC_RR)

static int __bt_get(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt, unsigned int *tag_cache,
                    struct blk_mq_tags *tags)
{
    if (!hctx_may_queue(hctx, bt))
        return -1;
    unsigned last_tag = *tag_cache, org_last_tag = last_tag;
    unsigned index = last_tag >> bt->bits_per_word;
    for (unsigned i = 0; i < bt->map_nr; i++) {
        int tag = __bt_get_word(&bt->map[index], last_tag & ((1U << bt->bits_per_word) - 1), BT_ALLOC_RR(tags));
        if (tag != -1) {
            tag += index << bt->bits_per_word;
            // Only the processor's own hint moves: a tag found past a
            // claimed one keeps the hint where the search began.
            if (tag == (int)org_last_tag || unlikely(BT_ALLOC_RR(tags))) {
                last_tag = tag + 1;
                if (last_tag >= bt->depth - 1)
                    last_tag = 0;
                *tag_cache = last_tag;
            }
            return tag;
        }
        last_tag = 0;
        if (++index >= bt->map_nr)
            index = 0;
    }
    *tag_cache = 0;
    return -1;
}

static struct bt_wait_state *bt_wait_ptr(struct blk_mq_bitmap_tags *bt, struct blk_mq_hw_ctx *hctx)
{
    if (!hctx)
        return &bt->bs[0];
    int wait_index = atomic_read(&hctx->wait_index);
    struct bt_wait_state *bs = &bt->bs[wait_index];
    bt_index_atomic_inc(&hctx->wait_index);
    return bs;
}

static int bt_get(struct blk_mq_alloc_data *data, struct blk_mq_bitmap_tags *bt, struct blk_mq_hw_ctx *hctx,
                  unsigned int *last_tag, struct blk_mq_tags *tags)
{
    int tag = __bt_get(hctx, bt, last_tag, tags);
    if (tag != -1)
        return tag;
    if (!(data->gfp & __GFP_WAIT))
        return -1;
    struct bt_wait_state *bs = bt_wait_ptr(bt, hctx);
    DEFINE_WAIT(wait);
    do {
        prepare_to_wait(&bs->wait, &wait, TASK_UNINTERRUPTIBLE);
        tag = __bt_get(hctx, bt, last_tag, tags);
        if (tag != -1)
            break;
        // Running the queue may complete requests and so free tags.
        if (hctx) {
            blk_mq_run_hw_queue(hctx, false);
            tag = __bt_get(hctx, bt, last_tag, tags);
            if (tag != -1)
                break;
        }
        blk_mq_put_ctx(data->ctx);
        io_schedule();
        data->ctx = blk_mq_get_ctx(data->q);
        data->hctx = data->q->mq_ops->mq_map_queue(data->q, data->ctx->cpu);
        if (data->reserved) {
            bt = &data->hctx->tags->breserved_tags;
        } else {
            last_tag = &data->ctx->last_tag;
            hctx = data->hctx;
            bt = &hctx->tags->bitmap_tags;
        }
        finish_wait(&bs->wait, &wait);
        bs = bt_wait_ptr(bt, hctx);
    } while (1);
    finish_wait(&bs->wait, &wait);
    return tag;
}

static unsigned int __blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
    int tag = bt_get(data, &data->hctx->tags->bitmap_tags, data->hctx, &data->ctx->last_tag, data->hctx->tags);
    if (tag >= 0)
        return tag + data->hctx->tags->nr_reserved_tags;
    return BLK_MQ_TAG_FAIL;
}

static unsigned int __blk_mq_get_reserved_tag(struct blk_mq_alloc_data *data)
{
    unsigned int zero = 0;
    if (unlikely(!data->hctx->tags->nr_reserved_tags)) {
        WARN_ON_ONCE(1);
        return BLK_MQ_TAG_FAIL;
    }
    int tag = bt_get(data, &data->hctx->tags->breserved_tags, nullptr, &zero, data->hctx->tags);
    if (tag < 0)
        return BLK_MQ_TAG_FAIL;
    return tag;
}

unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data)
{
    if (!data->reserved)
        return __blk_mq_get_tag(data);
    return __blk_mq_get_reserved_tag(data);
}

static struct bt_wait_state *bt_wake_ptr(struct blk_mq_bitmap_tags *bt)
{
    int wake_index = atomic_read(&bt->wake_index);
    for (int i = 0; i < BT_WAIT_QUEUES; i++) {
        struct bt_wait_state *bs = &bt->bs[wake_index];
        if (waitqueue_active(&bs->wait)) {
            int o = atomic_read(&bt->wake_index);
            if (wake_index != o)
                atomic_cmpxchg(&bt->wake_index, o, wake_index);
            return bs;
        }
        wake_index = bt_index_inc(wake_index);
    }
    return nullptr;
}

static void bt_clear_tag(struct blk_mq_bitmap_tags *bt, unsigned int tag)
{
    const unsigned index = tag >> bt->bits_per_word;
    clear_bit(tag & ((1U << bt->bits_per_word) - 1), &bt->map[index].word);
    // The clear must be seen before the waiter check below, which pairs
    // with the sleeper's search after prepare_to_wait.
    smp_mb();
    struct bt_wait_state *bs = bt_wake_ptr(bt);
    if (!bs)
        return;
    int wait_cnt = atomic_dec_return(&bs->wait_cnt);
    if (unlikely(wait_cnt < 0))
        wait_cnt = atomic_inc_return(&bs->wait_cnt);
    if (wait_cnt == 0) {
        atomic_add(bt->wake_cnt, &bs->wait_cnt);
        bt_index_atomic_inc(&bt->wake_index);
        wake_up(&bs->wait);
    }
}

void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag)
{
    struct blk_mq_tags *tags = hctx->tags;
    if (tag >= tags->nr_reserved_tags) {
        const unsigned real_tag = tag - tags->nr_reserved_tags;
        BUG_ON(real_tag >= tags->nr_tags);
        bt_clear_tag(&tags->bitmap_tags, real_tag);
        if (likely(tags->alloc_policy == BLK_TAG_ALLOC_FIFO))
            *last_tag = real_tag;
    } else {
        BUG_ON(tag >= tags->nr_reserved_tags);
        bt_clear_tag(&tags->breserved_tags, tag);
    }
}

static void bt_for_each(struct blk_mq_hw_ctx *hctx, struct blk_mq_bitmap_tags *bt, unsigned int off,
                        busy_iter_fn *fn, void *data, bool reserved)
{
    for (unsigned i = 0; i < bt->map_nr; i++) {
        struct blk_align_bitmap *bm = &bt->map[i];
        for (unsigned bit = find_first_bit(&bm->word, bm->depth); bit < bm->depth;
             bit = find_next_bit(&bm->word, bm->depth, bit + 1)) {
            struct request *rq = blk_mq_tag_to_rq(hctx->tags, off + bit);
            if (rq->q == hctx->queue)
                fn(hctx, rq, data, reserved);
        }
        off += 1U << bt->bits_per_word;
    }
}

void blk_mq_tag_busy_iter(struct blk_mq_hw_ctx *hctx, busy_iter_fn *fn, void *priv)
{
    struct blk_mq_tags *tags = hctx->tags;
    if (tags->nr_reserved_tags)
        bt_for_each(hctx, &tags->breserved_tags, 0, fn, priv, true);
    bt_for_each(hctx, &tags->bitmap_tags, tags->nr_reserved_tags, fn, priv, false);
}

static unsigned int bt_unused_tags(struct blk_mq_bitmap_tags *bt)
{
    unsigned used = 0;
    for (unsigned i = 0; i < bt->map_nr; i++)
        used += hweight32(bt->map[i].word);
    return bt->depth - used;
}

static void bt_update_count(struct blk_mq_bitmap_tags *bt, unsigned int depth)
{
    unsigned tags_per_word = 1U << bt->bits_per_word;
    if (depth) {
        unsigned nr = depth;
        for (unsigned i = 0; i < bt->map_nr; i++) {
            bt->map[i].depth = min(nr, tags_per_word);
            nr -= bt->map[i].depth;
        }
    }
    bt->wake_cnt = BT_WAIT_BATCH;
    if (bt->wake_cnt > depth / BT_WAIT_QUEUES)
        bt->wake_cnt = max(1U, depth / BT_WAIT_QUEUES);
    bt->depth = depth;
}

static int bt_alloc(struct blk_mq_bitmap_tags *bt, unsigned int depth, int node, bool reserved)
{
    (void)node;
    (void)reserved;
    bt->bits_per_word = __builtin_ctz(sizeof(unsigned long) * 8);
    // Spread small depths over at least four words, so that processors
    // searching from their own hints touch different cache lines.
    if (depth) {
        if (depth >= 4) {
            unsigned tags_per_word = 1U << bt->bits_per_word;
            while (tags_per_word * 4 > depth) {
                bt->bits_per_word--;
                tags_per_word = 1U << bt->bits_per_word;
            }
        }
        unsigned nr = DIV_ROUND_UP(depth, 1U << bt->bits_per_word);
        bt->map = (struct blk_align_bitmap *)kzalloc(nr * sizeof(struct blk_align_bitmap), GFP_KERNEL);
        if (!bt->map)
            return -ENOMEM;
        bt->map_nr = nr;
    }
    bt->bs = (struct bt_wait_state *)kzalloc(BT_WAIT_QUEUES * sizeof(*bt->bs), GFP_KERNEL);
    if (!bt->bs) {
        kfree(bt->map);
        bt->map = nullptr;
        return -ENOMEM;
    }
    bt_update_count(bt, depth);
    for (int i = 0; i < BT_WAIT_QUEUES; i++) {
        init_waitqueue_head(&bt->bs[i].wait);
        atomic_set(&bt->bs[i].wait_cnt, bt->wake_cnt);
    }
    return 0;
}

static void bt_free(struct blk_mq_bitmap_tags *bt)
{
    kfree(bt->map);
    kfree(bt->bs);
}

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node, int alloc_policy)
{
    if (total_tags > BLK_MQ_TAG_FAIL - 1) {
        pr_err("blk-mq: tag depth too large\n");
        return nullptr;
    }
    struct blk_mq_tags *tags = (struct blk_mq_tags *)kzalloc(sizeof(struct blk_mq_tags), GFP_KERNEL);
    if (!tags)
        return nullptr;
    tags->nr_tags = total_tags;
    tags->nr_reserved_tags = reserved_tags;
    tags->alloc_policy = alloc_policy;
    INIT_LIST_HEAD(&tags->page_list);
    if (bt_alloc(&tags->bitmap_tags, total_tags - reserved_tags, node, false))
        goto fail;
    if (bt_alloc(&tags->breserved_tags, reserved_tags, node, true)) {
        bt_free(&tags->bitmap_tags);
        goto fail;
    }
    return tags;
fail:
    kfree(tags);
    return nullptr;
}

void blk_mq_free_tags(struct blk_mq_tags *tags)
{
    bt_free(&tags->bitmap_tags);
    bt_free(&tags->breserved_tags);
    kfree(tags);
}

void blk_mq_tag_init_last_tag(struct blk_mq_tags *tags, unsigned int *tag)
{
    unsigned depth = tags->nr_tags - tags->nr_reserved_tags;
    *tag = depth ? prandom_u32() % depth : 0;
}

int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int tdepth)
{
    tdepth -= tags->nr_reserved_tags;
    if (tdepth > tags->nr_tags)
        return -EINVAL;
    // Words are never added, so a depth above the allocated capacity keeps
    // the capacity.
    bt_update_count(&tags->bitmap_tags, tdepth);
    blk_mq_tag_wakeup_all(tags, false);
    return 0;
}

u32 blk_mq_unique_tag(struct request *rq)
{
    struct request_queue *q = rq->q;
    int hwq = 0;
    if (q->mq_ops) {
        struct blk_mq_hw_ctx *hctx = q->mq_ops->mq_map_queue(q, rq->mq_ctx->cpu);
        hwq = hctx->queue_num;
    }
    return (hwq << BLK_MQ_UNIQUE_TAG_BITS) | (rq->tag & BLK_MQ_UNIQUE_TAG_MASK);
}

ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page)
{
    if (!tags)
        return 0;
    char *orig = page;
    page += sprintf(page, "nr_tags=%u, reserved_tags=%u, bits_per_word=%u\n", tags->nr_tags,
                    tags->nr_reserved_tags, tags->bitmap_tags.bits_per_word);
    unsigned free = bt_unused_tags(&tags->bitmap_tags);
    unsigned res = bt_unused_tags(&tags->breserved_tags);
    page += sprintf(page, "nr_free=%u, nr_reserved=%u\n", free, res);
    page += sprintf(page, "active_queues=%u\n", atomic_read(&tags->active_queues));
    return page - orig;
}
