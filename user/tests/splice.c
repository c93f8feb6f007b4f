/* Moving data without a user copy: sendfile, splice, tee and vmsplice. */
#include <string.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static int read_all(int fd, char *buf, int n)
{
    int got = 0, r;
    while (got < n && (r = read(fd, buf + got, n - got)) > 0)
        got += r;
    return got;
}

int main(void)
{
    tap_plan("splice", 9);
    static const char text[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    int fd = open("/tmp/splice-file", O_CREAT | O_TRUNC | O_RDWR, 0600);
    int ok = fd >= 0 && write(fd, text, 36) == 36;
    int p[2], q[2];
    ok = ok && pipe(p) == 0 && pipe(q) == 0;
    if (!ok) {
        tap_ok(0, "setup");
        return tap_done();
    }
    char buf[64];

    /* sendfile with an offset: the offset moves, the file position not. */
    loff_t off = 10;
    lseek64(fd, 0, SEEK_SET);
    tap_is(sendfile64(p[1], fd, &off, 5), 5, "sendfile_count");
    memset(buf, 0, sizeof(buf));
    tap_ok(read_all(p[0], buf, 5) == 5 && !memcmp(buf, "abcde", 5) && off == 15 &&
               lseek64(fd, 0, SEEK_CUR) == 0,
           "sendfile_offset");

    /* splice file -> pipe -> file. */
    off = 30;
    tap_is(splice(fd, &off, p[1], 0, 6, 0), 6, "splice_file_to_pipe");
    loff_t out = 0;
    tap_is(splice(p[0], 0, fd, &out, 6, 0), 6, "splice_pipe_to_file");
    memset(buf, 0, sizeof(buf));
    tap_ok(pread64(fd, buf, 6, 0) == 6 && !memcmp(buf, "uvwxyz", 6), "splice_round_trip");

    /* tee copies without consuming. */
    write(p[1], "teed", 4);
    tap_is(tee(p[0], q[1], 4, 0), 4, "tee_count");
    memset(buf, 0, sizeof(buf));
    tap_ok(read_all(q[0], buf, 4) == 4 && !memcmp(buf, "teed", 4) &&
               read_all(p[0], buf + 4, 4) == 4 && !memcmp(buf + 4, "teed", 4),
           "tee_leaves_source");

    /* vmsplice: user memory into a pipe. */
    char mem[8] = "vmsplic";
    struct iovec iov = {mem, 7};
    memset(buf, 0, sizeof(buf));
    tap_ok(vmsplice(p[1], &iov, 1, 0) == 7 && read_all(p[0], buf, 7) == 7 &&
               !memcmp(buf, "vmsplic", 7),
           "vmsplice");

    /* Neither end a pipe. */
    errno = 0;
    tap_ok(fails_with(splice(fd, 0, fd, 0, 1, 0), EINVAL), "splice_needs_a_pipe");

    close(fd);
    unlink("/tmp/splice-file");
    return tap_done();
}
