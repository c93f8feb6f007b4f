/* The UBIFS name space on a fresh scratch volume: what new inodes inherit,
 * device-node sizes, directory link counts across renames, the inode
 * number limits; and the mount's refusals of a log without room. */
#include "ubifs_test.h"

#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/crc32.h>
#include <uapi/asm/dirent.h>
#include <vexlo/slab.h>
#include <vexlo/vmalloc.h>

extern "C" {
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_rename(const char *oldname, const char *newname);
long sys_symlink(const char *oldname, const char *newname);
long sys_unlink(const char *pathname);
}

namespace {

using ubifs_test::log_shows_since;

/* Creates path holding n bytes of buf: n or an error. */
long write_file(const char *path, const char *buf, long n)
{
    long fd = sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return fd;
    long w = sys_write(static_cast<unsigned>(fd), buf, n);
    sys_close(static_cast<unsigned>(fd));
    return w;
}

/* The inode at path (a reference the caller drops with iput), or null. */
struct inode *inode_at(const char *path)
{
    struct path p;
    if (kern_path(path, 0, &p))
        return nullptr;
    struct inode *inode = igrab(d_inode(p.dentry));
    path_put(&p);
    return inode;
}

unsigned int nlink_at(const char *path)
{
    struct inode *inode = inode_at(path);
    if (!inode)
        return 0;
    unsigned int n = inode->i_nlink;
    iput(inode);
    return n;
}

long long size_at(const char *path)
{
    struct inode *inode = inode_at(path);
    if (!inode)
        return -1;
    long long n = ubifs_inode(inode)->ui_size;
    iput(inode);
    return n;
}

}  // namespace

/* New inodes take from a parent directory only its compression and
 * synchronous flags (and directory-synchronous for subdirectories), and
 * only regular files compress; device nodes keep their number as 4 bytes;
 * a directory renamed over an empty directory in another parent leaves
 * that parent's link count alone, within one parent it drops one; inode
 * numbers warn near their end and run out with -EINVAL. Every case
 * reads back after a remount. */
KTEST(ubifs, name_space_inheritance_links_and_limits)
{
    if (!ubifs_test::ubi0_attached())
        return;
    int vol = ubifs_test::make_scratch_volume("nspace", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    static const char mark[] = "ubifs name space case starts";
    pr_info("%s\n", mark);
    (void)sys_mkdir("/ubifs_ns", 0755);
    long err = sys_mount("ubi0:nspace", "/ubifs_ns", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        struct ubifs_info *c = nullptr;
        KT_EXPECT_EQ(t, sys_mkdir("/ubifs_ns/p", 0755), 0);
        struct inode *p = inode_at("/ubifs_ns/p");
        KT_EXPECT_TRUE(t, p != nullptr);
        if (p) {
            c = static_cast<struct ubifs_info *>(p->i_sb->s_fs_info);
            ubifs_inode(p)->flags |= UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL | UBIFS_APPEND_FL;
            ubifs_set_inode_flags(p);
            iput(p);
        }
        KT_EXPECT_EQ(t, write_file("/ubifs_ns/p/f", "x", 1), 1);
        KT_EXPECT_EQ(t, sys_mkdir("/ubifs_ns/p/d", 0755), 0);
        KT_EXPECT_EQ(t, sys_symlink("f", "/ubifs_ns/p/l"), 0);
        KT_EXPECT_EQ(t, sys_mknod("/ubifs_ns/c", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 300))), 0);
        KT_EXPECT_EQ(t, sys_mknod("/ubifs_ns/q", S_IFIFO | 0600, 0), 0);

        /* Directory renames: a/d over b/t, then x over y inside a. */
        static const char *const dirs[] = {"/ubifs_ns/a", "/ubifs_ns/b", "/ubifs_ns/a/d", "/ubifs_ns/b/t",
                                           "/ubifs_ns/a/x", "/ubifs_ns/a/y"};
        for (const char *d : dirs)
            KT_EXPECT_EQ(t, sys_mkdir(d, 0755), 0);
        KT_EXPECT_EQ(t, nlink_at("/ubifs_ns/a"), 5u);
        KT_EXPECT_EQ(t, nlink_at("/ubifs_ns/b"), 3u);
        KT_EXPECT_EQ(t, sys_rename("/ubifs_ns/a/d", "/ubifs_ns/b/t"), 0);
        KT_EXPECT_EQ(t, sys_rename("/ubifs_ns/a/x", "/ubifs_ns/a/y"), 0);

        /* Inode numbers near their end, then past it. */
        if (c) {
            unsigned long long saved = c->highest_inum;
            c->highest_inum = 0xFFF00000ULL;
            KT_EXPECT_EQ(t, write_file("/ubifs_ns/late", "y", 1), 1);
            KT_EXPECT_TRUE(t, log_shows_since(mark, "running out of inode numbers (current 4293918720, max "
                                                    "4294967040)"));
            c->highest_inum = 0xFFFFFF00ULL;
            KT_EXPECT_EQ(t, write_file("/ubifs_ns/none", "z", 1), -EINVAL);
            KT_EXPECT_TRUE(t, log_shows_since(mark, "out of inode numbers\n"));
            KT_EXPECT_EQ(t, sys_unlink("/ubifs_ns/late"), 0);
            c->highest_inum = saved + 1;
        }
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_ns", 0), 0);
    }
    err = err ? err : sys_mount("ubi0:nspace", "/ubifs_ns", "ubifs", MS_RDONLY, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        struct {
            const char *path;
            unsigned int flags;
            int compr; /* -1: the mount's default */
            long long size;
        } const cases[] = {
            {"/ubifs_ns/p/f", UBIFS_COMPR_FL | UBIFS_SYNC_FL, -1, 1},
            {"/ubifs_ns/p/d", UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL, UBIFS_COMPR_NONE, UBIFS_INO_NODE_SZ},
            {"/ubifs_ns/p/l", UBIFS_COMPR_FL | UBIFS_SYNC_FL, UBIFS_COMPR_NONE, 1},
            /* The root of a new file system compresses. */
            {"/ubifs_ns/c", UBIFS_COMPR_FL, UBIFS_COMPR_NONE, 4},
            {"/ubifs_ns/q", UBIFS_COMPR_FL, UBIFS_COMPR_NONE, 0},
        };
        for (const auto &cs : cases) {
            struct inode *inode = inode_at(cs.path);
            KT_EXPECT_TRUE(t, inode != nullptr);
            if (!inode)
                continue;
            struct ubifs_inode *ui = ubifs_inode(inode);
            auto *c = static_cast<struct ubifs_info *>(inode->i_sb->s_fs_info);
            KT_EXPECT_EQ(t, ui->flags, cs.flags);
            KT_EXPECT_EQ(t, ui->compr_type, cs.compr < 0 ? c->default_compr : cs.compr);
            KT_EXPECT_EQ(t, ui->ui_size, cs.size);
            KT_EXPECT_EQ(t, inode->i_size, cs.size);
            iput(inode);
        }
        struct inode *dev = inode_at("/ubifs_ns/c");
        if (dev) {
            KT_EXPECT_EQ(t, dev->i_rdev, MKDEV(4, 300));
            iput(dev);
        }
        /* b keeps 3 (t replaced by d); a lost d and y. */
        KT_EXPECT_EQ(t, nlink_at("/ubifs_ns/b"), 3u);
        KT_EXPECT_EQ(t, nlink_at("/ubifs_ns/a"), 3u);
        KT_EXPECT_EQ(t, nlink_at("/ubifs_ns/b/t"), 2u);
        /* An entry with an n-byte name adds (56 + n + 1) rounded to 8:
         * one 1-byte name in a. */
        KT_EXPECT_EQ(t, size_at("/ubifs_ns/a"), UBIFS_INO_NODE_SZ + 64);
        KT_EXPECT_EQ(t, size_at("/ubifs_ns/late"), -1);
        KT_EXPECT_EQ(t, umount_and_settle("/ubifs_ns", 0), 0);
    }
    KT_EXPECT_TRUE(t, !log_shows_since(mark, "assert failed"));
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}

/* A mount refuses LEBs too small for a commit start and a reference per
 * head, and a log too small for a reference to every bud the journal may
 * hold; an unmount reports orphans still listed (not those waiting for a
 * commit to forget them). */
KTEST(ubifs, log_room_and_unmount_orphan_refusals)
{
    auto *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(struct ubifs_info), GFP_KERNEL));
    if (!c)
        return;
    static const char mark[] = "ubifs log room case starts";
    struct {
        int leb_size, min_io_size, log_lebs;
        long long max_bud_bytes;
        int err;
        const char *msg;
    } const cases[] = {
        /* 32 + 3 x 64 = 224 bytes: fits a LEB of 224, not of 216. */
        {224, 8, 2, 224 * 3, 0, nullptr},
        {216, 8, 2, 216 * 3, -EINVAL, "too small LEB size 216, at least 224 needed"},
        /* A large unit makes the need one unit. */
        {16384, 32768, 2, 16384 * 3, -EINVAL, "too small LEB size 16384, at least 32768 needed"},
        /* 2 KiB references: 62 per LEB of 126976, plus one LEB. */
        {126976, 2048, 2, 126976LL * 62, 0, nullptr},
        {126976, 2048, 2, 126976LL * 62 + 1, -EINVAL, "too small log 2 LEBs, required min. 3 LEBs"},
        {126976, 2048, 3, 126976LL * 63, 0, nullptr},
        {126976, 2048, 4, 126976LL * 200, -EINVAL, "too small log 4 LEBs, required min. 5 LEBs"},
    };
    for (const auto &cs : cases) {
        pr_info("%s\n", mark);
        c->leb_size = cs.leb_size;
        c->min_io_size = cs.min_io_size;
        c->jhead_cnt = 3;
        c->log_lebs = cs.log_lebs;
        c->max_bud_bytes = cs.max_bud_bytes;
        KT_EXPECT_EQ(t, ubifs_check_log_room(c), cs.err);
        if (cs.msg)
            KT_EXPECT_TRUE(t, log_shows_since(mark, cs.msg));
        else
            KT_EXPECT_TRUE(t, !log_shows_since(mark, "too small"));
    }

    /* Orphans left at unmount: a listed one is reported, one a commit was
     * to forget is not. */
    ubifs_orphans_init(c);
    c->orphan_limit = 8;
    for (int listed = 0; listed < 2; listed++) {
        pr_info("%s\n", mark);
        KT_EXPECT_EQ(t, ubifs_add_orphan(c, 40), 0);
        if (!listed) {
            KT_EXPECT_EQ(t, ubifs_orphan_start_commit(c), 0);
            ubifs_delete_orphan(c, 40); /* dead until the commit ends */
        }
        ubifs_free_orphans(c);
        KT_EXPECT_EQ(t, log_shows_since(mark, "orphan list not empty at unmount"), listed == 1);
        KT_EXPECT_EQ(t, c->total_orphans, 0);
    }
    kfree(c);
}

namespace {

/* Gives the entry node named `name` in the LEBs of volume vol the entry
 * type `type`, with a valid CRC: true if one was found. */
bool retype_entry_on_flash(int vol, const char *name, int type)
{
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    if (IS_ERR(d))
        return false;
    struct ubi_volume_info vi;
    ubi_get_volume_info(d, &vi);
    char *buf = static_cast<char *>(vmalloc(vi.usable_leb_size));
    bool found = false;
    int nlen = static_cast<int>(strlen(name));
    for (int lnum = 0; buf && !found && lnum < vi.size_lebs; lnum++) {
        if (ubi_is_mapped(d, lnum) != 1 || ubi_leb_read(d, lnum, buf, 0, vi.usable_leb_size, 0))
            continue;
        int end = 0;
        for (int offs = 0; offs + UBIFS_DENT_NODE_SZ <= vi.usable_leb_size; offs += 8) {
            auto *dent = reinterpret_cast<struct ubifs_dent_node *>(buf + offs);
            if (dent->ch.magic != UBIFS_NODE_MAGIC || dent->ch.node_type != UBIFS_DENT_NODE ||
                dent->nlen != nlen || memcmp(dent->name, name, nlen))
                continue;
            dent->type = static_cast<u8>(type);
            dent->ch.crc = crc32_le(0xFFFFFFFFu, reinterpret_cast<const u8 *>(dent) + 8, dent->ch.len - 8);
            found = true;
            break;
        }
        if (!found)
            continue;
        /* Rewrite up to the last written unit. */
        for (int i = 0; i < vi.usable_leb_size; i++)
            if (static_cast<u8>(buf[i]) != 0xFF)
                end = i + 1;
        end = (end + 2047) & ~2047;
        found = ubi_leb_change(d, lnum, buf, end) == 0;
    }
    vfree(buf);
    ubi_close_volume(d);
    return found;
}

}  // namespace

/* An entry whose type is above the last known one (6) is corrupt: the
 * listing stops with -EINVAL instead of handing it out, a lookup of its
 * name fails the same way, and its neighbours stay reachable. */
KTEST(ubifs, corrupt_entry_type_refused)
{
    if (!ubifs_test::ubi0_attached())
        return;
    int vol = ubifs_test::make_scratch_volume("dtype", 24);
    KT_EXPECT_TRUE(t, vol >= 0);
    if (vol < 0)
        return;
    static const char mark[] = "ubifs corrupt entry type case starts";
    pr_info("%s\n", mark);
    (void)sys_mkdir("/ubifs_dt", 0755);
    long err = sys_mount("ubi0:dtype", "/ubifs_dt", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        goto out;
    static const char *const names[] = {"/ubifs_dt/a", "/ubifs_dt/badentry", "/ubifs_dt/z"};
    for (const char *n : names)
        KT_EXPECT_EQ(t, write_file(n, "x", 1), 1);
    {
        /* Into the committed index, so that mounting replays nothing. */
        struct inode *root = inode_at("/ubifs_dt");
        if (root) {
            KT_EXPECT_EQ(t, ubifs_run_commit(static_cast<struct ubifs_info *>(root->i_sb->s_fs_info)), 0);
            iput(root);
        }
    }
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_dt", 0), 0);
    KT_EXPECT_TRUE(t, retype_entry_on_flash(vol, "badentry", 9));
    err = sys_mount("ubi0:dtype", "/ubifs_dt", "ubifs", MS_RDONLY, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        goto out;
    {
        long fd = sys_open("/ubifs_dt", O_RDONLY | O_DIRECTORY, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        char *buf = static_cast<char *>(kmalloc(1024, GFP_KERNEL));
        long n = 0;
        int seen = 0; /* 1 ".", 2 "..", 4 "a", 8 "z" */
        for (int i = 0; fd >= 0 && buf && i < 8; i++) {
            n = sys_getdents64(static_cast<unsigned>(fd), buf, 1024);
            if (n <= 0)
                break;
            for (long off = 0; off < n;) {
                auto *de = reinterpret_cast<struct dirent64 *>(buf + off);
                static const char *const known[] = {".", "..", "a", "z"};
                int bit = 0;
                for (int k = 0; k < 4; k++)
                    if (!strcmp(de->d_name, known[k]))
                        bit = 1 << k;
                KT_EXPECT_TRUE(t, bit != 0);
                KT_EXPECT_TRUE(t, !(seen & bit)); /* nothing comes twice */
                KT_EXPECT_TRUE(t, de->d_type != DT_UNKNOWN);
                seen |= bit;
                off += de->d_reclen;
            }
        }
        KT_EXPECT_EQ(t, n, -EINVAL);
        KT_EXPECT_EQ(t, seen & 3, 3);
        kfree(buf);
        if (fd >= 0)
            sys_close(static_cast<unsigned>(fd));
    }
    KT_EXPECT_EQ(t, sys_open("/ubifs_dt/badentry", O_RDONLY, 0), -EINVAL);
    for (int i = 0; i < 3; i += 2) {
        long fd = sys_open(names[i], O_RDONLY, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        if (fd >= 0)
            sys_close(static_cast<unsigned>(fd));
    }
    KT_EXPECT_TRUE(t, log_shows_since(mark, "bad directory entry node"));
    KT_EXPECT_EQ(t, umount_and_settle("/ubifs_dt", 0), 0);
out:
    struct ubi_volume_desc *d = ubi_open_volume(0, vol, UBI_EXCLUSIVE);
    KT_EXPECT_TRUE(t, !IS_ERR(d));
    if (!IS_ERR(d))
        ubifs_test::remove_scratch_volume(d);
}
