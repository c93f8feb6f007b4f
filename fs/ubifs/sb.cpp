/* The superblock node in LEB 0: read, checked against the UBI volume and
 * the format's limits, and applied to the per-mount record. */
#include "ubifs.h"

#include <vexlo/err.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

/* Replaces LEB 0 with the superblock node sup, in one atomic LEB change. */
int ubifs_write_sb_node(struct ubifs_info *c, struct ubifs_sb_node *sup)
{
    int len = UBIFS_ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size);
    ubifs_prepare_node(c, sup, UBIFS_SB_NODE_SZ, 1);
    return ubifs_leb_change(c, UBIFS_SB_LNUM, sup, len);
}

static struct ubifs_sb_node *ubifs_read_sb_node(struct ubifs_info *c)
{
    int len = UBIFS_ALIGN(UBIFS_SB_NODE_SZ, c->min_io_size);
    auto *sup = static_cast<struct ubifs_sb_node *>(kmalloc(len, GFP_NOFS));
    if (!sup)
        return static_cast<struct ubifs_sb_node *>(ERR_PTR(-ENOMEM));
    int err = ubifs_read_node(c, sup, UBIFS_SB_NODE, UBIFS_SB_NODE_SZ, UBIFS_SB_LNUM, 0);
    if (err) {
        kfree(sup);
        return static_cast<struct ubifs_sb_node *>(ERR_PTR(err));
    }
    return sup;
}

static int validate_sb(struct ubifs_info *c, const struct ubifs_sb_node *sup)
{
    long long max_bytes;
    int err = 1, min_leb_cnt;

    if (!c->key_hash) {
        err = 2;
        goto failed;
    }
    if (static_cast<int>(sup->min_io_size) != c->min_io_size) {
        ubifs_err(c, "min. I/O unit mismatch: %d in superblock, %d real", sup->min_io_size, c->min_io_size);
        goto failed;
    }
    if (static_cast<int>(sup->leb_size) != c->leb_size) {
        ubifs_err(c, "LEB size mismatch: %d in superblock, %d real", sup->leb_size, c->leb_size);
        goto failed;
    }
    if (c->log_lebs < UBIFS_MIN_LOG_LEBS || c->lpt_lebs < UBIFS_MIN_LPT_LEBS ||
        c->orph_lebs < UBIFS_MIN_ORPH_LEBS || c->main_lebs < UBIFS_MIN_MAIN_LEBS) {
        err = 4;
        goto failed;
    }
    min_leb_cnt = 3 + c->log_lebs + c->lpt_lebs + c->orph_lebs + c->jhead_cnt + 6;
    if (c->leb_cnt < min_leb_cnt || c->leb_cnt > c->vi.size_lebs) {
        ubifs_err(c, "bad LEB count: %d in superblock, %d on UBI volume, %d minimum required", c->leb_cnt,
                  c->vi.size_lebs, min_leb_cnt);
        goto failed;
    }
    if (c->max_leb_cnt < c->leb_cnt) {
        ubifs_err(c, "max. LEB count %d less than LEB count %d", c->max_leb_cnt, c->leb_cnt);
        goto failed;
    }
    if (c->max_bud_bytes < static_cast<long long>(c->leb_size) * 3) {
        ubifs_err(c, "too small journal (%lld bytes), must be at least %lld bytes", c->max_bud_bytes,
                  static_cast<long long>(c->leb_size) * 3);
        goto failed;
    }
    max_bytes = static_cast<long long>(c->main_lebs) * c->leb_size;
    if (c->max_bud_bytes > max_bytes) {
        ubifs_err(c, "too large journal size (%lld bytes), only %lld bytes available in the main area",
                  c->max_bud_bytes, max_bytes);
        goto failed;
    }
    if (c->jhead_cnt != 3) {
        err = 9;
        goto failed;
    }
    if (c->fanout < UBIFS_MIN_FANOUT ||
        UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + c->key_len) * static_cast<long long>(c->fanout) > c->leb_size) {
        err = 10;
        goto failed;
    }
    if (c->lsave_cnt < 0 ||
        (c->lsave_cnt > 256 && c->lsave_cnt > c->max_leb_cnt - 3 - c->log_lebs - c->lpt_lebs - c->orph_lebs)) {
        err = 11;
        goto failed;
    }
    if (c->default_compr == 3) {
        err = 13;
        goto failed;
    }
    if (c->rp_size < 0 || c->rp_size > max_bytes) {
        err = 14;
        goto failed;
    }
    if (sup->time_gran == 0 || sup->time_gran > 1000000000u) {
        err = 15;
        goto failed;
    }
    return 0;

failed:
    ubifs_err(c, "bad superblock, error %d", err);
    ubifs_dump_node(c, sup, UBIFS_SB_NODE_SZ);
    return -EINVAL;
}

int ubifs_read_superblock(struct ubifs_info *c)
{
    struct ubifs_sb_node *sup = ubifs_read_sb_node(c);
    int err = 0;

    if (IS_ERR(sup))
        return PTR_ERR(sup);

    c->fmt_version = static_cast<int>(sup->fmt_version);
    c->ro_compat_version = static_cast<int>(sup->ro_compat_version);
    ubifs_assert(!c->ro_medium || c->ro_mounted);
    if (c->fmt_version > UBIFS_FORMAT_VERSION) {
        if (c->ro_mounted && c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
            c->rw_incompat = 1;
        } else {
            ubifs_err(c, "on-flash format version is w%d/r%d, but software only supports up to version w%d/r%d",
                      c->fmt_version, c->ro_compat_version, UBIFS_FORMAT_VERSION, UBIFS_RO_COMPAT_VERSION);
            if (c->ro_compat_version <= UBIFS_RO_COMPAT_VERSION) {
                ubifs_msg(c, "only R/O mounting is possible");
                err = -EROFS;
            } else {
                err = -EINVAL;
            }
            goto out;
        }
    }
    if (c->fmt_version < 3) {
        ubifs_err(c, "on-flash format version %d is not supported", c->fmt_version);
        err = -EINVAL;
        goto out;
    }
    c->key_hash_type = sup->key_hash;
    c->key_hash = sup->key_hash == UBIFS_KEY_HASH_R5     ? key_r5_hash
                  : sup->key_hash == UBIFS_KEY_HASH_TEST ? key_test_hash
                                                         : nullptr;
    c->key_fmt = sup->key_fmt;
    if (c->key_fmt != UBIFS_SIMPLE_KEY_FMT) {
        ubifs_err(c, "unsupported key format");
        err = -EINVAL;
        goto out;
    }
    c->key_len = UBIFS_SK_LEN;

    c->leb_cnt = static_cast<int>(sup->leb_cnt);
    c->max_leb_cnt = static_cast<int>(sup->max_leb_cnt);
    c->max_bud_bytes = static_cast<long long>(sup->max_bud_bytes);
    c->log_lebs = static_cast<int>(sup->log_lebs);
    c->lpt_lebs = static_cast<int>(sup->lpt_lebs);
    c->orph_lebs = static_cast<int>(sup->orph_lebs);
    c->jhead_cnt = static_cast<int>(sup->jhead_cnt) + 2;
    c->fanout = static_cast<int>(sup->fanout);
    c->lsave_cnt = static_cast<int>(sup->lsave_cnt);
    c->rp_size = static_cast<long long>(sup->rp_size);
    c->rp_uid = sup->rp_uid;
    c->rp_gid = sup->rp_gid;
    if (c->mount_opts_compr < 0)
        c->default_compr = sup->default_compr & 3;
    c->vfs_sb->s_time_gran = sup->time_gran;
    memcpy(c->uuid, sup->uuid, 16);
    c->big_lpt = !!(sup->flags & UBIFS_FLG_BIGLPT);
    c->space_fixup = !!(sup->flags & UBIFS_FLG_SPACE_FIXUP);

    /* A volume UBI has grown is used to its new size, up to max_leb_cnt;
     * only a read-write mount records that in the superblock. */
    c->old_leb_cnt = c->leb_cnt;
    if (c->leb_cnt < c->vi.size_lebs && c->leb_cnt < c->max_leb_cnt) {
        c->leb_cnt = c->vi.size_lebs < c->max_leb_cnt ? c->vi.size_lebs : c->max_leb_cnt;
        if (!c->ro_mounted) {
            sup->leb_cnt = static_cast<u32>(c->leb_cnt);
            err = ubifs_write_sb_node(c, sup);
            if (err)
                goto out;
            c->old_leb_cnt = c->leb_cnt;
        }
        /* A read-only mount writes it when remounted read-write. */
    }

    c->log_bytes = static_cast<long long>(c->log_lebs) * c->leb_size;
    c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
    c->lpt_first = c->log_last + 1;
    c->lpt_last = c->lpt_first + c->lpt_lebs - 1;
    c->orph_first = c->lpt_last + 1;
    c->orph_last = c->orph_first + c->orph_lebs - 1;
    c->main_lebs = c->leb_cnt - UBIFS_LOG_LNUM - c->log_lebs - c->lpt_lebs - c->orph_lebs;
    c->main_first = c->leb_cnt - c->main_lebs;

    err = validate_sb(c, sup);
out:
    kfree(sup);
    return err;
}

/* Rewrites the first len bytes of LEB lnum (all of it unmapped when len is
 * 0), so that the rest is erased flash again: a tool that programmed empty
 * pages left them unwritable. */
static int fixup_leb(struct ubifs_info *c, int lnum, int len)
{
    ubifs_assert(len >= 0 && len % c->min_io_size == 0 && len < c->leb_size);
    if (len == 0)
        return ubifs_leb_unmap(c, lnum);
    int err = ubifs_leb_read(c, lnum, c->leb_buf, 0, len, 1);
    if (err && err != -EBADMSG)
        return err;
    return ubifs_leb_change(c, lnum, c->leb_buf, len);
}

static int fixup_free_space(struct ubifs_info *c)
{
    int lnum, err = 0;

    vx::mutex_guard g(c->lp_mutex);
    /* The master LEBs up to the current master node. */
    for (lnum = UBIFS_MST_LNUM; lnum < UBIFS_LOG_LNUM; lnum++) {
        err = fixup_leb(c, lnum, c->mst_offs + UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size));
        if (err)
            return err;
    }
    /* Log LEBs the log does not use hold nothing. */
    lnum = c->log_head_lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : c->log_head_lnum + 1;
    while (lnum != c->log_tail_lnum) {
        err = fixup_leb(c, lnum, 0);
        if (err)
            return err;
        lnum = lnum + 1 > c->log_last ? UBIFS_LOG_LNUM : lnum + 1;
    }
    /* The log head: its commit start node. */
    err = fixup_leb(c, c->log_head_lnum, UBIFS_ALIGN(UBIFS_CS_NODE_SZ, c->min_io_size));
    if (err)
        return err;
    for (lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
        int free = c->ltab[lnum - c->lpt_first].free;
        if (free > 0) {
            err = fixup_leb(c, lnum, c->leb_size - free);
            if (err)
                return err;
        }
    }
    for (lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        err = fixup_leb(c, lnum, 0);
        if (err)
            return err;
    }
    for (lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
        const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp))
            return static_cast<int>(PTR_ERR(lp));
        if (lp->free > 0) {
            err = fixup_leb(c, lnum, c->leb_size - lp->free);
            if (err)
                return err;
        }
    }
    ubifs_assert(c->lp_stats.empty_lebs >= 0 && c->lp_stats.empty_lebs <= c->main_lebs);
    return 0;
}

int ubifs_fixup_free_space(struct ubifs_info *c)
{
    ubifs_assert(c->space_fixup);
    ubifs_assert(!c->ro_mounted);
    ubifs_msg(c, "start fixing up free space");
    int err = fixup_free_space(c);
    if (err)
        return err;
    struct ubifs_sb_node *sup = ubifs_read_sb_node(c);
    if (IS_ERR(sup))
        return static_cast<int>(PTR_ERR(sup));
    /* Done: the flag goes, so the next mount does not do it again. */
    c->space_fixup = 0;
    sup->flags &= ~UBIFS_FLG_SPACE_FIXUP;
    err = ubifs_write_sb_node(c, sup);
    kfree(sup);
    if (err)
        return err;
    ubifs_msg(c, "free space fixup complete");
    return 0;
}
}
