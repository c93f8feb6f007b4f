// In-kernel cases of a legacy queue's request path: dispatch and requeue
// bookkeeping, partial completion, merges of differing fail-fast bios,
// queue runs and scheduler switching by name.
#include <vexlo/blkdev.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include <vexlo/gfp.h>
#include <vexlo/mm.h>
#include <vexlo/sprintf.h>
#include "blk.h"

namespace {

struct run_record {
    int calls;
    unsigned active;  // the in-progress count the driver saw
};
run_record runs;

void record_run(struct request_queue *q)
{
    runs.calls++;
    runs.active = q->request_fn_active;
}

struct request_queue *make_queue(void)
{
    runs = {};
    return blk_init_queue(record_run, nullptr);
}

int bio_errors[2];
void record_bio_end(struct bio *bio, int error) { bio_errors[(uintptr_t)bio->bi_private] = error; }

// A one-page bio at sector with the given fail-fast bits.
struct bio *page_bio(struct page *page, sector_t sector, unsigned rw, uintptr_t index)
{
    struct bio *bio = bio_kmalloc(GFP_KERNEL, 1);
    if (!bio)
        return nullptr;
    bio->bi_io_vec[0] = {page, PAGE_SIZE, 0};
    bio->bi_vcnt = 1;
    bio->bi_iter.bi_size = PAGE_SIZE;
    bio->bi_iter.bi_sector = sector;
    bio->bi_rw = rw;
    bio->bi_end_io = record_bio_end;
    bio->bi_private = (void *)index;
    return bio;
}

// A queue and 2^order pages, both let go at the end of the case.
struct queue_pages {
    struct request_queue *q;
    struct page *pages;
    unsigned order;
    explicit queue_pages(unsigned o = 0) : q(make_queue()), pages(alloc_pages(GFP_KERNEL, o)), order(o) {}
    ~queue_pages()
    {
        if (pages)
            __free_pages(pages, order);
        if (q)
            blk_cleanup_queue(q);
    }
    bool ok() const { return q && pages; }
};

// Puts what a case still holds: bios not handed to a request, the request.
void release(struct request *rq, struct bio *a, struct bio *b)
{
    if (a)
        bio_put(a);
    if (b)
        bio_put(b);
    if (!IS_ERR_OR_NULL(rq))
        blk_put_request(rq);
}

}  // namespace

KTEST(blkreq, requeue_and_finish_keep_in_flight_count)
{
    struct request_queue *q = make_queue();
    KT_EXPECT_TRUE(t, q != nullptr);
    if (!q)
        return;
    struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
    KT_EXPECT_TRUE(t, !IS_ERR(rq));
    if (IS_ERR(rq)) {
        blk_cleanup_queue(q);
        return;
    }
    rq->cmd_type = REQ_TYPE_FS;
    spin_lock_irq(q->queue_lock);
    __elv_add_request(q, rq, ELEVATOR_INSERT_BACK);
    KT_EXPECT_EQ(t, runs.calls, 1);
    KT_EXPECT_TRUE(t, blk_fetch_request(q) == rq);
    KT_EXPECT_EQ(t, q->in_flight[BLK_RW_SYNC], 1);
    // Given back, the request leaves the in-flight count once and comes
    // first again.
    blk_requeue_request(q, rq);
    KT_EXPECT_EQ(t, q->in_flight[BLK_RW_SYNC], 0);
    KT_EXPECT_TRUE(t, blk_fetch_request(q) == rq);
    KT_EXPECT_EQ(t, q->in_flight[BLK_RW_SYNC], 1);
    // Clearing a low flag keeps the request-only flags above bit 31.
    rq->cmd_flags |= REQ_DONTPREP | REQ_NO_TIMEOUT;
    blk_unprep_request(rq);
    KT_EXPECT_TRUE(t, (rq->cmd_flags & REQ_NO_TIMEOUT) != 0);
    KT_EXPECT_TRUE(t, !(rq->cmd_flags & REQ_DONTPREP));
    __blk_end_request_all(rq, 0);
    KT_EXPECT_EQ(t, q->in_flight[BLK_RW_SYNC], 0);
    KT_EXPECT_EQ(t, q->nr_rqs[BLK_RW_SYNC], 0);
    spin_unlock_irq(q->queue_lock);
    blk_cleanup_queue(q);
}

KTEST(blkreq, partial_completion_fails_only_the_failed_bio)
{
    queue_pages f;
    KT_EXPECT_TRUE(t, f.ok());
    if (!f.ok())
        return;
    struct request_queue *q = f.q;
    struct page *page = f.pages;
    struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
    struct bio *a = page_bio(page, 64, REQ_WRITE, 0), *b = page_bio(page, 72, REQ_WRITE, 1);
    KT_EXPECT_TRUE(t, !IS_ERR(rq) && a && b);
    if (!IS_ERR(rq) && a && b) {
        rq->cmd_type = REQ_TYPE_FS;
        rq->cmd_flags |= REQ_QUIET;
        rq->__sector = 64;
        blk_rq_bio_prep(q, rq, a);
        KT_EXPECT_EQ(t, blk_rq_append_bio(q, rq, b), 0);
        bio_errors[0] = bio_errors[1] = 1;
        // The first sector fails: the first bio is marked, nothing ends.
        KT_EXPECT_TRUE(t, blk_update_request(rq, -EIO, 512));
        KT_EXPECT_EQ(t, blk_rq_pos(rq), 65);
        KT_EXPECT_EQ(t, blk_rq_bytes(rq), 2 * PAGE_SIZE - 512);
        KT_EXPECT_EQ(t, bio_errors[0], 1);
        // The rest succeeds: the marked bio still reports the failure,
        // the second one none.
        KT_EXPECT_TRUE(t, !blk_update_request(rq, 0, 2 * PAGE_SIZE - 512));
        KT_EXPECT_EQ(t, bio_errors[0], -EIO);
        KT_EXPECT_EQ(t, bio_errors[1], 0);
        KT_EXPECT_TRUE(t, rq->bio == nullptr);
        a = b = nullptr;
    }
    release(rq, a, b);
}

KTEST(blkreq, merge_of_differing_fail_fast_bits_is_mixed)
{
    queue_pages f;
    KT_EXPECT_TRUE(t, f.ok());
    if (!f.ok())
        return;
    struct request_queue *q = f.q;
    struct page *page = f.pages;
    struct request *rq = blk_get_request(q, WRITE, GFP_KERNEL);
    struct bio *a = page_bio(page, 8, REQ_WRITE | REQ_FAILFAST_DEV, 0);
    struct bio *b = page_bio(page, 16, REQ_WRITE, 1);
    KT_EXPECT_TRUE(t, !IS_ERR(rq) && a && b);
    if (!IS_ERR(rq) && a && b) {
        init_request_from_bio(rq, a);
        KT_EXPECT_TRUE(t, !(rq->cmd_flags & REQ_MIXED_MERGE));
        KT_EXPECT_TRUE(t, bio_attempt_back_merge(q, rq, b));
        KT_EXPECT_TRUE(t, (rq->cmd_flags & REQ_MIXED_MERGE) != 0);
        // Only the leading fail-fast bio fails at once.
        KT_EXPECT_EQ(t, blk_rq_err_bytes(rq), PAGE_SIZE);
        bio_errors[0] = bio_errors[1] = 1;
        rq->cmd_flags |= REQ_QUIET;
        KT_EXPECT_TRUE(t, !blk_update_request(rq, 0, 2 * PAGE_SIZE));
        KT_EXPECT_EQ(t, bio_errors[0], 0);
        KT_EXPECT_EQ(t, bio_errors[1], 0);
        a = b = nullptr;
    }
    release(rq, a, b);
}

KTEST(blkreq, queue_runs)
{
    struct request_queue *q = make_queue();
    KT_EXPECT_TRUE(t, q != nullptr);
    if (!q)
        return;
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(q);
    KT_EXPECT_EQ(t, runs.calls, 1);
    KT_EXPECT_EQ(t, runs.active, 1);
    KT_EXPECT_EQ(t, q->request_fn_active, 0);
    // A stopped queue runs only unconditionally; a dead one never.
    blk_stop_queue(q);
    __blk_run_queue(q);
    KT_EXPECT_EQ(t, runs.calls, 1);
    __blk_run_queue_uncond(q);
    KT_EXPECT_EQ(t, runs.calls, 2);
    blk_start_queue(q);
    KT_EXPECT_EQ(t, runs.calls, 3);
    queue_flag_set(QUEUE_FLAG_DEAD, q);
    __blk_run_queue(q);
    __blk_run_queue_uncond(q);
    KT_EXPECT_EQ(t, runs.calls, 3);
    queue_flag_clear(QUEUE_FLAG_DEAD, q);
    spin_unlock_irq(q->queue_lock);
    blk_cleanup_queue(q);
}

KTEST(blkreq, scheduler_names_are_stripped)
{
    struct request_queue *q = make_queue();
    KT_EXPECT_TRUE(t, q && q->elevator);
    if (!q || !q->elevator) {
        if (q)
            blk_cleanup_queue(q);
        return;
    }
    char name[32];
    // Naming the running scheduler with blanks around it changes nothing.
    snprintf(name, sizeof(name), " %s\n", q->elevator->type->elevator_name);
    struct elevator_queue *e = q->elevator;
    mutex_lock(&q->sysfs_lock);
    KT_EXPECT_EQ(t, elv_iosched_store(q, name, strlen(name)), strlen(name));
    KT_EXPECT_TRUE(t, q->elevator == e);
    // Another one is switched to under its bare name.
    const char *other = strcmp(e->type->elevator_name, "noop") ? "noop" : "cfq";
    snprintf(name, sizeof(name), "  %s \n", other);
    KT_EXPECT_EQ(t, elv_iosched_store(q, name, strlen(name)), strlen(name));
    KT_EXPECT_STREQ(t, q->elevator->type->elevator_name, other);
    mutex_unlock(&q->sysfs_lock);
    blk_cleanup_queue(q);
}

KTEST(blkreq, merge_rules)
{
    queue_pages f(1);
    KT_EXPECT_TRUE(t, f.ok());
    if (!f.ok())
        return;
    struct request_queue *q = f.q;
    struct page *pages = f.pages;
    static struct block_device nodisk;
    struct request *req = blk_get_request(q, WRITE, GFP_KERNEL);
    struct request *next = blk_get_request(q, WRITE, GFP_KERNEL);
    struct bio *a = page_bio(pages, 200, REQ_WRITE, 0), *b = page_bio(pages + 1, 208, REQ_WRITE, 1);
    struct bio *c = page_bio(pages, 216, REQ_WRITE, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(req) && !IS_ERR(next) && a && b && c);
    if (!IS_ERR(req) && !IS_ERR(next) && a && b && c) {
        a->bi_bdev = b->bi_bdev = c->bi_bdev = &nodisk;
        init_request_from_bio(req, a);
        init_request_from_bio(next, b);
        // Requests over adjacent pages: the boundary segments fuse.
        spin_lock_irq(q->queue_lock);
        KT_EXPECT_EQ(t, blk_attempt_req_merge(q, req, next), 1);
        // The merged request went on the merge hash; this one is not
        // queued, so it comes off again.
        elv_rqhash_del(q, req);
        if (q->last_merge == req)
            q->last_merge = nullptr;
        spin_unlock_irq(q->queue_lock);
        next = nullptr;
        b = nullptr;
        KT_EXPECT_EQ(t, req->nr_phys_segments, 1);
        KT_EXPECT_EQ(t, blk_rq_bytes(req), 2 * PAGE_SIZE);
        // A request at sector 200 may not cross the 256-sector chunk
        // boundary: 16 + 8 sectors fit, 8 more do not.
        blk_queue_chunk_sectors(q, 256);
        c->bi_iter.bi_size = 8 * 512;
        KT_EXPECT_TRUE(t, blk_rq_merge_ok(req, c));
        KT_EXPECT_EQ(t, ll_back_merge_fn(q, req, c), 1);
        req->__data_len += c->bi_iter.bi_size;
        KT_EXPECT_EQ(t, blk_rq_sectors(req), 24);
        c->bi_iter.bi_size = 40 * 512;
        KT_EXPECT_EQ(t, ll_back_merge_fn(q, req, c), 0);
        KT_EXPECT_TRUE(t, (req->cmd_flags & REQ_NOMERGE) != 0);
        req->__data_len -= 8 * 512;
        req->nr_phys_segments = 1;
        // Commands of different kinds never merge.
        req->cmd_flags &= ~(u64)REQ_NOMERGE;
        static const unsigned kinds[][2] = {{REQ_DISCARD, REQ_DISCARD | REQ_SECURE},
                                             {0, REQ_WRITE_SAME},
                                             {REQ_DISCARD, 0}};
        for (auto &k : kinds) {
            req->cmd_flags = (req->cmd_flags & ~(u64)(REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME)) | k[0];
            c->bi_rw = REQ_WRITE | k[1];
            KT_EXPECT_TRUE(t, !blk_rq_merge_ok(req, c));
        }
        req->cmd_flags &= ~(u64)(REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME);
    }
    if (!IS_ERR(req)) {
        for (struct bio *bio = req->bio; bio;) {
            struct bio *n = bio->bi_next;
            bio_put(bio);
            bio = n;
        }
        req->bio = nullptr;
        a = nullptr;
        blk_put_request(req);
    }
    release(next, a, b);
    release(nullptr, c, nullptr);
}

namespace {
int exec_done = 1;
void exec_end(struct request *rq, int error)
{
    exec_done = error;
    __blk_put_request(rq->q, rq);
}
}  // namespace

KTEST(blkreq, executing_packet_commands)
{
    struct request_queue *q = make_queue();
    KT_EXPECT_TRUE(t, q != nullptr);
    if (!q)
        return;
    // A resume request reaches the driver of a queue stopped for suspend.
    struct request *rq = blk_get_request(q, READ, GFP_KERNEL);
    KT_EXPECT_TRUE(t, !IS_ERR(rq));
    if (!IS_ERR(rq)) {
        blk_rq_set_block_pc(rq);
        rq->cmd_type = REQ_TYPE_PM_RESUME;
        spin_lock_irq(q->queue_lock);
        blk_stop_queue(q);
        spin_unlock_irq(q->queue_lock);
        blk_execute_rq_nowait(q, nullptr, rq, 1, exec_end);
        KT_EXPECT_EQ(t, runs.calls, 1);
        spin_lock_irq(q->queue_lock);
        KT_EXPECT_TRUE(t, (rq->cmd_flags & REQ_SOFTBARRIER) != 0);
        KT_EXPECT_TRUE(t, blk_fetch_request(q) == rq);
        __blk_end_request_all(rq, 0);
        KT_EXPECT_EQ(t, exec_done, 0);
        blk_start_queue(q);
        spin_unlock_irq(q->queue_lock);
    }
    // On a dying queue the driver never sees the command; the caller gets
    // -EIO and no sense buffer left behind.
    rq = blk_get_request(q, READ, GFP_KERNEL);
    KT_EXPECT_TRUE(t, !IS_ERR(rq));
    if (!IS_ERR(rq)) {
        blk_rq_set_block_pc(rq);
        const int calls = runs.calls;
        blk_set_queue_dying(q);
        KT_EXPECT_EQ(t, blk_execute_rq(q, nullptr, rq, 0), -EIO);
        KT_EXPECT_EQ(t, rq->errors, -ENXIO);
        KT_EXPECT_TRUE(t, rq->sense == nullptr && rq->sense_len == 0);
        KT_EXPECT_EQ(t, runs.calls, calls);
        blk_put_request(rq);
    }
    blk_cleanup_queue(q);
}
