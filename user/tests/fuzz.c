/* The system-call fuzzer: worker processes, dropped to an unprivileged
 * uid, issue seeded random calls over the whole o32 range with typed
 * arguments (descriptors of many kinds, good, read-only, no-access,
 * unmapped, unaligned and kernel pointers, paths, lengths, flags).
 *
 * The kernel command line sets the run: "fuzz.seed=N" (default 1),
 * "fuzz.rounds=N" (default 3), "fuzz.calls=N" per worker and round
 * (default 1500), and "fuzz.replay=W:R:I" to issue only call I of worker W
 * in round R. A worker's stream depends only on (seed, worker, round), so
 * any failure replays alone. Between rounds the parent reaps, remounts the
 * scratch file system, drops caches and prints free memory; the host side
 * fails the run on any kernel fault report, on a hang, and here on free
 * memory that ends more than a margin below where it started. This program
 * is linked low, like many third-party programs. */
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

#define WORKERS 3
#define NOBODY 65534
#define SCRATCH "/mnt/fuzz"
#define POOL_PAGES 16 /* pages whose addresses the memory calls get */
#define PAGE 4096
/* Free memory may end this far below where the first round left it. */
#define MARGIN_KB 1024
/* Virtual time a round may take before its workers are killed. */
#define ROUND_MS 4000

static unsigned long cfg_seed = 1, cfg_rounds = 3, cfg_calls = 1500;
static long replay_w = -1, replay_r = -1, replay_i = -1;

/* Shared with the workers: how many calls each issued, and the call in
 * progress (round, index, number). */
struct progress {
    unsigned long calls[WORKERS];
    unsigned long cur_round[WORKERS], cur_index[WORKERS], cur_nr[WORKERS];
};
static struct progress *prog;

/* ---- the random stream ---- */

static unsigned long long rng;

static unsigned long long mix64(unsigned long long z)
{
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

static unsigned int rnd(void)
{
    rng += 0x9e3779b97f4a7c15ULL;
    return (unsigned int)(mix64(rng) >> 32);
}

static unsigned int below(unsigned int n) { return n ? rnd() % n : 0; }

/* ---- what the worker hands out ---- */

static int fds[16];
static int nfds;
static char *pool;     /* POOL_PAGES pages for the memory-management calls */
static char *good;     /* a read-write buffer of two pages */
static char *ro_page;  /* read-only */
static char *na_page;  /* no access */
static char *unmapped; /* the page after the buffer, unmapped */
static char long_path[5000];

static const char *const paths[] = {
    "file0", "file1", "dir0", "dir0/file2", "link0", "dangling", "fifo0", "nonexistent",
    "/proc/self/status", "/proc/self/maps", "/dev/null", "", ".", "..", "/", "/tmp",
    "/proc/sys/kernel/hostname", "loop0", "dir0/../file1", "//file0",
};

static unsigned long arg_fd(void)
{
    switch (below(8)) {
    case 0: return (unsigned long)-1;
    case 1: return below(64);
    case 2: return 0x7fffffff;
    default: return fds[below(nfds)];
    }
}

static unsigned long arg_ptr(void)
{
    switch (below(12)) {
    case 0: return 0;
    case 1: return (unsigned long)ro_page + below(PAGE);
    case 2: return (unsigned long)na_page + below(PAGE);
    case 3: return (unsigned long)unmapped + below(PAGE);
    case 4: return 0x80000000ul + below(16) * 0x10000000ul;
    case 5: return 0xbfc00000ul;
    case 6: return 0xfffff000ul + below(PAGE);
    case 7: return (unsigned long)good + 1 + below(7);
    case 8: return (unsigned long)good + 2 * PAGE - 1 - below(64); /* runs into the hole */
    case 9: return 0x7ffffff0ul;
    default: return (unsigned long)good;
    }
}

static unsigned long arg_len(void)
{
    static const unsigned long lens[] = {0, 1, 8, 16, 64, 512, PAGE, 2 * PAGE, 0x7fffffff, 0xffffffff, 0x80000000,
                                         PAGE + 1};
    return below(4) ? below(2 * PAGE) : lens[below(sizeof(lens) / sizeof(lens[0]))];
}

static unsigned long arg_int(void)
{
    static const unsigned long ints[] = {0, 1, 2, 3, 4, 0xff, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe, 1000,
                                         65534};
    switch (below(4)) {
    case 0: return ints[below(sizeof(ints) / sizeof(ints[0]))];
    case 1: return 1ul << below(32);
    case 2: return rnd();
    default: return below(16);
    }
}

static unsigned long arg_path(void)
{
    switch (below(10)) {
    case 0: return (unsigned long)long_path;
    case 1: return arg_ptr();
    default: {
        /* Copied into the buffer, sometimes right up to the hole. */
        const char *p = paths[below(sizeof(paths) / sizeof(paths[0]))];
        size_t n = strlen(p) + 1;
        char *at = below(4) ? good + PAGE : good + 2 * PAGE - n;
        memcpy(at, p, n);
        return (unsigned long)at;
    }
    }
}

/* An address inside the pool (the memory-management calls only ever get
 * these, so a worker cannot unmap or protect its own code and data). */
static unsigned long arg_addr(void)
{
    unsigned long a = (unsigned long)pool + below(POOL_PAGES) * PAGE;
    return below(8) ? a : a + below(PAGE);
}

static unsigned long arg_pool_len(void) { return below(8) ? below(4) * PAGE : below(POOL_PAGES * PAGE); }

static unsigned long arg_pid(void)
{
    switch (below(3)) {
    case 0: return getpid();
    case 1: return 0;
    default: return 30000 + below(100);
    }
}

/* Signals a worker survives (its handlers are no-ops): never SIGKILL or
 * the stop signals, which would only end or freeze the stream. */
static unsigned long arg_sig(void)
{
    static const unsigned long sigs_ok[] = {0, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH, SIGCHLD, SIGHUP, 64, 65, 128,
                                            (unsigned long)-1};
    return sigs_ok[below(sizeof(sigs_ok) / sizeof(sigs_ok[0]))];
}

static unsigned long arg_any(void)
{
    switch (below(6)) {
    case 0: return arg_fd();
    case 1: return arg_ptr();
    case 2: return arg_len();
    case 3: return arg_path();
    default: return arg_int();
    }
}

/* Argument types per call: f descriptor, p pointer, l length, s path,
 * i integer or flags, a pool address, n pool length, P pid, S signal,
 * x anything.
 * Calls not listed get x for all seven. */
struct sig {
    unsigned short nr;
    char types[8];
};

static const struct sig sigs[] = {
    {__NR_read, "fpl"}, {__NR_write, "fpl"}, {__NR_open, "sii"}, {__NR_close, "f"},
    {__NR_waitpid, "Ppi"}, {__NR_creat, "si"}, {__NR_link, "ss"}, {__NR_unlink, "s"},
    {__NR_chdir, "s"}, {__NR_mknod, "sii"}, {__NR_chmod, "si"}, {__NR_lchown, "sii"},
    {__NR_lseek, "fii"}, {__NR_mount, "sssip"}, {__NR_access, "si"}, {__NR_kill, "PS"},
    {__NR_rename, "ss"}, {__NR_mkdir, "si"}, {__NR_rmdir, "s"}, {__NR_dup, "f"},
    {__NR_pipe, "p"}, {__NR_brk, "a"}, {__NR_umount, "si"}, {__NR_ioctl, "fip"},
    {__NR_fcntl, "fii"}, {__NR_dup2, "ff"}, {__NR_symlink, "ss"}, {__NR_readlink, "spl"},
    {__NR_uselib, "s"}, {__NR_mmap, "anifii"}, {__NR_munmap, "an"}, {__NR_truncate, "si"},
    {__NR_ftruncate, "fi"}, {__NR_fchmod, "fi"}, {__NR_fchown, "fii"}, {__NR_statfs, "sp"},
    {__NR_fstatfs, "fp"}, {__NR_newstat, "sp"}, {__NR_newlstat, "sp"}, {__NR_newfstat, "fp"},
    {__NR_wait4, "Ppip"}, {__NR_fsync, "f"}, {__NR_mprotect, "ani"}, {__NR_fchdir, "f"},
    {__NR_llseek, "fiipi"}, {__NR_getdents, "fpl"}, {__NR_flock, "fi"}, {__NR_msync, "ani"},
    {__NR_readv, "fpi"}, {__NR_writev, "fpi"}, {__NR_mlock, "an"}, {__NR_munlock, "an"},
    {__NR_mremap, "annia"}, {__NR_poll, "pii"}, {__NR_pread64, "fpliii"}, {__NR_pwrite64, "fpliii"},
    {__NR_chown, "sii"}, {__NR_getcwd, "pl"}, {__NR_sendfile, "ffpl"}, {__NR_mmap2, "anifii"},
    {__NR_truncate64, "siii"}, {__NR_ftruncate64, "fiii"}, {__NR_stat64, "sp"}, {__NR_lstat64, "sp"},
    {__NR_fstat64, "fp"}, {__NR_mincore, "anp"}, {__NR_madvise, "ani"}, {__NR_getdents64, "fpl"},
    {__NR_fcntl64, "fii"}, {__NR_readahead, "fiiil"}, {__NR_setxattr, "sspli"}, {__NR_getxattr, "sspl"},
    {__NR_fgetxattr, "fspl"}, {__NR_listxattr, "spl"}, {__NR_tkill, "PS"}, {__NR_sendfile64, "ffpl"},
    {__NR_remap_file_pages, "aniii"}, {__NR_tgkill, "PPS"}, {__NR_openat, "fsii"}, {__NR_mkdirat, "fsi"},
    {__NR_mknodat, "fsii"}, {__NR_fchownat, "fsiii"}, {__NR_fstatat64, "fspi"}, {__NR_unlinkat, "fsi"},
    {__NR_renameat, "fsfs"}, {__NR_linkat, "fsfsi"}, {__NR_symlinkat, "sfs"}, {__NR_readlinkat, "fspl"},
    {__NR_fchmodat, "fsi"}, {__NR_faccessat, "fsi"}, {__NR_splice, "fpfpli"}, {__NR_tee, "ffli"},
    {__NR_vmsplice, "fpii"}, {__NR_utimensat, "fspi"}, {__NR_fallocate, "fiiiii"}, {__NR_dup3, "ffi"},
    {__NR_pipe2, "pi"}, {__NR_preadv, "fpiii"}, {__NR_pwritev, "fpiii"}, {__NR_process_vm_readv, "Ppipii"},
    {__NR_process_vm_writev, "Ppipii"}, {__NR_getrandom, "pli"}, {__NR_memfd_create, "si"},
    {__NR_renameat2, "fsfsi"}, {__NR_rt_tgsigqueueinfo, "PPSp"}, {__NR_rt_sigqueueinfo, "PSp"},
    {__NR_mlockall, "i"}, {__NR_sysfs, "ipp"}, {__NR_prlimit64, "Pipp"}, {__NR_inotify_add_watch, "fsi"},
    {__NR_sync_file_range, "fiiiii"}, {__NR_rt_sigaction, "ippi"}, {__NR_sigaction, "ipp"}, {__NR_fadvise64_64, "fiiiii"}, {__NR_syncfs, "f"},
};

/* Never issued: they end or replace the worker, or share its memory with
 * a copy that would run the same stream. */
static int skipped(unsigned nr)
{
    switch (nr) {
    case __NR_syscall: case __NR_exit: case __NR_exit_group: case __NR_execve: case __NR_execveat:
    case __NR_clone: case __NR_sigreturn: case __NR_rt_sigreturn:
    case __NR_set_thread_area:
        return 1;
    /* Only a signal ends these, and the worker's timer does not wake a
     * paused task on this kernel yet: they would idle out the round. */
    case __NR_pause: case __NR_sigsuspend: case __NR_rt_sigsuspend:
        return 1;
    }
    return 0;
}

static const char *types_of(unsigned nr)
{
    for (unsigned i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++)
        if (sigs[i].nr == nr)
            return sigs[i].types;
    return "xxxxxxx";
}

struct call {
    unsigned long nr, a[7];
};

static void make_call(struct call *c)
{
    do
        c->nr = __NR_base + below(__NR_count + 4); /* a few past the end too */
    while (skipped(c->nr));
    const char *t = types_of(c->nr);
    for (int i = 0; i < 7; i++) {
        char k = i < (int)strlen(t) ? t[i] : 'x';
        if (below(16) == 0 && k != 'S')
            k = 'x'; /* now and then a wrong type */
        switch (k) {
        case 'f': c->a[i] = arg_fd(); break;
        case 'p': c->a[i] = arg_ptr(); break;
        case 'l': c->a[i] = arg_len(); break;
        case 's': c->a[i] = arg_path(); break;
        case 'a': c->a[i] = arg_addr(); break;
        case 'n': c->a[i] = arg_pool_len(); break;
        case 'P': c->a[i] = arg_pid(); break;
        case 'S': c->a[i] = arg_sig(); break;
        case 'i': c->a[i] = arg_int(); break;
        default: c->a[i] = arg_any(); break;
        }
    }
    /* kill(-1) and group sends have their own test; here they would only
     * end the other workers. */
    if (c->nr == __NR_kill && (long)c->a[0] < 0)
        c->a[0] = getpid();
}

/* ---- the worker ---- */

static void quiet(int sig) {}

static int replay_out = -1; /* the console, kept for a replay's report */

static void worker_setup(int w, int replaying)
{
    if (replaying)
        replay_out = dup(1);
    setsid();
    /* Calls block at most until the next tick of this timer. */
    struct sigaction sa = {0};
    sa.sa_handler = quiet;
    for (int s = 1; s < 128; s++)
        if (s != SIGKILL && s != SIGSTOP)
            sigaction(s, &sa, 0);
    struct itimerval it = {{0, 2000}, {0, 2000}};
    syscall(__NR_setitimer, ITIMER_REAL, &it, 0);

    if (syscall(__NR_setgroups, 0, 0) || syscall(__NR_setgid, NOBODY) || syscall(__NR_setuid, NOBODY))
        _exit(100);

    char name[32];
    snprintf(name, sizeof(name), SCRATCH "/w%d", w);
    mkdir(name, 0777);
    chdir(name);
    /* Standard descriptors point nowhere: random bytes stay off the
     * console. */
    int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; fd++)
        dup2(null, fd);
    close(null);

    nfds = 0;
    int p[2];
    fds[nfds++] = open("file0", O_CREAT | O_RDWR, 0666);
    fds[nfds++] = open("file1", O_CREAT | O_RDWR | O_APPEND, 0666);
    mkdir("dir0", 0777);
    fds[nfds++] = open("dir0", O_RDONLY | O_DIRECTORY);
    symlink("file0", "link0");
    symlink("nowhere", "dangling");
    symlink("loop0", "loop0");
    syscall(__NR_mknod, "fifo0", S_IFIFO | 0666, 0);
    fds[nfds++] = open("fifo0", O_RDWR | O_NONBLOCK);
    fds[nfds++] = open("/dev/null", O_RDWR);
    fds[nfds++] = open("/proc/self/maps", O_RDONLY);
    fds[nfds++] = open("/proc/meminfo", O_RDONLY);
    if (syscall(__NR_pipe2, p, O_NONBLOCK) == 0) {
        fds[nfds++] = p[0];
        fds[nfds++] = p[1];
    }
    fds[nfds++] = 0;
    write(fds[0], "some bytes for the file\n", 24);

    /* Twice the pages handed out: an address in the first half plus any
     * pool length stays inside. */
    pool = mmap(0, 2 * POOL_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char *area = mmap(0, 5 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    good = area;
    ro_page = area + 2 * PAGE;
    na_page = area + 3 * PAGE;
    unmapped = area + 4 * PAGE;
    /* Words of 1: a handler read from here is "ignore", not a jump into
     * this program (which, linked low, small numbers would hit). */
    for (unsigned i = 0; i < 2 * PAGE / 4; i++)
        ((unsigned *)good)[i] = 1;
    mprotect(ro_page, PAGE, PROT_READ);
    mprotect(na_page, PAGE, PROT_NONE);
    munmap(unmapped, PAGE);
    memset(long_path, 'a', sizeof(long_path) - 1);
}

static void run_worker(int w, unsigned long round, long only)
{
    rng = mix64(mix64(cfg_seed) ^ ((unsigned long long)w << 32) ^ round);
    worker_setup(w, only >= 0);
    for (unsigned long i = 0; i < cfg_calls; i++) {
        struct call c;
        make_call(&c);
        if (only >= 0 && (long)i != only)
            continue;
        prog->cur_round[w] = round;
        prog->cur_index[w] = i;
        prog->cur_nr[w] = c.nr;
        long r = __syscall(c.nr, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6]);
        if (c.nr == __NR_fork && r == 0)
            _exit(0); /* the child of a fork */
        if (c.nr == __NR_fork && r > 0)
            waitpid(r, 0, 0);
        prog->calls[w]++;
        if (only >= 0) {
            char line[160];
            int n = snprintf(line, sizeof(line), TAP_PREFIX "# replay nr %lu (%lx %lx %lx %lx %lx %lx %lx): %ld\n",
                             c.nr, c.a[0], c.a[1], c.a[2], c.a[3], c.a[4], c.a[5], c.a[6], r);
            write(replay_out, line, n);
            break;
        }
    }
    _exit(0);
}

/* ---- the parent ---- */

static void write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd >= 0) {
        write(fd, text, strlen(text));
        close(fd);
    }
}

static int fresh_scratch(void)
{
    umount2(SCRATCH, MNT_DETACH);
    if (mount("none", SCRATCH, "ramfs", 0, 0))
        return 0;
    return chmod(SCRATCH, 0777) == 0;
}

static void settle(void)
{
    sync();
    write_file("/proc/sys/vm/drop_caches", "3");
}

static unsigned long config_value(const char *line, const char *key, unsigned long dflt)
{
    const char *p = strstr(line, key);
    return p ? strtoul(p + strlen(key), 0, 10) : dflt;
}

static void read_config(void)
{
    static char line[4096];
    int fd = open("/proc/cmdline", O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, line, sizeof(line) - 1) : -1;
    if (fd >= 0)
        close(fd);
    line[n > 0 ? n : 0] = 0;
    cfg_seed = config_value(line, "fuzz.seed=", cfg_seed);
    cfg_rounds = config_value(line, "fuzz.rounds=", cfg_rounds);
    cfg_calls = config_value(line, "fuzz.calls=", cfg_calls);
    const char *r = strstr(line, "fuzz.replay=");
    if (r) {
        char *end;
        replay_w = strtol(r + 12, &end, 10);
        replay_r = *end == ':' ? strtol(end + 1, &end, 10) : -1;
        replay_i = *end == ':' ? strtol(end + 1, &end, 10) : -1;
    }
}

/* Runs round r's workers (only worker `only_w`, call `only_i`, when
 * replaying); 0 when a worker could not be ended (a hang). */
static int run_round(unsigned long r, long only_w, long only_i)
{
    pid_t pids[WORKERS] = {0};
    for (int w = 0; w < WORKERS; w++) {
        if (only_w >= 0 && w != only_w)
            continue;
        pids[w] = fork();
        if (pids[w] == 0)
            run_worker(w, r, only_i);
    }
    long long deadline = now_ms() + ROUND_MS;
    int left = 0;
    for (int w = 0; w < WORKERS; w++)
        left += pids[w] > 0;
    int killed = 0;
    while (left) {
        int status;
        pid_t got = waitpid(-1, &status, WNOHANG);
        if (got > 0 && WIFSTOPPED(status)) {
            /* A worker that asked to be traced stops for us at its next
             * signal; it has not ended, and only a kill ends it. */
            kill(got, SIGKILL);
            continue;
        }
        if (got > 0) {
            for (int w = 0; w < WORKERS; w++)
                if (pids[w] == got) {
                    pids[w] = 0;
                    left--;
                    if (WIFEXITED(status) && WEXITSTATUS(status))
                        printf(TAP_PREFIX "# worker %d round %lu: exit %d at call %lu (nr %lu)\n", w, r,
                               WEXITSTATUS(status), prog->cur_index[w], prog->cur_nr[w]);
                    if (WIFSIGNALED(status) && (WTERMSIG(status) != SIGKILL || !killed))
                        printf(TAP_PREFIX "# worker %d round %lu: signal %d at call %lu (nr %lu)\n", w, r,
                               WTERMSIG(status), prog->cur_index[w], prog->cur_nr[w]);
                }
            continue;
        }
        if (got < 0 && errno == ECHILD)
            break;
        if (now_ms() > deadline) {
            if (killed++ > 50) {
                for (int w = 0; w < WORKERS; w++)
                    if (pids[w] > 0)
                        printf(TAP_PREFIX "# hang: worker %d round %lu stuck at call %lu (nr %lu)\n", w, r,
                               prog->cur_index[w], prog->cur_nr[w]);
                return 0;
            }
            for (int w = 0; w < WORKERS; w++)
                if (pids[w] > 0) {
                    if (!killed)
                        printf(TAP_PREFIX "# worker %d round %lu: still in call %lu (nr %lu) at the deadline\n",
                               w, r, prog->cur_index[w], prog->cur_nr[w]);
                    kill(pids[w], SIGKILL);
                }
        }
        sleep_ms(10);
    }
    /* Grandchildren of forks, reparented here or not: reap what is left
     * (killing any that stopped for us as their tracer). */
    int status;
    pid_t got;
    while ((got = waitpid(-1, &status, WNOHANG)) > 0)
        if (WIFSTOPPED(status))
            kill(got, SIGKILL);
    return 1;
}

int main(void)
{
    meminfo_kb("MemFree:"); /* mounts /proc for the command line */
    /* Orphaned grandchildren come here, to be reaped after each round. */
    syscall(__NR_prctl, 36 /* PR_SET_CHILD_SUBREAPER */, 1, 0, 0, 0);
    read_config();
    prog = mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    mkdir(SCRATCH, 0755);
    signal(SIGPIPE, SIG_IGN);

    if (replay_w >= 0) {
        tap_plan("fuzz", 1);
        printf(TAP_PREFIX "# fuzz replay seed %lu worker %ld round %ld call %ld\n", cfg_seed, replay_w, replay_r,
               replay_i);
        TAP_OK(fresh_scratch() && run_round(replay_r, replay_w, replay_i), "replay");
        return tap_done();
    }

    tap_plan("fuzz", 2);
    printf(TAP_PREFIX "# fuzz seed %lu rounds %lu calls %lu workers %d\n", cfg_seed, cfg_rounds, cfg_calls, WORKERS);
    long start_free = -1, end_free = -1;
    int survived = 1;
    for (unsigned long r = 0; r < cfg_rounds && survived; r++) {
        survived = fresh_scratch() && run_round(r, -1, -1);
        settle();
        unsigned long total = 0;
        for (int w = 0; w < WORKERS; w++)
            total += prog->calls[w];
        end_free = meminfo_kb("MemFree:");
        if (r == 0)
            start_free = end_free;
        printf(TAP_PREFIX "# fuzz round %lu calls %lu free %ld kB slab %ld kB\n", r, total, end_free,
               meminfo_kb("Slab:"));
        tap_drain();
    }
    umount2(SCRATCH, MNT_DETACH);
    settle();
    end_free = meminfo_kb("MemFree:");
    unsigned long total = 0;
    for (int w = 0; w < WORKERS; w++)
        total += prog->calls[w];
    printf(TAP_PREFIX "# fuzz calls %lu\n", total);
    TAP_OK(survived, "rounds_complete");
    if (end_free < start_free - MARGIN_KB)
        tap_diag("free memory %ld kB after the first round, %ld kB at the end", start_free, end_free);
    TAP_OK(start_free > 0 && end_free >= start_free - MARGIN_KB, "free_memory_kept");
    return tap_done();
}
