/* Block devices through loop devices: host-made MS-DOS, GPT and Mac images
 * show their partitions in /proc/partitions and sysfs; the device file reads
 * and writes through the page cache and with O_DIRECT; the loop and block
 * ioctls; I/O priorities. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <tap.h>
#include <uapi/asm/aio_abi.h>
#include <uapi/asm/blkdev.h>
#include <sys/mman.h>
#include <uapi/asm/unistd.h>
#include <unistd.h>

#include "util.h"

#define DEV "/tmp/bdev"
#define IMG_SIZE (1024 * 1024)

static char buf[16384];
static char page[4096] __attribute__((aligned(4096)));
static char page2[4096] __attribute__((aligned(4096)));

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

static long long read_number(const char *path)
{
    if (slurp(path) <= 0)
        return -1;
    return strtoll(buf, 0, 10);
}

/* Reads n numbers from *p, advancing it; returns how many were found. */
static int numbers(char **p, long long *v, int n)
{
    int got = 0;
    while (got < n) {
        char *end;
        long long x = strtoll(*p, &end, 10);
        if (end == *p)
            break;
        v[got++] = x;
        *p = end;
    }
    return got;
}

/* The eleven counters of a "stat" file into v; 1 when all were there. */
static int read_stats(const char *path, long long *v)
{
    if (slurp(path) <= 0)
        return 0;
    char *p = buf;
    return numbers(&p, v, 11) == 11;
}

/* The size in 1 KiB blocks that /proc/partitions shows for NAME, or -1. */
static long long proc_partitions_blocks(const char *name)
{
    if (slurp("/proc/partitions") <= 0)
        return -1;
    for (char *line = buf; line;) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = 0;
        long long v[3];
        char *p = line;
        if (numbers(&p, v, 3) == 3) {
            while (*p == ' ')
                p++;
            if (!strcmp(p, name))
                return v[2];
        }
        line = next;
    }
    return -1;
}

/* A copy of an image in /tmp (the archive's own copy stays pristine). */
static int copy_image(const char *name, char *path)
{
    char src[64];
    snprintf(src, sizeof(src), "/tests/img/%s.img", name);
    snprintf(path, 64, "/tmp/%s.img", name);
    int in = open(src, O_RDONLY), out = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        return -1;
    long n;
    while ((n = read(in, buf, sizeof(buf))) > 0)
        if (write(out, buf, n) != n)
            return -1;
    close(in);
    return out;
}

static int bind_loop(int nr, int file_fd, int flags)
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
    if (flags) {
        struct loop_info64 info;
        memset(&info, 0, sizeof(info));
        info.lo_flags = flags;
        strcpy((char *)info.lo_file_name, "image");
        if (ioctl(fd, LOOP_SET_STATUS64, &info) < 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

/* Each partition the host tool wrote appears with its start and size. */
static void check_table(const char *name, int nr)
{
    char path[64], expect[64];
    int img = copy_image(name, path);
    int lfd = bind_loop(nr, img, LO_FLAGS_PARTSCAN);
    TAP_OK(lfd >= 0, "%s: image bound with partition scan", name);
    snprintf(expect, sizeof(expect), "/tests/img/%s.img.expect", name);
    long n = slurp(expect);
    static char exp[512];
    memcpy(exp, buf, n + 1);
    int count = 0, good = 0;
    for (char *line = exp; line && *line;) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = 0;
        long long v[3];
        char *p = line;
        if (numbers(&p, v, 3) == 3) {
            int num = (int)v[0];
            long long start = v[1], size = v[2];
            char pname[32], sys[96];
            snprintf(pname, sizeof(pname), "loop%dp%d", nr, num);
            count++;
            snprintf(sys, sizeof(sys), "/sys/block/loop%d/%s/start", nr, pname);
            long long s = read_number(sys);
            snprintf(sys, sizeof(sys), "/sys/block/loop%d/%s/size", nr, pname);
            long long z = read_number(sys);
            long long blocks = proc_partitions_blocks(pname);
            if (s == start && z == size && blocks == size / 2)
                good++;
            else
                tap_diag("%s: want start %lld size %lld, sysfs %lld %lld, /proc/partitions %lld", pname, start,
                         size, s, z, blocks);
        }
        line = next;
    }
    TAP_OK(count > 0 && good == count, "%s: %d partitions in /proc/partitions and sysfs", name, count);
    snprintf(path, sizeof(path), "loop%d", nr);
    TAP_IS(proc_partitions_blocks(path), IMG_SIZE / 1024, "%s: the whole disk is listed", name);
    TAP_IS(ioctl(lfd, LOOP_CLR_FD, 0), 0, "%s: unbound", name);
    snprintf(path, sizeof(path), "loop%dp1", nr);
    TAP_IS(proc_partitions_blocks(path), -1, "%s: partitions gone after unbinding", name);
    close(lfd);
    close(img);
}

static void test_loop_ioctls(void)
{
    char path[64];
    int img = copy_image("msdos", path);
    int ro = open(path, O_RDONLY);
    int lfd = bind_loop(4, img, 0);
    TAP_OK(lfd >= 0, "loop: bound");
    TAP_OK(fails_with(ioctl(lfd, LOOP_SET_FD, img), EBUSY), "loop: binding a bound device is busy");
    struct loop_info64 info;
    memset(&info, 0, sizeof(info));
    info.lo_encrypt_key_size = 33;
    TAP_OK(fails_with(ioctl(lfd, LOOP_SET_STATUS64, &info), EINVAL), "loop: key size 33 refused");
    memset(&info, 0, sizeof(info));
    info.lo_encrypt_type = 2;
    TAP_OK(fails_with(ioctl(lfd, LOOP_SET_STATUS64, &info), EINVAL), "loop: unknown transfer refused");
    info.lo_encrypt_type = LO_CRYPT_XOR;
    TAP_OK(fails_with(ioctl(lfd, LOOP_SET_STATUS64, &info), EINVAL), "loop: XOR without key refused");
    memset(&info, 0, sizeof(info));
    info.lo_offset = 4096;
    info.lo_sizelimit = 65536;
    strcpy((char *)info.lo_file_name, "msdos");
    TAP_IS(ioctl(lfd, LOOP_SET_STATUS64, &info), 0, "loop: offset and size limit set");
    memset(&info, 0xff, sizeof(info));
    TAP_IS(ioctl(lfd, LOOP_GET_STATUS64, &info), 0, "loop: status read");
    TAP_OK(info.lo_offset == 4096 && info.lo_sizelimit == 65536 && info.lo_number == 4 &&
               !strcmp((char *)info.lo_file_name, "msdos") && info.lo_encrypt_type == 0,
           "loop: status fields");
    unsigned long long bytes = 0;
    TAP_OK(ioctl(lfd, BLKGETSIZE64, &bytes) == 0 && bytes == 65536, "loop: size follows the limit");
    TAP_IS(read_number("/sys/block/loop4/loop/offset"), 4096, "loop: sysfs offset");
    /* Reads through the device start at the offset into the file. */
    TAP_OK(pread64(lfd, page, 512, 0) == 512 && pread64(img, page2, 512, 4096) == 512 &&
               !memcmp(page, page2, 512),
           "loop: device sector 0 is file byte 4096");
    /* A read-only file binds a read-only device. */
    TAP_IS(ioctl(lfd, LOOP_CLR_FD, 0), 0, "loop: cleared");
    TAP_IS(ioctl(lfd, LOOP_SET_FD, ro), 0, "loop: read-only file bound");
    int flag = -1;
    TAP_OK(ioctl(lfd, BLKROGET, &flag) == 0 && flag == 1, "loop: read-only file gives a read-only device");
    TAP_OK(fails_with(pwrite64(lfd, page, 512, 0), EPERM), "loop: writes to it fail");
    ioctl(lfd, LOOP_CLR_FD, 0);
    /* XOR transfer: the file holds the data XOR the key. */
    TAP_IS(ioctl(lfd, LOOP_SET_FD, img), 0, "loop: bound again");
    memset(&info, 0, sizeof(info));
    info.lo_encrypt_type = LO_CRYPT_XOR;
    info.lo_encrypt_key_size = 3;
    memcpy(info.lo_encrypt_key, "abc", 3);
    TAP_IS(ioctl(lfd, LOOP_SET_STATUS64, &info), 0, "loop: XOR transfer set");
    for (int i = 0; i < 4096; i++)
        page[i] = (char)i;
    TAP_IS(pwrite64(lfd, page, 4096, 8192), 4096, "loop: XOR write");
    TAP_IS(fsync(lfd), 0, "loop: fsync");
    pread64(img, page2, 4096, 8192);
    int ok = 1;
    for (int i = 0; i < 4096; i++)
        if ((char)(page2[i] ^ "abc"[(i % 512) % 3]) != page[i])
            ok = 0;
    TAP_OK(ok, "loop: file holds the XOR of the data");
    ioctl(lfd, LOOP_CLR_FD, 0);
    close(lfd);
    close(ro);
    close(img);
}

static void test_device_io(void)
{
    char path[64];
    int img = copy_image("msdos", path);
    int lfd = bind_loop(5, img, 0);
    TAP_OK(lfd >= 0, "io: bound");
    unsigned long long bytes = 0;
    unsigned int sectors = 0;
    int ssz = 0;
    TAP_OK(ioctl(lfd, BLKGETSIZE64, &bytes) == 0 && bytes == IMG_SIZE, "io: BLKGETSIZE64");
    TAP_OK(ioctl(lfd, BLKGETSIZE, &sectors) == 0 && sectors == IMG_SIZE / 512, "io: BLKGETSIZE");
    TAP_OK(ioctl(lfd, BLKSSZGET, &ssz) == 0 && ssz == 512, "io: BLKSSZGET");
    /* Buffered: the write reaches the file after fsync. */
    for (int i = 0; i < 4096; i++)
        page[i] = (char)(i * 7 + 1);
    TAP_IS(pwrite64(lfd, page + 100, 1000, 20000), 1000, "io: unaligned buffered write");
    TAP_IS(fsync(lfd), 0, "io: fsync");
    memset(page2, 0, sizeof(page2));
    TAP_OK(pread64(img, page2, 1000, 20000) == 1000 && !memcmp(page2, page + 100, 1000), "io: file has the data");
    TAP_IS(lseek64(lfd, 0, SEEK_END), IMG_SIZE, "io: seek to the end");
    TAP_IS(read(lfd, page2, 10), 0, "io: read at the end is empty");
    TAP_OK(fails_with(pwrite64(lfd, page, 10, IMG_SIZE), ENOSPC), "io: write at the end has no space");
    /* Direct: aligned transfers bypass the cache. */
    int dfd = open(DEV "/loop5", O_RDWR | O_DIRECT);
    TAP_OK(dfd >= 0, "io: O_DIRECT open");
    for (int i = 0; i < 4096; i++)
        page[i] = (char)(i * 13 + 5);
    TAP_IS(pwrite64(dfd, page, 4096, 65536), 4096, "io: direct write");
    memset(page2, 0, sizeof(page2));
    TAP_OK(pread64(img, page2, 4096, 65536) == 4096 && !memcmp(page, page2, 4096),
           "io: direct write is in the file at once");
    for (int i = 0; i < 4096; i++)
        page2[i] = (char)(i * 3);
    pwrite64(img, page2, 4096, 131072);
    memset(page, 0, sizeof(page));
    TAP_OK(pread64(dfd, page, 4096, 131072) == 4096 && !memcmp(page, page2, 4096), "io: direct read sees the file");
    TAP_OK(fails_with(pread64(dfd, page, 4096, 100), EINVAL), "io: misaligned direct read refused");
    /* Asynchronous direct I/O: the events carry the byte counts. */
    aio_context_t ctx = 0;
    TAP_IS(syscall(__NR_io_setup, 4, &ctx), 0, "aio: io_setup");
    struct iocb w, r, *v[2] = {&w, &r};
    memset(&w, 0, sizeof(w));
    memset(&r, 0, sizeof(r));
    static char wbuf[8192] __attribute__((aligned(4096)));
    static char rbuf[8192] __attribute__((aligned(4096)));
    for (int i = 0; i < 8192; i++)
        wbuf[i] = (char)(i * 5 + 3);
    w.aio_lio_opcode = IOCB_CMD_PWRITE;
    w.aio_fildes = dfd;
    w.aio_buf = (unsigned long)wbuf;
    w.aio_nbytes = 8192;
    w.aio_offset = 196608;
    w.aio_data = 1;
    TAP_IS(syscall(__NR_io_submit, ctx, 1, v), 1, "aio: direct write submitted");
    struct io_event ev[2];
    memset(ev, 0, sizeof(ev));
    TAP_OK(syscall(__NR_io_getevents, ctx, 1, 1, ev, NULL) == 1 && ev[0].data == 1 && ev[0].res == 8192,
           "aio: direct write completes with its count");
    memset(page2, 0, sizeof(page2));
    TAP_OK(pread64(img, page2, 4096, 196608 + 4096) == 4096 && !memcmp(page2, wbuf + 4096, 4096),
           "aio: direct write reached the file");
    r.aio_lio_opcode = IOCB_CMD_PREAD;
    r.aio_fildes = dfd;
    r.aio_buf = (unsigned long)rbuf;
    r.aio_nbytes = 8192;
    r.aio_offset = 196608;
    r.aio_data = 2;
    TAP_IS(syscall(__NR_io_submit, ctx, 1, v + 1), 1, "aio: direct read submitted");
    TAP_OK(syscall(__NR_io_getevents, ctx, 1, 1, ev, NULL) == 1 && ev[0].data == 2 && ev[0].res == 8192 &&
               !memcmp(rbuf, wbuf, 8192),
           "aio: direct read completes with the data");
    syscall(__NR_io_destroy, ctx);
    close(dfd);
    /* Read-only flag and flush. */
    int ro = 1;
    TAP_IS(ioctl(lfd, BLKROSET, &ro), 0, "io: BLKROSET");
    TAP_OK(fails_with(pwrite64(lfd, page, 512, 0), EPERM), "io: write to a read-only device");
    ro = 0;
    ioctl(lfd, BLKROSET, &ro);
    TAP_IS(ioctl(lfd, BLKFLSBUF, 0), 0, "io: BLKFLSBUF");
    /* BLKPG adds and deletes a partition; overlaps are refused. */
    struct blkpg_partition part;
    memset(&part, 0, sizeof(part));
    part.start = 512 * 1024;
    part.length = 256 * 1024;
    part.pno = 3;
    struct blkpg_ioctl_arg arg = {BLKPG_ADD_PARTITION, 0, sizeof(part), &part};
    TAP_IS(ioctl(lfd, BLKPG, &arg), 0, "io: BLKPG add");
    TAP_IS(read_number("/sys/block/loop5/loop5p3/start"), 1024, "io: added partition's start");
    TAP_IS(proc_partitions_blocks("loop5p3"), 256, "io: added partition listed");
    /* Statistics: a partition's read counts in the partition and in the whole disk. */
    long long p0[11], d0[11], p1[11], d1[11];
    int pfd = open(DEV "/loop5p3", O_RDONLY | O_DIRECT);
    int got = read_stats("/sys/block/loop5/loop5p3/stat", p0) + read_stats("/sys/block/loop5/stat", d0);
    got += pread64(pfd, page, 4096, 0) == 4096;
    got += read_stats("/sys/block/loop5/loop5p3/stat", p1) + read_stats("/sys/block/loop5/stat", d1);
    TAP_OK(got == 5 && p1[0] - p0[0] == 1 && p1[2] - p0[2] == 8 && d1[0] - d0[0] == 1 && d1[2] - d0[2] == 8 &&
               p1[8] == 0 && d1[8] == 0,
           "stat: a partition's read counts in it and in its disk");
    close(pfd);
    part.pno = 4;
    TAP_OK(fails_with(ioctl(lfd, BLKPG, &arg), EBUSY), "io: overlapping partition refused");
    arg.op = BLKPG_DEL_PARTITION;
    part.pno = 3;
    TAP_IS(ioctl(lfd, BLKPG, &arg), 0, "io: BLKPG delete");
    TAP_IS(proc_partitions_blocks("loop5p3"), -1, "io: deleted partition gone");
    ioctl(lfd, LOOP_CLR_FD, 0);
    close(lfd);
    close(img);
}

static void test_loop_lifecycle(void)
{
    char path[64];
    struct loop_info64 info;
    struct loop_info old;
    int img = copy_image("msdos", path);
    int ro = open(path, O_RDONLY);
    /* Clearing while another opener holds the device defers to the last close. */
    int a = bind_loop(6, ro, 0);
    int b = open(DEV "/loop6", O_RDONLY);
    TAP_OK(a >= 0 && b >= 0, "lifecycle: bound and opened twice");
    TAP_IS(ioctl(a, LOOP_CLR_FD, 0), 0, "lifecycle: clear while open elsewhere");
    memset(&info, 0, sizeof(info));
    TAP_OK(ioctl(b, LOOP_GET_STATUS64, &info) == 0 && (info.lo_flags & LO_FLAGS_AUTOCLEAR),
           "lifecycle: autoclear set instead");
    close(a);
    close(b);
    a = open(DEV "/loop6", O_RDWR);
    TAP_OK(fails_with(ioctl(a, LOOP_GET_STATUS64, &info), ENXIO), "lifecycle: unbound at the last close");
    /* A read-only binding swaps its file for one of the same size only. */
    char other[64];
    int gpt = copy_image("gpt", other);
    int small = open("/tmp/small.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    write(small, buf, 4096);
    ioctl(a, LOOP_SET_FD, ro);
    TAP_IS(ioctl(a, LOOP_CHANGE_FD, gpt), 0, "lifecycle: file of the same size swapped in");
    TAP_OK(fails_with(ioctl(a, LOOP_CHANGE_FD, small), EINVAL), "lifecycle: file of another size refused");
    /* The old status record cannot hold an offset of 4 GiB. */
    memset(&info, 0, sizeof(info));
    info.lo_offset = 1ULL << 32;
    ioctl(a, LOOP_SET_STATUS64, &info);
    TAP_OK(fails_with(ioctl(a, LOOP_GET_STATUS, &old), EOVERFLOW), "lifecycle: old status overflows");
    ioctl(a, LOOP_CLR_FD, 0);
    close(a);
    /* The control node removes an unused device and adds it again. */
    int ctl = open(DEV "/loop-control", O_RDWR);
    TAP_IS(ioctl(ctl, LOOP_CTL_REMOVE, 7), 7, "lifecycle: device 7 removed");
    TAP_IS(read_number("/sys/block/loop7/range"), -1, "lifecycle: its disk is gone");
    TAP_IS(ioctl(ctl, LOOP_CTL_ADD, 7), 7, "lifecycle: device 7 added again");
    close(ctl);
    /* Re-reading the table keeps the partitions. */
    a = bind_loop(6, img, LO_FLAGS_PARTSCAN);
    TAP_IS(ioctl(a, BLKRRPART, 0), 0, "lifecycle: BLKRRPART");
    TAP_IS(read_number("/sys/block/loop6/loop6p5/start"), 1088, "lifecycle: logical partition after re-read");
    ioctl(a, LOOP_CLR_FD, 0);
    close(a);
    close(small);
    close(gpt);
    close(ro);
    close(img);
}

/* The generic block ioctls' checks and arithmetic, partition resizing and
 * a direct write whose buffer faults half-way. */
static void test_block_ioctls(void)
{
    char path[64];
    int img = copy_image("msdos", path);
    int lfd = bind_loop(3, img, 0);
    TAP_OK(lfd >= 0, "ioctl: bound");
    unsigned int v = 0;
    TAP_IS(ioctl(lfd, BLKRASET, 256), 0, "ioctl: BLKRASET 256 sectors");
    TAP_OK(ioctl(lfd, BLKRAGET, &v) == 0 && v == 256, "ioctl: BLKRAGET gives them back");
    TAP_OK(fails_with(ioctl(lfd, BLKRAGET, 0), EINVAL), "ioctl: BLKRAGET to a null pointer");
    /* 8388608 sectors times 512 wraps to 0 in 32 bits. */
    ioctl(lfd, BLKRASET, 8388608);
    TAP_OK(ioctl(lfd, BLKFRAGET, &v) == 0 && v == 0, "ioctl: read-ahead arithmetic wraps in 32 bits");
    int bs = 1024;
    TAP_IS(ioctl(lfd, BLKBSZSET, &bs), 0, "ioctl: BLKBSZSET 1024");
    bs = 0;
    TAP_OK(ioctl(lfd, BLKBSZGET, &bs) == 0 && bs == 1024, "ioctl: BLKBSZGET");
    static const int bad_sizes[] = {1000, 256, 8192};
    int refused = 0;
    for (unsigned i = 0; i < sizeof(bad_sizes) / sizeof(bad_sizes[0]); i++)
        refused += fails_with(ioctl(lfd, BLKBSZSET, &bad_sizes[i]), EINVAL);
    TAP_IS(refused, 3, "ioctl: block sizes off powers of two, below 512 or above a page refused");
    TAP_OK(fails_with(ioctl(lfd, BLKBSZSET, 0), EINVAL), "ioctl: BLKBSZSET from a null pointer");
    bs = 4096;
    ioctl(lfd, BLKBSZSET, &bs);
    unsigned short s16 = 0;
    unsigned int pbs = 0, iomin = 0, zeroes = 7;
    int align = -5;
    TAP_OK(ioctl(lfd, BLKSECTGET, &s16) == 0 && s16 > 0 && ioctl(lfd, BLKPBSZGET, &pbs) == 0 && pbs == 512 &&
               ioctl(lfd, BLKIOMIN, &iomin) == 0 && iomin == 512 && ioctl(lfd, BLKALIGNOFF, &align) == 0 &&
               align == 0 && ioctl(lfd, BLKDISCARDZEROES, &zeroes) == 0 && zeroes == 0,
           "ioctl: queue limits read back");
    TAP_OK(fails_with(ioctl(lfd, BLKGETSIZE64, (void *)16), EFAULT), "ioctl: faulting destination");
    TAP_OK(fails_with(ioctl(lfd, BLKTRACESTART, 0), ENOTTY), "ioctl: no block tracing");
    /* Range commands: write access, 512-byte multiples, inside the device. */
    unsigned long long range[2] = {512, 1000};
    TAP_OK(fails_with(ioctl(lfd, BLKDISCARD, range), EINVAL), "ioctl: BLKDISCARD of 1000 bytes refused");
    range[0] = IMG_SIZE - 512;
    range[1] = 1024;
    TAP_OK(fails_with(ioctl(lfd, BLKZEROOUT, range), EINVAL), "ioctl: BLKZEROOUT past the end refused");
    int rfd = open(DEV "/loop3", O_RDONLY);
    range[0] = 0;
    range[1] = 512;
    TAP_OK(fails_with(ioctl(rfd, BLKDISCARD, range), EBADF), "ioctl: BLKDISCARD on a read-only open");
    close(rfd);
    memset(page, 0x6b, 4096);
    pwrite64(lfd, page, 4096, 8192);
    fsync(lfd);
    range[0] = 8192 + 1024;
    range[1] = 1024;
    TAP_IS(ioctl(lfd, BLKZEROOUT, range), 0, "ioctl: BLKZEROOUT");
    ioctl(lfd, BLKFLSBUF, 0);
    pread64(lfd, page2, 4096, 8192);
    TAP_OK(page2[1023] == 0x6b && page2[1024] == 0 && page2[2047] == 0 && page2[2048] == 0x6b,
           "ioctl: only the range reads as zeros");
    /* Partition changes: number 0, a new start and an unknown partition
     * are refused; resizing in place changes the size. */
    struct blkpg_partition part;
    memset(&part, 0, sizeof(part));
    part.start = 512 * 1024;
    part.length = 128 * 1024;
    part.pno = 0;
    struct blkpg_ioctl_arg arg = {BLKPG_ADD_PARTITION, 0, sizeof(part), &part};
    TAP_OK(fails_with(ioctl(lfd, BLKPG, &arg), EINVAL), "blkpg: partition 0 refused");
    part.pno = 2;
    TAP_IS(ioctl(lfd, BLKPG, &arg), 0, "blkpg: partition 2 added");
    arg.op = BLKPG_RESIZE_PARTITION;
    part.length = 256 * 1024;
    TAP_IS(ioctl(lfd, BLKPG, &arg), 0, "blkpg: resized in place");
    TAP_IS(read_number("/sys/block/loop3/loop3p2/size"), 512, "blkpg: sysfs shows the new size");
    part.start += 4096;
    TAP_OK(fails_with(ioctl(lfd, BLKPG, &arg), EINVAL), "blkpg: resize to a new start refused");
    part.pno = 9;
    TAP_OK(fails_with(ioctl(lfd, BLKPG, &arg), ENXIO), "blkpg: resize of an unknown partition");
    arg.op = 7;
    TAP_OK(fails_with(ioctl(lfd, BLKPG, &arg), EINVAL), "blkpg: unknown operation");
    int pfd = open(DEV "/loop3p2", O_RDONLY);
    TAP_OK(pfd >= 0 && fails_with(ioctl(pfd, BLKRRPART, 0), EINVAL), "ioctl: BLKRRPART on a partition refused");
    unsigned long long psize = 0;
    TAP_OK(ioctl(pfd, BLKGETSIZE64, &psize) == 0 && psize == 256 * 1024, "blkpg: the partition has the new size");
    close(pfd);
    arg.op = BLKPG_DEL_PARTITION;
    part.pno = 2;
    ioctl(lfd, BLKPG, &arg);
    /* A direct write whose buffer ends in an unmapped page: the block of
     * that page is written with zeros and the write fails. */
    int dfd = open(DEV "/loop3", O_RDWR | O_DIRECT);
    char *two = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    memset(two, 0x21, 8192);
    TAP_IS(pwrite64(dfd, two, 8192, 65536), 8192, "dio: direct write of two pages");
    munmap(two + 4096, 4096);
    memset(two, 0x42, 4096);
    TAP_OK(fails_with(pwrite64(dfd, two, 8192, 65536), EFAULT), "dio: a faulting buffer fails the write");
    memset(page, 0x55, 4096);
    memset(page2, 0x55, 4096);
    pread64(dfd, page, 4096, 65536);
    pread64(dfd, page2, 4096, 65536 + 4096);
    int zeros = 1;
    for (int i = 0; i < 4096; i++)
        zeros &= page2[i] == 0;
    TAP_OK(page[0] == 0x42 && page[4095] == 0x42 && zeros, "dio: mapped blocks completed with zeros");
    munmap(two, 4096);
    close(dfd);
    /* A device of 4 TiB: its sector count does not fit BLKGETSIZE. */
    int big = open("/tmp/big.img", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ioctl(lfd, LOOP_CLR_FD, 0);
    if (ftruncate64(big, 4ULL << 40) == 0 && ioctl(lfd, LOOP_SET_FD, big) == 0) {
        unsigned int sectors;
        unsigned long long bytes = 0;
        TAP_OK(fails_with(ioctl(lfd, BLKGETSIZE, &sectors), EFBIG), "ioctl: BLKGETSIZE of 4 TiB too large");
        TAP_OK(ioctl(lfd, BLKGETSIZE64, &bytes) == 0 && bytes == 4ULL << 40, "ioctl: BLKGETSIZE64 of 4 TiB");
        ioctl(lfd, LOOP_CLR_FD, 0);
    } else {
        TAP_OK(0, "ioctl: a 4 TiB sparse file bound");
        TAP_OK(0, "ioctl: (skipped)");
    }
    close(big);
    unlink("/tmp/big.img");
    close(lfd);
    close(img);
}

static void test_ioprio(void)
{
    setpgid(0, 0);  /* a group of its own: the group's best is this process's */
    /* A process that never did block I/O has no context: it reads level 4.
     * This one has done I/O: its context holds class none, level 0. */
    pid_t child = fork();
    if (child == 0)
        _exit(syscall(__NR_ioprio_get, IOPRIO_WHO_PROCESS, 0) == 4 ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    TAP_IS(status, 0, "ioprio: no I/O context reads class none, level 4");
    TAP_IS(syscall(__NR_ioprio_get, IOPRIO_WHO_PROCESS, 0), 0, "ioprio: a context without a priority reads 0");
    TAP_IS(syscall(__NR_ioprio_set, IOPRIO_WHO_PROCESS, 0, (2 << IOPRIO_CLASS_SHIFT) | 6), 0, "ioprio: set");
    TAP_IS(syscall(__NR_ioprio_get, IOPRIO_WHO_PROCESS, getpid()), (2 << IOPRIO_CLASS_SHIFT) | 6, "ioprio: get");
    TAP_OK(fails_with(syscall(__NR_ioprio_set, IOPRIO_WHO_PROCESS, 0, (2 << IOPRIO_CLASS_SHIFT) | 8), EINVAL),
           "ioprio: level 8 refused");
    TAP_OK(fails_with(syscall(__NR_ioprio_set, 9, 0, 0), EINVAL), "ioprio: bad selector");
    TAP_IS(syscall(__NR_ioprio_get, IOPRIO_WHO_PGRP, 0), (2 << IOPRIO_CLASS_SHIFT) | 6, "ioprio: process group");
}

int main(void)
{
    tap_plan("block", 119);
    mount("proc", "/proc", "proc", 0, 0);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir(DEV, 0755);
    TAP_IS(mount("devtmpfs", DEV, "devtmpfs", 0, 0), 0, "devtmpfs mounted");
    int ctl = open(DEV "/loop-control", O_RDWR);
    TAP_IS(ioctl(ctl, LOOP_CTL_GET_FREE, 0), 0, "loop-control: first free device");
    TAP_OK(fails_with(ioctl(ctl, LOOP_CTL_ADD, 1), EEXIST), "loop-control: existing device");
    close(ctl);
    check_table("msdos", 0);
    check_table("gpt", 1);
    check_table("mac", 2);
    test_loop_ioctls();
    test_device_io();
    test_loop_lifecycle();
    test_block_ioctls();
    test_ioprio();
    return tap_done();
}
