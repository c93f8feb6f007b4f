// The completely fair queuing I/O scheduler: a queue of synchronous
// requests per process, asynchronous queues shared by priority, service
// trees by class and workload type, time slices with idling, preemption,
// and merging of processes that work on neighbouring sectors. All queues
// belong to one root group. Everything runs under the request queue's lock
// unless a function says otherwise.
#include <vexlo/blkdev.h>
#include <vexlo/bitops.h>
#include <vexlo/bug.h>
#include <vexlo/errno.h>
#include <vexlo/init.h>
#include <vexlo/iocontext.h>
#include <vexlo/jiffies.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/rbtree.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/timer.h>
#include <uapi/asm/sched.h>
#include "blk.h"
#include "cfq.h"

extern "C" {

// Defaults of the tunables (times in jiffies, 1 ms each).
static const unsigned cfq_quantum = 8;
static const unsigned cfq_fifo_expire[2] = {HZ / 4, HZ / 8};
static const unsigned cfq_back_max = 16 * 1024;
static const unsigned cfq_back_penalty = 2;
static const unsigned cfq_slice_sync = HZ / 10;
static unsigned cfq_slice_async = HZ / 25;
static const unsigned cfq_slice_async_rq = 2;
static unsigned cfq_slice_idle = HZ / 125;
static unsigned cfq_group_idle = HZ / 125;
static const unsigned cfq_target_latency = HZ * 3 / 10;

#define CFQ_IDLE_DELAY (HZ / 5)
#define CFQ_MIN_TT 2
#define CFQ_HW_QUEUE_MIN 5
#define CFQ_SERVICE_SHIFT 12
#define CFQQ_SEEK_THR 800  // sectors
#define CFQQ_CLOSE_THR 8192
#define CFQQ_SECT_THR_NONROT 64
#define CFQQ_SEEKY(cfqq) (hweight32((cfqq)->seek_history) > 32 / 8)
#define CFQ_WEIGHT_DEFAULT 1000
#define CFQ_HW_SAMPLES 50

static struct kmem_cache *cfq_pool;

#define RQ_CIC(rq) icq_to_cic((rq)->icq)
#define RQ_CFQQ(rq) ((struct cfq_queue *)((rq)->elv_priv[0]))
#define RQ_CFQG(rq) ((struct cfq_group *)((rq)->elv_priv[1]))

static inline struct cfq_io_cq *icq_to_cic(struct io_cq *icq)
{
    return icq ? container_of(icq, struct cfq_io_cq, icq) : nullptr;
}

static inline struct cfq_queue *cic_to_cfqq(struct cfq_io_cq *cic, bool is_sync) { return cic->cfqq[is_sync]; }
static inline void cic_set_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq, bool is_sync)
{
    cic->cfqq[is_sync] = cfqq;
}
static inline struct cfq_data *cic_to_cfqd(struct cfq_io_cq *cic)
{
    return (struct cfq_data *)cic->icq.q->elevator->elevator_data;
}

static inline bool cfqq_flag(const struct cfq_queue *cfqq, unsigned bit) { return cfqq->flags & (1u << bit); }
static inline void cfqq_mark(struct cfq_queue *cfqq, unsigned bit) { cfqq->flags |= 1u << bit; }
static inline void cfqq_clear(struct cfq_queue *cfqq, unsigned bit) { cfqq->flags &= ~(1u << bit); }

static inline bool cfq_class_idle(const struct cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_IDLE; }
static inline bool cfq_class_rt(const struct cfq_queue *cfqq) { return cfqq->ioprio_class == IOPRIO_CLASS_RT; }
static inline bool cfq_cfqq_sync(const struct cfq_queue *cfqq) { return cfqq_flag(cfqq, CFQ_CFQQ_FLAG_sync); }

static inline enum wl_class_t cfqq_class(const struct cfq_queue *cfqq)
{
    if (cfq_class_idle(cfqq))
        return IDLE_WORKLOAD;
    if (cfq_class_rt(cfqq))
        return RT_WORKLOAD;
    return BE_WORKLOAD;
}

static inline enum wl_type_t cfqq_type(const struct cfq_queue *cfqq)
{
    if (!cfq_cfqq_sync(cfqq))
        return ASYNC_WORKLOAD;
    if (!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_idle_window))
        return SYNC_NOIDLE_WORKLOAD;
    return SYNC_WORKLOAD;
}

static inline struct cfq_rb_root *st_for(struct cfq_group *cfqg, enum wl_class_t cls, enum wl_type_t type)
{
    if (!cfqg)
        return nullptr;
    if (cls == IDLE_WORKLOAD)
        return &cfqg->service_tree_idle;
    return &cfqg->service_trees[cls][type];
}

static inline bool iops_mode(struct cfq_data *cfqd) { return !cfqd->cfq_slice_idle && cfqd->hw_tag == 1; }
static inline bool cfq_nonrot(struct cfq_data *cfqd) { return test_bit(QUEUE_FLAG_NONROT, &cfqd->queue->queue_flags); }
static inline bool sample_valid(unsigned long samples) { return samples > 80; }
static inline bool cfq_bio_sync(struct bio *bio) { return bio_data_dir(bio) == READ || (bio->bi_rw & REQ_SYNC); }

static inline int cfq_group_busy_queues_wl(enum wl_class_t cls, struct cfq_group *cfqg)
{
    if (cls == IDLE_WORKLOAD)
        return (int)cfqg->service_tree_idle.count;
    return (int)(cfqg->service_trees[cls][ASYNC_WORKLOAD].count + cfqg->service_trees[cls][SYNC_NOIDLE_WORKLOAD].count +
                 cfqg->service_trees[cls][SYNC_WORKLOAD].count);
}

static inline int cfqg_busy_async_queues(struct cfq_group *cfqg)
{
    return (int)(cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
                 cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count);
}

static void cfq_schedule_dispatch(struct cfq_data *cfqd)
{
    if (cfqd->busy_queues)
        kblockd_schedule_work(&cfqd->unplug_work);
}

/* ---- slices ---- */

unsigned cfq_prio_slice(struct cfq_data *cfqd, bool sync, unsigned short prio)
{
    const int base_slice = (int)cfqd->cfq_slice[sync];
    WARN_ON(prio >= IOPRIO_BE_NR);
    return (unsigned)(base_slice + (base_slice / CFQ_SLICE_SCALE * (4 - (int)prio)));
}

static inline unsigned cfq_prio_to_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

static inline unsigned cfq_group_slice(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    return (unsigned)((u64)cfqd->cfq_target_latency * cfqg->vfraction >> CFQ_SERVICE_SHIFT);
}

// A running average of the busy queues of a class, weighted towards the
// larger of the old average and the current count.
static unsigned cfq_group_get_avg_queues(struct cfq_group *cfqg, bool rt)
{
    unsigned min_q, max_q;
    unsigned busy = (unsigned)cfq_group_busy_queues_wl(rt ? RT_WORKLOAD : BE_WORKLOAD, cfqg);
    min_q = min(cfqg->busy_queues_avg[rt], busy);
    max_q = max(cfqg->busy_queues_avg[rt], busy);
    cfqg->busy_queues_avg[rt] = (3 * max_q + min_q + 2) / 4;
    return cfqg->busy_queues_avg[rt];
}

unsigned cfq_scaled_cfqq_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    unsigned slice = cfq_prio_to_slice(cfqd, cfqq);
    if (cfqd->cfq_latency) {
        // Keep the expected latency of the busy queues within the group's
        // share of the target latency.
        unsigned iq = cfq_group_get_avg_queues(cfqq->cfqg, cfq_class_rt(cfqq));
        unsigned sync_slice = cfqd->cfq_slice[1];
        unsigned expect_latency = sync_slice * iq;
        unsigned group_slice = cfq_group_slice(cfqd, cfqq->cfqg);
        if (expect_latency > group_slice) {
            unsigned base_low_slice = 2 * cfqd->cfq_slice_idle * slice / sync_slice;
            unsigned low_slice = min(slice, base_low_slice);
            slice = max(slice * group_slice / expect_latency, low_slice);
        }
    }
    return slice;
}

static void cfq_set_prio_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    unsigned slice = cfq_scaled_cfqq_slice(cfqd, cfqq);
    cfqq->slice_start = jiffies;
    cfqq->slice_end = jiffies + slice;
    cfqq->allocated_slice = slice;
}

static inline bool cfq_slice_used(struct cfq_queue *cfqq)
{
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_slice_new))
        return false;
    return !time_before(jiffies, cfqq->slice_end);
}

static inline unsigned cfq_prio_to_maxrq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    return 2 * cfqd->cfq_slice_async_rq * (IOPRIO_BE_NR - cfqq->ioprio);
}

/* ---- think time and seeks ---- */

static void __cfq_update_io_thinktime(struct cfq_ttime *ttime, unsigned slice_idle)
{
    unsigned long elapsed = jiffies - ttime->last_end_request;
    elapsed = min(elapsed, 2UL * slice_idle);
    ttime->ttime_samples = (7 * ttime->ttime_samples + 256) / 8;
    ttime->ttime_total = (7 * ttime->ttime_total + 256 * elapsed) / 8;
    ttime->ttime_mean = (ttime->ttime_total + 128) / ttime->ttime_samples;
}

static bool cfq_io_thinktime_big(struct cfq_data *cfqd, struct cfq_ttime *ttime, bool group_idle)
{
    if (!sample_valid(ttime->ttime_samples))
        return false;
    unsigned long slice = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
    return ttime->ttime_mean > slice;
}

/* ---- requests: choosing, sorting ---- */

// The better of two requests to serve next after the head at last.
struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1, struct request *rq2, sector_t last)
{
    enum { R1_WRAP = 1, R2_WRAP = 2 };
    if (rq1 == nullptr || rq1 == rq2)
        return rq2;
    if (rq2 == nullptr)
        return rq1;
    if (rq_is_sync(rq1) != rq_is_sync(rq2))
        return rq_is_sync(rq1) ? rq1 : rq2;
    if ((rq1->cmd_flags ^ rq2->cmd_flags) & REQ_PRIO)
        return (rq1->cmd_flags & REQ_PRIO) ? rq1 : rq2;
    sector_t s1 = blk_rq_pos(rq1), s2 = blk_rq_pos(rq2), d1 = 0, d2 = 0;
    // Seeking back a little is allowed at a penalty; further back wraps.
    sector_t back_max = (sector_t)cfqd->cfq_back_max * 2;
    unsigned wrap = 0;
    if (s1 >= last)
        d1 = s1 - last;
    else if (s1 + back_max >= last)
        d1 = (last - s1) * cfqd->cfq_back_penalty;
    else
        wrap |= R1_WRAP;
    if (s2 >= last)
        d2 = s2 - last;
    else if (s2 + back_max >= last)
        d2 = (last - s2) * cfqd->cfq_back_penalty;
    else
        wrap |= R2_WRAP;
    switch (wrap) {
    case 0:
        if (d1 < d2)
            return rq1;
        if (d2 < d1)
            return rq2;
        return s1 >= s2 ? rq1 : rq2;
    case R2_WRAP:
        return rq1;
    case R1_WRAP:
        return rq2;
    default:
        return s1 <= s2 ? rq1 : rq2;
    }
}

static struct cfq_queue *cfq_rb_first(struct cfq_rb_root *root)
{
    if (!root->count)
        return nullptr;
    if (!root->left)
        root->left = rb_first(&root->rb);
    return root->left ? rb_entry(root->left, struct cfq_queue, rb_node) : nullptr;
}

static void cfq_rb_erase(struct rb_node *n, struct cfq_rb_root *root)
{
    if (root->left == n)
        root->left = nullptr;
    rb_erase(n, &root->rb);
    RB_CLEAR_NODE(n);
    --root->count;
}

static struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *last)
{
    struct rb_node *rbnext = rb_next(&last->rb_node);
    struct rb_node *rbprev = rb_prev(&last->rb_node);
    struct request *next = nullptr, *prev = nullptr;
    if (rbprev)
        prev = rb_entry(rbprev, struct request, rb_node);
    if (rbnext) {
        next = rb_entry(rbnext, struct request, rb_node);
    } else {
        rbnext = rb_first(&cfqq->sort_list);
        if (rbnext && rbnext != &last->rb_node)
            next = rb_entry(rbnext, struct request, rb_node);
    }
    return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

static unsigned long cfq_slice_offset(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    // Queues of lower priority start further back on the tree.
    return (unsigned long)(cfqq->cfqg->nr_cfqq - 1) *
           (cfq_prio_slice(cfqd, true, 0) - cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio));
}

/* ---- the group tree ---- */

static void cfq_group_notify_queue_add(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    struct cfq_group_tree *st = &cfqd->grp_service_tree;
    cfqg->nr_cfqq++;
    if (cfqg->on_st)
        return;
    // A group that becomes busy starts just after the last one served.
    cfqg->vdisktime = st->count ? st->last_vdisktime + CFQ_IDLE_DELAY : st->min_vdisktime;
    cfqg->on_st = true;
    st->count++;
    st->last_vdisktime = cfqg->vdisktime;
}

static void cfq_group_notify_queue_del(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    struct cfq_group_tree *st = &cfqd->grp_service_tree;
    BUG_ON(cfqg->nr_cfqq < 1);
    cfqg->nr_cfqq--;
    if (cfqg->nr_cfqq)
        return;
    if (cfqg->on_st) {
        cfqg->on_st = false;
        st->count--;
    }
    cfqg->saved_wl_slice = 0;
}

static void cfq_group_served(struct cfq_data *cfqd, struct cfq_group *cfqg, struct cfq_queue *cfqq)
{
    struct cfq_group_tree *st = &cfqd->grp_service_tree;
    unsigned long now = jiffies, used_sl, charge;
    int nr_sync = cfqg->nr_cfqq - cfqg_busy_async_queues(cfqg) - (int)cfqg->service_tree_idle.count;
    BUG_ON(nr_sync < 0);
    if (!cfqq->slice_start || cfqq->slice_start == now) {
        // No request completed in the slice: charge the time since the
        // first dispatch.
        used_sl = max(now - cfqq->dispatch_start, 1UL);
    } else {
        used_sl = now - cfqq->slice_start;
        if (used_sl > cfqq->allocated_slice)
            used_sl = cfqq->allocated_slice;
    }
    charge = used_sl;
    if (iops_mode(cfqd))
        charge = cfqq->slice_dispatch;
    else if (!cfq_cfqq_sync(cfqq) && !nr_sync)
        charge = cfqq->allocated_slice;
    cfqg->vdisktime += div_u64((u64)charge * 4096 * 4096, cfqg->vfraction);
    if (cfqg->on_st) {
        st->last_vdisktime = cfqg->vdisktime;
        if (cfqg->vdisktime > st->min_vdisktime)
            st->min_vdisktime = cfqg->vdisktime;
    }
    if (time_after(cfqd->workload_expires, now)) {
        cfqg->saved_wl_slice = cfqd->workload_expires - now;
        cfqg->saved_wl_type = cfqd->serving_wl_type;
        cfqg->saved_wl_class = cfqd->serving_wl_class;
    } else {
        cfqg->saved_wl_slice = 0;
    }
}

/* ---- service and priority trees ---- */

void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front)
{
    struct cfq_rb_root *st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
    unsigned long rb_key;
    if (cfq_class_idle(cfqq)) {
        rb_key = CFQ_IDLE_DELAY;
        struct rb_node *parent = rb_last(&st->rb);
        if (parent && parent != &cfqq->rb_node)
            rb_key += rb_entry(parent, struct cfq_queue, rb_node)->rb_key;
        else
            rb_key += jiffies;
    } else if (!add_front) {
        rb_key = cfq_slice_offset(cfqd, cfqq) + jiffies;
        rb_key -= (unsigned long)cfqq->slice_resid;
        cfqq->slice_resid = 0;
    } else {
        rb_key = (unsigned long)-HZ;
        struct cfq_queue *first = cfq_rb_first(st);
        rb_key += first ? first->rb_key : jiffies;
    }
    bool new_cfqq = true;
    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        new_cfqq = false;
        if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
            return;
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }
    bool left = true;
    struct rb_node *parent = nullptr, **p = &st->rb.rb_node;
    cfqq->service_tree = st;
    while (*p) {
        parent = *p;
        struct cfq_queue *__cfqq = rb_entry(parent, struct cfq_queue, rb_node);
        if (time_before(rb_key, __cfqq->rb_key)) {
            p = &parent->rb_left;
        } else {
            p = &parent->rb_right;  // equal keys go after the existing ones
            left = false;
        }
    }
    if (left)
        st->left = &cfqq->rb_node;
    cfqq->rb_key = rb_key;
    rb_link_node(&cfqq->rb_node, parent, p);
    rb_insert_color(&cfqq->rb_node, &st->rb);
    st->count++;
    if (new_cfqq)
        cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

static struct cfq_queue *cfq_prio_tree_lookup(struct cfq_data *cfqd, struct rb_root *root, sector_t sector,
                                              struct rb_node **ret_parent, struct rb_node ***rb_link)
{
    struct rb_node **p = &root->rb_node, *parent = nullptr;
    struct cfq_queue *cfqq = nullptr;
    while (*p) {
        parent = *p;
        cfqq = rb_entry(parent, struct cfq_queue, p_node);
        if (sector > blk_rq_pos(cfqq->next_rq))
            p = &(*p)->rb_right;
        else if (sector < blk_rq_pos(cfqq->next_rq))
            p = &(*p)->rb_left;
        else
            break;
        cfqq = nullptr;
    }
    *ret_parent = parent;
    if (rb_link)
        *rb_link = p;
    return cfqq;
}

static void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
    if (cfq_class_idle(cfqq) || !cfqq->next_rq)
        return;
    cfqq->p_root = &cfqd->prio_trees[cfqq->org_ioprio];
    struct rb_node *parent, **p;
    struct cfq_queue *__cfqq = cfq_prio_tree_lookup(cfqd, cfqq->p_root, blk_rq_pos(cfqq->next_rq), &parent, &p);
    if (!__cfqq) {
        rb_link_node(&cfqq->p_node, parent, p);
        rb_insert_color(&cfqq->p_node, cfqq->p_root);
    } else {
        cfqq->p_root = nullptr;  // another queue holds that sector
    }
}

static void cfq_resort_rr_list(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr)) {
        cfq_service_tree_add(cfqd, cfqq, false);
        cfq_prio_tree_add(cfqd, cfqq);
    }
}

static void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    BUG_ON(cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr));
    cfqq_mark(cfqq, CFQ_CFQQ_FLAG_on_rr);
    cfqd->busy_queues++;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues++;
    cfq_resort_rr_list(cfqd, cfqq);
}

static void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    BUG_ON(!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr));
    cfqq_clear(cfqq, CFQ_CFQQ_FLAG_on_rr);
    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }
    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
    cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
    BUG_ON(!cfqd->busy_queues);
    cfqd->busy_queues--;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues--;
}

static void cfq_del_rq_rb(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    const int sync = rq_is_sync(rq);
    BUG_ON(!cfqq->queued[sync]);
    cfqq->queued[sync]--;
    elv_rb_del(&cfqq->sort_list, rq);
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr) && RB_EMPTY_ROOT(&cfqq->sort_list)) {
        // The queue stays busy while it waits for its next request, but it
        // has no sector to be found by.
        if (cfqq->p_root) {
            rb_erase(&cfqq->p_node, cfqq->p_root);
            cfqq->p_root = nullptr;
        }
    }
}

static void cfq_add_rq_rb(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = cfqq->cfqd;
    cfqq->queued[rq_is_sync(rq)]++;
    elv_rb_add(&cfqq->sort_list, rq);
    if (!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr))
        cfq_add_cfqq_rr(cfqd, cfqq);
    struct request *prev = cfqq->next_rq;
    cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
    if (prev != cfqq->next_rq)
        cfq_prio_tree_add(cfqd, cfqq);
    BUG_ON(!cfqq->next_rq);
}

static void cfq_reposition_rq_rb(struct cfq_queue *cfqq, struct request *rq)
{
    elv_rb_del(&cfqq->sort_list, rq);
    cfqq->queued[rq_is_sync(rq)]--;
    cfq_add_rq_rb(rq);
}

static void cfq_remove_request(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    if (cfqq->next_rq == rq)
        cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);
    list_del_init(&rq->queuelist);
    cfq_del_rq_rb(rq);
    cfqq->cfqd->rq_queued--;
    if (rq->cmd_flags & REQ_PRIO) {
        WARN_ON(!cfqq->prio_pending);
        cfqq->prio_pending--;
    }
}

/* ---- queue lookup and life ---- */

static inline int task_nice_ioprio(struct task_struct *task) { return (PRIO_TO_NICE(task->static_prio) + 20) / 5; }

static inline int task_nice_ioclass(struct task_struct *task)
{
    if (task->policy == SCHED_IDLE)
        return IOPRIO_CLASS_IDLE;
    if (task->policy == SCHED_FIFO || task->policy == SCHED_RR)
        return IOPRIO_CLASS_RT;
    return IOPRIO_CLASS_BE;
}

static void cfq_init_prio_data(struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
    if (!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_prio_changed))
        return;
    struct task_struct *tsk = current;
    int ioprio = cic->icq.ioc->ioprio;
    int ioprio_class = IOPRIO_PRIO_CLASS(ioprio);
    switch (ioprio_class) {
    default:
        printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
        [[fallthrough]];
    case IOPRIO_CLASS_NONE:
        // No priority of its own: derive one from the processor priority.
        cfqq->ioprio = (unsigned short)task_nice_ioprio(tsk);
        cfqq->ioprio_class = (unsigned short)task_nice_ioclass(tsk);
        break;
    case IOPRIO_CLASS_RT:
    case IOPRIO_CLASS_BE:
        cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA(ioprio);
        cfqq->ioprio_class = (unsigned short)ioprio_class;
        break;
    case IOPRIO_CLASS_IDLE:
        cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        cfqq->ioprio = 7;
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_idle_window);
        break;
    }
    cfqq->org_ioprio = cfqq->ioprio;
    cfqq_clear(cfqq, CFQ_CFQQ_FLAG_prio_changed);
}

static void cfq_init_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq, int pid, bool is_sync)
{
    RB_CLEAR_NODE(&cfqq->rb_node);
    RB_CLEAR_NODE(&cfqq->p_node);
    INIT_LIST_HEAD(&cfqq->fifo);
    cfqq->ref = 0;
    cfqq->cfqd = cfqd;
    cfqq_mark(cfqq, CFQ_CFQQ_FLAG_prio_changed);
    if (is_sync) {
        if (!cfq_class_idle(cfqq))
            cfqq_mark(cfqq, CFQ_CFQQ_FLAG_idle_window);
        cfqq_mark(cfqq, CFQ_CFQQ_FLAG_sync);
    }
    cfqq->pid = pid;
}

static void cfq_put_queue(struct cfq_queue *cfqq);

static void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out)
{
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_wait_request))
        del_timer(&cfqd->idle_slice_timer);
    cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_request);
    cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_busy);
    // A merged queue that became seeky is split at its next request.
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_coop) && CFQQ_SEEKY(cfqq))
        cfqq_mark(cfqq, CFQ_CFQQ_FLAG_split_coop);
    if (timed_out) {
        if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_slice_new))
            cfqq->slice_resid = (long)cfq_scaled_cfqq_slice(cfqd, cfqq);
        else
            cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
    }
    cfq_group_served(cfqd, cfqq->cfqg, cfqq);
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr) && RB_EMPTY_ROOT(&cfqq->sort_list))
        cfq_del_cfqq_rr(cfqd, cfqq);
    cfq_resort_rr_list(cfqd, cfqq);
    if (cfqq == cfqd->active_queue)
        cfqd->active_queue = nullptr;
    if (cfqd->active_cic) {
        put_io_context(cfqd->active_cic->icq.ioc);
        cfqd->active_cic = nullptr;
    }
}

static inline void cfq_slice_expired(struct cfq_data *cfqd, bool timed_out)
{
    if (cfqd->active_queue)
        __cfq_slice_expired(cfqd, cfqd->active_queue, timed_out);
}

static void cfq_put_queue(struct cfq_queue *cfqq)
{
    struct cfq_data *cfqd = cfqq->cfqd;
    BUG_ON(cfqq->ref <= 0);
    cfqq->ref--;
    if (cfqq->ref)
        return;
    BUG_ON(rb_first(&cfqq->sort_list));
    BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
    if (unlikely(cfqd->active_queue == cfqq)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    BUG_ON(cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr));
    kmem_cache_free(cfq_pool, cfqq);
}

static void cfq_put_cooperator(struct cfq_queue *cfqq)
{
    struct cfq_queue *__cfqq = cfqq->new_cfqq;
    while (__cfqq) {
        if (__cfqq == cfqq) {
            WARN(1, "cfqq->new_cfqq loop detected\n");
            break;
        }
        struct cfq_queue *next = __cfqq->new_cfqq;
        cfq_put_queue(__cfqq);
        __cfqq = next;
    }
}

static void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (unlikely(cfqq == cfqd->active_queue)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
}

static void cfq_init_icq(struct io_cq *icq) { icq_to_cic(icq)->ttime.last_end_request = jiffies; }

static void cfq_exit_icq(struct io_cq *icq)
{
    struct cfq_io_cq *cic = icq_to_cic(icq);
    struct cfq_data *cfqd = cic_to_cfqd(cic);
    for (int sync = 0; sync < 2; sync++) {
        if (cic->cfqq[sync]) {
            cfq_exit_cfqq(cfqd, cic->cfqq[sync]);
            cic->cfqq[sync] = nullptr;
        }
    }
}

static struct cfq_queue **cfq_async_queue_prio(struct cfq_data *cfqd, int ioprio_class, int ioprio)
{
    switch (ioprio_class) {
    case IOPRIO_CLASS_RT:
        return &cfqd->async_cfqq[0][ioprio];
    case IOPRIO_CLASS_NONE:
        ioprio = IOPRIO_NORM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        return &cfqd->async_cfqq[1][ioprio];
    case IOPRIO_CLASS_IDLE:
        return &cfqd->async_idle_cfqq;
    default:
        BUG();
    }
}

static struct cfq_queue *cfq_find_alloc_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic, gfp_t gfp)
{
    struct cfq_queue *cfqq, *new_cfqq = nullptr;
retry:
    cfqq = cic_to_cfqq(cic, is_sync);
    if (!cfqq || cfqq == &cfqd->oom_cfqq) {
        cfqq = nullptr;
        if (new_cfqq) {
            cfqq = new_cfqq;
            new_cfqq = nullptr;
        } else if (gfp & __GFP_WAIT) {
            // Allocate without the lock, then look again: another request
            // of this context may have made the queue meanwhile.
            spin_unlock_irq(cfqd->queue->queue_lock);
            new_cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp);
            spin_lock_irq(cfqd->queue->queue_lock);
            if (new_cfqq)
                goto retry;
            return &cfqd->oom_cfqq;
        } else {
            cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp);
        }
        if (cfqq) {
            cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
            cfq_init_prio_data(cfqq, cic);
            cfqq->cfqg = cfqd->root_group;
        } else {
            cfqq = &cfqd->oom_cfqq;
        }
    }
    if (new_cfqq)
        kmem_cache_free(cfq_pool, new_cfqq);
    return cfqq;
}

struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic, gfp_t gfp)
{
    int ioprio = cic->icq.ioc->ioprio;
    int ioprio_class = IOPRIO_PRIO_CLASS(ioprio);
    struct cfq_queue **async_cfqq = nullptr;
    struct cfq_queue *cfqq = nullptr;
    if (!is_sync) {
        if (!ioprio_valid(ioprio)) {
            ioprio = task_nice_ioprio(current);
            ioprio_class = task_nice_ioclass(current);
        } else {
            ioprio = IOPRIO_PRIO_DATA(ioprio);
        }
        if (ioprio_class > IOPRIO_CLASS_IDLE)
            ioprio_class = IOPRIO_CLASS_NONE;
        async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, ioprio);
        cfqq = *async_cfqq;
    }
    if (!cfqq)
        cfqq = cfq_find_alloc_queue(cfqd, is_sync, cic, gfp);
    // A new shared queue keeps a reference of its slot.
    if (!is_sync && !*async_cfqq && cfqq != &cfqd->oom_cfqq) {
        cfqq->ref++;
        *async_cfqq = cfqq;
    }
    cfqq->ref++;
    return cfqq;
}

static void check_ioprio_changed(struct cfq_io_cq *cic)
{
    struct cfq_data *cfqd = cic_to_cfqd(cic);
    int ioprio = cic->icq.ioc->ioprio;
    if (likely(cic->ioprio == ioprio))
        return;
    struct cfq_queue *cfqq = cic->cfqq[BLK_RW_ASYNC];
    if (cfqq) {
        struct cfq_queue *new_cfqq = cfq_get_queue(cfqd, BLK_RW_ASYNC, cic, GFP_ATOMIC);
        if (new_cfqq) {
            cic->cfqq[BLK_RW_ASYNC] = new_cfqq;
            cfq_put_queue(cfqq);
        }
    }
    cfqq = cic->cfqq[BLK_RW_SYNC];
    if (cfqq)
        cfqq_mark(cfqq, CFQ_CFQQ_FLAG_prio_changed);
    cic->ioprio = ioprio;
}

static inline int cfqq_process_refs(struct cfq_queue *cfqq)
{
    int io_refs = cfqq->allocated[READ] + cfqq->allocated[WRITE];
    int process_refs = cfqq->ref - io_refs;
    WARN_ON_ONCE(process_refs < 0);
    return process_refs;
}

void cfq_setup_merge(struct cfq_queue *cfqq, struct cfq_queue *new_cfqq)
{
    if (!cfqq_process_refs(new_cfqq))
        return;
    struct cfq_queue *__cfqq;
    while ((__cfqq = new_cfqq->new_cfqq)) {
        if (__cfqq == cfqq)
            return;
        new_cfqq = __cfqq;
    }
    int process_refs = cfqq_process_refs(cfqq);
    int new_process_refs = cfqq_process_refs(new_cfqq);
    if (process_refs == 0 || new_process_refs == 0)
        return;
    // The queue with more processes behind it absorbs the other.
    if (new_process_refs >= process_refs) {
        cfqq->new_cfqq = new_cfqq;
        new_cfqq->ref += process_refs;
    } else {
        new_cfqq->new_cfqq = cfqq;
        cfqq->ref += new_process_refs;
    }
}

static struct cfq_queue *cfq_merge_cfqqs(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
    cic_set_cfqq(cic, cfqq->new_cfqq, true);
    cfqq_mark(cfqq->new_cfqq, CFQ_CFQQ_FLAG_coop);
    cfq_put_queue(cfqq);
    return cic_to_cfqq(cic, true);
}

static struct cfq_queue *split_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
    if (cfqq_process_refs(cfqq) == 1) {
        cfqq->pid = current->pid;
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_coop);
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_split_coop);
        return cfqq;
    }
    cic_set_cfqq(cic, nullptr, true);
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
    return nullptr;
}

static int cfq_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_io_cq *cic = icq_to_cic(rq->icq);
    const int rw = rq_data_dir(rq);
    const bool is_sync = rq_is_sync(rq);
    struct cfq_queue *cfqq;
    spin_lock_irq(q->queue_lock);
    check_ioprio_changed(cic);
new_queue:
    cfqq = cic_to_cfqq(cic, is_sync);
    if (!cfqq || cfqq == &cfqd->oom_cfqq) {
        if (cfqq)
            cfq_put_queue(cfqq);
        cfqq = cfq_get_queue(cfqd, is_sync, cic, gfp);
        cic_set_cfqq(cic, cfqq, is_sync);
    } else {
        if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_coop) && cfqq_flag(cfqq, CFQ_CFQQ_FLAG_split_coop)) {
            cfqq = split_cfqq(cic, cfqq);
            if (!cfqq)
                goto new_queue;
        }
        if (cfqq->new_cfqq)
            cfqq = cfq_merge_cfqqs(cic, cfqq);
    }
    cfqq->allocated[rw]++;
    cfqq->ref++;
    rq->elv_priv[0] = cfqq;
    rq->elv_priv[1] = cfqq->cfqg;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

static void cfq_put_request(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    if (!cfqq)
        return;
    const int rw = rq_data_dir(rq);
    BUG_ON(!cfqq->allocated[rw]);
    cfqq->allocated[rw]--;
    rq->elv_priv[0] = nullptr;
    rq->elv_priv[1] = nullptr;
    cfq_put_queue(cfqq);
}

static struct cfq_io_cq *cfq_cic_lookup(struct cfq_data *cfqd, struct io_context *ioc)
{
    if (!ioc)
        return nullptr;
    return icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
}

static int cfq_may_queue(struct request_queue *q, int rw)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
    if (!cic)
        return ELV_MQUEUE_MAY;
    struct cfq_queue *cfqq = cic_to_cfqq(cic, rw_is_sync(rw));
    if (!cfqq)
        return ELV_MQUEUE_MAY;
    cfq_init_prio_data(cfqq, cic);
    // A queue idling for its next request may have it even past the limit.
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_wait_request) && !cfqq_flag(cfqq, CFQ_CFQQ_FLAG_must_alloc_slice)) {
        cfqq_mark(cfqq, CFQ_CFQQ_FLAG_must_alloc_slice);
        return ELV_MQUEUE_MUST;
    }
    return ELV_MQUEUE_MAY;
}

/* ---- merging ---- */

static int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
    if (!cic)
        return ELEVATOR_NO_MERGE;
    struct cfq_queue *cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
    if (!cfqq)
        return ELEVATOR_NO_MERGE;
    struct request *__rq = elv_rb_find(&cfqq->sort_list, bio_end_sector(bio));
    if (__rq && elv_rq_merge_ok(__rq, bio)) {
        *req = __rq;
        return ELEVATOR_FRONT_MERGE;
    }
    return ELEVATOR_NO_MERGE;
}

static void cfq_merged_request(struct request_queue *q, struct request *req, int type)
{
    if (type == ELEVATOR_FRONT_MERGE)
        cfq_reposition_rq_rb(RQ_CFQQ(req), req);
}

static void cfq_bio_merged(struct request_queue *q, struct request *req, struct bio *bio) {}

static void cfq_del_cfqq_if_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqd->active_queue != cfqq)
        cfq_del_cfqq_rr(cfqd, cfqq);
}

static void cfq_merged_requests(struct request_queue *q, struct request *rq, struct request *next)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    // The merged request keeps the earlier of the two deadlines.
    if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) && time_before(next->fifo_time, rq->fifo_time) &&
        cfqq == RQ_CFQQ(next)) {
        list_move(&rq->queuelist, &next->queuelist);
        rq->fifo_time = next->fifo_time;
    }
    if (cfqq->next_rq == next)
        cfqq->next_rq = rq;
    cfq_remove_request(next);
    cfq_del_cfqq_if_idle(cfqd, RQ_CFQQ(next));
}

static int cfq_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    if (cfq_bio_sync(bio) && !rq_is_sync(rq))
        return false;
    struct cfq_io_cq *cic = cfq_cic_lookup(cfqd, current->io_context);
    if (!cic)
        return false;
    struct cfq_queue *cfqq = cic_to_cfqq(cic, cfq_bio_sync(bio));
    return cfqq == RQ_CFQQ(rq);
}

/* ---- activity and dispatch ---- */

static void cfq_activate_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    cfqd->rq_in_driver++;
    cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

static void cfq_deactivate_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    WARN_ON(!cfqd->rq_in_driver);
    if (cfqd->rq_in_driver)
        cfqd->rq_in_driver--;
}

static void __cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq) {
        cfqq->slice_start = 0;
        cfqq->dispatch_start = jiffies;
        cfqq->allocated_slice = 0;
        cfqq->slice_end = 0;
        cfqq->slice_dispatch = 0;
        cfqq->nr_sectors = 0;
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_request);
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_must_dispatch);
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_must_alloc_slice);
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_fifo_expire);
        cfqq_mark(cfqq, CFQ_CFQQ_FLAG_slice_new);
        del_timer(&cfqd->idle_slice_timer);
    }
    cfqd->active_queue = cfqq;
}

static struct cfq_queue *cfq_get_next_queue(struct cfq_data *cfqd)
{
    struct cfq_rb_root *st = st_for(cfqd->serving_group, cfqd->serving_wl_class, cfqd->serving_wl_type);
    if (!cfqd->rq_queued || !st || RB_EMPTY_ROOT(&st->rb))
        return nullptr;
    return cfq_rb_first(st);
}

static struct cfq_queue *cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (!cfqq)
        cfqq = cfq_get_next_queue(cfqd);
    __cfq_set_active_queue(cfqd, cfqq);
    return cfqq;
}

static inline sector_t cfq_dist_from_last(struct cfq_data *cfqd, struct request *rq)
{
    if (blk_rq_pos(rq) >= cfqd->last_position)
        return blk_rq_pos(rq) - cfqd->last_position;
    return cfqd->last_position - blk_rq_pos(rq);
}

static inline bool cfq_rq_close(struct cfq_data *cfqd, struct request *rq)
{
    return cfq_dist_from_last(cfqd, rq) <= CFQQ_CLOSE_THR;
}

static struct cfq_queue *cfqq_close(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
    struct rb_root *root = &cfqd->prio_trees[cur_cfqq->org_ioprio];
    sector_t sector = cfqd->last_position;
    if (RB_EMPTY_ROOT(root))
        return nullptr;
    struct rb_node *parent, *node;
    struct cfq_queue *__cfqq = cfq_prio_tree_lookup(cfqd, root, sector, &parent, nullptr);
    if (__cfqq)
        return __cfqq;
    // No queue starts exactly there: try where the search ended and the
    // neighbour on the other side of the sector.
    __cfqq = rb_entry(parent, struct cfq_queue, p_node);
    if (cfq_rq_close(cfqd, __cfqq->next_rq))
        return __cfqq;
    if (blk_rq_pos(__cfqq->next_rq) < sector)
        node = rb_next(&__cfqq->p_node);
    else
        node = rb_prev(&__cfqq->p_node);
    if (!node)
        return nullptr;
    __cfqq = rb_entry(node, struct cfq_queue, p_node);
    if (cfq_rq_close(cfqd, __cfqq->next_rq))
        return __cfqq;
    return nullptr;
}

static struct cfq_queue *cfq_close_cooperator(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
    if (cfq_class_idle(cur_cfqq) || !cfq_cfqq_sync(cur_cfqq) || CFQQ_SEEKY(cur_cfqq))
        return nullptr;
    if (cur_cfqq->cfqg->nr_cfqq == 1)
        return nullptr;
    struct cfq_queue *cfqq = cfqq_close(cfqd, cur_cfqq);
    if (!cfqq || cfqq == cur_cfqq)
        return nullptr;
    if (cur_cfqq->cfqg != cfqq->cfqg)
        return nullptr;
    if (!cfq_cfqq_sync(cfqq) || CFQQ_SEEKY(cfqq))
        return nullptr;
    if (cfq_class_rt(cfqq) != cfq_class_rt(cur_cfqq))
        return nullptr;
    return cfqq;
}

bool cfq_should_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    enum wl_class_t wl_class = cfqq_class(cfqq);
    struct cfq_rb_root *st = cfqq->service_tree ? cfqq->service_tree : st_for(cfqq->cfqg, wl_class, cfqq_type(cfqq));
    if (!cfqd->cfq_slice_idle || wl_class == IDLE_WORKLOAD)
        return false;
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_idle_window) && !(cfq_nonrot(cfqd) && cfqd->hw_tag == 1))
        return true;
    // A lone synchronous queue of its kind is idled for unless its
    // processes think long between requests.
    return st->count == 1 && cfq_cfqq_sync(cfqq) && !cfq_io_thinktime_big(cfqd, &st->ttime, false);
}

static void cfq_arm_slice_timer(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq = cfqd->active_queue;
    struct cfq_io_cq *cic;
    bool group_idle = false;
    // Deeply queueing devices that do not seek gain nothing from idling.
    if (cfq_nonrot(cfqd) && cfqd->hw_tag == 1)
        return;
    WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
    WARN_ON(cfqq_flag(cfqq, CFQ_CFQQ_FLAG_slice_new));
    if (!cfq_should_idle(cfqd, cfqq)) {
        if (cfqd->cfq_group_idle)
            group_idle = true;
        else
            return;
    }
    if (cfqq->dispatched)
        return;
    cic = cfqd->active_cic;
    if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
        return;
    if (sample_valid(cic->ttime.ttime_samples) && (long)(cfqq->slice_end - jiffies) < (long)cic->ttime.ttime_mean)
        return;
    if (group_idle && cfqq->cfqg->nr_cfqq > 1)
        return;
    cfqq_mark(cfqq, CFQ_CFQQ_FLAG_wait_request);
    unsigned long sl = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
    mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
}

static void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
    cfq_remove_request(rq);
    cfqq->dispatched++;
    cfqq->cfqg->dispatched++;
    elv_dispatch_sort(q, rq);
    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]++;
    cfqq->nr_sectors += blk_rq_sectors(rq);
}

static struct request *cfq_check_fifo(struct cfq_queue *cfqq)
{
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_fifo_expire))
        return nullptr;
    cfqq_mark(cfqq, CFQ_CFQQ_FLAG_fifo_expire);
    if (list_empty(&cfqq->fifo))
        return nullptr;
    struct request *rq = list_first_entry(&cfqq->fifo, struct request, queuelist);
    if (time_before(jiffies, rq->fifo_time))
        rq = nullptr;
    return rq;
}

static void cfq_choose_wl_class_and_type(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    enum wl_class_t original_class = cfqd->serving_wl_class;
    if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqg))
        cfqd->serving_wl_class = RT_WORKLOAD;
    else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqg))
        cfqd->serving_wl_class = BE_WORKLOAD;
    else {
        cfqd->serving_wl_class = IDLE_WORKLOAD;
        cfqd->workload_expires = jiffies + 1;
        return;
    }
    if (original_class == cfqd->serving_wl_class &&
        st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type)->count &&
        !time_after(jiffies, cfqd->workload_expires))
        return;
    // The workload type whose first queue has waited longest.
    enum wl_type_t cur_best = SYNC_NOIDLE_WORKLOAD;
    unsigned long lowest_key = 0;
    bool key_valid = false;
    for (int i = 0; i <= SYNC_WORKLOAD; ++i) {
        struct cfq_queue *q = cfq_rb_first(st_for(cfqg, cfqd->serving_wl_class, (enum wl_type_t)i));
        if (q && (!key_valid || time_before(q->rb_key, lowest_key))) {
            lowest_key = q->rb_key;
            cur_best = (enum wl_type_t)i;
            key_valid = true;
        }
    }
    cfqd->serving_wl_type = cur_best;
    unsigned count = st_for(cfqg, cfqd->serving_wl_class, cur_best)->count;
    unsigned group_slice = cfq_group_slice(cfqd, cfqg);
    unsigned busy = max(cfqg->busy_queues_avg[cfqd->serving_wl_class],
                        (unsigned)cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqg));
    unsigned slice = busy ? group_slice * count / busy : group_slice;
    if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
        // Asynchronous work gets at most its share of the target latency,
        // scaled to the shorter asynchronous slice.
        unsigned tmp = cfqd->cfq_target_latency * (unsigned)cfqg_busy_async_queues(cfqg) / cfqd->busy_queues;
        slice = min(slice, tmp);
        slice = slice * cfqd->cfq_slice[0] / cfqd->cfq_slice[1];
    } else {
        slice = max(slice, 2 * cfqd->cfq_slice_idle);
    }
    slice = max(slice, (unsigned)CFQ_MIN_TT);
    cfqd->workload_expires = jiffies + slice;
}

static void cfq_choose_cfqg(struct cfq_data *cfqd)
{
    struct cfq_group *cfqg = cfqd->root_group;
    cfqd->serving_group = cfqg;
    if (cfqg->saved_wl_slice) {
        cfqd->workload_expires = jiffies + cfqg->saved_wl_slice;
        cfqd->serving_wl_type = cfqg->saved_wl_type;
        cfqd->serving_wl_class = cfqg->saved_wl_class;
    } else {
        cfqd->workload_expires = jiffies - 1;
    }
    cfq_choose_wl_class_and_type(cfqd, cfqg);
}

static struct cfq_queue *cfq_select_queue(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq = cfqd->active_queue, *new_cfqq = nullptr;
    if (!cfqq)
        goto new_queue;
    if (!cfqd->rq_queued)
        return nullptr;
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_wait_busy) && !RB_EMPTY_ROOT(&cfqq->sort_list))
        goto expire;
    if (cfq_slice_used(cfqq) && !cfqq_flag(cfqq, CFQ_CFQQ_FLAG_must_dispatch)) {
        // A lone queue that still has requests in the driver keeps the
        // device while it may send more.
        if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->dispatched &&
            cfq_should_idle(cfqd, cfqq)) {
            cfqq = nullptr;
            goto keep_queue;
        }
        goto check_group_idle;
    }
    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        goto keep_queue;
    new_cfqq = cfq_close_cooperator(cfqd, cfqq);
    if (new_cfqq) {
        if (!cfqq->new_cfqq)
            cfq_setup_merge(cfqq, new_cfqq);
        goto expire;
    }
    if (timer_pending(&cfqd->idle_slice_timer)) {
        cfqq = nullptr;
        goto keep_queue;
    }
    if (CFQQ_SEEKY(cfqq) && cfqq_flag(cfqq, CFQ_CFQQ_FLAG_idle_window) &&
        (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_slice_new) ||
         (long)(cfqq->slice_end - jiffies) > (long)(jiffies - cfqq->slice_start))) {
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_deep);
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_idle_window);
    }
    if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
        cfqq = nullptr;
        goto keep_queue;
    }
check_group_idle:
    if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
        !cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true)) {
        cfqq = nullptr;
        goto keep_queue;
    }
expire:
    cfq_slice_expired(cfqd, false);
new_queue:
    if (!new_cfqq)
        cfq_choose_cfqg(cfqd);
    cfqq = cfq_set_active_queue(cfqd, new_cfqq);
keep_queue:
    return cfqq;
}

static bool cfq_slice_used_soon(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_slice_new))
        return true;
    return time_after(jiffies + cfqd->cfq_slice_idle * cfqq->dispatched, cfqq->slice_end);
}

bool cfq_may_dispatch(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    // Asynchronous writes drain before synchronous I/O goes out.
    if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[BLK_RW_ASYNC])
        return false;
    if (cfqd->rq_in_flight[BLK_RW_SYNC] && !cfq_cfqq_sync(cfqq))
        return false;
    unsigned max_dispatch = max(cfqd->cfq_quantum / 2, 1u);
    if (cfq_class_idle(cfqq))
        max_dispatch = 1;
    if (cfqq->dispatched >= max_dispatch) {
        bool promote_sync = false;
        if (cfq_class_idle(cfqq))
            return false;
        if (cfq_cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1)
            promote_sync = true;
        if (cfqd->busy_queues > 1 && cfq_slice_used_soon(cfqd, cfqq) && !promote_sync)
            return false;
        if (cfqd->busy_queues == 1 || promote_sync)
            max_dispatch = ~0u;
        else
            max_dispatch = cfqd->cfq_quantum;
    }
    // After a synchronous request was kept waiting, asynchronous depth
    // grows back one request per synchronous slice.
    if (!cfq_cfqq_sync(cfqq) && cfqd->cfq_latency) {
        unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
        unsigned depth = (unsigned)(last_sync / cfqd->cfq_slice[1]);
        if (!depth && !cfqq->dispatched)
            depth = 1;
        if (depth < max_dispatch)
            max_dispatch = depth;
    }
    return cfqq->dispatched < max_dispatch;
}

static bool cfq_dispatch_request(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
    if (!cfq_may_dispatch(cfqd, cfqq))
        return false;
    struct request *rq = cfq_check_fifo(cfqq);
    if (!rq)
        rq = cfqq->next_rq;
    cfq_dispatch_insert(cfqd->queue, rq);
    if (!cfqd->active_cic) {
        struct cfq_io_cq *cic = RQ_CIC(rq);
        get_io_context(cic->icq.ioc);
        cfqd->active_cic = cic;
    }
    return true;
}

static struct cfq_queue *cfq_get_next_queue_forced(struct cfq_data *cfqd)
{
    struct cfq_group *cfqg = cfqd->root_group;
    if (!cfqd->rq_queued)
        return nullptr;
    for (int c = BE_WORKLOAD; c <= RT_WORKLOAD; c++)
        for (int t = ASYNC_WORKLOAD; t <= SYNC_WORKLOAD; t++)
            if (cfqg->service_trees[c][t].count)
                return cfq_rb_first(&cfqg->service_trees[c][t]);
    if (cfqg->service_tree_idle.count)
        return cfq_rb_first(&cfqg->service_tree_idle);
    return nullptr;
}

static int cfq_forced_dispatch(struct cfq_data *cfqd)
{
    int dispatched = 0;
    cfq_slice_expired(cfqd, false);
    struct cfq_queue *cfqq;
    while ((cfqq = cfq_get_next_queue_forced(cfqd)) != nullptr) {
        __cfq_set_active_queue(cfqd, cfqq);
        while (cfqq->next_rq) {
            cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
            dispatched++;
        }
        BUG_ON(!list_empty(&cfqq->fifo));
        __cfq_slice_expired(cfqd, cfqq, false);
    }
    BUG_ON(cfqd->busy_queues);
    return dispatched;
}

static int cfq_dispatch_requests(struct request_queue *q, int force)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    if (!cfqd->busy_queues)
        return 0;
    if (unlikely(force))
        return cfq_forced_dispatch(cfqd);
    struct cfq_queue *cfqq = cfq_select_queue(cfqd);
    if (!cfqq)
        return 0;
    if (!cfq_dispatch_request(cfqd, cfqq))
        return 0;
    cfqq->slice_dispatch++;
    cfqq_clear(cfqq, CFQ_CFQQ_FLAG_must_dispatch);
    // With others waiting, an asynchronous queue ends its slice after its
    // quota and an idle-class one after each request.
    if (cfqd->busy_queues > 1 &&
        ((!cfq_cfqq_sync(cfqq) && cfqq->slice_dispatch >= cfq_prio_to_maxrq(cfqd, cfqq)) || cfq_class_idle(cfqq))) {
        cfqq->slice_end = jiffies + 1;
        cfq_slice_expired(cfqd, false);
    }
    return 1;
}

/* ---- arrival, preemption ---- */

static void cfq_update_io_seektime(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
    sector_t sdist = 0;
    if (cfqq->last_request_pos) {
        if (cfqq->last_request_pos < blk_rq_pos(rq))
            sdist = blk_rq_pos(rq) - cfqq->last_request_pos;
        else
            sdist = cfqq->last_request_pos - blk_rq_pos(rq);
    }
    cfqq->seek_history <<= 1;
    if (cfq_nonrot(cfqd))
        cfqq->seek_history |= (blk_rq_sectors(rq) < CFQQ_SECT_THR_NONROT);
    else
        cfqq->seek_history |= (sdist > CFQQ_SEEK_THR);
}

static void cfq_update_idle_window(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
    if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
        return;
    bool old_idle = cfqq_flag(cfqq, CFQ_CFQQ_FLAG_idle_window), enable_idle = old_idle;
    if (cfqq->queued[0] + cfqq->queued[1] >= 4)
        cfqq_mark(cfqq, CFQ_CFQQ_FLAG_deep);
    if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & REQ_NOIDLE))
        enable_idle = false;
    else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
             (!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_deep) && CFQQ_SEEKY(cfqq)))
        enable_idle = false;
    else if (sample_valid(cic->ttime.ttime_samples))
        enable_idle = cic->ttime.ttime_mean <= cfqd->cfq_slice_idle;
    if (old_idle != enable_idle) {
        if (enable_idle)
            cfqq_mark(cfqq, CFQ_CFQQ_FLAG_idle_window);
        else
            cfqq_clear(cfqq, CFQ_CFQQ_FLAG_idle_window);
    }
}

bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq, struct request *rq)
{
    struct cfq_queue *cfqq = cfqd->active_queue;
    if (!cfqq)
        return false;
    if (cfq_class_idle(new_cfqq))
        return false;
    if (cfq_class_idle(cfqq))
        return true;
    if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
        return false;
    if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq))
        return true;
    if (new_cfqq->cfqg != cfqq->cfqg)
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD &&
        cfqq_type(cfqq) == SYNC_NOIDLE_WORKLOAD && new_cfqq->service_tree && new_cfqq->service_tree->count == 2 &&
        RB_EMPTY_ROOT(&cfqq->sort_list))
        return true;
    if ((rq->cmd_flags & REQ_PRIO) && !cfqq->prio_pending)
        return true;
    if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
        return true;
    if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
        return true;
    if (!cfqd->active_cic || !cfqq_flag(cfqq, CFQ_CFQQ_FLAG_wait_request))
        return false;
    return cfq_rq_close(cfqd, rq);
}

static void cfq_preempt_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    enum wl_type_t old_type = cfqq_type(cfqd->active_queue);
    cfq_slice_expired(cfqd, true);
    if (old_type != cfqq_type(cfqq))
        cfqq->cfqg->saved_wl_slice = 0;
    BUG_ON(!cfqq_flag(cfqq, CFQ_CFQQ_FLAG_on_rr));
    cfq_service_tree_add(cfqd, cfqq, true);
    cfqq->slice_end = 0;
    cfqq_mark(cfqq, CFQ_CFQQ_FLAG_slice_new);
}

static void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
    struct cfq_io_cq *cic = RQ_CIC(rq);
    cfqd->rq_queued++;
    if (rq->cmd_flags & REQ_PRIO)
        cfqq->prio_pending++;
    if (cfq_cfqq_sync(cfqq)) {
        __cfq_update_io_thinktime(&cic->ttime, cfqd->cfq_slice_idle);
        if (cfqq->service_tree)
            __cfq_update_io_thinktime(&cfqq->service_tree->ttime, cfqd->cfq_slice_idle);
    }
    cfq_update_io_seektime(cfqd, cfqq, rq);
    cfq_update_idle_window(cfqd, cfqq, cic);
    cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);
    if (cfqq == cfqd->active_queue) {
        // The request the queue idled for: a large one, or one with others
        // waiting, goes out now; else the idle timer lets it through.
        if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_wait_request)) {
            if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
                del_timer(&cfqd->idle_slice_timer);
                cfqq_clear(cfqq, CFQ_CFQQ_FLAG_wait_request);
                __blk_run_queue(cfqd->queue);
            } else {
                cfqq_mark(cfqq, CFQ_CFQQ_FLAG_must_dispatch);
            }
        }
    } else if (cfq_should_preempt(cfqd, cfqq, rq)) {
        cfq_preempt_queue(cfqd, cfqq);
        __blk_run_queue(cfqd->queue);
    }
}

static void cfq_insert_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    cfq_init_prio_data(cfqq, RQ_CIC(rq));
    rq->fifo_time = jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)];
    list_add_tail(&rq->queuelist, &cfqq->fifo);
    cfq_add_rq_rb(rq);
    cfq_rq_enqueued(cfqd, cfqq, rq);
}

/* ---- completion ---- */

static void cfq_update_hw_tag(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq = cfqd->active_queue;
    if (cfqd->hw_tag == 1)
        return;
    if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
        cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
    if (cfqd->rq_queued <= CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver <= CFQ_HW_QUEUE_MIN)
        return;
    // A queue that idles cannot fill the device: its samples say nothing.
    if (cfqq && cfqq_flag(cfqq, CFQ_CFQQ_FLAG_idle_window) &&
        cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < CFQ_HW_QUEUE_MIN &&
        cfqd->rq_in_driver < CFQ_HW_QUEUE_MIN)
        return;
    if (cfqd->hw_tag_samples++ < CFQ_HW_SAMPLES)
        return;
    cfqd->hw_tag = cfqd->hw_tag_est_depth >= CFQ_HW_QUEUE_MIN ? 1 : 0;
}

static bool cfq_should_wait_busy(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq->cfqg->nr_cfqq > 1)
        return false;
    if (cfq_io_thinktime_big(cfqd, &cfqq->cfqg->ttime, true))
        return false;
    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    struct cfq_io_cq *cic = cfqd->active_cic;
    if (cic && sample_valid(cic->ttime.ttime_samples) && (long)(cfqq->slice_end - jiffies) < (long)cic->ttime.ttime_mean)
        return true;
    return cfqq->slice_end - jiffies == 1;
}

static void cfq_completed_request(struct request_queue *q, struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = cfqq->cfqd;
    const bool sync = rq_is_sync(rq);
    unsigned long now = jiffies;
    cfq_update_hw_tag(cfqd);
    WARN_ON(!cfqd->rq_in_driver);
    WARN_ON(!cfqq->dispatched);
    WARN_ON(!cfqq->cfqg->dispatched);
    if (cfqd->rq_in_driver)
        cfqd->rq_in_driver--;
    if (cfqq->dispatched)
        cfqq->dispatched--;
    if (cfqq->cfqg->dispatched)
        cfqq->cfqg->dispatched--;
    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]--;
    if (sync) {
        RQ_CIC(rq)->ttime.last_end_request = now;
        struct cfq_rb_root *st = cfqq->service_tree ? cfqq->service_tree
                                                    : st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
        st->ttime.last_end_request = now;
        if (!time_after(rq->start_time + cfqd->cfq_fifo_expire[1], now))
            cfqd->last_delayed_sync = now;
    }
    if (cfqd->active_queue == cfqq) {
        const bool cfqq_empty = RB_EMPTY_ROOT(&cfqq->sort_list);
        if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_slice_new)) {
            cfq_set_prio_slice(cfqd, cfqq);
            cfqq_clear(cfqq, CFQ_CFQQ_FLAG_slice_new);
        }
        // Keep a lone queue's slice a little longer so that its next
        // request finds it still active.
        if (cfq_should_wait_busy(cfqd, cfqq)) {
            unsigned long extend_sl = cfqd->cfq_slice_idle ? cfqd->cfq_slice_idle : cfqd->cfq_group_idle;
            cfqq->slice_end = now + extend_sl;
            cfqq_mark(cfqq, CFQ_CFQQ_FLAG_wait_busy);
        }
        if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
            cfq_slice_expired(cfqd, true);
        else if (sync && cfqq_empty && !cfq_close_cooperator(cfqd, cfqq))
            cfq_arm_slice_timer(cfqd);
    }
    if (!cfqd->rq_in_driver)
        cfq_schedule_dispatch(cfqd);
}

static void cfq_idle_slice_timer(unsigned long data)
{
    struct cfq_data *cfqd = (struct cfq_data *)data;
    unsigned long flags;
    bool timed_out = true;
    spin_lock_irqsave(cfqd->queue->queue_lock, flags);
    struct cfq_queue *cfqq = cfqd->active_queue;
    if (cfqq) {
        timed_out = false;
        if (cfqq_flag(cfqq, CFQ_CFQQ_FLAG_must_dispatch))
            goto out_kick;
        if (cfq_slice_used(cfqq))
            goto expire;
        if (!cfqd->busy_queues)
            goto out_cont;
        if (!RB_EMPTY_ROOT(&cfqq->sort_list))
            goto out_kick;
        cfqq_clear(cfqq, CFQ_CFQQ_FLAG_deep);
    }
expire:
    cfq_slice_expired(cfqd, timed_out);
out_kick:
    cfq_schedule_dispatch(cfqd);
out_cont:
    spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
}

static void cfq_kick_queue(struct work_struct *work)
{
    struct cfq_data *cfqd = container_of(work, struct cfq_data, unplug_work);
    struct request_queue *q = cfqd->queue;
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    spin_unlock_irq(q->queue_lock);
}

/* ---- set-up and tear-down ---- */

static void cfq_shutdown_timer_wq(struct cfq_data *cfqd)
{
    del_timer_sync(&cfqd->idle_slice_timer);
    cancel_work_sync(&cfqd->unplug_work);
}

static void cfq_put_async_queues(struct cfq_data *cfqd)
{
    for (int i = 0; i < IOPRIO_BE_NR; i++) {
        if (cfqd->async_cfqq[0][i]) {
            cfq_put_queue(cfqd->async_cfqq[0][i]);
            cfqd->async_cfqq[0][i] = nullptr;
        }
        if (cfqd->async_cfqq[1][i]) {
            cfq_put_queue(cfqd->async_cfqq[1][i]);
            cfqd->async_cfqq[1][i] = nullptr;
        }
    }
    if (cfqd->async_idle_cfqq) {
        cfq_put_queue(cfqd->async_idle_cfqq);
        cfqd->async_idle_cfqq = nullptr;
    }
}

static void cfq_exit_queue(struct elevator_queue *e)
{
    struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;
    struct request_queue *q = cfqd->queue;
    cfq_shutdown_timer_wq(cfqd);
    spin_lock_irq(q->queue_lock);
    if (cfqd->active_queue)
        __cfq_slice_expired(cfqd, cfqd->active_queue, false);
    cfq_put_async_queues(cfqd);
    spin_unlock_irq(q->queue_lock);
    cfq_shutdown_timer_wq(cfqd);
    kfree(cfqd->root_group);
    kfree(cfqd);
}

static int cfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
    struct elevator_queue *eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    struct cfq_data *cfqd = (struct cfq_data *)kzalloc(sizeof(*cfqd), GFP_KERNEL);
    struct cfq_group *cfqg = (struct cfq_group *)kzalloc(sizeof(*cfqg), GFP_KERNEL);
    if (!cfqd || !cfqg) {
        kfree(cfqd);
        kfree(cfqg);
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->elevator_data = cfqd;
    cfqd->queue = q;
    cfqd->root_group = cfqg;
    cfqg->weight = cfqg->leaf_weight = CFQ_WEIGHT_DEFAULT;
    cfqg->vfraction = 1u << CFQ_SERVICE_SHIFT;
    for (auto &cls : cfqg->service_trees)
        for (auto &st : cls)
            st.ttime.last_end_request = jiffies;
    cfqg->service_tree_idle.ttime.last_end_request = jiffies;
    cfqg->ttime.last_end_request = jiffies;
    // The fall-back queue for requests whose queue cannot be allocated:
    // it is never freed.
    cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
    cfqd->oom_cfqq.ref++;
    cfqd->oom_cfqq.cfqg = cfqg;
    cfqd->oom_cfqq.ioprio_class = IOPRIO_CLASS_BE;
    cfqd->oom_cfqq.ioprio = cfqd->oom_cfqq.org_ioprio = IOPRIO_NORM;
    cfqq_clear(&cfqd->oom_cfqq, CFQ_CFQQ_FLAG_prio_changed);
    setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, (unsigned long)cfqd);
    INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);
    cfqd->cfq_quantum = cfq_quantum;
    cfqd->cfq_fifo_expire[0] = cfq_fifo_expire[0];
    cfqd->cfq_fifo_expire[1] = cfq_fifo_expire[1];
    cfqd->cfq_back_max = cfq_back_max;
    cfqd->cfq_back_penalty = cfq_back_penalty;
    cfqd->cfq_slice[0] = cfq_slice_async;
    cfqd->cfq_slice[1] = cfq_slice_sync;
    cfqd->cfq_target_latency = cfq_target_latency;
    cfqd->cfq_slice_async_rq = cfq_slice_async_rq;
    cfqd->cfq_slice_idle = cfq_slice_idle;
    cfqd->cfq_group_idle = cfq_group_idle;
    cfqd->cfq_latency = 1;
    cfqd->hw_tag = -1;
    cfqd->last_delayed_sync = jiffies - HZ;
    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

/* ---- tunables ---- */

static ssize_t cfq_var_show(unsigned int var, char *page) { return sprintf(page, "%u\n", var); }

static ssize_t cfq_var_store(unsigned int *var, const char *page, size_t count)
{
    char *p = (char *)page;
    *var = (unsigned)simple_strtoul(p, &p, 10);
    return (ssize_t)count;
}

#define CFQ_SHOW(name, field, conv)                                                  \
    static ssize_t name(struct elevator_queue *e, char *page)                       \
    {                                                                                \
        struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;                 \
        unsigned int v = cfqd->field;                                                \
        if (conv)                                                                    \
            v = jiffies_to_msecs(v);                                                 \
        return cfq_var_show(v, page);                                                \
    }
CFQ_SHOW(cfq_quantum_show, cfq_quantum, 0)
CFQ_SHOW(cfq_fifo_expire_sync_show, cfq_fifo_expire[1], 1)
CFQ_SHOW(cfq_fifo_expire_async_show, cfq_fifo_expire[0], 1)
CFQ_SHOW(cfq_back_seek_max_show, cfq_back_max, 0)
CFQ_SHOW(cfq_back_seek_penalty_show, cfq_back_penalty, 0)
CFQ_SHOW(cfq_slice_idle_show, cfq_slice_idle, 1)
CFQ_SHOW(cfq_group_idle_show, cfq_group_idle, 1)
CFQ_SHOW(cfq_slice_sync_show, cfq_slice[1], 1)
CFQ_SHOW(cfq_slice_async_show, cfq_slice[0], 1)
CFQ_SHOW(cfq_slice_async_rq_show, cfq_slice_async_rq, 0)
CFQ_SHOW(cfq_low_latency_show, cfq_latency, 0)
CFQ_SHOW(cfq_target_latency_show, cfq_target_latency, 1)
#undef CFQ_SHOW

#define CFQ_STORE(name, field, lo, hi, conv)                                          \
    static ssize_t name(struct elevator_queue *e, const char *page, size_t count)    \
    {                                                                                 \
        struct cfq_data *cfqd = (struct cfq_data *)e->elevator_data;                  \
        unsigned int v;                                                               \
        ssize_t ret = cfq_var_store(&v, page, count);                                 \
        if (v < (lo))                                                                 \
            v = (lo);                                                                 \
        else if (v > (hi))                                                            \
            v = (hi);                                                                 \
        cfqd->field = (conv) ? (unsigned)msecs_to_jiffies(v) : v;                     \
        return ret;                                                                   \
    }
CFQ_STORE(cfq_quantum_store, cfq_quantum, 1, UINT_MAX, 0)
CFQ_STORE(cfq_fifo_expire_sync_store, cfq_fifo_expire[1], 1, UINT_MAX, 1)
CFQ_STORE(cfq_fifo_expire_async_store, cfq_fifo_expire[0], 1, UINT_MAX, 1)
CFQ_STORE(cfq_back_seek_max_store, cfq_back_max, 0, UINT_MAX, 0)
CFQ_STORE(cfq_back_seek_penalty_store, cfq_back_penalty, 1, UINT_MAX, 0)
CFQ_STORE(cfq_slice_idle_store, cfq_slice_idle, 0, UINT_MAX, 1)
CFQ_STORE(cfq_group_idle_store, cfq_group_idle, 0, UINT_MAX, 1)
CFQ_STORE(cfq_slice_sync_store, cfq_slice[1], 1, UINT_MAX, 1)
CFQ_STORE(cfq_slice_async_store, cfq_slice[0], 1, UINT_MAX, 1)
CFQ_STORE(cfq_slice_async_rq_store, cfq_slice_async_rq, 1, UINT_MAX, 0)
CFQ_STORE(cfq_low_latency_store, cfq_latency, 0, 1, 0)
CFQ_STORE(cfq_target_latency_store, cfq_target_latency, 1, UINT_MAX, 1)
#undef CFQ_STORE

#define CFQ_ATTR(name) {{#name, 0644}, cfq_##name##_show, cfq_##name##_store}
static struct elv_fs_entry cfq_attrs[] = {
    CFQ_ATTR(quantum),
    CFQ_ATTR(fifo_expire_sync),
    CFQ_ATTR(fifo_expire_async),
    CFQ_ATTR(back_seek_max),
    CFQ_ATTR(back_seek_penalty),
    CFQ_ATTR(slice_sync),
    CFQ_ATTR(slice_async),
    CFQ_ATTR(slice_async_rq),
    CFQ_ATTR(slice_idle),
    CFQ_ATTR(group_idle),
    CFQ_ATTR(low_latency),
    CFQ_ATTR(target_latency),
    {},
};
#undef CFQ_ATTR

static struct elevator_type iosched_cfq = {
    .ops = {
        .elevator_merge_fn = cfq_merge,
        .elevator_merged_fn = cfq_merged_request,
        .elevator_merge_req_fn = cfq_merged_requests,
        .elevator_allow_merge_fn = cfq_allow_merge,
        .elevator_bio_merged_fn = cfq_bio_merged,
        .elevator_dispatch_fn = cfq_dispatch_requests,
        .elevator_add_req_fn = cfq_insert_request,
        .elevator_activate_req_fn = cfq_activate_request,
        .elevator_deactivate_req_fn = cfq_deactivate_request,
        .elevator_completed_req_fn = cfq_completed_request,
        .elevator_former_req_fn = elv_rb_former_request,
        .elevator_latter_req_fn = elv_rb_latter_request,
        .elevator_init_icq_fn = cfq_init_icq,
        .elevator_exit_icq_fn = cfq_exit_icq,
        .elevator_set_req_fn = cfq_set_request,
        .elevator_put_req_fn = cfq_put_request,
        .elevator_may_queue_fn = cfq_may_queue,
        .elevator_init_fn = cfq_init_queue,
        .elevator_exit_fn = cfq_exit_queue,
    },
    .icq_size = sizeof(struct cfq_io_cq),
    .icq_align = __alignof__(struct cfq_io_cq),
    .elevator_attrs = cfq_attrs,
    .elevator_name = "cfq",
};

static int __init cfq_init(void)
{
    if (!cfq_slice_async)
        cfq_slice_async = 1;
    if (!cfq_slice_idle)
        cfq_slice_idle = 1;
    cfq_group_idle = 0;
    cfq_pool = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue), 0, 0, nullptr);
    if (!cfq_pool)
        return -ENOMEM;
    int ret = elv_register(&iosched_cfq);
    if (ret) {
        kmem_cache_destroy(cfq_pool);
        return ret;
    }
    return 0;
}
device_initcall(cfq_init);

}  // extern "C"
