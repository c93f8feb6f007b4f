/* UBI from user space, on the flash whose "rootfs" partition (mtd2) holds
 * the host-made image (one dynamic volume "rootfs" of 9 LEBs with 300000
 * pattern bytes): attach and detach through /dev/ubi_ctrl, volumes made,
 * resized, renamed and removed through /dev/ubi0, a volume read through
 * /dev/ubi0_0 and its LEB commands. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tap.h>
#include <uapi/asm/stat.h>
#include <uapi/mtd/ubi-user.h>
#include <unistd.h>

#include "util.h"

#define LEB 126976
#define IMAGE_BYTES 300000

static char buf[LEB], back[LEB];

/* ioctl on an open node: the result, or the negative error. */
static int vioctl(int fd, unsigned cmd, void *arg)
{
    int r = ioctl(fd, cmd, arg);
    return r < 0 ? -errno : r;
}

/* Fills buf with n bytes of the stream pattern from stream offset at. */
static void pattern(long at, int n)
{
    for (int i = 0; i < n; i++)
        buf[i] = (char)((at + i) * 11 + 3);
}

/* The stream pattern from stream offset at, read back at volume offset off. */
static int stream_ok(int fd, long long off, long at, int n)
{
    if (pread64(fd, back, n, off) != n)
        return 0;
    pattern(at, n);
    return memcmp(back, buf, n) == 0;
}

/* The major of a character device named in /proc/devices, or -1. */
static int major_of(const char *name)
{
    static char text[2048];
    int fd = open("/proc/devices", O_RDONLY), n = 0, r;
    if (fd < 0)
        return -1;
    while (n < (int)sizeof text - 1 && (r = read(fd, text + n, sizeof text - 1 - n)) > 0)
        n += r;
    text[n] = 0;
    close(fd);
    char want[40];
    snprintf(want, sizeof want, " %s\n", name);
    char *p = strstr(text, want);
    if (!p)
        return -1;
    while (p > text && p[-1] != '\n')
        p--;
    return atoi(p);
}

/* The minor of a misc device, from /proc/misc ("%3i %s" lines). */
static int misc_minor_of(const char *name)
{
    static char text[2048];
    int fd = open("/proc/misc", O_RDONLY), n = 0, r;
    if (fd < 0)
        return -1;
    while (n < (int)sizeof text - 1 && (r = read(fd, text + n, sizeof text - 1 - n)) > 0)
        n += r;
    text[n] = 0;
    close(fd);
    char want[40];
    snprintf(want, sizeof want, " %s\n", name);
    char *p = strstr(text, want);
    if (!p)
        return -1;
    while (p > text && p[-1] != '\n')
        p--;
    return atoi(p);
}

static void node(const char *path, int major, int minor)
{
    unlink(path);
    mknod(path, S_IFCHR | 0600, (major << 8) | minor);
}

static int ctrl(unsigned cmd, void *arg)
{
    int fd = open("/dev/ubi_ctrl", O_RDONLY);
    int r = ioctl(fd, cmd, arg);
    int e = errno;
    close(fd);
    errno = e;
    return r < 0 ? -e : r;
}

static int dev_ioctl(unsigned cmd, void *arg)
{
    int fd = open("/dev/ubi0", O_RDONLY);
    int r = ioctl(fd, cmd, arg);
    int e = errno;
    close(fd);
    return r < 0 ? -e : r;
}

static int attach(void)
{
    struct ubi_attach_req req;
    memset(&req, 0, sizeof req);
    req.ubi_num = -1;
    req.mtd_num = 2;
    int r = ctrl(UBI_CTRL_ATTACH, &req);
    if (r == 0) {
        node("/dev/ubi0", major_of("ubi0"), 0);
        node("/dev/ubi0_0", major_of("ubi0"), 1);
        node("/dev/ubi0_1", major_of("ubi0"), 2);
        return req.ubi_num;
    }
    return r;
}

/* Writes text to a debug switch of ubi0: the count written, or -errno. */
static int dbg_write(const char *name, const char *text)
{
    char path[96];
    snprintf(path, sizeof path, "/dbg/ubi/ubi0/%s", name);
    return (int)write_text(path, text);
}

static const char *dbg_read(const char *name)
{
    static char v[16];
    char path[96];
    snprintf(path, sizeof path, "/dbg/ubi/ubi0/%s", name);
    read_text(path, v, sizeof v);
    return v;
}

/* Makes a dynamic volume and writes an update of `lebs` pattern LEBs to it
 * through its node: 0, or the first negative error. */
static int make_and_fill(int vol_id, const char *name, int lebs)
{
    struct ubi_mkvol_req mk;
    memset(&mk, 0, sizeof mk);
    mk.vol_id = vol_id;
    mk.alignment = 1;
    mk.bytes = (long long)lebs * LEB;
    mk.vol_type = UBI_DYNAMIC_VOLUME;
    strcpy(mk.name, name);
    mk.name_len = (short)strlen(name);
    int r = dev_ioctl(UBI_DEV_MKVOL, &mk);
    if (r)
        return r;
    char path[32];
    snprintf(path, sizeof path, "/dev/ubi0_%d", vol_id);
    node(path, major_of("ubi0"), vol_id + 1);
    int vfd = open(path, O_RDWR);
    long long upd = (long long)lebs * LEB;
    r = vioctl(vfd, UBI_VOL_UPDATE, &upd);
    for (int i = 0; !r && i < lebs; i++) {
        pattern((long)i * LEB, LEB);
        if (write(vfd, buf, LEB) != LEB)
            r = -errno;
    }
    close(vfd);
    return r;
}

static int image_ok(int fd, int bytes)
{
    int off = 0;
    while (off < bytes) {
        int n = read(fd, buf, bytes - off < LEB ? bytes - off : LEB);
        if (n <= 0)
            return 0;
        for (int k = 0; k < n; k++) {
            int i = off + k;
            unsigned char want = i < IMAGE_BYTES ? (unsigned char)(i * 7 + i / 251) : 0xff;
            if ((unsigned char)buf[k] != want) {
                tap_diag("byte %d: %02x, expected %02x", i, (unsigned char)buf[k], want);
                return 0;
            }
        }
        off += n;
    }
    return 1;
}

int main(void)
{
    tap_plan("ubi", 54);
    if (access("/proc/self", F_OK) != 0)
        mount("proc", "/proc", "proc", 0, 0);
    node("/dev/ubi_ctrl", 10, misc_minor_of("ubi_ctrl"));
    tap_is(attach(), 0, "mtd2 attaches as ubi0 through the control node");

    if (access("/sys/class", F_OK) != 0) {
        mkdir("/sys", 0755);
        mount("sysfs", "/sys", "sysfs", 0, 0);
    }
    static char attrs[256];
    const char *names[] = {"eraseblock_size", "total_eraseblocks", "volumes_count", "bad_peb_count",
                           "max_vol_count", "min_io_size", "mtd_num"};
    attrs[0] = 0;
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        char path[64], v[32];
        snprintf(path, sizeof path, "/sys/class/ubi/ubi0/%s", names[i]);
        int afd = open(path, O_RDONLY), n = afd < 0 ? 0 : read(afd, v, sizeof v - 1);
        v[n > 0 ? n : 0] = 0;
        if (afd >= 0)
            close(afd);
        strcat(attrs, v);
    }
    tap_is_str(attrs, "126976\n1972\n1\n4\n128\n2048\n2\n", "the device's sysfs attributes");

    int fd = open("/dev/ubi0_0", O_RDONLY);
    tap_ok(fd >= 0 && image_ok(fd, 9 * LEB), "the host-made volume reads back byte for byte");
    tap_is(read(fd, buf, 10), 0, "the volume ends after its 9 LEBs");
    tap_is(lseek(fd, -10, SEEK_END), 9 * LEB - 10, "seeking from the end");
    tap_is(lseek(fd, 1, SEEK_END), -1, "seeking past the end fails");
    tap_ok(pread64(fd, buf, 10, 9 * LEB + 4096) == -1 && errno == EINVAL,
           "a positioned read beyond the volume's data transfers nothing");
    int lnum = 0;
    tap_is(ioctl(fd, UBI_VOL_LEB_IS_MAPPED, &lnum), 1, "LEB 0 of the image is mapped");

    struct ubi_mkvol_req mk;
    memset(&mk, 0, sizeof mk);
    mk.vol_id = UBI_VOL_NUM_AUTO;
    mk.alignment = 1;
    mk.bytes = 2 * LEB;
    mk.vol_type = UBI_DYNAMIC_VOLUME;
    strcpy(mk.name, "data");
    mk.name_len = 4;
    tap_ok(dev_ioctl(UBI_DEV_MKVOL, &mk) == 0 && mk.vol_id == 1, "a volume is made with the next free id");
    tap_is(dev_ioctl(UBI_DEV_MKVOL, &mk), -EEXIST, "its name cannot be used twice");
    mk.name_len = 3;
    tap_is(dev_ioctl(UBI_DEV_MKVOL, &mk), -EINVAL, "a name length that does not fit the name is refused");

    struct ubi_rsvol_req rs = {5 * LEB - 100, 1};
    tap_is(dev_ioctl(UBI_DEV_RSVOL, &rs), 0, "the volume grows to 5 LEBs");
    int vfd = open("/dev/ubi0_1", O_RDWR);
    tap_ok(vfd >= 0 && lseek(vfd, 0, SEEK_END) == 5 * LEB, "and its node shows 5 LEBs");
    tap_is(ioctl(vfd, UBI_VOL_LEB_IS_MAPPED, &lnum), 0, "a new volume's LEBs are unmapped");
    pattern(0, 16);
    tap_ok(write(vfd, buf, 16) == -1 && errno == EPERM, "a write outside an update is refused");

    /* A volume update of 1 LEB + 1000 bytes in three writes, the last one
     * longer than what is left. */
    long long upd = LEB + 1000;
    int other = open("/dev/ubi0_1", O_RDONLY);
    tap_is(vioctl(vfd, UBI_VOL_UPDATE, &upd), -EBUSY, "an update needs the volume to itself");
    close(other);
    tap_is(vioctl(vfd, UBI_VOL_UPDATE, &upd), 0, "an update starts");
    pattern(0, 600);
    int w1 = write(vfd, buf, 600);
    tap_ok(read(vfd, back, 1) == -1 && errno == EBUSY, "the volume cannot be read while it is updated");
    pattern(600, LEB);
    int w2 = write(vfd, buf, LEB);
    pattern(600 + LEB, 1000);
    int w3 = write(vfd, buf, 1000);
    tap_ok(w1 == 600 && w2 == LEB && w3 == 400, "the last write takes only what was announced");
    tap_ok(stream_ok(vfd, 0, 0, LEB) && stream_ok(vfd, LEB, LEB, 1000), "the update reads back");
    lnum = 2;
    tap_is(ioctl(vfd, UBI_VOL_LEB_IS_MAPPED, &lnum), 0, "LEBs past the update are unmapped");

    /* An atomic change of LEB 3 to 5000 bytes. */
    struct ubi_leb_change_req ch;
    memset(&ch, 0, sizeof ch);
    ch.lnum = 3;
    ch.bytes = 5000;
    tap_is(vioctl(vfd, UBI_VOL_LEB_CHANGE, &ch), 0, "a LEB change starts");
    pattern(7, 3000);
    w1 = write(vfd, buf, 3000);
    pattern(3007, 2000);
    w2 = write(vfd, buf, 2000);
    tap_ok(w1 == 3000 && w2 == 2000, "the change takes its data in two writes");
    tap_ok(stream_ok(vfd, 3LL * LEB, 7, 5000) && pread64(vfd, back, 8, 3LL * LEB + 5000) == 8 &&
               (unsigned char)back[0] == 0xff && (unsigned char)back[7] == 0xff,
           "the changed LEB holds the new data and is erased after it");
    ch.bytes = LEB + 1;
    tap_is(vioctl(vfd, UBI_VOL_LEB_CHANGE, &ch), -EINVAL, "a change longer than a LEB is refused");

    /* An update cut short by closing the node leaves the volume damaged
     * until an update completes; an empty update empties it. */
    upd = 2 * LEB;
    ioctl(vfd, UBI_VOL_UPDATE, &upd);
    pattern(0, LEB);
    write(vfd, buf, LEB);
    close(vfd);
    vfd = open("/dev/ubi0_1", O_RDWR);
    tap_ok(read(vfd, back, 16) == -1 && errno == EBADF, "an unfinished update leaves the volume damaged");
    upd = 0;
    tap_is(vioctl(vfd, UBI_VOL_UPDATE, &upd), 0, "an empty update");
    lnum = 0;
    tap_ok(ioctl(vfd, UBI_VOL_LEB_IS_MAPPED, &lnum) == 0 && read(vfd, back, 16) == 16 &&
               (unsigned char)back[0] == 0xff,
           "empties the volume, which reads again");
    close(vfd);

    static struct ubi_rnvol_req rn;
    rn.count = 1;
    rn.ents[0].vol_id = 1;
    rn.ents[0].name_len = 7;
    strcpy(rn.ents[0].name, "renamed");
    tap_is(dev_ioctl(UBI_DEV_RNVOL, &rn), 0, "the volume is renamed");
    mk.vol_id = UBI_VOL_NUM_AUTO;
    strcpy(mk.name, "renamed");
    mk.name_len = 7;
    tap_is(dev_ioctl(UBI_DEV_MKVOL, &mk), -EEXIST, "the new name is taken");

    /* A volume's sysfs attributes; a rename onto a third volume's name
     * removes that volume. */
    static char vattrs[128];
    const char *vnames[] = {"name", "type", "reserved_ebs", "corrupted", "usable_eb_size", "upd_marker"};
    vattrs[0] = 0;
    for (unsigned i = 0; i < sizeof vnames / sizeof vnames[0]; i++) {
        char path[64], v[32] = "";
        snprintf(path, sizeof path, "/sys/class/ubi/ubi0_1/%s", vnames[i]);
        read_text(path, v, sizeof v);
        strcat(vattrs, v);
    }
    tap_is_str(vattrs, "renamed\ndynamic\n5\n0\n126976\n0\n", "the volume's sysfs attributes");
    char under[32] = "";
    read_text("/sys/class/ubi/ubi0/ubi0_1/name", under, sizeof under);
    tap_is_str(under, "renamed\n", "the volume's node sits below its device's");
    tap_is(make_and_fill(5, "victim", 1), 0, "a third volume is made");
    rn.ents[0].name_len = 6;
    strcpy(rn.ents[0].name, "victim");
    tap_is(dev_ioctl(UBI_DEV_RNVOL, &rn), 0, "a rename onto its name");
    char vname[32] = "";
    read_text("/sys/class/ubi/ubi0_1/name", vname, sizeof vname);
    int gone = 5;
    tap_ok(!strcmp(vname, "victim\n") && dev_ioctl(UBI_DEV_RMVOL, &gone) == -ENODEV,
           "takes the name and removes the volume that held it");

    int id = 1;
    tap_is(dev_ioctl(UBI_DEV_RMVOL, &id), 0, "the volume is removed");

    /* A static volume: its size is what the last update wrote. */
    memset(&mk, 0, sizeof mk);
    mk.vol_id = 2;
    mk.alignment = 1;
    mk.bytes = 3 * LEB;
    mk.vol_type = UBI_STATIC_VOLUME;
    strcpy(mk.name, "static");
    mk.name_len = 6;
    tap_is(dev_ioctl(UBI_DEV_MKVOL, &mk), 0, "a static volume is made");
    node("/dev/ubi0_2", major_of("ubi0"), 3);
    int sfd = open("/dev/ubi0_2", O_RDWR);
    upd = LEB + 1000;
    vioctl(sfd, UBI_VOL_UPDATE, &upd);
    pattern(0, LEB);
    w1 = write(sfd, buf, LEB);
    pattern(LEB, 1000);
    w2 = write(sfd, buf, 1000);
    tap_ok(sfd >= 0 && w1 == LEB && w2 == 1000, "its update is written");
    tap_is(lseek(sfd, 0, SEEK_END), LEB + 1000, "it ends where the update ended");
    memset(&ch, 0, sizeof ch);
    ch.bytes = 10;
    tap_ok(stream_ok(sfd, 0, 0, LEB) && stream_ok(sfd, LEB, LEB, 1000) &&
               vioctl(sfd, UBI_VOL_LEB_CHANGE, &ch) == -EROFS,
           "it reads back, and refuses LEB changes");
    close(sfd);

    /* The debug switches: I/O self-checks pass on sound writes, and an
     * emulated power cut stops every later write until the device is
     * attached again. */
    mkdir("/dbg", 0755);
    mount("none", "/dbg", "debugfs", 0, 0);
    tap_ok(dbg_write("chk_io", "1") == 1 && !strcmp(dbg_read("chk_io"), "1\n"), "the I/O checks are switched on");
    tap_is(dbg_write("chk_io", "2"), -EINVAL, "a switch takes only 0 or 1");
    tap_is(make_and_fill(3, "checked", 1), 0, "a volume is written with every write checked");
    int cfd = open("/dev/ubi0_3", O_RDONLY);
    tap_ok(stream_ok(cfd, 0, 0, LEB), "and reads back");
    close(cfd);
    tap_ok(dbg_write("tst_emulate_power_cut_max", "0x20\n") == 5 &&
               !strcmp(dbg_read("tst_emulate_power_cut_max"), "32\n"),
           "the power-cut bound takes C notation");
    tap_is(dbg_write("tst_emulate_power_cut_min", "x1"), -EINVAL, "and refuses what is not a number");
    dbg_write("tst_disable_bgt", "1");
    dbg_write("tst_emulate_power_cut_min", "3");
    dbg_write("tst_emulate_power_cut_max", "3");
    tap_ok(dbg_write("tst_emulate_power_cut", "6") == 1 && !strcmp(dbg_read("tst_emulate_power_cut"), "2\n"),
           "the power-cut switch keeps its low two bits");
    tap_is(make_and_fill(4, "cut", 1), -EROFS, "the third VID header write after arming is cut");
    tap_is(make_and_fill(5, "after", 1), -EROFS, "the device then refuses writes");

    int num = 0;
    tap_is(ctrl(UBI_CTRL_DETACH, &num), -EBUSY, "an open volume keeps the device attached");
    close(fd);
    tap_is(ctrl(UBI_CTRL_DETACH, &num), 0, "then it detaches");
    tap_ok(attach() == 0 && !strcmp(dbg_read("tst_emulate_power_cut"), "0\n"),
           "attached again, its switches are off");
    tap_is(make_and_fill(5, "after", 1), 0, "and it takes writes again");
    tap_is(ctrl(UBI_CTRL_DETACH, &num), 0, "it detaches again");
    return tap_done();
}
