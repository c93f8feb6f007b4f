// A frame buffer in plain memory for the system-test image: 128x96 visible
// of a 128x192 virtual screen at 16 bits (RGB 5:6:5) or 8 bits (a 256-entry
// palette), vertical panning by lines, and one page of "registers" after
// the pixel memory so the register mapping has something to show. No
// display is behind it; tests read back what they wrote.
#include <asm/page.h>
#include <vexlo/errno.h>
#include <vexlo/fb.h>
#include <vexlo/gfp.h>
#include <vexlo/init.h>
#include <vexlo/printk.h>
#include <vexlo/string.h>

namespace {

constexpr unsigned ORDER = 4;           // 64 KB: pixel memory, then registers
constexpr u32 SMEM_LEN = 128 * 192 * 2;  // 12 pages
constexpr u32 MMIO_LEN = 4096;

struct test_fb_par {
    u32 pseudo_palette[16];
    int blank_level;
};

int test_fb_check_var(struct fb_var_info *var, struct fb_info *info)
{
    if (var->bits_per_pixel != 8 && var->bits_per_pixel != 16)
        return -EINVAL;
    if (!var->xres || !var->yres)
        return -EINVAL;
    if (var->xres_virtual < var->xres)
        var->xres_virtual = var->xres;
    if (var->yres_virtual < var->yres)
        var->yres_virtual = var->yres;
    if (u64(var->xres_virtual) * var->yres_virtual * (var->bits_per_pixel / 8) > SMEM_LEN)
        return -EINVAL;
    if (var->bits_per_pixel == 16) {
        var->red = {11, 5, 0};
        var->green = {5, 6, 0};
        var->blue = {0, 5, 0};
    } else {
        var->red = var->green = var->blue = {0, 8, 0};
    }
    var->transp = {0, 0, 0};
    return 0;
}

int test_fb_set_par(struct fb_info *info)
{
    info->fix.line_length = info->var.xres_virtual * (info->var.bits_per_pixel / 8);
    info->fix.visual = info->var.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    return 0;
}

int test_fb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                      struct fb_info *info)
{
    if (regno >= 256)
        return 1;
    if (regno < 16) {
        auto *pal = static_cast<u32 *>(info->pseudo_palette);
        pal[regno] = ((red >> 11) << 11) | ((green >> 10) << 5) | (blue >> 11);
    }
    return 0;
}

int test_fb_pan_display(struct fb_var_info *var, struct fb_info *info) { return 0; }

int test_fb_blank(int level, struct fb_info *info)
{
    static_cast<test_fb_par *>(info->par)->blank_level = level;
    return 0;
}

const struct fb_ops test_fb_ops = {
    .fb_check_var = test_fb_check_var,
    .fb_set_par = test_fb_set_par,
    .fb_setcolreg = test_fb_setcolreg,
    .fb_blank = test_fb_blank,
    .fb_pan_display = test_fb_pan_display,
};

}  // namespace

extern "C" {

static int __init test_fb_init(void)
{
    struct fb_info *info = framebuffer_alloc(sizeof(test_fb_par), nullptr);
    if (!info)
        return -ENOMEM;
    unsigned long mem = __get_free_pages(GFP_KERNEL, ORDER);
    if (!mem) {
        framebuffer_release(info);
        return -ENOMEM;
    }
    memset(reinterpret_cast<void *>(mem), 0, PAGE_SIZE << ORDER);
    auto *par = static_cast<test_fb_par *>(info->par);
    info->fbops = &test_fb_ops;
    info->pseudo_palette = par->pseudo_palette;
    info->screen_base = reinterpret_cast<char *>(mem);
    strlcpy(info->fix.id, "vexlo-testfb", sizeof(info->fix.id));
    info->fix.smem_start = __pa(mem);
    info->fix.smem_len = SMEM_LEN;
    info->fix.mmio_start = __pa(mem) + SMEM_LEN;
    info->fix.mmio_len = MMIO_LEN;
    info->fix.ypanstep = 1;
    struct fb_var_info &var = info->var;
    var.xres = 128, var.yres = 96, var.xres_virtual = 128, var.yres_virtual = 192;
    var.bits_per_pixel = 16;
    // About 60 Hz: 160 x 105 total at 1 MHz.
    var.pixclock = 1000000;
    var.left_margin = 16, var.right_margin = 8, var.hsync_len = 8;
    var.upper_margin = 4, var.lower_margin = 3, var.vsync_len = 2;
    (void)test_fb_check_var(&var, info);
    (void)test_fb_set_par(info);
    int err = fb_alloc_cmap(&info->cmap, 256, 0);
    if (!err)
        err = register_framebuffer(info);
    if (err) {
        pr_err("test frame buffer: %d\n", err);
        fb_dealloc_cmap(&info->cmap);
        free_pages(mem, ORDER);
        framebuffer_release(info);
    }
    return err;
}
late_initcall(test_fb_init);

}  // extern "C"
