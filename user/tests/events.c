/* Event descriptors: eventfd counters, epoll instances (level, edge and
 * one-shot items, nesting and its checks, limits, time-outs), signalfd
 * readers, the names and inode they share and their fdinfo lines. */
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/epoll.h>
#include <uapi/asm/eventfd.h>
#include <uapi/asm/signalfd.h>
#include <unistd.h>

#include "util.h"

typedef unsigned long long u64;

static int efd(unsigned int count, int flags) { return syscall(__NR_eventfd2, count, flags); }
static int ep_create(void) { return syscall(__NR_epoll_create1, 0); }
static int ep_ctl(int ep, int op, int fd, unsigned events, u64 data)
{
    struct epoll_event ev = {events, 0, data};
    return syscall(__NR_epoll_ctl, ep, op, fd, &ev);
}
static int ep_wait(int ep, struct epoll_event *evs, int max, int timeout)
{
    return syscall(__NR_epoll_wait, ep, evs, max, timeout);
}
static int ep_ready(int ep) /* how many items one non-blocking wait reports */
{
    struct epoll_event evs[8];
    return ep_wait(ep, evs, 8, 0);
}
static int sfd_create(int fd, const sigset_t *set, int flags)
{
    return syscall(__NR_signalfd4, fd, set, sizeof(sigset_t), flags);
}
static int put64(int fd, u64 v) { return write(fd, &v, 8); }
static u64 get64(int fd)
{
    u64 v = 0;
    return read(fd, &v, 8) == 8 ? v : ~0ULL;
}

/* The whole of a small /proc file, or "" when it cannot be read. */
static char text[1024];
static const char *slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    text[0] = 0;
    if (fd < 0)
        return text;
    int n = read(fd, text, sizeof(text) - 1);
    close(fd);
    text[n > 0 ? n : 0] = 0;
    return text;
}
static const char *fdinfo(int fd)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", fd);
    return slurp(path);
}
static int link_is(int fd, const char *want)
{
    char path[64], buf[64];
    snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
    int n = readlink(path, buf, sizeof(buf) - 1);
    if (n < 0) {
        tap_diag("readlink %s: %d", path, errno);
        return 0;
    }
    buf[n] = 0;
    if (strcmp(buf, want) != 0) {
        tap_diag("fd %d is %s, not %s", fd, buf, want);
        return 0;
    }
    return 1;
}

static void anon_files(void)
{
    int e = efd(0, O_NONBLOCK | O_CLOEXEC), ep = ep_create();
    sigset_t set;
    memset(&set, 0, sizeof(set));
    int s = sfd_create(-1, &set, 0);
    tap_ok(link_is(e, "anon_inode:[eventfd]") && link_is(ep, "anon_inode:[eventpoll]") &&
               link_is(s, "anon_inode:[signalfd]"),
           "anon_names");
    struct stat64 a, b, c;
    tap_ok(fstat64(e, &a) == 0 && fstat64(ep, &b) == 0 && fstat64(s, &c) == 0 && a.st_ino == b.st_ino &&
               b.st_ino == c.st_ino,
           "anon_one_inode");
    int fl = fcntl(e, F_GETFL);
    tap_ok((fl & O_ACCMODE) == O_RDWR && (fl & O_NONBLOCK) && !(fl & O_CLOEXEC) &&
               fcntl(e, F_GETFD) == FD_CLOEXEC && fcntl(ep, F_GETFD) == 0,
           "anon_flags");
    close(e);
    close(ep);
    close(s);
}

static void eventfd_counter(void)
{
    /* Semaphore mode: one at a time, then nothing. */
    int e = efd(3, EFD_SEMAPHORE | EFD_NONBLOCK);
    u64 v;
    int ok = get64(e) == 1 && get64(e) == 1 && get64(e) == 1;
    tap_ok(ok && fails_with(read(e, &v, 8), EAGAIN), "eventfd_semaphore");
    close(e);

    /* Ordinary mode: a read takes the sum; limits of the counter. */
    e = efd(5, EFD_NONBLOCK);
    ok = put64(e, 7) == 8 && get64(e) == 12 && fails_with(read(e, &v, 8), EAGAIN);
    char small[7];
    ok &= put64(e, 1) == 8 && fails_with(read(e, small, 7), EINVAL) && fails_with(write(e, small, 7), EINVAL);
    ok &= get64(e) == 1;
    tap_ok(ok, "eventfd_sum_and_short_buffers");

    struct pollfd p = {e, POLLIN | POLLOUT, 0};
    int empty = poll(&p, 1, 0) == 1 && p.revents == POLLOUT;
    int ok2 = fails_with(put64(e, ~0ULL), EINVAL) && put64(e, 0xfffffffffffffffeULL) == 8 &&
              fails_with(put64(e, 1), EAGAIN);
    p.revents = 0;
    int full = poll(&p, 1, 0) == 1 && p.revents == POLLIN;
    tap_ok(empty && ok2 && full && get64(e) == 0xfffffffffffffffeULL, "eventfd_limits_and_poll");
    tap_ok(fails_with(efd(0, 0x2), EINVAL) && fails_with(efd(0, O_RDWR), EINVAL), "eventfd_bad_flags");

    put64(e, 0x2a);
    char want[48];
    snprintf(want, sizeof(want), "eventfd-count: %16llx\n", 0x2aULL);
    tap_ok(strstr(fdinfo(e), want) != NULL && strstr(want, "  2a\n") != NULL, "eventfd_fdinfo");
    close(e);

    /* A blocking read sleeps until another process writes. */
    e = efd(0, 0);
    pid_t pid = fork();
    if (pid == 0) {
        sleep_ms(20);
        put64(e, 9);
        _exit(0);
    }
    long long t0 = now_ms();
    v = get64(e);
    tap_ok(v == 9 && now_ms() - t0 >= 20, "eventfd_blocking_read");
    wait4(pid, 0, 0, 0);
    close(e);
}

static void epoll_errors(void)
{
    int ep = ep_create(), e = efd(0, 0), p[2];
    pipe(p);
    int reg = open("/init", O_RDONLY);
    int ok = fails_with(syscall(__NR_epoll_create, 0), EINVAL) && fails_with(syscall(__NR_epoll_create1, 1), EINVAL);
    ok &= fails_with(ep_ctl(ep, EPOLL_OP_ADD, ep, POLLIN, 0), EINVAL);
    ok &= fails_with(ep_ctl(e, EPOLL_OP_ADD, p[0], POLLIN, 0), EINVAL);
    ok &= fails_with(ep_ctl(ep, EPOLL_OP_ADD, 999, POLLIN, 0), EBADF);
    ok &= fails_with(ep_ctl(999, EPOLL_OP_ADD, p[0], POLLIN, 0), EBADF);
    ok &= reg >= 0 && fails_with(ep_ctl(ep, EPOLL_OP_ADD, reg, POLLIN, 0), EPERM);
    ok &= fails_with(ep_ctl(ep, EPOLL_OP_DEL, e, 0, 0), ENOENT) && fails_with(ep_ctl(ep, EPOLL_OP_MOD, e, POLLIN, 0), ENOENT);
    ok &= ep_ctl(ep, EPOLL_OP_ADD, e, POLLIN, 0) == 0 && fails_with(ep_ctl(ep, EPOLL_OP_ADD, e, POLLIN, 0), EEXIST);
    ok &= fails_with(ep_ctl(ep, 7, e, POLLIN, 0), EINVAL);
    ok &= fails_with(syscall(__NR_epoll_ctl, ep, 7, e, (void *)4), EINVAL);
    ok &= fails_with(syscall(__NR_epoll_ctl, ep, EPOLL_OP_ADD, p[0], (void *)4), EFAULT);
    ok &= ep_ctl(ep, EPOLL_OP_DEL, e, 0, 0) == 0 && ep_ready(ep) == 0;
    tap_ok(ok, "epoll_ctl_errors");

    struct epoll_event ev;
    ok = fails_with(ep_wait(ep, &ev, 0, 0), EINVAL) && fails_with(ep_wait(ep, &ev, 134217728, 0), EINVAL);
    ok &= ep_wait(ep, 0, 134217727, 0) == 0;
    ok &= fails_with(ep_wait(e, &ev, 1, 0), EINVAL) && fails_with(ep_wait(999, &ev, 1, 0), EBADF);
    ok &= fails_with(syscall(__NR_epoll_pwait, ep, &ev, 1, 0, &ev, 8), EINVAL);
    tap_ok(ok, "epoll_wait_errors");

    /* The wake-up capability is missing for no one here, so the flag is
     * simply accepted. */
    tap_ok(ep_ctl(ep, EPOLL_OP_ADD, e, POLLIN | EPOLL_FLAG_WAKEUP, 0) == 0, "epoll_wakeup_flag_accepted");
    close(reg);
    close(p[0]);
    close(p[1]);
    close(e);
    close(ep);
}

static void epoll_triggers(void)
{
    int ep = ep_create(), p[2], e = efd(0, EFD_NONBLOCK);
    pipe(p);
    struct epoll_event ev[4];

    /* Level-triggered: reported by every wait while ready. */
    ep_ctl(ep, EPOLL_OP_ADD, p[0], POLLIN, 0x1122334455667788ULL);
    write(p[1], "x", 1);
    int ok = ep_wait(ep, ev, 4, 0) == 1 && ev[0].events == POLLIN && ev[0].data == 0x1122334455667788ULL;
    ok &= ep_wait(ep, ev, 4, 0) == 1;
    char c;
    read(p[0], &c, 1);
    ok &= ep_wait(ep, ev, 4, 0) == 0;
    tap_ok(ok, "epoll_level");

    /* Edge-triggered: once per wake-up of the file. */
    ep_ctl(ep, EPOLL_OP_ADD, e, POLLIN | EPOLL_FLAG_EDGE, 2);
    put64(e, 1);
    ok = ep_wait(ep, ev, 4, 0) == 1 && ev[0].data == 2 && ep_wait(ep, ev, 4, 0) == 0;
    put64(e, 1);
    ok &= ep_wait(ep, ev, 4, 0) == 1 && ep_wait(ep, ev, 4, 0) == 0;
    tap_ok(ok, "epoll_edge");

    /* One-shot: once, then silent until modified. */
    ep_ctl(ep, EPOLL_OP_MOD, e, POLLIN | EPOLL_FLAG_ONESHOT, 3);
    ok = ep_wait(ep, ev, 4, 0) == 1 && ev[0].data == 3;
    put64(e, 1);
    ok &= ep_wait(ep, ev, 4, 0) == 0;
    ok &= ep_ctl(ep, EPOLL_OP_MOD, e, POLLIN | EPOLL_FLAG_ONESHOT, 4) == 0 && ep_wait(ep, ev, 4, 0) == 1 &&
          ev[0].data == 4 && ep_wait(ep, ev, 4, 0) == 0;
    tap_ok(ok, "epoll_oneshot");
    ep_ctl(ep, EPOLL_OP_DEL, e, 0, 0);

    /* maxevents bounds the records; the rest stay for the next wait. */
    int e2 = efd(1, 0), e3 = efd(1, 0);
    ep_ctl(ep, EPOLL_OP_ADD, e2, POLLIN, 20);
    ep_ctl(ep, EPOLL_OP_ADD, e3, POLLIN, 30);
    ok = ep_wait(ep, ev, 1, 0) == 1 && ep_wait(ep, ev, 4, 0) == 2;
    tap_ok(ok, "epoll_maxevents");
    close(e2);
    close(e3);
    ok = ep_ready(ep) == 0;

    /* Hang-up is reported though not asked for. */
    ep_ctl(ep, EPOLL_OP_MOD, p[0], 0, 5);
    close(p[1]);
    ok &= ep_wait(ep, ev, 4, 0) == 1 && ev[0].events == POLLHUP && ev[0].data == 5;
    tap_ok(ok, "epoll_hangup_unrequested");

    /* fdinfo: one line per item. */
    ep_ctl(ep, EPOLL_OP_ADD, e, POLLIN | POLLOUT, 0xabc);
    char want[96];
    snprintf(want, sizeof(want), "tfd: %8d events: %8x data: %16llx\n", e, POLLIN | POLLOUT | POLLERR | POLLHUP,
             0xabcULL);
    tap_ok(strstr(fdinfo(ep), want) != NULL, "epoll_fdinfo");
    close(p[0]);
    close(e);
    close(ep);
}

/* Items follow the open file, not the descriptor. */
static void epoll_lifetimes(void)
{
    int ep = ep_create(), e = efd(1, 0);
    int d = dup(e);
    int ok = ep_ctl(ep, EPOLL_OP_ADD, e, POLLIN, 1) == 0 && ep_ctl(ep, EPOLL_OP_ADD, d, POLLIN, 2) == 0;
    ok &= ep_ready(ep) == 2;
    close(e);
    ok &= ep_ready(ep) == 2;
    close(d);
    ok &= ep_ready(ep) == 0 && strstr(fdinfo(ep), "tfd:") == NULL;
    tap_ok(ok, "epoll_items_follow_the_file");
    close(ep);
}

static void epoll_nesting(void)
{
    int a = ep_create(), b = ep_create(), e = efd(0, 0);
    struct epoll_event ev[2];
    int ok = ep_ctl(b, EPOLL_OP_ADD, e, POLLIN, 1) == 0 && ep_ctl(a, EPOLL_OP_ADD, b, POLLIN, 2) == 0;
    ok &= ep_wait(a, ev, 2, 0) == 0;
    put64(e, 1);
    ok &= ep_wait(a, ev, 2, 0) == 1 && ev[0].data == 2 && ev[0].events == POLLIN;
    tap_ok(ok, "epoll_nested_readiness");
    tap_ok(fails_with(ep_ctl(b, EPOLL_OP_ADD, a, POLLIN, 0), ELOOP), "epoll_loop_refused");
    close(a);
    close(b);
    close(e);

    /* A chain of five instances may be added; six is too deep. */
    int chain[7];
    for (int i = 0; i < 7; i++)
        chain[i] = ep_create();
    ok = 1;
    for (int i = 5; i >= 2; i--)
        ok &= ep_ctl(chain[i - 1], EPOLL_OP_ADD, chain[i], POLLIN, 0) == 0;
    /* chain[1] heads five instances. */
    ok &= ep_ctl(chain[0], EPOLL_OP_ADD, chain[1], POLLIN, 0) == 0;
    tap_ok(ok, "epoll_depth_five_accepted");
    int x = ep_create();
    tap_ok(fails_with(ep_ctl(x, EPOLL_OP_ADD, chain[0], POLLIN, 0), ELOOP), "epoll_depth_six_refused");
    close(x);
    for (int i = 0; i < 7; i++)
        close(chain[i]);
}

/* Wake-up paths: one file may be reached through at most 500 instances that
 * are themselves watched by one more. */
static void epoll_path_limit(void)
{
    static int inner[501];
    int top = ep_create(), e = efd(0, 0), ok = top >= 0, n = 0;
    for (; n < 501 && ok; n++) {
        inner[n] = ep_create();
        ok = inner[n] >= 0 && ep_ctl(top, EPOLL_OP_ADD, inner[n], POLLIN, 0) == 0;
        if (ok && n < 500)
            ok = ep_ctl(inner[n], EPOLL_OP_ADD, e, POLLIN, 0) == 0;
    }
    tap_ok(ok && fails_with(ep_ctl(inner[500], EPOLL_OP_ADD, e, POLLIN, 0), EINVAL) &&
               ep_ctl(inner[500], EPOLL_OP_ADD, e, POLLIN, 0) == -1,
           "epoll_wakeup_path_limit");
    for (int i = 0; i < n; i++)
        close(inner[i]);
    close(e);
    close(top);
}

static void on_usr1(int sig) { (void)sig; }

static void epoll_waiting(void)
{
    int ep = ep_create(), p[2];
    pipe(p);
    struct epoll_event ev;
    ep_ctl(ep, EPOLL_OP_ADD, p[0], POLLIN, 7);
    long long t0 = now_ms();
    tap_ok(ep_wait(ep, &ev, 1, 50) == 0 && now_ms() - t0 >= 50, "epoll_timeout");

    /* An endless wait ends with the write of another process. */
    pid_t pid = fork();
    if (pid == 0) {
        sleep_ms(20);
        write(p[1], "w", 1);
        _exit(0);
    }
    tap_ok(ep_wait(ep, &ev, 1, -1) == 1 && ev.data == 7, "epoll_wakeup_through_pipe");
    wait4(pid, 0, 0, 0);
    char c;
    read(p[0], &c, 1);

    /* A signal ends the wait with EINTR; pwait's mask holds it back. */
    signal(SIGUSR1, on_usr1);
    pid_t parent = getpid();
    pid = fork();
    if (pid == 0) {
        sleep_ms(20);
        kill(parent, SIGUSR1);
        _exit(0);
    }
    tap_ok(fails_with(ep_wait(ep, &ev, 1, -1), EINTR), "epoll_wait_interrupted");
    wait4(pid, 0, 0, 0);

    sigset_t block;
    memset(&block, 0, sizeof(block));
    block.sig[0] = 1u << (SIGUSR1 - 1);
    pid = fork();
    if (pid == 0) {
        sleep_ms(20);
        kill(parent, SIGUSR1);
        sleep_ms(20);
        write(p[1], "w", 1);
        _exit(0);
    }
    tap_ok(syscall(__NR_epoll_pwait, ep, &ev, 1, -1, &block, sizeof(block)) == 1, "epoll_pwait_mask");
    wait4(pid, 0, 0, 0);
    signal(SIGUSR1, SIG_DFL);
    close(p[0]);
    close(p[1]);
    close(ep);
}

static void epoll_watch_limit(void)
{
    char saved[32];
    strcpy(saved, slurp("/proc/sys/fs/epoll/max_user_watches"));
    int ok = atoi(saved) > 0;
    int fd = open("/proc/sys/fs/epoll/max_user_watches", O_WRONLY);
    ok &= fd >= 0 && write(fd, "2", 1) == 1;
    close(fd);
    int ep = ep_create(), e[3];
    for (int i = 0; i < 3; i++)
        e[i] = efd(0, 0);
    ok &= ep_ctl(ep, EPOLL_OP_ADD, e[0], POLLIN, 0) == 0 && ep_ctl(ep, EPOLL_OP_ADD, e[1], POLLIN, 0) == 0 &&
          fails_with(ep_ctl(ep, EPOLL_OP_ADD, e[2], POLLIN, 0), ENOSPC);
    fd = open("/proc/sys/fs/epoll/max_user_watches", O_WRONLY);
    write(fd, saved, strlen(saved));
    close(fd);
    ok &= ep_ctl(ep, EPOLL_OP_ADD, e[2], POLLIN, 0) == 0;
    tap_ok(ok, "epoll_max_user_watches");
    for (int i = 0; i < 3; i++)
        close(e[i]);
    close(ep);
}

static void child_exit7(void *arg)
{
    (void)arg;
    _exit(7);
}

static void signalfd_reads(void)
{
    sigset_t set, old;
    memset(&set, 0, sizeof(set));
    set.sig[0] = (1u << (SIGUSR1 - 1)) | (1u << (SIGRTMIN - 1)) | (1u << (SIGCHLD - 1));
    sigprocmask(SIG_BLOCK, &set, &old);
    int s = sfd_create(-1, &set, SFD_NONBLOCK);
    struct signalfd_siginfo si[3];

    int ok = fails_with(read(s, si, sizeof(si)), EAGAIN) && fails_with(read(s, si, 127), EINVAL);
    kill(getpid(), SIGUSR1);
    struct pollfd p = {s, POLLIN, 0};
    ok &= poll(&p, 1, 0) == 1;
    /* 300 bytes ask for two records; one is there. */
    ok &= read(s, si, 300) == 128 && si[0].ssi_signo == SIGUSR1 && si[0].ssi_code == SI_USER &&
          si[0].ssi_pid == (unsigned)getpid() && si[0].ssi_uid == getuid();
    tap_ok(ok, "signalfd_read_kill");

    siginfo_t qi;
    memset(&qi, 0, sizeof(qi));
    qi.si_signo = SIGRTMIN;
    qi.si_code = SI_QUEUE;
    qi.si_pid = getpid();
    qi.si_uid = getuid();
    qi.si_int = -5;
    ok = syscall(__NR_rt_sigqueueinfo, getpid(), SIGRTMIN, &qi) == 0;
    ok &= read(s, si, sizeof(si)) == 128 && si[0].ssi_signo == SIGRTMIN && si[0].ssi_code == SI_QUEUE &&
          si[0].ssi_int == -5 && si[0].ssi_ptr == 0xfffffffffffffffbULL;
    tap_ok(ok, "signalfd_read_queued_value");

    /* A blocking read waits for the child's exit signal. */
    int b = sfd_create(-1, &set, 0);
    pid_t pid = fork();
    if (pid == 0)
        child_exit7(0);
    ok = read(b, si, sizeof(si)) == 128 && si[0].ssi_signo == SIGCHLD && si[0].ssi_code == CLD_EXITED &&
         si[0].ssi_pid == (unsigned)pid && si[0].ssi_status == 7;
    wait4(pid, 0, 0, 0);
    tap_ok(ok, "signalfd_read_child");

    /* Through epoll, and the fdinfo set. */
    int ep = ep_create();
    struct epoll_event ev;
    ok = ep_ctl(ep, EPOLL_OP_ADD, s, POLLIN, 9) == 0 && ep_wait(ep, &ev, 1, 0) == 0;
    kill(getpid(), SIGUSR1);
    ok &= ep_wait(ep, &ev, 1, 0) == 1 && ev.data == 9 && read(s, si, 128) == 128;
    tap_ok(ok, "signalfd_epoll");
    tap_ok(strstr(fdinfo(s), "sigmask:\t00000000000000000000000080028000\n") != NULL, "signalfd_fdinfo");

    /* SIGKILL and SIGSTOP are never accepted; a set can be replaced. */
    sigset_t ks;
    memset(&ks, 0, sizeof(ks));
    ks.sig[0] = (1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1));
    kill(getpid(), SIGUSR1);
    ok = sfd_create(s, &ks, 0) == s && fails_with(read(s, si, 128), EAGAIN);
    ok &= sfd_create(s, &set, 0) == s && read(s, si, 128) == 128 && si[0].ssi_signo == SIGUSR1;
    tap_ok(ok, "signalfd_set_replaced");

    int e = efd(0, 0);
    ok = fails_with(sfd_create(-1, &set, O_RDWR), EINVAL) &&
         fails_with(syscall(__NR_signalfd4, -1, &set, 8, 0), EINVAL) &&
         fails_with(syscall(__NR_signalfd4, -1, (void *)4, 16, 0), EINVAL) && fails_with(sfd_create(e, &set, 0), EINVAL) &&
         fails_with(sfd_create(999, &set, 0), EBADF);
    tap_ok(ok, "signalfd_errors");
    close(e);
    close(ep);
    close(b);
    close(s);
    sigprocmask(SIG_SETMASK, &old, 0);
}

int main(void)
{
    tap_plan("events", 36);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    anon_files();
    eventfd_counter();
    epoll_errors();
    epoll_triggers();
    epoll_lifetimes();
    epoll_nesting();
    epoll_path_limit();
    epoll_waiting();
    epoll_watch_limit();
    signalfd_reads();
    return tap_done();
}
