/* Descriptor tables: dup, dup2, dup3, F_DUPFD_CLOEXEC, and close-on-exec
 * across execve (the program runs itself again to look). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

/* The re-executed program: exit 0 when descriptor a is closed and b open. */
static int check_after_exec(int a, int b)
{
    if (fcntl(a, F_GETFD) != -1 || errno != EBADF)
        return 1;
    if (fcntl(b, F_GETFD) != 0)
        return 2;
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 4 && !strcmp(argv[1], "after-exec"))
        return check_after_exec(atoi(argv[2]), atoi(argv[3]));

    tap_plan("fd", 11);
    int fd = open("/dev/null", O_RDWR);
    tap_ok(fd >= 3, "open_after_standard_descriptors");

    int d = dup(fd);
    tap_is(d, fd + 1, "dup_lowest_free");
    close(d);

    tap_is(dup2(fd, fd), fd, "dup2_same_descriptor");
    int target = dup(fd);
    /* dup2 onto an open descriptor closes it first; the copy is not
     * close-on-exec. */
    fcntl(target, F_SETFD, FD_CLOEXEC);
    tap_ok(dup2(1, target) == target && fcntl(target, F_GETFD) == 0, "dup2_replaces_open");

    errno = 0;
    tap_ok(fails_with(dup3(fd, fd, 0), EINVAL), "dup3_same_descriptor");
    errno = 0;
    tap_ok(fails_with(dup3(fd, target, O_NONBLOCK), EINVAL), "dup3_bad_flag");
    tap_ok(dup3(fd, target, O_CLOEXEC) == target && fcntl(target, F_GETFD) == FD_CLOEXEC,
           "dup3_cloexec");

    int high = fcntl(fd, F_DUPFD_CLOEXEC, 20);
    tap_ok(high == 20 && fcntl(high, F_GETFD) == FD_CLOEXEC, "dupfd_cloexec_from_20");
    close(high);

    int e = dup(fd);
    close(e);
    errno = 0;
    tap_ok(fails_with(close(e), EBADF), "close_twice");

    /* target is close-on-exec, fd is not: after exec only fd is open. */
    pid_t pid = fork();
    if (pid == 0) {
        char a[16], b[16];
        snprintf(a, sizeof(a), "%d", target);
        snprintf(b, sizeof(b), "%d", fd);
        char *args[] = {"fd", "after-exec", a, b, 0};
        execve("/tests/fd", args, environ);
        _exit(100);
    }
    int status = -1;
    tap_ok(pid > 0 && wait4(pid, &status, 0, 0) == pid && WIFEXITED(status), "exec_child_exits");
    tap_is(WEXITSTATUS(status), 0, "close_on_exec_honoured");

    close(target);
    close(fd);
    return tap_done();
}
