/* Benchmark of UBIFS sequential reads on the host-made image of the
 * ubifs_bench test: a 200000-byte LZO file read cold (index, flash, LZO)
 * and again from the page cache, in guest instructions per KiB. */
#include "ubifs_test.h"

#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/vmalloc.h>

using ubifs_test::read_all;

KTEST(ubifs_bench, sequential_read)
{
    if (!ubifs_test::ubi0_attached())
        return;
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
    vfree(buf);
    (void)sys_umount("/ubifs_bench", 0);
}
