/* poll, select and nanosleep: readiness bits, time-outs that last at least
 * as long as asked, and invalid descriptors. */
#include <string.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

int main(void)
{
    tap_plan("poll", 10);
    int fds[2];
    if (pipe(fds) != 0) {
        tap_ok(0, "pipe");
        return tap_done();
    }

    struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLOUT, 0}};
    long long t0 = now_ms();
    int r = poll(p, 1, 50);
    long long waited = now_ms() - t0;
    tap_ok(r == 0 && p[0].revents == 0, "poll_timeout_nothing_ready");
    tap_ok(waited >= 50, "poll_waits_the_timeout");

    t0 = now_ms();
    tap_ok(poll(p, 1, 0) == 0 && now_ms() - t0 < 50, "poll_zero_timeout_returns");

    write(fds[1], "d", 1);
    p[0].revents = p[1].revents = -1;
    tap_ok(poll(p, 2, 1000) == 2 && (p[0].revents & POLLIN) && (p[1].revents & POLLOUT),
           "poll_ready_bits");

    struct pollfd bad = {1000, POLLIN, 0};
    tap_ok(poll(&bad, 1, 0) == 1 && bad.revents == POLLNVAL, "poll_invalid_descriptor");

    /* select: the time-out, and the sets rewritten with what is ready. */
    char c;
    read(fds[0], &c, 1);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    struct timeval tv = {0, 50000};
    t0 = now_ms();
    r = select(fds[0] + 1, &rd, 0, 0, &tv);
    waited = now_ms() - t0;
    tap_ok(r == 0 && !FD_ISSET(fds[0], &rd) && waited >= 50, "select_timeout");

    write(fds[1], "d", 1);
    FD_ZERO(&rd);
    FD_SET(fds[0], &rd);
    tv.tv_sec = 1;
    tv.tv_usec = 0;
    tap_ok(select(fds[0] + 1, &rd, 0, 0, &tv) == 1 && FD_ISSET(fds[0], &rd), "select_readable");

    /* The write end closed: the read end reports hang-up. */
    close(fds[1]);
    p[0].revents = 0;
    tap_ok(poll(p, 1, 0) == 1 && (p[0].revents & POLLHUP), "poll_hangup");
    close(fds[0]);

    struct timespec ts = {0, 30000000};
    t0 = now_ms();
    tap_ok(nanosleep(&ts, 0) == 0 && now_ms() - t0 >= 30, "nanosleep_sleeps");
    ts.tv_nsec = 1000000000;
    errno = 0;
    tap_ok(fails_with(nanosleep(&ts, 0), EINVAL), "nanosleep_bad_nanoseconds");

    return tap_done();
}
