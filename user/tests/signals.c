/* Signals: handlers and their arguments, the frame the kernel builds (as
 * the ABI headers describe it), masks during and after a handler, the
 * alternate stack, pending and ignored signals, default actions, one-shot
 * handlers, and interrupted calls with and without SA_RESTART. */
#include <stdint.h>
#include <string.h>
#include <tap.h>
#include <uapi/asm/sigcontext.h>
#include <unistd.h>

#include "util.h"

extern char _end[];

static volatile int hits;
static volatile int last_sig;

static void count(int sig)
{
    hits++;
    last_sig = sig;
}

static struct {
    int sig, signo, code, pid;
    long frame_gap;       /* ucontext - siginfo */
    unsigned long pc, sp; /* from the saved context */
    uintptr_t local;      /* an address on the handler's stack */
    int usr1_blocked, usr2_blocked;
    int onstack;
} seen;

static void with_info(int sig, siginfo_t *info, void *ctx)
{
    struct ucontext *uc = ctx;
    int local;
    sigset_t cur;
    sigprocmask(SIG_BLOCK, 0, &cur);
    stack_t ss;
    sigaltstack(0, &ss);
    seen.sig = sig;
    seen.signo = info->si_signo;
    seen.code = info->si_code;
    seen.pid = info->si_pid;
    seen.frame_gap = (char *)uc - (char *)info;
    seen.pc = (unsigned long)uc->uc_mcontext.pc;
    seen.sp = (unsigned long)uc->uc_mcontext.gregs[29];
    seen.local = (uintptr_t)&local;
    seen.usr1_blocked = sigismember(&cur, SIGUSR1);
    seen.usr2_blocked = sigismember(&cur, SIGUSR2);
    seen.onstack = (ss.ss_flags & SS_ONSTACK) != 0;
}

static int install(int sig, void (*fn)(int, siginfo_t *, void *), int flags, int also_block)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_sigaction = fn;
    sa.sa_flags = flags | SA_SIGINFO;
    if (also_block)
        sigaddset(&sa.sa_mask, also_block);
    return sigaction(sig, &sa, 0);
}

static void raise_term(void *arg)
{
    raise(SIGTERM);
    _exit(3);
}

/* A read on an empty pipe, interrupted by SIGUSR1 from a child that later
 * writes a byte: returns what read returned (errno kept). */
static long interrupted_read(int restart)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = count;
    sa.sa_flags = restart ? SA_RESTART : 0;
    sigaction(SIGUSR1, &sa, 0);
    int fds[2];
    if (pipe(fds) != 0)
        return -2;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        sleep_ms(50);
        kill(parent, SIGUSR1);
        sleep_ms(50);
        write(fds[1], "r", 1);
        _exit(0);
    }
    char c;
    long r = read(fds[0], &c, 1);
    int saved = errno;
    int st;
    wait4(pid, &st, 0, 0);
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return r;
}

int main(void)
{
    tap_plan("signals", 16);

    signal(SIGUSR1, count);
    hits = 0;
    tap_ok(raise(SIGUSR1) == 0 && hits == 1 && last_sig == SIGUSR1, "handler_runs");

    /* SA_SIGINFO: the information and the user context, in the frame's
     * layout; the handler's own signal and its sa_mask are blocked while
     * it runs and no longer afterwards. */
    install(SIGUSR2, with_info, 0, SIGUSR1);
    memset(&seen, 0, sizeof(seen));
    raise(SIGUSR2);
    tap_ok(seen.sig == SIGUSR2 && seen.signo == SIGUSR2, "siginfo_signal_number");
    tap_ok(seen.code == SI_TKILL && seen.pid == getpid(), "siginfo_sender");
    tap_is(seen.frame_gap, RTSF_UC - RTSF_INFO, "frame_layout");
    tap_ok(seen.pc >= 0x400000 && seen.pc < (uintptr_t)_end, "context_pc_in_program");
    tap_ok(seen.sp > seen.local, "context_sp_above_handler");
    tap_ok(seen.usr1_blocked == 1 && seen.usr2_blocked == 1, "mask_during_handler");
    sigset_t cur;
    sigprocmask(SIG_BLOCK, 0, &cur);
    tap_ok(!sigismember(&cur, SIGUSR1) && !sigismember(&cur, SIGUSR2), "mask_restored_after");

    /* The alternate stack. */
    static char alt[4 * MINSIGSTKSZ];
    stack_t ss = {alt, sizeof(alt), 0};
    sigaltstack(&ss, 0);
    install(SIGUSR2, with_info, SA_ONSTACK, 0);
    memset(&seen, 0, sizeof(seen));
    raise(SIGUSR2);
    tap_ok(seen.local >= (uintptr_t)alt && seen.local < (uintptr_t)alt + sizeof(alt) &&
               seen.onstack,
           "handler_on_alternate_stack");

    /* Blocked: pending until unblocked, then delivered once. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, 0);
    hits = 0;
    raise(SIGUSR1);
    raise(SIGUSR1);
    sigset_t pend;
    sigpending(&pend);
    int was_pending = hits == 0 && sigismember(&pend, SIGUSR1);
    sigprocmask(SIG_UNBLOCK, &set, 0);
    tap_ok(was_pending && hits == 1, "blocked_then_delivered_once");

    signal(SIGUSR1, SIG_IGN);
    hits = 0;
    tap_ok(raise(SIGUSR1) == 0 && hits == 0, "ignored_signal");

    tap_is(in_child(raise_term, 0), KILLED_BY(SIGTERM), "default_action_terminates");

    /* SA_RESETHAND: the handler runs once, then the default is back. */
    struct sigaction sa, old;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = count;
    sa.sa_flags = SA_RESETHAND;
    sigaction(SIGUSR1, &sa, 0);
    hits = 0;
    raise(SIGUSR1);
    sigaction(SIGUSR1, 0, &old);
    tap_ok(hits == 1 && old.sa_handler == SIG_DFL, "resethand");

    errno = 0;
    long r = interrupted_read(0);
    tap_ok(fails_with(r, EINTR), "read_interrupted_without_restart");
    tap_is(interrupted_read(1), 1, "read_restarted_with_sa_restart");

    errno = 0;
    tap_ok(kill(getpid(), 0) == 0 && fails_with(kill(getpid(), 129), EINVAL), "kill_checks");

    return tap_done();
}
