/* The policy calls and the real-time class from user space: priorities
 * and their errors and permissions, and real-time tasks preempting fair
 * ones. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static long sc(long nr, long a, long b, long c, long d) { return __syscall(nr, a, b, c, d, 0, 0, 0); }
static long setsched(int pid, int policy, int prio)
{
    struct sched_param p = {prio};
    return sc(__NR_sched_setscheduler, pid, policy, (long)&p, 0);
}
static long pin(int pid, unsigned long mask) { return sc(__NR_sched_setaffinity, pid, sizeof(mask), (long)&mask, 0); }

static void priority_ranges(void)
{
    static const struct {
        int policy;
        long max, min;
    } cases[] = {{SCHED_NORMAL, 0, 0}, {SCHED_FIFO, 99, 1},    {SCHED_RR, 99, 1}, {SCHED_BATCH, 0, 0},
                 {SCHED_IDLE, 0, 0},   {SCHED_DEADLINE, 0, 0}, {4, -EINVAL, -EINVAL}};
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long mx = sc(__NR_sched_get_priority_max, cases[i].policy, 0, 0, 0);
        long mn = sc(__NR_sched_get_priority_min, cases[i].policy, 0, 0, 0);
        tap_ok(mx == cases[i].max && mn == cases[i].min, "priority_range_policy_%d (%ld %ld)", cases[i].policy, mx, mn);
    }
}

static void bad_requests(void)
{
    struct sched_param p = {0};
    static const struct {
        const char *name;
        int pid, policy, prio, null_param;
        long want;
    } cases[] = {
        {"fifo_priority_0", 0, SCHED_FIFO, 0, 0, -EINVAL},   {"normal_priority_5", 0, SCHED_NORMAL, 5, 0, -EINVAL},
        {"negative_policy", 0, -1, 0, 0, -EINVAL},           {"null_param", 0, SCHED_FIFO, 1, 1, -EINVAL},
        {"negative_pid", -1, SCHED_FIFO, 1, 0, -EINVAL},     {"no_task", 999999, SCHED_FIFO, 1, 0, -ESRCH},
        {"priority_100", 0, SCHED_FIFO, 100, 0, -EINVAL},    {"policy_4", 0, 4, 0, 0, -EINVAL},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        p.sched_priority = cases[i].prio;
        long r = sc(__NR_sched_setscheduler, cases[i].pid, cases[i].policy, cases[i].null_param ? 0 : (long)&p, 0);
        tap_is(r, cases[i].want, "setscheduler_%s", cases[i].name);
    }
    tap_is(sc(__NR_sched_getscheduler, -1, 0, 0, 0), -EINVAL, "getscheduler_negative_pid");
    tap_is(sc(__NR_sched_getparam, 0, 0, 0, 0), -EINVAL, "getparam_null");
}

/* Run in a child (it changes its own policy). */
static void policy_round_trip(void *arg)
{
    struct sched_param p = {0};
    if (setsched(0, SCHED_FIFO, 10) != 0 || sc(__NR_sched_getscheduler, 0, 0, 0, 0) != SCHED_FIFO)
        _exit(1);
    if (sc(__NR_sched_getparam, 0, (long)&p, 0, 0) != 0 || p.sched_priority != 10)
        _exit(2);
    if (setsched(0, SCHED_FIFO, 10) != 0)  /* the same again */
        _exit(3);
    if (setsched(0, SCHED_RR | SCHED_RESET_ON_FORK, 20) != 0 ||
        sc(__NR_sched_getscheduler, 0, 0, 0, 0) != (SCHED_RR | SCHED_RESET_ON_FORK))
        _exit(4);
    struct timespec ts = {0, 0};
    if (sc(__NR_sched_rr_get_interval, 0, (long)&ts, 0, 0) != 0 || ts.tv_sec != 0 || ts.tv_nsec != 100000000)
        _exit(5);
    pid_t kid = fork();
    if (kid == 0)
        _exit(sc(__NR_sched_getscheduler, 0, 0, 0, 0) == SCHED_NORMAL ? 0 : 1);
    int st;
    wait4(kid, &st, 0, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st))
        _exit(6);
    /* Clearing reset-on-fork is refused to an unprivileged caller only. */
    if (setsched(0, SCHED_NORMAL, 0) != 0 || sc(__NR_sched_getscheduler, 0, 0, 0, 0) != SCHED_NORMAL)
        _exit(7);
    /* The attribute record: a larger one with a set byte beyond 48. */
    unsigned char rec[56];
    memset(rec, 0, sizeof(rec));
    *(unsigned *)rec = 56;
    rec[50] = 1;
    if (sc(__NR_sched_setattr, 0, (long)rec, 0, 0) != -E2BIG || *(unsigned *)rec != 48)
        _exit(8);
    struct sched_attr a;
    memset(&a, 0, sizeof(a));
    a.size = 48;
    a.sched_policy = SCHED_BATCH;
    a.sched_nice = 3;
    if (sc(__NR_sched_setattr, 0, (long)&a, 0, 0) != 0)
        _exit(9);
    memset(&a, 0xff, sizeof(a));
    if (sc(__NR_sched_getattr, 0, (long)&a, sizeof(a), 0) != 0 || a.size != 48 || a.sched_policy != SCHED_BATCH ||
        a.sched_nice != 3 || a.sched_priority != 0)
        _exit(10);
    _exit(0);
}

/* Unprivileged, with the default limits (no real-time priority, a nice
 * limit of 0): no real-time policy, no lower nice; a higher one is fine. */
static void unprivileged(void *arg)
{
    if (sc(__NR_setuid, 1000, 0, 0, 0) != 0)
        _exit(1);
    if (setsched(0, SCHED_FIFO, 1) != -EPERM)
        _exit(2);
    if (sc(__NR_nice, 5, 0, 0, 0) != 0)
        _exit(3);
    if (sc(__NR_nice, -1, 0, 0, 0) != -EPERM)
        _exit(4);
    if (setsched(1, SCHED_NORMAL, 0) != -EPERM) /* init is root's */
        _exit(5);
    _exit(0);
}

/* Same user, fewer capabilities: the caller may not reschedule or move a
 * task that holds capabilities it lacks. */
static void capless(void *arg)
{
    struct {
        unsigned version;
        int pid;
    } hdr = {0x20080522, 0};
    unsigned data[6] = {0};
    if (sc(__NR_capset, (long)&hdr, (long)data, 0, 0) != 0)
        _exit(1);
    int parent = (int)sc(__NR_getppid, 0, 0, 0, 0);
    if (setsched(parent, SCHED_NORMAL, 0) != -EPERM)
        _exit(2);
    unsigned long mask = 3;
    if (sc(__NR_sched_setaffinity, parent, sizeof(mask), (long)&mask, 0) != -EPERM)
        _exit(3);
    if (setsched(0, SCHED_NORMAL, 0) != 0) /* itself: allowed */
        _exit(4);
    _exit(0);
}

/* A spinning task counting in shared memory. */
static volatile unsigned long *counters;
static pid_t spin_child(int slot, unsigned long cpus, int policy, int prio, int ms)
{
    pid_t pid = fork();
    if (pid == 0) {
        pin(0, cpus);
        if (policy != SCHED_NORMAL && setsched(0, policy, prio) != 0)
            _exit(1);
        long long until = now_ms() + ms;
        while (now_ms() < until)
            counters[slot]++;
        _exit(0);
    }
    return pid;
}

static void reap(pid_t pid)
{
    int st;
    wait4(pid, &st, 0, 0);
}

/* While a FIFO task spins on the second hardware thread, a fair task there
 * makes no progress. */
static void rt_preempts_fair(void)
{
    counters[0] = counters[1] = 0;
    pid_t fair = spin_child(0, 2, SCHED_NORMAL, 0, 200);
    sleep_ms(20);
    unsigned long before = counters[0];
    pid_t rt = spin_child(1, 2, SCHED_FIFO, 10, 60);
    /* The window opens once the FIFO task spins: until then it is a fair
     * task waiting for its turn on that thread. */
    for (int i = 0; i < 50 && !counters[1]; i++)
        sleep_ms(1);
    unsigned long start = counters[0];
    sleep_ms(40);
    unsigned long during = counters[0] - start;
    reap(rt);
    sleep_ms(20);
    unsigned long after = counters[0];
    reap(fair);
    tap_ok(before > 0 && during == 0 && after > start, "fifo_preempts_fair (%lu %lu %lu)", before, during, after);
}


static long sysctl_num(const char *name)
{
    char path[96], buf[32];
    snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
    return read_text(path, buf, sizeof(buf)) > 0 ? strtol(buf, 0, 10) : -9999;
}

static long sysctl_set(const char *name, const char *val)
{
    char path[96];
    snprintf(path, sizeof(path), "/proc/sys/kernel/%s", name);
    return write_text(path, val);
}

/* The bandwidth and slice files: defaults, refused values left unchanged,
 * 0 restoring the default slice. */
static void rt_sysctls(void)
{
    tap_ok(sysctl_num("sched_rt_period_us") == 1000000 && sysctl_num("sched_rt_runtime_us") == 950000,
           "rt_bandwidth_defaults");
    static const struct {
        const char *name, *val;
    } bad[] = {{"sched_rt_period_us", "0"}, {"sched_rt_runtime_us", "1000001"}};
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        long r = sysctl_set(bad[i].name, bad[i].val);
        tap_ok(r == -EINVAL && sysctl_num("sched_rt_period_us") == 1000000 &&
                   sysctl_num("sched_rt_runtime_us") == 950000,
               "rt_sysctl_refuses_%s_%s (%ld)", bad[i].name, bad[i].val, r);
    }
    long a = sysctl_set("sched_rr_timeslice_ms", "30"), b = sysctl_num("sched_rr_timeslice_ms");
    long c = sysctl_set("sched_rr_timeslice_ms", "0"), d = sysctl_num("sched_rr_timeslice_ms");
    tap_ok(a > 0 && b == 30 && c > 0 && d == 100, "rr_timeslice_set_and_reset (%ld %ld)", b, d);
    tap_ok(sysctl_num("max_lock_depth") == 1024, "max_lock_depth_file");
}

/* Processor time of a child that has ended, in milliseconds. */
static long reap_cpu_ms(pid_t pid)
{
    struct rusage ru;
    int st;
    if (wait4(pid, &st, 0, &ru) != pid)
        return -1;
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
}

/* With a real-time hog on each hardware thread, the queues together use
 * their 95% shares of each period and are throttled for the rest, in
 * which the fair tasks beside them run. A queue may borrow budget from
 * the other one, so the 5% is measured over both processors, as the fair
 * tasks' processor time. The period is shortened to 100 ms to keep the
 * run short; the share is the default one. */
static void rt_throttled(void)
{
    /* The runtime may never exceed the period: shrink it first. */
    long r2 = sysctl_set("sched_rt_runtime_us", "95000"), r1 = sysctl_set("sched_rt_period_us", "100000");
    /* The fair tasks first (while this one still gets the processors to
     * fork), then the hogs, which outlast them. */
    pid_t fair0 = spin_child(0, 1, SCHED_NORMAL, 0, 450);
    pid_t fair1 = spin_child(3, 2, SCHED_NORMAL, 0, 450);
    pid_t hog0 = spin_child(1, 1, SCHED_FIFO, 10, 500);
    pid_t hog1 = spin_child(2, 2, SCHED_FIFO, 10, 500);
    long f0 = reap_cpu_ms(fair0), f1 = reap_cpu_ms(fair1);
    reap(hog0);
    reap(hog1);
    sysctl_set("sched_rt_period_us", "1000000");
    sysctl_set("sched_rt_runtime_us", "950000");
    /* 5% of 2 x 450 processor-milliseconds is 45. */
    tap_ok(r1 > 0 && r2 > 0 && f0 >= 0 && f1 >= 0 && f0 + f1 >= 20 && f0 + f1 <= 110,
           "rt_throttled_at_95_percent (fair tasks ran %ld + %ld ms of 450)", f0, f1);
}

static long setattr_dl(int pid, unsigned long long runtime, unsigned long long deadline, unsigned long long period)
{
    struct sched_attr a;
    memset(&a, 0, sizeof(a));
    a.size = sizeof(a);
    a.sched_policy = SCHED_DEADLINE;
    a.sched_runtime = runtime;
    a.sched_deadline = deadline;
    a.sched_period = period;
    return sc(__NR_sched_setattr, pid, (long)&a, 0, 0);
}

#define MS 1000000ULL

static void dl_bad_params(void)
{
    static const struct {
        const char *name;
        unsigned long long runtime, deadline, period;
    } cases[] = {
        {"deadline_0", 10 * MS, 0, 0},          {"runtime_below_1024ns", 1000, 10 * MS, 10 * MS},
        {"period_below_deadline", 1 * MS, 10 * MS, 5 * MS}, {"deadline_below_runtime", 10 * MS, 5 * MS, 20 * MS},
        {"deadline_top_bit", 1 * MS, 1ULL << 63, 0},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        tap_is(setattr_dl(0, cases[i].runtime, cases[i].deadline, cases[i].period), -EINVAL, "dl_refuses_%s",
               cases[i].name);
}

/* A deadline task with 10 ms every 100 ms that spins for 400 ms gets
 * about 40 ms of processor time: the rest of each period it is throttled
 * until its replenishment. Its parameters read back, and it cannot fork. */
static void dl_cbs(void *arg)
{
    if (setattr_dl(0, 10 * MS, 100 * MS, 0) != 0)
        _exit(1);
    if (sc(__NR_sched_getscheduler, 0, 0, 0, 0) != SCHED_DEADLINE)
        _exit(2);
    struct sched_attr a;
    memset(&a, 0, sizeof(a));
    if (sc(__NR_sched_getattr, 0, (long)&a, sizeof(a), 0) != 0 || a.sched_policy != SCHED_DEADLINE ||
        a.sched_runtime != 10 * MS || a.sched_deadline != 100 * MS || a.sched_period != 100 * MS)
        _exit(3);
    if (sc(__NR_fork, 0, 0, 0, 0) != -EAGAIN)
        _exit(4);
    struct timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    long long until = now_ms() + 400;
    while (now_ms() < until)
        ;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    long long used = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    _exit(used >= 30 && used <= 60 ? 0 : 100 + (int)(used > 150 ? 150 : used));
}

/* The two processors together admit 2 x 95% of deadline bandwidth: one
 * task of 100% fits, a second does not; a task leaving the class gives
 * its share back; the real-time share cannot drop below what is admitted. */
static void dl_admission(void)
{
    pid_t a = fork();
    if (a == 0) {
        if (setattr_dl(0, 100 * MS, 100 * MS, 0) != 0)
            _exit(1);
        sleep_ms(300);
        _exit(0);
    }
    sleep_ms(50);
    long second = setattr_dl(0, 100 * MS, 100 * MS, 0);
    long shrink = sysctl_set("sched_rt_runtime_us", "500000");
    long kept = sysctl_num("sched_rt_runtime_us");
    int st;
    wait4(a, &st, 0, 0);
    sleep_ms(10); /* the share goes back at the dead task's last switch */
    long third = setattr_dl(0, 100 * MS, 100 * MS, 0);
    long back = setsched(0, SCHED_NORMAL, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0 && second == -EBUSY, "dl_admission_refuses_overcommit (%ld)", second);
    tap_ok(shrink == -EBUSY && kept == 950000, "rt_runtime_not_below_admitted_dl (%ld %ld)", shrink, kept);
    tap_ok(third == 0 && back == 0, "dl_bandwidth_returned_on_exit (%ld %ld)", third, back);
}

static void dl_unprivileged(void *arg)
{
    if (sc(__NR_setuid, 1000, 0, 0, 0) != 0)
        _exit(1);
    _exit(setattr_dl(0, 1 * MS, 10 * MS, 0) == -EPERM ? 0 : 2);
}

int main(void)
{
    tap_plan("rt", 7 + 10 + 3 + 4 + 1 + 5 + 2 + 3 + 1 + 1);
    priority_ranges();
    bad_requests();
    tap_is(in_child(policy_round_trip, 0), 0, "policy_round_trip");
    tap_is(in_child(unprivileged, 0), 0, "unprivileged_rules");
    tap_is(in_child(capless, 0), 0, "capless_caller_refused");
    counters = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    rt_preempts_fair();
    if (access("/proc/sys/kernel", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    rt_sysctls();
    rt_throttled();
    dl_bad_params();
    tap_is(in_child(dl_unprivileged, 0), 0, "dl_unprivileged_refused");
    tap_is(in_child(dl_cbs, 0), 0, "dl_runtime_enforced_per_period");
    dl_admission();
    return tap_done();
}
