/* The superblock node in LEB 0: read, checked against the UBI volume and
 * the format's limits, and applied to the per-mount record. */
#include "ubifs.h"

#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

extern "C" {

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
        /* The superblock rewrite comes with read-write mounting. */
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
}
