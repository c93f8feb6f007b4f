/* The automounter: a small daemon of ours (a child process in its own
 * process group) answers the kernel's packets by mounting a ramfs on
 * demand and unmounting it when asked to expire, on an indirect and a
 * direct mount; this program walks into the mounts, checks the packets
 * the daemon logged, and drives the root ioctls and /dev/autofs. */
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/auto_fs.h>
#include <unistd.h>

#include "util.h"

#define IND "/tmp/am"
#define DIR_ "/tmp/ad"
#define CTLDEV "/tmp/autofs-ctl"
/* The key "multi" of the indirect mount is a multi-mount: its tree holds
 * an offset trigger one level down, served by the same daemon. */
#define MULTI IND "/multi"
#define OFF MULTI "/off"

/* What the daemon saw, sent to this program before it answers. */
struct log_entry {
    int type;
    int version;
    unsigned token;
    unsigned pid;
    unsigned uid;
    unsigned dev;
    int len;
    int size;
    char name[64];
};

struct daemon {
    pid_t pid;
    int log; /* read end of the daemon's log */
    int sync; /* one byte from the daemon once it is serving */
    const char *base;
};

static struct daemon ind, dir;

static int mkdir_p(const char *path)
{
    return mkdir(path, 0755) == 0 || errno == EEXIST ? 0 : -1;
}

static int is_mounted_ramfs(const char *path)
{
    struct statfs64 sf;
    return statfs64(path, &sf) == 0 && sf.f_type == 0x858458f6;
}

static int dev_cmd(int index, struct autofs_dev_param *p)
{
    int fd = open(CTLDEV, O_RDONLY);
    int r = ioctl(fd, AUTOFS_DEV_IOCTL_CMD(index), p);
    int err = r < 0 ? -errno : r;
    close(fd);
    return err;
}

static struct autofs_dev_param *dev_param(const char *path, int ioctlfd)
{
    static union {
        struct autofs_dev_param p;
        char raw[256];
    } u;
    memset(&u, 0, sizeof(u));
    u.p.ver_major = 1;
    u.p.ver_minor = 0;
    u.p.size = sizeof(u.p) + (path ? strlen(path) + 1 : 0);
    u.p.ioctlfd = ioctlfd;
    if (path)
        strcpy(u.p.path, path);
    return &u.p;
}

/* Answers through a descriptor of the mount's root opened by the control
 * device: one held open all the time would keep a direct mount busy. */
static void answer(const char *base, unsigned dev, unsigned token, int ok)
{
    struct autofs_dev_param *p = dev_param(base, -1);
    p->arg.openmount.devid = dev;
    if (dev_cmd(AUTOFS_DEV_IOCTL_OPENMOUNT_CMD, p))
        return;
    int fd = p->ioctlfd;
    ioctl(fd, ok ? AUTOFS_IOC_READY : AUTOFS_IOC_FAIL, token);
    close(fd);
}

/* The daemon: mounts the autofs itself (so its process group is the
 * mount's), then serves packets until the pipe ends. */
static void daemon_main(const char *base, const char *opts, int logfd, int syncfd)
{
    int p[2];
    setpgid(0, 0);
    if (pipe(p))
        _exit(1);
    char o[128];
    snprintf(o, sizeof(o), "fd=%d,pgrp=%d,%s", p[1], getpid(), opts);
    if (mount("automount", base, "autofs", 0, o))
        _exit(2);
    /* Kept to give the offset mounts of a multi-mount the same pipe. */
    int wfd = dup(p[1]);
    close(p[1]);
    write(syncfd, "y", 1);
    int is_direct = !strcmp(opts, "direct");
    for (;;) {
        union {
            struct autofs_pkt_hdr hdr;
            struct autofs_pkt_v4 v4;
            struct autofs_pkt_v5 v5;
            char raw[512];
        } pkt;
        memset(&pkt, 0, sizeof(pkt));
        long n = read(p[0], &pkt, sizeof(pkt));
        if (n <= 0)
            _exit(0);
        struct log_entry e;
        memset(&e, 0, sizeof(e));
        e.type = pkt.hdr.type;
        e.version = pkt.hdr.proto_version;
        e.size = n;
        const char *name;
        unsigned token;
        if (e.type == AUTOFS_PTYPE_MISSING || e.type == AUTOFS_PTYPE_EXPIRE_MULTI) {
            token = pkt.v4.wait_queue_token;
            e.len = pkt.v4.len;
            name = pkt.v4.name;
        } else {
            token = pkt.v5.wait_queue_token;
            e.len = pkt.v5.len;
            e.pid = pkt.v5.pid;
            e.uid = pkt.v5.uid;
            e.dev = pkt.v5.dev;
            name = pkt.v5.name;
        }
        e.token = token;
        strncpy(e.name, name, sizeof(e.name) - 1);
        write(logfd, &e, sizeof(e));

        /* A trigger request reaching the indirect daemon comes from the
         * multi-mount's offset. */
        int direct = is_direct;
        const char *root = base;
        if (!is_direct && (e.type == AUTOFS_PTYPE_MISSING_DIRECT || e.type == AUTOFS_PTYPE_EXPIRE_DIRECT)) {
            direct = 1;
            root = OFF;
        }
        char path[128];
        if (direct)
            snprintf(path, sizeof(path), "%s", root);
        else
            snprintf(path, sizeof(path), "%s/%s", base, name);
        switch (e.type) {
        case AUTOFS_PTYPE_MISSING:
        case AUTOFS_PTYPE_MISSING_INDIRECT:
        case AUTOFS_PTYPE_MISSING_DIRECT:
            if (!strncmp(name, "hang", 4))
                break;
            if (!strncmp(name, "bad", 3)) {
                answer(root, e.dev, token, 0);
                break;
            }
            if (!strncmp(name, "slow", 4))
                sleep_ms(50);
            if (!strncmp(name, "link", 4)) {
                answer(root, e.dev, token, symlink("/tmp", path) == 0);
                break;
            }
            if (!direct && !strcmp(name, "multi")) {
                /* The multi-mount's tree: the offset trigger on its own. */
                char o[64];
                snprintf(o, sizeof(o), "fd=%d,pgrp=%d,offset", wfd, getpid());
                int r = mkdir(path, 0555) || mkdir(OFF, 0555) || mount("automount", OFF, "autofs", 0, o);
                answer(root, e.dev, token, r == 0);
                break;
            }
            if (!strncmp(name, "deep", 4)) {
                /* A key whose mount sits one level down in its own tree. */
                char sub[160];
                snprintf(sub, sizeof(sub), "%s/sub", path);
                int r = mkdir(path, 0555) || mkdir(sub, 0555) || mount("none", sub, "ramfs", 0, 0);
                answer(root, e.dev, token, r == 0);
                break;
            }
            if (!direct && mkdir(path, 0555)) {
                tap_diag("daemon: mkdir %s: %d", path, errno);
                answer(root, e.dev, token, 0);
            } else {
                int r = mount("none", path, "ramfs", 0, 0);
                if (r)
                    tap_diag("daemon: mount %s: %d", path, errno);
                answer(root, e.dev, token, r == 0);
            }
            break;
        case AUTOFS_PTYPE_EXPIRE_MULTI:
        case AUTOFS_PTYPE_EXPIRE_INDIRECT:
        case AUTOFS_PTYPE_EXPIRE_DIRECT: {
            int ok;
            if (direct && !is_mounted_ramfs(root)) {
                /* Nothing of ours is mounted there: declined. */
                answer(root, e.dev, token, 0);
                break;
            } else if (!direct && !strcmp(name, "multi")) {
                /* Whatever sits on the offset, the offset, then the tree. */
                if (is_mounted_ramfs(OFF))
                    umount2(OFF, 0);
                ok = umount2(OFF, 0) == 0 && rmdir(OFF) == 0 && rmdir(path) == 0;
            } else if (!direct && !strncmp(name, "link", 4)) {
                ok = unlink(path) == 0;
            } else {
                ok = umount2(path, 0) == 0;
                if (ok && !direct)
                    ok = rmdir(path) == 0;
            }
            if (!ok)
                tap_diag("daemon: expire %s failed %d", path, errno);
            answer(root, e.dev, token, ok);
            break;
        }
        }
    }
}

static int start_daemon(struct daemon *d, const char *base, const char *opts)
{
    int logp[2], syncp[2];
    if (mkdir_p(base) || pipe(logp) || pipe(syncp))
        return 0;
    d->base = base;
    d->pid = fork();
    if (d->pid == 0) {
        close(logp[0]);
        close(syncp[0]);
        daemon_main(base, opts, logp[1], syncp[1]);
        _exit(0);
    }
    close(logp[1]);
    close(syncp[1]);
    d->log = logp[0];
    d->sync = syncp[0];
    char c;
    return d->pid > 0 && read(d->sync, &c, 1) == 1;
}

/* The next packet the daemon logged; 0 when none comes. */
static int next_packet(struct daemon *d, struct log_entry *e, int wait)
{
    struct pollfd pf = {d->log, POLLIN, 0};
    if (poll(&pf, 1, wait ? 2000 : 0) != 1)
        return 0;
    return read(d->log, e, sizeof(*e)) == sizeof(*e);
}

static void mount_options(void)
{
    static const struct {
        const char *opts;
        const char *what;
    } bad[] = {
        {"minproto=3,maxproto=5", "no fd"},
        {"fd=-1", "fd=-1"},
        {"fd=%d,uid=-1", "uid=-1"},
        {"fd=%d,bogus", "unknown word"},
        {"fd=%d,minproto=6", "minproto=6"},
        {"fd=%d,maxproto=2", "maxproto=2"},
        {"fd=%d,pgrp=99999", "no such group"},
    };
    int p[2];
    int ok = pipe(p) == 0 && mkdir_p("/tmp/ax") == 0;
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        char o[64];
        snprintf(o, sizeof(o), bad[i].opts, p[1]);
        if (!fails_with(mount("x", "/tmp/ax", "autofs", 0, o), EINVAL)) {
            tap_diag("mount accepted: %s", bad[i].what);
            ok = 0;
        }
    }
    ok &= fails_with(mount("x", "/tmp/ax", "autofs", 0, 0), EINVAL);
    /* The read end of a pipe, and a regular file. */
    char o[64];
    snprintf(o, sizeof(o), "fd=%d", p[0]);
    ok &= fails_with(mount("x", "/tmp/ax", "autofs", 0, o), EINVAL);
    int f = open("/tmp/ax-file", O_CREAT | O_RDWR, 0644);
    snprintf(o, sizeof(o), "fd=%d", f);
    ok &= fails_with(mount("x", "/tmp/ax", "autofs", 0, o), EINVAL);
    close(f);
    /* maxproto above what is known settles on 5. */
    snprintf(o, sizeof(o), "fd=%d,maxproto=6", p[1]);
    int v = 0, sv = 0;
    ok &= mount("x", "/tmp/ax", "autofs", 0, o) == 0;
    int fd = open("/tmp/ax", O_RDONLY);
    ok &= fd >= 0 && ioctl(fd, AUTOFS_IOC_PROTOVER, &v) == 0 && v == 5 &&
          ioctl(fd, AUTOFS_IOC_PROTOSUBVER, &sv) == 0 && sv == 2;
    close(fd);
    ok &= umount2("/tmp/ax", 0) == 0;
    close(p[0]);
    close(p[1]);
    tap_ok(ok, "mount_option_errors_and_version");
}

static void show_options(void)
{
    static char buf[8192];
    mkdir("/proc", 0555);
    if (read_file("/proc/mounts", buf, sizeof(buf)) <= 0)
        mount("proc", "/proc", "proc", 0, 0);
    read_file("/proc/mounts", buf, sizeof(buf));
    char *line = strstr(buf, IND " autofs");
    char tail[96];
    snprintf(tail, sizeof(tail), ",pgrp=%d,timeout=0,minproto=3,maxproto=5,indirect", ind.pid);
    int ok = line && strstr(line, tail) && !strstr(line, "uid=");
    if (!ok)
        tap_diag("%s", line ? line : "(no autofs line)");
    tap_ok(ok, "show_options");
}

/* The first walk into a key mounts it; the next walks do not ask again. */
static void indirect_mount(void)
{
    struct log_entry e;
    int fd = open(IND "/foo/file", O_CREAT | O_RDWR, 0644);
    int ok = fd >= 0 && write(fd, "abc", 3) == 3;
    close(fd);
    memset(&e, 0, sizeof(e));
    ok &= next_packet(&ind, &e, 1) && e.type == AUTOFS_PTYPE_MISSING_INDIRECT && e.version == 5 &&
          e.size == sizeof(struct autofs_pkt_v5) && !strcmp(e.name, "foo") && e.len == 3 &&
          e.pid == (unsigned)getpid() && e.uid == 0;
    ok &= is_mounted_ramfs(IND "/foo");
    struct stat64 st;
    ok &= stat64(IND "/foo/file", &st) == 0 && st.st_size == 3 && !next_packet(&ind, &e, 0);
    tap_ok(ok, "indirect_mount_on_first_access");

    /* A failure from the daemon reaches the walker. */
    ok = fails_with(stat64(IND "/bad/x", &st), ENOENT) && next_packet(&ind, &e, 1) && !strcmp(e.name, "bad");
    /* A link made by the daemon is followed. */
    ok &= stat64(IND "/link1/", &st) == 0 && S_ISDIR(st.st_mode) && next_packet(&ind, &e, 1) &&
          !strcmp(e.name, "link1");
    char target[32];
    long n = readlink(IND "/link1", target, sizeof(target));
    ok &= n == 4 && !memcmp(target, "/tmp", 4);
    tap_ok(ok, "daemon_failure_and_link");
}

static void lookup_slow(void *arg)
{
    struct stat64 st;
    _exit(stat64(IND "/slow/.", &st) == 0 ? 0 : 1);
}

/* Two walkers of one missing key share one request. */
static void shared_request(void)
{
    pid_t a = fork();
    if (a == 0)
        lookup_slow(0);
    pid_t b = fork();
    if (b == 0)
        lookup_slow(0);
    int sa = -1, sb = -1;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    struct log_entry e;
    int ok = sa == 0 && sb == 0 && next_packet(&ind, &e, 1) && !strcmp(e.name, "slow") && !next_packet(&ind, &e, 0);
    tap_ok(ok, "one_request_for_two_walkers");
}

static void root_ioctls(void)
{
    int fd = open(IND, O_RDONLY);
    unsigned long t = 60;
    int ok = fd >= 0 && ioctl(fd, AUTOFS_IOC_SETTIMEOUT, &t) == 0 && t == 0;
    t = 5000000;
    ok &= ioctl(fd, AUTOFS_IOC_SETTIMEOUT, &t) == 0 && t == 60;
    t = 0;
    ok &= ioctl(fd, AUTOFS_IOC_SETTIMEOUT, &t) == 0 && t == 0;
    ok &= fails_with(ioctl(fd, 0x20009368, 0), ENOSYS) && fails_with(ioctl(fd, 0x20009350, 0), ENOTTY);
    ok &= fails_with(ioctl(fd, AUTOFS_IOC_READY, 0x7fffffff), EINVAL);
    int may = -1;
    ok &= ioctl(fd, AUTOFS_IOC_ASKUMOUNT, &may) == 0 && may == 0; /* keys are mounted */
    close(fd);
    tap_ok(ok, "root_ioctls");
}

static int expire_multi(const char *root, int how)
{
    int fd = open(root, O_RDONLY);
    int r = ioctl(fd, AUTOFS_IOC_EXPIRE_MULTI, &how);
    int err = r < 0 ? errno : 0;
    close(fd);
    return err;
}

static void indirect_expire(void)
{
    struct log_entry e;
    /* A timeout of 0 expires nothing unless asked to at once. */
    int ok = expire_multi(IND, 0) == EAGAIN && !next_packet(&ind, &e, 0);
    /* An open file keeps foo; the others go one by one. */
    int fd = open(IND "/foo/file", O_RDONLY);
    int gone = 0, rounds = 0;
    while (rounds++ < 8 && expire_multi(IND, AUTOFS_EXP_IMMEDIATE) == 0) {
        ok &= next_packet(&ind, &e, 1) && e.type == AUTOFS_PTYPE_EXPIRE_INDIRECT && strcmp(e.name, "foo");
        gone++;
    }
    ok &= gone == 2 && is_mounted_ramfs(IND "/foo");
    if (!ok)
        tap_diag("expired %d", gone);
    tap_ok(ok, "busy_mount_stays");
    struct log_entry drop;
    while (next_packet(&ind, &drop, 0))
        ;
    close(fd);
    ok = expire_multi(IND, AUTOFS_EXP_IMMEDIATE) == 0 && next_packet(&ind, &e, 1) && !strcmp(e.name, "foo");
    struct stat64 st;
    ok &= fails_with(stat64(IND "/foo/file", &st), ENOENT) && next_packet(&ind, &e, 1) &&
          e.type == AUTOFS_PTYPE_MISSING_INDIRECT && !strcmp(e.name, "foo");
    ok &= expire_multi(IND, AUTOFS_EXP_IMMEDIATE) == 0 && next_packet(&ind, &e, 1);
    tap_ok(ok, "expire_then_mount_again");

    /* A timed expiry offers a key only once it has gone unused. */
    int rfd = open(IND, O_RDONLY);
    unsigned long t = 1;
    ioctl(rfd, AUTOFS_IOC_SETTIMEOUT, &t);
    ok = stat64(IND "/tk/.", &st) == 0 && next_packet(&ind, &e, 1);
    ok &= expire_multi(IND, 0) == EAGAIN;
    sleep_ms(600);
    ok &= stat64(IND "/tk/.", &st) == 0 && !next_packet(&ind, &e, 0);
    sleep_ms(600);
    ok &= expire_multi(IND, 0) == EAGAIN;
    sleep_ms(600);
    ok &= expire_multi(IND, 0) == 0 && next_packet(&ind, &e, 1) && !strcmp(e.name, "tk");
    /* The single-expire form names what may go and leaves it to the daemon. */
    struct autofs_pkt_expire pe;
    memset(&pe, 0x55, sizeof(pe));
    ok &= fails_with(ioctl(rfd, AUTOFS_IOC_EXPIRE, &pe), EAGAIN) && pe.len == 0x55555555;
    ok &= stat64(IND "/tj/.", &st) == 0 && next_packet(&ind, &e, 1);
    sleep_ms(1100);
    ok &= ioctl(rfd, AUTOFS_IOC_EXPIRE, &pe) == 0 && pe.hdr.type == AUTOFS_PTYPE_EXPIRE && pe.len == 2 &&
          !strcmp(pe.name, "tj") && pe.name[3] == 0 && !next_packet(&ind, &e, 0);
    ok &= umount2(IND "/tj", 0) == 0;
    t = 0;
    ioctl(rfd, AUTOFS_IOC_SETTIMEOUT, &t);
    close(rfd);
    tap_ok(ok, "timed_expiry");
}

/* With the leaves option a mount deep in a key's tree goes on its own,
 * named to the daemon by its path below the root. */
static void leaves_expiry(void)
{
    struct log_entry e;
    struct stat64 st;
    int ok = stat64(IND "/deep/sub/.", &st) == 0 && next_packet(&ind, &e, 1) && !strcmp(e.name, "deep");
    ok &= is_mounted_ramfs(IND "/deep/sub");
    int found = 0, rounds = 0;
    while (rounds++ < 8 && expire_multi(IND, AUTOFS_EXP_IMMEDIATE | AUTOFS_EXP_LEAVES) == 0)
        if (next_packet(&ind, &e, 1) && e.type == AUTOFS_PTYPE_EXPIRE_INDIRECT && !strcmp(e.name, "deep/sub"))
            found = 1;
    ok &= found && !is_mounted_ramfs(IND "/deep/sub");
    if (!ok)
        tap_diag("leaves: found %d after %d rounds", found, rounds);
    tap_ok(ok, "leaves_expiry_names_the_path");
}

/* A trigger mount names the daemon its root by the address text. */
static int trigger_name(const struct log_entry *e)
{
    if (e->len != (int)strlen(e->name) || e->len < 8)
        return 0;
    for (int i = 0; i < e->len; i++)
        if (!strchr("0123456789abcdef", e->name[i]))
            return 0;
    return 1;
}

static int expire_names(const char *root, const char *want)
{
    struct log_entry e;
    int found = 0, rounds = 0;
    /* Other keys may be offered (and refused by the daemon) on the way;
     * the daemon's descriptor that answered the last mount may still be
     * open for a moment, keeping the tree busy. */
    while (!found && rounds++ < 16) {
        if (expire_multi(root, AUTOFS_EXP_IMMEDIATE) == EAGAIN)
            sleep_ms(20);
        else if (next_packet(&ind, &e, 1) && e.type == AUTOFS_PTYPE_EXPIRE_INDIRECT && !strcmp(e.name, want))
            found = 1;
    }
    return found;
}

/* Looks from the daemon's group, where nothing triggers a mount. */
static void multi_gone(void *arg)
{
    struct stat64 st;
    if (setpgid(0, ind.pid))
        _exit(40);
    _exit(fails_with(lstat64(MULTI, &st), ENOENT) ? 0 : 41);
}

static int on_cpu(unsigned long cpu)
{
    unsigned long mask = 1ul << cpu;
    return sched_setaffinity(0, sizeof(mask), &mask) == 0;
}

/* An expiry asked through a root descriptor; the daemon's descriptor that
 * answered the last request may keep the mount busy for a moment. */
static int expire_root(int rfd)
{
    int how = AUTOFS_EXP_IMMEDIATE, r, tries = 0;
    while ((r = ioctl(rfd, AUTOFS_IOC_EXPIRE_MULTI, &how)) < 0 && errno == EAGAIN && tries++ < 10)
        sleep_ms(20);
    return r < 0 ? errno : 0;
}

/* The offset expired through its own root, with this walker on either
 * processor and the expiry asked at once or after a pause: while the
 * expiry runs the daemon finds its ramfs stacked there and takes it away.
 * With nothing stacked the offset is offered again, and the daemon
 * declines. A walk then mounts it again. */
static int offset_expiry_round(unsigned off_dev, const char *name, int round)
{
    struct log_entry e;
    struct stat64 st;
    int ok = on_cpu(round & 1);
    struct autofs_dev_param *p = dev_param(OFF, -1);
    p->arg.openmount.devid = off_dev;
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_OPENMOUNT_CMD, p) == 0 && p->ioctlfd >= 0;
    int rfd = p->ioctlfd;
    if (round & 2)
        sleep_ms(30);
    ok &= expire_root(rfd) == 0 && next_packet(&ind, &e, 1) && e.type == AUTOFS_PTYPE_EXPIRE_DIRECT &&
          e.dev == off_dev && !strcmp(e.name, name);
    ok &= expire_root(rfd) == ENOENT && next_packet(&ind, &e, 1) && e.type == AUTOFS_PTYPE_EXPIRE_DIRECT;
    p = dev_param(0, rfd);
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_CLOSEMOUNT_CMD, p) == 0;
    /* The file went with the ramfs; the walk asks for a new one. */
    ok &= fails_with(stat64(OFF "/f", &st), ENOENT) && next_packet(&ind, &e, 1) &&
          e.type == AUTOFS_PTYPE_MISSING_DIRECT && !strcmp(e.name, name) && is_mounted_ramfs(OFF);
    int fd = open(OFF "/f", O_CREAT | O_RDWR, 0644);
    ok &= fd >= 0 && !next_packet(&ind, &e, 0);
    close(fd);
    unsigned long both = 3;
    sched_setaffinity(0, sizeof(both), &both);
    if (!ok)
        tap_diag("offset expiry round %d", round);
    return ok;
}

/* A multi-mount: the key's tree carries an offset trigger below it, which
 * mounts on the first walk into it; expiring the key takes the whole
 * tree. */
static void offset_mount(void)
{
    struct log_entry e, m;
    struct stat64 st;
    memset(&e, 0, sizeof(e));
    memset(&m, 0, sizeof(m));
    while (next_packet(&ind, &e, 0))
        ;
    int ok = stat64(MULTI "/.", &st) == 0 && next_packet(&ind, &e, 1) && e.type == AUTOFS_PTYPE_MISSING_INDIRECT &&
             !strcmp(e.name, "multi") && !next_packet(&ind, &e, 0);
    /* The offset is an autofs root of the offset kind, not yet triggered. */
    struct autofs_dev_param *p = dev_param(OFF, -1);
    p->arg.in.type = AUTOFS_TYPE_OFFSET;
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD, p) == 1 && p->arg.out.magic == AUTOFS_SUPER_MAGIC;
    unsigned off_dev = p->arg.out.devid;
    p = dev_param(OFF, -1);
    p->arg.in.type = AUTOFS_TYPE_DIRECT;
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD, p) == -ENOENT && !next_packet(&ind, &e, 0);
    static char buf[8192];
    read_file("/proc/mounts", buf, sizeof(buf));
    char *line = strstr(buf, OFF " autofs");
    char *eol = line ? strchr(line, '\n') : 0;
    if (eol)
        *eol = 0;
    ok &= line && strstr(line, ",offset") && strstr(line, "fd=");

    /* The first walk through it asks the daemon with the root's name. */
    int fd = open(OFF "/f", O_CREAT | O_RDWR, 0644);
    ok &= fd >= 0 && next_packet(&ind, &m, 1) && m.type == AUTOFS_PTYPE_MISSING_DIRECT && m.dev == off_dev &&
          trigger_name(&m) && m.pid == (unsigned)getpid() && m.size == sizeof(struct autofs_pkt_v5);
    close(fd);
    ok &= stat64(OFF "/f", &st) == 0 && is_mounted_ramfs(OFF) && !next_packet(&ind, &e, 0);
    tap_ok(ok, "offset_mount_on_walk");

    ok = 1;
    for (int round = 0; round < 4 && ok; round++)
        ok = offset_expiry_round(off_dev, m.name, round);
    tap_ok(ok, "offset_expiry_through_its_root");

    /* Expiring the key takes the offset and what is mounted on it. */
    ok = expire_names(IND, "multi") && in_child(multi_gone, 0) == 0;
    tap_ok(ok, "offset_expiry");
}

static void daemon_tree(void)
{
    struct stat64 st;
    /* Outside the daemon's group: no mkdir, a deeper unknown name fails. */
    struct log_entry e;
    int ok = stat64(IND "/link2/", &st) == 0 && next_packet(&ind, &e, 1);
    ok &= fails_with(mkdir(IND "/newdir", 0755), EACCES) && fails_with(rmdir(IND "/tj"), EACCES);
    int fd = open(IND "/foo2/x", O_CREAT | O_RDWR, 0644);
    ok &= fd >= 0 && next_packet(&ind, &e, 1);
    close(fd);
    /* Root may unlink the daemon's link outside the group. */
    ok &= unlink(IND "/link2") == 0;
    tap_ok(ok, "daemon_only_tree_changes");
    while (next_packet(&ind, &e, 0))
        ;
}

static int got_term;
static void on_term(int sig) { got_term++; }
static void on_int(int sig) {}

static void hang_walker(void *arg)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, 0);
    sa.sa_handler = on_int;
    sigaction(SIGINT, &sa, 0);
    struct stat64 st;
    int r = stat64(IND "/hang/.", &st);
    _exit(r < 0 && errno == EINTR && got_term == 1 ? 0 : 10 + got_term);
}

/* SIGINT ends a wait for the daemon; SIGTERM waits until it is over. */
static void interrupted_wait(void)
{
    pid_t c = fork();
    if (c == 0)
        hang_walker(0);
    struct log_entry e;
    int ok = next_packet(&ind, &e, 1) && !strcmp(e.name, "hang");
    kill(c, SIGTERM);
    sleep_ms(20);
    int status = -1;
    ok &= waitpid(c, &status, WNOHANG) == 0;
    kill(c, SIGINT);
    ok &= waitpid(c, &status, 0) == c && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok)
        tap_diag("status %x", status);
    tap_ok(ok, "sigint_interrupts_sigterm_does_not");
}

static unsigned direct_dev;
static unsigned long long direct_st_dev;

static void direct_mount(void)
{
    /* Before anything is mounted there, the path is the autofs root. */
    struct autofs_dev_param *p = dev_param(DIR_, -1);
    int ok = dev_cmd(AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD, p) == 1 && p->arg.out.magic == AUTOFS_SUPER_MAGIC;
    direct_dev = p->arg.out.devid;
    /* A plain stat of the point does not mount; a walk into it does. */
    struct stat64 st;
    struct log_entry e;
    ok &= lstat64(DIR_, &st) == 0 && !next_packet(&dir, &e, 0);
    direct_st_dev = st.st_dev;
    int fd = open(DIR_ "/x", O_CREAT | O_RDWR, 0644);
    ok &= fd >= 0 && next_packet(&dir, &e, 1) && e.type == AUTOFS_PTYPE_MISSING_DIRECT && e.len > 0 &&
          e.len == (int)strlen(e.name) && e.dev == direct_dev && is_mounted_ramfs(DIR_);
    close(fd);
    tap_ok(ok, "direct_mount_on_walk");

    /* The request's owner, asked through the control device. */
    p = dev_param(DIR_, -1);
    p->arg.in.type = AUTOFS_TYPE_DIRECT;
    ok = dev_cmd(AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD, p) == 1 && p->arg.out.devid == direct_dev;
    /* The mount's root, opened without triggering anything, expires it. */
    p = dev_param(DIR_, -1);
    p->arg.openmount.devid = direct_dev;
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_OPENMOUNT_CMD, p) == 0 && p->ioctlfd >= 0;
    int rfd = p->ioctlfd;
    int how = AUTOFS_EXP_IMMEDIATE;
    ok &= ioctl(rfd, AUTOFS_IOC_EXPIRE_MULTI, &how) == 0 && next_packet(&dir, &e, 1) &&
          e.type == AUTOFS_PTYPE_EXPIRE_DIRECT && lstat64(DIR_, &st) == 0 && st.st_dev == direct_st_dev;
    p = dev_param(0, rfd);
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_CLOSEMOUNT_CMD, p) == 0 && fails_with(close(rfd), EBADF);
    tap_ok(ok, "direct_expire_through_control_device");
}

/* Commands given from the daemon's group, in a child that joins it. */
static void dev_daemon_cmds(void *arg)
{
    struct daemon *d = arg;
    if (setpgid(0, d->pid))
        _exit(20);
    struct autofs_dev_param *p = dev_param(DIR_, -1);
    p->arg.openmount.devid = direct_dev;
    if (dev_cmd(AUTOFS_DEV_IOCTL_OPENMOUNT_CMD, p))
        _exit(21);
    int rfd = p->ioctlfd;
    p = dev_param(0, rfd);
    if (dev_cmd(AUTOFS_DEV_IOCTL_PROTOVER_CMD, p) || p->arg.protover.version != 5)
        _exit(22);
    p = dev_param(0, rfd);
    p->arg.timeout.timeout = 7;
    if (dev_cmd(AUTOFS_DEV_IOCTL_TIMEOUT_CMD, p) || p->arg.timeout.timeout != 0)
        _exit(23);
    p = dev_param(0, rfd);
    if (dev_cmd(AUTOFS_DEV_IOCTL_ASKUMOUNT_CMD, p) || p->arg.askumount.may_umount != 1)
        _exit(24);
    int np[2];
    pipe(np);
    p = dev_param(0, rfd);
    p->arg.setpipefd.pipefd = np[1];
    if (dev_cmd(AUTOFS_DEV_IOCTL_SETPIPEFD_CMD, p) != -EBUSY)
        _exit(25);
    p = dev_param(0, rfd);
    p->arg.fail.token = 0x7ffffff0;
    if (dev_cmd(AUTOFS_DEV_IOCTL_FAIL_CMD, p) != -EINVAL)
        _exit(26);
    _exit(0);
}

static void control_device(void)
{
    struct autofs_dev_param *p = dev_param(0, -1);
    int ok = dev_cmd(AUTOFS_DEV_IOCTL_VERSION_CMD, p) == 0 && p->ver_major == 1 && p->ver_minor == 0;
    p = dev_param(0, -1);
    p->ver_major = 2;
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_VERSION_CMD, p) == -EINVAL && p->ver_major == 2;
    p = dev_param(0, -1);
    p->size = 23;
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_VERSION_CMD, p) == -EINVAL;
    p->size = 5000;
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_VERSION_CMD, p) == -ENAMETOOLONG;
    p = dev_param("noslash", -1);
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_VERSION_CMD, p) == -EINVAL;
    p = dev_param(0, -1);
    ok &= dev_cmd(14, p) == -ENOTTY;
    /* A plain directory inside the mount is no mount point. */
    p = dev_param(IND "/tj", -1);
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD, p) == 0;
    p = dev_param(IND, -1);
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD, p) == 1 && p->arg.out.magic == AUTOFS_SUPER_MAGIC;
    p = dev_param("/tmp/ax", -1);
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD, p) == 0;
    /* Outside the daemon's group a descriptor command is refused. */
    int fd = open(IND, O_RDONLY);
    p = dev_param(0, fd);
    ok &= dev_cmd(AUTOFS_DEV_IOCTL_PROTOVER_CMD, p) == -EACCES;
    close(fd);
    tap_ok(ok, "control_device_checks");
    TAP_IS(in_child(dev_daemon_cmds, &dir), 0, "control_device_daemon_commands");
}

/* A daemon that goes away: the requests fail, without a SIGPIPE. */
static void daemon_gone(void)
{
    kill(ind.pid, SIGKILL);
    waitpid(ind.pid, 0, 0);
    struct stat64 st;
    int ok = fails_with(stat64(IND "/after/.", &st), ENOENT);
    sigset_t pend;
    sigemptyset(&pend);
    ok &= sigpending(&pend) == 0 && !sigismember(&pend, SIGPIPE);
    ok &= fails_with(stat64(IND "/after2/.", &st), ENOENT);
    /* The daemon's leftover mounts go, then the autofs. */
    umount2(IND "/foo2", 0);
    ok &= umount2(IND, 0) == 0;
    tap_ok(ok, "dead_daemon_fails_requests");
}

/* A catatonic mount takes a new pipe from its new daemon. */
static void reconnect(void *arg)
{
    if (setpgid(0, dir.pid))
        _exit(30);
    struct autofs_dev_param *p = dev_param(DIR_, -1);
    p->arg.openmount.devid = direct_dev;
    if (dev_cmd(AUTOFS_DEV_IOCTL_OPENMOUNT_CMD, p))
        _exit(31);
    int rfd = p->ioctlfd;
    p = dev_param(0, rfd);
    if (dev_cmd(AUTOFS_DEV_IOCTL_CATATONIC_CMD, p))
        _exit(32);
    int np[2];
    pipe(np);
    p = dev_param(0, rfd);
    p->arg.setpipefd.pipefd = np[1];
    if (dev_cmd(AUTOFS_DEV_IOCTL_SETPIPEFD_CMD, p))
        _exit(33);
    _exit(0);
}

static void reconnect_direct(void)
{
    TAP_IS(in_child(reconnect, 0), 0, "setpipefd_after_catatonic");
    kill(dir.pid, SIGKILL);
    waitpid(dir.pid, 0, 0);
    umount2(DIR_, 0);
}

int main(void)
{
    tap_plan("autofs", 22);
    mkdir_p("/tmp");
    mknod(CTLDEV, S_IFCHR | 0600, (10 << 8) | AUTOFS_DEV_MINOR);
    mount_options();
    int ok = start_daemon(&ind, IND, "indirect") && start_daemon(&dir, DIR_, "direct");
    tap_ok(ok, "daemons_started");
    if (!ok)
        return tap_done();
    show_options();
    indirect_mount();
    shared_request();
    root_ioctls();
    indirect_expire();
    leaves_expiry();
    offset_mount();
    daemon_tree();
    interrupted_wait();
    direct_mount();
    control_device();
    daemon_gone();
    reconnect_direct();
    return tap_done();
}
