/* execve: programs and "#!" scripts with and without their optional
 * argument, what a new program inherits (pid, ignored signals) and what it
 * does not (handlers), exit codes through wait4, and refusals.
 *
 * The same program is the one executed: with EXEC_EXPECT in its
 * environment it checks its own arguments (joined with |) and the other
 * EXEC_* conditions, and exits 0 when all hold; with the arguments
 * "code N" it exits with N. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tap.h>
#include <uapi/asm/auxvec.h>
#include <unistd.h>

#include "util.h"

static int check_self(int argc, char **argv, const char *expect)
{
    char joined[512] = "";
    for (int i = 0; i < argc; i++) {
        if (i)
            strcat(joined, "|");
        if (strlen(joined) + strlen(argv[i]) + 2 > sizeof(joined))
            return 10;
        strcat(joined, argv[i]);
    }
    if (strcmp(joined, expect)) {
        printf(TAP_PREFIX "# exec: arguments \"%s\", expected \"%s\"\n", joined, expect);
        return 1;
    }
    const char *pid = getenv("EXEC_PID");
    if (pid && atoi(pid) != getpid())
        return 2;
    const char *fn = getenv("EXEC_FN");
    if (fn && strcmp((const char *)getauxval(AT_EXECFN), fn))
        return 3;
    if (getenv("EXEC_SIGNALS")) {
        struct sigaction usr1, usr2;
        sigaction(SIGUSR1, 0, &usr1);
        sigaction(SIGUSR2, 0, &usr2);
        if (usr1.sa_handler != SIG_DFL)
            return 4; /* a handler does not survive exec */
        if (usr2.sa_handler != SIG_IGN)
            return 5; /* an ignored signal stays ignored */
    }
    return 0;
}

static void on_usr1(int sig) {}

/* Runs path with argv and the environment entries extra (NULL-ended) in a
 * child; returns the exit code, 1000 + a signal, or 2000 + the exec error. */
static int run(const char *path, char *const argv[], char *const extra[], int set_signals)
{
    pid_t pid = fork();
    if (pid == 0) {
        char pidvar[32];
        snprintf(pidvar, sizeof(pidvar), "EXEC_PID=%d", getpid());
        char *env[8];
        int n = 0;
        env[n++] = pidvar;
        for (int i = 0; extra && extra[i] && n < 7; i++)
            env[n++] = extra[i];
        env[n] = 0;
        if (set_signals) {
            signal(SIGUSR1, on_usr1);
            signal(SIGUSR2, SIG_IGN);
        }
        execve(path, argv, env);
        _exit(errno < 256 ? 200 + (errno > 55 ? 55 : errno) : 255);
    }
    int status;
    if (pid < 0 || wait4(pid, &status, 0, 0) != pid)
        return -1;
    if (WIFSIGNALED(status))
        return 1000 + WTERMSIG(status);
    int code = WEXITSTATUS(status);
    return code >= 200 && code < 255 ? 2000 + code - 200 : code;
}

int main(int argc, char **argv)
{
    const char *expect = getenv("EXEC_EXPECT");
    if (expect)
        return check_self(argc, argv, expect);
    if (argc == 3 && !strcmp(argv[1], "code"))
        return atoi(argv[2]);

    tap_plan("exec", 10);

    char *code42[] = {"exec", "code", "42", 0};
    tap_is(run("/tests/exec", code42, 0, 0), 42, "exit_code_through_exec");

    char *plain[] = {"/tests/exec", "a", "b c", 0};
    char *plain_env[] = {"EXEC_EXPECT=/tests/exec|a|b c", 0};
    tap_is(run("/tests/exec", plain, plain_env, 0), 0, "arguments_environment_and_pid");

    char *scr[] = {"script-arg", "x", 0};
    char *scr_env[] = {"EXEC_EXPECT=/tests/exec|optarg|/tests/script-arg|x",
                       "EXEC_FN=/tests/script-arg", 0};
    tap_is(run("/tests/script-arg", scr, scr_env, 0), 0, "script_with_argument");

    char *noarg[] = {"script-noarg", "x", "y", 0};
    char *noarg_env[] = {"EXEC_EXPECT=/tests/exec|/tests/script-noarg|x|y", 0};
    tap_is(run("/tests/script-noarg", noarg, noarg_env, 0), 0, "script_without_argument");

    char *blanks[] = {"script-blanks", 0};
    char *blanks_env[] = {"EXEC_EXPECT=/tests/exec|two  words|/tests/script-blanks", 0};
    tap_is(run("/tests/script-blanks", blanks, blanks_env, 0), 0,
           "script_argument_keeps_inner_blanks");

    char *sig_env[] = {"EXEC_EXPECT=exec", "EXEC_SIGNALS=1", 0};
    char *sig_argv[] = {"exec", 0};
    tap_is(run("/tests/exec", sig_argv, sig_env, 1), 0, "handlers_reset_ignored_kept");

    char *none[] = {"x", 0};
    tap_is(run("/tests/no-such-program", none, 0, 0), 2000 + ENOENT, "missing_file_enoent");
    tap_is(run("/tests/data", none, 0, 0), 2000 + EACCES, "not_executable_eacces");
    tap_is(run("/tests/not-a-program", none, 0, 0), 2000 + ENOEXEC, "unknown_format_enoexec");

    /* A failed execve leaves the caller as it was. */
    errno = 0;
    tap_ok(execve("/tests/no-such-program", none, environ) == -1 && errno == ENOENT && getpid() > 1,
           "failed_exec_returns");

    return tap_done();
}
