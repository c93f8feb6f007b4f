/* inotify from user space: the records every file operation produces
 * (names, cookies of renames), watches on files and directories, merging of
 * repeats, one-shot and removed watches, the overflow record, record
 * padding, FIONREAD, unmount and the fdinfo lines; directory notification
 * signals through fcntl. */
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/ioctls.h>
#include <unistd.h>

#include "util.h"

#define IN_ACCESS 0x1
#define IN_MODIFY 0x2
#define IN_ATTRIB 0x4
#define IN_CLOSE_WRITE 0x8
#define IN_CLOSE_NOWRITE 0x10
#define IN_OPEN 0x20
#define IN_MOVED_FROM 0x40
#define IN_MOVED_TO 0x80
#define IN_CREATE 0x100
#define IN_DELETE 0x200
#define IN_DELETE_SELF 0x400
#define IN_MOVE_SELF 0x800
#define IN_UNMOUNT 0x2000
#define IN_Q_OVERFLOW 0x4000
#define IN_IGNORED 0x8000
#define IN_ONLYDIR 0x01000000
#define IN_MASK_ADD 0x20000000
#define IN_ISDIR 0x40000000
#define IN_ONESHOT 0x80000000u
#define IN_ALL 0xfff

#define D "/tmp/in"

struct rec {
    int wd;
    unsigned mask, cookie, len;
    char name[64];
};

static int in_init(int flags) { return syscall(__NR_inotify_init1, flags); }
static int add(int fd, const char *p, unsigned mask) { return syscall(__NR_inotify_add_watch, fd, p, mask); }

/* Reads every queued record (non-blocking descriptor). */
static int drain(int fd, struct rec *out, int max)
{
    static char buf[4096];
    int n = 0;
    long got;
    while ((got = read(fd, buf, sizeof(buf))) > 0) {
        for (long off = 0; off < got && n < max; n++) {
            memcpy(&out[n], buf + off, 16);
            out[n].name[0] = 0;
            if (out[n].len)
                strncpy(out[n].name, buf + off + 16, sizeof(out[n].name) - 1);
            off += 16 + out[n].len;
        }
    }
    return n;
}

struct want {
    unsigned mask;
    const char *name;
};

static int expect(int fd, const struct want *w, int nw, const char *what)
{
    struct rec r[64];
    int n = drain(fd, r, 64), ok = n == nw;
    for (int i = 0; ok && i < n; i++)
        ok = r[i].mask == w[i].mask && strcmp(r[i].name, w[i].name ? w[i].name : "") == 0;
    if (!ok) {
        tap_diag("%s: %d records, %d wanted", what, n, nw);
        for (int i = 0; i < n; i++)
            tap_diag("  wd %d mask %x cookie %u len %u '%s'", r[i].wd, r[i].mask, r[i].cookie, r[i].len, r[i].name);
    }
    return ok;
}

static void errors(void)
{
    int fd = in_init(O_NONBLOCK);
    int e = syscall(__NR_eventfd2, 0, 0);
    int ok = fails_with(in_init(0x1), EINVAL) && fails_with(add(fd, D, 0), EINVAL) &&
             fails_with(add(99, D, IN_ALL), EBADF) && fails_with(add(e, D, IN_ALL), EINVAL) &&
             fails_with(add(fd, D "/nothing", IN_ALL), ENOENT) && fails_with(add(fd, "/proc/self/status", IN_ALL | IN_ONLYDIR), ENOTDIR) &&
             fails_with(syscall(__NR_inotify_rm_watch, fd, 77), EINVAL);
    close(e);
    close(fd);
    tap_ok(ok, "errors");
}

static void directory_events(void)
{
    int fd = in_init(O_NONBLOCK);
    int wd = add(fd, D, IN_ALL);
    int f = open(D "/a", O_CREAT | O_RDWR, 0644);
    write(f, "x", 1);
    close(f);
    f = open(D "/a", O_RDONLY);
    char c;
    read(f, &c, 1);
    close(f);
    chmod(D "/a", 0600);
    syscall(__NR_truncate, D "/a", 0);
    mkdir(D "/sub", 0755);
    link(D "/a", D "/b");
    symlink("a", D "/s");
    static const struct want w1[] = {
        {IN_CREATE, "a"},          {IN_OPEN, "a"},   {IN_MODIFY, "a"}, {IN_CLOSE_WRITE, "a"},
        {IN_OPEN, "a"},            {IN_ACCESS, "a"}, {IN_CLOSE_NOWRITE, "a"}, {IN_ATTRIB, "a"},
        {IN_MODIFY, "a"},          {IN_CREATE | IN_ISDIR, "sub"}, {IN_CREATE, "b"}, {IN_CREATE, "s"},
    };
    int ok = wd == 1 && expect(fd, w1, sizeof(w1) / sizeof(w1[0]), "create_write_read");
    tap_ok(ok, "file_operation_events");

    rename(D "/a", D "/c");
    unlink(D "/b");
    unlink(D "/s");
    rmdir(D "/sub");
    struct rec r[16];
    int n = drain(fd, r, 16);
    ok = n == 5 && r[0].mask == IN_MOVED_FROM && !strcmp(r[0].name, "a") && r[1].mask == IN_MOVED_TO &&
         !strcmp(r[1].name, "c") && r[0].cookie != 0 && r[0].cookie == r[1].cookie && r[2].mask == IN_DELETE &&
         !strcmp(r[2].name, "b") && r[3].mask == IN_DELETE && r[4].mask == (IN_DELETE | IN_ISDIR) &&
         !strcmp(r[4].name, "sub");
    if (!ok)
        for (int i = 0; i < n; i++)
            tap_diag("  mask %x cookie %u '%s'", r[i].mask, r[i].cookie, r[i].name);
    tap_ok(ok, "rename_cookie_and_deletes");

    /* A watch on the file itself (its own instance, so that repeats are
     * next to each other): no names; its deletion ends the watch. */
    int fd2 = in_init(O_NONBLOCK);
    int wf = add(fd2, D "/c", IN_ALL);
    f = open(D "/c", O_WRONLY);
    write(f, "1", 1);
    write(f, "2", 1); /* merged with the first */
    close(f);
    unlink(D "/c");
    static const struct want w2[] = {{IN_OPEN, 0},   {IN_MODIFY, 0},      {IN_CLOSE_WRITE, 0},
                                     {IN_ATTRIB, 0}, {IN_DELETE_SELF, 0}, {IN_IGNORED, 0}};
    ok = wf == 1 && expect(fd2, w2, 6, "file_watch");
    close(fd2);
    drain(fd, r, 16);
    tap_ok(ok, "file_watch_merge_and_delete_self");
    close(fd);
}

static void watches(void)
{
    int fd = in_init(O_NONBLOCK);
    int f = open(D "/w", O_CREAT | O_RDWR, 0644);
    close(f);
    int a = add(fd, D "/w", IN_MODIFY), b = add(fd, D "/w", IN_ATTRIB), c = add(fd, D "/w", IN_OPEN | IN_MASK_ADD);
    chmod(D "/w", 0644);
    f = open(D "/w", O_WRONLY);
    write(f, "x", 1);
    close(f);
    static const struct want w1[] = {{IN_ATTRIB, 0}, {IN_OPEN, 0}};
    int ok = a == b && b == c && expect(fd, w1, 2, "mask_replace_and_add");
    ok &= syscall(__NR_inotify_rm_watch, fd, a) == 0 && fails_with(syscall(__NR_inotify_rm_watch, fd, a), EINVAL);
    struct rec r[8];
    ok &= drain(fd, r, 8) == 1 && r[0].wd == a && r[0].mask == IN_IGNORED;
    tap_ok(ok, "same_watch_mask_add_and_removal");

    int o = add(fd, D "/w", IN_ATTRIB | IN_ONESHOT);
    chmod(D "/w", 0600);
    chmod(D "/w", 0644);
    static const struct want w2[] = {{IN_ATTRIB, 0}, {IN_IGNORED, 0}};
    ok = o > a && expect(fd, w2, 2, "oneshot");
    tap_ok(ok, "oneshot");

    /* Record lengths are padded to 16 bytes, names included. */
    int d = add(fd, D, IN_CREATE);
    close(open(D "/1", O_CREAT, 0644));
    close(open(D "/123456789012345", O_CREAT, 0644));
    close(open(D "/1234567890123456", O_CREAT, 0644));
    int avail = -1;
    ok = ioctl(fd, FIONREAD, &avail) == 0 && avail == 32 + 32 + 48;
    char small[15];
    ok &= fails_with(read(fd, small, sizeof(small)), EINVAL);
    int n = drain(fd, r, 8);
    ok &= n == 3 && r[0].len == 16 && r[1].len == 16 && r[2].len == 32 && r[0].wd == d;
    char info[64], text[512];
    snprintf(info, sizeof(info), "/proc/self/fdinfo/%d", fd);
    int in = open(info, O_RDONLY);
    int len = read(in, text, sizeof(text) - 1);
    close(in);
    text[len > 0 ? len : 0] = 0;
    snprintf(info, sizeof(info), "inotify wd:%x ino:", d);
    ok &= strstr(text, info) != 0 && strstr(text, "mask:800a100 ignored_mask:0 fhandle-bytes:8 fhandle-type:1 f_handle:") != 0;
    if (!ok)
        tap_diag("avail %d, %s", avail, text);
    tap_ok(ok, "record_padding_fionread_fdinfo");
    close(fd);
}

static void overflow_and_unmount(void)
{
    int lim = open("/proc/sys/fs/inotify/max_queued_events", O_RDWR);
    int ok = lim >= 0 && write(lim, "4\n", 2) == 2;
    int fd = in_init(O_NONBLOCK);
    lseek(lim, 0, SEEK_SET);
    write(lim, "16384\n", 6);
    close(lim);
    add(fd, D, IN_CREATE);
    char name[32];
    for (int i = 0; i < 6; i++) {
        snprintf(name, sizeof(name), D "/o%d", i);
        close(open(name, O_CREAT, 0644));
    }
    struct rec r[16];
    int n = drain(fd, r, 16);
    ok &= n == 5 && r[3].mask == IN_CREATE && r[4].wd == -1 && r[4].mask == IN_Q_OVERFLOW && r[4].len == 0;
    tap_ok(ok, "overflow_record");
    close(fd);

    /* An unmount tells every watch and ends it. */
    mkdir(D "/m", 0755);
    mount("tmpfs", D "/m", "tmpfs", 0, 0);
    close(open(D "/m/f", O_CREAT, 0644));
    fd = in_init(O_NONBLOCK);
    int w = add(fd, D "/m/f", IN_ALL);
    ok = w > 0 && umount2(D "/m", 0) == 0;
    n = drain(fd, r, 16);
    ok &= n == 2 && r[0].mask == IN_UNMOUNT && r[1].mask == IN_IGNORED && r[1].wd == w;
    if (!ok)
        for (int i = 0; i < n; i++)
            tap_diag("  wd %d mask %x", r[i].wd, r[i].mask);
    tap_ok(ok, "unmount");
    close(fd);
}

/* Directory notification: fcntl requests, one-shot and multishot, their
 * removal, and the rules. */
#define DN_CREATE 0x4
#define DN_RENAME 0x10
#define DN_MULTISHOT 0x80000000u
static volatile int sigio_count;
static void on_sigio(int sig) { sigio_count++; }

static void dnotify(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_sigio;
    sigaction(SIGIO, &sa, 0);
    mkdir(D "/dn", 0755);
    int dir = open(D "/dn", O_RDONLY | O_DIRECTORY);
    int ok = fcntl(dir, F_NOTIFY, DN_CREATE) == 0;
    close(open(D "/dn/1", O_CREAT, 0644));
    close(open(D "/dn/2", O_CREAT, 0644));
    int oneshot = sigio_count;
    ok &= fcntl(dir, F_NOTIFY, DN_CREATE | DN_MULTISHOT) == 0;
    close(open(D "/dn/3", O_CREAT, 0644));
    close(open(D "/dn/4", O_CREAT, 0644));
    int multi = sigio_count - oneshot;
    ok &= fcntl(dir, F_NOTIFY, DN_RENAME) == 0;
    rename(D "/dn/1", D "/dn/5");
    int renamed = sigio_count - oneshot - multi;
    ok &= fcntl(dir, F_NOTIFY, 0) == 0;
    close(open(D "/dn/6", O_CREAT, 0644));
    int after = sigio_count - oneshot - multi - renamed;
    int f = open(D "/dn/2", O_RDONLY);
    ok &= fails_with(fcntl(f, F_NOTIFY, DN_CREATE), ENOTDIR) && fcntl(f, F_NOTIFY, 0) == 0;
    close(f);
    int en = open("/proc/sys/fs/dir-notify-enable", O_WRONLY);
    ok &= en >= 0 && write(en, "0\n", 2) == 2 && fails_with(fcntl(dir, F_NOTIFY, DN_CREATE), EINVAL);
    lseek(en, 0, SEEK_SET);
    write(en, "1\n", 2);
    close(en);
    close(dir);
    ok &= oneshot == 1 && multi == 2 && renamed == 1 && after == 0;
    if (!ok)
        tap_diag("signals: %d %d %d %d", oneshot, multi, renamed, after);
    tap_ok(ok, "dnotify_signals");
}

int main(void)
{
    tap_plan("inotify", 10);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    mkdir("/tmp", 0755);
    mkdir(D, 0755);
    mount("tmpfs", D, "tmpfs", 0, 0);
    errors();
    directory_events();
    watches();
    overflow_and_unmount();
    dnotify();
    umount2(D, 0);
    return tap_done();
}
