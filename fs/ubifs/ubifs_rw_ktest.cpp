/* UBIFS mounted read-write on the host-made "zroot" volume of the ubifs
 * test image: files created, written, renamed, truncated and removed
 * read back the same after an unmount and a new mount (the journal
 * replayed) and after commits; the host tree stays intact throughout. */
#include "ubifs_test.h"

#include <asm/uaccess.h>
#include <uapi/asm/dirent.h>
#include <vexlo/ktest.h>
#include <vexlo/printk.h>
#include <vexlo/random.h>
#include <vexlo/shrinker.h>
#include <vexlo/time.h>
#include <vexlo/namei.h>
#include <vexlo/path.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>
#include <vexlo/vmalloc.h>

extern "C" {
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_unlink(const char *pathname);
long sys_rename(const char *oldname, const char *newname);
long sys_rmdir(const char *pathname);
long sys_symlink(const char *oldname, const char *newname);
long sys_truncate(const char *path, long length);
long sys_fsync(unsigned int fd);
long sys_sync(void);
}

using ubifs_test::read_all;

namespace {

/* Whether the kernel log shows `what` after the last line holding `mark`
 * (a line the case printed first); a mark that has left the log counts as
 * shown, so a flood of reports cannot pass unseen. */
bool log_shows_since(const char *mark, const char *what)
{
    const int size = 16384;
    char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
    if (!buf)
        return true;
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    int n = do_syslog(SYSLOG_ACTION_READ_ALL, buf, size - 1, SYSLOG_FROM_READER);
    set_fs(old);
    bool shown = true;
    if (n >= 0) {
        buf[n] = 0;
        const char *after = nullptr;
        for (const char *p = strstr(buf, mark); p; p = strstr(p + 1, mark))
            after = p + strlen(mark);
        shown = !after || strstr(after, what);
    }
    kfree(buf);
    return shown;
}

bool have_zroot(void)
{
    return ubifs_test::have_volume("zroot");
}

void fill(char *buf, long n, unsigned seed)
{
    unsigned x = seed;
    for (long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        /* Runs that compress and bytes that do not. */
        buf[i] = static_cast<char>((i / 64) % 3 ? (x >> 16) : 'a' + (i / 64) % 26);
    }
}

long write_file(const char *path, const char *buf, long n, bool sync)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long done = 0;
    while (done < n) {
        long chunk = n - done > 3000 ? 3000 : n - done; /* writes across block ends */
        long w = sys_write(static_cast<unsigned>(fd), buf + done, chunk);
        if (w <= 0) {
            sys_close(static_cast<unsigned>(fd));
            return w < 0 ? w : -EIO;
        }
        done += w;
    }
    long err = sync ? sys_fsync(static_cast<unsigned>(fd)) : 0;
    sys_close(static_cast<unsigned>(fd));
    return err ? err : done;
}

/* Whether the file at path holds exactly want[0..n). */
bool same(const char *path, const char *want, long n, char *scratch, long cap)
{
    long got = read_all(path, scratch, cap);
    return got == n && memcmp(scratch, want, n) == 0;
}

constexpr long BIG = 300 * 1024;

}  // namespace

KTEST(ubifs, rw_survives_remount)
{
    if (!have_zroot())
        return;
    char *a = static_cast<char *>(vmalloc(BIG)), *b = static_cast<char *>(vmalloc(BIG)),
         *s = static_cast<char *>(vmalloc(BIG + 1));
    if (!a || !b || !s) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        vfree(a), vfree(b), vfree(s);
        return;
    }
    fill(a, BIG, 1);
    fill(b, BIG, 2);
    (void)sys_mkdir("/ubifs_rw", 0755);
    long err = sys_mount("ubi0_1", "/ubifs_rw", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        goto out;
    KT_EXPECT_EQ(t, sys_mkdir("/ubifs_rw/w", 0755), 0);
    KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/small", "flash write\n", 12, true), 12);
    KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/big", a, 20000, false), 20000);
    KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/gone", b, 5000, false), 5000);
    KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/cut", b, 9000, false), 9000);
    KT_EXPECT_EQ(t, sys_rename("/ubifs_rw/w/small", "/ubifs_rw/w/renamed"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_rw/w/gone"), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ubifs_rw/w/d", 0700), 0);
    KT_EXPECT_EQ(t, sys_mkdir("/ubifs_rw/w/d/e", 0700), 0);
    KT_EXPECT_EQ(t, sys_rmdir("/ubifs_rw/w/d"), -ENOTEMPTY);
    KT_EXPECT_EQ(t, sys_rmdir("/ubifs_rw/w/d/e"), 0);
    KT_EXPECT_EQ(t, sys_symlink("renamed", "/ubifs_rw/w/ln"), 0);
    KT_EXPECT_EQ(t, sys_truncate("/ubifs_rw/w/cut", 4100), 0);
    /* A file replaced by rename. */
    KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/target", b, 700, false), 700);
    KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/repl", a, 100, false), 100);
    KT_EXPECT_EQ(t, sys_rename("/ubifs_rw/w/repl", "/ubifs_rw/w/target"), 0);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_rw", 0), 0);

    for (int round = 0; round < 2; round++) {
        err = sys_mount("ubi0_1", "/ubifs_rw", "ubifs", round ? MS_RDONLY : 0, nullptr);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            goto out;
        KT_EXPECT_TRUE(t, same("/ubifs_rw/w/renamed", "flash write\n", 12, s, BIG));
        KT_EXPECT_TRUE(t, same("/ubifs_rw/w/big", a, 20000, s, BIG));
        KT_EXPECT_TRUE(t, same("/ubifs_rw/w/cut", b, 4100, s, BIG));
        KT_EXPECT_TRUE(t, same("/ubifs_rw/w/target", a, 100, s, BIG));
        KT_EXPECT_EQ(t, read_all("/ubifs_rw/w/gone", s, BIG), -ENOENT);
        KT_EXPECT_EQ(t, read_all("/ubifs_rw/w/small", s, BIG), -ENOENT);
        KT_EXPECT_EQ(t, sys_readlink("/ubifs_rw/w/ln", s, 100), 7);
        if (!round)
            KT_EXPECT_EQ(t, sys_rmdir("/ubifs_rw/w/d"), 0);
        else
            KT_EXPECT_EQ(t, sys_open("/ubifs_rw/w/d", O_RDONLY, 0), -ENOENT);
        /* The host files are unchanged. */
        KT_EXPECT_EQ(t, read_all("/ubifs_rw/small.txt", s, BIG), 13);
        if (!round) {
            /* Enough data for several commits: the journal fills up. */
            for (int i = 0; i < 6; i++)
                KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/big", i & 1 ? b : a, BIG, false), BIG);
            KT_EXPECT_TRUE(t, same("/ubifs_rw/w/big", b, BIG, s, BIG));
            KT_EXPECT_EQ(t, write_file("/ubifs_rw/w/big", a, 20000, false), 20000);
        }
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_rw", 0), 0);
    }
out:
    vfree(a);
    vfree(b);
    vfree(s);
}

namespace {

struct ubifs_info *info_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    auto *c = static_cast<struct ubifs_info *>(p.dentry->d_sb->s_fs_info);
    path_put(&p);
    return c;
}

}  // namespace

/* The power is cut (by the flash-write emulation) at many points of a
 * create/write/fsync/rename/unlink workload; every mount after the cut
 * must succeed and show every file whose fsync returned, byte for byte. */
KTEST(ubifs, power_cut_loop)
{
    if (!have_zroot())
        return;
    constexpr long MAXF = 8000;
    char *want = static_cast<char *>(vmalloc(MAXF)), *s = static_cast<char *>(vmalloc(MAXF + 1));
    char path[64], path2[64];
    struct rec {
        int len;
        unsigned seed;
    } synced[40];
    int cuts = 0;
    if (!want || !s) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        goto out;
    }
    (void)sys_mkdir("/ubifs_pc", 0755);
    // Where the power goes is drawn at random, and most writes are spared:
    // ten rounds at least, and more (up to thirty) until one was cut.
    for (int iter = 0; iter < 30 && (iter < 10 || cuts == 0); iter++) {
        long err = sys_mount("ubi0_1", "/ubifs_pc", "ubifs", 0, nullptr);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            break;
        (void)sys_mkdir("/ubifs_pc/pc", 0755);
        /* What the last round left goes first. */
        for (int j = 0; j < 40; j++) {
            snprintf(path, sizeof(path), "/ubifs_pc/pc/f%d", j);
            (void)sys_unlink(path);
            snprintf(path, sizeof(path), "/ubifs_pc/pc/t%d", j);
            (void)sys_unlink(path);
        }
        struct ubifs_info *c = info_at("/ubifs_pc/pc");
        KT_EXPECT_TRUE(t, c != nullptr);
        if (!c) {
            (void)umount_and_settle("/ubifs_pc", 0);
            break;
        }
        c->dbg->tst_rcvry = 1;
        /* The index checks: the tree after each commit start, the previous
         * index still whole after each commit, and now and then a commit
         * that fills gaps of index LEBs. */
        c->dbg->chk_index = 1;
        /* Each round draws its cuts from a stream of its own, so a round
         * cuts at the same places whatever ran before it. */
        prandom_seed_full_state_one(&c->dbg->pc_rnd, 0x7c0f0000u + static_cast<u32>(iter));
        c->dbg->pc_rnd_own = true;
        c->dbg->pc_cnt = 1;
        c->dbg->pc_delay = 2;
        c->dbg->pc_cnt_max = 4 + iter * 7;
        int nsynced = 0;
        /* Only this round's files are checked: a round cut short leaves
         * the later slots empty, not holding the last round's files
         * (which went at the start of this one). */
        for (auto &r : synced)
            r.len = -1;
        for (int j = 0; j < 40; j++) {
            int len = 100 + (j * 997 + iter * 131) % 7000;
            unsigned seed = static_cast<unsigned>(iter * 100 + j);
            fill(want, len, seed);
            snprintf(path, sizeof(path), "/ubifs_pc/pc/t%d", j);
            if (write_file(path, want, len, false) != len)
                break;
            snprintf(path2, sizeof(path2), "/ubifs_pc/pc/f%d", j);
            if (sys_rename(path, path2))
                break;
            long fd = sys_open(path2, O_RDONLY, 0);
            if (fd < 0)
                break;
            long e = sys_fsync(static_cast<unsigned>(fd));
            sys_close(static_cast<unsigned>(fd));
            if (e)
                break;
            synced[j] = {len, seed};
            nsynced++;
            /* A commit in the middle of each round: the index, LPT, log
             * and master node writes are where most cuts land, and the
             * write-back commits alone come too seldom to cut every run. */
            if (j == 20)
                (void)ubifs_run_commit(c);
            if (j >= 2) {
                /* An unsynced removal of an earlier file: either outcome
                 * is fine, so that file is checked no more. */
                snprintf(path, sizeof(path), "/ubifs_pc/pc/f%d", j - 2);
                (void)sys_unlink(path);
                synced[j - 2].len = -1;
            }
        }
        cuts += c->dbg->pc_happened;
        c->dbg->tst_rcvry = 0;
        c->dbg->pc_rnd_own = false;
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_pc", 0), 0);

        /* After the cut: a mount that recovers, its space accounting
         * checked against the flash, its index and whole file system
         * checked, and the synced files. */
        ubifs_dbg.chk_lprops = 1;
        ubifs_dbg.chk_index = 1;
        ubifs_dbg.chk_fs = 1;
        ubifs_dbg.chk_gen = 1;
        err = sys_mount("ubi0_1", "/ubifs_pc", "ubifs", 0, nullptr);
        ubifs_dbg.chk_lprops = 0;
        ubifs_dbg.chk_index = 0;
        ubifs_dbg.chk_fs = 0;
        ubifs_dbg.chk_gen = 0;
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            break;
        for (int j = 0; j < 40; j++) {
            if (synced[j].len < 0)
                continue;
            fill(want, synced[j].len, synced[j].seed);
            snprintf(path, sizeof(path), "/ubifs_pc/pc/f%d", j);
            if (!same(path, want, synced[j].len, s, MAXF))
                ktest_fail(t, __FILE__, __LINE__, "round %d: %s lost", iter, path);
        }
        KT_EXPECT_EQ(t, read_all("/ubifs_pc/small.txt", s, MAXF), 13);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_pc", 0), 0);
        (void)nsynced;
    }
    KT_EXPECT_TRUE(t, cuts > 0);
out:
    vfree(want);
    vfree(s);
}

/* An empty volume is formatted at its first read-write mount and keeps
 * what is written to it; a read-only mount of it is refused. */
KTEST(ubifs, default_fs_on_empty_volume)
{
    if (!have_zroot())
        return;
    int vol = ubifs_test::make_scratch_volume("fresh", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    char buf[64];
    (void)sys_mkdir("/ubifs_new", 0755);
    KT_EXPECT_EQ(t, sys_mount("ubi0:fresh", "/ubifs_new", "ubifs", MS_RDONLY, nullptr), -EROFS);
    for (int round = 0; round < 2; round++) {
        long err = sys_mount("ubi0:fresh", "/ubifs_new", "ubifs", round ? MS_RDONLY : 0, nullptr);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            break;
        if (!round) {
            KT_EXPECT_EQ(t, sys_mkdir("/ubifs_new/d", 0755), 0);
            KT_EXPECT_EQ(t, write_file("/ubifs_new/d/hello", "fresh flash\n", 12, false), 12);
        }
        KT_EXPECT_EQ(t, read_all("/ubifs_new/d/hello", buf, sizeof(buf)), 12);
        KT_EXPECT_EQ(t, memcmp(buf, "fresh flash\n", 12), 0);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_new", 0), 0);
    }
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}

extern "C" {
long sys_setxattr(const char *path, const char *name, const void *value, size_t size, int flags);
long sys_getxattr(const char *path, const char *name, void *value, size_t size);
long sys_removexattr(const char *path, const char *name);
long sys_listxattr(const char *path, char *list, size_t size);
}

/* Extended attributes and inode flags written on a read-write mount read
 * back after a read-only remount; a remount back to read-write writes
 * again. */
KTEST(ubifs, xattrs_flags_and_remount)
{
    if (!have_zroot())
        return;
    char buf[64];
    static const char mark[] = "ubifs xattr case starts";
    pr_info("%s\n", mark);
    (void)sys_mkdir("/ubifs_xa", 0755);
    long err = sys_mount("ubi0_1", "/ubifs_xa", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    KT_EXPECT_EQ(t, write_file("/ubifs_xa/xf", "x", 1, false), 1);
    KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xa/xf", "user.colour", "blue", 4, 0), 0);
    KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xa/xf", "user.colour", "green", 5, 0x1 /* create only */), -EEXIST);
    KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xa/xf", "user.shape", "round", 5, 0x2 /* replace only */), -ENODATA);
    KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xa/xf", "user.shape", "round", 5, 0), 0);
    KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xa/xf", "user.colour", "green", 5, 0), 0);
    KT_EXPECT_EQ(t, sys_setxattr("/ubifs_xa/xf", "user.gone", "1", 1, 0), 0);
    KT_EXPECT_EQ(t, sys_removexattr("/ubifs_xa/xf", "user.gone"), 0);
    KT_EXPECT_EQ(t, sys_removexattr("/ubifs_xa/xf", "user.gone"), -ENODATA);
    /* The removed attribute's inode left the index with its entry: its
     * eviction journals nothing more and finds no orphan to drop. */
    KT_EXPECT_TRUE(t, !log_shows_since(mark, "missing orphan"));
    long fd = sys_open("/ubifs_xa/xf", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0) {
        unsigned int fl = 0x8 | 0x4; /* sync, compress */
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0x80046602u, reinterpret_cast<unsigned long>(&fl)), 0);
        sys_close(static_cast<unsigned>(fd));
    }
    KT_EXPECT_EQ(t, sys_mount("none", "/ubifs_xa", "ubifs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
    KT_EXPECT_EQ(t, write_file("/ubifs_xa/no", "x", 1, false), -EROFS);
    KT_EXPECT_EQ(t, sys_getxattr("/ubifs_xa/xf", "user.colour", buf, sizeof(buf)), 5);
    KT_EXPECT_EQ(t, memcmp(buf, "green", 5), 0);
    KT_EXPECT_EQ(t, sys_getxattr("/ubifs_xa/xf", "user.gone", buf, sizeof(buf)), -ENODATA);
    KT_EXPECT_EQ(t, sys_listxattr("/ubifs_xa/xf", buf, sizeof(buf)), 23); /* two names with their zeros */
    fd = sys_open("/ubifs_xa/xf", O_RDONLY, 0);
    if (fd >= 0) {
        unsigned int fl = 0;
        KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(fd), 0x40046601u, reinterpret_cast<unsigned long>(&fl)), 0);
        KT_EXPECT_EQ(t, fl, 0xCu);
        sys_close(static_cast<unsigned>(fd));
    }
    KT_EXPECT_EQ(t, sys_mount("none", "/ubifs_xa", "ubifs", MS_REMOUNT, nullptr), 0);
    KT_EXPECT_EQ(t, write_file("/ubifs_xa/again", "y", 1, false), 1);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_xa/xf"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_xa/again"), 0);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_xa", 0), 0);
    /* Both files and the attributes' inodes are gone after a remount. */
    err = sys_mount("ubi0_1", "/ubifs_xa", "ubifs", MS_RDONLY, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        KT_EXPECT_EQ(t, read_all("/ubifs_xa/xf", buf, sizeof(buf)), -ENOENT);
        KT_EXPECT_EQ(t, read_all("/ubifs_xa/again", buf, sizeof(buf)), -ENOENT);
        (void)umount_and_settle("/ubifs_xa", 0);
    }
    KT_EXPECT_TRUE(t, !log_shows_since(mark, "UBIFS error"));
}

/* A commit finds no empty LEB for the index, only data LEBs whose nodes
 * are all obsolete: it erases one of those for the index instead of
 * failing, and what was written reads back after a remount. */
KTEST(ubifs, index_commit_without_empty_lebs)
{
    if (!have_zroot())
        return;
    char buf[64];
    (void)sys_mkdir("/ubifs_ix", 0755);
    long err = sys_mount("ubi0_1", "/ubifs_ix", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    KT_EXPECT_EQ(t, write_file("/ubifs_ix/ixf", "index here\n", 11, true), 11);
    struct ubifs_info *c = info_at("/ubifs_ix/ixf");
    KT_EXPECT_TRUE(t, c != nullptr);
    if (c) {
        /* Every empty LEB the commit could take now looks wholly dirty,
         * as after deletions once the journal has used up the empty
         * ones. */
        char *turned = static_cast<char *>(kzalloc(c->main_lebs, GFP_KERNEL));
        KT_EXPECT_TRUE(t, turned != nullptr);
        int nturned = 0, to_idx = 0, to_empty = 0;
        for (int i = 0; turned && i < c->main_lebs; i++) {
            struct ubifs_lprops lpv;
            if (ubifs_read_one_lp(c, c->main_first + i, &lpv))
                continue;
            const struct ubifs_lprops *lp = &lpv;
            if (lp->free != c->leb_size || lp->flags & (LPROPS_TAKEN | LPROPS_INDEX) || lp->lnum == c->gc_lnum)
                continue;
            KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lp->lnum, 0, c->leb_size, 0, 0, 0), 0);
            turned[i] = 1;
            nturned++;
        }
        KT_EXPECT_TRUE(t, nturned > 0);
        /* Only the reserved GC LEB, taken, is still empty. */
        KT_EXPECT_EQ(t, c->lp_stats.empty_lebs - c->lp_stats.taken_empty_lebs, 0);
        /* Wholly dirty LEBs from before count as well. */
        for (int i = 0; turned && i < c->main_lebs; i++) {
            struct ubifs_lprops lpv;
            if (ubifs_read_one_lp(c, c->main_first + i, &lpv))
                continue;
            const struct ubifs_lprops *lp = &lpv;
            if (!turned[i] && !(lp->flags & (LPROPS_TAKEN | LPROPS_INDEX)) && lp->free + lp->dirty == c->leb_size)
                turned[i] = 2;
        }
        /* The index head's LEB is full too, so the new index needs a LEB
         * of its own. */
        c->ihead_offs = c->leb_size;
        KT_EXPECT_EQ(t, ubifs_change_one_lp(c, c->ihead_lnum, 0, LPROPS_NC, 0, 0, 0), 0);
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
        /* The new index root sits in one of them; the ones turned that the
         * index did not take were erased after the commit. */
        int root = c->zroot.lnum - c->main_first;
        KT_EXPECT_TRUE(t, turned && root >= 0 && root < c->main_lebs && turned[root]);
        for (int i = 0; turned && i < c->main_lebs; i++) {
            if (turned[i] != 1)
                continue;
            struct ubifs_lprops lpv;
            if (ubifs_read_one_lp(c, c->main_first + i, &lpv))
                continue;
            const struct ubifs_lprops *lp = &lpv;
            if (lp->flags & LPROPS_INDEX)
                to_idx++;
            else if (lp->free == c->leb_size && lp->dirty == 0)
                to_empty++;
        }
        KT_EXPECT_EQ(t, to_idx + to_empty, nturned);
        kfree(turned);
    }
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_ix", 0), 0);
    err = sys_mount("ubi0_1", "/ubifs_ix", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        KT_EXPECT_EQ(t, read_all("/ubifs_ix/ixf", buf, sizeof(buf)), 11);
        KT_EXPECT_EQ(t, memcmp(buf, "index here\n", 11), 0);
        KT_EXPECT_EQ(t, sys_unlink("/ubifs_ix/ixf"), 0);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_ix", 0), 0);
    }
}

namespace {

void stamp_subtree(struct ubifs_znode *znode, u32 when)
{
    znode->last_used = when;
    if (znode->level)
        for (int i = 0; i < znode->child_cnt; i++)
            if (znode->zbranch[i].znode)
                stamp_subtree(znode->zbranch[i].znode, when);
}

unsigned long shrink(unsigned long n)
{
    struct shrink_request sc = {};
    sc.gfp = GFP_KERNEL;
    sc.scan_count = n;
    return ubifs_shrink_scan(&ubifs_shrinker_info, &sc);
}

}  // namespace

/* The index shrinker: old subtrees go first, then any clean znode, the
 * root included (the next lookup loads it again); with no clean znode
 * left, a mount with dirty ones is asked to commit. */
KTEST(ubifs, tnc_shrinker)
{
    if (!have_zroot())
        return;
    char buf[64];
    (void)sys_mkdir("/ubifs_sh", 0755);
    long err = sys_mount("ubi0_1", "/ubifs_sh", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    KT_EXPECT_EQ(t, write_file("/ubifs_sh/sh1", "kept in flash\n", 14, true), 14);
    struct ubifs_info *c = info_at("/ubifs_sh/sh1");
    KT_EXPECT_TRUE(t, c != nullptr);
    if (!c)
        goto out;
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, read_all("/ubifs_sh/sh1", buf, sizeof(buf)), 14);
    KT_EXPECT_EQ(t, c->dirty_zn_cnt, 0);
    KT_EXPECT_TRUE(t, c->clean_zn_cnt > 0);
    {
        struct shrink_request sc = {};
        KT_EXPECT_EQ(t, ubifs_shrink_count(&ubifs_shrinker_info, &sc),
                     static_cast<unsigned long>(atomic_read(&ubifs_clean_zn_cnt)));
    }

    /* One old subtree: the first pass frees just it. */
    KT_EXPECT_TRUE(t, c->zroot.znode && c->zroot.znode->level > 0 && c->zroot.znode->zbranch[0].znode);
    if (c->zroot.znode && c->zroot.znode->level > 0 && c->zroot.znode->zbranch[0].znode) {
        struct ubifs_znode *old = c->zroot.znode->zbranch[0].znode;
        stamp_subtree(old, static_cast<u32>(get_seconds()) - 30);
        long before = c->clean_zn_cnt;
        unsigned long freed = shrink(1);
        KT_EXPECT_TRUE(t, freed >= 1 && freed != SHRINK_STOP);
        KT_EXPECT_TRUE(t, c->zroot.znode != nullptr && c->zroot.znode->zbranch[0].znode == nullptr);
        KT_EXPECT_EQ(t, c->clean_zn_cnt, before - static_cast<long>(freed));
    }
    /* Young ones go on the last pass, the root with them. */
    KT_EXPECT_TRUE(t, shrink(100000) > 0);
    KT_EXPECT_TRUE(t, c->zroot.znode == nullptr);
    KT_EXPECT_EQ(t, c->clean_zn_cnt, 0);
    KT_EXPECT_EQ(t, read_all("/ubifs_sh/sh1", buf, sizeof(buf)), 14);
    KT_EXPECT_EQ(t, memcmp(buf, "kept in flash\n", 14), 0);
    /* A name not cached yet is looked up in the index. */
    KT_EXPECT_EQ(t, sys_open("/ubifs_sh/absent", O_RDONLY, 0), -ENOENT);
    KT_EXPECT_TRUE(t, c->zroot.znode != nullptr);

    /* Only dirty znodes left: the scan asks for a commit and stops. */
    KT_EXPECT_EQ(t, write_file("/ubifs_sh/sh2", "dirty\n", 6, false), 6);
    for (int i = 0; i < 3 && atomic_read(&ubifs_clean_zn_cnt); i++)
        (void)shrink(100000);
    KT_EXPECT_EQ(t, atomic_read(&ubifs_clean_zn_cnt), 0);
    KT_EXPECT_TRUE(t, c->dirty_zn_cnt > 0);
    {
        u64 cmt_no = c->cmt_no;
        KT_EXPECT_EQ(t, c->commit_state, CS_RESTING);
        KT_EXPECT_EQ(t, shrink(10), SHRINK_STOP);
        KT_EXPECT_TRUE(t, c->commit_state != CS_RESTING || c->cmt_no > cmt_no);
    }
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_sh/sh1"), 0);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_sh/sh2"), 0);
out:
    KT_EXPECT_EQ(t, sys_umount("/ubifs_sh", 0), 0);
}

/* Data that reached the flash beyond the size its inode node gives, as a
 * power cut between the two writes leaves it: the recovering mount grows
 * the file to its data, in memory when read-only, and on flash once
 * writable, so that later clean mounts keep it. */
KTEST(ubifs, size_recovered_after_cut)
{
    if (!have_zroot())
        return;
    constexpr long FIRST = 5000, TAIL = 1000, END = 2 * UBIFS_BLOCK_SIZE + TAIL;
    char *a = static_cast<char *>(vmalloc(END)), *s = static_cast<char *>(vmalloc(END + 1));
    char *want = static_cast<char *>(vzalloc(END));
    long err = -ENOMEM;
    if (!a || !s || !want)
        goto out_free;
    fill(a, END, 7);
    memcpy(want, a, FIRST);
    memcpy(want + 2 * UBIFS_BLOCK_SIZE, a + 2 * UBIFS_BLOCK_SIZE, TAIL);
    (void)sys_mkdir("/ubifs_rc", 0755);
    err = sys_mount("ubi0_1", "/ubifs_rc", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        goto out_free;
    KT_EXPECT_EQ(t, write_file("/ubifs_rc/grow", a, FIRST, true), FIRST);
    {
        struct path p;
        KT_EXPECT_EQ(t, kern_path("/ubifs_rc/grow", 0, &p), 0);
        struct inode *inode = p.dentry->d_inode;
        auto *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
        union ubifs_key key;
        data_key_init(&key, static_cast<u32>(inode->i_ino), 2);
        KT_EXPECT_EQ(t, ubifs_jnl_write_data(c, inode, &key, a + 2 * UBIFS_BLOCK_SIZE, TAIL), 0);
        KT_EXPECT_EQ(t, ubifs_sync_all_wbufs(c), 0);
        /* The power goes: nothing more reaches the flash. */
        c->ro_error = 1;
        path_put(&p);
    }
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_rc", 0), 0);

    /* Read-only first, then writable, then a clean mount again. */
    err = sys_mount("ubi0_1", "/ubifs_rc", "ubifs", MS_RDONLY, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        goto out_free;
    KT_EXPECT_EQ(t, read_all("/ubifs_rc/grow", s, END + 1), END);
    KT_EXPECT_EQ(t, sys_mount("ubi0_1", "/ubifs_rc", "ubifs", MS_REMOUNT, nullptr), 0);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_rc", 0), 0);
    err = sys_mount("ubi0_1", "/ubifs_rc", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        goto out_free;
    KT_EXPECT_TRUE(t, same("/ubifs_rc/grow", want, END, s, END + 1));
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_rc/grow"), 0);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_rc", 0), 0);
out_free:
    vfree(a);
    vfree(s);
    vfree(want);
}

/* Garbage collection on a fresh volume: a data LEB left dirty by
 * rewritten files is emptied into the GC head and handed out; an index LEB
 * is emptied by dirtying its index nodes and comes back after the commit.
 * The accounting recomputed from flash matches throughout, and every file
 * reads back, also after a new mount. */
KTEST(ubifs, gc_data_and_index_lebs)
{
    if (!have_zroot())
        return;
    constexpr long GCSZ = 160 * 1024;
    int vol = ubifs_test::make_scratch_volume("gcvol", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    char *a = static_cast<char *>(vmalloc(GCSZ)), *s = static_cast<char *>(vmalloc(GCSZ + 1));
    static const char *const names[] = {"/ubifs_gc/f0", "/ubifs_gc/f1", "/ubifs_gc/f2"};
    static const unsigned seeds[] = {10, 1, 12};
    auto all_same = [&]() {
        for (int i = 0; i < 3; i++) {
            fill(a, GCSZ, seeds[i]);
            KT_EXPECT_TRUE(t, same(names[i], a, GCSZ, s, GCSZ + 1));
        }
    };
    (void)sys_mkdir("/ubifs_gc", 0755);
    long err = a && s ? sys_mount("ubi0:gcvol", "/ubifs_gc", "ubifs", 0, nullptr) : -ENOMEM;
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        for (int i = 0; i < 3; i++) {
            fill(a, GCSZ, i);
            KT_EXPECT_EQ(t, write_file(names[i], a, GCSZ, true), GCSZ);
        }
        for (int i = 0; i < 3; i += 2) {
            fill(a, GCSZ, seeds[i]);
            KT_EXPECT_EQ(t, write_file(names[i], a, GCSZ, true), GCSZ);
        }
        struct ubifs_info *c = info_at(names[0]);
        c->dbg->chk_lprops = 1;
        c->dbg->chk_gen = 1;
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
        KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);

        down_read(&c->commit_sem);
        int lnum = ubifs_garbage_collect(c, 1);
        up_read(&c->commit_sem);
        KT_EXPECT_TRUE(t, lnum >= c->main_first && lnum < c->leb_cnt);
        if (lnum >= c->main_first && lnum < c->leb_cnt) {
            struct ubifs_lprops lpv = {};
            KT_EXPECT_EQ(t, ubifs_read_one_lp(c, lnum, &lpv), 0);
            const struct ubifs_lprops *lp = &lpv;
            KT_EXPECT_EQ(t, lp->free, c->leb_size);
            KT_EXPECT_TRUE(t, lp->flags & LPROPS_TAKEN);
            KT_EXPECT_TRUE(t, c->gc_lnum != lnum && c->gc_lnum >= c->main_first);
            KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0), 0);
        }
        KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);
        all_same();

        /* The index root's LEB: its nodes are rewritten by the commit.
         * It is the index head's LEB too, which GC never takes while it is
         * the head: the head moves on first, as when the LEB is full. */
        int ilnum = c->zroot.lnum;
        KT_EXPECT_EQ(t, ilnum, c->ihead_lnum);
        c->ihead_offs = c->leb_size;
        KT_EXPECT_EQ(t, ubifs_change_one_lp(c, ilnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
        struct ubifs_lprops ilp = {};
        KT_EXPECT_EQ(t, ubifs_read_one_lp(c, ilnum, &ilp), 0);
        KT_EXPECT_TRUE(t, ilp.flags & LPROPS_INDEX);
        /* GC above may have collected an index LEB already. */
        int gced = c->idx_gc_cnt;
        {
            vx::mutex_guard g(c->jheads[GCHD].wbuf.io_mutex);
            KT_EXPECT_EQ(t, ubifs_garbage_collect_leb(c, &ilp), LEB_FREED_IDX);
        }
        struct ubifs_lprops lpv = {};
        KT_EXPECT_EQ(t, ubifs_read_one_lp(c, ilnum, &lpv), 0);
        KT_EXPECT_EQ(t, c->idx_gc_cnt, gced + 1);
        KT_EXPECT_EQ(t, lpv.flags & (LPROPS_TAKEN | LPROPS_INDEX), LPROPS_TAKEN);
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
        KT_EXPECT_EQ(t, c->idx_gc_cnt, 0);
        KT_EXPECT_TRUE(t, list_empty(&c->idx_gc_list));
        KT_EXPECT_TRUE(t, c->zroot.lnum != ilnum);
        KT_EXPECT_EQ(t, ubifs_read_one_lp(c, ilnum, &lpv), 0);
        KT_EXPECT_EQ(t, lpv.flags & (LPROPS_TAKEN | LPROPS_INDEX), 0);
        KT_EXPECT_EQ(t, dbg_check_lprops(c), 0);
        all_same();
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_gc", 0), 0);
        err = sys_mount("ubi0:gcvol", "/ubifs_gc", "ubifs", MS_RDONLY, nullptr);
        KT_EXPECT_EQ(t, err, 0);
        if (!err) {
            all_same();
            KT_EXPECT_EQ(t, umount_and_settle("/ubifs_gc", 0), 0);
        }
    }
    vfree(a);
    vfree(s);
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}

namespace {

/* The index head's LEB is full: the next node written goes to a new LEB,
 * and the head's unwritten tail counts as dirty space. */
void fill_ihead(struct ktest *t, struct ubifs_info *c)
{
    struct ubifs_lprops lp;
    KT_EXPECT_EQ(t, ubifs_read_one_lp(c, c->ihead_lnum, &lp), 0);
    KT_EXPECT_EQ(t, ubifs_change_one_lp(c, c->ihead_lnum, 0, lp.dirty + lp.free, 0, 0, 0), 0);
    c->ihead_offs = c->leb_size;
}

}  // namespace

/* With no LEB left for the new index, the commit rewrites index LEBs with
 * the new nodes in the gaps their obsolete nodes leave, never over a node
 * of the index the master node still names. Every file reads back after a
 * remount whose index size check walks the whole index. */
KTEST(ubifs, index_commit_fills_gaps)
{
    if (!have_zroot())
        return;
    constexpr int NF = 120;
    int vol = ubifs_test::make_scratch_volume("gapvol", 40);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    char path[48], buf[64], want[64];
    struct saved {
        int lnum, free, dirty;
    } *faked = static_cast<struct saved *>(kcalloc(64, sizeof(struct saved), GFP_KERNEL));
    int nfaked = 0;
    auto content = [&](int i, int gen) { return snprintf(want, sizeof(want), "file %d generation %d\n", i, gen); };
    (void)sys_mkdir("/ubifs_gap", 0755);
    long err = faked ? sys_mount("ubi0:gapvol", "/ubifs_gap", "ubifs", 0, nullptr) : -ENOMEM;
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        struct ubifs_info *c = nullptr;
        /* Three generations, each index committed into LEBs of its own, so
         * that several index LEBs hold obsolete nodes. */
        for (int gen = 0; gen < 3; gen++) {
            for (int i = gen ? gen : 0; i < NF; i += gen ? 2 : 1) {
                snprintf(path, sizeof(path), "/ubifs_gap/f%d", i);
                int n = content(i, gen);
                KT_EXPECT_EQ(t, write_file(path, want, n, false), n);
            }
            /* Written pages reach the journal (and the index) by write-back. */
            (void)sys_sync();
            if (!c)
                c = info_at("/ubifs_gap/f0");
            fill_ihead(t, c);
            KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
            KT_EXPECT_EQ(t, c->ihead_offs < c->leb_size, true);
        }
        /* A fourth generation of a few files, written while the volume
         * still has room for their pages' budgets; write-back takes them
         * to the flash at the unmount. */
        for (int i = 0; i < NF; i += 40) {
            snprintf(path, sizeof(path), "/ubifs_gap/f%d", i);
            int n = content(i, 3);
            KT_EXPECT_EQ(t, write_file(path, want, n, false), n);
        }
        /* Removed files take whole znodes with them: their committed nodes
         * are obsolete in the new index but still part of the old one. */
        for (int i = NF - 30; i < NF; i++) {
            snprintf(path, sizeof(path), "/ubifs_gap/f%d", i);
            KT_EXPECT_EQ(t, sys_unlink(path), 0);
        }
        /* No empty or freeable LEB is left for the index: each looks full
         * of live data. That includes index LEBs whose nodes are all
         * obsolete, which commits forced by budgeting can leave. */
        for (int i = 0; i < c->main_lebs && nfaked < 64; i++) {
            int lnum = c->main_first + i;
            struct ubifs_lprops lp;
            if (ubifs_read_one_lp(c, lnum, &lp) || lp.free + lp.dirty != c->leb_size ||
                lp.flags & LPROPS_TAKEN || lnum == c->gc_lnum)
                continue;
            faked[nfaked++] = {lnum, lp.free, lp.dirty};
            KT_EXPECT_EQ(t, ubifs_change_one_lp(c, lnum, 0, 0, 0, 0, 0), 0);
        }
        KT_EXPECT_TRUE(t, nfaked > 0);
        int old_head = c->ihead_lnum;
        fill_ihead(t, c);
        /* The index checks walk the previous index after the commit. */
        c->dbg->chk_index = 1;
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
        c->dbg->chk_index = 0;
        /* Everything went into gaps: the head did not move, and the root
         * sits in an index LEB that was there before. */
        KT_EXPECT_EQ(t, c->ihead_lnum, old_head);
        KT_EXPECT_TRUE(t, c->zroot.lnum != old_head);
        struct ubifs_lprops root_lp;
        KT_EXPECT_EQ(t, ubifs_read_one_lp(c, c->zroot.lnum, &root_lp), 0);
        KT_EXPECT_TRUE(t, root_lp.flags & LPROPS_INDEX);
        KT_EXPECT_EQ(t, root_lp.flags & LPROPS_TAKEN, 0);
        for (int i = 0; i < nfaked; i++)
            KT_EXPECT_EQ(t, ubifs_change_one_lp(c, faked[i].lnum, faked[i].free, faked[i].dirty, 0, 0, 0), 0);
        KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_gap", 0), 0);

        ubifs_dbg.chk_index = 1;
        ubifs_dbg.chk_lprops = 1;
        err = sys_mount("ubi0:gapvol", "/ubifs_gap", "ubifs", MS_RDONLY, nullptr);
        ubifs_dbg.chk_index = 0;
        ubifs_dbg.chk_lprops = 0;
        KT_EXPECT_EQ(t, err, 0);
        if (!err) {
            for (int i = 0; i < NF - 30; i++) {
                int gen = i % 40 == 0 ? 3 : i % 2 == 0 ? (i >= 2 ? 2 : 0) : 1;
                int n = content(i, gen);
                snprintf(path, sizeof(path), "/ubifs_gap/f%d", i);
                if (read_all(path, buf, sizeof(buf)) != n || memcmp(buf, want, n))
                    ktest_fail(t, __FILE__, __LINE__, "%s differs", path);
            }
            KT_EXPECT_EQ(t, read_all("/ubifs_gap/f119", buf, sizeof(buf)), -ENOENT);
            KT_EXPECT_EQ(t, umount_and_settle("/ubifs_gap", 0), 0);
        }
    }
    kfree(faked);
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}

/* The orphan and bud-bytes self-checks pass on a sound mount through a
 * commit, and catch an unlinked open inode that no orphan record covers
 * and a journal size that disagrees with the buds. A directory listing
 * cut short and sought back to its start lists everything again. */
KTEST(ubifs, orphan_and_bud_self_checks)
{
    if (!have_zroot())
        return;
    (void)sys_mkdir("/ubifs_ck", 0755);
    long err = sys_mount("ubi0_1", "/ubifs_ck", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    KT_EXPECT_EQ(t, write_file("/ubifs_ck/held", "still open\n", 11, true), 11);
    struct ubifs_info *c = info_at("/ubifs_ck/held");
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/ubifs_ck/held", 0, &p), 0);
    ino_t ino = p.dentry->d_inode->i_ino;
    path_put(&p);
    long fd = sys_open("/ubifs_ck/held", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_ck/held"), 0);

    ubifs_dbg.chk_orph = 1;
    ubifs_dbg.chk_gen = 1;
    /* Both checks run inside the commit and find nothing wrong. */
    KT_EXPECT_EQ(t, ubifs_run_commit(c), 0);
    KT_EXPECT_EQ(t, dbg_check_orphans(c), 0);
    KT_EXPECT_EQ(t, dbg_check_bud_bytes(c), 0);

    /* The orphan forgotten in memory and the area not consulted: the
     * unlinked inode in the index is missing from every orphan list. */
    ubifs_delete_orphan(c, ino);
    int no_orphans = c->no_orphans;
    c->no_orphans = 1;
    KT_EXPECT_EQ(t, dbg_check_orphans(c), -EINVAL);
    c->no_orphans = no_orphans;
    /* The orphan area written by the commit still names it. */
    KT_EXPECT_EQ(t, dbg_check_orphans(c), 0);
    KT_EXPECT_EQ(t, ubifs_add_orphan(c, ino), 0);

    {
        vx::spin_guard g(c->buds_lock);
        c->bud_bytes += 8;
    }
    KT_EXPECT_EQ(t, dbg_check_bud_bytes(c), -EINVAL);
    {
        vx::spin_guard g(c->buds_lock);
        c->bud_bytes -= 8;
    }
    KT_EXPECT_EQ(t, dbg_check_bud_bytes(c), 0);
    ubifs_dbg.chk_orph = 0;
    ubifs_dbg.chk_gen = 0;
    if (fd >= 0)
        sys_close(static_cast<unsigned>(fd));

    /* A listing stopped after a few entries, then sought back to 0. */
    KT_EXPECT_EQ(t, sys_mkdir("/ubifs_ck/ls", 0755), 0);
    char name[32];
    for (int i = 0; i < 12; i++) {
        snprintf(name, sizeof(name), "/ubifs_ck/ls/entry_%d", i);
        KT_EXPECT_EQ(t, write_file(name, "x", 1, false), 1);
    }
    fd = sys_open("/ubifs_ck/ls", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    char *buf = static_cast<char *>(kmalloc(1024, GFP_KERNEL));
    if (fd >= 0 && buf) {
        KT_EXPECT_TRUE(t, sys_getdents64(static_cast<unsigned>(fd), buf, 120) > 0);
        KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), 0, SEEK_SET), 0);
        int total = 0;
        u32 seen = 0;
        for (;;) {
            long n = sys_getdents64(static_cast<unsigned>(fd), buf, 100);
            KT_EXPECT_TRUE(t, n >= 0);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
                if (!strncmp(d->d_name, "entry_", 6)) {
                    int i = static_cast<int>(simple_strtoul(d->d_name + 6, nullptr, 10));
                    KT_EXPECT_TRUE(t, !(seen & (1u << i)));
                    seen |= 1u << i;
                }
                total++;
                off += d->d_reclen;
            }
        }
        KT_EXPECT_EQ(t, total, 14);
        KT_EXPECT_EQ(t, seen, 0xFFFu);
    }
    if (fd >= 0)
        sys_close(static_cast<unsigned>(fd));

    /* The entry a cut-short listing keeps is removed before the listing
     * goes on: every other entry still comes. */
    fd = sys_open("/ubifs_ck/ls", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0 && buf) {
        u32 seen = 0, gone = 0;
        bool first = true;
        for (;;) {
            long n = sys_getdents64(static_cast<unsigned>(fd), buf, 120);
            KT_EXPECT_TRUE(t, n >= 0);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
                if (!strncmp(d->d_name, "entry_", 6))
                    seen |= 1u << simple_strtoul(d->d_name + 6, nullptr, 10);
                off += d->d_reclen;
            }
            if (!first)
                continue;
            first = false;
            struct file *f = fget(static_cast<unsigned>(fd));
            auto *kept = static_cast<const struct ubifs_dent_node *>(f ? f->private_data : nullptr);
            KT_EXPECT_TRUE(t, kept != nullptr);
            if (kept) {
                gone = 1u << simple_strtoul(reinterpret_cast<const char *>(kept->name) + 6, nullptr, 10);
                snprintf(name, sizeof(name), "/ubifs_ck/ls/%s", reinterpret_cast<const char *>(kept->name));
            }
            if (f)
                fput(f);
            if (kept)
                KT_EXPECT_EQ(t, sys_unlink(name), 0);
        }
        KT_EXPECT_TRUE(t, gone != 0);
        KT_EXPECT_EQ(t, seen | gone, 0xFFFu);
    }
    kfree(buf);
    if (fd >= 0)
        sys_close(static_cast<unsigned>(fd));
    for (int i = 0; i < 12; i++) {
        snprintf(name, sizeof(name), "/ubifs_ck/ls/entry_%d", i);
        (void)sys_unlink(name);
    }
    KT_EXPECT_EQ(t, sys_rmdir("/ubifs_ck/ls"), 0);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_ck", 0), 0);
}
