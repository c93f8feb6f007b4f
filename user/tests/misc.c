/* Misc devices and the hardware generator core from user space: /proc/misc,
 * the nodes and the class, /dev/hwrng reads over the system-test image's
 * counting generators, rng_current and rng_available, the feeder thread. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <uapi/asm/stat.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

#define DEV "/tmp/mdev"
#define RNGDIR "/sys/class/misc/hw_random/"

static char buf[4096];

static long slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    long total = 0, n;
    while ((n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
        total += n;
    close(fd);
    buf[total] = 0;
    return total;
}

static long put(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    long r = write(fd, text, strlen(text));
    if (r < 0)
        r = -errno;
    close(fd);
    return r;
}

/* Whether a task whose name is COMM exists. */
static int task_named(const char *comm)
{
    static char dbuf[4096];
    char path[64];
    int fd = open("/proc", O_RDONLY | O_DIRECTORY);
    int found = 0;
    long n;
    while (!found && fd >= 0 && (n = getdents64(fd, dbuf, sizeof(dbuf))) > 0) {
        for (long off = 0; off < n && !found;) {
            struct dirent64 *d = (struct dirent64 *)(dbuf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9')
                continue;
            snprintf(path, sizeof(path), "/proc/%s/comm", d->d_name);
            if (slurp(path) > 0 && !strcmp(buf, comm))
                found = 1;
        }
    }
    if (fd >= 0)
        close(fd);
    return found;
}

/* Whether the presence of task COMM settles at WANT within a second. */
static int task_settles(const char *comm, int want)
{
    for (int i = 0; i < 100; i++) {
        if (task_named(comm) == want)
            return 1;
        sleep_ms(10);
    }
    return 0;
}

static int counts_from(const unsigned char *p, int n, int first)
{
    for (int i = 0; i < n; i++)
        if (p[i] != (unsigned char)(first + i))
            return 0;
    return 1;
}

static void proc_and_nodes(void)
{
    TAP_OK(slurp("/proc/misc") > 0 && strstr(buf, "183 hw_random\n") && strstr(buf, "237 loop-control\n"),
           "/proc/misc lists minor and name");
    struct stat64 st;
    TAP_OK(stat64(DEV "/hwrng", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == uapi_new_encode_dev(10, 183),
           "/dev/hwrng is char 10:183 under its node name");
    TAP_OK(stat64(DEV "/hw_random", &st) < 0, "no node under the device name");
    TAP_OK(slurp(RNGDIR "dev") > 0 && !strcmp(buf, "10:183\n"), "misc class entry");

    TAP_OK(mknod(DEV "/misc200", S_IFCHR | 0600, uapi_new_encode_dev(10, 200)) == 0, "node of an unowned minor");
    TAP_OK(fails_with(open(DEV "/misc200", O_RDONLY), ENODEV), "opening an unowned minor");
}

static void hwrng_reads(void)
{
    TAP_OK(fails_with(open(DEV "/hwrng", O_RDWR), EINVAL), "hwrng: read-write open refused");
    TAP_OK(fails_with(open(DEV "/hwrng", O_WRONLY), EINVAL), "hwrng: write-only open refused");
    TAP_OK(slurp(RNGDIR "rng_available") > 0 && !strcmp(buf, "test test-full \n"), "rng_available");
    TAP_OK(slurp(RNGDIR "rng_current") > 0 && !strcmp(buf, "test\n"), "rng_current");

    int fd = open(DEV "/hwrng", O_RDONLY);
    unsigned char b[128];
    /* One 64-byte block is fetched; each read takes the end of what is
     * left, so the second read gets the bytes just before the first's. */
    TAP_IS(read(fd, b, 10), 10, "hwrng: first read");
    TAP_OK(counts_from(b, 10, 54), "hwrng: first read takes the block's end");
    TAP_IS(read(fd, b, 10), 10, "hwrng: second read");
    TAP_OK(counts_from(b, 10, 44), "hwrng: second read takes the bytes before");
    TAP_IS(read(fd, b, 100), 100, "hwrng: read across blocks");
    TAP_OK(counts_from(b, 44, 0) && counts_from(b + 44, 56, 72), "hwrng: rest of one block, then the next");
    close(fd);
    fd = open(DEV "/hwrng", O_RDONLY | O_NONBLOCK);
    TAP_IS(read(fd, b, 8), 8, "hwrng: non-blocking read of what is left");
    TAP_OK(counts_from(b, 8, 64), "hwrng: leftovers in order");
    close(fd);
}

static void switching(void)
{
    TAP_IS(put(RNGDIR "rng_current", "none"), -ENODEV, "rng_current: unknown name");
    TAP_OK(!task_named("hwrng\n"), "no feeder without a stated quality");
    TAP_IS(put(RNGDIR "rng_current", "test-full\n"), 10, "rng_current: switch");
    TAP_OK(slurp(RNGDIR "rng_current") > 0 && !strcmp(buf, "test-full\n"), "rng_current: new generator");
    TAP_OK(task_settles("hwrng\n", 1), "feeder runs for a full-quality generator");
    TAP_IS(put(RNGDIR "rng_current", "test"), 4, "rng_current: back");
    TAP_OK(task_settles("hwrng\n", 0), "feeder stopped again");
}

static void random_files(void)
{
    char boot[64], again[64];
    TAP_OK(slurp("/proc/sys/kernel/random/poolsize") > 0 && !strcmp(buf, "4096\n"), "random: poolsize");
    TAP_OK(slurp("/proc/sys/kernel/random/boot_id") == 37 && buf[8] == '-' && buf[36] == '\n', "random: boot_id is a UUID");
    strcpy(boot, buf);
    slurp("/proc/sys/kernel/random/boot_id");
    TAP_OK(!strcmp(boot, buf), "random: boot_id stays");
    slurp("/proc/sys/kernel/random/uuid");
    strcpy(again, buf);
    slurp("/proc/sys/kernel/random/uuid");
    TAP_OK(strlen(again) == 37 && strcmp(again, buf) != 0, "random: uuid is new at each read");

    int fd = open(DEV "/urandom", O_RDONLY);
    int count = -1;
    TAP_OK(ioctl(fd, 0x40045200, &count) == 0 && count >= 0 && count <= 4096, "random: entropy count ioctl");
    int add[3] = {8, -1, 0};
    TAP_OK(ioctl(fd, 0x80085203, add) < 0 && errno == EINVAL, "random: add entropy of negative size");
    add[0] = -1, add[1] = 4;
    TAP_OK(ioctl(fd, 0x80085203, add) < 0 && errno == EINVAL, "random: add negative entropy");
    TAP_OK(ioctl(fd, 0x5200, 0) < 0 && errno == EINVAL, "random: unknown command");
    close(fd);
}

int main(void)
{
    tap_plan("misc", 34);
    mount("proc", "/proc", "proc", 0, 0);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/tmp", 01777);
    mkdir(DEV, 0755);
    TAP_IS(mount("devtmpfs", DEV, "devtmpfs", 0, 0), 0, "devtmpfs mounted");
    proc_and_nodes();
    hwrng_reads();
    switching();
    random_files();
    return tap_done();
}
