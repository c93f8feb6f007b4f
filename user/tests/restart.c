/* Interrupted calls and the way back from a handler: a restarted call gets
 * its fourth argument again (not the error flag that replaced it),
 * nanosleep resumes through restart_syscall after a stop, returns EINTR
 * with the time left after a handler, and sigreturn restores the registers
 * a handler overwrote. */
#include <string.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

unsigned regs_survive_signal(int pid, int sig);
void clobber_handler(int sig);

static volatile int hits;
static void count(int sig)
{
    hits++;
}

static void on(int sig, void (*fn)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = fn;
    sa.sa_flags = flags;
    sigaction(sig, &sa, 0);
}

static void sleeper(void *arg)
{
    struct timespec ts = {0, 200000000};
    long long t0 = now_ms();
    /* Stopped and continued midway: the sleep goes on to its end. */
    if (nanosleep(&ts, 0) != 0)
        _exit(1);
    _exit(now_ms() - t0 >= 200 ? 0 : 2);
}

int main(void)
{
    tap_plan("restart", 5);
    pid_t self = getpid();

    /* wait4's fourth argument is the usage record. */
    on(SIGUSR1, count, SA_RESTART);
    pid_t signaller = fork();
    if (signaller == 0) {
        sleep_ms(50);
        kill(self, SIGUSR1);
        sleep_ms(50);
        _exit(9);
    }
    struct rusage ru;
    memset(&ru, 0xff, sizeof(ru));
    int status = 0;
    hits = 0;
    pid_t got = wait4(signaller, &status, 0, &ru);
    tap_ok(got == signaller && hits == 1 && WEXITSTATUS(status) == 9 && ru.ru_utime.tv_usec >= 0 &&
               ru.ru_utime.tv_usec < 1000000,
           "restarted_call_keeps_fourth_argument");

    pid_t pid = fork();
    if (pid == 0)
        sleeper(0);
    sleep_ms(50);
    kill(pid, SIGSTOP);
    sleep_ms(50);
    kill(pid, SIGCONT);
    int st;
    tap_ok(wait4(pid, &st, 0, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0,
           "nanosleep_resumes_after_stop");

    on(SIGUSR1, count, 0);
    signaller = fork();
    if (signaller == 0) {
        sleep_ms(50);
        kill(self, SIGUSR1);
        _exit(0);
    }
    struct timespec req = {1, 0}, rem = {0, 0};
    errno = 0;
    int r = nanosleep(&req, &rem);
    tap_ok(r == -1 && errno == EINTR && rem.tv_sec == 0 && rem.tv_nsec > 0,
           "nanosleep_eintr_with_time_left");
    wait4(signaller, &st, 0, 0);

    sigset_t none;
    sigemptyset(&none);
    signaller = fork();
    if (signaller == 0) {
        sleep_ms(50);
        kill(self, SIGUSR1);
        _exit(0);
    }
    hits = 0;
    errno = 0;
    tap_ok(sigsuspend(&none) == -1 && errno == EINTR && hits == 1,
           "sigsuspend_returns_after_handler");
    wait4(signaller, &st, 0, 0);

    on(SIGUSR2, clobber_handler, 0);
    tap_is(regs_survive_signal(self, SIGUSR2), 0, "sigreturn_restores_registers");

    return tap_done();
}
