/* Frame-buffer core units: colour maps, the mode database and its searches,
 * mode strings and CVT timings, monitor validation, mode setting, panning
 * and blanking through a registered memory-backed frame buffer and the
 * events its listeners see, and the "video=" options. */
#include <vexlo/errno.h>
#include <vexlo/fb.h>
#include <vexlo/ktest.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

extern "C" int video_setup(char *options);
extern "C" char *video_options[FB_MAX];
extern "C" int ofonly;

namespace {

struct kt_par {
    int check_calls;
    int set_par_calls;
    int blank_level;
    int blank_result;
    int colreg_calls;
    u16 palette[256][3];
};

int kt_check_var(struct fb_var_info *var, struct fb_info *info)
{
    static_cast<kt_par *>(info->par)->check_calls++;
    return 0;
}

int kt_set_par(struct fb_info *info)
{
    static_cast<kt_par *>(info->par)->set_par_calls++;
    return 0;
}

int kt_blank(int level, struct fb_info *info)
{
    auto *p = static_cast<kt_par *>(info->par);
    p->blank_level = level;
    return p->blank_result;
}

int kt_pan(struct fb_var_info *var, struct fb_info *info) { return 0; }

int kt_setcolreg(unsigned regno, unsigned r, unsigned g, unsigned b, unsigned tr, struct fb_info *info)
{
    auto *p = static_cast<kt_par *>(info->par);
    p->colreg_calls++;
    if (regno >= 256)
        return 1;
    p->palette[regno][0] = u16(r), p->palette[regno][1] = u16(g), p->palette[regno][2] = u16(b);
    return 0;
}

const struct fb_ops kt_ops = {
    .fb_check_var = kt_check_var,
    .fb_set_par = kt_set_par,
    .fb_setcolreg = kt_setcolreg,
    .fb_blank = kt_blank,
    .fb_pan_display = kt_pan,
};

// A frame buffer with a small pixel memory; the caller registers it.
struct fb_info *kt_make(const char *id)
{
    struct fb_info *info = framebuffer_alloc(sizeof(kt_par), nullptr);
    if (!info)
        return nullptr;
    info->fbops = &kt_ops;
    strlcpy(info->fix.id, id, sizeof(info->fix.id));
    info->fix.smem_len = 4096;
    info->fix.ypanstep = 2;
    info->screen_base = static_cast<char *>(kzalloc(4096, GFP_KERNEL));
    info->var.xres = 32, info->var.yres = 32, info->var.xres_virtual = 32, info->var.yres_virtual = 64;
    info->var.bits_per_pixel = 8;
    info->var.pixclock = 39721;
    return info;
}

void kt_free(struct fb_info *info)
{
    kfree(info->screen_base);
    fb_dealloc_cmap(&info->cmap);
    framebuffer_release(info);
}

struct kt_listener {
    struct notifier_block nb;
    int events[32];
    int n;
    int refuse;  // event number answered with a nonzero reply
    int last_level;
};
kt_listener kt_l;

int kt_listen(struct notifier_block *nb, unsigned long event, void *data)
{
    if (kt_l.n < 32)
        kt_l.events[kt_l.n++] = int(event);
    if (event == FB_EVENT_BLANK || event == FB_EARLY_EVENT_BLANK || event == FB_R_EARLY_EVENT_BLANK)
        kt_l.last_level = *static_cast<int *>(static_cast<struct fb_event *>(data)->data);
    return int(event) == kt_l.refuse ? 1 : 0;
}

bool kt_saw(int event)
{
    for (int i = 0; i < kt_l.n; i++)
        if (kt_l.events[i] == event)
            return true;
    return false;
}

}  // namespace

// Default palettes by length, the 17th entry of a longer map left alone,
// copies over the overlap of two index ranges, and the size check on user
// maps.
KTEST(fb, colour_maps)
{
    struct fb_colormap a = {}, b = {};
    KT_EXPECT_EQ(t, fb_alloc_cmap(&a, 6, 0), 0);
    KT_EXPECT_EQ(t, a.len, 6);
    // The 8-colour palette: index 5 is magenta, index 2 green.
    KT_EXPECT_EQ(t, a.red[5], 0xaaaa);
    KT_EXPECT_EQ(t, a.green[5], 0);
    KT_EXPECT_EQ(t, a.blue[5], 0xaaaa);
    KT_EXPECT_EQ(t, a.green[2], 0xaaaa);
    KT_EXPECT_TRUE(t, a.transp == nullptr);
    fb_dealloc_cmap(&a);

    KT_EXPECT_EQ(t, fb_alloc_cmap(&a, 17, 1), 0);
    KT_EXPECT_EQ(t, a.red[15], 0xffff);
    KT_EXPECT_EQ(t, a.blue[9], 0xffff);
    KT_EXPECT_EQ(t, a.red[16], 0);
    KT_EXPECT_TRUE(t, a.transp != nullptr);

    // Source 0..15 into a map starting at 8: source 8..15 land in 0..7.
    KT_EXPECT_EQ(t, fb_alloc_cmap(&b, 16, 0), 0);
    for (int i = 0; i < 16; i++)
        b.red[i] = 0;
    b.start = 8;
    a.len = 16;
    KT_EXPECT_EQ(t, fb_copy_cmap(&a, &b), 0);
    KT_EXPECT_EQ(t, b.red[0], a.red[8]);
    KT_EXPECT_EQ(t, b.red[7], a.red[15]);
    KT_EXPECT_EQ(t, b.red[8], 0);
    // Ranges that do not meet.
    b.start = 40;
    KT_EXPECT_EQ(t, fb_copy_cmap(&a, &b), -EINVAL);
    a.len = 17;
    fb_dealloc_cmap(&a);
    fb_dealloc_cmap(&b);
    KT_EXPECT_EQ(t, a.len, 0);

    struct fb_cmap_user huge = {.start = 0, .len = 0x40000000};
    KT_EXPECT_EQ(t, fb_set_user_cmap(&huge, nullptr), -E2BIG);
    huge.len = 0x80000000;
    KT_EXPECT_EQ(t, fb_set_user_cmap(&huge, nullptr), -E2BIG);
}

// Mode strings against the built-in database: exact refresh, nearest
// refresh, best fit, CVT, and the default when nothing is asked.
KTEST(fb, find_mode)
{
    struct fb_info *info = kt_make("ktfind");
    struct fb_var_info var = {};
    KT_EXPECT_EQ(t, fb_find_mode(&var, info, "1024x768-16@60", nullptr, 0, nullptr, 0), 1);
    KT_EXPECT_EQ(t, var.xres, 1024);
    KT_EXPECT_EQ(t, var.bits_per_pixel, 16);
    KT_EXPECT_EQ(t, var.pixclock, 15384);
    KT_EXPECT_EQ(t, var.activate & FB_ACTIVATE_TEST, 0);

    KT_EXPECT_EQ(t, fb_find_mode(&var, info, "1024x768@61", nullptr, 0, nullptr, 16), 2);
    KT_EXPECT_EQ(t, var.pixclock, 15384);  // the 60 Hz entry
    KT_EXPECT_EQ(t, fb_find_mode(&var, info, "1024x768", nullptr, 0, nullptr, 16), 1);
    KT_EXPECT_EQ(t, var.pixclock, 15384);

    KT_EXPECT_EQ(t, fb_find_mode(&var, info, "1280x720", nullptr, 0, nullptr, 16), 5);
    KT_EXPECT_EQ(t, var.xres, 1280);
    KT_EXPECT_EQ(t, var.yres, 800);

    // 1920x1080 at 60 Hz by the timing formula: 173 MHz, 2576 x 1120.
    KT_EXPECT_EQ(t, fb_find_mode(&var, info, "1920x1080M@60", nullptr, 0, nullptr, 16), 1);
    KT_EXPECT_EQ(t, var.xres, 1920);
    KT_EXPECT_EQ(t, var.vsync_len, 5);
    KT_EXPECT_EQ(t, var.hsync_len, 200);
    KT_EXPECT_EQ(t, var.right_margin, 128);
    KT_EXPECT_EQ(t, var.left_margin, 328);
    KT_EXPECT_EQ(t, var.lower_margin, 3);
    KT_EXPECT_EQ(t, var.upper_margin, 32);
    KT_EXPECT_EQ(t, var.pixclock, 1000000000u / 173000);
    KT_EXPECT_EQ(t, var.sync, FB_SYNC_VERT_HIGH_ACT);

    // Reduced blanking: 1920x1080 at 138.5 MHz, 2080 x 1111.
    struct fb_video_mode m = {};
    m.xres = 1920, m.yres = 1080, m.refresh = 60;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&m, 0, 1), 0);
    KT_EXPECT_EQ(t, m.pixclock, 1000000000u / 138500);
    KT_EXPECT_EQ(t, m.hsync_len, 32);
    KT_EXPECT_EQ(t, m.sync, FB_SYNC_HOR_HIGH_ACT);
    m.refresh = 0;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&m, 0, 0), 1);

    // No text: the default mode (the database's first) at depth 8.
    char *saved = fb_mode_option;
    fb_mode_option = nullptr;
    KT_EXPECT_EQ(t, fb_find_mode(&var, info, nullptr, nullptr, 0, nullptr, 0), 3);
    KT_EXPECT_EQ(t, var.yres, 400);
    KT_EXPECT_EQ(t, var.bits_per_pixel, 8);
    fb_mode_option = saved;
    kt_free(info);
}

// Refresh from timings, mode lists (no duplicates, newest first), the
// best and nearest searches, the display choice, and monitor validation.
KTEST(fb, mode_lists_and_validation)
{
    struct fb_var_info var = {};
    struct fb_video_mode m;
    fb_videomode_to_var(&var, &modedb[1]);
    fb_var_to_videomode(&m, &var);
    KT_EXPECT_EQ(t, m.refresh, 59);
    KT_EXPECT_EQ(t, m.flag, FB_MODE_IS_FROM_VAR);
    KT_EXPECT_TRUE(t, fb_mode_is_equal(&m, &modedb[1]));

    LIST_HEAD(list);
    fb_videomode_to_modelist(modedb, MODEDB_SIZE, &list);
    KT_EXPECT_EQ(t, fb_add_videomode(&modedb[5], &list), 0);
    int n = 0;
    struct fb_mode_entry *e;
    list_for_each_entry(e, &list, list) n++;
    KT_EXPECT_EQ(t, n, MODEDB_SIZE);
    KT_EXPECT_TRUE(t, fb_match_mode(&var, &list) != nullptr);

    // At least 1000x700: 1024x768 (several refreshes; 100 Hz is highest).
    var.xres = 1000, var.yres = 700;
    const struct fb_video_mode *best = fb_find_best_mode(&var, &list);
    KT_EXPECT_TRUE(t, best && best->xres == 1024 && best->refresh == 100);
    var.xres = 4000;
    KT_EXPECT_TRUE(t, fb_find_best_mode(&var, &list) == nullptr);

    struct fb_video_mode want = {};
    want.xres = 1030, want.yres = 770, want.refresh = 72;
    const struct fb_video_mode *near = fb_find_nearest_mode(&want, &list);
    KT_EXPECT_TRUE(t, near && near->xres == 1024 && near->refresh == 70);

    struct fb_monitor_specs specs = {};
    specs.max_x = 36, specs.max_y = 27;  // 1020x765 at 72 dpi
    best = fb_find_best_display(&specs, &list);
    KT_EXPECT_TRUE(t, best && best->xres == 1024 && best->yres == 768);
    specs.misc = FB_MISC_1ST_DETAIL;
    KT_EXPECT_TRUE(t, fb_find_best_display(&specs, &list) == nullptr);

    fb_delete_videomode(&modedb[5], &list);
    KT_EXPECT_TRUE(t, fb_find_nearest_mode(&modedb[5], &list) != &modedb[5]);
    fb_destroy_modelist(&list);
    KT_EXPECT_TRUE(t, list_empty(&list));

    // 640x480 at 60 Hz runs 31.5 kHz and 25.175 MHz: above the limits
    // assumed for a monitor that gave none, inside ones that fit it.
    struct fb_info *info = kt_make("ktval");
    fb_videomode_to_var(&var, &modedb[1]);
    KT_EXPECT_EQ(t, fb_validate_mode(&var, info), -EINVAL);
    info->monspecs.hfmin = 30000, info->monspecs.hfmax = 32000;
    info->monspecs.vfmin = 50, info->monspecs.vfmax = 70;
    info->monspecs.dclkmax = 30000000;
    KT_EXPECT_EQ(t, fb_validate_mode(&var, info), 0);
    var.pixclock = 0;
    KT_EXPECT_EQ(t, fb_validate_mode(&var, info), -EINVAL);
    kt_free(info);
}

// A registered frame buffer: the events of registration, mode setting,
// panning and blanking, mode removal, and unregistration.
KTEST(fb, register_set_pan_blank)
{
    kt_l = {};
    kt_l.nb.notifier_call = kt_listen;
    KT_EXPECT_EQ(t, fb_register_client(&kt_l.nb), 0);
    struct fb_info *info = kt_make("ktreg");
    KT_EXPECT_EQ(t, fb_alloc_cmap(&info->cmap, 16, 0), 0);
    KT_EXPECT_EQ(t, register_framebuffer(info), 0);
    KT_EXPECT_TRUE(t, registered_fb[info->node] == info);
    KT_EXPECT_TRUE(t, kt_saw(FB_EVENT_FB_REGISTERED));
    KT_EXPECT_TRUE(t, !list_empty(&info->modelist));
    KT_EXPECT_TRUE(t, info->pixmap.addr && info->pixmap.size == FB_PIXMAP_SIZE);
    auto *par = static_cast<kt_par *>(info->par);

    // Unchanged and not forced: the driver is not asked.
    struct fb_var_info var = info->var;
    KT_EXPECT_EQ(t, fb_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, par->check_calls, 0);
    // A test activation is checked but not applied.
    var.bits_per_pixel = 16;
    var.activate = FB_ACTIVATE_TEST;
    KT_EXPECT_EQ(t, fb_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, par->check_calls, 1);
    KT_EXPECT_EQ(t, par->set_par_calls, 0);
    KT_EXPECT_EQ(t, info->var.bits_per_pixel, 8);
    // A user change is applied, the colour map reloaded, the mode listed
    // and the change announced.
    var.activate = FB_ACTIVATE_NOW;
    var.xres = 16;
    info->flags |= FBINFO_MISC_USEREVENT;
    kt_l.n = 0;
    KT_EXPECT_EQ(t, fb_set_var(info, &var), 0);
    KT_EXPECT_EQ(t, info->flags & FBINFO_MISC_USEREVENT, 0);
    KT_EXPECT_EQ(t, par->set_par_calls, 1);
    KT_EXPECT_EQ(t, info->var.bits_per_pixel, 16);
    KT_EXPECT_EQ(t, par->colreg_calls, 16);
    KT_EXPECT_EQ(t, par->palette[9][2], 0xffff);
    KT_EXPECT_TRUE(t, kt_saw(FB_EVENT_MODE_CHANGE));
    KT_EXPECT_TRUE(t, fb_match_mode(&info->var, &info->modelist) != nullptr);

    // Removing modes: not the current one, not when a listener refuses.
    struct fb_var_info old = var;
    old.xres = 32;
    old.activate = FB_ACTIVATE_INV_MODE;
    var.activate = FB_ACTIVATE_INV_MODE;
    KT_EXPECT_EQ(t, fb_set_var(info, &var), -EINVAL);
    kt_l.refuse = FB_EVENT_MODE_DELETE;
    KT_EXPECT_EQ(t, fb_set_var(info, &old), -EINVAL);
    KT_EXPECT_TRUE(t, fb_match_mode(&old, &info->modelist) != nullptr);
    kt_l.refuse = 0;
    KT_EXPECT_EQ(t, fb_set_var(info, &old), 0);
    KT_EXPECT_TRUE(t, fb_match_mode(&old, &info->modelist) == nullptr);

    // Panning in steps of ypanstep (2), within the virtual height.
    struct {
        u32 xoff, yoff, vmode;
        int result;
    } pans[] = {
        {0, 3, 0, -EINVAL},               // not a step
        {0, 4, 0, 0},                     //
        {0, 34, 0, -EINVAL},              // past yres_virtual - yres
        {1, 0, 0, -EINVAL},               // no horizontal step
        {0, 2, FB_VMODE_YWRAP, -EINVAL},  // no wrap step
    };
    for (auto &p : pans) {
        var = info->var;
        var.xoffset = p.xoff, var.yoffset = p.yoff, var.vmode = p.vmode;
        KT_EXPECT_EQ(t, fb_pan_display(info, &var), p.result);
    }
    KT_EXPECT_EQ(t, info->var.yoffset, 4);

    // Blanking levels above 4 power down; a failing driver reverts the
    // early event.
    kt_l.n = 0;
    KT_EXPECT_EQ(t, fb_blank(info, 9), 0);
    KT_EXPECT_EQ(t, par->blank_level, FB_BLANK_POWERDOWN);
    KT_EXPECT_TRUE(t, kt_saw(FB_EARLY_EVENT_BLANK) && kt_saw(FB_EVENT_BLANK));
    kt_l.n = 0;
    par->blank_result = -EIO;
    KT_EXPECT_EQ(t, fb_blank(info, 1), -EIO);
    KT_EXPECT_TRUE(t, kt_saw(FB_R_EARLY_EVENT_BLANK) && !kt_saw(FB_EVENT_BLANK));
    KT_EXPECT_EQ(t, kt_l.last_level, 1);

    // Drawing buffer: aligned offsets, wrapping to the start when full.
    info->pixmap.buf_align = 8;
    info->pixmap.offset = 0;
    u8 *p1 = fb_get_buffer_offset(info, &info->pixmap, 10);
    u8 *p2 = fb_get_buffer_offset(info, &info->pixmap, 10);
    u8 *p3 = fb_get_buffer_offset(info, &info->pixmap, FB_PIXMAP_SIZE - 8);
    KT_EXPECT_EQ(t, p2 - p1, 16);
    KT_EXPECT_TRUE(t, p3 == info->pixmap.addr);

    // A listener may refuse the unbinding; then the frame buffer stays.
    kt_l.refuse = FB_EVENT_FB_UNBIND;
    KT_EXPECT_EQ(t, unregister_framebuffer(info), -EINVAL);
    KT_EXPECT_TRUE(t, registered_fb[info->node] == info);
    kt_l.refuse = 0;
    kt_l.n = 0;
    KT_EXPECT_EQ(t, unregister_framebuffer(info), 0);
    KT_EXPECT_TRUE(t, kt_saw(FB_EVENT_FB_UNREGISTERED));
    KT_EXPECT_TRUE(t, registered_fb[info->node] != info);
    KT_EXPECT_EQ(t, unregister_framebuffer(info), -EINVAL);
    (void)fb_unregister_client(&kt_l.nb);
    kt_free(info);
}

// Frame buffers the firmware set up give way to a driver whose apertures
// overlap them; a foreign byte order is refused.
KTEST(fb, conflicts_and_byte_order)
{
    struct fb_info *fw = kt_make("ktfw");
    fw->flags = FBINFO_MISC_FIRMWARE;
    fw->apertures = static_cast<struct apertures_struct *>(
        kzalloc(sizeof(struct apertures_struct) + sizeof(struct fb_aperture), GFP_KERNEL));
    fw->apertures->count = 1;
    fw->apertures->ranges[0] = {0x10100000, 0x100000};
    KT_EXPECT_EQ(t, register_framebuffer(fw), 0);
    int node = fw->node;

    struct fb_info *be = kt_make("ktbe");
    be->flags = FBINFO_FOREIGN_ENDIAN;
    KT_EXPECT_EQ(t, register_framebuffer(be), -ENOSYS);
    kt_free(be);

    // Not overlapping: both stay.
    struct fb_info *hw = kt_make("kthw");
    hw->apertures = static_cast<struct apertures_struct *>(
        kzalloc(sizeof(struct apertures_struct) + sizeof(struct fb_aperture), GFP_KERNEL));
    hw->apertures->count = 1;
    hw->apertures->ranges[0] = {0x10200000, 0x100000};
    KT_EXPECT_EQ(t, remove_conflicting_framebuffers(hw->apertures, "kthw", false), 0);
    KT_EXPECT_TRUE(t, registered_fb[node] == fw);
    // The firmware one starts inside the new range: it is replaced.
    hw->apertures->ranges[0] = {0x10000000, 0x200000};
    KT_EXPECT_EQ(t, register_framebuffer(hw), 0);
    KT_EXPECT_TRUE(t, registered_fb[node] != fw);
    KT_EXPECT_EQ(t, unregister_framebuffer(hw), 0);
    kt_free(hw);
    kt_free(fw);
}

// "video=": per-driver options after "name:", the global mode, "off".
KTEST(fb, video_options)
{
    char *saved_mode = fb_mode_option;
    char *saved_opts[FB_MAX];
    memcpy(saved_opts, video_options, sizeof(saved_opts));
    memset(video_options, 0, sizeof(saved_opts));
    fb_mode_option = nullptr;

    static char v1[] = "mydrv:1024x768", v2[] = "other:off", v3[] = "off";
    video_setup(v1);
    video_setup(v2);
    char *opt = nullptr;
    KT_EXPECT_EQ(t, fb_get_options("mydrv", &opt), 0);
    KT_EXPECT_STREQ(t, opt, "1024x768");
    KT_EXPECT_EQ(t, fb_get_options("other", &opt), 1);
    KT_EXPECT_EQ(t, fb_get_options("nobody", &opt), 0);
    KT_EXPECT_TRUE(t, opt == nullptr);
    video_setup(v3);
    KT_EXPECT_TRUE(t, fb_mode_option == v3);
    KT_EXPECT_EQ(t, fb_get_options("nobody", &opt), 1);
    KT_EXPECT_STREQ(t, opt, "off");
    KT_EXPECT_TRUE(t, opt != v3);
    kfree(opt);

    fb_mode_option = saved_mode;
    memcpy(video_options, saved_opts, sizeof(saved_opts));
}

// Rows copied into a wider pitch, and rows shifted to a bit offset.
KTEST(fb, pad_buffers)
{
    u8 src[4] = {0x12, 0x34, 0x56, 0x78};
    u8 dst[8] = {};
    fb_pad_aligned_buffer(dst, 4, src, 2, 2);
    const u8 want1[8] = {0x12, 0x34, 0, 0, 0x56, 0x78, 0, 0};
    KT_EXPECT_MEMEQ(t, dst, want1, 8);

    // One source byte per row (idx 0), landing 4 bits in: the high half of
    // the destination byte is kept, the spill goes on when shift_low < mod.
    u8 s2[2] = {0xab, 0xcd};
    u8 d2[6] = {0xf0, 0, 0, 0xf0, 0, 0};
    fb_pad_unaligned_buffer(d2, 3, s2, 0, 2, 4, 4, 8);
    const u8 want2[6] = {0xfa, 0xb0, 0, 0xfc, 0xd0, 0};
    KT_EXPECT_MEMEQ(t, d2, want2, 6);
}
