/* The frame-buffer core from user space over the system-test image's
 * memory-backed frame buffer: /proc/fb, opening minors, the screen-info,
 * pan, colour-map, blank and console-map ioctls, read/write at the ends of
 * the pixel memory, mmap of pixels and registers, and the attribute files
 * under /sys/class/graphics/fb0. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <uapi/asm/fb.h>
#include <uapi/asm/stat.h>
#include <tap.h>
#include <unistd.h>

#include "util.h"

#define DEV "/tmp/fbdev"
#define SYS "/sys/class/graphics/fb0/"

static char buf[4096];

static long res(long r) { return r < 0 ? -errno : r; }

static long put_bytes(const char *path, const void *data, size_t len)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    long r = res(write(fd, data, len));
    close(fd);
    return r;
}

static void opening(void)
{
    TAP_OK(read_file("/proc/fb", buf, sizeof(buf)) > 0 && !strcmp(buf, "0 vexlo-testfb\n"), "/proc/fb lists minor and id");
    TAP_OK(read_file(SYS "dev", buf, sizeof(buf)) > 0 && !strcmp(buf, "29:0\n"), "graphics class device fb0");
    mknod(DEV "/fb5", S_IFCHR | 0600, uapi_new_encode_dev(29, 5));
    mknod(DEV "/fb40", S_IFCHR | 0600, uapi_new_encode_dev(29, 40));
    TAP_IS(res(open(DEV "/fb5", O_RDWR)), -ENODEV, "open of an unregistered minor");
    TAP_IS(res(open(DEV "/fb40", O_RDWR)), -ENODEV, "open of a minor past the table");
}

static void screen_info(int fd)
{
    struct fb_var_info var;
    struct fb_fix_info fix;
    TAP_IS(res(ioctl(fd, FBIOGET_VSCREENINFO, &var)), 0, "get variable info");
    TAP_OK(var.xres == 128 && var.yres == 96 && var.yres_virtual == 192 && var.bits_per_pixel == 16 &&
               var.red.offset == 11 && var.green.length == 6,
           "variable info: 128x96 of 128x192, 5:6:5");
    TAP_IS(res(ioctl(fd, FBIOGET_FSCREENINFO, &fix)), 0, "get fixed info");
    TAP_OK(!strcmp(fix.id, "vexlo-testfb") && fix.smem_len == 49152 && fix.line_length == 256 &&
               fix.visual == FB_VISUAL_TRUECOLOR && fix.mmio_len == 4096,
           "fixed info: id, memory, stride, visual");

    /* A change is checked by the driver and its result copied back. */
    var.bits_per_pixel = 8;
    var.red.length = 0;
    TAP_IS(res(ioctl(fd, FBIOPUT_VSCREENINFO, &var)), 0, "put variable info: 8 bits");
    TAP_OK(var.red.length == 8 && var.red.offset == 0, "the driver's bit fields copied back");
    TAP_IS(res(ioctl(fd, FBIOGET_FSCREENINFO, &fix)), 0, "fixed info after the change");
    TAP_OK(fix.visual == FB_VISUAL_PSEUDOCOLOR && fix.line_length == 128, "8 bits: palette, 128-byte lines");
    TAP_OK(read_file(SYS "bits_per_pixel", buf, sizeof(buf)) > 0 && !strcmp(buf, "8\n"), "bits_per_pixel reads the new depth");
    struct fb_var_info big = var;
    big.xres = big.xres_virtual = 1024;
    TAP_IS(res(ioctl(fd, FBIOPUT_VSCREENINFO, &big)), -EINVAL, "a mode past the memory is refused");
    TAP_IS(write_text(SYS "bits_per_pixel", "16"), 2, "bits_per_pixel written");
    TAP_IS(res(ioctl(fd, FBIOGET_VSCREENINFO, &var)), 0, "variable info again");
    TAP_IS(var.bits_per_pixel, 16, "16 bits through the attribute");

    /* Panning: one-line steps within the virtual height. */
    var.yoffset = 96;
    TAP_IS(res(ioctl(fd, FBIOPAN_DISPLAY, &var)), 0, "pan to the lower half");
    TAP_OK(read_file(SYS "pan", buf, sizeof(buf)) > 0 && !strcmp(buf, "0,96\n"), "pan attribute shows the offsets");
    var.yoffset = 97;
    TAP_IS(res(ioctl(fd, FBIOPAN_DISPLAY, &var)), -EINVAL, "pan past the virtual screen");
    TAP_IS(write_text(SYS "pan", "0,10"), 4, "pan through the attribute");
    TAP_IS(write_text(SYS "pan", "0,"), -EINVAL, "pan attribute without a second number");
    TAP_IS(res(ioctl(fd, FBIOGET_VSCREENINFO, &var)), 0, "variable info after panning");
    TAP_IS(var.yoffset, 10, "offset set through the attribute");
}

static void colour_maps(int fd)
{
    unsigned short r[4] = {1, 2, 3, 4}, g[4] = {5, 6, 7, 8}, b[4] = {9, 10, 11, 12};
    struct fb_cmap_user cm = {.start = 10, .len = 4, .red = r, .green = g, .blue = b};
    TAP_IS(res(ioctl(fd, FBIOPUTCMAP, &cm)), 0, "put four colours at index 10");
    unsigned short r2[8] = {0}, g2[8] = {0}, b2[8] = {0};
    struct fb_cmap_user get = {.start = 8, .len = 8, .red = r2, .green = g2, .blue = b2};
    TAP_IS(res(ioctl(fd, FBIOGETCMAP, &get)), 0, "get eight colours from index 8");
    TAP_OK(r2[2] == 1 && g2[3] == 6 && b2[5] == 12 && r2[1] == 0x5555 && b2[1] == 0xffff && b2[6] == 0x5555,
           "new colours in place, the default palette around them");
    get.start = 300;
    TAP_IS(res(ioctl(fd, FBIOGETCMAP, &get)), -EINVAL, "get beyond the map");
    cm.red = (unsigned short *)4;
    TAP_IS(res(ioctl(fd, FBIOPUTCMAP, &cm)), -EFAULT, "put from a bad address");
    cm.len = 0x40000000;
    TAP_IS(res(ioctl(fd, FBIOPUTCMAP, &cm)), -E2BIG, "put of an oversized map");
}

static void other_ioctls(int fd)
{
    TAP_IS(res(ioctl(fd, FBIOBLANK, 9)), 0, "blank at level 9");
    TAP_IS(write_text(SYS "blank", "0"), 1, "unblank through the attribute");
    TAP_IS(res(ioctl(fd, FBIO_CURSOR, 0)), -EINVAL, "cursor command");
    TAP_IS(res(ioctl(fd, 0x46ff, 0)), -ENOTTY, "unknown command without a driver ioctl");
    struct fb_con2fbmap map = {.console = 1, .framebuffer = 7};
    TAP_IS(res(ioctl(fd, FBIOGET_CON2FBMAP, &map)), 0, "get console map");
    TAP_IS((int)map.framebuffer, -1, "no console is bound");
    map.console = 0;
    TAP_IS(res(ioctl(fd, FBIOGET_CON2FBMAP, &map)), -EINVAL, "console 0 refused");
    map.console = 2, map.framebuffer = 5;
    TAP_IS(res(ioctl(fd, FBIOPUT_CON2FBMAP, &map)), -EINVAL, "map to an absent frame buffer");
}

static void pixels(int fd)
{
    const long len = 49152;
    for (int i = 0; i < 256; i++)
        buf[i] = (char)i;
    TAP_IS(res(pwrite64(fd, buf, 256, 0)), 256, "write at the start");
    TAP_IS(res(pwrite64(fd, buf, 100, len - 10)), 10, "write running past the end is cut");
    TAP_IS(res(pwrite64(fd, buf, 1, len + 1)), -EFBIG, "write beyond the end");
    TAP_IS(res(pwrite64(fd, buf, 1, len)), -ENOSPC, "write at the end");
    TAP_IS(res(pread64(fd, buf, 16, len)), 0, "read at the end");
    TAP_IS(res(pread64(fd, buf, 100, len - 4)), 4, "read running past the end is cut");

    unsigned char *map = mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    TAP_OK(map != MAP_FAILED, "map the pixel memory");
    if (map == MAP_FAILED)
        return;
    TAP_OK(map[0] == 0 && map[255] == 255 && map[len - 1] == 9, "written pixels seen through the map");
    map[1000] = 0x5a;
    TAP_OK(pread64(fd, buf, 1, 1000) == 1 && buf[0] == 0x5a, "mapped stores seen by read");
    munmap(map, len);

    unsigned char *regs = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, len);
    TAP_OK(regs != MAP_FAILED, "map the register page after the pixels");
    if (regs != MAP_FAILED)
        munmap(regs, 4096);
    TAP_OK(mmap(0, 8192, PROT_READ, MAP_SHARED, fd, len) == MAP_FAILED && errno == EINVAL,
           "a register mapping longer than the registers");

    /* A suspended frame buffer refuses plain access. */
    TAP_IS(write_text(SYS "state", "1"), 1, "suspend through the attribute");
    TAP_IS(res(pread64(fd, buf, 1, 0)), -EPERM, "read while suspended");
    TAP_IS(write_text(SYS "state", "0"), 1, "resume");
    TAP_IS(res(pread64(fd, buf, 1, 0)), 1, "read after resuming");
}

static void attributes(void)
{
    TAP_OK(read_file(SYS "name", buf, sizeof(buf)) > 0 && !strcmp(buf, "vexlo-testfb\n"), "name");
    TAP_OK(read_file(SYS "stride", buf, sizeof(buf)) > 0 && !strcmp(buf, "256\n"), "stride");
    TAP_OK(read_file(SYS "virtual_size", buf, sizeof(buf)) > 0 && !strcmp(buf, "128,192\n"), "virtual_size");
    TAP_IS(write_text(SYS "virtual_size", "128,100"), 7, "virtual_size written");
    TAP_OK(read_file(SYS "virtual_size", buf, sizeof(buf)) > 0 && !strcmp(buf, "128,100\n"), "virtual_size changed");
    TAP_IS(write_text(SYS "rotate", "0"), 1, "rotate written");
    TAP_IS(read_file(SYS "mode", buf, sizeof(buf)), 0, "no current mode yet");

    /* The mode list holds each mode set so far, newest first. */
    TAP_OK(read_file(SYS "modes", buf, sizeof(buf)) > 0 && !strncmp(buf, "U:128x96p-59\n", 13), "modes lists the set modes");
    TAP_IS(write_text(SYS "mode", "U:128x96p-59"), -EINVAL, "a mode line needs its newline");
    TAP_IS(write_text(SYS "mode", "U:128x96p-59\n"), 13, "set a listed mode");
    TAP_OK(read_file(SYS "mode", buf, sizeof(buf)) > 0 && !strcmp(buf, "U:128x96p-59\n"), "mode reads it back");

    /* New lists: a whole number of 56-byte records, of which the driver
     * keeps what it accepts; a list it refuses whole leaves the old one. */
    struct fb_video_mode m[2];
    memset(m, 0, sizeof(m));
    m[0].xres = 64, m[0].yres = 48, m[0].pixclock = 1000000;
    m[1].xres = 1024, m[1].yres = 768, m[1].pixclock = 15384;
    TAP_IS(put_bytes(SYS "modes", m, 57), -EINVAL, "57 bytes of modes refused");
    TAP_IS(put_bytes(SYS "modes", &m[1], 56), -EINVAL, "a list of only refused modes");
    TAP_OK(read_file(SYS "modes", buf, sizeof(buf)) > 0 && strstr(buf, "U:128x96p-59\n"), "old list kept");
    TAP_IS(put_bytes(SYS "modes", m, sizeof(m)), (long)sizeof(m), "a new list reports the bytes taken");
    TAP_OK(read_file(SYS "modes", buf, sizeof(buf)) > 0 && !strcmp(buf, "U:64x48p-0\n"), "only the accepted mode is listed");
    TAP_IS(read_file(SYS "mode", buf, sizeof(buf)), 0, "the old current mode is gone with its list");
    TAP_IS(write_text(SYS "console", "1"), 0, "console attribute ignores writes");
}

int main(void)
{
    tap_plan("fb", 73);
    mount("proc", "/proc", "proc", 0, 0);
    mkdir("/sys", 0755);
    mount("sysfs", "/sys", "sysfs", 0, 0);
    mkdir("/tmp", 01777);
    mkdir(DEV, 0755);
    TAP_IS(mount("devtmpfs", DEV, "devtmpfs", 0, 0), 0, "devtmpfs mounted");
    opening();
    int fd = open(DEV "/fb0", O_RDWR);
    TAP_OK(fd >= 0, "open /dev/fb0");
    screen_info(fd);
    colour_maps(fd);
    other_ioctls(fd);
    pixels(fd);
    attributes();
    close(fd);
    return tap_done();
}
