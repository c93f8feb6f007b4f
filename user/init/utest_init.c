/* /init of the system-test image: runs the test programs named by
 * "suites=a,b" in the environment (or by its arguments; all of them when
 * neither names any), one process each, reports how each ended, and powers
 * the box off. The programs report their own cases; the runner on the host
 * reads all of it from the console. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/reboot.h>
#include <tap.h>
#include <unistd.h>

#include "console.h"

#ifndef UTEST_SUITES
#define UTEST_SUITES ""
#endif

static int run_suite(const char *suite)
{
    char path[96];
    if (strlen(suite) + 8 >= sizeof(path) || strchr(suite, '/')) {
        printf(TAP_PREFIX "# bad suite name %s\n", suite);
        return -1;
    }
    snprintf(path, sizeof(path), "/tests/%s", suite);
    printf(TAP_PREFIX "run %s\n", suite);
    tap_drain();
    pid_t self = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        printf(TAP_PREFIX "# fork failed for %s: error %d\n", suite, errno);
        return -1;
    }
    if (pid == 0) {
        /* The startup suite checks exactly these. */
        char parent[32];
        snprintf(parent, sizeof(parent), "UTEST_PARENT=%d", self);
        char *argv[] = {(char *)suite, "alpha", "beta gamma", 0};
        char *envp[] = {"HOME=/", "UTEST_ENV=one", parent, 0};
        execve(path, argv, envp);
        printf(TAP_PREFIX "# exec of %s failed: error %d\n", path, errno);
        tap_drain();
        _exit(127);
    }
    int status = 0;
    pid_t got;
    while ((got = wait4(pid, &status, 0, 0)) < 0 && errno == EINTR)
        ;
    if (got != pid) {
        printf(TAP_PREFIX "# wait for %s failed: error %d\n", suite, errno);
        return -1;
    }
    if (WIFEXITED(status))
        printf(TAP_PREFIX "exit %s %d\n", suite, WEXITSTATUS(status));
    else
        printf(TAP_PREFIX "exit %s signal %d\n", suite, WTERMSIG(status));
    tap_drain();
    return status;
}

static int run_list(char *list)
{
    int count = 0;
    for (char *s; (s = strsep(&list, ",")) != 0;)
        if (*s) {
            run_suite(s);
            count++;
        }
    return count;
}

int main(int argc, char **argv)
{
    console();
    printf(TAP_PREFIX "init %d\n", getpid());
    tap_drain();
    int count = 0;
    const char *env = getenv("suites");
    if (env && *env) {
        char *copy = strdup(env);
        count = copy ? run_list(copy) : 0;
    }
    for (int i = 1; i < argc; i++)
        count += run_list(argv[i]);
    if (count == 0) {
        char all[] = UTEST_SUITES;
        count = run_list(all);
    }
    printf(TAP_PREFIX "done %d\n", count);
    sync();
    /* No drain of our own: power-off lets the console line empty first,
     * and the runner needs the "done" line to see it. */
    reboot(REBOOT_CMD_POWER_OFF);
    printf(TAP_PREFIX "# power-off failed: error %d\n", errno);
    for (;;)
        pause();
}
