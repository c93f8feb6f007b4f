/* The LEB-properties tree on flash: its geometry, the bit-packed pnode,
 * nnode and ltab nodes, and a walk over the whole tree that yields the
 * free and dirty space of every main-area LEB. */
#include "ubifs.h"

#include <vexlo/crc16.h>
#include <vexlo/err.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

enum { UBIFS_LPT_FANOUT = 4, UBIFS_LPT_FANOUT_SHIFT = 2, UBIFS_LPT_CRC_BITS = 16, UBIFS_LPT_CRC_BYTES = 2,
       UBIFS_LPT_TYPE_BITS = 4 };
enum { UBIFS_LPT_PNODE, UBIFS_LPT_NNODE, UBIFS_LPT_LTAB, UBIFS_LPT_LSAVE, UBIFS_LPT_NOT_A_NODE = 15 };

extern "C" {

static int ceil_div(long long a, long long b) { return static_cast<int>(div_u64(a + b - 1, static_cast<u32>(b))); }

void do_calc_lpt_geom(struct ubifs_info *c)
{
    int n = c->main_lebs + c->max_leb_cnt - c->leb_cnt;
    int max_pnode_cnt = (n + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    int i = 1;
    long long lim = 4;
    while (lim < max_pnode_cnt) {
        lim <<= UBIFS_LPT_FANOUT_SHIFT;
        i++;
    }
    c->lpt_hght = i;
    c->pnode_cnt = (c->main_lebs + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    n = (c->pnode_cnt + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    c->nnode_cnt = n;
    for (i = 1; i < c->lpt_hght; i++) {
        n = (n + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
        c->nnode_cnt += n;
    }
    c->space_bits = fls(c->leb_size) - 3;
    c->lpt_lnum_bits = fls(c->lpt_lebs);
    c->lpt_offs_bits = fls(c->leb_size - 1);
    c->lpt_spc_bits = fls(c->leb_size);
    n = (c->max_leb_cnt + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
    c->pcnt_bits = fls(n - 1);
    c->lnum_bits = fls(c->max_leb_cnt - 1);
    int p = c->big_lpt ? c->pcnt_bits : 0;
    int hdr = UBIFS_LPT_CRC_BITS + UBIFS_LPT_TYPE_BITS;
    c->pnode_sz = (hdr + p + (c->space_bits * 2 + 1) * UBIFS_LPT_FANOUT + 7) / 8;
    c->nnode_sz = (hdr + p + (c->lpt_lnum_bits + c->lpt_offs_bits) * UBIFS_LPT_FANOUT + 7) / 8;
    c->ltab_sz = (hdr + c->lpt_spc_bits * 2 * c->lpt_lebs + 7) / 8;
    c->lsave_sz = (hdr + c->lnum_bits * c->lsave_cnt + 7) / 8;
    c->lpt_sz = static_cast<long long>(c->pnode_cnt) * c->pnode_sz + static_cast<long long>(c->nnode_cnt) * c->nnode_sz +
                c->ltab_sz;
    if (c->big_lpt)
        c->lpt_sz += c->lsave_sz;
    /* A LEB end can lose up to one node; the last one is aligned. */
    long long w = c->pnode_sz > c->nnode_sz ? c->pnode_sz : c->nnode_sz;
    long long sz = c->lpt_sz + w, tot = w;
    while (sz > c->leb_size) {
        sz += w - c->leb_size;
        tot += w;
    }
    tot += UBIFS_ALIGN(sz, c->min_io_size) - sz;
    c->lpt_sz += tot;
}

int ubifs_calc_lpt_geom(struct ubifs_info *c)
{
    do_calc_lpt_geom(c);
    int lebs_needed = ceil_div(c->lpt_sz * 2, c->leb_size);
    if (lebs_needed > c->lpt_lebs) {
        ubifs_err(c, "too few LPT LEBs");
        return -EINVAL;
    }
    if (c->ltab_sz > c->leb_size) {
        ubifs_err(c, "LPT ltab too big");
        return -EINVAL;
    }
    return 0;
}

u32 ubifs_unpack_bits(const u8 **addr, int *pos, int nrbits)
{
    const int k = 32 - nrbits;
    const u8 *p = *addr;
    int b = *pos;
    u32 val;
    const int bytes = (nrbits + b + 7) >> 3;

    ubifs_assert(nrbits > 0 && nrbits <= 32);
    ubifs_assert(b >= 0 && b < 8);
    /* Gather up to five bytes, least significant first. */
    u64 acc = 0;
    for (int i = 0; i < bytes; i++)
        acc |= static_cast<u64>(p[i]) << (8 * i);
    acc >>= b;
    val = static_cast<u32>(acc);
    if (k)
        val &= (1u << nrbits) - 1;
    b += nrbits;
    p += b >> 3;
    *addr = p;
    *pos = b & 7;
    return val;
}

static int check_lpt_crc(const struct ubifs_info *c, const u8 *buf, int len)
{
    int pos = 0;
    const u8 *addr = buf;
    u16 crc = static_cast<u16>(ubifs_unpack_bits(&addr, &pos, UBIFS_LPT_CRC_BITS));
    u16 calc = crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
    if (crc != calc) {
        ubifs_err(c, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

static int check_lpt_type(const struct ubifs_info *c, const u8 **addr, int *pos, int type)
{
    int node_type = static_cast<int>(ubifs_unpack_bits(addr, pos, UBIFS_LPT_TYPE_BITS));
    if (node_type != type) {
        ubifs_err(c, "invalid type (%d) in LPT node type %d", node_type, type);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

/* One LEB's properties as a pnode carries them. */
struct lpt_entry {
    int free, dirty, index;
};

static int unpack_pnode(const struct ubifs_info *c, const u8 *buf, struct lpt_entry *e, int *num)
{
    const u8 *addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_PNODE);
    if (err)
        return err;
    if (c->big_lpt)
        *num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        e[i].free = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->space_bits)) << 3;
        e[i].dirty = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->space_bits)) << 3;
        e[i].index = static_cast<int>(ubifs_unpack_bits(&addr, &pos, 1));
    }
    return check_lpt_crc(c, buf, c->pnode_sz);
}

static int unpack_nnode(const struct ubifs_info *c, const u8 *buf, int *lnum, int *offs, int *num)
{
    const u8 *addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_NNODE);
    if (err)
        return err;
    if (c->big_lpt)
        *num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int l = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_lnum_bits));
        offs[i] = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_offs_bits));
        /* A never-written child is stored past the LPT area. */
        lnum[i] = l == c->lpt_last + 1 - c->lpt_first ? 0 : l + c->lpt_first;
    }
    return check_lpt_crc(c, buf, c->nnode_sz);
}

static int unpack_ltab(struct ubifs_info *c, const u8 *buf)
{
    const u8 *addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LTAB);
    if (err)
        return err;
    for (int i = 0; i < c->lpt_lebs; i++) {
        int free = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits));
        int dirty = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_spc_bits));
        if (free < 0 || free > c->leb_size || dirty < 0 || dirty > c->leb_size || free + dirty > c->leb_size)
            return -EINVAL;
        c->ltab[i].free = free;
        c->ltab[i].dirty = dirty;
    }
    return check_lpt_crc(c, buf, c->ltab_sz);
}

static int read_lpt_bytes(struct ubifs_info *c, int lnum, int offs, void *buf, int len)
{
    if (lnum < c->lpt_first || lnum > c->lpt_last || offs < 0 || offs + len > c->leb_size)
        return -EINVAL;
    return ubifs_leb_read(c, lnum, buf, offs, len, 1);
}

int ubifs_read_ltab(struct ubifs_info *c)
{
    u8 buf[64];
    u8 *p = c->ltab_sz <= static_cast<int>(sizeof(buf)) ? buf : static_cast<u8 *>(kmalloc(c->ltab_sz, GFP_NOFS));
    if (!p)
        return -ENOMEM;
    kfree(c->ltab);
    c->ltab = static_cast<struct ubifs_lpt_lprops *>(kcalloc(c->lpt_lebs, sizeof(struct ubifs_lpt_lprops), GFP_NOFS));
    int err = c->ltab ? read_lpt_bytes(c, c->ltab_lnum, c->ltab_offs, p, c->ltab_sz) : -ENOMEM;
    if (!err)
        err = unpack_ltab(c, p);
    if (err)
        ubifs_err(c, "cannot read ltab, error %d", err);
    if (p != buf)
        kfree(p);
    return err;
}

static int validate_pnode(const struct ubifs_info *c, const struct lpt_entry *e)
{
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        if (e[i].free < 0 || e[i].free > c->leb_size || (e[i].free % c->min_io_size) || (e[i].free & 7))
            return -EINVAL;
        if (e[i].dirty < 0 || e[i].dirty > c->leb_size || (e[i].dirty & 7))
            return -EINVAL;
        if (e[i].free + e[i].dirty > c->leb_size)
            return -EINVAL;
    }
    return 0;
}

/* Walks the subtree at (lnum, offs) of the given level; base is the node
 * number built from the branch indexes above. */
static int walk(struct ubifs_info *c, int lnum, int offs, int level, int base, struct ubifs_lpt_totals *t)
{
    u8 buf[64];
    int err;
    if (level == 0) {
        struct lpt_entry e[UBIFS_LPT_FANOUT];
        int num = base;
        if (lnum == 0) {
            for (auto &x : e)
                x = {c->leb_size, 0, 0};
        } else {
            if (c->pnode_sz > static_cast<int>(sizeof(buf)))
                return -EINVAL;
            err = read_lpt_bytes(c, lnum, offs, buf, c->pnode_sz);
            if (!err)
                err = unpack_pnode(c, buf, e, &num);
            if (!err && c->big_lpt && num != base)
                err = -EINVAL;
            if (!err)
                err = validate_pnode(c, e);
            if (err) {
                ubifs_err(c, "error %d reading pnode at %d:%d", err, lnum, offs);
                return err;
            }
        }
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
            int leb = c->main_first + base * UBIFS_LPT_FANOUT + i;
            if (leb >= c->leb_cnt)
                break;
            t->free += e[i].free;
            t->dirty += e[i].dirty;
            /* Index LEBs' used space is the index size, kept apart. */
            if (e[i].index)
                t->idx_lebs++;
            else
                t->used += c->leb_size - e[i].free - e[i].dirty;
            if (!e[i].index && e[i].free == c->leb_size)
                t->empty_lebs++;
            t->lebs++;
            if (c->lprops) {
                struct ubifs_lprops *lp = &c->lprops[leb - c->main_first];
                lp->lnum = leb;
                lp->free = e[i].free;
                lp->dirty = e[i].dirty;
                lp->flags = e[i].index ? LPROPS_INDEX : 0;
            }
        }
        return 0;
    }
    int blnum[UBIFS_LPT_FANOUT], boffs[UBIFS_LPT_FANOUT], num = 0;
    if (lnum == 0) {
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
            blnum[i] = boffs[i] = 0;
    } else {
        if (c->nnode_sz > static_cast<int>(sizeof(buf)))
            return -EINVAL;
        err = read_lpt_bytes(c, lnum, offs, buf, c->nnode_sz);
        if (!err)
            err = unpack_nnode(c, buf, blnum, boffs, &num);
        if (!err) {
            int max = c->leb_size - (level == 1 ? c->pnode_sz : c->nnode_sz);
            for (int i = 0; i < UBIFS_LPT_FANOUT && !err; i++) {
                if (blnum[i] == 0 ? boffs[i] != 0
                                  : blnum[i] < c->lpt_first || blnum[i] > c->lpt_last || boffs[i] < 0 || boffs[i] > max)
                    err = -EINVAL;
            }
        }
        if (err) {
            ubifs_err(c, "error %d reading nnode at %d:%d", err, lnum, offs);
            return err;
        }
    }
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int child = base * UBIFS_LPT_FANOUT + i;
        /* Subtrees wholly past the main area describe no LEB. */
        int shift = 2 * (level - 1);
        if ((static_cast<long long>(child) << shift) >= c->pnode_cnt)
            break;
        err = walk(c, blnum[i], boffs[i], level - 1, child, t);
        if (err)
            return err;
    }
    return 0;
}

int ubifs_lpt_totals(struct ubifs_info *c, struct ubifs_lpt_totals *t)
{
    memset(t, 0, sizeof(*t));
    return walk(c, c->lpt_lnum, c->lpt_offs, c->lpt_hght, 0, t);
}
}

namespace {

/* Packs nrbits of val at the bit position (*addr, *pos), least
 * significant bit first, the inverse of ubifs_unpack_bits. */
void pack_bits(u8 **addr, int *pos, u32 val, int nrbits)
{
    u8 *p = *addr;
    int b = *pos;
    for (int i = 0; i < nrbits; i++) {
        if (val & (1u << i))
            *p |= static_cast<u8>(1u << b);
        else
            *p &= static_cast<u8>(~(1u << b));
        if (++b == 8) {
            b = 0;
            p++;
        }
    }
    *addr = p;
    *pos = b;
}

void put_crc(u8 *buf, int len)
{
    u16 crc = crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
    buf[0] = static_cast<u8>(crc);
    buf[1] = static_cast<u8>(crc >> 8);
}

/* The writer of a whole LPT into one buffer. */
struct lpt_writer {
    struct ubifs_info *c;
    u8 *buf;
    int pos;
    int lnum; /* the LPT LEB being written */
};

void write_pnode(struct lpt_writer *w, int num)
{
    struct ubifs_info *c = w->c;
    u8 *node = w->buf + w->pos, *addr = node + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    memset(node, 0, c->pnode_sz);
    pack_bits(&addr, &pos, UBIFS_LPT_PNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        pack_bits(&addr, &pos, static_cast<u32>(num), c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = c->main_first + num * UBIFS_LPT_FANOUT + i;
        int free = c->leb_size, dirty = 0, index = 0;
        if (lnum < c->leb_cnt) {
            const struct ubifs_lprops *lp = &c->lprops[lnum - c->main_first];
            free = lp->free;
            dirty = lp->dirty;
            index = !!(lp->flags & LPROPS_INDEX);
        }
        pack_bits(&addr, &pos, static_cast<u32>(free >> 3), c->space_bits);
        pack_bits(&addr, &pos, static_cast<u32>(dirty >> 3), c->space_bits);
        pack_bits(&addr, &pos, static_cast<u32>(index), 1);
    }
    put_crc(node, c->pnode_sz);
    w->pos += c->pnode_sz;
}

/* Writes the subtree of the given level and number, children first;
 * returns the offset of its node. */
int write_subtree(struct lpt_writer *w, int level, int num)
{
    struct ubifs_info *c = w->c;
    if (level == 0) {
        int offs = w->pos;
        write_pnode(w, num);
        return offs;
    }
    int coffs[UBIFS_LPT_FANOUT], present[UBIFS_LPT_FANOUT];
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int child = num * UBIFS_LPT_FANOUT + i;
        present[i] = (static_cast<long long>(child) << (2 * (level - 1))) < c->pnode_cnt;
        coffs[i] = present[i] ? write_subtree(w, level - 1, child) : 0;
    }
    int offs = w->pos;
    u8 *node = w->buf + w->pos, *addr = node + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    memset(node, 0, c->nnode_sz);
    pack_bits(&addr, &pos, UBIFS_LPT_NNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        pack_bits(&addr, &pos, static_cast<u32>(num), c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        /* A child past the main area is stored as never written. */
        int l = present[i] ? w->lnum - c->lpt_first : c->lpt_last + 1 - c->lpt_first;
        pack_bits(&addr, &pos, static_cast<u32>(l), c->lpt_lnum_bits);
        pack_bits(&addr, &pos, static_cast<u32>(coffs[i]), c->lpt_offs_bits);
    }
    put_crc(node, c->nnode_sz);
    w->pos += c->nnode_sz;
    return offs;
}

}  // namespace

extern "C" {

/* Writes the whole LEB-properties tree, its LEB table and (big model)
 * its save table into the next LPT LEB in one atomic LEB change. The old
 * copy stays valid until the master node names the new one. */
int ubifs_lpt_commit(struct ubifs_info *c)
{
    int lnum = c->lpt_lnum + 1 > c->lpt_last ? c->lpt_first : c->lpt_lnum + 1;
    long long need = static_cast<long long>(c->pnode_cnt) * c->pnode_sz +
                     static_cast<long long>(c->nnode_cnt) * c->nnode_sz + c->ltab_sz + c->lsave_sz;
    if (need > c->leb_size)
        return -ENOSPC;
    u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
    if (!buf)
        return -ENOMEM;
    memset(buf, 0xFF, c->leb_size);
    struct lpt_writer w = {c, buf, 0, lnum};
    int root_offs;
    {
        vx::mutex_guard g(c->lp_mutex);
        root_offs = write_subtree(&w, c->lpt_hght, 0);
        c->lp_dirty = 0;
    }
    int ltab_offs = w.pos;
    int lsave_offs = 0;
    int end = ltab_offs + c->ltab_sz;
    if (c->big_lpt) {
        lsave_offs = end;
        end += c->lsave_sz;
    }
    int len = UBIFS_ALIGN(end, c->min_io_size);
    for (int i = 0; i < c->lpt_lebs; i++) {
        c->ltab[i].free = c->lpt_first + i == lnum ? c->leb_size - len : c->leb_size;
        c->ltab[i].dirty = 0;
    }
    {
        u8 *node = buf + ltab_offs, *addr = node + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        memset(node, 0, c->ltab_sz);
        pack_bits(&addr, &pos, UBIFS_LPT_LTAB, UBIFS_LPT_TYPE_BITS);
        for (int i = 0; i < c->lpt_lebs; i++) {
            pack_bits(&addr, &pos, static_cast<u32>(c->ltab[i].free), c->lpt_spc_bits);
            pack_bits(&addr, &pos, static_cast<u32>(c->ltab[i].dirty), c->lpt_spc_bits);
        }
        put_crc(node, c->ltab_sz);
    }
    if (c->big_lpt) {
        u8 *node = buf + lsave_offs, *addr = node + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        memset(node, 0, c->lsave_sz);
        pack_bits(&addr, &pos, UBIFS_LPT_LSAVE, UBIFS_LPT_TYPE_BITS);
        for (int i = 0; i < c->lsave_cnt; i++)
            pack_bits(&addr, &pos, static_cast<u32>(c->main_first + i % c->main_lebs), c->lnum_bits);
        put_crc(node, c->lsave_sz);
    }
    int err = ubifs_leb_change(c, lnum, buf, len);
    vfree(buf);
    if (err)
        return err;
    c->lpt_lnum = lnum;
    c->lpt_offs = root_offs;
    c->nhead_lnum = lnum;
    c->nhead_offs = len;
    c->ltab_lnum = lnum;
    c->ltab_offs = ltab_offs;
    if (c->big_lpt) {
        c->lsave_lnum = lnum;
        c->lsave_offs = lsave_offs;
    }
    return 0;
}
}

extern "C" {

/* The whole main area's records stay in memory from mount to unmount, so
 * looking one up never reads flash, and each record is its own current
 * copy. */
struct ubifs_lprops *ubifs_lpt_lookup(struct ubifs_info *c, int lnum)
{
    if (!c->lprops || lnum < c->main_first || lnum >= c->leb_cnt)
        return static_cast<struct ubifs_lprops *>(ERR_PTR(-EINVAL));
    return &c->lprops[lnum - c->main_first];
}

struct ubifs_lprops *ubifs_lpt_lookup_dirty(struct ubifs_info *c, int lnum)
{
    struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
    if (!IS_ERR(lp))
        c->lp_dirty = 1;
    return lp;
}

/* Visits the records from the LEB after start_lnum (start_lnum -1: the
 * first main LEB) up to end_lnum, wrapping at the end of the volume.
 * Every record is in memory, so a callback's wish to add one is already
 * met. -ENOSPC when the callbacks never stopped the scan. */
int ubifs_lpt_scan_nolock(struct ubifs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
                          void *data)
{
    if (!c->lprops)
        return -EINVAL;
    if (start_lnum == -1) {
        start_lnum = end_lnum + 1;
        if (start_lnum >= c->leb_cnt)
            start_lnum = c->main_first;
    } else {
        start_lnum += 1;
        if (start_lnum >= c->leb_cnt)
            start_lnum = c->main_first;
    }
    for (int lnum = start_lnum;;) {
        int ret = scan_cb(c, &c->lprops[lnum - c->main_first], 1, data);
        if (ret & LPT_SCAN_STOP)
            return 0;
        if (lnum == end_lnum)
            return -ENOSPC;
        lnum += 1;
        if (lnum >= c->leb_cnt)
            lnum = c->main_first;
        cond_resched();
    }
}
}
