/* Helpers shared by the test programs. */
#ifndef UTEST_UTIL_H
#define UTEST_UTIL_H

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

/* Runs fn(arg) in a child process and returns how it ended: the exit code
 * (0-255), or 1000 + the signal that killed it, or -1 when fork or wait
 * failed. */
static inline int in_child(void (*fn)(void *), void *arg)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        fn(arg);
        _exit(0);
    }
    int status;
    pid_t got;
    while ((got = wait4(pid, &status, 0, 0)) < 0 && errno == EINTR)
        ;
    if (got != pid)
        return -1;
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

#define KILLED_BY(sig) (1000 + (sig))

/* True when a call failed with the given error number. */
static inline int fails_with(long r, int err)
{
    return r == -1 && errno == err;
}

static inline void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
        ;
}

/* The monotonic clock in milliseconds. */
static inline long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

/* A figure of /proc/meminfo in kB ("MemFree:", "PageTables:", ...), -1
 * when missing; /proc is mounted first when it is not there yet. */
static inline long meminfo_kb(const char *key)
{
    static char buf[2048];
    int fd = open("/proc/meminfo", O_RDONLY);
    if (fd < 0 && mount("proc", "/proc", "proc", 0, 0) == 0)
        fd = open("/proc/meminfo", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return -1;
    buf[n] = 0;
    char *p = strstr(buf, key);
    return p ? strtol(p + strlen(key), 0, 10) : -1;
}

/* Reads a small file into buf (NUL-terminated); the bytes read, or -1. */
static inline long read_text(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long n = read(fd, buf, size - 1);
    close(fd);
    buf[n > 0 ? n : 0] = 0;
    return n;
}

/* Reads a whole file, however many reads it takes, into buf (at most
 * size - 1 bytes, NUL-terminated); the bytes read, or -1. */
static inline int read_file(const char *path, char *buf, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int n = 0, r;
    while (n < size - 1 && (r = read(fd, buf + n, size - 1 - n)) > 0)
        n += r;
    buf[n] = 0;
    close(fd);
    return n;
}

/* Writes text to a file in one write; the bytes written, or -errno (of the
 * open or of the write). */
static inline long write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    long n = write(fd, text, __builtin_strlen(text));
    int err = errno;
    close(fd);
    return n < 0 ? -err : n;
}

#endif
