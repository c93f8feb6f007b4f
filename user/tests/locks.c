/* File locks from user space: POSIX record locks (split, merge, negative
 * lengths, conflicts, close semantics), open-file-description locks,
 * deadlock detection along a chain of owners, flock, leases broken by an
 * open or a truncation from another process, mandatory locking, and their
 * /proc/locks and fdinfo lines. */
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

#define FILE1 "/tmp/lk/f"

static int fd_main;

static long fcntl32(int fd, int cmd, void *arg) { return syscall(__NR_fcntl, fd, cmd, arg); }
static long fcntl64(int fd, int cmd, void *arg) { return syscall(__NR_fcntl64, fd, cmd, arg); }

static int setlk(int fd, int cmd, int type, long long start, long long len)
{
    struct flock64 l;
    memset(&l, 0, sizeof(l));
    l.l_type = type;
    l.l_start = start;
    l.l_len = len;
    return fcntl64(fd, cmd, &l);
}

/* The lock another owner sees at [start, start+len): type, and its range
 * through start/len. */
struct seen {
    int type;
    long long start, len;
    int pid;
};
static struct seen *probe_out;
static long long probe_start, probe_len;
static int probe_type;
static void probe_child(void *arg)
{
    int fd = open(FILE1, O_RDWR);
    struct flock64 l;
    memset(&l, 0, sizeof(l));
    l.l_type = probe_type;
    l.l_start = probe_start;
    l.l_len = probe_len;
    if (fd < 0 || fcntl64(fd, F_GETLK64, &l) != 0)
        _exit(1);
    /* Hand the answer back through the exit code: type and start/len
     * indexes are small in these tests. */
    if (l.l_type == F_UNLCK)
        _exit(100);
    _exit(l.l_type * 50 + (int)(l.l_start & 0x7) * 5 + (l.l_len == 0 ? 0 : l.l_len == 40 ? 1 : l.l_len == 20 ? 2 : l.l_len == 10 ? 3 : 4));
}
/* What another process sees: 100 for no conflict, else an encoding of the
 * conflicting lock's type, start (low bits) and length class. */
static int probe(int type, long long start, long long len)
{
    probe_type = type;
    probe_start = start;
    probe_len = len;
    return in_child(probe_child, 0);
}

static char text[2048];
static const char *slurp(const char *path)
{
    text[0] = 0;
    read_text(path, text, sizeof(text));
    return text;
}
static int count_of(const char *s, const char *what)
{
    int n = 0;
    for (const char *p = s; (p = strstr(p, what)); p += strlen(what))
        n++;
    return n;
}

static void posix_ranges(void)
{
    int fd = fd_main;
    /* Unlocking the middle of a write lock splits it in two. */
    int ok = setlk(fd, F_SETLK64, F_WRLCK, 0, 100) == 0 && setlk(fd, F_SETLK64, F_UNLCK, 40, 20) == 0;
    ok &= probe(F_WRLCK, 45, 10) == 100 && probe(F_WRLCK, 30, 1) == 50 + 0 + 1 && probe(F_RDLCK, 60, 1) == 50 + 4 * 5 + 1;
    tap_ok(ok, "posix_split");

    struct stat64 st;
    fstat64(fd, &st);
    char want[128];
    snprintf(want, sizeof(want), "POSIX  ADVISORY  WRITE %d %02x:%02x:%lld 0 39\n", getpid(),
             (unsigned)(st.st_dev >> 8) & 0xfff, (unsigned)(st.st_dev & 0xff), (long long)st.st_ino);
    const char *locks = slurp("/proc/locks");
    char fdinfo[64];
    snprintf(fdinfo, sizeof(fdinfo), "/proc/self/fdinfo/%d", fd);
    ok = strstr(locks, want) != 0 && count_of(locks, "POSIX  ADVISORY  WRITE") == 2;
    if (!ok)
        tap_diag("want %s in %s", want, locks);
    const char *info = slurp(fdinfo);
    ok &= strstr(info, "lock:\t1: POSIX  ADVISORY  WRITE") != 0 && strstr(info, "lock:\t2: POSIX") != 0;
    tap_ok(ok, "proc_locks_and_fdinfo");

    /* Same-type neighbours merge; whole-range locking covers all. */
    ok = setlk(fd, F_SETLK64, F_UNLCK, 0, 0) == 0 && setlk(fd, F_SETLK64, F_WRLCK, 0, 10) == 0 &&
         setlk(fd, F_SETLK64, F_WRLCK, 10, 10) == 0 && probe(F_RDLCK, 0, 0) == 50 + 2;
    ok &= setlk(fd, F_SETLK64, F_RDLCK, 20, 10) == 0 && count_of(slurp("/proc/locks"), "POSIX") == 2;
    ok &= setlk(fd, F_SETLK64, F_WRLCK, 0, 0) == 0 && count_of(slurp("/proc/locks"), "POSIX") == 1;
    ok &= setlk(fd, F_SETLK64, F_RDLCK, 5, 10) == 0 && count_of(slurp("/proc/locks"), "POSIX") == 3;
    tap_ok(ok, "posix_merge_and_split_types");

    /* Negative lengths lock the bytes before the start. */
    ok = setlk(fd, F_SETLK64, F_UNLCK, 0, 0) == 0 && setlk(fd, F_SETLK64, F_WRLCK, 100, -10) == 0 &&
         probe(F_WRLCK, 90, 1) == 50 + 2 * 5 + 3 && probe(F_WRLCK, 89, 1) == 100 &&
         fails_with(setlk(fd, F_SETLK64, F_WRLCK, 5, -10), EINVAL);
    tap_ok(ok, "negative_length");

    /* Bad records. */
    struct flock64 l;
    memset(&l, 0, sizeof(l));
    l.l_type = 7;
    ok = fails_with(fcntl64(fd, F_SETLK64, &l), EINVAL);
    l.l_type = F_WRLCK;
    l.l_whence = 9;
    ok &= fails_with(fcntl64(fd, F_SETLK64, &l), EINVAL);
    l.l_whence = SEEK_SET;
    l.l_pid = 5;
    ok &= fails_with(fcntl64(fd, F_OFD_SETLK, &l), EINVAL);
    int rd = open(FILE1, O_RDONLY);
    l.l_pid = 0;
    ok &= fails_with(fcntl64(rd, F_SETLK64, &l), EBADF);
    close(rd);
    tap_ok(ok, "bad_records");
    setlk(fd, F_SETLK64, F_UNLCK, 0, 0);
}

static void conflict_child(void *arg)
{
    int fd = open(FILE1, O_RDWR);
    struct flock l;
    memset(&l, 0, sizeof(l));
    l.l_type = F_WRLCK;
    l.l_start = 0;
    l.l_len = 1;
    if (!fails_with(fcntl32(fd, F_SETLK, &l), EAGAIN))
        _exit(1);
    /* The 36-byte record cannot describe a lock beyond 2 GiB. */
    l.l_start = 0x7ffffff0;
    l.l_len = 0;
    if (!fails_with(fcntl32(fd, F_GETLK, &l), EOVERFLOW))
        _exit(2);
    /* An open-file-description lock answers with pid -1. */
    struct flock64 w;
    memset(&w, 0, sizeof(w));
    w.l_type = F_WRLCK;
    w.l_start = 50;
    w.l_len = 1;
    if (fcntl64(fd, F_OFD_GETLK, &w) != 0 || w.l_type != F_WRLCK || w.l_pid != -1)
        _exit(3);
    _exit(0);
}

static void conflicts(void)
{
    int fd = fd_main;
    int ofd = open(FILE1, O_RDWR);
    struct flock64 w;
    memset(&w, 0, sizeof(w));
    w.l_type = F_WRLCK;
    w.l_start = 50;
    w.l_len = 1;
    int ok = setlk(fd, F_SETLK64, F_WRLCK, 0, 1) == 0 && setlk(fd, F_SETLK64, F_WRLCK, 0x80000000LL, 16) == 0 &&
             fcntl64(ofd, F_OFD_SETLK, &w) == 0;
    /* Only the owner's own locks overlap: no conflict. */
    struct flock64 q;
    memset(&q, 0, sizeof(q));
    q.l_type = F_WRLCK;
    q.l_len = 40;
    ok &= fcntl64(fd, F_GETLK64, &q) == 0 && q.l_type == F_UNLCK;
    ok &= in_child(conflict_child, 0) == 0;
    /* OFD locks conflict with the same process's POSIX locks. */
    ok &= fails_with(setlk(fd, F_SETLK64, F_WRLCK, 50, 1), EAGAIN);
    tap_ok(ok, "conflicts_and_answers");

    /* Closing any descriptor drops the process's POSIX locks; the OFD
     * lock stays until its open file goes. */
    int other = open(FILE1, O_RDONLY), dupd = dup(ofd);
    close(other);
    ok = probe(F_WRLCK, 0, 1) == 100 && probe(F_WRLCK, 50, 1) != 100;
    close(ofd);
    ok &= probe(F_WRLCK, 50, 1) != 100;
    close(dupd);
    ok &= probe(F_WRLCK, 50, 1) == 100;
    tap_ok(ok, "close_semantics");
}

/* Deadlock detection along a chain: child i holds byte i and waits for
 * byte i - 1; the main process holds byte 0 and asks for byte n. */
static int chain_index;
static void chain_child(void *arg)
{
    int fd = open(FILE1, O_RDWR);
    if (setlk(fd, F_SETLK64, F_WRLCK, chain_index, 1) != 0)
        _exit(1);
    setlk(fd, F_SETLKW64, F_WRLCK, chain_index - 1, 1);
    _exit(0);
}

static void on_alarm(int sig) {}

static int chain(int n)
{
    int fd = open(FILE1, O_RDWR);
    pid_t pids[16];
    int r = -1;
    if (setlk(fd, F_SETLK64, F_WRLCK, 0, 1) != 0)
        return -2;
    for (int i = 1; i <= n; i++) {
        chain_index = i;
        pids[i] = fork();
        if (pids[i] == 0) {
            chain_child(0);
            _exit(0);
        }
        /* The next child must find this one's lock and its blocked request. */
        for (int t = 0; t < 200 && count_of(slurp("/proc/locks"), " ->") < i; t++)
            sleep_ms(2);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, 0);
    alarm(1);
    r = setlk(fd, F_SETLKW64, F_WRLCK, n, 1) == 0 ? 0 : errno;
    alarm(0);
    for (int i = 1; i <= n; i++)
        kill(pids[i], SIGKILL);
    for (int i = 1; i <= n; i++)
        wait4(pids[i], 0, 0, 0);
    close(fd);
    return r;
}

static void deadlocks(void)
{
    int blocked = 0;
    /* A blocked request shows under its blocker. */
    int fd = open(FILE1, O_RDWR);
    setlk(fd, F_SETLK64, F_WRLCK, 0, 1);
    pid_t p = fork();
    if (p == 0) {
        int cfd = open(FILE1, O_RDWR);
        setlk(cfd, F_SETLKW64, F_WRLCK, 0, 1);
        _exit(0);
    }
    for (int t = 0; t < 200 && !blocked; t++) {
        sleep_ms(2);
        blocked = strstr(slurp("/proc/locks"), "1: -> POSIX  ADVISORY  WRITE") != 0;
    }
    close(fd);
    int status = 0;
    wait4(p, &status, 0, 0);
    tap_ok(blocked && WIFEXITED(status) && WEXITSTATUS(status) == 0, "blocked_request_listed_and_woken");

    int two = chain(1), twelve = chain(11), thirteen = chain(12);
    if (two != EDEADLK || twelve != EDEADLK || thirteen != EINTR)
        tap_diag("chains: %d %d %d", two, twelve, thirteen);
    tap_ok(two == EDEADLK && twelve == EDEADLK && thirteen == EINTR, "deadlock_chains");
}

static int flock_other(int cmd)
{
    int fd = open(FILE1, O_RDONLY);
    int r = syscall(__NR_flock, fd, cmd) == 0 ? 0 : errno;
    close(fd);
    return r;
}

static void flocks(void)
{
    int a = open(FILE1, O_RDWR);
    int ok = syscall(__NR_flock, a, LOCK_SH) == 0 && flock_other(LOCK_SH | LOCK_NB) == 0 &&
             syscall(__NR_flock, a, LOCK_EX) == 0 && flock_other(LOCK_SH | LOCK_NB) == EAGAIN;
    ok &= strstr(slurp("/proc/locks"), "FLOCK  ADVISORY  WRITE") != 0;
    ok &= syscall(__NR_flock, a, LOCK_UN) == 0 && syscall(__NR_flock, a, LOCK_UN) == 0 &&
          flock_other(LOCK_EX | LOCK_NB) == 0;
    ok &= syscall(__NR_flock, a, LOCK_MAND | LOCK_READ) == 0 && flock_other(LOCK_EX | LOCK_NB) == 0 &&
          strstr(slurp("/proc/locks"), "FLOCK  MSNFS     READ ") != 0;
    ok &= fails_with(syscall(__NR_flock, a, 3), EINVAL) && fails_with(syscall(__NR_flock, 99, LOCK_SH), EBADF);
    close(a);
    ok &= strstr(slurp("/proc/locks"), "FLOCK") == 0;
    tap_ok(ok, "flock");
}

static volatile int sigio_seen;
static void on_sigio(int sig) { sigio_seen++; }

static void open_writer(void *arg)
{
    int fd = open(FILE1, O_WRONLY | (arg ? O_NONBLOCK : 0));
    _exit(fd >= 0 ? 0 : errno);
}

/* tmpfs keeps a reference of its own on every name, so only read leases
 * can be had there; an open for writing breaks them. */
static void leases(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigio;
    sigaction(SIGIO, &sa, 0);
    close(fd_main);
    int fd = open(FILE1, O_RDONLY);
    int ok = fcntl(fd, F_SETLEASE, F_RDLCK) == 0 && fcntl(fd, F_GETLEASE) == F_RDLCK &&
             strstr(slurp("/proc/locks"), "LEASE  ACTIVE    READ ") != 0 &&
             fails_with(fcntl(fd, F_SETLEASE, F_WRLCK), EAGAIN);
    /* A non-blocking writer starts the break and fails at once. */
    int r1 = in_child(open_writer, (void *)1);
    ok &= r1 == EAGAIN && fcntl(fd, F_GETLEASE) == F_UNLCK &&
          strstr(slurp("/proc/locks"), "LEASE  BREAKING  READ ") != 0;
    for (int t = 0; t < 100 && !sigio_seen; t++)
        sleep_ms(2);
    if (!ok || !sigio_seen)
        tap_diag("writer %d sigio %d locks %s", r1, sigio_seen, slurp("/proc/locks"));
    ok &= sigio_seen > 0;
    tap_ok(ok, "lease_break_starts");

    /* A blocking writer waits until the holder lets go. */
    pid_t p = fork();
    if (p == 0)
        open_writer(0);
    sleep_ms(20);
    int waiting = strstr(slurp("/proc/locks"), "LEASE  BREAKER   WRITE") != 0;
    int status = -1;
    int still = wait4(p, &status, WNOHANG, 0) == 0;
    ok = fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
    wait4(p, &status, 0, 0);
    ok &= waiting && still && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ok &= fails_with(fcntl(fd, F_SETLEASE, F_UNLCK), EAGAIN);
    int w = open(FILE1, O_WRONLY);
    ok &= fails_with(fcntl(fd, F_SETLEASE, F_RDLCK), EAGAIN);
    close(w);
    /* The last close of the file takes its lease away. */
    ok &= fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    close(fd);
    ok &= strstr(slurp("/proc/locks"), "LEASE") == 0;
    tap_ok(ok, "lease_wait_and_release");
    fd_main = open(FILE1, O_RDWR);
}

static void truncater(void *arg)
{
    _exit(syscall(__NR_truncate, FILE1, 0) == 0 ? 0 : errno);
}

/* A truncation by name breaks a read lease like an open for writing. */
static void truncate_breaks_lease(void)
{
    close(fd_main);
    int fd = open(FILE1, O_RDONLY);
    int ok = fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    pid_t p = fork();
    if (p == 0)
        truncater(0);
    sleep_ms(20);
    int waiting = strstr(slurp("/proc/locks"), "LEASE  BREAKER   WRITE") != 0;
    int status = -1;
    int still = wait4(p, &status, WNOHANG, 0) == 0;
    ok &= fcntl(fd, F_GETLEASE) == F_UNLCK && fcntl(fd, F_SETLEASE, F_UNLCK) == 0;
    wait4(p, &status, 0, 0);
    ok &= waiting && still && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    close(fd);
    tap_ok(ok, "truncate_breaks_lease");
    fd_main = open(FILE1, O_RDWR);
}

#define MD "/tmp/lk/mand"
static volatile int *mand_ready;

static void mand_holder(void *arg)
{
    int fd = open(MD "/f", O_RDWR);
    setlk(fd, F_SETLK64, F_WRLCK, 0, 10);
    *mand_ready = 1;
    sleep_ms(1000);
    _exit(0);
}

/* With mandatory locking (a file system mounted for it, a file set-group-ID
 * without group execute), reads, writes and truncations over another
 * owner's lock are refused; the rest of the file is free. */
static void mandatory_locking(void)
{
    mkdir(MD, 0755);
    int ok = mount("tmpfs", MD, "tmpfs", 0x40 /* MS_MANDLOCK */, 0) == 0;
    int fd = open(MD "/f", O_CREAT | O_RDWR, 0644);
    ok &= write(fd, "0123456789abcdefghij", 20) == 20 && chmod(MD "/f", 02644) == 0;
    close(fd);
    mand_ready = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    *mand_ready = 0;
    pid_t p = fork();
    if (p == 0)
        mand_holder(0);
    for (int i = 0; i < 200 && !*mand_ready; i++)
        sleep_ms(2);
    fd = open(MD "/f", O_RDWR | O_NONBLOCK);
    char buf[4];
    ok &= fails_with(pread64(fd, buf, 4, 2), EAGAIN) && fails_with(pwrite64(fd, "x", 1, 9), EAGAIN) &&
          pread64(fd, buf, 4, 12) == 4 && pwrite64(fd, "y", 1, 15) == 1 &&
          fails_with(syscall(__NR_ftruncate, fd, 5), EAGAIN) && fails_with(syscall(__NR_truncate, MD "/f", 5), EAGAIN) &&
          syscall(__NR_ftruncate, fd, 15) == 0;
    /* Truncating at open and mapping shared need no other owner's lock at
     * all on the file. */
    ok &= fails_with(open(MD "/f", O_RDWR | O_TRUNC), EAGAIN) &&
          fails_with((long)mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0), EAGAIN);
    kill(p, SIGKILL);
    int status;
    wait4(p, &status, 0, 0);
    /* The lock is gone with its owner. */
    ok &= pread64(fd, buf, 4, 2) == 4;
    void *m = mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ok &= m != MAP_FAILED && munmap(m, 4096) == 0;
    close(fd);
    umount2(MD, 0);
    tap_ok(ok, "mandatory_locking");
}

/* /proc/locks read in small pieces, with locks applied on both processors:
 * every lock shows once, numbered 1, 2, 3... across the processors' lists
 * and the restarts of the reads. */
static void proc_locks_listing(void)
{
    enum { N = 24 };
    int ok = 1;
    for (int i = 0; i < N; i++) {
        unsigned long cpu = 1ul << (i & 1);
        sched_setaffinity(0, sizeof(cpu), &cpu);
        ok &= setlk(fd_main, F_SETLK64, F_WRLCK, 1000 + 4 * i, 1) == 0;
    }
    unsigned long all = 3;
    sched_setaffinity(0, sizeof(all), &all);
    static char listing[4096];
    int fd = open("/proc/locks", O_RDONLY), len = 0, r;
    while (fd >= 0 && len < (int)sizeof(listing) - 1 && (r = read(fd, listing + len, 37)) > 0)
        len += r;
    listing[len] = 0;
    close(fd);
    int lines = 0, seen = 0;
    for (const char *p = listing; *p; lines++) {
        ok &= atoi(p) == lines + 1;
        if (strstr(p, "POSIX  ADVISORY  WRITE") == strchr(p, ' ') + 1)
            seen++;
        const char *nl = strchr(p, '\n');
        if (!nl)
            break;
        p = nl + 1;
    }
    ok &= seen == N;
    ok &= setlk(fd_main, F_SETLK64, F_UNLCK, 1000, 0) == 0;
    if (!ok)
        tap_diag("%d lines, %d ours: %s", lines, seen, listing);
    tap_ok(ok, "proc_locks_listing");
}

int main(void)
{
    tap_plan("locks", 15);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    mkdir("/tmp", 0755);
    mkdir("/tmp/lk", 0755);
    mount("tmpfs", "/tmp/lk", "tmpfs", 0, 0);
    fd_main = open(FILE1, O_CREAT | O_RDWR, 0644);
    posix_ranges();
    conflicts();
    deadlocks();
    flocks();
    leases();
    truncate_breaks_lease();
    mandatory_locking();
    proc_locks_listing();
    close(fd_main);
    umount2("/tmp/lk", 0);
    return tap_done();
}
