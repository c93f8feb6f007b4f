/* UBIFS flash access: every LEB operation goes through these wrappers so
 * that failures are reported in one place; nodes read from flash are
 * checked here before anything trusts their fields. */
#include "ubifs.h"

#include <vexlo/crc32.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>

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
 * once the superblock gives the fanout and key length; until then one
 * branch with an empty key is the least. */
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
        [UBIFS_IDX_NODE] = {UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ, 0x7FFFFFFF},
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

/* ---- changing LEB wrappers: any failure turns the mount read-only ---- */

int ubifs_leb_write(struct ubifs_info *c, int lnum, const void *buf, int offs, int len)
{
    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (c->ro_error)
        return -EROFS;
    int err = c->dbg && dbg_is_tst_rcvry(c) ? dbg_leb_write(c, lnum, buf, offs, len) : ubi_leb_write(c->ubi, lnum, buf, offs, len);
    if (err) {
        ubifs_err(c, "writing %d bytes to LEB %d:%d failed, error %d", len, lnum, offs, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_change(struct ubifs_info *c, int lnum, const void *buf, int len)
{
    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (c->ro_error)
        return -EROFS;
    int err = c->dbg && dbg_is_tst_rcvry(c) ? dbg_leb_change(c, lnum, buf, len) : ubi_leb_change(c->ubi, lnum, buf, len);
    if (err) {
        ubifs_err(c, "changing %d bytes in LEB %d failed, error %d", len, lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_unmap(struct ubifs_info *c, int lnum)
{
    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (c->ro_error)
        return -EROFS;
    int err = c->dbg && dbg_is_tst_rcvry(c) ? dbg_leb_unmap(c, lnum) : ubi_leb_unmap(c->ubi, lnum);
    if (err) {
        ubifs_err(c, "unmap LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

int ubifs_leb_map(struct ubifs_info *c, int lnum)
{
    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (c->ro_error)
        return -EROFS;
    int err = c->dbg && dbg_is_tst_rcvry(c) ? dbg_leb_map(c, lnum) : ubi_leb_map(c->ubi, lnum);
    if (err) {
        ubifs_err(c, "mapping LEB %d failed, error %d", lnum, err);
        ubifs_ro_mode(c, err);
        dump_stack();
    }
    return err;
}

/* ---- preparing nodes for the flash ---- */

u64 next_sqnum(struct ubifs_info *c)
{
    u64 sqnum;
    {
        vx::spin_guard g(c->counter_lock);
        sqnum = ++c->last_sqnum;
    }
    if (unlikely(sqnum >= 0xFFFFFFFF00000000ULL)) {
        if (sqnum >= 0xFFFFFFFFFF000000ULL) {
            ubifs_err(c, "sequence number overflow %llu, end of life", sqnum);
            ubifs_ro_mode(c, -EINVAL);
        }
        ubifs_warn(c, "running out of sequence numbers, end of life soon");
    }
    return sqnum;
}

static void fill_common_header(struct ubifs_info *c, void *node, int len, int group_type)
{
    struct ubifs_ch *ch = static_cast<struct ubifs_ch *>(node);
    ubifs_assert(len >= UBIFS_CH_SZ);
    ch->magic = UBIFS_NODE_MAGIC;
    ch->len = static_cast<u32>(len);
    ch->group_type = static_cast<u8>(group_type);
    ch->padding[0] = ch->padding[1] = 0;
    ch->sqnum = next_sqnum(c);
    ch->crc = crc32_le(0xFFFFFFFFu, static_cast<const u8 *>(node) + 8, len - 8);
}

void ubifs_pad(const struct ubifs_info *c, void *buf, int pad)
{
    (void)c;
    ubifs_assert(pad >= 0 && !(pad & 7));
    if (pad >= UBIFS_PAD_NODE_SZ) {
        struct ubifs_pad_node *pad_node = static_cast<struct ubifs_pad_node *>(buf);
        struct ubifs_ch *ch = &pad_node->ch;
        int pad_len = pad - UBIFS_PAD_NODE_SZ;
        ch->magic = UBIFS_NODE_MAGIC;
        ch->node_type = UBIFS_PAD_NODE;
        ch->group_type = UBIFS_NO_NODE_GROUP;
        ch->padding[0] = ch->padding[1] = 0;
        ch->sqnum = 0;
        ch->len = UBIFS_PAD_NODE_SZ;
        pad_node->pad_len = static_cast<u32>(pad_len);
        ch->crc = crc32_le(0xFFFFFFFFu, static_cast<const u8 *>(buf) + 8, UBIFS_PAD_NODE_SZ - 8);
        memset(static_cast<u8 *>(buf) + UBIFS_PAD_NODE_SZ, 0, pad_len);
    } else if (pad > 0) {
        /* Too small for a padding node. */
        memset(buf, UBIFS_PADDING_BYTE, pad);
    }
}

void ubifs_prepare_node(struct ubifs_info *c, void *node, int len, int pad)
{
    fill_common_header(c, node, len, UBIFS_NO_NODE_GROUP);
    if (pad) {
        len = UBIFS_ALIGN(len, 8);
        pad = UBIFS_ALIGN(len, c->min_io_size) - len;
        ubifs_pad(c, static_cast<u8 *>(node) + len, pad);
    }
}

void ubifs_prep_grp_node(struct ubifs_info *c, void *node, int len, int last)
{
    fill_common_header(c, node, len, last ? UBIFS_LAST_OF_NODE_GROUP : UBIFS_IN_NODE_GROUP);
}

int ubifs_write_node(struct ubifs_info *c, void *buf, int len, int lnum, int offs)
{
    int buf_len = UBIFS_ALIGN(len, c->min_io_size);

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(offs % c->min_io_size == 0 && offs < c->leb_size);
    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    ubifs_assert(!c->space_fixup);
    if (c->ro_error)
        return -EROFS;
    ubifs_prepare_node(c, buf, len, 1);
    int err = ubifs_leb_write(c, lnum, buf, offs, buf_len);
    if (err)
        ubifs_dump_node(c, buf, buf_len);
    return err;
}

int ubifs_read_node_wbuf(struct ubifs_wbuf *wbuf, void *buf, int type, int len, int lnum, int offs)
{
    struct ubifs_info *c = wbuf->c;
    const struct ubifs_ch *ch = static_cast<const struct ubifs_ch *>(buf);
    int err, rlen;

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && offs >= 0);
    ubifs_assert(len >= UBIFS_CH_SZ && offs + len <= c->leb_size);
    ubifs_assert(!(offs & 7) && offs < c->leb_size);
    ubifs_assert(type >= 0 && type < UBIFS_NODE_TYPES_CNT);

    {
        vx::spin_guard g(wbuf->state_lock);
        if (wbuf->lnum != lnum || offs + len <= wbuf->offs)
            goto from_flash;
        /* The node ends in the buffer: take that part from it. */
        rlen = wbuf->offs - offs;
        if (rlen < 0)
            rlen = 0;
        memcpy(static_cast<u8 *>(buf) + rlen, static_cast<const u8 *>(wbuf->buf) + offs + rlen - wbuf->offs,
               len - rlen);
    }
    if (rlen > 0) {
        err = ubifs_leb_read(c, lnum, buf, offs, rlen, 0);
        if (err && err != -EBADMSG)
            return err;
    }
    if (type != ch->node_type) {
        ubifs_err(c, "bad node type (%d but expected %d)", ch->node_type, type);
        goto out;
    }
    err = check_node(c, buf, len, lnum, offs, 0, 0);
    if (err) {
        ubifs_err(c, "expected node type %d", type);
        return err;
    }
    rlen = static_cast<int>(ch->len);
    if (rlen != len) {
        ubifs_err(c, "bad node length %d, expected %d", rlen, len);
        goto out;
    }
    return 0;

out:
    ubifs_err(c, "bad node at LEB %d:%d", lnum, offs);
    ubifs_dump_node(c, buf, len);
    dump_stack();
    return -EINVAL;

from_flash:
    return ubifs_read_node(c, buf, type, len, lnum, offs);
}

/* ---- write-buffers ---- */

/* Length of the write unit starting at offs: to the next max_write_size
 * boundary, or what is left of the LEB. */
static int unit_len_at(const struct ubifs_info *c, int offs)
{
    int rest = c->leb_size - offs;
    if (rest < c->max_write_size)
        return rest;
    if (offs & (c->max_write_size - 1))
        return UBIFS_ALIGN(offs, c->max_write_size) - offs;
    return c->max_write_size;
}

static enum hrtimer_restart wbuf_timer_callback_nolock(struct hrtimer *timer)
{
    struct ubifs_wbuf *wbuf = container_of(timer, struct ubifs_wbuf, flush_timer);
    struct ubifs_info *c = wbuf->c;

    WRITE_ONCE(wbuf->flush_due, 1);
    WRITE_ONCE(c->wbufs_need_sync, 1);
    if (c->bg_thread && !READ_ONCE(c->bg_thread_wanted)) {
        WRITE_ONCE(c->bg_thread_wanted, 1);
        wake_up_process(c->bg_thread);
    }
    return HRTIMER_NORESTART;
}

static void new_wbuf_timer_nolock(struct ubifs_wbuf *wbuf)
{
    if (wbuf->timer_disabled)
        return;
    ubifs_assert(!hrtimer_active(&wbuf->flush_timer));
    hrtimer_start_range_ns(&wbuf->flush_timer, ns_to_ktime(wbuf->timeout_min),
                           static_cast<u64>(wbuf->timeout_slack), HRTIMER_MODE_REL);
}

static void cancel_wbuf_timer_nolock(struct ubifs_wbuf *wbuf)
{
    if (wbuf->timer_disabled)
        return;
    WRITE_ONCE(wbuf->flush_due, 0);
    hrtimer_cancel(&wbuf->flush_timer);
}

int ubifs_wbuf_init(struct ubifs_info *c, struct ubifs_wbuf *wbuf)
{
    wbuf->buf = kmalloc(c->max_write_size, GFP_KERNEL);
    if (!wbuf->buf)
        return -ENOMEM;
    /* Room for every node the buffer can hold, the smallest being 24 bytes. */
    int size = (c->max_write_size / UBIFS_CH_SZ + 1) * static_cast<int>(sizeof(ino_t));
    wbuf->ino_list = static_cast<ino_t *>(kmalloc(size, GFP_KERNEL));
    if (!wbuf->ino_list) {
        kfree(wbuf->buf);
        wbuf->buf = nullptr;
        return -ENOMEM;
    }
    wbuf->c = c;
    wbuf->lnum = wbuf->offs = -1;
    wbuf->used_len = 0;
    /* The first unit ends on a max_write_size boundary of the physical
     * eraseblock, which the UBI headers shift. */
    size = c->max_write_size - (c->leb_start % c->max_write_size);
    wbuf->avail_len = wbuf->unit_len = size;
    wbuf->on_flush = nullptr;
    wbuf->ino_count = 0;
    wbuf->jhead = 0;
    wbuf->timer_disabled = 0;
    wbuf->flush_due = 0;
    wbuf->timeout_min = 3000000000LL;
    wbuf->timeout_slack = 2000000000LL;
    __mutex_init(&wbuf->io_mutex, "&wbuf->io_mutex", nullptr);
    spin_lock_init(&wbuf->state_lock);
    hrtimer_init(&wbuf->flush_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    wbuf->flush_timer.function = wbuf_timer_callback_nolock;
    return 0;
}

void ubifs_wbuf_free(struct ubifs_wbuf *wbuf)
{
    if (!wbuf->timer_disabled && wbuf->buf)
        hrtimer_cancel(&wbuf->flush_timer);
    kfree(wbuf->buf);
    kfree(wbuf->ino_list);
    wbuf->buf = nullptr;
    wbuf->ino_list = nullptr;
}

int ubifs_wbuf_seek_nolock(struct ubifs_wbuf *wbuf, int lnum, int offs)
{
    const struct ubifs_info *c = wbuf->c;

    ubifs_assert(lnum >= 0 && lnum < c->leb_cnt && lnum != wbuf->lnum);
    ubifs_assert(offs >= 0 && offs <= c->leb_size);
    ubifs_assert(offs % c->min_io_size == 0 && !(offs & 7));
    ubifs_assert(!wbuf->used_len);

    vx::spin_guard g(wbuf->state_lock);
    wbuf->lnum = lnum;
    wbuf->offs = offs;
    wbuf->unit_len = unit_len_at(c, offs);
    wbuf->avail_len = wbuf->unit_len;
    wbuf->used_len = 0;
    return 0;
}

static void wbuf_check(const struct ubifs_wbuf *wbuf)
{
    const struct ubifs_info *c = wbuf->c;
    ubifs_assert(wbuf->lnum >= 0 && wbuf->lnum < c->leb_cnt && wbuf->offs >= 0);
    ubifs_assert(wbuf->offs % c->min_io_size == 0 && !(wbuf->offs & 7) && wbuf->offs <= c->leb_size);
    ubifs_assert(wbuf->unit_len >= c->min_io_size && wbuf->unit_len <= c->max_write_size);
    ubifs_assert(wbuf->unit_len % c->min_io_size == 0);
    ubifs_assert(!c->ro_medium && !c->ro_mounted && !c->space_fixup);
    if (c->leb_size - wbuf->offs >= c->max_write_size)
        ubifs_assert(!((wbuf->offs + wbuf->unit_len) % c->max_write_size));
}

int ubifs_wbuf_write_nolock(struct ubifs_wbuf *wbuf, void *buf, int len)
{
    struct ubifs_info *c = wbuf->c;
    int err, n, written = 0, aligned_len = UBIFS_ALIGN(len, 8);
    const u8 *src = static_cast<const u8 *>(buf);

    ubifs_assert(len > 0);
    ubifs_assert(wbuf->avail_len > 0 && wbuf->avail_len <= wbuf->unit_len);
    ubifs_assert(mutex_is_locked(&wbuf->io_mutex));
    wbuf_check(wbuf);

    if (c->leb_size - wbuf->offs - wbuf->used_len < aligned_len) {
        err = -ENOSPC;
        goto out;
    }
    cancel_wbuf_timer_nolock(wbuf);
    if (c->ro_error)
        return -EROFS;

    if (aligned_len <= wbuf->avail_len) {
        /* Fits in the current unit. */
        memcpy(static_cast<u8 *>(wbuf->buf) + wbuf->used_len, src, len);
        if (aligned_len == wbuf->avail_len) {
            err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->unit_len);
            if (err)
                goto out;
            vx::spin_guard g(wbuf->state_lock);
            wbuf->offs += wbuf->unit_len;
            wbuf->unit_len = min_t(int, c->max_write_size, c->leb_size - wbuf->offs);
            wbuf->avail_len = wbuf->unit_len;
            wbuf->used_len = 0;
            wbuf->ino_count = 0;
        } else {
            vx::spin_guard g(wbuf->state_lock);
            wbuf->avail_len -= aligned_len;
            wbuf->used_len += aligned_len;
        }
        goto exit;
    }

    if (wbuf->used_len) {
        /* Complete the unit from the input and write it. */
        memcpy(static_cast<u8 *>(wbuf->buf) + wbuf->used_len, src, wbuf->avail_len);
        err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, wbuf->unit_len);
        if (err)
            goto out;
        {
            /* Readers without io_mutex see the position change whole. */
            vx::spin_guard g(wbuf->state_lock);
            wbuf->offs += wbuf->unit_len;
        }
        len -= wbuf->avail_len;
        aligned_len -= wbuf->avail_len;
        written += wbuf->avail_len;
    } else if (wbuf->offs & (c->max_write_size - 1)) {
        /* Empty but off a max_write_size boundary: write up to it straight
         * from the input. */
        err = ubifs_leb_write(c, wbuf->lnum, src, wbuf->offs, wbuf->unit_len);
        if (err)
            goto out;
        {
            vx::spin_guard g(wbuf->state_lock);
            wbuf->offs += wbuf->unit_len;
        }
        len -= wbuf->unit_len;
        aligned_len -= wbuf->unit_len;
        written += wbuf->unit_len;
    }

    /* Whole max_write_size blocks go out without copying. */
    n = (aligned_len >> c->max_write_shift) << c->max_write_shift;
    if (n) {
        err = ubifs_leb_write(c, wbuf->lnum, src + written, wbuf->offs, n);
        if (err)
            goto out;
        {
            vx::spin_guard g(wbuf->state_lock);
            wbuf->offs += n;
        }
        aligned_len -= n;
        len -= n;
        written += n;
    }

    {
        vx::spin_guard g(wbuf->state_lock);
        if (aligned_len)
            memcpy(wbuf->buf, src + written, len);
        wbuf->unit_len = min_t(int, c->max_write_size, c->leb_size - wbuf->offs);
        wbuf->avail_len = wbuf->unit_len - aligned_len;
        wbuf->used_len = aligned_len;
        wbuf->ino_count = 0;
    }

exit:
    if (wbuf->on_flush) {
        err = wbuf->on_flush(c, wbuf->lnum, c->leb_size - wbuf->offs - wbuf->used_len, 0);
        if (err)
            goto out;
    }
    if (wbuf->used_len)
        new_wbuf_timer_nolock(wbuf);
    return 0;

out:
    ubifs_err(c, "cannot write %d bytes to LEB %d:%d, error %d", len, wbuf->lnum, wbuf->offs, err);
    ubifs_dump_node(c, buf, len);
    dump_stack();
    ubifs_dump_leb(c, wbuf->lnum);
    return err;
}

int ubifs_wbuf_sync_nolock(struct ubifs_wbuf *wbuf)
{
    struct ubifs_info *c = wbuf->c;
    int err, sync_len, dirt;

    cancel_wbuf_timer_nolock(wbuf);
    if (!wbuf->used_len || wbuf->lnum == -1)
        return 0;
    ubifs_assert(wbuf->avail_len > 0 && wbuf->avail_len <= wbuf->unit_len);
    wbuf_check(wbuf);
    if (c->ro_error)
        return -EROFS;

    sync_len = UBIFS_ALIGN(wbuf->used_len, c->min_io_size);
    dirt = sync_len - wbuf->used_len;
    if (dirt)
        ubifs_pad(c, static_cast<u8 *>(wbuf->buf) + wbuf->used_len, dirt);
    err = ubifs_leb_write(c, wbuf->lnum, wbuf->buf, wbuf->offs, sync_len);
    if (err)
        return err;
    {
        vx::spin_guard g(wbuf->state_lock);
        wbuf->offs += sync_len;
        /* A flush may leave offs off a max_write_size boundary; the next
         * unit then only runs up to it. */
        wbuf->unit_len = unit_len_at(c, wbuf->offs);
        wbuf->avail_len = wbuf->unit_len;
        wbuf->used_len = 0;
        wbuf->ino_count = 0;
    }
    if (wbuf->on_flush)
        return wbuf->on_flush(c, wbuf->lnum, c->leb_size - wbuf->offs, dirt);
    return 0;
}

void ubifs_wbuf_add_ino_nolock(struct ubifs_wbuf *wbuf, ino_t inum)
{
    if (!wbuf->buf)
        return;
    vx::spin_guard g(wbuf->state_lock);
    if (wbuf->used_len)
        wbuf->ino_list[wbuf->ino_count++] = inum;
}

int wbuf_has_ino(struct ubifs_wbuf *wbuf, ino_t inum)
{
    vx::spin_guard g(wbuf->state_lock);
    for (int i = 0; i < wbuf->ino_count; i++)
        if (inum == wbuf->ino_list[i])
            return 1;
    return 0;
}

int ubifs_sync_wbufs_by_inode(struct ubifs_info *c, struct inode *inode)
{
    /* The garbage-collection head only holds copies of nodes that live
     * elsewhere: it is skipped. */
    for (int i = 0; i < c->jhead_cnt; i++) {
        struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
        if (i == GCHD || !wbuf_has_ino(wbuf, inode->i_ino))
            continue;
        int err = 0;
        {
            vx::mutex_guard g(wbuf->io_mutex);
            if (wbuf_has_ino(wbuf, inode->i_ino))
                err = ubifs_wbuf_sync_nolock(wbuf);
        }
        if (err) {
            ubifs_ro_mode(c, err);
            return err;
        }
    }
    return 0;
}

int ubifs_bg_wbufs_sync(struct ubifs_info *c)
{
    int err = 0;

    ubifs_assert(!c->ro_medium && !c->ro_mounted);
    if (!READ_ONCE(c->wbufs_need_sync))
        return 0;
    WRITE_ONCE(c->wbufs_need_sync, 0);
    if (c->ro_error) {
        err = -EROFS;
        goto out_timers;
    }
    for (int i = 0; i < c->jhead_cnt; i++) {
        struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
        cond_resched();
        /* A writer holding the buffer will see to it. */
        if (mutex_is_locked(&wbuf->io_mutex))
            continue;
        {
            vx::mutex_guard g(wbuf->io_mutex);
            if (!READ_ONCE(wbuf->flush_due))
                continue;
            err = ubifs_wbuf_sync_nolock(wbuf);
        }
        if (err) {
            ubifs_err(c, "cannot sync write-buffer, error %d", err);
            ubifs_ro_mode(c, err);
            goto out_timers;
        }
    }
    return 0;

out_timers:
    for (int i = 0; i < c->jhead_cnt; i++) {
        struct ubifs_wbuf *wbuf = &c->jheads[i].wbuf;
        vx::mutex_guard g(wbuf->io_mutex);
        cancel_wbuf_timer_nolock(wbuf);
    }
    return err;
}
}
