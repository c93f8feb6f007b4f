/* Process identity, fork, exit codes and wait4. */
#include <errno.h>
#include <stdlib.h>
#include <tap.h>
#include <unistd.h>

static int exit_status_of(int code)
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(code);
    int status = -1;
    if (pid < 0 || wait4(pid, &status, 0, 0) != pid)
        return -1;
    return status;
}

int main(void)
{
    static const int codes[] = {0, 1, 42, 255, 256 + 7};
    const int ncodes = sizeof(codes) / sizeof(codes[0]);
    tap_plan("process", 10 + ncodes);

    pid_t self = getpid();
    tap_ok(self > 1, "getpid_not_init");
    const char *parent = getenv("UTEST_PARENT");
    tap_is(getppid(), parent ? atoi(parent) : -1, "getppid_is_runner");
    tap_is(getpid(), self, "getpid_stable");

    /* The child sees its own pid and the parent's as its parent. */
    int fds[2];
    pid_t child_seen = -1, child_parent = -1;
    if (pipe(fds) == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            pid_t ids[2] = {getpid(), getppid()};
            write(fds[1], ids, sizeof(ids));
            _exit(0);
        }
        pid_t ids[2] = {-1, -1};
        if (read(fds[0], ids, sizeof(ids)) == sizeof(ids)) {
            child_seen = ids[0];
            child_parent = ids[1];
        }
        tap_ok(pid > 0 && child_seen == pid, "fork_child_pid");
        int status;
        wait4(pid, &status, 0, 0);
        close(fds[0]);
        close(fds[1]);
    } else {
        tap_ok(0, "fork_child_pid");
    }
    tap_is(child_parent, self, "fork_child_parent");

    /* Exit codes, as wait4 reports them: the low 8 bits of the code. */
    for (int i = 0; i < ncodes; i++) {
        int status = exit_status_of(codes[i]);
        tap_ok(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == (codes[i] & 0xff),
               "exit_code_%d", codes[i]);
    }

    /* A child killed by a signal. */
    pid_t pid = fork();
    if (pid == 0) {
        kill(getpid(), SIGKILL);
        _exit(3);
    }
    int status = 0;
    tap_ok(pid > 0 && wait4(pid, &status, 0, 0) == pid && WIFSIGNALED(status) &&
               WTERMSIG(status) == SIGKILL,
           "killed_child_status");

    /* WNOHANG with a child still running gives 0; without children, ECHILD. */
    if (pipe(fds) == 0) {
        pid = fork();
        if (pid == 0) {
            char c;
            close(fds[1]);
            read(fds[0], &c, 1); /* until the parent closes its end */
            _exit(0);
        }
        close(fds[0]);
        tap_is(wait4(pid, &status, WNOHANG, 0), 0, "wnohang_running_child");
        close(fds[1]);
        tap_is(wait4(pid, &status, 0, 0), pid, "wait_after_release");
    } else {
        tap_ok(0, "wnohang_running_child");
        tap_ok(0, "wait_after_release");
    }
    /* CLONE_CHILD_SETTID: the child finds its own pid stored in its copy
     * of the word before it runs any of its own code. */
    static volatile int child_tid = -1;
    pid = __syscall(__NR_clone, CLONE_CHILD_SETTID | SIGCHLD, 0, 0, 0, (long)&child_tid, 0, 0);
    if (pid == 0)
        _exit(child_tid == getpid() ? 0 : 1);
    tap_ok(pid > 0 && wait4(pid, &status, 0, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
               child_tid == -1,
           "clone_child_settid_stores_child_pid");

    errno = 0;
    tap_ok(wait4(-1, &status, 0, 0) == -1 && errno == ECHILD, "wait_without_children");

    return tap_done();
}
