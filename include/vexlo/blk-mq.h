/* The multi-queue block layer: tag sets shared by a driver's request
 * queues, per-processor software queues staging requests, hardware queue
 * contexts handing them to the driver, and the tag allocator whose tags
 * are the requests themselves. */
#pragma once

#include <vexlo/blkdev.h>
#include <vexlo/cpumask.h>
#include <vexlo/percpu-refcount.h>
#include <vexlo/smp.h>

struct blk_mq_tags;
struct blk_mq_hw_ctx;
struct blk_flush_queue;

/* One processor hot-plug callback per hardware context, dispatched from the
 * layer's single entry in the processor notifier chain. */
struct blk_mq_cpu_notifier {
    struct list_head list;  // on blk_mq_cpu_notify_list, under blk_mq_cpu_notify_lock
    void *data;
    int (*notify)(void *data, unsigned long action, unsigned int cpu);
};

struct blk_mq_ctxmap_word {
    unsigned long depth;
    unsigned long word;
} __attribute__((aligned(64)));

struct blk_mq_ctxmap {
    unsigned int size;
    unsigned int bits_per_word;
    struct blk_mq_ctxmap_word *map;
};

#define BLK_MQ_MAX_DISPATCH_ORDER 10

struct blk_mq_hw_ctx {
    struct {
        spinlock_t lock;
        struct list_head dispatch;  // under lock
    } __attribute__((aligned(64)));
    unsigned long state;
    struct delayed_work run_work;
    struct delayed_work delay_work;
    struct cpumask cpumask;
    int next_cpu;
    int next_cpu_batch;
    unsigned long flags;
    struct request_queue *queue;
    struct blk_flush_queue *fq;
    void *driver_data;
    struct blk_mq_ctxmap ctx_map;
    unsigned int nr_ctx;
    struct blk_mq_ctx **ctxs;
    atomic_t wait_index;
    struct blk_mq_tags *tags;
    unsigned long queued;
    unsigned long run;
    unsigned long dispatched[BLK_MQ_MAX_DISPATCH_ORDER];
    unsigned int numa_node;
    unsigned int queue_num;
    atomic_t nr_active;
    struct blk_mq_cpu_notifier cpu_notifier;
    struct kobject kobj;
};

struct blk_mq_ctx {
    struct {
        spinlock_t lock;
        struct list_head rq_list;  // staged requests, under lock
    } __attribute__((aligned(64)));
    unsigned int cpu;
    unsigned int index_hw;
    unsigned int last_tag __attribute__((aligned(64)));
    unsigned long rq_dispatched[2];
    unsigned long rq_merged;
    unsigned long rq_completed[2] __attribute__((aligned(64)));
    struct request_queue *queue;
    struct kobject kobj;
} __attribute__((aligned(64)));

struct blk_mq_queue_data {
    struct request *rq;
    struct list_head *list;
    bool last;
};

typedef int(queue_rq_fn)(struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *);
typedef struct blk_mq_hw_ctx *(map_queue_fn)(struct request_queue *, const int);
typedef int(timeout_fn)(struct request *, bool);
typedef int(init_hctx_fn)(struct blk_mq_hw_ctx *, void *, unsigned int);
typedef void(exit_hctx_fn)(struct blk_mq_hw_ctx *, unsigned int);
typedef int(init_request_fn)(void *, struct request *, unsigned int, unsigned int, unsigned int);
typedef void(exit_request_fn)(void *, struct request *, unsigned int, unsigned int);
typedef void(busy_iter_fn)(struct blk_mq_hw_ctx *, struct request *, void *, bool);

struct blk_mq_ops {
    queue_rq_fn *queue_rq;
    map_queue_fn *mq_map_queue;
    timeout_fn *timeout;
    softirq_done_fn *softirq_done;
    init_hctx_fn *init_hctx;
    exit_hctx_fn *exit_hctx;
    init_request_fn *init_request;
    exit_request_fn *exit_request;
};

struct blk_mq_tag_set {
    const struct blk_mq_ops *ops;
    unsigned int nr_hw_queues;
    unsigned int queue_depth;
    unsigned int reserved_tags;
    unsigned int cmd_size;
    int numa_node;
    unsigned int timeout;
    unsigned int flags;
    void *driver_data;
    struct blk_mq_tags **tags;
    struct mutex tag_list_lock;
    struct list_head tag_list;  // request queues made from this set, under tag_list_lock
};

enum {
    BLK_MQ_RQ_QUEUE_OK = 0,
    BLK_MQ_RQ_QUEUE_BUSY = 1,
    BLK_MQ_RQ_QUEUE_ERROR = 2,

    BLK_MQ_F_SHOULD_MERGE = 1 << 0,
    BLK_MQ_F_TAG_SHARED = 1 << 1,
    BLK_MQ_F_SG_MERGE = 1 << 2,
    BLK_MQ_F_SYSFS_UP = 1 << 3,
    BLK_MQ_F_DEFER_ISSUE = 1 << 4,
    BLK_MQ_F_ALLOC_POLICY_START_BIT = 8,
    BLK_MQ_F_ALLOC_POLICY_BITS = 1,

    BLK_MQ_S_STOPPED = 0,
    BLK_MQ_S_TAG_ACTIVE = 1,

    BLK_MQ_MAX_DEPTH = 10240,
    BLK_MQ_CPU_WORK_BATCH = 8,
};

#define BLK_MQ_FLAG_TO_ALLOC_POLICY(flags) \
    (((flags) >> BLK_MQ_F_ALLOC_POLICY_START_BIT) & ((1 << BLK_MQ_F_ALLOC_POLICY_BITS) - 1))
#define BLK_ALLOC_POLICY_TO_MQ_FLAG(policy) \
    (((policy) & ((1 << BLK_MQ_F_ALLOC_POLICY_BITS) - 1)) << BLK_MQ_F_ALLOC_POLICY_START_BIT)

#define BLK_MQ_TAG_FAIL (-1U)
#define BLK_MQ_UNIQUE_TAG_BITS 16
#define BLK_MQ_UNIQUE_TAG_MASK ((1 << BLK_MQ_UNIQUE_TAG_BITS) - 1)

/* The tag allocator's records. */
#define BT_WAIT_QUEUES 8
#define BT_WAIT_BATCH 8

struct bt_wait_state {
    atomic_t wait_cnt;
    wait_queue_head_t wait;
} __attribute__((aligned(64)));

struct blk_align_bitmap {
    unsigned long word;
    unsigned long depth;
} __attribute__((aligned(64)));

struct blk_mq_bitmap_tags {
    unsigned int depth;
    unsigned int wake_cnt;
    unsigned int bits_per_word;
    unsigned int map_nr;
    struct blk_align_bitmap *map;
    atomic_t wake_index;
    struct bt_wait_state *bs;
};

struct blk_mq_tags {
    unsigned int nr_tags;
    unsigned int nr_reserved_tags;
    atomic_t active_queues;
    struct blk_mq_bitmap_tags bitmap_tags;
    struct blk_mq_bitmap_tags breserved_tags;
    struct request **rqs;
    struct list_head page_list;
    int alloc_policy;
};

/* What a tag allocation works with; the allocator may move it to another
 * processor's contexts when it sleeps. */
struct blk_mq_alloc_data {
    struct request_queue *q;
    gfp_t gfp;
    bool reserved;
    struct blk_mq_ctx *ctx;
    struct blk_mq_hw_ctx *hctx;
};

static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return (struct request *)pdu - 1; }
static inline u16 blk_mq_unique_tag_to_hwq(u32 unique_tag) { return unique_tag >> BLK_MQ_UNIQUE_TAG_BITS; }
static inline u16 blk_mq_unique_tag_to_tag(u32 unique_tag) { return unique_tag & BLK_MQ_UNIQUE_TAG_MASK; }
static inline bool blk_mq_hw_queue_mapped(struct blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }

#define queue_for_each_hw_ctx(q, hctx, i) \
    for ((i) = 0; (i) < (q)->nr_hw_queues && ({ hctx = (q)->queue_hw_ctx[i]; 1; }); (i)++)
#define queue_for_each_ctx(q, ctx, i) \
    for ((i) = 0; (i) < (q)->nr_queues && ({ ctx = per_cpu_ptr((q)->queue_ctx, (i)); 1; }); (i)++)
#define hctx_for_each_ctx(hctx, ctx, i) \
    for ((i) = 0; (i) < (hctx)->nr_ctx && ({ ctx = (hctx)->ctxs[(i)]; 1; }); (i)++)

__BEGIN_C
/* tag sets and queues */
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q);
void blk_mq_free_queue(struct request_queue *q);
void blk_mq_release(struct request_queue *q);
void blk_mq_finish_init(struct request_queue *q);
void blk_mq_freeze_queue_start(struct request_queue *q);
void blk_mq_freeze_queue_wait(struct request_queue *q);
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
int blk_mq_queue_enter(struct request_queue *q, gfp_t gfp);
void blk_mq_queue_exit(struct request_queue *q);
void blk_mq_wake_waiters(struct request_queue *q);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);
struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu);
void blk_mq_disable_hotplug(void);
void blk_mq_enable_hotplug(void);
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx);

/* submission and dispatch */
void blk_mq_make_request(struct request_queue *q, struct bio *bio);
void blk_sq_make_request(struct request_queue *q, struct bio *bio);
struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp, bool reserved);
void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_run_hw_queues(struct request_queue *q, bool async);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);

/* completion, requeue and timeouts */
void blk_mq_start_request(struct request *rq);
int blk_mq_request_started(struct request *rq);
void blk_mq_complete_request(struct request *rq);
void blk_mq_end_request(struct request *rq, int error);
void __blk_mq_end_request(struct request *rq, int error);
void blk_mq_free_request(struct request *rq);
void blk_mq_free_hctx_request(struct blk_mq_hw_ctx *hctx, struct request *rq);
void blk_mq_requeue_request(struct request *rq);
void blk_mq_add_to_requeue_list(struct request *rq, bool at_head);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_cancel_requeue_work(struct request_queue *q);
void blk_mq_abort_requeue_list(struct request_queue *q);
struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag);
void blk_mq_rq_timed_out(struct request *rq, bool reserved);

/* tags */
struct blk_mq_tags *blk_mq_init_tags(unsigned int nr_tags, unsigned int reserved_tags, int node, int alloc_policy);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag);
bool blk_mq_has_free_tags(struct blk_mq_tags *tags);
bool __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve);
int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int depth);
void blk_mq_tag_busy_iter(struct blk_mq_hw_ctx *hctx, busy_iter_fn *fn, void *priv);
u32 blk_mq_unique_tag(struct request *rq);
ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page);
void blk_mq_tag_init_last_tag(struct blk_mq_tags *tags, unsigned int *last_tag);

/* processor maps and the hot-plug chain */
unsigned int *blk_mq_make_queue_map(struct blk_mq_tag_set *set);
int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues);
int blk_mq_hw_queue_to_node(unsigned int *map, unsigned int index);
void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier,
                              int (*fn)(void *, unsigned long, unsigned int), void *data);
void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_cpu_init(void);

/* sysfs */
int blk_mq_register_disk(struct gendisk *disk);
void blk_mq_unregister_disk(struct gendisk *disk);
int blk_mq_sysfs_register(struct request_queue *q);
void blk_mq_sysfs_unregister(struct request_queue *q);
__END_C

static inline bool blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
    if (!(hctx->flags & BLK_MQ_F_TAG_SHARED))
        return false;
    return __blk_mq_tag_busy(hctx);
}
static inline void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
    if (!(hctx->flags & BLK_MQ_F_TAG_SHARED))
        return;
    __blk_mq_tag_idle(hctx);
}
static inline bool blk_mq_tag_is_reserved(struct blk_mq_tags *tags, unsigned int tag)
{
    return tag < tags->nr_reserved_tags;
}
