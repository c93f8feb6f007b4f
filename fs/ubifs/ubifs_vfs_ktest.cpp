/* UBIFS seen from the page cache: written pages stay dirty with their
 * budgets until write-back journals them, truncation writes a dirty cut
 * page before it journals the truncation, a full volume refuses writes
 * with ENOSPC and recovers when space is freed, a creation of the default
 * file system cut short leaves a volume that still mounts, and a host
 * image asking for the free-space fix-up gets it once. */
#include "ubifs_test.h"

#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/path.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>
#include <vexlo/syslog.h>
#include <vexlo/vmalloc.h>
#include <vexlo/xattr.h>
#include <asm/uaccess.h>

extern "C" {
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
long sys_unlink(const char *pathname);
long sys_truncate(const char *path, long length);
long sys_fsync(unsigned int fd);
long sys_chmod(const char *filename, umode_t mode);
}

using ubifs_test::read_all;

namespace {

void fill(char *buf, long n, unsigned seed)
{
    unsigned x = seed;
    for (long i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        buf[i] = static_cast<char>((i / 64) % 3 ? (x >> 16) : 'a' + (i / 64) % 26);
    }
}

/* Writes n bytes at offset 0 of path (created or truncated when trunc). */
long put(const char *path, const char *buf, long n, bool trunc, bool sync)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | (trunc ? O_TRUNC : 0), 0644);
    if (fd < 0)
        return fd;
    long done = 0;
    while (done < n) {
        long chunk = n - done > 3000 ? 3000 : n - done;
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

long sync_file(const char *path)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long err = sys_fsync(static_cast<unsigned>(fd));
    sys_close(static_cast<unsigned>(fd));
    return err;
}

bool same(const char *path, const char *want, long n, char *scratch, long cap)
{
    long got = read_all(path, scratch, cap);
    return got == n && memcmp(scratch, want, n) == 0;
}

struct ubifs_info *info_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    auto *c = static_cast<struct ubifs_info *>(p.dentry->d_sb->s_fs_info);
    path_put(&p);
    return c;
}

struct ubifs_inode *ui_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    struct ubifs_inode *ui = ubifs_inode(d_inode(p.dentry));
    path_put(&p); /* the caller keeps the file open or the mount busy */
    return ui;
}

/* The outstanding data and changed-node budgets of the mount. */
long long outstanding(struct ubifs_info *c)
{
    vx::spin_guard g(c->space_lock);
    return c->budg.budg_data_growth + c->budg.budg_dd_growth;
}

/* Whether the kernel log shows `what` after the last line holding `mark`. */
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

constexpr long CAP = 64 * 1024;

}  // namespace

/* Buffered writes leave dirty pages holding their budgets; fsync journals
 * them and every budget comes back. An overwrite of a dirty page takes no
 * new budget. Truncations (a dirty cut page, an aligned cut, growth, and
 * emptying an unwritten file) read back after a remount. */
KTEST(ubifs, writeback_budgets_and_truncation)
{
    if (!ubifs_test::have_volume("zroot"))
        return;
    char *a = static_cast<char *>(vmalloc(CAP)), *b = static_cast<char *>(vmalloc(CAP)),
         *s = static_cast<char *>(vmalloc(CAP + 1)), *want = static_cast<char *>(vmalloc(CAP));
    if (!a || !b || !s || !want) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        goto out;
    }
    fill(a, CAP, 11);
    fill(b, CAP, 12);
    (void)sys_mkdir("/ubifs_wb", 0755);
    if (sys_mount("ubi0_1", "/ubifs_wb", "ubifs", 0, nullptr)) {
        ktest_fail(t, __FILE__, __LINE__, "mount failed");
        goto out;
    }
    (void)sys_mkdir("/ubifs_wb/wb", 0755);
    {
        struct ubifs_info *c = info_at("/ubifs_wb/wb");
        KT_EXPECT_EQ(t, put("/ubifs_wb/wb/base", "x", 1, true, true), 1);
        long long before = outstanding(c);
        long dirty_before = c->dirty_pg_cnt;

        /* Three new pages: each holds a budget until written. */
        KT_EXPECT_EQ(t, put("/ubifs_wb/wb/f", a, 10000, true, false), 10000);
        KT_EXPECT_EQ(t, c->dirty_pg_cnt - dirty_before, 3L);
        long long held = outstanding(c);
        KT_EXPECT_TRUE(t, held >= before + 3 * c->budg.page_budget);
        struct ubifs_inode *ui = ui_at("/ubifs_wb/wb/f");
        KT_EXPECT_TRUE(t, ui && ui->dirty);
        /* Overwriting inside dirty pages takes nothing more. */
        long fd = sys_open("/ubifs_wb/wb/f", O_WRONLY, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        if (fd >= 0) {
            KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), b, 500, 100), 500);
            KT_EXPECT_EQ(t, outstanding(c), held);
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0);
            sys_close(static_cast<unsigned>(fd));
        }
        KT_EXPECT_EQ(t, c->dirty_pg_cnt, dirty_before);
        KT_EXPECT_EQ(t, outstanding(c), before);
        KT_EXPECT_TRUE(t, ui && !ui->dirty);
        memcpy(want, a, 10000);
        memcpy(want + 100, b, 500);
        KT_EXPECT_TRUE(t, same("/ubifs_wb/wb/f", want, 10000, s, CAP));

        /* An attribute change dirties the inode with a budget of its own. */
        KT_EXPECT_EQ(t, sys_chmod("/ubifs_wb/wb/f", 0600), 0);
        KT_EXPECT_TRUE(t, ui && ui->dirty);
        KT_EXPECT_TRUE(t, outstanding(c) > before);
        KT_EXPECT_EQ(t, sync_file("/ubifs_wb/wb/f"), 0);
        KT_EXPECT_EQ(t, outstanding(c), before);

        /* Truncations: {file, synced length, dirty length written over it,
         * new size}. */
        static const struct {
            const char *path;
            long synced, dirty, size;
        } cuts[] = {
            {"/ubifs_wb/wb/t0", 10000, 9000, 4100}, /* the cut page is dirty */
            {"/ubifs_wb/wb/t1", 10000, 0, 8192},    /* an aligned cut */
            {"/ubifs_wb/wb/t2", 100, 0, 9000},      /* growing */
            {"/ubifs_wb/wb/t3", 0, 9000, 0},        /* never written back */
        };
        for (const auto &k : cuts) {
            KT_EXPECT_EQ(t, put(k.path, a, k.synced, true, true), k.synced);
            KT_EXPECT_EQ(t, put(k.path, b, k.dirty, false, false), k.dirty);
            KT_EXPECT_EQ(t, sys_truncate(k.path, k.size), 0);
        }
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_wb", 0), 0);
        KT_EXPECT_EQ(t, sys_mount("ubi0_1", "/ubifs_wb", "ubifs", MS_RDONLY, nullptr), 0);
        for (const auto &k : cuts) {
            memset(want, 0, CAP);
            memcpy(want, a, k.synced < k.size ? k.synced : k.size);
            memcpy(want, b, k.dirty < k.size ? k.dirty : k.size);
            if (!same(k.path, want, k.size, s, CAP))
                ktest_fail(t, __FILE__, __LINE__, "%s wrong after truncation to %ld", k.path, k.size);
        }
    }
    (void)umount_and_settle("/ubifs_wb", 0);
    /* Leave zroot as the other cases expect it. */
    if (!sys_mount("ubi0_1", "/ubifs_wb", "ubifs", 0, nullptr)) {
        char path[32];
        for (int i = 0; i < 4; i++) {
            snprintf(path, sizeof(path), "/ubifs_wb/wb/t%d", i);
            (void)sys_unlink(path);
        }
        (void)sys_unlink("/ubifs_wb/wb/f");
        (void)sys_unlink("/ubifs_wb/wb/base");
        (void)umount_and_settle("/ubifs_wb", 0);
    }
out:
    vfree(a);
    vfree(b);
    vfree(s);
    vfree(want);
}

/* Filling a small volume: writes end with ENOSPC, not another error or a
 * crash; everything accepted reads back after a remount; emptying a file
 * works while full, and after a deletion writing works again. */
KTEST(ubifs, full_volume_gives_enospc)
{
    if (!ubifs_test::have_volume("zroot"))
        return;
    int vol = ubifs_test::make_scratch_volume("full", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    constexpr long CHUNK = 32 * 1024;
    char *a = static_cast<char *>(vmalloc(CHUNK)), *s = static_cast<char *>(vmalloc(CHUNK + 1));
    static const char mark[] = "ubifs full volume case starts";
    pr_info("%s\n", mark);
    (void)sys_mkdir("/ubifs_full", 0755);
    long err = a && s ? sys_mount("ubi0:full", "/ubifs_full", "ubifs", 0, nullptr) : -ENOMEM;
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        fill(a, CHUNK, 5);
        long total = 0, w = 0, fd = sys_open("/ubifs_full/big", O_WRONLY | O_CREAT, 0644);
        KT_EXPECT_TRUE(t, fd >= 0);
        while (fd >= 0 && (w = sys_write(static_cast<unsigned>(fd), a, CHUNK)) > 0)
            total += w;
        KT_EXPECT_EQ(t, w, -ENOSPC);
        KT_EXPECT_TRUE(t, total > 512 * 1024);
        if (fd >= 0) {
            KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0);
            sys_close(static_cast<unsigned>(fd));
        }
        /* Nothing more fits, and statfs agrees. */
        KT_EXPECT_EQ(t, put("/ubifs_full/more", a, CHUNK, true, true), -ENOSPC);
        {
            struct path p;
            struct kstatfs st;
            if (!kern_path("/ubifs_full", 0, &p)) {
                KT_EXPECT_EQ(t, vfs_statfs(&p, &st), 0);
                KT_EXPECT_TRUE(t, st.f_bavail * st.f_bsize < static_cast<u64>(CHUNK) * 4);
                path_put(&p);
            }
        }
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_full", 0), 0);
        KT_EXPECT_EQ(t, sys_mount("ubi0:full", "/ubifs_full", "ubifs", 0, nullptr), 0);
        /* Every accepted byte is there. */
        fd = sys_open("/ubifs_full/big", O_RDONLY, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        long seen = 0, r;
        bool match = true;
        while (fd >= 0 && (r = sys_read(static_cast<unsigned>(fd), s, CHUNK)) > 0) {
            match = match && !memcmp(s, a, r);
            seen += r;
        }
        if (fd >= 0)
            sys_close(static_cast<unsigned>(fd));
        KT_EXPECT_EQ(t, seen, total);
        KT_EXPECT_TRUE(t, match);
        /* Emptying works on the full volume; then writing works again. */
        KT_EXPECT_EQ(t, sys_truncate("/ubifs_full/big", 0), 0);
        KT_EXPECT_EQ(t, put("/ubifs_full/more", a, CHUNK, true, true), CHUNK);
        KT_EXPECT_EQ(t, sys_unlink("/ubifs_full/big"), 0);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_full", 0), 0);
    }
    KT_EXPECT_TRUE(t, !log_shows_since(mark, "UBIFS error"));
    KT_EXPECT_TRUE(t, !log_shows_since(mark, "assert failed"));
    vfree(a);
    vfree(s);
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}

/* A creation of the default file system that stopped before its superblock
 * was written (here: LEBs it writes holding junk, LEB 0 unmapped) must not
 * leave a volume that cannot be mounted: the next mount creates it anew. */
KTEST(ubifs, default_fs_creation_cut_short)
{
    if (!ubifs_test::have_volume("zroot"))
        return;
    int vol = ubifs_test::make_scratch_volume("cutfs", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_READWRITE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d)) {
        char junk[2048];
        memset(junk, 0x5A, sizeof(junk));
        /* Master LEBs, the log, the LPT and the first main LEBs. */
        static const int lebs[] = {1, 2, 3, 5, 6, 9, 10, 11};
        for (int lnum : lebs)
            KT_EXPECT_EQ(t, ubi_leb_write(d, lnum, junk, 0, sizeof(junk)), 0);
        ubi_close_volume(d);
    }
    char buf[32];
    (void)sys_mkdir("/ubifs_cut", 0755);
    for (int round = 0; round < 2; round++) {
        long err = sys_mount("ubi0:cutfs", "/ubifs_cut", "ubifs", round ? MS_RDONLY : 0, nullptr);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            break;
        if (!round)
            KT_EXPECT_EQ(t, put("/ubifs_cut/hello", "made anew\n", 10, true, true), 10);
        KT_EXPECT_EQ(t, read_all("/ubifs_cut/hello", buf, sizeof(buf)), 10);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_cut", 0), 0);
    }
    d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}

/* The host image made with the fix-up flag: a read-only mount leaves the
 * flag, the first read-write mount (here a remount) fixes the free space
 * up and clears it, and later mounts do not do it again. */
KTEST(ubifs, free_space_fixup_on_host_image)
{
    if (!ubifs_test::have_volume("fixup"))
        return;
    static const char mark[] = "ubifs fixup case starts";
    static const char mark2[] = "ubifs fixup case, second mount";
    char *s = static_cast<char *>(vmalloc(CAP + 1));
    if (!s)
        return;
    pr_info("%s\n", mark);
    (void)sys_mkdir("/ubifs_fx", 0755);
    long err = sys_mount("ubi0:fixup", "/ubifs_fx", "ubifs", MS_RDONLY, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        struct ubifs_info *c = info_at("/ubifs_fx");
        KT_EXPECT_TRUE(t, c && c->space_fixup);
        KT_EXPECT_TRUE(t, !log_shows_since(mark, "start fixing up free space"));
        KT_EXPECT_EQ(t, sys_mount("none", "/ubifs_fx", "ubifs", MS_REMOUNT, nullptr), 0);
        KT_EXPECT_TRUE(t, c && !c->space_fixup);
        KT_EXPECT_TRUE(t, log_shows_since(mark, "free space fixup complete"));
        KT_EXPECT_EQ(t, read_all("/ubifs_fx/small.txt", s, CAP), 13);
        KT_EXPECT_EQ(t, put("/ubifs_fx/new", "after fixup\n", 12, true, true), 12);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_fx", 0), 0);
    }
    pr_info("%s\n", mark2);
    err = sys_mount("ubi0:fixup", "/ubifs_fx", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        KT_EXPECT_TRUE(t, !log_shows_since(mark2, "start fixing up free space"));
        KT_EXPECT_EQ(t, read_all("/ubifs_fx/new", s, CAP), 12);
        KT_EXPECT_EQ(t, read_all("/ubifs_fx/small.txt", s, CAP), 13);
        KT_EXPECT_EQ(t, sys_unlink("/ubifs_fx/new"), 0);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_fx", 0), 0);
    }
    KT_EXPECT_TRUE(t, !log_shows_since(mark, "UBIFS error"));
    vfree(s);
}

/* The super block's "security." handler: it lists names with the prefix,
 * and what it sets under a bare name is the full name's attribute. */
KTEST(ubifs, security_xattr_handler)
{
    if (!ubifs_test::have_volume("zroot"))
        return;
    (void)sys_mkdir("/ubifs_sec", 0755);
    if (sys_mount("ubi0_1", "/ubifs_sec", "ubifs", 0, nullptr)) {
        ktest_fail(t, __FILE__, __LINE__, "mount failed");
        return;
    }
    KT_EXPECT_EQ(t, put("/ubifs_sec/labelled", "x", 1, true, false), 1);
    struct path p;
    if (!kern_path("/ubifs_sec/labelled", 0, &p)) {
        const struct xattr_handler *h = p.dentry->d_sb->s_xattr[0];
        char list[32], val[16];
        KT_EXPECT_EQ(t, strcmp(h->prefix, "security."), 0);
        KT_EXPECT_EQ(t, h->list(p.dentry, nullptr, 0, "tag", 3, h->flags), 13u);
        memset(list, 'z', sizeof(list));
        KT_EXPECT_EQ(t, h->list(p.dentry, list, sizeof(list), "tag", 3, h->flags), 13u);
        KT_EXPECT_EQ(t, memcmp(list, "security.tag", 13), 0);
        /* Too little room: the length, nothing written. */
        memset(list, 'z', sizeof(list));
        KT_EXPECT_EQ(t, h->list(p.dentry, list, 5, "tag", 3, h->flags), 13u);
        KT_EXPECT_EQ(t, list[0], 'z');
        KT_EXPECT_EQ(t, h->set(p.dentry, "tag", "blue", 4, 0, h->flags), 0);
        KT_EXPECT_EQ(t, ubifs_getxattr(p.dentry, "security.tag", val, sizeof(val)), 4);
        KT_EXPECT_EQ(t, h->get(p.dentry, "tag", val, sizeof(val), h->flags), 4);
        KT_EXPECT_EQ(t, memcmp(val, "blue", 4), 0);
        KT_EXPECT_EQ(t, h->set(p.dentry, "tag", nullptr, 0, XATTR_REPLACE, h->flags), 0);
        KT_EXPECT_EQ(t, ubifs_getxattr(p.dentry, "security.tag", val, sizeof(val)), -ENODATA);
        path_put(&p);
    }
    KT_EXPECT_EQ(t, sys_unlink("/ubifs_sec/labelled"), 0);
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_sec", 0), 0);
}
