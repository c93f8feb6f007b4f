/* Costs of event descriptors in virtual time, reported like the bench
 * program's ("utest: # bench NAME NANOSECONDS ITERATIONS"): an epoll_wait
 * that finds a pipe made ready, one that sleeps until another process
 * writes the pipe (a round trip: the sleeper answers on a second pipe), and
 * an eventfd write and read. */
#include <tap.h>
#include <uapi/asm/epoll.h>
#include <unistd.h>

#include "benchtime.h"

static int ep, pfd[2], efd;

/* One byte written makes the pipe ready; the wait reports it and the read
 * empties the pipe again. */
static int epoll_pipe_wakeup(void)
{
    static char c = 'b';
    struct epoll_event ev;
    return write(pfd[1], &c, 1) == 1 && syscall(__NR_epoll_wait, ep, &ev, 1, -1) == 1 && read(pfd[0], &c, 1) == 1;
}

/* The child sleeps in epoll_wait on the first pipe and answers each byte
 * on the second. */
static int back[2];
static void echo_child(void)
{
    char c;
    struct epoll_event ev;
    while (syscall(__NR_epoll_wait, ep, &ev, 1, -1) == 1 && read(pfd[0], &c, 1) == 1 && c != 'q')
        write(back[1], &c, 1);
    _exit(0);
}

static int epoll_sleeper_round_trip(void)
{
    char c = 'r';
    return write(pfd[1], &c, 1) == 1 && read(back[0], &c, 1) == 1;
}

static int eventfd_write_read(void)
{
    unsigned long long v = 1;
    return write(efd, &v, 8) == 8 && read(efd, &v, 8) == 8 && v == 1;
}

int main(void)
{
    tap_plan("eventbench", 3);
    ep = syscall(__NR_epoll_create1, 0);
    struct epoll_event ev = {POLLIN, 0, 1};
    int ok = ep >= 0 && pipe(pfd) == 0 && syscall(__NR_epoll_ctl, ep, EPOLL_OP_ADD, pfd[0], &ev) == 0;
    tap_ok(ok && measure("epoll_wait_pipe_wakeup", epoll_pipe_wakeup, 128), "epoll_wait_pipe_wakeup");
    pid_t pid = pipe(back) == 0 ? fork() : -1;
    if (pid == 0)
        echo_child();
    tap_ok(pid > 0 && measure("epoll_wait_pipe_wakeup_sleeping", epoll_sleeper_round_trip, 64),
           "epoll_wait_pipe_wakeup_sleeping");
    write(pfd[1], "q", 1);
    wait4(pid, 0, 0, 0);
    efd = syscall(__NR_eventfd2, 0, 0);
    tap_ok(efd >= 0 && measure("eventfd_write_read", eventfd_write_read, 256), "eventfd_write_read");
    return tap_done();
}
