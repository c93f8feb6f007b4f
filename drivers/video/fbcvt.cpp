// Coordinated Video Timings: a display mode computed from its size, refresh
// and the margin, interlace and reduced-blanking choices, with the
// standard's name for it printed as it is made.
#include <vexlo/errno.h>
#include <vexlo/fb.h>
#include <vexlo/math64.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>

namespace {

constexpr u32 CELL = 8;
constexpr u32 MIN_VSYNC_BP = 550;   // microseconds of sync and back porch
constexpr u32 RB_MIN_VBLANK = 460;  // microseconds of blanking, reduced
constexpr u32 MIN_VPORCH = 3;
constexpr u32 MIN_BPORCH = 6;
constexpr u32 RB_HBLANK = 160;
constexpr u32 RB_HSYNC = 32;

enum class aspect { r4_3, r16_9, r16_10, r5_4, r15_9, other };

struct cvt_data {
    u32 xres, yres, refresh, f_refresh;
    u32 interlace;
    u32 h_margin, v_margin;
    u32 vsync;
    aspect ratio;
    bool rb;
    bool nonstandard;
    u32 active, lines;
    u32 hperiod, hblank, htotal, hsync, h_back_porch, h_front_porch;
    u32 vbi_lines, vtotal, v_front_porch, v_back_porch;
    u32 pixclock;  // kHz
};

u32 umax(u32 a, u32 b) { return a > b ? a : b; }

bool ratio_is(u32 xres, u32 yres, u32 num, u32 den) { return xres == yres * num / den && !((yres * num) % den); }

void print_name(const cvt_data &c)
{
    constexpr size_t SIZE = 256;
    char *buf = static_cast<char *>(kzalloc(SIZE, GFP_KERNEL));
    if (!buf)
        return;
    u32 pixels = c.xres * (c.yres / c.interlace);
    u32 mega = pixels / 1000000, thousandths = (pixels % 1000000) / 1000;
    size_t n = size_t(scnprintf(buf, SIZE, "fbcvt: %dx%d@%d: CVT Name - ", c.xres, c.yres, c.refresh));
    if (c.nonstandard) {
        n += size_t(scnprintf(buf + n, SIZE - n, "Not a CVT standard - %d.%03d Mega Pixel Image\n", mega,
                              thousandths));
    } else {
        if (mega)
            n += size_t(scnprintf(buf + n, SIZE - n, "%d", mega));
        n += size_t(scnprintf(buf + n, SIZE - n, ".%03dM", thousandths));
        const char *digit = "";
        switch (c.ratio) {
        case aspect::r4_3:
            digit = "3";
            break;
        case aspect::r16_9:
        case aspect::r15_9:
            digit = "9";
            break;
        case aspect::r16_10:
            digit = "A";
            break;
        case aspect::r5_4:
            digit = "4";
            break;
        case aspect::other:
            break;
        }
        n += size_t(scnprintf(buf + n, SIZE - n, "%s", digit));
        if (c.rb)
            n += size_t(scnprintf(buf + n, SIZE - n, "-R"));
        n += size_t(scnprintf(buf + n, SIZE - n, "\n"));
    }
    printk(KERN_INFO "%s", buf);
    kfree(buf);
}

}  // namespace

extern "C" {

int fb_find_mode_cvt(struct fb_video_mode *mode, int margins, int rb)
{
    cvt_data c = {};
    c.xres = mode->xres;
    c.yres = mode->yres;
    c.refresh = mode->refresh;
    if (!c.xres || !c.yres || !c.refresh) {
        printk(KERN_INFO "fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (c.refresh != 50 && c.refresh != 60 && c.refresh != 70 && c.refresh != 85) {
        printk(KERN_INFO "fbcvt: Refresh rate not CVT standard\n");
        c.nonstandard = true;
    }
    c.xres -= c.xres % CELL;
    if (mode->vmode & FB_VMODE_INTERLACED) {
        c.interlace = 2;
        c.f_refresh = 2 * c.refresh;
    } else {
        c.interlace = 1;
        c.f_refresh = c.refresh;
    }
    c.rb = rb;
    if (rb && c.refresh != 60) {
        printk(KERN_INFO "fbcvt: 60Hz refresh rate advised for reduced blanking\n");
        c.nonstandard = true;
    }
    if (margins) {
        c.h_margin = (c.xres * 18 / 1000) & ~(CELL - 1);
        c.v_margin = (c.yres / c.interlace) * 18 / 1000;
    }
    if (ratio_is(c.xres, c.yres, 4, 3)) {
        c.ratio = aspect::r4_3, c.vsync = 4;
    } else if (ratio_is(c.xres, c.yres, 16, 9)) {
        c.ratio = aspect::r16_9, c.vsync = 5;
    } else if (ratio_is(c.xres, c.yres, 16, 10)) {
        c.ratio = aspect::r16_10, c.vsync = 6;
    } else if (ratio_is(c.xres, c.yres, 5, 4)) {
        c.ratio = aspect::r5_4, c.vsync = 7;
    } else if (ratio_is(c.xres, c.yres, 15, 9)) {
        c.ratio = aspect::r15_9, c.vsync = 7;
    } else {
        printk(KERN_INFO "fbcvt: Aspect ratio not CVT standard\n");
        c.ratio = aspect::other, c.vsync = 10;
        c.nonstandard = true;
    }
    c.active = c.xres + 2 * c.h_margin;
    c.lines = c.yres / c.interlace + 2 * c.v_margin;

    // hperiod is the line time in nanoseconds times 1000.
    if (!rb) {
        c.hperiod = 2 * ((1000000000 / c.f_refresh - MIN_VSYNC_BP * 1000) /
                         (2 * (c.lines + MIN_VPORCH + c.interlace / 2)));
        if (!c.hperiod) {
            printk(KERN_INFO "fbcvt: Invalid input parameters\n");
            return 1;
        }
        c.vbi_lines = umax(MIN_VSYNC_BP * 1000 / c.hperiod + 1 + MIN_VPORCH, c.vsync + MIN_BPORCH + MIN_VPORCH);
        // Ideal blanking duty cycle in thousandths of a percent.
        u32 duty = (7680000 - 153600 * (c.hperiod / 2) / 1000) / 256;
        if (duty < 20000)
            c.hblank = c.active * 20000 / 80000;
        else
            c.hblank = c.active * duty / (100000 - duty);
        c.hblank &= ~(2 * CELL - 1);
        c.htotal = c.active + c.hblank;
        c.hsync = (c.htotal * 8 / 100) & ~(CELL - 1);
        c.h_back_porch = c.h_margin + c.hblank / 2;
        c.h_front_porch = 2 * c.h_margin + c.hblank - c.hsync - c.h_back_porch;
        // 64-bit: wide modes overflow the product in 32 bits.
        c.pixclock = u32(div_u64(u64(c.htotal) * 1000000, c.hperiod));
    } else {
        c.hperiod = 2 * ((1000000000 / c.f_refresh - RB_MIN_VBLANK * 1000) / (2 * c.lines));
        if (!c.hperiod) {
            printk(KERN_INFO "fbcvt: Invalid input parameters\n");
            return 1;
        }
        c.vbi_lines = umax(RB_MIN_VBLANK * 1000 / c.hperiod + 1, c.vsync + MIN_BPORCH + MIN_VPORCH);
        c.hblank = RB_HBLANK;
        c.htotal = c.active + RB_HBLANK;
        c.hsync = RB_HSYNC;
        c.h_back_porch = c.h_margin + 80;
        c.h_front_porch = c.h_margin + 48;
    }
    c.vtotal = (c.lines + c.interlace / 2 + c.vbi_lines) | (c.interlace / 2);
    if (rb)
        c.pixclock = u32(div_u64(u64(c.htotal) * c.f_refresh * c.vtotal, 1000));
    c.pixclock -= c.pixclock % 250;
    if (!c.pixclock) {
        printk(KERN_INFO "fbcvt: Invalid input parameters\n");
        return 1;
    }
    c.v_front_porch = c.v_margin + MIN_VPORCH;
    c.v_back_porch = c.vtotal - (c.v_front_porch + c.vsync + c.yres / c.interlace);

    print_name(c);

    mode->refresh = c.f_refresh;
    mode->pixclock = 1000000000 / c.pixclock;
    mode->left_margin = c.h_back_porch;
    mode->right_margin = c.h_front_porch;
    mode->upper_margin = c.v_back_porch;
    mode->lower_margin = c.v_front_porch;
    mode->hsync_len = c.hsync;
    mode->vsync_len = c.vsync;
    mode->sync &= ~(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
    mode->sync |= rb ? FB_SYNC_HOR_HIGH_ACT : FB_SYNC_VERT_HIGH_ACT;
    return 0;
}

}  // extern "C"
