/* The console typed at from the host: the runner's script waits for each
 * "utest: # type WHAT" line and then types on the model's UART0, so every
 * key arrives through the serial driver, the flip buffers and the line
 * discipline, as a user's would. The runner also checks what the console
 * echoed and how output was processed; this program checks what reads and
 * signals delivered.
 *
 * Keys: "line"  ab DEL c ^U xy RET   (canonical, echo, erase and kill)
 *       "intr"  ^C    "susp" ^Z    "quit" ^\   (each to a foreground child)
 *       "vmin"  xyz   "vtime" k   "noisig" ^C   (non-canonical reads)
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <tap.h>
#include <uapi/asm/serial.h>
#include <unistd.h>

static int tty;

static pid_t my_group(void) { return syscall(__NR_getpgid, 0); }

static void drain(void) { ioctl(1, TCSBRK, 1); }

/* Tells the runner's script what to type next, once the line is out. */
static void prompt(const char *what)
{
    printf(TAP_PREFIX "# type %s\n", what);
    drain();
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int set_mode(const struct termios *base, unsigned lflag_off, int vmin, int vtime)
{
    struct termios t = *base;
    t.c_lflag &= ~lflag_off;
    t.c_cc[VMIN] = vmin;
    t.c_cc[VTIME] = vtime;
    return ioctl(tty, TCSETS, &t);
}

/* A child in its own process group, made the terminal's foreground group,
 * waits for the key; returns its wait status (stopped ones included). */
static int foreground_child(const char *key)
{
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTTOU, SIG_IGN);
        setpgid(0, 0);
        pid_t me = getpid();
        if (ioctl(tty, TIOCSPGRP, &me) < 0)
            _exit(90);
        signal(SIGTTOU, SIG_DFL);
        prompt(key);
        for (;;)
            pause();
    }
    if (pid < 0)
        return -1;
    setpgid(pid, pid);
    int status = 0;
    while (wait4(pid, &status, WUNTRACED, 0) < 0 && errno == EINTR)
        ;
    if (WIFSTOPPED(status)) {
        kill(pid, SIGKILL);
        int ignored;
        while (wait4(pid, &ignored, 0, 0) < 0 && errno == EINTR)
            ;
    }
    /* Back in the foreground (from the background, so not stopped by
     * SIGTTOU for asking). */
    pid_t me = my_group();
    ioctl(tty, TIOCSPGRP, &me);
    /* The key's echo ("^C") ends no line: end it before the next result. */
    printf("\n");
    return status;
}

static volatile int winches;
static void on_winch(int sig) { winches++; }

int main(void)
{
    tap_plan("console_keys", 25);
    signal(SIGTTOU, SIG_IGN);
    tty = open("/dev/tty", O_RDWR);
    tap_ok(tty >= 0, "controlling_terminal");
    pid_t fg = -1;
    tap_ok(ioctl(tty, TIOCGPGRP, &fg) == 0 && fg == my_group(), "in_the_foreground_group");

    struct termios saved;
    tap_is(ioctl(tty, TCGETS, &saved), 0, "tcgets");
    tap_ok((saved.c_cflag & CBAUD) == B115200 && (saved.c_cflag & CSIZE) == CS8 &&
               !(saved.c_cflag & PARENB),
           "console_is_115200n8");
    tap_ok((saved.c_lflag & (ICANON | ECHO | ECHOE | ISIG)) == (ICANON | ECHO | ECHOE | ISIG) &&
               saved.c_cc[VERASE] == 0x7f && saved.c_cc[VKILL] == 0x15 && saved.c_cc[VINTR] == 3,
           "canonical_defaults");
    /* TCSETS takes what TCGETS gives back, unchanged. */
    struct termios t = saved, got;
    t.c_cc[VEOF] = 0x02;
    ioctl(tty, TCSETS, &t);
    ioctl(tty, TCGETS, &got);
    tap_ok(got.c_cc[VEOF] == 0x02 && got.c_lflag == saved.c_lflag, "tcsets_round_trip");
    ioctl(tty, TCSETS, &saved);

    /* Canonical: the line as edited, echoed as typed (the runner checks the
     * echo: "ab", erase, "c", kill, "xy"). */
    char buf[64];
    memset(buf, 0, sizeof(buf));
    prompt("line");
    tap_is(read(tty, buf, sizeof(buf)), 3, "canonical_line_length");
    tap_is_str(buf, "xy\n", "canonical_erase_and_kill");

    /* Job-control keys reach the foreground group, and only it. */
    int st = foreground_child("intr");
    tap_ok(WIFSIGNALED(st) && WTERMSIG(st) == SIGINT, "ctrl_c_interrupts_foreground");
    st = foreground_child("susp");
    tap_ok(WIFSTOPPED(st) && WSTOPSIG(st) == SIGTSTP, "ctrl_z_stops_foreground");
    st = foreground_child("quit");
    tap_ok(WIFSIGNALED(st) && WTERMSIG(st) == SIGQUIT, "ctrl_backslash_quits_foreground");
    tap_ok(ioctl(tty, TIOCGPGRP, &fg) == 0 && fg == my_group(), "foreground_again");

    /* Non-canonical reads, without echo. */
    tap_is(set_mode(&saved, ICANON | ECHO, 3, 0), 0, "raw_mode");
    prompt("vmin");
    memset(buf, 0, sizeof(buf));
    tap_is(read(tty, buf, sizeof(buf)), 3, "vmin3_waits_for_three");
    tap_is_str(buf, "xyz", "vmin3_bytes");
    /* VMIN 0, VTIME 3: nothing typed, the read gives up after 0.3 s. */
    set_mode(&saved, ICANON | ECHO, 0, 3);
    long long t0 = now_ms();
    tap_is(read(tty, buf, sizeof(buf)), 0, "vtime_times_out");
    long long waited = now_ms() - t0;
    if (!tap_ok(waited >= 250 && waited < 1000, "vtime_waits_its_time"))
        tap_diag("waited %lld ms", waited);
    /* VMIN 2, VTIME 2: one byte typed, the inter-byte timer ends the read. */
    set_mode(&saved, ICANON | ECHO, 2, 2);
    prompt("vtime");
    memset(buf, 0, sizeof(buf));
    tap_is(read(tty, buf, sizeof(buf)), 1, "vtime_after_first_byte");
    tap_is_str(buf, "k", "vtime_byte");
    /* Without ISIG, ^C is data. */
    set_mode(&saved, ICANON | ECHO | ISIG, 1, 0);
    prompt("noisig");
    tap_ok(read(tty, buf, sizeof(buf)) == 1 && buf[0] == 3, "no_isig_ctrl_c_is_data");
    tap_is(ioctl(tty, TCSETS, &saved), 0, "settings_restored");

    /* Window size: none set on a serial line; a new one signals the
     * foreground group. */
    struct winsize ws = {1, 1, 1, 1};
    tap_ok(ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_row == 0 && ws.ws_col == 0, "tiocgwinsz");
    signal(SIGWINCH, on_winch);
    struct winsize big = {25, 80, 0, 0};
    ioctl(tty, TIOCSWINSZ, &big);
    tap_ok(ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_row == 25 && ws.ws_col == 80 && winches == 1,
           "tiocswinsz_signals_sigwinch");
    struct winsize zero = {0, 0, 0, 0};
    ioctl(tty, TIOCSWINSZ, &zero);

    /* Output processing: "\n" goes out as "\r\n" with OPOST and ONLCR, as
     * itself without OPOST (the runner checks the bytes). */
    static const char cooked[] = "[cooked1\ncooked2]\n";
    write(tty, cooked, sizeof(cooked) - 1);
    t = saved;
    t.c_oflag &= ~OPOST;
    ioctl(tty, TCSETSW, &t);
    static const char raw[] = "[raw1\nraw2]\r\n";
    write(tty, raw, sizeof(raw) - 1);
    /* tcdrain returns, with nothing left to send. */
    int left = -1;
    int drained = ioctl(tty, TCSBRK, 1) == 0 && ioctl(tty, TIOCOUTQ, &left) == 0 && left == 0;
    ioctl(tty, TCSETS, &saved);
    tap_ok(drained, "tcdrain_empties_output");

    /* The serial port behind the console. */
    struct serial_struct ss;
    memset(&ss, 0, sizeof(ss));
    tap_ok(ioctl(tty, TIOCGSERIAL, &ss) == 0 && ss.type == 4 && ss.line == 0 && ss.irq == 62 &&
               ss.baud_base == 5062500 && ss.xmit_fifo_size == 16,
           "tiocgserial_16550a");
    close(tty);
    return tap_done();
}
