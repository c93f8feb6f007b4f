/* The UBIFS log: the ring of LEBs that records which main-area LEBs the
 * journal writes into (the buds), one reference node per bud, and where
 * each commit starts a new stretch with a commit-start node. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

int next_log_lnum(const struct ubifs_info *c, int lnum)
{
    lnum += 1;
    if (lnum > c->log_last)
        lnum = UBIFS_LOG_LNUM;
    return lnum;
}

long long empty_log_bytes(const struct ubifs_info *c)
{
    long long h = static_cast<long long>(c->log_head_lnum) * c->leb_size + c->log_head_offs;
    long long t = static_cast<long long>(c->log_tail_lnum) * c->leb_size;
    if (h > t)
        return c->log_bytes - h + t;
    if (h != t)
        return t - h;
    if (c->log_head_lnum != c->log_tail_lnum)
        return 0;
    return c->log_bytes;
}

}  // namespace

extern "C" {

void ubifs_log_init(struct ubifs_info *c)
{
    mutex_init(&c->log_mutex);
    spin_lock_init(&c->buds_lock);
    spin_lock_init(&c->commit_state_lock);
    init_waitqueue_head(&c->cmt_wq);
    c->buds = RB_ROOT;
    INIT_LIST_HEAD(&c->old_buds);
    c->log_head_lnum = c->log_tail_lnum = UBIFS_LOG_LNUM;
    c->log_head_offs = 0;
    c->log_reserve_bytes = 0;
}

struct ubifs_bud *ubifs_search_bud(struct ubifs_info *c, int lnum)
{
    vx::spin_guard g(c->buds_lock);
    struct rb_node *p = c->buds.rb_node;
    while (p) {
        auto *bud = rb_entry(p, struct ubifs_bud, rb);
        if (lnum < bud->lnum)
            p = p->rb_left;
        else if (lnum > bud->lnum)
            p = p->rb_right;
        else
            return bud;
    }
    return nullptr;
}

struct ubifs_wbuf *ubifs_get_wbuf(struct ubifs_info *c, int lnum)
{
    if (!c->jheads)
        return nullptr;
    struct ubifs_bud *bud = ubifs_search_bud(c, lnum);
    return bud ? &c->jheads[bud->jhead].wbuf : nullptr;
}

void ubifs_add_bud(struct ubifs_info *c, struct ubifs_bud *bud)
{
    vx::spin_guard g(c->buds_lock);
    struct rb_node **p = &c->buds.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        auto *b = rb_entry(parent, struct ubifs_bud, rb);
        ubifs_assert(bud->lnum != b->lnum);
        p = bud->lnum < b->lnum ? &(*p)->rb_left : &(*p)->rb_right;
    }
    rb_link_node(&bud->rb, parent, p);
    rb_insert_color(&bud->rb, &c->buds);
    if (c->jheads)
        list_add_tail(&bud->list, &c->jheads[bud->jhead].buds_list);
    else
        ubifs_assert(c->replaying && c->ro_mounted);
    /* The journal's size counts each bud from its start to the LEB end. */
    c->bud_bytes += c->leb_size - bud->start;
}

int ubifs_add_bud_to_log(struct ubifs_info *c, int jhead, int lnum, int offs)
{
    int err;
    auto *bud = static_cast<struct ubifs_bud *>(kmalloc(sizeof(struct ubifs_bud), GFP_NOFS));
    if (!bud)
        return -ENOMEM;
    auto *ref = static_cast<struct ubifs_ref_node *>(kzalloc(c->ref_node_alsz, GFP_NOFS));
    if (!ref) {
        kfree(bud);
        return -ENOMEM;
    }

    {
        vx::mutex_guard g(c->log_mutex);
        ubifs_assert(!c->ro_medium && !c->ro_mounted);
        if (c->ro_error) {
            err = -EROFS;
            goto out;
        }
        /* Leave the next commit room for its commit-start group. */
        if (empty_log_bytes(c) - c->ref_node_alsz < c->log_reserve_bytes ||
            c->bud_bytes + c->leb_size - offs > c->max_bud_bytes) {
            ubifs_commit_required(c);
            err = -EAGAIN;
            goto out;
        }
        if (c->bud_bytes >= c->bg_bud_bytes && c->commit_state == CS_RESTING)
            ubifs_request_bg_commit(c);

        bud->lnum = lnum;
        bud->start = offs;
        bud->jhead = jhead;
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = static_cast<u32>(bud->lnum);
        ref->offs = static_cast<u32>(bud->start);
        ref->jhead = static_cast<u32>(jhead);

        if (c->log_head_offs > c->leb_size - c->ref_node_alsz) {
            c->log_head_lnum = next_log_lnum(c, c->log_head_lnum);
            ubifs_assert(c->log_head_lnum != c->log_tail_lnum);
            c->log_head_offs = 0;
        }
        if (c->log_head_offs == 0) {
            /* A log LEB is reused from its start. */
            err = ubifs_leb_unmap(c, c->log_head_lnum);
            if (err)
                goto out;
        }
        if (bud->start == 0) {
            /* Map the bud before its reference exists, so that a power cut
             * cannot leave a reference to a LEB that still has old data. */
            err = ubifs_leb_map(c, bud->lnum);
            if (err)
                goto out;
        }
        err = ubifs_write_node(c, ref, UBIFS_REF_NODE_SZ, c->log_head_lnum, c->log_head_offs);
        if (err)
            goto out;
        c->log_head_offs += c->ref_node_alsz;
        ubifs_add_bud(c, bud);
    }
    kfree(ref);
    return 0;

out:
    kfree(ref);
    kfree(bud);
    return err;
}

/* Retires every bud except those the heads are writing into. */
static void remove_buds(struct ubifs_info *c)
{
    vx::spin_guard g(c->buds_lock);
    ubifs_assert(list_empty(&c->old_buds));
    c->commit_bud_bytes = 0;
    struct rb_node *p = rb_first(&c->buds);
    while (p) {
        struct rb_node *p1 = p;
        auto *bud = rb_entry(p1, struct ubifs_bud, rb);
        struct ubifs_wbuf *wbuf = &c->jheads[bud->jhead].wbuf;
        p = rb_next(p);
        if (wbuf->lnum == bud->lnum) {
            /* Still written into: what is written so far is committed. */
            c->commit_bud_bytes += wbuf->offs - bud->start;
            bud->start = wbuf->offs;
            continue;
        }
        c->commit_bud_bytes += c->leb_size - bud->start;
        rb_erase(p1, &c->buds);
        list_move(&bud->list, &c->old_buds);
    }
}

int ubifs_log_start_commit(struct ubifs_info *c, int *ltail_lnum)
{
    int err, len, max_len, lnum;

    err = dbg_check_bud_bytes(c);
    if (err)
        return err;
    max_len = UBIFS_CS_NODE_SZ + c->jhead_cnt * UBIFS_REF_NODE_SZ;
    max_len = UBIFS_ALIGN(max_len, c->min_io_size);
    u8 *buf = static_cast<u8 *>(kzalloc(max_len, GFP_NOFS));
    if (!buf)
        return -ENOMEM;

    auto *cs = reinterpret_cast<struct ubifs_cs_node *>(buf);
    cs->ch.node_type = UBIFS_CS_NODE;
    cs->cmt_no = c->cmt_no;
    ubifs_prepare_node(c, cs, UBIFS_CS_NODE_SZ, 0);
    len = UBIFS_CS_NODE_SZ;

    /* One reference per head that still has room in its LEB. */
    for (int i = 0; i < c->jhead_cnt; i++) {
        lnum = c->jheads[i].wbuf.lnum;
        int offs = c->jheads[i].wbuf.offs;
        if (lnum == -1 || offs == c->leb_size)
            continue;
        auto *ref = reinterpret_cast<struct ubifs_ref_node *>(buf + len);
        ref->ch.node_type = UBIFS_REF_NODE;
        ref->lnum = static_cast<u32>(lnum);
        ref->offs = static_cast<u32>(offs);
        ref->jhead = static_cast<u32>(i);
        ubifs_prepare_node(c, ref, UBIFS_REF_NODE_SZ, 0);
        len += UBIFS_REF_NODE_SZ;
    }
    ubifs_pad(c, buf + len, UBIFS_ALIGN(len, c->min_io_size) - len);

    if (c->log_head_offs) {
        c->log_head_lnum = next_log_lnum(c, c->log_head_lnum);
        ubifs_assert(c->log_head_lnum != c->log_tail_lnum);
        c->log_head_offs = 0;
    }
    err = ubifs_leb_unmap(c, c->log_head_lnum);
    if (!err) {
        len = UBIFS_ALIGN(len, c->min_io_size);
        err = ubifs_leb_write(c, c->log_head_lnum, buf, 0, len);
    }
    if (err) {
        kfree(buf);
        return err;
    }
    *ltail_lnum = c->log_head_lnum;
    c->log_head_offs += len;
    if (c->log_head_offs == c->leb_size) {
        c->log_head_lnum = next_log_lnum(c, c->log_head_lnum);
        c->log_head_offs = 0;
    }
    remove_buds(c);
    /* New buds may use the whole log until the commit ends. */
    c->log_reserve_bytes = 0;
    kfree(buf);
    return 0;
}

int ubifs_log_end_commit(struct ubifs_info *c, int ltail_lnum)
{
    vx::mutex_guard g(c->log_mutex);
    /* From now on the next commit's start group must always fit. */
    c->log_reserve_bytes = c->leb_size;
    c->log_tail_lnum = ltail_lnum;
    c->mst_node->log_lnum = static_cast<u32>(ltail_lnum);
    {
        vx::spin_guard g2(c->buds_lock);
        c->bud_bytes -= c->commit_bud_bytes;
    }
    if (dbg_check_bud_bytes(c))
        return -EINVAL;
    return ubifs_write_master(c);
}

int dbg_check_bud_bytes(struct ubifs_info *c)
{
    if (!(ubifs_dbg.chk_gen || (c->dbg && c->dbg->chk_gen)))
        return 0;
    long long bud_bytes = 0;
    vx::spin_guard g(c->buds_lock);
    for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
        const struct ubifs_bud *bud;
        list_for_each_entry(bud, &c->jheads[i].buds_list, list)
            bud_bytes += c->leb_size - bud->start;
    }
    if (c->bud_bytes != bud_bytes) {
        ubifs_err(c, "bad bud_bytes %lld, calculated %lld", c->bud_bytes, bud_bytes);
        return -EINVAL;
    }
    return 0;
}

int ubifs_log_post_commit(struct ubifs_info *c, int old_ltail_lnum)
{
    int lnum, err = 0;

    while (!list_empty(&c->old_buds)) {
        auto *bud = list_first_entry(&c->old_buds, struct ubifs_bud, list);
        /* The bud's LEB is no longer taken by the journal. */
        int err1 = ubifs_change_one_lp(c, bud->lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
        if (err1)
            return err1;
        list_del(&bud->list);
        kfree(bud);
    }
    vx::mutex_guard g(c->log_mutex);
    for (lnum = old_ltail_lnum; lnum != c->log_tail_lnum; lnum = next_log_lnum(c, lnum)) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            break;
    }
    return err;
}

void ubifs_free_buds(struct ubifs_info *c)
{
    struct rb_node *node = rb_first_postorder(&c->buds);
    while (node) {
        struct rb_node *next = rb_next_postorder(node);
        kfree(rb_entry(node, struct ubifs_bud, rb));
        node = next;
    }
    c->buds = RB_ROOT;
    struct ubifs_bud *bud, *tmp;
    list_for_each_entry_safe(bud, tmp, &c->old_buds, list) kfree(bud);
    INIT_LIST_HEAD(&c->old_buds);
}

int ubifs_consolidate_log(struct ubifs_info *c)
{
    int lnum, err, write_lnum, offs = 0;
    bool cs_seen = false;

    u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
    void *sbuf = vmalloc(c->leb_size);
    /* The bud LEBs referenced so far: only the first reference stays. */
    unsigned long *seen = static_cast<unsigned long *>(
        kzalloc(BITS_TO_LONGS(c->leb_cnt) * sizeof(unsigned long), GFP_NOFS));
    if (!buf || !sbuf || !seen) {
        err = -ENOMEM;
        goto out;
    }
    lnum = c->log_tail_lnum;
    write_lnum = lnum;
    for (;;) {
        struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, sbuf, 0);
        if (IS_ERR(sleb)) {
            err = static_cast<int>(PTR_ERR(sleb));
            goto out;
        }
        struct ubifs_scan_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            bool keep = false;
            if (snod->type == UBIFS_REF_NODE) {
                auto *ref = static_cast<const struct ubifs_ref_node *>(snod->node);
                int ref_lnum = static_cast<int>(ref->lnum);
                if (ref_lnum >= 0 && ref_lnum < c->leb_cnt && !test_bit(ref_lnum, seen)) {
                    __set_bit(ref_lnum, seen);
                    keep = true;
                }
            } else if (snod->type == UBIFS_CS_NODE && !cs_seen) {
                keep = true;
                cs_seen = true;
            }
            if (!keep)
                continue;
            if (offs + snod->len > c->leb_size) {
                /* The output LEB is full: put it in place atomically. */
                int sz = UBIFS_ALIGN(offs, c->min_io_size);
                ubifs_pad(c, buf + offs, sz - offs);
                err = ubifs_leb_change(c, write_lnum, buf, sz);
                if (err) {
                    ubifs_scan_destroy(sleb);
                    goto out;
                }
                offs = 0;
                write_lnum = next_log_lnum(c, write_lnum);
            }
            memcpy(buf + offs, snod->node, snod->len);
            offs += UBIFS_ALIGN(snod->len, 8);
        }
        ubifs_scan_destroy(sleb);
        if (lnum == c->log_head_lnum)
            break;
        lnum = next_log_lnum(c, lnum);
    }
    if (offs) {
        int sz = UBIFS_ALIGN(offs, c->min_io_size);
        ubifs_pad(c, buf + offs, sz - offs);
        err = ubifs_leb_change(c, write_lnum, buf, sz);
        if (err)
            goto out;
        offs = sz;
    }
    if (write_lnum == c->log_head_lnum) {
        ubifs_err(c, "log is too full");
        err = -EINVAL;
        goto out;
    }
    /* Everything after the new head up to the old one is free again. */
    lnum = write_lnum;
    do {
        lnum = next_log_lnum(c, lnum);
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            goto out;
    } while (lnum != c->log_head_lnum);
    c->log_head_lnum = write_lnum;
    c->log_head_offs = offs;
    err = 0;

out:
    kfree(seen);
    vfree(sbuf);
    vfree(buf);
    return err;
}
}
