/* The policy calls and the real-time class from user space: priorities
 * and their errors and permissions, and real-time tasks preempting fair
 * ones. */
#include <errno.h>
#include <signal.h>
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
    sleep_ms(10);
    unsigned long start = counters[0];
    sleep_ms(40);
    unsigned long during = counters[0] - start;
    reap(rt);
    sleep_ms(20);
    unsigned long after = counters[0];
    reap(fair);
    tap_ok(before > 0 && during == 0 && after > start, "fifo_preempts_fair (%lu %lu %lu)", before, during, after);
}

int main(void)
{
    tap_plan("rt", 7 + 10 + 3);
    priority_ranges();
    bad_requests();
    tap_is(in_child(policy_round_trip, 0), 0, "policy_round_trip");
    tap_is(in_child(unprivileged, 0), 0, "unprivileged_rules");
    counters = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    rt_preempts_fair();
    return tap_done();
}
