/* POSIX message queues: open and unlink with their errors, priority order,
 * size checks, time-outs, direct hand-over to a blocked receiver, signal
 * notification, non-blocking descriptors, the per-user byte limit, the
 * queue count and size limits, and the queue files of a mounted "mqueue". */
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

struct mq_attr {
    long mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs, reserved[4];
};

struct sigev {
    int value, signo, notify, pad[13];
};

static int mq_open(const char *name, int flags, int mode, struct mq_attr *attr)
{
    return (int)syscall(__NR_mq_open, name, flags, mode, attr);
}
static int mq_unlink(const char *name) { return (int)syscall(__NR_mq_unlink, name); }
static int mq_send(int q, const char *m, size_t n, unsigned prio, struct timespec *t)
{
    return (int)syscall(__NR_mq_timedsend, q, m, n, prio, t);
}
static long mq_recv(int q, char *m, size_t n, unsigned *prio, struct timespec *t)
{
    return syscall(__NR_mq_timedreceive, q, m, n, prio, t);
}
static int mq_notify(int q, struct sigev *ev) { return (int)syscall(__NR_mq_notify, q, ev); }
static int mq_getsetattr(int q, struct mq_attr *n, struct mq_attr *o)
{
    return (int)syscall(__NR_mq_getsetattr, q, n, o);
}

static volatile int notified, notified_code, notified_value;

static void on_notify(int sig, siginfo_t *si, void *ctx)
{
    notified++;
    notified_code = si->si_code;
    notified_value = si->si_int;
}

static char buf[8192];

static void limits_as_user(void *arg)
{
    if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(10);
    struct mq_attr big = {0, 11, 64, 0, {0}};
    if (!fails_with(mq_open("u-big", O_CREAT | O_RDWR, 0600, &big), EINVAL))
        _exit(1);
    /* Default queues charge 82400 bytes each against 819200. */
    int made = 0;
    char name[16];
    for (int i = 0; i < 12; i++) {
        snprintf(name, sizeof(name), "u-%d", i);
        if (mq_open(name, O_CREAT | O_RDWR, 0600, 0) < 0) {
            if (errno != EMFILE)
                _exit(2);
            break;
        }
        made++;
    }
    for (int i = 0; i < made; i++) {
        snprintf(name, sizeof(name), "u-%d", i);
        mq_unlink(name);
    }
    _exit(made == 9 ? 0 : 3);
}

static void count_as_user(void *arg)
{
    if (syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
        _exit(10);
    int a = mq_open("c-a", O_CREAT | O_RDWR, 0600, 0);
    int r = mq_open("c-b", O_CREAT | O_RDWR, 0600, 0) < 0 && errno == ENOSPC;
    close(a);
    mq_unlink("c-a");
    _exit(r ? 0 : 1);
}

static long put(const char *path, const char *text) { return write_text(path, text); }

int main(void)
{
    tap_plan("mqueue", 29);
    if (access("/proc/sys", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);

    struct mq_attr attr = {0, 4, 128, 0, {0}};
    int q = mq_open("q1", O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
    TAP_OK(q >= 0, "create a queue");
    TAP_OK(fails_with(mq_open("q1", O_CREAT | O_EXCL | O_RDWR, 0600, &attr), EEXIST), "O_EXCL: EEXIST");
    TAP_OK(fails_with(mq_open("nope", O_RDWR, 0, 0), ENOENT), "missing without O_CREAT: ENOENT");
    TAP_OK(fails_with(mq_open("q1", 3, 0, 0), EINVAL), "access mode 3: EINVAL");
    TAP_OK((fcntl(q, F_GETFD) & FD_CLOEXEC) != 0, "descriptors are close-on-exec");

    TAP_OK(fails_with(mq_send(q, "x", 1, 32768, 0), EINVAL), "priority 32768: EINVAL");
    TAP_OK(fails_with(mq_send(q, buf, 129, 0, 0), EMSGSIZE), "a message above mq_msgsize: EMSGSIZE");
    TAP_OK(fails_with(mq_recv(q, buf, 127, 0, 0), EMSGSIZE), "a buffer below mq_msgsize: EMSGSIZE");
    struct timespec bad = {0, 1000000000};
    TAP_OK(fails_with(mq_recv(-1, buf, 128, 0, &bad), EINVAL), "a bad time-out is refused before the descriptor");

    /* Priorities 1, 5, 5, 3 come out as 5, 5, 3, 1, equal ones in order. */
    mq_send(q, "a", 1, 1, 0);
    mq_send(q, "b", 1, 5, 0);
    mq_send(q, "c", 1, 5, 0);
    mq_send(q, "d", 1, 3, 0);
    char order[5] = {0};
    unsigned prio[4];
    for (int i = 0; i < 4; i++)
        if (mq_recv(q, buf, 128, &prio[i], 0) == 1)
            order[i] = buf[0];
    TAP_OK(!strcmp(order, "bcda") && prio[0] == 5 && prio[3] == 1, "priority order (%s)", order);

    /* Time-outs are absolute wall-clock times. */
    struct timespec past = {1, 0};
    TAP_OK(fails_with(mq_recv(q, buf, 128, 0, &past), ETIMEDOUT), "a past time-out: ETIMEDOUT");
    struct timeval tv;
    gettimeofday(&tv, 0);
    struct timespec soon = {tv.tv_sec, tv.tv_usec * 1000 + 30000000};
    if (soon.tv_nsec >= 1000000000) {
        soon.tv_sec++;
        soon.tv_nsec -= 1000000000;
    }
    long long t0 = now_ms();
    long r = mq_recv(q, buf, 128, 0, &soon);
    long long waited = now_ms() - t0;
    TAP_OK(r == -1 && errno == ETIMEDOUT && waited >= 20, "a time-out 30 ms ahead waits (%lld ms)", waited);

    /* A blocked receiver gets the message directly: no notification. */
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = on_notify;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGUSR1, &sa, 0);
    struct sigev ev = {77, SIGUSR1, 0, {0}};
    TAP_IS(mq_notify(q, &ev), 0, "register for a signal");
    pid_t pid = fork();
    if (pid == 0) {
        struct sigev other = {1, SIGUSR2, 0, {0}};
        _exit(mq_notify(q, &other) == -1 && errno == EBUSY ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    TAP_OK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "a second registration: EBUSY");
    pid = fork();
    if (pid == 0)
        _exit(mq_recv(q, buf, 128, 0, 0) == 2 && !memcmp(buf, "hi", 2) ? 0 : 1);
    sleep_ms(50);
    mq_send(q, "hi", 2, 0, 0);
    waitpid(pid, &st, 0);
    TAP_OK(WIFEXITED(st) && WEXITSTATUS(st) == 0 && notified == 0, "a blocked receiver takes it; no signal");
    mq_send(q, "yo", 2, 0, 0);
    mq_send(q, "yo", 2, 0, 0);
    TAP_OK(notified == 1 && notified_code == -4 && notified_value == 77,
           "empty to one message fires the signal once (%d)", notified);
    mq_recv(q, buf, 128, 0, 0);
    mq_recv(q, buf, 128, 0, 0);

    /* Closing any descriptor of the queue drops the registration. */
    TAP_IS(mq_notify(q, &ev), 0, "register again");
    int q2 = mq_open("q1", O_RDONLY, 0, 0);
    close(q2);
    pid = fork();
    if (pid == 0) {
        struct sigev other = {1, SIGUSR2, 1, {0}};
        _exit(mq_notify(q, &other) == 0 ? 0 : 1);
    }
    waitpid(pid, &st, 0);
    TAP_OK(WIFEXITED(st) && WEXITSTATUS(st) == 0, "after a close another process may register");

    /* The queue file's status line. */
    mkdir("/dev/mqueue", 0755);
    TAP_IS(mount("none", "/dev/mqueue", "mqueue", 0, 0), 0, "mount mqueue");
    mq_send(q, "12345", 5, 0, 0);
    int fd = open("/dev/mqueue/q1", O_RDONLY);
    long n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    tap_is_str(buf, "QSIZE:5          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n", "queue file status");
    struct stat64 stq;
    TAP_OK(stat64("/dev/mqueue/q1", &stq) == 0 && stq.st_size == 80 && S_ISREG(stq.st_mode), "queue file size 80");

    /* O_NONBLOCK through mq_getsetattr. */
    struct mq_attr nb = {0x80, 0, 0, 0, {0}}, old;
    TAP_OK(mq_getsetattr(q, &nb, &old) == 0 && old.mq_curmsgs == 1 && old.mq_maxmsg == 4 && old.mq_flags == 0,
           "mq_getsetattr reports the queue");
    for (int i = 0; i < 3; i++)
        mq_send(q, "f", 1, 0, 0);
    TAP_OK(fails_with(mq_send(q, "f", 1, 0, 0), EAGAIN), "a full non-blocking queue: EAGAIN");
    struct mq_attr badf = {0x100, 0, 0, 0, {0}};
    TAP_OK(fails_with(mq_getsetattr(q, &badf, 0), EINVAL), "flags other than O_NONBLOCK: EINVAL");
    close(q);
    TAP_IS(mq_unlink("q1"), 0, "unlink");
    TAP_OK(fails_with(mq_open("q1", O_RDWR, 0, 0), ENOENT), "an unlinked queue is gone by name");

    /* Limits. */
    TAP_IS(in_child(limits_as_user, 0), 0, "msg_max binds users; RLIMIT_MSGQUEUE allows 9 default queues");
    TAP_OK(put("/proc/sys/fs/mqueue/msg_max", "0") < 0 && put("/proc/sys/fs/mqueue/msgsize_max", "127") < 0,
           "limit sysctls refuse values out of range");
    put("/proc/sys/fs/mqueue/queues_max", "1");
    TAP_IS(in_child(count_as_user, 0), 0, "queues_max binds users: ENOSPC");
    put("/proc/sys/fs/mqueue/queues_max", "256");
    return tap_done();
}
