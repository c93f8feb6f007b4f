/* What execve resets and what it refuses: the alternate signal stack, a
 * descriptor table shared through CLONE_FILES, the process-count limit,
 * the exit signal, the parent-death signal, a handler table shared through
 * CLONE_SIGHAND, the personality bits of a set-user-ID program and the
 * exec counter that turns a child's exit signal into SIGCHLD.
 *
 * The program runs itself: with a first argument naming a check it
 * reports on the state it inherited and exits 0 when it holds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

#define SELF "/tests/execstate"
#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define ADDR_NO_RANDOMIZE 0x0040000

static long sys(long nr, long a, long b, long c, long d)
{
    return __syscall(nr, a, b, c, d, 0, 0, 0);
}

static void run_self(const char *check, const char *arg)
{
    char *argv[] = {"execstate", (char *)check, (char *)arg, 0};
    execve(SELF, argv, environ);
}

static void run_self_as(const char *path, const char *check)
{
    char *argv[] = {"execstate", (char *)check, 0};
    execve(path, argv, environ);
}

static volatile int usr1_seen;
static void on_usr1(int sig) { usr1_seen++; }
static void on_usr2(int sig) {}

/* The checks the new program makes. */
static int report(int argc, char **argv)
{
    const char *check = argv[1];
    if (!strcmp(check, "exit0"))
        return 0;
    if (!strcmp(check, "ran"))
        return 30; /* the exec should not have happened */
    if (!strcmp(check, "altstack")) {
        stack_t old;
        if (sigaltstack(0, &old))
            return 2;
        return (old.ss_flags & SS_DISABLE) ? 0 : 3;
    }
    if (!strcmp(check, "pdeath")) {
        int sig = -1;
        sys(__NR_prctl, PR_GET_PDEATHSIG, (long)&sig, 0, 0);
        return sig == atoi(argv[2]) ? 0 : 4;
    }
    if (!strcmp(check, "personality"))
        return (sys(__NR_personality, 0xffffffff, 0, 0, 0) & ADDR_NO_RANDOMIZE) ? 5 : 0;
    if (!strcmp(check, "execid")) {
        /* The child created before this exec ends with SIGUSR1 as its exit
         * signal; this program is not its creator, so it gets SIGCHLD. */
        signal(SIGUSR1, on_usr1);
        int status;
        if (wait4(atoi(argv[2]), &status, __WALL, 0) < 0)
            return 6;
        return usr1_seen ? 7 : 0;
    }
    return 9;
}

static void altstack(void *arg)
{
    static char stack[16384];
    stack_t ss = {stack, sizeof(stack), 0};
    if (sigaltstack(&ss, 0))
        _exit(20);
    run_self("altstack", 0);
    _exit(21);
}

/* exec in a child that shares the caller's descriptor table leaves the
 * caller's close-on-exec descriptors open. */
static int shared_table(void)
{
    int fd = open("/tests", O_RDONLY | O_CLOEXEC);
    long pid = sys(__NR_clone, CLONE_FILES | SIGCHLD, 0, 0, 0);
    if (pid == 0) {
        run_self("exit0", 0);
        _exit(21);
    }
    int status;
    if (pid < 0 || wait4(pid, &status, 0, 0) != pid || status != 0)
        return 1;
    int ok = fcntl(fd, F_GETFD) == FD_CLOEXEC;
    close(fd);
    return ok ? 0 : 2;
}

static void nproc(void *arg)
{
    struct rlimit r = {0, 0};
    if (setrlimit(RLIMIT_NPROC, &r) || sys(__NR_setresuid, 1000, 1000, 1000, 0))
        _exit(20);
    run_self("ran", 0);
    _exit(errno == EAGAIN ? 0 : 22);
}

/* A clone child whose exit signal is SIGUSR1 reports with SIGCHLD once it
 * runs a new program, so a plain wait finds it. */
static int exit_signal(void)
{
    signal(SIGUSR1, SIG_IGN);
    long pid = sys(__NR_clone, SIGUSR1, 0, 0, 0);
    if (pid == 0) {
        run_self("exit0", 0);
        _exit(21);
    }
    sleep_ms(50);
    int status;
    long got = wait4(pid, &status, 0, 0);
    if (got != pid)
        wait4(pid, &status, __WALL, 0);
    signal(SIGUSR1, SIG_DFL);
    return got == pid && status == 0 ? 0 : 1;
}

static void pdeath_kept(void *arg)
{
    char num[8];
    snprintf(num, sizeof(num), "%d", SIGUSR1);
    sys(__NR_prctl, PR_SET_PDEATHSIG, SIGUSR1, 0, 0);
    run_self("pdeath", num);
    _exit(21);
}

/* Real id 0, effective 1000: the new program runs with other ids than the
 * caller's effective ones and loses its parent-death signal. */
static void pdeath_cleared(void *arg)
{
    /* Set after the id change, which clears it by itself. */
    if (sys(__NR_setresuid, -1, 1000, -1, 0))
        _exit(20);
    sys(__NR_prctl, PR_SET_PDEATHSIG, SIGUSR1, 0, 0);
    run_self("pdeath", "0");
    _exit(21);
}

/* exec in a child sharing the caller's handlers (vfork-style, the caller
 * waits) must not reset the caller's handlers. */
static int shared_handlers(void)
{
    signal(SIGUSR2, on_usr2);
    long pid = sys(__NR_clone, CLONE_VM | CLONE_VFORK | CLONE_SIGHAND | SIGCHLD, 0, 0, 0);
    if (pid == 0) {
        run_self("exit0", 0);
        _exit(21);
    }
    int status;
    if (pid < 0 || wait4(pid, &status, 0, 0) != pid || status != 0)
        return 1;
    struct sigaction sa;
    sigaction(SIGUSR2, 0, &sa);
    signal(SIGUSR2, SIG_DFL);
    return sa.sa_handler == on_usr2 ? 0 : 2;
}

static int copy_file(const char *from, const char *to, int mode)
{
    int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0700);
    if (in < 0 || out < 0)
        return -1;
    static char buf[8192];
    long n;
    while ((n = read(in, buf, sizeof(buf))) > 0)
        if (write(out, buf, n) != n)
            return -1;
    close(in);
    close(out);
    return chmod(to, mode);
}

static void personality_cleared(void *arg)
{
    sys(__NR_personality, ADDR_NO_RANDOMIZE, 0, 0, 0);
    run_self_as("/tmp/suid-execstate", "personality");
    _exit(21);
}

static void personality_kept(void *arg)
{
    sys(__NR_personality, ADDR_NO_RANDOMIZE, 0, 0, 0);
    run_self_as(SELF, "personality");
    _exit(errno ? 21 : 22);
}

static void exec_id(void *arg)
{
    long pid = sys(__NR_clone, SIGUSR1, 0, 0, 0);
    if (pid == 0) {
        sleep_ms(100);
        _exit(0);
    }
    char num[16];
    snprintf(num, sizeof(num), "%ld", pid);
    run_self("execid", num);
    _exit(21);
}

int main(int argc, char **argv)
{
    static const char *const checks[] = {"exit0", "ran", "altstack", "pdeath", "personality", "execid", 0};
    for (int i = 0; argc > 1 && checks[i]; i++)
        if (!strcmp(argv[1], checks[i]))
            return report(argc, argv);
    tap_plan("execstate", 8);
    tap_is(in_child(altstack, 0), 0, "alternate_stack_reset");
    tap_is(shared_table(), 0, "shared_table_unshared_before_close_on_exec");
    tap_is(in_child(nproc, 0), 0, "process_limit_refuses_with_eagain");
    tap_is(exit_signal(), 0, "exit_signal_becomes_sigchld");
    int kept = in_child(pdeath_kept, 0), cleared = in_child(pdeath_cleared, 0);
    tap_ok(kept == 0 && cleared == 0, "parent_death_signal_cleared_on_id_change (kept %d, cleared %d)",
           kept, cleared);
    tap_is(shared_handlers(), 0, "shared_handler_table_unshared");
    int copied = copy_file(SELF, "/tmp/suid-execstate", 04755);
    int cleared_p = in_child(personality_cleared, 0), kept_p = in_child(personality_kept, 0);
    unlink("/tmp/suid-execstate");
    tap_ok(copied == 0 && cleared_p == 0 && kept_p == 5,
           "set_user_id_clears_personality_bits (cleared %d, kept %d)", cleared_p, kept_p);
    tap_is(in_child(exec_id, 0), 0, "exec_counter_turns_exit_signal_into_sigchld");
    return tap_done();
}
