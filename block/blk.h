// Block-layer internals shared by the files of block/.
#pragma once

#include <vexlo/blkdev.h>

extern "C" {
extern struct kobj_type blk_queue_ktype;
extern struct kmem_cache *request_cachep;
extern struct ida blk_queue_ida;
void __blk_drain_queue(struct request_queue *q, bool drain_all);
void blk_release_queue_memory(struct request_queue *q);
void blk_dump_rq_flags(struct request *rq, const char *msg);
void elv_activate_rq(struct request_queue *q, struct request *rq);
int blk_dev_init(void);
int blk_queue_stackable(struct request_queue *q);
void disk_release_events(struct gendisk *disk);
void disk_alloc_events(struct gendisk *disk);
void disk_add_events(struct gendisk *disk);
void disk_del_events(struct gendisk *disk);
void blk_rq_set_mixed_merge(struct request *rq);
bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
void blk_account_io_start(struct request *rq, bool new_io);
void blk_insert_flush(struct request *rq);
struct blk_flush_queue *blk_alloc_flush_queue(struct request_queue *q, int node, int cmd_size);
void blk_free_flush_queue(struct blk_flush_queue *fq);
bool blk_flush_hold_queue(struct request_queue *q);
bool blk_flush_queue_busy(struct blk_flush_queue *fq);
}

#define ELV_ON_HASH(rq) (!hlist_unhashed(&(rq)->hash))
#define rq_is_sync(rq) (!rq_data_dir(rq) || ((rq)->cmd_flags & REQ_SYNC))
#define blk_account_rq(rq) (((rq)->cmd_flags & REQ_STARTED) && (rq)->cmd_type == REQ_TYPE_FS)
#define blk_queued_rq(rq) (!list_empty(&(rq)->queuelist))
#define blk_bidi_rq(rq) ((rq)->next_rq != nullptr)
#define blk_do_io_stat(rq) ((rq)->rq_disk && ((rq)->cmd_flags & REQ_IO_STAT) && (rq)->cmd_type == REQ_TYPE_FS)

static inline bool bio_has_data(struct bio *bio)
{
    return bio && bio->bi_iter.bi_size && !(bio->bi_rw & REQ_DISCARD);
}
static inline bool bio_is_rw(struct bio *bio)
{
    return bio_has_data(bio) && !(bio->bi_rw & REQ_WRITE_SAME);
}

extern "C" int __request_module(bool wait, const char *fmt, ...) __printf(2, 3);
#ifndef request_module
#define request_module(...) __request_module(true, __VA_ARGS__)
#endif
#define rw_is_sync(rw_flags) (!((rw_flags) & REQ_WRITE) || ((rw_flags) & REQ_SYNC))

#include <vexlo/iocontext.h>
#include <vexlo/sched.h>
#include <vexlo/irqflags.h>

// The current task's I/O context, made on first use; none when memory is
// short (callers go on without one).
static inline struct io_context *create_io_context(gfp_t gfp_mask, int node)
{
    WARN_ON_ONCE(irqs_disabled());
    if (unlikely(!current->io_context))
        (void)create_task_io_context(current, gfp_mask, node);
    return current->io_context;
}
