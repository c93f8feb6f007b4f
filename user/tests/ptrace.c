/* Process tracing from user space: a small tracer follows its children
 * through system calls, signals, group stops and fork/exec/exit events,
 * reads and writes their memory and registers, and checks the refusals
 * (own group, kernel threads, bad arguments, another user's process), and
 * stops them at a watched store. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <tap.h>
#include <uapi/asm/ptrace.h>
#include <uapi/asm/unistd.h>
#include <unistd.h>

#include "util.h"

static long pt(long req, long pid, unsigned long addr, unsigned long data)
{
    return syscall(__NR_ptrace, req, pid, addr, data);
}

/* Waits for one report of pid (any kind of child); the raw status. */
static int wait_for(pid_t pid)
{
    int status = -1;
    while (wait4(pid, &status, __WALL, 0) < 0 && errno == EINTR)
        ;
    return status;
}

static int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 1000 + WTERMSIG(st) : -1; }

static volatile unsigned long marker = 0x11223344;
static volatile int usr1_hits;

static void on_usr1(int sig)
{
    (void)sig;
    usr1_hits++;
}

/* A child that asks to be traced and stops at once. */
static pid_t traced_child(void (*body)(void))
{
    pid_t pid = fork();
    if (pid == 0) {
        if (pt(PTRACE_TRACEME, 0, 0, 0) < 0)
            _exit(90);
        raise(SIGSTOP);
        body();
        _exit(0);
    }
    int st = wait_for(pid);
    if (!WIFSTOPPED(st) || WSTOPSIG(st) != SIGSTOP) {
        tap_diag("child %d did not stop: status %#x", pid, st);
        return -1;
    }
    return pid;
}

static void exit_with_marker(void) { _exit((int)(marker & 0xff)); }

static void landing(void) { _exit(42); }

static void exit_one(void) { _exit(1); }

static void sleeper_body(void)
{
    for (;;)
        sleep_ms(10);
}

static pid_t sleeper(void)
{
    pid_t pid = fork();
    if (pid == 0)
        sleeper_body();
    return pid;
}

static void reap_killed(pid_t pid)
{
    kill(pid, SIGKILL);
    wait_for(pid);
}

/* Memory: peek and poke the child's copy of a global. */
static void test_peek_poke(void)
{
    pid_t pid = traced_child(exit_with_marker);
    long word = 0;
    long r = pt(PTRACE_PEEKDATA, pid, (unsigned long)&marker, (unsigned long)&word);
    tap_ok(r == 0 && (unsigned long)word == 0x11223344, "peekdata_reads_child_word");
    r = pt(PTRACE_POKEDATA, pid, (unsigned long)&marker, 0x55667777);
    long back = 0;
    pt(PTRACE_PEEKTEXT, pid, (unsigned long)&marker, (unsigned long)&back);
    tap_ok(r == 0 && back == 0x55667777 && marker == 0x11223344, "pokedata_changes_only_child");
    tap_ok(fails_with(pt(PTRACE_PEEKDATA, pid, 0x10, (unsigned long)&word), EIO), "peek_unmapped_eio");
    pt(PTRACE_CONT, pid, 0, 0);
    tap_is(exit_status(wait_for(pid)), 0x77, "child_sees_poked_value");
}

/* Registers: the block layout, the register set, the user area, and
 * resuming at another address through SETREGS. */
static void test_regs(void)
{
    pid_t pid = traced_child(exit_one);
    struct user_pt_regs regs;
    memset(&regs, 0xaa, sizeof(regs));
    long r = pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
    unsigned int words[MIPS_GPR32_WORDS];
    struct {
        void *base;
        unsigned long len;
    } iov = {words, sizeof(words)};
    long r2 = pt(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov);
    long epc = 0, sp = 0;
    pt(PTRACE_PEEKUSR, pid, PC, (unsigned long)&epc);
    pt(PTRACE_PEEKUSR, pid, 29, (unsigned long)&sp);
    tap_ok(r == 0 && r2 == 0 && iov.len == sizeof(words) && regs.regs[0] == 0 &&
               (unsigned long)regs.cp0_epc == (unsigned long)epc && (unsigned)words[MIPS_GPR32_EPC] == (unsigned long)epc &&
               words[MIPS_GPR32_R0 + 29] == (unsigned long)sp && words[MIPS_GPR32_R0 + 26] == 0 &&
               words[0] == 0 && (unsigned long)regs.regs[29] == (unsigned long)sp,
           "getregs_regset_peekusr_agree");
    /* Sign extension: the status word has bits set only low, the
     * stack pointer's top bit is clear, so check a value we plant. */
    pt(PTRACE_POKEUSR, pid, 8, 0x80000001u);
    pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
    tap_ok(regs.regs[8] == 0xffffffff80000001ull, "getregs_sign_extends");

    long v = 0;
    tap_ok(pt(PTRACE_PEEKUSR, pid, FPR_BASE + 3, (unsigned long)&v) == 0 && (unsigned long)v == 0xffffffffu,
           "peekusr_fp_without_context_all_ones");
    pt(PTRACE_POKEUSR, pid, FPC_CSR, 0x0003f004);
    pt(PTRACE_PEEKUSR, pid, FPC_CSR, (unsigned long)&v);
    tap_is(v, 4, "pokeusr_fcsr_drops_cause_bits");
    tap_ok(fails_with(pt(PTRACE_POKEUSR, pid, CAUSE, 0), EIO) && fails_with(pt(PTRACE_POKEUSR, pid, BADVADDR, 0), EIO) &&
               fails_with(pt(PTRACE_PEEKUSR, pid, DSP_BASE, (unsigned long)&v), EIO) &&
               fails_with(pt(PTRACE_PEEKUSR, pid, 78, (unsigned long)&v), EIO),
           "user_area_refusals");
    iov.len = 6;
    tap_ok(fails_with(pt(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov), EINVAL) &&
               fails_with(pt(PTRACE_GETREGSET, pid, 77, (unsigned long)&iov), EINVAL),
           "regset_bad_length_or_type");

    /* Resume in another function: it exits with 42. */
    pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs);
    regs.cp0_epc = (unsigned long)landing;
    regs.regs[25] = (unsigned long)landing;
    regs.cp0_status = 0; /* cannot be written */
    r = pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs);
    long status = 0;
    pt(PTRACE_PEEKUSR, pid, PC, (unsigned long)&epc);
    struct user_pt_regs again;
    pt(PTRACE_GETREGS, pid, 0, (unsigned long)&again);
    tap_ok(r == 0 && (unsigned long)epc == (unsigned long)landing && again.cp0_status != 0, "setregs_sets_pc_not_status");
    (void)status;
    pt(PTRACE_CONT, pid, 0, 0);
    tap_is(exit_status(wait_for(pid)), 42, "setregs_moves_child");
}

static void do_getppid(void)
{
    long p = syscall(__NR_getppid);
    _exit(p > 0 ? 3 : 4);
}

/* System-call stops: entry and exit in pairs, told apart by bit 7. */
static void test_syscall_stops(void)
{
    pid_t pid = traced_child(do_getppid);
    pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD);
    pt(PTRACE_SYSCALL, pid, 0, 0);
    int st = wait_for(pid);
    long nr = 0, ret = 0;
    pt(PTRACE_PEEKUSR, pid, 2, (unsigned long)&nr);
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80) && nr == __NR_getppid, "syscall_entry_stop");
    char path[48], line[128];
    snprintf(path, sizeof(path), "/proc/%d/syscall", pid);
    int fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(fd, line, sizeof(line) - 1) : -1;
    if (fd >= 0)
        close(fd);
    line[n > 0 ? n : 0] = 0;
    char want[16];
    snprintf(want, sizeof(want), "%d ", __NR_getppid);
    if (!tap_ok(strncmp(line, want, strlen(want)) == 0, "proc_syscall_of_stopped_child"))
        tap_diag("syscall file: %s", line);
    pt(PTRACE_SYSCALL, pid, 0, 0);
    st = wait_for(pid);
    pt(PTRACE_PEEKUSR, pid, 2, (unsigned long)&ret);
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == (SIGTRAP | 0x80) && ret == getpid(), "syscall_exit_stop_with_result");
    /* Single-stepping is refused and leaves system-call tracing off. */
    tap_ok(fails_with(pt(PTRACE_SINGLESTEP, pid, 0, 0), EIO), "singlestep_eio");
    tap_ok(fails_with(pt(PTRACE_CONT, pid, 0, 129), EIO), "cont_signal_129_eio");
    pt(PTRACE_CONT, pid, 0, 0);
    tap_is(exit_status(wait_for(pid)), 3, "syscall_traced_child_exits");
}

static void usr1_twice(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, 0);
    raise(SIGUSR1);
    raise(SIGUSR2);
    _exit(usr1_hits);
}

/* Signal-delivery stops: the tracer sees each signal, may cancel it or
 * deliver another. */
static void test_signal_stops(void)
{
    pid_t pid = traced_child(usr1_twice);
    pt(PTRACE_CONT, pid, 0, 0);
    int st = wait_for(pid);
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    long r = pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si);
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR1 && r == 0 && si.si_signo == SIGUSR1 && si.si_pid == pid,
           "signal_delivery_stop_and_siginfo");
    struct ptrace_peeksiginfo_args a = {0, 0, 0};
    tap_ok(pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&a, (unsigned long)&si) == 0, "peeksiginfo_count_0");
    a.flags = 2;
    a.nr = 1;
    tap_ok(fails_with(pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&a, (unsigned long)&si), EINVAL),
           "peeksiginfo_flags_2_einval");
    pt(PTRACE_CONT, pid, 0, 0); /* USR1 cancelled */
    st = wait_for(pid);
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR2, "second_signal_stop");
    unsigned int mask[4] = {0};
    pt(PTRACE_GETSIGMASK, pid, 16, (unsigned long)mask);
    tap_ok(fails_with(pt(PTRACE_GETSIGMASK, pid, 8, (unsigned long)mask), EINVAL) && mask[0] == 0,
           "getsigmask");
    pt(PTRACE_CONT, pid, 0, SIGUSR1); /* USR2 replaced by USR1 */
    tap_is(exit_status(wait_for(pid)), 1, "cancelled_and_injected_signals");
}

static void exec_self(void)
{
    char *argv[] = {"/tests/ptrace", "exit5", 0};
    char *env[] = {0};
    pid_t g = fork();
    if (g == 0)
        _exit(6);
    int st;
    while (wait4(g, &st, 0, 0) < 0 && errno == EINTR)
        ;
    execve(argv[0], argv, env);
    _exit(99);
}

/* Events: fork (the new child is traced too), exec and exit. */
static void test_events(void)
{
    pid_t pid = traced_child(exec_self);
    pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT);
    pt(PTRACE_CONT, pid, 0, 0);
    int st = wait_for(pid);
    unsigned long msg = 0;
    pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg);
    tap_ok(WIFSTOPPED(st) && (st >> 8) == (SIGTRAP | PTRACE_EVENT_FORK << 8) && msg > 0, "fork_event");
    pid_t g = (pid_t)msg;
    int gst = wait_for(g);
    tap_ok(WIFSTOPPED(gst) && WSTOPSIG(gst) == SIGSTOP, "forked_child_traced_and_stopped");
    pt(PTRACE_CONT, g, 0, 0);
    /* The grandchild's exit is an event too (options are inherited). */
    gst = wait_for(g);
    pt(PTRACE_GETEVENTMSG, g, 0, (unsigned long)&msg);
    tap_ok((gst >> 8) == (SIGTRAP | PTRACE_EVENT_EXIT << 8) && msg == (6 << 8), "exit_event_with_code");
    pt(PTRACE_CONT, g, 0, 0);
    /* The tracer hears of the exit first; then the real parent reaps it. */
    tap_is(exit_status(wait_for(g)), 6, "tracer_sees_grandchild_exit");
    /* The child's wait for the grandchild brings a SIGCHLD stop first. */
    pt(PTRACE_CONT, pid, 0, 0);
    st = wait_for(pid);
    if (WIFSTOPPED(st) && WSTOPSIG(st) == SIGCHLD && (st >> 16) == 0) {
        pt(PTRACE_CONT, pid, 0, 0);
        st = wait_for(pid);
    }
    pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg);
    tap_ok(WIFSTOPPED(st) && (st >> 8) == (SIGTRAP | PTRACE_EVENT_EXEC << 8) && msg == (unsigned long)pid,
           "exec_event_with_old_pid");

    pt(PTRACE_CONT, pid, 0, 0);
    st = wait_for(pid);
    tap_ok((st >> 8) == (SIGTRAP | PTRACE_EVENT_EXIT << 8), "exit_event_after_exec");
    pt(PTRACE_CONT, pid, 0, 0);
    tap_is(exit_status(wait_for(pid)), 5, "exec_program_exit_status");
    /* The grandchild was reaped by its real parent (the child). */
    tap_ok(wait4(g, &st, WNOHANG | __WALL, 0) < 0, "grandchild_reaped_by_its_parent");
}

/* Attach, seize, interrupt, listen and group stops. */
static void test_attach_seize(void)
{
    long dummy;
    tap_ok(fails_with(pt(PTRACE_ATTACH, getpid(), 0, 0), EPERM) && fails_with(pt(PTRACE_ATTACH, 2, 0, 0), EPERM),
           "attach_own_group_or_kthread_eperm");
    pid_t pid = sleeper();
    tap_ok(fails_with(pt(PTRACE_PEEKDATA, pid, (unsigned long)&marker, (unsigned long)&dummy), ESRCH),
           "untraced_child_esrch");
    tap_ok(fails_with(pt(PTRACE_SEIZE, pid, 1, 0), EIO) && fails_with(pt(PTRACE_SEIZE, pid, 0, 0x200), EIO),
           "seize_bad_addr_or_options_eio");

    /* ATTACH to a running child: it stops with SIGSTOP; detach lets it go. */
    long r = pt(PTRACE_ATTACH, pid, 0, 0);
    int st = wait_for(pid);
    tap_ok(r == 0 && WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP, "attach_stops_child");
    tap_ok(fails_with(pt(PTRACE_ATTACH, pid, 0, 0), EPERM), "attach_twice_eperm");
    tap_ok(fails_with(pt(PTRACE_LISTEN, pid, 0, 0), EIO), "listen_needs_seize");
    tap_ok(pt(PTRACE_DETACH, pid, 0, 0) == 0, "detach");
    sleep_ms(30);
    tap_ok(wait4(pid, &st, WNOHANG | WUNTRACED, 0) == 0, "detached_child_runs");

    /* SEIZE: no stop; INTERRUPT traps it with the stop event. */
    r = pt(PTRACE_SEIZE, pid, 0, PTRACE_O_TRACESYSGOOD);
    sleep_ms(20);
    tap_ok(r == 0 && wait4(pid, &st, WNOHANG | __WALL, 0) == 0, "seize_does_not_stop");
    pt(PTRACE_INTERRUPT, pid, 0, 0);
    st = wait_for(pid);
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si);
    tap_ok(WIFSTOPPED(st) && (st >> 16) == PTRACE_EVENT_STOP && WSTOPSIG(st) == SIGTRAP &&
               ((si.si_code & 0xffff) >> 8) == PTRACE_EVENT_STOP,
           "interrupt_event_stop");

    pt(PTRACE_CONT, pid, 0, 0);

    /* A group stop of a seized tracee is a stop event with the stop
     * signal; LISTEN waits in it and a SIGCONT ends it. */
    kill(pid, SIGSTOP);
    st = wait_for(pid); /* the signal-delivery stop */
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP && (st >> 16) == 0, "sigstop_delivery_stop");
    pt(PTRACE_CONT, pid, 0, SIGSTOP);
    st = wait_for(pid);
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP && (st >> 16) == PTRACE_EVENT_STOP, "group_stop_event");
    r = pt(PTRACE_LISTEN, pid, 0, 0);
    sleep_ms(20);
    tap_ok(r == 0 && wait4(pid, &st, WNOHANG | __WALL, 0) == 0, "listen_keeps_it_stopped");
    kill(pid, SIGCONT);
    st = wait_for(pid);
    tap_ok(WIFSTOPPED(st) && (st >> 16) == PTRACE_EVENT_STOP && WSTOPSIG(st) == SIGTRAP, "sigcont_ends_listen");
    reap_killed(pid);
}

/* ATTACH to a child in a group stop: it is in a trace stop when the call
 * returns; the parent as tracer is told of that stop once. */
static void test_attach_stopped(void)
{
    pid_t pid = sleeper();
    kill(pid, SIGSTOP);
    int st;
    wait4(pid, &st, WUNTRACED, 0);
    long r = pt(PTRACE_ATTACH, pid, 0, 0);
    char path[48], buf[256];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY);
    long n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    buf[n > 0 ? n : 0] = 0;
    char *close_paren = strrchr(buf, ')');
    if (!tap_ok(r == 0 && close_paren && close_paren[2] == 't', "attach_to_stopped_enters_trace_stop"))
        tap_diag("r %ld stat %s", r, buf);
    st = wait_for(pid);
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == SIGSTOP, "tracer_sees_the_stop");
    reap_killed(pid);
}

/* EXITKILL: the tracees of a dying tracer are killed. A traced zombie is
 * handed to its real parent when its tracer goes away. */
static void test_tracer_exit(void)
{
    pid_t victim = sleeper();
    pid_t tracer = fork();
    if (tracer == 0) {
        if (pt(PTRACE_SEIZE, victim, 0, PTRACE_O_EXITKILL) < 0)
            _exit(1);
        _exit(0);
    }
    tap_is(exit_status(wait_for(tracer)), 0, "exitkill_tracer_seized");
    tap_is(exit_status(wait_for(victim)), 1000 + SIGKILL, "exitkill_kills_tracee");

    pid_t child = fork();
    if (child == 0) {
        sleep_ms(30);
        _exit(7);
    }
    tracer = fork();
    if (tracer == 0) {
        if (pt(PTRACE_SEIZE, child, 0, 0) < 0)
            _exit(1);
        sleep_ms(100); /* the tracee dies meanwhile */
        _exit(0);
    }
    wait_for(tracer);
    tap_is(exit_status(wait_for(child)), 7, "traced_zombie_reported_to_real_parent");

    /* With the tracer waiting first: the tracer reaps the report, then
     * the real parent gets the exit. */
    child = fork();
    if (child == 0) {
        sleep_ms(30);
        _exit(8);
    }
    tracer = fork();
    if (tracer == 0) {
        if (pt(PTRACE_SEIZE, child, 0, 0) < 0)
            _exit(1);
        int s = wait_for(child);
        _exit(WIFEXITED(s) ? WEXITSTATUS(s) : 2);
    }
    tap_is(exit_status(wait_for(tracer)), 8, "tracer_sees_exit");
    tap_is(exit_status(wait_for(child)), 8, "then_real_parent_sees_exit");
}

/* Access rules: another user's process cannot be traced. */
static void test_access(void)
{
    pid_t victim = sleeper();
    pid_t other = fork();
    if (other == 0) {
        if (syscall(__NR_setuid, 1000) < 0)
            _exit(2);
        _exit(fails_with(pt(PTRACE_ATTACH, victim, 0, 0), EPERM) ? 0 : 1);
    }
    tap_is(exit_status(wait_for(other)), 0, "other_user_attach_eperm");
    reap_killed(victim);
}

/* Watchpoints: the register block, its refusals, a store to a watched
 * word reported to the tracer as SIGTRAP with the hit recorded, and the
 * child running on once the tracer clears the watch. */
static volatile unsigned int watched_word __attribute__((aligned(8)));

static void store_watched(void)
{
    watched_word = 0x37;
    _exit((int)watched_word);
}

static void test_watch(void)
{
    pid_t pid = traced_child(store_watched);
    struct pt_watch_regs w;
    memset(&w, 0xee, sizeof(w));
    long r = pt(PTRACE_GET_WATCH_REGS, pid, (unsigned long)&w, 0);
    tap_ok(r == 0 && w.style == 0 && w.num_valid == 4 && w.watch_masks[0] == 0xfff && w.watchlo[0] == 0 &&
               w.watchlo[4] == 0 && w.watch_masks[7] == 0,
           "watch_regs_block");
    struct pt_watch_regs bad = w;
    bad.watchhi[0] = 0x1;
    tap_ok(fails_with(pt(PTRACE_SET_WATCH_REGS, pid, (unsigned long)&bad, 0), EINVAL), "watch_status_bits_einval");
    bad = w;
    bad.watchlo[1] = 0x80001000 | 1;
    tap_ok(fails_with(pt(PTRACE_SET_WATCH_REGS, pid, (unsigned long)&bad, 0), EINVAL), "watch_kernel_address_einval");
    w.watchlo[0] = ((unsigned long)&watched_word & ~7ul) | 1; /* stores */
    r = pt(PTRACE_SET_WATCH_REGS, pid, (unsigned long)&w, 0);
    pt(PTRACE_CONT, pid, 0, 0);
    int st = wait_for(pid);
    tap_ok(r == 0 && WIFSTOPPED(st) && WSTOPSIG(st) == SIGTRAP, "watch_store_stops_with_sigtrap");
    struct pt_watch_regs hit;
    memset(&hit, 0, sizeof(hit));
    pt(PTRACE_GET_WATCH_REGS, pid, (unsigned long)&hit, 0);
    long word = -1;
    pt(PTRACE_PEEKDATA, pid, (unsigned long)&watched_word, (unsigned long)&word);
    /* The store has not happened: the exception comes before it. */
    tap_ok(hit.watchlo[0] == w.watchlo[0] && (hit.watchhi[0] & 7) == 1 && word == 0, "watch_hit_recorded");
    w.watchlo[0] &= ~7ul;
    r = pt(PTRACE_SET_WATCH_REGS, pid, (unsigned long)&w, 0);
    pt(PTRACE_CONT, pid, 0, 0);
    tap_is(r == 0 ? exit_status(wait_for(pid)) : -1, 0x37, "watch_cleared_child_runs_on");
}

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "exit5") == 0)
        return 5;
    tap_plan("ptrace", 60);
    if (open("/proc/self/stat", O_RDONLY) < 0)
        mount("proc", "/proc", "proc", 0, 0);
    test_peek_poke();
    test_regs();
    test_syscall_stops();
    test_signal_stops();
    test_events();
    test_attach_seize();
    test_attach_stopped();
    test_tracer_exit();
    test_access();
    test_watch();
    return tap_done();
}
