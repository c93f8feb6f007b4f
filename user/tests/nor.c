/* NOR flash from user space: the board's partitions of the Intel-style chip
 * the runner attached to chip select 1, /proc/mtd, and reads, writes,
 * erases, locks and unlocks through /dev/mtd0. The runner then finds the
 * pattern written at block 1 + 10 in the flash file. */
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

static char buf[512], back[512];

static int erase(int fd, unsigned start, unsigned len)
{
    struct erase_info_user e = {start, len};
    return ioctl(fd, MEMERASE, &e);
}

static int lock_op(int fd, unsigned long cmd, unsigned start, unsigned len)
{
    struct erase_info_user e = {start, len};
    return ioctl(fd, cmd, &e);
}

static int rw_at(int fd, int write_, unsigned off, char *p, int n)
{
    if (lseek(fd, off, SEEK_SET) < 0)
        return -1;
    return write_ ? write(fd, p, n) : read(fd, p, n);
}

int main(void)
{
    tap_plan("nor", 6);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    mknod("/dev/mtd0", S_IFCHR | 0600, (90u << 8) | 0);

    static char text[512];
    read_text("/proc/mtd", text, sizeof text);
    tap_is_str(text,
               "dev:    size   erasesize  name\n"
               "mtd0: 00400000 00020000 \"complete\"\n"
               "mtd1: 00080000 00020000 \"kernel\"\n"
               "mtd2: 00340000 00020000 \"rootfs\"\n",
               "proc_mtd");

    int fd = open("/dev/mtd0", O_RDWR);
    struct mtd_info_user info;
    memset(&info, 0xaa, sizeof info);
    int r = ioctl(fd, MEMGETINFO, &info);
    tap_ok(fd >= 0 && r == 0 && info.type == 3 && (info.flags & 0xc00) == 0xc00 && info.size == 0x400000 &&
               info.erasesize == BLOCK && info.writesize == 1,
           "getinfo");

    /* Erase, write at an odd offset, read back. */
    for (int i = 0; i < 100; i++)
        buf[i] = (char)(i * 3 + 5);
    int ok = erase(fd, BLOCK, BLOCK) == 0 && rw_at(fd, 1, BLOCK + 10, buf, 100) == 100 &&
             rw_at(fd, 0, BLOCK + 9, back, 102) == 102;
    tap_ok(ok && (unsigned char)back[0] == 0xff && memcmp(back + 1, buf, 100) == 0 &&
               (unsigned char)back[101] == 0xff,
           "erase_write_read");

    /* A locked block refuses writes and erases; unlocked it takes them. */
    int locked = erase(fd, 2 * BLOCK, BLOCK) == 0 && lock_op(fd, MEMLOCK, 2 * BLOCK, BLOCK) == 0 &&
                 lock_op(fd, MEMISLOCKED, 2 * BLOCK, BLOCK) == 1;
    int refused = fails_with(rw_at(fd, 1, 2 * BLOCK, buf, 4), EROFS) && fails_with(erase(fd, 2 * BLOCK, BLOCK), EROFS);
    tap_ok(locked && refused, "lock_refuses");
    int unlocked = lock_op(fd, MEMUNLOCK, 2 * BLOCK, BLOCK) == 0 && lock_op(fd, MEMISLOCKED, 2 * BLOCK, BLOCK) == 0 &&
                   rw_at(fd, 1, 2 * BLOCK, buf, 4) == 4 && rw_at(fd, 0, 2 * BLOCK, back, 4) == 4 &&
                   memcmp(back, buf, 4) == 0;
    tap_ok(unlocked, "unlock_allows");

    /* Misaligned erases are refused. */
    tap_ok(fails_with(erase(fd, BLOCK + 512, BLOCK), EINVAL), "misaligned_erase");
    close(fd);
    return tap_done();
}
