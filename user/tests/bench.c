/* Costs of the basic operations, in virtual time: each operation is
 * repeated for at least 100 ms of the monotonic clock and reported as
 *
 *   utest: # bench NAME NANOSECONDS ITERATIONS
 *
 * (the runner turns time into guest instructions with the model's clock).
 * Run with the argument "exit", the program only exits: the execve case
 * runs it that way. */
#include <string.h>
#include <sys/mman.h>
#include <tap.h>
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

/* One byte to a child and back. */
static int to_child[2], to_parent[2];
static int round_trip(void)
{
    char c = 'p';
    return write(to_child[1], &c, 1) == 1 && read(to_parent[0], &c, 1) == 1;
}

int main(int argc, char **argv)
{
    if (argc > 1 && !strcmp(argv[1], "exit"))
        return 0;
    tap_plan("bench", 6);

    tap_ok(measure("getppid", null_call, 256), "null_call");
    tap_ok(measure("fork_exit_wait", fork_exit_wait, 4), "fork_exit_wait");
    tap_ok(measure("fork_execve_wait", fork_exec_wait, 2), "fork_execve_wait");
    tap_ok(measure("anon_fault_x64", anon_faults, 4), "anonymous_first_touch");

    cow_area =
        mmap(0, FAULT_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    tap_ok(cow_area != MAP_FAILED && measure("fork_cow_fault_x64", cow_faults, 2), "copy_on_write");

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
    return tap_done();
}
