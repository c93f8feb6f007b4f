/* C wrappers over the raw call. A call of up to four arguments is made in
 * place; a failure (the kernel sets a3, v0 holding the positive error
 * number) becomes -1 with errno set. Calls with stack arguments go through
 * __syscall, whose result is -error on failure. */
#include <errno.h>
#include <stdarg.h>
#include <string.h>
#include <uapi/asm/reboot.h>
#include <unistd.h>

/* v0 = number, a0-a3 = arguments, SYSCALL. The kernel also fetches the
 * four words at sp + 16 .. + 28 as arguments five to eight; for these calls
 * they are whatever the caller's frame holds there, and unused. It keeps
 * a0-a2, t9, gp, sp, ra and s0-s8; at, t0-t8, hi and lo come back undefined,
 * and v1 too for pipe (listed for every call). a3 is the error flag. */
struct sc {
    long v0, err;
};
#define SC_CLOBBERS                                                                                \
    "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "hi", "lo", "memory"

static inline struct sc sc0(long nr)
{
    register long v0 __asm__("$2") = nr;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall" : "+r"(v0), "=r"(a3) : : SC_CLOBBERS);
    return (struct sc){v0, a3};
}
static inline struct sc sc1(long nr, long a)
{
    register long v0 __asm__("$2") = nr;
    register long a0 __asm__("$4") = a;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall" : "+r"(v0), "=r"(a3) : "r"(a0) : SC_CLOBBERS);
    return (struct sc){v0, a3};
}
static inline struct sc sc2(long nr, long a, long b)
{
    register long v0 __asm__("$2") = nr;
    register long a0 __asm__("$4") = a;
    register long a1 __asm__("$5") = b;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall" : "+r"(v0), "=r"(a3) : "r"(a0), "r"(a1) : SC_CLOBBERS);
    return (struct sc){v0, a3};
}
static inline struct sc sc3(long nr, long a, long b, long c)
{
    register long v0 __asm__("$2") = nr;
    register long a0 __asm__("$4") = a;
    register long a1 __asm__("$5") = b;
    register long a2 __asm__("$6") = c;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall" : "+r"(v0), "=r"(a3) : "r"(a0), "r"(a1), "r"(a2) : SC_CLOBBERS);
    return (struct sc){v0, a3};
}
static inline struct sc sc4(long nr, long a, long b, long c, long d)
{
    register long v0 __asm__("$2") = nr;
    register long a0 __asm__("$4") = a;
    register long a1 __asm__("$5") = b;
    register long a2 __asm__("$6") = c;
    register long a3 __asm__("$7") = d;
    __asm__ volatile("syscall" : "+r"(v0), "+r"(a3) : "r"(a0), "r"(a1), "r"(a2) : SC_CLOBBERS);
    return (struct sc){v0, a3};
}

/* The wrapper's result: the value, or -1 with errno. */
static inline long result(struct sc r)
{
    if (r.err) {
        errno = (int)r.v0;
        return -1;
    }
    return r.v0;
}
/* The raw form, -error on failure, for the calls returned unchecked. */
static inline long raw(struct sc r)
{
    return r.err ? -r.v0 : r.v0;
}

#define S0(nr) sc0(nr)
#define S1(nr, a) sc1(nr, (long)(a))
#define S2(nr, a, b) sc2(nr, (long)(a), (long)(b))
#define S3(nr, a, b, c) sc3(nr, (long)(a), (long)(b), (long)(c))
#define S4(nr, a, b, c, d) sc4(nr, (long)(a), (long)(b), (long)(c), (long)(d))
#define S5(nr, a, b, c, d, e)                                                                      \
    __syscall(nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0, 0)
#define S6(nr, a, b, c, d, e, f)                                                                   \
    __syscall(nr, (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f), 0)

/* 64-bit arguments go in an aligned register pair (low word first) or an
 * aligned stack pair; a padding word keeps the pair aligned. */
#define LO(x) ((long)(unsigned long)((unsigned long long)(x)&0xffffffffu))
#define HI(x) ((long)(unsigned long)((unsigned long long)(x) >> 32))

/* A result of __syscall or __pipe: -1133..-1 (any -error) is a failure. */
static long check(long r)
{
    if (r < 0 && r >= -4095) {
        errno = (int)-r;
        return -1;
    }
    return r;
}

long syscall(long nr, ...)
{
    va_list ap;
    long a[7];
    va_start(ap, nr);
    for (int i = 0; i < 7; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
    return check(__syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5], a[6]));
}

void _exit(int status)
{
    for (;;)
        S1(__NR_exit, status);
}

ssize_t read(int fd, void *buf, size_t n)
{
    return result(S3(__NR_read, fd, buf, n));
}
ssize_t write(int fd, const void *buf, size_t n)
{
    return result(S3(__NR_write, fd, buf, n));
}
ssize_t readv(int fd, const struct iovec *iov, int cnt)
{
    return result(S3(__NR_readv, fd, iov, cnt));
}
ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    return result(S3(__NR_writev, fd, iov, cnt));
}
ssize_t pread64(int fd, void *buf, size_t n, loff_t off)
{
    return check(S6(__NR_pread64, fd, buf, n, 0, LO(off), HI(off)));
}
ssize_t pwrite64(int fd, const void *buf, size_t n, loff_t off)
{
    return check(S6(__NR_pwrite64, fd, buf, n, 0, LO(off), HI(off)));
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = va_arg(ap, int);
    va_end(ap);
    return result(S3(__NR_open, path, flags | O_LARGEFILE, mode));
}

int openat(int dfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = va_arg(ap, int);
    va_end(ap);
    return result(S4(__NR_openat, dfd, path, flags | O_LARGEFILE, mode));
}

int close(int fd)
{
    return result(S1(__NR_close, fd));
}
off_t lseek(int fd, off_t off, int whence)
{
    return result(S3(__NR_lseek, fd, off, whence));
}
loff_t lseek64(int fd, loff_t off, int whence)
{
    loff_t pos;
    long r = check(S5(__NR_llseek, fd, HI(off), LO(off), &pos, whence));
    return r < 0 ? -1 : pos;
}
int dup(int fd)
{
    return result(S1(__NR_dup, fd));
}
int dup2(int fd, int to)
{
    return result(S2(__NR_dup2, fd, to));
}
int dup3(int fd, int to, int flags)
{
    return result(S3(__NR_dup3, fd, to, flags));
}
int pipe(int fds[2])
{
    return check(__pipe(fds));
}
int pipe2(int fds[2], int flags)
{
    return result(S2(__NR_pipe2, fds, flags));
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return result(S3(__NR_fcntl64, fd, cmd, arg));
}

int ioctl(int fd, unsigned long cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    long arg = va_arg(ap, long);
    va_end(ap);
    return result(S3(__NR_ioctl, fd, cmd, arg));
}

int access(const char *path, int mode)
{
    return result(S2(__NR_access, path, mode));
}
int chdir(const char *path)
{
    return result(S1(__NR_chdir, path));
}
int fchdir(int fd)
{
    return result(S1(__NR_fchdir, fd));
}
char *getcwd(char *buf, size_t size)
{
    return result(S2(__NR_getcwd, buf, size)) < 0 ? 0 : buf;
}
int mkdir(const char *path, mode_t mode)
{
    return result(S2(__NR_mkdir, path, mode));
}
int mkdirat(int dfd, const char *path, mode_t mode)
{
    return result(S3(__NR_mkdirat, dfd, path, mode));
}
int rmdir(const char *path)
{
    return result(S1(__NR_rmdir, path));
}
int unlink(const char *path)
{
    return result(S1(__NR_unlink, path));
}
int unlinkat(int dfd, const char *path, int flags)
{
    return result(S3(__NR_unlinkat, dfd, path, flags));
}
int rename(const char *from, const char *to)
{
    return result(S2(__NR_rename, from, to));
}
int link(const char *from, const char *to)
{
    return result(S2(__NR_link, from, to));
}
int symlink(const char *target, const char *path)
{
    return result(S2(__NR_symlink, target, path));
}
ssize_t readlink(const char *path, char *buf, size_t size)
{
    return result(S3(__NR_readlink, path, buf, size));
}
int mknod(const char *path, mode_t mode, unsigned int dev)
{
    return result(S3(__NR_mknod, path, mode, dev));
}
int chmod(const char *path, mode_t mode)
{
    return result(S2(__NR_chmod, path, mode));
}
int chown(const char *path, uid_t uid, gid_t gid)
{
    return result(S3(__NR_chown, path, uid, gid));
}
int truncate64(const char *path, loff_t len)
{
    return result(S4(__NR_truncate64, path, 0, LO(len), HI(len)));
}
int ftruncate64(int fd, loff_t len)
{
    return result(S4(__NR_ftruncate64, fd, 0, LO(len), HI(len)));
}
int stat64(const char *path, struct stat64 *st)
{
    return result(S2(__NR_stat64, path, st));
}
int lstat64(const char *path, struct stat64 *st)
{
    return result(S2(__NR_lstat64, path, st));
}
int fstat64(int fd, struct stat64 *st)
{
    return result(S2(__NR_fstat64, fd, st));
}
int fstatat64(int dfd, const char *path, struct stat64 *st, int flags)
{
    return result(S4(__NR_fstatat64, dfd, path, st, flags));
}
int statfs64(const char *path, struct statfs64 *st)
{
    return result(S3(__NR_statfs64, path, sizeof(*st), st));
}
int getdents64(int fd, void *buf, size_t size)
{
    return result(S3(__NR_getdents64, fd, buf, size));
}
int utimensat(int dfd, const char *path, const struct timespec times[2], int flags)
{
    return result(S4(__NR_utimensat, dfd, path, times, flags));
}
int mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data)
{
    return check(S5(__NR_mount, dev, dir, type, flags, data));
}
int umount2(const char *dir, int flags)
{
    return result(S2(__NR_umount, dir, flags));
}
int pivot_root(const char *new_root, const char *put_old)
{
    return result(S2(__NR_pivot_root, new_root, put_old));
}
int chroot(const char *path)
{
    return result(S1(__NR_chroot, path));
}
int sync(void)
{
    return result(S0(__NR_sync));
}
int fsync(int fd)
{
    return result(S1(__NR_fsync, fd));
}

pid_t getpid(void)
{
    return raw(S0(__NR_getpid));
}
pid_t getppid(void)
{
    return raw(S0(__NR_getppid));
}
pid_t gettid(void)
{
    return raw(S0(__NR_gettid));
}
uid_t getuid(void)
{
    return raw(S0(__NR_getuid));
}
uid_t geteuid(void)
{
    return raw(S0(__NR_geteuid));
}
gid_t getgid(void)
{
    return raw(S0(__NR_getgid));
}
gid_t getegid(void)
{
    return raw(S0(__NR_getegid));
}
pid_t setsid(void)
{
    return result(S0(__NR_setsid));
}
int setpgid(pid_t pid, pid_t pgid)
{
    return result(S2(__NR_setpgid, pid, pgid));
}
pid_t fork(void)
{
    return result(S0(__NR_fork));
}
int execve(const char *path, char *const argv[], char *const envp[])
{
    return result(S3(__NR_execve, path, argv, envp));
}
int execv(const char *path, char *const argv[])
{
    return execve(path, argv, environ);
}
pid_t wait4(pid_t pid, int *status, int options, struct rusage *ru)
{
    return result(S4(__NR_wait4, pid, status, options, ru));
}
pid_t waitpid(pid_t pid, int *status, int options)
{
    return wait4(pid, status, options, 0);
}
pid_t wait(int *status)
{
    return wait4(-1, status, 0, 0);
}
int kill(pid_t pid, int sig)
{
    return result(S2(__NR_kill, pid, sig));
}
int raise(int sig)
{
    return result(S3(__NR_tgkill, getpid(), gettid(), sig));
}
int reboot(unsigned int cmd)
{
    return result(S4(__NR_reboot, REBOOT_MAGIC1, REBOOT_MAGIC2, cmd, 0));
}
int uname(struct new_utsname *u)
{
    return result(S1(__NR_newuname, u));
}
int sysinfo(struct sysinfo *info)
{
    return result(S1(__NR_sysinfo, info));
}
int getrlimit(int res, struct rlimit *rl)
{
    return result(S2(__NR_getrlimit, res, rl));
}
int setrlimit(int res, const struct rlimit *rl)
{
    return result(S2(__NR_setrlimit, res, rl));
}
int sched_yield(void)
{
    return result(S0(__NR_sched_yield));
}
int sched_setaffinity(pid_t pid, size_t len, const unsigned long *mask)
{
    return result(S3(__NR_sched_setaffinity, pid, len, mask));
}
int sched_getaffinity(pid_t pid, size_t len, unsigned long *mask)
{
    return result(S3(__NR_sched_getaffinity, pid, len, mask));
}
int nanosleep(const struct timespec *req, struct timespec *rem)
{
    return result(S2(__NR_nanosleep, req, rem));
}
int clock_gettime(int clock, struct timespec *ts)
{
    return result(S2(__NR_clock_gettime, clock, ts));
}
int gettimeofday(struct timeval *tv, void *tz)
{
    return result(S2(__NR_gettimeofday, tv, tz));
}
unsigned int alarm(unsigned int seconds)
{
    return raw(S1(__NR_alarm, seconds));
}
int pause(void)
{
    return result(S0(__NR_pause));
}
ssize_t getrandom(void *buf, size_t n, unsigned int flags)
{
    return result(S3(__NR_getrandom, buf, n, flags));
}

unsigned long brk(unsigned long addr)
{
    return (unsigned long)raw(S1(__NR_brk, addr));
}

void *sbrk(long increment)
{
    unsigned long cur = brk(0);
    if (increment == 0)
        return (void *)cur;
    unsigned long want = cur + increment;
    if (brk(want) != want) {
        errno = ENOMEM;
        return (void *)-1;
    }
    return (void *)cur;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
    if (off & 4095) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    long r = check(S6(__NR_mmap2, addr, len, prot, flags, fd, (unsigned long)off >> 12));
    return r == -1 ? MAP_FAILED : (void *)r;
}
int munmap(void *addr, size_t len)
{
    return result(S2(__NR_munmap, addr, len));
}
int mprotect(void *addr, size_t len, int prot)
{
    return result(S3(__NR_mprotect, addr, len, prot));
}
int msync(void *addr, size_t len, int flags)
{
    return result(S3(__NR_msync, addr, len, flags));
}
int madvise(void *addr, size_t len, int advice)
{
    return result(S3(__NR_madvise, addr, len, advice));
}
void *mremap(void *old, size_t old_len, size_t new_len, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    void *new_addr = va_arg(ap, void *);
    va_end(ap);
    long r = check(S5(__NR_mremap, old, old_len, new_len, flags, new_addr));
    return r == -1 ? MAP_FAILED : (void *)r;
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    return result(S4(__NR_rt_sigaction, sig, act, old, sizeof(sigset_t)));
}

__sighandler_t signal(int sig, __sighandler_t handler)
{
    struct sigaction act, old;
    memset(&act, 0, sizeof(act));
    act.sa_handler = handler;
    act.sa_flags = SA_RESTART;
    if (sigaction(sig, &act, &old) < 0)
        return SIG_ERR;
    return old.sa_handler;
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    return result(S4(__NR_rt_sigprocmask, how, set, old, sizeof(sigset_t)));
}
int sigpending(sigset_t *set)
{
    return result(S2(__NR_rt_sigpending, set, sizeof(sigset_t)));
}
int sigsuspend(const sigset_t *mask)
{
    return result(S2(__NR_rt_sigsuspend, mask, sizeof(sigset_t)));
}
int sigaltstack(const stack_t *ss, stack_t *old)
{
    return result(S2(__NR_sigaltstack, ss, old));
}

int sigemptyset(sigset_t *set)
{
    memset(set, 0, sizeof(*set));
    return 0;
}
int sigfillset(sigset_t *set)
{
    memset(set, 0xff, sizeof(*set));
    return 0;
}
static int sig_ok(int sig)
{
    if (sig < 1 || sig > _NSIG) {
        errno = EINVAL;
        return 0;
    }
    return 1;
}
int sigaddset(sigset_t *set, int sig)
{
    if (!sig_ok(sig))
        return -1;
    set->sig[(sig - 1) / 32] |= 1u << ((sig - 1) % 32);
    return 0;
}
int sigdelset(sigset_t *set, int sig)
{
    if (!sig_ok(sig))
        return -1;
    set->sig[(sig - 1) / 32] &= ~(1u << ((sig - 1) % 32));
    return 0;
}
int sigismember(const sigset_t *set, int sig)
{
    if (!sig_ok(sig))
        return -1;
    return (set->sig[(sig - 1) / 32] >> ((sig - 1) % 32)) & 1;
}

int poll(struct pollfd *fds, unsigned int n, int timeout_ms)
{
    return result(S3(__NR_poll, fds, n, timeout_ms));
}
int select(int n, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv)
{
    return check(S5(__NR_select, n, rd, wr, ex, tv));
}
ssize_t sendfile64(int out, int in, loff_t *off, size_t count)
{
    return result(S4(__NR_sendfile64, out, in, off, count));
}
ssize_t splice(int in, loff_t *off_in, int out, loff_t *off_out, size_t len, unsigned int flags)
{
    return check(S6(__NR_splice, in, off_in, out, off_out, len, flags));
}
ssize_t tee(int in, int out, size_t len, unsigned int flags)
{
    return result(S4(__NR_tee, in, out, len, flags));
}
ssize_t vmsplice(int fd, const struct iovec *iov, unsigned long n, unsigned int flags)
{
    return result(S4(__NR_vmsplice, fd, iov, n, flags));
}
