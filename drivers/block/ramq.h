// A RAM-backed block device for the test image: multi-queue (any number
// of hardware queues and depth) or a legacy request queue, with a write
// cache, FUA and discard to declare, and faults to inject. The tests drive
// the block layer through it and read back what the "hardware" saw.
#pragma once

#include <vexlo/blk-mq.h>

#define RAMQ_LOG_MAX 64

struct ramq_config {
    unsigned int nr_hw_queues;  // 0: a legacy request queue
    unsigned int queue_depth;
    unsigned int reserved_tags;
    unsigned int flags;  // BLK_MQ_F_*
    unsigned int flush_flags;  // REQ_FLUSH (write cache), REQ_FUA
    bool discard;
    bool discard_zeroes;
    bool discard_unsupported;  // fail every discard with -EOPNOTSUPP
    unsigned int discard_granularity;  // bytes, 512 when 0
    unsigned int max_discard_sectors;  // all when 0
    unsigned int max_write_same_sectors;
    unsigned int events;  // DISK_EVENT_* the device reports when polled
    unsigned int sectors;
    unsigned int timeout;  // jiffies, 0 for the default
    struct blk_mq_tag_set *shared_set;  // make the queue from another device's set
};

// One command as the device received it.
struct ramq_op {
    u64 flags;
    sector_t sector;
    unsigned int bytes;
    int tag;
    bool last;
    unsigned int timeout;
    unsigned char cmd0;  // first command byte of a pass-through command
};

struct ramq_dev {
    struct ramq_config cfg;
    struct blk_mq_tag_set tag_set;
    struct blk_mq_tag_set *set;
    struct request_queue *q;
    struct gendisk *disk;
    struct block_device *bdev;  // held open for the tests' bios
    struct page **pages;
    spinlock_t lock;  // guards everything below
    struct ramq_op log[RAMQ_LOG_MAX];
    unsigned int nr_log;
    int busy_at;  // refuse the command with this log index once (BUSY), -1 off
    int fail_at;  // fail it (ERROR), -1 off
    int bad_at;  // answer a value the layer does not know, -1 off
    int error_at;  // complete it with -EIO, -1 off
    bool hold;  // keep commands started but not completed
    int timeout_verdict;  // what the timed-out handler answers
    unsigned int timeouts;
    struct list_head held;  // started, not completed, under lock
    struct list_head legacy_held;  // the same for a legacy queue, by queuelist, under lock
    unsigned long queue_rq_calls;
    unsigned int media_events;  // what the next poll finds
    unsigned int check_calls;
};

__BEGIN_C
struct ramq_dev *ramq_create(const struct ramq_config *cfg);
void ramq_destroy(struct ramq_dev *dev);
void ramq_release_held(struct ramq_dev *dev, int error);
__END_C
