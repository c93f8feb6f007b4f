/* Pipes: atomic writes of up to 4096 bytes, end of file, EPIPE and SIGPIPE,
 * FIONREAD, and the flags of pipe2. */
#include <string.h>
#include <sys/ioctl.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

#define BLOCK 4096
#define BLOCKS 16

static int wfd;

static void writer(void *arg)
{
    static char buf[BLOCK];
    memset(buf, *(char *)arg, sizeof(buf));
    for (int i = 0; i < BLOCKS; i++)
        if (write(wfd, buf, BLOCK) != BLOCK)
            _exit(1);
}

static void write_to_closed_pipe(void *arg)
{
    write(wfd, "x", 1);
    _exit(2); /* not reached: SIGPIPE kills first */
}

int main(void)
{
    tap_plan("pipe", 10);
    int fds[2];

    /* Two writers of 4096-byte blocks: every block arrives whole. */
    static char all[2 * BLOCKS * BLOCK];
    int whole = 0;
    if (pipe(fds) == 0) {
        wfd = fds[1];
        pid_t a = fork();
        if (a == 0) {
            close(fds[0]);
            writer("a");
            _exit(0);
        }
        pid_t b = fork();
        if (b == 0) {
            close(fds[0]);
            writer("b");
            _exit(0);
        }
        close(fds[1]);
        size_t got = 0;
        ssize_t n;
        while (got < sizeof(all) && (n = read(fds[0], all + got, sizeof(all) - got)) > 0)
            got += n;
        whole = got == sizeof(all);
        for (size_t off = 0; whole && off < got; off += BLOCK)
            for (size_t i = 1; i < BLOCK; i++)
                if (all[off + i] != all[off]) {
                    whole = 0;
                    break;
                }
        int st;
        wait4(a, &st, 0, 0);
        wait4(b, &st, 0, 0);
        /* Both writers gone: end of file. */
        char c;
        tap_is(read(fds[0], &c, 1), 0, "eof_after_writers_close");
        close(fds[0]);
    } else {
        tap_ok(0, "eof_after_writers_close");
    }
    tap_ok(whole, "atomic_4096_byte_writes");

    /* FIONREAD counts what is buffered. */
    if (pipe(fds) == 0) {
        int avail = -1;
        write(fds[1], "0123456789", 10);
        tap_ok(ioctl(fds[0], FIONREAD, &avail) == 0 && avail == 10, "fionread");
        /* No reader left: EPIPE with SIGPIPE ignored, death by SIGPIPE
         * otherwise. */
        close(fds[0]);
        signal(SIGPIPE, SIG_IGN);
        errno = 0;
        tap_ok(fails_with(write(fds[1], "x", 1), EPIPE), "epipe_without_reader");
        signal(SIGPIPE, SIG_DFL);
        wfd = fds[1];
        tap_is(in_child(write_to_closed_pipe, 0), KILLED_BY(SIGPIPE), "sigpipe_kills_writer");
        close(fds[1]);
    } else {
        tap_ok(0, "fionread");
        tap_ok(0, "epipe_without_reader");
        tap_ok(0, "sigpipe_kills_writer");
    }

    /* pipe2's flags: non-blocking ends and close-on-exec. */
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        char c;
        errno = 0;
        tap_ok(fails_with(read(fds[0], &c, 1), EAGAIN), "nonblocking_empty_read");
        tap_ok(fcntl(fds[0], F_GETFD) == FD_CLOEXEC && fcntl(fds[1], F_GETFD) == FD_CLOEXEC,
               "pipe2_cloexec");
        tap_ok((fcntl(fds[1], F_GETFL) & O_NONBLOCK) != 0, "pipe2_nonblock_flag");
        /* A full pipe takes part of a large non-blocking write, then none. */
        static char big[256 * 1024];
        ssize_t n = write(fds[1], big, sizeof(big));
        tap_ok(n >= BLOCK && n < (ssize_t)sizeof(big), "full_pipe_partial_write");
        errno = 0;
        tap_ok(fails_with(write(fds[1], big, BLOCK), EAGAIN), "full_pipe_eagain");
        close(fds[0]);
        close(fds[1]);
    } else {
        for (int i = 0; i < 5; i++)
            tap_ok(0, "pipe2_%d", i);
    }
    return tap_done();
}
