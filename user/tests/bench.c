/* Costs of the basic operations, in virtual time: each operation is
 * repeated for at least 100 ms of the monotonic clock and reported as
 *
 *   utest: # bench NAME NANOSECONDS ITERATIONS
 *
 * (the runner turns time into guest instructions with the model's clock).
 * Run with the argument "exit", the program only exits: the execve case
 * runs it that way. */
#include <string.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <tap.h>
#include <thread.h>
#include <unistd.h>

#include "benchtime.h"
#include "util.h"

#define PAGE 4096

static int null_call(void)
{
    getppid();
    return 1;
}

static int fork_exit_wait(void)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(0);
    int st;
    return pid > 0 && wait4(pid, &st, 0, 0) == pid && st == 0;
}

static int fork_exec_wait(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        char *argv[] = {"bench", "exit", 0};
        execve("/tests/bench", argv, environ);
        _exit(1);
    }
    int st;
    return pid > 0 && wait4(pid, &st, 0, 0) == pid && st == 0;
}

/* Page faults: a fresh anonymous area touched page by page. */
#define FAULT_PAGES 64
static int anon_faults(void)
{
    volatile char *p =
        mmap(0, FAULT_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return 0;
    for (int i = 0; i < FAULT_PAGES; i++)
        p[i * PAGE] = 1;
    munmap((void *)p, FAULT_PAGES * PAGE);
    return 1;
}

/* Copy-on-write faults, measured in a child over pages its parent wrote. */
static volatile char *cow_area;
static int cow_faults(void)
{
    for (int i = 0; i < FAULT_PAGES; i++)
        cow_area[i * PAGE] = 1;
    pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < FAULT_PAGES; i++)
            cow_area[i * PAGE] = 2;
        _exit(0);
    }
    int st;
    return pid > 0 && wait4(pid, &st, 0, 0) == pid && st == 0;
}

/* The same two fault kinds split into their parts, each part timed on its
 * own and summed over rounds until 100 ms have passed. Every part carries
 * the cost of one clock read, which the runner takes out with the
 * clock_gettime_monotonic figure. Reported like measure(), one round as the
 * unit:
 *   anon_touch_x64, anon_munmap_x64, anon_mmap_x64: 64 first touches of a
 *     fresh area, the munmap that tears the 64 pages down, the mmap;
 *   cow_copy_x64: the child's 64 copy faults after fork;
 *   cow_reuse_x64: the parent's 64 writes after the child is gone, each a
 *     fault that takes the page back without a copy. */
static void report_part(const char *name, long long ns, long rounds)
{
    tap_diag("bench %s %lld %ld", name, ns, rounds);
}

static int anon_fault_parts(void)
{
    long long touch = 0, unmap = 0, map = 0, t0, t1, t2, t3;
    long rounds = 0;
    do {
        t0 = bench_now_ns();
        volatile char *p =
            mmap(0, FAULT_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        t1 = bench_now_ns();
        if (p == MAP_FAILED)
            return 0;
        for (int i = 0; i < FAULT_PAGES; i++)
            p[i * PAGE] = 1;
        t2 = bench_now_ns();
        if (munmap((void *)p, FAULT_PAGES * PAGE))
            return 0;
        t3 = bench_now_ns();
        map += t1 - t0;
        touch += t2 - t1;
        unmap += t3 - t2;
        rounds++;
    } while (map + touch + unmap < BENCH_MIN_NS);
    report_part("anon_mmap_x64", map, rounds);
    report_part("anon_touch_x64", touch, rounds);
    report_part("anon_munmap_x64", unmap, rounds);
    return 1;
}

/* The child's time comes back through a page shared with it. */
static int cow_fault_parts(volatile long long *child_ns)
{
    long long copy = 0, reuse = 0, t0;
    long rounds = 0;
    for (int round = -1; copy + reuse < BENCH_MIN_NS; round++) {
        /* Round -1 only makes the area's pages present in the parent. */
        t0 = bench_now_ns();
        for (int i = 0; i < FAULT_PAGES; i++)
            cow_area[i * PAGE] = 1;
        if (round >= 0)
            reuse += bench_now_ns() - t0;
        *child_ns = -1;
        pid_t pid = fork();
        if (pid == 0) {
            t0 = bench_now_ns();
            for (int i = 0; i < FAULT_PAGES; i++)
                cow_area[i * PAGE] = 2;
            *child_ns = bench_now_ns() - t0;
            _exit(0);
        }
        int st;
        if (pid < 0 || wait4(pid, &st, 0, 0) != pid || st != 0 || *child_ns < 0)
            return 0;
        if (round >= 0) {
            copy += *child_ns;
            rounds++;
        }
    }
    report_part("cow_copy_x64", copy, rounds);
    report_part("cow_reuse_x64", reuse, rounds);
    return 1;
}

/* The time calls. */
static int clock_mono(void)
{
    struct timespec ts;
    return clock_gettime(CLOCK_MONOTONIC, &ts) == 0;
}
static int time_of_day(void)
{
    struct timeval tv;
    return gettimeofday(&tv, 0) == 0;
}
static int time_call(void)
{
    return syscall(__NR_time, 0, 0, 0, 0, 0, 0, 0) >= 0;
}

/* One byte to a child and back. */
static int to_child[2], to_parent[2];
static int round_trip(void)
{
    char c = 'p';
    return write(to_child[1], &c, 1) == 1 && read(to_parent[0], &c, 1) == 1;
}

/* A futex hand-over each way between two threads: each side wakes the
 * other and waits for its answer. */
static volatile int fw_ping, fw_pong;
static int fw_seq;
static int pong_thread(void *arg)
{
    int seen = 0;
    for (;;) {
        int v;
        while ((v = fw_ping) == seen)
            futex(&fw_ping, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, seen, 0, 0, 0);
        if (v < 0)
            return 0;
        seen = v;
        fw_pong = v;
        futex(&fw_pong, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, 0, 0, 0);
    }
}
static int futex_round_trip(void)
{
    int v = ++fw_seq, cur;
    fw_ping = v;
    futex(&fw_ping, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, 0, 0, 0);
    while ((cur = fw_pong) != v)
        futex(&fw_pong, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, cur, 0, 0, 0);
    return 1;
}

static int yield_once(void)
{
    return sched_yield() == 0;
}

/* 64 bytes through a pseudo-terminal and back: into the master, out of
 * the raw slave, back into the slave and out of the master. */
static int pty_master = -1, pty_slave = -1;
static int read_full(int fd, char *b, int n)
{
    int got = 0, r;
    while (got < n && (r = read(fd, b + got, n - got)) > 0)
        got += r;
    return got == n;
}
static int pty_round_trip(void)
{
    static char out[64] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    char in[64];
    return write(pty_master, out, 64) == 64 && read_full(pty_slave, in, 64) && write(pty_slave, in, 64) == 64 &&
           read_full(pty_master, in, 64) && !memcmp(in, out, 64);
}
static int pty_open_pair(void)
{
    mkdir("/tmp/bdev", 0755);
    mkdir("/tmp/bpts", 0755);
    if (mount("devtmpfs", "/tmp/bdev", "devtmpfs", 0, 0) || mount("devpts", "/tmp/bpts", "devpts", 0, ""))
        return 0;
    int n, zero = 0;
    char path[32];
    pty_master = open("/tmp/bdev/ptmx", O_RDWR | O_NOCTTY);
    if (pty_master < 0 || ioctl(pty_master, TIOCGPTN, &n) || ioctl(pty_master, TIOCSPTLCK, &zero))
        return 0;
    snprintf(path, sizeof(path), "/tmp/bpts/%d", n);
    pty_slave = open(path, O_RDWR | O_NOCTTY);
    struct termios t;
    if (pty_slave < 0 || ioctl(pty_slave, TCGETS, &t))
        return 0;
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    return ioctl(pty_slave, TCSETS, &t) == 0;
}

/* Loading and unloading a small module from an open file. */
static int module_fd = -1;
static int module_load_unload(void)
{
    return syscall(__NR_finit_module, module_fd, "", 0) == 0 &&
           syscall(__NR_delete_module, "modtest_small", 0) == 0;
}

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "exit"))
        return 0;
    tap_plan("bench", 15);

    tap_ok(measure("getppid", null_call, 256), "null_call");
    tap_ok(measure("clock_gettime_monotonic", clock_mono, 256), "clock_gettime_monotonic");
    tap_ok(measure("gettimeofday", time_of_day, 256), "gettimeofday");
    tap_ok(measure("time", time_call, 256), "time");
    tap_ok(measure("fork_exit_wait", fork_exit_wait, 4), "fork_exit_wait");
    tap_ok(measure("fork_execve_wait", fork_exec_wait, 2), "fork_execve_wait");
    tap_ok(measure("anon_fault_x64", anon_faults, 4), "anonymous_first_touch");

    cow_area =
        mmap(0, FAULT_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    tap_ok(cow_area != MAP_FAILED && measure("fork_cow_fault_x64", cow_faults, 2), "copy_on_write");
    tap_ok(anon_fault_parts(), "anonymous_fault_parts");
    volatile long long *child_ns =
        mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    tap_ok(cow_area != MAP_FAILED && child_ns != MAP_FAILED && cow_fault_parts(child_ns),
           "copy_on_write_parts");

    int ok = pipe(to_child) == 0 && pipe(to_parent) == 0;
    pid_t echo = ok ? fork() : -1;
    if (echo == 0) {
        /* Only the parent's ends stay open elsewhere: closing its write end
         * ends this loop. */
        close(to_child[1]);
        close(to_parent[0]);
        char c;
        while (read(to_child[0], &c, 1) == 1 && write(to_parent[1], &c, 1) == 1)
            ;
        _exit(0);
    }
    if (echo > 0) {
        close(to_child[0]);
        close(to_parent[1]);
    }
    tap_ok(echo > 0 && measure("pipe_round_trip", round_trip, 64), "pipe_round_trip");
    if (echo > 0) {
        close(to_child[1]);
        int st;
        wait4(echo, &st, 0, 0);
    }

    tap_ok(pty_open_pair() && measure("pty_round_trip_64", pty_round_trip, 16), "pty_round_trip_64");

    /* The rest on one processor: a hand-over is a switch, not a message
     * to the other hardware thread. */
    unsigned long cpu0 = 1;
    sched_setaffinity(0, sizeof(cpu0), &cpu0);
    struct thread t;
    ok = thread_start(&t, pong_thread, 0, 0) == 0;
    tap_ok(ok && measure("futex_wake_wait_x2", futex_round_trip, 64), "futex_wake_wait");
    if (ok) {
        fw_ping = -1;
        futex(&fw_ping, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, 0, 0, 0);
        thread_join(&t);
    }

    /* Two processes yielding to each other: each yield of this one lets
     * the other run one yield. */
    pid_t yielder = fork();
    if (yielder == 0) {
        for (;;)
            sched_yield();
    }
    tap_ok(yielder > 0 && measure("sched_yield_2proc", yield_once, 64), "sched_yield_two_processes");
    if (yielder > 0) {
        kill(yielder, SIGKILL);
        int st;
        wait4(yielder, &st, 0, 0);
    }
    module_fd = open("/lib/modules/modtest_small.ko", O_RDONLY);
    tap_ok(module_fd >= 0 && measure("module_load_unload", module_load_unload, 1), "module_load_unload");
    return tap_done();
}
