/* The master node: two copies in LEBs 1 and 2, the newest of each holding
 * the index root, the LPT root and the space statistics of the last
 * commit. */
#include "ubifs.h"

#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

extern "C" {

/* Scans a master LEB into buf: the number of nodes, with the offset of
 * and a pointer to the last one, or an error (-EUCLEAN for corruption). */
static int scan_master_leb(struct ubifs_info *c, int lnum, u8 *buf, int *last_offs, u8 **last)
{
    struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 1);
    if (IS_ERR(sleb))
        return PTR_ERR(sleb);
    int cnt = sleb->nodes_cnt;
    *last = nullptr;
    *last_offs = 0;
    if (cnt) {
        struct ubifs_scan_node *snod = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
        *last = static_cast<u8 *>(snod->node);
        *last_offs = snod->offs;
    }
    ubifs_scan_destroy(sleb);
    return cnt;
}

static int scan_for_master(struct ubifs_info *c)
{
    u8 *buf1 = static_cast<u8 *>(vmalloc(c->leb_size));
    u8 *buf2 = static_cast<u8 *>(vmalloc(c->leb_size));
    u8 *last1, *last2;
    int offs1, offs2, err = -EINVAL;
    int n1, n2;

    if (!buf1 || !buf2) {
        err = -ENOMEM;
        goto out;
    }
    n1 = scan_master_leb(c, UBIFS_MST_LNUM, buf1, &offs1, &last1);
    if (n1 < 0) {
        err = n1;
        goto out;
    }
    if (n1 && reinterpret_cast<struct ubifs_ch *>(last1)->node_type != UBIFS_MST_NODE) {
        ubifs_err(c, "unexpected node type %d master LEB %d:%d",
                  reinterpret_cast<struct ubifs_ch *>(last1)->node_type, UBIFS_MST_LNUM, offs1);
        goto out;
    }
    n2 = scan_master_leb(c, UBIFS_MST_LNUM + 1, buf2, &offs2, &last2);
    if (n2 < 0) {
        err = n2;
        goto out;
    }
    if (n2 && reinterpret_cast<struct ubifs_ch *>(last2)->node_type != UBIFS_MST_NODE) {
        ubifs_err(c, "unexpected node type %d master LEB %d:%d",
                  reinterpret_cast<struct ubifs_ch *>(last2)->node_type, UBIFS_MST_LNUM + 1, offs2);
        goto out;
    }
    /* Copies that differ or a LEB that scans badly: what a power cut can
     * leave, for the recovery to judge (-EUCLEAN). */
    if (n1 == 0 || n1 != n2 || offs1 != offs2 ||
        memcmp(last1 + UBIFS_CH_SZ, last2 + UBIFS_CH_SZ, UBIFS_MST_NODE_SZ - UBIFS_CH_SZ)) {
        err = -EUCLEAN;
        goto out;
    }
    memcpy(c->mst_node, last1, UBIFS_MST_NODE_SZ);
    c->mst_offs = offs1;
    err = 0;
    goto out;

out:
    vfree(buf1);
    vfree(buf2);
    return err;
}

static int validate_master(const struct ubifs_info *c)
{
    long long main_sz = static_cast<long long>(c->main_lebs) * c->leb_size;
    const struct ubifs_mst_node *m = c->mst_node;
    int err;

    if (m->ch.sqnum >= 0xFFFFFFFFFF000000ULL) { err = 1; goto out; }
    if (c->cmt_no >= m->ch.sqnum) { err = 2; goto out; }
    if (c->highest_inum >= 0xFFFFFF00ULL) { err = 3; goto out; }
    if (m->log_lnum < UBIFS_LOG_LNUM || m->log_lnum > static_cast<u32>(c->log_last)) { err = 4; goto out; }
    if (m->root_lnum < static_cast<u32>(c->main_first) || m->root_lnum >= static_cast<u32>(c->leb_cnt) ||
        m->root_offs >= static_cast<u32>(c->leb_size) || (m->root_offs & 7)) { err = 5; goto out; }
    if (static_cast<int>(m->root_len) < c->node_len_ranges[UBIFS_IDX_NODE][0] ||
        static_cast<int>(m->root_len) > c->node_len_ranges[UBIFS_IDX_NODE][1]) { err = 6; goto out; }
    if (m->gc_lnum < static_cast<u32>(c->main_first) || m->gc_lnum >= static_cast<u32>(c->leb_cnt)) { err = 7; goto out; }
    if (m->ihead_lnum < static_cast<u32>(c->main_first) || m->ihead_lnum >= static_cast<u32>(c->leb_cnt) ||
        m->ihead_offs > static_cast<u32>(c->leb_size) || (m->ihead_offs & (c->min_io_size - 1)) || (m->ihead_offs & 7)) { err = 8; goto out; }
    if ((m->index_size & 7) || static_cast<long long>(m->index_size) >= main_sz) { err = 9; goto out; }
    if (m->lpt_lnum < static_cast<u32>(c->lpt_first) || m->lpt_lnum > static_cast<u32>(c->lpt_last) ||
        static_cast<long long>(m->lpt_offs) + c->nnode_sz > c->leb_size) { err = 10; goto out; }
    if (m->nhead_lnum < static_cast<u32>(c->lpt_first) || m->nhead_lnum > static_cast<u32>(c->lpt_last) ||
        (m->nhead_offs & (c->min_io_size - 1)) || m->nhead_offs > static_cast<u32>(c->leb_size)) { err = 11; goto out; }
    if (m->ltab_lnum < static_cast<u32>(c->lpt_first) || m->ltab_lnum > static_cast<u32>(c->lpt_last) ||
        static_cast<long long>(m->ltab_offs) + c->ltab_sz > c->leb_size) { err = 12; goto out; }
    if (c->big_lpt && (m->lsave_lnum < static_cast<u32>(c->lpt_first) || m->lsave_lnum > static_cast<u32>(c->lpt_last) ||
                       static_cast<long long>(m->lsave_offs) + c->lsave_sz > c->leb_size)) { err = 13; goto out; }
    if (m->lscan_lnum < static_cast<u32>(c->main_first) || m->lscan_lnum >= static_cast<u32>(c->leb_cnt)) { err = 14; goto out; }
    if (c->lp_stats.empty_lebs < 0 || c->lp_stats.empty_lebs > c->main_lebs - 2) { err = 15; goto out; }
    if (c->lp_stats.idx_lebs < 0 || c->lp_stats.idx_lebs > c->main_lebs - 1) { err = 16; goto out; }
    if (c->lp_stats.total_free < 0 || c->lp_stats.total_free > main_sz || (c->lp_stats.total_free & 7)) { err = 17; goto out; }
    if (c->lp_stats.total_dirty < 0 || (c->lp_stats.total_dirty & 7)) { err = 18; goto out; }
    if (c->lp_stats.total_used < 0 || (c->lp_stats.total_used & 7)) { err = 19; goto out; }
    if (c->lp_stats.total_free + c->lp_stats.total_dirty + c->lp_stats.total_used > main_sz) { err = 20; goto out; }
    if (c->lp_stats.total_dead + c->lp_stats.total_dark + c->lp_stats.total_used + c->bi_idx_size > main_sz) { err = 21; goto out; }
    if (c->lp_stats.total_dead < 0 || c->lp_stats.total_dead > c->lp_stats.total_free + c->lp_stats.total_dirty ||
        (c->lp_stats.total_dead & 7)) { err = 22; goto out; }
    if (c->lp_stats.total_dark < 0 || c->lp_stats.total_dark > c->lp_stats.total_free + c->lp_stats.total_dirty ||
        (c->lp_stats.total_dark & 7)) { err = 23; goto out; }
    return 0;
out:
    ubifs_err(c, "bad master node at offset %d error %d", c->mst_offs, err);
    ubifs_dump_node(c, c->mst_node, UBIFS_MST_NODE_SZ);
    return -EINVAL;
}

int ubifs_read_master(struct ubifs_info *c)
{
    c->mst_node = static_cast<struct ubifs_mst_node *>(kzalloc(UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size), GFP_KERNEL));
    if (!c->mst_node)
        return -ENOMEM;
    int err = scan_for_master(c);
    if (err == -EUCLEAN)
        err = ubifs_recover_master_node(c);
    if (err)
        return err;
    struct ubifs_mst_node *m = c->mst_node;
    m->flags &= ~UBIFS_MST_RCVRY;
    c->max_sqnum = m->ch.sqnum;
    c->last_sqnum = m->ch.sqnum;
    c->highest_inum = m->highest_inum;
    c->cmt_no = m->cmt_no;
    c->zroot.lnum = static_cast<int>(m->root_lnum);
    c->zroot.offs = static_cast<int>(m->root_offs);
    c->zroot.len = static_cast<int>(m->root_len);
    c->lhead_lnum = static_cast<int>(m->log_lnum);
    c->gc_lnum = static_cast<int>(m->gc_lnum);
    c->ihead_lnum = static_cast<int>(m->ihead_lnum);
    c->ihead_offs = static_cast<int>(m->ihead_offs);
    c->bi_idx_size = static_cast<long long>(m->index_size);
    c->budg.old_idx_sz = m->index_size;
    c->calc_idx_sz = c->bi_idx_size;
    c->lpt_lnum = static_cast<int>(m->lpt_lnum);
    c->lpt_offs = static_cast<int>(m->lpt_offs);
    c->nhead_lnum = static_cast<int>(m->nhead_lnum);
    c->nhead_offs = static_cast<int>(m->nhead_offs);
    c->ltab_lnum = static_cast<int>(m->ltab_lnum);
    c->ltab_offs = static_cast<int>(m->ltab_offs);
    c->lsave_lnum = static_cast<int>(m->lsave_lnum);
    c->lsave_offs = static_cast<int>(m->lsave_offs);
    c->lscan_lnum = static_cast<int>(m->lscan_lnum);
    c->lp_stats.empty_lebs = static_cast<int>(m->empty_lebs);
    c->lp_stats.idx_lebs = static_cast<int>(m->idx_lebs);
    c->lp_stats.total_free = static_cast<long long>(m->total_free);
    c->lp_stats.total_dirty = static_cast<long long>(m->total_dirty);
    c->lp_stats.total_used = static_cast<long long>(m->total_used);
    c->lp_stats.total_dead = static_cast<long long>(m->total_dead);
    c->lp_stats.total_dark = static_cast<long long>(m->total_dark);
    c->no_orphans = !!(m->flags & UBIFS_MST_NO_ORPHS);

    if (static_cast<int>(m->leb_cnt) != c->leb_cnt) {
        int growth = c->leb_cnt - static_cast<int>(m->leb_cnt);
        if (c->leb_cnt < static_cast<int>(m->leb_cnt) || c->leb_cnt < UBIFS_MIN_LEB_CNT) {
            ubifs_err(c, "bad leb_cnt on master node");
            ubifs_dump_node(c, m, UBIFS_MST_NODE_SZ);
            return -EINVAL;
        }
        c->lp_stats.empty_lebs += growth;
        c->lp_stats.total_free += static_cast<long long>(growth) * c->leb_size;
        c->lp_stats.total_dark += static_cast<long long>(growth) * c->dark_wm;
        m->leb_cnt = c->leb_cnt;
        m->empty_lebs = c->lp_stats.empty_lebs;
        m->total_free = c->lp_stats.total_free;
        m->total_dark = c->lp_stats.total_dark;
    }
    err = validate_master(c);
    if (err)
        return err;
    return dbg_old_index_check_init(c, &c->zroot);
}

int ubifs_write_master(struct ubifs_info *c)
{
    int err, lnum, offs, len = UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);

    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (c->ro_error)
        return -EROFS;

    lnum = UBIFS_MST_LNUM;
    offs = c->mst_offs + len;
    if (offs + UBIFS_MST_NODE_SZ > c->leb_size) {
        /* The first master LEB is full: start it again. */
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
        offs = 0;
    }
    c->mst_offs = offs;
    c->mst_node->highest_inum = c->highest_inum;
    err = ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, lnum, offs);
    if (err)
        return err;
    lnum += 1;
    if (offs == 0) {
        err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    return ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, lnum, offs);
}
}
