/* fanotify from user space: the rules of the two calls, inode and mount
 * marks with their ignored masks, which objects are reported, merging by
 * process, the descriptors handed out with records, and the fdinfo lines. */
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/ioctls.h>
#include <unistd.h>

#include "util.h"

#define FAN_ACCESS 0x1
#define FAN_MODIFY 0x2
#define FAN_ATTRIB 0x4
#define FAN_CLOSE_WRITE 0x8
#define FAN_CLOSE_NOWRITE 0x10
#define FAN_OPEN 0x20
#define FAN_EVENT_ON_CHILD 0x08000000
#define FAN_ONDIR 0x40000000

#define FAN_CLOEXEC 0x1
#define FAN_NONBLOCK 0x2
#define FAN_CLASS_CONTENT 0x4
#define FAN_UNLIMITED_QUEUE 0x10

#define MARK_ADD 0x1
#define MARK_REMOVE 0x2
#define MARK_DONT_FOLLOW 0x4
#define MARK_ONLYDIR 0x8
#define MARK_MOUNT 0x10
#define MARK_IGNORED 0x20
#define MARK_SURV_MODIFY 0x40
#define MARK_FLUSH 0x80

#define D "/tmp/fan"

struct meta {
    unsigned event_len;
    unsigned char vers, reserved;
    unsigned short metadata_len;
    unsigned mask_lo, mask_hi;
    int fd, pid;
};

static int fan_init(unsigned flags, unsigned ev) { return syscall(__NR_fanotify_init, flags, ev); }

static int fan_mark(int fd, unsigned flags, unsigned long long mask, int dfd, const char *path)
{
    return syscall(__NR_fanotify_mark, fd, flags, (unsigned)mask, (unsigned)(mask >> 32), dfd, path);
}

/* Reads every queued record. */
static int drain(int fd, struct meta *out, int max)
{
    static char buf[24 * 32];
    int n = 0;
    long got;
    while ((got = read(fd, buf, sizeof(buf))) > 0)
        for (long off = 0; off + 24 <= got && n < max; off += 24)
            memcpy(&out[n++], buf + off, 24);
    return n;
}

static void close_fds(struct meta *m, int n)
{
    for (int i = 0; i < n; i++)
        if (m[i].fd >= 0)
            close(m[i].fd);
}

static long ino_of_fd(int fd)
{
    struct stat64 st;
    return fstat64(fd, &st) == 0 ? (long)st.st_ino : -1;
}

static long ino_of(const char *p)
{
    struct stat64 st;
    return stat64(p, &st) == 0 ? (long)st.st_ino : -1;
}

static void show(struct meta *m, int n)
{
    for (int i = 0; i < n; i++)
        tap_diag("  len %u vers %u mask %x:%x fd %d pid %d", m[i].event_len, m[i].vers, m[i].mask_hi,
                 m[i].mask_lo, m[i].fd, m[i].pid);
}

static void unprivileged(void *arg)
{
    syscall(__NR_setuid, 1000);
    _exit(fails_with(fan_init(0, 0), EPERM) ? 0 : 1);
}

/* A user holds at most 128 instances: the next one gives EMFILE. */
static void instance_limit(void)
{
    static int fds[140];
    int n = 0;
    while (n < 140 && (fds[n] = fan_init(0, 0)) >= 0)
        n++;
    int ok = n == 128 && errno == EMFILE;
    if (!ok)
        tap_diag("%d instances, errno %d", n, errno);
    while (n)
        close(fds[--n]);
    tap_ok(ok, "instance_limit_per_user");
}

static void errors(void)
{
    int fd = fan_init(FAN_NONBLOCK, 0);
    int e = syscall(__NR_eventfd2, 0, 0);
    close(open(D "/f", O_CREAT | O_RDWR, 0644));
    /* Each call's error, taken as it returns. */
#define E(call) ((call) == -1 ? errno : 0)
    struct {
        int got;
        int err;
        const char *what;
    } cases[] = {
        {E(fan_init(0x40, 0)), EINVAL, "init flags"},
        {E(fan_init(0xc, 0)), EINVAL, "class 0xc"},
        {E(fan_init(0, 0x100000)), EINVAL, "event flags"},
        {E(fan_init(0, 3)), EINVAL, "access mode 3"},
        {E(fan_mark(fd, MARK_ADD, 1ULL << 32 | FAN_OPEN, AT_FDCWD, D)), EINVAL, "mask above 32 bits"},
        {E(fan_mark(fd, MARK_ADD | 0x100, FAN_OPEN, AT_FDCWD, D)), EINVAL, "mark flags"},
        {E(fan_mark(fd, MARK_ADD | MARK_REMOVE, FAN_OPEN, AT_FDCWD, D)), EINVAL, "two actions"},
        {E(fan_mark(fd, MARK_ADD, 0, AT_FDCWD, D)), EINVAL, "empty mask"},
        {E(fan_mark(fd, MARK_ADD, FAN_ATTRIB, AT_FDCWD, D)), EINVAL, "unsupported bit"},
        {E(fan_mark(fd, MARK_FLUSH | MARK_ONLYDIR, 0, AT_FDCWD, D)), EINVAL, "flush with other flags"},
        {E(fan_mark(99, MARK_ADD, FAN_OPEN, AT_FDCWD, D)), EBADF, "bad instance"},
        {E(fan_mark(e, MARK_ADD, FAN_OPEN, AT_FDCWD, D)), EINVAL, "not an instance"},
        {E(fan_mark(fd, MARK_ADD, FAN_OPEN, 98, 0)), EBADF, "bad dfd"},
        {E(fan_mark(fd, MARK_ADD | MARK_ONLYDIR, FAN_OPEN, AT_FDCWD, D "/f")), ENOTDIR, "onlydir"},
        {E(fan_mark(fd, MARK_ADD, FAN_OPEN, AT_FDCWD, D "/none")), ENOENT, "no such path"},
        {E(fan_mark(fd, MARK_REMOVE, FAN_OPEN, AT_FDCWD, D "/f")), ENOENT, "remove without mark"},
        {E(write(fd, "x", 1)), EINVAL, "write"},
    };
    int ok = fd >= 0;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
        if (cases[i].got != cases[i].err) {
            tap_diag("%s: errno %d", cases[i].what, cases[i].got);
            ok = 0;
        }
    ok &= in_child(unprivileged, 0) == 0;
    int avail = -1;
    ok &= ioctl(fd, FIONREAD, &avail) == 0 && avail == 0 && fails_with(ioctl(fd, 0x1234, 0), ENOTTY);
    close(e);
    close(fd);
    tap_ok(ok, "errors");
}

static void child_open(void *path)
{
    close(open((const char *)path, O_RDONLY));
}

static void inode_marks(void)
{
    int fd = fan_init(FAN_NONBLOCK, O_RDONLY);
    int ok = fan_mark(fd, MARK_ADD, FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ACCESS, AT_FDCWD, D "/f") == 0;
    int f = open(D "/f", O_WRONLY | O_TRUNC);
    write(f, "hello", 5);
    close(f);
    /* The same process on the same path: one record with the union. */
    struct meta m[8];
    int n = drain(fd, m, 8);
    ok &= n == 1 && m[0].event_len == 24 && m[0].vers == 3 && m[0].metadata_len == 24 &&
          m[0].mask_lo == (FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE) && m[0].mask_hi == 0 &&
          m[0].pid == getpid() && m[0].fd >= 0 && ino_of_fd(m[0].fd) == ino_of(D "/f");
    char text[8] = {0};
    /* The descriptor handed out reads the file and reports nothing itself. */
    ok &= n == 1 && pread64(m[0].fd, text, 5, 0) == 5 && strcmp(text, "hello") == 0;
    close_fds(m, n);
    n = drain(fd, m, 8);
    ok &= n == 0;
    if (!ok)
        show(m, n);
    tap_ok(ok, "inode_mark_records_merge_and_fd");

    /* Another process gives its own record. */
    close(open(D "/f", O_RDONLY));
    int child = in_child(child_open, (void *)(D "/f"));
    n = drain(fd, m, 8);
    ok = child == 0 && n == 2 && m[0].pid == getpid() && m[1].pid != getpid() && m[1].pid > 0 &&
         m[0].mask_lo == FAN_OPEN && m[1].mask_lo == FAN_OPEN;
    close_fds(m, n);
    if (!ok)
        show(m, n);
    tap_ok(ok, "records_per_process");

    /* A short buffer; a removal of every bit ends the mark. */
    close(open(D "/f", O_RDONLY));
    char small[23];
    ok = fails_with(read(fd, small, sizeof(small)), EINVAL);
    n = drain(fd, m, 8);
    close_fds(m, n);
    ok &= n == 1 && fan_mark(fd, MARK_REMOVE, FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ACCESS, AT_FDCWD, D "/f") == 0 &&
          fails_with(fan_mark(fd, MARK_REMOVE, FAN_OPEN, AT_FDCWD, D "/f"), ENOENT);
    close(open(D "/f", O_RDONLY));
    ok &= drain(fd, m, 8) == 0;
    tap_ok(ok, "short_read_and_mark_removal");
    close(fd);
}

/* Directory marks: children only with FAN_EVENT_ON_CHILD, the directory
 * itself only with FAN_ONDIR. */
static void directories(void)
{
    mkdir(D "/d", 0755);
    close(open(D "/d/c", O_CREAT | O_RDWR, 0644));
    int fd = fan_init(FAN_NONBLOCK, O_RDONLY);
    struct meta m[8];
    int ok = fan_mark(fd, MARK_ADD | MARK_ONLYDIR, FAN_OPEN, AT_FDCWD, D "/d") == 0;
    close(open(D "/d/c", O_RDONLY));
    close(open(D "/d", O_RDONLY | O_DIRECTORY));
    int plain = drain(fd, m, 8);
    ok &= fan_mark(fd, MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD | FAN_ONDIR, AT_FDCWD, D "/d") == 0;
    close(open(D "/d/c", O_RDONLY));
    int n = drain(fd, m, 8);
    ok &= n == 1 && m[0].mask_lo == FAN_OPEN && ino_of_fd(m[0].fd) == ino_of(D "/d/c");
    close_fds(m, n);
    close(open(D "/d", O_RDONLY | O_DIRECTORY));
    n = drain(fd, m, 8);
    ok &= plain == 0 && n == 1 && m[0].mask_lo == FAN_OPEN && ino_of_fd(m[0].fd) == ino_of(D "/d");
    close_fds(m, n);
    tap_ok(ok, "directory_children_and_ondir");
    close(fd);
}

static void show_lines(const char *tag, char *text)
{
    for (char *l = text, *nl; *l; l = nl + 1) {
        nl = strchr(l, '\n');
        if (!nl)
            break;
        *nl = 0;
        tap_diag("%s%s", tag, l);
    }
}

static int fdinfo(int fd, char *text, int size)
{
    char name[48];
    snprintf(name, sizeof(name), "/proc/self/fdinfo/%d", fd);
    int in = open(name, O_RDONLY);
    int len = read(in, text, size - 1);
    close(in);
    text[len > 0 ? len : 0] = 0;
    return len;
}

/* Mount marks: every regular file and directory of the mount, nothing of
 * links, nodes or FIFOs, nothing outside; ignored masks of inode marks. */
static void mount_marks(void)
{
    mkdir(D "/m", 0755);
    mount("tmpfs", D "/m", "tmpfs", 0, 0);
    close(open(D "/m/a", O_CREAT | O_RDWR, 0644));
    close(open(D "/m/b", O_CREAT | O_RDWR, 0644));
    mknod(D "/m/p", S_IFIFO | 0644, 0);
    int fd = fan_init(FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE, O_RDONLY | O_LARGEFILE);
    struct meta m[8];
    int ok = fan_mark(fd, MARK_ADD | MARK_MOUNT, FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_MODIFY, AT_FDCWD, D "/m") == 0;
    close(open(D "/m/a", O_RDONLY));
    close(open(D "/m/p", O_RDWR));
    close(open(D "/f", O_RDONLY));
    int n = drain(fd, m, 8);
    ok &= n == 1 && m[0].mask_lo == (FAN_OPEN | FAN_CLOSE_NOWRITE) && ino_of_fd(m[0].fd) == ino_of(D "/m/a");
    close_fds(m, n);
    if (!ok)
        show(m, n);
    tap_ok(ok, "mount_mark_objects");

    /* An inode mark's ignored mask also silences the mount mark. */
    ok = fan_mark(fd, MARK_ADD | MARK_IGNORED, FAN_OPEN, AT_FDCWD, D "/m/b") == 0;
    close(open(D "/m/b", O_RDONLY));
    n = drain(fd, m, 8);
    ok &= n == 1 && m[0].mask_lo == FAN_CLOSE_NOWRITE;
    close_fds(m, n);
    /* ... until the file is modified, unless asked to survive that. */
    int w = open(D "/m/b", O_WRONLY);
    write(w, "x", 1);
    close(w);
    n = drain(fd, m, 8);
    close_fds(m, n);
    close(open(D "/m/b", O_RDONLY));
    n = drain(fd, m, 8);
    ok &= n == 1 && m[0].mask_lo == (FAN_OPEN | FAN_CLOSE_NOWRITE);
    close_fds(m, n);
    ok &= fan_mark(fd, MARK_ADD | MARK_IGNORED | MARK_SURV_MODIFY, FAN_OPEN, AT_FDCWD, D "/m/a") == 0;
    w = open(D "/m/a", O_WRONLY);
    write(w, "x", 1);
    close(w);
    /* Added while the file is open for writing without the survive flag:
     * silently not added. */
    w = open(D "/m/b", O_WRONLY);
    ok &= fan_mark(fd, MARK_ADD | MARK_IGNORED, FAN_OPEN, AT_FDCWD, D "/m/b") == 0;
    close(w);
    n = drain(fd, m, 8);
    close_fds(m, n);
    close(open(D "/m/a", O_RDONLY));
    close(open(D "/m/b", O_RDONLY));
    n = drain(fd, m, 8);
    ok &= n == 2 && m[0].mask_lo == FAN_CLOSE_NOWRITE && m[1].mask_lo == (FAN_OPEN | FAN_CLOSE_NOWRITE) &&
          ino_of_fd(m[1].fd) == ino_of(D "/m/b");
    close_fds(m, n);
    if (!ok)
        show(m, n);
    tap_ok(ok, "ignored_masks");

    char text[1024], want[96];
    fdinfo(fd, text, sizeof(text));
    struct stat64 st;
    stat64(D "/m/a", &st);
    snprintf(want, sizeof(want), "fanotify ino:%lx sdev:", (unsigned long)st.st_ino);
    ok = strstr(text, "fanotify flags:14 event-flags:2000\n") != 0 && strstr(text, want) != 0 &&
         strstr(text, "mflags:40 mask:0 ignored_mask:20 fhandle-bytes:8 fhandle-type:1 f_handle:") != 0 &&
         strstr(text, "fanotify mnt_id:") != 0 && strstr(text, "mflags:0 mask:32 ignored_mask:0\n") != 0;
    if (!ok)
        tap_diag("fdinfo lines wrong");
    /* A flush of the mount marks leaves the inode marks; an unmount ends
     * the marks of the mount's inodes. */
    ok &= fan_mark(fd, MARK_FLUSH | MARK_MOUNT, 0, AT_FDCWD, 0) == 0;
    char after[1024];
    fdinfo(fd, after, sizeof(after));
    ok &= strstr(after, "fanotify mnt_id:") == 0 && strstr(after, "fanotify ino:") != 0;
    if (!ok)
        tap_diag("after flush wrong");
    ok &= fan_mark(fd, MARK_ADD | MARK_MOUNT, FAN_OPEN, AT_FDCWD, D "/m") == 0 && umount2(D "/m", 0) == 0;
    fdinfo(fd, after, sizeof(after));
    ok &= strstr(after, "fanotify mnt_id:") == 0 && strstr(after, "fanotify ino:") == 0;
    if (!ok) {
        show_lines("", text);
        show_lines("after: ", after);
    }
    tap_ok(ok, "fdinfo_flush_and_unmount");
    close(fd);
}

int main(void)
{
    tap_plan("fanotify", 9);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    mkdir("/tmp", 0755);
    mkdir(D, 0755);
    mount("tmpfs", D, "tmpfs", 0, 0);
    instance_limit();
    errors();
    inode_marks();
    directories();
    mount_marks();
    umount2(D, 0);
    return tap_done();
}
