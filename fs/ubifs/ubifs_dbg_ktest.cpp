/* The index and file-system self-checks on the host-made "zroot" volume:
 * each passes on the healthy volume and reports its own message when the
 * in-memory index or a cached inode is made to disagree with the flash;
 * the index dumps run on the real tree, also once the shrinker has freed
 * all of it. */
#include "ubifs_test.h"

#include <asm/uaccess.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/path.h>
#include <vexlo/printk.h>
#include <vexlo/shrinker.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>
#include <vexlo/vmalloc.h>

extern "C" {
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_unlink(const char *pathname);
long sys_rmdir(const char *pathname);
long sys_fsync(unsigned int fd);
long sys_setxattr(const char *path, const char *name, const void *value, size_t size, int flags);
long sys_truncate(const char *path, long length);
long sys_link(const char *oldname, const char *newname);
}

using ubifs_test::log_shows_since;

namespace {

/* A fresh mark in the log, so that a case looks only at its own lines. */
const char *new_mark(char *buf, size_t len, const char *what, int i)
{
    snprintf(buf, len, "ubifs self-check case: %s %d", what, i);
    pr_info("%s\n", buf);
    return buf;
}

long write_file(const char *path, const char *buf, long n)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long w = sys_write(static_cast<unsigned>(fd), buf, n);
    long err = sys_fsync(static_cast<unsigned>(fd));
    sys_close(static_cast<unsigned>(fd));
    return w != n ? (w < 0 ? w : -EIO) : err ? err : w;
}

struct inode *inode_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    struct inode *inode = p.dentry->d_inode;
    ihold(inode);
    path_put(&p);
    return inode;
}

/* What a walk over the whole index found of interest. */
struct found {
    union ubifs_key collide;                 /* the two colliding entries' key */
    struct ubifs_zbranch *coll[2];           /* their branches, in index order */
    struct ubifs_znode *wide;                /* a level-0 znode of 4 or more */
    int znodes;
};

int find_leaf(struct ubifs_info *c, struct ubifs_zbranch *zbr, void *priv)
{
    (void)c;
    auto *f = static_cast<struct found *>(priv);
    if (keys_eq(&zbr->key, &f->collide))
        f->coll[f->coll[0] ? 1 : 0] = zbr;
    return 0;
}

int find_znode(struct ubifs_info *c, struct ubifs_znode *znode, void *priv)
{
    (void)c;
    auto *f = static_cast<struct found *>(priv);
    f->znodes++;
    if (!f->wide && znode->level == 0 && znode->child_cnt >= 4)
        f->wide = znode;
    return 0;
}

int fail_at_level_1(struct ubifs_info *c, struct ubifs_znode *znode, void *priv)
{
    (void)c;
    (void)priv;
    return znode->level == 1 ? -EIO : 0;
}

void swap_place(struct ubifs_zbranch *a, struct ubifs_zbranch *b)
{
    struct ubifs_zbranch t = *a;
    a->leaf = b->leaf, a->lnum = b->lnum, a->offs = b->offs, a->len = b->len;
    b->leaf = t.leaf, b->lnum = t.lnum, b->offs = t.offs, b->len = t.len;
}

int check_tnc(struct ubifs_info *c)
{
    vx::mutex_guard g(c->tnc_mutex);
    return dbg_check_tnc(c, 1);
}

unsigned long shrink_all(void)
{
    struct shrink_request sc = {};
    sc.gfp = GFP_KERNEL;
    sc.scan_count = 100000;
    return ubifs_shrink_scan(&ubifs_shrinker_info, &sc);
}

}  // namespace

/* The in-memory index check, the whole-index walk and the index dumps.
 * "al" and "ba" share a name hash, so their entries carry one key and
 * must sit in name order. */
KTEST(ubifs, index_self_checks_and_dumps)
{
    if (!ubifs_test::have_volume("zroot"))
        return;
    char mark[80];
    (void)sys_mkdir("/ubifs_ix", 0755);
    long err = sys_mount("ubi0_1", "/ubifs_ix", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    (void)sys_mkdir("/ubifs_ix/ix", 0755);
    KT_EXPECT_EQ(t, write_file("/ubifs_ix/ix/ba", "second\n", 7), 7);
    KT_EXPECT_EQ(t, write_file("/ubifs_ix/ix/al", "first\n", 6), 6);
    struct inode *dir = inode_at("/ubifs_ix/ix");
    KT_EXPECT_TRUE(t, dir != nullptr);
    if (!dir) {
        (void)umount_and_settle("/ubifs_ix", 0);
        return;
    }
    auto *c = static_cast<struct ubifs_info *>(dir->i_sb->s_fs_info);
    ubifs_dbg.chk_index = 1;
    /* Every change so far passed the check; the commit starts with it. */
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, check_tnc(c), 0);

    struct found f = {};
    dent_key_init(c, &f.collide, static_cast<u32>(dir->i_ino), "al", 2);
    KT_EXPECT_EQ(t, dbg_walk_index(c, find_leaf, find_znode, &f), 0);
    KT_EXPECT_TRUE(t, f.coll[0] && f.coll[1] && f.wide);
    /* The walk loaded the whole index, which is as large as committed. */
    KT_EXPECT_EQ(t, c->clean_zn_cnt, static_cast<long>(f.znodes));
    KT_EXPECT_EQ(t, dbg_check_idx_size(c, c->bi_idx_size), 0);
    new_mark(mark, sizeof(mark), "index size", 0);
    KT_EXPECT_EQ(t, dbg_check_idx_size(c, c->bi_idx_size + 8), -EINVAL);
    KT_EXPECT_TRUE(t, log_shows_since(mark, "index size check failed: calculated size is"));
    new_mark(mark, sizeof(mark), "walk error", 0);
    KT_EXPECT_EQ(t, dbg_walk_index(c, nullptr, fail_at_level_1, nullptr), -EIO);
    KT_EXPECT_TRUE(t, log_shows_since(mark, "znode checking function returned error -5"));
    KT_EXPECT_TRUE(t, log_shows_since(mark, "dump of znode at LEB"));

    if (f.coll[0] && f.coll[1] && f.wide) {
        struct ubifs_zbranch *a = f.coll[0], *b = f.coll[1];
        struct ubifs_zbranch saved_b = *b;
        struct ubifs_znode *w = f.wide;
        struct ubifs_zbranch zroot = c->zroot;
        struct falsify {
            const char *name;
            void (*apply)(struct ubifs_info *c, struct ubifs_zbranch *a, struct ubifs_zbranch *b,
                          struct ubifs_znode *w);
            const char *report;
        };
        static const struct falsify cases[] = {
            {"colliding names out of order",
             [](struct ubifs_info *, struct ubifs_zbranch *a, struct ubifs_zbranch *b, struct ubifs_znode *) {
                 swap_place(a, b);
             },
             "bad order of colliding key"},
            {"one name twice",
             [](struct ubifs_info *, struct ubifs_zbranch *a, struct ubifs_zbranch *b, struct ubifs_znode *) {
                 b->leaf = nullptr, b->lnum = a->lnum, b->offs = a->offs, b->len = a->len;
             },
             "2 xent/dent nodes with the same name"},
            {"neighbouring keys out of order",
             [](struct ubifs_info *, struct ubifs_zbranch *, struct ubifs_zbranch *, struct ubifs_znode *w) {
                 struct ubifs_zbranch t = w->zbranch[1];
                 w->zbranch[1] = w->zbranch[2];
                 w->zbranch[2] = t;
             },
             "failed, error 13"},
            {"clean root without a place on flash",
             [](struct ubifs_info *c, struct ubifs_zbranch *, struct ubifs_zbranch *, struct ubifs_znode *) {
                 c->zroot.len = 0;
             },
             "failed, error 4"},
            {"clean count",
             [](struct ubifs_info *c, struct ubifs_zbranch *, struct ubifs_zbranch *, struct ubifs_znode *) {
                 c->clean_zn_cnt += 1;
             },
             "incorrect clean_zn_cnt"},
        };
        for (int i = 0; i < static_cast<int>(ARRAY_SIZE(cases)); i++) {
            const struct falsify &k = cases[i];
            new_mark(mark, sizeof(mark), k.name, i);
            {
                vx::mutex_guard g(c->tnc_mutex);
                k.apply(c, a, b, w);
            }
            if (check_tnc(c) != -EINVAL || !log_shows_since(mark, k.report))
                ktest_fail(t, __FILE__, __LINE__, "%s: not reported as \"%s\"", k.name, k.report);
            {
                /* Back as it was: each case is undone by applying it again,
                 * except the ones that overwrite. */
                vx::mutex_guard g(c->tnc_mutex);
                if (i == 0 || i == 2)
                    k.apply(c, a, b, w);
                *b = saved_b;
                c->zroot.len = zroot.len;
                if (i == 4)
                    c->clean_zn_cnt -= 1;
            }
            KT_EXPECT_EQ(t, check_tnc(c), 0);
        }
        /* Whether the two entries share a znode decides which report the
         * misordered pair gets: the within-znode rule or the one across
         * neighbours. */
        new_mark(mark, sizeof(mark), "report form", 0);
        {
            vx::mutex_guard g(c->tnc_mutex);
            swap_place(a, b);
            KT_EXPECT_EQ(t, dbg_check_tnc(c, 0), -EINVAL);
            swap_place(a, b);
        }
        if (b == a + 1)
            KT_EXPECT_TRUE(t, log_shows_since(mark, "failed, error 15"));
        else
            KT_EXPECT_TRUE(t, log_shows_since(mark, "second znode"));
    }
    ubifs_dbg.chk_index = 0;

    /* The dumps: the whole index, walked in from flash, and what is in
     * memory: after the shrinker freed it all and one lookup, the path
     * down to one leaf. */
    new_mark(mark, sizeof(mark), "dump index", 0);
    KT_EXPECT_EQ(t, ubifs_dump_index(c), 0);
    KT_EXPECT_TRUE(t, log_shows_since(mark, "zbranches:"));
    KT_EXPECT_TRUE(t, log_shows_since(mark, ": LNC "));
    KT_EXPECT_TRUE(t, shrink_all() > 0);
    KT_EXPECT_TRUE(t, c->zroot.znode == nullptr);
    {
        union ubifs_key key;
        void *node = kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_KERNEL);
        ino_key_init(&key, static_cast<u32>(dir->i_ino));
        KT_EXPECT_EQ(t, node ? ubifs_tnc_lookup(c, &key, node) : -ENOMEM, 0);
        kfree(node);
    }
    new_mark(mark, sizeof(mark), "dump tnc", 0);
    {
        vx::mutex_guard g(c->tnc_mutex);
        ubifs_dump_tnc(c);
    }
    KT_EXPECT_TRUE(t, log_shows_since(mark, "start dumping TNC tree"));
    KT_EXPECT_TRUE(t, log_shows_since(mark, "== Level 1 =="));
    KT_EXPECT_TRUE(t, log_shows_since(mark, "== Level 0 =="));
    KT_EXPECT_TRUE(t, log_shows_since(mark, "finish dumping TNC tree"));
    /* The root freed again: the dump asked for through debugfs has
     * nothing to show and must not fault. */
    KT_EXPECT_TRUE(t, shrink_all() > 0);
    KT_EXPECT_TRUE(t, c->zroot.znode == nullptr);
    (void)sys_mkdir("/ubifs_ixdbg", 0755);
    long dm = sys_mount("none", "/ubifs_ixdbg", "debugfs", 0, nullptr);
    KT_EXPECT_EQ(t, dm, 0);
    new_mark(mark, sizeof(mark), "dump shrunk tnc", 0);
    long fd = sys_open("/ubifs_ixdbg/ubifs/ubi0_1/dump_tnc", O_WRONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0) {
        KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "1", 1), 1);
        sys_close(static_cast<unsigned>(fd));
    }
    KT_EXPECT_TRUE(t, log_shows_since(mark, "finish dumping TNC tree"));
    KT_EXPECT_TRUE(t, !log_shows_since(mark, "== Level"));
    if (!dm)
        KT_EXPECT_EQ(t, sys_umount("/ubifs_ixdbg", 0), 0);

    iput(dir);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_ix/ix/al"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_ix/ix/ba"), 0);
    KT_EXPECT_EQ(t, sys_rmdir("/ubifs_ix/ix"), 0);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_ix", 0), 0);
}

/* The whole-file-system check, the directory check and the inode-size
 * check: each passes on the host-made image and on a volume as written,
 * and reports the field a cached inode is made to claim wrongly (the
 * checks take the recorded values from the cached inode when there is
 * one). */
KTEST(ubifs, filesystem_self_checks)
{
    if (!ubifs_test::have_volume("zroot"))
        return;
    char mark[80], want[160];
    static char data[9000];
    for (int i = 0; i < static_cast<int>(sizeof(data)); i++)
        data[i] = static_cast<char>('a' + i % 23);
    (void)sys_mkdir("/ubifs_fk", 0755);

    /* The host tree (hard links, devices, symlinks, attributes) as the
     * host's tool wrote it: the mount runs the check with the switch on. */
    ubifs_dbg.chk_fs = 1;
    ubifs_dbg.chk_gen = 1;
    long err = sys_mount("ubi0_0", "/ubifs_fk", "ubifs", MS_RDONLY, nullptr);
    ubifs_dbg.chk_fs = 0;
    ubifs_dbg.chk_gen = 0;
    KT_EXPECT_EQ(t, err, 0);
    if (!err)
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_fk", 0), 0);

    int vol = ubifs_test::make_scratch_volume("fsck", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    err = sys_mount("ubi0:fsck", "/ubifs_fk", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        goto out_vol;
    KT_EXPECT_EQ(t, sys_mkdir("/ubifs_fk/d", 0755), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ubifs_fk/d/sub", 0755), 0);
    KT_EXPECT_EQ(t, write_file("/ubifs_fk/d/f", data, sizeof(data)), static_cast<long>(sizeof(data)));
    KT_EXPECT_EQ(t, sys_setxattr("/ubifs_fk/d/f", "user.k", "v1", 2, 0), 0);
    {
    struct inode *d = inode_at("/ubifs_fk/d"), *fi = inode_at("/ubifs_fk/d/f");
    KT_EXPECT_TRUE(t, d && fi);
    if (!d || !fi)
        goto out;
    {
        auto *c = static_cast<struct ubifs_info *>(d->i_sb->s_fs_info);
        struct ubifs_inode *ufi = ubifs_inode(fi);
        ubifs_dbg.chk_fs = 1;
        ubifs_dbg.chk_gen = 1;
        /* The host tree (links, devices, symlinks, attributes) and this
         * case's files are consistent. */
        KT_EXPECT_EQ(t, dbg_check_filesystem(c), 0);
        KT_EXPECT_EQ(t, dbg_check_dir(c, d), 0);
        KT_EXPECT_EQ(t, dbg_check_inode_size(c, fi, sizeof(data)), 0);

        unsigned long dn = d->i_ino, fn = fi->i_ino;
        long long dsz = d->i_size;
        unsigned int dnl = d->i_nlink;
        struct claim {
            const char *name;
            struct inode *inode;
            int field; /* 0 size, 1 nlink, 2 xattr count, 3 xattr size, 4 xattr names */
            long long value;
        };
        const struct claim claims[] = {
            {"file nlink", fi, 1, 2},
            {"file size", fi, 0, 4096},
            {"directory size", d, 0, dsz + 8},
            {"directory nlink", d, 1, dnl + 1},
            {"xattr count", fi, 2, ufi->xattr_cnt + 1},
            {"xattr size", fi, 3, ufi->xattr_size + 8},
            {"xattr names", fi, 4, ufi->xattr_names + 1},
        };
        for (int i = 0; i < static_cast<int>(ARRAY_SIZE(claims)); i++) {
            const struct claim &k = claims[i];
            struct ubifs_inode *ui = ubifs_inode(k.inode);
            long long size = k.inode->i_size;
            unsigned int nlink = k.inode->i_nlink, xc = ui->xattr_cnt, xs = ui->xattr_size, xn = ui->xattr_names;
            switch (k.field) {
            case 0: k.inode->i_size = k.value; break;
            case 1: k.inode->__i_nlink = static_cast<unsigned int>(k.value); break;
            case 2: ui->xattr_cnt = static_cast<unsigned int>(k.value); break;
            case 3: ui->xattr_size = static_cast<unsigned int>(k.value); break;
            default: ui->xattr_names = static_cast<unsigned int>(k.value); break;
            }
            switch (i) {
            case 0: snprintf(want, sizeof(want), "inode %lu nlink is 2, but calculated nlink is 1", fn); break;
            case 1: snprintf(want, sizeof(want), "is not within inode size 4096"); break;
            case 2:
                snprintf(want, sizeof(want), "directory inode %lu size is %lld, but calculated size is %lld", dn,
                         dsz + 8, dsz);
                break;
            case 3:
                snprintf(want, sizeof(want), "directory inode %lu nlink is %u, but calculated nlink is %u", dn,
                         dnl + 1, dnl);
                break;
            case 4: snprintf(want, sizeof(want), "inode %lu has %lld xattrs, but calculated count is %u", fn,
                             k.value, xc); break;
            case 5: snprintf(want, sizeof(want), "inode %lu has xattr size %lld, but calculated size is %u", fn,
                             k.value, xs); break;
            default: snprintf(want, sizeof(want),
                              "inode %lu has xattr names' size %lld, but calculated names' size is %u", fn,
                              k.value, xn); break;
            }
            new_mark(mark, sizeof(mark), k.name, i);
            err = dbg_check_filesystem(c);
            bool reported = log_shows_since(mark, want) && log_shows_since(mark, "file-system check failed");
            /* Inconsistent inodes are shown as the flash holds them. */
            if (i != 1)
                reported = reported && log_shows_since(mark, "sitting in LEB");
            if (err != -EINVAL || !reported)
                ktest_fail(t, __FILE__, __LINE__, "%s: got %ld, \"%s\" %s", k.name, err, want,
                           reported ? "reported" : "not reported");
            /* The directory check sees the same two claims when the inode
             * is read. */
            if (k.inode == d) {
                new_mark(mark, sizeof(mark), "directory check", i);
                KT_EXPECT_EQ(t, dbg_check_dir(c, d), -EINVAL);
                KT_EXPECT_TRUE(t, log_shows_since(mark, k.field ? "has nlink" : "has size"));
            }
            k.inode->i_size = size;
            k.inode->__i_nlink = nlink;
            ui->xattr_cnt = xc, ui->xattr_size = xs, ui->xattr_names = xn;
        }
        KT_EXPECT_EQ(t, dbg_check_filesystem(c), 0);

        /* Data beyond a size: the size the file would be written with. */
        static const struct {
            long long size;
            int result;
            long long at; /* offset reported */
        } sizes[] = {{9000, 0, 0}, {100000, 0, 0}, {8192, -EINVAL, 8192}, {4097, -EINVAL, 8192}, {0, -EINVAL, 0}};
        for (const auto &s : sizes) {
            new_mark(mark, sizeof(mark), "inode size", static_cast<int>(s.size));
            KT_EXPECT_EQ(t, dbg_check_inode_size(c, fi, s.size), s.result);
            if (s.result) {
                snprintf(want, sizeof(want), "inode %lu has size %lld, but there are data at offset %lld", fn,
                         s.size, s.at);
                KT_EXPECT_TRUE(t, log_shows_since(mark, want));
            }
        }
        ubifs_dbg.chk_gen = 0;
        KT_EXPECT_EQ(t, dbg_check_inode_size(c, fi, 0), 0);
        ubifs_dbg.chk_fs = 0;

        /* A clean file whose size on flash is not its size: link, unlink
         * and truncation refuse to go on with the general checks on. */
        snprintf(want, sizeof(want), "ui_size is %lld, synced_i_size is %lld, but inode is clean",
                 static_cast<long long>(sizeof(data)), static_cast<long long>(sizeof(data)) - 1);
        ubifs_dbg.chk_gen = 1;
        ufi->synced_i_size -= 1;
        new_mark(mark, sizeof(mark), "synced size", 0);
        KT_EXPECT_EQ(t, sys_link("/ubifs_fk/d/f", "/ubifs_fk/d/f2"), -EINVAL);
        KT_EXPECT_EQ(t, sys_truncate("/ubifs_fk/d/f", 10), -EINVAL);
        KT_EXPECT_EQ(t, sys_unlink("/ubifs_fk/d/f"), -EINVAL);
        KT_EXPECT_TRUE(t, log_shows_since(mark, want));
        ufi->synced_i_size += 1;
        KT_EXPECT_EQ(t, sys_link("/ubifs_fk/d/f", "/ubifs_fk/d/f2"), 0);
        KT_EXPECT_EQ(t, sys_unlink("/ubifs_fk/d/f2"), 0);
        ubifs_dbg.chk_gen = 0;

        /* The free space is the same after a remount either way; a change
         * between the two moments is reported. */
        new_mark(mark, sizeof(mark), "remount space", 0);
        KT_EXPECT_EQ(t, sys_mount("none", "/ubifs_fk", "ubifs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
        KT_EXPECT_EQ(t, sys_mount("none", "/ubifs_fk", "ubifs", MS_REMOUNT, nullptr), 0);
        KT_EXPECT_TRUE(t, !log_shows_since(mark, "free space changed"));
        KT_EXPECT_EQ(t, c->ro_error, 0u);
        dbg_save_space_info(c);
        {
            vx::spin_guard g(c->space_lock);
            c->lp_stats.total_used += 4096;
        }
        new_mark(mark, sizeof(mark), "remount space", 1);
        KT_EXPECT_EQ(t, dbg_check_space_info(c), -EINVAL);
        KT_EXPECT_TRUE(t, log_shows_since(mark, "free space changed from"));
        KT_EXPECT_TRUE(t, log_shows_since(mark, "current budgeting info dump"));
        {
            vx::spin_guard g(c->space_lock);
            c->lp_stats.total_used -= 4096;
        }
        KT_EXPECT_EQ(t, dbg_check_space_info(c), 0);
    }
out:
    if (d)
        iput(d);
    if (fi)
        iput(fi);
    }
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_fk", 0), 0);
out_vol : {
    struct ubi_volume_desc *desc = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(desc));
    if (!IS_ERR(desc))
        ubifs_test::remove_scratch_volume(desc);
}
}

/* The order checks of garbage collection's sorted lists: data nodes by
 * inode and block, then inode nodes (longest first) before entries by
 * inode and hash. */
KTEST(ubifs, gc_list_order_checks)
{
    struct node_spec {
        int type;
        u32 inum;
        u32 low; /* block or hash */
        int len;
    };
    struct list_case {
        bool data;
        struct node_spec nodes[3];
        const char *report; /* nullptr: in order */
    };
    static const struct list_case cases[] = {
        {true, {{UBIFS_DATA_NODE, 70, 0, 100}, {UBIFS_DATA_NODE, 70, 1, 100}, {UBIFS_DATA_NODE, 71, 0, 100}}, nullptr},
        {true, {{UBIFS_DATA_NODE, 70, 3, 100}, {UBIFS_DATA_NODE, 70, 3, 100}, {UBIFS_DATA_NODE, 71, 0, 100}},
         "two data nodes for the same block"},
        {true, {{UBIFS_DATA_NODE, 70, 4, 100}, {UBIFS_DATA_NODE, 70, 2, 100}, {UBIFS_DATA_NODE, 71, 0, 100}},
         "larger block 4 goes before 2"},
        {true, {{UBIFS_DATA_NODE, 72, 0, 100}, {UBIFS_DATA_NODE, 71, 0, 100}, {UBIFS_DATA_NODE, 73, 0, 100}},
         "larger inum 72 goes before inum 71"},
        {true, {{UBIFS_DATA_NODE, 70, 0, 100}, {UBIFS_INO_NODE, 70, 0, 160}, {UBIFS_DATA_NODE, 71, 0, 100}},
         "bad node type 0"},
        {false, {{UBIFS_INO_NODE, 9, 0, 200}, {UBIFS_INO_NODE, 5, 0, 160}, {UBIFS_DENT_NODE, 5, 7, 64}}, nullptr},
        {false, {{UBIFS_INO_NODE, 9, 0, 160}, {UBIFS_INO_NODE, 5, 0, 200}, {UBIFS_DENT_NODE, 5, 7, 64}},
         "smaller inode node goes first"},
        {false, {{UBIFS_INO_NODE, 9, 0, 160}, {UBIFS_DENT_NODE, 5, 7, 64}, {UBIFS_INO_NODE, 5, 0, 160}},
         "non-inode node goes before inode node"},
        {false, {{UBIFS_DENT_NODE, 5, 9, 64}, {UBIFS_XENT_NODE, 5, 7, 64}, {UBIFS_DENT_NODE, 6, 1, 64}},
         "larger hash 9 goes before 7"},
        {false, {{UBIFS_DENT_NODE, 6, 1, 64}, {UBIFS_DENT_NODE, 5, 7, 64}, {UBIFS_DENT_NODE, 7, 1, 64}},
         "larger inum 6 goes before inum 5"},
        {false, {{UBIFS_DATA_NODE, 6, 1, 64}, {UBIFS_DENT_NODE, 5, 7, 64}, {UBIFS_DENT_NODE, 7, 1, 64}},
         "bad node type 1"},
    };
    auto *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(struct ubifs_info), GFP_KERNEL));
    u8 *raw = static_cast<u8 *>(kzalloc(256, GFP_KERNEL));
    KT_EXPECT_TRUE(t, c && raw);
    if (!c || !raw) {
        kfree(c);
        kfree(raw);
        return;
    }
    char mark[80];
    struct ubifs_scan_node snod[3];
    ubifs_dbg.chk_gen = 1;
    for (int i = 0; i < static_cast<int>(ARRAY_SIZE(cases)); i++) {
        const struct list_case &k = cases[i];
        LIST_HEAD(head);
        for (int j = 0; j < 3; j++) {
            const struct node_spec &n = k.nodes[j];
            memset(&snod[j], 0, sizeof(snod[j]));
            snod[j].type = n.type;
            snod[j].len = n.len;
            snod[j].node = raw;
            if (n.type == UBIFS_DATA_NODE)
                data_key_init(&snod[j].key, n.inum, n.low);
            else if (n.type == UBIFS_INO_NODE)
                ino_key_init(&snod[j].key, n.inum);
            else if (n.type == UBIFS_DENT_NODE)
                dent_key_init_hash(&snod[j].key, n.inum, n.low);
            else
                xent_key_init_hash(&snod[j].key, n.inum, n.low);
            list_add_tail(&snod[j].list, &head);
        }
        new_mark(mark, sizeof(mark), "gc list", i);
        int err = k.data ? dbg_check_data_nodes_order(c, &head) : dbg_check_nondata_nodes_order(c, &head);
        if (!k.report)
            KT_EXPECT_EQ(t, err, 0);
        else if (err != -EINVAL || !log_shows_since(mark, k.report))
            ktest_fail(t, __FILE__, __LINE__, "list %d: got %d, \"%s\" not reported", i, err, k.report);
    }
    /* With the switch off nothing is looked at. */
    ubifs_dbg.chk_gen = 0;
    {
        LIST_HEAD(head);
        list_add_tail(&snod[0].list, &head);
        list_add_tail(&snod[1].list, &head);
        KT_EXPECT_EQ(t, dbg_check_nondata_nodes_order(c, &head), 0);
    }
    kfree(raw);
    kfree(c);
}
