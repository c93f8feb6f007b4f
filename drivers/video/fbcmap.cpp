// Frame-buffer colour maps: allocation filled from the default palettes,
// copying the overlap of two index ranges, and loading a map into the
// hardware through the driver (from the kernel or from user space).
#include <asm/uaccess.h>
#include <vexlo/errno.h>
#include <vexlo/fb.h>
#include <vexlo/slab.h>
#include <vexlo/string.h>

namespace {

u16 red2[] = {0x0000, 0xaaaa};
u16 green2[] = {0x0000, 0xaaaa};
u16 blue2[] = {0x0000, 0xaaaa};

u16 red4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 green4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};
u16 blue4[] = {0x0000, 0xaaaa, 0x5555, 0xffff};

u16 red8[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa};
u16 green8[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa};
u16 blue8[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa};

u16 red16[] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
               0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
u16 green16[] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                 0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
u16 blue16[] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};

const struct fb_colormap default_2_colors = {.start = 0, .len = 2, .red = red2, .green = green2, .blue = blue2};
const struct fb_colormap default_4_colors = {.start = 0, .len = 4, .red = red4, .green = green4, .blue = blue4};
const struct fb_colormap default_8_colors = {.start = 0, .len = 8, .red = red8, .green = green8, .blue = blue8};
const struct fb_colormap default_16_colors = {.start = 0, .len = 16, .red = red16, .green = green16, .blue = blue16};

// Where the two maps' index ranges overlap: offsets into each and the
// entry count, or false when they do not.
bool cmap_overlap(const struct fb_colormap *from, u32 to_start, u32 to_len, int *fromoff, int *tooff, int *size)
{
    *fromoff = *tooff = 0;
    if (to_start > from->start)
        *fromoff = int(to_start - from->start);
    else
        *tooff = int(from->start - to_start);
    int left_from = int(from->len) - *fromoff, left_to = int(to_len) - *tooff;
    *size = left_from < left_to ? left_from : left_to;
    return *size > 0;
}

}  // namespace

extern "C" {

void fb_dealloc_cmap(struct fb_colormap *cmap)
{
    kfree(cmap->red);
    kfree(cmap->green);
    kfree(cmap->blue);
    kfree(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->len = 0;
}

int fb_alloc_cmap_gfp(struct fb_colormap *cmap, int len, int transp, gfp_t flags)
{
    if (len < 0)
        return -EINVAL;
    size_t size = size_t(len) * sizeof(u16);
    if (cmap->len != u32(len)) {
        fb_dealloc_cmap(cmap);
        if (!len)
            return 0;
        cmap->red = static_cast<u16 *>(kzalloc(size, flags));
        cmap->green = static_cast<u16 *>(kzalloc(size, flags));
        cmap->blue = static_cast<u16 *>(kzalloc(size, flags));
        cmap->transp = transp ? static_cast<u16 *>(kzalloc(size, flags)) : nullptr;
        if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) {
            fb_dealloc_cmap(cmap);
            return -ENOMEM;
        }
    }
    if (!len)
        return 0;
    cmap->start = 0;
    cmap->len = u32(len);
    int ret = fb_copy_cmap(fb_default_cmap(len), cmap);
    if (ret) {
        fb_dealloc_cmap(cmap);
        return ret;
    }
    return 0;
}

int fb_alloc_cmap(struct fb_colormap *cmap, int len, int transp)
{
    return fb_alloc_cmap_gfp(cmap, len, transp, GFP_ATOMIC);
}

int fb_copy_cmap(const struct fb_colormap *from, struct fb_colormap *to)
{
    int fromoff, tooff, size;
    if (!cmap_overlap(from, to->start, to->len, &fromoff, &tooff, &size))
        return -EINVAL;
    size_t bytes = size_t(size) * sizeof(u16);
    memcpy(to->red + tooff, from->red + fromoff, bytes);
    memcpy(to->green + tooff, from->green + fromoff, bytes);
    memcpy(to->blue + tooff, from->blue + fromoff, bytes);
    if (from->transp && to->transp)
        memcpy(to->transp + tooff, from->transp + fromoff, bytes);
    return 0;
}

int fb_cmap_to_user(const struct fb_colormap *from, struct fb_cmap_user *to)
{
    int fromoff, tooff, size;
    if (!cmap_overlap(from, to->start, to->len, &fromoff, &tooff, &size))
        return -EINVAL;
    size_t bytes = size_t(size) * sizeof(u16);
    if (copy_to_user(to->red + tooff, from->red + fromoff, bytes) ||
        copy_to_user(to->green + tooff, from->green + fromoff, bytes) ||
        copy_to_user(to->blue + tooff, from->blue + fromoff, bytes))
        return -EFAULT;
    if (from->transp && to->transp && copy_to_user(to->transp + tooff, from->transp + fromoff, bytes))
        return -EFAULT;
    return 0;
}

int fb_set_cmap(struct fb_colormap *cmap, struct fb_info *info)
{
    if (int(cmap->start) < 0 || (!info->fbops->fb_setcolreg && !info->fbops->fb_setcmap))
        return -EINVAL;
    int rc = 0;
    if (info->fbops->fb_setcmap) {
        rc = info->fbops->fb_setcmap(cmap, info);
    } else {
        const u16 *red = cmap->red, *green = cmap->green, *blue = cmap->blue, *transp = cmap->transp;
        u32 start = cmap->start;
        for (u32 i = 0; i < cmap->len; i++) {
            u16 htransp = transp ? *transp++ : 0xffff;
            if (info->fbops->fb_setcolreg(start++, *red++, *green++, *blue++, htransp, info))
                break;
        }
    }
    if (rc == 0)
        (void)fb_copy_cmap(cmap, &info->cmap);
    return rc;
}

int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info)
{
    int size = int(cmap->len * sizeof(u16));
    if (size < 0 || u32(size) < cmap->len)
        return -E2BIG;
    struct fb_colormap umap = {};
    int rc = fb_alloc_cmap_gfp(&umap, int(cmap->len), cmap->transp != nullptr, GFP_KERNEL);
    if (rc)
        return rc;
    if (copy_from_user(umap.red, cmap->red, size) || copy_from_user(umap.green, cmap->green, size) ||
        copy_from_user(umap.blue, cmap->blue, size) ||
        (cmap->transp && copy_from_user(umap.transp, cmap->transp, size))) {
        rc = -EFAULT;
    } else {
        umap.start = cmap->start;
        if (!lock_fb_info(info)) {
            rc = -ENODEV;
        } else {
            rc = fb_set_cmap(&umap, info);
            unlock_fb_info(info);
        }
    }
    fb_dealloc_cmap(&umap);
    return rc;
}

const struct fb_colormap *fb_default_cmap(int len)
{
    if (len <= 2)
        return &default_2_colors;
    if (len <= 4)
        return &default_4_colors;
    if (len <= 8)
        return &default_8_colors;
    return &default_16_colors;
}

void fb_invert_cmaps(void)
{
    auto invert = [](u16 *a, size_t n) {
        for (size_t i = 0; i < n; i++)
            a[i] = u16(~a[i]);
    };
    invert(red2, 2), invert(green2, 2), invert(blue2, 2);
    invert(red4, 4), invert(green4, 4), invert(blue4, 4);
    invert(red8, 8), invert(green8, 8), invert(blue8, 8);
    invert(red16, 16), invert(green16, 16), invert(blue16, 16);
}

}  // extern "C"
