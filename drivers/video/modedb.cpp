// Display modes: the built-in database, conversion between modes and the
// variable screen record, per-frame-buffer mode lists, the searches over
// them, the mode-string grammar of "video=" and validation against the
// monitor's limits. Monitor data blocks are not decoded here.
#include <vexlo/errno.h>
#include <vexlo/fb.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

extern "C" {

const struct fb_video_mode modedb[MODEDB_SIZE] = {
    {nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0, 0},
    {nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0, 0},
    {nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, 0, 0},
    {nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1, 0},
    {nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0, 0},
    {nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, 0, 0},
    {nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, 0},
    {nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0, 0},
    {nullptr, 89, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, 1, 0},
    {nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0, 0},
    {nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0, 0},
    {nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, 0, 0},
    {nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, 0, 0},
    {nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, 0, 0},
    {nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0, 0},
    {nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, 1, 0},
    {nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, 0, 0},
    {nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, 0, 0},
    {nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, 0, 0},
    {nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0, 0},
    {nullptr, 60, 1400, 1050, 9259, 136, 40, 13, 1, 112, 3, 0, 0, 0},
    {nullptr, 75, 1400, 1050, 7190, 120, 56, 23, 10, 112, 13, 3, 0, 0},
    {nullptr, 60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, 3, 0, 0},
    {nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, 0, 0},
    {nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, 0, 0},
    {nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, 0, 0},
    {nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, 0, 0},
    {nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, 0, 0},
    {nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, 0, 0},
    {nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, 0, 0},
    {nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0, 0},
    {nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, 0, 0},
    {nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0, 0},
    {nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 60, 1680, 1050, 6848, 280, 104, 30, 3, 176, 6, 3, 0, 0},
    {nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 3, 0, 0},
    {nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, 0, 0},
    {nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2, 0},
    {nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2, 0},
    {nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, 2, 0},
    {nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, 2, 0},
    {nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, 2, 0},
    {nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, 2, 0},
    {nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, 2, 0},
    {nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, 2, 0},
    {nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, 2, 0},
    {nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, 2, 0},
    {nullptr, 60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, 3, 0, 0},
    {nullptr, 60, 1152, 768, 14047, 158, 26, 29, 3, 136, 6, 3, 0, 0},
    {nullptr, 60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5, 0, 0, 0},
    {nullptr, 60, 1280, 800, 12048, 200, 64, 24, 1, 136, 3, 0, 0, 0},
    {nullptr, 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, 1, 0},
    {nullptr, 50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0, 1, 0},
    {nullptr, 60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};

}  // extern "C"

namespace {

u32 udiff(u32 a, u32 b) { return a > b ? a - b : b - a; }

// Frame totals of a timing: the horizontal in pixels, the vertical in lines
// per refresh (half for interlaced, double for double scan).
void totals(u32 xres, u32 yres, u32 left, u32 right, u32 upper, u32 lower, u32 hsync, u32 vsync, u32 vmode,
            u32 *htotal, u32 *vtotal)
{
    *htotal = xres + right + hsync + left;
    *vtotal = yres + lower + vsync + upper;
    if (vmode & FB_VMODE_INTERLACED)
        *vtotal /= 2;
    if (vmode & FB_VMODE_DOUBLE)
        *vtotal *= 2;
}

u32 pixclock_hz(u32 picos) { return (1000000000u / picos) * 1000u; }

int fb_try_mode(struct fb_var_info *var, struct fb_info *info, const struct fb_video_mode *mode, unsigned int bpp)
{
    fb_videomode_to_var(var, mode);
    var->vmode = mode->vmode;
    var->bits_per_pixel = bpp;
    var->activate |= FB_ACTIVATE_TEST;
    int err = 0;
    if (info->fbops->fb_check_var)
        err = info->fbops->fb_check_var(var, info);
    var->activate &= ~FB_ACTIVATE_TEST;
    return err;
}

bool name_matches(const struct fb_video_mode &db, const char *name, size_t namelen)
{
    return db.name && namelen == strlen(db.name) && !strncmp(name, db.name, namelen);
}

}  // namespace

extern "C" {

void fb_var_to_videomode(struct fb_video_mode *mode, const struct fb_var_info *var)
{
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->sync = var->sync;
    mode->vmode = var->vmode & FB_VMODE_MASK;
    mode->flag = FB_MODE_IS_FROM_VAR;
    mode->refresh = 0;
    if (!var->pixclock)
        return;
    u32 htotal, vtotal;
    totals(var->xres, var->yres, var->left_margin, var->right_margin, var->upper_margin, var->lower_margin,
           var->hsync_len, var->vsync_len, var->vmode, &htotal, &vtotal);
    if (!htotal || !vtotal)
        return;
    mode->refresh = (pixclock_hz(var->pixclock) / htotal) / vtotal;
}

void fb_videomode_to_var(struct fb_var_info *var, const struct fb_video_mode *mode)
{
    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VMODE_MASK;
}

int fb_mode_is_equal(const struct fb_video_mode *m1, const struct fb_video_mode *m2)
{
    return m1->xres == m2->xres && m1->yres == m2->yres && m1->pixclock == m2->pixclock &&
           m1->hsync_len == m2->hsync_len && m1->vsync_len == m2->vsync_len &&
           m1->left_margin == m2->left_margin && m1->right_margin == m2->right_margin &&
           m1->upper_margin == m2->upper_margin && m1->lower_margin == m2->lower_margin && m1->sync == m2->sync &&
           m1->vmode == m2->vmode;
}

const struct fb_video_mode *fb_match_mode(const struct fb_var_info *var, struct list_head *head)
{
    struct fb_video_mode m;
    fb_var_to_videomode(&m, var);
    struct fb_mode_entry *entry;
    list_for_each_entry(entry, head, list) {
        if (fb_mode_is_equal(&entry->mode, &m))
            return &entry->mode;
    }
    return nullptr;
}

int fb_add_videomode(const struct fb_video_mode *mode, struct list_head *head)
{
    struct fb_mode_entry *entry;
    list_for_each_entry(entry, head, list) {
        if (fb_mode_is_equal(&entry->mode, mode))
            return 0;
    }
    entry = static_cast<struct fb_mode_entry *>(kmalloc(sizeof(*entry), GFP_KERNEL));
    if (!entry)
        return -ENOMEM;
    entry->mode = *mode;
    list_add(&entry->list, head);
    return 0;
}

void fb_delete_videomode(const struct fb_video_mode *mode, struct list_head *head)
{
    struct fb_mode_entry *entry, *n;
    list_for_each_entry_safe(entry, n, head, list) {
        if (fb_mode_is_equal(&entry->mode, mode)) {
            list_del(&entry->list);
            kfree(entry);
        }
    }
}

void fb_destroy_modelist(struct list_head *head)
{
    struct fb_mode_entry *entry, *n;
    list_for_each_entry_safe(entry, n, head, list) {
        list_del(&entry->list);
        kfree(entry);
    }
}

void fb_videomode_to_modelist(const struct fb_video_mode *db, int num, struct list_head *head)
{
    INIT_LIST_HEAD(head);
    for (int i = 0; i < num; i++) {
        if (fb_add_videomode(&db[i], head))
            return;
    }
}

const struct fb_video_mode *fb_find_best_mode(const struct fb_var_info *var, struct list_head *head)
{
    const struct fb_video_mode *best = nullptr;
    u32 diff = ~0u;
    struct fb_mode_entry *entry;
    list_for_each_entry(entry, head, list) {
        const struct fb_video_mode *mode = &entry->mode;
        if (mode->xres < var->xres || mode->yres < var->yres)
            continue;
        u32 d = (mode->xres - var->xres) + (mode->yres - var->yres);
        if (diff > d) {
            diff = d;
            best = mode;
        } else if (diff == d && best && mode->refresh > best->refresh) {
            best = mode;
        }
    }
    return best;
}

const struct fb_video_mode *fb_find_nearest_mode(const struct fb_video_mode *mode, struct list_head *head)
{
    const struct fb_video_mode *best = nullptr;
    u32 diff = ~0u, diff_refresh = ~0u;
    struct fb_mode_entry *entry;
    list_for_each_entry(entry, head, list) {
        const struct fb_video_mode *cur = &entry->mode;
        u32 d = udiff(cur->xres, mode->xres) + udiff(cur->yres, mode->yres);
        if (diff > d) {
            diff = d;
            diff_refresh = udiff(cur->refresh, mode->refresh);
            best = cur;
        } else if (diff == d) {
            d = udiff(cur->refresh, mode->refresh);
            if (diff_refresh > d) {
                diff_refresh = d;
                best = cur;
            }
        }
    }
    return best;
}

const struct fb_video_mode *fb_find_best_display(const struct fb_monitor_specs *specs, struct list_head *head)
{
    if (!head->prev || !head->next || list_empty(head))
        return nullptr;
    const struct fb_video_mode *best = nullptr, *first = nullptr;
    struct fb_mode_entry *entry;
    list_for_each_entry(entry, head, list) {
        if (!first)
            first = &entry->mode;
        if (entry->mode.flag & FB_MODE_IS_FIRST) {
            best = &entry->mode;
            break;
        }
    }
    // The monitor's own first detailed timing is preferred.
    if (specs->misc & FB_MISC_1ST_DETAIL)
        return best;
    if (specs->max_x && specs->max_y) {
        // The screen's size in centimetres at 72 dots per inch.
        struct fb_var_info var = {};
        var.xres = (specs->max_x * 7200u) / 254u;
        var.yres = (specs->max_y * 7200u) / 254u;
        const struct fb_video_mode *m = fb_find_best_mode(&var, head);
        if (m)
            return m;
    }
    return best ? best : first;
}

int fb_find_mode(struct fb_var_info *var, struct fb_info *info, const char *mode_option,
                 const struct fb_video_mode *db, unsigned int dbsize, const struct fb_video_mode *default_mode,
                 unsigned int default_bpp)
{
    if (!db) {
        db = modedb;
        dbsize = MODEDB_SIZE;
    }
    if (!default_mode)
        default_mode = &db[0];
    if (!default_bpp)
        default_bpp = 8;
    if (!mode_option)
        mode_option = fb_mode_option;
    if (mode_option) {
        const char *name = mode_option;
        int namelen = int(strlen(name));
        bool res_specified = false, bpp_specified = false, refresh_specified = false, yres_specified = false;
        u32 xres = 0, yres = 0, bpp = default_bpp, refresh = 0;
        bool cvt = false, rb = false, interlace = false, margins = false;
        int i;
        // Read from the end: [name|WxH][M][R][i][m][-depth][@refresh].
        for (i = namelen - 1; i >= 0; i--) {
            char c = name[i];
            if (c == '@') {
                namelen = i;
                if (refresh_specified || bpp_specified || yres_specified)
                    break;
                refresh = u32(simple_strtol(&name[i + 1], nullptr, 10));
                refresh_specified = true;
                cvt = false;
            } else if (c == '-') {
                namelen = i;
                if (bpp_specified || yres_specified)
                    break;
                bpp = u32(simple_strtol(&name[i + 1], nullptr, 10));
                bpp_specified = true;
                cvt = false;
            } else if (c == 'x') {
                if (yres_specified)
                    break;
                yres = u32(simple_strtol(&name[i + 1], nullptr, 10));
                yres_specified = true;
            } else if (c >= '0' && c <= '9') {
                continue;
            } else if (c == 'M') {
                if (!yres_specified)
                    cvt = true;
            } else if (c == 'R') {
                if (!cvt)
                    rb = true;
            } else if (c == 'm') {
                if (!cvt)
                    margins = true;
            } else if (c == 'i') {
                if (!cvt)
                    interlace = true;
            } else {
                break;
            }
        }
        if (i < 0 && yres_specified) {
            xres = u32(simple_strtol(name, nullptr, 10));
            res_specified = true;
        }
        if (cvt) {
            struct fb_video_mode cvt_mode = {};
            cvt_mode.xres = xres;
            cvt_mode.yres = yres;
            cvt_mode.refresh = refresh ? refresh : 60;
            if (interlace)
                cvt_mode.vmode |= FB_VMODE_INTERLACED;
            if (!fb_find_mode_cvt(&cvt_mode, margins, rb) && !fb_try_mode(var, info, &cvt_mode, bpp))
                return 1;
        }
        if (!refresh_specified) {
            const struct fb_monitor_specs &ms = info->monspecs;
            if (db != modedb && ms.vfmin && ms.vfmax && ms.hfmin && ms.hfmax && ms.dclkmax)
                refresh = 1000;
            else
                refresh = 60;
        }
        u32 diff = ~0u;
        int best = -1;
        for (unsigned j = 0; j < dbsize; j++) {
            if ((name_matches(db[j], name, size_t(namelen)) ||
                 (res_specified && db[j].xres == xres && db[j].yres == yres)) &&
                !fb_try_mode(var, info, &db[j], bpp)) {
                if (refresh_specified && db[j].refresh == refresh)
                    return 1;
                if (udiff(db[j].refresh, refresh) < diff) {
                    diff = udiff(db[j].refresh, refresh);
                    best = int(j);
                }
            }
        }
        if (best != -1) {
            (void)fb_try_mode(var, info, &db[best], bpp);
            return refresh_specified ? 2 : 1;
        }
        diff = 2 * (xres + yres);
        best = -1;
        for (unsigned j = 0; j < dbsize; j++) {
            if (fb_try_mode(var, info, &db[j], bpp))
                continue;
            u32 tdiff = udiff(db[j].xres, xres) + udiff(db[j].yres, yres);
            if (xres > db[j].xres || yres > db[j].yres)
                tdiff += xres + yres;
            if (diff > tdiff) {
                diff = tdiff;
                best = int(j);
            }
        }
        if (best != -1) {
            (void)fb_try_mode(var, info, &db[best], bpp);
            return 5;
        }
    }
    if (!fb_try_mode(var, info, default_mode, default_bpp))
        return 3;
    for (unsigned j = 0; j < dbsize; j++) {
        if (!fb_try_mode(var, info, &db[j], default_bpp))
            return 4;
    }
    return 0;
}

int fb_validate_mode(const struct fb_var_info *var, struct fb_info *info)
{
    const struct fb_monitor_specs *ms = &info->monspecs;
    u32 hfmin, hfmax, vfmin, vfmax, dclkmin, dclkmax;
    if (!ms->hfmax || !ms->vfmax || !ms->dclkmax || ms->hfmax < ms->hfmin || ms->vfmax < ms->vfmin ||
        ms->dclkmax < ms->dclkmin) {
        // Without the monitor's limits: enough for 640x480 at 60 Hz.
        hfmin = 29000;
        hfmax = 30000;
        vfmin = 60;
        vfmax = 60;
        dclkmin = 0;
        dclkmax = 25000000;
    } else {
        hfmin = ms->hfmin;
        hfmax = ms->hfmax;
        vfmin = ms->vfmin;
        vfmax = ms->vfmax;
        dclkmin = ms->dclkmin;
        dclkmax = ms->dclkmax;
    }
    if (!var->pixclock)
        return -EINVAL;
    u32 pixclock = pixclock_hz(var->pixclock);
    u32 htotal, vtotal;
    totals(var->xres, var->yres, var->left_margin, var->right_margin, var->upper_margin, var->lower_margin,
           var->hsync_len, var->vsync_len, var->vmode, &htotal, &vtotal);
    if (!htotal || !vtotal)
        return -EINVAL;
    u32 hfreq = pixclock / htotal;
    hfreq = (hfreq + 500) / 1000 * 1000;
    u32 vfreq = hfreq / vtotal;
    if (vfreq < vfmin || vfreq > vfmax || hfreq < hfmin || hfreq > hfmax || pixclock < dclkmin ||
        pixclock > dclkmax)
        return -EINVAL;
    return 0;
}

unsigned char *fb_parse_edid(unsigned char *edid) { return nullptr; }
const unsigned char *fb_firmware_edid(struct device *device) { return nullptr; }
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monitor_specs *specs) {}
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monitor_specs *specs) {}
void fb_destroy_modedb(struct fb_video_mode *db) {}
int fb_get_mode(int flags, u32 val, struct fb_var_info *var, struct fb_info *info) { return -EINVAL; }

}  // extern "C"
