// The unpacker on archives made on the host: the unpacked tree against the
// archive's listing, and the archives it must refuse.
#include <vexlo/fs.h>
#include <vexlo/initramfs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>
#include "initramfs_cases.h"

namespace {

// The unpacker works in place, so each case hands it a copy.
char *unpack_copy(const unsigned char *data, unsigned long len)
{
    char *buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
    memcpy(buf, data, len);
    char *msg = unpack_to_rootfs(buf, len);
    kfree(buf);
    return msg;
}

}  // namespace

KTEST(initramfs, tree_matches_listing)
{
    char *msg = unpack_copy(ktest_initramfs_archive, ktest_initramfs_archive_len);
    KT_EXPECT_TRUE(t, msg == nullptr);
    static char buf[10000];
    for (int i = 0; i < ktest_initramfs_listing_len; i++) {
        const struct initramfs_entry *e = &ktest_initramfs_listing[i];
        t->name = e->name;  // diagnostics name the entry
        struct kstat st;
        KT_EXPECT_EQ(t, vfs_lstat(e->name, &st), 0);
        KT_EXPECT_EQ(t, st.mode, e->mode);
        KT_EXPECT_EQ(t, st.uid, e->uid);
        KT_EXPECT_EQ(t, st.gid, e->gid);
        KT_EXPECT_EQ(t, st.nlink, e->nlink);
        KT_EXPECT_EQ(t, st.mtime.tv_sec, e->mtime);
        KT_EXPECT_EQ(t, st.rdev, MKDEV(e->rdev_major, e->rdev_minor));
        if (S_ISLNK(e->mode)) {
            KT_EXPECT_EQ(t, st.size, e->size);
            KT_EXPECT_EQ(t, sys_readlink(e->name, buf, sizeof(buf)), e->size);
            KT_EXPECT_MEMEQ(t, buf, e->data, e->size);
        } else if (S_ISREG(e->mode)) {
            KT_EXPECT_EQ(t, st.size, e->size);
            long fd = sys_open(e->name, O_RDONLY, 0);
            KT_EXPECT_EQ(t, sys_read(fd, buf, sizeof(buf)), e->size);
            KT_EXPECT_MEMEQ(t, buf, e->data, e->size);
            sys_close(fd);
        }
    }
    t->name = "tree_matches_listing";
    struct kstat a, b;
    KT_EXPECT_EQ(t, vfs_lstat("ia/h1", &a), 0);
    KT_EXPECT_EQ(t, vfs_lstat("ia/h3", &b), 0);
    KT_EXPECT_EQ(t, a.ino, b.ino);  // one file under three names
}

KTEST(initramfs, refused_archives)
{
    static const struct {
        const unsigned char *data;
        const unsigned long *len;
        const char *message;
    } cases[] = {
        {ktest_initramfs_crc, &ktest_initramfs_crc_len, "no cpio magic"},
        {ktest_initramfs_odc, &ktest_initramfs_odc_len, "incorrect cpio method used: use -H newc option"},
        {ktest_initramfs_misaligned, &ktest_initramfs_misaligned_len, "junk in compressed archive"},
        {ktest_initramfs_misaligned_plain, &ktest_initramfs_misaligned_plain_len, "broken padding"},
    };
    for (const auto &c : cases) {
        char *msg = unpack_copy(c.data, *c.len);
        KT_EXPECT_STREQ(t, msg, c.message);
    }
}

KTEST(vfs_bench, unpack_1mb_archive)
{
    char *buf = static_cast<char *>(kmalloc(ktest_initramfs_bench_len, GFP_KERNEL));
    memcpy(buf, ktest_initramfs_bench, ktest_initramfs_bench_len);
    unsigned long start = kbench_now();
    char *msg = unpack_to_rootfs(buf, ktest_initramfs_bench_len);
    kbench_report("unpack 1 MB archive (xz)", start, 1);
    kfree(buf);
    KT_EXPECT_TRUE(t, msg == nullptr);
    struct kstat st;
    KT_EXPECT_EQ(t, vfs_stat("bench-archive/f63", &st), 0);
    KT_EXPECT_EQ(t, st.size, 16384);
}
