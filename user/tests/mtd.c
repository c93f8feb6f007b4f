/* The flash from user space: /proc/mtd, the /dev/mtdN nodes of the board's
 * partitions (reads, writes, erases, out-of-band bytes, bad blocks, ECC
 * statistics and layout, raw mode), with the faults the runner injected
 * into the model's flash: block 200 factory-bad, and in block 20 of
 * "rootfs" a corrected bit flip (page 4), two flipped bits of an erased
 * page (page 5) and an uncorrectable page (page 6). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tap.h>
#include <uapi/asm/stat.h>
#include <uapi/mtd/mtd-abi.h>
#include <unistd.h>

#include "util.h"

#define BLOCK 0x20000
#define PAGE 2048
#define ROOTFS_SIZE 0x0f700000u

static char buf[2 * PAGE], back[2 * PAGE];

static int read_or_diag(const char *path, char *out, int size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        tap_diag("open %s: errno %d", path, errno);
        return -1;
    }
    int n = 0, r;
    while (n < size - 1 && (r = read(fd, out + n, size - 1 - n)) > 0)
        n += r;
    if (r < 0)
        tap_diag("read %s: errno %d", path, errno);
    out[n] = 0;
    close(fd);
    return n;
}

static int erase(int fd, unsigned start, unsigned len)
{
    struct erase_info_user e = {start, len};
    return ioctl(fd, MEMERASE, &e);
}

static int all_ff(const char *p, int n)
{
    for (int i = 0; i < n; i++)
        if ((unsigned char)p[i] != 0xff)
            return 0;
    return 1;
}

/* The nodes of major 90: mtdN at minor 2N, mtdNro at 2N + 1. */
static void make_nodes(void)
{
    static const char *const names[] = {"/dev/mtd0", "/dev/mtd0ro", "/dev/mtd1", "/dev/mtd1ro", "/dev/mtd2",
                                        "/dev/mtd2ro"};
    for (unsigned i = 0; i < 6; i++)
        mknod(names[i], S_IFCHR | 0600, (90u << 8) | i);
}

int main(void)
{
    tap_plan("mtd", 17);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    if (access("/sys/class", F_OK) != 0) {
        mkdir("/sys", 0755);
        mount("sysfs", "/sys", "sysfs", 0, 0);
    }
    make_nodes();

    static char text[512];
    read_or_diag("/proc/mtd", text, sizeof text);
    tap_is_str(text,
               "dev:    size   erasesize  name\n"
               "mtd0: 10000000 00020000 \"complete\"\n"
               "mtd1: 00800000 00020000 \"kernel\"\n"
               "mtd2: 0f700000 00020000 \"rootfs\"\n",
               "proc_mtd");

    int fd = open("/dev/mtd2", O_RDWR);
    struct mtd_info_user info;
    memset(&info, 0xaa, sizeof info);
    int r = ioctl(fd, MEMGETINFO, &info);
    tap_ok(fd >= 0 && r == 0 && info.type == 4 && info.flags == 0x400 && info.size == ROOTFS_SIZE &&
               info.erasesize == BLOCK && info.writesize == PAGE && info.oobsize == 64,
           "getinfo");

    int ro = open("/dev/mtd2", O_RDONLY);
    tap_ok(fails_with(open("/dev/mtd1ro", O_RDWR), EACCES) && fails_with(erase(ro, 0, BLOCK), EPERM),
           "read_only_nodes");

    /* Erase, program two pages, read them back whole and in part. */
    r = erase(fd, 10 * BLOCK, BLOCK);
    tap_ok(r == 0 && pread64(fd, back, PAGE, 10 * BLOCK) == PAGE && all_ff(back, PAGE), "erase_reads_ff");
    for (int i = 0; i < 2 * PAGE; i++)
        buf[i] = (char)(i * 7 + 3);
    r = pwrite64(fd, buf, 2 * PAGE, 10 * BLOCK);
    memset(back, 0, sizeof back);
    tap_ok(r == 2 * PAGE && pread64(fd, back, 2 * PAGE, 10 * BLOCK) == 2 * PAGE && !memcmp(buf, back, 2 * PAGE),
           "write_read_back");
    memset(back, 0, sizeof back);
    tap_ok(pread64(fd, back, 100, 10 * BLOCK + PAGE + 300) == 100 && !memcmp(back, buf + PAGE + 300, 100) &&
               pread64(fd, back, 10, 10 * BLOCK + PAGE + 1000) == 10 && !memcmp(back, buf + PAGE + 1000, 10),
           "partial_page_reads");
    tap_ok(fails_with(pwrite64(fd, buf, 512, 10 * BLOCK + 2 * PAGE + 100), EINVAL), "unaligned_write");

    /* Out-of-band bytes in place: bytes 2..5 of page 2's spare area. */
    unsigned char oob[8] = {0x11, 0x22, 0x33, 0x44};
    struct mtd_oob_buf ob = {10 * BLOCK + 2 * PAGE + 2, 4, oob};
    r = ioctl(fd, MEMWRITEOOB, &ob);
    unsigned char got[8];
    memset(got, 0, sizeof got);
    struct mtd_oob_buf rb = {10 * BLOCK + 2 * PAGE, 8, got};
    int r2 = ioctl(fd, MEMREADOOB, &rb);
    tap_ok(r == 0 && ob.length == 4 && r2 == 0 && rb.start == 8 && got[0] == 0xff && got[1] == 0xff &&
               got[2] == 0x11 && got[5] == 0x44 && got[6] == 0xff,
           "oob_write_read");

    /* Bad blocks: the injected factory-bad block 200 (block 128 here), and
     * one marked now; both counted. */
    long long ofs = 10LL * BLOCK, bad = 128LL * BLOCK, mark = 11LL * BLOCK;
    struct mtd_ecc_stats st0, st1;
    int isbad10 = ioctl(fd, MEMGETBADBLOCK, &ofs);
    int isbad128 = ioctl(fd, MEMGETBADBLOCK, &bad);
    ioctl(fd, ECCGETSTATS, &st0);
    r = ioctl(fd, MEMSETBADBLOCK, &mark);
    int marked = ioctl(fd, MEMGETBADBLOCK, &mark);
    ioctl(fd, ECCGETSTATS, &st1);
    tap_ok(isbad10 == 0 && isbad128 == 1 && r == 0 && marked == 1 && st0.badblocks == 1 &&
               st1.badblocks == 2 && fails_with(erase(fd, 11 * BLOCK, BLOCK), EIO),
           "bad_blocks");

    /* ECC: a corrected flip is counted, data intact; two flipped bits of
     * an erased page read as erased; an uncorrectable page is counted and
     * its data still delivered. */
    unsigned base = 20 * BLOCK;
    ioctl(fd, ECCGETSTATS, &st0);
    r = pread64(fd, back, PAGE, base + 4 * PAGE);
    ioctl(fd, ECCGETSTATS, &st1);
    tap_ok(r == PAGE && all_ff(back, PAGE) && st1.corrected == st0.corrected + 1 && st1.errors == st0.errors,
           "corrected_flip_counted");
    r = pread64(fd, back, PAGE, base + 5 * PAGE);
    ioctl(fd, ECCGETSTATS, &st0);
    tap_ok(r == PAGE && all_ff(back, PAGE) && st0.errors == st1.errors, "erased_page_with_flips");
    r = pread64(fd, back, PAGE, base + 6 * PAGE);
    ioctl(fd, ECCGETSTATS, &st1);
    tap_ok(r == PAGE && (unsigned char)back[0] == 0x00 && st1.errors == st0.errors + 1, "uncorrectable_counted");

    /* Raw mode bypasses the ECC: the corrected bit shows. */
    r = ioctl(fd, MTDFILEMODE, MTD_FILE_MODE_RAW);
    lseek64(fd, base + 4 * PAGE, SEEK_SET);
    int n = read(fd, back, PAGE);
    ioctl(fd, MTDFILEMODE, MTD_FILE_MODE_NORMAL);
    tap_ok(r == 0 && n == PAGE && (unsigned char)back[0] == 0xfe && all_ff(back + 1, PAGE - 1), "raw_mode");

    struct nand_ecclayout_user lay;
    r = ioctl(fd, ECCGETLAYOUT, &lay);
    tap_ok(r == 0 && lay.eccbytes == 28 && lay.oobavail == 35 && lay.oobfree[0].offset == 1 &&
               lay.oobfree[0].length == 8 && lay.oobfree[1].offset == 16 && lay.oobfree[1].length == 9 &&
               lay.eccpos[0] == 9,
           "ecc_layout");

    /* The end of the device. */
    lseek64(fd, ROOTFS_SIZE, SEEK_SET);
    int rd = read(fd, back, 16);
    tap_ok(rd == 0 && fails_with(write(fd, buf, PAGE), ENOSPC) &&
               fails_with(lseek64(fd, (long long)ROOTFS_SIZE + 1, SEEK_SET), EINVAL),
           "end_of_device");

    /* The board's partitions are all windows: no partition of a partition. */
    struct {
        long long start, length;
        int pno;
        char devname[64], volname[64];
    } part = {0, BLOCK, 0, "extra", ""};
    struct {
        int op, flags, datalen;
        void *data;
    } arg = {1, 0, sizeof part, &part};
    tap_ok(fails_with(ioctl(fd, 0x20001269, &arg), EINVAL) && fails_with(ioctl(fd, 0x4d99, 0), ENOTTY),
           "blkpg_and_unknown");

    static char attr[64];
    read_or_diag("/sys/class/mtd/mtd2/offset", attr, sizeof attr);
    tap_is_str(attr, "9437184\n", "sysfs_offset");
    close(ro);
    close(fd);
    return tap_done();
}
