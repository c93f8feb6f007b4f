/* The block layer: bios, request queues, elevators, disks and partitions,
 * and the block device objects that the block device files and the disk
 * file systems use. */
#pragma once

#include <vexlo/atomic.h>
#include <vexlo/backing-dev.h>
#include <vexlo/device.h>
#include <vexlo/fs.h>
#include <vexlo/kobject.h>
#include <vexlo/list.h>
#include <vexlo/mm.h>
#include <vexlo/mutex.h>
#include <vexlo/percpu-refcount.h>
#include <vexlo/smp.h>
#include <vexlo/rcupdate.h>
#include <vexlo/spinlock.h>
#include <vexlo/types.h>
#include <vexlo/uio.h>
#include <vexlo/wait.h>
#include <vexlo/workqueue.h>
#include <vexlo/timer.h>

struct bio;
struct bio_set;
struct request;
struct request_queue;
struct gendisk;
struct hd_struct;
struct block_device;
struct elevator_queue;
struct seq_file;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_flush_queue;
struct io_cq;
struct rb_root;

/* Command bits shared by bios and requests (the low 16 bits of a bio's rw
 * flags; a bio's upper 16 bits carry its I/O priority). */
#define REQ_WRITE (1u << 0)
#define REQ_FAILFAST_DEV (1u << 1)
#define REQ_FAILFAST_TRANSPORT (1u << 2)
#define REQ_FAILFAST_DRIVER (1u << 3)
#define REQ_SYNC (1u << 4)
#define REQ_META (1u << 5)
#define REQ_PRIO (1u << 6)
#define REQ_DISCARD (1u << 7)
#define REQ_SECURE (1u << 8)
#define REQ_WRITE_SAME (1u << 9)
#define REQ_NOIDLE (1u << 10)
#define REQ_INTEGRITY (1u << 11)
#define REQ_FUA (1u << 12)
#define REQ_FLUSH (1u << 13)
#define REQ_RAHEAD (1u << 14)
#define REQ_THROTTLED (1u << 15)
/* Request-only bits. */
#define REQ_SORTED (1u << 16)
#define REQ_SOFTBARRIER (1u << 17)
#define REQ_NOMERGE (1u << 18)
#define REQ_STARTED (1u << 19)
#define REQ_DONTPREP (1u << 20)
#define REQ_QUEUED (1u << 21)
#define REQ_ELVPRIV (1u << 22)
#define REQ_FAILED (1u << 23)
#define REQ_QUIET (1u << 24)
#define REQ_PREEMPT (1u << 25)
#define REQ_ALLOCED (1u << 26)
#define REQ_COPY_USER (1u << 27)
#define REQ_FLUSH_SEQ (1u << 28)
#define REQ_IO_STAT (1u << 29)
#define REQ_MIXED_MERGE (1u << 30)
#define REQ_PM (1u << 31)
#define REQ_HASHED (1ULL << 32)  // on the elevator's back-merge hash
#define REQ_MQ_INFLIGHT (1ULL << 33)  // counted against a shared tag set's fair share
#define REQ_NO_TIMEOUT (1ULL << 34)

#define REQ_FAILFAST_MASK (REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER)
#define REQ_NOMERGE_FLAGS (REQ_NOMERGE | REQ_STARTED | REQ_SOFTBARRIER | REQ_FLUSH | REQ_FUA | REQ_FLUSH_SEQ)
#define REQ_COMMON_MASK                                                                     \
    (REQ_WRITE | REQ_FAILFAST_MASK | REQ_SYNC | REQ_META | REQ_PRIO | REQ_DISCARD |          \
     REQ_WRITE_SAME | REQ_NOIDLE | REQ_FLUSH | REQ_FUA | REQ_SECURE | REQ_INTEGRITY)

#define WRITE_SYNC (REQ_WRITE | REQ_SYNC | REQ_NOIDLE)
#define READ_SYNC (READ | REQ_SYNC)
#define WRITE_FLUSH (WRITE_SYNC | REQ_FLUSH)
#define WRITE_FUA (WRITE_SYNC | REQ_FUA)
#define READA REQ_RAHEAD

/* Bio status flags (bits 0 to 12 of the flag word). */
#define BIO_UPTODATE 0
#define BIO_SEG_VALID 1
#define BIO_EOF 2
#define BIO_SEG_VALID_BIT 3
#define BIO_CLONED 4
#define BIO_BOUNCED 5
#define BIO_USER_MAPPED 6
#define BIO_EOPNOTSUPP 7
#define BIO_NULL_MAPPED 8
#define BIO_QUIET 9
#define BIO_OWNS_VEC 13
#define BIO_POOL_BITS 4
#define BIO_POOL_NONE ((1UL << BIO_POOL_BITS) - 1)
#define BIO_POOL_OFFSET (32 - BIO_POOL_BITS)
#define BIO_RESET_BITS BIO_OWNS_VEC
#define BIO_INLINE_VECS 4
#define BIO_MAX_PAGES 256
#define BIO_MAX_SIZE (BIO_MAX_PAGES << PAGE_SHIFT)
#define BIO_MAX_SECTORS (BIO_MAX_SIZE >> 9)
#define BIOVEC_NR_POOLS 6
#define BIO_POOL_SIZE 2

struct bvec_iter {
    sector_t bi_sector;
    unsigned int bi_size;
    unsigned int bi_idx;
    unsigned int bi_bvec_done;
};

typedef void(bio_end_io_t)(struct bio *, int);

struct bio {
    struct bio *bi_next;
    struct block_device *bi_bdev;
    unsigned int bi_flags;
    unsigned int bi_rw;
    struct bvec_iter bi_iter;
    unsigned int bi_phys_segments;
    unsigned int bi_seg_front_size;
    unsigned int bi_seg_back_size;
    atomic_t bi_remaining;
    bio_end_io_t *bi_end_io;
    void *bi_private;
    unsigned short bi_vcnt;
    unsigned short bi_max_vecs;
    atomic_t bi_cnt;
    struct bio_vec *bi_io_vec;
    struct bio_set *bi_pool;
    struct bio_vec bi_inline_vecs[];
};

struct bio_list {
    struct bio *head;
    struct bio *tail;
};

struct bio_set {
    struct kmem_cache *bio_slab;
    unsigned int front_pad;
    bool has_bvec_pool;
    spinlock_t rescue_lock;
    struct bio_list rescue_list;
    struct work_struct rescue_work;
    struct workqueue_struct *rescue_workqueue;
};

struct biovec_slab {
    int nr_vecs;
    const char *name;
    struct kmem_cache *slab;
};

#define bio_flagged(bio, flag) ((bio)->bi_flags & (1u << (flag)))
#define bio_set_flag(bio, flag) ((bio)->bi_flags |= (1u << (flag)))
#define bio_clear_flag(bio, flag) ((bio)->bi_flags &= ~(1u << (flag)))
#define bio_sectors(bio) ((bio)->bi_iter.bi_size >> 9)
#define bio_end_sector(bio) ((bio)->bi_iter.bi_sector + bio_sectors((bio)))
#define bio_data_dir(bio) ((bio)->bi_rw & 1)
#define bio_get(bio) atomic_inc(&(bio)->bi_cnt)
#define bio_prio(bio) ((bio)->bi_rw >> 16)
#define bio_set_prio(bio, prio) ((bio)->bi_rw = ((bio)->bi_rw & 0xffffu) | ((unsigned)(prio) << 16))

static inline unsigned bio_get_pool_idx(const struct bio *bio) { return bio->bi_flags >> BIO_POOL_OFFSET; }

/* The segment the iterator stands on, trimmed to what is left of it. */
static inline struct bio_vec bvec_iter_bvec(const struct bio_vec *bv, struct bvec_iter iter)
{
    struct bio_vec r = bv[iter.bi_idx];
    unsigned left = r.bv_len - iter.bi_bvec_done;
    r.bv_offset += iter.bi_bvec_done;
    r.bv_len = left < iter.bi_size ? left : iter.bi_size;
    return r;
}

static inline void bvec_iter_advance(const struct bio_vec *bv, struct bvec_iter *iter, unsigned bytes)
{
    while (bytes && iter->bi_size) {
        unsigned len = bv[iter->bi_idx].bv_len - iter->bi_bvec_done;
        if (len > bytes)
            len = bytes;
        if (len > iter->bi_size)
            len = iter->bi_size;
        bytes -= len;
        iter->bi_size -= len;
        iter->bi_bvec_done += len;
        if (iter->bi_bvec_done == bv[iter->bi_idx].bv_len) {
            iter->bi_bvec_done = 0;
            iter->bi_idx++;
        }
    }
}

#define __bio_for_each_segment(bvl, bio, iter, start)                                     \
    for (iter = (start); (iter).bi_size && ((bvl = bvec_iter_bvec((bio)->bi_io_vec, (iter))), 1); \
         bvec_iter_advance((bio)->bi_io_vec, &(iter), (bvl).bv_len))
#define bio_for_each_segment(bvl, bio, iter) __bio_for_each_segment(bvl, bio, iter, (bio)->bi_iter)
#define bio_for_each_segment_all(bvl, bio, i) \
    for (i = 0, bvl = (bio)->bi_io_vec; i < (bio)->bi_vcnt; i++, bvl++)

static inline void bio_list_init(struct bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const struct bio_list *bl) { return bl->head == nullptr; }
static inline void bio_list_add(struct bio_list *bl, struct bio *bio)
{
    bio->bi_next = nullptr;
    if (bl->tail)
        bl->tail->bi_next = bio;
    else
        bl->head = bio;
    bl->tail = bio;
}
static inline void bio_list_merge(struct bio_list *bl, struct bio_list *bl2)
{
    if (!bl2->head)
        return;
    if (bl->tail)
        bl->tail->bi_next = bl2->head;
    else
        bl->head = bl2->head;
    bl->tail = bl2->tail;
}
static inline struct bio *bio_list_pop(struct bio_list *bl)
{
    struct bio *bio = bl->head;
    if (bio) {
        bl->head = bl->head->bi_next;
        if (!bl->head)
            bl->tail = nullptr;
        bio->bi_next = nullptr;
    }
    return bio;
}

/* Queue limits. */
struct queue_limits {
    unsigned long bounce_pfn;
    unsigned long seg_boundary_mask;
    unsigned int max_hw_sectors;
    unsigned int chunk_sectors;
    unsigned int max_sectors;
    unsigned int max_segment_size;
    unsigned int physical_block_size;
    unsigned int alignment_offset;
    unsigned int io_min;
    unsigned int io_opt;
    unsigned int max_discard_sectors;
    unsigned int max_write_same_sectors;
    unsigned int discard_granularity;
    unsigned int discard_alignment;
    unsigned short logical_block_size;
    unsigned short max_segments;
    unsigned short max_integrity_segments;
    unsigned char misaligned;
    unsigned char discard_misaligned;
    unsigned char cluster;
    unsigned char discard_zeroes_data;
    unsigned char raid_partial_stripes_expensive;
};

#define BLK_SAFE_MAX_SECTORS 255
#define BLK_DEF_MAX_SECTORS 1024
#define BLK_MAX_SEGMENTS 128
#define BLK_MAX_SEGMENT_SIZE 65536
#define BLK_SEG_BOUNDARY_MASK 0xFFFFFFFFUL
#define BLKDEV_MAX_RQ 128
#define BLKDEV_MIN_RQ 4

enum rq_cmd_type_bits { REQ_TYPE_FS = 1, REQ_TYPE_BLOCK_PC, REQ_TYPE_SENSE, REQ_TYPE_PM_SUSPEND,
                        REQ_TYPE_PM_RESUME, REQ_TYPE_PM_SHUTDOWN, REQ_TYPE_SPECIAL, REQ_TYPE_ATA_TASKFILE,
                        REQ_TYPE_ATA_PC };

#define BLK_MAX_CDB 16
#ifndef SCSI_SENSE_BUFFERSIZE
#define SCSI_SENSE_BUFFERSIZE 96
#endif
#define BLK_RW_ASYNC 0
#define BLK_RW_SYNC 1

typedef void(rq_end_io_fn)(struct request *, int);

struct request {
    struct list_head queuelist;
    struct request_queue *q;
    struct blk_mq_ctx *mq_ctx;
    u64 cmd_flags;
    enum rq_cmd_type_bits cmd_type;
    unsigned long atomic_flags;
    int cpu;
    unsigned int __data_len;
    sector_t __sector;
    struct bio *bio;
    struct bio *biotail;
    struct hlist_node hash;  // the elevator's back-merge hash, under the queue lock
    struct io_cq *icq;  // the submitter's per-queue context record, for schedulers that keep one
    void *elv_priv[2];
    struct rb_node rb_node;  // on a scheduler's sector-sorted tree
    unsigned long fifo_time;  // when a scheduler's FIFO wants it served
    struct gendisk *rq_disk;
    struct hd_struct *part;
    unsigned long start_time;
    struct request_list *rl;
    unsigned short nr_phys_segments;
    unsigned short ioprio;
    void *special;
    int tag;
    int errors;
    unsigned char __cmd[BLK_MAX_CDB];
    unsigned char *cmd;
    unsigned short cmd_len;
    unsigned int extra_len;
    unsigned int sense_len;
    unsigned int resid_len;
    void *sense;
    unsigned long deadline;
    struct list_head timeout_list;
    unsigned int timeout;
    int retries;
    struct list_head ipi_list;  // on a processor's completion list
    rq_end_io_fn *end_io;
    void *end_io_data;
    struct request *next_rq;
    struct call_single_data csd;  // completion moved to the submitting processor
    struct {
        unsigned int seq;
        struct list_head list;  // on a flush queue's lists
        rq_end_io_fn *saved_end_io;
    } flush;
};

#define REQ_ATOM_COMPLETE 0
#define REQ_ATOM_STARTED 1

static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
static inline unsigned blk_rq_sectors(const struct request *rq) { return rq->__data_len >> 9; }
static inline unsigned blk_rq_cur_bytes(const struct request *rq)
{
    return rq->bio ? bvec_iter_bvec(rq->bio->bi_io_vec, rq->bio->bi_iter).bv_len : 0;
}
#define rq_data_dir(rq) ((int)((rq)->cmd_flags & 1))
#define blk_rq_is_fs(rq) ((rq)->cmd_type == REQ_TYPE_FS)
#define rq_mergeable(rq) (((rq)->cmd_type == REQ_TYPE_FS) && !((rq)->cmd_flags & REQ_NOMERGE_FLAGS))
#define __rq_for_each_bio(_bio, rq) \
    if ((rq->bio))                  \
        for (_bio = (rq)->bio; _bio; _bio = _bio->bi_next)
struct req_iterator {
    struct bvec_iter iter;
    struct bio *bio;
};
#define rq_for_each_segment(bvl, _rq, _iter)  \
    __rq_for_each_bio(_iter.bio, _rq)         \
        bio_for_each_segment(bvl, _iter.bio, _iter.iter)

struct request_list {
    struct request_queue *q;
    int count[2];
    int starved[2];
    unsigned int flags;
    wait_queue_head_t wait[2];
    struct mempool_s *rq_pool;  // the reserve of request records
};

/* Tags of a legacy queue whose device takes several commands at once. */
struct blk_queue_tag {
    struct request **tag_index;
    unsigned long *tag_map;
    int max_depth;
    int real_max_depth;
    atomic_t refcnt;
    int alloc_policy;
    int next_tag;
};
#define BLK_TAG_ALLOC_FIFO 0
#define BLK_TAG_ALLOC_RR 1
#define blk_rq_tagged(rq) ((rq)->cmd_flags & REQ_QUEUED)

typedef void(request_fn_proc)(struct request_queue *q);
typedef void(make_request_fn)(struct request_queue *q, struct bio *bio);
typedef int(prep_rq_fn)(struct request_queue *, struct request *);
typedef void(unprep_rq_fn)(struct request_queue *, struct request *);
typedef void(softirq_done_fn)(struct request *);
enum blk_eh_timer_return { BLK_EH_NOT_HANDLED, BLK_EH_HANDLED, BLK_EH_RESET_TIMER };
typedef enum blk_eh_timer_return(rq_timed_out_fn)(struct request *);
typedef int(lld_busy_fn)(struct request_queue *q);
struct bvec_merge_data {
    struct block_device *bi_bdev;
    sector_t bi_sector;
    unsigned bi_size;
    unsigned long bi_rw;
};
typedef int(merge_bvec_fn)(struct request_queue *, struct bvec_merge_data *, struct bio_vec *);
typedef int(dma_drain_needed_fn)(struct request *);

#define BLKPREP_OK 0
#define BLKPREP_KILL 1
#define BLKPREP_DEFER 2

/* Queue flag bits. */
#define QUEUE_FLAG_QUEUED 1
#define QUEUE_FLAG_STOPPED 2
#define QUEUE_FLAG_SYNCFULL 3
#define QUEUE_FLAG_ASYNCFULL 4
#define QUEUE_FLAG_DYING 5
#define QUEUE_FLAG_BYPASS 6
#define QUEUE_FLAG_BIDI 7
#define QUEUE_FLAG_NOMERGES 8
#define QUEUE_FLAG_SAME_COMP 9
#define QUEUE_FLAG_FAIL_IO 10
#define QUEUE_FLAG_STACKABLE 11
#define QUEUE_FLAG_NONROT 12
#define QUEUE_FLAG_IO_STAT 13
#define QUEUE_FLAG_DISCARD 14
#define QUEUE_FLAG_NOXMERGES 15
#define QUEUE_FLAG_ADD_RANDOM 16
#define QUEUE_FLAG_SECDISCARD 17
#define QUEUE_FLAG_SAME_FORCE 18
#define QUEUE_FLAG_DEAD 19
#define QUEUE_FLAG_INIT_DONE 20
#define QUEUE_FLAG_NO_SG_MERGE 21
#define QUEUE_FLAG_SG_GAPS 22
#define QUEUE_FLAG_DEFAULT ((1 << QUEUE_FLAG_IO_STAT) | (1 << QUEUE_FLAG_STACKABLE) | \
                            (1 << QUEUE_FLAG_SAME_COMP) | (1 << QUEUE_FLAG_ADD_RANDOM))

struct request_queue {
    struct list_head queue_head;  // the dispatch list, under queue_lock
    struct request *last_merge;
    struct elevator_queue *elevator;
    int nr_rqs[2];
    int nr_rqs_elvpriv;
    unsigned int nr_sorted;
    struct request_list root_rl;
    struct blk_queue_tag *queue_tags;  // legacy tagging; may be shared
    struct list_head tag_busy_list;  // started tagged requests, newest first, under queue_lock
    request_fn_proc *request_fn;
    make_request_fn *make_request_fn;
    prep_rq_fn *prep_rq_fn;
    unprep_rq_fn *unprep_rq_fn;
    softirq_done_fn *softirq_done_fn;
    const struct blk_mq_ops *mq_ops;
    unsigned int *mq_map;  // processor -> hardware queue index
    struct blk_mq_ctx *queue_ctx;  // per-processor software queues
    unsigned int nr_queues;
    struct blk_mq_hw_ctx **queue_hw_ctx;
    unsigned int nr_hw_queues;
    sector_t end_sector;
    struct request *boundary_rq;
    struct delayed_work delay_work;
    struct backing_dev_info backing_dev_info;
    void *queuedata;
    unsigned long queue_flags;
    int id;
    gfp_t bounce_gfp;
    spinlock_t __queue_lock;
    spinlock_t *queue_lock;
    struct kobject kobj;
    struct device *dev;
    unsigned long nr_requests;
    unsigned int nr_congestion_on;
    unsigned int nr_congestion_off;
    unsigned int nr_batching;
    unsigned int dma_drain_size;
    unsigned int dma_pad_mask;
    unsigned int dma_alignment;
    unsigned int rq_timeout;
    struct timer_list timeout;
    struct list_head timeout_list;
    struct queue_limits limits;
    unsigned int sg_timeout;
    unsigned int sg_reserved_size;
    int node;
    unsigned int flush_flags;
    unsigned int flush_not_queueable : 1;
    struct blk_flush_queue *fq;  // legacy queues; multi-queue ones keep one per hardware queue
    unsigned long flush_pending_since;
    struct list_head requeue_list;  // under requeue_lock
    spinlock_t requeue_lock;
    struct work_struct requeue_work;
    struct mutex sysfs_lock;
    int bypass_depth;
    int mq_freeze_depth;  // under the queue lock
    struct percpu_ref mq_usage_counter;  // requests and submitters inside the queue
    wait_queue_head_t mq_freeze_wq;
    struct list_head all_q_node;  // on all_q_list, under all_q_mutex
    struct blk_mq_tag_set *tag_set;
    struct list_head tag_set_list;  // on the set's tag_list, under its tag_list_lock
    struct kobject mq_kobj;
    unsigned int in_flight[2];
    unsigned int request_fn_active;  // request-function calls in progress, under the queue lock
    struct rcu_head rcu_head;
    struct list_head icq_list;  // io_cq records of this queue, under the queue lock
    rq_timed_out_fn *rq_timed_out_fn;
    lld_busy_fn *lld_busy_fn;
    merge_bvec_fn *merge_bvec_fn;
    dma_drain_needed_fn *dma_drain_needed;
    void *dma_drain_buffer;
    int rpm_status;  // runtime power state of dev, under the queue lock
    unsigned int nr_pending;  // requests keeping dev powered, under the queue lock
};

static inline bool blk_queue_dying(struct request_queue *q) { return test_bit(QUEUE_FLAG_DYING, &q->queue_flags); }
static inline bool blk_queue_dead(struct request_queue *q) { return test_bit(QUEUE_FLAG_DEAD, &q->queue_flags); }
static inline bool blk_queue_stopped(struct request_queue *q) { return test_bit(QUEUE_FLAG_STOPPED, &q->queue_flags); }
static inline bool blk_queue_bypass(struct request_queue *q) { return test_bit(QUEUE_FLAG_BYPASS, &q->queue_flags); }
static inline bool blk_queue_nomerges(struct request_queue *q) { return test_bit(QUEUE_FLAG_NOMERGES, &q->queue_flags); }
static inline bool blk_queue_discard(struct request_queue *q) { return test_bit(QUEUE_FLAG_DISCARD, &q->queue_flags); }
static inline bool blk_queue_init_done(struct request_queue *q) { return test_bit(QUEUE_FLAG_INIT_DONE, &q->queue_flags); }
static inline bool blk_queue_secdiscard(struct request_queue *q) { return test_bit(QUEUE_FLAG_SECDISCARD, &q->queue_flags); }
static inline bool blk_queue_io_stat(struct request_queue *q) { return test_bit(QUEUE_FLAG_IO_STAT, &q->queue_flags); }
static inline void queue_flag_set(unsigned int flag, struct request_queue *q) { __set_bit(flag, &q->queue_flags); }
static inline void queue_flag_clear(unsigned int flag, struct request_queue *q) { __clear_bit(flag, &q->queue_flags); }
static inline void queue_flag_set_unlocked(unsigned int flag, struct request_queue *q) { __set_bit(flag, &q->queue_flags); }
static inline void queue_flag_clear_unlocked(unsigned int flag, struct request_queue *q) { __clear_bit(flag, &q->queue_flags); }
static inline unsigned queue_logical_block_size(struct request_queue *q)
{
    return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned queue_physical_block_size(struct request_queue *q) { return q->limits.physical_block_size; }
static inline unsigned queue_max_sectors(struct request_queue *q) { return q->limits.max_sectors; }
static inline unsigned queue_max_hw_sectors(struct request_queue *q) { return q->limits.max_hw_sectors; }
static inline unsigned short queue_max_segments(struct request_queue *q) { return q->limits.max_segments; }
static inline unsigned queue_io_min(struct request_queue *q) { return q->limits.io_min; }
static inline unsigned queue_dma_alignment(struct request_queue *q) { return q ? q->dma_alignment : 511; }
static inline unsigned queue_io_opt(struct request_queue *q) { return q->limits.io_opt; }
static inline int queue_alignment_offset(struct request_queue *q) { return q->limits.misaligned ? -1 : q->limits.alignment_offset; }

/* The task's plug: requests and callbacks held back until it is finished. */
struct blk_plug {
    struct list_head list;
    struct list_head mq_list;
    struct list_head cb_list;
};
#define BLK_MAX_REQUEST_COUNT 16

/* A callback run when the plug is flushed; users may embed it in a larger
 * record of their own. */
struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *, bool);
struct blk_plug_cb {
    struct list_head list;
    blk_plug_cb_fn callback;
    void *data;
};

/* Elevators. */
typedef int(elevator_merge_fn)(struct request_queue *, struct request **, struct bio *);
typedef void(elevator_merge_req_fn)(struct request_queue *, struct request *, struct request *);
typedef void(elevator_merged_fn)(struct request_queue *, struct request *, int);
typedef int(elevator_allow_merge_fn)(struct request_queue *, struct request *, struct bio *);
typedef void(elevator_bio_merged_fn)(struct request_queue *, struct request *, struct bio *);
typedef int(elevator_dispatch_fn)(struct request_queue *, int);
typedef void(elevator_add_req_fn)(struct request_queue *, struct request *);
typedef struct request *(elevator_request_list_fn)(struct request_queue *, struct request *);
typedef void(elevator_completed_req_fn)(struct request_queue *, struct request *);
typedef int(elevator_may_queue_fn)(struct request_queue *, int);
typedef int(elevator_set_req_fn)(struct request_queue *, struct request *, struct bio *, gfp_t);
typedef void(elevator_put_req_fn)(struct request *);
typedef void(elevator_activate_req_fn)(struct request_queue *, struct request *);
typedef void(elevator_deactivate_req_fn)(struct request_queue *, struct request *);
struct elevator_type;
typedef int(elevator_init_fn)(struct request_queue *, struct elevator_type *);
typedef void(elevator_exit_fn)(struct elevator_queue *);

struct elevator_ops {
    elevator_merge_fn *elevator_merge_fn;
    elevator_merged_fn *elevator_merged_fn;
    elevator_merge_req_fn *elevator_merge_req_fn;
    elevator_allow_merge_fn *elevator_allow_merge_fn;
    elevator_bio_merged_fn *elevator_bio_merged_fn;
    elevator_dispatch_fn *elevator_dispatch_fn;
    elevator_add_req_fn *elevator_add_req_fn;
    elevator_activate_req_fn *elevator_activate_req_fn;
    elevator_deactivate_req_fn *elevator_deactivate_req_fn;
    elevator_completed_req_fn *elevator_completed_req_fn;
    elevator_request_list_fn *elevator_former_req_fn;
    elevator_request_list_fn *elevator_latter_req_fn;
    void (*elevator_init_icq_fn)(struct io_cq *);
    void (*elevator_exit_icq_fn)(struct io_cq *);
    elevator_set_req_fn *elevator_set_req_fn;
    elevator_put_req_fn *elevator_put_req_fn;
    elevator_may_queue_fn *elevator_may_queue_fn;
    elevator_init_fn *elevator_init_fn;
    elevator_exit_fn *elevator_exit_fn;
};

/* A file of a scheduler's "iosched" directory. */
struct elv_fs_entry {
    struct attribute attr;
    ssize_t (*show)(struct elevator_queue *, char *);
    ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

#define ELV_NAME_MAX 16
struct elevator_type {
    struct kmem_cache *icq_cache;
    struct elevator_ops ops;
    size_t icq_size;
    size_t icq_align;
    struct elv_fs_entry *elevator_attrs;  // ended by an entry without a name
    char elevator_name[ELV_NAME_MAX];
    struct module *elevator_owner;
    char icq_cache_name[ELV_NAME_MAX + 5];
    struct list_head list;  // on elv_list, under elv_list_lock
};

#define ELV_HASH_BITS 6
struct elevator_queue {
    struct elevator_type *type;
    void *elevator_data;
    struct kobject kobj;
    struct mutex sysfs_lock;
    unsigned int registered : 1;
    struct hlist_head hash[1 << ELV_HASH_BITS];
};

#define ELEVATOR_NO_MERGE 0
#define ELEVATOR_FRONT_MERGE 1
#define ELEVATOR_BACK_MERGE 2
#define ELEVATOR_INSERT_FRONT 1
#define ELEVATOR_INSERT_BACK 2
#define ELEVATOR_INSERT_SORT 3
#define ELEVATOR_INSERT_REQUEUE 4
#define ELEVATOR_INSERT_FLUSH 5
#define ELEVATOR_INSERT_SORT_MERGE 6
#define ELV_MQUEUE_MAY 0
#define ELV_MQUEUE_NO 1
#define ELV_MQUEUE_MUST 2

#define rq_end_sector(rq) (blk_rq_pos(rq) + blk_rq_sectors(rq))

/* Disks and partitions. */
#define DISK_MAX_PARTS 256
#define DISK_NAME_LEN 32
#ifndef mutex_lock_nested
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#endif
#define FMODE_NDELAY 0x40
#define FMODE_WRITE_IOCTL 0x100
#define BLOCK_EXT_MAJOR 259
#define NR_EXT_DEVT (1 << 20)
#define BDEVFS_MAGIC 0x62646576
#define BDEVNAME_SIZE 32
#define PARTITION_META_INFO_VOLNAMELTH 64
#define PARTITION_META_INFO_UUIDLTH 37

struct partition_meta_info {
    char uuid[PARTITION_META_INFO_UUIDLTH];
    u8 volname[PARTITION_META_INFO_VOLNAMELTH];
};

struct disk_stats {
    unsigned long sectors[2];
    unsigned long ios[2];
    unsigned long merges[2];
    unsigned long ticks[2];
    unsigned long io_ticks;
    unsigned long time_in_queue;
};

struct hd_struct {
    sector_t start_sect;
    sector_t nr_sects;
    unsigned int nr_sects_seq;
    sector_t alignment_offset;
    unsigned int discard_alignment;
    struct device __dev;
    struct kobject *holder_dir;
    int policy, partno;
    struct partition_meta_info *info;
    unsigned long stamp;
    atomic_t in_flight[2];
    struct disk_stats dkstats[NR_CPUS];  // one copy per processor, updated without locks; readers add them up
    atomic_t ref;
    struct rcu_head rcu_head;
};

#define DISK_EVENT_MEDIA_CHANGE (1 << 0)
#define DISK_EVENT_EJECT_REQUEST (1 << 1)

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_MEDIA_CHANGE_NOTIFY 4
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32
#define GENHD_FL_EXT_DEVT 64
#define GENHD_FL_NATIVE_CAPACITY 128
#define GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE 256
#define GENHD_FL_NO_PART_SCAN 512

struct disk_part_tbl {
    struct rcu_head rcu_head;
    int len;
    struct hd_struct *last_lookup;
    struct hd_struct *part[];
};

struct hd_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned long start;
};

struct block_device_operations {
    int (*open)(struct block_device *, fmode_t);
    void (*release)(struct gendisk *, fmode_t);
    int (*rw_page)(struct block_device *, sector_t, struct page *, int rw);
    int (*ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
    int (*compat_ioctl)(struct block_device *, fmode_t, unsigned, unsigned long);
    long (*direct_access)(struct block_device *, sector_t, void **, unsigned long *pfn, long size);
    unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
    int (*media_changed)(struct gendisk *);
    void (*unlock_native_capacity)(struct gendisk *);
    int (*revalidate_disk)(struct gendisk *);
    int (*getgeo)(struct block_device *, struct hd_geometry *);
    void (*swap_slot_free_notify)(struct block_device *, unsigned long);
    struct module *owner;
};

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    char *(*devnode)(struct gendisk *gd, umode_t *mode);
    unsigned int events;
    unsigned int async_events;
    struct disk_part_tbl *part_tbl;  // published with RCU
    struct hd_struct part0;
    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;
    int flags;
    struct device *driverfs_dev;
    struct kobject *slave_dir;
    struct timer_rand_state *random;
    atomic_t sync_io;
    struct disk_events *ev;
    int node_id;
};

#define dev_to_disk(device) container_of((device), struct gendisk, part0.__dev)
#define dev_to_part(device) container_of((device), struct hd_struct, __dev)
#define disk_to_dev(disk) (&(disk)->part0.__dev)
#define part_to_dev(part) (&((part)->__dev))

static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
    if (likely(part)) {
        if (part->partno)
            return dev_to_disk(part_to_dev(part)->parent);
        return dev_to_disk(part_to_dev(part));
    }
    return nullptr;
}
static inline sector_t part_nr_sects_read(struct hd_struct *part) { return READ_ONCE(part->nr_sects); }
static inline void part_nr_sects_write(struct hd_struct *part, sector_t size) { part->nr_sects = size; }
static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }
static inline dev_t disk_devt(struct gendisk *disk) { return disk_to_dev(disk)->devt; }
static inline dev_t part_devt(struct hd_struct *part) { return part_to_dev(part)->devt; }
static inline int disk_max_parts(struct gendisk *disk)
{
    if (disk->flags & GENHD_FL_EXT_DEVT)
        return DISK_MAX_PARTS;
    return disk->minors;
}
static inline bool disk_part_scan_enabled(struct gendisk *disk)
{
    return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}
static inline int get_disk_ro(struct gendisk *disk) { return disk->part0.policy; }

#define DISK_PITER_REVERSE (1 << 0)
#define DISK_PITER_INCL_EMPTY (1 << 1)
#define DISK_PITER_INCL_PART0 (1 << 2)
#define DISK_PITER_INCL_EMPTY_PART0 (1 << 3)
struct disk_part_iter {
    struct gendisk *disk;
    struct hd_struct *part;
    int idx;
    unsigned int flags;
};

/* A block device: one disk or one partition as the block device files and
 * the file systems see it. */
struct block_device {
    dev_t bd_dev;
    int bd_openers;
    struct inode *bd_inode;
    struct super_block *bd_super;
    struct mutex bd_mutex;  // opens, closes and partition rescans of this device
    struct list_head bd_inodes;
    void *bd_claiming;
    void *bd_holder;
    int bd_holders;
    bool bd_write_holder;
    struct list_head bd_holder_disks;
    struct block_device *bd_contains;
    unsigned bd_block_size;
    struct hd_struct *bd_part;
    unsigned bd_part_count;
    int bd_invalidated;
    struct gendisk *bd_disk;
    struct request_queue *bd_queue;
    struct list_head bd_list;  // on all_bdevs, under bdev_lock
    unsigned long bd_private;
    int bd_fsfreeze_count;
    struct mutex bd_fsfreeze_mutex;
};

static inline struct request_queue *bdev_get_queue(struct block_device *bdev) { return bdev->bd_disk->queue; }
static inline unsigned bdev_logical_block_size(struct block_device *bdev)
{
    return queue_logical_block_size(bdev_get_queue(bdev));
}
static inline unsigned block_size(struct block_device *bdev) { return bdev->bd_block_size; }
static inline sector_t get_start_sect(struct block_device *bdev) { return bdev->bd_part->start_sect; }
static inline unsigned bdev_discard_alignment(struct block_device *bdev)
{
    if (bdev != bdev->bd_contains)
        return bdev->bd_part->discard_alignment;
    return bdev_get_queue(bdev)->limits.discard_alignment;
}
static inline unsigned int blksize_bits(unsigned int size)
{
    unsigned int bits = 8;
    do {
        bits++;
        size >>= 1;
    } while (size > 256);
    return bits;
}

/* I/O priorities. */
#define IOPRIO_BITS 16
#define IOPRIO_CLASS_SHIFT 13
#define IOPRIO_PRIO_MASK ((1UL << IOPRIO_CLASS_SHIFT) - 1)
#define IOPRIO_PRIO_CLASS(mask) ((mask) >> IOPRIO_CLASS_SHIFT)
#define IOPRIO_PRIO_DATA(mask) ((mask)&IOPRIO_PRIO_MASK)
#define IOPRIO_PRIO_VALUE(cls, data) (((cls) << IOPRIO_CLASS_SHIFT) | (data))
#define ioprio_valid(mask) (IOPRIO_PRIO_CLASS((mask)) != IOPRIO_CLASS_NONE)
enum { IOPRIO_CLASS_NONE, IOPRIO_CLASS_RT, IOPRIO_CLASS_BE, IOPRIO_CLASS_IDLE };
#define IOPRIO_BE_NR 8
enum { IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP, IOPRIO_WHO_USER };
#define IOPRIO_NORM 4

__BEGIN_C
extern struct class_ block_class;
extern struct device_type part_type;
extern struct device_type disk_type;
extern struct bio_set *fs_bio_set;
extern struct workqueue_struct *kblockd_workqueue;
extern struct kmem_cache *blk_requestq_cachep;

/* bios */
struct bio_set *bioset_create(unsigned int pool_size, unsigned int front_pad);
struct bio_set *bioset_create_nobvec(unsigned int pool_size, unsigned int front_pad);
void bioset_free(struct bio_set *bs);
struct bio *bio_alloc_bioset(gfp_t gfp, int nr_iovecs, struct bio_set *bs);
static inline struct bio *bio_alloc(gfp_t gfp, unsigned nr) { return bio_alloc_bioset(gfp, nr, fs_bio_set); }
static inline struct bio *bio_kmalloc(gfp_t gfp, unsigned nr) { return bio_alloc_bioset(gfp, nr, nullptr); }
void bio_init(struct bio *bio);
void bio_reset(struct bio *bio);
void bio_put(struct bio *bio);
void bio_endio(struct bio *bio, int error);
void bio_endio_nodec(struct bio *bio, int error);
void bio_chain(struct bio *bio, struct bio *parent);
struct bio *bio_clone_fast(struct bio *bio, gfp_t gfp, struct bio_set *bs);
struct bio *bio_clone_bioset(struct bio *bio, gfp_t gfp, struct bio_set *bs);
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
void bio_advance(struct bio *bio, unsigned bytes);
void bio_trim(struct bio *bio, int offset, int size);
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
                    unsigned int offset);
int bio_get_nr_vecs(struct block_device *bdev);
int bio_phys_segments(struct request_queue *q, struct bio *bio);
int submit_bio_wait(int rw, struct bio *bio);
void dio_end_io(struct bio *bio, int error);
void zero_fill_bio(struct bio *bio);
void bio_flush_dcache_pages(struct bio *bio);
void bio_copy_data(struct bio *dst, struct bio *src);
int bio_alloc_pages(struct bio *bio, gfp_t gfp);
void bio_set_pages_dirty(struct bio *bio);
void bio_check_pages_dirty(struct bio *bio);
struct bio_vec *bvec_alloc(gfp_t gfp, int nr, unsigned long *idx, struct bio_set *bs);
void bvec_free(struct bio_set *bs, struct bio_vec *bv, unsigned int idx);
unsigned int bvec_nr_vecs(unsigned short idx);

/* submission, queues and requests */
void generic_make_request(struct bio *bio);
void submit_bio(int rw, struct bio *bio);
struct request_queue *blk_alloc_queue(gfp_t gfp);
struct request_queue *blk_alloc_queue_node(gfp_t gfp, int node);
struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node);
struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn, spinlock_t *lock);
[[nodiscard]] int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp);
void blk_exit_rl(struct request_list *rl);
void blk_queue_make_request(struct request_queue *q, make_request_fn *mfn);
void blk_cleanup_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
bool blk_get_queue(struct request_queue *q);
void blk_queue_bio(struct request_queue *q, struct bio *bio);
void blk_run_queue(struct request_queue *q);
void __blk_run_queue(struct request_queue *q);
void blk_run_queue_async(struct request_queue *q);
void blk_delay_queue(struct request_queue *q, unsigned long msecs);
void blk_stop_queue(struct request_queue *q);
void blk_start_queue(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
void blk_queue_bypass_start(struct request_queue *q);
void blk_queue_bypass_end(struct request_queue *q);
void blk_set_queue_dying(struct request_queue *q);
void blk_drain_queue(struct request_queue *q);
struct request *blk_peek_request(struct request_queue *q);
void blk_start_request(struct request *rq);
struct request *blk_fetch_request(struct request_queue *q);
void blk_dequeue_request(struct request *rq);
void blk_requeue_request(struct request_queue *q, struct request *rq);
bool blk_update_request(struct request *rq, int error, unsigned int nr_bytes);
bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void blk_end_request_all(struct request *rq, int error);
bool blk_end_request_cur(struct request *rq, int error);
bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
void __blk_end_request_all(struct request *rq, int error);
bool __blk_end_request_cur(struct request *rq, int error);
bool blk_end_request_err(struct request *rq, int error);
bool __blk_end_request_err(struct request *rq, int error);
int blk_insert_cloned_request(struct request_queue *q, struct request *rq);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_rq_unprep_clone(struct request *rq);
void blk_finish_request(struct request *rq, int error);
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask);
void blk_pm_runtime_init(struct request_queue *q, struct device *dev);
int blk_pre_runtime_suspend(struct request_queue *q);
void blk_post_runtime_suspend(struct request_queue *q, int err);
void blk_pre_runtime_resume(struct request_queue *q);
void blk_post_runtime_resume(struct request_queue *q, int err);
bool blk_update_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
unsigned int blk_rq_err_bytes(const struct request *rq);
void blk_unprep_request(struct request *req);
void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len);
int blk_rq_check_limits(struct request_queue *q, struct request *rq);
void rq_flush_dcache_pages(struct request *rq);
void blk_delete_timer(struct request *req);
void blk_rq_timed_out_timer(unsigned long data);
void blk_abort_request(struct request *req);
void blk_complete_request(struct request *rq);
void __blk_complete_request(struct request *rq);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn *fn);
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp);
void blk_put_request(struct request *rq);
void __blk_put_request(struct request_queue *q, struct request *rq);
void blk_rq_init(struct request_queue *q, struct request *rq);
void blk_rq_set_block_pc(struct request *rq);
int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio);
void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio);
void init_request_from_bio(struct request *req, struct bio *bio);
int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head);
void blk_end_sync_rq(struct request *rq, int error);
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head,
                           rq_end_io_fn *done);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp, sector_t *error_sector);

/* pass-through buffers and SCSI commands */
struct rq_map_data {
    struct page **pages;
    int page_order;
    int nr_entries;
    unsigned long offset;
    int null_mapped;
    int from_user;
};
struct iov_iter;
struct bio *bio_map_user_iov(struct request_queue *q, const struct iov_iter *iter, gfp_t gfp_mask);
void bio_unmap_user(struct bio *bio);
struct bio *bio_copy_user_iov(struct request_queue *q, struct rq_map_data *map_data, const struct iov_iter *iter,
                              gfp_t gfp_mask);
int bio_uncopy_user(struct bio *bio);
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask);
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp_mask, int reading);
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp_mask);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                        const struct iov_iter *iter, gfp_t gfp_mask);
int blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
int blk_verify_command(unsigned char *cmd, fmode_t has_write_perm);

/* legacy tagging */
struct blk_queue_tag *blk_init_tags(int depth, int alloc_policy);
int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags, int alloc_policy);
int blk_queue_resize_tags(struct request_queue *q, int new_depth);
int blk_queue_start_tag(struct request_queue *q, struct request *rq);
void blk_queue_end_tag(struct request_queue *q, struct request *rq);
struct request *blk_queue_find_tag(struct request_queue *q, int tag);
void blk_queue_invalidate_tags(struct request_queue *q);
void blk_free_tags(struct blk_queue_tag *bqt);
void blk_queue_free_tags(struct request_queue *q);
void __blk_queue_free_tags(struct request_queue *q);
int scsi_verify_blk_ioctl(struct block_device *bd, unsigned int cmd);
int scsi_cmd_blk_ioctl(struct block_device *bd, fmode_t mode, unsigned int cmd, void *arg);
int scsi_cmd_ioctl(struct request_queue *q, struct gendisk *disk, fmode_t mode, unsigned int cmd, void *arg);
#define BLKDEV_DISCARD_SECURE 0x01
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         unsigned long flags);
int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                            struct page *page);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         bool discard);
void blk_queue_congestion_threshold(struct request_queue *q);
int blk_update_nr_requests(struct request_queue *q, unsigned int nr);
int kblockd_schedule_work(struct work_struct *work);
int kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
int kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
void __blk_run_queue_uncond(struct request_queue *q);
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
bool blk_needs_flush_plug(struct task_struct *tsk);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
int blk_lld_busy(struct request_queue *q);
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);

/* limits */
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_flush(struct request_queue *q, unsigned int flush);
void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn *pfn);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
/* The highest page frames of low memory and of all memory, for bounce limits. */
extern unsigned long blk_max_low_pfn, blk_max_pfn;
void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
void blk_queue_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn *dma_drain_needed, void *buf, unsigned int size);
void blk_queue_flush_queueable(struct request_queue *q, bool queueable);
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn *ufn);
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn *mbfn);
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn *fn);
void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn *fn);
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);

/* merging */
struct scatterlist;
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);
int blk_recount_segments(struct request_queue *q, struct bio *bio);
void blk_recalc_rq_segments(struct request *rq);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
int blk_try_merge(struct request *rq, struct bio *bio);
int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int attempt_back_merge(struct request_queue *q, struct request *rq);
int attempt_front_merge(struct request_queue *q, struct request *rq);
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);

/* elevator */
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
int elevator_init(struct request_queue *q, char *name);
void elevator_exit(struct elevator_queue *e);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
int elevator_change(struct request_queue *q, const char *name);
int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
void elv_merged_request(struct request_queue *q, struct request *rq, int type);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio);
void elv_dispatch_sort(struct request_queue *q, struct request *rq);
void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
void elv_add_request(struct request_queue *q, struct request *rq, int where);
void __elv_add_request(struct request_queue *q, struct request *rq, int where);
void elv_requeue_request(struct request_queue *q, struct request *rq);
void elv_drain_elevator(struct request_queue *q);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
int elv_may_queue(struct request_queue *q, int rw);
void elv_completed_request(struct request_queue *q, struct request *rq);
int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp);
void elv_put_request(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset);
int elv_rq_merge_ok(struct request *rq, struct bio *bio);
ssize_t elv_iosched_show(struct request_queue *q, char *name);
ssize_t elv_iosched_store(struct request_queue *q, const char *name, size_t count);
int elv_register_queue(struct request_queue *q);
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
void elv_unregister_queue(struct request_queue *q);

/* disks */
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blkdev_show(struct seq_file *seqf, long offset);
void blk_register_region(dev_t devt, unsigned long range, struct module *module,
                         struct kobject *(*probe)(dev_t, int *, void *), int (*lock)(dev_t, void *), void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node_id);
void add_disk(struct gendisk *disk);
void del_gendisk(struct gendisk *disk);
struct kobject *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);
struct gendisk *get_gendisk(dev_t dev, int *partno);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
dev_t blk_lookup_devt(const char *name, int partno);
struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
static inline void disk_put_part(struct hd_struct *part)
{
    if (likely(part))
        put_device(part_to_dev(part));
}
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags);
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector);
int disk_expand_part_tbl(struct gendisk *disk, int target);
int blk_alloc_devt(struct hd_struct *part, dev_t *devt);
void blk_free_devt(dev_t devt);
void set_device_ro(struct block_device *bdev, int flag);
void set_disk_ro(struct gendisk *disk, int flag);
int bdev_read_only(struct block_device *bdev);
int invalidate_partition(struct gendisk *disk, int partno);
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buffer);
const char *__bdevname(dev_t dev, char *buffer);
bool disk_unlock_native_capacity(struct gendisk *disk);
void part_round_stats(int cpu, struct hd_struct *part);
void blk_account_io_start(struct request *rq, bool new_io);
void blk_account_io_completion(struct request *req, unsigned int bytes);
void blk_account_io_done(struct request *req);
void part_stat_read_all(struct hd_struct *part, struct disk_stats *sum);
void generic_start_io_acct(int rw, unsigned long sectors, struct hd_struct *part);
void generic_end_io_acct(int rw, struct hd_struct *part, unsigned long start_time);
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask);
void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
void printk_all_partitions(void);
void __delete_partition(struct rcu_head *head);
static inline void hd_struct_get(struct hd_struct *part) { atomic_inc(&part->ref); }
static inline int hd_struct_try_get(struct hd_struct *part) { return atomic_inc_not_zero(&part->ref); }
void hd_struct_put(struct hd_struct *part);

/* partitions */
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
int invalidate_partitions(struct gendisk *disk, struct block_device *bdev);
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                                struct partition_meta_info *info);
void delete_partition(struct gendisk *disk, int partno);

/* block devices */
struct block_device *bdget(dev_t dev);
struct block_device *bdgrab(struct block_device *bdev);
void bdput(struct block_device *bdev);
struct block_device *I_BDEV(struct inode *inode);
struct block_device *lookup_bdev(const char *path);
int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder);
struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder);
void blkdev_put(struct block_device *bdev, fmode_t mode);
int set_blocksize(struct block_device *bdev, int size);
int sb_set_blocksize(struct super_block *sb, int size);
int sb_min_blocksize(struct super_block *sb, int size);
void bd_set_size(struct block_device *bdev, loff_t size);
int check_disk_change(struct block_device *bdev);
int revalidate_disk(struct gendisk *disk);
void check_disk_size_change(struct gendisk *disk, struct block_device *bdev);
int sync_blockdev(struct block_device *bdev);
int __sync_blockdev(struct block_device *bdev, int wait);
int fsync_bdev(struct block_device *bdev);
void invalidate_bdev(struct block_device *bdev);
int __invalidate_device(struct block_device *bdev, bool kill_dirty);
void kill_bdev(struct block_device *bdev);
void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg);
void bd_forget(struct inode *inode);
int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int datasync);
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg);
struct super_block *freeze_bdev(struct block_device *bdev);
int thaw_bdev(struct block_device *bdev, struct super_block *sb);
struct block_device *bd_start_claiming(struct block_device *bdev, void *holder);
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, struct page **p);
static inline void put_dev_sector(struct page *p) { put_page(p); }
extern struct super_block *blockdev_superblock;
static inline bool sb_is_blkdev_sb(struct super_block *sb) { return sb == blockdev_superblock; }
void bdev_cache_init(void);
long nr_blockdev_pages(void);
int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page);
struct writeback_control;
int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc);
long bdev_direct_access(struct block_device *bdev, sector_t sector, void **addr, unsigned long *pfn, long size);
int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk);
void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk);
struct dentry *mount_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
                          int (*fill_super)(struct super_block *, void *, int));
void kill_block_super(struct super_block *sb);
struct super_block *get_super(struct block_device *bdev);
struct super_block *get_active_super(struct block_device *bdev);
struct super_block *get_super_thawed(struct block_device *bdev);
struct super_block *user_get_super(dev_t dev);
int trylock_super(struct super_block *sb);
void emergency_remount(void);

/* I/O priorities */
int set_task_ioprio(struct task_struct *task, int ioprio);
int ioprio_best(unsigned short aprio, unsigned short bprio);
__END_C
