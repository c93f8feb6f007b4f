/* The LEB-properties tree: its geometry and node packing in memory, and
 * on a scratch volume the copy-on-write of nodes a commit is writing and
 * the LPT area's accounting across many commits, checked node by node
 * against the flash. */
#include "ubifs_test.h"

#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/path.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/vmalloc.h>

namespace {

struct ubifs_info *lpt_info_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    auto *c = static_cast<struct ubifs_info *>(p.dentry->d_sb->s_fs_info);
    path_put(&p);
    return c;
}

long lpt_write_file(const char *path, int len, char fillc)
{
    char buf[512];
    memset(buf, fillc, sizeof(buf));
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long done = 0;
    while (done < len) {
        long n = len - done > static_cast<long>(sizeof(buf)) ? static_cast<long>(sizeof(buf)) : len - done;
        long w = sys_write(static_cast<unsigned>(fd), buf, n);
        if (w <= 0)
            break;
        done += w;
    }
    sys_close(static_cast<unsigned>(fd));
    return done;
}

/* A record made up for the geometry alone. */
struct ubifs_info *geom_info(int leb_cnt, int main_lebs, int lpt_lebs, int big)
{
    auto *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(struct ubifs_info), GFP_KERNEL));
    if (!c)
        return nullptr;
    c->leb_size = 126976;
    c->min_io_size = 2048;
    c->leb_cnt = c->max_leb_cnt = leb_cnt;
    c->main_lebs = main_lebs;
    c->lpt_lebs = lpt_lebs;
    c->lsave_cnt = 256;
    c->big_lpt = big;
    c->lpt_first = 3;
    c->lpt_last = c->lpt_first + lpt_lebs - 1;
    c->main_first = leb_cnt - main_lebs;
    return c;
}

}  // namespace

/* The geometry of a 1000-LEB volume with 980 main LEBs, worked out by
 * hand: four levels of nnodes over 245 pnodes, and one LEB end of
 * wastage plus alignment on top of the nodes' 5172 bytes. */
KTEST(ubifs, lpt_geometry)
{
    struct ubifs_info *c = geom_info(1000, 980, 2, 0);
    KT_EXPECT_TRUE(t, c != nullptr);
    if (!c)
        return;
    do_calc_lpt_geom(c);
    const struct {
        const char *what;
        long long got, want;
    } cases[] = {
        {"lpt_hght", c->lpt_hght, 4},          {"pnode_cnt", c->pnode_cnt, 245},
        {"nnode_cnt", c->nnode_cnt, 83},       {"space_bits", c->space_bits, 14},
        {"lpt_lnum_bits", c->lpt_lnum_bits, 2}, {"lpt_offs_bits", c->lpt_offs_bits, 17},
        {"lpt_spc_bits", c->lpt_spc_bits, 17}, {"pcnt_bits", c->pcnt_bits, 8},
        {"lnum_bits", c->lnum_bits, 10},       {"pnode_sz", c->pnode_sz, 17},
        {"nnode_sz", c->nnode_sz, 12},         {"ltab_sz", c->ltab_sz, 11},
        {"lsave_sz", c->lsave_sz, 323},        {"lpt_sz", c->lpt_sz, 6144},
    };
    for (auto &k : cases)
        if (k.got != k.want)
            ktest_fail(t, __FILE__, __LINE__, "%s is %lld, expected %lld", k.what, k.got, k.want);
    /* Four pnodes or fewer: the root's branches lead straight to them. */
    c->main_lebs = 16;
    c->leb_cnt = c->max_leb_cnt = 36;
    do_calc_lpt_geom(c);
    KT_EXPECT_EQ(t, c->lpt_hght, 1);
    KT_EXPECT_EQ(t, c->nnode_cnt, 1);
    kfree(c);
}

/* Nodes packed and read back in both models, never-written branches
 * past the LPT area, and the CRC and type checks of what is read. */
KTEST(ubifs, lpt_node_packing)
{
    for (int big = 0; big < 2; big++) {
        struct ubifs_info *c = geom_info(1000, 980, 4, big);
        KT_EXPECT_TRUE(t, c != nullptr);
        if (!c)
            return;
        do_calc_lpt_geom(c);
        u8 buf[64];

        /* A pnode through a write field of 32 bits and back. */
        struct ubifs_pnode pn = {};
        pn.num = 77;
        const int sp[4][3] = {{126976, 0, 0}, {0, 126976, 0}, {2048, 8, LPROPS_INDEX}, {63488, 63488, 0}};
        for (int i = 0; i < 4; i++) {
            pn.lprops[i].free = sp[i][0];
            pn.lprops[i].dirty = sp[i][1];
            pn.lprops[i].flags = sp[i][2] | LPROPS_TAKEN; /* not stored */
        }
        memset(buf, 0xAA, sizeof(buf));
        ubifs_pack_pnode(c, buf, &pn);
        KT_EXPECT_TRUE(t, is_a_node(c, buf, c->pnode_sz));
        KT_EXPECT_TRUE(t, !is_a_node(c, buf, c->pnode_sz - 1));

        /* An nnode with branches never written: they pack as the LEB
         * past the area and read back as 0. */
        struct ubifs_nnode nn = {}, back = {};
        nn.num = 5;
        nn.nbranch[0] = {c->lpt_first, 17, {}};
        nn.nbranch[1] = {c->lpt_last, 126960, {}};
        nn.nbranch[2] = {0, 0, {}};
        nn.nbranch[3] = {0, 0, {}};
        ubifs_pack_nnode(c, buf, &nn);
        KT_EXPECT_EQ(t, ubifs_unpack_nnode(c, buf, &back), 0);
        for (int i = 0; i < 4; i++) {
            KT_EXPECT_EQ(t, back.nbranch[i].lnum, nn.nbranch[i].lnum);
            KT_EXPECT_EQ(t, back.nbranch[i].offs, nn.nbranch[i].offs);
        }
        KT_EXPECT_EQ(t, back.num, big ? 5 : 0);
        {
            const u8 *p = buf + 2;
            int pos = 0;
            (void)ubifs_unpack_bits(&p, &pos, 4);
            if (big)
                (void)ubifs_unpack_bits(&p, &pos, c->pcnt_bits);
            (void)ubifs_unpack_bits(&p, &pos, c->lpt_lnum_bits + c->lpt_offs_bits);
            (void)ubifs_unpack_bits(&p, &pos, c->lpt_lnum_bits + c->lpt_offs_bits);
            KT_EXPECT_EQ(t, ubifs_unpack_bits(&p, &pos, c->lpt_lnum_bits),
                         static_cast<u32>(c->lpt_last + 1 - c->lpt_first));
        }

        /* Swapped CRC bytes, and a node read as the wrong kind. */
        u8 b0 = buf[0];
        buf[0] = buf[1];
        buf[1] = b0;
        KT_EXPECT_EQ(t, ubifs_unpack_nnode(c, buf, &back), buf[0] == buf[1] ? 0 : -EINVAL);
        KT_EXPECT_EQ(t, is_a_node(c, buf, c->nnode_sz), buf[0] == buf[1] ? 1 : 0);
        ubifs_pack_pnode(c, buf, &pn);
        KT_EXPECT_EQ(t, ubifs_unpack_nnode(c, buf, &back), -EINVAL);

        /* Erased flash is no node; the ltab and lsave are. */
        memset(buf, 0xFF, sizeof(buf));
        KT_EXPECT_TRUE(t, !is_a_node(c, buf, sizeof(buf)));
        struct ubifs_lpt_lprops ltab[4] = {{126976, 0, 0, 0}, {2048, 1000, 0, 0}, {0, 126976, 0, 0}, {5, 7, 0, 0}};
        ubifs_pack_ltab(c, buf, ltab);
        KT_EXPECT_TRUE(t, is_a_node(c, buf, c->ltab_sz));
        kfree(c);
    }
}

/* A commit's nodes are copied, not changed, while it writes them; the
 * copy takes the old record's place in its category, the old one goes
 * when the commit ends. Many commits later every LPT LEB's free and
 * dirty space still match what is on the flash. */
KTEST(ubifs, lpt_copy_on_write_and_accounting)
{
    if (!ubifs_test::have_volume("zroot"))
        return;
    int vol = ubifs_test::make_scratch_volume("lptcow", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    (void)sys_mkdir("/ubifs_lpt", 0755);
    long err = sys_mount("ubi0:lptcow", "/ubifs_lpt", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    struct ubifs_info *c = err ? nullptr : lpt_info_at("/ubifs_lpt");
    if (c) {
        c->dbg->chk_lprops = 1;
        KT_EXPECT_EQ(t, lpt_write_file("/ubifs_lpt/a", 3000, 'a'), 3000);
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);

        down_write(&c->commit_sem);
        int lnum = c->main_first + 3;
        mutex_lock(&c->lp_mutex);
        struct ubifs_lprops *lp = ubifs_lpt_lookup_dirty(c, lnum);
        KT_EXPECT_TRUE(t, !IS_ERR(lp));
        auto lpt_dirt = [c]() {
            long long d = 0;
            for (int i = 0; i < c->lpt_lebs; i++)
                d += c->ltab[i].dirty;
            return d;
        };
        long long dirt = lpt_dirt();
        /* A second change before the commit counts no dirt again. */
        KT_EXPECT_TRUE(t, ubifs_lpt_lookup_dirty(c, lnum) == lp);
        KT_EXPECT_EQ(t, lpt_dirt(), dirt);
        mutex_unlock(&c->lp_mutex);

        KT_EXPECT_EQ(t, ubifs_lpt_start_commit(c), 0);
        mutex_lock(&c->lp_mutex);
        struct ubifs_pnode *old = pnode_lookup(c, (lnum - c->main_first) / UBIFS_LPT_FANOUT);
        KT_EXPECT_TRUE(t, !IS_ERR(old) && test_bit(CNODE_COW, &old->flags));
        struct ubifs_lprops *cp = ubifs_lpt_lookup_dirty(c, lnum);
        KT_EXPECT_TRUE(t, !IS_ERR(cp) && cp != lp);
        if (!IS_ERR(old)) {
            KT_EXPECT_TRUE(t, test_bit(CNODE_OBSOLETE, &old->flags));
            KT_EXPECT_TRUE(t, pnode_lookup(c, old->num) != old);
        }
        if (!IS_ERR(cp)) {
            KT_EXPECT_EQ(t, cp->lnum, lnum);
            /* The copy, not the old record, is in the category. */
            KT_EXPECT_EQ(t, dbg_check_cats(c), 0);
            KT_EXPECT_EQ(t, dbg_check_lpt_nodes(c, reinterpret_cast<struct ubifs_cnode *>(c->lpt_root_node), 0, 0),
                         0);
        }
        KT_EXPECT_EQ(t, c->dirty_pn_cnt, 1);
        mutex_unlock(&c->lp_mutex);
        KT_EXPECT_EQ(t, ubifs_lpt_end_commit(c), 0);
        KT_EXPECT_TRUE(t, c->lpt_commit_list == nullptr);
        up_write(&c->commit_sem);

        /* Commits until the LPT head has gone round the area: each start
         * checks the LPT LEBs against the flash and the free space. */
        int start_head = c->nhead_lnum, moved = 0;
        for (int i = 0; i < 100 && !t->failures; i++) {
            char name[32];
            snprintf(name, sizeof(name), "/ubifs_lpt/f%d", i % 5);
            KT_EXPECT_EQ(t, lpt_write_file(name, 100 + 300 * (i % 7), 'b'), 100 + 300 * (i % 7));
            KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
            moved |= c->nhead_lnum != start_head;
        }
        KT_EXPECT_TRUE(t, moved);
        mutex_lock(&c->lp_mutex);
        KT_EXPECT_EQ(t, dbg_check_ltab(c), 0);
        mutex_unlock(&c->lp_mutex);
        KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);
        c->dbg->chk_lprops = 0;
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_lpt", 0), 0);

        /* The tree as written reads back whole. */
        err = sys_mount("ubi0:lptcow", "/ubifs_lpt", "ubifs", 0, nullptr);
        KT_EXPECT_EQ(t, err, 0);
        c = err ? nullptr : lpt_info_at("/ubifs_lpt");
        if (c) {
            c->dbg->chk_lprops = 1;
            KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);
            mutex_lock(&c->lp_mutex);
            KT_EXPECT_EQ(t, dbg_check_ltab(c), 0);
            mutex_unlock(&c->lp_mutex);
            c->dbg->chk_lprops = 0;
            KT_EXPECT_EQ(t, umount_and_settle("/ubifs_lpt", 0), 0);
        }
    }
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}
