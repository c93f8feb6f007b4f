/* Clocks, sleeps and timers from user space, on the model's virtual time:
 * every clock id with its resolution and errors, setting the wall clock
 * and its permission rule, absolute and relative clock sleeps, POSIX
 * timers with their signals and overrun counts, the interval timers,
 * processor-time clocks and timers, and RLIMIT_CPU. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tap.h>
#include <thread.h>
#include <uapi/asm/sched.h>
#include <uapi/asm/timex.h>
#include <unistd.h>

#include "util.h"

#define MS 1000000LL
/* The clock id of a process's or thread's processor time. */
#define CPU_CLOCK(pid, bits) ((int)((unsigned)~(pid) << 3) | (bits))

static long sc(long nr, long a, long b, long c, long d)
{
    return syscall(nr, a, b, c, d, 0, 0, 0);
}
static int clock_getres_(int id, struct timespec *ts) { return sc(__NR_clock_getres, id, (long)ts, 0, 0); }
static int clock_settime_(int id, const struct timespec *ts) { return sc(__NR_clock_settime, id, (long)ts, 0, 0); }
static int clock_nanosleep_(int id, int flags, const struct timespec *rq, struct timespec *rm)
{
    return sc(__NR_clock_nanosleep, id, flags, (long)rq, (long)rm);
}
static int timer_create_(int id, struct sigevent *ev, int *tid)
{
    return sc(__NR_timer_create, id, (long)ev, (long)tid, 0);
}
static int timer_settime_(int t, int flags, const struct itimerspec *n, struct itimerspec *o)
{
    return sc(__NR_timer_settime, t, flags, (long)n, (long)o);
}
static int timer_gettime_(int t, struct itimerspec *cur) { return sc(__NR_timer_gettime, t, (long)cur, 0, 0); }
static int timer_getoverrun_(int t) { return sc(__NR_timer_getoverrun, t, 0, 0, 0); }
static int timer_delete_(int t) { return sc(__NR_timer_delete, t, 0, 0, 0); }
static int setitimer_(int which, const struct itimerval *n, struct itimerval *o)
{
    return sc(__NR_setitimer, which, (long)n, (long)o, 0);
}
static int getitimer_(int which, struct itimerval *v) { return sc(__NR_getitimer, which, (long)v, 0, 0); }
static long time_(long *t) { return sc(__NR_time, (long)t, 0, 0, 0); }
static int settimeofday_(const struct timeval *tv, const struct timezone *tz)
{
    return sc(__NR_settimeofday, (long)tv, (long)tz, 0, 0);
}
static int adjtimex_(struct timex *tx) { return sc(__NR_adjtimex, (long)tx, 0, 0, 0); }
static int stime_(long *t) { return sc(__NR_stime, (long)t, 0, 0, 0); }

static long long ns_of(int clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static volatile int hits;
static volatile int last_value, last_overrun, last_code, last_tid;
static void on_info(int sig, struct siginfo *si, void *ctx)
{
    hits++;
    last_value = si->si_int;
    last_overrun = si->si_overrun;
    last_code = si->si_code;
    last_tid = si->si_timerid;
}
static void count(int sig)
{
    hits++;
}
static void on(int sig, void (*fn)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = fn;
    sigaction(sig, &sa, 0);
}
static void on_siginfo(int sig)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_info;
    sa.sa_flags = SA_SIGINFO;
    sigaction(sig, &sa, 0);
}
static void block(int sig, int how)
{
    sigset_t s;
    memset(&s, 0, sizeof(s));
    s.sig[(sig - 1) / 32] = 1u << ((sig - 1) % 32);
    sigprocmask(how, &s, 0);
}

/* Spins until the clock has advanced by ns of processor time. */
static void burn(int clock, long long ns)
{
    long long end = ns_of(clock) + ns;
    while (ns_of(clock) < end)
        ;
}

static void clocks(void)
{
    /* id, resolution in ns (0: the call fails with EINVAL) */
    static const struct {
        int id;
        long res;
    } table[] = {{CLOCK_REALTIME, 1},        {CLOCK_MONOTONIC, 1},         {CLOCK_PROCESS_CPUTIME_ID, 1},
                 {CLOCK_THREAD_CPUTIME_ID, 1}, {CLOCK_MONOTONIC_RAW, 1},   {CLOCK_REALTIME_COARSE, 1000000},
                 {CLOCK_MONOTONIC_COARSE, 1000000}, {CLOCK_BOOTTIME, 1},   {CLOCK_TAI, 1},
                 {10, 0}, {16, 0}, {-1, 0}, {0x7fffffff, 0}};
    int ok = 1;
    for (unsigned i = 0; i < sizeof(table) / sizeof(table[0]); i++) {
        struct timespec res = {-1, -1}, now = {-1, -1};
        int r = clock_getres_(table[i].id, &res), g = clock_gettime(table[i].id, &now);
        if (table[i].res == 0) {
            if (!fails_with(r, EINVAL) || !fails_with(g, EINVAL)) {
                tap_diag("clock %d accepted", table[i].id);
                ok = 0;
            }
        } else if (r || g || res.tv_sec || res.tv_nsec != table[i].res || now.tv_sec < 0 ||
                   (unsigned long)now.tv_nsec >= 1000000000) {
            tap_diag("clock %d: %d %d res %ld", table[i].id, r, g, (long)res.tv_nsec);
            ok = 0;
        }
    }
    tap_ok(ok && clock_getres_(CLOCK_MONOTONIC, 0) == 0, "clock_ids_and_resolutions");

    /* The monotonic clocks never go back; boot time keeps with monotonic
     * (nothing was suspended), atomic time with real time. */
    long long prev[3] = {0, 0, 0};
    ok = 1;
    for (int i = 0; i < 2000; i++) {
        long long m = ns_of(CLOCK_MONOTONIC), raw = ns_of(CLOCK_MONOTONIC_RAW), c = ns_of(CLOCK_MONOTONIC_COARSE);
        if (m < prev[0] || raw < prev[1] || c < prev[2])
            ok = 0;
        prev[0] = m, prev[1] = raw, prev[2] = c;
    }
    long long m = ns_of(CLOCK_MONOTONIC), b = ns_of(CLOCK_BOOTTIME);
    long long r = ns_of(CLOCK_REALTIME), tai = ns_of(CLOCK_TAI);
    tap_ok(ok && b - m >= 0 && b - m < MS && tai - r >= 0 && tai - r < MS &&
               m - ns_of(CLOCK_MONOTONIC_COARSE) < 2 * MS,
           "monotonic_clocks_agree_and_never_go_back");

    struct timespec ts = {0, 0};
    tap_ok(fails_with(clock_settime_(CLOCK_MONOTONIC, &ts), EINVAL) &&
               fails_with(clock_nanosleep_(CLOCK_MONOTONIC_RAW, 0, &ts, 0), EOPNOTSUPP) &&
               fails_with(clock_nanosleep_(CLOCK_THREAD_CPUTIME_ID, 0, &ts, 0), EOPNOTSUPP) &&
               fails_with(clock_nanosleep_(10, 0, &ts, 0), EINVAL) &&
               fails_with(clock_gettime(CLOCK_MONOTONIC, (struct timespec *)4), EFAULT),
           "clock_operation_errors");
}

static void unprivileged(void *arg)
{
    syscall(__NR_setuid, 1000, 0, 0, 0, 0, 0, 0);
    long t = time_(0);
    struct timeval tv = {t, 0};
    struct timespec ts = {t, 0};
    if (!fails_with(stime_(&t), EPERM) ||
        !fails_with(settimeofday_(&tv, 0), EPERM) || !fails_with(clock_settime_(CLOCK_REALTIME, &ts), EPERM))
        _exit(1);
    _exit(0);
}

static void wall_clock(void)
{
    long t1 = time_(0), t2;
    struct timeval tv;
    gettimeofday(&tv, 0);
    tap_ok(time_(&t2) >= t1 && t2 >= t1 && tv.tv_sec >= t1 &&
               tv.tv_sec - t1 <= 1 && fails_with(time_((long *)4), EFAULT),
           "time_and_gettimeofday_agree");

    /* Setting the wall clock moves real time, not monotonic time. */
    long long mono0 = ns_of(CLOCK_MONOTONIC);
    struct timeval set = {1700000000, 250000};
    int r = settimeofday_(&set, 0);
    long long real = ns_of(CLOCK_REALTIME);
    long long mono1 = ns_of(CLOCK_MONOTONIC);
    struct timeval bad1 = {1700000000, 1000000}, bad2 = {1700000000, -1}, bad3 = {-1, 0};
    tap_ok(r == 0 && real >= 1700000000250000000LL && real < 1700000000260000000LL && mono1 - mono0 < 10 * MS &&
               fails_with(settimeofday_(&bad1, 0), EINVAL) && fails_with(settimeofday_(&bad2, 0), EINVAL) &&
               fails_with(settimeofday_(&bad3, 0), EINVAL),
           "settimeofday_sets_real_time");

    long s = 1600000000;
    struct timespec ts = {1650000000, 5};
    int a = stime_(&s);
    long after_stime = time_(0);
    int b = clock_settime_(CLOCK_REALTIME, &ts);
    long long after_settime = ns_of(CLOCK_REALTIME);
    long neg = -5;
    tap_ok(a == 0 && after_stime == s && b == 0 && after_settime >= 1650000000000000005LL &&
               after_settime < 1650000001000000000LL && stime_(&neg) == 0 &&
               time_(0) >= 1650000000,
           "stime_and_clock_settime");

    tap_ok(in_child(unprivileged, 0) == 0, "setting_time_needs_the_capability");

    /* A time zone alone, the first time, warps wall time by the minutes
     * west once (the persistent clock kept local time); later calls only
     * store the zone. */
    struct timezone tz = {60, 0}, got;
    long long before = ns_of(CLOCK_REALTIME);
    settimeofday_(0, &tz);
    long long warped = ns_of(CLOCK_REALTIME) - before;
    struct timezone tz2 = {-120, 1};
    settimeofday_(0, &tz2);
    long long second = ns_of(CLOCK_REALTIME) - before - warped;
    gettimeofday(&tv, &got);
    tap_ok(warped >= 3600 * 1000000000LL && warped < 3601 * 1000000000LL && second < 1000000000LL &&
               got.tz_minuteswest == -120 && got.tz_dsttime == 1,
           "first_time_zone_warps_once");
}

static void sleeps(void)
{
    struct timespec bad1 = {0, 1000000000}, bad2 = {-1, 0}, rq;
    tap_ok(fails_with(nanosleep(&bad1, 0), EINVAL) && fails_with(nanosleep(&bad2, 0), EINVAL) &&
               fails_with(nanosleep((struct timespec *)4, 0), EFAULT) &&
               fails_with(clock_nanosleep_(CLOCK_MONOTONIC, 0, &bad1, 0), EINVAL),
           "sleep_request_errors");

    /* Relative and absolute sleeps on each sleeping clock end at (not
     * before) their time, and not much later. */
    static const int ids[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI};
    int ok = 1;
    for (unsigned i = 0; i < 4; i++) {
        long long t0 = ns_of(ids[i]);
        rq.tv_sec = 0;
        rq.tv_nsec = 20 * MS;
        int a = clock_nanosleep_(ids[i], 0, &rq, 0);
        long long t1 = ns_of(ids[i]);
        long long target = t1 + 15 * MS;
        rq.tv_sec = target / 1000000000LL;
        rq.tv_nsec = target % 1000000000LL;
        int b = clock_nanosleep_(ids[i], TIMER_ABSTIME, &rq, 0);
        long long t2 = ns_of(ids[i]);
        if (a || b || t1 - t0 < 20 * MS || t1 - t0 > 22 * MS || t2 < target || t2 - target > 2 * MS) {
            tap_diag("clock %d: %d %d %lld %lld", ids[i], a, b, t1 - t0, t2 - target);
            ok = 0;
        }
    }
    /* An absolute time already past returns at once. */
    rq.tv_sec = 0;
    rq.tv_nsec = 1;
    ok &= clock_nanosleep_(CLOCK_MONOTONIC, TIMER_ABSTIME, &rq, 0) == 0;
    tap_ok(ok, "relative_and_absolute_clock_sleeps");

    /* A handler ends an absolute sleep with EINTR; a relative one reports
     * the time left. */
    on(SIGALRM, count);
    struct itimerval it = {{0, 0}, {0, 10000}};
    setitimer_(ITIMER_REAL, &it, 0);
    long long target = ns_of(CLOCK_MONOTONIC) + 100 * MS;
    rq.tv_sec = target / 1000000000LL;
    rq.tv_nsec = target % 1000000000LL;
    int a = clock_nanosleep_(CLOCK_MONOTONIC, TIMER_ABSTIME, &rq, 0);
    int abs_early = ns_of(CLOCK_MONOTONIC) < target;
    setitimer_(ITIMER_REAL, &it, 0);
    struct timespec left = {0, 0};
    rq.tv_sec = 0;
    rq.tv_nsec = 100 * MS;
    int b = nanosleep(&rq, &left);
    tap_ok(fails_with(a, EINTR) && abs_early && fails_with(b, EINTR) && left.tv_sec == 0 &&
               left.tv_nsec > 85 * MS && left.tv_nsec < 91 * MS,
           "interrupted_sleeps");
}

static void posix_timers(void)
{
    /* Without a sigevent: SIGALRM carrying the timer id; ids from 0. */
    on_siginfo(SIGALRM);
    int t0 = -1, t1 = -1;
    int r0 = timer_create_(CLOCK_MONOTONIC, 0, &t0), r1 = timer_create_(CLOCK_REALTIME, 0, &t1);
    struct itimerspec its = {{0, 0}, {0, 5 * MS}};
    hits = 0;
    timer_settime_(t1, 0, &its, 0);
    sleep_ms(10);
    struct itimerspec cur;
    memset(&cur, 0xff, sizeof(cur));
    int g = timer_gettime_(t1, &cur);
    tap_ok(r0 == 0 && r1 == 0 && t0 == 0 && t1 == 1 && hits == 1 && last_value == 1 && last_tid == 1 &&
               last_code == SI_TIMER && g == 0 && !cur.it_value.tv_sec && !cur.it_value.tv_nsec &&
               !cur.it_interval.tv_nsec,
           "default_timer_signals_sigalrm_with_its_id");
    timer_delete_(t0);
    timer_delete_(t1);

    /* A periodic timer whose signal waits blocked: delivered once, with
     * the missed periods as its overrun. */
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    ev.sigev_value = 77;
    on_siginfo(SIGUSR1);
    int t = -1;
    timer_create_(CLOCK_MONOTONIC, &ev, &t);
    block(SIGUSR1, SIG_BLOCK);
    struct itimerspec per = {{0, 10 * MS}, {0, 10 * MS}};
    hits = 0;
    timer_settime_(t, 0, &per, 0);
    sleep_ms(55);
    block(SIGUSR1, SIG_UNBLOCK);
    int first_hits = hits, first_overrun = last_overrun, getoverrun = timer_getoverrun_(t);
    /* Delivered at once from now on: each period one signal, no overrun. */
    sleep_ms(32);
    int later_hits = hits;
    memset(&cur, 0, sizeof(cur));
    timer_gettime_(t, &cur);
    tap_ok(first_hits == 1 && first_overrun == 4 && getoverrun == 4 && last_value == 77 &&
               later_hits == 4 && last_overrun == 0 && cur.it_interval.tv_nsec == 10 * MS &&
               cur.it_value.tv_nsec > 0 && cur.it_value.tv_nsec <= 10 * MS,
           "periodic_timer_overruns");
    if (!(first_overrun == 4 && later_hits == 4 && getoverrun == 4 && last_overrun == 0))
        tap_diag("hits %d overrun %d getoverrun %d later %d last %d value %d cur %ld/%ld", first_hits, first_overrun,
                 getoverrun, later_hits, last_overrun, last_value, (long)cur.it_interval.tv_nsec,
                 (long)cur.it_value.tv_nsec);

    /* Re-arming one-shot, reading back, disarming with zero. */
    struct itimerspec one = {{0, 0}, {2, 0}}, old, zero;
    memset(&zero, 0, sizeof(zero));
    timer_settime_(t, 0, &one, 0);
    memset(&old, 0, sizeof(old));
    int s = timer_settime_(t, 0, &zero, &old);
    timer_gettime_(t, &cur);
    tap_ok(s == 0 && old.it_value.tv_sec == 1 && old.it_value.tv_nsec > 900 * MS && !cur.it_value.tv_sec &&
               !cur.it_value.tv_nsec && !cur.it_interval.tv_nsec,
           "timer_settime_reports_old_value");
    timer_delete_(t);

    /* SIGEV_NONE: no signal, but the timer runs and counts. */
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_NONE;
    hits = 0;
    int n = -1;
    int rn = timer_create_(CLOCK_MONOTONIC, &ev, &n);
    timer_settime_(n, 0, &per, 0);
    sleep_ms(35);
    timer_gettime_(n, &cur);
    tap_ok(rn == 0 && hits == 0 && cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 &&
               cur.it_value.tv_nsec <= 10 * MS && cur.it_interval.tv_nsec == 10 * MS,
           "sigev_none_timer_runs_silently");
    timer_delete_(n);

    /* SIGEV_THREAD_ID to this thread; an absolute real-time expiry. */
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL | SIGEV_THREAD_ID;
    ev.sigev_signo = SIGUSR2;
    ev.sigev_notify_thread_id = gettid();
    on_siginfo(SIGUSR2);
    int th = -1;
    int rt = timer_create_(CLOCK_REALTIME, &ev, &th);
    long long when = ns_of(CLOCK_REALTIME) + 10 * MS;
    struct itimerspec abs = {{0, 0}, {when / 1000000000LL, when % 1000000000LL}};
    hits = 0;
    timer_settime_(th, TIMER_ABSTIME, &abs, 0);
    sleep_ms(5);
    int early = hits;
    sleep_ms(10);
    tap_ok(rt == 0 && early == 0 && hits == 1 && last_tid == th, "thread_id_timer_at_absolute_time");
    timer_delete_(th);

    /* The errors of the calls. */
    int bad = 0, dummy;
    struct sigevent e2;
    memset(&e2, 0, sizeof(e2));
    e2.sigev_notify = SIGEV_SIGNAL;
    e2.sigev_signo = 0;
    bad |= !fails_with(timer_create_(CLOCK_MONOTONIC, &e2, &dummy), EINVAL);
    e2.sigev_signo = 129;
    bad |= !fails_with(timer_create_(CLOCK_MONOTONIC, &e2, &dummy), EINVAL);
    e2.sigev_notify = SIGEV_NONE | SIGEV_THREAD_ID;
    e2.sigev_notify_thread_id = gettid();
    bad |= !fails_with(timer_create_(CLOCK_MONOTONIC, &e2, &dummy), EINVAL);
    e2.sigev_notify = SIGEV_SIGNAL | SIGEV_THREAD_ID;
    e2.sigev_signo = SIGUSR1;
    e2.sigev_notify_thread_id = 1; /* init: another process */
    bad |= !fails_with(timer_create_(CLOCK_MONOTONIC, &e2, &dummy), EINVAL);
    bad |= !fails_with(timer_create_(CLOCK_MONOTONIC_RAW, 0, &dummy), EOPNOTSUPP);
    bad |= !fails_with(timer_create_(10, 0, &dummy), EINVAL);
    bad |= !fails_with(timer_create_(CLOCK_MONOTONIC, (struct sigevent *)4, &dummy), EFAULT);
    struct itimerspec inval = {{0, 0}, {0, 1000000000}};
    bad |= !fails_with(timer_settime_(0, 0, &inval, 0), EINVAL);
    bad |= !fails_with(timer_gettime_(12345, &cur), EINVAL) || !fails_with(timer_delete_(-1), EINVAL) ||
           !fails_with(timer_getoverrun_(999), EINVAL) || !fails_with(timer_settime_(0, 0, 0, 0), EINVAL);
    tap_ok(!bad, "timer_call_errors");
}

static void interval_timers(void)
{
    struct itimerval it = {{0, 10000}, {0, 20000}}, got;
    on(SIGALRM, count);
    hits = 0;
    long long t0 = ns_of(CLOCK_MONOTONIC);
    setitimer_(ITIMER_REAL, &it, 0);
    while (hits < 4)
        pause();
    long long took = ns_of(CLOCK_MONOTONIC) - t0;
    getitimer_(ITIMER_REAL, &got);
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer_(ITIMER_REAL, &off, 0);
    tap_ok(took >= 50 * MS && took < 52 * MS && got.it_interval.tv_usec == 10000 && got.it_value.tv_usec > 0 &&
               got.it_value.tv_usec <= 10000,
           "itimer_real_periodic");

    unsigned a = alarm(5);
    unsigned b = alarm(0);
    struct itimerval half = {{0, 0}, {2, 600000}};
    setitimer_(ITIMER_REAL, &half, 0);
    unsigned c = alarm(0);
    struct itimerval small = {{0, 0}, {0, 300}};
    setitimer_(ITIMER_REAL, &small, 0);
    unsigned d = alarm(0);
    tap_ok(a == 0 && b == 5 && c == 3 && d == 1 && alarm(0) == 0, "alarm_rounds_its_remainder");
    if (!(a == 0 && b == 5 && c == 3 && d == 1))
        tap_diag("alarm %u %u %u %u", a, b, c, d);

    struct itimerval bad = {{0, 0}, {0, 1000000}}, neg = {{0, 0}, {-1, 0}};
    tap_ok(fails_with(setitimer_(ITIMER_REAL, &bad, 0), EINVAL) &&
               fails_with(setitimer_(ITIMER_VIRTUAL, &neg, 0), EINVAL) && fails_with(setitimer_(3, &it, 0), EINVAL) &&
               fails_with(getitimer_(-1, &got), EINVAL) && fails_with(getitimer_(ITIMER_PROF, (void *)4), EFAULT),
           "itimer_errors");

    /* The processor-time timers fire on processor time used, never
     * before the value asked for. */
    static const struct {
        int which, sig;
    } cpu[] = {{ITIMER_VIRTUAL, SIGVTALRM}, {ITIMER_PROF, SIGPROF}};
    int ok = 1;
    for (int i = 0; i < 2; i++) {
        on(cpu[i].sig, count);
        hits = 0;
        long long c0 = ns_of(CLOCK_PROCESS_CPUTIME_ID);
        struct itimerval v = {{0, 0}, {0, 10000}};
        setitimer_(cpu[i].which, &v, 0);
        getitimer_(cpu[i].which, &got);
        int armed = got.it_value.tv_usec > 9000 && got.it_value.tv_usec <= 11000;
        while (!hits)
            ;
        long long used = ns_of(CLOCK_PROCESS_CPUTIME_ID) - c0;
        if (!armed || used < 10 * MS || used > 13 * MS) {
            tap_diag("which %d used %lld armed %d", cpu[i].which, used, armed);
            ok = 0;
        }
    }
    tap_ok(ok, "itimer_virtual_and_prof");
}

static volatile int spin_stop;
static int spinner(void *arg)
{
    while (!spin_stop)
        ;
    return 0;
}

/* The profiling timer counts the time of every thread of the process: with
 * two threads busy it fires once the two together have used its value,
 * not when one of them alone has. */
static void prof_timer_two_threads(void)
{
    on(SIGPROF, count);
    hits = 0;
    spin_stop = 0;
    struct thread th;
    int started = thread_start(&th, spinner, 0, 0) == 0;
    long long c0 = ns_of(CLOCK_PROCESS_CPUTIME_ID), t0 = ns_of(CLOCK_THREAD_CPUTIME_ID);
    struct itimerval v = {{0, 0}, {0, 20000}}, off = {{0, 0}, {0, 0}};
    setitimer_(ITIMER_PROF, &v, 0);
    /* Bounded: without the other thread's time the timer would come late. */
    while (!hits && ns_of(CLOCK_PROCESS_CPUTIME_ID) - c0 < 200 * MS)
        ;
    long long used = ns_of(CLOCK_PROCESS_CPUTIME_ID) - c0, own = ns_of(CLOCK_THREAD_CPUTIME_ID) - t0;
    setitimer_(ITIMER_PROF, &off, 0);
    spin_stop = 1;
    if (started)
        thread_join(&th);
    int ok = started && hits == 1 && used >= 20 * MS && used <= 26 * MS && own < used;
    tap_ok(ok, "prof_timer_counts_every_thread");
    if (!ok)
        tap_diag("started %d hits %d used %lld own %lld", started, hits, used, own);
}

static long long batch_at[20];
static void on_batch(int sig, struct siginfo *si, void *ctx)
{
    if (si->si_int >= 0 && si->si_int < 20)
        batch_at[si->si_int] = ns_of(CLOCK_MONOTONIC);
}

/* Twenty processor-time timers due on one tick fire over two ticks: one
 * tick takes at most 19 timers off a list, in the order they were armed. */
static void cpu_timer_batches(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_batch;
    sa.sa_flags = SA_SIGINFO;
    sigaction(40, &sa, 0);
    memset(batch_at, 0, sizeof(batch_at));
    long long due = ns_of(CLOCK_THREAD_CPUTIME_ID) + 3 * MS;
    struct itimerspec v = {{0, 0}, {(long)(due / 1000000000), (long)(due % 1000000000)}};
    int ids[20], made = 0;
    for (int i = 0; i < 20; i++) {
        struct sigevent ev;
        memset(&ev, 0, sizeof(ev));
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = 40;
        ev.sigev_value = i;
        if (timer_create_(CLOCK_THREAD_CPUTIME_ID, &ev, &ids[i]) == 0 &&
            timer_settime_(ids[i], TIMER_ABSTIME, &v, 0) == 0)
            made++;
    }
    burn(CLOCK_MONOTONIC, 10 * MS);
    long long lo = 0, hi = 0;
    int fired = 0;
    for (int i = 0; i < 19; i++) {
        if (!batch_at[i])
            continue;
        fired++;
        if (!lo || batch_at[i] < lo)
            lo = batch_at[i];
        if (batch_at[i] > hi)
            hi = batch_at[i];
    }
    for (int i = 0; i < made; i++)
        timer_delete_(ids[i]);
    tap_ok(made == 20 && fired == 19 && hi - lo < MS / 2 && batch_at[19] - hi >= MS / 2, "cpu_timers_19_per_tick");
    if (!(made == 20 && fired == 19 && hi - lo < MS / 2 && batch_at[19] - hi >= MS / 2))
        tap_diag("made %d fired %d spread %lld last after %lld", made, fired, hi - lo, batch_at[19] - hi);
}

static void cpu_clocks(void)
{
    long long p0 = ns_of(CLOCK_PROCESS_CPUTIME_ID), t0 = ns_of(CLOCK_THREAD_CPUTIME_ID);
    burn(CLOCK_MONOTONIC, 5 * MS);
    long long p1 = ns_of(CLOCK_PROCESS_CPUTIME_ID), t1 = ns_of(CLOCK_THREAD_CPUTIME_ID);
    int self = getpid();
    int pclock = CPU_CLOCK(self, 2), tclock = CPU_CLOCK(self, 4 | 2);
    long long pc = ns_of(pclock), tc = ns_of(tclock);
    struct timespec ts = {0, 0};
    tap_ok(p1 - p0 >= 4 * MS && t1 - t0 >= 4 * MS && pc >= p1 && tc >= t1 &&
               fails_with(clock_settime_(CLOCK_PROCESS_CPUTIME_ID, &ts), EINVAL) &&
               fails_with(clock_settime_(pclock, &ts), EPERM) &&
               fails_with(clock_gettime(CPU_CLOCK(99999, 2), &ts), EINVAL) &&
               fails_with(clock_getres_(CPU_CLOCK(self, 3 | 4), &ts), EINVAL) &&
               fails_with(clock_nanosleep_(tclock, 0, &ts, 0), EINVAL),
           "processor_time_clocks");

    /* A process-time timer: periodic, its signal blocked over two periods. */
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    on_siginfo(SIGUSR1);
    int t = -1;
    int r = timer_create_(CLOCK_PROCESS_CPUTIME_ID, &ev, &t);
    struct itimerspec per = {{0, 10 * MS}, {0, 10 * MS}}, cur;
    hits = 0;
    block(SIGUSR1, SIG_BLOCK);
    long long c0 = ns_of(CLOCK_PROCESS_CPUTIME_ID);
    timer_settime_(t, 0, &per, 0);
    burn(CLOCK_PROCESS_CPUTIME_ID, 35 * MS);
    block(SIGUSR1, SIG_UNBLOCK);
    int h = hits, ov = last_overrun;
    timer_gettime_(t, &cur);
    timer_delete_(t);
    tap_ok(r == 0 && h == 1 && ov >= 1 && ov <= 3 && cur.it_interval.tv_nsec == 10 * MS &&
               ns_of(CLOCK_PROCESS_CPUTIME_ID) - c0 >= 35 * MS,
           "process_cpu_timer_overruns");
    if (!(h == 1 && ov >= 1 && ov <= 3))
        tap_diag("hits %d overrun %d", h, ov);
}

static void cpu_burner(void *arg)
{
    on(SIGXCPU, count);
    hits = 0;
    long long xcpu_at[2] = {0, 0};
    for (;;) {
        int h = hits;
        if (h >= 1 && h <= 2 && !xcpu_at[h - 1])
            xcpu_at[h - 1] = ns_of(CLOCK_PROCESS_CPUTIME_ID);
        /* Reports through the exit code if the kill does not come. */
        if (ns_of(CLOCK_PROCESS_CPUTIME_ID) > 3000 * MS)
            _exit(10 + h);
        if (xcpu_at[0] && (xcpu_at[0] < 1000 * MS || xcpu_at[0] > 1010 * MS))
            _exit(20);
    }
}

/* The limit is set here and inherited by the burner. */
static void cpu_hog(void *arg)
{
    struct rlimit rl = {1, 2};
    if (setrlimit(RLIMIT_CPU, &rl) != 0)
        _exit(errno == ENOSYS ? 77 : 78);
    _exit(in_child(cpu_burner, 0) == KILLED_BY(SIGKILL) ? 0 : 1);
}

static void cpu_limit(void)
{
    /* SIGXCPU at the soft limit, then SIGKILL at the hard one. */
    int r = in_child(cpu_hog, 0);
    if (r == 77) {
        tap_skip("rlimit_cpu_xcpu_then_kill", "setrlimit is not built");
        return;
    }
    tap_ok(r == 0, "rlimit_cpu_xcpu_then_kill");
    if (r != 0)
        tap_diag("child ended %d", r);
}

/* A real-time task that runs without sleeping: SIGXCPU past the soft
 * RLIMIT_RTTIME (in microseconds of running), SIGKILL past the hard one. */
struct rt_case {
    struct rlimit rl;
    int want;
    const char *name;
};

static void rt_burner(void *arg)
{
    const struct rt_case *c = arg;
    int prio = 10;
    if (syscall(__NR_sched_setscheduler, 0, SCHED_FIFO, (long)&prio, 0, 0, 0, 0) != 0)
        _exit(77);
    if (setrlimit(RLIMIT_RTTIME, &c->rl) != 0)
        _exit(78);
    on(SIGXCPU, count);
    hits = 0;
    long long c0 = ns_of(CLOCK_THREAD_CPUTIME_ID), xcpu_at = 0;
    for (;;) {
        long long ran = ns_of(CLOCK_THREAD_CPUTIME_ID) - c0;
        if (hits && !xcpu_at)
            xcpu_at = ran;
        /* Without a hard limit: one SIGXCPU just past the soft limit. */
        if (xcpu_at && c->rl.rlim_max == RLIM_INFINITY)
            _exit(xcpu_at >= 50 * MS && xcpu_at < 70 * MS ? 0 : 30);
        /* With one, the SIGXCPU comes first; the kill ends the loop. */
        if (ran > 1000 * MS)
            _exit(xcpu_at ? 31 : 32);
    }
}

static void rt_time_limit(void)
{
    static const struct rt_case cases[] = {
        {{50000, RLIM_INFINITY}, 0, "rlimit_rttime_xcpu"},
        {{50000, 150000}, KILLED_BY(SIGKILL), "rlimit_rttime_kill_at_hard_limit"},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int r = in_child(rt_burner, (void *)&cases[i]);
        tap_ok(r == cases[i].want, "%s", cases[i].name);
        if (r != cases[i].want)
            tap_diag("child ended %d", r);
    }
}

static void adjtimex_unprivileged(void *arg)
{
    syscall(__NR_setuid, 1000, 0, 0, 0, 0, 0, 0);
    struct timex tx;
    memset(&tx, 0, sizeof(tx));
    if (adjtimex_(&tx) < 0)
        _exit(1);
    tx.modes = ADJ_FREQUENCY;
    if (!fails_with(adjtimex_(&tx), EPERM))
        _exit(2);
    tx.modes = ADJ_OFFSET_SS_READ;
    _exit(adjtimex_(&tx) >= 0 ? 0 : 3);
}

/* How far CLOCK_MONOTONIC runs ahead of CLOCK_MONOTONIC_RAW over ms. The
 * sleep is cut into 10 ms naps: a box idle for seconds folds the whole
 * stretch into its clock at the rate of its last accumulation, so where
 * the other timers of the boot happen to fall would decide how long a
 * finished slew keeps running. */
static long long gain_over(int ms)
{
    long long m0 = ns_of(CLOCK_MONOTONIC), r0 = ns_of(CLOCK_MONOTONIC_RAW);
    for (int left = ms; left > 0; left -= 10)
        sleep_ms(left < 10 ? left : 10);
    long long m1 = ns_of(CLOCK_MONOTONIC), r1 = ns_of(CLOCK_MONOTONIC_RAW);
    return (m1 - m0) - (r1 - r0);
}

/* The monotonic clock follows the tick length NTP asks for, while the raw
 * clock keeps the counter's own rate: a frequency offset, an adjtime()
 * slew and a PLL phase offset each move it by what the state says. */
static void slewing(void)
{
    struct timex tx;
    memset(&tx, 0, sizeof(tx));
    long long idle = gain_over(1000);

    tx.modes = ADJ_FREQUENCY;
    tx.freq = 500 << 16; /* 500 ppm: 1 ms in 2 s */
    adjtimex_(&tx);
    sleep_ms(200); /* let the multiplier settle */
    long long fast = gain_over(2000);
    tx.modes = ADJ_FREQUENCY;
    tx.freq = -(250 << 16);
    adjtimex_(&tx);
    sleep_ms(200);
    long long slow = gain_over(2000);
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 0;
    adjtimex_(&tx);
    sleep_ms(200);

    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1200; /* 500, 500 and 200 µs over three seconds */
    adjtimex_(&tx);
    long long adj = gain_over(4500);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_OFFSET_SS_READ;
    adjtimex_(&tx);
    int adj_left = tx.offset;

    /* Time constant 0: a quarter of the remaining phase each second. */
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS | ADJ_TIMECONST | ADJ_OFFSET;
    tx.status = STA_PLL;
    tx.constant = -4;
    tx.offset = 1000;
    adjtimex_(&tx);
    long long pll = gain_over(3300);
    memset(&tx, 0, sizeof(tx));
    adjtimex_(&tx);
    int pll_left = tx.offset;
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS | ADJ_FREQUENCY;
    tx.status = 0;
    adjtimex_(&tx);

    /* The multiplier reaches a new rate by halving steps, one at each
     * accumulation, and an idle system accumulates seldom: allow the
     * lag that leaves. The phase is consumed at each second boundary
     * while the clock still runs at the earlier, faster rate, so the gain
     * plus what is left can pass the offset given; how far depends on
     * where the timer interrupts fall, so allow a fifth either way. */
    int ok = idle > -20000 && idle < 20000 && fast > 800000 && fast < 1300000 && slow < -400000 && slow > -600000 &&
             adj > 1000000 && adj < 1300000 && adj_left == 0 && pll_left > 100 && pll_left < 450 &&
             pll / 1000 + pll_left > 800 && pll / 1000 + pll_left < 1200;
    tap_ok(ok, "adjtimex_slews_monotonic_against_raw");
    if (!ok)
        tap_diag("gains idle %lld fast %lld slow %lld adj %lld (left %d) pll %lld (left %d)", idle, fast, slow,
                 adj, adj_left, pll, pll_left);
    if (!ok)
        tap_diag("idle %lld fast %lld slow %lld adj %lld left %d pll %lld left %d", idle, fast, slow, adj, adj_left,
                 pll, pll_left);
}

static void ntp(void)
{
    struct timex tx;
    memset(&tx, 0, sizeof(tx));
    int r = adjtimex_(&tx);
    tap_ok(r == TIME_ERROR && tx.tolerance == 32768000 && tx.precision == 1 && tx.tick == 10000 && tx.tai == 0 &&
               (tx.status & STA_UNSYNC) && tx.maxerror == 16000000,
           "adjtimex_reads_unsynchronised_state");

    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 65536;
    int a = adjtimex_(&tx);
    int freq = tx.freq;
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_TICK;
    tx.tick = 8000;
    int b = adjtimex_(&tx);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_ADJTIME; /* without ADJ_OFFSET */
    int c = adjtimex_(&tx);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1200;
    adjtimex_(&tx);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_OFFSET_SS_READ;
    adjtimex_(&tx);
    int slew = tx.offset;
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS;
    tx.status = STA_PLL | STA_NANO | STA_CLOCKERR; /* read-only bits stay */
    adjtimex_(&tx);
    int status = tx.status;
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_TAI;
    tx.constant = 37;
    adjtimex_(&tx);
    long long real_before = ns_of(CLOCK_REALTIME);
    long long tai_diff = ns_of(CLOCK_TAI) - real_before;
    int tai = tx.tai;
    int unpriv = in_child(adjtimex_unprivileged, 0);
    int ok = a >= 0 && freq == 65536 && fails_with(b, EINVAL) && fails_with(c, EINVAL) && slew == 1200 &&
             status == STA_PLL && tai == 37 && tai_diff >= 37000000000LL && tai_diff < 37001000000LL && unpriv == 0;
    tap_ok(ok, "adjtimex_modes_and_errors");
    if (!ok)
        tap_diag("a %d b %d c %d freq %d slew %d status %#x tai %d diff %lld child %d", a, b, c, freq, slew, status,
                 tai, tai_diff, unpriv);

    /* A leap second inserted at UTC midnight: wall time steps back one
     * second against monotonic time, the state passes through TIME_OOP,
     * and returns to TIME_OK once the flag is cleared. */
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_FREQUENCY | ADJ_TAI | ADJ_STATUS;
    tx.status = 0;
    adjtimex_(&tx);
    struct timeval before = {1700006398, 500000};
    settimeofday_(&before, 0);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = STA_INS;
    tx.maxerror = 1000; /* synchronised for the next seconds */
    adjtimex_(&tx);
    long long d0 = ns_of(CLOCK_REALTIME) - ns_of(CLOCK_MONOTONIC);
    sleep_ms(1000);
    memset(&tx, 0, sizeof(tx));
    int s1 = adjtimex_(&tx);
    sleep_ms(1200);
    memset(&tx, 0, sizeof(tx));
    int s2 = adjtimex_(&tx);
    int tai_after = tx.tai;
    long long d1 = ns_of(CLOCK_REALTIME) - ns_of(CLOCK_MONOTONIC);
    memset(&tx, 0, sizeof(tx));
    tx.modes = ADJ_STATUS;
    tx.status = 0;
    adjtimex_(&tx);
    sleep_ms(1500);
    memset(&tx, 0, sizeof(tx));
    int s3 = adjtimex_(&tx);
    tap_ok(s1 == TIME_INS && (s2 == TIME_OOP || s2 == TIME_WAIT) && s3 == TIME_OK && d0 - d1 > 999000000LL &&
               d0 - d1 < 1001000000LL && tai_after == 38,
           "leap_second_insertion");
    if (!(s1 == TIME_INS && s3 == TIME_OK && tai_after == 38))
        tap_diag("states %d %d %d step %lld tai %d", s1, s2, s3, d0 - d1, tai_after);
    slewing();
}

static char big[16384];
#define HEADER "Timer List Version: v0.7\nHRTIMER_MAX_CLOCK_BASES: 4\nnow at "

static void reports(void)
{
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    /* An armed timer shows in its processor's report. */
    int t = -1;
    struct sigevent ev;
    memset(&ev, 0, sizeof(ev));
    ev.sigev_notify = SIGEV_SIGNAL;
    ev.sigev_signo = SIGUSR1;
    timer_create_(CLOCK_REALTIME, &ev, &t);
    struct itimerspec its = {{0, 0}, {100, 0}};
    timer_settime_(t, 0, &its, 0);
    int n = read_file("/proc/timer_list", big, sizeof(big));
    timer_delete_(t);
    tap_ok(n > 0 && !strncmp(big, HEADER, sizeof(HEADER) - 1) &&
               strstr(big, "cpu: 0\n") && strstr(big, "cpu: 1\n") && strstr(big, " clock 1:\n") &&
               strstr(big, " #0: ") && strstr(big, "  .hres_active    : 1\n") &&
               strstr(big, "Tick Device: mode:     1\nPer CPU device: 0\nClock Event Device: MIPS\n") &&
               strstr(big, "Per CPU device: 1\n"),
           "proc_timer_list");
    if (n > 0 && !strstr(big, "Clock Event Device: MIPS"))
        tap_diag("%.300s", big);
    static const char *const want[] = {"cpu: 0\n", "cpu: 1\n", " clock 1:\n", " #0: ", "  .hres_active    : 1\n",
        "Tick Device: mode:     1\nPer CPU device: 0\nClock Event Device: MIPS\n", "Per CPU device: 1\n"};
    for (unsigned i = 0; i < 7; i++)
        if (!strstr(big, want[i]))
            tap_diag("missing [%s]", want[i]);
    if (n <= 0)
        tap_diag("timer_list: %d", n);

    /* /proc/irq: the default affinity, and a line's files. */
    char buf[256];
    int a = read_file("/proc/irq/default_smp_affinity", buf, sizeof(buf));
    int def_ok = a > 1 && buf[a - 1] == '\n';
    int fd = open("/proc/irq/default_smp_affinity", O_WRONLY);
    int w = write(fd, "0\n", 2);
    int w_err = errno;
    /* The mask is read from the writer's memory as it is parsed: the same
     * value written back is taken, a fault or embedded space is not. */
    int same = write(fd, buf, a);
    int fault = write(fd, (const void *)0x10, 2);
    int fault_err = errno;
    int spaced = write(fd, "1 1\n", 4);
    int spaced_err = errno;
    int mask_ok = same == a && fault == -1 && fault_err == EFAULT && spaced == -1 && spaced_err == EINVAL;
    if (!mask_ok)
        tap_diag("rewrite %d/%d, fault %d/%d, spaced %d/%d", same, a, fault, fault_err, spaced, spaced_err);
    close(fd);
    read_file("/proc/interrupts", big, sizeof(big));
    /* The count/compare timer's line: per processor, so not movable. */
    int timer_line = -1;
    char *line = strstr(big, "MIPS");
    while (line && line > big && line[-1] != '\n')
        line--;
    if (line)
        timer_line = atoi(line);
    snprintf(buf, sizeof(buf), "/proc/irq/%d/spurious", timer_line);
    char sp[128];
    int s = read_file(buf, sp, sizeof(sp));
    snprintf(buf, sizeof(buf), "/proc/irq/%d/smp_affinity", timer_line);
    fd = open(buf, O_WRONLY);
    int w2 = write(fd, "1\n", 2);
    int w2_err = errno;
    close(fd);
    snprintf(buf, sizeof(buf), "/proc/irq/%d/node", timer_line);
    char node[16];
    int nd = read_file(buf, node, sizeof(node));
    tap_ok(def_ok && mask_ok && w == -1 && w_err == EINVAL && timer_line > 0 && s > 0 && !strncmp(sp, "count ", 6) &&
               strstr(sp, "\nunhandled ") && strstr(sp, " ms\n") && w2 == -1 && w2_err == EIO && nd > 0 &&
               !strcmp(node, "0\n"),
           "proc_irq_files");
    if (!def_ok || timer_line <= 0 || s <= 0)
        tap_diag("default %d line %d spurious %d", def_ok, timer_line, s);
}

/* The clock-source registry through sysfs: with the tick in one-shot mode
 * only the wake-up timer qualifies, so an override naming the tick's clock
 * is dropped; names are 1 to 31 characters; the current clock cannot be
 * unbound without a replacement, and an unbound one is gone. */
#define CS_DIR "/sys/devices/system/clocksource/clocksource0/"
static void clocksource_registry(void)
{
    if (access("/sys/devices", F_OK) != 0) {
        mkdir("/sys", 0555);
        mount("sysfs", "/sys", "sysfs", 0, 0);
    }
    char cur[64], avail[128], after[64];
    read_file(CS_DIR "current_clocksource", cur, sizeof(cur));
    read_file(CS_DIR "available_clocksource", avail, sizeof(avail));
    long ov = write_text(CS_DIR "current_clocksource", "jiffies\n");
    read_file(CS_DIR "current_clocksource", after, sizeof(after));
    long w31 = write_text(CS_DIR "current_clocksource", "abcdefghijklmnopqrstuvwxyz01234");
    long w32 = write_text(CS_DIR "current_clocksource", "abcdefghijklmnopqrstuvwxyz01234\n");
    long clear = write_text(CS_DIR "current_clocksource", "\n");
    long ub_cur = write_text(CS_DIR "unbind_clocksource", "wktmr\n");
    long ub_j = write_text(CS_DIR "unbind_clocksource", "jiffies\n");
    long ub_j2 = write_text(CS_DIR "unbind_clocksource", "jiffies\n");
    char avail2[128];
    read_file(CS_DIR "available_clocksource", avail2, sizeof(avail2));
    tap_ok(!strcmp(cur, "wktmr\n") && !strcmp(avail, "wktmr \n") && ov == 8 && !strcmp(after, "wktmr\n") &&
               w31 == 31 && w32 == -EINVAL && clear == 1 && ub_cur == -EBUSY && ub_j == 8 && ub_j2 == -ENODEV &&
               !strcmp(avail2, "wktmr \n"),
           "clocksource_registry");
    if (strcmp(avail, "wktmr \n"))
        tap_diag("cur '%s' avail '%s' ov %ld w31 %ld w32 %ld clear %ld unbind %ld %ld %ld", cur, avail, ov, w31,
                 w32, clear, ub_cur, ub_j, ub_j2);
}

/* A program loses its interval timers at exec: the new image finds the id
 * it was handed unknown. */
static void timers_gone_after_exec(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        int id = -1;
        if (timer_create_(CLOCK_MONOTONIC, 0, &id) != 0)
            _exit(1);
        char arg[16];
        snprintf(arg, sizeof(arg), "%d", id);
        char *argv[] = {"/tests/time", "timer-gone", arg, 0};
        execve(argv[0], argv, environ);
        _exit(2);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "exec deletes the old program's timers (%d)", st);
}

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "timer-gone")) {
        struct itimerspec cur;
        return fails_with(timer_gettime_(atoi(argv[2]), &cur), EINVAL) ? 0 : 3;
    }
    tap_plan("time", 36);
    timers_gone_after_exec();
    clocks();
    wall_clock();
    sleeps();
    posix_timers();
    interval_timers();
    cpu_clocks();
    prof_timer_two_threads();
    cpu_timer_batches();
    ntp();
    reports();
    clocksource_registry();
    cpu_limit();
    rt_time_limit();
    return tap_done();
}
