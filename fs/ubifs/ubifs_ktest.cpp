/* UBIFS on the host-made image of the ubifs_image test: volumes "rootfs"
 * (LZO) and "zroot" (zlib) of ubi0, made by mkfs.ubifs from one host tree
 * whose file MANIFEST describes every entry as the host held it. Without
 * that image (every other run) the cases have nothing to check. */
#include "ubifs_test.h"

#include <uapi/asm/dirent.h>
#include <uapi/asm/stat.h>
#include <vexlo/crc32.h>
#include <vexlo/dcache.h>
#include <vexlo/ktest.h>
#include <vexlo/namei.h>
#include <vexlo/path.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/vmalloc.h>

using ubifs_test::read_all;

namespace {

/* Whether ubi0 carries the test image's two volumes. */
bool have_image(void)
{
    return ubifs_test::have_volume("zroot");
}

/* Splits line into at most max fields at single spaces; the last field
 * takes the rest of the line. */
int split(char *line, char **f, int max)
{
    int n = 0;
    while (n < max && line) {
        f[n++] = line;
        if (n == max)
            break;
        char *sp = strchr(line, ' ');
        if (!sp)
            break;
        *sp = '\0';
        line = sp + 1;
    }
    return n;
}

/* Checks every manifest entry against the volume mounted at mnt. */
void check_manifest(struct ktest *t, const char *mnt)
{
    constexpr long CAP = 256 * 1024;
    char *man = static_cast<char *>(vmalloc(CAP));
    char *data = static_cast<char *>(vmalloc(CAP));
    char path[320], buf[300];
    int checked = 0;
    if (!man || !data) {
        ktest_fail(t, __FILE__, __LINE__, "no memory");
        goto out;
    }
    {
        snprintf(path, sizeof(path), "%s/MANIFEST", mnt);
        long mlen = read_all(path, man, CAP - 1);
        KT_EXPECT_TRUE(t, mlen > 0);
        if (mlen <= 0)
            goto out;
        man[mlen] = '\0';
        for (char *line = man, *next; line && *line; line = next) {
            next = strchr(line, '\n');
            if (next)
                *next++ = '\0';
            char *f[7];
            int n = split(line, f, line[0] == 'x' ? 4 : 7);
            snprintf(path, sizeof(path), "%s/%s", mnt, f[1]);
            struct path p;
            if (kern_path(path, 0, &p)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: not found", path);
                continue;
            }
            struct inode *inode = d_inode(p.dentry);
            unsigned long mode = n > 2 ? simple_strtoul(f[2], nullptr, 8) : 0;
            checked++;
            switch (line[0]) {
            case 'f': {
                KT_EXPECT_TRUE(t, S_ISREG(inode->i_mode));
                KT_EXPECT_EQ(t, inode->i_mode & 07777, mode);
                KT_EXPECT_EQ(t, inode->i_uid, simple_strtoul(f[3], nullptr, 10));
                KT_EXPECT_EQ(t, inode->i_gid, simple_strtoul(f[4], nullptr, 10));
                long size = static_cast<long>(simple_strtoul(f[5], nullptr, 10));
                KT_EXPECT_EQ(t, inode->i_size, size);
                long got = read_all(path, data, CAP);
                KT_EXPECT_EQ(t, got, size);
                u32 crc = got >= 0 ? crc32_le(~0u, reinterpret_cast<u8 *>(data), got) ^ ~0u : 0;
                if (crc != simple_strtoul(f[6], nullptr, 10))
                    ktest_fail(t, __FILE__, __LINE__, "%s: contents differ", path);
                break;
            }
            case 'd':
                KT_EXPECT_TRUE(t, S_ISDIR(inode->i_mode));
                KT_EXPECT_EQ(t, inode->i_mode & 07777, mode);
                KT_EXPECT_EQ(t, inode->i_uid, simple_strtoul(f[3], nullptr, 10));
                KT_EXPECT_EQ(t, inode->i_gid, simple_strtoul(f[4], nullptr, 10));
                break;
            case 'l': {
                long l = sys_readlink(path, buf, sizeof(buf) - 1);
                KT_EXPECT_EQ(t, l, static_cast<long>(strlen(f[2])));
                if (l >= 0) {
                    buf[l] = '\0';
                    KT_EXPECT_STREQ(t, buf, f[2]);
                }
                break;
            }
            case 'c':
            case 'b':
                KT_EXPECT_TRUE(t, line[0] == 'c' ? S_ISCHR(inode->i_mode) : S_ISBLK(inode->i_mode));
                KT_EXPECT_EQ(t, inode->i_mode & 07777, mode);
                KT_EXPECT_EQ(t, inode->i_rdev,
                             MKDEV(simple_strtoul(f[3], nullptr, 10), simple_strtoul(f[4], nullptr, 10)));
                break;
            case 'p':
                KT_EXPECT_TRUE(t, S_ISFIFO(inode->i_mode));
                KT_EXPECT_EQ(t, inode->i_mode & 07777, mode);
                break;
            case 'x': {
                const char *value = n > 3 ? f[3] : "";
                ssize_t l = inode->i_op->getxattr(p.dentry, f[2], buf, sizeof(buf));
                KT_EXPECT_EQ(t, l, static_cast<long>(strlen(value)));
                if (l >= 0)
                    KT_EXPECT_MEMEQ(t, buf, value, l);
                /* The name is listed, and a too small buffer is refused. */
                ssize_t ll = inode->i_op->listxattr(p.dentry, buf, sizeof(buf));
                bool listed = false;
                for (ssize_t i = 0; i < ll; i += strlen(buf + i) + 1)
                    listed |= !strcmp(buf + i, f[2]);
                KT_EXPECT_TRUE(t, listed);
                KT_EXPECT_EQ(t, inode->i_op->listxattr(p.dentry, nullptr, 0), ll);
                KT_EXPECT_EQ(t, inode->i_op->listxattr(p.dentry, buf, 1), -ERANGE);
                KT_EXPECT_EQ(t, inode->i_op->getxattr(p.dentry, "user.none", buf, sizeof(buf)), -ENODATA);
                break;
            }
            default:
                ktest_fail(t, __FILE__, __LINE__, "bad manifest line");
            }
            path_put(&p);
        }
        KT_EXPECT_TRUE(t, checked > 50);
    }
out:
    vfree(man);
    vfree(data);
}

struct mounted {
    const char *dir;
    long err;
    mounted(const char *dev, const char *d, unsigned long flags) : dir(d)
    {
        (void)sys_mkdir(dir, 0755);
        err = sys_mount(dev, dir, "ubifs", flags, nullptr);
    }
    ~mounted()
    {
        if (!err)
            (void)umount_and_settle(dir, 0);
    }
};

}  // namespace

extern "C" long sys_statfs64(const char *pathname, size_t sz, struct statfs64 *buf);

KTEST(ubifs, host_tree_reads_back)
{
    if (!have_image())
        return;
    const struct {
        const char *dev;
        const char *dir;
    } vols[] = {{"ubi0:rootfs", "/ubifs_lzo"}, {"ubi0_1", "/ubifs_zlib"}};
    for (auto &v : vols) {
        mounted m(v.dev, v.dir, MS_RDONLY);
        KT_EXPECT_EQ(t, m.err, 0);
        if (!m.err)
            check_manifest(t, v.dir);
    }
}

KTEST(ubifs, readdir_and_lookups)
{
    if (!have_image())
        return;
    mounted m("ubi0:rootfs", "/ubifs_rd", MS_RDONLY);
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    /* Every entry once, with its type; "." and ".." first. */
    long fd = sys_open("/ubifs_rd/dir", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd < 0)
        return;
    char *buf = static_cast<char *>(vmalloc(8192));
    int many = 0, dirs = 0, links = 0, total = 0;
    u64 seen = 0;
    for (;;) {
        /* A small buffer makes readdir resume in the middle. */
        long n = sys_getdents64(static_cast<unsigned>(fd), buf, 200);
        KT_EXPECT_TRUE(t, n >= 0);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = reinterpret_cast<struct dirent64 *>(buf + off);
            total++;
            if (!strncmp(d->d_name, "many_", 5)) {
                int i = static_cast<int>(simple_strtoul(d->d_name + 5, nullptr, 10));
                KT_EXPECT_TRUE(t, !(seen & (1ULL << i)));
                seen |= 1ULL << i;
                KT_EXPECT_EQ(t, d->d_type, DT_REG);
                many++;
            } else if (d->d_type == DT_DIR) {
                dirs++;
            } else if (d->d_type == DT_LNK) {
                links++;
            }
            off += d->d_reclen;
        }
    }
    sys_close(static_cast<unsigned>(fd));
    vfree(buf);
    KT_EXPECT_EQ(t, many, 40);
    KT_EXPECT_EQ(t, dirs, 3); /* ".", "..", "sub" */
    KT_EXPECT_EQ(t, links, 1);
    KT_EXPECT_EQ(t, total, 40 + 3 + 1 + 1); /* and "big" */

    struct path p;
    KT_EXPECT_EQ(t, kern_path("/ubifs_rd/dir/none", 0, &p), -ENOENT);
    KT_EXPECT_EQ(t, sys_open("/ubifs_rd/new", O_CREAT | O_WRONLY, 0644), -EROFS);
    /* Reading past the end of a file gives nothing; a hole reads as zeroes. */
    char *b = static_cast<char *>(vmalloc(8192));
    long n = read_all("/ubifs_rd/sparse", b, 8192);
    KT_EXPECT_EQ(t, n, 8192);
    KT_EXPECT_MEMEQ(t, b, "start", 5);
    bool zero = true;
    for (int i = 5; i < 8192; i++)
        zero &= b[i] == 0;
    KT_EXPECT_TRUE(t, zero);
    /* Debian's mkfs.ubifs carries no extended attributes: none are listed. */
    KT_EXPECT_EQ(t, kern_path("/ubifs_rd/small.txt", 0, &p), 0);
    KT_EXPECT_EQ(t, d_inode(p.dentry)->i_op->listxattr(p.dentry, b, 8192), 0);
    KT_EXPECT_EQ(t, d_inode(p.dentry)->i_op->getxattr(p.dentry, "user.colour", b, 8192), -ENODATA);
    KT_EXPECT_EQ(t, d_inode(p.dentry)->i_op->getxattr(p.dentry, "nons.x", b, 8192), -EOPNOTSUPP);
    path_put(&p);
    vfree(b);

    /* The inode-flag ioctls: the word holds only the flags UBIFS maps;
     * changing it needs writing. */
    long f = sys_open("/ubifs_rd/small.txt", O_RDONLY, 0);
    u32 flags = 0xFFFFFFFFu;
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(f), 0x40046601u, reinterpret_cast<unsigned long>(&flags)), 0);
    KT_EXPECT_EQ(t, flags & ~0x1003Cu, 0u);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(f), 0x80046602u, reinterpret_cast<unsigned long>(&flags)),
                 -EROFS);
    KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(f), 0x1234, 0), -ENOTTY);
    sys_close(static_cast<unsigned>(f));

    struct statfs64 sf;
    KT_EXPECT_EQ(t, sys_statfs64("/ubifs_rd", sizeof(sf), &sf), 0);
    KT_EXPECT_EQ(t, sf.f_type, UBIFS_SUPER_MAGIC);
    KT_EXPECT_EQ(t, sf.f_bsize, 4096);
    KT_EXPECT_EQ(t, sf.f_namelen, 255);
    KT_EXPECT_TRUE(t, sf.f_bfree > 0 && sf.f_bfree < sf.f_blocks);
}

/* The LEB properties on flash add up to the master node's statistics. */
KTEST(ubifs, lpt_matches_master)
{
    if (!have_image())
        return;
    static const char *const devs[] = {"ubi0_0", "ubi0:zroot"};
    for (const char *dev : devs) {
        mounted m(dev, "/ubifs_lpt", MS_RDONLY);
        KT_EXPECT_EQ(t, m.err, 0);
        if (m.err)
            continue;
        struct path p;
        KT_EXPECT_EQ(t, kern_path("/ubifs_lpt", 0, &p), 0);
        auto *c = static_cast<struct ubifs_info *>(p.dentry->d_sb->s_fs_info);
        struct ubifs_lpt_totals tot;
        KT_EXPECT_EQ(t, ubifs_lpt_totals(c, &tot), 0);
        KT_EXPECT_EQ(t, tot.lebs, c->main_lebs);
        KT_EXPECT_EQ(t, tot.free, c->lp_stats.total_free);
        KT_EXPECT_EQ(t, tot.dirty, c->lp_stats.total_dirty);
        KT_EXPECT_EQ(t, tot.used, c->lp_stats.total_used);
        KT_EXPECT_EQ(t, tot.idx_lebs, c->lp_stats.idx_lebs);
        KT_EXPECT_EQ(t, tot.empty_lebs, c->lp_stats.empty_lebs);
        /* The whole index, read from flash, is ordered and as large as the
         * master node says. */
        ubifs_dbg.chk_index = 1;
        KT_EXPECT_EQ(t, dbg_check_idx_size(c, c->bi_idx_size), 0);
        ubifs_dbg.chk_index = 0;
        /* The ltab accounts for every byte of each LPT LEB. */
        for (int i = 0; i < c->lpt_lebs; i++)
            KT_EXPECT_TRUE(t, c->ltab[i].free + c->ltab[i].dirty <= c->leb_size);
        path_put(&p);
    }
}

/* Scanning: the master LEB of a host-made volume, and the single-position
 * step on padding, erased flash and damaged padding nodes. */
KTEST(ubifs, scan)
{
    if (!have_image())
        return;
    mounted m("ubi0_0", "/ubifs_scan", MS_RDONLY);
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/ubifs_scan", 0, &p), 0);
    auto *c = static_cast<struct ubifs_info *>(p.dentry->d_sb->s_fs_info);
    u8 *buf = static_cast<u8 *>(vmalloc(c->leb_size));
    struct ubifs_scan_leb *sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, buf, 0);
    KT_EXPECT_TRUE(t, !IS_ERR(sleb));
    if (!IS_ERR(sleb)) {
        KT_EXPECT_TRUE(t, sleb->nodes_cnt >= 1);
        struct ubifs_scan_node *last = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
        KT_EXPECT_EQ(t, last->type, UBIFS_MST_NODE);
        KT_EXPECT_EQ(t, last->offs, c->mst_offs);
        KT_EXPECT_EQ(t, sleb->endpt % c->min_io_size, 0);
        ubifs_scan_destroy(sleb);
    }
    /* Single positions, at offset 0 of a main-area LEB. */
    const int lnum = c->main_first, len = c->leb_size;
    memset(buf, 0xFF, 64);
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, len, lnum, 0, 1), SCAN_EMPTY_SPACE);
    static const int pads[] = {8, 16, 24};
    for (int n : pads) {
        memset(buf, 0xFF, 64);
        memset(buf, UBIFS_PADDING_BYTE, n);
        KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, len, lnum, 0, 1), n);
    }
    memset(buf, 0xFF, 64);
    memset(buf, UBIFS_PADDING_BYTE, 7);
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, len, lnum, 0, 1), SCAN_GARBAGE);
    /* A padding node, good and with a length that breaks the alignment. */
    auto *pad = reinterpret_cast<struct ubifs_pad_node *>(buf);
    memset(buf, 0, 64);
    pad->ch.magic = UBIFS_NODE_MAGIC;
    pad->ch.len = UBIFS_PAD_NODE_SZ;
    pad->ch.node_type = UBIFS_PAD_NODE;
    static const int pad_lens[] = {4, 5};
    for (int pl : pad_lens) {
        pad->pad_len = static_cast<u32>(pl);
        pad->ch.crc = crc32_le(0xFFFFFFFFu, buf + 8, UBIFS_PAD_NODE_SZ - 8);
        KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, len, lnum, 0, 1), pl == 4 ? 32 : SCAN_BAD_PAD_NODE);
    }
    pad->ch.crc ^= 1;
    KT_EXPECT_EQ(t, ubifs_scan_a_node(c, buf, len, lnum, 0, 1), SCAN_CORRUPT_NODE);
    vfree(buf);
    path_put(&p);
}

/* A field of the packed LPT nodes: least significant bits first, from any
 * bit position, up to 32 bits over 5 bytes. */
KTEST(ubifs, lpt_bit_fields)
{
    const u8 bytes[] = {0x78, 0x56, 0x34, 0x12, 0xab, 0xcd};
    const u8 *p = bytes;
    int pos = 0;
    KT_EXPECT_EQ(t, ubifs_unpack_bits(&p, &pos, 32), 0x12345678u);
    KT_EXPECT_EQ(t, p - bytes, 4);
    p = bytes;
    pos = 3;
    KT_EXPECT_EQ(t, ubifs_unpack_bits(&p, &pos, 32), (0x12345678u >> 3) | (0xbu << 29));
    KT_EXPECT_EQ(t, p - bytes, 4);
    KT_EXPECT_EQ(t, pos, 3);
    KT_EXPECT_EQ(t, ubifs_unpack_bits(&p, &pos, 4), (0xab >> 3) & 0xf);
    KT_EXPECT_EQ(t, pos, 7);
}

/* A dump of a bad node reads only the buffer that holds it, whatever its
 * len and nlen fields claim: each node sits at the end of a vmalloc page,
 * whose guard page would fault on a read past it. */
KTEST(ubifs, dump_stays_in_buffer)
{
    u8 *page = static_cast<u8 *>(vmalloc(PAGE_SIZE));
    KT_EXPECT_TRUE(t, page != nullptr);
    if (!page)
        return;
    const struct {
        int type;
        int held; /* bytes of the node the buffer holds */
    } cases[] = {{UBIFS_DENT_NODE, 60}, {UBIFS_XENT_NODE, 56}, {UBIFS_DATA_NODE, 64},
                 {UBIFS_IDX_NODE, 48}, {UBIFS_ORPH_NODE, 40}, {UBIFS_INO_NODE, 100}, {UBIFS_SB_NODE, 24}};
    for (auto &k : cases) {
        u8 *node = page + PAGE_SIZE - k.held;
        memset(node, 0x41, k.held);
        auto *ch = reinterpret_cast<struct ubifs_ch *>(node);
        ch->magic = UBIFS_NODE_MAGIC;
        ch->len = 100000;
        ch->node_type = static_cast<u8>(k.type);
        if (k.type == UBIFS_DENT_NODE || k.type == UBIFS_XENT_NODE)
            reinterpret_cast<struct ubifs_dent_node *>(node)->nlen = 250;
        if (k.type == UBIFS_IDX_NODE)
            reinterpret_cast<struct ubifs_idx_node *>(node)->child_cnt = 7;
        ubifs_dump_node(nullptr, node, k.held);
    }
    vfree(page);
}

KTEST(ubifs, mount_errors)
{
    if (!have_image())
        return;
    (void)sys_mkdir("/ubifs_err", 0755);
    KT_EXPECT_EQ(t, sys_mount("ubi0:nosuch", "/ubifs_err", "ubifs", MS_RDONLY, nullptr), -ENODEV);
    KT_EXPECT_EQ(t, sys_mount("nand0", "/ubifs_err", "ubifs", MS_RDONLY, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, sys_mount("ubi0_0", "/ubifs_err", "ubifs", MS_RDONLY, const_cast<char *>("bogus")),
                 -EINVAL);
}

/* The name hashes and the node check's length rules. */
KTEST(ubifs, hashes_and_node_lengths)
{
    KT_EXPECT_EQ(t, key_r5_hash("", 0), 3u);
    KT_EXPECT_EQ(t, key_test_hash("", 0), 3u);
    KT_EXPECT_EQ(t, key_test_hash("a", 1), 0x61u);
    /* A byte above 0x7f enters the R5 hash sign-extended. */
    u32 a = 0;
    a += (static_cast<u32>(-128) << 4) + static_cast<u32>(-128 >> 4);
    a *= 11;
    a &= UBIFS_S_KEY_HASH_MASK;
    KT_EXPECT_EQ(t, key_r5_hash("\x80", 1), a <= 2 ? a + 3 : a);
}

extern "C" long sys_write(unsigned int fd, const char *buf, size_t count);

/* The debugging switches in debugfs, globally and per mount; a per-mount
 * file still open after the unmount answers -ENODEV. */
KTEST(ubifs, debugfs_switches)
{
    if (!have_image())
        return;
    (void)sys_mkdir("/ubifs_dbgfs", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/ubifs_dbgfs", "debugfs", 0, nullptr), 0);
    char buf[8];
    long late = -1;
    struct path late_path;
    bool have_late_path = false;
    {
        mounted m("ubi0:zroot", "/ubifs_dbgm", MS_RDONLY);
        KT_EXPECT_EQ(t, m.err, 0);
        long fd = sys_open("/ubifs_dbgfs/ubifs/ubi0_1/chk_general", O_RDWR, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        if (fd >= 0) {
            KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "1abc", 4), 4);
            KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), buf, sizeof(buf)), 2);
            KT_EXPECT_MEMEQ(t, buf, "1\n", 2);
            KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), buf, sizeof(buf)), 0);
            KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "2", 1), -EINVAL);
            KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "0", 1), 1);
            sys_close(static_cast<unsigned>(fd));
        }
        fd = sys_open("/ubifs_dbgfs/ubifs/tst_recovery", O_RDWR, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        if (fd >= 0) {
            KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "1", 1), 1);
            KT_EXPECT_EQ(t, ubifs_dbg.tst_rcvry, 1u);
            KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "0", 1), 1);
            sys_close(static_cast<unsigned>(fd));
        }
        fd = sys_open("/ubifs_dbgfs/ubifs/ubi0_1/dump_budg", O_WRONLY, 0);
        KT_EXPECT_TRUE(t, fd >= 0);
        if (fd >= 0) {
            KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), "x", 1), 1);
            sys_close(static_cast<unsigned>(fd));
        }
        late = sys_open("/ubifs_dbgfs/ubifs/ubi0_1/ro_error", O_RDWR, 0);
        KT_EXPECT_TRUE(t, late >= 0);
        /* A file found before the unmount and opened after it. */
        have_late_path = kern_path("/ubifs_dbgfs/ubifs/ubi0_1/chk_fs", 0, &late_path) == 0;
        KT_EXPECT_TRUE(t, have_late_path);
    }
    if (late >= 0) {
        KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(late), buf, sizeof(buf)), -ENODEV);
        KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(late), "1", 1), -ENODEV);
        sys_close(static_cast<unsigned>(late));
    }
    if (have_late_path) {
        struct file *f = dentry_open(&late_path, O_RDWR, current_cred());
        KT_EXPECT_EQ(t, PTR_ERR_OR_ZERO(f), -ENODEV);
        if (!IS_ERR(f))
            fput(f);
        path_put(&late_path);
    }
    (void)umount_and_settle("/ubifs_dbgfs", 0);
}

/* The key printer: each key type, bad types and a bad key format. */
KTEST(ubifs, key_printer)
{
    auto *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(struct ubifs_info), GFP_KERNEL));
    KT_EXPECT_TRUE(t, c != nullptr);
    if (!c)
        return;
    const struct {
        u32 inum, type, value;
        int key_fmt;
        const char *want;
    } cases[] = {
        {5, UBIFS_DATA_KEY, 3, 0, "(5, data, 3)"},
        {7, UBIFS_INO_KEY, 0, 0, "(7, inode)"},
        {4, UBIFS_TRUN_KEY, 0, 0, "(4, truncate)"},
        {1, UBIFS_DENT_KEY, 0x1234, 0, "(1, direntry, 0x001234)"},
        {9, UBIFS_XENT_KEY, 0x1FFFFFFF, 0, "(9, xentry, 0x1fffffff)"},
        {3, 5, 1, 0, "(bad key type: 0x000003, 0xa0000001)"},
        {3, 7, 0, 0, "(bad key type: 0x000003, 0xe0000000)"},
        {5, UBIFS_DATA_KEY, 3, 1, "bad key format 1"},
    };
    char buf[48];
    for (const auto &k : cases) {
        union ubifs_key key;
        memset(&key, 0, sizeof(key));
        key.u32[0] = k.inum;
        key.u32[1] = (k.type << UBIFS_KEY_TYPE_SHIFT) | k.value;
        c->key_fmt = k.key_fmt;
        const char *got = dbg_snprintf_key(c, &key, buf, sizeof(buf));
        if (got != buf || strcmp(buf, k.want))
            ktest_fail(t, __FILE__, __LINE__, "got \"%s\", want \"%s\"", buf, k.want);
    }
    kfree(c);
}

/* The node check on the image's own geometry (fan-out 8): each type's
 * length rule, the end of the LEB, bad types, magic and CRC. */
KTEST(ubifs, node_check_lengths)
{
    if (!have_image())
        return;
    mounted m("ubi0:zroot", "/ubifs_nchk", MS_RDONLY);
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    struct path p;
    KT_EXPECT_EQ(t, kern_path("/ubifs_nchk", 0, &p), 0);
    auto *c = static_cast<struct ubifs_info *>(p.dentry->d_sb->s_fs_info);
    KT_EXPECT_EQ(t, c->fanout, 8);
    u8 *buf = static_cast<u8 *>(kzalloc(8192, GFP_KERNEL));
    enum { PLAIN, BAD_MAGIC, BAD_CRC };
    const struct {
        int type, len, at_end, spoil, want;
    } cases[] = {
        {UBIFS_IDX_NODE, 48, 0, PLAIN, 0},       {UBIFS_IDX_NODE, 49, 0, PLAIN, 0},
        {UBIFS_IDX_NODE, 188, 0, PLAIN, 0},      {UBIFS_IDX_NODE, 47, 0, PLAIN, -EINVAL},
        {UBIFS_IDX_NODE, 189, 0, PLAIN, -EINVAL}, {UBIFS_ORPH_NODE, 40, 0, PLAIN, 0},
        {UBIFS_ORPH_NODE, 32, 0, PLAIN, -EINVAL}, {UBIFS_TRUN_NODE, 56, 0, PLAIN, 0},
        {UBIFS_TRUN_NODE, 64, 0, PLAIN, -EINVAL}, {UBIFS_DENT_NODE, 312, 0, PLAIN, 0},
        {UBIFS_DENT_NODE, 313, 0, PLAIN, -EINVAL}, {UBIFS_MST_NODE, 512, 0, PLAIN, 0},
        {UBIFS_MST_NODE, 504, 0, PLAIN, -EINVAL}, {UBIFS_DATA_NODE, 4144, 0, PLAIN, 0},
        {UBIFS_DATA_NODE, 4152, 0, PLAIN, -EINVAL},
        /* Within its rule, but 8 bytes past the end of the LEB. */
        {UBIFS_DATA_NODE, 104, 96, PLAIN, -EINVAL}, {UBIFS_DATA_NODE, 96, 96, PLAIN, 0},
        {12, 56, 0, PLAIN, -EINVAL},              {UBIFS_TRUN_NODE, 56, 0, BAD_MAGIC, -EUCLEAN},
        {UBIFS_TRUN_NODE, 56, 0, BAD_CRC, -EUCLEAN},
    };
    for (const auto &k : cases) {
        if (!buf)
            break;
        memset(buf, 0, 8192);
        auto *ch = reinterpret_cast<struct ubifs_ch *>(buf);
        ch->magic = k.spoil == BAD_MAGIC ? 0x06101832 : UBIFS_NODE_MAGIC;
        ch->node_type = static_cast<u8>(k.type);
        ch->len = static_cast<u32>(k.len);
        ch->crc = crc32_le(~0u, buf + 8, k.len - 8) ^ (k.spoil == BAD_CRC ? 1 : 0);
        int offs = k.at_end ? c->leb_size - k.at_end : 0;
        int got = ubifs_check_node(c, buf, c->main_first, offs, 1, 1);
        if (got != k.want)
            ktest_fail(t, __FILE__, __LINE__, "type %d len %d at %d: %d, want %d", k.type, k.len, offs, got,
                       k.want);
    }
    kfree(buf);
    path_put(&p);
}

/* Compression keeps only what pays, decompression refuses what it cannot
 * decode, and both compressors give back what they took. */
KTEST(ubifs, compress_and_decompress)
{
    auto *c = static_cast<struct ubifs_info *>(kzalloc(sizeof(struct ubifs_info), GFP_KERNEL));
    u8 *in = static_cast<u8 *>(kmalloc(UBIFS_BLOCK_SIZE, GFP_KERNEL));
    u8 *out = static_cast<u8 *>(kmalloc(2 * UBIFS_BLOCK_SIZE, GFP_KERNEL));
    u8 *back = static_cast<u8 *>(kmalloc(UBIFS_BLOCK_SIZE, GFP_KERNEL));
    KT_EXPECT_TRUE(t, c && in && out && back);
    if (!c || !in || !out || !back)
        goto out;
    {
        enum { ZEROS, NOISE, TEXT };
        const struct {
            int want_type, len, fill, stored_type;
        } cases[] = {
            {UBIFS_COMPR_LZO, 127, ZEROS, UBIFS_COMPR_NONE}, /* too short to try */
            {UBIFS_COMPR_LZO, 128, ZEROS, UBIFS_COMPR_LZO},
            {UBIFS_COMPR_ZLIB, 128, ZEROS, UBIFS_COMPR_ZLIB},
            {UBIFS_COMPR_LZO, 4096, NOISE, UBIFS_COMPR_NONE}, /* saves nothing */
            {UBIFS_COMPR_ZLIB, 4096, NOISE, UBIFS_COMPR_NONE},
            {UBIFS_COMPR_LZO, 4096, TEXT, UBIFS_COMPR_LZO},
            {UBIFS_COMPR_ZLIB, 4096, TEXT, UBIFS_COMPR_ZLIB},
            {UBIFS_COMPR_NONE, 4096, ZEROS, UBIFS_COMPR_NONE},
        };
        u32 x = 0x12345678;
        for (const auto &k : cases) {
            for (int i = 0; i < k.len; i++) {
                x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                in[i] = k.fill == ZEROS ? 0 : k.fill == NOISE ? static_cast<u8>(x) : "the quick brown fox "[i % 20];
            }
            int out_len = 2 * UBIFS_BLOCK_SIZE, type = k.want_type;
            ubifs_compress(c, in, k.len, out, &out_len, &type);
            if (type != k.stored_type) {
                ktest_fail(t, __FILE__, __LINE__, "type %d len %d: stored as %d", k.want_type, k.len, type);
                continue;
            }
            if (type == UBIFS_COMPR_NONE)
                KT_EXPECT_EQ(t, out_len, k.len);
            else
                KT_EXPECT_TRUE(t, k.len - out_len >= 64);
            int back_len = UBIFS_BLOCK_SIZE;
            KT_EXPECT_EQ(t, ubifs_decompress(c, out, out_len, back, &back_len, type), 0);
            KT_EXPECT_EQ(t, back_len, k.len);
            KT_EXPECT_MEMEQ(t, back, in, k.len);
        }
        /* Unknown compressors, an uncompressed payload larger than the
         * output, and a broken stream. */
        int back_len = UBIFS_BLOCK_SIZE;
        KT_EXPECT_EQ(t, ubifs_decompress(c, in, 100, back, &back_len, 3), -EINVAL);
        KT_EXPECT_EQ(t, ubifs_decompress(c, in, 100, back, &back_len, -1), -EINVAL);
        back_len = 50;
        KT_EXPECT_EQ(t, ubifs_decompress(c, in, 100, back, &back_len, UBIFS_COMPR_NONE), -EINVAL);
        memset(in, 0xA5, 64);
        for (int type = UBIFS_COMPR_LZO; type <= UBIFS_COMPR_ZLIB; type++) {
            back_len = UBIFS_BLOCK_SIZE;
            KT_EXPECT_TRUE(t, ubifs_decompress(c, in, 64, back, &back_len, type) != 0);
        }
    }
out:
    kfree(back);
    kfree(out);
    kfree(in);
    kfree(c);
}
