// Segment counting and the merge tests: whether a bio may join a request,
// and whether two requests may become one.
#include <vexlo/blkdev.h>
#include <vexlo/jiffies.h>
#include <vexlo/mm.h>
#include <vexlo/scatterlist.h>
#include <vexlo/string.h>
#include "blk.h"

extern "C" {

static bool bvec_phys_mergeable(struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b)
{
    if (!q->limits.cluster)
        return false;
    phys_addr_t ea = page_to_phys(a->bv_page) + a->bv_offset + a->bv_len;
    phys_addr_t sb = page_to_phys(b->bv_page) + b->bv_offset;
    if (ea != sb)
        return false;
    unsigned long mask = q->limits.seg_boundary_mask;
    phys_addr_t s = page_to_phys(a->bv_page) + a->bv_offset;
    return (s | mask) == ((sb + b->bv_len - 1) | mask);
}

// Counts the physical segments of a bio chain; no_sg_merge makes every
// vector a segment of its own. The sizes of the first and last segment
// are kept on the chain's first and last bio for merges of two requests.
static unsigned int __blk_recalc_rq_segments(struct request_queue *q, struct bio *bio, bool no_sg_merge)
{
    if (!bio)
        return 0;
    if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME))
        return 1;
    struct bio *fbio = bio, *bbio = bio;
    struct bio_vec bv, bvprv = {};
    struct bvec_iter iter;
    unsigned nr = 0, seg_size = 0;
    bool prev = false, highprv = false;
    for (; bio; bio = bio->bi_next) {
        bio_for_each_segment(bv, bio, iter)
        {
            // A page the device cannot reach is copied to a bounce page of
            // its own, so it never shares a segment with its neighbours.
            const bool high = page_to_pfn(bv.bv_page) > q->limits.bounce_pfn;
            const bool merge = !no_sg_merge && prev && !high && !highprv;
            highprv = high;
            if (merge && seg_size + bv.bv_len <= q->limits.max_segment_size && bvec_phys_mergeable(q, &bvprv, &bv)) {
                seg_size += bv.bv_len;
                bvprv = bv;
                continue;
            }
            if (nr == 1 && seg_size > fbio->bi_seg_front_size)
                fbio->bi_seg_front_size = seg_size;
            nr++;
            bvprv = bv;
            prev = true;
            seg_size = bv.bv_len;
        }
        bbio = bio;
    }
    if (nr == 1 && seg_size > fbio->bi_seg_front_size)
        fbio->bi_seg_front_size = seg_size;
    if (seg_size > bbio->bi_seg_back_size)
        bbio->bi_seg_back_size = seg_size;
    return nr;
}

int blk_recount_segments(struct request_queue *q, struct bio *bio)
{
    unsigned short estimate;
    if (bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) {
        estimate = 1;
    } else if (bio_flagged(bio, BIO_CLONED)) {
        // A clone shares its parent's vectors: count what its iterator covers.
        struct bio_vec bv;
        struct bvec_iter iter;
        estimate = 0;
        bio_for_each_segment(bv, bio, iter) estimate++;
    } else {
        estimate = bio->bi_vcnt;
    }
    if (test_bit(QUEUE_FLAG_NO_SG_MERGE, &q->queue_flags) && estimate < queue_max_segments(q)) {
        bio->bi_phys_segments = estimate;
    } else {
        struct bio *next = bio->bi_next;
        bio->bi_next = nullptr;
        bio->bi_phys_segments = __blk_recalc_rq_segments(q, bio, false);
        bio->bi_next = next;
    }
    bio_set_flag(bio, BIO_SEG_VALID_BIT);
    return bio->bi_phys_segments;
}

void blk_recalc_rq_segments(struct request *rq)
{
    const bool no_sg_merge = test_bit(QUEUE_FLAG_NO_SG_MERGE, &rq->q->queue_flags);
    rq->nr_phys_segments = __blk_recalc_rq_segments(rq->q, rq->bio, no_sg_merge);
}

static int ll_new_hw_segment(struct request_queue *q, struct request *req, struct bio *bio)
{
    int nr = bio_phys_segments(q, bio);
    if (req->nr_phys_segments + nr > queue_max_segments(q)) {
        req->cmd_flags |= REQ_NOMERGE;
        if (req == q->last_merge)
            q->last_merge = nullptr;
        return 0;
    }
    req->nr_phys_segments += nr;
    return 1;
}

static unsigned blk_rq_get_max_sectors(struct request *rq)
{
    struct request_queue *q = rq->q;
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
        return q->limits.max_hw_sectors;
    unsigned max;
    if (rq->cmd_flags & REQ_DISCARD)
        max = min(q->limits.max_discard_sectors, UINT_MAX >> 9);
    else if (rq->cmd_flags & REQ_WRITE_SAME)
        max = q->limits.max_write_same_sectors;
    else
        max = q->limits.max_sectors;
    // A request may not straddle a chunk of the device.
    if (q->limits.chunk_sectors) {
        unsigned room = q->limits.chunk_sectors - (unsigned)(blk_rq_pos(rq) & (q->limits.chunk_sectors - 1));
        max = min(max, room);
    }
    return max;
}

// The kinds of command two merge partners must share.
static inline bool merge_kinds_agree(u64 a, u64 b)
{
    const u64 kinds = REQ_DISCARD | REQ_SECURE | REQ_WRITE_SAME;
    return (a & kinds) == (b & kinds);
}

// Write-same commands merge only when they write the same block.
static inline bool write_same_data_agree(struct bio *a, struct bio *b)
{
    const bool da = a->bi_iter.bi_size, db = b->bi_iter.bi_size;
    if (!da || !db)
        return da == db;
    struct bio_vec va = bvec_iter_bvec(a->bi_io_vec, a->bi_iter), vb = bvec_iter_bvec(b->bi_io_vec, b->bi_iter);
    return va.bv_page == vb.bv_page && va.bv_offset == vb.bv_offset;
}

static inline bool rq_no_special_merge(struct request *rq) { return rq->q->mq_ops || !rq->special; }

// Without gaps, everything after the first vector starts a page and
// everything before the last ends one.
static inline bool gap_free(struct request_queue *q, struct bio *last_of_prev, const struct bio_vec *next_first)
{
    if (!test_bit(QUEUE_FLAG_SG_GAPS, &q->queue_flags))
        return true;
    if (!last_of_prev->bi_vcnt)
        return next_first->bv_offset == 0;
    const struct bio_vec *bprev = &last_of_prev->bi_io_vec[last_of_prev->bi_vcnt - 1];
    return next_first->bv_offset == 0 && ((bprev->bv_offset + bprev->bv_len) & (PAGE_SIZE - 1)) == 0;
}

int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req)) {
        req->cmd_flags |= REQ_NOMERGE;
        if (req == q->last_merge)
            q->last_merge = nullptr;
        return 0;
    }
    if (!bio_flagged(req->biotail, BIO_SEG_VALID_BIT))
        blk_recount_segments(q, req->biotail);
    if (!bio_flagged(bio, BIO_SEG_VALID_BIT))
        blk_recount_segments(q, bio);
    return ll_new_hw_segment(q, req, bio);
}

int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio)
{
    if (blk_rq_sectors(req) + bio_sectors(bio) > blk_rq_get_max_sectors(req)) {
        req->cmd_flags |= REQ_NOMERGE;
        if (req == q->last_merge)
            q->last_merge = nullptr;
        return 0;
    }
    if (!bio_flagged(bio, BIO_SEG_VALID_BIT))
        blk_recount_segments(q, bio);
    if (!bio_flagged(req->bio, BIO_SEG_VALID_BIT))
        blk_recount_segments(q, req->bio);
    return ll_new_hw_segment(q, req, bio);
}

static int ll_merge_requests_fn(struct request_queue *q, struct request *req, struct request *next)
{
    if (blk_rq_sectors(req) + blk_rq_sectors(next) > blk_rq_get_max_sectors(req))
        return 0;
    int total = req->nr_phys_segments + next->nr_phys_segments;
    struct bio *tail = req->biotail, *head = next->bio;
    unsigned seg_size = tail->bi_seg_back_size + head->bi_seg_front_size;
    // The segment ending one request and the one starting the other may
    // be one run of memory.
    if (q->limits.cluster && seg_size <= q->limits.max_segment_size) {
        bool contiguous = true;
        if (tail->bi_iter.bi_size && tail->bi_vcnt && head->bi_iter.bi_size) {
            struct bio_vec last = tail->bi_io_vec[tail->bi_vcnt - 1];
            struct bio_vec first = bvec_iter_bvec(head->bi_io_vec, head->bi_iter);
            contiguous = bvec_phys_mergeable(q, &last, &first);
        }
        if (contiguous) {
            if (req->nr_phys_segments == 1)
                req->bio->bi_seg_front_size = seg_size;
            if (next->nr_phys_segments == 1)
                next->biotail->bi_seg_back_size = seg_size;
            total--;
        }
    }
    if (total > queue_max_segments(q))
        return 0;
    req->nr_phys_segments = total;
    return 1;
}

void blk_rq_set_mixed_merge(struct request *rq)
{
    if (rq->cmd_flags & REQ_MIXED_MERGE)
        return;
    unsigned ff = rq->cmd_flags & REQ_FAILFAST_MASK;
    for (struct bio *bio = rq->bio; bio; bio = bio->bi_next) {
        WARN_ON_ONCE((bio->bi_rw & REQ_FAILFAST_MASK) && (bio->bi_rw & REQ_FAILFAST_MASK) != ff);
        bio->bi_rw |= ff;
    }
    rq->cmd_flags |= REQ_MIXED_MERGE;
}

static void blk_account_io_merge(struct request *req)
{
    if (blk_do_io_stat(req)) {
        struct hd_struct *part = req->part;
        part_round_stats(0, part);
        atomic_dec(&part->in_flight[rq_data_dir(req)]);
        hd_struct_put(part);
    }
}

// Joins next onto req when they are adjacent and compatible; next is freed.
static int attempt_merge(struct request_queue *q, struct request *req, struct request *next)
{
    if (!rq_mergeable(req) || !rq_mergeable(next))
        return 0;
    if (!merge_kinds_agree(req->cmd_flags, next->cmd_flags))
        return 0;
    if (blk_rq_pos(req) + blk_rq_sectors(req) != blk_rq_pos(next))
        return 0;
    if (rq_data_dir(req) != rq_data_dir(next) || req->rq_disk != next->rq_disk || !rq_no_special_merge(next))
        return 0;
    if ((req->cmd_flags & REQ_WRITE_SAME) && !write_same_data_agree(req->bio, next->bio))
        return 0;
    if (!rq_no_special_merge(req))
        return 0;
    if (next->bio && req->biotail) {
        struct bio_vec first = next->bio->bi_vcnt ? next->bio->bi_io_vec[0] : (struct bio_vec){};
        if (!gap_free(q, req->biotail, &first))
            return 0;
    }
    if (!ll_merge_requests_fn(q, req, next))
        return 0;
    if ((req->cmd_flags | next->cmd_flags) & REQ_MIXED_MERGE ||
        (req->cmd_flags & REQ_FAILFAST_MASK) != (next->cmd_flags & REQ_FAILFAST_MASK)) {
        blk_rq_set_mixed_merge(req);
        blk_rq_set_mixed_merge(next);
    }
    if (time_after(req->start_time, next->start_time))
        req->start_time = next->start_time;
    req->biotail->bi_next = next->bio;
    req->biotail = next->biotail;
    req->__data_len += blk_rq_bytes(next);
    elv_merge_requests(q, req, next);
    blk_account_io_merge(next);
    req->ioprio = ioprio_best(req->ioprio, next->ioprio);
    if (next->cpu != -1)
        req->cpu = next->cpu;
    next->bio = nullptr;
    __blk_put_request(q, next);
    return 1;
}

int attempt_back_merge(struct request_queue *q, struct request *rq)
{
    struct request *next = elv_latter_request(q, rq);
    return next ? attempt_merge(q, rq, next) : 0;
}

int attempt_front_merge(struct request_queue *q, struct request *rq)
{
    struct request *prev = elv_former_request(q, rq);
    return prev ? attempt_merge(q, prev, rq) : 0;
}

int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next)
{
    return attempt_merge(q, rq, next);
}

bool blk_rq_merge_ok(struct request *rq, struct bio *bio)
{
    if (!rq_mergeable(rq) || (bio->bi_rw & REQ_NOMERGE_FLAGS))
        return false;
    if (!merge_kinds_agree(bio->bi_rw, rq->cmd_flags))
        return false;
    if (bio_data_dir(bio) != rq_data_dir(rq))
        return false;
    if (rq->rq_disk != bio->bi_bdev->bd_disk || !rq_no_special_merge(rq))
        return false;
    if ((rq->cmd_flags & REQ_WRITE_SAME) && !write_same_data_agree(rq->bio, bio))
        return false;
    if (rq->biotail) {
        struct bio_vec first = bio->bi_vcnt ? bio->bi_io_vec[0] : (struct bio_vec){};
        if (!gap_free(rq->q, rq->biotail, &first))
            return false;
    }
    return true;
}

int blk_try_merge(struct request *rq, struct bio *bio)
{
    if (blk_rq_pos(rq) + blk_rq_sectors(rq) == bio->bi_iter.bi_sector)
        return ELEVATOR_BACK_MERGE;
    if (blk_rq_pos(rq) - bio_sectors(bio) == bio->bi_iter.bi_sector)
        return ELEVATOR_FRONT_MERGE;
    return ELEVATOR_NO_MERGE;
}

// Builds the scatterlist a driver programs into its DMA engine: one entry
// per physical segment, plus padding and the drain buffer when asked.
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
    struct scatterlist *sg = nullptr;
    int nsegs = 0;
    if (!rq->bio)
        return 0;
    if (rq->bio->bi_rw & (REQ_DISCARD | REQ_WRITE_SAME)) {
        // A discard may carry no payload; write-same carries one block.
        if ((rq->bio->bi_rw & REQ_DISCARD) && !rq->bio->bi_vcnt)
            return 0;
        sg = sglist;
        const struct bio_vec *bv = &rq->bio->bi_io_vec[0];
        sg_set_page(sg, bv->bv_page, bv->bv_len, bv->bv_offset);
        sg_mark_end(sg);
        return 1;
    }
    struct bio_vec bvprv = {};
    bool have_prv = false;
    struct req_iterator iter;
    struct bio_vec bvec;
    rq_for_each_segment(bvec, rq, iter)
    {
        if (sg && have_prv && q->limits.cluster && sg->length + bvec.bv_len <= q->limits.max_segment_size &&
            bvec_phys_mergeable(q, &bvprv, &bvec)) {
            sg->length += bvec.bv_len;
        } else {
            if (!sg) {
                sg = sglist;
            } else {
                sg_unmark_end(sg);
                sg = sg_next(sg);
            }
            sg_set_page(sg, bvec.bv_page, bvec.bv_len, bvec.bv_offset);
            nsegs++;
        }
        bvprv = bvec;
        have_prv = true;
    }
    if (sg && unlikely(rq->cmd_flags & REQ_COPY_USER) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
        unsigned int pad_len = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
        sg->length += pad_len;
        rq->extra_len += pad_len;
    }
    if (sg && q->dma_drain_size && q->dma_drain_needed && q->dma_drain_needed(rq)) {
        if (rq->cmd_flags & REQ_WRITE)
            memset(q->dma_drain_buffer, 0, q->dma_drain_size);
        sg_unmark_end(sg);
        sg = sg_next(sg);
        sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
                    (unsigned long)q->dma_drain_buffer & (PAGE_SIZE - 1));
        nsegs++;
        rq->extra_len += q->dma_drain_size;
    }
    if (sg)
        sg_mark_end(sg);
    return nsegs;
}

}  // extern "C"
