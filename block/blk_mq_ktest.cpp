// In-kernel cases of the multi-queue layer, driven through the test
// image's RAM-backed device: tag geometry and sharing, processor maps,
// the submission paths, flush sequencing, timeouts, requeueing and the
// sysfs views.
#include <vexlo/blk-mq.h>
#include <vexlo/completion.h>
#include <vexlo/timer.h>
#include <vexlo/workqueue.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

#include <vexlo/blk-iopoll.h>
#include "../drivers/block/ramq.h"
#include <uapi/asm/netlink.h>
#include <uapi/asm/socket.h>
#include <uapi/asm/sg.h>

extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
                          void *data);
extern "C" long sys_umount(const char *name, int flags);

KTEST(blk_mq, tag_bitmap_geometry)
{
    static const struct {
        unsigned depth, shift, words, last_depth, wake_cnt;
    } cases[] = {{64, 4, 4, 16, 8}, {20, 2, 5, 4, 2}, {3, 5, 1, 3, 1}, {128, 5, 4, 32, 8}, {5, 0, 5, 1, 1}};
    for (auto &c : cases) {
        struct blk_mq_tags *tags = blk_mq_init_tags(c.depth, 0, -1, BLK_TAG_ALLOC_FIFO);
        KT_EXPECT_TRUE(t, tags != nullptr);
        if (!tags)
            continue;
        struct blk_mq_bitmap_tags *bt = &tags->bitmap_tags;
        KT_EXPECT_EQ(t, bt->bits_per_word, c.shift);
        KT_EXPECT_EQ(t, bt->map_nr, c.words);
        KT_EXPECT_EQ(t, bt->map[bt->map_nr - 1].depth, c.last_depth);
        KT_EXPECT_EQ(t, bt->wake_cnt, c.wake_cnt);
        blk_mq_free_tags(tags);
    }
    // The summary counts free normal and reserved tags apart.
    struct blk_mq_tags *tags = blk_mq_init_tags(4, 1, -1, BLK_TAG_ALLOC_FIFO);
    static char page[256];
    blk_mq_tag_sysfs_show(tags, page);
    KT_EXPECT_STREQ(t, page, "nr_tags=4, reserved_tags=1, bits_per_word=5\nnr_free=3, nr_reserved=1\nactive_queues=0\n");
    KT_EXPECT_EQ(t, blk_mq_tag_sysfs_show(nullptr, page), 0);
    blk_mq_free_tags(tags);
}

static struct ramq_dev *make_dev(struct ktest *t, unsigned hwq, unsigned depth, unsigned flush_flags = 0,
                                 unsigned flags = BLK_MQ_F_SHOULD_MERGE)
{
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = hwq;
    cfg.queue_depth = depth;
    cfg.flags = flags;
    cfg.flush_flags = flush_flags;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    return dev;
}

KTEST(blk_mq, tag_set_limits)
{
    static struct blk_mq_ops ops = {};
    ops.queue_rq = [](struct blk_mq_hw_ctx *, const struct blk_mq_queue_data *) { return 0; };
    ops.mq_map_queue = blk_mq_map_queue;
    static const struct {
        unsigned depth, reserved;
        int ret;
        unsigned final_depth;
    } cases[] = {{0, 0, -EINVAL, 0}, {4, 4, -EINVAL, 4}, {20000, 0, 0, 10240}, {16, 15, 0, 16}};
    for (auto &c : cases) {
        struct blk_mq_tag_set set = {};
        set.ops = &ops;
        set.nr_hw_queues = 1;
        set.queue_depth = c.depth;
        set.reserved_tags = c.reserved;
        set.numa_node = -1;
        KT_EXPECT_EQ(t, blk_mq_alloc_tag_set(&set), c.ret);
        KT_EXPECT_EQ(t, set.queue_depth, c.final_depth);
        if (!c.ret) {
            KT_EXPECT_EQ(t, set.tags[0]->nr_tags, c.final_depth);
            blk_mq_free_tag_set(&set);
            KT_EXPECT_TRUE(t, set.tags == nullptr);
        }
    }
}

KTEST(blk_mq, queue_map)
{
    unsigned map[8];
    if (nr_cpu_ids != 2 || !cpu_online(1))
        return;
    // One queue: the two threads are siblings of one core and share it.
    blk_mq_update_queue_map(map, 1);
    KT_EXPECT_EQ(t, map[0], 0);
    KT_EXPECT_EQ(t, map[1], 0);
    blk_mq_update_queue_map(map, 2);
    KT_EXPECT_EQ(t, map[0], 0);
    KT_EXPECT_EQ(t, map[1], 1);
    KT_EXPECT_EQ(t, blk_mq_hw_queue_to_node(map, 1), 0);
    KT_EXPECT_EQ(t, blk_mq_hw_queue_to_node(map, 2), -1);
}

static struct bio *make_bio(struct ramq_dev *dev, sector_t sector, unsigned bytes, struct page *page)
{
    struct bio *bio = bio_alloc(GFP_KERNEL, 1);
    bio->bi_bdev = dev->bdev;
    bio->bi_iter.bi_sector = sector;
    if (bytes)
        bio_add_page(bio, page, bytes, 0);
    return bio;
}

static int submit_wait(struct ramq_dev *dev, int rw, sector_t sector, unsigned bytes, struct page *page)
{
    struct bio *bio = make_bio(dev, sector, bytes, page);
    int ret = submit_bio_wait(rw, bio);
    bio_put(bio);
    return ret;
}

static atomic_t async_done;
static int async_error;
static void async_end(struct bio *bio, int error)
{
    if (error)
        async_error = error;
    atomic_inc(&async_done);
    bio_put(bio);
}

static void submit_async(struct ramq_dev *dev, int rw, sector_t sector, unsigned bytes, struct page *page)
{
    struct bio *bio = make_bio(dev, sector, bytes, page);
    bio->bi_end_io = async_end;
    submit_bio(rw, bio);
}

static void wait_async(int n)
{
    for (int i = 0; i < 2000 && atomic_read(&async_done) < n; i++)
        msleep(1);
}

KTEST(blk_mq, submission_paths)
{
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    // A synchronous read on a device with several hardware queues goes to
    // the driver directly, as the last of its run, and no run follows.
    struct ramq_dev *dev = make_dev(t, 2, 16);
    if (!dev)
        return;
    unsigned long runs = dev->q->queue_hw_ctx[0]->run + dev->q->queue_hw_ctx[1]->run;
    KT_EXPECT_EQ(t, submit_wait(dev, READ, 8, 4096, page), 0);
    KT_EXPECT_EQ(t, dev->nr_log, 1);
    KT_EXPECT_TRUE(t, dev->log[0].last);
    KT_EXPECT_EQ(t, dev->q->queue_hw_ctx[0]->run + dev->q->queue_hw_ctx[1]->run, runs);
    KT_EXPECT_TRUE(t, dev->q->make_request_fn == blk_mq_make_request);
    ramq_destroy(dev);

    // One hardware queue: asynchronous writes stay on the plug; the
    // seventeenth unmergeable one flushes the sixteen before it.
    dev = make_dev(t, 1, 64);
    KT_EXPECT_TRUE(t, dev->q->make_request_fn == blk_sq_make_request);
    atomic_set(&async_done, 0);
    struct blk_plug plug;
    blk_start_plug(&plug);
    for (int i = 0; i < 16; i++)
        submit_async(dev, WRITE, i * 64, 4096, page);
    KT_EXPECT_EQ(t, dev->nr_log, 0);
    submit_async(dev, WRITE, 16 * 64, 4096, page);
    wait_async(16);
    KT_EXPECT_EQ(t, dev->nr_log, 16);
    blk_finish_plug(&plug);
    wait_async(17);
    KT_EXPECT_EQ(t, dev->nr_log, 17);
    KT_EXPECT_EQ(t, atomic_read(&async_done), 17);

    // A driver that is busy on the second of three staged requests gets
    // the first once, then the second and third in order after a restart.
    dev->nr_log = 0;
    atomic_set(&async_done, 0);
    blk_mq_stop_hw_queues(dev->q);
    for (int i = 0; i < 3; i++)
        submit_async(dev, WRITE, 1000 + i * 64, 4096, page);
    dev->busy_at = 1;
    blk_mq_start_hw_queues(dev->q);
    KT_EXPECT_EQ(t, dev->nr_log, 1);
    KT_EXPECT_TRUE(t, test_bit(BLK_MQ_S_STOPPED, &dev->q->queue_hw_ctx[0]->state));
    blk_mq_start_hw_queues(dev->q);
    wait_async(3);
    KT_EXPECT_EQ(t, dev->nr_log, 3);
    for (int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, dev->log[i].sector, 1000 + i * 64);

    // A bio that merges into a staged request gives its own request back.
    dev->nr_log = 0;
    atomic_set(&async_done, 0);
    blk_mq_stop_hw_queues(dev->q);
    submit_async(dev, WRITE, 2000, 4096, page);
    submit_async(dev, WRITE, 2008, 4096, page);
    struct blk_mq_ctx *ctx;
    unsigned int i, merged = 0;
    queue_for_each_ctx(dev->q, ctx, i) merged += ctx->rq_merged;
    KT_EXPECT_EQ(t, merged, 1);
    blk_mq_start_hw_queues(dev->q);
    wait_async(2);
    KT_EXPECT_EQ(t, dev->nr_log, 1);
    KT_EXPECT_EQ(t, dev->log[0].bytes, 8192);

    // Error answers: the request ends with -EIO; an unknown answer too.
    dev->nr_log = 0;
    dev->fail_at = 0;
    KT_EXPECT_EQ(t, submit_wait(dev, WRITE | REQ_SYNC, 0, 4096, page), -EIO);
    dev->bad_at = 1;
    KT_EXPECT_EQ(t, submit_wait(dev, WRITE | REQ_SYNC, 0, 4096, page), -EIO);
    dev->error_at = 2;
    KT_EXPECT_EQ(t, submit_wait(dev, READ, 0, 4096, page), -EIO);
    KT_EXPECT_EQ(t, submit_wait(dev, READ, 0, 4096, page), 0);
    ramq_destroy(dev);

    // Without a free tag an allocation that may not sleep fails at once.
    dev = make_dev(t, 1, 2);
    struct request *a = blk_mq_alloc_request(dev->q, READ, GFP_KERNEL, false);
    struct request *b = blk_mq_alloc_request(dev->q, READ, GFP_KERNEL, false);
    KT_EXPECT_TRUE(t, !IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT_EQ(t, PTR_ERR(blk_mq_alloc_request(dev->q, READ, GFP_ATOMIC, false)), -EWOULDBLOCK);
    // The freed tag is the next one handed out on this processor.
    int tag = b->tag;
    blk_mq_free_request(b);
    b = blk_mq_alloc_request(dev->q, READ, GFP_ATOMIC, false);
    KT_EXPECT_TRUE(t, !IS_ERR(b));
    if (!IS_ERR(b)) {
        KT_EXPECT_EQ(t, b->tag, tag);
        KT_EXPECT_EQ(t, blk_mq_unique_tag(b), (u32)tag);
        blk_mq_free_request(b);
    }
    blk_mq_free_request(a);
    // A frozen queue refuses entry to one that may not sleep.
    blk_mq_freeze_queue(dev->q);
    KT_EXPECT_EQ(t, blk_mq_queue_enter(dev->q, GFP_ATOMIC), -EBUSY);
    blk_mq_unfreeze_queue(dev->q);
    KT_EXPECT_EQ(t, blk_mq_queue_enter(dev->q, GFP_ATOMIC), 0);
    blk_mq_queue_exit(dev->q);
    ramq_destroy(dev);
    __free_page(page);
}

KTEST(blk_mq, shared_tags)
{
    struct ramq_dev *a = make_dev(t, 1, 64);
    if (!a)
        return;
    KT_EXPECT_TRUE(t, !(a->q->queue_hw_ctx[0]->flags & BLK_MQ_F_TAG_SHARED));
    struct ramq_config cfg = a->cfg;
    cfg.shared_set = a->set;
    struct ramq_dev *b = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, b != nullptr);
    if (!b) {
        ramq_destroy(a);
        return;
    }
    struct blk_mq_hw_ctx *ha = a->q->queue_hw_ctx[0], *hb = b->q->queue_hw_ctx[0];
    KT_EXPECT_TRUE(t, (ha->flags & BLK_MQ_F_TAG_SHARED) && (hb->flags & BLK_MQ_F_TAG_SHARED));
    // Both active: each queue may hold half of the 64 tags.
    struct request *held[40];
    int got = 0;
    struct request *rb = blk_mq_alloc_request(b->q, READ, GFP_ATOMIC, false);
    KT_EXPECT_TRUE(t, !IS_ERR(rb));
    while (got < 40) {
        struct request *rq = blk_mq_alloc_request(a->q, READ, GFP_ATOMIC, false);
        if (IS_ERR(rq))
            break;
        held[got++] = rq;
    }
    KT_EXPECT_EQ(t, got, 32);
    KT_EXPECT_EQ(t, atomic_read(&ha->tags->active_queues), 2);
    while (got)
        blk_mq_free_request(held[--got]);
    if (!IS_ERR(rb))
        blk_mq_free_request(rb);
    ramq_destroy(b);
    KT_EXPECT_TRUE(t, !(ha->flags & BLK_MQ_F_TAG_SHARED));
    ramq_destroy(a);
}

static const u64 DIR_FLAGS = REQ_WRITE | REQ_FLUSH | REQ_FUA;

KTEST(blk_mq, flush_sequencing)
{
    // What the device receives for one write with flush and FUA, by what
    // it declares: pre-flush, the data (with FUA only when it takes FUA),
    // and a post-flush standing in for FUA.
    static const struct {
        unsigned nr_hw;
        unsigned caps;
        unsigned bytes;
        int nr_ops;
        u64 ops[3];
        unsigned op_bytes[3];
    } cases[] = {
        {1, REQ_FLUSH, 4096, 3, {REQ_WRITE | REQ_FLUSH, REQ_WRITE, REQ_WRITE | REQ_FLUSH}, {0, 4096, 0}},
        {1, REQ_FLUSH | REQ_FUA, 4096, 2, {REQ_WRITE | REQ_FLUSH, REQ_WRITE | REQ_FUA}, {0, 4096}},
        {1, 0, 4096, 1, {REQ_WRITE}, {4096}},
        {1, 0, 0, 0, {}, {}},
        {0, REQ_FLUSH, 4096, 3, {REQ_WRITE | REQ_FLUSH, REQ_WRITE, REQ_WRITE | REQ_FLUSH}, {0, 4096, 0}},
        {0, 0, 4096, 1, {REQ_WRITE}, {4096}},
    };
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    for (auto &c : cases) {
        struct ramq_dev *dev = make_dev(t, c.nr_hw, 16, c.caps);
        if (!dev)
            continue;
        KT_EXPECT_EQ(t, submit_wait(dev, WRITE_FLUSH | REQ_FUA, 0, c.bytes, page), 0);
        KT_EXPECT_EQ(t, dev->nr_log, c.nr_ops);
        for (int i = 0; i < c.nr_ops && i < (int)dev->nr_log; i++) {
            KT_EXPECT_EQ(t, dev->log[i].flags & DIR_FLAGS, c.ops[i]);
            KT_EXPECT_EQ(t, dev->log[i].bytes, c.op_bytes[i]);
        }
        // A failing flush fails the request waiting for it.
        if (c.caps & REQ_FLUSH) {
            dev->error_at = dev->nr_log;
            KT_EXPECT_EQ(t, submit_wait(dev, WRITE_FLUSH, 0, 4096, page), -EIO);
            KT_EXPECT_EQ(t, blkdev_issue_flush(dev->bdev, GFP_KERNEL, nullptr), 0);
        }
        ramq_destroy(dev);
    }
    __free_page(page);
}

static int order_seen[4], order_n;
static void order_end(struct request *rq, int error)
{
    order_seen[order_n++] = (int)blk_rq_pos(rq);
    blk_mq_free_request(rq);
}

KTEST(blk_mq, timeouts_and_requeue)
{
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 8;
    cfg.timeout = 100;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    // A held request times out; resetting its timer leaves it started
    // with its complete bit clear, and a handled timeout ends it.
    dev->hold = true;
    atomic_set(&async_done, 0);
    async_error = 0;
    submit_async(dev, READ, 0, 4096, page);
    msleep(1500);
    KT_EXPECT_TRUE(t, dev->timeouts >= 1);
    struct request *rq = dev->q->queue_hw_ctx[0]->tags->rqs[dev->log[0].tag];
    KT_EXPECT_TRUE(t, blk_mq_request_started(rq));
    KT_EXPECT_TRUE(t, !test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags));
    KT_EXPECT_EQ(t, atomic_read(&async_done), 0);
    dev->timeout_verdict = BLK_EH_HANDLED;
    wait_async(1);
    msleep(1500);
    KT_EXPECT_EQ(t, atomic_read(&async_done), 1);
    KT_EXPECT_EQ(t, async_error, -ETIMEDOUT);
    dev->hold = false;

    // Requeued at the head before those at the tail, once kicked.
    order_n = 0;
    dev->nr_log = 0;
    struct request *rqs[3];
    for (int i = 0; i < 3; i++) {
        rqs[i] = blk_mq_alloc_request(dev->q, READ, GFP_KERNEL, false);
        rqs[i]->cmd_type = REQ_TYPE_FS;
        rqs[i]->__sector = i + 1;
        rqs[i]->end_io = order_end;
    }
    blk_mq_add_to_requeue_list(rqs[0], false);
    blk_mq_add_to_requeue_list(rqs[1], false);
    blk_mq_add_to_requeue_list(rqs[2], true);
    KT_EXPECT_EQ(t, dev->nr_log, 0);
    blk_mq_kick_requeue_list(dev->q);
    flush_workqueue(kblockd_workqueue);
    KT_EXPECT_EQ(t, order_n, 3);
    KT_EXPECT_EQ(t, order_seen[0], 3);
    KT_EXPECT_EQ(t, order_seen[1], 1);
    KT_EXPECT_EQ(t, order_seen[2], 2);
    ramq_destroy(dev);
    __free_page(page);
}

// The same on a legacy queue: the queue's timer scans its timeout list.
KTEST(blk_mq, legacy_queue_timeouts)
{
    struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
    struct ramq_config cfg = {};
    cfg.timeout = 100;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    dev->hold = true;
    atomic_set(&async_done, 0);
    async_error = 0;
    submit_async(dev, READ, 0, 4096, page);
    msleep(1500);
    KT_EXPECT_TRUE(t, dev->timeouts >= 1);
    KT_EXPECT_TRUE(t, !list_empty(&dev->legacy_held));
    struct request *rq = list_empty(&dev->legacy_held) ? nullptr
                                                       : list_first_entry(&dev->legacy_held, struct request, queuelist);
    KT_EXPECT_TRUE(t, rq && test_bit(REQ_ATOM_STARTED, &rq->atomic_flags));
    KT_EXPECT_TRUE(t, rq && !test_bit(REQ_ATOM_COMPLETE, &rq->atomic_flags));
    KT_EXPECT_EQ(t, atomic_read(&async_done), 0);
    // A handled timeout completes it through the soft-completion path.
    dev->timeout_verdict = BLK_EH_HANDLED;
    wait_async(1);
    msleep(1500);
    KT_EXPECT_EQ(t, atomic_read(&async_done), 1);
    KT_EXPECT_EQ(t, async_error, -ETIMEDOUT);
    KT_EXPECT_TRUE(t, list_empty(&dev->legacy_held));
    dev->hold = false;
    ramq_destroy(dev);
    __free_page(page);
}

static long read_file(const char *path, char *buf, long len)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long n = sys_read(fd, buf, len - 1);
    sys_close(fd);
    if (n >= 0)
        buf[n] = 0;
    return n;
}


KTEST(blk_mq, sysfs_views)
{
    sys_mkdir("/ktblk", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktblk", "sysfs", 0, nullptr), 0);
    struct ramq_dev *dev = make_dev(t, 2, 16);
    if (!dev)
        return;
    static char path[96], buf[512];
    const char *name = dev->disk->disk_name;
    sprintf(path, "/ktblk/block/%s/mq/0/dispatched", name);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf,
                    "       0\t0\n       1\t0\n       2\t0\n       4\t0\n       8\t0\n      16\t0\n      32\t0\n"
                    "      64\t0\n     128\t0\n     256\t0\n");
    sprintf(path, "/ktblk/block/%s/mq/1/cpu_list", name);
    if (cpu_online(1)) {
        KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, "1\n");
        sprintf(path, "/ktblk/block/%s/mq/1/cpu1/merged", name);
        KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, "0\n");
    }
    sprintf(path, "/ktblk/block/%s/mq/0/tags", name);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "nr_tags=16, reserved_tags=0, bits_per_word=2\nnr_free=16, nr_reserved=0\nactive_queues=0\n");
    sprintf(path, "/ktblk/block/%s/mq/0/pending", name);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "HCTX pending:\n");
    sprintf(path, "/ktblk/block/%s/queue/nr_requests", name);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "16\n");
    // The request count is bounded by the tag set's depth.
    long fd = sys_open(path, O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_write(fd, "32", 2), -EINVAL);
    KT_EXPECT_EQ(t, sys_write(fd, "8", 1), 1);
    sys_close(fd);
    KT_EXPECT_EQ(t, dev->q->queue_hw_ctx[0]->tags->bitmap_tags.depth, 8);
    // The queue directory's writable files: what a write answers and what
    // the file reads afterwards.
    static const struct {
        const char *file, *value;
        long ret;
        const char *reads;
    } writes[] = {
        {"nomerges", "1", 1, "1\n"},         {"nomerges", "2", 1, "2\n"},
        {"nomerges", "0", 1, "0\n"},         {"rq_affinity", "2", 1, "2\n"},
        {"rq_affinity", "3", 1, "2\n"},      {"rq_affinity", "0", 1, "0\n"},
        {"max_sectors_kb", "127", 3, "127\n"}, {"max_sectors_kb", "128", -EINVAL, "127\n"},
        {"max_sectors_kb", "3", -EINVAL, "127\n"}, {"nr_requests", "2", 1, "4\n"},
        {"rotational", "1", 1, "1\n"},       {"iostats", "0", 1, "0\n"},
        {"add_random", "x", -EINVAL, "0\n"}, {"add_random", "1", 1, "1\n"},
    };
    for (auto &w : writes) {
        sprintf(path, "/ktblk/block/%s/queue/%s", name, w.file);
        fd = sys_open(path, O_WRONLY, 0);
        long got = sys_write(fd, w.value, strlen(w.value));
        sys_close(fd);
        read_file(path, buf, sizeof(buf));
        if (got != w.ret || strcmp(buf, w.reads))
            ktest_fail(t, __FILE__, __LINE__, "%s <- %s: %ld \"%s\", expected %ld \"%s\"", w.file, w.value, got, buf,
                       w.ret, w.reads);
    }
    ramq_destroy(dev);
    // One processor mapped to a queue of one: the list reads both.
    dev = make_dev(t, 1, 16);
    sprintf(path, "/ktblk/block/%s/mq/0/cpu_list", dev->disk->disk_name);
    KT_EXPECT_TRUE(t, read_file(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, cpu_online(1) ? "0, 1\n" : "0\n");
    ramq_destroy(dev);
    sys_umount("/ktblk", 0);
}

KTEST(blk_lib, discard_write_same_zeroout)
{
    // Discard pieces that are not the last end on a granule boundary.
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 16;
    cfg.discard = true;
    cfg.discard_granularity = 4096;
    cfg.max_discard_sectors = 256;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, blkdev_issue_discard(dev->bdev, 1, 1000, GFP_KERNEL, 0), 0);
    static const struct {
        sector_t sector;
        unsigned sectors;
    } pieces[] = {{1, 255}, {256, 256}, {512, 256}, {768, 233}};
    KT_EXPECT_EQ(t, dev->nr_log, 4);
    for (int i = 0; i < 4 && i < (int)dev->nr_log; i++) {
        KT_EXPECT_EQ(t, dev->log[i].sector, pieces[i].sector);
        KT_EXPECT_EQ(t, dev->log[i].bytes, pieces[i].sectors * 512);
        KT_EXPECT_TRUE(t, dev->log[i].flags & REQ_DISCARD);
    }
    KT_EXPECT_EQ(t, blkdev_issue_discard(dev->bdev, 0, 8, GFP_KERNEL, BLKDEV_DISCARD_SECURE), -EOPNOTSUPP);
    // A device that turns every discard down still reports success.
    dev->cfg.discard_unsupported = true;
    KT_EXPECT_EQ(t, blkdev_issue_discard(dev->bdev, 0, 64, GFP_KERNEL, 0), 0);
    ramq_destroy(dev);

    // Without discard or WRITE SAME, zeroing writes the shared zero page
    // in pieces of at most one page; WRITE SAME without support is refused
    // before anything is sent.
    cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 16;
    dev = ramq_create(&cfg);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, blkdev_issue_discard(dev->bdev, 0, 8, GFP_KERNEL, 0), -EOPNOTSUPP);
    struct page *page = alloc_page(GFP_KERNEL);
    memset(page_address(page), 0x5a, PAGE_SIZE);
    KT_EXPECT_EQ(t, blkdev_issue_write_same(dev->bdev, 0, 8, GFP_KERNEL, page), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, dev->nr_log, 0);
    KT_EXPECT_EQ(t, submit_wait(dev, WRITE | REQ_SYNC, 0, 4096, page), 0);
    dev->nr_log = 0;
    KT_EXPECT_EQ(t, blkdev_issue_zeroout(dev->bdev, 0, 20, GFP_KERNEL, true), 0);
    KT_EXPECT_EQ(t, dev->nr_log, 1);
    KT_EXPECT_EQ(t, dev->log[0].bytes, 10240);
    KT_EXPECT_EQ(t, submit_wait(dev, READ, 0, 4096, page), 0);
    KT_EXPECT_TRUE(t, !memchr_inv(page_address(page), 0, PAGE_SIZE));
    ramq_destroy(dev);

    // With WRITE SAME, one block is repeated over the range.
    cfg.max_write_same_sectors = 16;
    dev = ramq_create(&cfg);
    if (!dev)
        return;
    memset(page_address(page), 0x3c, PAGE_SIZE);
    KT_EXPECT_EQ(t, blkdev_issue_write_same(dev->bdev, 4, 24, GFP_KERNEL, page), 0);
    KT_EXPECT_EQ(t, dev->nr_log, 2);
    KT_EXPECT_TRUE(t, dev->log[0].flags & REQ_WRITE_SAME);
    memset(page_address(page), 0, PAGE_SIZE);
    KT_EXPECT_EQ(t, submit_wait(dev, READ, 0, 4096, page), 0);
    KT_EXPECT_EQ(t, ((unsigned char *)page_address(page))[511], 0);
    KT_EXPECT_EQ(t, ((unsigned char *)page_address(page))[512 * 4], 0x3c);
    ramq_destroy(dev);
    __free_page(page);
}

static int iopoll_calls, iopoll_full;
static int iopoll_fn(struct blk_iopoll *iop, int budget)
{
    iopoll_calls++;
    if (iopoll_calls <= iopoll_full)
        return budget;
    blk_iopoll_complete(iop);
    return 0;
}

KTEST(blk_lib, iopoll)
{
    // A context that polls its full weight stays scheduled (over the
    // budget of one run, into the next) until it completes itself.
    static struct blk_iopoll iop;
    blk_iopoll_init(&iop, 64, iopoll_fn);
    KT_EXPECT_TRUE(t, !blk_iopoll_sched_prep(&iop));
    blk_iopoll_enable(&iop);
    iopoll_calls = 0;
    iopoll_full = 6;
    KT_EXPECT_TRUE(t, blk_iopoll_sched_prep(&iop));
    blk_iopoll_sched(&iop);
    for (int i = 0; i < 100 && test_bit(IOPOLL_F_SCHED, &iop.state); i++)
        msleep(1);
    KT_EXPECT_EQ(t, iopoll_calls, 7);
    KT_EXPECT_TRUE(t, !test_bit(IOPOLL_F_SCHED, &iop.state));
    // Disabled, it cannot be scheduled until enabled again.
    blk_iopoll_disable(&iop);
    KT_EXPECT_TRUE(t, !blk_iopoll_sched_prep(&iop));
    blk_iopoll_enable(&iop);
    KT_EXPECT_TRUE(t, blk_iopoll_sched_prep(&iop));
    iopoll_full = 0;
    blk_iopoll_sched(&iop);
    for (int i = 0; i < 100 && test_bit(IOPOLL_F_SCHED, &iop.state); i++)
        msleep(1);
    KT_EXPECT_EQ(t, iopoll_calls, 8);
}

extern "C" {
long sys_socket(int family, int type, int protocol);
long sys_bind(int fd, struct sockaddr *umyaddr, int addrlen);
long sys_recv(int fd, void *ubuf, size_t size, unsigned int flags);
}

// Whether a change uevent for the disk carrying the variable arrives on
// the socket (without waiting).
static bool got_uevent(long sock, const char *disk, const char *var)
{
    static char msg[1024];
    for (;;) {
        long n = sys_recv(sock, msg, sizeof(msg) - 1, MSG_DONTWAIT);
        if (n <= 0)
            return false;
        msg[n] = 0;
        if (strncmp(msg, "change@", 7) || !strstr(msg, disk))
            continue;
        for (long off = 0; off < n; off += strlen(msg + off) + 1)
            if (!strcmp(msg + off, var))
                return true;
    }
}

KTEST(blk_lib, disk_events)
{
    long sock = sys_socket(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    KT_EXPECT_TRUE(t, sock >= 0);
    struct sockaddr_nl nl = {AF_NETLINK, 0, 0, 1};
    KT_EXPECT_EQ(t, sys_bind(sock, (struct sockaddr *)&nl, sizeof(nl)), 0);
    struct ramq_config cfg = {};
    cfg.nr_hw_queues = 1;
    cfg.queue_depth = 4;
    cfg.events = DISK_EVENT_MEDIA_CHANGE;
    struct ramq_dev *dev = ramq_create(&cfg);
    KT_EXPECT_TRUE(t, dev != nullptr);
    if (!dev)
        return;
    struct gendisk *disk = dev->disk;
    // With no interval of its own and no default, the disk is polled once
    // as it appears, and then only on demand.
    msleep(50);
    KT_EXPECT_EQ(t, dev->check_calls, 1);
    msleep(3000);
    KT_EXPECT_EQ(t, dev->check_calls, 1);
    dev->media_events = DISK_EVENT_MEDIA_CHANGE;
    KT_EXPECT_EQ(t, disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST),
                 DISK_EVENT_MEDIA_CHANGE);
    KT_EXPECT_EQ(t, dev->check_calls, 2);
    KT_EXPECT_TRUE(t, got_uevent(sock, disk->disk_name, "DISK_MEDIA_CHANGE=1"));

    static char path[96], buf[64];
    sys_mkdir("/ktblk", 0755);
    KT_EXPECT_EQ(t, sys_mount("sysfs", "/ktblk", "sysfs", 0, nullptr), 0);
    sprintf(path, "/ktblk/block/%s/events", disk->disk_name);
    read_file(path, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "media_change\n");
    sprintf(path, "/ktblk/block/%s/events_async", disk->disk_name);
    read_file(path, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "");
    sprintf(path, "/ktblk/block/%s/events_poll_msecs", disk->disk_name);
    read_file(path, buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "-1\n");
    long fd = sys_open(path, O_WRONLY, 0);
    KT_EXPECT_EQ(t, sys_write(fd, "-2", 2), -EINVAL);
    // Polled every 2 seconds; a change found by the poll is announced.
    unsigned calls = dev->check_calls;
    KT_EXPECT_EQ(t, sys_write(fd, "2000", 4), 4);
    sys_close(fd);
    msleep(100);
    KT_EXPECT_EQ(t, dev->check_calls, calls + 1);
    dev->media_events = DISK_EVENT_MEDIA_CHANGE;
    msleep(4100);
    KT_EXPECT_TRUE(t, dev->check_calls >= calls + 2);
    KT_EXPECT_TRUE(t, got_uevent(sock, disk->disk_name, "DISK_MEDIA_CHANGE=1"));
    // Two blocks need two unblocks before polling resumes.
    disk_block_events(disk);
    disk_block_events(disk);
    calls = dev->check_calls;
    disk_unblock_events(disk);
    disk_flush_events(disk, 0);
    msleep(2500);
    KT_EXPECT_EQ(t, dev->check_calls, calls);
    disk_unblock_events(disk);
    msleep(2500);
    KT_EXPECT_EQ(t, dev->check_calls, calls + 1);
    sys_umount("/ktblk", 0);
    sys_close(sock);
    ramq_destroy(dev);
}

KTEST(blk_lib, scsi_ioctls)
{
    struct ramq_dev *dev = make_dev(t, 1, 8);
    if (!dev)
        return;
    struct block_device *bdev = dev->bdev;
    const fmode_t rw = FMODE_READ | FMODE_WRITE;
    int v = 0;
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_GET_VERSION_NUM, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, v, 30527);
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_EMULATED_HOST, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, v, 1);
    v = 900;
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_SET_TIMEOUT, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_GET_TIMEOUT, 0), 900);
    v = -1;
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_SET_RESERVED_SIZE, (unsigned long)&v), -EINVAL);
    v = 1 << 30;
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_SET_RESERVED_SIZE, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_GET_RESERVED_SIZE, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, v, (int)queue_max_sectors(dev->q) << 9);

    // SG_IO: the header's checks, the timeout floor, and a command the
    // device turns down with sense data.
    static unsigned char tur[6] = {0x00}, bad[6] = {0xc0}, sense[32];
    static const struct {
        int iface, dir;
        unsigned len, timeout;
        unsigned char *cmd;
        long ret;
        unsigned rq_timeout;
        unsigned char status, info, sb_len;
    } cases[] = {
        {'S', SG_DXFER_NONE, 0, 1000, tur, 0, 7000, 0, 0, 0},
        {'S', SG_DXFER_NONE, 0, 20000, tur, 0, 20000, 0, 0, 0},
        {'S', SG_DXFER_UNKNOWN, 0, 0, tur, 0, 9000, 0, 0, 0},
        {'Q', SG_DXFER_NONE, 0, 0, tur, -EINVAL, 0, 0, 0, 0},
        {'S', SG_DXFER_NONE, 4096, 0, tur, -EINVAL, 0, 0, 0, 0},
        {'S', SG_DXFER_NONE, 0, 0, bad, 0, 9000, 2, 1, 18},
    };
    for (auto &c : cases) {
        struct sg_io_hdr hdr = {};
        hdr.interface_id = c.iface;
        hdr.dxfer_direction = c.dir;
        hdr.dxfer_len = c.len;
        hdr.timeout = c.timeout;
        hdr.cmdp = c.cmd;
        hdr.cmd_len = 6;
        hdr.sbp = sense;
        hdr.mx_sb_len = sizeof(sense);
        dev->nr_log = 0;
        KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_IO, (unsigned long)&hdr), c.ret);
        if (c.ret)
            continue;
        KT_EXPECT_EQ(t, dev->nr_log, 1);
        KT_EXPECT_EQ(t, dev->log[0].cmd0, c.cmd[0]);
        KT_EXPECT_EQ(t, dev->log[0].timeout, c.rq_timeout);
        KT_EXPECT_EQ(t, hdr.status, c.status);
        KT_EXPECT_EQ(t, hdr.masked_status, c.status >> 1);
        KT_EXPECT_EQ(t, hdr.info, c.info);
        KT_EXPECT_EQ(t, hdr.sb_len_wr, c.sb_len);
        if (c.sb_len)
            KT_EXPECT_EQ(t, sense[2], 0x05);
    }
    // Without a pass-through timeout of the queue, 0 means 60 seconds.
    v = 0;
    blkdev_ioctl(bdev, rw, SG_SET_TIMEOUT, (unsigned long)&v);
    struct sg_io_hdr hdr = {};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = SG_DXFER_NONE;
    hdr.cmdp = tur;
    hdr.cmd_len = 6;
    dev->nr_log = 0;
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SG_IO, (unsigned long)&hdr), 0);
    KT_EXPECT_EQ(t, dev->log[0].timeout, 60000);

    // The legacy command ioctl: INQUIRY's reply lands over the command.
    static unsigned int sic[2 + 64];
    sic[0] = 0;
    sic[1] = 36;
    unsigned char *data = (unsigned char *)&sic[2];
    memset(data, 0, 200);
    data[0] = 0x12;
    data[4] = 36;
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SCSI_IOCTL_SEND_COMMAND, (unsigned long)sic), 0);
    KT_EXPECT_TRUE(t, !memcmp(data + 8, "VEXLO   RAMQ TEST DEVICE", 24));
    sic[0] = 4097;
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SCSI_IOCTL_SEND_COMMAND, (unsigned long)sic), -EINVAL);
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL);
    KT_EXPECT_EQ(t, blkdev_ioctl(bdev, rw, CDROMEJECT, 0), 0);

    // Kernel buffers: above the hardware limit refused; an unaligned
    // length copied through bounce pages.
    struct request *rq = blk_get_request(dev->q, READ, GFP_KERNEL);
    KT_EXPECT_TRUE(t, !IS_ERR(rq));
    if (!IS_ERR(rq)) {
        blk_rq_set_block_pc(rq);
        void *big = kmalloc(131072, GFP_KERNEL);
        KT_EXPECT_EQ(t, blk_rq_map_kern(dev->q, rq, big, 131072, GFP_KERNEL), -EINVAL);
        dev->q->dma_pad_mask = 3;
        KT_EXPECT_EQ(t, blk_rq_map_kern(dev->q, rq, big, 600, GFP_KERNEL), 0);
        KT_EXPECT_TRUE(t, rq->cmd_flags & REQ_COPY_USER);
        rq->cmd[0] = 0x12;
        rq->cmd[4] = 36;
        rq->cmd_len = 6;
        memset(big, 0, 600);
        KT_EXPECT_EQ(t, blk_execute_rq(dev->q, dev->disk, rq, 0), 0);
        KT_EXPECT_TRUE(t, !memcmp((char *)big + 8, "VEXLO", 5));
        blk_put_request(rq);
        kfree(big);
    }
    ramq_destroy(dev);
}

static void noop_request_fn(struct request_queue *q) {}

static struct request *tag_rq(struct request_queue *q, struct list_head *holder, unsigned flags)
{
    auto *rq = (struct request *)kzalloc(sizeof(struct request), GFP_KERNEL);
    blk_rq_init(q, rq);
    rq->cmd_type = REQ_TYPE_BLOCK_PC;
    rq->cmd_flags = flags;
    list_add_tail(&rq->queuelist, holder);
    return rq;
}

KTEST(blk_lib, legacy_tags)
{
    struct request_queue *q = blk_init_queue(noop_request_fn, nullptr);
    KT_EXPECT_TRUE(t, q != nullptr);
    if (!q)
        return;
    LIST_HEAD(holder);
    // A depth above twice the request count is cut to it.
    KT_EXPECT_EQ(t, blk_queue_init_tags(q, 300, nullptr, BLK_TAG_ALLOC_FIFO), 0);
    KT_EXPECT_EQ(t, q->queue_tags->max_depth, 256);
    // Depth 2: an asynchronous write may use tag 0 only; a read gets 1.
    KT_EXPECT_EQ(t, blk_queue_resize_tags(q, 2), 0);
    spin_lock_irq(q->queue_lock);
    struct request *w1 = tag_rq(q, &holder, REQ_WRITE), *w2 = tag_rq(q, &holder, REQ_WRITE);
    struct request *r1 = tag_rq(q, &holder, 0);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, w1), 0);
    KT_EXPECT_EQ(t, w1->tag, 0);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, w2), 1);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q, r1), 0);
    KT_EXPECT_EQ(t, r1->tag, 1);
    KT_EXPECT_TRUE(t, blk_queue_find_tag(q, 1) == r1);
    blk_queue_end_tag(q, w1);
    blk_queue_end_tag(q, r1);
    KT_EXPECT_EQ(t, w1->tag, -1);
    KT_EXPECT_TRUE(t, blk_queue_find_tag(q, 1) == nullptr);
    // Ending a request whose tag is not busy changes nothing.
    w2->tag = 1;
    w2->cmd_flags |= REQ_QUEUED;
    blk_queue_end_tag(q, w2);
    KT_EXPECT_EQ(t, q->queue_tags->tag_map[0], 0);
    spin_unlock_irq(q->queue_lock);

    // Round robin continues after the last tag and wraps.
    struct blk_queue_tag *rr = blk_init_tags(8, BLK_TAG_ALLOC_RR);
    struct request_queue *q2 = blk_init_queue(noop_request_fn, nullptr);
    KT_EXPECT_EQ(t, blk_queue_init_tags(q2, 8, rr, BLK_TAG_ALLOC_RR), 0);
    KT_EXPECT_EQ(t, atomic_read(&rr->refcnt), 2);
    rr->next_tag = 6;
    rr->tag_map[0] = (1 << 6) | (1 << 7);
    spin_lock_irq(q2->queue_lock);
    struct request *r2 = tag_rq(q2, &holder, 0);
    KT_EXPECT_EQ(t, blk_queue_start_tag(q2, r2), 0);
    KT_EXPECT_EQ(t, r2->tag, 0);
    blk_queue_end_tag(q2, r2);
    spin_unlock_irq(q2->queue_lock);
    rr->tag_map[0] = 0;
    // A shared map cannot grow; it can shrink.
    KT_EXPECT_EQ(t, blk_queue_resize_tags(q2, 16), -EBUSY);
    KT_EXPECT_EQ(t, blk_queue_resize_tags(q2, 4), 0);
    blk_free_tags(rr);
    blk_cleanup_queue(q2);
    blk_cleanup_queue(q);
    struct request *rq, *n;
    list_for_each_entry_safe(rq, n, &holder, queuelist) {
        list_del(&rq->queuelist);
        kfree(rq);
    }
    kfree(w1);
    kfree(w2);
    kfree(r1);
    kfree(r2);
}
