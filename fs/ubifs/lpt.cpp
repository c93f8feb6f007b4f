/* The LEB-properties tree on flash and in memory: its geometry, the
 * bit-packed pnode, nnode, ltab and lsave nodes, the tree read lazily
 * from flash as lookups pass, copy-on-write dirtying while a commit
 * writes, scans over many LEBs and the set-up and teardown. */
#include "ubifs.h"

#include <vexlo/bitops.h>
#include <vexlo/crc16.h>
#include <vexlo/err.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/sched.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

enum { UBIFS_LPT_CRC_BITS = 16, UBIFS_LPT_CRC_BYTES = 2, UBIFS_LPT_TYPE_BITS = 4 };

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
    c->lpt_free_check_due = c->big_lpt;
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


void pack_bits(u8 **addr, int *pos, u32 val, int nrbits)
{
    u8 *p = *addr;
    int b = *pos;
    ubifs_assert(nrbits > 0 && nrbits <= 32);
    ubifs_assert(b >= 0 && b < 8);
    ubifs_assert(nrbits == 32 || !(val >> nrbits));
    /* Least significant bit first, ORed into the bits already there. */
    u64 v = static_cast<u64>(val) << b;
    int bytes = (b + nrbits + 7) >> 3;
    for (int i = 0; i < bytes; i++) {
        if (i == 0 && b)
            p[0] |= static_cast<u8>(v);
        else
            p[i] = static_cast<u8>(v >> (8 * i));
    }
    b += nrbits;
    *addr = p + (b >> 3);
    *pos = b & 7;
}

static void put_crc(u8 *buf, int len)
{
    u16 crc = crc16(0xFFFF, buf + UBIFS_LPT_CRC_BYTES, len - UBIFS_LPT_CRC_BYTES);
    u8 *addr = buf;
    int pos = 0;
    pack_bits(&addr, &pos, crc, UBIFS_LPT_CRC_BITS);
}

void ubifs_pack_pnode(struct ubifs_info *c, void *buf, const struct ubifs_pnode *pnode)
{
    u8 *node = static_cast<u8 *>(buf), *addr = node + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    memset(node, 0, c->pnode_sz);
    pack_bits(&addr, &pos, UBIFS_LPT_PNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        pack_bits(&addr, &pos, static_cast<u32>(pnode->num), c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        pack_bits(&addr, &pos, static_cast<u32>(pnode->lprops[i].free >> 3), c->space_bits);
        pack_bits(&addr, &pos, static_cast<u32>(pnode->lprops[i].dirty >> 3), c->space_bits);
        pack_bits(&addr, &pos, (pnode->lprops[i].flags & LPROPS_INDEX) ? 1 : 0, 1);
    }
    put_crc(node, c->pnode_sz);
}

void ubifs_pack_nnode(struct ubifs_info *c, void *buf, const struct ubifs_nnode *nnode)
{
    u8 *node = static_cast<u8 *>(buf), *addr = node + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    memset(node, 0, c->nnode_sz);
    pack_bits(&addr, &pos, UBIFS_LPT_NNODE, UBIFS_LPT_TYPE_BITS);
    if (c->big_lpt)
        pack_bits(&addr, &pos, static_cast<u32>(nnode->num), c->pcnt_bits);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = nnode->nbranch[i].lnum;
        /* A never-written child is stored past the LPT area. */
        if (lnum == 0)
            lnum = c->lpt_last + 1;
        pack_bits(&addr, &pos, static_cast<u32>(lnum - c->lpt_first), c->lpt_lnum_bits);
        pack_bits(&addr, &pos, static_cast<u32>(nnode->nbranch[i].offs), c->lpt_offs_bits);
    }
    put_crc(node, c->nnode_sz);
}

void ubifs_pack_ltab(struct ubifs_info *c, void *buf, const struct ubifs_lpt_lprops *ltab)
{
    u8 *node = static_cast<u8 *>(buf), *addr = node + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    memset(node, 0, c->ltab_sz);
    pack_bits(&addr, &pos, UBIFS_LPT_LTAB, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lpt_lebs; i++) {
        pack_bits(&addr, &pos, static_cast<u32>(ltab[i].free), c->lpt_spc_bits);
        pack_bits(&addr, &pos, static_cast<u32>(ltab[i].dirty), c->lpt_spc_bits);
    }
    put_crc(node, c->ltab_sz);
}

void ubifs_pack_lsave(struct ubifs_info *c, void *buf, const int *lsave)
{
    u8 *node = static_cast<u8 *>(buf), *addr = node + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    memset(node, 0, c->lsave_sz);
    pack_bits(&addr, &pos, UBIFS_LPT_LSAVE, UBIFS_LPT_TYPE_BITS);
    for (int i = 0; i < c->lsave_cnt; i++)
        pack_bits(&addr, &pos, static_cast<u32>(lsave[i]), c->lnum_bits);
    put_crc(node, c->lsave_sz);
}

void set_ltab(struct ubifs_info *c, int lnum, int free, int dirty)
{
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].free = free;
    c->ltab[lnum - c->lpt_first].dirty = dirty;
}

void ubifs_add_lpt_dirt(struct ubifs_info *c, int lnum, int dirty)
{
    if (!dirty || !lnum)
        return;
    ubifs_assert(lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].dirty += dirty;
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

int check_lpt_type(const struct ubifs_info *c, const u8 **addr, int *pos, int type)
{
    int node_type = static_cast<int>(ubifs_unpack_bits(addr, pos, UBIFS_LPT_TYPE_BITS));
    if (node_type != type) {
        ubifs_err(c, "invalid type (%d) in LPT node type %d", node_type, type);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

static int unpack_pnode(const struct ubifs_info *c, const void *buf, struct ubifs_pnode *pnode)
{
    const u8 *addr = static_cast<const u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_PNODE);
    if (err)
        return err;
    if (c->big_lpt)
        pnode->num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        struct ubifs_lprops *lp = &pnode->lprops[i];
        lp->free = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->space_bits)) << 3;
        lp->dirty = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->space_bits)) << 3;
        lp->flags = ubifs_unpack_bits(&addr, &pos, 1) ? LPROPS_INDEX : 0;
        lp->flags |= ubifs_categorize_lprops(c, lp);
    }
    return check_lpt_crc(c, static_cast<const u8 *>(buf), c->pnode_sz);
}

int ubifs_unpack_nnode(const struct ubifs_info *c, const void *buf, struct ubifs_nnode *nnode)
{
    const u8 *addr = static_cast<const u8 *>(buf) + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_NNODE);
    if (err)
        return err;
    if (c->big_lpt)
        nnode->num = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->pcnt_bits));
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_lnum_bits)) + c->lpt_first;
        nnode->nbranch[i].lnum = lnum == c->lpt_last + 1 ? 0 : lnum;
        nnode->nbranch[i].offs = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lpt_offs_bits));
    }
    return check_lpt_crc(c, static_cast<const u8 *>(buf), c->nnode_sz);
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
        c->ltab[i].tgc = 0;
        c->ltab[i].cmt = 0;
    }
    return check_lpt_crc(c, buf, c->ltab_sz);
}

static int unpack_lsave(struct ubifs_info *c, const u8 *buf)
{
    const u8 *addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int err = check_lpt_type(c, &addr, &pos, UBIFS_LPT_LSAVE);
    if (err)
        return err;
    for (int i = 0; i < c->lsave_cnt; i++) {
        int lnum = static_cast<int>(ubifs_unpack_bits(&addr, &pos, c->lnum_bits));
        if (lnum < c->main_first || lnum >= c->leb_cnt)
            return -EINVAL;
        c->lsave[i] = lnum;
    }
    return check_lpt_crc(c, buf, c->lsave_sz);
}

int ubifs_calc_nnode_num_from_parent(const struct ubifs_info *c, const struct ubifs_nnode *parent, int iip)
{
    if (!parent)
        return 1;
    int shft = (c->lpt_hght - parent->level) * UBIFS_LPT_FANOUT_SHIFT;
    int num = parent->num ^ (1 << shft);
    num |= (UBIFS_LPT_FANOUT + iip) << shft;
    return num;
}

int ubifs_calc_pnode_num_from_parent(const struct ubifs_info *c, const struct ubifs_nnode *parent, int iip)
{
    int pnum = parent->num, num = 0;
    for (int i = 0; i < c->lpt_hght - 1; i++) {
        num = (num << UBIFS_LPT_FANOUT_SHIFT) | (pnum & (UBIFS_LPT_FANOUT - 1));
        pnum >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    return (num << UBIFS_LPT_FANOUT_SHIFT) | iip;
}

/* The number of the nnode at (row, col), counting rows from the root. */
static int calc_nnode_num(int row, int col)
{
    int num = 1;
    while (row--) {
        num = (num << UBIFS_LPT_FANOUT_SHIFT) | (col & (UBIFS_LPT_FANOUT - 1));
        col >>= UBIFS_LPT_FANOUT_SHIFT;
    }
    return num;
}

static int validate_nnode(const struct ubifs_info *c, const struct ubifs_nnode *nnode,
                          const struct ubifs_nnode *parent, int iip)
{
    if (c->big_lpt) {
        int num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
        if (nnode->num != num)
            return -EINVAL;
    }
    int lvl = parent ? parent->level - 1 : c->lpt_hght;
    if (lvl < 1)
        return -EINVAL;
    int max_offs = c->leb_size - (lvl == 1 ? c->pnode_sz : c->nnode_sz);
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int lnum = nnode->nbranch[i].lnum, offs = nnode->nbranch[i].offs;
        if (lnum == 0) {
            if (offs != 0)
                return -EINVAL;
            continue;
        }
        if (lnum < c->lpt_first || lnum > c->lpt_last || offs < 0 || offs > max_offs)
            return -EINVAL;
    }
    return 0;
}

static int validate_pnode(const struct ubifs_info *c, const struct ubifs_pnode *pnode,
                          const struct ubifs_nnode *parent, int iip)
{
    if (c->big_lpt && pnode->num != ubifs_calc_pnode_num_from_parent(c, parent, iip))
        return -EINVAL;
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int free = pnode->lprops[i].free, dirty = pnode->lprops[i].dirty;
        if (free < 0 || free > c->leb_size || (free % c->min_io_size) || (free & 7))
            return -EINVAL;
        if (dirty < 0 || dirty > c->leb_size || (dirty & 7))
            return -EINVAL;
        if (free + dirty > c->leb_size)
            return -EINVAL;
    }
    return 0;
}

/* Gives the records of a pnode their LEB numbers; those past the end of
 * the volume keep 0. */
static void set_pnode_lnum(const struct ubifs_info *c, struct ubifs_pnode *pnode)
{
    int lnum = c->main_first + pnode->num * UBIFS_LPT_FANOUT;
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        if (lnum >= c->leb_cnt)
            return;
        pnode->lprops[i].lnum = lnum++;
    }
}

/* ---- the LPT of a new file system ---- */

static int calc_dflt_lpt_geom(struct ubifs_info *c, int *main_lebs, int *big_lpt)
{
    c->lpt_lebs = UBIFS_MIN_LPT_LEBS;
    c->main_lebs = *main_lebs - c->lpt_lebs;
    if (c->main_lebs <= 0)
        return -EINVAL;
    c->big_lpt = 0;
    do_calc_lpt_geom(c);
    if (c->lpt_sz > c->leb_size) {
        c->big_lpt = 1;
        do_calc_lpt_geom(c);
    }
    for (int i = 0; i < 64; i++) {
        int lebs_needed = ceil_div(c->lpt_sz * 4, c->leb_size);
        if (lebs_needed > c->lpt_lebs) {
            c->lpt_lebs = lebs_needed;
            c->main_lebs = *main_lebs - lebs_needed;
            if (c->main_lebs <= 0)
                return -EINVAL;
            do_calc_lpt_geom(c);
            continue;
        }
        if (c->ltab_sz > c->leb_size) {
            ubifs_err(c, "LPT ltab too big");
            return -EINVAL;
        }
        *main_lebs = c->main_lebs;
        *big_lpt = c->big_lpt;
        return 0;
    }
    return -EINVAL;
}

int ubifs_create_dflt_lpt(struct ubifs_info *c, int *main_lebs, int lpt_first, int *lpt_lebs, int *big_lpt)
{
    int lnum = lpt_first, offs = 0;
    int err = calc_dflt_lpt_geom(c, main_lebs, big_lpt);
    if (err)
        return err;
    *lpt_lebs = c->lpt_lebs;
    c->lpt_first = lpt_first;
    c->lpt_last = lpt_first + c->lpt_lebs - 1;
    c->main_first = c->leb_cnt - *main_lebs;

    int *lsave = static_cast<int *>(kmalloc_array(c->lsave_cnt, sizeof(int), GFP_KERNEL));
    auto *pnode = static_cast<struct ubifs_pnode *>(kzalloc(sizeof(struct ubifs_pnode), GFP_KERNEL));
    auto *nnode = static_cast<struct ubifs_nnode *>(kzalloc(sizeof(struct ubifs_nnode), GFP_KERNEL));
    u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
    ubifs_assert(!c->ltab);
    c->ltab = static_cast<struct ubifs_lpt_lprops *>(kcalloc(c->lpt_lebs, sizeof(struct ubifs_lpt_lprops), GFP_KERNEL));
    if (!lsave || !pnode || !nnode || !buf || !c->ltab) {
        err = -ENOMEM;
        goto out;
    }
    for (int i = 0; i < c->lpt_lebs; i++)
        c->ltab[i] = {c->leb_size, 0, 0, 0};

    {
        /* Finishing a LEB: pad to the write unit, account, write. */
        auto finish = [&]() -> int {
            int alen = UBIFS_ALIGN(offs, c->min_io_size);
            set_ltab(c, lnum, c->leb_size - alen, alen - offs);
            memset(buf + offs, 0xff, alen - offs);
            int e = ubifs_leb_change(c, lnum++, buf, alen);
            offs = 0;
            return e;
        };

        /* The first pnode: the root index LEB and the root inode LEB. */
        int node_sz = UBIFS_ALIGN(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + c->key_len, 8);
        int iopos = UBIFS_ALIGN(node_sz, c->min_io_size);
        pnode->lprops[0].free = c->leb_size - iopos;
        pnode->lprops[0].dirty = iopos - node_sz;
        pnode->lprops[0].flags = LPROPS_INDEX;
        node_sz = UBIFS_INO_NODE_SZ;
        iopos = UBIFS_ALIGN(node_sz, c->min_io_size);
        pnode->lprops[1].free = c->leb_size - iopos;
        pnode->lprops[1].dirty = iopos - node_sz;
        for (int i = 2; i < UBIFS_LPT_FANOUT; i++)
            pnode->lprops[i].free = c->leb_size;
        ubifs_pack_pnode(c, buf + offs, pnode);
        offs += c->pnode_sz;

        /* The others describe empty LEBs. */
        pnode->lprops[0].free = c->leb_size;
        pnode->lprops[0].dirty = 0;
        pnode->lprops[0].flags = 0;
        pnode->lprops[1].free = c->leb_size;
        pnode->lprops[1].dirty = 0;
        for (int i = 1; i < c->pnode_cnt; i++) {
            if (offs + c->pnode_sz > c->leb_size) {
                err = finish();
                if (err)
                    goto out;
            }
            pnode->num = i;
            ubifs_pack_pnode(c, buf + offs, pnode);
            offs += c->pnode_sz;
        }

        /* The nnodes, a level at a time from the bottom. */
        int row = 0;
        for (int i = UBIFS_LPT_FANOUT; c->pnode_cnt > i; i <<= UBIFS_LPT_FANOUT_SHIFT)
            row += 1;
        int bcnt = c->pnode_cnt, bsz = c->pnode_sz, blnum = lpt_first, boffs = 0;
        for (;;) {
            int cnt = (bcnt + UBIFS_LPT_FANOUT - 1) / UBIFS_LPT_FANOUT;
            for (int i = 0; i < cnt; i++) {
                if (offs + c->nnode_sz > c->leb_size) {
                    err = finish();
                    if (err)
                        goto out;
                }
                if (cnt == 1) {
                    c->lpt_lnum = lnum;
                    c->lpt_offs = offs;
                }
                for (int j = 0; j < UBIFS_LPT_FANOUT; j++) {
                    if (bcnt) {
                        if (boffs + bsz > c->leb_size) {
                            blnum += 1;
                            boffs = 0;
                        }
                        nnode->nbranch[j].lnum = blnum;
                        nnode->nbranch[j].offs = boffs;
                        boffs += bsz;
                        bcnt--;
                    } else {
                        nnode->nbranch[j].lnum = 0;
                        nnode->nbranch[j].offs = 0;
                    }
                }
                nnode->num = calc_nnode_num(row, i);
                ubifs_pack_nnode(c, buf + offs, nnode);
                offs += c->nnode_sz;
            }
            if (cnt == 1)
                break;
            bcnt = cnt;
            bsz = c->nnode_sz;
            row -= 1;
        }

        if (c->big_lpt) {
            if (offs + c->lsave_sz > c->leb_size) {
                err = finish();
                if (err)
                    goto out;
            }
            c->lsave_lnum = lnum;
            c->lsave_offs = offs;
            for (int i = 0; i < c->lsave_cnt; i++)
                lsave[i] = i < *main_lebs ? c->main_first + i : c->main_first;
            ubifs_pack_lsave(c, buf + offs, lsave);
            offs += c->lsave_sz;
        }

        if (offs + c->ltab_sz > c->leb_size) {
            err = finish();
            if (err)
                goto out;
        }
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        int end = offs + c->ltab_sz;
        int alen = UBIFS_ALIGN(end, c->min_io_size);
        set_ltab(c, lnum, c->leb_size - alen, alen - end);
        ubifs_pack_ltab(c, buf + offs, c->ltab);
        memset(buf + end, 0xff, alen - end);
        err = ubifs_leb_change(c, lnum, buf, alen);
        if (err)
            goto out;
        c->nhead_lnum = lnum;
        c->nhead_offs = alen;
    }
out:
    kfree(c->ltab);
    c->ltab = nullptr;
    vfree(buf);
    kfree(nnode);
    kfree(pnode);
    kfree(lsave);
    return err;
}

/* ---- the tree in memory ---- */

static struct ubifs_pnode *cnode_pnode(struct ubifs_cnode *cn) { return reinterpret_cast<struct ubifs_pnode *>(cn); }
static struct ubifs_nnode *cnode_nnode(struct ubifs_cnode *cn) { return reinterpret_cast<struct ubifs_nnode *>(cn); }

static int read_lpt_bytes(struct ubifs_info *c, int lnum, int offs, void *buf, int len)
{
    if (lnum < c->lpt_first || lnum > c->lpt_last || offs < 0 || offs + len > c->leb_size)
        return -EINVAL;
    return ubifs_leb_read(c, lnum, buf, offs, len, 1);
}

int ubifs_read_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip)
{
    struct ubifs_nbranch *branch = nullptr;
    int lnum, offs, err;
    if (parent) {
        branch = &parent->nbranch[iip];
        lnum = branch->lnum;
        offs = branch->offs;
    } else {
        lnum = c->lpt_lnum;
        offs = c->lpt_offs;
    }
    auto *nnode = static_cast<struct ubifs_nnode *>(kzalloc(sizeof(struct ubifs_nnode), GFP_NOFS));
    if (!nnode) {
        err = -ENOMEM;
        goto out;
    }
    if (lnum == 0) {
        /* Never written: a subtree of empty LEBs. */
        if (c->big_lpt)
            nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    } else {
        err = read_lpt_bytes(c, lnum, offs, c->lpt_node_buf, c->nnode_sz);
        if (err)
            goto out;
        err = ubifs_unpack_nnode(c, c->lpt_node_buf, nnode);
        if (err) {
            err = -EINVAL;
            goto out;
        }
    }
    err = validate_nnode(c, nnode, parent, iip);
    if (err)
        goto out;
    if (!c->big_lpt)
        nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    if (parent) {
        branch->nnode = nnode;
        nnode->level = parent->level - 1;
    } else {
        c->lpt_root_node = nnode;
        nnode->level = c->lpt_hght;
    }
    nnode->parent = parent;
    nnode->iip = iip;
    return 0;
out:
    ubifs_err(c, "error %d reading nnode at %d:%d", err, lnum, offs);
    dump_stack();
    kfree(nnode);
    return err;
}

/* Puts every record of a pnode just added to the tree in its category. */
static void update_cats(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        int cat = pnode->lprops[i].flags & LPROPS_CAT_MASK;
        if (pnode->lprops[i].lnum)
            ubifs_add_to_cat(c, &pnode->lprops[i], cat);
    }
}

static int read_pnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip)
{
    struct ubifs_nbranch *branch = &parent->nbranch[iip];
    int lnum = branch->lnum, offs = branch->offs, err;
    auto *pnode = static_cast<struct ubifs_pnode *>(kzalloc(sizeof(struct ubifs_pnode), GFP_NOFS));
    if (!pnode)
        return -ENOMEM;
    if (lnum == 0) {
        /* Never written: four empty LEBs. */
        if (c->big_lpt)
            pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
            struct ubifs_lprops *lp = &pnode->lprops[i];
            lp->free = c->leb_size;
            lp->flags = ubifs_categorize_lprops(c, lp);
        }
    } else {
        err = read_lpt_bytes(c, lnum, offs, c->lpt_node_buf, c->pnode_sz);
        if (err)
            goto out;
        err = unpack_pnode(c, c->lpt_node_buf, pnode);
        if (err) {
            err = -EINVAL;
            goto out;
        }
    }
    err = validate_pnode(c, pnode, parent, iip);
    if (err)
        goto out;
    if (!c->big_lpt)
        pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
    branch->pnode = pnode;
    pnode->parent = parent;
    pnode->iip = iip;
    set_pnode_lnum(c, pnode);
    c->pnodes_in_memory += 1;
    update_cats(c, pnode);
    return 0;
out:
    ubifs_err(c, "error %d reading pnode at %d:%d", err, lnum, offs);
    ubifs_dump_pnode(c, pnode, parent, iip);
    dump_stack();
    ubifs_err(c, "calc num: %d", ubifs_calc_pnode_num_from_parent(c, parent, iip));
    kfree(pnode);
    return err;
}

struct ubifs_nnode *ubifs_get_nnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip)
{
    struct ubifs_nbranch *branch = &parent->nbranch[iip];
    if (branch->nnode)
        return branch->nnode;
    int err = ubifs_read_nnode(c, parent, iip);
    if (err)
        return static_cast<struct ubifs_nnode *>(ERR_PTR(err));
    return branch->nnode;
}

struct ubifs_pnode *ubifs_get_pnode(struct ubifs_info *c, struct ubifs_nnode *parent, int iip)
{
    struct ubifs_nbranch *branch = &parent->nbranch[iip];
    if (branch->pnode)
        return branch->pnode;
    int err = read_pnode(c, parent, iip);
    if (err)
        return static_cast<struct ubifs_pnode *>(ERR_PTR(err));
    return branch->pnode;
}

static int load_root(struct ubifs_info *c)
{
    return c->lpt_root_node ? 0 : ubifs_read_nnode(c, nullptr, 0);
}

struct ubifs_lprops *ubifs_lpt_lookup(struct ubifs_info *c, int lnum)
{
    if (lnum < c->main_first || lnum >= c->leb_cnt)
        return static_cast<struct ubifs_lprops *>(ERR_PTR(-EINVAL));
    int err = load_root(c);
    if (err)
        return static_cast<struct ubifs_lprops *>(ERR_PTR(err));
    struct ubifs_nnode *nnode = c->lpt_root_node;
    int i = lnum - c->main_first;
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return static_cast<struct ubifs_lprops *>(static_cast<void *>(nnode));
    }
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    struct ubifs_pnode *pnode = ubifs_get_pnode(c, nnode, iip);
    if (IS_ERR(pnode))
        return static_cast<struct ubifs_lprops *>(static_cast<void *>(pnode));
    return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

void ubifs_add_nnode_dirt(struct ubifs_info *c, struct ubifs_nnode *nnode)
{
    struct ubifs_nnode *np = nnode->parent;
    if (np) {
        ubifs_add_lpt_dirt(c, np->nbranch[nnode->iip].lnum, c->nnode_sz);
    } else {
        ubifs_add_lpt_dirt(c, c->lpt_lnum, c->nnode_sz);
        /* A new root means a new ltab too. */
        if (!(c->lpt_dirty_flags & LTAB_DIRTY)) {
            c->lpt_dirty_flags |= LTAB_DIRTY;
            ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
        }
    }
}

static void add_pnode_dirt(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
    ubifs_add_lpt_dirt(c, pnode->parent->nbranch[pnode->iip].lnum, c->pnode_sz);
}

struct ubifs_nnode *dirty_cow_nnode(struct ubifs_info *c, struct ubifs_nnode *nnode)
{
    if (!test_bit(CNODE_COW, &nnode->flags)) {
        /* Not being committed: change it in place. */
        if (!test_and_set_bit(CNODE_DIRTY, &nnode->flags)) {
            c->dirty_nn_cnt += 1;
            ubifs_add_nnode_dirt(c, nnode);
        }
        return nnode;
    }
    auto *n = static_cast<struct ubifs_nnode *>(kmemdup(nnode, sizeof(struct ubifs_nnode), GFP_NOFS));
    if (!n)
        return static_cast<struct ubifs_nnode *>(ERR_PTR(-ENOMEM));
    n->cnext = nullptr;
    __set_bit(CNODE_DIRTY, &n->flags);
    __clear_bit(CNODE_COW, &n->flags);
    /* The children in memory now hang under the copy. */
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
        if (n->nbranch[i].cnode)
            n->nbranch[i].cnode->parent = n;
    ubifs_assert(!test_bit(CNODE_OBSOLETE, &nnode->flags));
    __set_bit(CNODE_OBSOLETE, &nnode->flags);
    c->dirty_nn_cnt += 1;
    ubifs_add_nnode_dirt(c, nnode);
    if (nnode->parent)
        nnode->parent->nbranch[n->iip].nnode = n;
    else
        c->lpt_root_node = n;
    return n;
}

static struct ubifs_pnode *dirty_cow_pnode(struct ubifs_info *c, struct ubifs_pnode *pnode)
{
    if (!test_bit(CNODE_COW, &pnode->flags)) {
        if (!test_and_set_bit(CNODE_DIRTY, &pnode->flags)) {
            c->dirty_pn_cnt += 1;
            add_pnode_dirt(c, pnode);
        }
        return pnode;
    }
    auto *p = static_cast<struct ubifs_pnode *>(kmemdup(pnode, sizeof(struct ubifs_pnode), GFP_NOFS));
    if (!p)
        return static_cast<struct ubifs_pnode *>(ERR_PTR(-ENOMEM));
    p->cnext = nullptr;
    __set_bit(CNODE_DIRTY, &p->flags);
    __clear_bit(CNODE_COW, &p->flags);
    /* The copy's records take the old ones' places in their categories. */
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
        if (p->lprops[i].lnum)
            ubifs_replace_cat(c, &pnode->lprops[i], &p->lprops[i]);
    ubifs_assert(!test_bit(CNODE_OBSOLETE, &pnode->flags));
    __set_bit(CNODE_OBSOLETE, &pnode->flags);
    c->dirty_pn_cnt += 1;
    add_pnode_dirt(c, pnode);
    pnode->parent->nbranch[p->iip].pnode = p;
    return p;
}

struct ubifs_lprops *ubifs_lpt_lookup_dirty(struct ubifs_info *c, int lnum)
{
    if (lnum < c->main_first || lnum >= c->leb_cnt)
        return static_cast<struct ubifs_lprops *>(ERR_PTR(-EINVAL));
    int err = load_root(c);
    if (err)
        return static_cast<struct ubifs_lprops *>(ERR_PTR(err));
    struct ubifs_nnode *nnode = dirty_cow_nnode(c, c->lpt_root_node);
    if (IS_ERR(nnode))
        return static_cast<struct ubifs_lprops *>(static_cast<void *>(nnode));
    int i = lnum - c->main_first;
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return static_cast<struct ubifs_lprops *>(static_cast<void *>(nnode));
        nnode = dirty_cow_nnode(c, nnode);
        if (IS_ERR(nnode))
            return static_cast<struct ubifs_lprops *>(static_cast<void *>(nnode));
    }
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    struct ubifs_pnode *pnode = ubifs_get_pnode(c, nnode, iip);
    if (IS_ERR(pnode))
        return static_cast<struct ubifs_lprops *>(static_cast<void *>(pnode));
    pnode = dirty_cow_pnode(c, pnode);
    if (IS_ERR(pnode))
        return static_cast<struct ubifs_lprops *>(static_cast<void *>(pnode));
    ubifs_assert(test_bit(CNODE_DIRTY, &pnode->flags));
    return &pnode->lprops[i & (UBIFS_LPT_FANOUT - 1)];
}

struct ubifs_pnode *pnode_lookup(struct ubifs_info *c, int i)
{
    int err = load_root(c);
    if (err)
        return static_cast<struct ubifs_pnode *>(ERR_PTR(err));
    struct ubifs_nnode *nnode = c->lpt_root_node;
    i <<= UBIFS_LPT_FANOUT_SHIFT;
    int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
    for (int h = 1; h < c->lpt_hght; h++) {
        int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        shft -= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return static_cast<struct ubifs_pnode *>(static_cast<void *>(nnode));
    }
    int iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
    return ubifs_get_pnode(c, nnode, iip);
}

/* The leftmost in-memory nnode of the lowest level reached, where a
 * post-order walk of the in-memory nnodes starts; *hght is its depth
 * below the root. */
struct ubifs_nnode *ubifs_first_nnode(struct ubifs_info *c, int *hght)
{
    struct ubifs_nnode *nnode = c->lpt_root_node;
    if (!nnode)
        return nullptr;
    int h = 0;
    while (h < c->lpt_hght - 1) {
        struct ubifs_nnode *child = nullptr;
        for (int i = 0; i < UBIFS_LPT_FANOUT && !child; i++)
            child = nnode->nbranch[i].nnode;
        if (!child)
            break;
        nnode = child;
        h += 1;
    }
    *hght = h;
    return nnode;
}

struct ubifs_nnode *next_nnode(struct ubifs_info *c, struct ubifs_nnode *nnode, int *hght)
{
    (void)c;
    struct ubifs_nnode *parent = nnode->parent;
    if (!parent)
        return nullptr;
    if (nnode->iip == UBIFS_LPT_FANOUT - 1) {
        *hght -= 1;
        return parent;
    }
    int iip;
    for (iip = nnode->iip + 1; iip < UBIFS_LPT_FANOUT; iip++) {
        nnode = parent->nbranch[iip].nnode;
        if (nnode)
            break;
    }
    if (!nnode) {
        *hght -= 1;
        return parent;
    }
    /* Down the first in-memory children to level 1. */
    for (int h = *hght + 1; h < c->lpt_hght; h++) {
        struct ubifs_nnode *child = nullptr;
        for (iip = 0; iip < UBIFS_LPT_FANOUT; iip++) {
            child = nnode->nbranch[iip].nnode;
            if (child)
                break;
        }
        if (!child)
            break;
        nnode = child;
        *hght = h;
    }
    return nnode;
}

/* ---- scanning without growing the tree ---- */

/* One level of the path a scan holds: the tree's node, or an image read
 * from flash that the tree does not know about. */
struct lpt_scan_node {
    union {
        struct ubifs_nnode nnode;
        struct ubifs_pnode pnode;
        struct ubifs_cnode cnode;
    };
    int in_tree;
    union {
        struct ubifs_nnode *nnode;
        struct ubifs_pnode *pnode;
        struct ubifs_cnode *cnode;
    } ptr;
};

static struct ubifs_nnode *scan_get_nnode(struct ubifs_info *c, struct lpt_scan_node *path,
                                          struct ubifs_nnode *parent, int iip)
{
    struct ubifs_nbranch *branch = &parent->nbranch[iip];
    struct ubifs_nnode *nnode = branch->nnode;
    if (nnode) {
        path->in_tree = 1;
        path->ptr.nnode = nnode;
        return nnode;
    }
    nnode = &path->nnode;
    path->in_tree = 0;
    path->ptr.nnode = nnode;
    memset(nnode, 0, sizeof(struct ubifs_nnode));
    if (branch->lnum == 0) {
        if (c->big_lpt)
            nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    } else {
        int err = read_lpt_bytes(c, branch->lnum, branch->offs, c->lpt_node_buf, c->nnode_sz);
        if (err)
            return static_cast<struct ubifs_nnode *>(ERR_PTR(err));
        if (ubifs_unpack_nnode(c, c->lpt_node_buf, nnode))
            return static_cast<struct ubifs_nnode *>(ERR_PTR(-EINVAL));
    }
    if (validate_nnode(c, nnode, parent, iip))
        return static_cast<struct ubifs_nnode *>(ERR_PTR(-EINVAL));
    if (!c->big_lpt)
        nnode->num = ubifs_calc_nnode_num_from_parent(c, parent, iip);
    nnode->level = parent->level - 1;
    nnode->parent = parent;
    nnode->iip = iip;
    return nnode;
}

static struct ubifs_pnode *scan_get_pnode(struct ubifs_info *c, struct lpt_scan_node *path,
                                          struct ubifs_nnode *parent, int iip)
{
    struct ubifs_nbranch *branch = &parent->nbranch[iip];
    struct ubifs_pnode *pnode = branch->pnode;
    if (pnode) {
        path->in_tree = 1;
        path->ptr.pnode = pnode;
        return pnode;
    }
    pnode = &path->pnode;
    path->in_tree = 0;
    path->ptr.pnode = pnode;
    memset(pnode, 0, sizeof(struct ubifs_pnode));
    if (branch->lnum == 0) {
        if (c->big_lpt)
            pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
            struct ubifs_lprops *lp = &pnode->lprops[i];
            lp->free = c->leb_size;
            lp->flags = ubifs_categorize_lprops(c, lp);
        }
    } else {
        ubifs_assert(branch->lnum >= c->lpt_first && branch->lnum <= c->lpt_last);
        ubifs_assert(branch->offs >= 0 && branch->offs < c->leb_size);
        int err = read_lpt_bytes(c, branch->lnum, branch->offs, c->lpt_node_buf, c->pnode_sz);
        if (err)
            return static_cast<struct ubifs_pnode *>(ERR_PTR(err));
        if (unpack_pnode(c, c->lpt_node_buf, pnode))
            return static_cast<struct ubifs_pnode *>(ERR_PTR(-EINVAL));
    }
    if (validate_pnode(c, pnode, parent, iip))
        return static_cast<struct ubifs_pnode *>(ERR_PTR(-EINVAL));
    if (!c->big_lpt)
        pnode->num = ubifs_calc_pnode_num_from_parent(c, parent, iip);
    pnode->parent = parent;
    pnode->iip = iip;
    set_pnode_lnum(c, pnode);
    return pnode;
}

int ubifs_lpt_scan_nolock(struct ubifs_info *c, int start_lnum, int end_lnum, ubifs_lpt_scan_callback scan_cb,
                          void *data)
{
    int err = 0, iip, h;
    struct ubifs_nnode *nnode;
    struct ubifs_pnode *pnode;

    if (start_lnum == -1) {
        start_lnum = end_lnum + 1;
        if (start_lnum >= c->leb_cnt)
            start_lnum = c->main_first;
    }
    ubifs_assert(start_lnum >= c->main_first && start_lnum < c->leb_cnt);
    ubifs_assert(end_lnum >= c->main_first && end_lnum < c->leb_cnt);
    err = load_root(c);
    if (err)
        return err;
    auto *path = static_cast<struct lpt_scan_node *>(
        kmalloc_array(c->lpt_hght + 1, sizeof(struct lpt_scan_node), GFP_NOFS));
    if (!path)
        return -ENOMEM;
    path[0].ptr.nnode = c->lpt_root_node;
    path[0].in_tree = 1;
again:
    /* Down to the pnode of start_lnum. */
    nnode = c->lpt_root_node;
    {
        int i = start_lnum - c->main_first;
        int shft = c->lpt_hght * UBIFS_LPT_FANOUT_SHIFT;
        for (h = 1; h < c->lpt_hght; h++) {
            iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
            shft -= UBIFS_LPT_FANOUT_SHIFT;
            nnode = scan_get_nnode(c, path + h, nnode, iip);
            if (IS_ERR(nnode)) {
                err = static_cast<int>(PTR_ERR(nnode));
                goto out;
            }
        }
        iip = (i >> shft) & (UBIFS_LPT_FANOUT - 1);
        pnode = scan_get_pnode(c, path + h, nnode, iip);
        if (IS_ERR(pnode)) {
            err = static_cast<int>(PTR_ERR(pnode));
            goto out;
        }
        iip = i & (UBIFS_LPT_FANOUT - 1);
    }
    for (;;) {
        struct ubifs_lprops *lprops = &pnode->lprops[iip];
        int lnum = lprops->lnum;
        int ret = scan_cb(c, lprops, path[h].in_tree, data);
        if (ret < 0) {
            err = ret;
            goto out;
        }
        if (ret & LPT_SCAN_ADD) {
            /* Hang the path's images into the tree. */
            for (int hh = 1; hh < c->lpt_hght; hh++) {
                if (path[hh].in_tree)
                    continue;
                auto *n = static_cast<struct ubifs_nnode *>(
                    kmemdup(&path[hh].nnode, sizeof(struct ubifs_nnode), GFP_NOFS));
                if (!n) {
                    err = -ENOMEM;
                    goto out;
                }
                n->parent->nbranch[n->iip].nnode = n;
                path[hh].ptr.nnode = n;
                path[hh].in_tree = 1;
                path[hh + 1].ptr.cnode->parent = n;
            }
            if (path[h].in_tree) {
                ubifs_ensure_cat(c, lprops);
            } else {
                auto *p = static_cast<struct ubifs_pnode *>(
                    kmemdup(&path[h].pnode, sizeof(struct ubifs_pnode), GFP_NOFS));
                if (!p) {
                    err = -ENOMEM;
                    goto out;
                }
                p->parent->nbranch[p->iip].pnode = p;
                path[h].ptr.pnode = p;
                path[h].in_tree = 1;
                update_cats(c, p);
                c->pnodes_in_memory += 1;
                pnode = p;
            }
            if (dbg_check_lpt_nodes(c, reinterpret_cast<struct ubifs_cnode *>(c->lpt_root_node), 0, 0)) {
                err = -EINVAL;
                goto out;
            }
            err = dbg_check_cats(c);
            if (err)
                goto out;
        }
        if (ret & LPT_SCAN_STOP) {
            err = 0;
            break;
        }
        if (lnum == end_lnum) {
            err = -ENOSPC;
            goto out;
        }
        if (lnum + 1 >= c->leb_cnt) {
            start_lnum = c->main_first;
            goto again;
        }
        if (iip + 1 < UBIFS_LPT_FANOUT) {
            iip += 1;
            continue;
        }
        /* Up to the first level with a branch further right. */
        iip = pnode->iip;
        for (;;) {
            h -= 1;
            ubifs_assert(h >= 0);
            nnode = path[h].ptr.nnode;
            if (iip + 1 < UBIFS_LPT_FANOUT)
                break;
            iip = nnode->iip;
        }
        iip += 1;
        /* And down its leftmost branches. */
        for (h += 1; h < c->lpt_hght; h++) {
            nnode = scan_get_nnode(c, path + h, nnode, iip);
            if (IS_ERR(nnode)) {
                err = static_cast<int>(PTR_ERR(nnode));
                goto out;
            }
            iip = 0;
        }
        pnode = scan_get_pnode(c, path + h, nnode, iip);
        if (IS_ERR(pnode)) {
            err = static_cast<int>(PTR_ERR(pnode));
            goto out;
        }
        iip = 0;
    }
out:
    kfree(path);
    return err;
}

struct totals_data {
    struct ubifs_lpt_totals *t;
};

static int totals_cb(struct ubifs_info *c, const struct ubifs_lprops *lp, int in_tree, void *data)
{
    (void)in_tree;
    struct ubifs_lpt_totals *t = static_cast<struct totals_data *>(data)->t;
    t->free += lp->free;
    t->dirty += lp->dirty;
    /* Index LEBs' used space is the index size, kept apart. */
    if (lp->flags & LPROPS_INDEX)
        t->idx_lebs++;
    else
        t->used += c->leb_size - lp->free - lp->dirty;
    if (!(lp->flags & LPROPS_INDEX) && lp->free == c->leb_size)
        t->empty_lebs++;
    t->lebs++;
    return LPT_SCAN_CONTINUE;
}

int ubifs_lpt_totals(struct ubifs_info *c, struct ubifs_lpt_totals *t)
{
    memset(t, 0, sizeof(*t));
    struct totals_data d = {t};
    vx::mutex_guard g(c->lp_mutex);
    int err = ubifs_lpt_scan_nolock(c, c->main_first, c->leb_cnt - 1, totals_cb, &d);
    return err == -ENOSPC ? 0 : err;
}

/* ---- set-up and teardown ---- */

static int read_ltab(struct ubifs_info *c)
{
    void *buf = vmalloc(c->ltab_sz);
    if (!buf)
        return -ENOMEM;
    int err = read_lpt_bytes(c, c->ltab_lnum, c->ltab_offs, buf, c->ltab_sz);
    if (!err)
        err = unpack_ltab(c, static_cast<u8 *>(buf));
    vfree(buf);
    return err;
}

static int read_lsave(struct ubifs_info *c)
{
    void *buf = vmalloc(c->lsave_sz);
    if (!buf)
        return -ENOMEM;
    int err = read_lpt_bytes(c, c->lsave_lnum, c->lsave_offs, buf, c->lsave_sz);
    if (!err)
        err = unpack_lsave(c, static_cast<u8 *>(buf));
    vfree(buf);
    if (err)
        return err;
    /* The listed LEBs' records go into their categories now. */
    for (int i = 0; i < c->lsave_cnt; i++) {
        int lnum = c->lsave[i];
        if (lnum >= c->leb_cnt)
            continue;
        struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
        if (IS_ERR(lp))
            return static_cast<int>(PTR_ERR(lp));
    }
    return 0;
}

static int lpt_init_rd(struct ubifs_info *c)
{
    c->ltab = static_cast<struct ubifs_lpt_lprops *>(vmalloc(sizeof(struct ubifs_lpt_lprops) * c->lpt_lebs));
    if (!c->ltab)
        return -ENOMEM;
    int i = c->nnode_sz > c->pnode_sz ? c->nnode_sz : c->pnode_sz;
    c->lpt_node_buf = kmalloc(i, GFP_KERNEL);
    if (!c->lpt_node_buf)
        return -ENOMEM;
    for (i = 0; i < LPROPS_HEAP_CNT; i++) {
        c->lpt_heaps[i].entries =
            static_cast<struct ubifs_lprops **>(kcalloc(LPT_HEAP_SZ, sizeof(struct ubifs_lprops *), GFP_KERNEL));
        if (!c->lpt_heaps[i].entries)
            return -ENOMEM;
        c->lpt_heaps[i].count = 0;
        c->lpt_heaps[i].capacity = LPT_HEAP_SZ;
    }
    c->dirty_idx_lnums.entries = static_cast<union ubifs_dirty_idx_ent *>(
        kcalloc(LPT_HEAP_SZ, sizeof(union ubifs_dirty_idx_ent), GFP_KERNEL));
    if (!c->dirty_idx_lnums.entries)
        return -ENOMEM;
    c->dirty_idx_lnums.count = 0;
    c->dirty_idx_lnums.capacity = LPT_HEAP_SZ;
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
    c->freeable_cnt = 0;
    c->categorized_cnt = 0;
    c->pnodes_in_memory = 0;
    c->dirty_pn_cnt = c->dirty_nn_cnt = 0;
    c->lpt_dirty_flags = 0;
    int err = read_ltab(c);
    if (err)
        ubifs_err(c, "cannot read ltab, error %d", err);
    return err;
}

static int lpt_init_wr(struct ubifs_info *c)
{
    c->ltab_commit_copy =
        static_cast<struct ubifs_lpt_lprops *>(vmalloc(sizeof(struct ubifs_lpt_lprops) * c->lpt_lebs));
    if (!c->ltab_commit_copy)
        return -ENOMEM;
    c->lpt_leb_buf = vmalloc(c->leb_size);
    if (!c->lpt_leb_buf)
        return -ENOMEM;
    if (c->big_lpt) {
        c->lsave = static_cast<int *>(kmalloc_array(c->lsave_cnt, sizeof(int), GFP_NOFS));
        if (!c->lsave)
            return -ENOMEM;
        int err = read_lsave(c);
        if (err)
            return err;
    }
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (c->ltab[i].free == c->leb_size) {
            int err = ubifs_leb_unmap(c, i + c->lpt_first);
            if (err)
                return err;
        }
    }
    return 0;
}

int ubifs_lpt_init(struct ubifs_info *c, int rd, int wr)
{
    int err;
    if (rd) {
        err = lpt_init_rd(c);
        if (err)
            goto out_err;
    }
    if (wr) {
        vx::mutex_guard g(c->lp_mutex);
        err = lpt_init_wr(c);
        if (err)
            goto out_err;
    }
    return 0;
out_err:
    if (wr)
        ubifs_lpt_free(c, 1);
    if (rd)
        ubifs_lpt_free(c, 0);
    return err;
}

void ubifs_lpt_free(struct ubifs_info *c, int wr_only)
{
    free_obsolete_cnodes(c);
    vfree(c->ltab_commit_copy);
    c->ltab_commit_copy = nullptr;
    vfree(c->lpt_leb_buf);
    c->lpt_leb_buf = nullptr;
    kfree(c->lsave);
    c->lsave = nullptr;
    if (wr_only)
        return;
    int hght;
    struct ubifs_nnode *nnode = ubifs_first_nnode(c, &hght);
    while (nnode) {
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
            kfree(nnode->nbranch[i].cnode);
        nnode = next_nnode(c, nnode, &hght);
    }
    kfree(c->lpt_root_node);
    c->lpt_root_node = nullptr;
    for (int i = 0; i < LPROPS_HEAP_CNT; i++) {
        kfree(c->lpt_heaps[i].entries);
        c->lpt_heaps[i].entries = nullptr;
        c->lpt_heaps[i].count = 0;
    }
    kfree(c->dirty_idx_lnums.entries);
    c->dirty_idx_lnums.entries = nullptr;
    c->dirty_idx_lnums.count = 0;
    vfree(c->ltab);
    c->ltab = nullptr;
    kfree(c->lpt_node_buf);
    c->lpt_node_buf = nullptr;
    c->pnodes_in_memory = 0;
    c->dirty_pn_cnt = c->dirty_nn_cnt = 0;
    c->categorized_cnt = 0;
    c->freeable_cnt = 0;
    INIT_LIST_HEAD(&c->uncat_list);
    INIT_LIST_HEAD(&c->empty_list);
    INIT_LIST_HEAD(&c->freeable_list);
    INIT_LIST_HEAD(&c->frdi_idx_list);
}

/* ---- self-check of the tree in memory ---- */

static int dbg_chk_pnode(struct ubifs_info *c, struct ubifs_pnode *pnode, int col)
{
    if (pnode->num != col) {
        ubifs_err(c, "pnode num %d expected %d parent num %d iip %d", pnode->num, col, pnode->parent->num,
                  pnode->iip);
        return -EINVAL;
    }
    for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
        struct ubifs_lprops *lp, *lprops = &pnode->lprops[i];
        int lnum = c->main_first + pnode->num * UBIFS_LPT_FANOUT + i;
        int found, cat = lprops->flags & LPROPS_CAT_MASK;
        struct list_head *list = nullptr;
        if (lnum >= c->leb_cnt)
            continue;
        if (lprops->lnum != lnum) {
            ubifs_err(c, "bad LEB number %d expected %d", lprops->lnum, lnum);
            return -EINVAL;
        }
        if (lprops->flags & LPROPS_TAKEN) {
            if (cat != LPROPS_UNCAT) {
                ubifs_err(c, "LEB %d taken but not uncat %d", lprops->lnum, cat);
                return -EINVAL;
            }
            continue;
        }
        if (lprops->flags & LPROPS_INDEX) {
            if (cat != LPROPS_UNCAT && cat != LPROPS_DIRTY_IDX && cat != LPROPS_FRDI_IDX) {
                ubifs_err(c, "LEB %d index but cat %d", lprops->lnum, cat);
                return -EINVAL;
            }
        } else if (cat != LPROPS_UNCAT && cat != LPROPS_DIRTY && cat != LPROPS_FREE && cat != LPROPS_EMPTY &&
                   cat != LPROPS_FREEABLE) {
            ubifs_err(c, "LEB %d not index but cat %d", lprops->lnum, cat);
            return -EINVAL;
        }
        switch (cat) {
        case LPROPS_UNCAT: list = &c->uncat_list; break;
        case LPROPS_EMPTY: list = &c->empty_list; break;
        case LPROPS_FREEABLE: list = &c->freeable_list; break;
        case LPROPS_FRDI_IDX: list = &c->frdi_idx_list; break;
        default: list = nullptr; break;
        }
        found = 0;
        switch (cat) {
        case LPROPS_DIRTY:
        case LPROPS_DIRTY_IDX:
        case LPROPS_FREE: {
            struct ubifs_lpt_heap *heap = &c->lpt_heaps[cat - 1];
            if (lprops->hpos < heap->count && heap->entries[lprops->hpos] == lprops)
                found = 1;
            break;
        }
        default:
            list_for_each_entry(lp, list, list)
                if (lprops == lp) {
                    found = 1;
                    break;
                }
            break;
        }
        if (!found) {
            ubifs_err(c, "LEB %d cat %d not found in cat heap/list", lprops->lnum, cat);
            return -EINVAL;
        }
        switch (cat) {
        case LPROPS_EMPTY:
            if (lprops->free != c->leb_size) {
                ubifs_err(c, "LEB %d cat %d free %d dirty %d", lprops->lnum, cat, lprops->free, lprops->dirty);
                return -EINVAL;
            }
            break;
        case LPROPS_FREEABLE:
        case LPROPS_FRDI_IDX:
            if (lprops->free + lprops->dirty != c->leb_size) {
                ubifs_err(c, "LEB %d cat %d free %d dirty %d", lprops->lnum, cat, lprops->free, lprops->dirty);
                return -EINVAL;
            }
            break;
        default:
            break;
        }
    }
    return 0;
}

int dbg_check_lpt_nodes(struct ubifs_info *c, struct ubifs_cnode *cnode, int row, int col)
{
    if (!(ubifs_dbg.chk_lprops || (c->dbg && c->dbg->chk_lprops)) || !cnode)
        return 0;
    /* Depth first, with an explicit path of (node, row, column). */
    while (cnode) {
        ubifs_assert(row >= 0);
        struct ubifs_nnode *nnode = cnode->parent;
        if (cnode->level) {
            int num = calc_nnode_num(row, col);
            if (cnode->num != num) {
                ubifs_err(c, "nnode num %d expected %d parent num %d iip %d", cnode->num, num,
                          nnode ? nnode->num : 0, cnode->iip);
                return -EINVAL;
            }
            struct ubifs_nnode *nn = cnode_nnode(cnode);
            int iip;
            for (iip = 0; iip < UBIFS_LPT_FANOUT; iip++)
                if (nn->nbranch[iip].cnode)
                    break;
            if (iip < UBIFS_LPT_FANOUT) {
                cnode = nn->nbranch[iip].cnode;
                row += 1;
                col = (col << UBIFS_LPT_FANOUT_SHIFT) + iip;
                continue;
            }
        } else {
            int err = dbg_chk_pnode(c, cnode_pnode(cnode), col);
            if (err)
                return err;
        }
        /* Next: a sibling to the right, or up. */
        for (;;) {
            nnode = cnode->parent;
            if (!nnode)
                return 0;
            int iip;
            for (iip = cnode->iip + 1; iip < UBIFS_LPT_FANOUT; iip++)
                if (nnode->nbranch[iip].cnode)
                    break;
            if (iip < UBIFS_LPT_FANOUT) {
                cnode = nnode->nbranch[iip].cnode;
                col = (col >> UBIFS_LPT_FANOUT_SHIFT << UBIFS_LPT_FANOUT_SHIFT) + iip;
                break;
            }
            cnode = reinterpret_cast<struct ubifs_cnode *>(nnode);
            row -= 1;
            col >>= UBIFS_LPT_FANOUT_SHIFT;
        }
    }
    return 0;
}
}
