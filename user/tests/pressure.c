/* Memory under pressure, on a small box: page-cache pages of a block device
 * are evicted (and counted as refaults when read again) when anonymous
 * memory needs the room; a process touching more memory than the box has is
 * chosen by the out-of-memory killer and the box stays up; oom_score and
 * oom_score_adj in /proc; shrinkers through drop_caches; with swap on a
 * loop device, anonymous memory beyond what is free is written out and read
 * back intact, and swapoff brings it all back. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tap.h>
#include <uapi/asm/blkdev.h>
#include <uapi/asm/unistd.h>
#include <unistd.h>

#include "util.h"

#define DEV "/tmp/bdev"
#define MB (1024L * 1024L)

static char buf[65536];

/* A counter of /proc/vmstat, -1 when missing. */
static long vmstat(const char *key)
{
    static char text[8192];
    if (read_text("/proc/vmstat", text, sizeof(text)) <= 0)
        return -1;
    size_t n = strlen(key);
    for (char *p = text; p && *p;) {
        if (!strncmp(p, key, n) && p[n] == ' ')
            return strtol(p + n + 1, 0, 10);
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    return -1;
}

static int bind_loop(int nr, int file_fd)
{
    char path[32];
    snprintf(path, sizeof(path), DEV "/loop%d", nr);
    int fd = open(path, O_RDWR);
    if (fd < 0)
        return -1;
    if (ioctl(fd, LOOP_SET_FD, file_fd) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A file of size bytes in /tmp bound to loop device nr; returns the
 * device's descriptor. */
static int loop_file(int nr, const char *path, long size)
{
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    memset(buf, 0x5a, sizeof(buf));
    for (long off = 0; off < size; off += sizeof(buf))
        if (write(fd, buf, sizeof(buf)) != sizeof(buf))
            return -1;
    int dev = bind_loop(nr, fd);
    close(fd);
    return dev;
}

static long read_all(int fd)
{
    long total = 0, n;
    lseek(fd, 0, SEEK_SET);
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        total += n;
    return total;
}

/* Touches n bytes of fresh anonymous memory in 1 MB mappings, one word a
 * page, with a pattern, and checks it back; returns 0 when the data held. */
#define CHUNK (1024L * 1024L)
static unsigned char *chunks[1024];
static int touch_and_check(long n)
{
    long nr = (n + CHUNK - 1) / CHUNK;
    for (long c = 0; c < nr; c++) {
        chunks[c] = mmap(0, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (chunks[c] == MAP_FAILED)
            return 2;
        for (long off = 0; off < CHUNK; off += 4096)
            *(volatile long *)(chunks[c] + off) = (c * CHUNK + off) ^ 0x3c3c3c3c;
    }
    int bad = 0;
    for (long c = 0; c < nr; c++) {
        for (long off = 0; off < CHUNK; off += 4096)
            if (*(volatile long *)(chunks[c] + off) != ((c * CHUNK + off) ^ 0x3c3c3c3c))
                bad = 1;
        munmap(chunks[c], CHUNK);
    }
    return bad;
}

static int set_adj(pid_t pid, int adj);

/* A child that touches arg bytes; it does not keep the parent's exemption
 * from the killer. */
static void hog(void *arg)
{
    set_adj(getpid(), 0);
    _exit(touch_and_check((long)arg));
}

/* Clean page-cache pages of a block device give way to anonymous memory,
 * and reading them back later counts working-set refaults. */
static void page_cache_pressure(long ram)
{
    int dev = loop_file(0, "/tmp/cache.img", ram / 5);
    TAP_OK(dev >= 0, "a loop device over a file of a fifth of the memory");
    if (dev < 0)
        return;
    long steal0 = vmstat("pgsteal_kswapd_normal") + vmstat("pgsteal_direct_normal");
    long scan0 = vmstat("pgscan_kswapd_normal") + vmstat("pgscan_direct_normal");
    long refault0 = vmstat("workingset_refault");
    TAP_IS(read_all(dev), ram / 5, "the device read through its page cache");
    long cached = meminfo_kb("Cached:");
    // The anonymous memory wants more than is free: the cache must shrink.
    int r = in_child(hog, (void *)(ram / 2));
    TAP_IS(r, 0, "half the memory touched in a child with its data intact");
    long steal = vmstat("pgsteal_kswapd_normal") + vmstat("pgsteal_direct_normal") - steal0;
    long scan = vmstat("pgscan_kswapd_normal") + vmstat("pgscan_direct_normal") - scan0;
    tap_diag("cached %ld kB before; scanned %ld, reclaimed %ld pages", cached, scan, steal);
    TAP_OK(steal > 0 && scan >= steal, "reclaim scanned and freed page-cache pages");
    TAP_IS(read_all(dev), ram / 5, "the device read again after eviction");
    long refaults = vmstat("workingset_refault") - refault0;
    tap_diag("refaults %ld", refaults);
    TAP_OK(refaults > 0, "evicted pages read again count as working-set refaults");
    TAP_OK(vmstat("pageoutrun") >= 0 && vmstat("allocstall") >= 0 && vmstat("slabs_scanned") >= 0,
           "reclaim counters in /proc/vmstat");
    // Dirty pages of the device are written back before they are freed.
    memset(buf, 0xa5, sizeof(buf));
    lseek(dev, 0, SEEK_SET);
    long written = 0;
    while (written < ram / 8 && write(dev, buf, sizeof(buf)) == sizeof(buf))
        written += sizeof(buf);
    r = in_child(hog, (void *)(ram / 2));
    lseek(dev, 0, SEEK_SET);
    int same = 1;
    for (long off = 0; off < written; off += sizeof(buf))
        if (read(dev, buf, sizeof(buf)) != sizeof(buf) || (unsigned char)buf[100] != 0xa5)
            same = 0;
    TAP_OK(r == 0 && same, "dirty device pages written back under pressure read back intact");
    ioctl(dev, LOOP_CLR_FD, 0);
    close(dev);
    unlink("/tmp/cache.img");
}

static int set_adj(pid_t pid, int adj)
{
    char path[64], text[16];
    snprintf(path, sizeof(path), "/proc/%d/oom_score_adj", pid);
    snprintf(text, sizeof(text), "%d", adj);
    return write_text(path, text) > 0 ? 0 : -1;
}

static long oom_score(pid_t pid)
{
    char path[64], text[32];
    snprintf(path, sizeof(path), "/proc/%d/oom_score", pid);
    if (read_text(path, text, sizeof(text)) <= 0)
        return -1;
    return strtol(text, 0, 10);
}

/* A child holding memory and waiting to be killed. */
static pid_t holder(long bytes, int adj)
{
    int p[2];
    if (pipe(p) < 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        set_adj(getpid(), adj);
        char *m = mmap(0, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        for (long off = 0; m != MAP_FAILED && off < bytes; off += 4096)
            m[off] = 1;
        write(p[1], "x", 1);
        for (;;)
            pause();
    }
    close(p[1]);
    char c;
    read(p[0], &c, 1);
    close(p[0]);
    return pid;
}

static int ended_by(pid_t pid, int nohang)
{
    int status;
    if (waitpid(pid, &status, nohang ? WNOHANG : 0) != pid)
        return -1;
    return WIFSIGNALED(status) ? 1000 + WTERMSIG(status) : WEXITSTATUS(status);
}

/* More memory than the box has, without swap: the killer takes the
 * process that frees the most (or the one marked to go first), the others
 * and the box carry on. */
static void oom_kills(long ram)
{
    TAP_OK(oom_score(getpid()) >= 0, "/proc/self/oom_score reads");
    TAP_IS(set_adj(getpid(), -1000), 0, "this process is never chosen");

    pid_t small = holder(2 * MB, 0);
    long s0 = oom_score(small);
    set_adj(small, 500);
    long s1 = oom_score(small);
    tap_diag("oom_score %ld, with oom_score_adj 500: %ld", s0, s1);
    /* The adjustment is counted in whole thousandths of the pages (the
     * division comes first), so on a box of 8,996 pages 500 moves the
     * score by 500 x 8 pages, 444 per mille, not 500. */
    long pages = (meminfo_kb("MemTotal:") + meminfo_kb("SwapTotal:")) / 4;
    long moved = pages > 0 ? 500 * (pages / 1000) * 1000 / pages : 500;
    TAP_OK(s0 > 0 && s1 >= s0 + moved - 5 && s1 <= s0 + moved + 5, "oom_score_adj moves oom_score by its per-mille");
    set_adj(small, 0);

    tap_diag("expect fault");
    int r = in_child(hog, (void *)(ram * 2));
    tap_diag("expect fault end");
    TAP_IS(r, KILLED_BY(SIGKILL), "a process touching twice the memory is killed");
    TAP_IS(ended_by(small, 1), -1, "the small process was spared");

    // A process marked to go first is chosen over the larger one.
    pid_t marked = holder(1 * MB, 1000);
    tap_diag("expect fault");
    pid_t big = fork();
    if (big == 0) {
        set_adj(getpid(), 0);
        _exit(touch_and_check(ram * 2));
    }
    int marked_end = ended_by(marked, 0);
    kill(big, SIGKILL);
    ended_by(big, 0);
    tap_diag("expect fault end");
    TAP_IS(marked_end, KILLED_BY(SIGKILL), "oom_score_adj 1000 makes a small process the victim");
    kill(small, SIGKILL);
    ended_by(small, 0);
    TAP_IS(touch_and_check(ram / 4), 0, "the box stays up and hands out memory again");
}

/* /proc/slabinfo: its header, one row per cache, and tuning by writing
 * "name limit batchcount shared". */
static void slabinfo(void)
{
    static char text[16384];
    long n = read_text("/proc/slabinfo", text, sizeof(text));
    TAP_OK(n > 0 && !strncmp(text, "slabinfo - version: 2.1\n# name            <active_objs> <num_objs>", 65),
           "/proc/slabinfo starts with its header");
    char *row = strchr(text, '\n');
    row = row ? strchr(row + 1, '\n') : 0;
    char name[64] = "";
    for (int i = 0; row && i < 63 && row[1 + i] && row[1 + i] != ' '; i++)
        name[i] = row[1 + i], name[i + 1] = 0;
    char line[200];
    snprintf(line, sizeof(line), "%s 48 24 2", name);
    TAP_OK(name[0] && write_text("/proc/slabinfo", line) > 0, "a cache retuned through /proc/slabinfo");
    read_text("/proc/slabinfo", text, sizeof(text));
    char *p = strstr(text, name);
    TAP_OK(p && strstr(p, ": tunables   48   24    2"), "the new tunables show in its row");
    int fd = open("/proc/slabinfo", O_WRONLY);
    memset(line, 'x', 129);
    line[20] = ' ';
    TAP_OK(fails_with(write(fd, line, 129), EINVAL) && fails_with(write(fd, "no_such_cache 10 5 1", 20), EINVAL),
           "an oversized write or an unknown cache is refused");
    snprintf(line, sizeof(line), "%s 10 20 1", name);
    TAP_OK(write(fd, line, strlen(line)) == (long)strlen(line), "a batch above the limit is ignored, not refused");
    close(fd);
    TAP_OK(write_text("/proc/sys/vm/swappiness", "101") < 0 && write_text("/proc/sys/vm/swappiness", "30") > 0,
           "swappiness takes 0 to 100");
}

/* A swap header for a device of pages pages: version 1, the last usable
 * page, the signature at the end of the first page. */
static int write_swap_header(int dev, long pages, const char *magic)
{
    static unsigned char page[4096];
    memset(page, 0, sizeof(page));
    unsigned int *w = (unsigned int *)(page + 1024);
    w[0] = 1;
    w[1] = (unsigned int)(pages - 1);
    w[2] = 0;
    memcpy(page + 4086, magic, 10);
    if (lseek(dev, 0, SEEK_SET) != 0 || write(dev, page, sizeof(page)) != sizeof(page))
        return -1;
    return fsync(dev);
}

static long swap_pages;

/* Touches arg bytes (more than is free), checks them, gives back the second
 * half, turns swap off (every page comes back into memory) and checks the
 * first half again. */
static void swapper(void *arg)
{
    set_adj(getpid(), 0);
    long nr = (long)arg / CHUNK;
    for (long c = 0; c < nr; c++) {
        chunks[c] = mmap(0, CHUNK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (chunks[c] == MAP_FAILED)
            _exit(10);
        for (long off = 0; off < CHUNK; off += 4096)
            *(volatile long *)(chunks[c] + off) = (c * CHUNK + off) ^ 0x5a5a1234;
    }
    // Swapped pages show in pagemap as area 0 and a slot inside it.
    int pm = open("/proc/self/pagemap", O_RDONLY);
    long swapped = 0, malformed = 0;
    static unsigned long long ent[CHUNK / 4096];
    for (long c = 0; pm >= 0 && c < nr; c++) {
        lseek(pm, (long)chunks[c] / 4096 * 8, SEEK_SET);
        if (read(pm, ent, sizeof(ent)) != sizeof(ent))
            _exit(4);
        for (unsigned i = 0; i < CHUNK / 4096; i++) {
            if (!(ent[i] >> 62 & 1))
                continue;
            swapped++;
            unsigned long long slot = (ent[i] & ((1ULL << 55) - 1)) >> 5;
            if ((ent[i] & 0x1f) != 0 || slot == 0 || slot >= (unsigned long long)swap_pages)
                malformed++;
        }
    }
    if (pm < 0 || !swapped || malformed)
        _exit(4);
    int bad = 0;
    for (long c = 0; c < nr; c++)
        for (long off = 0; off < CHUNK; off += 4096)
            if (*(volatile long *)(chunks[c] + off) != ((c * CHUNK + off) ^ 0x5a5a1234))
                bad = 1;
    if (bad)
        _exit(1);
    for (long c = nr / 2; c < nr; c++)
        munmap(chunks[c], CHUNK);
    if (syscall(__NR_swapoff, DEV "/loop1") != 0)
        _exit(2);
    for (long c = 0; c < nr / 2; c++)
        for (long off = 0; off < CHUNK; off += 4096)
            if (*(volatile long *)(chunks[c] + off) != ((c * CHUNK + off) ^ 0x5a5a1234))
                bad = 1;
    _exit(bad ? 3 : 0);
}

static int proc_swaps_has(const char *what)
{
    static char text[2048];
    if (read_text("/proc/swaps", text, sizeof(text)) < 0)
        return -1;
    return strstr(text, what) != 0;
}

/* Swap on a loop device over a file made in full beforehand (its pages are
 * already in memory, so writing slots takes no more). */
static void swap_area(long ram)
{
    long size = ram / 4;
    swap_pages = size / 4096;
    int dev = loop_file(1, "/tmp/swap.img", size);
    TAP_OK(dev >= 0, "a loop device for swap");
    if (dev < 0)
        return;
    int bad_magic = write_swap_header(dev, size / 4096, "SWAPSPACE1") == 0 &&
                    fails_with(syscall(__NR_swapon, DEV "/loop1", 0), EINVAL);
    TAP_OK(bad_magic && fails_with(syscall(__NR_swapon, DEV "/loop1", 0x80000), EINVAL),
           "swapon refuses a missing signature and unknown flags");
    TAP_OK(write_swap_header(dev, size / 4096, "SWAPSPACE2") == 0 && syscall(__NR_swapon, DEV "/loop1", 0) == 0,
           "swapon of a device with the swap signature");
    TAP_OK(fails_with(syscall(__NR_swapon, DEV "/loop1", 0), EBUSY), "a second swapon of the device is busy");
    static char text[2048];
    read_text("/proc/swaps", text, sizeof(text));
    char line[160];
    snprintf(line, sizeof(line), "%-40s%s\t%ld\t0\t-1\n", DEV "/loop1", "partition", size / 1024 - 4);
    tap_diag("%s", text);
    TAP_OK(!strncmp(text, "Filename\t\t\t\tType\t\tSize\tUsed\tPriority\n", 36) && strstr(text, line),
           "/proc/swaps lists the area");
    long out0 = vmstat("pswpout"), in0 = vmstat("pswpin");
    long avail = meminfo_kb("MemFree:") * 1024;
    long touch = (avail + size / 2) / CHUNK * CHUNK;
    tap_diag("free %ld kB, touching %ld kB", avail / 1024, touch / 1024);
    int r = in_child(swapper, (void *)touch);
    long out = vmstat("pswpout") - out0, in = vmstat("pswpin") - in0;
    tap_diag("pages swapped out %ld, in %ld", out, in);
    TAP_IS(r, 0, "more memory than is free touched with swap, in pagemap as slots, its data intact before and after swapoff");
    TAP_OK(out > 0 && in > 0, "pswpout and pswpin count the traffic");
    TAP_IS(proc_swaps_has(DEV "/loop1"), 0, "swapoff removed the area from /proc/swaps");
    TAP_OK(fails_with(syscall(__NR_swapoff, DEV "/loop1"), EINVAL), "swapoff of a device not in use");
    ioctl(dev, LOOP_CLR_FD, 0);
    close(dev);
    unlink("/tmp/swap.img");
}

int main(void)
{
    tap_plan("pressure", 31);
    mount("proc", "/proc", "proc", 0, 0);
    mkdir("/tmp", 01777);
    mkdir(DEV, 0755);
    mount("devtmpfs", DEV, "devtmpfs", 0, 0);
    long ram = meminfo_kb("MemTotal:") * 1024 / (sizeof(buf) * 5) * (sizeof(buf) * 5);
    tap_diag("memory %ld kB", ram / 1024);
    page_cache_pressure(ram);
    oom_kills(ram);
    swap_area(ram);
    slabinfo();
    write_text("/proc/sys/vm/drop_caches", "2");
    TAP_OK(vmstat("drop_slab") > 0, "drop_caches 2 runs the shrinkers");
    return tap_done();
}
