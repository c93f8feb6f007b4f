// Frame buffers: the record a graphics driver fills in and registers, its
// operations, colour maps, mode lists and the events sent to listeners.
#ifndef _VEXLO_FB_H
#define _VEXLO_FB_H

#include <uapi/asm/fb.h>
#include <vexlo/atomic.h>
#include <vexlo/list.h>
#include <vexlo/mutex.h>
#include <vexlo/notifier.h>
#include <vexlo/types.h>
#include <vexlo/workqueue.h>

struct device;
struct file;
struct module;
struct vm_area_struct;
struct fb_info;

// Kernel colour map: start index, entry count, four arrays of intensities
// (transp optional).
struct fb_colormap {
    u32 start;
    u32 len;
    u16 *red;
    u16 *green;
    u16 *blue;
    u16 *transp;
};

struct fb_mode_entry {
    struct list_head list;
    struct fb_video_mode mode;
};

struct fb_chroma {
    u32 redx, greenx, bluex, whitex;
    u32 redy, greeny, bluey, whitey;
};

struct fb_monitor_specs {
    struct fb_chroma chroma;
    struct fb_video_mode *modedb;
    u8 manufacturer[4];
    u8 monitor[14];
    u8 serial_no[14];
    u8 ascii[14];
    u32 modedb_len;
    u32 model;
    u32 serial;
    u32 year;
    u32 week;
    u32 hfmin;
    u32 hfmax;
    u32 dclkmin;
    u32 dclkmax;
    u16 input;
    u16 dpms;
    u16 signal;
    u16 vfmin;
    u16 vfmax;
    u16 gamma;
    u16 gtf : 1;
    u16 misc;
    u8 version;
    u8 revision;
    u8 max_x;
    u8 max_y;
};
#define FB_MISC_1ST_DETAIL 0x2

#define FB_PIXMAP_DEFAULT 1
#define FB_PIXMAP_IO 4
#define FB_PIXMAP_SYNC 0x100
#define FB_PIXMAP_SIZE 8192

struct fb_pixmap {
    u8 *addr;
    u32 size;
    u32 offset;
    u32 buf_align;
    u32 scan_align;
    u32 access_align;
    u32 flags;
    u32 blit_x;
    u32 blit_y;
    void (*writeio)(struct fb_info *info, void *dst, void *src, unsigned int size);
    void (*readio)(struct fb_info *info, void *dst, void *src, unsigned int size);
};

struct fb_aperture {
    u32 base;
    u32 size;
};

struct apertures_struct {
    unsigned int count;
    struct fb_aperture ranges[0];
};

// What the console side needs the driver's drawing to support.
struct fb_blit_caps {
    u32 x;
    u32 y;
    u32 len;
    u32 flags;
};

struct fb_fillrect;
struct fb_copyarea;
struct fb_image;
struct fb_cursor;

struct fb_ops {
    struct module *owner;
    int (*fb_open)(struct fb_info *info, int user);
    int (*fb_release)(struct fb_info *info, int user);
    ssize_t (*fb_read)(struct fb_info *info, char *buf, size_t count, loff_t *ppos);
    ssize_t (*fb_write)(struct fb_info *info, const char *buf, size_t count, loff_t *ppos);
    int (*fb_check_var)(struct fb_var_info *var, struct fb_info *info);
    int (*fb_set_par)(struct fb_info *info);
    int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                        struct fb_info *info);
    int (*fb_setcmap)(struct fb_colormap *cmap, struct fb_info *info);
    int (*fb_blank)(int level, struct fb_info *info);
    int (*fb_pan_display)(struct fb_var_info *var, struct fb_info *info);
    void (*fb_fillrect)(struct fb_info *info, const struct fb_fillrect *rect);
    void (*fb_copyarea)(struct fb_info *info, const struct fb_copyarea *region);
    void (*fb_imageblit)(struct fb_info *info, const struct fb_image *image);
    int (*fb_cursor)(struct fb_info *info, struct fb_cursor *cursor);
    void (*fb_rotate)(struct fb_info *info, int angle);
    int (*fb_sync)(struct fb_info *info);
    int (*fb_ioctl)(struct fb_info *info, unsigned int cmd, unsigned long arg);
    int (*fb_compat_ioctl)(struct fb_info *info, unsigned cmd, unsigned long arg);
    int (*fb_mmap)(struct fb_info *info, struct vm_area_struct *vma);
    void (*fb_get_caps)(struct fb_info *info, struct fb_blit_caps *caps, struct fb_var_info *var);
    void (*fb_destroy)(struct fb_info *info);
    int (*fb_debug_enter)(struct fb_info *info);
    int (*fb_debug_leave)(struct fb_info *info);
};

#define FBINFO_MISC_USEREVENT 0x10000
#define FBINFO_MISC_FIRMWARE 0x80000
#define FBINFO_FOREIGN_ENDIAN 0x100000

#define FBINFO_STATE_RUNNING 0
#define FBINFO_STATE_SUSPENDED 1

struct fb_info {
    atomic_t count;
    int node;
    int flags;
    struct mutex lock;     // open, release, ioctls, attribute stores
    struct mutex mm_lock;  // mmap against changes of smem/mmio fields
    struct fb_var_info var;
    struct fb_fix_info fix;
    struct fb_monitor_specs monspecs;
    struct work_struct queue;
    struct fb_pixmap pixmap;
    struct fb_pixmap sprite;
    struct fb_colormap cmap;
    struct list_head modelist;
    struct fb_video_mode *mode;
    const struct fb_ops *fbops;
    struct device *device;
    struct device *dev;
    int class_flag;
    char *screen_base;
    unsigned long screen_size;
    void *pseudo_palette;
    u32 state;
    void *fbcon_par;
    void *par;
    struct apertures_struct *apertures;
    bool skip_vt_switch;
};

// Notifier events.
#define FB_EVENT_MODE_CHANGE 1
#define FB_EVENT_SUSPEND 2
#define FB_EVENT_RESUME 3
#define FB_EVENT_MODE_DELETE 4
#define FB_EVENT_FB_REGISTERED 5
#define FB_EVENT_FB_UNREGISTERED 6
#define FB_EVENT_GET_CONSOLE_MAP 7
#define FB_EVENT_SET_CONSOLE_MAP 8
#define FB_EVENT_BLANK 9
#define FB_EVENT_NEW_MODELIST 10
#define FB_EVENT_MODE_CHANGE_ALL 11
#define FB_EVENT_GET_REQ 13
#define FB_EVENT_FB_UNBIND 14
#define FB_EARLY_EVENT_BLANK 16
#define FB_R_EARLY_EVENT_BLANK 17

struct fb_event {
    struct fb_info *info;
    void *data;
};

extern "C" {

extern struct fb_info *registered_fb[FB_MAX];
extern int num_registered_fb;
extern struct class_ *fb_class;

int fb_register_client(struct notifier_block *nb);
int fb_unregister_client(struct notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);

[[nodiscard]] int register_framebuffer(struct fb_info *info);
int unregister_framebuffer(struct fb_info *info);
void unlink_framebuffer(struct fb_info *info);
int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary);
[[nodiscard]] int lock_fb_info(struct fb_info *info);
static inline void unlock_fb_info(struct fb_info *info) { mutex_unlock(&info->lock); }

int fb_set_var(struct fb_info *info, struct fb_var_info *var);
int fb_pan_display(struct fb_info *info, struct fb_var_info *var);
int fb_blank(struct fb_info *info, int blank);
void fb_set_suspend(struct fb_info *info, int state);
int fb_get_color_depth(struct fb_var_info *var, struct fb_fix_info *fix);
u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size);
void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod);
int fb_get_options(const char *name, char **option);
int fb_new_modelist(struct fb_info *info);
int fb_prepare_logo(struct fb_info *info, int rotate);
int fb_show_logo(struct fb_info *info, int rotate);
extern char *fb_mode_option;

// Colour maps.
int fb_alloc_cmap_gfp(struct fb_colormap *cmap, int len, int transp, gfp_t flags);
int fb_alloc_cmap(struct fb_colormap *cmap, int len, int transp);
void fb_dealloc_cmap(struct fb_colormap *cmap);
int fb_copy_cmap(const struct fb_colormap *from, struct fb_colormap *to);
int fb_cmap_to_user(const struct fb_colormap *from, struct fb_cmap_user *to);
int fb_set_cmap(struct fb_colormap *cmap, struct fb_info *info);
int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info);
const struct fb_colormap *fb_default_cmap(int len);
void fb_invert_cmaps(void);

// The record and its attributes.
struct fb_info *framebuffer_alloc(size_t size, struct device *dev);
void framebuffer_release(struct fb_info *info);
int fb_init_device(struct fb_info *fb_info);
void fb_cleanup_device(struct fb_info *head);

// Modes.
extern const struct fb_video_mode modedb[];
#define MODEDB_SIZE 60
void fb_var_to_videomode(struct fb_video_mode *mode, const struct fb_var_info *var);
void fb_videomode_to_var(struct fb_var_info *var, const struct fb_video_mode *mode);
int fb_mode_is_equal(const struct fb_video_mode *m1, const struct fb_video_mode *m2);
const struct fb_video_mode *fb_match_mode(const struct fb_var_info *var, struct list_head *head);
int fb_add_videomode(const struct fb_video_mode *mode, struct list_head *head);
void fb_delete_videomode(const struct fb_video_mode *mode, struct list_head *head);
void fb_destroy_modelist(struct list_head *head);
void fb_videomode_to_modelist(const struct fb_video_mode *modedb, int num, struct list_head *head);
const struct fb_video_mode *fb_find_best_mode(const struct fb_var_info *var, struct list_head *head);
const struct fb_video_mode *fb_find_nearest_mode(const struct fb_video_mode *mode, struct list_head *head);
const struct fb_video_mode *fb_find_best_display(const struct fb_monitor_specs *specs, struct list_head *head);
int fb_find_mode(struct fb_var_info *var, struct fb_info *info, const char *mode_option,
                 const struct fb_video_mode *db, unsigned int dbsize, const struct fb_video_mode *default_mode,
                 unsigned int default_bpp);
int fb_find_mode_cvt(struct fb_video_mode *mode, int margins, int rb);
int fb_validate_mode(const struct fb_var_info *var, struct fb_info *info);

// Monitor data is not decoded here.
unsigned char *fb_parse_edid(unsigned char *edid);
const unsigned char *fb_firmware_edid(struct device *device);
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monitor_specs *specs);
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monitor_specs *specs);
void fb_destroy_modedb(struct fb_video_mode *modedb);
int fb_get_mode(int flags, u32 val, struct fb_var_info *var, struct fb_info *info);

}  // extern "C"

#endif
