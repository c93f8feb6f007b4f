/* System calls of the user library. Each wrapper returns what the call
 * returns, or -1 with errno set when it fails; __syscall gives the raw
 * result (-error on failure) for programs that look at the convention
 * itself. */
#ifndef _ULIB_UNISTD_H
#define _ULIB_UNISTD_H

#include <stddef.h>
#include <uapi/asm/types.h>
#include <uapi/asm/unistd.h>
#include <uapi/asm/fcntl.h>
#include <uapi/asm/stat.h>
#include <uapi/asm/dirent.h>
#include <uapi/asm/mman.h>
#include <uapi/asm/wait.h>
#include <uapi/asm/signal.h>
#include <uapi/asm/poll.h>
#include <uapi/asm/time.h>
#include <uapi/asm/resource.h>
#include <uapi/asm/sched.h>
#include <uapi/asm/utsname.h>
#include <uapi/asm/uio.h>

typedef __PTRDIFF_TYPE__ ssize_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;
typedef long off_t;
typedef long long loff_t;

#define STDIN_FILENO  0
#define STDOUT_FILENO 1
#define STDERR_FILENO 2

extern char **environ;

/* The raw call: number, then up to seven arguments (five to seven go on the
 * stack where the kernel fetches them). */
long __syscall(long nr, long a, long b, long c, long d, long e, long f, long g);
/* The same with up to three arguments, the rest zero: no stack arguments
 * to pass on. */
long __syscall3(long nr, long a, long b, long c);
long syscall(long nr, ...);
/* pipe's raw form: the two descriptors come back in v0 and v1. */
long __pipe(int fds[2]);

void _exit(int status) __attribute__((noreturn));
ssize_t read(int fd, void *buf, size_t n);
ssize_t write(int fd, const void *buf, size_t n);
ssize_t readv(int fd, const struct iovec *iov, int cnt);
ssize_t writev(int fd, const struct iovec *iov, int cnt);
ssize_t pread64(int fd, void *buf, size_t n, loff_t off);
ssize_t pwrite64(int fd, const void *buf, size_t n, loff_t off);
int open(const char *path, int flags, ...);
int openat(int dfd, const char *path, int flags, ...);
int close(int fd);
off_t lseek(int fd, off_t off, int whence);
loff_t lseek64(int fd, loff_t off, int whence);
int dup(int fd);
int dup2(int fd, int to);
int dup3(int fd, int to, int flags);
int pipe(int fds[2]);
int pipe2(int fds[2], int flags);
int fcntl(int fd, int cmd, ...);
int ioctl(int fd, unsigned long cmd, ...);
int access(const char *path, int mode);
int chdir(const char *path);
int fchdir(int fd);
char *getcwd(char *buf, size_t size);
int mkdir(const char *path, mode_t mode);
int mkdirat(int dfd, const char *path, mode_t mode);
int rmdir(const char *path);
int unlink(const char *path);
int unlinkat(int dfd, const char *path, int flags);
int rename(const char *from, const char *to);
int link(const char *from, const char *to);
int symlink(const char *target, const char *path);
ssize_t readlink(const char *path, char *buf, size_t size);
int mknod(const char *path, mode_t mode, unsigned int dev);
int chmod(const char *path, mode_t mode);
int chown(const char *path, uid_t uid, gid_t gid);
int truncate64(const char *path, loff_t len);
int ftruncate64(int fd, loff_t len);
int stat64(const char *path, struct stat64 *st);
int lstat64(const char *path, struct stat64 *st);
int fstat64(int fd, struct stat64 *st);
int fstatat64(int dfd, const char *path, struct stat64 *st, int flags);
int statfs64(const char *path, struct statfs64 *st);
int getdents64(int fd, void *buf, size_t size);
int utimensat(int dfd, const char *path, const struct timespec times[2], int flags);
int mount(const char *dev, const char *dir, const char *type, unsigned long flags,
          const void *data);
int umount2(const char *dir, int flags);
int pivot_root(const char *new_root, const char *put_old);
int chroot(const char *path);
int sync(void);
int fsync(int fd);

pid_t getpid(void);
pid_t getppid(void);
pid_t gettid(void);
uid_t getuid(void);
uid_t geteuid(void);
gid_t getgid(void);
gid_t getegid(void);
pid_t setsid(void);
int setpgid(pid_t pid, pid_t pgid);
pid_t fork(void);
int execve(const char *path, char *const argv[], char *const envp[]);
int execv(const char *path, char *const argv[]);
pid_t wait4(pid_t pid, int *status, int options, struct rusage *ru);
pid_t waitpid(pid_t pid, int *status, int options);
pid_t wait(int *status);
int kill(pid_t pid, int sig);
int raise(int sig);
int reboot(unsigned int cmd);
int uname(struct new_utsname *u);
int sysinfo(struct sysinfo *info);
int getrlimit(int res, struct rlimit *rl);
int setrlimit(int res, const struct rlimit *rl);
int sched_yield(void);
/* The processors a task may run on, one bit each; getaffinity returns the
 * bytes it wrote. */
int sched_setaffinity(pid_t pid, size_t len, const unsigned long *mask);
int sched_getaffinity(pid_t pid, size_t len, unsigned long *mask);
int nanosleep(const struct timespec *req, struct timespec *rem);
int clock_gettime(int clock, struct timespec *ts);
int gettimeofday(struct timeval *tv, void *tz);
unsigned int alarm(unsigned int seconds);
int pause(void);
ssize_t getrandom(void *buf, size_t n, unsigned int flags);

unsigned long brk(unsigned long addr); /* the raw call: the break it ended with */
void *sbrk(long increment);
void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off);
int munmap(void *addr, size_t len);
int mprotect(void *addr, size_t len, int prot);
int msync(void *addr, size_t len, int flags);
int madvise(void *addr, size_t len, int advice);
void *mremap(void *old, size_t old_len, size_t new_len, int flags, ...);

int sigaction(int sig, const struct sigaction *act, struct sigaction *old);
__sighandler_t signal(int sig, __sighandler_t handler);
int sigprocmask(int how, const sigset_t *set, sigset_t *old);
int sigpending(sigset_t *set);
int sigsuspend(const sigset_t *mask);
int sigaltstack(const stack_t *ss, stack_t *old);
int sigemptyset(sigset_t *set);
int sigfillset(sigset_t *set);
int sigaddset(sigset_t *set, int sig);
int sigdelset(sigset_t *set, int sig);
int sigismember(const sigset_t *set, int sig);

int poll(struct pollfd *fds, unsigned int n, int timeout_ms);
int select(int n, fd_set *rd, fd_set *wr, fd_set *ex, struct timeval *tv);
ssize_t sendfile64(int out, int in, loff_t *off, size_t count);
ssize_t splice(int in, loff_t *off_in, int out, loff_t *off_out, size_t len, unsigned int flags);
ssize_t tee(int in, int out, size_t len, unsigned int flags);
ssize_t vmsplice(int fd, const struct iovec *iov, unsigned long n, unsigned int flags);

/* The auxiliary vector's value of a type, 0 when absent. */
unsigned long getauxval(unsigned long type);
/* The vector itself: (type, value) pairs ending with type 0. */
extern unsigned long *__auxv;
/* The stack pointer the program was started with (at the argument count). */
extern void *__initial_sp;

#define FD_ZERO(s) __builtin_memset((s), 0, sizeof(fd_set))
#define FD_SET(d, s) ((s)->fds_bits[(d) / 32] |= 1u << ((d) % 32))
#define FD_CLR(d, s) ((s)->fds_bits[(d) / 32] &= ~(1u << ((d) % 32)))
#define FD_ISSET(d, s) (((s)->fds_bits[(d) / 32] >> ((d) % 32)) & 1u)

#endif
