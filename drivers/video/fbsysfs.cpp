// The frame-buffer record's allocation and the attribute files of each
// /sys/class/graphics/fbN: depth, blanking, mode and mode list, panning,
// virtual size, name, stride, rotation and suspend state.
#include <asm/page.h>
#include <vexlo/device.h>
#include <vexlo/errno.h>
#include <vexlo/fb.h>
#include <vexlo/printk.h>
#include <vexlo/slab.h>
#include <vexlo/sprintf.h>
#include <vexlo/string.h>

namespace {

constexpr int FB_SYSFS_FLAG_ATTR = 1;

struct fb_info *info_of(struct device *dev) { return static_cast<struct fb_info *>(dev_get_drvdata(dev)); }

// A mode as one line "K:WxHS-R\n" (kind, size, scan, refresh), cut to the
// room left; the length written.
int mode_string(char *buf, size_t room, const struct fb_video_mode *mode)
{
    char m = 'U', v = 'p';
    if (mode->flag & FB_MODE_IS_DETAILED)
        m = 'D';
    if (mode->flag & FB_MODE_IS_VESA)
        m = 'V';
    if (mode->flag & FB_MODE_IS_STANDARD)
        m = 'S';
    if (mode->vmode & FB_VMODE_INTERLACED)
        v = 'i';
    if (mode->vmode & FB_VMODE_DOUBLE)
        v = 'd';
    return scnprintf(buf, room, "%c:%dx%d%c-%d\n", m, mode->xres, mode->yres, v, mode->refresh);
}

// A mode change asked through an attribute: forced, as a user change.
int activate(struct fb_info *fb_info, struct fb_var_info *var)
{
    var->activate |= FB_ACTIVATE_FORCE;
    console_lock();
    fb_info->flags |= FBINFO_MISC_USEREVENT;
    int err = fb_set_var(fb_info, var);
    fb_info->flags &= ~FBINFO_MISC_USEREVENT;
    console_unlock();
    return err;
}

ssize_t store_mode(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    char mstr[100];
    struct fb_mode_entry *entry;
    list_for_each_entry(entry, &fb_info->modelist, list) {
        struct fb_video_mode *mode = &entry->mode;
        size_t i = size_t(mode_string(mstr, sizeof(mstr), mode));
        if (strncmp(mstr, buf, count > i ? count : i) == 0) {
            struct fb_var_info var = fb_info->var;
            fb_videomode_to_var(&var, mode);
            int err = activate(fb_info, &var);
            if (err)
                return err;
            fb_info->mode = mode;
            return count;
        }
    }
    return -EINVAL;
}

ssize_t show_mode(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = info_of(device);
    if (!fb_info->mode)
        return 0;
    return mode_string(buf, PAGE_SIZE, fb_info->mode);
}

ssize_t store_modes(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    size_t n = count / sizeof(struct fb_video_mode);
    if (n * sizeof(struct fb_video_mode) != count)
        return -EINVAL;
    console_lock();
    if (!lock_fb_info(fb_info)) {
        console_unlock();
        return -ENODEV;
    }
    LIST_HEAD(old_list);
    list_splice_init(&fb_info->modelist, &old_list);
    fb_videomode_to_modelist(reinterpret_cast<const struct fb_video_mode *>(buf), int(n), &fb_info->modelist);
    bool refused = fb_new_modelist(fb_info);
    if (refused) {
        fb_destroy_modelist(&fb_info->modelist);
        list_splice_init(&old_list, &fb_info->modelist);
    } else {
        // The current mode lived in the old list: point it at its equal in
        // the new one, if any, before the old entries are freed.
        if (fb_info->mode) {
            struct fb_var_info var = fb_info->var;
            fb_videomode_to_var(&var, fb_info->mode);
            fb_info->mode = const_cast<struct fb_video_mode *>(fb_match_mode(&var, &fb_info->modelist));
        }
        fb_destroy_modelist(&old_list);
    }
    unlock_fb_info(fb_info);
    console_unlock();
    // Report the records as taken, as every other attribute does; a list
    // the driver or a listener refused is an error, not a silent no-op.
    return refused ? -EINVAL : ssize_t(count);
}

ssize_t show_modes(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = info_of(device);
    size_t i = 0;
    struct fb_mode_entry *entry;
    list_for_each_entry(entry, &fb_info->modelist, list) {
        i += size_t(mode_string(buf + i, PAGE_SIZE - i, &entry->mode));
    }
    return ssize_t(i);
}

ssize_t store_bpp(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    struct fb_var_info var = fb_info->var;
    char *last = nullptr;
    var.bits_per_pixel = u32(simple_strtoul(buf, &last, 0));
    int err = activate(fb_info, &var);
    return err ? err : ssize_t(count);
}

ssize_t show_bpp(struct device *device, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->var.bits_per_pixel);
}

ssize_t store_rotate(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    struct fb_var_info var = fb_info->var;
    char *last = nullptr;
    var.rotate = u32(simple_strtoul(buf, &last, 0));
    int err = activate(fb_info, &var);
    return err ? err : ssize_t(count);
}

ssize_t show_rotate(struct device *device, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->var.rotate);
}

// "x,y": the first number, one separator character, then the second,
// which must lie inside the written text.
bool parse_pair(const char *buf, size_t count, u32 *a, u32 *b)
{
    char *last = nullptr;
    *a = u32(simple_strtoul(buf, &last, 0));
    last++;
    if (size_t(last - buf) >= count)
        return false;
    *b = u32(simple_strtoul(last, &last, 0));
    return true;
}

ssize_t store_virtual(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    struct fb_var_info var = fb_info->var;
    if (!parse_pair(buf, count, &var.xres_virtual, &var.yres_virtual))
        return -EINVAL;
    int err = activate(fb_info, &var);
    return err ? err : ssize_t(count);
}

ssize_t show_virtual(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = info_of(device);
    return scnprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xres_virtual, fb_info->var.yres_virtual);
}

ssize_t show_stride(struct device *device, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->fix.line_length);
}

ssize_t store_blank(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    char *last = nullptr;
    console_lock();
    fb_info->flags |= FBINFO_MISC_USEREVENT;
    int err = fb_blank(fb_info, int(simple_strtoul(buf, &last, 0)));
    fb_info->flags &= ~FBINFO_MISC_USEREVENT;
    console_unlock();
    return err < 0 ? err : ssize_t(count);
}

ssize_t show_empty(struct device *device, struct device_attribute *attr, char *buf) { return 0; }

ssize_t store_ignored(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    return 0;
}

ssize_t store_pan(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    struct fb_var_info var = fb_info->var;
    if (!parse_pair(buf, count, &var.xoffset, &var.yoffset))
        return -EINVAL;
    console_lock();
    int err = fb_pan_display(fb_info, &var);
    console_unlock();
    return err < 0 ? err : ssize_t(count);
}

ssize_t show_pan(struct device *device, struct device_attribute *attr, char *buf)
{
    struct fb_info *fb_info = info_of(device);
    return scnprintf(buf, PAGE_SIZE, "%d,%d\n", fb_info->var.xoffset, fb_info->var.yoffset);
}

ssize_t show_name(struct device *device, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%s\n", info_of(device)->fix.id);
}

ssize_t store_fbstate(struct device *device, struct device_attribute *attr, const char *buf, size_t count)
{
    struct fb_info *fb_info = info_of(device);
    char *last = nullptr;
    u32 state = u32(simple_strtoul(buf, &last, 0));
    console_lock();
    if (!lock_fb_info(fb_info)) {
        console_unlock();
        return -ENODEV;
    }
    fb_set_suspend(fb_info, int(state));
    unlock_fb_info(fb_info);
    console_unlock();
    return ssize_t(count);
}

ssize_t show_fbstate(struct device *device, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE, "%d\n", info_of(device)->state);
}

const struct device_attribute device_attrs[] = {
    __ATTR(bits_per_pixel, 0644, show_bpp, store_bpp),
    __ATTR(blank, 0644, show_empty, store_blank),
    __ATTR(console, 0644, show_empty, store_ignored),
    __ATTR(cursor, 0644, show_empty, store_ignored),
    __ATTR(mode, 0644, show_mode, store_mode),
    __ATTR(modes, 0644, show_modes, store_modes),
    __ATTR(pan, 0644, show_pan, store_pan),
    __ATTR(virtual_size, 0644, show_virtual, store_virtual),
    __ATTR(name, 0444, show_name, nullptr),
    __ATTR(stride, 0444, show_stride, nullptr),
    __ATTR(rotate, 0644, show_rotate, store_rotate),
    __ATTR(state, 0644, show_fbstate, store_fbstate),
};
constexpr int NR_ATTRS = int(sizeof(device_attrs) / sizeof(device_attrs[0]));

}  // namespace

extern "C" {

struct fb_info *framebuffer_alloc(size_t size, struct device *dev)
{
    // The private area starts on the next 4-byte boundary past the record
    // (a full 4 bytes on when the record already ends on one).
    size_t info_size = sizeof(struct fb_info);
    if (size)
        info_size += 4 - (sizeof(struct fb_info) % 4);
    char *p = static_cast<char *>(kzalloc(info_size + size, GFP_KERNEL));
    if (!p)
        return nullptr;
    auto *info = reinterpret_cast<struct fb_info *>(p);
    if (size)
        info->par = p + info_size;
    info->device = dev;
    return info;
}

void framebuffer_release(struct fb_info *info)
{
    if (!info)
        return;
    kfree(info->apertures);
    kfree(info);
}

int fb_init_device(struct fb_info *fb_info)
{
    dev_set_drvdata(fb_info->dev, fb_info);
    fb_info->class_flag |= FB_SYSFS_FLAG_ATTR;
    int i = 0, error = 0;
    for (; i < NR_ATTRS; i++) {
        error = device_create_file(fb_info->dev, &device_attrs[i]);
        if (error)
            break;
    }
    if (error) {
        while (--i >= 0)
            device_remove_file(fb_info->dev, &device_attrs[i]);
        fb_info->class_flag &= ~FB_SYSFS_FLAG_ATTR;
    }
    return 0;
}

void fb_cleanup_device(struct fb_info *fb_info)
{
    if (!(fb_info->class_flag & FB_SYSFS_FLAG_ATTR))
        return;
    for (int i = 0; i < NR_ATTRS; i++)
        device_remove_file(fb_info->dev, &device_attrs[i]);
    fb_info->class_flag &= ~FB_SYSFS_FLAG_ATTR;
}

}  // extern "C"
