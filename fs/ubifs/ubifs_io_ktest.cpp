/* UBIFS node writing and write-buffers on a scratch volume of ubi0 (only
 * where the flash carries UBI, as in the image test). */
#include "ubifs_test.h"

#include <vexlo/crc32.h>
#include <vexlo/cred.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

namespace {

constexpr int SCRATCH_LEBS = 8;

/* A mount record over a fresh scratch volume, as far as the flash access
 * needs one. */
struct scratch {
    struct ubifs_info *c = nullptr;
    struct super_block *sb = nullptr;
    struct ubifs_jhead jheads[3];
    bool ok = false;

    explicit scratch(int max_write_size)
    {
        if (!ubifs_test::ubi0_attached())
            return;
        int vol_id = ubifs_test::make_scratch_volume("wbuf_scratch", SCRATCH_LEBS);
        if (vol_id < 0)
            return;
        struct ubi_volume_desc *d = ubi_open_volume(0, vol_id, UBI_EXCLUSIVE);
        if (IS_ERR(d))
            return;
        c = static_cast<struct ubifs_info *>(kzalloc(sizeof(*c), GFP_KERNEL));
        sb = static_cast<struct super_block *>(kzalloc(sizeof(*sb), GFP_KERNEL));
        c->ubi = d;
        c->vfs_sb = sb;
        ubi_get_volume_info(d, &c->vi);
        ubi_get_device_info(0, &c->di);
        c->leb_size = c->vi.usable_leb_size;
        c->leb_cnt = c->vi.size_lebs;
        c->leb_start = c->di.data_offset;
        c->min_io_size = c->di.min_io_size;
        c->max_write_size = max_write_size;
        c->max_write_shift = __builtin_ctz(static_cast<unsigned>(max_write_size));
        spin_lock_init(&c->counter_lock);
        ubifs_init_node_ranges(c);
        c->jhead_cnt = 3;
        c->jheads = jheads;
        for (int i = 0; i < 3; i++) {
            if (ubifs_wbuf_init(c, &jheads[i].wbuf))
                return;
            jheads[i].wbuf.jhead = i;
            INIT_LIST_HEAD(&jheads[i].buds_list);
        }
        jheads[GCHD].wbuf.timer_disabled = 1;
        ok = true;
    }
    ~scratch()
    {
        if (!c)
            return;
        for (auto &j : jheads)
            ubifs_wbuf_free(&j.wbuf);
        ubifs_test::remove_scratch_volume(c->ubi);
        kfree(sb);
        kfree(c);
    }
};

/* A truncation node for inode inum: the simplest fixed-length node. */
void make_trun(struct ubifs_trun_node *n, u32 inum)
{
    memset(n, 0, sizeof(*n));
    n->ch.node_type = UBIFS_TRUN_NODE;
    n->inum = inum;
    n->old_size = 100 + inum;
}

/* A data node of len bytes (header included) for inode inum. */
void make_data(struct ubifs_data_node *n, int len, u32 inum)
{
    memset(n, 0, len);
    n->ch.node_type = UBIFS_DATA_NODE;
    data_key_init(reinterpret_cast<union ubifs_key *>(n->key), inum, 0);
    n->size = static_cast<u32>(len - UBIFS_DATA_NODE_SZ);
    for (int i = 0; i < len - UBIFS_DATA_NODE_SZ; i++)
        n->data[i] = static_cast<u8>(i * 7 + inum);
}

}  // namespace

/* Padding: nothing, filler bytes, or a padding node with zeros behind. */
KTEST(ubifs, pad)
{
    static const struct { int pad; bool node; } cases[] = {{0, false}, {8, false}, {24, false},
                                                           {32, true}, {2008, true}};
    u8 buf[2048 + 8];
    struct ubifs_info c;
    memset(&c, 0, sizeof(c));
    for (const auto &k : cases) {
        memset(buf, 0x5A, sizeof(buf));
        ubifs_pad(&c, buf, k.pad);
        KT_EXPECT_EQ(t, buf[k.pad], 0x5A);
        if (!k.node) {
            for (int i = 0; i < k.pad; i++)
                KT_EXPECT_EQ(t, buf[i], UBIFS_PADDING_BYTE);
            continue;
        }
        const auto *p = reinterpret_cast<const struct ubifs_pad_node *>(buf);
        KT_EXPECT_EQ(t, p->ch.magic, UBIFS_NODE_MAGIC);
        KT_EXPECT_EQ(t, p->ch.node_type, UBIFS_PAD_NODE);
        KT_EXPECT_EQ(t, p->ch.len, 28u);
        KT_EXPECT_EQ(t, p->ch.sqnum, 0u);
        KT_EXPECT_EQ(t, p->pad_len, static_cast<u32>(k.pad - 28));
        KT_EXPECT_EQ(t, p->ch.crc, crc32_le(~0u, buf + 8, 20));
        int nonzero = 0;
        for (int i = 28; i < k.pad; i++)
            nonzero += buf[i] != 0;
        KT_EXPECT_EQ(t, nonzero, 0);
    }
}

/* Appends, flushes and reads through a write-buffer whose write unit is
 * four pages, so units, direct writes and flush padding all show. */
KTEST(ubifs, wbuf_units_and_flush)
{
    scratch s(8192);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    struct ubifs_wbuf *wbuf = &s.jheads[BASEHD].wbuf;
    u8 *big = static_cast<u8 *>(vmalloc(c->leb_size));
    u8 *rd = static_cast<u8 *>(vmalloc(c->leb_size));
    struct ubifs_trun_node trun, back;
    vx::mutex_guard g(wbuf->io_mutex);

    /* 40 bytes of nodes in the buffer; the flush writes one page: the
     * nodes, a 28-byte padding node and zeros. */
    KT_EXPECT_EQ(t, ubifs_wbuf_seek_nolock(wbuf, 0, 0), 0);
    KT_EXPECT_EQ(t, wbuf->unit_len, 8192);
    u8 node40[40];
    for (int i = 0; i < 40; i++)
        node40[i] = static_cast<u8>(i + 1);
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(wbuf, node40, 40), 0);
    KT_EXPECT_EQ(t, wbuf->used_len, 40);
    KT_EXPECT_EQ(t, wbuf->avail_len, 8192 - 40);
    KT_EXPECT_TRUE(t, hrtimer_active(&wbuf->flush_timer));
    KT_EXPECT_EQ(t, ubifs_wbuf_sync_nolock(wbuf), 0);
    KT_EXPECT_TRUE(t, !hrtimer_active(&wbuf->flush_timer));
    KT_EXPECT_EQ(t, wbuf->offs, 2048);
    KT_EXPECT_EQ(t, wbuf->unit_len, 6144); /* up to the next unit boundary */
    KT_EXPECT_EQ(t, ubifs_leb_read(c, 0, rd, 0, 2048, 0), 0);
    KT_EXPECT_MEMEQ(t, rd, node40, 40);
    const auto *pad = reinterpret_cast<const struct ubifs_pad_node *>(rd + 40);
    KT_EXPECT_EQ(t, pad->ch.node_type, UBIFS_PAD_NODE);
    KT_EXPECT_EQ(t, pad->pad_len, 2048u - 40 - 28);
    KT_EXPECT_EQ(t, rd[68], 0);
    KT_EXPECT_EQ(t, rd[2047], 0);

    /* An empty buffer off a unit boundary: 12000 bytes write the first
     * 6144 straight from the input, the rest stays buffered. */
    for (int i = 0; i < 12000; i++)
        big[i] = static_cast<u8>(i * 13);
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(wbuf, big, 12000), 0);
    KT_EXPECT_EQ(t, wbuf->offs, 8192);
    KT_EXPECT_EQ(t, wbuf->used_len, 12000 - 6144);
    KT_EXPECT_EQ(t, wbuf->avail_len, 8192 - (12000 - 6144));
    KT_EXPECT_EQ(t, ubifs_leb_read(c, 0, rd, 2048, 6144, 0), 0);
    KT_EXPECT_MEMEQ(t, rd, big, 6144);

    /* A data node that fills the unit and runs on: its head reaches the
     * flash with the unit, its tail stays in the buffer; reading it joins
     * both. */
    int dlen = 2000 + wbuf->avail_len - 1000;
    auto *dn = reinterpret_cast<struct ubifs_data_node *>(big);
    dlen = min_t(int, dlen, UBIFS_MAX_DATA_NODE_SZ);
    int head = wbuf->avail_len;
    int at = wbuf->offs + wbuf->used_len;
    make_data(dn, dlen, 9);
    ubifs_prepare_node(c, dn, dlen, 0);
    KT_EXPECT_TRUE(t, head < dlen);
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(wbuf, dn, dlen), 0);
    KT_EXPECT_EQ(t, wbuf->offs, 16384);
    KT_EXPECT_EQ(t, wbuf->used_len, UBIFS_ALIGN(dlen - head, 8));
    memset(rd, 0, dlen);
    KT_EXPECT_EQ(t, ubifs_read_node_wbuf(wbuf, rd, UBIFS_DATA_NODE, dlen, 0, at), 0);
    KT_EXPECT_MEMEQ(t, rd, dn, dlen);

    /* Exactly the space left in the unit: written at once, nothing
     * buffered, no timer. */
    int fill = wbuf->avail_len;
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(wbuf, big, fill), 0);
    KT_EXPECT_EQ(t, wbuf->used_len, 0);
    KT_EXPECT_EQ(t, wbuf->offs, 24576);
    KT_EXPECT_TRUE(t, !hrtimer_active(&wbuf->flush_timer));

    /* More than the rest of the LEB: -ENOSPC, nothing written. */
    int rest = c->leb_size - wbuf->offs;
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(wbuf, big, rest + 8), -ENOSPC);
    KT_EXPECT_EQ(t, wbuf->offs, 24576);
    KT_EXPECT_EQ(t, ubifs_leb_read(c, 0, rd, 24576, 2048, 0), 0);
    KT_EXPECT_EQ(t, rd[0], 0xFF);
    KT_EXPECT_EQ(t, rd[2047], 0xFF);

    /* A single node through the buffer, then read from flash. */
    make_trun(&trun, 11);
    ubifs_prepare_node(c, &trun, UBIFS_TRUN_NODE_SZ, 0);
    KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(wbuf, &trun, UBIFS_TRUN_NODE_SZ), 0);
    KT_EXPECT_EQ(t, ubifs_read_node_wbuf(wbuf, &back, UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ, 0, 24576), 0);
    KT_EXPECT_MEMEQ(t, &back, &trun, UBIFS_TRUN_NODE_SZ);
    KT_EXPECT_EQ(t, ubifs_wbuf_sync_nolock(wbuf), 0);
    memset(&back, 0, sizeof(back));
    KT_EXPECT_EQ(t, ubifs_read_node(c, &back, UBIFS_TRUN_NODE, UBIFS_TRUN_NODE_SZ, 0, 24576), 0);
    KT_EXPECT_MEMEQ(t, &back, &trun, UBIFS_TRUN_NODE_SZ);
    /* A flush of 56 bytes with 2048-byte pages: 1992 bytes of padding. */
    KT_EXPECT_EQ(t, wbuf->offs, 24576 + 2048);
    vfree(big);
    vfree(rd);
}

/* Node writing outside the buffers, sequence numbers, the data-CRC option,
 * and the switch to read-only mode. */
KTEST(ubifs, write_node_and_ro_mode)
{
    scratch s(2048);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    u8 *buf = static_cast<u8 *>(kmalloc(8192, GFP_KERNEL));
    auto *dn = reinterpret_cast<struct ubifs_data_node *>(buf);

    /* Sequence numbers rise; a node written alone is padded to the page. */
    c->last_sqnum = 41;
    make_data(dn, 100, 3);
    KT_EXPECT_EQ(t, ubifs_write_node(c, dn, 100, 1, 0), 0);
    KT_EXPECT_EQ(t, dn->ch.sqnum, 42u);
    KT_EXPECT_EQ(t, next_sqnum(c), 43u);
    memset(buf, 0, 8192);
    KT_EXPECT_EQ(t, ubifs_read_node(c, buf, UBIFS_DATA_NODE, 100, 1, 0), 0);
    KT_EXPECT_EQ(t, ubifs_leb_read(c, 1, buf, 0, 2048, 0), 0);
    KT_EXPECT_EQ(t, reinterpret_cast<struct ubifs_pad_node *>(buf + 104)->pad_len, 2048u - 104 - 28);

    /* A data node with a bad CRC at 1:2048. */
    make_data(dn, 100, 4);
    ubifs_prepare_node(c, dn, 100, 1);
    dn->ch.crc ^= 1;
    KT_EXPECT_EQ(t, ubifs_leb_write(c, 1, dn, 2048, 2048), 0);
    static const struct { bool nochk, mounting, ro; int want; } cases[] = {
        {false, false, false, -EUCLEAN}, /* checked by default */
        {true, false, false, 0},         /* skipped with the option */
        {true, true, false, -EUCLEAN},   /* never while mounting */
        {true, false, true, -EUCLEAN},   /* read-only mode turns the option off */
    };
    for (const auto &k : cases) {
        c->no_chk_data_crc = k.nochk;
        c->is_mounting = k.mounting;
        if (k.ro)
            ubifs_ro_mode(c, -EIO);
        KT_EXPECT_EQ(t, ubifs_read_node(c, buf, UBIFS_DATA_NODE, 100, 1, 2048), k.want);
    }
    c->is_mounting = 0;

    /* Read-only after an error: every change is refused, the state stays. */
    KT_EXPECT_TRUE(t, c->ro_error && (s.sb->s_flags & MS_RDONLY));
    KT_EXPECT_EQ(t, ubifs_leb_write(c, 1, buf, 4096, 2048), -EROFS);
    KT_EXPECT_EQ(t, ubifs_leb_unmap(c, 1), -EROFS);
    KT_EXPECT_EQ(t, ubifs_write_node(c, dn, 100, 1, 4096), -EROFS);
    c->ro_error = 0;
    s.sb->s_flags = 0;

    /* Sequence numbers near the end of their range switch to read-only. */
    c->last_sqnum = 0xFFFFFFFFFF000000ULL - 1;
    KT_EXPECT_EQ(t, next_sqnum(c), 0xFFFFFFFFFF000000ULL);
    KT_EXPECT_TRUE(t, c->ro_error);
    kfree(buf);
}

/* The inode lists of the buffers: fsync of an inode flushes the heads
 * holding its nodes, except the garbage-collection head. */
KTEST(ubifs, wbuf_sync_by_inode)
{
    scratch s(2048);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    struct ubifs_trun_node n;
    for (int i = 0; i < 3; i++) {
        struct ubifs_wbuf *w = &s.jheads[i].wbuf;
        vx::mutex_guard g(w->io_mutex);
        KT_EXPECT_EQ(t, ubifs_wbuf_seek_nolock(w, i, 0), 0);
        make_trun(&n, 5);
        ubifs_prepare_node(c, &n, sizeof(n), 0);
        KT_EXPECT_EQ(t, ubifs_wbuf_write_nolock(w, &n, sizeof(n)), 0);
        ubifs_wbuf_add_ino_nolock(w, i == DATAHD ? 6 : 5);
    }
    struct inode ino;
    memset(&ino, 0, sizeof(ino));
    ino.i_ino = 5;
    KT_EXPECT_EQ(t, wbuf_has_ino(&s.jheads[GCHD].wbuf, 5), 1);
    KT_EXPECT_EQ(t, ubifs_sync_wbufs_by_inode(c, &ino), 0);
    KT_EXPECT_EQ(t, s.jheads[GCHD].wbuf.used_len, 56); /* left alone */
    KT_EXPECT_EQ(t, s.jheads[BASEHD].wbuf.used_len, 0);
    KT_EXPECT_EQ(t, s.jheads[DATAHD].wbuf.used_len, 56);
    KT_EXPECT_EQ(t, wbuf_has_ino(&s.jheads[BASEHD].wbuf, 5), 0);

    /* The background flush takes only the buffers whose timer fired. */
    s.jheads[DATAHD].wbuf.flush_due = 1;
    c->wbufs_need_sync = 1;
    KT_EXPECT_EQ(t, ubifs_bg_wbufs_sync(c), 0);
    KT_EXPECT_EQ(t, s.jheads[DATAHD].wbuf.used_len, 0);
    KT_EXPECT_EQ(t, s.jheads[GCHD].wbuf.used_len, 56);
    KT_EXPECT_EQ(t, c->wbufs_need_sync, 0);
}

namespace {

/* A mount record with 64 LEBs of 126976 bytes, fan-out 8, an almost empty
 * main area: enough for budgeting, no flash behind it. */
void budget_mount(struct ubifs_info *c)
{
    memset(c, 0, sizeof(*c));
    spin_lock_init(&c->space_lock);
    c->leb_size = 126976;
    c->min_io_size = 2048;
    c->main_lebs = 50;
    c->main_bytes = static_cast<long long>(c->main_lebs) * c->leb_size;
    c->jhead_cnt = 3;
    c->fanout = 8;
    c->max_idx_node_sz = UBIFS_ALIGN(UBIFS_IDX_NODE_SZ + (UBIFS_BRANCH_SZ + 8) * 8, 8);
    c->idx_leb_size = c->leb_size - c->max_idx_node_sz;
    c->dark_wm = UBIFS_ALIGN(UBIFS_MAX_INO_NODE_SZ, c->min_io_size);
    c->leb_overhead = c->leb_size % UBIFS_MAX_DATA_NODE_SZ;
    c->budg.page_budget = UBIFS_MAX_DATA_NODE_SZ;
    c->budg.inode_budget = UBIFS_INO_NODE_SZ;
    c->budg.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
    c->lp_stats.empty_lebs = 45;
    c->lp_stats.idx_lebs = 1;
    c->lp_stats.total_used = 4 * c->leb_size;
    c->budg.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
}

long long outstanding(const struct ubifs_info *c)
{
    return c->budg.budg_idx_growth + c->budg.budg_data_growth + c->budg.budg_dd_growth;
}

}  // namespace

/* What each kind of change is charged, and that releasing gives it back. */
KTEST(ubifs, budget_growths)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(kmalloc(sizeof(*c), GFP_KERNEL));
    budget_mount(c);
    KT_EXPECT_EQ(t, c->max_idx_node_sz, 192);
    KT_EXPECT_EQ(t, c->budg.min_idx_lebs, 2); /* never less, even for no index */

    struct row {
        unsigned new_page, dirtied_page, new_dent, mod_dent, new_ino, new_ino_d, dirtied_ino, dirtied_ino_d;
        int idx, data, dd;
    };
    static const row rows[] = {
        {0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4 * 160}, /* a power of two of inode budgets */
        {0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 8 * 160},
        {1, 0, 0, 0, 0, 0, 0, 0, 192, 4144, 0},
        {0, 0, 1, 0, 1, 16, 0, 0, 2 * 192, 160 + 312 + 16, 0},
        {0, 1, 0, 1, 0, 0, 1, 8, 0, 0, 4144 + 312 + 160 + 8},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, /* nothing: no charge at all */
    };
    for (const row &r : rows) {
        struct ubifs_budget_req req;
        memset(&req, 0, sizeof(req));
        req.new_page = r.new_page, req.dirtied_page = r.dirtied_page, req.new_dent = r.new_dent;
        req.mod_dent = r.mod_dent, req.new_ino = r.new_ino, req.new_ino_d = r.new_ino_d;
        req.dirtied_ino = r.dirtied_ino, req.dirtied_ino_d = r.dirtied_ino_d;
        long long uncommitted = c->budg.uncommitted_idx;
        KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), 0);
        KT_EXPECT_EQ(t, req.idx_growth, r.idx);
        KT_EXPECT_EQ(t, req.data_growth, r.data);
        KT_EXPECT_EQ(t, req.dd_growth, r.dd);
        KT_EXPECT_EQ(t, outstanding(c), static_cast<long long>(r.idx + r.data + r.dd));
        ubifs_release_budget(c, &req);
        KT_EXPECT_EQ(t, outstanding(c), 0);
        /* Released index growth waits for the commit. */
        KT_EXPECT_EQ(t, c->budg.uncommitted_idx, uncommitted + r.idx);
    }

    /* A new page found on the flash: same data total, one index node less. */
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.new_page = 1;
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), 0);
    ubifs_convert_page_budget(c);
    KT_EXPECT_EQ(t, c->budg.budg_idx_growth, 0);
    KT_EXPECT_EQ(t, c->budg.budg_data_growth + c->budg.budg_dd_growth, 4144);
    KT_EXPECT_EQ(t, c->budg.budg_dd_growth, 4144);
    memset(&req, 0, sizeof(req));
    req.dd_growth = c->budg.page_budget;
    ubifs_release_budget(c, &req);
    KT_EXPECT_EQ(t, outstanding(c), 0);

    /* The reported space: fan-out 8 gives an effective fan-out of 4, a
     * fan-out of 3 or less an effective 2. */
    KT_EXPECT_EQ(t, ubifs_reported_space(c, 4144 + 192), 4096);
    c->fanout = 3;
    KT_EXPECT_EQ(t, ubifs_reported_space(c, 4144 + 576), 4096);
    kfree(c);
}

/* Running out: the full check, the reserved pool and the no-space flags. */
KTEST(ubifs, budget_nospace)
{
    struct ubifs_info *c = static_cast<struct ubifs_info *>(kmalloc(sizeof(*c), GFP_KERNEL));
    budget_mount(c);
    struct ubifs_budget_req req;
    memset(&req, 0, sizeof(req));
    req.new_page = 1;
    req.no_writeback = 1;

    /* Nearly everything used: fails, and the totals are as before. */
    long long used = c->lp_stats.total_used;
    c->lp_stats.total_used = c->main_bytes - 6 * c->leb_size;
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), -ENOSPC);
    KT_EXPECT_EQ(t, outstanding(c), 0);
    c->lp_stats.total_used = used;
    KT_EXPECT_TRUE(t, ubifs_get_free_space(c) > 0);

    /* The reserved pool covers all space: an ordinary user is refused,
     * the pool's owner is not. */
    c->rp_size = c->main_bytes;
    c->rp_uid = 1000;
    struct cred *cred = prepare_creds();
    cred->fsuid = 1001;
    cred->cap_effective = __cap_empty_set;
    const struct cred *old = override_creds(cred);
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), -ENOSPC);
    cred->fsuid = 1000;
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), 0);
    ubifs_release_budget(c, &req);
    revert_creds(old);
    put_cred(cred);
    c->rp_size = 0;

    /* With the flags set requests fail at once; any release clears them. */
    c->budg.nospace = c->budg.nospace_rp = 1;
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), -ENOSPC);
    struct ubifs_budget_req small;
    memset(&small, 0, sizeof(small));
    small.dd_growth = 160;
    c->budg.budg_dd_growth = 160;
    ubifs_release_budget(c, &small);
    KT_EXPECT_EQ(t, c->budg.nospace, 0u);
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), 0);
    ubifs_release_budget(c, &req);

    /* The index reserve: no empty LEB to grow the index into. */
    c->lp_stats.empty_lebs = 0;
    c->budg.old_idx_sz = 3ULL * c->idx_leb_size;
    KT_EXPECT_EQ(t, ubifs_budget_space(c, &req), -ENOSPC);
    kfree(c);
}

namespace {

/* The inode numbers of the orphan nodes in LEB lnum, in order; the commit
 * number of the last node in *cmt. */
int read_orphans(struct ubifs_info *c, int lnum, u64 *inos, int max, u64 *cmt)
{
    void *buf = vmalloc(c->leb_size);
    struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, buf, 0);
    int n = 0;
    if (IS_ERR(sleb)) {
        vfree(buf);
        return static_cast<int>(PTR_ERR(sleb));
    }
    struct ubifs_scan_node *snod;
    list_for_each_entry(snod, &sleb->nodes, list) {
        auto *o = static_cast<struct ubifs_orph_node *>(snod->node);
        for (int i = 0; i < static_cast<int>((o->ch.len - UBIFS_ORPH_NODE_SZ) / 8) && n < max; i++)
            inos[n++] = o->inos[i];
        *cmt = o->cmt_no;
    }
    ubifs_scan_destroy(sleb);
    vfree(buf);
    return n;
}

}  // namespace

/* Orphans through two commits, a consolidation of the area, and their
 * deletion from the index at an unclean mount. */
KTEST(ubifs, orphans)
{
    scratch s(2048);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    u64 inos[32], cmt = 0;
    ubifs_orphans_init(c);
    c->orph_first = 1;
    c->orph_last = 2;
    c->orph_lebs = 2;
    c->cmt_no = 7;
    KT_EXPECT_EQ(t, ubifs_mount_orphans(c, 0, 0), 0);
    /* Half of what two LEBs hold. */
    KT_EXPECT_EQ(t, c->orphan_limit, (c->leb_size - 32) / 8);

    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 11), 0);
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 12), 0);
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 13), 0);
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 12), 0); /* "orphaned twice": one record */
    KT_EXPECT_EQ(t, c->total_orphans, 3);
    ubifs_delete_orphan(c, 13);
    KT_EXPECT_EQ(t, c->new_orphans, 2);
    int limit = c->orphan_limit;
    c->orphan_limit = 2;
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, 14), -ENFILE);
    c->orphan_limit = limit;

    /* Deleted while the commit writes it: freed at the commit's end. */
    KT_EXPECT_EQ(t, ubifs_orphan_start_commit(c), 0);
    KT_EXPECT_EQ(t, c->committing_orphans, 2);
    ubifs_delete_orphan(c, 11);
    ubifs_delete_orphan(c, 11);
    KT_EXPECT_EQ(t, c->total_orphans, 2);
    KT_EXPECT_EQ(t, ubifs_orphan_end_commit(c), 0);
    KT_EXPECT_EQ(t, c->total_orphans, 1);
    KT_EXPECT_EQ(t, read_orphans(c, 1, inos, 32, &cmt), 2);
    KT_EXPECT_EQ(t, inos[0], 11u);
    KT_EXPECT_EQ(t, inos[1], 12u);
    KT_EXPECT_EQ(t, cmt, 7u | (1ULL << 63));

    /* Too little room after the head: everything committed is rewritten
     * from the first LEB and the rest of the area unmapped. */
    c->orphan_head_lnum = 2;
    c->orphan_head_offs = c->leb_size - 64;
    for (u32 i = 0; i < 6; i++)
        KT_EXPECT_EQ(t, ubifs_add_orphan(c, 20 + i), 0);
    c->cmt_no = 8;
    KT_EXPECT_EQ(t, ubifs_orphan_start_commit(c), 0);
    KT_EXPECT_EQ(t, ubifs_orphan_end_commit(c), 0);
    KT_EXPECT_EQ(t, c->orphan_head_lnum, 1);
    KT_EXPECT_EQ(t, read_orphans(c, 1, inos, 32, &cmt), 7);
    KT_EXPECT_EQ(t, inos[0], 12u);
    KT_EXPECT_EQ(t, inos[6], 25u);
    KT_EXPECT_EQ(t, cmt, 8u | (1ULL << 63));
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, 2), 0);

    /* An unclean mount deletes the listed inodes from the index. */
    c->fanout = 4;
    c->max_znode_sz = sizeof(struct ubifs_znode) + 4 * sizeof(struct ubifs_zbranch);
    mutex_init(&c->tnc_mutex);
    c->old_idx = RB_ROOT;
    auto *root = static_cast<struct ubifs_znode *>(kzalloc(c->max_znode_sz, GFP_KERNEL));
    __set_bit(ZNODE_DIRTY, &root->flags);
    root->child_cnt = 3;
    ino_key_init(&root->zbranch[0].key, 5);
    ino_key_init(&root->zbranch[1].key, 12);
    data_key_init(&root->zbranch[2].key, 12, 3);
    c->zroot.znode = root;
    c->dirty_zn_cnt = 1;
    ubifs_free_orphans(c);
    c->no_orphans = 0;
    c->cmt_no = 0;
    KT_EXPECT_EQ(t, ubifs_mount_orphans(c, 1, 0), 0);
    KT_EXPECT_EQ(t, c->zroot.znode->child_cnt, 1);
    KT_EXPECT_EQ(t, c->cmt_no, 8u);
    KT_EXPECT_EQ(t, c->total_orphans, 7);
    /* They are dead records that the next commit frees. */
    KT_EXPECT_EQ(t, ubifs_orphan_start_commit(c), 0);
    KT_EXPECT_EQ(t, ubifs_orphan_end_commit(c), 0);
    KT_EXPECT_EQ(t, c->total_orphans, 0);
    ubifs_free_orphans(c);
    ubifs_tnc_close(c);
    destroy_old_idx(c);
    kfree(c->bottom_up_buf);
}

/* Buds entering the log, the log and journal limits, and the log's part of
 * a commit: the commit-start group, retired buds, the master node and the
 * unmapping of the old log. */
KTEST(ubifs, log_and_buds)
{
    scratch s(2048);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    struct ubifs_ref_node ref;
    ubifs_log_init(c);
    c->log_lebs = 3;
    c->log_last = UBIFS_LOG_LNUM + 2;
    c->log_bytes = 3LL * c->leb_size;
    c->ref_node_alsz = UBIFS_ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
    c->max_bud_bytes = 2LL * c->leb_size;
    c->bg_bud_bytes = c->leb_size;
    int mst_len = UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
    c->mst_node = static_cast<struct ubifs_mst_node *>(kzalloc(mst_len, GFP_KERNEL));
    c->mst_node->ch.node_type = UBIFS_MST_NODE;
    c->mst_offs = -mst_len;

    /* A bud from the start of its LEB; its reference at the log head. */
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, BASEHD, 6, 0), 0);
    KT_EXPECT_EQ(t, ubifs_read_node(c, &ref, UBIFS_REF_NODE, UBIFS_REF_NODE_SZ, 3, 0), 0);
    KT_EXPECT_EQ(t, ref.lnum, 6u);
    KT_EXPECT_EQ(t, ref.jhead, static_cast<u32>(BASEHD));
    KT_EXPECT_EQ(t, c->log_head_offs, 2048);
    KT_EXPECT_EQ(t, c->bud_bytes, static_cast<long long>(c->leb_size));
    KT_EXPECT_TRUE(t, ubifs_get_wbuf(c, 6) == &s.jheads[BASEHD].wbuf);
    KT_EXPECT_TRUE(t, ubifs_search_bud(c, 7) == nullptr);
    KT_EXPECT_EQ(t, c->commit_state, static_cast<int>(CS_RESTING));

    /* Past the background size: a background commit is asked for and the
     * bud still goes in. */
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, DATAHD, 7, 4096), 0);
    KT_EXPECT_EQ(t, c->commit_state, static_cast<int>(CS_BG_REQUESTED));
    /* Past the journal size: a commit is required first, nothing written. */
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, GCHD, 0, 0), -EAGAIN);
    KT_EXPECT_EQ(t, c->commit_state, static_cast<int>(CS_REQUIRED));
    KT_EXPECT_EQ(t, c->log_head_offs, 4096);

    /* A reference that does not fit goes to the next log LEB. */
    c->max_bud_bytes = 10LL * c->leb_size;
    c->log_head_offs = c->leb_size - 1024;
    KT_EXPECT_EQ(t, ubifs_add_bud_to_log(c, GCHD, 0, 0), 0);
    KT_EXPECT_EQ(t, c->log_head_lnum, 4);
    KT_EXPECT_EQ(t, c->log_head_offs, 2048);
    KT_EXPECT_EQ(t, ubifs_read_node(c, &ref, UBIFS_REF_NODE, UBIFS_REF_NODE_SZ, 4, 0), 0);

    /* The commit: the base head writes in LEB 6 at 2048, the data head's
     * LEB 7 is full, the GC head has no LEB. */
    {
        vx::mutex_guard g(s.jheads[BASEHD].wbuf.io_mutex);
        KT_EXPECT_EQ(t, ubifs_wbuf_seek_nolock(&s.jheads[BASEHD].wbuf, 6, 2048), 0);
    }
    {
        vx::mutex_guard g(s.jheads[DATAHD].wbuf.io_mutex);
        KT_EXPECT_EQ(t, ubifs_wbuf_seek_nolock(&s.jheads[DATAHD].wbuf, 7, c->leb_size), 0);
    }
    c->cmt_no = 5;
    int ltail = -1;
    KT_EXPECT_EQ(t, ubifs_log_start_commit(c, &ltail), 0);
    KT_EXPECT_EQ(t, ltail, 5);
    KT_EXPECT_EQ(t, c->log_head_lnum, 5);
    KT_EXPECT_EQ(t, c->log_head_offs, 2048);
    void *buf = vmalloc(c->leb_size);
    struct ubifs_scan_leb *sleb = ubifs_scan(c, 5, 0, buf, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(sleb));
    if (!IS_ERR(sleb)) {
        KT_EXPECT_EQ(t, sleb->nodes_cnt, 2);
        auto *cs = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
        KT_EXPECT_EQ(t, cs->type, UBIFS_CS_NODE);
        KT_EXPECT_EQ(t, static_cast<struct ubifs_cs_node *>(cs->node)->cmt_no, 5u);
        auto *r = list_next_entry(cs, list);
        KT_EXPECT_EQ(t, static_cast<struct ubifs_ref_node *>(r->node)->lnum, 6u);
        KT_EXPECT_EQ(t, static_cast<struct ubifs_ref_node *>(r->node)->offs, 2048u);
        ubifs_scan_destroy(sleb);
    }
    vfree(buf);
    /* LEB 0 is retired; 6 and 7 stay with their starts moved on. */
    KT_EXPECT_TRUE(t, ubifs_search_bud(c, 0) == nullptr);
    KT_EXPECT_EQ(t, ubifs_search_bud(c, 6)->start, 2048);
    KT_EXPECT_EQ(t, ubifs_search_bud(c, 7)->start, c->leb_size);
    KT_EXPECT_EQ(t, c->commit_bud_bytes, 2048LL + (c->leb_size - 4096) + c->leb_size);

    KT_EXPECT_EQ(t, ubifs_log_end_commit(c, ltail), 0);
    KT_EXPECT_EQ(t, c->log_tail_lnum, 5);
    KT_EXPECT_EQ(t, c->bud_bytes, static_cast<long long>(c->leb_size - 2048));
    KT_EXPECT_EQ(t, c->log_reserve_bytes, c->leb_size);
    struct ubifs_mst_node *m = static_cast<struct ubifs_mst_node *>(kmalloc(UBIFS_MST_NODE_SZ, GFP_KERNEL));
    for (int lnum = UBIFS_MST_LNUM; lnum <= UBIFS_MST_LNUM + 1; lnum++) {
        KT_EXPECT_EQ(t, ubifs_read_node(c, m, UBIFS_MST_NODE, UBIFS_MST_NODE_SZ, lnum, 0), 0);
        KT_EXPECT_EQ(t, m->log_lnum, 5u);
    }
    kfree(m);

    KT_EXPECT_EQ(t, ubifs_log_post_commit(c, 3), 0);
    KT_EXPECT_TRUE(t, list_empty(&c->old_buds));
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, 3), 0);
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, 4), 0);
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, 5), 1);

    /* A full log at mount: repeated references to one bud are dropped and
     * the rest moves to the tail LEB. */
    u8 *img = static_cast<u8 *>(kzalloc(2048, GFP_KERNEL));
    static const int refs[2][3] = {{6, 7, 6}, {0, 7, -1}};
    for (int l = 0; l < 2; l++) {
        int len = 0;
        if (l == 0) {
            auto *cs = reinterpret_cast<struct ubifs_cs_node *>(img);
            cs->ch.node_type = UBIFS_CS_NODE;
            cs->cmt_no = 9;
            ubifs_prepare_node(c, cs, UBIFS_CS_NODE_SZ, 0);
            len = UBIFS_CS_NODE_SZ;
        }
        for (int i = 0; i < 3 && refs[l][i] >= 0; i++) {
            auto *r = reinterpret_cast<struct ubifs_ref_node *>(img + len);
            memset(r, 0, UBIFS_REF_NODE_SZ);
            r->ch.node_type = UBIFS_REF_NODE;
            r->lnum = static_cast<u32>(refs[l][i]);
            ubifs_prepare_node(c, r, UBIFS_REF_NODE_SZ, 0);
            len += UBIFS_REF_NODE_SZ;
        }
        ubifs_pad(c, img + len, 2048 - len);
        KT_EXPECT_EQ(t, ubifs_leb_change(c, 3 + l, img, 2048), 0);
    }
    kfree(img);
    c->log_tail_lnum = 3;
    c->log_head_lnum = 4;
    c->log_head_offs = 2048;
    KT_EXPECT_EQ(t, ubifs_consolidate_log(c), 0);
    KT_EXPECT_EQ(t, c->log_head_lnum, 3);
    KT_EXPECT_EQ(t, c->log_head_offs, 2048);
    KT_EXPECT_EQ(t, ubifs_is_mapped(c, 4), 0);
    buf = vmalloc(c->leb_size);
    sleb = ubifs_scan(c, 3, 0, buf, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(sleb));
    if (!IS_ERR(sleb)) {
        static const int want[] = {-1, 6, 7, 0};
        int i = 0;
        struct ubifs_scan_node *snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            if (i < 4 && want[i] >= 0)
                KT_EXPECT_EQ(t, static_cast<struct ubifs_ref_node *>(snod->node)->lnum, static_cast<u32>(want[i]));
            i++;
        }
        KT_EXPECT_EQ(t, i, 4);
        ubifs_scan_destroy(sleb);
    }
    vfree(buf);
    /* A log of one LEB cannot shrink. */
    c->log_head_lnum = 3;
    KT_EXPECT_EQ(t, ubifs_consolidate_log(c), -EINVAL);

    ubifs_free_buds(c);
    kfree(c->mst_node);
}

/* Power-cut emulation: once the power is cut every change fails and the
 * mount turns read-only; a cut write leaves a torn piece on the flash,
 * nothing after the write unit holding the damage. */
KTEST(ubifs, power_cut_emulation)
{
    scratch s(4096);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    KT_EXPECT_EQ(t, ubifs_debugging_init(c), 0);
    ubifs_log_init(c);
    /* One bud, in LEB 0: writes elsewhere are to non-bud LEBs, cut 1 time
     * in 20. */
    auto *bud = static_cast<struct ubifs_bud *>(kzalloc(sizeof(struct ubifs_bud), GFP_KERNEL));
    ubifs_add_bud(c, bud);
    c->log_last = 2; /* LEBs 3 and up are ordinary here */
    c->lpt_first = c->orph_first = c->ihead_lnum = -1;
    c->lpt_last = c->orph_last = -2;
    c->dbg->tst_rcvry = 1;
    c->dbg->pc_cnt = 1; /* no delay: cut at the odds of each LEB */

    /* Unmaps of a master LEB survive 19 times in 20. */
    int i, err = 0;
    for (i = 0; i < 2000 && !err; i++)
        err = ubifs_leb_unmap(c, 1);
    KT_EXPECT_EQ(t, err, -EROFS);
    KT_EXPECT_TRUE(t, c->dbg->pc_happened && c->ro_error);
    c->ro_error = 0;
    KT_EXPECT_EQ(t, ubifs_leb_map(c, 1), -EROFS);

    /* Writes of 16 KiB until one is cut. */
    u8 *buf = static_cast<u8 *>(vmalloc(16384));
    u8 *rd = static_cast<u8 *>(vmalloc(16384));
    for (int k = 0; k < 16384; k++)
        buf[k] = static_cast<u8>(k % 251); /* no 0xFF anywhere */
    int cut = 0;
    for (int round = 0; round < 400 && !cut; round++) {
        c->dbg->pc_happened = 0;
        c->ro_error = 0;
        s.sb->s_flags = 0;
        int lnum = 3 + round % 5;
        int offs = (round / 5 % 7) * 16384;
        if (offs == 0)
            (void)ubi_leb_unmap(c->ubi, lnum);
        err = ubifs_leb_write(c, lnum, buf, offs, 16384);
        if (err == -EROFS) {
            cut = 1;
            KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, lnum, reinterpret_cast<char *>(rd), offs, 16384, 0), 0);
            int first_bad = 0;
            while (first_bad < 16384 && rd[first_bad] == buf[first_bad])
                first_bad++;
            KT_EXPECT_TRUE(t, first_bad < 16384);
            int unit_end = UBIFS_ALIGN(first_bad + 1, 4096);
            int tail_ff = 1;
            for (int k = unit_end; k < 16384; k++)
                tail_ff &= rd[k] == 0xFF;
            KT_EXPECT_TRUE(t, tail_ff);
        } else {
            KT_EXPECT_EQ(t, err, 0);
        }
    }
    KT_EXPECT_TRUE(t, cut);
    vfree(buf);
    vfree(rd);
    ubifs_free_buds(c);
    ubifs_debugging_exit(c);
}

namespace {

struct test_branch {
    int lnum, offs, len;
    union ubifs_key key;
};

/* Writes an index node of the given branches at the start of page `page`
 * of LEB 1 and returns its length. */
int write_idx(struct ubifs_info *c, int page, int level, const test_branch *br, int cnt)
{
    int bsz = UBIFS_BRANCH_SZ + c->key_len;
    auto *buf = static_cast<u8 *>(kmalloc(c->min_io_size, GFP_KERNEL));
    memset(buf, 0xFF, c->min_io_size);
    auto *idx = reinterpret_cast<struct ubifs_idx_node *>(buf);
    memset(idx, 0, UBIFS_IDX_NODE_SZ + cnt * bsz);
    idx->ch.node_type = UBIFS_IDX_NODE;
    idx->child_cnt = static_cast<u16>(cnt);
    idx->level = static_cast<u16>(level);
    for (int i = 0; i < cnt; i++) {
        auto *b = reinterpret_cast<struct ubifs_branch *>(idx->branches + i * bsz);
        b->lnum = static_cast<u32>(br[i].lnum);
        b->offs = static_cast<u32>(br[i].offs);
        b->len = static_cast<u32>(br[i].len);
        memcpy(b->key, &br[i].key, UBIFS_SK_LEN);
    }
    int len = UBIFS_IDX_NODE_SZ + cnt * bsz;
    ubifs_prepare_node(c, idx, len, 0);
    int err = ubifs_leb_write(c, 1, buf, page * c->min_io_size, c->min_io_size);
    kfree(buf);
    return err ? err : len;
}

}  // namespace

/* Index nodes read into znodes: sound ones hang on their branch, and each
 * kind of damage in a node from flash is refused with nothing hung. */
KTEST(ubifs, load_znode_checks)
{
    scratch s(2048);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    c->fanout = 4;
    c->key_len = UBIFS_SK_LEN;
    c->main_first = 1;
    c->max_idx_node_sz = UBIFS_IDX_NODE_SZ + c->fanout * (UBIFS_BRANCH_SZ + c->key_len);
    c->max_znode_sz = sizeof(struct ubifs_znode) + c->fanout * sizeof(struct ubifs_zbranch);
    c->node_len_ranges[UBIFS_IDX_NODE][1] = c->max_idx_node_sz;

    union ubifs_key ino5, ino6, data5, dent_a, trun;
    ino_key_init(&ino5, 5);
    ino_key_init(&ino6, 6);
    data_key_init(&data5, 5, 0);
    dent_key_init_hash(&dent_a, 5, 0x1234);
    trun.u32[0] = 5;
    trun.u32[1] = UBIFS_TRUN_KEY << UBIFS_KEY_TYPE_SHIFT;
    const int ino_len = UBIFS_INO_NODE_SZ, data_len = UBIFS_DATA_NODE_SZ + 10;
    const int dent_len = UBIFS_DENT_NODE_SZ + 4;

    static constexpr int NB = 2;
    struct {
        int level;
        test_branch br[NB];
        bool ok;
    } cases[] = {
        {0, {{2, 0, ino_len, ino5}, {2, 160, data_len, data5}}, true},
        /* An upper level's branches may have any index-node length. */
        {1, {{2, 0, 48, ino5}, {3, 8, 48, ino6}}, true},
        /* Colliding entry hashes may repeat a key. */
        {0, {{2, 0, dent_len, dent_a}, {2, 64, dent_len, dent_a}}, true},
        {600, {{2, 0, 48, ino5}, {3, 8, 48, ino6}}, false},           /* too deep */
        {0, {{2, 4, ino_len, ino5}, {2, 160, data_len, data5}}, false}, /* unaligned */
        {0, {{0, 0, ino_len, ino5}, {2, 160, data_len, data5}}, false}, /* outside main */
        {0, {{8, 0, ino_len, ino5}, {2, 160, data_len, data5}}, false}, /* past the volume */
        {0, {{2, c->leb_size - 8, ino_len, ino5}, {2, 160, data_len, data5}}, false},
        {0, {{2, 0, ino_len, ino5}, {2, 160, 48, trun}}, false},        /* key type */
        {0, {{2, 0, 100, ino5}, {2, 160, data_len, data5}}, false},      /* short inode */
        {0, {{2, 0, ino_len, ino6}, {2, 160, ino_len, ino5}}, false},    /* order */
        {0, {{2, 0, ino_len, ino5}, {2, 160, ino_len, ino5}}, false},    /* equal, not hashed */
    };
    int page = 0;
    for (auto &k : cases) {
        int len = write_idx(c, page, k.level, k.br, NB);
        KT_EXPECT_TRUE(t, len > 0);
        struct ubifs_zbranch zbr = {};
        zbr.lnum = 1;
        zbr.offs = page++ * c->min_io_size;
        zbr.len = len;
        int before = atomic_read(&ubifs_clean_zn_cnt);
        struct ubifs_znode *zn = ubifs_load_znode(c, &zbr, nullptr, 0);
        if (!k.ok) {
            KT_EXPECT_EQ(t, PTR_ERR(zn), -EINVAL);
            KT_EXPECT_TRUE(t, zbr.znode == nullptr);
            continue;
        }
        KT_EXPECT_TRUE(t, !IS_ERR(zn));
        if (IS_ERR(zn))
            continue;
        KT_EXPECT_TRUE(t, zbr.znode == zn);
        KT_EXPECT_EQ(t, zn->level, k.level);
        KT_EXPECT_EQ(t, zn->child_cnt, NB);
        KT_EXPECT_EQ(t, zn->zbranch[1].offs, k.br[1].offs);
        KT_EXPECT_TRUE(t, keys_eq(&zn->zbranch[1].key, &k.br[1].key));
        KT_EXPECT_EQ(t, atomic_read(&ubifs_clean_zn_cnt), before + 1);
        KT_EXPECT_EQ(t, ubifs_destroy_tnc_subtree(zn), 1);
        ubifs_add_clean_zn(c, -1);
    }
    /* A branch length beyond the node buffer is refused before reading. */
    struct ubifs_zbranch zbr = {};
    zbr.lnum = 1;
    zbr.len = c->max_idx_node_sz + 8;
    KT_EXPECT_EQ(t, PTR_ERR(ubifs_load_znode(c, &zbr, nullptr, 0)), -EINVAL);
}

namespace {

/* Writes the first len bytes of img (erased flash beyond) into LEB lnum
 * afresh; len 0 leaves the LEB unmapped. */
int put_leb(struct ubifs_info *c, int lnum, const u8 *img, int len)
{
    int err = ubi_leb_unmap(c->ubi, lnum);
    if (!err && len)
        err = ubi_leb_write(c->ubi, lnum, img, 0, UBIFS_ALIGN(len, c->min_io_size));
    return err;
}

/* A master node in slot `slot` of img, told apart by highest_inum. */
void put_mst(struct ubifs_info *c, u8 *img, int slot, u64 tag)
{
    int sz = UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
    auto *m = reinterpret_cast<struct ubifs_mst_node *>(img + slot * sz);
    memset(m, 0, UBIFS_MST_NODE_SZ);
    m->ch.node_type = UBIFS_MST_NODE;
    m->highest_inum = tag;
    m->flags = UBIFS_MST_DIRTY;
    ubifs_prepare_node(c, m, UBIFS_MST_NODE_SZ, 1);
}

/* The slot holds a torn write: its first bytes only. */
void tear(u8 *at, int keep, int len)
{
    memset(at + keep, 0xFF, len - keep);
}

}  // namespace

/* Master-node recovery picks the copy a single interrupted write leaves
 * intact, writes it back into both LEBs (read-write) or keeps it for the
 * remount (read-only), and refuses layouts no power cut explains. */
KTEST(ubifs, master_node_recovery)
{
    scratch s(4096);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    const int sz = UBIFS_ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
    const int full = c->leb_size / sz;
    u8 *img1 = static_cast<u8 *>(vmalloc(c->leb_size)), *img2 = static_cast<u8 *>(vmalloc(c->leb_size));
    u8 *rd = static_cast<u8 *>(vmalloc(c->leb_size));
    c->mst_node = static_cast<struct ubifs_mst_node *>(kzalloc(sz, GFP_KERNEL));
    INIT_LIST_HEAD(&c->unclean_lebs);

    /* n1/n2: whole nodes in LEB 1/2 (tags 1..n); torn1: a torn slot
     * after them in LEB 1; want: tag recovered, 0 for failure. */
    static const struct {
        const char *what;
        int n1, n2;
        bool torn1;
        int want_tag, want_leb;
    } cases[] = {
        {"cut writing LEB 1", 3, 3, true, 3, 1},
        {"LEB 2 not written yet", 3, 2, false, 3, 1},
        {"same place in both", 2, 2, false, 2, 1},
        {"LEB 2 unmapped", 1, 0, false, 1, 1},
        {"LEB 1 unmapped, LEB 2 full", 0, -1, false, -1, 2},
        {"LEB 1 unmapped, LEB 2 has room", 0, 2, false, 0, 0},
        {"LEB 1 behind LEB 2", 1, 3, false, 0, 0},
        {"nothing anywhere", 0, 0, false, 0, 0},
    };
    for (const auto &k : cases) {
        int n2 = k.n2 < 0 ? full : k.n2;
        memset(img1, 0xFF, c->leb_size);
        memset(img2, 0xFF, c->leb_size);
        for (int i = 0; i < k.n1; i++)
            put_mst(c, img1, i, i + 1);
        for (int i = 0; i < n2; i++)
            put_mst(c, img2, i, i + 1);
        if (k.torn1) {
            put_mst(c, img1, k.n1, 99);
            tear(img1 + k.n1 * sz, 100, UBIFS_MST_NODE_SZ);
        }
        KT_EXPECT_EQ(t, put_leb(c, 1, img1, (k.n1 + k.torn1) * sz), 0);
        KT_EXPECT_EQ(t, put_leb(c, 2, img2, n2 * sz), 0);
        memset(c->mst_node, 0, sz);
        int err = ubifs_recover_master_node(c);
        int want_tag = k.want_tag < 0 ? full : k.want_tag;
        if (!want_tag) {
            if (err != -EINVAL)
                ktest_fail(t, __FILE__, __LINE__, "%s: %d, not -EINVAL", k.what, err);
            continue;
        }
        if (err || c->mst_node->highest_inum != static_cast<u64>(want_tag)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: error %d, tag %llu", k.what, err,
                       static_cast<unsigned long long>(c->mst_node->highest_inum));
            continue;
        }
        KT_EXPECT_EQ(t, c->mst_node->flags & UBIFS_MST_RCVRY, 0u);
        /* Both LEBs now hold that node alone, marked as recovered. */
        for (int lnum = 1; lnum <= 2; lnum++) {
            KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, lnum, reinterpret_cast<char *>(rd), 0, c->leb_size, 0), 0);
            auto *m = reinterpret_cast<struct ubifs_mst_node *>(rd);
            KT_EXPECT_EQ(t, ubifs_check_node(c, rd, lnum, 0, 0, 1), 0);
            KT_EXPECT_EQ(t, m->highest_inum, static_cast<u64>(want_tag));
            KT_EXPECT_EQ(t, m->flags & UBIFS_MST_RCVRY, static_cast<u32>(UBIFS_MST_RCVRY));
            int ff = 1;
            for (int i = sz; i < c->leb_size; i++)
                ff &= rd[i] == 0xFF;
            KT_EXPECT_TRUE(t, ff);
        }
    }

    /* Read-only: nothing written; the remount writes the kept copy. The
     * LEBs of the first case again. */
    memset(img1, 0xFF, c->leb_size);
    memset(img2, 0xFF, c->leb_size);
    for (int i = 0; i < 3; i++)
        put_mst(c, img1, i, i + 1);
    for (int i = 0; i < 3; i++)
        put_mst(c, img2, i, i + 1);
    put_mst(c, img1, 3, 99);
    tear(img1 + 3 * sz, 100, UBIFS_MST_NODE_SZ);
    KT_EXPECT_EQ(t, put_leb(c, 1, img1, 4 * sz), 0);
    KT_EXPECT_EQ(t, put_leb(c, 2, img2, 3 * sz), 0);
    c->ro_mounted = 1;
    KT_EXPECT_EQ(t, ubifs_recover_master_node(c), 0);
    c->ro_mounted = 0;
    KT_EXPECT_EQ(t, c->mst_node->highest_inum, 3u);
    KT_EXPECT_EQ(t, c->mst_node->flags & UBIFS_MST_DIRTY, static_cast<u32>(UBIFS_MST_DIRTY));
    KT_EXPECT_TRUE(t, c->recovered_master != nullptr);
    KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, 1, reinterpret_cast<char *>(rd), 0, c->leb_size, 0), 0);
    KT_EXPECT_EQ(t, memcmp(rd, img1, c->leb_size), 0);
    KT_EXPECT_EQ(t, ubifs_write_rcvrd_mst_node(c), 0);
    KT_EXPECT_TRUE(t, c->recovered_master == nullptr);
    KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, 2, reinterpret_cast<char *>(rd), 0, c->leb_size, 0), 0);
    KT_EXPECT_EQ(t, reinterpret_cast<struct ubifs_mst_node *>(rd)->highest_inum, 3u);
    KT_EXPECT_EQ(t, reinterpret_cast<struct ubifs_mst_node *>(rd)->flags, static_cast<u32>(UBIFS_MST_DIRTY | UBIFS_MST_RCVRY));
    /* A later recovery takes the recovered node of LEB 1 as it is. */
    KT_EXPECT_EQ(t, ubi_leb_unmap(c->ubi, 2), 0);
    KT_EXPECT_EQ(t, ubifs_recover_master_node(c), 0);
    KT_EXPECT_EQ(t, c->mst_node->highest_inum, 3u);

    kfree(c->mst_node);
    vfree(img1);
    vfree(img2);
    vfree(rd);
}

namespace {

/* Appends a data node of len bytes for inode inum at *pos of img, as a
 * group member (grp 1), a group's last (2) or alone (0). */
void put_data(struct ubifs_info *c, u8 *img, int *pos, int len, u32 inum, int grp)
{
    auto *dn = reinterpret_cast<struct ubifs_data_node *>(img + *pos);
    make_data(dn, len, inum);
    if (grp)
        ubifs_prep_grp_node(c, dn, len, grp == 2);
    else
        ubifs_prepare_node(c, dn, len, 0);
    *pos += UBIFS_ALIGN(len, 8);
}

}  // namespace

/* A LEB cut by a power loss: the nodes before the damage are kept (a cut
 * group goes whole; the GC head gives up its last write unit), the LEB is
 * rewritten padded to the unit (or, read-only, noted and rewritten at the
 * remount), and data beyond the last write refuses the LEB. The index and
 * LPT heads lose what follows them. */
KTEST(ubifs, recover_leb_cut_tails)
{
    scratch s(4096);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    const int io = c->min_io_size;
    u8 *img = static_cast<u8 *>(vmalloc(c->leb_size)), *sbuf = static_cast<u8 *>(vmalloc(c->leb_size));
    u8 *rd = static_cast<u8 *>(vmalloc(c->leb_size));
    INIT_LIST_HEAD(&c->unclean_lebs);
    for (int i = 0; i < 3; i++)
        s.jheads[i].grouped = i != GCHD;

    enum { CUT_NODE, CUT_GARBAGE, FAR_GARBAGE, FAR_IN_EMPTY };
    /* Nodes X1 (600, alone), then a group G1 (700), G2 (700, last),
     * then G3 (in a new group, 500) crossing into the second unit, then
     * the damage. keep: nodes left. */
    static const struct {
        const char *what;
        int jhead, damage, keep, err;
    } cases[] = {
        {"cut group dropped", BASEHD, CUT_NODE, 3, 0},
        {"no head keeps all", -1, CUT_NODE, 4, 0},
        {"GC head drops its last unit", GCHD, CUT_GARBAGE, 3, 0},
        {"garbage in the last write", -1, CUT_GARBAGE, 4, 0},
        {"garbage beyond the last write", -1, FAR_GARBAGE, 0, -EUCLEAN},
        {"data in empty space", -1, FAR_IN_EMPTY, 0, -EUCLEAN},
    };
    for (const auto &k : cases) {
        memset(img, 0xFF, c->leb_size);
        int pos = 0;
        put_data(c, img, &pos, 600, 1, 0);
        put_data(c, img, &pos, 700, 2, 1);
        put_data(c, img, &pos, 700, 2, 2);
        put_data(c, img, &pos, 500, 3, 1); /* 2000..2500 */
        int end = pos;
        switch (k.damage) {
        case CUT_NODE:
            put_data(c, img, &pos, 900, 3, 2);
            tear(img + end, 300, 900);
            break;
        case CUT_GARBAGE:
            memset(img + end, 0x33, 40);
            break;
        case FAR_GARBAGE:
            memset(img + end, 0x33, 40);
            memset(img + 3 * 4096 + 100, 0x44, 8);
            break;
        case FAR_IN_EMPTY:
            memset(img + 2 * 4096 + 8, 0x44, 8);
            break;
        }
        int len = k.damage == FAR_GARBAGE ? 4 * 4096 : 3 * 4096;
        KT_EXPECT_EQ(t, put_leb(c, 3, img, len), 0);
        struct ubifs_scan_leb *sleb = ubifs_recover_leb(c, 3, 0, sbuf, k.jhead);
        if (k.err) {
            KT_EXPECT_TRUE(t, IS_ERR(sleb) && PTR_ERR(sleb) == k.err);
            if (!IS_ERR(sleb))
                ubifs_scan_destroy(sleb);
            /* Refused, untouched. */
            KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, 3, reinterpret_cast<char *>(rd), 0, len, 0), 0);
            KT_EXPECT_EQ(t, memcmp(rd, img, len), 0);
            continue;
        }
        if (IS_ERR(sleb)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: error %ld", k.what, PTR_ERR(sleb));
            continue;
        }
        if (sleb->nodes_cnt != k.keep)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d nodes kept", k.what, sleb->nodes_cnt);
        struct ubifs_scan_node *last = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
        int kept_end = UBIFS_ALIGN(last->offs + last->len, io);
        KT_EXPECT_EQ(t, sleb->endpt, kept_end);
        ubifs_scan_destroy(sleb);
        /* On flash: the kept nodes, padding to the unit, erased beyond;
         * a clean scan now finds the same nodes. */
        sleb = ubifs_scan(c, 3, 0, sbuf, 0);
        KT_EXPECT_TRUE(t, !IS_ERR(sleb));
        if (!IS_ERR(sleb)) {
            KT_EXPECT_EQ(t, sleb->nodes_cnt, k.keep);
            KT_EXPECT_EQ(t, sleb->endpt, kept_end);
            ubifs_scan_destroy(sleb);
        }
    }

    /* Read-only: the LEB stays as it is and is noted; the remount's
     * cleaning writes it. */
    memset(img, 0xFF, c->leb_size);
    int pos = 0;
    put_data(c, img, &pos, 600, 1, 0);
    memset(img + pos, 0x33, 40);
    KT_EXPECT_EQ(t, put_leb(c, 4, img, io), 0);
    c->ro_mounted = 1;
    struct ubifs_scan_leb *sleb = ubifs_recover_leb(c, 4, 0, sbuf, -1);
    c->ro_mounted = 0;
    KT_EXPECT_TRUE(t, !IS_ERR(sleb) && sleb->nodes_cnt == 1);
    if (!IS_ERR(sleb))
        ubifs_scan_destroy(sleb);
    KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, 4, reinterpret_cast<char *>(rd), 0, io, 0), 0);
    KT_EXPECT_EQ(t, memcmp(rd, img, io), 0);
    KT_EXPECT_TRUE(t, !list_empty(&c->unclean_lebs));
    KT_EXPECT_EQ(t, ubifs_clean_lebs(c, sbuf), 0);
    KT_EXPECT_TRUE(t, list_empty(&c->unclean_lebs));
    sleb = ubifs_scan(c, 4, 0, sbuf, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(sleb) && sleb->nodes_cnt == 1);
    if (!IS_ERR(sleb))
        ubifs_scan_destroy(sleb);

    /* Heads: the index head in LEB 5 after a written unit, the LPT head
     * at the start of LEB 6; both followed by a torn write. */
    memset(img, 0xFF, c->leb_size);
    pos = 0;
    put_data(c, img, &pos, 600, 1, 0);
    ubifs_pad(c, img + pos, io - pos);
    memset(img + io, 0x33, 100);
    KT_EXPECT_EQ(t, put_leb(c, 5, img, 2 * io), 0);
    KT_EXPECT_EQ(t, put_leb(c, 6, img + io, io), 0);
    c->ihead_lnum = 5;
    c->ihead_offs = io;
    c->nhead_lnum = 6;
    c->nhead_offs = 0;
    KT_EXPECT_EQ(t, ubifs_recover_inl_heads(c, sbuf), 0);
    KT_EXPECT_EQ(t, ubi_is_mapped(c->ubi, 6), 0);
    KT_EXPECT_EQ(t, ubi_leb_read(c->ubi, 5, reinterpret_cast<char *>(rd), 0, 2 * io, 0), 0);
    KT_EXPECT_EQ(t, memcmp(rd, img, io), 0);
    int ff = 1;
    for (int i = io; i < 2 * io; i++)
        ff &= rd[i] == 0xFF;
    KT_EXPECT_TRUE(t, ff);

    vfree(img);
    vfree(sbuf);
    vfree(rd);
}

/* The log's last LEB may be cut; one followed by a LEB holding anything
 * newer than the commit start is not the last, and is refused. */
KTEST(ubifs, recover_log_leb_only_at_the_end)
{
    scratch s(4096);
    if (!s.ok)
        return;
    struct ubifs_info *c = s.c;
    u8 *img = static_cast<u8 *>(vmalloc(c->leb_size)), *sbuf = static_cast<u8 *>(vmalloc(c->leb_size));
    INIT_LIST_HEAD(&c->unclean_lebs);
    c->log_last = UBIFS_LOG_LNUM + 1;
    c->lhead_lnum = UBIFS_LOG_LNUM;

    /* The LEB after: one node. The cut LEB: one node and garbage. */
    memset(img, 0xFF, c->leb_size);
    int pos = 0;
    put_data(c, img, &pos, 600, 1, 0);
    ubifs_pad(c, img + pos, c->min_io_size - pos);
    u64 next_sqnum = reinterpret_cast<struct ubifs_ch *>(img)->sqnum;
    KT_EXPECT_EQ(t, put_leb(c, UBIFS_LOG_LNUM + 1, img, c->min_io_size), 0);
    memset(img, 0xFF, c->leb_size);
    pos = 0;
    put_data(c, img, &pos, 600, 2, 0);
    memset(img + pos, 0x33, 40);
    /* newer: the next LEB's node came after the commit start. */
    static const struct {
        bool newer;
        long err;
    } cases[] = {{true, -EUCLEAN}, {false, 0}};
    for (const auto &k : cases) {
        KT_EXPECT_EQ(t, put_leb(c, UBIFS_LOG_LNUM, img, c->min_io_size), 0);
        c->commit_start_sqnum = k.newer ? next_sqnum - 1 : next_sqnum + 1;
        struct ubifs_scan_leb *sleb = ubifs_recover_log_leb(c, UBIFS_LOG_LNUM, 0, sbuf);
        KT_EXPECT_EQ(t, IS_ERR(sleb) ? PTR_ERR(sleb) : 0L, k.err);
        if (!IS_ERR(sleb)) {
            KT_EXPECT_EQ(t, sleb->nodes_cnt, 1);
            ubifs_scan_destroy(sleb);
        }
    }
    vfree(img);
    vfree(sbuf);
}
