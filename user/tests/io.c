/* write and read on descriptors, and their failures: bad descriptors and
 * buffers the program has not mapped. */
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <unistd.h>

/* Page 0 is never mapped in a program. */
#define UNMAPPED ((void *)0x100)

static int fails_with(long r, int err)
{
    return r == -1 && errno == err;
}

int main(void)
{
    tap_plan("io", 10);

    static const char msg[] = "utest: # io: a line written with write()\n";
    tap_is(write(1, msg, strlen(msg)), strlen(msg), "write_console_count");
    tap_is(write(1, msg, 0), 0, "write_zero_bytes");

    errno = 0;
    tap_ok(fails_with(write(-1, msg, 1), EBADF), "write_bad_fd");
    errno = 0;
    tap_ok(fails_with(write(1000, msg, 1), EBADF), "write_unopened_fd");

    int fds[2];
    if (pipe(fds) != 0) {
        tap_ok(0, "pipe");
        return tap_done();
    }
    tap_ok(fds[0] >= 0 && fds[1] >= 0 && fds[0] != fds[1], "pipe");

    /* The same bytes come out; a read into an unmapped buffer fails
     * with EFAULT, and so does a write from one. */
    char buf[8] = {0};
    int ok = write(fds[1], "ab", 2) == 2 && read(fds[0], buf, 1) == 1 && buf[0] == 'a';
    tap_ok(ok, "pipe_round_trip");
    errno = 0;
    tap_ok(fails_with(read(fds[0], UNMAPPED, 1), EFAULT), "read_into_unmapped_buffer");
    errno = 0;
    tap_ok(fails_with(write(fds[1], UNMAPPED, 1), EFAULT), "write_from_unmapped_buffer");
    /* The byte the failed read left behind is still there. */
    tap_ok(read(fds[0], buf, 1) == 1 && buf[0] == 'b', "pipe_keeps_unread_byte");

    /* A buffer that runs off its mapping into an unmapped page: the write
     * from it and the read into it fail whole, and the pipe keeps the
     * bytes for a read into good memory. */
    char *area = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ok = area != MAP_FAILED && munmap(area + 4096, 4096) == 0;
    if (ok) {
        char *edge = area + 4096 - 4;
        memcpy(edge, "wxyz", 4);
        errno = 0;
        ok = fails_with(write(fds[1], edge, 8), EFAULT) && write(fds[1], "12345678", 8) == 8;
        errno = 0;
        ok = ok && fails_with(read(fds[0], edge, 8), EFAULT);
        ok = ok && read(fds[0], buf, 8) == 8 && !memcmp(buf, "12345678", 8);
        munmap(area, 4096);
    }
    tap_ok(ok, "pipe_buffer_running_off_its_mapping");

    close(fds[0]);
    close(fds[1]);
    return tap_done();
}
