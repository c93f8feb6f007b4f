/* UBIFS flash access: every LEB operation goes through these wrappers so
 * that failures are reported in one place; nodes read from flash are
 * checked here before anything trusts their fields. */
#include "ubifs.h"

#include <vexlo/crc32.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>

extern "C" {

void ubifs_ro_mode(struct ubifs_info *c, int err)
{
    if (c->ro_error)
        return;
    c->ro_error = 1;
    c->no_chk_data_crc = 0;
    c->vfs_sb->s_flags |= MS_RDONLY;
    ubifs_warn(c, "switched to read-only mode, error %d", err);
    dump_stack();
}

int ubifs_leb_read(const struct ubifs_info *c, int lnum, void *buf, int offs, int len, int even_ebadmsg)
{
    int err = ubi_leb_read(c->ubi, lnum, static_cast<char *>(buf), offs, len, 0);
    /* An uncorrectable ECC error is left to the node CRC to judge. */
    if (err && (err != -EBADMSG || even_ebadmsg)) {
        ubifs_err(c, "reading %d bytes from LEB %d:%d failed, error %d", len, lnum, offs, err);
        dump_stack();
    }
    return err;
}

int ubifs_is_mapped(const struct ubifs_info *c, int lnum)
{
    int err = ubi_is_mapped(c->ubi, lnum);
    if (err < 0) {
        ubifs_err(c, "ubi_is_mapped failed for LEB %d, error %d", lnum, err);
        dump_stack();
    }
    return err;
}

/* Shortest and longest length of each node type; a longest of 0 means the
 * node has exactly the shortest length. Index nodes get their real range
 * once the superblock gives the fanout. */
void ubifs_init_node_ranges(struct ubifs_info *c)
{
    static const int ranges[UBIFS_NODE_TYPES_CNT][2] = {
        [UBIFS_INO_NODE] = {UBIFS_INO_NODE_SZ, UBIFS_MAX_INO_NODE_SZ},
        [UBIFS_DATA_NODE] = {UBIFS_DATA_NODE_SZ, UBIFS_MAX_DATA_NODE_SZ},
        [UBIFS_DENT_NODE] = {UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ},
        [UBIFS_XENT_NODE] = {UBIFS_DENT_NODE_SZ, UBIFS_MAX_DENT_NODE_SZ},
        [UBIFS_TRUN_NODE] = {UBIFS_TRUN_NODE_SZ, 0},
        [UBIFS_PAD_NODE] = {UBIFS_PAD_NODE_SZ, 0},
        [UBIFS_SB_NODE] = {UBIFS_SB_NODE_SZ, 0},
        [UBIFS_MST_NODE] = {UBIFS_MST_NODE_SZ, 0},
        [UBIFS_REF_NODE] = {UBIFS_REF_NODE_SZ, 0},
        [UBIFS_IDX_NODE] = {UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + UBIFS_SK_LEN, 0x7FFFFFFF},
        [UBIFS_CS_NODE] = {UBIFS_CS_NODE_SZ, 0},
        [UBIFS_ORPH_NODE] = {UBIFS_ORPH_NODE_SZ + 8, 0},
    };
    memcpy(c->node_len_ranges, ranges, sizeof(ranges));
    /* An orphan node may fill its LEB. */
    c->node_len_ranges[UBIFS_ORPH_NODE][1] = c->leb_size;
}

/* buf_len: bytes the caller's buffer holds from the node on; the dump of a
 * bad node never reads past them. */
static int check_node(const struct ubifs_info *c, const void *buf, int buf_len, int lnum, int offs, int quiet,
                      int must_chk_crc)
{
    const struct ubifs_ch *ch = static_cast<const struct ubifs_ch *>(buf);
    int err = -EINVAL, node_len, type;
    u32 crc, node_crc;

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);

    if (ch->magic != UBIFS_NODE_MAGIC) {
        if (!quiet)
            ubifs_err(c, "bad magic %#08x, expected %#08x", ch->magic, UBIFS_NODE_MAGIC);
        err = -EUCLEAN;
        goto out;
    }
    type = ch->node_type;
    if (type < 0 || type >= UBIFS_NODE_TYPES_CNT) {
        if (!quiet)
            ubifs_err(c, "bad node type %d", type);
        goto out;
    }
    node_len = static_cast<int>(ch->len);
    /* A length past what the caller read would make the CRC read beyond its
     * buffer: such a node is as bad as one past the LEB's end. */
    if (ch->len > 0x7FFFFFFFu || node_len + offs > c->leb_size || node_len > buf_len)
        goto out_len;
    if (c->node_len_ranges[type][1] == 0) {
        if (node_len != c->node_len_ranges[type][0])
            goto out_len;
    } else if (node_len < c->node_len_ranges[type][0] || node_len > c->node_len_ranges[type][1]) {
        goto out_len;
    }
    if (!must_chk_crc && type == UBIFS_DATA_NODE && !c->is_mounting && !c->is_remounting_rw &&
        c->no_chk_data_crc)
        return 0;
    crc = crc32_le(0xFFFFFFFFu, static_cast<const u8 *>(buf) + 8, node_len - 8);
    node_crc = ch->crc;
    if (crc != node_crc) {
        if (!quiet)
            ubifs_err(c, "bad CRC: calculated %#08x, read %#08x", crc, node_crc);
        err = -EUCLEAN;
        goto out;
    }
    return 0;

out_len:
    if (!quiet)
        ubifs_err(c, "bad node length %d", node_len);
out:
    if (!quiet) {
        ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
        ubifs_dump_node(c, buf, buf_len);
        dump_stack();
    }
    return err;
}

/* Scanning callers hold the rest of the LEB from offs on. */
int ubifs_check_node(const struct ubifs_info *c, const void *buf, int lnum, int offs, int quiet, int must_chk_crc)
{
    return check_node(c, buf, c->leb_size - offs, lnum, offs, quiet, must_chk_crc);
}

int ubifs_read_node(const struct ubifs_info *c, void *buf, int type, int len, int lnum, int offs)
{
    const struct ubifs_ch *ch = static_cast<const struct ubifs_ch *>(buf);
    int err;

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(len >= UBIFS_CH_SZ && offs + len <= c->leb_size);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);
    ubifs_assert(type >= 0 && type < UBIFS_NODE_TYPES_CNT);

    err = ubifs_leb_read(c, lnum, buf, offs, len, 0);
    if (err && err != -EBADMSG)
        return err;
    if (type != ch->node_type) {
        if (!c->is_probing)
            ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, type);
        goto out;
    }
    err = check_node(c, buf, len, lnum, offs, 0, 0);
    if (err) {
        if (!c->is_probing)
            ubifs_err(c, "expected node type %d", type);
        return err;
    }
    if (static_cast<int>(ch->len) != len) {
        if (!c->is_probing)
            ubifs_err(c, "bad node length %d, expected %d", ch->len, len);
        goto out;
    }
    return 0;

out:
    if (!c->is_probing) {
        ubifs_err(c, "bad node at LEB %d:%d, LEB mapping status %d", lnum, offs, ubi_is_mapped(c->ubi, lnum));
        ubifs_dump_node(c, buf, len);
        dump_stack();
    }
    return -EINVAL;
}
}
