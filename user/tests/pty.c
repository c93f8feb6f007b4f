/* Pseudo-terminals from user space: pairs from /dev/ptmx with the slave
 * lock and pair numbers, devpts mounts and their options, packet mode, the
 * hangup and end-of-data rules, when input wakes pollers and SIGIO owners,
 * the pair limit, and a login-style session on a slave with echo, signal
 * characters, window-size changes and job control. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

static char buf[4096];

/* Opens a master; the pair number goes to *n. */
static int open_master(int *n)
{
    int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
    if (m >= 0 && ioctl(m, TIOCGPTN, n) != 0) {
        close(m);
        return -1;
    }
    return m;
}

static int open_slave(int n, int flags)
{
    char path[32];
    snprintf(path, sizeof(path), "/dev/pts/%d", n);
    return open(path, O_RDWR | flags);
}

/* A master and its unlocked, opened slave. */
static int open_pair(int *m, int *s)
{
    int n, zero = 0;
    *m = open_master(&n);
    if (*m < 0 || ioctl(*m, TIOCSPTLCK, &zero) != 0)
        return -1;
    *s = open_slave(n, O_NOCTTY);
    return *s >= 0 ? n : -1;
}

/* Reads from fd until want appears in the stream (or time runs out); the
 * text from the end of the last match to the end of this one goes to buf.
 * One stream at a time: reset_stream starts another. */
static char acc[8192];
static size_t acc_len, acc_pos;

static void reset_stream(void) { acc_len = acc_pos = 0; }

static int read_until(int fd, const char *want)
{
    for (int tries = 0; tries < 400; tries++) {
        acc[acc_len] = 0;
        char *hit = strstr(acc + acc_pos, want);
        if (hit) {
            size_t end = hit - acc + strlen(want);
            memcpy(buf, acc + acc_pos, end - acc_pos);
            buf[end - acc_pos] = 0;
            acc_pos = end;
            return 1;
        }
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
            ssize_t r = read(fd, acc + acc_len, sizeof(acc) - 1 - acc_len);
            if (r <= 0)
                break;
            acc_len += r;
        }
    }
    buf[0] = 0;
    return 0;
}

static void raw_mode(int fd)
{
    struct termios t;
    ioctl(fd, TCGETS, &t);
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~(ICRNL | IXON);
    t.c_oflag &= ~OPOST;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS, &t);
}

static void test_mount_and_lock(void)
{
    int n = -1;
    tap_ok(fails_with(open("/dev/ptmx", O_RDWR), ENOSPC), "no pairs before devpts is mounted");
    mkdir("/dev/pts", 0755);
    tap_is(mount("devpts", "/dev/pts", "devpts", 0, "mode=620,gid=5"), 0, "mount devpts");
    int in = syscall(__NR_inotify_init1, O_NONBLOCK);
    syscall(__NR_inotify_add_watch, in, "/dev/pts", 0x100 /* created */);
    int m = open_master(&n);
    tap_ok(m >= 0 && n == 0, "ptmx gives a master with pair number 0 (%d)", n);
    struct {
        int wd;
        unsigned mask, cookie, len;
        char name[16];
    } ev;
    memset(&ev, 0, sizeof(ev));
    tap_ok(read(in, &ev, sizeof(ev)) > 16 && ev.mask == 0x100 && !strcmp(ev.name, "0"),
           "a watcher of the directory sees the slave node created");
    close(in);
    struct stat64 st;
    tap_ok(stat64("/dev/pts/0", &st) == 0 && S_ISCHR(st.st_mode) && (st.st_mode & 07777) == 0620 &&
               st.st_gid == 5 && st.st_rdev == uapi_new_encode_dev(136, 0),
           "slave node 136,0 with the mount's mode and group");
    int lock = -1;
    tap_ok(ioctl(m, TIOCGPTLCK, &lock) == 0 && lock == 1, "a new slave is locked");
    tap_ok(fails_with(open_slave(0, O_NOCTTY), EIO), "a locked slave does not open");
    int zero = 0;
    ioctl(m, TIOCSPTLCK, &zero);
    int s = open_slave(0, O_NOCTTY), s2 = open_slave(0, O_NOCTTY);
    tap_ok(s >= 0 && s2 >= 0, "unlocked, the slave opens twice");

    /* The slave keeps 8-bit characters without parity whatever is asked. */
    struct termios t;
    ioctl(s, TCGETS, &t);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB;
    ioctl(s, TCSETS, &t);
    ioctl(s, TCGETS, &t);
    tap_ok((t.c_cflag & (CSIZE | PARENB | CREAD)) == (CS8 | CREAD), "slave settings stay CS8|CREAD");

    /* One shared instance: a second mount shows the same nodes, and the
     * options show as set. */
    mkdir("/tmp/pts2", 0755);
    tap_is(mount("devpts", "/tmp/pts2", "devpts", 0, "mode=620,gid=5"), 0, "second devpts mount");
    tap_ok(stat64("/tmp/pts2/0", &st) == 0, "the second mount shares the instance");
    int fd = open("/proc/self/mounts", O_RDONLY);
    ssize_t r, len = 0;
    while ((r = read(fd, buf + len, sizeof(buf) - 1 - len)) > 0)
        len += r;
    buf[len] = 0;
    close(fd);
    tap_ok(strstr(buf, "gid=5,mode=620") != NULL, "options shown");
    tap_ok(fails_with(mount("devpts", "/tmp/pts2", "devpts", MS_REMOUNT, "newinstance"), EINVAL) &&
               fails_with(mount("devpts", "/tmp/pts2", "devpts", MS_REMOUNT, "uid=-1"), EINVAL),
           "unknown options and uid=-1 are refused");
    mount("devpts", "/dev/pts", "devpts", MS_REMOUNT, "");
    umount2("/tmp/pts2", 0);

    tap_ok(fails_with(ioctl(m, TIOCSIG, 9), EINVAL), "TIOCSIG refuses SIGKILL");
    close(s2);
    close(s);
    close(m);
    tap_ok(fails_with(stat64("/dev/pts/0", &st), ENOENT), "closing the master removes the node");
}

static void test_data_and_hangup(void)
{
    int m, s;
    int n = open_pair(&m, &s);
    reset_stream();
    /* Canonical slave with echo: a line typed at the master is echoed
     * back through output processing and read whole by the slave. */
    write(m, "hi there\n", 9);
    tap_ok(read_until(m, "hi there\r\n"), "typed line echoed with CR-LF");
    tap_is(read(s, buf, sizeof(buf)), 9, "slave reads the line");

    /* Without a reader the master fills the slave's buffers and stops. */
    raw_mode(s);
    fcntl(m, F_SETFL, O_NONBLOCK);
    static char big[20000];
    memset(big, 'x', sizeof(big));
    ssize_t w = write(m, big, sizeof(big));
    tap_ok(w > 8192 && w < (ssize_t)sizeof(big), "a master write stops at the slave's room (%ld)", (long)w);
    /* Delivery to the slave's line discipline may free some room more. */
    ssize_t more;
    while ((more = write(m, big, 64)) > 0)
        w += more;
    tap_ok(more == -1 && errno == EAGAIN && w < (ssize_t)sizeof(big), "then writes get EAGAIN");
    long total = 0;
    fcntl(s, F_SETFL, O_NONBLOCK);
    for (int tries = 0; tries < 200 && total < w; tries++) {
        ssize_t r = read(s, big, sizeof(big));
        if (r > 0)
            total += r;
        else
            sleep_ms(1);
    }
    tap_is(total, w, "the reader gets all that was accepted");

    /* The slave's last close: the master reads what was sent, then EIO. */
    write(s, "z", 1);
    close(s);
    fcntl(m, F_SETFL, 0);
    struct pollfd p = {m, POLLIN, 0};
    poll(&p, 1, 1000);
    tap_ok(read(m, buf, 10) == 1 && buf[0] == 'z', "master reads the closed slave's last data");
    tap_ok(fails_with(read(m, buf, 10), EIO) && poll(&p, 1, 0) == 1 && (p.revents & POLLHUP),
           "then EIO and POLLHUP");
    close(m);

    /* The master's close hangs the slave up: reads end, writes fail. */
    n = open_pair(&m, &s);
    close(m);
    tap_ok(read(s, buf, 10) == 0 && fails_with(write(s, "a", 1), EIO), "hung-up slave: EOF and EIO");
    close(s);
    (void)n;
}

static void test_packet_mode(void)
{
    int m, s, one = 1, got = 0;
    open_pair(&m, &s);
    tap_ok(ioctl(m, TIOCPKT, &one) == 0 && ioctl(m, TIOCGPKT, &got) == 0 && got == 1, "packet mode on");
    struct termios t;
    ioctl(s, TCGETS, &t);
    t.c_iflag &= ~IXON;
    ioctl(s, TCSETS, &t);
    tap_ok(read(m, buf, 10) == 1 && buf[0] == TIOCPKT_NOSTOP, "IXON off reported as NOSTOP");
    t.c_iflag |= IXON;
    ioctl(s, TCSETS, &t);
    tap_ok(read(m, buf, 10) == 1 && buf[0] == TIOCPKT_DOSTOP, "IXON on reported as DOSTOP");
    write(s, "d", 1);
    tap_ok(read(m, buf, 10) == 2 && buf[0] == TIOCPKT_DATA && buf[1] == 'd',
           "data comes after a zero byte");
    ioctl(s, TCFLSH, TCOFLUSH);
    tap_ok(read(m, buf, 10) == 1 && (buf[0] & TIOCPKT_FLUSHWRITE), "output flush reported as FLUSHWRITE");
    write(m, "\x13", 1);
    int stop = read(m, buf, 10) == 1 && (buf[0] & TIOCPKT_STOP);
    write(m, "\x11", 1);
    tap_ok(stop && read(m, buf, 10) == 1 && (buf[0] & TIOCPKT_START), "^S and ^Q reported as STOP and START");
    close(s);
    close(m);
}

/* Gives the slave's input processing (a queued work item) time to run. */
static void settle(void) { poll(0, 0, 50); }

/* Waits up to a second for one byte on the master. */
static int master_byte(int m)
{
    struct pollfd p = {m, POLLIN, 0};
    char c;
    if (poll(&p, 1, 1000) != 1 || read(m, &c, 1) != 1)
        return -1;
    return (unsigned char)c;
}

/* tcflow on the slave: output stopped by TCOOFF stays stopped through a ^Q
 * and only TCOON restarts it; TCIOFF and TCION send the stop and start
 * characters, even while ^S holds the output. */
static void test_flow_control(void)
{
    int m, s;
    open_pair(&m, &s);
    struct termios t;
    ioctl(s, TCGETS, &t);
    t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    t.c_oflag &= ~OPOST;
    t.c_iflag |= IXON;
    t.c_iflag &= ~IXANY;
    ioctl(s, TCSETS, &t);
    fcntl(s, F_SETFL, O_NONBLOCK);

    int off = ioctl(s, TCXONC, TCOOFF) == 0 && write(s, "x", 1) < 0 && errno == EAGAIN;
    write(m, "\x11", 1);
    settle();
    tap_ok(off && write(s, "x", 1) < 0 && errno == EAGAIN, "TCOOFF output stays stopped through ^Q");
    tap_ok(ioctl(s, TCXONC, TCOON) == 0 && write(s, "y", 1) == 1 && master_byte(m) == 'y', "TCOON restarts output");

    write(m, "\x13", 1);
    settle();
    int held = write(s, "z", 1) < 0 && errno == EAGAIN;
    int sent = ioctl(s, TCXONC, TCIOFF) == 0 && master_byte(m) == 0x13;
    tap_ok(held && sent && write(s, "z", 1) < 0 && errno == EAGAIN,
           "TCIOFF sends the stop character through stopped output");
    write(m, "\x11", 1);
    settle();
    tap_ok(ioctl(s, TCXONC, TCION) == 0 && master_byte(m) == 0x11 && write(s, "z", 1) == 1 && master_byte(m) == 'z',
           "TCION sends the start character");
    errno = 0;
    int bad = ioctl(s, TCXONC, 4) < 0 && errno == EINVAL;
    errno = 0;
    tap_ok(bad && ioctl(s, TCFLSH, 3) < 0 && errno == EINVAL, "TCXONC and TCFLSH refuse unknown arguments");
    close(s);
    close(m);
}

/* With MIN 5 and no timer a non-canonical reader wants five bytes, so
 * neither a poller nor the SIGIO owner hears of input before all five are
 * held. */
static volatile int got_io;
static void on_io(int sig) { got_io++; }

static void test_input_threshold(void)
{
    int m, s;
    open_pair(&m, &s);
    raw_mode(s);
    struct termios t;
    ioctl(s, TCGETS, &t);
    t.c_cc[VMIN] = 5;
    ioctl(s, TCSETS, &t);
    signal(SIGIO, on_io);
    fcntl(s, F_SETOWN, getpid());
    fcntl(s, F_SETFL, FASYNC);

    /* Turning SIGIO on asks for every byte; a poll finding nothing sets the
     * wake-up back to what a reader needs. */
    struct pollfd p = {s, POLLIN, 0};
    int idle = poll(&p, 1, 0) == 0;
    write(m, "abc", 3);
    int early = poll(&p, 1, 200);
    int quiet = got_io == 0;
    write(m, "de", 2);
    int ready = poll(&p, 1, 1000) == 1 && (p.revents & POLLIN);
    tap_ok(idle && early == 0 && ready && read(s, buf, sizeof(buf)) == 5 && !memcmp(buf, "abcde", 5),
           "poll with MIN 5 and no timer waits for five bytes");
    tap_ok(quiet && got_io == 1, "SIGIO for input comes once five bytes are held");
    fcntl(s, F_SETFL, 0);
    signal(SIGIO, SIG_DFL);
    close(s);
    close(m);
}

/* The session: a shell-like child leads a session on the slave. */
static volatile int got_int, got_winch;
static void on_int(int sig) { got_int = 1; }
static void on_winch(int sig) { got_winch = 1; }

static void say(int fd, const char *s) { write(fd, s, strlen(s)); }

static void wait_flag(volatile int *flag)
{
    for (int i = 0; i < 500 && !*flag; i++)
        sleep_ms(2);
}

static void shell(int n, int m)
{
    close(m);
    setsid();
    int s = open_slave(n, 0);
    if (s < 0)
        _exit(10);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_int;
    sigaction(SIGINT, &sa, NULL);
    sa.sa_handler = on_winch;
    sigaction(SIGWINCH, &sa, NULL);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &sa, NULL);

    say(s, "login: ");
    char name[32];
    ssize_t r = read(s, name, sizeof(name) - 1);
    if (r <= 0)
        _exit(11);
    name[r - 1] = 0;
    char line[64];
    snprintf(line, sizeof(line), "welcome %s\n", name);
    say(s, line);

    say(s, "ready-int\n");
    wait_flag(&got_int);
    say(s, got_int ? "INT\n" : "no-int\n");

    say(s, "ready-winch\n");
    wait_flag(&got_winch);
    struct winsize ws;
    ioctl(s, TIOCGWINSZ, &ws);
    snprintf(line, sizeof(line), "WINCH %dx%d\n", ws.ws_row, ws.ws_col);
    say(s, got_winch ? line : "no-winch\n");

    /* A background job that reads is stopped by SIGTTIN. */
    pid_t bg = fork();
    if (bg == 0) {
        setpgid(0, 0);
        read(s, line, 1);
        _exit(0);
    }
    setpgid(bg, bg);
    int st;
    waitpid(bg, &st, WUNTRACED);
    say(s, WIFSTOPPED(st) && WSTOPSIG(st) == SIGTTIN ? "TTIN\n" : "no-ttin\n");
    kill(bg, SIGKILL);
    waitpid(bg, &st, 0);

    /* A foreground job is stopped by the suspend character. */
    pid_t fg = fork();
    if (fg == 0) {
        /* Both sides put the job in the foreground, as a shell does: the
         * child may reach its read before the parent's TIOCSPGRP, and a
         * read from the background would stop it with SIGTTIN instead. */
        setpgid(0, 0);
        pid_t me = getpid();
        ioctl(s, TIOCSPGRP, &me);
        read(s, line, 1);
        _exit(0);
    }
    setpgid(fg, fg);
    ioctl(s, TIOCSPGRP, &fg);
    say(s, "ready-tstp\n");
    waitpid(fg, &st, WUNTRACED);
    pid_t me = getpid();
    ioctl(s, TIOCSPGRP, &me);
    say(s, WIFSTOPPED(st) && WSTOPSIG(st) == SIGTSTP ? "TSTP\n" : "no-tstp\n");
    kill(fg, SIGKILL);
    waitpid(fg, &st, 0);
    say(s, "bye\n");
    /* Stay until the master's close hangs the session up. */
    for (;;)
        pause();
}

static void test_session(void)
{
    int n, zero = 0;
    int m = open_master(&n);
    ioctl(m, TIOCSPTLCK, &zero);
    reset_stream();
    pid_t pid = fork();
    if (pid == 0)
        shell(n, m);
    tap_ok(read_until(m, "login: "), "login prompt");
    write(m, "root\n", 5);
    tap_ok(read_until(m, "welcome root\r\n") && strstr(buf, "root\r\nwelcome") != NULL,
           "name echoed, then greeted");
    tap_ok(read_until(m, "ready-int\r\n"), "shell waits for ^C");
    write(m, "\x03", 1);
    tap_ok(read_until(m, "INT\r\n") && strstr(buf, "^C") != NULL, "^C echoed and raises SIGINT");
    tap_ok(read_until(m, "ready-winch\r\n"), "shell waits for a resize");
    struct winsize ws = {40, 100, 0, 0};
    ioctl(m, TIOCSWINSZ, &ws);
    tap_ok(read_until(m, "WINCH 40x100\r\n"), "resize through the master raises SIGWINCH");
    tap_ok(read_until(m, "TTIN\r\n"), "background reader stopped by SIGTTIN");
    tap_ok(read_until(m, "ready-tstp\r\n"), "foreground job started");
    write(m, "\x1a", 1);
    tap_ok(read_until(m, "TSTP\r\n"), "^Z stops the foreground job");
    tap_ok(read_until(m, "bye\r\n"), "session done");
    close(m);
    int st;
    waitpid(pid, &st, 0);
    tap_ok(WIFSIGNALED(st) && WTERMSIG(st) == SIGHUP, "closing the master hangs the session up");
}

static long sysctl_get(const char *path)
{
    int fd = open(path, O_RDONLY);
    char t[32] = {0};
    read(fd, t, sizeof(t) - 1);
    close(fd);
    return strtol(t, NULL, 10);
}

static int sysctl_set(const char *path, const char *v)
{
    int fd = open(path, O_WRONLY);
    int r = fd < 0 ? -1 : (int)write(fd, v, strlen(v));
    if (fd >= 0)
        close(fd);
    return r;
}

static void test_limit(void)
{
    sysctl_set("/proc/sys/kernel/pty/max", "2");
    int a, b, c, na, nb, nc = -1;
    a = open_master(&na);
    b = open_master(&nb);
    tap_ok(a >= 0 && b >= 0 && sysctl_get("/proc/sys/kernel/pty/nr") == 2, "two pairs counted in nr");
    tap_ok(fails_with(open("/dev/ptmx", O_RDWR), ENOSPC), "the third pair is over the limit");
    close(a);
    c = open_master(&nc);
    tap_ok(c >= 0 && nc == na, "a freed number is reused first");
    tap_ok(sysctl_set("/proc/sys/kernel/pty/nr", "5") < 0, "nr is read-only");
    close(b);
    close(c);
    sysctl_set("/proc/sys/kernel/pty/max", "4096");
}

int main(void)
{
    tap_plan("pty", 51);
    mkdir("/dev", 0755);
    mount("devtmpfs", "/dev", "devtmpfs", 0, 0);
    mkdir("/proc", 0555);
    mount("proc", "/proc", "proc", 0, 0);
    test_mount_and_lock();
    test_data_and_hangup();
    test_packet_mode();
    test_flow_control();
    test_input_threshold();
    test_session();
    test_limit();
    return tap_done();
}
