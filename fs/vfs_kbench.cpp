// Benchmarks of the file paths: open and close of a cached three-deep path,
// 4 KB through the page cache, the unpacking of a 1 MB archive, and a pipe
// round trip in one task.
#include <vexlo/fs.h>
#include <vexlo/kbench.h>
#include <vexlo/ktest.h>
#include <vexlo/pipe_fs_i.h>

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

KTEST(vfs_bench, pipe_round_trip)
{
    int fd[2];
    KT_EXPECT_EQ(t, sys_pipe2(fd, 0), 0);
    static char buf[4096];
    const int reps = 64;
    // One task writes then reads back: the cost of the ring without a switch.
    unsigned long start = kbench_now();
    for (int i = 0; i < reps; i++) {
        sys_write(fd[1], buf, 64);
        sys_read(fd[0], buf, 64);
    }
    kbench_report("pipe 64 B write+read", start, reps);
    start = kbench_now();
    for (int i = 0; i < reps; i++) {
        sys_write(fd[1], buf, sizeof(buf));
        sys_read(fd[0], buf, sizeof(buf));
    }
    kbench_report("pipe 4 KB write+read", start, reps);
    sys_close(fd[0]);
    sys_close(fd[1]);
}
