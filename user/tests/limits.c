/* Resource limits, usage, nice priorities and process-control options as a
 * program sees them: getrlimit, setrlimit, prlimit64, getrusage, times,
 * getpriority, setpriority and prctl, each with its refusals. Cases that
 * need another identity or a changed process run in a child. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tap.h>
#include <thread.h>
#include <unistd.h>

#include "util.h"

#define PAGE 4096
#define INF32 0x7fffffffu

static long sys(long nr, long a, long b, long c, long d)
{
    long r = __syscall(nr, a, b, c, d, 0, 0, 0);
    return r;
}

static int become_user(void) { return sys(__NR_setresuid, 1000, 1000, 1000, 0) == 0; }

static void rlimit_rules(void *arg)
{
    (void)arg;
    struct rlimit r = {100, 50};
    if (sys(__NR_setrlimit, RLIMIT_STACK, (long)&r, 0, 0) != -EINVAL)
        _exit(2);
    if (sys(__NR_getrlimit, 16, (long)&r, 0, 0) != -EINVAL)
        _exit(3);
    if (sys(__NR_getrlimit, RLIMIT_CORE, 8, 0, 0) != -EFAULT ||
        sys(__NR_setrlimit, RLIMIT_CORE, 8, 0, 0) != -EFAULT)
        _exit(4);
    /* A CPU soft limit of 0 is stored as 1. */
    struct rlimit cpu = {0, INF32};
    if (setrlimit(RLIMIT_CPU, &cpu) || getrlimit(RLIMIT_CPU, &cpu) || cpu.rlim_cur != 1)
        _exit(5);
    /* Descriptors above fs.nr_open, even for root. */
    struct rlimit nofile = {1024, 2000000};
    if (sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&nofile, 0, 0) != -EPERM)
        _exit(6);
    nofile.rlim_cur = 100;
    nofile.rlim_max = 200;
    if (setrlimit(RLIMIT_NOFILE, &nofile) || getrlimit(RLIMIT_NOFILE, &r) || r.rlim_cur != 100 ||
        r.rlim_max != 200)
        _exit(7);
    /* Root may raise a hard limit again; an ordinary user may only lower it. */
    nofile.rlim_max = 300;
    if (setrlimit(RLIMIT_NOFILE, &nofile))
        _exit(8);
    if (!become_user())
        _exit(9);
    nofile.rlim_max = 250;
    if (setrlimit(RLIMIT_NOFILE, &nofile))
        _exit(10);
    nofile.rlim_max = 260;
    if (sys(__NR_setrlimit, RLIMIT_NOFILE, (long)&nofile, 0, 0) != -EPERM)
        _exit(11);
    if (getrlimit(RLIMIT_NOFILE, &r) || r.rlim_max != 250)
        _exit(12);
    _exit(0);
}

static pid_t root_pid;

static void prlimit_rules(void *arg)
{
    (void)arg;
    struct rlimit64 n = {0x80000000ull, 0x90000000ull}, o;
    if (sys(__NR_prlimit64, 0, RLIMIT_FSIZE, (long)&n, 0))
        _exit(2);
    struct rlimit r;
    if (getrlimit(RLIMIT_FSIZE, &r) || r.rlim_cur != 0x80000000u || r.rlim_max != 0x90000000u)
        _exit(3);
    if (sys(__NR_prlimit64, 0, RLIMIT_FSIZE, 0, (long)&o) || o.rlim_cur != 0x80000000ull ||
        o.rlim_max != 0x90000000ull)
        _exit(4);
    /* All ones and values with the high word set are unlimited, and read
     * back as all ones. */
    n.rlim_cur = 0x100000005ull;
    n.rlim_max = 0xffffffffull;
    if (sys(__NR_prlimit64, 0, RLIMIT_FSIZE, (long)&n, (long)&o) || o.rlim_cur != 0x80000000ull ||
        getrlimit(RLIMIT_FSIZE, &r) || r.rlim_cur != INF32 || r.rlim_max != INF32)
        _exit(5);
    if (sys(__NR_prlimit64, 0, RLIMIT_FSIZE, 0, (long)&o) || o.rlim_cur != 0xffffffffffffffffull)
        _exit(11);
    if (sys(__NR_prlimit64, 0, 16, 0, (long)&o) != -EINVAL ||
        sys(__NR_prlimit64, 0, RLIMIT_FSIZE, 8, 0) != -EFAULT ||
        sys(__NR_prlimit64, 0, RLIMIT_FSIZE, 0, 8) != -EFAULT ||
        sys(__NR_prlimit64, 99999, RLIMIT_FSIZE, 0, (long)&o) != -ESRCH)
        _exit(6);
    /* Root reads another process's limits; an ordinary user may not. */
    if (sys(__NR_prlimit64, root_pid, RLIMIT_NOFILE, 0, (long)&o) || o.rlim_cur == 0)
        _exit(7);
    if (!become_user())
        _exit(8);
    if (sys(__NR_prlimit64, root_pid, RLIMIT_NOFILE, 0, (long)&o) != -EPERM)
        _exit(9);
    if (sys(__NR_prlimit64, getpid(), RLIMIT_NOFILE, 0, (long)&o))
        _exit(10);
    _exit(0);
}

static void touch_pages(void *arg)
{
    int pages = (int)(long)arg;
    char *p = mmap(0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (int i = 0; i < pages; i++)
        p[i * PAGE] = 1;
    _exit(0);
}

static int usage_checks(void)
{
    struct rusage before, after, kids, thread;
    if (sys(__NR_getrusage, 2, (long)&before, 0, 0) != -EINVAL ||
        sys(__NR_getrusage, RUSAGE_SELF, 8, 0, 0) != -EFAULT)
        return 1;
    sys(__NR_getrusage, RUSAGE_SELF, (long)&before, 0, 0);
    char *p = mmap(0, 16 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (int i = 0; i < 16; i++)
        p[i * PAGE] = 1;
    if (sys(__NR_getrusage, RUSAGE_SELF, (long)&after, 0, 0) || sys(__NR_getrusage, RUSAGE_THREAD, (long)&thread, 0, 0))
        return 2;
    if (after.ru_minflt < before.ru_minflt + 16 || thread.ru_minflt < after.ru_minflt - 1)
        return 3;
    /* Resident size in kilobytes, at least the pages just touched. */
    if (after.ru_maxrss < 16 * 4 || after.ru_ixrss || after.ru_nswap || after.ru_msgsnd)
        return 4;
    if (after.ru_utime.tv_usec < 0 || after.ru_utime.tv_usec >= 1000000)
        return 5;
    munmap(p, 16 * PAGE);
    /* A reaped child's faults count for the children. */
    struct rusage k0;
    sys(__NR_getrusage, RUSAGE_CHILDREN, (long)&k0, 0, 0);
    if (in_child(touch_pages, (void *)40) != 0)
        return 6;
    if (sys(__NR_getrusage, RUSAGE_CHILDREN, (long)&kids, 0, 0) || kids.ru_minflt < k0.ru_minflt + 40)
        return 7;
    /* wait4 reports the reaped child's own usage. */
    pid_t pid = fork();
    if (pid == 0)
        touch_pages((void *)40);
    struct rusage waited;
    int status;
    memset(&waited, 0, sizeof(waited));
    if (wait4(pid, &status, 0, &waited) != pid || waited.ru_minflt < 40 || waited.ru_maxrss <= 0)
        return 8;
    return 0;
}

static int times_checks(void)
{
    struct tms t;
    long t0 = sys(__NR_times, 0, 0, 0, 0);
    if (sys(__NR_times, 8, 0, 0, 0) != -EFAULT)
        return 1;
    sleep_ms(50);
    long t1 = sys(__NR_times, (long)&t, 0, 0, 0);
    /* Ticks of 1/100 s: 50 ms is about five of them. */
    if (t1 - t0 < 4 || t1 - t0 > 8)
        return 2;
    if (t.tms_utime < 0 || t.tms_stime < 0 || t.tms_cutime < 0)
        return 3;
    return 0;
}

/* A child that stays in the caller's process group until killed. */
static pid_t idle_child(int as_user)
{
    pid_t pid = fork();
    if (pid == 0) {
        if (as_user)
            become_user();
        for (;;)
            sleep_ms(1000);
    }
    return pid;
}

static void end_child(pid_t pid)
{
    kill(pid, SIGKILL);
    wait4(pid, 0, 0, 0);
}

static int priority_checks(void)
{
    if (sys(__NR_getpriority, PRIO_PROCESS, 0, 0, 0) != 20)
        return 1;
    if (sys(__NR_getpriority, 3, 0, 0, 0) != -EINVAL || sys(__NR_setpriority, 3, 0, 0, 0) != -EINVAL)
        return 2;
    if (sys(__NR_getpriority, PRIO_PROCESS, 99999, 0, 0) != -ESRCH)
        return 3;
    /* Values are clamped to [-20, 19]; results are 20 - nice. */
    pid_t c = idle_child(0);
    if (sys(__NR_setpriority, PRIO_PROCESS, c, 100, 0) ||
        sys(__NR_getpriority, PRIO_PROCESS, c, 0, 0) != 1)
        return 4;
    if (sys(__NR_setpriority, PRIO_PROCESS, c, -100, 0) ||
        sys(__NR_getpriority, PRIO_PROCESS, c, 0, 0) != 40)
        return 5;
    end_child(c);
    /* A user without processes. */
    if (sys(__NR_setpriority, PRIO_USER, 4321, 10, 0) != -ESRCH ||
        sys(__NR_getpriority, PRIO_USER, 4321, 0, 0) != -ESRCH)
        return 6;
    return 0;
}

/* In its own process group with a root child and a child of user 1000, as
 * user 1000: the root member refuses, the own one changes, the result is
 * -EPERM. An ordinary user may not lower its own nice value either. */
static void group_priority(void *arg)
{
    (void)arg;
    setpgid(0, 0);
    pid_t a = idle_child(0);
    pid_t b = idle_child(1);
    sleep_ms(20);
    int code = 0;
    if (!become_user())
        code = 2;
    else if (sys(__NR_setpriority, PRIO_PGRP, 0, 10, 0) != -EPERM)
        code = 3;
    else if (sys(__NR_getpriority, PRIO_PROCESS, b, 0, 0) != 10 ||
             sys(__NR_getpriority, PRIO_PROCESS, a, 0, 0) != 20)
        code = 4;
    else if (sys(__NR_setpriority, PRIO_PROCESS, 0, 5, 0) != -EACCES)
        code = 5;
    else if (sys(__NR_getpriority, PRIO_PGRP, 0, 0, 0) != 20)
        code = 6; /* the largest 20 - nice of the group */
    else if (sys(__NR_setpriority, PRIO_USER, 0, 12, 0) ||
             sys(__NR_getpriority, PRIO_PROCESS, b, 0, 0) != 8)
        code = 7;
    kill(a, SIGKILL);
    kill(b, SIGKILL);
    _exit(code);
}

#define PRCTL(o, a, b, c, d) __syscall(__NR_prctl, (o), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)

static void prctl_options(void *arg)
{
    (void)arg;
    int v = -1;
    char name[16];
    if (PRCTL(0, 0, 0, 0, 0) != -EINVAL || PRCTL(47, 0, 0, 0, 0) != -EINVAL ||
        PRCTL(5, 0, 0, 0, 0) != -EINVAL || PRCTL(19, 0, 0, 0, 0) != -EINVAL)
        _exit(2);
    if (PRCTL(7, 0, 0, 0, 0) != 0) /* keep-caps, answered by the capability rules */
        _exit(3);
    if (PRCTL(1, 129, 0, 0, 0) != -EINVAL || PRCTL(1, 128, 0, 0, 0) || PRCTL(2, &v, 0, 0, 0) ||
        v != 128 || PRCTL(2, 8, 0, 0, 0) != -EFAULT)
        _exit(4);
    if (PRCTL(4, 2, 0, 0, 0) != -EINVAL || PRCTL(4, 0, 0, 0, 0) || PRCTL(3, 0, 0, 0, 0) != 0 ||
        PRCTL(4, 1, 0, 0, 0) || PRCTL(3, 0, 0, 0, 0) != 1)
        _exit(5);
    if (PRCTL(15, "abcdefghijklmnopqrst", 0, 0, 0) || PRCTL(16, name, 0, 0, 0) ||
        strcmp(name, "abcdefghijklmno") || PRCTL(15, 8, 0, 0, 0) != -EFAULT ||
        PRCTL(16, 8, 0, 0, 0) != -EFAULT)
        _exit(6);
    if (PRCTL(13, 0, 0, 0, 0) != 0 || PRCTL(14, 1, 0, 0, 0) != -EINVAL || PRCTL(14, 0, 0, 0, 0))
        _exit(7);
    long slack = PRCTL(30, 0, 0, 0, 0);
    if (slack <= 0 || PRCTL(29, 1000, 0, 0, 0) || PRCTL(30, 0, 0, 0, 0) != 1000 ||
        PRCTL(29, 0, 0, 0, 0) || PRCTL(30, 0, 0, 0, 0) != slack)
        _exit(8);
    /* Machine-check policy: early, late, default; a bad mode leaves "set". */
    if (PRCTL(34, 0, 0, 0, 0) != 2 || PRCTL(33, 1, 1, 0, 0) || PRCTL(34, 0, 0, 0, 0) != 1 ||
        PRCTL(33, 1, 0, 0, 0) || PRCTL(34, 0, 0, 0, 0) != 0 || PRCTL(33, 1, 2, 0, 0) ||
        PRCTL(34, 0, 0, 0, 0) != 2 || PRCTL(33, 1, 7, 0, 0) != -EINVAL ||
        PRCTL(34, 0, 0, 0, 0) != 0 || PRCTL(33, 0, 1, 0, 0) != -EINVAL ||
        PRCTL(33, 1, 1, 1, 0) != -EINVAL || PRCTL(34, 1, 0, 0, 0) != -EINVAL)
        _exit(9);
    if (PRCTL(36, 1, 0, 0, 0) || PRCTL(37, &v, 0, 0, 0) || v != 1 || PRCTL(37, 8, 0, 0, 0) != -EFAULT)
        _exit(10);
    if (PRCTL(41, 1, 1, 0, 0) != -EINVAL || PRCTL(41, 1, 0, 0, 0) || PRCTL(42, 0, 0, 0, 0) != 1 ||
        PRCTL(41, 0, 0, 0, 0) || PRCTL(42, 0, 0, 0, 0) != 0 || PRCTL(42, 1, 0, 0, 0) != -EINVAL)
        _exit(11);
    if (PRCTL(46, 0, 0, 0, 0) < 0 || PRCTL(45, 4, 0, 0, 0) != -122)
        _exit(12);
    if (PRCTL(38, 1, 1, 0, 0) != -EINVAL || PRCTL(39, 0, 0, 0, 0) != 0 ||
        PRCTL(38, 1, 0, 0, 0) || PRCTL(39, 0, 0, 0, 0) != 1 || PRCTL(39, 1, 0, 0, 0) != -EINVAL)
        _exit(13);
    _exit(0);
}

/* A second thread of the group spins until told to stop: the mode change
 * waits until it has been switched out once. */
static volatile int fp_spin_stop;
static int fp_spinner(void *arg)
{
    while (!fp_spin_stop)
        ;
    return 0;
}

static void prctl_fp_mode(void *arg)
{
    struct thread t;
    if (thread_start(&t, fp_spinner, 0, 0) != 0)
        _exit(1);
    long set_fr = PRCTL(45, 1, 0, 0, 0), got_fr = PRCTL(46, 0, 0, 0, 0);
    long set_32 = PRCTL(45, 2, 0, 0, 0), got_32 = PRCTL(46, 0, 0, 0, 0);
    fp_spin_stop = 1;
    thread_join(&t);
    if (set_fr != 0 || got_fr != 1)
        _exit(2);
    if (set_32 != 0 || got_32 != 2)
        _exit(3);
    _exit(0);
}

static void prctl_memory_map(void *arg)
{
    (void)arg;
    int self = open("/tests/limits", O_RDONLY);
    int dir = open("/tests", O_RDONLY);
    if (PRCTL(35, 1, 0, 0, 0) != -EINVAL) /* below the lowest mappable address */
        _exit(2);
    if (PRCTL(35, 1, 0x10000, 0, 1) != -EINVAL || PRCTL(35, 1, 0x10000, 4, 0) != -EINVAL ||
        PRCTL(35, 99, 0x10000, 0, 0) != -EINVAL || PRCTL(35, 12, 0x10000, 200, 0) != -EINVAL)
        _exit(3);
    if (PRCTL(35, 13, 99, 0, 0) != -EBADF || PRCTL(35, 13, dir, 0, 0) != -EACCES)
        _exit(4);
    /* The running program's file is still mapped. */
    if (PRCTL(35, 13, self, 0, 0) != -EBUSY)
        _exit(5);
    /* Argument fields need an area at or above the address. */
    if (PRCTL(35, 8, &self, 0, 0))
        _exit(6);
    unsigned long auxv[4] = {6, 4096, 0, 0};
    if (PRCTL(35, 12, auxv, sizeof(auxv), 0) || PRCTL(35, 12, 0x10000, 8, 0) != -EFAULT)
        _exit(7);
    if (!become_user() || PRCTL(35, 1, 0x10000, 0, 0) != -EPERM)
        _exit(8);
    _exit(0);
}

/* poll takes at most as many entries as the descriptor limit allows. */
static void poll_limit(void *arg)
{
    (void)arg;
    struct rlimit r = {8, 64};
    static struct pollfd fds[9];
    for (int i = 0; i < 9; i++)
        fds[i].fd = -1;
    if (setrlimit(RLIMIT_NOFILE, &r))
        _exit(2);
    if (poll(fds, 8, 0) != 0)
        _exit(3);
    if (poll(fds, 9, 0) != -1 || errno != EINVAL)
        _exit(4);
    _exit(0);
}

int main(int argc, char **argv)
{
    tap_plan("limits", 11);
    root_pid = getpid();
    int code;

    code = in_child(rlimit_rules, 0);
    tap_is(code, 0, "rlimit_rules_and_errors");
    code = in_child(prlimit_rules, 0);
    tap_is(code, 0, "prlimit64_conversions_and_permission");
    tap_is(usage_checks(), 0, "getrusage_counts_and_errors");
    tap_is(times_checks(), 0, "times_ticks_and_errors");
    tap_is(priority_checks(), 0, "priority_clamp_and_errors");
    code = in_child(group_priority, 0);
    tap_is(code, 0, "priority_group_partial_refusal");
    code = in_child(prctl_options, 0);
    tap_is(code, 0, "prctl_options_and_errors");
    tap_is(in_child(poll_limit, 0), 0, "poll_entries_within_nofile_limit");
    tap_is(in_child(prctl_fp_mode, 0), 0, "prctl_fp_mode_with_a_running_thread");
    code = in_child(prctl_memory_map, 0);
    tap_is(code, 0, "prctl_memory_map_rules");
    /* The limits file shows a changed limit. */
    struct rlimit r = {512, 4096};
    setrlimit(RLIMIT_NOFILE, &r);
    char buf[2048];
    int fd = open("/proc/self/limits", O_RDONLY);
    long n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    buf[n > 0 ? n : 0] = 0;
    if (n < 0)
        tap_skip("limits_file_shows_change", "no /proc");
    else
        tap_ok(strstr(buf, "512") != 0, "limits_file_shows_change");
    return tap_done();
}
