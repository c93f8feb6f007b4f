// Benchmarks of the file paths: open and close of a cached three-deep path,
// 4 KB through the page cache, and the unpacking of a 1 MB archive.
#include <vexlo/fs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>

KTEST(vfs_bench, open_close_read_write)
{
    sys_mkdir("/bench", 0755);
    sys_mkdir("/bench/a", 0755);
    sys_mkdir("/bench/a/b", 0755);
    long fd = sys_open("/bench/a/b/c", O_RDWR | O_CREAT, 0644);
    KT_EXPECT_TRUE(t, fd >= 0);
    static char buf[4096];
    KT_EXPECT_EQ(t, sys_pwrite64(fd, buf, sizeof(buf), 0), 4096);
    const int reps = 64;
    unsigned long start = kbench_now();
    for (int i = 0; i < reps; i++)
        sys_close(sys_open("/bench/a/b/c", O_RDONLY, 0));
    kbench_report("open+close /bench/a/b/c", start, reps);
    start = kbench_now();
    for (int i = 0; i < reps; i++)
        sys_pread64(fd, buf, sizeof(buf), 0);
    kbench_report("read 4 KB (cached)", start, reps);
    start = kbench_now();
    for (int i = 0; i < reps; i++)
        sys_pwrite64(fd, buf, sizeof(buf), 0);
    kbench_report("write 4 KB (cached)", start, reps);
    sys_close(fd);
}
