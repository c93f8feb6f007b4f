/* Scheduling seen from user space: a task woken after heavy fork churn
 * still gets the processor from a busy loop. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

int fp_pass(int n);

static volatile int interrupted;
static void on_int(int sig) { interrupted = 1; }

/* Forks and reaps n children that exit at once. */
static int churn(int n)
{
    for (int i = 0; i < n; i++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        int st;
        if (pid < 0 || wait4(pid, &st, 0, 0) != pid)
            return 0;
    }
    return 1;
}

/* A background child sleeps and then interrupts its parent, which spins
 * in a loop that traps to the FP emulator on every pass: the child must
 * get its turn within a few scheduling periods of its wake-up. Returns the
 * time from the child's wake-up to the interrupt in ms, or -1. */
static long long starvation_probe(int sleep_ms_before)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_int;
    sigaction(SIGINT, &sa, 0);
    interrupted = 0;
    pid_t parent = getpid();
    long long start = now_ms();
    pid_t pid = fork();
    if (pid == 0) {
        sleep_ms(sleep_ms_before);
        kill(parent, SIGINT);
        _exit(0);
    }
    while (!interrupted && now_ms() - start < sleep_ms_before + 2000)
        fp_pass(1);
    long long late = now_ms() - start - sleep_ms_before;
    int st;
    wait4(pid, &st, 0, 0);
    sa.sa_handler = SIG_DFL;
    sigaction(SIGINT, &sa, 0);
    return interrupted ? late : -1;
}

/* The processor a task last ran on, from /proc/self/stat. */
static int my_cpu(void)
{
    char buf[512];
    int fd = open("/proc/self/stat", O_RDONLY);
    if (fd < 0)
        return -1;
    int n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    /* Field 3 (the state) follows ") "; the processor is field 39. */
    p += 2;
    for (int field = 3; field < 39 && p; field++) {
        p = strchr(p, ' ');
        if (p)
            p++;
    }
    return p ? atoi(p) : -1;
}

/* Two busy children started together: they run on both hardware threads
 * at once. Each spins for a while and reports where it ran last. */
static void busy_pair(void)
{
    int fds[2];
    pipe(fds);
    pid_t kids[2];
    for (int i = 0; i < 2; i++) {
        kids[i] = fork();
        if (kids[i] == 0) {
            long long until = now_ms() + 60;
            while (now_ms() < until)
                ;
            char c = (char)('0' + my_cpu());
            write(fds[1], &c, 1);
            _exit(0);
        }
    }
    char got[2] = {0, 0};
    read(fds[0], &got[0], 1);
    read(fds[0], &got[1], 1);
    for (int i = 0; i < 2; i++) {
        int st;
        wait4(kids[i], &st, 0, 0);
    }
    close(fds[0]);
    close(fds[1]);
    tap_ok((got[0] == '0' && got[1] == '1') || (got[0] == '1' && got[1] == '0'), "busy_pair_on_both_threads (%c %c)",
           got[0], got[1]);
}

static void drop_and_set_init(void *arg)
{
    unsigned long mask = 1;
    if (__syscall(__NR_setuid, 1000, 0, 0, 0, 0, 0, 0) != 0)
        _exit(10);
    if (sched_setaffinity(1, sizeof(mask), &mask) != -1 || errno != EPERM)
        _exit(11);
    if (sched_setaffinity(0, sizeof(mask), &mask) != 0)
        _exit(12);
    _exit(0);
}

static void affinity(void)
{
    unsigned long mask = 0;
    tap_ok(sched_getaffinity(0, 1, &mask) == -1 && errno == EINVAL, "getaffinity_len1_einval");
    int n = sched_getaffinity(0, 8, &mask);
    tap_ok(n == 4 && mask == 3, "getaffinity_both (%d, %#lx)", n, mask);
    mask = 0;
    tap_ok(sched_setaffinity(0, sizeof(mask), &mask) == -1 && errno == EINVAL, "setaffinity_empty_einval");
    mask = 1;
    tap_ok(sched_setaffinity(999999, sizeof(mask), &mask) == -1 && errno == ESRCH, "setaffinity_no_task");
    tap_is(in_child(drop_and_set_init, 0), 0, "setaffinity_permission");
    /* Pinned to the second hardware thread, a task runs there. */
    mask = 2;
    int cpu = -1;
    if (sched_setaffinity(0, sizeof(mask), &mask) == 0) {
        sched_yield();
        cpu = my_cpu();
    }
    mask = 3;
    sched_setaffinity(0, sizeof(mask), &mask);
    tap_is(cpu, 1, "pinned_to_second_thread");
}

int main(void)
{
    tap_plan("sched", 3 + 1 + 6);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    busy_pair();
    affinity();
    long long late = starvation_probe(100);
    tap_ok(late >= 0 && late < 50, "wakeup_runs_fresh (%lld ms late)", late);
    tap_ok(churn(1500), "fork_churn");
    late = starvation_probe(200);
    tap_ok(late >= 0 && late < 50, "wakeup_runs_after_churn (%lld ms late)", late);
    return tap_done();
}
