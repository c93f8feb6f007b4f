/* The default file system an empty volume gets at its first read-write
 * mount: an LPT, two master nodes, a one-branch index, the root directory
 * and a commit-start node, with the superblock written last, so that a
 * creation cut short leaves LEB 0 unmapped and the next mount starts the
 * creation again. Every LEB is written by an atomic LEB change, so what
 * a cut attempt left behind does not matter. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/slab.h>
#include <vexlo/time.h>
#include <vexlo/vmalloc.h>

namespace {

/* Writes one node, padded to the write unit, as the whole of LEB lnum. */
int write_leb_node(struct ubifs_info *c, int lnum, void *node, int len)
{
    int alen = UBIFS_ALIGN(len, c->min_io_size);
    ubifs_prepare_node(c, node, len, 0);
    if (alen > len)
        ubifs_pad(c, static_cast<u8 *>(node) + len, alen - len);
    return ubifs_leb_change(c, lnum, node, alen);
}

/* The statistics of a new file system: one index LEB, one LEB with the
 * root inode, every other main-area LEB empty. */
void dflt_lp_stats(struct ubifs_info *c, int main_lebs)
{
    struct ubifs_lp_stats lst = {};
    int idx_len = UBIFS_ALIGN(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len, 8);
    int idx_alen = UBIFS_ALIGN(idx_len, c->min_io_size);
    int ino_alen = UBIFS_ALIGN(UBIFS_INO_NODE_SZ, c->min_io_size);
    lst.idx_lebs = 1;
    lst.empty_lebs = main_lebs - 2;
    lst.total_free = static_cast<long long>(main_lebs - 2) * c->leb_size + (c->leb_size - idx_alen) +
                     (c->leb_size - ino_alen);
    lst.total_dirty = (idx_alen - idx_len) + (ino_alen - UBIFS_INO_NODE_SZ);
    lst.total_used = UBIFS_INO_NODE_SZ;
    /* Dead and dark space of the non-index LEBs. */
    int spc[2] = {c->leb_size - UBIFS_INO_NODE_SZ, c->leb_size};
    long long cnt[2] = {1, main_lebs - 2};
    for (int i = 0; i < 2; i++) {
        if (spc[i] < c->dead_wm)
            lst.total_dead += cnt[i] * spc[i];
        else
            lst.total_dark += cnt[i] * ubifs_calc_dark(c, spc[i]);
    }
    vx::spin_guard g(c->space_lock);
    c->lp_stats = lst;
}

}  // namespace

extern "C" {

int ubifs_create_dflt(struct ubifs_info *c)
{
    int err, jnl_lebs, log_lebs, max_buds, orph_lebs, main_lebs, main_first;
    long long tmp64;
    int sup_len = UBIFS_ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size);
    int ref_alsz = UBIFS_ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);

    c->key_len = UBIFS_SK_LEN;
    if (c->leb_cnt < 0x7FFFFFFF / 5) {
        jnl_lebs = c->leb_cnt * 5 / 100;
        if (jnl_lebs < 5)
            jnl_lebs = 5;
    } else {
        jnl_lebs = (c->leb_cnt / 100) * 5;
    }
    if (static_cast<long long>(jnl_lebs) * c->leb_size > 33554432)
        jnl_lebs = 33554432 / c->leb_size;
    log_lebs = (2 * ref_alsz * jnl_lebs + c->leb_size - 1) / c->leb_size + 1;
    if (c->leb_cnt - UBIFS_MIN_LEB_CNT > 8)
        log_lebs += 1;
    max_buds = jnl_lebs - log_lebs;
    if (max_buds < UBIFS_MIN_BUD_LEBS)
        max_buds = UBIFS_MIN_BUD_LEBS;
    orph_lebs = UBIFS_MIN_ORPH_LEBS;
    if (c->leb_cnt - UBIFS_MIN_LEB_CNT > 1)
        orph_lebs += 1;
    main_lebs = c->leb_cnt - 3 - log_lebs - orph_lebs;
    c->log_lebs = log_lebs;
    c->orph_lebs = orph_lebs;
    c->lsave_cnt = 256;
    c->max_leb_cnt = c->leb_cnt;
    c->fanout = 8;
    c->key_hash = key_r5_hash;
    c->key_fmt = UBIFS_SIMPLE_KEY_FMT;

    {
        int lpt_lebs, big_lpt;
        err = ubifs_create_dflt_lpt(c, &main_lebs, UBIFS_LOG_LNUM + log_lebs, &lpt_lebs, &big_lpt);
        if (!err) {
            c->lpt_lebs = lpt_lebs;
            c->big_lpt = big_lpt;
            c->main_lebs = main_lebs;
            dflt_lp_stats(c, main_lebs);
            /* LPT LEBs past the head hold nothing yet. */
            for (int lnum = c->nhead_lnum + 1; !err && lnum <= c->lpt_last; lnum++)
                err = ubifs_leb_unmap(c, lnum);
        }
    }
    if (err) {
        ubifs_err(c, "cannot create the default LPT, error %d", err);
        return err;
    }
    main_lebs = c->main_lebs;
    main_first = c->main_first;
    int idx_len = UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len;

    int buf_len = sup_len > c->leb_size ? sup_len : c->min_io_size * 4 + UBIFS_SB_NODE_SZ;
    u8 *buf = static_cast<u8 *>(kzalloc(buf_len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;

    /* Two master nodes. */
    auto *mst = reinterpret_cast<struct ubifs_mst_node *>(buf);
    memset(buf, 0, buf_len);
    mst->ch.node_type = UBIFS_MST_NODE;
    mst->highest_inum = 64;
    mst->cmt_no = 0;
    mst->log_lnum = UBIFS_LOG_LNUM;
    mst->root_lnum = static_cast<u32>(main_first);
    mst->root_offs = 0;
    mst->root_len = static_cast<u32>(idx_len);
    mst->gc_lnum = static_cast<u32>(main_first + 2);
    mst->ihead_lnum = static_cast<u32>(main_first);
    mst->ihead_offs = static_cast<u32>(UBIFS_ALIGN(idx_len, c->min_io_size));
    mst->index_size = static_cast<u64>(UBIFS_ALIGN(idx_len, 8));
    mst->lpt_lnum = static_cast<u32>(c->lpt_lnum);
    mst->lpt_offs = static_cast<u32>(c->lpt_offs);
    mst->nhead_lnum = static_cast<u32>(c->nhead_lnum);
    mst->nhead_offs = static_cast<u32>(c->nhead_offs);
    mst->ltab_lnum = static_cast<u32>(c->ltab_lnum);
    mst->ltab_offs = static_cast<u32>(c->ltab_offs);
    mst->lsave_lnum = static_cast<u32>(c->lsave_lnum);
    mst->lsave_offs = static_cast<u32>(c->lsave_offs);
    mst->lscan_lnum = static_cast<u32>(main_first);
    mst->empty_lebs = static_cast<u32>(main_lebs - 2);
    mst->idx_lebs = 1;
    mst->leb_cnt = static_cast<u32>(c->leb_cnt);
    mst->total_free = static_cast<u64>(c->lp_stats.total_free);
    mst->total_dirty = static_cast<u64>(c->lp_stats.total_dirty);
    mst->total_used = static_cast<u64>(c->lp_stats.total_used);
    mst->total_dead = static_cast<u64>(c->lp_stats.total_dead);
    mst->total_dark = static_cast<u64>(c->lp_stats.total_dark);
    err = write_leb_node(c, UBIFS_MST_LNUM, mst, UBIFS_MST_NODE_SZ);
    if (!err) {
        memset(buf + UBIFS_MST_NODE_SZ, 0, buf_len - UBIFS_MST_NODE_SZ);
        err = write_leb_node(c, UBIFS_MST_LNUM + 1, mst, UBIFS_MST_NODE_SZ);
    }

    /* The index: one branch to the root inode. */
    if (!err) {
        memset(buf, 0, buf_len);
        auto *idx = reinterpret_cast<struct ubifs_idx_node *>(buf);
        idx->ch.node_type = UBIFS_IDX_NODE;
        idx->child_cnt = 1;
        idx->level = 0;
        auto *br = reinterpret_cast<struct ubifs_branch *>(idx->branches);
        union ubifs_key key;
        ino_key_init(&key, UBIFS_ROOT_INO);
        memcpy(br->key, &key, UBIFS_SK_LEN);
        br->lnum = static_cast<u32>(main_first + 1);
        br->offs = 0;
        br->len = UBIFS_INO_NODE_SZ;
        err = write_leb_node(c, main_first, idx, idx_len);
    }
    /* The root directory. */
    if (!err) {
        memset(buf, 0, buf_len);
        auto *ino = reinterpret_cast<struct ubifs_ino_node *>(buf);
        ino->ch.node_type = UBIFS_INO_NODE;
        union ubifs_key key;
        ino_key_init(&key, UBIFS_ROOT_INO);
        memcpy(ino->key, &key, UBIFS_SK_LEN);
        ino->creat_sqnum = ++c->last_sqnum;
        u64 now = static_cast<u64>(ktime_get_real_seconds());
        ino->atime_sec = ino->ctime_sec = ino->mtime_sec = now;
        ino->nlink = 2;
        ino->mode = S_IFDIR | 0755;
        ino->size = UBIFS_INO_NODE_SZ;
        ino->flags = UBIFS_COMPR_FL;
        err = write_leb_node(c, main_first + 1, ino, UBIFS_INO_NODE_SZ);
    }
    if (!err)
        err = ubifs_leb_unmap(c, main_first + 2);
    /* The log: a commit-start node, the rest of the log erased. */
    if (!err) {
        memset(buf, 0, buf_len);
        auto *cs = reinterpret_cast<struct ubifs_cs_node *>(buf);
        cs->ch.node_type = UBIFS_CS_NODE;
        cs->cmt_no = 0;
        err = write_leb_node(c, UBIFS_LOG_LNUM, cs, UBIFS_CS_NODE_SZ);
    }
    for (int lnum = UBIFS_LOG_LNUM + 1; !err && lnum < c->lpt_first; lnum++)
        err = ubifs_leb_unmap(c, lnum);
    for (int lnum = c->lpt_last + 1; !err && lnum < c->leb_cnt; lnum++)
        if (lnum < main_first || lnum > main_first + 1)
            err = ubifs_leb_unmap(c, lnum);
    /* The superblock last: until it is there the volume counts as empty. */
    if (!err) {
        memset(buf, 0, buf_len);
        auto *sup = reinterpret_cast<struct ubifs_sb_node *>(buf);
        sup->ch.node_type = UBIFS_SB_NODE;
        sup->key_hash = UBIFS_KEY_HASH_R5;
        sup->flags = c->big_lpt ? UBIFS_FLG_BIGLPT : 0;
        sup->min_io_size = static_cast<u32>(c->min_io_size);
        sup->leb_size = static_cast<u32>(c->leb_size);
        sup->leb_cnt = static_cast<u32>(c->leb_cnt);
        sup->max_leb_cnt = static_cast<u32>(c->leb_cnt);
        sup->max_bud_bytes = static_cast<u64>(static_cast<long long>(max_buds) * c->leb_size);
        sup->log_lebs = static_cast<u32>(log_lebs);
        sup->lpt_lebs = static_cast<u32>(c->lpt_lebs);
        sup->orph_lebs = static_cast<u32>(orph_lebs);
        sup->jhead_cnt = 1;
        sup->fanout = 8;
        sup->lsave_cnt = 256;
        sup->fmt_version = UBIFS_FORMAT_VERSION;
        sup->time_gran = 1000000000;
        sup->default_compr = static_cast<u16>(c->mount_opts_compr >= 0 ? c->mount_opts_compr : UBIFS_COMPR_LZO);
        get_random_bytes(sup->uuid, 16);
        sup->uuid[6] = static_cast<u8>((sup->uuid[6] & 0x0F) | 0x40);
        sup->uuid[8] = static_cast<u8>((sup->uuid[8] & 0x3F) | 0x80);
        tmp64 = static_cast<long long>(div_u64(static_cast<u64>(main_lebs) * c->leb_size * 5, 100));
        sup->rp_size = static_cast<u64>(tmp64 > 5242880 ? 5242880 : tmp64);
        sup->ro_compat_version = UBIFS_RO_COMPAT_VERSION;
        err = write_leb_node(c, UBIFS_SB_LNUM, sup, UBIFS_SB_NODE_SZ);
    }
    kfree(buf);
    if (err) {
        ubifs_err(c, "cannot create the default file system, error %d", err);
        /* Nothing half-made must look like a file system: LEB 0 goes. */
        (void)ubifs_leb_unmap(c, UBIFS_SB_LNUM);
        return err;
    }
    ubifs_msg(c, "default file-system created");
    return 0;
}
}
