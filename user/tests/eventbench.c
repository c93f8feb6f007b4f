/* Costs of event descriptors in virtual time, reported like the bench
 * program's ("utest: # bench NAME NANOSECONDS ITERATIONS"): an epoll_wait
 * woken through a pipe, and an eventfd write and read. */
#include <tap.h>
#include <uapi/asm/epoll.h>
#include <unistd.h>

#define MIN_NS 100000000LL

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int measure(const char *name, int (*op)(void), int batch)
{
    long long start = now_ns(), elapsed;
    long iterations = 0;
    int ok = 1;
    do {
        for (int i = 0; i < batch; i++)
            ok &= op();
        iterations += batch;
        elapsed = now_ns() - start;
    } while (elapsed < MIN_NS && ok);
    tap_diag("bench %s %lld %ld", name, elapsed, iterations);
    return ok && elapsed > 0;
}

static int ep, pfd[2], efd;

/* One byte written makes the pipe ready; the wait reports it and the read
 * empties the pipe again. */
static int epoll_pipe_wakeup(void)
{
    static char c = 'b';
    struct epoll_event ev;
    return write(pfd[1], &c, 1) == 1 && syscall(__NR_epoll_wait, ep, &ev, 1, -1) == 1 && read(pfd[0], &c, 1) == 1;
}

static int eventfd_write_read(void)
{
    unsigned long long v = 1;
    return write(efd, &v, 8) == 8 && read(efd, &v, 8) == 8 && v == 1;
}

int main(void)
{
    tap_plan("eventbench", 2);
    ep = syscall(__NR_epoll_create1, 0);
    struct epoll_event ev = {POLLIN, 0, 1};
    int ok = ep >= 0 && pipe(pfd) == 0 && syscall(__NR_epoll_ctl, ep, EPOLL_OP_ADD, pfd[0], &ev) == 0;
    tap_ok(ok && measure("epoll_wait_pipe_wakeup", epoll_pipe_wakeup, 128), "epoll_wait_pipe_wakeup");
    efd = syscall(__NR_eventfd2, 0, 0);
    tap_ok(efd >= 0 && measure("eventfd_write_read", eventfd_write_read, 256), "eventfd_write_read");
    return tap_done();
}
