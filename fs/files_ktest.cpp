// Cases for pipes, fcntl, the stat records, time stamps, directory reading
// and the generic ioctls, driven through the system calls with kernel
// buffers.
#include <uapi/asm/dirent.h>
#include <uapi/asm/ioctls.h>
#include <vexlo/cdev.h>
#include <vexlo/fasync.h>
#include <vexlo/fdtable.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/sched/signal.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/poll.h>
#include <vexlo/sched.h>
#include <vexlo/seq_file.h>
#include <vexlo/string.h>

namespace {

int pipe_pair(int *fd, int flags)
{
    return (int)sys_pipe2(fd, flags);
}

long fionread(int fd)
{
    int n = -1;
    long r = sys_ioctl(fd, FIONREAD, (unsigned long)&n);
    return r ? r : n;
}

char big[70000];

}  // namespace

KTEST(pipe, writes_merge_and_fionread_counts)
{
    int fd[2];
    KT_EXPECT_EQ(t, pipe_pair(fd, O_NONBLOCK), 0);
    memset(big, 'a', sizeof(big));
    // 200 then 100 bytes share one slot; a 4096-byte write takes a fresh one.
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 200), 200);
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 100), 100);
    KT_EXPECT_EQ(t, fionread(fd[0]), 300);
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 4096), 4096);
    struct file *f = fget(fd[0]);
    struct pipe_inode_info *pipe = get_pipe_info(f);
    KT_EXPECT_EQ(t, pipe->nr_full, 2);
    // 5000 bytes: the 904 beyond a page do not fit the full newest slot.
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 5000), 5000);
    KT_EXPECT_EQ(t, pipe->nr_full, 4);
    KT_EXPECT_EQ(t, pipe->slots[pipe_slot(pipe, pipe->head + 2)].len, 4096);
    KT_EXPECT_EQ(t, pipe->slots[pipe_slot(pipe, pipe->head + 3)].len, 904);
    fput(f);
    KT_EXPECT_EQ(t, fionread(fd[0]), 9396);
    KT_EXPECT_EQ(t, sys_read(fd[0], big, sizeof(big)), 9396);
    KT_EXPECT_EQ(t, sys_read(fd[0], big, 10), -EAGAIN);
    KT_EXPECT_EQ(t, sys_ioctl(fd[0], 0x1234, 0), -ENOTTY);
    sys_close(fd[0]);
    sys_close(fd[1]);
}

KTEST(pipe, full_ring_is_atomic_and_nonblocking)
{
    int fd[2];
    KT_EXPECT_EQ(t, pipe_pair(fd, O_NONBLOCK), 0);
    // 15 full pages and one byte: a 4096-byte write cannot be split, a
    // smaller one fills the last slot.
    for (int i = 0; i < 15; i++)
        KT_EXPECT_EQ(t, sys_write(fd[1], big, 4096), 4096);
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 1), 1);
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 4096), -EAGAIN);
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 4095), 4095);
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 1), -EAGAIN);
    KT_EXPECT_EQ(t, fionread(fd[0]), 65536);
    // Growing the ring makes room; shrinking below the data held is refused.
    KT_EXPECT_EQ(t, sys_fcntl(fd[1], F_SETPIPE_SZ, 4096), -EBUSY);
    KT_EXPECT_EQ(t, sys_fcntl(fd[1], F_SETPIPE_SZ, 65537), 131072);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETPIPE_SZ, 0), 131072);
    KT_EXPECT_EQ(t, sys_write(fd[1], big, 4096), 4096);
    KT_EXPECT_EQ(t, sys_read(fd[0], big, sizeof(big)), 65536 + 4096);
    static const struct {
        unsigned long arg;
        long expect;
    } sizes[] = {{1, 4096}, {4097, 8192}, {65537, 131072}, {0, -EINVAL}, {0xffffffffUL, -EINVAL}};
    for (auto &c : sizes)
        KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETPIPE_SZ, c.arg), c.expect);
    sys_close(fd[0]);
    sys_close(fd[1]);
}

KTEST(pipe, closed_ends_give_eof_and_epipe)
{
    int fd[2];
    KT_EXPECT_EQ(t, pipe_pair(fd, 0), 0);
    KT_EXPECT_EQ(t, sys_write(fd[1], "tail", 4), 4);
    sys_close(fd[1]);
    char buf[8];
    KT_EXPECT_EQ(t, sys_read(fd[0], buf, sizeof(buf)), 4);
    KT_EXPECT_EQ(t, sys_read(fd[0], buf, sizeof(buf)), 0);
    sys_close(fd[0]);

    KT_EXPECT_EQ(t, pipe_pair(fd, 0), 0);
    sys_close(fd[0]);
    // Blocked, so the signal stays pending for us to see even though this
    // task would otherwise ignore it.
    sigset_t old = current->blocked;
    sigaddset(&current->blocked, SIGPIPE);
    KT_EXPECT_EQ(t, sys_write(fd[1], "x", 1), -EPIPE);
    KT_EXPECT_TRUE(t, sigismember(&current->pending.signal, SIGPIPE));
    flush_signals(current);
    current->blocked = old;
    sys_close(fd[1]);
    KT_EXPECT_EQ(t, pipe_pair(fd, O_RDWR), -EINVAL);
}

KTEST(pipe, packet_mode_reads_one_packet)
{
    int fd[2];
    KT_EXPECT_EQ(t, pipe_pair(fd, O_DIRECT | O_NONBLOCK), 0);
    KT_EXPECT_EQ(t, sys_write(fd[1], "first", 5), 5);
    KT_EXPECT_EQ(t, sys_write(fd[1], "second", 6), 6);
    char buf[16] = {};
    KT_EXPECT_EQ(t, sys_read(fd[0], buf, 3), 3);  // rest of the packet dropped
    KT_EXPECT_EQ(t, sys_read(fd[0], buf, sizeof(buf)), 6);
    KT_EXPECT_MEMEQ(t, buf, "second", 6);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETFL, 0), O_RDONLY | O_NONBLOCK);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETFL, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETFL, 0), O_RDONLY);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETSIG, 129), -EINVAL);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETSIG, 128), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETSIG, 0), 128);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETFD, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETFD, FD_CLOEXEC), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_GETFD, 0), FD_CLOEXEC);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], 5, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_fcntl64(fd[0], F_GETLK64 - 100, 0), -EINVAL);
    // FASYNC through F_SETFL subscribes the pipe's reader list.
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETFL, FASYNC), 0);
    struct file *f = fget(fd[0]);
    KT_EXPECT_TRUE(t, f->f_flags & FASYNC);
    KT_EXPECT_TRUE(t, get_pipe_info(f)->async_readers != nullptr);
    KT_EXPECT_EQ(t, fasync_helper(fd[0], f, 1, &get_pipe_info(f)->async_readers), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd[0], F_SETFL, 0), 0);
    KT_EXPECT_TRUE(t, get_pipe_info(f)->async_readers == nullptr);
    KT_EXPECT_EQ(t, fasync_helper(fd[0], f, 0, &get_pipe_info(f)->async_readers), 0);
    fput(f);
    sys_close(fd[0]);
    sys_close(fd[1]);
}

KTEST(stat, records_and_device_encodings)
{
    sys_mkdir("/stattest", 0755);
    long fd = sys_open("/stattest/f", O_RDWR | O_CREAT | O_TRUNC, 0640);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_write(fd, big, 5000), 5000);
    struct stat64 st;
    memset(&st, 0xff, sizeof(st));
    KT_EXPECT_EQ(t, sys_fstat64(fd, &st), 0);
    KT_EXPECT_EQ(t, st.st_size, 5000);
    KT_EXPECT_EQ(t, st.st_mode, S_IFREG | 0640);
    KT_EXPECT_EQ(t, st.st_nlink, 1);
    KT_EXPECT_EQ(t, st.st_blksize, 4096);
    KT_EXPECT_EQ(t, st.st_pad0[0] | st.st_pad1[0] | st.st_pad2, 0);
    sys_close(fd);

    // Major 300 and minor 0x12345 need the new encoding; the old record refuses.
    KT_EXPECT_EQ(t, sys_mknod("/stattest/c", S_IFCHR | 0600, new_encode_dev(MKDEV(300, 0x12345))), 0);
    KT_EXPECT_EQ(t, sys_stat64("/stattest/c", &st), 0);
    KT_EXPECT_EQ(t, st.st_rdev, 0x12312c45);
    struct stat old;
    KT_EXPECT_EQ(t, sys_newstat("/stattest/c", &old), -EOVERFLOW);
    KT_EXPECT_EQ(t, sys_mknod("/stattest/d", S_IFCHR | 0600, new_encode_dev(MKDEV(4, 64))), 0);
    KT_EXPECT_EQ(t, sys_newstat("/stattest/d", &old), 0);
    KT_EXPECT_EQ(t, old.st_rdev, 0x0440);
    KT_EXPECT_EQ(t, sys_fstatat64(AT_FDCWD, "/stattest/d", &st, 0x200), -EINVAL);
    KT_EXPECT_EQ(t, sys_lstat64("/stattest/none", &st), -ENOENT);

    struct statfs64 sf;
    KT_EXPECT_EQ(t, sys_statfs64("/stattest", 88, &sf), -EINVAL);
    KT_EXPECT_EQ(t, sys_statfs64("/stattest", sizeof(sf), &sf), 0);
    KT_EXPECT_EQ(t, sf.f_bsize, 4096);
    KT_EXPECT_TRUE(t, sf.f_flags & 0x20);  // ST_VALID
    char buf[8];
    KT_EXPECT_EQ(t, sys_readlink("/stattest/f", buf, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_readlink("/stattest/f", buf, sizeof(buf)), -EINVAL);
}

KTEST(stat, utimensat_markers)
{
    sys_mkdir("/stattest", 0755);
    long fd = sys_open("/stattest/t", O_RDWR | O_CREAT, 0644);
    sys_close(fd);
    struct timespec ts[2] = {{1000, 5}, {2000, 7}};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/stattest/t", ts, 0), 0);
    struct stat64 st;
    sys_stat64("/stattest/t", &st);
    KT_EXPECT_EQ(t, st.st_atime, 1000);
    KT_EXPECT_EQ(t, st.st_atime_nsec, 5);
    KT_EXPECT_EQ(t, st.st_mtime, 2000);
    // Leave the access time, set the modification time to now.
    struct timespec omit_now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/stattest/t", omit_now, 0), 0);
    sys_stat64("/stattest/t", &st);
    KT_EXPECT_EQ(t, st.st_atime, 1000);
    KT_EXPECT_TRUE(t, st.st_mtime != 2000);
    struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/stattest/missing", omit, 0), 0);
    struct timespec bad[2] = {{0, 1000000000}, {0, 0}};
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/stattest/t", bad, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, "/stattest/t", ts, 0x400), -EINVAL);
}

KTEST(readdir, getdents64_records_and_continuation)
{
    sys_mkdir("/dirtest", 0755);
    const char *names[] = {"a", "abcd", "abcde"};
    for (const char *n : names)
        sys_close(sys_open(strcat(strcpy(big, "/dirtest/"), n), O_CREAT | O_WRONLY, 0644));
    long fd = sys_open("/dirtest", O_RDONLY | O_DIRECTORY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    static char buf[512] __aligned(8);
    KT_EXPECT_EQ(t, sys_getdents64(fd, buf, 20), -EINVAL);
    // "." and ".." take 24 bytes each: room for exactly two records.
    long n = sys_getdents64(fd, buf, 48 + 23);
    KT_EXPECT_EQ(t, n, 48);
    auto *d = reinterpret_cast<struct dirent64 *>(buf);
    KT_EXPECT_STREQ(t, d->d_name, ".");
    KT_EXPECT_EQ(t, d->d_type, DT_DIR);
    n = sys_getdents64(fd, buf, sizeof(buf));
    KT_EXPECT_EQ(t, n, 24 + 24 + 32);
    int seen = 0;
    for (long off = 0; off < n;) {
        d = reinterpret_cast<struct dirent64 *>(buf + off);
        for (int i = 0; i < 3; i++)
            if (!strcmp(d->d_name, names[i])) {
                seen |= 1 << i;
                KT_EXPECT_EQ(t, d->d_reclen, DIRENT64_RECLEN(strlen(names[i])));
                KT_EXPECT_EQ(t, d->d_type, DT_REG);
            }
        off += d->d_reclen;
    }
    KT_EXPECT_EQ(t, seen, 7);
    KT_EXPECT_EQ(t, sys_getdents64(fd, buf, sizeof(buf)), 0);
    // The 32-bit records: 1- and 4-character names 16 bytes, 5 characters 20.
    sys_lseek(fd, 0, 0);
    n = sys_getdents(fd, buf, sizeof(buf));
    KT_EXPECT_EQ(t, n, 16 + 16 + 16 + 16 + 20);
    sys_close(fd);
    long f = sys_open("/dirtest/a", O_RDONLY, 0);
    KT_EXPECT_EQ(t, sys_getdents64(f, buf, sizeof(buf)), -ENOTDIR);
    int on = 1;
    KT_EXPECT_EQ(t, sys_ioctl(f, FIONBIO, (unsigned long)&on), 0);
    KT_EXPECT_EQ(t, sys_fcntl(f, F_GETFL, 0) & O_NONBLOCK, O_NONBLOCK);
    KT_EXPECT_EQ(t, sys_ioctl(f, FIOCLEX, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(f, F_GETFD, 0), 1);
    int v = -1;
    KT_EXPECT_EQ(t, sys_ioctl(f, FIONREAD, (unsigned long)&v), 0);
    KT_EXPECT_EQ(t, v, 0);
    KT_EXPECT_EQ(t, sys_ioctl(f, 0x20000002, (unsigned long)&v), 0);  // FIGETBSZ
    KT_EXPECT_EQ(t, v, 4096);
    KT_EXPECT_EQ(t, sys_ioctl(f, 0x1234, 0), -ENOTTY);
    sys_close(f);
}

namespace {

// 300 records of 40 bytes each (12000 bytes, three pages) and one record of
// 5000 bytes that must grow the buffer.
void *rec_start(struct seq_file *m, loff_t *pos) { return *pos < 301 ? (void *)(long)(*pos + 1) : nullptr; }
void *rec_next(struct seq_file *m, void *v, loff_t *pos)
{
    ++*pos;
    return rec_start(m, pos);
}
void rec_stop(struct seq_file *m, void *v) {}
int rec_show(struct seq_file *m, void *v)
{
    long i = (long)v - 1;
    if (i == 150) {
        for (int k = 0; k < 5000; k++)
            seq_putc(m, 'x');
        return 0;
    }
    return seq_printf(m, "record %04ld ...........................\n", i);
}
const struct seq_operations rec_ops = {rec_start, rec_stop, rec_next, rec_show};

char seq_whole[20000], seq_bytes[20000];

}  // namespace

KTEST(seq_file, reads_whole_records_and_seeks)
{
    static struct file f;
    memset(&f, 0, sizeof(f));
    KT_EXPECT_EQ(t, seq_open(&f, &rec_ops), 0);
    loff_t pos = 0;
    long total = 0, n;
    while ((n = seq_read(&f, seq_whole + total, 3000, &pos)) > 0)
        total += n;
    KT_EXPECT_EQ(t, total, 300 * 40 + 5000);
    KT_EXPECT_EQ(t, static_cast<struct seq_file *>(f.private_data)->size, 8192);
    KT_EXPECT_MEMEQ(t, seq_whole, "record 0000 ", 12);
    KT_EXPECT_MEMEQ(t, seq_whole + 150 * 40, "xxxx", 4);
    KT_EXPECT_MEMEQ(t, seq_whole + 150 * 40 + 5000, "record 0151 ", 12);
    // Byte by byte gives the same text.
    pos = 0;
    KT_EXPECT_EQ(t, seq_lseek(&f, 0, 0), 0);
    for (long i = 0; i < 200; i++)
        KT_EXPECT_EQ(t, seq_read(&f, seq_bytes + i, 1, &pos), 1);
    KT_EXPECT_MEMEQ(t, seq_bytes, seq_whole, 200);
    // A seek into the middle of a record returns its rest first.
    f.f_pos = 0;
    KT_EXPECT_EQ(t, seq_lseek(&f, 9 * 40 + 7, 0), 9 * 40 + 7);
    pos = f.f_pos;
    KT_EXPECT_EQ(t, seq_read(&f, seq_bytes, 12, &pos), 12);
    KT_EXPECT_MEMEQ(t, seq_bytes, seq_whole + 9 * 40 + 7, 12);
    KT_EXPECT_EQ(t, seq_lseek(&f, 0, 2), -EINVAL);
    seq_release(nullptr, &f);
}

KTEST(seq_file, output_helpers)
{
    static char buf[16];
    struct seq_file m = {};
    m.buf = buf;
    m.size = 8;
    KT_EXPECT_EQ(t, seq_escape(&m, "a b", " "), 0);
    KT_EXPECT_EQ(t, m.count, 6);
    KT_EXPECT_MEMEQ(t, buf, "a\\040b", 6);
    m.count = 0;
    KT_EXPECT_EQ(t, seq_put_decimal_ll(&m, ' ', -5), 0);
    KT_EXPECT_EQ(t, m.count, 3);
    KT_EXPECT_MEMEQ(t, buf, " -5", 3);
    m.count = 0;
    KT_EXPECT_EQ(t, seq_puts(&m, "12345678"), -1);  // one byte must remain
    KT_EXPECT_EQ(t, m.count, 8);
    m.count = 0;
    KT_EXPECT_EQ(t, seq_puts(&m, "1234567"), 0);
}

namespace {

int chr_opens;
int chr_open(struct inode *inode, struct file *filp)
{
    chr_opens++;
    return 0;
}
ssize_t chr_read(struct file *filp, char *buf, size_t n, loff_t *pos)
{
    buf[0] = 'c';
    return 1;
}
const struct file_operations chr_fops = {.read = chr_read, .open = chr_open};

}  // namespace

KTEST(chrdev, ranges_and_dynamic_majors)
{
    u32 d[3];
    for (auto &dev : d)
        KT_EXPECT_EQ(t, alloc_chrdev_region(&dev, 0, 4, "dyn"), 0);
    KT_EXPECT_EQ(t, MAJOR(d[1]), MAJOR(d[0]) - 1);
    KT_EXPECT_EQ(t, MAJOR(d[2]), MAJOR(d[0]) - 2);
    for (auto dev : d)
        unregister_chrdev_region(dev, 4);
    // Overlaps within one major are refused; neighbours are fine.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(60, 0), 10, "low"), 0);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(60, 5), 10, "mid"), -EBUSY);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(60, 10), 10, "high"), 0);
    unregister_chrdev_region(MKDEV(60, 0), 10);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(60, 0), 100, "wide"), -EBUSY);
    // A range across a major boundary is two ranges; a collision in the
    // second undoes the first.
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(61, 0), 1, "busy"), 0);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(60, MINORMASK - 1), 3, "across"), -EBUSY);
    KT_EXPECT_EQ(t, register_chrdev_region(MKDEV(60, MINORMASK - 1), 2, "again"), 0);
    unregister_chrdev_region(MKDEV(60, MINORMASK - 1), 2);
    unregister_chrdev_region(MKDEV(61, 0), 1);
    unregister_chrdev_region(MKDEV(60, 10), 10);
}

KTEST(chrdev, open_dispatches_to_the_driver)
{
    sys_mkdir("/chrtest", 0755);
    KT_EXPECT_EQ(t, sys_mknod("/chrtest/dev", S_IFCHR | 0600, new_encode_dev(MKDEV(62, 3))), 0);
    KT_EXPECT_EQ(t, sys_open("/chrtest/dev", O_RDONLY, 0), -ENXIO);
    int major = __register_chrdev(62, 0, 8, "kt", &chr_fops);
    KT_EXPECT_EQ(t, major, 0);
    chr_opens = 0;
    long fd = sys_open("/chrtest/dev", O_RDONLY, 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    char c = 0;
    KT_EXPECT_EQ(t, sys_read(fd, &c, 1), 1);
    KT_EXPECT_EQ(t, c, 'c');
    long fd2 = sys_open("/chrtest/dev", O_RDONLY, 0);
    KT_EXPECT_EQ(t, chr_opens, 2);
    sys_close(fd);
    sys_close(fd2);
    __unregister_chrdev(62, 0, 8, "kt");
    KT_EXPECT_EQ(t, sys_open("/chrtest/dev", O_RDONLY, 0), -ENXIO);
}

KTEST(pipe, fifo_open_modes)
{
    sys_mkdir("/fifotest", 0755);
    KT_EXPECT_EQ(t, sys_mknod("/fifotest/f", S_IFIFO | 0600, 0), 0);
    // No reader: a non-blocking write open fails; read-write never waits.
    KT_EXPECT_EQ(t, sys_open("/fifotest/f", O_WRONLY | O_NONBLOCK, 0), -ENXIO);
    long r = sys_open("/fifotest/f", O_RDONLY | O_NONBLOCK, 0);
    KT_EXPECT_TRUE(t, r >= 0);
    long w = sys_open("/fifotest/f", O_WRONLY | O_NONBLOCK, 0);
    KT_EXPECT_TRUE(t, w >= 0);
    KT_EXPECT_EQ(t, sys_write(w, "fifo", 4), 4);
    char buf[8];
    KT_EXPECT_EQ(t, sys_read(r, buf, sizeof(buf)), 4);
    long rw = sys_open("/fifotest/f", O_RDWR, 0);
    KT_EXPECT_TRUE(t, rw >= 0);
    sys_close(rw);
    sys_close(w);
    sys_close(r);
}

KTEST(poll, pipe_readiness_and_timeouts)
{
    int fd[2];
    KT_EXPECT_EQ(t, pipe_pair(fd, O_NONBLOCK), 0);
    struct pollfd p[3] = {{fd[0], POLLIN, -1}, {fd[1], POLLOUT, -1}, {-1, POLLIN, -1}};
    KT_EXPECT_EQ(t, sys_poll(p, 3, 0), 1);
    KT_EXPECT_EQ(t, p[0].revents, 0);
    KT_EXPECT_EQ(t, p[1].revents, POLLOUT);
    KT_EXPECT_EQ(t, p[2].revents, 0);
    // Nothing to read: a 20 ms wait ends with 0 after the time has passed.
    ktime_t start = ktime_get();
    KT_EXPECT_EQ(t, sys_poll(p, 1, 20), 0);
    KT_EXPECT_TRUE(t, ktime_get() - start >= 20 * NSEC_PER_MSEC);
    sys_write(fd[1], "x", 1);
    KT_EXPECT_EQ(t, sys_poll(p, 1, 1000), 1);
    KT_EXPECT_EQ(t, p[0].revents, POLLIN);  // only the events asked for
    struct pollfd bad = {1000, POLLIN, 0};
    KT_EXPECT_EQ(t, sys_poll(&bad, 1, 0), 1);
    KT_EXPECT_EQ(t, bad.revents, POLLNVAL);
    // select: the read end is ready, a closed descriptor is refused.
    u32 in = 1u << fd[0], out = 0;
    struct timeval tv = {0, 0};
    KT_EXPECT_EQ(t, sys_select(fd[1] + 1, &in, &out, nullptr, &tv), 1);
    KT_EXPECT_EQ(t, in, 1u << fd[0]);
    sys_close(fd[1]);
    // The writer is gone: hang-up for the reader.
    p[0].events = POLLIN;
    KT_EXPECT_EQ(t, sys_poll(p, 1, 0), 1);
    KT_EXPECT_TRUE(t, p[0].revents & POLLHUP);
    in = 1u << fd[1];
    KT_EXPECT_EQ(t, sys_select(fd[1] + 1, &in, nullptr, nullptr, &tv), -EBADF);
    struct timeval wait = {0, 1500};
    in = 0;
    KT_EXPECT_EQ(t, sys_select(0, &in, nullptr, nullptr, &wait), 0);
    sys_close(fd[0]);
}

// A fork's copy of the descriptor table: every installed file is shared
// with a new reference, in both bitmap words of a grown table, with its
// close-on-exec bit; a slot reserved by an open still in progress is not
// open in the copy. Dropping the copy closes exactly its references.
KTEST(fdtable, fork_copy_keeps_installed_files)
{
    int fd[2];
    KT_EXPECT_EQ(t, pipe_pair(fd, 0), 0);
    KT_EXPECT_EQ(t, sys_dup2(fd[0], 33), 33);
    KT_EXPECT_EQ(t, sys_dup2(fd[1], 40), 40);
    set_close_on_exec(40, 1);
    int reserved = get_unused_fd_flags(0);
    KT_EXPECT_TRUE(t, reserved >= 0);
    struct file *rd = fget(fd[0]), *wr = fget(fd[1]);
    long rd_count = file_count(rd), wr_count = file_count(wr);

    int err = 0;
    struct files_struct *copy = dup_fd(current->files, &err);
    KT_EXPECT_TRUE(t, copy != nullptr);
    if (copy) {
        struct fdtable *fdt = copy->fdt;
        KT_EXPECT_TRUE(t, fdt->max_fds >= 64);
        const struct {
            int fd;
            struct file *file;
            bool cloexec;
        } slots[] = {{fd[0], rd, false}, {fd[1], wr, false}, {33, rd, false}, {40, wr, true}};
        for (const auto &s : slots) {
            KT_EXPECT_TRUE(t, fdt->fd[s.fd] == s.file);
            KT_EXPECT_TRUE(t, test_bit(s.fd, fdt->open_fds));
            KT_EXPECT_EQ(t, (bool)test_bit(s.fd, fdt->close_on_exec), s.cloexec);
        }
        KT_EXPECT_TRUE(t, !test_bit(reserved, fdt->open_fds));
        KT_EXPECT_TRUE(t, fdt->fd[reserved] == nullptr);
        KT_EXPECT_EQ(t, file_count(rd), rd_count + 2);
        KT_EXPECT_EQ(t, file_count(wr), wr_count + 2);
        put_files_struct(copy);
        KT_EXPECT_EQ(t, file_count(rd), rd_count);
        KT_EXPECT_EQ(t, file_count(wr), wr_count);
    }
    fput(rd);
    fput(wr);
    put_unused_fd(reserved);
    sys_close(40);
    sys_close(33);
    sys_close(fd[0]);
    sys_close(fd[1]);
}
