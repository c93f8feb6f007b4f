/* Timer files: creation rules (the alarm clocks need CAP_WAKE_ALARM),
 * one-shot, periodic and absolute timers, overruns counted by reads,
 * disarming, cancel-on-set when the wall clock is set, polling and the
 * fdinfo lines. */
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/timerfd.h>
#include <unistd.h>

#include "util.h"

typedef unsigned long long u64;

static int tfd(int clock, int flags) { return syscall(__NR_timerfd_create, clock, flags); }
static int tset(int fd, int flags, long vs, long vns, long is, long ins, struct itimerspec *old)
{
    struct itimerspec t = {{is, ins}, {vs, vns}};
    return syscall(__NR_timerfd_settime, fd, flags, &t, old);
}
static u64 get64(int fd)
{
    u64 v = 0;
    return read(fd, &v, 8) == 8 ? v : ~0ULL;
}

static void need_no_alarm(void *arg)
{
    if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(10);
    if (!fails_with(tfd(CLOCK_REALTIME_ALARM, 0), EPERM) || !fails_with(tfd(CLOCK_BOOTTIME_ALARM, 0), EPERM))
        _exit(11);
    int fd = tfd(CLOCK_MONOTONIC, 0);
    _exit(fd >= 0 ? 0 : 12);
}

static void creation(void)
{
    int ok = fails_with(tfd(CLOCK_MONOTONIC, 0x4), EINVAL) && fails_with(tfd(2, 0), EINVAL) &&
             fails_with(tfd(CLOCK_TAI, 0), EINVAL);
    int a = tfd(CLOCK_BOOTTIME_ALARM, TFD_CLOEXEC);
    ok &= a >= 0 && fcntl(a, F_GETFD) == FD_CLOEXEC && tset(a, 0, 0, 5000000, 0, 0, 0) == 0 && get64(a) == 1;
    close(a);
    ok &= in_child(need_no_alarm, 0) == 0;
    int e = syscall(__NR_eventfd2, 0, 0);
    struct itimerspec t;
    ok &= fails_with(syscall(__NR_timerfd_gettime, e, &t), EINVAL) && fails_with(syscall(__NR_timerfd_gettime, 99, &t), EBADF);
    close(e);
    tap_ok(ok, "create_rules");
}

static void counting(void)
{
    int fd = tfd(CLOCK_MONOTONIC, 0);
    /* 10 ms period read after 35 ms: one expiry and two overruns. */
    int ok = tset(fd, 0, 0, 10000000, 0, 10000000, 0) == 0;
    sleep_ms(35);
    u64 n = get64(fd);
    ok &= n == 3;
    if (n != 3)
        tap_diag("periodic read gave %llu", n);
    char small[4];
    ok &= fails_with(read(fd, small, 4), EINVAL);
    tap_ok(ok, "periodic_overruns_and_short_read");

    /* Disarming returns what was left; an unread expiry leaves nothing. */
    struct itimerspec old;
    ok = tset(fd, 0, 10, 0, 0, 0, 0) == 0 && tset(fd, 0, 0, 0, 0, 0, &old) == 0 && old.it_value.tv_sec == 9 &&
         old.it_interval.tv_sec == 0;
    int nb = tfd(CLOCK_MONOTONIC, TFD_NONBLOCK);
    u64 v;
    ok &= fails_with(read(nb, &v, 8), EAGAIN);
    ok &= tset(nb, 0, 0, 1000000, 0, 0, 0) == 0;
    sleep_ms(5);
    struct pollfd p = {nb, POLLIN, 0};
    ok &= poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
    ok &= syscall(__NR_timerfd_gettime, nb, &old) == 0 && old.it_value.tv_sec == 0 && old.it_value.tv_nsec == 0;
    ok &= get64(nb) == 1 && fails_with(read(nb, &v, 8), EAGAIN);
    tap_ok(ok, "disarm_remaining_and_poll");

    /* Absolute expiry on the monotonic clock; bad settings. */
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long at = now.tv_nsec + 20000000LL;
    ok = tset(fd, TFD_TIMER_ABSTIME, now.tv_sec + at / 1000000000, at % 1000000000, 0, 0, 0) == 0;
    long long t0 = now_ms();
    ok &= get64(fd) == 1 && now_ms() - t0 >= 15;
    ok &= fails_with(tset(fd, 4, 1, 0, 0, 0, 0), EINVAL) && fails_with(tset(fd, 0, -1, 0, 0, 0, 0), EINVAL) &&
          fails_with(tset(fd, 0, 0, 1000000000, 0, 0, 0), EINVAL) &&
          fails_with(syscall(__NR_timerfd_settime, fd, 0, (void *)4, 0), EFAULT);
    tap_ok(ok, "absolute_and_bad_settings");

    /* The fdinfo lines. */
    ok = tset(nb, TFD_TIMER_ABSTIME, 1000, 0, 2, 500, 0) == 0;
    char path[64], text[512];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", nb);
    int in = open(path, O_RDONLY);
    int len = in >= 0 ? read(in, text, sizeof(text) - 1) : 0;
    close(in);
    text[len > 0 ? len : 0] = 0;
    ok &= strstr(text, "clockid: 1\nticks: 0\nsettime flags: 01\nit_value: (") != 0 &&
          strstr(text, "it_interval: (2, 500)\n") != 0;
    if (!ok)
        tap_diag("%s", text);
    tap_ok(ok, "fdinfo");
    close(nb);
    close(fd);
}

static void cancel_on_set(void)
{
    struct timespec real;
    clock_gettime(CLOCK_REALTIME, &real);
    int c = tfd(CLOCK_REALTIME, TFD_NONBLOCK), plain = tfd(CLOCK_REALTIME, TFD_NONBLOCK),
        mono = tfd(CLOCK_MONOTONIC, TFD_NONBLOCK);
    int ok = tset(c, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, real.tv_sec + 100, 0, 0, 0, 0) == 0 &&
             tset(plain, TFD_TIMER_CANCEL_ON_SET, 100, 0, 0, 0, 0) == 0 &&
             tset(mono, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, 100000, 0, 0, 0, 0) == 0;
    real.tv_sec += 5;
    ok &= syscall(__NR_clock_settime, CLOCK_REALTIME, &real) == 0;
    u64 v;
    struct pollfd p = {c, POLLIN, 0};
    ok &= poll(&p, 1, 0) == 1;
    ok &= fails_with(read(c, &v, 8), ECANCELED) && fails_with(read(c, &v, 8), EAGAIN);
    ok &= fails_with(read(plain, &v, 8), EAGAIN) && fails_with(read(mono, &v, 8), EAGAIN);
    tap_ok(ok, "cancel_on_set");
    close(c);
    close(plain);
    close(mono);
}

int main(void)
{
    tap_plan("timerfd", 6);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    creation();
    counting();
    cancel_on_set();
    return tap_done();
}
