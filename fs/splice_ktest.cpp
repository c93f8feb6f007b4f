// Cases for splice, tee, vmsplice and sendfile between ramfs files and
// pipes, and for memory-file seals through fcntl, driven through the system
// calls with kernel buffers.
#include <uapi/asm/fcntl.h>
#include <vexlo/fasync.h>
#include <vexlo/fs.h>
#include <vexlo/ktest.h>
#include <vexlo/pipe_fs_i.h>
#include <vexlo/shmem_fs.h>
#include <vexlo/splice.h>
#include <vexlo/string.h>
#include <vexlo/uio.h>

extern "C" {
long sys_mkdir(const char *pathname, int mode);
long sys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags, void *data);
long sys_umount(const char *name, int flags);
}

namespace {

char src[3 * 4096 + 100];
char dst[4 * 4096];

// A ramfs file holding n bytes of a recognisable pattern.
long make_file(const char *name, size_t n)
{
    for (size_t i = 0; i < sizeof(src); i++)
        src[i] = (char)('a' + i % 23);
    long fd = sys_open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && sys_write(fd, src, n) != (long)n) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

KTEST(splice, file_to_pipe_to_file)
{
    sys_mkdir("/spl", 0755);
    KT_EXPECT_EQ(t, sys_mount("none", "/spl", "ramfs", 0, nullptr), 0);
    const size_t n = 2 * 4096 + 50;
    long in = make_file("/spl/in", n);
    KT_EXPECT_TRUE(t, in >= 0);
    long out = sys_open("/spl/out", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int p[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, 0), 0);

    // Zero length succeeds before any descriptor is looked at.
    KT_EXPECT_EQ(t, sys_splice(-1, nullptr, -1, nullptr, 0, 0), 0);
    // From an offset: page-cache pages go into the pipe by reference.
    loff_t off = 100;
    KT_EXPECT_EQ(t, sys_splice(in, &off, p[1], nullptr, 5000, 0), 5000);
    KT_EXPECT_EQ(t, off, 5100);
    KT_EXPECT_EQ(t, sys_lseek(in, 0, SEEK_CUR), (long)n);  // its own position untouched
    struct file *pf = fget(p[0]);
    struct pipe_inode_info *pipe = get_pipe_info(pf);
    KT_EXPECT_EQ(t, pipe->nr_full, 2);
    KT_EXPECT_TRUE(t, pipe->slots[pipe->head].ops == &page_cache_pipe_buf_ops);
    KT_EXPECT_EQ(t, pipe->slots[pipe->head].offset, 100);
    fput(pf);
    // Out of the pipe into the file at its position.
    KT_EXPECT_EQ(t, sys_splice(p[0], nullptr, out, nullptr, 8000, 0), 5000);
    KT_EXPECT_EQ(t, sys_lseek(out, 0, SEEK_CUR), 5000);
    memset(dst, 0, sizeof(dst));
    KT_EXPECT_EQ(t, sys_pread64(out, dst, sizeof(dst), 0), 5000);
    KT_EXPECT_MEMEQ(t, dst, src + 100, 5000);

    // The last page stops at the file size; at or past the end gives 0.
    off = 4096;
    KT_EXPECT_EQ(t, sys_splice(in, &off, p[1], nullptr, 65536, 0), (long)(n - 4096));
    KT_EXPECT_EQ(t, sys_read(p[0], dst, sizeof(dst)), (long)(n - 4096));
    KT_EXPECT_MEMEQ(t, dst, src + 4096, n - 4096);
    off = n;
    KT_EXPECT_EQ(t, sys_splice(in, &off, p[1], nullptr, 10, 0), 0);

    // Errors: offsets with pipes, one pipe twice, no pipe at all, modes.
    int q[2];
    KT_EXPECT_EQ(t, sys_pipe2(q, 0), 0);
    off = 0;
    KT_EXPECT_EQ(t, sys_splice(p[0], &off, q[1], nullptr, 10, 0), -ESPIPE);
    KT_EXPECT_EQ(t, sys_splice(p[0], nullptr, p[1], nullptr, 10, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_splice(in, nullptr, out, nullptr, 10, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_splice(p[1], nullptr, q[1], nullptr, 10, 0), -EBADF);
    KT_EXPECT_EQ(t, sys_splice(in, nullptr, p[1], &off, 10, 0), -ESPIPE);
    // An empty input pipe with a writer and the non-blocking flag.
    KT_EXPECT_EQ(t, sys_splice(p[0], nullptr, q[1], nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN);
    // Pipe to pipe: a whole slot moves, a part is shared.
    KT_EXPECT_EQ(t, sys_write(p[1], src, 300), 300);
    KT_EXPECT_EQ(t, sys_splice(p[0], nullptr, q[1], nullptr, 100, 0), 100);
    KT_EXPECT_EQ(t, sys_splice(p[0], nullptr, q[1], nullptr, 1000, 0), 200);
    KT_EXPECT_EQ(t, sys_read(q[0], dst, sizeof(dst)), 300);
    KT_EXPECT_MEMEQ(t, dst, src, 300);
    const int list1[] = {p[0], p[1], q[0], q[1]};
    for (int fd : list1)
        sys_close(fd);
    sys_close(in);
    sys_close(out);
    KT_EXPECT_EQ(t, sys_umount("/spl", 0), 0);
}

KTEST(splice, tee_duplicates_without_consuming)
{
    int p[2], q[2], r[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, O_NONBLOCK), 0);
    KT_EXPECT_EQ(t, sys_pipe2(q, 0), 0);
    KT_EXPECT_EQ(t, sys_pipe2(r, 0), 0);
    KT_EXPECT_EQ(t, sys_write(p[1], "hello, world", 12), 12);
    KT_EXPECT_EQ(t, sys_tee(p[0], q[1], 5, 0), 5);
    KT_EXPECT_EQ(t, sys_tee(p[0], r[1], 100, 0), 12);
    KT_EXPECT_EQ(t, sys_tee(p[0], p[1], 100, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_tee(p[0], q[1], 0, 0), 0);
    char buf[32] = {};
    KT_EXPECT_EQ(t, sys_read(q[0], buf, sizeof(buf)), 5);
    KT_EXPECT_MEMEQ(t, buf, "hello", 5);
    KT_EXPECT_EQ(t, sys_read(r[0], buf, sizeof(buf)), 12);
    KT_EXPECT_EQ(t, sys_read(p[0], buf, sizeof(buf)), 12);  // still all there
    KT_EXPECT_MEMEQ(t, buf, "hello, world", 12);
    const int list2[] = {p[0], p[1], q[0], q[1], r[0], r[1]};
    for (int fd : list2)
        sys_close(fd);
}

KTEST(splice, vmsplice_limits_and_reads)
{
    int p[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, 0), 0);
    struct iovec iov[2] = {{dst, 0}, {dst, 10}};
    KT_EXPECT_EQ(t, sys_vmsplice(p[1], iov, 1025, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_vmsplice(p[1], iov, 0, 0), 0);
    KT_EXPECT_EQ(t, sys_vmsplice(p[1], iov, 2, 0), 0);  // an empty first segment ends the list
    KT_EXPECT_EQ(t, sys_vmsplice(-1, iov, 2, 0), -EBADF);
    // The read end copies the pipe out into the vector.
    KT_EXPECT_EQ(t, sys_write(p[1], "abcdefghij", 10), 10);
    char a[4] = {}, b[8] = {};
    struct iovec out[2] = {{a, 4}, {b, 8}};
    KT_EXPECT_EQ(t, sys_vmsplice(p[0], out, 2, 0), 10);
    KT_EXPECT_MEMEQ(t, a, "abcd", 4);
    KT_EXPECT_MEMEQ(t, b, "efghij", 6);
    sys_close(p[0]);
    sys_close(p[1]);
}

KTEST(splice, sendfile_between_files)
{
    sys_mkdir("/spl", 0755);
    const size_t n = 3 * 4096 + 100;
    long in = make_file("/spl/sin", n);
    KT_EXPECT_EQ(t, sys_lseek(in, 0, SEEK_SET), 0);
    long out = sys_open("/spl/sout", O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The last page partly beyond the size: exactly the bytes up to it.
    long off = 10;
    KT_EXPECT_EQ(t, sys_sendfile(out, in, &off, 1 << 20), (long)(n - 10));
    KT_EXPECT_EQ(t, off, (long)n);
    KT_EXPECT_EQ(t, sys_lseek(in, 0, SEEK_CUR), 0);
    KT_EXPECT_EQ(t, sys_lseek(out, 0, SEEK_CUR), (long)(n - 10));
    KT_EXPECT_EQ(t, sys_pread64(out, dst, sizeof(dst), 0), (long)(n - 10));
    KT_EXPECT_MEMEQ(t, dst, src + 10, n - 10);
    // Without an offset the input position moves; 64-bit offsets too.
    KT_EXPECT_EQ(t, sys_sendfile(out, in, nullptr, 100), 100);
    KT_EXPECT_EQ(t, sys_lseek(in, 0, SEEK_CUR), 100);
    loff_t off64 = 5;
    KT_EXPECT_EQ(t, sys_sendfile64(out, in, &off64, 7), 7);
    KT_EXPECT_EQ(t, off64, 12);
    // The 32-bit call stops at 0x7fffffff.
    off = 0x7fffffff;
    KT_EXPECT_EQ(t, sys_sendfile(out, in, &off, 10), -EOVERFLOW);
    // Modes: an append-only output, a write-only input, a pipe as input.
    long app = sys_open("/spl/sout", O_WRONLY | O_APPEND, 0);
    KT_EXPECT_EQ(t, sys_sendfile(app, in, nullptr, 10), -EINVAL);
    KT_EXPECT_EQ(t, sys_sendfile(in, app, nullptr, 10), -EBADF);
    int p[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, 0), 0);
    KT_EXPECT_EQ(t, sys_write(p[1], "x", 1), 1);
    KT_EXPECT_EQ(t, sys_sendfile(out, p[0], nullptr, 1), -EINVAL);
    const long list3[] = {(long)p[0], (long)p[1], app, in, out};
    for (long fd : list3)
        sys_close(fd);
}

KTEST(splice, fallback_reader_and_writer)
{
    // A memory file has no splice operations: private copies go in, and the
    // drain writes through the file's own write.
    long fd = sys_memfd_create("spl", 0);
    KT_EXPECT_TRUE(t, fd >= 0);
    for (size_t i = 0; i < sizeof(src); i++)
        src[i] = (char)('A' + i % 19);
    KT_EXPECT_EQ(t, sys_write(fd, src, 6000), 6000);
    int p[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, 0), 0);
    KT_EXPECT_EQ(t, sys_lseek(fd, 1000, SEEK_SET), 1000);
    KT_EXPECT_EQ(t, sys_splice(fd, nullptr, p[1], nullptr, 10000, 0), 5000);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), 6000);
    struct file *pf = fget(p[0]);
    KT_EXPECT_TRUE(t, get_pipe_info(pf)->slots[get_pipe_info(pf)->head].ops == &default_pipe_buf_ops);
    fput(pf);
    KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
    KT_EXPECT_EQ(t, sys_splice(p[0], nullptr, fd, nullptr, 5000, 0), 5000);
    KT_EXPECT_EQ(t, sys_pread64(fd, dst, 5000, 0), 5000);
    KT_EXPECT_MEMEQ(t, dst, src + 1000, 5000);
    sys_close(p[0]);
    sys_close(p[1]);
    sys_close(fd);
}

KTEST(fcntl, memfd_seals)
{
    long fd = sys_memfd_create("sealed", MFD_ALLOW_SEALING);
    KT_EXPECT_TRUE(t, fd >= 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_GET_SEALS, 0), 0);
    KT_EXPECT_EQ(t, sys_write(fd, "abc", 3), 3);
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_GET_SEALS, 0), F_SEAL_WRITE);
    KT_EXPECT_EQ(t, sys_write(fd, "d", 1), -EPERM);
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL), 0);
    KT_EXPECT_EQ(t, sys_fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -EPERM);
    // Without sealing allowed the file starts sealed against more seals;
    // other files have no seals at all.
    long plain = sys_memfd_create("plain", 0);
    KT_EXPECT_EQ(t, sys_fcntl(plain, F_GET_SEALS, 0), F_SEAL_SEAL);
    int p[2];
    KT_EXPECT_EQ(t, sys_pipe2(p, 0), 0);
    KT_EXPECT_EQ(t, sys_fcntl(p[0], F_GET_SEALS, 0), -EINVAL);
    KT_EXPECT_EQ(t, sys_fcntl(p[0], F_ADD_SEALS, F_SEAL_WRITE), -EINVAL);
    const long list4[] = {(long)p[0], (long)p[1], plain, fd};
    for (long f : list4)
        sys_close(f);
}
