/* File systems served from user space: a memory-backed server of ours
 * (fusesrv.h) answers /dev/fuse in a child process while this program runs
 * a file-system workload on the mount and checks every result; then the
 * mount options, interrupts, notifications, the control file system and a
 * server dying in the middle of a request. */
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/aio_abi.h>
#include <uapi/asm/blkdev.h>
#include <uapi/asm/dirent.h>
#include <uapi/asm/xattr.h>
#include <unistd.h>

#include "fusesrv.h"
#include "util.h"

#define DEVNODE "/tmp/fuse-dev"
#define MNT "/tmp/fu"
#define CTL "/sys/fs/fuse/connections"

static struct fs_state srv;
static int cmd_pipe[2], ans_pipe[2];
static pid_t server_pid;
static char buf[16384];

/* The byte at offset i of test file contents made from seed. */
static char pat_byte(unsigned i, unsigned seed) { return (char)(i * 31 + seed + (i >> 12)); }

/* Size in the high half, a hash of the bytes in the low half: what the
 * server holds for a file, compared in one value. */
static long long content_id(const char *p, unsigned long long n)
{
    unsigned h = 2166136261u;
    for (unsigned long long i = 0; i < n; i++)
        h = (h ^ (unsigned char)p[i]) * 16777619u;
    return (long long)(n << 32 | h);
}

/* Commands to the server, one byte and an argument, answered with one
 * 64-bit value. */
struct srv_cmd {
    char op;
    unsigned long long arg;
    char name[32];
};

static void server_command(struct fs_state *s, struct srv_cmd *c)
{
    long long r = 0;
    switch (c->op) {
    case 'f':
        r = s->forgets;
        break;
    case 'o':
        r = c->arg < 64 ? s->opcode_seen[c->arg] : 0;
        break;
    case 'p': {
        struct fuse_poll_wakeup_notice n = {s->poll_kh};
        r = fs_notify(s, FUSE_NOTICE_POLL, &n, sizeof(n), 0, 0);
        break;
    }
    case 'i': {
        struct fuse_inval_inode_notice n = {c->arg, -1, 0};
        r = fs_notify(s, FUSE_NOTICE_INVAL_INODE, &n, sizeof(n), 0, 0);
        break;
    }
    case 'e': {
        struct fuse_inval_entry_notice n = {1, strlen(c->name), 0};
        r = fs_notify(s, FUSE_NOTICE_INVAL_ENTRY, &n, sizeof(n), c->name, strlen(c->name) + 1);
        break;
    }
    case 'L': { /* an entry notice with a 1025-byte name */
        static char longname[1026];
        memset(longname, 'a', 1025);
        struct fuse_inval_entry_notice n = {1, 1025, 0};
        r = fs_notify(s, FUSE_NOTICE_INVAL_ENTRY, &n, sizeof(n), longname, 1026);
        break;
    }
    case 'u': { /* an unknown notification code */
        struct fuse_poll_wakeup_notice n = {0};
        r = fs_notify(s, 99, &n, sizeof(n), 0, 0);
        break;
    }
    case 's': { /* store "STORED" at offset arg of the file named name, kept here too */
        long long id = fs_find(s, 1, c->name);
        if (id > 0 && !fs_setsize(&s->node[id], c->arg + 6 > s->node[id].size ? c->arg + 6 : s->node[id].size))
            memcpy(s->node[id].data + c->arg, "STORED", 6);
        struct fuse_store_notice n = {id < 0 ? 999 : id, c->arg, 6, 0};
        r = fs_notify(s, FUSE_NOTICE_STORE, &n, sizeof(n), "STORED", 6);
        break;
    }
    case 'c': /* refuse CREATE from now on */
        s->refuse_create = 1;
        break;
    case 'n': /* node id of a name in the root */
        r = fs_find(s, 1, c->name);
        break;
    case 'w': { /* a file in the root with arg bytes of pattern 3 */
        r = fs_new(s, 1, c->name, S_IFREG | 0644);
        if (r > 0 && !fs_setsize(&s->node[r], c->arg))
            for (unsigned i = 0; i < c->arg; i++)
                s->node[r].data[i] = pat_byte(i, 3);
        break;
    }
    case 'h': { /* what the server holds for a name in the root */
        long long id = fs_find(s, 1, c->name);
        r = id < 0 ? -1 : content_id(s->node[id].data, s->node[id].size);
        break;
    }
    case 'C':
        r = s->cached_writes;
        break;
    }
    if (r < 0)
        r = -errno;
    write(ans_pipe[1], &r, sizeof(r));
}

/* INIT flags the next server accepts beyond the defaults, and what it
 * checks of its own tree when the mount goes (its exit code). */
static unsigned loop_flags;
static int (*loop_exit)(struct fs_state *s);

static void server_loop(int fd)
{
    fs_init(&srv, fd);
    srv.init_flags |= loop_flags;
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {cmd_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
            continue;
        if (p[1].revents & POLLIN) {
            struct srv_cmd c;
            if (read(cmd_pipe[0], &c, sizeof(c)) != sizeof(c))
                _exit(0);
            server_command(&srv, &c);
        }
        if (p[0].revents & (POLLIN | POLLERR)) {
            if (!fs_serve_one(&srv))
                _exit(loop_exit ? loop_exit(&srv) : 0);
        }
    }
}

static long long ask(char op, unsigned long long arg, const char *name)
{
    struct srv_cmd c;
    memset(&c, 0, sizeof(c));
    c.op = op;
    c.arg = arg;
    if (name)
        strncpy(c.name, name, sizeof(c.name) - 1);
    long long r = -1;
    if (write(cmd_pipe[1], &c, sizeof(c)) != sizeof(c) || read(ans_pipe[0], &r, sizeof(r)) != sizeof(r))
        return -9999;
    return r;
}

/* Opens the device and mounts it at dir; the server is forked afterwards. */
static int mount_fuse(const char *dir, const char *extra, int *fdp)
{
    int fd = open(DEVNODE, O_RDWR);
    if (fd < 0)
        return -1;
    char opts[160];
    snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0%s", fd, extra);
    if (mount("memfs", dir, "fuse.memfs", 0, opts) < 0) {
        close(fd);
        return -1;
    }
    *fdp = fd;
    return 0;
}

static int start_server(void)
{
    int fd;
    if (pipe(cmd_pipe) || pipe(ans_pipe) || mount_fuse(MNT, "", &fd))
        return 0;
    server_pid = fork();
    if (server_pid == 0) {
        close(cmd_pipe[1]);
        close(ans_pipe[0]);
        server_loop(fd);
    }
    close(fd);
    close(cmd_pipe[0]);
    close(ans_pipe[1]);
    return server_pid > 0;
}

static long read_all(const char *path, char *out, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long n = 0, r;
    while ((size_t)n < size && (r = read(fd, out + n, size - n)) > 0)
        n += r;
    close(fd);
    return n;
}

static void mount_options(void)
{
    static const struct {
        const char *opts;
        const char *what;
    } bad[] = {
        {"rootmode=40000,user_id=0,group_id=0", "no fd"},
        {"fd=%d,user_id=0,group_id=0", "no rootmode"},
        {"fd=%d,rootmode=40000,group_id=0", "no user_id"},
        {"fd=%d,rootmode=40000,user_id=0", "no group_id"},
        {"fd=%d,rootmode=40000,user_id=4294967295,group_id=0", "user_id all ones"},
        {"fd=%d,rootmode=0,user_id=0,group_id=0", "rootmode without a type"},
        {"fd=%d,rootmode=40000,user_id=0,group_id=0,blksize=1024", "blksize on fuse"},
        {"fd=%d,rootmode=40000,user_id=0,group_id=0,bogus", "unknown option"},
    };
    int fd = open(DEVNODE, O_RDWR);
    int ok = fd >= 0;
    mkdir("/tmp/fu2", 0755);
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        char opts[128];
        snprintf(opts, sizeof(opts), bad[i].opts, fd);
        if (!fails_with(mount("memfs", "/tmp/fu2", "fuse", 0, opts), EINVAL)) {
            tap_diag("mount accepted: %s", bad[i].what);
            ok = 0;
        }
    }
    /* A descriptor that is not /dev/fuse. */
    int other = open("/tmp", O_RDONLY);
    char opts[128];
    snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0", other);
    ok &= fails_with(mount("memfs", "/tmp/fu2", "fuse", 0, opts), EINVAL);
    close(other);
    close(fd);
    /* An unadopted device file refuses reads and writes. */
    fd = open(DEVNODE, O_RDWR);
    ok &= fails_with(read(fd, buf, sizeof(buf)), EPERM) && fails_with(write(fd, buf, 16), EPERM);
    close(fd);
    tap_ok(ok, "mount_option_errors");
}

static void mounted(void)
{
    struct statfs64 sf;
    TAP_OK(statfs64(MNT, &sf) == 0 && sf.f_type == 0x65735546 && sf.f_blocks == 1000 && sf.f_bfree == 900 &&
               sf.f_namelen == 63,
           "statfs_from_server");
    mkdir("/proc", 0555);
    long n = read_all("/proc/mounts", buf, sizeof(buf) - 1);
    if (n < 0 && mount("proc", "/proc", "proc", 0, 0) == 0)
        n = read_all("/proc/mounts", buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    TAP_OK(n > 0 && strstr(buf, MNT " fuse.memfs rw") && strstr(buf, "user_id=0,group_id=0") &&
               !strstr(buf, "max_read="),
           "proc_mounts_type_and_options");
}

static void files(void)
{
    char pat[10000], got[10000];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = 'a' + i % 23;
    int fd = open(MNT "/f1", O_CREAT | O_RDWR, 0644);
    int ok = fd >= 0 && write(fd, pat, sizeof(pat)) == sizeof(pat);
    ok &= pread64(fd, got, sizeof(got), 0) == sizeof(got) && !memcmp(got, pat, sizeof(pat));
    struct stat64 st;
    ok &= fstat64(fd, &st) == 0 && st.st_size == sizeof(pat) && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0644;
    close(fd);
    TAP_OK(ok, "create_write_read_back");

    /* A fresh open reads what the server holds. */
    ok = read_all(MNT "/f1", got, sizeof(got)) == sizeof(got) && !memcmp(got, pat, sizeof(pat));
    fd = open(MNT "/f1", O_RDWR);
    ok &= fd >= 0 && ftruncate64(fd, 100) == 0 && fstat64(fd, &st) == 0 && st.st_size == 100;
    ok &= pwrite64(fd, "xyz", 3, 4096) == 3 && fstat64(fd, &st) == 0 && st.st_size == 4099;
    ok &= pread64(fd, got, 10, 4090) == 9 && !memcmp(got + 6, "xyz", 3) && got[0] == 0;
    close(fd);
    TAP_OK(ok, "truncate_and_extend");

    ok = rename(MNT "/f1", MNT "/f2") == 0 && fails_with(open(MNT "/f1", O_RDONLY), ENOENT) &&
         stat64(MNT "/f2", &st) == 0 && st.st_size == 4099;
    ok &= unlink(MNT "/f2") == 0 && fails_with(stat64(MNT "/f2", &st), ENOENT) &&
          fails_with(unlink(MNT "/f2"), ENOENT);
    TAP_OK(ok, "rename_and_unlink");

    ok = mkdir(MNT "/d", 0755) == 0 && stat64(MNT "/d", &st) == 0 && S_ISDIR(st.st_mode) &&
         fails_with(mkdir(MNT "/d", 0755), EEXIST);
    for (int i = 0; i < 3; i++) {
        char p[64];
        snprintf(p, sizeof(p), MNT "/d/e%d", i);
        int f = open(p, O_CREAT | O_WRONLY, 0600);
        ok &= f >= 0;
        close(f);
    }
    fd = open(MNT "/d", O_RDONLY | O_DIRECTORY);
    int n = fd >= 0 ? getdents64(fd, buf, sizeof(buf)) : -1;
    int seen = 0;
    for (int off = 0; off < n;) {
        struct dirent64 *d = (struct dirent64 *)(buf + off);
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") ||
            (!strncmp(d->d_name, "e", 1) && d->d_type == DT_REG))
            seen++;
        off += d->d_reclen;
    }
    ok &= seen == 5 && getdents64(fd, buf, sizeof(buf)) == 0;
    close(fd);
    ok &= fails_with(rmdir(MNT "/d"), ENOTEMPTY);
    for (int i = 0; i < 3; i++) {
        char p[64];
        snprintf(p, sizeof(p), MNT "/d/e%d", i);
        ok &= unlink(p) == 0;
    }
    ok &= rmdir(MNT "/d") == 0 && fails_with(stat64(MNT "/d", &st), ENOENT);
    TAP_OK(ok, "mkdir_readdir_rmdir");

    /* An open that creates is one CREATE request; a server without it gets
     * MKNOD and OPEN from then on. */
    long long creates = ask('o', FUSE_OP_CREATE, 0), mknods = ask('o', FUSE_OP_MKNOD, 0);
    fd = open(MNT "/c1", O_CREAT | O_EXCL | O_RDWR, 0640);
    ok = fd >= 0 && write(fd, "abc", 3) == 3 && pread64(fd, got, 3, 0) == 3 && !memcmp(got, "abc", 3) &&
         fstat64(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0640;
    close(fd);
    ok &= ask('o', FUSE_OP_CREATE, 0) == creates + 1 && ask('o', FUSE_OP_MKNOD, 0) == mknods;
    ok &= fails_with(open(MNT "/c1", O_CREAT | O_EXCL | O_RDWR, 0640), EEXIST);
    fd = open(MNT "/c1", O_CREAT | O_RDONLY, 0640);
    ok &= fd >= 0 && read(fd, got, sizeof(got)) == 3 && ask('o', FUSE_OP_CREATE, 0) == creates + 1;
    close(fd);
    ask('c', 0, 0);
    for (int i = 2; i <= 3; i++) {
        char p[64];
        snprintf(p, sizeof(p), MNT "/c%d", i);
        fd = open(p, O_CREAT | O_WRONLY, 0600);
        ok &= fd >= 0 && write(fd, "z", 1) == 1 && close(fd) == 0 && stat64(p, &st) == 0 && st.st_size == 1;
    }
    ok &= ask('o', FUSE_OP_CREATE, 0) == creates + 2 && ask('o', FUSE_OP_MKNOD, 0) == mknods + 2;
    ok &= unlink(MNT "/c1") == 0 && unlink(MNT "/c2") == 0 && unlink(MNT "/c3") == 0;
    TAP_OK(ok, "create_and_open_in_one_request");

    char link[64];
    ok = symlink("target/of/link", MNT "/sl") == 0 && lstat64(MNT "/sl", &st) == 0 && S_ISLNK(st.st_mode);
    ok &= readlink(MNT "/sl", link, sizeof(link)) == 14 && !memcmp(link, "target/of/link", 14);
    ok &= symlink("f3", MNT "/sl2") == 0;
    fd = open(MNT "/f3", O_CREAT | O_WRONLY, 0644);
    ok &= fd >= 0 && write(fd, "via link", 8) == 8;
    close(fd);
    ok &= read_all(MNT "/sl2", got, sizeof(got)) == 8 && !memcmp(got, "via link", 8);
    TAP_OK(ok, "symlink_readlink_follow");

    /* Names of exactly 1024 bytes go to the server; longer ones never do. */
    static char longname[1100];
    memcpy(longname, MNT "/", 8);
    memset(longname + 8, 'n', 1025);
    ok = fails_with(stat64(longname, &st), ENAMETOOLONG);
    TAP_OK(ok, "long_name_refused");
}

static void xattrs(void)
{
    char v[64];
    const char *p = MNT "/f3";
    int ok = syscall(__NR_setxattr, p, "user.colour", "blue", 4, 0) == 0 &&
             syscall(__NR_getxattr, p, "user.colour", 0, 0) == 4 &&
             syscall(__NR_getxattr, p, "user.colour", v, sizeof(v)) == 4 && !memcmp(v, "blue", 4);
    ok &= fails_with(syscall(__NR_getxattr, p, "user.colour", v, 2), ERANGE);
    ok &= fails_with(syscall(__NR_setxattr, p, "user.colour", "red", 3, XATTR_CREATE), EEXIST) &&
          fails_with(syscall(__NR_setxattr, p, "user.none", "x", 1, XATTR_REPLACE), ENODATA);
    ok &= syscall(__NR_setxattr, p, "user.b", "", 0, 0) == 0;
    ok &= syscall(__NR_listxattr, p, v, sizeof(v)) == 19 && !memcmp(v, "user.colour\0user.b\0", 19) &&
          syscall(__NR_listxattr, p, 0, 0) == 19;
    ok &= syscall(__NR_removexattr, p, "user.colour") == 0 &&
          fails_with(syscall(__NR_getxattr, p, "user.colour", v, sizeof(v)), ENODATA);
    TAP_OK(ok, "xattr_set_get_list_remove");
}

static void lock_child(void *arg)
{
    int fd = open(MNT "/f3", O_RDWR);
    struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10};
    if (fcntl(fd, F_GETLK, &fl) != 0 || fl.l_type != F_WRLCK || fl.l_pid != *(pid_t *)arg || fl.l_len != 5)
        _exit(1);
    fl.l_type = F_WRLCK;
    fl.l_start = 0;
    fl.l_len = 10;
    if (!fails_with(fcntl(fd, F_SETLK, &fl), EAGAIN))
        _exit(2);
    /* A range the parent does not hold. */
    fl.l_start = 100;
    if (fcntl(fd, F_SETLK, &fl) != 0)
        _exit(3);
    _exit(0);
}

static void lock_after_close(void *arg)
{
    int fd = open(MNT "/f3", O_RDWR);
    struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 10};
    _exit(fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
}

static void locks(void)
{
    int fd = open(MNT "/f3", O_RDWR);
    struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 2, .l_len = 5};
    pid_t me = getpid();
    int ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
    ok &= in_child(lock_child, &me) == 0;
    close(fd); /* FLUSH carries the owner: the server drops its locks */
    ok &= in_child(lock_after_close, 0) == 0;
    TAP_OK(ok, "posix_locks_through_server");
}

static void mapped(void)
{
    char pat[6000];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = 'A' + i % 26;
    int fd = open(MNT "/mapped", O_CREAT | O_RDWR, 0644);
    int ok = fd >= 0 && write(fd, pat, sizeof(pat)) == sizeof(pat);
    close(fd);
    fd = open(MNT "/mapped", O_RDONLY);
    char *m = mmap(0, 8192, PROT_READ, MAP_SHARED, fd, 0);
    ok &= m != MAP_FAILED && !memcmp(m, pat, sizeof(pat)) && m[6000] == 0 && m[8191] == 0;
    if (m != MAP_FAILED)
        munmap(m, 8192);
    close(fd);
    TAP_OK(ok, "mmap_read");
}

static void direct_io(void)
{
    char got[9000], pat[9000];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = i * 7;
    int fd = open(MNT "/direct1", O_CREAT | O_RDWR, 0644);
    int ok = fd >= 0 && write(fd, pat, sizeof(pat)) == sizeof(pat) &&
             pread64(fd, got, sizeof(got), 0) == sizeof(got) && !memcmp(got, pat, sizeof(pat)) &&
             pread64(fd, got, 100, sizeof(pat) - 10) == 10;
    /* Shared mappings of a direct-I/O file are refused. */
    ok &= mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENODEV;
    close(fd);
    TAP_OK(ok, "direct_io_open_flag");
}

static void ioctls(void)
{
    /* A command that writes 8 bytes and reads 8: the server reverses them. */
    unsigned cmd = (6u << 29) | (8u << 16) | ('F' << 8) | 1;
    unsigned char v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    int fd = open(MNT "/f3", O_RDONLY);
    long r = ioctl(fd, cmd, v);
    TAP_OK(r == 8 && v[0] == 8 && v[7] == 1, "ioctl_in_and_out_buffers");
    /* Only callers that let the server choose the buffers may be asked
     * to retry; a plain ioctl gets an I/O error instead. */
    r = ioctl(fd, (cmd & ~0xffu) | 2, v);
    TAP_OK(r == -1 && errno == EIO, "ioctl_retry_refused_when_restricted");
    close(fd);
}

static void poll_waker(void *arg)
{
    sleep_ms(30);
    int fd = open(MNT "/pollme", O_WRONLY);
    write(fd, "x", 1);
    close(fd);
    _exit(ask('p', 0, 0) == sizeof(struct fuse_reply_header) + 8 ? 0 : 1);
}

static void polls(void)
{
    int fd = open(MNT "/pollme", O_CREAT | O_RDWR, 0644);
    struct pollfd p = {fd, POLLIN, 0};
    int ok = fd >= 0 && poll(&p, 1, 0) == 0;
    pid_t w = fork();
    if (w == 0)
        poll_waker(0);
    long long t0 = now_ms();
    ok &= poll(&p, 1, 5000) == 1 && (p.revents & POLLIN) && now_ms() - t0 < 4000;
    int st;
    ok &= wait4(w, &st, 0, 0) == w && st == 0;
    close(fd);
    TAP_OK(ok, "poll_woken_by_server_notice");
}

static void notices(void)
{
    int ok = ask('s', 8190, "f3") == 16 + 24 + 6;
    struct stat64 st;
    char got[16];
    /* The stored data grew the file and sits in the page cache. */
    ok &= stat64(MNT "/f3", &st) == 0 && st.st_size == 8196;
    int fd = open(MNT "/f3", O_RDONLY);
    ok &= pread64(fd, got, 6, 8190) == 6 && !memcmp(got, "STORED", 6);
    close(fd);
    TAP_OK(ok, "store_notice");

    long long id = ask('n', 0, "f3");
    ok = id > 0 && ask('i', id, 0) == 16 + 24;
    ok &= ask('i', 120, 0) == -ENOENT; /* never looked up */
    ok &= ask('e', 0, "f3") == 16 + 16 + 3 && ask('e', 0, "nosuch") == -ENOENT;
    ok &= ask('L', 0, 0) == -ENAMETOOLONG && ask('u', 0, 0) == -EINVAL;
    ok &= stat64(MNT "/f3", &st) == 0 && st.st_size == 8196;
    TAP_OK(ok, "inval_notices_and_errors");
}

static void interrupted_child(void *arg)
{
    int fd = open(MNT "/direct-slow", O_RDONLY);
    char c;
    long r = read(fd, &c, 1);
    _exit(r < 0 && errno == EINTR ? 0 : 10 + (r < 0 ? errno : 99));
}

static void on_usr1(int sig) { (void)sig; }

static void interrupts(void)
{
    /* Direct I/O: the read goes to the server, never to the page cache. */
    int fd = open(MNT "/direct-slow", O_CREAT | O_WRONLY, 0644);
    int ok = fd >= 0 && write(fd, "s", 1) == 1;
    close(fd);
    long long before = ask('o', FUSE_OP_INTERRUPT, 0), reads = ask('o', FUSE_OP_READ, 0);
    pid_t c = fork();
    if (c == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = on_usr1;
        sigaction(SIGUSR1, &sa, 0);
        interrupted_child(0);
    }
    /* Wait until the server holds the READ, then signal the reader. */
    for (int i = 0; i < 200 && ask('o', FUSE_OP_READ, 0) == reads; i++)
        sleep_ms(5);
    sleep_ms(20);
    kill(c, SIGUSR1);
    int st;
    ok &= wait4(c, &st, 0, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ok &= ask('o', FUSE_OP_INTERRUPT, 0) == before + 1;
    TAP_OK(ok, "signal_sends_interrupt");
}

/* Evicted inodes give their lookups back to the server. */
static void forgets(void)
{
    long long before = ask('f', 0, 0);
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    int ok = fd >= 0 && write(fd, "2", 1) == 1;
    close(fd);
    long long after = before;
    for (int i = 0; i < 100 && after == before; i++) {
        sleep_ms(5);
        after = ask('f', 0, 0);
    }
    long long batches = ask('o', FUSE_OP_BATCH_FORGET, 0), singles = ask('o', FUSE_OP_FORGET, 0);
    ok &= after > before && batches + singles > 0;
    struct stat64 st;
    ok &= stat64(MNT "/f3", &st) == 0 && st.st_size == 8196;
    TAP_OK(ok, "evicted_inodes_forgotten");
}

/* With the page cache dropped, one read of a three-page file becomes one
 * READ of all three pages. */
static void readahead(void)
{
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    int ok = fd >= 0 && write(fd, "1", 1) == 1;
    close(fd);
    static char got[8196];
    long long reads = ask('o', FUSE_OP_READ, 0);
    ok &= read_all(MNT "/f3", got, sizeof(got)) == 8196 && !memcmp(got, "via link", 8) &&
          !memcmp(got + 8190, "STORED", 6) && got[4000] == 0;
    ok &= ask('o', FUSE_OP_READ, 0) == reads + 1;
    TAP_OK(ok, "readahead_batches_pages");
}

static void control_files(void)
{
    struct stat64 st;
    int ok = stat64(MNT, &st) == 0;
    mkdir("/sys", 0755);
    if (stat64(CTL, &st) != 0)
        mount("sysfs", "/sys", "sysfs", 0, 0);
    ok &= mount("fusectl", CTL, "fusectl", 0, 0) == 0;
    struct stat64 mst;
    stat64(MNT, &mst);
    char dir[96], p[128];
    snprintf(dir, sizeof(dir), CTL "/%u", (unsigned)mst.st_dev);
    ok &= stat64(dir, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0500;
    snprintf(p, sizeof(p), "%s/max_background", dir);
    char txt[32];
    long n = read_all(p, txt, sizeof(txt));
    ok &= n == 3 && !memcmp(txt, "12\n", 3);
    int fd = open(p, O_WRONLY);
    ok &= fails_with(write(fd, "65536", 5), EINVAL) && write(fd, "100", 3) == 3;
    close(fd);
    n = read_all(p, txt, sizeof(txt));
    ok &= n == 4 && !memcmp(txt, "100\n", 4);
    snprintf(p, sizeof(p), "%s/congestion_threshold", dir);
    fd = open(p, O_WRONLY);
    /* Only position 0 is written (the files do not seek at all). */
    ok &= fd >= 0 && pwrite64(fd, "5", 1, 1) < 0 && (errno == ESPIPE || errno == EINVAL);
    ok &= write(fd, "0x10", 4) == 4;
    close(fd);
    n = read_all(p, txt, sizeof(txt));
    ok &= n == 3 && !memcmp(txt, "16\n", 3);
    snprintf(p, sizeof(p), "%s/waiting", dir);
    n = read_all(p, txt, sizeof(txt));
    ok &= n == 2 && !memcmp(txt, "0\n", 2);
    snprintf(p, sizeof(p), "%s/abort", dir);
    ok &= stat64(p, &st) == 0 && (st.st_mode & 0777) == 0200;
    TAP_OK(ok, "control_directory_and_limits");
}

static void server_dies(void)
{
    int fd = open(MNT "/direct-die", O_CREAT | O_WRONLY, 0644);
    int ok = fd >= 0 && write(fd, "d", 1) == 1;
    close(fd);
    fd = open(MNT "/direct-die", O_RDONLY);
    char c;
    ok &= fd >= 0 && fails_with(read(fd, &c, 1), ECONNABORTED);
    int st;
    ok &= wait4(server_pid, &st, 0, 0) == server_pid;
    struct stat64 s;
    ok &= fails_with(stat64(MNT "/f3", &s), ENOTCONN);
    close(fd);
    ok &= umount2(MNT, 0) == 0;
    TAP_OK(ok, "server_death_aborts_cleanly");
}

/* A second mount, aborted through its control file: requests end, the
 * server's reads give ENODEV, and the mount can be removed. */
static void abort_switch(void)
{
    int fd;
    int ok = mount_fuse("/tmp/fu2", "", &fd) == 0;
    pid_t srv2 = fork();
    if (srv2 == 0) {
        fs_init(&srv, fd);
        while (fs_serve_one(&srv))
            ;
        _exit(errno == ENODEV ? 0 : 1);
    }
    close(fd);
    struct stat64 st;
    ok &= stat64("/tmp/fu2", &st) == 0;
    char p[96];
    snprintf(p, sizeof(p), CTL "/%u/abort", (unsigned)st.st_dev);
    int afd = open(p, O_WRONLY);
    ok &= afd >= 0 && write(afd, "1", 1) == 1;
    close(afd);
    int wst;
    ok &= wait4(srv2, &wst, 0, 0) == srv2 && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    ok &= fails_with(open("/tmp/fu2/x", O_CREAT | O_RDWR, 0644), ENOTCONN);
    ok &= umount2("/tmp/fu2", 0) == 0;
    TAP_OK(ok, "abort_through_control_file");
}

static void read_from_map(void *arg)
{
    char c[4096];
    int fd = open("/tmp/fu10a/from-map", O_RDONLY);
    _exit(fd >= 0 && read(fd, c, sizeof(c)) < 0 ? 0 : 1);
}

static void write_abort(void *arg)
{
    int fd = open((const char *)arg, O_WRONLY);
    _exit(fd >= 0 && write(fd, "1", 1) == 1 ? 0 : 1);
}

/* A server whose reply is read from its own mapping of a file on a second
 * mount, whose server is stopped: the copy waits for that page. An abort of
 * the first connection meanwhile completes at once (the read-ahead request
 * being copied is not held while its source faults in), and once the
 * page comes the reply is refused. */
static void abort_while_reply_faults(void)
{
    int fa, fb, ready[2];
    mkdir("/tmp/fu10a", 0755);
    mkdir("/tmp/fu10b", 0755);
    int ok = pipe(ready) == 0 && mount_fuse("/tmp/fu10b", "", &fb) == 0;
    pid_t sb = fork();
    if (sb == 0) {
        fs_init(&srv, fb);
        long long id = fs_new(&srv, 1, "src", S_IFREG | 0644);
        if (id < 0 || fs_setsize(&srv.node[id], 8192))
            _exit(2);
        while (fs_serve_one(&srv))
            ;
        _exit(0);
    }
    close(fb);
    ok &= mount_fuse("/tmp/fu10a", "", &fa) == 0;
    pid_t sa = fork();
    if (sa == 0) {
        int src = open("/tmp/fu10b/src", O_RDONLY);
        const char *m = (const char *)mmap(0, 8192, PROT_READ, MAP_PRIVATE, src, 0);
        if (src < 0 || m == MAP_FAILED)
            _exit(2);
        fs_init(&srv, fa);
        srv.init_flags |= INIT_ASYNC_READ;
        srv.read_src = m;
        long long id = fs_new(&srv, 1, "from-map", S_IFREG | 0644);
        if (id < 0 || fs_setsize(&srv.node[id], 8192))
            _exit(3);
        write(ready[1], "r", 1);
        while (fs_serve_one(&srv))
            ;
        _exit(errno == ENODEV ? 0 : 4);
    }
    close(fa);
    char c;
    struct stat64 st;
    char p[96];
    ok &= read(ready[0], &c, 1) == 1 && stat64("/tmp/fu10a", &st) == 0 && kill(sb, SIGSTOP) == 0;
    snprintf(p, sizeof(p), CTL "/%u/abort", (unsigned)st.st_dev);
    pid_t reader = fork();
    if (reader == 0)
        read_from_map(0);
    sleep_ms(200);
    pid_t ab = fork();
    if (ab == 0)
        write_abort(p);
    int wst = -1, done = 0;
    for (int i = 0; i < 100 && !done; i++) {
        if (waitpid(ab, &wst, WNOHANG) == ab)
            done = 1;
        else
            sleep_ms(20);
    }
    if (!done)
        tap_diag("the abort waited for the faulting copy");
    ok &= done && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    kill(sb, SIGCONT);
    if (!done)
        ok &= waitpid(ab, &wst, 0) == ab;
    ok &= wait4(sa, &wst, 0, 0) == sa && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    ok &= wait4(reader, &wst, 0, 0) == reader && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    ok &= umount2("/tmp/fu10a", 0) == 0 && umount2("/tmp/fu10b", 0) == 0;
    ok &= wait4(sb, &wst, 0, 0) == sb && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    TAP_OK(ok, "abort_while_a_reply_faults_in");
}

static void stat_child(void *arg)
{
    struct stat64 st;
    _exit(fails_with(stat64("/tmp/fu3/x", &st), EIO) ? 0 : 1);
}

static long raw_reply(int fd, unsigned len, int error, unsigned long long unique)
{
    unsigned char m[64];
    struct fuse_reply_header *h = (struct fuse_reply_header *)m;
    memset(m, 0, sizeof(m));
    h->length = len;
    h->error = error;
    h->unique = unique;
    return write(fd, m, len);
}

/* This program as the server, byte by byte: the INIT record it receives
 * and the replies the device refuses. */
static void raw_protocol(void)
{
    int fd;
    mkdir("/tmp/fu3", 0755);
    int ok = mount_fuse("/tmp/fu3", ",max_read=1", &fd) == 0;
    unsigned char m[8192];
    struct fuse_request_header *h = (struct fuse_request_header *)m;
    struct fuse_init_request *in = (struct fuse_init_request *)(h + 1);
    ok &= read(fd, m, sizeof(m)) == 56 && h->opcode == FUSE_OP_INIT && h->length == 56 && h->unique != 0 &&
          in->major == 7 && in->minor == 23 && in->flags == 0x3f7fb && in->max_readahead == 131072;
    unsigned long long init_unique = h->unique;
    ok &= fails_with(raw_reply(fd, 15, 0, init_unique), EINVAL) && fails_with(raw_reply(fd, 16, 1, init_unique), EINVAL) &&
          fails_with(raw_reply(fd, 16, -1000, init_unique), EINVAL) && fails_with(raw_reply(fd, 16, 0, 12345), ENOENT);
    /* A short INIT reply: the fields it leaves out keep the request's. */
    struct {
        struct fuse_reply_header h;
        unsigned major, minor;
    } r = {{24, 0, init_unique}, 7, 23};
    ok &= write(fd, &r, sizeof(r)) == sizeof(r) && fails_with(write(fd, &r, sizeof(r)), ENOENT);
    pid_t c = fork();
    if (c == 0)
        stat_child(0);
    /* The lookup: one byte too many is refused and the requester sees EIO. */
    ok &= read(fd, m, sizeof(m)) == 42 && h->opcode == FUSE_OP_LOOKUP && h->node_id == 1 && !memcmp(m + 40, "x", 2);
    unsigned long long u = h->unique;
    ok &= fails_with(raw_reply(fd, 16 + 129, 0, u), EINVAL);
    int st;
    ok &= wait4(c, &st, 0, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ok &= fails_with(raw_reply(fd, 16, -ENOENT, u), ENOENT);
    long n = read_all("/proc/mounts", (char *)m, sizeof(m) - 1);
    m[n > 0 ? n : 0] = 0;
    ok &= strstr((char *)m, "/tmp/fu3 fuse.memfs rw") && strstr((char *)m, "max_read=4096");
    close(fd);
    ok &= umount2("/tmp/fu3", 0) == 0;
    TAP_OK(ok, "raw_protocol_records_and_refusals");
}

/* The next request other than a forget; 0 unless it has the opcode and,
 * when given, the name as its first argument. */
static struct fuse_request_header *raw_expect(int fd, unsigned char *m, unsigned len, unsigned opcode,
                                              const char *name)
{
    struct fuse_request_header *h = (struct fuse_request_header *)m;
    for (;;) {
        long n = read(fd, m, len);
        if (n < (long)sizeof(*h))
            return 0;
        if (h->opcode == FUSE_OP_FORGET || h->opcode == FUSE_OP_BATCH_FORGET)
            continue;
        if (h->opcode != opcode || (name && strcmp((char *)(h + 1), name) != 0)) {
            tap_diag("request %u, expected %u %s", h->opcode, opcode, name ? name : "");
            return 0;
        }
        return h;
    }
}

static int raw_answer(int fd, struct fuse_request_header *h, int error, const void *rec, unsigned size)
{
    unsigned char m[256];
    struct fuse_reply_header *r = (struct fuse_reply_header *)m;
    if (!h || size > sizeof(m) - sizeof(*r))
        return 0;
    r->length = sizeof(*r) + size;
    r->error = error;
    r->unique = h->unique;
    memcpy(r + 1, rec, size);
    return write(fd, m, r->length) == (long)r->length;
}

static int raw_entry(int fd, struct fuse_request_header *h, unsigned long long nodeid, unsigned mode)
{
    struct fuse_entry_reply e;
    memset(&e, 0, sizeof(e));
    e.nodeid = nodeid;
    e.entry_valid = e.attr_valid = 100;
    e.attr.ino = nodeid;
    e.attr.mode = mode;
    e.attr.nlink = 1;
    return raw_answer(fd, h, 0, &e, sizeof(e));
}

static void name_space_child(void *arg)
{
    struct stat64 st;
    char d[512];
    int bad = 0;
    /* Only the server holds the device: closing it must end the mount. */
    close((int)(long)arg);
    /* The server answers mkdir with a regular file. */
    bad |= !fails_with(mkdir("/tmp/fu11/d", 0755), EIO);
    /* A server older than rename flags never sees such a rename. */
    bad |= !fails_with(syscall(__NR_renameat2, AT_FDCWD, "/tmp/fu11/a", AT_FDCWD, "/tmp/fu11/b", RENAME_EXCHANGE),
                       EINVAL) << 1;
    /* Node id 0 is a negative entry kept for its time; ENOENT keeps none. */
    bad |= !(fails_with(stat64("/tmp/fu11/z", &st), ENOENT) && fails_with(stat64("/tmp/fu11/z", &st), ENOENT)) << 2;
    bad |= !(fails_with(stat64("/tmp/fu11/y", &st), ENOENT) && fails_with(stat64("/tmp/fu11/y", &st), ENOENT)) << 3;
    /* A listing cut short in its last entry ends there; a name of length 0
     * fails the read. */
    int fd = open("/tmp/fu11", O_RDONLY | O_DIRECTORY);
    long n = fd >= 0 ? getdents64(fd, d, sizeof(d)) : -1;
    struct dirent64 *e = (struct dirent64 *)d;
    bad |= !(n > 0 && e->d_reclen == n && !strcmp(e->d_name, "ok")) << 4;
    bad |= !fails_with(getdents64(fd, d, sizeof(d)), EIO) << 5;
    close(fd);
    _exit(bad);
}

/* This program as a server of minor 22 giving replies the name space must
 * refuse or cache as told. */
static void raw_name_space(void)
{
    int fd = -1;
    unsigned char m[8192];
    mkdir("/tmp/fu11", 0755);
    int ok = mount_fuse("/tmp/fu11", "", &fd) == 0;
    struct fuse_init_reply init;
    memset(&init, 0, sizeof(init));
    init.major = 7;
    init.minor = 22;
    init.max_write = 65536;
    ok = ok && raw_answer(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_INIT, 0), 0, &init, sizeof(init));
    pid_t c = ok ? fork() : -1;
    if (c == 0)
        name_space_child((void *)(long)fd);
    ok = ok && raw_answer(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_LOOKUP, "d"), -ENOENT, 0, 0);
    ok = ok && raw_entry(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_MKDIR, 0), 5, S_IFREG | 0644);
    ok = ok && raw_entry(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_LOOKUP, "a"), 6, S_IFREG | 0644);
    ok = ok && raw_entry(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_LOOKUP, "b"), 7, S_IFREG | 0644);
    ok = ok && raw_entry(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_LOOKUP, "z"), 0, 0);
    for (int i = 0; i < 2; i++)
        ok = ok && raw_answer(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_LOOKUP, "y"), -ENOENT, 0, 0);
    struct fuse_open_reply o = {1, 0, 0};
    ok = ok && raw_answer(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_OPENDIR, 0), 0, &o, sizeof(o));
    unsigned char list[64];
    memset(list, 0, sizeof(list));
    struct fuse_dirent *de = (struct fuse_dirent *)list;
    de->ino = 9;
    de->off = 1;
    de->namelen = 2;
    de->type = 8;
    memcpy(de->name, "ok", 2);
    de = (struct fuse_dirent *)(list + 32);
    de->ino = 10;
    de->off = 2;
    de->namelen = 5;
    memcpy(de->name, "cut", 3);
    ok = ok && raw_answer(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_READDIR, 0), 0, list, 60);
    memset(list, 0, 24);
    ok = ok && raw_answer(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_READDIR, 0), 0, list, 24);
    ok = ok && raw_answer(fd, raw_expect(fd, m, sizeof(m), FUSE_OP_RELEASEDIR, 0), 0, 0, 0);
    int st = 0, served = ok;
    /* A server that stopped early lets the requests waiting fail. */
    if (!served)
        close(fd);
    ok &= c > 0 && wait4(c, &st, 0, 0) == c && WIFEXITED(st);
    if (WIFEXITED(st) && WEXITSTATUS(st))
        tap_diag("name space checks failed: %#x", WEXITSTATUS(st));
    ok &= WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (served)
        close(fd);
    ok &= umount2("/tmp/fu11", 0) == 0;
    TAP_OK(ok, "raw_name_space_refusals_and_negative_entries");
}

/* The watch information of a FUSE file names it by the file system's own
 * handle: node id halves and generation. */
static void file_handles(void)
{
    close(open(MNT "/h1", O_CREAT | O_WRONLY, 0644));
    long long id = ask('n', 0, "h1");
    int in = syscall(__NR_inotify_init1, 0);
    int wd = syscall(__NR_inotify_add_watch, in, MNT "/h1", 0x2);
    char info[64], text[512], want[128];
    snprintf(info, sizeof(info), "/proc/self/fdinfo/%d", in);
    long n = read_all(info, text, sizeof(text) - 1);
    text[n > 0 ? n : 0] = 0;
    snprintf(want, sizeof(want), "fhandle-bytes:c fhandle-type:81 f_handle:00000000%02x%02x%02x%02x01000000",
             (unsigned)(id & 0xff), (unsigned)((id >> 8) & 0xff), (unsigned)((id >> 16) & 0xff),
             (unsigned)((id >> 24) & 0xff));
    int ok = id > 1 && in >= 0 && wd >= 0 && strstr(text, want) != 0;
    if (!ok)
        tap_diag("%s", text);
    close(in);
    ok &= unlink(MNT "/h1") == 0;
    TAP_OK(ok, "file_handle_of_a_watched_file");
}

/* A second server that takes every request out and puts every reply in
 * by splicing through a pipe: the write's data pages reach it by
 * reference, the read's reply pages are filled from the pipe. */
static void spliced_server(void)
{
    int fd;
    mkdir("/tmp/fu4", 0755);
    int ok = mount_fuse("/tmp/fu4", "", &fd) == 0;
    pid_t sp = fork();
    if (sp == 0) {
        fs_init(&srv, fd);
        if (pipe(srv.splice_fd) || fcntl(srv.splice_fd[0], F_SETPIPE_SZ, 256 * 1024) < 0)
            _exit(2);
        srv.use_splice = 1;
        while (fs_serve_one(&srv))
            ;
        _exit(errno == ENODEV ? 0 : 1);
    }
    close(fd);
    static char pat[9000], got[9000];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = i * 13 + 1;
    int f = open("/tmp/fu4/direct-sp", O_CREAT | O_RDWR, 0644);
    ok &= f >= 0 && write(f, pat, sizeof(pat)) == sizeof(pat) && pread64(f, got, sizeof(got), 0) == sizeof(got) &&
          !memcmp(got, pat, sizeof(pat));
    close(f);
    struct stat64 st;
    ok &= stat64("/tmp/fu4/direct-sp", &st) == 0 && st.st_size == sizeof(pat) && unlink("/tmp/fu4/direct-sp") == 0;
    ok &= umount2("/tmp/fu4", 0) == 0;
    int wst;
    ok &= wait4(sp, &wst, 0, 0) == sp && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    TAP_OK(ok, "server_splices_requests_and_replies");
}

/* A server that lists directories with their entries: the names come
 * with their attributes, so looking one up afterwards asks nothing. */
static void listing_with_entries(void)
{
    int fd;
    mkdir("/tmp/fu8", 0755);
    int ok = mount_fuse("/tmp/fu8", "", &fd) == 0;
    pid_t sp = fork();
    if (sp == 0) {
        fs_init(&srv, fd);
        srv.init_flags |= INIT_DO_READDIRPLUS;
        long long c = fs_new(&srv, 1, "pre", S_IFREG | 0644);
        if (c < 0 || fs_setsize(&srv.node[c], 5))
            _exit(2);
        while (fs_serve_one(&srv))
            ;
        int code = errno == ENODEV ? 0 : 1;
        if (!srv.opcode_seen[FUSE_OP_READDIRPLUS] || srv.opcode_seen[FUSE_OP_READDIR])
            code = 3;
        if (srv.opcode_seen[FUSE_OP_LOOKUP])
            code = 4;
        _exit(code);
    }
    close(fd);
    int dfd = open("/tmp/fu8", O_RDONLY | O_DIRECTORY);
    char buf[512];
    long n = dfd >= 0 ? getdents64(dfd, buf, sizeof(buf)) : -1;
    int seen = 0;
    for (long o = 0; o < n;) {
        struct dirent64 *d = (struct dirent64 *)(buf + o);
        if (!strcmp(d->d_name, "pre") && d->d_type == DT_REG)
            seen = 1;
        o += d->d_reclen;
    }
    close(dfd);
    struct stat64 st;
    ok &= seen && stat64("/tmp/fu8/pre", &st) == 0 && st.st_size == 5 && S_ISREG(st.st_mode);
    ok &= umount2("/tmp/fu8", 0) == 0;
    int wst;
    ok &= wait4(sp, &wst, 0, 0) == sp && WIFEXITED(wst);
    if (WEXITSTATUS(wst))
        tap_diag("listing server exit %d", WEXITSTATUS(wst));
    ok &= WEXITSTATUS(wst) == 0;
    TAP_OK(ok, "listing_with_entries");
}

/* A mount on a block device: block numbers are mapped by the server,
 * and a server that cannot map is not asked again. */
static void block_mapping(void)
{
    mkdir("/tmp/fu7", 0755);
    mkdir("/tmp/fbdev", 0755);
    int ok = mount("devtmpfs", "/tmp/fbdev", "devtmpfs", 0, 0) == 0;
    static char zero[65536];
    int img = open("/tmp/fb.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ok &= img >= 0 && write(img, zero, sizeof(zero)) == sizeof(zero);
    int lfd = open("/tmp/fbdev/loop0", O_RDWR);
    ok &= lfd >= 0 && ioctl(lfd, LOOP_SET_FD, img) == 0;
    int fd = open(DEVNODE, O_RDWR);
    char opts[160];
    snprintf(opts, sizeof(opts), "fd=%d,rootmode=40000,user_id=0,group_id=0,blksize=4096", fd);
    ok &= fd >= 0 && mount("/tmp/fbdev/loop0", "/tmp/fu7", "fuseblk", 0, opts) == 0;
    pid_t sp = fork();
    if (sp == 0) {
        fs_init(&srv, fd);
        while (fs_serve_one(&srv))
            ;
        _exit(errno == ENODEV ? 0 : 1);
    }
    close(fd);
    int f = open("/tmp/fu7/mapped", O_CREAT | O_RDWR, 0644);
    int b = 3;
    ok &= f >= 0 && ioctl(f, FIBMAP, &b) == 0 && b == 13;
    b = 1000;
    ok &= ioctl(f, FIBMAP, &b) == 0 && b == 0;
    b = 3;
    ok &= ioctl(f, FIBMAP, &b) == 0 && b == 0;
    close(f);
    ok &= umount2("/tmp/fu7", 0) == 0;
    int wst;
    ok &= wait4(sp, &wst, 0, 0) == sp && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    ok &= ioctl(lfd, LOOP_CLR_FD, 0) == 0;
    close(lfd);
    close(img);
    umount2("/tmp/fbdev", 0);
    TAP_OK(ok, "fuseblk_block_mapping");
}

/* A server replying to cached reads with SPLICE_F_MOVE: its whole pipe
 * pages become the file's cached pages, the short tail is copied. The data
 * must read back the same through read, a mapping and a second read. */
static void moved_reply_pages(void)
{
    int fd;
    mkdir("/tmp/fu6", 0755);
    int ok = mount_fuse("/tmp/fu6", "", &fd) == 0;
    pid_t sp = fork();
    if (sp == 0) {
        fs_init(&srv, fd);
        if (pipe2(srv.splice_fd, O_DIRECT) || fcntl(srv.splice_fd[0], F_SETPIPE_SZ, 256 * 1024) < 0)
            _exit(2);
        srv.use_splice = srv.splice_move = 1;
        while (fs_serve_one(&srv))
            ;
        _exit(errno == ENODEV ? 0 : 1);
    }
    close(fd);
    enum { SIZE = 3 * 4096 + 100 };
    static char pat[SIZE], got[SIZE];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = i * 7 + (i >> 12) + 3;
    /* Written around the cache, then opened cached by its new name, so the
     * read below asks the server for every page. */
    int f = open("/tmp/fu6/direct-mv", O_CREAT | O_RDWR, 0644);
    ok &= f >= 0 && write(f, pat, sizeof(pat)) == sizeof(pat);
    close(f);
    ok &= rename("/tmp/fu6/direct-mv", "/tmp/fu6/mv") == 0;
    f = open("/tmp/fu6/mv", O_RDONLY);
    ok &= f >= 0 && pread64(f, got, sizeof(got), 0) == sizeof(got) && !memcmp(got, pat, sizeof(pat));
    char *m = (char *)mmap(0, sizeof(pat), PROT_READ, MAP_SHARED, f, 0);
    ok &= m != MAP_FAILED && !memcmp(m, pat, sizeof(pat));
    if (m != MAP_FAILED)
        munmap(m, sizeof(pat));
    memset(got, 0, sizeof(got));
    ok &= pread64(f, got, sizeof(got), 0) == sizeof(got) && !memcmp(got, pat, sizeof(pat));
    close(f);
    ok &= unlink("/tmp/fu6/mv") == 0 && umount2("/tmp/fu6", 0) == 0;
    int wst;
    ok &= wait4(sp, &wst, 0, 0) == sp && WIFEXITED(wst) && WEXITSTATUS(wst) == 0;
    TAP_OK(ok, "server_moves_reply_pages");
}

static void stat_fails_child(void *arg)
{
    struct stat64 st;
    _exit(fails_with(stat64("/tmp/fu5/x", &st), (int)(long)arg) ? 0 : 1);
}

/* Splicing refused: a device no mount adopted, a pipe holding less than
 * asked, a pipe without free slots (the request fails with EIO) and a pipe
 * nobody reads. */
static void splice_refusals(void)
{
    int p[2];
    int ok = pipe(p) == 0 && write(p[1], "xy", 2) == 2;
    int raw = open(DEVNODE, O_RDWR);
    ok &= fails_with(splice(raw, 0, p[1], 0, 100, 0), EPERM) && fails_with(splice(p[0], 0, raw, 0, 2, 0), EPERM);
    close(raw);
    close(p[0]);
    close(p[1]);
    int fd;
    mkdir("/tmp/fu5", 0755);
    ok &= mount_fuse("/tmp/fu5", "", &fd) == 0;
    unsigned char m[8192];
    struct fuse_request_header *h = (struct fuse_request_header *)m;
    ok &= read(fd, m, sizeof(m)) == 56 && h->opcode == FUSE_OP_INIT;
    struct {
        struct fuse_reply_header h;
        unsigned major, minor;
    } r = {{24, 0, h->unique}, 7, 23};
    ok &= pipe(p) == 0 && write(p[1], &r, sizeof(r)) == sizeof(r);
    ok &= fails_with(splice(p[0], 0, fd, 0, sizeof(r) + 1, 0), EINVAL) && splice(p[0], 0, fd, 0, sizeof(r), 0) == sizeof(r);
    /* One slot, already holding a byte. */
    ok &= fcntl(p[0], F_SETPIPE_SZ, 4096) >= 0 && write(p[1], "z", 1) == 1;
    pid_t c = fork();
    if (c == 0) {
        close(fd); /* the device must close with the parent's copy */
        stat_fails_child((void *)EIO);
    }
    ok &= fails_with(splice(fd, 0, p[1], 0, sizeof(m), 0), EIO);
    int st;
    ok &= wait4(c, &st, 0, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ok &= read(p[0], m, 1) == 1;
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    c = fork();
    if (c == 0) {
        close(fd); /* the device must close with the parent's copy */
        stat_fails_child((void *)ECONNABORTED);
    }
    ok &= fails_with(splice(fd, 0, p[1], 0, sizeof(m), 0), EPIPE);
    signal(SIGPIPE, SIG_DFL);
    close(p[1]);
    close(fd);
    ok &= wait4(c, &st, 0, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    ok &= umount2("/tmp/fu5", 0) == 0;
    TAP_OK(ok, "splice_refusals");
}

/* ---- a second server that takes the write-back cache ---- */

#define WB "/tmp/fuwb"
static int main_cmd[2], main_ans[2];
static pid_t wb_pid;

/* What the write-back server checks of its tree when the mount goes: the
 * files the unmount test left dirty hold all their data. */
static int wb_exit_check(struct fs_state *s)
{
    static char want[8192];
    static const struct {
        const char *name;
        unsigned seed, size;
    } files[] = {{"late", 7, 6000}, {"mlate", 8, 8192}};
    for (unsigned f = 0; f < 2; f++) {
        for (unsigned i = 0; i < files[f].size; i++)
            want[i] = pat_byte(i, files[f].seed);
        long long id = fs_find(s, 1, files[f].name);
        if (id < 0)
            return 5 + 2 * f;
        if (content_id(s->node[id].data, s->node[id].size) != content_id(want, files[f].size))
            return 6 + 2 * f;
    }
    return 0;
}

/* Mounts WB with a server accepting the write-back cache and asynchronous
 * direct I/O; ask() talks to it until stop_wb_server(). */
static int start_wb_server(void)
{
    int fd;
    memcpy(main_cmd, cmd_pipe, sizeof(cmd_pipe));
    memcpy(main_ans, ans_pipe, sizeof(ans_pipe));
    mkdir(WB, 0755);
    if (pipe(cmd_pipe) || pipe(ans_pipe) || mount_fuse(WB, "", &fd))
        return 0;
    loop_flags = INIT_WRITEBACK_CACHE | INIT_ASYNC_DIO;
    loop_exit = wb_exit_check;
    wb_pid = fork();
    if (wb_pid == 0) {
        close(cmd_pipe[1]);
        close(ans_pipe[0]);
        server_loop(fd);
    }
    loop_flags = 0;
    loop_exit = 0;
    close(fd);
    close(cmd_pipe[0]);
    close(ans_pipe[1]);
    return wb_pid > 0;
}

static int stop_wb_server(void)
{
    int st;
    int ok = wait4(wb_pid, &st, 0, 0) == wb_pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    if (!ok)
        tap_diag("write-back server status %x", st);
    close(cmd_pipe[1]);
    close(ans_pipe[0]);
    memcpy(cmd_pipe, main_cmd, sizeof(cmd_pipe));
    memcpy(ans_pipe, main_ans, sizeof(ans_pipe));
    return ok;
}

/* The kernel keeps size and data; the server gets them on fsync or
 * close. A partial write into the server's data reads the page first, a
 * write past the end leaves zeros, an append goes to the kernel's size,
 * and dirty pages cut off by a truncation never reach the server. */
static void writeback_writes(void)
{
    static char pat[20007], got[10000];
    for (unsigned i = 0; i < 10000; i++)
        pat[i] = pat_byte(i, 1);
    long long w0 = ask('o', FUSE_OP_WRITE, 0);
    int fd = open(WB "/wb1", O_CREAT | O_RDWR, 0644);
    struct stat64 st;
    int ok = fd >= 0 && write(fd, pat, 10000) == 10000 && fstat64(fd, &st) == 0 && st.st_size == 10000;
    ok &= ask('o', FUSE_OP_WRITE, 0) == w0 && ask('h', 0, "wb1") == content_id(pat, 0);
    ok &= pread64(fd, got, sizeof(got), 0) == 10000 && !memcmp(got, pat, 10000);
    ok &= fsync(fd) == 0 && ask('h', 0, "wb1") == content_id(pat, 10000) && ask('C', 0, 0) > 0;
    memcpy(pat + 5000, "changed", 7);
    ok &= pwrite64(fd, "changed", 7, 5000) == 7 && ask('h', 0, "wb1") != content_id(pat, 10000);
    ok &= close(fd) == 0 && ask('h', 0, "wb1") == content_id(pat, 10000);
    if (!ok)
        tap_diag("new file: %lld WRITEs", ask('o', FUSE_OP_WRITE, 0) - w0);

    for (unsigned i = 0; i < 9000; i++)
        pat[i] = pat_byte(i, 3);
    memset(pat + 9000, 0, sizeof(pat) - 9000);
    memcpy(pat + 4100, "xyz", 3);
    memcpy(pat + 20000, "end", 3);
    memcpy(pat + 20003, "tail", 4);
    ok &= ask('w', 9000, "wb2") > 0;
    fd = open(WB "/wb2", O_RDWR);
    ok &= fd >= 0 && pwrite64(fd, "xyz", 3, 4100) == 3 && pwrite64(fd, "end", 3, 20000) == 3;
    int afd = open(WB "/wb2", O_WRONLY | O_APPEND);
    ok &= afd >= 0 && write(afd, "tail", 4) == 4 && close(afd) == 0;
    ok &= ask('h', 0, "wb2") == content_id(pat, 20007);
    ok &= pwrite64(fd, "zz", 2, 12000) == 2 && ftruncate64(fd, 5000) == 0 && fsync(fd) == 0;
    ok &= fstat64(fd, &st) == 0 && st.st_size == 5000 && ask('h', 0, "wb2") == content_id(pat, 5000);
    close(fd);
    TAP_OK(ok, "writeback_cache_writes_on_fsync_and_close");
}

static long aio_call(long nr, long a, long b, long c, long d)
{
    return syscall(nr, a, b, c, d, 0);
}

/* One asynchronous transfer of len bytes at off, waited for: its result. */
static long aio_one(aio_context_t ctx, int op, int fd, void *p, unsigned len, long long off)
{
    struct iocb cb;
    struct iocb *v = &cb;
    struct io_event ev;
    memset(&cb, 0, sizeof(cb));
    cb.aio_lio_opcode = op;
    cb.aio_fildes = fd;
    cb.aio_buf = (unsigned long)p;
    cb.aio_nbytes = len;
    cb.aio_offset = off;
    if (aio_call(__NR_io_submit, ctx, 1, (long)&v, 0) != 1 ||
        aio_call(__NR_io_getevents, ctx, 1, 1, (long)&ev) != 1)
        return -99999;
    return (long)ev.res;
}

/* O_DIRECT goes around the cache both ways, also for asynchronous
 * callers (an extending write among them); a direct write that fails
 * while extending the file gives the server its old size back. */
static void writeback_direct(void)
{
    static char pat[12288], got[12288];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = pat_byte(i, 9);
    long long c0 = ask('C', 0, 0);
    int fd = open(WB "/odirect", O_CREAT | O_RDWR | O_DIRECT, 0644);
    int ok = fd >= 0 && pwrite64(fd, pat, 8192, 0) == 8192 && ask('h', 0, "odirect") == content_id(pat, 8192);
    ok &= pread64(fd, got, 8192, 0) == 8192 && !memcmp(got, pat, 8192) && pread64(fd, got, 100, 8150) == 42;
    aio_context_t ctx = 0;
    ok &= aio_call(__NR_io_setup, 4, (long)&ctx, 0, 0) == 0;
    memset(got, 0, sizeof(got));
    ok &= aio_one(ctx, IOCB_CMD_PREAD, fd, got, 8192, 0) == 8192 && !memcmp(got, pat, 8192);
    ok &= aio_one(ctx, IOCB_CMD_PWRITE, fd, pat + 8192, 4096, 8192) == 4096 &&
          ask('h', 0, "odirect") == content_id(pat, 12288);
    for (unsigned i = 0; i < 4096; i++)
        pat[i] = pat_byte(i, 10);
    ok &= aio_one(ctx, IOCB_CMD_PWRITE, fd, pat, 4096, 0) == 4096 && ask('h', 0, "odirect") == content_id(pat, 12288);
    ok &= aio_one(ctx, IOCB_CMD_PREAD, fd, got, sizeof(got), 4000) == 12288 - 4000 && !memcmp(got, pat + 4000, 12288 - 4000);
    aio_call(__NR_io_destroy, ctx, 0, 0, 0);
    ok &= ask('C', 0, 0) == c0;
    close(fd);
    long long s0 = ask('o', FUSE_OP_SETATTR, 0);
    struct stat64 st;
    fd = open(WB "/enospc", O_CREAT | O_RDWR | O_DIRECT, 0644);
    ok &= fd >= 0 && fails_with(pwrite64(fd, pat, 4096, 0), ENOSPC) && fstat64(fd, &st) == 0 && st.st_size == 0;
    ok &= ask('o', FUSE_OP_SETATTR, 0) > s0;
    close(fd);
    TAP_OK(ok, "writeback_mount_direct_io");

    /* Appending direct writes, one buffer or a vector, land at the end. */
    fd = open(WB "/odirect", O_RDWR | O_APPEND | O_DIRECT);
    struct iovec iov[2] = {{"cd", 2}, {"ef", 2}};
    ok = fd >= 0 && write(fd, "ab", 2) == 2 && writev(fd, iov, 2) == 4;
    ok &= fd >= 0 && fstat64(fd, &st) == 0 && st.st_size == 12288 + 6;
    memset(got, 0, 8);
    ok &= fd >= 0 && pread64(fd, got, 8, 12288) == 6 && !memcmp(got, "abcdef", 6);
    if (fd >= 0)
        close(fd);
    TAP_OK(ok, "writeback_mount_direct_append");
}

/* Pages dirtied through a shared mapping reach the server by the time
 * the file is closed; a write-back the server refuses is reported once. */
static void writeback_mapped_and_errors(void)
{
    static char pat[8192];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = pat_byte(i, 5);
    int fd = open(WB "/wb3", O_CREAT | O_RDWR, 0644);
    int ok = fd >= 0 && ftruncate64(fd, sizeof(pat)) == 0;
    char *m = (char *)mmap(0, sizeof(pat), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ok &= m != MAP_FAILED;
    if (m != MAP_FAILED) {
        memcpy(m, pat, sizeof(pat));
        munmap(m, sizeof(pat));
    }
    ok &= close(fd) == 0 && ask('h', 0, "wb3") == content_id(pat, sizeof(pat));
    fd = open(WB "/enospc", O_RDWR);
    ok &= fd >= 0 && write(fd, pat, 100) == 100 && fails_with(fsync(fd), ENOSPC) && fsync(fd) == 0;
    ok &= write(fd, pat, 100) == 100 && fails_with(close(fd), ENOSPC);
    TAP_OK(ok, "writeback_of_mappings_and_errors");
}

/* The mount goes with dirty data about: a file written and still open
 * when the mount was detached, and a mapping dirtied after its file was
 * closed, unmapped last, whose write-back is still on its way as the
 * super block goes. The server checks both files as it ends. */
static void writeback_unmount(void)
{
    static char pat[6000], mpat[8192];
    for (unsigned i = 0; i < sizeof(pat); i++)
        pat[i] = pat_byte(i, 7);
    for (unsigned i = 0; i < sizeof(mpat); i++)
        mpat[i] = pat_byte(i, 8);
    int fd = open(WB "/late", O_CREAT | O_WRONLY, 0644);
    int ok = fd >= 0 && write(fd, pat, sizeof(pat)) == sizeof(pat) && ask('h', 0, "late") == content_id(pat, 0);
    int mfd = open(WB "/mlate", O_CREAT | O_RDWR, 0644);
    ok &= mfd >= 0 && ftruncate64(mfd, sizeof(mpat)) == 0;
    char *m = (char *)mmap(0, sizeof(mpat), PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    ok &= m != MAP_FAILED && close(mfd) == 0;
    ok &= umount2(WB, MNT_DETACH) == 0 && close(fd) == 0;
    if (m != MAP_FAILED) {
        memcpy(m, mpat, sizeof(mpat));
        munmap(m, sizeof(mpat));
    }
    ok &= stop_wb_server();
    TAP_OK(ok, "writeback_unmount_writes_back");
}

int main(void)
{
    tap_plan("fuse", 42);
    mkdir(MNT, 0755);
    unlink(DEVNODE);
    int ok = mknod(DEVNODE, S_IFCHR | 0600, uapi_new_encode_dev(10, 229)) == 0;
    TAP_OK(ok, "device_node");
    mount_options();
    TAP_OK(start_server(), "mount_and_start_server");
    mounted();
    files();
    file_handles();
    xattrs();
    locks();
    mapped();
    direct_io();
    ioctls();
    polls();
    notices();
    interrupts();
    forgets();
    readahead();
    control_files();
    server_dies();
    abort_switch();
    abort_while_reply_faults();
    raw_protocol();
    raw_name_space();
    block_mapping();
    listing_with_entries();
    spliced_server();
    moved_reply_pages();
    splice_refusals();
    TAP_OK(start_wb_server(), "mount_with_writeback_cache");
    writeback_writes();
    writeback_direct();
    writeback_mapped_and_errors();
    writeback_unmount();
    return tap_done();
}
