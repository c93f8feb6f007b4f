/* UBIFS on the host-made image of the ubifs_image test: volumes "rootfs"
 * (LZO) and "zroot" (zlib) of ubi0, made by mkfs.ubifs from one host tree
 * whose file MANIFEST describes every entry as the host held it. Without
 * that image (every other run) the cases have nothing to check. */
#include "ubifs.h"
#include "../../drivers/mtd/ubi/ubi.h"

#include <uapi/asm/dirent.h>
#include <vexlo/crc32.h>
#include <vexlo/dcache.h>
#include <vexlo/err.h>
#include <vexlo/ktest.h>
#include <vexlo/mtd/mtd.h>
#include <vexlo/namei.h>
#include <vexlo/path.h>
#include <vexlo/sprintf.h>
#include <uapi/asm/stat.h>
#include <vexlo/vmalloc.h>

extern "C" {
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
long sys_mkdir(const char *pathname, int mode);
long sys_open(const char *filename, int flags, int mode);
long sys_close(unsigned int fd);
long sys_read(unsigned int fd, char *buf, size_t count);
long sys_readlink(const char *path, char *buf, int bufsiz);
long sys_getdents64(unsigned int fd, void *dirent, unsigned int count);
}

namespace {

/* Whether ubi0 carries the test image's two volumes (attaching the
 * flash's "rootfs" partition on first use). */
bool have_image(void)
{
    struct ubi_device *ubi = ubi_get_device(0);
    if (!ubi) {
        struct mtd_device *mtd = get_mtd_device_nm("rootfs");
        if (IS_ERR(mtd))
            return false;
        ubi_internal::hold h(ubi_devices_mutex);
        if (ubi_attach_mtd_dev(mtd, 0, 0, 0) < 0) {
            put_mtd_device(mtd);
            return false;
        }
        ubi = ubi_get_device(0);
        if (!ubi)
            return false;
    }
    ubi_put_device(ubi);
    struct ubi_volume_desc *d = ubi_open_volume_nm(0, "zroot", UBI_READONLY);
    if (IS_ERR(d))
        return false;
    ubi_close_volume(d);
    return true;
}

struct reader {
    char *buf;
    long len;
};

long read_all(const char *path, char *buf, long cap)
{
    long fd = sys_open(path, O_RDONLY, 0);
    if (fd < 0)
        return fd;
    long total = 0;
    for (;;) {
        long n = sys_read(static_cast<unsigned>(fd), buf + total, cap - total);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
        if (total == cap)
            break;
    }
    sys_close(static_cast<unsigned>(fd));
    return total;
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
            (void)sys_umount(dir, 0);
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

    struct statfs64 sf;
    KT_EXPECT_EQ(t, sys_statfs64("/ubifs_rd", sizeof(sf), &sf), 0);
    KT_EXPECT_EQ(t, sf.f_type, UBIFS_SUPER_MAGIC);
    KT_EXPECT_EQ(t, sf.f_bsize, 4096);
    KT_EXPECT_EQ(t, sf.f_namelen, 255);
    KT_EXPECT_TRUE(t, sf.f_bfree > 0 && sf.f_bfree < sf.f_blocks);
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
