// Records of the completely fair queuing scheduler, shared with its tests.
#pragma once

#include <vexlo/blkdev.h>
#include <vexlo/iocontext.h>
#include <vexlo/rbtree.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>

#define CFQ_SLICE_SCALE 5

enum wl_class_t { BE_WORKLOAD = 0, RT_WORKLOAD = 1, IDLE_WORKLOAD = 2, CFQ_PRIO_NR = 3 };
enum wl_type_t { ASYNC_WORKLOAD = 0, SYNC_NOIDLE_WORKLOAD = 1, SYNC_WORKLOAD = 2 };

// Think time: sample count and total are fixed point with 8 fraction bits.
struct cfq_ttime {
    unsigned long last_end_request;
    unsigned long ttime_total;
    unsigned long ttime_samples;
    unsigned long ttime_mean;
};

// A service tree of queues keyed by jiffies compared with wrap-around.
struct cfq_rb_root {
    struct rb_root rb;
    struct rb_node *left;  // cached leftmost, or null when not known
    unsigned count;
    struct cfq_ttime ttime;
};

// The group tree: only the root group ever stands on it.
struct cfq_group_tree {
    unsigned count;
    u64 min_vdisktime;
    u64 last_vdisktime;
};

struct cfq_group {
    u64 vdisktime;
    bool on_st;
    unsigned weight, leaf_weight;
    unsigned vfraction;  // share of the device in 1/4096
    unsigned busy_queues_avg[CFQ_PRIO_NR];
    int nr_cfqq;  // busy queues of the group
    struct cfq_rb_root service_trees[2][3];  // [best-effort, real-time][workload type]
    struct cfq_rb_root service_tree_idle;
    unsigned long saved_wl_slice;
    enum wl_type_t saved_wl_type;
    enum wl_class_t saved_wl_class;
    int dispatched;
    struct cfq_ttime ttime;
};

/* Queue flag bits. */
enum {
    CFQ_CFQQ_FLAG_on_rr = 0,
    CFQ_CFQQ_FLAG_wait_request,
    CFQ_CFQQ_FLAG_must_dispatch,
    CFQ_CFQQ_FLAG_must_alloc_slice,
    CFQ_CFQQ_FLAG_fifo_expire,
    CFQ_CFQQ_FLAG_idle_window,
    CFQ_CFQQ_FLAG_prio_changed,
    CFQ_CFQQ_FLAG_slice_new,
    CFQ_CFQQ_FLAG_sync,
    CFQ_CFQQ_FLAG_coop,
    CFQ_CFQQ_FLAG_split_coop,
    CFQ_CFQQ_FLAG_deep,
    CFQ_CFQQ_FLAG_wait_busy,
};

struct cfq_data;

struct cfq_queue {
    int ref;
    unsigned int flags;
    struct cfq_data *cfqd;
    struct rb_node rb_node;  // on its service tree
    unsigned long rb_key;
    struct rb_node p_node;  // on a priority tree, keyed by its next request's sector
    struct rb_root *p_root;
    struct rb_root sort_list;  // its requests by start sector
    struct request *next_rq;
    int queued[2];  // by kind: asynchronous, synchronous
    struct list_head fifo;  // requests in arrival order
    unsigned long slice_start, slice_end, allocated_slice;
    long slice_resid;
    unsigned long dispatch_start;
    int dispatched;  // requests in the driver
    unsigned short ioprio, org_ioprio, ioprio_class;
    int pid;
    u32 seek_history;
    sector_t last_request_pos;
    struct cfq_rb_root *service_tree;
    struct cfq_queue *new_cfqq;  // merge target
    struct cfq_group *cfqg;
    unsigned long nr_sectors;  // dispatched in the slice
    unsigned long slice_dispatch;  // requests dispatched in the slice
    int allocated[2];  // by direction
    int prio_pending;  // pending high-priority requests
};

struct cfq_io_cq {
    struct io_cq icq;  // must come first
    struct cfq_queue *cfqq[2];  // asynchronous, synchronous
    struct cfq_ttime ttime;
    int ioprio;  // the context's priority last seen
};

struct cfq_data {
    struct request_queue *queue;
    struct cfq_group_tree grp_service_tree;
    struct cfq_group *root_group;
    struct cfq_group *serving_group;
    enum wl_class_t serving_wl_class;
    enum wl_type_t serving_wl_type;
    unsigned long workload_expires;
    struct rb_root prio_trees[IOPRIO_BE_NR];
    unsigned int busy_queues;
    unsigned int busy_sync_queues;
    int rq_in_driver;
    int rq_in_flight[2];
    int rq_queued;
    int hw_tag;  // -1 not yet known, 0 no, 1 the device queues
    int hw_tag_est_depth;
    unsigned int hw_tag_samples;
    struct timer_list idle_slice_timer;
    struct work_struct unplug_work;
    struct cfq_queue *active_queue;
    struct cfq_io_cq *active_cic;  // holds a reference on its io_context
    struct cfq_queue *async_cfqq[2][IOPRIO_BE_NR];  // real-time, best-effort
    struct cfq_queue *async_idle_cfqq;
    sector_t last_position;
    unsigned int cfq_quantum;
    unsigned int cfq_fifo_expire[2];
    unsigned int cfq_back_penalty;
    unsigned int cfq_back_max;
    unsigned int cfq_slice[2];
    unsigned int cfq_slice_async_rq;
    unsigned int cfq_slice_idle;
    unsigned int cfq_group_idle;
    unsigned int cfq_latency;
    unsigned int cfq_target_latency;
    struct cfq_queue oom_cfqq;
    unsigned long last_delayed_sync;
};

extern "C" {
unsigned cfq_prio_slice(struct cfq_data *cfqd, bool sync, unsigned short prio);
unsigned cfq_scaled_cfqq_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq);
struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1, struct request *rq2, sector_t last);
void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front);
struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic, gfp_t gfp);
void cfq_setup_merge(struct cfq_queue *cfqq, struct cfq_queue *new_cfqq);
bool cfq_should_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq);
bool cfq_may_dispatch(struct cfq_data *cfqd, struct cfq_queue *cfqq);
bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq, struct request *rq);
}
