/* Frame buffers: the ioctl numbers and records of /dev/fbN (display mode,
 * fixed layout, colour maps, console map) and the mode record written to the
 * "modes" attribute. */
#ifndef _UAPI_ASM_FB_H
#define _UAPI_ASM_FB_H

#include <uapi/asm/types.h>

#define FB_MAJOR 29
#define FB_MAX 32

#define FBIOGET_VSCREENINFO 0x4600
#define FBIOPUT_VSCREENINFO 0x4601
#define FBIOGET_FSCREENINFO 0x4602
#define FBIOGETCMAP 0x4604
#define FBIOPUTCMAP 0x4605
#define FBIOPAN_DISPLAY 0x4606
#define FBIO_CURSOR 0xC0484608
#define FBIOGET_CON2FBMAP 0x460F
#define FBIOPUT_CON2FBMAP 0x4610
#define FBIOBLANK 0x4611

/* visual */
#define FB_VISUAL_MONO01 0
#define FB_VISUAL_MONO10 1
#define FB_VISUAL_TRUECOLOR 2
#define FB_VISUAL_PSEUDOCOLOR 3
#define FB_VISUAL_DIRECTCOLOR 4

/* capabilities */
#define FB_CAP_FOURCC 1

/* activate */
#define FB_ACTIVATE_NOW 0
#define FB_ACTIVATE_TEST 2
#define FB_ACTIVATE_MASK 15
#define FB_ACTIVATE_ALL 0x40
#define FB_ACTIVATE_FORCE 0x80
#define FB_ACTIVATE_INV_MODE 0x100

/* sync */
#define FB_SYNC_HOR_HIGH_ACT 1
#define FB_SYNC_VERT_HIGH_ACT 2

/* vmode */
#define FB_VMODE_NONINTERLACED 0
#define FB_VMODE_INTERLACED 1
#define FB_VMODE_DOUBLE 2
#define FB_VMODE_MASK 255
#define FB_VMODE_YWRAP 0x100

/* blank levels */
#define FB_BLANK_UNBLANK 0
#define FB_BLANK_NORMAL 1
#define FB_BLANK_VSYNC_SUSPEND 2
#define FB_BLANK_HSYNC_SUSPEND 3
#define FB_BLANK_POWERDOWN 4

/* fb_video_mode flag */
#define FB_MODE_IS_DETAILED 0x1
#define FB_MODE_IS_STANDARD 0x2
#define FB_MODE_IS_VESA 0x4
#define FB_MODE_IS_FIRST 0x10
#define FB_MODE_IS_FROM_VAR 0x20

__uapi_begin

struct fb_bitfield {
    __u32 offset;
    __u32 length;
    __u32 msb_right;
};
__uapi_size(struct fb_bitfield, 12);

struct fb_var_info {
    __u32 xres;
    __u32 yres;
    __u32 xres_virtual;
    __u32 yres_virtual;
    __u32 xoffset;
    __u32 yoffset;
    __u32 bits_per_pixel;
    __u32 grayscale;
    struct fb_bitfield red;
    struct fb_bitfield green;
    struct fb_bitfield blue;
    struct fb_bitfield transp;
    __u32 nonstd;
    __u32 activate;
    __u32 height;
    __u32 width;
    __u32 accel_flags;
    __u32 pixclock;
    __u32 left_margin;
    __u32 right_margin;
    __u32 upper_margin;
    __u32 lower_margin;
    __u32 hsync_len;
    __u32 vsync_len;
    __u32 sync;
    __u32 vmode;
    __u32 rotate;
    __u32 colorspace;
    __u32 reserved[4];
};
__uapi_size(struct fb_var_info, 160);
__uapi_off(struct fb_var_info, grayscale, 28);
__uapi_off(struct fb_var_info, transp, 68);
__uapi_off(struct fb_var_info, nonstd, 80);
__uapi_off(struct fb_var_info, pixclock, 100);
__uapi_off(struct fb_var_info, sync, 128);
__uapi_off(struct fb_var_info, colorspace, 140);
__uapi_off(struct fb_var_info, reserved, 144);

struct fb_fix_info {
    char id[16];
    __u32 smem_start;
    __u32 smem_len;
    __u32 type;
    __u32 type_aux;
    __u32 visual;
    __u16 xpanstep;
    __u16 ypanstep;
    __u16 ywrapstep;
    __u16 pad0;
    __u32 line_length;
    __u32 mmio_start;
    __u32 mmio_len;
    __u32 accel;
    __u16 capabilities;
    __u16 reserved[2];
    __u16 pad1;
};
__uapi_size(struct fb_fix_info, 68);
__uapi_off(struct fb_fix_info, smem_start, 16);
__uapi_off(struct fb_fix_info, xpanstep, 36);
__uapi_off(struct fb_fix_info, ywrapstep, 40);
__uapi_off(struct fb_fix_info, line_length, 44);
__uapi_off(struct fb_fix_info, capabilities, 60);
__uapi_off(struct fb_fix_info, reserved, 62);

/* The colour map as the ioctls take it: user addresses of 16-bit arrays. */
struct fb_cmap_user {
    __u32 start;
    __u32 len;
    __u16 *red;
    __u16 *green;
    __u16 *blue;
    __u16 *transp;
};
__uapi_ptr_check(sizeof(struct fb_cmap_user) == 24);
__uapi_ptr_check(offsetof(struct fb_cmap_user, transp) == 20);

struct fb_con2fbmap {
    __u32 console;
    __u32 framebuffer;
};
__uapi_size(struct fb_con2fbmap, 8);

struct fb_video_mode {
    const char *name;
    __u32 refresh;
    __u32 xres;
    __u32 yres;
    __u32 pixclock;
    __u32 left_margin;
    __u32 right_margin;
    __u32 upper_margin;
    __u32 lower_margin;
    __u32 hsync_len;
    __u32 vsync_len;
    __u32 sync;
    __u32 vmode;
    __u32 flag;
};
__uapi_ptr_check(sizeof(struct fb_video_mode) == 56);
__uapi_ptr_check(offsetof(struct fb_video_mode, refresh) == 4);
__uapi_ptr_check(offsetof(struct fb_video_mode, flag) == 52);

__uapi_end

#endif
