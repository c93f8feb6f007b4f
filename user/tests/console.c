/* The console as a terminal: canonical reads with echo, erase and kill,
 * non-canonical reads with VMIN and VTIME, the settings ioctls, and output
 * processing. Input is injected with TIOCSTI, as if it had been typed. */
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <tap.h>
#include <unistd.h>

static void type(int fd, const char *s)
{
    for (; *s; s++)
        ioctl(fd, TIOCSTI, s);
}

int main(void)
{
    tap_plan("console", 12);
    int fd = open("/dev/console", O_RDWR | O_NONBLOCK);
    tap_ok(fd >= 0, "open_console");

    struct termios saved;
    tap_is(ioctl(fd, TCGETS, &saved), 0, "tcgets");
    tap_ok((saved.c_lflag & ICANON) && (saved.c_oflag & (OPOST | ONLCR)) == (OPOST | ONLCR),
           "default_canonical_with_onlcr");

    /* No echo while testing: the console output is the TAP stream. */
    struct termios t = saved;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHOKE | ECHOCTL);
    tap_is(ioctl(fd, TCSETS, &t), 0, "tcsets");

    char buf[64];
    errno = 0;
    tap_ok(read(fd, buf, sizeof(buf)) == -1 && errno == EAGAIN, "canonical_nothing_typed");
    type(fd, "ab\x7f" "c\x15xy\n");
    memset(buf, 0, sizeof(buf));
    tap_is(read(fd, buf, sizeof(buf)), 3, "canonical_line_after_erase_and_kill");
    tap_is_str(buf, "xy\n", "canonical_line_text");

    t.c_lflag &= ~ICANON;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS, &t);
    type(fd, "q\x7f");
    tap_is(read(fd, buf, sizeof(buf)), 2, "raw_erase_is_data");
    tap_is(read(fd, buf, sizeof(buf)), 0, "raw_vmin0_vtime0_returns_at_once");

    /* VMIN 0, VTIME 1: a blocking read waits a tenth of a second at most. */
    fcntl(fd, F_SETFL, 0);
    t.c_cc[VTIME] = 1;
    ioctl(fd, TCSETS, &t);
    tap_is(read(fd, buf, sizeof(buf)), 0, "raw_vtime_times_out");
    /* VMIN 2: the read waits for two bytes, both already there. */
    t.c_cc[VMIN] = 2;
    t.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS, &t);
    type(fd, "12");
    tap_is(read(fd, buf, sizeof(buf)), 2, "raw_vmin2");

    tap_is(ioctl(fd, TCSETS, &saved), 0, "settings_restored");
    close(fd);
    return tap_done();
}
