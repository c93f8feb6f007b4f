/* UBIFS through shared writable mappings, on the flash whose "rootfs"
 * partition (mtd2) holds the host-made UBIFS test image: stores through a
 * mapping reach the flash by msync and by munmap with a later fsync or
 * unmount, read back after a remount, and a mapping past the end of the
 * file faults. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <tap.h>
#include <uapi/asm/stat.h>
#include <uapi/mtd/ubi-user.h>
#include <unistd.h>

#include "util.h"

#define PG 4096
#define MNT "/ubifs"

static char back[4 * PG];

static int read_list(const char *path, char *text, int cap)
{
    int fd = open(path, O_RDONLY), n = 0, r;
    if (fd < 0)
        return -1;
    while (n < cap - 1 && (r = read(fd, text + n, cap - 1 - n)) > 0)
        n += r;
    text[n] = 0;
    close(fd);
    return n;
}

/* The number in the line of a /proc list that names `name`, or -1. */
static int number_of(const char *path, const char *name)
{
    static char text[2048];
    if (read_list(path, text, sizeof text) < 0)
        return -1;
    char want[40];
    snprintf(want, sizeof want, " %s\n", name);
    char *p = strstr(text, want);
    if (!p)
        return -1;
    while (p > text && p[-1] != '\n')
        p--;
    return atoi(p);
}

static int attach(void)
{
    mkdir("/dev", 0755);
    unlink("/dev/ubi_ctrl");
    mknod("/dev/ubi_ctrl", S_IFCHR | 0600, (10 << 8) | number_of("/proc/misc", "ubi_ctrl"));
    struct ubi_attach_req req;
    memset(&req, 0, sizeof req);
    req.ubi_num = -1;
    req.mtd_num = 2;
    int fd = open("/dev/ubi_ctrl", O_RDONLY);
    int r = ioctl(fd, UBI_CTRL_ATTACH, &req);
    close(fd);
    return r < 0 ? -1 : 0;
}

static void pattern(char *p, int n, int seed)
{
    for (int i = 0; i < n; i++)
        p[i] = (char)(i * 7 + seed + (i >> 9));
}

static int file_is(const char *path, int seed, int n)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    int got = read(fd, back, sizeof back);
    close(fd);
    static char want[4 * PG];
    pattern(want, n, seed);
    return got == n && memcmp(back, want, n) == 0;
}

/* Stores one byte a page past the end of a 3-page file, through a
 * 5-page shared mapping. */
static void store_past_end(void *arg)
{
    int fd = *(int *)arg;
    char *q = mmap(0, 5 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (q == MAP_FAILED)
        _exit(2);
    q[4 * PG] = 1;
    _exit(0);
}

int main(void)
{
    tap_plan("ubifs", 11);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    if (!tap_is(attach(), 0, "mtd2 attaches as ubi0"))
        return tap_done();
    /* The global debugging switches are there from start-up, before any
     * UBIFS is mounted; the per-mount directory is not. */
    mkdir("/dbg", 0755);
    int dbg = mount("none", "/dbg", "debugfs", 0, 0) == 0;
    tap_ok(dbg && access("/dbg/ubifs/tst_recovery", F_OK) == 0 && access("/dbg/ubifs/ubi0_1", F_OK) != 0,
           "the global debugging switches exist before the first mount");
    if (dbg)
        umount2("/dbg", 0);
    mkdir(MNT, 0755);
    tap_is(mount("ubi0_1", MNT, "ubifs", 0, 0), 0, "the host image's zlib volume mounts read-write");

    /* {file, length, how the stores are made durable}. */
    static const struct {
        const char *path;
        int len;
        int how; /* 0 msync then munmap, 1 munmap then fsync, 2 munmap and unmount */
    } cases[] = {
        {MNT "/m0", 3 * PG, 0},
        {MNT "/m1", 2 * PG + 100, 1},
        {MNT "/m2", 700, 2},
    };
    int ok = 1;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        int fd = open(cases[i].path, O_RDWR | O_CREAT | O_TRUNC, 0644);
        /* The file has its size first: a mapping only reaches that far. */
        int good = fd >= 0 && ftruncate64(fd, cases[i].len) == 0;
        char *p = good ? mmap(0, cases[i].len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        good = good && p != MAP_FAILED;
        if (good) {
            pattern(p, cases[i].len, (int)i);
            if (cases[i].how == 0)
                good = msync(p, cases[i].len, MS_SYNC) == 0;
            good = munmap(p, cases[i].len) == 0 && good;
            if (cases[i].how == 1)
                good = good && fsync(fd) == 0;
        }
        if (fd >= 0)
            close(fd);
        if (!good)
            ok = 0;
    }
    tap_ok(ok, "files written through shared mappings are synced and unmapped");
    tap_ok(file_is(MNT "/m0", 0, 3 * PG), "a mapped file reads back through read() before unmounting");

    /* A second store to a page written back already faults again and is
     * written again. */
    int fd = open(MNT "/m0", O_RDWR);
    char *p = fd >= 0 ? mmap(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    int again = 0;
    if (p != MAP_FAILED) {
        p[5] = 'Z';
        again = msync(p, 3 * PG, MS_SYNC) == 0;
        p[PG + 5] = 'Y';
        again = again && msync(p, 3 * PG, MS_SYNC) == 0;
        /* Past the end of the file: the page does not exist. */
        tap_is(in_child(store_past_end, &fd), 1000 + SIGBUS, "a store past the end of the file raises SIGBUS");
        munmap(p, 3 * PG);
    } else {
        tap_ok(0, "a store past the end of the file raises SIGBUS");
    }
    if (fd >= 0)
        close(fd);
    tap_ok(again, "stores to pages written back already are synced again");

    tap_is(umount2(MNT, 0), 0, "the volume unmounts");
    tap_is(mount("ubi0_1", MNT, "ubifs", MS_RDONLY, 0), 0, "and mounts again read-only");
    int all = 1;
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        if (i == 0) {
            static char want[3 * PG];
            pattern(want, 3 * PG, 0);
            want[5] = 'Z';
            want[PG + 5] = 'Y';
            fd = open(cases[i].path, O_RDONLY);
            all = all && fd >= 0 && read(fd, back, sizeof back) == 3 * PG && memcmp(back, want, 3 * PG) == 0;
            if (fd >= 0)
                close(fd);
        } else {
            all = all && file_is(cases[i].path, (int)i, cases[i].len);
        }
    }
    tap_ok(all, "every mapped file reads back after the remount");
    umount2(MNT, 0);
    tap_is(mount("ubi0_1", MNT, "ubifs", 0, 0), 0, "read-write again to clean up");
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++)
        unlink(cases[i].path);
    umount2(MNT, 0);
    return tap_done();
}
