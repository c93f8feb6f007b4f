/* Benchmark of UBIFS sequential reads on the host-made image of the
 * ubifs_bench test: a 200000-byte LZO file read cold (index, flash, LZO)
 * and again from the page cache, then cold with bulk read, in guest
 * instructions per KiB. */
#include "ubifs_test.h"

#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/vmalloc.h>

using ubifs_test::read_all;

KTEST(ubifs_bench, sequential_read)
{
    if (!ubifs_test::ubi0_attached())
        return;
    /* The blank PEBs UBI found at attach are erased first, as for the
     * writes below: a read queued behind an erasure times the erasure. */
    KT_EXPECT_EQ(t, ubi_flush(0, -1, -1), 0);
    (void)sys_mkdir("/ubifs_bench", 0755);
    long err = sys_mount("ubi0:rootfs", "/ubifs_bench", "ubifs", MS_RDONLY, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    const long cap = 256 * 1024;
    char *buf = static_cast<char *>(vmalloc(cap));
    unsigned long start = kbench_now();
    long n = read_all("/ubifs_bench/dir/big", buf, cap);
    KT_EXPECT_EQ(t, n, 200000);
    kbench_report("UBIFS read (cold), per KiB", start, 200000 / 1024);
    start = kbench_now();
    n = read_all("/ubifs_bench/dir/big", buf, cap);
    KT_EXPECT_EQ(t, n, 200000);
    kbench_report("UBIFS read (cached), per KiB", start, 200000 / 1024);
    /* Cold again with bulk read: runs of data nodes in one flash read. */
    (void)umount_and_settle("/ubifs_bench", 0);
    err = sys_mount("ubi0:rootfs", "/ubifs_bench", "ubifs", MS_RDONLY, const_cast<char *>("bulk_read"));
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        start = kbench_now();
        n = read_all("/ubifs_bench/dir/big", buf, cap);
        KT_EXPECT_EQ(t, n, 200000);
        kbench_report("UBIFS read (cold, bulk read), per KiB", start, 200000 / 1024);
        (void)umount_and_settle("/ubifs_bench", 0);
    }
    vfree(buf);
}

extern "C" {
long sys_write(unsigned int fd, const char *buf, size_t count);
long sys_fsync(unsigned int fd);
long sys_unlink(const char *pathname);
}

/* Sequential write of a 256 KiB file in 4 KiB writes, reading it back
 * cold after a new mount, and an fsync of a small file. The
 * journal-write half runs on the "zroot" volume mounted read-write.
 * UBI's background thread is first made to finish erasing the blank
 * PEBs it found at attach (some 1800 on the bench's flash): each erasure
 * holds the chip, and a write or fsync that queues behind them times the
 * erasures instead of the file system. */
KTEST(ubifs_bench, write_and_fsync)
{
    if (!ubifs_test::ubi0_attached())
        return;
    KT_EXPECT_EQ(t, ubi_flush(0, -1, -1), 0); // every volume, every LEB
    (void)sys_mkdir("/ubifs_wbench", 0755);
    long err = sys_mount("ubi0_1", "/ubifs_wbench", "ubifs", 0, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    constexpr long SZ = 256 * 1024;
    char *buf = static_cast<char *>(vmalloc(SZ));
    for (long i = 0; i < SZ; i++)
        buf[i] = static_cast<char>((i / 512) % 7 ? i * 31 + (i >> 9) : ' ');
    long fd = sys_open("/ubifs_wbench/seq", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KT_EXPECT_TRUE(t, fd >= 0);
    unsigned long start = kbench_now();
    for (long off = 0; fd >= 0 && off < SZ; off += 4096)
        KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf + off, 4096), 4096);
    if (fd >= 0)
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0);
    kbench_report("UBIFS write (sequential, with fsync), per KiB", start, SZ / 1024);
    if (fd >= 0)
        sys_close(static_cast<unsigned>(fd));

    fd = sys_open("/ubifs_wbench/small", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    KT_EXPECT_TRUE(t, fd >= 0);
    if (fd >= 0) {
        KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), buf, 100), 100);
        start = kbench_now();
        KT_EXPECT_EQ(t, sys_fsync(static_cast<unsigned>(fd)), 0);
        kbench_report("UBIFS fsync of a 100-byte file", start, 1);
        sys_close(static_cast<unsigned>(fd));
    }
    (void)umount_and_settle("/ubifs_wbench", 0);
    err = sys_mount("ubi0_1", "/ubifs_wbench", "ubifs", MS_RDONLY, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        start = kbench_now();
        KT_EXPECT_EQ(t, ubifs_test::read_all("/ubifs_wbench/seq", buf, SZ), SZ);
        kbench_report("UBIFS read back (cold), per KiB", start, SZ / 1024);
        (void)umount_and_settle("/ubifs_wbench", 0);
    }
    vfree(buf);
}
